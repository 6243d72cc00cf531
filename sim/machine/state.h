// The machine program's state directory. The machine running on it holds the lock on its file
// "lock", so a second machine on the same directory refuses to start and touches nothing. The
// lock file also says whether the last run stopped cleanly: "running ..." from the start of a
// run until its orderly stop writes "stopped cleanly ..." (or, when the registry or a card's
// metadata were not saved, "stopped ... without saving ..." and what). The log ("log") gets the
// local date and time at the start of each line and a mark at the start of each run.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim::machine {

// What an orderly stop did not save: nothing, and the stop was clean.
struct unsaved_at_stop {
    bool registry = false;           // registry.txt is as its last save left it
    std::vector<std::string> cards;  // "dov1 at 0000:04:00.0": their next start rescans

    bool nothing() const { return !registry && cards.empty(); }
};

class StateDirectory {
  public:
    // Makes the directory if needed, takes its lock, opens the log and marks the run's start in
    // it ("==== run began ...", then what the lock file says of the previous run). nullptr with
    // `error` set when it cannot (another machine holds it, or the directory or its files cannot
    // be made).
    static std::unique_ptr<StateDirectory> open(const std::string& path, const std::string& run_description,
                                                std::string* error);
    // The first half of open(): the directory made if needed and its lock taken, nothing written.
    // The lock stays with the directory across a fork (the child inherits it), so that a process
    // that goes to the background (nbdkit) can refuse a directory in use before it forks and
    // begin the run in the child.
    static std::unique_ptr<StateDirectory> claim(const std::string& path, std::string* error);
    // The second half: the log opened and the run's start marked, by the process that runs it.
    bool begin_run(const std::string& run_description, std::string* error);
    ~StateDirectory();  // closes the log and lets the lock go
    StateDirectory(const StateDirectory&) = delete;
    StateDirectory& operator=(const StateDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Line buffered; every line written is stamped.
    FILE* log() const { return log_; }
    // A line in the log; the machine's messages to the user go there too.
    void note(const std::string& line);
    // From here a stop that is not orderly shows at the next start.
    bool mark_running(std::string* error);
    // The orderly stop is complete: the run's last word, in the log and in the lock file, which
    // says "stopped cleanly" only when `unsaved` is nothing, else what was not saved. false with
    // `error` when the lock file could not be written.
    bool mark_stopped(const unsaved_at_stop& unsaved, std::string* error);
    bool mark_stopped_cleanly(std::string* error) { return mark_stopped({}, error); }

  private:
    StateDirectory() = default;
    bool write_lock_file(const std::string& text, std::string* error);

    std::string path_;
    std::string previous_;  // the lock file's first line when it was taken
    int lock_fd_ = -1;
    FILE* log_ = nullptr;
};

// The local date and time, "2025-03-14 15:09:26.535".
std::string local_time_text();

}  // namespace sim::machine
