// The service control manager, the registry values, console control events and the execution
// state, for the console programs (console.h).
#include "sim/win32/console.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <strings.h>

namespace sim::win32 {
namespace {

std::mutex mutex;
bool user_chosen = false;
user_kind chosen_user = user_kind::administrator;
bool verifier_chosen = false;
int64_t verifier_level = -1;
std::vector<EXECUTION_STATE> states;
EXECUTION_STATE current_state = ES_CONTINUOUS;

user_kind current_user() {
    std::lock_guard<std::mutex> g(mutex);
    if (user_chosen) {
        return chosen_user;
    }
    const char* env = std::getenv("VELKOR_SIM_USER");
    if (env != nullptr && std::strcmp(env, "user") == 0) {
        return user_kind::user;
    }
    if (env != nullptr && std::strcmp(env, "locked") == 0) {
        return user_kind::locked_database;
    }
    return user_kind::administrator;
}

int64_t current_verifier_level() {
    std::lock_guard<std::mutex> g(mutex);
    if (verifier_chosen) {
        return verifier_level;
    }
    const char* env = std::getenv("VELKOR_SIM_VERIFY_DRIVER_LEVEL");
    if (env == nullptr || *env == '\0') {
        return -1;
    }
    return (int64_t)std::strtoul(env, nullptr, 0) & 0xFFFFFFFF;
}

// Objects behind the handles: the manager, its lock, an open registry key.
struct manager_object {
    DWORD access;
};
struct lock_object {
    manager_object* manager;
};
struct key_object {
    std::string path;
};

BOOL service_fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Console control handlers: a fixed table the signal handler reads without a lock.
constexpr int handler_slots = 16;
std::atomic<PHANDLER_ROUTINE> handlers[handler_slots];
std::atomic<int> handler_count{0};
std::atomic<bool> signals_installed{false};
// Signals that reached the handler: the execution-state pause ends at the first one that comes
// after it began.
std::atomic<unsigned> signals_seen{0};

// Nobody handled the event: the default course, the process ends by the signal.
void default_course(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
}

void on_signal(int signal_number) {
    signals_seen.fetch_add(1);
    DWORD event = signal_number == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    for (int i = handler_count.load() - 1; i >= 0; i--) {
        PHANDLER_ROUTINE h = handlers[i].load();
        if (h != nullptr && h(event)) {
            return;
        }
    }
    default_course(signal_number);
}

// The console's events run their handlers on a thread of their own, as the system runs them on
// a new thread of the process, not wherever the signal lands: the thread that installs the first
// handler blocks the signals (the threads it starts later inherit that) and this thread takes
// them. Delivered as a signal to the program's own threads instead, under the thread sanitizer a
// handler waited for the thread's next call it intercepts, and now and then never ran.
void dispatch_events(sigset_t events) {
    for (;;) {
        int taken = ::sigwaitinfo(&events, nullptr);
        if (taken > 0) {
            on_signal(taken);
        }
    }
}

void install_signals() {
    if (signals_installed.exchange(true)) {
        return;
    }
    sigset_t events;
    sigemptyset(&events);
    sigaddset(&events, SIGINT);
    sigaddset(&events, SIGQUIT);
    ::pthread_sigmask(SIG_BLOCK, &events, nullptr);
    std::thread(dispatch_events, events).detach();
    // A thread started before still takes the signals itself; its handler runs the same course.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGQUIT, &action, nullptr);
}

const char verifier_key[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

}  // namespace

void set_user(user_kind kind) {
    std::lock_guard<std::mutex> g(mutex);
    user_chosen = true;
    chosen_user = kind;
}

void set_verify_driver_level(int64_t value) {
    std::lock_guard<std::mutex> g(mutex);
    verifier_chosen = true;
    verifier_level = value;
}

std::vector<EXECUTION_STATE> execution_states() {
    std::lock_guard<std::mutex> g(mutex);
    return states;
}

int console_handler_count() {
    return handler_count.load();
}

}  // namespace sim::win32

using namespace sim::win32;

SC_HANDLE OpenSCManagerA(const char*, const char*, DWORD desired_access) {
    if ((desired_access & SC_MANAGER_LOCK) != 0 && current_user() == user_kind::user) {
        service_fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return new manager_object{desired_access};
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
    auto* m = (manager_object*)manager;
    if (m == nullptr) {
        service_fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((m->access & SC_MANAGER_LOCK) == 0) {
        service_fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (current_user() == user_kind::locked_database) {
        service_fail(ERROR_SERVICE_DATABASE_LOCKED);
        return nullptr;
    }
    return new lock_object{m};
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
    if (lock == nullptr) {
        return service_fail(ERROR_INVALID_HANDLE);
    }
    delete (lock_object*)lock;
    return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (handle == nullptr) {
        return service_fail(ERROR_INVALID_HANDLE);
    }
    delete (manager_object*)handle;
    return 1;
}

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD, REGSAM, HKEY* result) {
    if (key != HKEY_LOCAL_MACHINE || sub_key == nullptr || result == nullptr) {
        return (LONG)ERROR_INVALID_PARAMETER;
    }
    std::string path = sub_key;
    while (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    if (strcasecmp(path.c_str(), verifier_key) != 0) {
        return (LONG)ERROR_FILE_NOT_FOUND;
    }
    *result = new key_object{path};
    return (LONG)ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD*, DWORD* type, uint8_t* data, DWORD* size) {
    if (key == nullptr || key == HKEY_LOCAL_MACHINE || value_name == nullptr) {
        return (LONG)ERROR_INVALID_HANDLE;
    }
    int64_t level = current_verifier_level();
    if (strcasecmp(value_name, "VerifyDriverLevel") != 0 || level < 0) {
        return (LONG)ERROR_FILE_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = REG_DWORD;
    }
    if (size == nullptr) {
        return data == nullptr ? (LONG)ERROR_SUCCESS : (LONG)ERROR_INVALID_PARAMETER;
    }
    DWORD room = *size;
    *size = sizeof(DWORD);
    if (data == nullptr) {
        return (LONG)ERROR_SUCCESS;
    }
    if (room < sizeof(DWORD)) {
        return (LONG)ERROR_MORE_DATA;
    }
    DWORD value = (DWORD)level;
    std::memcpy(data, &value, sizeof value);
    return (LONG)ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == nullptr || key == HKEY_LOCAL_MACHINE) {
        return (LONG)ERROR_INVALID_HANDLE;
    }
    delete (key_object*)key;
    return (LONG)ERROR_SUCCESS;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (handler == nullptr) {
        return service_fail(ERROR_INVALID_PARAMETER);  // ignoring Ctrl+C altogether is not offered
    }
    std::lock_guard<std::mutex> g(mutex);
    int count = handler_count.load();
    if (add) {
        if (count == handler_slots) {
            return service_fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        handlers[count].store(handler);
        handler_count.store(count + 1);
        install_signals();
        return 1;
    }
    for (int i = count - 1; i >= 0; i--) {
        if (handlers[i].load() == handler) {
            for (int j = i; j + 1 < count; j++) {
                handlers[j].store(handlers[j + 1].load());
            }
            handler_count.store(count - 1);
            return 1;
        }
    }
    return service_fail(ERROR_INVALID_PARAMETER);
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
    EXECUTION_STATE previous;
    // Taken before the log line a test waits for: a signal the test sends on seeing the line ends
    // the pause below even when it comes before the pause begins, or reaches another thread.
    const unsigned seen = signals_seen.load();
    {
        std::lock_guard<std::mutex> g(mutex);
        states.push_back(flags);
        previous = current_state;
        if ((flags & ES_CONTINUOUS) != 0) {
            current_state = flags;
        }
        if (const char* log = std::getenv("VELKOR_SIM_EXECUTION_STATE_LOG")) {
            if (FILE* f = std::fopen(log, "a")) {
                std::fprintf(f, "SetThreadExecutionState 0x%08X\n", flags);
                std::fclose(f);
            }
        }
    }
    // A test's pause at a known point of the program (VELKOR_SIM_EXECUTION_STATE_PAUSE_MS): a
    // signal ends it early. The pause takes the signal itself and hands it to the handlers, as
    // its delivery would: the thread sanitizer defers a signal's handler to the thread's next
    // call it intercepts, and a deferred Ctrl+Break was now and then never handled at all.
    if (const char* pause = std::getenv("VELKOR_SIM_EXECUTION_STATE_PAUSE_MS")) {
        const unsigned long ms = std::strtoul(pause, nullptr, 10);
        sigset_t console_signals, before;
        sigemptyset(&console_signals);
        sigaddset(&console_signals, SIGINT);
        sigaddset(&console_signals, SIGQUIT);
        ::pthread_sigmask(SIG_BLOCK, &console_signals, &before);
        // In steps of 10 ms, so that a signal another thread handled ends the pause too.
        int taken = -1;
        const struct timespec step {0, 10000000L};
        for (unsigned long waited = 0; taken < 0 && waited < ms && signals_seen.load() == seen; waited += 10) {
            taken = ::sigtimedwait(&console_signals, nullptr, &step);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (taken > 0) {
            on_signal(taken);
        }
    }
    return previous;
}
