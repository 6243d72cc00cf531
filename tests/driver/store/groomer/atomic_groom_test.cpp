// An atomic write the power cuts short, through the driver's own format and attach on the card
// model: the attach that rescans hides its packets and writes a note into the log that hides them
// at every later scan. The note has to outlive power cuts, clean stops and the groomer's moves for
// as long as an LEB it names still holds the torn packets; else they read again.
#include "driver/store/log/atomic_note.h"
#include "tests/driver/store/groomer/groom_attach_fixture.h"

namespace {

struct torn_case {
    const char* name;
    bool persistent_trim;
    bool clean_stop;        // the card stops cleanly and loads its saved metadata before the grooming
    bool note_lebs_first;   // the groomer empties the note's LEB before the torn write's (else after)
};
void PrintTo(const torn_case& c, std::ostream* os) {
    *os << c.name;
}

class AtomicGroomTest : public GroomAttachTest, public ::testing::WithParamInterface<torn_case> {
  protected:
    // The discard notes on the media, whole.
    std::vector<log_spot> discard_notes() {
        return system_entries(SYS_ADDR_DISCARD_NOTE, sizeof(atomic_note));
    }
    std::set<USHORT> note_lebs() {
        std::set<USHORT> lebs;
        for (const log_spot& s : discard_notes()) lebs.insert(s.leb);
        return lebs;
    }
    static std::vector<atomic_note_entry> entries_of(const log_spot& s) {
        atomic_note note;
        std::memcpy(&note, s.bytes.data(), sizeof note);
        EXPECT_LE(note.count, 2u);
        return std::vector<atomic_note_entry>(note.entries, note.entries + std::min<USHORT>(note.count, 2));
    }
    // An atomic write of the pattern of `seed` over [start, start + count), in bios of 32 sectors;
    // the power goes once `packets` of its packets are programmed, so that its end never reaches
    // the media.
    void torn_atomic_write(ULONG64 start, ULONG64 count, UCHAR seed, ULONG packets) {
        std::vector<UCHAR> data = pattern(start, count, seed);
        dma_visible dma(data);
        model_->inject("power_cut", ("after_packets=" + std::to_string(packets)).c_str());
        power_watch watch(model_.get(), channel());
        int rc = -KPAV_EBUSY;
        for (int attempt = 0; attempt < 10000 && rc == -KPAV_EBUSY; attempt++) {
            bio* first = nullptr;
            for (ULONG64 done = 0; done < count; done += 32) {
                bio* b = nullptr;
                ASSERT_EQ(take_bio(BIO_WRITE, start + done, 32, data.data() + done * 512, first, &b), 0);
                InterlockedOr(&b->flags, BIO_ATOMIC);
                if (first == nullptr) first = b;
            }
            InterlockedOr(&first->flags, BIO_SYNC);
            rc = bdev_submit_bio(first);
            if (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) {
                // Handed back for a retry.
                rc = -KPAV_EBUSY;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                rc = bio_wait(first);
            }
            bio_free_chain(first);
        }
        EXPECT_NE(rc, 0) << "the write completed before the power went";
        for (int i = 0; i < 10000 && model_->powered(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(model_->powered());
    }
};

// The old data of X is flushed; an atomic write of X is torn by a cut. The attach hides the torn
// packets and writes its note in a new LEB. Then, cut after cut (and, in some cases, after a clean
// stop), the groomer empties the note's LEB and its copy's, and the LEBs that hold the torn write,
// in either order: X reads its old data after every rescan; the note is carried while a torn
// write's LEB remains, and dropped at its next move once none does.
TEST_P(AtomicGroomTest, ANoteHidesATornWriteUntilItsLebIsErased) {
    const torn_case& c = GetParam();
    format_request r = request();
    r.atomic_writes = 1;
    r.persistent_trim = c.persistent_trim ? 1 : 0;
    ASSERT_EQ(format(r), 0);
    ASSERT_EQ(attach(), 0);
    const ULONG64 x = 100, n = 256;
    ASSERT_EQ(write(x, pattern(x, n, 1)), 0);
    ASSERT_EQ(flush(), 0);
    torn_atomic_write(x, n, 2, 100);
    ASSERT_FALSE(HasFatalFailure());
    power_cut_and_reboot();
    ASSERT_FALSE(HasFatalFailure());
    sim::kernel::clear_debug_lines();
    ASSERT_EQ(attach(), 0);
    ASSERT_TRUE(logged_part("Successfully reattached after unclean shutdown"));
    expect_pattern(x, n, 1);
    ASSERT_FALSE(HasFatalFailure());

    const std::vector<log_spot> notes = discard_notes();
    ASSERT_EQ(notes.size(), 1u) << "no note hides the torn write";
    const std::vector<atomic_note_entry> named = entries_of(notes[0]);
    ASSERT_FALSE(named.empty());
    std::set<USHORT> torn;
    for (const atomic_note_entry& e : named) {
        EXPECT_EQ(e.sequence, sequence_of(e.leb));
        EXPECT_NE(e.leb, notes[0].leb);
        torn.insert(e.leb);
    }

    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        cut_and_rescan();
        ASSERT_FALSE(HasFatalFailure());
        expect_pattern(x, n, 1);
    };
    // Each copy names what the note named.
    auto expect_carried = [&](const std::set<USHORT>& from) {
        const std::vector<log_spot> copies = discard_notes();
        ASSERT_EQ(copies.size(), 1u) << "the note was dropped with its LEB";
        EXPECT_EQ(from.count(copies[0].leb), 0u);
        const std::vector<atomic_note_entry> now = entries_of(copies[0]);
        ASSERT_EQ(now.size(), named.size());
        for (size_t i = 0; i < now.size(); i++) {
            EXPECT_EQ(now[i].leb, named[i].leb);
            EXPECT_EQ(now[i].sequence, named[i].sequence);
            EXPECT_EQ(now[i].first_packet, named[i].first_packet);
            EXPECT_EQ(now[i].last_packet, named[i].last_packet);
        }
    };
    check("the note written");
    ASSERT_FALSE(HasFatalFailure());
    if (c.clean_stop) {
        reboot();
        ASSERT_FALSE(HasFatalFailure());
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(attach(), 0);
        ASSERT_FALSE(logged_part("re-scanning log")) << "the saved metadata was not loaded";
        expect_pattern(x, n, 1);
        ASSERT_FALSE(HasFatalFailure());
    }

    if (c.note_lebs_first) {
        std::set<USHORT> lebs = note_lebs();
        groom_all(lebs);
        ASSERT_FALSE(HasFatalFailure());
        expect_carried(lebs);
        ASSERT_FALSE(HasFatalFailure());
        check("the note's LEB groomed");
        ASSERT_FALSE(HasFatalFailure());
        lebs = note_lebs();
        groom_all(lebs);
        ASSERT_FALSE(HasFatalFailure());
        expect_carried(lebs);
        ASSERT_FALSE(HasFatalFailure());
        check("the copy's LEB groomed");
        ASSERT_FALSE(HasFatalFailure());
    }
    groom_all(torn);
    ASSERT_FALSE(HasFatalFailure());
    check("the torn write's LEBs groomed");
    ASSERT_FALSE(HasFatalFailure());
    groom_all(note_lebs());
    ASSERT_FALSE(HasFatalFailure());
    for (const log_spot& left : discard_notes()) {
        ADD_FAILURE() << "the note outlived the torn write: in LEB " << left.leb << " packet " << packet_of(left)
                      << " (sequence " << sequence_of(left.leb) << ", state " << func_of(left.leb) << ")";
        for (const atomic_note_entry& e : entries_of(left)) {
            ADD_FAILURE() << "  names LEB " << e.leb << " sequence " << e.sequence << " (now " << sequence_of(e.leb)
                          << ", state " << func_of(e.leb) << ") packets " << e.first_packet << "-" << e.last_packet;
        }
    }
    check("the note dropped");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicGroomTest,
    ::testing::Values(torn_case{"NoteFirst", false, false, true},
                      torn_case{"NoteFirstPersistentTrim", true, false, true},
                      torn_case{"NoteFirstAfterCleanStop", false, true, true},
                      torn_case{"NoteFirstPersistentTrimAfterCleanStop", true, true, true},
                      torn_case{"TornWriteFirst", false, false, false},
                      torn_case{"TornWriteFirstPersistentTrimAfterCleanStop", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
