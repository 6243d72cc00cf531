// Attach and detach of the store on the card model: a formatted card attaches (its format read
// from the newest opener), takes writes, detaches with its metadata saved and attaches again from
// it; after a power cut the log is rescanned; the refusals with their messages, a detach refused
// while a disk is busy; a failure at each step undoes what ran; failures the log reports from its
// own threads detach on the record's worker.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/control_record.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/log/eb_header.h"
#include "driver/store/log/eb_media.h"
#include "driver/volume/vsu.h"
#include "tests/driver/volume/attach_fixture.h"
#include "tests/driver/store/io/block_test_support.h"

namespace {

class AttachTest : public AttachCardTest {
  protected:
    // What a clean stop saves of an LEB and the next attach loads back.
    struct leb_summary {
        LONG valid;
        ULONG peak;
        ULONG64 note_address;
        LONG erase_count;
        ULONG erase_time;
        ULONG scanned_records;
        std::vector<ULONG> read_levels;
        ULONG64 bitmap_position;
        // The figures the save's own writes do not move.
        bool operator==(const leb_summary& o) const {
            return peak == o.peak && note_address == o.note_address && erase_count == o.erase_count &&
                   erase_time == o.erase_time && scanned_records == o.scanned_records &&
                   read_levels == o.read_levels && valid - o.valid <= 2 && o.valid - valid <= 2;
        }
    };
    // The summaries of the log's closed LEBs (the ones a metadata save does not write into).
    std::map<USHORT, leb_summary> closed_summaries() {
        std::map<USHORT, leb_summary> out;
        pav_log* log = &blk()->log;
        for (USHORT leb = log->head_leb; leb != PAV_NO_LEB && leb < log->eb_count; leb = log->lebs[leb].next) {
            if (log->lebs[leb].func.value != PAV_LEB_FUNC_CLOSED) continue;
            const leb_counters& counters = log->counters[leb];
            const eb_info* info = ebinfo_get(channel(), leb);
            leb_summary s{};
            s.valid = ReadNoFence(&counters.valid);
            s.peak = std::max<ULONG>(counters.peak, (ULONG)std::max<LONG>(s.valid, 0));
            s.note_address = counters.note_address;
            s.erase_count = info->erase_count;
            s.erase_time = info->erase_time;
            s.scanned_records = info->scanned_records;
            s.read_levels.assign(info->bank_words, info->bank_words + VBM_READ_LEVEL_WORDS);
            s.bitmap_position = log->lebs[leb].first_position;
            out[leb] = s;
        }
        return out;
    }
};

TEST_F(AttachTest, DetachAndAttachAgainKeepEverySector) {
    ASSERT_EQ(format(request()), 0);
    EXPECT_TRUE(logged("dov0: Corvane format complete.\n"));
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged("dov0: Attach succeeded.\n"));
    EXPECT_TRUE(logged_part("Successfully reattached after fresh format"));
    EXPECT_EQ(attach_state(), EB_DEVICE_ATTACHED);
    EXPECT_TRUE(claimed());
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->sector_count, kSectors);
    EXPECT_STREQ(channel()->client_name, device()->name) << "the card names its client";
    EXPECT_STREQ(datalog_bdev_name(nullptr), "pav?");

    // Enough to fill several LEBs, some of it written twice.
    write_pattern(0, 6000, 1);
    ASSERT_FALSE(HasFatalFailure());
    write_pattern(1000, 500, 2);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(detach(), 0);
    EXPECT_EQ(blk(), nullptr);
    EXPECT_EQ(attach_state(), EB_DEVICE_READY);
    EXPECT_FALSE(claimed());
    EXPECT_STREQ(channel()->client_name, "");
    EXPECT_TRUE(logged_part("Writing metadata starting at EB"));

    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("Found metadata in EBs"));
    expect_pattern(0, 1000, 1);
    expect_pattern(1000, 500, 2);
    expect_pattern(1500, 4500, 1);
    std::vector<UCHAR> unwritten;
    ASSERT_EQ(read(7000, 8, &unwritten), 0);
    EXPECT_EQ(unwritten, std::vector<UCHAR>(8 * 512, 0));

    // And once more across a restart of the card, after writes that change what the LEBs the
    // first save described hold: the second save's summaries, not the first's, come back.
    write_pattern(0, 3000, 3);
    ASSERT_FALSE(HasFatalFailure());
    std::map<USHORT, leb_summary> before = closed_summaries();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(detach(), 0);
    reboot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(attach(), 0);
    EXPECT_FALSE(logged_part("unclean shutdown detected"));
    expect_pattern(0, 3000, 3);
    expect_pattern(3000, 3000, 1);
    std::map<USHORT, leb_summary> after = closed_summaries();
    size_t compared = 0;
    for (const auto& [leb, summary] : before) {
        if (after.count(leb) == 0) continue;  // the save's own LEBs
        EXPECT_EQ(after[leb], summary) << "LEB " << leb;
        compared++;
    }
    EXPECT_GE(compared, before.size() - 2);

    // Detached without its metadata saved: the next attach has to rescan, and finds every sector.
    sim::kernel::clear_debug_lines();
    ASSERT_EQ(detach(DETACH_NO_SAVE), 0);
    EXPECT_FALSE(logged_part("Writing metadata starting at EB"));
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("unclean shutdown detected"));
    expect_pattern(0, 3000, 3);
    expect_pattern(3000, 3000, 1);
}

// The attach takes the log's format from the opener of its newest LEB. The openers of one format
// may differ where the blocks' check does not compare them (the atomic-write flag here): the
// newest one's flag, set on the media, is the one the attached device has.
TEST_F(AttachTest, TheFormatComesFromTheNewestOpener) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(UCHAR{blk()->format.atomic_writes}, 0);
    write_pattern(0, 6000, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(detach(), 0);

    eb_table* table = ebinfo_table(channel());
    std::vector<UCHAR> buffer(mgmt_read_buffer_size(channel()));
    dma_visible dma(buffer);
    std::map<ULONG64, USHORT> openers;  // by their LEB's sequence
    for (ULONG e = 0; e < table->count; e++) {
        UCHAR opcode = 0;
        if (table->info[e].mel_mark == EB_MEL_NONE &&
            mgmt_record_read(channel(), buffer.data(), (USHORT)e, &opcode, false) == 0 && opcode == MGMT_OPCODE) {
            const mgmt_header* record = mgmt_record_of(buffer.data());
            ASSERT_EQ(record->log_flags & 2, 0);
            openers[record->sequence] = (USHORT)e;
        }
    }
    ASSERT_GE(openers.size(), 3u);
    // The record follows the block's 48-byte header; the header's scrambling is a mask, so a bit
    // flipped as stored is flipped as read.
    const USHORT newest = openers.rbegin()->second;
    const ULONG at = EB_HEADER_SIZE + offsetof(mgmt_header, log_flags);
    model_->media_poke(newest, 0, 0, at, {(UCHAR)(model_->media_peek(newest, 0, 0, at, 1)[0] ^ 2)});
    UCHAR opcode = 0;
    ASSERT_EQ(mgmt_record_read(channel(), buffer.data(), newest, &opcode, false), 0);
    ASSERT_EQ(mgmt_record_of(buffer.data())->log_flags & 2, 2);

    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(UCHAR{blk()->format.atomic_writes}, 1);
    EXPECT_EQ(UCHAR{blk()->data.atomic_writes}, 1);
    expect_pattern(0, 6000, 1);
}

// A detach tells its caller whether the metadata were saved: saved; none asked for; and on a card
// whose channel failed under the store, not saved, so that its next attach rescans (never a
// silent success that leaves the next attach to find out).
TEST_F(AttachTest, ADetachSaysWhetherItSavedTheMetadata) {
    ASSERT_EQ(format(request()), 0);
    struct row {
        const char* what;
        ULONG flags;
        bool fail_card;
        ULONG save;
    };
    const row rows[] = {
        {"saved", 0, false, DETACH_SAVED},
        {"none asked for", DETACH_NO_SAVE, false, DETACH_SAVE_SKIPPED},
        {"the card failed under the store", 0, true, DETACH_SAVE_FAILED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(attach(), 0);
        write_pattern(0, 200, 3);
        ASSERT_FALSE(HasFatalFailure());
        if (r.fail_card) {
            fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
        }
        ULONG save = ~0u;
        int save_error = 1;
        ASSERT_EQ(detach_block_device(channel(), r.flags, &save, &save_error), 0);
        if (r.save == DETACH_SAVE_FAILED) {
            // The log noticed the failure first (it stopped), or the save's writes failed on it.
            EXPECT_TRUE(save == DETACH_SAVE_FAILED || save == DETACH_SAVE_LOG_STOPPED) << save;
            EXPECT_TRUE(save == DETACH_SAVE_LOG_STOPPED || save_error < 0) << save_error;
            reboot();
            ASSERT_FALSE(HasFatalFailure());
        } else {
            EXPECT_EQ(save, r.save);
            EXPECT_EQ(save_error, 0);
        }
    }
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("unclean shutdown detected")) << "the save the detach said it missed";
    expect_pattern(0, 200, 3);
}

// A partition whose record cannot be written at the detach leaves the metadata unsaved, and the
// detach says so: saved without it, the next attach would load a store without that partition's
// record (or with an old one). The next attach rescans the log instead, and keeps every sector.
TEST_F(AttachTest, ADetachThatCannotWriteAPartitionRecordSavesNothing) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 200, 3);
    ASSERT_FALSE(HasFatalFailure());
    ULONG save = ~0u;
    int save_error = 0;
    sim::kernel::fail_always(sim::kernel::fault_site::pool, "vml4");  // the record's sector buffer
    int rc = detach_block_device(channel(), 0, &save, &save_error);
    sim::kernel::clear_faults();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(save, DETACH_SAVE_FAILED);
    EXPECT_EQ(save_error, -KPAV_ENOMEM);
    EXPECT_TRUE(logged_part("Failed to persist Virtual Partition"));
    EXPECT_TRUE(logged_part("Unable to save metadata. Reattach will require rebuild."));
    sim::kernel::clear_debug_lines();
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("unclean shutdown detected"));
    expect_pattern(0, 200, 3);
}

// Attached read-only, the store writes nothing to the card (no program, no erase: no append point,
// no groomer or agents, no partition written, no metadata saved) and reads every sector back; a
// write is refused and a flush has nothing to do. The card stays as it was: after a clean stop the
// next attach loads the metadata saved then, after a power cut it rescans again.
TEST_F(AttachTest, AReadOnlyAttachWritesNothingAndReadsEverything) {
    struct row {
        const char* what;
        bool cut;
        const char* next_attach;
    };
    const row rows[] = {
        {"after a clean stop", false, "Found metadata in EBs"},
        {"after a power cut", true, "unclean shutdown detected"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(format(request()), 0);
        ASSERT_EQ(attach(), 0);
        write_pattern(0, 3000, 4);
        ASSERT_FALSE(HasFatalFailure());
        if (r.cut) {
            ASSERT_EQ(flush(), 0);
            power_cut_and_reboot();
        } else {
            ASSERT_EQ(detach(), 0);
        }
        ASSERT_FALSE(HasFatalFailure());

        const auto before = model_->counters();
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(attach(ATTACH_BRING_ONLINE | ATTACH_READ_ONLY), 0);
        expect_pattern(0, 3000, 4);
        EXPECT_EQ(write(10, pattern(10, 8, 9)), -KPAV_EROFS);
        EXPECT_EQ(flush(), 0);
        ULONG save = ~0u;
        ASSERT_EQ(detach_block_device(channel(), 0, &save), 0);
        EXPECT_EQ(save, DETACH_SAVE_SKIPPED);
        EXPECT_FALSE(logged_part("Unable to save metadata")) << "nothing was to be saved";
        EXPECT_EQ(model_->counters().programs, before.programs);
        EXPECT_EQ(model_->counters().erases, before.erases);

        sim::kernel::clear_debug_lines();
        ASSERT_EQ(attach(), 0);
        EXPECT_TRUE(logged_part(r.next_attach));
        expect_pattern(0, 3000, 4);
        ASSERT_EQ(detach(), 0);
    }
}

// A detach that finds too little erased space for the metadata compacts the map, then grooms
// for room (the groomer held back until then, so that overwritten data piles up): the metadata
// is saved and the next attach loads it, also when the live data outweighs the erased space
// (grooming frees what is dead, whatever is live). With grooming off at attach it says a rescan
// will be needed, saves nothing, and the next attach rescans. Either way every sector is kept.
TEST_F(AttachTest, ADetachShortOfRoomGroomsForTheMetadataUnlessGroomingIsOff) {
    struct row {
        const char* what;
        ULONG flags;
        ULONG64 live;  // sectors written once past the overwritten range (3 LEBs and more)
        bool saved;
    };
    const row rows[] = {
        {"groomer on", ATTACH_BRING_ONLINE, 0, true},
        {"groomer on, much live data", ATTACH_BRING_ONLINE, 12288, true},
        {"groomer off", ATTACH_BRING_ONLINE | GC_ATTACH_NO_GROOMER, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(format(request()), 0);
        ASSERT_EQ(attach(r.flags), 0);
        pav_log* log = &blk()->log;
        if (log->groomer->enabled != 0) gc_pause(log->groomer);
        const ULONG64 per_leb = log->packets_per_leb;
        for (ULONG64 at = 2048; at < 2048 + r.live; at += 256) {
            ASSERT_EQ(write(at, pattern(at, 256, 7)), 0) << "at " << at;
        }
        // Overwrites of one range until less than the save's margin is erased.
        UCHAR seed = 1;
        for (ULONG64 at = 0; datalog_erased_space_now(log) >= 5 * per_leb; at = (at + 64) % 2048) {
            if (at == 0) seed++;
            ASSERT_EQ(write(at, pattern(at, 64, seed)), 0) << "at " << at;
        }
        const UCHAR last = seed;
        sim::kernel::clear_debug_lines();
        ULONG save = DETACH_SAVE_SKIPPED;
        int save_error = 0;
        ASSERT_EQ(detach_block_device(channel(), 0, &save, &save_error), 0);
        EXPECT_EQ(save, r.saved ? DETACH_SAVED : DETACH_SAVE_NO_ROOM) << "its caller is told";
        EXPECT_EQ(save_error, r.saved ? 0 : -KPAV_ENOSPC);
        EXPECT_TRUE(logged_part("Compacted metadata does not fit into available free space. Grooming to free more."));
        EXPECT_FALSE(logged_part("Not enough room to save metadata"));
        EXPECT_EQ(logged_part("Not enough room to store metadata and groomer is disabled"), !r.saved);
        EXPECT_EQ(logged_part("Rescan will be required on next attach"), !r.saved);
        EXPECT_EQ(logged_part("Writing metadata starting at EB"), r.saved);
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(logged_part("Found metadata in EBs"), r.saved);
        EXPECT_EQ(logged_part("unclean shutdown detected"), !r.saved);
        // The last round may have stopped inside the range: its first part has the newer seed.
        for (ULONG64 at = 0; at < 2048; at += 64) {
            std::vector<UCHAR> got;
            ASSERT_EQ(read(at, 64, &got), 0);
            EXPECT_TRUE(got == pattern(at, 64, last) || got == pattern(at, 64, last - 1)) << "at " << at;
        }
        for (ULONG64 at = 2048; at < 2048 + r.live; at += 256) {
            std::vector<UCHAR> got;
            ASSERT_EQ(read(at, 256, &got), 0);
            EXPECT_TRUE(got == pattern(at, 256, 7)) << "at " << at;
        }
        ASSERT_EQ(detach(), 0);
    }
}

TEST_F(AttachTest, APowerCutIsFollowedByARescanThatReadsBackWhatWasFlushed) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 3000, 3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(flush(), 0);
    power_cut_and_reboot();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(blk(), nullptr) << "the card's stop detached the store";

    // A rescan refused: nothing written to the media, and -11 is not kept as the last error.
    const auto before = model_->counters();
    EXPECT_EQ(attach(ATTACH_NO_RESCAN), -KPAV_EAGAIN);
    EXPECT_EQ(model_->counters().programs, before.programs);
    EXPECT_EQ(model_->counters().erases, before.erases);
    EXPECT_EQ(card_.last_attach_error, 0);
    EXPECT_EQ(attach_state(), EB_DEVICE_READY);

    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged("dov0: *** unclean shutdown detected, re-scanning log. ***\n"));
    EXPECT_TRUE(logged_part("Successfully reattached after unclean shutdown"));
    expect_pattern(0, 3000, 3);
}

// The groomer gives an emptied LEB back to the erased list without erasing it (its next opening
// does), so after a power cut its old opener still names it an LEB of the log: the note of its
// release, written before the cut, keeps it out of the next attach's chain. (Taken back in, such
// LEBs piled up cut after cut until no block was left erased and the groomer was turned off.)
TEST_F(AttachTest, AnLebTheGroomerEmptiedStaysOutOfTheLogAfterAPowerCut) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    pav_log* log = &blk()->log;
    // More than an LEB of sectors, then all of them again: the oldest LEBs hold little valid.
    const ULONG64 sectors = log->packets_per_leb + 200;
    write_pattern(0, sectors, 1);
    ASSERT_FALSE(HasFatalFailure());
    write_pattern(0, sectors, 2);
    ASSERT_FALSE(HasFatalFailure());
    // Under the locks their writers hold: an LEB's function, and the LEBs in use.
    auto function_of = [&](USHORT leb) {
        kpav_spin_lock(&log->lebs[leb].func.lock);
        ULONG value = log->lebs[leb].func.value;
        kpav_spin_unlock(&log->lebs[leb].func.lock);
        return value;
    };
    auto in_use_now = [&] {
        kpav_spin_lock(&log->lock);
        ULONG value = log->lebs_in_use;
        kpav_spin_unlock(&log->lock);
        return value;
    };
    kpav_spin_lock(&log->lock);
    const USHORT emptied = log->head_leb;
    kpav_spin_unlock(&log->lock);
    ASSERT_EQ(groomer_request_eb(log, emptied), 0);
    for (int i = 0; i < 10000 && function_of(emptied) != PAV_LEB_FUNC_ERASED; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(function_of(emptied), (ULONG)PAV_LEB_FUNC_ERASED) << "the groomer did not empty LEB " << emptied;
    // The groomer stops there: left running, it may take a next LEB of its own (the oldest hold
    // little valid), and one it empties or opens between the count below and the cut, its note
    // not flushed, makes the count after the cut another.
    gc_pause(groomer_of(log));
    // The release's note on the media; no LEB opens after it.
    ASSERT_EQ(flush(), 0);
    const ULONG in_use = in_use_now();

    power_cut_and_reboot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(attach(), 0);
    log = &blk()->log;
    EXPECT_EQ(function_of(emptied), (ULONG)PAV_LEB_FUNC_ERASED) << "LEB " << emptied << " came back";
    EXPECT_EQ(in_use_now(), in_use);
    expect_pattern(0, sectors, 2);
}

// A write that finds too little room waits for the groomer to make it; when nothing will (the
// groomer off, the card failed) it ends with -5 instead of waiting for ever (the attach's own
// discard of the reserved range hung so after a cut).
TEST_F(AttachTest, AWriteWaitingForRoomEndsWhenNothingWillMakeIt) {
    struct row {
        const char* what;
        ULONG flags;
        bool fail_card;
    };
    const row rows[] = {
        {"groomer off", ATTACH_BRING_ONLINE | GC_ATTACH_NO_GROOMER, false},
        {"card failed", ATTACH_BRING_ONLINE, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(format(request()), 0);
        ASSERT_EQ(attach(r.flags), 0);
        bdev_data* data = &blk()->data;
        // Room for 4 packets more: a write of 8 must wait.
        const ULONG64 held = datalog_erased_space_now(&blk()->log) - 5 * data->reserve_unit - data->groomer_reserve - 5;
        kpav_spin_lock(&data->throttle_lock);
        data->reserved += held;
        kpav_spin_unlock(&data->throttle_lock);
        std::atomic<int> result{1};
        std::thread writer([&] { result = write(70, pattern(70, 8, 3)); });
        if (r.fail_card) {
            // Once the writer waits for room (a wake-up it takes for another look finds it).
            for (int i = 0; i < 10000 && kpav_cv_signal(&data->throttle_cv) == 0; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
        }
        for (int i = 0; i < 10000 && result.load() == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool ended = result.load() != 1;
        give_back_reservation(data, held);  // a writer still waiting goes on
        writer.join();
        EXPECT_TRUE(ended) << "still waiting for room";
        EXPECT_EQ(result.load(), -KPAV_EIO);
        EXPECT_EQ(data->reserved, 0u);
        reboot();
        ASSERT_FALSE(HasFatalFailure());
    }
}

// Each refusal names itself, tells its caller why (the reason the control request hands back,
// from what the card says of itself), leaves the card detached with its claim released, and
// stores its error as the card's last. A card none of whose blocks holds a log asks for a format;
// one that holds a log is never told to format.
TEST_F(AttachTest, RefusalsSayWhyAndLeaveTheCardDetached) {
    struct row {
        const char* what;
        bool formatted;
        std::function<void()> prepare;
        std::function<void()> restore;
        int result;
        ULONG why;
        std::string message;
        bool steps_ran;  // the attach's steps ran (and were undone)
    };
    eb_table* table = ebinfo_table(channel());
    const row rows[] = {
        {"never formatted", false, [] {}, [] {}, -KPAV_EINVAL, ATTACH_WHY_NO_STORE,
         "paverr Corvane driver: 18436 Unable to attach. Please run pav-format.\n", true},
        {"never formatted, its management data unread", false, [&] { table->attach_disabled = 1; },
         [&] { table->attach_disabled = 0; }, -KPAV_EINVAL, ATTACH_WHY_NO_STORE,
         "paverr Corvane driver: 18436 Unable to attach. Please run pav-format.\n", false},
        {"never formatted, without its map", false, [&] { mel_discard(channel()); },
         [&] { ASSERT_EQ(mel_write(channel(), 1), 0); }, -KPAV_EINVAL, ATTACH_WHY_NO_STORE,
         "paverr Corvane driver: 18436 Unable to attach. Please run pav-format.\n", false},
        {"formatted, its management data unread", true, [&] { table->attach_disabled = 1; },
         [&] { table->attach_disabled = 0; }, -KPAV_EINVAL, ATTACH_WHY_NOT_READ,
         "Unable to attach - explicitly disabled.\n", false},
        {"formatted, without its map", true, [&] { mel_discard(channel()); },
         [&] { ASSERT_EQ(mel_write(channel(), 1), 0); }, -KPAV_EINVAL, ATTACH_WHY_NO_MAP,
         "Unable to attach - no lebmap.\n", false},
        {"raw access holds the card", true, [&] { card_.raw_access_holds = 1; }, [&] { card_.raw_access_holds = 0; },
         -KPAV_EBUSY, ATTACH_WHY_BUSY, "Unable to attach - channel already locked.\n", false},
        {"a format running", true, [&] { card_.format_count = 1; }, [&] { card_.format_count = 0; }, -KPAV_EBUSY,
         ATTACH_WHY_BUSY, "Unable to attach - channel already locked.\n", false},
        {"the saved metadata do not load, and no rescan", true, [&] {
             ASSERT_EQ(attach(), 0);
             ASSERT_EQ(detach(DETACH_NO_SAVE), 0);
         },
         [] {}, -KPAV_EAGAIN, ATTACH_WHY_RESCAN_REFUSED,
         "paverr Corvane driver: 18448 Unable to attach - load metadata (-11).\n", true},
    };
    bool formatted = false;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.formatted && !formatted) {
            ASSERT_EQ(format(request()), 0);
            formatted = true;
        }
        sim::kernel::clear_debug_lines();
        r.prepare();
        ASSERT_FALSE(HasFatalFailure());
        ULONG why = ATTACH_DONE;
        const ULONG flags = r.why == ATTACH_WHY_RESCAN_REFUSED ? ATTACH_BRING_ONLINE | ATTACH_NO_RESCAN
                                                               : ATTACH_BRING_ONLINE;
        EXPECT_EQ(attach_block_device(channel(), 0, flags, &why), r.result);
        EXPECT_EQ(why, r.why);
        r.restore();
        EXPECT_TRUE(logged(r.message));
        EXPECT_FALSE(logged_part("explicitly disabled") && r.why == ATTACH_WHY_NO_STORE) << "a blank card needs a format";
        EXPECT_EQ(blk(), nullptr);
        EXPECT_FALSE(claimed());
        EXPECT_EQ(attach_state(), EB_DEVICE_READY);
        EXPECT_EQ(channel_client_ops(channel()), &nand_dev_client_defaults);
        if (r.steps_ran) {
            EXPECT_TRUE(logged_part("18455 Unable to attach device ("));
            EXPECT_TRUE(logged_part("18460 Unable to attach - failed to create device: "));
            EXPECT_EQ(card_.last_attach_error, r.result == -KPAV_EAGAIN ? 0 : r.result) << "-11 is never stored";
        }
    }
    // Attached, the reason is none.
    ULONG why = ATTACH_WHY_STEP_FAILED;
    ASSERT_EQ(attach_block_device(channel(), 0, ATTACH_BRING_ONLINE, &why), 0);
    EXPECT_EQ(why, ATTACH_DONE);
}

// A format the card cannot carry: an unsupported sector size (-5), more than the card's capacity
// limit (-27); a second attach (-16).
TEST_F(AttachTest, FormatsTheCardCannotCarryAndASecondAttach) {
    // Sector sizes the format writes and the attach refuses: 520, and 8184 and 8192 (packets of
    // half a page and more: the format's last entry waited for ever behind a flush).
    for (ULONG size : {520u, 8184u, 8192u}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(format(request(kSectors * 512 / size, size)), 0);
        EXPECT_EQ(attach(), -KPAV_EIO);
        EXPECT_TRUE(logged("paverr Corvane driver: 18437 Unable to attach. Device formatted with unsupported " +
                           std::to_string(size) + " byte sectors. Please reformat.\n"));
        EXPECT_EQ(blk(), nullptr);
    }

    ASSERT_EQ(format(request(kSectors, 1024)), 0);
    store_geometry& g = ebinfo_table(channel())->geometry;
    const ULONG limits[2] = {g.capacity_limits[0], g.capacity_limits[1]};
    g.capacity_limits[0] = g.capacity_limits[1] = 16;  // 16 MB, and the format holds 16 MiB
    EXPECT_EQ(attach(), -KPAV_EFBIG);
    EXPECT_TRUE(logged("dov0: Format is too big for OS limit of 16000000 bytes\n"));
    EXPECT_TRUE(logged("paverr Corvane driver: 18438 Unable to attach. Please reformat to smaller capacity.\n"));
    g.capacity_limits[0] = limits[0];
    g.capacity_limits[1] = limits[1];

    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(device()->sector_size, 1024u);
    EXPECT_EQ(attach(), -KPAV_EBUSY);
    EXPECT_TRUE(logged("Unable to attach - channel already locked.\n"));
    EXPECT_NE(blk(), nullptr) << "the first attach stands";
    write_pattern(0, 100, 4, 16);

    // The largest sector size the attach takes.
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(format(request(kSectors / 8, 4096)), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(device()->sector_size, 4096u);
    const std::vector<UCHAR> data = pattern(3, 2, 6, 4096);
    ASSERT_EQ(write(3, data), 0);
    std::vector<UCHAR> got;
    ASSERT_EQ(read(3, 2, &got), 0);
    EXPECT_TRUE(got == data);
}

// Allocations of an attach fail one at a time: the step each lands in names itself, and what ran
// is undone (the pool as it was, the card detached and unclaimed, its client the defaults); an
// attach that can do without the allocation (a cache, a preallocation) is whole and detaches
// again. The first and the last allocations fail one by one, the rest at a stride, and wherever
// two neighbours land in different steps the allocations between them are halved until the
// boundary is found, so that every step that allocates fails; ATTACH_EVERY_ALLOCATION=1 fails
// every one.
TEST_F(AttachTest, AFailureAtEachStepUndoesWhatRan) {
    auto rewrite = [&] {
        ASSERT_EQ(format(request()), 0);
        ASSERT_EQ(attach(), 0);
        write_pattern(0, 300, 5);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(detach(), 0);
    };
    rewrite();
    ASSERT_FALSE(HasFatalFailure());

    // The steps that allocate from the pool (the append point's open takes a request of the
    // channel's own pool).
    const char* const steps[] = {"detach worker", "ebd init",      "ebo",      "global bdev", "log",
                                 "vbm",           "md_init",       "gc_init1", "data log",    "vbm2",
                                 "load metadata", "gc_start",      "scan init", "ssel init",  "vsuminit"};
    const auto before = sim::kernel::pool_outstanding();
    const uint64_t first = sim::kernel::attempts(sim::kernel::fault_site::pool);
    ASSERT_EQ(attach(), 0);
    const uint64_t total = sim::kernel::attempts(sim::kernel::fault_site::pool) - first;
    ASSERT_EQ(detach(), 0);

    // The step the nth allocation of an attach lands in ("" when the attach did without it).
    std::map<uint64_t, std::string> landed;
    auto fail_at = [&](uint64_t n) {
        if (landed.count(n) != 0) return;
        if (ebinfo_table(channel())->erased_count < 9) {
            // Each attach that opened its append point took an LEB, and the groomer frees space
            // only below its water marks: a new format gives the blocks back, and the data is
            // written again.
            rewrite();
            ASSERT_FALSE(HasFatalFailure());
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        sim::kernel::clear_debug_lines();
        sim::kernel::fail_nth(sim::kernel::fault_site::pool, n);
        int rc = attach();
        sim::kernel::clear_faults();
        std::string step;
        if (rc == 0) {
            landed[n] = "";
            ASSERT_EQ(detach(), 0);
            return;
        }
        EXPECT_EQ(rc, -KPAV_ENOMEM);
        for (const char* name : steps) {
            if (logged_part(std::string("Unable to attach - ") + name + " (")) step = name;
        }
        landed[n] = step.empty() ? "record" : step;
        EXPECT_TRUE(logged("paverr Corvane driver: 18460 Unable to attach - failed to create device: ENOMEM (-12).\n") ||
                    logged("Unable to attach - inadequate memory available.\n"));
        EXPECT_EQ(blk(), nullptr);
        EXPECT_FALSE(claimed());
        EXPECT_EQ(attach_state(), EB_DEVICE_READY);
        EXPECT_EQ(channel_client_ops(channel()), &nand_dev_client_defaults);
        for (const char* tag : {"mal4", "vml4", "zpg4"}) {
            sim::kernel::pool_usage was = before.count(tag) != 0 ? before.at(tag) : sim::kernel::pool_usage{};
            EXPECT_EQ(sim::kernel::pool_outstanding(tag).bytes, was.bytes) << tag;
        }
    };
    const bool every = std::getenv("ATTACH_EVERY_ALLOCATION") != nullptr;
    // The partitions' load comes last, behind allocations the attach does without.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const uint64_t head = 12, tail = 30, stride = 32;  // the halving finds the steps all the same
#else
    const uint64_t head = 40, tail = 40, stride = 8;
#endif
    for (uint64_t n = 1; n <= total && !HasFailure(); n += every || n < head || n + tail > total ? 1 : stride) {
        fail_at(n);
    }
    for (bool split = true; split && !HasFailure();) {
        split = false;
        for (auto at = landed.begin(); std::next(at) != landed.end() && !HasFailure(); ++at) {
            auto after = std::next(at);
            if (at->second != after->second && after->first - at->first > 1) {
                fail_at((at->first + after->first) / 2);
                split = true;
                break;
            }
        }
    }
    // The halving splits only between two different steps: steps that lie wholly between two
    // allocations the attach does without (the statistics nodes come last) are found by walking
    // on one by one, from the first allocation that landed in the nearest step found before the
    // first that never failed, until every step failed. (The fault site counts the process's
    // allocations: one of the card's own threads, or of the attach's helpers, that falls inside
    // an attach moves the attach's later ones on, so on a loaded machine a step may land late,
    // past the ones after it, and its last steps past the quiet attach's count.)
    auto first_missing = [&] {
        std::set<std::string> seen;
        for (auto& [n, step] : landed) seen.insert(step);
        size_t missing = 0;
        while (missing < std::size(steps) && seen.count(steps[missing]) != 0) missing++;
        return missing;
    };
    auto all_failed = [&] { return first_missing() == std::size(steps); };
    auto walk_from = [&]() -> uint64_t {
        for (size_t before = first_missing(); before-- > 0;) {
            for (auto& [n, step] : landed) {
                if (step == steps[before]) return n;
            }
        }
        return 0;
    };
    const uint64_t slack = 64;
    for (uint64_t n = walk_from() + 1; n <= total + slack && !all_failed() && !HasFailure(); n++) {
        fail_at(n);
    }
    if (std::getenv("ATTACH_TRACE") != nullptr) {
        for (auto& [n, step] : landed) std::printf("%llu %s\n", (unsigned long long)n, step.c_str());
    }
    ASSERT_FALSE(HasFailure());
    std::set<std::string> failed;
    for (auto& [n, step] : landed) failed.insert(step);
    for (const char* step : steps) {
        EXPECT_TRUE(failed.count(step)) << step << " never failed";
    }
    // The attach with no failure reads what the first one wrote.
    ASSERT_EQ(attach(), 0);
    expect_pattern(0, 300, 5);
}

// Failures the log reports on a completion or agent thread (at DISPATCH_LEVEL) detach the store
// on the record's worker: no wait on the reporting thread, no detach on a thread it waits for.
TEST_F(AttachTest, FailuresReportedOnTheLogsThreadsDetachOnTheWorker) {
    ASSERT_EQ(format(request()), 0);
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(kind == 0 ? "device failure" : "hardware error");
        ASSERT_EQ(attach(), 0);
        write_pattern(0, 500, (UCHAR)(6 + kind));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(flush(), 0);
        std::thread reporter([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            if (kind == 0) {
                pav_log_internal_error(&blk()->log, PAV_LOG_ERROR_NO_MEMORY, 0, 0);
            } else {
                channel_client_ops(channel())->hw_error(channel(), 4, 0, 0);
            }
            KeLowerIrql(old);
        });
        reporter.join();
        for (int i = 0; i < 20000 && attach_card_attached(channel()); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(attach_card_attached(channel()));
        EXPECT_EQ(attach_state(), EB_DEVICE_READY);
        EXPECT_FALSE(claimed());
        EXPECT_TRUE(logged_part("Unable to save metadata. Reattach will require rebuild."))
            << "a failed log saves nothing";
        // The next attach rescans and finds what was flushed.
        ASSERT_EQ(attach(), 0);
        EXPECT_TRUE(logged_part("unclean shutdown detected"));
        expect_pattern(0, 500, (UCHAR)(6 + kind));
        ASSERT_EQ(detach(), 0);
        sim::kernel::clear_debug_lines();
    }
}

// A failure reported while a write is in flight detaches on the worker only once the write has
// ended: the log it completes into (its range lock) stays until then. (The log was torn down
// under a write the cut card had yet to end, whose completion then took its range out of a freed
// table.)
TEST_F(AttachTest, ADetachOnAFailureWaitsForTheWritesInFlight) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 500, 4);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(flush(), 0);
    // The card holds the end of the write below back for a while.
    model_->inject("delay_report", "kind=report ms=3000");
    std::vector<UCHAR> data = pattern(600, 8, 5);
    dma_visible dma(data);
    bio* b = nullptr;
    ASSERT_EQ(take_bio(BIO_WRITE, 600, 8, data.data(), nullptr, &b), 0);
    InterlockedOr(&b->flags, BIO_SYNC);
    ASSERT_EQ(bdev_submit_bio(b), 0);
    pav_blk* record = blk();
    std::thread reporter([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        pav_log_internal_error(&record->log, PAV_LOG_ERROR_HARDWARE, 0, 0);
        KeLowerIrql(old);
    });
    reporter.join();
    // Until the worker's detach turns to the device's bios.
    auto shutting = [&] {
        kpav_spin_lock(&record->pool->lock);
        bool shut = record->pool->shutting_down != 0;
        kpav_spin_unlock(&record->pool->lock);
        return shut;
    };
    for (int i = 0; i < 10000 && !shutting(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(shutting());
    kpav_spin_lock(&record->log.state.lock);
    const ULONG log_state = record->log.state.value;
    kpav_spin_unlock(&record->log.state.lock);
    EXPECT_NE(log_state, (ULONG)PAV_LOG_CREATED) << "the log was torn down under the write";
    EXPECT_EQ(bio_wait(b), 0);
    bio_free_chain(b);
    for (int i = 0; i < 20000 && attach_card_attached(channel()); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(attach_card_attached(channel()));
    ASSERT_EQ(attach(), 0);
    expect_pattern(0, 500, 4);
}

// A detach that comes while an attach runs asks it to stop (the attach tears its record down
// and the detach returns once it has); without leave to, it is refused. Either way the card
// ends detached or attached, never half of each.
TEST_F(AttachTest, ADetachDuringAttachEndsTheAttachOrFollowsIt) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 300, 8);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(detach(), 0);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::atomic<bool> attached_done{false};
        std::atomic<int> attach_rc{1};
        std::thread attacher([&] {
            attach_rc = attach();
            attached_done = true;
        });
        int detach_rc = 1;
        std::atomic<int> refused{0};
        while (!attached_done) {
            if (round % 2 == 1 && detach(0) == -KPAV_EBUSY) refused++;
            if (round % 2 == 0 || round == 3) detach_rc = detach(DETACH_DURING_ATTACH);
            std::this_thread::yield();
        }
        attacher.join();
        detach_rc = detach(DETACH_DURING_ATTACH);
        EXPECT_EQ(detach_rc, 0);
        EXPECT_TRUE(attach_rc == 0 || attach_rc == -KPAV_EINTR || attach_rc == -KPAV_EINVAL) << attach_rc;
        EXPECT_EQ(blk(), nullptr);
        EXPECT_EQ(attach_state(), EB_DEVICE_READY);
        EXPECT_FALSE(claimed());
    }
    ASSERT_EQ(attach(), 0);
    expect_pattern(0, 300, 8);
}

// A detach while a partition's disk is busy (the system refuses to let it go) is refused as busy
// and changes nothing: the card stays attached and claimed, its partition online and exposed,
// the device reads and writes; a second detach is refused the same way, and once the disk lets go
// a detach goes through with the metadata saved.
TEST_F(AttachTest, ADetachWhileADiskIsBusyIsRefusedAndChangesNothing) {
    kpav_bio_exit();
    ASSERT_EQ(kpav_bio_init(&recording_block_ops), 0);
    recorder().calls.clear();
    recorder().expose_result = 0;
    recorder().hide_result = 0;
    auto hides = [] {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        return std::count_if(recorder().calls.begin(), recorder().calls.end(),
                             [](const std::string& c) { return c.rfind("hide ", 0) == 0; });
    };
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(recorder().count("expose"), 1u) << "the card's partition is shown as a disk";
    write_pattern(0, 500, 3);
    ASSERT_FALSE(HasFatalFailure());

    recorder().hide_result = -KPAV_EBUSY;
    for (int attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE(attempt);
        sim::kernel::clear_debug_lines();
        EXPECT_EQ(detach(), -KPAV_EBUSY);
        EXPECT_EQ(hides(), attempt);
        ASSERT_NE(blk(), nullptr);
        EXPECT_EQ(attach_state(), EB_DEVICE_ATTACHED);
        EXPECT_TRUE(claimed());
        EXPECT_EQ(card_.detaching, 0u);
        EXPECT_EQ(ReadAcquire(&blk()->detach_flags) & 0x4, 0);
        ASSERT_EQ(blk()->partitions.table->entries.count, 1);
        vsu* partition = blk()->partitions.table->partitions[0];
        EXPECT_EQ(partition->state, VSU_ONLINE);
        EXPECT_NE(partition->device, nullptr);
        EXPECT_FALSE(logged_part("Writing metadata starting at EB"));
        write_pattern(500 * attempt, 500, (UCHAR)(3 + attempt));
        ASSERT_FALSE(HasFatalFailure());
        expect_pattern(0, 500, 3);
    }

    recorder().hide_result = 0;
    ASSERT_EQ(detach(), 0);
    EXPECT_EQ(blk(), nullptr);
    EXPECT_EQ(attach_state(), EB_DEVICE_READY);
    EXPECT_FALSE(claimed());
    EXPECT_TRUE(logged_part("Writing metadata starting at EB"));
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("Found metadata in EBs"));
    expect_pattern(0, 500, 3);
    expect_pattern(500, 500, 4);
    expect_pattern(1000, 500, 5);
}

// The control requests: format (its id copied back), attach (the card's number as the mode,
// the flags from the caller), detach (nothing attached: refused). Each hands back what the card
// says happened: a refused format's reason where its id would be, an attach's reason and a
// detach's save over their flags.
TEST_F(AttachTest, ControlRequestsFormatAttachAndDetach) {
    auto send = [&](ULONG number, void* bytes, ULONG length) {
        control_record record{(UCHAR*)bytes, length, TRUE};
        return Control_ioctl(&card_, number, &record);
    };
    ULONG flags = ATTACH_BRING_ONLINE;
    EXPECT_EQ(send(PAV_IOCTL_DETACH, &flags, 4), -KPAV_EINVAL);
    EXPECT_TRUE(logged("dov0: pav-blk not attached\n"));
    EXPECT_EQ(flags, ATTACH_BRING_ONLINE) << "nothing to tell";
    EXPECT_EQ(send(PAV_IOCTL_ATTACH, &flags, 4), -KPAV_EINVAL);
    EXPECT_EQ(flags, control_outcome(ATTACH_WHY_NO_STORE, -KPAV_EINVAL)) << "never formatted";

    format_request refused = request();
    refused.fast_rescan = 0;
    refused.persistent_trim = 1;
    EXPECT_EQ(send(PAV_IOCTL_FORMAT, &refused, sizeof refused), -KPAV_EINVAL);
    EXPECT_EQ(ULONG{refused.format_id}, control_outcome(FORMAT_WHY_TRIM_LEVEL, -KPAV_EINVAL));
    EXPECT_EQ(refused.persistent_trim, 1) << "the rest as sent";

    format_request r = request();
    ASSERT_EQ(send(PAV_IOCTL_FORMAT, &r, sizeof r), 0);
    EXPECT_NE(ULONG{r.format_id}, 0u);
    EXPECT_EQ(ULONG{r.format_id} & CONTROL_OUTCOME, 0u) << "an id, not an outcome";
    ASSERT_TRUE(wait_format_done());
    EXPECT_EQ(card_.format_status[2], 0u);
    flags = ATTACH_BRING_ONLINE;
    ASSERT_EQ(send(PAV_IOCTL_ATTACH, &flags, 4), 0);
    EXPECT_EQ(flags, CONTROL_OUTCOME) << "attached";
    EXPECT_NE(blk(), nullptr);
    EXPECT_EQ(send(PAV_IOCTL_FORMAT, &r, sizeof r), -KPAV_EBUSY) << "no format of an attached card";
    EXPECT_EQ(ULONG{r.format_id}, control_outcome(FORMAT_WHY_BUSY, -KPAV_EBUSY));
    flags = ATTACH_BRING_ONLINE;
    EXPECT_EQ(send(PAV_IOCTL_ATTACH, &flags, 4), -KPAV_EBUSY);
    EXPECT_EQ(flags, control_outcome(ATTACH_WHY_BUSY, -KPAV_EBUSY));
    ULONG none = 0;
    ASSERT_EQ(send(PAV_IOCTL_DETACH, &none, 4), 0);
    EXPECT_EQ(none, CONTROL_OUTCOME) << "the metadata saved";
    EXPECT_EQ(blk(), nullptr);
    ASSERT_EQ(send(PAV_IOCTL_ATTACH, &flags, 4), 0);
    none = DETACH_NO_SAVE;
    ASSERT_EQ(send(PAV_IOCTL_DETACH, &none, 4), 0);
    EXPECT_EQ(none, control_outcome(DETACH_SAVE_SKIPPED, 0)) << "none asked for";
}

// ---- The end of the log a cut left inside a packet

// The last row a cut left programmed ends inside a packet of a write: the packet's header (and
// maybe the first bytes of its data) is on the media, the rest was in the next row, which the cut
// took. The rescan leaves that packet out, and what the attach then programs into that block (its
// unwritten rows filled, or a part of them when the power goes again inside the attach) must not
// make the packet read whole at a later rescan; nor may a later rescan lose what the first one
// took. After each further cut every sector reads what it read after the first rescan, zeros or
// the write's bytes, never the fill's 0xF7 nor a mix.
struct cut_tail_case {
    const char* name;
    bool holdup;            // the card's power-cut flush on
    ULONG data_segments;    // segments of the write's data programmed when the power goes (0: the
                            // write completes, then the power goes)
    ULONG attach_programs;  // the power goes again after this many programs of the attach (0: not)
};
void PrintTo(const cut_tail_case& c, std::ostream* os) {
    *os << c.name;
}

class CutTailTest : public AttachCardTest, public ::testing::WithParamInterface<cut_tail_case> {
  protected:
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = AttachCardTest::card_config();
        config.channel.holdup = GetParam().holdup ? sim::card::Holdup::present : sim::card::Holdup::absent;
        return config;
    }
    void configure() override {
        AttachCardTest::configure();
        if (GetParam().holdup) {
            owner_.nand_controller_init = [](nand_dev* c) {
                int rc = geometry_from_card(c);
                c->controller_flush_writes = 1;  // the channel asks for the power-cut flush
                return rc;
            };
        }
    }
    // The power is gone (a cut armed before, or now): the card stops and starts on its media.
    void restart_after_cut() {
        if (model_->powered()) model_->inject("power_cut", "now");
        fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
        stop_card();
        model_->clear_all();
        restart();
    }
    // Per sector of [0, count): 1 when it reads the write's bytes, 0 when it reads zeros; anything
    // else fails the test.
    std::vector<int> sectors_now(ULONG64 count) {
        std::vector<int> now;
        for (ULONG64 s = 0; s < count; s++) {
            std::vector<UCHAR> got;
            EXPECT_EQ(read(s, 1, &got), 0);
            bool written = got == pattern(s, 1, 1);
            EXPECT_TRUE(written || got == std::vector<UCHAR>(512, 0))
                << "sector " << s << " reads neither zeros nor its write: " << std::hex << (int)got[0] << " "
                << (int)got[8] << " " << (int)got[511];
            now.push_back(written ? 1 : 0);
        }
        return now;
    }
    // The blocks whose first segment is programmed.
    std::set<ULONG> opened_blocks() {
        std::set<ULONG> opened;
        for (ULONG eb = 0; eb < kBlocks; eb++) {
            if (model_->segment_state(eb, 0, 0).kind != sim::card::SegmentKind::erased) opened.insert(eb);
        }
        return opened;
    }
};

TEST_P(CutTailTest, APacketACutLeftWithoutItsEndNeverReadsAndNothingTakenIsLost) {
    const cut_tail_case& c = GetParam();
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    const pav_log* log = &blk()->log;
    const ULONG segment = eb_segment_length(channel(), log->append_leb, 0);
    const ULONG packet = log->geometry.packet_size;
    const ULONG head_segments = log->geometry.head_reserve / segment;
    const ULONG64 sectors = 200;
    ASSERT_GT(sectors * packet, (c.data_segments + 1ull) * segment);
    ASSERT_TRUE(c.data_segments == 0 || c.data_segments * segment % packet != 0)
        << "the programmed data would end between packets";

    // The write opens a new LEB; the power goes once its head and `data_segments` segments of its
    // data are programmed, the next segment still in the card's page buffers.
    const std::set<ULONG> before = opened_blocks();
    if (c.data_segments != 0) {
        model_->inject("power_cut", ("after_programs=" + std::to_string(head_segments + c.data_segments)).c_str());
        power_watch watch(model_.get(), channel());
        EXPECT_NE(write(0, pattern(0, sectors, 1)), 0);
    } else {
        ASSERT_EQ(write(0, pattern(0, sectors, 1)), 0);
    }
    restart_after_cut();
    std::set<ULONG> opened = opened_blocks();
    for (ULONG eb : before) opened.erase(eb);
    ASSERT_EQ(opened.size(), 1u);
    const ULONG leb = *opened.begin();
    if (c.data_segments != 0) {
        const ULONG banks = model_->config().geometry.banks;
        const ULONG last = head_segments + c.data_segments - 1;
        EXPECT_EQ(model_->segment_state(leb, last % banks, last / banks).kind, sim::card::SegmentKind::programmed);
        EXPECT_EQ(model_->segment_state(leb, (last + 1) % banks, (last + 1) / banks).kind,
                  sim::card::SegmentKind::erased);
    }

    // The first attach, perhaps cut itself, then attached.
    if (c.attach_programs != 0) {
        model_->inject("power_cut", ("after_programs=" + std::to_string(c.attach_programs)).c_str());
        {
            power_watch watch(model_.get(), channel());
            attach();
        }
        restart_after_cut();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("Successfully reattached after unclean shutdown"));
    EXPECT_EQ(logged_part("Powercut detected."), c.data_segments == 0);
    const std::vector<int> first = sectors_now(sectors);
    ASSERT_FALSE(HasFailure());
    const auto taken = std::count(first.begin(), first.end(), 1);
    if (c.data_segments != 0) {
        EXPECT_EQ(taken, c.data_segments * segment / packet) << "the rescan takes the whole packets before the cut";
    } else {
        EXPECT_EQ(taken, (long)sectors) << "an acknowledged write survives the card's power-cut flush";
    }

    // Cut after cut, later rescans read the same.
    for (int cycle = 0; cycle < 2; cycle++) {
        restart_after_cut();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(sectors_now(sectors), first) << "cycle " << cycle;
        ASSERT_FALSE(HasFailure());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutTailTest,
    ::testing::Values(cut_tail_case{"NoHoldUpHeaderOnly", false, 1, 0},
                      cut_tail_case{"NoHoldUpHeaderAndFirstBytes", false, 2, 0},
                      cut_tail_case{"HoldUpHeaderOnly", true, 1, 0},
                      cut_tail_case{"HoldUpPaddedAfterTheWrite", true, 0, 0},
                      cut_tail_case{"CutInTheAttachsFirstProgram", false, 1, 1},
                      cut_tail_case{"CutInTheAttachsSecondProgram", false, 1, 2},
                      cut_tail_case{"HoldUpCutInTheAttach", true, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A page the cut took while it was being programmed

// Without the card's power-cut flush, a segment whose program was under way when the power went
// reads uncorrectable ever after (torn). It ends its block's writes as an erased segment does:
// every attach after such a cut, and every rescan after later cuts that walks that block again,
// goes on past it, and each flushed write reads back.
class TornTailTest : public AttachCardTest {
  protected:
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = AttachCardTest::card_config();
        config.channel.holdup = sim::card::Holdup::absent;
        config.timing.program_ns = 50000000;  // the host fills further rows while one programs
        return config;
    }
    // The segments of the card's blocks that the cut tore.
    ULONG torn_segments() {
        ULONG torn = 0;
        const sim::card::CardConfig& config = model_->config();
        for (ULONG eb = 0; eb < kBlocks; eb++) {
            for (ULONG row = 0; row < kRows; row++) {
                for (ULONG bank = 0; bank < config.geometry.banks; bank++) {
                    torn += model_->segment_state(eb, bank, row).kind == sim::card::SegmentKind::torn ? 1 : 0;
                }
            }
        }
        return torn;
    }
};

TEST_F(TornTailTest, ASegmentTornByACutEndsItsBlockAndEveryFlushedWriteReadsBack) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 600, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(flush(), 0);
    // Written, not flushed: the power goes once its first row is programmed, in the card's step
    // that starts the programs of the rows filled meanwhile.
    model_->inject("power_cut", "after_programs=1");
    {
        power_watch watch(model_.get(), channel());
        write(600, pattern(600, 400, 2));
    }
    power_cut_and_reboot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(torn_segments(), 0u) << "the cut found no program under way";

    for (int cycle = 0; cycle < 3; cycle++) {
        ASSERT_EQ(attach(), 0) << "cycle " << cycle;
        EXPECT_TRUE(logged_part("Successfully reattached after unclean shutdown"));
        expect_pattern(0, 600, 1);
        for (ULONG64 s = 600; s < 1000; s++) {
            std::vector<UCHAR> got;
            ASSERT_EQ(read(s, 1, &got), 0);
            EXPECT_TRUE(got == pattern(s, 1, 2) || got == std::vector<UCHAR>(512, 0)) << "sector " << s;
        }
        ASSERT_FALSE(HasFailure());
        // The next cycle's rescan walks the torn block again, now behind the append point.
        write_pattern(2000 + 64 * (ULONG64)cycle, 64, 3);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(flush(), 0);
        power_cut_and_reboot();
        ASSERT_FALSE(HasFatalFailure());
        sim::kernel::clear_debug_lines();
    }
}

}  // namespace
