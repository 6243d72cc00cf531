#include "driver/controller/card_services.h"

#include "driver/block/bio.h"
#include "driver/controller/card_list.h"
#include "driver/controller/environment.h"
#include "driver/controller/nand_init.h"
#include "driver/controller/pad_levels.h"
#include "driver/controller/read_levels.h"
#include "driver/controller/read_recovery.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_media.h"
#include "driver/platform/kassert.h"
#include "driver/store/ebmap/mel.h"

namespace {

// The watchdog's lost-bus check of a channel is its card's.
void channel_lost_bus_check(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (channel->card != nullptr) {
        check_lost_bus(channel->card);
    }
}

// The sensor cache's current reading (the controller's temperature) and its smallest sample.
void channel_sensor_readings(nand_dev* channel, ULONG* now, ULONG* lowest) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *now = 0;
    *lowest = 0;
    if (channel->card != nullptr) {
        SHORT current = adc_core_temperature(channel->card);
        *now = current > 0 ? (ULONG)current : 0;
        *lowest = adc_cache_min_value(channel->card);
    }
}

// The media's read-count policy asks the block's wear: its erase count from the erase-block
// information (0 when the block is unknown).
int channel_read_count_policy(nand_dev* channel, USHORT eb, ULONG64 read_count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const eb_info* info = channel->ebinfo != nullptr ? ebinfo_get(channel, eb) : nullptr;
    ULONG erase_count = info != nullptr ? (ULONG)ReadNoFence(&info->erase_count) : 0;
    return (int)read_count_policy(channel, erase_count, read_count);
}

}  // namespace

// What the channel calls at run time: read recovery and the read levels (each read's level,
// the store's notices, the pad health pass), the read-count policy, the environment interrupt,
// the erase-block map's alerts, the lost-bus check, the sensor readings and the NAND
// controller's re-initialisation.
constexpr channel_owner_ops controller_channel_ops = [] {
    channel_owner_ops ops = channel_owner_defaults;
    ops.check_lost_bus = channel_lost_bus_check;
    ops.sensor_readings = channel_sensor_readings;
    ops.env_interrupt = env_interrupt;
    ops.mel_alert_leb = mel_alert_leb;
    ops.nand_controller_init = nand_controller_init;
    ops.eb_pad_read_levels = readlevel_eb_levels;
    ops.readlevel_eb_update = readlevel_eb_update;
    ops.readlevel_refresh_all = readlevel_refresh_all;
    ops.read_recovery_complete = read_recovery_complete;
    ops.read_count_policy = channel_read_count_policy;
    ops.readlevel_pads = pad_levels_of_eb;
    ops.readlevel_learn = pad_levels_learn;
    ops.readlevel_word = pad_levels_word;
    ops.readlevel_age_factor = pad_levels_age_factor;
    ops.nand_temperature = pad_levels_temperature;
    return ops;
}();

constexpr cpu_wq_ops controller_cpu_wq_ops = {
    pipeline_run_completions,
    pipeline_rearm_queues,
    pipeline_drain_cpu_queue,
    pipeline_request_of_link,
    pipeline_trim_cached_requests,
    bio_end_deferred,
    pav_driver_list_walk,
};
