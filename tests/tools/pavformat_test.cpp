// pav-format as its users run it, in this process against a machine in this process: a blank card
// gets its erase-block map, its format and (asked) its attach, so that its disk appears; an
// attached card is refused unless it is detached first; bad command lines and a card that is not
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/volume/attach.h"
#include "driver/card/pipeline_device.h"
#include "driver/controller/mid.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/win32/win32.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/pavformat_output.h"
#include "tools/pavcard/pavcard.h"
#include "tools/pavformat/pavformat.h"

namespace {

class PavFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options card;
        card.bus = 3;
        card.card.geometry.eb_count = 16;
        card.card.geometry.banks = 1;  // blocks of one bank: quick to format
        m_.plug(card);
        ASSERT_TRUE(m_.started(0));
        sim::win32::use_machine(&m_);
    }
    void TearDown() override {
        sim::win32::use_machine(nullptr);
        m_.stop();
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }
    program_outcome run(std::vector<std::string> args) {
        return run_captured(pavformat_main, "pav-format", std::move(args));
    }
    program_outcome card(std::vector<std::string> args) {
        return run_captured(pavcard_main, "pav-card", std::move(args));
    }
    size_t disks() { return sim::kmdf::child_devices(m_.function_device(0)).size(); }
    // The attached store's format as it read it from the card's media; null when none is attached.
    const log_format_params* store_format() {
        pav_blk* store = PavGetFdoContext(m_.function_device(0))->card->attached;
        return store != nullptr ? &store->format : nullptr;
    }
    static size_t lines_with(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : sim::kernel::debug_texts()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    sim::machine::Machine m_;
};

}  // namespace

TEST_F(PavFormatTest, ABlankCardIsFormattedAndAttachedAndAnAttachedOneOnlyWhenDetachedFirst) {
    program_outcome o = run({"--attach", "dov0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The card's rated capacity (563 million bytes) in sectors of 512 bytes; a format that is not
    // sparse says nothing of its room after the attach.
    EXPECT_EQ(without_progress(o.out), "pav-format: /dev/dov0 has no erase-block map: writing it\n"
                                       "pav-format: formatting /dev/dov0: 1099609 sectors of 512 bytes\n"
                                       "pav-format: /dev/dov0 formatted\n"
                                       "pav-format: /dev/dov0 attached\n")
        << o.out;
    EXPECT_EQ(disks(), 1u);

    o = run({"dov0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pav-format: /dev/dov0 is attached; detach it first (--detach)\n");
    EXPECT_EQ(disks(), 1u) << "left as it was";

    o = run({"--detach", "--size", "64M", "-s", "4096", "-q", "/dev/dov0"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(disks(), 0u) << "detached, not attached again";
    EXPECT_TRUE([] {
        for (const std::string& line : sim::kernel::debug_texts()) {
            if (line.find("dov0:    67108864 bytes, 16384 sectors, 4096 bytes per sector") != std::string::npos) return true;
        }
        return false;
    }());
}

// What an attached card takes is foreseen to the sector: for the largest format it takes it is
// detached and formatted; one sector more is refused with the card left attached.
TEST_F(PavFormatTest, AnAttachedCardIsDetachedForItsLargestFormatButNotForOneSectorMore) {
    ASSERT_EQ(run({"--attach", "-q", "dov0"}).status, 0);
    const card_mid* mid = PavGetFdoContext(m_.function_device(0))->card->mid;
    ASSERT_NE(mid, nullptr);
    const uint64_t most = (uint64_t)std::max(mid->max_capacity_mb, mid->default_capacity_mb) * 1000000;
    const uint64_t largest = most / 512;
    ASSERT_EQ(largest * 512, most) << "the boundary falls on a whole sector";

    program_outcome o = run({"--detach", "--attach", "-q", "-n", std::to_string(largest + 1), "dov0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pav-format: /dev/dov0 would refuse the format: the size asked, " +
                         std::to_string((largest + 1) * 512) + " bytes, is more than the card takes (at most " +
                         std::to_string(most) + " bytes); it is left attached\n");
    EXPECT_EQ(disks(), 1u);

    o = run({"--detach", "-q", "-n", std::to_string(largest), "dov0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(disks(), 0u) << "detached for the format";
    EXPECT_EQ(lines_with(" " + std::to_string(most) + " bytes, " + std::to_string(largest) +
                         " sectors, 512 bytes per sector"),
              1u);
}

TEST_F(PavFormatTest, BadCommandLinesAndAbsentCards) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;  // how standard error begins
    };
    const row rows[] = {
        {{"-s", "520", "dov0"}, 2, "pav-format: the sector size is 512, 1024, 2048 or 4096, not \"520\"\n"},
        {{"--size", "0", "dov0"}, 2, "pav-format: the size is a number of sectors, or of bytes with K, M, G or T, not \"0\"\n"},
        {{"--size", "12Q", "dov0"}, 2, "pav-format: the size is a number of sectors, or of bytes with K, M, G or T, not \"12Q\"\n"},
        {{"--size", "-5", "dov0"}, 2, "pav-format: the size is a number of sectors, or of bytes with K, M, G or T, not \"-5\"\n"},
        {{"--size", "1K", "-s", "4096", "dov0"}, 2, "pav-format: the size is less than a sector\n"},
        {{"--fast-rescan", "3", "dov0"}, 2, "pav-format: the fast rescan level is 0, 1 or 2, not \"3\"\n"},
        {{"--recovery-option", "256", "dov0"}, 2, "pav-format: the recovery option is a number from 0 to 255, not \"256\"\n"},
        {{"--sparse=281474976710657", "dov0"}, 2, "pav-format: a sparse format's size is a number of sectors up to 2^48"},
        {{"--volume-id", "0011", "dov0"}, 2, "pav-format: the volume id is 32 hex digits, not \"0011\"\n"},
        {{"--volume-id", std::string(32, 'g'), "dov0"}, 2, "pav-format: the volume id is 32 hex digits"},
        {{"--volume-id", std::string(34, 'a'), "dov0"}, 2, "pav-format: the volume id is 32 hex digits"},
        // The card refuses what it cannot keep (trims and atomic writes need each block's index, a
        // size within its limit), and says why.
        {{"--fast-rescan", "0", "--atomic-writes", "dov0"}, 1,
         "pav-format: /dev/dov0 refused the format: atomic writes need a fast rescan level of 1 or 2 (--fast-rescan)\n"},
        {{"--fast-rescan", "0", "--persistent-trim", "dov0"}, 1,
         "pav-format: /dev/dov0 refused the format: persistent trim needs a fast rescan level of 1 or 2 (--fast-rescan)\n"},
        {{"--require-nv-data", "dov0"}, 1,
         "pav-format: /dev/dov0 refused the format: the card has no NV data record of its own, and --require-nv-data "
         "asks for one\n"},
        {{"--size", "2T", "dov0"}, 1,
         "pav-format: /dev/dov0 refused the format: the size asked, 2199023255552 bytes, is more than the card takes (at "
         "most "},
        {{}, 2, "pav-format: one device, please\n"},
        {{"dov0", "dov1"}, 2, "pav-format: one device, please\n"},
        {{"dov7"}, 1, "pav-format: cannot open /dev/dov7: "},
        {{"/dev/sda"}, 1, "pav-format: cannot open /dev/sda: "},
    };
    for (const row& r : rows) {
        std::string trace;
        for (const std::string& a : r.args) trace += a + " ";
        SCOPED_TRACE(trace);
        program_outcome o = run(r.args);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.err.rfind(r.err, 0), 0u) << o.err;
    }
    EXPECT_EQ(disks(), 0u);
    program_outcome help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: pav-format [options] <device>\n", 0), 0u);
}

// The format's options reach the card and are kept on its media: the store that attaches reads
// them back, after a detach and an attach that format nothing.
TEST_F(PavFormatTest, TheFormatsOptionsAreKeptAndTheCardAttachesAndDetachesWithoutAFormat) {
    program_outcome o = run({"--persistent-trim", "--atomic-writes", "--volume-id", "00112233-4455-6677-8899-AABBCCDDEEFF",
                             "--attach", "-q", "dov0"});
    ASSERT_EQ(o.status, 0) << o.err;
    const unsigned char volume[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    auto kept = [&](bool trim, bool atomic, const char* when) {
        SCOPED_TRACE(when);
        const log_format_params* f = store_format();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->persistent_trim, trim ? 1 : 0);
        EXPECT_EQ(f->atomic_writes, atomic ? 1 : 0);
        EXPECT_EQ(std::memcmp(f->volume_id, volume, sizeof volume), 0);
    };
    kept(true, true, "formatted");
    const size_t formats = lines_with("Format thread starting");

    o = card({"detach", "dov0"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "pav-card: /dev/dov0 detached\n");
    EXPECT_EQ(disks(), 0u);
    EXPECT_EQ(store_format(), nullptr);
    o = card({"detach", "dov0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pav-card: /dev/dov0 is not attached\n");

    o = card({"attach", "/dev/dov0"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "pav-card: /dev/dov0 attached\n");
    EXPECT_EQ(disks(), 1u);
    kept(true, true, "attached again from the media");
    o = card({"attach", "dov0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pav-card: /dev/dov0 is attached already\n");
    EXPECT_EQ(lines_with("Format thread starting"), formats) << "neither formatted";

    // A format without the options formats them away, the volume id kept as given.
    o = run({"--detach", "--attach", "-q", "--volume-id", "00112233445566778899aabbccddeeff", "dov0"});
    ASSERT_EQ(o.status, 0) << o.err;
    kept(false, false, "formatted again");
}

TEST_F(PavFormatTest, PavCardCommandLinesAndACardNeverFormatted) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;  // how standard error begins
    };
    const row rows[] = {
        {{}, 2, "pav-card: attach or detach, and one device, please\n"},
        {{"attach"}, 2, "pav-card: attach or detach, and one device, please\n"},
        {{"format", "dov0"}, 2, "pav-card: the command is attach or detach, not \"format\"\n"},
        {{"--offline", "detach", "dov0"}, 2, "pav-card: --rescan, --no-rescan, --offline and --read-only are for attach\n"},
        {{"--read-only", "detach", "dov0"}, 2, "pav-card: --rescan, --no-rescan, --offline and --read-only are for attach\n"},
        {{"--rescan", "--no-rescan", "attach", "dov0"}, 2, "pav-card: --rescan and --no-rescan, not both\n"},
        {{"attach", "dov7"}, 1, "pav-card: cannot open /dev/dov7: "},
        {{"attach", "dov0"}, 1,
         "pav-card: /dev/dov0 does not attach: it holds no store: it was never formatted (pav-format formats it)\n"},
    };
    for (const row& r : rows) {
        std::string trace;
        for (const std::string& a : r.args) trace += a + " ";
        SCOPED_TRACE(trace);
        program_outcome o = card(r.args);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.err.rfind(r.err, 0), 0u) << o.err;
    }
    EXPECT_EQ(disks(), 0u);
    program_outcome help = card({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: pav-card [options] attach|detach <device>\n", 0), 0u);

    // While a format writes, the card's attach state is 6 as an attached one's, but nothing holds
    // its claim: busy, not "attached already".
    pipeline_device* c = PavGetFdoContext(m_.function_device(0))->card;
    kpav_state* state = &ebinfo_table(c->nand)->device_state;
    kpav_state_change(state, EB_DEVICE_ATTACHED, 0);
    c->format_count = 1;
    program_outcome formatting = card({"attach", "dov0"});
    c->format_count = 0;
    kpav_state_change(state, EB_DEVICE_READY, 0);
    EXPECT_EQ(formatting.status, 1);
    EXPECT_EQ(formatting.err,
              "pav-card: /dev/dov0 does not attach: it is busy: a format, another attach or raw access holds it\n");
}

// A format larger than the card's capacity limit (the limit the card reports lowered after the
// format, as for a card whose manufacturing data changed), as pav-card tells it: a process of its
// own, through the machine's socket.
TEST_F(PavFormatTest, AFormatLargerThanTheCardsLimitIsSaidInWordsAtAttach) {
    const std::string socket = "/tmp/velkor-pavformat-" + std::to_string(::getpid()) + ".sock";
    // A server for each attach, made after the limits are set and stopped (its threads joined)
    // before they change again: the driver reads them on the server's thread.
    auto attach = [&] {
        sim::machine::Server server(m_, socket);
        EXPECT_TRUE(server.listening()) << server.error();
        const std::string out = socket + ".out", err = socket + ".err";
        pid_t pid = spawn_program(pavcard_program, {"attach", "dov0"}, out, err,
                                  [&] { ::setenv("VELKOR_SIM_SOCKET", socket.c_str(), 1); });
        program_outcome o{wait_exit_code(pid, 120), read_file(out), read_file(err)};
        std::remove(out.c_str());
        std::remove(err.c_str());
        server.stop();
        return o;
    };
    ASSERT_EQ(run({"-q", "dov0"}).status, 0);
    store_geometry& g = ebinfo_table(PavGetFdoContext(m_.function_device(0))->card->nand)->geometry;
    const ULONG limits[2] = {g.capacity_limits[0], g.capacity_limits[1]};
    g.capacity_limits[0] = g.capacity_limits[1] = 100;  // millions of bytes: less than the format
    program_outcome o = attach();
    g.capacity_limits[0] = limits[0];
    g.capacity_limits[1] = limits[1];
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pav-card: /dev/dov0 does not attach: it was formatted larger than the card's capacity limit\n");
    EXPECT_EQ(disks(), 0u);
    o = attach();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(disks(), 1u);
}
