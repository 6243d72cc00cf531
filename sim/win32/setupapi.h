// SetupAPI device enumeration for the user-side programs: the PCI devices of the machine, from a
// device table (by default the machine's cards' PCI identities plus a host bridge, a PCI-to-PCI
// bridge and a network controller).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/win32/library.h"

using HDEVINFO = void*;
using PBYTE = uint8_t*;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    uintptr_t Reserved;
};

#define DIGCF_PRESENT 0x2u
#define DIGCF_ALLCLASSES 0x4u
#define SPDRP_DEVICEDESC 0x0u
#define SPDRP_HARDWAREID 0x1u
#define SPDRP_BUSNUMBER 0x15u
#define SPDRP_ADDRESS 0x1Cu
#define SPDRP_LOCATION_PATHS 0x23u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_DATA 13u
#define REG_SZ 1u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const WCHAR* enumerator, void* parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* value_type,
                                       PBYTE buffer, DWORD buffer_size, DWORD* required_size);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace sim::win32 {

struct pci_device {
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor = 0, device_id = 0, subsys_vendor = 0, subsys_device = 0;
    uint8_t revision = 0;
    uint32_t class_code = 0;  // 24 bits: class, subclass, programming interface
    std::u16string description;
    std::u16string location_path;
    // Faults: a property that cannot be read, hardware ids without one of their forms.
    bool bus_readable = true;
    bool address_readable = true;
    bool subsys_form = true;
    bool class_form = true;
};

// The default table: a host bridge at 0:0.0, a PCI-to-PCI bridge of the cards' maker, `cards`
// cards with the card model's identity behind it, and a network controller.
std::vector<pci_device> default_pci_devices(unsigned cards = 1);
void set_pci_devices(std::vector<pci_device> devices);
void reset_pci_devices();
// SetupDiGetClassDevsW answers INVALID_HANDLE_VALUE while this is set.
void fail_class_devs(bool fail);
// Device-information sets not yet destroyed.
int open_device_info_sets();

}  // namespace sim::win32
