// Read-error recovery on the card model: reads made uncorrectable in the model (a bank whose
// read thresholds drifted, lanes that read uncorrectable) go through the driver's real issue
// handlers, the card's completion rings and retirement into the recovery, which reads them again
// at the read-level retries and without a suspect lane, learns what worked, and reports what
// failed for good. The channel has the erase-block information and a client that records the
// blocks it is told need attention.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/controller/pad_levels.h"
#include "driver/controller/read_levels.h"
#include "driver/controller/read_recovery.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/eb_geometry.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/nand_media.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/prepare.h"
#include "driver/platform/memory.h"
#include "driver/store/groomer/pad_health.h"
#include "sim/kernel/control.h"
#include "tests/driver/pipeline/card_channel.h"
#include "tests/support/env.h"

namespace {

constexpr ULONG lanes = 4;
constexpr ULONG read_bytes = 4096;
constexpr UCHAR eb_pad_failed_level = 176;

// How the next channel is made: with read levels (the retries), and with banks that keep a spare
// lane (data lanes one fewer than lanes).
struct channel_choice {
    bool read_levels = true;
    bool spare_lanes = false;
};
channel_choice next_choice;

size_t count_lines(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : sim::kernel::debug_texts()) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// A read submitted without waiting: how often it completed and with what.
struct read_result {
    std::atomic<int> calls{0};
    std::atomic<int> status{1};
};

class RecoveryCardTest : public CardChannelTest {
  protected:
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = CardChannelTest::card_config();
        config.geometry.lanes = lanes;
        return config;
    }
    void configure() override {
        real_issue_handlers_ = true;
        owner_.nand_controller_init = nand_init;
        owner_.eb_pad_read_levels = readlevel_eb_levels;
        owner_.readlevel_word = pad_levels_word;
        controller_parts_.readlevel_free = readlevel_free;
        controller_parts_.read_recovery_init = read_recovery_init;
        controller_parts_.read_recovery_free = read_recovery_free;
        owner_.read_recovery_complete = read_recovery_complete;
    }
    static int nand_init(nand_dev* channel) {
        int rc = geometry_from_card(channel);
        if (next_choice.spare_lanes) {
            channel->geometry.data_pads = channel->geometry.total_pads - 1;
        }
        if (rc != 0 || !next_choice.read_levels) {
            return rc;
        }
        // The part's family as the part set-up finds it (the ONFi family, 8-bit levels).
        rc = nand_mgmt_info_find(channel, 1);
        channel->iface.policy = nand_media_policy_find(5);
        channel->iface.eq_capable = 1;
        channel->iface.rl_mask = 0xFF;
        return rc != 0 ? rc : readlevel_setup(channel);
    }

    void SetUp() override {
        CardChannelTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const nand_geometry& g = channel()->geometry;
        store_geometry geometry{};
        geometry.eb_count = g.eb_count;
        geometry.planes = g.planes;
        geometry.banks = g.banks;
        geometry.data_pads = g.data_pads;
        geometry.total_pads = g.total_pads;
        geometry.segments_per_eb = g.rows_per_eb * g.banks;
        geometry.page_size = g.page_size;
        ASSERT_EQ(ebinfo_init(channel(), &geometry), 0);
        for (USHORT eb = 0; eb < g.eb_count; eb++) {
            eb_info* info = ebinfo_get(channel(), eb);
            for (ULONG bank = 0; bank < g.banks; bank++) {
                info->banks[bank].raw_mask = (1u << lanes) - 1;
                info->banks[bank].effective_mask = (1u << lanes) - 1;
                info->banks[bank].usable_bytes = g.page_size;
                info->banks[bank].plane_part[0] = g.page_size;  // raw bytes: the card has no ECC set up
            }
        }
        static constexpr nand_dev_client_ops client_ops = [] {
            nand_dev_client_ops ops = nand_dev_client_defaults;
            ops.eb_event_b = [](nand_dev* channel, USHORT eb) {
                auto* self = (RecoveryCardTest*)channel->client;
                std::lock_guard<std::mutex> hold(self->mutex_);
                self->attention_.push_back(eb);
            };
            return ops;
        }();
        nand_dev_set_client(channel(), &client_ops, this);
        buffer_ = (UCHAR*)kpav_dma_alloc_contig(&bus_);
        ASSERT_NE(buffer_, nullptr);
    }
    void TearDown() override {
        UCHAR* buffer = buffer_;
        pipeline_free_then([buffer] { kpav_dma_free_contig(buffer); });
        if (channel() != nullptr) {
            nand_dev_set_client(channel(), nullptr, nullptr);
            ebinfo_exit(channel());
        }
        CardChannelTest::TearDown();
        next_choice = {};
    }

    ULONG page_of(ULONG row, ULONG bank) { return row * channel()->geometry.banks + bank; }
    static UCHAR pattern(USHORT eb, ULONG page, ULONG i) { return (UCHAR)(eb * 37 + page * 11 + i / 512); }

    // Erases the block and programs `rows` rows of every bank with the block's pattern.
    void program(USHORT eb, ULONG rows) {
        const ULONG bytes = channel()->geometry.page_size;
        ASSERT_EQ(request_erase_sync(channel(), eb, nullptr, 0), 0);
        for (ULONG page = 0; page < rows * channel()->geometry.banks; page++) {
            for (ULONG i = 0; i < bytes; i++) {
                buffer_[i] = pattern(eb, page, i);
            }
            ASSERT_EQ(request_page_program_sync(channel(), eb, (USHORT)page, buffer_, bytes, nullptr, nullptr, 1), 0);
        }
    }
    media_address address_of(USHORT eb, ULONG page) {
        media_address address{};
        address.eb = eb;
        address.offset = eb_page_offset(channel(), eb, page);
        return address;
    }
    // Reads the first 4096 bytes of a page, waiting; the data must be the page's when it reads.
    int read(USHORT eb, ULONG page) {
        UCHAR* out = buffer_ + 65536;
        std::memset(out, 0, read_bytes);
        media_address address = address_of(eb, page);
        int rc = media_read_raw(channel(), &address, out, read_bytes, 0, nullptr, nullptr, nullptr);
        if (rc == 0) {
            for (ULONG i = 0; i < read_bytes; i++) {
                if (out[i] != pattern(eb, page, i)) {
                    ADD_FAILURE() << "block " << eb << " page " << page << " byte " << i << " read wrong";
                    break;
                }
            }
        }
        return rc;
    }
    // A read of the first 4096 bytes of a page into `out` (DMA-able), submitted without waiting.
    velkor_request* submit_read(USHORT eb, ULONG page, UCHAR* out, read_result* result) {
        tavrin_ioctx* ioctx = request_alloc(channel(), REQUEST_ALLOC_WAIT);
        if (ioctx == nullptr) {
            return nullptr;
        }
        velkor_request* r = ioctx->request;
        r->type = REQUEST_READ;
        r->data_op = DATA_OP_RAW_DATA;
        r->params.read.data_length = read_bytes;
        r->params.read.transfer_length = read_bytes;
        r->params.read.address = address_of(eb, page);
        r->done_fn = read_done;
        r->done_arg = result;
        if (kpav_sgl_map_bytes(r->list, out, read_bytes) != 0) {
            request_free(r);
            return nullptr;
        }
        request_chain_validate(r);
        submit_request(r);
        return r;
    }
    // A read of the page as the card would have completed it, uncorrectable on `lane` (or, with
    // lane -1, on a packet header: REQ_MAGIC_RETRY): prepared as its submit prepares it, not
    // retired yet.
    velkor_request* failed_read(USHORT eb, ULONG page, UCHAR* out, read_result* result, LONG lane) {
        tavrin_ioctx* ioctx = request_alloc(channel(), REQUEST_ALLOC_WAIT);
        if (ioctx == nullptr) {
            return nullptr;
        }
        velkor_request* r = ioctx->request;
        r->type = REQUEST_READ;
        r->data_op = DATA_OP_RAW_DATA;
        r->params.read.data_length = read_bytes;
        r->params.read.transfer_length = read_bytes;
        r->params.read.address = address_of(eb, page);
        r->done_fn = read_done;
        r->done_arg = result;
        if (kpav_sgl_map_bytes(r->list, out, read_bytes) != 0 || request_chain_validate(r) != 0 ||
            request_chain_prepare(r) != 0) {
            request_free(r);
            return nullptr;
        }
        r->fail = PAV_UNCORRECTABLE;
        if (lane >= 0) {
            r->failed_lanes = 1u << lane;
            r->failed_lane = (ULONG)lane;
            r->failed_bank = page % channel()->geometry.banks;
        } else {
            r->flags |= REQ_FAILED | REQ_MAGIC_RETRY;
        }
        return r;
    }
    static void read_done(velkor_request* head, ULONG64, ULONG64) {
        auto* result = (read_result*)head->done_arg;
        result->status = (int)ReadNoFence(&head->chain_fail);
        result->calls++;
    }

    read_recovery* recovery() { return channel()->recovery; }
    LONG64 counter(const volatile LONG64& c) { return ReadNoFence64(&c); }
    // The slots and the RR Q, read under their lock as the completion threads change them.
    read_recovery_slot slot(USHORT eb, ULONG bank) {
        kpav_spin_lock(&channel()->rr_lock);
        read_recovery_slot copy = recovery()->slots[eb * READ_RECOVERY_BANKS + bank];
        kpav_spin_unlock(&channel()->rr_lock);
        return copy;
    }
    ULONG waiting() {
        kpav_spin_lock(&channel()->rr_lock);
        ULONG count = channel()->queues[QUEUE_RR].count;
        kpav_spin_unlock(&channel()->rr_lock);
        return count;
    }
    bool all_slots_free() {
        bool free = true;
        kpav_spin_lock(&channel()->rr_lock);
        for (ULONG i = 0; i < recovery()->slot_count; i++) {
            const read_recovery_slot& s = recovery()->slots[i];
            free = free && s.state == RR_FREE && s.request == nullptr;
        }
        free = free && channel()->queues[QUEUE_RR].count == 0 && IsListEmpty(&channel()->queues[QUEUE_RR].list);
        kpav_spin_unlock(&channel()->rr_lock);
        return free;
    }
    // Every slot free and nothing waiting.
    void expect_all_slots_free() { EXPECT_TRUE(all_slots_free()); }
    // The lane masks the page reads of the block's bank sent, in order.
    std::vector<ULONG> lane_masks_sent() {
        std::vector<ULONG> out;
        for (const auto& e : model_->entry_trace()) {
            if (e.reg == BAR_NAND + NAND_LANE_MASK) {
                out.push_back(e.value);
            }
        }
        return out;
    }
    std::vector<USHORT> attention() {
        std::lock_guard<std::mutex> hold(mutex_);
        return attention_;
    }
    ULONG pad_index(ULONG bank, ULONG lane) { return bank * channel()->geometry.planes * lanes + lane; }

    UCHAR* buffer_ = nullptr;
    ULONG64 bus_ = 0;
    std::mutex mutex_;
    std::vector<USHORT> attention_;
};

class SpareLaneRecoveryTest : public RecoveryCardTest {
  protected:
    SpareLaneRecoveryTest() { next_choice.spare_lanes = true; }
};

// ---- Set-up

TEST_F(RecoveryCardTest, SlotsThatCannotBeAllocatedFailTheSetUpAndLeaveNothing) {
    ASSERT_EQ(recovery()->slot_count, channel()->geometry.eb_count * READ_RECOVERY_BANKS);
    read_recovery_free(channel());
    EXPECT_EQ(recovery(), nullptr);
    for (const char* tag : {"mal4", "vml4"}) {
        SCOPED_TRACE(tag);
        const sim::kernel::pool_usage objects = sim::kernel::pool_outstanding("mal4");
        const sim::kernel::pool_usage tables = sim::kernel::pool_outstanding("vml4");
        sim::kernel::fail_nth(sim::kernel::fault_site::pool, 1, tag);
        EXPECT_EQ(read_recovery_init(channel()), -KPAV_ENOMEM);
        sim::kernel::clear_faults();
        EXPECT_EQ(recovery(), nullptr);
        EXPECT_EQ(sim::kernel::pool_outstanding("mal4"), objects);
        EXPECT_EQ(sim::kernel::pool_outstanding("vml4"), tables);
    }
    ASSERT_EQ(read_recovery_init(channel()), 0);
    expect_all_slots_free();
}

// ---- One read

TEST_F(RecoveryCardTest, AReadThatFailsOtherwiseCompletesAtOnce) {
    program(3, 1);
    // The page reads clean: recovery never starts.
    EXPECT_EQ(read(3, page_of(0, 1)), 0);
    // A page never programmed reads as erased: an error of no lane, not recovered.
    size_t masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(3, page_of(1, 1)), PAV_ERASED_MEDIA);
    EXPECT_EQ(lane_masks_sent().size() - masks_before, 1u);
    EXPECT_EQ(counter(recovery()->counters.started), 0);
    EXPECT_EQ(count_lines("Read request"), 0u);
    expect_all_slots_free();
}

TEST_F(RecoveryCardTest, ADriftBeyondTheRetriesFailsForGoodReportedOnceAndTheBlockIsMarked) {
    program(3, 1);
    model_->inject("read_level_drift", "eb=3 bank=1 level=40 window=2");
    size_t masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(3, page_of(0, 1)), PAV_UNCORRECTABLE);
    // The read and its eleven retries; without spare lanes nothing more.
    EXPECT_EQ(lane_masks_sent().size() - masks_before, 12u);
    EXPECT_EQ(counter(recovery()->counters.started), 1);
    EXPECT_EQ(counter(recovery()->counters.retries_exhausted), 1);
    EXPECT_EQ(counter(recovery()->counters.suspect_trials), 0);

    const ULONG64 offset = eb_page_offset(channel(), 3, page_of(0, 1));
    ASSERT_EQ(count_lines("Read request"), 1u);
    EXPECT_EQ(count_lines("dov0: 12298 Read request "), 1u);
    EXPECT_EQ(count_lines(" failed (3:" + std::to_string(offset) + " - 4096). EB read count = 12.\n"), 1u);
    const eb_info* info = ebinfo_get(channel(), 3);
    EXPECT_EQ(info->bank_read_errors[1], 1);
    EXPECT_EQ(info->bank_read_errors[0], 0);
    EXPECT_EQ(info->bank_reads[1], 12);
    EXPECT_EQ(attention(), std::vector<USHORT>{3});
    // No lane was found failed.
    EXPECT_EQ(info->pending_failed_lane[1], -1);
    EXPECT_EQ(info->error_level[pad_index(1, 0)], 0);
    expect_all_slots_free();
}

TEST_F(RecoveryCardTest, WithoutAClientTheReportFlagsTheBlock) {
    nand_dev_set_client(channel(), nullptr, nullptr);
    program(3, 1);
    model_->inject("read_uncorrectable", "eb=3 bank=0 row=0 lane=2 times=always");
    EXPECT_EQ(read(3, page_of(0, 0)), PAV_UNCORRECTABLE);
    EXPECT_EQ(count_lines("Read request"), 1u);
    EXPECT_NE(ebinfo_get(channel(), 3)->flags & EB_FLAG_GROOM_B, 0);  // needs attention
    EXPECT_EQ(ebinfo_get(channel(), 3)->bank_read_errors[0], 1);
    expect_all_slots_free();
}

class NoLevelsRecoveryTest : public RecoveryCardTest {
  protected:
    NoLevelsRecoveryTest() { next_choice.read_levels = false; }
};

TEST_F(NoLevelsRecoveryTest, WithoutRetriesOrSpareLanesAFailedReadIsReportedAfterNoReread) {
    program(3, 1);
    model_->inject("read_uncorrectable", "eb=3 bank=1 row=0 lane=1 times=always");
    size_t masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(3, page_of(0, 1)), PAV_UNCORRECTABLE);
    EXPECT_EQ(lane_masks_sent().size() - masks_before, 1u);
    EXPECT_EQ(counter(recovery()->counters.started), 1);
    EXPECT_EQ(count_lines("Read request"), 1u);
    EXPECT_EQ(attention(), std::vector<USHORT>{3});
    expect_all_slots_free();
}

// A read that waited finishes without a re-read of its own when the slot passes to it: it is
// reported and completes, once, on the thread that passed the slot.
TEST_F(NoLevelsRecoveryTest, AWaitingReadThatFinishesAtOnceCompletesOnce) {
    program(3, 2);
    model_->inject("hold_doorbells", "n=0");
    read_result plain;
    read_result waiter;
    velkor_request* a = failed_read(3, page_of(0, 1), buffer_ + 65536, &plain, -1);
    velkor_request* b = failed_read(3, page_of(1, 1), buffer_ + 2 * 65536, &waiter, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    retire_request(channel(), a);  // its plain re-read waits at the card, holding the slot
    retire_request(channel(), b);
    EXPECT_EQ(slot(3, 1).state, RR_PLAIN_REREAD);
    EXPECT_EQ(waiting(), 1u);
    model_->clear("hold_doorbells");
    ASSERT_TRUE(eventually([&] { return plain.calls == 1 && waiter.calls == 1; }));
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(waiter.status, PAV_UNCORRECTABLE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiter.calls, 1);
    EXPECT_EQ(count_lines("Read request"), 1u);
    EXPECT_EQ(ebinfo_get(channel(), 3)->bank_read_errors[1], 1);
    EXPECT_EQ(counter(recovery()->counters.plain_rereads), 1);
    expect_all_slots_free();
}

// ---- Suspect lanes

struct suspect_case {
    const char* name;
    bool read_levels;
    LONG64 trials;  // suspect-lane re-reads
};
void PrintTo(const suspect_case& c, std::ostream* os) {
    *os << c.name;
}

class SuspectLaneTest : public RecoveryCardTest, public ::testing::WithParamInterface<suspect_case> {
  protected:
    SuspectLaneTest() {
        next_choice.spare_lanes = true;
        next_choice.read_levels = GetParam().read_levels;
    }
};

// One lane of the page always reads uncorrectable: with read levels the first retry fails on it
// alone and is read again without it; without them the last resort does the same. The read
// succeeds, the lane becomes the block's pending failed lane of that bank and its pads are marked.
TEST_P(SuspectLaneTest, AReadIsRebuiltWithoutItsOneFailingLaneWhichIsMarkedFailed) {
    program(5, 2);
    model_->inject("read_uncorrectable", "eb=5 bank=1 row=1 lane=2 times=always");
    size_t masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(5, page_of(1, 1)), 0);
    std::vector<ULONG> masks = lane_masks_sent();
    ASSERT_GT(masks.size(), masks_before);
    EXPECT_EQ(masks[masks_before], 0xFu);  // the read itself
    EXPECT_EQ(masks.back(), 0xBu);         // the one that read well did without lane 2
    EXPECT_EQ(counter(recovery()->counters.suspect_trials), GetParam().trials);
    EXPECT_EQ(count_lines("Read request"), 0u);
    // Not reported; the marked pads are the block's error notice at the read's retirement.
    EXPECT_EQ(attention(), std::vector<USHORT>{5});
    const eb_info* info = ebinfo_get(channel(), 5);
    EXPECT_EQ(info->pending_failed_lane[1], 2);
    EXPECT_EQ(info->pending_failed_lane[0], -1);
    EXPECT_EQ(info->error_level[pad_index(1, 2)], eb_pad_failed_level);
    EXPECT_EQ(info->error_level[pad_index(1, 1)], 0);
    EXPECT_EQ(info->bank_read_errors[1], 0);
    expect_all_slots_free();
}

INSTANTIATE_TEST_SUITE_P(Recovery, SuspectLaneTest,
                         ::testing::Values(suspect_case{"AtTheFirstRetry", true, 1},
                                           suspect_case{"AsTheLastResort", false, 1}),
                         [](const ::testing::TestParamInfo<suspect_case>& info) { return info.param.name; });

// Every lane of the bank reads uncorrectable: the last resort reads once around each lane it
// fails on, then gives up.
TEST_F(SpareLaneRecoveryTest, TheLastResortReadsAroundEachFailingLaneOnceThenGivesUp) {
    program(5, 1);
    model_->inject("read_level_drift", "eb=5 bank=0 level=40 window=2");
    size_t masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(5, page_of(0, 0)), PAV_UNCORRECTABLE);
    std::vector<ULONG> masks = lane_masks_sent();
    masks.erase(masks.begin(), masks.begin() + (long)masks_before);
    // The read and eleven retries with every lane; then without the last lane that failed (3),
    // which fails on lane 2: without 2, which fails on 3, already tried.
    ASSERT_EQ(masks.size(), 14u);
    EXPECT_EQ(std::count(masks.begin(), masks.begin() + 12, 0xFu), 12);
    EXPECT_EQ(masks[12], 0x7u);
    EXPECT_EQ(masks[13], 0xBu);
    EXPECT_EQ(count_lines("Read request"), 1u);
    EXPECT_EQ(ebinfo_get(channel(), 5)->pending_failed_lane[0], -1);
    EXPECT_EQ(ebinfo_get(channel(), 5)->bank_read_errors[0], 1);
    expect_all_slots_free();
}

// A read sent without the lane its bank was suspected of fails elsewhere: it is read again with
// every lane, and when that reads well the suspicion was stale, so the bank's pending failed lane
// is cleared instead of staying to be marked at the block's next erase.
TEST_F(SpareLaneRecoveryTest, AStaleSuspectLaneIsClearedWhenEveryLaneReadsWell) {
    program(5, 2);
    eb_info* info = ebinfo_get(channel(), 5);
    InterlockedExchange(&info->pending_failed_lane[1], 2);
    read_result result;
    velkor_request* r = failed_read(5, page_of(1, 1), buffer_ + 65536, &result, 1);
    ASSERT_NE(r, nullptr);
    r->flags |= REQ_SUSPECT_PADS;
    r->suspect_lanes[1] = 2;
    size_t masks_before = lane_masks_sent().size();
    retire_request(channel(), r);
    ASSERT_TRUE(eventually([&] { return result.calls == 1; }));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(counter(recovery()->counters.suspect_clears), 1);
    std::vector<ULONG> masks = lane_masks_sent();
    ASSERT_EQ(masks.size(), masks_before + 1);
    EXPECT_EQ(masks.back(), 0xFu) << "the re-read with every lane";
    EXPECT_EQ(ReadNoFence(&info->pending_failed_lane[1]), -1);
    EXPECT_EQ(ReadNoFence(&info->pending_failed_lane[0]), -1);
    EXPECT_EQ(count_lines("Read request"), 0u);
    expect_all_slots_free();
}

// The store recorded a failed lane for a bank of the block (the pad health pass marks a pad it
// predicts to fail, or one it could not read): every read of that bank goes without the lane, the
// card rebuilding it from the spare lane, so a lane that no longer reads costs no recovery. Only
// one lane is rebuilt at a time: a read that fails on another lane is read again without that one
// instead, and with two lanes unreadable the read fails.
struct recorded_case {
    const char* name;
    UCHAR mark;
    std::vector<std::pair<const char*, const char*>> failing;  // lane faults once the block is written
    int status;
    std::vector<ULONG> masks;  // of the bank's reads, in order
    LONG pending;              // the bank's pending failed lane afterwards
};
void PrintTo(const recorded_case& c, std::ostream* os) {
    *os << c.name;
}

class RecordedLaneTest : public RecoveryCardTest, public ::testing::WithParamInterface<recorded_case> {
  protected:
    RecordedLaneTest() { next_choice.spare_lanes = true; }
};

TEST_P(RecordedLaneTest, ReadsOfTheBankGoWithoutTheRecordedLane) {
    const recorded_case& c = GetParam();
    program(5, 2);
    pad_mark(channel(), 5, 1, 2, c.mark);
    ASSERT_EQ(ebinfo_get(channel(), 5)->failed_lane[1], 2);
    for (const auto& [fault, where] : c.failing) {
        model_->inject(fault, where);
    }
    size_t masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(5, page_of(1, 1)), c.status);
    std::vector<ULONG> masks = lane_masks_sent();
    masks.erase(masks.begin(), masks.begin() + (long)masks_before);
    if (c.status != 0) {
        // Retries and the last resort ran their course; each read left one lane out.
        ASSERT_FALSE(masks.empty());
        for (ULONG mask : masks) {
            EXPECT_EQ(__builtin_popcount(mask), 3) << std::hex << mask;
        }
        EXPECT_EQ(count_lines("Read request"), 1u);
    } else {
        EXPECT_EQ(masks, c.masks);
        EXPECT_EQ(count_lines("Read request"), 0u);
    }
    EXPECT_EQ(ebinfo_get(channel(), 5)->pending_failed_lane[1], c.pending);
    // The other bank keeps every lane.
    masks_before = lane_masks_sent().size();
    EXPECT_EQ(read(5, page_of(1, 0)), 0);
    EXPECT_EQ(lane_masks_sent().back(), 0xFu);
    EXPECT_EQ(lane_masks_sent().size(), masks_before + 1);
    expect_all_slots_free();
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, RecordedLaneTest,
    ::testing::Values(
        // The recorded lane no longer reads: the read never needs recovery.
        recorded_case{"UnreadableLane", PAD_MARK_UNREADABLE,
                      {{"read_uncorrectable", "eb=5 bank=1 row=1 lane=2 times=always"}}, 0,
                      {0xB}, -1},
        recorded_case{"PredictedLaneThatFailed", PAD_MARK_PREDICTED, {{"lane_dead", "bank=1 lane=2"}}, 0,
                      {0xB}, -1},
        // The recorded lane still reads and another fails: the first retry fails on it alone and
        // is read again with it rebuilt instead, and it becomes the bank's pending failed lane.
        recorded_case{"AnotherLaneFails", PAD_MARK_PREDICTED,
                      {{"read_uncorrectable", "eb=5 bank=1 row=1 lane=1 times=always"}}, 0,
                      {0xB, 0xB, 0xD}, 1},
        // Two lanes that do not read are more than the spare lane rebuilds.
        recorded_case{"TwoLanesFail", PAD_MARK_UNREADABLE,
                      {{"lane_dead", "bank=1 lane=2"}, {"read_uncorrectable", "eb=5 bank=1 row=1 lane=1 times=always"}},
                      PAV_UNCORRECTABLE,
                      {}, -1}),
    [](const ::testing::TestParamInfo<recorded_case>& info) { return info.param.name; });

// A read that runs from the end of one bank's page into the next bank's reads two pages, each
// with its bank's lanes; an error record names a lane by its rank among the lanes of the page
// read it comes from. Recovery works on the bank the lane failed in and leaves that bank's lane
// out, the other bank keeping every lane. With the bank's recorded lane rebuilt already, the rank
// counts the lanes left (the fault on lane 3 of bank 1 is rank 2 there, lane 2 of bank 0).
struct across_case {
    const char* name;
    ULONG bank;       // the bank whose lane fails
    ULONG lane;
    LONG recorded;    // a lane of bank 1 the store recorded failed beforehand (-1: none)
    ULONG bank1_last; // the last lane mask a page read of bank 1 sent
};
void PrintTo(const across_case& c, std::ostream* os) {
    *os << c.name;
}

class AcrossBanksTest : public RecoveryCardTest, public ::testing::WithParamInterface<across_case> {
  protected:
    AcrossBanksTest() { next_choice.spare_lanes = true; }
};

TEST_P(AcrossBanksTest, AReadAcrossTwoBanksRebuildsTheFailingBanksLane) {
    const across_case& c = GetParam();
    program(5, 1);
    if (c.recorded >= 0) {
        pad_mark(channel(), 5, 1, (ULONG)c.recorded, PAD_MARK_PREDICTED);
    }
    model_->inject("read_uncorrectable",
                   "eb=5 bank=" + std::to_string(c.bank) + " row=0 lane=" + std::to_string(c.lane) + " times=always");
    const ULONG page = channel()->geometry.page_size;
    media_address address = address_of(5, page_of(0, 0));
    address.offset += page - read_bytes;
    UCHAR* out = buffer_ + 65536;
    std::memset(out, 0, 2 * read_bytes);
    size_t masks_before = lane_masks_sent().size();
    ASSERT_EQ(media_read_raw(channel(), &address, out, 2 * read_bytes, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(channel_failed(channel()));
    EXPECT_EQ(count_lines("Read request"), 0u);
    EXPECT_EQ(count_lines("names lane"), 0u);
    for (ULONG i = 0; i < 2 * read_bytes; i += 512) {
        UCHAR want = i < read_bytes ? pattern(5, page_of(0, 0), page - read_bytes + i)
                                    : pattern(5, page_of(0, 1), i - read_bytes);
        ASSERT_EQ(out[i], want) << "byte " << i;
    }
    // The page reads alternate between the banks, bank 0 first.
    std::vector<ULONG> masks = lane_masks_sent();
    masks.erase(masks.begin(), masks.begin() + (long)masks_before);
    ASSERT_GE(masks.size(), 4u);
    ASSERT_EQ(masks.size() % 2, 0u);
    const ULONG other = 1 - c.bank;
    const ULONG rebuilt = 0xFu & ~(1u << c.lane);
    EXPECT_EQ(masks[masks.size() - 2 + c.bank], c.bank == 1 ? c.bank1_last : rebuilt);
    EXPECT_EQ(masks[masks.size() - 2 + other], other == 1 ? c.bank1_last : 0xFu);
    // The failing bank's lane is the one found failed; the other bank's lanes are left alone.
    const eb_info* info = ebinfo_get(channel(), 5);
    EXPECT_EQ(info->pending_failed_lane[c.bank], (LONG)c.lane);
    EXPECT_EQ(info->pending_failed_lane[other], -1);
    EXPECT_EQ(info->error_level[pad_index(c.bank, c.lane)], eb_pad_failed_level);
    EXPECT_EQ(info->error_level[pad_index(other, c.lane)], 0);
    EXPECT_EQ(info->bank_read_errors[0] + info->bank_read_errors[1], 0);
    expect_all_slots_free();
}

INSTANTIATE_TEST_SUITE_P(Recovery, AcrossBanksTest,
                         ::testing::Values(across_case{"SecondBanksLane", 1, 3, -1, 0x7},
                                           across_case{"FirstBanksLane", 0, 1, -1, 0xF},
                                           across_case{"SecondBankWithARecordedLane", 1, 3, 2, 0x7}),
                         [](const ::testing::TestParamInfo<across_case>& info) { return info.param.name; });

// Card data is not trusted: a lane record whose rank lies beyond the lanes of the read's page
// read names no pad. The read must not be delivered as read, and the channel fails.
TEST_F(SpareLaneRecoveryTest, ALaneRecordBeyondTheReadsLanesFailsTheReadAndTheChannel) {
    program(5, 1);
    model_->inject("hold_doorbells", "n=0");
    read_result result;
    velkor_request* r = submit_read(5, page_of(0, 1), buffer_ + 65536, &result);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(eventually([&] { return ReadAcquire(&r->retire_claim) != 0; }));
    const ULONG ring = nand_request_ring(r);
    const ULONG tag = nand_tag_word(ring, r->pool_index, TAG_SEQUENCE) | TAG_SEQUENCE_FLAG;
    char fault[96];
    std::snprintf(fault, sizeof fault, "word=105 record=[0x%x,4] ring=%u", tag, ring);
    model_->inject("event", fault);
    ASSERT_TRUE(eventually([&] { return channel_failed(channel()); }));
    model_->clear("hold_doorbells");
    ASSERT_TRUE(eventually([&] { return result.calls == 1; }));
    EXPECT_EQ(result.status, -KPAV_EIO);
    EXPECT_EQ(count_lines("dov0: Pad error 00000069 names lane 4 of lane mask 0xf.\n"), 1u);
    expect_all_slots_free();
}

// ---- Reads of one bank at once

// Two reads fail on the same bank of the same block: the second waits on the RR Q until the
// first finished, then starts at its first step.
TEST_F(RecoveryCardTest, ASecondReadOfTheSameBankWaitsForTheSlotAndStartsAfresh) {
    program(3, 2);
    model_->inject("read_level_drift", "eb=3 bank=1 level=40 window=2");
    model_->inject("hold_doorbells", "n=0");
    read_result first;
    read_result second;
    ASSERT_NE(submit_read(3, page_of(0, 1), buffer_ + 65536, &first), nullptr);
    ASSERT_NE(submit_read(3, page_of(1, 1), buffer_ + 2 * 65536, &second), nullptr);
    // Both reads go to the card at once and fail; one takes the slot, the other waits.
    model_->release_doorbells(2);
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    EXPECT_EQ(slot(3, 1).state, RR_LEVEL_RETRY);
    EXPECT_EQ(counter(recovery()->counters.started), 2);
    model_->clear("hold_doorbells");
    ASSERT_TRUE(eventually([&] { return first.calls + second.calls == 2; }));
    EXPECT_EQ(first.status, PAV_UNCORRECTABLE);
    EXPECT_EQ(second.status, PAV_UNCORRECTABLE);
    // Each read ran the whole sequence once, as its own recovery: two reports, two retries ends.
    EXPECT_EQ(counter(recovery()->counters.retries_exhausted), 2);
    EXPECT_EQ(count_lines("Read request"), 2u);
    EXPECT_EQ(ebinfo_get(channel(), 3)->bank_read_errors[1], 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    expect_all_slots_free();
}

// The channel fails while one read holds the slot and another waits for it: both complete once,
// with the channel's error, and the slot is free.
TEST_F(RecoveryCardTest, ReadsInRecoveryWhenTheChannelFailsCompleteOnce) {
    program(3, 2);
    model_->inject("read_level_drift", "eb=3 bank=1 level=40 window=2");
    model_->inject("hold_doorbells", "n=0");
    read_result first;
    read_result second;
    ASSERT_NE(submit_read(3, page_of(0, 1), buffer_ + 65536, &first), nullptr);
    ASSERT_NE(submit_read(3, page_of(1, 1), buffer_ + 2 * 65536, &second), nullptr);
    model_->release_doorbells(2);
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    fail_channel(channel(), 1, 0);
    model_->clear("hold_doorbells");
    ASSERT_TRUE(eventually([&] { return first.calls + second.calls == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.status, -KPAV_EIO);
    EXPECT_EQ(second.status, -KPAV_EIO);
    expect_all_slots_free();
}

// A re-read the channel refuses (its address no longer prepares) ends that read's recovery with
// -EIO through the Fail Q, once, and the slot passes on; when the read comes back from the Fail Q
// it leaves alone the slot, which another read holds by then.
TEST_F(RecoveryCardTest, ARefusedRereadFailsOnceAndLeavesTheSlotToTheNextRead) {
    program(3, 3);
    model_->inject("hold_doorbells", "n=0");
    read_result holder;
    read_result refused;
    read_result next;
    velkor_request* a = failed_read(3, page_of(0, 1), buffer_ + 65536, &holder, 1);
    velkor_request* x = failed_read(3, page_of(1, 1), buffer_ + 2 * 65536, &refused, 2);
    velkor_request* c = failed_read(3, page_of(2, 1), buffer_ + 3 * 65536, &next, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(c, nullptr);
    x->params.read.address.offset = eb_usable_length(channel(), 3);  // its re-read will not prepare
    retire_request(channel(), a);  // takes the slot, its retry waits at the card
    retire_request(channel(), x);
    retire_request(channel(), c);
    EXPECT_EQ(slot(3, 1).request, a);
    EXPECT_EQ(waiting(), 2u);

    // The holder's retry reads well and passes the slot to the read whose re-read is refused,
    // which passes it to the last, whose retry waits at the card.
    model_->release_doorbells(1);
    ASSERT_TRUE(eventually([&] { return holder.calls == 1 && refused.calls == 1; }));
    EXPECT_EQ(holder.status, 0);
    EXPECT_EQ(refused.status, -KPAV_EIO);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(slot(3, 1).request, c);
    EXPECT_EQ(slot(3, 1).state, RR_LEVEL_RETRY);
    EXPECT_EQ(waiting(), 0u);

    model_->clear("hold_doorbells");
    ASSERT_TRUE(eventually([&] { return next.calls == 1; }));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(count_lines("Read request"), 0u);
    expect_all_slots_free();
}

// A packet whose stored header does not match is read once more as it is, before any retry.
TEST_F(RecoveryCardTest, AMismatchedPacketIsReadOncePlainly) {
    constexpr ULONG sector = 512;
    constexpr ULONG unit = sector + 8;
    constexpr UCHAR user_packet = 144;
    constexpr ULONG64 lba = 100;
    const ULONG page_bytes = channel()->geometry.page_size;
    std::memset(buffer_, 0x5C, page_bytes);
    for (ULONG u = 0; u < 4; u++) {
        ULONG high = user_packet;
        auto low = (ULONG)(lba + u);
        std::memcpy(buffer_ + u * unit, &high, 4);
        std::memcpy(buffer_ + u * unit + 4, &low, 4);
    }
    ASSERT_EQ(request_erase_sync(channel(), 3, nullptr, 0), 0);
    const auto page = (USHORT)page_of(0, 1);
    ASSERT_EQ(request_page_program_sync(channel(), 3, page, buffer_, page_bytes, nullptr, nullptr, 1), 0);
    model_->inject("magic_corrupt", "eb=3 bank=1 row=0 packet=2");

    tavrin_ioctx* context = request_alloc(channel(), REQUEST_ALLOC_WAIT);
    ASSERT_NE(context, nullptr);
    velkor_request* request = context->request;
    request->type = REQUEST_READ;
    request->data_op = DATA_OP_PACKETS;
    request->geometry_b = unit << 16 | sector;
    auto& read = request->params.read;
    read.packet_kind = user_packet;
    read.address = address_of(3, page_of(0, 1));
    read.lba = lba;
    read.packet_count = 4;
    read.data_length = sector * 4;
    read.transfer_length = unit * 4;
    ASSERT_EQ(kpav_sgl_map_bytes(request->list, buffer_ + 65536, read.data_length), 0);
    size_t words_before = lane_masks_sent().size();
    EXPECT_EQ(request_submit_wait(context), 0);
    EXPECT_EQ(buffer_[65536 + 2 * sector], 0x5C);
    EXPECT_EQ(lane_masks_sent().size() - words_before, 2u);
    EXPECT_EQ(count_lines("dov0: retrying magic mismatch request (bank 1).\n"), 1u);
    EXPECT_EQ(counter(recovery()->counters.plain_rereads), 1);
    EXPECT_EQ(counter(recovery()->counters.started), 1);
    expect_all_slots_free();
}

// ---- Many reads at once
//
// Rounds of reads submitted at once from several threads (sometimes all held at the card's
// doorbell first, so that they fail together) on eight banks of four blocks, each bank with a
// fault of its own for the round: none, thresholds drifted within the retries' reach, one lane
// that always reads uncorrectable, or thresholds drifted beyond the retries. Every read must
// complete exactly once, with its page's data unless its bank drifted beyond the retries, where
// it must fail uncorrectable and be reported once; between rounds every slot is free and nothing
// waits.
//
// Replay a failure with the seed it prints:
//   RECOVERY_SEED=<seed> controller_tests --gtest_filter=*ManyReadsAtOnce*
// RECOVERY_ROUNDS=<n> runs n rounds (default 12).

enum class die_fault { none, drift, lane, beyond };

TEST_F(SpareLaneRecoveryTest, ManyReadsAtOnceKeepTheSlotsAndTheWaitingListStraight) {
    const uint64_t seed = env_number("RECOVERY_SEED", std::random_device{}());
    const uint64_t rounds = env_number("RECOVERY_ROUNDS", 12);
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("replay: RECOVERY_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);

    constexpr USHORT first_eb = 2;
    constexpr USHORT ebs = 4;
    constexpr ULONG rows = 4;
    const ULONG banks = channel()->geometry.banks;
    for (USHORT eb = first_eb; eb < first_eb + ebs; eb++) {
        program(eb, rows);
    }
    const int reachable[] = {-28, -16, -10, -22, -4, 2, -34, 8, -40};
    size_t reads = 0;
    size_t failed = 0;
    ULONG most_waiting = 0;

    for (uint64_t round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        model_->clear("read_level_drift");
        model_->clear("read_uncorrectable");
        std::vector<die_fault> faults(ebs * banks);
        for (ULONG d = 0; d < faults.size(); d++) {
            auto eb = (USHORT)(first_eb + d / banks);
            ULONG bank = d % banks;
            std::string site = "eb=" + std::to_string(eb) + " bank=" + std::to_string(bank);
            switch (rng() % 5) {
                case 0:
                case 1:
                    faults[d] = die_fault::none;
                    break;
                case 2:
                    faults[d] = die_fault::drift;
                    model_->inject("read_level_drift", site + " level=" + std::to_string(reachable[rng() % 9]) +
                                                          " window=2");
                    break;
                case 3:
                    faults[d] = die_fault::lane;
                    model_->inject("read_uncorrectable", site + " lane=" + std::to_string(rng() % lanes) +
                                                             " times=always");
                    break;
                default:
                    faults[d] = die_fault::beyond;
                    model_->inject("read_level_drift", site + " level=45 window=2");
                    break;
            }
        }
        struct planned {
            USHORT eb;
            ULONG page;
            die_fault fault;
        };
        const size_t count = 16 + rng() % 33;
        std::vector<planned> plan;
        std::vector<std::vector<ULONG>> errors_before(ebs, std::vector<ULONG>(banks));
        std::vector<std::vector<ULONG>> failures(ebs, std::vector<ULONG>(banks));
        size_t expected_reports = 0;
        for (size_t i = 0; i < count; i++) {
            // Most reads go to few banks, so that they meet in recovery.
            ULONG d = rng() % 3 != 0 ? (ULONG)(rng() % 3) : (ULONG)(rng() % faults.size());
            auto eb = (USHORT)(first_eb + d / banks);
            ULONG bank = d % banks;
            plan.push_back({eb, page_of((ULONG)(rng() % rows), bank), faults[d]});
            if (faults[d] == die_fault::beyond) {
                failures[d / banks][bank]++;
                expected_reports++;
            }
        }
        for (USHORT e = 0; e < ebs; e++) {
            for (ULONG b = 0; b < banks; b++) {
                errors_before[e][b] = (ULONG)ebinfo_get(channel(), (USHORT)(first_eb + e))->bank_read_errors[b];
            }
        }
        const size_t reports_before = count_lines("Read request");
        const bool held = rng() % 2 == 0;
        if (held) {
            model_->inject("hold_doorbells", "n=0");
        }
        std::vector<read_result> results(count);
        std::vector<std::thread> submitters;
        std::atomic<size_t> refused{0};
        for (size_t t = 0; t < 4; t++) {
            submitters.emplace_back([&, t] {
                for (size_t i = t; i < count; i += 4) {
                    UCHAR* out = buffer_ + 65536 + i * read_bytes;
                    if (submit_read(plan[i].eb, plan[i].page, out, &results[i]) == nullptr) {
                        refused++;
                    }
                }
            });
        }
        for (auto& s : submitters) {
            s.join();
        }
        ASSERT_EQ(refused.load(), 0u);
        if (held) {
            model_->clear("hold_doorbells");
        }
        ASSERT_TRUE(eventually([&] {
            most_waiting = std::max(most_waiting, waiting());
            return std::all_of(results.begin(), results.end(), [](const read_result& r) { return r.calls != 0; });
        })) << "reads lost; waiting: " << waiting();
        reads += count;
        failed += expected_reports;
        ASSERT_TRUE(eventually([&] { return all_slots_free(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (size_t i = 0; i < count; i++) {
            const planned& p = plan[i];
            SCOPED_TRACE("read " + std::to_string(i) + ": block " + std::to_string(p.eb) + " page " +
                         std::to_string(p.page) + " fault " + std::to_string((int)p.fault));
            EXPECT_EQ(results[i].calls, 1);
            if (p.fault == die_fault::beyond) {
                EXPECT_EQ(results[i].status, PAV_UNCORRECTABLE);
                continue;
            }
            EXPECT_EQ(results[i].status, 0);
            const UCHAR* data = buffer_ + 65536 + i * read_bytes;
            for (ULONG b = 0; b < read_bytes; b += 512) {
                if (data[b] != pattern(p.eb, p.page, b)) {
                    ADD_FAILURE() << "wrong data at byte " << b;
                    break;
                }
            }
        }
        EXPECT_EQ(count_lines("Read request") - reports_before, expected_reports);
        for (USHORT e = 0; e < ebs; e++) {
            for (ULONG b = 0; b < banks; b++) {
                const eb_info* info = ebinfo_get(channel(), (USHORT)(first_eb + e));
                EXPECT_EQ(info->bank_read_errors[b] - (LONG)errors_before[e][b], (LONG)failures[e][b])
                    << "block " << first_eb + e << " bank " << b;
            }
        }
        expect_all_slots_free();
        if (HasFailure()) {
            return;
        }
    }
    const read_recovery_counters& c = recovery()->counters;
    std::printf("seed %llu: %zu reads, %zu failed for good; %lld recoveries, %lld suspect-lane re-reads, at most %u "
                "waiting\n",
                (unsigned long long)seed, reads, failed, (long long)counter(c.started),
                (long long)counter(c.suspect_trials), most_waiting);
}

}  // namespace
