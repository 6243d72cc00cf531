/*
 * Runs the device co-installer's work: PavCoInstallerAction dispatches on the installation
 * function, registering the event manifest again before the device installs and, once installation
 * has finished, either adding boot_execute_entry to the Session Manager's BootExecute list (when
 * USERPROFILE is LocalSystem's profile) or installing the utilities package. The package path goes
 * from find_install_source to bind_installer, which loads msi.dll by name, then to
 * install_package, which checks the versions of related products, removes them and installs a
 * temporary copy of the package. The string helpers work on NUL-terminated UTF-16 with explicit
 * room counts, and every failure ends quietly.
 */
#include "coinstaller/wendrake.h"

#include <cstdio>
#include <type_traits>

namespace wendrake {
namespace {

constexpr DWORD path_chars = MAX_PATH;        // 260: command lines and directories
constexpr DWORD boot_execute_read = 512;      // bytes of the list read
constexpr DWORD boot_execute_built = 1024;    // bytes of the list written

// The installer library's entry points.
struct installer {
    HMODULE module;
    MsiEnumRelatedProductsW_t enum_related;
    MsiOpenProductW_t open_product;
    MsiSetPropertyW_t set_property;
    MsiDoActionW_t do_action;
    MsiCloseHandle_t close_handle;
    MsiOpenPackageW_t open_package;
    MsiSetInternalUI_t set_internal_ui;
    MsiGetProductPropertyW_t get_product_property;
    MsiGetProductInfoW_t get_product_info;
};

// Counts characters before the terminator; s must not be null.
size_t length(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

// Folds only the ASCII letters A to Z, so comparisons elsewhere are case-blind just for those
// letters.
WCHAR lower(WCHAR c) {
    return c >= u'A' && c <= u'Z' ? (WCHAR)(c - u'A' + u'a') : c;
}

bool equal_ignoring_case(const WCHAR* a, const WCHAR* b) {
    for (; *a != 0 && *b != 0; a++, b++) {
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    // Reached when either string ends; true only when both end together, so a prefix such as "ab"
    // against "abc" is unequal.
    return *a == *b;
}

bool copy(WCHAR* to, size_t room, const WCHAR* from) {
    size_t n = length(from);
    // Room counts the terminator: copying a 5-character string needs room 6. When it does not fit,
    // nothing is written.
    if (n + 1 > room) {
        return false;
    }
    for (size_t i = 0; i <= n; i++) {
        to[i] = from[i];
    }
    return true;
}

bool append(WCHAR* to, size_t room, const WCHAR* from) {
    size_t at = length(to);
    // Room is for the whole buffer and must exceed the characters already in it, since room - at
    // is unsigned.
    return copy(to + at, room - at, from);
}

// Formats into a buffer of `room` characters; false when the text (and its terminator) does
// not fit.
bool format(WCHAR* buffer, size_t room, const WCHAR* format_text, ...) {
    va_list arguments;
    va_start(arguments, format_text);
    // The formatter is given room - 1 characters, leaving one slot for the terminator written
    // below; a negative result is treated as text that did not fit.
    int n = _vsnwprintf(buffer, room - 1, format_text, arguments);
    va_end(arguments);
    if (n < 0) {
        return false;
    }
    buffer[n] = 0;
    return true;
}

// The system directory, or false when it is longer than a path may be.
bool system_directory(WCHAR* buffer) {
    UINT n = GetSystemDirectoryW(buffer, path_chars);
    // A zero result is a failure, and a result of path_chars or more is the size the call would
    // need, not a written path.
    return n != 0 && n < path_chars;
}

void register_event_manifest() {
    WCHAR system[path_chars];
    if (!system_directory(system)) {
        return;
    }
    WCHAR uninstall[path_chars];
    WCHAR uninstall_older[path_chars];
    WCHAR install[path_chars];
    if (!format(uninstall, path_chars, u"%s\\wevtutil.exe um %s\\%S.man", system, system, "strovane") ||
        !format(uninstall_older, path_chars, u"%s\\wevtutil.exe um %s\\tavrinEventDrv.man", system, system) ||
        !format(install, path_chars, u"%s\\wevtutil.exe im %s\\%S.man", system, system, "strovane")) {
        return;
    }
    // Each manifest is unregistered first, under the current name and the older one, so that the
    // install that follows registers it afresh; these results are ignored.
    _wsystem(uninstall);
    _wsystem(uninstall_older);
    // Only the install's result counts, and only for the trace: the installation goes on.
    int result = _wsystem(install);
    (void)result;
}

bool running_as_local_system() {
    WCHAR profile[path_chars];
    DWORD n = GetEnvironmentVariableW(u"USERPROFILE", profile, path_chars);
    // As with the system directory, zero means the variable is unset and path_chars or more means
    // it did not fit.
    if (n == 0 || n >= path_chars) {
        return false;
    }
    // 32 spare characters hold the "\config\systemprofile" suffix of 21 characters past a
    // full-length system directory.
    WCHAR expected[path_chars + 32];
    if (!system_directory(expected) || !append(expected, path_chars + 32, u"\\config\\systemprofile")) {
        return false;
    }
    return equal_ignoring_case(profile, expected);
}

void register_boot_execute() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_ALL_ACCESS,
                      &key) != (LONG)ERROR_SUCCESS) {
        return;
    }
    // Two spare characters past what is read: the list is walked only once it is terminated.
    WCHAR existing[boot_execute_read / sizeof(WCHAR) + 2] = {};
    // Bytes, not characters; a value longer than 512 bytes fails the query and leaves the list
    // unchanged.
    DWORD size = boot_execute_read;
    DWORD type = 0;
    if (RegQueryValueExW(key, u"BootExecute", nullptr, &type, (uint8_t*)existing, &size) != (LONG)ERROR_SUCCESS ||
        type != REG_MULTI_SZ) {
        RegCloseKey(key);
        return;
    }
    // The returned size is in bytes, so a value of 40 bytes is terminated at indices 20 and 21,
    // giving the double terminator the walk below stops on even when the stored value lacks one.
    existing[size / sizeof(WCHAR)] = 0;
    existing[size / sizeof(WCHAR) + 1] = 0;

    constexpr size_t built_chars = boot_execute_built / sizeof(WCHAR);
    WCHAR built[built_chars] = {};
    // The new entry goes first in the built list; at is where the next string starts, for example
    // 20 for the 19-character entry.
    size_t at = length(boot_execute_entry) + 1;
    copy(built, built_chars, boot_execute_entry);
    for (const WCHAR* entry = existing; *entry != 0; entry += length(entry) + 1) {
        // An entry already present, in any letter case, leaves the value untouched.
        if (equal_ignoring_case(entry, boot_execute_entry)) {
            RegCloseKey(key);
            return;  // there already
        }
        // One character is held back so the closing empty string always fits; a list that would
        // overflow is left as it was.
        if (!copy(built + at, built_chars - 1 - at, entry)) {
            RegCloseKey(key);
            return;
        }
        at += length(entry) + 1;
    }
    built[at++] = 0;  // the closing empty string
    RegSetValueExW(key, u"BootExecute", 0, REG_MULTI_SZ, (const uint8_t*)built, (DWORD)(at * sizeof(WCHAR)));
    RegCloseKey(key);
}

// The installation source as a path with a trailing separator; false for none.
bool find_install_source(HDEVINFO set, PSP_DEVINFO_DATA device, WCHAR* source) {
    // The driver chosen for the device names the INF whose folder becomes the installation source.
    SP_DRVINFO_DATA_W driver{};
    driver.cbSize = sizeof driver;
    if (!SetupDiGetSelectedDriverW(set, device, &driver)) {
        return false;
    }
    SP_DRVINFO_DETAIL_DATA_W detail{};
    detail.cbSize = sizeof detail;
    DWORD required = 0;
    if (!SetupDiGetDriverInfoDetailW(set, device, &driver, &detail, sizeof detail, &required) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;  // only the INF's name is used: a record too small for the rest is enough
    }
    WCHAR inf[path_chars];
    PWSTR file_part = nullptr;
    DWORD n = GetFullPathNameW(detail.InfFileName, path_chars, inf, &file_part);
    if (n == 0 || n >= path_chars) {
        return false;
    }
    // Keeps everything up to the last separator: "D:\drv\card.inf" gives cut 7 and source
    // "D:\drv\".
    size_t cut = 0;
    for (size_t i = 0; inf[i] != 0; i++) {
        if (inf[i] == u'\\' || inf[i] == u'/') {
            cut = i + 1;
        }
    }
    if (cut == 0 || cut > path_chars - 1) {
        return false;
    }
    for (size_t i = 0; i < cut; i++) {
        source[i] = inf[i];
    }
    source[cut] = 0;

    WCHAR windows[path_chars];
    UINT w = GetWindowsDirectoryW(windows, path_chars);
    if (w == 0 || w >= path_chars) {
        // Without the Windows directory the INF's own folder is kept as the source.
        return true;
    }
    WCHAR inf_directory[path_chars + 8];
    copy(inf_directory, path_chars + 8, windows);
    // A directory that already ends in a separator (a drive root) gets no second one: "C:\Windows"
    // gives "C:\Windows\INF\".
    append(inf_directory, path_chars + 8, windows[w - 1] == u'\\' ? u"INF\\" : u"\\INF\\");
    if (!equal_ignoring_case(source, inf_directory)) {
        return true;
    }
    // An installed INF: its original source lies where its own section says.
    HINF handle = SetupOpenInfFileW(inf, nullptr, INF_STYLE_WIN4, nullptr);
    if (handle == (HINF)INVALID_HANDLE_VALUE) {
        return true;
    }
    INFCONTEXT context{};
    WCHAR original[path_chars];
    if (SetupFindFirstLineW(handle, u"TavrinInstallSource", u"OriginalInfSourcePath", &context) &&
        SetupGetStringFieldW(&context, 1, original, path_chars, nullptr) && original[0] != 0) {
        size_t end = length(original);
        bool separated = original[end - 1] == u'\\' || original[end - 1] == u'/';
        // The path is used only if it fits in path_chars with its terminator and the separator
        // added below; otherwise the INF directory stays the source.
        if (end + (separated ? 0 : 1) <= path_chars - 1) {
            copy(source, path_chars, original);
            if (!separated) {
                append(source, path_chars, u"\\");
            }
        }
    }
    SetupCloseInfFile(handle);
    return true;
}

bool bind_installer(installer* msi) {
    msi->module = LoadLibraryW(u"msi.dll");
    if (msi->module == nullptr) {
        return false;
    }
    // Every entry point is looked up even after one is missing; the library is released unless all
    // nine were found.
    bool all = true;
    auto bind = [&](auto* slot, const char* name) {
        FARPROC address = GetProcAddress(msi->module, name);
        *slot = (std::remove_reference_t<decltype(*slot)>)address;
        all = all && address != nullptr;
    };
    bind(&msi->enum_related, "MsiEnumRelatedProductsW");
    bind(&msi->open_product, "MsiOpenProductW");
    bind(&msi->set_property, "MsiSetPropertyW");
    bind(&msi->do_action, "MsiDoActionW");
    bind(&msi->close_handle, "MsiCloseHandle");
    bind(&msi->open_package, "MsiOpenPackageW");
    bind(&msi->set_internal_ui, "MsiSetInternalUI");
    bind(&msi->get_product_property, "MsiGetProductPropertyW");
    bind(&msi->get_product_info, "MsiGetProductInfoW");
    if (!all) {
        FreeLibrary(msi->module);
    }
    return all;
}

// Reads leading decimal digits, returning 0 when there are none, and sets *rest to the first
// non-digit.
unsigned number_of(const WCHAR* text, const WCHAR** rest) {
    unsigned value = 0;
    while (*text >= u'0' && *text <= u'9') {
        value = value * 10 + (unsigned)(*text - u'0');
        text++;
    }
    *rest = text;
    return value;
}

constexpr size_t most_related = 64;
constexpr size_t code_chars = 39;

// The related products' codes, all of them before any is removed (removing shifts the indices).
size_t related_products(const installer& msi, WCHAR (*codes)[code_chars]) {
    size_t count = 0;
    // Stops at the first index the enumeration does not return as a success, or at 64 codes.
    while (count < most_related &&
           msi.enum_related(package_upgrade_code, 0, (DWORD)count, codes[count]) == ERROR_SUCCESS) {
        count++;
    }
    return count;
}

UINT install_package(const installer& msi, const WCHAR* source) {
    WCHAR package[path_chars];
    if (!format(package, path_chars, u"%s\\%s", source, package_name)) {
        return ERROR_SUCCESS;
    }
    FILE* file = _wfopen(package, u"rb");
    if (file == nullptr) {
        return ERROR_SUCCESS;  // no package in the source: nothing to install
    }
    fclose(file);
    WCHAR temp_directory[path_chars];
    WCHAR copy_path[path_chars];
    DWORD t = GetTempPathW(path_chars, temp_directory);
    // GetTempFileNameW creates the file, so the copy below overwrites it rather than failing
    // because it exists.
    if (t == 0 || t >= path_chars || GetTempFileNameW(temp_directory, u"pav", 0, copy_path) == 0) {
        return ERROR_INSTALL_FAILURE;
    }
    if (!CopyFileW(package, copy_path, FALSE)) {
        DeleteFileW(copy_path);
        return ERROR_INSTALL_FAILURE;
    }
    // No installer user interface is shown for anything this call opens.
    msi.set_internal_ui(INSTALLUILEVEL_NONE, nullptr);

    // The package must open before anything installed is touched.
    MSIHANDLE handle = 0;
    if (msi.open_package(copy_path, &handle) != ERROR_SUCCESS) {
        DeleteFileW(copy_path);
        return ERROR_INSTALL_FAILURE;
    }
    WCHAR product_code[code_chars] = {};
    WCHAR version[64] = {};
    DWORD size = code_chars;
    msi.get_product_property(handle, u"ProductCode", product_code, &size);
    size = 64;
    msi.get_product_property(handle, u"ProductVersion", version, &size);
    msi.close_handle(handle);
    const WCHAR* rest = version;
    unsigned major = number_of(rest, &rest);
    // "3.2.1" gives major 3 and minor 2; a version without a dot gives minor 0.
    unsigned minor = *rest == u'.' ? number_of(rest + 1, &rest) : 0;

    // Static, so the 64 codes of 39 characters each are kept out of this call's stack frame.
    static WCHAR related[most_related][code_chars];
    size_t count = related_products(msi, related);
    for (size_t i = 0; i < count; i++) {
        WCHAR installed_major[16] = {};
        WCHAR installed_minor[16] = {};
        DWORD a = 16;
        DWORD b = 16;
        // A related product with this package's own code means it is installed already, and
        // nothing is removed.
        if (equal_ignoring_case(related[i], product_code)) {
            DeleteFileW(copy_path);
            return ERROR_SUCCESS;  // this very package is installed
        }
        if (msi.get_product_info(related[i], u"VersionMajor", installed_major, &a) != ERROR_SUCCESS ||
            msi.get_product_info(related[i], u"VersionMinor", installed_minor, &b) != ERROR_SUCCESS) {
            continue;
        }
        unsigned im = number_of(installed_major, &rest);
        unsigned in = number_of(installed_minor, &rest);
        // Only an installed version strictly newer by major, then minor, stops the install: 3.5
        // installed against 3.2 stops it, while 3.2 against 3.2 goes on to remove and reinstall.
        if (im > major || (im == major && in > minor)) {
            DeleteFileW(copy_path);
            return ERROR_SUCCESS;  // a newer one is installed
        }
    }

    for (size_t i = 0; i < count; i++) {
        MSIHANDLE product = 0;
        if (msi.open_product(related[i], &product) != ERROR_SUCCESS) {
            continue;
        }
        // REMOVE=ALL makes the INSTALL action uninstall the product, and REBOOT=ReallySuppress
        // keeps it from restarting the computer; failures here do not stop the new install.
        msi.set_property(product, u"REBOOT", u"ReallySuppress");
        msi.set_property(product, u"REMOVE", u"ALL");
        msi.do_action(product, u"INSTALL");
        msi.close_handle(product);
    }
    if (msi.open_package(copy_path, &handle) != ERROR_SUCCESS) {
        DeleteFileW(copy_path);
        return ERROR_INSTALL_FAILURE;
    }
    msi.set_property(handle, u"REBOOT", u"ReallySuppress");
    UINT result = msi.do_action(handle, u"INSTALL");
    msi.close_handle(handle);
    DeleteFileW(copy_path);
    // Results that report a restart, whether started or still needed, count as success.
    if (result == ERROR_SUCCESS || result == ERROR_SUCCESS_REBOOT_INITIATED || result == ERROR_SUCCESS_REBOOT_REQUIRED) {
        return ERROR_SUCCESS;
    }
    return ERROR_INSTALL_FAILURE;
}

void install_utilities(HDEVINFO set, PSP_DEVINFO_DATA device) {
    WCHAR source[path_chars];
    // An empty source means no folder was found to look for the package in.
    if (!find_install_source(set, device, source) || source[0] == 0) {
        return;
    }
    installer msi{};
    if (!bind_installer(&msi)) {
        return;
    }
    // The result goes no further: a package that did not install does not fail the driver's.
    UINT result = install_package(msi, source);
    (void)result;
    FreeLibrary(msi.module);
}

}  // namespace
}  // namespace wendrake

DWORD PavCoInstallerAction(DI_FUNCTION function, HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info,
                           PCOINSTALLER_CONTEXT_DATA context) {
    switch (function) {
    case DIF_INSTALLDEVICE:
        // Only the pre-processing pass registers the manifest; a null context skips it.
        if (context != nullptr && !context->PostProcessing) {
            wendrake::register_event_manifest();
        }
        break;
    case DIF_FINISHINSTALL_ACTION:
        // Running as LocalSystem registers only the boot-time program; any other account installs
        // only the package.
        if (wendrake::running_as_local_system()) {
            wendrake::register_boot_execute();
        } else {
            wendrake::install_utilities(device_info_set, device_info);
        }
        break;
    default:
        break;
    }
    return NO_ERROR;
}
