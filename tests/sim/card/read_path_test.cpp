// The read path through the command ring: page reads loaded into a sequence's stream, port B
// carving by kind into descriptors in either order, erased pages, magic mismatches, lane events
// before the DMA-done word, page statistics, and the randomizer's consistency check.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sim/card/randomizer.h"
#include "sim/card/reports.h"
#include "tests/sim/card/nand_host.h"

using card_test::CardHost;
using card_test::CardTest;
using card_test::DmaBuffer;
using card_test::NandOps;
using card_test::PacketAddress;
using card_test::flush_tag;
using card_test::request_tag;
using card_test::sequence_tag;
using card_test::transfer_word;
using card_test::lenient;
using sim::card::CardConfig;
using sim::card::record_terminator;

namespace {

using card_test::row_bytes;
constexpr uint32_t eb = 6, bank = 1, page = 2;
const PacketAddress first{0x00000777AAAA0000ull, 0x90};

class ReadPath : public card_test::NandTest {
  protected:
    // A card whose segment (6, 1, 2) holds 7 packets from `first` and filler.
    NandOps& start(CardConfig config = lenient(), const std::vector<uint32_t>& write_runs = {}) {
        NandTest::start(config);
        data_.resize(7 * NandOps::sector);
        for (size_t i = 0; i < data_.size(); i++) {
            data_[i] = (uint8_t)(i * 13 + 5);
        }
        ops_->row_program(bank, eb, page, 1, row_bytes, write_runs);
        ops_->packets(first, 7, data_.data(), request_tag(3), false);
        ops_->filler(row_bytes - 7 * NandOps::unit, flush_tag(1));
        ops_->issue(bank, 3);
        EXPECT_EQ(ops_->run_and_drain(1).size(), 1u);
        return *ops_;
    }
    NandOps::Read packets_read(DmaBuffer& out, uint32_t tag = sequence_tag(2)) {
        NandOps::Read r;
        r.bank = bank;
        r.eb = eb;
        r.page = page;
        r.tag = tag;
        r.expected = first;
        r.transfers = {transfer_word(2, 7, NandOps::unit / 8), transfer_word(3, 1, (row_bytes - 7 * NandOps::unit) / 8)};
        r.descriptors = {{out.address(), 7 * NandOps::sector, true}};
        return r;
    }
    std::vector<uint8_t> data_;
};

TEST_F(ReadPath, ErasedPagesReadAsOnesWithTheErasedBitAndNoMagicCheck) {
    NandOps& n = start();
    DmaBuffer out(7 * NandOps::sector);
    NandOps::Read r = packets_read(out);
    r.eb = 9;  // never written
    n.read(r);
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{sim::card::dma_done_word(2, true)}));
    EXPECT_EQ(out.bytes(0, out.size()), std::vector<uint8_t>(out.size(), 0xFF));
}

TEST_F(ReadPath, MagicMismatchIsReportedBeforeTheDataWhichStillArrives) {
    NandOps& n = start();
    DmaBuffer out(7 * NandOps::sector);
    NandOps::Read r = packets_read(out);
    r.expected = PacketAddress{first.address + 3, 0x94};  // same class; the fourth packet's address first
    n.read(r);
    auto words = n.run_and_drain(2);
    // Every packet is off by three: seven 44 events, then the DMA-done.
    ASSERT_EQ(words.size(), 7 * 8 + 1u);
    uint32_t tag = sequence_tag(2);
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 8),
              (std::vector<uint32_t>{44, tag, 0, r.expected.high(), r.expected.low(), first.high(), first.low(),
                                     record_terminator}));
    EXPECT_EQ(words[8 + 2], NandOps::unit) << "the second packet's offset in the stream";
    EXPECT_EQ(words.back(), sim::card::dma_done_word(2, false));
    EXPECT_EQ(out.bytes(0, data_.size()), data_);

    // Another opcode of the same class matches; a system packet's does not.
    ASSERT_EQ(words.size(), 57u);
    n.read(packets_read(out));
    r = packets_read(out);
    r.expected.opcode = 0x97;
    n.read(r);
    EXPECT_EQ(n.run_and_drain(2).size(), 2u) << "two clean reads";
    r.expected.opcode = 0xA0;
    n.read(r);
    EXPECT_EQ(n.run_and_drain(2).size(), 7 * 8 + 1u);
}

TEST_F(ReadPath, PortBKindsCarveTheStreamIntoDescriptorsInEitherOrder) {
    NandOps& n = start();
    DmaBuffer out(2048, 0xEE);
    // Skip the first packet's header, deliver its payload raw, then zeros without the stream.
    NandOps::Read r;
    r.bank = bank;
    r.eb = eb;
    r.page = page;
    r.transfers = {transfer_word(3, 1, 1), transfer_word(0, 1, NandOps::sector / 8), transfer_word(1, 1, 64)};
    r.descriptors = {{out.address(), 256, false}, {out.address() + 256, 256 + 512, true}};
    r.descriptors_first = true;
    n.read(r);
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{sim::card::dma_done_word(1, false)}));
    EXPECT_EQ(out.bytes(0, NandOps::sector), std::vector<uint8_t>(data_.begin(), data_.begin() + NandOps::sector));
    EXPECT_EQ(out.bytes(NandOps::sector, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(out.bytes(1024, 16), std::vector<uint8_t>(16, 0xEE)) << "nothing beyond the descriptors";

    // The column window: the stream starts at column 65 (the second packet).
    NandOps::Read w;
    w.bank = bank;
    w.eb = eb;
    w.page = page;
    w.column_length = {NandOps::unit / 8, NandOps::unit / 8};
    w.expected = PacketAddress{first.address + 1, 0x90};
    w.transfers = {transfer_word(2, 1, NandOps::unit / 8)};
    w.descriptors = {{out.address(), NandOps::sector, true}};
    n.read(w);
    EXPECT_EQ(n.run_and_drain(2).size(), 1u);
    EXPECT_EQ(out.bytes(0, NandOps::sector),
              std::vector<uint8_t>(data_.begin() + NandOps::sector, data_.begin() + 2 * NandOps::sector));
    EXPECT_TRUE(n.h.card.protocol_faults().empty());
}

TEST_F(ReadPath, UnbalancedSequencesAndOverrunsAreProtocolFaults) {
    NandOps& n = start();
    CardHost& h = n.h;
    DmaBuffer out(64);
    NandOps::Read r;
    r.bank = bank;
    r.eb = eb;
    r.page = page;
    r.column_length = {row_bytes / 8 - 2, 2};  // the last 16 bytes of the row
    r.transfers = {transfer_word(0, 1, 4)};     // 32 bytes: 16 past the stream
    r.descriptors = {{out.address(), 32, true}, {out.address() + 32, 8, false}};
    n.read(r);
    h.append(card_test::nand(524), 0);  // an end with no sequence
    auto words = n.run_and_drain(2);
    EXPECT_EQ(words, (std::vector<uint32_t>{sim::card::dma_done_word(1, false)}));
    EXPECT_EQ(out.bytes(16, 16), std::vector<uint8_t>(16, 0xFF));
    std::vector<std::string> codes;
    for (const auto& f : h.card.protocol_faults()) {
        codes.push_back(f.code);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"stream_overrun", "portb_imbalance", "sequence_unbalanced"}));
}

TEST_F(ReadPath, LaneEventsComeBeforeTheDmaDoneInLaneOrder) {
    uint32_t tag = sequence_tag(2);
    struct event_case {
        const char* fault;
        const char* parameters;
        std::vector<uint32_t> before_done;
    };
    const event_case cases[] = {
        {"read_uncorrectable", "eb=6 bank=1 row=2", {105, tag, 0, record_terminator}},
        {"read_uncorrectable", "lane=1", {105, tag, 1, record_terminator}},
        {"read_uncorrectable", "lane=1 event=187", {187, tag & 0xFFFFFF, 1, record_terminator}},
        {"read_uncorrectable", "eb=7", {}},
        {"read_weak", "lane=0", {104, tag, 0, record_terminator}},
        {"decode_error", "", {204, tag, 0, record_terminator}},
        {"lane_dead", "bank=1 lane=1", {105, tag, 1, record_terminator}},
    };
    for (const event_case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.parameters);
        NandOps& n = start();
        n.h.card.inject(c.fault, c.parameters);
        DmaBuffer out(7 * NandOps::sector);
        n.read(packets_read(out, tag));
        std::vector<uint32_t> expected = c.before_done;
        expected.push_back(sim::card::dma_done_word(2, false));
        EXPECT_EQ(n.run_and_drain(2), expected);
        stop();
    }
}

// Lanes 0 and 1 of the page drifted apart: each reads at the word written for it (3344, for the
// lanes 3348 named before it, else for all), and only a lane read off its level fails.
TEST_F(ReadPath, EachLaneReadsAtTheLevelOfItsOwnWord) {
    const uint32_t tag = sequence_tag(2);
    const uint32_t minus_ten = 0xF6F6F6F6, twenty = 0x14141414;
    const struct {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> levels;
        std::vector<uint32_t> before_done;
        bool unpaired;
    } cases[] = {
        {"no word: both at 0", {}, {105, tag, 0, record_terminator, 105, tag, 1, record_terminator}, false},
        {"one word for both", {{3344, minus_ten}}, {105, tag, 1, record_terminator}, false},
        {"a word of its own for lane 1", {{3344, minus_ten}, {3348, 0x2}, {3344, twenty}}, {}, false},
        {"a later word for all replaces it", {{3348, 0x2}, {3344, twenty}, {3344, minus_ten}},
         {105, tag, 1, record_terminator}, false},
        {"a mask with no word", {{3344, minus_ten}, {3348, 0x2}}, {105, tag, 1, record_terminator}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NandOps& n = start();
        n.h.card.inject("read_level_drift", "eb=6 bank=1 lane=0 level=-10 window=2");
        n.h.card.inject("read_level_drift", "eb=6 bank=1 lane=1 level=20 window=2");
        DmaBuffer out(7 * NandOps::sector);
        NandOps::Read r = packets_read(out, tag);
        r.levels = c.levels;
        n.read(r);
        std::vector<uint32_t> expected = c.before_done;
        expected.push_back(sim::card::dma_done_word(2, false));
        EXPECT_EQ(n.run_and_drain(2), expected);
        std::vector<std::string> codes;
        for (const auto& f : n.h.card.protocol_faults()) {
            codes.push_back(f.code);
        }
        EXPECT_EQ(codes, c.unpaired ? std::vector<std::string>{"read_level_unpaired"} : std::vector<std::string>{});
        stop();
    }
}

// With the ageing pads, the two lanes of a page at its rated wear read at levels of their own (a
// word for both, then one lane's own after its 3348 mask): each lane's errors come from its own
// level, in the events an ordinary read draws (40 off the page's best level, 0: uncorrectable)
// and in the statistics a read asks for (16 above it: the errors of a level read too high).
TEST_F(ReadPath, AgeingPadsJudgeEachLaneAtItsOwnLevel) {
    CardConfig config = lenient();
    config.channel.pad_model.enabled = true;
    config.channel.pad_model.base_erase_count = 11000;
    const uint32_t tag = sequence_tag(2);
    const uint32_t at_0 = 0, at_16 = 0x10101010, at_40 = 0x28282828;
    const struct {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> levels;
        uint32_t failing;  // the lane read 40 off
    } reads[] = {
        {"lane 1 at its own, off", {{3344, at_0}, {3348, 0x2}, {3344, at_40}}, 1},
        {"lane 0 at its own, right", {{3344, at_40}, {3348, 0x1}, {3344, at_0}}, 1},
        {"lane 0 at its own, off", {{3344, at_0}, {3348, 0x1}, {3344, at_40}}, 0},
    };
    NandOps& n = start(config);
    for (const auto& c : reads) {
        SCOPED_TRACE(c.what);
        DmaBuffer out(7 * NandOps::sector);
        NandOps::Read r = packets_read(out, tag);
        r.levels = c.levels;
        n.read(r);
        EXPECT_EQ(n.run_and_drain(2),
                  (std::vector<uint32_t>{105, tag, c.failing, record_terminator, sim::card::dma_done_word(2, false)}));
    }
    DmaBuffer out(7 * NandOps::sector);
    NandOps::Read r = packets_read(out, tag);
    r.levels = {{3344, at_0}, {3348, 0x2}, {3344, at_16}};
    r.run_words = {5u << 8 | 16 | 0xC0};
    n.read(r);
    std::vector<uint32_t> words = n.run_and_drain(2);
    ASSERT_EQ(words.size(), 7u);
    const uint32_t low[2] = {words[3] & 0xFFFF, words[4] & 0xFFFF};  // read too low
    const uint32_t high[2] = {words[3] >> 16, words[4] >> 16};       // read too high
    EXPECT_LT(high[0], 3 * low[0]);
    EXPECT_LT(low[0], 3 * high[0]);
    EXPECT_GT(high[1], 10 * low[1]);
    EXPECT_GT(high[1] + low[1], 2 * (high[0] + low[0]));
    EXPECT_TRUE(n.h.card.protocol_faults().empty());
}

// Bytes that changed in the media file (a page that lost its contents) fail the check of their
// unit: a read that covers them is uncorrectable on every lane of its mask, a read of the units
// beside them is clean, and the card goes on programming and reading.
TEST_F(ReadPath, BytesDamagedInTheMediaFileReadUncorrectableOnlyWhereTheyLie) {
    char name[] = "/tmp/card-read-path-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(name);
    CardConfig c = lenient();
    c.media_path = name;
    NandOps& n = start(c);
    uint64_t at = n.h.card.media_file_offset(eb, bank, page, 3 * NandOps::unit + 100);
    ASSERT_NE(at, 0u);
    fd = open(name, O_WRONLY);
    const uint8_t noise[16] = {0x91, 0x2E, 0x07, 0xC4, 0x5A, 0xF0, 0x33, 0x18, 0x6D, 0xAB, 0x02, 0xE9, 0x77, 0x40, 0xBC, 0x15};
    ASSERT_EQ(pwrite(fd, noise, sizeof noise, (off_t)at), (ssize_t)sizeof noise);
    close(fd);

    uint32_t tag = sequence_tag(2);
    DmaBuffer out(7 * NandOps::sector);
    n.read(packets_read(out, tag));
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{105, tag, 0, record_terminator, 105, tag, 1, record_terminator,
                                                         sim::card::dma_done_word(2, false)}));
    // The first packet alone: its units lie before the damage.
    NandOps::Read w;
    w.bank = bank;
    w.eb = eb;
    w.page = page;
    w.column_length = {0, NandOps::unit / 8};
    w.expected = first;
    w.transfers = {transfer_word(2, 1, NandOps::unit / 8)};
    w.descriptors = {{out.address(), NandOps::sector, true}};
    n.read(w);
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{sim::card::dma_done_word(1, false)}));
    EXPECT_EQ(out.bytes(0, NandOps::sector), std::vector<uint8_t>(data_.begin(), data_.begin() + NandOps::sector));
    // The whole page loaded, port B taking one packet and skipping the others: only the packet
    // over the damage fails.
    for (uint32_t packet : {0u, 1u, 3u, 5u}) {
        SCOPED_TRACE(packet);
        NandOps::Read one;
        one.bank = bank;
        one.eb = eb;
        one.page = page;
        one.expected = PacketAddress{first.address + packet, first.opcode};
        if (packet > 0) one.transfers.push_back(transfer_word(3, packet, NandOps::unit / 8));
        one.transfers.push_back(transfer_word(2, 1, NandOps::unit / 8));
        one.descriptors = {{out.address(), NandOps::sector, true}};
        n.read(one);
        std::vector<uint32_t> want;
        if (packet == 3) want = {105, sequence_tag(1), 0, record_terminator, 105, sequence_tag(1), 1, record_terminator};
        want.push_back(sim::card::dma_done_word(1, false));
        EXPECT_EQ(n.run_and_drain(2), want);
    }
    // A later row programs and reads well.
    n.row_program(bank, eb, page + 1, 1, row_bytes);
    n.packets(first, 7, data_.data(), request_tag(3), false);
    n.filler(row_bytes - 7 * NandOps::unit, flush_tag(1));
    n.issue(bank, 3);
    EXPECT_EQ(n.run_and_drain(1).size(), 1u);
    NandOps::Read r = packets_read(out, tag);
    r.page = page + 1;
    n.read(r);
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{sim::card::dma_done_word(2, false)}));
    EXPECT_EQ(out.bytes(0, out.size()), data_);
    EXPECT_TRUE(n.h.card.protocol_faults().empty());
    stop();
    std::remove(name);
}

TEST_F(ReadPath, PageStatisticsRecordsComeFromTheHookOrTheFault) {
    CardConfig c = lenient();
    c.channel.stats = [](const sim::card::StatsQuery& q) {
        return std::vector<sim::card::LaneStats>{{(uint16_t)q.eb, (uint16_t)q.row}, {7, (uint16_t)q.lane_mask}};
    };
    NandOps& n = start(c);
    DmaBuffer out(7 * NandOps::sector);
    NandOps::Read r = packets_read(out);
    uint32_t run_word = 5u << 8 | 16 | 0xC0;
    r.run_words = {run_word};
    n.read(r);
    uint32_t tag = sequence_tag(2);
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{0x30 | 2 << 10, tag, run_word, eb | page << 16, 7 | 3 << 16,
                                                         record_terminator, sim::card::dma_done_word(2, false)}));
    n.h.card.inject("stats", "first=9 second=4 times=always");
    n.read(r);
    auto words = n.run_and_drain(2);
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[3], 9u | 4u << 16);
    EXPECT_EQ(words[4], 9u | 4u << 16);
}

// Runs as the driver computes them: t[(seed + (row address + o) x 8) mod 32767] << 16 | units,
// bit 31 set, after a plain first run.
uint32_t random_run(uint32_t seed, uint64_t offset, uint32_t units) {
    uint32_t index = (uint32_t)((seed + offset * 8) % sim::card::Randomizer::period);
    return 0x80000000u | (uint32_t)sim::card::Randomizer::value(index) << 16 | units;
}

TEST_F(ReadPath, ReadRunsMustMeetTheRunsTheRowWasWrittenWith) {
    const uint32_t seed = 1234;
    std::vector<uint32_t> write_runs = {2, random_run(seed, 1024, 6)};  // 1024 plain bytes, then whitened
    NandOps& n = start(lenient(), write_runs);
    DmaBuffer out(7 * NandOps::sector);
    struct run_case {
        const char* what;
        std::vector<uint32_t> column_length;
        std::vector<uint32_t> runs;
        bool matches;
    };
    const run_case cases[] = {
        {"the write's own runs", {}, write_runs, true},
        {"from the column of a later unit", {2048 / 8, 1024 / 8}, {random_run(seed, 2048, 2)}, true},
        {"a plain run from a whitened column", {2048 / 8, 1024 / 8}, {2}, false},
        {"another seed", {}, {2, random_run(seed + 1, 1024, 6)}, false},
        {"whitened where the write was plain", {}, {random_run(seed, 0, 8)}, false},
    };
    for (const run_case& c : cases) {
        size_t faults = n.h.card.protocol_faults().size();
        NandOps::Read r = packets_read(out);
        r.column_length = c.column_length;
        r.runs = c.runs;
        r.transfers = {transfer_word(0, 1, 8)};
        r.descriptors = {{out.address(), 64, true}};
        n.read(r);
        n.run_and_drain(2);
        auto all = n.h.card.protocol_faults();
        EXPECT_EQ(all.size() == faults, c.matches) << c.what;
        if (all.size() > faults) {
            EXPECT_EQ(all.back().code, "randomizer_mismatch") << c.what;
        }
    }
}

}  // namespace
