// A card's data channel on the simulated host: the card comes out of probe with its channel set up
// on the geometry its NAND controller reported and started. The card's MSI-X messages reach the
// shell's ISR and DPC on their vectors' processors, and a channel failure is reported to the
// framework.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "driver/card/csr_dump.h"
#include "driver/controller/card.h"
#include "driver/controller/card_channel.h"
#include "driver/controller/card_list.h"
#include "driver/controller/card_services.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "tests/support/csr_dump_decode.h"
#include "tests/support/debug_text.h"
#include "tests/support/kernel_fixture.h"

namespace {

struct ChannelOnMachineTest : ::testing::Test {
    // Plugs a card on bus 3 + index of a machine whose drivers are loaded and checks that it
    // started in normal mode with its channel running: the card record is in card_.
    void start_card(sim::machine::Machine& m, sim::machine::card_options o = {}, size_t index = 0) {
        o.bus = 3 + (ULONG)index;
        o.card.geometry.eb_count = 16;
        m.plug(o);
        ASSERT_TRUE(m.started(index));
        card_ = PavGetFdoContext(m.function_device(index))->card;
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(card_->minimal_mode_reasons, 0u);
        ASSERT_NE(card_->nand, nullptr);
        ASSERT_NE(card_->start_flags & PAV_CARD_PIPELINE_RUNNING, 0u);
        ASSERT_FALSE(channel_failed(card_->nand));
    }

    void TearDown() override {
        sim::kernel::set_clock_rate(1.0);
        sim::kernel::clear_faults();
    }

    pipeline_device* card_ = nullptr;
};

TEST_F(ChannelOnMachineTest, TheCardStartsItsChannelAndItsInterruptsReachTheDrain) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options o;
        o.numa_node = 0;
        start_card(m, o);
        ASSERT_FALSE(HasFatalFailure());
        sim::card::Card& card = m.card(0);
        // The command ring is latched with its engines on, every completion ring runs with
        // interrupts and its hold released.
        EXPECT_EQ(card.peek(0x128), 0x100000u);
        EXPECT_EQ(card.peek(0x104), 0xF903u);
        for (unsigned q = 0; q < 6; q++) {
            EXPECT_EQ(card.peek(0x4000 + 0x200 * q), 1u) << q;
            EXPECT_EQ(card.peek(0x4014 + 0x200 * q), 0u) << q;
        }
        EXPECT_TRUE(card.msix_enabled());

        card.inject("event", "word=7");
        ASSERT_TRUE(eventually([&] { return has_text("dov0: Notification received that this device has failed."); }));
        EXPECT_TRUE(has_text("dov0: Unknown interrupt (q=0): val[0]: 00000007"));
        EXPECT_TRUE(sim::kmdf::record_of(m.function_device(0)).failed);
        EXPECT_GE(card.counters().msix_signals[0], 1u);
        m.stop();
        EXPECT_TRUE(card.protocol_faults().empty());
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// A channel failed on purpose takes a register dump, and the worker prints it into the log:
// Base64 lines between BEGIN and END that decode and decompress to the dump's text, its reason
// line first and every section in order.
TEST_F(ChannelOnMachineTest, AFailedChannelPrintsItsRegisterDumpIntoTheLog) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        start_card(m);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(card_->dump.buffer, nullptr);
        m.bar(0).diagnostics([](sim::card::Diagnostics& d) {
            d.add_fifo({0x11, 0x22, 0x33, 0x44});
            d.add_fifo({0x55, 0x66, 0x77, 0x88});
        });

        fail_channel(card_->nand, 1, CHANNEL_FAIL_WATCHDOG);
        ASSERT_TRUE(eventually([&] { return has_text("dov0: END CSR DUMP"); }));
        csr_dump_decode::block b = csr_dump_decode::find_block(sim::kernel::debug_texts(), "dov0");
        ASSERT_TRUE(b.found);
        EXPECT_TRUE(b.contiguous);
        ASSERT_FALSE(b.lines.empty());
        for (size_t i = 0; i + 1 < b.lines.size(); i++) {
            EXPECT_EQ(b.lines[i].size(), 76u);
        }
        std::string text = csr_dump_decode::decompress(b.bytes);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.rfind("pavinf dov0: ERROR Failing channel.\n", 0), 0u);
        const char* const sections[] = {
            "pavinf dov0: Firmware version 8.9.3 ",
            "pavinf dov0: PCIE Link: 0x00100000 ",
            "pavinf dov0: MSI-0 adr hi:",
            "pavinf dov0: Powercut ",
            "pavinf dov0: bank0 status:   ",
            "pavinf dov0: cmd fifo bank3 status:",
            "pavinf dov0: address queue bank0 status:",
            "pavinf dov0: CMD/CMPL queues\n",
            "pavinf dov0: SEU csr:",
            "pavinf dov0: == software status 0x",
            "pavinf dov0: Flushes available: ",
            "pavinf dov0: erase requests total inserted: ",
            "pavinf dov0: HCQ:\n",
            "pavinf dov0 CPU completion queues:\n",
            "pavinf PCI Status Counters\n",
            "pavinf dov0: Dumping PCIe configuration space:\n",
            "pavinf dov0: 0x0000: 0x03015ec7 ",
            "pavinf dov0: 0x00000044:0x00000033:0x00000022:0x00000011.\n",
            "pavinf dov0: 0x00000088:0x00000077:0x00000066:0x00000055.\n",
        };
        size_t at = 0;
        for (const char* section : sections) {
            size_t found = text.find(section, at);
            EXPECT_NE(found, std::string::npos) << section;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(text.back(), '\n');
        // Printed, the buffer is free again: the next request takes a new dump from its start.
        ASSERT_TRUE(eventually([&] { return ReadAcquire(&card_->dump_state) == 0; }));
        EXPECT_EQ(card_->dump.position, 0u);
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// A dump asked for while another waits to be printed is refused, and the one waiting is printed as
// it was taken. It shows the card's queue windows and command engine as they read at the time.
TEST_F(ChannelOnMachineTest, ADumpAskedForWhileOneWaitsIsRefusedAndTheFirstIsPrinted) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        start_card(m);
        ASSERT_FALSE(HasFatalFailure());
        sim::card::Card& card = m.card(0);
        const ULONG queues = card_->completion_queue_count;
        ASSERT_GT(queues, 0u);
        // Some work first, so that the rings' counters have moved.
        for (USHORT eb = 10; eb < 13; eb++) {
            ASSERT_EQ(request_erase_sync(card_->nand, eb, nullptr, 0), 0);
        }
        auto window = [&](ULONG q, ULONG offset) { return card.peek(0x4000 + 0x200 * q + offset); };
        ASSERT_TRUE(eventually([&] {
            for (ULONG q = 0; q < queues; q++) {
                if (window(q, 0x5C) != 0) {
                    return false;
                }
            }
            return true;
        }));
        // Time stands still: no pass of the worker prints the first dump before the second request.
        sim::kernel::set_clock_rate(0);
        csr_dump_request(card_, 0, nullptr, 1);
        std::vector<std::string> expected;
        char line[200];
        for (ULONG q = 0; q < queues; q++) {
            std::snprintf(line, sizeof line, "pavinf dov0: MSI-%u adr hi: 0x%x adr lo: 0x%x data: 0x%x\n", (unsigned)q,
                          (unsigned)window(q, 0x5C), (unsigned)window(q, 0x58), (unsigned)window(q, 0x60));
            expected.push_back(line);
        }
        ULONG credit = card.peek(0x148);
        std::snprintf(line, sizeof line, "fifo wd count %u ring buffer free count %u count_0 ", (unsigned)(credit & 0x3FF),
                      (unsigned)(credit >> 13));
        expected.push_back(line);
        std::snprintf(line, sizeof line, "pavinf dov0:     CMD host at 0x%llx length 0x100000 currently at slot ",
                      (unsigned long long)card_->nand->ring.bus_address);
        expected.push_back(line);
        for (ULONG i = 0; i < card_->nand->cq_count; i++) {
            std::snprintf(line, sizeof line, "pavinf dov0:     CMPL host at 0x%llx length 0x100000 currently at slot ",
                          (unsigned long long)card_->nand->cqs[i].bus_address);
            expected.push_back(line);
        }
        fail_channel(card_->nand, 1, CHANNEL_FAIL_WATCHDOG);
        EXPECT_TRUE(has_text("dov0: Ignoring CSR dump request: buffer unavailable."));
        sim::kernel::set_clock_rate(1.0);

        ASSERT_TRUE(eventually([&] { return has_text("dov0: END CSR DUMP"); }));
        std::string text =
            csr_dump_decode::decompress(csr_dump_decode::find_block(sim::kernel::debug_texts(), "dov0").bytes);
        EXPECT_EQ(text.rfind("pavinf dov0: Firmware version ", 0), 0u);  // the first dump: no reason line
        EXPECT_EQ(text.find("Failing channel."), std::string::npos);
        for (const std::string& part : expected) {
            EXPECT_NE(text.find(part), std::string::npos) << part;
        }
        for (const char* part : {"pavinf dov0: tcmd   (", "pavinf dov0: SNI fault 0x", "pavinf dov0: CMPL queue 0: enable ",
                                 "pavinf dov0: DMA status hw queue 0: ", "pavinf dov0: DMA WRITE s2c_command: "}) {
            EXPECT_NE(text.find(part), std::string::npos) << part;
        }
        ASSERT_TRUE(eventually([&] { return ReadAcquire(&card_->dump_state) == 0; }));
        size_t printed = 0;
        for (const std::string& l : sim::kernel::debug_texts()) {
            printed += l == "dov0: BEGIN CSR DUMP\n" ? 1 : 0;
        }
        EXPECT_EQ(printed, 1u);
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// Two cards fail at once: each prints its own dump, and no line of one card's block falls between
// the BEGIN and END lines of the other's.
TEST_F(ChannelOnMachineTest, TwoCardsFailingAtOnceDoNotInterleaveTheirDumps) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        start_card(m, {}, 0);
        ASSERT_FALSE(HasFatalFailure());
        pipeline_device* first = card_;
        start_card(m, {}, 1);
        ASSERT_FALSE(HasFatalFailure());
        pipeline_device* second = card_;
        std::string names[2] = {first->name, second->name};
        ASSERT_NE(names[0], names[1]);

        std::thread other([&] { fail_channel(second->nand, 1, CHANNEL_FAIL_WATCHDOG); });
        fail_channel(first->nand, 1, CHANNEL_FAIL_WATCHDOG);
        other.join();
        ASSERT_TRUE(eventually([&] {
            return has_text(names[0] + ": END CSR DUMP") && has_text(names[1] + ": END CSR DUMP");
        }));
        std::vector<std::string> log = sim::kernel::debug_texts();
        for (int k = 0; k < 2; k++) {
            const std::string& mine = names[k];
            const std::string& theirs = names[1 - k];
            auto begin = std::find(log.begin(), log.end(), mine + ": BEGIN CSR DUMP\n");
            auto end = std::find(begin, log.end(), mine + ": END CSR DUMP\n");
            ASSERT_NE(end, log.end()) << mine;
            for (auto line = begin; line != end; ++line) {
                EXPECT_FALSE(line->rfind(theirs + ": ", 0) == 0 && line->find("CSR DUMP") != std::string::npos)
                    << mine << " block holds " << *line;
            }
            std::string text = csr_dump_decode::decompress(csr_dump_decode::find_block(log, mine).bytes);
            EXPECT_EQ(text.rfind("pavinf " + mine + ": ERROR Failing channel.\n", 0), 0u) << mine;
        }
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// The card drops off the bus while its channel runs: the watchdog's next round sees the
// registers read all ones and fails the channel, with its dump, and the framework hears of it.
TEST_F(ChannelOnMachineTest, ALostBusFailsTheRunningChannelAtTheWatchdogsNextRound) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        start_card(m);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(channel_failed(card_->nand));

        m.card(0).set_bus_lost(true);
        sim::kernel::advance_clock(11ull * 10000000);  // past the watchdog's 10 s
        ASSERT_TRUE(eventually([&] { return has_text("dov0: Notification received that this device has failed."); }));
        EXPECT_TRUE(has_text("Detected lost bus enumeration."));
        EXPECT_TRUE(channel_failed(card_->nand));
        EXPECT_EQ(card_->nand->failure_reason, 0x2000u);
        // The dump says the registers are gone, and still ends.
        ASSERT_TRUE(eventually([&] { return has_text("dov0: END CSR DUMP"); }));
        std::string text =
            csr_dump_decode::decompress(csr_dump_decode::find_block(sim::kernel::debug_texts(), "dov0").bytes);
        EXPECT_EQ(text.rfind("pavinf dov0: ERROR Failing channel.\n"
                             "pavinf dov0: Device is offline, no registers to report\n",
                             0),
                  0u);
        EXPECT_NE(text.find("pavinf dov0: PCIe configuration space reads all ones: not shown\n"), std::string::npos);
        m.card(0).set_bus_lost(false);
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// A card whose start fails names the failed step once, then says what the card start says.
TEST_F(ChannelOnMachineTest, AFailedCardStartNamesItsStepOnceWithTheStartsMessages) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        start_card(m);
        ASSERT_FALSE(HasFatalFailure());
        // The card starts again on a channel whose management data pass fails at start: its channel
        // is made again with the card's own operations but that pass (the card leaves the
        // driver's card list meanwhile, as a bring-up makes the channel before listing the card).
        static const card_channel_parts failing = [] {
            card_channel_parts parts = card_channel_controller_parts;
            parts.mgmt_data_rle_scan = [](nand_dev*) { return -KPAV_EIO; };
            return parts;
        }();
        stop_device(card_, 0);
        const bool listed = (card_->list_flags & PAV_CARD_LISTED) != 0;
        if (listed) {
            pav_driver_list_remove(card_);
        }
        card_channel_free(card_);
        ASSERT_EQ(card_channel_setup(card_, &controller_channel_ops, &failing), 0);
        if (listed) {
            pav_driver_list_add(card_);
        }
        sim::kernel::clear_debug_lines();
        EXPECT_EQ(start_device(card_->pdev, card_, card_->fdo), -KPAV_EIO);
        size_t step_lines = 0;
        for (const std::string& line : sim::kernel::debug_texts()) {
            step_lines += line.find(" failed (-5)") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(step_lines, 1u);
        EXPECT_TRUE(has_text("dov0: management data failed (-5)"));
        EXPECT_TRUE(has_text("Failed to complete data channel startup."));
        EXPECT_TRUE(has_text("Device is unavailable."));
        EXPECT_TRUE(has_text("Driver start failed with error -5: "));
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

}  // namespace
