/*
 * Scans the log index of one erase block. The index record is read from the block's stride limit
 * and checked against the block, one buffer is sized per slot, and an asynchronous packet read is
 * issued for each index entry; each completion follows its record's next link, so a slot fills as
 * a chain. The scanning thread and the completions share the context's outstanding counter, which
 * starts at 1 and is guarded by the spin lock; the thread waits on the condition variable until
 * only that 1 is left. The first failure from either side is kept in first_error. A context comes
 * from eb_scan_create, is run through eb_scan_begin and is released by eb_scan_free.
 */
#include "driver/store/log/eb_scan.h"

#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/memory.h"
#include "driver/store/log/datalog.h"

namespace {

// Drops one outstanding read and wakes the scanning thread.
void drop_outstanding(eb_scan_context* context) {
    kpav_spin_lock(&context->lock);
    context->outstanding--;
    kpav_cv_broadcast(&context->cv);
    kpav_spin_unlock(&context->lock);
}

// The compare-exchange against 0 keeps only the first nonzero status; later failures are dropped,
// and a 0 status leaves the field unchanged.
void keep_first_error(eb_scan_context* context, int status) {
    InterlockedCompareExchange(&context->first_error, status, 0);
}

// Index kind EB_INDEX_KIND_EIGHTHS stores offsets in units of 8 bytes, so an entry offset of 512
// means byte 4096; the other kinds store bytes directly.
ULONG64 entry_bytes(const eb_scan_context* context, const eb_index_entry* entry) {
    const auto* index = (const eb_index_record*)context->index;
    return index->kind == EB_INDEX_KIND_EIGHTHS ? (ULONG64)entry->offset * 8 : entry->offset;
}

}  // namespace

int eb_scan_create(nand_dev* channel, eb_scan_context** out) {
    PAGED_CODE();
    *out = nullptr;
    auto* context = (eb_scan_context*)kpav_zalloc(sizeof(eb_scan_context), KPAV_TAG_MAL);
    if (context == nullptr) {
        return -KPAV_ENOMEM;
    }
    context->channel = channel;
    context->eb = EB_NONE;
    kpav_cv_init(&context->cv);
    kpav_spinlock_init(&context->lock);
    // One slot of size 0 allocates no buffer; it only gives the slot array a first entry.
    // eb_scan_free handles the half-built context on failure.
    if (eb_scan_resize(context, 1, 0) != 0) {
        eb_scan_free(context);
        return -KPAV_ENOMEM;
    }
    *out = context;
    return 0;
}

void eb_scan_free(eb_scan_context* context) {
    PAGED_CODE();
    if (context == nullptr) {
        return;
    }
    for (ULONG i = 0; i < context->slot_capacity; i++) {
        kpav_free_if(context->slots[i].buffer, KPAV_TAG_VML);
    }
    kpav_free_if(context->slots, KPAV_TAG_MAL);
    kpav_free_if(context->index, KPAV_TAG_MAL);
    kpav_free_if(context, KPAV_TAG_MAL);
}

// The slot array only grows and keeps the old slots with their buffers. A buffer is reallocated
// only when it is smaller than `size`, and every buffer is zeroed. On an allocation failure, slots
// already resized stay resized, the failed slot is left with size 0, and slot_size keeps its old
// value.
int eb_scan_resize(eb_scan_context* context, ULONG slots, ULONG size) {
    PAGED_CODE();
    if (slots > context->slot_capacity) {
        auto* grown = (eb_scan_slot*)kpav_zalloc(sizeof(eb_scan_slot) * slots, KPAV_TAG_MAL);
        if (grown == nullptr) {
            return -KPAV_ENOMEM;
        }
        if (context->slots != nullptr) {
            RtlCopyMemory(grown, context->slots, sizeof(eb_scan_slot) * context->slot_capacity);
            kpav_free_if(context->slots, KPAV_TAG_MAL);
        }
        context->slots = grown;
        context->slot_capacity = slots;
    }
    for (ULONG i = 0; i < context->slot_capacity; i++) {
        eb_scan_slot* slot = &context->slots[i];
        slot->owner = context;
        if (slot->size < size) {
            kpav_free_if(slot->buffer, KPAV_TAG_VML);
            slot->buffer = (UCHAR*)kpav_alloc(size, KPAV_TAG_VML);
            slot->size = slot->buffer != nullptr ? size : 0;
            if (slot->buffer == nullptr) {
                return -KPAV_ENOMEM;
            }
        }
        if (slot->buffer != nullptr) {
            RtlZeroMemory(slot->buffer, slot->size);
        }
    }
    context->slot_size = size;
    return 0;
}

int eb_scan_read_index(nand_dev* channel, UCHAR** index, USHORT eb, ULONG64* out_limit, bool retry) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr || ebinfo_get(channel, eb) == nullptr) {
        return -KPAV_EINVAL;
    }
    if (*index == nullptr) {
        *index = (UCHAR*)kpav_alloc(LOG_INDEX_RECORD_BYTES, KPAV_TAG_MAL);
        if (*index == nullptr) {
            return -KPAV_ENOMEM;
        }
    }
    // The index record sits at the block's stride limit. That limit also bounds every record read,
    // as checked in eb_scan_submit.
    ULONG64 limit = ebinfo_stride_limit(channel, eb, &table->layout);
    *out_limit = limit;
    media_address address{};
    address.eb = eb;
    address.offset = limit;
    int status = media_read_raw(channel, &address, *index, LOG_INDEX_RECORD_BYTES, retry ? REQ_RETRY : 0, nullptr,
                                nullptr, nullptr);
    if (status == PAV_ERASED_MEDIA) {
        return -KPAV_ENOENT;
    }
    if (status != 0) {
        return status;
    }
    return eb_index_record_check(*index, eb);
}

int eb_index_record_check(const UCHAR* index, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const auto* record = (const eb_index_record*)index;
    // The check word must equal EB_INDEX_CHECK_BASE plus this block's number, so an index read
    // from another block is rejected. Any mismatch reads as no index (-KPAV_ENOENT) rather than as
    // an error.
    if (record->opcode != EB_INDEX_OPCODE || record->check != EB_INDEX_CHECK_BASE + eb || record->kind >= 3 ||
        record->zero9[0] != 0 || record->zero9[1] != 0 || record->zero9[2] != 0 ||
        record->entry_count > EB_INDEX_ENTRIES || record->zero16 != 0) {
        return -KPAV_ENOENT;
    }
    return 0;
}

int eb_scan_begin(nand_dev* channel, USHORT eb, eb_scan_context* context, bool retry) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        return -KPAV_EINVAL;
    }
    context->channel = channel;
    context->eb = eb;
    int rc = eb_scan_read_index(channel, &context->index, eb, &context->limit, retry);
    if (rc != 0) {
        return rc;
    }
    const auto* index = (const eb_index_record*)context->index;
    if ((index->flags & EB_INDEX_UNUSABLE) != 0 || index->sectors_per_slot == 0) {
        return -KPAV_ENOENT;
    }
    // Each slot buffer holds sectors_per_slot sectors of the layout's sector size.
    rc = eb_scan_resize(context, index->slot_count, (ULONG)index->sectors_per_slot * table->layout.sector_size);
    if (rc != 0) {
        return rc;
    }
    info->scanned_records = (ULONG)index->slot_count * index->sectors_per_slot;
    return eb_scan_run(context);
}

int eb_scan_run(eb_scan_context* context) {
    PAGED_CODE();
    const auto* index = (const eb_index_record*)context->index;
    for (ULONG i = 0; i < context->slot_capacity; i++) {
        context->slots[i].count = index->slot_count;
        context->slots[i].records = 0;
    }
    InterlockedExchange(&context->first_error, 0);
    // The bias of 1 means that a completion's drop can bring the count back to 1 but never to 0
    // while submissions are still being made.
    context->outstanding = 1;
    int result = 0;
    for (ULONG i = 0; i < index->entry_count; i++) {
        // An entry with offset 0 is empty and issues no read.
        if (index->entries[i].offset == 0) {
            continue;
        }
        int rc = eb_scan_submit(context, &index->entries[i]);
        if (rc != 0) {
            // An entry the index cannot mean keeps its own error; a request that could not be
            // made ends the scan as no index.
            result = rc == -KPAV_EFAULT || rc == -KPAV_EINVAL ? rc : -KPAV_ENOENT;
            break;
        }
    }
    // The wait also happens after a failed submission, because reads already in flight still write
    // into the slots and the context.
    kpav_spin_lock(&context->lock);
    while (context->outstanding > 1) {
        kpav_cv_timedwait(&context->cv, &context->lock, KPAV_NO_TIMEOUT, false);
    }
    kpav_spin_unlock(&context->lock);
    if (result != 0) {
        return result;
    }
    LONG first = ReadAcquire(&context->first_error);
    if (first != 0) {
        return first;
    }
    for (ULONG i = 0; i < index->slot_count && i < context->slot_capacity; i++) {
        const eb_scan_slot* slot = &context->slots[i];
        // Every chained read overwrites its slot's buffer, so this checks the record left there,
        // which is the last one its chain read. That record must name this slot.
        if (slot->records != 0 && ((const eb_slot_record*)slot->buffer)->record_index != i) {
            return -KPAV_EINVAL;
        }
    }
    return 0;
}

int eb_scan_submit(eb_scan_context* context, const eb_index_entry* entry) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    const auto* index = (const eb_index_record*)context->index;
    eb_table* table = ebinfo_table(context->channel);
    const eb_layout& layout = table->layout;
    nand_dev* channel = context->channel;
    if (entry->slot >= index->slot_count || entry->slot >= context->slot_capacity || entry->sectors == 0 ||
        entry->sectors > index->sectors_per_slot) {
        return -KPAV_EINVAL;
    }
    // The low 16 bits give the bytes a packet delivers into the buffer. The high 16 bits give the
    // bytes it occupies on the media, which is what the end check below uses.
    ULONG packet_data = channel->geometry.packet_geometry_b & 0xFFFF;
    ULONG packet_raw = channel->geometry.packet_geometry_b >> 16;
    eb_scan_slot* slot = &context->slots[entry->slot];
    if (packet_data == 0 || (ULONG64)entry->sectors * packet_data > slot->size) {
        return -KPAV_EINVAL;
    }
    // The record must lie on the stride grid between the data start and the stride limit.
    ULONG64 offset = entry_bytes(context, entry);
    // Worked example: with data_start 4096 and stride 8192, offset 12288 passes because (12288 -
    // 4096) % 8192 == 0. Offset 16384 leaves 4096 and fails. A failing record also sets
    // EB_FLAG_GROOM_B on the block.
    if (offset < layout.data_start || offset + (ULONG64)entry->sectors * packet_raw > context->limit ||
        (layout.stride != 0 && (offset - layout.data_start) % layout.stride != 0)) {
        eb_info* info = ebinfo_get(channel, context->eb);
        if (info != nullptr) {
            InterlockedOr(&info->flags, EB_FLAG_GROOM_B);
        }
        return -KPAV_EFAULT;
    }
    kpav_spin_lock(&context->lock);
    // The counter goes up before the read is issued, so its completion cannot drop the count first
    // and release the waiting thread early.
    context->outstanding++;
    kpav_cv_broadcast(&context->cv);
    kpav_spin_unlock(&context->lock);
    media_address address{};
    address.eb = context->eb;
    address.offset = offset;
    int rc = media_read_packets_async(channel, &address, slot->buffer, entry->sectors, eb_scan_complete, nullptr, slot);
    // If the read was refused before it was queued, no completion will come, so the error is kept
    // here and the increment is undone.
    if (rc != 0) {
        keep_first_error(context, rc);
        drop_outstanding(context);
    }
    return rc;
}

void eb_scan_complete(velkor_request* head, ULONG64, ULONG64) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    auto* slot = (eb_scan_slot*)head->done_arg;
    eb_scan_context* context = slot->owner;
    int status = head->fail != 0 ? head->fail : head->chain_fail;
    if (status == 0) {
        eb_slot_record record;
        // The record is copied out first, because the next read in the chain may land in this same
        // buffer.
        RtlCopyMemory(&record, slot->buffer, sizeof record);
        slot->records++;
        // A slot holds at most one record per sector: a longer chain loops.
        const auto* index = (const eb_index_record*)context->index;
        // Worked example with sectors_per_slot 4: records 1 to 3 may chain onward. A fourth record
        // that still links further gives -KPAV_EINVAL. A chained submission raises outstanding
        // before this completion drops its own, so the waiter cannot wake in between.
        if (record.next.offset != 0 && slot->records < index->sectors_per_slot) {
            int rc = eb_scan_submit(context, &record.next);
            if (rc != 0) {
                keep_first_error(context, rc);
            }
        } else if (record.next.offset != 0) {
            keep_first_error(context, -KPAV_EINVAL);
        }
    } else {
        keep_first_error(context, status);
    }
    drop_outstanding(context);
}

ULONG eb_scan_record_total(const eb_scan_context* context) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const auto* index = (const eb_index_record*)context->index;
    // This counts the slot capacity, not the records actually read, and gives 0 when no index was
    // ever read.
    return index == nullptr ? 0 : (ULONG)index->slot_count * index->sectors_per_slot;
}

const eb_index_record* eb_scan_index(const eb_scan_context* context) {
    return (const eb_index_record*)context->index;
}

// This exposes the bytes after the index head as 64-bit words, with (LOG_INDEX_RECORD_BYTES -
// EB_INDEX_HEAD_BYTES) / 8 entries. Without an index it gives nullptr and a count of 0.
const ULONG64* eb_scan_ebi(const eb_scan_context* context, ULONG* out_count) {
    *out_count = context->index == nullptr ? 0 : (LOG_INDEX_RECORD_BYTES - EB_INDEX_HEAD_BYTES) / 8;
    return context->index == nullptr ? nullptr : (const ULONG64*)(context->index + EB_INDEX_HEAD_BYTES);
}

void ebread_addr_copy(eb_index_entry* to, const eb_index_entry* from) {
    to->slot = from->slot;
    to->sectors = from->sectors;
    to->offset = from->offset;
}
