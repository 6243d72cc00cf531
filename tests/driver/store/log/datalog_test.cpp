// The data log over a channel: creation and its geometry, new append LEBs with their headers,
// the free-space levels and the wear warning, relinking, sequences, the erase-age search and the
// metadata blocks' writes through the append point.
#include "driver/store/log/datalog.h"

#include <vector>

#include "driver/pipeline/request.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/eb_header.h"
#include "driver/store/log/mblk.h"
#include "driver/store/log/mgmt.h"
#include "tests/driver/pipeline/backend.h"
#include "tests/driver/store/log/store_fixture.h"

namespace {

// Tests the data log created over a simulated 16-EB channel. pav_log_create sets the log's
// geometry, installs the log as the channel's client and allocates its parts; pav_log_destroy puts
// the default client ops back and clears the channel pointer. The LogTest fixture prepares the
// ebinfo table and an erased, unlinked leb_record array, and tests call create() themselves. Owner
// callbacks route the log's reports into an owner_record, so a test can count failures, notices
// and write reasons. The later tests cover new append LEBs, free-space levels, relinking, sequence
// checks, metadata block appends and atomic discard notes.
struct owner_record {
    std::vector<std::pair<int, int>> reasons;  // level, reason
    std::vector<int> notices;
    int failures = 0;
};

// The write-reason callback. It stores pairs in arrival order, so a test can read the latest one
// with back().
int record_reason(void* owner, int level, int reason) {
    ((owner_record*)owner)->reasons.push_back({level, reason});
    return 0;
}
// Collects each notice event in order, so a test can compare the whole list.
void record_notice(void* owner, int event) {
    ((owner_record*)owner)->notices.push_back(event);
}
// Counts device failures only; the reason argument is dropped.
void count_failure(void* owner, int) {
    ((owner_record*)owner)->failures++;
}

// A positional table: the first slot holds the failure counter, the third the notice recorder and
// the sixth the reason recorder. The rest stay null.
const bdev_failure_callbacks owner_callbacks = {count_failure, nullptr, record_notice, nullptr, nullptr,
                                                record_reason, {}};

class LogTest : public PipelineTest {
  protected:
    // 2 pads, 512 rows per EB, 16 KiB pages and 16 EBs. The creation test derives its numbers from
    // these, with 65536 bytes to a row.
    void configure() override {
        channel_.geometry.pads = 2;
        channel_.geometry.rows_per_eb = 512;
        channel_.geometry.page_size = 16384;
        channel_.geometry.eb_count = 16;
    }
    // The mblk cache and the ebinfo table must exist before any create(). Every record starts
    // erased with no neighbours, so each test begins from an empty chain.
    void SetUp() override {
        PipelineTest::SetUp();
        ASSERT_EQ(mblk_cache_init(), 0);
        geometry_ = small_store_geometry(16);
        ASSERT_EQ(ebinfo_init(&channel_, &geometry_), 0);
        reset_all(&channel_);
        lebs_.resize(16);
        for (auto& l : lebs_) {
            kpav_state_init(&l.func, PAV_LEB_FUNC_ERASED);
            l.next = l.previous = PAV_NO_LEB;
        }
        // 512-byte sectors and 100000 sectors of capacity. The range-table size and the opener's
        // capacity field follow from these.
        format_.sector_size = 512;
        format_.capacity = 100000;
    }
    // The log is destroyed before ebinfo_exit because it is the channel's client. Several tests
    // have already destroyed it, so this second destroy has to find it already gone.
    void TearDown() override {
        pav_log_destroy(&log_);
        ebinfo_exit(&channel_);
        mblk_cache_exit();
        PipelineTest::TearDown();
    }
    void create() { ASSERT_EQ(pav_log_create(&log_, &channel_, lebs_.data(), &format_, &owner_), 0); }
    void own() { log_.owner_ops = &owner_callbacks; }
    // Goes through whichever client ops are installed, optionally asking for a wanted LEB and
    // passing a header buffer. On success, the header length reported back must equal
    // head_reserve.
    int new_leb(USHORT* leb, USHORT wanted = PAV_NO_LEB, std::vector<UCHAR>* header = nullptr) {
        ULONG h = 0;
        int rc = channel_client_ops(&channel_)->new_append_eb(&channel_, leb, wanted,
                                                              header != nullptr ? header->data() : nullptr, &h);
        if (rc == 0) {
            EXPECT_EQ(h, log_.geometry.head_reserve);
        }
        return rc;
    }

    store_geometry geometry_{};
    std::vector<leb_record> lebs_;
    log_format_params format_{};
    owner_record owner_;
    pav_log log_{};
};

TEST_F(LogTest, CreationSetsTheGeometryAndTheClient) {
    // Marking EB 0 as a copy and EB 15 as mapped out leaves the data range 1 to 14: 14 LEBs.
    ebinfo_get(&channel_, 0)->mel_mark = EB_MEL_COPY;
    ebinfo_get(&channel_, 15)->mel_mark = EB_MEL_MAPPED_OUT;
    create();
    EXPECT_TRUE(logged("dov0: Setting channel range data to [1 .. 14]\n"));
    EXPECT_EQ(log_.first_leb, 1);
    EXPECT_EQ(log_.leb_count, 14);
    // H: 16 KiB pages, 4 to a row: max(1 page, 5 pages) rounded to 2 rows = 128 KiB.
    EXPECT_EQ(log_.geometry.head_reserve, 131072u);
    EXPECT_EQ(log_.geometry.tail_reserve, 520u * 20) << "ceil(10016 / 520) packets";
    EXPECT_EQ(log_.geometry.packet_size, 520);
    // (512 * 65536 - 131072 - 10400) / 520 = 33412960 / 520, which is 64255 with integer division.
    EXPECT_EQ(log_.packets_per_leb, (512u * 65536 - 131072 - 10400) / 520);
    // The span is one more than the packets per LEB. Addresses run 16 + leb * span + packet, so
    // last_addr is the last packet of LEB 14.
    EXPECT_EQ(log_.leb_span, log_.packets_per_leb + 1);
    EXPECT_EQ(log_.last_addr, 16 + (ULONG64)log_.leb_span * 14 + log_.packets_per_leb - 1);
    EXPECT_EQ(log_.scale, 2048u);
    EXPECT_EQ(log_.state.value, (ULONG)PAV_LOG_CREATED);
    EXPECT_EQ(channel_client_ops(&channel_), &datalog_client_ops);
    EXPECT_EQ(channel_.client, &log_);
    EXPECT_EQ(ebinfo_table(&channel_)->layout.data_start, 131072u);
    EXPECT_EQ(log_.ranges.table.bucket_count, 8u) << "100000 sectors: 12 slots of 8188 at most, a power of two";
    // The sector size sits in the low 16 bits and the packet size above them.
    EXPECT_EQ(log_.append_point->head.geometry_b, 512u | 520u << 16);
    // Capacities per LEB follow the block's pads.
    ebinfo_get(&channel_, 3)->banks[1].saved_mask = 0x1;
    ebinfo_recompute_eb(&channel_, 3);
    EXPECT_EQ(datalog_leb_capacity(&log_, 3), (ULONG)((512ull * 49152 - 131072 - 10400) / 520));
    EXPECT_EQ(datalog_leb_capacity(&log_, 4), log_.packets_per_leb);
    // Destruction restores the default client ops and clears the channel pointer.
    pav_log_destroy(&log_);
    EXPECT_EQ(channel_client_ops(&channel_), &nand_dev_client_defaults);
    EXPECT_EQ(log_.channel, nullptr);
}

TEST_F(LogTest, CreationFailsWholeWithoutMemory) {
    // The first mal4 allocation fails, so creation must return -12 and also undo the client
    // install.
    sim::kernel::fail_nth(sim::kernel::fault_site::pool, 1, "mal4");
    EXPECT_EQ(pav_log_create(&log_, &channel_, lebs_.data(), &format_, &owner_), -12);
    sim::kernel::clear_faults();
    EXPECT_EQ(channel_client_ops(&channel_), &nand_dev_client_defaults) << "undone";
    EXPECT_EQ(log_.channel, nullptr);
}

// A format with atomic writes gets its log's entry pool at creation (128 free entries, gone at
// teardown); one without gets none. When the pool's memory is not there the creation fails
// at that step, named, and what the steps before it made goes back.
TEST_F(LogTest, AtomicWritesGetTheEntryPoolWithTheLog) {
    // Outstanding mal4 bytes before any log exists, the baseline that a full teardown must return
    // to.
    uint64_t before = sim::kernel::pool_outstanding("mal4").bytes;
    create();
    EXPECT_EQ(log_.atomic_entries.entries, nullptr) << "no atomic writes, no pool";
    uint64_t without = sim::kernel::pool_outstanding("mal4").bytes;
    pav_log_destroy(&log_);

    format_.atomic_writes = 1;
    uint64_t mal4_allocations = 0;
    // A hook that never fails but records each mal4 attempt's number, so after create() it holds
    // the number of the last allocation, the entry pool.
    sim::kernel::fail_when(
        sim::kernel::fault_site::pool,
        [&](uint64_t attempt) {
            mal4_allocations = attempt;
            return false;
        },
        "mal4");
    create();
    sim::kernel::clear_faults();
    ASSERT_NE(log_.atomic_entries.entries, nullptr);
    EXPECT_EQ(log_.atomic_entries.free_count, 128u);
    // 128 entries of 200 bytes, on top of what a log without atomic writes holds.
    EXPECT_EQ(sim::kernel::pool_outstanding("mal4").bytes, without + 128 * 200);
    pav_log_destroy(&log_);
    EXPECT_EQ(log_.atomic_entries.entries, nullptr);
    EXPECT_EQ(sim::kernel::pool_outstanding("mal4").bytes, before);

    // The pool is the creation's last general allocation.
    auto vml4 = sim::kernel::pool_outstanding("vml4");
    // Failing that same attempt number makes only the entry pool's allocation fail, after every
    // earlier step has succeeded.
    sim::kernel::fail_nth(sim::kernel::fault_site::pool, mal4_allocations, "mal4");
    EXPECT_EQ(pav_log_create(&log_, &channel_, lebs_.data(), &format_, &owner_), -12);
    sim::kernel::clear_faults();
    EXPECT_TRUE(logged("paverr dov0: entry pool failed (-12)\n"));
    EXPECT_EQ(channel_client_ops(&channel_), &nand_dev_client_defaults) << "undone";
    EXPECT_EQ(log_.channel, nullptr);
    EXPECT_EQ(sim::kernel::pool_outstanding("mal4").bytes, before);
    // The vml4 outstanding figure must match the one before this create, so the earlier steps'
    // allocations were freed.
    EXPECT_EQ(sim::kernel::pool_outstanding("vml4"), vml4) << "the LEB counters and the block table freed";
}

// The channel calls the log only while it is whole: a call under way when the log goes holds it,
// and its parts go once the call returned; the client is gone first, so later calls find none.
TEST_F(LogTest, TheLogIsTornDownAfterTheChannelsCallsIntoIt) {
    create();
    // Entering registers a call in progress. Destroy, running on another thread, must wait for the
    // matching leave.
    ASSERT_EQ(channel_client_enter(&channel_), &log_);
    {
        bounded_thread destroy("log destroy", [&] { pav_log_destroy(&log_); });
        // The default ops come back before the wait, so new callers already find no log.
        EXPECT_TRUE(eventually([&] { return channel_client_ops(&channel_) == &nand_dev_client_defaults; }));
        EXPECT_FALSE(destroy.finished_within(100)) << "torn down under a call";
        // While the call is held, the log's parts are still allocated.
        EXPECT_NE(log_.leb_packets, nullptr);
        EXPECT_NE(log_.append_point, nullptr);
        channel_client_leave(&channel_);
        // The leave lets destroy finish; joining ensures its frees are done before the checks.
        destroy.join();
    }
    EXPECT_EQ(log_.leb_packets, nullptr);
    EXPECT_EQ(log_.channel, nullptr);
}

TEST_F(LogTest, NewAppendLebsChainWithHeaders) {
    create();
    // Puts all 16 EBs on the erased list that new_leb picks from.
    ASSERT_EQ(datalog_link_erased_space(&log_), 0);
    EXPECT_EQ(ebinfo_table(&channel_)->erased_count, 16u);
    // Room for the management region plus 96 bytes; after decoding, the mgmt header is read at
    // offset 96.
    std::vector<UCHAR> header(mgmt_region_size(&geometry_) + 96, 0);
    USHORT lebs[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(new_leb(&lebs[i], PAV_NO_LEB, &header), 0);
        // Sequences step by 64 from 64: 64, 128, 192.
        EXPECT_EQ(lebs_[lebs[i]].sequence, 64ull * (i + 1)) << "each LEB takes the previous one's + 64";
        EXPECT_EQ(lebs_[lebs[i]].func.value, (ULONG)PAV_LEB_FUNC_WRITING);
        // The header buffer holds the EB header and the opener as the reader sees them.
        eb_header h;
        ASSERT_EQ(eb_header_decode(&h, header.data()), 0);
        std::vector<UCHAR> copy = header;
        // The first-packet decode works in place, so it runs on a copy.
        ASSERT_EQ(eb_first_packet_decode(copy.data(), geometry_.packet_size, geometry_.ecc_chunk_size), 0);
        EXPECT_EQ(h.eb, lebs[i]);
        EXPECT_EQ(h.version, 3);
        EXPECT_EQ(h.data_start, 131072u);
        const mgmt_header* m = (const mgmt_header*)(copy.data() + 96);
        EXPECT_EQ(m->opcode, 0x84);
        EXPECT_EQ(m->log_id, 1);
        // The opener holds the sequence shifted left 24 bits: 64 becomes 64 << 24.
        EXPECT_EQ(m->sequence, (64ull * (i + 1)) << 24);
        EXPECT_EQ(m->capacity, 100000u);
        EXPECT_EQ(mgmt_state_map_get(m->state_map, lebs[i]), MGMT_STATE_WRITTEN);
        if (i > 0) {
            // Opening a new LEB closes the previous one, links the two both ways and keeps its
            // state as written.
            EXPECT_EQ(mgmt_state_map_get(m->state_map, lebs[i - 1]), MGMT_STATE_WRITTEN);
            EXPECT_EQ(lebs_[lebs[i - 1]].func.value, (ULONG)PAV_LEB_FUNC_CLOSED);
            EXPECT_EQ(lebs_[lebs[i - 1]].next, lebs[i]);
            EXPECT_EQ(lebs_[lebs[i]].previous, lebs[i - 1]);
        }
    }
    EXPECT_EQ(log_.head_leb, lebs[0]);
    EXPECT_EQ(log_.append_leb, lebs[2]);
    EXPECT_EQ(log_.lebs_in_use, 3u);
    // Nothing has been appended yet, so the open LEB's whole capacity is free.
    EXPECT_EQ(log_.open_free_packets, log_.packets_per_leb);

    // A wanted LEB that is not erased is refused, and nothing is lost.
    USHORT leb;
    // lebs[0] is closed, not erased, so the request fails with -5 and the rejected state is
    // logged.
    EXPECT_EQ(new_leb(&leb, lebs[0]), -5);
    EXPECT_TRUE(logged("dov0: Unable to transition new EB (" + std::to_string(lebs[0]) +
                       ") to appending state from state PAV_LEB_FUNC_CLOSED\n"));
    // A picked block in the wrong state goes back to the erased list.
    USHORT bad = ebinfo_table(&channel_)->erased_head;
    // The erased list's head is forced into RETIRED. zero_clock is static so the captureless
    // lambda, used as a function pointer, can read it.
    kpav_state_change(&lebs_[bad].func, PAV_LEB_FUNC_RETIRED, 0);
    ULONG before = ebinfo_table(&channel_)->erased_count;
    static ULONG64 zero_clock;
    ebinfo_table(&channel_)->pick_clock = [] { return zero_clock; };
    EXPECT_EQ(new_leb(&leb), -5);
    // The refused pick fails with -5, but erased_count is unchanged, so the block went back onto
    // the list.
    EXPECT_EQ(ebinfo_table(&channel_)->erased_count, before);
    kpav_state_change(&lebs_[bad].func, PAV_LEB_FUNC_ERASED, 0);

    // Drain the erased list: -28 with its message.
    while (ebinfo_table(&channel_)->erased_count > 0) ASSERT_EQ(new_leb(&leb), 0);
    EXPECT_EQ(new_leb(&leb), -28);
    EXPECT_TRUE(logged("dov0: Unable to allocate erased EB\n"));
    // The chain from lebs[0] to its end steps by 64 and passes. Adding 1 to the last sequence
    // breaks the step and gives -11. LEB 16 lies past the 16-entry table and gives -22.
    EXPECT_EQ(datalog_check_sequence(&log_, lebs[0], PAV_NO_LEB, 64), 0);
    lebs_[lebs[2]].sequence += 1;
    EXPECT_EQ(datalog_check_sequence(&log_, lebs[0], PAV_NO_LEB, 64), -11);
    EXPECT_EQ(datalog_check_sequence(&log_, 16, PAV_NO_LEB, 64), -22);
    EXPECT_TRUE(logged("dov0: Invalid start eb: 16\n"));
}

// A new LEB's opener carries the log's format as a reader of the block needs it: the sparse
// flag (bit 2 of the format flags) and the capacities.
TEST_F(LogTest, TheOpenerCarriesTheLogsFormat) {
    struct format_case {
        UCHAR sparse;
        ULONG64 logical_capacity;
        UCHAR flags;
    };
    // A non-sparse format gives flags 0. A sparse one with a logical capacity of 400000 gives
    // flags 4.
    for (const format_case& c : {format_case{0, 0, 0}, format_case{1, 400000, 4}}) {
        SCOPED_TRACE("sparse " + std::to_string(c.sparse));
        format_.sparse = c.sparse;
        format_.logical_capacity = c.logical_capacity;
        create();
        ASSERT_EQ(datalog_link_erased_space(&log_), 0);
        std::vector<UCHAR> header(mgmt_region_size(&geometry_) + 96, 0);
        USHORT leb;
        ASSERT_EQ(new_leb(&leb, PAV_NO_LEB, &header), 0);
        ASSERT_EQ(eb_first_packet_decode(header.data(), geometry_.packet_size, geometry_.ecc_chunk_size), 0);
        const mgmt_header* m = mgmt_record_of(header.data());
        EXPECT_EQ(m->format_flags, c.flags);
        EXPECT_EQ(m->capacity, 100000u);
        EXPECT_EQ(m->logical_capacity, c.logical_capacity);
        // Destroy and reset the records, so the next case creates over a fresh erased table.
        pav_log_destroy(&log_);
        for (auto& l : lebs_) {
            kpav_state_init(&l.func, PAV_LEB_FUNC_ERASED);
            l.next = l.previous = PAV_NO_LEB;
        }
    }
}

TEST_F(LogTest, FreeSpaceLevelsAndTheWearWarning) {
    create();
    own();
    ASSERT_EQ(datalog_link_erased_space(&log_), 0);
    ULONG64 capacity = datalog_usable_capacity(&log_);
    // Every LEB is still in service, so usable capacity is 16 full LEBs of packets.
    EXPECT_EQ(capacity, 16ull * log_.packets_per_leb);
    // The levels follow the capacity in service against the format's capacity.
    struct level_case {
        ULONG64 format_capacity;
        int level;
        bool warns;
    } cases[] = {
        {capacity / 2, 0, false},
        {capacity * 10000 / 10300 + 10, 1, false},  // just below T1 = 1.03 K
        {capacity * 10000 / 10100 + 10, 2, false},  // just below T2 = 1.01 K
        {capacity * 10000 / 10300 - 200, 0, false},
    };
    // Each check reports exactly one reason, code 5, with the level. For example, a format
    // capacity of capacity * 10000 / 10300 + 10 puts T1 just above capacity, which gives level 1.
    for (const auto& c : cases) {
        log_.format.capacity = c.format_capacity;
        log_thresholds_compute(&log_);
        owner_.reasons.clear();
        ULONG64 lines_before = log().size();
        // datalog_check_free_space is called with log_.lock held.
        kpav_spin_lock(&log_.lock);
        datalog_check_free_space(&log_);
        kpav_spin_unlock(&log_.lock);
        ASSERT_EQ(owner_.reasons.size(), 1u);
        EXPECT_EQ(owner_.reasons[0], std::make_pair(c.level, 5)) << c.format_capacity;
        bool warned = log().size() > lines_before;
        EXPECT_EQ(warned, c.warns) << c.format_capacity;
    }
    // Retired LEBs shrink the capacity in service toward the format's: between T1 and T0 the
    // device warns, once.
    for (USHORT leb = 8; leb < 16; leb++) kpav_state_change(&lebs_[leb].func, PAV_LEB_FUNC_RETIRED, 0);
    ULONG64 half = datalog_usable_capacity(&log_);
    EXPECT_EQ(half, 8ull * log_.packets_per_leb);
    log_.format.capacity = 480000;
    log_thresholds_compute(&log_);
    ASSERT_LT(log_.t1, half);
    ASSERT_GT(log_.t0, half);
    for (int i = 0; i < 2; i++) {
        owner_.reasons.clear();
        kpav_spin_lock(&log_.lock);
        datalog_check_free_space(&log_);
        kpav_spin_unlock(&log_.lock);
        EXPECT_EQ(owner_.reasons.back(), std::make_pair(0, 5));
    }
    int warnings = 0;
    for (auto& l : log()) warnings += l.find("close to wearing out") != std::string::npos;
    EXPECT_EQ(warnings, 1) << "once per attach";
    // Back to erased, so the erased-space figures below count all 16 EBs.
    for (USHORT leb = 8; leb < 16; leb++) kpav_state_change(&lebs_[leb].func, PAV_LEB_FUNC_ERASED, 0);

    // Erased space: the erased blocks less their reserves; free space adds the open LEB's rest.
    const log_geometry& g = log_.geometry;
    // For each EB, the head and tail reserves plus packet_size - 1 are subtracted before dividing
    // by the packet size.
    ULONG64 erased = (16 * geometry_.eb_bytes - 16ull * (g.packet_size + g.head_reserve + g.tail_reserve - 1)) /
                     g.packet_size;
    EXPECT_EQ(datalog_erased_space(&log_), erased);
    USHORT leb;
    ASSERT_EQ(new_leb(&leb), 0);
    ULONG64 one_less = (15 * geometry_.eb_bytes - 15ull * (g.packet_size + g.head_reserve + g.tail_reserve - 1)) /
                       g.packet_size;
    // Taking one LEB leaves 15 erased, and the open LEB adds its full capacity.
    EXPECT_EQ(datalog_free_space(&log_), one_less + log_.packets_per_leb);
    pav_log_set_written_pos(&log_, leb, 1000);
    // A written position at packet 1000 takes 1000 packets from the open LEB's free space.
    EXPECT_EQ(datalog_free_space(&log_), one_less + log_.packets_per_leb - 1000);
    EXPECT_TRUE(owner_.notices.empty()) << "plenty of erased space";
    // A huge forward-map block count makes the metadata need outrun free space. Notice 1 is sent
    // once across two checks.
    log_.forward_map_blocks = 100000000;
    kpav_spin_lock(&log_.lock);
    datalog_check_free_space(&log_);
    datalog_check_free_space(&log_);
    kpav_spin_unlock(&log_.lock);
    EXPECT_EQ(owner_.notices, std::vector<int>{1}) << "low on space, told once";
}

TEST_F(LogTest, RelinkOrdersBySequenceAndEraseAgeWalksFromTheOldest) {
    create();
    const USHORT order[] = {7, 2, 11, 4};
    for (int i = 0; i < 4; i++) {
        // Three closed LEBs and one being written, with sequences 1000, 1064, 1128 and 1192 in the
        // order given.
        kpav_state_change(&lebs_[order[i]].func, i == 3 ? PAV_LEB_FUNC_WRITING : PAV_LEB_FUNC_CLOSED, 0);
        lebs_[order[i]].sequence = 1000 + 64ull * i;
    }
    // Relinking chains the LEBs by ascending sequence and makes the writing one the append LEB.
    ASSERT_EQ(datalog_relink(&log_), 0);
    EXPECT_EQ(log_.state.value, (ULONG)PAV_LOG_RELINKED);
    EXPECT_EQ(log_.head_leb, 7);
    EXPECT_EQ(log_.append_leb, 4);
    EXPECT_EQ(lebs_[7].next, 2);
    EXPECT_EQ(lebs_[2].next, 11);
    EXPECT_EQ(lebs_[11].next, 4);
    EXPECT_EQ(lebs_[4].next, PAV_NO_LEB);
    EXPECT_EQ(lebs_[4].previous, 11);
    EXPECT_EQ(datalog_relink(&log_), -22) << "only from the created state";
    EXPECT_EQ(datalog_check_sequence(&log_, 7, 4, 1000), 0);

    // Erase times along the chain from the oldest: the first LEB erased less than `seconds`
    // after the latest erase before it.
    const ULONG times[] = {10000, 10100, 11000, 12000};
    for (int i = 0; i < 4; i++) ebinfo_get(&channel_, order[i])->erase_time = times[i];
    // The gaps along the chain are 100, 900 and 1000. A limit of 500 or 950 first finds LEB 2, 100
    // after 10000, and the result is its sequence 1064 << 24. No gap is under 50, so a limit of 50
    // finds none.
    EXPECT_EQ(datalog_find_leb_by_erase_age(&log_, 500), (1000ull + 64) << 24);
    EXPECT_EQ(datalog_find_leb_by_erase_age(&log_, 950), (1000ull + 64) << 24);
    EXPECT_EQ(datalog_find_leb_by_erase_age(&log_, 50), 0u) << "none";
    ebinfo_get(&channel_, 11)->erase_time = 10150;
    // With LEB 11 at 10150 the gaps are 100 and 50. Only LEB 11 is under 60, so the result is 1128
    // << 24.
    EXPECT_EQ(datalog_find_leb_by_erase_age(&log_, 60), (1000ull + 128) << 24);

    // Written position: an LEB at or after it.
    EXPECT_FALSE(pav_log_leb_at_or_after_written(&log_, 2));
    pav_log_set_written_pos(&log_, 2, 10);
    // With the written position in LEB 2, LEB 2 and LEB 11 later in the chain count, while the
    // earlier LEB 7 and PAV_NO_LEB do not.
    EXPECT_TRUE(pav_log_leb_at_or_after_written(&log_, 2));
    EXPECT_TRUE(pav_log_leb_at_or_after_written(&log_, 11));
    EXPECT_FALSE(pav_log_leb_at_or_after_written(&log_, 7));
    EXPECT_FALSE(pav_log_leb_at_or_after_written(&log_, PAV_NO_LEB));
}

TEST_F(LogTest, DuplicateSequencesFailTheRelink) {
    create();
    for (USHORT leb : {3, 5}) {
        kpav_state_change(&lebs_[leb].func, PAV_LEB_FUNC_CLOSED, 0);
        lebs_[leb].sequence = 640;
    }
    // Two closed LEBs both with sequence 640 cannot be ordered, so the attach fails.
    EXPECT_EQ(datalog_relink(&log_), -22);
    EXPECT_TRUE(logged("dov0: Failed attach for data while relinking.\n"));
}

TEST_F(LogTest, ClientOperations) {
    create();
    own();
    const nand_dev_client_ops* ops = channel_client_ops(&channel_);
    // The write reason reaches the owner as a (level, reason) pair.
    EXPECT_EQ(ops->set_write_reason(&channel_, 2, 10), 0);
    EXPECT_EQ(owner_.reasons.back(), std::make_pair(2, 10));
    ops->eb_event_a(&channel_, 3);
    ops->eb_event_b(&channel_, 4);
    EXPECT_NE(ebinfo_get(&channel_, 3)->flags & EB_FLAG_GROOM_A, 0);
    EXPECT_NE(ebinfo_get(&channel_, 4)->flags & EB_FLAG_GROOM_B, 0);
    int percent = 7;
    EXPECT_EQ(ops->progress(&channel_, &percent), 0);
    // The progress call writes -1 over the caller's value.
    EXPECT_EQ(percent, -1);
    EXPECT_EQ(ops->hw_error(&channel_, 1, 0, 0), 0);
    EXPECT_EQ(owner_.failures, 0) << "only a hardware failure (mode 4) fails the log";
    // Mode 4 fails the log: the owner is told once and the state becomes unrecoverable. A repeat
    // does not call the owner again.
    EXPECT_EQ(ops->hw_error(&channel_, 4, 0, 0), 0);
    EXPECT_EQ(owner_.failures, 1);
    EXPECT_EQ(log_.state.value, (ULONG)PAV_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(ops->hw_error(&channel_, 4, 0, 0), 0);
    EXPECT_EQ(owner_.failures, 1) << "once";
}

TEST_F(LogTest, MetadataBlocksAreAppendedThroughTheAppendPoint) {
    // The backend completes each request as soon as it is announced, so the write callback runs
    // without any further step.
    backend_.complete_on_announce = true;
    create();
    mblk* block = nullptr;
    // Creates the block, fills its 4096-byte page and releases it. The write below must then bring
    // refs back to zero.
    ASSERT_EQ(mblk_get(&block, &log_, 0x00EFFFFF00000001ull, MBLK_CREATE), 0);
    std::memset(block->page, 0x5A, 4096);
    mblk_put(&log_, block);
    // Static so the captureless callback can reach them.
    static std::atomic<int> notices{0};
    static std::atomic<int> status{1};
    mblk_write_arg write = {[](int rc, const pav_addr_block*, void*) {
                                status = rc;
                                notices++;
                                return 0;
                            },
                            nullptr};
    ASSERT_EQ(mblk_for_each(&log_, mblk_write_cb, &write), 0);
    ASSERT_TRUE(backend_.wait_issued(1));
    auto issued = backend_.issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].type, (ULONG)REQUEST_APPEND);
    const velkor_request* r = issued[0].request;
    EXPECT_EQ(r->params.append.opcode, 0x8E);
    // The magic is the block's log-entry word with its top byte masked off.
    EXPECT_EQ(r->params.append.magic, mblk_log_entry_word(0x00EFFFFF00000001ull) & 0x00FFFFFFFFFFFFFFull);
    EXPECT_EQ(r->params.append.size, 4096u) << "8 packets of 512 bytes";
    EXPECT_EQ(r->params.append.ap, &log_.append_point->head);
    ASSERT_TRUE(eventually([] { return notices.load() == 1; }));
    EXPECT_EQ(status.load(), 0);
    EXPECT_EQ(block->refs, 0);
}

// The change count starts from PAV_NO_LEB. The runs on LEB 3 then LEB 4 count one change, 3 to 4,
// so the first LEB alone adds none. Each call returns the changes it added.
TEST(MetadataBlockRuns, LebChangesAreCounted) {
    mblk_eb_change_state state{PAV_NO_LEB, 0};
    pav_addr_block runs{};
    runs.count = 2;
    runs.vectors[0] = {3, 10};
    runs.vectors[1] = {4, 0};
    EXPECT_EQ(mblk_eb_change_cb(nullptr, &runs, &state), 1u);
    EXPECT_EQ(state.changes, 1u);
    EXPECT_EQ(state.last_leb, 4);
    runs.count = 1;
    runs.vectors[0] = {4, 20};
    // Still on LEB 4, so nothing is added. An empty placement adds nothing either.
    EXPECT_EQ(mblk_eb_change_cb(nullptr, &runs, &state), 0u);
    EXPECT_EQ(state.changes, 1u) << "same LEB";
    runs.count = 0;
    EXPECT_EQ(mblk_eb_change_cb(nullptr, &runs, &state), 0u);
}

}  // namespace

namespace {

class AtomicNoteTest : public LogTest {};

TEST_F(AtomicNoteTest, NotesListEveryLebOfTheWriteAndApplyOnlyToMatchingOnes) {
    create();
    // The chain 5 -> 9 -> 2 has sequences 640, 704 and 768, and LEB 2 is the one being written.
    const USHORT chain[] = {5, 9, 2};
    for (int i = 0; i < 3; i++) {
        kpav_state_change(&lebs_[chain[i]].func, i == 2 ? PAV_LEB_FUNC_WRITING : PAV_LEB_FUNC_CLOSED, 0);
        lebs_[chain[i]].sequence = 640 + 64ull * i;
        lebs_[chain[i]].next = i < 2 ? chain[i + 1] : PAV_NO_LEB;
    }
    // Two LEBs: the 64-byte note of the layout.
    ASSERT_EQ(atomic_discard_note_build(&log_, 5, 100, 9, 7), 0);
    const UCHAR* b = (const UCHAR*)log_.discard_note;
    ASSERT_EQ(log_.discard_note_bytes, 64u);
    const UCHAR head[] = {0xA0, 0xFF, 0xFF, 0xFF, 0xF0, 0x79, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 0, 0};
    for (ULONG i = 0; i < sizeof(head); i++) EXPECT_EQ(b[i], head[i]) << "byte " << i;
    const atomic_note* note = (const atomic_note*)b;
    EXPECT_EQ(note->entries[0].sequence, 640u);
    EXPECT_EQ(note->entries[0].first_packet, 100u);
    // The first LEB's entry runs to its last packet. The next LEB's entry starts at 0 and ends at
    // packet 7.
    EXPECT_EQ(note->entries[0].last_packet, log_.packets_per_leb - 1);
    EXPECT_EQ(note->entries[0].leb, 5);
    EXPECT_EQ(b[16 + 20], 5) << "the LEB at byte 20 of the entry";
    EXPECT_EQ(note->entries[1].first_packet, 0u);
    EXPECT_EQ(note->entries[1].last_packet, 7u);
    ASSERT_EQ(atomic_discard_note_apply(&log_, note, log_.discard_note_bytes), 0);
    EXPECT_EQ(lebs_[5].discard_start, 100u);
    // discard_end is one past last_packet, so it is packets_per_leb here and 8 for LEB 9.
    EXPECT_EQ(lebs_[5].discard_end, log_.packets_per_leb);
    EXPECT_EQ(lebs_[9].discard_end, 8u);
    EXPECT_EQ(lebs_[9].discard_byte_start, 131072u);
    // The byte range starts at head_reserve, 131072, and covers 8 packets of 520 bytes.
    EXPECT_EQ(lebs_[9].discard_byte_end, 131072u + 8 * 520);

    // Three LEBs: the note grows instead of running past its end.
    ASSERT_EQ(atomic_discard_note_build(&log_, 5, 1, 2, 3), 0);
    // Three LEBs need 16 + 3 * 24 = 88 bytes, so the note is enlarged rather than overrun.
    EXPECT_EQ(log_.discard_note_bytes, 16u + 3 * 24);
    note = (const atomic_note*)log_.discard_note;
    EXPECT_EQ(note->count, 3);
    EXPECT_EQ(note->entries[2].leb, 2);
    // Following the chain from LEB 2 never reaches LEB 5.
    EXPECT_EQ(atomic_discard_note_build(&log_, 2, 0, 5, 0), -22) << "the chain does not lead back";

    // Bad notes from media change nothing.
    std::vector<UCHAR> raw(64, 0);
    std::memcpy(raw.data(), log_.discard_note, 64);
    atomic_note* bad = (atomic_note*)raw.data();
    bad->count = 3;
    lebs_[2].discard_end = 0;
    // A count of 3 needs 88 bytes, but only 64 are given.
    EXPECT_EQ(atomic_discard_note_apply(&log_, bad, 64), -22) << "three entries do not fit 64 bytes";
    bad->count = 2;
    bad->entries[1].leb = 16;
    // LEB 16 lies past the 16-entry table.
    EXPECT_EQ(atomic_discard_note_apply(&log_, bad, 64), -22);
    bad->entries[1].leb = 9;
    bad->entries[1].last_packet = 0xFFFFFFFF;
    EXPECT_EQ(atomic_discard_note_apply(&log_, bad, 64), -22) << "a range past the LEB's packets";
    bad->entries[1].last_packet = log_.packets_per_leb;
    // packets_per_leb is one past the LEB's last packet, so it is refused as well.
    EXPECT_EQ(atomic_discard_note_apply(&log_, bad, 64), -22);
    EXPECT_EQ(lebs_[5].discard_start, 100u) << "nothing of a refused note is applied";
    bad->entries[1].last_packet = 7;
    bad->entries[1].sequence = 1;
    lebs_[9].discard_end = 0;
    // Sequence 1 does not match LEB 9's 704. The entry is skipped without an error and LEB 9 is
    // left as it was.
    EXPECT_EQ(atomic_discard_note_apply(&log_, bad, 64), 0);
    EXPECT_EQ(lebs_[9].discard_end, 0u) << "a sequence that does not match is left alone";
}

}  // namespace
