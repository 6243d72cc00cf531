// EB notes re-recorded before an LEB is erased.
#include "driver/store/log/apt.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/datalog_internal.h"

using namespace datalog_detail;

namespace {

// The LEB a log address lies in; PAV_NO_LEB for none.
USHORT leb_of_address(const pav_log* log, ULONG64 address) {
    // ~0 is the no-note value of counters[].note_address, so like any address below the log it
    // maps to no LEB.
    if (address == ~0ull || address < PAV_LOG_FIRST_ADDR || log->leb_span == 0) {
        return PAV_NO_LEB;
    }
    ULONG64 leb = (address - PAV_LOG_FIRST_ADDR) / log->leb_span;
    return leb < log->eb_count ? (USHORT)leb : PAV_NO_LEB;
}

// An EB that has a note needs it rewritten only when the note lies in the LEB being erased. An EB
// without one is skipped when closed or retired; otherwise it needs one when its info is missing
// or its mel_mark is EB_MEL_NONE.
bool needs_note(pav_log* log, USHORT eb, USHORT erasing) {
    ULONG64 address = (ULONG64)ReadAcquire64((volatile LONG64*)&log->counters[eb].note_address);
    if (address != ~0ull) {
        return leb_of_address(log, address) == erasing;
    }
    ULONG state = leb_state(log, eb);
    if (state == PAV_LEB_FUNC_CLOSED || state == PAV_LEB_FUNC_RETIRED) {
        return false;
    }
    const eb_info* info = ebinfo_get(log->channel, eb);
    return info == nullptr || info->mel_mark == EB_MEL_NONE;
}

}  // namespace

// Starts an async note write for each EB of the channel range that needs one and keeps the first
// failure. It always waits on the tracker, so started writes finish before it returns. The wait's
// result is returned only when no start failed.
int datalog_renote_leb(pav_log* log, USHORT leb, eb_note_tracker* waiter) {
    PAGED_CODE();
    if (log->counters == nullptr || log->append_point == nullptr) {
        return -KPAV_EINVAL;
    }
    int result = 0;
    for (ULONG eb = log->first_leb; eb < (ULONG)log->first_leb + log->leb_count && eb < log->eb_count; eb++) {
        if (!needs_note(log, (USHORT)eb, leb)) {
            continue;
        }
        int rc = eb_note_write_async(log->append_point, (USHORT)eb, 0, waiter);
        if (rc != 0 && result == 0) {
            result = rc;
        }
    }
    int waited = eb_note_tracker_wait(waiter);
    return result != 0 ? result : waited;
}
