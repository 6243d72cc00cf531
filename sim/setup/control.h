// The setup stand-in's control surface, for tests and the machine: the host directory that
// stands for drive C:, the Windows directory, the environment, the device being installed with
// its INF, the command lines run and their results, and the installer library's product
// database. A co-installer never includes this header.
#pragma once

#include <string>
#include <vector>

#include "sim/setup/setup.h"

namespace sim::setup {

// Forgets everything below (the registry is the kernel stand-in's, sim/kernel/registry_control.h).
// `root` is the host directory that stands for "C:\"; the Windows directory is "C:\Windows" and
// the temporary directory "C:\Temp\" (both created).
void reset(const std::string& root);
// A Windows path ("C:\Windows\INF\oem3.inf") as the host path it stands for.
std::string host_path(const std::string& windows_path);

void set_environment(const std::string& name, const std::string& value);
void clear_environment(const std::string& name);

// The device being installed: its selected driver's INF file (a Windows path; empty: no driver
// selected). The set and device record to hand to the co-installer.
HDEVINFO device_info_set(const std::string& inf_path);
SP_DEVINFO_DATA* device_data();

// Command lines given to _wsystem, in order, and the exit status each gets (0 unless set).
std::vector<std::string> commands();
void set_command_status(int status);

// The installer library.
struct product {
    std::string code;          // "{...}", 38 characters
    std::string upgrade_code;
    unsigned major = 0;
    unsigned minor = 0;
};
// msi.dll: whether it loads, and an entry point it lacks ("" none).
void set_installer_library(bool present, const std::string& missing_entry = "");
void set_installed_products(const std::vector<product>& products);
std::vector<product> installed_products();
// The result of installing a package (0, 1641, 3010 or a failure); removals succeed.
void set_install_result(UINT result);
// What the installer did, in order: "ui 2", "remove {code}", "install {code} 4.2 REBOOT=ReallySuppress".
std::vector<std::string> installer_actions();
// Writes (with its directories) a package file the fake installer reads: its ProductCode, UpgradeCode and ProductVersion.
void write_package(const std::string& windows_path, const product& p, const std::string& version);
// Temporary files that exist now in "C:\Temp\".
std::vector<std::string> temp_files();

}  // namespace sim::setup
