// ext4 on a sparse disk larger than its card, as a user meets it: velkor-sim with a small card,
// `pav-format --sparse=1000000 --attach dov0`, the disk served by nbdkit and used as a file
// through nbdfuse. Files go in until the disk is full (the write that finds no room fails with
// "No space left on device"), a transaction waits in the journal, the power goes; after the
// restart `e2fsck -fy` replays the journal and repairs the file system in place on the full disk,
// and the files read back as written.
//
// No kernel mounts the file system here: mkfs.ext4, debugfs (its files, and its journal
// commands for the transaction) and e2fsck work on the disk's file. The file system is made with
// its metadata written whole (no lazy initialisation, no uninitialised groups), so that what the
// repair writes is already on the disk: a rewrite, which a full disk takes. debugfs writes a
// block at a time (some 1 MB a second through nbdfuse): the file system takes the disk's first
// half, and the second half holds other data, written first in whole mebibytes, that leaves the
// files a few tens of megabytes of the room.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/block_tools.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

constexpr size_t ext4_file_bytes = 4u << 20;
constexpr size_t ext4_block_bytes = 4096;
constexpr uint64_t ext4_fs_bytes = 256ull << 20;
// The room the files find once the other data is in.
constexpr uint64_t room_for_files = 12ull << 20;

class SparseExt4ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = nbd_tests_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (find_tool("nbdfuse").empty()) {
            GTEST_SKIP() << "no nbdfuse: the repair in place needs the disk as a file";
        }
        ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
        program_outcome format = machine_.run(pavformat_program, {"--quiet", "--sparse=1000000", "--attach", "dov0"});
        ASSERT_EQ(format.status, 0) << format.err;
    }
    void TearDown() override {
        fuse_.reset();
        nbd_.reset();
        if (HasFailure()) {
            std::printf("the machine's log:\n%s\n", machine_.log().c_str());
        }
    }

    // The disk served and mounted as a file: false where nbdfuse cannot mount.
    bool mount() {
        EXPECT_EQ(machine_.wait_for_disk(), "");
        fuse_.reset();
        nbd_.reset();
        std::filesystem::remove(base_ + "/nbd.sock");
        nbd_ = std::make_unique<NbdkitServer>(velkor_nbd_plugin, "dov0", machine_.socket(), base_ + "/nbd.sock",
                                              base_ + "/nbdkit.out", std::vector<std::string>{"blocksize"});
        EXPECT_TRUE(nbd_->ready()) << nbd_->output();
        fuse_ = std::make_unique<NbdFuse>(nbd_->uri(), base_ + "/mnt", base_ + "/nbdfuse.out");
        return fuse_->ready();
    }
    tool_result run(const std::string& tool, const std::vector<std::string>& args, int seconds = 240) {
        return run_tool(tool, args, base_ + "/" + tool + ".out", seconds);
    }

    machine_program machine_{"velkor-sparse-ext4"};
    const std::string& base_ = machine_.base();
    std::unique_ptr<NbdkitServer> nbd_;
    std::unique_ptr<NbdFuse> fuse_;
};

}  // namespace

TEST_F(SparseExt4ProgramTest, AFullFileSystemIsRepairedInPlaceAfterAPowerCut) {
    if (!mount()) {
        GTEST_SKIP() << "nbdfuse cannot mount here (" << fuse_->output()
                     << "): the repair in place needs the disk as a file";
    }
    const std::string disk = fuse_->path();
    auto r = run("mkfs.ext4", {"-F", "-q", "-b", std::to_string(ext4_block_bytes), "-O", "^metadata_csum,^uninit_bg",
                               "-E", "lazy_itable_init=0,lazy_journal_init=0", disk,
                               std::to_string(ext4_fs_bytes / ext4_block_bytes)});
    ASSERT_EQ(r.status, 0) << r.output;

    // The other data, after the file system.
    auto number = [&](const std::string& key) {
        program_outcome o = machine_.run(kandrel_program, {"/dev/dov0", key});
        EXPECT_EQ(o.status, 0) << key << ": " << o.err;
        return o.status == 0 ? std::stoull(o.out) : 0ull;
    };
    program_outcome listing = machine_.run(kandrel_program, {"/dev/dov0"});
    size_t node = listing.out.find("VP/");
    ASSERT_NE(node, std::string::npos) << listing.out;
    const std::string usage = listing.out.substr(node, listing.out.find('/', node + 3) - node) + "/phys_usage";
    const uint64_t free_bytes = (number("block/room") - number(usage)) * 512;
    ASSERT_GT(free_bytes, room_for_files + (64ull << 20));
    std::vector<std::string> args = {"-f", "raw"};
    for (uint64_t at = 0; at + room_for_files < free_bytes; at += 1u << 20) {
        args.push_back("-c");
        args.push_back("write -q -P 0x5a " + std::to_string(ext4_fs_bytes + at) + " 1M");
    }
    args.push_back("-c");
    args.push_back("flush");
    args.push_back(nbd_->uri());
    r = run("qemu-io", args);
    ASSERT_EQ(r.status, 0) << r.output;

    // Files until one does not fit.
    std::mt19937 random(41);
    std::vector<std::string> whole;
    std::string refused;
    for (int i = 0; i < 64 && refused.empty(); i++) {
        std::vector<char> data(ext4_file_bytes);
        for (char& c : data) c = (char)random();
        std::string name = "file" + std::to_string(i);
        write_bytes(base_ + "/" + name, data);
        r = run("debugfs", {"-w", "-R", "write " + base_ + "/" + name + " " + name, disk});
        ASSERT_EQ(r.status, 0) << r.output;
        // debugfs's status stays 0 when a write of its fails; its library names itself then.
        if (r.output.find("ext2fs_") != std::string::npos || r.output.find("No space left") != std::string::npos) {
            refused = r.output;
        } else {
            whole.push_back(name);
        }
    }
    ASSERT_NE(refused.find("No space left on device"), std::string::npos) << "no write was refused: " << refused;
    ASSERT_GE(whole.size(), 2u);
    EXPECT_NE(machine_.log().find("out of space: "), std::string::npos);

    // A transaction in the journal, not yet written home: a block of the first file's.
    r = run("debugfs", {"-R", "bmap " + whole[0] + " 0", disk});
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t digits = r.output.find_first_of("0123456789");
    const std::string block = r.output.substr(digits, r.output.find_first_not_of("0123456789", digits) - digits);
    write_bytes(base_ + "/journaled", std::vector<char>(ext4_block_bytes, 'J'));
    std::string commands = "jo\njw -b " + block + " " + base_ + "/journaled\njc\n";
    write_bytes(base_ + "/commands", std::vector<char>(commands.begin(), commands.end()));
    r = run("debugfs", {"-w", "-f", base_ + "/commands", disk});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output.find("ext2fs_"), std::string::npos) << r.output;
    r = run("qemu-io", {"-f", "raw", "-c", "flush", nbd_->uri()});
    ASSERT_EQ(r.status, 0) << r.output;

    // The power goes, and comes back: the card rescans its log.
    fuse_.reset();
    machine_.cut_power();
    nbd_.reset();
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "again"), "");
    ASSERT_TRUE(mount()) << fuse_->output();

    // The repair on the full disk itself: the journal replayed, the file system clean after it.
    r = run("e2fsck", {"-fy", disk});
    EXPECT_LE(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("recovering journal"), std::string::npos) << r.output;
    r = run("e2fsck", {"-fn", disk});
    EXPECT_EQ(r.status, 0) << r.output;

    for (size_t i = 0; i < whole.size(); i++) {
        const std::string& name = whole[i];
        r = run("debugfs", {"-R", "dump " + name + " " + base_ + "/out-" + name, disk});
        ASSERT_EQ(r.status, 0) << r.output;
        std::string want = read_file(base_ + "/" + name);
        if (i == 0) {
            want.replace(0, ext4_block_bytes, std::string(ext4_block_bytes, 'J'));  // the journal's block, home
        }
        EXPECT_TRUE(read_file(base_ + "/out-" + name) == want) << name << " does not read back as written";
    }
}
