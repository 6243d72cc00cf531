// Per-device I/O statistics and their kinfo views.
#include "driver/block/devstats.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"

namespace {

// Ticks per microsecond, measured once by kpav_tsc_per_usec and then shared by every devstats. A
// value of 0 means not yet measured.
volatile LONG64 tsc_per_usec_cached = 0;

// Indexed by type. io[i] of a devstats prints under type_names[i], and the pointer difference io -
// owner->io gives that i back to the kinfo callbacks.
const char* const type_names[DEVSTATS_TYPES] = {"read", "write", "dcard", "other"};
const char* const threshold_names[DEVSTATS_TYPES] = {
    "read_high_duration_threshold", "write_high_duration_threshold", "dcard_high_duration_threshold",
    "other_high_duration_threshold"};

// Stops at the ULONG maximum instead of wrapping, so a counter never falls back to 0.
ULONG saturating_increment(ULONG value) {
    return value == 0xFFFFFFFFu ? value : value + 1;
}

// A calibration that measured nothing (a stopped clock) still divides safely.
ULONG64 ticks_per_usec_of(const devstats* stats) {
    return stats->ticks_per_usec != 0 ? stats->ticks_per_usec : 1;
}

// Thresholds travel in microseconds and are kept in ticks: a threshold whose ticks do not fit
// in 64 bits is refused (it would wrap to a small one and count every request as slow).
int threshold_access(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    PAGED_CODE();
    auto* io = (devstats_io*)variable;
    // Writes and reads use the same divisor, so a value written reads back unchanged. For example,
    // at 3000 ticks/us, 50 us is stored as 150000 ticks and read back as 150000 / 3000 = 50.
    ULONG64 per_usec = ticks_per_usec_of(io->owner);
    if (direction == KINFO_WRITE) {
        ULONG64 value = *(const ULONG64*)write->buffer;
        // This is the largest microsecond count whose product with per_usec still fits in 64 bits.
        // At 3000 ticks/us it is about 6.1e15 us.
        ULONG64 most = ~0ull / per_usec;
        if (value > most) {
            kpav_print(KPAV_CLASS_WARNING, "devstats: %s_high_duration_threshold %llu out of range 0..%llu us, unchanged.\n",
                       type_names[io - io->owner->io], value, most);
            return -KPAV_EINVAL;
        }
        // The owner's lock also guards show_io's copy-and-clear, which keeps the threshold through
        // the clear.
        kpav_spin_lock(io->owner->lock);
        io->threshold_ticks = value * per_usec;
        kpav_spin_unlock(io->owner->lock);
    } else {
        kpav_spin_lock(io->owner->lock);
        ULONG64 ticks = io->threshold_ticks;
        kpav_spin_unlock(io->owner->lock);
        *(ULONG64*)read->buffer = ticks / per_usec;
    }
    return 0;
}

// The switch is 0 (off) or 1 (on); anything else is refused.
int enabled_access(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    PAGED_CODE();
    auto* enabled = (volatile LONG*)variable;
    if (direction == KINFO_WRITE) {
        ULONG value = *(const ULONG*)write->buffer;
        if (value > 1) {
            kpav_print(KPAV_CLASS_WARNING, "devstats: enabled %u out of range 0..1, unchanged.\n", value);
            return -KPAV_EINVAL;
        }
        // devstats_record reads the switch on each call without a lock, so the change applies to
        // requests recorded once this store is seen.
        WriteNoFence(enabled, (LONG)value);
    } else {
        *(ULONG*)read->buffer = (ULONG)ReadNoFence(enabled);
    }
    return 0;
}

// Takes the client-defined counts under the lock and clears them, except when the kinfo layer is
// only measuring the size. A measuring pass followed by the real read therefore prints the same
// counts.
int show_stats(void* priv, ULONG direction, kinfo_seq* seq) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(direction);
    auto* stats = (devstats*)priv;
    ULONG counts[3];
    kpav_spin_lock(stats->lock);
    for (ULONG i = 0; i < 3; i++) {
        counts[i] = stats->client_counts[i];
        if (!kinfo_seq_measure_only(seq)) {
            stats->client_counts[i] = 0;
        }
    }
    kpav_spin_unlock(stats->lock);
    // The calibration taken when devstats_alloc ran.
    kinfo_seq_printf(seq, ".duration_per_us               %llu\n", stats->ticks_per_usec);
    for (ULONG i = 0; i < 3; i++) {
        kinfo_seq_printf(seq, ".client_defined_count[%u]       %u\n", i, counts[i]);
    }
    return 0;
}

int show_header(void* priv, ULONG direction, kinfo_seq* seq) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(priv);
    UNREFERENCED_PARAMETER(direction);
    kinfo_seq_printf(seq, "Type  Aborts Errors            Successes >HiDur            Tot-Bytes   Max-Bytes   "
                          "Avg-Bytes Tot-Dur(us) Avg-Dur(us) Max-Dur(us)   IOPs MB/s\n");
    return 0;
}

// One type's line; reading it takes the counters and clears them (but not the threshold). A
// size query only measures and leaves them alone.
int show_io(void* priv, ULONG direction, kinfo_seq* seq) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(direction);
    auto* io = (devstats_io*)priv;
    devstats* stats = io->owner;
    kpav_spin_lock(stats->lock);
    // The copy is taken under the lock, so the printed line comes from one consistent snapshot.
    // The arithmetic and the printing run after the lock is dropped.
    devstats_io copy = *io;
    if (!kinfo_seq_measure_only(seq)) {
        ULONG64 threshold = io->threshold_ticks;
        // Zeroing wipes owner along with the counters, so owner and the threshold are put back.
        // The enabled switch lives in the devstats and is left alone.
        RtlZeroMemory(io, sizeof *io);
        io->owner = stats;
        io->threshold_ticks = threshold;
    }
    kpav_spin_unlock(stats->lock);

    ULONG64 per_usec = ticks_per_usec_of(stats);
    // Errors are counted from error_baseline. The successes are the completions left after errors,
    // aborts and bad durations. For example, 10 completions with 2 errors, 1 abort and no bad
    // durations give 7.
    ULONG errors = copy.errors - copy.error_baseline;
    ULONG64 successes = copy.completions - errors - copy.aborts - copy.bad_durations;
    // Every duration is kept in ticks and converted here, so sub-microsecond remainders are
    // dropped. For example, 7500 ticks at 3000 per us gives 2 us.
    ULONG64 total_us = copy.total_ticks / per_usec;
    ULONG64 average_us = 0, average_bytes = 0, iops = 0, mbps = 0;
    // Guarded on the microseconds themselves: a few ticks make 0 us.
    if (total_us != 0 && successes != 0) {
        average_us = total_us / successes;
        average_bytes = copy.total_bytes / successes;
        // For example, 500 successes in 250000 us give 500 * 1000000 / 250000 = 2000 IOPs.
        // 1048576000 bytes over 250000 us is 4194 bytes per microsecond, which is the same number
        // as MB/s.
        iops = successes * 1000000 / total_us;
        mbps = copy.total_bytes / total_us;
    }
    // Printed only when some request had a zero duration and was therefore left out of the byte
    // and time totals.
    if (copy.bad_durations != 0) {
        kinfo_seq_printf(seq, "bad_duration_count %llu\n", copy.bad_durations);
    }
    const char* name = type_names[io - stats->io];
    kinfo_seq_printf(seq, "%-5s %6u %6u %20llu %6u %20llu %11llu %11llu %11llu %11llu %11llu %6llu %4llu\n", name,
                     copy.aborts, errors, successes, copy.high_durations, copy.total_bytes, copy.max_bytes,
                     average_bytes, total_us, average_us, copy.max_ticks / per_usec, iops, mbps);
    return 0;
}

int show_mem_alloced(void* priv, ULONG direction, kinfo_seq* seq) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(direction);
    // Read without the lock as a single 64-bit read, so the value may be a moment old.
    kinfo_seq_printf(seq, "%llu\n", (ULONG64)ReadNoFence64(&((mem_stats*)priv)->alloced_bytes));
    return 0;
}

int show_mem_high(void* priv, ULONG direction, kinfo_seq* seq) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(direction);
    kinfo_seq_printf(seq, "%llu\n", (ULONG64)ReadNoFence64(&((mem_stats*)priv)->high_bytes));
    return 0;
}

int show_mem_all(void* priv, ULONG direction, kinfo_seq* seq) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(direction);
    auto* stats = (mem_stats*)priv;
    kinfo_seq_printf(seq, "alloced_bytes: %llu\n", (ULONG64)ReadNoFence64(&stats->alloced_bytes));
    kinfo_seq_printf(seq, "high_bytes:    %llu\n", (ULONG64)ReadNoFence64(&stats->high_bytes));
    return 0;
}

}  // namespace

// Measures the clock once by counting ticks across a 100 us delay; for example, 300000 ticks give
// 3000 per us. Callers racing on the first use may each measure, but the compare-exchange stores
// only the first result, and every caller returns that stored value.
ULONG64 kpav_tsc_per_usec() {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    LONG64 cached = ReadNoFence64(&tsc_per_usec_cached);
    if (cached != 0) {
        return (ULONG64)cached;
    }
    ULONG64 start = kpav_read_tsc();
    kpav_udelay(100);
    ULONG64 measured = (kpav_read_tsc() - start) / 100;
    // A clock that did not move during the delay gives 1. This keeps 0 free to mean "not measured"
    // and keeps every divisor nonzero.
    if (measured == 0) {
        measured = 1;
    }
    InterlockedCompareExchange64(&tsc_per_usec_cached, (LONG64)measured, 0);
    return (ULONG64)ReadNoFence64(&tsc_per_usec_cached);
}

int devstats_alloc(devstats** out, void* ignored, kpav_spinlock* lock) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ignored);
    *out = nullptr;
    // The allocation is zeroed, so every counter and the enabled switch start at 0 and recording
    // stays off until enabled is written. Each threshold also starts at 0, which means no
    // threshold.
    auto* stats = (devstats*)kpav_zalloc(sizeof(devstats), KPAV_TAG_MAL);
    if (stats == nullptr) {
        return -KPAV_ENOMEM;
    }
    // The lock belongs to the caller. Here it is only taken, and devstats_free does not free it.
    stats->lock = lock;
    stats->ticks_per_usec = kpav_tsc_per_usec();
    // Each io record points back to its devstats. The kinfo callbacks use this link to reach the
    // lock, the calibration and the record's type index.
    for (devstats_io& io : stats->io) {
        io.owner = stats;
    }
    *out = stats;
    return 0;
}

void devstats_free(devstats** stats) {
    PAGED_CODE();
    if (*stats == nullptr) {
        return;
    }
    // The kinfo nodes go before the memory, because their callbacks hold pointers into it.
    devstats_kinfo_exit(*stats);
    kpav_free(*stats, KPAV_TAG_MAL);
    *stats = nullptr;
}

// Counts one finished request in its type's record without taking stats->lock. Returns the new
// count of slow requests when this one exceeded its type's threshold, and 0 otherwise, including
// when stats is null or recording is off.
ULONG devstats_record(devstats* stats, ULONG command, ULONG64 bytes, int status, ULONG64 ticks) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (stats == nullptr || stats->enabled == 0) {
        return 0;
    }
    // Commands 1 to 3 map to io[0] to io[2] (read, write, dcard); for example, command 2 lands in
    // the write record. Commands 0, 4 and above are counted as other.
    ULONG type = command >= 1 && command <= 3 ? command - 1 : DEVSTATS_OTHER;
    devstats_io* io = &stats->io[type];
    io->completions++;
    // A failed request counts as a completion and an error only; its bytes and time stay out of
    // the totals.
    if (status != 0) {
        io->errors = saturating_increment(io->errors);
        return 0;
    }
    // A zero duration cannot be timed, so it is counted separately, and show_io subtracts it from
    // the successes.
    if (ticks == 0) {
        io->bad_durations++;
        return 0;
    }
    io->total_bytes += bytes;
    io->total_ticks += ticks;
    if (bytes > io->max_bytes) {
        io->max_bytes = bytes;
    }
    if (ticks > io->max_ticks) {
        io->max_ticks = ticks;
    }
    // A threshold of 0 means none. With a threshold of 150000 ticks, a 200000-tick request counts
    // as slow and a 150000-tick one does not.
    if (io->threshold_ticks != 0 && ticks > io->threshold_ticks) {
        io->high_durations = saturating_increment(io->high_durations);
        return io->high_durations;
    }
    return 0;
}

int devstats_kinfo_init(devstats* stats, void* ignored, kinfo_node* parent) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ignored);
    // Without a parent the statistics still record, and dir stays null, so devstats_kinfo_exit has
    // nothing to remove.
    if (parent == nullptr) {
        return 0;
    }
    int rc = kinfo_create_dir(parent, "devstats", &stats->dir);
    if (rc != 0) {
        return rc;
    }
    // A node that cannot be made is left out; the rest of the view still serves.
    kinfo_create_text(stats->dir, "stats", nullptr, show_stats, stats);
    kinfo_create_value(stats->dir, KINFO_UINT32, "enabled", KINFO_MODE_RW, &stats->enabled, sizeof(ULONG),
                       enabled_access);
    for (ULONG i = 0; i < DEVSTATS_TYPES; i++) {
        // The value node points at the io record rather than at threshold_ticks, so
        // threshold_access can reach owner for the tick conversion and the lock.
        kinfo_create_value(stats->dir, KINFO_UINT64, threshold_names[i], KINFO_MODE_RW, &stats->io[i],
                           sizeof(ULONG64), threshold_access);
    }
    if (kinfo_create_dir(stats->dir, "io", &stats->io_dir) == 0) {
        // The header ignores its private data; the type lines get their own io record.
        kinfo_create_text(stats->io_dir, "0hdr", nullptr, show_header, stats);
        for (ULONG i = 0; i < DEVSTATS_TYPES; i++) {
            kinfo_create_text(stats->io_dir, type_names[i], nullptr, show_io, &stats->io[i]);
        }
    }
    return 0;
}

void devstats_kinfo_exit(devstats* stats) {
    PAGED_CODE();
    // "io" goes with its parent.
    stats->io_dir = nullptr;
    if (stats->dir != nullptr) {
        kinfo_remove(&stats->dir);
    }
}

// out_dir receives whatever kinfo_create_dir left in dir, even when the creation fails. A failure
// to make any of the three text nodes is ignored.
int mem_stats_kinfo_init(mem_stats* stats, kinfo_node* parent, kinfo_node** out_dir) {
    PAGED_CODE();
    kinfo_node* dir = nullptr;
    int rc = kinfo_create_dir(parent, "mem_stats", &dir);
    if (out_dir != nullptr) {
        *out_dir = dir;
    }
    if (rc != 0) {
        return rc;
    }
    kinfo_create_text(dir, "alloced_bytes", nullptr, show_mem_alloced, stats);
    kinfo_create_text(dir, "high_bytes", nullptr, show_mem_high, stats);
    kinfo_create_text(dir, "all", nullptr, show_mem_all, stats);
    return 0;
}
