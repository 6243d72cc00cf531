// The data channel of a card: its record and its own steps of the card's bring-up, which the
// controller runs in its order (driver/controller/card_channel.h), and the channel's
// re-initialisation on request.
//
// The steps' context is the channel. A channel failure reported during set-up or start is held
// back (the record starts with FAIL_DEFER) until the deferred-failures step, which then answers
// -1030.

#include "driver/pipeline/channel_setup.h"

#include "driver/card/pci_counters.h"

#include "driver/card/cpu_queues.h"
#include "driver/card/hw_reset.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/nand_kinfo.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/cpu_wq.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"

namespace {

void cq_window_write(nand_dev* channel, ULONG q, ULONG offset, ULONG value) {
    hw_write(channel, BAR_CQ_WINDOWS + q * CQ_WINDOW_BYTES + offset, value);
}

const channel_backend_ops ring_backend = {
    hw_cmds_credit_word,
    hw_cmds_announce,
    [](nand_dev* channel, ULONG value) { hw_write(channel, BAR_NAND + NAND_CORECLK_DERATING, value); },
    cq_drain_write_ring,
    cq_drain_all,
    poll_completion_queues,
    cq_rings_empty,
    cq_stop_interrupts,
    nand_row_program,
    nand_program_start,
    issue_pad_row,
    issue_dma_transfer,
};

}  // namespace

// ---- The record

int channel_create(pipeline_device* card, const channel_owner_ops* owner) {
    PAGED_CODE();
    auto* channel = (nand_dev*)kpav_zalloc(sizeof(nand_dev), KPAV_TAG_MAL);
    if (channel == nullptr) {
        return -KPAV_ENOMEM;
    }
    nand_dev_init(channel, card);
    pci_counters_snapshot(card);
    channel->owner = owner != nullptr ? owner : &channel_owner_defaults;
    channel->backend = &ring_backend;
    channel->issue_table = request_issue_table;
    channel->client_name = "";
    kpav_spinlock_init(&channel->poll_lock, "poll");
    kpav_spinlock_init(&channel->intr_mask_lock, "interrupt mask");
    kpav_spinlock_init(&channel->stats_lock, "statistics");
    // Until start has run to its end, a channel failure is held back and reported by start.
    channel->deferral_flags = FAIL_DEFER;
    return 0;
}

void channel_destroy(pipeline_device* card) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    if (channel == nullptr) {
        return;
    }
    card->nand = nullptr;
    kpav_free(channel, KPAV_TAG_MAL);
}

void channel_stop_interrupts(nand_dev* channel) {
    PAGED_CODE();
    cq_stop_interrupts(channel);
}

// ---- Set-up, the part that runs in minimal mode too

int channel_step_command_ring(void* context) {
    PAGED_CODE();
    return hw_cmds_alloc((nand_dev*)context);
}

void channel_undo_command_ring(void* context) {
    PAGED_CODE();
    hw_cmds_free((nand_dev*)context);
}

// One ring, unless several are wanted and the controller can: then its capability says how many.
int channel_step_cq_records(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    pipeline_device* card = channel->card;
    ULONG count = 1;
    if (enable_multq_at_load != 0 && card->csr != nullptr) {
        count = card_cq_count(card->csr);
    }
    channel->cq_count = count;
    for (ULONG q = 0; q < CQ_MAX_RINGS; q++) {
        channel->cqs[q].owner = channel;
        channel->cqs[q].index = q;
        card->completion_queues[q] = q < count ? &channel->cqs[q] : nullptr;
    }
    card->completion_queue_count = count;
    return cpu_wq_attach_card(card);
}

void channel_undo_cq_records(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    pipeline_device* card = channel->card;
    cpu_wq_detach_card(card);
    for (completion_queue*& q : card->completion_queues) {
        q = nullptr;
    }
    card->special_queues[0] = card->special_queues[1] = nullptr;
    card->completion_queues_in_use = 0;
}

// ---- Set-up, the rest

int channel_step_cq_rings(void* context) {
    PAGED_CODE();
    return cq_alloc((nand_dev*)context);
}

// A processor's completion thread may still be re-arming a ring after its last request
// retired: every thread finishes the pass it is in before the rings go.
void channel_undo_cq_rings(void* context) {
    PAGED_CODE();
    cpu_wq_kick_all();
    cq_free((nand_dev*)context);
}

int channel_step_ring_registers(void* context) {
    PAGED_CODE();
    hw_cmds_program_bases((nand_dev*)context);
    return 0;
}

// The engines stop before the memory they read goes.
void channel_undo_ring_registers(void* context) {
    PAGED_CODE();
    hw_cmds_quiesce((nand_dev*)context);
}

int channel_geometry_ready(nand_dev* channel) {
    PAGED_CODE();
    // A channel that no NAND controller set-up gave banks and pads has nothing to run.
    if (channel->geometry.banks == 0 || channel->geometry.pads == 0) {
        return -KPAV_ENODEV;
    }
    // The credits as the card sees them now.
    hw_cmds_apply_credit_word(channel, hw_cmds_credit_word(channel));
    return 0;
}

int channel_step_request_pool(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    if (min_requests > max_requests) {
        kpav_print(KPAV_CLASS_WARNING, "%s: min_requests > max_request, reducing to %u", channel_name(channel),
                   (ULONG)max_requests);
        min_requests = max_requests;
    }
    int rc = pipeline_step_pool(channel);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory - req alloc.\n", channel_name(channel));
        return rc;
    }
    return 0;
}

void channel_undo_request_pool(void* context) {
    PAGED_CODE();
    pipeline_undo_pool((nand_dev*)context);
}

// ---- Start

// Releases the rings' interrupts; at stop the hardware stops: every event masked, the rings'
// interrupts held, and a last re-trigger so that words still pending are seen by a poll.
int channel_step_interrupts(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    for (ULONG q = 0; q < channel->cq_count; q++) {
        cq_window_write(channel, q, CQW_HOLD, 0);
    }
    return 0;
}

void channel_undo_interrupts(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    hw_write(channel, BAR_NAND + NAND_INTR_MASK, 0xFFFFFFFF);
    hw_write(channel, BAR_NAND + NAND_INTR_MASK2, 0xFFFFFFFF);
    cq_stop_interrupts(channel);
    for (ULONG q = 0; q < channel->cq_count; q++) {
        cq_window_write(channel, q, CQW_RETRIGGER, 1);
    }
}

// The end of the window in which failures were held back: one reported meanwhile fails start.
int channel_step_deferred_failures(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    kpav_spin_lock(&channel->deferral_lock);
    LONG flags = InterlockedAnd(&channel->deferral_flags, ~(FAIL_DEFER | FAIL_QUEUED | FAIL_QUEUED_DUMP));
    kpav_spin_unlock(&channel->deferral_lock);
    if ((flags & FAIL_QUEUED) == 0) {
        return 0;
    }
    kpav_print(KPAV_CLASS_ERROR, "%s: Error interrupt during initialization.\n", channel_name(channel));
    if ((flags & FAIL_QUEUED_DUMP) != 0) {
        csr_dump_request(channel->card, 1, nullptr, 1);
        channel_service_requests(channel);
    }
    return CHANNEL_START_FAILED;
}

void channel_check_ecc_bypass(nand_dev* channel) {
    PAGED_CODE();
    if (channel->ecc_bypass != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: ECC bypass mode, disabling LEB map and attach.\n", channel_name(channel));
        velkor_load_eb_map = 0;
        channel->init_blocked = 1;
    }
}

void channel_arm_power_loss_flush(nand_dev* channel) {
    PAGED_CODE();
    if (channel->controller_flush_writes != 0) {
        hw_write(channel, BAR_NAND + NAND_BROWNOUT_FLUSH, 0xFFFFFFFF);
        hw_write(channel, BAR_NAND + NAND_POWERCUT_FLUSH, 1);
    }
}

void pipeline_rearm_queues(completion_queue* const* queues, ULONG count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG i = 0; i < count; i++) {
        cq_rearm(queues[i]);
    }
}

void pipeline_drain_cpu_queue(pipeline_device* card, ULONG cpu) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (card->cpu_queues != nullptr && card->cpu_queues[cpu] != nullptr) {
        drain_completion_queue(card->cpu_queues[cpu]);
    }
}

void fail_card_channel(pipeline_device* card, bool dump, ULONG reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (card->nand != nullptr) {
        fail_channel(card->nand, dump ? 1 : 0, reason);
    }
}

int channel_reinit(nand_dev* channel) {
    PAGED_CODE();
    if (!channel_failed(channel)) {
        quiesce_channel(channel);
    }
    int rc = channel->owner->nand_controller_init(channel);
    if (rc < 0) {
        fail_channel(channel, 1, CHANNEL_FAIL_REINIT);
        return rc;
    }
    channel_set_state(channel, CHANNEL_STATE_RUNNING);
    return rc;
}
