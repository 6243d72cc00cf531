// The media file under the card: filler kept as runs in a slot's header reads back as the bytes
// it stands for, in the order the bytes came (a later pad hides what it covers, later bytes hide
// an earlier run); bytes a page buffer took reach the journal's count only when they are in the
// file, so a kill before that loses them and nothing else; runs survive a kill and a reopen.

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "sim/card/media_file.h"

using sim::card::CardConfig;
using sim::card::JournalEntry;
using sim::card::MediaStore;
using sim::card::SegmentKind;
using sim::card::TornOutcome;

namespace {

constexpr uint32_t capacity = 4096;

// What the test wrote into a row, byte by byte, for comparison with what the media reads.
struct Row {
    std::vector<uint8_t> expect = std::vector<uint8_t>(capacity, 0);

    void data(MediaStore& m, unsigned b, uint32_t at, uint32_t n, uint8_t seed) {
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; i++) {
            bytes[i] = (uint8_t)(seed + i * 13);
        }
        m.write_buffer(b, at, bytes.data(), n);
        std::copy(bytes.begin(), bytes.end(), expect.begin() + at);
    }
    void fill(MediaStore& m, unsigned b, uint32_t at, uint32_t n, uint8_t byte) {
        m.fill_buffer(b, at, byte, n);
        std::fill(expect.begin() + at, expect.begin() + at + n, byte);
    }
};

JournalEntry row_at(uint32_t eb, uint32_t bank, uint32_t row) {
    JournalEntry e{};
    e.state = sim::card::journal_filling;
    e.eb = eb;
    e.bank = bank;
    e.row = row;
    e.capacity = capacity;
    return e;
}

std::vector<uint8_t> read_back(MediaStore& m, uint32_t eb, uint32_t bank, uint32_t row) {
    std::vector<uint8_t> out(capacity + 16);
    m.read_segment(m.segment_id(eb, bank, row), 0, out.data(), out.size());
    return out;
}

std::vector<uint8_t> with_erased_tail(std::vector<uint8_t> bytes) {
    bytes.resize(capacity + 16, 0xFF);
    return bytes;
}

TEST(MediaFile, FillerRunsReadBackAsTheBytesTheyStandForInTheOrderTheyCame) {
    struct order_case {
        const char* what;
        void (*build)(MediaStore&, unsigned, Row&);
    };
    const order_case cases[] = {
        {"bytes, filler, bytes, filler to the end",
         [](MediaStore& m, unsigned b, Row& r) {
             r.data(m, b, 0, 520, 1);
             r.fill(m, b, 520, 1000, 0xF7);
             r.fill(m, b, 1520, 480, 0xF7);  // joins the run before it
             r.data(m, b, 2000, 96, 2);
             r.fill(m, b, 2096, capacity - 2096, 0xF7);
         }},
        {"filler first, then bytes over part of it",
         [](MediaStore& m, unsigned b, Row& r) {
             r.fill(m, b, 0, capacity, 0xF7);
             r.data(m, b, 100, 300, 3);
         }},
        {"bytes, then a pad over part of them",
         [](MediaStore& m, unsigned b, Row& r) {
             r.data(m, b, 0, capacity, 4);
             r.fill(m, b, 1000, capacity - 1000, 0xF3);
         }},
        {"more runs than a slot header holds",
         [](MediaStore& m, unsigned b, Row& r) {
             for (uint32_t i = 0; i < 64; i++) {
                 r.fill(m, b, i * 64, 64, i % 2 == 0 ? 0xF7 : 0xF3);
             }
             r.data(m, b, 130, 10, 5);
         }},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaStore m(CardConfig::small(), "");
        int b = m.take_buffer(row_at(3, 1, 7), {});
        ASSERT_GE(b, 0);
        Row r;
        c.build(m, (unsigned)b, r);
        m.set_counts((unsigned)b, capacity, capacity);
        EXPECT_TRUE(m.program_buffer((unsigned)b, capacity));
        EXPECT_EQ(read_back(m, 3, 1, 7), with_erased_tail(r.expect));

        // A test's poke over the runs wins over them.
        std::vector<uint8_t> poke(40, 0x5A);
        m.poke(m.segment_id(3, 1, 7), 2080, poke.data(), poke.size());
        std::copy(poke.begin(), poke.end(), r.expect.begin() + 2080);
        EXPECT_EQ(read_back(m, 3, 1, 7), with_erased_tail(r.expect));
    }
}

TEST(MediaFile, ACountReachesTheJournalOnlyWithItsBytesAndRunsSurviveAKill) {
    char name[] = "/tmp/card-media-file-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(name);
    CardConfig config = CardConfig::small();
    Row kept;
    {
        MediaStore m(config, name);
        // A programmed row of bytes and filler; a row whose bytes were synced (committed up to
        // 1000); a row whose bytes were never synced.
        int a = m.take_buffer(row_at(1, 0, 0), {});
        kept.data(m, (unsigned)a, 0, 300, 9);
        kept.fill(m, (unsigned)a, 300, capacity - 300, 0xF7);
        m.set_counts((unsigned)a, capacity, capacity);
        ASSERT_TRUE(m.program_buffer((unsigned)a, capacity));

        Row synced;
        int b = m.take_buffer(row_at(1, 1, 0), {});
        synced.data(m, (unsigned)b, 0, 1000, 10);
        synced.fill(m, (unsigned)b, 1000, 500, 0xF7);
        m.set_counts((unsigned)b, 1500, 1000);
        m.sync();
        EXPECT_EQ(m.buffer((unsigned)b).filled, 1500u);

        int c = m.take_buffer(row_at(1, 0, 1), {});
        Row lost;
        lost.data(m, (unsigned)c, 0, 2000, 11);
        m.set_counts((unsigned)c, 2000, 2000);
        EXPECT_EQ(m.buffer((unsigned)c).filled, 0u) << "not in the journal before its bytes are in the file";
        m.set_flush_settings(0, 1, sim::card::Holdup::present);
    }  // killed: nothing more reaches the file
    MediaStore m(config, name);
    EXPECT_EQ(m.power_loss(true, TornOutcome::torn, 0xF3), 1u) << "only the synced row had committed bytes";
    EXPECT_EQ(read_back(m, 1, 0, 0), with_erased_tail(kept.expect));
    std::vector<uint8_t> b_row = read_back(m, 1, 1, 0);
    EXPECT_EQ(b_row[999], (uint8_t)(10 + 999 * 13));
    EXPECT_EQ(b_row[1000], 0xF3) << "padded from the committed count, over the filler";
    EXPECT_EQ(b_row[capacity - 1], 0xF3);
    EXPECT_EQ(m.segment(m.segment_id(1, 0, 1)).kind, SegmentKind::erased);
    std::remove(name);
}

}  // namespace
