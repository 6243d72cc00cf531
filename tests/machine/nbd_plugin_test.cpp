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

#include "driver/control/control_codes.h"
#include "driver/shell/ioctl_code.h"
#include "tests/support/control_code.h"
#include "driver/volume/vsu_descriptor.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/win32/win32.h"
#include "tests/support/block_tools.h"
#include "tests/support/built_paths.h"
#include "tests/support/disk_on_machine.h"
#include "tests/support/kernel_fixture.h"

namespace {


class NbdPluginTest : public ::testing::Test {
  protected:
    // The card's disk (a format of 32 MiB) and whether nbdkit serves it from the start.
    virtual void start_disk() { ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_, 16, {"--size", "32M"})); }
    virtual bool serve_at_start() const { return true; }

    void SetUp() override {
        if (std::string why = nbd_tests_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        char base[] = "/tmp/velkor-nbd-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        directory_ = base;
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(start_disk());
        server_ = std::make_unique<sim::machine::Server>(*machine_, directory_ + "/machine.sock");
        ASSERT_TRUE(server_->listening()) << server_->error();
        if (!serve_at_start()) {
            return;
        }
        nbd_ = std::make_unique<NbdkitServer>(velkor_nbd_plugin, "dov0", directory_ + "/machine.sock",
                                              directory_ + "/nbd.sock", directory_ + "/nbdkit.out");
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

    // A tool that hangs on the machine (this process) is reported with the machine's stacks.
    tool_result run(const std::string& tool, const std::vector<std::string>& args) {
        return run_tool(tool, args, directory_ + "/" + tool + ".out", 240, stacks_of_this_process);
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
    NbdkitServer wrong(velkor_nbd_plugin, "pav9vp9", directory_ + "/machine.sock", directory_ + "/wrong.sock",
                       directory_ + "/wrong.out");
    EXPECT_FALSE(wrong.ready());
    std::string said = wrong.output();
    EXPECT_NE(said.find("velkor: cannot open pav9vp9: no such disk (0xC0000034)"), std::string::npos) << said;
    EXPECT_NE(said.find("velkor: the machine has disk dov0 of dov0, 33554432 bytes"), std::string::npos) << said;
    NbdkitServer nowhere(velkor_nbd_plugin, "dov0", directory_ + "/no-machine.sock", directory_ + "/nowhere.sock",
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
                                  {"-P", pid_file, "-U", socket, velkor_nbd_plugin, "disk=dov0", "socket=machine.sock"},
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

// Partitions made on the attached card through its control device, as a tool makes them: the
// card's compatibility partition deleted, two created, each a disk of its own that nbdkit serves
// by its name. One starts out blank, reads back what is written to it, and the other keeps its
// data.
class NbdPartitionTest : public NbdPluginTest {
  protected:
    // The card at its rated capacity (room for two partitions), served by name later.
    void start_disk() override { ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_)); }
    bool serve_at_start() const override { return false; }

    // Request `number` to the card's control device with `record` (in and out): the status.
    uint32_t control(ULONG number, void* record) {
        sim::win32::use_machine(machine_.get());
        HANDLE device = CreateFileA("\\\\.\\dov0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        ULONG code = 0;
        ULONG length = 0;
        pav_linux_to_ctl_code(number, &code, &length);
        DWORD returned = 0;
        uint32_t status = DeviceIoControl(device, code, record, length, record, length, &returned, nullptr)
                              ? 0
                              : sim::win32::last_status();
        CloseHandle(device);
        sim::win32::use_machine(nullptr);
        return status;
    }

    // A partition of `sectors` 512-byte sectors, allowed as many on the media, with an identity of
    // `tag` bytes: its disk's name.
    std::string create(ULONG64 sectors, UCHAR tag) {
        UCHAR r[72] = {};
        vsu_type_of(1, r);
        const ULONG sector_size = 512;
        std::memcpy(r + 16, &sectors, sizeof sectors);
        std::memcpy(r + 32, &sectors, sizeof sectors);  // the physical maximum
        std::memcpy(r + 40, &sector_size, sizeof sector_size);
        std::memset(r + 48, tag, 16);
        EXPECT_EQ(control(PAV_IOCTL_PART_E8, r), 0u);
        ULONG number = 0;
        std::memcpy(&number, r + 68, sizeof number);
        EXPECT_GE(number, partition_number_base);
        return "pav0vp" + std::to_string(number - partition_number_base);
    }

    static constexpr ULONG partition_number_base = 0x50A4000;
};

TEST_F(NbdPartitionTest, ACreatedPartitionIsServedAsItsOwnDisk) {
    // The compatibility partition the attach gave the card goes first: it holds the whole card.
    UCHAR find[16] = {};
    ASSERT_EQ(control(PAV_IOCTL_PART_EB, find), 0u);
    UCHAR del[8] = {};
    std::memcpy(del, find + 4, 4);
    ASSERT_EQ(control(PAV_IOCTL_PART_E9, del), 0u);

    const ULONG64 sectors = 16ull << 11;  // 16 MiB
    const std::string first = create(sectors, 0xA1);
    const std::string second = create(sectors, 0xB2);
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(first, second);

    NbdkitServer other(velkor_nbd_plugin, second, directory_ + "/machine.sock", directory_ + "/second.sock",
                       directory_ + "/second.out");
    ASSERT_TRUE(other.ready()) << other.output();
    auto r = run("qemu-io", {"-f", "raw", "-c", "write -P 0x11 0 1M", "-c", "write -P 0x12 15M 1M", "-c", "flush",
                             other.uri()});
    ASSERT_EQ(r.status, 0) << r.output << other.output();

    NbdkitServer served(velkor_nbd_plugin, first, directory_ + "/machine.sock", directory_ + "/first.sock",
                        directory_ + "/first.out");
    ASSERT_TRUE(served.ready()) << served.output();
    r = run("qemu-img", {"info", "--output=json", served.uri()});
    EXPECT_NE(r.output.find("\"virtual-size\": " + std::to_string(sectors * 512)), std::string::npos) << r.output;
    r = run("qemu-io", {"-f", "raw", "-c", "read -P 0 0 1M", "-c", "read -P 0 15M 1M", "-c", "write -P 0xa7 0 1M",
                        "-c", "write -P 0xa8 15M 1M", "-c", "flush", "-c", "read -P 0xa7 0 1M", "-c",
                        "read -P 0xa8 15M 1M", served.uri()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("read 1048576/1048576 bytes at offset 15728640"), std::string::npos) << r.output;

    r = run("qemu-io", {"-f", "raw", "-c", "read -P 0x11 0 1M", "-c", "read -P 0x12 15M 1M", other.uri()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
}

}  // namespace
