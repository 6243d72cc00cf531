// velkor-sim run as its users run it: a process of its own on a state directory of the test's
// own, its socket reached by the tools, which run as processes of their own too.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"

// Waits until the machine `pid` says in its output file `out` that it serves: "" then, else why
// not: it ended first (its error output `err` follows; it is reaped) or did not serve within
// `seconds` (it is left running).
inline std::string wait_until_serving(pid_t pid, const std::string& out, const std::string& err, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (read_file(out).find("velkor-sim: serving") == std::string::npos) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return "velkor-sim ended before it served: " + read_file(err);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return "velkor-sim did not serve within " + std::to_string(seconds) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// One machine at a time on one state directory, started and stopped as often as a test likes
// (a kill with SIGKILL is a power cut). The programs' output files stay in the directory until
// the record goes, for the test's messages.
class machine_program {
  public:
    // Under the sanitizers a boot takes seconds; these bounds only end a hung test.
    static constexpr int boot_seconds = 240;
    static constexpr int stop_seconds = 120;

    // A new directory /tmp/<prefix>-XXXXXX; `base()` is "" when it could not be made (and every
    // start then says so).
    explicit machine_program(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            base_ = pattern;
            state_ = base_ + "/state";
            socket_ = state_ + "/machine.sock";
        }
    }
    // A machine still running is stopped (killed when it does not end in time); the directory goes.
    ~machine_program() {
        stop();
        if (!base_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(base_, ignored);
        }
    }
    machine_program(const machine_program&) = delete;
    machine_program& operator=(const machine_program&) = delete;

    // Starts velkor-sim with "--state STATE" and `args` (and `env` in its environment), its output
    // in NAME.out and NAME.err, and waits until it serves: "" then, else why not. A name of its
    // own for each start: an earlier run's output file would say it serves.
    std::string start(const std::vector<std::string>& args, const std::string& name = "machine",
                      int seconds = boot_seconds, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        if (base_.empty()) {
            return "no directory for the machine";
        }
        if (running()) {
            return "a machine is already running";
        }
        std::vector<std::string> all = {"--state", state_};
        all.insert(all.end(), args.begin(), args.end());
        name_ = name;
        pid_ = spawn_program(velkor_sim_program, all, output_path(name), errors_path(name), [&env] {
            for (const auto& [variable, value] : env) {
                ::setenv(variable.c_str(), value.c_str(), 1);
            }
        });
        std::string why = wait_until_serving(pid_, output_path(name), errors_path(name), seconds);
        if (!why.empty() && why.rfind("velkor-sim ended", 0) == 0) {
            pid_ = -1;
        }
        return why;
    }

    // Sends `signal` to the running machine and waits for its end: its exit code, -1 when it
    // did not exit by itself within `seconds` (it is then killed) or ended by a signal (as
    // SIGKILL ends it). 0 when no machine runs.
    int stop(int signal = SIGTERM, int seconds = stop_seconds) {
        if (!running()) {
            return 0;
        }
        ::kill(pid_, signal);
        int code = wait_exit_code(pid_, seconds);
        pid_ = -1;
        return code;
    }
    // A power cut: the machine ends at once, saving nothing.
    void cut_power() { stop(SIGKILL, stop_seconds); }

    // Runs `program` with `args` as a process of its own, reaching this machine by its socket;
    // status -1 when it did not end by itself within `seconds` (it is then killed).
    program_outcome run(const char* program, const std::vector<std::string>& args, int seconds = boot_seconds) {
        std::string name = "run" + std::to_string(++runs_);
        pid_t pid = spawn_program(program, args, output_path(name), errors_path(name),
                                  [this] { ::setenv("VELKOR_SIM_SOCKET", socket_.c_str(), 1); });
        int status = wait_exit_code(pid, seconds);
        return {status, read_file(output_path(name)), read_file(errors_path(name))};
    }

    // Waits until the machine lists a disk (a rescan may attach a card after the machine
    // serves): "" then, the first disk in `first`, else why not.
    std::string wait_for_disk(sim::machine::listed_disk* first = nullptr, int seconds = boot_seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            sim::machine::DiskClient client;
            std::vector<sim::machine::listed_disk> disks;
            if (client.connect(socket_) && client.list(&disks) && !disks.empty()) {
                if (first != nullptr) {
                    *first = disks[0];
                }
                return "";
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return "no disk listed within " + std::to_string(seconds) + " s; the log:\n" + log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The processor time the running machine has taken so far (user and system), seconds; 0 when
    // none runs or its record cannot be read.
    double processor_seconds() const {
        std::string stat = running() ? read_file("/proc/" + std::to_string(pid_) + "/stat") : "";
        size_t end = stat.rfind(')');
        if (end == std::string::npos) {
            return 0;
        }
        std::istringstream fields(stat.substr(end + 2));
        std::string field;
        unsigned long long user = 0;
        unsigned long long system = 0;
        for (int index = 3; fields >> field; index++) {
            if (index == 14) {
                user = std::stoull(field);
            } else if (index == 15) {
                system = std::stoull(field);
                break;
            }
        }
        return (double)(user + system) / (double)::sysconf(_SC_CLK_TCK);
    }
    const std::string& base() const { return base_; }
    const std::string& state() const { return state_; }
    const std::string& socket() const { return socket_; }
    // What the last started machine printed, and its error output.
    std::string output() const { return read_file(output_path(name_)); }
    std::string errors() const { return read_file(errors_path(name_)); }
    // The machine's log in its state directory (every run's lines).
    std::string log() const { return read_file(state_ + "/log"); }
    // For a failed test: the log, and the last run's error output, where a sanitizer reports.
    std::string failure_report() const {
        return "the machine's log:\n" + log() + "\nits last run's standard error:\n" + errors() + "\n";
    }

  private:
    std::string output_path(const std::string& name) const { return base_ + "/" + name + ".out"; }
    std::string errors_path(const std::string& name) const { return base_ + "/" + name + ".err"; }

    std::string base_;
    std::string state_;
    std::string socket_;
    std::string name_ = "machine";
    pid_t pid_ = -1;
    int runs_ = 0;
};
