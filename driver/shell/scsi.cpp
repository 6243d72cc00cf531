// The child disks' requests: SCSI request blocks (internal device control) and the storage and
// disk device-control requests. Reads and writes become bios on the disk's block device, with
// the caller's pages handed to the card as they are when the buffer is 8-byte aligned and a
// bounce buffer otherwise; the bio's end completes the request.
//
// Disk requests run at PASSIVE_LEVEL (the disk devices' execution level): a flush waits for its
// bio, and taking a bio may wait for one.
#include "driver/block/bdev.h"
#include "driver/block/bio.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/sgl.h"
#include "driver/shell/disk.h"
#include "driver/store/io/bdev_data.h"

namespace {

// Pool tag of the bounce buffers: each kpav_alloc of a bounce buffer and its kpav_free in this
// file pass the same tag.
constexpr ULONG tag_bounce = kpav_tag("roi4");

// Serialises the mappings of callers' MDLs to system space.
KSPIN_LOCK mdl_mapping_lock = 0;
// The mapping failure is logged once in the driver's life.
volatile LONG mapping_failure_logged = 0;

// Resets the disk-transfer fields of the request's context, so a context that served an earlier
// transfer carries no stale bounce buffer, mapping or SRB into PdoMapRequestBuffer or
// PdoBioComplete. submit_transfer calls it before filling the fields and again on each failure
// after the bio is taken.
void clear_disk_fields(PAV_IO_REQUEST* context) {
    context->bounced = 0;
    context->is_read = 0;
    context->bounce = nullptr;
    context->mapped = nullptr;
    context->flag = FALSE;
    context->offset = 0;
    context->length = 0;
    context->srb = nullptr;
}

// The SRB's data as a piece of the request's MDL: its offset there, or -1 when the request has
// no MDL or the data does not lie inside what it describes.
LONG64 data_offset(WDFREQUEST request, const SCSI_REQUEST_BLOCK* srb) {
    // Example: an MDL starting at 0x10000 with 0x4000 bytes and DataBuffer at 0x11000 gives offset
    // 0x1000; 0x3000 bytes remain, so a transfer of 0x2000 fits, while one of 0x3800 returns -1.
    PMDL mdl = (PMDL)WdfRequestWdmGetIrp(request)->MdlAddress;
    if (mdl == nullptr) {
        return -1;
    }
    ULONG_PTR start = (ULONG_PTR)MmGetMdlVirtualAddress(mdl);
    ULONG_PTR data = (ULONG_PTR)srb->DataBuffer;
    // The first test keeps data - start from wrapping, and the length is compared with what
    // remains rather than added to the offset, so no sum can overflow.
    if (data < start || data - start > MmGetMdlByteCount(mdl) ||
        srb->DataTransferLength > MmGetMdlByteCount(mdl) - (data - start)) {
        return -1;
    }
    return (LONG64)(data - start);
}

// A read or write of the decoded command as a bio of the disk's block device.
NTSTATUS submit_transfer(PDO_CONTEXT* disk, WDFREQUEST request, PSCSI_REQUEST_BLOCK srb,
                         const pav_scsi_command* command) {
    PAGED_CODE();
    VSU_CONTEXT* vsu = disk->vsu;
    bdev* device = vsu != nullptr ? vsu->device : nullptr;
    // No block device, or a disk not yet exposed: not ready, and the SRB reports no bytes moved.
    if (device == nullptr || !vsu->exposed) {
        srb->DataTransferLength = 0;
        return STATUS_DEVICE_NOT_READY;
    }
    LONG64 offset = data_offset(request, srb);
    if (offset < 0) {
        srb->DataTransferLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    PAV_IO_REQUEST* context = PavGetRequestContext(request);
    clear_disk_fields(context);
    bio* b = nullptr;
    // Taking a bio may wait, which is one reason disk requests run at PASSIVE_LEVEL.
    if (device->pool == nullptr || bio_alloc(device->pool, device, &b) != 0 || b == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    const pav_disk_geometry* g = &disk->geometry;
    // These fields are read back through the request by PdoMapRequestBuffer and PdoBioComplete,
    // which reach it through the bio's callback_context.
    context->is_read = command->action == PAV_SCSI_READ;
    context->offset = (ULONG)offset;
    context->length = command->length;
    context->srb = srb;
    // Any address bit inside the disk's alignment mask sends the transfer through a bounce buffer;
    // with a mask of 7, a buffer ending in 0x4 is bounced and one ending in 0x8 is not.
    if (((ULONG_PTR)srb->DataBuffer & disk->alignment_mask) != 0) {
        context->bounced = 1;
        context->bounce = kpav_alloc(command->length, tag_bounce);
        if (context->bounce == nullptr) {
            // A passing shortage: the class driver may try again.
            bio_free_chain(b);
            clear_disk_fields(context);
            srb->DataTransferLength = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The command's LBA is in the disk's external sectors, the bio's base and count in internal
    // ones: LBA 16 of 512-byte sectors on 4096-byte internal sectors gives base 16 * 512 / 4096 =
    // 2, and 8192 bytes give a count of 2.
    b->base = command->lba * g->external_sector_size / g->internal_sector_size;
    b->count = command->length / g->internal_sector_size;
    b->callback = PdoBioComplete;
    b->callback_context = request;
    b->command = context->is_read ? BIO_READ : BIO_WRITE;
    // Builds the bio's scatter list from the caller's pages or the bounce buffer; it has to run
    // after context->bounced and the offset are set, since it chooses its path from them.
    if (PdoMapRequestBuffer(b->list, b) != 0) {
        // Nothing was submitted: the request fails as a shortage instead of claiming the data
        // moved.
        if (context->bounce != nullptr) {
            kpav_free(context->bounce, tag_bounce);
        }
        bio_free_chain(b);
        clear_disk_fields(context);
        srb->DataTransferLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int rc = bdev_submit_bio(b);
    if (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) {
        // Handed back for a retry: ended here, so the request completes (busy: the class driver
        // retries it).
        bio_end_handed_back(device, b, rc);
    }
    // Once submitted, the request belongs to the bio's end, which completes it; the caller must
    // not touch the request or the SRB after this return.
    return STATUS_PENDING;
}

// Lives on PdoFlush's stack; flush_end fills in the bio's error and wakes the waiter through the
// event.
struct flush_wait {
    KEVENT event;
    int error;
};

// The error is stored before the event is set, so PdoFlush reads it only after the flush's end has
// written it.
void flush_end(bio* first, ULONG64, int error) {
    auto* wait = (flush_wait*)first->callback_context;
    wait->error = error;
    KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Called from the core's bio layer step, so each load of the driver logs the mapping failure once
// again.
void PavDiskRequestsInit() {
    PAGED_CODE();
    InterlockedExchange(&mapping_failure_logged, 0);
}

namespace {

// The child disk whose queue presented the request.
PDO_CONTEXT* disk_of(WDFREQUEST request) {
    return PavGetPdoContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
}

}  // namespace

// Maps a transfer's data into the bio's scatter list: unbounced, the caller's MDL pages directly;
// bounced, the bounce buffer, after mapping the caller's MDL to system space so the data can be
// copied across. Returns 0, or -1 on any failure.
int PdoMapRequestBuffer(sgl* list, bio* b) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto request = (WDFREQUEST)b->callback_context;
    PAV_IO_REQUEST* context = PavGetRequestContext(request);
    PMDL mdl = (PMDL)WdfRequestWdmGetIrp(request)->MdlAddress;
    if (context->bounced == 0) {
        // The caller's pages as they are, from where this request's data begins in the MDL (a
        // piece of a larger transfer shares the MDL of the whole).
        return kpav_sgl_map_mdl_at(list, mdl, context->offset, context->length) == 0 ? 0 : -1;
    }
    KIRQL old;
    KeAcquireSpinLock(&mdl_mapping_lock, &old);
    // pav_mdl_mapping_flag adds the no-execute mapping flag on Windows 8 and later, as set by the
    // entry's pool-type step.
    PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | pav_mdl_mapping_flag);
    KeReleaseSpinLock(&mdl_mapping_lock, old);
    if (mapped == nullptr) {
        // InterlockedExchange returns the old value, so only the first failure since
        // PavDiskRequestsInit logs; later ones fail silently.
        if (InterlockedExchange(&mapping_failure_logged, 1) == 0) {
            PDO_CONTEXT* disk = disk_of(request);
            VSU_CONTEXT* vsu = disk->vsu;
            kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 6160,
                        "dov%d-%s: MmGetSystemAddressForMdlSafe failed. IOs failing due to lack of system "
                        "resources.\n",
                        vsu != nullptr && vsu->fdo != nullptr ? (int)vsu->fdo->card_number : 0,
                        vsu != nullptr ? vsu->identification.uuid : "");
        }
        return -1;
    }
    // Kept so PdoBioComplete can copy read data back into the caller's buffer.
    context->mapped = mapped;
    // A write's data is copied into the bounce buffer before the card reads it; a read's is copied
    // out only when the bio ends.
    if (context->is_read == 0) {
        RtlCopyMemory(context->bounce, (UCHAR*)mapped + context->offset, context->length);
    }
    return kpav_sgl_map_bytes(list, context->bounce, context->length) == 0 ? 0 : -1;
}

// Turns a negative errno into an NTSTATUS and the SRB status that goes with it. The SRB status
// stays invalid-request for every error except -KPAV_ENXIO, and any errno not listed maps to one
// fixed status.
NTSTATUS PavDiskErrnoToStatus(int error, UCHAR* srb_status) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    *srb_status = SRB_STATUS_INVALID_REQUEST;
    if (error >= 0) {
        *srb_status = SRB_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    switch (error) {
        case -KPAV_EROFS:
            return STATUS_MEDIA_WRITE_PROTECTED;
        case -KPAV_ENOTTY:
            return STATUS_INVALID_DEVICE_REQUEST;
        case -KPAV_EINVAL:
            return STATUS_INVALID_PARAMETER_12;
        case -KPAV_EBUSY:
            return STATUS_DEVICE_BUSY;
        case -KPAV_EFAULT:
            return STATUS_ACCESS_VIOLATION;
        case -KPAV_EACCES:
            return STATUS_ACCESS_DENIED;
        case -KPAV_ENOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        case -KPAV_EAGAIN:
            return STATUS_IO_TIMEOUT;
        case -KPAV_EBADF:
            return STATUS_UNRECOGNIZED_MEDIA;
        case -KPAV_ENXIO:
            *srb_status = SRB_STATUS_NO_DEVICE;
            return STATUS_NO_SUCH_DEVICE;
        case -KPAV_EIO:
            return STATUS_INVALID_DEVICE_STATE;
        case -KPAV_ENOENT:
            return STATUS_NOT_FOUND;
        case -KPAV_EPERM:
            return STATUS_DRIVER_INTERNAL_ERROR;
        case -KPAV_ENOSPC:
            return STATUS_DISK_FULL;  // a sparse disk whose card has no room left
        default:
            return (NTSTATUS)0xC0000122;
    }
}

// SRB status for a request completed synchronously; every status not listed, not-ready included,
// becomes invalid-request.
UCHAR PavSrbStatusOf(NTSTATUS status) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    switch (status) {
        case STATUS_SUCCESS:
            return SRB_STATUS_SUCCESS;
        case STATUS_INVALID_BLOCK_LENGTH:
            return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
        case STATUS_NO_SUCH_DEVICE:
        case (NTSTATUS)0xC021000B:
            return SRB_STATUS_NO_DEVICE;
        default:
            return SRB_STATUS_INVALID_REQUEST;
    }
}

// The end of a transfer's bio: copies a bounced read back, frees the bounce buffer, sets the SRB's
// status and completes the request with the bytes moved.
void PdoBioComplete(bio* first, ULONG64 bytes, int error) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto request = (WDFREQUEST)first->callback_context;
    PAV_IO_REQUEST* context = PavGetRequestContext(request);
    if (context->bounced != 0) {
        // Only a successful read with a system mapping is copied back; a failed read leaves the
        // caller's buffer untouched.
        if (context->is_read != 0 && error >= 0 && context->mapped != nullptr) {
            RtlCopyMemory((UCHAR*)context->mapped + context->offset, context->bounce, context->length);
        }
        kpav_free(context->bounce, tag_bounce);
        context->bounce = nullptr;
    }
    // Completion always runs at DISPATCH_LEVEL, whichever thread ends the bio; the old level is
    // restored afterwards.
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    UCHAR srb_status;
    NTSTATUS status = PavDiskErrnoToStatus(error, &srb_status);
    PSCSI_REQUEST_BLOCK srb = context->srb;
    if (srb != nullptr) {
        srb->SrbStatus = srb_status;
        // A failed transfer reports zero bytes in the SRB and in the request's information; a
        // successful one reports the bio's byte count.
        if (status != STATUS_SUCCESS) {
            srb->DataTransferLength = 0;
        }
    }
    WdfRequestCompleteWithInformation(request, status, status == STATUS_SUCCESS ? (ULONG_PTR)bytes : 0);
    if (old < DISPATCH_LEVEL) {
        KeLowerIrql(old);
    }
}

// A synchronous flush: an empty bio (base 0, count 0) is submitted and the caller waits for it
// without a timeout, which is why it needs PASSIVE_LEVEL.
NTSTATUS PdoFlush(PDO_CONTEXT* disk) {
    PAGED_CODE();
    VSU_CONTEXT* vsu = disk->vsu;
    bdev* device = vsu != nullptr ? vsu->device : nullptr;
    bio* b = nullptr;
    if (device == nullptr || device->pool == nullptr || bio_alloc(device->pool, device, &b) != 0 || b == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    flush_wait wait;
    KeInitializeEvent(&wait.event, SynchronizationEvent, FALSE);
    wait.error = 0;
    b->command = BIO_FLUSH;
    b->base = 0;
    b->count = 0;
    // The flush joins the channel's flush: it ends once what it follows is on the media, so a
    // cache synchronisation that succeeded survives a power cut.
    InterlockedOr(&b->flags, BIO_FLUSH_JOIN);
    b->callback = flush_end;
    b->callback_context = &wait;
    int rc = bdev_submit_bio(b);
    // Ended here, as in submit_transfer, so that flush_end still runs and the wait below returns.
    if (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) {
        bio_end_handed_back(device, b, rc);
    }
    NTSTATUS status = KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Any nonzero bio error becomes STATUS_UNSUCCESSFUL; the errno itself is not passed on.
    return wait.error != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Discards a range in pieces of at most PAV_DISCARD_CHUNK, marking every piece but the last with
// 1. With a chunk of C, a count of 2.5C goes as C, C and 0.5C, the last marked 0. Returns the
// first negative result or the last piece's.
int PdoDiscardRange(bdev* device, ULONG64 start, ULONG64 count) {
    PAGED_CODE();
    while (count > 0) {
        ULONG64 piece = count > PAV_DISCARD_CHUNK ? PAV_DISCARD_CHUNK : count;
        bool last = piece == count;
        int rc = bdev_discard_range(device, nullptr, start, piece, nullptr, nullptr, ~0ull, last ? 0 : 1);
        if (rc < 0 || last) {
            return rc;
        }
        start += piece;
        count -= piece;
    }
    return 0;
}

// Decodes the SRB's CDB: reads and writes go out as bios and usually return STATUS_PENDING,
// flushes wait for a flush bio, and every other command is answered by the decoder's own status
// and byte count.
NTSTATUS ScsiExecuteCdb(PDO_CONTEXT* disk, WDFREQUEST request, PSCSI_REQUEST_BLOCK srb, ULONG* returned) {
    PAGED_CODE();
    pav_scsi_command command;
    ScsiDecodeCdb(&disk->geometry, srb, &command);
    switch (command.action) {
        case PAV_SCSI_READ:
        case PAV_SCSI_WRITE: {
            NTSTATUS status = submit_transfer(disk, request, srb, &command);
            // Pending: the bio's end may already have completed the request, and the SRB is the
            // class driver's again.
            if (status != STATUS_PENDING) {
                *returned = srb->DataTransferLength;
            }
            return status;
        }
        case PAV_SCSI_FLUSH:
            // A flush moves no data.
            srb->DataTransferLength = 0;
            *returned = 0;
            if (disk->vsu == nullptr || !disk->vsu->exposed) {
                return STATUS_DEVICE_NOT_READY;
            }
            return PdoFlush(disk);
        default:
            if (srb->Cdb[0] == SCSIOP_MODE_SENSE && NT_SUCCESS(command.status) && disk->vsu != nullptr &&
                disk->vsu->device != nullptr && bdev_refuses_writes(disk->vsu->device)) {
                // The device-specific parameter's write-protect bit: the disk class driver tells
                // its clients the disk is read-only, rather than failing each write they send.
                ((UCHAR*)srb->DataBuffer)[2] |= 0x80;
            }
            // The decoder's byte count and status for commands answered in place.
            srb->DataTransferLength = command.returned;
            *returned = command.returned;
            return command.status;
    }
}

// SRBs arrive as internal device-control requests with the block in Arg1; all but a pending
// transfer complete here.
void PdoEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    PAGED_CODE();
    PDO_CONTEXT* disk = PavGetPdoContext(WdfIoQueueGetDevice(queue));
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    auto srb = (PSCSI_REQUEST_BLOCK)parameters.Parameters.Others.Arg1;
    if (srb == nullptr) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    NTSTATUS status;
    ULONG returned = 0;
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            status = ScsiExecuteCdb(disk, request, srb, &returned);
            break;
        case SRB_FUNCTION_CLAIM_DEVICE: {
            // The claim answer is the disk's WDM device object, written into the SRB's data
            // buffer.
            PDEVICE_OBJECT object = WdfDeviceWdmGetDeviceObject(disk->device);
            if (object != nullptr && srb->DataBuffer != nullptr) {
                *(PDEVICE_OBJECT*)srb->DataBuffer = object;
                status = STATUS_SUCCESS;
            } else {
                status = STATUS_UNSUCCESSFUL;
            }
            break;
        }
        // Release, shutdown and flush each flush the disk when it is exposed.
        case SRB_FUNCTION_RELEASE_DEVICE:
        case SRB_FUNCTION_SHUTDOWN:
        case SRB_FUNCTION_FLUSH:
            status = disk->vsu == nullptr || !disk->vsu->exposed ? STATUS_DEVICE_NOT_READY : PdoFlush(disk);
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    if (status == STATUS_PENDING) {
        return;  // the bio's end completes it
    }
    // A synchronous completion: the information is the SRB's DataTransferLength as the handler
    // left it.
    srb->SrbStatus = PavSrbStatusOf(status);
    WdfRequestCompleteWithInformation(request, status, srb->DataTransferLength);
}

// ---- Storage and disk device-control requests

namespace {

// Carries the block device through PavParseTrim's untyped context to trim_range.
struct trim_target {
    bdev* device;
};

// Called by PavParseTrim for each range it parses; each range is discarded in chunks.
int trim_range(void* context, ULONG64 start, ULONG64 count) {
    return PdoDiscardRange(((trim_target*)context)->device, start, count);
}

// Fills the identity reported by property queries. It starts zeroed, so without a card the
// firmware fields stay zero and both strings are empty.
void identity_of(PDO_CONTEXT* disk, pav_disk_identity* identity) {
    RtlZeroMemory(identity, sizeof *identity);
    identity->capacity_gb = disk->capacity_gb;
    identity->external_sector_size = disk->geometry.external_sector_size;
    identity->uuid = disk->vsu != nullptr ? disk->vsu->identification.uuid : "";
    identity->card_serial = "";
    pipeline_device* card = disk->vsu != nullptr && disk->vsu->fdo != nullptr ? disk->vsu->fdo->card : nullptr;
    if (card != nullptr) {
        identity->card_serial = card->adapter_serial;
        identity->fw_version = card->fw_version;
        identity->fw_revision = card->fw_build;
    }
    identity->write_aggregation = enable_write_aggregation != 0;
}

}  // namespace

// Storage and disk device-control requests of a child disk, each completed before return.
void PdoEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_length, size_t input_length,
                           ULONG code) {
    PAGED_CODE();
    PDO_CONTEXT* disk = PavGetPdoContext(WdfIoQueueGetDevice(queue));
    PVOID input = nullptr;
    PVOID output = nullptr;
    size_t in_length = 0;
    size_t out_length = 0;
    if (input_length != 0) {
        NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 0, &input, &in_length);
        // A buffer too small to retrieve is treated as absent, so each case below decides whether
        // a missing buffer is an error.
        if (status == STATUS_BUFFER_TOO_SMALL) {
            input = nullptr, in_length = 0;
        } else if (!NT_SUCCESS(status)) {
            WdfRequestCompleteWithInformation(request, status, 0);
            return;
        }
    }
    if (output_length != 0) {
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 0, &output, &out_length);
        if (status == STATUS_BUFFER_TOO_SMALL) {
            output = nullptr, out_length = 0;
        } else if (!NT_SUCCESS(status)) {
            WdfRequestCompleteWithInformation(request, status, 0);
            return;
        }
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            pav_disk_identity identity;
            identity_of(disk, &identity);
            status = PavQueryProperty(&identity, input, in_length, output, out_length, &information);
            break;
        }
        case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: {
            bdev* device = disk->vsu != nullptr ? disk->vsu->device : nullptr;
            if (input == nullptr) {
                status = STATUS_INVALID_PARAMETER;
            } else if (device == nullptr) {
                status = STATUS_DEVICE_NOT_READY;
            } else {
                trim_target target = {device};
                // PavParseTrim checks the ranges against the disk's internal sector size and count
                // and hands each one to trim_range.
                status = PavParseTrim(input, in_length, disk->geometry.internal_sector_size,
                                      disk->geometry.internal_count, trim_range, &target);
            }
            break;
        }
        case IOCTL_SCSI_GET_ADDRESS:
            if (output == nullptr || out_length < sizeof(SCSI_ADDRESS)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                auto* a = (SCSI_ADDRESS*)output;
                a->Length = sizeof(SCSI_ADDRESS);
                a->PortNumber = 0;
                // PathId comes from the win_scsi_bus_id parameter; target and LUN come from the
                // disk's address entries 1 and 2.
                a->PathId = (UCHAR)win_scsi_bus_id;
                a->TargetId = disk->address[1];
                a->Lun = disk->address[2];
                information = sizeof(SCSI_ADDRESS);
                status = STATUS_SUCCESS;
            }
            break;
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_MEDIA_TYPES:
        case IOCTL_STORAGE_GET_MEDIA_TYPES:
            // All three codes are answered with one DISK_GEOMETRY built from the capacity and
            // external sector size.
            if (output == nullptr || out_length < sizeof(DISK_GEOMETRY)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                PavFillGeometry(disk->geometry.capacity_bytes, disk->geometry.external_sector_size,
                                (DISK_GEOMETRY*)output);
                information = sizeof(DISK_GEOMETRY);
                status = STATUS_SUCCESS;
            }
            break;
        case IOCTL_SCSI_MINIPORT:
            if (input != nullptr && output != nullptr && out_length >= sizeof(SRB_IO_CONTROL)) {
                ((SRB_IO_CONTROL*)output)->ReturnCode = 6;
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else {
                status = STATUS_INVALID_PARAMETER;
            }
            break;
        // These codes succeed with no data.
        case 0x49400:
        case 0x66001B:
        case 0x66801B:
            status = STATUS_SUCCESS;
            break;
        case IOCTL_MOUNTDEV_LINK_DELETED:
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            status = STATUS_NOT_SUPPORTED;
            break;
        case 0x560030:
            status = STATUS_UNSUCCESSFUL;
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    // Every case completes here; the information is zero unless the case set it.
    WdfRequestCompleteWithInformation(request, status, information);
}
