// The log's status for the control interface: the groomer's figures while it runs.
#include "driver/store/log/datalog_groom.h"
#include "tests/driver/store/io/data_device_fixture.h"

namespace {

// Calls datalog_get_status with a groomer source filled by hand. It checks that the groomer's
// figures reach the status only while the source's state is GROOMER_RUNNING, and how each groomer
// phase maps to a status code.
class DatalogStatusTest : public DataDeviceTest {};

TEST_F(DatalogStatusTest, TheStatusIsFilledOnlyWhileTheGroomerRuns) {
    groomer_status_source g{};
    g.enabled = 1;
    g.reserve = 100;
    g.second = 7;
    for (ULONG i = 0; i < 6; i++) g.counters[i] = 10 + i;
    log_.forward_map_blocks = 3;
    datalog_status status;
    // States 0, 1 and 3 are not running, so the figures stay zero even though the source is
    // enabled.
    for (ULONG state : {0u, 1u, 3u}) {
        g.state = state;
        g.phase = 1;
        ASSERT_EQ(datalog_get_status(&log_, &status, &g), 0);
        EXPECT_EQ(status.groomer_enabled, 0u);
        EXPECT_EQ(status.metadata_room, 0u);
    }
    g.state = GROOMER_RUNNING;
    const struct {
        ULONG phase, code;
    } phases[] = {{1, 0}, {5, 1}, {2, 5}, {3, 3}, {4, 7}, {0, 8}, {6, 8}};
    for (const auto& p : phases) {
        g.phase = p.phase;
        ASSERT_EQ(datalog_get_status(&log_, &status, &g), 0);
        EXPECT_EQ(status.code, p.code) << p.phase;
    }
    // From the figures set above: 3 forward-map blocks times sectors per 4 KiB, plus 5 LEBs of
    // packets, plus the reserve of 100. The second figure adds g.second, 7.
    const ULONG64 room = 3 * (4096 / log_.sector_size) + 5ull * log_.packets_per_leb + 100;
    EXPECT_EQ(status.groomer_enabled, 1u);
    EXPECT_EQ(status.metadata_room, room);
    EXPECT_EQ(status.metadata_room_second, room + 7);
    EXPECT_EQ(status.counters[5], 15u);
    // Restores the shared fixture's log.
    log_.forward_map_blocks = 0;
}

}  // namespace
