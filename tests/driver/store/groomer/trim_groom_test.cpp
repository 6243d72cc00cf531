// Persistent trims across the groomer and the rescan, through the driver's own format and attach
// on the card model: a trim note outlives the LEBs the groomer empties while an older write of
// its sectors may still lie on the media.
#include <atomic>

#include "driver/platform/memory.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/datalog_append.h"
#include "tests/driver/store/groomer/groom_attach_fixture.h"

namespace {

class TrimGroomTest : public GroomAttachTest {
  protected:
    // The trim notes on the media, whole.
    std::vector<log_spot> trim_notes() {
        return system_entries(SYS_ADDR_LEB_LIST_NOTE, data_log()->geometry.packet_size);
    }
    std::set<USHORT> note_lebs() {
        std::set<USHORT> lebs;
        for (const log_spot& s : trim_notes()) lebs.insert(s.leb);
        return lebs;
    }
    // A note's entries, each with the position it cuts before (0: the note's own).
    static std::vector<leb_list_entry> entries_of(const log_spot& note) {
        ULONG count = 0;
        EXPECT_EQ(leb_list_note_count(note.bytes.data(), (ULONG)note.bytes.size(), &count), 0);
        std::vector<leb_list_entry> entries(count);
        for (ULONG i = 0; i < count; i++) leb_list_note_entry(note.bytes.data(), i, &entries[i]);
        return entries;
    }
    // The sectors read zeros (else: the write of the pattern they read back, 0 for none).
    void expect_trimmed(ULONG64 start, ULONG64 count) {
        std::vector<UCHAR> got;
        ASSERT_EQ(read(start, count, &got), 0);
        if (got == std::vector<UCHAR>(count * 512, 0)) return;
        int seed = 0;
        for (int s = 1; s < 10 && seed == 0; s++) seed = got == pattern(start, count, (UCHAR)s) ? s : 0;
        ADD_FAILURE() << "trimmed sectors " << start << "+" << count << " read back write " << seed;
    }
};

// X is written, overwritten in the next LEB and trimmed there; Y is trimmed there too and written
// again in the LEB after. The groomer empties the trims' LEB while the LEBs before it (the first
// kept full of data that is never overwritten) still hold the older writes of X and Y, with no
// saved bitmap that shows them trimmed: a rescan would map them again without the notes. The
// notes are carried, each entry with the place its trim cut before (so that Y's write after the
// trim is not cut), and carried again from their copies' LEB; once the older LEBs are emptied
// too, they are dropped at their next move. After each step a power cut and a rescan find X
// trimmed and Y as written last.
TEST_F(TrimGroomTest, ATrimNoteIsCarriedWhileAnOlderWriteMayComeBack) {
    format_request r = request();
    r.persistent_trim = 1;
    ASSERT_EQ(format(r), 0);
    ASSERT_EQ(attach(), 0);
    const ULONG64 x = 100, y = 300, n = 8;
    ASSERT_EQ(write(x, pattern(x, n, 1)), 0);
    ASSERT_EQ(write(y, pattern(y, n, 1)), 0);
    fill_to_next_leb(kCold, kHot - kCold);
    ASSERT_FALSE(HasFatalFailure());
    const USHORT trims = append_leb();
    const ULONG64 trims_sequence = sequence_of(trims);
    ASSERT_EQ(write(x, pattern(x, n, 2)), 0);
    ASSERT_EQ(io(BIO_DISCARD, x, n, nullptr), 0);
    ASSERT_EQ(io(BIO_DISCARD, y, n, nullptr), 0);
    fill_to_next_leb(kHot, kSectors - kHot);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(write(y, pattern(y, n, 3)), 0);
    const std::vector<log_spot> notes = trim_notes();
    ASSERT_EQ(notes.size(), 2u);

    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        cut_and_rescan();
        ASSERT_FALSE(HasFatalFailure());
        expect_trimmed(x, n);
        expect_pattern(y, n, 3);
    };
    groom_all({trims});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<log_spot> copies = trim_notes();
    ASSERT_EQ(copies.size(), notes.size()) << "the notes were dropped with their LEB";
    for (size_t i = 0; i < notes.size(); i++) {
        std::vector<leb_list_entry> was = entries_of(notes[i]);
        std::vector<leb_list_entry> now = entries_of(copies[i]);
        ASSERT_EQ(was.size(), 1u);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(copies[i].leb, trims);
        EXPECT_EQ(now[0].start, was[0].start);
        EXPECT_EQ(now[0].count, was[0].count);
        EXPECT_EQ(was[0].position, 0u);
        EXPECT_EQ(now[0].position, trims_sequence << 24 | packet_of(notes[i])) << "note " << i;
    }
    check("the trims' LEB groomed");
    ASSERT_FALSE(HasFatalFailure());

    groom_all(note_lebs());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(trim_notes().size(), notes.size()) << "the copies were dropped with their LEB";
    check("the copies' LEB groomed");
    ASSERT_FALSE(HasFatalFailure());

    groom_all(lebs_before(trims_sequence));
    ASSERT_FALSE(HasFatalFailure());
    groom_all(note_lebs());
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(note_lebs().empty()) << "the notes outlived the older writes";
    check("the older LEBs groomed and the notes dropped");
}

// The LEBs before the trim's, one of them holding X's write, save their bitmaps after X is
// trimmed, so the groomer leaves the trim's note out when it empties the note's LEB. The bitmap records are atomic writes (every packet but
// the last marked open-atomic): a later record of the LEB that a cut took part of is set aside by
// the rescan, and the whole one before it still shows X trimmed. Were the torn record taken, or
// no record at all, every packet of the LEB would read live and X's write would come back.
TEST_F(TrimGroomTest, ABitmapRecordACutTookPartOfLeavesTheLastWholeOneInForce) {
    format_request r = request();
    r.persistent_trim = 1;
    ASSERT_EQ(format(r), 0);
    ASSERT_EQ(attach(), 0);
    vbmap* map = &blk()->validity;
    const ULONG64 x = 100, n = 8;
    ASSERT_EQ(write(x, pattern(x, n, 1)), 0);
    const USHORT older = append_leb();  // the first LEB the log opened: X's
    fill_to_next_leb(kCold, kHot - kCold);
    ASSERT_FALSE(HasFatalFailure());
    const USHORT trims = append_leb();
    ASSERT_EQ(io(BIO_DISCARD, x, n, nullptr), 0);
    ASSERT_EQ(flush(), 0);

    // Every LEB before the trim's saves its bitmap anew, so that none needs the note.
    for (USHORT leb : lebs_before(sequence_of(trims))) {
        ASSERT_EQ(vbm_write_leb_now(map, leb), 0);
        for (int i = 0; i < 10000 && vbm_writes_in_flight(map, leb) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(vbm_writes_in_flight(map, leb), 0u);
    }
    ASSERT_EQ(flush(), 0);  // the records on the media, where the log's reader finds them
    const ULONG64 record = vbm_record_address(map, older);
    const ULONG sectors = vbm_record_sectors(map);
    ASSERT_GT(sectors, 1u) << "a record of one packet cannot be torn";
    groomer* g = groomer_of(data_log());
    gc_pause(g);
    const std::vector<log_spot> packets = log_entries(data_log(), [&](const log_spot& s) {
        return (s.opcode & 0xF0) == LOG_OP_SYSTEM && s.address >= record && s.address < record + sectors;
    });
    gc_resume(g);
    ASSERT_GE(packets.size(), (size_t)sectors);
    for (size_t i = packets.size() - sectors; i < packets.size(); i++) {
        const bool last = i + 1 == packets.size();
        EXPECT_EQ(packets[i].opcode, last ? (UCHAR)LOG_OP_SYSTEM : (UCHAR)(LOG_OP_SYSTEM | LOG_OPEN_ATOMIC))
            << "the record's packet " << packets[i].address - record;
    }

    fill_to_next_leb(kHot, kSectors - kHot);
    ASSERT_FALSE(HasFatalFailure());
    groom_all({trims});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(trim_notes().empty()) << "the note was carried although the older LEB's bitmap shows the trim";

    // What a cut in the next record of the LEB leaves: its first packet alone, open-atomic.
    const ULONG bytes = vbm_record_bytes(map);
    auto* torn = (UCHAR*)kpav_alloc(bytes, KPAV_TAG_VML);
    ASSERT_NE(torn, nullptr);
    ASSERT_EQ(vbm_record_build(map, older, ~0ull >> 8, torn), 0);
    struct appended {
        datalog_append_req request{};
        std::atomic<bool> done{false};
    } a;
    a.request.kind = LOG_OP_SYSTEM | LOG_OPEN_ATOMIC;
    a.request.address = record;
    a.request.count = 1;
    a.request.packets = torn;
    a.request.context = &a;
    a.request.done = [](datalog_append_req* q) { ((appended*)q->context)->done = true; };
    ASSERT_EQ(datalog_append(data_log(), &a.request), 0);
    for (int i = 0; i < 10000 && !a.done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(a.done);
    EXPECT_EQ(a.request.status, 0);
    kpav_free(torn, KPAV_TAG_VML);

    cut_and_rescan();
    ASSERT_FALSE(HasFatalFailure());
    expect_trimmed(x, n);
}

}  // namespace
