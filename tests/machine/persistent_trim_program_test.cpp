// A card formatted by pav-format with --persistent-trim, as a user does it: velkor-sim, the
// format and the disk each reached over the machine's socket. A range written, flushed, trimmed
// and flushed again reads as zeros after a kill (a power cut) and the rescan that follows, while
// the flushed data beside it is still there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/child_process.h"

#if !defined(VELKOR_SIM_PROGRAM) || !defined(PAVFORMAT_PROGRAM)
#error "VELKOR_SIM_PROGRAM and PAVFORMAT_PROGRAM name the programs"
#endif

namespace {

constexpr int boot_seconds = 240;

class PersistentTrimProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-trim-program-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        state_ = base_ + "/state";
        socket_ = state_ + "/machine.sock";
    }
    void TearDown() override {
        if (machine_ > 0) {
            ::kill(machine_, SIGTERM);
            wait_exit(machine_, 120);
        }
        std::filesystem::remove_all(base_);
    }

    void start_machine(const std::string& name) {
        machine_ = spawn_program(VELKOR_SIM_PROGRAM, {"--state", state_, "--cards", "1", "--small-cards"},
                                 base_ + "/" + name + ".out", base_ + "/" + name + ".err");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boot_seconds);
        while (read_file(base_ + "/" + name + ".out").find("velkor-sim: serving") == std::string::npos) {
            int status = 0;
            if (::waitpid(machine_, &status, WNOHANG) == machine_) {
                machine_ = -1;
                FAIL() << "velkor-sim ended before it served: " << read_file(base_ + "/" + name + ".err");
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "velkor-sim did not serve in time";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    static int wait_exit(pid_t pid, int seconds) { return wait_exit_code(pid, seconds); }
    // Opens the card's disk once it is listed (a rescan may attach it after the machine serves).
    void open_disk(sim::machine::DiskClient* client, uint64_t* handle) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boot_seconds);
        for (;;) {
            std::vector<sim::machine::listed_disk> disks;
            if (client->connect(socket_) && client->list(&disks) && !disks.empty()) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no disk: " << read_file(state_ + "/log");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        uint64_t bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client->open("dov0", handle, &bytes, &sector)) << client->error();
    }

    std::string base_;
    std::string state_;
    std::string socket_;
    pid_t machine_ = -1;
};

}  // namespace

TEST_F(PersistentTrimProgramTest, AFlushedTrimOutlastsAKill) {
    ASSERT_NO_FATAL_FAILURE(start_machine("first"));
    pid_t format = spawn_program(PAVFORMAT_PROGRAM, {"--quiet", "--persistent-trim", "--attach", "dov0"},
                                 base_ + "/format.out", base_ + "/format.err",
                                 [this] { ::setenv("VELKOR_SIM_SOCKET", socket_.c_str(), 1); });
    ASSERT_EQ(wait_exit(format, boot_seconds), 0) << read_file(base_ + "/format.err");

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
    ::kill(machine_, SIGKILL);  // a power cut
    wait_exit(machine_, 60);
    machine_ = -1;

    ASSERT_NO_FATAL_FAILURE(start_machine("second"));
    sim::machine::DiskClient client;
    uint64_t disk = 0;
    ASSERT_NO_FATAL_FAILURE(open_disk(&client, &disk));
    std::vector<unsigned char> back(length);
    ASSERT_TRUE(client.read(disk, 0, back.data(), length)) << client.error();
    EXPECT_TRUE(back == kept) << "the flushed data beside the trim";
    ASSERT_TRUE(client.read(disk, length, back.data(), length)) << client.error();
    EXPECT_TRUE(back == std::vector<unsigned char>(length, 0)) << "the trimmed range came back";
}
