// Partitions at attach and detach: the descriptors read back and checked, half-done deletions
// finished, the compatibility partition, free space cleaned, usage counted; and the descriptors
// written back at detach. The descriptor slots' media: persisting and releasing a slot.
#include <cstdio>
#include <cstring>

#include "driver/block/bdev.h"
#include "driver/block/bio.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/uuid.h"
#include "driver/store/io/bdev_data.h"
#include "driver/store/io/bdev_read.h"
#include "driver/store/log/datalog.h"
#include "driver/store/map/lrbtree.h"
#include "driver/volume/vsu_internal.h"

using namespace vsu_detail;

namespace {

// Steps of the usage walk: at most this many sectors per walk of the map.
constexpr ULONG64 USAGE_STEP = 0x2000000;

// A sector buffer the card's DMA reaches; NULL without memory.
UCHAR* sector_buffer(const vsu_card* card) {
    // One sector of the card's size, zero-filled; the caller frees it with the same tag.
    return (UCHAR*)kpav_zalloc(card->sector_size, KPAV_TAG_VML);
}

// The partition a checked descriptor describes, in the lists and the table: 0 or the list's
// duplicate error.
int enter_loaded(vsu_card* card, ULONG slot, const vsu_descriptor& d) {
    PAGED_CODE();
    vsu* p = record_alloc(card);
    if (p == nullptr) {
        return -KPAV_ENOMEM;
    }
    // A zero type marks a partition deleted on the media whose slot was not yet released; it is
    // entered with no length or physical minimum so it takes no space in the table's sum or in
    // overlap tests.
    bool deleted = vsu_type_is_zero(d.type);
    p->index = slot;
    p->state = deleted ? VSU_DELETED : VSU_ONLINE;
    std::memcpy(p->type, d.type, sizeof p->type);
    std::memcpy(p->identity, d.identity, sizeof p->identity);
    // The 32 name bytes may have no NUL; the record's name has 33 bytes, so index 32 always
    // terminates it.
    std::memcpy(p->name, d.name, sizeof d.name);
    p->name[sizeof d.name] = 0;
    p->sector_size = d.sector_size;
    p->logical_base = d.logical_base;
    p->length = deleted ? 0 : d.length;
    p->phys_min = deleted ? 0 : d.phys_min;
    p->phys_max = d.phys_max;
    p->usage = (LONG64)d.usage;
    p->discard_mark = d.discard_mark;
    p->descriptor_sector = VSU_SLOT_BASE + slot;
    // A deleted partition is on its way out: it takes part in no duplicate test.
    int rc = deleted ? 0 : list_enter(p);
    if (rc != 0) {
        record_free(p);
        return rc;
    }
    // Only after the list accepts it: a rejected record is freed here and never reaches the table.
    table_insert(card->table, p);
    return 0;
}

// An online partition whose range meets one already in the table.
bool overlaps_table(const vsu_table* table, const vsu_descriptor& d) {
    for (ULONG i = 0; i < table->entries.count; i++) {
        const vsu* p = table->partitions[i];
        // Zero-length ranges never overlap anything; otherwise two half-open ranges meet when each
        // starts before the other ends, e.g. [100, 300) and [250, 400) meet, [100, 300) and [300,
        // 400) do not.
        if (p->state == VSU_ONLINE && d.length != 0 && p->length != 0 && d.logical_base < p->logical_base + p->length &&
            p->logical_base < d.logical_base + d.length) {
            return true;
        }
    }
    return false;
}

// Step 2: every slot read and checked. 0, or the error that ends the load.
int read_descriptors(vsu_card* card, UCHAR* sector) {
    PAGED_CODE();
    const ULONG64 capacity = logical_capacity(card);
    for (ULONG slot = 0; slot < VSU_SLOTS; slot++) {
        // Slots are read in order, so a partition found in slot 5 is checked for overlap only
        // against slots 0 to 4 already entered.
        int rc = bdev_read_sync(card->data, VSU_SLOT_BASE + slot, 1, sector);
        if (rc != 0) {
            return rc;
        }
        vsu_descriptor_findings f;
        // The whole sector is handed to the decoder, which copies no more than the 144 descriptor
        // bytes.
        vsu_descriptor_decode(sector, card->sector_size, card->sector_size, capacity, &f);
        if (f.verdict == VSU_DESC_EMPTY) {
            continue;
        }
        if (f.verdict == VSU_DESC_BAD_MAGIC) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Corrupt %s descriptor block %llu: invalid magic.\n", card->name, VP,
                       (ULONG64)slot);
            return -KPAV_EINVAL;
        }
        // A newer descriptor only forces read-only; the checks below still decide whether the load
        // goes on.
        if (f.too_new) {
            kpav_print(KPAV_CLASS_WARNING, "%s: %s descriptor too new (%d) for this software.  Attaching read-only.\n",
                       card->name, VP, (int)f.fields.version);
            set_read_only(card);
        }
        if (f.verdict == VSU_DESC_BAD_SIZE) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Corrupt %s descriptor block %llu: invalid size.\n", card->name, VP,
                       (ULONG64)slot);
            return -KPAV_EINVAL;
        }
        if (f.verdict == VSU_DESC_UNKNOWN_TYPE) {
            char text[PAV_UUID_TEXT_SIZE];
            pav_uuid_unparse(f.fields.type, text);
            kpav_print(KPAV_CLASS_ERROR, "%s: Unknown %s type %s in descriptor at %llu\n", card->name, VP, text,
                       (ULONG64)slot);
            return -KPAV_EINVAL;
        }
        // A differing sector size comes with a valid verdict, so it must be tested before the
        // range verdict; the slot is skipped, not refused.
        if (f.sector_size_differs) {
            kpav_print(KPAV_CLASS_WARNING, "%s: Differing %s sector sizes not supported.  %s: %d device: %d.\n",
                       card->name, VP, VP, (int)f.fields.sector_size, (int)card->sector_size);
            kpav_print(KPAV_CLASS_WARNING, "%s: Not all %ss may be available.\n", card->name, VP);
            set_read_only(card);
            continue;
        }
        const vsu_descriptor& d = f.fields;
        if (f.verdict == VSU_DESC_BAD_RANGE) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Corrupt %s descriptor block %llu: invalid range.\n", card->name, VP,
                       (ULONG64)slot);
            return -KPAV_EINVAL;
        }
        // A deleted descriptor's range is not tested, since its partition enters with length 0.
        if (!vsu_type_is_zero(d.type) && overlaps_table(card->table, d)) {
            kpav_print(KPAV_CLASS_ERROR, "%s: %s range %llu-%llu overlaps existing %s.\n", card->name, VP,
                       d.logical_base, d.logical_base + d.length, VP);
            return -KPAV_EINVAL;
        }
        rc = enter_loaded(card, slot, d);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Step 3: each deleted partition's slot released and the partition removed.
int finish_deletions(vsu_card* card) {
    PAGED_CODE();
    vsu_table* table = card->table;
    // i advances only past partitions that are kept; after a removal the same index is looked at
    // again.
    for (ULONG i = 0; i < table->entries.count;) {
        vsu* p = table->partitions[i];
        if (p->state != VSU_DELETED) {
            i++;
            continue;
        }
        // The slot is released on the media before the record goes, so a failure leaves the
        // partition in the table and ends the load.
        int rc = release_slot(card, p->index);
        if (rc != 0) {
            return rc;
        }
        remove_and_free(table, p);
    }
    return 0;
}

// Step 4: a card without partitions gets one over its whole capacity.
int create_compatibility(vsu_card* card) {
    PAGED_CODE();
    // An unnamed data device gives the fallback name used both in the message and as the
    // partition's name.
    const char* data_name = card->data->name[0] != 0 ? card->data->name : "pav?";
    kpav_print(KPAV_CLASS_NORMAL, "%s: Device has no %ss.  Creating compatibility %s %s.\n", card->name, VP, VP,
               data_name);
    vsu* p = record_alloc(card);
    if (p == nullptr) {
        return -KPAV_ENOMEM;
    }
    std::memcpy(p->identity, card->identity, sizeof p->identity);
    // Type 1 for the normal capacity mode, type 2 for the extended mode.
    vsu_type_of(card->extended_mode != 0 ? 2 : 1, p->type);
    p->logical_base = 0;
    p->length = logical_capacity(card);
    // The physical limits are both the normal capacity, also in extended mode, where the length is
    // the extended capacity.
    p->phys_min = p->phys_max = card->capacity;
    std::snprintf(p->name, sizeof p->name, "%s", data_name);
    // The record is freed only on failure; on success the table owns it.
    int rc = vsu_reserve_slot(card, p);
    if (rc != 0) {
        record_free(p);
    }
    return rc;
}

// Step 5: gaps of the logical space no partition covers are discarded; so is the range of a
// partition whose discard mark lies ahead of the log.
int clean_free_space(vsu_card* card) {
    PAGED_CODE();
    vsu_table* table = card->table;
    const ULONG64 capacity = logical_capacity(card);
    ULONG64 at = 0;
    // One pass more than there are entries: the last pass handles the gap between the last
    // partition and the capacity.
    for (ULONG i = 0; i <= table->entries.count; i++) {
        // A base beyond the capacity is clipped so the discard never leaves the logical space.
        ULONG64 end = i < table->entries.count ? table->partitions[i]->logical_base : capacity;
        if (end > capacity) {
            end = capacity;
        }
        if (end > at) {
            int rc = bdev_discard_range(card->data, nullptr, at, end - at, nullptr, nullptr, ~0ull, 1);
            if (rc != 0) {
                return rc;
            }
        }
        if (i < table->entries.count) {
            const vsu* p = table->partitions[i];
            // at is the highest end seen so far, not the last one, so a partition inside an
            // earlier one cannot move it back. With capacity 1000 and partitions [100, 300) and
            // [500, 600), the discards are [0, 100), [300, 500) and [600, 1000).
            at = at > p->logical_base + p->length ? at : p->logical_base + p->length;
        }
    }
    pav_log* log = card->mdt->log;
    // With no append LEB the position is 0, so any nonzero discard mark counts as ahead of the
    // log.
    ULONG64 position = log->append_leb != PAV_NO_LEB ? log->lebs[log->append_leb].sequence << 24 : 0;
    for (ULONG i = 0; i < table->entries.count; i++) {
        vsu* p = table->partitions[i];
        // Only online partitions are discarded, and the mark is passed on to the discard.
        if (p->state == VSU_ONLINE && p->discard_mark > position) {
            int rc = bdev_discard_range(card->data, nullptr, p->logical_base, p->length, nullptr, nullptr,
                                        p->discard_mark, 1);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

}  // namespace

namespace vsu_detail {

bool card_read_only(const vsu_card* card) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Either the card's bit 0, set at run time, or the attach record's read-only state makes it
    // read-only.
    return (ReadAcquire(&card->read_only) & 1) != 0 || card->read_only_state == VSU_READ_ONLY_STATE;
}

void set_read_only(vsu_card* card) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_print(KPAV_CLASS_WARNING, "%s: Setting device %s to read-only\n", card->name, card->name);
    InterlockedOr(&card->read_only, 1);
    // The data device is switched too, so writes to it are refused and not only partition
    // management.
    auto* data = (bdev_data*)card->data->owner;
    data->read_only_switch |= 1;
}

int persist(vsu_card* card, vsu* partition, bool deleted) {
    PAGED_CODE();
    UCHAR* sector = sector_buffer(card);
    if (sector == nullptr) {
        return -KPAV_ENOMEM;
    }
    vsu_descriptor d;
    vsu_descriptor_of(partition, deleted, &d);
    vsu_descriptor_encode(&d, sector, card->sector_size);
    // The buffer is freed whatever the write's result.
    int rc = datalog_internal_write(card->data, VSU_SLOT_BASE + partition->index, nullptr, sector);
    kpav_free(sector, KPAV_TAG_VML);
    return rc;
}

int release_slot(vsu_card* card, ULONG slot) {
    PAGED_CODE();
    return bdev_discard_range(card->data, nullptr, VSU_SLOT_BASE + slot, 1, nullptr, nullptr, ~0ull, 1);
}

int count_usage(vsu_card* card, vsu* partition) {
    PAGED_CODE();
    ULONG64 mapped = 0;
    const ULONG64 base = partition->logical_base;
    // Each pass skips to the next mapped sector, then counts at most USAGE_STEP sectors from
    // there; the counts add up in mapped across passes.
    for (ULONG64 at = 0; at < partition->length;) {
        // Unmapped stretches are passed in one walk: a sparse partition's span holds millions of
        // steps, nearly all of them empty.
        lrbtree_range range{};
        lrbtree_lookup next{};
        int rc = lrbtree_enumerate(card->mdt->map, &range, &lrbtree_find_data, &next, 0, base + at,
                                   base + partition->length);
        // 0 from the find walk means no mapped sector in the rest of the range; -KPAV_EAGAIN means
        // one was found and next holds its start.
        if (rc == 0) {
            break;  // nothing mapped in the rest
        }
        if (rc != -KPAV_EAGAIN) {
            return rc;
        }
        at = next.start - base;
        // The step is clipped at the partition's end: with 0x100 sectors left the last walk counts
        // 0x100, not USAGE_STEP.
        ULONG64 step = partition->length - at < USAGE_STEP ? partition->length - at : USAGE_STEP;
        rc = lrbtree_enumerate(card->mdt->map, &range, &lrbtree_count_mapped, &mapped, 0, base + at, base + at + step);
        if (rc != 0) {
            return rc;
        }
        at += step;
    }
    // The usage is replaced, not added to, so a recount gives the same figure.
    InterlockedExchange64(&partition->usage, (LONG64)mapped);
    return 0;
}

}  // namespace vsu_detail

int vsu_check_capacity(const vsu_card* card, ULONG64 length) {
    const vsu_table* table = card->table;
    const ULONG64 capacity = logical_capacity(card);
    // Comparing with capacity - length_sum avoids the sum wrapping: with capacity 1000, a sum of
    // 800 and a length of 300, 300 > 200 refuses; a sum already above the capacity refuses any
    // length.
    if (table->length_sum > capacity || length > capacity - table->length_sum) {
        kpav_print(KPAV_CLASS_ERROR, "%s: %s would exceed available capacity: (desired: %llu reserved: %llu total: %llu).\n",
                   card->name, VP, length, table->length_sum, capacity);
        return -KPAV_EFBIG;
    }
    return 0;
}

int vsu_reserve_slot(vsu_card* card, vsu* partition) {
    PAGED_CODE();
    vsu_table* table = card->table;
    int capacity_rc = vsu_check_capacity(card, partition->length);
    if (capacity_rc != 0) {
        return capacity_rc;
    }
    // The first slot that is neither held by a partition nor mapped in the forward map.
    ULONG slot = VSU_NO_SLOT;
    // A slot must be free in the table and have nothing mapped; an error from the count skips the
    // slot instead of failing.
    for (ULONG s = 0; s < VSU_SLOTS && slot == VSU_NO_SLOT; s++) {
        if ((table->slots_held & (1ull << s)) != 0) {
            continue;
        }
        ULONG64 mapped = 0;
        lrbtree_range range{};
        int rc = lrbtree_enumerate(card->mdt->map, &range, &lrbtree_count_mapped, &mapped, 0, VSU_SLOT_BASE + s,
                                   VSU_SLOT_BASE + s + 1);
        if (rc == 0 && mapped == 0) {
            slot = s;
        }
    }
    if (slot == VSU_NO_SLOT) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to reserve mdt for vsu.\n", card->name);
        return -KPAV_ENOSPC;
    }
    partition->index = slot;
    partition->descriptor_sector = VSU_SLOT_BASE + slot;
    // The default name uses the chosen slot, so it is set only after the slot is known.
    if (partition->name[0] == 0) {
        std::snprintf(partition->name, sizeof partition->name, "pav%uvp%u", (unsigned)card->number, (unsigned)slot);
    }
    // A partition being created keeps its creating state; any other becomes online.
    if (partition->state != VSU_CREATING) {
        partition->state = VSU_ONLINE;
    }
    int rc = list_enter(partition);
    if (rc != 0) {
        // On a duplicate the slot is handed back, so the caller sees the record as it was before
        // apart from its state and name.
        partition->index = VSU_NO_SLOT;
        partition->descriptor_sector = ~0ull;
        return rc;
    }
    table_insert(table, partition);
    return 0;
}

int vsu_load_all(vsu_card* card) {
    PAGED_CODE();
    // The table is set on the card before anything can fail, so vsu_unload_all finds and frees it
    // after any error below.
    card->table = table_create();
    if (card->table == nullptr) {
        return -KPAV_ENOMEM;
    }
    vsu_table* table = card->table;
    UCHAR* sector = sector_buffer(card);
    if (sector == nullptr) {
        return -KPAV_ENOMEM;
    }
    lock(&table->mutex);
    int rc = read_descriptors(card, sector);
    // Deletions are finished only on a writable card and not on a clean reattach, since releasing
    // a slot writes to the media.
    if (rc == 0 && !card_read_only(card) && (card->attach_flags & VSU_ATTACH_CLEAN) == 0) {
        rc = finish_deletions(card);
    }
    // A compatibility partition made now covers what the store maps already (its descriptor was
    // lost, or never written): its usage is counted below, also on a clean attach.
    vsu* created = nullptr;
    if (rc == 0 && table->entries.count == 0) {
        rc = create_compatibility(card);
        // The table was empty, so the new partition, if entered, is its only entry.
        created = rc == 0 && table->entries.count != 0 ? table->partitions[0] : nullptr;
    }
    unlock(&table->mutex);
    kpav_free(sector, KPAV_TAG_VML);
    if (rc != 0) {
        return rc;
    }
    // Writes and trims account their sectors to the partitions from now on.
    mdt_set_partitions(card->mdt, &table->entries);
    if ((card->attach_flags & VSU_ATTACH_CLEAN) != 0) {
        // A clean reattach neither cleans free space nor recounts usage: only a compatibility
        // partition made now is counted, its usage being otherwise unknown.
        return created != nullptr && created->state == VSU_ONLINE ? count_usage(card, created) : 0;
    }
    // Discarding writes to the media, so a read-only card skips it; usage is still counted.
    if (!card_read_only(card)) {
        rc = clean_free_space(card);
        if (rc != 0) {
            return rc;
        }
    }
    for (ULONG i = 0; i < table->entries.count; i++) {
        vsu* p = table->partitions[i];
        if (p->state == VSU_ONLINE) {
            rc = count_usage(card, p);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

int vsu_unload_all(vsu_card* card) {
    PAGED_CODE();
    vsu_table* table = card->table;
    if (table == nullptr) {
        return 0;
    }
    int failed = 0;
    // Accounting stops first, so no write or trim updates a partition while it is being freed.
    mdt_set_partitions(card->mdt, nullptr);
    lock(&table->mutex);
    while (table->entries.count != 0) {
        // The last entry is taken each time, so the loop ends when the table is empty.
        vsu* p = table->partitions[table->entries.count - 1];
        // A partition being deleted is written with a zero type, so the next load finishes its
        // deletion; deleted or slotless partitions and read-only cards write nothing.
        if (p->index < VSU_SLOTS && p->state != VSU_DELETED && !card_read_only(card)) {
            int rc = persist(card, p, p->state == VSU_DELETING);
            if (rc != 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Failed to persist %s %s (%d).\n", card->name, VP, p->name, rc);
                // Only the first failure is kept; the loop goes on and removes every partition.
                failed = failed != 0 ? failed : rc;
            }
        }
        // The kinfo entries go before the record is freed, since they refer to it.
        kinfo_drop(p);
        remove_and_free(table, p);
    }
    unlock(&table->mutex);
    if (table->kinfo_dir != nullptr) {
        kinfo_remove(&table->kinfo_dir);
    }
    table_free(table);
    card->table = nullptr;
    return failed;
}
