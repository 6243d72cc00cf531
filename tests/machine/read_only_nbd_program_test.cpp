// A card attached read-only, served over NBD as a user serves it (velkor-sim, pav-format, pav-card,
// nbdkit with the machine's plugin, nbdinfo and qemu-io, each a process of its own): the disk is
// offered read-only, so a client knows before it writes, and reads what the card holds; attached
// again for writing, the same disk is offered writable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/block_tools.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

class ReadOnlyNbdProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = nbd_tests_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (find_tool("nbdinfo").empty()) {
            GTEST_SKIP() << "nbdinfo is missing (scripts/setup installs it)";
        }
    }

    // nbdinfo's view of dov0 served by nbdkit: its output, or why there is none.
    std::string served(const std::string& name, const std::vector<std::string>& client = {}) {
        const std::string socket = machine_.base() + "/" + name + ".nbd";
        NbdkitServer nbd(velkor_nbd_plugin, "dov0", machine_.socket(), socket, machine_.base() + "/" + name + ".log");
        if (!nbd.ready()) {
            return "nbdkit did not serve: " + nbd.output();
        }
        std::string said = run_tool("nbdinfo", {nbd.uri()}, machine_.base() + "/" + name + ".info", 120).output;
        if (!client.empty()) {
            std::vector<std::string> args = client;
            args.push_back(nbd.uri());
            said += run_tool("qemu-io", args, machine_.base() + "/" + name + ".qemu", 120).output;
        }
        return said;
    }

    machine_program machine_{"velkor-read-only-nbd"};
};

}  // namespace

TEST_F(ReadOnlyNbdProgramTest, AReadOnlyAttachIsOfferedReadOnly) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    ASSERT_EQ(machine_.wait_for_disk(), "");
    std::string writable = served("first", {"-f", "raw", "-c", "write -P 0x3c 0 64k", "-c", "flush"});
    EXPECT_NE(writable.find("is_read_only: false"), std::string::npos) << writable;
    EXPECT_NE(writable.find("wrote 65536/65536 bytes at offset 0"), std::string::npos) << writable;

    ASSERT_EQ(machine_.run(pavcard_program, {"detach", "dov0"}).status, 0);
    program_outcome attach = machine_.run(pavcard_program, {"--read-only", "attach", "dov0"});
    ASSERT_EQ(attach.status, 0) << attach.err;
    ASSERT_EQ(machine_.wait_for_disk(), "");
    std::string read_only = served("read-only", {"-r", "-f", "raw", "-c", "read -P 0x3c 0 64k"});
    EXPECT_NE(read_only.find("is_read_only: true"), std::string::npos) << read_only;
    EXPECT_EQ(read_only.find("verification failed"), std::string::npos) << read_only;
    EXPECT_NE(read_only.find("read 65536/65536 bytes at offset 0"), std::string::npos) << read_only;

    // Attached for writing again, the disk is offered writable again.
    ASSERT_EQ(machine_.run(pavcard_program, {"detach", "dov0"}).status, 0);
    ASSERT_EQ(machine_.run(pavcard_program, {"attach", "dov0"}).status, 0);
    ASSERT_EQ(machine_.wait_for_disk(), "");
    writable = served("again");
    EXPECT_NE(writable.find("is_read_only: false"), std::string::npos) << writable;
    EXPECT_EQ(machine_.stop(), 0) << machine_.errors();
}
