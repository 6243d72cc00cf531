// The plain rules of the operations the channel calls in its card's bring-up (channel_owner.h).
#include "driver/pipeline/channel_owner.h"

#include "driver/pipeline/ebinfo.h"

#include "driver/platform/kassert.h"

// Non-zero lets retirement go on, so with this default no request is ever held back for read
// recovery.
int owner_request_finished(nand_dev*, velkor_request*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 1;
}

// 0 asks for neither a refresh (2) nor a sample (1) of the block.
int owner_no_read_count_policy(nand_dev*, USHORT, ULONG64) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 0;
}

// false tells the caller this bank has no read levels; `levels` is left untouched.
bool owner_no_read_levels(nand_dev*, USHORT, ULONG, CHAR*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return false;
}

void owner_no_eb_notice(nand_dev*, USHORT) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
}

void owner_drop_env_word(nand_dev*, ULONG, int) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
}

void owner_no_mel_alert(nand_dev*, USHORT, int) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
}

// Stand-in for steps that run at PASSIVE_LEVEL and for the watchdog's check (worker thread).
void owner_no_step(nand_dev*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
}

// 0 counts as success, so channel_reinit sets the channel running with its geometry unchanged.
int owner_step_done(nand_dev*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 0;
}

// Both readings are 0, as for a card with no sensors; both pointers must be valid.
void owner_no_sensors(nand_dev*, ULONG* now, ULONG* lowest) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *now = 0;
    *lowest = 0;
}

void owner_no_pad_levels(nand_dev* channel, USHORT, CHAR* levels, CHAR* table) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(channel);
    // Each buffer must hold EB_MAX_BANKS x EB_MAX_PADS bytes.
    RtlZeroMemory(levels, EB_MAX_BANKS * EB_MAX_PADS);
    RtlZeroMemory(table, EB_MAX_BANKS * EB_MAX_PADS);
}

void owner_no_level_learning(nand_dev*, USHORT, const CHAR*, const CHAR*) { PAGED_CODE(); }

ULONG owner_no_level_word(nand_dev*, LONG) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // All ones means no read-threshold word for this level.
    return 0xFFFFFFFFu;
}

ULONG owner_steady_age_factor(nand_dev*, LONG) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // 10^6 is a factor of one: every temperature ages at the 40 C pace.
    return 1000000;
}

LONG owner_reference_temperature(nand_dev*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 40;
}
