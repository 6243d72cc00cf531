// The data device's room with its groomer at work on a small card model: a sparse disk refuses
// new sectors past its room at once, then takes the writes that follow into its margin, and
// takes rewrites, trims and the store's own records however full it is (at DISPATCH_LEVEL too);
// writers at once never pass it together and every chain gives its hold back, and each shortage
// is told once; a disk short of erased space whose blocks each hold
// a little dead data still takes its rewrites, and a writer that comes to wait after a trim
// wakes the selector that found nothing before it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver/store/io/bdev_room.h"
#include "driver/store/map/lrbtree.h"
#include "tests/driver/store/groomer/groomer_fixture.h"

namespace {

using namespace std::chrono_literals;

// A sparse disk of 2^20 sectors on a card with room for some 37,000.
class RoomTest : public GroomerTest {
  protected:
    ULONG64 sectors() const override { return 1ull << 20; }
    ULONG64 format_capacity() const override { return 20000; }
    void SetUp() override {
        format_.sparse = 1;
        GroomerTest::SetUp();
    }
    ULONG64 mapped() { return lrbtree_mapped_keys(mdt_.map); }
    // Writes new sectors from `start` in 64-sector writes up to `end`.
    void fill(ULONG64 start, ULONG64 end) {
        for (ULONG64 s = start; s < end; s += 64) {
            ULONG64 n = std::min<ULONG64>(64, end - s);
            ASSERT_EQ(write(s, pattern(s, n, 1)), 0) << "sector " << s;
        }
    }
};

// Lines of the log's two shortage messages: the first refusal at the room, and the margin used up.
const char* const room_line = "sectors mapped over ";
const char* const margin_line = "past the room is used too";

TEST_F(RoomTest, NewSectorsPastTheRoomAndItsMarginAreRefusedRewritesAndTrimsPass) {
    const ULONG64 room = bdev_room(device_);
    const ULONG64 margin = bdev_room_margin(device_);
    ASSERT_GT(room, 20000u);
    ASSERT_LT(room, sectors());
    ASSERT_GT(margin, 300u);
    ASSERT_NO_FATAL_FAILURE(fill(0, room - 100));
    ASSERT_EQ(mapped(), room - 100);
    struct step {
        const char* what;
        ULONG64 start, count;
        int status;
        ULONG64 mapped_after;
        size_t room_lines, margin_lines;  // shortages told so far
    } steps[] = {
        {"200 new sectors: the first refusal", room, 200, -28, room - 100, 1, 0},
        {"a rewrite of 2048 sectors", 0, 2048, 0, room - 100, 1, 0},
        {"the 200 new sectors again: the margin is open", room, 200, 0, room + 100, 1, 0},
        {"the rest of the margin", room + 200, margin - 100, 0, room + margin, 1, 0},
        {"one new sector: the margin is used", room + 100 + margin, 1, -28, room + margin, 1, 1},
        {"a rewrite at the top", room + margin - 64, 164, 0, room + margin, 1, 1},
        {"another new sector: told once", room + 100 + margin, 1, -28, room + margin, 1, 1},
    };
    for (const step& s : steps) {
        EXPECT_EQ(write(s.start, pattern(s.start, s.count, 2)), s.status) << s.what;
        EXPECT_EQ(mapped(), s.mapped_after) << s.what;
        EXPECT_EQ(count_lines(room_line), s.room_lines) << s.what;
        EXPECT_EQ(count_lines(margin_line), s.margin_lines) << s.what;
    }
    const std::string sizes = " of " + std::to_string(sectors()) + " sectors mapped";
    EXPECT_TRUE(logged("dov0: out of space: " + std::to_string(room - 100) + sizes + " over " + std::to_string(room) +
                       " of physical room; trim or format larger (a margin of " + std::to_string(margin) +
                       " sectors is kept for the writes that follow, such as a file system's repair; before a "
                       "repair that may need more, trim, or copy the disk off and repair the copy)\n"));
    EXPECT_TRUE(logged("dov0: out of space: the margin of " + std::to_string(margin) + " sectors past the room is used "
                       "too (" + std::to_string(room + margin) + sizes + "); trim, or copy the disk off and repair "
                       "the copy\n"));

    // A trim that leaves the map past its room frees margin: its end is told again.
    ASSERT_EQ(discard(1000, 64), 0);
    EXPECT_EQ(write(room + 100 + margin, pattern(room + 100 + margin, 64, 3)), 0);
    EXPECT_EQ(write(room + 164 + margin, pattern(room + 164 + margin, 1, 3)), -28);
    EXPECT_EQ(count_lines(margin_line), 2u);
    EXPECT_EQ(count_lines(room_line), 1u);

    // A trim that takes the map below the room ends the shortage: new sectors take the room
    // given back, and the next refusal at the room is told again and opens the margin again.
    ASSERT_EQ(discard(2000, margin + 64), 0);
    EXPECT_EQ(mapped(), room - 64);
    EXPECT_EQ(write(room + 1000 + margin, pattern(room + 1000 + margin, 64, 4)), 0);
    EXPECT_EQ(write(room + 1064 + margin, pattern(room + 1064 + margin, 1, 4)), -28);
    EXPECT_EQ(count_lines(room_line), 2u);
    EXPECT_EQ(write(room + 1064 + margin, pattern(room + 1064 + margin, 1, 4)), 0) << "the margin opened again";

    std::vector<UCHAR> back;
    ASSERT_EQ(read(room + margin - 64, 228, &back), 0);
    std::vector<UCHAR> want = pattern(room + margin - 64, 164, 2);
    std::vector<UCHAR> added = pattern(room + 100 + margin, 64, 3);
    want.insert(want.end(), added.begin(), added.end());
    EXPECT_EQ(back, want);
    EXPECT_EQ(data_.room_keys, 0u) << "every write gave back what it held";
}

// The store's own records (a partition's descriptor, in the map's reserved range) are written
// however full the disk: the keep-back covers them.
TEST_F(RoomTest, TheStoresOwnRecordsAreWrittenOnAFullDisk) {
    const ULONG64 room = bdev_room(device_);
    const ULONG64 margin = bdev_room_margin(device_);
    ASSERT_NO_FATAL_FAILURE(fill(0, room));
    ASSERT_EQ(write(room, pattern(room, 1, 1)), -28);
    ASSERT_NO_FATAL_FAILURE(fill(room, room + margin));
    ASSERT_EQ(write(room + margin, pattern(room + margin, 1, 1)), -28);
    const ULONG64 record = 0x00FFFFFFFAF5C000ull;  // a partition descriptor's slot
    std::vector<UCHAR> sector = pattern(record, 1, 7);
    dma_visible dma(sector);
    EXPECT_EQ(submit_wait(take(BIO_WRITE, record, 1, sector.data())), 0);
    EXPECT_EQ(mapped(), room + margin + 1);
}

// A write submitted at DISPATCH_LEVEL near the room counts its sectors as exactly as one below
// it: a rewrite of mapped sectors passes, new sectors past the room do not.
TEST_F(RoomTest, AtDispatchLevelRewritesPassAndNewSectorsAreCounted) {
    const ULONG64 room = bdev_room(device_);
    ASSERT_NO_FATAL_FAILURE(fill(0, room - 100));
    auto at_dispatch = [&](ULONG64 start, ULONG64 count) {
        std::vector<UCHAR> data = pattern(start, count, 5);
        dma_visible dma(data);
        bio* b = take(BIO_WRITE, start, count, data.data());
        InterlockedOr(&b->flags, BIO_SYNC | BIO_NO_WAIT);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        int rc = bdev_submit_bio(b);
        KeLowerIrql(old);
        if (rc == -28 || rc == -16) {
            bio_free_chain(b);
            return rc;
        }
        rc = bio_wait(b);
        bio_free_chain(b);
        return rc;
    };
    EXPECT_EQ(at_dispatch(1000, 2048), 0) << "a rewrite larger than the room left";
    EXPECT_EQ(at_dispatch(room - 150, 100), 0) << "50 rewritten, 50 new";
    EXPECT_EQ(mapped(), room - 50);
    EXPECT_EQ(at_dispatch(room - 100, 150), -28) << "50 rewritten, 100 new: past the room";
    EXPECT_EQ(mapped(), room - 50);
    std::vector<UCHAR> back;
    ASSERT_EQ(read(1000, 2048, &back), 0);
    EXPECT_EQ(back, pattern(1000, 2048, 5));
    EXPECT_EQ(data_.room_keys, 0u);
}

// A chain the throttle refuses after the room held its new sectors gives them back: a card in
// reduced-write mode refuses a writer that may not wait, and must not leak room each time.
TEST_F(RoomTest, AChainTheThrottleRefusesGivesItsHoldBack) {
    const ULONG64 room = bdev_room(device_);
    ASSERT_NO_FATAL_FAILURE(fill(0, room - 1000));
    InterlockedExchange(&data_.levels[BDEV_RO_THERMAL], (LONG)BDEV_WRITE_REDUCED);
    bdev_update_read_only(device_);
    ASSERT_EQ(bdev_write_mode(device_), (ULONG)BDEV_WRITE_REDUCED);
    auto no_wait = [&](ULONG64 start, ULONG64 count) {
        std::vector<UCHAR> data = pattern(start, count, 6);
        dma_visible dma(data);
        bio* b = take(BIO_WRITE, start, count, data.data());
        InterlockedOr(&b->flags, BIO_NO_WAIT);
        return submit_wait(b);
    };
    int busy = 0;
    for (int i = 0; i < 50 && busy == 0; i++) {
        int rc = no_wait(room - 1000 + 10 * i, 10);
        ASSERT_TRUE(rc == 0 || rc == -16) << rc;
        busy += rc == -16 ? 1 : 0;
    }
    ASSERT_GT(busy, 0) << "the throttle refused no writer";
    EXPECT_EQ(data_.room_keys, 0u) << "the refused chain kept its hold";
    InterlockedExchange(&data_.levels[BDEV_RO_THERMAL], 0);
    bdev_update_read_only(device_);
    // Every sector of the room can still be written.
    ASSERT_NO_FATAL_FAILURE(fill(room - 1000, room));
    EXPECT_EQ(mapped(), room);
}

// Writers on many processors at once, each filling a region of its own: together they stop at
// the room and its margin, not past them, and not well before.
TEST_F(RoomTest, WritersAtOnceStopAtTheRoomTogether) {
    const ULONG64 room = bdev_room(device_);
    const ULONG64 margin = bdev_room_margin(device_);
    constexpr ULONG writers = 8;
    constexpr ULONG64 run = 16;
    const ULONG64 region = room / 4;  // twice the room between them
    std::atomic<ULONG64> refused{0};
    std::vector<std::thread> threads;
    for (ULONG w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            sim::kernel::set_current_processor(w % 4);
            const ULONG64 base = w * region;
            int refusals = 0;  // a writer goes on after the first: it may be the one that opened the margin
            for (ULONG64 s = base; s + run <= base + region; s += run) {
                int rc = write(s, pattern(s, run, 1));
                if (rc == -28 && ++refusals == 2) {
                    refused++;
                    return;
                }
                EXPECT_TRUE(rc == 0 || rc == -28) << "sector " << s << ": " << rc;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(refused.load(), 0u) << "the writers met the room";
    EXPECT_LE(mapped(), room + margin);
    EXPECT_GT(mapped() + writers * run, room + margin) << "refused while there was room";
    EXPECT_EQ(data_.room_keys, 0u);
}

// Rewrites, trims and new writes near the room at once: the map never holds more than the room
// and its margin (a trim racing a rewrite's count must not let the rewrite map its sectors
// unheld), and every chain gives back exactly what it held, so that once they end the whole room
// and margin can still be written, to the last sector.
TEST_F(RoomTest, RewritesTrimsAndNewWritesAtOnceGiveBackEveryHold) {
    const ULONG64 room = bdev_room(device_);
    const ULONG64 margin = bdev_room_margin(device_);
    const ULONG64 base = room - 2000;
    ASSERT_NO_FATAL_FAILURE(fill(0, base));
    std::atomic<bool> writing{true};
    std::atomic<ULONG64> most{0};
    std::vector<std::thread> threads;
    for (ULONG w = 0; w < 3; w++) {
        // Chains half rewritten, half new: each straddles the end of what is mapped.
        threads.emplace_back([&, w] {
            sim::kernel::set_current_processor(w);
            for (ULONG64 s = base - 32 + 1000 * w; s < base + 1000 * (w + 1); s += 32) {
                int rc = write(s, pattern(s, 64, 2));
                EXPECT_TRUE(rc == 0 || rc == -28) << rc;
            }
        });
    }
    for (ULONG w = 0; w < 3; w++) {
        // Rewrites of 2048 sectors, and (the last thread) trims of the same ranges: a rewrite of a
        // range trimmed under it maps new sectors, and may find no room.
        threads.emplace_back([&, w] {
            sim::kernel::set_current_processor(3 + w);
            ULONG64 x = 12345 + w;
            while (writing) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                ULONG64 s = ((x >> 33) % 8) * 2048;
                int rc = w == 2 ? discard(s, 2048) : write(s, pattern(s, 2048, 3));
                EXPECT_TRUE(rc == 0 || (w != 2 && rc == -28)) << "at " << s << ": " << rc;
            }
        });
    }
    std::thread watch([&] {
        while (writing) {
            ULONG64 now = mapped();
            if (now > most) most = now;
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < 3; t++) threads[t].join();
    writing = false;
    for (size_t t = 3; t < threads.size(); t++) threads[t].join();
    watch.join();
    EXPECT_LE(most.load(), room + margin) << "the map held more than the room and its margin";
    EXPECT_LE(mapped(), room + margin);
    EXPECT_EQ(data_.room_keys, 0u);
    EXPECT_EQ(data_.room_shards, 0u);
    // The rest, one sector at a time at the end: refused exactly at the room and its margin.
    ULONG64 s = 2 * room;
    int refusals = 0;
    while (mapped() < room + margin) {
        int rc = write(s, pattern(s, 1, 4));
        if (rc == -28 && refusals++ == 0 && mapped() >= room) {
            continue;  // the first refusal at the room, when the writers above met none: it opens the margin
        }
        ASSERT_EQ(rc, 0) << "refused at " << mapped() << " of " << room << " + " << margin;
        s++;
    }
    EXPECT_EQ(write(s, pattern(s, 1, 4)), -28);
    EXPECT_EQ(mapped(), room + margin);
}

// A disk larger than what its card holds once the erased space the writes leave is kept (not a
// sparse one, so that nothing but erased space stops its writes; not so large that the wear
// levels take it read-only), filled until its writes find no erased space and nothing dead.
class ShortOfSpaceTest : public GroomerTest {
  protected:
    ULONG64 sectors() const override { return 50000; }
    // The selector's look at the oldest LEB comes once an hour: it wakes only when asked.
    bool start_agents() const override { return false; }
    void SetUp() override {
        GroomerTest::SetUp();
        if (HasFatalFailure()) return;
        InterlockedExchange(&groomer_->oldest_leb_interval, 3600 * 1000);
        tune_groomer();
        start_groomer();
    }
    // Settings the selector reads without a lock, made before its thread starts: the normal
    // selection's reserve above the dead data these tests leave in a block.
    virtual void tune_groomer() { groomer_->normal_reserve = 600; }
    // Writes 64-sector runs from sector 0 until one is refused: the sectors written.
    ULONG64 fill_until_refused() {
        ULONG64 s = 0;
        for (; s + 64 <= sectors(); s += 64) {
            int rc = bounded_write(s, 64, 1);
            if (rc != 0) {
                EXPECT_EQ(rc, -28) << "sector " << s;
                break;
            }
        }
        EXPECT_LT(s + 64, sectors()) << "the card took the whole disk";
        return s;
    }
    // A write on a thread of its own, given 30 s: its status. One that waits on is a failure,
    // and is let end (the selection's reserve back to 1, the selector poked, the trim test's
    // pacing back), to be joined.
    int bounded_write(ULONG64 start, ULONG64 count, UCHAR seed) {
        std::future<int> done = std::async(std::launch::async, [this, start, count, seed] {
            sim::kernel::set_current_processor(1);
            return write(start, pattern(start, count, seed));
        });
        if (done.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "a write at sector " << start << " waits on";
            unstick();
        }
        return done.get();
    }
    // Lets a stuck write end, to be joined: once the test has failed (the selector reads these
    // without a lock).
    void unstick() {
        groomer_->normal_reserve = 1;
        groomer_->pacing_ms[GC_PACE_IDLE_NONE] = 100;
        InterlockedExchange(&groomer_->oldest_leb_interval, 1000);
        groomer_poke_gselect(groomer_);
    }
};

// Every block a little dead data, less than the normal selection's reserve: a writer short of
// erased space waits for the groomer, which then takes the block with the most dead data.
TEST_F(ShortOfSpaceTest, ALittleDeadDataInEveryBlockStillMakesRoom) {
    const ULONG64 filled = fill_until_refused();
    // 100 sectors trimmed in each stretch of a little less than a block's data, then 100 beside
    // them rewritten: each block holds at most two stretches' 400 dead packets.
    const ULONG64 stride = log_.packets_per_leb - 64;
    for (ULONG64 s = 10; s + 300 <= filled; s += stride) {
        ASSERT_EQ(discard(s, 100), 0);
    }
    for (ULONG64 s = 150; s + 100 <= filled; s += stride) {
        ASSERT_EQ(bounded_write(s, 100, 2), 0) << "sector " << s;
    }
    EXPECT_GT(ReadNoFence64(&groomer_->lebs_erased), 0);
    std::vector<UCHAR> back;
    ASSERT_EQ(read(stride + 150, 100, &back), 0);
    EXPECT_EQ(back, pattern(stride + 150, 100, 2));
}

// The orderly stop's compaction on such a disk: with no writer waiting, the compaction itself
// counts as pressure, so the groomer takes the blocks with the most dead data and the metadata
// get their room at once (not after the compaction's time-out, with nothing saved).
TEST_F(ShortOfSpaceTest, TheStopsCompactionTakesALittleDeadDataFromEveryBlock) {
    const ULONG64 filled = fill_until_refused();
    const ULONG64 stride = log_.packets_per_leb - 64;
    for (ULONG64 s = 10; s + 300 <= filled; s += stride) {
        ASSERT_EQ(discard(s, 100), 0);
    }
    const LONG saved_timeout = compaction_timeout_ms;
    compaction_timeout_ms = 20000;  // a bound for the test: the groomer makes the room well within it
    ASSERT_NE(kpav_state_change(&log_.state, PAV_LOG_COMPACTION, 1, PAV_LOG_RUNNING), 0);
    const ULONG64 wanted = free_packets() + log_.packets_per_leb / 4;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(gc_make_room_for_metadata(&log_, wanted), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
    compaction_timeout_ms = saved_timeout;
    EXPECT_GE(free_packets(), wanted);
    EXPECT_EQ(count_lines("Failed to reclaim"), 0u) << "after " << took << " s";
}

// Nothing the selector takes (here its reserve is above what padding leaves in a block): it
// finds nothing and sleeps, for an hour here. A trim then leaves whole blocks dead, which tells
// the selector nothing; a writer short of erased space that comes to wait does, and goes on.
class SleepingSelectorTest : public ShortOfSpaceTest {
  protected:
    void tune_groomer() override {
        ShortOfSpaceTest::tune_groomer();
        groomer_->pacing_ms[GC_PACE_IDLE_NONE] = 3600 * 1000;
    }
};

TEST_F(SleepingSelectorTest, AWriterThatWaitsWakesTheSelectorAfterATrim) {
    const ULONG64 filled = fill_until_refused();
    groomer_poke_gselect(groomer_);
    std::this_thread::sleep_for(200ms);  // its round finds nothing
    ASSERT_TRUE(gc_queues_empty(groomer_));
    ASSERT_EQ(discard(filled / 2, 4 * log_.packets_per_leb), 0);
    ASSERT_EQ(bounded_write(0, 64, 2), 0);
    std::vector<UCHAR> back;
    ASSERT_EQ(read(0, 64, &back), 0);
    EXPECT_EQ(back, pattern(0, 64, 2));
}

}  // namespace
