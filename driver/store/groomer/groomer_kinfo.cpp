// The groomer's kinfo directory "groomer": its figures and its run-time tunables.
#include "driver/store/groomer/groomer.h"

#include "driver/block/devstats.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"

namespace {

// Gives the device name of the groomer's log. Every warning and notice line below starts with it.
const char* name_of(const groomer* g) {
    return datalog_device_name(g->log);
}

// A node's variable is the groomer field it shows; its record is found from it.
#define GROOMER_OF(variable, field) CONTAINING_RECORD((variable), groomer, field)

// Copies the bytes of value into the read buffer. T sets how many bytes are copied, so each caller
// must use the width the node was registered with: ULONG64 for KINFO_UINT64 nodes and ULONG for
// KINFO_UINT32 nodes.
template <typename T>
void put(kinfo_desc* read, T value) {
    RtlCopyMemory(read->buffer, &value, sizeof value);
}

// Copies the written bytes into a local of type T. As with put, T must match the node's registered
// width.
template <typename T>
T taken(const kinfo_desc* write) {
    T value;
    RtlCopyMemory(&value, write->buffer, sizeof value);
    return value;
}

// The erase figures come from the eb table of the log's channel; when there is no table, both
// print as 0. The counters are read without fences, so the lines are a snapshot and need not agree
// with each other.
int show_stats(void* priv, ULONG, kinfo_seq* seq) {
    auto* g = (groomer*)priv;
    eb_table* table = ebinfo_table(g->log->channel);
    ULONG erased = table != nullptr ? (ULONG)ReadNoFence(&table->erase_counter) : 0;
    ULONG64 bytes = table != nullptr ? table->erased_total : 0;
    kinfo_seq_printf(seq, "Blocks Erased: %u Bytes: %llu\n", erased, bytes);
    kinfo_seq_printf(seq, "Data copied: %llu\n", (ULONG64)ReadNoFence64(&g->bytes_copied));
    return 0;
}

int show_effectiveness(void* priv, ULONG, kinfo_seq* seq) {
    auto* g = (groomer*)priv;
    // Each of the three averages is stored in hundredths. For example, a stored 1234 prints as
    // "12.34" and a stored 7 prints as "0.07".
    for (ULONG i = 0; i < 3; i++) {
        LONG a = ReadNoFence(&g->averages[i]);
        kinfo_seq_printf(seq, "Computed averages over last %u samples: ", g->sample_counts[i]);
        kinfo_seq_printf(seq, "%d.%02d\n", a / 100, a % 100);
    }
    return 0;
}

int show_state(void* priv, ULONG, kinfo_seq* seq) {
    auto* g = (groomer*)priv;
    kinfo_seq_printf(seq, "%s\n", gc_state_name(gc_thread_state(g->log)));
    return 0;
}

// Whatever gc_print_internals returns becomes the result of the read.
int show_internals(void* priv, ULONG, kinfo_seq* seq) {
    return gc_print_internals(((groomer*)priv)->log, seq);
}

int show_scans(void* priv, ULONG, kinfo_seq* seq) {
    return gc_print_scans(((groomer*)priv)->log, seq);
}

// Runway is read-only, so any direction other than a read is refused with EACCES. The node's
// variable is &g->runway, which is read as one 64-bit value.
int access_runway(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc*) {
    if (direction != KINFO_READ) {
        return -KPAV_EACCES;
    }
    put<ULONG64>(read, (ULONG64)ReadNoFence64((volatile LONG64*)variable));
    return 0;
}

int access_low_water(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc*) {
    if (direction != KINFO_READ) {
        return -KPAV_EACCES;
    }
    // This node's variable is also &g->runway, so GROOMER_OF with the runway field recovers the
    // record. The low water mark is computed by gc_low_water rather than read from a field.
    put<ULONG64>(read, gc_low_water(GROOMER_OF(variable, runway)));
    return 0;
}

int access_high_water(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc*) {
    if (direction != KINFO_READ) {
        return -KPAV_EACCES;
    }
    put<ULONG64>(read, gc_high_water(GROOMER_OF(variable, runway)));
    return 0;
}

// Reads return the stored delta directly. Writes go through gc_set_water_delta, where high selects
// the field. The record is recovered through the field the node's variable points at, so high must
// agree with the variable the node was registered with.
int access_delta(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write, bool high) {
    if (direction == KINFO_READ) {
        put<ULONG64>(read, (ULONG64)ReadNoFence64((volatile LONG64*)variable));
        return 0;
    }
    groomer* g = high ? GROOMER_OF(variable, high_water_delta) : GROOMER_OF(variable, low_water_delta);
    return gc_set_water_delta(g, high, taken<ULONG64>(write));  // a refused value keeps the old
}

int access_low_delta(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    return access_delta(variable, direction, read, write, false);
}

int access_high_delta(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    return access_delta(variable, direction, read, write, true);
}

// A 32-bit tunable: read as it is; a write outside least..most is refused with a line that
// names the range, and the old value stays.
int access_ranged(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write, const groomer* g,
                  const char* node, ULONG least, ULONG most) {
    // Reads copy the current 32-bit value as it stands; a write is range-checked first.
    if (direction == KINFO_READ) {
        put<ULONG>(read, (ULONG)ReadNoFence((volatile LONG*)variable));
        return 0;
    }
    ULONG value = taken<ULONG>(write);
    // Both bounds are inclusive. With the rate range 0..10240, a write of 10240 is stored and
    // 10241 is refused.
    if (value < least || value > most) {
        kpav_print(KPAV_CLASS_WARNING, "%s: Groomer %s %u out of range %u..%u for log %s, unchanged.\n", name_of(g),
                   node, value, least, most, g->log->name);
        return -KPAV_EINVAL;
    }
    // The store happens only after the check, so a refused write never touches the variable.
    WriteNoFence((volatile LONG*)variable, (LONG)value);
    return 0;
}

// Rates in MiB/s: up to 10 GiB/s, beyond what a card moves (the selector multiplies them).
constexpr ULONG most_rate = 10240;

int access_idle_consider(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    return access_ranged(variable, direction, read, write, GROOMER_OF(variable, consider_idle_rate),
                         "consider-idle-rate", 0, most_rate);
}

int access_idle_rate(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    return access_ranged(variable, direction, read, write, GROOMER_OF(variable, idle_groom_rate), "idle-groom-rate",
                         0, most_rate);
}

// Below a tenth of a second the selector would take the oldest LEB at every tick and copy
// without pause; above a day there is nothing to win.
constexpr ULONG least_oldest_interval = 100;
// One day expressed in milliseconds: 24 * 3600 * 1000 = 86,400,000.
constexpr ULONG most_oldest_interval = 24 * 3600 * 1000;

int access_oldest_interval(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    groomer* g = GROOMER_OF(variable, oldest_leb_interval);
    int rc = access_ranged(variable, direction, read, write, g, "groom-oldest-leb-interval", least_oldest_interval,
                           most_oldest_interval);
    // Reads and refused writes return exactly as access_ranged left them. Only an accepted write
    // goes on to be logged.
    if (direction == KINFO_READ || rc != 0) {
        return rc;
    }
    // Reading the write buffer again yields the value access_ranged just stored.
    ULONG value = taken<ULONG>(write);
    // Once the range check has passed, value is at least 100. This warning branch therefore runs
    // only for exactly 100, and that value has already been stored.
    if (value <= 100) {
        kpav_print(KPAV_CLASS_WARNING, "%s: Oldest groom value should be greater than 1/10 second (100)\n", name_of(g));
    } else {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Set groom oldest leb interval to %ums for log %s\n", name_of(g), value,
                   g->log->name);
    }
    return 0;
}

int access_oldest_count(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    groomer* g = GROOMER_OF(variable, oldest_leb_count);
    // The range 0..1 means a nonzero value here is always 1.
    int rc = access_ranged(variable, direction, read, write, g, "groom-oldest-leb-count", 0, 1);
    if (direction == KINFO_READ || rc != 0) {
        return rc;
    }
    ULONG value = taken<ULONG>(write);
    if (value != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Set groom oldest leb count to %u for log %s\n", name_of(g), value,
                   g->log->name);
    } else {
        // Setting the count to 0 also drops the queued victims chosen for the oldest reason,
        // through gc_drop_victims.
        kpav_print(KPAV_CLASS_NORMAL, "%s: Disable oldest groomer for log %s\n", name_of(g), g->log->name);
        // The oldest LEBs still waiting are not copied: the LEB being copied is the last.
        gc_drop_victims(g->log, GROOM_REASON_OLDEST);
    }
    return 0;
}

// The nodes whose variable is the groomer record itself.
int access_buffer(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc*) {
    if (direction != KINFO_READ) {
        return -KPAV_EACCES;
    }
    // The buffer size is computed by gc_buffer_kib, not read from the variable.
    put<ULONG>(read, gc_buffer_kib(((groomer*)variable)->log));
    return 0;
}

// A write returns whatever gc_set_max_vbm_ranges returns; a read always returns 0.
int access_max_vbm(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    pav_log* log = ((groomer*)variable)->log;
    if (direction == KINFO_READ) {
        put<ULONG>(read, gc_max_vbm_ranges(log));
    } else {
        return gc_set_max_vbm_ranges(log, taken<ULONG>(write));  // out of range: refused, the old stays
    }
    return 0;
}

// The block being groomed, or "none".
int show_active_eb(void* priv, ULONG, kinfo_seq* seq) {
    kinfo_seq_print_or_none(seq, "", gc_active_eb(((groomer*)priv)->log), PAV_NO_LEB, "\n");
    return 0;
}

}  // namespace

// Fails with EINVAL when the log has no groomer. Otherwise it creates the "groomer" directory,
// then the nodes in a fixed order, and the devstats nodes last. On the first failure no further
// nodes are made, and the directory is removed.
int groomer_kinfo_create(pav_log* log, kinfo_node* parent) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return -KPAV_EINVAL;
    }
    kinfo_node* dir = nullptr;
    int rc = kinfo_create_dir(parent, "groomer", &dir);
    if (rc != 0) {
        return rc;
    }
    // Describes one numeric node. The size handed to kinfo_create_value is derived from type: 8
    // bytes for KINFO_UINT64 and 4 bytes otherwise.
    struct value_node {
        const char* name;
        ULONG type;
        ULONG mode;
        void* variable;
        kinfo_access_fn access;
    };
    // Runway, low-water and high-water all take &g->runway as their variable, which lets their
    // access functions recover g with GROOMER_OF.
    const value_node values[] = {
        {"runway", KINFO_UINT64, KINFO_MODE_RO, (void*)&g->runway, access_runway},
        {"low-water", KINFO_UINT64, KINFO_MODE_RO, (void*)&g->runway, access_low_water},
        {"high-water", KINFO_UINT64, KINFO_MODE_RO, (void*)&g->runway, access_high_water},
        {"low-water-delta", KINFO_UINT64, KINFO_MODE_RW, (void*)&g->low_water_delta, access_low_delta},
        {"high-water-delta", KINFO_UINT64, KINFO_MODE_RW, (void*)&g->high_water_delta, access_high_delta},
        {"consider-idle-rate", KINFO_UINT32, KINFO_MODE_RW, (void*)&g->consider_idle_rate, access_idle_consider},
        {"idle-groom-rate", KINFO_UINT32, KINFO_MODE_RW, (void*)&g->idle_groom_rate, access_idle_rate},
        {"groom-oldest-leb-interval", KINFO_UINT32, KINFO_MODE_RW, (void*)&g->oldest_leb_interval,
         access_oldest_interval},
        {"groom-oldest-leb-count", KINFO_UINT32, KINFO_MODE_RW, (void*)&g->oldest_leb_count, access_oldest_count},
    };
    // Each later step runs only while rc is still 0, so rc keeps the first failure code.
    rc = kinfo_create_text(dir, "stats", nullptr, show_stats, g);
    rc = rc != 0 ? rc : kinfo_create_text(dir, "effectiveness", nullptr, show_effectiveness, g);
    // Once rc is nonzero, the remaining table entries are skipped.
    for (const value_node& v : values) {
        if (rc == 0) {
            rc = kinfo_create_value(dir, v.type, v.name, v.mode, v.variable, v.type == KINFO_UINT64 ? 8 : 4, v.access);
        }
    }
    rc = rc != 0 ? rc : kinfo_create_text(dir, "state", nullptr, show_state, g);
    rc = rc != 0 ? rc : kinfo_create_text(dir, "internals", nullptr, show_internals, g);
    rc = rc != 0 ? rc : kinfo_create_text(dir, "scans", nullptr, show_scans, g);
    rc = rc != 0 ? rc : kinfo_create_value(dir, KINFO_UINT32, "groom-buffer-size", KINFO_MODE_RO, g, 4, access_buffer);
    rc = rc != 0 ? rc : kinfo_create_value(dir, KINFO_UINT32, "max-vbm-ranges", KINFO_MODE_RW, g, 4, access_max_vbm);
    rc = rc != 0 ? rc : kinfo_create_text(dir, "active-eb", nullptr, show_active_eb, g);
    rc = rc != 0 ? rc : devstats_kinfo_init(g->io_stats, nullptr, dir);
    // Whatever step failed, cleanup calls devstats_kinfo_exit and removes the directory through
    // kinfo_remove.
    if (rc != 0) {
        devstats_kinfo_exit(g->io_stats);
        kinfo_remove(&dir);
        return rc;
    }
    // g->kinfo is set only after every node has been created. groomer_kinfo_remove tests it before
    // tearing anything down.
    g->kinfo = dir;
    return 0;
}

// Does nothing when the log has no groomer or the directory was never recorded. Otherwise it exits
// devstats and passes the address of g->kinfo to kinfo_remove.
void groomer_kinfo_remove(pav_log* log) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g != nullptr && g->kinfo != nullptr) {
        devstats_kinfo_exit(g->io_stats);
        kinfo_remove(&g->kinfo);
    }
}
