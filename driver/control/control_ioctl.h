// The control interface's entry for a card's requests: the Linux-style number and the caller's
// record as the device shell locked it (control_record.h). 0 or a negative errno:
// -KPAV_EINVAL for a number refused while the card's lock mode is held or while it runs in
// minimal mode (with the refusal's message), -KPAV_ENOTTY for a number that is not the card's
// (the shell then tries its driver-private requests).
//
// Requests are told apart by exact comparison in one table of {number, handler}
// (control_ioctl.cpp): those served here (the channel count, interface level, parameter count,
// version text, NV format bytes, raw-access holds, attach, detach, format, the map's requests),
// the handlers of control_handlers.h, partition_requests.h, device_requests.h, eb_requests.h,
// device_info.h and raw_nand_request.h. A number not in the table answers -KPAV_ENOTTY.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"
#include "driver/platform/os.h"

int Control_ioctl(pipeline_device* card, ULONG number, const control_record* record);

// What the attach, detach and format requests write back into their caller's record, for a tool
// to tell what the card says happened: the attach's and detach's flags word, the format's id word
// (at 52) when it is refused. Bit 31 marks the word as such an outcome (never a flags word or a
// format id); bits 16-23 the reason (the attach's attach_refusal, the detach's detach_save, the
// format's format_refusal); bits 0-15 the error behind it, a positive errno (0 none). An attach
// that attached and a detach that saved the metadata write the bit alone.
constexpr ULONG CONTROL_OUTCOME = 0x80000000u;
constexpr ULONG control_outcome(ULONG reason, int error) {
    return CONTROL_OUTCOME | (reason & 0xFF) << 16 | ((ULONG)(error < 0 ? -error : error) & 0xFFFF);
}

// The lock-mode operation (PAV_IOCTL_LOCK_MODE's 8-byte record: u32 operation at 0, u32 owner
// id at 4): 0 release, 1 take, 2 query, 3 clear. 0, -KPAV_EBUSY (taken already, or held for a
// query), -KPAV_EINVAL (an unknown operation, or a release of a lock not held once),
// -KPAV_EFAULT. Any operation that runs writes the owner id back at 4. PASSIVE_LEVEL.
int lock_mode_operation(pipeline_device* card, const control_record* record);

// PAV_IOCTL_HOLD (`take`) and PAV_IOCTL_RELEASE: the record's i32 must be 0 or below
// (-KPAV_EINVAL). A hold is refused with -KPAV_EBUSY while the data device has the card claimed;
// a release without a hold with -KPAV_EINVAL. PASSIVE_LEVEL.
int raw_access_hold(pipeline_device* card, bool take, const control_record* record);
