// The format on the card model: its refusals with their messages, a format the power cuts short
// and that runs again to its end, a card's stop in the middle of a format (waited for), the hard
// erase when the old metadata is not recovered, the least-worn block held for the append point and
// the sparse format.
#include <functional>
#include <map>
#include <set>

#include "driver/store/log/mgmt.h"
#include "tests/driver/store/log/log_entries.h"
#include "tests/driver/volume/attach_fixture.h"

namespace {

class FormatTest : public AttachCardTest {
  protected:
    // The card as every format leaves it: given back, its owner and client cleared.
    void expect_given_back() {
        EXPECT_EQ(attach_state(), EB_DEVICE_READY);
        EXPECT_EQ(card_.format, nullptr);
        EXPECT_EQ(card_.format_count, 0u);
        EXPECT_EQ(card_.owner_name, nullptr);
        EXPECT_EQ(channel_client_ops(channel()), &nand_dev_client_defaults);
    }
    // Whether every segment of `eb` reads erased on the card.
    bool erased(USHORT eb) {
        for (ULONG bank = 0; bank < 2; bank++) {
            for (ULONG row = 0; row < kRows; row++) {
                if (model_->segment_state(eb, bank, row).kind != sim::card::SegmentKind::erased) return false;
            }
        }
        return true;
    }
};

// Each of the ten checks, in their order, with its message; every refusal also says "Format
// operation failed" with its error and leaves the card as it was. A thread that cannot start
// undoes the claim.
TEST_F(FormatTest, EachRefusalSaysWhyAndLeavesTheCard) {
    eb_table* table = ebinfo_table(channel());
    struct row {
        const char* what;
        std::function<void(format_request&)> prepare;
        std::function<void()> restore;
        int result;
        std::string message;
    };
    const row rows[] = {
        {"format type 0", [](format_request& r) { r.format_type = 0; }, [] {}, -KPAV_EINVAL,
         "dov0: unsupported format type.\n"},
        {"NV data required", [](format_request& r) { r.nv_data_required = 1; }, [] {}, -KPAV_EINVAL,
         "dov0: Missing NV data.\n"},
        {"more than 2^48 logical sectors",
         [](format_request& r) {
             r.mode = FORMAT_MODE_SPARSE;
             r.logical_sector_count = (1ull << 48) + 1;
         },
         [] {}, -KPAV_EINVAL, "dov0: Too many sectors requested.\n"},
        {"no memory for the format", [](format_request&) { sim::kernel::fail_always(sim::kernel::fault_site::pool, "mal4"); },
         [] { sim::kernel::clear_faults(); }, -KPAV_ENOMEM, "dov0: Inadequate memory available.\n"},
        {"unknown capacity", [table](format_request&) { table->geometry.capacity_limits[0] = 0; },
         [table] { table->geometry.capacity_limits[0] = 1000; }, -KPAV_EINVAL, "dov0: Unknown device capacity.\n"},
        {"no sectors", [](format_request& r) { r.sector_count = 0; }, [] {}, -KPAV_EINVAL,
         "dov0: Unsupported physical capacity (0), OS max 1000000000 bytes\n"},
        {"more sectors than the capacity", [](format_request& r) { r.sector_count = 1953126; }, [] {}, -KPAV_EINVAL,
         "dov0: Unsupported physical capacity (1000000512), OS max 1000000000 bytes\n"},
        {"atomic writes without fast rescan",
         [](format_request& r) {
             r.fast_rescan = 0;
             r.atomic_writes = 1;
         },
         [] {}, -KPAV_EINVAL, "dov0: Atomic writes are not supported at requested fast rescan support level.\n"},
        {"persistent trim without fast rescan",
         [](format_request& r) {
             r.fast_rescan = 0;
             r.persistent_trim = 1;
         },
         [] {}, -KPAV_EINVAL, "dov0: Persistent trim is not supported at requested fast rescan support level.\n"},
        {"a format owns the card", [this](format_request&) { card_.format_count = 1; },
         [this] { card_.format_count = 0; }, -KPAV_EBUSY, ""},
        {"the card not detached", [table](format_request&) { table->device_state.value = EB_DEVICE_STOPPING; },
         [table] { table->device_state.value = EB_DEVICE_READY; }, -KPAV_EINVAL,
         "dov0: Unable to complete format operation.\n"},
        {"the thread does not start",
         [](format_request&) { sim::kernel::fail_always(sim::kernel::fault_site::system_thread); },
         [] { sim::kernel::clear_faults(); }, -KPAV_ENOMEM, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sim::kernel::clear_debug_lines();
        format_request req = request();
        r.prepare(req);
        EXPECT_EQ(format_start(channel(), &req), r.result);
        r.restore();
        if (!r.message.empty()) {
            EXPECT_TRUE(logged(r.message));
        }
        EXPECT_TRUE(logged("paverr Corvane driver: Format operation failed (" + std::to_string(r.result) + ").\n"));
        expect_given_back();
    }
    // A card whose erase-block map has no valid copy is refused, and given back.
    mel_discard(channel());
    format_request req = request();
    EXPECT_EQ(format_start(channel(), &req), -KPAV_EAGAIN);
    expect_given_back();
    ASSERT_EQ(mel_write(channel(), 1), 0);

    // An attached card is busy; the card formats once it is detached.
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    req = request();
    EXPECT_EQ(format_start(channel(), &req), -KPAV_EBUSY);
    ASSERT_EQ(detach(), 0);
    EXPECT_EQ(format(request()), 0);
    expect_given_back();
    // Exactly as many sectors as the capacity limit allows.
    EXPECT_EQ(format(request(1953125)), 0);
    expect_given_back();
}

// The power goes while the format writes its notes: the card comes back with a format that did
// not end, and a format run again on it completes; the new log is empty and takes writes.
TEST_F(FormatTest, AFormatCutByPowerRunsAgainToItsEnd) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 1000, 9);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(detach(), 0);
    const ULONG first_sequence = 1;

    model_->inject("power_cut", "after_packets=4");
    format_request req = request(kSectors / 2);
    ASSERT_EQ(format_start(channel(), &req), 0);
    for (int i = 0; i < 20000 && model_->powered(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(model_->powered()) << "the power did not go during the format";
    fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
    ASSERT_TRUE(wait_format_done());
    EXPECT_NE(card_.format_status[2], 0u) << "the cut format failed";
    EXPECT_TRUE(logged_part("Format operation failed ("));
    stop_card();
    model_->clear_all();
    restart();
    ASSERT_FALSE(HasFatalFailure());

    sim::kernel::clear_debug_lines();
    ASSERT_EQ(format(request(kSectors / 2)), 0);
    EXPECT_TRUE(logged("dov0: Corvane format complete.\n"));
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("Successfully reattached after fresh format"));
    EXPECT_EQ(device()->sector_count, kSectors / 2);
    EXPECT_GT(ULONG{blk()->format.format_sequence}, first_sequence + 1) << "after the cut format's";
    std::vector<UCHAR> got;
    ASSERT_EQ(read(0, 8, &got), 0);
    EXPECT_EQ(got, std::vector<UCHAR>(8 * 512, 0)) << "the old data is gone";
    write_pattern(0, 500, 10);
    ASSERT_FALSE(HasFatalFailure());
    expect_pattern(0, 500, 10);
}

// The card stops while a format runs: its stop stops the format and waits for it, and the card
// is given back before the stop returns.
TEST_F(FormatTest, TheCardsStopWaitsForARunningFormat) {
    format_request req = request();
    ASSERT_EQ(format_start(channel(), &req), 0);
    stop_card();
    expect_given_back();
    EXPECT_TRUE(logged("dov0: Format thread exiting\n") || logged("paverr Corvane driver: Format operation failed (-4).\n"));
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(format(request()), 0);
    EXPECT_EQ(attach(), 0);
    EXPECT_EQ(format_exit(), 0) << "no format runs";
}

// Without the old metadata every usable block but the append point's is erased after the final
// entry; with it, the old log's blocks stay as they were until the new log takes them.
TEST_F(FormatTest, WithoutRecoveryEveryUsableBlockButTheAppendPointsIsErased) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 6000, 11);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(detach(), 0);
    std::vector<USHORT> written;
    for (USHORT eb = 2; eb < kBlocks; eb++) {
        if (!erased(eb)) written.push_back(eb);
    }
    ASSERT_GE(written.size(), 3u);

    ASSERT_EQ(format(request()), 0);
    ULONG kept = 0;
    for (USHORT eb : written) kept += erased(eb) ? 0 : 1;
    EXPECT_GE(kept, written.size() - 1) << "a format that recovers erases only what it takes";

    format_request r = request();
    r.skip_recovery = 1;
    ASSERT_EQ(format(r), 0);
    EXPECT_TRUE(logged_part("Forcing hard erase due to lost format metadata."));
    ULONG not_erased = 0;
    for (USHORT eb = 2; eb < kBlocks; eb++) not_erased += erased(eb) ? 0 : 1;
    EXPECT_EQ(not_erased, 1u) << "only the append point's block holds anything";
    for (USHORT eb : {0, 1}) EXPECT_FALSE(erased(eb)) << "the erase-block map's copies stay";
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("Successfully reattached after fresh format"));
}

// The first block the format erases is the one it holds in reserve for its append point; the
// pad errors recorded against it go into the erase-block map then. When the map cannot take them
// (no memory for the entry), the format ends there with that error, before it writes anything.
TEST_F(FormatTest, AReservedBlocksPadErrorThatCannotBeRecordedEndsTheFormat) {
    format_request r = request();
    r.skip_recovery = 1;
    // A pad error on every block, so that whichever the format reserves has one to record.
    for (USHORT eb = 0; eb < ebinfo_table(channel())->count; eb++) ebinfo_record_pad_error(channel(), eb, 0, 100);
    const uint64_t erases_before = model_->counters().erases;
    const uint64_t programs_before = model_->counters().programs;
    sim::kernel::fail_when(
        sim::kernel::fault_site::pool,
        [this, erases_before](uint64_t) { return model_->counters().erases > erases_before; }, "mal4");
    EXPECT_EQ(format(r), -KPAV_ENOMEM);
    sim::kernel::clear_faults();
    EXPECT_EQ(model_->counters().programs, programs_before) << "the format went on past the failed record";
    EXPECT_TRUE(logged("paverr Corvane driver: Format operation failed (-12).\n"));
    expect_given_back();
}

// The format's log notes every block erased but its own: the append point's block, which its
// opener says is written, is never noted, not even when the notes reach it while it is still the
// block held in reserve (the point opens it only at its first entry). A note calling it erased
// would take it out of the new log. A block still in reserve at the end may go without a note.
TEST_F(FormatTest, EveryBlockButTheFormatsOwnIsNotedErased) {
    ASSERT_EQ(format(request()), 0);
    eb_table* table = ebinfo_table(channel());
    std::vector<UCHAR> buffer(mgmt_read_buffer_size(channel()));
    dma_visible dma(buffer);
    std::set<USHORT> usable, openers, blank;
    for (ULONG e = 0; e < table->count; e++) {
        auto eb = (USHORT)e;
        if (table->info[eb].mel_mark != EB_MEL_NONE) continue;
        usable.insert(eb);
        UCHAR opcode = 0;
        if (mgmt_record_read(channel(), buffer.data(), eb, &opcode, false) == 0 && opcode == MGMT_OPCODE) {
            openers.insert(eb);
        }
        if (erased(eb)) blank.insert(eb);
    }
    ASSERT_EQ(attach(), 0);
    // The notes of the format's own entries, up to its final one (the attach notes blocks too).
    std::map<USHORT, UCHAR> notes;  // by block: the state of its last note
    bool final_seen = false;
    for (const log_spot& at : log_entries(&blk()->log, [](const log_spot&) { return true; }, sizeof(eb_note))) {
        if (at.opcode == LOG_OP_MD_REGION) final_seen = true;
        if (final_seen || log_opcode_fold(at.opcode) != LOG_OP_SYSTEM || at.address < SYS_ADDR_EB_NOTE ||
            at.address - SYS_ADDR_EB_NOTE >= kBlocks) {
            continue;
        }
        notes[(USHORT)(at.address - SYS_ADDR_EB_NOTE)] = ((const eb_note*)at.bytes.data())->state;
    }
    ASSERT_TRUE(final_seen);
    std::vector<USHORT> unnoted;
    for (USHORT eb : usable) {
        SCOPED_TRACE(eb);
        auto note = notes.find(eb);
        if (openers.count(eb) != 0) {
            EXPECT_EQ(note, notes.end()) << "an opener's block noted";
        } else if (note == notes.end()) {
            unnoted.push_back(eb);
        } else {
            EXPECT_EQ(note->second, MGMT_STATE_ERASED);
        }
    }
    // The block in reserve at the end, when the notes passed it while another was held.
    EXPECT_LE(unnoted.size(), 1u);
    for (USHORT eb : unnoted) EXPECT_EQ(blank.count(eb), 1u) << eb;
    EXPECT_GE(openers.size(), 1u);
}

// The block the format holds for its append point is the least-worn one whose condition allows
// a first erase; the least-worn of all when none does. Without recovery it is the one block the
// format leaves written. Wear differs from block to block, the most-worn one standing apart.
TEST_F(FormatTest, TheAppendPointGetsTheLeastWornUsableBlock) {
    eb_table* table = ebinfo_table(channel());
    const struct {
        const char* what;
        std::set<USHORT> unusable;  // blocks whose condition asks for no first erase
        bool none_usable;
        USHORT expected;
    } rows[] = {
        {"the least-worn", {}, false, 9},
        {"the least-worn that is usable", {9}, false, 5},
        {"none usable: the least-worn of all", {}, true, 9},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (USHORT eb = 2; eb < kBlocks; eb++) {
            eb_info& info = table->info[eb];
            ASSERT_EQ(info.mel_mark, EB_MEL_NONE) << eb;
            info.erase_count = eb == 9 ? 3 : eb == 5 ? 7 : eb == 12 ? 5000 : 200 + 13 * eb;
            info.condition = r.none_usable || r.unusable.count(eb) != 0 ? EB_COND_FULL : EB_COND_BLANK;
        }
        format_request req = request();
        req.skip_recovery = 1;
        ASSERT_EQ(format(req), 0);
        std::vector<USHORT> written;
        for (USHORT eb = 2; eb < kBlocks; eb++) {
            if (!erased(eb)) written.push_back(eb);
        }
        EXPECT_EQ(written, std::vector<USHORT>{r.expected});
    }
    EXPECT_EQ(attach(), 0);
}

// A sparse format with a logical count of 0 formats 2^48 logical sectors; the device shows them.
// Without a logical count, and with the largest one asked for.
TEST_F(FormatTest, ASparseFormatWithoutALogicalCountHas2To48Sectors) {
    for (ULONG64 logical : {ULONG64{0}, FORMAT_MAX_LOGICAL_SECTORS}) {
        SCOPED_TRACE(logical);
        format_request r = request();
        r.mode = FORMAT_MODE_SPARSE;
        r.logical_sector_count = logical;
        ASSERT_EQ(format(r), 0);
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(UCHAR{blk()->format.sparse}, 1);
        EXPECT_EQ(device()->sector_count, 1ull << 48);
        write_pattern(1ull << 40, 64, 12);
        ASSERT_FALSE(HasFatalFailure());
        expect_pattern(1ull << 40, 64, 12);
        ASSERT_EQ(detach(), 0);
    }
}

}  // namespace
