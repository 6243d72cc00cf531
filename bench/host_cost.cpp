/*
 * Measures host cost of the driver from three sources: a SIGPROF timer on process CPU time samples
 * the interrupted program counter and counts how many samples fall between the driver text bounds,
 * getrusage gives context switches, and /proc/self/task gives per-thread CPU seconds. The sampler
 * state lives in file-scope atomics shared by the signal handler and the single live code_sampler.
 * resume enables counting and arms the timer, pause does the reverse, and the destructor pauses
 * before deleting the timer. thread_round_trip_seconds times a futex ping-pong between two threads
 * and reports a median CPU cost per round.
 */
#include "bench/host_cost.h"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <ucontext.h>

#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

// Bounds of the driver's code, placed by bench/driver_text.ld.
extern "C" const char velkor_driver_text_begin[];
extern "C" const char velkor_driver_text_end[];

namespace bench {
namespace {

// 250000 ns of process CPU time, summed over all threads, between samples: 4000 samples per
// CPU-second.
constexpr long sample_interval_ns = 250000;

std::atomic<bool> counting{false};
std::atomic<uint64_t> all_samples{0};
std::atomic<uint64_t> in_driver{0};
std::atomic<bool (*)(void*)> excluded_thread{nullptr};
std::atomic<void*> excluded_context{nullptr};
std::atomic<bool> sampler_live{false};

// Runs in signal context, so it only touches atomics. A sample the exclusion callback rejects
// counts in neither total, so driver_share covers only the other threads. REG_RIP ties this to
// x86-64 Linux.
void on_sample(int, siginfo_t*, void* context) {
    if (!counting.load(std::memory_order_relaxed)) {
        return;
    }
    bool (*excluded)(void*) = excluded_thread.load(std::memory_order_acquire);
    if (excluded != nullptr && excluded(excluded_context.load(std::memory_order_acquire))) {
        return;
    }
    auto* uc = (ucontext_t*)context;
    auto pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    all_samples.fetch_add(1, std::memory_order_relaxed);
    // Half-open range: an address equal to the end bound counts as outside.
    if (pc >= (uintptr_t)velkor_driver_text_begin && pc < (uintptr_t)velkor_driver_text_end) {
        in_driver.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

// Cumulative for the whole process; subtract two readings with operator- to get the switches of a
// span.
switch_count switches_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_nvcsw, u.ru_nivcsw};
}

switch_count operator-(const switch_count& a, const switch_count& b) {
    return {a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

// False when the bounds are equal, since an empty range would put every sample outside the driver.
bool driver_text_known() {
    return (uintptr_t)velkor_driver_text_end > (uintptr_t)velkor_driver_text_begin;
}

code_sampler::code_sampler(bool (*excluded)(void* context), void* context) {
    // exchange returns the previous flag, so a second sampler aborts while the first lives,
    // because the counters and handler are process-wide.
    if (sampler_live.exchange(true)) {
        std::fprintf(stderr, "bench: a second code sampler\n");
        std::abort();
    }
    all_samples = 0;
    in_driver = 0;
    // The context is stored before the function pointer, so a handler whose acquire load sees the
    // function also sees its context.
    excluded_context = context;
    excluded_thread = excluded;
    struct sigaction action {};
    action.sa_sigaction = on_sample;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPROF, &action, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGPROF;
    timer_t timer;
    // Only a created timer is kept. resume and pause test timer_ before arming, so without one
    // they just toggle counting.
    if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &timer) == 0) {
        timer_ = new timer_t(timer);
    }
}

code_sampler::~code_sampler() {
    pause();
    if (timer_ != nullptr) {
        timer_delete(*(timer_t*)timer_);
        delete (timer_t*)timer_;
    }
    // A signal already on its way finds the handler still there, counting off.
    excluded_thread = nullptr;
    excluded_context = nullptr;
    sampler_live = false;
}

void code_sampler::resume() {
    // Counting starts before arming so the first tick counts. armed_ stops a repeated resume from
    // restarting the period.
    counting = true;
    if (timer_ != nullptr && !armed_) {
        itimerspec every{};
        every.it_interval.tv_nsec = sample_interval_ns;
        every.it_value.tv_nsec = sample_interval_ns;
        timer_settime(*(timer_t*)timer_, 0, &every, nullptr);
        armed_ = true;
    }
}

void code_sampler::pause() {
    // Counting stops first so ticks still in flight are ignored. A zeroed itimerspec disarms the
    // timer.
    counting = false;
    if (timer_ != nullptr && armed_) {
        itimerspec off{};
        timer_settime(*(timer_t*)timer_, 0, &off, nullptr);
        armed_ = false;
    }
}

thread_times thread_times_now() {
    thread_times all;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return all;
    }
    while (dirent* e = readdir(tasks)) {
        // Skips "." and "..". A thread that exits before its schedstat is read is skipped when the
        // read fails.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream stat(dir + "/schedstat");
        std::ifstream comm(dir + "/comm");
        uint64_t ns = 0;
        thread_time t;
        if (!(stat >> ns)) {
            continue;
        }
        std::getline(comm, t.name);
        // The first schedstat field is nanoseconds spent on a CPU.
        t.seconds = (double)ns * 1e-9;
        all[std::strtol(e->d_name, nullptr, 10)] = t;
    }
    closedir(tasks);
    return all;
}

void add_thread_times(thread_times& sum, const thread_times& before, const thread_times& after) {
    // A thread missing from before started in between and counts all its time. One missing from
    // after adds nothing.
    for (const auto& [tid, t] : after) {
        auto earlier = before.find(tid);
        thread_time& s = sum[tid];
        s.name = t.name;
        s.seconds += t.seconds - (earlier != before.end() ? earlier->second.seconds : 0);
    }
}

thread_time busiest(const thread_times& sum) {
    thread_time most;
    for (const auto& [tid, t] : sum) {
        // Strict comparison keeps the first thread met on a tie.
        if (t.seconds > most.seconds) {
            most = t;
        }
    }
    return most;
}

uint64_t code_sampler::samples() const {
    return all_samples.load();
}

uint64_t code_sampler::driver_samples() const {
    return in_driver.load();
}

double code_sampler::driver_share() const {
    uint64_t n = samples();
    // For example, 100 driver samples out of 400 give 0.25. With no samples the result is 0.
    return n > 0 ? (double)driver_samples() / (double)n : 0;
}

namespace {

// Sleeps until `turn` holds `mine` (a wake-up may come before the change: test again).
void await_turn(std::atomic<int>& turn, int mine) {
    int seen;
    while ((seen = turn.load(std::memory_order_acquire)) != mine) {
        // FUTEX_WAIT sleeps only while turn still equals seen, so a give_turn between the load and
        // the call makes it return at once.
        syscall(SYS_futex, (int*)&turn, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}

void give_turn(std::atomic<int>& turn, int to) {
    // The store comes before the wake so the woken thread sees the new turn. Only the other thread
    // can be waiting, so one wake is enough.
    turn.store(to, std::memory_order_release);
    syscall(SYS_futex, (int*)&turn, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void like_a_stand_in_thread() {
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Each round hands the turn across and back. Summing both threads' CPU time excludes time spent
// asleep in the futex.
double round_trips_of_one_batch(int rounds) {
    std::atomic<int> turn{0};
    double seconds[2] = {0, 0};
    auto taker = [&](int mine) {
        like_a_stand_in_thread();
        double start = thread_seconds();
        for (int i = 0; i < rounds; i++) {
            if (mine == 0) {
                give_turn(turn, 1);
                await_turn(turn, 0);
            } else {
                await_turn(turn, 1);
                give_turn(turn, 0);
            }
        }
        seconds[mine] = thread_seconds() - start;
    };
    std::thread second(taker, 1);
    std::thread first(taker, 0);
    first.join();
    second.join();
    return (seconds[0] + seconds[1]) / rounds;
}

}  // namespace

double thread_round_trip_seconds(int rounds) {
    if (rounds <= 0) {
        return 0;
    }
    constexpr int batches = 5;
    double each[batches];
    for (double& one : each) {
        // Rounds are split up rounding up: 7 rounds gives 2 per batch. The middle of five sorted
        // results damps outliers from host load.
        one = round_trips_of_one_batch((rounds + batches - 1) / batches);
    }
    std::sort(each, each + batches);
    return each[batches / 2];
}

}  // namespace bench
