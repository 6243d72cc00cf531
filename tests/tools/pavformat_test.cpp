// pav-format as its users run it, in this process against a machine in this process: a blank card
// gets its erase-block map, its format and (asked) its attach, so that its disk appears; an
// attached card is refused unless it is detached first; bad command lines and a card that is not
// there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"
#include "tests/support/child_process.h"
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
    size_t disks() { return sim::kmdf::child_devices(m_.function_device(0)).size(); }

    sim::machine::Machine m_;
};

}  // namespace

TEST_F(PavFormatTest, ABlankCardIsFormattedAndAttachedAndAnAttachedOneOnlyWhenDetachedFirst) {
    program_outcome o = run({"--attach", "dov0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("pav-format: /dev/dov0 has no erase-block map: writing it\n"), std::string::npos) << o.out;
    // The card's rated capacity (563 million bytes) in sectors of 512 bytes.
    EXPECT_NE(o.out.find("pav-format: formatting /dev/dov0: 1099609 sectors of 512 bytes\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("pav-format: /dev/dov0 formatted\npav-format: /dev/dov0 attached\n"), std::string::npos)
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
