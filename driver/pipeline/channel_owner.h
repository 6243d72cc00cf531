// What the channel calls at run time in the card above it: read recovery and the read levels
// (each read's level, the store's notices, the pad health pass), the read-count policy, the
// environment monitor's events, the erase-block map's alerts, the lost-bus check, the sensor
// readings and the NAND controller's re-initialisation on request. The channel's set-up, start
// and free are the card's bring-up (driver/controller/card_channel.h), which runs the channel's
// own steps and calls nothing through this table. The bring-up that makes the channel hands its
// table over (channel_create); a channel made without one (tests, benchmarks) has
// channel_owner_defaults, whose rules are described beside each slot. A table starts from the
// defaults and replaces what it implements, as the client's does (channel_client.h).
#pragma once

#include "driver/platform/os.h"

struct nand_dev;
struct velkor_request;

struct channel_owner_ops {
    // ---- Per request (at most DISPATCH_LEVEL)
    // Read recovery: run first on every retired request. 0 when it is not finished (it was
    // resubmitted or put on the Fail Q), non-zero when retirement goes on. Default: finished.
    int (*read_recovery_complete)(nand_dev* channel, velkor_request* request);
    // Asked on every Nth counted page read of an erase block: 2 refresh the block, 1 sample
    // this read, 0 nothing (the default).
    int (*read_count_policy)(nand_dev* channel, USHORT eb, ULONG64 read_count);
    // The read levels of the block's pads in `bank` (a byte per pad, 32 bytes); false for none
    // (the default).
    bool (*eb_pad_read_levels)(nand_dev* channel, USHORT eb, ULONG bank, CHAR* levels);
    // The read-threshold parameter word of a read at `level`, as a page read sends it for its
    // lanes at that level; all ones for none (the default).
    ULONG (*readlevel_word)(nand_dev* channel, LONG level);
    // The read levels: an erase block changed state (its erase count, write time or condition);
    // and the refresh of every die's default level once the blocks' headers are known.
    // Default: nothing.
    void (*readlevel_eb_update)(nand_dev* channel, USHORT eb);
    void (*readlevel_refresh_all)(nand_dev* channel);
    // The environment monitor's handler of an environment event word (voltage, thermal, power
    // cut); check_spurious is 1 from the completion rings. Default: the word is dropped.
    void (*env_interrupt)(nand_dev* channel, ULONG word, int check_spurious);
    // The erase-block map: a block in its map finished a request. Default: nothing.
    void (*mel_alert_leb)(nand_dev* channel, USHORT eb, int counters_set);
    // The watchdog's check of the card's bus (fails the channel when a register reads all
    // ones). Default: none.
    void (*check_lost_bus)(nand_dev* channel);
    // The card's sensor readings in tenths of a degree: the current one and the smallest
    // non-zero sample its cache holds. Default: 0 and 0 (no sensors).
    void (*sensor_readings)(nand_dev* channel, ULONG* now, ULONG* lowest);

    // ---- The NAND controller's re-initialisation on request (PASSIVE_LEVEL, channel_reinit)
    // Runs the controller's initialisation again on the quiesced channel. 0 or a negative errno
    // (the channel then fails). Default: 0, the geometry stays as it is.
    int (*nand_controller_init)(nand_dev* channel);

    // ---- The pad health pass (PASSIVE_LEVEL)
    // The levels in use and the table's levels of every pad of every die of `eb`, 30 bytes per
    // die (die x 30 + pad). Default: 0 everywhere.
    void (*readlevel_pads)(nand_dev* channel, USHORT eb, CHAR* levels, CHAR* table);
    // The levels the pass learned (laid out as above) become the block's. Default: nothing.
    void (*readlevel_learn)(nand_dev* channel, USHORT eb, const CHAR* levels, const CHAR* table);
    // The ageing speed at `celsius` relative to 40 C, times 10^6 (the temperature held to
    // 0..100). Default: 10^6.
    ULONG (*readlevel_age_factor)(nand_dev* channel, LONG celsius);
    // The NAND's temperature in degrees Celsius. Default: 40.
    LONG (*nand_temperature)(nand_dev* channel);
};

int owner_request_finished(nand_dev* channel, velkor_request* request);
int owner_no_read_count_policy(nand_dev* channel, USHORT eb, ULONG64 read_count);
bool owner_no_read_levels(nand_dev* channel, USHORT eb, ULONG bank, CHAR* levels);
void owner_no_eb_notice(nand_dev* channel, USHORT eb);
void owner_drop_env_word(nand_dev* channel, ULONG word, int check_spurious);
void owner_no_mel_alert(nand_dev* channel, USHORT eb, int counters_set);
void owner_no_step(nand_dev* channel);
int owner_step_done(nand_dev* channel);
void owner_no_sensors(nand_dev* channel, ULONG* now, ULONG* lowest);
void owner_no_pad_levels(nand_dev* channel, USHORT eb, CHAR* levels, CHAR* table);
void owner_no_level_learning(nand_dev* channel, USHORT eb, const CHAR* levels, const CHAR* table);
ULONG owner_no_level_word(nand_dev* channel, LONG level);
ULONG owner_steady_age_factor(nand_dev* channel, LONG celsius);
LONG owner_reference_temperature(nand_dev* channel);

inline constexpr channel_owner_ops channel_owner_defaults = {
    .read_recovery_complete = owner_request_finished,
    .read_count_policy = owner_no_read_count_policy,
    .eb_pad_read_levels = owner_no_read_levels,
    .readlevel_word = owner_no_level_word,
    .readlevel_eb_update = owner_no_eb_notice,
    .readlevel_refresh_all = owner_no_step,
    .env_interrupt = owner_drop_env_word,
    .mel_alert_leb = owner_no_mel_alert,
    .check_lost_bus = owner_no_step,
    .sensor_readings = owner_no_sensors,
    .nand_controller_init = owner_step_done,
    .readlevel_pads = owner_no_pad_levels,
    .readlevel_learn = owner_no_level_learning,
    .readlevel_age_factor = owner_steady_age_factor,
    .nand_temperature = owner_reference_temperature,
};
