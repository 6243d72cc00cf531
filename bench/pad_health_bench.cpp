// One erase block's pad health pass beside the page reads it issues, on the card model whose pads
// age (no NAND delay): the pass's sample requests, its statistics, predictions and level
// searches, against the same number of plain check reads of the block's pages issued one after
// another through the same channel.
//
// "samples_per_pass" is how many sample requests a pass made; "ratio" is the pass's time over the
// baseline's (what the pass costs beyond its reads). The block is healthy: the pass calibrates,
// makes its quick check of every bank and a level search where the quick check asks for one.
//
// The data path while passes run: check reads of another block's pages one after another, first
// alone, then while a thread runs passes over the first block back to back; "ratio" is the read
// rate with passes over the rate alone (1 = the passes cost the reads nothing).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/store/log/eb_media.h"
#include "tests/driver/store/groomer/pad_health_fixture.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr USHORT bench_eb = 3;

class PadHealthRig : public pad_health_test::PadHealthTest {
  public:
    void TestBody() override {}
    bool up() {
        SetUp();
        if (HasFatalFailure()) {
            return false;
        }
        program(bench_eb);
        return !HasFatalFailure();
    }
    void down() { TearDown(); }
    void program_block(USHORT eb) { program(eb); }
    nand_dev* dev() { return channel(); }
    pad_health_context* context() { return &context_; }
};

void BM_PadHealthPassBesideItsReads(benchmark::State& state) {
    PadHealthRig rig;
    if (!rig.up()) {
        state.SkipWithError("the card did not come up");
        rig.down();
        return;
    }
    const ULONG segments = pad_health_test::rows * rig.dev()->geometry.banks;
    double pass_s = 0;
    double base_s = 0;
    ULONG64 samples = 0;
    ULONG passes = 0;
    for (auto _ : state) {
        ULONG64 before = rig.context()->figures.samples;
        auto t0 = steady::now();
        benchmark::DoNotOptimize(pad_health_pass(rig.context(), bench_eb));
        auto t1 = steady::now();
        ULONG64 made = rig.context()->figures.samples - before;
        for (ULONG64 i = 0; i < made; i++) {
            benchmark::DoNotOptimize(media_page_check_read(rig.dev(), bench_eb, (ULONG)(i * 7 % segments)));
        }
        auto t2 = steady::now();
        pass_s += std::chrono::duration<double>(t1 - t0).count();
        base_s += std::chrono::duration<double>(t2 - t1).count();
        samples += made;
        passes++;
    }
    if (passes != 0 && base_s > 0) {
        state.counters["samples_per_pass"] = (double)samples / passes;
        state.counters["pass_ms"] = pass_s * 1000 / passes;
        state.counters["reads_ms"] = base_s * 1000 / passes;
        state.counters["ratio"] = pass_s / base_s;
    }
    rig.down();
}
BENCHMARK(BM_PadHealthPassBesideItsReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadsWhilePassesRun(benchmark::State& state) {
    constexpr USHORT read_eb = 4;
    constexpr ULONG reads = 256;
    PadHealthRig rig;
    if (!rig.up()) {
        state.SkipWithError("the card did not come up");
        rig.down();
        return;
    }
    rig.program_block(read_eb);
    const ULONG segments = pad_health_test::rows * rig.dev()->geometry.banks;
    auto read_burst = [&] {
        auto t0 = steady::now();
        for (ULONG i = 0; i < reads; i++) {
            benchmark::DoNotOptimize(media_page_check_read(rig.dev(), read_eb, i * 7 % segments));
        }
        return std::chrono::duration<double>(steady::now() - t0).count();
    };
    double alone_s = 0;
    double with_s = 0;
    ULONG64 passes = 0;
    for (auto _ : state) {
        alone_s += read_burst();
        std::atomic<bool> stop{false};
        std::atomic<ULONG64> ran{0};
        std::thread passer([&] {
            while (!stop.load()) {
                pad_health_pass(rig.context(), bench_eb);
                ran++;
            }
        });
        with_s += read_burst();
        stop = true;
        passer.join();
        passes += ran.load();
    }
    if (alone_s > 0 && with_s > 0) {
        state.counters["reads_per_s_alone"] = reads * (double)state.iterations() / alone_s;
        state.counters["reads_per_s_with_passes"] = reads * (double)state.iterations() / with_s;
        state.counters["passes"] = (double)passes;
        state.counters["ratio"] = alone_s / with_s;
    }
    rig.down();
}
BENCHMARK(BM_ReadsWhilePassesRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
