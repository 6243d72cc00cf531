// The NAND side of a card on the simulated host, for each part the card's configuration can fit:
// the card's NAND controller initialisation recognises the part from the identification its dies
// answer, programs the clock manager and the timing registers for it, loads the microcode of its
// interface kind through the command ring and gives the ECC engine its tables, and the card runs;
// the NAND timing request reads and sets the timing, through the registers or, where the
// microcode drives the bus, through binary commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/card/pipeline_device.h"
#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/controller/card.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "tests/support/kernel_fixture.h"

namespace {

struct part_case {
    const char* part;
    bool microcode;
    ULONG kind;
    ULONG mode_register;  // 0x2010
    ULONG t_read_ticks;
    ULONG die_mode;       // feature 1 of the dies
    ULONG microcode_type; // 0: none
    ULONG codeword;
};

// Plugs a card of the machine's default geometry with the given controller side: its card record.
pipeline_device* plug_card(sim::machine::Machine& m, const sim::card::ControllerConfig& controller) {
    sim::machine::card_options o;
    o.bus = 3;
    o.card.geometry.eb_count = 16;
    o.controller = controller;
    m.plug(o);
    EXPECT_TRUE(m.started(0));
    return PavGetFdoContext(m.function_device(0))->card;
}

class NandSideOnMachineTest : public ::testing::TestWithParam<part_case> {
  protected:
    void TearDown() override { sim::kernel::clear_faults(); }
    pipeline_device* card_ = nullptr;
};

TEST_P(NandSideOnMachineTest, ThePartIsRecognisedAndTuned) {
    const part_case& c = GetParam();
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        sim::card::ControllerConfig controller;
        controller.nand.part = c.part;
        controller.microcode_mode = c.microcode;
        card_ = plug_card(m, controller);
        ASSERT_EQ(card_->minimal_mode_reasons, 0u);
        ASSERT_NE(card_->nand, nullptr);
        const nand_interface& n = card_->nand->iface;
        EXPECT_STREQ(n.part->name, c.part);
        EXPECT_EQ(n.interface_kind, c.kind);

        sim::card::ControllerBar& bar = m.bar(0);
        EXPECT_EQ(bar.nand_period_ps(), 12000u);
        EXPECT_TRUE(bar.nand_clock_locked());
        EXPECT_EQ(bar.peek(0x2010), c.mode_register);
        EXPECT_EQ(bar.peek(0x2580), c.t_read_ticks);
        EXPECT_EQ(bar.peek(0x2618), 1u);
        EXPECT_EQ(bar.die_timing_mode(3, 7), c.die_mode);  // the last chip the channel addresses
        sim::card::MicrocodeState ucode = bar.microcode();
        EXPECT_EQ(ucode.running, c.microcode_type != 0);
        EXPECT_EQ(ucode.type, c.microcode_type);
        EXPECT_EQ(n.ecc_codeword, c.codeword);
        sim::card::EccLoadCheck ecc = bar.ecc_load_check();
        EXPECT_TRUE(ecc.table_ok && ecc.matrix_ok && ecc.values_ok);

        // NAND timing: each bank's tR in nanoseconds (rounded up), the slots past the card's
        // banks 0; a set reaches the registers, or the microcode as its binary flag.
        auto timing = [&](ULONG operation, ULONG use_part, UCHAR* r) {
            std::memset(r, 0, 48);
            std::memcpy(r + 8, &operation, 4);
            std::memcpy(r + 12, &use_part, 4);
            control_record record{r, 48, TRUE};
            return Control_ioctl(card_, PAV_IOCTL_NAND_TIMING, &record);
        };
        UCHAR get[48];
        ASSERT_EQ(timing(1, 0, get), 0);
        const ULONG hz = n.nand_clock_hz;
        const ULONG t_read_ns = (ULONG)(((ULONG64)c.t_read_ticks * 1000000000ull + hz - 1) / hz);
        for (ULONG bank = 0; bank < 8; bank++) {
            ULONG ns;
            std::memcpy(&ns, get + 16 + 4 * bank, 4);
            EXPECT_EQ(ns, bank < n.banks ? t_read_ns : 0u) << "bank " << bank;
        }
        UCHAR set[48];
        ASSERT_EQ(timing(0, 1, set), 0);
        if (c.microcode) {
            EXPECT_EQ(m.card(0).counters().binary_flag[0], 1u) << "the microcode takes the part's timings";
            ASSERT_EQ(timing(0, 0, set), 0);
            EXPECT_EQ(m.card(0).counters().binary_flag[0], 0u);
        } else {
            EXPECT_EQ(bar.peek(0x2580), c.t_read_ticks) << "the part's tR again";
            ASSERT_EQ(timing(0, 0, set), 0);
            EXPECT_EQ(bar.peek(0x2580), 1u) << "without the part's timings";
        }
        for (const auto& f : m.card(0).protocol_faults()) {
            ADD_FAILURE() << f.code << ": " << f.text;
        }
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Parts, NandSideOnMachineTest,
    ::testing::Values(
        // part, microcode, kind, 0x2010, tR ticks, die mode, microcode type, codeword
        part_case{"NPT_ALDER", true, 2, 0x51, 3167, 0, 0x10100, 4384},
        part_case{"NPT_BIRCH", true, 2, 0x51, 3167, 0, 0x10100, 4384},
        part_case{"NPT_CEDAR", true, 2, 0x51, 3167, 0, 0x10100, 4384},
        part_case{"NPT_DAPHNE", true, 2, 0x51, 3167, 0, 0x10100, 4384},
        part_case{"NPT_ELM", true, 1, 0x52, 2934, 0, 0x20100, 4416},
        part_case{"NPT_FIR", true, 1, 0x52, 2934, 0, 0x20100, 4416},
        part_case{"NPT_GORSE", true, 1, 0x52, 2934, 0, 0x20100, 4416},
        // The driver drives the bus: the dies are switched to ONFi timing mode 4 themselves.
        part_case{"NPT_ALDER", false, 2, 0x51, 3167, 0x14, 0, 4384}),
    [](const auto& info) {
        return std::string(info.param.part) + (info.param.microcode ? "_microcode" : "_driver_bus");
    });

}  // namespace
