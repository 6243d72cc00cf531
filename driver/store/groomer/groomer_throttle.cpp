// The groomer's throttle (the value the scheduler balances host work against grooming with, and
// the credit that says which side is ahead), its effectiveness averages, and the data-integrity
// failures of LEBs it cannot read.
#include "driver/store/groomer/groomer.h"

#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/request.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/store/log/datalog_internal.h"

// Sets the throttle value from free space and victim fullness, then tracks a signed credit as
// requests complete so the caller can tell whether host work or grooming is ahead.
// gc_throttle_compute sets the value and zeroes the credit. groomer_account_request adds host
// packets times the value and takes 800 per groomer packet. groomer_throttle_value returns the
// value with the credit's sign. Unreadable LEBs are counted: past a slow limit writes are
// throttled, and at the fail limit the channel fails and the log becomes unrecoverable.
ULONG gc_throttle_curve(ULONG64 free_packets, ULONG64 low, ULONG64 high) {
    if (free_packets >= high) {
        return 10;
    }
    if (free_packets <= low || high <= low) {
        return 10000;
    }
    // x runs 0 to 1000 as free space falls from high to low, and cubing twice keeps the result
    // near 10 until free space is close to low: at x=500, c=125, 125³/1000000=1, 1*9990/1000=9,
    // giving 19; at x=1000 it reaches 10000.
    ULONG64 x = (high - free_packets) * 1000 / (high - low);
    ULONG64 c = x * x * x / 1000000;
    return (ULONG)(c * c * c / 1000000 * 9990 / 1000 + 10);
}

LONG gc_throttle_compute(groomer* g, ULONG valid, ULONG usable, bool requested, ULONG64 free_packets) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // u and m are in hundredths of a percent; m weighs this victim once and averages[1] twice.
    ULONG64 u = usable != 0 ? (ULONG64)valid * 10000 / usable : 0;
    ULONG64 m = (u + 2 * (ULONG64)ReadNoFence(&g->averages[1])) / 3;
    // Capping w at 10000 keeps 10001-w at least 1; a requested LEB is treated as 80% full, so
    // k=1000000/2001=499.
    ULONG64 w = requested ? 8000 : (m < 10000 ? m : 10000);
    ULONG64 k = 1000000 / (10001 - w);
    ULONG64 curve = gc_throttle_curve(free_packets, gc_low_water(g), gc_high_water(g));
    // For curve 10 and w=5000: k=199, w*k/10000=99, 10*99/100=9, so t=18.
    ULONG64 t = 2 * (curve * (w * k / 10000) / 100);
    LONG value = requested && t < 800 ? 800 : (LONG)(t > 4 ? t : 4);
    InterlockedExchange64(&g->throttle_credit, 0);
    InterlockedExchange(&g->throttle_value, value);
    return value;
}

void groomer_account_request(pav_log* log, velkor_request* request, int final) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr || log->sector_size == 0) {
        return;
    }
    ULONG64 length = request_data_length(request);
    // Rounds up to whole sectors: 4097 bytes on 4096-byte sectors count as 2.
    LONG64 p = (LONG64)((length + log->sector_size - 1) / log->sector_size);
    LONG64 value = ReadNoFence(&g->throttle_value);
    LONG64 credit = ReadNoFence64(&g->throttle_credit);
    bool groomer_request = (request->flags & REQ_GROOMER) != 0;
    LONG64 change = 0;
    switch (request->type) {
        case REQUEST_APPEND:
        case REQUEST_READ:
            if (!groomer_request) {
                // A final request always counts; otherwise host work adds only while the credit is
                // not positive, so the credit hovers around zero.
                if (final != 0 || credit <= 0) {
                    change = value * p * (request->type == REQUEST_APPEND ? 8 : 1);
                }
            } else if (final != 0 || credit >= 1) {
                change = -800 * p;
            }
            break;
        case REQUEST_MASKED_PAGE_READ:
            if (!groomer_request) {
                if (final != 0 || credit <= 0) {
                    change = value * p;
                }
            } else if (final != 0 || credit > 0) {
                change = -800 * p;
            }
            break;
        default:
            break;
    }
    if (change != 0) {
        InterlockedExchangeAdd64(&g->throttle_credit, change);
    }
}

int groomer_throttle_value(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return 0;
    }
    LONG value = ReadNoFence(&g->throttle_value);
    // A zero credit reads as negative.
    return ReadNoFence64(&g->throttle_credit) > 0 ? value : -value;
}

void gc_record_effectiveness(groomer* g, ULONG valid_at_selection, ULONG usable) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // e is the share still valid at selection, in hundredths of a percent, capped at 100%.
    LONG e = usable != 0 ? (LONG)((ULONG64)valid_at_selection * 10000 / usable) : 0;
    e = e < 10000 ? e : 10000;
    for (ULONG i = 0; i < 3; i++) {
        LONG n = (LONG)g->sample_counts[i];
        LONG old = ReadNoFence(&g->averages[i]);
        // A running mean over the slot's sample count; with one sample or none, e replaces the old
        // mean.
        WriteNoFence(&g->averages[i], n > 1 ? ((n - 1) * old + e) / n : e);
    }
}

void gc_data_integrity_failure(pav_log* log, USHORT eb) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    static const ULONG from[1] = {GROOM_ACTIVE};
    kpav_spin_lock(&g->lists_lock);
    // Only an ACTIVE LEB moves, so a repeated report for the same LEB does not raise the count
    // again; gc_empty_unreadable lowers it.
    bool moved = groom_state_move(&log->lebs[eb], GROOM_UNREADABLE, 1, from);
    kpav_spin_unlock(&g->lists_lock);
    if (!moved) {
        return;
    }
    LONG n = InterlockedIncrement(&g->unreadable);
    const char* name = datalog_device_name(log);
    if (n < (LONG)GC_UNREADABLE_FAIL) {
        kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID, "Unable to read gc data from LEB %4u.\n",
                    (ULONG)eb);
        kpav_print(KPAV_CLASS_WARNING, "%s: Rewrite affected LBAs before reboot.\n", name);
        if (n >= (LONG)GC_UNREADABLE_SLOW) {
            datalog_detail::set_write_reason(log, 1, GC_WRITE_REASON_INTEGRITY);
            kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID,
                        "Unable to read gc data from too many LEBs. Slowing writes.\n");
            kpav_print(KPAV_CLASS_WARNING, "%s: Rewrite all unreadable gc data LBAs to remove this limitation.\n", name);
        }
        return;
    }
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18466,
                "Failing device. Unable to read gc data from too many LEBs.\n");
    if (log->channel != nullptr) {
        fail_channel(log->channel, 0, CHANNEL_FAIL_DATA_INTEGRITY);
    }
    kpav_state_change(&log->state, PAV_LOG_UNRECOVERABLE_ERROR, 0);
}

void groomer_note_host_write(pav_log* log, ULONG64 bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g != nullptr) {
        // gc_is_idle drains this total about once a second to measure the host write rate.
        InterlockedExchangeAdd64(&g->written_bytes, (LONG64)bytes);
    }
}
