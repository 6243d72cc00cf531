// The outside block tools the disk tests drive (nbdkit with the machine's plugin, qemu-io,
// qemu-img, nbdcopy, nbdfuse, mkfs.ext4, e2fsck, debugfs): finding them, running one with a time
// bound and its output kept, an nbdkit serving a machine's disk on a Unix socket for the test's
// life, the disk as a file through nbdfuse where the machine allows a FUSE mount, and that file
// as a loop device with a file system mounted on it where the machine lets the test do so.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"

// The program's path on PATH, or "".
inline std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    for (const char* sbin : {"/usr/sbin/", "/sbin/"}) {
        std::string candidate = sbin + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// The tools of `names` that are missing, joined by blanks ("" when every one is there).
inline std::string missing_tools(const std::vector<std::string>& names) {
    std::string missing;
    for (const std::string& n : names) {
        if (find_tool(n).empty()) {
            missing += (missing.empty() ? "" : " ") + n;
        }
    }
    return missing;
}

// Why the NBD tests cannot run on this machine: no plugin, or block tools missing ("" when they can).
inline std::string nbd_tests_unavailable() {
    if (velkor_nbd_plugin == nullptr) {
        return "the NBD plugin was not built (nbdkit-plugin.h missing: scripts/setup installs it)";
    }
    std::string missing = missing_tools({"nbdkit", "qemu-io", "qemu-img", "nbdcopy", "mkfs.ext4", "e2fsck", "debugfs"});
    return missing.empty() ? "" : "missing block tools: " + missing + " (scripts/setup installs them)";
}

// Writes `bytes` as the whole of the file at `path`.
inline void write_bytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// gdb's backtraces of every thread, each thread on one line: the innermost frames of this tree's
// own code outside the stand-in kernel (their function, file and line), innermost first; threads
// that wait at the same place are counted on one line.
inline std::string summarize_backtraces(const std::string& gdb_output) {
    std::vector<std::pair<std::string, int>> places;
    std::string current;
    int frames = 0;
    auto finish = [&] {
        if (current.empty()) {
            return;
        }
        for (auto& p : places) {
            if (p.first == current) {
                p.second++;
                current.clear();
                return;
            }
        }
        places.emplace_back(current, 1);
        current.clear();
    };
    std::istringstream in(gdb_output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Thread ", 0) == 0) {
            finish();
            frames = 0;
            continue;
        }
        size_t at = line.rfind(" at ");
        if (line.rfind("#", 0) != 0 || at == std::string::npos || frames >= 5) {
            continue;
        }
        // The stand-in kernel's own waiting is the same under every wait: its callers tell.
        std::string where = line.substr(at + 4);
        if ((where.find("driver/") == std::string::npos && where.find("sim/") == std::string::npos &&
             where.find("tests/") == std::string::npos) ||
            where.find("sim/kernel/") != std::string::npos) {
            continue;
        }
        // "#3  0x... in name (args) at file:line" or "#3  name (args) at file:line"
        size_t name = line.find(" in ");
        name = name != std::string::npos && name < at ? name + 4 : line.find_first_not_of(" ", line.find(' '));
        size_t open = line.find(" (", name);
        std::string function = line.substr(name, (open != std::string::npos && open < at ? open : at) - name);
        size_t slash = where.rfind('/');
        current += (frames == 0 ? "" : " < ") + function + " (" +
                   (slash == std::string::npos ? where : where.substr(slash + 1)) + ")";
        frames++;
    }
    finish();
    std::string out;
    for (const auto& p : places) {
        out += std::to_string(p.second) + " x " + p.first + "\n";
    }
    return out;
}

// Where the threads of this process wait (summarize_backtraces), or why that cannot be said:
// for a test whose outside tool hung on the machine this process runs, the machine's threads
// tell more than the tool's silence.
inline std::string stacks_of_this_process() {
    std::string gdb = find_tool("gdb");
    if (gdb.empty()) {
        return "(no gdb here for the machine's stacks)";
    }
#ifdef PR_SET_PTRACER
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
    char path[] = "/tmp/velkor-stacks-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        return "(no file for the machine's stacks)";
    }
    ::close(fd);
    // The backtraces come on standard output; gdb's warnings, on its error stream, are not kept
    // (two streams opened apart on one file would write over each other).
    pid_t pid = spawn_program(gdb.c_str(),
                              {"-p", std::to_string(::getpid()), "-batch", "-nx", "-ex", "set pagination off", "-ex",
                               "thread apply all bt 40"},
                              path, "/dev/null");
    int code = wait_exit_code(pid, 120);
    std::string stacks = read_file(path);
    ::unlink(path);
    return "---- where the machine's threads wait (gdb exit " + std::to_string(code) + ")\n" +
           summarize_backtraces(stacks);
}

struct tool_result {
    int status = -1;     // the exit status; -1 when it did not exit in time (it was killed)
    std::string output;  // standard output and error
};

// Runs the tool (found on PATH) with `args`; its output goes to `scratch` (a file path). A tool
// that does not end in `seconds` is killed, what `on_hang` says (when given) added to its output.
inline tool_result run_tool(const std::string& name, const std::vector<std::string>& args, const std::string& scratch,
                            int seconds = 240, std::string (*on_hang)() = nullptr) {
    tool_result r;
    std::string program = find_tool(name);
    if (program.empty()) {
        r.output = name + ": not found";
        return r;
    }
    pid_t pid = spawn_program(program.c_str(), args, scratch, scratch + ".err");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Said while the tool still waits.
            std::string hang = on_hang != nullptr ? on_hang() : "";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            r.output = read_file(scratch) + read_file(scratch + ".err") + "\n(killed after " +
                       std::to_string(seconds) + " s)\n" + hang;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    r.output = read_file(scratch) + read_file(scratch + ".err");
    return r;
}

// nbdkit serving a machine's disk at the Unix socket `nbd_socket` through `plugin` with its
// `parameters` (and nbdkit's `filters` before it), until destroyed. ready() once its socket is
// there; output() what it said.
class NbdkitServer {
  public:
    NbdkitServer(const std::string& plugin, const std::vector<std::string>& parameters, const std::string& nbd_socket,
                 const std::string& log, const std::vector<std::string>& filters = {})
        : socket_(nbd_socket), log_(log) {
        std::string nbdkit = find_tool("nbdkit");
        std::vector<std::string> args = {"-f", "--exit-with-parent", "--unix", nbd_socket};
        for (const std::string& f : filters) {
            args.push_back("--filter=" + f);
        }
        args.push_back(plugin);
        args.insert(args.end(), parameters.begin(), parameters.end());
        pid_ = spawn_program(nbdkit.c_str(), args, log, log + ".err");
    }
    // `disk` of the machine serving `machine_socket`.
    NbdkitServer(const std::string& plugin, const std::string& disk, const std::string& machine_socket,
                 const std::string& nbd_socket, const std::string& log, const std::vector<std::string>& filters = {})
        : NbdkitServer(plugin, {"disk=" + disk, "socket=" + machine_socket}, nbd_socket, log, filters) {}
    ~NbdkitServer() { stop(SIGTERM); }
    NbdkitServer(const NbdkitServer&) = delete;
    NbdkitServer& operator=(const NbdkitServer&) = delete;

    // Waits (a bounded time) for nbdkit to end by itself: the exit code, -1 when it ended by a
    // signal or had to be killed.
    int wait_end(int seconds) {
        if (pid_ <= 0) {
            return -1;
        }
        int code = wait_exit_code(pid_, seconds);
        pid_ = -1;
        return code;
    }
    // Sends `signal` and waits (a bounded time) for the end: the exit code, -1 when it ended by
    // a signal or had to be killed, 0 when it was not running.
    int stop(int signal, int seconds = 180) {
        if (pid_ <= 0) {
            return 0;
        }
        ::kill(pid_, signal);
        int code = wait_exit_code(pid_, seconds);
        pid_ = -1;
        return code;
    }

    // Waits (a bounded time) for the socket; false when nbdkit ended first or never made it.
    bool ready(int seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st{};
            if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string uri() const { return "nbd+unix:///?socket=" + socket_; }
    std::string output() const { return read_file(log_) + read_file(log_ + ".err"); }

  private:
    std::string socket_;
    std::string log_;
    pid_t pid_ = -1;
};

// An NBD export as a file, `directory`/nbd, through nbdfuse, until destroyed. ready() when the
// file is there; false where nbdfuse cannot mount (no FUSE device, no right to mount).
class NbdFuse {
  public:
    NbdFuse(const std::string& uri, const std::string& directory, const std::string& log)
        : directory_(directory), log_(log) {
        std::filesystem::create_directories(directory);
        std::string nbdfuse = find_tool("nbdfuse");
        if (!nbdfuse.empty()) {
            pid_ = spawn_program(nbdfuse.c_str(), {directory, uri}, log, log + ".err");
        }
    }
    ~NbdFuse() {
        if (pid_ > 0) {
            // nbdfuse unmounts and ends on SIGTERM, after the file's last flush.
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NbdFuse(const NbdFuse&) = delete;
    NbdFuse& operator=(const NbdFuse&) = delete;

    bool ready(int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            struct stat st{};
            if (::stat(path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string path() const { return directory_ + "/nbd"; }
    std::string output() const { return read_file(log_) + read_file(log_ + ".err"); }

  private:
    std::string directory_;
    std::string log_;
    pid_t pid_ = -1;
};

// The file `backing` as a loop device with direct I/O, until destroyed. Direct I/O keeps the
// kernel's page cache off the file: a write the disk refuses fails the write that made it, not a
// later one of another file. ready() when the device was made; false where the test may not
// (not root, no loop devices).
class LoopDevice {
  public:
    LoopDevice(const std::string& backing, const std::string& scratch) : scratch_(scratch) {
        if (::geteuid() != 0) {
            return;
        }
        tool_result r = run_tool("losetup", {"-f", "--show", "--direct-io=on", backing}, scratch_, 60);
        std::string path = r.output.substr(0, r.output.find('\n'));
        if (r.status == 0 && path.rfind("/dev/loop", 0) == 0) {
            path_ = path;
        }
        output_ = r.output;
    }
    ~LoopDevice() {
        if (!path_.empty()) {
            run_tool("losetup", {"-d", path_}, scratch_, 60);
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ready() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    const std::string& output() const { return output_; }

  private:
    std::string scratch_;
    std::string path_;
    std::string output_;
};

// A file system on `device` mounted at `directory`, until unmount() or destruction. ready() when
// the mount succeeded.
class Mounted {
  public:
    Mounted(const std::string& device, const std::string& directory, const std::string& scratch)
        : directory_(directory), scratch_(scratch) {
        std::filesystem::create_directories(directory);
        tool_result r = run_tool("mount", {device, directory}, scratch_, 120);
        mounted_ = r.status == 0;
        output_ = r.output;
    }
    ~Mounted() { unmount(); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    // Unmounts: umount's result (its status, and what it said). One that fails is unmounted
    // lazily, so that nothing stays mounted after the test.
    tool_result unmount() {
        tool_result r{0, ""};
        if (mounted_) {
            r = run_tool("umount", {directory_}, scratch_, 240);
            if (r.status != 0) {
                run_tool("umount", {"-l", directory_}, scratch_ + ".lazy", 60);
            }
            mounted_ = false;
        }
        return r;
    }
    bool ready() const { return mounted_; }
    const std::string& output() const { return output_; }

  private:
    std::string directory_;
    std::string scratch_;
    bool mounted_ = false;
    std::string output_;
};
