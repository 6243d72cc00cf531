/*
 * Serves the partition requests: each copies its fixed-size arguments from the caller's record
 * into a local buffer, then holds the card's attach record for the rest of the request through
 * held_store. Partitions are reached through the table only once partitions_loaded is set. A
 * lookup yields a partition with a reference, which every path drops with vsu_put or vsu_delete
 * before returning. Answers go back by copying the local buffer out over the record. The
 * reduced-write levels live in the attach record and are swapped atomically, with the device
 * updated only on a change.
 */
#include "driver/control/partition_requests.h"

#include "driver/volume/attach.h"
#include "driver/volume/bdev_partition.h"
#include "driver/block/bio.h"
#include "driver/volume/vsu.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"

namespace {

// The slot index plus PARTITION_DEVNUM_BASE, so slot 3 becomes 3 + PARTITION_DEVNUM_BASE; a
// partition with no slot answers 0.
ULONG devnum_of(const vsu* partition) {
    return partition->index != VSU_NO_SLOT ? partition->index + PARTITION_DEVNUM_BASE : 0;
}

// The attach record held for the request, released on every path.
class held_store {
  public:
    // The get may yield null when the card has no store; callers check get() and the destructor
    // puts only a record it took. Copying is deleted so that the record is put exactly once.
    explicit held_store(pipeline_device* card) : blk_(attach_control_get(card)) {}
    ~held_store() {
        if (blk_ != nullptr) {
            attach_control_put(blk_);
        }
    }
    held_store(const held_store&) = delete;
    held_store& operator=(const held_store&) = delete;
    pav_blk* get() const { return blk_; }

  private:
    pav_blk* blk_;
};

// The flag is read with acquire order, so a table pointer is used only after the flag shows the
// load finished; before that the answer is null.
vsu_table* table_of(pav_blk* blk) {
    return ReadAcquire(&blk->partitions_loaded) != 0 ? blk->partitions.table : nullptr;
}

// The online partition of device number `number` with a reference: 0, -6 without a table, or
// the lookup's error.
int find_partition(pav_blk* blk, ULONG number, vsu** out) {
    vsu_table* table = table_of(blk);
    if (table == nullptr) {
        return -KPAV_ENXIO;
    }
    return vsu_find_by_devnum(number, out, table);
}

}  // namespace

// Takes a 72-byte record and moves its fields into the zeroed create record: bytes 0–15 to 4,
// 48–63 to 20, 40–43 to 36, and 16–39 to 48–71, with the base left to the store. The device number
// is answered at 68; every other byte returns as the caller sent it.
int partition_create(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[72];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    held_store store(card);
    if (store.get() == nullptr) {
        return -KPAV_ENODEV;
    }
    auto* create = (vsu_create_record*)kpav_zalloc(sizeof(vsu_create_record), KPAV_TAG_VML);
    if (create == nullptr) {
        return -KPAV_ENOMEM;
    }
    auto* bytes = (UCHAR*)create;
    RtlCopyMemory(bytes + 4, r + 0, 16);
    RtlCopyMemory(bytes + 20, r + 48, 16);
    RtlCopyMemory(bytes + 36, r + 40, 4);
    create->logical_base = VSU_AUTO_BASE;
    RtlCopyMemory(bytes + 48, r + 16, 8);
    RtlCopyMemory(bytes + 56, r + 24, 8);
    RtlCopyMemory(bytes + 64, r + 32, 8);
    vsu* partition = nullptr;
    // The create record is freed whether or not creation succeeded; on success the partition comes
    // back with a reference.
    int rc = vsu_create(&store.get()->partitions, create, &partition);
    kpav_free(create, KPAV_TAG_VML);
    if (rc != 0) {
        return rc;
    }
    ULONG number = devnum_of(partition);
    vsu_put(partition);
    RtlCopyMemory(r + 68, &number, sizeof number);
    return control_copy_out(record, 0, r, sizeof r);
}

int partition_delete(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG number = 0;
    if (control_copy_in(record, 0, &number, sizeof number) != 0) {
        return -KPAV_EFAULT;
    }
    held_store store(card);
    if (store.get() == nullptr) {
        return -KPAV_ENODEV;
    }
    vsu* partition = nullptr;
    int rc = find_partition(store.get(), number, &partition);
    if (rc != 0) {
        return rc;
    }
    return vsu_delete(partition);  // drops the reference
}

// The record is 16 bytes: mode at 0, answered device number at 4, cursor at 8. Mode 0 continues
// from the caller's cursor through vsu_find_next; any other mode scans the table under its lock.
// The cursor comes back advanced in both cases.
int partition_find(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[16];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    held_store store(card);
    if (store.get() == nullptr) {
        return -KPAV_ENODEV;
    }
    vsu_table* table = table_of(store.get());
    if (table == nullptr) {
        return -KPAV_ENXIO;
    }
    ULONG mode;
    ULONG64 cursor;
    RtlCopyMemory(&mode, r, sizeof mode);
    RtlCopyMemory(&cursor, r + 8, sizeof cursor);
    vsu* found = nullptr;
    if (mode == 0) {
        int rc = vsu_find_next(&cursor, &found, table);
        if (rc != 0) {
            return rc;
        }
    } else {
        // In table order: the first online partition that starts at or after the end of those
        // passed and is not going away.
        kpav_spin_lock(&table->entries.lock);
        // Offline partitions, and those whose vsu_get fails, push passed_end to their end. For
        // example, A at 0 with length 100 offline gives passed_end 100, so B online at 50 with
        // length 30 is skipped, and its end of 80 leaves passed_end at 100.
        ULONG64 passed_end = 0;
        for (ULONG i = 0; i < table->entries.count && found == nullptr; i++) {
            vsu* p = table->partitions[i];
            if (p->state == VSU_ONLINE && p->logical_base >= passed_end && vsu_get(p) == 0) {
                found = p;
            } else if (p->logical_base + p->length > passed_end) {
                passed_end = p->logical_base + p->length;
            }
        }
        kpav_spin_unlock(&table->entries.lock);
        if (found == nullptr) {
            return -KPAV_ENOENT;
        }
        // The next search in this mode starts from the end of the partition found.
        cursor = found->logical_base + found->length;
    }
    ULONG number = devnum_of(found);
    vsu_put(found);
    RtlCopyMemory(r + 4, &number, sizeof number);
    RtlCopyMemory(r + 8, &cursor, sizeof cursor);
    return control_copy_out(record, 0, r, sizeof r);
}

int partition_wipe(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The record's first word is the device number; the 8 bytes are copied into a buffer that is
    // freed at once.
    auto* copy = (ULONG*)kpav_alloc(8, KPAV_TAG_VML);
    if (copy == nullptr) {
        return -KPAV_ENOMEM;
    }
    int rc = control_copy_in(record, 0, copy, 8);
    ULONG number = copy[0];
    kpav_free(copy, KPAV_TAG_VML);
    if (rc != 0) {
        return -KPAV_EFAULT;
    }
    held_store store(card);
    if (store.get() == nullptr) {
        return -KPAV_ENODEV;
    }
    vsu* partition = nullptr;
    rc = find_partition(store.get(), number, &partition);
    if (rc != 0) {
        return rc;
    }
    // The partition's whole logical range is discarded on the store's device while the partition
    // reference is still held.
    rc = bdev_discard_range(store.get()->device, nullptr, partition->logical_base, partition->length, nullptr,
                            nullptr, ~0ull, 1);
    vsu_put(partition);
    return rc;
}

int partition_pass(pipeline_device* card, ULONG number, ULONG offset, const control_record* record) {
    PAGED_CODE();
    held_store store(card);
    if (store.get() == nullptr) {
        // Unlike create, delete, find and wipe, a missing store answers -KPAV_EINVAL here.
        return -KPAV_EINVAL;
    }
    ULONG devnum = 0;
    if (control_copy_in(record, offset, &devnum, sizeof devnum) != 0) {
        return -KPAV_EFAULT;
    }
    vsu* partition = nullptr;
    int rc = find_partition(store.get(), devnum, &partition);
    if (rc != 0) {
        return rc;
    }
    bdev* device = nullptr;
    rc = vsu_open_bdev(partition, &device);
    if (rc == 0) {
        // The whole record, writable, for the device's own request.
        UCHAR* data = control_record_range(record, 0, record->length, true);
        if (data == nullptr) {
            rc = -KPAV_EFAULT;
        } else if (device->ops->ioctl == nullptr) {
            rc = -KPAV_ENOTTY;
        } else {
            rc = device->ops->ioctl(device, number, data);
        }
        // Every successful open is paired with this release, whether or not the device offers an
        // ioctl.
        device->ops->release(device);
    }
    vsu_put(partition);
    return rc;
}

// The record holds two words: the level at 0 and the reason at 4. Reason 0 only clears read-only,
// and only when the level is 0.
int set_reduced_write(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG words[2];
    if (control_copy_in(record, 0, words, sizeof words) != 0) {
        return -KPAV_EFAULT;
    }
    held_store store(card);
    if (store.get() == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Cannot set reduced-write mode: device not attached.\n",
                   pav_card_name(card));
        return -KPAV_EINVAL;
    }
    ULONG level = words[0];
    ULONG reason = words[1];
    bdev* device = store.get()->device;
    if (reason == 0) {
        return level == 0 ? bdev_clear_read_only(device) : -KPAV_EINVAL;
    }
    // The device keeps twelve reasons, each at a level of 0 (none), 1 (reduced) or 2 (read-only).
    if (reason >= BDEV_RO_REASONS || level > BDEV_WRITE_READ_ONLY) {
        return -KPAV_EINVAL;
    }
    // The device is updated only when the level changes. For example, reason 3 set to 2 from 0
    // swaps out 0 and updates; sending the same request again swaps out 2 and skips the update.
    if ((ULONG)InterlockedExchange(&store.get()->data.levels[reason], (LONG)level) != level) {
        bdev_update_read_only(device);
    }
    return 0;
}
