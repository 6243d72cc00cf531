#include "driver/store/log_services.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/groomer/log_agent.h"

// A log without read defragmentation or information files: nothing to start or stop.

int datalog_read_defrag_init(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_read_defrag_free(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_info_files_create(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_info_files_free(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

// ---- The statistics nodes

namespace {

ULONG erased_blocks(pav_log* log) {
    eb_table* table = ebinfo_table(log->channel);
    return table != nullptr ? (ULONG)ReadNoFence((volatile LONG*)&table->erased_count) : 0;
}

ULONG used_lebs(pav_log* log) {
    return (ULONG)ReadNoFence64((volatile LONG64*)&log->lebs_in_use);
}

int show_used(void* priv, ULONG, kinfo_seq* seq) {
    kinfo_seq_printf(seq, "%d\n", (int)used_lebs((pav_log*)priv));
    return 0;
}

int show_free(void* priv, ULONG, kinfo_seq* seq) {
    kinfo_seq_printf(seq, "%d\n", (int)erased_blocks((pav_log*)priv));
    return 0;
}

int show_total(void* priv, ULONG, kinfo_seq* seq) {
    auto* log = (pav_log*)priv;
    // Both under the log's lock: a new append block moves one from the erased count to the used.
    kpav_spin_lock(&log->lock);
    ULONG total = used_lebs(log) + erased_blocks(log);
    kpav_spin_unlock(&log->lock);
    kinfo_seq_printf(seq, "%d\n", (int)total);
    return 0;
}

int show_stats(void* priv, ULONG, kinfo_seq* seq) {
    return datalog_stats_show((pav_log*)priv, seq);
}

int show_static(void* priv, ULONG, kinfo_seq* seq) {
    auto* log = (pav_log*)priv;
    ULONG packet = log->geometry.packet_size;
    kinfo_seq_printf(seq, "%u %u %u\n", packet, log->sector_size, packet - log->sector_size);
    return 0;
}

int show_prealloc(void* priv, ULONG, kinfo_seq* seq) {
    auto* log = (pav_log*)priv;
    ULONG64 pages = log->md_pages.preallocated ? (ULONG64)ReadNoFence64((volatile LONG64*)&log->md_pages.spare_count) : 0;
    kinfo_seq_printf(seq, "%llu\n", (unsigned long long)(pages * 4096));
    return 0;
}

int show_scanner(void* priv, ULONG, kinfo_seq* seq) {
    auto* log = (pav_log*)priv;
    scanner_figures figures{};
    scanner_get_figures(log, &figures);
    kinfo_seq_printf(seq, "6 %llu", (unsigned long long)scan_selector_rounds(log));
    kinfo_seq_printf(seq, " %llu", (unsigned long long)figures.handed_to_groomer);
    kinfo_seq_printf(seq, " %llu", (unsigned long long)figures.scanned);
    kinfo_seq_printf(seq, "\n");
    return 0;
}

// The pad health passes, in words: "passes N abandoned N samples N marks-made-160 N
// marks-made-162 N too-hot N searches N last-ms N"; then one line per pad whose block still
// carries a mark, "LEB bank pad mark", and "marked now: N" with their count. The marks made count
// every mark a pass set, also on blocks the groomer has erased since (an erase clears a block's
// marks), so they may exceed the pads listed.
int show_pads(void* priv, ULONG, kinfo_seq* seq) {
    PAGED_CODE();
    auto* log = (pav_log*)priv;
    scanner_figures figures{};
    scanner_get_figures(log, &figures);
    const pad_health_figures& f = figures.pads;
    kinfo_seq_printf(seq,
                     "passes %llu abandoned %llu samples %llu marks-made-160 %llu marks-made-162 %llu too-hot %llu "
                     "searches %llu last-ms %u\n",
                     (unsigned long long)f.passes, (unsigned long long)f.abandoned, (unsigned long long)f.samples,
                     (unsigned long long)f.marked_predicted, (unsigned long long)f.marked_unreadable,
                     (unsigned long long)f.too_hot, (unsigned long long)f.level_searches, f.last_duration_ms);
    ULONG listed = 0;
    eb_table* table = ebinfo_table(log->channel);
    if (table != nullptr) {
        const store_geometry& g = table->geometry;
        const ULONG planes = g.planes != 0 ? g.planes : 1;
        const ULONG pads = g.total_pads;
        for (ULONG eb = 0; eb < table->count && pads != 0; eb++) {
            const eb_info* info = ebinfo_get(log->channel, (USHORT)eb);
            for (ULONG index = 0; info != nullptr && index < EB_PAD_INDEXES; index++) {
                UCHAR mark = info->error_level[index];
                // Plane 0 stands for the pad: the pass marks every plane alike.
                if ((mark == PAD_MARK_PREDICTED || mark == PAD_MARK_UNREADABLE) && index / pads % planes == 0) {
                    kinfo_seq_printf(seq, "%u %u %u %u\n", eb, index / pads / planes, index % pads, (ULONG)mark);
                    listed++;
                }
            }
        }
    }
    kinfo_seq_printf(seq, "marked now: %u\n", listed);
    return 0;
}

// The block the scanner is on, or "none".
int show_scanner_eb(void* priv, ULONG, kinfo_seq* seq) {
    scanner_figures figures{};
    ULONG eb = scanner_get_figures((pav_log*)priv, &figures) == 0 && figures.active_eb >= 0 ? (ULONG)figures.active_eb
                                                                                          : PAV_NO_LEB;
    kinfo_seq_print_or_none(seq, "", eb, PAV_NO_LEB, "\n");
    return 0;
}

}  // namespace

int datalog_stats_show(pav_log* log, kinfo_seq* seq) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(log->channel);
    ULONG64 p = log->geometry.packet_size != 0 ? log->geometry.packet_size : 1;
    ULONG64 blocks = log->leb_count;
    ULONG64 open_free = (ULONG64)ReadNoFence64((volatile LONG64*)&log->open_free_packets);
    ULONG64 free = open_free + datalog_erased_space_now(log);
    ULONG64 total = table != nullptr ? table->geometry.eb_bytes * blocks / p : 0;
    ULONG64 overhead = ((ULONG64)log->geometry.head_reserve + log->geometry.tail_reserve) * blocks / p;
    ULONG64 peak = 0;
    ULONG64 valid = 0;
    bool measuring = kinfo_seq_measure_only(seq);
    for (ULONG leb = log->first_leb; leb < (ULONG)log->first_leb + log->leb_count && leb < log->eb_count; leb++) {
        if (log->format.capacity_mode == 1) {
            overhead += datalog_leb_overhead(log, (USHORT)leb);
        }
        leb_counters* c = &log->counters[leb];
        LONG now = ReadNoFence(&c->valid);
        ULONG current = now > 0 ? (ULONG)now : 0;
        // An LEB still filling (the append LEB) has more valid packets than its last peak: its
        // peak is its count, so that the dead packets (peak - valid) never go below zero.
        ULONG highest = current > c->peak ? current : c->peak;
        peak += highest;
        valid += current;
        if (!measuring) {
            c->peak = highest;
        }
    }
    // The free packets of the open LEB less the peaks and the overhead go below zero as soon as
    // the log holds more than that LEB: a signed figure, as is the throttle value (negative
    // while the groomer's credit is spent).
    LONG64 beyond = (LONG64)open_free - (LONG64)peak - (LONG64)overhead;
    kinfo_seq_printf(seq, "%s %llu %llu %llu %lld %llu %llu %llu %lld\n", "0.1", (unsigned long long)free,
                     (unsigned long long)(total > free ? total - free : 0), (unsigned long long)open_free,
                     (long long)groomer_throttle_value(log), (unsigned long long)overhead,
                     (unsigned long long)(peak - valid), (unsigned long long)valid, (long long)beyond);
    kinfo_seq_print_or_none(seq, "Groom EB ", gc_active_eb(log), PAV_NO_LEB, "");
    kinfo_seq_printf(seq, " state %u flags 0x%x.\n", (unsigned)ReadNoFence((volatile LONG*)&log->state.value),
                     (unsigned)ReadNoFence(&log->flags));
    return 0;
}

int datalog_stats_nodes_create(pav_log* log, kinfo_node* parent) {
    PAGED_CODE();
    kinfo_node* dir = nullptr;
    int rc = kinfo_create_dir(parent, log->name, &dir);
    if (rc != 0) {
        return rc;
    }
    const struct {
        const char* name;
        kinfo_show_fn show;
    } texts[] = {
        {"used_lebs", show_used},   {"free_lebs", show_free},       {"total_lebs", show_total},
        {"stats", show_stats},      {"stats_static", show_static},  {"prealloc_unused", show_prealloc},
    };
    for (const auto& t : texts) {
        kinfo_create_text(dir, t.name, nullptr, t.show, log);
    }
    groomer_kinfo_create(log, dir);
    kinfo_node* scanner = nullptr;
    if (kinfo_create_dir(dir, "scanner", &scanner) == 0) {
        kinfo_create_text(scanner, "data", nullptr, show_scanner, log);
        kinfo_create_text(scanner, "pads", nullptr, show_pads, log);
        kinfo_create_text(scanner, "active-eb", nullptr, show_scanner_eb, log);
    }
    log->kinfo = dir;
    return 0;
}

void datalog_stats_nodes_remove(pav_log* log) {
    PAGED_CODE();
    groomer_kinfo_remove(log);
    if (log->kinfo != nullptr) {
        kinfo_remove(&log->kinfo);
    }
}
