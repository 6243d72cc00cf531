// What attach and detach ask of the log's pieces beside its own creation: the read
// defragmentation and the block device's information files (not built yet: each does what a
// log without the piece needs, nothing), and the log's statistics nodes. One entry each, in the
// order attach calls them. The groomer and its agents are started and stopped through
// groomer.h and log_agent.h directly, the card's NV data through nvdata.h.
//
// All of them run at attach or detach, PASSIVE_LEVEL.
#pragma once

#include "driver/store/log/datalog.h"

struct kinfo_node;
struct kinfo_seq;

// ---- Attach, in order (each 0 or a negative errno; the matching stop undoes it)

// The read defragmentation of the data device.
int datalog_read_defrag_init(pav_log* log);
void datalog_read_defrag_free(pav_log* log);
// The data device's information files.
int datalog_info_files_create(pav_log* log);
void datalog_info_files_free(pav_log* log);

// The log's statistics directory (named after the log) under `parent`: "used_lebs",
// "free_lebs", "total_lebs", "stats", "stats_static", "prealloc_unused", the groomer's directory
// (groomer.h) and "scanner" with "data" and "active-eb". Every node is read-only; one that cannot
// be made is left out. 0, or the directory's own failure (nothing made).
int datalog_stats_nodes_create(pav_log* log, kinfo_node* parent);
// Removes them (nothing when there are none).
void datalog_stats_nodes_remove(pav_log* log);

// The "stats" text: "0.1" and eight figures of the log's space in packets, then the groomer's
// block, the log's state and flags. Raises every LEB's peak valid count to its valid count
// (not when the text is only measured).
int datalog_stats_show(pav_log* log, kinfo_seq* seq);
