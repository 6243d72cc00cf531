// Submission, completion, waiting and accounting of bio chains; the driver's bio start.
#include "driver/block/bio.h"

#include "driver/block/devstats.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/numa.h"
#include "driver/platform/time.h"

extern kpav_cache bio_cache;

const kpav_block_ops* kpav_block_front_end = nullptr;

namespace {

constexpr ULONG MSG_UNKNOWN_BIO = 18462;
constexpr ULONG MSG_UNKNOWN_BIO_TYPE = 18463;
constexpr ULONG MSG_BIO_DUMP = 18464;

// What a chain holds by command.
struct chain_counts {
    ULONG64 sectors;
    ULONG64 write_bios;
    ULONG64 write_sectors;
    ULONG64 discard_bios;
    ULONG64 discard_sectors;
};

chain_counts count_chain(const bio* first) {
    chain_counts c{};
    for (const bio* b = first; b != nullptr; b = b->next) {
        c.sectors += b->count;
        if (b->command == BIO_WRITE) {
            c.write_bios++;
            c.write_sectors += b->count;
        } else if (b->command == BIO_DISCARD) {
            c.discard_bios++;
            c.discard_sectors += b->count;
        }
    }
    return c;
}

const kpav_block_ops* ops_of(const bdev* device) {
    return device->block_ops;
}

void io_hook(bdev* device, int direction, ULONG64 in_flight) {
    const kpav_block_ops* ops = ops_of(device);
    if (ops != nullptr && ops->io != nullptr) {
        ops->io(device, direction, in_flight);
    }
}

void completion_hook(bdev* device, int direction, ULONG64 bytes, ULONG64 microseconds) {
    const kpav_block_ops* ops = ops_of(device);
    if (ops != nullptr && ops->completion != nullptr) {
        ops->completion(device, direction, bytes, microseconds);
    }
}

ULONG64* cpu_counter(bdev* device, bdev_cpu_counter which) {
    ULONG cpu = kpav_current_cpu();
    return cpu < device->cpu_slots ? &device->per_cpu[which][cpu] : nullptr;
}

void count_cpu(bdev* device, bdev_cpu_counter which, ULONG64 n) {
    ULONG64* counter = cpu_counter(device, which);
    if (counter != nullptr) {
        *counter += n;
    }
}

// A device without the operation (a data device whose data path is not there) ends the chain.
int submit_to(int (*operation)(bdev*, bio*), bdev* device, bio* first) {
    if (operation == nullptr) {
        bio_endio(first, -KPAV_EOPNOTSUPP);
        return -KPAV_EOPNOTSUPP;
    }
    return operation(device, first);
}

// What a submission counts in flight on the device (sign 1), or takes back (sign -1).
void count_in_flight(bdev* device, ULONG command, const chain_counts& c, LONG64 sign) {
    // Turns the sign into a two's-complement step, so one unsigned add serves both directions. For
    // example, v = 3 with sign -1 gives 2^64 - 3, and adding that lowers a counter by exactly 3.
    auto n = [sign](ULONG64 v) { return (ULONG64)((LONG64)v * sign); };
    // The hooks below run while counter_lock is held, so the in-flight value each one receives
    // matches the update just made.
    kpav_spin_lock(&device->counter_lock);
    switch (command) {
    // A read chain counts as one read in flight however many bios it holds, and bdev_io_account
    // takes back exactly one.
    case BIO_READ:
        device->reads_in_flight += n(1);
        io_hook(device, 0, device->reads_in_flight);
        break;
    case BIO_WRITE:
    case BIO_DISCARD:
        // A chain may mix writes and discards. Two 8-sector writes and one 16-sector discard add 2
        // writes, 16 write sectors and 1 discard.
        device->writes_in_flight += n(c.write_bios);
        device->write_sectors_in_flight += n(c.write_sectors);
        device->discards_in_flight += n(c.discard_bios);
        io_hook(device, 1, device->writes_in_flight + device->discards_in_flight);
        break;
    // A flush counts as one write in flight, and is taken back as one write in bdev_io_account.
    case BIO_FLUSH:
        device->writes_in_flight += n(1);
        io_hook(device, 1, device->writes_in_flight + device->discards_in_flight);
        break;
    default:
        break;
    }
    kpav_spin_unlock(&device->counter_lock);
}

}  // namespace

void bio_end_deferred(cpu_wq_deferred_bio* deferred, int status) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The deferred record is embedded in its bio, so the bio is recovered from the member's
    // address.
    bio_endio(CONTAINING_RECORD(deferred, bio, deferred), status);
}

ULONG64 bio_chain_sectors(const bio* first) {
    // Walks the whole chain on every call, counting the sectors of every command.
    return count_chain(first).sectors;
}

int kpav_bio_init(const kpav_block_ops* disk_ops) {
    PAGED_CODE();
    // Cleared first, so a failed cache creation leaves no front end published.
    kpav_block_front_end = nullptr;
    int rc = __kpav_create_cache(&bio_cache, "kpav_bio-strovane", sizeof(bio));
    if (rc != 0) {
        return rc;
    }
    kpav_block_front_end = disk_ops;
    return 0;
}

void kpav_bio_exit() {
    PAGED_CODE();
    // The cache goes first, then the table entry, the reverse of kpav_bio_init.
    kpav_destroy_cache(&bio_cache);
    kpav_block_front_end = nullptr;
}

namespace {

// A chain its device handed back unfinished for a retry (-28 no room yet, -16 throttled) is not
// in flight on that device: its count is taken back, so that the submitter's retry counts it once.
int handed_back(bdev* device, bio* first, const chain_counts& c, int rc) {
    // Any other result, including -KPAV_EOPNOTSUPP from submit_to (the chain already ended),
    // passes through untouched.
    if (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) {
        count_in_flight(device, first->command, c, -1);
        InterlockedAnd(&first->flags, ~BIO_IN_FLIGHT);
    }
    return rc;
}

}  // namespace

int bdev_submit_bio(bio* first) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev* device = first->target;
    // Owed once, at the first device the chain reaches (a partition's chain goes on below).
    if (first->origin != nullptr && (InterlockedOr(&first->flags, BIO_END_OWED) & BIO_END_OWED) == 0) {
        bdev_end_owed(first->origin);
    }
    // Counted before the chain reaches the device, because the operation may end and free it
    // before it returns.
    chain_counts c = count_chain(first);
    InterlockedOr(&first->flags, BIO_IN_FLIGHT);
    switch (first->command) {
    case BIO_READ:
        count_in_flight(device, first->command, c, 1);
        // An empty read is counted and then ended at once, so bio_endio's accounting takes back
        // the count just added.
        if (c.sectors == 0) {
            bio_endio(first, 0);
            return 0;
        }
        return handed_back(device, first, c, submit_to(device->ops->submit_read, device, first));
    case BIO_WRITE:
    case BIO_DISCARD:
        count_in_flight(device, first->command, c, 1);
        if (c.sectors == 0) {
            bio_endio(first, 0);
            return 0;
        }
        return handed_back(device, first, c, submit_to(device->ops->submit_write, device, first));
    case BIO_FLUSH:
        count_in_flight(device, first->command, c, 1);
        // A flush is handed on even with zero sectors, since it carries no range.
        return handed_back(device, first, c, submit_to(device->ops->submit_flush, device, first));
    default:
        kpav_syslog(KPAV_LEVEL_ERROR, device->name, MSG_UNKNOWN_BIO, "Unknown bio\n");
        bio_dump_chain(first);
        // Ended with -KPAV_EINVAL, which bdev_io_account recognises so that it does not log and
        // dump the chain a second time.
        bio_endio(first, -KPAV_EINVAL);
        return -KPAV_EINVAL;
    }
}

void bio_end_handed_back(bdev* device, bio* first, int status) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // bio_endio's accounting subtracts what was in flight. After handed_back took the count off,
    // this adds it again, so the counters do not drop below their true value.
    InterlockedOr(&first->flags, BIO_IN_FLIGHT);
    count_in_flight(device, first->command, count_chain(first), 1);
    bio_endio(first, status);
}

void bio_endio(bio* first, int status) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    InterlockedAnd(&first->flags, ~BIO_IN_FLIGHT);
    first->status = status;
    ULONG64 now = kpav_get_usecs();
    // Clamped to zero when the clock reads no later than the start.
    ULONG64 microseconds = now > first->start_us ? now - first->start_us : 0;
    // Target and origin are read into locals because the chain may be returned to its pool below.
    // Settling then uses the saved origin, not the freed bio.
    bdev* target = first->target;
    bdev* origin = first->origin;
    // Taken off the chain so that its free does not settle it again; settled below, where this
    // end touches the origin for the last time (its free may be waiting for it). A synchronous
    // chain's waiter still takes the origin's wait lock after the end: it settles it itself.
    bool owed = (ReadNoFence(&first->flags) & BIO_SYNC) == 0 &&
                (InterlockedAnd(&first->flags, ~BIO_END_OWED) & BIO_END_OWED) != 0;
    // A partition's chain is accounted on both the partition (origin) and its data device
    // (target). A chain taken for the device that executes it is accounted once.
    bdev_io_account(target, first, status, microseconds);
    if (origin != nullptr && origin != target) {
        bdev_io_account(origin, first, status, microseconds);
    }
    if (first->callback != nullptr) {
        // bytes is sector_size times the sectors of the whole chain, whatever the status. For
        // example, 512-byte sectors and 24 sectors give 12288.
        first->callback(first, (ULONG64)target->sector_size * bio_chain_sectors(first), status);
        if ((ReadNoFence(&first->flags) & BIO_CALLBACK_OWNS) != 0) {
            if (owed) {
                bdev_end_settled(origin);
            }
            return;
        }
    }
    if ((ReadNoFence(&first->flags) & BIO_SYNC) != 0) {
        // The waiter may free the bio as soon as it sees "done": wake it under its lock.
        kpav_spin_lock(&origin->wait_lock);
        // BIO_DONE is set under the same lock bio_wait tests it under, so a waiter cannot miss the
        // wake-up between its test and its sleep.
        InterlockedOr(&first->flags, BIO_DONE);
        kpav_cv_broadcast(&origin->wait_queue);
        kpav_spin_unlock(&origin->wait_lock);
    } else {
        bio_free_chain(first);
    }
    if (owed) {
        bdev_end_settled(origin);
    }
}

int bio_wait(bio* b) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    bdev* origin = b->origin;
    kpav_spin_lock(&origin->wait_lock);
    // Loops because a broadcast on the origin's queue wakes every synchronous waiter of that
    // device, not only this bio's.
    while ((ReadNoFence(&b->flags) & BIO_DONE) == 0) {
        kpav_cv_timedwait(&origin->wait_queue, &origin->wait_lock, KPAV_NO_TIMEOUT, false);
    }
    kpav_spin_unlock(&origin->wait_lock);
    // Read after the lock is dropped. Once BIO_DONE is seen, bio_endio no longer writes the
    // status.
    int status = b->status;
    // bio_endio leaves a synchronous chain's debt alone, so the waiter settles it here, after its
    // last use of the origin's wait lock.
    if ((InterlockedAnd(&b->flags, ~BIO_END_OWED) & BIO_END_OWED) != 0) {
        bdev_end_settled(origin);
    }
    return status;
}

void bdev_io_account(bdev* device, bio* first, int status, ULONG64 microseconds) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    devstats* stats = device->stats;
    // The timestamp counter is read only when statistics are enabled; otherwise zero ticks are
    // recorded.
    ULONG64 ticks = stats != nullptr && stats->enabled != 0 ? kpav_read_tsc() - first->start_tsc : 0;
    chain_counts c = count_chain(first);
    ULONG high = 0;
    switch (first->command) {
    case BIO_READ: {
        ULONG64 bytes = 0;
        kpav_spin_lock(&device->counter_lock);
        device->reads_in_flight--;
        count_cpu(device, BDEV_CPU_READS, 1);
        // Failed reads still leave flight and count a completion, but add no bytes or mappings.
        if (status == 0) {
            bytes = (ULONG64)device->sector_size * c.sectors;
            device->read_bytes += bytes;
            device->read_mappings += first->read_mappings;
        }
        high = devstats_record(stats, BIO_READ, bytes, status, ticks);
        io_hook(device, 0, device->reads_in_flight);
        kpav_spin_unlock(&device->counter_lock);
        // Printed after the spinlock is released, as is the completion hook below.
        if (high != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: We have now had %u reads with high durations\n", device->name, high);
        }
        completion_hook(device, 0, bytes, microseconds);
        return;
    }
    case BIO_WRITE:
    case BIO_DISCARD: {
        ULONG64 bytes = 0;
        kpav_spin_lock(&device->counter_lock);
        device->writes_in_flight -= c.write_bios;
        device->write_sectors_in_flight -= c.write_sectors;
        device->discards_in_flight -= c.discard_bios;
        // The per-processor write counter advances once per write bio. A chain of only discards
        // adds nothing to it.
        count_cpu(device, BDEV_CPU_WRITES, c.write_bios);
        device->discards_completed += c.discard_bios;
        device->discard_sectors += c.discard_sectors;
        if (status == 0) {
            // Only write sectors turn into bytes. In the example of two 8-sector writes and one
            // discard, with 512-byte sectors, that is 8192 bytes.
            bytes = (ULONG64)device->sector_size * c.write_sectors;
            device->write_bytes += bytes;
        }
        high = devstats_record(stats, first->command, first->command == BIO_WRITE ? bytes : 0, status, ticks);
        io_hook(device, 1, device->writes_in_flight + device->discards_in_flight);
        kpav_spin_unlock(&device->counter_lock);
        if (high != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: We have now had %u %s with high durations\n", device->name, high,
                       first->command == BIO_WRITE ? "writes" : "discards");
        }
        // A chain with no write bio (discards only) reports no completion to the front end.
        if (c.write_bios != 0) {
            completion_hook(device, 1, bytes, microseconds);
        }
        return;
    }
    case BIO_FLUSH:
        kpav_spin_lock(&device->counter_lock);
        device->writes_in_flight--;
        count_cpu(device, BDEV_CPU_WRITES, 1);
        io_hook(device, 1, device->writes_in_flight + device->discards_in_flight);
        kpav_spin_unlock(&device->counter_lock);
        return;
    default:
        // -KPAV_EINVAL means bdev_submit_bio already logged and dumped this unknown command.
        if (status != -KPAV_EINVAL) {
            kpav_syslog(KPAV_LEVEL_ERROR, device->name, MSG_UNKNOWN_BIO_TYPE, "Unknown bio type %d\n",
                        (int)first->command);
            bio_dump_chain(first);
        }
        return;
    }
}

void bio_dump_chain(bio* first) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A chain without a target is logged with no component name.
    const char* component = first->target != nullptr ? first->target->name : nullptr;
    int i = 0;
    for (bio* b = first; b != nullptr; b = b->next, i++) {
        kpav_syslog(KPAV_LEVEL_ERROR, component, MSG_BIO_DUMP,
                    "bio %d - cmd: %d, flags: 0x%x, cpu: %d, base: %llu, length: %llu\n", i, (int)b->command,
                    (unsigned)b->flags, (int)b->cpu, b->base, b->count);
    }
}
