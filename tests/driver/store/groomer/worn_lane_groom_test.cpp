// A lane that stops reading in an LEB that still holds acknowledged data. The banks keep a spare
// lane, and the channel runs read recovery. The store had already recorded the lane failed, as
// the pad health pass does when it predicts that a pad will fail. The host's reads of the LEB and
// the groomer's copy of it must still read every sector: the card rebuilds that one lane from the
// others.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/controller/read_recovery.h"
#include "driver/store/groomer/pad_health.h"
#include "sim/kernel/control.h"
#include "tests/driver/store/groomer/groomer_fixture.h"

namespace {

constexpr ULONG worn_bank = 0;
constexpr ULONG worn_lane = 1;

class WornLaneGroomTest : public GroomerTest {
  protected:
    ULONG spare_pads() const override { return 1; }
    bool start_agents() const override { return false; }
    void configure() override {
        GroomerTest::configure();
        owner_.nand_controller_init = nand_init;
        controller_parts_.read_recovery_init = read_recovery_init;
        controller_parts_.read_recovery_free = read_recovery_free;
        owner_.read_recovery_complete = read_recovery_complete;
    }
    static int nand_init(nand_dev* channel) {
        int rc = geometry_from_card(channel);
        channel->geometry.data_pads = channel->geometry.total_pads - 1;
        return rc;
    }

    // The LEB that holds `sector` now.
    USHORT leb_of(ULONG64 sector) {
        lrbtree_lookup found{};
        lrbtree_range range{};
        lrbtree_enumerate(mdt_.map, &range, &lrbtree_lookup_at, &found, 0, sector, sector + 1);
        ULONG64 address = found.gpkt + (sector - found.start);
        return found.gpkt == 0 ? PAV_NO_LEB : (USHORT)((address - PAV_LOG_FIRST_ADDR) / log_.leb_span);
    }
    // The runs of 64 sectors of [0, count) that do not read as the pattern of `seed`.
    ULONG64 runs_lost(ULONG64 count, UCHAR seed) {
        ULONG64 lost = 0;
        for (ULONG64 s = 0; s < count; s += 64) {
            std::vector<UCHAR> out;
            lost += read(s, 64, &out) != 0 || out != pattern(s, 64, seed) ? 1 : 0;
        }
        return lost;
    }
    // The groomer empties `leb` on request and erases it.
    void groom(USHORT leb) {
        const ULONG64 sequence = log_.lebs[leb].sequence;
        ASSERT_EQ(groomer_request_eb(&log_, leb), 0);
        for (ULONG waited = 0; func_state(leb) != PAV_LEB_FUNC_ERASED && log_.lebs[leb].sequence == sequence;
             waited++) {
            ASSERT_LT(waited, 20000u) << "LEB " << leb << " was not groomed";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(WornLaneGroomTest, ARecordedLaneThatStopsReadingLosesNoData) {
    ASSERT_NO_FATAL_FAILURE(start_groomer(false));
    // Two LEBs and some of a third; the first is closed and wholly valid.
    const ULONG64 count = 5000;
    for (ULONG64 s = 0; s < count; s += 64) {
        ASSERT_EQ(write(s, pattern(s, 64, 7)), 0) << "sector " << s;
    }
    ASSERT_EQ(flush(), 0);
    const USHORT leb = leb_of(0);
    ASSERT_NE(leb, PAV_NO_LEB);
    ASSERT_EQ(func_state(leb), (ULONG)PAV_LEB_FUNC_CLOSED);
    ASSERT_GT(valid(leb), 0);

    // The pass predicted the lane to fail; then it stops reading in that block.
    pad_mark(channel(), leb, worn_bank, worn_lane, PAD_MARK_PREDICTED);
    ASSERT_EQ(ebinfo_get(channel(), leb)->failed_lane[worn_bank], (LONG)worn_lane);
    model_->inject("read_uncorrectable", "eb=" + std::to_string(leb) + " bank=" + std::to_string(worn_bank) +
                                             " lane=" + std::to_string(worn_lane) + " times=always");

    EXPECT_EQ(runs_lost(count, 7), 0u) << "read before the LEB is groomed";
    ASSERT_NO_FATAL_FAILURE(groom(leb));
    EXPECT_EQ(count_lines("GC exec unable to read data"), 0u);
    EXPECT_EQ(count_lines("GC exec aborting"), 0u);
    EXPECT_EQ(count_lines("Read request"), 0u);
    EXPECT_EQ(runs_lost(count, 7), 0u) << "read after the LEB was groomed";
}

}  // namespace
