// SetupAPI enumeration over a table of PCI devices.
#include "sim/win32/setupapi.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/card/config.h"

namespace sim::win32 {
namespace {

// A snapshot of the table taken when the set is created, so set_pci_devices does not change sets
// already open.
struct device_set {
    std::vector<pci_device> devices;
};

// Guards replacing the table and copying it into a new set.
std::mutex table_lock;
std::vector<pci_device>& table() {
    // Built on first use with the default of one card.
    static std::vector<pci_device> devices = default_pci_devices();
    return devices;
}
bool class_devs_fail = false;
int open_sets = 0;
thread_local DWORD last_error = 0;

// Each byte becomes one UTF-16 unit. The text passed in here is ASCII from snprintf, so each code
// point is kept.
std::u16string widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A multi-string, most specific id first, each NUL-terminated, with an extra NUL ending the list.
// For the default network controller the first id is
// "PCI\\VEN_1E0F&DEV_0042&SUBSYS_00011E0F&REV_00", with the subsystem device before the subsystem
// vendor.
std::u16string hardware_ids(const pci_device& d) {
    char ven_dev[32], subsys[64], cc[64];
    std::snprintf(ven_dev, sizeof ven_dev, "PCI\\VEN_%04X&DEV_%04X", d.vendor, d.device_id);
    std::snprintf(subsys, sizeof subsys, "&SUBSYS_%04X%04X", d.subsys_device, d.subsys_vendor);
    std::snprintf(cc, sizeof cc, "&CC_%06X", d.class_code);
    std::u16string ids;
    auto add = [&](const std::string& s) { ids += widen(s) + u'\0'; };
    if (d.subsys_form) {
        char rev[16];
        std::snprintf(rev, sizeof rev, "&REV_%02X", d.revision);
        add(std::string(ven_dev) + subsys + rev);
        add(std::string(ven_dev) + subsys);
    }
    if (d.class_form) {
        add(std::string(ven_dev) + cc);
        // "&CC_020000" cut to eight characters is "&CC_0200".
        add(std::string(ven_dev) + std::string(cc).substr(0, 8));  // class and subclass only
    }
    add(ven_dev);
    ids += u'\0';
    return ids;
}

BOOL fail(DWORD error) {
    last_error = error;
    return 0;
}

// The required size and the type are reported even on failure, so a caller can ask with no buffer
// and then retry. A short buffer receives nothing.
BOOL put(const void* data, DWORD size, DWORD type, DWORD* value_type, PBYTE buffer, DWORD buffer_size,
         DWORD* required_size) {
    if (required_size) *required_size = size;
    if (value_type) *value_type = type;
    if (!buffer || buffer_size < size) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, data, size);
    return 1;
}

}  // namespace

// With cards = 2 the cards sit on buses 1 and 2 and the network controller on bus 3. All cards
// keep device 0, function 0.
std::vector<pci_device> default_pci_devices(unsigned cards) {
    std::vector<pci_device> devices;
    pci_device host;
    host.vendor = 0x1E0F;
    host.device_id = 0x0001;
    host.class_code = 0x060000;
    host.description = u"Host bridge";
    host.location_path = u"PCIROOT(0)";
    devices.push_back(host);

    // A default-constructed PciConfig supplies the card model's identity fields.
    sim::card::PciConfig identity;
    pci_device bridge;
    bridge.bus = 0;
    bridge.device = 1;
    bridge.vendor = identity.vendor;
    bridge.device_id = 0x3F00;
    bridge.class_code = 0x060400;
    bridge.description = u"PCI-to-PCI bridge";
    bridge.location_path = u"PCIROOT(0)#PCI(0100)";
    devices.push_back(bridge);

    for (unsigned i = 0; i < cards; ++i) {
        pci_device card;
        card.bus = static_cast<uint8_t>(1 + i);
        card.vendor = identity.vendor;
        card.device_id = identity.device;
        card.subsys_vendor = identity.subsys_vendor;
        card.subsys_device = identity.subsys_device;
        card.revision = identity.revision;
        card.class_code = identity.class_code;
        card.description = u"Velkor flash storage";
        char path[64];
        // For i = 1 this gives "PCIROOT(0)#PCI(0100)#PCI(0100)".
        std::snprintf(path, sizeof path, "PCIROOT(0)#PCI(0100)#PCI(%02X00)", i);
        card.location_path = widen(path);
        devices.push_back(card);
    }

    pci_device nic;
    nic.bus = static_cast<uint8_t>(1 + cards);
    nic.vendor = 0x1E0F;
    nic.device_id = 0x0042;
    nic.subsys_vendor = 0x1E0F;
    nic.subsys_device = 0x0001;
    nic.class_code = 0x020000;
    nic.description = u"Ethernet controller \u00e9";
    nic.location_path = u"PCIROOT(0)#PCI(0200)";
    devices.push_back(nic);
    return devices;
}

void set_pci_devices(std::vector<pci_device> devices) {
    std::lock_guard<std::mutex> guard(table_lock);
    table() = std::move(devices);
}

// Restores the one-card table and clears the forced failure.
void reset_pci_devices() {
    std::lock_guard<std::mutex> guard(table_lock);
    table() = default_pci_devices();
    class_devs_fail = false;
}

void fail_class_devs(bool fail) {
    class_devs_fail = fail;
}

int open_device_info_sets() {
    return open_sets;
}

}  // namespace sim::win32

using namespace sim::win32;

HDEVINFO SetupDiGetClassDevsW(const GUID*, const WCHAR* enumerator, void*, DWORD flags) {
    std::lock_guard<std::mutex> guard(table_lock);
    // No set is allocated here, so the open-set count stays unchanged.
    if (class_devs_fail) return INVALID_HANDLE_VALUE;
    auto* set = new device_set;
    // Only the PCI enumerator has devices here; without DIGCF_ALLCLASSES a class GUID would be
    // needed, which nothing on this machine asks for.
    if (enumerator && std::u16string(enumerator) == u"PCI" && (flags & DIGCF_ALLCLASSES)) set->devices = table();
    // Counted even when the set is empty, so it must still be destroyed.
    ++open_sets;
    return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
    if (!set || set == INVALID_HANDLE_VALUE || !data) return fail(ERROR_INVALID_HANDLE);
    auto* devices = static_cast<device_set*>(set);
    // An index past the end ends an enumeration loop. DevInst keeps the index into this set's
    // snapshot.
    if (index >= devices->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    data->DevInst = index;
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* value_type,
                                       PBYTE buffer, DWORD buffer_size, DWORD* required_size) {
    if (!set || set == INVALID_HANDLE_VALUE || !data) return fail(ERROR_INVALID_HANDLE);
    auto* devices = static_cast<device_set*>(set);
    // A DevInst beyond this set's snapshot cannot be answered.
    if (data->DevInst >= devices->devices.size()) return fail(ERROR_INVALID_DATA);
    const pci_device& d = devices->devices[data->DevInst];
    switch (property) {
    case SPDRP_BUSNUMBER: {
        if (!d.bus_readable) return fail(ERROR_INVALID_DATA);
        DWORD bus = d.bus;
        return put(&bus, sizeof bus, REG_DWORD, value_type, buffer, buffer_size, required_size);
    }
    case SPDRP_ADDRESS: {
        if (!d.address_readable) return fail(ERROR_INVALID_DATA);
        // The device number is in the high word and the function in the low word: device 1,
        // function 0 gives 0x00010000.
        DWORD address = (DWORD(d.device) << 16) | d.function;
        return put(&address, sizeof address, REG_DWORD, value_type, buffer, buffer_size, required_size);
    }
    case SPDRP_DEVICEDESC: {
        std::u16string text = d.description + u'\0';
        // Sizes are in bytes, two per UTF-16 unit, NUL included: "Host bridge" needs 24.
        return put(text.data(), DWORD(text.size() * 2), REG_SZ, value_type, buffer, buffer_size, required_size);
    }
    case SPDRP_HARDWAREID: {
        std::u16string ids = hardware_ids(d);
        return put(ids.data(), DWORD(ids.size() * 2), REG_MULTI_SZ, value_type, buffer, buffer_size, required_size);
    }
    case SPDRP_LOCATION_PATHS: {
        // One path with two NULs forms a multi-string of a single entry.
        std::u16string paths = d.location_path + u'\0' + u'\0';
        return put(paths.data(), DWORD(paths.size() * 2), REG_MULTI_SZ, value_type, buffer, buffer_size,
                   required_size);
    }
    default:
        return fail(ERROR_INVALID_DATA);
    }
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (!set || set == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    // Frees the snapshot. The handle must not be used after this.
    delete static_cast<device_set*>(set);
    --open_sets;
    return 1;
}
