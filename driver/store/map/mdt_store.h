// The metadata table as the store above the data log: groomer moves recorded in the forward map
// and packets marked valid in the validity bitmap with their LEBs' valid counts. Attach hands it
// to the log with datalog_set_store(log, &mdt_store_ops, mdt).
#pragma once

#include "driver/store/log/datalog.h"

extern const datalog_store_ops mdt_store_ops;

// The metadata table as the owner of the validity bitmap's records (vbm_owner_ops, `owner` the
// mdt_context): a record written is mapped at its keys of the forward map's reserved range, a
// record given up is trimmed from it, and the attach index load walks the range's mapped runs.
struct vbm_owner_ops;
extern const vbm_owner_ops mdt_vbm_owner_ops;
