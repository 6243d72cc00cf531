// The groomer's record and life cycle, its water marks, the groom states with their queues, the
// compaction for metadata and the erase post-processing of an emptied LEB.
#include "driver/store/groomer/groomer.h"

#include "driver/block/devstats.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/time.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/datalog_groom.h"
#include "driver/store/log/validation.h"

// Keeps, for one data log, the groomer record that reclaims space, from set-up to tear-down, and
// moves each LEB through guarded groom states and queues. gc_init1 allocates and publishes the
// record, gc_init2 resets every LEB's groom state and derives water marks and tuning, gc_start
// launches the thread and selector before the state becomes running, and gc_halt and gc_exit undo
// this in reverse. Free-space reports from the log are cached and turned into a
// below-the-high-water flag that pokes the selector, while scan requests, host requests and
// victims travel through lists under lists_lock, each step gated by a state move so that only one
// party claims a block. gc_make_room_for_metadata sets a compaction target and waits in slices,
// and gc_erase_done drains, flushes, unlinks and notes an emptied LEB before returning it to the
// erased list or retiring it. groomer_selection_policy is read only when gc_init2 runs.
volatile LONG groomer_selection_policy = 0;

namespace {

// Ceiling division that yields 0 for a zero divisor; e.g. div_up(25, 10) = 3, so a log of 25 LEBs
// gets a wear_check_period of 3.
ULONG64 div_up(ULONG64 a, ULONG64 b) {
    return b == 0 ? 0 : (a + b - 1) / b;
}

const char* name_of(const pav_log* log) {
    return datalog_device_name(log);
}

// Unlocked, unfenced snapshot of the log's state; it may change right after it is read.
ULONG log_state(const pav_log* log) {
    return (ULONG)ReadNoFence((volatile LONG*)&log->state.value);
}

// A LEB must lie in the log's window [first_leb, first_leb + leb_count) and also below eb_count,
// which sizes the lebs and counters arrays indexed later; e.g. first_leb 4, leb_count 10 accepts 4
// to 13.
bool in_range(const pav_log* log, ULONG eb) {
    return eb >= log->first_leb && eb < (ULONG)log->first_leb + log->leb_count && eb < log->eb_count;
}

// Outside the device's blocks, or mapped by the MEL: -KPAV_ENOSPC.
bool unusable(const pav_log* log, USHORT eb) {
    const eb_info* info = ebinfo_get(log->channel, eb);
    return info == nullptr || info->mel_mark != EB_MEL_NONE;
}

// A null Flink means the link was never initialised, and a self-pointing one is an emptied link
// after InitializeListHead; only other values mean the record is threaded into a list.
bool on_queue(const leb_record* record) {
    return record->groom_link.Flink != nullptr && record->groom_link.Flink != &record->groom_link;
}

// Takes the LEB off a scan queue (victims are counted where they leave their queues).
void unlink_queue(leb_record* record) {
    if (on_queue(record)) {
        RemoveEntryList(&record->groom_link);
    }
    // Re-initialising makes on_queue false afterwards, so a second unlink never touches former
    // neighbours.
    InitializeListHead(&record->groom_link);
}

// Valid only for links taken from the victims, requested or scan lists, which thread records
// through groom_link.
leb_record* record_of(LIST_ENTRY* link) {
    return CONTAINING_RECORD(link, leb_record, groom_link);
}

}  // namespace

// Spreads the allowed source states into kpav_state_change's variadic list; true only if the
// record's groom state was one of them and is now `to`. A count of 0 or above 4 returns false with
// the state untouched.
bool groom_state_move(leb_record* record, ULONG to, ULONG from_count, const ULONG* from) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    switch (from_count) {
        case 1:
            return kpav_state_change(&record->groom, to, 1, from[0]) != 0;
        case 2:
            return kpav_state_change(&record->groom, to, 2, from[0], from[1]) != 0;
        case 3:
            return kpav_state_change(&record->groom, to, 3, from[0], from[1], from[2]) != 0;
        case 4:
            return kpav_state_change(&record->groom, to, 4, from[0], from[1], from[2], from[3]) != 0;
        default:
            return false;
    }
}

// ---- The record

namespace {

// Installed as the log's wake operation; a log whose groomer has gone is ignored.
void wake_collector(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g != nullptr) {
        groomer_wake_gc(g);
    }
}

// What the log asks of its groomer. Each operation answers for a log whose groomer has gone.
const datalog_groomer_ops groomer_log_ops = {
    .queue_scan = groomer_queue_scan,
    .request_eb = groomer_request_eb,
    .account_request = groomer_account_request,
    .throttle_value = groomer_throttle_value,
    .grooming = gc_grooming,
    .wake = wake_collector,
    .free_space_changed = gc_free_space_changed,
};

}  // namespace

// Fails with -KPAV_EBUSY when the log already has a groomer, and with -KPAV_ENOMEM if the record,
// the per-LEB scan_times array (one ULONG per eb_count) or the I/O stats cannot be had, freeing
// whatever was got.
int gc_init1(pav_log* log, vbmap* validity) {
    PAGED_CODE();
    if (groomer_of(log) != nullptr) {
        return -KPAV_EBUSY;
    }
    auto* g = (groomer*)kpav_zalloc(sizeof(groomer), KPAV_TAG_MAL);
    ULONG* times = log->eb_count != 0 ? (ULONG*)kpav_zalloc((size_t)log->eb_count * sizeof(ULONG), KPAV_TAG_VML)
                                      : nullptr;
    if (g != nullptr) {
        // io_lock must exist before devstats_alloc, which is handed it below.
        kpav_spinlock_init(&g->io_lock, "groomer io");
    }
    // With eb_count 0 no times array is asked for, so a null times alone is not a failure.
    if (g == nullptr || (log->eb_count != 0 && times == nullptr) || devstats_alloc(&g->io_stats, nullptr, &g->io_lock) != 0) {
        kpav_free_if(g, KPAV_TAG_MAL);
        kpav_free_if(times, KPAV_TAG_VML);
        return -KPAV_ENOMEM;
    }
    g->log = log;
    g->validity = validity;
    g->scan_times = times;
    // Starts halted, the only state gc_init2 accepts.
    kpav_state_init(&g->state, GROOMER_HALTED);
    kpav_spinlock_init(&g->lists_lock, "groomer lists");
    kpav_spinlock_init(&g->agents_lock, "groomer agents");
    kpav_cv_init(&g->space_freed, "groomer space");
    kpav_spinlock_init(&g->view.lock, "GC context");
    g->view.eb = PAV_NO_LEB;
    g->view.mark_stale = nullptr;
    InitializeListHead(&g->victims);
    InitializeListHead(&g->requested);
    InitializeListHead(&g->scan_normal);
    InitializeListHead(&g->scan_urgent);
    g->scanner_eb = PAV_NO_LEB;
    g->scan_busy_eb = PAV_NO_LEB;
    // The ops are installed before the pointer is published with release semantics, so a reader
    // that finds log->groomer sees a fully set-up record.
    datalog_set_groomer(log, &groomer_log_ops);
    WritePointerRelease((PVOID volatile*)&log->groomer, g);
    return 0;
}

int gc_init2(pav_log* log, ULONG attach_flags) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    // Only a halted groomer is re-initialised, so no thread walks the lists while they are
    // rebuilt.
    if (g == nullptr || g->state.value != GROOMER_HALTED) {
        return -KPAV_EINVAL;
    }
    // The heads are reset and every record's link re-initialised below, so earlier list membership
    // is forgotten rather than unlinked.
    InitializeListHead(&g->victims);
    InitializeListHead(&g->requested);
    InitializeListHead(&g->scan_normal);
    InitializeListHead(&g->scan_urgent);
    g->victim_count = 0;
    for (ULONG leb = 0; leb < log->eb_count; leb++) {
        leb_record* record = &log->lebs[leb];
        kpav_state_init(&record->groom, GROOM_IDLE);
        InitializeListHead(&record->groom_link);
        record->groom_reason = GROOM_REASON_NONE;
    }
    // Enabled unless the global disable_groomer is set or the attach flags ask for no groomer.
    g->enabled = disable_groomer == 0 && (attach_flags & GC_ATTACH_NO_GROOMER) == 0 ? 1 : 0;
    g->scanner_enabled = disable_scanner == 0 ? 1 : 0;
    g->third = 0;
    g->paused = 0;
    g->below_wall = 0;
    g->consider_idle_rate = 1;
    g->idle = 0;
    g->idle_free_limit = 50;
    g->idle_groom_rate = 10;
    g->min_idle_pause_ms = 20;
    g->oldest_leb_interval = 30000;
    g->oldest_leb_count = 0;
    ULONG ppl = log->packets_per_leb;
    g->wear_check_period = (ULONG)div_up(log->eb_count, 10);
    // Worked values: ppl 4096 gives normal_reserve 2, idle_reserve 16, empty_divisor 204,
    // full_divisor 2; ppl 1024 gives normal_reserve 1 (1024 >> 11 is 0), idle_reserve 10 (floor
    // over 4), empty_divisor 51, full_divisor 1.
    g->normal_reserve = (ppl >> 11) > 1 ? ppl >> 11 : 1;
    g->idle_reserve = (ppl >> 8) > 10 ? ppl >> 8 : 10;
    g->empty_divisor = ppl / 20 > 1 ? ppl / 20 : 1;
    g->full_divisor = ppl >= 2048 ? ppl >> 11 : 1;
    g->empty_threshold = 20;
    g->age_unit = 1000;
    g->policy = (ULONG)ReadNoFence(&groomer_selection_policy);
    g->select_rounds = 0;
    static const ULONG pacing[5] = {200, 100, 1000, 250, 1000};
    for (ULONG i = 0; i < 5; i++) {
        g->pacing_ms[i] = pacing[i];
    }
    ULONG64 total = (ULONG64)ppl * log->leb_count;
    // Deltas are hundredths of a percent of the log's packets, with one LEB's packets as the
    // floor; e.g. 1000 LEBs of 4096 packets and 50 hundredths give 20,480 packets, while a result
    // under 4096 becomes 4096.
    ULONG64 low = (ULONG64)groomer_low_water_delta_hpcnt * total / 10000;
    ULONG64 high = (ULONG64)groomer_high_water_delta_hpcnt * total / 10000;
    g->low_water_delta = low > ppl ? low : ppl;
    g->high_water_delta = high > ppl ? high : ppl;
    g->compaction_target = 0;
    // The scheduler reads these from the channel's client all the while.
    WriteNoFence(&g->throttle_value, 0);
    WriteNoFence64(&g->throttle_credit, 0);
    g->unreadable = 0;
    g->bytes_copied = 0;
    g->packets_copied = 0;
    g->lebs_erased = 0;
    g->idle_sample_us = (LONG64)kpav_get_usecs();
    g->written_bytes = 0;
    g->sample_counts[0] = 1;
    g->sample_counts[1] = 6;
    g->sample_counts[2] = 100;
    for (volatile LONG& a : g->averages) {
        a = 5000;
    }
    g->scan_period = 86400;
    g->scan_sample_divisor = 1;
    kpav_spin_lock(&log->lock);
    eb_table* table = ebinfo_table(log->channel);
    // Copying needs at least one erased block to write into; the erased count is read under the
    // log's lock.
    bool no_free = table == nullptr || table->erased_count == 0;
    kpav_spin_unlock(&log->lock);
    if (g->enabled != 0 && no_free) {
        kpav_print(KPAV_CLASS_WARNING, "%s: Not enough free space in data log, gc is disabled.\n", name_of(log));
        g->enabled = 0;
    }
    // gc_start requires INITIALISED before it will move to running.
    kpav_state_change(&g->state, GROOMER_INITIALISED, 0);
    // Seeds the cached free space, runway and chain_closed; below_wall is left alone because the
    // state is not yet running.
    gc_free_space_update(log);
    return 0;
}

// Thread first, then selector, then the move to running; a failure at any step undoes the earlier
// ones in reverse. A groomer not in INITIALISED (already running or halted) gets -KPAV_EINVAL.
int gc_start(pav_log* log) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return -KPAV_EINVAL;
    }
    int rc = gc_thread_create(log);
    if (rc != 0) {
        return rc;
    }
    rc = gselect_create(log);
    if (rc != 0) {
        gc_thread_stop(log);
        return rc;
    }
    if (kpav_state_change(&g->state, GROOMER_RUNNING, 1, GROOMER_INITIALISED) == 0) {
        gselect_destroy(log);
        gc_thread_stop(log);
        return -KPAV_EINVAL;
    }
    // Now that the state is running, this update also sets below_wall and pokes the selector if
    // free space already sits at or under the high water.
    gc_free_space_update(log);
    return 0;
}

// Only the caller that wins the move from INITIALISED or RUNNING to HALTING tears down the
// selector and thread, so concurrent halts do the teardown once; the final move lands HALTED from
// halted, initialised or halting, so a second call leaves it halted.
void gc_halt(pav_log* log) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return;
    }
    if (kpav_state_change(&g->state, GROOMER_HALTING, 2, GROOMER_INITIALISED, GROOMER_RUNNING) != 0) {
        gselect_destroy(log);
        gc_thread_stop(log);
        kpav_print(KPAV_CLASS_NORMAL, "%s: Groomer for %s log halted.\n", name_of(log), log->name);
    }
    kpav_state_change(&g->state, GROOMER_HALTED, 3, GROOMER_HALTED, GROOMER_INITIALISED, GROOMER_HALTING);
}

// Order matters: halt so no thread uses the record, clear the pointer, quiesce the channel, then
// free; g must not be touched after this returns.
void gc_exit(pav_log* log) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return;
    }
    gc_halt(log);
    // The channel's calls into the log (the scheduler's questions, block events) find the groomer
    // through it: it goes once none of them can still hold it.
    WritePointerRelease((PVOID volatile*)&log->groomer, nullptr);
    if (log->channel != nullptr) {
        channel_client_quiesce(log->channel);
    }
    kpav_free_if(g->scan_times, KPAV_TAG_VML);
    devstats_free(&g->io_stats);
    kpav_free(g, KPAV_TAG_MAL);
}

// Only a running groomer is paused; setting the flag and waking the thread lets it notice before
// the wait.
void gc_pause(groomer* g) {
    PAGED_CODE();
    if (g->state.value != GROOMER_RUNNING) {
        return;
    }
    InterlockedExchange(&g->paused, 1);
    groomer_wake_gc(g);
    // A thread that left its loop (or never runs) counts: it will not take more work.
    for (;;) {
        ULONG state = gc_thread_state(g->log);
        // Polls in 1 ms steps with no time limit, so the call returns only once the thread reports
        // one of these states.
        if (state == 0 || state == 3 || state == 4 || state == 5) {
            break;
        }
        kpav_udelay(1000);
    }
}

void gc_resume(groomer* g) {
    PAGED_CODE();
    // The exchange both clears the flag and tells whether it was set, so only a groomer that was
    // paused and is still running is woken, and the selector poked to choose again.
    if (InterlockedExchange(&g->paused, 0) != 0 && g->state.value == GROOMER_RUNNING) {
        groomer_wake_gc(g);
        groomer_poke_gselect(g);
    }
}

// ---- Water marks

void gc_free_space_changed(pav_log* log, ULONG64 free_packets) {
    // Called with the log's lock held by gc_free_space_update and gc_set_water_delta. It caches
    // free_packets, runway (the log's metadata room) and whether the head LEB differs from the
    // append LEB, which gc_needed reads without locks; the caches are refreshed in any state,
    // below_wall only while running.
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return;
    }
    WriteNoFence64(&g->free_packets, (LONG64)free_packets);
    WriteNoFence64(&g->runway, (LONG64)datalog_metadata_room(log));
    WriteNoFence(&g->chain_closed, log->head_leb != log->append_leb ? 1 : 0);
    if (ReadNoFence((volatile LONG*)&g->state.value) != GROOMER_RUNNING) {
        return;
    }
    // Example: runway 1000, low delta 4096, high delta 8192 give a high water of 13,296; free
    // 13,000 sets below_wall, and only the 0-to-1 edge pokes the selector, so repeated low reports
    // do not poke again.
    if (free_packets <= gc_high_water(g)) {
        if (InterlockedExchange(&g->below_wall, 1) == 0) {
            groomer_poke_gselect(g);
        }
    } else {
        // Rising above the high water clears the flag so that the next drop pokes once more.
        InterlockedExchange(&g->below_wall, 0);
    }
}

void gc_free_space_update(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&log->lock);
    gc_free_space_changed(log, datalog_free_space(log));
    kpav_spin_unlock(&log->lock);
}

ULONG64 gc_low_water(const groomer* g) {
    return (ULONG64)ReadNoFence64(&g->runway) + (ULONG64)ReadNoFence64(&g->low_water_delta);
}

ULONG64 gc_high_water(const groomer* g) {
    // High water is runway + low delta + high delta, so it sits above the low water by exactly the
    // high delta.
    return gc_low_water(g) + (ULONG64)ReadNoFence64(&g->high_water_delta);
}

// Needed only when enabled and chain_closed (head LEB differs from append LEB), and then either
// below the high water, or compacting with free space under compaction_target; with chain_closed 0
// nothing is needed even under the mark.
int gc_needed(const groomer* g) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ReadNoFence(&g->enabled) == 0 || ReadNoFence(&g->chain_closed) == 0) {
        return 0;
    }
    if (ReadNoFence(&g->below_wall) != 0) {
        return 1;
    }
    if (log_state(g->log) == PAV_LOG_COMPACTION &&
        ReadNoFence64(&g->free_packets) < ReadNoFence64(&g->compaction_target)) {
        return 1;
    }
    return 0;
}

bool gc_stopped(const pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // False when the log has no groomer; true when it is disabled or not running.
    const groomer* g = groomer_of(log);
    return g != nullptr &&
           (ReadNoFence(&g->enabled) == 0 || ReadNoFence((volatile LONG*)&g->state.value) != (LONG)GROOMER_RUNNING);
}

int gc_set_water_delta(groomer* g, bool high, ULONG64 value) {
    PAGED_CODE();
    pav_log* log = g->log;
    // Accepted range is one LEB's packets up to all the log's packets; e.g. ppl 4096 and 1000 LEBs
    // allow 4096 to 4,096,000.
    if (value < log->packets_per_leb) {
        kpav_print(KPAV_CLASS_WARNING,
                   high ? "%s: High water delta %llu too small (minimum %u) for log %s\n"
                        : "%s: Low water delta %llu too small (minimum %u) for log %s\n",
                   name_of(log), value, log->packets_per_leb, log->name);
        return -KPAV_EINVAL;
    }
    // A delta beyond the log's own packets puts the water marks where the free space never
    // reaches: the groomer would count as needed for good.
    ULONG64 most = (ULONG64)log->packets_per_leb * log->leb_count;
    if (value > most) {
        kpav_print(KPAV_CLASS_WARNING,
                   high ? "%s: High water delta %llu too large (maximum %llu) for log %s\n"
                        : "%s: Low water delta %llu too large (maximum %llu) for log %s\n",
                   name_of(log), value, most, log->name);
        return -KPAV_EINVAL;
    }
    // Written under the log's lock so the recompute that follows sees the new delta and below_wall
    // tracks the new mark at once.
    kpav_spin_lock(&log->lock);
    WriteNoFence64(high ? &g->high_water_delta : &g->low_water_delta, (LONG64)value);
    gc_free_space_changed(log, datalog_free_space(log));
    kpav_spin_unlock(&log->lock);
    kpav_print(KPAV_CLASS_NORMAL,
               high ? "%s: Set high water delta to %llu packets for log %s\n"
                    : "%s: Set low water delta to %llu packets for log %s\n",
               name_of(log), value, log->name);
    return 0;
}

// ---- Queues and groom states

namespace {

void poke_scanner(groomer* g) {
    // agents_lock keeps the scanner pointer from being cleared between the check and the poke.
    kpav_spin_lock(&g->agents_lock);
    if (g->scanner != nullptr) {
        log_agent_poke((log_agent*)g->scanner);
    }
    kpav_spin_unlock(&g->agents_lock);
}

// The checks every request and scan shares: 0 to go on, else the result.
int check_eb(pav_log* log, USHORT eb) {
    // -KPAV_EBADF outside the log's window; -KPAV_ENOSPC when the channel has no table, the block
    // is beyond it, or it is unusable.
    if (!in_range(log, eb)) {
        return -KPAV_EBADF;
    }
    eb_table* table = ebinfo_table(log->channel);
    if (table == nullptr || eb >= table->count || unusable(log, eb)) {
        return -KPAV_ENOSPC;
    }
    return 0;
}

void set_event_flag(pav_log* log, USHORT eb, LONG flag) {
    // The OR is atomic so flags set concurrently on the same block are kept; a block with no info
    // drops the flag.
    eb_info* info = ebinfo_get(log->channel, eb);
    if (info != nullptr) {
        InterlockedOr(&info->flags, flag);
    }
}

bool agents_run(const pav_log* log) {
    ULONG state = log_state(log);
    return state == PAV_LOG_RUNNING || state == PAV_LOG_AGENTS_QUIESCING;
}

// Caller holds lists_lock. Keeps victims in non-increasing valid-packet order from the head, equal
// counts in arrival order; e.g. valids 90, 50, 10 and a new 50 go in after the 50 and before the
// 10. Counts are read without a lock, so the order reflects insertion time only.
void insert_victim(groomer* g, leb_record* record) {
    pav_log* log = g->log;
    auto valid_of = [log](const leb_record* r) {
        return ReadNoFence(&log->counters[r - log->lebs].valid);
    };
    LONG mine = valid_of(record);
    LIST_ENTRY* at = g->victims.Flink;
    while (at != &g->victims && valid_of(record_of(at)) >= mine) {
        at = at->Flink;
    }
    // Given a non-head entry, InsertTailList links the record just before it; when the walk
    // reaches the head it appends at the end.
    InsertTailList(at, &record->groom_link);  // before `at`
    InterlockedIncrement(&g->victim_count);
}

}  // namespace

// With no groomer or the scanner disabled the block is only flagged and 0 returned; when agents
// are not running it is flagged and -KPAV_EINVAL returned. An urgent scan also accepts SCAN,
// promoting a queued normal scan; any other state gives -KPAV_EBUSY.
int groomer_queue_scan(pav_log* log, USHORT eb, bool urgent) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr || ReadNoFence(&g->scanner_enabled) == 0) {
        set_event_flag(log, eb, EB_FLAG_GROOM_A);
        return 0;
    }
    if (!agents_run(log)) {
        set_event_flag(log, eb, EB_FLAG_GROOM_A);
        return -KPAV_EINVAL;
    }
    int rc = check_eb(log, eb);
    if (rc != 0) {
        return rc;
    }
    leb_record* record = &log->lebs[eb];
    kpav_spin_lock(&g->lists_lock);
    static const ULONG urgent_from[2] = {GROOM_IDLE, GROOM_SCAN};
    static const ULONG normal_from[1] = {GROOM_IDLE};
    bool moved = urgent ? groom_state_move(record, GROOM_SCAN_URGENT, 2, urgent_from)
                        : groom_state_move(record, GROOM_SCAN, 1, normal_from);
    if (moved) {
        // A promoted LEB is still on scan_normal and must leave it before joining scan_urgent.
        if (on_queue(record)) {
            RemoveEntryList(&record->groom_link);
        }
        InsertTailList(urgent ? &g->scan_urgent : &g->scan_normal, &record->groom_link);
    }
    kpav_spin_unlock(&g->lists_lock);
    if (!moved) {
        return -KPAV_EBUSY;
    }
    // Poked after lists_lock is dropped; poke_scanner takes agents_lock.
    poke_scanner(g);
    return 0;
}

int groomer_request_eb(pav_log* log, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return 0;
    }
    ULONG state = log_state(log);
    // Outside running or quiescing the request is only recorded as a flag on the block, and 0
    // returned.
    if (state != PAV_LOG_RUNNING && state != PAV_LOG_AGENTS_QUIESCING) {
        set_event_flag(log, eb, EB_FLAG_GROOM_B);
        return 0;
    }
    int rc = check_eb(log, eb);
    if (rc != 0) {
        return rc;
    }
    leb_record* record = &log->lebs[eb];
    // A LEB already erased has nothing to reclaim.
    if (ReadNoFence((volatile LONG*)&record->func.value) == PAV_LEB_FUNC_ERASED) {
        return 0;
    }
    bool queued = false;
    kpav_spin_lock(&g->lists_lock);
    kpav_spin_lock(&record->groom.lock);
    // The current state picks the move; the move re-checks it, so a state that changed meanwhile
    // just leaves queued false.
    ULONG current = record->groom.value;
    kpav_spin_unlock(&record->groom.lock);
    static const ULONG from_scanning[1] = {GROOM_SCANNING};
    static const ULONG from_idle[1] = {GROOM_IDLE};
    static const ULONG from_queued[3] = {GROOM_SCAN, GROOM_SCAN_URGENT, GROOM_VICTIM};
    switch (current) {
        case GROOM_SCANNING:
            queued = groom_state_move(record, GROOM_REQUESTED, 1, from_scanning);
            // Clearing scanner_eb tells the scanner it no longer owns this block.
            if (queued && (USHORT)ReadNoFence(&g->scanner_eb) == eb) {
                WriteNoFence(&g->scanner_eb, PAV_NO_LEB);  // the scanner drops it
            }
            break;
        case GROOM_IDLE:
            queued = groom_state_move(record, GROOM_REQUESTED, 1, from_idle);
            break;
        case GROOM_SCAN:
        case GROOM_SCAN_URGENT:
        case GROOM_VICTIM:
            queued = groom_state_move(record, GROOM_REQUESTED, 3, from_queued);
            if (queued && on_queue(record)) {
                RemoveEntryList(&record->groom_link);
                InitializeListHead(&record->groom_link);
                // victim_count covers both the victims and requested lists, so a LEB leaving
                // victims is subtracted here and counted again when it joins requested below.
                if (current == GROOM_VICTIM) {
                    InterlockedDecrement(&g->victim_count);
                }
            }
            break;
        // Already requested or in the groomer's hands: nothing to do, rc stays 0.
        case GROOM_REQUESTED:
        case GROOM_ACTIVE:
        case GROOM_UNREADABLE:
        case GROOM_HELD:
            break;
        default:
            rc = -KPAV_EINVAL;
            break;
    }
    // Only a running log puts the LEB on the requested list and wakes the thread; while agents
    // quiesce the state still becomes REQUESTED.
    if (queued && state == PAV_LOG_RUNNING) {
        record->groom_reason = GROOM_REASON_REQUESTED;
        InsertTailList(&g->requested, &record->groom_link);
        InterlockedIncrement(&g->victim_count);
    }
    kpav_spin_unlock(&g->lists_lock);
    // Abandoned after lists_lock is released.
    if (queued && current == GROOM_SCANNING) {
        scanner_abandon_pass(log, eb);  // the block is the groomer's now: the scanner's pass stops
    }
    if (queued && state == PAV_LOG_RUNNING) {
        groomer_wake_gc(g);
    }
    return rc;
}

leb_record* groomer_next_scan_leb(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return nullptr;
    }
    static const ULONG from[2] = {GROOM_SCAN, GROOM_SCAN_URGENT};
    leb_record* record = nullptr;
    kpav_spin_lock(&g->lists_lock);
    // Urgent scans always go before normal ones; each list is first in, first out.
    LIST_ENTRY* queue = !IsListEmpty(&g->scan_urgent) ? &g->scan_urgent : &g->scan_normal;
    if (!IsListEmpty(queue)) {
        record = record_of(queue->Flink);
        RemoveEntryList(&record->groom_link);
        InitializeListHead(&record->groom_link);
        // The record is already off its queue; if its state changed meanwhile null is returned and
        // the caller can ask again for the next.
        if (!groom_state_move(record, GROOM_SCANNING, 2, from)) {
            record = nullptr;
        }
    }
    kpav_spin_unlock(&g->lists_lock);
    return record;
}

void groomer_scan_done(pav_log* log, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr || eb >= log->eb_count) {
        return;
    }
    static const ULONG from[1] = {GROOM_SCANNING};
    kpav_spin_lock(&g->lists_lock);
    // If the block was taken as a victim or requested during the scan, the move fails and the
    // newer state stands.
    groom_state_move(&log->lebs[eb], GROOM_IDLE, 1, from);
    kpav_spin_unlock(&g->lists_lock);
}

int gc_queue_victim(pav_log* log, USHORT eb, ULONG reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr || eb >= log->eb_count) {
        return -KPAV_EINVAL;
    }
    leb_record* record = &log->lebs[eb];
    // Idle, queued for a scan or being scanned may become victims; any other state makes the call
    // return -1 rather than an error code.
    static const ULONG from[4] = {GROOM_IDLE, GROOM_SCAN, GROOM_SCAN_URGENT, GROOM_SCANNING};
    kpav_spin_lock(&g->lists_lock);
    // A LEB already queued, requested or being groomed keeps the reason it was taken for: the
    // pass's weight and the dropping of the oldest-LEB victims go by it.
    bool moved = groom_state_move(record, GROOM_VICTIM, 4, from);
    if (moved) {
        record->groom_reason = reason;
        unlink_queue(record);
        if ((USHORT)ReadNoFence(&g->scanner_eb) == eb) {
            WriteNoFence(&g->scanner_eb, PAV_NO_LEB);
        }
        insert_victim(g, record);
    }
    kpav_spin_unlock(&g->lists_lock);
    if (moved) {
        // After lists_lock is released, as in groomer_request_eb.
        scanner_abandon_pass(log, eb);
    }
    return moved ? 0 : -1;
}

leb_record* gc_next_victim(pav_log* log, bool* out_requested) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    *out_requested = false;
    if (g == nullptr) {
        return nullptr;
    }
    static const ULONG from_requested[1] = {GROOM_REQUESTED};
    static const ULONG from_victim[1] = {GROOM_VICTIM};
    leb_record* found = nullptr;
    kpav_spin_lock(&g->lists_lock);
    // Requested LEBs are always served before victims. Each popped entry is uncounted even when
    // its move fails, and the loop then tries the next; null comes back only when both lists are
    // empty.
    while (found == nullptr && (!IsListEmpty(&g->requested) || !IsListEmpty(&g->victims))) {
        bool requested = !IsListEmpty(&g->requested);
        leb_record* record = record_of((requested ? &g->requested : &g->victims)->Flink);
        RemoveEntryList(&record->groom_link);
        InitializeListHead(&record->groom_link);
        InterlockedDecrement(&g->victim_count);
        if (groom_state_move(record, GROOM_ACTIVE, 1, requested ? from_requested : from_victim)) {
            found = record;
            *out_requested = requested;
        }
    }
    kpav_spin_unlock(&g->lists_lock);
    return found;
}

void gc_requeue(pav_log* log, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    static const ULONG from[1] = {GROOM_ACTIVE};
    kpav_spin_lock(&g->lists_lock);
    leb_record* record = &log->lebs[eb];
    // Goes back at the head of victims, ahead of the valid-count order, so it is the next victim
    // taken.
    if (groom_state_move(record, GROOM_VICTIM, 1, from)) {
        unlink_queue(record);
        InsertHeadList(&g->victims, &record->groom_link);
        InterlockedIncrement(&g->victim_count);
    }
    kpav_spin_unlock(&g->lists_lock);
}

void gc_release(pav_log* log, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    static const ULONG from[1] = {GROOM_ACTIVE};
    kpav_spin_lock(&g->lists_lock);
    leb_record* record = &log->lebs[eb];
    // The LEB is on no list here: gc_next_victim unlinked it when it became active.
    if (groom_state_move(record, GROOM_IDLE, 1, from)) {
        record->groom_reason = GROOM_REASON_NONE;
    }
    kpav_spin_unlock(&g->lists_lock);
}

ULONG gc_drop_victims(pav_log* log, ULONG reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return 0;
    }
    static const ULONG from[1] = {GROOM_VICTIM};
    ULONG dropped = 0;
    kpav_spin_lock(&g->lists_lock);
    LIST_ENTRY* at = g->victims.Flink;
    // `at` is advanced before the record may be unlinked, so the walk continues past removed
    // entries; only victims queued for the given reason are dropped.
    while (at != &g->victims) {
        leb_record* record = record_of(at);
        at = at->Flink;
        if (record->groom_reason == reason && groom_state_move(record, GROOM_IDLE, 1, from)) {
            unlink_queue(record);
            InterlockedDecrement(&g->victim_count);
            record->groom_reason = GROOM_REASON_NONE;
            dropped++;
        }
    }
    kpav_spin_unlock(&g->lists_lock);
    return dropped;
}

bool gc_requested_waiting(const groomer* g) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Taking the lock writes to it, hence the cast on a const groomer.
    auto* lists = const_cast<groomer*>(g);
    kpav_spin_lock(&lists->lists_lock);
    bool waiting = !IsListEmpty(&lists->requested);
    kpav_spin_unlock(&lists->lists_lock);
    return waiting;
}

bool gc_queues_empty(groomer* g) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Lock-free count over the victims and requested lists together.
    return ReadNoFence(&g->victim_count) == 0;
}

void groomer_poke_gselect(groomer* g) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&g->agents_lock);
    if (g->gselect != nullptr) {
        log_agent_poke((log_agent*)g->gselect);
    }
    kpav_spin_unlock(&g->agents_lock);
}

// ---- Compaction for metadata

int gc_make_room_for_metadata(pav_log* log, ULONG64 packets) {
    // Resumes the groomer, sets the target that makes gc_needed report work while compacting, then
    // waits in 100 ms slices. It ends on reaching the target, on the time-out, or on two
    // no-progress looks; it always pauses before returning and returns 0 even when short,
    // -KPAV_EIO only if the log fails.
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return -KPAV_EINVAL;
    }
    gc_resume(g);
    kpav_print(KPAV_CLASS_NORMAL, "%s: Compacting to free space for metadata storage.  This may take several minutes.\n",
               name_of(log));
    WriteNoFence64(&g->compaction_target, (LONG64)packets);
    groomer_poke_gselect(g);
    // A negative time-out counts as 0, which ends the loop on the first look; e.g. 30000 ms is
    // 30,000,000 µs, or 300 slices.
    const ULONG64 limit_us = (ULONG64)(compaction_timeout_ms > 0 ? compaction_timeout_ms : 0) * 1000;
    ULONG64 waited_us = 0;
    // The groomer found nothing it could free at the last look (and the free space then).
    bool none_seen = false;
    ULONG64 free_then = 0;
    gc_pass_watch pass;
    gc_free_space_update(log);
    for (;;) {
        if (log_state(log) == PAV_LOG_UNRECOVERABLE_ERROR) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Groomer error while making room for metadata (%llu free %llu needed).\n",
                       name_of(log), (ULONG64)ReadNoFence64(&g->free_packets), packets);
            gc_pause(g);
            return -KPAV_EIO;
        }
        ULONG64 free_now = (ULONG64)ReadNoFence64(&g->free_packets);
        if (free_now >= packets || waited_us >= limit_us) {
            break;
        }
        // Live data that fills every LEB leaves the groomer nothing to pick, or nothing a copy
        // wins back: waiting for the time-out would only hold the stop. Seen twice a slice
        // apart, with no room freed.
        bool none = !gc_can_make_room(log) || gc_pass_without_gain(log, &pass, free_now);
        // Example: free 500 with nothing to gain, then 500 again with nothing to gain, ends the
        // wait; a rise to 600 in between keeps waiting.
        if (none && none_seen && free_now <= free_then) {
            break;
        }
        none_seen = none;
        free_then = free_now;
        // In slices, so that a failing log is seen at once; each slice ends early when space frees.
        const LONG64 slice = 100000;
        kpav_spin_lock(&g->lists_lock);
        // The wait releases lists_lock; gc_erase_done broadcasts space_freed under that lock after
        // each erase. A whole slice is counted even when woken early, so the counted time can run
        // ahead of real time.
        kpav_cv_timedwait(&g->space_freed, &g->lists_lock, slice, false);
        kpav_spin_unlock(&g->lists_lock);
        waited_us += slice;
        gc_free_space_update(log);
    }
    if ((ULONG64)ReadNoFence64(&g->free_packets) < packets) {
        kpav_print(KPAV_CLASS_WARNING, "%s: Failed to reclaim enough space.\n", name_of(log));
    }
    gc_pause(g);
    return 0;
}

// ---- Erase post-processing

int gc_erase_done(pav_log* log, USHORT eb) {
    // Order: drain the validity map and reads, flush, unlink, write the erased note, invalidate
    // the bitmap, retire bad banks, recompute the block. Any failure fails the log and returns its
    // rc; otherwise a usable block becomes ERASED and joins the erased list, and any other is
    // retired.
    PAGED_CODE();
    groomer* g = groomer_of(log);
    nand_dev* channel = log->channel;
    vbmap* map = g != nullptr ? g->validity : nullptr;
    // Nothing may still write or read the LEB's packets: its bitmap records, host reads that
    // found data here, the scanner's pass.
    if (map != nullptr) {
        // Removes the LEB from the validity map, then waits in 1 ms steps, without limit, for
        // bitmap writes already in flight to drain.
        vbm_leb_remove(map, eb, true);
        while (vbm_writes_in_flight(map, eb) != 0) {
            kpav_udelay(1000);
        }
    }
    // A pad health pass over the LEB is abandoned rather than waited for; asked again each time
    // round, as the pass names its LEB only once it has filled the block's tail.
    while (ReadNoFence(&log->counters[eb].reads_in_flight) > 0 ||
           (g != nullptr && (USHORT)ReadNoFence(&g->scan_busy_eb) == eb)) {
        scanner_abandon_pass(log, eb);
        kpav_udelay(1000);
    }
    const char* failed = nullptr;
    int rc = 0;
    if (log->append_point != nullptr) {
        // What the groomer wrote for the LEB must be on the media before the LEB leaves the log
        // (the note below, or its erase at the next open): its copies, and the bitmap records by
        // which it left out trim notes no rescan needs any more. Without the card's power-cut
        // flush a completed write is not yet there.
        rc = request_barrier_sync(&log->append_point->head, BUILD_FLUSH_JOIN_IF_JOINING);
        if (rc != 0) {
            failed = "Unable to flush";
        }
    }
    if (failed == nullptr) {
        rc = leb_unlink(log, eb);
        if (rc != 0) {
            failed = "Unable to unlink";
        }
    }
    if (failed == nullptr && log->append_point != nullptr) {
        eb_note_tracker tracker;
        eb_note_tracker_init(&tracker);
        // The note says erased: after a power cut before another LEB opens, it alone tells the
        // next attach that the block left the log (its opener and data stay until it is opened
        // again). It follows the copies of the LEB's data in the log, so a log that keeps it
        // keeps them.
        rc = eb_note_write_erased_async(log->append_point, eb, &tracker);
        // The tracker is waited on whatever the submit returned; the submit's error takes
        // precedence over the wait's.
        int waited = eb_note_tracker_wait(&tracker);
        rc = rc != 0 ? rc : waited;
        if (rc != 0) {
            failed = "Unable to write admin data";
        }
    }
    if (failed == nullptr && map != nullptr) {
        vbm_invalidate(map, eb);
    }
    if (failed == nullptr) {
        ebinfo_mark_failed_banks(channel, eb);
        if (mel_present(channel)) {
            mel_wear wear = {~0ull, 0, 0};
            // 1: nothing to retire, 0: retired; only an error fails the erase.
            rc = mel_report_pad_errors(channel, eb, &wear);
            if (rc < 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Retirements failed on EB %4u (%d)\n", name_of(log), (ULONG)eb, rc);
                failed = "Unable to post-process erase";
            }
        }
        if (failed == nullptr) {
            ebinfo_recompute_eb(channel, eb);
        }
    }
    if (failed != nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: %s for EB %4u (%d). Failing log.\n", name_of(log), failed, (ULONG)eb, rc);
        pav_log_internal_error(log, PAV_LOG_ERROR_ATTACH, eb, (ULONG64)(LONG64)rc);
        return rc != 0 ? rc : -KPAV_EIO;
    }
    eb_table* table = ebinfo_table(channel);
    // Only a block in the table and not mapped by the MEL goes back to ERASED; anything else is
    // retired in the else branch.
    if (table != nullptr && eb < table->count && !unusable(log, eb)) {
        // Under the log's lock: the free-space figures read the LEBs' states under it.
        kpav_spin_lock(&log->lock);
        ULONG before = log->lebs[eb].func.value;
        // Only a CLOSED or CORRUPT LEB may become ERASED; any other state fails the log with
        // -KPAV_EIO.
        bool moved = kpav_state_change(&log->lebs[eb].func, PAV_LEB_FUNC_ERASED, 2, PAV_LEB_FUNC_CLOSED,
                                       PAV_LEB_FUNC_CORRUPT) != 0;
        kpav_spin_unlock(&log->lock);
        if (!moved) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Invalid state transition from %s->PAV_LEB_FUNC_ERASED\n", name_of(log),
                       pav_leb_func_name(before));
            pav_log_internal_error(log, PAV_LOG_ERROR_ATTACH, eb, 0);
            return -KPAV_EIO;
        }
        if (map != nullptr) {
            vbmap_clear_leb(map, eb);
        }
        // The next open erases it. An erase the last open made is booked first (its block was
        // left at "re-erase" until the next preparation would book it): raising alone would
        // leave such a block unerased for its next open.
        eb_info* info = ebinfo_get(channel, eb);
        // unusable returned false above, so info is non-null here.
        if (info->condition == EB_COND_REERASE) {
            ebinfo_note_erase(channel, eb);
            info->condition = EB_COND_ERASE_FIRST;
        } else {
            ebinfo_raise_condition(channel, eb, EB_COND_ERASE_FIRST);
        }
        kpav_spin_lock(&log->lock);
        ebinfo_erased_list_add(channel, eb);
        datalog_check_free_space(log);  // the groomer hears of the new space from it
        kpav_spin_unlock(&log->lock);
    } else {
        // A block outside the table or mapped by the MEL is retired instead, and free space
        // recomputed directly.
        kpav_state_change(&log->lebs[eb].func, PAV_LEB_FUNC_RETIRED, 0);
        gc_free_space_update(log);
    }
    if (g != nullptr) {
        // Counts the erase and wakes any gc_make_room_for_metadata waiter so its slice ends early.
        InterlockedIncrement64(&g->lebs_erased);
        kpav_spin_lock(&g->lists_lock);
        kpav_cv_broadcast(&g->space_freed);
        kpav_spin_unlock(&g->lists_lock);
    }
    return 0;
}
