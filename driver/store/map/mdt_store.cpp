/*
 * Adapts the metadata table to two callback tables: datalog_store_ops, through which the data log
 * records groomer moves, marks placements valid or invalid and asks whether a range maps into the
 * groomed LEB, and vbm_owner_ops, through which the bitmap owner records written runs, drops
 * ranges and walks mapped runs. Each callback casts its opaque pointer back to an mdt_context and
 * forwards to the mdt functions; the owner's writes and drops skip partition accounting.
 */
#include "driver/store/map/mdt_store.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/datalog_append.h"
#include "driver/store/map/mdt.h"

namespace {

int record_moved(void* store, const pav_addr_block* placement, ULONG64 first_key, ULONG64 count, ULONG64 from,
                 ULONG64* out_moved) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    return mdt_record_moved((mdt_context*)store, placement, first_key, count, from, out_moved);
}

// The log argument is unused, and the result is always 0 because mdt_mark_valid reports nothing;
// only the placement's first three pieces are marked.
int mark_valid(void* store, pav_log* log, const pav_addr_block* placement) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    mdt_mark_valid((mdt_context*)store, placement);
    return 0;
}

int mark_invalid(void* store, pav_log* log, const pav_addr_block* placement) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    mdt_mark_invalid((mdt_context*)store, placement);
    return 0;
}

bool maps_into_groomed_leb(void* store, ULONG64 lba, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return mdt_maps_into_groomed_leb((mdt_context*)store, lba, count);
}

}  // namespace

const datalog_store_ops mdt_store_ops = {
    .record_moved = record_moved,
    .mark_valid = mark_valid,
    .mark_invalid = mark_invalid,
    .maps_into_groomed_leb = maps_into_groomed_leb,
};

namespace {

// The loop copies at most three runs, so a larger run_count cannot overrun the placement before
// the check rejects it. For example, runs of 10 and 6 packets with count 16 pass, while count 15
// returns -KPAV_EINVAL.
int vbm_record_written(void* owner, ULONG64 first_key, ULONG count, const datalog_run* runs, ULONG run_count) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    pav_addr_block placement{};
    ULONG64 packets = 0;
    for (ULONG i = 0; i < run_count && i < 3; i++) {
        placement.vectors[i].eb = runs[i].leb;
        placement.vectors[i].lpkt = runs[i].offset;
        placement.packet_counts[i] = runs[i].packets;
        packets += runs[i].packets;
    }
    if (run_count == 0 || run_count > 3 || packets != count) {
        return -KPAV_EINVAL;
    }
    placement.count = run_count;
    lrbtree_range range = {first_key, count};
    return mdt_record_sectors((mdt_context*)owner, MDT_NO_PARTITION_ACCOUNTING, &placement, nullptr, &range);
}

int vbm_record_dropped(void* owner, ULONG64 first_key, ULONG count) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    lrbtree_range range = {first_key, count};
    LONG64 out = 0;
    // An unmap of all ones removes every mapping in the range, whatever its log position; the net
    // change in out is dropped.
    return mdt_trim((mdt_context*)owner, MDT_NO_PARTITION_ACCOUNTING, nullptr, &range, ~0ull, &out);
}

struct record_walk {
    vbm_run_fn fn;
    void* arg;
};

int walk_run(lrbtree_range* range, void* context, ULONG64 gpkt, lrbtree_leaf_rec*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* walk = (record_walk*)context;
    walk->fn(walk->arg, range->start, range->length, gpkt);
    return 0;
}

int walk_gap(lrbtree_range*, void*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 0;
}

const lrbtree_enum_ops record_runs = {
    .on_data_range = walk_run,
    .on_empty_range = walk_gap,
    .on_leaf = nullptr,
};

int vbm_walk_records(void* owner, ULONG64 first_key, ULONG64 end_key, vbm_run_fn fn, void* arg) {
    PAGED_CODE();
    auto* mdt = (mdt_context*)owner;
    record_walk walk = {fn, arg};
    lrbtree_range range{};
    int rc = lrbtree_enumerate(mdt->map, &range, &record_runs, &walk, LRB_ENUM_COALESCE, first_key, end_key);
    // A -KPAV_ENOENT from the walk reads as success.
    return rc == -KPAV_ENOENT ? 0 : rc;
}

}  // namespace

const vbm_owner_ops mdt_vbm_owner_ops = {
    .record_written = vbm_record_written,
    .record_dropped = vbm_record_dropped,
    .walk_records = vbm_walk_records,
};
