// What the data log shows of the groomer: the status record the control interface reads while
// the groomer runs.
#pragma once

#include "driver/platform/os.h"
#include "driver/platform/sync.h"

struct pav_log;

// The groomer's figures the status reads.
struct groomer_status_source {
    ULONG state;          // 2: running
    UCHAR enabled;
    ULONG phase;
    ULONG64 reserve;      // packets the groomer keeps for itself
    ULONG64 second;       // its second value (added to the room)
    ULONG counters[6];
};
constexpr ULONG GROOMER_RUNNING = 2;

// The control interface's log status (48 bytes, zero unless the groomer runs).
#pragma pack(push, 1)
struct datalog_status {
    ULONG groomer_enabled;
    ULONG code;            // from the groomer's phase
    ULONG64 metadata_room; // packets a metadata save needs, with the groomer's reserve
    ULONG64 metadata_room_second;  // the same plus the groomer's second value
    ULONG counters[6];
};
#pragma pack(pop)
static_assert(sizeof(datalog_status) == 48);

// The status code of a groomer phase: 1 -> 0, 5 -> 1, 2 -> 5, 3 -> 3, 4 -> 7, others 8.
ULONG groomer_phase_code(ULONG phase);
// Fills `out` (zeroed first) while the groomer runs: 0. Any IRQL up to DISPATCH_LEVEL.
int datalog_get_status(const pav_log* log, datalog_status* out, const groomer_status_source* groomer);
