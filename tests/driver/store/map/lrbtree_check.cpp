/*
 * Checks and drives a forward map from outside its interface, for tests. lrb_check_map runs a
 * checker over each shard's tree depth-first, from the root to the leaves. The checker collects an
 * error line for every broken rule and counts nodes, entries and mapped keys. Those counts are
 * then compared with the header block and with the log's blocks in use. The other helpers read the
 * map's control block and nodes, run one shard update under the same locks an update takes, record
 * invalidation callbacks, and copy a log's blocks out and back in to play a restart: save,
 * destroy, release, optional edit, then load.
 */
#include "tests/driver/store/map/lrbtree_check.h"

#include <sstream>

#include "driver/store/map/lrbtree_node.h"
#include "tests/driver/store/log/mblk_inspect.h"

namespace {

// Totals over every shard, compared with the header block's counters once the walk ends.
struct counts {
    uint64_t leaf_nodes = 0;
    uint64_t index_nodes = 0;
    uint64_t leaf_entries = 0;
    uint64_t index_entries = 0;
    uint64_t mapped = 0;
};

// State shared by the recursive walk. Errors and counts build up across all shards, while
// lrb_check_map resets shard_base and last_end before each shard.
struct checker {
    const lrbtree* map;
    const lrbtree_shape* shape;
    std::ostringstream errors;
    counts seen;
    // Every node of the shard being walked must store this as its base key.
    uint64_t shard_base = 0;
    // End of the last run seen in the shard, to check order across leaves.
    uint64_t last_end = 0;

    // Appends a line and lets the walk go on, so one call reports every problem it finds.
    void fail(const std::string& what) { errors << what << "\n"; }

    // Checks the node of `block` at `level` with key bounds [low, high); returns its first key.
    void node(const mblk* block, int level, bool is_root, uint64_t low, uint64_t high, uint64_t shard) {
        const lrb_node* n = lrb_node_of(block);
        std::ostringstream where;
        where << "shard " << shard << " node " << std::hex << block->key << std::dec << " level " << level << ": ";
        // Leaf and index nodes have different layouts, so capacity and entry reads depend on the
        // level.
        const lrbtree_layout* layout = lrb_layout_for(shape, (ULONG)level);
        if (n->h.type != 0) fail(where.str() + "type not 0");
        if (n->h.kind != (level == 0 ? shape->leaf_kind : shape->index_kind)) fail(where.str() + "wrong kind");
        if ((int)lrb_node_level(n) != level) fail(where.str() + "wrong level");
        if (((n->h.level & LRB_ROOT_FLAG) != 0) != is_root) fail(where.str() + "root flag wrong");
        if ((n->h.level & 0xE0) != 0 || n->h.zero3 != 0) fail(where.str() + "non-zero header bits");
        if (n->h.base != shard_base) fail(where.str() + "wrong base key");
        if (n->h.count > layout->capacity) fail(where.str() + "count above capacity");
        if (n->h.head >= layout->capacity) fail(where.str() + "head outside the slots");
        // An empty node is only accepted as a root, and lrb_check_map reports an empty root
        // separately.
        if (n->h.count == 0 && !is_root) fail(where.str() + "empty node that is not a root");
        // A count other than 1 means something besides the tree still holds the block.
        if (block->refs != 1) fail(where.str() + "references besides the tree's: " + std::to_string(block->refs));
        if (level == 0) {
            seen.leaf_nodes++;
            seen.leaf_entries += n->h.count;
            for (ULONG i = 0; i < n->h.count; i++) {
                lrbtree_leaf_rec rec;
                lrb_leaf_get(layout, n, i, &rec);
                if (rec.length < 1 || rec.length > 64) fail(where.str() + "run length out of 1..64");
                // Bounds are half-open and shard-relative: with [100, 200), a run at 190 of length
                // 10 ends at 200 and passes, while length 11 fails.
                if (rec.key < low || rec.key + rec.length > high) {
                    fail(where.str() + "run outside the node's bounds at entry " + std::to_string(i));
                }
                // Children are walked left to right, so leaves arrive in key order and last_end
                // carries over between them. After a run at 100 of length 8, last_end is 108, and
                // a run starting at 105 is flagged.
                if (rec.key < last_end) fail(where.str() + "runs out of order or overlapping at entry " + std::to_string(i));
                if (rec.gpkt >= LRB_GPKT_INVALID) fail(where.str() + "invalid address stored");
                last_end = rec.key + rec.length;
                seen.mapped += rec.length;
            }
            return;
        }
        seen.index_nodes++;
        seen.index_entries += n->h.count;
        uint64_t previous = 0;
        for (ULONG i = 0; i < n->h.count; i++) {
            lrbtree_index_rec rec;
            lrb_index_get(layout, n, i, &rec);
            // A zero or odd value is not taken as a block pointer, and the entry is skipped so it
            // is never dereferenced.
            if ((rec.child & 1) != 0 || rec.child == 0) {
                fail(where.str() + "child is not a reference");
                continue;
            }
            if (i > 0 && rec.key <= previous) fail(where.str() + "separators not increasing");
            previous = rec.key;
            const mblk* child = (const mblk*)rec.child;
            const lrb_node* c = lrb_node_of(child);
            // An empty child has no first key to compare, so only non-empty children are checked.
            if (c->h.count != 0 && lrb_node_first_key(shape, c) != rec.key) {
                fail(where.str() + "separator " + std::to_string(i) + " is not its child's first key");
            }
            // The first child inherits the node's low bound, later children start at their
            // separator, and each ends at the next separator or the node's high bound. With
            // separators 0, 500, 900 and high 1000, the children get [low,500), [500,900) and
            // [900,1000).
            uint64_t child_low = i == 0 ? low : rec.key;
            uint64_t child_high = i + 1 < n->h.count ? lrb_index_key(layout, n, i + 1) : high;
            if (child_low < low || child_high > high) fail(where.str() + "separator outside the node's bounds");
            node(child, level - 1, false, child_low, child_high, shard);
        }
    }
};

}  // namespace

std::string lrb_check_map(const lrbtree* map) {
    // shard_base and last_end keep their defaults until the first shard sets them.
    checker c{map, &map->shape, {}, {}};
    for (ULONG shard = 0; shard < map->total_shards; shard++) {
        // Roots are found through lrbtree_root_slot, not indexed by shard number.
        const mblk* root = (const mblk*)map->roots[lrbtree_root_slot(map, shard)];
        if (root == nullptr) {
            continue;
        }
        c.shard_base = lrbtree_shard_base(map, shard);
        // Keys restart at 0 in each shard, so without this reset a shard's first run would be
        // checked against the previous shard's end.
        c.last_end = 0;
        const lrb_node* r = lrb_node_of(root);
        int depth = (int)lrb_node_level(r);
        // A root must be an index node inside the level range, otherwise the shard is reported and
        // not walked.
        if (depth < 1 || depth >= (int)LRB_MAX_LEVELS) {
            c.fail("shard " + std::to_string(shard) + ": root at level " + std::to_string(depth));
            continue;
        }
        if (r->h.count == 0) {
            c.fail("shard " + std::to_string(shard) + ": empty root left behind");
        }
        if (depth > 1 && r->h.count < 2) {
            c.fail("shard " + std::to_string(shard) + ": root above level 1 with one child");
        }
        // The root's bounds cover the shard's whole span, [0, span).
        c.node(root, depth, true, 0, lrbtree_shard_span(map, shard), shard);
    }
    // Slots from sector_shards up to LRB_SECTOR_ROOTS must hold no root.
    for (ULONG slot = map->sector_shards; slot < LRB_SECTOR_ROOTS; slot++) {
        if (map->roots[slot] != 0) c.fail("root in an unused sector slot " + std::to_string(slot));
    }
    // Without a header block, only the trees themselves are checked.
    const lrb_header_block* header = lrb_header_of(&map->shape);
    if (header != nullptr) {
        auto expect = [&](const char* name, uint64_t have, uint64_t want) {
            if (have != want) {
                c.fail(std::string("header block ") + name + " " + std::to_string(have) + ", tree has " +
                       std::to_string(want));
            }
        };
        expect("leaf nodes", header->leaf_nodes, c.seen.leaf_nodes);
        expect("index nodes", header->index_nodes, c.seen.index_nodes);
        expect("leaf entries", header->leaf_entries, c.seen.leaf_entries);
        expect("index entries", header->index_entries, c.seen.index_entries);
        expect("mapped keys", header->mapped_keys, c.seen.mapped);
        // Created minus freed must equal the number of live leaves the walk found.
        expect("nodes created less freed", header->leaf_created - header->leaf_freed, c.seen.leaf_nodes);
        expect("index nodes created less freed", header->index_created - header->index_freed, c.seen.index_nodes);
        // Blocks of the log: the tree's nodes and the header block.
        expect("blocks in use", mblk_blocks_in_use(map->owner), c.seen.leaf_nodes + c.seen.index_nodes + 1);
    }
    // An empty string means no rule was broken.
    return c.errors.str();
}

// Both the shape's error and the map's first error are cleared; either one left set would keep the
// map refusing work.
void lrb_clear_error(lrbtree* map) {
    map->shape.error = 0;
    map->first_error = 0;
}

int lrb_max_depth(const lrbtree* map) {
    // Stays -1 when no shard has a root.
    int depth = -1;
    for (ULONG shard = 0; shard < map->total_shards; shard++) {
        const mblk* root = (const mblk*)map->roots[lrbtree_root_slot(map, shard)];
        if (root != nullptr && (int)lrb_node_level(lrb_node_of(root)) > depth) {
            depth = (int)lrb_node_level(lrb_node_of(root));
        }
    }
    return depth;
}

int lrb_first_error(const lrbtree* map) {
    return map->first_error;
}

lrb_geometry lrb_geometry_of(const lrbtree* map) {
    // Reserved shards are whatever shards remain beyond the sector shards.
    return {map->sector_shift,           map->sector_shards,
            map->total_shards - map->sector_shards, map->shape.key_width,
            map->shape.leaf_layout.entry_size,       map->shape.index_kind,
            map->shape.leaf_layout.fill_target};
}

ULONG lrb_shard_of(const lrbtree* map, uint64_t key) {
    return lrbtree_shard_of(map, key);
}

uint64_t lrb_shard_base_of(const lrbtree* map, uint64_t key) {
    return lrbtree_shard_base(map, lrbtree_shard_of(map, key));
}

// Copies the node's entries out. A leaf fills runs and keys, while an index node fills keys and
// children.
lrb_node_view lrb_view(const lrbtree* map, const mblk* block) {
    lrb_node_view v;
    v.block = block;
    const lrb_node* n = lrb_node_of(block);
    v.kind = n->h.kind;
    v.level = lrb_node_level(n);
    v.root_flag = (n->h.level & LRB_ROOT_FLAG) != 0;
    v.count = n->h.count;
    const lrbtree_layout* layout = lrb_layout_for(&map->shape, v.level);
    for (ULONG i = 0; i < n->h.count; i++) {
        if (v.level == 0) {
            lrbtree_leaf_rec rec;
            lrb_leaf_get(layout, n, i, &rec);
            v.runs.push_back(rec);
            v.keys.push_back(rec.key);
        } else {
            v.keys.push_back(lrb_index_key(layout, n, i));
            v.children.push_back(lrb_index_child(layout, n, i));
        }
    }
    return v;
}

const mblk* lrb_root_of(const lrbtree* map, uint64_t key) {
    return (const mblk*)map->roots[lrbtree_root_slot(map, lrbtree_shard_of(map, key))];
}

lrb_header_view lrb_header(const lrbtree* map) {
    const lrb_header_block* h = lrb_header_of(&map->shape);
    if (h == nullptr) {
        // No header block gives an all-zero view.
        return {};
    }
    return {h->last_root, h->leaf_nodes, h->index_nodes, h->leaf_created, h->leaf_freed, h->mapped_keys,
            h->alloc_cursor};
}

uint64_t lrb_node_cursor(const lrbtree* map) {
    return map->node_cursor;
}

LONG lrb_lock_word(const lrbtree* map, uint64_t key) {
    // The shard number is masked, so several shards can share one lock word.
    return map->locks[lrbtree_shard_of(map, key) & map->lock_mask].lock;
}

void lrb_hold_writers(lrbtree* map, bool hold) {
    if (hold) {
        ExAcquireFastMutex(&map->writers);
    } else {
        ExReleaseFastMutex(&map->writers);
    }
}

int lrb_update_piece(lrbtree* map, uint64_t key, lrbtree_update_rec* piece) {
    ULONG shard = lrbtree_shard_of(map, key);
    EX_SPIN_LOCK* lock = &map->locks[shard & map->lock_mask].lock;
    // The writers' mutex is taken first, then the shard's spin lock exclusively, and both are
    // released in reverse order. The cursor is marked exclusive before the shard update runs under
    // them.
    ExAcquireFastMutex(&map->writers);
    KIRQL old = ExAcquireSpinLockExclusive(lock);
    lrbtree_cursor cursor;
    lrbtree_cursor_open(map, shard, &cursor);
    cursor.exclusive = true;
    int rc = lrbtree_shard_update(&cursor, piece);
    lrbtree_cursor_close(&cursor);
    ExReleaseSpinLockExclusive(lock, old);
    ExReleaseFastMutex(&map->writers);
    return rc;
}

int lrb_record_invalidation(void* context, ULONG64 first_key, ULONG64 length, ULONG64 gpkt, lrbtree_update_rec*) {
    invalidation_log* log = (invalidation_log*)context;
    // The IRQL is only noted here; the test checks the flag afterwards.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        log->wrong_irql = true;
    }
    log->calls++;
    // Calls are counted before the check, so fail_at 1 fails the first call. A failed call records
    // no run.
    if (log->fail_at != 0 && log->calls == log->fail_at) {
        return log->fail_with;
    }
    log->runs.push_back({first_key, length, gpkt});
    return 0;
}

namespace {

// Keys the page copy by block key, then puts the block back with mblk_put.
int copy_block(pav_log* log, mblk* block, void* argument, int) {
    auto* image = (lrb_image*)argument;
    const uint8_t* page = (const uint8_t*)block->page;
    (*image)[block->key] = std::vector<uint8_t>(page, page + 4096);
    mblk_put(log, block);
    return 0;
}

}  // namespace

int lrb_save_image(lrbtree* map, lrb_image* image) {
    // The blocks are copied even when the save fails; the save's result is passed back to the
    // caller.
    int rc = lrbtree_save(map);
    image->clear();
    mblk_for_each(map->owner, copy_block, image);
    return rc;
}

int lrb_replay_image(pav_log* log, const lrb_image& image) {
    for (auto& [key, page] : image) {
        mblk* block = nullptr;
        // Stops at the first block that cannot be made, leaving the blocks already replayed in the
        // log.
        int rc = mblk_get(&block, log, key, MBLK_CREATE);
        if (rc != 0) return rc;
        memcpy(block->page, page.data(), page.size());
        mblk_put(log, block);
    }
    return 0;
}

int lrb_load_image(lrbtree** map, pav_log* log, uint64_t sector_count, uint64_t sector_space, const lrb_image& image) {
    // The new map is created on the log before its blocks are replayed, and it is loaded only
    // after every block is in place.
    int rc = lrbtree_create(map, log, sector_count, sector_space);
    if (rc != 0) return rc;
    rc = lrb_replay_image(log, image);
    return rc != 0 ? rc : lrbtree_load(*map);
}

int lrb_restart(lrbtree** map, pav_log* log, uint64_t sector_count, uint64_t sector_space, lrb_image* image,
                void (*edit)(lrb_image*, void*), void* edit_context) {
    lrb_image local;
    // Without a caller's image, a local one carries the blocks from save to load.
    lrb_image* saved = image != nullptr ? image : &local;
    int rc = lrb_save_image(*map, saved);
    // The old map and every log block are released even when the save failed, so the log is empty
    // either way.
    lrbtree_destroy(map);
    mblk_release_all(log);
    if (rc != 0) return rc;
    // The edit sees the saved image before the new map loads from it.
    if (edit != nullptr) edit(saved, edit_context);
    return lrb_load_image(map, log, sector_count, sector_space, *saved);
}

// Walks each shard breadth-first, one level at a time in key order. With capacity 100, a level
// holding 100, 100 and 37 entries passes. With 100, 99 and 100, node 1 is reported.
std::string lrb_check_packed(const lrbtree* map) {
    std::ostringstream errors;
    for (ULONG shard = 0; shard < map->total_shards; shard++) {
        const mblk* root = (const mblk*)map->roots[lrbtree_root_slot(map, shard)];
        if (root == nullptr) continue;
        // Level by level, in key order.
        std::vector<const mblk*> level = {root};
        ULONG depth = lrb_node_level(lrb_node_of(root));
        for (LONG l = (LONG)depth; l >= 0; l--) {
            const lrbtree_layout* layout = lrb_layout_for(&map->shape, (ULONG)l);
            std::vector<const mblk*> below;
            for (size_t i = 0; i < level.size(); i++) {
                const lrb_node* n = lrb_node_of(level[i]);
                if (i + 1 < level.size() && n->h.count != layout->capacity) {
                    errors << "shard " << shard << " level " << l << " node " << i << " of " << level.size()
                           << " holds " << n->h.count << " of " << layout->capacity << "\n";
                }
                // Children are gathered only above the leaves, in entry order, and they make up
                // the next level's list.
                for (ULONG e = 0; l > 0 && e < n->h.count; e++) below.push_back(lrb_index_child(layout, n, e));
            }
            level = below;
        }
    }
    return errors.str();
}
