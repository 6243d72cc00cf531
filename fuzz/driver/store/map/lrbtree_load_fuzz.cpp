// Saved forward-map nodes as they come back from media: any bytes become node pages of a log's
// block table, with a header block, and the map is loaded from them. The load must refuse what is
// not a sound tree without reading outside a page; a map it accepts must walk, take updates and
// save without fault.
//
// Input: byte 0 options (bit 0: child fields name the input's own nodes, bit 1: leaf addresses
// are made packets of the log, bit 2: when the load fails, a second load with the header block's
// counters set to what the first found; bits 3 to 7 10101: the load through lrbtree_load and its
// walk of the whole block table, else over the input's own blocks), then node pages: a length
// byte and that many bytes, copied to the start of the page of node i (block key first node key
// + 1 + i), the rest zero.
//
// An input costs what its own nodes cost: the map is made once and put back as made before each
// input (its fields, the lock slots and the roots of its shards) rather than allocated afresh
// (half a megabyte of roots), the node pages are kept, the load replays the input's blocks, and
// they leave the table through its list of blocks rather than a walk of every hash bucket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/store/log/datalog.h"
#include "driver/store/log/mblk.h"
#include "driver/store/log/mblk_table.h"
#include "driver/store/map/lrbtree_internal.h"
#include "driver/store/map/lrbtree_node.h"
#include "sim/kernel/control.h"

namespace {

constexpr ULONG lebs = 16;
constexpr ULONG packets = 4096;
constexpr ULONG64 sectors = 3 * (1ull << 17);
constexpr ULONG max_nodes = 64;

struct harness {
    pipeline_device card{};
    nand_dev channel{};
    pav_log log{};
    mem_stats footprint{};
    leb_record records[lebs]{};
    lrbtree* made = nullptr;  // the map as lrbtree_create makes it, never used
    lrbtree* map = nullptr;   // the map each input loads, put back as `made` before it
};

harness* h;

void setup() {
    sim::kernel::boot();
    if (mblk_cache_init() != 0) {
        abort();
    }
    h = new harness;
    strcpy(h->card.name, "dov0");
    h->channel.card = &h->card;
    h->log.channel = &h->channel;
    kpav_state_init(&h->log.state, PAV_LOG_RUNNING);
    h->log.sector_size = 512;
    h->log.packets_per_leb = packets;
    h->log.leb_span = packets + 1;
    for (ULONG i = 0; i < lebs; i++) {
        kpav_state_init(&h->records[i].func, PAV_LEB_FUNC_CLOSED);
        h->records[i].sequence = 64ull * (i + 1);
        h->records[i].next = i + 1 < lebs ? (USHORT)(i + 1) : PAV_NO_LEB;
        h->records[i].previous = i > 0 ? (USHORT)(i - 1) : PAV_NO_LEB;
    }
    h->log.lebs = h->records;
    h->log.eb_count = lebs;
    h->log.md_footprint = &h->footprint;
    // A pool that keeps every page it is given back: an input's pages come from it rather than
    // from the system.
    pav_page_pool_init(&h->log.md_pages, h->card.name, &h->footprint, true);
    if (pav_page_pool_fill(&h->log.md_pages, 4 * max_nodes) != 0) {
        abort();
    }
    if (mblk_table_init(&h->log, false, false) != 0) {
        abort();
    }
    if (lrbtree_create(&h->made, &h->log, sectors, sectors) != 0 ||
        lrbtree_create(&h->map, &h->log, sectors, sectors) != 0) {
        abort();
    }
}

// The map put back as lrbtree_create made it: every field but its own lock slots, writers'
// mutex and layouts' way back to its shape copied from the unused one, the slots zeroed, and the
// roots its shards use cleared (the others are never set).
lrbtree* fresh_map() {
    lrbtree* map = h->map;
    const lrbtree* made = h->made;
    lrbtree_lock_slot* locks = map->locks;
    memcpy((void*)map, (const void*)made, offsetof(lrbtree, roots));
    map->locks = locks;
    map->shape.index_layout.shape = &map->shape;
    map->shape.leaf_layout.shape = &map->shape;
    memset((void*)locks, 0, made->lock_count * sizeof *locks);
    ExInitializeFastMutex(&map->writers);
    memset(map->roots, 0, map->sector_shards * sizeof map->roots[0]);
    memset(map->roots + LRB_SECTOR_ROOTS, 0, (map->total_shards - map->sector_shards) * sizeof map->roots[0]);
    return map;
}

struct input {
    UCHAR options;
    ULONG count;                           // node pages
    UCHAR pages[max_nodes][LRB_NODE_SIZE];  // kept across inputs: no allocation per input
    lrb_header_block header;
};

void fix_up(input* in, const lrbtree_shape* shape) {
    ULONG n = in->count;
    for (ULONG p = 0; p < n; p++) {
        UCHAR* page = in->pages[p];
        auto* node = (lrb_node*)page;
        ULONG level = lrb_node_level(node);
        const lrbtree_layout* layout = level == 0 ? &shape->leaf_layout : &shape->index_layout;
        if (node->h.head >= layout->capacity) {
            continue;
        }
        ULONG count = node->h.count < layout->capacity ? node->h.count : layout->capacity;
        for (ULONG i = 0; i < count; i++) {
            if (level != 0 && (in->options & 1) != 0) {
                lrbtree_index_rec rec;
                lrb_index_get(layout, node, i, &rec);
                rec.child = (LRB_FIRST_NODE_ID + 1 + rec.child % n) << 1 | 1;
                lrb_index_put(layout, node, i, &rec);
            } else if (level == 0 && (in->options & 2) != 0) {
                lrbtree_leaf_rec rec;
                lrb_leaf_get(layout, node, i, &rec);
                rec.gpkt = 16 + (rec.gpkt % lebs) * (packets + 1) + rec.gpkt / lebs % (packets - 64);
                lrb_leaf_put(layout, node, i, &rec);
            }
        }
    }
}

// What lrbtree_load does, over the input's own blocks: the header block, then each node block in
// key order through lrbtree_load_block, then the header's counters against what the trees hold,
// an error kept as the map's. lrbtree_load reaches the same blocks by a walk of every bucket of
// the log's block table (262144 of them), which alone costs an input milliseconds here; the
// inputs whose option bits 3 to 7 are 10101 are loaded by lrbtree_load itself.
int replay(lrbtree* map, const input& in) {
    ExAcquireFastMutex(&map->writers);
    memset(map->loaded_counts, 0, sizeof map->loaded_counts);
    int rc = map->shape.error;
    if (rc == 0) {
        rc = lrbtree_load_header(map);
    }
    for (ULONG i = 0; rc == 0 && i < in.count; i++) {
        mblk* block = nullptr;
        if (mblk_get(&block, &h->log, LRB_FIRST_NODE_ID + 1 + i, MBLK_FIND) == 0) {
            rc = lrbtree_load_block(block, map);
            mblk_put(&h->log, block);
        }
    }
    if (rc == 0) {
        const lrb_header_block* header = lrb_header_of(&map->shape);
        const ULONG64* seen = map->loaded_counts;
        if (header->leaf_nodes != seen[0] || header->index_nodes != seen[1] || header->leaf_entries != seen[2] ||
            header->index_entries != seen[3] || header->mapped_keys != seen[4]) {
            rc = -KPAV_EINVAL;
        }
    }
    if (rc != 0) {
        InterlockedCompareExchange(&map->first_error, rc, 0);
        InterlockedCompareExchange(&map->shape.error, rc, 0);
    }
    ExReleaseFastMutex(&map->writers);
    return rc;
}

int load(const input& in, lrbtree** map) {
    *map = fresh_map();
    for (size_t i = 0; i < in.count; i++) {
        mblk* block = nullptr;
        if (mblk_get(&block, &h->log, LRB_FIRST_NODE_ID + 1 + i, MBLK_CREATE) != 0) {
            abort();
        }
        memcpy(block->page, in.pages[i], LRB_NODE_SIZE);
        mblk_put(&h->log, block);
    }
    mblk* header = nullptr;
    if (mblk_get(&header, &h->log, LRB_HEADER_KEY, MBLK_CREATE) != 0) {
        abort();
    }
    memcpy(header->page, &in.header, sizeof in.header);
    mblk_put(&h->log, header);
    return (in.options & 0xF8) == 0xA8 ? lrbtree_load(*map) : replay(*map, in);
}

// As lrbtree_destroy and mblk_release_all leave the map and the table, the map kept: its
// header block's reference dropped, and every block of the table released.
void drop(lrbtree** map) {
    if ((*map)->shape.header != nullptr) {
        mblk_put(&h->log, (*map)->shape.header);
        (*map)->shape.header = nullptr;
    }
    *map = nullptr;
    mblk_table* table = h->log.mblks;
    kpav_spin_lock(&table->lock);
    while (!IsListEmpty(&table->blocks)) {
        mblk_release(&h->log, CONTAINING_RECORD(table->blocks.Flink, mblk, link), true);
    }
    kpav_spin_unlock(&table->lock);
}

int count_data(lrbtree_range* range, void* context, ULONG64, lrbtree_leaf_rec*) {
    *(ULONG64*)context += range->length;
    return 0;
}
int skip_gap(lrbtree_range*, void*) {
    return 0;
}

// What an accepted map must do: walk whole, agree with its header's count, take an update that
// overwrites and one that removes, and save.
void use(lrbtree* map) {
    static const lrbtree_enum_ops ops = {count_data, skip_gap, nullptr};
    ULONG64 mapped = 0;
    lrbtree_range range{};
    if (lrbtree_enumerate(map, &range, &ops, &mapped, 0, 0, LRB_KEY_END) != 0) {
        abort();
    }
    const lrb_header_block* header = lrb_header_of(&map->shape);
    if (header->mapped_keys != mapped) {
        abort();
    }
    lrbtree_update_rec records[2] = {{100, 30, 16 + 5 * (packets + 1), 0, 0}, {50, 400, 0, LRB_UNMAP_ALL, 0}};
    if (lrbtree_update(map, records, 2) != 0) {
        abort();
    }
    if (lrbtree_save(map) != 0) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static input in;
    in.options = data[0];
    in.count = 0;
    for (size_t at = 1; at < size && in.count < max_nodes;) {
        size_t length = data[at++];
        length = length < size - at ? length : size - at;
        UCHAR* page = in.pages[in.count++];
        memcpy(page, data + at, length);
        memset(page + length, 0, LRB_NODE_SIZE - length);
        at += length;
    }
    // The shape of a map of three 2^17-key shards: 24-bit keys.
    lrbtree_shape shape;
    lrbtree_shape_init(&shape, &h->log, (1ull << 24) - 1);
    fix_up(&in, &shape);
    memset(&in.header, 0, sizeof in.header);
    in.header.type = LRB_NODE_TYPE_HEADER;
    in.header.level = LRB_HEADER_LEVEL;
    in.header.key_width = shape.key_width;
    in.header.first_node_key = LRB_FIRST_NODE_ID;
    in.header.last_node_key = LRB_LAST_NODE_ID;
    in.header.alloc_cursor = LRB_FIRST_NODE_ID + 1 + max_nodes;
    lrbtree* map = nullptr;

    int rc = load(in, &map);
    if (rc != 0 && (in.options & 4) != 0) {
        const ULONG64* seen = map->loaded_counts;
        in.header.leaf_nodes = seen[0];
        in.header.index_nodes = seen[1];
        in.header.leaf_entries = seen[2];
        in.header.index_entries = seen[3];
        in.header.mapped_keys = seen[4];
        drop(&map);
        rc = load(in, &map);
    }
    if (rc == 0) {
        use(map);
    }
    drop(&map);
    // The load's messages kept no longer than the input: a run that ends holding more memory
    // than it began with is run again to look for a leak.
    sim::kernel::clear_debug_lines();
    return 0;
}
