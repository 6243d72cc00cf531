// The partition device's block device-control requests, and its in-kernel request entry.
#include "driver/block/block_interface.h"
#include "driver/card/card_ops.h"
#include "driver/card/pipeline_device.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/memory.h"
#include "driver/platform/version.h"
#include "driver/store/io/bdev_data.h"
#include "driver/store/io/bdev_ioctl_internal.h"
#include "driver/store/log/nvdata.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu.h"

namespace {

// Both the request handlers and the kernel entry find the partition's record through the device's
// owner, which partition_bdev_create sets to the vsu.
vsu* partition_of(bdev* device) {
    return (vsu*)device->owner;
}

// The partition's use of physical space.
int usage(bdev* device, void* record, bool user) {
    partition_usage_record r;
    int rc = bdev_record_in(&r, record, sizeof r, user);
    if (rc != 0) {
        return rc;
    }
    if (r.version != 1) {
        return -KPAV_EINVAL;
    }
    vsu* partition = partition_of(device);
    if (partition->card_device == nullptr) {
        return -KPAV_ENODEV;
    }
    r.used = (ULONG64)ReadNoFence64(&partition->usage);
    r.sector_count = partition->length;
    r.phys_min = partition->phys_min;
    r.phys_max = partition->phys_max;
    return bdev_record_out(record, &r, sizeof r, user);
}

int describe(bdev* device, void* record) {
    partition_description_record r;
    // Only the version word is read from the caller. Zeroing first is what leaves every reserved
    // byte zero, and also the name fields past their text.
    RtlZeroMemory(&r, sizeof r);
    int rc = bdev_record_in(&r.version, record, sizeof r.version, true);
    if (rc != 0) {
        return rc;
    }
    vsu* partition = partition_of(device);
    RtlCopyMemory(r.type, partition->type, sizeof r.type);
    RtlCopyMemory(r.identity, partition->identity, sizeof r.identity);
    r.sector_count = partition->length;
    r.sector_size = partition->sector_size;
    bdev_copy_text(r.name, sizeof r.name, partition->name);
    const char* card = device->channel != nullptr ? channel_name(device->channel) : nullptr;
    bdev_copy_text(r.card_name, sizeof r.card_name, card);
    // The interface state is the value KPAV_BLOCK_WINDOWS_DISK only while the device has block
    // operations installed; it is 0 otherwise.
    r.interface_state = device->block_ops != nullptr ? (ULONG)KPAV_BLOCK_WINDOWS_DISK : 0u;
    r.phys_min = partition->phys_min;
    r.phys_max = partition->phys_max;
    r.logical_base = partition->logical_base;
    return bdev_record_out(record, &r, sizeof r, true);
}

// The capability query of a kernel caller: the record must hold the answer for its id count
// (the default list when 0).
int kernel_capabilities(bdev* device, void* record) {
    // The record is read as 32-bit words: word 2 is the id count and word 3 is the room the caller
    // gave. For the default count of 15, the room needed is ((16 / 2) + 15 + 4) * 8 = 216 bytes.
    // For a count of 3 it is (2 + 3 + 4) * 8 = 72 bytes. Too little room gives -KPAV_EAGAIN before
    // the shared handler runs.
    auto* header = (const ULONG*)record;
    ULONG64 n = header[2] != 0 ? header[2] : 15;
    ULONG64 needed = ((n + 1) / 2 + n + 4) * 8;
    if (header[3] < needed) {
        return -KPAV_EAGAIN;
    }
    return bdev_ioc_capabilities(device, record, false);
}

// The card's format information from its NV data (48 bytes): the NV data's answer.
int format_info(bdev* device, void* user_record) {
    UCHAR r[NV_FORMAT_INFO_BYTES];
    RtlZeroMemory(r, sizeof r);
    // A partition without a channel gets -KPAV_EPERM, but the zeroed record is still copied out. A
    // failed copy takes precedence over the NV data's result.
    int rc = device->channel != nullptr ? nvdata_format_info(device->channel, r) : -KPAV_EPERM;
    int copied = bdev_record_out(user_record, r, sizeof r, true);
    return copied != 0 ? copied : rc;
}

// The card's status (40 bytes) and the driver's information (1072 bytes), answered for the card
// that holds the partition as its control device answers them (the card's operations).
int card_record(bdev* device, ULONG code, void* user_record) {
    pipeline_device* card = device->channel != nullptr ? device->channel->card : nullptr;
    if (card == nullptr || card->ops == nullptr) {
        return -KPAV_EOPNOTSUPP;
    }
    ULONG bytes = code == PARTITION_IOC_STATUS ? CARD_STATUS_BYTES : CARD_DRIVER_INFO_BYTES;
    auto* r = (UCHAR*)kpav_zalloc(bytes, KPAV_TAG_VML);
    if (r == nullptr) {
        return -KPAV_ENOMEM;
    }
    // Only the status request reads the caller's record in first. The driver-information request
    // reads nothing in (0 bytes) and is filled from zero.
    int rc = bdev_record_in(r, user_record, code == PARTITION_IOC_STATUS ? bytes : 0, true);
    if (rc == 0) {
        rc = code == PARTITION_IOC_STATUS ? card->ops->status_record(card, r, bytes)
                                          : card->ops->driver_info_record(card, r, bytes);
    }
    if (rc == 0) {
        rc = bdev_record_out(user_record, r, bytes, true);
    }
    // The buffer is freed on every path once it has been allocated, whether the copy-in, the
    // card's answer or the copy-out failed.
    kpav_free(r, KPAV_TAG_VML);
    return rc;
}

}  // namespace

int partition_bdev_ioctl(bdev* device, ULONG code, void* user_record) {
    PAGED_CODE();
    // Each user request passes user = true, so its record is copied across the user boundary.
    // Codes not listed here fall through to the block device's common handler.
    switch (code) {
    case PARTITION_IOC_STATUS:
    case PARTITION_IOC_DRIVER_INFO:
        return card_record(device, code, user_record);
    case PARTITION_IOC_FORMAT_INFO:
        return format_info(device, user_record);
    case PARTITION_IOC_LEVEL: {
        ULONG64 level = PAV_INTERFACE_LEVEL;
        return bdev_record_out(user_record, &level, sizeof level, true);
    }
    case PARTITION_IOC_USAGE:
        return usage(device, user_record, true);
    case PARTITION_IOC_KERNEL_ENTRY:
        // The entry is a kernel address: of no use to a user process, which it would tell where
        // the driver lies in the kernel's memory.
        return -KPAV_EPERM;
    case BDEV_IOC_CAPABILITIES:
        return bdev_ioc_capabilities(device, user_record, true);
    case BDEV_IOC_IDENTITY:
        return bdev_ioc_identity(device, user_record, true);
    case BDEV_IOC_EXTENTS:
        return bdev_ioc_extents(device, user_record, true);
    case PARTITION_IOC_DESCRIBE:
        return describe(device, user_record);
    default:
        return bdev_ioctl_common(device, code, user_record);
    }
}

// Only the usage, mapped, capabilities and extents requests are served here, each with kernel
// records used in place (user = false). Every other code gets -KPAV_ENOTTY rather than going to
// the common handler.
int partition_ioctl_kernel(bdev* device, ULONG code, void* record) {
    PAGED_CODE();
    if (device == nullptr) {
        return -KPAV_EINVAL;
    }
    switch (code) {
    case PARTITION_IOC_USAGE:
        return usage(device, record, false);
    case BDEV_IOC_MAPPED:
        return bdev_ioc_mapped(device, record, false);
    case BDEV_IOC_CAPABILITIES:
        return kernel_capabilities(device, record);
    case BDEV_IOC_EXTENTS:
        return bdev_ioc_extents(device, record, false);
    default:
        return -KPAV_ENOTTY;
    }
}
