// The start-up checks on the simulated host, a card per case: each reason of minimal mode the
// machine's card can be given, announced as the driver announces it, and the card still started
// and named; a management processor that wakes only after attention pulses.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "driver/card/pipeline_device.h"
#include "driver/controller/card.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/params.h"
#include "driver/shell/shell.h"
#include "sim/card/nand_control.h"
#include "sim/card/mid_writer.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"
#include "sim/machine/machine.h"

#include "tests/support/debug_text.h"

namespace {

struct reason_case {
    const char* what;
    std::function<void(sim::machine::card_options&)> change;
    std::vector<const char*> lines;  // each logged, after the card's name unless they name none
};

sim::card::Mid controller_mid_with(uint8_t section, sim::card::MidItem item) {
    sim::card::Mid mid = sim::card::default_controller_mid();
    mid.find(section)->set(std::move(item));
    return mid;
}

const reason_case reason_cases[] = {
    {"no management processor", [](auto& o) { o.controller.smp = false; },
     {"12313 MINIMAL MODE DRIVER: Unable to communicate with SMP."}},
    {"a management processor that never answers",
     [](auto& o) { o.controller.pmp.silent_until_attention = 100; },
     {"12320 PMP Address: failed", "recv_count        : 0",
      "12313 MINIMAL MODE DRIVER: Unable to communicate with SMP."}},
    {"firmware below the window", [](auto& o) { o.controller.fw_version = 0x801C10; },
     {"12293 Minimum firmware version supported is 8.7.17. Current firmware version is 8.7.16.",
      "12313 MINIMAL MODE DRIVER: Firmware is incompatible."}},
    {"poisoned firmware", [](auto& o) { o.controller.build_word = 0x40000000; },
     {"12292 ERROR: The PAV firmware is a poisoned version - Internal use only! ver = 0x40000000.",
      "12313 MINIMAL MODE DRIVER: Firmware is incompatible."}},
    {"fallback firmware", [](auto& o) { o.controller.fallback_firmware = true; },
     {"12313 MINIMAL MODE DRIVER: Running on FALLBACK firmware."}},
    {"invalid manufacturing data",
     [](auto& o) {
         o.adjust = [](sim::card::CardConfig&, sim::card::ControllerConfig& c) {
             c.pmp.node({1, 1})->kv[0] = controller_mid_with(3, sim::card::MidItem::number(26, 6, 1)).bytes();
         };
     },
     {"Invalid manufacturing configuration data (0x1a).",
      "12313 MINIMAL MODE DRIVER: Invalid manufacturing configuration data, contact customer support."}},
    {"manufacturing data that cannot be read", [](auto& o) { o.controller.pmp.node({1})->kv.clear(); },
     {"MID missing Product section.", "12313 MINIMAL MODE DRIVER: MID data unavailable."}},
    {"a newer driver wanted",
     [](auto& o) {
         sim::card::Mid mid = sim::card::default_adapter_mid();
         mid.find(1)->set(sim::card::MidItem::text(11, "4.2.3"));
         o.controller.pmp.node({1})->kv[0] = mid.bytes();
     },
     {"12313 MINIMAL MODE DRIVER: Driver does not support this version of firmware."}},
};

std::string pci_name(ULONG bus) {
    char text[32];
    std::snprintf(text, sizeof text, "0000:%02x:00.0", (unsigned)bus);
    return text;
}

// One machine, a card per reason on buses 3, 4, ...
TEST(StartupChecksOnTheMachine, EachReasonOfMinimalModeIsAnnouncedAndTheCardStillStarts) {
    sim::machine::machine_options mo;
    mo.kernel.clock_rate = 2000;  // discovery that fails takes 34 s of machine time
    sim::machine::Machine m(mo);
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    for (size_t i = 0; i < std::size(reason_cases); i++) {
        const reason_case& c = reason_cases[i];
        sim::machine::card_options o;
        o.bus = 3 + (ULONG)i;
        o.numa_node = 0;
        o.card.geometry.eb_count = 16;
        c.change(o);
        size_t index = m.plug(o);
        std::string card = "Velkor " + pci_name(o.bus);
        EXPECT_TRUE(m.started(index)) << c.what;
        EXPECT_TRUE(has_text("dov" + std::to_string(i) + " at " + pci_name(o.bus))) << c.what;
        for (const char* line : c.lines) {
            std::string expected = card + ": " + line;
            EXPECT_TRUE(has_text(expected)) << c.what << ": " << expected;
        }
        // A card already in minimal mode sets no channel up, so that is not among its reasons.
        EXPECT_FALSE(has_text(card + ": 12312 MINIMAL MODE DRIVER: General channel")) << c.what;
        auto notices = m.card(index).control_writes();
        ASSERT_GE(notices.size(), 2u);
        EXPECT_EQ(notices[notices.size() - 2], 0x20000000u) << c.what;
    }
    m.stop();
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// The version check prints the firmware lines into the log as it keeps the version, before the
// card has its name: by its PCI address.
TEST(StartupChecksOnTheMachine, TheStartPrintsTheFirmwareLines) {
    sim::machine::Machine m;
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    sim::machine::card_options o;
    o.card.geometry.eb_count = 16;
    o.controller.fw_version = 0x802405;
    o.controller.build_word = 0x1F40;
    m.plug(o);
    EXPECT_TRUE(m.started(0));
    EXPECT_TRUE(has_text("pavinf Velkor 0000:03:00.0: Firmware version 8.9.5 8000 (0x802405 0x1f40)"));
    EXPECT_TRUE(has_text("pavinf Velkor 0000:03:00.0: Firmware VCS version 8000 [0x1f40]"));
    EXPECT_TRUE(has_text("pavinf Velkor 0000:03:00.0: Firmware VCS uid 0x"));
    m.stop();
}

TEST(StartupChecksOnTheMachine, TheParameterForcesMinimalMode) {
    sim::machine::Machine m;
    sim::kernel::registry_set_dword(std::string(sim::machine::Machine::service_key("strovane")) + "\\Parameters",
                                    "FORCE_MINIMAL_MODE", 1);
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    m.plug({});
    EXPECT_TRUE(m.started(0));
    EXPECT_TRUE(has_text("Velkor 0000:03:00.0: 12313 MINIMAL MODE DRIVER: Forced by module parameter."));
    m.stop();
    force_minimal_mode = 0;  // the driver's parameters outlive its unload in this process
}

// A management processor that ignores the first discoveries answers after an attention pulse:
// the card passes the checks and takes its product name.
TEST(StartupChecksOnTheMachine, AManagementProcessorWokenByAPulsePassesTheChecks) {
    sim::machine::machine_options mo;
    // The ignored discoveries take 3 s of machine time. This card starts its channel, whose
    // watchdog (50 s) must not run out while a busy host keeps the card model's thread waiting:
    // at this rate it is a second.
    mo.kernel.clock_rate = 50;
    sim::machine::Machine m(mo);
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    sim::machine::card_options o;
    o.card.geometry.eb_count = 16;
    o.controller.pmp.silent_until_attention = 1;
    m.plug(o);
    EXPECT_TRUE(m.started(0));
    EXPECT_EQ(m.bar(0).pmp_counters().attention_pulses, 1u);
    EXPECT_TRUE(has_text("Velkor 0000:03:00.0: PMP Address: 1 1 2"));
    EXPECT_TRUE(has_text("Velkor Ombrel3 1.2TB 0000:03:00.0: probed dov0"));
    EXPECT_FALSE(has_text("Unable to communicate with SMP"));
    EXPECT_FALSE(has_text("MID data unavailable"));
    m.stop();
}

// ---- The NAND controller's initialisation failing

struct init_failure_case {
    const char* what;
    std::function<void(sim::card::CardConfig&, sim::card::ControllerConfig&)> adjust;
    std::vector<const char*> lines;  // each logged after the card's name
    const char* reason;              // the announcement of minimal mode
    ULONG reason_bit;
};

void set_mid_item(sim::card::ControllerConfig& c, uint8_t section, sim::card::MidItem item) {
    for (sim::card::PmpNodeConfig& node : c.pmp.nodes) {
        for (auto& [key, value] : node.kv) {
            sim::card::Mid mid = sim::card::Mid::parse(value);
            if (sim::card::MidSection* s = mid.find(section)) {
                s->set(item);
                value = mid.bytes();
            }
        }
    }
}

const init_failure_case init_failures[] = {
    {"the board's power-good signal never set",
     [](auto& card, auto&) { card.controller.nand_bus_status &= ~0x8u; },
     {"Power Good signal invalid : PG=0x00000000 PGR1=0x00000001 PBAD_NOFLUSH=0x00000000"}, "Hardware failure",
     0x1000},
    {"identities the pads do not agree on",
     [](auto&, auto& c) {
         for (uint32_t bank = 0; bank < 4; bank++) {
             for (uint32_t pad = 4; pad < 8; pad++) {
                 c.nand.ids[{bank, pad}] = sim::card::nand_part_id("NPT_ELM");
             }
         }
     },
     {"could not find canonical value across 8 pads"}, "Hardware failure", 0x1000},
    {"a part the driver's table lacks",
     [](auto&, auto& c) {
         for (uint32_t bank = 0; bank < 4; bank++) {
             for (uint32_t pad = 0; pad < 8; pad++) {
                 c.nand.ids[{bank, pad}] = {0x6E, 0xA4, 0x3C, 0x58, 0xA8, 0, 0, 0};
             }
         }
         set_mid_item(c, sim::card::mid_nand, sim::card::MidItem::blob(20, {0x6E, 0xA4, 0x3C, 0x58, 0xA8}));
     },
     {}, "Unsupported NAND", 0x400},
    {"manufacturing data that says another pad count",
     [](auto&, auto& c) { set_mid_item(c, sim::card::mid_controller, sim::card::MidItem::number(25, 30, 1)); },
     {"Manufacturing configuration data invalid. Please contact Customer Support."}, "Hardware failure", 0x1000},
    {"manufacturing data that names another NAND",
     [](auto&, auto& c) {
         set_mid_item(c, sim::card::mid_nand, sim::card::MidItem::blob(20, {0x3D, 0x84, 0x5A, 0x20, 0x7C, 0x12}));
     },
     {"Internal configuration inconsistency (NAND ID)."}, "Hardware failure", 0x1000},
};

// Each failure leaves the card started in minimal mode with its reason, and nothing of its channel
// beyond the records minimal mode keeps: no hardware set up, no erase-block information, no read
// levels, nothing running; the machine's stop leaves no pool behind.
TEST(StartupChecksOnTheMachine, ACardWhoseNandControllerFailsComesUpInMinimalMode) {
    for (const init_failure_case& c : init_failures) {
        SCOPED_TRACE(c.what);
        {
            sim::machine::Machine m;
            ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
            sim::machine::card_options o;
            o.bus = 3;
            o.card.geometry.eb_count = 16;
            o.adjust = c.adjust;
            m.plug(o);
            EXPECT_TRUE(m.started(0));
            EXPECT_TRUE(has_text("dov0 at 0000:03:00.0"));
            for (const char* line : c.lines) {
                EXPECT_TRUE(has_text(std::string("Velkor 0000:03:00.0: ") + line)) << line;
            }
            EXPECT_TRUE(has_text(std::string("12313 MINIMAL MODE DRIVER: ") + c.reason + "."));
            pipeline_device* card = PavGetFdoContext(m.function_device(0))->card;
            EXPECT_EQ(card->minimal_mode_reasons & (PAV_MINIMAL | c.reason_bit), PAV_MINIMAL | c.reason_bit);
            EXPECT_EQ(card->start_flags & PAV_CARD_PIPELINE_RUNNING, 0u);
            ASSERT_NE(card->nand, nullptr);
            EXPECT_EQ(card->nand->run.done, 0u) << "the channel's hardware set-up undone";
            EXPECT_EQ(card->nand->readlevel, nullptr);
            EXPECT_EQ(ebinfo_table(card->nand), nullptr);
            auto notices = m.card(0).control_writes();
            ASSERT_GE(notices.size(), 2u);
            EXPECT_EQ(notices[notices.size() - 2], 0x20000000u);
            m.stop();
        }
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
        sim::kernel::clear_debug_lines();
    }
}

}  // namespace
