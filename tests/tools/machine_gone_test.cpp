// The tools as processes of their own when the machine that serves the control devices is not
// there, or goes away under a request (killed, stopped): the stand-in's Win32 (or, for the SDK
// tools, the SDK library) names the socket, the tool's own lines are those of any failed request
// (kandrel's error code 5), and each exits with status 1; none ends by a signal. A small stand-in
// for the machine answers the open of a control device and then shuts its end, so the tool's next
// request finds the machine gone exactly as after a kill.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/fd_io.h"
#include "sim/machine/wire.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"

namespace {

// Listens on `path`; each connection gets its open request answered, then its reading end shut
// (the next request fails as on a connection whose machine died) and is closed at the end.
class VanishingMachine {
  public:
    explicit VanishingMachine(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, (sockaddr*)&address, sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~VanishingMachine() {
        stop_ = true;
        thread_.join();
        for (int fd : connections_) {
            ::close(fd);
        }
        ::close(listener_);
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) {
                continue;
            }
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            connections_.push_back(fd);
            sim::machine::wire::request r{};
            if (!sim::machine::read_all(fd, &r, sizeof r)) {
                continue;
            }
            sim::machine::wire::reply out{};
            out.status = r.op == sim::machine::wire::open_device ? 0 : (int32_t)0xC0000001;
            out.handle = 1;
            ::shutdown(fd, SHUT_RD);
            sim::machine::write_all(fd, &out, sizeof out, true);
        }
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> connections_;
    std::thread thread_;
};

class MachineGoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-machine-gone-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        socket_ = base_ + "/machine.sock";
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    // Runs `program` with `args` against the socket: its raw wait status and standard error.
    std::pair<int, std::string> run(const char* program, const std::vector<std::string>& args) {
        static int n = 0;
        std::string out = base_ + "/tool" + std::to_string(++n) + ".out";
        std::string err = base_ + "/tool" + std::to_string(n) + ".err";
        pid_t pid = spawn_program(program, args, out, err, [&] { ::setenv("VELKOR_SIM_SOCKET", socket_.c_str(), 1); });
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {status, read_file(err)};
    }

    struct tool_run {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        std::string err;  // all of standard error
    };

    void expect_said(const std::vector<tool_run>& runs) {
        for (const tool_run& r : runs) {
            SCOPED_TRACE(r.what);
            auto [status, err] = run(r.program, r.args);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(err, r.err);
        }
    }

    std::string base_;
    std::string socket_;
};

}  // namespace

TEST_F(MachineGoneTest, NoMachineIsSaidInWords) {
    const std::string absent = "win32 stand-in: no machine answers at " + socket_ + "\n";
    const std::string eio = "Input/output error (error 5)\n";
    expect_said({
        {"kandrel reading a node", kandrel_program, {"-d", "/dev/dov0", "version"},
         absent + "Error: the kinfo query failed with error code 5\n"},
        {"kandrel listing", kandrel_program, {"/dev/dov0"}, absent + "Error: the kinfo query failed with error code 5\n"},
        {"pav-format", pavformat_program, {"--attach", "dov0"}, absent + "pav-format: cannot open /dev/dov0: " + eio},
        {"pav-card attach", pavcard_program, {"attach", "dov0"}, absent + "pav-card: cannot open /dev/dov0: " + eio},
        {"pav-card detach", pavcard_program, {"detach", "dov0"}, absent + "pav-card: cannot open /dev/dov0: " + eio},
        {"milgrath", milgrath_program, {"dov0"},
         "Error: Tavrin-io driver not loaded.\n       The driver is not loaded (no machine answers at " + socket_ +
             ").\n"},
    });
}

TEST_F(MachineGoneTest, AMachineThatGoesAwayUnderARequestIsSaidInWordsNotASignal) {
    VanishingMachine machine(socket_);
    const std::string gone = "win32 stand-in: the machine at " + socket_ + " went away\n";
    const std::string eio = "does not answer: Input/output error (error 5)\n";
    expect_said({
        {"kandrel reading a node", kandrel_program, {"-d", "/dev/dov0", "version"},
         gone + "Error: the kinfo query failed with error code 5\n"},
        {"kandrel listing", kandrel_program, {"/dev/dov0"}, gone + "Error: the kinfo query failed with error code 5\n"},
        {"pav-format", pavformat_program, {"--attach", "dov0"}, gone + "pav-format: /dev/dov0 " + eio},
        {"pav-card attach", pavcard_program, {"attach", "dov0"}, gone + "pav-card: /dev/dov0 " + eio},
        {"pav-card detach", pavcard_program, {"detach", "dov0"}, gone + "pav-card: /dev/dov0 " + eio},
        {"milgrath", milgrath_program, {"dov0"},
         "Error: Tavrin-io driver not loaded.\n       The driver is not loaded (the machine at " + socket_ +
             " went away).\n"},
    });
}
