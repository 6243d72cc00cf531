// The machine program as its users run it: velkor-sim started as a process of its own on a
// state directory of its own, reached over its socket, stopped with a signal or killed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "sim/machine/server.h"
#include "sim/machine/wire.h"
#include "tools/kandrel/kandrel.h"
#include "sim/win32/win32.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_program.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// Under the sanitizers a boot takes seconds; these bounds only end a hung test.
constexpr int boot_seconds = 240;
constexpr int stop_seconds = 120;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-sim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        state_ = base_ + "/state";
        socket_ = state_ + "/machine.sock";
    }

    void TearDown() override {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(base_);
    }

    // Starts velkor-sim with `args`, and `env` set in its environment; its output goes to
    // base/<name>.out and .err. With `terminated`, SIGTERM is already waiting when it starts (as
    // if it came during boot).
    pid_t start(const std::vector<std::string>& args, const std::string& name, bool terminated = false,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
        pid_t pid = spawn_program(velkor_sim_program, args, base_ + "/" + name + ".out", base_ + "/" + name + ".err", [&] {
            for (const auto& [variable, value] : env) {
                ::setenv(variable.c_str(), value.c_str(), 1);
            }
            if (terminated) {
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                sigprocmask(SIG_BLOCK, &term, nullptr);
                ::raise(SIGTERM);
            }
        });
        running_.push_back(pid);
        return pid;
    }

    // The raw wait status, or -1 when it did not end in time (then it is killed).
    int wait_exit(pid_t pid, int seconds = stop_seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::erase(running_, pid);
        return status;
    }

    // Runs velkor-sim to its end; its exit code (-1 when it did not exit by itself).
    int run(const std::vector<std::string>& args, const std::string& name = "run",
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int status = wait_exit(start(args, name, false, env), boot_seconds);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int stop(pid_t pid, int signal = SIGTERM) {
        ::kill(pid, signal);
        int status = wait_exit(pid);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts a machine with one card and waits until it serves.
    pid_t start_serving(const std::string& name = "machine") {
        pid_t pid = start({"--state", state_, "--cards", "1"}, name);
        std::string why = wait_until_serving(pid, base_ + "/" + name + ".out", base_ + "/" + name + ".err", boot_seconds);
        if (!why.empty()) {
            if (why.rfind("velkor-sim ended", 0) == 0) {
                std::erase(running_, pid);  // reaped
            }
            ADD_FAILURE() << why;
            return -1;
        }
        return pid;
    }

    std::string output(const std::string& name) { return read_file(base_ + "/" + name + ".out"); }
    std::string errors(const std::string& name) { return read_file(base_ + "/" + name + ".err"); }
    std::string log() { return read_file(state_ + "/log"); }

    // A raw connection to the machine's socket; -1 when there is none.
    int connect_raw() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, (sockaddr*)&address, sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static sim::machine::wire::request open_request() {
        sim::machine::wire::request r{};
        r.op = sim::machine::wire::open_device;
        std::strcpy(r.name, "\\\\.\\dov0");
        return r;
    }

    // The machine answers: the card's control device opens and closes through the socket.
    bool serves() {
        sim::win32::use_socket(socket_);
        HANDLE h = CreateFileA("\\\\.\\dov0", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return h != INVALID_HANDLE_VALUE && CloseHandle(h);
    }

    std::string base_;
    std::string state_;
    std::string socket_;
    std::vector<pid_t> running_;
};

// "2025-03-14 15:09:26.535 " at the start of a log line.
constexpr size_t stamp_length = 24;
bool stamped(const std::string& line) {
    const char* shape = "dddd-dd-dd dd:dd:dd.ddd ";
    if (line.size() < stamp_length) {
        return false;
    }
    for (size_t i = 0; i < stamp_length; i++) {
        if (shape[i] == 'd' ? !std::isdigit((unsigned char)line[i]) : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// The mapped areas of a process (each thread stack kept is one more, with its guard page).
size_t mappings(pid_t pid) {
    std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    return (size_t)std::count(maps.begin(), maps.end(), '\n');
}

// Two cards boot in normal mode: each card's NAND controller comes up, its channel starts and reads
// its (blank) management data, and nothing is said of minimal mode.
TEST_F(ProgramTest, TwoCardsBootInNormalMode) {
    ASSERT_EQ(run({"--state", state_, "--cards", "2", "--boot-and-stop"}), 0) << errors("run");
    const std::string out = output("run");
    EXPECT_NE(out.find("dov0 at 0000:03:00.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("dov1 at 0000:04:00.0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("MINIMAL MODE DRIVER"), std::string::npos) << out;
    // The cards could flush at a power cut, but nothing arms the flush: the log does not claim it.
    EXPECT_EQ(count_of(out, ": Powercut flush: Supported and Not enabled.\n"), 2u);
    EXPECT_EQ(count_of(out, ": Powercut flush: Supported and Enabled.\n"), 0u);
    // The channel's set-up speaks before the cards are named: by their PCI addresses.
    EXPECT_EQ(count_of(out, " 0000:03:00.0: Microcode loaded (0).\n"), 1u) << out;
    EXPECT_EQ(count_of(out, " 0000:04:00.0: Microcode loaded (0).\n"), 1u);
    EXPECT_EQ(count_of(out, " 0000:03:00.0: Thermal monitoring: Enabled\n"), 1u);
    // Named by their PCI address until they have a name: no message of the set-up goes nameless.
    EXPECT_EQ(count_of(out, "dov??"), 0u) << out;
    EXPECT_EQ(count_of(out, "Velkor 0000:03:00.0: PMP Address: 1 1 2\n"), 1u) << out;
    EXPECT_NE(out.find("dov0: No MEL found.\n"), std::string::npos) << "the channel started and read its media";
    EXPECT_NE(out.find("dov1: No MEL found.\n"), std::string::npos);
    EXPECT_NE(out.find("velkor-sim: stopped, every pool tag back to zero"), std::string::npos);
}

TEST_F(ProgramTest, AClientThatHangsUpBeforeItsReplyEndsOnlyItsConnection) {
    pid_t machine = start_serving();
    ASSERT_GT(machine, 0);
    sim::machine::wire::request r = open_request();
    for (int i = 0; i < 100; i++) {
        int fd = connect_raw();
        ASSERT_GE(fd, 0) << "the machine went away after " << i << " clients: " << errors("machine");
        if (i % 2 == 0) {
            // Shut for reading first, so the reply surely finds no reader; wait for the machine
            // to close its end after its write failed.
            ::shutdown(fd, SHUT_RD);
            ASSERT_EQ(::send(fd, &r, sizeof r, MSG_NOSIGNAL), (ssize_t)sizeof r);
            pollfd p{fd, 0, 0};  // POLLHUP: both directions shut
            ASSERT_EQ(::poll(&p, 1, stop_seconds * 1000), 1)
                << "client " << i << ": the machine kept the connection open for " << stop_seconds << " s";
        } else {
            // As a user's client does it: ask, then hang up at once.
            ASSERT_EQ(::send(fd, &r, sizeof r, MSG_NOSIGNAL), (ssize_t)sizeof r);
        }
        ::close(fd);
    }
    EXPECT_TRUE(serves());
    EXPECT_EQ(stop(machine), 0) << errors("machine");
    EXPECT_FALSE(exists(socket_)) << "the socket goes with the machine";
    EXPECT_NE(log().find("run stopped cleanly"), std::string::npos);
    EXPECT_TRUE(exists(state_ + "/registry.txt"));
}

// Each connection's thread ends with it: many short ones leave the machine as it was.
TEST_F(ProgramTest, ClosedConnectionsCostNothing) {
    pid_t machine = start_serving();
    ASSERT_GT(machine, 0);
    ASSERT_TRUE(serves());
    size_t before = mappings(machine);
    const int connections = 3000;
    sim::machine::wire::request r = open_request();
    for (int i = 0; i < connections; i++) {
        int fd = connect_raw();
        ASSERT_GE(fd, 0) << "connection " << i;
        sim::machine::wire::reply out{};
        ASSERT_EQ(::send(fd, &r, sizeof r, MSG_NOSIGNAL), (ssize_t)sizeof r);
        ASSERT_EQ(::recv(fd, &out, sizeof out, MSG_WAITALL), (ssize_t)sizeof out) << "connection " << i;
        ASSERT_EQ(out.status, 0);
        ::close(fd);  // the handle it opened is closed with it
    }
    // A thread kept would keep its stack and guard page: two areas per connection. The
    // sanitizers' own allocators map a few more as they go. The machine joins the threads of
    // closed connections when it accepts the next one, so on a busy processor the last few
    // hundred may still be ending: a connection now and then lets it catch up, for ten seconds
    // at most.
    const size_t bound = before + connections / 8;
    size_t after = 0;
    for (int round = 0; round < 100; round++) {
        EXPECT_TRUE(serves());
        after = mappings(machine);
        if (after < bound) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(after, bound) << "mapped areas grew from " << before << " to " << after << " over " << connections
                            << " closed connections";
    EXPECT_EQ(stop(machine), 0) << errors("machine");
}

// The signals a user sends from a terminal or by mistake never cut the cards' power: SIGHUP (the
// terminal closed) and SIGQUIT stop the machine in order as SIGTERM does; SIGUSR1 and SIGUSR2 are
// refused with a line while it goes on serving.
TEST_F(ProgramTest, TerminalSignalsStopInOrderAndUserSignalsAreRefused) {
    for (int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string name = std::string("machine-") + std::to_string(signal);  // a fresh output file each
        pid_t machine = start_serving(name);
        ASSERT_GT(machine, 0);
        if (signal == SIGHUP) {
            for (int refused : {SIGUSR1, SIGUSR2}) {
                ASSERT_EQ(::kill(machine, refused), 0);
                const std::string line = std::string("velkor-sim: ") + strsignal(refused) + " ignored";
                for (int i = 0; i < 1000 && output(name).find(line) == std::string::npos; i++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_NE(output(name).find(line), std::string::npos) << output(name);
                EXPECT_TRUE(serves()) << "still serving after " << strsignal(refused);
            }
        }
        EXPECT_EQ(stop(machine, signal), 0) << errors(name);
        EXPECT_NE(output(name).find(std::string("velkor-sim: ") + strsignal(signal) + ": stopping"),
                  std::string::npos)
            << output(name);
        EXPECT_NE(output(name).find("velkor-sim: stopped, every pool tag back to zero"), std::string::npos);
        EXPECT_FALSE(exists(socket_));
        const std::string text = log();
        EXPECT_NE(text.find("run stopped cleanly", text.rfind("==== run began")), std::string::npos) << text;
    }
}

// While it serves, the driver's error lines about a card reach the machine's terminal as well as
// its log. A format that asks for persistent trim without the
// fast rescan it needs is such a case: the card refuses it with its reason, and pav-format says
// what the refusal was in words.
TEST_F(ProgramTest, ACardsErrorLinesReachTheTerminalWhileItServes) {
    pid_t machine = start_serving();
    ASSERT_GT(machine, 0);
    pid_t format = spawn_program(pavformat_program, {"--fast-rescan", "0", "--persistent-trim", "dov0"},
                                 base_ + "/format.out", base_ + "/format.err",
                                 [this] { ::setenv("VELKOR_SIM_SOCKET", socket_.c_str(), 1); });
    int status = wait_exit(format);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(errors("format"), "pav-format: /dev/dov0 refused the format: persistent trim needs a fast rescan level of "
                                "1 or 2 (--fast-rescan)\n");
    const std::string said = "dov0: Persistent trim is not supported at requested fast rescan support level.\n";
    EXPECT_NE(output("machine").find(said), std::string::npos) << output("machine");
    EXPECT_NE(log().find(said), std::string::npos);
    EXPECT_EQ(stop(machine), 0) << errors("machine");
}

// A registry that cannot be read whole stops the start with the file and line; the file stays
// as it is for the user to mend, and the next start with it mended keeps its values.
TEST_F(ProgramTest, ARegistryThatDoesNotLoadIsRefusedAndKept) {
    ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
    const std::string registry = state_ + "/registry.txt";
    const std::string good = "[\\Registry\\Machine\\Kept]\n\"Mine\"=dword:00000005\n";
    struct bad_file {
        std::string text;
        std::string where;
    };
    const bad_file cases[] = {
        {good + "\"Broken\"=dword:zz\n", registry + ":3: bad value data"},
        {good + "\"Cut\"=dword:0000", registry + ":3: the line has no end: the file is cut off"},
        {"# velkor registry 2\n" + good, registry + ":3: no \"# end of registry\" line: the file is cut off"},
    };
    for (const bad_file& c : cases) {
        write_file(registry, c.text);
        EXPECT_EQ(run({"--state", state_, "--cards", "0", "--boot-and-stop"}), 1);
        EXPECT_NE(errors("run").find("refusing to start: the registry does not load: " + c.where), std::string::npos)
            << errors("run");
        EXPECT_EQ(read_file(registry), c.text) << "the user's file is left as it was";
    }
    EXPECT_NE(log().find("refusing to start: the registry does not load: " + cases[0].where), std::string::npos);

    write_file(registry, good);
    EXPECT_EQ(run({"--state", state_, "--cards", "0", "--boot-and-stop"}), 0) << errors("run");
    std::string saved = read_file(registry);
    EXPECT_NE(saved.find(good), std::string::npos) << saved;
    EXPECT_EQ(saved.substr(saved.size() - 18), "# end of registry\n");
    EXPECT_FALSE(exists(registry + ".tmp"));
}

// Every card's media file is checked before any card boots: one that does not load (not a media
// file, or one cut short) stops the start with its reason as the last line said, before any boot
// log, and keeps its bytes; without it the next start boots. The check used to come as the card
// was plugged, after card 0 had booted, its reason lost under that card's log.
TEST_F(ProgramTest, CardMediaThatDoNotLoadAreRefusedBeforeAnyCardBoots) {
    const std::vector<std::string> two_cards = {"--state", state_, "--cards", "2", "--small-cards", "--boot-and-stop"};
    ASSERT_EQ(run(two_cards), 0) << errors("run");
    const std::string media0 = state_ + "/card0.media";
    const std::string media1 = state_ + "/card1.media";
    ASSERT_TRUE(std::filesystem::remove(media0));
    const auto whole = std::filesystem::file_size(media1);
    auto head_of = [](const std::string& path) {
        std::string head(4096, '\0');
        std::ifstream(path, std::ios::binary).read(head.data(), (std::streamsize)head.size());
        return head;
    };
    struct bad_file {
        const char* what;
        std::function<void()> make;
    };
    const bad_file cases[] = {
        {"cut short", [&] { ASSERT_EQ(::truncate(media1.c_str(), (off_t)(whole / 2)), 0); }},
        {"not a media file", [&] { write_file(media1, std::string(4096, 'x')); }},
    };
    for (const bad_file& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const auto size = std::filesystem::file_size(media1);
        const std::string head = head_of(media1);
        EXPECT_EQ(run(two_cards), 1);
        const std::string err = errors("run");
        const size_t at = err.rfind("velkor-sim: refusing to start: the media of card 1 do not load: card media file ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find('\n', at), err.size() - 1) << "the reason is the last line:\n" << err;
        EXPECT_EQ(output("run").find("dov0 at"), std::string::npos) << "no card booted:\n" << output("run");
        EXPECT_FALSE(exists(media0)) << "card 0 did not start";
        EXPECT_EQ(std::filesystem::file_size(media1), size) << "its bytes are kept";
        EXPECT_EQ(head_of(media1), head);
    }
    ASSERT_TRUE(std::filesystem::remove(media1));
    EXPECT_EQ(run(two_cards), 0) << errors("run");
}

// A save that fails is an error of the stop: non-zero, said, the old file kept, and the lock
// file's last word says the registry was not saved (not "cleanly"), as the next start does.
TEST_F(ProgramTest, AFailedSaveExitsNonZeroAndKeepsTheOldFile) {
    ASSERT_EQ(run({"--state", state_, "--cards", "0", "--boot-and-stop"}), 0) << errors("run");
    const std::string registry = state_ + "/registry.txt";
    std::string before = read_file(registry);
    ASSERT_EQ(::mkdir((registry + ".tmp").c_str(), 0755), 0);  // where the new file would be written
    EXPECT_EQ(run({"--state", state_, "--cards", "0", "--boot-and-stop"}), 1);
    EXPECT_NE(errors("run").find("the registry was not saved: cannot create " + registry + ".tmp"), std::string::npos)
        << errors("run");
    EXPECT_EQ(read_file(registry), before);
    const std::string lock = read_file(state_ + "/lock");
    EXPECT_EQ(lock.rfind("stopped at ", 0), 0u) << lock;
    EXPECT_NE(lock.find(" without saving the registry (registry.txt is as its last save left it)\n"),
              std::string::npos)
        << lock;
    ASSERT_EQ(::rmdir((registry + ".tmp").c_str()), 0);
    EXPECT_EQ(run({"--state", state_, "--cards", "0", "--boot-and-stop"}), 0) << errors("run");
    const std::string last_run = log().substr(log().rfind("==== run began"));
    EXPECT_NE(last_run.find("previous run stopped at "), std::string::npos) << last_run;
    EXPECT_NE(last_run.find(" without saving the registry"), std::string::npos) << last_run;
}

// SIGTERM waiting when boot begins: boot stops at its next step and the machine stops in
// order, a large registry saved whole.
TEST_F(ProgramTest, ASignalDuringBootLeadsToAnOrderlyStop) {
    ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
    const int values = 100000;
    {
        std::ofstream out(state_ + "/registry.txt", std::ios::binary);
        out << "[\\Registry\\Machine\\Many]\n";
        for (int i = 0; i < values; i++) {
            out << "\"V" << i << "\"=dword:00000001\n";
        }
    }
    int status = wait_exit(start({"--state", state_, "--cards", "2"}, "run", true), boot_seconds);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors("run");
    EXPECT_NE(output("run").find("velkor-sim: stop requested during boot: stopping"), std::string::npos);
    EXPECT_EQ(output("run").find("dov0 at"), std::string::npos) << "no card was started";
    EXPECT_FALSE(exists(socket_));
    EXPECT_EQ(count_of(read_file(state_ + "/registry.txt"), "=dword:00000001\n"), (size_t)values);
    EXPECT_NE(log().find("run stopped cleanly"), std::string::npos);
}

// The state directory is the running machine's: a second machine on it refuses to start and
// leaves the socket, the log, the registry and the lock of the first as they are.
TEST_F(ProgramTest, ASecondMachineOnTheSameStateDirectoryRefusesAndTouchesNothing) {
    pid_t first = start_serving("first");
    ASSERT_GT(first, 0);
    struct stat socket_before{};
    ASSERT_EQ(::stat(socket_.c_str(), &socket_before), 0);
    write_file(state_ + "/registry.txt", "[\\Registry\\Machine\\X]\n");
    std::string log_before = log();
    std::string lock_before = read_file(state_ + "/lock");
    for (const char* mode : {"--cards", "--boot-and-stop"}) {
        std::vector<std::string> args{"--state", state_};
        if (std::string(mode) == "--cards") {
            args.insert(args.end(), {"--cards", "1"});
        } else {
            args.push_back(mode);
        }
        EXPECT_EQ(run(args, "second"), 1);
        EXPECT_NE(errors("second").find(state_ + " is in use by another machine (running since "), std::string::npos)
            << errors("second");
        EXPECT_NE(errors("second").find("(pid " + std::to_string(first) + ")"), std::string::npos) << errors("second");
        EXPECT_EQ(output("second"), "");
    }
    struct stat socket_after{};
    ASSERT_EQ(::stat(socket_.c_str(), &socket_after), 0);
    EXPECT_EQ(socket_after.st_ino, socket_before.st_ino) << "the first machine's socket is still there";
    EXPECT_EQ(log(), log_before);
    EXPECT_EQ(read_file(state_ + "/registry.txt"), "[\\Registry\\Machine\\X]\n");
    EXPECT_EQ(read_file(state_ + "/lock"), lock_before);
    EXPECT_TRUE(serves());
    EXPECT_EQ(stop(first), 0) << errors("first");
}

TEST_F(ProgramTest, CommandLineMistakesAreRefusedBeforeAnythingIsMade) {
    const std::string long_state = base_ + "/" + std::string(120, 'd');
    struct mistake {
        std::vector<std::string> args;
        std::string message;
    };
    const mistake cases[] = {
        {{"--cards", "abc"}, "--cards must be a number from 0 to 16, not \"abc\""},
        {{"--cards", "2x"}, "--cards must be a number from 0 to 16, not \"2x\""},
        {{"--cards", "-1"}, "--cards must be a number from 0 to 16"},
        {{"--cards", "17"}, "--cards must be a number from 0 to 16"},
        {{"--cards", "99999999999999999999"}, "--cards must be a number from 0 to 16"},
        {{"--cards", ""}, "--cards must be a number from 0 to 16"},
        {{"--cards"}, "--cards needs a value"},
        {{"--clock-rate", "0"}, "--clock-rate must be a whole number from 1 to 1000"},
        {{"--clock-rate", "1001"}, "--clock-rate must be a whole number from 1 to 1000"},
        {{"--clock-rate", "2.5"}, "--clock-rate must be a whole number from 1 to 1000"},
        {{"--clock-rate"}, "--clock-rate must be a whole number from 1 to 1000"},
        {{"--state", ""}, "--state needs a directory"},
        {{"--bogus"}, "unknown option \"--bogus\""},
        // A worn pad the cards do not have, whichever the option's place.
        {{"--worn-pad", "3:20", "--small-cards"}, "--worn-pad 3:20: the cards have 1 bank of 6 lanes (bank 0, lane 0 to 5)"},
        {{"--small-cards", "--worn-pad", "0:6"}, "--worn-pad 0:6: the cards have 1 bank of 6 lanes (bank 0, lane 0 to 5)"},
        {{"--worn-pad", "4:0"}, "--worn-pad 4:0: the cards have 4 banks of 8 lanes (bank 0 to 3, lane 0 to 7)"},
        // A value that names no lane is told the ranges of the cards being plugged.
        {{"--worn-pad", "x"}, "--worn-pad needs BANK:LANE, not \"x\": the cards have 4 banks of 8 lanes (bank 0 to 3, "
                              "lane 0 to 7)"},
        {{"--worn-pad", "0:-1", "--small-cards"},
         "--worn-pad needs BANK:LANE, not \"0:-1\": the cards have 1 bank of 6 lanes (bank 0, lane 0 to 5)"},
        {{"--small-cards", "--worn-pad"}, "--worn-pad needs BANK:LANE: the cards have 1 bank of 6 lanes (bank 0, lane 0 to 5)"},
        {{"--state", long_state}, long_state + "/machine.sock: too long for a socket address"},
    };
    for (const mistake& m : cases) {
        std::vector<std::string> args = m.args;
        if (m.args[0] != "--state") {
            args.insert(args.begin(), {"--state", state_});
        }
        EXPECT_EQ(run(args), 2) << m.message;
        EXPECT_NE(errors("run").find("velkor-sim: " + m.message), std::string::npos) << errors("run");
        // The mistake stays in sight: no usage after it, at most a line saying where it is.
        EXPECT_EQ(errors("run").find("usage:"), std::string::npos) << errors("run");
        EXPECT_LE(count_of(errors("run"), "\n"), 2u) << errors("run");
        EXPECT_FALSE(exists(state_));
        EXPECT_FALSE(exists(long_state));
    }
}

// The boot programs' settings in the environment are refused at start as a bad argument is: one
// line naming the variable and its value, status 2, nothing made. A key list that did not parse
// used to skip the whole BootExecute list while the machine served on, and a clock rate that did
// not parse was ignored.
TEST_F(ProgramTest, BootSettingsThatDoNotParseAreRefusedBeforeAnythingIsMade) {
    struct setting {
        const char* variable;
        const char* value;
        bool taken;
    };
    const setting cases[] = {
        {"VELKOR_BOOT_KEYS", "space@4000,esc@9000,0x1c", true},
        {"VELKOR_BOOT_KEYS", "", true},
        {"VELKOR_BOOT_KEYS", "enter", false},
        {"VELKOR_BOOT_KEYS", "space@", false},
        {"VELKOR_BOOT_KEYS", "esc@-5", false},
        {"VELKOR_BOOT_KEYS", "0xZZ", false},
        {"VELKOR_BOOT_KEYS", "0x", false},
        {"VELKOR_BOOT_KEYS", "space,,esc", false},
        {"VELKOR_BOOT_KEYS", "space,", false},
        {"VELKOR_BOOT_KEYS", "0xff,0x01@10", true},
        {"VELKOR_BOOT_KEYS", "0x1ff", false},
        {"VELKOR_BOOT_KEYS", "space,0x0100@20", false},
        {"VELKOR_BOOT_CLOCK_RATE", "20", true},
        {"VELKOR_BOOT_CLOCK_RATE", "0.5", true},
        {"VELKOR_BOOT_CLOCK_RATE", "1000", true},
        {"VELKOR_BOOT_CLOCK_RATE", "0", false},
        {"VELKOR_BOOT_CLOCK_RATE", "abc", false},
        {"VELKOR_BOOT_CLOCK_RATE", "-5", false},
        {"VELKOR_BOOT_CLOCK_RATE", "100000", false},
        {"VELKOR_BOOT_CLOCK_RATE", "1e3", false},
        {"VELKOR_BOOT_CLOCK_RATE", "nan", false},
    };
    for (const setting& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        int code = run({"--state", state_, "--cards", "0", "--boot-and-stop"}, "run", {{c.variable, c.value}});
        if (c.taken) {
            EXPECT_EQ(code, 0) << errors("run");
            std::filesystem::remove_all(state_);
            continue;
        }
        EXPECT_EQ(code, 2);
        EXPECT_EQ(errors("run").rfind(std::string("velkor-sim: ") + c.variable + "=\"" + c.value + "\": ", 0), 0u)
            << errors("run");
        EXPECT_EQ(count_of(errors("run"), "\n"), 1u) << errors("run");
        EXPECT_FALSE(exists(state_));
    }
    // A make code is one byte: the line says so, not that the list does not parse.
    EXPECT_EQ(run({"--state", state_, "--cards", "0", "--boot-and-stop"}, "run", {{"VELKOR_BOOT_KEYS", "esc,0x1ff@5"}}), 2);
    EXPECT_EQ(errors("run"), "velkor-sim: VELKOR_BOOT_KEYS=\"esc,0x1ff@5\": \"0x1ff\" is no make code (one byte: 0x00 "
                             "to 0xff)\n");
}

// A fault's parameters are checked before the machine is asked: a value the card would not take
// is refused with its reason and status 2, as a bad argument is. Temperatures below zero are
// taken: a node's sensor then reads 0 (its samples are unsigned), the controller's goes below
// zero, and the card goes on. A fault the machine itself refuses (a card it lacks) is said in
// its log.
TEST_F(ProgramTest, FaultValuesTheCardDoesNotTakeAreRefusedWithTheirReason) {
    struct refused {
        const char* fault;
        const char* reason;
    };
    const refused cases[] = {
        {"0 heat node=[1,1] set=a index=2 to=abc", "to=abc is not a whole number"},
        {"0 heat node=[1,1] set=a index=2 to=99999999999", "to=99999999999 is not from -2730 to 2300"},
        {"0 heat node=[1,1] set=a index=2 to=-400000", "to=-400000 is not from -2730 to 2300"},
        {"0 heat node=[1,1] set=a index=2 to=835 rate=abc", "rate=abc is not a whole number from 0"},
        {"0 heat node=[1,1] set=a index=2 to=835 rate=-5", "rate=-5 is not a whole number from 0"},
        {"0 heat node=[1,1] set=a index=99999999999 to=835", "index=99999999999 is past a node's 25 samples"},
        {"0 heat node=[1,1] set=a index=25 to=835", "index=25 is past a node's 25 samples"},
        {"0 heat node=[1,1] set=fans index=0 to=-1", "to=-1 is not from 0 to 1000000 (RPM)"},
        {"0 heat node=[1,1] set=c to=835", "set=c is not a, b, fans or core"},
        {"0 heat set=a to=835", "node=[..] names no node"},
        {"0 heat node=[1,1] index=2", "to= is needed"},
        {"0 heat node=[1,1] to=", "to= is not a whole number"},
        {"0 media_full after_bytes=-1", "after_bytes=-1 is not a whole number from 0"},
        {"0 heat node=[1,-1] to=835", "bad list item -1"},
        {"x heat node=[1,1] to=835", "the card \"x\" is not a card's place"},
        {"0 overheat", "unknown card fault: overheat"},
        {"0", "is not \"CARD NAME [PARAMETERS]\""},
    };
    // The usage names the option and its form.
    EXPECT_EQ(run({"--help"}, "help"), 0);
    EXPECT_NE(output("help").find("--fault TEXT"), std::string::npos) << output("help");
    // Refused before any machine is reached: none runs.
    for (const refused& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(run({"--state", state_, "--fault", c.fault}), 2);
        const std::string first_line = errors("run").substr(0, errors("run").find('\n'));
        EXPECT_EQ(first_line.rfind(std::string("velkor-sim: --fault \"") + c.fault + "\": ", 0), 0u) << first_line;
        EXPECT_NE(first_line.find(c.reason), std::string::npos) << first_line;
        // The reason, then where the options are told: not the whole usage.
        EXPECT_EQ(errors("run"), first_line + "\nvelkor-sim: `velkor-sim --help` lists the options\n");
    }

    pid_t machine = start_serving();
    ASSERT_GT(machine, 0);
    for (const char* fault : {"0 heat node=[1,1] set=a index=2 to=-400", "0 heat set=core to=-400",
                              "0 heat node=[1,1] set=a index=1 to=0x1c2 rate=5"}) {
        EXPECT_EQ(run({"--state", state_, "--fault", fault}), 0) << fault << ": " << errors("run");
    }
    // A second of the health thread's readings: the cold card is neither throttled nor failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sim::win32::use_socket(socket_);
    program_outcome sensors = run_captured(kandrel_main, "kandrel", {"/dev/dov0", "smp/sensors"});
    EXPECT_EQ(sensors.status, 0) << sensors.err;
    EXPECT_NE(sensors.out.find("nand2            C         0.0"), std::string::npos) << sensors.out;
    program_outcome board = run_captured(kandrel_main, "kandrel", {"/dev/dov0", "velkor/board_info"});
    EXPECT_NE(board.out.find("Internal temp: -39 C"), std::string::npos) << board.out;
    EXPECT_EQ(log().find("Thermal throttling activated"), std::string::npos) << log();
    EXPECT_EQ(log().find("over maximum"), std::string::npos) << log();

    EXPECT_EQ(run({"--state", state_, "--fault", "3 heat set=core to=-400"}), 1);
    EXPECT_NE(errors("run").find("velkor-sim: the machine refused \"3 heat set=core to=-400\""), std::string::npos)
        << errors("run");
    EXPECT_NE(log().find("machine socket: the fault \"3 heat set=core to=-400\" refused: the machine has no card 3"),
              std::string::npos)
        << log();
    EXPECT_TRUE(serves());
    EXPECT_EQ(stop(machine), 0) << errors("machine");
}

// A client asks the serving machine over its socket to run its clock faster: the reply says
// whether it took the rate, and a card's reading that moves with machine time shows the rate it
// runs at. A rate outside 1 to the most is refused and changes nothing.
TEST_F(ProgramTest, TheClockRateAskedOverTheSocketIsTheRateTheMachineRunsAt) {
    pid_t machine = start_serving();
    ASSERT_GT(machine, 0);
    sim::machine::DiskClient client;
    ASSERT_TRUE(client.connect(socket_)) << client.error();
    sim::win32::use_socket(socket_);
    // The first NAND sensor's reading in tenths of a degree, as kandrel shows it; -1 when absent.
    auto nand2 = [] {
        program_outcome o = run_captured(kandrel_main, "kandrel", {"/dev/dov0", "smp/sensors"});
        std::istringstream lines(o.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string node, id, name, units, value;
            if (fields >> node >> id >> name >> units >> value && name == "nand2") {
                return (int)std::lround(std::strtod(value.c_str(), nullptr) * 10);
            }
        }
        return -1;
    };
    // Ramps of a tenth of a degree a second of machine time: 105 s from 45.0 to 55.5 degrees.
    auto settles_at = [&](int tenths, int seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (nand2() != tenths) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    ASSERT_TRUE(settles_at(450, 30)) << "the card's reading at rest";

    for (uint32_t refused : {0u, (uint32_t)sim::machine::wire::most_clock_rate + 1}) {
        EXPECT_FALSE(client.set_clock_rate(refused)) << refused;
        EXPECT_EQ(client.status(), (int32_t)STATUS_INVALID_PARAMETER) << refused;
        EXPECT_TRUE(client.connected()) << "a refusal keeps the connection";
    }
    ASSERT_TRUE(client.set_clock_rate(1000)) << client.error();
    ASSERT_TRUE(client.card_fault("0 heat node=[1,1] set=a index=2 to=555 rate=1")) << client.error();
    // A tenth of a second at a thousand times; at the clock's own pace it would take minutes.
    EXPECT_TRUE(settles_at(555, 60)) << nand2();

    // Back to the clock's own pace: the ramp down takes its 105 s, far from done a second later.
    ASSERT_TRUE(client.set_clock_rate(1)) << client.error();
    ASSERT_TRUE(client.card_fault("0 heat node=[1,1] set=a index=2 to=450 rate=1")) << client.error();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_GT(nand2(), 540);
    client.disconnect();
    EXPECT_EQ(stop(machine), 0) << errors("machine");
}

// A peer that is no client of the machine (random bytes, a line of text, a request that stops
// half way) has its connection closed, with a line in the log, within a bounded time: garbage at
// once, as soon as its first bytes begin no request (even a line shorter than one), a request
// that stops after Server::stall_ms. The machine serves on. A sender of random bytes that read no
// reply used to block against the machine for good, and a line of text waited the stall's bound.
TEST_F(ProgramTest, APeerThatSendsGarbageIsClosedWithALineInTheLog) {
    pid_t machine = start_serving();
    ASSERT_GT(machine, 0);
    std::vector<char> random(1 << 20);
    unsigned seed = 59;
    for (char& c : random) {
        seed = seed * 1103515245 + 12345;
        c = (char)(seed >> 16);
    }
    random[0] = 0x7f;  // no request kind the machine knows, whatever the seed
    sim::machine::wire::request unterminated = open_request();
    std::memset(unterminated.name, 'a', sizeof unterminated.name);
    sim::machine::wire::request whole = open_request();
    struct peer {
        const char* what;
        std::string bytes;
        const char* logged;
        bool at_once;  // else after the stall's bound
    };
    const peer peers[] = {
        {"a megabyte of random bytes", std::string(random.begin(), random.end()), "a request of unknown kind", true},
        {"a name without its end", std::string((const char*)&unterminated, sizeof unterminated),
         "a name of 256 bytes without its end", true},
        {"a line of text", "hello machine\n", "a request of unknown kind 1819043176 (0x6c6c6568)", true},
        {"a line shorter than a request's kind", "hi\n", "a request of unknown kind (its first bytes: 68 69 0a)", true},
        {"a request that stops half way", std::string((const char*)&whole, sizeof whole / 2),
         "a request stopped after 152 of its 304 bytes for 10 s", false},
    };
    // "At once": well within the stall's bound, on a loaded machine too.
    const auto at_once = std::chrono::milliseconds(sim::machine::Server::stall_ms / 2);
    // All at once, each sending without reading, the stalled one closed after the bound.
    std::vector<int> fds;
    for (size_t i = 0; i < std::size(peers); i++) {
        int fd = connect_raw();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::vector<std::thread> senders;
    const auto sent = std::chrono::steady_clock::now();
    for (size_t i = 0; i < fds.size(); i++) {
        senders.emplace_back([fd = fds[i], bytes = peers[i].bytes] {
            (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // EPIPE once closed
        });
    }
    const int bound_ms = sim::machine::Server::stall_ms + 20000;
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE(peers[i].what);
        auto began = std::chrono::steady_clock::now();
        char byte = 0;
        pollfd p{fds[i], POLLIN, 0};
        if (::poll(&p, 1, bound_ms) != 1) {
            ADD_FAILURE() << "not closed within " << bound_ms << " ms";
            continue;
        }
        // No reply, the connection's end (a reset when the machine left bytes of it unread).
        ssize_t n = ::recv(fds[i], &byte, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(bound_ms));
        if (peers[i].at_once) {
            EXPECT_LT(std::chrono::steady_clock::now() - sent, at_once);
        }
    }
    for (size_t i = 0; i < fds.size(); i++) {
        ::shutdown(fds[i], SHUT_RDWR);  // a sender still blocked (a failure above) ends too
        senders[i].join();
    }
    for (int fd : fds) {
        ::close(fd);
    }
    for (const peer& p : peers) {
        EXPECT_NE(log().find(std::string("machine socket: closed the connection of pid ") + std::to_string(::getpid()) +
                             ": " + p.logged),
                  std::string::npos)
            << p.what << "\n" << log();
    }
    EXPECT_TRUE(serves());
    EXPECT_EQ(stop(machine), 0) << errors("machine");
}

// Where the machine cannot listen it says why and exits non-zero, after an orderly stop.
TEST_F(ProgramTest, AFailureToListenExitsNonZero) {
    ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(socket_.c_str(), 0755), 0);  // something that is not a socket is in the way
    EXPECT_EQ(run({"--state", state_, "--cards", "1"}), 1);
    EXPECT_NE(errors("run").find("velkor-sim: cannot serve: cannot listen on " + socket_), std::string::npos)
        << errors("run");
    struct stat st{};
    EXPECT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "what was in the way is left alone";
    EXPECT_TRUE(exists(state_ + "/registry.txt")) << "the stop saved the registry";
}

// Every line of the log carries its time; each run begins with a mark and says how the one
// before it ended.
TEST_F(ProgramTest, TheLogMarksEachRunAndHowThePreviousOneEnded) {
    ASSERT_EQ(run({"--state", state_, "--cards", "1", "--boot-and-stop"}), 0) << errors("run");
    ASSERT_EQ(run({"--state", state_, "--cards", "1", "--boot-and-stop"}), 0) << errors("run");
    pid_t killed = start_serving();
    ASSERT_GT(killed, 0);
    stop(killed, SIGKILL);  // a power cut
    ASSERT_EQ(run({"--state", state_, "--cards", "1", "--boot-and-stop"}), 0) << errors("run");

    std::string text = log();
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> marks;
    for (int n = 1; std::getline(lines, line); n++) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // a driver line ended "\r\n"
        }
        ASSERT_TRUE(stamped(line)) << "line " << n << ": " << line;
        for (const char* mark : {"==== run began", "previous run stopped cleanly", "previous run did not stop cleanly",
                                 "run stopped cleanly"}) {
            if (line.compare(stamp_length, std::strlen(mark), mark) == 0) {
                marks.push_back(mark);
            }
        }
    }
    EXPECT_EQ(marks, (std::vector<std::string>{
                         "==== run began", "run stopped cleanly",                                  //
                         "==== run began", "previous run stopped cleanly", "run stopped cleanly",  //
                         "==== run began", "previous run stopped cleanly",                         //
                         "==== run began", "previous run did not stop cleanly", "run stopped cleanly",
                     }))
        << text;
    EXPECT_NE(text.find("previous run did not stop cleanly (killed, crashed, a power cut, or a stop that could not "
                        "write the lock file): it was running since "),
              std::string::npos);
    EXPECT_EQ(count_of(text, "dov0 at 0000:03:00.0\n"), 4u);
}

}  // namespace
