// One erase block's pad health pass beside the page reads it issues, on the card model whose pads
// age (no NAND delay): the pass's sample requests, its statistics, predictions and level
// searches, against the same number of plain check reads of the block's pages issued one after
// another through the same channel.
//
// "samples_per_pass" is how many sample requests a pass made; "ratio" is the pass's time over the
// baseline's (what the pass costs beyond its reads). The block is healthy: the pass calibrates,
// makes its quick check of every bank and a level search where the quick check asks for one.

#include <benchmark/benchmark.h>

#include <chrono>

#include "driver/log/eb_media.h"
#include "tests/driver/log/pad_health_fixture.h"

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

}  // namespace
