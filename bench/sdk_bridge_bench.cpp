// The SDK bridge's forwarding: a getter called through the bridge (owner lookup among N live
// handles, then the call through the owner's interface) beside the same getter called directly
// in the owning SDK library, in the same run. "ratio" is forwarded / direct; "ns_overhead" the
// difference per call. With an ordered map the overhead grows with log N, not with N.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdk_bridge/src/bridge.h"
#include "tests/support/built_paths.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

double ns_between(steady::time_point a, steady::time_point b) {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

void BM_ForwardedGetter(benchmark::State& state) {
    const auto handles = (int)state.range(0);
    fs::path root = fs::temp_directory_path() / ("zelt-bridge-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "x64_SDK_Release");
    fs::create_directories(root / "work");
    fs::path library = root / "x64_SDK_Release" / "zelt_4.dll";
    fs::copy_file(fs::path(fake_sdk_dir) / "gen4" / "zelt_4.dll", library, fs::copy_options::overwrite_existing);
    std::ofstream(library.string() + ".conf") << "cards " << handles;
    fs::path old = fs::current_path();
    fs::current_path(root / "work");

    std::vector<zelt_handle> live;
    void* module = nullptr;
    if (zelt_init(0, nullptr) != 0 || !(module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD))) {
        state.SkipWithError("the stand-in SDK does not load");
    } else {
        for (int i = 0; i < handles; ++i) {
            zelt_handle h = nullptr;
            zelt_qel_create_by_index(uint32_t(i), &h, nullptr);
            live.push_back(h);
        }
        auto direct = reinterpret_cast<const char* (*)(zelt_handle, zelt_error_info*)>(
            ::dlsym(module, "zelt_serial_number"));
        double forwarded_ns = 0, direct_ns = 0;
        size_t next = 0;
        const int batch = 256;
        for (auto _ : state) {
            auto t0 = steady::now();
            for (int i = 0; i < batch; ++i) {
                benchmark::DoNotOptimize(zelt_serial_number(live[next], nullptr));
                next = (next + 7919) % live.size();
            }
            auto t1 = steady::now();
            for (int i = 0; i < batch; ++i) {
                benchmark::DoNotOptimize(direct(live[next], nullptr));
                next = (next + 7919) % live.size();
            }
            auto t2 = steady::now();
            forwarded_ns += ns_between(t0, t1);
            direct_ns += ns_between(t1, t2);
        }
        double calls = (double)state.iterations() * batch;
        state.counters["ns_forwarded"] = forwarded_ns / calls;
        state.counters["ns_direct"] = direct_ns / calls;
        state.counters["ns_overhead"] = (forwarded_ns - direct_ns) / calls;
        state.counters["ratio"] = direct_ns > 0 ? forwarded_ns / direct_ns : 0;
        for (zelt_handle h : live) zelt_destroy(&h, nullptr);
        ::dlclose(module);
    }
    zelt_bridge::reset_for_test();
    fs::current_path(old);
    fs::remove_all(root);
}
BENCHMARK(BM_ForwardedGetter)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
