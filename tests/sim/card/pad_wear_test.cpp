// Pads that age: errors by read level, wear, age and temperature; the same under a seed; one pad
// worn faster by the fault plan; the events and statistics a read draws from them.

#include "sim/card/pad_wear.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/card/fault_plan.h"

namespace {

using sim::card::CardConfig;
using sim::card::FaultPlan;
using sim::card::PadRead;
using sim::card::PadWear;

constexpr uint64_t second = 10000000;  // machine time units
constexpr uint64_t day = 86400 * second;

CardConfig model_on(uint32_t base_erases = 3000, uint64_t seed = 7) {
    CardConfig c;
    c.channel.pad_model.enabled = true;
    c.channel.pad_model.base_erase_count = base_erases;
    c.channel.pad_model.seed = seed;
    return c;
}

// The level with the fewest errors among -60..60.
int32_t best_of(const PadWear& pads, PadRead read, uint64_t now) {
    int32_t best = 0;
    double fewest = 1e300;
    for (int32_t level = -60; level <= 60; level++) {
        read.level = level;
        double e = pads.errors(read, now);
        if (e < fewest) {
            fewest = e;
            best = level;
        }
    }
    return best;
}

TEST(PadWear, OffUnlessConfiguredOrAFaultNamesAPad) {
    FaultPlan faults;
    CardConfig off;
    PadWear pads(off, faults);
    pads.programmed(1, 0, 0);
    EXPECT_FALSE(pads.active());
    EXPECT_EQ(pads.errors({.eb = 1}, day), 0.0);
    EXPECT_EQ(pads.event({.eb = 1}, day), 0u);
    faults.add(FaultPlan::parse("pad_wear", "bank=0 lane=1 rate=4"));
    EXPECT_TRUE(pads.active());
    EXPECT_GT(pads.errors({.eb = 1, .lane = 1}, day), 0.0);
    // A bank with no data since its erase reads nothing.
    EXPECT_EQ(pads.errors({.eb = 2, .lane = 1}, day), 0.0);
    pads.erased(1, 0);
    EXPECT_EQ(pads.errors({.eb = 1, .lane = 1}, day), 0.0);
}

TEST(PadWear, TheSameSeedGivesTheSameErrorsAndAnotherSeedOthers) {
    FaultPlan faults;
    PadWear a(model_on(3000, 7), faults), b(model_on(3000, 7), faults), c(model_on(3000, 8), faults);
    for (PadWear* p : {&a, &b, &c}) {
        p->programmed(4, 1, 0);
    }
    int differ = 0;
    for (uint32_t lane = 0; lane < 8; lane++) {
        for (uint32_t row = 0; row < 16; row++) {
            PadRead r{.eb = 4, .bank = 1, .row = row, .lane = lane, .level = -3};
            EXPECT_EQ(a.errors(r, 3 * day), b.errors(r, 3 * day));
            differ += a.errors(r, 3 * day) != c.errors(r, 3 * day) ? 1 : 0;
            // The lane's own spread stays within 15 % of the expected count.
            double e = a.errors(r, 3 * day);
            r.row = 0;
            EXPECT_NEAR(e / a.errors(r, 3 * day), 1.0, 0.36);
        }
    }
    EXPECT_GT(differ, 100);
}

TEST(PadWear, ErrorsAreFewestNearALevelThatFallsWithAgeAndWear) {
    FaultPlan faults;
    PadWear pads(model_on(3000), faults);
    pads.programmed(0, 0, 0);
    PadRead r{.eb = 0, .bank = 0, .row = 5, .lane = 2};
    // Just written: the part's own level 0 is best.
    EXPECT_EQ(best_of(pads, r, 0), 0);
    int32_t week = best_of(pads, r, 7 * day);
    int32_t quarter = best_of(pads, r, 90 * day);
    EXPECT_LT(week, -5);
    EXPECT_LT(quarter, week);
    // The errors double at level_width off the best level, on either side.
    r.level = week;
    double at_best = pads.errors(r, 7 * day);
    for (int32_t off : {-8, 8}) {
        r.level = week + off;
        EXPECT_NEAR(pads.errors(r, 7 * day) / at_best, 2.0, 0.1) << off;
    }
    // A worn bank's best level has moved further.
    PadWear worn(model_on(11000), faults);
    worn.programmed(0, 0, 0);
    EXPECT_LT(best_of(worn, {.eb = 0, .bank = 0, .row = 5, .lane = 2}, 7 * day), week);
}

TEST(PadWear, ErrorsGrowWithErasesAgeAndHeat) {
    FaultPlan faults;
    PadWear pads(model_on(3000), faults);
    pads.programmed(0, 0, 0);
    PadRead r{.eb = 0, .bank = 0, .row = 1, .lane = 0, .level = 0};
    double fresh = pads.errors(r, 0);
    EXPECT_NEAR(fresh, 2.0 * std::exp(3.0 * 3000 / 11000), 0.2 * fresh);
    EXPECT_GT(pads.errors(r, 30 * day), fresh);
    // Erases add wear.
    for (int i = 0; i < 4000; i++) {
        pads.erased(0, 0);
    }
    pads.programmed(0, 0, 0);
    EXPECT_EQ(pads.erase_count(0, 0), 7000u);
    EXPECT_GT(pads.errors(r, 0), 2 * fresh);  // e^(3 x 4000 / 11000) = 2.98, less the spread
    // At 70 degrees data ages 35 times faster than at 40.
    CardConfig hot = model_on(3000);
    hot.channel.pad_model.temperature_c = 70;
    PadWear warm(hot, faults);
    warm.programmed(0, 0, 0);
    EXPECT_NEAR(warm.aged_seconds(0, 0, day) / 86400.0, 35.26, 0.05);
    EXPECT_NEAR(PadWear(model_on(), faults).aged_seconds(0, 0, 0), 0.0, 1e-9);
    EXPECT_NEAR(sim::card::PadErrorModel::age_factor(10), 0.013332, 0.00001);
    EXPECT_NEAR(sim::card::PadErrorModel::age_factor(100), 700.93, 0.05);
}

TEST(PadWear, AFaultWearsOnePadOfOneBankFaster) {
    FaultPlan faults;
    faults.add(FaultPlan::parse("pad_wear", "bank=1 lane=3 rate=4"));
    faults.add(FaultPlan::parse("pad_wear", "eb=9 bank=0 lane=0"));
    PadWear pads(model_on(3000), faults);
    const struct {
        uint32_t eb, bank, lane;
        double wear;
    } cases[] = {
        {2, 1, 3, 4 * 3000 / 11000.0}, {7, 1, 3, 4 * 3000 / 11000.0},  // every block
        {2, 1, 2, 3000 / 11000.0},     {2, 0, 3, 3000 / 11000.0},      // other lanes, banks
        {9, 0, 0, 5 * 3000 / 11000.0}, {8, 0, 0, 3000 / 11000.0},      // eb=9 only, rate 5
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(pads.wear(c.eb, c.bank, c.lane), c.wear, 1e-9) << c.eb << "/" << c.bank << "/" << c.lane;
    }
    pads.programmed(2, 1, 0);
    EXPECT_GT(pads.errors({.eb = 2, .bank = 1, .lane = 3}, day), 10 * pads.errors({.eb = 2, .bank = 1, .lane = 2}, day));
}

TEST(PadWear, ReadsDrawEventsPastWhatTheECCCorrects) {
    FaultPlan faults;
    CardConfig c = model_on(3000);
    PadWear pads(c, faults);
    pads.programmed(0, 0, 0);
    // Find levels that give each band on one lane just written (errors rise as the level leaves 0).
    int seen[3] = {0, 0, 0};
    for (int32_t level = 0; level <= 127; level++) {
        PadRead r{.eb = 0, .bank = 0, .row = 3, .lane = 1, .level = level};
        double e = pads.errors(r, 0);
        uint32_t want = e > c.channel.pad_model.ecc_errors ? 105 : e > c.channel.pad_model.weak_errors ? 104 : 0;
        EXPECT_EQ(pads.event(r, 0), want) << level;
        seen[want == 0 ? 0 : want - 103]++;
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

TEST(PadWear, StatisticsSplitErrorsByTheSideTheLevelMissesOn) {
    FaultPlan faults;
    PadWear pads(model_on(3000), faults);
    pads.programmed(3, 0, 0);
    uint64_t now = 20 * day;
    int32_t best = best_of(pads, {.eb = 3, .bank = 0, .row = 2, .lane = 0}, now);
    sim::card::LaneLevels below{};
    sim::card::LaneLevels above{};
    below.fill(best - 12);
    above.fill(best + 12);
    auto low = pads.stats(3, 0, 2, 0x5, below, now);
    auto high = pads.stats(3, 0, 2, 0x5, above, now);
    ASSERT_GE(low.size(), 3u);
    // Lanes of the mask only.
    EXPECT_EQ(low[1].first + low[1].second, 0);
    for (uint32_t lane : {0u, 2u}) {
        EXPECT_GT(low[lane].first, 2 * low[lane].second) << lane;   // read too low: first dominates
        EXPECT_GT(high[lane].second, 2 * high[lane].first) << lane;  // too high: second
        double e = pads.errors({.eb = 3, .bank = 0, .row = 2, .lane = lane, .level = best - 12}, now);
        EXPECT_NEAR(low[lane].first + low[lane].second, e, 1.5);
    }
}

}  // namespace
