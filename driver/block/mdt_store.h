// The metadata table as the store above the data log: groomer moves recorded in the forward map
// and packets marked valid in the validity bitmap with their LEBs' valid counts. Attach hands it
// to the log with datalog_set_store(log, &mdt_store_ops, mdt).
//
// It is also the owner of the log's bitmap records (vbm_start and vbm_attach_index_load with
// &mdt_vbm_owner_ops and the table): a written record's keys mapped in the forward map where it
// landed, a dropped record's keys unmapped, and the map's runs over the records' keys shown to the
// index load.
#pragma once

#include "driver/log/datalog.h"
#include "driver/log/vbmap.h"

extern const datalog_store_ops mdt_store_ops;
extern const vbm_owner_ops mdt_vbm_owner_ops;
