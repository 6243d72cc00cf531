// What a running data device publishes of itself: the card's "block" kinfo tree (the data
// device's discard counters, request statistics and I/O statistics, the forward map's
// directory, the data log's statistics and "data_device"), and what the card's NV data reads
// of it while it runs (its bytes written and read, the format's capacity).
//
// The tree is made at the end of an attach and removed first at detach, both at PASSIVE_LEVEL
// under the kinfo tree's mutex (taken by the tree's routines). Every node is read-only; one
// that cannot be made is left out. Show callbacks run on the reader's thread; the request
// statistics are read under the data device's counter lock.
#pragma once

#include "driver/store/log/nvdata.h"

struct pav_blk;
struct bdev;
struct kinfo_seq;

// Under the card's kinfo directory (nothing without one): 0, or the failure of "block", "bdev",
// the data device's directory or "lrbtree", which ends the creation with nothing left made.
int blk_stats_nodes_create(pav_blk* blk);
void blk_stats_nodes_remove(pav_blk* blk);

// The request statistics texts of `device` (request_stats, interval_request_stats); the
// interval's baselines move with each read that is not only measured. The baselines are
// `base` (8 values) and `cpu_base` (2 x cpu_slots values, reads then writes).
int blk_request_stats_show(bdev* device, kinfo_seq* seq);
int blk_interval_request_stats_show(bdev* device, ULONG64 base[8], ULONG64* cpu_base, kinfo_seq* seq);

// The NV data's view of the attach record: hand it over with nvdata_attach_owner_set(channel,
// &blk_nvdata_ops, blk) while the data device runs.
extern const nvdata_attach_ops blk_nvdata_ops;
