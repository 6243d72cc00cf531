/*
 * Reports or changes the UEFI option-ROM settings (driver activation, boot, terse init messages)
 * of one or more cards through the zelt SDK, on Windows consoles. tesselk_main checks
 * administrator rights and Driver Verifier, then run starts the SDK, parses options against the
 * SDK's version, and opens the named cards or walks every card. perform_actions then applies each
 * requested action to each open card, filling a per-card result slot, and report prints those
 * results and open failures and picks the exit status. The parsed options_record and the
 * device_entry list are the state passed between these steps, and the cards are released last.
 */
#include "tools/tesselk/tesselk.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/device.h"
#include "tools/common/options.h"
#include "tools/common/output.h"
#include "zelt.h"
#if !defined(_WIN32)
#include "sim/win32/console.h"
#endif

namespace {

// Caps both the device operands accepted and the cards gathered by an --all walk.
constexpr size_t max_devices = 255;
constexpr int max_actions = 3;

// Values 1 to 7 are the ones perform_actions accepts; 0 marks an empty action slot.
enum action_code : int {
    action_none = 0,
    activate_uefi = 1,
    deactivate_uefi = 2,
    boot_on = 3,
    boot_off = 4,
    status_action = 5,
    terse_on = 6,
    terse_off = 7,
};

// Status has no case here, so it would read "Unhandled operation"; report stops at a status result
// before naming it.
const char* action_name(int action) {
    switch (action) {
    case activate_uefi: return "Activate UEFI driver";
    case deactivate_uefi: return "Deactivate UEFI driver";
    case boot_on: return "Enable boot";
    case boot_off: return "Disable boot";
    case terse_on: return "Enable terse UEFI init messages";
    case terse_off: return "Disable terse UEFI init messages";
    default: return "Unhandled operation";
    }
}

// An option and the SDK versions it is offered with: [minimum, maximum).
struct option_row {
    const char* name;
    int has_argument;
    char short_name;
    uint32_t minimum, maximum;
};

const option_row option_rows[] = {
    {"all", tool_no_argument, 'a', 0x040200, 0xFFFFFF},
    {"bootable", tool_required_argument, 'b', 0x040200, 0xFFFFFF},
    {"terse-uefi-msgs", tool_required_argument, 't', 0x040200, 0xFFFFFF},
    {"uefi-option-rom", tool_required_argument, 'u', 0x040200, 0xFFFFFF},
    {"help", tool_no_argument, 'h', 0x040200, 0xFFFFFF},
    {"quiet", tool_no_argument, 'q', 0x040200, 0xFFFFFF},
    {"version", tool_no_argument, 'v', 0x040200, 0xFFFFFF},
};

// Half-open range: a row with maximum 0xFFFFFF is not offered when the version code is exactly
// 0xFFFFFF.
bool in_range(const option_row& row, uint32_t version) {
    return version >= row.minimum && version < row.maximum;
}

// done means help or version was printed and run returns 0 at once; status_only means no action
// option was given, so only the status is shown.
struct options_record {
    bool all = false;
    bool status_only = false;
    bool quiet = false;
    bool done = false;  // help or version printed
    int actions[max_actions] = {};
    int action_count = 0;
    const char* bootable = nullptr;
    const char* uefi = nullptr;
    const char* terse = nullptr;
};

// The outcome of one action on one card; err.code 0 means success.
struct action_result {
    int action;
    zelt_error_info err;
};

// card stays null when the device failed to open, and open_failure then holds why; results has one
// slot per action, filled only for opened cards.
struct device_entry {
    std::string name;
    zelt_handle card = nullptr;
    zelt_error_info open_failure{};
    std::vector<action_result> results;
};

// Set by the console control handler (the system's thread), read and cleared by the main thread
// between device steps.
std::atomic<bool> interrupted{false};

// Returning 1 marks Ctrl+C and Ctrl+Break as handled, so the process is not ended by them; the
// flag only leads to a warning between steps.
BOOL control_handler(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        interrupted.store(true);
        return 1;
    }
    return 0;
}

// Resets both the code and the message so a leftover message is never printed with a fresh code.
void clear(zelt_error_info* err) {
    err->code = 0;
    err->message[0] = '\0';
}

// The SDK version code of the first sdk object, (major << 16 | minor << 8 | micro); 0 when there
// is none or one of the three is missing. The object is given back. Read anew at each use: the
// options offered and the help's lines follow the SDK as it answers then.
uint32_t sdk_version_code() {
    zelt_handle sdk = nullptr;
    zelt_error_info err;
    if (!zelt_sdk_iterate(&sdk, 0, &err) || sdk == nullptr) {
        return 0;
    }
    uint32_t code = 0;
    // All three parts must exist; for 4.2.0 the code is 4<<16 | 2<<8 | 0 = 0x040200, the lowest
    // version any option row allows.
    if (zelt_has_sdk_major_ver(sdk, nullptr) && zelt_has_sdk_minor_ver(sdk, nullptr) &&
        zelt_has_sdk_micro_ver(sdk, nullptr)) {
        code = (zelt_sdk_major_ver(sdk, nullptr) & 0xFF) << 16 | (zelt_sdk_minor_ver(sdk, nullptr) & 0xFF) << 8 |
               (zelt_sdk_micro_ver(sdk, nullptr) & 0xFF);
    }
    zelt_destroy(&sdk, nullptr);
    return code;
}

void usage(FILE* out, const char* program) {
    const uint32_t version = sdk_version_code();
    // Same range as the option rows, so the option lines are printed exactly when parse_options
    // would offer them.
    bool offered = version >= 0x040200 && version < 0xFFFFFF;
    std::fprintf(out, "Tavrin %s utility (%s)\n", program, tool_build_tag);
    std::fprintf(out, "  Note: This utility must be used only on a system that has Corvane Velkor series drives.\n");
    std::fprintf(out, "usage: %s [<options>] <dev> ...\n", program);
    if (!offered) {
        return;
    }
    std::fprintf(out, "   <dev> is one or more pathnames to Corvane Velkor series drives\n");
    std::fprintf(out, "         as 'dovx' or PCI address domain:bus:slot.function\n");
    std::fprintf(out, " Options:\n");
    std::fprintf(out,
                 "   -a                         --all               Perform the action(s) on all applicable devices "
                 "in the system\n");
    std::fprintf(out, "   -t <%s|%s>                --terse-uefi-msgs   Print terse UEFI initialization messages\n", "on",
                 "off");
    std::fprintf(out, "   -u <%s|%s>   --uefi-option-rom   UEFI option rom driver activation state for next boot\n",
                 "activate", "deactivate");
    std::fprintf(out, "   -h                         --help              Help message (this screen)\n");
    std::fprintf(out, "   -q                         --quiet             Stops printing progress or info messages\n");
    std::fprintf(out, "   -v                         --version           Display version information\n");
}

int status_of(zelt_code code) {
    return exit_status_for_error((int)code);
}

// The administrator test and the Driver Verifier prompt: 0 to go on, else the exit status.
int check_environment(const char* argv0) {
    bool administrator = false;
    // Taking the service database lock needs administrator rights; if another process already
    // holds it, the refusal with ERROR_SERVICE_DATABASE_LOCKED still proves the right to ask.
    if (SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_LOCK)) {
        if (SC_LOCK lock = LockServiceDatabase(manager)) {
            UnlockServiceDatabase(lock);
            administrator = true;
        } else {
            administrator = GetLastError() == ERROR_SERVICE_DATABASE_LOCKED;
        }
        CloseServiceHandle(manager);
    }
    if (!administrator) {
        std::fprintf(stderr,
                     "Access Denied. Administrator permissions are needed to run %s.\nUse an administrator command "
                     "prompt to run this application.\n",
                     argv0);
        return 4;
    }
    // Driver Verifier counts as on whenever VerifyDriverLevel exists as a REG_DWORD, whatever its
    // value.
    HKEY key = nullptr;
    bool verifier = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\", 0,
                      KEY_QUERY_VALUE, &key) == (LONG)ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        verifier = RegQueryValueExA(key, "VerifyDriverLevel", nullptr, &type, (uint8_t*)&value, &size) ==
                       (LONG)ERROR_SUCCESS &&
                   type == REG_DWORD;
        RegCloseKey(key);
    }
    if (!verifier) {
        return 0;
    }
    tool_printf("%s",
                "\nWarning: Driver Verifier is currently enabled and continuing with this operation may take a VERY "
                "long time. Consider disabling Driver Verifier before proceeding.\n");
    // Any answer not starting with y or n asks again; end of input counts as no, giving status 9.
    for (;;) {
        tool_printf("Do you wish to continue [y/n]? ");
        tool_flush(stdout);
        char line[130];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            return 9;
        }
        if (line[0] == 'y' || line[0] == 'Y') {
            return 0;
        }
        if (line[0] == 'n' || line[0] == 'N') {
            return 9;
        }
    }
}

// Starts the SDK: 0 and the access mode, else the exit status.
int start_sdk(const char* argv0, bool* by_name) {
    zelt_error_info err;
    clear(&err);
    // The SDK must be up before parse_options, because the options offered depend on the version
    // the SDK reports.
    zelt_code rc = zelt_init(0, &err);
    switch (rc) {
    case 0: break;
    case 21:
        std::fprintf(stderr, "\n");
        std::fprintf(stderr, "Error: Corvane utilities' support library is missing.\n");
        std::fprintf(stderr, "       Make sure the Corvane driver is properly installed and try again.\n");
        std::fprintf(stderr, "\n");
        return 14;
    case 27:
        std::fprintf(stderr, "Error: The Corvane driver is required for this OS but is not currently loaded.\n");
        std::fprintf(stderr, "       Make sure the correct driver and utilities packages are installed,\n");
        std::fprintf(stderr, "          load the Corvane driver, and try again.\n");
        return 13;
    case 29:
        report_version_mismatch(argv0);
        return 10;
    default:
        std::fprintf(stderr, "Error initializing the SDK.%s\n", err.message);
        return 8;
    }
    zelt_handle sdk = nullptr;
    clear(&err);
    bool known = false;
    if (zelt_sdk_iterate(&sdk, 0, &err) && sdk != nullptr) {
        // by_name picks how cards are addressed: by device name when true, by PCI address string
        // when false.
        if (zelt_has_driver_compatible(sdk, &err)) {
            *by_name = zelt_driver_compatible(sdk, &err);
            known = err.code == 0;
        }
        zelt_destroy(&sdk, nullptr);
    }
    // No sdk object, no driver-compatibility property, or a failed read all end here; when no
    // error code was set, code 2 with "Device not found." is reported instead of an empty message.
    if (!known) {
        if (err.code == 0) {
            zelt_error_info none;
            clear(&none);
            none.code = 2;
            std::snprintf(none.message, sizeof none.message, "Device not found.");
            err = none;
        }
        std::fprintf(stderr, "Error: Couldn't find out if Corvane driver is loaded.\n");
        std::fprintf(stderr, "       %s\n", err.message);
        return status_of(err.code);
    }
    return 0;
}

// One option's argument: its action, or 0 after the message for a bad one.
int action_of(const char* argument, const char* option, const char* first, const char* second, int first_action,
              int second_action) {
    // Exact, case-sensitive match; "On" is rejected.
    if (std::strcmp(argument, first) == 0) {
        return first_action;
    }
    if (std::strcmp(argument, second) == 0) {
        return second_action;
    }
    std::fprintf(stderr, "Error: incorrect argument for --%s '%s'.\n", option, argument);
    std::fprintf(stderr, "       Valid arguments are '%s' or '%s'.\n", first, second);
    return 0;
}

// Parses the options into `o` and the devices: 0 to go on, else the exit status.
int parse_options(int argc, char** argv, const char* program, options_record* o, std::vector<std::string>* devices) {
    // Every row shares one version range, so either all options are offered or none, as when the
    // SDK reports no version (code 0).
    const uint32_t version = sdk_version_code();
    std::string shorts;
    std::vector<tool_option> longs;
    // The short string gets a ':' after each option that needs an argument, e.g. "ab:t:u:hqv" when
    // all are offered.
    for (const option_row& row : option_rows) {
        if (in_range(row, version)) {
            longs.push_back({row.name, row.has_argument, nullptr, row.short_name});
            shorts += row.short_name;
            if (row.has_argument == tool_required_argument) {
                shorts += ':';
            }
        }
    }
    if (longs.empty()) {
        std::fprintf(stderr,
                     "Error: This utility is not supported with the Corvane hardware/software present on this system.\n");
        std::fprintf(stderr, "       Please refer to documentation.\n");
        return 2;
    }
    // Zero entry ends the long-option table for tool_getopt_long.
    longs.push_back({nullptr, 0, nullptr, 0});
    // Every -u, -b or -t counts as an action; a repeated one keeps its last argument, and its
    // slot in the list stays empty (action 0, which is reported as unhandled).
    int count = 0;
    tool_options state;
    for (;;) {
        int c = tool_getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr, &state);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'a': o->all = true; break;
        case 'q': o->quiet = true; break;
        case 'b':
            o->bootable = state.argument;
            count++;
            break;
        case 't':
            o->terse = state.argument;
            count++;
            break;
        case 'u':
            o->uefi = state.argument;
            count++;
            break;
        case 'h':
            usage(stdout, program);
            o->done = true;
            return 0;
        case 'v':
            std::printf("%s\n", tool_build_tag);
            o->done = true;
            return 0;
        default: {
            // After the option parser's own line: the option (its character, '?' for a long one).
            int option = state.unknown != 0 ? (unsigned char)state.unknown : c;
            std::fprintf(stderr, "Error: Invalid option %c (0x%x)\n", option, (unsigned)option);
            return 2;
        }
        }
    }
    // Operands are what is left after the options, since state.index points past them.
    int operands = argc - state.index;
    if (!o->all && operands == 0 && count > 0) {
        std::fprintf(stderr,
                     "Error: Must specify device(s) or use -a|--all for all devices, when performing an operation.\n");
        return 2;
    }
    // Neither devices nor actions: show the status of every card.
    if (operands == 0 && count == 0) {
        o->all = true;
    }
    if (o->all && operands > 0) {
        std::fprintf(stderr, "Error: Cannot specify --all and specific device(s) at the same time.\n");
        return 2;
    }
    // Checked before any name is copied, so at most 255 names are stored.
    if ((size_t)operands > max_devices) {
        std::fprintf(stderr, "Error: Too many devices specified (at most %zu).\n", max_devices);
        return 2;
    }
    for (int i = state.index; i < argc; i++) {
        devices->push_back(argv[i]);
    }
    // The last argument of each of -u, -b and -t is kept, so a count above three can only come
    // from repeats.
    if (count > max_actions) {
        std::fprintf(stderr, "Error: Too many actions specified.\n");
        return 2;
    }
    if (count == 0) {
        o->actions[0] = status_action;
        o->action_count = 1;
        o->status_only = true;
        return 0;
    }
    o->action_count = count;  // the slots past those filled below stay action 0
    // Actions go in the fixed order uefi, bootable, terse whatever the command-line order; e.g.
    // "-t on -b off" gives [boot_off, terse_on].
    int filled = 0;
    if (o->uefi != nullptr) {
        int a = action_of(o->uefi, "uefi-option-rom", "activate", "deactivate", activate_uefi, deactivate_uefi);
        if (a == 0) return 2;
        o->actions[filled++] = a;
    }
    if (o->bootable != nullptr) {
        int a = action_of(o->bootable, "bootable", "on", "off", boot_on, boot_off);
        if (a == 0) return 2;
        o->actions[filled++] = a;
    }
    if (o->terse != nullptr) {
        int a = action_of(o->terse, "terse-uefi-msgs", "on", "off", terse_on, terse_off);
        if (a == 0) return 2;
        o->actions[filled++] = a;
    }
    return 0;
}

void open_devices(const options_record& o, bool by_name, const std::vector<std::string>& names,
                  std::vector<device_entry>* devices) {
    // Each cursor the walk yields becomes a card handle kept in its entry and released by
    // close_devices.
    if (o.all) {
        zelt_handle cursor = nullptr;
        zelt_error_info err;
        // Every card is kept for the actions: the walk releases none.
        while (devices->size() < max_devices &&
               (by_name ? zelt_qel_iterate(&cursor, 0, &err) : zelt_csr_qel_iterate(&cursor, 0, &err)) &&
               cursor != nullptr) {
            device_entry d;
            const char* name = by_name ? zelt_device_name(cursor, nullptr) : zelt_pci_addr(cursor, nullptr);
            d.name = name != nullptr ? name : "";
            d.card = cursor;
            clear(&d.open_failure);
            devices->push_back(std::move(d));
        }
    } else {
        // Each named device gets an entry even when it fails to open, so report can list it.
        for (const std::string& name : names) {
            device_entry d;
            d.name = name;
            clear(&d.open_failure);
            zelt_code rc = by_name ? zelt_qel_create_by_name(name.c_str(), &d.card, &d.open_failure)
                                   : zelt_csr_qel_create_by_pci_addr_str(name.c_str(), &d.card, &d.open_failure);
            // Some failures may leave open_failure.code at 0; the return code is then kept so
            // report has a status to give.
            if (rc != 0) {
                d.card = nullptr;
                if (d.open_failure.code == 0) {
                    d.open_failure.code = rc;
                }
            }
            devices->push_back(std::move(d));
        }
    }
    // Slots are made here with a cleared error, so perform_actions can index d.results by action
    // number without growing it.
    for (device_entry& d : *devices) {
        if (d.card == nullptr) {
            continue;
        }
        for (int i = 0; i < o.action_count; i++) {
            action_result r;
            r.action = o.actions[i];
            clear(&r.err);
            d.results.push_back(r);
        }
    }
}

// exchange clears the flag, so one interrupt warns once; quiet still clears it without printing.
void check_interrupted(const options_record& o) {
    if (interrupted.exchange(false) && !o.quiet) {
        tool_printf("\nDo not interrupt configuration operation.\n");
        tool_flush(stdout);
    }
}

// One setting on one card through its option-ROM object.
void change_setting(device_entry& d, action_result& r) {
    zelt_handle rom = nullptr;
    // Any failure from here on is left in r.err, where report finds it; when the ROM object cannot
    // be made the setting is not touched.
    if (zelt_bytecode_optrom_create(d.card, &rom, &r.err) != 0) {
        return;
    }
    switch (r.action) {
    case activate_uefi: zelt_set_enabled(rom, 1, &r.err); break;
    case deactivate_uefi: zelt_set_enabled(rom, 0, &r.err); break;
    case boot_on: zelt_set_bootable(rom, 1, &r.err); break;
    case boot_off: zelt_set_bootable(rom, 0, &r.err); break;
    case terse_on: zelt_set_uefi_terse_msgs_enabled(rom, 1, &r.err); break;
    case terse_off: zelt_set_uefi_terse_msgs_enabled(rom, 0, &r.err); break;
    default: break;
    }
    zelt_destroy(&rom, nullptr);
}

// One setting of the option ROM: true with its value (false when the ROM does not have it), or
// false with the error of a read that failed: a setting that could not be read is no value.
bool read_setting(zelt_handle rom, bool (*has)(zelt_handle, zelt_error_info*),
                  bool (*get)(zelt_handle, zelt_error_info*), bool* value, zelt_error_info* err) {
    // A has-check failing with code 0 or 17 counts as absent and is read as off; any other code
    // fails the read.
    clear(err);
    *value = false;
    if (!has(rom, err)) {
        return err->code == 0 || err->code == 17;  // absent: shown as off
    }
    *value = get(rom, err);
    return err->code == 0;
}

// The status line of one card. A card whose option ROM cannot be reached, or whose settings
// cannot be read, is reported with the reason, not left out nor shown with a guess.
void show_status(device_entry& d, action_result& r) {
    zelt_handle rom = nullptr;
    // Without a ROM object the card still counts: code 11 is set when the SDK gave none, so report
    // turns it into a failure status.
    if (zelt_bytecode_optrom_create(d.card, &rom, &r.err) != 0) {
        if (r.err.code == 0) {
            r.err.code = 11;
        }
        std::fprintf(stderr, "%s: Error: %s\n", d.name.c_str(), r.err.message);
        return;
    }
    std::string name = d.name;
    // The control device path replaces the given name in the line when the card has one.
    if (zelt_has_ctrl_dev_path(d.card, nullptr)) {
        const char* path = zelt_ctrl_dev_path(d.card, nullptr);
        if (path != nullptr) {
            name = path;
        }
    }
    std::string line = name + " - UEFI Option ROM: ";
    // A card without base option-ROM support prints "Not supported" and is not a failure.
    if (zelt_has_optrom_base_supported(d.card, nullptr) && zelt_optrom_base_supported(d.card, nullptr)) {
        bool enabled = false;
        bool terse = false;
        // The second read runs only if the first succeeded, and read_setting clears r.err first;
        // the line then reads e.g. "NAME - UEFI Option ROM: Enabled, UEFI Terse Messages: Off".
        if (!read_setting(rom, zelt_has_enabled, zelt_enabled, &enabled, &r.err) ||
            !read_setting(rom, zelt_has_uefi_terse_msgs_enabled, zelt_uefi_terse_msgs_enabled, &terse, &r.err)) {
            if (r.err.code == 0) {
                r.err.code = 11;
            }
            std::fprintf(stderr, "%s: Error: %s\n", name.c_str(), r.err.message);
            zelt_destroy(&rom, nullptr);
            return;
        }
        line += enabled ? "Enabled" : "Disabled";
        line += ", UEFI Terse Messages: ";
        line += terse ? "On" : "Off";
    } else {
        line += "Not supported";
    }
    tool_printf("%s\n", line.c_str());
    zelt_destroy(&rom, nullptr);
}

void perform_actions(const options_record& o, std::vector<device_entry>& devices) {
    // Action-major order: each action is done on every card before the next action starts.
    for (int i = 0; i < o.action_count; i++) {
        for (device_entry& d : devices) {
            if (d.card == nullptr) {
                continue;
            }
            action_result& r = d.results[(size_t)i];
            check_interrupted(o);
            // Empty slots (action 0) fail with code 18 and never reach the card.
            if (r.action < activate_uefi || r.action > terse_off) {
                std::fprintf(stderr, "Error: Unhandled operation '%d'.\n", r.action);
                r.err.code = 18;
                std::snprintf(r.err.message, sizeof r.err.message, "This capability is not currently implemented.");
                continue;
            }
            if (r.action == status_action) {
                show_status(d, r);
            } else {
                change_setting(d, r);
            }
        }
    }
}

// The results, the devices that did not open and the reboot notice: the exit status. Quiet
// leaves out the lines and the notice, never the status of a failure.
int report(const options_record& o, const std::vector<device_entry>& devices) {
    // status keeps the first failure's exit status; later failures only add lines.
    int status = 0;
    bool reboot = false;
    std::string successes, errors;
    for (const device_entry& d : devices) {
        if (d.card == nullptr) {
            continue;
        }
        // A status result is only ever alone in its list, so the loop stops there; success lines
        // and the reboot notice are for changed settings only.
        for (const action_result& r : d.results) {
            if (r.action == status_action) {
                if (r.err.code != 0 && status == 0) {
                    status = status_of(r.err.code);
                }
                break;
            }
            if (r.err.code == 0) {
                reboot = true;
                successes += d.name + ": " + action_name(r.action) + " - Success\n";
            } else {
                if (status == 0) {
                    status = status_of(r.err.code);
                }
                errors += d.name + ": " + action_name(r.action) + " - Error: " + r.err.message + "\n";
            }
        }
    }
    // Success lines go to stdout and are flushed before the error lines go to stderr.
    if (!o.quiet) {
        tool_printf("%s", successes.c_str());
        tool_flush(stdout);
        std::fputs(errors.c_str(), stderr);
    }
    // Cards that never opened are reported after all action results.
    for (const device_entry& d : devices) {
        if (d.card != nullptr) {
            continue;
        }
        std::fprintf(stderr, "%s: ", d.name.c_str());
        switch (d.open_failure.code) {
        case 2:
            std::fprintf(stderr, "Error: Either device was not found or it does not support this operation.\n");
            // Indents the second line by the width of "NAME: " so the hint lines up under the
            // first message.
            std::fprintf(stderr, "%*s", (int)d.name.size() + 2, "");
            std::fprintf(stderr, "       Check the device name again and ensure the device name matches the driver loaded ");
            std::fprintf(stderr, "state.\n");
            break;
        case 3: std::fprintf(stderr, "Error: Unable to open this device. Permission denied.\n"); break;
        case 8: std::fprintf(stderr, "Error: This device is in an invalid state.\n"); break;
        default: std::fprintf(stderr, "Error: %s\n", d.open_failure.message); break;
        }
        if (status == 0) {
            status = status_of(d.open_failure.code);
        }
    }
    // Shown when at least one setting change succeeded, even if others failed.
    if (reboot && !o.quiet) {
        tool_printf("\nReboot to enable configuration changes.\n\n");
    }
    return status;
}

// Only opened cards are released; a failure to release only warns and does not change the exit
// status.
void close_devices(std::vector<device_entry>& devices) {
    for (device_entry& d : devices) {
        if (d.card == nullptr) {
            continue;
        }
        zelt_error_info err;
        if (zelt_destroy(&d.card, &err) != 0) {
            std::fprintf(stderr, "Warning: Failed to destroy qel handle for device '%s': %s\n", d.name.c_str(),
                         err.message);
        }
    }
}

int run(int argc, char** argv, const char* argv0, const char* program) {
    // Replaced by start_sdk on success; the default is unused when it fails.
    bool by_name = true;
    if (int status = start_sdk(argv0, &by_name)) {
        return status;
    }
    options_record o;
    std::vector<std::string> names;
    if (int status = parse_options(argc, argv, program, &o, &names)) {
        return status;
    }
    if (o.done) {
        return 0;
    }
    if (!o.quiet && !o.status_only) {
        tool_printf("WARNING: DO NOT TURN OFF POWER OR RUN ANY VELKOR UTILITIES WHILE THIS OPERATION IS IN PROGRESS\n");
        tool_printf("  Please wait...this could take a while\n\n");
        tool_flush(stdout);
    }
    // Installed before any card is touched, so an interrupt during the actions is caught and
    // warned about instead of ending the run.
    SetConsoleCtrlHandler(control_handler, 1);
    // Keeps the system from sleeping while settings are written.
    SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED);
    std::vector<device_entry> devices;
    open_devices(o, by_name, names, &devices);
    // With no card open the actions are skipped, but report still lists every open failure.
    bool any_open = false;
    for (const device_entry& d : devices) {
        any_open |= d.card != nullptr;
    }
    if (any_open) {
        perform_actions(o, devices);
    }
    tool_flush(stdout);
    // Reporting comes before closing because it reads each entry's card to tell opened from failed
    // devices.
    int status = report(o, devices);
    close_devices(devices);
    return status;
}

}  // namespace

int tesselk_main(int argc, char** argv) {
    // Used when there is no argv[0], so messages always have a program name.
    char fallback[] = "tesselk";
    const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : fallback;
    std::string reduced = argv0;
    std::vector<char> name(reduced.begin(), reduced.end());
    name.push_back('\0');
    // program points into this buffer, which lives until this function returns.
    const char* program = strip_program_path(name.data());
    tool_output_begin(program);
    // Runs before the SDK starts, so a refusal here skips zelt_init and zelt_fini.
    if (int status = check_environment(argv0)) {
        return tool_output_end(status);
    }
    int status = run(argc, argv, argv0, program);
    status = tool_output_end(status);
    // Called after every card is released in run, whatever status run returned.
    zelt_fini();
    return status;
}
