// The pipeline's start and stop for one channel without the card's bring-up around it (a
// channel over a scripted back end): the pipeline's own steps of the bring-up, as a step table
// with undo.
#pragma once

#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/steps.h"

// 0 or the failing step's error (the steps before it undone). PASSIVE_LEVEL.
inline int pipeline_start_channel(nand_dev* channel) {
    static const kpav_step steps[] = {
        {"request queues", pipeline_step_queues, nullptr},
        {"flush records", pipeline_step_flush_records, pipeline_undo_flush_records},
        {"request pool", pipeline_step_pool, pipeline_undo_pool},
        {"outstanding ring", pipeline_step_outstanding_ring, pipeline_undo_outstanding_ring},
        {"pipeline threads", pipeline_step_threads, pipeline_undo_threads},
    };
    return kpav_steps_run(&channel->run, steps, ARRAYSIZE(steps), channel, channel_name(channel));
}

inline void pipeline_stop_channel(nand_dev* channel) {
    kpav_steps_undo(&channel->run, channel);
}
