// The card's health poll thread ("%s-smp" with the card's name) and the environment work it
// schedules: every 20 ms a tick; every 100 ms the power and controller temperature readings, the
// power budget's credit and the throttle register (CSR 0x1010); every second the three sensor sets,
// thermal monitoring (thermal.h), the fan check, the throttle statistics' one-minute averages and
// the endurance report to the management processor (command 43); and on every tick the PCIe
// counter snapshots, the activity indicators (on the power-monitor master), the "smp/sensors"
// kinfo node and the report of single-event upsets (with the upset address text of CSR 0x1344).
//
// The record (card_health) hangs on the card record from the channel's first set-up to the card's
// release. The thread is its only writer of the thermal state, the credit, the throttle shadow
// and the statistics; readers (kinfo, the control interface) read them unlocked. The stop
// handshake: the stop flag under the thread lock, then a wait in 100 ms steps until the thread
// cleared the channel's PIPE_SMP_RUNNING bit.
#pragma once

#include "driver/controller/thermal.h"
#include "driver/platform/os.h"
#include "driver/platform/sync.h"

struct nand_dev;
struct pipeline_device;
struct kinfo_node;

constexpr UCHAR PMP_CMD_ENDURANCE = 43;
constexpr ULONG THROTTLE_ENABLE = 0x80000000u;
constexpr ULONG MOVING_AVERAGE_SLOTS = 60;
constexpr ULONG HEALTH_STATUS_POWER_LIMITED = 0x10;  // the card's status word
constexpr ULONG HEALTH_CAUSE_POWER_LIMIT = 16;

struct moving_average;
struct throttle_statistics;
struct seu_text_parser;
struct card_health;

// ---- Interface

// The card's record, made at the channel's first set-up (NULL: none, no memory); freed at release.
card_health* health_of(const pipeline_device* card);
int health_create(pipeline_device* card);
void health_free(pipeline_device* card);

// The channel's monitors at set-up: the record, the PCIe power monitor and thermal monitoring.
// PASSIVE_LEVEL.
void health_monitors_setup(nand_dev* channel);
// Zeroes CSR 0x1380, clears the power smoothing and the credit, decides whether the card runs
// uncapped and logs the power monitor's state.
void pcie_power_monitor_setup(nand_dev* channel);

// Start: the running bit, then the thread; a thread that cannot be made clears the bit again
// (logged), so a stop does not wait for it. Stop: idempotent, waits until the thread has ended.
// PASSIVE_LEVEL.
void smp_thread_start(nand_dev* channel);
void smp_thread_stop(nand_dev* channel);
// One tick of the thread at up-time `now_us` (tests run it by hand). PASSIVE_LEVEL.
void smp_tick(nand_dev* channel, ULONG64 now_us);

// The "smp" directory: allowed while the card's kinfo directory is published; removing it (when
// the card's directory goes, or the thread ends) waits for a creation under way. PASSIVE_LEVEL.
void health_kinfo_publish(pipeline_device* card, bool published);

// Power-limit status and its credit step (every 100 ms); the throttle register (every 100 ms)
// and the averages (every second).
void power_limit_status(nand_dev* channel);
bool power_credit_step(nand_dev* channel);
void throttle_register_update(nand_dev* channel);
void throttle_averages_update(nand_dev* channel);
// The fan check and the endurance report (every second).
void fan_check(nand_dev* channel, ULONG64 now_us);
void endurance_report(nand_dev* channel);
// The SEU report: the three counters exchanged with 0; when any was set, the address text
// (capability bit 19) and the media event log's counts event.
void seu_report(nand_dev* channel);

// Throttle value v scaled to thousandths of a percent: min(v, 31744) x 100000 / 31744.
ULONG64 throttle_scaled(ULONG64 value);
// Replaces the oldest slot and returns the window's average (a size of 0 keeps the sum).
ULONG64 moving_average_add(moving_average* window, ULONG64 value);
// Feeds one character of the SEU address text: at a completed line, logs what the lines so far
// make. `name` is the card's.
void seu_text_feed(seu_text_parser* parser, const char* name, char c);
// The remaining-life percentage of the endurance report: 100 - (written x 100 + rated / 2) /
// rated when rated > written, else 0 (rated 0: 0).
UCHAR endurance_remaining_percent(ULONG64 written, ULONG64 rated);

// ---- Records

// A one-minute window: `size` slots, the running sum with 15 fraction bits.
struct moving_average {
    ULONG64* slots;
    ULONG size;
    ULONG fraction_bits;
    ULONG next;
    ULONG64 sum;
};

// Throttle statistics; sums add values scaled to thousandths of a percent of full throttling.
struct throttle_statistics {
    ULONG64 combined_count, combined_sum;
    ULONG64 thermal_count, thermal_count_total, thermal_sum, thermal_last_unix;
    ULONG64 power_limit_events, power_limit_last_unix;
    ULONG64 power_count, power_sum;
};

// The SEU address text's line parser (CSR 0x1344): lines of at most 11 characters, judged by
// their first two letters.
struct seu_text_parser {
    char line[12];
    ULONG length;
    ULONG state;  // 0: waiting for "PA", 1: for "LA", 2: for "WD"
    char parts[2][12];
};

struct card_health {
    pipeline_device* card;
    thermal_state thermal;

    // Thread control.
    kpav_spinlock thread_lock;
    kpav_cv thread_wait;   // the thread's 20 ms wait; a stop wakes it
    kpav_cv stopped;       // the stopper's wait for the running bit to clear
    UCHAR stop;
    UCHAR started;
    volatile LONG ticks;   // ticks run since the thread started

    // Schedule (microseconds of up-time).
    ULONG64 last_100ms_us, last_1s_us, last_endurance_us, last_indicators_us;

    // Power budget.
    smoothed_reading power;  // milliwatts
    LONG credit;             // 0 .. 31744
    ULONG uncapped;
    ULONG throttle_shadow;   // the last value written to CSR 0x1010
    ULONG status_word;       // HEALTH_STATUS_POWER_LIMITED while power-limited
    struct {
        ULONG code;          // HEALTH_CAUSE_POWER_LIMIT, or 0
        ULONG64 time_unix;
        ULONG power_mw;
        LONG throttle_point_mw;
    } cause;

    throttle_statistics stats;
    moving_average windows[3];  // combined, thermal, power
    ULONG64 window_slots[3][MOVING_AVERAGE_SLOTS];

    ULONG min_fan_rpm;  // 0: no check
    ULONG64 fan_warning_us;
    ULONG64 endurance_sent;  // the bytes-written value last reported
    ULONG64 activity_bytes_written, activity_bytes_read, activity_erases;
    seu_text_parser seu;
    ULONG64 seu_totals[3];  // single-bit, fatal, multi-bit upsets reported since the record was made

    // kinfo: the "smp" directory (the thread's; made while the card's directory is published,
    // under kinfo_mutex), and the card's "velkor" nodes (card_kinfo.h).
    FAST_MUTEX kinfo_mutex;
    BOOLEAN kinfo_published;
    kinfo_node* smp_dir;
    kinfo_node* velkor_dir;
    kinfo_node* power_dir;
    kinfo_node* mem_stats_dir;
    ULONG64 ecc_base[3];  // the interval-ecc node's base
};
