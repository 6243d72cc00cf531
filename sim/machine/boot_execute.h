// The Session Manager's BootExecute list, as the machine runs it at boot: after the drivers have
// started the cards and before the machine serves them, each native program the list names runs
// in turn against the machine's control devices, its screen output on the terminal. A program
// that asks for a restart ends the list; the machine then stops cleanly and boots again.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim::machine {

class Machine;

// A native program the machine has: the image name BootExecute uses, and its entry.
struct native_program {
    std::string name;
    std::function<void()> entry;
};

// The programs of this machine: bolverin.
const std::vector<native_program>& boot_programs();

struct boot_execute_options {
    FILE* screen = stdout;       // where the boot screen shows; null: nowhere
    // Keys pressed on the one keyboard: "space", "esc" or a make code ("0x1c"), each with an
    // optional "@milliseconds" after the program starts, comma-separated ("esc@2500").
    std::string keys;
    double clock_rate = 0;       // the machine clock's rate while the programs run; 0: as it is
};

struct boot_execute_result {
    std::vector<std::string> ran;      // the programs run, in order
    std::vector<std::string> skipped;  // entries naming no program of this machine
    bool restart = false;              // a program asked for a restart
    std::string error;                 // a key list that does not parse
};

// The key of the BootExecute list, and the system's own list (its disk check alone), which a
// registry without the value gets at boot.
extern const char session_manager_key[];
extern const char system_disk_check[];

// The list of the registry's "\Registry\Machine\SYSTEM\CurrentControlSet\Control\Session
// Manager" value BootExecute (REG_MULTI_SZ; an entry is an image name and its arguments, with
// an optional leading "autocheck"); a machine whose registry has no such value gets the system's
// own list, its disk check alone ("autocheck diskcheck *"), which names no program here.
boot_execute_result run_boot_execute(Machine& machine, const boot_execute_options& options,
                                     const std::vector<native_program>& programs = boot_programs());

// The options velkor-sim runs the list with: the screen on standard output, the keys from
// $VELKOR_BOOT_KEYS and the clock rate from $VELKOR_BOOT_CLOCK_RATE (a number above 0 and at most
// 1000; unset or empty: the machine's). false with `error` naming the variable and its value when
// either does not parse, so that the machine refuses to start rather than boot without its
// programs.
bool boot_execute_options_from_environment(boot_execute_options* options, std::string* error);

}  // namespace sim::machine
