// The base and OS layers under the bridge, and the scan of the PCI bus for the cards of each
// controller generation.
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>

#include "sdk_bridge/src/bridge.h"
#include "sim/win32/setupapi.h"
#include "zelt_handles.h"

namespace zelt_bridge {
namespace {

struct base_layer {
    bool initialised = false;
    uint32_t cookie = 0;
} base;

// At OS fini the list's routines run first, then the base layer's fini, then the array's routines.
struct os_layer {
    bool initialised = false;
    bool com_initialised = false;
    uint32_t cookie = 0;
    std::list<std::function<void()>> cleanup_list;
    std::vector<std::function<void()>> cleanup_array;
} os;

// Registered under the OS provider at OS init; unknown codes give null.
const char* os_message(uint64_t code) {
    switch (code) {
    case 30000: return "";
    case 30001: return "Cache of system data (LVM, blkid, etc) is not ready";
    default: return nullptr;
    }
}

// What the scan keeps of one device.
struct scanned_device {
    uint32_t bus = 0, device = 0, function = 0;
    char location[32] = {};
    char description[128] = {};
    unsigned vendor = 0, device_id = 0, subsys_device = 0, subsys_vendor = 0, revision = 0;
    unsigned class_code = 0, programming = 0;
    std::string location_path;
    // Indices into the scan's device vector of the devices directly below this one; only bridges
    // get any.
    std::vector<size_t> children;
};

// Asks for the size first with no buffer, caps it at limit when one is given, and zero-fills four
// bytes past it, so a truncated string or multi-string still ends in two char16 terminators. A
// capped read counts as success even if the second call reports failure.
bool read_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, std::vector<uint8_t>& out,
                   DWORD limit = 0) {
    DWORD needed = 0;
    SetupDiGetDeviceRegistryPropertyW(set, data, property, nullptr, nullptr, 0, &needed);
    if (needed == 0) return false;
    if (limit && needed > limit) needed = limit;
    out.assign(needed + 4, 0);  // room for the terminators a truncated value lacks
    return SetupDiGetDeviceRegistryPropertyW(set, data, property, nullptr, out.data(), needed, nullptr) ||
           (limit && needed == limit);
}

// The first call's count includes the terminator; resizing to strlen drops it, along with anything
// after an embedded zero.
std::string narrow(const char16_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Fails when the bus, address or hardware ids can't be read, or when the ids lack either the
// SUBSYS form or the CC form; the description and location path are optional.
bool scan_pci_device(HDEVINFO set, SP_DEVINFO_DATA* data, scanned_device& d) {
    DWORD bus = 0, address = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, data, SPDRP_BUSNUMBER, nullptr, reinterpret_cast<PBYTE>(&bus),
                                           sizeof bus, nullptr) ||
        !SetupDiGetDeviceRegistryPropertyW(set, data, SPDRP_ADDRESS, nullptr, reinterpret_cast<PBYTE>(&address),
                                           sizeof address, nullptr))
        return false;
    d.bus = bus;
    // The device sits in the address's high 16 bits and the function in its low 16 bits. Bus 2
    // with address 0x00030001 gives location 0000:02:03.1, and the domain is always 0.
    d.device = address >> 16;
    d.function = address & 0xFFFF;
    std::snprintf(d.location, sizeof d.location, "%04x:%02x:%02x.%x", 0u, d.bus, d.device, d.function);
    std::vector<uint8_t> value;
    if (read_property(set, data, SPDRP_DEVICEDESC, value, 256)) {
        std::string text = narrow(reinterpret_cast<const char16_t*>(value.data()));
        std::snprintf(d.description, sizeof d.description, "%s", text.c_str());
    }
    if (!read_property(set, data, SPDRP_HARDWAREID, value)) return false;
    bool subsys = false, cc = false;
    // Walks the NUL-separated list until its empty closing string, or until both forms are found;
    // the first id of each form wins.
    for (auto* id = reinterpret_cast<const char16_t*>(value.data()); *id && !(subsys && cc);
         id += std::char_traits<char16_t>::length(id) + 1) {
        std::string text = narrow(id);
        unsigned v, dev, a, b, c;
        // SUBSYS is read as two halves of four hex digits: the first half is stored as the
        // subsystem device and the second as the subsystem vendor.
        if (!subsys && std::sscanf(text.c_str(), "PCI\\VEN_%x&DEV_%x&SUBSYS_%4x%4x&REV_%x", &v, &dev, &a, &b, &c) == 5) {
            subsys = true;
            d.vendor = v, d.device_id = dev, d.subsys_device = a, d.subsys_vendor = b, d.revision = c;
        } else if (!cc && std::sscanf(text.c_str(), "PCI\\VEN_%x&DEV_%x&CC_%4x%2x", &v, &dev, &a, &b) == 4) {
            cc = true;
            d.class_code = a, d.programming = b;
        }
    }
    if (!subsys || !cc) return false;
    if (read_property(set, data, SPDRP_LOCATION_PATHS, value))
        d.location_path = narrow(reinterpret_cast<const char16_t*>(value.data()));
    return true;
}

// Stays set while a scan runs, so that the next call can destroy a set that an earlier call left
// behind.
HDEVINFO open_scan_set = nullptr;

}  // namespace

// Returns 0 with zeroed counts when no device set can be obtained; a device that can't be scanned
// zeroes the counts and returns error 2.
uint64_t count_pci_generations(pci_counts* counts, zelt_error_info* err) {
    clear_error(err);
    *counts = {};
    if (open_scan_set) {
        SetupDiDestroyDeviceInfoList(open_scan_set);
        open_scan_set = nullptr;
    }
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (!set || set == INVALID_HANDLE_VALUE) return 0;
    open_scan_set = set;
    std::vector<scanned_device> devices;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
        scanned_device d;
        if (!scan_pci_device(set, &data, d)) {
            SetupDiDestroyDeviceInfoList(set);
            open_scan_set = nullptr;
            *counts = {};
            return set_error(2, err);
        }
        devices.push_back(std::move(d));
    }
    // Each bridge's devices directly below it: a child's location path is its parent's and 10
    // characters more.
    for (size_t p = 0; p < devices.size(); ++p) {
        if (devices[p].class_code != 0x0604) continue;
        for (size_t c = 0; c < devices.size(); ++c) {
            const std::string& child = devices[c].location_path;
            const std::string& parent = devices[p].location_path;
            if (!parent.empty() && child.size() == parent.size() + 10 && child.compare(0, parent.size(), parent) == 0)
                devices[p].children.push_back(c);
        }
    }
    for (const scanned_device& d : devices) {
        // Skips the function at 0:0.0, devices of other vendors, and bridges, so only the vendor's
        // endpoints are counted.
        if ((d.bus | d.device | d.function) == 0 || d.vendor != card_vendor_id || d.class_code == 0x0604) continue;
        // A device id whose top nibble is 3 or more counts as the third generation: 0x3041 goes to
        // gen3 and 0x2041 to gen2.
        if ((d.device_id & 0xF000) >= 0x3000)
            ++counts->gen3;
        else
            ++counts->gen2;
    }
    SetupDiDestroyDeviceInfoList(set);
    open_scan_set = nullptr;
    return 0;
}

uint32_t base_cookie() {
    return base.cookie;
}

}  // namespace zelt_bridge

using namespace zelt_bridge;

extern "C" {

ZELT_EXPORT zelt_code zelt_base_init(uint32_t cookie, zelt_error_info* err) {
    clear_error(err);
    // A repeated init returns success and keeps the first cookie.
    if (base.initialised) return 0;
    base.initialised = true;
    build_base_messages();
    base.cookie = cookie;
    return 0;
}

ZELT_EXPORT void zelt_base_fini(void) {
    if (!base.initialised) return;
    base.cookie = 0;
    base.initialised = false;
}

ZELT_EXPORT zelt_code zelt_os_init(uint32_t cookie, zelt_error_info* err) {
    clear_error(err);
    if (os.initialised) return 0;
    os.initialised = true;
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return set_error(13, err);
    os.com_initialised = true;
    os.cookie = cookie;
    clear_error(err);
    // If base wasn't set up already, it is set up here with api_cookie; the message provider is
    // registered afterwards.
    if (!base.initialised) {
        base.initialised = true;
        build_base_messages();
        base.cookie = api_cookie;
    }
    register_provider(os_provider_id, os_message);
    return set_error(0, err);
}

ZELT_EXPORT void zelt_os_fini(void) {
    if (!os.initialised) return;
    os.cookie = 0;
    // Base fini runs between the two cleanup groups, so the list's routines still see the base
    // cookie and the array's routines don't.
    for (auto& routine : os.cleanup_list) routine();
    os.cleanup_list.clear();
    zelt_base_fini();
    for (auto& routine : os.cleanup_array) routine();
    os.cleanup_array.clear();
    if (os.com_initialised) CoUninitialize();
    os.com_initialised = false;
    os.initialised = false;
}

ZELT_EXPORT zelt_code zelt_os_destroy(zelt_handle* object, zelt_error_info* err) {
    clear_error(err);
    // A null place is refused like a null object.
    if (!object || !*object) return set_error(1, err);
    zelt_handle h = *object;
    // The handle is forgotten before its object is deleted, and then the caller's copy is nulled.
    forget_handle(h);
    delete zelt_base::handle_identity::of(h);
    *object = nullptr;
    return 0;
}

}  // extern "C"
