// The driver's installation as a user runs it: velkor-sim --install on a state directory, the
// machine then killed before it ever stopped cleanly, and the next boot running bolverin from
// the BootExecute list the co-installer wrote: the card that did not stop cleanly is attached
// with its data. Installing again changes nothing; a registry whose BootExecute value the
// co-installer would leave alone is refused with the reason, and nothing is written.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

std::vector<char> pattern(size_t bytes, int seed) {
    std::vector<char> data(bytes);
    for (size_t i = 0; i < bytes; i++) {
        data[i] = (char)(i * 131 + i / 512 * 7 + seed * 59);
    }
    return data;
}

// Writes (and flushes) or reads back `data` at `offset` of the machine's disk dov0: "" when it
// went as asked, else what did not.
std::string on_disk(const std::string& socket, bool write, uint64_t offset, const std::vector<char>& data) {
    sim::machine::DiskClient client;
    uint64_t disk = 0;
    uint64_t bytes = 0;
    uint32_t sector = 0;
    if (!client.connect(socket) || !client.open("dov0", &disk, &bytes, &sector)) {
        return "no disk dov0: " + client.error();
    }
    if (write) {
        return client.write(disk, offset, data.data(), (uint32_t)data.size()) && client.flush(disk)
                   ? ""
                   : "the write failed: " + client.error();
    }
    std::vector<char> read(data.size());
    if (!client.read(disk, offset, read.data(), (uint32_t)read.size())) {
        return "the read failed: " + client.error();
    }
    return read == data ? "" : "the data read back differ";
}

const char bolverin_listed[] = "\"BootExecute\"=multi_sz:\"bolverin bolverin *\",\"autocheck diskcheck *\"";

TEST(InstallProgramTest, AfterAKillTheNextBootRunsBolverinWhichAttachesTheCardWithItsData) {
    machine_program m("velkor-install");
    // A new state directory: the install, then the boot, whose blank card bolverin lists and
    // the Escape key skips (a card not formatted yet is not attached either way).
    const std::vector<std::pair<std::string, std::string>> skip = {{"VELKOR_BOOT_KEYS", "esc@100"},
                                                                  {"VELKOR_BOOT_CLOCK_RATE", "20"}};
    ASSERT_EQ(m.start({"--cards", "1", "--small-cards", "--install"}, "install", machine_program::boot_seconds, skip),
              "");
    const std::string installed = m.output();
    EXPECT_NE(installed.find("velkor-sim: BootExecute: \"bolverin bolverin *\", \"autocheck diskcheck *\"\n"),
              std::string::npos)
        << installed;
    EXPECT_NE(installed.find("velkor-sim: AUTO_ATTACH (none) -> 1"), std::string::npos) << installed;
    EXPECT_NE(installed.find("velkor-sim: installed: " + m.state() + "/registry.txt saved\n"), std::string::npos)
        << installed;
    EXPECT_NE(read_file(m.state() + "/registry.txt").find(bolverin_listed), std::string::npos);

    program_outcome format = m.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err << m.log();
    ASSERT_EQ(m.wait_for_disk(), "");
    const std::vector<char> data = pattern(3 << 20, 6);
    ASSERT_EQ(on_disk(m.socket(), true, 5 << 20, data), "");
    // A power cut before the machine ever stopped cleanly: the install was saved when it ran.
    m.cut_power();

    ASSERT_EQ(m.start({"--cards", "1", "--small-cards"}, "after-kill", machine_program::boot_seconds,
                      {{"VELKOR_BOOT_KEYS", "space@1000"}, {"VELKOR_BOOT_CLOCK_RATE", "20"}}),
              "");
    const std::string boot = m.output();
    EXPECT_NE(boot.find("The following Velkor was improperly shut down [bus-slot-serial#-controller#]:\n\n[3-1-"),
              std::string::npos)
        << boot;
    EXPECT_NE(boot.find("100%-[3-1-"), std::string::npos) << boot;
    EXPECT_NE(boot.find("Consistency check finished.\n\nThe system is now restarting...\n"), std::string::npos)
        << boot;
    EXPECT_EQ(count_of(boot, "velkor-sim: restarting\n"), 1u) << boot;
    EXPECT_EQ(count_of(boot, "velkor-sim: installed"), 0u) << "the restart does not install again";
    EXPECT_NE(m.log().find("bolverin: starting attach for [3-1-"), std::string::npos) << m.log();
    EXPECT_NE(m.log().find("unclean shutdown detected"), std::string::npos) << "the attach rescanned";
    ASSERT_EQ(m.wait_for_disk(), "");
    EXPECT_EQ(on_disk(m.socket(), false, 5 << 20, data), "");
    EXPECT_EQ(m.stop(SIGTERM), 0) << m.errors();
}

TEST(InstallProgramTest, InstallingAgainChangesNothing) {
    machine_program m("velkor-install-again");
    const std::string registry = m.state() + "/registry.txt";
    program_outcome first = m.run(velkor_sim_program, {"--state", m.state(), "--cards", "0", "--install",
                                                       "--boot-and-stop"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string after_first = read_file(registry);
    EXPECT_NE(after_first.find(bolverin_listed), std::string::npos) << after_first;
    EXPECT_NE(after_first.find("\"AUTO_ATTACH\"=dword:00000001"), std::string::npos) << after_first;

    program_outcome again = m.run(velkor_sim_program, {"--state", m.state(), "--cards", "0", "--install",
                                                       "--boot-and-stop"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("velkor-sim: already installed: nothing changed\n"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(registry), after_first);
}

// What the co-installer reads, damaged: it would leave such a list alone without a word, so the
// install refuses it, names the file, the value and what is wrong, and writes nothing; the
// machine does not boot. A driver setting the user chose (no automatic attach) is kept by an
// install that goes through.
TEST(InstallProgramTest, ADamagedBootExecuteIsRefusedAndNothingIsWritten) {
    const std::string key = "[\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\n";
    std::string long_list = "\"BootExecute\"=multi_sz:";
    for (int i = 0; i < 16; i++) {
        long_list += std::string(i == 0 ? "" : ",") + "\"autocheck diskcheck " + std::to_string(i) + "\"";
    }
    struct damaged {
        std::string line;
        std::string reason;
    };
    const std::vector<damaged> cases = {
        {"\"BootExecute\"=sz:\"autocheck diskcheck *\"", "is a sz value (type 1), not the multi_sz list"},
        {"\"BootExecute\"=hex(7):61,00,62,00", "is not a well-formed multi_sz"},
        {"\"BootExecute\"=hex(7):61,00,00,00,00,00,62,00,00,00,00,00", "is not a well-formed multi_sz"},
        {long_list, "more than the 512 the co-installer reads"},
        {"\"BootExecute\"=multi_sz:\"autocheck diskcheck *", "the registry does not load: "},
    };
    for (const damaged& c : cases) {
        SCOPED_TRACE(c.line);
        machine_program m("velkor-install-damaged");
        std::filesystem::create_directories(m.state());
        const std::string registry = m.state() + "/registry.txt";
        const std::string text = key + c.line + "\n";
        std::ofstream(registry) << text;
        program_outcome r = m.run(velkor_sim_program, {"--state", m.state(), "--cards", "1", "--small-cards",
                                                       "--install", "--boot-and-stop"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("velkor-sim: cannot install: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(registry), std::string::npos) << r.err;
        EXPECT_EQ(read_file(registry), text);
        EXPECT_FALSE(std::filesystem::exists(m.state() + "/card0.media")) << "the machine booted";
        EXPECT_FALSE(std::filesystem::exists(m.state() + "/install-drive"));
        EXPECT_EQ(read_file(m.state() + "/lock"), "") << "no run was marked";
    }

    machine_program m("velkor-install-kept");
    std::filesystem::create_directories(m.state());
    std::ofstream(m.state() + "/registry.txt")
        << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\strovane\\Parameters]\n"
           "\"AUTO_ATTACH\"=dword:00000000\n";
    program_outcome r = m.run(velkor_sim_program, {"--state", m.state(), "--cards", "0", "--install",
                                                   "--boot-and-stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string after = read_file(m.state() + "/registry.txt");
    EXPECT_NE(after.find("\"AUTO_ATTACH\"=dword:00000000"), std::string::npos) << after;
    EXPECT_NE(after.find(bolverin_listed), std::string::npos) << after;
}

}  // namespace
