// ext4 on a sparse disk larger than its card, as a user meets it: velkor-sim with a small card,
// `pav-format --sparse=1000000 --attach dov0`, the disk served by nbdkit and used as a file
// through nbdfuse, filled until the disk refuses a write ("No space left on device"), the power
// cut with the disk full; after the restart `e2fsck -fy` replays the journal and repairs the file
// system in place on the full disk, and every file reads back as written.
//
// Where the test may (as root, with loop devices), the kernel's own ext4 does it as a user does:
// the default mkfs.ext4 (its inode tables left for later) on a loop device over the disk's file,
// mounted, files written with fsync until the disk refuses one, unmounted, the power cut, the
// repair, and the file system used again. The journal's home blocks that mkfs never wrote are new
// sectors past the room: the margin the first refusal opens takes them.
//
// And without a kernel: mkfs.ext4, debugfs (its files, and its journal commands for a
// transaction) and e2fsck work on the disk's file. The file system is made with its metadata
// written whole (no lazy initialisation, no uninitialised groups); the transaction carries a
// block of a file (a rewrite) and a free block the file system never wrote (a new sector, for the
// margin). debugfs writes a block at a time (some 1 MB a second through nbdfuse): the file system
// takes the disk's first half, and the second half holds other data, written first in whole
// mebibytes, that leaves the files a few tens of megabytes of the room; the rest of the room is
// written at the disk's end, to its last sector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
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
            std::printf("%s", machine_.failure_report().c_str());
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

    // Two files, then the rest of the room taken at the disk's end (a sector at a time at the
    // last) until the first refusal: the disk is at its room to the sector, its margin open for
    // what follows. (debugfs goes on writing a file past a block the disk refused: a file that met
    // the room would take the margin with it.)
    std::mt19937 random(41);
    std::vector<std::string> whole;
    for (int i = 0; i < 2; i++) {
        std::vector<char> data(ext4_file_bytes);
        for (char& c : data) c = (char)random();
        std::string name = "file" + std::to_string(i);
        write_bytes(base_ + "/" + name, data);
        r = run("debugfs", {"-w", "-R", "write " + base_ + "/" + name + " " + name, disk});
        ASSERT_EQ(r.status, 0) << r.output;
        // debugfs's status stays 0 when a write of its fails; its library names itself then.
        ASSERT_EQ(r.output.find("ext2fs_"), std::string::npos) << r.output;
        whole.push_back(name);
    }
    {
        sim::machine::DiskClient client;
        uint64_t handle = 0;
        uint64_t bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client.connect(machine_.socket())) << client.error();
        ASSERT_TRUE(client.open("dov0", &handle, &bytes, &sector)) << client.error();
        uint64_t left = (number("block/room") - number(usage)) * sector;
        std::vector<unsigned char> data(1u << 20, 0x6c);
        uint64_t at = bytes;
        for (; left > data.size() + (64u << 10); left -= data.size()) {
            at -= data.size();
            ASSERT_TRUE(client.write(handle, at, data.data(), (uint32_t)data.size())) << client.error();
        }
        do {
            at -= sector;
        } while (client.write(handle, at, data.data(), sector));
        ASSERT_NE(client.error().find("the disk is full"), std::string::npos) << client.error();
        ASSERT_TRUE(client.flush(handle)) << client.error();
    }
    EXPECT_NE(machine_.log().find("out of space: "), std::string::npos);

    // A transaction in the journal, not yet written home: a block of the first file's.
    r = run("debugfs", {"-R", "bmap " + whole[0] + " 0", disk});
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t digits = r.output.find_first_of("0123456789");
    const std::string block = r.output.substr(digits, r.output.find_first_not_of("0123456789", digits) - digits);
    write_bytes(base_ + "/journaled", std::vector<char>(ext4_block_bytes, 'J'));
    // A free block three quarters into the file system, never written (mkfs zeroes only its last
    // blocks; the files are placed from its start): its replay maps new sectors.
    const std::string never_written = std::to_string(ext4_fs_bytes / ext4_block_bytes * 3 / 4);
    r = run("debugfs", {"-R", "testb " + never_written, disk});
    ASSERT_NE(r.output.find("not in use"), std::string::npos) << r.output;
    write_bytes(base_ + "/unwritten", std::vector<char>(ext4_block_bytes, 'K'));
    std::string commands = "jo\njw -b " + block + " " + base_ + "/journaled\njw -b " + never_written + " " + base_ +
                           "/unwritten\njc\n";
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
    EXPECT_GE(number(usage), number("block/room")) << "the disk is full again after the restart";

    // The repair on the full disk itself: the journal replayed, the file system clean after it.
    r = run("e2fsck", {"-fy", disk});
    EXPECT_LE(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("recovering journal"), std::string::npos) << r.output;
    r = run("e2fsck", {"-fn", disk});
    EXPECT_EQ(r.status, 0) << r.output;
    r = run("qemu-io", {"-f", "raw", "-c",
                        "read -P 0x4b " + std::to_string(std::stoull(never_written) * ext4_block_bytes) + " 4096",
                        nbd_->uri()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Pattern verification failed"), std::string::npos) << "the block never written went home";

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

namespace {

// A file's contents from its number: words of a generator seeded by it.
std::vector<char> file_bytes(int number, size_t size) {
    std::vector<char> data(size);
    std::mt19937_64 random((uint64_t)number * 7919 + 13);
    for (size_t at = 0; at < size; at += 8) {
        uint64_t word = random();
        std::memcpy(data.data() + at, &word, std::min<size_t>(8, size - at));
    }
    return data;
}

// Writes the file and syncs it: whether the write, the fsync and the close all succeeded.
bool write_and_sync(const std::string& path, const std::vector<char>& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < data.size();) {
        ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        ok = n > 0;
        at += n > 0 ? (size_t)n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

TEST_F(SparseExt4ProgramTest, SyncedFilesSurviveAFullDiskAPowerCutAndTheRepairInPlace) {
    constexpr size_t file_size = 10u << 20;
    if (!mount()) {
        GTEST_SKIP() << "nbdfuse cannot mount here (" << fuse_->output() << ")";
    }
    auto loop = std::make_unique<LoopDevice>(fuse_->path(), base_ + "/losetup.out");
    if (!loop->ready()) {
        GTEST_SKIP() << "no loop device here (" << loop->output() << ")";
    }
    auto r = run("blkdiscard", {loop->path()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("mkfs.ext4", {"-F", "-q", loop->path()});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string files = base_ + "/files";
    auto mounted = std::make_unique<Mounted>(loop->path(), files, base_ + "/mount.out");
    if (!mounted->ready()) {
        GTEST_SKIP() << "the file system cannot be mounted here (" << mounted->output() << ")";
    }

    // Files with fsync until the disk refuses one: the ones whose fsync succeeded must survive.
    std::vector<int> synced;
    int n = 0;
    for (; n < 100; n++) {
        if (!write_and_sync(files + "/f" + std::to_string(n), file_bytes(n, file_size))) {
            break;
        }
        synced.push_back(n);
    }
    ASSERT_LT(n, 100) << "the disk took every file";
    ASSERT_GE(synced.size(), 10u);
    EXPECT_NE(machine_.log().find("out of space: "), std::string::npos);
    mounted->unmount();

    // The power goes with the disk full; after the restart the repair runs on the disk itself.
    mounted.reset();
    loop.reset();
    fuse_.reset();
    machine_.cut_power();
    nbd_.reset();
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "again"), "");
    ASSERT_TRUE(mount()) << fuse_->output();
    loop = std::make_unique<LoopDevice>(fuse_->path(), base_ + "/losetup.out");
    ASSERT_TRUE(loop->ready()) << loop->output();
    r = run("e2fsck", {"-fy", loop->path()});
    EXPECT_LE(r.status, 1) << r.output;
    EXPECT_EQ(r.output.find("error while recovering journal"), std::string::npos) << r.output;
    r = run("e2fsck", {"-fn", loop->path()});
    EXPECT_EQ(r.status, 0) << r.output;

    mounted = std::make_unique<Mounted>(loop->path(), files, base_ + "/mount.out");
    ASSERT_TRUE(mounted->ready()) << mounted->output();
    for (int i : synced) {
        const std::string name = files + "/f" + std::to_string(i);
        const std::string back = read_file(name);
        const std::vector<char> want = file_bytes(i, file_size);
        EXPECT_TRUE(back.size() == want.size() && std::memcmp(back.data(), want.data(), want.size()) == 0)
            << name << " was synced, and does not read back whole";
    }

    // Used again: files deleted, the disk trimmed, new files written and synced.
    for (size_t k = 0; k < synced.size(); k += 2) {
        std::filesystem::remove(files + "/f" + std::to_string(synced[k]));
    }
    r = run("fstrim", {files});
    EXPECT_EQ(r.status, 0) << r.output;
    for (int i = 1000; i < 1003; i++) {
        EXPECT_TRUE(write_and_sync(files + "/f" + std::to_string(i), file_bytes(i, file_size))) << "file " << i;
    }
    EXPECT_EQ(mounted->unmount().status, 0);
    mounted.reset();
    r = run("e2fsck", {"-fn", loop->path()});
    EXPECT_EQ(r.status, 0) << r.output;
    loop.reset();
    fuse_.reset();
    nbd_.reset();
    EXPECT_EQ(machine_.stop(SIGTERM, 120), 0) << machine_.errors();
}
