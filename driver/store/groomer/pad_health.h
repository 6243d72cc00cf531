// The pad health pass the scanner runs over one closed erase block: for every bank it re-tunes
// the read level of the bank's pads, samples the pads' bit statistics, predicts from them
// whether each pad will still read after a day and after 90 days at the card's temperature, and
// marks the pads that will not (160: predicted to fail, 162: cannot be read). What it learns goes
// to the read-level tables and to the block's information (measured values, marks, the failed
// lane read recovery compares against).
//
// Sampling goes through a seam, a const operations table the context owns: the driver's own
// sends sample-pads requests through the request pipeline (pad_health_sampler.cpp); a test may
// give another. The pass runs on the scanner's thread at PASSIVE_LEVEL; the only shared state it
// writes under a lock is the pads' marks (the erase-block table's spin lock).
#pragma once

#include "driver/pipeline/ebinfo.h"
#include "driver/platform/os.h"

struct nand_dev;

constexpr ULONG PAD_HEALTH_PADS = EB_MAX_PADS;
constexpr ULONG PAD_HEALTH_LEVELS = EB_MAX_BANKS * EB_MAX_PADS;  // 8 banks x 30 pads
constexpr USHORT PAD_HEALTH_ABANDONED_LEB = 65535;
constexpr int PAD_HEALTH_ABANDONED = -4;
constexpr UCHAR PAD_MARK_PREDICTED = 160;   // predicted to fail within the retention horizon
constexpr UCHAR PAD_MARK_UNREADABLE = 162;  // could not be read
constexpr LONG EB_FLAG_NEEDS_CHECK = 0x2;   // eb_info flags: the block wants a thorough check
constexpr ULONG PAD_HEALTH_MEASURED_NONE = 65535;
// Margin check results.
constexpr int PAD_MARGIN_HEALTHY = 0;
constexpr int PAD_MARGIN_FEW_SAMPLES = 1;  // fails the 90-day prediction while little was seen
constexpr int PAD_MARGIN_TOO_HOT = 2;
constexpr int PAD_MARGIN_HARD = 3;         // beyond what the ECC corrects
constexpr int PAD_MARGIN_ONE_DAY = 4;      // fails after one more day
constexpr int PAD_MARGIN_NINETY_DAYS = 5;  // fails after one more day and 90 days
constexpr ULONG PAD_QUICK_WEIGHT = 2385;   // the quick check's allowance for its few pages (/1024)

struct pad_sample_query;
struct pad_sample_result;
struct pad_health_ops;
struct pad_health_policy;
struct pad_stats;
struct pad_health_figures;
struct pad_health_context;

// The driver's own: sample-pads requests through the pipeline, the read levels' temperature, the
// system time.
extern const pad_health_ops pad_health_driver_ops;

// The policy of a channel: its family's kind and pages per block, the shared thresholds.
void pad_health_policy_of(nand_dev* channel, pad_health_policy* out);

// Sets up a context on `channel` with `ops` (the driver's when NULL) and the channel's policy.
void pad_health_init(pad_health_context* context, nand_dev* channel, const pad_health_ops* ops, void* owner);
// Abandons the pass running on the context (from another thread): it stops at its next page.
void pad_health_abandon(pad_health_context* context);

// The pass over `eb`: 1 when a pad was marked or flagged, else 0 (also when abandoned or when
// the block cannot be passed). PASSIVE_LEVEL.
UCHAR pad_health_pass(pad_health_context* context, USHORT eb);

// ---- The steps of the pass (also for tests)

int pad_margin_check(pad_health_context* context, USHORT eb, const pad_stats* stats, ULONG weight, ULONG samples);
LONG pad_quick_check(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask);
LONG pad_full_check(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask, ULONG* out_marked, bool mark);
void pad_mark(nand_dev* channel, USHORT eb, ULONG bank, ULONG pad, UCHAR mark);
int pad_stats_collect(pad_health_context* context, USHORT eb, ULONG bank, ULONG mode, const CHAR* levels,
                      pad_stats* out, ULONG* out_failed);
void pad_stats_finish(pad_stats* stats);
int bank_level_calibrate(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask);
int pad_level_sweep(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask, ULONG failing);
int pad_level_balance(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask, ULONG failing);
// The NAND model's error ratio at age `at` (seconds at 40 C) of a pad whose ratio is `ppm` at
// age `now`: errors grow linearly with age over the policy's retention scale.
ULONG64 nand_model_predict(const pad_health_policy* policy, ULONG ppm, ULONG64 now, ULONG64 at);
// The pages a collection of mode 0, 1 or 2 samples, in order, into `out` (room for 2^page_bits):
// their count.
ULONG pad_sample_pages(pad_health_context* context, ULONG mode, USHORT* out, ULONG room);

// ---- Records

// One sample of one page of one bank, every pad of the bank read at its own level.
struct pad_sample_query {
    USHORT eb;
    ULONG bank;
    ULONG page;          // the page within the block (a row of the bank)
    ULONG planes;        // the planes read (bit = plane); 0: every plane
    const CHAR* levels;  // per pad of the bank (PAD_HEALTH_PADS)
};

// Per pad: its counted bits (0xFFFFFFFF: the pad failed to read) and the sub-count (the bits
// read too low); the failure mask: pads that reported errors the ECC had trouble with.
struct pad_sample_result {
    ULONG total[PAD_HEALTH_PADS];
    ULONG sub[PAD_HEALTH_PADS];
    ULONG failed_mask;
    ULONG bits_read;  // per pad, over the planes read
};

// The pass's outside world. `sample`: 0, PAV_UNCORRECTABLE (a normal result), PAV_ERASED_MEDIA
// (the page holds nothing) or an error. `temperature`: degrees Celsius. `now`: Unix seconds.
struct pad_health_ops {
    int (*sample)(void* owner, nand_dev* channel, const pad_sample_query* query, pad_sample_result* out);
    LONG (*temperature)(void* owner, nand_dev* channel);
    ULONG (*now)(void* owner);
};

// The family's values the pass works with. Levels are the read-level tables' signed levels;
// thresholds are in parts per million of the bits read.
struct pad_health_policy {
    ULONG nand_kind;              // 5: the ONFi families' page skips
    ULONG page_bits;              // pages per block = 2^page_bits
    ULONG mark_threshold_count;   // samples below which a failing prediction marks at once
    ULONG thorough_sample_count;  // samples from which a bank gets the full check
    ULONG correctable_ppm;
    ULONG hard_ppm;
    LONG calibrate_low, calibrate_high, calibrate_step;
    LONG sweep_step, sweep_low, sweep_high;
    ULONG strategy;  // 1: sweep, other: balance
    LONG level_lowest, level_highest;
    ULONG balance_min_ppm;  // pads below this ratio are balanced enough
    ULONG retention_scale_s;  // the NAND model's error growth: x(scale + t) / (scale + now)
    const USHORT* pages;      // optional page list for mode 2
    ULONG page_count;
};

// Per pad, reset per collection.
struct pad_stats {
    ULONG samples;
    ULONG class2_rest;
    ULONG class2_sub;
    ULONG class2_pages;
    ULONG total;
    ULONG bits_read;
    ULONG ratio;   // ppm
    ULONG spread;  // ppm
};

// What the passes did, for kinfo.
struct pad_health_figures {
    ULONG64 passes;
    ULONG64 abandoned;
    ULONG64 samples;  // sample requests
    ULONG64 marked_predicted;
    ULONG64 marked_unreadable;
    ULONG64 too_hot;
    ULONG64 level_searches;
    ULONG last_duration_ms;
};

struct pad_health_context {
    nand_dev* channel;
    const pad_health_ops* ops;
    void* owner;
    pad_health_policy policy;
    volatile LONG leb;  // the block being passed; PAD_HEALTH_ABANDONED_LEB after an abandon
    ULONG duration_ms;
    CHAR offsets[PAD_HEALTH_LEVELS];  // the table's levels the learned ones are relative to
    CHAR levels[PAD_HEALTH_LEVELS];   // in use, bank x 30 + pad
    USHORT generator;
    UCHAR skip_quick;
    UCHAR thorough;
    pad_stats stats[PAD_HEALTH_PADS];
    pad_stats compare[PAD_HEALTH_PADS];
    pad_health_figures figures;  // added to with interlocked operations
};
