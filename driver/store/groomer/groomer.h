// The data log's groomer: its garbage collector. When free space falls to the water marks it
// picks victim LEBs (the selector agent "%s-gselect" and its policies), copies the packets the
// validity bitmap still marks valid into a ring of slots, writes the live ones again through the
// append point and moves the forward map and the bits to their new places (the GC thread
// "%s-groom-0"), and returns each emptied LEB to the erased list. It also paces host writes
// against its own through the scheduler's credit, slows and at last fails the device when LEBs
// cannot be read, and makes room for the metadata at detach.
//
// Attach runs it in this order (each start has its stop, run in reverse at detach):
//   gc_init1 (record)             ... gc_exit
//   gc_init2 (before the log runs, with the attach flags)
//   gc_start (GC thread, gselect) ... gc_halt
//   scanner_create                ... scanner_destroy          (log_agent.h)
//   scan_selector_create          ... scan_selector_destroy
// Attach's core steps call them in that order (driver/volume/attach.cpp), gc_init1 and gc_init2
// apart: the log is relinked, loaded and its append point opened between them.
//
// Locks, outermost first: the groomer's lists lock (queues, groom-state moves; before a LEB's
// own state lock), the agents lock (the agent pointers; before an agent's lock), an agent's lock;
// the GC context lock (ring, reads, writes) is taken alone, and by the forward map's
// invalidation under a shard lock. The log's spin lock may be held when the free space changes
// (gc_free_space_changed), which then takes the agents lock; nothing here takes the log's lock
// under an agent's or the lists lock.
#pragma once

#include "driver/platform/os.h"
#include "driver/platform/sync.h"
#include "driver/store/groomer/groom_view.h"
#include "driver/store/groomer/log_agent.h"
#include "driver/store/groomer/pad_health.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/datalog_groom.h"

struct vbmap;
struct gc_context;
struct gselect_agent;
struct scanner_agent;
struct scan_selector_agent;
struct kinfo_node;
struct velkor_request;

// Groomer states.
constexpr ULONG GROOMER_HALTED = 0;
constexpr ULONG GROOMER_INITIALISED = 1;
// GROOMER_RUNNING (2) is datalog_groom.h's.
constexpr ULONG GROOMER_HALTING = 3;

// Groom states of a LEB (leb_record::groom).
enum groom_state : ULONG {
    GROOM_NONE = 0,
    GROOM_IDLE = 1,          // closed, unclaimed
    GROOM_SCAN = 2,          // queued for a normal scan
    GROOM_SCAN_URGENT = 3,   // queued for an urgent scan
    GROOM_SCANNING = 4,      // the scanner's
    GROOM_VICTIM = 5,        // queued victim
    GROOM_REQUESTED = 6,     // requested victim
    GROOM_ACTIVE = 7,        // being groomed
    GROOM_UNREADABLE = 8,    // data-integrity failure
    GROOM_HELD = 9,
};

// Why a LEB is groomed (leb_record::groom_reason).
constexpr ULONG GROOM_REASON_NONE = 0;
constexpr ULONG GROOM_REASON_OLDEST = 1;
constexpr ULONG GROOM_REASON_SELECTED = 2;
constexpr ULONG GROOM_REASON_REQUESTED = 3;

// Selection policies.
constexpr ULONG GC_POLICY_IDLE = 1;
constexpr ULONG GC_POLICY_NORMAL = 2;
constexpr ULONG GC_POLICY_OLDEST = 3;
// The driver-wide choice between empty/full (0) and bcbau (1).
extern volatile LONG groomer_selection_policy;

// Attach flag: grooming off.
constexpr ULONG GC_ATTACH_NO_GROOMER = 0x20;

// Pacing periods of gselect, milliseconds.
enum gc_pacing : ULONG {
    GC_PACE_OFF = 0,        // disabled or paused
    GC_PACE_NEEDED = 1,     // grooming needed
    GC_PACE_IDLE_NONE = 2,  // idle, nothing found
    GC_PACE_IDLE_WORK = 3,  // idle, work queued
    GC_PACE_BUSY = 4,       // not idle
};

// Data-integrity failures: a warning below this many unreadable LEBs, slower writes from the
// fifth on, a failed device at it.
constexpr ULONG GC_UNREADABLE_FAIL = 9;
constexpr ULONG GC_UNREADABLE_SLOW = 5;
constexpr int GC_WRITE_REASON_INTEGRITY = 10;
constexpr ULONG CHANNEL_FAIL_DATA_INTEGRITY = 0x400000;

struct groomer;
struct nand_health_context;

// The log's groomer (NULL: none), read once. Any IRQL.
inline groomer* groomer_of(const pav_log* log) {
    return log != nullptr ? (groomer*)ReadPointerAcquire((PVOID const volatile*)&log->groomer) : nullptr;
}

// ---- Life cycle (PASSIVE_LEVEL)

// The record, linked to the log, state 0; -KPAV_ENOMEM. `validity` is the log's bitmap (it may be
// NULL: nothing is groomed, LEBs look full).
int gc_init1(pav_log* log, vbmap* validity);
// Before the log runs: -KPAV_EINVAL unless state 0. Queues emptied, switches from the parameters
// and `attach_flags` (GC_ATTACH_NO_GROOMER), defaults and water marks set, LEBs idle; state 1.
// "%s: Not enough free space in data log, gc is disabled.\n" when the card has no free EB.
int gc_init2(pav_log* log, ULONG attach_flags);
// The GC thread and gselect; state 1 -> 2. The error of either (the GC thread is stopped again
// when gselect fails); -KPAV_EINVAL when the state does not move.
int gc_start(pav_log* log);
// Stops gselect and the GC thread ("%s: Groomer for %s log halted.\n"), state 0.
void gc_halt(pav_log* log);
// Frees the record (after gc_halt).
void gc_exit(pav_log* log);
// Pause waits until the GC thread is waiting, has stopped or is stopping.
void gc_pause(groomer* g);
void gc_resume(groomer* g);

// ---- Water marks and requests (at most DISPATCH_LEVEL unless noted)

// Free space changed (the log's spin lock may be held): below_wall follows, gselect is poked
// when grooming becomes needed.
void gc_free_space_changed(pav_log* log, ULONG64 free_packets);
// Recomputes the free space under the log's lock and tells the groomer.
void gc_free_space_update(pav_log* log);
int gc_needed(const groomer* g);
// Whether the log has a groomer that will make no more room: disabled (by the parameter, the
// attach flags, or for want of a free EB at attach), not yet or no longer running. A pause
// passes. False for a log without a groomer: its owner makes room itself.
bool gc_stopped(const pav_log* log);
ULONG64 gc_low_water(const groomer* g);
ULONG64 gc_high_water(const groomer* g);
// Sets a water delta: below packets per LEB the old stays ("too small"); else the free space is
// recomputed. 0 or -KPAV_EINVAL.
int gc_set_water_delta(groomer* g, bool high, ULONG64 value);

int groomer_queue_scan(pav_log* log, USHORT eb, bool urgent);
int groomer_request_eb(pav_log* log, USHORT eb);
// The next LEB to scan (4 from 2 or 3), NULL when none.
leb_record* groomer_next_scan_leb(pav_log* log);
// A scanned LEB back to idle (1 from 4) under the lists lock.
void groomer_scan_done(pav_log* log, USHORT eb);
int gc_queue_victim(pav_log* log, USHORT eb, ULONG reason);
// The next victim moved to 7: requested ones first (*out_requested), NULL when none.
leb_record* gc_next_victim(pav_log* log, bool* out_requested);
void gc_requeue(pav_log* log, USHORT eb);
void gc_release(pav_log* log, USHORT eb);
// Takes the victims queued for `reason` (not the one being groomed) back to idle: how many.
ULONG gc_drop_victims(pav_log* log, ULONG reason);
bool gc_requested_waiting(const groomer* g);
bool gc_queues_empty(groomer* g);
void groomer_wake_gc(groomer* g);
void groomer_poke_gselect(groomer* g);

// Detach compaction: waits (compaction_timeout_ms per wait) until `packets` are free, or until
// the groomer can make no more room (gc_can_make_room). 0 (also when still short: "%s: Failed
// to reclaim enough space.\n"); -KPAV_EIO when the log fails.
// Leaves the groomer paused. PASSIVE_LEVEL.
int gc_make_room_for_metadata(pav_log* log, ULONG64 packets);
// Erase post-processing of an emptied LEB. 0 or the failing step's error (the log then fails).
// PASSIVE_LEVEL.
int gc_erase_done(pav_log* log, USHORT eb);

// LEB state moves under their own lock: to `to` when the state is one of `from` (count of them):
// true when it moved.
bool groom_state_move(leb_record* record, ULONG to, ULONG from_count, const ULONG* from);

// ---- Selection (groomer_select.cpp)

// gselect: -KPAV_EINVAL without a groomer, "%s: Inadequate memory available - gsel startup.\n"
// and -KPAV_ENOMEM, -KPAV_EBUSY when it runs already.
int gselect_create(pav_log* log);
void gselect_destroy(pav_log* log);
// Whether the groomer may still make room for a writer that waits or for the detach compaction:
// a victim is queued, requested or being groomed, or grooming is needed and a LEB it may pick
// holds a dead packet (the selection takes the one with the most under that pressure, however
// few). True for a log without a groomer (its owner makes room itself). A caller that acts on
// false confirms it once more: a victim moving between the queue and the GC thread is in neither
// for a moment. At most DISPATCH_LEVEL.
bool gc_can_make_room(pav_log* log);
// A host writer starts to wait for erased space (`waiting`; gselect is poked), or stops. While
// one waits, a normal selection that finds no LEB past its reserve takes the LEB with the most
// dead packets. At most DISPATCH_LEVEL.
void gc_writer_waiting(pav_log* log, bool waiting);
// Pokes gselect when nothing is queued or groomed: a writer that waits asks again after a trim
// or an overwrite may have made a victim. At most DISPATCH_LEVEL.
void gc_poke_when_idle(pav_log* log);
// A waiter's record of the groomer's work since its wait began (or the space it waits on last
// grew). Every LEB holds a few packets that are not valid and yet no copy wins back (its
// padding and index): a groomer that took only those would copy without end.
struct gc_pass_watch {
    bool started = false;
    ULONG64 lebs_erased = 0;
    ULONG64 space = 0;
};
// True once the groomer erased as many LEBs as the log has while `space` (what the waiter
// waits on) did not grow: what dead packets are left win nothing, no room comes. False for a
// log without a groomer. At most DISPATCH_LEVEL.
bool gc_pass_without_gain(pav_log* log, gc_pass_watch* watch, ULONG64 space);
// One selection: bytes queued (valid packets x sector size), 0 when nothing was queued.
ULONG64 gc_select_and_queue(groomer* g, ULONG policy, ULONG reason);
// x when x <= 16, else eight buckets per doubling.
ULONG log_bucket(ULONG x);
// The idle answer (sampled at most once a second).
bool gc_is_idle(groomer* g);
// The pause of idle grooming for `bytes` queued, microseconds.
ULONG64 gc_idle_pause_us(groomer* g, ULONG64 bytes);
// Data-integrity LEBs whose data is gone (valid 0) back to idle.
void gc_empty_unreadable(groomer* g);

// ---- Execution (groomer_exec.cpp)

int gc_thread_create(pav_log* log);
void gc_thread_stop(pav_log* log);
// The forward map's invalidation: marks slots of the LEB being groomed stale.
void gc_slots_invalidate_range(gc_context* gc, ULONG packet, ULONG count);
// The view the metadata table's invalidation takes (mdt_context::groomer): NULL without a GC thread.
groom_view* gc_view(pav_log* log);
// -KPAV_EAGAIN when `address` (a log address) lies in the LEB being groomed, else 0.
int gc_address_in_victim(pav_log* log, ULONG64 address);
// The scheduler's question (a client slot, through datalog_groomer_ops): whether a LEB is being
// groomed. (Whether a groomer write moves a key the log answers from the write's range.)
bool gc_grooming(pav_log* log);
// The GC thread's state: 1 init, 2 busy, 3 waiting, 4 shutting down, 5 stopped (0 none).
ULONG gc_thread_state(pav_log* log);
const char* gc_state_name(ULONG state);
// The EB being groomed, 65535 none.
USHORT gc_active_eb(pav_log* log);
// The ring's figures ("internals") and its scan counters, printed into a kinfo sequence.
struct kinfo_seq;
int gc_print_internals(pav_log* log, kinfo_seq* seq);
int gc_print_scans(pav_log* log, kinfo_seq* seq);
ULONG gc_max_vbm_ranges(pav_log* log);
int gc_set_max_vbm_ranges(pav_log* log, ULONG value);
ULONG gc_buffer_kib(pav_log* log);

// ---- Throttle, statistics, integrity (groomer_throttle.cpp)

// The free-space curve: 10 at or above the high water, 10000 at or below the low water.
ULONG gc_throttle_curve(ULONG64 free_packets, ULONG64 low, ULONG64 high);
// The throttle value for a victim with `valid` of `usable` packets (pad excluded), requested or
// not, with the free space `free_packets`; the credit goes back to 0.
LONG gc_throttle_compute(groomer* g, ULONG valid, ULONG usable, bool requested, ULONG64 free_packets);
// Client slots 9 and 10: accounting of a picked request, and the signed throttle value.
void groomer_account_request(pav_log* log, velkor_request* request, int final);
int groomer_throttle_value(pav_log* log);
// A LEB groomed empty: its effectiveness enters the averages.
void gc_record_effectiveness(groomer* g, ULONG valid_at_selection, ULONG usable);
// The collector gave up on a LEB (state 7 -> 8) and the ladder that follows.
void gc_data_integrity_failure(pav_log* log, USHORT eb);
// The write path's bytes for idle detection.
void groomer_note_host_write(pav_log* log, ULONG64 bytes);

// ---- kinfo (groomer_kinfo.cpp)

// The "groomer" directory under `parent` with its nodes; removal. PASSIVE_LEVEL.
int groomer_kinfo_create(pav_log* log, kinfo_node* parent);
void groomer_kinfo_remove(pav_log* log);

// ---- The health pass of the scanner (nand_health.cpp)

// Non-zero when the EB's media are weak and its data should be rewritten: the unwritten tail
// is filled first, then the pad health pass runs over it (pad_health.h); the EB also counts weak
// when pads of it reported errors since its erase. Zero when healthy or when the pass could not
// be made. PASSIVE_LEVEL.
UCHAR nand_health_pass(nand_health_context* context, USHORT eb, ULONG now, ULONG slot);

// ---- Records

// One per data log (groomer_of).
struct devstats;

struct groomer {
    pav_log* log;
    vbmap* validity;
    kpav_state state;             // GROOMER_*
    kpav_spinlock lists_lock;     // the queues and groom-state moves
    kpav_spinlock agents_lock;    // gc, gselect, scanner, sselect
    LIST_ENTRY victims;           // by decreasing valid count
    LIST_ENTRY requested;         // FIFO
    LIST_ENTRY scan_normal;
    LIST_ENTRY scan_urgent;
    volatile LONG enabled;
    volatile LONG scanner_enabled;
    volatile LONG third;
    volatile LONG paused;
    volatile LONG below_wall;     // free space at or below the high water
    volatile LONG chain_closed;   // the log's first LEB is not its append LEB
    volatile LONG64 free_packets; // the free space last seen
    volatile LONG64 compaction_target;
    volatile LONG64 low_water_delta;
    volatile LONG64 high_water_delta;
    volatile LONG64 runway;
    // Idle sampling.
    volatile LONG64 idle_sample_us;
    volatile LONG64 written_bytes;  // added by the write path
    volatile LONG consider_idle_rate;  // MiB/s
    volatile LONG idle;
    ULONG idle_free_limit;            // percent
    volatile LONG idle_groom_rate;     // MiB/s, 0: no idle grooming
    ULONG min_idle_pause_ms;
    volatile LONG oldest_leb_interval; // ms
    volatile LONG oldest_leb_count;
    // Selection.
    ULONG wear_check_period;
    ULONG normal_reserve;
    ULONG idle_reserve;
    ULONG empty_divisor;
    ULONG full_divisor;
    ULONG empty_threshold;
    ULONG age_unit;
    ULONG policy;
    ULONG select_rounds;
    ULONG pacing_ms[5];
    gc_context* gc;
    gselect_agent* gselect;
    scanner_agent* scanner;
    scan_selector_agent* sselect;
    volatile LONG scanner_eb;     // the scanner's EB (65535 none); the groomer clears it to take the EB
    // The groomer's own reads and writes, counted apart from the host's and published as
    // "devstats" beside its nodes.
    kpav_spinlock io_lock;
    devstats* io_stats;
    volatile LONG scan_busy_eb;   // the EB the health pass works on now (65535 none)
    volatile LONG victim_count;   // LEBs on the victim and requested queues
    volatile LONG writers_waiting;  // host writers waiting for erased space (gc_writer_waiting)
    groom_view view;              // the forward map's view; its lock is the GC context lock
    // Effectiveness (hundredths of a percent) and the throttle.
    ULONG sample_counts[3];
    volatile LONG averages[3];
    volatile LONG throttle_value;
    volatile LONG64 throttle_credit;
    volatile LONG unreadable;     // LEBs in groom state 8
    ULONG scan_period;            // seconds
    ULONG scan_sample_divisor;    // the scanner's per-die sample divisor (never 0)
    ULONG* scan_times;            // per EB of the card: its last scan time (seconds)
    // Statistics.
    volatile LONG64 bytes_copied;     // payload bytes the groomer wrote again
    volatile LONG64 packets_copied;
    volatile LONG64 lebs_erased;
    volatile LONG64 requests_dropped;
    volatile LONG64 keys_kept_newer;  // copied keys the map did not move: overwritten or trimmed meanwhile
    volatile LONG64 keys_in_flight;   // keys not copied for a host write in flight
    kpav_cv space_freed;          // compaction waits here (under the lists lock)
    kinfo_node* kinfo;
};

// The scanner's health context.
struct nand_health_context {
    nand_dev* channel;
    ULONG64* weak_count;
    pad_health_context pads;  // set up at the first pass
};
