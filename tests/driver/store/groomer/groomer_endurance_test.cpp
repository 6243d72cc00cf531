// Endurance: four processors write the device's capacity over many times (random 4 KiB
// overwrites, writes of mixed sizes, trims), each over a stripe of its own, on a small card whose
// log holds the capacity about one and a half times. The groomer has to keep up: no write waits
// for ever, free space never runs out and settles between the water marks once the writers stop,
// and every sector reads back what was last written to it (zeros after a trim).
//
// GROOMER_SEED replays the requests (the interleaving is the machine's); GROOMER_PASSES sets how
// many times the capacity is written (default 12), for a soak:
//   GROOMER_PASSES=200 store_tests --gtest_filter='GroomerEndurance*'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "sim/kernel/control.h"
#include "tests/driver/store/groomer/groomer_fixture.h"
#include "tests/driver/store/io/data_path_random.h"
#include "tests/support/env.h"

namespace {

using steady = std::chrono::steady_clock;
using data_path_random::decode_sector;
using data_path_random::fill_sector;

class GroomerEndurance : public GroomerTest {
  protected:
    static constexpr ULONG kWriters = 4;

    struct stripe {
        ULONG index;
        ULONG64 first;
        ULONG64 count;
        std::vector<uint64_t> version;  // per sector: the id of its last write, 0 after a trim
        std::mt19937_64 rng;
        uint64_t written = 0;           // sectors
        uint64_t slowest_us = 0;
    };

    uint64_t pick(std::mt19937_64& rng, uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(rng);
    }

    // One request of the stripe: a 4 KiB overwrite, a write of 1 to 64 sectors, or a trim.
    void one_request(stripe& s) {
        const ULONG size = device_->sector_size;
        uint64_t kind = pick(s.rng, 0, 99);
        ULONG64 count = kind < 70 ? 8 : pick(s.rng, 1, 64);
        ULONG64 offset = pick(s.rng, 0, s.count - count);
        if (kind < 70) offset &= ~7ull;
        ULONG64 start = s.first + offset;
        auto began = steady::now();
        if (kind >= 90) {
            ASSERT_EQ(discard(start, count), 0) << "trim of " << count << " at " << start;
            std::fill(s.version.begin() + (long)offset, s.version.begin() + (long)(offset + count), 0);
        } else {
            uint64_t id = next_id_.fetch_add(1);
            std::vector<UCHAR> data(count * size);
            for (ULONG64 i = 0; i < count; i++) fill_sector(&data[i * size], size, id, start + i);
            ASSERT_EQ(write(start, data), 0) << "write of " << count << " at " << start;
            std::fill(s.version.begin() + (long)offset, s.version.begin() + (long)(offset + count), id);
            s.written += count;
        }
        uint64_t us = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - began).count();
        s.slowest_us = std::max(s.slowest_us, us);
    }

    void run_writer(stripe& s, uint64_t target) {
        sim::kernel::set_current_processor(s.index);
        while (s.written < target && !HasFailure()) {
            one_request(s);
        }
    }

    // The free space, sampled while the writers run.
    void sample(std::atomic<bool>& done) {
        while (!done.load()) {
            ULONG64 free = free_packets();
            std::lock_guard<std::mutex> g(samples_mutex_);
            lowest_free_ = std::min(lowest_free_, free);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void read_back(const stripe& s) {
        const ULONG size = device_->sector_size;
        const ULONG64 chunk = 256;
        for (ULONG64 at = 0; at < s.count; at += chunk) {
            ULONG64 n = std::min(chunk, s.count - at);
            std::vector<UCHAR> out;
            ASSERT_EQ(read(s.first + at, n, &out), 0);
            for (ULONG64 i = 0; i < n; i++) {
                uint64_t found = decode_sector(&out[i * size], size, s.first + at + i);
                ASSERT_EQ(found, s.version[at + i]) << "sector " << s.first + at + i;
            }
        }
    }

    std::atomic<uint64_t> next_id_{1};
    std::mutex samples_mutex_;
    ULONG64 lowest_free_ = ~0ull;
};

TEST_F(GroomerEndurance, TheCapacityWrittenManyTimesReadsBackWhatWasLastWritten) {
    const uint64_t seed = env_number("GROOMER_SEED", std::random_device{}());
    const uint64_t passes = env_number("GROOMER_PASSES", 12);
    std::printf("replay: GROOMER_SEED=%llu GROOMER_PASSES=%llu\n", (unsigned long long)seed,
                (unsigned long long)passes);
    SCOPED_TRACE("replay: GROOMER_SEED=" + std::to_string(seed));
    const ULONG64 width = sectors() / kWriters / 8 * 8;
    std::vector<stripe> stripes(kWriters);
    for (ULONG i = 0; i < kWriters; i++) {
        stripes[i].index = i;
        stripes[i].first = i * width;
        stripes[i].count = width;
        stripes[i].version.assign(width, 0);
        stripes[i].rng.seed(seed * 1000003 + i);
    }
    const uint64_t target = passes * width;
    // The water marks alone decide how far the groomer frees space here: idle grooming, which
    // starts once a second's sample finds the writers gone, would free more on its own pace (on
    // a loaded machine it began before the needed passes had reached the high water).
    InterlockedExchange(&groomer_->idle_groom_rate, 0);
    auto began = steady::now();
    {
        std::atomic<bool> done{false};
        bounded_thread sampler("free space", [&] { sample(done); });
        std::vector<std::unique_ptr<bounded_thread>> writers;
        for (stripe& s : stripes) {
            writers.push_back(std::make_unique<bounded_thread>("writer", [&, p = &s] { run_writer(*p, target); }));
        }
        for (auto& w : writers) {
            EXPECT_TRUE(w->finished_within(200000)) << "a writer did not finish";
        }
        done.store(true);
    }
    double seconds = std::chrono::duration<double>(steady::now() - began).count();
    uint64_t written = 0;
    uint64_t slowest = 0;
    for (const stripe& s : stripes) {
        written += s.written;
        slowest = std::max(slowest, s.slowest_us);
    }
    const ULONG64 low = gc_low_water(groomer_);
    const ULONG64 high = gc_high_water(groomer_);
    std::printf("%llu sectors written (%.1f capacities) in %.1f s, slowest request %.1f ms; groomer: %lld LEBs erased, "
                "%lld packets copied; lowest free %llu packets (low water %llu, high water %llu, runway %llu)\n",
                (unsigned long long)written, (double)written / sectors(), seconds, slowest / 1000.0,
                (long long)ReadNoFence64(&groomer_->lebs_erased), (long long)ReadNoFence64(&groomer_->packets_copied),
                (unsigned long long)lowest_free_, (unsigned long long)low, (unsigned long long)high,
                (unsigned long long)ReadNoFence64(&groomer_->runway));
    EXPECT_GE(written, passes * width * kWriters);
    EXPECT_GT(ReadNoFence64(&groomer_->packets_copied), 0);
    // No writer waited for ever, and space never ran out: host writes stop at the runway they
    // keep, and the groomer's own copies take at most one LEB more of it.
    EXPECT_LT(slowest, 10000000u);
    EXPECT_GE(lowest_free_ + log_.packets_per_leb, (ULONG64)ReadNoFence64(&groomer_->runway));
    // Once the writers stop, the groomer brings free space above the high water and stops there:
    // passes chosen while it was below may still end after, each freeing at most an LEB (their
    // erases land late on a slow build, so up to three LEBs above the high water).
    ULONG64 settled = 0;
    const auto settle_began = steady::now();
    for (int i = 0; i < 6000; i++) {
        settled = free_packets();
        if (settled > high && gc_active_eb(&log_) == PAV_NO_LEB && gc_queues_empty(groomer_)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("free space settled at %llu packets in %.1f s\n", (unsigned long long)settled,
                std::chrono::duration<double>(steady::now() - settle_began).count());
    EXPECT_GT(settled, high);
    EXPECT_LE(settled, high + 3ull * log_.packets_per_leb);
    for (const stripe& s : stripes) read_back(s);
}

}  // namespace
