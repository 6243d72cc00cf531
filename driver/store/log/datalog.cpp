// The data log's creation and teardown (a table of steps), its geometry, its internal-error report
// and the client operations through which the channel calls up into it.
#include "driver/store/log/datalog.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/datalog_internal.h"
#include "driver/store/log/eb_header.h"
#include "driver/store/log/mblk.h"
#include "driver/store/log/mgmt.h"
#include "driver/store/log/range_lock.h"

using namespace datalog_detail;

// Returns -1 when there is no log, no owner table or no set_write_reason slot; otherwise it passes
// on whatever the owner's callback answers. client_set_write_reason hands in the log from
// channel_client_enter, so a NULL log from there also ends here as -1.
int datalog_detail::set_write_reason(pav_log* log, int level, int reason) {
    const bdev_failure_callbacks* ops = log != nullptr ? pav_log_owner_ops(log) : nullptr;
    if (ops == nullptr || ops->set_write_reason == nullptr) {
        return -1;
    }
    return ops->set_write_reason(log->owner, level, reason);
}

namespace {

// Client operations. Those that read the log's state hold it by a client call (enter .. leave):
// the log's teardown unlinks the client, and the groomer's unlinks the groomer, and each waits
// for the calls that may still see what was unlinked.
// A block to sample: an urgent scan. Until the groomer runs, the mark stays in the block's flags
// for it to find.
void eb_event_a(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pav_log* log = (pav_log*)channel_client_enter(channel);
    // datalog_has_groomer is false for a NULL log as well as for one with no linked groomer, so a
    // call made while nothing is linked leaves the mark in the block's flags instead.
    if (datalog_has_groomer(log)) {
        datalog_groomer(log)->queue_scan(log, eb, true);
    } else {
        client_flag_eb_sampled(channel, eb);
    }
    channel_client_leave(channel);
}

// A block to refresh: grooming requested.
void eb_event_b(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pav_log* log = (pav_log*)channel_client_enter(channel);
    if (datalog_has_groomer(log)) {
        datalog_groomer(log)->request_eb(log, eb);
    } else {
        client_flag_eb_refresh(channel, eb);
    }
    channel_client_leave(channel);
}

int client_new_append_eb(nand_dev* channel, USHORT* out_leb, USHORT wanted, void* out_header, void* arg) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The log pointer is not used here, but entering still holds the log until leave, because
    // datalog_new_append_eb reaches it through the channel.
    channel_client_enter(channel);
    int rc = datalog_new_append_eb(channel, out_leb, wanted, out_header, arg);
    channel_client_leave(channel);
    return rc;
}

// The scheduler's questions to the groomer.
void client_pick_notice(nand_dev* channel, velkor_request* request, int preferred_waited) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pav_log* log = (pav_log*)channel_client_enter(channel);
    // Only the log is checked, not a linked groomer: datalog_groomer falls back to
    // datalog_groomer_defaults when groomer_ops is NULL, so the defaults answer for a log without
    // a groomer.
    if (log != nullptr) {
        // A pick made while the preferred side had requests waiting is the accounting's final one.
        datalog_groomer(log)->account_request(log, request, preferred_waited);
    }
    channel_client_leave(channel);
}

int client_grooming_urgency(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pav_log* log = (pav_log*)channel_client_enter(channel);
    // With no log the urgency is 0, the same as no throttle.
    int urgency = log != nullptr ? datalog_groomer(log)->throttle_value(log) : 0;
    channel_client_leave(channel);
    return urgency;
}

bool client_maps_into_groomed_eb(nand_dev* channel, ULONG64 lba, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // While a LEB is groomed the forward map tells whether the sectors have data there: only then
    // can a queued groomer write move them.
    pav_log* log = (pav_log*)channel_client_enter(channel);
    // The store is asked only while something is being groomed. The && short-circuits, so with no
    // log or no grooming the answer is false without reaching store_ops.
    bool maps = log != nullptr && datalog_groomer(log)->grooming(log) &&
                log->store_ops->maps_into_groomed_leb(log->store, lba, count);
    channel_client_leave(channel);
    return maps;
}

bool client_groomer_moves_overlap(nand_dev*, velkor_request* groomer_write, ULONG64 lba, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A queued groomer write is not done: the keys of its range (the one its range lock holds)
    // are the ones it moves.
    ULONG64 start = groomer_write->range_lba;
    ULONG64 length = groomer_write->range_count;
    // A half-open interval overlap test of [start, start + length) against [lba, lba + count). For
    // example, range 100 with length 8 against lba 104 with count 10 gives 100 < 114 and 104 <
    // 108, so true. Lba 108 with count 4 fails 108 < 108, so false. An empty range on either side
    // never overlaps.
    return length != 0 && count != 0 && start < lba + count && lba < start + length;
}

// The rescan's progress, while the card is attaching, loading, rescanning or detaching.
int client_progress(nand_dev* channel, int* out_percent) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *out_percent = -1;
    auto* log = (pav_log*)channel_client_enter(channel);
    eb_table* table = ebinfo_table(channel);
    // Without a table the state reads as 0, which matches none of the four states, so the
    // percentage stays -1.
    ULONG state = table != nullptr ? (ULONG)ReadAcquire((volatile LONG*)&table->device_state.value) : 0;
    LONG total = log != nullptr ? ReadAcquire(&log->scan_total) : 0;
    if (total > 0 && (state == EB_DEVICE_ATTACHING || state == EB_DEVICE_LOADING || state == EB_DEVICE_RESCANNING ||
                      state == EB_DEVICE_DETACHING)) {
        LONG64 done = ReadAcquire(&log->scan_done);
        // Computed in 64 bits and capped at 100. For example, done 37 of total 150 gives 3700 /
        // 150 = 24.
        LONG64 percent = done * 100 / total;
        *out_percent = percent < 100 ? (int)percent : 100;
    }
    channel_client_leave(channel);
    // Always 0: the result goes only through out_percent.
    return 0;
}

void client_kick(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pav_log* log = (pav_log*)channel_client_enter(channel);
    if (datalog_has_groomer(log)) {
        datalog_groomer(log)->wake(log);
    }
    channel_client_leave(channel);
}

int client_set_write_reason(nand_dev* channel, int level, int reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    int rc = set_write_reason((pav_log*)channel_client_enter(channel), level, reason);
    channel_client_leave(channel);
    return rc;
}

int client_hw_error(nand_dev* channel, int a, int b, int c) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(b);
    UNREFERENCED_PARAMETER(c);
    if (a != 4) {
        return 0;  // only a hardware failure (device mode 4) fails the log
    }
    pav_log* log = (pav_log*)channel_client_enter(channel);
    if (log != nullptr) {
        // The internal error changes the log's state and reports only once. The owner's
        // on_hardware_failure after it is called on every mode-4 report for which the owner table
        // has that slot.
        pav_log_internal_error(log, PAV_LOG_ERROR_HARDWARE, 0, 0);
        const bdev_failure_callbacks* ops = pav_log_owner_ops(log);
        if (ops != nullptr && ops->on_hardware_failure != nullptr) {
            ops->on_hardware_failure(log->owner);
        }
    }
    channel_client_leave(channel);
    return 0;
}

// The device's stop runs the detach, which waits for client calls: these two are none.
void client_stop(nand_dev* channel) {
    // pav_log_owner_ops reads the table pointer once, so a detach that clears it meanwhile leaves
    // this call with the table as it was read.
    pav_log* log = log_of(channel);
    const bdev_failure_callbacks* ops = log != nullptr ? pav_log_owner_ops(log) : nullptr;
    if (ops != nullptr && ops->on_stop != nullptr) {
        ops->on_stop(log->owner);
    }
}

void client_flagged_stop(nand_dev* channel) {
    pav_log* log = log_of(channel);
    const bdev_failure_callbacks* ops = log != nullptr ? pav_log_owner_ops(log) : nullptr;
    if (ops != nullptr && ops->on_flagged_stop != nullptr) {
        ops->on_flagged_stop(log->owner);
    }
}

void client_eb_erased(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pav_log* log = (pav_log*)channel_client_enter(channel);
    // Preparation recomputes the banks: the LEB's capacity is taken again at its next use.
    if (log != nullptr && log->leb_packets != nullptr && eb < log->eb_count) {
        // Marks the entry not cached, so datalog_leb_capacity counts the LEB's usable packets
        // again on its next use.
        WriteNoFence((volatile LONG*)&log->leb_packets[eb], (LONG)NOT_CACHED);
    }
    channel_client_leave(channel);
}

// Creation steps.
int step_range(void* context) {
    pav_log* log = (pav_log*)context;
    eb_table* table = ebinfo_table(log->channel);
    if (table == nullptr) {
        return -KPAV_EINVAL;
    }
    ULONG first = EB_NONE;
    ULONG last = EB_NONE;
    // The range runs from the first to the last block without a MEL mark, so marked blocks in
    // between lie inside it. For example, with blocks 0..9 where 0, 1 and 9 are marked, first is
    // 2, last is 8 and leb_count is 7.
    for (ULONG eb = 0; eb < table->count; eb++) {
        if (table->info[eb].mel_mark == EB_MEL_NONE) {
            if (first == EB_NONE) {
                first = eb;
            }
            last = eb;
        }
    }
    log->first_leb = (USHORT)first;
    // When every block is marked, first stays EB_NONE (truncated to USHORT in first_leb) and the
    // count is 0.
    log->leb_count = first == EB_NONE ? 0 : (USHORT)(last - first + 1);
    return 0;
}

int step_client(void* context) {
    pav_log* log = (pav_log*)context;
    // A reader-only log leaves the card's client as it is, and undo_client skips it to match.
    if (log->reader_only == 0) {
        nand_dev_set_client(log->channel, &datalog_client_ops, log);
    }
    return 0;
}

// The log goes after every call that may still hold it.
void undo_client(void* context) {
    pav_log* log = (pav_log*)context;
    if (log->reader_only == 0) {
        // The client is cleared before the quiesce so that no new call can enter; the quiesce then
        // waits out the calls already inside. Only after both may the log's parts go.
        nand_dev_set_client(log->channel, nullptr, nullptr);
        channel_client_quiesce(log->channel);
    }
}

int step_geometry(void* context) {
    pav_log* log = (pav_log*)context;
    eb_table* table = ebinfo_table(log->channel);
    USHORT sector;
    // table is not checked here because create has already refused a card without one.
    int rc = log_geometry_compute(&table->geometry, log->format.sector_size, &log->geometry, &sector);
    if (rc != 0) {
        return rc;
    }
    log->sector_size = sector;
    // The format's sector size relative to the log's sector, times 2048, computed in 64 bits. For
    // example, a 4096-byte format sector over 512-byte sectors gives 4096 x 2048 / 512 = 16384,
    // and equal sizes give 2048.
    log->scale = (ULONG)((ULONG64)log->format.sector_size * 2048 / sector);
    table->layout.data_start = log->geometry.head_reserve;
    table->layout.end_reserve = log->geometry.tail_reserve;
    table->layout.sector_size = sector;
    table->layout.stride = log->geometry.packet_size;
    // The card's packet geometry: the log's sectors in packets of P on the media.
    log->channel->geometry.packet_geometry_b = sector | (ULONG)log->geometry.packet_size << 16;
    return 0;
}

int step_append_point(void* context) {
    pav_log* log = (pav_log*)context;
    eb_table* table = ebinfo_table(log->channel);
    // The append point is given table->layout, which step_geometry has just filled with the
    // reserves, sector size and stride.
    log->append_point = apt_context_create(log->channel, "hot", &table->layout, 4);
    return log->append_point != nullptr ? 0 : -KPAV_ENOMEM;
}

void undo_append_point(void* context) {
    pav_log* log = (pav_log*)context;
    apt_context_free(log->append_point);
    log->append_point = nullptr;
}

int step_lebs(void* context) {
    pav_log* log = (pav_log*)context;
    eb_table* table = ebinfo_table(log->channel);
    const log_geometry& g = log->geometry;
    // When the two reserves take up the whole block, room is 0 rather than wrapping, and
    // packets_per_leb becomes 0.
    ULONG64 room = table->geometry.eb_bytes > (ULONG64)g.tail_reserve + g.head_reserve
                       ? table->geometry.eb_bytes - g.tail_reserve - g.head_reserve
                       : 0;
    log->packets_per_leb = (ULONG)(room / g.packet_size);
    log->leb_span = log->packets_per_leb + 1;
    // With eb_bytes 1048576, H 32768 and T 10032 for 528-byte packets, room is 1005776, giving
    // 1904 packets and a span of 1905. For LEBs 2..8 the last address is 16 + 1905 x 8 + 1903 =
    // 17159.
    log->last_addr = PAV_LOG_FIRST_ADDR + (ULONG64)log->leb_span * (log->first_leb + (ULONG)log->leb_count - 1) +
                     log->packets_per_leb - 1;
    // Both arrays are indexed by erase-block number across the whole card (eb_count), not just the
    // channel range. The counters start zeroed, while leb_packets is filled by the loop below.
    log->counters = (leb_counters*)kpav_zalloc((size_t)log->eb_count * sizeof(leb_counters), KPAV_TAG_VML);
    log->leb_packets = (ULONG*)kpav_alloc((size_t)log->eb_count * sizeof(ULONG), KPAV_TAG_VML);
    if (log->counters == nullptr || log->leb_packets == nullptr) {
        // A failed step is not undone: what it took goes back here.
        kpav_free_if(log->counters, KPAV_TAG_VML);
        kpav_free_if(log->leb_packets, KPAV_TAG_VML);
        log->counters = nullptr;
        log->leb_packets = nullptr;
        return -KPAV_ENOMEM;
    }
    for (ULONG leb = 0; leb < log->eb_count; leb++) {
        log->counters[leb].note_address = ~0ull;
        log->leb_packets[leb] = NOT_CACHED;
    }
    kpav_state_change(&log->state, PAV_LOG_CREATED, 0);
    log_thresholds_compute(log);
    // No head and no append LEB until the chain is relinked.
    log->head_leb = PAV_NO_LEB;
    log->append_leb = PAV_NO_LEB;
    kpav_print(KPAV_CLASS_NORMAL, "%s: Setting channel range %s to [%u .. %u]\n", datalog_device_name(log), log->name,
               (ULONG)log->first_leb, (ULONG)log->first_leb + log->leb_count - 1);
    return 0;
}

void undo_lebs(void* context) {
    pav_log* log = (pav_log*)context;
    kpav_free(log->counters, KPAV_TAG_VML);
    kpav_free(log->leb_packets, KPAV_TAG_VML);
    log->counters = nullptr;
    log->leb_packets = nullptr;
}

int step_ranges(void* context) {
    pav_log* log = (pav_log*)context;
    // The range-lock table spans the sectors the format exposes: the logical capacity for a sparse
    // format, the capacity otherwise.
    return datalog_range_table_init(&log->ranges, log->format.sparse ? log->format.logical_capacity : log->format.capacity);
}

void undo_ranges(void* context) {
    datalog_range_table_free(&((pav_log*)context)->ranges);
}

int step_metadata(void* context) {
    pav_log* log = (pav_log*)context;
    pav_page_pool_init(&log->md_pages, datalog_device_name(log), log->md_footprint, log->preallocate != 0);
    // Page-pool initialisation returns nothing, so the step's result is the metadata-block table's
    // alone.
    return mblk_table_init(log, log->preallocate != 0, true);
}

void undo_metadata(void* context) {
    mblk_table_exit((pav_log*)context);
}

// A format that takes atomic writes has its fixed pool of entries made with the log, so that
// the pool is whole before the first chain arrives. A log that is only read writes no chain.
int step_entry_pool(void* context) {
    pav_log* log = (pav_log*)context;
    if (log->format.atomic_writes == 0 || log->reader_only != 0) {
        return 0;
    }
    return pav_mempool_init(&log->atomic_entries);
}

void undo_entry_pool(void* context) {
    pav_mempool_exit(&((pav_log*)context)->atomic_entries);
}

// The channel calls the log once it is whole, and no longer before any part of it goes.
const kpav_step create_steps[] = {
    {"channel range", step_range, nullptr},
    {"geometry", step_geometry, nullptr},
    {"append point", step_append_point, undo_append_point},
    {"LEB records", step_lebs, undo_lebs},
    {"range locks", step_ranges, undo_ranges},
    {"metadata blocks", step_metadata, undo_metadata},
    {"entry pool", step_entry_pool, undo_entry_pool},
    {"client", step_client, undo_client},
};

}  // namespace

const char* pav_leb_func_name(ULONG state) {
    static const char* const names[] = {"INVALID", "PAV_LEB_FUNC_UNKNOWN", "PAV_LEB_FUNC_ERASED",
                                        "PAV_LEB_FUNC_WRITING", "PAV_LEB_FUNC_CLOSED", "PAV_LEB_FUNC_CORRUPT",
                                        "PAV_LEB_FUNC_RETIRED"};
    // The names are indexed by the pav_leb_func value, so value 0 and anything past RETIRED both
    // read "INVALID".
    return state < ARRAYSIZE(names) ? names[state] : "INVALID";
}

constexpr nand_dev_client_ops datalog_client_ops = [] {
    // Starts from nand_dev_client_defaults, so every slot not overridden below keeps its default.
    // step_client installs this table in the card.
    nand_dev_client_ops ops = nand_dev_client_defaults;
    ops.new_append_eb = client_new_append_eb;
    ops.eb_event_a = eb_event_a;
    ops.eb_event_b = eb_event_b;
    ops.set_write_reason = client_set_write_reason;
    ops.hw_error = client_hw_error;
    ops.stop = client_stop;
    ops.flagged_stop = client_flagged_stop;
    ops.eb_erased = client_eb_erased;
    ops.kick = client_kick;
    ops.progress = client_progress;
    ops.pick_notice = client_pick_notice;
    ops.grooming_urgency = client_grooming_urgency;
    ops.maps_into_groomed_eb = client_maps_into_groomed_eb;
    ops.groomer_moves_overlap = client_groomer_moves_overlap;
    return ops;
}();

void datalog_written_leb_notice(void* log, USHORT leb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A NULL log or PAV_NO_LEB moves nothing.
    if (log != nullptr && leb != PAV_NO_LEB) {
        pav_log_set_written_leb((pav_log*)log, leb);
    }
}

ULONG log_head_reserve(ULONG page_size, ULONG pages_per_row) {
    if (page_size == 0) {
        return 0;
    }
    // The opener needs MGMT_REGION_BYTES: whole pages that hold it.
    ULONG64 opener = div_up(MGMT_REGION_BYTES, page_size) * page_size;
    ULONG64 row = (ULONG64)(pages_per_row + 1) * page_size;
    ULONG64 h = opener > row ? opener : row;
    // A row of 0 pages counts as one page, so the unit is then two pages and the division stays
    // defined.
    ULONG64 unit = 2ull * page_size * (pages_per_row != 0 ? pages_per_row : 1);
    return (ULONG)(div_up(h, unit) * unit);
}

ULONG log_tail_reserve(ULONG packet_size) {
    // The smallest multiple of the packet size that holds the 10016-byte index record. For
    // example, packet 528 gives 19 x 528 = 10032. A zero packet gives 0 instead of dividing by
    // zero.
    return packet_size == 0 ? 0 : packet_size * ((packet_size + LOG_INDEX_RECORD_BYTES - 1) / packet_size);
}

int log_geometry_compute(const store_geometry* card, ULONG sector_size, log_geometry* out, USHORT* out_sector) {
    ULONG sector = sector_size != 0 ? sector_size : card->default_sector_size;
    ULONG packet = sector + card->packet_overhead;
    // packet_size is a USHORT, so a larger packet is refused. The sector is no larger than the
    // packet, so it fits its USHORT too. A sector of 0 means neither the format nor the card gave
    // one.
    if (sector == 0 || packet > 0xFFFF) {
        return -KPAV_EINVAL;
    }
    out->packet_size = (USHORT)packet;
    out->head_reserve = log_head_reserve(card->page_size, card->pages_per_row);
    out->tail_reserve = log_tail_reserve(packet);
    *out_sector = (USHORT)sector;
    return 0;
}

namespace {

int create(pav_log* log, nand_dev* channel, leb_record* lebs, const log_format_params* format, void* owner,
           bool reader_only) {
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr || lebs == nullptr || format == nullptr) {
        return -KPAV_EINVAL;
    }
    // Zeroing first means every field not set below starts out NULL or 0, including groomer,
    // owner_ops, discard_note, written_pos and the scan counters.
    RtlZeroMemory(log, sizeof(*log));
    log->reader_only = reader_only ? 1 : 0;
    log->channel = channel;
    log->owner = owner;
    // Five bytes: "data" and its terminator.
    RtlCopyMemory(log->name, "data", 5);
    log->format = *format;
    log->lebs = lebs;
    log->eb_count = table->count;
    log->preallocate = table->geometry.preallocate;
    log->md_footprint = &channel->memory;
    log->opener_slot = PAV_NO_LEB;
    // Both default tables are installed so that store_ops and groomer_ops are never NULL once the
    // log exists.
    log->store_ops = &datalog_store_defaults;
    log->groomer_ops = &datalog_groomer_defaults;
    kpav_state_init(&log->state, PAV_LOG_CREATED);
    kpav_spinlock_init(&log->lock);
    kpav_spinlock_init(&log->written_lock);
    InitializeListHead(&log->open_lebs);
    // The steps run in table order, and later steps read what earlier ones set. step_lebs uses
    // first_leb and leb_count from step_range and the packet size and reserves from step_geometry.
    int rc = kpav_steps_run(&log->start, create_steps, ARRAYSIZE(create_steps), log, datalog_device_name(log));
    if (rc != 0) {
        // A NULL channel marks the log as not created, so pav_log_destroy returns at once for it.
        log->channel = nullptr;
    }
    return rc;
}

}  // namespace

int pav_log_create(pav_log* log, nand_dev* channel, leb_record* lebs, const log_format_params* format, void* owner) {
    PAGED_CODE();
    return create(log, channel, lebs, format, owner, false);
}

int pav_log_create_reader(pav_log* log, nand_dev* channel, leb_record* lebs, const log_format_params* format) {
    PAGED_CODE();
    return create(log, channel, lebs, format, nullptr, true);
}

void pav_log_destroy(pav_log* log) {
    PAGED_CODE();
    if (log->channel == nullptr) {
        return;
    }
    kpav_steps_undo(&log->start, log);
    // The discard note is not one of the steps, so it is freed on its own after them.
    atomic_discard_note_free(log);
    kpav_state_change(&log->state, PAV_LOG_CREATED, 0);
    log->channel = nullptr;
}

void pav_log_internal_error(pav_log* log, int code, ULONG64 a, ULONG64 b) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(a);
    UNREFERENCED_PARAMETER(b);
    // A log that is not created, or is already destroyed, reports nothing.
    if (log == nullptr || log->channel == nullptr) {
        return;
    }
    if (kpav_state_change(&log->state, PAV_LOG_UNRECOVERABLE_ERROR, 0) == 0) {
        return;  // reported before
    }
    // The owner is told when it has a table and that slot; otherwise the log writes the message
    // itself.
    const bdev_failure_callbacks* ops = pav_log_owner_ops(log);
    if (ops != nullptr && ops->on_device_failure != nullptr) {
        ops->on_device_failure(log->owner, code);
    } else {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 16384, "Internal software error (%s)\n", log->name);
    }
}
