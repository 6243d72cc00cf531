// Cards in normal mode on the simulated host: the channel runs on the geometry the card's NAND
// controller reported, for cards of more than one geometry, and carries data written and read back
// through it; an environment alarm of the card reaches the running channel: a supply out of its
// window fails it with its reason, a spurious alarm only lets the next one in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/card/hw_reset.h"
#include "driver/card/pipeline_device.h"
#include "driver/controller/card.h"
#include "driver/controller/environment.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/memory.h"
#include "driver/shell/shell.h"
#include "sim/card/system_monitor.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "tests/support/debug_text.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Plugs a card and checks that it runs in normal mode: its card record.
pipeline_device* plug_running(sim::machine::Machine& m, const sim::machine::card_options& o, size_t index) {
    // Plugs the card and expects the machine to have started the function device at `index`, so a
    // caller gives the index this plug takes (0 for the first card). The record is returned even
    // when an expectation fails, so callers check HasFailure before they use its channel.
    m.plug(o);
    EXPECT_TRUE(m.started(index));
    pipeline_device* card = PavGetFdoContext(m.function_device(index))->card;
    EXPECT_EQ(card->minimal_mode_reasons, 0u);
    EXPECT_NE(card->nand, nullptr);
    EXPECT_NE(card->start_flags & PAV_CARD_PIPELINE_RUNNING, 0u);
    return card;
}

// One card geometry per instance; `what` becomes the instance's test name, so it must be a valid
// name and unique across the list.
struct geometry_case {
    const char* what;
    ULONG banks, lanes, planes, eb_count;
};

class NormalModeGeometryTest : public ::testing::TestWithParam<geometry_case> {};

TEST_P(NormalModeGeometryTest, TheChannelRunsOnTheCardsGeometryAndCarriesData) {
    const geometry_case& c = GetParam();
    {
        // The machine lives in its own scope so that it is stopped and destroyed before the pool
        // leak report is read after the block.
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options o;
        o.bus = 3;
        o.card.geometry.banks = c.banks;
        o.card.geometry.lanes = c.lanes;
        o.card.geometry.planes = c.planes;
        o.card.geometry.eb_count = c.eb_count;
        pipeline_device* card = plug_running(m, o, 0);
        ASSERT_FALSE(HasFailure());
        EXPECT_FALSE(has_text("MINIMAL MODE DRIVER"));
        nand_dev* channel = card->nand;
        const nand_geometry& g = channel->geometry;
        const sim::card::NandGeometry& model = m.card(0).config().geometry;
        // The driver's geometry must match what the card model reports: lanes appear as
        // total_pads, rows as rows_per_eb, page_data as page_size, and there is one sequence slot
        // per bank.
        EXPECT_EQ(g.banks, model.banks);
        EXPECT_EQ(g.total_pads, model.lanes);
        EXPECT_EQ(g.planes, model.planes);
        EXPECT_EQ(g.eb_count, model.eb_count);
        EXPECT_EQ(g.rows_per_eb, model.rows);
        EXPECT_EQ(g.page_size, model.page_data);
        EXPECT_EQ(g.page_bits, model.page_bits);
        EXPECT_EQ(g.block_bits, model.block_bits);
        EXPECT_EQ(g.sequence_slots, model.banks);
        ASSERT_NE(ebinfo_table(channel), nullptr);
        EXPECT_EQ(ebinfo_table(channel)->count, model.eb_count);

        // A page of the last bank in the second row of the last block, written and read back.
        const USHORT eb = (USHORT)(c.eb_count - 1);
        // Pages count bank by bank within a row, so row 1 of the last bank is banks + banks - 1:
        // with 4 banks that is page 7 (1 * 4 + 3), with 8 banks page 15. The segment check further
        // down looks at the same bank and row.
        const ULONG page = c.banks + c.banks - 1;
        const ULONG bytes = 16384;
        ULONG64 bus = 0;
        auto* buffer = (UCHAR*)kpav_dma_alloc_contig(&bus);
        ASSERT_NE(buffer, nullptr);
        // The pattern mixes in the lane count, so the two geometries write different bytes.
        for (ULONG i = 0; i < bytes; i++) {
            buffer[i] = (UCHAR)(i * 31 + c.lanes);
        }
        // The block is erased before the page is programmed into it.
        ASSERT_EQ(request_erase_sync(channel, eb, nullptr, 0), 0);
        ASSERT_EQ(request_page_program_sync(channel, eb, (USHORT)page, buffer, bytes, nullptr, nullptr, 1), 0);
        // The read-back area lies 32768 bytes into the same allocation, clear of the 16384 bytes
        // written, and is zeroed so that a read that returns nothing cannot match.
        UCHAR* back = buffer + 2 * bytes;
        std::memset(back, 0, bytes);
        media_address address{};
        address.eb = eb;
        // The byte offset of that page: one row's capacity skips row 0, then the segments of banks
        // 0 to banks - 2 are added. With 4 banks that is the row plus banks 0, 1 and 2.
        address.offset = ebinfo_row_capacity(channel, eb);
        for (ULONG bank = 0; bank + 1 < c.banks; bank++) {
            address.offset += ebinfo_segment_capacity(channel, eb, bank);
        }
        ASSERT_EQ(media_read_raw(channel, &address, back, bytes, 0, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(std::memcmp(back, buffer, bytes), 0);
        // The card model itself must show that segment as programmed, so the data did reach bank
        // banks - 1, row 1, and was not served from elsewhere.
        EXPECT_EQ(m.card(0).segment_state(eb, c.banks - 1, 1).kind, sim::card::SegmentKind::programmed);
        kpav_dma_free_contig(buffer);
        // Each protocol fault the card model noted during the test is turned into a failure.
        for (const auto& f : m.card(0).protocol_faults()) {
            ADD_FAILURE() << f.code << ": " << f.text;
        }
        m.stop();
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

INSTANTIATE_TEST_SUITE_P(Geometries, NormalModeGeometryTest,
                         ::testing::Values(geometry_case{"four_banks_of_eight_pads_on_two_planes", 4, 8, 2, 16},
                                           geometry_case{"eight_banks_of_six_pads_on_one_plane", 8, 6, 1, 12}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- The environment on a running card

struct EnvironmentOnMachineTest : ::testing::Test {
    // Each test gets one running card of 16 blocks; card_ is its record, used by every check
    // below.
    void SetUp() override {
        ASSERT_EQ(m_.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options o;
        o.bus = 3;
        o.card.geometry.eb_count = 16;
        card_ = plug_running(m_, o, 0);
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override {
        m_.stop();
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }
    // True while any environment bit is set in the NAND controller's interrupt mask register.
    bool env_masked() { return (csr_read(card_->csr, NAND_INTR_MASK) & ENV_INTR_MASK) != 0; }

    sim::machine::Machine m_;
    pipeline_device* card_ = nullptr;
};

TEST_F(EnvironmentOnMachineTest, ACoreVoltageOutOfItsWindowFailsTheChannel) {
    EXPECT_FALSE(env_masked()) << "the initialisation let the environment's interrupts in";
    m_.bar(0).env_set(sim::card::Sensor::core, 0x4000);  // 750 mV
    ASSERT_TRUE(eventually([&] { return has_text("dov0: Notification received that this device has failed."); }));
    EXPECT_TRUE(has_text("dov0: Warning: Voltage 'core' is out of spec. Shutting down channel."));
    EXPECT_TRUE(has_text("dov0: Warning: Voltage 'core' min/max/cval : 750/999/750 mV"));
    EXPECT_TRUE(channel_failed(card_->nand));
    EXPECT_EQ(card_->nand->failure_reason, CHANNEL_FAIL_CORE_VOLTAGE);
    EXPECT_TRUE(sim::kmdf::record_of(m_.function_device(0)).failed);
    EXPECT_TRUE(env_masked()) << "a real fault keeps the interrupt masked";
    // The alert record is polled rather than read once.
    EXPECT_TRUE(eventually([&] { return env_last_alert(card_).last_kind == ENV_ALERT_CORE; }));
}

TEST_F(EnvironmentOnMachineTest, ASpuriousAlarmOnlyLetsTheNextOneIn) {
    // Only the aux alarm bit is raised and no sensor reading is changed, so the log reports the
    // interrupt as spurious and the channel must stay up.
    m_.bar(0).env_raise(sim::card::SystemMonitor::aux_bit);
    ASSERT_TRUE(eventually([&] { return has_text("dov0: Warning: Voltage 'aux' spurious intr."); }));
    // Once the spurious alarm is handled the environment interrupt is unmasked again; without that
    // the real alarm below could not arrive.
    ASSERT_TRUE(eventually([&] { return !env_masked(); }));
    EXPECT_FALSE(channel_failed(card_->nand));
    EXPECT_FALSE(has_text("out of spec"));
    // The next alarm comes in, and this one is real.
    m_.bar(0).env_set(sim::card::Sensor::aux, 0x8000);
    // The channel must fail on the aux reading, and its recorded reason must name aux rather than
    // core.
    ASSERT_TRUE(eventually([&] { return channel_failed(card_->nand); }));
    EXPECT_EQ(card_->nand->failure_reason, CHANNEL_FAIL_AUX_VOLTAGE);
}

}  // namespace
