// The metadata load of a data log at attach, on the card model (no NAND delay), beside a memcpy
// of the same media bytes:
//   BM_Rescan/<collector> (0 direct, 1 reverse map, 2 reverse sort): a log of ten 3.5 MiB LEBs filled
//     through the data device (runs of 64 sectors at random places, overwrites, trims) and cut by
//     the power; each iteration restarts the card on those media and times the rescan alone. The
//     rescan reads each closed LEB's index record and walks only the LEB the log ends in entry by
//     entry; BM_Rescan/3 (direct) marks every index record unusable first, so that the log reader
//     walks every LEB entry by entry;
//   BM_CleanLoad: such a log written in runs of 16 sectors (a larger map) and stopped cleanly, its
//     map saved; each iteration times the load of the saved metadata.
//
// What they report:
//   media_MBps        MB of the log's media (the LEBs' written packets; for the clean load, the
//                     saved metadata's) per second of host processor time: the process's, less
//                     the card model's engine thread (the card's work is not the host's), so per
//                     host processor;
//   thread_MBps       the same per second of the loading thread's own processor time (the
//                     reads' completions run on other threads);
//   wall_MBps         the same per second of wall time;
//   memcpy_MBps       a memcpy of the same bytes, timed by the thread's processor time;
//   ratio             load host time / memcpy time;
//   bytes_per_sector  (rescans) the most pool the process held during the load above what it
//                     held before it, per sector mapped after it (the peak of three untimed loads,
//                     from the pool's own high-water mark).
//
// With VELKOR_BENCH_SMOKE set (the test suite's run that shows the benchmarks work) the log holds
// two LEBs and the peak is taken from one load.
//
// Each benchmark boots a machine and a card of its own and leaves nothing behind (it runs before
// the forward map's benchmarks, which keep their machine to the end: file order).

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/smoke.h"
#include "driver/pipeline/ebinfo.h"
#include "sim/card/card.h"
#include "sim/kernel/control.h"
#include "tests/driver/store/recovery/rescan_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// The rescan fixture outside a test, on larger erase blocks.
class LoadRig : public RescanTest {
  public:
    ULONG rows() const override { return 64; }
    ULONG64 sectors() const override { return 1ull << 20; }
    void TestBody() override {}

    // Fills the log while more than six LEBs of erased space are left (writes keep a reserve, and
    // nothing reclaims space here), then stops it cleanly or cuts the power.
    bool up(int collector, bool clean, ULONG64 run) {
        SetUp();
        if (HasFatalFailure()) return false;
        rmap_limit_mib_ = collector == 1 ? 3100 : 0;
        rsort_limit_mib_ = collector == 2 ? 256 : 0;
        std::mt19937 rng(11);
        std::vector<UCHAR> data = pattern(0, run, 7);
        dma_visible dma(data);
        const ULONG64 left = (bench::smoke_run() ? 13ull : 6ull) * log_.packets_per_leb;
        for (ULONG n = 0; datalog_erased_space_now(&log_) > left; n++) {
            ULONG64 start = rng() % (sectors() - run);
            if (submit_wait(take(BIO_WRITE, start, run, data.data())) != 0) return false;
            if (n % 64 == 63 && discard(rng() % (sectors() - 256), 1 + rng() % 256) != 0) return false;
        }
        if (durable_flush() != 0) return false;
        const ULONG p = packet();
        for (USHORT leb = log_.head_leb; leb != PAV_NO_LEB; leb = log_.lebs[leb].next) {
            media += leb == log_.append_leb ? (log_.written_pos >> 32) * p : (ULONG64)datalog_leb_capacity(&log_, leb) * p;
        }
        if (clean) {
            if (save() != 0) return false;
            // The saved metadata: its blocks' packets.
            media = (ULONG64)find_entries([](const spot& s) { return s.opcode == LOG_OP_MD_BLOCK; }).size() * p;
        } else {
            if (collector == 3) {
                // Every closed LEB's index record marked unusable (flags bit 0 at byte 12).
                for (USHORT leb = log_.head_leb; leb != log_.append_leb; leb = log_.lebs[leb].next) {
                    poke(leb, ebinfo_stride_limit(channel(), leb, &ebinfo_table(channel())->layout) + 12, 1);
                }
            }
            cut_power();
        }
        return !HasFatalFailure();
    }
    void down() { TearDown(); }

    ULONG64 mapped() {
        ULONG64 count = 0;
        lrbtree_range range{};
        lrbtree_enumerate(mdt_.map, &range, &lrbtree_count_mapped, &count, 0, 0, sectors());
        return count;
    }

    // One load on the media as the stop left them: its host and wall seconds. The point stays
    // closed, so that the media stay as they are.
    int load(double* host, double* thread, double* wall) {
        double host0 = 0, thread0 = 0, wall0 = 0;
        int rc = reload([&] {
            host0 = seconds(CLOCK_PROCESS_CPUTIME_ID) - model_->engine_cpu_seconds();
            thread0 = seconds(CLOCK_THREAD_CPUTIME_ID);
            wall0 = seconds(CLOCK_MONOTONIC);
        });
        *host = seconds(CLOCK_PROCESS_CPUTIME_ID) - model_->engine_cpu_seconds() - host0;
        *thread = seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
        *wall = seconds(CLOCK_MONOTONIC) - wall0;
        return rc;
    }
    // The most pool held during a load above what was held before it.
    ULONG64 load_peak_bytes() {
        ULONG64 base = 0;
        int rc = reload([&] {
            base = sim::kernel::pool_bytes_outstanding();
            sim::kernel::pool_reset_peak();
        });
        return rc == 0 ? sim::kernel::pool_peak_bytes() - base : 0;
    }

    const md_store& outcome() const { return load_; }

    ULONG64 media = 0;
};

void report(benchmark::State& state, LoadRig& rig, double host, double thread, double wall) {
    std::vector<UCHAR> source(rig.media, 0x5A);
    std::vector<UCHAR> dest(rig.media);
    double copy = 0;
    for (int i = 0; i < 3; i++) {
        double t0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        std::memcpy(dest.data(), source.data(), source.size());
        benchmark::DoNotOptimize(dest.data());
        copy += seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    }
    copy /= 3;
    const double n = (double)state.iterations();
    state.counters["media_MBps"] = host > 0 ? (double)rig.media * n / host / 1e6 : 0;
    state.counters["thread_MBps"] = thread > 0 ? (double)rig.media * n / thread / 1e6 : 0;
    state.counters["wall_MBps"] = wall > 0 ? (double)rig.media * n / wall / 1e6 : 0;
    state.counters["memcpy_MBps"] = copy > 0 ? (double)rig.media / copy / 1e6 : 0;
    state.counters["ratio"] = copy > 0 ? host / n / copy : 0;
    state.counters["media_MB"] = (double)rig.media / 1e6;
}

// The timed loads of a benchmark, each as `expected` says it went, and their report.
void time_loads(benchmark::State& state, LoadRig& rig, const std::function<bool(const md_store&)>& expected) {
    double host = 0, thread = 0, wall = 0;
    for (auto _ : state) {
        double h = 0, t = 0, w = 0;
        if (rig.load(&h, &t, &w) != 0 || !expected(rig.outcome())) {
            state.SkipWithError("the load failed or went another way");
            break;
        }
        host += h;
        thread += t;
        wall += w;
    }
    report(state, rig, host, thread, wall);
}

void BM_Rescan(benchmark::State& state) {
    LoadRig rig;
    if (!rig.up((int)state.range(0), false, 64)) {
        state.SkipWithError("the log could not be filled");
        rig.down();
        return;
    }
    time_loads(state, rig, [&](const md_store& load) {
        return load.rescanned == 1 && load.rebuild_mode == state.range(0) % 3;
    });
    // The peak of three loads: a sampler that missed a short-lived collector's peak once sees it
    // in another.
    ULONG64 peak = 0;
    for (int i = 0; i < (bench::smoke_run() ? 1 : 3); i++) {
        ULONG64 once = rig.load_peak_bytes();
        peak = once > peak ? once : peak;
    }
    ULONG64 mapped = rig.mapped();
    state.counters["bytes_per_sector"] = mapped != 0 ? (double)peak / (double)mapped : 0;
    state.counters["mapped_sectors"] = (double)mapped;
    rig.down();
}
BENCHMARK(BM_Rescan)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CleanLoad(benchmark::State& state) {
    LoadRig rig;
    if (!rig.up(0, true, 16)) {
        state.SkipWithError("the log could not be filled and saved");
        rig.down();
        return;
    }
    time_loads(state, rig, [](const md_store& load) { return load.rescanned == 0; });
    rig.down();
}
BENCHMARK(BM_CleanLoad)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
