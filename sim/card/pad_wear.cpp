/*
 * Estimates the bit errors of each lane of a NAND page read from wear, data age, temperature and
 * read level, and turns them into page statistics and read events. PadErrorModel holds the
 * formulas and has no per-block state. PadWear keeps one Block record per erase block and bank,
 * updated through erased and programmed, and supplies age and wear to the model. errors is the
 * common path: it gives 0 unless the model is active and the block holds data, and both stats and
 * event are built on it.
 */
#include "sim/card/pad_wear.h"

#include <algorithm>
#include <cmath>

#include "sim/card/fault_plan.h"

namespace sim::card {

namespace {

constexpr double seconds_per_hour = 3600.0;
constexpr double seconds_per_day = 86400.0;
constexpr double machine_units_per_second = 1e7;  // machine time is in 100 ns units
constexpr double default_wear_rate = 5.0;
// Blocks are indexed eb * 8 + bank, so a bank of 8 or more finds no block.
constexpr uint32_t max_banks = 8;

// A 64-bit SplitMix64-style finalizer that spreads the seed and read coordinates into uniform
// bits.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Rounds to the nearest count and clamps at 65535; values at or below zero, and NaN, fail v > 0
// and give 0. For example, 3.6 gives 4 and 70000 gives 65535.
uint16_t count_of(double v) {
    if (!(v > 0)) {
        return 0;
    }
    return v >= 65535.0 ? (uint16_t)65535 : (uint16_t)std::lround(v);
}

}  // namespace

double PadErrorModel::age_factor(double celsius) {
    // Boltzmann's constant in eV/K; 313.15 K is 40 degrees.
    constexpr double activation = 1.1 / 0.0000862;
    // At 40 degrees the exponent is 0 and the factor is 1; hotter gives a factor above 1, colder
    // one below 1.
    return std::exp(activation * (1.0 / 313.15 - 1.0 / (celsius + 273.15)));
}

double PadErrorModel::best_level(double aged_s, double wear) const {
    double hours = std::max(aged_s, 0.0) / seconds_per_hour;
    // The best level falls with log10 of the hours aged, scaled by 1 + wear. For example, 99 hours
    // gives log10(100) = 2, so with drift 3 and wear 0 the best level is -6.
    return -config.drift_per_decade * std::log10(1.0 + hours) * (1.0 + wear);
}

double PadErrorModel::expected_errors(int32_t level, double aged_s, double wear) const {
    double best = best_level(aged_s, wear);
    // A level_width of 0 or less is replaced by 1 so that the division is always defined.
    double off = ((double)level - best) / (config.level_width > 0 ? config.level_width : 1.0);
    double worn = config.base_errors * std::exp(config.wear_slope * wear);
    // The retention term grows with wear times age measured in retention periods; the floor of
    // 1e-9 keeps a zero setting from dividing by zero.
    double retained = 1.0 + wear * std::max(aged_s, 0.0) / (std::max(config.retention_days, 1e-9) * seconds_per_day);
    // Errors rise with the square of the distance from the best level: one width away doubles
    // them.
    return worn * retained * (1.0 + off * off);
}

double PadErrorModel::spread(const PadRead& read, uint32_t erases) const {
    uint64_t h = mix(config.seed);
    h = mix(h ^ read.eb);
    h = mix(h ^ ((uint64_t)read.bank << 8 | read.lane));
    h = mix(h ^ read.row);
    h = mix(h ^ erases);
    // The top 53 bits give u in [0, 1), so the factor lies in [0.85, 1.15). Each erase changes the
    // hash and so the factor.
    double u = (double)(h >> 11) / (double)(1ull << 53);
    return 0.85 + 0.3 * u;
}

double PadErrorModel::low_share(int32_t level, double best) const {
    double width = config.level_width > 0 ? config.level_width : 1.0;
    // A level equal to the best gives 0.5; levels far below it approach 1.
    return 0.5 + 0.5 * std::tanh((best - (double)level) / width);
}

PadWear::PadWear(const CardConfig& config, const FaultPlan& faults)
    : faults_(faults), blocks_((size_t)config.geometry.eb_count * max_banks) {
    model_.config = config.channel.pad_model;
    model_.page_bits = config.geometry.page_data * 8;
}

bool PadWear::active() const { return model_.config.enabled || faults_.active("pad_wear"); }

const PadWear::Block* PadWear::block(uint32_t eb, uint32_t bank) const {
    size_t i = (size_t)eb * max_banks + bank;
    return bank < max_banks && i < blocks_.size() ? &blocks_[i] : nullptr;
}

PadWear::Block* PadWear::block(uint32_t eb, uint32_t bank) {
    size_t i = (size_t)eb * max_banks + bank;
    return bank < max_banks && i < blocks_.size() ? &blocks_[i] : nullptr;
}

void PadWear::erased(uint32_t eb, uint32_t bank) {
    if (Block* b = block(eb, bank)) {
        b->erases++;
        b->has_data = false;
        b->written = 0;
    }
}

// Only the first program after an erase records the time, so later programs do not reset the
// data's age.
void PadWear::programmed(uint32_t eb, uint32_t bank, uint64_t now) {
    Block* b = block(eb, bank);
    if (b != nullptr && !b->has_data) {
        b->has_data = true;
        b->written = now;
    }
}

uint32_t PadWear::erase_count(uint32_t eb, uint32_t bank) const {
    const Block* b = block(eb, bank);
    return model_.config.base_erase_count + (b != nullptr ? b->erases : 0);
}

double PadWear::aged_seconds(uint32_t eb, uint32_t bank, uint64_t now) const {
    double elapsed = 0;
    const Block* b = block(eb, bank);
    if (b != nullptr && b->has_data && now > b->written) {
        // Machine units are 100 ns. For example, 36,000,000,000 units is 3600 s, scaled by
        // age_scale.
        elapsed = (double)(now - b->written) / machine_units_per_second * model_.config.age_scale;
    }
    // The base age applies even to a block with no data, and the temperature factor multiplies the
    // sum.
    return (model_.config.base_age_s + elapsed) * PadErrorModel::age_factor(model_.config.temperature_c);
}

double PadWear::wear(uint32_t eb, uint32_t bank, uint32_t lane) const {
    double rate = 1.0;
    // The highest rate among matching faults wins, never below 1. A matching fault without a rate
    // uses 5, and a fault with a lane applies only to that lane.
    for (const Fault& f : faults_.find_all("pad_wear", {.eb = eb, .bank = bank})) {
        if (f.has("lane") && f.get("lane", 0) != lane) {
            continue;
        }
        rate = std::max(rate, f.has("rate") ? (double)f.get("rate", 1) : default_wear_rate);
    }
    // A rated count of 0 is treated as 1, so wear then equals the effective erase count.
    double rated = model_.config.rated_erases != 0 ? (double)model_.config.rated_erases : 1.0;
    return (double)erase_count(eb, bank) * rate / rated;
}

double PadWear::errors(const PadRead& read, uint64_t now) const {
    const Block* b = block(read.eb, read.bank);
    if (!active() || b == nullptr || !b->has_data) {
        return 0;
    }
    double w = wear(read.eb, read.bank, read.lane);
    double e = model_.expected_errors(read.level, aged_seconds(read.eb, read.bank, now), w);
    return e * model_.spread(read, b->erases);
}

std::vector<LaneStats> PadWear::stats(uint32_t eb, uint32_t bank, uint32_t row, uint32_t lane_mask,
                                      const LaneLevels& levels, uint64_t now) const {
    // There are 32 entries; lanes outside the mask keep their default value.
    std::vector<LaneStats> out(32);
    for (uint32_t lane = 0; lane < 32; lane++) {
        if ((lane_mask >> lane & 1) == 0) {
            continue;
        }
        int32_t level = levels[lane];
        PadRead read{.eb = eb, .bank = bank, .row = row, .lane = lane, .level = level};
        double e = errors(read, now);
        double best = model_.best_level(aged_seconds(eb, bank, now), wear(eb, bank, lane));
        double low = model_.low_share(level, best);
        // The errors are split between the two counts by the lane's low share at its own level.
        out[lane].first = count_of(e * low);
        out[lane].second = count_of(e * (1.0 - low));
    }
    return out;
}

uint32_t PadWear::event(const PadRead& read, uint64_t now) const {
    double e = errors(read, now);
    // Both thresholds are strict: errors above ecc_errors give 105, above weak_errors 104,
    // otherwise 0.
    if (e > (double)model_.config.ecc_errors) {
        return 105;
    }
    return e > (double)model_.config.weak_errors ? 104 : 0;
}

}  // namespace sim::card
