// Saving and loading the forward map, the level walk and the probes. A saved index entry names
// its child by block key ((key << 1) | 1); a load turns the keys back into references and checks
// every node it hangs: what comes back from media is not trusted until it passes.
#include "driver/store/map/lrbtree_bulk.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"

// Visits every node of each level whose bit is set in `mask`, from the cursor's depth down to
// level 0 and left to right within a level. Bit n selects level n, so a mask of 0b110 on a depth-2
// tree walks level 2 and then level 1; bits above the depth are never looked at. A nonzero
// callback result ends the whole walk and is returned as it is.
int lrbtree_level_walk(lrbtree_cursor* cursor, ULONG mask, lrbtree_level_fn callback, void* context) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (LONG level = cursor->depth; level >= 0; level--) {
        if ((mask & (1u << level)) == 0) {
            continue;
        }
        lrbtree_path path;
        // Key 0 lands on the leftmost node of `level`; the path built here is what
        // lrbtree_path_next steps along.
        int rc = lrbtree_descend_to(cursor, &path, 0, (ULONG)level);
        while (rc == 0) {
            rc = callback(cursor, path.level[level].node, (ULONG)level, context);
            if (rc != 0) {
                return rc;
            }
            // Steps from the level above: the node just visited is not looked at again.
            rc = lrbtree_path_next(cursor, &path, (ULONG)level);
        }
        // -KPAV_ENOENT from the descent or the step means the level is used up (or the shard is
        // empty) and is not an error; any other code ends the walk.
        if (rc != -KPAV_ENOENT) {
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Probes

bool lrbtree_shard_probe(lrbtree* map, ULONG shard) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Shards share locks through `lock_mask`, so this lock may also cover other shards. It is
    // taken shared, so probes can run alongside other shared holders.
    EX_SPIN_LOCK* lock = &map->locks[shard & map->lock_mask].lock;
    KIRQL old = ExAcquireSpinLockShared(lock);
    lrbtree_cursor cursor;
    lrbtree_cursor_open(map, shard, &cursor);
    bool ok = true;
    // A probe fails when opening the cursor recorded an error, or when the descent to key 0 fails.
    // An empty shard (no root) passes.
    if (cursor.error != 0) {
        ok = false;
    } else if (cursor.root != nullptr) {
        lrbtree_path path;
        ok = lrbtree_descend(&cursor, &path, 0) == 0;
    }
    lrbtree_cursor_close(&cursor);
    ExReleaseSpinLockShared(lock, old);
    return ok;
}

bool lrbtree_range_probe(lrbtree* map, const lrbtree_range* range) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // An empty range touches no shard and passes without any probe.
    if (range->length == 0) {
        return true;
    }
    ULONG first = lrbtree_shard_of(map, range->start);
    // The last key is start + length - 1. For example, start 100 and length 1 give first == last,
    // so exactly one shard is probed.
    ULONG last = lrbtree_shard_of(map, range->start + range->length - 1);
    // The `total_shards` bound stops the loop even if lrbtree_shard_of names a shard past the
    // table.
    for (ULONG shard = first; shard <= last && shard < map->total_shards; shard++) {
        if (!lrbtree_shard_probe(map, shard)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Save

namespace {

// Rewrites every child reference of one index node into saved form, (block key << 1) | 1. For
// example, a child whose block key is 7 becomes 15. Entries whose low bit is already set are
// skipped, so a node converted earlier is not converted twice.
int save_node(lrbtree_cursor* cursor, mblk* block, ULONG level, void* context) {
    UNREFERENCED_PARAMETER(level);
    UNREFERENCED_PARAMETER(context);
    const lrbtree_layout* layout = &cursor->shape->index_layout;
    lrb_node* node = lrb_node_of(block);
    for (ULONG i = 0; i < node->h.count; i++) {
        lrbtree_index_rec rec;
        lrb_index_get(layout, node, i, &rec);
        if ((rec.child & 1) == 0) {
            rec.child = ((mblk*)rec.child)->key << 1 | 1;
            lrb_index_put(layout, node, i, &rec);
        }
    }
    // The block is marked dirty even when no entry changed.
    mblk_mark_dirty(block);
    return 0;
}

// Leaves (level 0) hold no children, so only levels 1 to depth are converted. Each level gets its
// own walk.
int save_shard(lrbtree* map, ULONG shard) {
    lrbtree_cursor cursor;
    lrbtree_cursor_open_writer(map, shard, &cursor);
    int rc = cursor.error;
    // From level 1 up: the levels above a level still lead to its nodes while it is converted.
    for (LONG level = 1; rc == 0 && level <= cursor.depth; level++) {
        rc = lrbtree_level_walk(&cursor, 1u << level, save_node, nullptr);
    }
    // A walk failure is stored on the cursor unless the cursor already carries an error of its
    // own.
    if (rc != 0 && cursor.error == 0) {
        cursor.error = rc;
    }
    lrbtree_cursor_close(&cursor);
    return rc;
}

}  // namespace

int lrbtree_save(lrbtree* map) {
    PAGED_CODE();
    ExAcquireFastMutex(&map->writers);
    lrb_header_block* header = lrb_header_of(&map->shape);
    // A missing header block gives -KPAV_EINVAL. An error already set on the shape stops the save
    // before any shard is touched.
    int rc = header == nullptr ? -KPAV_EINVAL : map->shape.error;
    for (ULONG shard = 0; rc == 0 && shard < map->total_shards; shard++) {
        // Only shards whose root slot is nonzero have a tree to convert.
        if (map->roots[lrbtree_root_slot(map, shard)] != 0) {
            rc = save_shard(map, shard);
        }
    }
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: failed to save metadata with error %d: %s\n", datalog_device_name(map->owner),
                   rc, kpav_errno_table[kpav_errno_lookup(rc)].name);
        // Compare-exchange against 0 keeps the earliest error: a later failure never overwrites
        // one that is already recorded.
        InterlockedCompareExchange(&map->first_error, rc, 0);
        InterlockedCompareExchange(&map->shape.error, rc, 0);
    } else {
        // The header is stamped only after every shard converted. Because lrbtree_load begins from
        // `shape.error`, a load into this same map object then returns -KPAV_EBUSY.
        header->type = LRB_NODE_TYPE_HEADER;
        header->key_width = map->shape.key_width;
        mblk_mark_dirty(map->shape.header);
        // The nodes now hold block keys where references were: nothing may walk them.
        InterlockedCompareExchange(&map->shape.error, -KPAV_EBUSY, 0);
    }
    ExReleaseFastMutex(&map->writers);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Load

namespace {

// Indexes into `map->loaded_counts`. They are zeroed by lrbtree_load, raised while nodes are hung,
// and compared with the header's totals by check_counts.
enum load_count {
    LOADED_LEAF_NODES,
    LOADED_INDEX_NODES,
    LOADED_LEAF_ENTRIES,
    LOADED_INDEX_ENTRIES,
    LOADED_KEYS,
    LOADED_BLOCKS,  // blocks of the node-key range replayed
};

bool node_key_in_range(const lrbtree* map, ULONG64 key) {
    // The range is open at the bottom: with first node key 100 and last 200, keys 101 to 200 pass
    // and 100 does not.
    return key > map->shape.next_node_id && key <= map->shape.last_node_id;
}

int corrupt(const lrbtree* map, const mblk* block, const char* what) {
    kpav_print(KPAV_CLASS_ERROR, "%s: forward map block %llu is not usable: %s\n", datalog_device_name(map->owner),
               block->key, what);
    // Only logs and returns -KPAV_EINVAL. Recording the error in `first_error` or the shape is
    // left to the caller.
    return -KPAV_EINVAL;
}

// The node header of a block read back: what every node at `level` of shard `base` must show.
int check_header(const lrbtree* map, const mblk* block, ULONG level, bool root, ULONG64 base) {
    const lrb_node* node = lrb_node_of(block);
    const lrbtree_layout* layout = lrb_layout_for(&map->shape, level);
    // The layout chosen for `level` supplies the node kind that is expected at that level.
    if (node->h.type != LRB_NODE_TYPE_TREE || node->h.kind != layout->kind || lrb_node_level(node) != level) {
        return corrupt(map, block, "type, kind or level");
    }
    // A node must carry the root flag exactly when it is expected to be a root, and must name the
    // base key of the shard being loaded.
    if (((node->h.level & LRB_ROOT_FLAG) != 0) != root || node->h.base != base) {
        return corrupt(map, block, "root flag or shard");
    }
    // `head` indexes the node's slot ring, so it must lie below the capacity. An empty node is
    // refused.
    if (node->h.count == 0 || node->h.count > layout->capacity || node->h.head >= layout->capacity) {
        return corrupt(map, block, "entry count or head");
    }
    return 0;
}

// A leaf's runs: in order, 1 to 64 keys each, inside [low, high), at addresses the log has.
int check_leaf(lrbtree* map, const mblk* block, ULONG64 low, ULONG64 high) {
    const lrbtree_layout* layout = &map->shape.leaf_layout;
    const lrb_node* node = lrb_node_of(block);
    // `end` starts at the node's low bound, so the first run may not begin below it. After that,
    // each run must start at or after the previous run's end: gaps pass, overlaps do not. For
    // example, runs {0,4} then {3,2} fail because 3 < 4.
    ULONG64 end = low;
    ULONG64 keys = 0;
    for (ULONG i = 0; i < node->h.count; i++) {
        lrbtree_leaf_rec rec;
        lrb_leaf_get(layout, node, i, &rec);
        if (rec.key < end || rec.key + rec.length > high) {
            return corrupt(map, block, "runs out of order or outside the node's bounds");
        }
        // Addresses below PAV_LOG_FIRST_ADDR are not looked up. Addresses at or above it must name
        // a packet, and the chain must reach the run's last key from there.
        if (rec.gpkt >= LRB_GPKT_INVALID ||
            (rec.gpkt >= PAV_LOG_FIRST_ADDR && (!pav_log_addr_is_packet(map->shape.log, rec.gpkt) ||
                                                lrbtree_gpkt_advance(&map->shape, rec.gpkt, rec.length - 1) == ~0ull))) {
            return corrupt(map, block, "a run at packets the log does not have");
        }
        end = rec.key + rec.length;
        keys += rec.length;
    }
    // Counters move only for a leaf that passed, so check_counts sees only accepted nodes.
    map->loaded_counts[LOADED_LEAF_NODES]++;
    map->loaded_counts[LOADED_LEAF_ENTRIES] += node->h.count;
    map->loaded_counts[LOADED_KEYS] += keys;
    return 0;
}

// Turns the saved children of an index node at `level` (checked already, bounds [low, high))
// back into references, checking each child and the tree below it, depth first. *first_key
// receives the first key under the node. Entry 0's key is rewritten as its child's first key
// (it may have been written as 0 or as the node's lower bound); the others must be their
// children's first keys.
int load_index(lrbtree* map, lrbtree_cursor* cursor, mblk* block, ULONG level, ULONG64 low, ULONG64 high,
               ULONG64* first_key) {
    const lrbtree_layout* layout = &map->shape.index_layout;
    lrb_node* node = lrb_node_of(block);
    ULONG count = node->h.count;
    ULONG64 previous = low;
    // Separators from entry 1 onward must rise strictly and lie inside (low, high). Entry 0's key
    // is dealt with once its child's first key is known.
    for (ULONG i = 1; i < count; i++) {
        ULONG64 key = lrb_index_key(layout, node, i);
        if (key <= previous || key >= high) {
            return corrupt(map, block, "separators out of order or outside the node's bounds");
        }
        previous = key;
    }
    // These counts are taken before the children are checked.
    map->loaded_counts[LOADED_INDEX_NODES]++;
    map->loaded_counts[LOADED_INDEX_ENTRIES] += count;
    for (ULONG i = 0; i < count; i++) {
        lrbtree_index_rec rec;
        lrb_index_get(layout, node, i, &rec);
        // A saved child must carry the low tag bit and a block key inside the node-key range;
        // anything else is refused before any lookup.
        if ((rec.child & 1) == 0 || !node_key_in_range(map, rec.child >> 1)) {
            return corrupt(map, block, "a child that is not a saved node key");
        }
        mblk* child = nullptr;
        // MBLK_FIND only looks the block up. A failed lookup returns its own code rather than
        // -KPAV_EINVAL.
        int rc = mblk_get(&child, map->owner, rec.child >> 1, MBLK_FIND);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "Unable to attach: Could not find metadata block\n");
            return rc;
        }
        if (child->refs != 1) {
            // Held already: a child of two parents, or a block the tree holds.
            mblk_put(map->owner, child);
            return corrupt(map, block, "a child that is held already");
        }
        // The tree's reference from here on, also when a check below fails.
        ULONG64 saved_key = rec.key;
        rec.child = (ULONG64)child;
        lrb_index_put(layout, node, i, &rec);
        // Child 0 inherits the node's low bound and child i starts at its own saved key. The upper
        // bound is the next entry's key, which is still the saved value because only entry 0's key
        // is rewritten, or the node's high bound for the last entry.
        ULONG64 child_low = i == 0 ? low : saved_key;
        ULONG64 child_high = i + 1 < count ? lrb_index_key(layout, node, i + 1) : high;
        rc = check_header(map, child, level - 1, false, cursor->base);
        ULONG64 child_first = 0;
        // A leaf child is flagged as loaded, then checked. Its entry 0 key exists because
        // check_header refused empty nodes.
        if (rc == 0 && level - 1 == 0) {
            InterlockedOr64(&child->flags, MBLK_FLAG_LOADED_LEAF);
            rc = check_leaf(map, child, child_low, child_high);
            child_first = lrb_leaf_key(&map->shape.leaf_layout, lrb_node_of(child), 0);
        } else if (rc == 0) {
            // An index child is marked dirty because the recursive call rewrites its child fields
            // in place. The recursion depth is bounded by the root level that lrbtree_load_block
            // checked.
            mblk_mark_dirty(child);
            rc = load_index(map, cursor, child, level - 1, child_low, child_high, &child_first);
        }
        if (rc != 0) {
            return rc;
        }
        if (i == 0) {
            // For example, a saved key of 0 over a child whose first key is 40 becomes 40, and 40
            // is passed up. A saved key of 50 over that same child fails.
            if (saved_key > child_first) {
                return corrupt(map, block, "a first separator above its child's keys");
            }
            if (saved_key != child_first) {
                lrb_index_set_key(layout, node, 0, child_first);
            }
            *first_key = child_first;
        } else if (saved_key != child_first) {
            return corrupt(map, block, "a separator that is not its child's first key");
        }
    }
    return 0;
}

// The shard whose base key a root names: its index, or ~0 when no shard has that base.
ULONG shard_of_base(const lrbtree* map, ULONG64 base) {
    ULONG shard;
    // Keys at or above `reserved_base` use `reserved_shift`, numbering their shards after the
    // `sector_shards` sector shards. Keys below `sector_length` use `sector_shift`. Keys between
    // the two regions belong to no shard.
    if (base >= map->reserved_base) {
        shard = (ULONG)((base - map->reserved_base) >> map->reserved_shift) + map->sector_shards;
    } else if (base < map->sector_length) {
        shard = (ULONG)(base >> map->sector_shift);
    } else {
        return ~0u;
    }
    // The computed shard's base is recomputed and compared with the input, so a base that is not
    // exactly a shard start gives ~0.
    return shard < map->total_shards && lrbtree_shard_base(map, shard) == base ? shard : ~0u;
}

}  // namespace

int lrbtree_load_header(lrbtree* map) {
    PAGED_CODE();
    mblk* block = nullptr;
    // On any later refusal the reference taken here is dropped; on success the shape keeps it.
    int rc = mblk_get(&block, map->owner, LRB_HEADER_KEY, MBLK_FIND);
    if (rc != 0) {
        return rc;
    }
    const lrb_header_block* header = (const lrb_header_block*)block->page;
    if (header->type != LRB_NODE_TYPE_HEADER || (header->level & LRB_LEVEL_MASK) != LRB_HEADER_LEVEL ||
        header->key_width != map->shape.key_width || header->first_node_key < LRB_FIRST_NODE_ID ||
        header->last_node_key > LRB_LAST_NODE_ID || header->first_node_key >= header->last_node_key) {
        mblk_put(map->owner, block);
        kpav_print(KPAV_CLASS_ERROR, "%s: forward map header block is not usable\n", datalog_device_name(map->owner));
        return -KPAV_EINVAL;
    }
    // A header held from an earlier call is released before it is replaced.
    if (map->shape.header != nullptr) {
        mblk_put(map->owner, map->shape.header);
    }
    map->shape.header = block;
    map->shape.next_node_id = header->first_node_key;
    map->shape.last_node_id = header->last_node_key;
    ULONG64 cursor = header->alloc_cursor;
    // An allocation cursor outside (first, last] falls back to first + 1, the lowest key
    // node_key_in_range accepts. For example, first 100, last 200 and cursor 50 give 101.
    map->node_cursor = cursor > header->first_node_key && cursor <= header->last_node_key ? cursor
                                                                                           : header->first_node_key + 1;
    return 0;
}

int lrbtree_load_block(mblk* block, lrbtree* map) {
    PAGED_CODE();
    // Blocks outside the node-key range are not the tree's and are passed over with 0.
    if (!node_key_in_range(map, block->key)) {
        return 0;
    }
    map->loaded_counts[LOADED_BLOCKS]++;
    const lrb_node* node = lrb_node_of(block);
    ULONG level = lrb_node_level(node);
    // Only index roots start a load. Leaves and inner nodes are reached from their root.
    // lrbtree_create_root always builds a level-1 root over a leaf, so every root it creates is at
    // level 1 or higher.
    if (node->h.type != LRB_NODE_TYPE_TREE || (node->h.level & LRB_ROOT_FLAG) == 0 || level == 0 ||
        level == LRB_HEADER_LEVEL) {
        return 0;  // not a root: found through its root
    }
    ULONG shard = shard_of_base(map, node->h.base);
    if (shard == ~0u || level >= LRB_MAX_LEVELS) {
        int rc = corrupt(map, block, "a root of no shard, or too deep");
        InterlockedCompareExchange(&map->first_error, rc, 0);
        InterlockedCompareExchange(&map->shape.error, rc, 0);
        return rc;
    }
    ULONG slot = lrbtree_root_slot(map, shard);
    // The same block already hung as this shard's root is accepted with nothing more to do.
    if (map->roots[slot] == (ULONG64)block) {
        return 0;
    }
    lrbtree_cursor cursor;
    lrbtree_cursor_open_writer(map, shard, &cursor);
    int rc = cursor.error;
    // A shard that already has a different root refuses this block, and the block is not attached.
    if (rc == 0 && cursor.root != nullptr) {
        rc = corrupt(map, block, "a second root for its shard");
        cursor.error = rc;
        lrbtree_cursor_close(&cursor);
        return rc;
    }
    if (rc == 0) {
        // A sector shard's upper bound is cut at `sector_length`. For example, base 0x3000, span
        // 0x1000 and sector_length 0x3800 give a high bound of 0x800.
        ULONG64 high = cursor.span;
        if (shard < map->sector_shards && map->sector_length - cursor.base < high) {
            high = map->sector_length - cursor.base;
        }
        rc = check_header(map, block, level, true, cursor.base);
        // The root is hung before the check result is acted on, so the tree holds it even when a
        // check fails; the failure then travels on the cursor.
        mblk_ref(block);  // the tree's
        lrbtree_set_root(&cursor, block);
        ULONG64 first = 0;
        if (rc == 0) {
            rc = load_index(map, &cursor, block, level, 0, high, &first);
        }
        if (rc != 0) {
            cursor.error = rc;
        }
    }
    lrbtree_cursor_close(&cursor);
    return rc;
}

namespace {

int load_cb(pav_log* log, mblk* block, void* argument, int previous) {
    UNREFERENCED_PARAMETER(previous);
    int rc = lrbtree_load_block(block, (lrbtree*)argument);
    // The walk's reference is dropped here. The tree keeps the one lrbtree_load_block took with
    // mblk_ref.
    mblk_put(log, block);
    return rc;
}

// Releases a node block that no tree took (the walk's reference is its only one).
int release_orphan_cb(pav_log* log, mblk* block, void* argument, int previous) {
    UNREFERENCED_PARAMETER(previous);
    const lrbtree* map = (const lrbtree*)argument;
    // A node-range block whose only reference is the walk's was never hung by any tree.
    bool orphan = node_key_in_range(map, block->key) && block->refs == 1;
    mblk_put(log, block);
    if (orphan) {
        mblk_try_release(log, block);
    }
    // Always 0, so one block never stops the walk.
    return 0;
}

int check_counts(lrbtree* map) {
    const lrb_header_block* header = lrb_header_of(&map->shape);
    const ULONG64* seen = map->loaded_counts;
    // All five totals must match. The message below prints only the node and key pairs.
    if (header->leaf_nodes == seen[LOADED_LEAF_NODES] && header->index_nodes == seen[LOADED_INDEX_NODES] &&
        header->leaf_entries == seen[LOADED_LEAF_ENTRIES] && header->index_entries == seen[LOADED_INDEX_ENTRIES] &&
        header->mapped_keys == seen[LOADED_KEYS]) {
        return 0;
    }
    kpav_print(KPAV_CLASS_ERROR,
               "%s: forward map does not match its header block: %llu/%llu leaf and %llu/%llu index nodes, %llu/%llu "
               "mapped keys\n",
               datalog_device_name(map->owner), seen[LOADED_LEAF_NODES], header->leaf_nodes, seen[LOADED_INDEX_NODES],
               header->index_nodes, seen[LOADED_KEYS], header->mapped_keys);
    return -KPAV_EINVAL;
}

}  // namespace

int lrbtree_load(lrbtree* map) {
    PAGED_CODE();
    ExAcquireFastMutex(&map->writers);
    // The counters are zeroed here because lrbtree_load_block and check_leaf only ever add to
    // them.
    memset(map->loaded_counts, 0, sizeof map->loaded_counts);
    int rc = map->shape.error;
    if (rc == 0) {
        // The header must come first: it sets the node-key range that load_cb's filtering relies
        // on.
        rc = lrbtree_load_header(map);
    }
    if (rc == 0) {
        rc = mblk_for_each(map->owner, load_cb, map);
    }
    if (rc == 0) {
        rc = check_counts(map);
    }
    if (rc == 0) {
        // Node blocks no tree took (a walk of the whole table only when there are some).
        const ULONG64* seen = map->loaded_counts;
        // LOADED_BLOCKS counts every in-range block seen, while the node counts cover only hung
        // nodes. For example, 10 blocks against 8 nodes triggers the second walk; equal counts
        // skip it. That walk's result is not checked.
        if (seen[LOADED_BLOCKS] != seen[LOADED_LEAF_NODES] + seen[LOADED_INDEX_NODES]) {
            mblk_for_each(map->owner, release_orphan_cb, map);
        }
    } else {
        InterlockedCompareExchange(&map->first_error, rc, 0);
        InterlockedCompareExchange(&map->shape.error, rc, 0);
    }
    ExReleaseFastMutex(&map->writers);
    return rc;
}
