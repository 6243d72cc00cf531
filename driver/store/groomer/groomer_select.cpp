// Victim selection: the selector agent gselect, its pacing and idle detection, and the policies
// (older and retl, lowPE, empty/full, bcbau).
#include "driver/store/groomer/groomer.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_media.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"
#include "driver/store/log/datalog_internal.h"

struct gselect_agent {
    log_agent agent;  // first: log_agent_create makes the record
    groomer* owner;
    pav_log* log;
    ULONG tick_us;
    ULONG64 next_oldest;  // µs
    ULONG64 next_pacing;
    ULONG64 now;
    // The last round that needed grooming found no victim: the next waits for the pacing check
    // or a poke, not at once (nothing changed that would let it find one).
    bool found_nothing;
};

namespace {

ULONG64 div_up(ULONG64 a, ULONG64 b) {
    return b == 0 ? 0 : (a + b - 1) / b;
}

ULONG log_state(const pav_log* log) {
    return (ULONG)ReadNoFence((volatile LONG*)&log->state.value);
}

bool log_stopping(const pav_log* log) {
    ULONG state = log_state(log);
    return state == PAV_LOG_AGENTS_QUIESCING || state == PAV_LOG_UNRECOVERABLE_ERROR;
}

ULONG64 ms(ULONG value) {
    return (ULONG64)value * 1000;
}

// ---- Candidates

struct candidate {
    USHORT eb;
    ULONG valid;
    ULONG usable;
    ULONG erases;
    ULONG age;  // seconds, at least 1
};

// Walks the eligible LEBs: in the log's range, below the device's EB count, not mapped by the
// MEL, idle or queued for a scan, closed, and not the append LEB. Without `wear` the erase count
// and the age are left 0: their words are the EB layer's, which the GC thread writes as it
// erases, and only the selector (the GC thread's partner) reads them.
template <typename Visit>
void for_each_candidate(groomer* g, Visit visit, bool wear = true) {
    pav_log* log = g->log;
    eb_table* table = ebinfo_table(log->channel);
    if (table == nullptr) {
        return;
    }
    kpav_spin_lock(&log->lock);
    USHORT append = log->append_leb;
    kpav_spin_unlock(&log->lock);
    ULONG now = log_agent_now_seconds();
    for (ULONG eb = log->first_leb; eb < (ULONG)log->first_leb + log->leb_count && eb < table->count; eb++) {
        const eb_info* info = &table->info[eb];
        leb_record* record = &log->lebs[eb];
        ULONG groom = (ULONG)ReadNoFence((volatile LONG*)&record->groom.value);
        if (eb == append || info->mel_mark != EB_MEL_NONE ||
            (groom != GROOM_IDLE && groom != GROOM_SCAN && groom != GROOM_SCAN_URGENT) ||
            ReadNoFence((volatile LONG*)&record->func.value) != PAV_LEB_FUNC_CLOSED) {
            continue;
        }
        candidate c;
        c.eb = (USHORT)eb;
        LONG valid = ReadNoFence(&log->counters[eb].valid);
        c.valid = valid > 0 ? (ULONG)valid : 0;
        ULONG capacity = datalog_leb_capacity(log, (USHORT)eb);
        ULONG overhead = datalog_leb_overhead(log, (USHORT)eb);
        c.usable = capacity > overhead ? capacity - overhead : 0;
        c.erases = 0;
        c.age = 0;
        if (wear) {
            c.erases = (ULONG)ReadNoFence(&info->erase_count);
            LONG age = (LONG)(now - (ULONG)ReadNoFence((volatile LONG*)&info->erase_time));
            c.age = age > 0 ? (ULONG)age : 1;
        }
        visit(c);
    }
}

// older (and retl, which skips LEBs younger than their wear's retention): the largest age bucket,
// then the lower erase count, then the first.
bool pick_older(groomer* g, bool retention, candidate* out) {
    bool found = false;
    ULONG64 best_bucket = 0;
    nand_dev* channel = g->log->channel;
    for_each_candidate(g, [&](const candidate& c) {
        ULONG64 bucket = div_up(c.age, g->age_unit) * g->age_unit;
        if (retention && bucket < retention_seconds(channel, c.erases)) {
            return;
        }
        if (!found || bucket > best_bucket || (bucket == best_bucket && c.erases < out->erases)) {
            found = true;
            best_bucket = bucket;
            *out = c;
        }
    });
    return found;
}

// lowPE: the least worn eligible LEB, when the device's wear has spread too far from it.
bool pick_low_pe(groomer* g, ULONG spread, candidate* out) {
    pav_log* log = g->log;
    eb_table* table = ebinfo_table(log->channel);
    if (table == nullptr) {
        return false;
    }
    ULONG64 sum = 0;
    ULONG count = 0;
    ULONG most = 0;
    for (ULONG eb = log->first_leb; eb < (ULONG)log->first_leb + log->leb_count && eb < table->count; eb++) {
        if (table->info[eb].mel_mark != EB_MEL_NONE) {
            continue;
        }
        ULONG erases = (ULONG)ReadNoFence(&table->info[eb].erase_count);
        sum += erases;
        count++;
        most = erases > most ? erases : most;
    }
    LONG64 mean = count != 0 ? (LONG64)(sum / count) : 1;
    bool found = false;
    for_each_candidate(g, [&](const candidate& c) {
        if (!found || c.erases < out->erases) {
            found = true;
            *out = c;
        }
    });
    if (!found) {
        return false;
    }
    // Signed: a candidate above the mean is no reason to level wear.
    LONG64 low = out->erases;
    LONG64 limit = (LONG64)spread * 5 / 8;
    return (LONG64)most - low > (LONG64)spread || (LONG64)most - mean > limit || mean - low > limit;
}

// empty/full: the emptiest LEB when it is nearly empty, else the one with the most room to win.
bool pick_empty_full(groomer* g, ULONG reserve, candidate* out) {
    pav_log* log = g->log;
    candidate empty{};
    candidate full{};
    ULONG64 empty_key = div_up((ULONG64)log->packets_per_leb + 1, g->empty_divisor);
    ULONG64 full_key = 0;
    bool have_empty = false;
    bool have_full = false;
    for_each_candidate(g, [&](const candidate& c) {
        if ((ULONG64)c.valid + reserve >= c.usable) {
            return;
        }
        ULONG64 ek = log_bucket((ULONG)div_up(c.valid, g->empty_divisor));
        if (ek < empty_key || (have_empty && ek == empty_key && c.erases < empty.erases)) {
            empty_key = ek;
            empty = c;
            have_empty = true;
        }
        ULONG64 fk = div_up((ULONG64)c.usable - c.valid - reserve, g->full_divisor);
        if (fk > full_key || (have_full && fk == full_key && c.erases < full.erases)) {
            full_key = fk;
            full = c;
            have_full = true;
        }
    });
    if (!have_empty) {
        return false;
    }
    if (empty.usable != 0 && (ULONG64)empty.valid * 100 / empty.usable < g->empty_threshold) {
        *out = empty;
    } else if (have_full) {
        *out = full;
    } else {
        *out = empty;
    }
    return true;
}

// bcbau: age times the room won, over the work: the first strictly highest score.
bool pick_bcbau(groomer* g, ULONG reserve, candidate* out) {
    bool found = false;
    LONG64 best = -1;
    for_each_candidate(g, [&](const candidate& c) {
        if ((ULONG64)c.valid + reserve >= c.usable) {
            return;
        }
        ULONG64 v = div_up(c.valid, g->full_divisor);
        ULONG64 f = div_up((ULONG64)c.usable - reserve, g->full_divisor);
        LONG64 score = f + v != 0 ? (LONG64)(div_up(c.age, g->age_unit) * (f - v) * 100 / (f + v)) : 0;
        if (score > best) {
            best = score;
            *out = c;
            found = true;
        }
    });
    return found;
}

// Under pressure: the LEB with the most dead packets, however few (the first of equals).
bool pick_most_dead(groomer* g, candidate* out) {
    bool found = false;
    ULONG most = 0;
    for_each_candidate(
        g,
        [&](const candidate& c) {
            ULONG dead = c.usable > c.valid ? c.usable - c.valid : 0;
            if (dead > most) {
                most = dead;
                *out = c;
                found = true;
            }
        },
        false);
    return found;
}

// A writer waits for erased space, or the detach compaction for the metadata's room: every dead
// packet counts then, not only a LEB's worth past the selection's reserve.
bool under_pressure(const groomer* g) {
    return ReadNoFence(&g->writers_waiting) > 0 || log_state(g->log) == PAV_LOG_COMPACTION;
}

}  // namespace

ULONG log_bucket(ULONG x) {
    if (x <= 16) {
        return x;
    }
    ULONG bits = 0;
    for (ULONG v = x; v != 0; v >>= 1) {
        bits++;
    }
    ULONG s = bits - 4;
    return (ULONG)div_up(x, 1ull << s) + 8 * s;
}

ULONG64 gc_select_and_queue(groomer* g, ULONG policy, ULONG reason) {
    PAGED_CODE();
    pav_log* log = g->log;
    ULONG reserve = policy == GC_POLICY_IDLE ? g->idle_reserve : g->normal_reserve;
    candidate victim{};
    bool found = false;
    if (++g->select_rounds > g->wear_check_period) {
        g->select_rounds = 0;
        const nand_media_policy* media = log->channel != nullptr ? log->channel->iface.policy : nullptr;
        ULONG spread = media != nullptr ? (ULONG)((ULONG64)media->rated_wear * media->values_b[0] / 10000) : 0;
        if (spread != 0) {
            found = pick_low_pe(g, spread, &victim);
        }
        if (!found && media != nullptr && media->retention_days_worn != 0) {
            found = pick_older(g, true, &victim);
        }
    }
    if (!found) {
        if (policy == GC_POLICY_OLDEST) {
            found = pick_older(g, false, &victim);
        } else if (g->policy == 1) {
            found = pick_bcbau(g, reserve, &victim);
        } else {
            found = pick_empty_full(g, reserve, &victim);
        }
    }
    if (!found && policy == GC_POLICY_NORMAL && under_pressure(g)) {
        found = pick_most_dead(g, &victim);
    }
    if (!found || gc_queue_victim(log, victim.eb, reason) != 0) {
        return 0;
    }
    return (ULONG64)victim.valid * log->sector_size;
}

bool gc_can_make_room(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return true;  // its owner makes room itself
    }
    if (!gc_queues_empty(g) || gc_active_eb(log) != PAV_NO_LEB) {
        return true;
    }
    if (gc_needed(g) == 0) {
        return false;
    }
    // What the selection picks under pressure (pick_most_dead): any dead packet.
    bool found = false;
    for_each_candidate(g, [&](const candidate& c) { found = found || c.valid < c.usable; }, false);
    return found;
}

void gc_writer_waiting(pav_log* log, bool waiting) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return;
    }
    if (!waiting) {
        InterlockedDecrement(&g->writers_waiting);
        return;
    }
    InterlockedIncrement(&g->writers_waiting);
    groomer_poke_gselect(g);
}

bool gc_pass_without_gain(pav_log* log, gc_pass_watch* watch, ULONG64 space) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return false;
    }
    ULONG64 erased = (ULONG64)ReadNoFence64(&g->lebs_erased);
    if (!watch->started || space > watch->space) {
        *watch = {true, erased, space};
        return false;
    }
    return erased - watch->lebs_erased >= log->leb_count;
}

void gc_poke_when_idle(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g != nullptr && gc_queues_empty(g) && gc_active_eb(log) == PAV_NO_LEB) {
        groomer_poke_gselect(g);
    }
}

// ---- Idle detection

namespace {

// Free EBs in percent of the log's.
ULONG free_percent(pav_log* log) {
    kpav_spin_lock(&log->lock);
    eb_table* table = ebinfo_table(log->channel);
    ULONG erased = table != nullptr ? table->erased_count : 0;
    kpav_spin_unlock(&log->lock);
    return log->leb_count != 0 ? erased * 100 / log->leb_count : 0;
}

}  // namespace

bool gc_is_idle(groomer* g) {
    PAGED_CODE();
    pav_log* log = g->log;
    if (ReadNoFence(&g->idle_groom_rate) == 0 || free_percent(log) > g->idle_free_limit) {
        return false;
    }
    ULONG64 now = kpav_get_usecs();
    ULONG64 last = (ULONG64)ReadNoFence64(&g->idle_sample_us);
    if (now - last >= 1000000) {
        ULONG64 bytes = (ULONG64)InterlockedExchange64(&g->written_bytes, 0);
        ULONG64 elapsed = now - last;
        WriteNoFence64(&g->idle_sample_us, (LONG64)now);
        ULONG64 rate = (bytes >> 20) * 1000000 / elapsed;
        WriteNoFence(&g->idle, rate < (ULONG64)ReadNoFence(&g->consider_idle_rate) ? 1 : 0);
    }
    return ReadNoFence(&g->idle) != 0;
}

ULONG64 gc_idle_pause_us(groomer* g, ULONG64 bytes) {
    ULONG p = free_percent(g->log);
    ULONG64 factor = p < 5 ? 100 - p * 100 / 5 : 1;
    ULONG64 rate = (ULONG64)ReadNoFence(&g->idle_groom_rate) * factor;
    ULONG64 pause = rate != 0 ? bytes * 1000000 / (1ull << 20) / rate : 0;
    ULONG64 least = ms(g->min_idle_pause_ms);
    return pause > least ? pause : least;
}

void gc_empty_unreadable(groomer* g) {
    PAGED_CODE();
    pav_log* log = g->log;
    static const ULONG from[1] = {GROOM_UNREADABLE};
    for (ULONG eb = log->first_leb; eb < (ULONG)log->first_leb + log->leb_count && eb < log->eb_count; eb++) {
        leb_record* record = &log->lebs[eb];
        if (ReadNoFence((volatile LONG*)&record->groom.value) != GROOM_UNREADABLE ||
            ReadNoFence(&log->counters[eb].valid) > 0) {
            continue;
        }
        kpav_spin_lock(&g->lists_lock);
        bool moved = groom_state_move(record, GROOM_IDLE, 1, from);
        kpav_spin_unlock(&g->lists_lock);
        if (!moved) {
            continue;
        }
        if (InterlockedDecrement(&g->unreadable) == 0) {
            datalog_detail::set_write_reason(log, 0, GC_WRITE_REASON_INTEGRITY);
            kpav_print(KPAV_CLASS_NORMAL, "%s: Removing write throttling due to data integrity failure.\n",
                       datalog_device_name(log));
        }
        kpav_print(KPAV_CLASS_NORMAL, "%s: EB %4d emptied of data integrity failure.\n", datalog_device_name(log),
                   (int)eb);
    }
}

// ---- gselect

namespace {

// Replays the events that came while the agents did not run: a groom request wins over a scan.
void replay_flags(gselect_agent* s) {
    pav_log* log = s->log;
    eb_table* table = ebinfo_table(log->channel);
    if (table == nullptr) {
        return;
    }
    for (ULONG eb = log->first_leb; eb < (ULONG)log->first_leb + log->leb_count && eb < table->count; eb++) {
        eb_info* info = &table->info[eb];
        if (info->mel_mark != EB_MEL_NONE) {
            continue;
        }
        LONG flags = ReadNoFence(&info->flags);
        if ((flags & (EB_FLAG_GROOM_A | EB_FLAG_GROOM_B)) == 0) {
            continue;  // nothing to clear: no write to the word the append path reads
        }
        if ((flags & EB_FLAG_GROOM_B) != 0 && (InterlockedAnd(&info->flags, ~EB_FLAG_GROOM_B) & EB_FLAG_GROOM_B) != 0) {
            groomer_request_eb(log, (USHORT)eb);
        } else if ((InterlockedAnd(&info->flags, ~EB_FLAG_GROOM_A) & EB_FLAG_GROOM_A) != 0) {
            groomer_queue_scan(log, (USHORT)eb, true);
        }
    }
}

int gselect_start(void* context) {
    auto* s = (gselect_agent*)context;
    groomer* g = s->owner;
    s->tick_us = kpav_usecs_per_tick(KeQueryTimeIncrement());
    // Compaction counts as running: it waits for the victims this agent picks (a detach may
    // start it before the agent first looks).
    kpav_state_wait_in(&s->log->state, 4, "running, compaction, quiescing, failed", PAV_LOG_RUNNING,
                       PAV_LOG_COMPACTION, PAV_LOG_AGENTS_QUIESCING, PAV_LOG_UNRECOVERABLE_ERROR);
    kpav_spin_unlock(&s->log->state.lock);
    s->now = kpav_get_usecs();
    s->next_pacing = s->now + ms(g->pacing_ms[GC_PACE_BUSY]);
    s->next_oldest = s->now + ms((ULONG)ReadNoFence(&g->oldest_leb_interval));
    if (log_stopping(s->log)) {
        return 1;
    }
    replay_flags(s);
    return 0;
}

LONG64 gselect_next_timeout(void* context) {
    auto* s = (gselect_agent*)context;
    groomer* g = s->owner;
    if (log_stopping(s->log)) {
        InterlockedOr(&s->agent.flags, AGENT_STOP);
        return 0;
    }
    ULONG64 now = kpav_get_usecs();
    s->now = now;
    ULONG64 next = s->next_oldest < s->next_pacing ? s->next_oldest : s->next_pacing;
    LONG64 t = (LONG64)(next - now);
    if (t > 0 && t < (LONG64)s->tick_us) {
        t = s->tick_us;
    }
    bool enabled = ReadNoFence(&g->enabled) != 0;
    LONG64 interval = (LONG64)ms((ULONG)ReadNoFence(&g->oldest_leb_interval));
    if (enabled && t > interval) {
        t = interval;
        s->next_pacing = now + ms(g->pacing_ms[GC_PACE_NEEDED]);
        s->next_oldest = now + (ULONG64)interval;
    }
    if (t > 0 && enabled && ReadNoFence(&g->paused) == 0) {
        if ((gc_queues_empty(g) && gc_needed(g) != 0 && !s->found_nothing) || log_agent_flag(&s->agent, AGENT_STOP)) {
            return 0;
        }
    }
    return t;
}

int gselect_check(void* context, int) {
    auto* s = (gselect_agent*)context;
    return log_agent_flag(&s->agent, AGENT_STOP) || log_stopping(s->log) ? 1 : 0;
}

int gselect_round(void* context) {
    auto* s = (gselect_agent*)context;
    groomer* g = s->owner;
    pav_log* log = s->log;
    ULONG64 now = kpav_get_usecs();
    s->now = now;
    if (ReadNoFence(&g->enabled) == 0 || ReadNoFence(&g->paused) != 0) {
        s->next_pacing = s->next_oldest = now + ms(g->pacing_ms[GC_PACE_OFF]);
        return 0;
    }
    gc_free_space_update(log);
    s->found_nothing = false;
    if (gc_needed(g) != 0) {
        if (gc_queues_empty(g)) {
            gc_empty_unreadable(g);
            gc_select_and_queue(g, GC_POLICY_NORMAL, GROOM_REASON_SELECTED);
            s->found_nothing = gc_queues_empty(g);
        }
        // With nothing to pick, only a trim or an overwrite makes a victim: the selector looks
        // again at the idle period, or when poked (a writer that waits for room pokes it).
        s->next_pacing = now + ms(g->pacing_ms[s->found_nothing ? GC_PACE_IDLE_NONE : GC_PACE_NEEDED]);
    } else if (s->next_pacing < now + s->tick_us) {
        if (!gc_is_idle(g)) {
            s->next_pacing = now + ms(g->pacing_ms[GC_PACE_BUSY]);
        } else if (gc_queues_empty(g)) {
            gc_empty_unreadable(g);
            ULONG64 bytes = gc_select_and_queue(g, GC_POLICY_IDLE, GROOM_REASON_SELECTED);
            s->next_pacing = now + (gc_queues_empty(g) ? ms(g->pacing_ms[GC_PACE_IDLE_NONE]) : gc_idle_pause_us(g, bytes));
        } else {
            s->next_pacing = now + ms(g->pacing_ms[GC_PACE_IDLE_WORK]);
        }
    }
    if (s->next_oldest < now + s->tick_us) {
        ULONG interval = (ULONG)ReadNoFence(&g->oldest_leb_interval);
        // One victim at a time: while one waits, an interval shorter than its copy would queue
        // every LEB of the log behind it, and the copying would not end.
        if (ReadNoFence(&g->oldest_leb_count) != 0 && gc_queues_empty(g)) {
            gc_select_and_queue(g, GC_POLICY_OLDEST, GROOM_REASON_OLDEST);
        }
        s->next_oldest += ms(interval);
        if (s->next_oldest < now) {
            s->next_oldest = now + ms(interval);
        }
    }
    if (!gc_queues_empty(g)) {
        groomer_wake_gc(g);
    }
    return log_stopping(log) ? 1 : 0;
}

void gselect_exit(void* context) {
    log_agent_exited(&((gselect_agent*)context)->agent);
}

const log_agent_ops gselect_ops = {
    .start = gselect_start,
    .next_timeout = gselect_next_timeout,
    .check_after_wake = gselect_check,
    .run_round = gselect_round,
    .on_exit = gselect_exit,
    .set_flags = log_agent_set_flags,
};

void gselect_fill(void* record, pav_log* log, groomer* g) {
    auto* s = (gselect_agent*)record;
    s->owner = g;
    s->log = log;
}

bool gselect_link(groomer* g, void* record) {
    if (g->gselect != nullptr) {
        return false;
    }
    g->gselect = (gselect_agent*)record;
    return true;
}

void* gselect_unlink(groomer* g) {
    gselect_agent* s = g->gselect;
    g->gselect = nullptr;
    return s;
}

void gselect_no_memory(pav_log* log) {
    kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory available - gsel startup.\n", datalog_device_name(log));
}

const log_agent_kind gselect_kind = {
    .record_size = sizeof(gselect_agent),
    .ops = &gselect_ops,
    .fill = gselect_fill,
    .link = gselect_link,
    .unlink = gselect_unlink,
    .report_no_memory = gselect_no_memory,
};

}  // namespace

int gselect_create(pav_log* log) {
    PAGED_CODE();
    return log_agent_create(log, &gselect_kind);
}

void gselect_destroy(pav_log* log) {
    PAGED_CODE();
    log_agent_destroy(log, &gselect_kind);
}
