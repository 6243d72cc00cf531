// Cards granted no interrupt messages: each interrupts on its line (pin A, level-triggered),
// which the cards and other devices at the same device number share. The card's ISR claims an
// interrupt only when its ring's line status word says it is the card's, from the card's start
// on, and the card does its I/O on the line: in a machine of this process, and in velkor-sim
// with --line-interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/pipeline/nand_dev.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/kernel/interrupt_control.h"
#include "sim/machine/disk_client.h"
#include "sim/machine/machine.h"
#include "tests/support/built_paths.h"
#include "tests/support/line_device.h"
#include "tests/support/machine_format.h"
#include "tests/support/machine_program.h"

namespace {

class LineInterruptTest : public ::testing::Test {
  protected:
    // Plugs a small card granted no messages on bus 3 (device 0: line 16) and checks that it
    // started in normal mode on its line, with the one completion ring the line serves.
    void plug_line_card() {
        sim::machine::card_options o;
        o.messages = 0;
        o.card.geometry.banks = 1;
        o.card.geometry.lanes = 6;
        o.card.geometry.planes = 1;
        o.card.geometry.eb_count = 16;
        machine_.plug(o);
        ASSERT_TRUE(machine_.started(0));
        card_ = PavGetFdoContext(machine_.function_device(0))->card;
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(card_->minimal_mode_reasons, 0u);
        ASSERT_EQ(card_->nand->cq_count, 1u);
        ASSERT_FALSE(machine_.card(0).msix_enabled());
        line_ = sim::kernel::pci_interrupt_line(machine_.card(0).device_object());
        ASSERT_EQ(line_, 16u);
    }

    // The card's routine on its line (the first connected).
    sim::kernel::line_connection_record card_routine() {
        sim::kernel::line_record r = sim::kernel::line_state(line_);
        return r.connections.empty() ? sim::kernel::line_connection_record{} : r.connections[0];
    }

    std::string format() {
        WDFFILEOBJECT file = nullptr;
        if (machine_.open("\\\\.\\dov0", &file) != STATUS_SUCCESS) {
            return "the control device does not open";
        }
        std::string why = machine_format(machine_, file, 100000);
        machine_.close(file);
        return why;
    }

    sim::machine::Machine machine_;
    pipeline_device* card_ = nullptr;
    ULONG line_ = 0;
};

// The card's start already reads its blocks through its ring: its ISR claimed those interrupts
// while the card had no card record yet (the start polls the ring), and the format's on.
TEST_F(LineInterruptTest, ACardOnItsLineClaimsItsInterruptsFromItsStartOnAndFormats) {
    ASSERT_EQ(machine_.load_drivers(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(plug_line_card());
    sim::card::Card& card = machine_.card(0);
    ULONG started_claims = card_routine().claims;
    EXPECT_GT(started_claims, 0u);
    EXPECT_GT(card.counters().line_clears[0], 0u);

    ASSERT_EQ(format(), "");
    EXPECT_GT(card_routine().claims, started_claims);
    sim::card::CardCounters counters = card.counters();
    EXPECT_GE(counters.line_clears[0], card_routine().claims);
    EXPECT_EQ(counters.msix_signals[0], 0u);
    EXPECT_FALSE(sim::kernel::line_state(line_).asserted);
}

// Another maker's device on the card's line, its routine connected after the card's: the card's
// ISR, called first for each of the device's interrupts, finds its ring's status word empty and
// does not claim them, while the card formats on the same line.
TEST_F(LineInterruptTest, AnotherDevicesInterruptOnTheSharedLineIsNotClaimedByTheCard) {
    ASSERT_EQ(machine_.load_drivers(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(plug_line_card());
    line_device other(9, 0);
    ASSERT_EQ(other.status, STATUS_SUCCESS);
    ASSERT_EQ(other.line(), line_);
    sim::card::Card& card = machine_.card(0);

    // The card idle: its status word reads the empty word at each of the device's interrupts.
    sim::kernel::line_connection_record before = card_routine();
    uint64_t clears = card.counters().line_clears[0];
    for (ULONG n = 1; n <= 3; n++) {
        other.raise();
        ASSERT_TRUE(other.wait_claims(n));
    }
    sim::kernel::line_connection_record after = card_routine();
    EXPECT_GE(after.calls, before.calls + 3);
    EXPECT_EQ(after.claims, before.claims);
    EXPECT_EQ(card.counters().line_clears[0], clears);

    // Both interrupt at once.
    std::atomic<bool> formatted{false};
    std::atomic<ULONG> raised{3};
    std::thread device([&] {
        while (!formatted.load() && raised.load() < 1000) {
            other.raise();
            if (!other.wait_claims(++raised)) {
                return;
            }
        }
    });
    std::string why = format();
    formatted = true;
    device.join();
    ASSERT_EQ(why, "");
    EXPECT_EQ(other.claims(), raised.load());
    EXPECT_GT(card_routine().claims, after.claims);
    EXPECT_FALSE(sim::kernel::line_state(line_).asserted);
}

// velkor-sim's two cards on their shared line: the second card's interrupts reach the first
// card's ISR first, which leaves them; the second formats, attaches and serves its disk.
TEST(LineInterruptProgramTest, TwoCardsShareALineAndTheSecondFormatsAndServesItsDisk) {
    machine_program machine("velkor-line-program");
    program_outcome help = machine.run(velkor_sim_program, {"--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--line-interrupts"), std::string::npos);

    ASSERT_EQ(machine.start({"--cards", "2", "--small-cards", "--line-interrupts"}), "");
    // The boot log tells of the interrupt each card asked for, its line: no message.
    const std::string boot = machine.output();
    EXPECT_EQ(boot.find("MSI-X"), std::string::npos) << boot;
    for (const char* card : {"0000:03:00.0", "0000:04:00.0"}) {
        EXPECT_NE(boot.find(std::string(card) + ": Requesting interrupt affinity for its line interrupt: System Processor="),
                  std::string::npos)
            << boot;
    }
    program_outcome irq0 = machine.run(kandrel_program, {"/dev/dov0", "velkor/irqs"});
    program_outcome irq1 = machine.run(kandrel_program, {"/dev/dov1", "velkor/irqs"});
    ASSERT_EQ(irq0.status, 0) << irq0.err;
    EXPECT_EQ(irq0.out, std::to_string(sim::kernel::line_vector(16)) + "\n") << "a line's vector";
    EXPECT_EQ(irq1.out, irq0.out) << "the same line";

    program_outcome format = machine.run(pavformat_program, {"--quiet", "--attach", "dov1"});
    ASSERT_EQ(format.status, 0) << format.err;
    sim::machine::listed_disk disk{};
    ASSERT_EQ(machine.wait_for_disk(&disk), "");
    sim::machine::DiskClient client;
    uint64_t handle = 0;
    uint64_t bytes = 0;
    uint32_t sector = 0;
    ASSERT_TRUE(client.connect(machine.socket())) << client.error();
    ASSERT_TRUE(client.open("dov1", &handle, &bytes, &sector)) << client.error();
    constexpr uint32_t length = 1 << 20;
    std::vector<unsigned char> written(length);
    for (uint32_t i = 0; i < length; i++) {
        written[i] = (unsigned char)(i * 7 + i / 4096);
    }
    ASSERT_TRUE(client.write(handle, 0, written.data(), length)) << client.error();
    ASSERT_TRUE(client.flush(handle)) << client.error();
    std::vector<unsigned char> back(length);
    ASSERT_TRUE(client.read(handle, 0, back.data(), length)) << client.error();
    EXPECT_TRUE(back == written);
    EXPECT_TRUE(client.close(handle)) << client.error();
    EXPECT_EQ(machine.stop(), 0) << machine.errors();
}

}  // namespace
