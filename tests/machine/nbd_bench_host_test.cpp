// Not a check: a host for scripts/nbd-bench while velkor-sim's cards come up without a disk. With
// VELKOR_NBD_BENCH set to a command, it serves a machine in this process (a card of 256 erase
// blocks with a 64 MiB partition exposed by the tests' fixture) on
// /tmp/velkor-nbd-bench/machine.sock and runs the command, e.g.
//
//   export VELKOR_NBD_BENCH="scripts/nbd-bench --socket /tmp/velkor-nbd-bench/machine.sock"
//   build-release/tests/machine_tests --gtest_filter=NbdBenchHost.*
//
// Without it the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "tests/support/disk_on_machine.h"

TEST(NbdBenchHost, ServesATestDiskWhileTheBenchmarkRuns) {
    const char* command = std::getenv("VELKOR_NBD_BENCH");
    if (command == nullptr || *command == 0) {
        GTEST_SKIP() << "VELKOR_NBD_BENCH is not set: nothing to host";
    }
    std::filesystem::create_directories("/tmp/velkor-nbd-bench");
    auto machine = std::make_unique<sim::machine::Machine>();
    ASSERT_EQ(machine->load_drivers(), STATUS_SUCCESS);
    DiskOnMachine disk;
    ASSERT_NO_FATAL_FAILURE(disk.start(*machine, 1ull << 17, 256));
    {
        sim::machine::Server server(*machine, "/tmp/velkor-nbd-bench/machine.sock");
        ASSERT_TRUE(server.listening()) << server.error();
        EXPECT_EQ(std::system(command), 0);
    }
    disk.stop();
    machine->stop();
}
