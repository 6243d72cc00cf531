#include "driver/log/log_services.h"

#include "driver/platform/kassert.h"

// A log without NV data, read defragmentation, information files or statistics nodes: nothing
// to start or stop.

void datalog_nv_attach_start(pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(log);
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
