/*
 * Publishes one attach record's data device under the card's kinfo directory and gives the card's
 * NV data its figures. blk_stats_nodes_create builds the "block" tree; its show callbacks receive
 * a blk_stats_nodes that points back at the attach record. That object also keeps the baselines
 * the interval statistics subtract and then move. Both statistics texts read the counters through
 * take_figures, which copies them under the device's counter lock and then prints outside it.
 * blk_stats_nodes_remove clears the record's pointer, then takes the tree down and frees the
 * nodes.
 */
#include "driver/volume/blk_stats.h"

#include "driver/block/devstats.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/memory.h"
#include "driver/platform/numa.h"
#include "driver/platform/params.h"
#include "driver/store/io/bdev_room.h"
#include "driver/store/log_services.h"
#include "driver/volume/attach.h"

// The tree of one attach record, and the interval statistics' baselines.
struct blk_stats_nodes {
    pav_blk* blk;
    kinfo_node* block;
    // The eight line figures as of the last interval read that was not only measured. They start
    // at zero, so the first interval read shows the totals.
    ULONG64 base[8];
    // Allocated as 2 * cpu_slots + 1 values: writes start at index cpu_slots, even when fewer
    // processors are shown.
    ULONG64* cpu_base;  // reads, then writes: cpu_slots each
};

namespace {

// The processors whose counters are shown: the active ones the device has slots for.
ULONG shown_cpus(const bdev* device) {
    ULONG active = kpav_active_cpus();
    // The smaller of the two counts, so the per-processor arrays are never read past the device's
    // slots.
    return active < device->cpu_slots ? active : device->cpu_slots;
}

// The line's eight figures and the per-processor counters, under the counter lock.
void take_figures(bdev* device, ULONG64 figures[8], ULONG64* reads, ULONG64* writes, ULONG cpus) {
    kpav_spin_lock(&device->counter_lock);
    ULONG64 read_sum = 0;
    ULONG64 write_sum = 0;
    for (ULONG cpu = 0; cpu < cpus; cpu++) {
        reads[cpu] = device->per_cpu[BDEV_CPU_READS][cpu];
        writes[cpu] = device->per_cpu[BDEV_CPU_WRITES][cpu];
        read_sum += reads[cpu];
        write_sum += writes[cpu];
    }
    // Reads and writes each fill four figures: the per-processor sum, the count in flight, the
    // bytes and a fourth that is always 0.
    figures[0] = read_sum;
    figures[1] = device->reads_in_flight;
    figures[2] = device->read_bytes;
    figures[3] = 0;
    figures[4] = write_sum;
    figures[5] = device->writes_in_flight;
    figures[6] = device->write_bytes;
    figures[7] = 0;
    kpav_spin_unlock(&device->counter_lock);
}

void print_line(kinfo_seq* seq, const ULONG64 f[8]) {
    // The two groups of four are split by three spaces, reads first and then writes.
    kinfo_seq_printf(seq, "%llu %llu %llu %llu   %llu %llu %llu %llu\n", (unsigned long long)f[0],
                     (unsigned long long)f[1], (unsigned long long)f[2], (unsigned long long)f[3],
                     (unsigned long long)f[4], (unsigned long long)f[5], (unsigned long long)f[6],
                     (unsigned long long)f[7]);
}

void print_cpus(kinfo_seq* seq, const char* title, const ULONG64* values, ULONG cpus) {
    kinfo_seq_printf(seq, "%s", title);
    for (ULONG cpu = 0; cpu < cpus; cpu++) {
        kinfo_seq_printf(seq, " %llu", (unsigned long long)values[cpu]);
    }
    kinfo_seq_printf(seq, "\n");
}

int show_request_stats(void* priv, ULONG, kinfo_seq* seq) {
    return blk_request_stats_show(((blk_stats_nodes*)priv)->blk->device, seq);
}

int show_interval_stats(void* priv, ULONG, kinfo_seq* seq) {
    auto* nodes = (blk_stats_nodes*)priv;
    return blk_interval_request_stats_show(nodes->blk->device, nodes->base, nodes->cpu_base, seq);
}

int show_data_device(void* priv, ULONG, kinfo_seq* seq) {
    kinfo_seq_printf(seq, "%s\n", channel_name(((blk_stats_nodes*)priv)->blk->channel));
    return 0;
}

// A figure of the disk's room as its writes count it now, read-only: the room (the most sectors
// its map may hold) or the margin past it (bdev_room.h).
template <ULONG64 (*figure)(bdev*)>
int access_room_figure(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The figure is computed fresh on each read, from the device given as the node's variable. Any
    // write is refused with -KPAV_EACCES.
    if (direction != KINFO_READ) {
        return -KPAV_EACCES;
    }
    ULONG64 value = figure((bdev*)variable);
    // The read buffer receives the 8 bytes of the value; the nodes are made with a size of 8.
    RtlCopyMemory(read->buffer, &value, sizeof value);
    return 0;
}

// Both counts are 0 when the record has no device. Otherwise they are copied under the counter
// lock, so they come from one moment.
void io_bytes(void* owner, ULONG64* written, ULONG64* read) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev* device = ((pav_blk*)owner)->device;
    *written = 0;
    *read = 0;
    if (device != nullptr) {
        kpav_spin_lock(&device->counter_lock);
        *written = device->write_bytes;
        *read = device->read_bytes;
        kpav_spin_unlock(&device->counter_lock);
    }
}

ULONG64 unfinished_write_bytes(void* owner) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev* device = ((pav_blk*)owner)->device;
    if (device == nullptr) {
        return 0;
    }
    kpav_spin_lock(&device->counter_lock);
    // The product is taken in 64 bits. For example, 8 write sectors in flight at 512 bytes each
    // give 4096.
    ULONG64 bytes = (ULONG64)device->sector_size * device->write_sectors_in_flight;
    kpav_spin_unlock(&device->counter_lock);
    return bytes;
}

ULONG64 format_sectors(void* owner) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const log_format_params& format = ((pav_blk*)owner)->format;
    // A sparse format reports 0 sectors; any other format reports its capacity.
    return format.sparse ? 0 : format.capacity;
}

void free_nodes(blk_stats_nodes* nodes) {
    kpav_free_if(nodes->cpu_base, KPAV_TAG_MAL);
    kpav_free(nodes, KPAV_TAG_MAL);
}

}  // namespace

const nvdata_attach_ops blk_nvdata_ops = {
    .io_bytes = io_bytes,
    .format_sectors = format_sectors,
    .unfinished_write_bytes = unfinished_write_bytes,
};

int blk_request_stats_show(bdev* device, kinfo_seq* seq) {
    PAGED_CODE();
    ULONG cpus = shown_cpus(device);
    auto* counts = (ULONG64*)kpav_zalloc(((size_t)cpus * 2 + 1) * sizeof(ULONG64), KPAV_TAG_MAL);
    if (counts == nullptr) {
        return -KPAV_ENOMEM;
    }
    ULONG64 figures[8];
    take_figures(device, figures, counts, counts + cpus, cpus);
    print_line(seq, figures);
    print_cpus(seq, "per_cpu_reads:", counts, cpus);
    print_cpus(seq, "per_cpu_writes:", counts + cpus, cpus);
    kpav_free(counts, KPAV_TAG_MAL);
    return 0;
}

int blk_interval_request_stats_show(bdev* device, ULONG64 base[8], ULONG64* cpu_base, kinfo_seq* seq) {
    PAGED_CODE();
    ULONG cpus = shown_cpus(device);
    auto* counts = (ULONG64*)kpav_zalloc(((size_t)cpus * 2 + 1) * sizeof(ULONG64), KPAV_TAG_MAL);
    if (counts == nullptr) {
        return -KPAV_ENOMEM;
    }
    ULONG64 figures[8];
    ULONG64* reads = counts;
    ULONG64* writes = counts + cpus;
    take_figures(device, figures, reads, writes, cpus);
    ULONG64 change[8];
    for (ULONG i = 0; i < 8; i++) {
        // Each figure is taken as the change since the baseline, by plain subtraction. For
        // example, reads at 130 against a baseline of 100 print 30, and the baseline then becomes
        // 130.
        change[i] = figures[i] - base[i];
    }
    // A read that only measures the text's size leaves the baselines where they are. The read that
    // follows then shows the same interval rather than one that starts at the measuring pass.
    bool moving = !kinfo_seq_measure_only(seq);
    for (ULONG cpu = 0; cpu < cpus; cpu++) {
        ULONG64 read_now = reads[cpu];
        ULONG64 write_now = writes[cpu];
        reads[cpu] = read_now - cpu_base[cpu];
        // A processor's write baseline sits cpu_slots places after its read baseline, matching the
        // cpu_base layout.
        writes[cpu] = write_now - cpu_base[device->cpu_slots + cpu];
        if (moving) {
            cpu_base[cpu] = read_now;
            cpu_base[device->cpu_slots + cpu] = write_now;
        }
    }
    if (moving) {
        RtlCopyMemory(base, figures, sizeof figures);
    }
    print_line(seq, change);
    print_cpus(seq, "per_cpu_reads:", reads, cpus);
    print_cpus(seq, "per_cpu_writes: ", writes, cpus);
    kpav_free(counts, KPAV_TAG_MAL);
    return 0;
}

int blk_stats_nodes_create(pav_blk* blk) {
    PAGED_CODE();
    kinfo_node* card_dir = blk->channel != nullptr ? blk->channel->kinfo_dir : nullptr;
    bdev* device = blk->device;
    // Nothing is made, and 0 is returned, without a card directory or a device, or when the tree
    // already exists. A second call therefore does not make a duplicate.
    if (card_dir == nullptr || device == nullptr || blk->stats_nodes != nullptr) {
        return 0;
    }
    auto* nodes = (blk_stats_nodes*)kpav_zalloc(sizeof(blk_stats_nodes), KPAV_TAG_MAL);
    ULONG64* cpu_base = (ULONG64*)kpav_zalloc(((size_t)device->cpu_slots * 2 + 1) * sizeof(ULONG64), KPAV_TAG_MAL);
    if (nodes == nullptr || cpu_base == nullptr) {
        kpav_free_if(nodes, KPAV_TAG_MAL);
        kpav_free_if(cpu_base, KPAV_TAG_MAL);
        return -KPAV_ENOMEM;
    }
    nodes->blk = blk;
    nodes->cpu_base = cpu_base;
    kinfo_node* bdevs = nullptr;
    kinfo_node* dir = nullptr;
    kinfo_node* lrbtree = nullptr;
    // Each step runs only if the one before it succeeded, so rc holds the first failure of
    // "block", "bdev" or the device's directory.
    int rc = kinfo_create_dir(card_dir, "block", &nodes->block);
    rc = rc != 0 ? rc : kinfo_create_dir(nodes->block, "bdev", &bdevs);
    rc = rc != 0 ? rc : kinfo_create_dir(bdevs, device->name, &dir);
    if (rc == 0) {
        kinfo_node* discard = nullptr;
        // The discard directory, its values and the statistics texts are made on a best-effort
        // basis: their failures are not checked.
        if (kinfo_create_dir(dir, "discard", &discard) == 0) {
            kinfo_create_value(discard, KINFO_UINT64, "count", KINFO_MODE_RO, &device->discards_completed, 8, nullptr);
            kinfo_create_value(discard, KINFO_UINT64, "sectors", KINFO_MODE_RO, &device->discard_sectors, 8, nullptr);
            kinfo_create_value(discard, KINFO_UINT32, "enable", KINFO_MODE_RO, &enable_discard, 4, nullptr);
        }
        kinfo_create_text(dir, "request_stats", nullptr, show_request_stats, nodes);
        kinfo_create_text(dir, "interval_request_stats", nullptr, show_interval_stats, nodes);
        if (device->stats != nullptr) {
            devstats_kinfo_init(device->stats, nullptr, dir);
        }
        // Failing to make "lrbtree" also ends the creation, even though the device's directory was
        // made.
        rc = kinfo_create_dir(nodes->block, "lrbtree", &lrbtree);
    }
    if (rc != 0) {
        if (device->stats != nullptr) {
            devstats_kinfo_exit(device->stats);
        }
        if (nodes->block != nullptr) {
            // Removing "block" takes its subdirectories with it, so no node made so far is left
            // behind.
            kinfo_remove(&nodes->block);
        }
        free_nodes(nodes);
        return rc;
    }
    // These last nodes cannot fail the creation. The record gets its nodes pointer only now, so it
    // never holds a half-made tree.
    datalog_stats_nodes_create(&blk->log, nodes->block);
    kinfo_create_text(nodes->block, "data_device", nullptr, show_data_device, nodes);
    kinfo_create_value(nodes->block, KINFO_UINT64, "room", KINFO_MODE_RO, device, 8, access_room_figure<bdev_room>);
    kinfo_create_value(nodes->block, KINFO_UINT64, "room_margin", KINFO_MODE_RO, device, 8,
                       access_room_figure<bdev_room_margin>);
    blk->stats_nodes = nodes;
    return 0;
}

void blk_stats_nodes_remove(pav_blk* blk) {
    PAGED_CODE();
    blk_stats_nodes* nodes = blk->stats_nodes;
    if (nodes == nullptr) {
        return;
    }
    // The pointer is cleared before anything is taken down, so a repeated call returns at once.
    blk->stats_nodes = nullptr;
    datalog_stats_nodes_remove(&blk->log);
    if (blk->device != nullptr && blk->device->stats != nullptr) {
        devstats_kinfo_exit(blk->device->stats);
    }
    kinfo_remove(&nodes->block);
    free_nodes(nodes);
}
