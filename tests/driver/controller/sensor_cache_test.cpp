// The sensor cache on the card model: what the management processors report, read back as the
// model was set; the derived figures; the sensors table; the controller's temperature; power.

#include "driver/controller/sensor_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/controller/pmp_client.h"
#include "driver/controller/smp_targets.h"
#include "driver/platform/kinfo.h"
#include "sim/kernel/control.h"
#include "tests/driver/controller/controller_fixture.h"

namespace {

class SensorCacheTest : public ControllerCardTest {
  protected:
    // Brings up the management link first, since the cache is filled from it; passing false leaves
    // adc_cache_init to the test itself, as the out-of-memory test needs.
    void start(bool with_cache = true) {
        ASSERT_EQ(pmp_link_start(card_), 0);
        if (with_cache) {
            ASSERT_EQ(adc_cache_init(card_), 0);
        }
    }
    // The defaulted equality lets whole vectors of samples be compared in one expectation.
    struct sample {
        ULONG target, index, value;
        bool operator==(const sample&) const = default;
    };
    // Starts from cursor {0, 0} and keeps each sample while adc_cache_iterate returns 1, so the
    // vector holds every sample in the order the cache hands them out.
    std::vector<sample> walk() {
        std::vector<sample> out;
        adc_cursor cursor{0, 0};
        sample s{};
        while (adc_cache_iterate(card_, &cursor, &s.target, &s.index, &s.value) == 1) {
            out.push_back(s);
        }
        return out;
    }
    // Only the first seq.used bytes are kept, so the string is exactly what adc_sensors_show wrote
    // into the 16384-byte buffer.
    std::string table() {
        std::vector<char> buffer(16384);
        kinfo_seq seq{nullptr, buffer.data(), buffer.size(), 0, 0, 0};
        EXPECT_EQ(adc_sensors_show(card_, &seq), 0);
        return std::string(buffer.data(), (size_t)seq.used);
    }
};

TEST_F(SensorCacheTest, TargetsAndSamplesAreReadAsTheModelHasThem) {
    start();
    const UCHAR* adapter = adc_target_record(card_, 0);
    const UCHAR* controller = adc_target_record(card_, 1);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(adapter[SMP_TARGET_KIND], 2);
    EXPECT_EQ(controller[SMP_TARGET_KIND], 0);
    EXPECT_EQ(adc_target_record(card_, 2), nullptr);
    const pmp_address* monitor = adc_power_monitor(card_);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->length, 1);
    EXPECT_EQ(monitor->bytes[0], 1);

    // Target 0 yields two samples and target 1 four, target by target.
    EXPECT_EQ(walk(), (std::vector<sample>{{0, 0, 300}, {0, 1, 380}, {1, 0, 450}, {1, 1, 450}, {1, 2, 450}, {1, 3, 450}}));
    EXPECT_EQ(adc_cache_min_value(card_), 300u);
    EXPECT_EQ(adc_cache_max_value(card_), 450u);
    // Integer division: (300 + 380 + 1800) / 6 = 2480 / 6 = 413.
    EXPECT_EQ(adc_cache_average(card_), (300u + 380 + 4 * 450) / 6);
    EXPECT_EQ(adc_supply_12v(card_), 12100u);
    EXPECT_STREQ(adc_sensor_name(card_, ADC_SET_A, 0, 1), "outlet");
    EXPECT_STREQ(adc_sensor_name(card_, ADC_SET_B, 1, 0), "vccint");
    EXPECT_STREQ(adc_sensor_name(card_, ADC_SET_FANS, 0, 0), "fan1");
    // Target 0 yields no sample at index 2, so the lookup falls back to "unknown".
    EXPECT_STREQ(adc_sensor_name(card_, ADC_SET_A, 0, 2), "unknown");
    EXPECT_STREQ(adc_sensor_name(card_, ADC_SET_FANS, 1, 0), "unknown");  // the controller has no fans

    // A sensor set to another value reads so after the refresh, and moves the figures.
    bar_->inject("pmp_sensor", "node=[1,1] set=a index=2 value=812");
    // The injected value only reaches the cache through this refresh.
    adc_refresh_set_a(card_);
    EXPECT_EQ(adc_cache_max_value(card_), 812u);
    // Index 4 is the fifth sample in walk order, target 1 index 2.
    EXPECT_EQ(walk()[4], (sample{1, 2, 812}));
}

// The table read while the health thread refreshes the sets: each row keeps its name (the
// race detector build checks that nothing the refresh writes is read without the cache's lock).
TEST_F(SensorCacheTest, TheTableReadDuringARefreshNamesEveryRow) {
    start();
    std::atomic<bool> stop{false};
    // Refreshes both sets back to back until stop is set, so every table read below overlaps a
    // refresh.
    std::thread refresher([&] {
        while (!stop.load()) {
            adc_refresh_set_a(card_);
            adc_refresh_set_b(card_);
        }
    });
    for (int read = 0; read < 20; read++) {
        std::string t = table();
        EXPECT_NE(t.find("outlet"), std::string::npos) << t;
        EXPECT_NE(t.find("vccint"), std::string::npos) << t;
    }
    // Setting stop before the join is what lets the refresher's loop end.
    stop = true;
    refresher.join();
}

TEST_F(SensorCacheTest, SampleAnswersThatAreNoWholeSamplesGiveNone) {
    start();
    struct size_case {
        ULONG bytes;
        size_t controller_samples;
    };
    // 125 bytes gives 25 samples and 20 gives 4, so a sample is 5 bytes; 124 is no multiple of 5
    // and 0 holds none, so both leave the controller with no samples.
    const size_case cases[] = {{125, 25}, {124, 0}, {0, 0}, {20, 4}};
    for (const size_case& c : cases) {
        bar_->inject("pmp_samples_bytes", "node=[1,1] set=a times=always bytes=" + std::to_string(c.bytes));
        adc_refresh_set_a(card_);
        size_t n = 0;
        for (const sample& s : walk()) {
            // Only target 1 is counted, since the injection is aimed at node [1,1].
            n += s.target == 1 ? 1 : 0;
        }
        EXPECT_EQ(n, c.controller_samples) << c.bytes;
        // The injection says times=always, so it is cleared before the next case sets its own
        // size.
        bar_->clear("pmp_samples_bytes");
    }
}

TEST_F(SensorCacheTest, TheControllersTemperatureComesFromItsRegister) {
    start();
    struct code_case {
        ULONG raw;
        SHORT tenths;
    };
    const code_case cases[] = {{0x9C40, 344}, {0x8000, -211}, {0xFFFF, 2308}, {0x1234ABCD, 650}};
    for (const code_case& c : cases) {
        bar_->poke(0x1314, c.raw);
        adc_refresh_core_temperature(card_);
        EXPECT_EQ(adc_core_temperature(card_), c.tenths) << std::hex << c.raw;
    }
    // One all-ones read is no temperature, and no lost bus while the card still answers.
    bar_->poke(0x1314, 0xFFFFFFFF);
    adc_refresh_core_temperature(card_);
    // The all-ones read changes nothing: the value from the last case above, 650, is kept.
    EXPECT_EQ(adc_core_temperature(card_), 650);
    EXPECT_TRUE(card_->bus_present);

    // Once the bus is lost, the refresh clears bus_present, sets channel_state to 4 and logs the
    // lost-bus message.
    model_->set_bus_lost(true);
    adc_refresh_core_temperature(card_);
    EXPECT_FALSE(card_->bus_present);
    EXPECT_EQ(card_->channel_state, 4u);
    EXPECT_TRUE(has_text("Velkor 0000:03:00.0: 12319 Detected lost bus enumeration."));
    model_->set_bus_lost(false);
}

TEST_F(SensorCacheTest, PowerSamplesAccumulateWithTheSmallestNonZeroMinimum) {
    start();
    struct power_step {
        ULONG mw;
        ULONG min;
        ULONG max;
        ULONG power;
    };
    // current mA = mW x 1000 / 12100 mV; power = current x 12.1 V.
    const power_step steps[] = {{0, 0, 0, 0}, {61, 5, 5, 60}, {18000, 5, 1487, 17992}, {100, 5, 1487, 96}};
    ULONG64 samples = 0;
    // Worked figures: 61 mW gives 61000 / 12100 = 5 mA and 5 x 12.1 = 60; 18000 mW gives 1487 mA
    // and 17992; 100 mW gives 8 mA and 96. The first step's 0 does not become the minimum, so it
    // stays 5, and the maximum stays 1487.
    for (const power_step& s : steps) {
        bar_->inject("pmp_power", "node=[1] mw=" + std::to_string(s.mw));
        adc_refresh_power(card_);
        adc_power_figures p = adc_power(card_);
        samples += 10;
        EXPECT_EQ(p.samples, samples) << s.mw;
        EXPECT_EQ(p.min, s.min) << s.mw;
        EXPECT_EQ(p.max, s.max) << s.mw;
        EXPECT_EQ(p.power, s.power) << s.mw;
    }
}

class SensorCacheNo12VoltTest : public SensorCacheTest {
  protected:
    // Sets adapter set B sensor 0 to a nominal of 11000 with divisor 0, gives set B sensor 1
    // divisor 5, renames set A sensor 0 and marks set A sensor 1 excluded with value 990.
    sim::card::ControllerConfig controller_config() const override {
        sim::card::ControllerConfig c;
        sim::card::PmpNodeConfig* adapter = c.pmp.node({1});
        adapter->set_b[0].nominal = 11000;
        adapter->set_b[0].divisor = 0;
        adapter->set_b[1].divisor = 5;
        adapter->set_a[0].name = "inlet air";
        adapter->set_a[1].excluded = true;
        adapter->set_a[1].value = 990;
        return c;
    }
};

TEST_F(SensorCacheNo12VoltTest, WithoutATwelveVoltSensorTheDefaultSupplyIsUsed) {
    start();
    // With that configuration, adc_supply_12v reports 12150 rather than the 12100 of the default
    // model.
    EXPECT_EQ(adc_supply_12v(card_), 12150u);
    adc_refresh_power(card_);
    // The model's current: 18000 mW at its own 12000 mV; the host multiplies by 12.15 V.
    EXPECT_EQ(adc_power(card_).power, 1500u * 12150 / 1000);
    // The excluded sensor counts for neither the maximum nor the average, but is the smallest.
    EXPECT_EQ(adc_cache_max_value(card_), 450u);
    // The excluded 990 drops out: (300 + 4 x 450) / 5 = 420.
    EXPECT_EQ(adc_cache_average(card_), (300u + 4 * 450) / 5);
    EXPECT_EQ(adc_cache_min_value(card_), 300u);
}

TEST_F(SensorCacheNo12VoltTest, TheSensorsTableShowsEveryRowByItsDivisor) {
    start();
    std::string t = table();
    const char* rows[] = {
        "Node       ID   Name             Units    Value\n",
        "adapter    0x00 inlet_air        C        30.0  \n",
        "adapter    0x01 outlet           C        99.0  \n",
        "adapter    0x00 12V              V      12100.0  \n",  // divisor 0 counts as 1
        "adapter    0x01 3V3              V       660.***\n",   // an unknown divisor
        "adapter    0x00 fan1             unknown 6000.0  \n",  // a fan has no units
        "controller 0x00 nand0            C        45.0  \n",
        "controller 0x01 vccaux           V         1.800\n",
    };
    size_t at = 0;
    for (const char* row : rows) {
        // The search starts at the previous match, so the rows must appear in the order listed.
        size_t found = t.find(row, at);
        EXPECT_NE(found, std::string::npos) << row << "\n" << t;
        // On a miss the position stays where it was, so the rows after it are still checked.
        at = found == std::string::npos ? at : found;
    }
}

TEST_F(SensorCacheTest, RunningOutOfMemoryLeavesNoCacheBehind) {
    start(false);
    // Fails the 1st, 2nd and 4th pool allocation of an init; each must return -1 and leave
    // card_->sensors null.
    for (uint64_t n : {1, 2, 4}) {
        sim::kernel::fail_nth(sim::kernel::fault_site::pool, n, "mal4");
        EXPECT_EQ(adc_cache_init(card_), -1) << n;
        sim::kernel::clear_faults();
        EXPECT_EQ(card_->sensors, nullptr);
    }
    // Three failed inits give three memory messages.
    EXPECT_EQ(count_text("Velkor 0000:03:00.0: Inadequate memory - adc_cache."), 3u);
    // With no faults set, the next init succeeds: nothing from the failed attempts stands in its
    // way.
    EXPECT_EQ(adc_cache_init(card_), 0);
}

}  // namespace
