// Every test program carries this: at a test's first failed check it prints the newest lines of
// the machine's debug log, so that a failure seen once (on a busy CI machine, say) shows what
// the driver and the stand-in said up to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/control.h"

namespace {

constexpr size_t shown_lines = 60;

class FailureLog : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { shown_ = false; }

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() || shown_) {
            return;
        }
        shown_ = true;
        std::vector<std::string> lines = sim::kernel::debug_texts();
        if (lines.empty()) {
            return;
        }
        size_t first = lines.size() > shown_lines ? lines.size() - shown_lines : 0;
        std::printf("---- the machine's log at the first failure (%zu of %zu lines)\n", lines.size() - first,
                    lines.size());
        for (size_t i = first; i < lines.size(); i++) {
            const std::string& line = lines[i];
            std::printf("%s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
        }
        std::printf("----\n");
        std::fflush(stdout);
    }

    bool shown_ = false;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureLog);
    return true;
}();

}  // namespace
