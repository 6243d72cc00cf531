// Whether this is the test suite's short run of the benchmarks (VELKOR_BENCH_SMOKE set), which
// shows that each benchmark works rather than measuring it: benchmarks whose set-up alone takes
// seconds make it smaller there.
#pragma once

#include <cstdlib>

namespace bench {

inline bool smoke_run() {
    return std::getenv("VELKOR_BENCH_SMOKE") != nullptr;
}

}  // namespace bench
