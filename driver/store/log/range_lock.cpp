/*
 * Answers queries on the pipeline's in-flight range table: it sizes the table's slots from the
 * device capacity, finds the in-flight range that starts lowest among those overlapping a request,
 * takes a completed chain's ranges out, and tells whether any range of a chain submitted early
 * enough is still held. Each query walks the slot lists one slot lock at a time, then reads the
 * large list under the table lock only when its count is nonzero. The answer can therefore be out
 * of date by the time it returns.
 */
#include "driver/store/log/range_lock.h"

#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/time.h"

namespace {

struct overlap {
    bool found;
    ULONG64 start;
    ULONG64 count;
};

// Ranges are half-open, and zero-length ones are skipped. A range replaces the best only by
// starting lower or, at the same start, by being longer. Example: for request [100, 200), the
// ranges [50, 150) and [120, 130) both overlap, and [50, 150) wins because 50 < 120.
void consider_list(LIST_ENTRY* list, kpav_spinlock* lock, ULONG64 start, ULONG64 end, overlap* best) {
    kpav_spin_lock(lock);
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
        const velkor_request* r = CONTAINING_RECORD(e, velkor_request, range_link);
        ULONG64 r_start = r->range_lba;
        ULONG64 r_end = r_start + r->range_count;
        if (r->range_count == 0 || r_end <= start || r_start >= end) {
            continue;
        }
        if (!best->found || r_start < best->start || (r_start == best->start && r->range_count > best->count)) {
            best->found = true;
            best->start = r_start;
            best->count = r->range_count;
        }
    }
    kpav_spin_unlock(lock);
}

}  // namespace

// Example: capacity 16,000,000 gives 16e6 / 4096 = 3906 (< 8188), then 2048 slots give 7812 (<
// 8188), then 1024 slots give 15625, which is enough. For a tiny capacity the slot count drops to
// 1 and the width is raised to 8188.
int datalog_range_table_init(lba_range_locks* locks, ULONG64 capacity) {
    PAGED_CODE();
    ULONG slots = LBA_RANGE_SLOTS;
    while (slots > 1 && capacity / slots < LBA_RANGE_MIN_SLOT) {
        slots /= 2;
    }
    ULONG64 width = capacity / slots;
    if (width < LBA_RANGE_MIN_SLOT) {
        width = LBA_RANGE_MIN_SLOT;
    }
    return lba_range_table_init(&locks->table, slots, width);
}

void datalog_range_table_free(lba_range_locks* locks) {
    PAGED_CODE();
    lba_range_table_free(&locks->table);
}

ULONG64 lba_range_lock(lba_range_table* table, ULONG64 start, ULONG64 count, ULONG64* out_offset) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (count == 0 || table->buckets == nullptr) {
        return 0;
    }
    ULONG64 end = start + count;
    if (end < start) {
        end = ~0ull;  // a range that runs past the last sector stops there
    }
    overlap best = {};
    // A range of at most 2048 sectors lies in the slot of its first sector: any that reaches
    // `start` began at most 2047 sectors before it.
    ULONG64 reach = start > LBA_RANGE_LARGE - 1 ? start - (LBA_RANGE_LARGE - 1) : 0;
    ULONG first = lba_range_bucket_of(table, reach);
    ULONG last = lba_range_bucket_of(table, end - 1);
    for (ULONG slot = first; slot <= last; slot++) {
        consider_list(&table->buckets[slot].list, &table->buckets[slot].lock, start, end, &best);
    }
    if (ReadNoFence(&table->large_count) != 0) {
        consider_list(&table->large, &table->lock, start, end, &best);
    }
    if (!best.found) {
        return 0;
    }
    // Clips the chosen range to the request. Example: best [50, 150) against request [100, 200)
    // gives from = 100 and to = 150, so the offset is 0 and the length returned is 50.
    ULONG64 from = best.start > start ? best.start : start;
    ULONG64 to = best.start + best.count < end ? best.start + best.count : end;
    *out_offset = from - start;
    return to - from;
}

// The chain is a circular ring through chain_link, and the do-while visits head first. Only
// members whose range_table is this table are removed.
void lba_range_unlock(lba_range_table* table, velkor_request* head) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    velkor_request* r = head;
    do {
        if (r->range_table == table) {
            lba_range_remove(table, r);
        }
        r = CONTAINING_RECORD(r->chain_link.Flink, velkor_request, chain_link);
    } while (r != head);
}

namespace {

// Stops at the first range whose chain head was submitted at or before submitted_us.
bool list_holds_older(LIST_ENTRY* list, kpav_spinlock* lock, ULONG64 submitted_us) {
    bool found = false;
    kpav_spin_lock(lock);
    for (LIST_ENTRY* e = list->Flink; e != list && !found; e = e->Flink) {
        const velkor_request* r = CONTAINING_RECORD(e, velkor_request, range_link);
        found = r->chain_head->submit_us <= submitted_us;
    }
    kpav_spin_unlock(lock);
    return found;
}

}  // namespace

bool lba_range_held_since(lba_range_table* table, ULONG64 submitted_us) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (table->buckets == nullptr) {
        return false;
    }
    // Every slot is scanned, because a submit time says nothing about which LBAs a chain holds.
    for (ULONG slot = 0; slot < table->bucket_count; slot++) {
        if (list_holds_older(&table->buckets[slot].list, &table->buckets[slot].lock, submitted_us)) {
            return true;
        }
    }
    return ReadNoFence(&table->large_count) != 0 && list_holds_older(&table->large, &table->lock, submitted_us);
}
