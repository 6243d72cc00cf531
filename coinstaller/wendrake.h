// wendrake: the device co-installer that Windows device installation calls while strovane is
// installed for a card. During the device's installation it registers the driver's event
// manifest again; when the installation has finished it registers the boot-time check program
// (bolverin) in the Session Manager's BootExecute list when it runs as LocalSystem, and
// otherwise installs or upgrades the utilities package "pav-utils.msi" from the driver's
// installation source. It keeps no state between calls and never fails an installation.
#pragma once

#include "sim/setup/setup.h"

// The co-installer export: always NO_ERROR.
DWORD PavCoInstallerAction(DI_FUNCTION function, HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info,
                           PCOINSTALLER_CONTEXT_DATA context);

namespace wendrake {

// The BootExecute entry and the utilities package.
constexpr char16_t boot_execute_entry[] = u"bolverin bolverin *";
constexpr char16_t package_name[] = u"pav-utils.msi";
constexpr char16_t package_upgrade_code[] = u"{5B1E9D42-7C30-4A8F-9E61-2D4C8B0F3A97}";

}  // namespace wendrake
