// kandrel as its users run it. Against velkor-sim, each a process of its own: the driver's tree
// listed, read and refused, the card's tree (a card in minimal mode has none, in this process), a card or a
// machine that is not there, and its command line. In this process, against nodes a test adds to
// the driver's tree: numbers set and read back, values that do not fit, text with NULs, listings
// below the root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/kinfo.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_program.h"
#include "tools/kandrel/kandrel.h"

namespace {

using outcome = program_outcome;

const std::string dashes(79, '-');
const std::string usage_head = "Tavrin kinfo utility (v";

class KandrelProgramTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(machine_.stop(), 0) << machine_.errors(); }

    void start_machine() { ASSERT_EQ(machine_.start({"--cards", "1"}), ""); }

    // Runs kandrel with `args` as a process of its own, reaching the machine by its socket.
    outcome run(const std::vector<std::string>& args) { return machine_.run(kandrel_program, args); }

    machine_program machine_{"velkor-kandrel-test"};
    const std::string& socket_ = machine_.socket();
};

}  // namespace

TEST_F(KandrelProgramTest, AgainstARunningMachine) {
    start_machine();
    ASSERT_FALSE(HasFatalFailure());
    outcome version = run({"-d", "/dev/dov0", "version"});
    ASSERT_EQ(version.status, 0) << version.err;
    ASSERT_EQ(version.out.rfind("4.2.2.1144 Harnock@", 0), 0u) << version.out;
    const std::string text = version.out;  // the text node's own line end

    struct row {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole output, or (prefix) how it begins
        std::string err;
        bool prefix = false;
    };
    // The driver's tree holds the running card's below its own nodes.
    const std::string card_nodes = "dov0/nand_dev/bus_id\n";
    const row rows[] = {
        {"the driver's tree", {"-d", "/dev/dov0"}, 0, "version\n" + card_nodes, "", true},
        {"options after the operands", {"/dev/dov0", "-d"}, 0, "version\n" + card_nodes, "", true},
        {"a long option's prefix", {"--driver", "\\\\.\\dov0"}, 0, "version\n" + card_nodes, "", true},
        {"listed with values", {"-d", "-i", "/dev/dov0"}, 0,
         dashes + "\nversion\n" + text + dashes + "\n" + card_nodes, "", true},
        {"verbose", {"-V", "-d", "/dev/dov0", "version"}, 0,
         "version R TEXT\nsize=" + std::to_string(text.size()) + "\nmode=292\n" + text, ""},
        {"a read-only node", {"-d", "/dev/dov0", "version", "5"}, 4, "",
         "Error: the kinfo query failed with error code 1\nOperation is not permitted.\n"},
        {"an unknown node", {"-d", "/dev/dov0", "no/such/node"}, 3, "",
         "Error: the kinfo query failed with error code 2\nThe node does not exist.\n"},
        // Neither a "/dev/dov" nor a "\\.\dov" path: opened as it is, no control device's name.
        {"a card named without its path", {"-d", "dov0", "version"}, 3, "",
         "Error: the kinfo query failed with error code 6\nThe device does not exist.\n"},
        {"an operand past the value, not read", {"-d", "/dev/dov0", "version", "5", "6"}, 4, "",
         "Error: the kinfo query failed with error code 1\nOperation is not permitted.\n"},
        {"no such card", {"/dev/dov7"}, 3, "",
         "Error: the kinfo query failed with error code 6\nThe device does not exist.\n"},
        {"a key of 256 characters", {"-d", "/dev/dov0", std::string(256, 'k')}, 1, "",
         "Error: the kinfo query failed with error code 7\n"},
        {"the build tag", {"-v"}, 0, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        outcome o = run(r.args);
        EXPECT_EQ(o.status, r.status);
        if (r.prefix) {
            EXPECT_EQ(o.out.rfind(r.out, 0), 0u) << o.out;
        } else if (r.args[0] != "-v") {
            EXPECT_EQ(o.out, r.out);
        } else {
            // kandrel's own release, and the revision of the build the driver comes from.
            EXPECT_EQ(o.out, "4.2.1.1137 Harnock@" + text.substr(19, 12) + "\n");
        }
        EXPECT_EQ(o.err, r.err);
    }
    // The machine's card runs: it has a tree of its own.
    outcome card = run({"/dev/dov0"});
    EXPECT_EQ(card.status, 0) << card.err;
    EXPECT_EQ(card.out.rfind("nand_dev/bus_id\n", 0), 0u) << card.out;
}

TEST_F(KandrelProgramTest, CommandLineAndNoMachine) {
    outcome help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(usage_head + "4.2.1.1137 Harnock@", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("usage: kandrel <device> [<kinfo key>] [<value>]\n"), std::string::npos);
    EXPECT_EQ(help.err, "");
    outcome none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, help.out) << "the usage, on standard error";
    outcome bad = run({"-q", "/dev/dov0"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "Unknown option -- q\n" + help.out);
    outcome ambiguous = run({"--ver", "/dev/dov0"});
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_EQ(ambiguous.err, "Ambiguous option -- ver\n" + help.out);
    // No machine runs: the control device cannot be reached. The error code is the one any
    // other failure of the way there gives; the stand-in's Win32 says why, before.
    outcome away = run({"-d", "/dev/dov0"});
    EXPECT_EQ(away.status, 1);
    EXPECT_EQ(away.err, "win32 stand-in: no machine answers at " + socket_ +
                            "\nError: the kinfo query failed with error code 5\n");
}

namespace {

ULONG u32 = 7;
LONG i32 = -3;
ULONG64 u64 = 1;
ULONG read_only = 42;

// Text with NUL bytes in it (printing stops at a NUL: they are put in afterwards).
int show_blob(void*, ULONG, kinfo_seq* seq) {
    ULONG64 start = seq->used;
    kinfo_seq_printf(seq, "one_two_");
    for (ULONG64 i = start; i < seq->used; i++) {
        if (seq->buffer[i] == '_') {
            seq->buffer[i] = 0;
        }
    }
    return 0;
}

// kandrel in this process, against a machine in this process: standard output and error
// captured.
class KandrelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options card;
        card.bus = 3;
        card.card.geometry.eb_count = 16;
        m_.plug(card);
        ASSERT_TRUE(m_.started(0));
        sim::win32::use_machine(&m_);
        kinfo_node* root = pav_driver_kinfo_root();
        ASSERT_EQ(kinfo_create_dir(root, "test", &dir_), 0);
        kinfo_node* deep = nullptr;
        ASSERT_EQ(kinfo_create_dir(dir_, "deep", &deep), 0);
        ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "u32", KINFO_MODE_RW, &u32, 4, nullptr), 0);
        ASSERT_EQ(kinfo_create_value(dir_, KINFO_INT32, "i32", KINFO_MODE_RW, &i32, 4, nullptr), 0);
        ASSERT_EQ(kinfo_create_value(deep, KINFO_UINT64, "u64", KINFO_MODE_RW, &u64, 8, nullptr), 0);
        ASSERT_EQ(kinfo_create_value(dir_, KINFO_UINT32, "ro", KINFO_MODE_RO, &read_only, 4, nullptr), 0);
        ASSERT_EQ(kinfo_create_text(dir_, "blob", nullptr, show_blob, nullptr), 0);
    }
    void TearDown() override {
        kinfo_remove(&dir_);
        sim::win32::use_machine(nullptr);
        m_.stop();
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    outcome run(std::vector<std::string> args) { return run_captured(kandrel_main, "kandrel", std::move(args)); }

    sim::machine::Machine m_;
    kinfo_node* dir_ = nullptr;
};

}  // namespace

TEST_F(KandrelTest, NumbersAreSetAndReadBack) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string refused = "Error: the kinfo query failed with error code 22\n";
    const row rows[] = {
        {{"-d", "/dev/dov0", "test/u32"}, 0, "7\n", ""},
        {{"-d", "/dev/dov0", "test/u32", "0x10"}, 0, "16\n", ""},
        {{"-d", "/dev/dov0", "test/u32", "0x11", "99", "100"}, 0, "17\n", ""},  // operands past the value: not read
        {{"-d", "/dev/dov0", "test/u32", "0x10"}, 0, "16\n", ""},
        {{"-d", "/dev/dov0", "test.u32"}, 0, "16\n", ""},
        {{"-d", "-x", "/dev/dov0", "test/u32"}, 0, "0x10\n", ""},
        {{"-d", "/dev/dov0", "test/u32", "4294967295"}, 0, "4294967295\n", ""},
        {{"-d", "/dev/dov0", "test/u32", "4294967296"}, 1, "", refused},  // does not fit
        {{"-d", "--", "/dev/dov0", "test/u32", "-1"}, 1, "", refused},  // "--": "-1" is no option
        // A value that is no number, or not wholly one, is refused and sets nothing.
        {{"-d", "/dev/dov0", "test/u32", "zero"}, 1, "", "Error: the value \"zero\" is not a number\n"},
        {{"-d", "/dev/dov0", "test/u32", "12abc"}, 1, "", "Error: the value \"12abc\" is not a number\n"},
        {{"-d", "/dev/dov0", "test/u32", "0x"}, 1, "", "Error: the value \"0x\" is not a number\n"},
        {{"-d", "/dev/dov0", "test/u32"}, 0, "4294967295\n", ""},
        {{"-d", "--", "/dev/dov0", "test/i32", "-5"}, 0, "-5\n", ""},
        {{"-d", "-x", "/dev/dov0", "test/i32"}, 0, "0xfffffffb\n", ""},
        {{"-d", "--", "/dev/dov0", "test/i32", "-2147483649"}, 1, "", refused},
        {{"-d", "/dev/dov0", "test/deep/u64", "18446744073709551615"}, 0, "18446744073709551615\n", ""},
        {{"-d", "/dev/dov0", "test/deep/u64", "18446744073709551616"}, 1, "", refused},
        {{"-d", "-V", "/dev/dov0", "test/deep/u64", "0X20"}, 0, "test/deep/u64 RW UINT64\nsize=8\nmode=420\n32\n", ""},
        {{"-d", "/dev/dov0", "test/ro", "1"}, 4, "",
         "Error: the kinfo query failed with error code 1\nOperation is not permitted.\n"},
        {{"-d", "/dev/dov0", "test/blob", "1"}, 4, "",
         "Error: the kinfo query failed with error code 1\nOperation is not permitted.\n"},
    };
    for (const row& r : rows) {
        std::string trace;
        for (const std::string& a : r.args) {
            trace += a + " ";
        }
        SCOPED_TRACE(trace);
        outcome o = run(r.args);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, r.err);
    }
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(i32, -5);
    EXPECT_EQ(u64, 32u);
    EXPECT_EQ(read_only, 42u);
}

TEST_F(KandrelTest, TextListingsAndBinaryOutput) {
    outcome text = run({"-d", "/dev/dov0", "test/blob"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "one\ntwo\n");
    outcome binary = run({"-d", "-b", "/dev/dov0", "test/blob"});
    EXPECT_EQ(binary.out, std::string("one\0two\0", 8));

    // A directory lists its leaves below it, with "/" between components.
    outcome listing = run({"-d", "/dev/dov0", "test"});
    EXPECT_EQ(listing.out, "deep/u64\nu32\ni32\nro\nblob\n");
    // With -i each leaf is read from below the listed key.
    u32 = 9;
    outcome info = run({"-d", "-i", "/dev/dov0", "test"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out, dashes + "\ndeep/u64\n" + std::to_string(u64) + "\n" + dashes + "\nu32\n9\n" + dashes +
                            "\ni32\n" + std::to_string(i32) + "\n" + dashes + "\nro\n42\n" + dashes + "\nblob\none\ntwo\n");
}

// With its channel running the card has a kinfo directory of its own, which kandrel reaches
// without -d; a card in minimal mode (its NAND controller's initialisation failed) has none.
TEST_F(KandrelTest, TheCardsOwnTree) {
    outcome listing = run({"/dev/dov0"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out.rfind("nand_dev/bus_id\nnand_dev/channels/0/client\n", 0), 0u) << listing.out;
    outcome bus = run({"-V", "/dev/dov0", "nand_dev/bus_id"});
    EXPECT_EQ(bus.out, "nand_dev/bus_id R TEXT\nsize=13\nmode=292\n0000:03:00.0\n");
    outcome geometry = run({"/dev/dov0", "nand_dev.channels.0"});
    EXPECT_NE(geometry.out.find("geom/"), std::string::npos) << geometry.out;

    sim::machine::card_options minimal;
    minimal.bus = 4;
    minimal.adjust = [](sim::card::CardConfig& c, sim::card::ControllerConfig&) {
        c.controller.nand_bus_status &= ~0x8u;  // no power-good signal
    };
    m_.plug(minimal);
    ASSERT_TRUE(m_.started(1));
    outcome none = run({"/dev/dov1"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "Error: the kinfo query failed with error code 2\nThe device has no kinfo nodes.\n");
}
