// milgrath and tesselk as their users run them: each a process of its own against velkor-sim,
// through the SDK bridge and the SDK library for this machine. The usage report against the
// driver's own odometer record, before and after the machine restarts; the boot settings set,
// shown, kept in the card across a restart, on every card with -a, and refused when the card
// cannot keep them, and by PCI address when the SDK cannot use the driver; the refusals (options,
// cards that are not there, no machine, a file that cannot be made or take the report, not an
// administrator, the verifier's question), the options an SDK of another version offers, and an
// interruption.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "sim/win32/win32.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_program.h"
#include "tools/common/device.h"

namespace {

using outcome = program_outcome;

struct odometer {
    uint64_t v[8];
};
const char* const odometer_keys[8] = {"origin_timestamp_secs",          "update_timestamp_secs",
                                      "lifetime_physical_bytes_written", "lifetime_logical_bytes_written",
                                      "lifetime_physical_bytes_read",    "lifetime_logical_bytes_read",
                                      "attach_secs",                     "first_use_timestamp_secs"};

class SdkToolsTest : public ::testing::Test {
  protected:
    void TearDown() override { stop_machine(); }

    void start_machine(int cards) {
        static int n = 0;
        ASSERT_EQ(machine_.start({"--cards", std::to_string(cards), "--small-cards"}, "machine" + std::to_string(++n)),
                  "");
    }
    // An orderly stop (the machine saves what it keeps).
    void stop_machine() { EXPECT_EQ(machine_.stop(), 0) << machine_.errors(); }

    // Runs `program` with `args` as a process of its own; `environment` pairs are set in it,
    // `input` is its standard input and `directory` (when given) its working directory.
    outcome run(const char* program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                const std::string& input = "", const std::string& directory = "") {
        pid_t pid = start(program, args, environment, input, directory);
        return finish(pid);
    }
    pid_t start(const char* program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                const std::string& input = "", const std::string& directory = "") {
        ++runs_;
        out_ = base_ + "/run" + std::to_string(runs_) + ".out";
        err_ = base_ + "/run" + std::to_string(runs_) + ".err";
        std::string in = base_ + "/run" + std::to_string(runs_) + ".in";
        {
            FILE* f = std::fopen(in.c_str(), "w");
            std::fputs(input.c_str(), f);
            std::fclose(f);
        }
        return spawn_program(program, args, out_, err_, [&] {
            ::setenv("VELKOR_SIM_SOCKET", socket_.c_str(), 1);
            for (const auto& e : environment) {
                ::setenv(e.first.c_str(), e.second.c_str(), 1);
            }
            std::freopen(in.c_str(), "r", stdin);
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
                _exit(126);
            }
        });
    }
    outcome finish(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_), read_file(err_)};
    }

    void format_card(const std::string& card) {
        outcome o = run(pavformat_program, {"--quiet", "--attach", card});
        ASSERT_EQ(o.status, 0) << o.err;
    }

    // Writes and reads back a few MiB on card 0's disk.
    void do_io() {
        ASSERT_EQ(machine_.wait_for_disk(), "");
        sim::machine::DiskClient client;
        ASSERT_TRUE(client.connect(socket_)) << client.error();
        uint64_t disk = 0, bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client.open("dov0", &disk, &bytes, &sector)) << client.error();
        constexpr uint32_t length = 1 << 20;
        std::vector<unsigned char> data(length, 0x3C), back(length);
        for (uint64_t i = 0; i < 3; i++) {
            ASSERT_TRUE(client.write(disk, i * length, data.data(), length)) << client.error();
        }
        ASSERT_TRUE(client.flush(disk)) << client.error();
        ASSERT_TRUE(client.read(disk, 0, back.data(), length)) << client.error();
        client.close(disk);
    }

    // Whether card N boots, as the card keeps it (tesselk's status line does not show it): the
    // settings record in cardN.settings, "BOOT" and then the flags (bit 1); none: the default, on.
    bool bootable(int card) {
        std::string area = read_file(machine_.state() + "/card" + std::to_string(card) + ".settings");
        if (area.size() < 5 || area.compare(0, 4, "BOOT") != 0) {
            return true;
        }
        return (area[4] & 0x2) != 0;
    }

    // The card's odometer record as the driver answers it, read by this process directly.
    odometer read_odometer(unsigned card) {
        sim::win32::use_socket(socket_);
        odometer o{};
        std::string path = "\\\\.\\dov" + std::to_string(card);
        HANDLE h = open_node(path.c_str(), 0);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(node_ioctl(h, PAV_IOCTL_GET_ODOMETER_DATA, o.v), 0);
            CloseHandle(h);
        }
        return o;
    }

    machine_program machine_{"velkor-sdk-tools"};
    const std::string& base_ = machine_.base();
    const std::string& socket_ = machine_.socket();
    std::string out_, err_;
    int runs_ = 0;
};

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors << "\n" << text;
    return root;
}

// The keys of the report's text in the order they appear, at each nesting level.
void expect_sorted_keys(const std::string& text, const Json::Value& root) {
    size_t last = 0;
    for (const std::string& key : root.getMemberNames()) {
        size_t at = text.find("\"" + key + "\" :");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key << " out of order";
        last = at;
    }
}

odometer figures(const Json::Value& report) {
    odometer o{};
    for (int i = 0; i < 8; i++) {
        o.v[i] = report["odometer"][odometer_keys[i]].asUInt64();
    }
    return o;
}

const std::string tag_prefix = "4.2.2.1144 Harnock@";

}  // namespace

TEST_F(SdkToolsTest, MilgrathReportsTheCardsOdometerAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(start_machine(1));
    ASSERT_NO_FATAL_FAILURE(format_card("dov0"));
    ASSERT_NO_FATAL_FAILURE(do_io());

    odometer before = read_odometer(0);
    std::string file = base_ + "/report.json";
    time_t started = std::time(nullptr);
    outcome o = run(milgrath_program, {"dov0", file});
    odometer after = read_odometer(0);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    std::string text = read_file(file);
    Json::Value report = parse(text);
    ASSERT_TRUE(report.isObject());
    ASSERT_NO_FATAL_FAILURE(expect_sorted_keys(text, report));
    ASSERT_NO_FATAL_FAILURE(expect_sorted_keys(text, report["odometer"]));
    EXPECT_EQ(report.getMemberNames(),
              (std::vector<std::string>{"board_name", "host_name", "odometer", "pav_serial_number",
                                        "tavrin_version_string", "time", "time_epoc"}));
    EXPECT_EQ(report["odometer"].size(), 8u);
    // The styled writer's one-blank indent and its closing line end.
    EXPECT_EQ(text.rfind("{\n \"board_name\" : ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');

    // The figures are the driver's record (taken between two direct readings: attach time and
    // the update time move on their own).
    odometer reported = figures(report);
    for (int i = 0; i < 8; i++) {
        EXPECT_LE(before.v[i], reported.v[i]) << odometer_keys[i];
        EXPECT_LE(reported.v[i], after.v[i]) << odometer_keys[i];
    }
    EXPECT_GE(reported.v[3], 3u << 20) << "the host's writes";
    EXPECT_GT(reported.v[0], 0u);

    char host[64] = {};
    ::gethostname(host, 63);
    EXPECT_EQ(report["host_name"].asString(), host);
    EXPECT_EQ(report["tavrin_version_string"].asString().rfind(tag_prefix, 0), 0u);
    EXPECT_EQ(report["tavrin_version_string"].asString().size(), tag_prefix.size() + 12);
    EXPECT_NE(report["pav_serial_number"].asString(), "unknown");
    EXPECT_FALSE(report["pav_serial_number"].asString().empty());
    EXPECT_NE(report["board_name"].asString(), "");
    uint32_t epoc = report["time_epoc"].asUInt();
    EXPECT_GE(epoc, (uint32_t)started);
    EXPECT_LE(epoc, (uint32_t)std::time(nullptr));
    char when[32];
    time_t t = epoc;
    struct tm utc {};
    gmtime_r(&t, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S (UTC)", &utc);
    EXPECT_EQ(report["time"].asString(), when);

    // After the machine restarts the figures go on from where they were.
    stop_machine();
    ASSERT_NO_FATAL_FAILURE(start_machine(1));
    outcome again = run(milgrath_program, {"/dev/dov0"});
    ASSERT_EQ(again.status, 0) << again.err;
    odometer later = figures(parse(again.out));
    EXPECT_EQ(later.v[0], reported.v[0]) << "origin";
    EXPECT_EQ(later.v[7], reported.v[7]) << "first use";
    for (int i = 2; i < 7; i++) {
        EXPECT_GE(later.v[i], reported.v[i]) << odometer_keys[i];
    }
}

TEST_F(SdkToolsTest, MilgrathRefusals) {
    std::string usage_head = "Tavrin milgrath utility (v" + tag_prefix;
    std::string missing_file = base_ + "/no/such/dir/report.json";
    // Without a machine: the driver is not loaded, and the named file was made first.
    std::string early = base_ + "/early.json";
    outcome none = run(milgrath_program, {"dov0", early});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: Tavrin-io driver not loaded.\n       The driver is not loaded (no machine answers at " +
                            socket_ + ").\n");
    EXPECT_TRUE(std::filesystem::exists(early));
    EXPECT_EQ(read_file(early), "");

    ASSERT_NO_FATAL_FAILURE(start_machine(1));
    struct row {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
        std::string err_prefix;
    };
    const row rows[] = {
        {"no operand", {}, 2, "", "Error: Wrong number of arguments.\n\n" + usage_head},
        {"three operands", {"dov0", "a.json", "b.json"}, 2, "", "Error: Wrong number of arguments.\n\n" + usage_head},
        {"an unknown option", {"-x", "dov0"}, 2, "", ""},
        {"help", {"-h"}, 0, usage_head, ""},
        {"version", {"--version"}, 0, tag_prefix, ""},
        {"a file that cannot be made", {"dov0", missing_file}, 1, "", "Error: Cannot save to file '" + missing_file + "'.\n"},
        // A file that takes no report: its write or its flush fails, never silently.
        {"a file that cannot take the report", {"dov0", "/dev/full"}, 1, "",
         "Error: Cannot write the report: No space left on device\n"},
        // The step's own line, then the library's message.
        {"no such card", {"dov7"}, 3, "", "Error: Unable to open dov7: Device not found.\n       Device not found.\n"},
        {"not a card's name", {"sda"}, 3, "", "Error: Unable to open sda: Device not found.\n       Device not found.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        outcome o = run(milgrath_program, r.args);
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(o.out.rfind(r.out_prefix, 0), 0u) << o.out;
        EXPECT_EQ(o.err.rfind(r.err_prefix, 0), 0u) << o.err;
        if (r.status != 2) {
            EXPECT_EQ(o.err, r.err_prefix) << "all it says";
        }
    }
    // The option parser's line, the tool's, then the usage.
    for (const auto& [option, line] :
         {std::pair<std::string, std::string>{"-x", "Unknown option -- x\nInvalid option x\n"},
          {"--bogus", "Unknown option -- bogus\nInvalid option ?\n"}}) {
        outcome unknown = run(milgrath_program, {option, "dov0"});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.err.rfind(line + usage_head, 0), 0u) << unknown.err;
    }
}

TEST_F(SdkToolsTest, TesselkSetsTheBootSettingsThatSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(start_machine(2));
    const std::string log = base_ + "/execution.log";
    const std::string banner = "WARNING: DO NOT TURN OFF POWER OR RUN ANY VELKOR UTILITIES WHILE THIS OPERATION IS IN "
                               "PROGRESS\n  Please wait...this could take a while\n\n";
    const std::string reboot = "\nReboot to enable configuration changes.\n\n";
    outcome status = run(tesselk_program, {});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n"
                          "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
    EXPECT_EQ(status.err, "");

    outcome set = run(tesselk_program, {"-u", "deactivate", "--terse-uefi-msgs", "on", "dov0"},
                      {{"VELKOR_SIM_EXECUTION_STATE_LOG", log}});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, banner +
                           "dov0: Deactivate UEFI driver - Success\n"
                           "dov0: Enable terse UEFI init messages - Success\n" +
                           reboot);
    EXPECT_EQ(set.err, "");
    EXPECT_EQ(read_file(log), "SetThreadExecutionState 0x80000041\n");

    const std::string changed = "/dev/dov0 - UEFI Option ROM: Disabled, UEFI Terse Messages: On\n"
                                "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n";
    EXPECT_EQ(run(tesselk_program, {}).out, changed);

    // A setting the card cannot keep (its settings file's disk full) is no success: the card
    // reads back what it keeps, the change fails, and the machine's log says why.
    const std::string settings = machine_.state() + "/card1.settings";
    // The reason is the true one, and the new copy cut short is not left behind.
    ASSERT_EQ(::symlink("/dev/full", (settings + ".new").c_str()), 0);
    outcome full = run(tesselk_program, {"-b", "off", "dov1"});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(settings + ".new")));
    ::unlink((settings + ".new").c_str());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.out.find("Success"), std::string::npos) << full.out;
    EXPECT_EQ(full.err, "dov1: Disable boot - Error: Failed to read from or write to the device. The card did not "
                        "keep the settings written (the machine's log says why, such as no space left where it keeps "
                        "them).\n");
    EXPECT_NE(machine_.log().find("card settings file " + settings +
                                  ": writing failed: No space left on device; the card keeps its previous settings"),
              std::string::npos)
        << machine_.log();
    EXPECT_EQ(run(tesselk_program, {}).out, changed);
    EXPECT_TRUE(bootable(1));
    stop_machine();
    ASSERT_NO_FATAL_FAILURE(start_machine(2));
    EXPECT_EQ(run(tesselk_program, {}).out, changed) << "after the restart";

    // Every card, and quiet: nothing printed, the settings taken.
    outcome all = run(tesselk_program, {"-a", "-q", "-b", "off", "-t", "off", "-u", "activate"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "");
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(run(tesselk_program, {"-a"}).out,
              "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n"
              "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
    EXPECT_FALSE(bootable(0));
    EXPECT_FALSE(bootable(1));

    // Booting enabled again on one card, named by its PCI address as the boot log prints it; and
    // off again, named by its control device.
    outcome boot = run(tesselk_program, {"-b", "on", "0000:04:00.0"});
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_EQ(boot.out, banner + "0000:04:00.0: Enable boot - Success\n" + reboot);
    EXPECT_EQ(run(tesselk_program, {"04:00.0"}).out,
              "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
    EXPECT_TRUE(bootable(1));
    EXPECT_EQ(run(tesselk_program, {"dov0"}).out,
              "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n")
        << "the other card as it was";
    EXPECT_FALSE(bootable(0)) << "the other card as it was";
    outcome off = run(tesselk_program, {"--bootable", "off", "/dev/dov1"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(run(tesselk_program, {"dov1"}).out,
              "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
    EXPECT_FALSE(bootable(1));

    // A repeated option counts as an action of its own: the last argument is taken, and the
    // empty slot it leaves in the list is reported as an unhandled operation.
    outcome twice = run(tesselk_program, {"-t", "off", "-t", "on", "dov1"});
    EXPECT_EQ(twice.status, 1) << twice.err;
    EXPECT_EQ(twice.out, banner + "dov1: Enable terse UEFI init messages - Success\n" + reboot);
    EXPECT_EQ(twice.err, "Error: Unhandled operation '0'.\n"
                         "dov1: Unhandled operation - Error: This capability is not currently implemented.\n");
    EXPECT_EQ(run(tesselk_program, {"dov1"}).out,
              "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: On\n");

    // Four actions, however they repeat, are too many: refused, nothing changed.
    outcome many = run(tesselk_program, {"-u", "activate", "-b", "on", "-t", "on", "-b", "off", "dov0"});
    EXPECT_EQ(many.status, 2);
    EXPECT_EQ(many.out, "");
    EXPECT_EQ(many.err, "Error: Too many actions specified.\n");
    EXPECT_EQ(run(tesselk_program, {"dov0"}).out,
              "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n");
    EXPECT_FALSE(bootable(0));
}

// An SDK that cannot use the driver (the SDK library for this machine told so): it opens no card
// by name, the bridge's sdk object finds the driver not compatible, and tesselk reaches the cards by
// PCI address. A card named by its address is found, shown and changed, and every card is walked by
// address; a control device's name, or an address no card has, names none.
TEST_F(SdkToolsTest, TesselkReachesTheCardsByPciAddressWhenTheDriverIsNotUsable) {
    ASSERT_NO_FATAL_FAILURE(start_machine(2));
    const std::vector<std::pair<std::string, std::string>> by_address = {{"VELKOR_SDK_BY_ADDRESS_ONLY", "1"}};
    const std::string banner = "WARNING: DO NOT TURN OFF POWER OR RUN ANY VELKOR UTILITIES WHILE THIS OPERATION IS IN "
                               "PROGRESS\n  Please wait...this could take a while\n\n";
    // The not-found lines: the second one's blanks as long as the name and its ": ".
    auto not_found = [](const std::string& name) {
        return name + ": Error: Either device was not found or it does not support this operation.\n" +
               std::string(name.size() + 2, ' ') +
               "       Check the device name again and ensure the device name matches the driver loaded state.\n";
    };
    struct row {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const row rows[] = {
        {"a card's status", {"0000:04:00.0"}, 0, "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n", ""},
        {"a card changed", {"-u", "deactivate", "-t", "on", "0000:03:00.0"}, 0,
         banner + "0000:03:00.0: Deactivate UEFI driver - Success\n0000:03:00.0: Enable terse UEFI init messages - "
                  "Success\n\nReboot to enable configuration changes.\n\n",
         ""},
        {"every card", {}, 0,
         "/dev/dov0 - UEFI Option ROM: Disabled, UEFI Terse Messages: On\n"
         "/dev/dov1 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n",
         ""},
        {"a control device's name", {"dov0"}, 3, "", not_found("dov0")},
        {"an address no card has", {"0000:09:00.0"}, 3, "", not_found("0000:09:00.0")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        outcome o = run(tesselk_program, r.args, by_address);
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, r.err);
    }
    // The change reached the card: read back by name, with the driver usable.
    EXPECT_EQ(run(tesselk_program, {"dov0"}).out, "/dev/dov0 - UEFI Option ROM: Disabled, UEFI Terse Messages: On\n");
}

// tesselk on an SDK of another version (the bridge tests' stand-in, placed where the bridge looks
// first): below 4.2.0 no option is offered, not even help; the help shows its option lines as the
// SDK's version is when the help is printed, not as it was when the options were read.
TEST_F(SdkToolsTest, TesselkOffersItsOptionsByTheSdksVersion) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(base_) / "other-sdk";
    fs::create_directories(root / "x64_SDK_Release");
    fs::create_directories(root / "work");
    fs::copy_file(fs::path(fake_sdk_dir) / "gen4" / "zelt_4.dll", root / "x64_SDK_Release" / "zelt_4.dll");
    const std::string refused =
        "Error: This utility is not supported with the Corvane hardware/software present on this system.\n"
        "       Please refer to documentation.\n";
    const std::string usage_end = "usage: tesselk [<options>] <dev> ...\n";
    struct row {
        const char* what;
        const char* conf;
        std::vector<std::string> args;
        int status;
        bool option_lines;  // the help's lines of the options
        std::string err;
    };
    const row rows[] = {
        {"4.1.0", "major 4 minor 1 micro 9", {"-u", "activate", "dov0"}, 2, false, refused},
        {"4.1.0, help", "major 4 minor 1 micro 9", {"-h"}, 2, false, refused},
        {"4.2.0, help", "major 4 minor 2 micro 0", {"-h"}, 0, true, ""},
        // The SDK answers 4.2.0 to the sdk objects of the bridge's start, of the driver check and of
        // the options (each finds a card first), 4.1.0 to the help's.
        {"4.2.0, then 4.1.0", "major 4 minor 2 micro 0 later_after 3 later_minor 1", {"-h"}, 0, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::ofstream(root / "x64_SDK_Release" / "zelt_4.dll.conf") << r.conf;
        outcome o = run(tesselk_program, r.args, {}, "", (root / "work").string());
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(o.err, r.err);
        if (r.status != 0) {
            EXPECT_EQ(o.out, "");
            continue;
        }
        EXPECT_EQ(o.out.rfind("Tavrin tesselk utility (" + tag_prefix, 0), 0u) << o.out;
        const size_t end = o.out.find(usage_end);
        ASSERT_NE(end, std::string::npos) << o.out;
        EXPECT_EQ(o.out.size() > end + usage_end.size(), r.option_lines) << o.out;
        EXPECT_EQ(o.out.find(" Options:\n") != std::string::npos, r.option_lines) << o.out;
    }
}

TEST_F(SdkToolsTest, TesselkRefusals) {
    // Without a machine the driver is not loaded.
    outcome none = run(tesselk_program, {"-u", "activate", "dov0"});
    EXPECT_EQ(none.status, 13);
    EXPECT_EQ(none.err, "Error: The Corvane driver is required for this OS but is not currently loaded.\n"
                        "       Make sure the correct driver and utilities packages are installed,\n"
                        "          load the Corvane driver, and try again.\n");

    ASSERT_NO_FATAL_FAILURE(start_machine(1));
    const std::string denied = std::string("Access Denied. Administrator permissions are needed to run ") +
                               tesselk_program + ".\nUse an administrator command prompt to run this application.\n";
    const std::string verifier =
        "\nWarning: Driver Verifier is currently enabled and continuing with this operation may take a VERY long "
        "time. Consider disabling Driver Verifier before proceeding.\n";
    const std::string question = "Do you wish to continue [y/n]? ";
    const std::string status_line = "/dev/dov0 - UEFI Option ROM: Enabled, UEFI Terse Messages: Off\n";
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string input;
        int status;
        std::string out;
        std::string err;
    };
    const row rows[] = {
        {"not an administrator", {"-u", "deactivate", "dov0"}, {{"VELKOR_SIM_USER", "user"}}, "", 4, "", denied},
        {"not an administrator asking for help", {"-h"}, {{"VELKOR_SIM_USER", "user"}}, "", 4, "", denied},
        {"a locked service database", {"dov0"}, {{"VELKOR_SIM_USER", "locked"}}, "", 0, status_line, ""},
        {"the verifier answered no", {"-u", "deactivate", "dov0"}, {{"VELKOR_SIM_VERIFY_DRIVER_LEVEL", "3"}}, "n\n", 9,
         verifier + question, ""},
        {"the verifier and no answer", {"dov0"}, {{"VELKOR_SIM_VERIFY_DRIVER_LEVEL", "3"}}, "", 9, verifier + question,
         ""},
        {"the verifier asked again", {"dov0"}, {{"VELKOR_SIM_VERIFY_DRIVER_LEVEL", "0"}}, "maybe\nYes\n", 0,
         verifier + question + question + status_line, ""},
        {"a bad bootable argument", {"-b", "maybe", "dov0"}, {}, "", 2, "",
         "Error: incorrect argument for --bootable 'maybe'.\n       Valid arguments are 'on' or 'off'.\n"},
        {"a bad option-ROM argument", {"-u", "on", "dov0"}, {}, "", 2, "",
         "Error: incorrect argument for --uefi-option-rom 'on'.\n"
         "       Valid arguments are 'activate' or 'deactivate'.\n"},
        {"all and a device", {"-a", "dov0"}, {}, "", 2, "",
         "Error: Cannot specify --all and specific device(s) at the same time.\n"},
        {"an action without a device", {"-u", "activate"}, {}, "", 2, "",
         "Error: Must specify device(s) or use -a|--all for all devices, when performing an operation.\n"},
        {"an unknown option", {"-x", "dov0"}, {}, "", 2, "", "Unknown option -- x\nError: Invalid option x (0x78)\n"},
        {"an unknown long option", {"--bogus", "dov0"}, {}, "", 2, "",
         "Unknown option -- bogus\nError: Invalid option ? (0x3f)\n"},
        {"an option without its argument", {"-u"}, {}, "", 2, "",
         "Option requires an argument -- u\nError: Invalid option u (0x75)\n"},
        {"no such card", {"-u", "activate", "dov9"}, {}, "", 3,
         "WARNING: DO NOT TURN OFF POWER OR RUN ANY VELKOR UTILITIES WHILE THIS OPERATION IS IN PROGRESS\n"
         "  Please wait...this could take a while\n\n",
         "dov9: Error: Either device was not found or it does not support this operation.\n"
         "      " "       Check the device name again and ensure the device name matches the driver loaded state.\n"},
        {"no such card, quietly", {"-q", "-u", "activate", "dov9"}, {}, "", 3, "",
         "dov9: Error: Either device was not found or it does not support this operation.\n"
         "      " "       Check the device name again and ensure the device name matches the driver loaded state.\n"},
        {"a card and one that is not there", {"dov0", "dov5"}, {}, "", 3, status_line,
         "dov5: Error: Either device was not found or it does not support this operation.\n"
         "      " "       Check the device name again and ensure the device name matches the driver loaded state.\n"},
        {"version", {"-v"}, {}, "", 0, "", ""},
        {"a PCI address no card has", {"-u", "activate", "0000:09:00.0"}, {}, "", 3,
         "WARNING: DO NOT TURN OFF POWER OR RUN ANY VELKOR UTILITIES WHILE THIS OPERATION IS IN PROGRESS\n"
         "  Please wait...this could take a while\n\n",
         "0000:09:00.0: Error: Either device was not found or it does not support this operation.\n"
         "              " "       Check the device name again and ensure the device name matches the driver loaded state.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        outcome o = run(tesselk_program, r.args, r.environment, r.input);
        EXPECT_EQ(o.status, r.status) << o.err;
        if (std::string(r.what) == "version") {
            EXPECT_EQ(o.out.rfind(tag_prefix, 0), 0u) << o.out;
        } else {
            EXPECT_EQ(o.out, r.out);
        }
        EXPECT_EQ(o.err, r.err);
    }
    // Nothing the refused runs asked for was done.
    EXPECT_EQ(run(tesselk_program, {"dov0"}).out, status_line);

    // The help lists every option but -b, which it takes without a line of its own.
    outcome help = run(tesselk_program, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"   -a   ", "   -t <on|off>   ", "   -u <activate|deactivate>   ", "   -h   ", "   -q   ",
                               "   -v   "}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option << " in\n" << help.out;
    }
    EXPECT_EQ(help.out.find("-b"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("bootable"), std::string::npos) << help.out;
}

TEST_F(SdkToolsTest, TesselkCarriesOnThroughCtrlCAndCtrlBreak) {
    ASSERT_NO_FATAL_FAILURE(start_machine(1));
    const struct {
        int signal_number;  // Ctrl+C, and this system's break key for Ctrl+Break
        const char* setting;
        const char* action;
        const char* shown;
    } rows[] = {
        {SIGINT, "deactivate", "Deactivate UEFI driver", "Disabled"},
        {SIGQUIT, "activate", "Activate UEFI driver", "Enabled"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.signal_number);
        const std::string log = base_ + "/execution" + std::to_string(r.signal_number) + ".log";
        // The stand-in holds the run right after the handler is installed, until the signal.
        pid_t pid = start(tesselk_program, {"-u", r.setting, "dov0"},
                          {{"VELKOR_SIM_EXECUTION_STATE_LOG", log}, {"VELKOR_SIM_EXECUTION_STATE_PAUSE_MS", "120000"}});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(log).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(err_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, r.signal_number);
        outcome o = finish(pid);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out,
                  "WARNING: DO NOT TURN OFF POWER OR RUN ANY VELKOR UTILITIES WHILE THIS OPERATION IS IN PROGRESS\n"
                  "  Please wait...this could take a while\n\n"
                  "\nDo not interrupt configuration operation.\n"
                  "dov0: " + std::string(r.action) + " - Success\n"
                  "\nReboot to enable configuration changes.\n\n");
        EXPECT_EQ(run(tesselk_program, {"dov0"}).out,
                  "/dev/dov0 - UEFI Option ROM: " + std::string(r.shown) + ", UEFI Terse Messages: Off\n");
    }
}
