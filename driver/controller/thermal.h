// Thermal monitoring of a running card: the controller ("core") temperature and the hottest NAND
// sensor are smoothed once a second, each turned into a throttle level that rises from 0 a few
// degrees below its limit, and the stronger level (the core's on a tie) becomes the card's
// thermal throttle level. A temperature past its limit fails the channel. Throttling's start, end
// and continuation (at most once a minute) are logged.
//
// Levels run from 0 (none) to 31744 (full); a temperature between full throttling and the
// over-maximum threshold gives levels above 31744, which every consumer caps.
//
// Locks and IRQL: thermal_step runs only on the card's health poll thread (PASSIVE_LEVEL); the
// core temperature comes from the sensor cache under its lock. Readers of the level, the reason
// and its temperature read single 32-bit fields without a lock.
#pragma once

#include "driver/platform/os.h"

struct nand_dev;

constexpr ULONG THERMAL_LEVEL_FULL = 31744;
constexpr ULONG THERMAL_LEVEL_MIN = 64;
constexpr ULONG THERMAL_NAND_LIMIT_C = 84;
constexpr ULONG THERMAL_REASON_NONE = 0;
constexpr ULONG THERMAL_REASON_CORE = 1;
constexpr ULONG THERMAL_REASON_NAND = 2;

// Exponential smoothing in fixed point: value in tenths (of a degree, or milliwatts for power),
// the accumulator with `fraction_bits` fraction bits.
struct smoothed_reading {
    LONG value;
    LONG accumulator;
    ULONG weight;
    ULONG fraction_bits;
};

struct thermal_state {
    ULONG core_limit;  // degrees Celsius
    ULONG nand_limit;
    smoothed_reading core;  // tenths of a degree
    smoothed_reading nand;
    volatile ULONG level;   // the last step's result
    volatile ULONG reason;  // THERMAL_REASON_*
    volatile LONG reason_temperature;  // degrees Celsius
    ULONG64 last_message_us;
    ULONG64 near_limit_us;  // the last near-limit core reading, refreshed at most once a day
};

// ---- Interface

// Smoothing: starts at `sample` (accumulator = sample << fraction bits).
void smoothed_start(smoothed_reading* reading, LONG sample, ULONG weight, ULONG fraction_bits);
// One step: accumulator = (w - 1) x accumulator / w + (sample << f) / w, each division truncated
// toward zero; value = the accumulator rounded to whole units. Returns the value.
LONG smoothed_add(smoothed_reading* reading, LONG sample);

// Logs whether monitoring is on and the alarm temperature, clears the time stamps and the level,
// sets the limits (the core limit from the card's manufacturing data, 85 when it gives none) and
// starts both readings at the sensor cache's values. PASSIVE_LEVEL.
void thermal_init(nand_dev* channel, thermal_state* state);
void thermal_smoothing_init(nand_dev* channel, thermal_state* state);
// The once-a-second step (when the card's thermal monitoring is on): smooths both readings from
// the sensor cache, takes the stronger level, logs the transitions and stores the level. `now_us`
// is the system up-time. PASSIVE_LEVEL.
void thermal_step(nand_dev* channel, thermal_state* state, ULONG64 now_us);
// The level of one smoothed reading against its limit (degrees): 0 at or below limit - 4, then
// rising to 31744 at 2.5 degrees above that (at least 64 once above), and past limit + 0.3 the
// channel fails ("Core" or "NAND" names the reading in the message) and the level is full.
ULONG thermal_level_of(nand_dev* channel, const char* name, const smoothed_reading* reading, ULONG limit_c);
