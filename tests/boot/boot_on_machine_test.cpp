// A machine whose cards bolverin attaches at boot: formatted, written, killed while it writes
// (the machine's power cut: its state directory keeps the media), bolverin registered by the
// co-installer; the next boot runs the BootExecute list and bolverin lists the card, counts
// down, attaches it with progress and asks for the restart, which is a clean stop; the boot
// after it finds every flushed write. Each machine runs in a process of its own, so that a kill
// is a real one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/control/control_codes.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/boot_execute.h"
#include "sim/machine/install.h"
#include "sim/machine/machine.h"
#include "sim/native/control.h"
#include "tests/boot/boot_screen.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_text.h"
#include "tests/support/disk_srb.h"
#include "tests/support/machine_format.h"

namespace {

constexpr UCHAR SCSI_READ10 = 0x28;
constexpr UCHAR SCSI_WRITE10 = 0x2A;
constexpr UCHAR SCSI_SYNCHRONIZE_CACHE10 = 0x35;
const char session_manager[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

std::vector<UCHAR> pattern(ULONG64 lba, ULONG count, UCHAR seed) {
    std::vector<UCHAR> bytes((size_t)count * 512);
    for (ULONG s = 0; s < count; s++) {
        for (ULONG i = 0; i < 512; i++) {
            bytes[(size_t)s * 512 + i] = (UCHAR)((lba + s) * 131 + i * 7 + seed * 59);
        }
    }
    return bytes;
}

// One machine on the state directory with one small card; what a phase does with it fails by text.
class BootRun {
  public:
    BootRun(const std::string& state, ULONG auto_attach, uint64_t read_ns = 0) {
        sim::machine::machine_options options;
        options.state_directory = state;
        machine_.emplace(options);
        sim::kernel::registry_set_dword(std::string(sim::machine::Machine::service_key("strovane")) + "\\Parameters",
                                        "AUTO_ATTACH", auto_attach);
        if (!NT_SUCCESS(machine_->load_drivers())) {
            fail("the drivers do not load");
            return;
        }
        sim::machine::card_options card;
        card.bus = 3;
        card.numa_node = 0;
        // As velkor-sim --small-cards plugs it, so that the program boots the same media.
        card.card.geometry.banks = 1;
        card.card.geometry.lanes = 6;
        card.card.geometry.planes = 1;
        card.card.geometry.eb_count = 16;
        card.card.timing.read_ns = read_ns;
        machine_->plug(card);
        if (!machine_->started(0)) {
            fail("the card does not start");
        }
        machine_->wait_for_relations(600000);
    }
    ~BootRun() { stop(); }
    void stop() {
        if (machine_) {
            if (file_ != nullptr) {
                machine_->close(file_);
                file_ = nullptr;
            }
            machine_->stop();
            machine_.reset();
        }
    }
    sim::machine::Machine& machine() { return *machine_; }
    const std::string& failure() const { return failure_; }
    void fail(const std::string& why) {
        if (failure_.empty()) failure_ = why;
    }
    void expect(bool ok, const std::string& why) {
        if (!ok) fail(why);
    }
    void format(ULONG64 sectors) {
        if (!NT_SUCCESS(machine_->open("\\\\.\\dov0", &file_))) {
            fail("no control device");
            return;
        }
        std::string failed = machine_format(*machine_, file_, sectors);
        if (!failed.empty()) fail(failed);
    }
    std::vector<WDFDEVICE> disks() { return sim::kmdf::child_devices(machine_->function_device(0)); }
    void write(ULONG64 lba, ULONG count, UCHAR seed, bool flush = false) {
        std::vector<WDFDEVICE> all = disks();
        if (all.empty()) {
            fail("no disk to write");
            return;
        }
        std::vector<UCHAR> data = pattern(lba, count, seed);
        locked_buffer locked(data.data(), (ULONG)data.size());
        srb_result r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, cdb_rw(SCSI_WRITE10, lba, count), data.data(),
                                (ULONG)data.size(), locked.mdl);
        expect(r.status == STATUS_SUCCESS && r.srb_status == SRB_STATUS_SUCCESS, "a write failed");
        if (flush) {
            r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, {SCSI_SYNCHRONIZE_CACHE10, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                         nullptr, 0, nullptr);
            expect(r.status == STATUS_SUCCESS, "the cache synchronisation failed");
        }
    }
    bool holds(ULONG64 lba, ULONG count, UCHAR seed) {
        std::vector<WDFDEVICE> all = disks();
        if (all.empty()) {
            fail("no disk to read");
            return false;
        }
        std::vector<UCHAR> data((size_t)count * 512, 0xEE);
        locked_buffer locked(data.data(), (ULONG)data.size());
        srb_result r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, cdb_rw(SCSI_READ10, lba, count), data.data(),
                                (ULONG)data.size(), locked.mdl);
        expect(r.status == STATUS_SUCCESS, "a read failed");
        return data == pattern(lba, count, seed);
    }
    // The BootExecute list run as at boot, with `keys` on the keyboard and the clock 20 times
    // real time (the countdown and the passes' waits take little real time).
    sim::machine::boot_execute_result boot(const std::string& keys) {
        sim::machine::boot_execute_options options;
        options.screen = std::getenv("VELKOR_BOOT_ECHO") != nullptr ? stderr : nullptr;  // to watch it
        options.keys = keys;
        options.clock_rate = 20;
        return sim::machine::run_boot_execute(*machine_, options);
    }

  private:
    std::optional<sim::machine::Machine> machine_;
    WDFFILEOBJECT file_ = nullptr;
    std::string failure_;
};

void write_until_killed(BootRun& m, int ready, UCHAR seed) {
    m.write(200, 32, seed, true);
    if (!m.failure().empty()) return;
    (void)!::write(ready, "ready", 5);
    for (ULONG64 lba = 4096;; lba = lba < 60000 ? lba + 64 : 4096) m.write(lba, 64, 9);
}

// Some 130 MiB of live data (seed 9, as the writes the kill cuts), beside the sectors the later
// phases read back: the log then spans several erase blocks, each of which the rescan after the
// kill reads and counts, and the clean stops that follow have to groom for their metadata's room.
void fill_log(BootRun& m) {
    for (ULONG64 lba = 4096; lba + 256 <= 280000 && m.failure().empty(); lba += 256) {
        if (lba + 256 <= 100000 || lba >= 100008) m.write(lba, 256, 9);
    }
}

// Whether the listing names the card on bus 3, slot 0, controller 0 with a serial of digits and
// capitals.
bool listed_with_serial(const std::string& screen) {
    const std::string head = "The following Velkor was improperly shut down [bus-slot-serial#-controller#]:\n\n[3-0-";
    size_t at = screen.find(head);
    if (at == std::string::npos) {
        return false;
    }
    size_t end = screen.find("-0]\n\n", at + head.size());
    if (end == std::string::npos || end == at + head.size()) {
        return false;
    }
    for (size_t i = at + head.size(); i < end; i++) {
        if (!std::isdigit((unsigned char)screen[i]) && !std::isupper((unsigned char)screen[i])) {
            return false;
        }
    }
    return true;
}

// The card's page read time while bolverin attaches after the kill: the rescan then takes
// seconds of machine time per erase block, whatever the host's load, and bolverin's half-second
// passes see it rise.
constexpr uint64_t rescan_read_ns = 4000000;

struct phase {
    const char* name;
    ULONG auto_attach;
    uint64_t read_ns;  // the card's page read time in machine nanoseconds
    void (*run)(BootRun& m, int ready, const std::string& state);
};

const phase phases[] = {
    {"format", 2, 0, [](BootRun& m, int, const std::string&) { m.format(300000); }},
    // Attached at start; written and flushed, then killed while it writes.
    {"kill", 2, 0,
     [](BootRun& m, int ready, const std::string&) {
         m.expect(m.disks().size() == 1, "not attached at start");
         m.write(0, 64, 1);
         m.write(100000, 8, 2, true);
         fill_log(m);
         write_until_killed(m, ready, 3);
     }},
    // After the kill the driver leaves the card to bolverin, which the co-installer registers.
    {"bolverin", 1, rescan_read_ns,
     [](BootRun& m, int, const std::string& state) {
         m.expect(m.disks().empty(), "attached although it did not stop cleanly");
         sim::machine::boot_execute_result first = m.boot("");
         m.expect(first.ran.empty() && first.skipped == std::vector<std::string>{"autocheck diskcheck *"},
                  "a program ran before bolverin was installed");
         sim::machine::run_coinstaller(state + "/system-drive");
         auto list = sim::kernel::registry_get(session_manager, "BootExecute");
         m.expect(list.has_value() && list->type == REG_MULTI_SZ && list->data.size() == (20 + 22 + 1) * 2,
                  "BootExecute is not bolverin's entry and the disk check");
         sim::kernel::clear_debug_lines();
         sim::machine::boot_execute_result boot = m.boot("space@4000");
         std::string screen = sim::native::screen();
         m.expect(boot.ran == std::vector<std::string>{"bolverin"}, "bolverin did not run");
         m.expect(listed_with_serial(screen), "no listing with the card's serial");
         m.expect(screen.find("\rStarting check in 15 seconds - press ESC to skip. ") != std::string::npos,
                  "no countdown");
         std::vector<int> shown = percentages_for(screen, "3-0-");
         m.expect(!shown.empty() && shown.back() == 100, "the progress does not end at 100");
         m.expect(std::is_sorted(shown.begin(), shown.end()), "the progress went back");
         // The rescan shows 20 to 100: before the 100 it rose in steps the passes saw.
         std::vector<int> rising;
         for (int percent : shown) {
             if (percent >= 20 && percent < 100 && (rising.empty() || rising.back() != percent)) {
                 rising.push_back(percent);
             }
         }
         m.expect(rising.size() >= 2, "the rescan's progress did not rise in steps");
         m.expect(screen.find("Consistency check finished.\n\nThe system is now restarting...\n") != std::string::npos,
                  "no restart said");
         m.expect(boot.restart && sim::native::reboot_requested(), "no restart asked for");
         for (const char* event : {"bolverin: starting", "bolverin: [3-0-", "bolverin: starting attach for [3-0-",
                                   "bolverin: 100%-[3-0-", "bolverin: rebooting", "bolverin: stopping"}) {
             m.expect(has_text(event), std::string("not in the driver's log: ") + event);
         }
         m.expect(has_text("unclean shutdown detected"), "no rescan");
     }},
    // The restart was a clean stop: the card attaches by itself and holds every flushed write.
    {"after", 1, 0,
     [](BootRun& m, int, const std::string&) {
         m.expect(m.disks().size() == 1, "not attached after the restart");
         m.expect(m.holds(200, 32, 3), "the flushed data is lost");
         m.expect(m.holds(0, 64, 1) && m.holds(100000, 8, 2), "older data is lost");
         sim::machine::boot_execute_result boot = m.boot("");
         m.expect(boot.ran == std::vector<std::string>{"bolverin"} && !boot.restart, "bolverin ran otherwise");
         m.expect(sim::native::screen().empty(), "bolverin showed something with no card to check");
         m.expect(has_text("bolverin: no unattached drives found"), "no 'no unattached drives' event");
     }},
    {"kill again", 1, 0, [](BootRun& m, int ready, const std::string&) { write_until_killed(m, ready, 4); }},
    // ESC in the countdown: the card stays detached and the boot goes on.
    {"escape", 1, 0,
     [](BootRun& m, int, const std::string&) {
         sim::machine::boot_execute_result boot = m.boot("esc@5000");
         m.expect(!boot.restart, "a restart after ESC");
         m.expect(sim::native::screen().find("Skipping Velkor consistency check...") != std::string::npos,
                  "no skipping line");
         m.expect(has_text("bolverin: skipping Velkor consistency check..."), "no skipping event");
         m.expect(m.disks().empty(), "attached after ESC");
     }},
    // The gate closed (the driver rescans by itself): bolverin ends at once.
    {"gate closed", 2, 0,
     [](BootRun& m, int, const std::string&) {
         m.expect(m.disks().size() == 1, "not attached by the driver");
         m.expect(m.holds(200, 32, 4), "the flushed data is lost");
         sim::kernel::clear_debug_lines();
         sim::machine::boot_execute_result boot = m.boot("");
         m.expect(boot.ran == std::vector<std::string>{"bolverin"} && !boot.restart, "bolverin ran otherwise");
         m.expect(sim::native::screen().empty(), "bolverin showed something");
         m.expect(!has_text("bolverin"), "bolverin wrote to the log");
     }},
};

class BootOnMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-boot-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        state_ = base;
    }
    void TearDown() override { std::filesystem::remove_all(state_); }

    // Runs phase `name` in a new process (this program again, running only BootOnMachinePhase.Run):
    // what failed, "" when nothing did; with `kill_when_ready` it is killed once the phase says so.
    std::string run(const std::string& name, bool kill_when_ready = false) {
        int fds[2];
        if (::pipe(fds) != 0) return "no pipe";
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; e++) env_text.push_back(*e);
        env_text.push_back("VELKOR_BOOT_PHASE=" + name);
        env_text.push_back("VELKOR_BOOT_STATE=" + state_);
        env_text.push_back("VELKOR_BOOT_READY=" + std::to_string(fds[1]));
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = "boot_tests";
        std::string filter = "--gtest_filter=BootOnMachinePhase.Run";
        char* argv[] = {program.data(), filter.data(), nullptr};
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, 1);
            ::execve("/proc/self/exe", argv, env.data());
            _exit(127);
        }
        ::close(fds[1]);
        std::string said;
        char buffer[512];
        for (;;) {
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, (size_t)n);
            if (kill_when_ready && said.rfind("ready", 0) == 0) {
                ::kill(child, SIGKILL);
                said = "ok";
                break;
            }
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (kill_when_ready) {
            bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            return killed ? (said == "ok" ? "" : said) : "not killed: " + said;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return said.empty() || said == "ok" ? "the phase's process ended with " + std::to_string(status) : said;
        }
        return said == "ok" ? "" : said;
    }

    // Boots velkor-sim on the state directory (one small card) and stops it: its exit code (-1
    // when it did not end within 4 minutes), its output to *out.
    int boot_program(const std::string& keys, std::string* out) {
        std::string out_path = state_ + "/program.out";
        std::string err_path = state_ + "/program.err";
        pid_t pid = spawn_program(velkor_sim_program, {"--state", state_, "--cards", "1", "--small-cards", "--boot-and-stop"},
                                  out_path, err_path, [&] {
                                      ::setenv("VELKOR_BOOT_KEYS", keys.c_str(), 1);
                                      ::setenv("VELKOR_BOOT_CLOCK_RATE", "20", 1);
                                  });
        int status = 0;
        for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited++) {
            if (waited == 240000) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            ::usleep(1000);
        }
        *out = read_file(out_path) + read_file(err_path);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string state_;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

}  // namespace

TEST_F(BootOnMachineTest, BolverinAttachesACardAfterAKillAndTheRestartKeepsItsData) {
    ASSERT_EQ(run("format"), "");
    ASSERT_EQ(run("kill", true), "");
    ASSERT_EQ(run("bolverin"), "");
    ASSERT_EQ(run("after"), "");
    ASSERT_EQ(run("kill again", true), "");
    ASSERT_EQ(run("escape"), "");
    // The machine program: bolverin's screen on the terminal (the card ESC left detached is still
    // due), the restart a clean stop and a new boot, where the card attaches by itself.
    std::string out;
    ASSERT_EQ(boot_program("space@4000", &out), 0) << out;
    // The screen's listing (the driver's log, on the terminal too, has the event's line).
    EXPECT_EQ(count_of(out, "The following Velkor was improperly shut down [bus-slot-serial#-controller#]:\n\n[3-1-"),
              1u)
        << out;
    EXPECT_NE(out.find("Consistency check finished.\n\nThe system is now restarting...\n"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "velkor-sim: restarting\n"), 1u) << out;
    EXPECT_NE(out.find("bolverin: no unattached drives found"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "velkor-sim: stopped, every pool tag back to zero"), 2u) << out;
    EXPECT_EQ(run("gate closed"), "");
}

// One phase of the test above, when that test runs this program for it (else skipped).
TEST(BootOnMachinePhase, Run) {
    const char* name = std::getenv("VELKOR_BOOT_PHASE");
    if (name == nullptr) {
        GTEST_SKIP() << "a phase of BootOnMachineTest, run by it in a process of its own";
    }
    const std::string state = std::getenv("VELKOR_BOOT_STATE");
    const int ready = std::atoi(std::getenv("VELKOR_BOOT_READY"));
    std::string failure = std::string("no phase ") + name;
    for (const phase& p : phases) {
        if (name != std::string(p.name)) continue;
        BootRun m(state, p.auto_attach, p.read_ns);
        if (m.failure().empty()) p.run(m, ready, state);
        failure = m.failure();
        if (!failure.empty()) {
            for (const std::string& line : sim::kernel::debug_texts()) std::fputs(line.c_str(), stderr);
        }
        m.stop();
        break;
    }
    const std::string said = failure.empty() ? "ok" : failure;
    (void)!::write(ready, said.data(), said.size());
    EXPECT_EQ(failure, "");
}
