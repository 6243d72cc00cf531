// The media file under the card: filler kept as runs in a slot's header reads back as the bytes
// it stands for, in the order the bytes came (a later pad hides what it covers, later bytes hide
// an earlier run); bytes a page buffer took reach the journal's count only when they are in the
// file, so a kill before that loses them and nothing else; runs survive a kill and a reopen.
// The check words match what was programmed however the bytes came; bytes damaged in the file
// read as damaged in their unit only; a cut or damaged file is refused with its name and kept;
// a file of the second layout is taken; a write that fails leaves the file as a cut would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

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
    EXPECT_FALSE(m.read_segment(m.segment_id(eb, bank, row), 0, out.data(), out.size()).damaged)
        << "the check words do not match what was programmed";
    return out;
}

std::string temporary_path() {
    char name[] = "/tmp/card-media-file-test-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    unlink(name);
    return name;
}

// A row of bytes and filler programmed at (eb, bank, row); what it holds.
Row program_row(MediaStore& m, uint32_t eb, uint32_t bank, uint32_t row, uint8_t seed) {
    Row r;
    int b = m.take_buffer(row_at(eb, bank, row), {});
    EXPECT_GE(b, 0);
    r.data(m, (unsigned)b, 0, 3000, seed);
    r.fill(m, (unsigned)b, 3000, capacity - 3000, 0xF7);
    m.set_counts((unsigned)b, capacity, capacity);
    EXPECT_TRUE(m.program_buffer((unsigned)b, capacity));
    return r;
}

void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)offset), (ssize_t)bytes.size());
    close(fd);
}

std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), length, (off_t)offset), (ssize_t)length);
    close(fd);
    return bytes;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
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
        {"runs of two values over whole check units, bytes between them",
         [](MediaStore& m, unsigned b, Row& r) {
             r.fill(m, b, 0, 1024, 0xF7);
             r.fill(m, b, 1024, 1536, 0xF3);
             r.data(m, b, 2560, 512, 6);
             r.fill(m, b, 3072, capacity - 3072, 0xF7);
         }},
        {"a run from inside one unit across whole ones into another",
         [](MediaStore& m, unsigned b, Row& r) {
             r.data(m, b, 0, 100, 7);
             r.fill(m, b, 100, capacity - 150, 0xF3);
             r.data(m, b, capacity - 50, 50, 8);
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
        std::string name = temporary_path();
        auto store = std::make_unique<MediaStore>(CardConfig::small(), name);
        MediaStore& m = *store;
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

        // The next power-on reads the same bytes from the file, and they still check.
        store.reset();
        MediaStore again(CardConfig::small(), name);
        EXPECT_EQ(read_back(again, 3, 1, 7), with_erased_tail(r.expect));
        std::remove(name.c_str());
    }
}

TEST(MediaFile, ACountReachesTheJournalOnlyWithItsBytesAndRunsSurviveAKill) {
    std::string name = temporary_path();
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
    std::remove(name.c_str());
}

// A kill after a program named its slot in the index and before it let its page buffer go: the
// next open takes the program as done, neither refusing the file nor tearing the row at the
// power-on.
TEST(MediaFile, AProgramKilledBeforeItsBufferWasFreedIsDoneAtTheNextOpen) {
    std::string name = temporary_path();
    CardConfig config = CardConfig::small();
    Row kept;
    uint64_t journal_at = 0;
    unsigned free_before = 0;
    {
        MediaStore m(config, name);
        free_before = m.free_buffers();
        int b = m.take_buffer(row_at(2, 0, 3), {});
        ASSERT_GE(b, 0);
        kept.data(m, (unsigned)b, 0, 3000, 7);
        kept.fill(m, (unsigned)b, 3000, capacity - 3000, 0xF7);
        m.set_counts((unsigned)b, capacity, capacity);
        m.set_state((unsigned)b, sim::card::journal_programming);
        journal_at = m.journal_file_offset((unsigned)b);
        ASSERT_TRUE(m.program_buffer((unsigned)b, capacity));
    }
    // The entry as the kill left it: its state still says programming.
    write_at(name, journal_at, {sim::card::journal_programming, 0, 0, 0});
    std::unique_ptr<MediaStore> m;
    ASSERT_NO_THROW(m = std::make_unique<MediaStore>(config, name));
    EXPECT_EQ(m->free_buffers(), free_before);
    EXPECT_EQ(m->power_loss(false, TornOutcome::torn, 0xF3), 0u) << "nothing left to program or tear";
    EXPECT_EQ(m->segment(m->segment_id(2, 0, 3)).kind, SegmentKind::programmed);
    EXPECT_EQ(read_back(*m, 2, 0, 3), with_erased_tail(kept.expect));
    m.reset();
    std::remove(name.c_str());
}

TEST(MediaFile, BytesDamagedInTheFileReadAsDamagedInTheirUnitOnly) {
    std::string name = temporary_path();
    CardConfig config = CardConfig::small();
    Row kept;
    uint64_t data = 0;
    {
        MediaStore m(config, name);
        kept = program_row(m, 2, 0, 5, 21);
        program_row(m, 2, 1, 5, 22);
        data = m.file_offset(m.segment_id(2, 0, 5), 0);
        ASSERT_NE(data, 0u);
    }
    // Bytes 1500-1515 of the first row (its third unit of 512) and the slot header of the second.
    write_at(name, data + 1500, std::vector<uint8_t>(16, 0x6B));
    MediaStore m(config, name);
    uint64_t second = m.file_offset(m.segment_id(2, 1, 5), 0);
    write_at(name, second - 4096 + 20, {0x01, 0x02});

    struct window {
        uint64_t offset;
        size_t length;
        bool damaged;
    };
    const window windows[] = {
        {0, capacity, true}, {1400, 16, true}, {1024, 512, true},  {0, 1024, false},
        {1536, 100, false},  {1536, 2560, false}, {3000, 2000, false},
    };
    uint64_t id = m.segment_id(2, 0, 5);
    for (const window& w : windows) {
        SCOPED_TRACE(std::to_string(w.offset) + "+" + std::to_string(w.length));
        std::vector<uint8_t> out(w.length);
        EXPECT_EQ(m.read_segment(id, w.offset, out.data(), out.size()).damaged, w.damaged);
        if (!w.damaged) {
            std::vector<uint8_t> want = with_erased_tail(kept.expect);
            want.resize(capacity + 4096, 0xFF);
            EXPECT_EQ(out, std::vector<uint8_t>(want.begin() + (long)w.offset, want.begin() + (long)(w.offset + w.length)));
        }
    }
    // A slot header that does not check loses the whole segment (where its bytes are with it).
    std::vector<uint8_t> out(capacity);
    sim::card::SegmentInfo lost = m.read_segment(m.segment_id(2, 1, 5), 0, out.data(), out.size());
    EXPECT_TRUE(lost.damaged);
    EXPECT_EQ(out, std::vector<uint8_t>(capacity, 0xFF));
    EXPECT_TRUE(m.segment(m.segment_id(2, 1, 5)).damaged);
    // The rest of the file goes on: a new row programs and reads back, an erase frees the slots.
    Row later = program_row(m, 3, 0, 0, 23);
    EXPECT_EQ(read_back(m, 3, 0, 0), with_erased_tail(later.expect));
    m.erase(2, 0);
    m.erase(2, 1);
    EXPECT_EQ(m.segment(id).kind, SegmentKind::erased);
    std::remove(name.c_str());
}

// A long row checked many units at a time: each damaged unit is listed with its own range, in
// order, wherever it falls among the units checked together (first, middle, last of a group, past
// the first 64, the short last unit), and a read that starts inside a unit still checks it whole.
TEST(MediaFile, EveryDamagedUnitOfALongRowIsListedWithItsRange) {
    std::string name = temporary_path();
    CardConfig config = CardConfig::small();
    constexpr uint32_t length = 65 * 512 + 232;  // 65 whole units and a short one
    ASSERT_LE(length, config.geometry.segment_max());
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; i++) {
        bytes[i] = (uint8_t)(i * 7 + i / 512);
    }
    uint64_t data = 0;
    {
        MediaStore m(config, name);
        JournalEntry e = row_at(4, 1, 3);
        e.capacity = length;
        int b = m.take_buffer(e, {});
        ASSERT_GE(b, 0);
        m.write_buffer((unsigned)b, 0, bytes.data(), length);
        m.set_counts((unsigned)b, length, length);
        ASSERT_TRUE(m.program_buffer((unsigned)b, length));
        data = m.file_offset(m.segment_id(4, 1, 3), 0);
    }
    const uint32_t damaged_units[] = {0, 5, 6, 63, 64, 65};
    for (uint32_t u : damaged_units) {
        write_at(name, data + u * 512 + 100, {(uint8_t)~bytes[u * 512 + 100]});
    }
    MediaStore m(config, name);
    uint64_t id = m.segment_id(4, 1, 3);
    struct window {
        uint32_t offset, size;
    };
    for (window w : {window{0, length}, window{700, length - 700}, window{4 * 512, 3 * 512}}) {
        SCOPED_TRACE(std::to_string(w.offset) + "+" + std::to_string(w.size));
        MediaStore::SegmentRead read = m.open_segment(id);
        std::vector<uint8_t> out(w.size);
        std::vector<std::pair<uint64_t, uint64_t>> damage;
        EXPECT_TRUE(m.read_open(read, w.offset, out.data(), out.size(), &damage).damaged);
        std::vector<std::pair<uint64_t, uint64_t>> want;
        for (uint32_t u : damaged_units) {
            uint64_t from = u * 512ull, to = std::min<uint64_t>(from + 512, length);
            if (to > w.offset / 512 * 512 && from < w.offset + w.size) {
                want.emplace_back(from, to);
            }
        }
        EXPECT_EQ(damage, want);
    }
    // Whole units that are not damaged read as programmed and check.
    std::vector<uint8_t> out(512 * 4);
    EXPECT_FALSE(m.read_segment(id, 512, out.data(), out.size()).damaged);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 512));
    std::remove(name.c_str());
}

// What the file's owner sees of a refused file: its size, its allocation and its first page.
struct FileLook {
    off_t size;
    blkcnt_t blocks;
    std::vector<uint8_t> head;
    bool operator==(const FileLook&) const = default;
};
FileLook look(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    std::vector<uint8_t> head(std::min<off_t>(st.st_size, 4096));
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0), (ssize_t)head.size());
    close(fd);
    return {st.st_size, st.st_blocks, head};
}

TEST(MediaFile, ACutOrDamagedFileIsRefusedWithItsNameAndKept) {
    CardConfig config = CardConfig::small();
    struct damage_case {
        const char* what;
        void (*damage)(const std::string& path);
        const char* says;
    };
    const damage_case cases[] = {
        {"empty", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, "is cut short (0 bytes)"},
        {"1,000 bytes", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }, "is cut short: 1000 bytes of "},
        {"its last 4 KiB cut",
         [](const std::string& p) {
             struct stat st {};
             ASSERT_EQ(stat(p.c_str(), &st), 0);
             ASSERT_EQ(truncate(p.c_str(), st.st_size - 4096), 0);
         },
         "is cut short: "},
        {"a byte of the geometry", [](const std::string& p) { write_at(p, 20, {0x7F}); }, "header does not check"},
        {"the magic", [](const std::string& p) { write_at(p, 0, {'X'}); }, "header does not check"},
        {"an index entry with unknown bits",
         [](const std::string& p) { write_at(p, 4096 + 8, {0x00, 0x00, 0x00, 0x20}); }, "holds unknown bits"},
        {"an index entry naming a slot beyond the file",
         [](const std::string& p) { write_at(p, 4096 + 12, {0xFF, 0xFF, 0xFF, 0x8F}); }, "names no slot of its own"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = temporary_path();
        {
            MediaStore m(config, name);
            program_row(m, 1, 0, 0, 31);
        }
        c.damage(name);
        FileLook before = look(name);
        try {
            MediaStore m(config, name);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            std::string said = e.what();
            EXPECT_NE(said.find(name), std::string::npos) << said;
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        EXPECT_TRUE(look(name) == before) << "the refused file was changed";
        std::remove(name.c_str());
    }
    // Only a missing file is erased media; a file made whole under another name is kept.
    std::string name = temporary_path();
    {
        MediaStore m(config, name);
        EXPECT_EQ(m.segment(m.segment_id(1, 0, 0)).kind, SegmentKind::erased);
    }
    EXPECT_FALSE(std::filesystem::exists(name + ".new"));
    std::remove(name.c_str());
}

// A file of the second layout (no check words, only as long as what was written) is taken: its
// rows read back, its page buffer is recovered, and it is given its checks, its size and the
// third layout's version.
TEST(MediaFile, AFileOfTheSecondLayoutIsTakenAndGivenItsChecks) {
    CardConfig config = CardConfig::small();
    std::string name = temporary_path();
    Row a, b;
    std::vector<uint64_t> slot_headers;
    uint64_t end = 0;
    {
        MediaStore m(config, name);
        a = program_row(m, 4, 0, 1, 41);
        b = program_row(m, 4, 1, 2, 42);
        int p = m.take_buffer(row_at(5, 0, 0), {});
        std::vector<uint8_t> bytes(700, 0x3D);
        m.write_buffer((unsigned)p, 0, bytes.data(), bytes.size());
        m.set_counts((unsigned)p, 700, 700);
        m.sync();
        m.set_flush_settings(0, 1, sim::card::Holdup::present);
        for (uint64_t id : {m.segment_id(4, 0, 1), m.segment_id(4, 1, 2)}) {
            slot_headers.push_back(m.file_offset(id, 0) - 4096);
            end = std::max(end, m.file_offset(id, 3000));
        }
        // The page buffer's slot follows the two programmed ones.
        slot_headers.push_back(slot_headers.back() + (m.file_offset(m.segment_id(4, 1, 2), 0) - 4096 - slot_headers[0]));
        end = std::max(end, slot_headers.back() + 4096 + 700);
    }
    // Made second-layout: version 2, the header's CRC at byte 96 and nothing after it, slot
    // headers without their last two words, the file only as long as its written bytes.
    std::vector<uint8_t> header = read_at(name, 0, 96);
    header[8] = 2;
    uint32_t crc = crc32(header.data(), 96);
    header.resize(4096, 0);
    std::memcpy(header.data() + 96, &crc, 4);
    write_at(name, 0, header);
    for (uint64_t h : slot_headers) {
        write_at(name, h + 264, std::vector<uint8_t>(8, 0));
    }
    ASSERT_EQ(truncate(name.c_str(), (off_t)end), 0);

    MediaStore m(config, name);
    EXPECT_EQ(read_back(m, 4, 0, 1), with_erased_tail(a.expect));
    EXPECT_EQ(read_back(m, 4, 1, 2), with_erased_tail(b.expect));
    EXPECT_EQ(m.power_loss(true, TornOutcome::torn, 0xF3), 1u) << "the page buffer's row, with the kept setting";
    std::vector<uint8_t> recovered = read_back(m, 5, 0, 0);
    EXPECT_EQ(recovered[699], 0x3D);
    EXPECT_EQ(recovered[700], 0xF3);
    EXPECT_EQ(read_at(name, 8, 1)[0], 3);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_GT((uint64_t)st.st_size, end) << "made whole";
    std::remove(name.c_str());
}

// A write that fails (the file system is full) stops the store where it was: nothing thrown,
// the journal's counts stay with the bytes that reached the file, nothing more is written, and
// the next open recovers the file as a power cut at that moment would have left it.
TEST(MediaFile, AFailedWriteLeavesTheFileAsACutWould) {
    CardConfig config = CardConfig::small();
    std::string name = temporary_path();
    Row kept;
    {
        MediaStore m(config, name);
        m.set_flush_settings(0, 1, sim::card::Holdup::present);
        int b = m.take_buffer(row_at(6, 0, 0), {});
        kept.data(m, (unsigned)b, 0, 1000, 51);
        m.set_counts((unsigned)b, 1000, 1000);
        m.sync();
        m.fail_writes_after(500, ENOSPC);
        Row lost;
        lost.data(m, (unsigned)b, 1000, 2000, 52);
        m.set_counts((unsigned)b, 3000, 3000);
        m.sync();
        ASSERT_TRUE(m.failed());
        EXPECT_NE(m.failure().find(name), std::string::npos) << m.failure();
        EXPECT_NE(m.failure().find(std::strerror(ENOSPC)), std::string::npos) << m.failure();
        EXPECT_EQ(m.buffer((unsigned)b).filled, 1000u);
        // Nothing changes the file any more: a program, a new buffer, the settings, a power loss.
        m.set_state((unsigned)b, sim::card::journal_programming);
        m.program_buffer((unsigned)b, capacity);
        EXPECT_EQ(m.take_buffer(row_at(6, 0, 1), {}), -1);
        m.set_flush_settings(0, 0, sim::card::Holdup::absent);
        EXPECT_EQ(m.power_loss(true, TornOutcome::torn, 0xF3), 0u);
        EXPECT_EQ(m.segment(m.segment_id(6, 0, 0)).kind, SegmentKind::erased);
        EXPECT_EQ(m.buffer((unsigned)b).state, (uint32_t)sim::card::journal_filling);
    }
    MediaStore m(config, name);
    EXPECT_EQ(m.persisted_powercut(), 1u);
    EXPECT_EQ(m.power_loss(true, TornOutcome::torn, 0xF3), 1u);
    std::vector<uint8_t> row = read_back(m, 6, 0, 0);
    EXPECT_TRUE(std::equal(kept.expect.begin(), kept.expect.begin() + 1000, row.begin()));
    EXPECT_EQ(row[1000], 0xF3);
    std::remove(name.c_str());
}

// The same on a file system that is really full: a small one mounted for the test (skipped where
// the test may not mount one).
TEST(MediaFile, AFullFileSystemStopsTheStoreWithItsReason) {
    std::string dir = temporary_path();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        rmdir(dir.c_str());
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
    {
        MediaStore m(CardConfig::small(), dir + "/card0.media");
        std::vector<uint8_t> bytes(capacity, 0x42);
        for (uint32_t row = 0; row < 512 && !m.failed(); row++) {
            int b = m.take_buffer(row_at(7, 0, row), {});
            if (b < 0) break;
            m.write_buffer((unsigned)b, 0, bytes.data(), bytes.size());
            m.set_counts((unsigned)b, capacity, capacity);
            m.program_buffer((unsigned)b, capacity);
        }
        EXPECT_TRUE(m.failed());
        EXPECT_NE(m.failure().find(std::strerror(ENOSPC)), std::string::npos) << m.failure();
    }
    umount(dir.c_str());
    rmdir(dir.c_str());
}

}  // namespace

// A page read takes its segment's header once and its bytes as they are asked for; the slot it
// holds keeps them through an erase of the block and rows programmed after it, and is given
// back (and used again) only once the read lets it go.
TEST(MediaFile, AHeldSegmentReadsAsLoadedThroughAnEraseUntilLetGo) {
    MediaStore m(CardConfig::small(), "");
    Row r = program_row(m, 4, 0, 1, 9);
    uint64_t id = m.segment_id(4, 0, 1);
    MediaStore::SegmentRead held = m.open_segment(id);
    ASSERT_NE(held.slot, 0u);
    EXPECT_EQ(held.kind, SegmentKind::programmed);
    EXPECT_FALSE(held.lost);
    m.pin(held.slot - 1);

    // Pieces read through the header taken once match a read of the whole.
    std::vector<uint8_t> whole = read_back(m, 4, 0, 1);
    for (auto [at, n] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 8}, {700, 1200}, {3000, 1096}, {4000, 112}}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> piece(n);
        EXPECT_FALSE(m.read_open(held, at, piece.data(), n).damaged);
        EXPECT_EQ(piece, std::vector<uint8_t>(whole.begin() + at, whole.begin() + at + n));
    }

    // Erased, and new rows programmed (a freed slot is the first one taken): the held bytes stay.
    m.erase(4, 0);
    EXPECT_EQ(m.segment(id).kind, SegmentKind::erased);
    std::vector<Row> later;
    for (uint32_t row = 0; row < CardConfig::small().geometry.rows; row++) {
        later.push_back(program_row(m, 5, 1, row, (uint8_t)(row + 40)));
    }
    std::vector<uint8_t> again(capacity);
    EXPECT_FALSE(m.read_open(held, 0, again.data(), capacity).damaged);
    EXPECT_EQ(again, r.expect);

    // Let go, the slot is free again: the next row takes it.
    m.unpin(held.slot - 1);
    program_row(m, 4, 0, 1, 77);
    EXPECT_EQ(m.open_segment(id).slot, held.slot);
}

namespace {

// Bytes this process has had read from storage (/proc/self/io), -1 where it is not counted.
int64_t storage_read_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value) {
        if (key == "read_bytes:") {
            return value;
        }
    }
    return -1;
}

// Whether any page of [offset, offset + length) of the file is in the page cache.
bool any_page_cached(int fd, uint64_t offset, size_t length) {
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, (off_t)offset);
    if (p == MAP_FAILED) {
        return true;
    }
    std::vector<unsigned char> resident((length + 4095) / 4096);
    bool any = mincore(p, length, resident.data()) != 0 ||
               std::any_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
    munmap(p, length);
    return any;
}

// Writes a row piecemeal and out of order (filler under later bytes included) into the kept slot
// of an erased block whose pages were dropped from the page cache, checks it reads back as
// written, and gives the bytes this process had read from storage meanwhile in `*read` (-1 when
// the file system keeps the pages cached or reads are not counted).
void write_row_into_uncached_kept_slot(int64_t* read) {
    *read = -1;
    std::string name = temporary_path();
    MediaStore m(CardConfig::small(), name);
    program_row(m, 2, 0, 0, 21);
    uint64_t data = m.file_offset(m.segment_id(2, 0, 0), 0);
    ASSERT_NE(data, 0u);
    size_t span = 4096 + 2 * 4096;  // the slot's header page and the row's pages
    m.erase(2, 0);
    {
        int fd = open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fdatasync(fd), 0);
        ASSERT_EQ(posix_fadvise(fd, (off_t)(data - 4096), (off_t)span, POSIX_FADV_DONTNEED), 0);
        bool cached = any_page_cached(fd, data - 4096, span);
        close(fd);
        if (cached || storage_read_bytes() < 0) {
            std::remove(name.c_str());
            return;
        }
    }
    int64_t before = storage_read_bytes();
    Row r;
    int b = m.take_buffer(row_at(3, 1, 0), {});
    ASSERT_GE(b, 0);
    r.data(m, (unsigned)b, 100, 1000, 31);
    m.sync();
    r.data(m, (unsigned)b, 2000, 600, 32);
    m.sync();
    r.data(m, (unsigned)b, 0, 100, 33);
    r.fill(m, (unsigned)b, 3000, capacity - 3000, 0xF7);
    m.sync();
    r.data(m, (unsigned)b, 1100, 900, 34);
    r.data(m, (unsigned)b, 2600, 400, 35);
    r.data(m, (unsigned)b, 3500, 100, 36);  // over the filler
    m.set_counts((unsigned)b, capacity, capacity);
    ASSERT_TRUE(m.program_buffer((unsigned)b, capacity));
    *read = storage_read_bytes() - before;
    EXPECT_EQ(m.file_offset(m.segment_id(3, 1, 0), 0), data) << "the kept slot was taken";
    EXPECT_EQ(read_back(m, 3, 1, 0), with_erased_tail(r.expect));
    std::remove(name.c_str());
}

}  // namespace

// An erased block's slot is kept for the next program with its blocks in the file, but its pages
// may have left the page cache since. A new row's bytes written there read back as written, and
// no write waits for the kernel to read the rest of a page it covers in part from the disk. The
// count is the whole process's: a page of the program's own code read back in under memory
// pressure counts too, so a count that is not 0 is tried again; a write that reads its page does
// so every time.
TEST(MediaFile, ARowWrittenIntoAKeptSlotOutOfCacheReadsNothingFromTheDisk) {
    std::vector<int64_t> reads;
    for (int attempt = 0; attempt < 3; attempt++) {
        int64_t read = 0;
        ASSERT_NO_FATAL_FAILURE(write_row_into_uncached_kept_slot(&read));
        if (read < 0) {
            GTEST_SKIP() << "this file system keeps the slot's pages cached, or reads are not counted";
        }
        reads.push_back(read);
        if (read == 0) {
            return;
        }
    }
    ADD_FAILURE() << "a write read the rest of its page from the disk: " << testing::PrintToString(reads)
                  << " bytes read in three tries";
}
