/*
 * Submits packets to the data log through its append point and turns the card's completion into
 * log runs for the caller. datalog_append checks the request, packs the kind and a 56-bit address
 * into one word, and submits it either split as an atomic write or as a plain append. When the
 * card completes, append_notice records up to three runs, moves the log's written position and
 * calls the request's `done`. The open, close and advance helpers wrap the synchronous
 * append-point steps and mark a LEB closed in the log when a step reports one. The tail reserve is
 * set on the point before the open step is submitted.
 */
#include "driver/store/log/datalog_append.h"

#include "driver/pipeline/builders.h"
#include "driver/pipeline/issue.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/log_entry.h"

namespace {

// The lowest opcode of a packet the log appends (below it are the space and note entries).
constexpr UCHAR LOWEST_PACKET_KIND = 0x80;

// Yields null when the log or its point is missing, so each entry below tests a single pointer.
append_point* point_of(pav_log* log) {
    return log != nullptr && log->append_point != nullptr ? &log->append_point->head : nullptr;
}

// Completion of a submitted append; `arg` is the request given at submission. Example: two
// vectors, eb 5 at packet 120 with 8 packets and eb 6 at packet 0 with 4, give run_count 2, and
// the written position moves to LEB 6, packet 4. Returns 0 in every case.
int append_notice(int status, const pav_addr_block* runs, void* arg) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* request = (datalog_append_req*)arg;
    pav_log* log = request->log;
    request->status = status;
    request->run_count = 0;
    // Counts above three are cut to three, because the request holds only three runs.
    ULONG count = runs->count <= 3 ? runs->count : 3;
    for (ULONG i = 0; i < count; i++) {
        USHORT leb = runs->vectors[i].eb;
        // Runs already recorded stay; the card's own error is kept, otherwise -KPAV_EIO is set.
        if (leb >= log->eb_count) {
            request->status = status != 0 ? status : -KPAV_EIO;  // the card named no block of the log
            break;
        }
        datalog_run& run = request->runs[request->run_count++];
        run.leb = leb;
        run.offset = runs->vectors[i].lpkt;
        run.packets = runs->packet_counts[i];
        run.address = pav_log_addr(log, leb, run.offset);
    }
    // A success that names no run is turned into an error, so `done` never sees status 0 with
    // run_count 0.
    if (request->status == 0 && request->run_count == 0) {
        request->status = -KPAV_EIO;
    }
    // The written position moves to the end of the last reported run.
    if (request->status == 0) {
        const datalog_run& last = request->runs[request->run_count - 1];
        pav_log_advance_written_pos(log, last.leb, last.offset + last.packets);
    }
    // Called once, after status and runs are set.
    request->done(request);
    return 0;
}

}  // namespace

// Without an append point this is only the geometry's tail reserve.
ULONG datalog_append_tail_reserve(const pav_log* log) {
    // The closing record then lies at the block's stride limit, where the block scan reads it,
    // and the closing index record in the packet slots before it.
    const append_point* ap = log->append_point != nullptr ? &log->append_point->head : nullptr;
    return log->geometry.tail_reserve + (ap != nullptr ? issue_index_record_room(ap) : 0);
}

int datalog_open_append_point(pav_log* log) {
    PAGED_CODE();
    append_point* ap = point_of(log);
    if (ap == nullptr) {
        return -KPAV_EINVAL;
    }
    // Must be set before the open step, so that the point keeps this room at the end of each block
    // it writes.
    ap->tail_reserve = datalog_append_tail_reserve(log);
    return request_open_append_point_sync(ap);
}

int datalog_close_append_point(pav_log* log) {
    PAGED_CODE();
    append_point* ap = point_of(log);
    if (ap == nullptr) {
        return 0;
    }
    // Stays PAV_NO_LEB when the close step closed no LEB, and then the LEB records are left
    // unchanged.
    USHORT closed = PAV_NO_LEB;
    int rc = request_close_append_point_sync(ap, &closed);
    if (rc == 0 && closed != PAV_NO_LEB) {
        datalog_close_leb(log, closed);
        pav_log_set_written_leb(log, closed);
    }
    // Cleared even when the close step failed.
    log->append_point->current_eb = EB_NONE;
    return rc;
}

int datalog_advance_and_close(pav_log* log, USHORT leb) {
    PAGED_CODE();
    append_point* ap = point_of(log);
    if (ap == nullptr) {
        return -KPAV_EINVAL;
    }
    // Set to non-zero by the step only when the point was writing in `leb`.
    UCHAR closed = 0;
    // The step's notice moves the written position to the LEB's end.
    int rc = request_advance_append_point_sync(ap, leb, &closed, datalog_written_leb_notice, log);
    if (rc == 0 && closed != 0) {
        datalog_close_leb(log, leb);
    }
    return rc;
}

int datalog_append(pav_log* log, datalog_append_req* request) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    append_point* ap = point_of(log);
    if (ap == nullptr || (ReadAcquire(&ap->flags) & AP_OPEN) == 0 || request == nullptr || request->count == 0 ||
        request->kind < LOWEST_PACKET_KIND || request->packets == nullptr || request->done == nullptr) {
        return -KPAV_EINVAL;
    }
    request->log = log;
    request->status = 0;
    request->run_count = 0;
    // The point's two geometry values are copied and passed to the submit.
    const ULONG geometry[2] = {ap->geometry_a, ap->geometry_b};
    // The top byte is cleared because the kind goes there. Example: kind 0x90 with address 0x1234
    // gives the word 0x9000000000001234.
    const ULONG64 address = request->address & 0x00FFFFFFFFFFFFFFull;
    // A single packet takes the plain path even when atomic is set, since it needs no open-atomic
    // marking.
    if (request->atomic != 0 && request->count > 1) {
        const ULONG64 word = (ULONG64)(request->kind | LOG_OPEN_ATOMIC) << 56 | address;
        return request_submit_append_split(ap, append_notice, geometry, word, request->kind, request->count,
                                           request->packets, request);
    }
    const ULONG64 word = (ULONG64)request->kind << 56 | address;
    return request_submit_append(ap, append_notice, nullptr, geometry, word, request->count, request->packets,
                                 nullptr, request);
}
