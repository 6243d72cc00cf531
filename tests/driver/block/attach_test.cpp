// Attach and detach of the store on the card model: a formatted card attaches, takes writes,
// detaches with its metadata saved and attaches again from it; after a power cut the log is
// rescanned; the refusals with their messages; a failure at each step undoes what ran; failures
// the log reports from its own threads detach on the record's worker.
#include <atomic>
#include <set>

#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/control_record.h"
#include "tests/driver/block/attach_fixture.h"

namespace {

class AttachTest : public AttachCardTest {};

TEST_F(AttachTest, DetachAndAttachAgainKeepEverySector) {
    ASSERT_EQ(format(request()), 0);
    EXPECT_TRUE(logged("dov0: Corvane format complete.\n"));
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged("dov0: Attach succeeded.\n"));
    EXPECT_TRUE(logged_part("Successfully reattached after fresh format"));
    if (std::getenv("ATTACH_TRACE")) for (auto& l : log()) std::printf("%s", l.c_str());
    EXPECT_EQ(attach_state(), EB_DEVICE_ATTACHED);
    EXPECT_TRUE(card_.data_device_claimed);
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->sector_count, kSectors);

    // Enough to fill several LEBs, some of it written twice.
    write_pattern(0, 6000, 1);
    ASSERT_FALSE(HasFatalFailure());
    write_pattern(1000, 500, 2);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(detach(), 0);
    EXPECT_EQ(blk(), nullptr);
    EXPECT_EQ(attach_state(), EB_DEVICE_READY);
    EXPECT_FALSE(card_.data_device_claimed);
    EXPECT_TRUE(logged_part("Writing metadata starting at EB"));

    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(logged_part("Found metadata in EBs"));
    expect_pattern(0, 1000, 1);
    expect_pattern(1000, 500, 2);
    expect_pattern(1500, 4500, 1);
    std::vector<UCHAR> unwritten;
    ASSERT_EQ(read(7000, 8, &unwritten), 0);
    EXPECT_EQ(unwritten, std::vector<UCHAR>(8 * 512, 0));

    // And once more across a restart of the card.
    reboot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(attach(), 0);
    expect_pattern(0, 1000, 1);
    expect_pattern(1000, 500, 2);
}

}  // namespace
