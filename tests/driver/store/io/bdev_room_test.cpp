// The data device's room with its groomer at work on a small card model: a sparse disk refuses
// new sectors past its room at once and takes rewrites and trims, writers at once never pass it
// together, and each shortage is told once; a disk short of erased space whose blocks each hold
// a little dead data still takes its rewrites, and a writer that waits goes on when a trim
// gives the groomer something to take.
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
#include "tests/driver/store/io/block_test_support.h"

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
    // Writes 64-sector runs from sector 0 until one is refused: the sectors written.
    ULONG64 fill_until_refused() {
        ULONG64 s = 0;
        for (; s + 64 <= sectors(); s += 64) {
            int rc = write(s, pattern(s, 64, 1));
            if (rc != 0) {
                EXPECT_EQ(rc, -28) << "sector " << s;
                break;
            }
        }
        EXPECT_LT(s + 64, sectors()) << "the card took the whole disk";
        return s;
    }
    // Runs a write on a thread of its own: its status, or 1 while it has not ended.
    std::future<int> write_apart(ULONG64 start, ULONG64 count, UCHAR seed) {
        return std::async(std::launch::async, [this, start, count, seed] {
            sim::kernel::set_current_processor(1);
            return write(start, pattern(start, count, seed));
        });
    }
};

// Every block a little dead data, less than the normal selection's reserve: a writer short of
// erased space waits for the groomer, which then takes the block with the most dead data.
TEST_F(ShortOfSpaceTest, ALittleDeadDataInEveryBlockStillMakesRoom) {
    groomer_->normal_reserve = 600;
    const ULONG64 filled = fill_until_refused();
    // 100 sectors trimmed in each stretch of a little less than a block's data, then 100 beside
    // them rewritten: each block holds at most two stretches' 400 dead packets.
    const ULONG64 stride = log_.packets_per_leb - 64;
    for (ULONG64 s = 10; s + 300 <= filled; s += stride) {
        ASSERT_EQ(discard(s, 100), 0);
    }
    for (ULONG64 s = 150; s + 100 <= filled; s += stride) {
        std::future<int> rewrite = write_apart(s, 100, 2);
        ASSERT_EQ(rewrite.wait_for(30s), std::future_status::ready) << "a rewrite at sector " << s << " waits on";
        ASSERT_EQ(rewrite.get(), 0) << "sector " << s;
    }
    EXPECT_GT(ReadNoFence64(&groomer_->lebs_erased), 0);
    std::vector<UCHAR> back;
    ASSERT_EQ(read(stride + 150, 100, &back), 0);
    EXPECT_EQ(back, pattern(stride + 150, 100, 2));
}

// Nothing dead anywhere: the selector finds nothing and sleeps (here for an hour), while a writer
// waits behind a reservation held elsewhere. A trim makes a victim: the waiting writer asks the
// selector again and goes on.
TEST_F(ShortOfSpaceTest, AWaitingWriterGoesOnOnceATrimMakesAVictim) {
    const ULONG64 filled = fill_until_refused();
    groomer_->pacing_ms[GC_PACE_IDLE_NONE] = 3600 * 1000;
    kpav_spin_lock(&data_.throttle_lock);
    data_.reserved = 1;  // a write in flight elsewhere: room may come, the writer waits
    kpav_spin_unlock(&data_.throttle_lock);
    std::future<int> rewrite = write_apart(0, 64, 2);
    EXPECT_EQ(rewrite.wait_for(300ms), std::future_status::timeout) << "the writer waits";
    ASSERT_EQ(discard(filled / 2, 4 * log_.packets_per_leb), 0);
    bool went_on = rewrite.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(went_on) << "the writer still waits after the trim";
    if (!went_on) {
        groomer_->pacing_ms[GC_PACE_IDLE_NONE] = 100;  // let it end, to be joined
        groomer_poke_gselect(groomer_);
    }
    EXPECT_EQ(rewrite.get(), 0);
    give_back_reservation(&data_, 1);
    std::vector<UCHAR> back;
    ASSERT_EQ(read(0, 64, &back), 0);
    EXPECT_EQ(back, pattern(0, 64, 2));
}

}  // namespace
