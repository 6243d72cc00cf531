#include "driver/controller/read_recovery.h"

#include "driver/controller/read_levels.h"
#include "driver/pipeline/channel_client.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/events.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/request.h"
#include "driver/pipeline/sched.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"

namespace {

// Flags that keep a request out of recovery, out of suspect lanes, from committing what it
// found, or from the report.
constexpr ULONG64 no_recovery = REQ_SAMPLE_18;
constexpr ULONG64 no_suspects = REQ_SAMPLE_12;
constexpr ULONG64 no_commit = REQ_CHECK_READ;
constexpr ULONG64 no_report = REQ_CHECK_READ | REQ_SAMPLE_12 | REQ_SAMPLE_18;

constexpr ULONG read_failed_message = 12298;

// Recovery applies to a request that failed uncorrectable on lanes it names, or on a packet
// header that did not match, unless its flags keep it out.
bool recovery_applies(const velkor_request* request) {
    return request->fail == PAV_UNCORRECTABLE && (request->flags & no_recovery) == 0 &&
           (request->failed_lanes != 0 || (request->flags & REQ_MAGIC_RETRY) != 0);
}

// The bank recovery works on: the one a lane failed in last (a read may run over the pages of
// several banks), else the bank the read starts in.
ULONG bank_of(const nand_dev* channel, const velkor_request* request) {
    ULONG banks = channel->geometry.banks;
    if (request->failed_lanes != 0) {
        return request->failed_bank;
    }
    return banks != 0 ? request->pad_index % banks : 0;
}

// The slot of the request's bank of its erase block; NULL when the block has none.
read_recovery_slot* slot_for(nand_dev* channel, read_recovery* rr, const velkor_request* request) {
    media_address address;
    request_media_address(&address, request);
    ULONG bank = bank_of(channel, request);
    size_t index = (size_t)address.eb * READ_RECOVERY_BANKS + bank;
    if (address.eb == PAV_NO_EB || bank >= READ_RECOVERY_BANKS || index >= rr->slot_count) {
        return nullptr;
    }
    return &rr->slots[index];
}

// The lane the attempt failed on (-1: none) and how many lanes failed.
LONG failing_lane(const velkor_request* request) {
    return request->failed_lanes != 0 ? (LONG)request->failed_lane : -1;
}
ULONG failed_units(const velkor_request* request) {
    return (ULONG)__builtin_popcount(request->failed_lanes) + request->failed_elsewhere;
}

// The banks keep lanes beyond their data lanes: one failing lane can be rebuilt.
bool has_spare_lanes(const nand_dev* channel) {
    return channel->geometry.total_pads > channel->geometry.data_pads;
}

// The failed lane the store recorded for the bank of the block (-1: none).
LONG recorded_lane(nand_dev* channel, USHORT eb, ULONG bank) {
    const eb_info* info = ebinfo_get(channel, eb);
    return info != nullptr && bank < EB_MAX_BANKS ? info->failed_lane[bank] : -1;
}

void bump(volatile LONG64* counter) {
    InterlockedIncrement64(counter);
}

void suspect(read_recovery* rr, velkor_request* request, ULONG bank, LONG lane) {
    request->flags |= REQ_SUSPECT_PADS;
    request->suspect_lanes[bank] = lane;
    bump(&rr->counters.suspect_trials);
}

// The last resort, once the read-level retries are exhausted: with spare lanes the request is
// read again without the lane it failed on (or as it is, when that lane is the one the store
// already recorded), once for each lane it fails on; otherwise recovery ends. `from` is the state
// the step began in.
void last_resort(nand_dev* channel, read_recovery* rr, read_recovery_slot* slot, velkor_request* request,
                 UCHAR from) {
    slot->state = RR_LAST_RESORT;
    LONG lane = slot->saved_lane;
    ULONG lane_bit = lane >= 0 && lane < 32 ? 1u << lane : 0;
    // A failing lane is read around once: each re-read in a row that fails on another lane
    // moves on to it, and one that fails on a lane already tried ends recovery.
    bool again = from != RR_LAST_RESORT ||
                 (failed_units(request) != 0 && lane_bit != 0 && (slot->resort_lanes & lane_bit) == 0);
    if (!has_spare_lanes(channel) || (request->flags & no_suspects) != 0 || !again) {
        slot->state = RR_FINISHED;
        return;
    }
    slot->resort_lanes |= lane_bit;
    if (lane != recorded_lane(channel, slot->eb, slot->bank)) {
        suspect(rr, request, slot->bank, lane);
    } else {
        request->suspect_lanes[slot->bank] = -1;
    }
}

// One step from the slot's state: the next state, and the request set up for its re-read
// unless the state is RR_FINISHED.
void recovery_step(nand_dev* channel, read_recovery* rr, read_recovery_slot* slot, velkor_request* request) {
    const UCHAR from = slot->state;
    const ULONG bank = slot->bank;
    const USHORT eb = slot->eb;
    if (from != RR_LEVEL_RETRY && from != RR_SUSPECT_REREAD) {
        slot->saved_lane = failing_lane(request);
    }
    switch (from) {
        case RR_NEW:
            if ((request->flags & REQ_MAGIC_RETRY) != 0) {
                request->flags &= ~REQ_MAGIC_RETRY;
                slot->state = RR_PLAIN_REREAD;
                bump(&rr->counters.plain_rereads);
                return;
            }
            [[fallthrough]];
        case RR_PLAIN_REREAD:
            if ((request->flags & REQ_SUSPECT_PADS) != 0 && request->suspect_lanes[bank] != -1) {
                request->flags &= ~REQ_SUSPECT_PADS;
                slot->state = RR_STALE_SUSPECT;
                bump(&rr->counters.suspect_clears);
                return;
            }
            [[fallthrough]];
        case RR_STALE_SUSPECT:
            slot->retry_index = 0;
            if (readlevel_retry_next(channel, request, &slot->retry_index, eb, bank)) {
                slot->state = RR_LEVEL_RETRY;
                return;
            }
            break;
        case RR_LEVEL_RETRY: {
            LONG lane = failing_lane(request);
            if (has_spare_lanes(channel) && (request->flags & no_suspects) == 0 && failed_units(request) == 1 &&
                lane != recorded_lane(channel, eb, bank)) {
                // Only one lane failed: the same levels once more, without it.
                suspect(rr, request, bank, lane);
                slot->state = RR_SUSPECT_REREAD;
                return;
            }
            if (readlevel_retry_next(channel, request, &slot->retry_index, eb, bank)) {
                return;
            }
            bump(&rr->counters.retries_exhausted);
            break;
        }
        case RR_SUSPECT_REREAD:
            if (readlevel_retry_next(channel, request, &slot->retry_index, eb, bank)) {
                request->flags &= ~REQ_SUSPECT_PADS;
                request->suspect_lanes[bank] = -1;
                slot->state = RR_LEVEL_RETRY;
                return;
            }
            break;
        case RR_LAST_RESORT:
            break;
        default:
            slot->state = RR_FINISHED;
            return;
    }
    last_resort(channel, rr, slot, request, from);
}

void learn_retry(nand_dev* channel, read_recovery* rr, read_recovery_slot* slot, velkor_request* request) {
    readlevel_retry_success(channel, request, slot->eb, slot->bank);
    ULONG index = slot->retry_index - 1;  // the retry the successful re-read used
    if (slot->retry_index != 0 && index < READ_RECOVERY_RETRY_INDEXES) {
        bump(&rr->counters.retry_successes[index]);
    }
}

// The suspect lanes a successful re-read did without become the block's pending failed lanes,
// and their pads are marked failed.
void commit_suspects(nand_dev* channel, read_recovery_slot* slot, velkor_request* request) {
    if ((request->flags & REQ_SUSPECT_PADS) == 0 || (request->flags & no_commit) != 0) {
        return;
    }
    eb_info* info = ebinfo_get(channel, slot->eb);
    for (ULONG bank = 0; bank < READ_RECOVERY_BANKS; bank++) {
        LONG lane = request->suspect_lanes[bank];
        if (lane < 0) {
            continue;
        }
        if (info != nullptr) {
            InterlockedExchange(&info->pending_failed_lane[bank], lane);
        }
        mark_eb_pads_failed(channel, request, slot->eb, bank, (ULONG)lane);
    }
}

// The slot's request read well (or leaves the slot): what the state's re-read found is kept.
void recovery_finish(nand_dev* channel, read_recovery* rr, read_recovery_slot* slot, velkor_request* request) {
    switch (slot->state) {
        case RR_LEVEL_RETRY:
            learn_retry(channel, rr, slot, request);
            break;
        case RR_LAST_RESORT:
            commit_suspects(channel, slot, request);
            break;
        case RR_STALE_SUSPECT: {
            eb_info* info = ebinfo_get(channel, slot->eb);
            if (info != nullptr) {
                InterlockedExchange(&info->pending_failed_lane[slot->bank], -1);
            }
            break;
        }
        case RR_SUSPECT_REREAD:
            learn_retry(channel, rr, slot, request);
            commit_suspects(channel, slot, request);
            break;
        default:
            break;
    }
    slot->state = RR_FINISHED;
}

// A read that failed for good: the report line, the bank's read-error count of the block, and
// the block handed to the store for attention.
void recovery_report(nand_dev* channel, const read_recovery_slot* slot, const velkor_request* request) {
    if ((request->flags & no_report) != 0) {
        return;
    }
    media_address address;
    request_media_address(&address, request);
    kpav_syslog(KPAV_LEVEL_ERROR, nand_dev_name(channel), read_failed_message,
                "Read request %u (%p) failed (%u:%llu - %u). EB read count = %u.\n", (ULONG)request->pool_index,
                (const void*)request, (ULONG)address.eb, address.offset, request_data_length(request),
                ebinfo_bank_reads_max(channel, address.eb));
    eb_info* info = ebinfo_get(channel, address.eb);
    if (info != nullptr) {
        InterlockedIncrement(&info->bank_read_errors[slot->bank]);
    }
    channel_client_ops(channel)->eb_event_b(channel, address.eb);
}

// Under rr_lock: the free slot becomes the request's, at its first step.
void slot_take(read_recovery_slot* slot, velkor_request* request) {
    slot->state = RR_NEW;
    slot->tries = 0;
    slot->request = request;
    slot->retry_index = 0;
    slot->saved_lane = -1;
    slot->resort_lanes = 0;
    request->recovery_slot = slot;
}

// Frees the slot and passes it to the first request on the RR Q that waits for it: that
// request, now in the slot at its first step, or NULL.
velkor_request* slot_release(nand_dev* channel, read_recovery_slot* slot) {
    request_queue* waiting = &channel->queues[QUEUE_RR];
    velkor_request* next = nullptr;
    kpav_spin_lock(&channel->rr_lock);
    slot->state = RR_FREE;
    slot->request = nullptr;
    for (LIST_ENTRY* link = waiting->list.Flink; link != &waiting->list; link = link->Flink) {
        velkor_request* candidate = CONTAINING_RECORD(link, velkor_request, queue_link);
        if (candidate->recovery_slot == slot) {
            next = candidate;
            break;
        }
    }
    if (next != nullptr) {
        sched_remove(next);
        slot_take(slot, next);
    }
    kpav_spin_unlock(&channel->rr_lock);
    return next;
}

// Runs the slot's request `first` on from its step and, each time that frees the slot, the
// request the slot passes to. Returns 0 when `retired` (the request being retired, which may
// be `first`) was read again or put on the Fail Q, 1 when its retirement goes on. A waiting
// request that finishes here was retired before: its retirement is completed here.
int slot_run(nand_dev* channel, read_recovery* rr, read_recovery_slot* slot, velkor_request* first,
             velkor_request* retired) {
    int result = 1;
    for (velkor_request* current = first; current != nullptr;) {
        recovery_step(channel, rr, slot, current);
        if (slot->state == RR_FINISHED) {
            recovery_report(channel, slot, current);
            current->recovery_slot = current == retired ? nullptr : &rr->ended;
            velkor_request* next = slot_release(channel, slot);
            if (current != retired) {
                retire_request(channel, current);
            }
            current = next;
            continue;
        }
        // Once resubmitted the request may complete on another processor at once: the slot
        // is set up before, and neither is touched after.
        slot->tries++;
        current->failed_lanes = 0;
        current->failed_lane = 0;
        current->failed_bank = 0;
        current->failed_elsewhere = 0;
        if (current == retired) {
            result = 0;
        }
        if (resubmit_request(channel, current)) {
            return result;
        }
        slot->state = RR_REFUSED;
        current->recovery_slot = &rr->ended;
        queue_failed_request(channel, current);
        current = slot_release(channel, slot);
    }
    return result;
}

// The request held the slot and leaves it, keeping what the slot's state found when `finish`;
// the slot frees and passes on.
void slot_leave(nand_dev* channel, read_recovery* rr, read_recovery_slot* slot, velkor_request* request,
                bool finish) {
    if (finish) {
        recovery_finish(channel, rr, slot, request);
    }
    request->recovery_slot = nullptr;
    velkor_request* next = slot_release(channel, slot);
    if (next != nullptr) {
        slot_run(channel, rr, slot, next, request);
    }
}

}  // namespace

int read_recovery_init(nand_dev* channel) {
    PAGED_CODE();
    auto* rr = (read_recovery*)kpav_zalloc(sizeof(read_recovery), KPAV_TAG_MAL);
    if (rr == nullptr) {
        return -KPAV_ENOMEM;
    }
    ULONG count = channel->geometry.eb_count * READ_RECOVERY_BANKS;
    if (count != 0) {
        rr->slots = (read_recovery_slot*)kpav_zalloc((size_t)count * sizeof(read_recovery_slot), KPAV_TAG_VML);
        if (rr->slots == nullptr) {
            kpav_free(rr, KPAV_TAG_MAL);
            return -KPAV_ENOMEM;
        }
        for (ULONG i = 0; i < count; i++) {
            rr->slots[i].eb = (USHORT)(i / READ_RECOVERY_BANKS);
            rr->slots[i].bank = (UCHAR)(i % READ_RECOVERY_BANKS);
            rr->slots[i].saved_lane = -1;
        }
        rr->slot_count = count;
    }
    channel->recovery = rr;
    return 0;
}

void read_recovery_free(nand_dev* channel) {
    PAGED_CODE();
    read_recovery* rr = channel->recovery;
    if (rr == nullptr) {
        return;
    }
    channel->recovery = nullptr;
    kpav_free_if(rr->slots, KPAV_TAG_VML);
    kpav_free(rr, KPAV_TAG_MAL);
}

int read_recovery_complete(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    read_recovery_slot* held = request->recovery_slot;
    bool applies = recovery_applies(request);
    read_recovery* rr = channel->recovery;
    if ((held == nullptr && !applies) || rr == nullptr) {
        return 1;
    }
    if (held == &rr->ended) {
        request->recovery_slot = nullptr;
        return 1;
    }
    if (held != nullptr) {
        // A request that waited for the slot and was failed off the RR Q (the channel failed)
        // still names it, but the slot is another's: it drops the name and completes.
        kpav_spin_lock(&channel->rr_lock);
        bool owner = held->request == request;
        kpav_spin_unlock(&channel->rr_lock);
        if (!owner) {
            request->recovery_slot = nullptr;
            return 1;
        }
    }
    read_recovery_slot* target = applies ? slot_for(channel, rr, request) : nullptr;
    if (held != nullptr && held != target) {
        // It read well (what the slot's state tried worked), failed otherwise, or fails on
        // another bank (the bank it held read well): it leaves its slot first.
        slot_leave(channel, rr, held, request, request->fail == 0 || target != nullptr);
        if (target == nullptr) {
            return 1;
        }
    } else if (target == nullptr) {
        return 1;
    } else if (held == nullptr) {
        bump(&rr->counters.started);
    }
    request->failed_units += failed_units(request);
    if (held != target) {
        kpav_spin_lock(&channel->rr_lock);
        if (target->state != RR_FREE) {
            request->recovery_slot = target;
            queue_append(&channel->queues[QUEUE_RR], request);
            kpav_spin_unlock(&channel->rr_lock);
            return 0;
        }
        slot_take(target, request);
        kpav_spin_unlock(&channel->rr_lock);
    }
    return slot_run(channel, rr, target, request, request);
}
