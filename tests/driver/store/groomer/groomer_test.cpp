// The groomer on the card model: victims copied forward and erased while the data device is
// overwritten again and again, every sector reading back what was last written.
#include <cstdio>
#include <random>
#include <vector>

#include "tests/driver/store/groomer/groomer_fixture.h"

namespace {

TEST_F(GroomerTest, OverwritingTheCapacityThreeTimesKeepsEverySector) {
    const ULONG64 n = sectors();
    const ULONG64 chunk = 64;
    for (UCHAR round = 1; round <= 3; round++) {
        for (ULONG64 s = 0; s + chunk <= n; s += chunk) {
            ASSERT_EQ(write(s, pattern(s, chunk, round)), 0) << "round " << (int)round << " sector " << s;
        }
    }
    for (ULONG64 s = 0; s + chunk <= n; s += chunk) {
        std::vector<UCHAR> out;
        ASSERT_EQ(read(s, chunk, &out), 0);
        ASSERT_EQ(out, pattern(s, chunk, 3)) << "sector " << s;
    }
    EXPECT_GT(ReadNoFence64(&groomer_->lebs_erased), 0);
    
}

}  // namespace
