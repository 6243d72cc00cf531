// wendrake's finished-installation step as the installer runs it as LocalSystem, for the tests
// that boot a machine with bolverin (apart: the setup stand-in's Win32 names and the kernel's
// do not meet in one file).
#include <filesystem>
#include <string>

#include "coinstaller/wendrake.h"
#include "sim/setup/control.h"

// Runs the co-installer's finished-installation step as LocalSystem against the registry of
// this process's machine; `root` stands for the system drive.
unsigned long install_as_local_system(const std::string& root) {
    sim::setup::reset(root);
    sim::setup::set_environment("USERPROFILE", "C:\\Windows\\System32\\config\\systemprofile");
    COINSTALLER_CONTEXT_DATA context{};
    unsigned long result = PavCoInstallerAction(DIF_FINISHINSTALL_ACTION, sim::setup::device_info_set(""),
                                                sim::setup::device_data(), &context);
    std::filesystem::remove_all(root);
    return result;
}
