// The co-installer's calls as device installation makes them (apart from install.cpp: the setup
// stand-in's Win32 names and the kernel's do not meet in one file).
#include <filesystem>
#include <string>
#include <vector>

#include "coinstaller/wendrake.h"
#include "sim/machine/install.h"
#include "sim/setup/control.h"

namespace sim::machine {

std::vector<std::string> run_coinstaller(const std::string& drive) {
    sim::setup::reset(drive);
    // The profile directory device installation runs with: LocalSystem's.
    sim::setup::set_environment("USERPROFILE", "C:\\Windows\\System32\\config\\systemprofile");
    HDEVINFO set = sim::setup::device_info_set("");
    COINSTALLER_CONTEXT_DATA context{};
    context.PostProcessing = FALSE;
    PavCoInstallerAction(DIF_INSTALLDEVICE, set, sim::setup::device_data(), &context);
    context.PostProcessing = TRUE;
    PavCoInstallerAction(DIF_INSTALLDEVICE, set, sim::setup::device_data(), &context);
    context.PostProcessing = FALSE;
    PavCoInstallerAction(DIF_FINISHINSTALL_ACTION, set, sim::setup::device_data(), &context);
    std::vector<std::string> commands = sim::setup::commands();
    std::error_code ignored;
    std::filesystem::remove_all(drive, ignored);
    return commands;
}

}  // namespace sim::machine
