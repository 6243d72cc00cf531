/*
 * Installs the driver into a state directory's registry file. It loads the file into this
 * process's registry, where an absent file means starting empty, and checks that the BootExecute
 * value is one the co-installer will take. It seeds that value with the system's disk check if
 * there is none, runs the co-installer and confirms the bolverin entry landed in the list. It then
 * moves AUTO_ATTACH from 2 or none to 1, and saves the file only when something changed.
 */
#include "sim/machine/install.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "sim/kernel/registry_control.h"
#include "sim/machine/boot_execute.h"
#include "sim/machine/machine.h"

namespace sim::machine {
namespace {

// What the co-installer puts first in the list, and the most of the list it reads.
const char bolverin_entry[] = "bolverin bolverin *";
// Compared with the value's raw data size, terminators included; a longer list refuses the
// installation rather than letting the co-installer skip it silently.
constexpr size_t boot_execute_read = 512;

// Used only in the refusal message, next to the numeric type, so types outside these five still
// identify themselves.
const char* type_name(ULONG type) {
    switch (type) {
    case REG_SZ:
        return "sz";
    case REG_EXPAND_SZ:
        return "expand_sz";
    case REG_BINARY:
        return "binary";
    case REG_DWORD:
        return "dword";
    case REG_MULTI_SZ:
        return "multi_sz";
    default:
        return "other";
    }
}

// Each entry is quoted and joined with ", ", so {"a", "b"} gives "a", "b"; an empty list reads
// "(empty)" so the message never ends blank.
std::string quoted_list(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) {
        text += (text.empty() ? "\"" : ", \"") + e + "\"";
    }
    return text.empty() ? "(empty)" : text;
}

// Compares whole entries without regard to case, so an entry differing only in case counts, but
// one with extra words does not.
bool holds_bolverin(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        if (strcasecmp(e.c_str(), bolverin_entry) == 0) {
            return true;
        }
    }
    return false;
}

// The BootExecute list as the co-installer will read it: "" with the list, else why it would
// leave it alone.
std::string readable_list(const std::string& file, std::vector<std::string>* entries) {
    const std::string where = file + ": BootExecute under " + session_manager_key;
    std::optional<sim::kernel::registry_value> value = sim::kernel::registry_get(session_manager_key, "BootExecute");
    if (!value) {
        return "";  // none yet: the system's own list is written first
    }
    if (value->type != REG_MULTI_SZ) {
        return where + " is a " + type_name(value->type) + " value (type " + std::to_string(value->type) +
               "), not the multi_sz list the co-installer reads";
    }
    auto texts = sim::kernel::registry_get_multi_string(session_manager_key, "BootExecute");
    if (!texts) {
        return where + " is not a well-formed multi_sz (each string ended, none empty, then the closing empty string)";
    }
    if (value->data.size() > boot_execute_read) {
        return where + " holds " + std::to_string(value->data.size()) + " bytes, more than the " +
               std::to_string(boot_execute_read) + " the co-installer reads";
    }
    *entries = *texts;
    return "";
}

}  // namespace

bool install_driver(const std::string& state, install_report* report, std::string* error) {
    *report = install_report{};
    const std::string file = state + "/registry.txt";
    sim::kernel::registry_clear();
    struct stat existing{};
    // Only ENOENT counts as absent; any other stat failure falls through to registry_load, which
    // then reports why.
    const bool absent = ::stat(file.c_str(), &existing) != 0 && errno == ENOENT;
    std::string why;
    if (!absent && !sim::kernel::registry_load(file, &why)) {
        *error = "the registry does not load: " + why;
        return false;
    }
    std::vector<std::string> before;
    why = readable_list(file, &before);
    if (!why.empty()) {
        *error = why + "; mend or delete that line (its form: sim/machine/README.md), then install again";
        sim::kernel::registry_clear();
        return false;
    }
    // No value existed, so readable_list left `before` empty. Seeding it here makes the comparison
    // below see bolverin's addition to the system's list as a change.
    if (!sim::kernel::registry_get(session_manager_key, "BootExecute")) {
        before = {system_disk_check};
        sim::kernel::registry_set_multi_string(session_manager_key, "BootExecute", before);
        report->changed = true;
    }

    report->commands = run_coinstaller(state + "/install-drive");
    auto after = sim::kernel::registry_get_multi_string(session_manager_key, "BootExecute");
    if (!after || !holds_bolverin(*after)) {
        *error = "the co-installer did not register bolverin: BootExecute is " +
                 (after ? quoted_list(*after) : std::string("not a multi_sz"));
        sim::kernel::registry_clear();
        return false;
    }
    // The lists are equal only when bolverin was already listed and the co-installer left the list
    // untouched.
    if (*after != before) {
        report->changed = true;
        report->lines.push_back("BootExecute: " + quoted_list(*after));
    } else {
        report->lines.push_back("BootExecute already holds \"" + std::string(bolverin_entry) + "\": " +
                                quoted_list(*after));
    }

    // The driver's automatic attach: the machine's stand-in value (or none yet) goes back to the
    // driver's own, which leaves a card that did not stop cleanly to bolverin; 0 (no automatic
    // attach) is the user's and stays.
    const std::string parameters = std::string(Machine::service_key("strovane")) + "\\Parameters";
    // Tells "no value" apart from a value that is present; any present value other than 2 is left
    // as it is.
    const bool set = sim::kernel::registry_get(parameters, "AUTO_ATTACH").has_value();
    std::optional<uint32_t> auto_attach = sim::kernel::registry_get_dword(parameters, "AUTO_ATTACH");
    if (!set || auto_attach == 2u) {
        sim::kernel::registry_set_dword(parameters, "AUTO_ATTACH", 1);
        report->changed = true;
        report->lines.push_back(std::string("AUTO_ATTACH ") + (set ? "2" : "(none)") +
                                " -> 1: a card that did not stop cleanly waits for bolverin at boot");
    }

    // Saving only on change keeps a repeated install from writing the file; `changed` is cleared
    // on failure because the file was not written.
    if (report->changed && !sim::kernel::registry_save(file, &why)) {
        *error = "the registry was not saved: " + why;
        report->changed = false;
        sim::kernel::registry_clear();
        return false;
    }
    report->lines.push_back(report->changed ? "installed: " + file + " saved" : "already installed: nothing changed");
    sim::kernel::registry_clear();
    return true;
}

}  // namespace sim::machine
