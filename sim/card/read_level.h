// Read levels: the read-threshold parameter words a page read carries, one per lane, and what
// they do to the read's errors.
//
// The host writes a word to register 3344 (BAR 0x8D10) before a page-read step. The word is for
// the lanes of the mask last written to register 3348 (BAR 0x8D14), or for every lane when no
// mask came since the last word; a later word replaces an earlier one on its lanes, so a read
// whose lanes share one level costs one write, and each lane with a level of its own two more.
// The step takes the words (the latch is then empty); a lane without one reads at the part's own
// thresholds, level 0. A lane mask that no word follows before the step is a protocol fault
// (`read_level_unpaired`) and is dropped. A lane's level is its word's byte 0 as a signed number
// of `bits` bits (8 for the ONFi families, 7 for the maker's own with the value mask 0x7F); the
// families' base levels are 0.
//
// A block drifts by the fault `read_level_drift` (eb, bank, level, window, bits, lane): reads of
// that bank of that block need `level`. A lane read at a level off by at most `window` (default
// 4) is clean; off by up to twice that it is corrected (event 104); further off it is
// uncorrectable (event 105). Every lane of the read's mask is hit, or only `lane` when given; each
// lane is judged by its own level. The fault is not used up by reads (times counts nothing): it
// stays until cleared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim::card {

class FaultPlan;
struct PageRead;

constexpr uint32_t read_level_register = 3344;
constexpr uint32_t read_level_lanes_register = 3348;
constexpr uint32_t read_level_lanes = 32;

// The level each lane of a page read is read at.
using LaneLevels = std::array<int32_t, read_level_lanes>;

// The level byte 0 of `word` gives, as a `bits`-bit signed number.
int32_t read_level_of(uint32_t word, unsigned bits);

// The words a page read carries, per lane.
class ReadLevels {
  public:
    // `word` for the lanes of `lanes`.
    void set(uint32_t lanes, uint32_t word);
    std::optional<uint32_t> word(uint32_t lane) const;
    // The lane's level as a `bits`-bit number; 0 (the part's own thresholds) without a word.
    int32_t level(uint32_t lane, unsigned bits) const;
    uint32_t lanes() const { return lanes_; }

  private:
    std::array<uint32_t, read_level_lanes> words_{};
    uint32_t lanes_ = 0;  // lanes with a word
};

// The words latched for the next page-read step.
class ReadLevelLatch {
  public:
    void select(uint32_t lanes) { selected_ = lanes; }
    void latch(uint32_t word) {
        levels_.set(selected_.value_or(0xFFFFFFFFu), word);
        selected_.reset();
    }
    // The words of the step; `unpaired` says a lane mask waited for its word (it is dropped).
    ReadLevels take(bool* unpaired) {
        *unpaired = selected_.has_value();
        ReadLevels l = levels_;
        reset();
        return l;
    }
    void reset() {
        levels_ = ReadLevels{};
        selected_.reset();
    }

  private:
    ReadLevels levels_;
    std::optional<uint32_t> selected_;
};

// The event a lane of the page read draws from the block's drift: 0 none, 104 corrected, 105
// uncorrectable.
uint32_t read_level_event(const FaultPlan& faults, const PageRead& read, uint32_t lane);

}  // namespace sim::card
