// The forward map's control block: creation, the shard arithmetic, the header block.
#include "driver/store/map/lrbtree_node.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"

namespace {

// Count of significant bits: 0 gives 0, 5 gives 3, 2^16 gives 17.
ULONG bit_length(ULONG64 x) {
    ULONG n = 0;
    while (x != 0) {
        n++;
        x >>= 1;
    }
    return n;
}

// Rounds up: length 0x30001 with shift 17 (0x20000 per shard) needs 2 shards.
ULONG64 shards_needed(ULONG64 length, ULONG shift) {
    return (length + (1ull << shift) - 1) >> shift;
}

// The index mask of a range: from the span doubled until it covers max(S, 2^32), the bits at
// and above the shift.
ULONG64 index_mask(ULONG64 span, ULONG shift, ULONG64 sector_space) {
    // Example: span 2^17, shift 17, S = 2^20: the limit is 2^32, m doubles to 2^32, and the mask
    // is 0xFFFE0000.
    ULONG64 limit = sector_space > (1ull << 32) ? sector_space : (1ull << 32);
    ULONG64 m = span;
    while (m < limit) {
        m <<= 1;
    }
    return (m - 1) & ~((1ull << shift) - 1);
}

}  // namespace

// On any failure *out stays null; a zero or oversized sector space is refused before anything is
// allocated, and the map is freed again when its lock array cannot be.
int lrbtree_create(lrbtree** out, pav_log* owner, ULONG64 sector_count, ULONG64 sector_space) {
    PAGED_CODE();
    *out = nullptr;
    if (sector_space == 0 || sector_space > LRB_MAX_SECTOR_SPACE) {
        return -KPAV_EINVAL;
    }
    lrbtree* map = (lrbtree*)kpav_zalloc(sizeof(lrbtree), KPAV_TAG_VML);
    if (map == nullptr) {
        return -KPAV_ENOMEM;
    }
    map->locks = (lrbtree_lock_slot*)kpav_zalloc(LRB_SHARD_LOCKS * sizeof(lrbtree_lock_slot), KPAV_TAG_VML);
    if (map->locks == nullptr) {
        kpav_free(map, KPAV_TAG_VML);
        return -KPAV_ENOMEM;
    }
    map->lock_count = LRB_SHARD_LOCKS;
    map->lock_mask = LRB_SHARD_LOCKS - 1;
    ExInitializeFastMutex(&map->writers);
    map->sector_count = sector_count;
    map->sector_base = 0;
    map->sector_length = sector_space;
    map->reserved_base = LRB_RESERVED_BASE;
    map->reserved_length = LRB_RESERVED_LENGTH;
    map->owner = owner;

    // Sector range: 32 above 2^40; 17 below 2^17; else the larger of 17 and the bit length of
    // (S >> 16) - 1, raised until the shards fit the root table (that rule alone gives 65537
    // shards for S just above 2^k x 2^16).
    ULONG shift;
    if (sector_space > (1ull << 40)) {
        shift = 32;
    } else if (sector_space < 0x20000) {
        shift = 17;
    } else {
        // Example: S = 2^20 gives (2^20 >> 16) - 1 = 15, bit length 4, raised to 17, so 8 shards.
        shift = bit_length((sector_space >> 16) - 1);
        if (shift < 17) {
            shift = 17;
        }
        while (shards_needed(sector_space, shift) > LRB_SECTOR_ROOTS) {
            shift++;
        }
    }
    map->sector_shift = shift;
    map->sector_span = 1ull << shift;
    map->sector_mask = index_mask(map->sector_span, shift, sector_space);
    map->sector_shards = (ULONG)shards_needed(sector_space, shift);

    // The reserved range picks its shift from S alone, apart from the sector range's.
    map->reserved_shift = sector_space > (1ull << 40) ? 32 : 24;
    map->reserved_span = 1ull << map->reserved_shift;
    map->reserved_mask = index_mask(map->reserved_span, map->reserved_shift, sector_space);
    // Shard indexes run over the sector range's shards first, then the reserved range's.
    map->total_shards = map->sector_shards + (ULONG)shards_needed(LRB_RESERVED_LENGTH, map->reserved_shift);

    // The shape is told the larger of the two spans less one, the highest offset a key can have
    // within a shard of either range.
    ULONG64 largest = map->sector_span > map->reserved_span ? map->sector_span : map->reserved_span;
    lrbtree_shape_init(&map->shape, owner, largest - 1);
    // Starts one past the shape's next node id, the same value lrbtree_reset writes to the
    // header's alloc cursor.
    map->node_cursor = map->shape.next_node_id + 1;
    *out = map;
    return 0;
}

// A null map does nothing; the caller's pointer is cleared, so a second call is harmless.
void lrbtree_destroy(lrbtree** map) {
    PAGED_CODE();
    lrbtree* m = *map;
    if (m == nullptr) {
        return;
    }
    if (m->shape.header != nullptr) {
        mblk_put(m->owner, m->shape.header);
    }
    kpav_free(m->locks, KPAV_TAG_VML);
    kpav_free(m, KPAV_TAG_VML);
    *map = nullptr;
}

void lrbtree_set_invalidate(lrbtree* map, lrbtree_invalidate_fn callback, void* context) {
    PAGED_CODE();
    map->shape.invalidate = callback;
    map->shape.invalidate_context = context;
}

// Under the writers' mutex, so no writer sees a half-reset map. A failed header lookup records the
// error in the shape and leaves the roots as they were.
int lrbtree_reset(lrbtree* map) {
    PAGED_CODE();
    ExAcquireFastMutex(&map->writers);
    mblk* header = map->shape.header;
    int rc = 0;
    if (header == nullptr) {
        rc = mblk_get(&header, map->owner, LRB_HEADER_KEY, MBLK_FIND_OR_CREATE);
    }
    if (rc != 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 22535, "Internal software error - tree: %d\n", rc);
        map->shape.error = rc;
        ExReleaseFastMutex(&map->writers);
        return rc;
    }
    // The header is rebuilt from zero each time, so stale counts such as mapped keys start over.
    lrb_header_block* block = (lrb_header_block*)header->page;
    memset(block, 0, sizeof *block);
    block->type = LRB_NODE_TYPE_HEADER;
    block->level = LRB_HEADER_LEVEL;
    block->key_width = map->shape.key_width;
    // The header's alloc cursor and node_cursor are kept equal.
    block->alloc_cursor = map->shape.next_node_id + 1;
    map->node_cursor = block->alloc_cursor;
    block->first_node_key = map->shape.next_node_id;
    block->last_node_key = map->shape.last_node_id;
    mblk_mark_dirty(header);
    map->shape.header = header;
    // Every shard loses its root and the rooted count drops to zero together with the new header.
    memset(map->roots, 0, sizeof map->roots);
    InterlockedExchange(&map->rooted_shards, 0);
    ExReleaseFastMutex(&map->writers);
    return 0;
}

ULONG64 lrbtree_sector_count(const lrbtree* map) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return map->sector_count;
}

ULONG lrbtree_sector_shards(const lrbtree* map) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return map->sector_shards;
}

ULONG64 lrbtree_mapped_keys(const lrbtree* map) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const lrb_header_block* header = lrb_header_of(&map->shape);
    // Before lrbtree_reset has made a header there are no mapped keys: 0.
    return header != nullptr ? (ULONG64)ReadNoFence64((volatile LONG64*)&header->mapped_keys) : 0;
}

ULONG lrbtree_rooted_shards(const lrbtree* map) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    LONG rooted = ReadNoFence(&map->rooted_shards);
    // A negative count reads as 0.
    return rooted > 0 ? (ULONG)rooted : 0;
}

ULONG lrbtree_total_shards(const lrbtree* map) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return map->total_shards;
}

bool lrbtree_key_rooted(const lrbtree* map, ULONG64 key) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A shard is rooted when its root slot holds any nonzero value.
    ULONG64 root = ReadNoFence64((volatile LONG64*)&map->roots[lrbtree_root_slot(map, lrbtree_shard_of(map, key))]);
    return root != 0;
}

ULONG64 lrbtree_save_nodes(const lrbtree* map, ULONG64 keys, ULONG64 shards) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The floors of 1 and 2 keep the divisions defined and make each level at most half the one
    // below, so the loop ends.
    const ULONG64 per_leaf = map->shape.leaf_layout.capacity != 0 ? map->shape.leaf_layout.capacity : 1;
    const ULONG64 per_index = map->shape.index_layout.capacity > 1 ? map->shape.index_layout.capacity : 2;
    // Packed full, a shard's leaves hold its entries with at most one leaf part filled, and each
    // index level above them likewise: the shards' part-filled nodes are counted apart.
    ULONG64 nodes = 1;  // the header block
    // Example: 1000 keys, 100 per leaf, 10 per index, 2 shards: 1 + (10 + 2) + (1 + 2) = 16, plus
    // 2 gives 18.
    ULONG64 level = (keys + per_leaf - 1) / per_leaf;
    while (level > 0) {
        nodes += level + shards;
        level /= per_index;
    }
    return nodes + shards;
}

// `decide` runs with the writers' mutex held, so no lrbtree_reset or other writer runs during it;
// its result is returned as is.
int lrbtree_hold_writers(lrbtree* map, int (*decide)(void* context), void* context) {
    KPAV_IRQL_AT_MOST(APC_LEVEL);
    ExAcquireFastMutex(&map->writers);
    int rc = decide(context);
    ExReleaseFastMutex(&map->writers);
    return rc;
}
