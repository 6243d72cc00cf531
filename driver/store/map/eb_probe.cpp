/*
 * Answers whether the forward map puts any mapped sector of an LBA range in one erase block.
 * lrbtree_range_in_eb walks the map over the range with eb_question as context; run_in_eb turns
 * each run's first and last packet into block numbers and stops the walk with -11 on a hit, which
 * becomes 1; gaps are skipped.
 */
#include "driver/store/map/eb_probe.h"

#include "driver/platform/kassert.h"
#include "driver/store/map/lrbtree.h"

namespace {

struct eb_question {
    USHORT eb;
    ULONG span;
};

// Stops the walk quietly (-11) at the first run that reaches into the block.
int run_in_eb(lrbtree_range* range, void* context, ULONG64 gpkt, lrbtree_leaf_rec*) {
    auto* q = (eb_question*)context;
    if (gpkt < 16 || range->length == 0) {
        return 0;
    }
    // Example: span 100, run at packet 216 of length 150: packets 216..365 give blocks 200/100 = 2
    // through 349/100 = 3.
    ULONG64 first = (gpkt - 16) / q->span;
    ULONG64 last = (gpkt - 16 + range->length - 1) / q->span;
    return first <= q->eb && q->eb <= last ? -11 : 0;
}

int gap(lrbtree_range*, void*) {
    return 0;
}

}  // namespace

// An empty range or zero span answers 0 without walking; any other negative walk result is passed
// back unchanged.
int lrbtree_range_in_eb(lrbtree* map, ULONG64 lba, ULONG64 count, USHORT eb, ULONG span) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (count == 0 || span == 0) {
        return 0;
    }
    eb_question question{eb, span};
    const lrbtree_enum_ops ops = {
        .on_data_range = run_in_eb,
        .on_empty_range = gap,
        .on_leaf = nullptr,
    };
    lrbtree_range range{};
    int rc = lrbtree_enumerate(map, &range, &ops, &question, 0, lba, lba + count);
    if (rc == -11) {
        return 1;
    }
    return rc < 0 ? rc : 0;
}
