// The data channel's bring-up as the controller orders it, on the card model: what the
// controller's parts are asked, in which order, at set-up, start, stop and free, and what a
// failing part leaves behind (the steps before it undone in reverse, one line naming it).

#include "driver/controller/card_channel.h"

#include <algorithm>
#include <string>
#include <vector>

#include "driver/card/hw_reset.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "sim/kernel/control.h"
#include "tests/driver/pipeline/card_channel.h"

namespace {

using calls = std::vector<std::string>;

// The recording parts are lambdas without captures, so the call record and the answers they give
// live in these namespace globals; each test clears heard before the step whose calls it compares.
calls heard;
// The health thread runs: its stop, like the driver's, does nothing a second time.
bool health_running = false;
// What the next set-up's parts answer.
int fpga_answer = 0;
// A nonzero init_answer makes the controller's init return it before the geometry is filled. With
// init_gives_banks false, init succeeds but reports zero banks; the set-up turns that into
// -KPAV_ENODEV and undoes it with nand free.
int init_answer = 0;
bool init_gives_banks = true;
int ebinfo_answer = 0;
int recovery_answer = 0;

void reset_answers() {
    fpga_answer = init_answer = ebinfo_answer = recovery_answer = 0;
    init_gives_banks = true;
}

class CardChannelBringUpTest : public CardChannelTest {
  protected:
    // Runs before the fixture's bring-up, so that bring-up already goes through the recording
    // parts and leaves its calls in heard.
    void configure() override {
        heard.clear();
        reset_answers();
        controller_parts_ = recording_parts();
        // The fixture's set-up initialises the controller as its re-initialisation does.
        owner_.nand_controller_init = controller_parts_.nand_controller_init;
    }

    // Each part records its name. The parts that return a status push their name and then yield
    // their global answer through the comma operator. The bad pad mask chains part answers 3,
    // which the bring-up reports in a log line that the first test checks.
    static card_channel_parts recording_parts() {
        return {
            .check_fpga_voltages = [](nand_dev*) { return heard.push_back("fpga"), fpga_answer; },
            .program_env_alarms = [](nand_dev*) { heard.push_back("alarms"); },
            .nand_controller_init =
                [](nand_dev* channel) {
                    heard.push_back("nand init");
                    if (init_answer != 0) {
                        return init_answer;
                    }
                    // Only a successful init fills the geometry from the card; with
                    // init_gives_banks false the bank count is zeroed afterwards.
                    geometry_from_card(channel);
                    channel->bad_pad_step = 1;
                    if (!init_gives_banks) {
                        channel->geometry.banks = 0;
                    }
                    return 0;
                },
            .nand_controller_free = [](nand_dev*) { heard.push_back("nand free"); },
            .ebinfo_init = [](nand_dev*) { return heard.push_back("ebinfo init"), ebinfo_answer; },
            .ebinfo_release = [](nand_dev*) { heard.push_back("ebinfo release"); },
            .monitors_setup = [](nand_dev*) { heard.push_back("monitors"); },
            .read_recovery_init = [](nand_dev*) { return heard.push_back("recovery init"), recovery_answer; },
            .read_recovery_free = [](nand_dev*) { heard.push_back("recovery free"); },
            .readlevel_free = [](nand_dev*) { heard.push_back("levels free"); },
            .smp_thread_start =
                [](nand_dev*) {
                    health_running = true;
                    heard.push_back("health start");
                },
            .smp_thread_stop =
                [](nand_dev* channel) {
                    // A stop while the thread is not running records nothing, so a repeated stop
                    // adds no entry.
                    if (!health_running) return;
                    health_running = false;
                    // PIPE_EXIT in the software status tells whether the pipeline threads were
                    // already told to exit, so the entry shows whether the health thread stopped
                    // before or after them.
                    bool threads_stopping = (ReadAcquire(&channel->software_status) & PIPE_EXIT) != 0;
                    heard.push_back(threads_stopping ? "health stop after the pipeline threads" : "health stop");
                },
            .mgmt_data_rle_scan = [](nand_dev*) { return heard.push_back("rle scan"), 0; },
            .mgmt_data_read = [](nand_dev*) { return heard.push_back("mgmt read"), 0; },
            .bad_pad_mask_chains = [](nand_dev*) { return heard.push_back("bad pad chains"), 3; },
        };
    }

    // True when any logged line ends with tail; the size check keeps line.size() - tail.size()
    // from wrapping around for lines shorter than tail.
    static bool logged_ending(const std::string& tail) {
        calls lines = log();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        });
    }
};

// The fixture's bring-up (set-up and start) ran on the recording parts.
TEST_F(CardChannelBringUpTest, PartsRunInTheBringUpsOrderAndGoInReverse) {
    // The bring-up's order: supply check, alarms, controller, erase-block information, monitors
    // and read recovery, then the health thread, then the three management parts.
    EXPECT_EQ(heard, (calls{"fpga", "alarms", "nand init", "ebinfo init", "monitors", "recovery init", "health start",
                            "rle scan", "mgmt read", "bad pad chains"}));
    EXPECT_TRUE(logged_ending(": Failed to initialize NAND controller bad pad mask for all banks. (3)\n"));
    heard.clear();
    card_channel_stop(&card_);
    // Only the health thread's stop is a part. It records the plain entry because PIPE_EXIT is not
    // yet set, so it stops before the pipeline threads are told to exit.
    EXPECT_EQ(heard, calls{"health stop"}) << "the health thread stops first, while the pipeline threads run";
    heard.clear();
    // Free undoes in reverse only the parts that have an undo, and it releases and clears the
    // card's nand record.
    card_channel_free(&card_);
    EXPECT_EQ(card_.nand, nullptr);
    EXPECT_EQ(heard, (calls{"recovery free", "levels free", "ebinfo release", "nand free"}));
    // With card_.nand null these calls find no channel and record nothing, so heard keeps its four
    // entries.
    card_channel_free(&card_);
    card_channel_stop(&card_);
    EXPECT_EQ(heard.size(), 4u) << "a second free and a stop without a channel do nothing";
}

// A part that fails fails the set-up with its step named once; only the parts before it are
// undone, and the free after it undoes nothing more.
TEST_F(CardChannelBringUpTest, AFailingPartUndoesOnlyWhatCameBefore) {
    // Takes down the fixture's channel so that each case below runs a fresh set-up on the same
    // card.
    card_channel_stop(&card_);
    card_channel_free(&card_);
    struct failure_case {
        const char* what;
        void (*arrange)();
        int rc;
        const char* line;  // the end of the one line naming the step
        calls heard;       // set-up, then the free
        // Whether bit 0 of minimal_mode_reasons is set after the case; only the erase-block case
        // expects it set.
        bool minimal;
    };
    // A part that fails itself is not undone: a refusing init gets no nand free, but an init that
    // succeeds with no banks does. A failing read recovery undoes the erase-block information and
    // the controller, while monitors have no undo.
    const failure_case cases[] = {
        {"FPGA voltages out of range", [] { fpga_answer = 1; }, CHANNEL_FPGA_VOLTAGE_ERROR,
         ": FPGA voltages failed (-4096)\n", {"fpga"}, false},
        {"the controller refuses", [] { init_answer = -KPAV_EIO; }, -KPAV_EIO, ": NAND controller failed (-5)\n",
         {"fpga", "alarms", "nand init"}, false},
        {"the controller finds no banks", [] { init_gives_banks = false; }, -KPAV_ENODEV,
         ": NAND controller failed (-19)\n", {"fpga", "alarms", "nand init", "nand free"}, false},
        {"no erase-block information", [] { ebinfo_answer = -KPAV_EINVAL; }, -KPAV_EINVAL,
         ": erase-block information failed (-22)\n", {"fpga", "alarms", "nand init", "ebinfo init", "nand free"},
         true},
        {"no memory for read recovery", [] { recovery_answer = -KPAV_ENOMEM; }, -KPAV_ENOMEM,
         ": monitors and read recovery failed (-12)\n",
         {"fpga", "alarms", "nand init", "ebinfo init", "monitors", "recovery init", "ebinfo release", "nand free"},
         false},
    };
    // Built once: the lambdas read the globals, so each case's arrange changes their answers.
    const card_channel_parts parts = recording_parts();
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_answers();
        c.arrange();
        heard.clear();
        // Each case starts with an empty log, a clear minimal-mode bit and freshly reset hardware,
        // so its checks see only its own set-up.
        sim::kernel::clear_debug_lines();
        card_.minimal_mode_reasons = 0;
        ASSERT_EQ(reset_hardware(&probe_, probe_.cq_count), 0);
        EXPECT_EQ(card_channel_setup(&card_, &owner_, &parts), c.rc);
        ASSERT_NE(card_.nand, nullptr) << "the record stays for the free";
        // Start still returns 0; the heard comparison below shows it called no part, not even the
        // health thread's start.
        EXPECT_EQ(card_channel_start(&card_), 0) << "a channel not set up in full does not start";
        card_channel_free(&card_);
        EXPECT_EQ(heard, c.heard);
        EXPECT_TRUE(logged_ending(c.line));
        // Counts the lines carrying " failed (" to show that the failing step is named exactly
        // once.
        size_t failed_lines = 0;
        for (const std::string& line : log()) {
            failed_lines += line.find(" failed (") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(failed_lines, 1u);
        EXPECT_EQ((card_.minimal_mode_reasons & 1) != 0, c.minimal);
    }
    card_.minimal_mode_reasons = 0;
}

}  // namespace
