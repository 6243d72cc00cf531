// A card that stops answering while velkor-sim serves, as its users meet it: kandrel, pav-card and
// pav-format, and tesselk through the SDK bridge, each a process of its own. Two ways take a card off the bus: its link
// lost, and a write of its media file that fails (a full state disk). Either way every tool that
// asks the card for something it reads says so on a line of its own and fails; none shows a value
// it could not read, and the store's tools give the card's failure in words. The other card goes
// on answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

const std::string no_answer = "Failed to communicate with device. The card does not answer (it is off the bus).";

class UnansweringCardTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(machine_.stop(), 0) << machine_.errors(); }

    program_outcome run(const char* program, const std::vector<std::string>& args) {
        return machine_.run(program, args);
    }
    // Sends a fault to card 1 of the serving machine, as a user does.
    void fault(const std::string& what) {
        program_outcome o = run(velkor_sim_program, {"--state", machine_.state(), "--fault", "1 " + what});
        ASSERT_EQ(o.status, 0) << o.err;
    }
    // Formats card 1 and writes to its disk once its media file refuses every write: the write
    // takes the card off the bus.
    void fill_the_state_disk() {
        program_outcome format = run(pavformat_program, {"--quiet", "--attach", "dov1"});
        ASSERT_EQ(format.status, 0) << format.err;
        ASSERT_NO_FATAL_FAILURE(fault("media_full after_bytes=0"));
        sim::machine::DiskClient client;
        ASSERT_TRUE(client.connect(machine_.socket())) << client.error();
        uint64_t disk = 0, bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client.open("dov1", &disk, &bytes, &sector)) << client.error();
        std::vector<unsigned char> data(1 << 20, 0x6B);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (machine_.log().find(": write failed: ") == std::string::npos) {
            // The writes themselves may fail or be taken: what counts is the card going.
            if (client.write(disk, 0, data.data(), (uint32_t)data.size())) {
                client.flush(disk);
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the media file never refused a write";
        }
    }

    machine_program machine_{"velkor-unanswering"};
};

}  // namespace

TEST_F(UnansweringCardTest, ACardOffTheBusGetsAnErrorLineNeverAValue) {
    const struct {
        const char* what;
        bool media_full;  // else the card's link is lost
    } ways[] = {{"the link lost", false}, {"the state disk full", true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        ASSERT_EQ(machine_.start({"--cards", "2", "--small-cards"}, way.media_full ? "full" : "lost"), "");
        const std::string answering = run(tesselk_program, {}).out;
        ASSERT_EQ(answering, "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n"
                             "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
        if (way.media_full) {
            ASSERT_NO_FATAL_FAILURE(fill_the_state_disk());
        } else {
            ASSERT_NO_FATAL_FAILURE(fault("bus_lost"));
        }

        // The boot settings: the status of every card shows card 0 and says why card 1 shows
        // none; a change on card 1 fails with the same reason.
        program_outcome all = run(tesselk_program, {});
        EXPECT_EQ(all.status, 1);
        EXPECT_EQ(all.out, "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
        EXPECT_EQ(all.err, "/dev/dov1: Error: " + no_answer + "\n");
        program_outcome change = run(tesselk_program, {"-u", "deactivate", "dov1"});
        EXPECT_EQ(change.status, 1);
        EXPECT_EQ(change.out.find("Success"), std::string::npos) << change.out;
        EXPECT_EQ(change.err, "dov1: Deactivate UEFI driver - Error: " + no_answer + "\n");
        // Quiet leaves out the lines, not the failure.
        program_outcome quiet = run(tesselk_program, {"-q", "-u", "deactivate", "dov1"});
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.out + quiet.err, "");

        // Its kinfo nodes that show what the card reads fail; card 0's still show.
        for (const char* node : {"velkor/board_info", "velkor/pcie_stats", "velkor/power_monitor/power_milliwatts",
                                 "smp/sensors"}) {
            SCOPED_TRACE(node);
            program_outcome gone = run(kandrel_program, {"/dev/dov1", node});
            EXPECT_EQ(gone.status, 3);
            EXPECT_EQ(gone.out, "");
            EXPECT_EQ(gone.err, "Error: the kinfo query failed with error code 6\n"
                                "The device does not exist.\n");
            program_outcome there = run(kandrel_program, {"/dev/dov0", node});
            EXPECT_EQ(there.status, 0) << there.err;
            EXPECT_NE(there.out, "");
        }
        program_outcome board = run(kandrel_program, {"/dev/dov0", "velkor/board_info"});
        EXPECT_NE(board.out.find("   Curr FW Ver:  "), std::string::npos) << board.out;
        EXPECT_EQ(board.out.find("Curr FW Ver:  -1"), std::string::npos) << board.out;
        EXPECT_EQ(run(kandrel_program, {"/dev/dov1", "velkor/bus_enumerated"}).out, "no\n");

        // The store's tools say why in words, and ask for no format: a card off the bus reads
        // no store, whether it holds one (the full state disk's was formatted) or not.
        const std::string failure = "the card is in a hardware failure state (the card dropped off the bus)";
        const struct {
            const char* program;
            std::vector<std::string> args;
            std::string says;
        } store_tools[] = {
            {pavcard_program, {"detach", "dov1"},
             way.media_full ? "pav-card: /dev/dov1 detached, but its metadata were not saved: the card had failed, so "
                              "they could not be written to it: " + failure +
                                  ". Its next attach rebuilds them from the log (a rescan)\n"
                            : "pav-card: /dev/dov1 does not detach: " + failure + "\n"},
            {pavcard_program, {"attach", "dov1"}, "pav-card: /dev/dov1 does not attach: " + failure + "\n"},
            {pavformat_program, {"dov1"}, "pav-format: /dev/dov1 cannot be formatted: " + failure + ", from before this request\n"},
        };
        for (const auto& t : store_tools) {
            SCOPED_TRACE(t.says);
            program_outcome o = run(t.program, t.args);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, t.says);
        }
        ASSERT_EQ(machine_.stop(), 0) << machine_.errors();
    }
}
