/*
 * Adapts the metadata table to the data log's store interface: each slot casts the opaque store
 * pointer to the table's context and forwards the call.
 */
#include "driver/block/mdt_store.h"

#include "driver/block/mdt.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"

namespace {

int record_moved(void* store, const pav_addr_block* placement, ULONG64 first_key, ULONG64 count, ULONG64 from,
                 ULONG64* out_moved) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    return mdt_record_moved((mdt_context*)store, placement, first_key, count, from, out_moved);
}

int mark_valid(void* store, pav_log* log, const pav_addr_block* placement) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    mdt_mark_valid((mdt_context*)store, placement);
    return 0;
}

}  // namespace

// Positional initialisation: the slot order must match datalog_store_ops's fields.
const datalog_store_ops mdt_store_ops = {record_moved, mark_valid};
