// The software status of a register dump.
#include "driver/pipeline/status_dump.h"

#include "driver/card/csr_dump.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/cpu_wq.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"

namespace {

// A walk of a live list prints at most this many entries, and a walk that picks what it prints
// looks at no more than visit_limit.
constexpr ULONG walk_limit = 64;
constexpr ULONG visit_limit = 4096;

constexpr ULONG hcq_shown = 8;

// "pavinf     <request>" for each request of `head`, linked through the field at `link_offset`.
void print_request_list(csr_dump_printer* printer, const LIST_ENTRY* head, size_t link_offset) {
    ULONG printed = 0;
    for (const LIST_ENTRY* e = head->Flink; e != head && e != nullptr; e = e->Flink) {
        if (printed++ == walk_limit) {
            csr_dump_printf(printer, "pavinf     ...\n");
            return;
        }
        csr_dump_printf(printer, "pavinf     %p\n", (const void*)((const char*)e - link_offset));
    }
}

// Requests waiting for rows to be programmed: with `open_row` those whose last row is the open
// one (it takes the next sequence at its issue), which complete when it is programmed; else those
// that wait only for rows already issued. The title goes before the first request shown.
void print_row_waiters(csr_dump_printer* printer, nand_dev* channel, bool open_row, bool have_open) {
    const LIST_ENTRY* head = &channel->flush.waiters;
    ULONG open_sequence = (ULONG)ReadNoFence((volatile const LONG*)&channel->flush.next_sequence);
    ULONG shown = 0;
    ULONG visited = 0;
    for (const LIST_ENTRY* e = head->Flink; e != head && e != nullptr; e = e->Flink) {
        if (visited++ == visit_limit) {
            csr_dump_printf(printer, "pavinf     ...\n");
            return;
        }
        const velkor_request* r = CONTAINING_RECORD(e, velkor_request, flush_link);
        ULONG last = (ULONG)ReadNoFence((volatile const LONG*)&r->flush_last_seq);
        if ((have_open && last == open_sequence) != open_row) {
            continue;
        }
        if (shown == 0) {
            if (open_row) {
                csr_dump_printf(printer, "pavinf   requests depending on completion:\n");
            } else {
                csr_dump_printf(printer, "pavinf %s: Requests depending on next flush:\n", channel_name(channel));
            }
        }
        if (shown++ == walk_limit) {
            csr_dump_printf(printer, "pavinf     ...\n");
            return;
        }
        csr_dump_printf(printer, "pavinf     %p\n", (const void*)r);
    }
}

bool list_empty(const LIST_ENTRY* head) {
    const LIST_ENTRY* first = head->Flink;
    return first == nullptr || first == head;
}

// The channel's issue, flush and queue locks, tried together until all three are held or the
// wait is over (their holders keep them for one pass of issuing or completing), and given back
// when the hold ends. Trying never waits on a holder, so a dump taken under one of them ends.
class pipeline_state_hold {
  public:
    explicit pipeline_state_hold(nand_dev* channel) : channel_(channel) {
        KPAV_IRQL_AT_MOST(HIGH_LEVEL);
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
            readable_ = true;  // a crash: nothing else runs
            return;
        }
        constexpr ULONG step_us = 50;
        for (ULONG waited = 0;; waited += step_us) {
            if (try_all()) {
                held_ = readable_ = true;
                return;
            }
            if (waited >= issue_state_wait_us) {
                return;
            }
            kpav_udelay(step_us);
        }
    }
    ~pipeline_state_hold() {
        if (held_) {
            kpav_spin_unlock(&channel_->queue_lock);
            kpav_spin_unlock(&channel_->flush.lock);
            kpav_spin_unlock(&channel_->issue_lock);
        }
    }
    pipeline_state_hold(const pipeline_state_hold&) = delete;
    pipeline_state_hold& operator=(const pipeline_state_hold&) = delete;

    // The issuer's state and the row waiters may be read.
    bool readable() const { return readable_; }

  private:
    bool try_all() {
        if (!kpav_spin_trylock(&channel_->issue_lock)) {
            return false;
        }
        if (!kpav_spin_trylock(&channel_->flush.lock)) {
            kpav_spin_unlock(&channel_->issue_lock);
            return false;
        }
        if (!kpav_spin_trylock(&channel_->queue_lock)) {
            kpav_spin_unlock(&channel_->flush.lock);
            kpav_spin_unlock(&channel_->issue_lock);
            return false;
        }
        return true;
    }

    nand_dev* channel_;
    bool held_ = false;
    bool readable_ = false;
};

// Steps 1 to 8 of the software status, under the pipeline's locks where they could be taken.
void dump_pipeline_state(nand_dev* channel, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const char* name = channel_name(channel);
    pipeline_state_hold hold(channel);
    LONG status = ReadNoFence(&channel->software_status);
    const flush_record* open = hold.readable() ? channel->flush.current : nullptr;
    LONG issued_rows = channel->flush.pool != nullptr ? ReadNoFence(&channel->flush.issued) : 0;
    // Unread, the open row is taken to exist when rows wait on the card.
    bool needs_flush = issued_rows != 0 && (open != nullptr || !hold.readable());
    csr_dump_printf(printer, "pavinf %s: == software status 0x%x %s%s%s%s%s==\n", name, (ULONG)status,
                    (status & PIPE_WORKER1_EXITED) != 0 ? " worker1_exited" : "",
                    (status & PIPE_SMP_RUNNING) == 0 ? " smp_worker_exited" : "",
                    (status & PIPE_NEEDS_ISSUE) != 0 ? " needs_issue" : "", needs_flush ? " needs_flush" : "",
                    (status & PIPE_NEEDS_COMPLETION) != 0 ? " needs_completion" : "");
    if (!hold.readable()) {
        csr_dump_printf(printer, "pavinf %s: open page, waiting requests, queues and HCQ not shown: the issue, flush "
                                 "and queue locks stayed held\n", name);
    }
    if (open != nullptr) {
        // The open row; reads merged into it go back to the scheduler when it is issued.
        csr_dump_printf(printer, "pavinf %s: open page %u:%u (ix %u).\n", name, (ULONG)open->eb, (ULONG)open->pad,
                        open->index);
        if (!list_empty(&open->waiting)) {
            csr_dump_printf(printer, "pavinf   requests depending on issue:\n");
            print_request_list(printer, &open->waiting, offsetof(velkor_request, queue_link));
        }
    }
    if (hold.readable() && channel->flush.pool != nullptr && !list_empty(&channel->flush.waiters)) {
        // Requests whose data sits in rows not yet programmed complete with those rows: those
        // that wait for the open row under it, the others as waiting for the next flushes.
        if (open != nullptr) {
            print_row_waiters(printer, channel, true, true);
        }
        print_row_waiters(printer, channel, false, open != nullptr);
    }
    csr_dump_printf(printer, "pavinf %s: Flushes available: %u\n", name,
                    channel->flush.pool != nullptr ? (ULONG)ReadNoFence(&channel->flush.free_count) : 0);
    csr_dump_printf(printer, "pavinf %s: total %s errors: %llu\n", name, "jf",
                    (unsigned long long)ReadNoFence64(&channel->flush.pad_error_events));
    if (channel->flush.pool != nullptr && ReadNoFence(&channel->flush.safe_known) != 0) {
        csr_dump_printf(printer, "pavinf %s: powercut_safe_append_point:  %u:%llu\n", name,
                        (ULONG)(USHORT)ReadNoFence(&channel->flush.safe_eb),
                        (unsigned long long)ReadNoFence64(&channel->flush.safe_offset));
    }
    for (ULONG type = 0; type < REQUEST_TYPE_COUNT; type++) {
        volatile LONG64* row = channel->stats[type];
        csr_dump_printf(printer,
                        "pavinf %s: %s requests total inserted: %llu total completed: %llu bytes: %llu "
                        "foreground: %llu groomer: %llu\n",
                        name, request_type_name(type), (unsigned long long)ReadNoFence64(&row[STAT_SUBMITTED]),
                        (unsigned long long)ReadNoFence64(&row[STAT_COMPLETED]),
                        (unsigned long long)ReadNoFence64(&row[STAT_BYTES]),
                        (unsigned long long)ReadNoFence64(&row[STAT_OTHER_BYTES]),
                        (unsigned long long)ReadNoFence64(&row[STAT_GROOMER_BYTES]));
    }
    if (hold.readable()) {
        dump_hcq_history(channel, printer);
    }
}

}  // namespace

void dump_software_status(nand_dev* channel, csr_dump_printer* printer, ULONG normal_context) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // The per-processor queues lock themselves, one at a time: after the pipeline's locks.
    dump_pipeline_state(channel, printer);
    cpu_wq_dump(csr_dump_line, printer, channel_name(channel), normal_context != 0);
}

void dump_hcq_history(nand_dev* channel, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const char* name = channel_name(channel);
    csr_dump_printf(printer, "pavinf %s: %s:\n", name, "HCQ");
    const hw_cmd* entries = channel->ring.entries;
    if (entries == nullptr) {
        return;
    }
    // The ring itself is the history: the entries just before the producer index.
    ULONG head = (ULONG)ReadNoFence(&channel->ring_producer);
    ULONG mask = channel->ring.mask;
    ULONG valid = head < hcq_shown && ReadNoFence64((volatile LONG64*)&channel->ring.doorbell_writes) == 0
                      ? head
                      : hcq_shown;
    for (ULONG k = valid; k-- > 0;) {
        const hw_cmd& e = entries[(head - k - 1) & mask];
        csr_dump_printf(printer, "pavinf %s: %4d: %08x <- %08x (%11d) \n", name, -(int)(k + 1), e.reg, e.value,
                        (int)e.value);
    }
}

void dump_vsr_list(ULONG count, const vsr_entry* entries, const char* prefix) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    vsrs (%u)\n", prefix, count);
    for (ULONG i = 0; i < count; i++) {
        const vsr_entry& v = entries[i];
        kpav_print(KPAV_CLASS_NORMAL,
                   "pavinf %s     %2d: %4u:%4u:%6u chunks[ total: %u headtrim: %u tailtrim: %u good: %u] flags 0x%x\n",
                   prefix, (int)i, (ULONG)v.first, (ULONG)v.second, v.value, v.chunks_total, v.chunks_headtrim,
                   v.chunks_tailtrim, v.chunks_good, (ULONG)v.flags);
    }
}
