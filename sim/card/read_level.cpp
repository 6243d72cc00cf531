/*
 * Decodes latched read-level words into signed levels per lane and judges a lane's level against
 * the read_level_drift faults of the read's block and bank.
 */
#include "sim/card/read_level.h"

#include <cstdlib>

#include "sim/card/fault_plan.h"
#include "sim/card/read_sequence.h"

namespace sim::card {

// Bit counts outside 1-8 become 8, then the low `bits` bits are sign-extended: 0x1FE at 8 bits
// gives -2, and 0x40 at 7 bits gives -64.
int32_t read_level_of(uint32_t word, unsigned bits) {
    if (bits == 0 || bits > 8) {
        bits = 8;
    }
    uint32_t value = word & ((1u << bits) - 1);
    uint32_t sign = 1u << (bits - 1);
    return (value & sign) != 0 ? (int32_t)value - (int32_t)(1u << bits) : (int32_t)value;
}

void ReadLevels::set(uint32_t lanes, uint32_t word) {
    // Each set bit of `lanes` replaces that lane's word, and lanes_ collects every lane that has
    // ever had one.
    for (uint32_t lane = 0; lane < read_level_lanes; lane++) {
        if ((lanes >> lane & 1) != 0) {
            words_[lane] = word;
        }
    }
    lanes_ |= lanes;
}

std::optional<uint32_t> ReadLevels::word(uint32_t lane) const {
    // nullopt for a lane past 31 or a lane without a word.
    if (lane >= read_level_lanes || (lanes_ >> lane & 1) == 0) {
        return std::nullopt;
    }
    return words_[lane];
}

int32_t ReadLevels::level(uint32_t lane, unsigned bits) const {
    std::optional<uint32_t> w = word(lane);
    return w.has_value() ? read_level_of(*w, bits) : 0;
}

uint32_t read_level_event(const FaultPlan& faults, const PageRead& read, uint32_t lane) {
    // Faults are taken in order, and the first one whose level the lane misses by more than its
    // window decides the event. A fault within its window lets later faults still be checked.
    for (const Fault& f : faults.find_all("read_level_drift", {.eb = read.eb, .bank = read.bank})) {
        if (f.has("lane") && f.get("lane", 0) != lane) {
            continue;
        }
        // Cast through int64 so that a negative "level" survives the unsigned getter.
        auto needed = (int32_t)(int64_t)f.get("level", 0);
        auto window = (int32_t)f.get("window", 4);
        int32_t off = std::abs(read.levels.level(lane, (unsigned)f.get("bits", 8)) - needed);
        // With level 10 and window 4, a lane at 3 is 7 off and gives 104; at 0 it is 10 off and
        // gives 105; at 7 it is clean.
        if (off > 2 * window) {
            return 105;
        }
        if (off > window) {
            return 104;
        }
    }
    return 0;
}

}  // namespace sim::card
