// The SDK library for this machine (zelt_4.dll): the card maker's library that the bridge loads,
// answering for velkor-sim's cards through their control devices (README.md). It carries its
// own Win32 over the machine's socket, and every handle it gives out is an object of the shared
// handle tree, so that its zelt_destroy deletes the bridge's objects as well as its own.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "sim/win32/win32.h"
#include "zelt.h"
#include "zelt_handles.h"

// C linkage and default visibility keep the exported names unmangled and visible to whoever loads
// the library with dlsym, even in a build that hides symbols by default.
#define SDK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// compatible() compares the driver's major, minor and micro with these three; sdk_build is only
// reported by zelt_get_sdk_versions.
constexpr int sdk_major = 4, sdk_minor = 2, sdk_micro = 2, sdk_build = 1144;
// Card numbers run from 0 to 254: scans stop before 255, and card_number rejects 255 and above.
constexpr unsigned max_cards = 255;

// Request numbers (Linux style) this library sends.
constexpr uint32_t ioctl_get_version = 0x84006816;
// request() takes each record's size from bits 16 to 29 of its number, so every buffer passed with
// these numbers must be at least that large: 0x80086817 gives 8 (the level buffer), 0xC388681B
// gives 904, 0x80186810 gives 24, 0x84306832 gives 1072, 0x84006816 gives 1024, and the two CSR
// numbers give 40.
constexpr uint32_t ioctl_get_interface_level = 0x80086817;
constexpr uint32_t ioctl_get_driver_info = 0x84306832;
constexpr uint32_t ioctl_get_device_info = 0xC388681B;
constexpr uint32_t ioctl_get_pci_location = 0x80186810;
constexpr uint32_t ioctl_csr_read = 0xC028682F;
constexpr uint32_t ioctl_csr_write = 0xC0286830;
// The driver's interface level must equal this exactly for compatible() to accept it.
constexpr uint32_t interface_level = 125;

// The card memory window (register offsets in the card's register block) and the boot settings
// record in the card memory's settings area.
constexpr uint32_t csr_memory_data = 0x10A0;
constexpr uint32_t csr_memory_address = 0x10A4;
constexpr uint32_t csr_memory_command = 0x10A8;
constexpr uint32_t csr_select = 0x10D8;
constexpr uint32_t csr_select_done = 0x10DC;
// select() writes select_value and waits to read it back before writing select_done_value to the
// done register.
constexpr uint32_t select_value = 1;
constexpr uint32_t select_done_value = 39070000;
constexpr uint32_t command_latch = 5;
constexpr uint32_t command_end = 1;
constexpr uint32_t command_store = 6;
// A byte address; the window takes word addresses, so the record's first word is settings_address
// / 2 = 0xF90000.
constexpr uint32_t settings_address = 0x1F20000;
constexpr uint32_t settings_magic = 0x544F4F42;  // "BOOT"
constexpr uint8_t flag_optrom_enabled = 0x1;
constexpr uint8_t flag_bootable = 0x2;
constexpr uint8_t flag_terse = 0x4;
// The flags an erased or foreign record is read as: option ROM enabled and bootable, terse
// messages off.
constexpr uint8_t default_flags = flag_optrom_enabled | flag_bootable;

// kind_card and kind_csr_card are both card_object, told apart only for zelt_qel_get_raw_handle;
// the rest are one struct each.
enum kind : int { kind_card = 1, kind_adapter = 2, kind_optrom = 3, kind_csr_card = 4 };

// Fills err when given (callers probing cards pass null), truncating the message to err->message,
// and returns the code so callers can write return fail(...).
zelt_code fail(zelt_code code, zelt_error_info* err, const char* format = nullptr, ...) {
    if (err != nullptr) {
        err->code = code;
        err->message[0] = '\0';
        if (format != nullptr) {
            va_list args;
            va_start(args, format);
            std::vsnprintf(err->message, sizeof err->message, format, args);
            va_end(args);
        }
    }
    return code;
}

// Clears err so a caller that reuses one error record does not see an earlier failure.
zelt_code ok(zelt_error_info* err) {
    if (err != nullptr) {
        err->code = 0;
        err->message[0] = '\0';
    }
    return 0;
}

// Turns a Linux-style request number into a Win32 control code in the CTL_CODE layout: the
// number's type byte as device type, its direction bits as access, function 0x800 plus its number
// byte, method 3. For 0xC028682F: type 0x68, number 0x2F, direction 3 and size 0x28 = 40, giving
// 0x68E0BF.
uint32_t control_code(uint32_t number, uint32_t* size) {
    uint32_t type = (number >> 8) & 0xFF, nr = number & 0xFF, direction = number >> 30;
    *size = (number >> 16) & 0x3FFF;
    return type << 16 | direction << 14 | (0x800 + nr) << 2 | 3;
}

// 0, or the Win32 error of the failed request.
DWORD request(HANDLE device, uint32_t number, void* record) {
    uint32_t size = 0;
    uint32_t code = control_code(number, &size);
    DWORD bytes = 0;
    // The one record is both input and output, so the driver's answer overwrites the request in
    // place.
    if (!DeviceIoControl(device, code, record, size, record, size, &bytes, nullptr)) {
        DWORD error = GetLastError();
        // A failure without an error code is reported as ERROR_GEN_FAILURE, so a return of 0
        // always means success.
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    return 0;
}

// Only these two errors mean the machine itself is missing or was lost; every other error is taken
// to be about the card.
bool machine_absent(DWORD error) {
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_BROKEN_PIPE;
}

// For card 3: \\.\dov3, the control device the machine's Win32 opens.
std::string device_path(unsigned number) {
    return "\\\\.\\dov" + std::to_string(number);
}

// Opens card `number`'s control device: the invalid handle and the Win32 error on failure.
HANDLE open_card(unsigned number, DWORD* error) {
    HANDLE h = CreateFileA(device_path(number).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return h;
}

// The machine's absence in words, as the tools say it.
std::string machine_words(DWORD error) {
    return error == ERROR_BROKEN_PIPE ? "the machine at " + sim::win32::machine_socket() + " went away"
                                      : "no machine answers at " + sim::win32::machine_socket();
}

zelt_code machine_failure(DWORD error, zelt_error_info* err) {
    return fail(11, err, "Internal failure. %s", machine_words(error).c_str());
}

// Stops at the first NUL or at length bytes, so a field that fills its whole slot still yields at
// most length characters.
std::string text_at(const uint8_t* record, size_t offset, size_t length) {
    const char* p = (const char*)record + offset;
    return std::string(p, strnlen(p, length));
}

struct object : zelt_base::handle_identity {
    explicit object(int kind) : kind(kind) {}
    // The shared handle tree reads an object's kind through this, so card_of and optrom_of can
    // check it before casting.
    int object_kind() const override { return kind; }
    int kind;
};

// A card, reached by name (kind_card) or by PCI address (kind_csr_card): its control device stays
// open as long as the object lives.
struct card_object : object {
    card_object(int kind, unsigned number, HANDLE device) : object(kind), number(number), device(device) {}
    ~card_object() override {
        if (device != INVALID_HANDLE_VALUE) {
            CloseHandle(device);
        }
    }
    unsigned number;
    HANDLE device;
    // Set and cleared only by zelt_open and zelt_close; the control device is open either way.
    bool open = false;
    std::string name, board_name, serial, pci_address;
    // read_identity asks the driver once and returns early after that, so the identity fields do
    // not change for the object's life.
    bool identity_read = false;
};

struct adapter_object : object {
    // An adapter keeps no device of its own, only its card's number.
    adapter_object(unsigned number) : object(kind_adapter), number(number) {}
    unsigned number;
    bool open = false;
};

// The card's option-ROM bytecode: its boot settings, read from and written to the card memory.
struct optrom_object : object {
    optrom_object(unsigned number, HANDLE device) : object(kind_optrom), number(number), device(device) {}
    // The option ROM holds its own open control device, separate from its card's, so destroying
    // the card first does not close it.
    ~optrom_object() override { CloseHandle(device); }
    unsigned number;
    HANDLE device;
};

// Only card_of and optrom_of check the kind before casting; callers of of() test kind themselves.
object* of(zelt_handle h) {
    return static_cast<object*>(zelt_base::handle_identity::of(h));
}

card_object* card_of(zelt_handle h) {
    object* o = h != nullptr ? of(h) : nullptr;
    return o != nullptr && (o->kind == kind_card || o->kind == kind_csr_card) ? static_cast<card_object*>(o) : nullptr;
}

optrom_object* optrom_of(zelt_handle h) {
    object* o = h != nullptr ? of(h) : nullptr;
    return o != nullptr && o->kind == kind_optrom ? static_cast<optrom_object*>(o) : nullptr;
}

// The card's identity from the driver: name, board name, serial number and PCI address.
DWORD read_identity(card_object* card) {
    if (card->identity_read) {
        return 0;
    }
    // 904 bytes, the size the request number carries; name, board name and serial are read from
    // fixed offsets in it.
    uint8_t info[904] = {};
    if (DWORD error = request(card->device, ioctl_get_device_info, info)) {
        return error;
    }
    uint8_t location[24] = {};
    if (DWORD error = request(card->device, ioctl_get_pci_location, location)) {
        return error;
    }
    card->name = text_at(info, 4, 33);
    // A card whose driver gives no name is named after its control device, dovN.
    if (card->name.empty()) {
        card->name = "dov" + std::to_string(card->number);
    }
    card->board_name = text_at(info, 37, 129);
    card->serial = text_at(info, 166, 129);
    char address[32];
    // The first three location bytes are bus, slot and function: bytes {3, 0, 0} give
    // "0000:03:00.0", the form pci_address() also produces, so card_at can compare them as
    // strings.
    std::snprintf(address, sizeof address, "0000:%02x:%02x.%x", location[0], location[1], location[2]);
    card->pci_address = address;
    card->identity_read = true;
    return 0;
}

// Creates the card object only when both the device opens and its identity reads; a failed
// identity deletes the object, and its destructor closes the device.
zelt_code new_card(int kind, unsigned number, zelt_handle* out, zelt_error_info* err) {
    if (out == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    DWORD error = 0;
    HANDLE device = open_card(number, &error);
    if (device == INVALID_HANDLE_VALUE) {
        // The machine's absence is error 11 with its reason; any other open failure (no such card)
        // is error 2.
        return machine_absent(error) ? machine_failure(error, err) : fail(2, err, "Device not found.");
    }
    auto* card = new card_object(kind, number, device);
    if (DWORD e = read_identity(card)) {
        delete card;
        return machine_absent(e) ? machine_failure(e, err) : fail(2, err, "Device not found.");
    }
    *out = card->handle();
    return ok(err);
}

// "dovN", "/dev/dovN" or "\\.\dovN" (any case): N.
bool card_number(const char* name, unsigned* number) {
    // Accepts "dov12", "/dev/dov12" or "\\.\DOV12" (prefix and "dov" in any case) and yields 12.
    if (name == nullptr) {
        return false;
    }
    std::string s = name;
    for (const char* prefix : {"/dev/", "\\\\.\\"}) {
        if (strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0) {
            s = s.substr(std::strlen(prefix));
            break;
        }
    }
    // "dov" alone is under four characters and so is rejected: a number must follow.
    if (s.size() < 4 || strncasecmp(s.c_str(), "dov", 3) != 0) {
        return false;
    }
    unsigned n = 0;
    for (size_t i = 3; i < s.size(); i++) {
        // Checking n before each multiply keeps it small, so a long string of digits cannot
        // overflow: "dov99999" fails at its fourth digit, when n is already 999.
        if (s[i] < '0' || s[i] > '9' || n > max_cards) {
            return false;
        }
        n = n * 10 + unsigned(s[i] - '0');
    }
    // "dov255" passes the digit loop but is refused here.
    if (n >= max_cards) {
        return false;
    }
    *number = n;
    return true;
}

// "domain:bus:slot.function" (hexadecimal; the domain may be left out): the address as a card's
// identity gives it ("0000:03:00.0"), "" for a text of another form.
std::string pci_address(const char* text) {
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    char end = 0;
    // The trailing %c catches extra text: "03:00.0x" scans five fields, not four, and falls to the
    // short form, which scans four instead of three and so is rejected too. A nonzero domain, bus
    // above 0xFF, slot above 0x1F or function above 7 also yields "".
    if (text == nullptr ||
        (std::sscanf(text, "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &end) != 4 &&
         (domain = 0, std::sscanf(text, "%x:%x.%x%c", &bus, &slot, &function, &end) != 3)) ||
        domain != 0 || bus > 0xFF || slot > 0x1F || function > 7) {
        return "";
    }
    char address[32];
    // "3:0.0" and "0000:03:00.0" both come out as "0000:03:00.0".
    std::snprintf(address, sizeof address, "0000:%02x:%02x.%x", bus, slot, function);
    return address;
}

// The card whose PCI address is `address` (as pci_address gives it), as an object of `kind`.
zelt_code card_at(int kind, const std::string& address, zelt_handle* out, zelt_error_info* err) {
    if (out == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    // Opens cards 0 to 254 in turn and compares each one's address; an empty address (text that
    // did not parse) skips the loop and ends in error 2.
    for (unsigned n = 0; !address.empty() && n < max_cards; n++) {
        zelt_handle h = nullptr;
        // Probes pass no err, so a missing card or a missing machine is just skipped here.
        if (new_card(kind, n, &h, nullptr) != 0) {
            continue;
        }
        if (card_of(h)->pci_address == address) {
            *out = h;
            return ok(err);
        }
        // A card that does not match is deleted at once, closing its device, so only the matching
        // card stays open.
        delete card_of(h);
    }
    return fail(2, err, "Device not found.");
}

// VELKOR_SDK_BY_ADDRESS_ONLY=1: the library is one that cannot use the driver; no card opens by
// index or by name (so the bridge's sdk object finds the driver not compatible), and the cards are
// reached by their PCI addresses only.
bool by_address_only() {
    // Only the exact value "1" turns this on; any other value, or none, leaves every way of
    // opening a card in use.
    const char* value = std::getenv("VELKOR_SDK_BY_ADDRESS_ONLY");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The next card at or after `first` that opens; false past the last.
bool next_card(int kind, unsigned first, zelt_handle* out) {
    // Card numbers with no device, or whose identity does not read, are passed over; false means
    // none at or after first opened.
    for (unsigned n = first; n < max_cards; n++) {
        if (new_card(kind, n, out, nullptr) == 0) {
            return true;
        }
    }
    return false;
}

// A null cursor starts at card 0; otherwise the scan resumes after the cursor's card number. The
// result says whether the cursor now holds a card, and err is cleared even when the scan ends with
// false.
bool iterate(int kind, zelt_handle* cursor, uint8_t release, zelt_error_info* err) {
    if (cursor == nullptr) {
        return fail(1, err, "Invalid handle."), false;
    }
    unsigned first = 0;
    if (*cursor != nullptr) {
        card_object* previous = card_of(*cursor);
        if (previous == nullptr) {
            return fail(1, err, "Invalid handle."), false;
        }
        first = previous->number + 1;
        // Without release, the earlier card object stays alive and belongs to the caller, who must
        // destroy it; the cursor is cleared either way.
        if (release) {
            delete previous;
        }
        *cursor = nullptr;
    }
    ok(err);
    return next_card(kind, first, cursor);
}

// Card memory through the register window, as the driver reads it.
struct memory_window {
    explicit memory_window(HANDLE device) : device(device) {}
    // Deselects the window only if select() succeeded, so every session that selected leaves the
    // window deselected when it ends.
    ~memory_window() {
        if (selected) {
            write(csr_select, 0);
        }
    }
    // One 40-byte CSR record: the register offset at byte 16, the value 2 at byte 20 and the value
    // at byte 32.
    DWORD write(uint32_t offset, uint32_t value) {
        uint8_t r[40] = {};
        std::memcpy(r + 16, &offset, 4);
        uint32_t width = 2;
        std::memcpy(r + 20, &width, 4);
        std::memcpy(r + 32, &value, 4);
        return request(device, ioctl_csr_write, r);
    }
    // No register of the window reads all ones (the select registers read what was written, the
    // data register its word in the upper half): such a read is a card that does not answer (off
    // the bus), never a value.
    DWORD read(uint32_t offset, uint32_t* value) {
        uint8_t r[40] = {};
        std::memcpy(r + 16, &offset, 4);
        uint32_t width = 2;
        std::memcpy(r + 20, &width, 4);
        if (DWORD error = request(device, ioctl_csr_read, r)) {
            return error;
        }
        std::memcpy(value, r + 32, 4);
        // A read of 0xFFFFFFFF becomes ERROR_NOT_READY, which settings_failure reports as the card
        // being off the bus.
        return *value == 0xFFFFFFFFu ? ERROR_NOT_READY : 0;
    }
    DWORD select() {
        // Tries at most 1000 times to get select_value read back, then gives up with ERROR_BUSY
        // (error 25 for the caller).
        for (int tries = 0; tries < 1000; tries++) {
            if (DWORD error = write(csr_select, select_value)) {
                return error;
            }
            uint32_t back = 0;
            if (DWORD error = read(csr_select, &back)) {
                return error;
            }
            if (back == select_value) {
                selected = true;
                return write(csr_select_done, select_done_value);
            }
        }
        return ERROR_BUSY;
    }
    // Latch, read, end: the memory word comes back in the upper half of the data register, e.g. a
    // data value of 0x12340000 gives 0x1234. An error stops the later steps.
    DWORD read_word(uint32_t word, uint16_t* value) {
        uint32_t data = 0;
        DWORD error = write(csr_memory_address, word);
        if (error == 0) error = write(csr_memory_command, command_latch);
        if (error == 0) error = read(csr_memory_data, &data);
        if (error == 0) error = write(csr_memory_command, command_end);
        *value = (uint16_t)(data >> 16);
        return error;
    }
    DWORD store_word(uint32_t word, uint16_t value) {
        DWORD error = write(csr_memory_address, word);
        // The store command carries the word in its upper 16 bits: storing 0x1234 writes
        // 0x12340006 to the command register.
        if (error == 0) error = write(csr_memory_command, command_store | (uint32_t)value << 16);
        return error;
    }
    // Each register request is one access: the driver's own reads of the card memory (its start,
    // a re-initialisation) may come between them, and end with the window deselected. Still
    // selected at the end: the words went through the window this session selected.
    DWORD still_selected(bool* held) {
        uint32_t back = 0;
        DWORD error = read(csr_select, &back);
        *held = error == 0 && back == select_value;
        return error;
    }
    HANDLE device;
    bool selected = false;
};

// Sessions the driver's own reads came between are run again, this many times at most.
constexpr int window_sessions = 32;

// Runs `words` (the session's reads or stores) with the window selected, again when a read of the
// driver's came between its requests.
template <typename Words>
DWORD window_session(HANDLE device, Words words) {
    for (int session = 0;; session++) {
        memory_window window(device);
        if (DWORD error = window.select()) {
            return error;
        }
        if (DWORD error = words(window)) {
            return error;
        }
        bool held = false;
        if (DWORD error = window.still_selected(&held)) {
            return error;
        }
        if (held) {
            return 0;
        }
        // Only when the window was found deselected after the words is the session repeated, 32
        // sessions in all.
        if (session + 1 == window_sessions) {
            return ERROR_BUSY;
        }
    }
}

// The settings record: u32 magic, then the flags byte (and a reserved byte). An erased record
// holds the card's defaults.
DWORD read_settings(HANDLE device, uint8_t* flags) {
    // Three words hold the record's six bytes.
    uint16_t w[3] = {};
    DWORD error = window_session(device, [&](memory_window& window) {
        for (uint32_t i = 0; i < 3; i++) {
            if (DWORD error = window.read_word(settings_address / 2 + i, &w[i])) {
                return error;
            }
        }
        return (DWORD)0;
    });
    if (error != 0) {
        return error;
    }
    // Each word holds the byte at the lower address in its upper half.
    uint8_t bytes[6];
    for (int i = 0; i < 3; i++) {
        // A word 0x4F42 gives bytes 0x4F then 0x42; the flags byte is the upper half of the third
        // word.
        bytes[2 * i] = (uint8_t)(w[i] >> 8);
        bytes[2 * i + 1] = (uint8_t)w[i];
    }
    uint32_t magic = 0;
    // The magic is compared in the host's byte order, the same order write_settings uses when it
    // copies settings_magic into the bytes.
    std::memcpy(&magic, bytes, 4);
    *flags = magic == settings_magic ? bytes[4] : default_flags;
    return 0;
}

DWORD write_settings(HANDLE device, uint8_t flags) {
    uint8_t bytes[6] = {};
    // The sixth byte, the reserved one, is always written as 0.
    std::memcpy(bytes, &settings_magic, 4);
    bytes[4] = flags;
    DWORD error = window_session(device, [&](memory_window& window) {
        for (uint32_t i = 0; i < 3; i++) {
            // The inverse of read_settings' unpacking: the byte at the lower address goes to the
            // word's upper half.
            uint16_t w = (uint16_t)(bytes[2 * i] << 8 | bytes[2 * i + 1]);
            if (DWORD error = window.store_word(settings_address / 2 + i, w)) {
                return error;
            }
        }
        return (DWORD)0;
    });
    if (error != 0) {
        return error;
    }
    // Read back: a card that did not keep the record has not taken the setting.
    uint8_t back = 0;
    if (DWORD error = read_settings(device, &back)) {
        return error;
    }
    // A record read back with other flags is ERROR_GEN_FAILURE, which settings_failure reports as
    // error 35.
    return back == flags ? 0 : ERROR_GEN_FAILURE;
}

// Maps window errors to SDK codes: a missing machine is 11, a card not answering is 9, a record
// not kept is 35, and anything else (ERROR_BUSY from select or session limits included) is 25.
zelt_code settings_failure(DWORD error, zelt_error_info* err) {
    if (machine_absent(error)) {
        return machine_failure(error, err);
    }
    if (error == ERROR_NOT_READY) {
        return fail(9, err, "Failed to communicate with device. The card does not answer (it is off the bus).");
    }
    if (error == ERROR_GEN_FAILURE) {
        // The card took the words but reads back another record: it did not keep them.
        return fail(35, err,
                    "Failed to read from or write to the device. The card did not keep the settings written (the "
                    "machine's log says why, such as no space left where it keeps them).");
    }
    return fail(25, err, "The requested operation is not supported on this device. No changes were made to this device.");
}

// A false result means either the flag is clear or the read failed; only err tells the two apart.
// A handle that is not an option ROM is error 17.
bool flag(zelt_handle h, uint8_t which, const char* name, zelt_error_info* err) {
    optrom_object* rom = optrom_of(h);
    if (rom == nullptr) {
        fail(17, err, "%s is not available.", name);
        return false;
    }
    uint8_t flags = 0;
    if (DWORD error = read_settings(rom->device, &flags)) {
        settings_failure(error, err);
        return false;
    }
    ok(err);
    return (flags & which) != 0;
}

// True when the settings record can be read at all, whatever the flag's value.
bool has_flag(zelt_handle h, const char* name, zelt_error_info* err) {
    optrom_object* rom = optrom_of(h);
    if (rom == nullptr) {
        fail(17, err, "%s is not available.", name);
        return false;
    }
    uint8_t flags = 0;
    if (DWORD error = read_settings(rom->device, &flags)) {
        settings_failure(error, err);
        return false;
    }
    return ok(err), true;
}

// Reads, changes one bit, writes and verifies: with flags 0x3, setting terse (0x4) writes 0x7, and
// clearing bootable (0x2) writes 0x1. Nothing is written if the read fails.
zelt_code set_flag(zelt_handle h, uint8_t which, uint8_t value, zelt_error_info* err) {
    optrom_object* rom = optrom_of(h);
    if (rom == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    uint8_t flags = 0;
    if (DWORD error = read_settings(rom->device, &flags)) {
        return settings_failure(error, err);
    }
    flags = value != 0 ? flags | which : flags & ~which;
    if (DWORD error = write_settings(rom->device, flags)) {
        return settings_failure(error, err);
    }
    return ok(err);
}

// A card's text attribute: its value, or null with error 17.
const char* card_text(zelt_handle h, std::string card_object::*field, const char* name, zelt_error_info* err) {
    card_object* card = card_of(h);
    // An empty field counts as unavailable, like a handle that is not a card; the returned text
    // lives in the card object and stays valid as long as it does.
    if (card == nullptr || (card->*field).empty()) {
        fail(17, err, "%s is not available.", name);
        return nullptr;
    }
    ok(err);
    return (card->*field).c_str();
}

bool has_card_text(zelt_handle h, std::string card_object::*field, const char* name, zelt_error_info* err) {
    return card_text(h, field, name, err) != nullptr;
}

// The driver's identity as the first card that opens gives it.
struct driver_identity {
    bool found = false;
    DWORD error = 0;
    uint64_t level = 0;
    uint32_t major = 0, minor = 0, micro = 0, build = 0;
    std::string version;
};

driver_identity query_driver(HANDLE device) {
    driver_identity d;
    // Set as soon as a device was asked, even if its requests then fail.
    d.found = true;
    uint8_t level[8] = {};
    // Stops at the first failing request and keeps its error; the later fields stay 0.
    if ((d.error = request(device, ioctl_get_interface_level, level)) != 0) {
        return d;
    }
    std::memcpy(&d.level, level, 8);
    uint8_t info[1072] = {};
    if ((d.error = request(device, ioctl_get_driver_info, info)) != 0) {
        return d;
    }
    // Major, minor, micro and build are consecutive 32-bit fields from byte 20 of the 1072-byte
    // driver record.
    std::memcpy(&d.major, info + 20, 4);
    std::memcpy(&d.minor, info + 24, 4);
    std::memcpy(&d.micro, info + 28, 4);
    std::memcpy(&d.build, info + 32, 4);
    char text[1024] = {};
    // A failed version request is not an error: the version text just stays empty.
    if (request(device, ioctl_get_version, text) == 0) {
        d.version = std::string(text, strnlen(text, sizeof text));
    }
    return d;
}

// The build number is not compared; any request error makes the driver incompatible.
bool compatible(const driver_identity& d) {
    return d.error == 0 && d.level == interface_level && d.major == sdk_major && d.minor == sdk_minor &&
           d.micro == sdk_micro;
}

std::string library_path() {
    Dl_info info{};
    // dladdr on a function of this library names the file it was loaded from, so the answer is
    // this library's own path; "" when dladdr gives no file name.
    dladdr(reinterpret_cast<void*>(&library_path), &info);
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

}  // namespace

// Life cycle and versions.

SDK_EXPORT zelt_code zelt_init(uint32_t, zelt_error_info* err) {
    // Only the first card that opens is asked: a missing machine is error 27, a driver with
    // another level or version is error 29. Cards that fail to open for other reasons are skipped;
    // with no card at all the driver still counts as loaded.
    DWORD error = 0;
    for (unsigned n = 0; n < max_cards; n++) {
        HANDLE device = open_card(n, &error);
        if (device == INVALID_HANDLE_VALUE) {
            if (machine_absent(error)) {
                return fail(27, err, "The driver is not loaded (%s).", machine_words(error).c_str());
            }
            continue;
        }
        driver_identity d = query_driver(device);
        CloseHandle(device);
        if (machine_absent(d.error)) {
            return fail(27, err, "The driver is not loaded (%s).", machine_words(d.error).c_str());
        }
        if (!compatible(d)) {
            return fail(29, err, "API version mismatch between device(s) and the Tavrin-io driver.");
        }
        return ok(err);
    }
    return ok(err);  // a machine without cards: the driver is loaded
}

// Nothing to release: every open device belongs to an object and closes when that object is
// destroyed.
SDK_EXPORT void zelt_fini(void) {}

SDK_EXPORT bool zelt_is_driver_loaded(void) {
    // Only card 0 is tried: any failure other than the machine's absence (such as no card 0) still
    // means the driver is loaded.
    DWORD error = 0;
    HANDLE device = open_card(0, &error);
    if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
        return true;
    }
    return !machine_absent(error);
}

SDK_EXPORT zelt_code zelt_destroy(zelt_handle* h, zelt_error_info* err) {
    if (h == nullptr || *h == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    // Deletes any object of the shared tree through its identity, whether this library's or the
    // bridge's; card and option-ROM objects close their devices as they go.
    delete zelt_base::handle_identity::of(*h);
    *h = nullptr;
    return ok(err);
}

SDK_EXPORT zelt_code zelt_get_sdk_versions(int* major, int* minor, int* micro, int* build) {
    // Each output is optional: a null pointer is skipped.
    if (major) *major = sdk_major;
    if (minor) *minor = sdk_minor;
    if (micro) *micro = sdk_micro;
    if (build) *build = sdk_build;
    return 0;
}

SDK_EXPORT void zelt_get_sdk_bridge_support(bool* support) {
    if (support) *support = true;
}

SDK_EXPORT void zelt_get_sdk_build_flags(int* flags) {
    if (flags) *flags = 0;
}

SDK_EXPORT const char* zelt_bridge_sdk_library_path(void) {
    // Computed once, on the first call; the returned pointer stays valid for the library's life.
    static const std::string path = library_path();
    return path.c_str();
}

// Cards.

SDK_EXPORT zelt_code zelt_qel_create_by_index(uint32_t index, zelt_handle* out, zelt_error_info* err) {
    // An index of 255 or more fails without trying a device.
    if (index >= max_cards || by_address_only()) {
        return fail(2, err, "Device not found.");
    }
    return new_card(kind_card, index, out, err);
}

// A card named by its control device ("dovN", "/dev/dovN", "\\.\dovN") or by its PCI address.
SDK_EXPORT zelt_code zelt_qel_create_by_name(const char* name, zelt_handle* out, zelt_error_info* err) {
    if (by_address_only()) {
        return fail(2, err, "Device not found.");
    }
    unsigned number = 0;
    // A device name is tried first; any other text is parsed as a PCI address, and text that is
    // neither ends as error 2 in card_at.
    if (card_number(name, &number)) {
        return new_card(kind_card, number, out, err);
    }
    return card_at(kind_card, pci_address(name), out, err);
}

SDK_EXPORT zelt_code zelt_csr_qel_create_by_pci_addr_str(const char* address, zelt_handle* out, zelt_error_info* err) {
    // Not subject to VELKOR_SDK_BY_ADDRESS_ONLY: in that mode this is the only way to a card.
    return card_at(kind_csr_card, pci_address(address), out, err);
}

SDK_EXPORT bool zelt_qel_iterate(zelt_handle* cursor, uint8_t release, zelt_error_info* err) {
    // Reports no cards, without error, so iteration ends at once.
    if (by_address_only()) {
        ok(err);
        return false;
    }
    return iterate(kind_card, cursor, release, err);
}

SDK_EXPORT bool zelt_csr_qel_iterate(zelt_handle* cursor, uint8_t release, zelt_error_info* err) {
    return iterate(kind_csr_card, cursor, release, err);
}

SDK_EXPORT zelt_code zelt_open(zelt_handle h, zelt_error_info* err) {
    // Open and close only set a flag on cards and adapters; option ROMs and other kinds get error
    // 20.
    if (card_object* card = card_of(h)) {
        card->open = true;
        return ok(err);
    }
    object* o = h != nullptr ? of(h) : nullptr;
    if (o != nullptr && o->kind == kind_adapter) {
        static_cast<adapter_object*>(o)->open = true;
        return ok(err);
    }
    return fail(20, err, "The object does not support this interface method.");
}

SDK_EXPORT zelt_code zelt_close(zelt_handle h, zelt_error_info* err) {
    if (card_object* card = card_of(h)) {
        card->open = false;
        return ok(err);
    }
    object* o = h != nullptr ? of(h) : nullptr;
    if (o != nullptr && o->kind == kind_adapter) {
        static_cast<adapter_object*>(o)->open = false;
        return ok(err);
    }
    return fail(20, err, "The object does not support this interface method.");
}

SDK_EXPORT bool zelt_is_handle_open(zelt_handle h, zelt_error_info* err) {
    // err is always cleared; an unknown or null handle just reads as not open.
    ok(err);
    if (card_object* card = card_of(h)) {
        return card->open;
    }
    object* o = h != nullptr ? of(h) : nullptr;
    return o != nullptr && o->kind == kind_adapter && static_cast<adapter_object*>(o)->open;
}

// The card's control device, as the system's handle (valid while the card object lives).
SDK_EXPORT zelt_code zelt_qel_get_raw_handle(zelt_handle h, void* out, zelt_error_info* err) {
    card_object* card = card_of(h);
    // Only a card opened by index, name or iteration qualifies; a card reached by its PCI address
    // is refused as an invalid handle.
    if (card == nullptr || card->kind != kind_card || out == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    *static_cast<HANDLE*>(out) = card->device;
    return ok(err);
}

SDK_EXPORT zelt_code zelt_adapter_create(zelt_handle parent, zelt_handle* out, zelt_error_info* err) {
    card_object* card = card_of(parent);
    if (card == nullptr || out == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    *out = (new adapter_object(card->number))->handle();
    return ok(err);
}

SDK_EXPORT zelt_code zelt_bytecode_optrom_create(zelt_handle parent, zelt_handle* out, zelt_error_info* err) {
    card_object* card = card_of(parent);
    if (card == nullptr || out == nullptr) {
        return fail(1, err, "Invalid handle.");
    }
    DWORD error = 0;
    // The option ROM opens the card's control device again for itself instead of borrowing the
    // card's handle.
    HANDLE device = open_card(card->number, &error);
    if (device == INVALID_HANDLE_VALUE) {
        return machine_absent(error) ? machine_failure(error, err) : fail(2, err, "Device not found.");
    }
    *out = (new optrom_object(card->number, device))->handle();
    return ok(err);
}

// Card attributes.

SDK_EXPORT bool zelt_has_board_name(zelt_handle h, zelt_error_info* err) {
    // The serial is the one field behind the pav serial number, the serial number and the
    // persistent uid.
    return has_card_text(h, &card_object::board_name, "board_name", err);
}
SDK_EXPORT const char* zelt_board_name(zelt_handle h, zelt_error_info* err) {
    return card_text(h, &card_object::board_name, "board_name", err);
}
SDK_EXPORT bool zelt_has_pav_serial_number(zelt_handle h, zelt_error_info* err) {
    return has_card_text(h, &card_object::serial, "pav_serial_number", err);
}
SDK_EXPORT const char* zelt_pav_serial_number(zelt_handle h, zelt_error_info* err) {
    return card_text(h, &card_object::serial, "pav_serial_number", err);
}
SDK_EXPORT bool zelt_has_serial_number(zelt_handle h, zelt_error_info* err) {
    return has_card_text(h, &card_object::serial, "serial_number", err);
}
SDK_EXPORT const char* zelt_serial_number(zelt_handle h, zelt_error_info* err) {
    return card_text(h, &card_object::serial, "serial_number", err);
}
SDK_EXPORT const char* zelt_persistent_uid(zelt_handle h, zelt_error_info* err) {
    return card_text(h, &card_object::serial, "persistent_uid", err);
}
SDK_EXPORT bool zelt_has_device_name(zelt_handle h, zelt_error_info* err) {
    return has_card_text(h, &card_object::name, "device_name", err);
}
SDK_EXPORT const char* zelt_device_name(zelt_handle h, zelt_error_info* err) {
    return card_text(h, &card_object::name, "device_name", err);
}
SDK_EXPORT bool zelt_has_pci_addr(zelt_handle h, zelt_error_info* err) {
    return has_card_text(h, &card_object::pci_address, "pci_addr", err);
}
SDK_EXPORT const char* zelt_pci_addr(zelt_handle h, zelt_error_info* err) {
    return card_text(h, &card_object::pci_address, "pci_addr", err);
}

namespace {
// The path text is kept per thread: a pointer returned by zelt_ctrl_dev_path stays valid until the
// same thread calls it again.
thread_local std::string ctrl_dev_path_text;
}

SDK_EXPORT bool zelt_has_ctrl_dev_path(zelt_handle h, zelt_error_info* err) {
    card_object* card = card_of(h);
    if (card == nullptr) {
        fail(17, err, "%s is not available.", "ctrl_dev_path");
        return false;
    }
    return ok(err), true;
}
SDK_EXPORT const char* zelt_ctrl_dev_path(zelt_handle h, zelt_error_info* err) {
    card_object* card = card_of(h);
    if (card == nullptr) {
        fail(17, err, "%s is not available.", "ctrl_dev_path");
        return nullptr;
    }
    // Built from the card number, always in the /dev/dovN form, whatever name the card was opened
    // by.
    ctrl_dev_path_text = "/dev/dov" + std::to_string(card->number);
    ok(err);
    return ctrl_dev_path_text.c_str();
}

SDK_EXPORT bool zelt_has_optrom_base_supported(zelt_handle h, zelt_error_info* err) {
    if (card_of(h) == nullptr) {
        fail(17, err, "%s is not available.", "optrom_base_supported");
        return false;
    }
    return ok(err), true;
}
// The same answer as the has_ check: true for any card handle.
SDK_EXPORT bool zelt_optrom_base_supported(zelt_handle h, zelt_error_info* err) {
    return zelt_has_optrom_base_supported(h, err);
}

// What the bridge's sdk object reads of a card: the control interface and the driver's version.
namespace {
// Asks the driver anew on every call; an error becomes an SDK code through settings_failure, so a
// missing machine still reads as error 11.
bool card_driver(zelt_handle h, driver_identity* d, zelt_error_info* err) {
    card_object* card = card_of(h);
    if (card == nullptr) {
        fail(1, err, "Invalid handle.");
        return false;
    }
    *d = query_driver(card->device);
    if (d->error != 0) {
        settings_failure(d->error, err);
        return false;
    }
    ok(err);
    return true;
}
}  // namespace

// True when the driver answers; the compatibility itself is zelt_ioctl_api_compatible's answer.
SDK_EXPORT bool zelt_has_ioctl_api_compatible(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT bool zelt_ioctl_api_compatible(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err) && compatible(d);
}
SDK_EXPORT bool zelt_has_ioctl_api_version_major(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT bool zelt_has_ioctl_api_version_minor(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT uint32_t zelt_ioctl_api_version_major(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    // The driver's 64-bit interface level, cut to 32 bits, stands as the major version.
    return card_driver(h, &d, err) ? (uint32_t)d.level : 0;
}
SDK_EXPORT uint32_t zelt_ioctl_api_version_minor(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    // err still tells whether the driver answered; the minor version is given as 0.
    card_driver(h, &d, err);
    return 0;
}
SDK_EXPORT bool zelt_has_driver_major_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT bool zelt_has_driver_minor_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT bool zelt_has_driver_micro_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT bool zelt_has_driver_build_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err);
}
SDK_EXPORT uint32_t zelt_driver_major_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err) ? d.major : 0;
}
SDK_EXPORT uint32_t zelt_driver_minor_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err) ? d.minor : 0;
}
SDK_EXPORT uint32_t zelt_driver_micro_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err) ? d.micro : 0;
}
SDK_EXPORT uint32_t zelt_driver_build_ver(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    return card_driver(h, &d, err) ? d.build : 0;
}
namespace {
// Per thread, as ctrl_dev_path_text: the returned pointer lasts until the same thread's next
// zelt_driver_version call.
thread_local std::string driver_version_text;
}
SDK_EXPORT bool zelt_has_driver_version(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    // An empty version text, as when the version request failed, counts as not available.
    return card_driver(h, &d, err) && !d.version.empty();
}
SDK_EXPORT const char* zelt_driver_version(zelt_handle h, zelt_error_info* err) {
    driver_identity d;
    if (!card_driver(h, &d, err)) {
        return nullptr;
    }
    driver_version_text = d.version;
    return driver_version_text.c_str();
}

// The option ROM's boot settings.

SDK_EXPORT bool zelt_has_enabled(zelt_handle h, zelt_error_info* err) {
    // The has_ checks are true when the settings record reads at all; on an erased record the
    // getters give enabled and bootable as true and terse messages as false.
    return has_flag(h, "enabled", err);
}
SDK_EXPORT bool zelt_enabled(zelt_handle h, zelt_error_info* err) {
    return flag(h, flag_optrom_enabled, "enabled", err);
}
SDK_EXPORT bool zelt_has_bootable(zelt_handle h, zelt_error_info* err) {
    return has_flag(h, "bootable", err);
}
SDK_EXPORT bool zelt_bootable(zelt_handle h, zelt_error_info* err) {
    return flag(h, flag_bootable, "bootable", err);
}
SDK_EXPORT bool zelt_has_uefi_terse_msgs_enabled(zelt_handle h, zelt_error_info* err) {
    return has_flag(h, "uefi_terse_msgs_enabled", err);
}
SDK_EXPORT bool zelt_uefi_terse_msgs_enabled(zelt_handle h, zelt_error_info* err) {
    return flag(h, flag_terse, "uefi_terse_msgs_enabled", err);
}
SDK_EXPORT zelt_code zelt_set_enabled(zelt_handle h, uint8_t value, zelt_error_info* err) {
    // Each setter changes its one flag and keeps the other two as the card last held them.
    return set_flag(h, flag_optrom_enabled, value, err);
}
SDK_EXPORT zelt_code zelt_set_bootable(zelt_handle h, uint8_t value, zelt_error_info* err) {
    return set_flag(h, flag_bootable, value, err);
}
SDK_EXPORT zelt_code zelt_set_uefi_terse_msgs_enabled(zelt_handle h, uint8_t value, zelt_error_info* err) {
    return set_flag(h, flag_terse, value, err);
}
