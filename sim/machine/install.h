// The driver's installation on a machine, as Windows runs it when a card's driver is installed:
// strovane's parameters as its installation leaves them, and its co-installer (wendrake) run by
// device installation as LocalSystem: the device's installation (the event manifest registered
// again: its command lines are recorded, nothing runs them here), then the finished installation,
// which puts "bolverin bolverin *" first in the Session Manager's BootExecute list. From then on
// every boot of the machine runs bolverin (boot_execute.h), which attaches a card that did not
// stop cleanly: the driver's automatic attach is set back from the machine's stand-in value 2
// (the driver rescans such a card itself) to the driver's own 1 (it leaves it to bolverin).
//
// The installation is one change of the state directory's registry file: loaded, checked, changed
// and saved whole (registry_save replaces the file atomically), before the machine boots from it,
// so that a machine killed at any time after it keeps it. What the co-installer reads is checked
// first: a BootExecute value it would leave alone without a word (not a well-formed multi_sz, or
// longer than the 512 bytes it reads) refuses the installation, and nothing is written.
#pragma once

#include <string>
#include <vector>

namespace sim::machine {

struct install_report {
    bool changed = false;            // the registry file was written
    std::vector<std::string> lines;     // what the installation did, for the user
    std::vector<std::string> commands;  // the command lines the co-installer ran, for the log
};

// Installs on the state directory `state` (the caller holds its lock; the machine is not booted
// yet: this process's registry is used and emptied). false with `error` saying why when the
// registry file does not load, its BootExecute value is not one the co-installer takes, or the
// file cannot be saved; the file is then as it was. Installing again changes nothing.
bool install_driver(const std::string& state, install_report* report, std::string* error);

// wendrake run as device installation runs it for a card's driver, as LocalSystem, against this
// process's registry: the device's installation (pre-processing) and the finished installation.
// `drive` is a host directory that stands for the system drive (made, and removed afterwards).
// The command lines the co-installer ran, in order.
std::vector<std::string> run_coinstaller(const std::string& drive);

}  // namespace sim::machine
