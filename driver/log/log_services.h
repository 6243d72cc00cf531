// What attach and detach ask of the log's pieces that are not built yet: the NV data record, the
// read defragmentation, the block device's information files and the log's statistics nodes. One
// entry each, in the order attach calls them; each does what a log without the piece needs
// (nothing), so that attach runs its steps in their order now and the pieces fill their entries
// when they come. The groomer and its agents are started and stopped through groomer.h and
// log_agent.h directly.
//
// All of them run at attach or detach, PASSIVE_LEVEL.
#pragma once

#include "driver/log/datalog.h"

// ---- Attach, in order (each 0 or a negative errno; the matching stop undoes it)

// The attach start's NV data: the lifetime counters the attach record keeps, and the card's
// powered-on time base.
void datalog_nv_attach_start(pav_log* log);
// The read defragmentation of the data device.
int datalog_read_defrag_init(pav_log* log);
void datalog_read_defrag_free(pav_log* log);
// The data device's information files, and the log's statistics nodes.
int datalog_info_files_create(pav_log* log);
void datalog_info_files_free(pav_log* log);
int datalog_stats_nodes_create(pav_log* log);
void datalog_stats_nodes_remove(pav_log* log);
