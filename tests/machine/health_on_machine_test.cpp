// A card's health on the machine: its health thread watches the sensors the card model moves. A
// card heated through the machine's fault request throttles (the throttle register rises, the
// messages come once and then once a minute), lets go when it cools, and fails its channel past
// the NAND limit, while the other card goes on untouched. A formatted card that fails so keeps
// every write it acknowledged: the next machine, the card cooled, reads them all back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/controller/health.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"
#include "sim/machine/machine.h"
#include "tests/support/disk_on_machine.h"
#include "tests/support/kernel_fixture.h"

namespace {

class HealthOnMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot());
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

    // A machine with its drivers loaded and no card, on `state` when it is not empty.
    void boot(const std::string& state = "") {
        sim::machine::machine_options options;
        options.kernel.clock_rate = 20;  // minutes of machine time in seconds
        options.state_directory = state;
        machine_ = std::make_unique<sim::machine::Machine>(options);
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
    }

    std::unique_ptr<sim::machine::Machine> machine_;
};

// Two formatted, attached cards (buses 3 and 4) on a state directory, so that the next machine
// on it finds what each card held.
class HealthOnMachineStoreTest : public HealthOnMachineTest {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-health-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        state_ = base;
        ASSERT_NO_FATAL_FAILURE(boot(state_));
        ASSERT_NO_FATAL_FAILURE(disks_[0].start(*machine_, 16, {}, 3));
        ASSERT_NO_FATAL_FAILURE(disks_[1].start(*machine_, 16, {}, 4));
    }
    void TearDown() override {
        HealthOnMachineTest::TearDown();
        if (!state_.empty()) {
            std::filesystem::remove_all(state_);
        }
    }

    // The same cards, cool, on a new machine on the state directory; their disks attach as the
    // cards start (the first card's channel failed, so its log is rescanned).
    void restart() {
        machine_->stop();
        machine_.reset();
        sim::kernel::clear_debug_lines();
        ASSERT_NO_FATAL_FAILURE(boot(state_));
        sim::kernel::registry_set_dword(std::string(sim::machine::Machine::service_key("strovane")) + "\\Parameters",
                                        "AUTO_ATTACH", 2);
        for (ULONG bus : {3u, 4u}) {
            sim::machine::card_options c;
            c.bus = bus;
            c.card.geometry.banks = 1;
            c.card.geometry.lanes = 6;
            c.card.geometry.planes = 1;
            c.card.geometry.eb_count = 16;
            ASSERT_TRUE(machine_->started(machine_->plug(c)));
        }
        ASSERT_TRUE(machine_->wait_for_relations(120000));
    }

    std::unique_ptr<sim::disk::Disk> open(const std::string& name) {
        std::unique_ptr<sim::disk::Disk> d;
        eventually([&] { return machine_->open_disk(name, &d) == STATUS_SUCCESS; });
        return d;
    }

    // `length` bytes at `offset` that name each sector and `seed`.
    static std::vector<UCHAR> pattern(ULONG64 offset, ULONG length, UCHAR seed) {
        std::vector<UCHAR> bytes(length);
        for (ULONG i = 0; i < length; i++) {
            ULONG64 at = offset + i;
            bytes[i] = (UCHAR)(at / 512 * 131 + at % 512 * 7 + seed * 59);
        }
        return bytes;
    }
    static bool holds(sim::disk::Disk& disk, ULONG64 offset, ULONG length, UCHAR seed) {
        std::vector<UCHAR> back(length, 0xEE);
        return disk.read(offset, back.data(), length) == STATUS_SUCCESS && back == pattern(offset, length, seed);
    }

    std::string state_;
    DiskOnMachine disks_[2];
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

// What the health thread keeps reaches the control requests: a card heated past the start of
// NAND throttling reports the NAND reason, its limits and its smoothed temperature in the
// environment state, and its throttling in the one-minute statistics; cooled, the reason goes
// and the counts stay. The power monitor's bus figures are the card's own.
TEST_F(HealthOnMachineTest, ControlRequestsReportTheHealthThreadsThrottling) {
    pipeline_device* card = PavGetFdoContext(machine_->function_device(0))->card;
    auto request = [&](ULONG number, std::vector<UCHAR>& r) {
        control_record record{r.data(), (ULONG)r.size(), TRUE};
        return Control_ioctl(card, number, &record);
    };
    auto u32 = [](const std::vector<UCHAR>& r, size_t at) {
        uint32_t v;
        std::memcpy(&v, r.data() + at, sizeof v);
        return v;
    };
    auto u16 = [](const std::vector<UCHAR>& r, size_t at) {
        uint16_t v;
        std::memcpy(&v, r.data() + at, sizeof v);
        return v;
    };
    auto u64 = [](const std::vector<UCHAR>& r, size_t at) {
        uint64_t v;
        std::memcpy(&v, r.data() + at, sizeof v);
        return v;
    };
    std::vector<UCHAR> state(72), counters(96);
    // The budget power is smoothed (each second halves its distance to the reading): on a busy
    // host the first seconds may not yet have brought it within 20 mW of the monitor's 18 W.
    EXPECT_TRUE(eventually([&] {
        return request(PAV_IOCTL_GET_CHANNEL_STATE, state) == 0 && u32(state, 32) + 20 >= 18000u &&
               u32(state, 32) <= 18000u + 20;
    })) << u32(state, 32);
    ASSERT_EQ(request(PAV_IOCTL_GET_CHANNEL_STATE, state), 0);
    ASSERT_EQ(request(PAV_IOCTL_GET_MEDIA_COUNTERS, counters), 0);
    EXPECT_EQ(u32(state, 44), 0u) << "a cool card: no throttling";
    EXPECT_EQ(u32(state, 48), 84u) << "the NAND limit";
    EXPECT_EQ(u32(state, 56), 80u);
    EXPECT_EQ(u32(state, 60), 85u) << "the core limit";
    EXPECT_EQ(u32(state, 64), 81u);
    // The adapter's power monitor: 18 W on its 12.1 V supply.
    EXPECT_EQ(state[16], 1);
    EXPECT_EQ(u16(state, 18), 12100u);
    EXPECT_NEAR(u16(state, 42), 18000 * 1000 / 12100, 2);
    EXPECT_NEAR(u32(state, 32), 18000u, 20);
    for (size_t at : {0u, 32u, 64u}) {
        EXPECT_EQ(u32(counters, at + 4), 60u) << at;
        EXPECT_EQ(u64(counters, at + 16), 0u) << "nothing throttled yet, at " << at;
    }

    // 83.5 degrees on the hottest NAND sensor: full NAND throttling, no power throttling.
    ASSERT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=835"), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] {
        return request(PAV_IOCTL_GET_CHANNEL_STATE, state) == 0 && u32(state, 44) == THERMAL_REASON_NAND &&
               u32(state, 52) == 83;
    }));
    ASSERT_TRUE(eventually([&] {
        return request(PAV_IOCTL_GET_MEDIA_COUNTERS, counters) == 0 && u32(counters, 64) != 0 && u32(counters, 0) != 0;
    }));
    const uint64_t thermal_samples = u64(counters, 64 + 16);
    EXPECT_GT(thermal_samples, 0u);
    EXPECT_GT(u64(counters, 64 + 8), 0u) << "the thermal sum";
    EXPECT_GE(u64(counters, 16), thermal_samples) << "every thermal sample is a combined one";
    EXPECT_EQ(u64(counters, 32 + 16), 0u) << "no power throttling";
    EXPECT_EQ(u32(counters, 32), 0u);
    EXPECT_EQ(counters[56], 0);
    // A full sample counts 100000 (thousandths of a percent): the average stays within it.
    EXPECT_LE(u32(counters, 64), 100000u);
    EXPECT_LE(u64(counters, 64 + 8), thermal_samples * 100000);

    // Cooled: no reason any more; the counts stay what they were.
    ASSERT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=600"), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return request(PAV_IOCTL_GET_CHANNEL_STATE, state) == 0 && u32(state, 44) == 0; }));
    ASSERT_EQ(request(PAV_IOCTL_GET_MEDIA_COUNTERS, counters), 0);
    EXPECT_GE(u64(counters, 64 + 16), thermal_samples);

    // 30 W on the adapter, past its 24.75 W throttle point: the budget power follows the reading
    // smoothed, and power throttling is counted apart from the thermal kind.
    ASSERT_EQ(machine_->card_fault("0 pmp_power node=[1] mw=30000"), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] {
        return request(PAV_IOCTL_GET_MEDIA_COUNTERS, counters) == 0 && u64(counters, 32 + 16) != 0 &&
               u32(counters, 32) != 0;
    }));
    EXPECT_NE(counters[56], 0) << "power throttling active";
    EXPECT_GT(u64(counters, 32 + 8), 0u) << "the power sum";
    EXPECT_EQ(u32(counters, 32 + 4), 60u);
    EXPECT_LE(u32(counters, 32), 100000u);
    ASSERT_TRUE(eventually([&] {
        return request(PAV_IOCTL_GET_CHANNEL_STATE, state) == 0 && u32(state, 32) + 20 >= 30000u;
    })) << u32(state, 32);
    EXPECT_LE(u32(state, 32), 30000u) << "smoothed: it comes up to the reading, never past it";
}

TEST_F(HealthOnMachineStoreTest, ACardFailedPastItsLimitLosesNothingItAcknowledged) {
    struct write {
        ULONG64 offset;
        ULONG length;
        UCHAR seed;
    };
    // Spread over the disk, one overwritten: what the card must give back is the later data.
    const std::vector<write> writes = {
        {0, 4096, 1}, {1 << 20, 128 * 1024, 2}, {64ull << 20, 65536, 3}, {0, 8192, 4}, {150ull << 20, 4096, 5},
    };
    {
        auto disk = open("dov0");
        auto other = open("dov1");
        ASSERT_NE(disk, nullptr);
        ASSERT_NE(other, nullptr);
        for (const write& w : writes) {
            std::vector<UCHAR> data = pattern(w.offset, w.length, w.seed);
            ASSERT_EQ(disk->write(w.offset, data.data(), w.length), STATUS_SUCCESS) << w.offset;
        }
        ASSERT_EQ(disk->flush(), STATUS_SUCCESS);
        std::vector<UCHAR> data = pattern(0, 65536, 6);
        ASSERT_EQ(other->write(0, data.data(), 65536), STATUS_SUCCESS);
        ASSERT_EQ(other->flush(), STATUS_SUCCESS);

        // 84.4 degrees is past the NAND limit by more than 0.3: the channel fails.
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(machine_->card_fault("0 heat node=[1,1] set=a index=2 to=844"), STATUS_SUCCESS);
        ASSERT_TRUE(eventually([] { return count("dov0: NAND Thermal (84 C) over maximum (84 C).") == 1; }));
        EXPECT_TRUE(eventually([&] { return channel_failed(disks_[0].card()->nand); }));
        // What comes after is refused, never acknowledged.
        std::vector<UCHAR> late = pattern(0, 4096, 9);
        NTSTATUS late_write = disk->write(0, late.data(), 4096);
        NTSTATUS late_flush = disk->flush();
        EXPECT_FALSE(late_write == STATUS_SUCCESS && late_flush == STATUS_SUCCESS);

        // The other card goes on: it takes writes and reads them back, and stays cool.
        EXPECT_FALSE(channel_failed(disks_[1].card()->nand));
        data = pattern(1 << 20, 65536, 7);
        EXPECT_EQ(other->write(1 << 20, data.data(), 65536), STATUS_SUCCESS);
        EXPECT_EQ(other->flush(), STATUS_SUCCESS);
        EXPECT_TRUE(holds(*other, 0, 65536, 6));
        EXPECT_TRUE(holds(*other, 1 << 20, 65536, 7));
        EXPECT_EQ(count("dov1: NAND Thermal"), 0u);
        EXPECT_EQ(throttle(1), 0u);
    }

    ASSERT_NO_FATAL_FAILURE(restart());
    auto disk = open("dov0");
    auto other = open("dov1");
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(other, nullptr);
    // The overwritten range reads as its later write, the rest of it as the earlier.
    EXPECT_TRUE(holds(*disk, 0, 8192, 4));
    for (const write& w : writes) {
        if (w.offset != 0) {
            EXPECT_TRUE(holds(*disk, w.offset, w.length, w.seed)) << w.offset;
        }
    }
    EXPECT_TRUE(holds(*other, 0, 65536, 6));
    EXPECT_TRUE(holds(*other, 1 << 20, 65536, 7));
    EXPECT_FALSE(channel_failed(PavGetFdoContext(machine_->function_device(0))->card->nand));
    EXPECT_EQ(count("NAND Thermal"), 0u) << "the card is cool again";
    // The failed card could not save its metadata at the stop; the other card stopped cleanly.
    EXPECT_EQ(count("dov0: *** unclean shutdown detected, re-scanning log. ***"), 1u);
    EXPECT_EQ(count("dov1: *** unclean shutdown detected"), 0u);
}

}  // namespace
