// The figures of a card's kinfo nodes as a user reads them with kandrel (a process of its own)
// from velkor-sim: a field that stands for nothing reads "none", never its sentinel; the power
// monitor shows what it measured and nothing it does not; the scanner's pad figures say what they
// count. On a formatted card with data on it and the groomer idle.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

class KinfoFiguresTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(machine_.stop(), 0) << machine_.errors(); }

    std::string read(const std::string& node) {
        program_outcome o = machine_.run(kandrel_program, {"/dev/dov0", node});
        EXPECT_EQ(o.status, 0) << node << ": " << o.err;
        return o.out;
    }

    machine_program machine_{"velkor-kinfo-figures"};
};

}  // namespace

TEST_F(KinfoFiguresTest, NoneForNothingAndOnlyWhatIsMeasured) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    ASSERT_EQ(machine_.wait_for_disk(), "");
    {
        sim::machine::DiskClient client;
        ASSERT_TRUE(client.connect(machine_.socket())) << client.error();
        uint64_t disk = 0, bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client.open("dov0", &disk, &bytes, &sector)) << client.error();
        std::vector<unsigned char> data(1 << 20, 0x42);
        ASSERT_TRUE(client.write(disk, 0, data.data(), (uint32_t)data.size())) << client.error();
        ASSERT_TRUE(client.flush(disk)) << client.error();
    }

    // Whole texts, and lines a text holds.
    const struct {
        const char* node;
        const char* text;  // the whole text, or a line of it when `line` is set
        bool line;
    } rows[] = {
        {"block/data/groomer/active-eb", "none\n", false},
        {"block/data/scanner/active-eb", "none\n", false},
        {"block/data/groomer/internals", "EB: none\n", true},
        {"block/data/groomer/internals", "incomplete: none\n", true},
        {"block/data/groomer/internals", "expecting logical packet: none\n", true},
        {"block/data/stats", "Groom EB none state 5 flags 0x0.\n", true},
        {"block/data/scanner/pads", "marked now: 0\n", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.node);
        std::string text = read(r.node);
        if (r.line) {
            EXPECT_NE(("\n" + text).find(std::string("\n") + r.text), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, r.text);
        }
    }
    std::string pads = read("block/data/scanner/pads");
    EXPECT_EQ(pads.rfind("passes ", 0), 0u) << pads;
    EXPECT_NE(pads.find(" marks-made-160 0 marks-made-162 0 "), std::string::npos) << pads;

    // The power monitor: its peak beside its reading (the card model draws a steady 18 W), and
    // no node for what it does not measure.
    std::string power = read("velkor/power_monitor/power_milliwatts");
    EXPECT_NE(power, "0\n");
    EXPECT_EQ(read("velkor/power_monitor/power_peak_milliwatts"), power);
    program_outcome listing = machine_.run(kandrel_program, {"/dev/dov0", "velkor/power_monitor"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out.find("shunt"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("bus_peaks"), std::string::npos) << listing.out;

    // A fan has no descriptor and so no units; every sensor that has one shows its own.
    std::string sensors = read("smp/sensors");
    EXPECT_NE(sensors.find(" fan1             unknown 6000.0"), std::string::npos) << sensors;
    std::istringstream rows_of(sensors);
    for (std::string row; std::getline(rows_of, row);) {
        EXPECT_TRUE(row.find("unknown") == std::string::npos || row.find(" fan") != std::string::npos) << row;
    }
}
