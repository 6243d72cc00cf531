/*
 * Runs the native programs named in the Session Manager's BootExecute registry value, with
 * optional scripted key presses and a clock rate read from the environment.
 * boot_execute_options_from_environment checks the two variables; run_boot_execute parses the keys
 * again and writes the disk-check entry when the value is missing. For each entry whose image name
 * (after an optional autocheck) matches a known program, it resets the native environment, queues
 * the keys, runs the program and restores the clock rate. Entries without a matching program are
 * recorded as skipped, and a reboot request stops the loop and sets restart.
 */
#include "sim/machine/boot_execute.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>

#include "boot_check/bolverin.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"
#include "sim/machine/machine.h"
#include "sim/native/control.h"

namespace sim::machine {

const char session_manager_key[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The entry written when BootExecute is absent; its image word after autocheck is diskcheck.
const char system_disk_check[] = "autocheck diskcheck *";

namespace {

// The REG_MULTI_SZ's strings (UTF-16, read as single-byte text).
std::vector<std::string> strings_of(const std::vector<uint8_t>& data) {
    std::vector<std::string> out;
    std::string current;
    // Reads little-endian UTF-16 pairs, ignoring a trailing odd byte; an empty string ends the
    // list. Example: the bytes 'a',0,0,0,'b',0,0,0,0,0 give {"a", "b"}.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = (char16_t)(data[i] | data[i + 1] << 8);
        if (c == 0) {
            if (current.empty()) {
                break;
            }
            out.push_back(current);
            current.clear();
        } else {
            current += c < 0x100 ? (char)c : '?';
        }
    }
    if (!current.empty()) {
        out.push_back(current);  // an unterminated last string
    }
    return out;
}

const char keys_expected[] = "not a list of space, esc or 0xNN, each with an optional @milliseconds";
// The fastest the machine clock runs while the programs run (as while it serves).
constexpr double most_boot_clock_rate = 1000;

struct key_press {
    USHORT make_code;
    uint64_t after_ms;
};

// An empty text is no keys; otherwise every comma-separated item is a key (an empty one, as in
// "space,,esc" or a trailing comma, is refused: a key left out by mistake).
bool parse_keys(const std::string& text, std::vector<key_press>* keys, std::string* why = nullptr) {
    if (text.empty()) {
        return true;
    }
    // The appended comma makes getline yield every item, and a trailing comma in the text then
    // yields an empty last item, which is refused. Example: "space,esc@500" gives 0x39 at 0 ms and
    // 0x01 at 500 ms.
    std::stringstream list(text + ",");
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.empty()) {
            return false;
        }
        key_press k{0, 0};
        size_t at = item.find('@');
        std::string name = item.substr(0, at);
        if (at != std::string::npos) {
            std::string ms = item.substr(at + 1);
            // At most nine digits, so a delay of at most 999,999,999 ms.
            if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            k.after_ms = std::stoull(ms);
        }
        if (strcasecmp(name.c_str(), "space") == 0) {
            k.make_code = 0x39;
        } else if (strcasecmp(name.c_str(), "esc") == 0) {
            k.make_code = 0x01;
        } else if (name.size() > 2 && name.size() <= 6 && strncasecmp(name.c_str(), "0x", 2) == 0 &&
                   name.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
            // A make code is one byte: a larger value would reach the program as another key.
            unsigned long code = std::stoul(name.substr(2), nullptr, 16);
            // Only this case fills why; other refusals leave it empty for the caller's generic
            // message. Example: "0x1ff" is 511 and is refused.
            if (code > 0xFF) {
                if (why != nullptr) {
                    *why = "\"" + name + "\" is no make code (one byte: 0x00 to 0xff)";
                }
                return false;
            }
            k.make_code = (USHORT)code;
        } else {
            return false;
        }
        keys->push_back(k);
    }
    return true;
}

}  // namespace

const std::vector<native_program>& boot_programs() {
    static const std::vector<native_program> programs = {
        {"bolverin", [] { bolverin::NtProcessStartup(nullptr); }},
    };
    return programs;
}

// Resets options, then checks each variable that is set; an unset variable, or an empty rate,
// keeps the default. The keys are kept as text and parsed again by run_boot_execute.
bool boot_execute_options_from_environment(boot_execute_options* options, std::string* error) {
    *options = boot_execute_options{};
    if (const char* keys = std::getenv("VELKOR_BOOT_KEYS")) {
        std::vector<key_press> parsed;
        std::string why;
        if (!parse_keys(keys, &parsed, &why)) {
            *error = std::string("VELKOR_BOOT_KEYS=\"") + keys + "\": " + (why.empty() ? keys_expected : why);
            return false;
        }
        options->keys = keys;
    }
    if (const char* rate = std::getenv("VELKOR_BOOT_CLOCK_RATE"); rate != nullptr && *rate != 0) {
        char* end = nullptr;
        double value = std::strtod(rate, &end);
        // Digits and a point only: no sign, exponent, blank, "inf" or "nan".
        bool plain = std::string(rate).find_first_not_of("0123456789.") == std::string::npos;
        // Example: "2.5" passes; "-1", "1e3" and " 2" fail the character check, "." fails on end
        // == rate, "0" fails value > 0, and "1500" is above the maximum.
        if (!plain || end == rate || *end != 0 || !(value > 0) || value > most_boot_clock_rate) {
            *error = std::string("VELKOR_BOOT_CLOCK_RATE=\"") + rate + "\": not a number above 0 and at most " +
                     std::to_string((int)most_boot_clock_rate);
            return false;
        }
        options->clock_rate = value;
    }
    return true;
}

boot_execute_result run_boot_execute(Machine& machine, const boot_execute_options& options,
                                     const std::vector<native_program>& programs) {
    boot_execute_result result;
    std::vector<key_press> keys;
    // Options not taken from the environment are checked here too; a bad list runs nothing.
    if (!parse_keys(options.keys, &keys)) {
        result.error = "the boot keys \"" + options.keys + "\": " + keys_expected;
        return result;
    }
    auto list = sim::kernel::registry_get(session_manager_key, "BootExecute");
    // A missing value is written with the disk-check entry and read back; a value of any type
    // other than REG_MULTI_SZ yields no entries.
    if (!list) {
        sim::kernel::registry_set_multi_string(session_manager_key, "BootExecute", {system_disk_check});
        list = sim::kernel::registry_get(session_manager_key, "BootExecute");
    }
    std::vector<std::string> entries = list->type == REG_MULTI_SZ ? strings_of(list->data) : std::vector<std::string>{};
    // Saved so that each program's clock rate is undone after it runs.
    double rate_before = sim::kernel::clock_rate();
    for (const std::string& entry : entries) {
        std::stringstream words(entry);
        std::string image;
        words >> image;
        if (strcasecmp(image.c_str(), "autocheck") == 0) {
            words >> image;
        }
        const native_program* program = nullptr;
        for (const native_program& p : programs) {
            // Names compare without case, and the last match in programs wins.
            if (strcasecmp(p.name.c_str(), image.c_str()) == 0) {
                program = &p;
            }
        }
        if (program == nullptr) {
            result.skipped.push_back(entry);
            continue;
        }
        // Each program gets a fresh native environment with one keyboard and its own copy of the
        // key presses.
        sim::native::reset();
        sim::native::use_machine(&machine);
        sim::native::set_screen_echo(options.screen);
        sim::native::set_keyboards(1);
        for (const key_press& k : keys) {
            sim::native::press_key(k.make_code, k.after_ms);
        }
        if (options.clock_rate > 0) {
            sim::kernel::set_clock_rate(options.clock_rate);
        }
        sim::native::run_program(program->entry);
        sim::kernel::set_clock_rate(rate_before);
        sim::native::use_machine(nullptr);
        result.ran.push_back(program->name);
        if (options.screen != nullptr) {
            std::fflush(options.screen);
        }
        if (sim::native::reboot_requested()) {
            result.restart = true;
            break;
        }
    }
    return result;
}

}  // namespace sim::machine
