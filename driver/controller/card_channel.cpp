/*
 * Runs the card's data channel through three ordered step tables (records, hardware, start), each
 * with its own progress record on the card (channel_records, channel_hardware, channel_start), so
 * an undo rolls back exactly the steps that finished. The controller steps reach hardware only
 * through card->channel_parts, which setup installs before any step runs; with the bare table the
 * same sequence runs on no-op parts. Setup must come before start, and start refuses unless every
 * hardware step finished. Stop and free take the health poll thread down before undoing the rest
 * of the start. Free then undoes the hardware and record steps and destroys the channel.
 */
#include "driver/controller/card_channel.h"

#include "driver/controller/environment.h"
#include "driver/controller/health.h"
#include "driver/controller/nand_init.h"
#include "driver/controller/read_levels.h"
#include "driver/controller/read_recovery.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/params.h"
#include "driver/platform/steps.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/log/mgmt.h"

namespace {

// Every step reaches its parts through the card, so the dereference needs a channel whose card has
// been through card_channel_setup, which sets channel_parts before the first step.
const card_channel_parts& parts_of(const nand_dev* channel) {
    return *channel->card->channel_parts;
}

// ---- The controller's steps (context: the channel)

int step_fpga(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    // Only zero or non-zero matters here: any non-zero result from the part becomes
    // CHANNEL_FPGA_VOLTAGE_ERROR. The step has no undo because the check holds nothing.
    return parts_of(channel).check_fpga_voltages(channel) != 0 ? CHANNEL_FPGA_VOLTAGE_ERROR : 0;
}

int step_env_alarms(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    parts_of(channel).program_env_alarms(channel);
    return 0;
}

int step_nand_controller(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    int rc = parts_of(channel).nand_controller_init(channel);
    // A negative result means the controller's init failed, so there is nothing to free.
    if (rc < 0) {
        return rc;
    }
    // The geometry is checked only after a successful init. This step then counts as failed, and
    // the runner undoes only the steps before a failed one, so undo_nand_controller would not run;
    // the controller's state is dropped here instead.
    rc = channel_geometry_ready(channel);
    if (rc != 0) {
        parts_of(channel).nand_controller_free(channel);
    }
    return rc;
}

void undo_nand_controller(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    parts_of(channel).nand_controller_free(channel);
}

int step_ebinfo(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    int rc = parts_of(channel).ebinfo_init(channel);
    if (rc != 0) {
        // Bit 1 of minimal_mode_reasons records the erase-block failure. The failure leaves
        // channel_hardware short of its count, so card_channel_start does nothing.
        // card_channel_setup tests the same bit to skip the hardware steps when it is already set.
        channel->card->minimal_mode_reasons |= 1;
    }
    return rc;
}

void undo_ebinfo(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    // The part's release of what hangs on the erase-block information runs before ebinfo_exit
    // takes down the information itself.
    parts_of(channel).ebinfo_release(channel);
    ebinfo_exit(channel);
}

int step_monitors(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    parts_of(channel).monitors_setup(channel);
    // monitors_setup returns nothing, so the step's result is read recovery's init alone.
    return parts_of(channel).read_recovery_init(channel);
}

void undo_monitors(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    parts_of(channel).read_recovery_free(channel);
    parts_of(channel).readlevel_free(channel);
}

int step_health_thread(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    parts_of(channel).smp_thread_start(channel);
    return 0;
}

void undo_health_thread(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    parts_of(channel).smp_thread_stop(channel);
}

int step_management_data(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    const card_channel_parts& parts = parts_of(channel);
    int rc = parts.mgmt_data_rle_scan(channel);
    if (rc != 0) {
        return rc;
    }
    channel_check_ecc_bypass(channel);
    // The bad-pad-mask chains are built only when velkor_load_eb_map is non-zero, the management
    // data read returns 0 and bad_pad_step is non-zero. Because && short-circuits, mgmt_data_read
    // is never called while velkor_load_eb_map is 0. A chain failure is only logged.
    if (velkor_load_eb_map != 0 && parts.mgmt_data_read(channel) == 0 && channel->bad_pad_step != 0) {
        int status = parts.bad_pad_mask_chains(channel);
        if (status != 0) {
            kpav_print(KPAV_CLASS_ERROR,
                       "%s: Failed to initialize NAND controller bad pad mask for all banks. (%d)\n",
                       channel_name(channel), status);
        }
    }
    // The power-loss flush is armed whatever the optional read above did, and start then succeeds;
    // only the rle scan can fail this step.
    channel_arm_power_loss_flush(channel);
    return 0;
}

// ---- The bring-up, in the order it runs

// Set-up, the part that runs in minimal mode too.
const kpav_step record_steps[] = {
    {"FPGA voltages", step_fpga, nullptr},
    {"command ring", channel_step_command_ring, channel_undo_command_ring},
    {"completion-queue records", channel_step_cq_records, channel_undo_cq_records},
};

// Set-up, the rest.
const kpav_step hardware_steps[] = {
    {"completion rings", channel_step_cq_rings, channel_undo_cq_rings},
    {"environment alarms", step_env_alarms, nullptr},
    {"ring registers", channel_step_ring_registers, channel_undo_ring_registers},
    {"request queues", pipeline_step_queues, nullptr},
    {"NAND controller", step_nand_controller, undo_nand_controller},
    {"erase-block information", step_ebinfo, undo_ebinfo},
    {"flush records", pipeline_step_flush_records, pipeline_undo_flush_records},
    {"request pool", channel_step_request_pool, channel_undo_request_pool},
    {"outstanding ring", pipeline_step_outstanding_ring, pipeline_undo_outstanding_ring},
    {"monitors and read recovery", step_monitors, undo_monitors},
};

// Start.
constexpr ULONG health_step = 1;
// Entry 1 is health_step, and stop_health_first compares channel_start.done against it, so moving
// the health poll thread in this table means changing health_step too.
const kpav_step start_steps[] = {
    {"completion interrupts", channel_step_interrupts, channel_undo_interrupts},
    {"health poll thread", step_health_thread, undo_health_thread},
    {"pipeline threads", pipeline_step_threads, pipeline_undo_threads},
    {"deferred failures", channel_step_deferred_failures, nullptr},
    {"management data", step_management_data, nullptr},
};

// The stop undoes the start in reverse, but the health poll thread goes first: it starts before
// the pipeline threads (its thermal and power watch covers the start) and must not go on
// polling and throttling while they stop and the channel quiesces. Its undo then finds it
// stopped.
void stop_health_first(pipeline_device* card) {
    PAGED_CODE();
    // done counts finished start steps, and a count above 1 means step 1 (the health thread)
    // finished. Example: done of 1 (interrupts only) skips the stop; done of 3 stops the thread.
    if (card->channel_start.done > health_step) {
        parts_of(card->nand).smp_thread_stop(card->nand);
    }
}

}  // namespace

// Each part forwards to the controller function of the same role: ebinfo_release maps to mel_free,
// and mgmt_data_read maps to the start-time read.
const card_channel_parts card_channel_controller_parts = {
    .check_fpga_voltages = check_fpga_voltages,
    .program_env_alarms = program_env_alarms,
    .nand_controller_init = nand_controller_init,
    .nand_controller_free = nand_controller_free,
    .ebinfo_init = nand_ebinfo_init,
    .ebinfo_release = mel_free,
    .monitors_setup = health_monitors_setup,
    .read_recovery_init = read_recovery_init,
    .read_recovery_free = read_recovery_free,
    .readlevel_free = readlevel_free,
    .smp_thread_start = smp_thread_start,
    .smp_thread_stop = smp_thread_stop,
    .mgmt_data_rle_scan = mgmt_data_rle_scan,
    .mgmt_data_read = mgmt_data_read_at_start,
    .bad_pad_mask_chains = mgmt_bad_pad_mask_chains,
};

// Int-returning parts map to owner_step_done and void parts to owner_no_step.
const card_channel_parts card_channel_bare_parts = {
    .check_fpga_voltages = owner_step_done,
    .program_env_alarms = owner_no_step,
    .nand_controller_init = owner_step_done,
    .nand_controller_free = owner_no_step,
    .ebinfo_init = owner_step_done,
    .ebinfo_release = owner_no_step,
    .monitors_setup = owner_no_step,
    .read_recovery_init = owner_step_done,
    .read_recovery_free = owner_no_step,
    .readlevel_free = owner_no_step,
    .smp_thread_start = owner_no_step,
    .smp_thread_stop = owner_no_step,
    .mgmt_data_rle_scan = owner_step_done,
    .mgmt_data_read = owner_step_done,
    .bad_pad_mask_chains = owner_step_done,
};

int card_channel_setup(pipeline_device* card, const channel_owner_ops* owner, const card_channel_parts* parts) {
    PAGED_CODE();
    // A create failure returns before any step runs and before channel_parts is set.
    int rc = channel_create(card, owner);
    if (rc != 0) {
        return rc;
    }
    // A nullptr table selects the bare parts.
    card->channel_parts = parts != nullptr ? parts : &card_channel_bare_parts;
    nand_dev* channel = card->nand;
    rc = kpav_steps_run(&card->channel_records, record_steps, ARRAYSIZE(record_steps), channel,
                        channel_name(channel));
    // In minimal mode setup stops after the record steps and returns 0. channel_hardware then
    // stays at 0 done, which card_channel_start reads as nothing to start.
    if (rc != 0 || (card->minimal_mode_reasons & 1) != 0) {
        return rc;
    }
    return kpav_steps_run(&card->channel_hardware, hardware_steps, ARRAYSIZE(hardware_steps), channel,
                          channel_name(channel));
}

int card_channel_start(pipeline_device* card) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    // Every hardware step must have finished; a partial or skipped hardware run returns 0 without
    // starting anything.
    if (channel == nullptr || card->channel_hardware.done != ARRAYSIZE(hardware_steps)) {
        return 0;  // no channel to start (minimal mode)
    }
    return kpav_steps_run(&card->channel_start, start_steps, ARRAYSIZE(start_steps), channel, channel_name(channel));
}

void card_channel_stop(pipeline_device* card) {
    PAGED_CODE();
    if (card->nand != nullptr) {
        // Stop leaves channel_hardware and channel_records as they are, so the free can undo them
        // later.
        stop_health_first(card);
        kpav_steps_undo(&card->channel_start, card->nand);
    }
}

void card_channel_free(pipeline_device* card) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    if (channel == nullptr) {
        return;
    }
    // Free does not need a stop first, because it repeats stop's two calls itself.
    stop_health_first(card);
    kpav_steps_undo(&card->channel_start, channel);
    // The channel's interrupts are stopped after the start undo and before the hardware undo,
    // whether or not start ever ran.
    channel_stop_interrupts(channel);
    kpav_steps_undo(&card->channel_hardware, channel);
    kpav_steps_undo(&card->channel_records, channel);
    // The channel record goes last, once every table has been undone in reverse order of setup.
    channel_destroy(card);
}
