// Shard cursors, paths from a root down to a node, and the interpolating node search.
#include "driver/store/map/lrbtree_search.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"

// A null root marks the shard empty with depth -1. Otherwise the node is flagged as root and
// marked dirty, the cursor's depth becomes the node's level, and the header, when there is one,
// records the root block's key as `last_root`.
void lrbtree_set_root(lrbtree_cursor* cursor, mblk* root) {
    cursor->root = root;
    if (root == nullptr) {
        cursor->depth = -1;
        return;
    }
    lrb_node* node = lrb_node_of(root);
    node->h.level |= LRB_ROOT_FLAG;
    mblk_mark_dirty(root);
    cursor->depth = (LONG)lrb_node_level(node);
    lrb_header_block* header = lrb_header_of(cursor->shape);
    if (header != nullptr) {
        header->last_root = root->key;
    }
}

// ---------------------------------------------------------------------------------------------
// Paths

void lrbtree_path_reset(lrbtree_path* path) {
    // Every one of the LRB_MAX_LEVELS levels is cleared, with index -1 meaning no entry chosen, so
    // a level above the tree's depth reads as unused.
    for (ULONG l = 0; l < LRB_MAX_LEVELS; l++) {
        path->level[l].node = nullptr;
        path->level[l].index = -1;
        path->level[l].low = 0;
        path->level[l].high = 0;
    }
}

// Only node and index are cleared here; the low/high bounds keep their old values.
void lrbtree_path_release(lrbtree_cursor* cursor, lrbtree_path* path) {
    UNREFERENCED_PARAMETER(cursor);
    for (ULONG l = 0; l < LRB_MAX_LEVELS; l++) {
        path->level[l].node = nullptr;
        path->level[l].index = -1;
    }
}

namespace {

// Bounds of child i of an index node with bounds [low, high).
void child_bounds(const lrbtree_layout* layout, const lrb_node* node, ULONG i, ULONG64 low, ULONG64 high,
                  ULONG64* child_low, ULONG64* child_high) {
    *child_low = i == 0 ? low : lrb_index_key(layout, node, i);
    *child_high = i + 1 >= node->h.count ? high : lrb_index_key(layout, node, i + 1);
}

// Puts `child` at `level` of the path.
void path_set(lrbtree_path* path, ULONG level, mblk* child, LONG index, ULONG64 low, ULONG64 high) {
    lrbtree_path_level* at = &path->level[level];
    at->node = child;
    at->index = index;
    at->low = low;
    at->high = high;
}

}  // namespace

// The index kind selects the template: anything other than LRB_KIND_INDEX32 is descended as
// INDEX48.
int lrbtree_descend_to(lrbtree_cursor* cursor, lrbtree_path* path, ULONG64 key, ULONG level) {
    return cursor->shape->index_kind == LRB_KIND_INDEX32 ? lrb_descend<LRB_KIND_INDEX32>(cursor, path, key, level)
                                                         : lrb_descend<LRB_KIND_INDEX48>(cursor, path, key, level);
}

// Any leaf kind other than LEAF24 or LEAF32 is searched as LEAF48.
ULONG lrbtree_leaf_search(const lrbtree_layout* layout, const lrb_node* node, ULONG64 key, ULONG64 low, ULONG64 high) {
    switch (layout->kind) {
        case LRB_KIND_LEAF24: return lrb_leaf_search<LRB_KIND_LEAF24>(node, key, low, high);
        case LRB_KIND_LEAF32: return lrb_leaf_search<LRB_KIND_LEAF32>(node, key, low, high);
        default: return lrb_leaf_search<LRB_KIND_LEAF48>(node, key, low, high);
    }
}

// The output bounds start as the node's own [low, high) so that the template search only narrows
// them to the chosen child's range.
LONG lrbtree_index_search(const lrbtree_layout* layout, const lrb_node* node, ULONG64 key, ULONG64* low_out,
                          ULONG64* high_out, ULONG64 low, ULONG64 high) {
    *low_out = low;
    *high_out = high;
    return layout->kind == LRB_KIND_INDEX32 ? lrb_index_search<LRB_KIND_INDEX32>(node, key, low_out, high_out)
                                            : lrb_index_search<LRB_KIND_INDEX48>(node, key, low_out, high_out);
}

// ---------------------------------------------------------------------------------------------
// Path navigation

namespace {

// Moves the path at `level` to the neighbouring node in key order. For example, going forward with
// level 1 at index 2 of 3 entries, the walk climbs to level 2. If that is at index 0 of 2, it
// moves to 1, and each lower level is reset to that child's first entry.
int path_step(lrbtree_cursor* cursor, lrbtree_path* path, ULONG level, bool forward) {
    const lrbtree_layout* index_layout = &cursor->shape->index_layout;
    LONG depth = cursor->depth;
    LONG l = (LONG)level + 1;
    // Climb while the path stands at the last (first) child.
    while (l <= depth) {
        const lrbtree_path_level* at = &path->level[l];
        LONG count = lrb_node_of(at->node)->h.count;
        // Forward can move while index+1 < count; backward while index > 0. Otherwise this
        // ancestor is at its edge and the climb goes on.
        if (forward ? at->index + 1 < count : at->index > 0) {
            break;
        }
        l++;
    }
    // No ancestor up to the cursor's depth can move, so the path already stands at the shard's
    // last (first) node. It is returned unchanged, because no index has been touched yet.
    if (l > depth) {
        return -KPAV_ENOENT;
    }
    path->level[l].index += forward ? 1 : -1;
    // Descend again along the first (last) children.
    for (; l > (LONG)level; l--) {
        lrbtree_path_level* parent = &path->level[l];
        const lrb_node* n = lrb_node_of(parent->node);
        ULONG i = (ULONG)parent->index;
        ULONG64 low;
        ULONG64 high;
        child_bounds(index_layout, n, i, parent->low, parent->high, &low, &high);
        mblk* child = lrb_index_child(index_layout, n, i);
        // The node at `level` itself gets its first (last) entry as index too, so a leaf walk
        // continues from entry 0 going forward.
        LONG child_index = forward ? 0 : (LONG)lrb_node_of(child)->h.count - 1;
        path_set(path, (ULONG)(l - 1), child, child_index, low, high);
    }
    return 0;
}

}  // namespace

int lrbtree_path_next(lrbtree_cursor* cursor, lrbtree_path* path, ULONG level) {
    return path_step(cursor, path, level, true);
}

int lrbtree_path_prev(lrbtree_cursor* cursor, lrbtree_path* path, ULONG level) {
    return path_step(cursor, path, level, false);
}

// Carries the first key of the node at `level` into its parent's separator, climbing while the
// change reaches an entry 0. It stops at the root (no parent), at an empty node, or at a separator
// that already matches.
void lrbtree_separators_update(const lrbtree_shape* shape, lrbtree_path* path, ULONG level) {
    const lrbtree_layout* index_layout = &shape->index_layout;
    for (ULONG l = level; l + 1 < LRB_MAX_LEVELS; l++) {
        lrbtree_path_level* parent = &path->level[l + 1];
        if (parent->node == nullptr) {
            return;
        }
        const lrb_node* node = lrb_node_of(path->level[l].node);
        if (node->h.count == 0) {
            return;  // an empty node is on its way out
        }
        ULONG64 first = lrb_node_first_key(shape, node);
        lrb_node* p = lrb_node_of(parent->node);
        ULONG i = (ULONG)parent->index;
        if (lrb_index_key(index_layout, p, i) == first) {
            return;
        }
        lrb_index_set_key(index_layout, p, i, first);
        mblk_mark_dirty(parent->node);
        // Only a change at entry 0 changes the parent's first key, and so the separator one level
        // higher; any other entry stops the climb.
        if (i != 0) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Path print, after a failed invalidation

void lrbtree_path_print(const lrbtree_cursor* cursor, const lrbtree_path* path) {
    // Prints from the cursor's depth down to the leaf, one line per level, after a failed
    // invalidation.
    const char* name = datalog_device_name(cursor->shape->log);
    kpav_print(KPAV_CLASS_ERROR, "%s: ------ Print Path ------ \n", name);
    for (LONG l = cursor->depth; l >= 0; l--) {
        const lrbtree_path_level* at = &path->level[l];
        ptrdiff_t level = l;
        if (at->node == nullptr) {
            kpav_print(KPAV_CLASS_ERROR, "%s: %td: NO BLOCK - index=%d ceiling = %d \n", name, level, at->index,
                       (int)at->high);
            continue;
        }
        const lrb_node* node = lrb_node_of(at->node);
        // The index may be -1 or past the count in a broken path, so it is checked before a key is
        // read at it.
        if (at->index < 0 || at->index >= (LONG)node->h.count) {
            kpav_print(KPAV_CLASS_ERROR, "%s: %td: invalid index\n", name, level);
            continue;
        }
        ULONG64 entry_base = l == 0 ? lrb_leaf_key(&cursor->shape->leaf_layout, node, (ULONG)at->index)
                                    : lrb_index_key(&cursor->shape->index_layout, node, (ULONG)at->index);
        kpav_print(KPAV_CLASS_ERROR,
                   "%s: %td: index=%d of %d (based at %d): ceiling: %llunode: %llu base: %llu entry base: %llu\n",
                   name, level, at->index, (int)node->h.count, (int)node->h.head, at->high, at->node->key, at->low,
                   entry_base);
    }
    kpav_print(KPAV_CLASS_ERROR, "%s: ------------------------ \n", name);
}
