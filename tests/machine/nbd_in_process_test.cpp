// The machine run inside nbdkit by the plugin (state=DIR): the card formatted once by velkor-sim
// on a state directory of the test's own, then nbdkit started on that directory as the user
// starts it. Written data reads back after nbdkit's orderly stop and a new start (the card
// attaching from the metadata its stop saved), a flushed write outlasts a kill of nbdkit (a power
// cut: the next start rescans), the tools reach the machine inside nbdkit through its socket as
// they reach velkor-sim, and parameters that cannot work stop nbdkit with a line saying why.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/block_tools.h"
#include "tests/support/built_paths.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/machine_program.h"
#include "tests/support/small_file_system.h"

namespace {


// Why the machine cannot run inside nbdkit here ("" when it can).
std::string in_process_unavailable() {
    if (std::string why = nbd_tests_unavailable(); !why.empty()) {
        return why;
    }
#ifdef VELKOR_NBD_IN_PROCESS
    return "";
#else
    return "a sanitizer build's NBD plugin reaches velkor-sim over its socket only";
#endif
}

// What the state directory's log holds of its last run.
std::string last_run(const std::string& log) {
    size_t at = log.rfind("==== run began");
    return at == std::string::npos ? "" : log.substr(at);
}

class NbdInProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = in_process_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
        program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
        ASSERT_EQ(format.status, 0) << format.err << machine_.log();
        ASSERT_EQ(machine_.wait_for_disk(), "");
        ASSERT_EQ(machine_.stop(SIGTERM), 0) << machine_.output();
    }

    // nbdkit with the machine inside it on the test's state directory.
    void serve() {
        nbd_.reset();
        std::filesystem::remove(base_ + "/nbd.sock");
        const std::string log = base_ + "/nbdkit" + std::to_string(++starts_) + ".out";
        nbd_ = std::make_unique<NbdkitServer>(
            velkor_nbd_plugin, std::vector<std::string>{"disk=dov0", "state=" + state_, "cards=1", "small-cards=yes"},
            base_ + "/nbd.sock", log);
        ASSERT_TRUE(nbd_->ready()) << nbd_->output();
    }
    tool_result qemu_io(const std::vector<std::string>& commands) {
        std::vector<std::string> args = {"-f", "raw"};
        for (const std::string& c : commands) {
            args.push_back("-c");
            args.push_back(c);
        }
        args.push_back(nbd_->uri());
        return run_tool("qemu-io", args, base_ + "/qemu-io.out");
    }

    machine_program machine_{"velkor-nbd-in-process"};
    const std::string& base_ = machine_.base();
    const std::string& state_ = machine_.state();
    int starts_ = 0;
    std::unique_ptr<NbdkitServer> nbd_;
};

TEST_F(NbdInProcessTest, WritesReadBackAfterAnOrderlyStopAndANewStart) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // Transfers larger than the adapter's largest, and one trimmed range.
    auto r = qemu_io({"write -P 0xa5 0 3M", "write -P 0x5a 5M 192k", "write -P 0x3c 7680 1024", "discard 4M 1M",
                      "flush"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(nbd_->stop(SIGTERM), 0) << nbd_->output();
    // The stop was orderly: the card saved its metadata, the directory says so.
    EXPECT_EQ(read_file(state_ + "/lock").rfind("stopped cleanly", 0), 0u) << read_file(state_ + "/lock");
    EXPECT_NE(last_run(machine_.log()).find("run stopped cleanly"), std::string::npos) << machine_.log();

    ASSERT_NO_FATAL_FAILURE(serve());
    r = qemu_io({"read -P 0xa5 0 7680", "read -P 0x3c 7680 1024", "read -P 0xa5 8704 3137024", "read -P 0 4M 1M",
                 "read -P 0x5a 5M 192k"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    const std::string run = last_run(machine_.log());
    EXPECT_NE(run.find("previous run stopped cleanly"), std::string::npos) << run;
    EXPECT_EQ(run.find("unclean shutdown"), std::string::npos) << run;
}

TEST_F(NbdInProcessTest, AFlushedWriteOutlastsAKillOfNbdkit) {
    ASSERT_NO_FATAL_FAILURE(serve());
    auto r = qemu_io({"write -P 0x77 1M 2M", "flush"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(nbd_->stop(SIGKILL), -1);
    EXPECT_EQ(read_file(state_ + "/lock").rfind("running", 0), 0u) << read_file(state_ + "/lock");

    ASSERT_NO_FATAL_FAILURE(serve());
    r = qemu_io({"read -P 0x77 1M 2M"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    const std::string run = last_run(machine_.log());
    EXPECT_NE(run.find("previous run did not stop cleanly"), std::string::npos) << run;
}

TEST_F(NbdInProcessTest, ToolsReachTheMachineInsideNbdkitAndVelkorSimKeepsOff) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // The socket is there once the machine has booted.
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_socket(machine_.socket()); })) << nbd_->output();
    program_outcome kinfo = machine_.run(kandrel_program, {"/dev/dov0", "nand_dev/bus_id"});
    EXPECT_EQ(kinfo.status, 0) << kinfo.err;
    EXPECT_EQ(kinfo.out, "0000:03:00.0\n") << kinfo.err;
    // The block clients and the tools at once.
    auto r = qemu_io({"write -P 0x42 0 64k", "read -P 0x42 0 64k"});
    EXPECT_EQ(r.status, 0) << r.output;
    // A machine program on the same directory touches nothing.
    std::string why = machine_.start({"--cards", "1", "--small-cards"}, "second");
    EXPECT_NE(why, "");
    EXPECT_NE(machine_.errors().find("is in use by another machine"), std::string::npos) << machine_.errors();
    r = qemu_io({"read -P 0x42 0 64k"});
    EXPECT_EQ(r.status, 0) << r.output;
}

// A blank card's disk is not there when nbdkit starts: nbdkit keeps serving the machine, refuses
// clients, and serves the disk once the card is formatted through the machine's socket.
TEST(NbdInProcessBlankCardTest, TheDiskIsServedOnceTheCardIsFormattedThroughTheSocket) {
    if (std::string why = in_process_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    machine_program dir("velkor-nbd-blank");
    NbdkitServer nbd(velkor_nbd_plugin, {"disk=dov0", "state=" + dir.state(), "cards=1", "small-cards=yes"},
                     dir.base() + "/nbd.sock", dir.base() + "/nbdkit.out");
    ASSERT_TRUE(nbd.ready()) << nbd.output();
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_socket(dir.socket()); })) << nbd.output();
    auto r = run_tool("qemu-io", {"-f", "raw", "-c", "read 0 4k", nbd.uri()}, dir.base() + "/before.out");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(nbd.output().find("velkor: dov0 is not there yet"), std::string::npos) << nbd.output();

    program_outcome format = dir.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err << nbd.output();
    ASSERT_EQ(dir.wait_for_disk(), "");
    r = run_tool("qemu-io", {"-f", "raw", "-c", "write -P 0x19 0 1M", "-c", "read -P 0x19 0 1M", nbd.uri()},
                 dir.base() + "/after.out");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    EXPECT_EQ(nbd.stop(SIGTERM), 0) << nbd.output();
}

// A state directory whose file system fills up while nbdkit serves: the stop saves neither the
// card's metadata nor the registry, names both in nbdkit's log all the same, and the lock file's
// last word says what was not saved, as velkor-sim's stop does.
TEST(NbdInProcessFullStateTest, TheStopOnAFullStateDirectoryNamesTheCardAndTheRegistry) {
    if (std::string why = in_process_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    machine_program dir("velkor-nbd-full-state");
    small_file_system state_file_system(dir.state());
    if (!state_file_system.error().empty()) {
        GTEST_SKIP() << state_file_system.error();
    }
    {
        NbdkitServer nbd(velkor_nbd_plugin, {"disk=dov0", "state=" + dir.state(), "cards=1", "small-cards=yes"},
                         dir.base() + "/nbd.sock", dir.base() + "/nbdkit.out");
        ASSERT_TRUE(nbd.ready()) << nbd.output();
        ASSERT_TRUE(eventually([&] { return std::filesystem::is_socket(dir.socket()); })) << nbd.output();
        program_outcome format = dir.run(pavformat_program, {"--quiet", "--attach", "dov0"});
        ASSERT_EQ(format.status, 0) << format.err << nbd.output();
        ASSERT_EQ(dir.wait_for_disk(), "");
        ASSERT_TRUE(state_file_system.fill("filler"));
        nbd.stop(SIGTERM);
        const std::string said = nbd.output();
        EXPECT_NE(said.find("velkor: the machine on " + dir.state() + " did not stop cleanly: the registry was not "
                            "saved: "),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("dov0 at 0000:03:00.0: its metadata were not saved at the stop"), std::string::npos)
            << said;
    }
    const std::string lock = read_file(dir.state() + "/lock");
    EXPECT_EQ(lock.rfind("stopped at ", 0), 0u) << lock;
    EXPECT_NE(lock.find(" without saving the registry (registry.txt is as its last save left it) or the metadata "
                        "of dov0 at 0000:03:00.0 (the next start rescans)\n"),
              std::string::npos)
        << lock;
}

// Parameters that cannot work stop nbdkit at once, with the line that says why.
TEST(NbdInProcessParameterTest, ParametersThatCannotWorkAreRefusedWithALine) {
    if (std::string why = in_process_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    machine_program dir("velkor-nbd-refused");
    const std::string state = dir.state();
    struct refusal {
        std::vector<std::string> parameters;
        std::string line;
    };
    const std::vector<refusal> refusals = {
        {{"disk=dov0", "state=" + state, "socket=" + dir.socket()},
         "velkor: state=DIR runs the machine in nbdkit and socket=PATH reaches one running apart: give one of them"},
        {{"disk=dov0", "cards=1"}, "velkor: cards= and small-cards= go with state=DIR"},
        {{"disk=dov0", "state=" + state, "cards=x"}, "velkor: cards= must be a number from 0 to 16, not \"x\""},
        {{"disk=dov0", "state=" + state, "cards=17"}, "velkor: cards= must be a number from 0 to 16, not \"17\""},
        {{"disk=dov0", "state=" + state, "cards=-1"}, "velkor: cards= must be a number from 0 to 16, not \"-1\""},
        {{"disk=dov0", "state=" + state, "small-cards=perhaps"}, "velkor: small-cards= must be yes or no, not \"perhaps\""},
        {{"disk=dov0", "state="}, "velkor: state= needs a directory"},
        {{"disk=dov0", "state=" + state + "/" + std::string(100, 'd')}, "too long for a socket address"},
        {{"disk=dov0", "cores=2"}, "velkor: unknown parameter 'cores' (disk=NAME, socket=PATH or state=DIR)"},
        {{"state=" + state}, "velkor: disk=NAME is needed"},
    };
    int n = 0;
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.line);
        const std::string at = dir.base() + "/nbd" + std::to_string(++n);
        NbdkitServer nbd(velkor_nbd_plugin, r.parameters, at + ".sock", at + ".out");
        EXPECT_NE(nbd.wait_end(60), 0);
        EXPECT_NE(nbd.output().find(r.line), std::string::npos) << nbd.output();
    }
    // None of them touched the state directory.
    EXPECT_FALSE(std::filesystem::exists(state));

    // A directory a machine program holds.
    ASSERT_EQ(dir.start({"--cards", "0"}), "");
    NbdkitServer held(velkor_nbd_plugin, {"disk=dov0", "state=" + state, "cards=0"}, dir.base() + "/held.sock",
                      dir.base() + "/held.out");
    EXPECT_NE(held.wait_end(120), 0);
    EXPECT_NE(held.output().find("velkor: the machine on " + state + " cannot start: " + state +
                                 " is in use by another machine"),
              std::string::npos)
        << held.output();
    EXPECT_TRUE(dir.running());
}

// nbdkit started as the user starts it, in the background: a state directory it cannot use stops
// it before it forks, with its line on the terminal and a failure status, leaving no NBD socket
// behind and the directory's files as they were. It used to exit 0 in silence, its child failing
// in the background and clients meeting a dead socket.
TEST(NbdInProcessParameterTest, InTheBackgroundAStateDirectoryItCannotUseFailsBeforeItForks) {
    if (std::string why = in_process_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    machine_program dir("velkor-nbd-background");
    // A card's media, made by a boot.
    ASSERT_EQ(dir.start({"--cards", "1", "--small-cards"}), "");
    ASSERT_EQ(dir.stop(SIGTERM), 0) << dir.output();
    const std::string state = dir.state();
    const std::string media = state + "/card0.media";
    const auto media_size = std::filesystem::file_size(media);
    struct unusable {
        const char* what;
        std::function<void()> make;
        std::string line;
    };
    const std::vector<unusable> cases = {
        {"held by a machine program", [&] { ASSERT_EQ(dir.start({"--cards", "0"}, "holder"), ""); },
         state + " is in use by another machine (running since "},
        {"a media file cut short", [&] { std::filesystem::resize_file(media, media_size / 2); },
         "refusing to start: the media of card 0 do not load: card media file " + media},
        {"a registry that does not load",
         [&] {
             std::filesystem::resize_file(media, media_size);
             std::ofstream(state + "/registry.txt", std::ios::app) << "[\\Registry\\Machine\n";
         },
         "refusing to start: the registry does not load: " + state + "/registry.txt:"},
        {"no socket where the socket goes",
         [&] {
             std::filesystem::remove(state + "/registry.txt");
             std::filesystem::create_directory(state + "/machine.sock");
         },
         "cannot serve: " + state + "/machine.sock is there and is not a socket"},
    };
    int n = 0;
    for (const unusable& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const std::string at = dir.base() + "/bg" + std::to_string(++n);
        // Its pid file names the process that went to the background, if one ever did.
        pid_t nbdkit = spawn_program(find_tool("nbdkit").c_str(),
                                     {"-P", at + ".pid", "--unix", at + ".sock", velkor_nbd_plugin, "disk=dov0",
                                      "state=" + state, "cards=1", "small-cards=yes"},
                                     at + ".out", at + ".err");
        EXPECT_EQ(wait_exit_code(nbdkit, 120), 1);
        EXPECT_NE(read_file(at + ".err").find("velkor: the machine on " + state + " cannot start: " + c.line),
                  std::string::npos)
            << read_file(at + ".err");
        EXPECT_FALSE(std::filesystem::exists(at + ".sock"));
        if (std::string pid = read_file(at + ".pid"); !pid.empty()) {
            ::kill(std::stoi(pid), SIGKILL);
            ADD_FAILURE() << "nbdkit went to the background";
        }
        if (dir.running()) {
            EXPECT_EQ(dir.stop(SIGTERM), 0);
        }
    }
    EXPECT_EQ(std::filesystem::file_size(media), media_size);
}

}  // namespace
