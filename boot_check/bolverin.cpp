/*
 * A boot-time native program that finds the driver's cards, reads each one's state and, when any
 * card is due (not shut down cleanly and not attached), asks for a key during a countdown and then
 * attaches those cards on one thread each before rebooting. NtProcessStartup drives everything in
 * order: the registry parameters can end it early, then discover_cards, query_card_states,
 * countdown_for_key, attach_cards and reboot_system. All state is in namespace-level globals. The
 * table is packed by discover_cards before anything indexes it, and card_ioctl names a card by its
 * table index. Events reach the driver's log through an open device, so each one has to be sent
 * before close_devices.
 */
#include "boot_check/bolverin.h"

#include <atomic>
#include <cstring>

namespace bolverin {
namespace {

// Device numbers 0 to 255 are probed, so the table can never need more slots than this.
constexpr ULONG table_size = 256;
// Keyboard class numbers stay below 32, so countdown_for_key builds each path with at most two
// digits.
constexpr ULONG most_keyboards = 32;
// display_message lets _vsnwprintf write at most this many wide characters, and its buffer keeps
// one more slot for the terminator.
constexpr size_t screen_chars = 256;
constexpr size_t event_chars = 247;
// The reads at offsets 295 and 897, and a serial of up to 129 bytes from offset 166, all fall
// inside this record.
constexpr ULONG device_info_size = 904;
constexpr ULONG countdown_seconds = 15;

constexpr ULONG state_due = 1;        // not shut down cleanly and not attached
constexpr ULONG state_stopped = 6;
constexpr ULONG state_unknown = 10;   // until the status query answers

// A keyboard record's make code is compared with these values: escape skips the check and space
// starts it at once.
constexpr USHORT make_escape = 0x01;
constexpr USHORT make_space = 0x39;
// Preset into a record before each read, so a completion that never filled the record is not taken
// as a key.
constexpr USHORT make_none = 0xFFFF;

// This cannot be confused with a finished attach, because result_of_status only returns 0, -5 or
// the negatives listed in status_results, and -1 is not among them.
constexpr LONG attach_running = -1;

// One found card. discover_cards fills its identity and device, query_card_states its state and
// minimal flag, and attach_cards the thread, result and progress fields.
struct boot_card_entry {
    ULONG number;                // N of "\DosDevices\dovN"
    HANDLE device;               // null once closed
    HANDLE thread;
    CLIENT_ID client;
    // Up to 128 characters and a terminator; discover_cards cuts a longer text.
    char serial[129];
    UCHAR pci[24];
    ULONG state;
    ULONG zero;
    ULONG index;                 // the entry's place in the table: names the device to card_ioctl
    ULONG channels;
    LONG attach_result;          // written once by the attach thread, polled by the main one (atomic_ref)
    UCHAR attach_started;
    UCHAR minimal;
    ULONG percent;
    // percent follows the phase now shown, and highest only rises, so the shown figure never goes
    // backwards.
    ULONG highest;
    UCHAR controller;
    bool final_reported;         // its "100%" or "ERROR" event went to the driver's log
};

// Program-wide state (one program per process).
PVOID heap = nullptr;
// Slots 0 to card_count-1 are in use, in probing order, and each one's index field equals its
// position.
boot_card_entry table[table_size];
ULONG card_count = 0;
// Set by query_card_states when a card's format record has a non-zero version and kind 2; it only
// adds a warning on screen.
bool cache_instance = false;
// Any non-zero attach result sets this, and NtProcessStartup then continues the boot without
// rebooting.
bool attach_failed = false;
ULONG due_count = 0;
// Atomic because the attach threads and the main thread both call card_ioctl, and each call stores
// its result here.
std::atomic<int> last_error{0};
// The keyboard arrays below are parallel and in use for 0 to keyboards_open-1: each keyboard
// reuses one record, one event, one status block and one pending flag.
ULONG keyboards_open = 0;
HANDLE keyboards[most_keyboards];
HANDLE keyboard_events[most_keyboards];
KEYBOARD_INPUT_DATA keyboard_records[most_keyboards];
bool keyboard_read_pending[most_keyboards];
IO_STATUS_BLOCK keyboard_io[most_keyboards];

const WCHAR parameters_key[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\strovane\\Parameters";

struct status_result {
    NTSTATUS status;
    int result;
};

// result_of_status searches these rows in order, and a status not listed here maps to -5.
const status_result status_results[] = {
    {(NTSTATUS)0x00000000, 0},    {(NTSTATUS)0xC0000022, -13}, {(NTSTATUS)0xC000009A, -12},
    {(NTSTATUS)0xC00000FA, -22},  {(NTSTATUS)0xC0000225, -2},  {(NTSTATUS)0x80000011, -16},
    {(NTSTATUS)0xC0000005, -14},  {(NTSTATUS)0xC0000010, -25}, {(NTSTATUS)0xC0000014, -9},
};

// Points the name at text without copying it, so text has to outlive the name. For
// "\DosDevices\dov12" (17 characters), Length is 34 and MaximumLength is 36, because only the
// maximum counts the terminator.
void make_name(UNICODE_STRING* name, const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) {
        n++;
    }
    name->Buffer = (PWCH)text;
    name->Length = (USHORT)(n * sizeof(WCHAR));
    name->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
}

void display_message(const WCHAR* format, ...) {
    WCHAR buffer[screen_chars + 1];
    va_list arguments;
    va_start(arguments, format);
    // The count passed is 256, not the buffer's 257, so buffer[n] stays in range even when n is
    // the full 256.
    int n = _vsnwprintf(buffer, screen_chars, format, arguments);
    va_end(arguments);
    if (n < 0) {
        n = (int)screen_chars;  // cut to what the buffer holds
    }
    buffer[n] = 0;
    UNICODE_STRING text;
    text.Buffer = buffer;
    text.Length = (USHORT)(n * sizeof(WCHAR));
    text.MaximumLength = (USHORT)((screen_chars + 1) * sizeof(WCHAR));
    NtDisplayString(&text);
}

void wait_ms(LONG64 milliseconds) {
    LARGE_INTEGER interval;
    // A negative interval is relative and counted in 100 ns units: 500 ms becomes -5,000,000.
    interval.QuadPart = -milliseconds * 10000;
    NtDelayExecution(FALSE, &interval);
}

ULONG tick_ms() {
    const KUSER_SHARED_DATA* shared = USER_SHARED_DATA;
    // The tick count times its multiplier, shifted right by 24, gives milliseconds as a wrapping
    // ULONG. Callers subtract two readings unsigned, which keeps the difference right across a
    // wrap.
    return (ULONG)(((uint64_t)shared->TickCountLowDeprecated * shared->TickCountMultiplier) >> 24);
}

// The request number carries its own record size. The one record is both the input and the output
// buffer of that size, and when the call itself succeeds the status block's final status decides
// the result.
int card_ioctl(ULONG index, uint32_t number, void* record) {
    uint32_t size = 0;
    uint32_t code = ctl_code_of(number, &size);
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtDeviceIoControlFile(table[index].device, nullptr, nullptr, nullptr, &io, code, record, size,
                                            record, size);
    if (NT_SUCCESS(status)) {
        status = io.Status;
    }
    int result = result_of_status(status);
    last_error = result;
    return result;
}

// Each open card is tried in table order until one accepts the event. A card that refuses gets a
// message on screen, and when no device is open nothing is sent.
void send_boot_event(uint8_t level, const char* format, ...) {
    boot_check_event event;
    std::memset(&event, 0, sizeof event);
    va_list arguments;
    va_start(arguments, format);
    int n = _vsnprintf(event.text, event_chars, format, arguments);
    va_end(arguments);
    if (n < 0) {
        return;  // longer than the record holds: not sent
    }
    event.level = level;  // a text of exactly 247 characters ends in the field's last byte, zero
    for (ULONG i = 0; i < card_count; i++) {
        if (table[i].device == nullptr) {
            continue;  // closed before the reboot
        }
        if (card_ioctl(i, PAV_IOCTL_BOOT_CHECK_EVENT, &event) >= 0) {
            return;
        }
        display_message(u"Failed to send event for dov%u\n", table[i].number);
    }
}

// The named REG_DWORD: true (and *value set) only when it exists, is REG_DWORD and has 4 bytes.
bool read_parameter_dword(const WCHAR* name, ULONG* value) {
    UNICODE_STRING key_name;
    make_name(&key_name, parameters_key);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &key_name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(NtOpenKey(&key, KEY_QUERY_VALUE, &attributes))) {
        return false;
    }
    bool found = false;
    // 20 bytes hold the partial-information header and a 4-byte value; a larger value does not
    // fit, the query does not succeed and found stays false.
    auto* information = (KEY_VALUE_PARTIAL_INFORMATION*)RtlAllocateHeap(heap, HEAP_ZERO_MEMORY, 20);
    if (information != nullptr) {
        UNICODE_STRING value_name;
        make_name(&value_name, name);
        ULONG length = 0;
        NTSTATUS status =
            NtQueryValueKey(key, &value_name, KeyValuePartialInformation, information, 20, &length);
        if (NT_SUCCESS(status) && information->Type == REG_DWORD && information->DataLength == 4) {
            std::memcpy(value, information->Data, 4);
            found = true;
        }
        RtlFreeHeap(heap, 0, information);
    }
    NtClose(key);
    return found;
}

// Never returns, so callers need nothing after it; the process ends with success whether or not
// the check ran.
[[noreturn]] void end_program() {
    if (heap != nullptr) {
        RtlDestroyHeap(heap);
        heap = nullptr;
    }
    NtTerminateProcess(NtCurrentProcess(), STATUS_SUCCESS);
}

// Nulling each handle makes send_boot_event skip the card and makes a second call do nothing.
void close_devices() {
    for (ULONG i = 0; i < card_count; i++) {
        if (table[i].device != nullptr) {
            NtClose(table[i].device);
            table[i].device = nullptr;
        }
    }
}

// Probes \DosDevices\dov0 to dov255 and packs each card that opens into the next slot. card_count
// rises only after the channel count query succeeds, so a card that fails has its slot zeroed and
// reused by the next card found.
void discover_cards() {
    std::memset(table, 0, sizeof table);
    card_count = 0;
    // One record is shared by every card and zeroed before each query, so no field is left over
    // from the previous card.
    auto* info = (UCHAR*)RtlAllocateHeap(heap, 0, device_info_size);
    if (info == nullptr) {
        display_message(u"Failed to allocate memory for device info.\n");
        return;
    }
    for (ULONG n = 0; n < table_size; n++) {
        WCHAR path[32];
        int length = 0;
        {
            // "\DosDevices\dov%u"
            const WCHAR prefix[] = u"\\DosDevices\\dov";
            for (; prefix[length] != 0; length++) {
                path[length] = prefix[length];
            }
            WCHAR digits[12];
            int d = 0;
            ULONG v = n;
            // Digits come out lowest first and are copied back reversed: 42 gives '2','4' and then
            // the path ends in "42".
            do {
                digits[d++] = (WCHAR)(u'0' + v % 10);
                v /= 10;
            } while (v != 0);
            while (d > 0) {
                path[length++] = digits[--d];
            }
            path[length] = 0;
        }
        UNICODE_STRING name;
        make_name(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE device = nullptr;
        // Opened for synchronous I/O: a request's status block is final when the call returns.
        NTSTATUS status = NtOpenFile(&device, GENERIC_ALL, &attributes, &io, FILE_SHARE_READ,
                                     FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY | FILE_SYNCHRONOUS_IO_NONALERT);
        if (status != STATUS_SUCCESS) {
            continue;
        }
        // card_ioctl can already use this slot before card_count rises, because it reads
        // table[index].device, which is set just below.
        boot_card_entry& entry = table[card_count];
        entry.number = n;
        entry.device = device;
        entry.zero = 0;
        entry.index = card_count;
        ULONG channels = 0;
        if (card_ioctl(card_count, PAV_IOCTL_GET_CHANNEL_COUNT, &channels) != 0) {
            display_message(u"Failed to obtain num of channels for dov%u\n", n);
            NtClose(device);
            std::memset(&entry, 0, sizeof entry);
            continue;
        }
        entry.channels = channels;
        std::memset(info, 0, device_info_size);
        if (card_ioctl(card_count, PAV_IOCTL_GET_DEVICE_INFO, info) == 0) {
            entry.controller = info[897];
            // The driver tells the record's layout by its generation byte (2 or 3): the serial
            // number text is at 166 then, as it is for 1; an older record has it at 37.
            size_t at = info[295] >= 1 && info[295] <= 3 ? 166 : 37;
            size_t copied = 0;
            // The copy stops at a zero byte or after 129 bytes. When all 129 were copied, the last
            // one is replaced by the terminator.
            while (copied < sizeof entry.serial && info[at + copied] != 0) {
                entry.serial[copied] = (char)info[at + copied];
                copied++;
            }
            if (copied == sizeof entry.serial) {
                copied = sizeof entry.serial - 1;
            }
            entry.serial[copied] = 0;
        }
        UCHAR location[24] = {};
        // If this query fails, pci keeps the zeros left by the table's memset.
        if (card_ioctl(card_count, PAV_IOCTL_GET_PCI_LOCATION, location) == 0) {
            std::memcpy(entry.pci, location, sizeof location);
        }
        card_count++;
    }
    RtlFreeHeap(heap, 0, info);
}

// Each card starts as state_unknown, so a card whose status query fails is never counted as due
// and never attached. The state comes from bytes 4 to 7 of the status record and the minimal flag
// from byte 36.
void query_card_states() {
    due_count = 0;
    for (ULONG i = 0; i < card_count; i++) {
        boot_card_entry& entry = table[i];
        entry.state = state_unknown;
        UCHAR status[40] = {};
        if (card_ioctl(i, PAV_IOCTL_GET_STATUS, status) != 0) {
            display_message(u"Failed to query current Velkor (%u) status.\n", entry.number);
            continue;
        }
        UCHAR format[48] = {};
        if (card_ioctl(i, PAV_IOCTL_GET_FORMAT_INFO, format) == 0) {
            USHORT version = 0;
            ULONG kind = 0;
            std::memcpy(&version, format, 2);
            std::memcpy(&kind, format + 4, 4);
            if (version != 0 && kind == 2) {
                cache_instance = true;
            }
        }
        std::memcpy(&entry.state, status + 4, 4);
        if (entry.state == state_due) {
            due_count++;
        }
        entry.minimal = status[36];
    }
}

// Bus, slot, serial and controller: the name of a card on screen and in events.
#define CARD_ARGS(e) (unsigned)(e).pci[0], (unsigned)(e).pci[3], (e).serial, (unsigned)(e).controller

// Clears the pending flags and the count, so a later countdown opens keyboards again from
// KeyboardClass0.
void close_keyboards() {
    for (ULONG i = 0; i < keyboards_open; i++) {
        NtClose(keyboards[i]);
        NtClose(keyboard_events[i]);
        keyboard_read_pending[i] = false;
    }
    keyboards_open = 0;
}

// false: skip the check.
bool countdown_for_key() {
    // The first message shows 15. After each 1000 ms it shows the current figure and counts down,
    // so "1 second" is the last message, remaining reaches 0 and the loop ends about 15 s later
    // unless a key ends it first.
    ULONG noted = tick_ms();
    display_message(u"\rStarting check in %u seconds - press ESC to skip. ", countdown_seconds);
    ULONG remaining = countdown_seconds;
    bool go = true;
    while (remaining != 0) {
        if (tick_ms() - noted > 1000) {
            display_message(u"\rStarting check in %u %s - press ESC to skip. ", remaining,
                            remaining == 1 ? u"second" : u"seconds");
            remaining--;
            noted = tick_ms();
        }
        // Keyboards that appear during the countdown are picked up.
        while (keyboards_open < most_keyboards) {
            WCHAR path[40];
            const WCHAR prefix[] = u"\\Device\\KeyboardClass";
            int length = 0;
            for (; prefix[length] != 0; length++) {
                path[length] = prefix[length];
            }
            ULONG number = keyboards_open;
            if (number >= 10) {
                path[length++] = (WCHAR)(u'0' + number / 10);
            }
            path[length++] = (WCHAR)(u'0' + number % 10);
            path[length] = 0;
            UNICODE_STRING name;
            make_name(&name, path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
            IO_STATUS_BLOCK io{};
            HANDLE keyboard = nullptr;
            if (!NT_SUCCESS(NtCreateFile(&keyboard, GENERIC_READ | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes,
                                         &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0))) {
                break;
            }
            HANDLE event = nullptr;
            // An auto-reset event, so one wait is satisfied by each completed read and the next
            // wait blocks again.
            if (!NT_SUCCESS(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE))) {
                NtClose(keyboard);
                break;
            }
            keyboards[keyboards_open] = keyboard;
            keyboard_events[keyboards_open] = event;
            keyboard_read_pending[keyboards_open] = false;
            keyboards_open++;
        }
        // The display is kept on only while the loop looks for a key; afterwards only the system
        // requirement is set again.
        NtSetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED, nullptr);
        USHORT key = make_none;
        bool have_key = false;
        // A keyboard's read is issued again only once its last one completed: each read has the
        // keyboard's one record and event.
        for (ULONG i = 0; i < keyboards_open && !have_key; i++) {
            if (keyboard_read_pending[i]) {
                continue;
            }
            keyboard_records[i].MakeCode = make_none;
            NTSTATUS status = NtReadFile(keyboards[i], keyboard_events[i], nullptr, nullptr, &keyboard_io[i],
                                         &keyboard_records[i], sizeof(KEYBOARD_INPUT_DATA), nullptr, nullptr);
            // A read that completes at once gives its key straight away and ends this pass's
            // search.
            if (status == STATUS_SUCCESS) {
                key = keyboard_records[i].MakeCode;
                have_key = true;
            } else if (status == STATUS_PENDING) {
                keyboard_read_pending[i] = true;
            }
        }
        if (!have_key) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -100 * 10000;
            if (keyboards_open > 0) {
                NTSTATUS status =
                    NtWaitForMultipleObjects(keyboards_open, keyboard_events, WaitAny, TRUE, &timeout);
                // A timeout or any other status leaves key as make_none, so the countdown simply
                // goes on.
                if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + (NTSTATUS)keyboards_open) {
                    ULONG i = (ULONG)(status - STATUS_WAIT_0);
                    // The read is done, so the next pass issues a new one into the same record.
                    keyboard_read_pending[i] = false;
                    key = keyboard_records[i].MakeCode;
                }
            } else {
                // Nothing to wait for: the countdown still takes its time.
                NtDelayExecution(TRUE, &timeout);
            }
        }
        NtSetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED, nullptr);
        if (key == make_escape) {
            go = false;
            break;
        }
        if (key == make_space) {
            break;
        }
    }
    close_keyboards();
    return go;
}

// Runs the blocking attach request for one card. The atomic_ref store makes the result visible to
// the main thread's polling load.
NTSTATUS attach_thread(PVOID parameter) {
    auto* entry = (boot_card_entry*)parameter;
    ULONG value = 0;
    std::atomic_ref<LONG>(entry->attach_result).store(card_ioctl(entry->index, PAV_IOCTL_ATTACH, &value));
    RtlExitUserThread(STATUS_SUCCESS);
}

void clear_line() {
    // Prints 67 spaces between two carriage returns, which blanks the progress line.
    display_message(u"\r%67s\r", u"");
}

// The shown percentage of a running attach: from its phase and the phase's progress.
void show_progress(boot_card_entry& entry, ULONG state, LONG progress) {
    if (state == state_due || state == state_stopped) {
        return;
    }
    LONG p = progress < 0 ? 0 : progress > 100 ? 100 : progress;
    if (state == 2) {
        entry.percent = (ULONG)(p * 10 / 100);
    } else if (state == 4) {
        entry.percent = (ULONG)(10 + p * 10 / 100);
    } else if (state == 5) {
        entry.percent = (ULONG)(20 + p * 80 / 100);
    }
    if (entry.percent >= entry.highest) {
        entry.highest = entry.percent;
    }
    display_message(u"%u%%-[%u-%u-%S-%u] ", entry.highest, CARD_ARGS(entry));
}

// true when attaches ran.
bool attach_cards() {
    // Only due cards that are not in minimal mode get a thread. If no thread starts, the result is
    // false and NtProcessStartup does not reboot.
    ULONG started = 0;
    for (ULONG i = 0; i < card_count; i++) {
        boot_card_entry& entry = table[i];
        if (entry.state != state_due || entry.minimal != 0) {
            continue;
        }
        send_boot_event(event_information, "bolverin: starting attach for [%u-%u-%s-%u] ", CARD_ARGS(entry));
        // Stored before the thread exists, so the poll below never reads a value left over from
        // before.
        std::atomic_ref<LONG>(entry.attach_result).store(attach_running);
        NTSTATUS status = RtlCreateUserThread(NtCurrentProcess(), nullptr, FALSE, 0, 0, 0, attach_thread, &entry,
                                              &entry.thread, &entry.client);
        if (NT_SUCCESS(status)) {
            entry.percent = 0;
            entry.highest = 0;
            entry.attach_started = 1;
            started++;
        } else {
            display_message(u"An error occurred creating an attach thread.\n");
        }
    }
    if (started == 0) {
        return false;
    }
    // Each pass shows every started card. After every third card shown it waits 1 s and clears the
    // line, so at most three cards share a line. The loop ends after a pass in which no attach was
    // still running.
    for (;;) {
        bool active = false;
        ULONG in_pass = 0;
        for (ULONG i = 0; i < card_count; i++) {
            boot_card_entry& entry = table[i];
            if (entry.attach_started == 0) {
                continue;
            }
            // The result decides: a card whose attach runs counts as active whatever its status
            // query says, and a finished one is reported from its result alone.
            LONG result = std::atomic_ref<LONG>(entry.attach_result).load();
            if (result == attach_running) {
                active = true;
                UCHAR status[40] = {};
                if (card_ioctl(i, PAV_IOCTL_GET_STATUS, status) == 0) {
                    ULONG state = 0;
                    LONG progress = 0;
                    std::memcpy(&state, status + 4, 4);
                    std::memcpy(&progress, status + 12, 4);
                    // A progress of -1 in the status record is not shown at all.
                    if (progress != -1) {
                        show_progress(entry, state, progress);
                    }
                }
            } else if (result == 0) {
                // final_reported limits each card to one final event, while the screen repeats the
                // result on every pass.
                if (!entry.final_reported) {
                    entry.final_reported = true;
                    send_boot_event(event_information, "bolverin: 100%%-[%u-%u-%s-%u] ", CARD_ARGS(entry));
                }
                display_message(u"100%%-[%u-%u-%S-%u] ", CARD_ARGS(entry));
            } else {
                attach_failed = true;
                if (!entry.final_reported) {
                    entry.final_reported = true;
                    send_boot_event(event_error, "bolverin: ERROR(%d)-[%u-%u-%s-%u] ", (int)result, CARD_ARGS(entry));
                }
                display_message(u"ERROR(%d)-[%u-%u-%S-%u] ", (int)result, CARD_ARGS(entry));
            }
            if (++in_pass % 3 == 0) {
                wait_ms(1000);
                clear_line();
            }
        }
        if (!active) {
            return true;
        }
        wait_ms(500);
        clear_line();
    }
}

// Marks the boot status good, enables the shutdown privilege and asks for a reboot. Each failure
// shows a message and returns, so NtProcessStartup goes on to end_program.
void reboot_system() {
    HANDLE token = nullptr;
    if (!NT_SUCCESS(NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))) {
        display_message(u"Failed to obtain system shutdown privilege.\nAfter system startup, please shutdown and "
                        u"restart.\n");
        wait_ms(3000);
        return;
    }
    display_message(u"\nThe system is now restarting...\n");
    wait_ms(1000);
    HANDLE boot_status = nullptr;
    if (NT_SUCCESS(RtlLockBootStatusData(&boot_status))) {
        UCHAR good = 1;
        RtlGetSetBootStatusData(boot_status, FALSE, RtlBsdItemBootGood, &good, 1, nullptr);
        RtlUnlockBootStatusData(boot_status);
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid.LowPart = SE_SHUTDOWN_PRIVILEGE;
    privileges.Privileges[0].Luid.HighPart = 0;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!NT_SUCCESS(NtAdjustPrivilegesToken(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr))) {
        display_message(u"Call to NtAdjustPrivilegesToken failed.\nAfter system startup, please shutdown and "
                        u"restart.\n");
        NtClose(token);
        return;
    }
    if (NT_SUCCESS(NtShutdownSystem(ShutdownReboot))) {
        NtSetThreadExecutionState(ES_CONTINUOUS, nullptr);
        NtClose(token);
        return;
    }
    display_message(u"Call to NtShutdownSystem failed.\nAfter system startup, please shutdown and restart.\n");
    NtClose(token);
    wait_ms(3000);
}

}  // namespace

// The number packs direction in bits 30–31, size in bits 16–29, type in bits 8–15 and a function
// in bits 0–7. For example, 0xC0281205 gives size 40, type 0x12, direction 3 and function 5, and
// so the code 0x120000 | 0xC000 | 0x805<<2 | 3 = 0x12E017.
uint32_t ctl_code_of(uint32_t number, uint32_t* size) {
    uint32_t direction = number >> 30;
    uint32_t type = number >> 8 & 0xFF;
    uint32_t nr = number & 0xFF;
    if (size != nullptr) {
        *size = number >> 16 & 0x3FFF;
    }
    return type << 16 | direction << 14 | (0x800 + nr) << 2 | 3;
}

int result_of_status(NTSTATUS status) {
    for (const status_result& row : status_results) {
        if (row.status == status) {
            return row.result;
        }
    }
    return -5;
}

// The process entry point. It resets the globals, creates the heap, lets three registry parameters
// end the run, then finds and checks the cards. A parameter that cannot be read never ends the
// run.
void NtProcessStartup(void*) {
    cache_instance = false;
    attach_failed = false;
    due_count = 0;
    card_count = 0;
    keyboards_open = 0;
    RTL_HEAP_PARAMETERS parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.Length = sizeof parameters;
    heap = RtlCreateHeap(HEAP_GROWABLE, nullptr, 0, 0, nullptr, &parameters);
    if (heap == nullptr) {
        NtTerminateProcess(NtCurrentProcess(), STATUS_SUCCESS);
    }
    ULONG value = 0;
    // value is reused by all three reads and is looked at only when that read succeeded.
    if (read_parameter_dword(u"WIN_ENABLE_CHECK_DRIVE", &value) && value == 0) {
        end_program();
    }
    if (read_parameter_dword(u"AUTO_ATTACH", &value) && (value == 0 || value == 2)) {
        end_program();
    }
    if (read_parameter_dword(u"BYPASS_ECC", &value) && value != 0) {
        end_program();
    }
    discover_cards();
    query_card_states();
    send_boot_event(event_information, "bolverin: starting");
    if (cache_instance) {
        display_message(u"Warning: One or more Corvane devices were being used as Quillmere\ninstances. These must be "
                        u"reformatted before they can be successfully attached. \n");
    }
    bool attaches_ran = false;
    bool stopping_sent = false;
    if (due_count == 0) {
        send_boot_event(event_information, "bolverin: no unattached drives found");
    } else {
        if (due_count == 1) {
            display_message(u"The following Velkor was improperly shut down [bus-slot-serial#-controller#]:\n\n");
        } else {
            display_message(u"The following Velkors were improperly shut down [bus-slot-serial#-controller#]:\n\n");
        }
        send_boot_event(event_warning,
                        "bolverin: The following Velkor%s improperly shut down [bus-slot-serial#-controller#]:\n\n",
                        due_count == 1 ? " was" : "s were");
        ULONG listed = 0;
        for (ULONG i = 0; i < card_count; i++) {
            boot_card_entry& entry = table[i];
            if (entry.state != state_due) {
                continue;
            }
            if (entry.minimal != 0) {
                send_boot_event(event_warning, "[%u-%u-%s-%u] is in minimal mode and cannot be attached.",
                                CARD_ARGS(entry));
                display_message(u"[%u-%u-%S-%u] is in minimal mode and cannot be attached.\n", CARD_ARGS(entry));
                continue;
            }
            send_boot_event(event_warning, "bolverin: [%u-%u-%s-%u]", CARD_ARGS(entry));
            display_message(u"[%u-%u-%S-%u]", CARD_ARGS(entry));
            listed++;
            // Due cards are listed two to a line: ", " follows an odd count and a line break an
            // even one.
            if (listed != due_count) {
                display_message(listed % 2 == 1 ? u", " : u"\n");
            }
        }
        display_message(u"\n\n");
        display_message(u"The Tavrin Corvane Check Drive Utility must perform a consistency check\non the %s. ",
                        due_count == 1 ? u"device" : u"devices");
        display_message(u"This is required for proper operation and may take\nseveral minutes to complete.\n\n");
        wait_ms(3000);
        bool go = countdown_for_key();
        display_message(u"\r");
        if (!go) {
            send_boot_event(event_warning, "bolverin: skipping Velkor consistency check...%21s\n", "");
            display_message(u"Skipping Velkor consistency check...%21s\n", u"");
        } else {
            display_message(u"%58s\n", u"");
            attaches_ran = attach_cards();
            display_message(u"\n\nConsistency check finished.\n");
            // A failed attach takes precedence: the boot continues after the message, even when
            // other attaches succeeded.
            if (attach_failed) {
                display_message(u"\nAn error occurred. Please use the Quenley or pav-attach utility to recover\nthe "
                                u"Velkor.\n");
                display_message(u"Continuing with OS boot up...\n");
                wait_ms(4000);
            } else if (attaches_ran) {
                send_boot_event(event_information, "bolverin: rebooting");
                // The last event goes before the devices close: after that none could carry it.
                send_boot_event(event_information, "bolverin: stopping");
                // Keeps the "stopping" event below from being sent a second time after the reboot
                // request returns.
                stopping_sent = true;
                close_devices();
                reboot_system();
            }
        }
    }
    if (!stopping_sent) {
        send_boot_event(event_information, "bolverin: stopping");
    }
    if (!attaches_ran) {
        close_devices();
    }
    end_program();
}

}  // namespace bolverin
