// What attach and detach ask of the log's groomer, agents, read defragmentation, NV data and
// statistics nodes: one entry each, in the order attach calls them. The groomer, its agents (the
// scanner and the scan selector), the read defragmentation, the NV data record and the statistics
// nodes are not built yet: each entry does what a log without them needs (nothing, or the answer
// of a log without a groomer), so that attach runs its steps in their order now and the pieces
// fill their entries when they come.
//
// All of them run at attach or detach, PASSIVE_LEVEL.
#pragma once

#include "driver/log/datalog.h"

// ---- Attach, in order (each 0 or a negative errno; the matching stop undoes it)

// The attach start's NV data: the lifetime counters the attach record keeps, and the card's
// powered-on time base.
void datalog_nv_attach_start(pav_log* log);

// The groomer's record (its first part, before the log is relinked).
int datalog_groomer_init(pav_log* log);
void datalog_groomer_free(pav_log* log);
// The groomer's attach step, with the attach flags, once the append point is open.
int datalog_groomer_attach(pav_log* log, ULONG attach_flags);
// The read defragmentation of the data device.
int datalog_read_defrag_init(pav_log* log);
void datalog_read_defrag_free(pav_log* log);
// The groomer's thread, and the agents: the scanner and the scan selector.
int datalog_groomer_start(pav_log* log);
void datalog_groomer_stop(pav_log* log);
int datalog_scanner_start(pav_log* log);
void datalog_scanner_stop(pav_log* log);
int datalog_scan_selector_start(pav_log* log);
void datalog_scan_selector_stop(pav_log* log);
// The data device's information files (the groomer's), and the log's statistics nodes.
int datalog_info_files_create(pav_log* log);
void datalog_info_files_free(pav_log* log);
int datalog_stats_nodes_create(pav_log* log);
void datalog_stats_nodes_remove(pav_log* log);

// ---- Detach's room for the metadata

// Whether the groomer may groom to make room (attach flag bit 5 or the groomer disabled: no).
bool datalog_groomer_enabled(const pav_log* log);
// Grooms until `packets` of erased space are free: 0 or a negative errno.
int datalog_groom_for_room(pav_log* log, ULONG64 packets);
