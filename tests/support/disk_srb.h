// What a disk class driver sends a child disk, as the tests send it: SCSI request blocks whose
// data lies in the caller's buffer behind a locked MDL, and the command blocks of reads and
// writes.
#pragma once

#include <cstring>
#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/kmdf/control.h"
#include "sim/kmdf/wdf.h"

// A caller's buffer described by a locked MDL, as the disk stack hands it down.
struct locked_buffer {
    locked_buffer(void* address, ULONG length) {
        mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
    }
    ~locked_buffer() {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    locked_buffer(const locked_buffer&) = delete;
    locked_buffer& operator=(const locked_buffer&) = delete;
    PMDL mdl;
};

struct srb_result {
    NTSTATUS status;
    UCHAR srb_status;
    ULONG transfer;
    ULONG_PTR information;
};

// The command block of a read or write of `code` (READ/WRITE 10, 12 or 16) at `lba`, for
// `blocks` blocks (0: the field left 0, the transfer length alone says how much).
inline std::vector<UCHAR> cdb_rw(UCHAR code, ULONG64 lba, ULONG blocks = 0) {
    std::vector<UCHAR> c(code >= 0x80 && code < 0xA0 ? 16 : code >= 0xA0 ? 12 : 10, 0);
    c[0] = code;
    if (c.size() == 16) {
        for (int i = 0; i < 8; i++) c[2 + i] = (UCHAR)(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; i++) c[10 + i] = (UCHAR)(blocks >> (24 - 8 * i));
    } else if (c.size() == 12) {
        for (int i = 0; i < 4; i++) c[2 + i] = (UCHAR)(lba >> (24 - 8 * i));
        for (int i = 0; i < 4; i++) c[6 + i] = (UCHAR)(blocks >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 4; i++) c[2 + i] = (UCHAR)(lba >> (24 - 8 * i));
        c[7] = (UCHAR)(blocks >> 8);
        c[8] = (UCHAR)blocks;
    }
    return c;
}

// One SRB of `function` with `cdb` to `disk`, its data at `data` (inside `mdl`) of `length`
// bytes; waits for its completion.
inline srb_result send_srb(WDFDEVICE disk, UCHAR function, const std::vector<UCHAR>& cdb, void* data, ULONG length,
                           PMDL mdl) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = function;
    srb.CdbLength = (UCHAR)cdb.size();
    if (!cdb.empty()) std::memcpy(srb.Cdb, cdb.data(), cdb.size());
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb_result r{};
    r.status = sim::kmdf::internal_device_control(disk, 0, &srb, mdl, &r.information);
    r.srb_status = srb.SrbStatus;
    r.transfer = srb.DataTransferLength;
    return r;
}
