/*
 * Gives each kernel test a freshly booted machine under a watchdog thread, and ends it with checks
 * on leftover system threads, the processor level and pool use. SetUp starts the watchdog before
 * booting, and TearDown stops it only after its checks, so a hang anywhere between ends the
 * program with the test's name. The watchdog and bounded_thread each wait on a condition variable
 * for a flag set under their mutex; on a timeout either calls stop_program, which aborts the whole
 * process.
 */
#include "tests/support/kernel_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim/kernel/irql.h"

namespace {

// Flushing every stream first keeps this message, and any log already printed, from being lost
// when abort ends the process without running exit handlers.
[[noreturn]] void stop_program(const std::string& why) {
    std::fprintf(stderr, "\n*** %s: stopping the test program (a deadlock?)\n", why.c_str());
    std::fflush(nullptr);
    std::abort();
}

std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
}

}  // namespace

// The condition is tried before the deadline is read, so it runs at least once even with 0 ms;
// once the deadline has passed, false comes back without another try.
bool eventually(const std::function<bool()>& condition, unsigned real_milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_milliseconds);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bounded_thread::bounded_thread(const char* what, std::function<void()> body) : what_(what) {
    thread_ = std::thread([this, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> g(mutex_);
        done_ = true;
        ended_.notify_all();
    });
}

bounded_thread::~bounded_thread() {
    if (thread_.joinable()) {
        join();
    }
}

bool bounded_thread::finished_within(unsigned real_milliseconds) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::milliseconds(real_milliseconds), [this] { return done_; })) {
            return false;
        }
    }
    thread_.join();
    return true;
}

void bounded_thread::join(unsigned real_milliseconds) {
    if (!finished_within(real_milliseconds)) {
        // The seconds come from integer division: 1500 ms reads as 1 s, and anything under 1000 ms
        // as 0 s.
        stop_program(current_test_name() + ": " + what_ + " did not end within " + std::to_string(real_milliseconds / 1000) +
                     " s");
    }
}

KernelTest::~KernelTest() {
    stop_watchdog();  // also when a test's own TearDown stopped before the fixture's
}

void KernelTest::SetUp() {
    // The watchdog starts before boot so a hang while booting is caught too; the pool snapshot is
    // taken after boot so the boot's own allocations do not count as leaks.
    start_watchdog();
    sim::kernel::boot(machine());
    pool_before_ = sim::kernel::pool_outstanding();
}

void KernelTest::TearDown() {
    EXPECT_TRUE(sim::kernel::wait_for_system_threads(10000)) << "stand-in system threads still running";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    auto pool_after = sim::kernel::pool_outstanding();
    EXPECT_TRUE(pool_after == pool_before_) << "pool left allocated:\n" << sim::kernel::pool_leak_report();
    sim::kernel::clear_faults();
    // Stopping the watchdog last keeps the checks above under the deadline; the destructor's
    // second call finds the thread already joined.
    stop_watchdog();
}

namespace {
// The thread sanitizer makes a test several times slower: its deadline grows with it.
#if defined(__SANITIZE_THREAD__)
#define VELKOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKOR_THREAD_SANITIZER 1
#endif
#endif
#ifdef VELKOR_THREAD_SANITIZER
// With the default 250 s deadline, this gives 750 s under the thread sanitizer.
constexpr unsigned deadline_scale = 3;
#else
constexpr unsigned deadline_scale = 1;
#endif
}  // namespace

void KernelTest::start_watchdog() {
    unsigned seconds = deadline_seconds() * deadline_scale;
    std::string name = current_test_name();
    watchdog_ = std::thread([this, seconds, name] {
        std::unique_lock<std::mutex> lock(watchdog_mutex_);
        // The predicate covers a stop_watchdog that ran before this wait began; test_over_ is
        // never reset, so each fixture object watches one test only.
        if (!watchdog_wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return test_over_; })) {
            stop_program(name + " still runs after " + std::to_string(seconds) + " s");
        }
    });
}

void KernelTest::stop_watchdog() {
    {
        std::lock_guard<std::mutex> g(watchdog_mutex_);
        test_over_ = true;
    }
    watchdog_wake_.notify_all();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
}

sim::kernel::bug_check KernelTest::expect_bug_check(ULONG code, const std::function<void()>& action) {
    try {
        action();
    } catch (const sim::kernel::bug_check& stop) {
        EXPECT_EQ(stop.code, code) << stop.what();
        return stop;
    }
    ADD_FAILURE() << "expected bug check " << std::hex << code;
    ULONG_PTR none[4] = {0, 0, 0, 0};
    // With no bug check thrown, the failure is recorded and a stop with code 0 and zeroed
    // parameters still comes back; other exception types pass through.
    return sim::kernel::bug_check(0, none, "");
}

bool KernelTest::logged(const std::string& text) {
    auto lines = log();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}
