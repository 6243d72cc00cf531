// The rescan after a power cut, on the card model, beyond the data packets: trim notes cut what
// was written before them, EB notes give erased blocks their wear back, the c-LEB a stop left is
// resolved or refused, a log that ends in the card's power-cut padding is marked, a torn atomic
// write is hidden wherever its trailing run begins, and a packet an LEB's saved bitmap shows dead
// stays dead.
#include <set>
#include <thread>

#include "driver/store/map/mdt_store.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/store/log/apt.h"
#include "sim/kernel/control.h"
#include "tests/driver/store/recovery/rescan_fixture.h"
#include "tests/driver/store/log/log_records.h"

namespace {

// ---- Trim notes

class TrimReplayTest : public RescanTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        RescanTest::SetUp();
        if (GetParam() == MD_REBUILD_RMAP) rmap_limit_mib_ = 3100;
        if (GetParam() == MD_REBUILD_RSORT) rsort_limit_mib_ = 64;
        data_.persistent_trim = 1;
    }
    void restart_unclean() {
        ASSERT_EQ(durable_flush(), 0);
        cut_power();
        ASSERT_EQ(restart(), 0);
        data_.persistent_trim = 1;
        EXPECT_EQ(load_.rebuild_mode, GetParam());
    }
};

// Each collector: a trim cuts only what was written before its note, also at a second rescan when
// the notes lie deep in the log.
TEST_P(TrimReplayTest, ATrimNoteCutsWhatWasWrittenBeforeIt) {
    put(1000, 300, 1);
    put(5000, 100, 2);
    put(8000, 64, 3);
    ASSERT_EQ(durable_flush(), 0);
    trim(1100, 100);  // the middle of the first run
    put(1150, 20, 4);  // written again after the trim
    trim(5000, 100);
    put(5090, 10, 5);
    trim(9000, 50);  // nothing there
    ASSERT_FALSE(HasFatalFailure());
    restart_unclean();
    ASSERT_FALSE(HasFatalFailure());
    expect_all();

    put(8000, 32, 6);
    trim(8010, 4);
    ASSERT_FALSE(HasFatalFailure());
    restart_unclean();
    ASSERT_FALSE(HasFatalFailure());
    expect_all();
}


// A trim note read back from the media, with each collector: an entry cuts only what was written
// before its position (the note's own, or the earlier one a copy of the note carries), one that
// names a later position than the note's own is not applied, and a note that counts more entries
// than it holds fails the rescan.
TEST_P(TrimReplayTest, ATrimNoteFromTheMediaIsCheckedBeforeItCuts) {
    put(1000, 10, 1);
    put(2000, 10, 2);
    put(3000, 10, 3);
    put(3000, 5, 4);  // the carried entry's position: cuts what came before this write
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    std::vector<spot> later =
        find_entries([](const spot& s) { return s.address == 3000 && (s.opcode & 0xF0) == LOG_OP_DATA; });
    ASSERT_EQ(later.size(), 2u);
    const ULONG64 carried = lebs_[later[1].leb].sequence << 24 | (later[1].byte - head()) / packet();
    std::vector<UCHAR> body(log_.sector_size, 0);
    auto entry = [&](ULONG at, ULONG64 count, ULONG64 start, ULONG64 position) {
        UCHAR* e = body.data() + LEB_LIST_NOTE_HEADER_BYTES - PKT_HEADER_SIZE + at * LEB_LIST_NOTE_ENTRY_BYTES;
        std::memcpy(e, &count, 8);
        std::memcpy(e + 8, &start, 8);
        std::memcpy(e + 16, &position, 8);
    };
    body[0] = 3;  // entries
    entry(0, 10, 1000, 0);                // the note's own position: cuts sectors 1000-1009
    entry(1, 10, 2000, 0x00FFFFFFFFFFFFull);  // after the note: not applied
    entry(2, 10, 3000, carried);          // cuts 3005-3009, not the write at the position
    append(LOG_OP_SYSTEM, SYS_ADDR_LEB_LIST_NOTE, body);
    ASSERT_TRUE(wait_appends());
    for (ULONG64 s = 1000; s < 1010; s++) expected_[s] = 0;
    for (ULONG64 s = 3005; s < 3010; s++) expected_[s] = 0;
    put(2000, 5, 5);  // after the note
    ASSERT_FALSE(HasFatalFailure());
    restart_unclean();
    ASSERT_FALSE(HasFatalFailure());
    expect_all();

    body.assign(log_.sector_size, 0);
    body[0] = 0xFF;  // more entries than a packet holds
    body[1] = 0x7F;
    append(LOG_OP_SYSTEM, SYS_ADDR_LEB_LIST_NOTE, body);
    ASSERT_TRUE(wait_appends());
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    EXPECT_EQ(restart(), -KPAV_EINVAL);
    EXPECT_TRUE(seen("has room for fewer entries than it counts"));
}

std::string rescan_collector_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Direct", "ReverseMap", "ReverseSort"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Collectors, TrimReplayTest,
                         ::testing::Values((int)MD_REBUILD_DIRECT, (int)MD_REBUILD_RMAP, (int)MD_REBUILD_RSORT),
                         rescan_collector_name);

// ---- Entries the rescan cannot step over

// A packet of the log's first LEB given an opcode the log does not know, or the space opcode: the
// rescan stops at it with a line that says where, and dumps its reader: the opcode it stopped at,
// where its current buffer lies in the erase block and where in it the reader stands (together the
// entry's byte), and the buffer's first bytes as the media hold them.
TEST_F(RescanTest, AnEntryTheRescanCannotStepOverStopsItWithTheReadersDump) {
    // Enough for a second LEB: the start's ordering walks the last one, the rescan every one.
    for (ULONG64 at = 0; log_.lebs_in_use < 2; at += 256) {
        put(at, 256, 1);
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(durable_flush(), 0);
    std::vector<spot> data = find_entries([](const spot& s) { return log_opcode_fold(s.opcode) == LOG_OP_DATA; });
    ASSERT_GT(data.size(), 20u);
    const spot bad = data[10];
    ASSERT_NE(bad.leb, log_.append_leb);
    const struct {
        UCHAR opcode;
        const char* line;
    } cases[] = {{0x81, "Unknown opcode"}, {LOG_OP_SPACE_FA, "Space opcode"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        poke(bad.leb, bad.byte, c.opcode);
        cut_power();
        sim::kernel::clear_debug_lines();
        EXPECT_EQ(restart(), -KPAV_EINVAL);
        const std::vector<std::string> lines = log();
        auto line_with = [&](const std::string& text) -> std::string {
            for (const auto& line : lines) {
                if (line.find(text) != std::string::npos) return line;
            }
            return "";
        };
        char said[96];
        std::snprintf(said, sizeof said, "%s %d @ %u:%llu found - abort scan.\n", c.line, (int)c.opcode,
                      (unsigned)bad.leb, (unsigned long long)bad.byte);
        EXPECT_NE(line_with(said), "") << said;
        EXPECT_NE(line_with("log_file:  last opcode: " + std::to_string(c.opcode) + "\n"), "");
        unsigned offset = 0, current = 0;
        const std::string where = line_with(": log_file:  cur_offset:");
        ASSERT_NE(where, "");
        ASSERT_EQ(std::sscanf(where.substr(where.find(": log_file:")).c_str(), ": log_file:  cur_offset: %u cur_buffer: %u",
                              &offset, &current), 2) << where;
        const std::string name = where.substr(0, where.find(": log_file:"));
        auto buffer = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(": log_file: buffer " + std::to_string(current) + ":") != std::string::npos;
        });
        ASSERT_NE(buffer, lines.end());
        unsigned leb = 0, ready = 0;
        unsigned long long base = 0;
        ASSERT_EQ(std::sscanf(buffer->substr(buffer->find("naddr:")).c_str(), "naddr: %u+%llu size: %*d ready: %u", &leb,
                              &base, &ready), 3) << *buffer;
        EXPECT_EQ(leb, bad.leb);
        EXPECT_EQ(base + offset, bad.byte);
        EXPECT_EQ(ready, 1u);
        // Its first 32 bytes, eight a line, as the media hold them ("-->" where the reader stands).
        ASSERT_GE(lines.end() - buffer, 6);
        EXPECT_EQ(buffer[1], name + ": Page beginning:\n");
        for (unsigned row = 0; row < 4; row++) {
            const unsigned at = row * 8;
            UCHAR b[8];
            for (unsigned i = 0; i < 8; i++) b[i] = peek(bad.leb, base + at + i);
            char want[160];
            std::snprintf(want, sizeof want, "%s: %6.6d %s %2.2x %2.2x %2.2x %2.2x : %2.2x %2.2x %2.2x %2.2x\n",
                          name.c_str(), (int)at, offset >= at && offset < at + 8 ? "-->" : "   ", b[0], b[1], b[2], b[3],
                          b[4], b[5], b[6], b[7]);
            EXPECT_EQ(buffer[2 + row], want);
        }
    }
}

// ---- EB notes

// The newest note of an erased block gives it its wear back (the block erased after it) and
// becomes the block's note address; a note of a block the log writes in is reported; a note of a
// block the card does not have fails the rescan.
TEST_F(RescanTest, EbNotesGiveErasedBlocksTheirWearBack) {
    put(100, 10, 1);
    ASSERT_EQ(durable_flush(), 0);
    const USHORT writing = log_.append_leb;
    USHORT erased = PAV_NO_LEB;
    for (USHORT leb = 1; leb < lebs_.size() && erased == PAV_NO_LEB; leb++) {
        if (lebs_[leb].func.value == PAV_LEB_FUNC_ERASED) erased = leb;
    }
    ASSERT_NE(erased, PAV_NO_LEB);
    eb_info* info = ebinfo_get(channel(), erased);
    eb_note_tracker tracker;
    eb_note_tracker_init(&tracker);
    for (LONG wear : {1000, 1234}) {  // the later note wins
        InterlockedExchange(&info->erase_count, wear);
        ASSERT_EQ(eb_note_write_async(log_.append_point, erased, 0, &tracker), 0);
        ASSERT_EQ(eb_note_tracker_wait(&tracker), 0);
    }
    const ULONG64 note_address = log_.counters[erased].note_address;
    ASSERT_EQ(eb_note_write_async(log_.append_point, writing, 0, &tracker), 0);
    ASSERT_EQ(eb_note_tracker_wait(&tracker), 0);
    put(200, 10, 2);
    ASSERT_EQ(durable_flush(), 0);
    cut_power();

    // The LEB the log wrote in as a load that finds it still open leaves it.
    ASSERT_EQ(restart([&] { kpav_state_init(&lebs_[writing].func, PAV_LEB_FUNC_WRITING); }), 0);
    info = ebinfo_get(channel(), erased);
    EXPECT_EQ(info->erase_count, 1235) << "the later note's count, and the erase after it";
    EXPECT_GE(info->condition, EB_COND_NOTED);
    EXPECT_EQ(log_.counters[erased].note_address, note_address);
    EXPECT_TRUE(seen("dov0: Strange state PAV_LEB_FUNC_WRITING for EB on reading EB note"));
    expect_all();

    std::vector<UCHAR> body(log_.sector_size, 0);
    append(LOG_OP_SYSTEM, SYS_ADDR_EB_NOTE + 100, body);
    ASSERT_TRUE(wait_appends());
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    EXPECT_EQ(restart(), -KPAV_EINVAL);
    EXPECT_TRUE(seen("dov0: EB note for EB 100 of 16 at"));
}

// ---- The c-LEB

struct cleb_case {
    const char* name;
    bool names;          // the final LEB's last c-LEB note names block X (else it names none)
    ULONG x_state;       // X's state as validation left it
    ULONG counted;       // the c-LEB count validation left
    bool another;        // a second corrupt block, Y, that no note names
    int result;
    const char* message;
    ULONG x_after;
};

class CLebTest : public RescanTest, public ::testing::WithParamInterface<cleb_case> {};

TEST_P(CLebTest, TheFinalLebsCLebIsResolvedOrRefused) {
    const cleb_case& c = GetParam();
    put(0, 2048, 1);
    put(2048, 2048, 2);
    put(4096, 1024, 3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    // X: the chain's head when the case wants a closed block, else an erased one; Y another.
    std::vector<USHORT> erased;
    for (USHORT leb = 1; leb < lebs_.size(); leb++) {
        if (lebs_[leb].func.value == PAV_LEB_FUNC_ERASED) erased.push_back(leb);
    }
    ASSERT_GE(erased.size(), 2u);
    const USHORT x = c.x_state == PAV_LEB_FUNC_CLOSED ? log_.head_leb : erased[0];
    const USHORT y = erased[1];
    ASSERT_NE(x, log_.append_leb);
    std::vector<UCHAR> body(log_.sector_size, 0);
    std::vector<UCHAR> note(CLEB_NOTE_BYTES);
    cleb_note_encode(note.data(), x, c.names);
    std::copy(note.begin() + PKT_HEADER_SIZE, note.end(), body.begin());
    append(LOG_OP_SYSTEM, SYS_ADDR_ONE_PACKET_NOTE, body);
    ASSERT_TRUE(wait_appends());
    put(6000, 10, 4);
    ASSERT_EQ(durable_flush(), 0);
    cut_power();

    int rc = restart([&] {
        kpav_state_init(&lebs_[x].func, c.x_state);
        if (c.another) kpav_state_init(&lebs_[y].func, PAV_LEB_FUNC_CORRUPT);
        load_.cleb_count = c.counted;
    });
    EXPECT_EQ(rc, c.result);
    if (c.message != nullptr) {
        EXPECT_TRUE(seen(c.message)) << c.message;
    }
    EXPECT_EQ(lebs_[x].func.value, c.x_after);
    if (rc == 0) {
        EXPECT_EQ(load_.cleb_count, 0u);
        if (c.x_after == PAV_LEB_FUNC_ERASED) {
            CHAR condition = ebinfo_get(channel(), x)->condition;
            EXPECT_TRUE(condition == EB_COND_BLANK || condition >= EB_COND_ERASE_FIRST)
                << "to be erased before use: " << (int)condition;
        }
        expect_all();
    }
}

const cleb_case cleb_cases[] = {
    {"CorruptAndNamed", true, PAV_LEB_FUNC_CORRUPT, 1, false, 0, nullptr, PAV_LEB_FUNC_ERASED},
    {"ErasedAndNamed", true, PAV_LEB_FUNC_ERASED, 0, false, 0, nullptr, PAV_LEB_FUNC_ERASED},
    {"ClosedKeepsItsData", true, PAV_LEB_FUNC_CLOSED, 0, false, 0, nullptr, PAV_LEB_FUNC_CLOSED},
    {"CountedButNoneNamed", false, PAV_LEB_FUNC_CORRUPT, 1, false, -KPAV_EIO, "dov0: Too many corrupt ebs",
     PAV_LEB_FUNC_CORRUPT},
    {"ASecondToCount", true, PAV_LEB_FUNC_ERASED, 1, false, -KPAV_EIO, "dov0: Too many corrupt ebs",
     PAV_LEB_FUNC_ERASED},
    {"OneLeftAfterTheScan", true, PAV_LEB_FUNC_CORRUPT, 2, true, -KPAV_EINVAL, "dov0: Too many c-LEBs after scan.",
     PAV_LEB_FUNC_ERASED},
};

INSTANTIATE_TEST_SUITE_P(Cases, CLebTest, ::testing::ValuesIn(cleb_cases),
                         [](const ::testing::TestParamInfo<cleb_case>& info) { return std::string(info.param.name); });

// ---- The card's power-cut padding

// With the card's power-cut flush on, every acknowledged write survives the cut without a flush,
// and the log ends in the card's padding: the rescan marks the log. A clean stop's save ends in
// the driver's own padding, which is no such mark.
TEST_F(RescanTest, ALogEndingInThePowerCutPaddingIsMarked) {
    model_->mmio_write32(0x9388, 1);  // the power-cut flush
    put(100, 37, 1);
    put(3000, 5, 2);
    ASSERT_FALSE(HasFatalFailure());
    cut_power();
    ASSERT_EQ(restart(), 0);
    EXPECT_TRUE(seen("dov0: Powercut detected."));
    EXPECT_NE(log_.flags & PAV_LOG_FLAG_POWERCUT, 0);
    expect_all();

    put(500, 3, 3);
    ASSERT_EQ(save(), 0);
    sim::kernel::clear_debug_lines();
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load_.rescanned, 0);
    EXPECT_FALSE(seen("Powercut detected"));
    EXPECT_EQ(log_.flags & PAV_LOG_FLAG_POWERCUT, 0);
    expect_all();
}

// ---- A torn atomic write across LEBs

class TornAtomicTest : public RescanTest, public ::testing::WithParamInterface<int> {
  protected:
    // Filler, each piece flushed, until the LEB the log writes in has room for 200 to 300 more
    // packets: that room.
    ULONG fill_until_room() {
        for (ULONG64 at = 20000; at < 40000; at += 64) {
            put(at, 64, 2);
            if (HasFatalFailure()) return 0;
            int rc = durable_flush();
            EXPECT_EQ(rc, 0);
            if (rc != 0) return 0;
            ULONG used = (ULONG)(log_.written_pos >> 32);
            EXPECT_EQ((USHORT)log_.written_pos, log_.append_leb);
            ULONG room = datalog_leb_capacity(&log_, log_.append_leb) - used;
            if (room < 300 && room > 200) return room;
        }
        ADD_FAILURE() << "the filler found no room of 200 to 300 packets";
        return 0;
    }
    // An atomic write of `count` sectors from `start` in writes of up to 128, all carrying the
    // pattern of `seed`: its first bio (submitted by the caller).
    bio* atomic_chain(ULONG64 start, ULONG64 count, std::vector<UCHAR>* data, UCHAR seed) {
        *data = pattern(start, count, seed);
        bio* first = nullptr;
        for (ULONG64 done = 0; done < count; done += 128) {
            ULONG64 n = std::min<ULONG64>(128, count - done);
            bio* b = take(BIO_WRITE, start + done, n, data->data() + done * device_->sector_size, first);
            InterlockedOr(&b->flags, BIO_ATOMIC);
            if (first == nullptr) first = b;
        }
        return first;
    }
};

// The write's trailing run begins in the LEB before the one the log ends in (or fills that one):
// its packets there are hidden too.
TEST_P(TornAtomicTest, ATornAtomicWriteIsHiddenWhereverItsRunBegins) {
    data_.atomic_writes = 1;
    const ULONG64 start = 1000, count = 512;
    put(start, count, 1);
    ASSERT_FALSE(HasFatalFailure());
    // Filler until the LEB the log writes in has room for fewer packets than the write.
    const ULONG room = fill_until_room();
    ASSERT_FALSE(HasFailure());
    const USHORT first_leb = log_.append_leb;

    std::vector<UCHAR> torn;
    bio* first = atomic_chain(start, count, &torn, 9);
    dma_visible dma(torn);
    model_->inject("power_cut", ("after_packets=" + std::to_string((long)room + GetParam())).c_str());
    std::atomic<int> status{1};
    std::thread submitter([&] { status = submit_wait(first); });
    for (int i = 0; i < 10000 && model_->powered(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(model_->powered());
    fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
    submitter.join();

    ASSERT_EQ(restart(), 0);
    data_.atomic_writes = 1;
    expect_all();
    EXPECT_GT(lebs_[first_leb].discard_end, lebs_[first_leb].discard_start) << "the run begins there";

    // Once the note is in the log, the next rescan hides the write through it alone.
    put(30000, 16, 3);
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    ASSERT_EQ(restart(), 0);
    expect_all();
}

// The write's packets fill its LEB: the append point closes the block behind them (its last index
// record, filler and closing record) and moves on, and the power takes everything of the next LEB,
// its opening too. The log ends in the full LEB, the run followed by the block's closing entries.
TEST_F(TornAtomicTest, ATornAtomicWriteThatFilledTheLastLebIsHidden) {
    data_.atomic_writes = 1;
    const ULONG64 start = 1000, count = 340;
    put(start, count, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_LT(fill_until_room(), count);
    ASSERT_FALSE(HasFailure());
    const USHORT full_leb = log_.append_leb;

    std::vector<UCHAR> torn;
    bio* first = atomic_chain(start, count, &torn, 9);
    dma_visible dma(torn);
    ASSERT_EQ(submit_wait(first), 0);
    const USHORT next_leb = log_.append_leb;
    ASSERT_NE(next_leb, full_leb) << "the write did not reach the next LEB";
    // What the power took: the next LEB as it was before the append point opened it.
    ASSERT_EQ(request_erase_sync(channel(), next_leb, nullptr, 0), 0);
    cut_power();
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load_.rescanned, 1);
    expect_all();
    EXPECT_GT(lebs_[full_leb].discard_end, lebs_[full_leb].discard_start) << "the run ends the full LEB";

    // The note hides it at the next scan too.
    put(30000, 16, 3);
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    ASSERT_EQ(restart(), 0);
    expect_all();
}

// Packets programmed after the cut was armed, against the LEB's room. The card programs the next
// LEB's rows beside the last ones of this LEB, so the run reaches into both, with holes where rows
// were lost.
INSTANTIATE_TEST_SUITE_P(CutAgainstRoom, TornAtomicTest, ::testing::Values(-60, 40, 150));

// ---- What the rescan reads, by the format's fast-rescan level

// The same log rescanned at each level finds every sector; what it read differs: at level 0 no
// LEB's index, at level 1 the indexes (only the LEB open at the cut has none to read), at level 2
// the indexes for the first pass and every entry for the second.
class FastRescanLevelTest : public RescanTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(FastRescanLevelTest, TheLevelDecidesWhatTheRescanReads) {
    const ULONG level = GetParam();
    log_.format.capacity_mode = format_.capacity_mode = level;
    // Enough for four LEBs, some of it written twice.
    std::set<USHORT> lebs;
    ULONG64 end = 0;
    for (; lebs.size() < 4 && end + 250 <= sectors(); end += 250) {
        put(end, 250, 1);
        ASSERT_FALSE(HasFatalFailure());
        lebs.insert(log_.append_leb);
    }
    put(end / 4, 100, 2);
    put(end - 200, 200, 3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load_.rescanned, 1);
    const ULONG chain = (ULONG)log_.scan_total;  // the chain the rescan read
    ASSERT_GE(chain, 3u) << "the workload spans several LEBs";
    switch (level) {
        case 0:
            EXPECT_EQ(load_.lebs_by_index, 0u);
            EXPECT_EQ(load_.lebs_walked, 2 * chain);
            break;
        case 1:
            EXPECT_GE(load_.lebs_by_index, 2 * (chain - 1));
            EXPECT_LE(load_.lebs_walked, 2u);
            EXPECT_EQ(load_.lebs_by_index + load_.lebs_walked, 2 * chain);
            break;
        default:
            EXPECT_GE(load_.lebs_by_index, chain - 1);
            EXPECT_LE(load_.lebs_by_index, chain);
            EXPECT_EQ(load_.lebs_by_index + load_.lebs_walked, 2 * chain);
            break;
    }
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(Levels, FastRescanLevelTest, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return "Level" + std::to_string(info.param);
                         });

// ---- An LEB's saved bitmap

// With persistent trim the rescan finds each closed LEB's saved bitmap through the bitmap records
// it entered first: a packet the bitmap shows dead is not replayed (the trim that killed it may be
// long gone from the log), one written after the bitmap was saved is.
TEST_F(RescanTest, APacketAnLebsSavedBitmapShowsDeadStaysDead) {
    log_.format.persistent_trim = format_.persistent_trim = 1;
    log_.format.capacity_mode = format_.capacity_mode = 1;
    use_bitmap();
    ASSERT_FALSE(HasFatalFailure());
    put(100, 10, 1);
    put(200, 10, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    const USHORT leb = log_.append_leb;
    std::vector<spot> dead = find_entries([](const spot& s) { return s.address >= 100 && s.address < 105; });
    ASSERT_EQ(dead.size(), 5u);
    for (const spot& s : dead) {
        ASSERT_EQ(s.leb, leb);
        ASSERT_EQ(vbmap_clear(&map_, leb, (ULONG)((s.byte - head()) / packet()), 1), 0);
        expected_[s.address] = 0;
    }
    ASSERT_EQ(vbm_start(&map_, &mdt_vbm_owner_ops, &mdt_), 0);
    ASSERT_EQ(vbm_write_leb_now(&map_, leb), 0);
    for (int i = 0; i < 10000 && vbm_writes_in_flight(&map_, leb) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(vbm_writes_in_flight(&map_, leb), 0u);
    put(300, 10, 3);  // after the bitmap: their bits in it are clear
    ASSERT_EQ(datalog_advance_and_close(&log_, leb), 0);
    put(400, 10, 4);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    cut_power();

    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load_.rescanned, 1);
    EXPECT_NE(lebs_[leb].tracked_leb, PAV_NO_LEB) << "the LEB's bitmap was found";
    expect_all();
}

}  // namespace
