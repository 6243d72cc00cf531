// The data device's room with its groomer at work on a small card model: a sparse disk refuses
// new sectors past its room at once and takes rewrites and trims, writers at once never pass it
// together, and each shortage is told once; a disk short of erased space whose blocks each hold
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

TEST_F(RoomTest, NewSectorsPastTheRoomAreRefusedRewritesAndTrimsPass) {
    const ULONG64 room = bdev_room(device_);
    ASSERT_GT(room, 20000u);
    ASSERT_LT(room, sectors());
    ASSERT_NO_FATAL_FAILURE(fill(0, room - 100));
    ASSERT_EQ(mapped(), room - 100);
    const std::string line = "dov0: out of space: ";
    const std::string tail =
        " sectors mapped over " + std::to_string(room) + " of physical room; trim or format larger\n";
    struct step {
        const char* what;
        ULONG64 start, count;
        int status;
        ULONG64 mapped_after;
        size_t lines_after;  // shortages told so far
    } steps[] = {
        {"200 new sectors", room, 200, -28, room - 100, 1},
        {"a rewrite of 2048 sectors", 0, 2048, 0, room - 100, 1},
        {"64 rewritten, 100 new: the room exactly", room - 164, 164, 0, room, 1},
        {"one new sector", room, 1, -28, room, 1},
        {"a rewrite at the room", room - 164, 164, 0, room, 1},
    };
    for (const step& s : steps) {
        EXPECT_EQ(write(s.start, pattern(s.start, s.count, 2)), s.status) << s.what;
        EXPECT_EQ(mapped(), s.mapped_after) << s.what;
        EXPECT_EQ(count_lines(line), s.lines_after) << s.what;
    }
    EXPECT_TRUE(logged(line + std::to_string(room - 100) + " of " + std::to_string(sectors()) + tail));

    // A trim passes and gives room back: new sectors take it, and the next shortage is told.
    ASSERT_EQ(discard(1000, 64), 0);
    EXPECT_EQ(mapped(), room - 64);
    ASSERT_EQ(write(room, pattern(room, 64, 3)), 0);
    EXPECT_EQ(write(room + 64, pattern(room + 64, 1, 3)), -28);
    EXPECT_EQ(count_lines(line), 2u);
    EXPECT_TRUE(logged(line + std::to_string(room) + " of " + std::to_string(sectors()) + tail));
    std::vector<UCHAR> back;
    ASSERT_EQ(read(room - 164, 228, &back), 0);
    std::vector<UCHAR> want = pattern(room - 164, 164, 2);
    std::vector<UCHAR> added = pattern(room, 64, 3);
    want.insert(want.end(), added.begin(), added.end());
    EXPECT_EQ(back, want);
    EXPECT_EQ(data_.room_keys, 0u) << "every write gave back what it held";
}

// Writers on many processors at once, each filling a region of its own: together they stop at
// the room, not past it, and not well before it.
TEST_F(RoomTest, WritersAtOnceStopAtTheRoomTogether) {
    const ULONG64 room = bdev_room(device_);
    constexpr ULONG writers = 8;
    constexpr ULONG64 run = 16;
    const ULONG64 region = room / 4;  // twice the room between them
    std::atomic<ULONG64> refused{0};
    std::vector<std::thread> threads;
    for (ULONG w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            sim::kernel::set_current_processor(w % 4);
            const ULONG64 base = w * region;
            for (ULONG64 s = base; s + run <= base + region; s += run) {
                int rc = write(s, pattern(s, run, 1));
                if (rc == -28) {
                    refused++;
                    return;
                }
                EXPECT_EQ(rc, 0) << "sector " << s;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(refused.load(), 0u) << "the writers met the room";
    EXPECT_LE(mapped(), room);
    EXPECT_GT(mapped() + writers * run, room) << "refused while there was room";
    EXPECT_EQ(data_.room_keys, 0u);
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
