// Submission and completion of bio chains: what reaches the device's operations, the in-flight
// and completion counters with the interface's hooks, unknown commands, synchronous bios and
// callbacks, chains retargeted to another device, and the timing of completions.
#include <atomic>
#include <string>
#include <thread>

#include "driver/block/bio.h"
#include "driver/block/devstats.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/time.h"
#include "sim/kernel/control.h"
#include "tests/driver/block/bio_fixture.h"

using namespace sim::kernel;

namespace {

// Adds helpers that search the captured debug log for a substring rather than a whole line.
class BioSubmitTest : public BioTest {
  protected:
    bool logged_containing(const std::string& part) {
        for (const std::string& line : log()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Counts each matching line once, however many times part occurs in it.
    size_t lines_containing(const std::string& part) {
        size_t n = 0;
        for (const std::string& line : log()) n += line.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(BioSubmitTest, ChainsOfNoSectorsEndAtOnceExceptFlushes) {
    struct row {
        ULONG command;
        const char* operation;  // reached with 0 sectors, or nullptr
    } rows[] = {{BIO_READ, nullptr}, {BIO_WRITE, nullptr}, {BIO_DISCARD, nullptr}, {BIO_FLUSH, "flush"}};
    for (const row& r : rows) {
        // Cleared for each row, so the counts below belong only to that row's chain.
        recorder().calls.clear();
        bio* first = take(r.command, 10, 0);
        take(r.command, 20, 0, first);
        EXPECT_EQ(bdev_submit_bio(first), 0);
        if (r.operation == nullptr) {
            // A read, write or discard chain of zero sectors reaches neither data operation, and
            // in_use of 0 shows it was ended and its bios returned.
            EXPECT_EQ(recorder().count("read") + recorder().count("write"), 0u) << r.command;
            EXPECT_EQ(in_use(), 0u) << "ended and returned, command " << r.command;
        } else {
            EXPECT_EQ(recorder().count(r.operation), 1u);
            // The flush reached the device and is left open, because complete_at_once is false, so
            // the test ends it itself.
            bio_endio(first, 0);
        }
        EXPECT_EQ(device_->reads_in_flight + device_->writes_in_flight + device_->discards_in_flight, 0u);
    }
}

TEST_F(BioSubmitTest, ReadsAreCountedInFlightAndAtCompletion) {
    // Processor 2, so the per-processor read count checked below is index 2.
    set_current_processor(2);
    bio* first = take(BIO_READ, 100, 8);
    take(BIO_READ, 108, 8, first);
    // Set on the first bio only. At completion it is added to the device's read_mappings, which
    // then reads 3.
    first->read_mappings = 3;
    ASSERT_EQ(bdev_submit_bio(first), 0);
    EXPECT_EQ(recorder().count("read"), 1u);
    // "io 0 1" is the read direction with one in flight: the two-bio chain counts as one read.
    EXPECT_EQ(recorder().count("io 0 1"), 1u);
    EXPECT_EQ(device_->reads_in_flight, 1u);
    EXPECT_NE(first->flags & BIO_IN_FLIGHT, 0);

    bio_endio(first, 0);
    EXPECT_EQ(device_->reads_in_flight, 0u);
    // 8 + 8 sectors of 512 bytes make 8192, the same bytes the completion hook reports.
    EXPECT_EQ(device_->read_bytes, 16u * 512);
    EXPECT_EQ(device_->read_mappings, 3u);
    EXPECT_EQ(device_->per_cpu[BDEV_CPU_READS][2], 1u);
    EXPECT_EQ(recorder().count("io 0 0"), 1u);
    EXPECT_EQ(recorder().count("done 0 8192"), 1u);
    EXPECT_EQ(in_use(), 0u);

    // A failed read counts its completion and no bytes.
    recorder().calls.clear();
    bio* failing = take(BIO_READ, 0, 4);
    ASSERT_EQ(bdev_submit_bio(failing), 0);
    bio_endio(failing, -5);
    // The failed read adds no bytes, yet it still counts a read on processor 2, which now reads 2.
    EXPECT_EQ(device_->read_bytes, 16u * 512);
    EXPECT_EQ(device_->per_cpu[BDEV_CPU_READS][2], 2u);
    EXPECT_EQ(recorder().count("done 0 0"), 1u);
}

// A chain handed back with a retry status is not in flight: submitted again it is counted once,
// and a submitter that ends it instead leaves no count behind.
TEST_F(BioSubmitTest, AChainHandedBackForARetryIsCountedOnce) {
    auto in_flight = [this] {
        return device_->reads_in_flight + device_->writes_in_flight + device_->write_sectors_in_flight +
               device_->discards_in_flight;
    };
    // Each retry status goes through the same three paths: a read resubmitted, a mixed chain
    // resubmitted, and a chain ended without resubmission.
    for (int status : {-28, -16}) {
        bio* read = take(BIO_READ, 0, 4);
        recorder().submit_result = status;
        // The device hands the chain back, so bdev_submit_bio returns the status and nothing is
        // left counted in flight.
        ASSERT_EQ(bdev_submit_bio(read), status);
        EXPECT_EQ(in_flight(), 0u);
        recorder().submit_result = 0;
        ASSERT_EQ(bdev_submit_bio(read), 0);
        EXPECT_EQ(device_->reads_in_flight, 1u);
        bio_endio(read, 0);
        EXPECT_EQ(in_flight(), 0u);

        bio* first = take(BIO_WRITE, 0, 8);
        take(BIO_DISCARD, 8, 100, first);
        recorder().submit_result = status;
        ASSERT_EQ(bdev_submit_bio(first), status);
        recorder().submit_result = 0;
        ASSERT_EQ(bdev_submit_bio(first), 0);
        EXPECT_EQ(device_->writes_in_flight, 1u);
        // Only the write's 8 sectors count as write sectors; the discard's 100 sectors count as
        // one discard.
        EXPECT_EQ(device_->write_sectors_in_flight, 8u);
        EXPECT_EQ(device_->discards_in_flight, 1u);
        bio_endio(first, 0);
        EXPECT_EQ(in_flight(), 0u);

        first = take(BIO_WRITE, 0, 8);
        recorder().submit_result = status;
        ASSERT_EQ(bdev_submit_bio(first), status);
        // Ends a chain that was handed back, and subtracts nothing since nothing was added.
        bio_end_handed_back(device_, first, status);
        EXPECT_EQ(in_flight(), 0u);
    }
    recorder().submit_result = 0;
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(BioSubmitTest, WritesAndDiscardsOfOneChainAreCountedApart) {
    set_current_processor(1);
    bio* first = take(BIO_WRITE, 0, 8);
    take(BIO_DISCARD, 8, 100, first);
    take(BIO_WRITE, 108, 4, first);
    ASSERT_EQ(bdev_submit_bio(first), 0);
    EXPECT_EQ(recorder().count("write"), 1u);
    // Writes are counted per bio: two write bios give 2 and 8 + 4 = 12 sectors. The io hook's 3
    // also counts the discard.
    EXPECT_EQ(device_->writes_in_flight, 2u);
    EXPECT_EQ(device_->write_sectors_in_flight, 12u);
    EXPECT_EQ(device_->discards_in_flight, 1u);
    EXPECT_EQ(recorder().count("io 1 3"), 1u);

    bio_endio(first, 0);
    EXPECT_EQ(device_->writes_in_flight, 0u);
    EXPECT_EQ(device_->write_sectors_in_flight, 0u);
    EXPECT_EQ(device_->discards_in_flight, 0u);
    // 12 sectors × 512 = 6144. The discard's sectors go to discard_sectors, not write_bytes.
    EXPECT_EQ(device_->write_bytes, 12u * 512);
    EXPECT_EQ(device_->discards_completed, 1u);
    EXPECT_EQ(device_->discard_sectors, 100u);
    EXPECT_EQ(device_->per_cpu[BDEV_CPU_WRITES][1], 2u);
    EXPECT_EQ(recorder().count("done 1 6144"), 1u);

    // A chain of discards alone calls no completion hook.
    recorder().calls.clear();
    bio* discard = take(BIO_DISCARD, 0, 64);
    ASSERT_EQ(bdev_submit_bio(discard), 0);
    bio_endio(discard, 0);
    // A chain of discards alone calls no completion hook, though discards_completed still rises to
    // 2.
    EXPECT_EQ(recorder().count("done 1 0"), 0u);
    EXPECT_EQ(device_->discards_completed, 2u);
}

TEST_F(BioSubmitTest, AnUnknownCommandIsLoggedDumpedAndEndedWithMinus22) {
    bio* first = take(7, 5, 1);
    take(7, 6, 2, first);
    clear_debug_lines();
    // Command 7 is none the device knows, so the chain is logged, dumped and ended here with -22.
    EXPECT_EQ(bdev_submit_bio(first), -22);
    EXPECT_TRUE(logged_containing("dov0: 18462 Unknown bio"));
    // One dump line per bio of the two-bio chain.
    EXPECT_EQ(lines_containing("18464 bio "), 2u);
    // In flight, and owed an end by its device (0x800).
    EXPECT_TRUE(logged_containing("bio 0 - cmd: 7, flags: 0x840, cpu: 0, base: 5, length: 1"));
    EXPECT_TRUE(logged_containing("bio 1 - cmd: 7, flags: 0x0, cpu: 0, base: 6, length: 2"));
    // The completion adds nothing for -22: the submission reported it.
    EXPECT_FALSE(logged_containing("Unknown bio type"));
    // Ended and returned, though no device operation ran.
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(BioSubmitTest, ASynchronousBioIsWokenAndLeftToItsSubmitter) {
    bio* b = take(BIO_WRITE, 0, 8);
    b->flags = b->flags | BIO_SYNC;
    ASSERT_EQ(bdev_submit_bio(b), 0);
    std::atomic<int> status{1};
    // The waiter may call bio_wait before or after the end below; either way it must return the
    // chain's status.
    bounded_thread waiter("bio_wait", [&] { status = bio_wait(b); });
    bio_endio(b, -28);
    waiter.join();
    EXPECT_EQ(status.load(), -28);
    EXPECT_NE(b->flags & BIO_DONE, 0);
    // A synchronous bio stays allocated after its end until its submitter frees it.
    EXPECT_EQ(in_use(), 1u);
    bio_free_chain(b);
    EXPECT_EQ(in_use(), 0u);
}

struct callback_seen {
    ULONG64 bytes = 0;
    // Starts at 1, so a status of 0 passed to the callback shows it ran.
    int status = 1;
    int calls = 0;
};

// The test's record travels in callback_context and is read back here.
void note_callback(bio* first, ULONG64 bytes, int status) {
    auto* seen = (callback_seen*)first->callback_context;
    seen->bytes = bytes;
    seen->status = status;
    seen->calls++;
}

TEST_F(BioSubmitTest, ACallbackSeesTheChainsBytesAndMayTakeTheChainOver) {
    callback_seen seen;
    bio* first = take(BIO_READ, 0, 3);
    take(BIO_READ, 3, 5, first);
    first->callback = note_callback;
    first->callback_context = &seen;
    ASSERT_EQ(bdev_submit_bio(first), 0);
    bio_endio(first, 0);
    EXPECT_EQ(seen.calls, 1);
    // The callback gets the whole chain's bytes: (3 + 5) sectors × 512 = 4096.
    EXPECT_EQ(seen.bytes, 8u * 512);
    EXPECT_EQ(in_use(), 0u);

    callback_seen kept;
    bio* owned = take(BIO_READ, 0, 1);
    owned->callback = note_callback;
    owned->callback_context = &kept;
    // With BIO_CALLBACK_OWNS the chain stays allocated after the callback, which is why in_use
    // reads 1 and the test frees it.
    owned->flags = owned->flags | BIO_CALLBACK_OWNS;
    ASSERT_EQ(bdev_submit_bio(owned), 0);
    bio_endio(owned, -5);
    EXPECT_EQ(kept.status, -5);
    EXPECT_EQ(in_use(), 1u);
    bio_free_chain(owned);
}

TEST_F(BioSubmitTest, ARetargetedChainIsAccountedOnBothDevices) {
    bdev* partition = nullptr;
    ASSERT_EQ(bdev_alloc(&partition), 0);
    std::strcpy(partition->name, "dov0p1");
    partition->sector_size = 512;
    bio* b = take(BIO_WRITE, 0, 4);
    // The bio stays targeted at device_ and now originates from the partition, so its completion
    // is accounted on both.
    b->origin = partition;
    // The partition counted it in flight when it passed it on.
    partition->writes_in_flight = 1;
    partition->write_sectors_in_flight = 4;
    ASSERT_EQ(bdev_submit_bio(b), 0);
    bio_endio(b, 0);
    // 4 sectors × 512 = 2048 on each device, and the partition's in-flight count set above is
    // cleared.
    EXPECT_EQ(device_->write_bytes, 2048u);
    EXPECT_EQ(partition->write_bytes, 2048u);
    EXPECT_EQ(partition->writes_in_flight, 0u);
    bdev_free(&partition);
}

// A device stacked on the fixture's (a partition) goes only once every chain taken for it has
// ended: its free waits for the end still to run on a completion thread, whichever way the chain
// ends, and a chain handed back and dropped owes nothing.
TEST_F(BioSubmitTest, ADeviceIsFreedOnlyOnceTheChainsTakenForItHaveEnded) {
    const struct {
        const char* how;
        LONG flags;
        int submit_result;
        void (*end)(bio* b);
    } cases[] = {
        {"ended", 0, 0, [](bio* b) { bio_endio(b, 0); }},
        {"ended to a callback that keeps it", BIO_CALLBACK_OWNS, 0,
         [](bio* b) {
             bio_endio(b, 0);
             bio_free_chain(b);
         }},
        {"ended to its waiter", BIO_SYNC, 0,
         [](bio* b) {
             bio_endio(b, 0);
             EXPECT_EQ(bio_wait(b), 0);
             bio_free_chain(b);
         }},
        {"handed back, then dropped", 0, -KPAV_EBUSY, [](bio* b) { bio_free_chain(b); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        bdev* partition = nullptr;
        ASSERT_EQ(bdev_alloc(&partition), 0);
        partition->sector_size = 512;
        partition->channel = device_->channel;
        // Taken for the partition but submitted to device_, as a stacked device passes a chain on.
        bio* b = take(BIO_DISCARD, 0, 4, nullptr, partition);
        b->target = device_;
        b->flags = b->flags | c.flags;
        if ((c.flags & BIO_CALLBACK_OWNS) != 0) {
            b->callback = [](bio*, ULONG64, int) {};
        }
        recorder().submit_result = c.submit_result;
        EXPECT_EQ(bdev_submit_bio(b), c.submit_result);
        recorder().submit_result = 0;
        // bdev_free blocks while a chain taken for the partition is open, so it runs on its own
        // thread and must still be running after 50.
        bounded_thread freeing("bdev_free", [&] { bdev_free(&partition); });
        EXPECT_FALSE(freeing.finished_within(50)) << "freed with a chain still to end";
        // Ending the chain in the case's way is what lets the free finish and clear partition.
        c.end(b);
        freeing.join();
        EXPECT_EQ(partition, nullptr);
        EXPECT_EQ(in_use(), 0u);
    }
}

TEST_F(BioSubmitTest, ADeviceWithoutTheOperationEndsTheChain) {
    // An ops table with every slot null.
    const bdev_ops no_data_path = {};
    device_->ops = &no_data_path;
    bio* b = take(BIO_WRITE, 0, 8);
    // With no write operation the chain fails with -95 and is ended and freed, leaving no count in
    // flight.
    EXPECT_EQ(bdev_submit_bio(b), -95);
    EXPECT_EQ(device_->writes_in_flight, 0u);
    EXPECT_EQ(in_use(), 0u);
}

class BioTimingTest : public BioSubmitTest {
  protected:
    void SetUp() override {
        BioSubmitTest::SetUp();
        // Durations follow the machine clock alone from here on.
        set_clock_rate(0);
        // Durations are only measured while statistics are enabled.
        device_->stats->enabled = 1;
    }
    // A chain of `command` that takes `us` microseconds of machine time.
    void run(ULONG command, ULONG64 us, int status = 0) {
        bio* b = take(command, 0, 8);
        // Stamped here, so the measured duration is exactly the clock advanced below.
        b->start_us = kpav_get_usecs();
        b->start_tsc = kpav_read_tsc();
        ASSERT_EQ(bdev_submit_bio(b), 0);
        // Ten counter ticks per microsecond: a 400 µs run advances 4000 ticks.
        advance_clock(us * 10);
        bio_endio(b, status);
    }
};

TEST_F(BioTimingTest, CompletionsRecordTheirDurationsAndReportHighOnes) {
    ULONG64 per_us = device_->stats->ticks_per_usec;
    ASSERT_GT(per_us, 0u);
    // 300 µs × 10 = 3000 ticks; the 100 µs read stays below it, and the 400 µs and 500 µs reads go
    // over it.
    device_->stats->io[DEVSTATS_READ].threshold_ticks = 300 * 10;  // the counter runs at 10 MHz
    device_->stats->io[DEVSTATS_WRITE].threshold_ticks = 300 * 10;
    device_->stats->io[DEVSTATS_DCARD].threshold_ticks = 300 * 10;
    clear_debug_lines();
    run(BIO_READ, 100);
    EXPECT_FALSE(logged_containing("high durations"));
    run(BIO_READ, 400);
    EXPECT_TRUE(logged("dov0: We have now had 1 reads with high durations\n"));
    run(BIO_READ, 500);
    EXPECT_TRUE(logged("dov0: We have now had 2 reads with high durations\n"));
    run(BIO_WRITE, 1000);
    EXPECT_TRUE(logged("dov0: We have now had 1 writes with high durations\n"));
    run(BIO_DISCARD, 1000);
    EXPECT_TRUE(logged("dov0: We have now had 1 discards with high durations\n"));

    const devstats_io& reads = device_->stats->io[DEVSTATS_READ];
    EXPECT_EQ(reads.completions, 3u);
    // 100 + 400 + 500 = 1000 µs, or 10000 ticks, with 500 µs the longest.
    EXPECT_EQ(reads.total_ticks, 1000u * 10);
    EXPECT_EQ(reads.max_ticks, 500u * 10);
    // Each run moves 8 sectors, 8 × 512 = 4096 bytes, over three reads.
    EXPECT_EQ(reads.total_bytes, 3u * 4096);
    // A failed read counts as an error, not as a duration.
    run(BIO_READ, 100, -5);
    EXPECT_EQ(reads.errors, 1u);
    // The failed read's 100 µs is left out of total_ticks.
    EXPECT_EQ(reads.total_ticks, 1000u * 10);
}

TEST_F(BioTimingTest, DisabledStatisticsMeasureNothing) {
    device_->stats->enabled = 0;
    run(BIO_READ, 100);
    EXPECT_EQ(device_->stats->io[DEVSTATS_READ].completions, 0u);
    // The device's own byte count still grows by 8 × 512 while the statistics stay untouched.
    EXPECT_EQ(device_->read_bytes, 4096u);
}

TEST_F(BioTimingTest, TheCompletionHookGetsTheElapsedMicroseconds) {
    struct seen_t {
        ULONG64 us = 0;
    };
    // Static because the hook is a captureless lambda used as a function pointer, which can reach
    // only statics.
    static seen_t seen;
    // Only the completion slot is filled; its last argument is the elapsed microseconds.
    static const kpav_block_ops timing_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              [](bdev*, int, ULONG64, ULONG64 us) { seen.us = us; }, nullptr,
                                              nullptr};
    device_->block_ops = &timing_ops;
    // Two whole clock ticks of the coarse time.
    run(BIO_READ, 2 * time_increment / 10);
    // The hook must report exactly the microseconds run was given.
    EXPECT_EQ(seen.us, 2u * time_increment / 10);
}

}  // namespace
