// The NAND controller's initialisation on the card model with its controller side, the two sides
// fitted to one geometry: a healthy card brought up with the geometry it reports, the bank vote,
// and each check of the initialisation with its message, its result and its register dump.

#include "driver/controller/nand_init.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/controller/mid.h"
#include "driver/controller/read_levels.h"
#include "driver/store/ebmap/mel.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/memory.h"
#include "sim/card/card_fit.h"
#include "sim/card/controller.h"
#include "sim/kernel/control.h"
#include "tests/driver/pipeline/card_channel.h"
#include "tests/driver/pipeline/init_card.h"

namespace {

using sim::card::CardConfig;
using sim::card::ControllerConfig;
using sim::card::Mid;
using sim::card::MidItem;

using card_change = std::function<void(CardConfig&, ControllerConfig&)>;

// An item of a section of every MID of the card's management processor that has the section.
void set_mid_item(ControllerConfig& controller, uint8_t section, MidItem item) {
    // Every stored value on every node is parsed as a MID. Only copies that have the section get
    // the item and are re-serialised in place; the others keep their bytes.
    for (sim::card::PmpNodeConfig& node : controller.pmp.nodes) {
        for (auto& [key, value] : node.kv) {
            Mid mid = Mid::parse(value);
            if (sim::card::MidSection* s = mid.find(section)) {
                s->set(item);
                value = mid.bytes();
            }
        }
    }
}

// A card of two banks of eight pads on one plane, sixteen blocks, NPT_ALDER, with its controller
// side and the manufacturing data read into the card record. `geometry` changes the card before
// the two sides are fitted, `adjust` after.
class NandInitFixture : public CardChannelTest {
  protected:
    // Hooks for the subclasses. geometry edits the card before fit_card matches the two sides.
    // adjust edits either side afterwards, so a case can make them disagree on purpose.
    virtual void geometry(CardConfig&) const {}
    virtual void adjust(CardConfig&, ControllerConfig&) const {}
    // The channel's set-up runs the initialisation (else it stands in, and the test runs it).
    virtual bool init_at_set_up() const { return true; }

    // controller_ is rebuilt on every call and filled by fit_card. It is mutable because
    // card_config is const yet must leave the fitted controller configuration for configure().
    CardConfig card_config() const override {
        CardConfig card = CardConfig::small();
        card.geometry.banks = 2;
        card.geometry.lanes = 8;
        card.geometry.planes = 1;
        card.geometry.eb_count = 16;
        geometry(card);
        controller_ = ControllerConfig{};
        sim::card::fit_card(card, controller_);
        adjust(card, controller_);
        return card;
    }

    void configure() override {
        // The controller side is installed first; it fills bar_, which the later steps and the
        // tests read.
        ASSERT_NO_FATAL_FAILURE(install_controller_side(*model_, controller_, card_, &bar_));
        controller_parts_.nand_controller_free = nand_controller_free;
        if (init_at_set_up()) {
            real_issue_handlers_ = true;
            run_nand_init_at_set_up(owner_, controller_parts_, true);
        }
        // Queues the removal of the controller side to run after the pipeline is freed.
        pipeline_free_then([this] { remove_controller_side(*model_, card_, &bar_); });
    }

    // Reads a controller register's current value from the model bar.
    ULONG reg(ULONG csr) { return bar_->peek(csr); }
    // This channel's lines are logged with the prefix "dov0: ", so callers pass only the text
    // after it.
    bool said(const std::string& line) { return logged("dov0: " + line); }

    mutable ControllerConfig controller_;
    std::unique_ptr<sim::card::ControllerBar> bar_;
};

class NandInitTest : public NandInitFixture {};

TEST_F(NandInitTest, AHealthyCardComesUpWithTheGeometryItReports) {
    // Every geometry field is compared with the model's configuration that fit_card matched the
    // controller to.
    const nand_dev* c = channel();
    const nand_geometry& g = c->geometry;
    const sim::card::NandGeometry& m = model_->config().geometry;
    // The channel's geometry is the card's.
    EXPECT_EQ(g.banks, m.banks);
    EXPECT_EQ(g.pads, m.banks) << "one segment of a row per bank";
    EXPECT_EQ(g.total_pads, m.lanes);
    EXPECT_EQ(g.data_pads, m.lanes - 1) << "one parity pad";
    EXPECT_EQ(g.planes, m.planes);
    EXPECT_EQ(g.rows_per_eb, m.rows);
    EXPECT_EQ(g.page_size, m.page_data);
    EXPECT_EQ(g.eb_count, m.eb_count);
    EXPECT_EQ(g.first_block_offset, m.first_block_offset);
    EXPECT_EQ(g.page_bits, m.page_bits);
    EXPECT_EQ(g.block_bits, m.block_bits);
    EXPECT_EQ(g.lun_bit, m.lun_bit);
    EXPECT_EQ(g.column_unit, m.column_unit);
    EXPECT_EQ(g.randomizer_unit, m.randomizer_unit);
    EXPECT_EQ(g.plain_units, m.plain_units);
    EXPECT_EQ(g.sequence_slots, m.banks) << "the sequence slot wraps at the bank count";
    EXPECT_EQ(g.erase_mode, 0);
    EXPECT_EQ(g.part.read_operation, 1u);
    EXPECT_EQ(g.part.sample_operation, model_->config().channel.sample_operation);
    // Two 16-bit fields packed into one word: 512 in the low half, 520 in the high.
    EXPECT_EQ(g.packet_geometry_b, 512u | 520u << 16);
    EXPECT_EQ(g.ecc_chunk_size_raw, 4384u);
    EXPECT_EQ(g.ecc_chunk_size, 4128u);
    EXPECT_EQ(g.pad_mask[0], 0xFFFFu) << "eight pads of two banks";
    EXPECT_STREQ(c->iface.part->name, "NPT_ALDER");

    const nand_controller_state& s = c->nandc;
    const UCHAR alder[] = {0x6E, 0xA4, 0x3C, 0x58, 0xA9, 0, 0, 0};
    // The five-byte identity is padded with zeros to eight bytes.
    EXPECT_EQ(std::memcmp(s.nand_id, alder, 8), 0);
    EXPECT_EQ(s.min_working_pads, 5u);  // the larger of 7 x 55 / 100 + 1 and 8 / 2 + 1
    EXPECT_EQ(s.min_working_data, 4u);
    EXPECT_EQ(s.block_count, 16u);
    EXPECT_EQ(s.flags & NANDC_PADS_SETTLING, 0u);

    // What the controller was told.
    EXPECT_EQ(reg(0x25D0), 3u);
    EXPECT_EQ(reg(0x203C), 8u);
    EXPECT_EQ(model_->pad_groups(), 1u);
    EXPECT_EQ(reg(0x10D4), 3u) << "several completion rings";
    // 4 × 4128 = 16512, four ECC chunks of data. The next register gets 512 × 4 = 2048.
    EXPECT_EQ(reg(0x2048), 4 * 4128u);
    EXPECT_EQ(reg(0x204C), 512 * 4u);
    // Only the low 16 bits are compared: 512 / 8 − 1 = 63.
    EXPECT_EQ(reg(0x4210) & 0xFFFF, 512 / 8 - 1u);
    EXPECT_EQ(reg(0x1398), 255u) << "64 pages in whole packets";
    EXPECT_EQ(reg(0x6104), 0xFF0Fu);
    EXPECT_TRUE(said("Multiple queues enabled\n"));
    // The card can flush at a power cut, but nothing asked the start to arm it.
    EXPECT_TRUE(said("Powercut flush: Supported and Not enabled.\n"));
    EXPECT_EQ(c->powercut_flush_supported, 1);
    EXPECT_EQ(c->powercut_flush_enabled, 1);
    // Each bank was reset, the calibration written, the equalization set up and trained.
    auto counters = model_->counters();
    EXPECT_EQ(counters.bank_resets[0], 1u);
    EXPECT_EQ(counters.bank_resets[1], 1u);
    // Of the 32 calibration entries, the first eight, one per pad, hold the MID's value of 3.
    std::array<uint8_t, 32> sni = bar_->sni_calibration();
    for (ULONG pad = 0; pad < 8; pad++) {
        EXPECT_EQ(sni[pad], 3) << pad;
    }
    EXPECT_EQ(bar_->sni_clears(), 1u);
    ASSERT_NE(c->readlevel, nullptr);
    ULONG control = reg(0x2600);
    // 0x000309EF with bit 17 cleared is 0x000109EF. Adding 4 in bits 24 and up gives 0x040109EF.
    EXPECT_EQ(control, (0x000309EFu & ~(1u << 17)) | 4u << 24);
    EXPECT_EQ(reg(0x2604), 0x00A100A0u);
    // Three byte fields, 0xA4, 160 (0xA0) and 0xFF, which together make 0x00FFA0A4.
    EXPECT_EQ(reg(0x2638), 0xA4u | 160u << 8 | 0xFFu << 16);
    EXPECT_EQ(counters.eq_trainings[0], 1u);
    EXPECT_EQ(counters.eq_trainings[1], 1u);
    // Bank 1's training used this same control word, the value left in 0x2600.
    EXPECT_EQ(counters.eq_training[1], control);
    EXPECT_TRUE(bar_->microcode().running);

    // The erase-block information for that geometry, and data through the channel.
    ASSERT_NE(ebinfo_table(channel()), nullptr);
    EXPECT_EQ(ebinfo_table(channel())->count, 16u);
    // Segment 1 of block 3 must hold more than 7 data pads × 16384 bytes.
    ULONG bytes = ebinfo_segment_capacity(channel(), 3, 1);
    ASSERT_GT(bytes, 7 * 16384u);
    ULONG64 bus = 0;
    auto* buffer = (UCHAR*)kpav_dma_alloc_contig(&bus);
    ASSERT_NE(buffer, nullptr);
    const ULONG page = 16384;
    // The pattern i × 13 + 5, truncated to a byte, varies from byte to byte, so a shifted or
    // partial read shows in the compare.
    for (ULONG i = 0; i < page; i++) {
        buffer[i] = (UCHAR)(i * 13 + 5);
    }
    // Block 3 is erased before page 1 of it is programmed. The read-back goes two pages into the
    // same buffer.
    ASSERT_EQ(request_erase_sync(channel(), 3, nullptr, 0), 0);
    ASSERT_EQ(request_page_program_sync(channel(), 3, 1, buffer, page, nullptr, nullptr, 1), 0);
    UCHAR* back = buffer + 2 * page;
    std::memset(back, 0, page);
    media_address address{};
    address.eb = 3;
    address.offset = ebinfo_segment_capacity(channel(), 3, 0);  // page 1: row 0, bank 1
    ASSERT_EQ(media_read_raw(channel(), &address, back, page, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(back, buffer, page), 0);
    // The program reached the model's segment for block 3, segment 1.
    EXPECT_EQ(model_->segment_state(3, 1, 0).kind, sim::card::SegmentKind::programmed);
    kpav_dma_free_contig(buffer);
}

// A re-initialisation on request runs the whole of it again on the quiesced channel, which then
// carries data as before.
TEST_F(NandInitTest, AReinitialisationRunsItAgainAndTheChannelGoesOn) {
    // The counts of 2 below are the set-up initialisation plus this one, so each bank was reset
    // and trained again. Block 5, page 0, is then erased, programmed and read back at offset 0.
    ASSERT_EQ(channel_reinit(channel()), 0);
    EXPECT_FALSE(channel_failed(channel()));
    EXPECT_NE(channel()->readlevel, nullptr);
    auto counters = model_->counters();
    EXPECT_EQ(counters.bank_resets[0], 2u);
    EXPECT_EQ(counters.eq_trainings[1], 2u);
    ULONG64 bus = 0;
    auto* buffer = (UCHAR*)kpav_dma_alloc_contig(&bus);
    ASSERT_NE(buffer, nullptr);
    const ULONG page = 16384;
    std::memset(buffer, 0x5C, page);
    ASSERT_EQ(request_erase_sync(channel(), 5, nullptr, 0), 0);
    ASSERT_EQ(request_page_program_sync(channel(), 5, 0, buffer, page, nullptr, nullptr, 1), 0);
    UCHAR* back = buffer + 2 * page;
    media_address address{};
    address.eb = 5;
    ASSERT_EQ(media_read_raw(channel(), &address, back, page, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(back, buffer, page), 0);
    kpav_dma_free_contig(buffer);
}

// What the store reads of the card, on cards of several builds: one parity pad in each bank, and
// pages that carry whole codewords of data, more than their main area. A block holds what the
// store geometry says a block holds: the data log's packets per LEB and its address stride come
// from it, and no LEB may hold more.
class NandInitStoreGeometryTest : public NandInitFixture, public ::testing::WithParamInterface<card_build> {
  protected:
    // The card comes from one of the builds below through fitted_card, which also fills
    // controller_.
    CardConfig card_config() const override { return fitted_card(GetParam(), &controller_); }
};

TEST_P(NandInitStoreGeometryTest, ABlockHoldsWhatTheStoreGeometrySays) {
    eb_table* table = ebinfo_table(channel());
    ASSERT_NE(table, nullptr);
    const store_geometry& g = table->geometry;
    const sim::card::NandGeometry& m = model_->config().geometry;
    EXPECT_EQ(g.banks, m.banks);
    EXPECT_EQ(g.planes, m.planes);
    EXPECT_EQ(g.total_pads, m.lanes);
    EXPECT_EQ(g.data_pads, m.lanes - 1);
    EXPECT_EQ(g.parity_pad, 1);
    EXPECT_EQ(g.page_size, m.page_data);
    // A row spans every bank, every data pad and every plane: banks × (lanes − 1) × planes pages.
    EXPECT_EQ(g.pages_per_row, m.banks * (m.lanes - 1) * m.planes);
    // Codewords per raw page times the data per codeword. This must exceed the page's main area.
    const ULONG page_holds = g.raw_page_size / g.codeword_raw * g.ecc_chunk_size;
    ASSERT_GT(page_holds, g.page_size) << "a page's codewords carry more than its main area";
    // Stops at the first block that disagrees, so a wrong geometry gives one failure rather than
    // one per block.
    for (USHORT eb = 0; eb < table->count; eb++) {
        ULONG64 holds = ebinfo_eb_cached_capacity(channel(), eb);
        if (holds != g.eb_bytes) {
            ADD_FAILURE() << "block " << eb << " holds " << holds << " bytes, the store geometry says " << g.eb_bytes;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, NandInitStoreGeometryTest,
                         ::testing::Values(card_build{"NPT_ALDER", 2, 6, 1}, card_build{"NPT_BIRCH", 2, 6, 2},
                                           card_build{"NPT_ELM", 1, 5, 1}, card_build{"NPT_GORSE", 2, 8, 2}));

// When the driver drives the NAND bus itself (no microcode), the configuration word goes to the
// controller: the scan's bits while the banks are scanned, then bit 13 and the timing set; the
// dies take their timing mode over the bus and no bank is trained.
class NandInitDriverBusTest : public NandInitFixture {
  protected:
    // Microcode mode is off and capability bit 3 is cleared, so the driver runs the NAND bus
    // itself.
    void adjust(CardConfig& card, ControllerConfig& controller) const override {
        controller.microcode_mode = false;
        card.controller.capability_bits &= ~0x8u;
    }
};

TEST_F(NandInitDriverBusTest, TheConfigurationWordGoesToTheController) {
    std::vector<ULONG> words;
    for (const auto& w : bar_->csr_writes(0x25D4)) {
        words.push_back(w.value);
    }
    // The values in write order. 0x2000 is bit 13 alone, and 0x2400 is bit 13 with bit 10.
    EXPECT_EQ(words, (std::vector<ULONG>{0, 0x2400, 0, 0x2000}));
    EXPECT_FALSE(bar_->microcode().running);
    // Pad 7 of bank 1 took timing mode 0x14 over the bus, and bank 0 was never trained.
    EXPECT_EQ(bar_->die_timing_mode(1, 7), 0x14);
    EXPECT_EQ(model_->counters().eq_trainings[0], 0u);
    EXPECT_NE(reg(0x2600), 0u) << "the equalization registers all the same";
}

// The vote of a bank: the first candidate (with four pads after it) that four later pads agree
// with in their first five bytes; each candidate counts on its own.
TEST(NandBankVote, TheFirstCandidateFourLaterPadsAgreeWith) {
    struct vote_case {
        const char* what;
        std::vector<int> kinds;  // per pad: 0 no die, 1 part A, 2 part B, 3 A but byte 5, 4 write-protected A
        // The number of pads passed to the vote.
        ULONG n;
        // The pad index expected to win, or -1 when none does.
        LONG canonical;
    };
    // Pads 0..3 of A before eight of B: pad 0 has only three later A pads and pads 1..3 fewer,
    // while pad 4 has seven later B pads, so pad 4 wins. With 1111 2222 no candidate reaches four
    // agreeing pads. With only four pads, none has four after it.
    const vote_case cases[] = {
        {"eight of one part", {1, 1, 1, 1, 1, 1, 1, 1}, 8, 0},
        {"the first pads without dies", {0, 0, 1, 1, 1, 1, 1, 1}, 8, 2},
        {"a minority first does not win", {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, 12, 4},
        {"no five agree", {1, 1, 1, 1, 2, 2, 2, 2}, 8, -1},
        {"bytes after the fifth may differ", {1, 3, 3, 3, 3, 1, 1, 1}, 8, 0},
        {"a write-protected pad is no candidate", {4, 1, 1, 1, 1, 1, 1, 1}, 8, 1},
        {"four pads or fewer have none", {1, 1, 1, 1}, 4, -1},
        {"no pads", {}, 0, -1},
    };
    // a is the identity the healthy card reports, the eight bytes the healthy test expects. b
    // differs from it in each of the first five bytes.
    const UCHAR a[8] = {0x6E, 0xA4, 0x3C, 0x58, 0xA9, 0, 0, 0};
    const UCHAR b[8] = {0x3D, 0x84, 0x5A, 0x20, 0x7C, 0x12, 0, 0};
    for (const vote_case& c : cases) {
        nand_bank_record bank{};
        for (ULONG pad = 0; pad < c.kinds.size(); pad++) {
            int kind = c.kinds[pad];
            if (kind == 0) {
                continue;
            }
            // answered marks a pad with a die. usable leaves out kind 4, which answers but may not
            // be a candidate.
            bank.answered |= 1u << pad;
            if (kind != 4) {
                bank.usable |= 1u << pad;
            }
            for (ULONG k = 0; k < 8; k++) {
                // id is indexed by byte and then pad, so each pad's identity is a column.
                bank.id[k][pad] = kind == 2 ? b[k] : a[k];
            }
            if (kind == 3) {
                // Only byte 5, the sixth, differs, and it lies past the five bytes the vote
                // compares.
                bank.id[5][pad] = 0x77;
            }
        }
        EXPECT_EQ(nand_bank_canonical(&bank, c.n), c.canonical) << c.what;
    }
}

// ---- Each check, run on a channel whose set-up stood in for the initialisation.

struct init_case {
    const char* what;
    card_change geometry;  // before the sides are fitted (may be empty)
    card_change adjust;    // after
    // What nand_controller_init must return.
    int result;
    std::vector<std::string> lines;  // each logged after "dov0: "
    // Whether exactly one register dump is requested.
    bool dump;
    std::function<void(nand_dev*, sim::card::ControllerBar&)> before;  // may be empty
};

// Lets gtest print a case by its name in failure output.
std::ostream& operator<<(std::ostream& out, const init_case& c) {
    return out << c.what;
}

class NandInitCheckTest : public NandInitFixture, public ::testing::WithParamInterface<init_case> {
  protected:
    // Set-up skips the initialisation, so each case runs nand_controller_init itself.
    bool init_at_set_up() const override { return false; }
    // This hook runs before fit_card, when there is no fitted controller to change, so the case
    // gets a throwaway controller argument.
    void geometry(CardConfig& card) const override {
        if (GetParam().geometry) {
            ControllerConfig unused;
            GetParam().geometry(card, unused);
        }
    }
    void adjust(CardConfig& card, ControllerConfig& controller) const override {
        if (GetParam().adjust) {
            GetParam().adjust(card, controller);
        }
    }
};

// The before hook runs first and the log is cleared afterwards, so only this initialisation's
// lines are searched. Dumps are counted as a difference from this point.
TEST_P(NandInitCheckTest, GivesItsResultAndSaysWhy) {
    const init_case& c = GetParam();
    if (c.before) {
        c.before(channel(), *bar_);
    }
    sim::kernel::clear_debug_lines();
    const size_t dumps = dump_requests();
    EXPECT_EQ(nand_controller_init(channel()), c.result);
    for (const std::string& line : c.lines) {
        EXPECT_TRUE(said(line)) << line;
    }
    EXPECT_EQ(dump_requests() - dumps, c.dump ? 1u : 0u);
    // A failed initialisation must leave no read-level state. After the free, none remains in any
    // case.
    if (c.result != 0) {
        EXPECT_EQ(channel()->readlevel, nullptr) << "a failure keeps nothing";
    }
    nand_controller_free(channel());
    EXPECT_EQ(channel()->readlevel, nullptr);
}

// An empty function. The hooks test it before calling, so it changes nothing.
const card_change no_change;

// Sets a numeric item of the controller section in every copy that has one; bytes is its width.
// With tag 19, a limit of 1 cuts the two banks to one and still succeeds, while 4 is refused.
void mid_controller(ControllerConfig& c, uint8_t tag, uint32_t value, unsigned bytes = 1) {
    set_mid_item(c, sim::card::mid_controller, MidItem::number(tag, value, bytes));
}

// Each case changes one thing of the fitted card and expects nand_controller_init's result, its
// lines, and whether a dump is requested. Clearing bit 3 of nand_bus_status reads as PG=0, and
// setting bit 15 reads as PBAD_NOFLUSH=1; both give -4096. 8 data pads of 8 are accepted, while 6
// of 8 is a parity width of 2 and is refused. Clearing bit 31 fails the clock lock. A block range
// of 9 is refused and 10 passes. A base of 2048 is already refused.
INSTANTIATE_TEST_SUITE_P(
    Checks, NandInitCheckTest,
    ::testing::Values(
        init_case{"a healthy card", no_change, no_change, 0, {"Powercut flush: Supported and Not enabled.\n"}, false,
                  {}},
        init_case{"power good not set", no_change,
                  [](auto& card, auto&) { card.controller.nand_bus_status &= ~0x8u; }, -4096,
                  {"Power Good signal invalid : PG=0x00000000 PGR1=0x00000001 PBAD_NOFLUSH=0x00000000\n"}, false, {}},
        init_case{"power bad without flush", no_change,
                  [](auto& card, auto&) { card.controller.nand_bus_status |= 0x8000u; }, -4096,
                  {"Power Good signal invalid : PG=0x00000001 PGR1=0x00000001 PBAD_NOFLUSH=0x00000001\n"}, false, {}},
        init_case{"total pads equal to data pads", no_change, [](auto&, auto& c) { c.data_pads = 8; }, 0, {},
                  false, {}},
        init_case{"29 pads are rounded to 32", [](auto& card, auto&) { card.geometry.lanes = 29; }, no_change, 0, {},
                  false, {}},
        init_case{"33 pads", no_change,
                  [](auto&, auto& c) {
                      // 33 pads exceed the driver's limit of 32, even with one parity pad.
                      c.total_pads = 33;
                      c.data_pads = 32;
                  },
                  -22, {"Too many pads for driver 33 > 32\n"}, false, {}},
        init_case{"two parity pads", no_change, [](auto&, auto& c) { c.data_pads = 6; }, -22,
                  {"Unsupported pad geometry (parity_width=2)\n"}, true, {}},
        init_case{"the NAND clock not locked", no_change,
                  [](auto& card, auto&) { card.controller.nand_bus_status &= 0x7FFFFFFFu; }, -4096,
                  {"Nand DCM not locked (0)...exiting\n"}, false, {}},
        init_case{"no bank answers", no_change,
                  [](auto&, auto& c) {
                      // All sixteen pads of both banks are absent, so no bank initialises.
                      for (uint32_t bank = 0; bank < 2; bank++) {
                          for (uint32_t pad = 0; pad < 8; pad++) {
                              c.nand.absent.push_back({bank, pad});
                          }
                      }
                  },
                  -4096, {"Failed to successfully initialize any banks\n"}, true, {}},
        init_case{"a gap among the banks", no_change,
                  [](auto&, auto& c) {
                      // Only bank 1 answers, which the check reports as not all banks initialised.
                      for (uint32_t pad = 0; pad < 8; pad++) {
                          c.nand.absent.push_back({0, pad});
                      }
                  },
                  -4096, {"Not all banks initialized\n"}, true, {}},
        init_case{"write-protected pad 3", no_change, [](auto&, auto& c) { c.nand.write_protected = {{1, 3}}; },
                  -4096, {"Some pads are write protected:\n", "  pad 3 is write protected\n"}, true, {}},
        init_case{"identities that disagree", no_change,
                  [](auto&, auto& c) {
                      for (uint32_t bank = 0; bank < 2; bank++) {
                          for (uint32_t pad = 4; pad < 8; pad++) {
                              // Pads 4..7 of each bank report another part. That leaves four
                              // against four, so the vote finds no candidate with four agreeing
                              // later pads.
                              c.nand.ids[{bank, pad}] = sim::card::nand_part_id("NPT_ELM");
                          }
                      }
                  },
                  -4096, {"could not find canonical value across 8 pads\n"}, true, {}},
        init_case{"a NAND identity the manufacturing data contradicts", no_change,
                  [](auto&, auto& c) {
                      // This identity differs from the dies' in its second byte, 0xB4 against
                      // 0xA4.
                      set_mid_item(c, sim::card::mid_nand, MidItem::blob(20, {0x6E, 0xB4, 0x3C, 0x58, 0xA9, 0x41}));
                  },
                  -4096, {"Internal configuration inconsistency (NAND ID).\n"}, true, {}},
        init_case{"a NAND identity that differs only in its last byte", no_change,
                  [](auto&, auto& c) {
                      // Only a sixth byte differs, 0x01 against the dies' 0. The vote ignores that
                      // byte, but the comparison with the MID does not.
                      set_mid_item(c, sim::card::mid_nand, MidItem::blob(20, {0x6E, 0xA4, 0x3C, 0x58, 0xA9, 0x01}));
                  },
                  -4096, {"Internal configuration inconsistency (NAND ID).\n"}, true, {}},
        init_case{"a part the table lacks", no_change,
                  [](auto&, auto& c) {
                      // Dies and MID agree on an identity whose fifth byte is 0xA8. The vote and
                      // the MID check both pass, so only the part lookup fails, giving -1024 with
                      // no line checked.
                      const std::array<uint8_t, 8> unknown = {0x6E, 0xA4, 0x3C, 0x58, 0xA8, 0, 0, 0};
                      for (uint32_t bank = 0; bank < 2; bank++) {
                          for (uint32_t pad = 0; pad < 8; pad++) {
                              c.nand.ids[{bank, pad}] = unknown;
                          }
                      }
                      set_mid_item(c, sim::card::mid_nand, MidItem::blob(20, {0x6E, 0xA4, 0x3C, 0x58, 0xA8}));
                  },
                  -1024, {}, true, {}},
        init_case{"a pad count the manufacturing data contradicts", no_change,
                  [](auto&, auto& c) { mid_controller(c, 25, 30); }, -4096,
                  {"Manufacturing configuration data invalid. Please contact Customer Support.\n"}, true, {}},
        init_case{"banks configured the manufacturing data contradicts", no_change,
                  [](auto&, auto& c) { mid_controller(c, 26, 8); }, -4096,
                  {"Manufacturing configuration data invalid. Please contact Customer Support.\n"}, true, {}},
        init_case{"fewer banks than the manufacturing data's limit", no_change,
                  [](auto&, auto& c) { mid_controller(c, 19, 4); }, -4096,
                  {"Manufacturing configuration data invalid. Please contact Customer Support.\n"}, true, {}},
        init_case{"a bank limit below the banks", no_change, [](auto&, auto& c) { mid_controller(c, 19, 1); }, 0,
                  {"Limiting to 1 banks\n"}, false, {}},
        init_case{"six banks", [](auto& card, auto&) { card.geometry.banks = 6; }, no_change, -22,
                  {"Number of banks 6 is not an exact power of 2\n"}, true, {}},

        init_case{"a block range of nine blocks", no_change, [](auto&, auto& c) { mid_controller(c, 12, 9, 2); }, -22,
                  {"Block range num 9 less than minimum (10)\n"}, true, {}},
        init_case{"a block range of ten blocks", no_change, [](auto&, auto& c) { mid_controller(c, 12, 10, 2); }, 0,
                  {}, false, {}},
        init_case{"a block range past the part", no_change, [](auto&, auto& c) { mid_controller(c, 11, 2048, 2); },
                  -22, {"Block range base too high (2048 > 2048)\n"}, true, {}},
        init_case{"two planes demanded of a card with one", no_change, [](auto&, auto& c) { mid_controller(c, 4, 1); },
                  -4, {"Failed to enable two plane mode\n"}, true, {}},
        init_case{"a calibration rate the firmware does not use", no_change,
                  [](auto&, auto& c) { c.sni_rate = 25000000; }, -65536,
                  {"Card calibrated with 50000000Hz samples but firmware uses 25000000Hz.\n",
                   "Required calibration data missing. Please contact customer support.\n"},
                  true, {}},
        init_case{"a calibration shorter than the pads", no_change,
                  [](auto&, auto& c) { mid_controller(c, 29, 0x03030303, 4); }, -65536,
                  {"Required calibration data missing. Please contact customer support.\n"}, true, {}},
        init_case{"a calibration value above 7", no_change,
                  [](auto&, auto& c) {
                      // Eight values, one per pad, where the 4-byte number in the case above gives
                      // only four. Here one value is 8, above the highest allowed, 7.
                      set_mid_item(c, sim::card::mid_controller, MidItem::blob(29, {3, 3, 8, 3, 3, 3, 3, 3}));
                  },
                  -65536, {"Required calibration data missing. Please contact customer support.\n"}, true, {}},
        init_case{"firmware this driver does not support", no_change,
                  [](auto& card, auto& c) {
                      c.fw_unsupported = true;
                      card.controller.capability_bits |= 1u << 18;
                  },
                  -2,
                  {"Unsupported Firmware Found. Entering minimal mode.\n"}, true, {}},
        // With the flush asked for, the capacitor decides whether it is enabled.
        init_case{"a capacitor code at the window's top", no_change, no_change, 0,
                  {"Powercut flush: Supported and Enabled.\n"}, false,
                  [](nand_dev* channel, sim::card::ControllerBar& bar) {
                      // Asks for the flush, and the capacitor's reading then decides. 27136 is the
                      // top of the accepted window and the flush is enabled. 27137, one above,
                      // leaves it off.
                      channel->controller_flush_writes = 1;
                      bar.env_set(sim::card::Sensor::capacitor, 27136);
                  }},
        init_case{"a capacitor code above the window", no_change, no_change, 0,
                  {"Powercut flush: Supported and Not enabled.\n"}, false,
                  [](nand_dev* channel, sim::card::ControllerBar& bar) {
                      channel->controller_flush_writes = 1;
                      bar.env_set(sim::card::Sensor::capacitor, 27137);
                  }}),
    [](const auto& info) {
        // gtest parameter names may hold only letters, digits and underscores, so each other
        // character of what becomes '_'. For example, "a block range of nine blocks" becomes
        // "a_block_range_of_nine_blocks".
        std::string name;
        for (const char* p = info.param.what; *p != 0; p++) {
            name += std::isalnum((unsigned char)*p) ? *p : '_';
        }
        return name;
    });

}  // namespace
