// A card's data channel as the card's bring-up drives it: its record, its own steps of set-up,
// start, stop and free (the controller runs them, with its own, in one order); a failure found by
// the bring-up while the channel runs; and the work the per-processor threads do for the
// channel's requests and rings.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/pipeline/channel_owner.h"
#include "driver/platform/os.h"

struct cpu_wq;
struct completion_queue;
struct nand_dev;

// ---- The record
// Makes the card's channel record (card->nand) with the run-time operations of the card above it
// (`owner`; NULL: the defaults); failures are held back until the deferred-failures step. 0 or
// -KPAV_ENOMEM. PASSIVE_LEVEL.
int channel_create(pipeline_device* card, const channel_owner_ops* owner);
// Frees the record once every step run on it is undone; nothing without one. PASSIVE_LEVEL.
void channel_destroy(pipeline_device* card);
// Holds the rings' interrupts (at free, between the start's undo and the set-up's). PASSIVE_LEVEL.
void channel_stop_interrupts(nand_dev* channel);

// ---- The channel's own steps (kpav_step actions and undos; context: the channel; PASSIVE_LEVEL)
// Set-up, minimal mode too: the command ring; the completion-queue records (one ring, or as
// many as the controller has when several are wanted) and the card's per-processor queues.
int channel_step_command_ring(void* context);
void channel_undo_command_ring(void* context);
int channel_step_cq_records(void* context);
void channel_undo_cq_records(void* context);
// Set-up of the hardware: the completion rings, their registers (undo: the engines stop), the
// request queues, the flush records, the request pool, the outstanding ring.
int channel_step_cq_rings(void* context);
void channel_undo_cq_rings(void* context);
int channel_step_ring_registers(void* context);
void channel_undo_ring_registers(void* context);
int pipeline_step_queues(void* context);
int pipeline_step_flush_records(void* context);
void pipeline_undo_flush_records(void* context);
int channel_step_request_pool(void* context);
void channel_undo_request_pool(void* context);
int pipeline_step_outstanding_ring(void* context);
void pipeline_undo_outstanding_ring(void* context);
// Start: the rings' interrupts released (undo: every event masked, the interrupts held, a last
// re-trigger); the worker and the poller (undo: stopped, the channel drained unless it failed);
// the end of the window of held-back failures (CHANNEL_START_FAILED when one was reported).
int channel_step_interrupts(void* context);
void channel_undo_interrupts(void* context);
int pipeline_step_threads(void* context);
void pipeline_undo_threads(void* context);
int channel_step_deferred_failures(void* context);

// ---- What the bring-up's own steps ask of the channel (PASSIVE_LEVEL)
// After the NAND controller's set-up: -KPAV_ENODEV when it gave the channel no banks or pads,
// else 0 with the card's credits applied.
int channel_geometry_ready(nand_dev* channel);
// At the management data's start: a channel in ECC bypass mode turns the erase-block map's load
// off and blocks attach (with its message).
void channel_check_ecc_bypass(nand_dev* channel);
// The brownout and power-cut flush registers, when the controller's set-up asked for them.
void channel_arm_power_loss_flush(nand_dev* channel);

// A failure the bring-up finds while the channel runs (a lost bus) fails the channel: its
// requests end, it takes its dump when asked. Nothing without a channel. At most DISPATCH_LEVEL.
void fail_card_channel(pipeline_device* card, bool dump, ULONG reason);

// A failure reported while set-up or start held failures back.
constexpr int CHANNEL_START_FAILED = -1030;
constexpr int CHANNEL_FPGA_VOLTAGE_ERROR = -4096;

// ---- The per-processor threads' work for the channels (on the processor's own thread)
// Retires the completed requests of `completed` as one batch; returns how many ran.
ULONG pipeline_run_completions(LIST_ENTRY* completed, cpu_wq* record);
// Re-arms completion queues remembered during a pass.
void pipeline_rearm_queues(completion_queue* const* queues, ULONG count);
// Drains the card's completion queue of processor `cpu` once more as that processor's thread ends.
void pipeline_drain_cpu_queue(pipeline_device* card, ULONG cpu);
// The request that embeds a completed-list link (for the per-processor dump).
void* pipeline_request_of_link(LIST_ENTRY* link);
// Returns the card's requests cached for processor `cpu` that waited there more than 5 s.
void pipeline_trim_cached_requests(pipeline_device* card, ULONG cpu);
