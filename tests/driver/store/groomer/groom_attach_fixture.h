// The groomer emptying chosen LEBs of a store that the driver's own format and attach brought up
// on the card model, between power cuts and rescans: for tests of the notes the log carries while
// an older LEB still holds what they hide.
#pragma once

#include <map>
#include <set>

#include "driver/store/groomer/groomer.h"
#include "tests/driver/store/log/log_entries.h"
#include "tests/driver/volume/attach_fixture.h"

class GroomAttachTest : public AttachCardTest {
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
    // Grooms each LEB of `lebs`, the log appending elsewhere first.
    void groom_all(const std::set<USHORT>& lebs) {
        for (USHORT leb : lebs) {
            if (leb == append_leb()) fill_to_next_leb(kHot, kSectors - kHot);
            ASSERT_FALSE(HasFatalFailure());
            groom(leb);
            ASSERT_FALSE(HasFatalFailure());
        }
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
    // The system entries at `address` in the log, `bytes` of each. The groomer is paused while the
    // log is read: the reader walks the LEB chain as it finds it, and an LEB the groomer takes out
    // of the chain and erases meanwhile would end the walk there, hiding the LEBs after it.
    std::vector<log_spot> system_entries(ULONG64 address, ULONG bytes) {
        groomer* g = groomer_of(data_log());
        if (g != nullptr) gc_pause(g);
        std::vector<log_spot> found = log_entries(
            data_log(),
            [address](const log_spot& s) { return (s.opcode & 0xF0) == LOG_OP_SYSTEM && s.address == address; },
            bytes);
        if (g != nullptr) gc_resume(g);
        return found;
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

    static constexpr ULONG64 kCold = 1024, kHot = 8192;  // filler written once, and filler written in turn
    std::map<ULONG64, ULONG64> filled_;
};
