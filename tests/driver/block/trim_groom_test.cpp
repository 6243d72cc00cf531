// Persistent trims across the groomer and the rescan, through the driver's own format and attach
// on the card model: a trim note outlives the LEBs the groomer empties while an older write of
// its sectors may still lie on the media.
#include <map>
#include <set>

#include "driver/log/groomer.h"
#include "tests/driver/block/attach_fixture.h"
#include "tests/driver/log/log_entries.h"

namespace {

class TrimGroomTest : public AttachCardTest {
  protected:
    pav_log* data_log() { return &blk()->log; }
    USHORT append_leb() {
        kpav_spin_lock(&data_log()->lock);
        USHORT leb = data_log()->append_leb;
        kpav_spin_unlock(&data_log()->lock);
        return leb;
    }
    // Writes 64-sector runs of filler over [base, base + span) in turn (sectors the checks leave
    // alone), from where the last fill of that base stopped, until the log appends in another LEB.
    void fill_to_next_leb(ULONG64 base, ULONG64 span) {
        const USHORT leb = append_leb();
        ULONG64& next = filled_[base];
        for (ULONG round = 0; append_leb() == leb; round++) {
            ASSERT_LT(round, 1000u) << "the log never left LEB " << leb;
            const ULONG64 at = base + next % span;
            next += 64;
            ASSERT_EQ(write(at, pattern(at, 64, 9)), 0);
        }
    }
    // The groomer empties the LEB on request and gives it up; then the log opens another LEB, whose
    // header records the block erased (until then a rescan would find the LEB again, whole).
    void groom(USHORT leb) {
        pav_log* log = data_log();
        const ULONG64 sequence = sequence_of(leb);
        ASSERT_EQ(groomer_request_eb(log, leb), 0) << "LEB " << leb;
        for (ULONG waited = 0; func_of(leb) != PAV_LEB_FUNC_ERASED && sequence_of(leb) == sequence; waited++) {
            ASSERT_LT(waited, 10000u) << "LEB " << leb << " was not groomed";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fill_to_next_leb(kHot, kSectors - kHot);
    }
    ULONG func_of(USHORT leb) {
        kpav_spin_lock(&data_log()->lock);
        ULONG state = data_log()->lebs[leb].func.value;
        kpav_spin_unlock(&data_log()->lock);
        return state;
    }
    ULONG64 sequence_of(USHORT leb) {
        kpav_spin_lock(&data_log()->lock);
        ULONG64 sequence = data_log()->lebs[leb].sequence;
        kpav_spin_unlock(&data_log()->lock);
        return sequence;
    }
    // The LEBs of the chain older than `sequence`.
    std::set<USHORT> lebs_before(ULONG64 sequence) {
        pav_log* log = data_log();
        std::set<USHORT> lebs;
        kpav_spin_lock(&log->lock);
        for (USHORT leb = log->head_leb; leb != PAV_NO_LEB; leb = log->lebs[leb].next) {
            if (log->lebs[leb].sequence < sequence) lebs.insert(leb);
        }
        kpav_spin_unlock(&log->lock);
        return lebs;
    }
    // The trim notes on the media, whole.
    std::vector<log_spot> trim_notes() {
        return log_entries(
            data_log(),
            [](const log_spot& s) { return (s.opcode & 0xF0) == LOG_OP_SYSTEM && s.address == SYS_ADDR_LEB_LIST_NOTE; },
            data_log()->geometry.packet_size);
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
    // The packet slot of an entry in its LEB.
    ULONG64 packet_of(const log_spot& s) {
        const log_geometry& g = data_log()->geometry;
        return (s.byte - g.head_reserve) / g.packet_size;
    }
    // What was flushed is on the media; the power goes and the attach rescans the log.
    void cut_and_rescan() {
        ASSERT_EQ(flush(), 0);
        power_cut_and_reboot();
        ASSERT_FALSE(HasFatalFailure());
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(attach(), 0);
        ASSERT_TRUE(logged_part("Successfully reattached after unclean shutdown"));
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

    static constexpr ULONG64 kCold = 1024, kHot = 8192;  // filler written once, and filler written in turn
    std::map<ULONG64, ULONG64> filled_;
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
    // Grooms each LEB of `lebs`, the log appending elsewhere first.
    auto groom_all = [&](const std::set<USHORT>& lebs) {
        for (USHORT leb : lebs) {
            if (leb == append_leb()) fill_to_next_leb(kHot, kSectors - kHot);
            ASSERT_FALSE(HasFatalFailure());
            groom(leb);
            ASSERT_FALSE(HasFatalFailure());
        }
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

}  // namespace
