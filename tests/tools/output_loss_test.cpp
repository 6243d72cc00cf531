// The tools' output lost on its way: standard output a pipe whose reader is gone (EPIPE) or a
// full disk (/dev/full, ENOSPC). Each tool, as a process of its own, says so on standard error
// ("NAME: write error: ...") and exits 1, never 0 and never by a signal; what it was asked to do
// is still done. The same commands with their output kept succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_program.h"

namespace {

enum class sink { kept, reader_gone, disk_full };

const char* sink_name(sink s) {
    return s == sink::kept ? "a file" : s == sink::reader_gone ? "a pipe whose reader is gone" : "/dev/full";
}

struct tool_run {
    const char* what;
    const char* name;     // as the tool names itself
    const char* program;  // its path
    std::vector<std::string> args;
};

class OutputLossTest : public ::testing::Test {
  protected:
    // Runs `r` with standard output going to `s` (and the machine's socket, when one runs): its
    // exit status (-1 for a signal) and standard error.
    program_outcome run(const tool_run& r, sink s) {
        std::string err = machine_.base() + "/err" + std::to_string(++runs_);
        std::string out = machine_.base() + "/out" + std::to_string(runs_);
        int pipe_ends[2] = {-1, -1};
        if (s == sink::reader_gone) {
            EXPECT_EQ(::pipe(pipe_ends), 0);
            ::close(pipe_ends[0]);  // the reader is gone before anything is written
        }
        const std::string socket = machine_.socket();
        pid_t pid = spawn_program(r.program, r.args, s == sink::disk_full ? "/dev/full" : out, err, [&] {
            ::setenv("VELKOR_SIM_SOCKET", socket.c_str(), 1);
            if (s == sink::reader_gone) {
                ::dup2(pipe_ends[1], 1);
                ::close(pipe_ends[1]);
            }
        });
        if (pipe_ends[1] >= 0) {
            ::close(pipe_ends[1]);
        }
        int status = wait_status_or_kill(pid, machine_program::boot_seconds);
        EXPECT_TRUE(status != -1 && WIFEXITED(status))
            << r.what << " to " << sink_name(s) << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
    }

    // Each run to a file, to a pipe whose reader is gone and to a full disk: what a user sees.
    void expect_reported(const std::vector<tool_run>& runs) {
        for (const tool_run& r : runs) {
            SCOPED_TRACE(r.what);
            program_outcome kept = run(r, sink::kept);
            EXPECT_EQ(kept.status, 0) << kept.err;
            EXPECT_NE(kept.out, "") << "the run writes something";
            const struct {
                sink s;
                std::string words;
            } lost[] = {
                {sink::reader_gone, "write error: Broken pipe (error 32)"},
                {sink::disk_full, "write error: No space left on device (error 28)"},
            };
            for (const auto& l : lost) {
                SCOPED_TRACE(sink_name(l.s));
                program_outcome o = run(r, l.s);
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err, std::string(r.name) + ": " + l.words + "\n");
            }
        }
    }

    machine_program machine_{"velkor-output-loss"};
    int runs_ = 0;
};

}  // namespace

TEST_F(OutputLossTest, HelpAndVersionWithoutAMachine) {
    expect_reported({
        {"kandrel --help", "kandrel", kandrel_program, {"--help"}},
        {"kandrel -v", "kandrel", kandrel_program, {"-v"}},
        {"pav-format --help", "pav-format", pavformat_program, {"--help"}},
        {"pav-card --help", "pav-card", pavcard_program, {"--help"}},
        {"milgrath --help", "milgrath", milgrath_program, {"--help"}},
    });
}

TEST_F(OutputLossTest, EveryToolAgainstAMachine) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
    // The format's own output lost: the card is formatted and attached all the same.
    program_outcome format = run({"pav-format", "pav-format", pavformat_program, {"--attach", "dov0"}}, sink::disk_full);
    EXPECT_EQ(format.status, 1);
    EXPECT_EQ(format.err, "pav-format: write error: No space left on device (error 28)\n");
    ASSERT_EQ(machine_.wait_for_disk(), "");

    expect_reported({
        {"kandrel listing a card", "kandrel", kandrel_program, {"/dev/dov0"}},
        {"kandrel reading a node", "kandrel", kandrel_program, {"-d", "/dev/dov0", "version"}},
        {"kandrel -i, much output", "kandrel", kandrel_program, {"-i", "/dev/dov0"}},
        {"milgrath's report", "milgrath", milgrath_program, {"dov0"}},
        {"tesselk --help", "tesselk", tesselk_program, {"--help"}},
        {"tesselk -v", "tesselk", tesselk_program, {"-v"}},
        {"tesselk's settings", "tesselk", tesselk_program, {}},
        {"tesselk changing a setting", "tesselk", tesselk_program, {"-t", "on", "dov0"}},
    });

    // A detach and an attach whose words are lost happen all the same.
    for (sink s : {sink::reader_gone, sink::disk_full}) {
        SCOPED_TRACE(sink_name(s));
        for (const char* command : {"detach", "attach"}) {
            program_outcome o = run({command, "pav-card", pavcard_program, {command, "dov0"}}, s);
            EXPECT_EQ(o.status, 1) << command;
            EXPECT_NE(o.err.find("pav-card: write error: "), std::string::npos) << o.err;
        }
    }
    program_outcome attached = run({"attach", "pav-card", pavcard_program, {"attach", "dov0"}}, sink::kept);
    EXPECT_EQ(attached.status, 1);
    EXPECT_EQ(attached.err, "pav-card: /dev/dov0 is attached already\n");
}
