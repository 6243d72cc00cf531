// A card's health on the machine: its health thread watches the sensors the card model moves. A
// card heated through the machine's fault request throttles (the throttle register rises, the
// messages come once and then once a minute), lets go when it cools, and fails its channel past
// the NAND limit, while the other card goes on untouched.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/controller/health.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "tests/support/kernel_fixture.h"

namespace {

class HealthOnMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::machine::machine_options options;
        options.kernel.clock_rate = 20;  // minutes of machine time in seconds
        machine_ = std::make_unique<sim::machine::Machine>(options);
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        for (ULONG bus : {3u, 4u}) {
            sim::machine::card_options c;
            c.bus = bus;
            c.numa_node = 0;
            c.card.geometry.eb_count = 16;
            machine_->plug(c);
        }
        ASSERT_TRUE(machine_->started(0));
        ASSERT_TRUE(machine_->started(1));
    }
    void TearDown() override {
        if (machine_ != nullptr) {
            machine_->stop();
            machine_.reset();
        }
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }
    static size_t count(const std::string& part) {
        size_t n = 0;
        for (const std::string& t : sim::kernel::debug_texts()) {
            n += t.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    uint32_t throttle(size_t card) { return machine_->bar(card).peek(0x1010); }

    std::unique_ptr<sim::machine::Machine> machine_;
};

TEST_F(HealthOnMachineTest, AHeatedCardThrottlesCoolsAndFailsPastItsLimit) {
    // Set up at probe, before the cards have their names.
    EXPECT_EQ(count(": Thermal monitoring: Enabled\n"), 2u);
    EXPECT_EQ(count(": Hardware temperature alarm set for 85C.\n"), 2u);
    EXPECT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=800"), STATUS_SUCCESS);
    EXPECT_EQ(machine_->card_fault("0 heat node=[9] set=a to=800"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine_->card_fault("7 heat node=[1,1] set=a to=800"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine_->card_fault("0 no_such_fault"), STATUS_INVALID_PARAMETER);
    sim::kernel::clear_debug_lines();

    // 80.0 to 83.5 degrees at one degree a second of machine time.
    EXPECT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=835 rate=10"), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return (throttle(0) & 0xFFFF) > 30000; }));
    EXPECT_EQ(throttle(0) & 0x80000000u, 0x80000000u);
    EXPECT_LE(throttle(0) & 0xFFFF, THERMAL_LEVEL_FULL);
    EXPECT_EQ(count("dov0: Thermal throttling activated (core "), 1u);
    ASSERT_TRUE(eventually([] { return count("dov0: Thermal throttling active (core ") >= 1; }, 30000));
    EXPECT_EQ(count("dov0: Thermal throttling activated (core "), 1u);
    EXPECT_EQ(throttle(1), 0u) << "the other card is cool";

    EXPECT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=700"), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return count("dov0: Thermal throttling deactivated (core ") == 1; }));
    EXPECT_TRUE(eventually([&] { return throttle(0) == 0x80000000u; }));

    // 84.4 degrees is past the NAND limit by more than 0.3.
    EXPECT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=844"), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return count("dov0: NAND Thermal (84 C) over maximum (84 C).") == 1; }));
    EXPECT_EQ(count("dov1: NAND Thermal"), 0u);
    EXPECT_EQ(count("dov1: Thermal throttling"), 0u);
    EXPECT_TRUE(machine_->started(1));
}

}  // namespace
