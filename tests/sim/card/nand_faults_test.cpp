// Lane faults of programs and erases (pad-error records before the bank word, lanes that read
// as failed afterwards), reports held back or swapped, and the named event faults.

#include <gtest/gtest.h>

#include "sim/card/reports.h"
#include "tests/sim/card/nand_host.h"

using card_test::CardHost;
using card_test::CardTest;
using card_test::DmaBuffer;
using card_test::NandOps;
using card_test::flush_tag;
using card_test::request_tag;
using card_test::sequence_tag;
using card_test::transfer_word;
using card_test::lenient;
using sim::card::CardConfig;
using sim::card::record_terminator;

namespace {

using card_test::row_bytes;

// Checks that faults injected into the simulated card come out as the expected words on the host's
// report queues. Each test gets a NandOps from start() and injects a named fault with a parameter
// string through card.inject. It then drives programs, erases or reads and compares what
// run_and_drain or drain returns against exact word lists. The program helper sends one row
// program for a bank, block, page and flush number, a filler of row_bytes tagged with that flush,
// and then issues the bank. Lane cases that loop over several faults call stop() before the next
// start(), so each case runs on a fresh card.
class NandFaults : public card_test::NandTest {
  protected:
    void program(NandOps& n, uint32_t bank, uint32_t eb, uint32_t page, uint32_t flush) {
        n.row_program(bank, eb, page, flush, row_bytes);
        n.filler(row_bytes, flush_tag(flush));
        n.issue(bank, 3);
    }
};

// A pad-error record of a two-lane, one-plane card: the tag, then per plane one word with lane
// i's status in byte i (the second plane and unused lanes 0xE0).
std::vector<uint32_t> pad_record(uint32_t bank, uint32_t tag, uint8_t lane0, uint8_t lane1) {
    // Lane 0 goes in the low byte and lane 1 in the byte above it, so lane0 0xE0 and lane1 0xE1
    // give 0xE0E0E1E0.
    uint32_t plane0 = 0xE0E00000u | (uint32_t)lane1 << 8 | lane0;
    // The first word is 16 plus the bank number, followed by the tag, the two plane words and the
    // terminator.
    return {16 + bank, tag, plane0, 0xE0E0E0E0, record_terminator};
}

TEST_F(NandFaults, ProgramAndEraseLaneStatusReachThePadRecord) {
    struct lane_case {
        const char* fault;
        const char* parameters;
        bool erase;
        std::vector<uint32_t> before;  // words before the bank word
    };
    uint32_t ft = flush_tag(4);
    uint32_t et = request_tag(8);
    // Every case programs or erases on bank 1, so "bank=0" misses and produces no record.
    // pad_fatal sets bit 29 of the header word and zeroes both plane words.
    const lane_case cases[] = {
        {"program_fail", "bank=1 lane=1", false, pad_record(1, ft, 0xE0, 0xE1)},
        {"program_fail", "lane=0 status=0x60", false, pad_record(1, ft, 0x60, 0xE0)},
        {"program_fail", "bank=0", false, {}},
        {"lane_dead", "bank=1 lane=0", false, pad_record(1, ft, 0x00, 0xE0)},
        {"pad_fatal", "bank=1", false, {(16 + 1) | 1u << 29, ft, 0, 0, 0, record_terminator}},
        {"erase_fail", "lane=1", true, pad_record(1, et, 0xE0, 0xE1)},
        {"pad_fatal", "", true, {(16 + 1) | 1u << 29, et, 0, 0, 0, record_terminator}},
    };
    for (const lane_case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.parameters);
        NandOps& n = start();
        n.h.card.inject(c.fault, c.parameters);
        if (c.erase) {
            n.erase(1, 2, et, 3);
        } else {
            program(n, 1, 2, 5, 4);
        }
        std::vector<uint32_t> expected = c.before;
        // Whatever the fault, the bank word still follows the record: the erase case uses request
        // tag 8 and the program case uses flush 4.
        expected.push_back(c.erase ? sim::card::bank_word(1, 2, 8) : sim::card::bank_word(1, 1, 4));
        EXPECT_EQ(n.run_and_drain(1), expected);
        stop();
    }
}

TEST_F(NandFaults, AFailedLaneReadsAsFailedUntilItsBlockIsErased) {
    NandOps& n = start();
    n.h.card.inject("program_fail", "lane=1");
    program(n, 0, 3, 0, 1);
    // Six words: the five-word pad record plus the bank word.
    EXPECT_EQ(n.run_and_drain(1).size(), 6u);
    DmaBuffer out(64);
    NandOps::Read r;
    r.eb = 3;
    r.tag = sequence_tag(5);
    r.transfers = {transfer_word(0, 1, 8)};
    r.descriptors = {{out.address(), 64, true}};
    n.read(r);
    // While lane 1 is marked failed, the read gives a 105 record carrying the sequence tag and the
    // value 1, and the DMA done word has false.
    EXPECT_EQ(n.run_and_drain(2),
              (std::vector<uint32_t>{105, sequence_tag(5), 1, record_terminator, sim::card::dma_done_word(5, false)}));
    n.erase(0, 3, request_tag(2), 3);
    n.run_and_drain(1);
    n.read(r);
    // After the erase, the same read produces only a DMA done word with true and no failure
    // record.
    EXPECT_EQ(n.run_and_drain(2), (std::vector<uint32_t>{sim::card::dma_done_word(5, true)}));
}

TEST_F(NandFaults, EraseWithoutAnAddressIsRefused) {
    NandOps& n = start();
    n.h.append(card_test::nand(72), 3);
    n.h.append(card_test::nand(400), request_tag(6));
    n.h.append(card_test::nand(396), 1u << 28 | 19);
    // Both lanes report 0xE1 in the pad record, and the bank word still follows.
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{17, request_tag(6), 0xE0E0E1E1, 0xE0E0E0E0, record_terminator,
                                                         sim::card::bank_word(1, 2, 6)}));
    EXPECT_EQ(n.h.card.protocol_faults().at(0).code, "per_lane_unsupported");
}

TEST_F(NandFaults, FlushWordsHeldBackOrSwappedComeOutOfOrder) {
    NandOps& n = start();
    // With the clock rate at zero, the 5 ms delay only runs out when advance_clock moves time
    // forward.
    sim::kernel::set_clock_rate(0);
    n.h.card.inject("delay_report", "kind=flush index=1 ms=5");
    program(n, 0, 1, 0, 1);
    program(n, 1, 1, 0, 2);
    // The held-back word belongs to flush 1, so only flush 2's bank word shows up at first.
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::bank_word(1, 1, 2)}));
    sim::kernel::advance_clock(50000);
    n.h.settle();
    EXPECT_EQ(n.h.drain(1), (std::vector<uint32_t>{sim::card::bank_word(0, 1, 1)}));

    n.h.card.inject("swap_flush");
    program(n, 0, 1, 1, 3);
    program(n, 0, 1, 2, 4);
    program(n, 0, 1, 3, 5);
    // swap_flush exchanges the first two flush words, flushes 3 and 4, and leaves flush 5 in
    // order.
    EXPECT_EQ(n.run_and_drain(1), (std::vector<uint32_t>{sim::card::bank_word(0, 1, 4), sim::card::bank_word(0, 1, 3),
                                                         sim::card::bank_word(0, 1, 5)}));
}

TEST_F(NandFaults, NamedEventsAndTheirSideEffects) {
    struct named_case {
        const char* fault;
        const char* parameters;
        std::vector<uint32_t> words;
    };
    const named_case cases[] = {
        {"parity", "", {92}},
        {"parity", "event=224 detail=0x300", {224 | 0x300}},
        {"poison", "", {96}},
        {"bar_lost", "", {97}},
        {"upset", "", {99 | 0x100000}},
        {"upset", "kind=multi", {100 | 0x400}},
        {"upset", "kind=fatal", {100 | 0x200}},
        {"pcie_link", "detail=0x20100", {103 | 0x20100}},
        {"histogram", "record=[1,2,3]", {238, 1, 2, 3, record_terminator}},
        {"dcm_unlock", "", {95}},
    };
    // All cases share one card, and each injected event shows up on queue 0 straight away, without
    // any run.
    NandOps& n = start();
    for (const named_case& c : cases) {
        n.h.card.inject(c.fault, c.parameters);
        EXPECT_EQ(n.h.drain(0), c.words) << c.fault << " " << c.parameters;
    }
    // One of the named events injected above leaves the top bit of register 0xA204 at zero.
    EXPECT_EQ(n.h.read(0xA204) >> 31, 0u) << "the clock lock is gone";
    n.h.card.inject("record102");
    // A record102 injection puts 33 words on queue 0.
    EXPECT_EQ(n.h.drain(0).size(), 33u);
}

}  // namespace
