// A card whose store the machine's stop could not detach (its disk would not be hidden): the
// driver says the card "may not have shut down properly" and leaves the store behind unsaved, and
// the machine names that card among those whose metadata the stop did not save (velkor-sim says
// so, and its lock file does not call the stop clean). Nothing outside the driver makes a disk
// refuse to be hidden, so the partition's device is handed a front end whose hide fails.
//
// The store left behind keeps running on a card that goes away: its threads and pool outlive the
// stop (no later boot in the same process may find them), so the machine runs in a child process
// that says what the stop reported and ends at once. The card's teardown may also meet that store
// still at work (a request of its in use, pool it frees twice) and stop the machine (a bug check,
// or an abort on one of its threads), more often on a loaded host: such a run tells nothing about
// what the stop reports, and is tried again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/block/bdev.h"
#include "driver/block/block_interface.h"
#include "driver/platform/errno_table.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/disk_on_machine.h"

namespace {

// The child's exit codes besides 0 (it said what the stop reported) and -1 (a signal ended it).
constexpr int child_setup_failed = 2;
constexpr int child_stop_bug_checked = 3;

kpav_block_ops refusing_front_end;

int refuse_hide(bdev*, ULONG) {
    return -KPAV_EIO;
}

// Stops a machine whose one card's disk refuses to be hidden; says on stderr the driver's lines
// about the card's shutdown and the cards the machine names as not saved, then ends the process.
[[noreturn]] void stop_with_a_disk_that_is_not_hidden() {
    sim::machine::Machine machine;
    if (machine.load_drivers() != STATUS_SUCCESS) {
        std::_Exit(child_setup_failed);
    }
    DiskOnMachine disk;
    disk.start(machine);
    if (::testing::Test::HasFatalFailure()) {
        std::_Exit(child_setup_failed);
    }
    bdev* device = disk.partition().device;
    refusing_front_end = *device->block_ops;
    refusing_front_end.hide = refuse_hide;
    device->block_ops = &refusing_front_end;
    sim::kernel::clear_debug_lines();
    try {
        machine.stop();  // its wait for the drivers' threads, which the store kept, runs out (10 s)
    } catch (const sim::kernel::bug_check& stop) {
        std::fprintf(stderr, "%s\n", stop.what());
        std::_Exit(child_stop_bug_checked);
    }
    for (const std::string& line : sim::kernel::debug_texts()) {
        if (line.find("shut down") != std::string::npos) {
            std::fprintf(stderr, "driver: %s", line.c_str());
        }
    }
    for (const std::string& card : machine.stores_not_saved()) {
        std::fprintf(stderr, "not saved: %s\n", card.c_str());
    }
    std::fflush(stderr);
    std::_Exit(0);
}

struct child_outcome {
    int code;
    std::string said;  // its standard error
};

// Runs `body`, which ends the process, in a child process of its own.
child_outcome run_in_child(void (*body)()) {
    char said[] = "/tmp/velkor-failed-detach-XXXXXX";
    int fd = ::mkstemp(said);
    if (fd < 0) {
        return {-1, "no file for the child's output"};
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, STDERR_FILENO);
        body();
    }
    ::close(fd);
    child_outcome outcome{pid < 0 ? -1 : wait_exit_code(pid, 300), read_file(said)};
    ::unlink(said);
    return outcome;
}

}  // namespace

TEST(FailedDetachStopTest, ACardWhoseStoreTheStopCouldNotDetachIsNamedAsNotSaved) {
    child_outcome stop{};
    for (int run = 0; run < 4; run++) {
        stop = run_in_child(stop_with_a_disk_that_is_not_hidden);
        if (stop.code != child_stop_bug_checked && stop.code != -1) {
            break;
        }
    }
    ASSERT_EQ(stop.code, 0) << stop.said;
    EXPECT_NE(stop.said.find("driver: dov0: may not have shut down properly\n"), std::string::npos) << stop.said;
    EXPECT_NE(stop.said.find("not saved: dov0 at 0000:03:00.0\n"), std::string::npos) << stop.said;
}
