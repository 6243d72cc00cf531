/*
 * Builds the status record the control interface reads. It is all zeros unless a running groomer
 * source is given. Otherwise it holds the groomer's flag, its phase mapped to a status code, the
 * two metadata room figures and its six counters.
 */
#include "driver/store/log/datalog_groom.h"

#include "driver/platform/kassert.h"
#include "driver/store/log/datalog.h"

ULONG groomer_phase_code(ULONG phase) {
    switch (phase) {
        case 1:
            return 0;
        case 5:
            return 1;
        case 2:
            return 5;
        case 3:
            return 3;
        case 4:
            return 7;
        default:
            return 8;
    }
}

int datalog_get_status(const pav_log* log, datalog_status* out, const groomer_status_source* groomer) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Zeroing first means the early return leaves an all-zero record, still reported as 0.
    RtlZeroMemory(out, sizeof *out);
    if (groomer == nullptr || groomer->state != GROOMER_RUNNING) {
        return 0;
    }
    out->groomer_enabled = groomer->enabled;
    out->code = groomer_phase_code(groomer->phase);
    out->metadata_room = datalog_metadata_room(log) + groomer->reserve;
    out->metadata_room_second = out->metadata_room + groomer->second;
    for (ULONG i = 0; i < 6; i++) {
        out->counters[i] = groomer->counters[i];
    }
    return 0;
}
