// The store above the log and the log's groomer: their defaults and the hand-overs.
#include "driver/store/log/datalog.h"

#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"

namespace {

// Default record_moved: nothing is moved, out_moved is set to 0 and -KPAV_ENODEV is returned. It
// must run below DISPATCH_LEVEL.
int no_map_to_record(void* store, const pav_addr_block* placement, ULONG64 first_key, ULONG64 count, ULONG64 from,
                     ULONG64* out_moved) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(store);
    UNREFERENCED_PARAMETER(placement);
    UNREFERENCED_PARAMETER(first_key);
    UNREFERENCED_PARAMETER(count);
    UNREFERENCED_PARAMETER(from);
    *out_moved = 0;
    return -KPAV_ENODEV;
}

// Default maps_into_groomed_leb answers true for every range.
bool no_map_to_ask(void* store, ULONG64 lba, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(store);
    UNREFERENCED_PARAMETER(lba);
    UNREFERENCED_PARAMETER(count);
    return true;
}

// Adds sign times each vector's packet count to its LEB's valid counter, atomically. Only the
// first three vectors are counted, and LEBs outside the table or a log without counters are
// skipped.
void count_by(pav_log* log, const pav_addr_block* placement, LONG sign) {
    for (ULONG i = 0; i < placement->count && i < 3; i++) {
        USHORT leb = placement->vectors[i].eb;
        if (log->counters != nullptr && leb < log->eb_count) {
            InterlockedExchangeAdd(&log->counters[leb].valid, sign * (LONG)placement->packet_counts[i]);
        }
    }
}

// The default mark_valid and mark_invalid keep only these per-LEB valid counts and always return
// 0.
int count_valid(void* store, pav_log* log, const pav_addr_block* placement) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(store);
    count_by(log, placement, 1);
    return 0;
}

int count_invalid(void* store, pav_log* log, const pav_addr_block* placement) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(store);
    count_by(log, placement, -1);
    return 0;
}

// A placement of one packet at leb/packet, the form leb_digest_set hands to the store.
pav_addr_block one_packet(USHORT leb, ULONG packet) {
    pav_addr_block placement{};
    placement.count = 1;
    placement.vectors[0].eb = leb;
    placement.vectors[0].lpkt = packet;
    placement.packet_counts[0] = 1;
    return placement;
}

// Without a groomer nothing is queued or groomed and nothing throttles.
int no_queue(pav_log* log, USHORT eb, bool urgent) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    UNREFERENCED_PARAMETER(eb);
    UNREFERENCED_PARAMETER(urgent);
    return 0;
}

int no_request(pav_log* log, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    UNREFERENCED_PARAMETER(eb);
    return 0;
}

void no_accounting(pav_log* log, velkor_request* request, int final) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    UNREFERENCED_PARAMETER(request);
    UNREFERENCED_PARAMETER(final);
}

int no_throttle(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    return 0;
}

// Reports that no grooming is in progress.
bool not_grooming(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    return false;
}

void no_wake(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
}

void no_free_space_notice(pav_log* log, ULONG64 free_packets) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(log);
    UNREFERENCED_PARAMETER(free_packets);
}

}  // namespace

// Groomer callbacks installed when none is given; each does nothing or returns 0 or false.
const datalog_groomer_ops datalog_groomer_defaults = {
    .queue_scan = no_queue,
    .request_eb = no_request,
    .account_request = no_accounting,
    .throttle_value = no_throttle,
    .grooming = not_grooming,
    .wake = no_wake,
    .free_space_changed = no_free_space_notice,
};

// Store callbacks used when none is given; per-LEB valid counts are still kept.
const datalog_store_ops datalog_store_defaults = {
    .record_moved = no_map_to_record,
    .mark_valid = count_valid,
    .mark_invalid = count_invalid,
    .maps_into_groomed_leb = no_map_to_ask,
};

// Records the packet holding EB eb's note by swapping its address into note_address atomically.
// The new packet is marked valid, then the old one invalid when it was a log address of an LEB in
// range. Setting the same address again changes no counts. For example, with leb_span 1000 an old
// address PAV_LOG_FIRST_ADDR + 2005 invalidates LEB 2 packet 5.
void leb_digest_set(pav_log* log, USHORT eb, USHORT leb, ULONG packet) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (log->counters == nullptr || eb >= log->eb_count || leb >= log->eb_count || log->leb_span == 0) {
        return;
    }
    const ULONG64 address = pav_log_addr(log, leb, packet);
    ULONG64 old = (ULONG64)InterlockedExchange64((volatile LONG64*)&log->counters[eb].note_address, (LONG64)address);
    if (old == address) {
        return;
    }
    pav_addr_block now = one_packet(leb, packet);
    log->store_ops->mark_valid(log->store, log, &now);
    if (old != ~0ull && old >= PAV_LOG_FIRST_ADDR) {
        ULONG64 held = (old - PAV_LOG_FIRST_ADDR) / log->leb_span;
        if (held < log->eb_count) {
            pav_addr_block before = one_packet((USHORT)held, (ULONG)((old - PAV_LOG_FIRST_ADDR) % log->leb_span));
            log->store_ops->mark_invalid(log->store, log, &before);
        }
    }
}

// A null ops restores the defaults and clears the store pointer with them.
void datalog_set_store(pav_log* log, const datalog_store_ops* ops, void* store) {
    PAGED_CODE();
    log->store_ops = ops != nullptr ? ops : &datalog_store_defaults;
    log->store = ops != nullptr ? store : nullptr;
}

// Published with release semantics, so a reader using acquire sees the table's contents; null
// restores the defaults.
void datalog_set_groomer(pav_log* log, const datalog_groomer_ops* ops) {
    PAGED_CODE();
    WritePointerRelease((PVOID volatile*)&log->groomer_ops, (PVOID)(ops != nullptr ? ops : &datalog_groomer_defaults));
}
