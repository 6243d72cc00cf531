#include "sim/disk/disk_class.h"

#include <cstring>
#include <memory>

#include "sim/kernel/kernel.h"
#include "sim/kmdf/control.h"

namespace sim::disk {
namespace {

// What the class driver puts in the SRBs it sends down.
constexpr ULONG srb_flags_data_in = 0x40;
constexpr ULONG srb_flags_data_out = 0x80;
constexpr ULONG ioctl_scsi_execute_in = 0x1B0047;
constexpr ULONG ioctl_scsi_execute_out = 0x1B004B;
constexpr ULONG ioctl_scsi_execute_none = 0x1B004F;
// The most one MDL of a transfer locks: an MDL's size field is 16 bits, a page 8 bytes of it.
constexpr ULONG most_locked = 16u << 20;

void put_be32(UCHAR* p, ULONG v) {
    p[0] = (UCHAR)(v >> 24);
    p[1] = (UCHAR)(v >> 16);
    p[2] = (UCHAR)(v >> 8);
    p[3] = (UCHAR)v;
}

ULONG be32(const UCHAR* p) {
    return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | p[3];
}

ULONG64 be64(const UCHAR* p) {
    return (ULONG64)be32(p) << 32 | be32(p + 4);
}

// What a completed SRB of `length` bytes means to the class driver.
NTSTATUS srb_result(NTSTATUS status, const SCSI_REQUEST_BLOCK& srb, ULONG length) {
    if (NT_SUCCESS(status) && srb.SrbStatus != SRB_STATUS_SUCCESS) {
        return STATUS_IO_DEVICE_ERROR;
    }
    if (NT_SUCCESS(status) && srb.DataTransferLength != length) {
        return STATUS_IO_DEVICE_ERROR;  // a short transfer is a failed one here
    }
    return status;
}

// One SRB of the disk class: `cdb` of `cdb_length` bytes, data at `data` inside `mdl`.
NTSTATUS send_srb(WDFDEVICE device, const UCHAR* cdb, UCHAR cdb_length, void* data, ULONG length, PMDL mdl,
                  bool in) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = cdb_length;
    std::memcpy(srb.Cdb, cdb, cdb_length);
    srb.SrbFlags = length == 0 ? 0 : in ? srb_flags_data_in : srb_flags_data_out;
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb.TimeOutValue = 60;
    ULONG_PTR information = 0;
    NTSTATUS status = sim::kmdf::internal_device_control(
        device, length == 0 ? ioctl_scsi_execute_none : in ? ioctl_scsi_execute_in : ioctl_scsi_execute_out, &srb, mdl, &information);
    return srb_result(status, srb, length);
}

// A buffer of the class driver's own, described by a locked MDL for the request's life.
struct locked {
    locked(void* address, ULONG length) : mdl(IoAllocateMdl(address, length, FALSE, FALSE, nullptr)) {
        if (mdl != nullptr) {
            MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
        }
    }
    ~locked() {
        if (mdl != nullptr) {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
    }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
    PMDL mdl;
};

NTSTATUS query_property(WDFDEVICE device, STORAGE_PROPERTY_ID id, void* out, ULONG length) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    ULONG_PTR information = 0;
    return sim::kmdf::kernel_device_control(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, length,
                                            &information);
}

}  // namespace

NTSTATUS probe_disk(WDFDEVICE device, disk_info* out) {
    *out = {};
    auto record = sim::kmdf::pdo_record_of(device);
    if (record.interfaces.empty()) {
        return STATUS_DEVICE_NOT_READY;  // not started: it offers no interface yet
    }
    out->name.assign(record.interfaces[0].begin(), record.interfaces[0].end());

    SCSI_ADDRESS address{};
    ULONG_PTR information = 0;
    NTSTATUS status = sim::kmdf::kernel_device_control(device, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address,
                                                       sizeof address, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    out->card = "dov" + std::to_string(address.TargetId);

    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    status = query_property(device, StorageAdapterProperty, &adapter, sizeof adapter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    out->max_transfer = adapter.MaximumTransferLength;
    out->alignment_mask = adapter.AlignmentMask;

    std::vector<UCHAR> descriptor(512, 0);
    status = query_property(device, StorageDeviceProperty, descriptor.data(), (ULONG)descriptor.size());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    STORAGE_DEVICE_DESCRIPTOR header;
    std::memcpy(&header, descriptor.data(), sizeof header);
    if (header.SerialNumberOffset != 0 && header.SerialNumberOffset < descriptor.size()) {
        const char* serial = (const char*)descriptor.data() + header.SerialNumberOffset;
        out->serial.assign(serial, strnlen(serial, descriptor.size() - header.SerialNumberOffset));
        while (!out->serial.empty() && out->serial.back() == ' ') {
            out->serial.pop_back();
        }
    }

    // READ CAPACITY(10), and (16) when the last block does not fit its answer.
    std::vector<UCHAR> answer(16, 0);
    locked lock(answer.data(), (ULONG)answer.size());
    UCHAR rc10[10] = {SCSIOP_READ_CAPACITY};
    status = send_srb(device, rc10, sizeof rc10, answer.data(), 8, lock.mdl, true);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 last = be32(answer.data());
    out->sector_size = be32(answer.data() + 4);
    if (last == 0xFFFFFFFFu) {
        // The extended answer: the last block in 64 bits, then the block size.
        UCHAR rc16[16] = {SCSIOP_READ_CAPACITY16, 0x10};
        put_be32(rc16 + 10, 12);
        status = send_srb(device, rc16, sizeof rc16, answer.data(), 12, lock.mdl, true);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        last = be64(answer.data());
        out->sector_size = be32(answer.data() + 8);
    }
    if (out->sector_size == 0 || out->max_transfer < out->sector_size) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    out->sectors = last + 1;
    // Whether the disk is write-protected, as the class driver asks for its clients: the
    // device-specific parameter of the mode parameter header. A disk that does not answer is taken
    // as writable (its writes then say what they meet).
    UCHAR sense[6] = {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 4, 0};
    if (NT_SUCCESS(send_srb(device, sense, sizeof sense, answer.data(), 4, lock.mdl, true))) {
        out->read_only = (answer[2] & 0x80) != 0;
    }
    return STATUS_SUCCESS;
}

std::vector<found_disk> find_disks(const std::vector<WDFDEVICE>& referenced_children) {
    std::vector<found_disk> out;
    for (WDFDEVICE device : referenced_children) {
        found_disk d{device, {}};
        if (NT_SUCCESS(probe_disk(device, &d.info))) {
            out.push_back(d);
        } else {
            sim::kmdf::device_release(device);
        }
    }
    return out;
}

Disk::Disk(WDFDEVICE device, const disk_info& info) : device_(device), info_(info) {}

Disk::~Disk() {
    sim::kmdf::device_release(device_);
}

bool Disk::removed() const {
    return sim::kmdf::device_removed(device_);
}

NTSTATUS Disk::read(ULONG64 offset, void* buffer, ULONG length) {
    return transfer(false, offset, buffer, length);
}

NTSTATUS Disk::write(ULONG64 offset, const void* buffer, ULONG length) {
    return transfer(true, offset, const_cast<void*>(buffer), length);
}

NTSTATUS Disk::transfer(bool write, ULONG64 offset, void* buffer, ULONG length) {
    const ULONG size = info_.sector_size;
    if (offset % size != 0 || length % size != 0 || offset > info_.bytes() || length > info_.bytes() - offset ||
        ((ULONG_PTR)buffer & info_.alignment_mask) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (removed()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Pieces of at most the adapter's transfer, whole sectors each, in MDLs of a size an MDL can
    // describe (each piece points into its MDL). The pieces of one MDL are sent together, as the
    // class driver sends a large request's transfer packets: they complete in any order, and the
    // span is done when all are. A failed piece fails the transfer (the first in order reported).
    const ULONG piece = info_.max_transfer / size * size;
    const ULONG per_mdl = most_locked / piece * piece;
    std::vector<SCSI_REQUEST_BLOCK> srbs;
    std::vector<sim::kmdf::internal_request> requests;
    for (ULONG done = 0; done < length;) {
        const ULONG span = length - done < per_mdl ? length - done : per_mdl;
        locked lock((UCHAR*)buffer + done, span);
        if (lock.mdl == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const ULONG count = (span + piece - 1) / piece;
        srbs.assign(count, SCSI_REQUEST_BLOCK{});
        requests.assign(count, sim::kmdf::internal_request{});
        for (ULONG i = 0; i < count; i++) {
            const ULONG at = done + i * piece;
            const ULONG now = length - at < piece ? length - at : piece;
            const ULONG64 lba = (offset + at) / size;
            const ULONG blocks = now / size;
            SCSI_REQUEST_BLOCK& srb = srbs[i];
            srb.Length = sizeof srb;
            srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
            UCHAR* cdb = srb.Cdb;
            if (lba + blocks <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
                cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
                put_be32(cdb + 2, (ULONG)lba);
                cdb[7] = (UCHAR)(blocks >> 8);
                cdb[8] = (UCHAR)blocks;
                srb.CdbLength = 10;
            } else {
                cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
                put_be32(cdb + 2, (ULONG)(lba >> 32));
                put_be32(cdb + 6, (ULONG)lba);
                put_be32(cdb + 10, blocks);
                srb.CdbLength = 16;
            }
            srb.SrbFlags = write ? srb_flags_data_out : srb_flags_data_in;
            srb.DataBuffer = (UCHAR*)buffer + at;
            srb.DataTransferLength = now;
            srb.TimeOutValue = 60;
            requests[i] = {write ? ioctl_scsi_execute_out : ioctl_scsi_execute_in, &srb, lock.mdl, 0, 0};
        }
        sim::kmdf::internal_device_control_all(device_, requests.data(), requests.size());
        for (ULONG i = 0; i < count; i++) {
            const ULONG at = done + i * piece;
            NTSTATUS status = srb_result(requests[i].status, srbs[i], length - at < piece ? length - at : piece);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        done += span;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Disk::flush() {
    if (removed()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    UCHAR cdb[10] = {SCSIOP_SYNCHRONIZE_CACHE};
    return send_srb(device_, cdb, sizeof cdb, nullptr, 0, nullptr, false);
}

NTSTATUS Disk::trim(ULONG64 offset, ULONG64 length) {
    if (offset > info_.bytes() || length > info_.bytes() - offset) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (removed()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    struct {
        DEVICE_MANAGE_DATA_SET_ATTRIBUTES header;
        UCHAR pad[4];
        DEVICE_DATA_SET_RANGE range;
    } record{};
    record.header.Size = sizeof record.header;
    record.header.Action = DeviceDsmAction_Trim;
    record.header.DataSetRangesOffset = offsetof(decltype(record), range);
    record.header.DataSetRangesLength = sizeof record.range;
    record.range.StartingOffset = (LONGLONG)offset;
    record.range.LengthInBytes = length;
    ULONG_PTR information = 0;
    return sim::kmdf::kernel_device_control(device_, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &record, sizeof record,
                                            nullptr, 0, &information);
}

}  // namespace sim::disk
