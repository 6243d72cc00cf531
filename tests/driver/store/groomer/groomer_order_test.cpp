// The log order of the groomer's copies against host writes of the same sectors, on the attached
// store: a copy of a sector never lands in the log after a newer write of it, so that a rescan
// after a power cut finds the newer data.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver/store/groomer/groomer.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/datalog.h"
#include "driver/pipeline/nand_dev.h"
#include "tests/driver/volume/attach_fixture.h"

namespace {

class GroomerOrderTest : public AttachCardTest {
  protected:
    pav_log* log() { return &blk()->log; }
    // The LEB that holds `sector` now (PAV_NO_LEB: unmapped).
    USHORT leb_of(ULONG64 sector) {
        lrbtree_lookup found{};
        lrbtree_range range{};
        lrbtree_enumerate(blk()->mdt.map, &range, &lrbtree_lookup_at, &found, 0, sector, sector + 1);
        ULONG64 address = found.gpkt + (sector - found.start);
        return found.gpkt == 0 ? PAV_NO_LEB : (USHORT)((address - PAV_LOG_FIRST_ADDR) / log()->leb_span);
    }
    ULONG64 submitted(ULONG type) { return (ULONG64)ReadNoFence64(&channel()->stats[type][STAT_SUBMITTED]); }
    static bool wait_for(const std::function<bool()>& done, int ms = 10000) {
        for (int i = 0; i < ms && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
};

// A host write of a sector of the victim completes while the groomer's read of it is in flight,
// and the forward map's update does not reach the groomer's slots (it looked for the victim before
// the groomer took it: here the map has no groomer view while the write completes). The write has
// left the range table by the time the groomer plans its writes; the copy must not be written.
TEST_F(GroomerOrderTest, ACopyPlannedAfterANewerWriteCompletedIsNotWritten) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    // Three LEBs of data; the sector lies in the second, closed and holding nothing else of the log.
    write_pattern(0, 12000, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(flush(), 0);
    const ULONG64 sector = 5000;
    const USHORT victim = leb_of(sector);
    ASSERT_NE(victim, PAV_NO_LEB);
    ASSERT_EQ(ReadNoFence((volatile LONG*)&log()->lebs[victim].func.value), (LONG)PAV_LEB_FUNC_CLOSED);
    groomer* g = log()->groomer;
    const LONG64 erased = ReadNoFence64(&g->lebs_erased);
    const LONG64 in_flight = ReadNoFence64(&g->keys_in_flight);

    mdt_groomer* view = blk()->mdt.groomer;
    blk()->mdt.groomer = nullptr;
    // The groomer waits, idle, until the victim is asked for: work of its own begun now would
    // wait behind the held doorbells, and the victim behind it (on a busy machine it had begun
    // some often enough).
    gc_pause(g);
    // A pass begun before the pause (the fill above may have woken it) ends first: its I/O
    // would wait behind the held doorbells too.
    ASSERT_TRUE(wait_for([&] { return gc_active_eb(log()) == PAV_NO_LEB && gc_queues_empty(g); }));
    // The groomer first writes again the erase notes the victim holds, and waits for them: they
    // are written now, so that its first work once the doorbells are held is the victim's read.
    eb_note_tracker notes;
    eb_note_tracker_init(&notes);
    ASSERT_EQ(datalog_renote_leb(log(), victim, &notes), 0);
    model_->inject("hold_doorbells", "n=0");
    // The newer write goes to the card first; its doorbell waits.
    std::atomic<bool> written{false};
    std::atomic<int> status{1};
    const ULONG64 appends = submitted(REQUEST_APPEND);
    std::thread writer([&] {
        status = write(sector, pattern(sector, 1, 2));
        written = true;
    });
    EXPECT_TRUE(wait_for([&] { return submitted(REQUEST_APPEND) > appends && ReadNoFence(&channel()->outstanding_count) > 0; }));
    // The groomer takes the victim and reads its valid packets, the sector's among them.
    const ULONG64 reads = submitted(REQUEST_READ);
    ASSERT_EQ(groomer_request_eb(log(), victim), 0);
    gc_resume(g);
    EXPECT_TRUE(wait_for([&] { return submitted(REQUEST_READ) > reads; })) << "the groomer read nothing";
    // The card takes the doorbells in order, one at a time, until the write has completed: the
    // groomer's read is still held. Each doorbell has time to end what it started before the
    // next is let go (a millisecond was too little on a busy machine: the read went too, and
    // completed before the write).
    for (int i = 0; i < 100 && !written.load(); i++) {
        model_->release_doorbells(1);
        wait_for([&] { return written.load(); }, 2000);
    }
    writer.join();
    ASSERT_EQ(status.load(), 0);
    blk()->mdt.groomer = view;
    model_->clear("hold_doorbells");
    model_->release_doorbells(1u << 20);
    ASSERT_TRUE(wait_for([&] { return ReadNoFence64(&g->lebs_erased) > erased; })) << "the victim was not erased";
    // The range table showed no write of the sector when the groomer planned its copy.
    EXPECT_EQ(ReadNoFence64(&g->keys_in_flight), in_flight);
    ASSERT_EQ(flush(), 0);

    // The rescan takes the later of two packets of a sector: the newer write's.
    power_cut_and_reboot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(blk()->load.rescanned, 0);
    expect_pattern(sector, 1, 2, 1);
    expect_pattern(sector - 100, 100, 1);
    expect_pattern(sector + 1, 100, 1);
}

}  // namespace
