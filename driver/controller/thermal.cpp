/*
 * Tracks core and NAND temperatures in tenths of a degree with a fixed-point moving average, maps
 * each smoothed value onto a throttling level against its limit, and logs throttling transitions.
 * thermal_init sets the limits, clears the published state and seeds both averages; thermal_step
 * then samples both sensors, takes the higher of the two levels and publishes it. The smoothed
 * values, level, reason and reason temperature are written with WriteNoFence because the control
 * interface reads them without a lock.
 */
#include "driver/controller/thermal.h"

#include "driver/controller/environment.h"
#include "driver/controller/mid.h"
#include "driver/controller/sensor_cache.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"

namespace {

// With weight 3 each new sample counts for a third of the average; 7 fraction bits make the
// accumulator hold the value times 128.
constexpr ULONG thermal_weight = 3;
constexpr ULONG thermal_fraction_bits = 7;
// Over-maximum: the accumulator passes the limit by 0.3 degrees.
constexpr LONG over_maximum_tenths = 3;
// Full throttling is reached this many tenths below the limit, counted from limit - 4.
constexpr LONG full_scale_tenths = 15;
// Interval between "active" reminder messages while throttling continues.
constexpr ULONG64 reminder_us = 60ull * 1000000;
constexpr ULONG64 near_limit_refresh_us = 86400ull * 1000000;

// Tenths of a degree a sensor can report; outside them (all ones from a card that left the bus, a
// sensor that answers garbage) the reading is no temperature and the smoothing keeps its value.
constexpr LONG64 lowest_tenths = -2731;
constexpr LONG64 highest_tenths = 32767;

// The range check is done on the 64-bit sample before the cast, so out-of-range readings never
// enter the accumulator.
void smooth_sample(smoothed_reading* reading, LONG64 sample) {
    if (sample >= lowest_tenths && sample <= highest_tenths) {
        smoothed_add(reading, (LONG)sample);
    }
}

const char* card_name_of(nand_dev* channel) {
    return channel_name(channel);
}

// Must run before thermal_step stores the new level, because it compares against the previous
// state->level to tell activation, deactivation and reminder apart; a failed channel gets no
// messages.
void thermal_messages(nand_dev* channel, thermal_state* state, ULONG level, ULONG64 now_us) {
    if (channel_failed(channel)) {
        return;
    }
    LONG core_c = state->core.value / 10;
    LONG nand_c = state->nand.value / 10;
    // near_limit_us is refreshed at most once a day while the core is within 5 C of its limit.
    if (core_c > (LONG)state->core_limit - 5 && now_us - state->near_limit_us > near_limit_refresh_us) {
        state->near_limit_us = now_us;
    }
    ULONG previous = state->level;
    const char* text = nullptr;
    if (previous == 0 && level != 0) {
        text = "%s: Thermal throttling activated (core %d C, nand %u C), please increase your BIOS fan speed "
               "settings\n";
    } else if (previous != 0 && level == 0) {
        text = "%s: Thermal throttling deactivated (core %d C, nand %u C)\n";
    } else if (previous != 0 && level != 0 && now_us - state->last_message_us > reminder_us) {
        text = "%s: Thermal throttling active (core %d C, nand %u C), please increase your BIOS fan speed "
               "settings\n";
    }
    if (text != nullptr) {
        kpav_print(KPAV_CLASS_WARNING, text, card_name_of(channel), (int)core_c, (unsigned)nand_c);
        state->last_message_us = now_us;
    }
}

}  // namespace

void smoothed_start(smoothed_reading* reading, LONG sample, ULONG weight, ULONG fraction_bits) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    reading->weight = weight;
    reading->fraction_bits = fraction_bits;
    WriteNoFence(&reading->value, sample);  // the control interface reads it
    // The accumulator starts at the sample shifted by fraction_bits, so the first smoothed_add
    // blends from exactly this value.
    reading->accumulator = sample * (LONG)(1u << fraction_bits);
}

LONG smoothed_add(smoothed_reading* reading, LONG sample) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    LONG w = (LONG)reading->weight;
    LONG scale = (LONG)(1u << reading->fraction_bits);
    // Example, weight 3 and scale 128: accumulator 64000 (50.0 C) and sample 530 give 2*64000/3 +
    // 530*128/3 = 42666 + 22613 = 65279; rounding (65279 + 64) >> 7 gives 510.
    reading->accumulator = (w - 1) * reading->accumulator / w + sample * scale / w;
    LONG value = (reading->accumulator + scale / 2) >> reading->fraction_bits;
    WriteNoFence(&reading->value, value);
    return value;
}

void thermal_smoothing_init(nand_dev* channel, thermal_state* state) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    smoothed_start(&state->core, adc_core_temperature(channel->card), thermal_weight, thermal_fraction_bits);
    smoothed_start(&state->nand, (LONG)adc_cache_max_value(channel->card), thermal_weight, thermal_fraction_bits);
}

void thermal_init(nand_dev* channel, thermal_state* state) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    kpav_print(KPAV_CLASS_NORMAL, "%s: Thermal monitoring: %sabled\n", card_name_of(channel),
               card->thermal_monitoring ? "En" : "Dis");
    state->last_message_us = 0;
    state->near_limit_us = 0;
    // A card without MID data, or whose MID limit is 0, falls back to the environment default
    // limit.
    state->core_limit = card->mid != nullptr ? card->mid->core_temp_limit_c : 0;
    if (state->core_limit == 0) {
        state->core_limit = ENV_DEFAULT_TEMPERATURE_LIMIT_C;
    }
    WriteNoFence((volatile LONG*)&state->level, 0);
    WriteNoFence((volatile LONG*)&state->reason, THERMAL_REASON_NONE);
    WriteNoFence(&state->reason_temperature, 0);
    state->nand_limit = THERMAL_NAND_LIMIT_C;
    kpav_print(KPAV_CLASS_NORMAL, "%s: Hardware temperature alarm set for %uC.\n", card_name_of(channel),
               (unsigned)state->core_limit);
    thermal_smoothing_init(channel, state);
}

ULONG thermal_level_of(nand_dev* channel, const char* name, const smoothed_reading* reading, ULONG limit_c) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Example, limit 85 C: low is 810 and high 850 tenths; over maximum means an accumulator above
    // 853 * 128.
    LONG low = ((LONG)limit_c - 4) * 10;
    LONG high = (LONG)limit_c * 10;
    LONG64 scale = 1ll << reading->fraction_bits;
    LONG64 accumulator = reading->accumulator;
    if (accumulator > (high + over_maximum_tenths) * scale) {
        // The channel is failed only once; later steps above maximum just return full level.
        if (!channel_failed(channel)) {
            kpav_print(KPAV_CLASS_ERROR, "%s: %s Thermal (%d C) over maximum (%u C).\n", card_name_of(channel), name,
                       (int)(reading->value / 10), (unsigned)(high / 10));
            fail_channel(channel, 0, CHANNEL_FAIL_TEMPERATURE);
        }
        return THERMAL_LEVEL_FULL;
    }
    if (accumulator > low * scale) {
        // The span is high - low - 15 tenths, so for limit 85 the level reaches THERMAL_LEVEL_FULL
        // at 83.5 C: (835 - 810) * 128 * FULL / 25 >> 7 = FULL.
        LONG64 level = ((accumulator - low * scale) * (LONG64)THERMAL_LEVEL_FULL / (high - low - full_scale_tenths)) >>
                       reading->fraction_bits;
        // Any accumulator above low gives at least THERMAL_LEVEL_MIN; at or below low the level is
        // 0.
        return level < (LONG64)THERMAL_LEVEL_MIN ? THERMAL_LEVEL_MIN : (ULONG)level;
    }
    return 0;
}

void thermal_step(nand_dev* channel, thermal_state* state, ULONG64 now_us) {
    PAGED_CODE();
    // With monitoring off the readings, level and reason stay as thermal_init left them.
    if (!channel->card->thermal_monitoring) {
        return;
    }
    smooth_sample(&state->core, adc_core_temperature(channel->card));
    smooth_sample(&state->nand, (LONG64)adc_cache_max_value(channel->card));
    ULONG core_level = thermal_level_of(channel, "Core", &state->core, state->core_limit);
    ULONG nand_level = thermal_level_of(channel, "NAND", &state->nand, state->nand_limit);
    ULONG level;
    ULONG reason;
    LONG temperature;
    // Ties go to the core, so equal nonzero levels report the core as the reason and both zero
    // report no reason.
    if (core_level >= nand_level) {
        level = core_level;
        reason = level != 0 ? THERMAL_REASON_CORE : THERMAL_REASON_NONE;
        temperature = level != 0 ? state->core.value / 10 : 0;
    } else {
        level = nand_level;
        reason = THERMAL_REASON_NAND;
        temperature = state->nand.value / 10;
    }
    // The control interface reads the reason, its temperature and the level unlocked.
    WriteNoFence((volatile LONG*)&state->reason, (LONG)reason);
    WriteNoFence(&state->reason_temperature, temperature);
    thermal_messages(channel, state, level, now_us);
    WriteNoFence((volatile LONG*)&state->level, (LONG)level);
}
