// Pads that age: the bit errors a lane of a page reads as a function of the read level it is read
// at, the block's program/erase count, the time since it was written and the temperature, the
// same under the same seed. The rules are in pad_wear.md.
//
// The model answers two things: the page statistics of a read that asks for them (the first and
// second counts of a 0x30 record entry: errors of cells read too low and too high), and the event
// a lane of a page read draws when its errors pass what the part's ECC corrects (104 corrected
// with effort, 105 uncorrectable). It is off unless the card's configuration turns it on, or a
// `pad_wear` fault names a lane; it then keeps per block and bank its erase count and when it was written.
//
// The fault `pad_wear` (bank, lane, eb, rate = 20) makes that lane of that bank (of every block,
// or of `eb` only) wear `rate` times faster than the others: its effective erase count is the
// block's times the rate.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/card/config.h"
#include "sim/card/read_level.h"

namespace sim::card {

class FaultPlan;

// What the model is asked about one lane of one page read.
struct PadRead {
    uint32_t eb = 0, bank = 0, row = 0, lane = 0;
    int32_t level = 0;  // the lane's level (its read-level word's byte 0, signed)
};

// The pure model: no state but its configuration.
struct PadErrorModel {
    PadModelConfig config;
    uint32_t page_bits = 16384 * 8;  // data bits per lane and page

    // The acceleration of ageing at `celsius` relative to 40 degrees (Arrhenius, 1.1 eV).
    static double age_factor(double celsius);
    // The level a page reads best at, after `aged_s` seconds at 40 degrees and `wear` erases.
    double best_level(double aged_s, double wear) const;
    // The expected bit errors of one lane's page, before the lane's own spread.
    double expected_errors(int32_t level, double aged_s, double wear) const;
    // The lane's own spread: a factor near 1 fixed by the seed, block, bank, lane, row and the
    // block's erase count (a new one at each erase).
    double spread(const PadRead& read, uint32_t erases) const;
    // The share of errors that are cells read too low (the first count): above one half when the
    // read level is below the best level.
    double low_share(int32_t level, double best) const;
};

class PadWear {
  public:
    PadWear(const CardConfig& config, const FaultPlan& faults);

    // Whether the model answers at all (configured on, or a pad_wear fault present).
    bool active() const;

    // Block events, machine time in 100 ns units.
    void erased(uint32_t eb, uint32_t bank);
    void programmed(uint32_t eb, uint32_t bank, uint64_t now);

    // A read's page statistics, one entry per lane of the bank (lanes outside the mask {0, 0}),
    // each lane at its own level.
    std::vector<LaneStats> stats(uint32_t eb, uint32_t bank, uint32_t row, uint32_t lane_mask,
                                 const LaneLevels& levels, uint64_t now) const;
    // The event a lane of a page read draws: 0 clean, 104 corrected with effort, 105 uncorrectable.
    uint32_t event(const PadRead& read, uint64_t now) const;
    // The errors the model gives one lane's page (for tests and the documentation's checks).
    double errors(const PadRead& read, uint64_t now) const;

    uint32_t erase_count(uint32_t eb, uint32_t bank) const;
    // Seconds at 40 degrees the bank's data of the block has aged by `now`.
    double aged_seconds(uint32_t eb, uint32_t bank, uint64_t now) const;
    // The lane's effective erase count (the block's, times a pad_wear rate).
    double wear(uint32_t eb, uint32_t bank, uint32_t lane) const;

  private:
    struct Block {
        uint32_t erases = 0;
        uint64_t written = 0;  // machine time of the first program after the erase
        bool has_data = false;
    };

    const FaultPlan& faults_;
    PadErrorModel model_;
    const Block* block(uint32_t eb, uint32_t bank) const;
    Block* block(uint32_t eb, uint32_t bank);

    std::vector<Block> blocks_;  // per block and bank
};

}  // namespace sim::card
