// What a card's health costs its data path, on the data channel of the card model with its
// controller side (management processor, sensors) plugged in. Each iteration times a burst of 16
// one-packet 4 KiB appends twice, the two bursts beside each other in the same iteration:
//   BM_HealthThreadCost  without the card's health thread, then with it running (started and
//                        stopped outside the timed bursts): "ratio" = with / without, which should
//                        stay within the noise of 1;
//   BM_ThrottledAppend   with the throttle register off, then at full throttling (the card model
//                        stretches each program: sim/card/health.md): "ratio" = throttled / cool.
// Both report the bursts' rates ("cool_per_second", "other_per_second"). Wall time, on a machine
// clock at its real rate: the rates move with the host's load, the ratio much less.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "driver/card/hw_reset.h"
#include "driver/controller/health.h"
#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "sim/card/controller.h"
#include "tests/driver/pipeline/append_channel.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr int burst = 16;

class HealthRig : public AppendChannelTest {
  public:
    void TestBody() override {}
    ULONG block_rows() const override { return 16; }
    void configure() override {
        bar_ = std::make_unique<sim::card::ControllerBar>(*model_, sim::card::ControllerConfig{});
        model_->set_controller(bar_.get());
        card_.generation = 3;
        card_.thermal_monitoring = TRUE;
        mid_create(&card_);
        pipeline_free_then([this] {
            health_free(&card_);
            adc_cache_free(&card_);
            pmp_link_release(&card_);
            model_->set_controller(nullptr);
            bar_.reset();
            mid_free(&card_);
        });
    }

    bool up() {
        SetUp();
        if (HasFatalFailure() || pmp_link_start(&card_) != 0 || adc_cache_init(&card_) != 0) {
            return false;
        }
        health_monitors_setup(channel());
        for (ULONG k = 0; k < burst; k++) {
            for (ULONG i = 0; i < payload; i++) {
                packets_[k * payload + i] = payload_byte(k, i);
            }
        }
        return health_of(&card_) != nullptr && request_open_append_point_sync(&ap_) == 0;
    }
    void down() {
        smp_thread_stop(channel());
        request_close_append_point_sync(&ap_, nullptr);
        TearDown();
    }

    static int counted(int status, const pav_addr_block*, void* arg) {
        auto* rig = (HealthRig*)arg;
        if (status != 0) {
            rig->failed.store(1);
        }
        rig->noticed.fetch_add(1, std::memory_order_release);
        rig->noticed.notify_all();
        return 0;
    }
    // A burst of appends and the wait for their notices: nanoseconds of wall time.
    double timed_burst() {
        int64_t target = sent + burst;
        auto t0 = steady::now();
        ULONG geometry[2] = {ap_.geometry_a, ap_.geometry_b};
        for (int k = 0; k < burst; k++) {
            if (request_submit_append(&ap_, counted, nullptr, geometry, (ULONG64)data_flag << 56 | lba++, 1,
                                      packets_ + k * payload, nullptr, this) != 0) {
                failed.store(1);
                noticed.fetch_add(1);
            }
        }
        for (int64_t seen; (seen = noticed.load(std::memory_order_acquire)) < target;) {
            noticed.wait(seen, std::memory_order_acquire);
        }
        sent = target;
        return std::chrono::duration<double, std::nano>(steady::now() - t0).count();
    }
    void throttle(ULONG value) { csr_write(card_.csr, 0x1010, value); }
    void health_thread(bool on) {
        if (on) {
            smp_thread_start(channel());
            LONG ticks = ReadAcquire(&health_of(&card_)->ticks);
            while (ReadAcquire(&health_of(&card_)->ticks) == ticks) {
                std::this_thread::yield();
            }
        } else {
            smp_thread_stop(channel());
        }
    }

    std::unique_ptr<sim::card::ControllerBar> bar_;
    std::atomic<int64_t> noticed{0};
    std::atomic<int> failed{0};
    int64_t sent = 0;
    ULONG64 lba = 0;
};

void report(benchmark::State& state, double cool_ns, double other_ns, int64_t bursts) {
    double ops = (double)bursts * burst;
    state.counters["cool_per_second"] = cool_ns > 0 ? ops * 1e9 / cool_ns : 0;
    state.counters["other_per_second"] = other_ns > 0 ? ops * 1e9 / other_ns : 0;
    state.counters["ratio"] = cool_ns > 0 ? other_ns / cool_ns : 0;
    state.SetItemsProcessed((int64_t)(2 * ops));
}

template <typename Other>
void compare(benchmark::State& state, Other&& other) {
    auto rig = std::make_unique<HealthRig>();
    if (!rig->up()) {
        state.SkipWithError("the card channel did not start");
        return;
    }
    double cool_ns = 0;
    double other_ns = 0;
    int64_t bursts = 0;
    for (auto _ : state) {
        other(*rig, false);
        cool_ns += rig->timed_burst();
        other(*rig, true);
        other_ns += rig->timed_burst();
        bursts++;
    }
    other(*rig, false);
    if (rig->failed.load() != 0) {
        state.SkipWithError("an append failed");
    }
    report(state, cool_ns, other_ns, bursts);
    rig->down();
}

void BM_HealthThreadCost(benchmark::State& state) {
    compare(state, [](HealthRig& rig, bool on) { rig.health_thread(on); });
}
// Each iteration uses a block of the card's sixteen: a bounded count.
BENCHMARK(BM_HealthThreadCost)->Iterations(8)->UseRealTime();

void BM_ThrottledAppend(benchmark::State& state) {
    compare(state, [](HealthRig& rig, bool on) { rig.throttle(on ? 0x80000000u | THERMAL_LEVEL_FULL : 0x80000000u); });
}
BENCHMARK(BM_ThrottledAppend)->Iterations(8)->UseRealTime();

}  // namespace
