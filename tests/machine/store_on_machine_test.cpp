// A card's store on the machine, as a user meets it: formatted through its control device (the
// erase-block map written first on a blank card), attached by the card's child-list scan when
// the machine starts, its partition a disk of the card that takes SCSI reads and writes, its
// metadata saved when the machine stops; after a kill (the machine's power cut: its state
// directory keeps the media) the next start rescans the log and what was flushed reads back.
// Each machine runs in a process of its own, as velkor-sim does, so that a kill is a real one.
// The child-list scan's own cases (minimal mode, auto-attach off) run on a blank card.
// A media file that stops taking writes (a full file system) fails only its card, says so, and
// loses nothing acknowledged; a page damaged in the media file fails only the reads of its
// sectors, and the disk goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/support/debug_text.h"
#include "tests/support/disk_srb.h"
#include "tests/support/machine_format.h"

namespace {

constexpr UCHAR SCSI_READ10 = 0x28;
constexpr UCHAR SCSI_WRITE10 = 0x2A;
constexpr UCHAR SCSI_SYNCHRONIZE_CACHE10 = 0x35;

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
    explicit MachineRun(const std::string& state, ULONG auto_attach = 2, int cards = 1) {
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
        for (int i = 0; i < cards; i++) {
            sim::machine::card_options card;
            card.bus = 3 + (ULONG)i;
            card.numa_node = 0;
            small_card(&card);
            machine_->plug(card);
            if (!machine_->started((size_t)i)) {
                fail("card " + std::to_string(i) + " does not start");
            }
        }
    }
    sim::machine::Machine& machine() { return *machine_; }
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
        return machine_control(*machine_, file_, number, record);
    }

    // The blank card's erase-block map written, then a format of `sectors` waited for.
    void format(ULONG64 sectors) {
        if (file_ == nullptr && !NT_SUCCESS(machine_->open("\\\\.\\dov0", &file_))) {
            fail("no control device");
            return;
        }
        std::string failed = machine_format(*machine_, file_, sectors);
        if (!failed.empty()) fail(failed);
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
    // The status of a write (with its cache synchronisation when `flush`), nothing recorded.
    NTSTATUS try_write(ULONG64 lba, ULONG count, UCHAR seed, bool flush) {
        std::vector<WDFDEVICE> all = disks();
        if (all.empty()) return STATUS_NO_SUCH_DEVICE;
        std::vector<UCHAR> data = pattern(lba, count, seed);
        locked_buffer locked(data.data(), (ULONG)data.size());
        srb_result r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, cdb_rw(SCSI_WRITE10, lba, count), data.data(),
                                (ULONG)data.size(), locked.mdl);
        if (r.status != STATUS_SUCCESS || r.srb_status != SRB_STATUS_SUCCESS || !flush) {
            return r.status != STATUS_SUCCESS ? r.status : r.srb_status == SRB_STATUS_SUCCESS ? r.status : STATUS_IO_DEVICE_ERROR;
        }
        r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, {SCSI_SYNCHRONIZE_CACHE10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0,
                     nullptr);
        return r.status;
    }
    // Whether a read of `count` sectors at `lba` succeeds, nothing recorded.
    bool reads(ULONG64 lba, ULONG count) {
        std::vector<WDFDEVICE> all = disks();
        if (all.empty()) return false;
        std::vector<UCHAR> data((size_t)count * 512, 0xEE);
        locked_buffer locked(data.data(), (ULONG)data.size());
        srb_result r = send_srb(all[0], SRB_FUNCTION_EXECUTE_SCSI, cdb_rw(SCSI_READ10, lba, count), data.data(),
                                (ULONG)data.size(), locked.mdl);
        return r.status == STATUS_SUCCESS && r.srb_status == SRB_STATUS_SUCCESS;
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
    int cards = 1;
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
         m.expect(has_text("dov0: Init NV data"), "a blank card's NV data is not made fresh");
         m.expect(m.disks().empty(), "a blank card has a disk");
         m.format(2000000);
         m.expect(has_text("dov0: Corvane format complete."), "no format message");
     }},
    // Started again: the scan attaches the card and its compatibility partition is a disk.
    {"attach",
     [](MachineRun& m, int) {
         m.expect(!has_text("dov0: Init NV data"), "the format's openers lost the NV data");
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
         // The odometer came back from the last openers: at least what the host wrote before.
         ULONG64 odometer[8] = {};
         m.expect(m.send(PAV_IOCTL_GET_ODOMETER_DATA, odometer) == STATUS_SUCCESS, "no odometer");
         m.expect(!has_text("dov0: Init NV data"), "the NV data was made fresh again");
         m.expect(odometer[3] >= 72 * 512, "logical bytes written " + std::to_string(odometer[3]));
         m.expect(odometer[0] != 0 && odometer[7] >= odometer[0], "origin and first use");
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
    // Two cards; the first one's media file stops taking writes after a flushed write.
    {"full",
     [](MachineRun& m, int) {
         m.expect(m.disks().size() == 1, "the formatted card has no disk");
         m.write(200, 32, 5, true);
         m.machine().card(0).inject("media_full", "after_bytes=0");
         m.expect(m.try_write(4096, 64, 6, true) != STATUS_SUCCESS, "a write the media did not take succeeded");
         m.expect(has_text("card media file " + m.machine().media_path(0) + ": write failed: No space left on device"),
                  "the failure is not in the log");
         m.expect(m.machine().card(0).bus_lost(), "the card goes on");
         m.expect(!m.machine().card(1).bus_lost(), "the other card stopped");
         WDFFILEOBJECT other = nullptr;
         m.expect(NT_SUCCESS(m.machine().open("\\\\.\\dov1", &other)), "the other card's control device is gone");
         if (other != nullptr) m.machine().close(other);
         // The machine's stop (SIGTERM's) ends cleanly: every pool tag back to zero.
         m.stop();
         std::string leaks = sim::kernel::pool_leak_report();
         m.expect(leaks.empty(), "pool left after the stop: " + leaks);
     },
     2},
    // Started again on a file system with room: what was flushed is there, the card works.
    {"after full",
     [](MachineRun& m, int) {
         m.expect(has_text("Velkor was successfully loaded and attached to the system."), "not attached");
         m.expect(m.holds(200, 32, 5), "the flushed data is lost");
         m.write(4096, 64, 6, true);
         m.expect(m.holds(4096, 64, 6), "a new write does not read back");
     }},
    // A sector's pattern repeats in every sector whose lba x 131 + seed x 59 is the same modulo
    // 256: the sectors written here hold none of sector 210's but its own.
    {"before damage",
     [](MachineRun& m, int) {
         m.write(200, 32, 7, true);
         m.write(1000, 16, 10, true);
     }},
    // Sector 210 was damaged in the media file.
    {"damaged",
     [](MachineRun& m, int) {
         m.expect(!m.reads(210, 1), "the damaged sector reads");
         m.expect(m.holds(200, 9, 7) && m.holds(212, 20, 7) && m.holds(1000, 16, 10), "sectors beside it are lost");
         m.write(210, 1, 9, true);
         m.expect(m.holds(210, 1, 9), "the damaged sector does not take a new write");
         m.write(5000, 64, 11, true);
         m.expect(m.holds(5000, 64, 11), "a later write does not read back");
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

TEST_F(StoreOnMachineTest, AFullMediaFileFailsOnlyItsCardAndLosesNothingFlushed) {
    EXPECT_EQ(run("format"), "");
    EXPECT_EQ(run("full"), "");
    EXPECT_EQ(run("after full"), "");
}

// Every place the media file holds sector `lba` of `seed` gets 16 other bytes inside the sector.
int damage_sector(const std::string& media, ULONG64 lba, UCHAR seed) {
    std::vector<UCHAR> sector = pattern(lba, 1, seed);
    int fd = ::open(media.c_str(), O_RDWR);
    if (fd < 0) return -1;
    int found = 0;
    std::vector<UCHAR> bytes;
    for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0; data = ::lseek(fd, data, SEEK_DATA)) {
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        bytes.resize((size_t)(hole - data));
        if (::pread(fd, bytes.data(), bytes.size(), data) != (ssize_t)bytes.size()) break;
        for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), sector.begin(), sector.end())) != bytes.end();
             at += (long)sector.size()) {
            const UCHAR noise[16] = {0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0, 0x31, 0x75, 0xB9, 0xFD, 0x42, 0x86, 0xCA, 0x0E};
            if (::pwrite(fd, noise, sizeof noise, data + (at - bytes.begin()) + 200) == (ssize_t)sizeof noise) found++;
        }
        data = hole;
    }
    ::close(fd);
    return found;
}

TEST_F(StoreOnMachineTest, APageDamagedInTheMediaFileFailsOnlyItsSectors) {
    EXPECT_EQ(run("format"), "");
    EXPECT_EQ(run("before damage"), "");
    ASSERT_GE(damage_sector(state_ + "/card0.media", 210, 7), 1) << "sector 210 is not in the media file";
    EXPECT_EQ(run("damaged"), "");
}

// One phase of the tests above, when a test runs this program for it (else skipped).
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
        MachineRun m(state, auto_attach, p.cards);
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
