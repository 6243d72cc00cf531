// Partition records: references, the driver-wide list with its duplicate tests and its waiters,
// the per-card table, lookups and usage accounting.
#include "driver/volume/vsu.h"

#include <cstring>

#include "driver/block/bdev.h"
#include "driver/block/block_interface.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/memory.h"
#include "driver/platform/once.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu_internal.h"

namespace {

// Every partition of every card, for the identity and name duplicate tests; and the threads
// waiting for a partition to become unused.
struct vsu_globals {
    // list_lock guards the list of every partition. wait_lock guards the "unused" condition that
    // wait_unused sleeps on.
    kpav_spinlock list_lock;
    LIST_ENTRY list;
    kpav_spinlock wait_lock;
    kpav_cv unused;
};
vsu_globals globals;
volatile LONG globals_once = KPAV_ONCE_NOT_RUN;

void globals_init() {
    kpav_spinlock_init(&globals.list_lock, "vsu list");
    InitializeListHead(&globals.list);
    kpav_spinlock_init(&globals.wait_lock, "vsu waiters");
    kpav_cv_init(&globals.unused, "vsu unused");
}

vsu_globals* g() {
    // Every access goes through the run-once, so the locks and list are set up on first use from
    // whichever caller comes first.
    kpav_run_once(&globals_once, globals_init);
    return &globals;
}

}  // namespace

// ---- References

int vsu_get(vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Counted first, then the flag tested: whoever sets "going away" and then reads the count
    // either sees this reference or is seen here.
    InterlockedIncrement(&partition->refcount);
    if ((ReadAcquire(&partition->flags) & VSU_GOING_AWAY) != 0) {
        vsu_put(partition);
        return -KPAV_ENXIO;
    }
    return 0;
}

void vsu_put(vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Waiters are woken only by the last put on a partition marked going away. Broadcasting under
    // wait_lock means a waiter that saw a non-zero count under that lock is already asleep and
    // gets the wakeup.
    if (InterlockedDecrement(&partition->refcount) == 0 && (ReadAcquire(&partition->flags) & VSU_GOING_AWAY) != 0) {
        vsu_globals* gl = g();
        kpav_spin_lock(&gl->wait_lock);
        kpav_cv_broadcast(&gl->unused);
        kpav_spin_unlock(&gl->wait_lock);
    }
}

namespace vsu_detail {

void wait_unused(vsu* partition) {
    PAGED_CODE();
    vsu_globals* gl = g();
    // The flag is set before the count is read, so later vsu_get calls fail. The loop then ends
    // only when every reference taken before the flag has been put.
    InterlockedOr(&partition->flags, VSU_GOING_AWAY);
    kpav_spin_lock(&gl->wait_lock);
    while (ReadAcquire(&partition->refcount) != 0) {
        kpav_cv_timedwait(&gl->unused, &gl->wait_lock, KPAV_NO_TIMEOUT, false);
    }
    kpav_spin_unlock(&gl->wait_lock);
}

// ---- Records

vsu* record_alloc(vsu_card* card) {
    PAGED_CODE();
    auto* p = (vsu*)kpav_zalloc(sizeof(vsu), KPAV_TAG_ATO);
    if (p == nullptr) {
        return nullptr;
    }
    // The record starts with no slot and no descriptor sector (all ones). It takes its data device
    // and sector size from the card.
    p->index = VSU_NO_SLOT;
    p->descriptor_sector = ~0ull;
    p->card = card;
    p->card_device = card->data;
    p->sector_size = card->sector_size;
    ExInitializeFastMutex(&p->mutex);
    // The link starts out linked to itself, so list_leave works on a record that never entered the
    // list.
    InitializeListHead(&p->link);
    return p;
}

void record_free(vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_free(partition, KPAV_TAG_ATO);
}

int list_enter(vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    vsu_globals* gl = g();
    int rc = 0;
    // The scan and the insertion happen under one hold of the lock, so two records with the same
    // identity or name cannot both enter.
    kpav_spin_lock(&gl->list_lock);
    for (LIST_ENTRY* e = gl->list.Flink; e != &gl->list; e = e->Flink) {
        const vsu* other = CONTAINING_RECORD(e, vsu, link);
        // The identity test comes first: a record matching another in both identity and name fails
        // with -VSU_EDUPLICATE_ID.
        if (std::memcmp(other->identity, partition->identity, sizeof other->identity) == 0) {
            rc = -VSU_EDUPLICATE_ID;
            break;
        }
        // Names are compared only when the new record has one, so any number of unnamed records
        // may enter.
        if (partition->name[0] != 0 && std::strcmp(other->name, partition->name) == 0) {
            rc = -KPAV_EEXIST;
            break;
        }
    }
    if (rc == 0) {
        InsertTailList(&gl->list, &partition->link);
    }
    kpav_spin_unlock(&gl->list_lock);
    return rc;
}

void list_leave(vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    vsu_globals* gl = g();
    kpav_spin_lock(&gl->list_lock);
    if (!IsListEmpty(&partition->link)) {
        RemoveEntryList(&partition->link);
        // Re-linking the entry to itself makes a second call a no-op.
        InitializeListHead(&partition->link);
    }
    kpav_spin_unlock(&gl->list_lock);
}

// ---- The table

vsu_table* table_create() {
    PAGED_CODE();
    auto* t = (vsu_table*)kpav_zalloc(sizeof(vsu_table), KPAV_TAG_ATO);
    if (t == nullptr) {
        return nullptr;
    }
    ExInitializeFastMutex(&t->mutex);
    kpav_spinlock_init(&t->entries.lock, "vsu table");
    // The entries' slot pointer refers to the table's own slot array.
    t->entries.slots = t->slots;
    return t;
}

void table_free(vsu_table* table) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_free(table, KPAV_TAG_ATO);
}

void table_insert(vsu_table* table, vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&table->entries.lock);
    ULONG count = table->entries.count;
    ULONG at = 0;
    // Slots stay sorted by logical base, and a record whose base equals an existing one goes after
    // it. For example, with bases 0, 100 and 300, a new base of 100 lands at position 2.
    while (at < count && table->slots[at].base <= partition->logical_base) {
        at++;
    }
    // Entries are shifted from the end so that none is overwritten before it has been moved.
    for (ULONG i = count; i > at; i--) {
        table->slots[i] = table->slots[i - 1];
        table->partitions[i] = table->partitions[i - 1];
    }
    mdt_partition& slot = table->slots[at];
    slot.base = partition->logical_base;
    slot.length = partition->length;
    slot.state = partition->state;
    slot.used = 0;
    // The slot starts with no use of its own, and its usage refers to the partition's own counter.
    slot.usage = &partition->usage;
    table->partitions[at] = partition;
    table->entries.count = count + 1;
    table->length_sum += partition->length;
    if (partition->index < VSU_SLOTS) {
        // Bit `index` of slots_held marks a slot index in use. A record without a slot index below
        // VSU_SLOTS sets no bit.
        table->slots_held |= 1ull << partition->index;
    }
    kpav_spin_unlock(&table->entries.lock);
}

void table_remove(vsu_table* table, vsu* partition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&table->entries.lock);
    ULONG count = table->entries.count;
    for (ULONG at = 0; at < count; at++) {
        // A partition that is not in the table leaves every count unchanged.
        if (table->partitions[at] != partition) {
            continue;
        }
        for (ULONG i = at; i + 1 < count; i++) {
            table->slots[i] = table->slots[i + 1];
            table->partitions[i] = table->partitions[i + 1];
        }
        table->entries.count = count - 1;
        table->length_sum -= partition->length;
        if (partition->index < VSU_SLOTS) {
            table->slots_held &= ~(1ull << partition->index);
        }
        break;
    }
    kpav_spin_unlock(&table->entries.lock);
}

void set_state(vsu_table* table, vsu* partition, ULONG state) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&table->entries.lock);
    // The record and its slot in the table change under the same lock, so readers of the table
    // never see them disagree.
    partition->state = state;
    for (ULONG i = 0; i < table->entries.count; i++) {
        if (table->partitions[i] == partition) {
            table->slots[i].state = state;
        }
    }
    kpav_spin_unlock(&table->entries.lock);
}

void remove_and_free(vsu_table* table, vsu* partition) {
    PAGED_CODE();
    // The record is taken out of the list and the table before it is freed, so no lookup can reach
    // it afterwards.
    list_leave(partition);
    table_remove(table, partition);
    record_free(partition);
}

}  // namespace vsu_detail

// ---- Lookups

int vsu_find_by_devnum(ULONG number, vsu** out, vsu_table* table) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *out = nullptr;
    // The control interface names a partition by its device number, the slot index plus
    // PARTITION_DEVNUM_BASE; the disk shell by its slot index. The two never meet.
    if (number >= PARTITION_DEVNUM_BASE) {
        // For example, the partition in slot 3 has device number PARTITION_DEVNUM_BASE + 3, which
        // becomes 3 here.
        number -= PARTITION_DEVNUM_BASE;
    }
    int rc = -KPAV_ENOENT;
    kpav_spin_lock(&table->entries.lock);
    for (ULONG i = 0; i < table->entries.count; i++) {
        vsu* p = table->partitions[i];
        // Only an online partition on which a reference can be taken is returned. The caller then
        // owns that reference and must release it with vsu_put.
        if (p->index == number && p->state == VSU_ONLINE && vsu_get(p) == 0) {
            *out = p;
            rc = 0;
            break;
        }
    }
    kpav_spin_unlock(&table->entries.lock);
    return rc;
}

int vsu_find_next(ULONG64* cursor, vsu** out, vsu_table* table) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *out = nullptr;
    int rc = -KPAV_ENOENT;
    kpav_spin_lock(&table->entries.lock);
    for (ULONG i = 0; i < table->entries.count; i++) {
        vsu* p = table->partitions[i];
        // Because the table is sorted by base, the first online partition at or past the cursor is
        // the next one. The cursor moves to that partition's end: a partition at base 100 with
        // length 50 leaves it at 150.
        if (p->logical_base >= *cursor && p->state == VSU_ONLINE && vsu_get(p) == 0) {
            *out = p;
            *cursor = p->logical_base + p->length;
            rc = 0;
            break;
        }
    }
    kpav_spin_unlock(&table->entries.lock);
    if (rc != 0) {
        *cursor = ~0ull;
    }
    return rc;
}

int vsu_open_bdev(vsu* partition, bdev** out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *out = nullptr;
    bdev* device = partition->device;
    // Only an exposed partition with a device can be opened. Its open operation takes the data
    // device and a partition reference, which a release gives back.
    if ((ReadAcquire(&partition->flags) & VSU_EXPOSED) == 0 || device == nullptr) {
        return -KPAV_ENODEV;
    }
    int rc = device->ops->open != nullptr ? device->ops->open(device) : 0;
    if (rc == 0) {
        *out = device;
    }
    return rc;
}

int vsu_account_sectors(vsu_card* card, ULONG64 base, ULONG64 count, LONG64 delta) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    vsu_table* table = card->table;
    if (table == nullptr) {
        return -KPAV_ENXIO;
    }
    int rc = 0;
    kpav_spin_lock(&table->entries.lock);
    for (ULONG i = 0; i < table->entries.count; i++) {
        vsu* p = table->partitions[i];
        // The partition holding `base` is found without underflow, since the subtraction happens
        // only once base is at or past the partition's start.
        if (base < p->logical_base || base - p->logical_base >= p->length) {
            continue;
        }
        // When the partition holding base is not online, nothing is counted and 0 is returned.
        if (p->state != VSU_ONLINE) {
            break;
        }
        // The range must end inside the partition. With a base of 100 and a length of 50, a range
        // at 140 may span 10 sectors; 11 sectors gives -KPAV_EINVAL and leaves usage unchanged.
        if (count > p->logical_base + p->length - base) {
            rc = -KPAV_EINVAL;
        } else {
            InterlockedExchangeAdd64(&p->usage, delta);
        }
        break;
    }
    kpav_spin_unlock(&table->entries.lock);
    return rc;
}

void vsu_notify_bdevs(vsu_card* card, int event) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    vsu_table* table = card->table;
    if (table == nullptr) {
        return;
    }
    kpav_spin_lock(&table->entries.lock);
    for (ULONG i = 0; i < table->entries.count; i++) {
        bdev* device = table->partitions[i]->device;
        if (device != nullptr && device->block_ops != nullptr && device->block_ops->notify != nullptr) {
            // Each device's notify callback runs with the table's spin lock held.
            device->block_ops->notify(device, event);
        }
    }
    kpav_spin_unlock(&table->entries.lock);
}

void vsu_set_device(vsu* partition, bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    vsu_table* table = partition->card != nullptr ? partition->card->table : nullptr;
    if (table == nullptr) {
        partition->device = device;
        return;
    }
    kpav_spin_lock(&table->entries.lock);
    // The device pointer is set under the table lock, which also guards the loop in
    // vsu_notify_bdevs that reads it.
    partition->device = device;
    kpav_spin_unlock(&table->entries.lock);
}

void vsu_descriptor_of(const vsu* partition, bool deleted, vsu_descriptor* out) {
    std::memset(out, 0, sizeof *out);
    out->sector_size = partition->sector_size;
    std::memcpy(out->name, partition->name, sizeof out->name);
    // A deleted partition's descriptor keeps its name and identity but leaves its type zeroed.
    if (!deleted) {
        std::memcpy(out->type, partition->type, sizeof out->type);
    }
    std::memcpy(out->identity, partition->identity, sizeof out->identity);
    out->logical_base = partition->logical_base;
    out->length = partition->length;
    out->phys_min = partition->phys_min;
    out->phys_max = partition->phys_max;
    out->usage = (ULONG64)ReadNoFence64(&partition->usage);
    out->discard_mark = partition->discard_mark;
}
