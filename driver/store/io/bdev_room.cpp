// The data device's room (bdev_room.h): its size, the check and hold of a write chain's new
// keys, and the line that says why a write found none.
#include "driver/store/io/bdev_room.h"

#include "driver/block/bio.h"
#include "driver/platform/log.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/io/bdev_data.h"
#include "driver/store/log/datalog.h"
#include "driver/store/map/lrbtree.h"
#include "driver/store/map/mdt.h"

namespace {

// The shards of the forward map the keep-back covers. A map of more shards (a sparse disk of
// more than 2^27 sectors) may open no more than these: a write that would open another counts as
// one that finds no room. Each shard costs the save a part-filled node per level of its tree.
constexpr ULONG64 ROOM_SHARDS = 1024;
// The bytes of a metadata block the stop saves (a forward-map node, a bitmap page, a summary
// block), and the bits of a bitmap page.
constexpr ULONG64 BLOCK_BYTES = 4096;
constexpr ULONG64 BITS_PER_BLOCK = BLOCK_BYTES * 8;

bdev_data* room_data_of(bdev* device) {
    return (bdev_data*)device->owner;
}

ULONG64 room_div_up(ULONG64 a, ULONG64 b) {
    return b == 0 ? 0 : (a + b - 1) / b;
}

bool room_many_shards(const lrbtree* map) {
    return lrbtree_total_shards(map) > ROOM_SHARDS;
}

// What the store keeps back from a map that holds `keys` keys, in packets (a packet holds a
// sector). With the keys at most the room, these hold, the disk full:
// - The host writes always leave five LEBs and the groomer's own reserve erased (write_reserve).
// - The append LEB's unwritten packets are not erased, and its dead ones not yet the groomer's:
//   one LEB.
// - One LEB more, so that dead packets always lie in a closed LEB the groomer can pick when a
//   writer waits: it covers a chain in flight, the log's own records beside the data (trim
//   notes, EB notes, bitmap records) and the few dead packets the groomer leaves in each LEB.
//   A rewrite then always finds room once the groomer has copied forward, and a trim always
//   passes.
// - The orderly stop writes the metadata: it closes the append LEB twice and keeps three LEBs of
//   runway (the five LEBs the host writes leave erased are those), and its blocks: the forward
//   map at its worst packed full (every key a run of its own, the covered shards each with a
//   part-filled node per level), the validity bitmaps and the LEB summaries.
// - In the format's alternate capacity mode the save's check counts 8 bytes a sector on the
//   capacity and on what it needs: twice that is taken off the capacity first (room_of).
ULONG64 room_keep_back(const bdev_data* data, const pav_log* log, const lrbtree* map, ULONG64 keys) {
    const ULONG64 leb = log->packets_per_leb;
    const ULONG sector = log->sector_size != 0 ? log->sector_size : 4096;
    const ULONG64 per_block = BLOCK_BYTES / sector != 0 ? BLOCK_BYTES / sector : 1;
    ULONG64 shards = lrbtree_total_shards(map);
    shards = shards < ROOM_SHARDS ? shards : ROOM_SHARDS;
    const ULONG64 bits_per_leb = data->mdt->bits_per_leb != 0 ? data->mdt->bits_per_leb : leb;
    ULONG64 blocks = lrbtree_save_nodes(map, keys, shards) +
                     room_div_up((ULONG64)log->leb_count * bits_per_leb, BITS_PER_BLOCK) +
                     log->leb_count / VBM_SUMMARY_PER_BLOCK + 2;
    return 7 * leb + data->groomer_reserve + blocks * per_block;
}

// The largest room r with r + room_keep_back(r) within `capacity` (the keep-back grows with the keys).
ULONG64 room_of(const bdev_data* data, const pav_log* log, const lrbtree* map, ULONG64 capacity) {
    const ULONG sector = log->sector_size != 0 ? log->sector_size : 4096;
    if (log->format.capacity_mode == 1) {
        ULONG64 index = 2 * room_div_up(capacity * 8, sector);
        capacity = capacity > index ? capacity - index : 0;
    }
    ULONG64 low = 0;
    ULONG64 high = capacity;
    while (low < high) {
        ULONG64 middle = low + (high - low + 1) / 2;
        if (middle + room_keep_back(data, log, map, middle) <= capacity) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low + room_keep_back(data, log, map, low) <= capacity ? low : 0;
}

lrbtree* room_map_of(bdev_data* data) {
    return data->mdt != nullptr ? data->mdt->map : nullptr;
}

// Whether a bio may map keys the room counts: a write of the device's own sectors. A write past
// them is one of the store's own records in the map's reserved range (the write path lets only the
// data device's own users there): the keep-back covers those, however full the disk.
bool counts_on_room(const bdev* device, const bio* b) {
    return b->command == BIO_WRITE && b->count != 0 && b->base < device->sector_count;
}

// The chain's write sectors as keys of the map, and the shards they lie in whose tree does not
// exist yet (counted per bio: a shard two bios open counts twice).
struct chain_keys {
    ULONG64 keys = 0;
    ULONG shards = 0;
};

chain_keys room_chain_keys(bdev* device, lrbtree* map, const bio* first) {
    chain_keys c;
    bool shards = room_many_shards(map);
    for (const bio* b = first; b != nullptr; b = b->next) {
        if (!counts_on_room(device, b)) {
            continue;
        }
        c.keys += b->count;
        if (shards) {
            ULONG64 start = b->base + device->logical_base;
            ULONG64 last = start + b->count - 1;
            c.shards += lrbtree_key_rooted(map, start) ? 0 : 1;
            c.shards += last != start && !lrbtree_key_rooted(map, last) ? 1 : 0;
        }
    }
    return c;
}

// Under the throttle lock: holds `want` when it fits beside the map's keys and the holds of the
// chains in flight. The holds are read before the map's count: a completion records its keys in
// the map before it gives its hold back, so a chain between the two is counted twice, never
// missed.
bool room_hold(bdev_data* data, lrbtree* map, ULONG64 room, const chain_keys& want) {
    if (want.keys == 0 && want.shards == 0) {
        return true;  // a rewrite: it maps nothing new, however much the map holds
    }
    ULONG64 held = data->room_keys;
    ULONG64 held_shards = data->room_shards;
    ULONG64 mapped = lrbtree_mapped_keys(map);
    if (mapped + held + want.keys > room) {
        return false;
    }
    if (want.shards != 0 && lrbtree_rooted_shards(map) + held_shards + want.shards > ROOM_SHARDS) {
        return false;
    }
    data->room_keys += want.keys;
    data->room_shards += want.shards;
    return true;
}

// The exact look near the room: the chain's keys less those already mapped, its shards as they
// stand, and the hold. With the map's writers held off no update falls between them; at
// DISPATCH_LEVEL the walk runs without (a moment old at worst).
struct exact_look {
    bdev* device;
    const bio* first;
    chain_keys want;
    ULONG64 room;
    int walk_error;
    bool held;
};

int look_exactly(void* context) {
    auto* look = (exact_look*)context;
    bdev* device = look->device;
    bdev_data* data = room_data_of(device);
    lrbtree* map = room_map_of(data);
    chain_keys want = room_chain_keys(device, map, look->first);
    ULONG64 mapped = 0;
    for (const bio* b = look->first; b != nullptr; b = b->next) {
        if (!counts_on_room(device, b)) {
            continue;
        }
        ULONG64 start = b->base + device->logical_base;
        lrbtree_range range{};
        int rc = lrbtree_enumerate(map, &range, &lrbtree_count_mapped, &mapped, 0, start, start + b->count);
        if (rc != 0 && rc != -KPAV_ENOENT) {
            look->walk_error = rc;
            return 0;  // a walk that did not finish cannot say what is mapped: every sector counts
        }
    }
    want.keys = want.keys > mapped ? want.keys - mapped : 0;
    look->want = want;
    kpav_spin_lock(&data->throttle_lock);
    look->held = room_hold(data, map, look->room, want);
    kpav_spin_unlock(&data->throttle_lock);
    return 0;
}

// What the margin is in: closed, open (the disk refused new sectors at its room), or used up too.
enum room_margin_state : LONG { MARGIN_CLOSED = 0, MARGIN_OPEN = 1, MARGIN_USED = 2 };
// What the log has told of the shortage: nothing, the first refusal, the margin used up too.
enum room_said : LONG { SAID_NOTHING = 0, SAID_SHORT = 1, SAID_MARGIN_USED = 2 };

bool room_sparse(const bdev_data* data) {
    return data->mdt != nullptr && data->mdt->map != nullptr && data->mdt->log->format.sparse != 0;
}

}  // namespace

ULONG64 bdev_room(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev_data* data = room_data_of(device);
    lrbtree* map = room_map_of(data);
    if (map == nullptr) {
        return 0;
    }
    pav_log* log = data->mdt->log;
    ULONG64 capacity = datalog_capacity_seen(log);
    if (capacity == 0) {
        capacity = datalog_usable_capacity(log);  // no free-space check has counted it yet
    }
    return room_of(data, log, map, capacity);
}

ULONG64 bdev_room_margin(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev_data* data = room_data_of(device);
    return room_sparse(data) ? data->mdt->log->packets_per_leb / 2 : 0;
}

int room_take(bdev* device, bio* first) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev_data* data = room_data_of(device);
    first->room_keys = 0;
    first->room_shards = 0;
    if (!room_sparse(data)) {
        return 0;  // a disk no larger than its card: its format leaves it the room it needs
    }
    lrbtree* map = room_map_of(data);
    chain_keys want = room_chain_keys(device, map, first);
    if (want.keys == 0) {
        return 0;  // trims, empty writes and the store's own records map nothing the room counts
    }
    const LONG margin = ReadAcquire(&data->room_margin_state);
    const ULONG64 limit = bdev_room(device) + (margin != MARGIN_CLOSED ? bdev_room_margin(device) : 0);
    kpav_spin_lock(&data->throttle_lock);
    bool held = room_hold(data, map, limit, want);
    kpav_spin_unlock(&data->throttle_lock);
    if (!held) {
        exact_look look{device, first, {}, limit, 0, false};
        if (KeGetCurrentIrql() <= APC_LEVEL) {
            lrbtree_hold_writers(map, look_exactly, &look);
        } else {
            look_exactly(&look);
        }
        held = look.held;
        want = look.want;
    }
    if (!held) {
        // The first refusal at the room opens the margin for the writes that follow it; one with
        // the margin open finds it used up too.
        InterlockedCompareExchange(&data->room_margin_state, margin == MARGIN_CLOSED ? MARGIN_OPEN : MARGIN_USED,
                                   margin);
        return -KPAV_ENOSPC;
    }
    first->room_keys = want.keys;
    first->room_shards = want.shards;
    return 0;
}

void room_give_back(bdev* device, bio* first) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (first->room_keys == 0 && first->room_shards == 0) {
        return;
    }
    bdev_data* data = room_data_of(device);
    kpav_spin_lock(&data->throttle_lock);
    data->room_keys = data->room_keys > first->room_keys ? data->room_keys - first->room_keys : 0;
    data->room_shards = data->room_shards > first->room_shards ? data->room_shards - first->room_shards : 0;
    kpav_spin_unlock(&data->throttle_lock);
    first->room_keys = 0;
    first->room_shards = 0;
}

void room_given_back(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev_data* data = room_data_of(device);
    if (ReadNoFence(&data->room_margin_state) != MARGIN_CLOSED &&
        lrbtree_mapped_keys(room_map_of(data)) >= bdev_room(device)) {
        // Still past the room: the margin stays open, and what the trim freed in it is told again
        // once used up.
        InterlockedCompareExchange(&data->room_margin_state, MARGIN_OPEN, MARGIN_USED);
        InterlockedCompareExchange(&data->out_of_room_said, SAID_SHORT, SAID_MARGIN_USED);
        return;
    }
    if (ReadNoFence(&data->room_margin_state) != MARGIN_CLOSED) {
        InterlockedExchange(&data->room_margin_state, MARGIN_CLOSED);
    }
    if (ReadNoFence(&data->out_of_room_said) != SAID_NOTHING) {
        InterlockedExchange(&data->out_of_room_said, SAID_NOTHING);
    }
}

void room_report(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (KeGetCurrentIrql() > APC_LEVEL) {
        return;
    }
    bdev_data* data = room_data_of(device);
    const bool margin_used = ReadAcquire(&data->room_margin_state) == MARGIN_USED;
    const LONG said = ReadAcquire(&data->out_of_room_said);
    const LONG now = margin_used ? SAID_MARGIN_USED : SAID_SHORT;
    if (said >= now || InterlockedCompareExchange(&data->out_of_room_said, now, said) != said) {
        return;
    }
    ULONG64 mapped = 0;
    if (mdt_mapped_outside_reserved(data->mdt, &mapped) != 0) {
        InterlockedCompareExchange(&data->out_of_room_said, said, now);
        return;
    }
    // With the new sectors of the writes still in flight: mapped once they complete, as the
    // partitions' usage then says.
    kpav_spin_lock(&data->throttle_lock);
    mapped += data->room_keys;
    kpav_spin_unlock(&data->throttle_lock);
    const char* name = datalog_device_name(data->mdt->log);
    const ULONG64 margin = bdev_room_margin(device);
    if (margin_used) {
        kpav_print(KPAV_CLASS_ERROR,
                   "%s: out of space: the margin of %llu sectors past the room is used too (%llu of %llu sectors "
                   "mapped); trim, or copy the disk off and repair the copy\n",
                   name, margin, mapped, device->sector_count);
    } else if (margin != 0) {
        kpav_print(KPAV_CLASS_ERROR,
                   "%s: out of space: %llu of %llu sectors mapped over %llu of physical room; trim or format larger "
                   "(a margin of %llu sectors is kept for the writes that follow, such as a file system's repair; "
                   "before a repair that may need more, trim, or copy the disk off and repair the copy)\n",
                   name, mapped, device->sector_count, bdev_room(device), margin);
    } else {
        kpav_print(KPAV_CLASS_ERROR,
                   "%s: out of space: %llu of %llu sectors mapped over %llu of physical room; trim or format larger\n",
                   name, mapped, device->sector_count, bdev_room(device));
    }
}

void room_attached(bdev* device) {
    PAGED_CODE();
    bdev_data* data = room_data_of(device);
    if (!room_sparse(data)) {
        return;
    }
    const ULONG64 room = bdev_room(device);
    // Within one write of the room: the largest a write bio may be.
    const ULONG64 window = data->largest_write != 0 ? data->largest_write : BDEV_MAX_WRITE_SECTORS;
    if (lrbtree_mapped_keys(room_map_of(data)) + window > room) {
        InterlockedExchange(&data->room_margin_state, MARGIN_OPEN);
    }
    ULONG64 mapped = 0;
    if (mdt_mapped_outside_reserved(data->mdt, &mapped) == 0 && mapped > room) {
        kpav_print(KPAV_CLASS_WARNING, "%s: mapped %llu over a room of %llu: trim to free room\n",
                   datalog_device_name(data->mdt->log), mapped, room);
    }
}
