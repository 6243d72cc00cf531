// The write path through the command ring: rows created by markers and filled by port A in
// either order, arming by program start and program go, programs answered by flush words,
// report-done once a command's bytes are in rows, erases, and programs over written media.

#include <gtest/gtest.h>

#include <cstring>

#include "sim/card/controller.h"
#include "sim/card/reports.h"
#include "tests/sim/card/nand_host.h"

using card_test::CardHost;
using card_test::CardTest;
using card_test::NandOps;
using card_test::PacketAddress;
using card_test::flush_tag;
using card_test::request_tag;
using card_test::sequence_tag;
using card_test::transfer_word;
using card_test::lenient;
using sim::card::CardConfig;

namespace {

using card_test::row_bytes;

// Each byte is seed + 7 × i, truncated to 8 bits, so seed 1 gives 1, 8, 15, 22 and so on. The
// sequence repeats every 256 bytes, and a sector-sized buffer is still distinct from the data
// around it at each offset.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (uint8_t)(seed + i * 7);
    }
    return v;
}

// memcpy avoids an unaligned load at any offset. The word comes out in host byte order, which is
// what the comparisons with first.high() and first.low() below expect.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t w;
    std::memcpy(&w, b.data() + at, 4);
    return w;
}

using WritePath = card_test::NandTest;

TEST_F(WritePath, PacketsFillARowThatProgramsAndReadsBack) {
    NandOps& n = start();
    CardHost& h = n.h;
    // The erase is the only entry in the ring, so its bank word is the only word drained on ring
    // 1. Its tag 9 comes back in that word.
    n.erase(1, 3, request_tag(9), 3);
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::bank_word(1, 2, 9)}));

    // Seven packets and filler fill a 4096-byte row; the report-done comes when they are in the
    // row, the flush word when the row is programmed.
    auto data = pattern(7 * NandOps::sector, 1);
    // Packet i is written with first's address plus i, so the header check below expects
    // first.low() + i in the second header word.
    PacketAddress first{0x0000123400000100ull, 0x90};
    n.row_program(1, 3, 10, 5, row_bytes);
    n.packets(first, 7, data.data(), request_tag(7), true);
    // The filler takes exactly the bytes the seven packets leave in the row, so the row is full
    // and can program once issued.
    n.filler(row_bytes - 7 * NandOps::unit, flush_tag(5));
    n.issue(1, 3);
    EXPECT_EQ(n.run_and_drain(1),
              (std::vector<uint32_t>{sim::card::report_done_word(7), sim::card::bank_word(1, 1, 5)}));

    auto info = h.card.segment_state(3, 1, 10);
    EXPECT_EQ(info.kind, sim::card::SegmentKind::programmed);
    EXPECT_EQ(info.length, row_bytes);
    // Each packet takes NandOps::unit bytes on the media: the high and low header words, then its
    // sector of payload at offset 8. Filler bytes read 0xF7 from 7 × unit to the end of the row.
    auto media = h.card.media_peek(3, 1, 10, 0, row_bytes);
    for (uint32_t i = 0; i < 7; i++) {
        EXPECT_EQ(le32(media, i * NandOps::unit), first.high()) << "packet " << i;
        EXPECT_EQ(le32(media, i * NandOps::unit + 4), first.low() + i);
        EXPECT_EQ(0, std::memcmp(media.data() + i * NandOps::unit + 8, data.data() + i * NandOps::sector, NandOps::sector));
    }
    EXPECT_EQ(media[7 * NandOps::unit], 0xF7);
    EXPECT_EQ(media[row_bytes - 1], 0xF7);
    EXPECT_EQ(h.card.counters().packets_programmed, 7u);

    // Read the packets back with their addresses, skip the filler.
    card_test::DmaBuffer out(7 * NandOps::sector);
    NandOps::Read r;
    r.bank = 1;
    r.eb = 3;
    r.page = 10;
    r.expected = first;
    // Transfer kind 2 delivers the seven packets with their address checked against r.expected.
    // Kind 3 skips the filler. Lengths are counted in 8-byte words.
    r.transfers = {transfer_word(2, 7, NandOps::unit / 8), transfer_word(3, 1, (row_bytes - 7 * NandOps::unit) / 8)};
    r.descriptors = {{out.address(), 7 * NandOps::sector, true}};
    n.read(r);
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{sim::card::dma_done_word(1, false)}));
    EXPECT_EQ(out.bytes(0, data.size()), data);
    EXPECT_TRUE(h.card.protocol_faults().empty());
    // Once programmed, a row is no longer counted among the channel's rows.
    EXPECT_EQ(h.card.channel_state().rows, 0u);
}

TEST_F(WritePath, DataBeforeItsMarkerWaitsAndSplitsAcrossRows) {
    NandOps& n = start();
    CardHost& h = n.h;
    auto data = pattern(2 * row_bytes, 3);
    // With no row marker yet, port A has nowhere to put the bytes. They wait as unplaced bytes,
    // and no report-done is sent.
    n.raw_data(data.data(), (uint32_t)data.size(), request_tag(4), true);
    EXPECT_EQ(n.run_and_drain(1), std::vector<uint32_t>{}) << "no row holds the bytes yet";
    EXPECT_EQ(h.card.channel_state().unplaced_bytes, 2 * row_bytes);

    n.row_program(0, 2, 0, 1, row_bytes);
    n.row_program(0, 2, 1, 2, row_bytes);
    n.issue(0, 3);
    n.issue(0, 3);
    // The bytes are split at row_bytes: the first row takes the first half and the second row
    // takes the rest. The report-done comes before both flush words because all the command's
    // bytes are placed before either row programs.
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::report_done_word(4), sim::card::bank_word(0, 1, 1),
                                                         sim::card::bank_word(0, 1, 2)}));
    EXPECT_EQ(h.card.media_peek(2, 0, 0, 0, row_bytes), std::vector<uint8_t>(data.begin(), data.begin() + row_bytes));
    EXPECT_EQ(h.card.media_peek(2, 0, 1, 0, row_bytes), std::vector<uint8_t>(data.begin() + row_bytes, data.end()));
}

// A row's budget counts raw bytes. While the controller side has the ECC engine on, the row
// holds the data of the whole codewords in them (a partial one holds none); with it off, every
// byte is data.
TEST_F(WritePath, WithTheEccEngineOnARowHoldsTheDataOfItsWholeCodewords) {
    NandOps& n = start();
    CardHost& h = n.h;
    sim::card::ControllerBar controller(h.card);
    h.card.set_controller(&controller);
    constexpr uint32_t data = 4128;
    constexpr uint32_t parity = 256;  // the ECC capabilities' parity
    // 2 × (4128 + 256) + 96 = 8864 raw bytes. With ECC on, two whole codewords use 8768 bytes, and
    // the 96 left over form a partial codeword that holds no data. The row is therefore full after
    // 2 × 4128 = 8256 data bytes, which is the length checked below.
    constexpr uint32_t budget = 2 * (data + parity) + 96;
    h.write(0xE388, data / 32 - 1);
    h.write(0xE38C, 2);
    h.write(0xC28C, 2);
    h.write(0xA00C, 4);
    n.row_program(0, 1, 0, 3, budget);
    n.filler(data, flush_tag(3));
    n.filler(data, flush_tag(3));
    n.issue(0, 3);
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::bank_word(0, 1, 3)}));
    EXPECT_EQ(h.card.segment_state(1, 0, 0).length, 2 * data);

    // This write is the only change before the second row. That row then counts all 8864 bytes as
    // data, so 8256 bytes of filler leave it 608 short and it does not program.
    h.write(0xA00C, 0);
    n.row_program(0, 1, 1, 4, budget);
    n.filler(data, flush_tag(4));
    n.filler(data, flush_tag(4));
    n.issue(0, 3);
    EXPECT_EQ(n.run_and_drain(1), std::vector<uint32_t>{}) << "the row is not full";
    n.filler(budget - 2 * data, flush_tag(4));
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::bank_word(0, 1, 4)}));
    EXPECT_EQ(h.card.segment_state(1, 0, 1).length, budget);
    EXPECT_TRUE(h.card.protocol_faults().empty());
    // The card holds a pointer to this stack object, so it is detached before the object goes out
    // of scope.
    h.card.set_controller(nullptr);
}

TEST_F(WritePath, RowsProgramOnlyWhenArmedAndFull) {
    struct arming_case {
        const char* what;
        bool issue_before_data;
        bool issue_after_data;
        bool other_bank_step;
        bool programmed;
    };
    const arming_case cases[] = {
        {"armed before its data arrives", true, false, false, true},
        {"full but never armed", false, false, false, false},
        {"armed after it is full", false, true, false, true},
        {"a program start of another bank", false, false, true, false},
    };
    for (const arming_case& c : cases) {
        SCOPED_TRACE(c.what);
        NandOps& n = start();
        CardHost& h = n.h;
        // Each row takes exactly row_bytes of filler, so fullness never differs between cases;
        // only arming does.
        n.row_program(0, 1, 0, 3, row_bytes);
        if (c.issue_before_data) {
            n.issue(0, 3);
        }
        n.filler(row_bytes, flush_tag(3));
        if (c.issue_after_data) {
            n.issue(0, 3);
        }
        if (c.other_bank_step) {
            // This program start names a different bank, so it does not arm bank 0's row, which
            // stays among the channel's rows.
            h.append(card_test::nand(396), 1u << 28 | 13);
        }
        auto words = n.run_and_drain(1);
        EXPECT_EQ(words.size(), c.programmed ? 1u : 0u);
        EXPECT_EQ(h.card.channel_state().rows, c.programmed ? 0u : 1u);
        // stop() ends the card, so the next case starts from a fresh one.
        stop();
    }
}

TEST_F(WritePath, ReportDoneNeedsEveryByteOfTheCommandInARow) {
    NandOps& n = start();
    auto data = pattern(3 * NandOps::sector, 9);
    // A row of 2 × unit holds two packets. The third packet's bytes stay unplaced until the second
    // row marker gives them room, and only then does the report-done come.
    n.row_program(0, 1, 0, 3, 2 * NandOps::unit);  // the third packet does not fit
    n.packets({0x500, 0x90}, 3, data.data(), request_tag(11), true);
    EXPECT_EQ(n.run_and_drain(1), std::vector<uint32_t>{});
    n.row_program(0, 1, 1, 4, row_bytes);
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::report_done_word(11)}));
    auto rows = n.h.card.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].committed, rows[0].capacity);
    EXPECT_EQ(rows[1].committed, NandOps::unit) << "the rest of the command";
}

TEST_F(WritePath, ProgrammingWrittenMediaTearsIt) {
    NandOps& n = start();
    CardHost& h = n.h;
    // Both rows target eb 4, bank 1, page 7. The second program lands on media the first already
    // wrote.
    for (uint32_t flush : {1u, 2u}) {
        n.row_program(1, 4, 7, flush, row_bytes);
        n.filler(row_bytes, flush_tag(flush));
        n.issue(1, 3);
    }
    // Both rows still send their flush words, and the only trace of the second program is the one
    // protocol fault.
    EXPECT_EQ(n.run_and_drain(1).size(), 2u) << "both rows answer";
    EXPECT_EQ(h.card.segment_state(4, 1, 7).kind, sim::card::SegmentKind::torn);
    ASSERT_EQ(h.card.protocol_faults().size(), 1u);
    EXPECT_EQ(h.card.protocol_faults()[0].code, "program_not_erased");

    // A torn segment reads as uncorrectable on every lane of the read, before the DMA-done.
    card_test::DmaBuffer out(64);
    NandOps::Read r;
    r.bank = 1;
    r.eb = 4;
    r.page = 7;
    r.tag = sequence_tag(6);
    r.transfers = {transfer_word(0, 1, 8)};
    r.descriptors = {{out.address(), 64, true}};
    n.read(r);
    uint32_t tag = sequence_tag(6);
    // Event 105 comes once per lane, 0 and then 1, each with the read's tag and a terminator, all
    // before the DMA-done word.
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{105, tag, 0, sim::card::record_terminator, 105, tag, 1,
                                                         sim::card::record_terminator, sim::card::dma_done_word(6, false)}));
}

}  // namespace
