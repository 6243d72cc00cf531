// Control requests to a card of the machine and the format of a blank card through them, as a
// user's tool sends them.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "driver/control/control_codes.h"
#include "driver/shell/ioctl_code.h"
#include "tests/support/control_code.h"
#include "sim/machine/machine.h"

// Control request `number` (the Linux request number) to the open control device, with `record`
// as its input and output: the completion status.
inline NTSTATUS machine_control(sim::machine::Machine& m, WDFFILEOBJECT file, ULONG number, void* record) {
    ULONG code = 0;
    ULONG length = 0;
    pav_linux_to_ctl_code(number, &code, &length);
    ULONG_PTR information = 0;
    return m.device_control(file, code, record, length, length, &information);
}

// Writes the blank card's erase-block map, then formats it with `sectors` sectors of 512 bytes
// and the volume id `volume` (its 16 bytes; each card of a machine needs its own, which its
// partitions take) and waits (up to two minutes) for the format to end: "" or what failed.
inline std::string machine_format(sim::machine::Machine& m, WDFFILEOBJECT file, ULONG64 sectors, UCHAR volume = 0) {
    constexpr ULONG format_marker = 0xF0A3A73A;
    ULONG hold = 0;
    if (machine_control(m, file, PAV_IOCTL_SET_FLAG_4, &hold) != STATUS_SUCCESS) {
        return "the map's write hold is refused";
    }
    UCHAR request[56] = {};
    ULONG size = 512;
    ULONG type = 1;
    std::memcpy(request, &size, 4);
    std::memcpy(request + 4, &type, 4);
    std::memcpy(request + 8, &sectors, 8);
    std::memset(request + 16, volume, 16);
    request[33] = 1;
    if (machine_control(m, file, PAV_IOCTL_FORMAT, request) != STATUS_SUCCESS) {
        return "the format is refused";
    }
    ULONG id = 0;
    std::memcpy(&id, request + 52, 4);
    for (int i = 0; i < 120000; i++) {
        ULONG status[10] = {};
        if (machine_control(m, file, PAV_IOCTL_GET_STATUS, status) != STATUS_SUCCESS) {
            return "the status request fails";
        }
        if (status[1] == 1 && status[4] == format_marker && status[5] == id) {
            return status[6] == 0 ? "" : "the format failed (" + std::to_string((LONG)status[6]) + ")";
        }
        usleep(1000);
    }
    return "the format did not end";
}
