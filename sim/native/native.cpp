/*
 * Emulates the Native API for a boot-time program, routing device files to either a machine or a
 * Devices object and simulating keyboards, events, threads, heap, privileges and shutdown itself.
 * Shared state sits in globals guarded by one mutex: a handle table of kinded objects, queued key
 * presses, a log of recorded calls and injected failures. A keyboard read is queued on its handle
 * and completed by deliver_keys once a key press for that keyboard is due on the machine clock;
 * waits move the clock until an event is signalled. run_program runs the entry, joins the threads
 * it started and closes every handle left open, while the control functions let tests drive and
 * inspect all of this.
 */
#include "sim/native/native.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/native/control.h"
#include "sim/native/text.h"

namespace sim::native {
namespace {

// Returned when a privilege change is refused by injected failure, or when NtShutdownSystem runs
// without the shutdown privilege enabled.
constexpr NTSTATUS status_privilege_not_held = (NTSTATUS)0xC0000061;
// Returned by NtCreateFile when a keyboard already has an open handle, since each keyboard takes
// only one.
constexpr NTSTATUS status_sharing_violation = (NTSTATUS)0xC0000043;
// 100 ns units per millisecond: for example, a key pressed 5 ms ahead is due 50,000 units later.
constexpr uint64_t units_per_ms = 10000;

// A keyboard read waiting for a key: record is the caller's buffer, filled on completion, and
// io_status and event are set then if they are given.
struct pending_read {
    KEYBOARD_INPUT_DATA* record;
    PIO_STATUS_BLOCK io_status;
    HANDLE event;
};

// A simulated key press; it can be delivered only to a read on the keyboard with the same number,
// and only once machine time reaches due.
struct key_press {
    USHORT make_code;
    uint64_t due;  // machine time
    ULONG keyboard;
};

// find checks the kind, so a handle of the wrong kind is treated like an unknown one.
enum class kind { device, keyboard, event, thread, token, boot_status };

// One entry per handle; which fields matter depends on what.
struct object {
    kind what;
    void* device = nullptr;     // device: the route's own value
    ULONG keyboard = 0;         // keyboard: its number
    std::deque<pending_read> reads;
    bool signalled = false;     // event
    EVENT_TYPE event_type = SynchronizationEvent;
};

// Records the blocks a heap handed out, so that a free of a foreign block is refused and
// destroying the heap releases what is left.
struct heap {
    std::set<void*> blocks;
};

// Thrown by NtTerminateProcess to unwind the program's stack; run_program catches it and takes the
// status.
struct process_exit {
    NTSTATUS status;
};
// Thrown by RtlExitUserThread; the wrapper lambda in RtlCreateUserThread catches it so the host
// thread ends normally.
struct thread_exit {
    NTSTATUS status;
};

// Guards the globals below; calls into the machine or Devices copy the route pointers under it and
// make the call after releasing it.
std::mutex mutex;
// use_machine and use_devices each clear the other route, so at most one is set; the machine is
// checked first wherever both are tested.
sim::machine::Machine* machine = nullptr;
Devices* devices = nullptr;
// The handle value is the owning object's address, so it stays unique while the entry lives.
std::map<HANDLE, std::unique_ptr<object>> handles;
// Kept in insertion order; deliver_keys takes the first due press for a keyboard.
std::vector<key_press> keys;
ULONG keyboards_present = 0;
uint64_t reads_issued = 0;
std::string screen_text;
FILE* screen_echo = nullptr;
// Log of calls as text such as "exit 0" or "shutdown reboot"; reboot_requested searches it.
std::vector<std::string> recorded;
failures failing;
bool shutdown_privilege = false;
std::vector<std::thread> threads;
// Rewritten from the machine clock on every sim_native_user_shared_data call.
KUSER_SHARED_DATA shared_data{};

HANDLE add_handle(std::unique_ptr<object> o) {
    HANDLE h = (HANDLE)o.get();
    handles[h] = std::move(o);
    return h;
}

// Returns nullptr for an unknown handle or a handle of another kind.
object* find(HANDLE h, kind what) {
    auto it = handles.find(h);
    return it != handles.end() && it->second->what == what ? it->second.get() : nullptr;
}

void record(const std::string& call) {
    recorded.push_back(call);
}

// Moves the machine clock on by `units` (100 ns): a frozen clock is moved at once, a running one
// is waited for.
void pass_time(uint64_t units) {
    // A rate of zero or less means the clock is frozen, so the time is added at once.
    double rate = sim::kernel::clock_rate();
    if (rate <= 0) {
        sim::kernel::advance_clock(units);
        return;
    }
    uint64_t target = sim::kernel::machine_time() + units;
    for (;;) {
        uint64_t now = sim::kernel::machine_time();
        if (now >= target) {
            return;
        }
        // Remaining units divided by 10 give machine microseconds, and dividing by rate gives real
        // ones; e.g. 50,000 units at rate 1 is 5,000 µs, clamped to a 1,000 µs sleep, so the clock
        // is rechecked at least each millisecond.
        double real_us = (double)(target - now) / 10.0 / rate;
        std::this_thread::sleep_for(std::chrono::microseconds((int64_t)std::clamp(real_us, 1.0, 1000.0)));
    }
}

// Turns a Native API time into units to wait: null gives UINT64_MAX (no limit), a negative value
// is relative, and a positive one is an absolute machine time, giving 0 once it has passed; e.g.
// -100,000 gives 10 ms.
uint64_t relative_units(PLARGE_INTEGER interval) {
    if (interval == nullptr) {
        return UINT64_MAX;
    }
    if (interval->QuadPart < 0) {
        return (uint64_t)-interval->QuadPart;
    }
    uint64_t now = sim::kernel::machine_time();
    return (uint64_t)interval->QuadPart > now ? (uint64_t)interval->QuadPart - now : 0;
}

// Completes pending keyboard reads with the keys now due, oldest read and key first. Under the
// mutex.
void deliver_keys() {
    // Taken once, so keys falling due during delivery wait for the next call.
    uint64_t now = sim::kernel::machine_time();
    for (auto& [h, o] : handles) {
        if (o->what != kind::keyboard) {
            continue;
        }
        // Each round pairs the oldest pending read with the first due key for this keyboard, and
        // stops when either runs out.
        while (!o->reads.empty()) {
            auto key = std::find_if(keys.begin(), keys.end(), [&](const key_press& k) {
                return k.keyboard == o->keyboard && k.due <= now;
            });
            if (key == keys.end()) {
                break;
            }
            pending_read read = o->reads.front();
            o->reads.pop_front();
            *read.record = KEYBOARD_INPUT_DATA{(USHORT)o->keyboard, key->make_code, KEY_MAKE, 0, 0};
            keys.erase(key);
            if (read.io_status != nullptr) {
                read.io_status->Status = STATUS_SUCCESS;
                read.io_status->Information = sizeof(KEYBOARD_INPUT_DATA);
            }
            // The event handle may be null or not an event, in which case find ignores it.
            if (object* e = find(read.event, kind::event)) {
                e->signalled = true;
            }
        }
    }
}

// Length is in bytes, so it is divided by the size of WCHAR to get characters; a missing name
// gives an empty string.
std::string name_of(POBJECT_ATTRIBUTES attributes) {
    if (attributes == nullptr || attributes->ObjectName == nullptr) {
        return {};
    }
    return narrow(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR));
}

// "prefix" followed by a decimal number, without regard to case: the number, or -1.
long numbered(const std::string& name, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (name.size() <= n || strncasecmp(name.c_str(), prefix, n) != 0) {
        return -1;
    }
    std::string digits = name.substr(n);
    // The six-digit limit keeps stol in range; e.g. "\Device\KeyboardClass0" gives 0, while
    // "\Device\KeyboardClass" alone or with a letter after it gives -1.
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stol(digits);
}

}  // namespace

// Clears the test-facing state; the handle table, started threads, heaps and the chosen route are
// left as they are.
void reset() {
    std::lock_guard<std::mutex> g(mutex);
    keys.clear();
    keyboards_present = 0;
    reads_issued = 0;
    screen_text.clear();
    screen_echo = nullptr;
    recorded.clear();
    failing = {};
    shutdown_privilege = false;
}

void use_machine(sim::machine::Machine* m) {
    std::lock_guard<std::mutex> g(mutex);
    machine = m;
    devices = nullptr;
}

void use_devices(Devices* d) {
    std::lock_guard<std::mutex> g(mutex);
    devices = d;
    machine = nullptr;
}

void set_keyboards(ULONG present) {
    std::lock_guard<std::mutex> g(mutex);
    keyboards_present = present;
}

// Due time is counted from the current machine time: 20 ms ahead is now plus 200,000 units; the
// press is handed over at the next read or wait that calls deliver_keys.
void press_key(USHORT make_code, uint64_t after_ms, ULONG keyboard) {
    std::lock_guard<std::mutex> g(mutex);
    keys.push_back({make_code, sim::kernel::machine_time() + after_ms * units_per_ms, keyboard});
}

uint64_t keyboard_reads() {
    std::lock_guard<std::mutex> g(mutex);
    return reads_issued;
}

std::string screen() {
    std::lock_guard<std::mutex> g(mutex);
    return screen_text;
}

void set_screen_echo(FILE* echo) {
    std::lock_guard<std::mutex> g(mutex);
    screen_echo = echo;
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mutex);
    return recorded;
}

bool reboot_requested() {
    std::lock_guard<std::mutex> g(mutex);
    // True once any reboot has been recorded since the last reset.
    return std::find(recorded.begin(), recorded.end(), "shutdown reboot") != recorded.end();
}

void set_failures(const failures& f) {
    std::lock_guard<std::mutex> g(mutex);
    failing = f;
}

// Runs entry on the calling thread; a process_exit thrown from it supplies the exit status,
// otherwise STATUS_SUCCESS.
NTSTATUS run_program(const std::function<void()>& entry) {
    NTSTATUS status = STATUS_SUCCESS;
    try {
        entry();
    } catch (const process_exit& e) {
        status = e.status;
    }
    // The process's end ends its threads, then closes what it held. The stand-in cannot stop a
    // host thread, so it waits for them first (a program here ends only when its requests have
    // returned).
    std::vector<std::thread> started;
    {
        std::lock_guard<std::mutex> g(mutex);
        // The thread list is swapped out under the mutex and joined after releasing it, since the
        // threads still need the mutex to finish their calls.
        started.swap(threads);
    }
    for (std::thread& t : started) {
        t.join();
    }
    std::lock_guard<std::mutex> g(mutex);
    record("exit " + std::to_string(status));
    // Every handle is dropped; only device handles are also closed on the route that is set at
    // this point.
    for (auto it = handles.begin(); it != handles.end(); it = handles.erase(it)) {
        if (it->second->what == kind::device) {
            if (machine != nullptr) {
                machine->close((WDFFILEOBJECT)it->second->device);
            } else if (devices != nullptr) {
                devices->close(it->second->device);
            }
        }
    }
    shutdown_privilege = false;
    return status;
}

}  // namespace sim::native

using namespace sim::native;

// Handles not in the table go to ZwClose, which covers registry keys. The entry is erased under
// the mutex and the device closed after it is released.
NTSTATUS NtClose(HANDLE handle) {
    void* device = nullptr;
    sim::machine::Machine* m = nullptr;
    Devices* d = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex);
        m = machine;
        d = devices;
        auto it = handles.find(handle);
        if (it == handles.end()) {
            return ZwClose(handle);
        }
        if (it->second->what == kind::device) {
            device = it->second->device;
        }
        handles.erase(it);
    }
    if (device != nullptr) {
        if (m != nullptr) {
            m->close((WDFFILEOBJECT)device);
        } else if (d != nullptr) {
            d->close(device);
        }
    }
    return STATUS_SUCCESS;
}

// All arguments are ignored; failing.heap makes creation return null.
PVOID RtlCreateHeap(ULONG, PVOID, SIZE_T, SIZE_T, PVOID, PRTL_HEAP_PARAMETERS) {
    std::lock_guard<std::mutex> g(mutex);
    if (failing.heap) {
        return nullptr;
    }
    return new heap;
}

PVOID RtlAllocateHeap(PVOID h, ULONG flags, SIZE_T size) {
    {
        std::lock_guard<std::mutex> g(mutex);
        // A countdown: with failing.allocation at 3, two allocations succeed, the third returns
        // null, and later ones succeed again once it reaches 0.
        if (failing.allocation > 0 && --failing.allocation == 0) {
            return nullptr;
        }
    }
    // A zero size still gets a distinct non-null block that can be tracked and freed.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return nullptr;
    }
    if ((flags & HEAP_ZERO_MEMORY) != 0) {
        std::memset(block, 0, size);
    }
    std::lock_guard<std::mutex> g(mutex);
    ((heap*)h)->blocks.insert(block);
    return block;
}

BOOLEAN RtlFreeHeap(PVOID h, ULONG, PVOID address) {
    std::lock_guard<std::mutex> g(mutex);
    // FALSE for null or for a block this heap did not hand out, and nothing is freed then.
    if (address == nullptr || ((heap*)h)->blocks.erase(address) == 0) {
        return FALSE;
    }
    std::free(address);
    return TRUE;
}

PVOID RtlDestroyHeap(PVOID h) {
    std::lock_guard<std::mutex> g(mutex);
    // Frees every block still held, then the heap record itself; the result is always null.
    for (void* block : ((heap*)h)->blocks) {
        std::free(block);
    }
    delete (heap*)h;
    return nullptr;
}

NTSTATUS NtDisplayString(PUNICODE_STRING text) {
    if (text == nullptr || (text->Length != 0 && text->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Length is in bytes; the text is converted to UTF-8 for screen_text and the echo stream.
    std::string shown = narrow_utf8(text->Buffer, text->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> g(mutex);
    screen_text += shown;
    if (screen_echo != nullptr) {
        std::fputs(shown.c_str(), screen_echo);
        // Flushed so echoed text appears as soon as it is shown.
        std::fflush(screen_echo);
    }
    return STATUS_SUCCESS;
}

// Registry calls go straight to the Zw equivalents.
NTSTATUS NtOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    return ZwOpenKey(key, access, attributes);
}

NTSTATUS NtQueryValueKey(HANDLE key, PUNICODE_STRING value_name, KEY_VALUE_INFORMATION_CLASS information_class,
                         PVOID information, ULONG length, PULONG result_length) {
    return ZwQueryValueKey(key, value_name, information_class, information, length, result_length);
}

NTSTATUS NtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                    ULONG share_access, ULONG open_options) {
    // An open is a create with FILE_OPEN, so both follow the same path.
    return NtCreateFile(file, access, attributes, io_status, nullptr, 0, share_access, FILE_OPEN, open_options,
                        nullptr, 0);
}

NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                      PLARGE_INTEGER, ULONG, ULONG, ULONG create_disposition, ULONG, PVOID, ULONG) {
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string name = name_of(attributes);
    auto finish = [&](NTSTATUS status) {
        if (io_status != nullptr) {
            io_status->Status = status;
            io_status->Information = 0;
        }
        return status;
    };
    if (create_disposition != FILE_OPEN) {
        return finish(STATUS_INVALID_PARAMETER);  // only devices here: nothing to create
    }
    long keyboard = numbered(name, "\\Device\\KeyboardClass");
    if (keyboard >= 0) {
        std::lock_guard<std::mutex> g(mutex);
        for (auto& [h, o] : handles) {
            if (o->what == kind::keyboard && o->keyboard == (ULONG)keyboard) {
                return finish(status_sharing_violation);  // opened without sharing
            }
        }
        // e.g. after set_keyboards(2), KeyboardClass0 and KeyboardClass1 open and KeyboardClass2
        // is not found.
        if ((ULONG)keyboard >= keyboards_present) {
            return finish(STATUS_OBJECT_NAME_NOT_FOUND);
        }
        auto o = std::make_unique<object>();
        o->what = kind::keyboard;
        o->keyboard = (ULONG)keyboard;
        *file = add_handle(std::move(o));
        return finish(STATUS_SUCCESS);
    }
    if (strncasecmp(name.c_str(), "\\DosDevices\\", 12) != 0 && strncasecmp(name.c_str(), "\\??\\", 4) != 0) {
        return finish(STATUS_OBJECT_NAME_NOT_FOUND);
    }
    void* device = nullptr;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    sim::machine::Machine* m = nullptr;
    Devices* d = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex);
        m = machine;
        d = devices;
    }
    if (m != nullptr) {
        std::string link = name[1] == '?' ? "\\DosDevices\\" + name.substr(4) : name;
        WDFFILEOBJECT opened = nullptr;
        status = m->open(link, &opened);
        device = opened;
    } else if (d != nullptr) {
        status = d->open(name, &device);
    }
    // With no route set the status stays STATUS_OBJECT_NAME_NOT_FOUND.
    if (!NT_SUCCESS(status)) {
        return finish(status);
    }
    auto o = std::make_unique<object>();
    o->what = kind::device;
    o->device = device;
    std::lock_guard<std::mutex> g(mutex);
    *file = add_handle(std::move(o));
    return finish(STATUS_SUCCESS);
}

// Event and APC are ignored: the request runs to completion before return, with the route call
// made outside the mutex.
NTSTATUS NtDeviceIoControlFile(HANDLE file, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK io_status, ULONG code,
                               PVOID input, ULONG input_length, PVOID output, ULONG output_length) {
    void* device = nullptr;
    sim::machine::Machine* m = nullptr;
    Devices* d = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex);
        object* o = find(file, kind::device);
        if (o == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        device = o->device;
        m = machine;
        d = devices;
    }
    // METHOD_NEITHER: the request's user buffer is the output buffer, else the input one.
    void* user = output != nullptr ? output : input;
    ULONG_PTR information = 0;
    // Returned when neither route is set.
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (m != nullptr) {
        status = m->device_control((WDFFILEOBJECT)device, code, user, input_length, output_length, &information);
    } else if (d != nullptr) {
        status = d->control(device, code, user, input_length, output_length, &information);
    }
    if (io_status != nullptr) {
        io_status->Status = status;
        io_status->Information = information;
    }
    return status;
}

NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK io_status, PVOID buffer,
                    ULONG length, PLARGE_INTEGER, PULONG) {
    std::lock_guard<std::mutex> g(mutex);
    object* o = find(file, kind::keyboard);
    if (o == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (buffer == nullptr || length < sizeof(KEYBOARD_INPUT_DATA)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Counted only once the handle and buffer are accepted.
    reads_issued++;
    // The event is cleared first so an earlier signal cannot pass for this read's completion.
    if (object* e = find(event, kind::event)) {
        e->signalled = false;
    }
    o->reads.push_back({(KEYBOARD_INPUT_DATA*)buffer, io_status, event});
    deliver_keys();
    // The read was completed if it is no longer the last one queued for this handle.
    if (o->reads.empty() || o->reads.back().record != buffer) {
        // Completed at once: the caller reads the record now, not through its event.
        if (object* e = find(event, kind::event)) {
            // The record is already filled, so the event is cleared to report completion only
            // through the return value.
            e->signalled = false;
        }
        return STATUS_SUCCESS;
    }
    if (io_status != nullptr) {
        io_status->Status = STATUS_PENDING;
    }
    return STATUS_PENDING;
}

// The type decides whether a satisfied wait resets the event.
NTSTATUS NtCreateEvent(PHANDLE event, ACCESS_MASK, POBJECT_ATTRIBUTES, EVENT_TYPE type, BOOLEAN initial_state) {
    auto o = std::make_unique<object>();
    o->what = kind::event;
    o->event_type = type;
    o->signalled = initial_state != FALSE;
    std::lock_guard<std::mutex> g(mutex);
    *event = add_handle(std::move(o));
    return STATUS_SUCCESS;
}

NTSTATUS NtWaitForMultipleObjects(ULONG count, HANDLE* wait_handles, WAIT_TYPE wait_type, BOOLEAN,
                                  PLARGE_INTEGER timeout) {
    // At most 64 handles, and only WaitAny is supported.
    if (count == 0 || count > 64 || wait_type != WaitAny) {
        return STATUS_INVALID_PARAMETER;  // the stand-in waits for any one of them
    }
    uint64_t left = relative_units(timeout);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mutex);
            // Due keys are delivered first so their reads can set events before the check.
            deliver_keys();
            for (ULONG i = 0; i < count; i++) {
                object* e = find(wait_handles[i], kind::event);
                if (e == nullptr) {
                    return STATUS_INVALID_HANDLE;
                }
                if (e->signalled) {
                    // A synchronization event resets when it satisfies a wait; a notification
                    // event stays set.
                    if (e->event_type == SynchronizationEvent) {
                        e->signalled = false;
                    }
                    // The first signalled event in array order wins.
                    return STATUS_WAIT_0 + (NTSTATUS)i;
                }
            }
        }
        if (left == 0) {
            return STATUS_TIMEOUT;
        }
        // Time moves in steps of at most 10 ms so keys due meanwhile are seen; e.g. a timeout of
        // -250,000 passes 100,000, 100,000 and 50,000 units, checks once more, then returns
        // STATUS_TIMEOUT.
        uint64_t step = std::min<uint64_t>(left, 10 * units_per_ms);
        pass_time(step);
        left -= step;
    }
}

NTSTATUS NtDelayExecution(BOOLEAN, PLARGE_INTEGER interval) {
    if (interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Negative intervals are relative and positive ones absolute, as relative_units decides.
    pass_time(relative_units(interval));
    return STATUS_SUCCESS;
}

NTSTATUS NtSetThreadExecutionState(ULONG flags, PULONG previous_flags) {
    // Lives across programs and reset; only a call with ES_CONTINUOUS replaces it, and the
    // previous value is always returned.
    static ULONG current = ES_CONTINUOUS;
    std::lock_guard<std::mutex> g(mutex);
    if (previous_flags != nullptr) {
        *previous_flags = current;
    }
    if ((flags & ES_CONTINUOUS) != 0) {
        current = flags;
    }
    char text[40];
    // Every call is logged, e.g. flags 0x80000001 give "execution-state 0x80000001".
    std::snprintf(text, sizeof text, "execution-state 0x%08x", flags);
    record(text);
    return STATUS_SUCCESS;
}

NTSTATUS RtlCreateUserThread(HANDLE process, PVOID, BOOLEAN create_suspended, ULONG, SIZE_T, SIZE_T,
                             PUSER_THREAD_START_ROUTINE start, PVOID parameter, PHANDLE thread,
                             PCLIENT_ID client_id) {
    // Only the current process is accepted, and threads cannot start suspended.
    if (process != NtCurrentProcess() || start == nullptr || create_suspended) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(mutex);
    if (failing.thread) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto o = std::make_unique<object>();
    o->what = kind::thread;
    HANDLE h = add_handle(std::move(o));
    // The start routine runs on a host thread that run_program later joins; its return value is
    // discarded.
    threads.emplace_back([start, parameter] {
        try {
            start(parameter);
        } catch (const thread_exit&) {
        }
    });
    if (thread != nullptr) {
        *thread = h;
    } else {
        // With no place to return the handle, its table entry is dropped at once.
        handles.erase(h);
    }
    if (client_id != nullptr) {
        client_id->UniqueProcess = (HANDLE)(ULONG_PTR)4;
        // Identifiers come from the thread count: the first thread of a program gets 12, the next
        // 16.
        client_id->UniqueThread = (HANDLE)(ULONG_PTR)(8 + 4 * threads.size());
    }
    return STATUS_SUCCESS;
}

void RtlExitUserThread(NTSTATUS status) {
    throw thread_exit{status};
}

NTSTATUS NtTerminateProcess(HANDLE, NTSTATUS status) {
    throw process_exit{status};
}

// A token carries no state; NtAdjustPrivilegesToken only checks that it exists.
NTSTATUS NtOpenProcessToken(HANDLE process, ACCESS_MASK, PHANDLE token) {
    std::lock_guard<std::mutex> g(mutex);
    if (process != NtCurrentProcess() || token == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (failing.token) {
        return STATUS_ACCESS_DENIED;
    }
    auto o = std::make_unique<object>();
    o->what = kind::token;
    *token = add_handle(std::move(o));
    return STATUS_SUCCESS;
}

NTSTATUS NtAdjustPrivilegesToken(HANDLE token, BOOLEAN disable_all, PTOKEN_PRIVILEGES new_state, ULONG,
                                 PTOKEN_PRIVILEGES, PULONG) {
    std::lock_guard<std::mutex> g(mutex);
    if (find(token, kind::token) == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (failing.privilege) {
        return status_privilege_not_held;
    }
    // Disabling all privileges clears the shutdown privilege and logs it.
    if (disable_all) {
        shutdown_privilege = false;
        record("privileges off");
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; new_state != nullptr && i < new_state->PrivilegeCount; i++) {
        const LUID_AND_ATTRIBUTES& p = new_state->Privileges[i];
        bool on = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        // Only LUID 19:0 affects shutdown; each entry is logged, e.g. "privilege 19 on".
        if (p.Luid.LowPart == SE_SHUTDOWN_PRIVILEGE && p.Luid.HighPart == 0) {
            shutdown_privilege = on;
        }
        record("privilege " + std::to_string(p.Luid.LowPart) + (on ? " on" : " off"));
    }
    return STATUS_SUCCESS;
}

// The lock is a plain handle; RtlUnlockBootStatusData closes it through NtClose.
NTSTATUS RtlLockBootStatusData(PHANDLE handle) {
    auto o = std::make_unique<object>();
    o->what = kind::boot_status;
    std::lock_guard<std::mutex> g(mutex);
    *handle = add_handle(std::move(o));
    return STATUS_SUCCESS;
}

NTSTATUS RtlGetSetBootStatusData(HANDLE handle, BOOLEAN get, RTL_BSD_ITEM_TYPE item, PVOID buffer, ULONG size,
                                 PULONG bytes_returned) {
    std::lock_guard<std::mutex> g(mutex);
    if (find(handle, kind::boot_status) == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (item != RtlBsdItemBootGood || size != 1 || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;  // the only item kept here
    }
    // One byte kept across programs and reset, starting at 0.
    static UCHAR boot_good = 0;
    if (get) {
        *(UCHAR*)buffer = boot_good;
    } else {
        boot_good = *(UCHAR*)buffer;
        record("boot-good " + std::to_string(boot_good));
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnlockBootStatusData(HANDLE handle) {
    return NtClose(handle);
}

// Succeeds only after the shutdown privilege was enabled and with no injected failure; it only
// logs the action, and ShutdownNoReboot logs "shutdown".
NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action) {
    std::lock_guard<std::mutex> g(mutex);
    if (failing.shutdown || !shutdown_privilege) {
        return status_privilege_not_held;
    }
    record(action == ShutdownReboot ? "shutdown reboot" : action == ShutdownPowerOff ? "shutdown power-off"
                                                                                       : "shutdown");
    return STATUS_SUCCESS;
}

const KUSER_SHARED_DATA* sim_native_user_shared_data() {
    std::lock_guard<std::mutex> g(mutex);
    // time_increment is in 100 ns units; e.g. 100,000 (10 ms) gives 10 << 24, and the tick count
    // is machine time divided by 100,000, so (ticks × multiplier) >> 24 is ticks × 10 ms.
    shared_data.TickCountMultiplier =
        (ULONG)(((uint64_t)sim::kernel::time_increment << 24) / units_per_ms);  // ms per tick, 8.24 fixed point
    shared_data.TickCountLowDeprecated = (ULONG)(sim::kernel::machine_time() / sim::kernel::time_increment);
    return &shared_data;
}
