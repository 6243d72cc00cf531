// The data log's positions: the written position, and the address arithmetic along the LEB
// chain.
#include "driver/store/log/datalog.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/store/log/datalog_internal.h"

using namespace datalog_detail;

namespace {

// The LEB and packet offset an address names (the address is at least PAV_LOG_FIRST_ADDR and
// the log has a stride). Addresses of the first 2^32 packets take the cheaper 32-bit division.
inline void split_address(const pav_log* log, ULONG64 address, ULONG64* leb, ULONG64* offset) {
    // a is the packet index from the first log address. For example, with leb_span 1000 the
    // address PAV_LOG_FIRST_ADDR + 2500 gives LEB 2, offset 500.
    ULONG64 a = address - PAV_LOG_FIRST_ADDR;
    if (a <= 0xFFFFFFFFull) {
        *leb = (ULONG)a / log->leb_span;
        *offset = (ULONG)a % log->leb_span;
    } else {
        *leb = a / log->leb_span;
        *offset = a % log->leb_span;
    }
}

void note_open_free(pav_log* log, USHORT leb, ULONG offset);

}  // namespace

// Overwrites the written position without comparing: the LEB goes in the low 32 bits and the
// offset in the high 32. The open LEB's free count is refreshed only after written_lock is
// dropped, so written_lock and log->lock are never held together.
void pav_log_set_written_pos(pav_log* log, USHORT leb, ULONG offset) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&log->written_lock);
    log->written_pos = (ULONG64)leb | (ULONG64)offset << 32;
    log->written_set = 1;
    kpav_spin_unlock(&log->written_lock);
    note_open_free(log, leb, offset);
}

// Moves the written position forward only. Positions are compared as the LEB's sequence shifted
// left 24 bits plus the low 24 bits of the offset, so the LEB's index plays no part. For example,
// sequence 7 offset 10 gives 7<<24|10, which is later than sequence 6 at any offset below 2^24.
// Returns true when it moved.
bool pav_log_advance_written_pos(pav_log* log, USHORT leb, ULONG offset) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (leb >= log->eb_count) {
        return false;
    }
    kpav_spin_lock(&log->written_lock);
    bool later = true;
    if (log->written_set != 0) {
        USHORT at = (USHORT)log->written_pos;
        // A stored LEB index outside the table compares as 0, so any new position replaces it.
        ULONG64 theirs = at < log->eb_count ? log->lebs[at].sequence << 24 | ((log->written_pos >> 32) & 0xFFFFFF) : 0;
        later = (log->lebs[leb].sequence << 24 | (offset & 0xFFFFFF)) > theirs;
    }
    if (later) {
        log->written_pos = (ULONG64)leb | (ULONG64)offset << 32;
        log->written_set = 1;
    }
    kpav_spin_unlock(&log->written_lock);
    // As in set, the free-space note runs after written_lock is released.
    if (later) {
        note_open_free(log, leb, offset);
    }
    return later;
}

namespace {

// Only a position in the current append LEB changes its remaining room: capacity less offset and
// overhead, floored at 0. For example, capacity 100, overhead 3 and offset 90 leave 7. The groomer
// then hears the new free total while log->lock is held.
void note_open_free(pav_log* log, USHORT leb, ULONG offset) {
    // What is left of the open LEB shrinks as it fills.
    kpav_spin_lock(&log->lock);
    if (leb == log->append_leb && leb != PAV_NO_LEB) {
        ULONG capacity = datalog_leb_capacity(log, leb);
        ULONG overhead = datalog_leb_overhead(log, leb);
        ULONG used = offset + overhead;
        log->open_free_packets = capacity > used ? capacity - used : 0;
        datalog_groomer(log)->free_space_changed(log, datalog_free_space(log));
    }
    kpav_spin_unlock(&log->lock);
}

}  // namespace

// Takes the end of the placement's last vector, its start plus its packet count, as a candidate
// written position. A null, empty or over-long placement, an out-of-table LEB, or an advance that
// runs off the chain leaves the position unchanged.
void pav_log_note_written_addr(pav_log* log, const pav_addr_block* placement) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (placement == nullptr || placement->count == 0 || placement->count > ARRAYSIZE(placement->vectors)) {
        return;
    }
    const ULONG last = placement->count - 1;
    log_pos end = {placement->vectors[last].eb, placement->vectors[last].lpkt};
    if (end.leb >= log->eb_count) {
        return;
    }
    const ULONG64 length = placement->packet_counts[last];
    // Fast path when the end stays in the same LEB. An end exactly at capacity is kept as offset
    // == capacity rather than moved to the next LEB.
    if ((ULONG64)end.offset + length <= datalog_leb_capacity(log, end.leb)) {
        end.offset += (ULONG)length;
    } else if (log_pos_advance(log, &end, length) != 0) {
        return;
    }
    pav_log_advance_written_pos(log, end.leb, end.offset);
}

// Marks the whole LEB written by placing the position at its capacity, one past its last packet.
void pav_log_set_written_leb(pav_log* log, USHORT leb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (leb >= log->eb_count) {
        return;
    }
    pav_log_set_written_pos(log, leb, datalog_leb_capacity(log, leb));
}

// True when the LEB's last packet (capacity - 1) is at or after the written position in sequence
// order. False when no position is set or either LEB is out of range.
bool pav_log_leb_at_or_after_written(pav_log* log, USHORT leb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (leb == PAV_NO_LEB || leb >= log->eb_count) {
        return false;
    }
    kpav_spin_lock(&log->written_lock);
    bool set = log->written_set != 0;
    ULONG64 position = log->written_pos;
    kpav_spin_unlock(&log->written_lock);
    USHORT written = (USHORT)position;
    if (!set || written >= log->eb_count) {
        return false;
    }
    ULONG capacity = datalog_leb_capacity(log, leb);
    ULONG64 mine = log->lebs[leb].sequence << 24 | ((ULONG64)(capacity - 1) & 0xFFFFFF);
    ULONG64 theirs = log->lebs[written].sequence << 24 | ((position >> 32) & 0xFFFFFF);
    return mine >= theirs;
}

// Walks length packets forward along the next links. Inside the LEB the offset just grows while it
// stays strictly below capacity; reaching capacity exactly lands on offset 0 of the next LEB. For
// example, capacity 100, offset 90 and length 25 leave rest 15, which lands at offset 15 of the
// next LEB if its capacity exceeds 15.
int log_pos_advance(const pav_log* log, log_pos* position, ULONG64 length) {
    if (log == nullptr) {
        return -KPAV_EINVAL;
    }
    USHORT leb = position->leb;
    if (leb >= log->eb_count) {
        return -KPAV_EIO;
    }
    ULONG64 capacity = datalog_leb_capacity(log, leb);
    ULONG64 offset = position->offset;
    if (offset + length < capacity) {
        position->offset = (ULONG)(offset + length);
        return 0;
    }
    // What is left after this LEB is carried along the chain, whole LEBs skipped.
    ULONG64 rest = offset < capacity ? length - (capacity - offset) : length;
    for (ULONG steps = 0;; steps++) {
        leb = log->lebs[leb].next;
        // steps bounds the walk by the LEB count, so a chain that loops ends in -KPAV_EIO instead
        // of running forever.
        if (leb == PAV_NO_LEB || leb >= log->eb_count || steps > log->eb_count) {
            return -KPAV_EIO;
        }
        capacity = datalog_leb_capacity(log, leb);
        if (rest < capacity) {
            break;
        }
        rest -= capacity;
    }
    position->leb = leb;
    position->offset = (ULONG)rest;
    return 0;
}

// Addresses below PAV_LOG_FIRST_ADDR pass through unchanged, and ~0 reports failure. Inside one
// LEB the address simply adds length, because offsets are contiguous within a leb_span. Otherwise
// the address goes through log_pos_advance and is rebuilt with pav_log_addr.
ULONG64 pav_log_addr_advance(const pav_log* log, ULONG64 address, ULONG64 length) {
    if (address < PAV_LOG_FIRST_ADDR) {
        return address;
    }
    if (log == nullptr || log->leb_span == 0) {
        return ~0ull;
    }
    ULONG64 leb;
    ULONG64 offset;
    split_address(log, address, &leb, &offset);
    if (leb >= log->eb_count) {
        return ~0ull;
    }
    if (offset + length < datalog_leb_capacity(log, (USHORT)leb)) {
        return address + length;
    }
    log_pos position = {(USHORT)leb, (ULONG)offset};
    if (log_pos_advance(log, &position, length) != 0) {
        return ~0ull;
    }
    return pav_log_addr(log, position.leb, position.offset);
}

// An address names a packet only when its offset is below its LEB's capacity. Offsets from
// capacity up to leb_span name none.
bool pav_log_addr_is_packet(const pav_log* log, ULONG64 address) {
    if (address < PAV_LOG_FIRST_ADDR || log == nullptr || log->leb_span == 0) {
        return false;
    }
    ULONG64 leb;
    ULONG64 offset;
    split_address(log, address, &leb, &offset);
    return leb < log->eb_count && offset < datalog_leb_capacity(log, (USHORT)leb);
}

// Gives the same sequence<<24|offset key the written position uses, so an address can be ordered
// against it. Returns 0 for anything outside the log.
ULONG64 datalog_write_position(const pav_log* log, ULONG64 address) {
    if (address < PAV_LOG_FIRST_ADDR || log == nullptr || log->leb_span == 0) {
        return 0;
    }
    ULONG64 leb;
    ULONG64 offset;
    split_address(log, address, &leb, &offset);
    if (leb >= log->eb_count) {
        return 0;
    }
    return log->lebs[leb].sequence << 24 | (offset & 0xFFFFFF);
}
