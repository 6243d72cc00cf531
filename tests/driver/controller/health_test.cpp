// The card's health: thermal levels and their messages, the power budget's credit, the throttle
// register, the one-minute averages, the SEU address text, the fan check, the endurance report,
// the health thread's start and stop, and the card's velkor kinfo nodes, on a running channel of
// the card model with its management processor and sensor cache.

#include "driver/controller/health.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/controller/card_kinfo.h"
#include "driver/controller/environment.h"
#include "driver/controller/mid.h"
#include "driver/platform/errno_table.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/thermal.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/kinfo.h"
#include "sim/card/controller.h"
#include "sim/kernel/control.h"
#include "tests/driver/pipeline/card_channel.h"

namespace {

constexpr ULONG64 second = 1000000;

class HealthTest : public CardChannelTest {
  protected:
    // The card answers the controller's capability word as the machine fits it (the SEU text).
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig c = CardChannelTest::card_config();
        c.controller.capability_bits = sim::card::ControllerConfig{}.capability_b() & ~0xF00u;
        return c;
    }
    void configure() override {
        bar_ = std::make_unique<sim::card::ControllerBar>(*model_, sim::card::ControllerConfig{});
        model_->set_controller(bar_.get());
        card_.generation = 3;
        card_.thermal_monitoring = TRUE;
        ASSERT_EQ(mid_create(&card_), 0);
        card_.mid->core_temp_limit_c = 85;
        card_.mid->rated_endurance_tb = 10;
        pipeline_free_then([this] {
            health_free(&card_);
            adc_cache_free(&card_);
            pmp_link_release(&card_);
            model_->set_controller(nullptr);
            bar_.reset();
            mid_free(&card_);
        });
    }
    // The link, the sensor cache and the health record with its monitors, as the channel's set-up
    // makes them.
    void start_health() {
        ASSERT_EQ(pmp_link_start(&card_), 0);
        ASSERT_EQ(adc_cache_init(&card_), 0);
        health_monitors_setup(channel());
        ASSERT_NE(health(), nullptr);
    }
    // The card its adapter's power monitor, throttled at `limit_mw`.
    void power_master(LONG limit_mw) {
        card_.power_master = TRUE;
        card_.throttling_applicable = TRUE;
        card_.throttling_on = TRUE;
        card_.power_limit_mw = limit_mw;
        card_.product_max_throttle_mw = 40000;
    }
    card_health* health() { return health_of(&card_); }
    thermal_state& thermal() { return health()->thermal; }
    void nand_sensor(ULONG tenths) {
        bar_->inject("pmp_sensor", "node=[1,1] set=a index=2 value=" + std::to_string(tenths));
    }
    // Ticks every 100 ms from `from` for `seconds`; returns the time after the last one.
    ULONG64 run(ULONG64 from, double seconds) {
        ULONG64 now = from;
        for (ULONG64 t = 0; t < (ULONG64)(seconds * 10); t++) {
            now += 100001;
            smp_tick(channel(), now);
        }
        return now;
    }
    std::vector<ULONG> writes(ULONG offset) {
        std::vector<ULONG> out;
        for (const auto& w : bar_->csr_writes(offset)) {
            out.push_back(w.value);
        }
        return out;
    }
    static size_t count(const std::string& part) {
        size_t n = 0;
        for (const std::string& t : sim::kernel::debug_texts()) {
            n += t.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The core and NAND degrees the last throttling message of `kind` ("activated", "active",
    // "deactivated") gave; {-1, -1} when there is none.
    static std::pair<int, int> throttling_temperatures(const std::string& kind) {
        std::pair<int, int> found{-1, -1};
        const std::string head = "dov0: Thermal throttling " + kind + " (";
        for (const std::string& t : sim::kernel::debug_texts()) {
            size_t at = t.find(head);
            int core = 0;
            unsigned nand = 0;
            if (at != std::string::npos &&
                std::sscanf(t.c_str() + at + head.size(), "core %d C, nand %u C)", &core, &nand) == 2) {
                found = {core, (int)nand};
            }
        }
        return found;
    }

    std::unique_ptr<sim::card::ControllerBar> bar_;
};

TEST_F(HealthTest, ThermalLevelsFollowTheCurveAndFailPastTheLimit) {
    start_health();
    EXPECT_TRUE(logged("dov0: Thermal monitoring: Enabled\n"));
    EXPECT_TRUE(logged("dov0: Hardware temperature alarm set for 85C.\n"));
    struct level_case {
        LONG tenths;
        bool stepped;  // one smoothing step at the same value after the start
        ULONG level;
    };
    // The truncating smoothing leaves a steady accumulator one below the sample x 128.
    const level_case cases[] = {
        {809, false, 0},    {810, false, 0},       {815, false, 6348}, {815, true, 6338},
        {811, false, 1269}, {810, true, 0},        {835, false, 31744}, {835, true, 31734},
        {840, false, 38092}, {853, false, 54599},
    };
    for (const level_case& c : cases) {
        smoothed_reading r{};
        smoothed_start(&r, c.tenths, 3, 7);
        if (c.stepped) {
            smoothed_add(&r, c.tenths);
        }
        EXPECT_EQ(thermal_level_of(channel(), "Core", &r, 85), c.level) << c.tenths << " " << c.stepped;
    }
    // Just above full a level of 64 is the least given.
    smoothed_reading low{};
    smoothed_start(&low, 810, 3, 7);
    low.accumulator += 1;
    EXPECT_EQ(thermal_level_of(channel(), "NAND", &low, 85), 64u);
    EXPECT_FALSE(channel_failed(channel()));

    smoothed_reading over{};
    smoothed_start(&over, 854, 3, 7);
    EXPECT_EQ(thermal_level_of(channel(), "Core", &over, 85), THERMAL_LEVEL_FULL);
    EXPECT_TRUE(logged("dov0: Core Thermal (85 C) over maximum (85 C).\n"));
    ASSERT_TRUE(eventually([&] { return channel_failed(channel()); }));
    EXPECT_NE(channel()->failure_reason & CHANNEL_FAIL_TEMPERATURE, 0u);
    EXPECT_EQ(thermal_level_of(channel(), "Core", &over, 85), THERMAL_LEVEL_FULL);
    EXPECT_EQ(count("over maximum"), 1u) << "a failed channel is not failed again";
}

TEST_F(HealthTest, SmoothingMovesAThirdOfTheWayEachStep) {
    smoothed_reading r{};
    smoothed_start(&r, 800, 3, 7);
    EXPECT_EQ(smoothed_add(&r, 900), 833);
    EXPECT_EQ(smoothed_add(&r, 900), 856);
    EXPECT_EQ(smoothed_add(&r, 900), 870);
    smoothed_start(&r, -50, 3, 7);
    EXPECT_EQ(smoothed_add(&r, -50), -50) << "negative readings round as the positive ones";
}

TEST_F(HealthTest, AHotNandThrottlesTheCardThenLetsGo) {
    // The controller well below its limit: the messages show both temperatures, each in its place.
    bar_->env_set(sim::card::Sensor::temperature, sim::card::SystemMonitor::temperature_code(45000));
    start_health();
    adc_refresh_core_temperature(&card_);
    const int core = adc_core_temperature(&card_) / 10;
    ASSERT_GE(core, 44);
    ASSERT_LE(core, 45);
    nand_sensor(800);
    ULONG64 now = run(0, 3);
    EXPECT_EQ(thermal().level, 0u);
    EXPECT_EQ(writes(0x1010), std::vector<ULONG>{}) << "no throttling: the register is left alone";

    nand_sensor(835);
    now = run(now, 10);
    EXPECT_GE(thermal().level, THERMAL_LEVEL_FULL - 100);
    EXPECT_EQ(thermal().reason, THERMAL_REASON_NAND);
    EXPECT_EQ(thermal().reason_temperature, 83);
    EXPECT_EQ(count("Thermal throttling activated (core "), 1u);
    EXPECT_EQ(count("Thermal throttling active (core "), 0u);
    auto activated = throttling_temperatures("activated");
    EXPECT_EQ(activated.first, core);
    EXPECT_GE(activated.second, 80) << "throttling starts 4 degrees below the NAND's limit";
    EXPECT_LE(activated.second, 83);
    // The NAND's limit is 84: 83.5 degrees is past full throttling, which the register is capped at.
    for (ULONG v : writes(0x1010)) {
        EXPECT_EQ(v & 0x80000000u, 0x80000000u);
        EXPECT_LE(v & 0xFFFF, THERMAL_LEVEL_FULL);
    }
    EXPECT_GT(thermal().level, THERMAL_LEVEL_FULL);
    EXPECT_EQ(bar_->peek(0x1010), 0x80000000u | THERMAL_LEVEL_FULL);
    EXPECT_GT(health()->stats.thermal_count, 0u);

    now = run(now, 60);
    EXPECT_EQ(count("Thermal throttling active (core "), 1u) << "a reminder a minute later";
    EXPECT_EQ(throttling_temperatures("active"), std::make_pair(core, 83));

    nand_sensor(790);
    now = run(now, 10);
    EXPECT_EQ(thermal().level, 0u);
    EXPECT_EQ(thermal().reason, THERMAL_REASON_NONE);
    EXPECT_EQ(count("Thermal throttling deactivated (core "), 1u);
    auto deactivated = throttling_temperatures("deactivated");
    EXPECT_EQ(deactivated.first, core);
    EXPECT_GE(deactivated.second, 79);
    EXPECT_LE(deactivated.second, 80);
    EXPECT_EQ(bar_->peek(0x1010), 0x80000000u);
    EXPECT_FALSE(channel_failed(channel()));

    // Past the NAND limit by more than 0.3 degrees the channel fails, once.
    nand_sensor(845);
    run(now, 10);
    ASSERT_TRUE(eventually([&] { return channel_failed(channel()); }));
    EXPECT_EQ(count("dov0: NAND Thermal ("), 1u);
    EXPECT_EQ(bar_->peek(0x1010), 0x80000000u | THERMAL_LEVEL_FULL) << "capped at full throttling";
}

TEST_F(HealthTest, WithMonitoringOffNoLevelIsComputed) {
    start_health();
    card_.thermal_monitoring = FALSE;
    nand_sensor(850);
    run(0, 5);
    EXPECT_EQ(thermal().level, 0u);
    EXPECT_FALSE(channel_failed(channel()));
    EXPECT_EQ(count("Thermal throttling"), 0u);
}

TEST_F(HealthTest, ReadingsPastTheirRangesFailNothing) {
    start_health();
    nand_sensor(450);
    ULONG64 now = run(0, 2);
    // A NAND sensor answering all ones, and a controller temperature register reading all ones
    // (the register still answers, so the bus is not lost).
    nand_sensor(0xFFFFFFFF);
    bar_->poke(0x1314, 0xFFFFFFFF);
    now = run(now, 5);
    EXPECT_FALSE(channel_failed(channel()));
    EXPECT_EQ(count("over maximum"), 0u);
    EXPECT_EQ(thermal().level, 0u);
    EXPECT_EQ(thermal().nand.value, 450);
    nand_sensor(0x7FFFFFFF);
    run(now, 5);
    EXPECT_FALSE(channel_failed(channel()));
    EXPECT_EQ(thermal().nand.value, 450);
}

TEST_F(HealthTest, ThePowerCreditRisesAndFallsByFourTimesTheExcess) {
    power_master(25000);
    start_health();
    EXPECT_TRUE(logged("dov0: PCIe power monitor enabled (master). Limit set to 25.000 watts.\n"));

    bar_->inject("pmp_power", "node=[1] mw=25500");
    adc_refresh_power(&card_);
    LONG p = (LONG)adc_power(&card_).power;
    ASSERT_GT(p, 25000);
    smoothed_start(&health()->power, p, 2, 7);
    LONG expected = 0;
    ULONG steps = 0;
    while (expected < (LONG)THERMAL_LEVEL_FULL) {
        expected = std::min<LONG>(expected + (p - 25000) * 4, THERMAL_LEVEL_FULL);
        EXPECT_TRUE(power_credit_step(channel()));
        EXPECT_EQ(health()->credit, expected);
        steps++;
    }
    EXPECT_EQ(steps, (ULONG)((THERMAL_LEVEL_FULL + (p - 25000) * 4 - 1) / ((p - 25000) * 4)));
    power_limit_status(channel());
    EXPECT_EQ(health()->status_word & HEALTH_STATUS_POWER_LIMITED, HEALTH_STATUS_POWER_LIMITED);
    EXPECT_EQ(health()->cause.code, HEALTH_CAUSE_POWER_LIMIT);
    EXPECT_EQ(health()->cause.throttle_point_mw, 25000);

    bar_->inject("pmp_power", "node=[1] mw=24000");
    adc_refresh_power(&card_);
    LONG q = (LONG)adc_power(&card_).power;
    smoothed_start(&health()->power, q, 2, 7);
    power_credit_step(channel());
    EXPECT_EQ(health()->credit, (LONG)THERMAL_LEVEL_FULL + (q - 25000) * 4);
    for (ULONG i = 0; i < 20; i++) {
        power_limit_status(channel());
    }
    EXPECT_EQ(health()->credit, 0);
    EXPECT_EQ(health()->status_word & HEALTH_STATUS_POWER_LIMITED, 0u);
    EXPECT_EQ(health()->cause.code, 0u);
}

// The health thread's tick takes the power budget's step on every pass of a tenth of a second
// (not only on the second's): a card drawing 1 W over its limit is limited within two seconds,
// the throttle register carries the credit, and once the card draws less it lets go.
TEST_F(HealthTest, TheTickTakesThePowerStepEveryTenthOfASecond) {
    power_master(25000);
    start_health();
    bar_->inject("pmp_power", "node=[1] mw=26000");
    // The smoothed power starts at 0 and passes the limit after some five steps; twenty steps
    // then reach full throttling at 4000 a step, two (one a second) not even the limit.
    ULONG64 now = run(0, 2);
    EXPECT_EQ(health()->credit, (LONG)THERMAL_LEVEL_FULL);
    EXPECT_EQ(health()->status_word & HEALTH_STATUS_POWER_LIMITED, HEALTH_STATUS_POWER_LIMITED);
    EXPECT_EQ(health()->cause.code, HEALTH_CAUSE_POWER_LIMIT);
    EXPECT_EQ(health()->cause.throttle_point_mw, 25000);
    EXPECT_EQ(bar_->peek(0x1010), 0x80000000u | THERMAL_LEVEL_FULL);
    EXPECT_GT(health()->stats.power_count, 10u);
    EXPECT_EQ(thermal().level, 0u) << "the card is cool: the throttling is the power's";

    bar_->inject("pmp_power", "node=[1] mw=20000");
    run(now, 2);
    EXPECT_EQ(health()->credit, 0);
    EXPECT_EQ(health()->status_word & HEALTH_STATUS_POWER_LIMITED, 0u);
    EXPECT_EQ(health()->cause.code, 0u);
    EXPECT_EQ(bar_->peek(0x1010), 0x80000000u);
}

TEST_F(HealthTest, PowerMonitorMessagesNameItsState) {
    struct monitor_case {
        BOOLEAN applicable, on, master;
        LONG point;
        const char* text;
    };
    const monitor_case cases[] = {
        {FALSE, TRUE, TRUE, 25000, "dov0: PCIe power monitor not supported.\n"},
        {TRUE, FALSE, TRUE, 25000, "dov0: PCIe power monitor disabled.\n"},
        {TRUE, TRUE, FALSE, 25050, "dov0: PCIe power monitor enabled (slave). Limit set to 25.050 watts.\n"},
        {TRUE, TRUE, TRUE, 25005, "dov0: PCIe power monitor enabled (master). Limit set to 25.005 watts.\n"},
    };
    ASSERT_EQ(health_create(&card_), 0);
    for (const monitor_case& c : cases) {
        card_.throttling_applicable = c.applicable;
        card_.throttling_on = c.on;
        card_.power_master = c.master;
        card_.power_limit_mw = c.point;
        pcie_power_monitor_setup(channel());
        EXPECT_TRUE(logged(c.text)) << c.text;
    }
}

TEST_F(HealthTest, TheThrottleRegisterIsWrittenOnChangeOnly) {
    start_health();
    thermal().level = 5000;
    throttle_register_update(channel());
    throttle_register_update(channel());
    EXPECT_EQ(writes(0x1010), std::vector<ULONG>{0x80000000u | 5000});
    health()->credit = 7000;
    throttle_register_update(channel());
    thermal().level = 50000;
    throttle_register_update(channel());
    EXPECT_EQ(writes(0x1010), (std::vector<ULONG>{0x80000000u | 5000, 0x80000000u | 7000, 0x80007C00u}));
    EXPECT_EQ(health()->stats.combined_count, 4u);
    EXPECT_EQ(health()->stats.thermal_count, 4u);
    EXPECT_EQ(health()->stats.power_count, 2u);
    EXPECT_EQ(health()->stats.thermal_sum, 2 * throttle_scaled(5000) + throttle_scaled(5000) + 100000);
}

TEST_F(HealthTest, MovingAveragesAndScaling) {
    EXPECT_EQ(throttle_scaled(0), 0u);
    EXPECT_EQ(throttle_scaled(31744), 100000u);
    EXPECT_EQ(throttle_scaled(60000), 100000u);
    EXPECT_EQ(throttle_scaled(15872), 50000u);
    ULONG64 slots[60] = {};
    moving_average w{slots, 60, 15, 0, 0};
    ULONG64 average = 0;
    for (ULONG i = 0; i < 60; i++) {
        average = moving_average_add(&w, 60000);
    }
    EXPECT_NEAR((double)average, 60000.0, 1.0);
    for (ULONG i = 0; i < 30; i++) {
        average = moving_average_add(&w, 0);
    }
    EXPECT_NEAR((double)average, 30000.0, 1.0);
    moving_average none{slots, 0, 15, 0, 0};
    EXPECT_EQ(moving_average_add(&none, 1000), 0u);
}

TEST_F(HealthTest, SeuAddressTextLinesMakeOneMessage) {
    struct text_case {
        std::string text;
        std::vector<std::string> lines;
    };
    const text_case cases[] = {
        {"PA 0012\rLA 0345\rWD 0678\r", {"dov0: SEU Address: PA 0012, LA 0345, WD 0678\n"}},
        {"PA 0012\rLA 0345\rXX 9\r", {"dov0: SEU Address: PA 0012, LA 0345\n"}},
        {"LA 1\rWD 2\rPA 3\rLA 4\rWD 5\r", {"dov0: SEU Address: PA 3, LA 4, WD 5\n"}},
        // Lines of eleven characters end without a carriage return; the next character begins
        // the next line.
        {"PA 12345678LA 98765432WD 0\r", {"dov0: SEU Address: PA 12345678, LA 98765432, WD 0\n"}},
        {"PA 1\rPA 2\rLA 3\rWD 4\r", {"dov0: SEU Address: PA 1, LA 3, WD 4\n"}},
    };
    for (const text_case& c : cases) {
        sim::kernel::clear_debug_lines();
        seu_text_parser parser{};
        for (char ch : c.text) {
            seu_text_feed(&parser, "dov0", ch);
        }
        EXPECT_EQ(log(), c.lines) << c.text;
    }
}

TEST_F(HealthTest, UpsetsAreReportedWithTheAddressTextAndCounted) {
    start_health();
    InterlockedExchange64(&channel()->events.single_bit_upsets, 2);
    InterlockedExchange64(&channel()->events.multi_bit_upsets, 1);
    bar_->seu_text("PA 1\rLA 2\rWD 3\r");
    seu_report(channel());
    EXPECT_TRUE(logged("dov0: SEU Address: PA 1, LA 2, WD 3\n"));
    EXPECT_EQ(channel()->events.single_bit_upsets, 0);
    EXPECT_EQ(health()->seu_totals[0], 2u);
    EXPECT_EQ(health()->seu_totals[2], 1u);
    sim::kernel::clear_debug_lines();
    seu_report(channel());
    EXPECT_TRUE(log().empty()) << "nothing new: nothing reported";
}

TEST_F(HealthTest, TheFanWarningWaitsTwelveHoursBetweenWarnings) {
    start_health();
    health()->min_fan_rpm = 3000;
    bar_->inject("pmp_sensor", "node=[1] set=fans index=0 value=1200");
    adc_refresh_fans(&card_);
    const ULONG64 half_day = 43200 * second;
    fan_check(channel(), half_day);
    EXPECT_EQ(count("Fan 1200 RPM less than minimum threshold 3000"), 0u) << "not in the first 12 hours";
    fan_check(channel(), half_day + 1);
    EXPECT_TRUE(logged("dov0: Fan 1200 RPM less than minimum threshold 3000\n"));
    fan_check(channel(), half_day + 3600 * second);
    fan_check(channel(), 2 * half_day + 1);
    EXPECT_EQ(count("Fan 1200 RPM"), 1u);
    fan_check(channel(), 2 * half_day + 2);
    EXPECT_EQ(count("Fan 1200 RPM"), 2u);
}

TEST_F(HealthTest, TheEnduranceReportGoesToTheRootWhenTheCountMoves) {
    start_health();
    EXPECT_EQ(endurance_remaining_percent(0, 0), 0);
    EXPECT_EQ(endurance_remaining_percent(0, 1000), 100);
    EXPECT_EQ(endurance_remaining_percent(255, 1000), 74);
    EXPECT_EQ(endurance_remaining_percent(1000, 1000), 0);
    EXPECT_EQ(endurance_remaining_percent(0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFFFull), 0);

    InterlockedExchange64(&channel()->stats[REQUEST_APPEND][STAT_BYTES], 2500000000000ll);
    endurance_report(channel());
    endurance_report(channel());
    auto reports = bar_->pmp_endurance_reports({1});
    ASSERT_EQ(reports.size(), 1u) << "an unchanged count is not sent again";
    std::vector<uint8_t> expected = {0x00, 0xA8, 0x9C, 0x13, 0x46, 0x02, 0x00, 0x00, 75, 0};
    EXPECT_EQ(reports[0], expected);
}

TEST_F(HealthTest, TheThreadRunsOnTheClockAndStopsOnce) {
    start_health();
    smp_thread_start(channel());
    EXPECT_NE(ReadNoFence(&channel()->software_status) & PIPE_SMP_RUNNING, 0);
    ASSERT_TRUE(eventually([&] { return ReadAcquire(&health()->ticks) > 10; }));
    smp_thread_stop(channel());
    EXPECT_EQ(ReadNoFence(&channel()->software_status) & PIPE_SMP_RUNNING, 0);
    LONG ticks = ReadAcquire(&health()->ticks);
    smp_thread_stop(channel());
    EXPECT_EQ(ReadAcquire(&health()->ticks), ticks);

    // A thread that cannot be made leaves nothing to wait for.
    sim::kernel::fail_nth(sim::kernel::fault_site::system_thread, 1);
    smp_thread_start(channel());
    EXPECT_EQ(ReadNoFence(&channel()->software_status) & PIPE_SMP_RUNNING, 0);
    EXPECT_TRUE(logged("dov0: Unable to start the health poll thread dov0-smp.\n"));
    smp_thread_stop(channel());
}

// A management processor that stops answering costs the health thread its bounded waits (on a
// fast machine clock), and the card goes on serving requests meanwhile.
class SilentPmpHealthTest : public HealthTest {
  protected:
    sim::kernel::machine_config machine() const override {
        sim::kernel::machine_config m = HealthTest::machine();
        m.clock_rate = 100;
        return m;
    }
};

TEST_F(SilentPmpHealthTest, TheThreadWaitsBoundedAndTheCardServes) {
    start_health();
    smp_thread_start(channel());
    ASSERT_TRUE(eventually([&] { return ReadAcquire(&health()->ticks) > 5; }));
    bar_->inject("pmp_node_silent", "node=[1] times=always");
    bar_->inject("pmp_node_silent", "node=[1,1] times=always");
    LONG ticks = ReadAcquire(&health()->ticks);
    for (USHORT eb = 1; eb <= 3; eb++) {
        ASSERT_NE(submit_erase(eb), nullptr);
    }
    ASSERT_TRUE(eventually([&] { return completed() == 3; }));
    ASSERT_TRUE(eventually([&] { return ReadAcquire(&health()->ticks) > ticks + 5; }, 60000)) << "the ticks go on";
    EXPECT_FALSE(channel_failed(channel()));
    smp_thread_stop(channel());
    EXPECT_EQ(ReadNoFence(&channel()->software_status) & PIPE_SMP_RUNNING, 0);
}

TEST_F(HealthTest, TheVelkorNodesShowTheCard) {
    ASSERT_EQ(pav_driver_kinfo_init(), 0);
    card_.power_master = TRUE;
    start_health();
    ASSERT_EQ(velkor_kinfo_create(&card_), 0);
    auto read = [](const std::string& name, int expected = 0) {
        kinfo_query q{};
        std::strcpy(q.name, name.c_str());
        q.mode = KINFO_READ;
        int rc = kinfo_user_access(pav_driver_kinfo_root(), &q, nullptr);
        if (rc != 0) {
            EXPECT_EQ(rc, expected) << name;
            return std::string();
        }
        std::string text(q.size, '\0');
        q.mode = KINFO_READ;
        EXPECT_EQ(kinfo_user_access(pav_driver_kinfo_root(), &q, text.data()), expected) << name;
        return text.substr(0, text.find('\0'));
    };
    std::string board = read("dov0.velkor.board_info");
    EXPECT_EQ(board.rfind("Tavrin-io ", 0), 0u) << board;
    EXPECT_NE(board.find("   Internal temp: "), std::string::npos) << board;
    EXPECT_EQ(board.find("over threshold"), std::string::npos) << board;
    EXPECT_EQ(read("dov0.velkor.bus_enumerated"), card_.bus_present ? "yes\n" : "no\n");
    EXPECT_EQ(read("dov0.velkor.fpga_upsets"), "SBEU  : 0\nSBEU-F: 0\nMBEU  : 0\n");
    EXPECT_EQ(read("dov0.velkor.ecc"),
              "ecc errors: 0\ntotal requests enter retry: 0\ntotal parity substitutions: 0\n");
    EXPECT_EQ(read("dov0.velkor.read_stats"), read("dov0.velkor.ecc"));
    InterlockedExchange64(&channel()->events.read_pad_errors, 3);
    EXPECT_EQ(read("dov0.velkor.interval-ecc").rfind("ecc errors: 3\n", 0), 0u);
    EXPECT_EQ(read("dov0.velkor.interval-ecc").rfind("ecc errors: 0\n", 0), 0u) << "the base moved";
    std::string pcie = read("dov0.velkor.pcie_stats");
    EXPECT_EQ(pcie.rfind("Error counts:\nFatal (", 0), 0u) << pcie;
    EXPECT_NE(pcie.find("  sym_unlock_det:     "), std::string::npos) << pcie;
    // The monitor's own figures: none before its first sample (the health thread takes them); the
    // shunt and the bus voltage's peaks it does not report have no node, and a steady card peaks
    // at what it draws.
    EXPECT_EQ(read("dov0.velkor.power_monitor.power_milliwatts", -KPAV_EAGAIN), "");
    EXPECT_EQ(read("dov0.velkor.power_monitor.power_peak_milliwatts", -KPAV_EAGAIN), "");
    adc_refresh_power(&card_);
    std::string power = read("dov0.velkor.power_monitor.power_milliwatts");
    EXPECT_NE(power, "");
    EXPECT_NE(power, "0\n");
    EXPECT_EQ(read("dov0.velkor.power_monitor.power_peak_milliwatts"), power);
    for (const char* absent : {"shunt_microvolts", "shunt_peaks_microvolts", "bus_peaks_millivolts"}) {
        EXPECT_EQ(read(std::string("dov0.velkor.power_monitor.") + absent, -KPAV_ENOENT), "") << absent;
    }
    EXPECT_EQ(read("dov0.velkor.power_monitor.event_counter"), "0\n0\n");
    EXPECT_NE(read("dov0.velkor.mem_stats.alloced_bytes"), "");
    EXPECT_EQ(read("dov0.velkor.cq_info").rfind("polls: ", 0), 0u);
    EXPECT_EQ(read("dov0.velkor.firmware_version"), "") << "not read on this card";

    // irqs: a card with one line interrupt shows its vector; one with interrupt messages, or
    // whose vector cannot be read, none.
    pci_dev pdev{};
    card_ops with_vector = card_ops_defaults;
    with_vector.interrupt_vector = [](pci_dev*, ULONG* vector) {
        *vector = 37;
        return 0;
    };
    const struct {
        ULONG messages;
        const card_ops* ops;
        const char* shown;
    } irq_cases[] = {
        {0, &with_vector, "37\n"},
        {6, &with_vector, "not available.\n"},
        {0, &card_ops_defaults, "not available.\n"},
    };
    const card_ops* ops = card_.ops;
    card_.pdev = &pdev;
    for (const auto& c : irq_cases) {
        pdev.message_count = c.messages;
        card_.ops = c.ops;
        EXPECT_EQ(read("dov0.velkor.irqs"), c.shown) << c.messages;
    }
    card_.pdev = nullptr;
    card_.ops = ops;

    // sim_int with nothing pending says so.
    kinfo_query q{};
    std::strcpy(q.name, "dov0.velkor.sim_int");
    q.mode = KINFO_WRITE;
    q.type = KINFO_UINT32;
    q.size = 4;
    q.value.uint32 = 1;
    EXPECT_EQ(kinfo_user_access(pav_driver_kinfo_root(), &q, nullptr), 0);
    EXPECT_TRUE(logged("dov0: polling interrupts = false.\n"));

    // The health thread's smp/sensors appears on its first tick.
    smp_tick(channel(), 1);
    EXPECT_NE(read("dov0.smp.sensors"), "");

    // A hot card says so on its board.
    bar_->env_set(sim::card::Sensor::temperature, sim::card::SystemMonitor::temperature_code(83000));
    adc_refresh_core_temperature(&card_);
    EXPECT_NE(read("dov0.velkor.board_info").find("     *** temperature over threshold"), std::string::npos);

    // A card gone from the bus: every node that shows what the card reads fails (its registers
    // read all ones, its sensors stay as last read), the driver's own counts still show.
    model_->set_bus_lost(true);
    for (const char* gone : {"velkor.board_info", "velkor.pcie_stats", "velkor.power_monitor.bus_millivolts",
                             "velkor.power_monitor.power_milliwatts", "velkor.power_monitor.current_milliamps",
                             "velkor.power_monitor.power_peak_milliwatts", "smp.sensors"}) {
        EXPECT_EQ(read(std::string("dov0.") + gone, -KPAV_ENXIO), "") << gone;
    }
    EXPECT_EQ(read("dov0.velkor.bus_enumerated"), "no\n") << "the board's read found the bus lost";
    EXPECT_EQ(read("dov0.velkor.fpga_upsets"), "SBEU  : 0\nSBEU-F: 0\nMBEU  : 0\n");
    model_->set_bus_lost(false);

    velkor_kinfo_remove(&card_);
    velkor_kinfo_remove(&card_);
    EXPECT_EQ(health()->smp_dir, nullptr);
    EXPECT_EQ(health()->velkor_dir, nullptr);
    pav_driver_kinfo_exit();
}

}  // namespace
