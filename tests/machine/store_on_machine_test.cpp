// A card's store on the machine, as a user meets it: formatted through its control device (the
// erase-block map written first on a blank card), attached by the card's child-list scan when
// the machine starts, its partition a disk of the card that takes SCSI reads and writes, its
// metadata saved when the machine stops; after a kill (the machine's power cut: its state
// directory keeps the media) the next start rescans the log and what was flushed reads back.
// Each machine runs in a process of its own, as velkor-sim does, so that a kill is a real one.
// The child-list scan's own cases (minimal mode, auto-attach off) run on a blank card.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/control/control_codes.h"
#include "driver/shell/ioctl_code.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "tests/support/disk_srb.h"

namespace {

constexpr UCHAR SCSI_READ10 = 0x28;
constexpr UCHAR SCSI_WRITE10 = 0x2A;
constexpr UCHAR SCSI_SYNCHRONIZE_CACHE10 = 0x35;
constexpr ULONG format_marker = 0xF0A3A73A;

bool has_text(const std::string& part) {
    for (const std::string& line : sim::kernel::debug_texts()) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// `count` sectors of 512 bytes that name each sector and `seed`.
std::vector<UCHAR> pattern(ULONG64 lba, ULONG count, UCHAR seed) {
    std::vector<UCHAR> bytes((size_t)count * 512);
    for (ULONG s = 0; s < count; s++) {
        for (ULONG i = 0; i < 512; i++) {
            bytes[(size_t)s * 512 + i] = (UCHAR)((lba + s) * 131 + i * 7 + seed * 59);
        }
    }
    return bytes;
}

// A card of 16 blocks of one bank (eight lanes on two planes): quick to format.
void small_card(sim::machine::card_options* card) {
    card->card.geometry.eb_count = 16;
    card->card.geometry.banks = 1;
}

// One machine on the state directory with one small card, as velkor-sim starts it (the driver
// rescans a card that did not stop cleanly); what a test does with it fails by text.
class MachineRun {
  public:
    explicit MachineRun(const std::string& state, ULONG auto_attach = 2) {
        sim::machine::machine_options options;
        options.state_directory = state;
        machine_.emplace(options);
        // Each run says how the card attaches at start, whatever an earlier run saved.
        sim::kernel::registry_set_dword(std::string(sim::machine::Machine::service_key("strovane")) + "\\Parameters",
                                        "AUTO_ATTACH", auto_attach);
        if (!NT_SUCCESS(machine_->load_drivers())) {
            fail("the drivers do not load");
            return;
        }
        sim::machine::card_options card;
        card.bus = 3;
        card.numa_node = 0;
        small_card(&card);
        machine_->plug(card);
        if (!machine_->started(0)) {
            fail("the card does not start");
        }
    }
    ~MachineRun() { stop(); }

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

    const std::string& failure() const { return failure_; }
    void fail(const std::string& why) {
        if (failure_.empty()) failure_ = why;
    }
    void expect(bool ok, const std::string& why) {
        if (!ok) fail(why);
    }

    // A control request to dov0: its completion status.
    NTSTATUS send(ULONG number, void* record) {
        if (file_ == nullptr && !NT_SUCCESS(machine_->open("\\\\.\\dov0", &file_))) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        ULONG code = 0;
        ULONG length = 0;
        pav_linux_to_ctl_code(number, &code, &length);
        ULONG_PTR information = 0;
        return machine_->device_control(file_, code, record, length, length, &information);
    }

    // The blank card's erase-block map written, then a format of `sectors` waited for.
    void format(ULONG64 sectors) {
        ULONG hold = 0;
        expect(send(PAV_IOCTL_SET_FLAG_4, &hold) == STATUS_SUCCESS, "the map's write hold is refused");
        UCHAR request[56] = {};
        ULONG size = 512;
        ULONG type = 1;
        std::memcpy(request, &size, 4);
        std::memcpy(request + 4, &type, 4);
        std::memcpy(request + 8, &sectors, 8);
        request[33] = 1;
        if (send(PAV_IOCTL_FORMAT, request) != STATUS_SUCCESS) {
            fail("the format is refused");
            return;
        }
        ULONG id = 0;
        std::memcpy(&id, request + 52, 4);
        for (int i = 0; i < 120000; i++) {
            ULONG status[10] = {};
            expect(send(PAV_IOCTL_GET_STATUS, status) == STATUS_SUCCESS, "the status request fails");
            if (status[1] == 1 && status[4] == format_marker && status[5] == id) {
                expect(status[6] == 0, "the format failed (" + std::to_string((LONG)status[6]) + ")");
                return;
            }
            usleep(1000);
        }
        fail("the format did not end");
    }

    // The card's disks.
    std::vector<WDFDEVICE> disks() { return sim::kmdf::child_devices(machine_->function_device(0)); }

    // Writes `count` sectors of `seed` at `lba` to the card's first disk (then synchronises its
    // cache when `flush`).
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
        expect(r.status == STATUS_SUCCESS && r.srb_status == SRB_STATUS_SUCCESS,
               "the write at " + std::to_string(lba) + " failed");
        if (flush) {
            r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, {SCSI_SYNCHRONIZE_CACHE10, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                         nullptr, 0, nullptr);
            expect(r.status == STATUS_SUCCESS, "the cache synchronisation failed");
        }
    }
    // Whether the first disk holds `count` sectors of `seed` at `lba`.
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
        expect(r.status == STATUS_SUCCESS, "the read at " + std::to_string(lba) + " failed");
        return data == pattern(lba, count, seed);
    }

  private:
    std::optional<sim::machine::Machine> machine_;
    WDFFILEOBJECT file_ = nullptr;
    std::string failure_;
};

// The phases of the test below, each run by a machine in a process of its own.
using phase_fn = void (*)(MachineRun& m, int ready);
struct phase {
    const char* name;
    phase_fn run;
};

// Writes `seed` at 200 and flushes, says "ready", then writes on until the process is killed.
void write_until_killed(MachineRun& m, int ready, UCHAR seed) {
    m.write(200, 32, seed, true);
    if (!m.failure().empty()) return;
    (void)!::write(ready, "ready", 5);
    for (ULONG64 lba = 4096;; lba = lba < 60000 ? lba + 64 : 4096) m.write(lba, 64, 9);
}

const phase phases[] = {
    // A blank card: formatted through its control device.
    {"format",
     [](MachineRun& m, int) {
         m.expect(m.disks().empty(), "a blank card has a disk");
         m.format(2000000);
         m.expect(has_text("dov0: Corvane format complete."), "no format message");
     }},
    // Started again: the scan attaches the card and its compatibility partition is a disk.
    {"attach",
     [](MachineRun& m, int) {
         m.expect(has_text("dov0: Attempting to load Velkor."), "no automatic attach");
         m.expect(has_text("Velkor was successfully loaded and attached to the system."), "not attached");
         m.expect(has_text("Creating compatibility Virtual Partition dov0."), "no compatibility partition");
         m.expect(m.disks().size() == 1, "not one disk");
         m.write(0, 64, 1);
         m.write(100000, 8, 2, true);
         m.expect(m.holds(0, 64, 1) && m.holds(100000, 8, 2), "the data does not read back");
     }},
    // Stopped and started: the metadata saved at the stop is loaded, the data is there.
    {"reload",
     [](MachineRun& m, int) {
         m.expect(has_text("Found metadata in EBs"), "the saved metadata is not loaded");
         m.expect(m.holds(0, 64, 1) && m.holds(100000, 8, 2), "the data is not kept across a stop");
     }},
    {"kill3", [](MachineRun& m, int ready) { write_until_killed(m, ready, 3); }},
    // With automatic attach refusing a rescan (auto_attach 1), the card stays detached until it
    // is attached by request, which rescans the log.
    {"request",
     [](MachineRun& m, int) {
         m.expect(has_text("Velkor failed to attach, error code -11."), "no rescan refused");
         m.expect(m.disks().empty(), "a disk without an attach");
         ULONG flags = 1;
         m.expect(m.send(PAV_IOCTL_ATTACH, &flags) == STATUS_SUCCESS, "the attach request fails");
         m.expect(has_text("unclean shutdown detected"), "no rescan");
         m.expect(m.disks().size() == 1, "no disk after the attach");
         m.expect(m.holds(200, 32, 3), "the flushed data is lost");
         m.expect(m.holds(0, 64, 1) && m.holds(100000, 8, 2), "older data is lost");
     }},
    {"kill4", [](MachineRun& m, int ready) { write_until_killed(m, ready, 4); }},
    // With auto_attach 2 the automatic attach rescans by itself.
    {"rescan",
     [](MachineRun& m, int) {
         m.expect(has_text("unclean shutdown detected"), "no rescan");
         m.expect(has_text("Velkor was successfully loaded and attached to the system."), "not attached");
         m.expect(m.holds(200, 32, 4), "the flushed data is lost");
         m.expect(m.holds(0, 64, 1) && m.holds(100000, 8, 2), "older data is lost");
     }},
};

class StoreOnMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-store-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        state_ = base;
    }
    void TearDown() override { std::filesystem::remove_all(state_); }

    // Runs phase `name` on a machine of the state directory in a new process (this program
    // again, running only StoreOnMachinePhase.Run): what failed, "" when nothing did. With
    // `kill_when_ready` the process is killed (SIGKILL) once the phase says it is ready.
    std::string run(const std::string& name, bool kill_when_ready = false, ULONG auto_attach = 2) {
        int fds[2];
        if (::pipe(fds) != 0) return "no pipe";
        // Everything the child needs is made before the fork: it only executes.
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; e++) env_text.push_back(*e);
        env_text.push_back("VELKOR_STORE_PHASE=" + name);
        env_text.push_back("VELKOR_STORE_STATE=" + state_);
        env_text.push_back("VELKOR_STORE_READY=" + std::to_string(fds[1]));
        env_text.push_back("VELKOR_STORE_AUTO_ATTACH=" + std::to_string(auto_attach));
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = "machine_tests";
        std::string filter = "--gtest_filter=StoreOnMachinePhase.Run";
        char* argv[] = {program.data(), filter.data(), nullptr};
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            int quiet = ::open("/dev/null", O_WRONLY);  // the phase's own test report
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

    std::string state_;
};

}  // namespace

TEST_F(StoreOnMachineTest, AFormattedCardAttachesAtStartKeepsItsDataAndRescansAfterAKill) {
    EXPECT_EQ(run("format"), "");
    EXPECT_EQ(run("attach"), "");
    EXPECT_EQ(run("reload"), "");
    // Killed while it writes: what was flushed before is on the media.
    EXPECT_EQ(run("kill3", true), "");
    EXPECT_EQ(run("request", false, 1), "");
    // Killed again.
    EXPECT_EQ(run("kill4", true), "");
    EXPECT_EQ(run("rescan"), "");
}

// One phase of the test above, when that test runs this program for it (else skipped).
TEST(StoreOnMachinePhase, Run) {
    const char* name = std::getenv("VELKOR_STORE_PHASE");
    if (name == nullptr) {
        GTEST_SKIP() << "a phase of StoreOnMachineTest, run by it in a process of its own";
    }
    const std::string state = std::getenv("VELKOR_STORE_STATE");
    const int ready = std::atoi(std::getenv("VELKOR_STORE_READY"));
    const ULONG auto_attach = (ULONG)std::atoi(std::getenv("VELKOR_STORE_AUTO_ATTACH"));
    std::string failure = std::string("no phase ") + name;
    for (const phase& p : phases) {
        if (name != std::string(p.name)) continue;
        MachineRun m(state, auto_attach);
        if (m.failure().empty()) p.run(m, ready);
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

// The scan's automatic attach on blank cards: a card in minimal mode is never tried, auto-attach
// off says so, and a blank card on is tried and refused (no erase-block map read at its start).
TEST(ChildListScan, AttachesOnlyWhenAutomaticAndTheCardRuns) {
    struct row {
        const char* what;
        ULONG auto_attach;
        bool minimal;
        const char* says;
        bool tried;
    };
    const row rows[] = {
        {"minimal mode", 1, true, nullptr, false},
        {"auto-attach off", 0, false, "dov0: Velkor was not loaded because auto-attach is disabled. Result 0 (0x0)", false},
        {"blank card", 1, false, "dov0: 06161 Velkor failed to attach, error code -22.", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sim::machine::machine_options options;
        options.default_parameters = {{"AUTO_ATTACH", r.auto_attach}};
        sim::machine::Machine m(options);
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options card;
        card.bus = 3;
        small_card(&card);
        if (r.minimal) {
            card.adjust = [](sim::card::CardConfig& c, sim::card::ControllerConfig&) {
                c.controller.nand_bus_status &= ~0x8u;  // power-good never set: minimal mode
            };
        }
        m.plug(card);
        ASSERT_TRUE(m.started(0));
        EXPECT_EQ(has_text("dov0: Attempting to load Velkor."), r.tried);
        if (r.says != nullptr) {
            EXPECT_TRUE(has_text(r.says));
        }
        EXPECT_TRUE(sim::kmdf::child_devices(m.function_device(0)).empty());
        m.stop();
        sim::kernel::clear_debug_lines();
    }
}
