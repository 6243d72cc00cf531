// Flush records.

#include "driver/pipeline/flush.h"

#include "driver/pipeline/events.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/memory.h"

namespace {

constexpr ULONG64 wait_limit_us = 300000000;

// Sequence numbers wrap: compare by their difference.
bool seq_before(ULONG a, ULONG b) {
    // Sequence numbers are compared by their signed difference, which stays correct across
    // wrap-around while the two are within 2^31 of each other. For example, a = 1 and b =
    // 0xFFFFFFFF give a - b = 2, which is positive, so a counts as after b even though it is
    // numerically smaller.
    return (LONG)(a - b) < 0;
}

flush_records* records_of(nand_dev* channel) {
    return &channel->flush;
}

void fail_request(velkor_request* request, int error) {
    // The first error is kept: a request that is already failed with a nonzero code keeps that
    // code; one that is not failed yet, or is flagged without a code, takes `error`.
    if ((request->flags & REQ_FAILED) == 0 || request->fail == 0) {
        request->fail = error;
    }
    request->flags |= REQ_FAILED;
}

// Under the flush lock: the record with the expected sequence completed. A waiter whose rows the
// record carried runs the pad-error check on the record's bad pads, as it would for pads its own
// rows reported: the block learns the pads and is noted for the waiter's retirement. The check
// may take the erase-block table's lock, which no holder of it waits on the flush lock under.
void complete_in_order(nand_dev* channel, flush_record* record) {
    flush_records* f = records_of(channel);
    ULONG seq = record->sequence;
    for (PLIST_ENTRY e = f->waiters.Flink; e != &f->waiters;) {
        PLIST_ENTRY next = e->Flink;
        velkor_request* r = CONTAINING_RECORD(e, velkor_request, flush_link);
        // The record's sequence lies within the waiter's inclusive range, with wrap-around taken
        // into account. For example, a waiter with range 5..7 depends on sequence 6 but not on
        // sequence 8.
        bool depends = !seq_before(seq, r->flush_first_seq) && !seq_before(r->flush_last_seq, seq);
        // Only a record that saw bad pads runs the check. When the check selects the waiter, the
        // waiter fails with -KPAV_EIO and also takes the record's bad pads into its own map.
        if (depends && record->bad_pads_seen != 0 &&
            events_pad_error_check(channel, r, record->eb, record->bad_pad_map)) {
            fail_request(r, -KPAV_EIO);
            for (ULONG w = 0; w < FLUSH_PAD_WORDS; w++) {
                r->bad_pad_map[w] |= record->bad_pad_map[w];
            }
        }
        // Completions arrive here in sequence order, so once the waiter's last sequence is reached
        // every row in its range has completed. Re-linking the entry to itself and publishing 0
        // with release lets a later attach link it again as new.
        if (!seq_before(seq, r->flush_last_seq)) {
            RemoveEntryList(e);
            InitializeListHead(e);
            WriteRelease(&r->flush_waiting, 0);
        }
        e = next;
    }
    // The record completed in order, so its erase block is programmed up to the end of this row.
    // For example, media_offset 4096 with capacity 16384 makes safe_offset 20480.
    WriteNoFence(&f->safe_eb, (LONG)record->eb);
    WriteNoFence64(&f->safe_offset, (LONG64)(record->media_offset + record->capacity));
    WriteNoFence(&f->safe_known, 1);
    // Clearing issued makes flush_complete refuse a repeated completion for this index.
    WriteNoFence8((volatile char*)&record->issued, 0);
    InsertTailList(&f->free_list, &record->free_link);
    InterlockedIncrement(&f->free_count);
    // Raising expected lets flush_complete's loop take the next early record if it holds this
    // sequence.
    InterlockedIncrement(&f->expected);
    // Last: a waiter for the rows in flight may free the records once it reads 0.
    InterlockedDecrement(&f->issued);
}

bool ordered_queued(nand_dev* channel) {
    kpav_spin_lock(&channel->queue_lock);
    // Both ordered queues are checked under the queue lock; while either holds a request,
    // flush_issue_requested holds the open row back.
    bool queued = !IsListEmpty(&channel_queue(channel, QUEUE_ORDERED)->list) ||
                  !IsListEmpty(&channel_queue(channel, QUEUE_GROOMER_ORDERED)->list);
    kpav_spin_unlock(&channel->queue_lock);
    return queued;
}

void refuse_completion(nand_dev* channel, ULONG index) {
    kpav_print(KPAV_CLASS_ERROR, "%s: Completion for flush record %u that is not in flight.\n", channel_name(channel),
               index);
    // A completion for a record that is not in flight fails the whole channel with the
    // bad-completion reason.
    fail_channel(channel, 1, CHANNEL_FAIL_BAD_COMPLETION);
}

}  // namespace

int flush_records_alloc(nand_dev* channel) {
    PAGED_CODE();
    flush_records* f = records_of(channel);
    // The pool is zeroed. If the allocation fails, the function returns -KPAV_ENOMEM before any
    // list or counter is set.
    f->pool = (flush_record*)kpav_zalloc(FLUSH_RECORD_COUNT * sizeof(flush_record), KPAV_TAG_VML);
    if (f->pool == nullptr) {
        return -KPAV_ENOMEM;
    }
    kpav_spinlock_init(&f->lock, "flush records");
    InitializeListHead(&f->free_list);
    InitializeListHead(&f->out_of_order);
    InitializeListHead(&f->waiters);
    for (ULONG i = 0; i < FLUSH_RECORD_COUNT; i++) {
        flush_record* record = &f->pool[i];
        record->index = i;
        InitializeListHead(&record->waiting);
        // Each order_link starts linked to itself. flush_complete treats a non-empty order_link as
        // a record already parked out of order.
        InitializeListHead(&record->order_link);
        InsertTailList(&f->free_list, &record->free_link);
    }
    f->free_count = FLUSH_RECORD_COUNT;
    f->current = nullptr;
    f->issued = 0;
    f->next_sequence = 0;
    f->expected = 0;
    f->safe_known = 0;
    return 0;
}

void flush_records_free(nand_dev* channel) {
    PAGED_CODE();
    flush_records* f = records_of(channel);
    // A completion that just released the last row may still hold the lock.
    kpav_spin_lock(&f->lock);
    // Taking and dropping the lock waits until any holder has left, before the pool under it is
    // freed.
    kpav_spin_unlock(&f->lock);
    kpav_free(f->pool, KPAV_TAG_VML);
    f->pool = nullptr;
    f->current = nullptr;
}

flush_record* flush_take_record(nand_dev* channel, const flush_position* position, ULONG flag) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    eb_place place;
    // A position past the block's usable length, or one the pads cannot hold, returns NULL before
    // any record is taken.
    if (!eb_locate(channel, position->eb, position->offset, &place)) {
        return nullptr;
    }
    kpav_spin_lock(&f->lock);
    if (IsListEmpty(&f->free_list)) {
        kpav_spin_unlock(&f->lock);
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 12305, "out of flush records.\n");
        return nullptr;
    }
    flush_record* record = CONTAINING_RECORD(RemoveHeadList(&f->free_list), flush_record, free_link);
    InterlockedDecrement(&f->free_count);
    kpav_spin_unlock(&f->lock);
    record->eb = position->eb;
    record->pad = (USHORT)place.pad;
    record->capacity = (ULONG)place.pad_capacity;
    // The record's media offset is where this pad's part of the row begins. For example, offset
    // 5000 at in_pad 904 gives 4096.
    record->media_offset = position->offset - place.in_pad;
    record->bytes = 0;
    record->bad_pads_seen = 0;
    RtlZeroMemory(record->bad_pad_map, sizeof record->bad_pad_map);
    record->bad_pad_time = 0;
    // The bank is the pad modulo the bank count; a geometry with no banks gives bank 0 instead of
    // dividing by zero. For example, pad 13 with 4 banks is bank 1.
    record->bank = channel->geometry.banks != 0 ? place.pad % channel->geometry.banks : 0;
    record->flag = flag;
    record->flush_requested = 0;
    InitializeListHead(&record->waiting);
    // The back end's row program is appended only after every field above is set.
    channel->backend->row_program(channel, record);
    return record;
}

void flush_account_bytes(nand_dev* channel, flush_position* position, velkor_request* request, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    // Each pass locates the position and opens a record if there is none. Bytes that fit before
    // the end of the pad's segment stay in the open record; otherwise the segment is filled and
    // issued and the loop continues. For example, with capacity 16384, in_pad 16000 and count
    // 1000, room is 384: that row is issued, and the other 616 bytes go to the next record. A
    // count exactly equal to room also issues the row.
    while (count > 0) {
        eb_place place;
        if (!eb_locate(channel, position->eb, position->offset, &place)) {
            if (request != nullptr) {
                // Bytes accounted in earlier passes stay accounted; the request only fails with
                // -KPAV_EINVAL.
                fail_request(request, -KPAV_EINVAL);
            }
            return;
        }
        if (f->current == nullptr) {
            // Filler with no open row has nothing to fill.
            if (request == nullptr) {
                return;
            }
            // The opening request's REQ_NO_READ_COUNT becomes the record's flag of 1.
            f->current = flush_take_record(channel, position, (request->flags & REQ_NO_READ_COUNT) != 0 ? 1 : 0);
            if (f->current == nullptr) {
                fail_request(request, -KPAV_ENOMEM);
                return;
            }
        }
        ULONG64 room = place.pad_capacity - place.in_pad;
        if (count < room) {
            position->offset += count;
            f->current->bytes += (ULONG)count;
            return;
        }
        f->current->bytes += (ULONG)room;
        if (request != nullptr && (request->flags & REQ_FLUSH_WAITER) != 0) {
            // Attaching before flush_issue makes the waiter take next_sequence, the sequence this
            // row is about to receive.
            flush_attach_waiter(channel, request);
        }
        flush_issue(channel);
        position->offset += room;
        count -= room;
    }
}

void flush_issue(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    flush_record* record = f->current;
    if (record == nullptr) {
        return;
    }
    InterlockedIncrement64(&f->flushes_issued);
    LIST_ENTRY waiting;
    InitializeListHead(&waiting);
    // The merged reads are moved to a local list before current is cleared. They return to the
    // scheduler only after the program has started.
    while (!IsListEmpty(&record->waiting)) {
        InsertTailList(&waiting, RemoveHeadList(&record->waiting));
    }
    f->current = nullptr;
    // The issued count is raised before program_start, so the completion's decrement cannot come
    // first.
    InterlockedIncrement(&f->issued);
    record->issue_time = KeQueryInterruptTime();
    kpav_spin_lock(&f->lock);
    // The sequence is given under the flush lock, which flush_attach_waiter also holds when it
    // reads next_sequence as the open row's future sequence.
    record->sequence = f->next_sequence++;
    WriteNoFence8((volatile char*)&record->issued, 1);
    kpav_spin_unlock(&f->lock);
    channel->backend->program_start(channel, record);
    if (!IsListEmpty(&waiting)) {
        kpav_spin_lock(&channel->queue_lock);
        while (!IsListEmpty(&waiting)) {
            velkor_request* r = request_of_queue_link(RemoveHeadList(&waiting));
            InitializeListHead(&r->queue_link);
            sched_enqueue(channel, r, false);
            // Each read sent back to the scheduler gives up its count in merged_reads.
            InterlockedDecrement(&channel->merged_reads);
        }
        kpav_spin_unlock(&channel->queue_lock);
    }
    worker_wake(channel);
}

void flush_attach_waiter(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    kpav_spin_lock(&f->lock);
    // The open row takes the next sequence when it is issued.
    ULONG seq = f->next_sequence;
    // The first attach sets both ends of the range and links the request. Later attaches can only
    // move the last end forward: attaching at 5 and then at 7 gives 5..7, and a further attach at
    // 6 leaves 7.
    if (ReadNoFence(&request->flush_waiting) == 0) {
        request->flush_first_seq = seq;
        request->flush_last_seq = seq;
        InsertTailList(&f->waiters, &request->flush_link);
        WriteRelease(&request->flush_waiting, 1);
    } else if (seq_before(request->flush_last_seq, seq)) {
        request->flush_last_seq = seq;
    }
    kpav_spin_unlock(&f->lock);
}

void flush_request(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_record* record = records_of(channel)->current;
    if (record != nullptr) {
        record->flush_requested = 1;
    }
    // The pipeline is flagged and woken even when no row is open; the flag on the record is what
    // flush_issue_requested acts on.
    status_set(channel, PIPE_NEEDS_ISSUE);
    worker_wake(channel);
}

void flush_issue_requested(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_record* record = records_of(channel)->current;
    if (record == nullptr || record->flush_requested == 0 || ordered_queued(channel)) {
        return;
    }
    channel->backend->pad_row(channel, record);
    // The back end's padding may already have issued the row, which clears current, so the row is
    // issued here only if it is still the open one.
    if (records_of(channel)->current == record) {
        flush_issue(channel);
    }
}

void flush_complete(nand_dev* channel, ULONG index) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    if (index >= FLUSH_RECORD_COUNT || f->pool == nullptr) {
        refuse_completion(channel, index);
        return;
    }
    flush_record* record = &f->pool[index];
    kpav_spin_lock(&f->lock);
    // A record that is not issued, or that is already parked out of order, is refused, so each
    // issue completes once.
    if (record->issued == 0 || !IsListEmpty(&record->order_link)) {
        kpav_spin_unlock(&f->lock);
        refuse_completion(channel, index);
        return;
    }
    if (record->sequence != (ULONG)f->expected) {
        // Early: it waits, in sequence order, for the rows issued before it.
        PLIST_ENTRY e = f->out_of_order.Flink;
        // The walk stops at the first parked record with a later sequence, and InsertTailList(e,
        // ...) puts the new record before it, so the list stays ascending. For example, with
        // expected 10 and rows 12 then 11 arriving early, the list becomes 11, 12.
        while (e != &f->out_of_order &&
               seq_before(CONTAINING_RECORD(e, flush_record, order_link)->sequence, record->sequence)) {
            e = e->Flink;
        }
        InsertTailList(e, &record->order_link);
        kpav_spin_unlock(&f->lock);
        return;
    }
    // When the expected row arrives, it and every parked row that continues the sequence complete
    // under one hold of the lock. For example, 10 completes, then 11, then 12.
    for (;;) {
        complete_in_order(channel, record);
        if (IsListEmpty(&f->out_of_order)) {
            break;
        }
        flush_record* next = CONTAINING_RECORD(f->out_of_order.Flink, flush_record, order_link);
        if (next->sequence != (ULONG)f->expected) {
            break;
        }
        RemoveEntryList(&next->order_link);
        InitializeListHead(&next->order_link);
        record = next;
    }
    kpav_spin_unlock(&f->lock);
    // pipeline_note_completion runs after the flush lock is dropped.
    pipeline_note_completion(channel);
}

void flush_note_bad_pads(nand_dev* channel, ULONG index, const ULONG* map, ULONG words) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    // Unlike a completion, a bad-pad report with a bad index is dropped silently and does not fail
    // the channel.
    if (index >= FLUSH_RECORD_COUNT || f->pool == nullptr) {
        return;
    }
    flush_record* record = &f->pool[index];
    kpav_spin_lock(&f->lock);
    // Only issued records collect bad pads. The time of the first report is kept, the maps are
    // ORed, and words past FLUSH_PAD_WORDS are ignored.
    if (record->issued != 0) {
        if (record->bad_pads_seen == 0) {
            record->bad_pads_seen = 1;
            record->bad_pad_time = KeQueryInterruptTime();
        }
        for (ULONG w = 0; w < words && w < FLUSH_PAD_WORDS; w++) {
            record->bad_pad_map[w] |= map[w];
        }
        InterlockedIncrement64(&f->pad_error_events);
    }
    kpav_spin_unlock(&f->lock);
}

void flush_wait_all(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    ULONG64 deadline = pipe_now_us() + wait_limit_us;
    // The loop polls every 1 ms, kicking the pipeline and servicing requests so that completions
    // can progress. It stops when the channel fails or after the 300 s limit.
    while (!channel_failed(channel) && ReadAcquire(&records_of(channel)->issued) > 0) {
        if (pipe_now_us() >= deadline) {
            fail_channel(channel, 1, CHANNEL_FAIL_WATCHDOG);
            return;
        }
        kpav_udelay(1000);
        pipeline_kick(channel, false);
        channel_service_requests(channel);
    }
}

ULONG flush_drain_all(nand_dev* channel, LIST_ENTRY* list) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    ULONG count = 0;
    if (f->pool == nullptr) {
        return 0;
    }
    for (ULONG i = 0; i < FLUSH_RECORD_COUNT; i++) {
        flush_record* record = &f->pool[i];
        // The returned count covers only the merged reads moved to `list`, each of which also
        // gives up its count in merged_reads; released row waiters are not counted.
        while (!IsListEmpty(&record->waiting)) {
            InsertTailList(list, RemoveHeadList(&record->waiting));
            InterlockedDecrement(&channel->merged_reads);
            count++;
        }
    }
    // Requests waiting for rows are on the card: the caller takes them with the outstanding ones.
    kpav_spin_lock(&f->lock);
    while (!IsListEmpty(&f->waiters)) {
        PLIST_ENTRY e = RemoveHeadList(&f->waiters);
        InitializeListHead(e);
        WriteRelease(&CONTAINING_RECORD(e, velkor_request, flush_link)->flush_waiting, 0);
    }
    kpav_spin_unlock(&f->lock);
    return count;
}

flush_record* flush_oldest_issued(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_records* f = records_of(channel);
    flush_record* oldest = nullptr;
    if (f->pool == nullptr) {
        return nullptr;
    }
    kpav_spin_lock(&f->lock);
    for (ULONG i = 0; i < FLUSH_RECORD_COUNT; i++) {
        flush_record* record = &f->pool[i];
        // All 4096 records are scanned under the flush lock, and the issued record with the
        // earliest wrap-aware sequence wins.
        if (record->issued != 0 && (oldest == nullptr || seq_before(record->sequence, oldest->sequence))) {
            oldest = record;
        }
    }
    kpav_spin_unlock(&f->lock);
    return oldest;
}

bool flush_pad_error_fails(const velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // An erase always fails on a bad pad; a page program fails only when it has both
    // REQ_FLUSH_WAITER and REQ_FLUSH_JOIN.
    if (request->type == REQUEST_ERASE) {
        return true;
    }
    const ULONG64 both = REQ_FLUSH_WAITER | REQ_FLUSH_JOIN;
    return request->type == REQUEST_PAGE_PROGRAM && (request->flags & both) == both;
}
