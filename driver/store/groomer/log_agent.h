// The data log's background agents: small state machines that each run on a thread of their own
// and wake on a time-out or when poked. One thread body runs any agent through its table of six
// operations. Three agents run per attached log: the groomer's selector (groomer.h), the scanner
// and the scan selector. The scanner re-reads closed erase blocks with the health pass and hands
// weak ones to the groomer; the scan selector spreads those scans evenly over the scan period.
#pragma once

#include "driver/store/groomer/pad_health.h"
#include "driver/platform/os.h"
#include "driver/platform/sync.h"

struct pav_log;

// Flags of an agent's flag word.
constexpr LONG AGENT_STOP = 1;     // stop requested
constexpr LONG AGENT_EXITED = 2;   // the thread has finished
constexpr LONG AGENT_RESCALE = 4;  // the scan selector recomputes its pacing
constexpr LONG AGENT_POKED = 8;    // work came: the next wait returns at once

struct log_agent_ops;
struct log_agent;
struct log_agent_kind;
struct scanner_figures;

// The shared set_flags: flags ORed in; a wake is needed when someone waits or the agent exited.
int log_agent_set_flags(void* context, ULONG waiters, LONG flags);
// What every on_exit ends with: AGENT_EXITED posted under the lock and the stopper woken. The
// agent is not touched afterwards (the stopper may free it at once).
void log_agent_exited(log_agent* agent);
// Whether a flag is set (any IRQL).
inline bool log_agent_flag(const log_agent* agent, LONG flag);

// Sets up the embedded agent of `record` (zeroed) with its operations. Any IRQL up to DISPATCH_LEVEL.
void log_agent_init(log_agent* agent, const log_agent_ops* ops, void* record, LONG numa_node);
// Starts the agent's thread on the log's card: 0, or -KPAV_ENOMEM when the thread cannot be made
// (the agent then counts as exited: a stop returns at once). PASSIVE_LEVEL.
int log_agent_start(log_agent* agent, pav_log* log);
// The thread body.
void log_agent_thread(void* agent);
// Poke: the agent's set_flags with no flags, and a wake when it says so. At most DISPATCH_LEVEL.
void log_agent_poke(log_agent* agent);
// Posts AGENT_STOP and waits, without a time-out, until the agent has exited. The caller frees
// the record afterwards. PASSIVE_LEVEL.
void log_agent_stop(log_agent* agent);
// Posts flags (AGENT_RESCALE) and wakes the agent when needed. At most DISPATCH_LEVEL.
void log_agent_post(log_agent* agent, LONG flags);

// ---- Making and ending a log's agent

struct groomer;

// Makes the agent of `kind` and starts its thread: 0, -KPAV_EINVAL without a groomer,
// -KPAV_ENOMEM (with the kind's message), -KPAV_EBUSY when the groomer has one, or the start's
// error (the agent is then destroyed again). PASSIVE_LEVEL.
int log_agent_create(pav_log* log, const log_agent_kind* kind);
// Unlinks the agent of `kind`, stops it and frees it; nothing without a groomer or an agent.
// PASSIVE_LEVEL.
void log_agent_destroy(pav_log* log, const log_agent_kind* kind);

// ---- The scanner and the scan selector

// Seconds for bookkeeping of scans: Unix time modulo 2^32.
ULONG log_agent_now_seconds();
// The scan slot of `eb` among `eb_count` blocks for a period of `period` seconds at `now`: its
// evenly spread time within the last period (64-bit arithmetic; 0 for a period or count of 0).
ULONG scan_slot_time(ULONG eb, ULONG eb_count, ULONG period, ULONG now);

// Scanner: "%s: Inadequate memory available.\n" and -KPAV_ENOMEM; -KPAV_EBUSY when one exists;
// -KPAV_EINVAL without a groomer. Attach creates it after the groomer runs, detach destroys it
// before the groomer halts. PASSIVE_LEVEL.
int scanner_create(pav_log* log);
void scanner_destroy(pav_log* log);
// The groomer takes `eb` (it was handed to it, queued as a victim, or is about to be erased): a
// pad health pass the scanner runs over it stops at its next page, so that the erase does not
// wait for a pass whose figures would describe data that is gone. Nothing when no pass runs over
// `eb`. At most DISPATCH_LEVEL; the caller holds none of the groomer's list locks.
void scanner_abandon_pass(pav_log* log, USHORT eb);
// Scan selector: "%s: Unable to alloc memory for scan selector, thread exiting.\n" and 16387
// "Inadequate memory available.\n" with -KPAV_ENOMEM.
int scan_selector_create(pav_log* log);
void scan_selector_destroy(pav_log* log);

// 0 with the figures, -KPAV_ENOENT without a scanner. At most DISPATCH_LEVEL.
int scanner_get_figures(pav_log* log, scanner_figures* out);
// The scan selector's rounds (0 without one). At most DISPATCH_LEVEL.
ULONG64 scan_selector_rounds(pav_log* log);

// ---- Records

// An agent's operations, called with its record (`context`) on its thread.
struct log_agent_ops {
    // Once, first: non-zero and the agent does not run (only on_exit follows).
    int (*start)(void* context);
    // Under the agent's lock: microseconds to sleep; 0 or less runs at once.
    LONG64 (*next_timeout)(void* context);
    // Under the agent's lock, after the wait: wait_result 1 woken (or no wait), 0 timed out, -1
    // otherwise; non-zero ends the thread.
    int (*check_after_wake)(void* context, int wait_result);
    // Without the lock: non-zero ends the thread.
    int (*run_round)(void* context);
    // Last, on the thread: posts AGENT_EXITED (log_agent_exited).
    void (*on_exit)(void* context);
    // Under the lock: ORs `flags` in and says whether a wake is needed (log_agent_set_flags).
    int (*set_flags)(void* context, ULONG waiters, LONG flags);
};

// Embedded first in every agent's record.
struct log_agent {
    kpav_spinlock lock;
    kpav_cv wake;
    const log_agent_ops* ops;
    void* context;           // the enclosing record
    ULONG waiters;           // under the lock: the runner while it sleeps, a stopper while it waits
    LONG numa_node;          // all ones: no binding
    ULONG64 wakeups;         // completed waits
    ULONG64 rounds;          // run_round calls
    volatile LONG flags;     // AGENT_*
};

// How one kind of agent is made: its record (zeroed, with its log_agent embedded first), its
// operations, its own fields and where the groomer keeps it.
struct log_agent_kind {
    size_t record_size;
    const log_agent_ops* ops;
    // The record's own fields, before it is linked. PASSIVE_LEVEL.
    void (*fill)(void* record, pav_log* log, groomer* g);
    // Under the groomer's agents lock: link links the record unless one is linked already
    // (false); unlink takes the linked record away (NULL: none).
    bool (*link)(groomer* g, void* record);
    void* (*unlink)(groomer* g);
    // The message when the record cannot be allocated.
    void (*report_no_memory)(pav_log* log);
};

// The scanner's figures (its kinfo "scanner/data").
struct scanner_figures {
    ULONG64 handed_to_groomer;
    ULONG64 scanned;
    LONG active_eb;  // -1: none
    UCHAR weak_pads;
    pad_health_figures pads;  // the pad health passes (pad_health.h)
};

// log_agent_flag, defined once the agent record is complete.
inline bool log_agent_flag(const log_agent* agent, LONG flag) {
    return (ReadNoFence(&agent->flags) & flag) != 0;
}
