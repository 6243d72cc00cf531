// Parallel attach on the machine: with PARALLEL_ATTACH set, each card's first bus-relations
// request after its start is held while a work item of the card attaches its store, so that two
// cards attach at once; the request is answered only after the attach (with the card's disk), also
// when the attach fails, and a failure of one card leaves the other attached. A request that
// comes while the card is down is answered after at most 4 s without an attach, and the card
// attaches at its next start. PnP waits for a held request before it takes the card down.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "driver/platform/params.h"
#include "sim/card/mid_writer.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/machine_format.h"

namespace {

int lines_with(const std::string& part) {
    int n = 0;
    for (const std::string& line : sim::kernel::debug_texts()) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

class ParallelAttachTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_auto_attach_ = auto_attach;
        saved_parallel_attach_ = parallel_attach;
        sim::machine::machine_options options;
        options.default_parameters = {{"AUTO_ATTACH", 2}, {"PARALLEL_ATTACH", 1}};
        machine_.emplace(options);
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : sim::kernel::debug_texts()) {
                if (line.find("CSR DUMP") == std::string::npos) std::fputs(line.c_str(), stderr);
            }
        }
        machine_->stop();
        machine_.reset();
        // The driver's module parameters live as long as this process: the next machine's
        // driver starts from the defaults, as a fresh load would.
        auto_attach = saved_auto_attach_;
        parallel_attach = saved_parallel_attach_;
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
        sim::kernel::clear_debug_lines();
    }

    // Plugs `count` blank cards of 16 blocks of one bank (their automatic attach is tried and
    // refused) and formats each through its control device; then takes them all down to D3,
    // where each detaches.
    void formatted_cards_down(int count) {
        for (int i = 0; i < count; i++) {
            sim::machine::card_options card;
            card.bus = 3 + (ULONG)i;
            card.numa_node = 0;
            card.card.geometry.eb_count = 16;
            card.card.geometry.banks = 1;
            // Each card an adapter of its own (its serials name its partitions).
            sim::card::MidIdentity identity;
            identity.adapter_serial = "AD123456789" + std::to_string(i);
            identity.board_serial = "BD098765432" + std::to_string(i);
            card.controller.pmp = sim::card::PmpConfig::healthy(identity);
            machine_->plug(card);
            ASSERT_TRUE(machine_->started((size_t)i));
        }
        ASSERT_TRUE(machine_->wait_for_relations(60000));
        for (int i = 0; i < count; i++) {
            WDFFILEOBJECT file = nullptr;
            ASSERT_EQ(machine_->open("\\\\.\\dov" + std::to_string(i), &file), STATUS_SUCCESS);
            EXPECT_EQ(machine_format(*machine_, file, 2000000, (UCHAR)(0x10 + i)), "");
            machine_->close(file);
            EXPECT_EQ(disks(i), 0u);
        }
        for (int i = 0; i < count; i++) {
            sim::kmdf::stack_power_down(machine_->stack((size_t)i), WdfPowerDeviceD3);
        }
        sim::kernel::clear_debug_lines();
    }

    // Powers card 0 up and holds its command ring as soon as it has started (its start needs the
    // ring): its attach, under way in its work item, cannot end until the hold is cleared. Should
    // the attach be over before the hold lands (a slow host), the card goes down and up again.
    void power_up_card0_holding_its_attach() {
        for (int attempt = 0; attempt < 5; attempt++) {
            ASSERT_EQ(sim::kmdf::stack_power_up(machine_->stack(0)), STATUS_SUCCESS);
            machine_->card(0).inject("hold_doorbells", "n=0");
            if (relations(0).outstanding) {
                return;
            }
            machine_->card(0).clear("hold_doorbells");
            sim::kmdf::stack_power_down(machine_->stack(0), WdfPowerDeviceD3);
            sim::kernel::clear_debug_lines();
        }
        FAIL() << "card 0's attach was never caught under way";
    }

    size_t disks(int card) { return sim::kmdf::child_devices(machine_->function_device((size_t)card)).size(); }
    sim::kmdf::relations_record relations(int card) { return sim::kmdf::stack_relations(machine_->stack((size_t)card)); }

    std::optional<sim::machine::Machine> machine_;
    LONG saved_auto_attach_ = 0;
    LONG saved_parallel_attach_ = 0;
};

}  // namespace

TEST_F(ParallelAttachTest, TwoCardsAttachAtOnceAndEachAnswersItsRelationsAfterItsAttach) {
    formatted_cards_down(2);
    // Card 0's attach is held: card 1 starts and attaches meanwhile, which PnP could not do if
    // the attaches ran in its own thread.
    ASSERT_NO_FATAL_FAILURE(power_up_card0_holding_its_attach());
    ASSERT_EQ(sim::kmdf::stack_power_up(machine_->stack(1)), STATUS_SUCCESS);
    ASSERT_TRUE(sim::kmdf::stack_wait_relations(machine_->stack(1), 60000));
    EXPECT_EQ(disks(1), 1u);
    EXPECT_EQ(relations(1).last_children, 1u);
    EXPECT_EQ(relations(1).last_status, STATUS_SUCCESS);
    EXPECT_EQ(lines_with("dov1: Velkor was successfully loaded and attached to the system."), 1);
    EXPECT_TRUE(relations(0).outstanding);
    EXPECT_EQ(disks(0), 0u);

    machine_->card(0).clear("hold_doorbells");
    ASSERT_TRUE(sim::kmdf::stack_wait_relations(machine_->stack(0), 60000));
    EXPECT_EQ(disks(0), 1u);
    EXPECT_EQ(relations(0).last_children, 1u);
    EXPECT_EQ(lines_with("dov0: Velkor was successfully loaded and attached to the system."), 1);
    // Later requests pass straight through.
    sim::kmdf::stack_invalidate_relations(machine_->stack(0));
    EXPECT_FALSE(relations(0).outstanding);
    EXPECT_EQ(relations(0).last_children, 1u);
    EXPECT_EQ(lines_with("Attempting to load Velkor."), 2);
}

TEST_F(ParallelAttachTest, AFailedAttachOfOneCardLeavesTheOtherAttachedAndItsRequestAnswered) {
    formatted_cards_down(2);
    ASSERT_NO_FATAL_FAILURE(power_up_card0_holding_its_attach());
    ASSERT_EQ(sim::kmdf::stack_power_up(machine_->stack(1)), STATUS_SUCCESS);
    ASSERT_TRUE(sim::kmdf::stack_wait_relations(machine_->stack(1), 60000));
    machine_->card(0).inject("read_uncorrectable", "times=always");
    machine_->card(0).clear("hold_doorbells");
    ASSERT_TRUE(sim::kmdf::stack_wait_relations(machine_->stack(0), 120000));
    EXPECT_EQ(disks(0), 0u);
    EXPECT_EQ(relations(0).last_children, 0u);
    EXPECT_EQ(relations(0).last_status, STATUS_SUCCESS);
    EXPECT_EQ(lines_with("dov0: 06161 Velkor failed to attach"), 1);
    EXPECT_EQ(disks(1), 1u);
    EXPECT_EQ(relations(1).last_children, 1u);
}

TEST_F(ParallelAttachTest, TakingACardAwayWaitsForItsAttachUnderWay) {
    formatted_cards_down(1);
    ASSERT_NO_FATAL_FAILURE(power_up_card0_holding_its_attach());
    {
        bounded_thread pnp("unplug", [&] { machine_->unplug(0); });
        EXPECT_FALSE(pnp.finished_within(300));
        EXPECT_EQ(lines_with("Attach succeeded."), 0);
        machine_->card(0).clear("hold_doorbells");
        // The whole attach, a rescan of the card's log included, then the detach: under the
        // thread sanitizer on a loaded machine that takes more than the usual bound.
        pnp.join(60000);
    }
    // The attach ended, then the card went with its store detached.
    EXPECT_EQ(lines_with("dov0: Velkor was successfully loaded and attached to the system."), 1);
    EXPECT_FALSE(machine_->started(0));
}

TEST_F(ParallelAttachTest, ARequestWhileTheCardIsDownEndsAfterFourSecondsAndTheNextStartAttaches) {
    formatted_cards_down(1);
    sim::kmdf::stack_invalidate_relations(machine_->stack(0));
    EXPECT_TRUE(relations(0).outstanding);
    // The work item waits for the card's start: 4 s of machine time, then the request goes on.
    EXPECT_TRUE(eventually([&] {
        sim::kernel::advance_clock(5000000);
        return !relations(0).outstanding;
    }));
    EXPECT_EQ(relations(0).last_status, STATUS_SUCCESS);
    EXPECT_EQ(lines_with("Attempting to load Velkor."), 0);

    ASSERT_EQ(sim::kmdf::stack_power_up(machine_->stack(0)), STATUS_SUCCESS);
    ASSERT_TRUE(sim::kmdf::stack_wait_relations(machine_->stack(0), 60000));
    EXPECT_EQ(disks(0), 1u);
    EXPECT_EQ(relations(0).last_children, 1u);
    EXPECT_EQ(lines_with("dov0: Velkor was successfully loaded and attached to the system."), 1);
}

TEST_F(ParallelAttachTest, WithoutAWorkItemTheAttachRunsInPnpsThreadBeforeTheRequestGoesOn) {
    formatted_cards_down(1);
    sim::kernel::fail_nth(sim::kernel::fault_site::work_item, 1);
    ASSERT_EQ(sim::kmdf::stack_power_up(machine_->stack(0)), STATUS_SUCCESS);
    sim::kernel::clear_faults();
    sim::kmdf::relations_record r = relations(0);
    EXPECT_FALSE(r.outstanding);
    EXPECT_EQ(r.last_children, 1u);
    EXPECT_EQ(disks(0), 1u);
}
