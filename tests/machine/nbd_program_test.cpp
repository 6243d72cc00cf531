// The user's way end to end: velkor-sim started on a state directory of its own with a small card,
// the card formatted and attached by pav-format, its disk served by nbdkit with the machine's
// plugin, and real block clients on it: qemu-io writes 1 MiB after 1 MiB across several of the
// card's LEBs and reads them back; an ext4 file system with its files goes onto the disk; the
// machine stops cleanly and starts again, or is killed in the middle of writes (a power cut) and
// starts again, and each time its card attaches at start (after a power cut by rescanning its
// log) and the file system read off the disk is clean under e2fsck -f with every synced file
// whole.
//
// There is no kernel NBD client here. Where the machine allows a FUSE mount the file system is
// made and written on the disk itself, as a file through nbdfuse; otherwise it is made on an image
// that nbdcopy moves onto the disk. It is checked on an image qemu-img copies off the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/block_tools.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

// The part of the disk the file system takes (the disk is about 200 MB).
constexpr uint64_t fs_bytes = 32ull << 20;

class NbdProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = nbd_tests_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
        // The user's first command on a new card.
        program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
        ASSERT_EQ(format.status, 0) << format.err << machine_.log();
        ASSERT_NO_FATAL_FAILURE(wait_for_disk());
    }
    void TearDown() override { nbd_.reset(); }

    // Until the disk is listed (a rescan may attach the card after the machine serves).
    void wait_for_disk() {
        sim::machine::listed_disk disk;
        ASSERT_EQ(machine_.wait_for_disk(&disk), "");
        disk_bytes_ = disk.bytes;
    }
    void serve_disk() {
        nbd_.reset();
        std::filesystem::remove(base_ + "/nbd.sock");
        // As the user serves it: nbdkit's blocksize filter reads, changes and writes back the
        // sectors of a request that is not in whole sectors (a file system's tools write a few
        // bytes of a block through nbdfuse), which the disk itself refuses.
        nbd_ = std::make_unique<NbdkitServer>(velkor_nbd_plugin, "dov0", socket_, base_ + "/nbd.sock",
                                              base_ + "/nbdkit.out", std::vector<std::string>{"blocksize"});
        ASSERT_TRUE(nbd_->ready()) << nbd_->output();
    }
    tool_result run(const std::string& tool, const std::vector<std::string>& args, int seconds = 240) {
        return run_tool(tool, args, base_ + "/" + tool + ".out", seconds);
    }
    // An ext4 file system of fs_bytes at the start of `target` (an image made for it when there
    // is none) with `files` of random bytes (their sizes), written in by debugfs.
    void make_file_system(const std::string& target, const std::vector<size_t>& files, unsigned seed) {
        if (!std::filesystem::exists(target)) {
            std::ofstream(target, std::ios::binary).close();
            std::filesystem::resize_file(target, fs_bytes);
        }
        auto r = run("mkfs.ext4", {"-F", "-q", "-b", "1024", target, std::to_string(fs_bytes / 1024)});
        ASSERT_EQ(r.status, 0) << r.output;
        std::mt19937 random(seed);
        std::string commands;
        for (size_t i = 0; i < files.size(); i++) {
            std::vector<char> data(files[i]);
            for (char& c : data) c = (char)random();
            std::string name = "file" + std::to_string(i);
            write_bytes(base_ + "/" + name, data);
            commands += "write " + base_ + "/" + name + " " + name + "\n";
        }
        write_bytes(base_ + "/commands", std::vector<char>(commands.begin(), commands.end()));
        r = run("debugfs", {"-w", "-f", base_ + "/commands", target});
        ASSERT_EQ(r.status, 0) << r.output;
        // debugfs's status stays 0 when a write of its fails; its library names itself then.
        EXPECT_EQ(r.output.find("ext2fs_"), std::string::npos) << r.output;
    }
    // The file system's part of the disk, copied off into `image`, clean under e2fsck -f and
    // with the files as written.
    void check_file_system(const std::string& image, size_t files) {
        std::filesystem::remove(image);
        auto r = run("qemu-img", {"dd", "-f", "raw", "-O", "raw", "bs=1M", "count=" + std::to_string(fs_bytes >> 20),
                                  "if=" + nbd_->uri(), "of=" + image});
        ASSERT_EQ(r.status, 0) << r.output;
        r = run("e2fsck", {"-f", "-n", image});
        EXPECT_EQ(r.status, 0) << r.output;
        for (size_t i = 0; i < files; i++) {
            std::string name = "file" + std::to_string(i);
            r = run("debugfs", {"-R", "dump " + name + " " + base_ + "/out-" + name, image});
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(read_file(base_ + "/out-" + name), read_file(base_ + "/" + name)) << name;
        }
    }

    machine_program machine_{"velkor-nbd-program"};
    const std::string& base_ = machine_.base();
    const std::string& socket_ = machine_.socket();
    uint64_t disk_bytes_ = 0;
    std::unique_ptr<NbdkitServer> nbd_;
};

TEST_F(NbdProgramTest, WritesAcrossLebsAndAFileSystemOutlastACleanRestart) {
    ASSERT_NO_FATAL_FAILURE(serve_disk());
    // 1 MiB after 1 MiB over 120 MiB, about three of the card's LEBs, each read back.
    std::vector<std::string> args = {"-f", "raw"};
    for (const char* op : {"write", "read"}) {
        for (int i = 0; i < 120; i++) {
            args.push_back("-c");
            args.push_back(std::string(op) + " -q -P " + std::to_string(i % 250 + 1) + " " + std::to_string(i) + "M 1M");
        }
        if (*op == 'w') {
            args.push_back("-c");
            args.push_back("flush");
        }
    }
    args.push_back(nbd_->uri());
    auto r = run("qemu-io", args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");  // quiet: only a failed write or read, or a wrong byte, says anything

    const std::vector<size_t> files = {1, 4096, 100000, 3u << 20};
    {
        NbdFuse fuse(nbd_->uri(), base_ + "/mnt", base_ + "/nbdfuse.out");
        if (fuse.ready()) {
            ASSERT_NO_FATAL_FAILURE(make_file_system(fuse.path(), files, 29));
        } else {
            std::printf("nbdfuse cannot mount here (%s): the file system goes onto the disk from an image\n",
                        fuse.output().c_str());
            const std::string image = base_ + "/fs.img";
            ASSERT_NO_FATAL_FAILURE(make_file_system(image, files, 29));
            r = run("nbdcopy", {image, nbd_->uri()});
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    r = run("qemu-io", {"-f", "raw", "-c", "flush", nbd_->uri()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NO_FATAL_FAILURE(check_file_system(base_ + "/back.img", 4));

    // An orderly stop saves the card's metadata; the next start attaches without a rescan.
    nbd_.reset();
    ASSERT_EQ(machine_.stop(SIGTERM, machine_program::boot_seconds), 0) << machine_.output();
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "again"), "");
    ASSERT_NO_FATAL_FAILURE(wait_for_disk());
    std::string log = machine_.log();
    EXPECT_NE(log.find("Velkor was successfully loaded and attached to the system."), std::string::npos) << log;
    EXPECT_EQ(log.find("unclean shutdown"), std::string::npos) << log;
    ASSERT_NO_FATAL_FAILURE(serve_disk());
    ASSERT_NO_FATAL_FAILURE(check_file_system(base_ + "/back.img", 4));
}

TEST_F(NbdProgramTest, APowerCutInTheMiddleOfWritesKeepsWhatWasSynced) {
    ASSERT_NO_FATAL_FAILURE(serve_disk());
    const std::string image = base_ + "/fs.img";
    // The synced files, and a scratch file whose blocks are rewritten when the power goes.
    ASSERT_NO_FATAL_FAILURE(make_file_system(image, {4096, 200000, 2u << 20, 1u << 20}, 7));
    auto r = run("nbdcopy", {"--flush", image, nbd_->uri()});
    ASSERT_EQ(r.status, 0) << r.output;
    // The scratch file's (file3) first block: rewritten over and over from here on.
    r = run("debugfs", {"-R", "bmap file3 0", image});
    ASSERT_EQ(r.status, 0) << r.output;
    const uint64_t scratch = std::stoull(r.output.substr(r.output.find_first_of("0123456789"))) * 1024;

    // Writes in flight when the machine dies: each pass rewrites the scratch file's first MiB.
    // More passes than the half second before the cut can take: a release build writes some
    // 600 MiB a second.
    std::vector<std::string> args = {"-f", "raw"};
    for (int pass = 0; pass < 2000; pass++) {
        args.push_back("-c");
        args.push_back("write -P " + std::to_string(pass % 250 + 1) + " " + std::to_string(scratch) + " 1M");
    }
    args.push_back(nbd_->uri());
    pid_t writer = spawn_program(find_tool("qemu-io").c_str(), args, base_ + "/writer.out", base_ + "/writer.err");
    // Its output goes to a file in blocks, so the kill comes after a while of writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writes ended before the power cut";
    machine_.cut_power();
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    nbd_.reset();

    // Started again: the card attaches again, its disk comes back.
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "again"), "");
    ASSERT_NO_FATAL_FAILURE(wait_for_disk());
    EXPECT_NE(machine_.log().find("previous run did not stop cleanly"), std::string::npos);
    EXPECT_NE(machine_.log().find("unclean shutdown detected, re-scanning log"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(serve_disk());
    ASSERT_NO_FATAL_FAILURE(check_file_system(base_ + "/back.img", 3));
}

}  // namespace
