// The pad health pass against the card model whose pads age: sample-pads requests through the
// driver's real issue handlers, the read levels of the ONFi family, the erase-block information.
// A healthy block passes unmarked; a pad worn faster is marked 160 while it still reads and 162
// once it cannot; the margin's temperature and age rules, the statistics and the page choice.

#include "driver/store/groomer/pad_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/controller/read_levels.h"
#include "driver/controller/read_recovery.h"
#include "driver/pipeline/eb_geometry.h"
#include "sim/kernel/control.h"
#include "tests/driver/store/groomer/pad_health_fixture.h"

namespace {

using pad_health_test::PadHealthTest;
using pad_health_test::lanes;

TEST_F(PadHealthTest, AHealthyBlockPassesUnmarkedWithItsPadsMeasured) {
    program(3);
    EXPECT_EQ(pad_health_pass(&context_, 3), 0);
    eb_info* info = ebinfo_get(channel(), 3);
    ULONG bitmap[EB_PAD_WORDS];
    ebinfo_get_error_bitmap(channel(), 3, bitmap);
    for (ULONG w : bitmap) {
        EXPECT_EQ(w, 0u);
    }
    for (ULONG bank = 0; bank < channel()->geometry.banks; bank++) {
        EXPECT_EQ(info->failed_lane[bank], -1);
        for (ULONG pad = 0; pad < lanes; pad++) {
            USHORT measured = info->detail[bank * channel()->geometry.planes * lanes + pad];
            EXPECT_NE(measured, PAD_HEALTH_MEASURED_NONE) << bank << "/" << pad;
            EXPECT_LT(measured, 1000) << bank << "/" << pad;  // parts per million
        }
    }
    EXPECT_GT(context_.figures.samples, 0u);
    EXPECT_EQ(context_.figures.marked_predicted + context_.figures.marked_unreadable, 0u);
    EXPECT_EQ(context_.leb, PAD_HEALTH_ABANDONED_LEB);  // nothing runs now
}

TEST_F(PadHealthTest, APadWornFasterIsMarkedBeforeItFailsThenUnreadableOnceItDoes) {
    const struct {
        const char* rate;
        UCHAR mark;
    } cases[] = {{"4", PAD_MARK_PREDICTED}, {"8", PAD_MARK_UNREADABLE}};
    USHORT eb = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        model_->inject("pad_wear", std::string("bank=1 lane=2 times=always rate=") + c.rate);
        program(eb);
        EXPECT_EQ(pad_health_pass(&context_, eb), 1);
        for (ULONG bank = 0; bank < channel()->geometry.banks; bank++) {
            for (ULONG pad = 0; pad < lanes; pad++) {
                EXPECT_EQ(mark_of(eb, bank, pad), bank == 1 && pad == 2 ? c.mark : 0) << bank << "/" << pad;
            }
        }
        EXPECT_EQ(ebinfo_get(channel(), eb)->failed_lane[1], 2);
        EXPECT_EQ(ebinfo_get(channel(), eb)->failed_lane[0], -1);
        model_->clear("pad_wear");
        eb++;
    }
    EXPECT_EQ(context_.figures.marked_predicted, 1u);
    EXPECT_EQ(context_.figures.marked_unreadable, 1u);
}

TEST_F(PadHealthTest, MarksKeepTheLargerAndCountsStopAt255) {
    program(2);
    pad_mark(channel(), 2, 1, 3, PAD_MARK_UNREADABLE);
    pad_mark(channel(), 2, 1, 3, PAD_MARK_PREDICTED);
    EXPECT_EQ(mark_of(2, 1, 3), PAD_MARK_UNREADABLE);
    EXPECT_EQ(ebinfo_get(channel(), 2)->failed_lane[1], 3);
    for (int i = 0; i < 300; i++) {
        pad_mark(channel(), 2, 0, 1, PAD_MARK_PREDICTED);
    }
    UCHAR counts[240];
    ebinfo_take_pad_error_counts(channel(), counts);
    EXPECT_EQ(counts[0 * EB_MAX_PADS + 1], 255);
    EXPECT_EQ(counts[1 * EB_MAX_PADS + 3], 2 * channel()->geometry.planes);
}

TEST_F(PadHealthTest, AYoungBlockOnAHotCardIsTooWeakAnOlderOneIsNot) {
    program(4);
    pad_stats weak{};
    weak.samples = 16;
    weak.ratio = 2000;  // ppm
    const struct {
        LONG celsius;
        ULONG age;
        int margin;
    } cases[] = {
        {85, 3600, PAD_MARGIN_TOO_HOT},       // an hour old at 85 C: a day there is ~190 days at 40 C
        {85, 6 * 3600, PAD_MARGIN_TOO_HOT},   // six hours: 86400 / age = 4
        {85, 8 * 3600, PAD_MARGIN_ONE_DAY},   // eight hours: 3, not above 3
        {40, 3600, PAD_MARGIN_NINETY_DAYS},   // at 40 C: only a day and 90 days more fail
        {101, 3600, PAD_MARGIN_TOO_HOT},      // logged, and taken as 100
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.celsius) + " C, " + std::to_string(c.age) + " s");
        celsius_ = c.celsius;
        ebinfo_get(channel(), 4)->erase_time = now_ - c.age;
        EXPECT_EQ(pad_margin_check(&context_, 4, &weak, 0, 100000), c.margin);
    }
    // With few samples a failing 90-day prediction is answered at once.
    EXPECT_EQ(pad_margin_check(&context_, 4, &weak, 0, 10), PAD_MARGIN_FEW_SAMPLES);
    // A healthy ratio passes at any heat, and with many samples the block is only flagged.
    pad_stats good{};
    good.ratio = 50;
    EXPECT_EQ(pad_margin_check(&context_, 4, &good, 0, 0), PAD_MARGIN_HEALTHY);
    celsius_ = 40;
    ebinfo_get(channel(), 4)->flags = 0;
    EXPECT_EQ(pad_margin_check(&context_, 4, &weak, 0, context_.policy.mark_threshold_count),
              PAD_MARGIN_NINETY_DAYS);
    EXPECT_NE(ebinfo_get(channel(), 4)->flags & EB_FLAG_NEEDS_CHECK, 0);
    // Written "in the future" (a clock set back): taken as a day old.
    ebinfo_get(channel(), 4)->erase_time = now_ + 1000;
    celsius_ = 85;
    EXPECT_NE(pad_margin_check(&context_, 4, &weak, 0, 100000), PAD_MARGIN_TOO_HOT);
}

// A pad is in trouble once a prediction passes the correctable limit (3000 ppm); only the
// prediction the block's age and heat go by is held against the hard one (4500 ppm). Each row's
// ratio puts the prediction it is about at about 3750 ppm, between the two (the model grows the
// ratio by (30 days + t) / (30 days + now), t and now weighted by the temperature).
TEST_F(PadHealthTest, EveryPredictionIsHeldAgainstTheCorrectableLimit) {
    program(4);
    const ULONG day = 86400;
    const struct {
        const char* what;
        ULONG ratio;
        LONG celsius;
        ULONG age;
        ULONG samples;
        int margin;
        bool flagged;  // the block needs checking
    } cases[] = {
        // 30 days old at 40 C: in 90 days 2.5 times the ratio, after one more day 1.017 times.
        {"90 days at 3750, few samples", 1500, 40, 30 * day, 10, PAD_MARGIN_FEW_SAMPLES, false},
        {"90 days at 3750: a day and 90 more at 3775", 1500, 40, 30 * day, 100000, PAD_MARGIN_NINETY_DAYS, true},
        {"90 days at 2500", 1000, 40, 30 * day, 100000, PAD_MARGIN_HEALTHY, false},
        {"90 days at 5000: past the hard limit", 2000, 40, 30 * day, 100000, PAD_MARGIN_HARD, true},
        // Eight hours old at 85 C: one more day there is about half a year at 40 C.
        {"one more day at 3770", 1250, 85, 8 * 3600, 100000, PAD_MARGIN_ONE_DAY, false},
        // An hour old at 85 C: a day at that heat from now.
        {"a hot day at 3750", 635, 85, 3600, 100000, PAD_MARGIN_TOO_HOT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pad_stats pad{};
        pad.samples = 16;
        pad.ratio = c.ratio;
        celsius_ = c.celsius;
        eb_info* info = ebinfo_get(channel(), 4);
        info->erase_time = now_ - c.age;
        info->flags = 0;
        EXPECT_EQ(pad_margin_check(&context_, 4, &pad, 0, c.samples), c.margin);
        EXPECT_EQ((info->flags & EB_FLAG_NEEDS_CHECK) != 0, c.flagged);
    }
}

TEST_F(PadHealthTest, AnAbandonedPassStopsAndLeavesNoLeb) {
    program(6);
    abandon_after_ = 5;
    EXPECT_EQ(pad_health_pass(&context_, 6), 0);
    EXPECT_EQ(samples_, 5u);
    EXPECT_EQ(context_.leb, PAD_HEALTH_ABANDONED_LEB);
    EXPECT_EQ(context_.figures.abandoned, 1u);
}

// The balance search: the level search of a pass whose policy names a strategy other than the
// sweep. No NAND family's policy does (pad_health_policy_of gives every card the sweep), so the
// test gives the pass's context one. A pad worn faster than its bank reads best well below the
// bank's calibrated level; its errors lean to "read too high", so the search walks the bank's
// level down from there, never up, and the pad keeps the level it read best at, where it reads
// with fewer errors than at the bank's; the bank's other pads keep the calibrated level.
class BalanceSearchTest : public PadHealthTest {
  protected:
    void SetUp() override {
        PadHealthTest::SetUp();
        if (HasFatalFailure()) return;
        pad_health_init(&context_, channel(), &recording_ops, this);
        context_.policy.strategy = 2;
    }
    // The driver's sampler; the level of every sample of bank 1 whose pads share one.
    static int recording(void* owner, nand_dev* channel, const pad_sample_query* q, pad_sample_result* out) {
        auto* self = (BalanceSearchTest*)owner;
        if (q->bank == 1 && std::all_of(q->levels, q->levels + lanes, [q](CHAR l) { return l == q->levels[0]; })) {
            self->tried_.push_back(q->levels[0]);
        }
        return pad_health_driver_ops.sample(nullptr, channel, q, out);
    }
    static const pad_health_ops recording_ops;
    std::vector<int> tried_;
};

const pad_health_ops BalanceSearchTest::recording_ops = {recording, temperature, now};

TEST_F(BalanceSearchTest, AWornPadIsWalkedTheWayItsErrorsLeanToItsBestLevel) {
    const USHORT eb = 5;
    model_->inject("pad_wear", "bank=1 lane=2 times=always rate=4");
    program(eb);
    pad_health_pass(&context_, eb);
    ASSERT_GE(context_.figures.level_searches, 1u);
    const CHAR* levels = context_.levels + PAD_HEALTH_PADS;  // bank 1
    const int bank_level = levels[0];
    for (ULONG pad : {0u, 1u, 3u}) {
        EXPECT_EQ(levels[pad], bank_level) << pad;
    }
    EXPECT_LT(levels[2], bank_level);
    // From the first level below the bank's on, nothing above it is tried.
    auto below = std::find_if(tried_.begin(), tried_.end(), [&](int l) { return l < bank_level; });
    ASSERT_NE(below, tried_.end());
    EXPECT_TRUE(std::all_of(below, tried_.end(), [&](int l) { return l <= bank_level; }));
    // The pad's level reads it better than the bank's (the same pages at both).
    ULONG failed = 0;
    CHAR at_bank[PAD_HEALTH_PADS];
    std::fill_n(at_bank, PAD_HEALTH_PADS, (CHAR)bank_level);
    InterlockedExchange(&context_.leb, eb);
    context_.generator = 0;
    ASSERT_EQ(pad_stats_collect(&context_, eb, 1, 2, at_bank, context_.compare, &failed), 0);
    const ULONG ratio_at_bank = context_.compare[2].ratio;
    context_.generator = 0;
    ASSERT_EQ(pad_stats_collect(&context_, eb, 1, 2, levels, context_.compare, &failed), 0);
    EXPECT_LT(context_.compare[2].ratio, ratio_at_bank);
}

// The per-pad sweep on a sampler of the test's: pad 1 of bank 0 reads with the errors each case
// gives to the levels of the sweep (k = 0 .. 12: levels -12 to 12 around the pads' level 0), the
// others read alike at every level. Among equal fewest-error levels the pad takes the middle one
// of them.
class SweepChoiceTest : public PadHealthTest {
  protected:
    void SetUp() override {
        PadHealthTest::SetUp();
        if (HasFatalFailure()) return;
        pad_health_init(&context_, channel(), &scripted_ops, this);
    }
    static int scripted(void* owner, nand_dev*, const pad_sample_query* q, pad_sample_result* out) {
        auto* self = (SweepChoiceTest*)owner;
        const pad_health_policy& p = self->context_.policy;
        const LONG k = (q->levels[1] - p.sweep_low) / p.sweep_step;
        for (ULONG pad = 0; pad < lanes; pad++) out->total[pad] = 100;
        out->total[1] = k >= 0 && (size_t)k < self->errors_.size() ? self->errors_[(size_t)k] : 1000;
        out->bits_read = 131072;
        return 0;
    }
    static const pad_health_ops scripted_ops;
    std::vector<ULONG> errors_;
};

const pad_health_ops SweepChoiceTest::scripted_ops = {scripted, temperature, now};

TEST_F(SweepChoiceTest, AmongEqualMinimaThePadTakesTheMiddleOneOfThem) {
    const struct {
        std::vector<ULONG> minima;  // the sweep's k with the fewest errors
        int level;
    } cases[] = {
        {{5}, -2},
        {{0, 2, 6}, -8},  // not k = 3, halfway between the first and the last
        {{3, 9}, -6},     // of two, the lower
        {{0, 12}, -12},
    };
    const USHORT eb = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.minima));
        errors_.assign(13, 400);
        for (ULONG k : c.minima) errors_[k] = 100;
        std::fill_n(context_.levels, PAD_HEALTH_PADS, 0);
        InterlockedExchange(&context_.leb, eb);
        ASSERT_EQ(pad_level_sweep(&context_, eb, 0, 0xF, 1u << 1), 0);
        EXPECT_EQ(context_.levels[1], c.level);
        for (ULONG pad : {0u, 2u, 3u}) EXPECT_EQ(context_.levels[pad], 0) << pad;
    }
}

// With read recovery and a spare lane per bank, a pad worn until it no longer reads: before the
// pass, reads of its bank are recovered by reading again without it; the pass marks it
// unreadable, and from then on every read of the bank leaves it out from the start. The data
// reads back either way.
class WornPadReadTest : public PadHealthTest {
  protected:
    void configure() override {
        PadHealthTest::configure();
        owner_.nand_controller_init = spare_lane_init;
        controller_parts_.read_recovery_init = read_recovery_init;
        controller_parts_.read_recovery_free = read_recovery_free;
        owner_.read_recovery_complete = read_recovery_complete;
    }
    static int spare_lane_init(nand_dev* channel) {
        int rc = nand_init(channel);
        channel->geometry.data_pads = channel->geometry.total_pads - 1;
        return rc;
    }
    // The first 4096 bytes of a page as program() wrote them: 0, or the read's error.
    int read_page(USHORT eb, ULONG page) {
        UCHAR* out = buffer_ + 65536;
        std::memset(out, 0, 4096);
        media_address address{};
        address.eb = eb;
        address.offset = eb_page_offset(channel(), eb, page);
        int rc = media_read_raw(channel(), &address, out, 4096, 0, nullptr, nullptr, nullptr);
        for (ULONG i = 0; rc == 0 && i < 4096; i++) {
            if (out[i] != (UCHAR)(i * 7 + eb)) {
                ADD_FAILURE() << "page " << page << " byte " << i << " read wrong";
                break;
            }
        }
        return rc;
    }
    LONG64 recoveries() { return ReadNoFence64(&channel()->recovery->counters.started); }
};

TEST_F(WornPadReadTest, AnUnreadablePadIsMarkedAndItsBankStillReads) {
    const USHORT eb = 5;
    const ULONG banks = channel()->geometry.banks;
    model_->inject("pad_wear", "bank=1 lane=2 times=always rate=8");
    program(eb);
    EXPECT_EQ(read_page(eb, 3 * banks + 1), 0);
    EXPECT_GT(recoveries(), 0);

    EXPECT_EQ(pad_health_pass(&context_, eb), 1);
    EXPECT_EQ(mark_of(eb, 1, 2), PAD_MARK_UNREADABLE);
    const LONG64 before = recoveries();
    for (ULONG row : {0u, 3u, 100u, pad_health_test::rows - 1}) {
        EXPECT_EQ(read_page(eb, row * banks + 1), 0) << "row " << row;
        EXPECT_EQ(read_page(eb, row * banks), 0) << "row " << row;
    }
    EXPECT_EQ(recoveries(), before);
}

// With read recovery, a lane of bank 1 whose read level drifted away from its bank's: the pass's
// level search gives it a level of its own, the checks read it there, and so does every
// ordinary read of the block, at once; a lane no level of the search reads is marked.
class DriftedLaneTest : public WornPadReadTest {
  protected:
    void configure() override {
        WornPadReadTest::configure();
        owner_.nand_controller_init = nand_init;  // no spare lane: a read must read every lane
    }
    // The levels of bank 1's pads of `eb` in the read-level tables.
    std::vector<int> bank_levels(USHORT eb) {
        CHAR levels[READLEVEL_PADS_MAX] = {};
        EXPECT_TRUE(readlevel_eb_levels(channel(), eb, 1, levels));
        return std::vector<int>(levels, levels + lanes);
    }
};

TEST_F(DriftedLaneTest, TheSearchGivesADriftedLaneItsOwnLevelOrMarksIt) {
    const struct {
        const char* what;
        USHORT eb;
        int needs;   // the level lane 2 of bank 1 needs
        int window;  // how far off it still reads clean (twice that: corrected)
        UCHAR mark;
    } cases[] = {
        // Between two of the calibration's levels (2 and 8), in the sweep's reach: rescued.
        {"within the search's reach", 5, 5, 2, 0},
        // Only one level of the sweep reads it: that one is its own.
        {"read at one level only", 7, 4, 0, 0},
        // Beyond every level the sweep tries: unreadable.
        {"beyond it", 6, 40, 2, PAD_MARK_UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model_->inject("read_level_drift", "eb=" + std::to_string(c.eb) + " bank=1 lane=2 window=" +
                                                std::to_string(c.window) + " level=" + std::to_string(c.needs));
        program(c.eb);
        EXPECT_EQ(pad_health_pass(&context_, c.eb), c.mark != 0 ? 1 : 0);
        for (ULONG bank = 0; bank < channel()->geometry.banks; bank++) {
            for (ULONG pad = 0; pad < lanes; pad++) {
                EXPECT_EQ(mark_of(c.eb, bank, pad), bank == 1 && pad == 2 ? c.mark : 0) << bank << "/" << pad;
            }
        }
        if (c.mark == 0) {
            int level = bank_levels(c.eb)[2];
            EXPECT_LE(std::abs(level - c.needs), c.window) << level;  // where it reads clean
        }
        model_->clear("read_level_drift");
    }
}

TEST_F(DriftedLaneTest, OrdinaryReadsReadTheRescuedLaneAtItsLevelWithoutARetry) {
    const USHORT eb = 5;
    const ULONG banks = channel()->geometry.banks;
    model_->inject("read_level_drift", "eb=5 bank=1 lane=2 window=2 level=5");
    program(eb);
    EXPECT_EQ(pad_health_pass(&context_, eb), 0);
    for (ULONG row : {0u, 3u, 100u, pad_health_test::rows - 1}) {
        EXPECT_EQ(read_page(eb, row * banks + 1), 0) << "row " << row;
        EXPECT_EQ(read_page(eb, row * banks), 0) << "row " << row;
    }
    EXPECT_EQ(recoveries(), 0);
}

// On a card of two planes a collection samples each page on each plane: a pad's sample count
// counts both, and each sample reads one plane's page.
class TwoPlaneTest : public PadHealthTest {
  protected:
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = PadHealthTest::card_config();
        config.geometry.planes = 2;
        return config;
    }
};

TEST_F(TwoPlaneTest, EachPageIsSampledOnEachPlane) {
    program(3);
    InterlockedExchange(&context_.leb, 3);
    const ULONG pages = pad_sample_pages(&context_, 1, std::vector<USHORT>(256).data(), 256);
    context_.generator = 0;
    ULONG failed = 0;
    ASSERT_EQ(pad_stats_collect(&context_, 3, 1, 1, context_.levels + PAD_HEALTH_PADS, context_.stats, &failed), 0);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(samples_, 2 * pages);
    for (ULONG pad = 0; pad < lanes; pad++) {
        const pad_stats& s = context_.stats[pad];
        EXPECT_EQ(s.samples, 2 * pages) << pad;
        EXPECT_EQ(s.bits_read, 2 * pages * channel()->geometry.page_size * 8) << pad;
        EXPECT_GT(s.total, 0u) << pad;
    }
}

// A healthy card whose data ages two months a round: passes over several blocks, round after
// round for a year while the card's clock and the driver's move on together, mark nothing (the
// read levels are searched again as the data ages). The card ages by the machine clock the test
// moves, not by the wall clock, so a slow build ages its data no more than a fast one.
class HealthySoakTest : public PadHealthTest {
  protected:
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = PadHealthTest::card_config();
        config.channel.pad_model.base_age_s = 0;
        return config;
    }
};

TEST_F(HealthySoakTest, NoPadIsMarkedAsTheDataAges) {
    const ULONG two_months = 60 * 86400;
    const USHORT blocks[] = {1, 2, 3, 4, 5, 6};
    for (USHORT eb : blocks) {
        program(eb);
    }
    ULONG passes = 0;
    ULONG flagged = 0;
    for (int round = 0; round < 6; round++) {
        for (USHORT eb : blocks) {
            flagged += pad_health_pass(&context_, eb);
            passes++;
        }
        now_ += two_months;
        sim::kernel::advance_clock((uint64_t)two_months * 10000000);
    }
    EXPECT_EQ(flagged, 0u);
    EXPECT_EQ(context_.figures.marked_predicted + context_.figures.marked_unreadable, 0u);
    EXPECT_EQ(context_.figures.passes, passes);
    EXPECT_GT(context_.figures.level_searches, 0u);
    RecordProperty("passes", (int)passes);
    RecordProperty("samples", (int)context_.figures.samples);
    RecordProperty("level_searches", (int)context_.figures.level_searches);
    std::printf("soak: %u passes, %llu samples, %llu level searches, 0 pads marked\n", passes,
                (unsigned long long)context_.figures.samples, (unsigned long long)context_.figures.level_searches);
}

TEST(PadHealth, StatisticsAreABetaMeanAndSpreadInPartsPerMillion) {
    const struct {
        ULONG total, bits, ratio, spread;
    } cases[] = {
        {0, 131072, 7, 7},
        {41, 2097152, 19, 3},     // b x a x 10^12 is beyond 64 bits
        {1000, 1000000, 991, 31},
        {20000, 1000000, 19802, 138},
    };
    for (const auto& c : cases) {
        pad_stats s[PAD_HEALTH_PADS] = {};
        s[3].samples = 1;
        s[3].total = c.total;
        s[3].bits_read = c.bits;
        pad_stats_finish(s);
        EXPECT_EQ(s[3].ratio, c.ratio) << c.total << "/" << c.bits;
        EXPECT_EQ(s[3].spread, c.spread) << c.total << "/" << c.bits;
        EXPECT_EQ(s[0].ratio, 0u);  // a pad without samples gets nothing
    }
}

TEST(PadHealth, PagesComeFromTheGeneratorTheListOrAllWithTheFamilysSkips) {
    pad_health_context c{};
    c.policy.page_bits = 9;
    c.policy.nand_kind = 5;
    std::vector<USHORT> pages(512);
    // Every page but the skipped ones: 2, 3, 504, 505, 508 .. 511.
    ULONG n = pad_sample_pages(&c, 0, pages.data(), 512);
    EXPECT_EQ(n, 512u - 8);
    EXPECT_EQ(pages[2], 4);
    c.policy.nand_kind = 6;
    EXPECT_EQ(pad_sample_pages(&c, 0, pages.data(), 512), 512u);
    // The generator: x := 273 x + 399 mod 512 from 0.
    c.generator = 0;
    n = pad_sample_pages(&c, 1, pages.data(), 512);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(pages[0], 399);
    EXPECT_EQ(pages[1], (399 * 273 + 399) % 512);
    std::vector<USHORT> seen(pages.begin(), pages.begin() + 16);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());  // 16 different pages
    // With a list: its pages, bounded by the block.
    const USHORT list[] = {7, 9, 600, 100};
    c.policy.pages = list;
    c.policy.page_count = 4;
    n = pad_sample_pages(&c, 2, pages.data(), 512);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(pages[2], 100);
    c.policy.pages = nullptr;
    EXPECT_EQ(pad_sample_pages(&c, 2, pages.data(), 512), 64u);
}

TEST(PadHealth, TheModelGrowsErrorsWithAgeOverItsScale) {
    pad_health_policy p{};
    p.retention_scale_s = 30 * 86400;
    EXPECT_EQ(nand_model_predict(&p, 1000, 0, 90 * 86400), 4000u);
    EXPECT_EQ(nand_model_predict(&p, 1000, 30 * 86400, 120 * 86400), 2500u);
    EXPECT_EQ(nand_model_predict(&p, 1000, 86400, 86400), 1000u);
    // Wide figures do not wrap.
    auto wide = (ULONG64)((unsigned __int128)0xFFFFFFFFu * (30 * 86400ull + 0xFFFFFFFFull) / (30 * 86400));
    EXPECT_EQ(nand_model_predict(&p, 0xFFFFFFFFu, 0, 0xFFFFFFFFull), wide);
}

}  // namespace
