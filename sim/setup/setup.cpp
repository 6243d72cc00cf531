#include "sim/setup/setup.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "sim/kernel/registry_control.h"
#include "sim/native/text.h"
#include "sim/setup/control.h"

// What an HKEY from RegOpenKeyExW points at: the full kernel-registry path, such as
// "\Registry\Machine\..." plus the subkey; RegCloseKey deletes it.
struct sim_registry_key {
    std::string path;
};
// Only the address matters: msi_module is the one HMODULE that LoadLibraryW returns and
// GetProcAddress accepts.
struct sim_module {
    int unused;
};
// What HDEVINFO points at; an empty inf makes the driver queries answer that no driver is
// selected.
struct sim_device_info_set {
    std::string inf;
};
// Sections are kept in file order with duplicate names as separate entries; a line's key is empty
// when it has no '='. INFCONTEXT's Section and Line are indices into these vectors.
struct sim_inf {
    struct line {
        std::string key;
        std::vector<std::string> fields;
    };
    std::vector<std::pair<std::string, std::vector<line>>> sections;
};

namespace sim::setup {
namespace {

std::mutex mutex;
std::string root_directory;
// set_environment, clear_environment and GetEnvironmentVariableW all pass names through upper, so
// lookups ignore case.
std::map<std::string, std::string> environment;  // names in upper case
sim_device_info_set device_set;
// The single record device_data hands out; reset leaves it unchanged.
SP_DEVINFO_DATA device_record{sizeof(SP_DEVINFO_DATA), {}, 1, 0};
std::vector<std::string> command_lines;
int command_status = 0;
bool library_present = true;
std::string library_missing_entry;
std::vector<product> products;
UINT install_result = 0;
std::vector<std::string> actions;
// Not cleared by reset, so temporary names keep advancing across resets.
unsigned temp_counter = 0;
sim_module msi_module{};

const char windows_directory[] = "C:\\Windows";
const char temp_directory[] = "C:\\Temp\\";

// Counts up to the terminator and narrows; a null pointer gives "", so a null name behaves like an
// empty one.
std::string text(PCWSTR w) {
    if (w == nullptr) {
        return {};
    }
    size_t n = 0;
    while (w[n] != 0) {
        n++;
    }
    return sim::native::narrow(w, n);
}

// Case-insensitive equality; the size check first keeps a prefix from matching, e.g. "msi" against
// "msi.dll".
bool same(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string upper(std::string s) {
    for (char& c : s) {
        c = (char)toupper((unsigned char)c);
    }
    return s;
}

// Copies `value` with its terminator into `buffer` of `size` characters: its length, or the
// size needed (terminator included) when it does not fit.
DWORD put(const std::string& value, PWSTR buffer, DWORD size) {
    if (buffer == nullptr || value.size() + 1 > size) {
        return (DWORD)value.size() + 1;
    }
    // Each byte becomes one WCHAR of the same value ('C' becomes 0x43). For "C:\Windows" (10
    // characters), a size of 11 or more returns 10, while a size of 10 returns 11.
    for (size_t i = 0; i < value.size(); i++) {
        buffer[i] = (unsigned char)value[i];
    }
    buffer[value.size()] = 0;
    return (DWORD)value.size();
}

// Lets callers write `return fail(code)` to set the last error and return FALSE in one step.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Strips only spaces, tabs and carriage returns; an all-blank string gives "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The fields of an INF line's value: comma-separated, quotes keep commas and blanks.
std::vector<std::string> fields_of(const std::string& value) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    // Quote characters are dropped, not kept. For example, `a, "b,c" ,d` gives "a", "b,c" and "d",
    // and an empty value gives one empty field.
    for (char c : value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(trim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    // A quote left open keeps the last field untrimmed.
    fields.push_back(quoted ? field : trim(field));
    return fields;
}

// ---- the installer library ----

struct msi_object {
    // package is true for a handle from MsiOpenPackageW, which installs, and false for one from
    // MsiOpenProductW, an installed product. properties are set by msi_set_property and read by
    // msi_do_action.
    bool package = false;
    product p;
    std::string version;
    std::map<std::string, std::string> properties;
};
// Handles start at 1 and are never reused. reset clears the map but keeps next_msi_handle and
// ui_level.
std::map<MSIHANDLE, msi_object> msi_handles;
MSIHANDLE next_msi_handle = 1;
INSTALLUILEVEL ui_level = 5;

// *size is in characters and comes back as the length without the terminator. A null buffer is a
// length query that succeeds; a short buffer gives ERROR_MORE_DATA. For example, "12" with *size 2
// needs 3, so it returns ERROR_MORE_DATA and sets *size to 2.
UINT put_sized(const std::string& value, PWSTR buffer, DWORD* size) {
    if (size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD room = *size;
    *size = (DWORD)value.size();
    if (buffer == nullptr || value.size() + 1 > room) {
        return buffer == nullptr ? ERROR_SUCCESS : ERROR_MORE_DATA;
    }
    put(value, buffer, room);
    return ERROR_SUCCESS;
}

// Because of the &&, seen counts only products whose upgrade code matches. With products A(U),
// B(V), C(U), index 1 gives C. The code is written into 39 characters: 38 plus the terminator.
UINT msi_enum_related(PCWSTR upgrade_code, DWORD, DWORD index, PWSTR product_buffer) {
    std::lock_guard<std::mutex> g(mutex);
    std::string upgrade = text(upgrade_code);
    DWORD seen = 0;
    for (const product& p : products) {
        if (same(p.upgrade_code, upgrade) && seen++ == index) {
            put(p.code, product_buffer, 39);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NO_MORE_ITEMS;
}

// Stores a copy of the first installed product whose code matches, ignoring case, under a new
// handle.
UINT msi_open_product(PCWSTR code, MSIHANDLE* handle) {
    std::lock_guard<std::mutex> g(mutex);
    std::string wanted = text(code);
    for (const product& p : products) {
        if (same(p.code, wanted)) {
            msi_object o;
            o.p = p;
            *handle = next_msi_handle++;
            msi_handles[*handle] = o;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_UNKNOWN_PRODUCT;
}

UINT msi_set_property(MSIHANDLE handle, PCWSTR name, PCWSTR value) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = msi_handles.find(handle);
    if (it == msi_handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    it->second.properties[text(name)] = text(value);
    return ERROR_SUCCESS;
}

UINT msi_do_action(MSIHANDLE handle, PCWSTR action) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = msi_handles.find(handle);
    if (it == msi_handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    // Only the "INSTALL" action is accepted; any other name fails without touching state.
    if (text(action) != "INSTALL") {
        return ERROR_INSTALL_FAILURE;
    }
    msi_object& o = it->second;
    // The REBOOT text goes into the log only when the property was set on this handle.
    std::string reboot = o.properties.count("REBOOT") != 0 ? " REBOOT=" + o.properties["REBOOT"] : "";
    if (!o.package) {
        // For a product handle, only REMOVE=ALL changes anything.
        if (o.properties["REMOVE"] != "ALL") {
            return ERROR_SUCCESS;  // a reinstall of what is there: nothing changes
        }
        // Removes every entry with this code, ignoring case.
        products.erase(std::remove_if(products.begin(), products.end(),
                                      [&](const product& p) { return same(p.code, o.p.code); }),
                       products.end());
        actions.push_back("remove " + o.p.code + reboot);
        return ERROR_SUCCESS;
    }
    // The logged line ends with the configured result, e.g. "install {code} 4.2
    // REBOOT=ReallySuppress -> 3010". It is logged whether or not the install succeeds.
    actions.push_back("install " + o.p.code + " " + o.version + reboot + " -> " + std::to_string(install_result));
    // Only the three success results change the product list. The package's product replaces any
    // entry with the same code and goes to the end of the list.
    if (install_result == ERROR_SUCCESS || install_result == ERROR_SUCCESS_REBOOT_INITIATED ||
        install_result == ERROR_SUCCESS_REBOOT_REQUIRED) {
        products.erase(std::remove_if(products.begin(), products.end(),
                                      [&](const product& p) { return same(p.code, o.p.code); }),
                       products.end());
        products.push_back(o.p);
    }
    return install_result;
}

UINT msi_close(MSIHANDLE handle) {
    std::lock_guard<std::mutex> g(mutex);
    return msi_handles.erase(handle) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Reads key=value lines with exact key names and trimmed values. A missing file reads nothing and
// so fails the check below. Only the handle allocation takes the lock.
UINT msi_open_package(PCWSTR path, MSIHANDLE* handle) {
    std::ifstream in(host_path(text(path)));
    msi_object o;
    o.package = true;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string value = trim(line.substr(eq + 1));
        if (key == "ProductCode") {
            o.p.code = value;
        } else if (key == "UpgradeCode") {
            o.p.upgrade_code = value;
        } else if (key == "ProductVersion") {
            o.version = value;
            unsigned major = 0, minor = 0;
            // "4.2.1" gives major 4 and minor 2; unparsed parts stay 0.
            std::sscanf(value.c_str(), "%u.%u", &major, &minor);
            o.p.major = major;
            o.p.minor = minor;
        }
    }
    // A package needs a 38-character code and a version; the upgrade code is optional.
    if (o.p.code.size() != 38 || o.version.empty()) {
        return ERROR_INSTALL_PACKAGE_OPEN_FAILED;
    }
    std::lock_guard<std::mutex> g(mutex);
    *handle = next_msi_handle++;
    msi_handles[*handle] = o;
    return ERROR_SUCCESS;
}

// Logs each call as "ui N" and returns the level in force before it; the second argument is
// ignored.
INSTALLUILEVEL msi_set_internal_ui(INSTALLUILEVEL level, void**) {
    std::lock_guard<std::mutex> g(mutex);
    INSTALLUILEVEL previous = ui_level;
    ui_level = level;
    actions.push_back("ui " + std::to_string(level));
    return previous;
}

// Only three names are known; a known name whose value is empty is also reported as unknown.
UINT msi_get_product_property(MSIHANDLE handle, PCWSTR property, PWSTR value, DWORD* size) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = msi_handles.find(handle);
    if (it == msi_handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    std::string name = text(property);
    std::string answer = name == "ProductCode"      ? it->second.p.code
                         : name == "ProductVersion" ? it->second.version
                         : name == "UpgradeCode"    ? it->second.p.upgrade_code
                                                    : std::string();
    if (answer.empty()) {
        return ERROR_UNKNOWN_PROPERTY;
    }
    return put_sized(answer, value, size);
}

// Answers from the installed product list, not from open handles, giving major and minor as
// decimal text.
UINT msi_get_product_info(PCWSTR code, PCWSTR attribute, PWSTR value, DWORD* size) {
    std::lock_guard<std::mutex> g(mutex);
    std::string wanted = text(code);
    std::string name = text(attribute);
    for (const product& p : products) {
        if (same(p.code, wanted)) {
            if (name == "VersionMajor") {
                return put_sized(std::to_string(p.major), value, size);
            }
            if (name == "VersionMinor") {
                return put_sized(std::to_string(p.minor), value, size);
            }
            return ERROR_UNKNOWN_PROPERTY;
        }
    }
    return ERROR_UNKNOWN_PRODUCT;
}

struct entry_point {
    const char* name;
    FARPROC address;
};
// The names GetProcAddress searches, matched exactly and case-sensitively.
const entry_point msi_entries[] = {
    {"MsiEnumRelatedProductsW", (FARPROC)msi_enum_related},
    {"MsiOpenProductW", (FARPROC)msi_open_product},
    {"MsiSetPropertyW", (FARPROC)msi_set_property},
    {"MsiDoActionW", (FARPROC)msi_do_action},
    {"MsiCloseHandle", (FARPROC)msi_close},
    {"MsiOpenPackageW", (FARPROC)msi_open_package},
    {"MsiSetInternalUI", (FARPROC)msi_set_internal_ui},
    {"MsiGetProductPropertyW", (FARPROC)msi_get_product_property},
    {"MsiGetProductInfoW", (FARPROC)msi_get_product_info},
};

}  // namespace

// temp_counter, next_msi_handle and ui_level survive a reset. The directories are created under
// root + "/C", which matches host_path's mapping of "C:\".
void reset(const std::string& root) {
    std::lock_guard<std::mutex> g(mutex);
    root_directory = root;
    environment.clear();
    device_set.inf.clear();
    command_lines.clear();
    command_status = 0;
    library_present = true;
    library_missing_entry.clear();
    products.clear();
    install_result = 0;
    actions.clear();
    msi_handles.clear();
    std::filesystem::create_directories(root + "/C/Windows/INF");
    std::filesystem::create_directories(root + "/C/Windows/System32");
    std::filesystem::create_directories(root + "/C/Temp");
}

// The drive letter is upper-cased and the colon dropped. With root "/r", "C:\Windows\INF\oem3.inf"
// becomes "/r/C/Windows/INF/oem3.inf". A path without a drive is placed directly under the root.
std::string host_path(const std::string& windows_path) {
    std::string path = windows_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() >= 2 && path[1] == ':') {
        path = std::string(1, (char)toupper((unsigned char)path[0])) + path.substr(2);
    }
    return root_directory + "/" + path;
}

void set_environment(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> g(mutex);
    environment[upper(name)] = value;
}

void clear_environment(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex);
    environment.erase(upper(name));
}

// There is one set: each call overwrites its INF path and returns the same address.
HDEVINFO device_info_set(const std::string& inf_path) {
    std::lock_guard<std::mutex> g(mutex);
    device_set.inf = inf_path;
    return &device_set;
}

SP_DEVINFO_DATA* device_data() {
    return &device_record;
}

std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mutex);
    return command_lines;
}

void set_command_status(int status) {
    std::lock_guard<std::mutex> g(mutex);
    command_status = status;
}

void set_installer_library(bool present, const std::string& missing_entry) {
    std::lock_guard<std::mutex> g(mutex);
    library_present = present;
    library_missing_entry = missing_entry;
}

void set_installed_products(const std::vector<product>& list) {
    std::lock_guard<std::mutex> g(mutex);
    products = list;
}

std::vector<product> installed_products() {
    std::lock_guard<std::mutex> g(mutex);
    return products;
}

void set_install_result(UINT result) {
    std::lock_guard<std::mutex> g(mutex);
    install_result = result;
}

std::vector<std::string> installer_actions() {
    std::lock_guard<std::mutex> g(mutex);
    return actions;
}

void write_package(const std::string& windows_path, const product& p, const std::string& version) {
    std::string host = host_path(windows_path);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream out(host);
    out << "ProductCode=" << p.code << "\nUpgradeCode=" << p.upgrade_code << "\nProductVersion=" << version << "\n";
}

std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(host_path(temp_directory))) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sim::setup

using namespace sim::setup;


// Fills only Description; any other fields of the record are left as given.
BOOL SetupDiGetSelectedDriverW(HDEVINFO set, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W driver) {
    if (set == nullptr || driver == nullptr || driver->cbSize != sizeof(SP_DRVINFO_DATA_W)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (set->inf.empty()) {
        return fail(ERROR_NO_MORE_ITEMS);  // no driver selected
    }
    put("Velkor card", driver->Description, 256);
    return TRUE;
}

// required is written before the detail buffer is checked, so a call with a null detail still
// learns the size, though it fails with ERROR_INVALID_PARAMETER.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W driver,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD size, PDWORD required) {
    if (set == nullptr || driver == nullptr || set->inf.empty()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The two trailing terminators end the ID list, and both are counted in needed.
    const std::string hardware_ids = std::string("PCI\\VEN_1D1A&DEV_3001") + '\0' + '\0';
    // needed is the offset of HardwareID plus the ID list in WCHARs.
    DWORD needed = (DWORD)(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + hardware_ids.size() * sizeof(WCHAR));
    if (required != nullptr) {
        *required = needed;
    }
    if (detail == nullptr || size < sizeof(SP_DRVINFO_DETAIL_DATA_W) ||
        detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    put("velkor", detail->SectionName, 256);
    put(set->inf, detail->InfFileName, MAX_PATH);
    put("Velkor card", detail->DrvDescription, 256);
    // The fixed fields are filled even when size < needed, and HardwareID is left empty; the short
    // buffer is then reported as ERROR_INSUFFICIENT_BUFFER.
    detail->HardwareID[0] = 0;
    return size < needed ? fail(ERROR_INSUFFICIENT_BUFFER) : TRUE;
}

// Any style other than INF_STYLE_WIN4 is reported as file not found, the same as an unreadable
// file.
HINF SetupOpenInfFileW(PCWSTR file_name, PCWSTR, DWORD style, UINT* error_line) {
    std::ifstream in(host_path(text(file_name)));
    if (!in || style != INF_STYLE_WIN4) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return (HINF)INVALID_HANDLE_VALUE;
    }
    auto inf = std::make_unique<sim_inf>();
    std::string line;
    UINT number = 0;
    while (std::getline(in, line)) {
        number++;
        size_t comment = std::string::npos;
        bool quoted = false;
        // A ';' outside quotes starts a comment, so a quoted ';' stays in the value.
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else if (line[i] == ';' && !quoted) {
                comment = i;
                break;
            }
        }
        line = trim(line.substr(0, comment));
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            // A header without its closing bracket fails the whole open and reports its 1-based
            // line number.
            if (line.back() != ']') {
                if (error_line != nullptr) {
                    *error_line = number;
                }
                SetLastError(ERROR_INVALID_PARAMETER);
                return (HINF)INVALID_HANDLE_VALUE;
            }
            inf->sections.push_back({trim(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        if (inf->sections.empty()) {
            continue;  // before the first section: ignored
        }
        size_t eq = line.find('=');
        sim_inf::line entry;
        // A line without '=' has an empty key and all of its text as fields.
        if (eq == std::string::npos) {
            entry.fields = fields_of(line);
        } else {
            entry.key = trim(line.substr(0, eq));
            entry.fields = fields_of(line.substr(eq + 1));
        }
        inf->sections.back().second.push_back(entry);
    }
    // The caller owns the result and frees it with SetupCloseInfFile.
    return inf.release();
}

// Section and key match ignoring case. A null key takes the first line of the first matching
// section that has any lines, so an empty section falls through to a later one of the same name.
BOOL SetupFindFirstLineW(HINF inf, PCWSTR section, PCWSTR key, PINFCONTEXT context) {
    if (inf == nullptr || inf == (HINF)INVALID_HANDLE_VALUE || context == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    std::string s = text(section);
    std::string k = text(key);
    for (UINT i = 0; i < inf->sections.size(); i++) {
        if (!same(inf->sections[i].first, s)) {
            continue;
        }
        for (UINT l = 0; l < inf->sections[i].second.size(); l++) {
            if (key == nullptr || same(inf->sections[i].second[l].key, k)) {
                *context = INFCONTEXT{inf, inf, i, l};
                return TRUE;
            }
        }
    }
    return fail(ERROR_LINE_NOT_FOUND);
}

BOOL SetupGetStringFieldW(PINFCONTEXT context, DWORD field_index, PWSTR buffer, DWORD buffer_size,
                          PDWORD required_size) {
    if (context == nullptr || context->Inf == nullptr || context->Section >= context->Inf->sections.size()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const sim_inf::line& line = context->Inf->sections[context->Section].second.at(context->Line);
    std::string value;
    // Field 0 is the key and fields 1 onward are the values, so an index past the last value
    // fails.
    if (field_index == 0) {
        value = line.key;
    } else if (field_index <= line.fields.size()) {
        value = line.fields[field_index - 1];
    } else {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The required size counts the terminator; a null buffer only queries it.
    if (required_size != nullptr) {
        *required_size = (DWORD)value.size() + 1;
    }
    if (buffer != nullptr && value.size() + 1 > buffer_size) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (buffer != nullptr) {
        put(value, buffer, buffer_size);
    }
    return TRUE;
}

// Null and INVALID_HANDLE_VALUE, which a failed open returns, are ignored.
void SetupCloseInfFile(HINF inf) {
    if (inf != nullptr && inf != (HINF)INVALID_HANDLE_VALUE) {
        delete inf;
    }
}

// Uses put's rule: the length on success, or the size needed with its terminator.
UINT GetWindowsDirectoryW(PWSTR buffer, UINT size) {
    return put(windows_directory, buffer, size);
}

UINT GetSystemDirectoryW(PWSTR buffer, UINT size) {
    return put(std::string(windows_directory) + "\\System32", buffer, size);
}

DWORD GetEnvironmentVariableW(PCWSTR name, PWSTR buffer, DWORD size) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = environment.find(upper(text(name)));
    if (it == environment.end()) {
        SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    return put(it->second, buffer, size);
}

// Slashes become backslashes, and anything not starting with a drive and backslash gets "C:\"
// prepended, e.g. "a\b.txt" becomes "C:\a\b.txt". file_part is set only when the path fit, and it
// points into buffer just past the last backslash.
DWORD GetFullPathNameW(PCWSTR file_name, DWORD size, PWSTR buffer, PWSTR* file_part) {
    std::string path = text(file_name);
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\') {
        path = std::string("C:\\") + path;  // relative names are taken from the root here
    }
    DWORD n = put(path, buffer, size);
    if (n < size && file_part != nullptr) {
        size_t last = path.find_last_of('\\');
        *file_part = buffer + last + 1;
    }
    return n;
}

DWORD GetTempPathW(DWORD size, PWSTR buffer) {
    return put(temp_directory, buffer, size);
}

// The prefix is cut to 3 characters. With unique 0, a hex counter picks the number, existing files
// are skipped and an empty file is created; for prefix "vel" and count 26 the name is
// "C:\Temp\vel1A.tmp". A nonzero unique builds the name without checking or creating a file.
UINT GetTempFileNameW(PCWSTR path, PCWSTR prefix, UINT unique, PWSTR temp_file_name) {
    std::string directory = text(path);
    if (!directory.empty() && directory.back() != '\\') {
        directory += '\\';
    }
    std::string pre = text(prefix).substr(0, 3);
    for (int tries = 0; tries < 0x10000; tries++) {
        UINT number = unique != 0 ? unique : (UINT)(++temp_counter & 0xFFFF);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", number);
        std::string name = directory + pre + hex + ".tmp";
        std::string host = host_path(name);
        if (unique == 0) {
            if (std::filesystem::exists(host)) {
                continue;
            }
            std::ofstream create(host);
            if (!create) {
                SetLastError(ERROR_ACCESS_DENIED);
                return 0;
            }
        }
        put(name, temp_file_name, MAX_PATH);
        return number;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

// With fail_if_exists an existing target fails with 80; every other failure is reported as file
// not found.
BOOL CopyFileW(PCWSTR existing, PCWSTR new_file, BOOL fail_if_exists) {
    std::error_code error;
    auto options = fail_if_exists ? std::filesystem::copy_options::none
                                  : std::filesystem::copy_options::overwrite_existing;
    if (!std::filesystem::copy_file(host_path(text(existing)), host_path(text(new_file)), options, error)) {
        return fail(error == std::errc::file_exists ? 80u : ERROR_FILE_NOT_FOUND);
    }
    return TRUE;
}

// remove returns false when nothing was there, and that case is reported as not found.
BOOL DeleteFileW(PCWSTR file_name) {
    std::error_code error;
    if (!std::filesystem::remove(host_path(text(file_name)), error)) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    return TRUE;
}

// Directories are refused; anything else is opened on the host path with the narrowed mode.
FILE* _wfopen(PCWSTR file_name, PCWSTR mode) {
    std::string path = host_path(text(file_name));
    if (std::filesystem::is_directory(path)) {
        return nullptr;
    }
    return std::fopen(path.c_str(), text(mode).c_str());
}

// Records the command line without running it and returns the status set by set_command_status.
int _wsystem(PCWSTR command) {
    std::lock_guard<std::mutex> g(mutex);
    command_lines.push_back(text(command));
    return command_status;
}

// HKEY_LOCAL_MACHINE maps to "\Registry\Machine"; any other key must be a handle from this
// function. Trailing backslashes are stripped, and only keys that already exist open. Each success
// allocates a new handle.
LONG RegOpenKeyExW(HKEY key, PCWSTR sub_key, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) {
        return (LONG)ERROR_INVALID_PARAMETER;
    }
    std::string path;
    if (key == HKEY_LOCAL_MACHINE) {
        path = "\\Registry\\Machine";
    } else if (key != nullptr) {
        path = key->path;
    } else {
        return (LONG)ERROR_INVALID_HANDLE;
    }
    std::string sub = text(sub_key);
    while (!sub.empty() && sub.back() == '\\') {
        sub.pop_back();
    }
    if (!sub.empty()) {
        path += "\\" + sub;
    }
    if (!sim::kernel::registry_key_exists(path)) {
        return (LONG)ERROR_FILE_NOT_FOUND;
    }
    *result = new sim_registry_key{path};
    return (LONG)ERROR_SUCCESS;
}

// The predefined root itself cannot be queried. A null size with data is rejected, and null data
// is a size query; a short buffer gets ERROR_MORE_DATA with *size set to the byte count needed.
LONG RegQueryValueExW(HKEY key, PCWSTR value_name, DWORD*, DWORD* type, uint8_t* data, DWORD* size) {
    if (key == nullptr || key == HKEY_LOCAL_MACHINE) {
        return (LONG)ERROR_INVALID_HANDLE;
    }
    auto value = sim::kernel::registry_get(key->path, text(value_name));
    if (!value) {
        return (LONG)ERROR_FILE_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = value->type;
    }
    if (size == nullptr) {
        return data == nullptr ? (LONG)ERROR_SUCCESS : (LONG)ERROR_INVALID_PARAMETER;
    }
    DWORD room = *size;
    *size = (DWORD)value->data.size();
    if (data == nullptr) {
        return (LONG)ERROR_SUCCESS;
    }
    if (value->data.size() > room) {
        return (LONG)ERROR_MORE_DATA;
    }
    std::copy(value->data.begin(), value->data.end(), data);
    return (LONG)ERROR_SUCCESS;
}

// Stores size bytes from data with the given type under the handle's key path.
LONG RegSetValueExW(HKEY key, PCWSTR value_name, DWORD, DWORD type, const uint8_t* data, DWORD size) {
    if (key == nullptr || key == HKEY_LOCAL_MACHINE) {
        return (LONG)ERROR_INVALID_HANDLE;
    }
    sim::kernel::registry_set(key->path, text(value_name), type, std::vector<uint8_t>(data, data + size));
    return (LONG)ERROR_SUCCESS;
}

// Deletes the handle from RegOpenKeyExW; the predefined root is refused.
LONG RegCloseKey(HKEY key) {
    if (key == nullptr || key == HKEY_LOCAL_MACHINE) {
        return (LONG)ERROR_INVALID_HANDLE;
    }
    delete key;
    return (LONG)ERROR_SUCCESS;
}

// Only "msi.dll", ignoring case, loads, and only while set_installer_library says it is present.
HMODULE LoadLibraryW(PCWSTR file_name) {
    std::lock_guard<std::mutex> g(mutex);
    if (!library_present || !same(text(file_name), "msi.dll")) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return &msi_module;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    std::lock_guard<std::mutex> g(mutex);
    if (module != &msi_module || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (const entry_point& e : msi_entries) {
        // The entry named by set_installer_library is reported as not found, as if msi.dll lacked
        // it.
        if (std::string(e.name) == name && library_missing_entry != name) {
            return e.address;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// There is no load count, so any number of frees of msi_module succeed.
BOOL FreeLibrary(HMODULE module) {
    return module == &msi_module ? TRUE : fail(ERROR_INVALID_HANDLE);
}
