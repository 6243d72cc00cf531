#include "sim/machine/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sim/machine/fd_io.h"

namespace sim::machine {
namespace {

// The log's stream: the time goes in front of every line, whoever writes it (the machine's
// own marks, or the kernel's debug print echoed there).
struct stamped_log {
    int fd;
    std::mutex mutex;  // the stream's writers may be several threads (the socket's connections)
    bool line_start = true;
};

ssize_t stamped_write(void* cookie, const char* data, size_t size) {
    auto* log = (stamped_log*)cookie;
    std::lock_guard<std::mutex> hold(log->mutex);
    std::string out;
    for (size_t i = 0; i < size; i++) {
        if (log->line_start) {
            out += local_time_text() + " ";
            log->line_start = false;
        }
        out.push_back(data[i]);
        if (data[i] == '\n') {
            log->line_start = true;
        }
    }
    return write_all(log->fd, out.data(), out.size(), false) ? (ssize_t)size : -1;
}

int stamped_close(void* cookie) {
    auto* log = (stamped_log*)cookie;
    int r = ::close(log->fd);
    delete log;
    return r;
}

std::string file_text(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::pread(fd, buffer, sizeof buffer, (off_t)text.size())) > 0) {
        text.append(buffer, (size_t)n);
    }
    return text;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::string local_time_text() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", (int)millis);
    return text;
}

std::unique_ptr<StateDirectory> StateDirectory::open(const std::string& path, const std::string& run_description,
                                                     std::string* error) {
    std::unique_ptr<StateDirectory> dir = claim(path, error);
    if (dir == nullptr || !dir->begin_run(run_description, error)) {
        return nullptr;
    }
    return dir;
}

std::unique_ptr<StateDirectory> StateDirectory::claim(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = errno_text("cannot make the state directory " + path);
        return nullptr;
    }
    std::unique_ptr<StateDirectory> dir(new StateDirectory);
    dir->path_ = path;
    std::string lock_path = path + "/lock";
    dir->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (dir->lock_fd_ < 0) {
        *error = errno_text("cannot open " + lock_path);
        return nullptr;
    }
    if (::flock(dir->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            std::string holder = first_line(file_text(dir->lock_fd_));
            *error = path + " is in use by another machine" + (holder.empty() ? "" : " (" + holder + ")");
        } else {
            *error = errno_text("cannot lock " + lock_path);
        }
        return nullptr;
    }
    dir->previous_ = first_line(file_text(dir->lock_fd_));
    return dir;
}

bool StateDirectory::begin_run(const std::string& run_description, std::string* error) {
    std::string log_path = path_ + "/log";
    int log_fd = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        *error = errno_text("cannot open " + log_path);
        return false;
    }
    // A log whose last run was cut off in the middle of a line gets its line ended first.
    struct stat st{};
    char last = '\n';
    if (::fstat(log_fd, &st) == 0 && st.st_size > 0 && ::pread(log_fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        write_all(log_fd, "\n", 1, false);
    }
    auto* cookie = new stamped_log{log_fd};
    log_ = fopencookie(cookie, "a", {nullptr, stamped_write, nullptr, stamped_close});
    if (log_ == nullptr) {
        *error = errno_text("cannot open " + log_path);
        stamped_close(cookie);
        return false;
    }
    setvbuf(log_, nullptr, _IOLBF, 0);

    note("==== run began (pid " + std::to_string(::getpid()) + ", " + run_description + ")");
    // A lock file that still says "running" tells no more: the run ended without its stop, or its
    // stop could not write the file (and said so then).
    if (previous_.rfind("running", 0) == 0) {
        note("previous run did not stop cleanly (killed, crashed, a power cut, or a stop that could not write the "
             "lock file): it was " +
             previous_);
    } else if (!previous_.empty()) {
        note("previous run " + previous_);
    }
    return true;
}

StateDirectory::~StateDirectory() {
    if (log_ != nullptr) {
        std::fclose(log_);
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

void StateDirectory::note(const std::string& line) {
    if (log_ == nullptr) {
        return;  // claimed, its run not begun
    }
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
}

// The new text goes over the old in place, and the file is then cut to its length: the block
// that the running mark took holds it, so that a file system that has filled up since still takes
// the run's last word (emptying the file first would give the block back and need a new one). A
// write that fails leaves the old text.
bool StateDirectory::write_lock_file(const std::string& text, std::string* error) {
    if (::pwrite(lock_fd_, text.data(), text.size(), 0) != (ssize_t)text.size() ||
        ::ftruncate(lock_fd_, (off_t)text.size()) != 0 || ::fsync(lock_fd_) != 0) {
        *error = errno_text("cannot write " + path_ + "/lock");
        return false;
    }
    return true;
}

bool StateDirectory::mark_running(std::string* error) {
    return write_lock_file(
        "running since " + local_time_text() + " (pid " + std::to_string(::getpid()) + ")\n", error);
}

bool StateDirectory::mark_stopped(const unsaved_at_stop& unsaved, std::string* error) {
    std::string what;  // what was not saved
    std::string told;  // the same, each with what the next start makes of it
    if (unsaved.registry) {
        what = "the registry";
        told = "the registry (registry.txt is as its last save left it)";
    }
    if (!unsaved.cards.empty()) {
        std::string cards = "the metadata of ";
        for (size_t i = 0; i < unsaved.cards.size(); i++) {
            cards += (i == 0 ? "" : ", ") + unsaved.cards[i];
        }
        what += (what.empty() ? "" : " or ") + cards;
        told += (told.empty() ? "" : " or ") + cards + " (the next start rescans)";
    }
    note(unsaved.nothing() ? "run stopped cleanly" : "run stopped without saving " + what);
    const std::string time = local_time_text();
    return write_lock_file(
        (unsaved.nothing() ? "stopped cleanly at " + time : "stopped at " + time + " without saving " + told) + "\n",
        error);
}

}  // namespace sim::machine
