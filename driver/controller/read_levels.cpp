/*
 * Keeps a channel's read levels for dynamic equalization: for each erase block, die and pad, a
 * learned offset, the level in use and the base of the last level retry, stored as three equal
 * byte tables in one allocation. A level is the tuning table's cell, picked by erase count and by
 * the block's age weighted by temperature, plus the learned offset, clamped to the context's
 * range. readlevel_setup must run first and publishes the context last; every other entry returns
 * early without one. Store notices reset offsets, retries step a request through fixed words or
 * stepped levels and keep what worked, and the health pass reads and writes the same tables. All
 * table access is under the context's spin lock.
 */
#include "driver/controller/read_levels.h"

#include "driver/controller/sensor_cache.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_media.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"

// floor(10^6 x exp((1.1 eV / k) x (1 / 313.15 K - 1 / (T + 273.15 K)))), T = 0..100 C.
const ULONG readlevel_temperature_factor[101] = {
    2560,      3036,      3596,      4253,      5025,      5930,      6989,      8228,      9675,
    11364,     13332,     15624,     18289,     21385,     24978,     29143,     33966,     39546,
    45995,     53440,     62027,     71920,     83308,     96403,     111447,    128713,    148511,
    171191,    197148,    226830,    260738,    299442,    343578,    393866,    451112,    516225,
    590220,    674240,    769561,    877614,    1000000,   1138505,   1295128,   1472097,   1671896,
    1897294,   2151374,   2437565,   2759679,   3121953,   3529089,   3986304,   4499381,   5074727,
    5719435,   6441351,   7249151,   8152419,   9161737,   10288780,  11546424,  12948855,  14511695,
    16252136,  18189090,  20343341,  22737719,  25397291,  28349555,  31624665,  35255663,  39278738,
    43733499,  48663278,  54115447,  60141768,  66798771,  74148152,  82257215,  91199337,  101054474,
    111909703, 123859807, 137007901, 151466109, 167356283, 184810780, 203973297, 224999761, 248059284,
    273335192, 301026113, 331347158, 364531169, 400830061, 440516257, 483884215, 531252063, 582963339,
    639388854, 700928669,
};

namespace {

// The age used when the clock gives nothing, and with setup_erase_count the age of the starting
// level at set-up and of the first retry of a block with no info.
constexpr ULONG one_day = 86400;
constexpr ULONG setup_erase_count = 100;
// The level written into every die's retry entry at set-up.
constexpr LONG retry_entry_level = 60;

// A null result means no channel or no set-up; each public entry checks it before touching the
// tables.
readlevel_context* context_of(const nand_dev* channel) {
    return channel != nullptr ? channel->readlevel : nullptr;
}

// Example with level_min -20 and level_max 20: v 35 gives 20, v -40 gives -20, v 7 stays 7.
CHAR clamp(const readlevel_context* c, LONG v) {
    if (v > c->level_max) {
        return c->level_max;
    }
    if (v < c->level_min) {
        return c->level_min;
    }
    return (CHAR)v;
}

// Block-major layout, then die, then pad. Example with 4 dies and 8 pads: block 2, die 1, pad 3 is
// (4 x 2 + 1) x 8 + 3 = 75.
size_t index_of(const readlevel_context* c, USHORT eb, ULONG die, ULONG pad) {
    return ((size_t)c->dies * eb + die) * c->pads + pad;
}

// The low `pads` bits, so 8 pads give 0xFF; 32 or more take the whole word because shifting 1 by
// 32 is undefined.
ULONG all_pads(const readlevel_context* c) {
    return c->pads >= 32 ? 0xFFFFFFFFu : (1u << c->pads) - 1;
}

// The table's cell for the block as it is now.
CHAR eb_cell(nand_dev* channel, const readlevel_context* c, const eb_info* info, USHORT eb) {
    // The row comes from the erase count and the column from the temperature-weighted age, so the
    // cell moves as the block wears and ages.
    return eq_table_cell(c->tuning, (ULONG)info->erase_count, readlevel_eb_age(channel, eb));
}

// Under the lock: the block's levels from the cell and the learned offsets.
void compute_locked(readlevel_context* c, USHORT eb, CHAR cell) {
    // The caller holds the lock; levels are rebuilt from the given cell, and the offsets are not
    // changed.
    for (ULONG die = 0; die < c->dies; die++) {
        for (ULONG pad = 0; pad < c->pads; pad++) {
            size_t i = index_of(c, eb, die, pad);
            c->levels[i] = clamp(c, (LONG)cell + c->offsets[i]);
        }
    }
}

// A fixed retry word: the die's lanes all read at it.
void set_word(velkor_request* request, ULONG die, ULONG word) {
    // The word goes both to the request's retry word and to the die's override, and clearing the
    // die's bank bit stops its per-pad bytes from being used.
    request->retry_word = word;
    request->readlevel_override[die] = word;
    request->pad_level_banks &= (UCHAR)~(1u << die);
    request->flags |= REQ_READ_LEVELS;
}

// Stepped retry levels: each lane of the die reads at its pad's level byte.
void set_pad_levels(velkor_request* request, ULONG die) {
    // An all-ones override together with the bank bit tells the request to read this die's lanes
    // at the bytes in pad_levels.
    request->readlevel_override[die] = 0xFFFFFFFFu;
    request->pad_level_banks |= (UCHAR)(1u << die);
    request->flags |= REQ_READ_LEVELS;
}

// Packs the four base bytes little-endian; the cast through UCHAR stops a negative byte from
// spreading its sign bits, so {1, -1, 0, 2} gives 0x0200FF01.
ULONG base_word_of(const readlevel_context* c) {
    ULONG w = 0;
    for (ULONG k = 0; k < 4; k++) {
        w |= (ULONG)(UCHAR)c->base_word[k] << (8 * k);
    }
    return w;
}

// Ends the retry state of `die`: flags, mask bit, word and levels as before the first retry.
void retry_clear(const readlevel_context* c, velkor_request* request, ULONG die) {
    // Returns the request to the state it had before readlevel_retry_next first set up this die.
    request->flags &= ~(REQ_LEVEL_RETRY | REQ_FIXED_RETRY_WORD);
    request->retry_die_mask &= ~(1u << die);
    request->retry_word = base_word_of(c);
    RtlZeroMemory(request->pad_levels[die], sizeof request->pad_levels[die]);
    request->pad_level_banks &= (UCHAR)~(1u << die);
    request->readlevel_override[die] = 0xFFFFFFFFu;
}

// The levels of retry `index` into the request's levels of `die`: false when there are none.
bool retry_levels(nand_dev* channel, readlevel_context* c, velkor_request* request, ULONG index, USHORT eb,
                  ULONG die) {
    // Index 0 records the block's cell as the retry base of every pad; index 1 is that base plus
    // retry_offset; from index 2 on, levels step outward from the middle of retry_low..retry_high.
    // Example with low -30, high 30, step 10: indexes 2 to 8 give 0, 10, -10, 20, -20, 30, -30,
    // and index 9 fails because 7 exceeds 60 / 10.
    CHAR* out = request->pad_levels[die];
    if (index == 0) {
        const eb_info* info = ebinfo_get(channel, eb);
        CHAR b = info != nullptr ? eb_cell(channel, c, info, eb)
                                 : eq_table_cell(c->tuning, setup_erase_count, one_day);
        kpav_spin_lock(&c->lock);
        for (ULONG pad = 0; pad < c->pads; pad++) {
            c->retry_base[index_of(c, eb, die, pad)] = clamp(c, b);
            out[pad] = clamp(c, b);
        }
        kpav_spin_unlock(&c->lock);
        return true;
    }
    if (index == 1) {
        kpav_spin_lock(&c->lock);
        for (ULONG pad = 0; pad < c->pads; pad++) {
            out[pad] = clamp(c, (LONG)c->retry_base[index_of(c, eb, die, pad)] + c->retry_offset);
        }
        kpav_spin_unlock(&c->lock);
        return true;
    }
    // Stepped levels do not read the shared tables, so no lock is taken and they are written to
    // the request unclamped.
    LONG low = c->retry_low;
    LONG high = c->retry_high;
    LONG step = c->retry_step;
    if (step <= 0 || high < low || (LONG)(index - 2) > (high - low) / step) {
        return false;
    }
    LONG center = (low + high) / 2;
    bool odd = (index & 1) != 0;
    LONG k = ((LONG)index - 2 + (odd ? 1 : 0)) / 2;
    LONG level = odd ? center + k * step : center - k * step;
    for (ULONG pad = 0; pad < c->pads; pad++) {
        out[pad] = (CHAR)level;
    }
    return true;
}

// The pointer is cleared before anything is freed. The offsets pointer is the start of the single
// block that also holds levels and retry_base, so a single free releases all three tables.
void drop(nand_dev* channel) {
    readlevel_context* c = channel->readlevel;
    channel->readlevel = nullptr;
    if (c != nullptr) {
        drive_tuning_free(c->tuning);
        kpav_free_if(c->offsets, KPAV_TAG_VML);
        kpav_free(c, KPAV_TAG_MAL);
    }
}

// Releases the caller's tuning and any context, marks the channel not capable of equalization,
// logs, and passes `err` back so the caller can return it directly.
int setup_failed(nand_dev* channel, drive_tuning* tuning, int err) {
    drive_tuning_free(tuning);
    drop(channel);
    channel->iface.eq_capable = 0;
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 24578, "Setup for dynamic equalization failed (%d).\n", err);
    return err;
}

}  // namespace

// ---- Ages and the table

ULONG readlevel_weighted_age(ULONG elapsed, LONG celsius) {
    // Scales elapsed seconds by the factor relative to 40 C, whose entry is 1000000, so at 40 C
    // the age equals the elapsed time. Example: 3600 s at 50 C is 3600 x 3529089 / 10^6 = 12704 s.
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (celsius > 100) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 24576, "Unlikely temperature from card: %d C\n", celsius);
        celsius = 100;
    }
    // Below freezing ages as slowly as at 0 C: the factor table starts there.
    if (celsius < 0) {
        celsius = 0;
    }
    ULONG64 age = (ULONG64)readlevel_temperature_factor[celsius] * elapsed / 1000000u;
    // Very old blocks of hot cards keep the oldest age instead of wrapping to a young one.
    return age > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)age;
}

// Whole degrees: the cached average divided by ten, or when that average is 0 the core reading
// divided by ten. Without sensors it returns 40, so the weighted age equals the elapsed time.
LONG readlevel_temperature(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const pipeline_device* card = channel->card;
    if (card == nullptr || card->sensors == nullptr) {
        return 40;  // no sensors: the table's reference temperature
    }
    ULONG average = adc_cache_average(card);
    if (average != 0) {
        return (LONG)(average / 10);
    }
    return adc_core_temperature(card) / 10;
}

// The exchange makes the clock warning appear once for each context; without a context it is
// logged on every call.
ULONG readlevel_eb_age(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG now = ebinfo_unix_seconds();
    if (now == 0) {
        readlevel_context* c = context_of(channel);
        if (c == nullptr || InterlockedExchange(&c->time_warned, 1) == 0) {
            kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 24577,
                        "Time functions not working on this platform - trying to cope.\n");
        }
        return one_day;
    }
    // A block without info counts as written now, so its elapsed time is 0. A signed difference
    // below zero, from a clock set back, also gives 0 instead of a huge unsigned gap.
    const eb_info* info = ebinfo_get(channel, eb);
    ULONG written = info != nullptr ? info->erase_time : now;
    ULONG elapsed = (LONG)(now - written) < 0 ? 0 : now - written;
    return readlevel_weighted_age(elapsed, readlevel_temperature(channel));
}

// The row is the number of steps above start, rounded up and capped at the last row, and counts at
// or below start give row 0. Example with start 1000 and step 500: 1600 erases give (600 + 499) /
// 500 = row 2. The column is the first one whose age bound reaches the age, else the last column.
CHAR eq_table_cell(const drive_tuning* tuning, ULONG erase_count, ULONG age_seconds) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const eq_parameters& eq = tuning->eq;
    ULONG row = 0;
    if (erase_count > eq.start) {
        ULONG64 r = ((ULONG64)erase_count - eq.start + eq.step - 1) / eq.step;
        row = r > tuning->rows - 1 ? tuning->rows - 1 : (ULONG)r;
    }
    ULONG column = EQ_COLUMNS - 1;
    for (ULONG k = 0; k < EQ_COLUMNS - 1; k++) {
        if (eq_column_age_seconds[k] >= age_seconds) {
            column = k;
            break;
        }
    }
    return eq_cell(tuning, row, column);
}

// ---- Set-up and tear-down

int readlevel_setup(nand_dev* channel) {
    // Dropping first means a repeated set-up starts from nothing. A channel without management
    // info ends with no context and reports success.
    PAGED_CODE();
    nand_interface& n = channel->iface;
    const char* name = channel_name(channel);
    drop(channel);
    if (n.mgmt == nullptr) {
        n.eq_capable = 0;
        return 0;
    }
    drive_tuning* tuning = nullptr;
    ULONG policy_value = n.policy != nullptr ? n.policy->values_a[1] : 0;
    int err = drive_tuning_decode(name, n.eq_capable != 0, policy_value, &n.mgmt_values, &tuning);
    if (err != 0) {
        return setup_failed(channel, tuning, err);
    }
    // When the channel is not capable after decoding, nothing is kept: the tuning is freed and 0
    // returned without a context.
    if (!n.eq_capable) {
        drive_tuning_free(tuning);
        return 0;
    }
    const nand_geometry& g = channel->geometry;
    auto* c = (readlevel_context*)kpav_zalloc(sizeof(readlevel_context), KPAV_TAG_MAL);
    // Dies and pads are capped at the context's maxima. A zero-sized table is treated like a
    // failed allocation.
    ULONG dies = g.banks < READLEVEL_DIES_MAX ? g.banks : READLEVEL_DIES_MAX;
    ULONG pads = g.total_pads < READLEVEL_PADS_MAX ? g.total_pads : READLEVEL_PADS_MAX;
    size_t each = (size_t)pads * dies * g.eb_count;
    // One allocation of 3 x each bytes, split below into offsets, levels and retry_base. Example:
    // 8 pads, 4 dies and 1000 blocks give three tables of 32000 bytes.
    CHAR* tables = c != nullptr && each != 0 ? (CHAR*)kpav_zalloc(3 * each, KPAV_TAG_VML) : nullptr;
    // When this fails, c has already been freed and channel->readlevel is still null from the drop
    // above, so setup_failed's drop has nothing left to free.
    if (tables == nullptr) {
        if (c != nullptr) {
            kpav_free(c, KPAV_TAG_MAL);
        }
        kpav_print(KPAV_CLASS_NORMAL, "%s: Dynamic equalization disabled (no memory).\n", name);
        return setup_failed(channel, tuning, -KPAV_ENOMEM);
    }
    kpav_spinlock_init(&c->lock, "readlevel");
    c->ebs = g.eb_count;
    c->dies = dies;
    c->pads = pads;
    c->offsets = tables;
    c->levels = tables + each;
    c->retry_base = tables + 2 * each;
    c->tuning = tuning;
    const nand_mgmt_info& m = n.mgmt_values;
    // Capped at 4 because readlevel_apply packs one byte per level into a 32-bit word.
    c->level_count = m.level_count < 4 ? m.level_count : 4;
    c->level_min = m.level_min;
    c->level_max = m.level_max;
    c->retry_low = m.retry_low;
    c->retry_high = m.retry_high;
    c->retry_step = n.mgmt->retry_step;
    c->retry_offset = n.mgmt->retry_offset;
    RtlCopyMemory(c->base_word, m.base_word, sizeof c->base_word);
    c->spread = m.spread;
    c->fixed_count = n.mgmt->fixed_retry_count < NAND_FIXED_RETRY_MAX ? n.mgmt->fixed_retry_count
                                                                      : (UCHAR)NAND_FIXED_RETRY_MAX;
    // The pointer refers to the management data's array; it is not a copy.
    c->fixed_words = n.mgmt->fixed_retry;
    // A mask of 0 would zero every byte of readlevel_apply's word, so it stands for 0xFF.
    c->value_mask = n.rl_mask != 0 ? n.rl_mask : 0xFF;
    CHAR l0 = eq_table_cell(tuning, setup_erase_count, one_day);
    // Every level starts at the cell of a block with 100 erases and an age of one day; offsets and
    // retry bases start at zero.
    RtlFillMemory(c->levels, each, (UCHAR)l0);
    for (ULONG die = 0; die < READLEVEL_DIES_MAX; die++) {
        RtlCopyMemory(c->defaults[die].base_word, c->base_word, 4);
        c->defaults[die].level = l0;
        RtlCopyMemory(c->retry_entries[die].base_word, c->base_word, 4);
        c->retry_entries[die].level = (CHAR)retry_entry_level;
    }
    // Published only after every field is set, so readers that find the pointer see a complete
    // context.
    channel->readlevel = c;
    return 0;
}

void readlevel_free(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    drop(channel);
}

// ---- The store's notices

void readlevel_eb_update(nand_dev* channel, USHORT eb) {
    // Blocks in the partial or erase-first condition are left untouched.
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    const eb_info* info = ebinfo_get(channel, eb);
    if (c == nullptr || info == nullptr || eb >= c->ebs) {
        return;
    }
    CHAR state = info->condition;
    if (state == EB_COND_MEL_PARTIAL || state == EB_COND_ERASE_FIRST) {
        return;
    }
    // The cell is taken before the lock because it reads the block's info, the clock and the
    // sensors.
    CHAR cell = eb_cell(channel, c, info, eb);
    kpav_spin_lock(&c->lock);
    // Open, blank and full blocks get fresh offsets: 0 for full, retry_offset for open or blank.
    // Other conditions keep their learned offsets, and levels are recomputed in every case.
    if (state == EB_COND_OPEN || state == EB_COND_BLANK || state == EB_COND_FULL) {
        CHAR offset = state == EB_COND_FULL ? 0 : c->retry_offset;
        for (ULONG die = 0; die < c->dies; die++) {
            RtlFillMemory(c->offsets + index_of(c, eb, die, 0), c->pads, (UCHAR)offset);
        }
    }
    compute_locked(c, eb, cell);
    kpav_spin_unlock(&c->lock);
}

// For each die it picks the most common level, spread out by a triangle of weights, and stores it
// as the die's default with the base word.
void readlevel_refresh_all(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    const eb_table* table = ebinfo_table(channel);
    if (c == nullptr || table == nullptr) {
        return;
    }
    ULONG ebs = table->count < c->ebs ? table->count : c->ebs;
    LONG spread = c->spread;
    kpav_spin_lock(&c->lock);
    for (ULONG die = 0; die < c->dies; die++) {
        RtlZeroMemory(c->histogram, sizeof c->histogram);
        for (ULONG eb = 0; eb < ebs; eb++) {
            const eb_info& info = table->info[eb];
            if (info.mel_mark != 0) {
                continue;
            }
            // Only blocks without a mel mark count, and of their pads only those whose bit is set
            // in the die's raw mask.
            ULONG mask = info.banks[die].raw_mask & all_pads(c);
            for (ULONG pad = 0; pad < c->pads; pad++) {
                if ((mask >> pad & 1) == 0) {
                    continue;
                }
                // Levels are counted through UCHAR, so negative levels land in bins 128 to 255;
                // the cast back to CHAR below restores the sign.
                auto v = (UCHAR)c->levels[index_of(c, (USHORT)eb, die, pad)];
                // Example with spread 3 and level 10: bin 10 gets 4, bins 9 and 11 get 3, bins 8
                // and 12 get 2. Neighbour bins wrap past 0 and 255.
                c->histogram[v] += (ULONG)(spread + 1);
                for (LONG j = 1; j < spread; j++) {
                    c->histogram[(UCHAR)(v + j)] += (ULONG)(spread - j + 1);
                    c->histogram[(UCHAR)(v - j)] += (ULONG)(spread - j + 1);
                }
            }
        }
        ULONG best = 0;
        // Strictly greater keeps the lowest bin on a tie, and with nothing counted the default is
        // level 0.
        for (ULONG bin = 1; bin < 256; bin++) {
            if (c->histogram[bin] > c->histogram[best]) {
                best = bin;
            }
        }
        RtlCopyMemory(c->defaults[die].base_word, c->base_word, 4);
        c->defaults[die].level = (CHAR)(UCHAR)best;
    }
    kpav_spin_unlock(&c->lock);
}

// ---- Reads

ULONG readlevel_apply(const nand_dev* channel, LONG level) {
    // Each of the first level_count base bytes is moved by `level`, clamped, masked and packed
    // little-endian; higher bytes stay 0. Example with bases {10, 20}, level 5 and mask 0xFF:
    // 0x0000190F. Without a context the result is all ones.
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const readlevel_context* c = context_of(channel);
    if (c == nullptr) {
        return 0xFFFFFFFFu;
    }
    ULONG word = 0;
    for (ULONG k = 0; k < c->level_count; k++) {
        ULONG byte = (UCHAR)clamp(c, (LONG)c->base_word[k] + level) & c->value_mask;
        word |= byte << (8 * k);
    }
    return word;
}

// `levels` must hold READLEVEL_PADS_MAX bytes: the pads past the channel's count are zeroed, and
// only the copy of this block and die needs the lock.
bool readlevel_eb_levels(nand_dev* channel, USHORT eb, ULONG bank, CHAR* levels) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    if (c == nullptr || eb >= c->ebs || bank >= c->dies) {
        return false;
    }
    RtlZeroMemory(levels + c->pads, READLEVEL_PADS_MAX - c->pads);
    kpav_spin_lock(&c->lock);
    RtlCopyMemory(levels, c->levels + index_of(c, eb, bank, 0), c->pads);
    kpav_spin_unlock(&c->lock);
    return true;
}

// ---- Retries

bool readlevel_retry_next(nand_dev* channel, velkor_request* request, ULONG* retry_index, USHORT eb, ULONG die) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    if (c == nullptr || eb >= c->ebs || die >= c->dies) {
        return false;
    }
    ULONG i = *retry_index;
    if (i == 0) {
        request->flags |= REQ_LEVEL_RETRY | (c->fixed_count != 0 ? REQ_FIXED_RETRY_WORD : 0);
        request->retry_die_mask |= 1u << die;
        request->retry_word = base_word_of(c);
        RtlZeroMemory(request->pad_levels[die], sizeof request->pad_levels[die]);
    }
    if (c->fixed_count != 0) {
        if (i < c->fixed_count) {
            set_word(request, die, c->fixed_words[i]);
            *retry_index = i + 1;
            return true;
        }
    } else if (retry_levels(channel, c, request, i, eb, die)) {
        set_pad_levels(request, die);
        *retry_index = i + 1;
        return true;
    }
    retry_clear(c, request, die);
    return false;
}

// In stepped mode the offset learned is the level that worked minus the retry base recorded at
// index 0, so a later rebuild gives cell plus that offset. In fixed-word mode nothing is learned
// here; instead the store is told about the block unless it is partial or open.
void readlevel_retry_success(nand_dev* channel, velkor_request* request, USHORT eb, ULONG die) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    if (c == nullptr || eb >= c->ebs || die >= c->dies) {
        return;
    }
    if (c->fixed_count == 0) {
        kpav_spin_lock(&c->lock);
        for (ULONG pad = 0; pad < c->pads; pad++) {
            size_t i = index_of(c, eb, die, pad);
            CHAR level = request->pad_levels[die][pad];
            c->offsets[i] = (CHAR)(level - c->retry_base[i]);
            c->levels[i] = level;
        }
        kpav_spin_unlock(&c->lock);
    } else {
        const eb_info* info = ebinfo_get(channel, eb);
        if (info != nullptr && info->condition != EB_COND_MEL_PARTIAL && info->condition != EB_COND_OPEN) {
            channel_client_ops(channel)->eb_event_b(channel, eb);
        }
    }
    retry_clear(c, request, die);
}

// ---- The health pass

void readlevel_table_fill(nand_dev* channel, USHORT eb, CHAR* out) {
    // Writes dies x pads bytes, die-major, all holding the block's clamped cell without the
    // learned offsets.
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    const eb_info* info = ebinfo_get(channel, eb);
    if (c == nullptr || info == nullptr || eb >= c->ebs) {
        return;
    }
    CHAR cell = clamp(c, eb_cell(channel, c, info, eb));
    kpav_spin_lock(&c->lock);
    RtlFillMemory(out, (size_t)c->dies * c->pads, (UCHAR)cell);
    kpav_spin_unlock(&c->lock);
}

// The same die-major layout as readlevel_table_fill, but each byte is the cell plus that pad's
// learned offset, clamped.
void readlevel_levels_fill(nand_dev* channel, USHORT eb, CHAR* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    const eb_info* info = ebinfo_get(channel, eb);
    if (c == nullptr || info == nullptr || eb >= c->ebs) {
        return;
    }
    CHAR cell = eb_cell(channel, c, info, eb);
    kpav_spin_lock(&c->lock);
    for (ULONG die = 0; die < c->dies; die++) {
        for (ULONG pad = 0; pad < c->pads; pad++) {
            out[die * c->pads + pad] = clamp(c, (LONG)cell + c->offsets[index_of(c, eb, die, pad)]);
        }
    }
    kpav_spin_unlock(&c->lock);
}

// Takes levels and bases in that die-major layout: each offset becomes level minus base, and each
// level is stored as given, unclamped.
void readlevel_learn_dies(nand_dev* channel, USHORT eb, const CHAR* levels, const CHAR* base) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    readlevel_context* c = context_of(channel);
    if (c == nullptr || eb >= c->ebs) {
        return;
    }
    kpav_spin_lock(&c->lock);
    for (ULONG die = 0; die < c->dies; die++) {
        for (ULONG pad = 0; pad < c->pads; pad++) {
            size_t i = index_of(c, eb, die, pad);
            c->offsets[i] = (CHAR)(levels[die * c->pads + pad] - base[die * c->pads + pad]);
            c->levels[i] = levels[die * c->pads + pad];
        }
    }
    kpav_spin_unlock(&c->lock);
}
