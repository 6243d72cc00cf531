// Programs of this tree run as processes of their own, for the tests that show what a user of
// them sees: their output, their exit status, what they leave behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The whole of a file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts `program` with `args`, its standard output and error going to the files `out` and
// `err`; `before_exec` runs in the child first (environment, signal mask). The child's pid.
template <typename Prepare>
pid_t spawn_program(const char* program, const std::vector<std::string>& args, const std::string& out,
                    const std::string& err, Prepare before_exec) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The program starts with no signal blocked, whatever the forking thread had blocked (a
        // test thread that ran a tool in this process blocks the console's signals): a signal a
        // test sends it must arrive. `before_exec` may block some again.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        before_exec();
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline pid_t spawn_program(const char* program, const std::vector<std::string>& args, const std::string& out,
                           const std::string& err) {
    return spawn_program(program, args, out, err, [] {});
}

// Waits at most `seconds` for `pid` to end: its raw wait status, or -1 when it did not (it is
// then killed and reaped).
inline int wait_status_or_kill(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// The same, as the program's exit code: -1 when it did not end in time or ended by a signal.
inline int wait_exit_code(pid_t pid, int seconds) {
    int status = wait_status_or_kill(pid, seconds);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a program's run left: its exit status and its standard output and error.
struct program_outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs a program's whole routine `program_main` in this process with `args` (argv[0] is `name`),
// its standard output and error captured.
inline program_outcome run_captured(int (*program_main)(int, char**), const char* name,
                                    std::vector<std::string> args) {
    args.insert(args.begin(), name);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    char out_path[] = "/tmp/velkor-program-out-XXXXXX";
    char err_path[] = "/tmp/velkor-program-err-XXXXXX";
    int out = ::mkstemp(out_path);
    int err = ::mkstemp(err_path);
    int saved_out = ::dup(1);
    int saved_err = ::dup(2);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The streams come back and the files go however the routine ends (a bug check of the
    // machine it reaches is thrown through it).
    struct restore {
        int saved_out, saved_err, out, err;
        const char* out_path;
        const char* err_path;
        ~restore() {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(saved_out, 1);
            ::dup2(saved_err, 2);
            ::close(saved_out);
            ::close(saved_err);
            ::close(out);
            ::close(err);
            ::unlink(out_path);
            ::unlink(err_path);
        }
    };
    program_outcome o{};
    {
        restore r{saved_out, saved_err, out, err, out_path, err_path};
        o.status = program_main((int)args.size(), argv.data());
        std::fflush(stdout);
        std::fflush(stderr);
        o.out = read_file(out_path);
        o.err = read_file(err_path);
    }
    return o;
}
