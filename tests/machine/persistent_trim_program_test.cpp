// A card formatted by pav-format with --persistent-trim, as a user does it: velkor-sim, the
// format and the disk each reached over the machine's socket. A range written, flushed, trimmed
// and flushed again reads as zeros after a kill (a power cut) and the rescan that follows, while
// the flushed data beside it is still there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

class PersistentTrimProgramTest : public ::testing::Test {
  protected:
    // Opens the card's disk once it is listed.
    void open_disk(sim::machine::DiskClient* client, uint64_t* handle) {
        ASSERT_EQ(machine_.wait_for_disk(), "");
        uint64_t bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client->connect(machine_.socket())) << client->error();
        ASSERT_TRUE(client->open("dov0", handle, &bytes, &sector)) << client->error();
    }

    machine_program machine_{"velkor-trim-program"};
};

}  // namespace

TEST_F(PersistentTrimProgramTest, AFlushedTrimOutlastsAKill) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "first"), "");
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--persistent-trim", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;

    constexpr uint32_t length = 1 << 20;
    const std::vector<unsigned char> kept(length, 0x5A);
    const std::vector<unsigned char> trimmed(length, 0xA5);
    {
        sim::machine::DiskClient client;
        uint64_t disk = 0;
        ASSERT_NO_FATAL_FAILURE(open_disk(&client, &disk));
        ASSERT_TRUE(client.write(disk, 0, kept.data(), length)) << client.error();
        ASSERT_TRUE(client.write(disk, length, trimmed.data(), length)) << client.error();
        ASSERT_TRUE(client.flush(disk)) << client.error();
        ASSERT_TRUE(client.trim(disk, length, length)) << client.error();
        ASSERT_TRUE(client.flush(disk)) << client.error();
    }
    machine_.cut_power();

    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "second"), "");
    sim::machine::DiskClient client;
    uint64_t disk = 0;
    ASSERT_NO_FATAL_FAILURE(open_disk(&client, &disk));
    std::vector<unsigned char> back(length);
    ASSERT_TRUE(client.read(disk, 0, back.data(), length)) << client.error();
    EXPECT_TRUE(back == kept) << "the flushed data beside the trim";
    ASSERT_TRUE(client.read(disk, length, back.data(), length)) << client.error();
    EXPECT_TRUE(back == std::vector<unsigned char>(length, 0)) << "the trimmed range came back";
}
