/*
 * Gives the card's NV data two hooks on the attach record of a running data device: the device's
 * written and read byte counts, read together under its counter lock, and the format's sector
 * capacity.
 */
#include "driver/block/blk_stats.h"

#include "driver/block/attach.h"
#include "driver/platform/kassert.h"

namespace {

void io_bytes(void* owner, ULONG64* written, ULONG64* read) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev* device = ((pav_blk*)owner)->device;
    *written = 0;
    *read = 0;
    // With no device attached yet, both counts are reported as 0.
    if (device != nullptr) {
        kpav_spin_lock(&device->counter_lock);
        *written = device->write_bytes;
        *read = device->read_bytes;
        kpav_spin_unlock(&device->counter_lock);
    }
}

ULONG64 format_sectors(void* owner) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const log_format_params& format = ((pav_blk*)owner)->format;
    // A sparse format reports 0 sectors; any other reports its capacity.
    return format.sparse ? 0 : format.capacity;
}

}  // namespace

const nvdata_attach_ops blk_nvdata_ops = {io_bytes, format_sectors};
