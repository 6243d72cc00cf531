// bolverin: the boot-time check program. A native program that the Session Manager runs early in
// boot (from BootExecute, as "bolverin bolverin *"): it finds the cards' control devices, lists
// the cards that were not shut down cleanly, counts down 15 seconds (ESC skips, Space starts at
// once), attaches each such card in a thread of its own while it shows per-card progress, reports
// to the driver's log through the boot-time check event, and restarts the computer when attaches
// ran and none failed.
//
// The gate (REG_DWORD values under the driver's Parameters key; one that cannot be read passes):
// WIN_ENABLE_CHECK_DRIVE 0, AUTO_ATTACH 0 or 2, or BYPASS_ECC not 0 end the program at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/native/native.h"

namespace bolverin {

// The program's entry: never returns (it ends its own process, status 0).
[[noreturn]] void NtProcessStartup(void* peb);

// The driver-private event message sent with PAV_IOCTL_BOOT_CHECK_EVENT.
struct boot_check_event {
    uint8_t level;      // 0 information, 1 warning, 2 error
    uint8_t zero[7];
    char text[248];     // NUL-terminated, at most 247 characters, not empty
};
static_assert(sizeof(boot_check_event) == 256);

constexpr uint8_t event_information = 0;
constexpr uint8_t event_warning = 1;
constexpr uint8_t event_error = 2;

// Request numbers (Linux-style) the program sends.
constexpr uint32_t PAV_IOCTL_GET_CHANNEL_COUNT = 0x80046800;
constexpr uint32_t PAV_IOCTL_GET_DEVICE_INFO = 0xC388681B;
constexpr uint32_t PAV_IOCTL_GET_PCI_LOCATION = 0x80186810;
constexpr uint32_t PAV_IOCTL_GET_STATUS = 0xC0286815;
constexpr uint32_t PAV_IOCTL_GET_FORMAT_INFO = 0xC030684D;
constexpr uint32_t PAV_IOCTL_ATTACH = 0x40046895;
constexpr uint32_t PAV_IOCTL_BOOT_CHECK_EVENT = 0xC1007702;

// The Windows control code of a request number (type letter as the device type, 0x800 + the
// number as the function, METHOD_NEITHER, the direction bits as the access), and the record's
// size to *size when given.
uint32_t ctl_code_of(uint32_t number, uint32_t* size = nullptr);
// The result a request's completion status gives (0, or a negated errno value; -5 for a status
// without a row).
int result_of_status(NTSTATUS status);

}  // namespace bolverin
