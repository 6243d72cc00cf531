// The pad health pass (pad_health.h): calibration, the quick and full checks, the statistics and
// the NAND model's prediction, the level searches and the marks.
#include "driver/store/groomer/pad_health.h"

#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_media.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"

namespace {

// Seconds in a day; also stands in as the age of a block whose erase time lies in the future.
constexpr ULONG seconds_per_day = 86400;
// 90 × 86,400 s, the longer retention horizon the margin check predicts over.
constexpr ULONG ninety_days = 7776000;
constexpr ULONG write_epoch = 0x49EF6F00;  // 2009-04-22 19:24:48 UTC
// Pages a mode-1 collection draws from the generator.
constexpr ULONG quick_pages = 16;
// Pages drawn from the generator when mode is neither 0, 1, nor 2 with a page list.
constexpr ULONG listed_pages = 64;
// Caps page_bits, so at most 4,096 pages per block and every page index fits the USHORT page
// lists.
constexpr ULONG max_page_bits = 12;

// Counts set bits; calibration uses it to count the failing pads of a mask.
ULONG popcount(ULONG v) { return (ULONG)__builtin_popcount(v); }

// A zero bank count is read as one bank, and the result is capped at EB_MAX_BANKS so bank indexes
// stay inside bank_reads, banks[] and the bank rows of context->levels.
ULONG banks_of(const nand_dev* channel) {
    ULONG banks = channel->geometry.banks != 0 ? channel->geometry.banks : 1;
    return banks < EB_MAX_BANKS ? banks : EB_MAX_BANKS;
}

// Prefers total_pads and falls back to pads, capped at PAD_HEALTH_PADS so every per-pad loop stays
// inside the 30-entry arrays.
ULONG pads_of(const nand_dev* channel) {
    ULONG pads = channel->geometry.total_pads != 0 ? channel->geometry.total_pads : channel->geometry.pads;
    return pads < PAD_HEALTH_PADS ? pads : PAD_HEALTH_PADS;
}

ULONG planes_of(const nand_dev* channel) { return channel->geometry.planes != 0 ? channel->geometry.planes : 1; }

// pad_health_abandon swaps PAD_HEALTH_ABANDONED_LEB into leb from another thread; the pass tests
// this between pages and calibration trials and stops once leb no longer names its block.
bool abandoned(const pad_health_context* context, USHORT eb) { return (USHORT)ReadNoFence(&context->leb) != eb; }

// The bank's row in the flat levels array: bank 2 starts at entry 60.
CHAR* bank_levels(pad_health_context* context, ULONG bank) { return context->levels + bank * PAD_HEALTH_PADS; }

// Writes every one of the PAD_HEALTH_PADS entries, including pads past the channel's own count.
void set_all(CHAR* levels, LONG level) {
    for (ULONG p = 0; p < PAD_HEALTH_PADS; p++) {
        levels[p] = (CHAR)level;
    }
}

// The pads of the bank the pass looks at: those of the block's mask within the bank's pads.
ULONG bank_mask(nand_dev* channel, const eb_info* info, ULONG bank) {
    ULONG pads = pads_of(channel);
    // Shifting a 32-bit 1 by 32 is undefined, hence the separate all-ones case; with 20 pads the
    // mask is 0xFFFFF.
    ULONG all = pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1;
    return info->banks[bank].raw_mask & all;
}

// An empty mask yields level 0 without calling pad_mask_median.
LONG median_level(ULONG mask, const CHAR* levels) { return mask != 0 ? pad_mask_median(mask, levels) : 0; }

// Floor of the square root by binary search; for v = 10 the search settles on 3, since 9 ≤ 10 <
// 16.
ULONG64 isqrt128(unsigned __int128 v) {
    if (v == 0) {
        return 0;
    }
    ULONG64 lo = 0;
    ULONG64 hi = 0xFFFFFFFFull;  // the root of anything below 2^64 fits 32 bits
    unsigned __int128 top = (unsigned __int128)1 << 64;
    // Values from 2^64 up can have roots above 32 bits, so the search widens to the full 64-bit
    // range.
    if (v >= top) {
        hi = 0xFFFFFFFFFFFFFFFFull;
    }
    while (lo < hi) {
        // Rounding mid up guarantees progress when lo = mid: with lo = hi − 1, mid is hi.
        ULONG64 mid = lo + (hi - lo + 1) / 2;
        // The square is formed in 128 bits because mid can reach 2^64 − 1.
        if ((unsigned __int128)mid * mid <= v) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// The age of the block's data in seconds (its erase time stands for the time it was written).
LONG64 block_age(pad_health_context* context, const eb_info* info) {
    // Negative when the clock reads earlier than the recorded erase time; pad_margin_check
    // replaces such an age with one day.
    ULONG now = context->ops->now(context->owner);
    return (LONG64)now - (LONG64)info->erase_time;
}

// Scales elapsed seconds by the read-level tables' age factor for celsius, in millionths: factor
// 1,500,000 turns 86,400 s into 129,600. The result saturates at 0xFFFFFFFF.
ULONG weighted(pad_health_context* context, ULONG64 elapsed, LONG celsius) {
    ULONG factor = context->channel->owner->readlevel_age_factor(context->channel, celsius);
    ULONG64 age = (ULONG64)factor * elapsed / 1000000u;
    return age > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)age;
}

// Interlocked, so readers of the figures can see the counts without taking a lock.
void figure_add(ULONG64* figure, ULONG64 n) { InterlockedExchangeAdd64((volatile LONG64*)figure, (LONG64)n); }

// The next value of the page generator, for 2^k pages per block.
USHORT generator_next(pad_health_context* context, ULONG k) {
    ULONG a = 0;
    ULONG c = 0;
    if (k == 8) {
        a = 193;
        c = 97;
    } else if (k == 9) {
        a = 273;
        c = 399;
    } else {
        // Other sizes have no generator of their own: any full-period one serves (odd c, a = 1
        // mod 4), so the 16 pages differ.
        a = 5;
        c = 1;
    }
    // With k = 0 the mask is 0 and every page produced is page 0.
    ULONG mask = (1u << k) - 1;
    context->generator = (USHORT)(((ULONG)context->generator * a + c) & mask);
    return context->generator;
}

// Only policies of nand_kind 5 skip pages. Pages go in pairs (page / 2), so pages 2–3, 504–505 and
// every page from 508 up are left out.
bool skipped(const pad_health_policy* policy, ULONG page) {
    if (policy->nand_kind != 5) {
        return false;
    }
    ULONG h = page / 2;
    return h == 1 || h == 252 || h >= 254;
}

// Writes each masked pad's ratio (its low 16 bits) into every plane slot of the bank in detail[],
// and PAD_HEALTH_MEASURED_NONE for pads outside the mask. The layout is (bank × planes + plane) ×
// pads + pad: bank 1, plane 1, pad 3 with 2 planes and 20 pads is slot 63. Slots past
// EB_PAD_INDEXES are dropped.
void store_measured(nand_dev* channel, USHORT eb, ULONG bank, ULONG mask, const pad_stats* stats) {
    eb_table* table = ebinfo_table(channel);
    eb_info* info = ebinfo_get(channel, eb);
    if (table == nullptr || info == nullptr) {
        return;
    }
    const ULONG planes = planes_of(channel);
    const ULONG pads = table->geometry.total_pads != 0 ? table->geometry.total_pads : pads_of(channel);
    for (ULONG pad = 0; pad < pads_of(channel); pad++) {
        USHORT value = (mask >> pad & 1) != 0 ? (USHORT)(stats[pad].ratio & 0xFFFF) : (USHORT)PAD_HEALTH_MEASURED_NONE;
        for (ULONG plane = 0; plane < planes; plane++) {
            ULONG index = (bank * planes + plane) * pads + pad;
            if (index < EB_PAD_INDEXES) {
                info->detail[index] = value;
            }
        }
    }
}

ULONG bank_samples(const eb_info* info, ULONG bank) {
    // A count read below zero is treated as no samples; the result is compared against
    // mark_threshold_count and thorough_sample_count.
    LONG n = ReadNoFence(&info->bank_reads[bank]);
    return n > 0 ? (ULONG)n : 0;
}

// The levels of the bank's pads (all 30 set) from the context into the read-level tables.
void store_levels(pad_health_context* context, USHORT eb) {
    // The whole levels array with its offsets goes to the tables, every bank's row, not only the
    // bank just searched.
    context->channel->owner->readlevel_learn(context->channel, eb, context->levels, context->offsets);
}

}  // namespace

// ---- Set-up

void pad_health_policy_of(nand_dev* channel, pad_health_policy* out) {
    PAGED_CODE();
    // Zeroing leaves pages NULL and page_count 0, so mode 2 falls back to generator pages until a
    // list is supplied.
    RtlZeroMemory(out, sizeof *out);
    const nand_media_policy* policy = channel->iface.policy;
    out->nand_kind = policy != nullptr ? policy->key : 0;
    ULONG rows = channel->geometry.rows_per_eb != 0 ? channel->geometry.rows_per_eb : 1;
    ULONG bits = 0;
    // page_bits becomes floor(log2(rows)) capped at 12: 256 rows give 8, 300 rows also give 8, and
    // 0 rows (read as 1) give 0.
    while (bits < max_page_bits && (1u << (bits + 1)) <= rows) {
        bits++;
    }
    out->page_bits = bits;
    // The card's ECC corrects about 4,500 ppm of a page; a pad is in trouble from 3,000 ppm on.
    out->correctable_ppm = 3000;
    out->hard_ppm = 4500;
    out->mark_threshold_count = 1000;
    out->thorough_sample_count = 100000;
    // Calibration covers −40 to 8 in steps of 6: (48 / 6) + 2 = 10 trials, counting the one at the
    // current median.
    out->calibrate_low = -40;
    out->calibrate_high = 8;
    out->calibrate_step = 6;
    // The sweep tries base − 12 to base + 12 in steps of 2, which is 13 levels.
    out->sweep_step = 2;
    out->sweep_low = -12;
    out->sweep_high = 12;
    out->strategy = 1;
    out->level_lowest = -50;
    out->level_highest = 50;
    out->balance_min_ppm = 500;
    // 30 days = 2,592,000 s, the model's growth scale.
    out->retention_scale_s = 30 * seconds_per_day;
}

void pad_health_init(pad_health_context* context, nand_dev* channel, const pad_health_ops* ops, void* owner) {
    PAGED_CODE();
    // Zeroing starts the page generator at 0, the figures at 0, and leaves skip_quick and thorough
    // off.
    RtlZeroMemory(context, sizeof *context);
    context->channel = channel;
    context->ops = ops != nullptr ? ops : &pad_health_driver_ops;
    context->owner = owner;
    pad_health_policy_of(channel, &context->policy);
    // No block is being passed until pad_health_pass stores one.
    context->leb = PAD_HEALTH_ABANDONED_LEB;
}

void pad_health_abandon(pad_health_context* context) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The running pass notices at its next page boundary or calibration trial; a context with no
    // pass running already holds this value.
    InterlockedExchange(&context->leb, PAD_HEALTH_ABANDONED_LEB);
}

// ---- Statistics

ULONG pad_sample_pages(pad_health_context* context, ULONG mode, USHORT* out, ULONG room) {
    PAGED_CODE();
    const pad_health_policy& p = context->policy;
    const ULONG k = p.page_bits;
    const ULONG pages = 1u << k;
    ULONG n = 0;
    auto add = [&](ULONG page) {
        if (!skipped(&p, page) && n < room) {
            out[n++] = (USHORT)page;
        }
    };
    if (mode == 0) {
        for (ULONG page = 0; page < pages; page++) {
            add(page);
        }
    } else if (mode == 2 && p.pages != nullptr && p.page_count != 0) {
        for (ULONG i = 0; i < p.page_count; i++) {
            if (p.pages[i] < pages) {
                add(p.pages[i]);
            }
        }
    } else {
        ULONG count = mode == 1 ? quick_pages : listed_pages;
        for (ULONG i = 0; i < count; i++) {
            add(generator_next(context, k));
        }
    }
    return n;
}

// The ratio is a Beta posterior mean with one error and 9,999 good bits as prior: total 90 of
// 1,000,000 bits gives a = 91, b = 1,009,909, ratio = 91·10^6 / 1,010,000 = 90 ppm. A pad sampled
// with no errors and no bits gets 100 ppm. Pads without samples keep ratio and spread at 0.
void pad_stats_finish(pad_stats* stats) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG pad = 0; pad < PAD_HEALTH_PADS; pad++) {
        pad_stats& s = stats[pad];
        if (s.samples == 0) {
            continue;
        }
        ULONG64 a = (ULONG64)s.total + 1;
        // A bits_read below total is clamped to zero good bits rather than wrapping.
        ULONG64 b = (s.bits_read >= s.total ? (ULONG64)s.bits_read - s.total : 0) + 9999;
        s.ratio = (ULONG)(a * 1000000u / (a + b));
        // The mean's standard deviation of a Beta(a, b): a x b x 10^12 overflows 64 bits once
        // a x b passes 1.8 x 10^7, so the whole quotient is taken in 128 bits.
        unsigned __int128 n = (unsigned __int128)a * b * 1000000000000ull;
        unsigned __int128 d = (unsigned __int128)(a + b) * (a + b) * (a + b + 1);
        s.spread = (ULONG)isqrt128(n / d);
    }
}

namespace {
int collect_pages(pad_health_context* context, USHORT eb, ULONG bank, const CHAR* levels, const USHORT* pages,
                  ULONG count, pad_stats* out, ULONG* out_failed);
}  // namespace

int pad_stats_collect(pad_health_context* context, USHORT eb, ULONG bank, ULONG mode, const CHAR* levels,
                      pad_stats* out, ULONG* out_failed) {
    PAGED_CODE();
    nand_dev* channel = context->channel;
    // The outputs are cleared before validation, so a caller sees empty stats and no failed pads
    // on every error return.
    RtlZeroMemory(out, sizeof(pad_stats) * PAD_HEALTH_PADS);
    *out_failed = 0;
    const eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr || bank >= banks_of(channel)) {
        return -KPAV_EINVAL;
    }
    const ULONG room = 1u << context->policy.page_bits;
    // Sized for every page of the block, the most mode 0 can produce.
    auto* pages = (USHORT*)kpav_alloc(room * sizeof(USHORT), KPAV_TAG_VML);
    if (pages == nullptr) {
        return -KPAV_ENOMEM;
    }
    // pad_sample_pages fills the buffer while the arguments are evaluated, before collect_pages
    // reads it.
    int rc = collect_pages(context, eb, bank, levels, pages, pad_sample_pages(context, mode, pages, room), out,
                           out_failed);
    kpav_free(pages, KPAV_TAG_VML);
    if (rc == 0) {
        // Only a complete collection gets ratios; after an error or abandon the ratios stay 0.
        pad_stats_finish(out);
    }
    return rc;
}

namespace {

// One sample request for each page and each plane, every pad at its level.
int collect_pages(pad_health_context* context, USHORT eb, ULONG bank, const CHAR* levels, const USHORT* pages,
                  ULONG count, pad_stats* out, ULONG* out_failed) {
    PAGED_CODE();
    nand_dev* channel = context->channel;
    for (ULONG i = 0; i < count; i++) {
        ULONG cls = 0;
        page_class(channel, pages[i], &cls);
        for (ULONG plane = 0; plane < planes_of(channel); plane++) {
            pad_sample_query query{eb, bank, pages[i], 1u << plane, levels};
            pad_sample_result result;
            RtlZeroMemory(&result, sizeof result);
            int rc = context->ops->sample(context->owner, channel, &query, &result);
            figure_add(&context->figures.samples, 1);
            if (rc != 0 && rc != PAV_UNCORRECTABLE && rc != PAV_ERASED_MEDIA) {
                return rc;
            }
            if (rc == PAV_ERASED_MEDIA) {
                continue;
            }
            for (ULONG pad = 0; pad < pads_of(channel); pad++) {
                pad_stats& s = out[pad];
                if (result.total[pad] == 0xFFFFFFFFu) {
                    *out_failed |= 1u << pad;
                    continue;
                }
                s.samples++;
                s.total += result.total[pad];
                s.bits_read += result.bits_read;
                if (cls == 2) {
                    ULONG sub = result.sub[pad] < result.total[pad] ? result.sub[pad] : result.total[pad];
                    s.class2_sub += sub;
                    s.class2_rest += result.total[pad] - sub;
                    s.class2_pages++;
                }
            }
        }
        if (abandoned(context, eb)) {
            return PAD_HEALTH_ABANDONED;
        }
    }
    return 0;
}

}  // namespace

// ---- The NAND model and the margin

ULONG64 nand_model_predict(const pad_health_policy* policy, ULONG ppm, ULONG64 now, ULONG64 at) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG64 scale = policy->retention_scale_s != 0 ? policy->retention_scale_s : 1;
    if (at <= now) {
        return ppm;
    }
    // The product is formed in 128 bits because ppm × (scale + at) can pass 64 bits.
    return (ULONG64)((unsigned __int128)ppm * (scale + at) / (scale + now));
}

int pad_margin_check(pad_health_context* context, USHORT eb, const pad_stats* stats, ULONG weight, ULONG samples) {
    PAGED_CODE();
    nand_dev* channel = context->channel;
    const pad_health_policy& p = context->policy;
    eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        // A block without information is reported healthy.
        return PAD_MARGIN_HEALTHY;
    }
    LONG64 age = block_age(context, info);
    if (age < 0) {
        age = seconds_per_day;
    }
    // Adds weight/1024 of the ratio: the quick weight 2385 turns 900 ppm into 900 + 2,096 = 2,996
    // ppm, while the full check passes 0 and keeps the ratio.
    ULONG64 errors = (ULONG64)stats->ratio * weight / 1024 + stats->ratio;
    ULONG errors_ppm = errors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)errors;
    LONG celsius = context->ops->temperature(context->owner, channel);
    ULONG drift = weighted(context, (ULONG64)age, celsius);
    // First test: the error ratio 90 weighted days after the current weighted age.
    ULONG64 prediction = nand_model_predict(&p, errors_ppm, drift, (ULONG64)drift + ninety_days);
    if (prediction > p.correctable_ppm) {
        // Fewer samples than the threshold end the check here; otherwise the block is flagged for
        // a thorough check and the tests go on.
        if (samples < p.mark_threshold_count) {
            return PAD_MARGIN_FEW_SAMPLES;
        }
        InterlockedOr(&info->flags, EB_FLAG_NEEDS_CHECK);
    }
    if (celsius > 100) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 24576, "Unlikely temperature from card: %d C\n", celsius);
    }
    // The factor is taken at no more than 100 C, whereas the weighted age above used the unclamped
    // reading.
    ULONG factor = channel->owner->readlevel_age_factor(channel, celsius > 100 ? 100 : celsius);
    // With integer division 86,400 / age > 3 holds for ages up to 21,600 s (6 hours). Such young
    // blocks are predicted one weighted day ahead, and that prediction replaces the 90-day one for
    // the hard test below.
    if (age >= 2 && age < seconds_per_day && seconds_per_day / age > 3) {
        ULONG64 day = (ULONG64)factor * seconds_per_day / 1000000u;
        prediction = nand_model_predict(&p, errors_ppm, drift, (ULONG64)drift + day);
        if (prediction > p.correctable_ppm) {
            return PAD_MARGIN_TOO_HOT;
        }
    }
    if (prediction > p.hard_ppm) {
        return PAD_MARGIN_HARD;
    }
    // `later` is the weighted age one day from now, so the last two tests predict at one day and
    // at one day plus 90 days.
    ULONG later = weighted(context, (ULONG64)age + seconds_per_day, celsius);
    if (nand_model_predict(&p, errors_ppm, drift, later) > p.correctable_ppm) {
        return PAD_MARGIN_ONE_DAY;
    }
    if (nand_model_predict(&p, errors_ppm, drift, (ULONG64)later + ninety_days) > p.correctable_ppm) {
        return PAD_MARGIN_NINETY_DAYS;
    }
    return PAD_MARGIN_HEALTHY;
}

// ---- Marks

void pad_mark(nand_dev* channel, USHORT eb, ULONG bank, ULONG pad, UCHAR mark) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    eb_info* info = ebinfo_get(channel, eb);
    if (table == nullptr || info == nullptr || bank >= EB_MAX_BANKS) {
        return;
    }
    const ULONG planes = table->geometry.planes != 0 ? table->geometry.planes : 1;
    const ULONG pads = table->geometry.total_pads;
    for (ULONG plane = 0; plane < planes; plane++) {
        // Raises the mark byte (the larger one stays), sets the marked bit and counts the mark
        // per die, under the table's lock.
        ebinfo_record_pad_error(channel, eb, (bank * planes + plane) * pads + pad, mark);
    }
    // Read recovery tries a suspect pad only where it differs from the one recorded here: an
    // unreadable pad is that pad; a predicted one only while nothing worse is recorded.
    if (mark == PAD_MARK_UNREADABLE || ReadNoFence(&info->failed_lane[bank]) < 0) {
        InterlockedExchange(&info->failed_lane[bank], (LONG)pad);
    }
}

// ---- The checks

LONG pad_quick_check(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask) {
    PAGED_CODE();
    nand_dev* channel = context->channel;
    ULONG failed = 0;
    int rc = pad_stats_collect(context, eb, bank, 1, bank_levels(context, bank), context->stats, &failed);
    if (rc != 0) {
        return rc == PAD_HEALTH_ABANDONED ? PAD_HEALTH_ABANDONED : -1;
    }
    store_measured(channel, eb, bank, mask, context->stats);
    const eb_info* info = ebinfo_get(channel, eb);
    ULONG samples = info != nullptr ? bank_samples(info, bank) : 0;
    // Unreadable pads within the mask start the result and skip the margin check.
    ULONG result = failed & mask;
    for (ULONG pad = 0; pad < pads_of(channel); pad++) {
        if ((mask >> pad & 1) == 0 || (result >> pad & 1) != 0) {
            continue;
        }
        if (pad_margin_check(context, eb, &context->stats[pad], PAD_QUICK_WEIGHT, samples) != PAD_MARGIN_HEALTHY) {
            result |= 1u << pad;
        }
    }
    return (LONG)(result & 0x7FFFFFFF);
}

// Samples every page and checks margins unweighted. With `mark`, unreadable pads are marked 162
// and reported only through out_marked, and few-sample failures are marked 160 and reported in
// both. Without `mark`, unreadable pads land in the result. out_marked is only ORed into, so the
// caller zeroes it.
LONG pad_full_check(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask, ULONG* out_marked, bool mark) {
    PAGED_CODE();
    nand_dev* channel = context->channel;
    ULONG failed = 0;
    int rc = pad_stats_collect(context, eb, bank, 0, bank_levels(context, bank), context->stats, &failed);
    if (rc != 0) {
        return rc == PAD_HEALTH_ABANDONED ? PAD_HEALTH_ABANDONED : -1;
    }
    store_measured(channel, eb, bank, mask, context->stats);
    const eb_info* info = ebinfo_get(channel, eb);
    ULONG samples = info != nullptr ? bank_samples(info, bank) : 0;
    ULONG result = 0;
    for (ULONG pad = 0; pad < pads_of(channel); pad++) {
        if ((mask >> pad & 1) == 0) {
            continue;
        }
        if ((failed >> pad & 1) != 0) {
            if (mark) {
                pad_mark(channel, eb, bank, pad, PAD_MARK_UNREADABLE);
                figure_add(&context->figures.marked_unreadable, 1);
                *out_marked |= 1u << pad;
            } else {
                result |= 1u << pad;
            }
            continue;
        }
        int margin = pad_margin_check(context, eb, &context->stats[pad], 0, samples);
        if (margin == PAD_MARGIN_FEW_SAMPLES && mark) {
            pad_mark(channel, eb, bank, pad, PAD_MARK_PREDICTED);
            figure_add(&context->figures.marked_predicted, 1);
            *out_marked |= 1u << pad;
        } else if (margin == PAD_MARGIN_TOO_HOT) {
            LONG celsius = context->ops->temperature(context->owner, channel);
            kpav_print(KPAV_CLASS_ERROR, "%s: LEB %4u pad %2u bank %d too weak to operate at %dC\n",
                       nand_dev_name(channel), (ULONG)eb, pad, (int)bank, celsius);
            kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 14340, "Too hot to ensure NAND reliability at %dC.\n",
                        celsius);
            figure_add(&context->figures.too_hot, 1);
        }
        if (margin != PAD_MARGIN_HEALTHY) {
            result |= 1u << pad;
        }
    }
    return (LONG)(result & 0x7FFFFFFF);
}

// ---- Level searches

int bank_level_calibrate(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask) {
    PAGED_CODE();
    const pad_health_policy& p = context->policy;
    CHAR* levels = bank_levels(context, bank);
    const LONG step = p.calibrate_step > 0 ? p.calibrate_step : 1;
    const LONG mid = (p.calibrate_low + p.calibrate_high) / 2;
    const LONG trials = p.calibrate_high >= p.calibrate_low ? (p.calibrate_high - p.calibrate_low) / step + 2 : 1;
    const LONG first = median_level(mask != 0 ? mask : 1, levels);
    LONG best_level = first;
    ULONG best_count = PAD_HEALTH_PADS;
    USHORT page = 0;
    // Draws one generator page and advances the generator; if that page is skipped, page stays 0.
    pad_sample_pages(context, 1, &page, 1);
    CHAR trial[PAD_HEALTH_PADS];
    for (LONG t = 0; t < trials; t++) {
        LONG level = first;
        if (t > 0) {
            LONG j = t - 1;
            // j = 0, 1, 2, 3, 4 gives s = 0, 1, −1, 2, −2.
            LONG s = (j & 1) != 0 ? (j + 1) / 2 : -(j / 2);
            level = mid + step * s;
        }
        set_all(trial, level);
        // Planes 0 reads every plane.
        pad_sample_query query{eb, bank, page, 0, trial};
        pad_sample_result result;
        RtlZeroMemory(&result, sizeof result);
        int rc = context->ops->sample(context->owner, context->channel, &query, &result);
        figure_add(&context->figures.samples, 1);
        if (rc != 0 && rc != PAV_UNCORRECTABLE && rc != PAV_ERASED_MEDIA) {
            return rc;
        }
        if (abandoned(context, eb)) {
            return PAD_HEALTH_ABANDONED;
        }
        ULONG count = popcount(result.failed_mask & mask);
        if (count == 0) {
            best_level = level;
            break;
        }
        if (count < best_count) {
            best_count = count;
            best_level = level;
        }
    }
    set_all(levels, best_level);
    return 0;
}

// Measures every pad at each level base + sweep_low + step·k, base being the median of the failing
// pads' levels. It then sets the whole bank to base and moves each failing pad to its lowest-ratio
// level when that is clearly lower. context->compare is overwritten on each collection.
int pad_level_sweep(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask, ULONG failing) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(mask);  // only the failing pads move
    const pad_health_policy& p = context->policy;
    const LONG step = p.sweep_step > 0 ? p.sweep_step : 1;
    // More than 254 steps, or an inverted range, leaves the levels untouched and reports success.
    if (p.sweep_high < p.sweep_low || (p.sweep_high - p.sweep_low) / step > 254) {
        return 0;
    }
    const ULONG values = (ULONG)((p.sweep_high - p.sweep_low) / step) + 1;
    CHAR* levels = bank_levels(context, bank);
    const LONG base = median_level(failing, levels);
    ULONG (*ratios)[PAD_HEALTH_PADS] = (ULONG(*)[PAD_HEALTH_PADS])kpav_alloc(values * sizeof(ULONG) * PAD_HEALTH_PADS,
                                                                           KPAV_TAG_VML);
    if (ratios == nullptr) {
        return -KPAV_ENOMEM;
    }
    CHAR trial[PAD_HEALTH_PADS];
    for (ULONG k = 0; k < values; k++) {
        set_all(trial, base + p.sweep_low + step * (LONG)k);
        ULONG failed = 0;
        int rc = pad_stats_collect(context, eb, bank, 2, trial, context->compare, &failed);
        if (rc != 0) {
            kpav_free(ratios, KPAV_TAG_VML);
            return rc;
        }
        for (ULONG pad = 0; pad < PAD_HEALTH_PADS; pad++) {
            ratios[k][pad] = (failed >> pad & 1) != 0 || context->compare[pad].samples == 0 ? 0xFFFFFFFFu
                                                                                            : context->compare[pad].ratio;
        }
    }
    // Every pad of the bank, failing or not, starts from base here.
    set_all(levels, base);
    for (ULONG pad = 0; pad < pads_of(context->channel); pad++) {
        if ((failing >> pad & 1) == 0) {
            continue;
        }
        // A level the pad did not read at counts as its largest ratio: a pad that reads at some
        // levels and not at others differs clearly.
        ULONG smallest = 0xFFFFFFFFu;
        ULONG largest = 0;
        for (ULONG k = 0; k < values; k++) {
            smallest = ratios[k][pad] < smallest ? ratios[k][pad] : smallest;
            largest = ratios[k][pad] > largest ? ratios[k][pad] : largest;
        }
        ULONG minima = 0;
        for (ULONG k = 0; k < values; k++) {
            minima += ratios[k][pad] == smallest ? 1 : 0;
        }
        // A pad unreadable at every level keeps base.
        if (smallest == 0xFFFFFFFFu || minima == 0) {
            continue;
        }
        // Among equal minima the middle one of them (the lower of two middles); only a clear
        // difference moves the pad. The level written back is the one measured (the base
        // included).
        ULONG chosen = 0;
        for (ULONG k = 0, seen = 0; k < values; k++) {
            // With three equal minima at k = 4, 6 and 9, (3 − 1) / 2 = 1 picks k = 6; with two,
            // the lower.
            if (ratios[k][pad] == smallest && seen++ == (minima - 1) / 2) {
                chosen = k;
                break;
            }
        }
        // Moves only when the minimum is under 90% of the maximum: largest 1,000 moves at 899 but
        // not at 900.
        if ((ULONG64)(largest - smallest) * 10 > largest) {
            levels[pad] = (CHAR)(base + p.sweep_low + step * (LONG)chosen);
        }
    }
    kpav_free(ratios, KPAV_TAG_VML);
    store_levels(context, eb);
    return 0;
}

// Collects at base, the median of the failing pads' levels, to seed each pad's best ratio. It
// picks pads leaning one way on class-2 pages, then steps them outward until balanced. levels is
// not written until the end, so only pads that found a lower ratio change; the rest keep their
// level on entry.
int pad_level_balance(pad_health_context* context, USHORT eb, ULONG bank, ULONG mask, ULONG failing) {
    PAGED_CODE();
    const pad_health_policy& p = context->policy;
    const LONG step = p.sweep_step > 0 ? p.sweep_step : 1;
    CHAR* levels = bank_levels(context, bank);
    CHAR remembered[PAD_HEALTH_PADS];
    RtlCopyMemory(remembered, levels, sizeof remembered);
    const LONG base = median_level(failing, levels);
    CHAR trial[PAD_HEALTH_PADS];
    set_all(trial, base);
    ULONG failed = 0;
    int rc = pad_stats_collect(context, eb, bank, 2, trial, context->compare, &failed);
    if (rc != 0) {
        return rc;
    }
    ULONG best_ratio[PAD_HEALTH_PADS];
    LONG best_level[PAD_HEALTH_PADS];
    bool improved[PAD_HEALTH_PADS] = {};
    ULONG up = 0;
    ULONG down = 0;
    for (ULONG pad = 0; pad < PAD_HEALTH_PADS; pad++) {
        const pad_stats& s = context->compare[pad];
        best_ratio[pad] = (failed >> pad & 1) != 0 || s.samples == 0 ? 0xFFFFFFFFu : s.ratio;
        best_level[pad] = base;
        // Only failing pads with at least 4 samples, 4 class-2 pages and a ratio of at least
        // balance_min_ppm are balanced.
        if ((failing >> pad & 1) == 0 || s.samples < 4 || s.ratio < p.balance_min_ppm || s.class2_pages < 4) {
            continue;
        }
        // Sub-count over twice the rest goes up: sub 900, rest 400 gives 450 > 400.
        if (s.class2_sub / 2 > s.class2_rest) {
            up |= 1u << pad;
        } else if (s.class2_rest / 2 > s.class2_sub) {
            down |= 1u << pad;
        }
    }
    // The upward pads first, then the downward ones, one step further each round while a pad
    // stays unbalanced its way.
    for (int direction = 1; direction >= -1; direction -= 2) {
        ULONG set = direction > 0 ? up : down;
        // Each direction stops when no pad stays unbalanced or the level leaves
        // level_lowest…level_highest.
        for (LONG level = base + direction * step; set != 0 && level >= p.level_lowest && level <= p.level_highest;
             level += direction * step) {
            set_all(trial, level);
            rc = pad_stats_collect(context, eb, bank, 2, trial, context->compare, &failed);
            if (rc != 0) {
                return rc;
            }
            ULONG still = 0;
            for (ULONG pad = 0; pad < PAD_HEALTH_PADS; pad++) {
                if ((set >> pad & 1) == 0) {
                    continue;
                }
                const pad_stats& s = context->compare[pad];
                if ((failed >> pad & 1) == 0 && s.samples != 0 && s.ratio < best_ratio[pad]) {
                    best_ratio[pad] = s.ratio;
                    best_level[pad] = level;
                    improved[pad] = true;
                }
                bool unbalanced = direction > 0 ? s.class2_sub / 2 > s.class2_rest : s.class2_rest / 2 > s.class2_sub;
                if (unbalanced && s.class2_pages >= 4) {
                    still |= 1u << pad;
                }
            }
            set = still;
        }
    }
    for (ULONG pad = 0; pad < pads_of(context->channel); pad++) {
        if ((mask >> pad & 1) != 0) {
            levels[pad] = improved[pad] ? (CHAR)best_level[pad] : remembered[pad];
        }
    }
    store_levels(context, eb);
    return 0;
}

// ---- The pass

UCHAR pad_health_pass(pad_health_context* context, USHORT eb) {
    PAGED_CODE();
    nand_dev* channel = context->channel;
    eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        return 0;
    }
    const ULONG64 start_ms = kpav_get_usecs() / 1000;
    InterlockedExchange(&context->leb, eb);
    figure_add(&context->figures.passes, 1);
    channel->owner->readlevel_pads(channel, eb, context->levels, context->offsets);
    ULONG most = 0;
    for (ULONG bank = 0; bank < banks_of(channel); bank++) {
        most = bank_samples(info, bank) > most ? bank_samples(info, bank) : most;
    }
    // When every bank has fewer samples than the threshold, the block's needs-check flag is
    // cleared.
    if (most < context->policy.mark_threshold_count) {
        InterlockedAnd(&info->flags, ~EB_FLAG_NEEDS_CHECK);
    }
    UCHAR flagged = 0;
    bool stopped = false;
    for (ULONG bank = 0; bank < banks_of(channel) && !stopped; bank++) {
        const ULONG mask = bank_mask(channel, info, bank);
        if (mask == 0) {
            continue;
        }
        if (bank_level_calibrate(context, eb, bank, mask) != 0) {
            stopped = true;
            break;
        }
        const bool thorough =
            context->thorough != 0 || bank_samples(info, bank) >= context->policy.thorough_sample_count;
        LONG failing = 0;
        // With skip_quick set and a bank not thorough there is no first check, so failing stays 0
        // and the bank is done after calibration.
        if (context->skip_quick == 0) {
            ULONG none = 0;
            failing = thorough ? pad_full_check(context, eb, bank, mask, &none, false)
                               : pad_quick_check(context, eb, bank, mask);
        } else if (thorough) {
            ULONG none = 0;
            failing = pad_full_check(context, eb, bank, mask, &none, false);
        }
        if (failing < 0) {
            stopped = true;
            break;
        }
        if (failing == 0) {
            continue;
        }
        figure_add(&context->figures.level_searches, 1);
        int rc = context->policy.strategy == 1 ? pad_level_sweep(context, eb, bank, mask, (ULONG)failing)
                                               : pad_level_balance(context, eb, bank, mask, (ULONG)failing);
        if (rc != 0) {
            stopped = true;
            break;
        }
        // A quick-checked bank is checked again at the new levels, and only pads still failing
        // lead to the marking full check.
        if (!thorough) {
            failing = pad_quick_check(context, eb, bank, mask);
            if (failing < 0) {
                stopped = true;
                break;
            }
            if (failing == 0) {
                continue;
            }
        }
        ULONG marked = 0;
        LONG result = pad_full_check(context, eb, bank, mask, &marked, true);
        if (result < 0) {
            stopped = true;
            break;
        }
        if (result != 0 || marked != 0) {
            flagged = 1;
        }
    }
    // An abandoned pass skips refreshing the read-level tables and the duration.
    if (stopped && abandoned(context, eb)) {
        figure_add(&context->figures.abandoned, 1);
        InterlockedExchange(&context->leb, PAD_HEALTH_ABANDONED_LEB);
        return 0;
    }
    channel->owner->readlevel_refresh_all(channel);
    ULONG64 elapsed = kpav_get_usecs() / 1000 - start_ms;
    context->duration_ms = elapsed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)elapsed;
    WriteNoFence((volatile LONG*)&context->figures.last_duration_ms, (LONG)context->duration_ms);
    InterlockedExchange(&context->leb, PAD_HEALTH_ABANDONED_LEB);
    // An error stop returns 0 even when an earlier bank was flagged.
    return stopped ? 0 : flagged;
}
