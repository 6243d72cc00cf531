#include "driver/log/log_services.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"

// A log without a groomer, agents, read defragmentation, NV data or statistics nodes: nothing
// to start or stop, and no grooming to make room.

void datalog_nv_attach_start(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_groomer_init(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_groomer_free(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_groomer_attach(pav_log* log, ULONG attach_flags) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    UNREFERENCED_PARAMETER(attach_flags);
    return 0;
}

int datalog_read_defrag_init(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_read_defrag_free(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_groomer_start(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_groomer_stop(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_scanner_start(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_scanner_stop(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_scan_selector_start(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_scan_selector_stop(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_info_files_create(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_info_files_free(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

int datalog_stats_nodes_create(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return 0;
}

void datalog_stats_nodes_remove(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
}

bool datalog_groomer_enabled(const pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    return false;
}

int datalog_groom_for_room(pav_log* log, ULONG64 packets) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
    UNREFERENCED_PARAMETER(packets);
    return -KPAV_EOPNOTSUPP;
}
