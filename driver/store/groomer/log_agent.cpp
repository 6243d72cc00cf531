// The agents' runner, and the scanner and scan selector that run on it.
#include "driver/store/groomer/log_agent.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/groomer/groomer.h"

// ---- The runner

int log_agent_set_flags(void* context, ULONG waiters, LONG flags) {
    // Returns 1, asking the caller to signal or broadcast, when the runner or a stopper is counted
    // in waiters, or when the flags include AGENT_EXITED so that a stopper is woken even if it is
    // between its check and its wait. With no waiter the flags stay set in the word and are seen
    // at the next check, so no signal is needed.
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* agent = (log_agent*)context;
    InterlockedOr(&agent->flags, flags);
    return waiters != 0 || (flags & AGENT_EXITED) != 0 ? 1 : 0;
}

// Takes the agent's lock so that the AGENT_EXITED flag and the broadcast cannot fall between a
// stopper's flag check and its wait, which happen under the same lock.
void log_agent_exited(log_agent* agent) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&agent->lock);
    if (agent->ops->set_flags(agent->context, agent->waiters, AGENT_EXITED) != 0) {
        kpav_cv_broadcast(&agent->wake);
    }
    kpav_spin_unlock(&agent->lock);
}

// Leaves the cv and lock ready before any thread exists; the counters and flags start at zero so
// that a stop before the thread runs finds no stale AGENT_EXITED.
void log_agent_init(log_agent* agent, const log_agent_ops* ops, void* record, LONG numa_node) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spinlock_init(&agent->lock, "agent");
    kpav_cv_init(&agent->wake, "agent");
    agent->ops = ops;
    agent->context = record;
    agent->waiters = 0;
    agent->numa_node = numa_node;
    agent->wakeups = 0;
    agent->rounds = 0;
    agent->flags = 0;
}

int log_agent_start(log_agent* agent, pav_log* log) {
    PAGED_CODE();
    nand_dev* channel = datalog_nand_dev(log);
    // With no channel the thread is made without a card; log_agent_create uses the same channel's
    // card for the NUMA node it records.
    int rc = kpav_create_thread(log_agent_thread, agent, channel != nullptr ? channel->card : nullptr);
    if (rc != 0) {
        // No thread will post the exit: a stop must not wait for it.
        InterlockedOr(&agent->flags, AGENT_EXITED);
        return rc;
    }
    return 0;
}

// Each cycle chooses a timeout and waits under the lock, checks under the lock, then runs a round
// without it, until start, check or round returns non-zero. on_exit runs on every way out, so a
// stopper always sees AGENT_EXITED.
void log_agent_thread(void* argument) {
    PAGED_CODE();
    auto* agent = (log_agent*)argument;
    const log_agent_ops* ops = agent->ops;
    void* context = agent->context;
    if (ops->start != nullptr && ops->start(context) != 0) {
        if (ops->on_exit != nullptr) {
            ops->on_exit(context);
        }
        return;
    }
    for (;;) {
        kpav_spin_lock(&agent->lock);
        LONG64 t = ops->next_timeout(context);
        // The poke mark is taken and cleared in one atomic step, so a poke that came during the
        // last round skips this wait and is not counted again.
        bool poked = (InterlockedAnd(&agent->flags, ~AGENT_POKED) & AGENT_POKED) != 0;
        int result = 1;
        // A timeout of 0 or less, or a pending poke, skips the wait; result then stays 1, the same
        // value as a wake.
        if (t >= 1 && !poked) {
            agent->waiters++;
            result = kpav_cv_timedwait(&agent->wake, &agent->lock, t, true);
            agent->waiters--;
            agent->wakeups++;
            InterlockedAnd(&agent->flags, ~AGENT_POKED);  // the poke that woke it, if one did
        }
        // The check runs under the lock, so flags posted by set_flags are not changed halfway
        // through it.
        int stop = ops->check_after_wake != nullptr ? ops->check_after_wake(context, result) : 0;
        kpav_spin_unlock(&agent->lock);
        if (stop != 0) {
            break;
        }
        // The lock is released first, so posts and pokes can arrive while the round works; rounds
        // counts only calls made, including one that ends the thread.
        if (ops->run_round != nullptr) {
            agent->rounds++;
            if (ops->run_round(context) != 0) {
                break;
            }
        }
    }
    if (ops->on_exit != nullptr) {
        ops->on_exit(context);
    }
}

// A poke that comes while the thread runs its round (not waiting) stays as a mark, so that the
// thread does not then sleep its whole timeout over the work it was poked for.
void log_agent_poke(log_agent* agent) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    log_agent_post(agent, AGENT_POKED);
}

// Uses signal rather than broadcast, because only the runner waits for posts; stop and exit
// broadcast because a stopper may wait as well.
void log_agent_post(log_agent* agent, LONG flags) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&agent->lock);
    if (agent->ops->set_flags(agent->context, agent->waiters, flags) != 0) {
        kpav_cv_signal(&agent->wake);
    }
    kpav_spin_unlock(&agent->lock);
}

// Waits on the same cv as the runner. That is why the stopper is counted in waiters:
// log_agent_exited then sees a waiter and broadcasts to it. If the start failed, AGENT_EXITED is
// already set and the loop never waits.
void log_agent_stop(log_agent* agent) {
    PAGED_CODE();
    kpav_spin_lock(&agent->lock);
    if (agent->ops->set_flags(agent->context, agent->waiters, AGENT_STOP) != 0) {
        kpav_cv_broadcast(&agent->wake);
    }
    // The loop rereads the flag after each wake, because a broadcast may have been caused by the
    // stop itself and not by the exit.
    while ((ReadNoFence(&agent->flags) & AGENT_EXITED) == 0) {
        agent->waiters++;
        kpav_cv_timedwait(&agent->wake, &agent->lock, KPAV_NO_TIMEOUT, false);
        agent->waiters--;
    }
    kpav_spin_unlock(&agent->lock);
}

// ---- Making and ending a log's agent

int log_agent_create(pav_log* log, const log_agent_kind* kind) {
    PAGED_CODE();
    // The steps run in a fixed order: allocate, init, fill, link, start. Fill comes before link
    // because anything that holds the agents lock may reach the record once it is linked.
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return -KPAV_EINVAL;
    }
    void* record = kpav_zalloc(kind->record_size, KPAV_TAG_MAL);
    if (record == nullptr) {
        kind->report_no_memory(log);
        return -KPAV_ENOMEM;
    }
    // Every agent's record begins with its log_agent.
    auto* agent = (log_agent*)record;
    nand_dev* channel = datalog_nand_dev(log);
    // The NUMA node is recorded as PAV_NO_NUMA_NODE when either the channel or its card is
    // missing.
    log_agent_init(agent, kind->ops, record,
                   channel != nullptr && channel->card != nullptr ? channel->card->numa_node : PAV_NO_NUMA_NODE);
    kind->fill(record, log, g);
    kpav_spin_lock(&g->agents_lock);
    bool linked = kind->link(g, record);
    kpav_spin_unlock(&g->agents_lock);
    // A refused record was never seen by anyone and never got a thread, so it is freed directly
    // instead of going through destroy.
    if (!linked) {
        kpav_free(record, KPAV_TAG_MAL);
        return -KPAV_EBUSY;
    }
    int rc = log_agent_start(agent, log);
    // When the thread fails, start has already set AGENT_EXITED, so the destroy below unlinks the
    // record, its stop returns at once, and it frees the record.
    if (rc != 0) {
        log_agent_destroy(log, kind);
    }
    return rc;
}

void log_agent_destroy(pav_log* log, const log_agent_kind* kind) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return;
    }
    // Unlinking under the agents lock means that figures, abandon and round readers, which take
    // the same lock, either finish before this or find no agent.
    kpav_spin_lock(&g->agents_lock);
    auto* agent = (log_agent*)kind->unlink(g);
    kpav_spin_unlock(&g->agents_lock);
    if (agent == nullptr) {
        return;
    }
    // The stop can wait for a long time, so it runs after the agents lock has been dropped; the
    // record is freed only once the thread has posted its exit.
    log_agent_stop(agent);
    kpav_free(agent, KPAV_TAG_MAL);
}

// ---- Time

namespace {

ULONG64 now_us() {
    return kpav_get_usecs();
}

ULONG tick_us() {
    return kpav_usecs_per_tick(KeQueryTimeIncrement());
}

bool log_stopping(pav_log* log) {
    // Reads the state without a lock; a stale read only delays the stop by one cycle.
    ULONG state = (ULONG)ReadNoFence((volatile LONG*)&log->state.value);
    return state == PAV_LOG_AGENTS_QUIESCING || state == PAV_LOG_UNRECOVERABLE_ERROR;
}

// Waits for the log to run (5) or stop (7, 10): true when it stops.
bool wait_for_log(pav_log* log) {
    // The wait returns with the state lock held, so the value is read under it and the lock is
    // released here.
    kpav_state_wait_in(&log->state, 3, "running, quiescing, failed", PAV_LOG_RUNNING, PAV_LOG_AGENTS_QUIESCING,
                       PAV_LOG_UNRECOVERABLE_ERROR);
    ULONG state = log->state.value;
    kpav_spin_unlock(&log->state.lock);
    return state != PAV_LOG_RUNNING;
}

bool device_failed(pav_log* log) {
    nand_dev* channel = datalog_nand_dev(log);
    return channel != nullptr && channel_failed(channel);
}

bool eb_marked(pav_log* log, USHORT eb) {
    const eb_info* info = ebinfo_get(log->channel, eb);
    // A block with no info entry counts as marked, so the scan selector skips it.
    return info == nullptr || info->mel_mark != EB_MEL_NONE;
}

}  // namespace

ULONG log_agent_now_seconds() {
    return ebinfo_unix_seconds();
}

ULONG scan_slot_time(ULONG eb, ULONG eb_count, ULONG period, ULONG now) {
    // A zero period or zero count would divide by zero below, so now is returned as it is.
    if (period == 0 || eb_count == 0) {
        return now;
    }
    // In 64 bits: EB x period leaves 32 bits for large cards.
    ULONG64 slot = (ULONG64)eb * period / eb_count + (ULONG64)(now / period) * period;
    // Example: for eb 90 the offset is 77760, and 77760 + 950400 = 1028160 lies after now, so the
    // slot moves one period back to 941760. The result therefore lies in (now − period, now], or
    // is 0 early on: with now 100 and eb 50 the slot is 43200, which is less than a period, so it
    // becomes 0.
    if (slot > now) {
        slot = slot >= period ? slot - period : 0;
    }
    return (ULONG)slot;
}

// ---- The scanner

struct scanner_agent {
    log_agent agent;  // first: log_agent_create makes the record
    pav_log* log;
    groomer* owner;
    ULONG tick_us;
    LONG64 last_timeout;
    ULONG64 start_us;
    leb_record* scanning;      // NULL: none
    LONG scanning_eb;          // -1: none
    volatile LONG64 handed;    // blocks handed to the groomer
    volatile LONG64 scanned;   // passes run since start
    nand_health_context health;
    UCHAR weak;
    UCHAR samples[EB_MAX_BANKS * EB_MAX_PADS];
    ULONG worst[EB_MAX_PADS];  // per pad: the die (bank) with the largest quotient, all ones none
};

namespace {

// A return of 1 means the log stopped before it ever ran, and the runner goes straight to
// scanner_exit.
int scanner_start(void* context) {
    auto* s = (scanner_agent*)context;
    if (wait_for_log(s->log)) {
        return 1;
    }
    WriteNoFence64(&s->scanned, 0);
    s->tick_us = tick_us();
    s->start_us = now_us();
    return 0;
}

LONG64 scanner_next_timeout(void* context) {
    auto* s = (scanner_agent*)context;
    LONG64 t;
    // A zero timeout means no sleep: either the stop is handled at once, or a block fetched by the
    // last round is scanned in the next one.
    if (log_agent_flag(&s->agent, AGENT_STOP) || s->scanning != nullptr) {
        t = 0;
    } else {
        // With weak pads pending the agent runs again at once; otherwise it sleeps 30 seconds,
        // 30000000 µs.
        t = ReadNoFence8((volatile char*)&s->weak) != 0 ? 0 : 30000000;
    }
    s->last_timeout = t;
    return t;
}

int scanner_check(void* context, int) {
    auto* s = (scanner_agent*)context;
    // The wait result is ignored; the thread ends on a stop request, a quiescing or failed log, or
    // a failed device.
    return log_agent_flag(&s->agent, AGENT_STOP) || log_stopping(s->log) || device_failed(s->log) ? 1 : 0;
}

// The per-die samples: a pad whose worst die's quotient is 5 or more is weak.
void scanner_sample(scanner_agent* s) {
    ebinfo_take_pad_error_counts(s->log->channel, s->samples);
    // A divisor of 0 counts as 1, so the quotient is the raw sample.
    ULONG divisor = s->owner->scan_sample_divisor != 0 ? s->owner->scan_sample_divisor : 1;
    for (ULONG pad = 0; pad < EB_MAX_PADS; pad++) {
        ULONG best = 0;
        ULONG die = ~0u;
        for (ULONG bank = 0; bank < EB_MAX_BANKS; bank++) {
            ULONG q = s->samples[bank * EB_MAX_PADS + pad] / divisor;
            // The first bank is always taken, and a later one replaces it only when its quotient
            // is strictly larger, so ties go to the lowest bank.
            if (die == ~0u || q > best) {
                best = q;
                die = bank;
            }
        }
        // Example: with divisor 4 and banks 12, 23, 20 the quotients are 3, 5, 5; best is 5 at
        // bank 1, so the pad is weak and worst is 1. weak is set here and cleared only by
        // scanner_round.
        if (best >= 5) {
            WriteNoFence8((volatile char*)&s->weak, 1);
            s->worst[pad] = die;
        } else {
            s->worst[pad] = ~0u;
        }
    }
}

int scanner_round(void* context) {
    auto* s = (scanner_agent*)context;
    pav_log* log = s->log;
    groomer* g = s->owner;
    // Samples are taken only when the last cycle chose a real sleep, not on back-to-back rounds
    // that run with a zero timeout.
    if (s->last_timeout > 0) {
        scanner_sample(s);
    }
    if (s->scanning != nullptr) {
        // The block number is the record's index in log->lebs.
        auto eb = (USHORT)(s->scanning - log->lebs);
        s->scanning_eb = eb;
        // Published before the pass so that the groomer can take the block; the check after the
        // pass compares against this value.
        WriteNoFence(&g->scanner_eb, eb);
        ULONG now = log_agent_now_seconds();
        ULONG due = scan_slot_time(eb, log->eb_count, g->scan_period, now);
        if (g->scan_times != nullptr && eb < log->eb_count) {
            // The block is stamped with its slot before the pass, so that the scan selector does
            // not queue it again while it is being scanned.
            WriteNoFence((volatile LONG*)&g->scan_times[eb], (LONG)due);
        }
        WriteNoFence(&g->scan_busy_eb, eb);
        // The pass programs the block's unwritten tail: only a closed block takes it. An urgent
        // scan may name any block (an open one is still being written, an erased one may still
        // hold data its next open erases); such a block is only given back.
        bool closed = ReadNoFence((volatile LONG*)&log->lebs[eb].func.value) == PAV_LEB_FUNC_CLOSED;
        UCHAR weak = closed ? nand_health_pass(&s->health, eb, now, due) : 0;
        // Release order makes the pass's writes visible before the busy mark is cleared.
        WriteRelease(&g->scan_busy_eb, PAV_NO_LEB);
        InterlockedIncrement64(&s->scanned);
        // Still ours unless the groomer took it meanwhile.
        if ((USHORT)ReadNoFence(&g->scanner_eb) == eb) {
            if (weak != 0) {
                InterlockedIncrement64(&s->handed);
                groomer_request_eb(log, eb);
            } else {
                groomer_scan_done(log, eb);
            }
        }
        // Cleared in every case, whether the block was handed, returned or taken by the groomer.
        WriteNoFence(&g->scanner_eb, PAV_NO_LEB);
        s->scanning_eb = -1;
        s->scanning = nullptr;
    } else if (ReadNoFence8((volatile char*)&s->weak) != 0) {
        WriteNoFence8((volatile char*)&s->weak, 0);
        for (ULONG pad = 0; pad < EB_MAX_PADS && !log_agent_flag(&s->agent, AGENT_STOP); pad++) {
            if (s->worst[pad] != ~0u) {
                ebinfo_take_pad_error_counts(log->channel, nullptr);
            }
        }
    }
    if (log_agent_flag(&s->agent, AGENT_STOP)) {
        // On a stop, every queued block is returned to the groomer, so none stays waiting for a
        // scanner that is ending.
        for (leb_record* r = groomer_next_scan_leb(log); r != nullptr; r = groomer_next_scan_leb(log)) {
            groomer_scan_done(log, (USHORT)(r - log->lebs));
        }
    }
    // The fetched record carries over to the next round; while it is set, next_timeout returns 0.
    s->scanning = log_agent_flag(&s->agent, AGENT_STOP) ? nullptr : groomer_next_scan_leb(log);
    return 0;
}

// No block stays queued for a scanner that is gone (one that never ran included): back to idle.
void scanner_exit(void* context) {
    auto* s = (scanner_agent*)context;
    // The block fetched but not yet scanned goes back first, then the rest of the queue.
    if (s->scanning != nullptr) {
        groomer_scan_done(s->log, (USHORT)(s->scanning - s->log->lebs));
        s->scanning = nullptr;
    }
    for (leb_record* r = groomer_next_scan_leb(s->log); r != nullptr; r = groomer_next_scan_leb(s->log)) {
        groomer_scan_done(s->log, (USHORT)(r - s->log->lebs));
    }
    // Must be the last step: once AGENT_EXITED is posted, the stopper may free the record.
    log_agent_exited(&s->agent);
}

const log_agent_ops scanner_ops = {
    .start = scanner_start,
    .next_timeout = scanner_next_timeout,
    .check_after_wake = scanner_check,
    .run_round = scanner_round,
    .on_exit = scanner_exit,
    .set_flags = log_agent_set_flags,
};

void scanner_fill(void* record, pav_log* log, groomer* g) {
    auto* s = (scanner_agent*)record;
    s->log = log;
    s->owner = g;
    s->scanning_eb = -1;
    s->health.channel = datalog_nand_dev(log);
    // Made ready before the record is linked: an abandon from the groomer may read it at once.
    if (s->health.channel != nullptr) {
        pad_health_init(&s->health.pads, s->health.channel, nullptr, nullptr);
    }
    // weak_count points at handed, so anything counted through the health context adds to the
    // figure reported as handed_to_groomer.
    s->health.weak_count = (ULONG64*)&s->handed;
    for (ULONG& w : s->worst) {
        w = ~0u;
    }
    // Each scanner create sets the groomer's scan period to 86400 seconds, one day.
    g->scan_period = 86400;
}

bool scanner_link(groomer* g, void* record) {
    // A second scanner is refused; log_agent_create then frees the new record and returns
    // -KPAV_EBUSY.
    if (g->scanner != nullptr) {
        return false;
    }
    g->scanner = (scanner_agent*)record;
    return true;
}

// The pointer goes under the agents lock: a poke that holds it sees the agent or nothing.
void* scanner_unlink(groomer* g) {
    scanner_agent* s = g->scanner;
    g->scanner = nullptr;
    return s;
}

void scanner_no_memory(pav_log* log) {
    kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory available.\n", datalog_device_name(log));
}

const log_agent_kind scanner_kind = {
    .record_size = sizeof(scanner_agent),
    .ops = &scanner_ops,
    .fill = scanner_fill,
    .link = scanner_link,
    .unlink = scanner_unlink,
    .report_no_memory = scanner_no_memory,
};

}  // namespace

int scanner_create(pav_log* log) {
    PAGED_CODE();
    return log_agent_create(log, &scanner_kind);
}

void scanner_destroy(pav_log* log) {
    PAGED_CODE();
    log_agent_destroy(log, &scanner_kind);
}

int scanner_get_figures(pav_log* log, scanner_figures* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return -KPAV_ENOENT;
    }
    int rc = -KPAV_ENOENT;
    // The agents lock keeps the record from being freed while its counters are read; without a
    // linked scanner the result stays -KPAV_ENOENT.
    kpav_spin_lock(&g->agents_lock);
    scanner_agent* s = g->scanner;
    if (s != nullptr) {
        out->handed_to_groomer = (ULONG64)ReadNoFence64(&s->handed);
        out->scanned = (ULONG64)ReadNoFence64(&s->scanned);
        out->weak_pads = (UCHAR)ReadNoFence8((volatile char*)&s->weak);
        const pad_health_figures& pads = s->health.pads.figures;
        out->pads.passes = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.passes);
        out->pads.abandoned = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.abandoned);
        out->pads.samples = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.samples);
        out->pads.marked_predicted = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.marked_predicted);
        out->pads.marked_unreadable = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.marked_unreadable);
        out->pads.too_hot = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.too_hot);
        out->pads.level_searches = (ULONG64)ReadNoFence64((volatile LONG64*)&pads.level_searches);
        out->pads.last_duration_ms = (ULONG)ReadNoFence((volatile LONG*)&pads.last_duration_ms);
        LONG eb = ReadNoFence(&g->scanner_eb);
        out->active_eb = eb == PAV_NO_LEB ? -1 : eb;
        rc = 0;
    }
    kpav_spin_unlock(&g->agents_lock);
    return rc;
}

void scanner_abandon_pass(pav_log* log, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return;
    }
    // The agents lock keeps the scanner's record (and its health context) from being freed.
    kpav_spin_lock(&g->agents_lock);
    scanner_agent* s = g->scanner;
    // Only the pass over the named block is abandoned; a pass over another block, or no pass at
    // all, is left untouched.
    if (s != nullptr && (USHORT)ReadNoFence(&s->health.pads.leb) == eb) {
        pad_health_abandon(&s->health.pads);
    }
    kpav_spin_unlock(&g->agents_lock);
}

// ---- The scan selector

struct scan_selector_agent {
    log_agent agent;  // first: log_agent_create makes the record
    pav_log* log;
    groomer* owner;
    ULONG64 period;       // seconds
    ULONG64 interval_us;  // per EB
    LONG64 remaining_us;
    ULONG64 last_us;
};

ULONG64 scan_selector_rounds(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return 0;
    }
    kpav_spin_lock(&g->agents_lock);
    // Read under the agents lock for the same reason as the scanner's figures: destroy unlinks
    // under this lock before it frees the record.
    ULONG64 rounds = g->sselect != nullptr ? (ULONG64)ReadNoFence64((volatile LONG64*)&g->sselect->agent.rounds) : 0;
    kpav_spin_unlock(&g->agents_lock);
    return rounds;
}

namespace {

void sselect_scale(scan_selector_agent* s) {
    pav_log* log = s->log;
    s->period = s->owner->scan_period;
    // Example: a period of 86400 s over 1000 blocks gives 86400000 µs, so a round is due every
    // 86.4 s. With no blocks the interval is 0 and the selector never sleeps.
    s->interval_us = log->eb_count != 0 ? s->period * 1000000 / log->eb_count : 0;
    ULONG now = log_agent_now_seconds();
    groomer* g = s->owner;
    for (ULONG eb = 0; eb < log->eb_count && g->scan_times != nullptr; eb++) {
        // Every block is restamped to its slot within the last period. A block therefore becomes
        // due only when its slot comes round again, and with evenly spaced slots about one block
        // becomes due each interval.
        WriteNoFence((volatile LONG*)&g->scan_times[eb], (LONG)scan_slot_time(eb, log->eb_count, (ULONG)s->period, now));
    }
}

int sselect_start(void* context) {
    auto* s = (scan_selector_agent*)context;
    if (wait_for_log(s->log)) {
        return 1;
    }
    sselect_scale(s);
    // Set to 0 so that the first next_timeout loads a full interval.
    s->remaining_us = 0;
    return 0;
}

LONG64 sselect_next_timeout(void* context) {
    auto* s = (scan_selector_agent*)context;
    if (log_agent_flag(&s->agent, AGENT_STOP) || log_stopping(s->log)) {
        // Zero means no sleep, so the stop is handled at once.
        s->remaining_us = 0;
    } else if (s->remaining_us == 0) {
        // A nonzero remainder is kept across wakes, so an early wake resumes the interval instead
        // of restarting it.
        s->remaining_us = (LONG64)s->interval_us;
    }
    // Stamped just before the wait so that check can subtract the time actually slept.
    s->last_us = now_us();
    return s->remaining_us;
}

int sselect_check(void* context, int) {
    auto* s = (scan_selector_agent*)context;
    if (log_agent_flag(&s->agent, AGENT_STOP) || log_stopping(s->log) || device_failed(s->log)) {
        return 1;
    }
    if (log_agent_flag(&s->agent, AGENT_RESCALE)) {
        sselect_scale(s);
        InterlockedAnd(&s->agent.flags, ~AGENT_RESCALE);
    }
    ULONG64 now = now_us();
    // Remaining can go negative after a long wait; the test below turns that into 0.
    s->remaining_us -= (LONG64)(now - s->last_us);
    s->last_us = now;
    if (s->remaining_us <= 100000) {
        s->remaining_us = 0;  // 100 ms or less counts as elapsed
    }
    return 0;
}

// Every closed, idle EB whose last scan lies more than a period back is queued for a scan.
void sselect_mark_due(scan_selector_agent* s) {
    pav_log* log = s->log;
    groomer* g = s->owner;
    if (ReadNoFence(&g->scanner_enabled) == 0 || g->scan_times == nullptr) {
        return;
    }
    ULONG now = log_agent_now_seconds();
    eb_table* table = ebinfo_table(log->channel);
    ULONG count = table != nullptr ? table->count : 0;
    // Only the log's own block range is walked, and it is also bounded by the info table's count;
    // with no table nothing is walked.
    for (ULONG eb = log->first_leb; eb < (ULONG)log->first_leb + log->leb_count && eb < count; eb++) {
        if (eb_marked(log, (USHORT)eb) || ReadNoFence((volatile LONG*)&log->lebs[eb].groom.value) != GROOM_IDLE ||
            ReadNoFence((volatile LONG*)&log->lebs[eb].func.value) != PAV_LEB_FUNC_CLOSED) {
            continue;
        }
        ULONG last = (ULONG)ReadNoFence((volatile LONG*)&g->scan_times[eb]);
        // The difference is taken as a signed value, so a stamp later than now counts as not due.
        // Example: with a period of 86400 and a stamp 90000 s back, 90000 > 86400, so the block is
        // queued.
        if ((LONG)(now - last) > (LONG)s->period) {
            groomer_queue_scan(log, (USHORT)eb, false);
        }
    }
}

int sselect_round(void* context) {
    auto* s = (scan_selector_agent*)context;
    if (log_stopping(s->log)) {
        return 1;
    }
    // A round after an early wake does nothing; the next timeout sleeps out the remainder.
    if (s->remaining_us > 0) {
        return 0;  // woken early
    }
    // The MEL is refreshed before blocks are chosen, so the marked check reads current marks.
    mel_refresh(s->log->channel);
    sselect_mark_due(s);
    return 0;
}

void sselect_exit(void* context) {
    // Posts the exit and nothing else; after this the record may be freed.
    log_agent_exited(&((scan_selector_agent*)context)->agent);
}

const log_agent_ops sselect_ops = {
    .start = sselect_start,
    .next_timeout = sselect_next_timeout,
    .check_after_wake = sselect_check,
    .run_round = sselect_round,
    .on_exit = sselect_exit,
    .set_flags = log_agent_set_flags,
};

void sselect_fill(void* record, pav_log* log, groomer* g) {
    auto* s = (scan_selector_agent*)record;
    s->log = log;
    s->owner = g;
}

bool sselect_link(groomer* g, void* record) {
    // As with the scanner, a second selector is refused and create returns -KPAV_EBUSY.
    if (g->sselect != nullptr) {
        return false;
    }
    g->sselect = (scan_selector_agent*)record;
    return true;
}

void* sselect_unlink(groomer* g) {
    scan_selector_agent* s = g->sselect;
    g->sselect = nullptr;
    return s;
}

void sselect_no_memory(pav_log* log) {
    kpav_print(KPAV_CLASS_ERROR, "%s: Unable to alloc memory for scan selector, thread exiting.\n",
               datalog_device_name(log));
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 16387, "Inadequate memory available.\n");
}

const log_agent_kind sselect_kind = {
    .record_size = sizeof(scan_selector_agent),
    .ops = &sselect_ops,
    .fill = sselect_fill,
    .link = sselect_link,
    .unlink = sselect_unlink,
    .report_no_memory = sselect_no_memory,
};

}  // namespace

int scan_selector_create(pav_log* log) {
    PAGED_CODE();
    return log_agent_create(log, &sselect_kind);
}

void scan_selector_destroy(pav_log* log) {
    PAGED_CODE();
    log_agent_destroy(log, &sselect_kind);
}
