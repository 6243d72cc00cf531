// A machine's disk served over NBD by nbdkit with the machine's plugin, used by real block
// clients: qemu-io writes patterns and reads them back (a wrong pattern is caught), and an ext4
// file system made on an image and copied onto the disk with nbdcopy comes back whole: e2fsck
// finds it clean and every file reads back as written. The machine runs in this process, its card
// formatted to 32 MiB and attached by pav-format (there is no kernel NBD client here, nor a FUSE
// mount for nbdfuse, so the file system is checked on an image copied off the disk).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "tests/support/block_tools.h"
#include "tests/support/disk_on_machine.h"
#include "tests/support/kernel_fixture.h"

namespace {

const char* const plugin = nbd_plugin;

class NbdPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = nbd_tests_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        char base[] = "/tmp/velkor-nbd-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        directory_ = base;
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_, 16, {"--size", "32M"}));
        server_ = std::make_unique<sim::machine::Server>(*machine_, directory_ + "/machine.sock");
        ASSERT_TRUE(server_->listening()) << server_->error();
        nbd_ = std::make_unique<NbdkitServer>(plugin, "dov0", directory_ + "/machine.sock", directory_ + "/nbd.sock",
                                              directory_ + "/nbdkit.out");
        ASSERT_TRUE(nbd_->ready()) << nbd_->output();
    }
    void TearDown() override {
        nbd_.reset();
        server_.reset();
        if (machine_ != nullptr) {
            machine_->stop();
            machine_.reset();
            EXPECT_EQ(sim::kernel::pool_leak_report(), "");
        }
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_);
        }
    }

    tool_result run(const std::string& tool, const std::vector<std::string>& args) {
        return run_tool(tool, args, directory_ + "/" + tool + ".out");
    }

    std::string directory_;
    std::unique_ptr<sim::machine::Machine> machine_;
    DiskOnMachine disk_;
    std::unique_ptr<sim::machine::Server> server_;
    std::unique_ptr<NbdkitServer> nbd_;
};

TEST_F(NbdPluginTest, QemuIoWritesPatternsAndReadsThemBack) {
    auto r = run("qemu-io", {"-f", "raw", "-c", "write -P 0xa5 0 1M", "-c", "write -P 0x5a 1M 192k", "-c",
                             "write -P 0x3c 7680 1024", "-c", "flush", "-c", "discard 4M 1M", "-c",
                             "read -P 0xa5 0 7680", "-c", "read -P 0x3c 7680 1024", "-c", "read -P 0xa5 8704 1039872",
                             "-c", "read -P 0x5a 1M 192k", "-c", "read -P 0 4M 1M", nbd_->uri()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("read 196608/196608 bytes at offset 1048576"), std::string::npos) << r.output;
    // The check would catch a wrong byte.
    r = run("qemu-io", {"-f", "raw", "-c", "read -P 0x5b 1M 512", nbd_->uri()});
    EXPECT_NE(r.output.find("Pattern verification failed at offset 1048576"), std::string::npos) << r.output;
    // The disk's size as the client sees it.
    r = run("qemu-img", {"info", "--output=json", nbd_->uri()});
    EXPECT_NE(r.output.find("\"virtual-size\": " + std::to_string(disk_.partition().length * 512)),
              std::string::npos)
        << r.output;
}

TEST_F(NbdPluginTest, ADiskThatIsNotThereStopsNbdkitWithTheDisksThereAre) {
    NbdkitServer wrong(plugin, "pav9vp9", directory_ + "/machine.sock", directory_ + "/wrong.sock",
                       directory_ + "/wrong.out");
    EXPECT_FALSE(wrong.ready());
    std::string said = wrong.output();
    EXPECT_NE(said.find("velkor: cannot open pav9vp9: no such disk (0xC0000034)"), std::string::npos) << said;
    EXPECT_NE(said.find("velkor: the machine has disk dov0 of dov0, 33554432 bytes"), std::string::npos) << said;
    NbdkitServer nowhere(plugin, "dov0", directory_ + "/no-machine.sock", directory_ + "/nowhere.sock",
                         directory_ + "/nowhere.out");
    EXPECT_FALSE(nowhere.ready());
    said = nowhere.output();
    EXPECT_NE(said.find("velkor: cannot reach the machine for dov0: no machine answers at " + directory_ +
                        "/no-machine.sock"),
              std::string::npos)
        << said;
}

// Started as the README starts it, in the background (nbdkit then works from "/"), with the
// machine's socket given relative to the directory it was started in.
TEST_F(NbdPluginTest, ARelativeSocketPathHoldsWhenNbdkitGoesToTheBackground) {
    const std::string pid_file = directory_ + "/background.pid";
    const std::string socket = directory_ + "/background.sock";
    pid_t starter = spawn_program(find_tool("nbdkit").c_str(),
                                  {"-P", pid_file, "-U", socket, plugin, "disk=dov0", "socket=machine.sock"},
                                  directory_ + "/background.out", directory_ + "/background.err",
                                  [this] { (void)!::chdir(directory_.c_str()); });
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(directory_ + "/background.err");
    ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
    const pid_t background = (pid_t)std::stol(read_file(pid_file));
    auto r = run("qemu-io", {"-f", "raw", "-c", "write -P 0x77 0 64k", "-c", "read -P 0x77 0 64k",
                             "nbd+unix:///?socket=" + socket});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    ::kill(background, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ::kill(background, 0) != 0; }));
}

TEST_F(NbdPluginTest, AnExt4FileSystemCopiedOntoTheDiskComesBackCleanWithItsFiles) {
    const std::string image = directory_ + "/fs.img";
    const std::string back = directory_ + "/back.img";
    const uint64_t bytes = disk_.partition().length * 512;
    {
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, bytes);
    }
    auto r = run("mkfs.ext4", {"-F", "-q", "-b", "1024", image});
    ASSERT_EQ(r.status, 0) << r.output;
    // Files of several sizes (one spans many 128 KiB transfers), written in by debugfs.
    std::mt19937 random(29);
    const std::vector<size_t> sizes = {1, 4096, 100000, 3u << 20};
    std::string commands;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<char> data(sizes[i]);
        for (char& c : data) c = (char)random();
        write_bytes(directory_ + "/file" + std::to_string(i), data);
        commands += "write " + directory_ + "/file" + std::to_string(i) + " file" + std::to_string(i) + "\n";
    }
    write_bytes(directory_ + "/commands", std::vector<char>(commands.begin(), commands.end()));
    r = run("debugfs", {"-w", "-f", directory_ + "/commands", image});
    ASSERT_EQ(r.status, 0) << r.output;

    // Onto the disk, and off it again into an image of its own.
    r = run("nbdcopy", {image, nbd_->uri()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("qemu-img", {"compare", "-f", "raw", "-F", "raw", image, nbd_->uri()});
    EXPECT_EQ(r.status, 0) << r.output;
    r = run("nbdcopy", {nbd_->uri(), back});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("e2fsck", {"-f", "-n", back});
    EXPECT_EQ(r.status, 0) << r.output;
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(i);
        std::string out = directory_ + "/out" + std::to_string(i);
        r = run("debugfs", {"-R", "dump file" + std::to_string(i) + " " + out, back});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file(out), read_file(directory_ + "/file" + std::to_string(i)));
    }
}

}  // namespace
