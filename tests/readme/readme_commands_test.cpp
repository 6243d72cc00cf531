// README.md's commands as a new user pastes them: every runnable block (a fence opened with
// "```sh"; wherever the README moves it) is taken from the README itself, and its lines run in
// order, each in a shell of its own from the top of a fresh repository (a scratch directory whose
// `build` is this build's tree), on a machine with nothing made yet. A line must end with status
// 0 within a bounded time, except the programs that serve until stopped (velkor-sim, nbdfuse),
// which must come up: velkor-sim saying it serves, nbdfuse with its file in place. What a user
// does between the lines is done too: a new velkor-sim on a state directory stops the one serving
// it first (Ctrl+C in its shell: one machine per directory), a line that names the machine's
// socket waits until the machine serves it, and an nbdkit line finds the socket an earlier run of
// it left (nbdkit leaves its `-U` socket when it stops), as when a user runs the line again. Paths under /tmp are taken under the scratch
// directory, so that runs side by side do not meet. Everything started is stopped at the end,
// the machines in order (each must stop cleanly).
//
// A line needing what this host lacks is skipped with a message saying so, and the lines after
// it in its block with it: FUSE (no /dev/fuse, nbdfuse or fusermount3, or a mount that is not
// permitted), nbdkit or the NBD plugin, and the machine inside nbdkit (state=) in a sanitizer
// build. The README's unmarked blocks are not run: the build and the whole test suite
// (`scripts/setup`, `scripts/test`, which this test is part of) and the samples of a program's
// output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/block_tools.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"

namespace {

// Bounds that only end a hung run: a line, a server's start, its stop, a socket's appearance.
constexpr int line_seconds = 300;
constexpr int serve_seconds = 240;
constexpr int stop_seconds = 180;
constexpr int socket_seconds = 120;

struct command {
    int line;          // in README.md
    std::string text;  // as written
    int block;         // the runnable block it is in, counted from 0
};

// The lines of the README's runnable blocks, in order.
std::vector<command> runnable_commands(const std::string& readme) {
    std::vector<command> commands;
    std::istringstream in(readme);
    std::string line;
    bool fenced = false;
    bool runnable = false;
    int blocks = 0;
    for (int number = 1; std::getline(in, line); number++) {
        if (line.rfind("```", 0) == 0) {
            runnable = !fenced && line.substr(3) == "sh";
            blocks += runnable ? 1 : 0;
            fenced = !fenced;
            continue;
        }
        if (fenced && runnable && line.find_first_not_of(' ') != std::string::npos) {
            commands.push_back({number, line, blocks - 1});
        }
    }
    return commands;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text.substr(0, text.find(" #")));
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

bool has_word(const std::vector<std::string>& words, const std::string& word) {
    for (const std::string& w : words) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

// The value of the word "NAME=value" (an environment assignment or a plugin parameter).
std::string value_of(const std::vector<std::string>& words, const std::string& name) {
    for (const std::string& w : words) {
        if (w.rfind(name + "=", 0) == 0) {
            return w.substr(name.size() + 1);
        }
    }
    return "";
}

// `word` is `program`, or a path to it.
bool is_program(const std::string& word, const std::string& program) {
    return word == program ||
           (word.size() > program.size() && word.compare(word.size() - program.size() - 1, std::string::npos,
                                                         "/" + program) == 0);
}

bool names_program(const std::vector<std::string>& words, const std::string& program) {
    for (const std::string& w : words) {
        if (is_program(w, program)) {
            return true;
        }
    }
    return false;
}

// The word after `word` (an option or a program).
std::string after(const std::vector<std::string>& words, const std::string& word) {
    for (size_t i = 0; i + 1 < words.size(); i++) {
        if (is_program(words[i], word)) {
            return words[i + 1];
        }
    }
    return "";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool is_socket(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// What nbdkit leaves at its `-U` path when it stops: a socket no one listens on.
void leave_stale_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return;
    }
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        (void)!::bind(fd, (sockaddr*)&address, sizeof address);
        ::close(fd);
    }
}

// Why FUSE mounts cannot be made here ("" when they can be tried).
std::string fuse_unavailable() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "no usable /dev/fuse";
    }
    for (const char* tool : {"nbdfuse", "fusermount3"}) {
        if (find_tool(tool).empty()) {
            return std::string(tool) + " is not installed";
        }
    }
    return "";
}

class ReadmeSession {
  public:
    ReadmeSession() {
        char base[] = "/tmp/velkor-readme-XXXXXX";
        if (::mkdtemp(base) != nullptr) {
            top_ = base;
            std::filesystem::create_directory_symlink(build_tree, top_ + "/build");
            std::filesystem::create_directory(top_ + "/tmp");
        }
    }
    ~ReadmeSession() { finish(); }

    const std::string& top() const { return top_; }

    // Runs one line: "" when it did what it should, "skipped: ..." when this host lacks what it
    // needs, else what went wrong.
    std::string run(const command& c) {
        const std::string text = replace_all(c.text, "/tmp/", top_ + "/tmp/");
        const std::vector<std::string> words = words_of(text);
        if (names_program(words, "nbdkit") || text.find("nbd+unix://") != std::string::npos) {
            if (std::string why = nbd_tests_unavailable(); !why.empty()) {
                return "skipped: " + why;
            }
#ifndef VELKOR_NBD_IN_PROCESS
            if (!value_of(words, "state").empty()) {
                return "skipped: a sanitizer build's NBD plugin does not run the machine inside nbdkit (state=)";
            }
#endif
        }
        if (names_program(words, "nbdfuse")) {
            if (std::string why = fuse_unavailable(); !why.empty()) {
                return "skipped: " + why;
            }
        }
        // As a user who ran the line before: nbdkit left its socket behind when it stopped.
        if (names_program(words, "nbdkit")) {
            if (std::string path = after(words, "-U"); !path.empty() && !std::filesystem::exists(path)) {
                leave_stale_socket(path);
            }
        }
        // The machine a line reaches serves first (a user pastes it once the machine is up).
        if (std::string socket = value_of(words, "VELKOR_SIM_SOCKET"); !socket.empty()) {
            const std::string path = socket[0] == '/' ? socket : top_ + "/" + socket;
            wait_for([&] { return is_socket(path); }, socket_seconds);
        }
        const bool velkor_sim = names_program(words, "velkor-sim");
        const bool serves = velkor_sim && !has_word(words, "--boot-and-stop") && !has_word(words, "--fault") &&
                            !has_word(words, "--help");
        if (serves) {
            return start_machine(text, words);
        }
        if (names_program(words, "nbdfuse")) {
            return start_fuse(text, words);
        }
        std::string out = top_ + "/line" + std::to_string(c.line);
        pid_t pid = start(text, out);
        int status = wait_status_or_kill(pid, line_seconds);
        if (status == -1) {
            return "did not end within " + std::to_string(line_seconds) + " s: " + read_file(out);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ":\n" +
                   read_file(out);
        }
        return "";
    }

    // Stops what the lines started: mounts, servers in reverse order, then the programs that went
    // to the background (nbdkit). "" when each machine stopped cleanly.
    std::string finish() {
        std::string failures;
        unmount_all();
        for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) {
            if (std::string why = stop(*it); !why.empty()) {
                failures += why + "\n";
            }
        }
        servers_.clear();
        stop_daemons();
        if (!top_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(top_, ignored);
            top_.clear();
        }
        return failures;
    }

  private:
    struct server {
        pid_t pid;
        std::string text;
        std::string out;
        std::string state;  // a machine's state directory; "" for another server
    };

    template <typename Ready>
    static bool wait_for(Ready ready, int seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The line in a shell of its own, from the top, in a process group of its own (as a
    // terminal's job), with nothing of this test's environment that the machine reads.
    pid_t start(const std::string& text, const std::string& out) {
        const std::string top = top_;
        return spawn_program("/bin/bash", {"-c", text}, out, out, [top] {
            ::setpgid(0, 0);
            for (const char* v : {"VELKOR_SIM_SOCKET", "VELKOR_BOOT_KEYS", "VELKOR_BOOT_CLOCK_RATE",
                                  "VELKOR_SIM_RESTARTS", "VELKOR_SIM_USER", "VELKOR_SIM_VERIFY_DRIVER_LEVEL"}) {
                ::unsetenv(v);
            }
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            if (::chdir(top.c_str()) != 0) {
                _exit(126);
            }
        });
    }

    std::string start_machine(const std::string& text, const std::vector<std::string>& words) {
        const std::string state = after(words, "--state").empty() ? "velkor-state" : after(words, "--state");
        // One machine per state directory: the one serving it is stopped first.
        for (auto it = servers_.begin(); it != servers_.end();) {
            if (it->state == state) {
                if (std::string why = stop(*it); !why.empty()) {
                    return "the machine before it: " + why;
                }
                it = servers_.erase(it);
            } else {
                ++it;
            }
        }
        server s{0, text, top_ + "/server" + std::to_string(++started_) + ".out", state};
        s.pid = start(text, s.out);
        servers_.push_back(s);
        bool up = wait_for(
            [&] {
                return read_file(s.out).find("velkor-sim: serving") != std::string::npos ||
                       ::waitpid(s.pid, nullptr, WNOHANG) == s.pid;
            },
            serve_seconds);
        if (!up || read_file(s.out).find("velkor-sim: serving") == std::string::npos) {
            servers_.back().pid = -1;
            return "did not serve: " + read_file(s.out);
        }
        return "";
    }

    std::string start_fuse(const std::string& text, const std::vector<std::string>& words) {
        const std::string mount = after(words, "nbdfuse");
        server s{0, text, top_ + "/server" + std::to_string(++started_) + ".out", ""};
        s.pid = start(text, s.out);
        // Its file in the mount point; a mount point that is not a directory is taken for the
        // file's name, and the directory above it is mounted over (and hidden) instead.
        bool up = wait_for(
            [&] {
                return std::filesystem::exists(mount + "/nbd") || std::filesystem::is_regular_file(mount) ||
                       ::waitpid(s.pid, nullptr, WNOHANG) == s.pid;
            },
            serve_seconds);
        if (up && std::filesystem::exists(mount + "/nbd")) {
            servers_.push_back(s);
            return "";
        }
        const std::string said = read_file(s.out);
        const bool over_parent = std::filesystem::is_regular_file(mount);
        unmount_all();
        ::kill(-s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
        if (over_parent) {
            return "mounted over " + std::filesystem::path(mount).parent_path().string() + ", hiding it: " + mount +
                   " is no directory";
        }
        if (said.find("Operation not permitted") != std::string::npos ||
            said.find("Permission denied") != std::string::npos) {
            return "skipped: FUSE mounts are not permitted here: " + said;
        }
        return "did not mount " + mount + ": " + said;
    }

    // Every FUSE mount under the scratch directory, innermost first.
    void unmount_all() {
        if (top_.empty()) {
            return;
        }
        std::vector<std::string> mounts;
        std::istringstream table(read_file("/proc/self/mounts"));
        for (std::string device, point, rest; table >> device >> point && std::getline(table, rest);) {
            if (point.rfind(top_ + "/", 0) == 0) {
                mounts.push_back(point);
            }
        }
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            run_tool("fusermount3", {"-u", *it}, top_ + "/fusermount.out", 60);
        }
    }

    // Ctrl+C in the server's shell; a machine must then stop cleanly.
    std::string stop(server& s) {
        if (s.pid <= 0) {
            return "";
        }
        ::kill(-s.pid, SIGINT);
        int status = wait_status_or_kill(s.pid, stop_seconds);
        ::kill(-s.pid, SIGKILL);  // anything its shell left
        s.pid = -1;
        if (s.state.empty()) {
            return "";
        }
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            read_file(s.out).find("velkor-sim: stopped, every pool tag back to zero") == std::string::npos) {
            return "\"" + s.text + "\" did not stop cleanly: " + read_file(s.out);
        }
        return "";
    }

    // The programs that went to the background (nbdkit) name a path under the scratch directory
    // on their command line: each is stopped in order (SIGTERM: a machine inside saves), then
    // killed when it does not end.
    void stop_daemons() {
        if (top_.empty()) {
            return;
        }
        std::vector<pid_t> left;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string line = read_file(entry.path().string() + "/cmdline");
            if (line.find(top_ + "/") != std::string::npos && line.rfind("/bin/bash", 0) != 0) {
                pid_t pid = std::stoi(name);
                ::kill(pid, SIGTERM);
                left.push_back(pid);
            }
        }
        for (pid_t pid : left) {
            if (!wait_for([pid] { return ::kill(pid, 0) != 0; }, stop_seconds)) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    std::string top_;
    std::vector<server> servers_;
    int started_ = 0;
};

TEST(ReadmeCommandsTest, EveryRunnableCommandWorksWhenPastedInOrder) {
    const std::string readme = read_file(readme_file);
    ASSERT_FALSE(readme.empty()) << readme_file;
    const std::vector<command> commands = runnable_commands(readme);
    // The README has its ways in: the machine, a card's disk, the tools, a boot.
    ASSERT_GE(commands.size(), 10u) << "the README's runnable blocks (```sh) were not found";
    ReadmeSession session;
    ASSERT_FALSE(session.top().empty());
    int skipped_block = -1;  // the lines after a skipped one in its block need it
    for (const command& c : commands) {
        std::string why = c.block == skipped_block ? "skipped: it needs the line skipped before it" : session.run(c);
        if (why.rfind("skipped: ", 0) == 0) {
            std::printf("README.md:%d: %s\n  %s\n", c.line, why.c_str(), c.text.c_str());
            std::fflush(stdout);
            skipped_block = c.block;
            continue;
        }
        EXPECT_EQ(why, "") << "README.md:" << c.line << ": " << c.text;
    }
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
