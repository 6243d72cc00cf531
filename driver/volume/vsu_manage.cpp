// Partition management: creation with its placement, deletion, exposure as block devices and
// the kinfo directories.
#include <cstring>

#include "driver/block/bdev.h"
#include "driver/block/bio.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/uuid.h"
#include "driver/store/map/lrbtree_internal.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu_internal.h"

using namespace vsu_detail;

namespace {

// Rounds up to the next multiple of unit, with 0 meaning no rounding: value 10, unit 8 gives (10 +
// 7) / 8 * 8 = 16, while 16 stays 16 and value 10 with unit 0 stays 10.
ULONG64 round_up(ULONG64 value, ULONG64 unit) {
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// The sector boundary that partition starts are held to, read from the card's map; place treats 0
// as no rounding and check_range skips its alignment test when it is 0.
ULONG64 shard_span(const vsu_card* card) {
    return lrbtree_shard_span(card->mdt->map, 0);
}

// Automatic placement: the smallest gap that holds `*length` sectors (0: the largest gap, whose
// size becomes the length), gaps starting at the previous partition's end rounded up to the
// shard span, the tail up to the capacity included. 0, or -KPAV_ENOSPC when none fits.
int place(const vsu_card* card, ULONG64* base, ULONG64* length) {
    PAGED_CODE();
    const vsu_table* table = card->table;
    const ULONG64 span = shard_span(card);
    const ULONG64 capacity = logical_capacity(card);
    bool found = false;
    ULONG64 best_base = 0;
    ULONG64 best_size = 0;
    ULONG64 at = 0;
    // Runs count + 1 times: the extra pass uses the capacity as the end, so the tail after the
    // last partition is a candidate; the gap arithmetic treats entries as ordered by logical_base.
    for (ULONG i = 0; i <= table->entries.count; i++) {
        ULONG64 end = i < table->entries.count ? table->partitions[i]->logical_base : capacity;
        // A gap of zero, or one swallowed because rounding moved `at` past the next base, is
        // skipped.
        if (end > at) {
            ULONG64 size = end - at;
            // Largest-gap mode replaces only on a strictly larger gap and best-fit mode only on a
            // strictly smaller one, so ties keep the lower gap. With gaps of 100 and 40 sectors, a
            // request of 30 takes the 40 gap and a request of 0 takes the 100 gap.
            bool fits = *length == 0 ? (!found || size > best_size) : (size >= *length && (!found || size < best_size));
            if (fits) {
                found = true;
                best_base = at;
                best_size = size;
            }
        }
        if (i < table->entries.count) {
            const vsu* p = table->partitions[i];
            // With a span of 64, a partition at 0 of 100 sectors makes the next gap start at 128,
            // so every chosen base after the first is on a shard boundary.
            ULONG64 next = round_up(p->logical_base + p->length, span);
            // Taking the maximum keeps `at` from moving backwards.
            at = at > next ? at : next;
        }
    }
    // An empty table on a zero capacity, or a request larger than every gap, ends here.
    if (!found) {
        return -KPAV_ENOSPC;
    }
    *base = best_base;
    if (*length == 0) {
        *length = best_size;
    }
    return 0;
}

// Explicit placement: on the shard boundary, not touching or overlapping a partition.
int check_range(const vsu_card* card, ULONG64 base, ULONG64 length) {
    PAGED_CODE();
    const ULONG64 span = shard_span(card);
    // Only the start is checked against the span; the length may end anywhere.
    if (span != 0 && base % span != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: %s range %llu-%llu does not start on required boundary of %llu sectors.\n",
                   card->name, VP, base, base + length, span);
        return -KPAV_EINVAL;
    }
    const vsu_table* table = card->table;
    for (ULONG i = 0; i < table->entries.count; i++) {
        const vsu* p = table->partitions[i];
        // Half-open intervals: an existing partition at 0 of 100 sectors and a request at base 100
        // give 100 < 100 false, so directly adjacent ranges pass while any shared sector fails.
        if (base < p->logical_base + p->length && p->logical_base < base + length) {
            kpav_print(KPAV_CLASS_ERROR, "%s: %s range %llu-%llu overlaps existing %s.\n", card->name, VP, base,
                       base + length, VP);
            return -KPAV_EINVAL;
        }
    }
    int rc = vsu_check_capacity(card, length);
    if (rc != 0) {
        return rc;
    }
    // Written as a subtraction after checking base, so base + length cannot wrap: with capacity
    // 1000, base 900 and length 200, 200 > 100 gives -KPAV_ENOSPC.
    if (base > logical_capacity(card) || length > logical_capacity(card) - base) {
        return -KPAV_ENOSPC;
    }
    return 0;
}

// The partition's block device freed, once no notice can reach it.
void free_device(vsu* partition) {
    PAGED_CODE();
    // The pointer is taken first because vsu_set_device clears the partition's field, and the
    // device is freed only after the partition no longer refers to it.
    bdev* device = partition->device;
    vsu_set_device(partition, nullptr);
    bdev_free(&device);
}

}  // namespace

namespace vsu_detail {

// Under the partition mutex, VSU_EXPOSED makes a repeat call a no-op. A device left from an
// earlier failed attempt is reused rather than created again, and when the card does not expose
// disks the flag is set without a disk being exposed. The flag is set only on success, so a later
// call retries.
int expose(vsu_card* card, vsu* partition) {
    PAGED_CODE();
    int rc = 0;
    lock(&partition->mutex);
    if ((ReadAcquire(&partition->flags) & VSU_EXPOSED) == 0) {
        if (partition->device == nullptr) {
            rc = partition_bdev_create(partition);
        }
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to export %s %s block device.\n", card->name, VP, partition->name);
        } else {
            if (card->exposes_disks != 0) {
                rc = bdev_expose_disk(partition->device);
                kpav_print(KPAV_CLASS_NORMAL,
                           "%s: Exposing Virtual Partition %s of size %llu bytes with %llu sectors of %d bytes (%llu mapped).\n",
                           card->name, partition->name, partition->length * partition->sector_size, partition->length,
                           (int)partition->sector_size, (ULONG64)ReadNoFence64(&partition->usage));
            }
            if (rc == 0) {
                InterlockedOr(&partition->flags, VSU_EXPOSED);
            }
        }
    }
    unlock(&partition->mutex);
    return rc;
}

// Unless the card is going away, waits for the partition to be unused before taking its mutex.
// With a device that is exposed or whose hide failed, it hides and then frees; with a device that
// was never exposed it only frees; with no device it returns 0.
int unexpose(vsu* partition, ULONG flags) {
    PAGED_CODE();
    if ((flags & VSU_UNEXPOSE_GOING_AWAY) == 0) {
        wait_unused(partition);
    }
    int rc = 0;
    lock(&partition->mutex);
    LONG state = ReadAcquire(&partition->flags);
    if (partition->device != nullptr && ((state & VSU_EXPOSED) != 0 || (state & VSU_HIDE_FAILED) != 0)) {
        if ((state & VSU_HIDE_FAILED) != 0) {
            // The failed hide left the device unmarked although the system still has it: the
            // hide is asked for again, not taken as done.
            InterlockedOr(&partition->device->flags, BDEV_EXPOSED);
        }
        rc = bdev_hide_disk(partition->device, flags);
        if (rc == 0) {
            // The block device goes only once a hide has succeeded: the system may still use it.
            free_device(partition);
            InterlockedAnd(&partition->flags, ~(VSU_EXPOSED | VSU_HIDE_FAILED));
        } else {
            // The device is kept and the flag recorded, so the next call hides again instead of
            // treating the device as gone.
            InterlockedOr(&partition->flags, VSU_HIDE_FAILED);
        }
    } else if (partition->device != nullptr) {
        free_device(partition);
    }
    unlock(&partition->mutex);
    return rc;
}

// Returns 0 and creates nothing when the card has no kinfo directory. Otherwise it makes sure the
// shared "VP" directory exists and adds one directory named by the partition's UUID text. Any
// failure removes the whole partition directory, so no half-filled directory stays.
int kinfo_add(vsu_card* card, vsu* partition) {
    PAGED_CODE();
    vsu_table* table = card->table;
    if (card->kinfo_dir == nullptr) {
        return 0;
    }
    int rc = vsu_kinfo_init(card);
    if (rc != 0) {
        return rc;
    }
    char text[PAV_UUID_TEXT_SIZE];
    pav_uuid_unparse(partition->identity, text);
    rc = kinfo_create_dir(table->kinfo_dir, text, &partition->kinfo_dir);
    if (rc != 0) {
        return rc;
    }
    kinfo_node* dir = partition->kinfo_dir;
    // Each entry is exported as an 8-byte read-only value pointing at the live field, so readers
    // see current values without copying, and each field must be 8 bytes wide.
    const struct {
        const char* name;
        void* variable;
    } values[] = {
        {"phys_usage", (void*)&partition->usage},
        {"logical-base", &partition->logical_base},
        {"logical-len", &partition->length},
        {"phys_min_reserved_sectors", &partition->phys_min},
        {"phys_max_allowed_sectors", &partition->phys_max},
    };
    for (const auto& v : values) {
        rc = kinfo_create_value(dir, KINFO_UINT64, v.name, KINFO_MODE_RO, v.variable, 8, nullptr);
        if (rc != 0) {
            kinfo_remove(&partition->kinfo_dir);
            return rc;
        }
    }
    rc = kinfo_create_value(dir, KINFO_UINT32, "handle", KINFO_MODE_RO, &partition->index, 4, nullptr);
    if (rc != 0) {
        kinfo_remove(&partition->kinfo_dir);
    }
    return rc;
}

// Used before deletion so the directory's values stop pointing at a partition that is about to be
// freed.
void kinfo_drop(vsu* partition) {
    PAGED_CODE();
    if (partition->kinfo_dir != nullptr) {
        kinfo_remove(&partition->kinfo_dir);
    }
}

}  // namespace vsu_detail

// -KPAV_ENXIO without a table; 0 without a card directory or when "VP" already exists, so repeated
// calls create it only once.
int vsu_kinfo_init(vsu_card* card) {
    PAGED_CODE();
    vsu_table* table = card->table;
    if (table == nullptr) {
        return -KPAV_ENXIO;
    }
    if (card->kinfo_dir == nullptr || table->kinfo_dir != nullptr) {
        return 0;
    }
    return kinfo_create_dir(card->kinfo_dir, "VP", &table->kinfo_dir);
}

int vsu_create(vsu_card* card, vsu_create_record* request, vsu** out) {
    PAGED_CODE();
    *out = nullptr;
    request->index = VSU_NO_SLOT;
    vsu_table* table = card->table;
    if (table == nullptr) {
        return -KPAV_ENXIO;
    }
    // Only record version 0 is accepted.
    if (request->version > 0) {
        return -KPAV_EOPNOTSUPP;
    }
    // A sector size of 0 means the card's own; any other value must equal it.
    ULONG sector_size = request->sector_size != 0 ? request->sector_size : card->sector_size;
    if (vsu_type_number(request->type) == 0 || sector_size != card->sector_size) {
        return -KPAV_EINVAL;
    }
    bdev* data = card->data;
    // The type check is optional: only a data device with query_id can refuse a type, by returning
    // 0.
    if (data->ops->query_id != nullptr && data->ops->query_id(data, request->type) == 0) {
        return -KPAV_EOPNOTSUPP;
    }
    vsu* p = record_alloc(card);
    if (p == nullptr) {
        return -KPAV_ENOMEM;
    }
    std::memcpy(p->type, request->type, sizeof p->type);
    std::memcpy(p->identity, request->identity, sizeof p->identity);
    // The name is copied at the request's size and terminated at that index, so p->name must be at
    // least one byte longer than request->name.
    std::memcpy(p->name, request->name, sizeof request->name);
    p->name[sizeof request->name] = 0;
    p->phys_min = request->phys_min;
    p->phys_max = request->phys_max;
    p->length = request->length;
    // The record stays VSU_CREATING until discard and persist succeed.
    p->state = VSU_CREATING;

    lock(&table->mutex);
    int rc = 0;
    if (request->logical_base == VSU_AUTO_BASE) {
        // A length larger than what is left is refused as such, as the reservation would, before
        // the search for a gap that cannot hold it.
        rc = vsu_check_capacity(card, p->length);
        ULONG64 base = 0;
        ULONG64 length = p->length;
        if (rc == 0) {
            rc = place(card, &base, &length);
        }
        if (rc == 0 && length == 0) {
            rc = -KPAV_ENOSPC;
        }
        // Base and length are stored even on failure; the record is freed below in that case.
        p->logical_base = base;
        p->length = length;
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to allocate LBA space for new %s.\n", card->name, VP);
        }
    } else {
        p->logical_base = request->logical_base;
        // A partition of no sectors would hold a slot and a name for nothing.
        rc = p->length == 0 ? -KPAV_EINVAL : check_range(card, p->logical_base, p->length);
    }
    if (rc == 0) {
        rc = vsu_reserve_slot(card, p);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to allocate LBA space for new %s.\n", card->name, VP);
        }
    }
    if (rc != 0) {
        unlock(&table->mutex);
        record_free(p);
        return rc;
    }
    // Discard and persist run under the table mutex, and a failure of either removes the record
    // before the mutex is released, so no other table user sees a half-made partition.
    rc = bdev_discard_range(data, nullptr, p->logical_base, p->length, nullptr, nullptr, ~0ull, 1);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to clean %s region.\n", card->name, VP);
    } else {
        rc = persist(card, p, false);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Failed to persist new %s.\n", card->name, VP);
        }
    }
    if (rc != 0) {
        remove_and_free(table, p);
        unlock(&table->mutex);
        return rc;
    }
    InterlockedExchange64(&p->usage, 0);
    set_state(table, p, VSU_ONLINE);
    unlock(&table->mutex);
    // A kinfo failure only warns; vsu_expose_all adds the nodes later for an ONLINE partition that
    // has none.
    if (kinfo_add(card, p) != 0) {
        kpav_print(KPAV_CLASS_WARNING, "%s: Unable to create kinfo nodes for %s %s.\n", card->name, VP, p->name);
    }
    // On this path *out stays null and request->index stays VSU_NO_SLOT, and no reference is
    // taken, though the partition exists.
    rc = expose(card, p);
    if (rc != 0) {
        return rc;  // the partition stays, persisted; exposure can be retried
    }
    // The reference handed back through *out belongs to the caller.
    vsu_get(p);
    request->index = p->index;
    *out = p;
    return 0;
}

// The caller's reference is dropped on every path, including the early failures.
int vsu_delete(vsu* partition) {
    PAGED_CODE();
    vsu_card* card = partition->card;
    vsu_table* table = card != nullptr ? card->table : nullptr;
    if (table == nullptr) {
        vsu_put(partition);
        return -KPAV_ENXIO;
    }
    // The descriptor could not be rewritten: the partition would come back at the next attach
    // with its data discarded.
    if (card_read_only(card)) {
        vsu_put(partition);
        return -KPAV_EROFS;
    }
    lock(&table->mutex);
    vsu_put(partition);
    if (partition->state != VSU_ONLINE) {
        unlock(&table->mutex);
        return -KPAV_ENOENT;
    }
    // VSU_UNEXPOSE_GOING_AWAY is not passed, so unexpose waits for the partition to be unused
    // while the table mutex is held.
    int rc = unexpose(partition, VSU_UNEXPOSE_SURPRISE);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to offline %s prior to deletion. Error %d.\n", card->name, VP, rc);
        // VSU_GOING_AWAY is cleared, leaving the partition ONLINE as it was before the attempt.
        InterlockedAnd(&partition->flags, ~VSU_GOING_AWAY);
        unlock(&table->mutex);
        return rc;
    }
    kinfo_drop(partition);
    // The state changes under the mutex before the discard and persist run without it, so no other
    // caller finds the partition ONLINE meanwhile.
    set_state(table, partition, VSU_DELETING);
    unlock(&table->mutex);
    rc = bdev_discard_range(card->data, nullptr, partition->logical_base, partition->length, nullptr, nullptr, ~0ull, 1);
    if (rc == 0) {
        rc = persist(card, partition, true);
    }
    if (rc != 0) {
        // Left in state 4: detach writes it deleted; a load finds it and finishes the deletion.
        return rc;
    }
    set_state(table, partition, VSU_DELETED);
    lock(&table->mutex);
    // The slot is read first because remove_and_free frees the record.
    ULONG slot = partition->index;
    remove_and_free(table, partition);
    rc = release_slot(card, slot);
    unlock(&table->mutex);
    return rc;
}

// Only ONLINE partitions are exposed; a failure on one does not stop the others, and the last
// error is returned.
int vsu_expose_all(vsu_card* card) {
    PAGED_CODE();
    vsu_table* table = card->table;
    if (table == nullptr) {
        return -KPAV_ENXIO;
    }
    int result = 0;
    lock(&table->mutex);
    for (ULONG i = 0; i < table->entries.count; i++) {
        vsu* p = table->partitions[i];
        if (p->state != VSU_ONLINE) {
            continue;
        }
        if (p->kinfo_dir == nullptr) {
            kinfo_add(card, p);
        }
        int rc = expose(card, p);
        if (rc != 0) {
            result = rc;
        }
    }
    unlock(&table->mutex);
    return result;
}

// Every partition is unexposed whatever its state, with VSU_UNEXPOSE_SURPRISE always set. A
// missing table returns 0 here, unlike vsu_expose_all, and the last error is returned.
int vsu_unexpose_all(vsu_card* card, bool going_away, bool forced) {
    PAGED_CODE();
    vsu_table* table = card->table;
    if (table == nullptr) {
        return 0;
    }
    ULONG flags = (going_away ? VSU_UNEXPOSE_GOING_AWAY : 0) | (forced ? VSU_UNEXPOSE_FORCED : 0) | VSU_UNEXPOSE_SURPRISE;
    int result = 0;
    lock(&table->mutex);
    for (ULONG i = 0; i < table->entries.count; i++) {
        int rc = unexpose(table->partitions[i], flags);
        if (rc != 0) {
            result = rc;
        }
    }
    unlock(&table->mutex);
    return result;
}
