// One card, one geometry: the controller side's reports fitted to the data channel's layout and
// the part (the registers, the dies, the bank port's identification answers, the manufacturing
// data), a MID a test broke left alone, and the SNI calibration table the host writes.

#include "sim/card/card_fit.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/card/controller.h"
#include "sim/card/mid_writer.h"
#include "tests/sim/card/card_host.h"

using card_test::CardHost;
using card_test::CardTest;
using card_test::nand;
using sim::card::CardConfig;
using sim::card::ControllerConfig;
using sim::card::Mid;

namespace {

// Finds the tag inside the section and reads its bytes as a little-endian number, byte i shifted
// left by 8*i, so {0x40, 0x01} gives 0x140. A missing section or tag gives 0xFFFFFFFF, which none
// of the expected counts equal.
uint32_t number_of(Mid& mid, uint8_t section, uint8_t tag) {
    sim::card::MidItem* item = mid.find(section) != nullptr ? mid.find(section)->find(tag) : nullptr;
    if (item == nullptr) {
        return 0xFFFFFFFF;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < item->value.size(); i++) {
        v |= (uint32_t)item->value[i] << (8 * i);
    }
    return v;
}

class CardFitTest : public CardTest {
  protected:
    // Gives the card a ControllerBar and starts one completion ring with interrupt mode off. bar_
    // owns the controller, so the card has to be detached from it before bar_ is reset.
    CardHost& plug(const CardConfig& card, const ControllerConfig& controller) {
        CardHost& h = make_host(card);
        bar_ = std::make_unique<sim::card::ControllerBar>(h.card, controller);
        h.card.set_controller(bar_.get());
        h.start(1, false);
        return h;
    }
    // The order matters: the card drops its pointer to the controller, then the controller is
    // destroyed, and only then does CardTest destroy the host and its card.
    void TearDown() override {
        if (host_ != nullptr) {
            host_->card.set_controller(nullptr);
        }
        bar_.reset();
        CardTest::TearDown();
    }
    std::unique_ptr<sim::card::ControllerBar> bar_;
};

TEST_F(CardFitTest, EveryReportAgreesWithTheGeometryAndThePart) {
    struct fit_case {
        const char* part;
        uint32_t banks, lanes, planes, eb_count;
        uint32_t rows, spare, page_bits, block_bits;
        uint32_t banks_configured;
        std::vector<uint8_t> nand_id;
    };
    const fit_case cases[] = {
        {"NPT_ALDER", 4, 8, 2, 64, 512, 1216, 9, 11, 4, {0x6E, 0xA4, 0x3C, 0x58, 0xA9}},
        {"NPT_ELM", 8, 6, 1, 12, 256, 1280, 8, 13, 8, {0x3D, 0x84, 0x5A, 0x20, 0x7C, 0x12}},
        {"NPT_BIRCH", 2, 30, 1, 16, 512, 1216, 9, 12, 4, {0x6E, 0xB4, 0x3C, 0x58, 0xA9, 0x41}},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.part);
        CardConfig card;
        card.geometry.banks = c.banks;
        card.geometry.lanes = c.lanes;
        card.geometry.planes = c.planes;
        card.geometry.eb_count = c.eb_count;
        card.geometry.first_block_offset = 3;
        ControllerConfig controller;
        controller.nand.part = c.part;
        // Pad 1 is listed as absent, and the identification check below expects nand_ident[1] to
        // be 0 for every part.
        controller.nand.absent = {{0, 1}};
        sim::card::fit_card(card, controller);

        const sim::card::NandGeometry& g = card.geometry;
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.page_spare, c.spare);
        EXPECT_EQ(g.page_bits, c.page_bits);
        EXPECT_EQ(g.block_bits, c.block_bits);
        // For NPT_ALDER, page_bits 9 plus block_bits 11 gives lun_bit = 1 << 20.
        EXPECT_EQ(g.lun_bit, 1u << (c.page_bits + c.block_bits));

        CardHost& h = plug(card, controller);
        EXPECT_EQ(h.read(nand(0x1204)) >> 4 & 0xFF, c.lanes);
        EXPECT_EQ(h.read(nand(0x124C)), c.lanes - 1);
        EXPECT_EQ(h.read(nand(0x1254)), c.banks << 16 | c.banks_configured);
        // For NPT_ALDER this is 2 planes * 8 lanes * (16384 + 1216) = 281600, and 0x1254 reads 4
        // << 16 | 4.
        EXPECT_EQ(h.read(nand(0x1250)), c.planes * c.lanes * (16384 + c.spare)) << "a row of every plane";
        EXPECT_EQ(h.read(nand(0x2204)), 0x80010008u);
        EXPECT_EQ(h.read(nand(0x1238)) & 0x8, 0x8u) << "the card answers the controller's capability";
        // The bank port's identification: byte 0 of each pad's die, none where a pad has none.
        EXPECT_EQ(card.controller.nand_ident[0], c.nand_id[0]);
        EXPECT_EQ(card.controller.nand_ident[1], 0);
        EXPECT_EQ(card.controller.nand_ident[c.lanes - 1], c.nand_id[0]);
        // For the 30-lane part there is no pad past the last lane to check.
        if (c.lanes < 30) {
            EXPECT_EQ(card.controller.nand_ident[c.lanes], 0);
        }

        Mid mid = Mid::parse(controller.pmp.node({1, 1})->kv[0]);
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 25), c.lanes);
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 26), c.banks_configured);
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 19), c.banks);
        // Tag 11 holds first_block_offset, which is set to 3 above.
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 11), 3u);
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 12), c.eb_count);
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 4), c.planes == 2 ? 1u : 0u);
        // Rated: four fifths of the data of the blocks beyond ten, in millions of bytes.
        const uint64_t per_block = (uint64_t)c.rows * c.banks * c.planes * (c.lanes - 1) * 16384;
        EXPECT_EQ(number_of(mid, sim::card::mid_controller, 1), (c.eb_count - 10) * per_block * 4 / 5 / 1000000);
        EXPECT_EQ(mid.find(sim::card::mid_nand)->find(20)->value, c.nand_id);
        Mid unit = Mid::parse(controller.pmp.node({1, 1})->kv[1]);
        EXPECT_EQ(unit.find(sim::card::mid_nand)->find(20)->value, c.nand_id);
        // Each case tears down in the same order as TearDown, so the next case can plug a new host
        // into host_ and bar_.
        host_->card.set_controller(nullptr);
        bar_.reset();
        host_.reset();
    }
}

TEST_F(CardFitTest, AMidATestBrokeIsLeftAsItIs) {
    CardConfig card;
    ControllerConfig controller;
    Mid broken = sim::card::default_controller_mid();
    broken.find(sim::card::mid_controller)->bad_check = true;
    // The section's check is marked bad before the bytes are stored, and fit_card must then leave
    // every byte as it was.
    controller.pmp.node({1, 1})->kv[0] = broken.bytes();
    const std::vector<uint8_t> before = controller.pmp.node({1, 1})->kv[0];
    sim::card::fit_card(card, controller);
    EXPECT_EQ(controller.pmp.node({1, 1})->kv[0], before);
    // The parse of a value the writer made gives the same value back.
    Mid healthy = sim::card::default_controller_mid();
    EXPECT_EQ(Mid::parse(healthy.bytes()).bytes(), healthy.bytes());
}

// Pad p's register sits at 0x1484 + 4 * p and keeps bits 16 to 18. Writing 0xF to pad 29 therefore
// reads back as 7, and writing 7 and then 0 to 0x1480 zeroes the whole table and counts one clear.
TEST_F(CardFitTest, TheCalibrationTableTakesThreeBitsPerPadAndClearsOnSeven) {
    CardHost& h = plug(CardConfig::small(), ControllerConfig{});
    h.write(nand(0x1484), 5u << 16);
    h.write(nand(0x1484 + 4 * 29), 0xFu << 16);
    std::array<uint8_t, 32> table = bar_->sni_calibration();
    EXPECT_EQ(table[0], 5);
    EXPECT_EQ(table[29], 7);
    h.write(nand(0x1480), 7);
    h.write(nand(0x1480), 0);
    table = bar_->sni_calibration();
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[29], 0);
    EXPECT_EQ(bar_->sni_clears(), 1u);
}

}  // namespace
