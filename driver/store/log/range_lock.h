// Range locks of the data log: which logical sector ranges are in flight. The table is the
// pipeline's in-flight range table (data writes enter it as they queue); the log sizes it,
// queries it, and takes writes out of it when they complete.
#pragma once

#include "driver/pipeline/range_table.h"
#include "driver/platform/os.h"
#include "driver/platform/sync.h"

struct velkor_request;

constexpr ULONG LBA_RANGE_SLOTS = 4096;
constexpr ULONG64 LBA_RANGE_MIN_SLOT = 8188;  // sectors a slot covers at least

struct lba_range_locks {
    lba_range_table table;
};

// 4096 slots of capacity / 4096 sectors, halved until each covers at least 8188 sectors.
int datalog_range_table_init(lba_range_locks* locks, ULONG64 capacity);
void datalog_range_table_free(lba_range_locks* locks);

// Looks at every slot that can hold a range overlapping [start, start + count) and at the large
// list; among the overlapping ranges takes the one that starts lowest (ties: the longest).
// Returns 0 when none overlaps, else the overlapping length clipped to the request, with the
// distance from `start` to the overlap in *out_offset. Slot locks are taken one at a time.
ULONG64 lba_range_lock(lba_range_table* table, ULONG64 start, ULONG64 count, ULONG64* out_offset);
// Whether a range of a chain submitted at or before `submitted_us` (kpav_get_usecs at the submit)
// is still held: the completion that takes it out has not finished yet. Looks at every slot.
bool lba_range_held_since(lba_range_table* table, ULONG64 submitted_us);
// Takes every request of the chain that holds a range out of the table.
void lba_range_unlock(lba_range_table* table, velkor_request* head);
