// An orderly stop that could not save a card's metadata, as a user meets it: velkor-sim and the
// tools run as processes of their own, the card's media file made to refuse every write (a full
// file system) just before SIGTERM. The stop names that card on the terminal and in the log, exits
// with status 3, and the lock file does not call the stop clean; the other card saved its metadata
// and is not named. The next start rescans the unsaved card, and its own clean stop says so again.
// On a state directory whose file system is really full, the registry is not saved either: the
// stop still names the card, its status is that of a failure (1), and the lock file says what was
// not saved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"

#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"
#include "tests/support/small_file_system.h"

namespace {

// What velkor-sim says on the terminal of a card whose metadata its stop did not save.
std::string not_saved_line(const std::string& card) {
    return "velkor-sim: " + card +
           ": its metadata were not saved at the stop: its next start rescans its log, and sectors trimmed since "
           "its last save may read their old data again\n";
}

class UnsavedStopProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::printf("%s", machine_.failure_report().c_str());
        }
        if (state_file_system_ != nullptr) {
            machine_.cut_power();  // nothing holds the file system then
            state_file_system_.reset();
        }
    }

    std::string lock_file() const { return read_file(machine_.state() + "/lock"); }

    // Waits until both cards' disks are listed (a rescan attaches its card after the machine
    // serves).
    bool both_disks_listed() {
        for (int tries = 0; tries < 2400; tries++) {
            sim::machine::DiskClient client;
            std::vector<sim::machine::listed_disk> disks;
            if (client.connect(machine_.socket()) && client.list(&disks) && disks.size() == 2) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    machine_program machine_{"velkor-unsaved-stop"};
    std::unique_ptr<small_file_system> state_file_system_;
};

}  // namespace

TEST_F(UnsavedStopProgramTest, AStopThatDidNotSaveACardSaysWhichAndIsNotClean) {
    ASSERT_EQ(machine_.start({"--cards", "2", "--small-cards"}, "first"), "");
    for (const char* card : {"dov0", "dov1"}) {
        program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", card});
        ASSERT_EQ(format.status, 0) << card << ": " << format.err;
    }
    // Data on dov1 since its format, flushed: the next start must rescan to find it. By the
    // flush's end the card has written what its format and attach wrote behind them, so the
    // fault meets the stop's writes first.
    const std::vector<unsigned char> data(1 << 20, 0x6B);
    ASSERT_TRUE(both_disks_listed());
    {
        sim::machine::DiskClient client;
        uint64_t disk = 0;
        uint64_t bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client.connect(machine_.socket())) << client.error();
        ASSERT_TRUE(client.open("dov1", &disk, &bytes, &sector)) << client.error();
        ASSERT_TRUE(client.write(disk, 0, data.data(), (uint32_t)data.size())) << client.error();
        ASSERT_TRUE(client.flush(disk)) << client.error();
    }
    program_outcome fault =
        machine_.run(velkor_sim_program, {"--state", machine_.state(), "--fault", "1 media_full after_bytes=0"});
    ASSERT_EQ(fault.status, 0) << fault.err;

    EXPECT_EQ(machine_.stop(SIGTERM), 3);
    EXPECT_NE(machine_.errors().find(not_saved_line("dov1 at 0000:04:00.0")), std::string::npos) << machine_.errors();
    EXPECT_EQ(machine_.errors().find("dov0 at"), std::string::npos) << "dov0 saved its metadata\n"
                                                                     << machine_.errors();
    EXPECT_EQ(lock_file().find("cleanly"), std::string::npos) << lock_file();
    EXPECT_NE(lock_file().find("without saving the metadata of dov1 at 0000:04:00.0"), std::string::npos)
        << lock_file();
    EXPECT_NE(machine_.log().find("run stopped without saving the metadata of dov1 at 0000:04:00.0"),
              std::string::npos);

    // The fault was the card model's of that run: the next start rescans dov1 alone, loads dov0,
    // and its stop is clean.
    ASSERT_EQ(machine_.start({"--cards", "2", "--small-cards"}, "second"), "");
    ASSERT_TRUE(both_disks_listed()) << machine_.log();
    const std::string second_run = machine_.log().substr(machine_.log().rfind("==== run began"));
    EXPECT_NE(second_run.find("previous run stopped at "), std::string::npos) << second_run;
    EXPECT_NE(second_run.find("unclean shutdown detected, re-scanning log"), std::string::npos) << second_run;
    {
        sim::machine::DiskClient client;
        uint64_t disk = 0;
        uint64_t bytes = 0;
        uint32_t sector = 0;
        std::vector<unsigned char> back(data.size());
        ASSERT_TRUE(client.connect(machine_.socket())) << client.error();
        ASSERT_TRUE(client.open("dov1", &disk, &bytes, &sector)) << client.error();
        ASSERT_TRUE(client.read(disk, 0, back.data(), (uint32_t)back.size())) << client.error();
        EXPECT_TRUE(back == data) << "the flushed write after the rescan";
    }
    EXPECT_EQ(machine_.stop(SIGTERM), 0) << machine_.errors();
    EXPECT_EQ(machine_.errors().find("not saved"), std::string::npos) << machine_.errors();
    EXPECT_EQ(lock_file().rfind("stopped cleanly at ", 0), 0u) << lock_file();
}

// The state directory's file system full at the stop: neither the card's metadata (its media file
// takes no more) nor the registry are saved. Both are said, the status is a failure's, not the 3
// of an otherwise orderly stop, and the lock file's last word (written where its text already
// was) names both, which the next start repeats once there is room again.
TEST_F(UnsavedStopProgramTest, AFullStateDirectoryNamesTheCardAndTheRegistryAndFailsTheStop) {
    state_file_system_ = std::make_unique<small_file_system>(machine_.state());
    if (!state_file_system_->error().empty()) {
        GTEST_SKIP() << state_file_system_->error();
    }
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "first"), "");
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    ASSERT_EQ(machine_.wait_for_disk(), "");
    ASSERT_TRUE(state_file_system_->fill("filler"));

    EXPECT_EQ(machine_.stop(SIGTERM), 1);
    const std::string errors = machine_.errors();
    EXPECT_NE(errors.find("velkor-sim: the registry was not saved: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(not_saved_line("dov0 at 0000:03:00.0")), std::string::npos) << errors;
    const std::string lock = lock_file();
    EXPECT_EQ(lock.rfind("stopped at ", 0), 0u) << lock;
    EXPECT_EQ(lock.find("cleanly"), std::string::npos) << lock;
    EXPECT_NE(lock.find("without saving the registry (registry.txt is as its last save left it) or the metadata "
                        "of dov0 at 0000:03:00.0 (the next start rescans)\n"),
              std::string::npos)
        << lock;

    ASSERT_EQ(::unlink((machine_.state() + "/filler").c_str()), 0);
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "second"), "");
    const std::string second_run = machine_.log().substr(machine_.log().rfind("==== run began"));
    EXPECT_NE(second_run.find("previous run stopped at "), std::string::npos) << second_run;
    EXPECT_NE(second_run.find(" without saving the registry (registry.txt is as its last save left it) or the "
                              "metadata of dov0 at 0000:03:00.0"),
              std::string::npos)
        << second_run;
    EXPECT_EQ(machine_.stop(SIGTERM), 0) << machine_.errors();
}
