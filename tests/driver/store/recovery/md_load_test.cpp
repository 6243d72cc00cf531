// The metadata across a stop on the card model: a clean stop saves the forward map at the end of
// the log and the next start loads it back without a rescan; a power cut leaves the log to be
// rescanned (directly, through the reverse map or through the reverse sort), and every
// acknowledged write reads back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "driver/store/recovery/md_load.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/log_entry.h"
#include "sim/kernel/control.h"
#include "tests/driver/store/io/data_device_fixture.h"
#include "tests/driver/volume/partition_fixture.h"

namespace {

class MetadataLoadTest : public DataDeviceTest {
  protected:
    // Small erase blocks, so that a test fills every LEB of the card.
    ULONG rows() const override { return 32; }
    ULONG64 sectors() const override { return 1ull << 16; }

    // The sectors the test wrote last, by sector: the seed of their pattern (0: trimmed).
    std::map<ULONG64, UCHAR> expected_;

    // A line of the log that contains `text`.
    static bool seen(const std::string& text) {
        for (const auto& line : log()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    void put(ULONG64 start, ULONG64 count, UCHAR seed) {
        ASSERT_EQ(write(start, pattern(start, count, seed)), 0);
        for (ULONG64 s = 0; s < count; s++) expected_[start + s] = seed;
    }
    void trim(ULONG64 start, ULONG64 count) {
        ASSERT_EQ(discard(start, count), 0);
        for (ULONG64 s = 0; s < count; s++) expected_[start + s] = 0;
    }
    // A workload over many LEBs: runs of several sizes, overwrites and trims.
    void workload(UCHAR rounds) {
        std::mt19937 rng(7);
        for (UCHAR round = 1; round <= rounds; round++) {
            for (int i = 0; i < 40; i++) {
                ULONG64 count = 1 + rng() % 200;
                ULONG64 start = rng() % (sectors() - count);
                put(start, count, (UCHAR)(round * 40 + i + 1));
                if (HasFatalFailure()) return;
            }
            ULONG64 start = rng() % (sectors() - 64);
            trim(start, 1 + rng() % 64);
        }
    }
    // Every sector the test wrote reads back byte-exact; `trims_kept` (a load of saved metadata):
    // trimmed sectors read zeros.
    void expect_all(bool trims_kept = false) {
        std::vector<UCHAR> zeros(device_->sector_size, 0);
        for (auto [sector, seed] : expected_) {
            std::vector<UCHAR> out;
            ASSERT_EQ(read(sector, 1, &out), 0);
            if (seed == 0) {
                // A trimmed sector reads zeros or, where the trim did not reach the media (a
                // rescan), one whole earlier write of its own.
                bool whole = out == zeros;
                EXPECT_TRUE(whole || !trims_kept) << "trimmed sector " << sector << " after a clean load";
                for (int earlier = 0; earlier < 256 && !whole; earlier++) {
                    whole = out == pattern(sector, 1, (UCHAR)earlier);
                }
                EXPECT_TRUE(whole) << "trimmed sector " << sector << " reads " << (int)out[0] << " " << (int)out[1] << " " << (int)out[511];
                continue;
            }
            if (out != pattern(sector, 1, seed)) {
                int found = -1;
                for (int other = 0; other < 256 && found < 0; other++) {
                    if (out == pattern(sector, 1, (UCHAR)other)) found = other;
                }
                FAIL() << "sector " << sector << " expected seed " << (int)seed << " reads seed " << found << " bytes " << (int)out[0] << "," << (int)out[1] << "," << (int)out[100];
            }
        }
    }
    ULONG used_lebs() const {
        ULONG n = 0;
        for (const auto& l : lebs_) n += l.func.value != PAV_LEB_FUNC_ERASED ? 1 : 0;
        return n;
    }
    // The first and last LEB of the metadata the last load found ({-1, -1}: none said).
    static std::pair<int, int> metadata_lebs() {
        std::pair<int, int> found{-1, -1};
        for (const auto& line : log()) {
            size_t at = line.find("Found metadata in EBs ");
            if (at != std::string::npos) {
                std::sscanf(line.c_str() + at, "Found metadata in EBs %d-%d", &found.first, &found.second);
            }
        }
        return found;
    }
    // A flush that waits until what was written is on the media.
    int durable_flush() {
        bio* barrier = take(BIO_FLUSH, 0, 0);
        InterlockedOr(&barrier->flags, BIO_FLUSH_JOIN);
        return submit_wait(barrier);
    }
    void cut_power() {
        if (model_->powered()) model_->inject("power_cut", "now");
        fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
    }
};

TEST_F(MetadataLoadTest, ACleanStopLoadsTheSavedMapWithoutARescan) {
    workload(3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(save_metadata(), 0);
    EXPECT_TRUE(seen("dov0: Writing metadata starting at EB"));
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(load_.attach_flags & MD_ATTACH_CLEAN, 0u);
    EXPECT_EQ(load_.rescanned, 0);
    EXPECT_TRUE(seen("dov0: Found metadata in EBs"));
    EXPECT_FALSE(seen("re-scanning log"));
    expect_all(true);

    // The loaded map takes writes, and a second clean cycle keeps both generations.
    put(100, 300, 201);
    trim(1000, 50);
    ASSERT_EQ(save_metadata(), 0);
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 0);
    expect_all(true);

    // A save that spans two LEBs (it starts a few packets before the append LEB's end): its end
    // record's start is checked along both.
    sim::kernel::clear_debug_lines();
    for (ULONG64 i = 0; i < 10000 && log_.open_free_packets > 24; i++) put(5000 + i % 1000, 1, 202);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_LE(log_.open_free_packets, 24u);
    ASSERT_EQ(save_metadata(), 0);
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 0);
    std::pair<int, int> lebs = metadata_lebs();
    EXPECT_NE(lebs.first, -1);
    EXPECT_NE(lebs.first, lebs.second) << "the save fits one LEB";
    expect_all(true);
}

TEST_F(MetadataLoadTest, AForcedRescanRebuildsEvenAfterACleanStop) {
    workload(2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(save_metadata(), 0);
    load_flags_ = MD_LOAD_FORCE_RESCAN;
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 1);
    EXPECT_TRUE(logged("dov0: *** user requested a forced re-scan of log.     ***\n"));
    expect_all();
}

TEST_F(MetadataLoadTest, WithoutSavedMetadataARescanIsRefusedWhenAsked) {
    put(10, 20, 3);
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    stop_device();
    reboot();
    ASSERT_FALSE(HasFatalFailure());
    start_device(false);
    ASSERT_FALSE(HasFatalFailure());
    load_flags_ = MD_LOAD_NO_RESCAN;
    EXPECT_EQ(replay_log(), -KPAV_EAGAIN);
    EXPECT_FALSE(seen("re-scanning log"));
    load_flags_ = 0;
    EXPECT_EQ(replay_log(), 0);
    open_point();
}

// The rebuild by each collector after a power cut: every acknowledged write reads back.
class UncleanCycleTest : public MetadataLoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(UncleanCycleTest, APowerCutRescansAndEveryAcknowledgedWriteReadsBack) {
    if (GetParam() == MD_REBUILD_RMAP) rmap_limit_mib_ = 3100;
    if (GetParam() == MD_REBUILD_RSORT) rsort_limit_mib_ = 64;
    workload(3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 1);
    EXPECT_EQ(load_.rebuild_mode, GetParam());
    EXPECT_EQ(load_.attach_flags & MD_ATTACH_CLEAN, 0u);
    EXPECT_TRUE(logged("dov0: *** unclean shutdown detected, re-scanning log. ***\n"));
    EXPECT_TRUE(seen("dov0: Successfully reattached after unclean shutdown"));
    EXPECT_FALSE(seen("Found metadata"));
    expect_all();

    // After a clean stop that follows, the load is clean again.
    put(5000, 100, 250);
    ASSERT_EQ(save_metadata(), 0);
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 0);
    expect_all();
}

std::string collector_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Direct", "ReverseMap", "ReverseSort"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Collectors, UncleanCycleTest,
                         ::testing::Values((int)MD_REBUILD_DIRECT, (int)MD_REBUILD_RMAP, (int)MD_REBUILD_RSORT),
                         collector_name);

// A power cut while the metadata is being saved: the next start finds no end record, scans for
// the checkpoint note and rescans; nothing is lost.
class SaveCutTest : public MetadataLoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(SaveCutTest, ACutInsideTheSaveFallsBackToARescan) {
    workload(3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(durable_flush(), 0);
    model_->inject("power_cut", ("after_packets=" + std::to_string(GetParam())).c_str());
    std::atomic<bool> done{false};
    std::atomic<int> saved{1};
    std::thread saver([&] {
        saved = save_metadata();
        done = true;
    });
    for (int i = 0; i < 20000 && !done && model_->powered(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
        cut_power();
    }
    saver.join();
    if (model_->powered()) {
        // The whole save fitted before the cut.
        cut_power();
    }
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    expect_all();
}

INSTANTIATE_TEST_SUITE_P(CutAfterPackets, SaveCutTest, ::testing::Values(1, 2, 5, 20, 60, 200));

// Clean cycles until the log fills the card (there is no groomer: it keeps the last four LEBs for
// the partitions' descriptor writes at their unload and the next start's first LEB): three
// partitions written
// and trimmed through their own devices, each cycle stopped cleanly (the metadata saved with the
// validity summaries), the card restarted on its media and the saved metadata loaded without a
// rescan; every sector of every partition then reads back exactly, trimmed sectors as zeros, and
// each LEB's valid count comes back from the summaries.
class CleanCycleTest : public PartitionDeviceTest {
  protected:
    ULONG rows() const override { return 32; }
    ULONG64 sectors() const override { return 3 * kSpan; }
    bool tracks_validity() const override { return true; }
    static constexpr ULONG64 kSpan = 1ull << 17;  // the forward map's shard span at this size

    struct partition_model {
        vsu* p;
        ULONG64 base;
        ULONG64 length;
        std::vector<UCHAR> seeds;  // per sector: the seed of its last write, 0 trimmed or never
    };
    std::vector<partition_model> parts_;

    bool seen(const std::string& text) {
        for (const auto& line : log()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    ULONG erased() const {
        ULONG n = 0;
        for (const auto& l : lebs_) n += l.func.value == PAV_LEB_FUNC_ERASED ? 1 : 0;
        return n;
    }
    // Every sector of every partition as its model says.
    void expect_partitions() {
        const ULONG size = device_->sector_size;
        for (auto& m : parts_) {
            for (ULONG64 at = 0; at < m.length; at += 1024) {
                const ULONG64 n = std::min<ULONG64>(1024, m.length - at);
                std::vector<UCHAR> out = part_read(m.p, at, n);
                for (ULONG64 s = at; s < at + n; s++) {
                    std::vector<UCHAR> want = m.seeds[s] == 0 ? zeros(1) : pattern(m.base + s, 1, m.seeds[s]);
                    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + (s - at) * size))
                        << "partition at " << m.base << ", sector " << s << " (seed " << (int)m.seeds[s] << ")";
                }
            }
        }
    }
    // The partitions saved, the metadata saved, the card restarted, the partitions loaded again.
    void clean_cycle() {
        vsu_unexpose_all(&card_, false, false);
        vsu_unload_all(&card_);
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(save_metadata(), 0);
        std::vector<ULONG> valid(lebs_.size());
        for (size_t l = 0; l < lebs_.size(); l++) valid[l] = (ULONG)log_.counters[l].valid;
        restart_device();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(load_.rescanned, 0);
        EXPECT_NE(load_.attach_flags & MD_ATTACH_CLEAN, 0u);
        EXPECT_TRUE(seen("dov0: Found metadata in EBs"));
        EXPECT_FALSE(seen("re-scanning log"));
        for (size_t l = 0; l < lebs_.size(); l++) {
            EXPECT_EQ((ULONG)log_.counters[l].valid, valid[l]) << "LEB " << l << "'s valid count";
        }
        make_card();
        ASSERT_EQ(vsu_load_all(&card_), 0);
        ASSERT_EQ(count(), parts_.size());
        ASSERT_EQ(vsu_expose_all(&card_), 0);
        for (auto& m : parts_) {
            m.p = nullptr;
            for (ULONG i = 0; i < count(); i++) {
                if (only(i)->logical_base == m.base) m.p = only(i);
            }
            ASSERT_NE(m.p, nullptr) << "the partition at " << m.base << " did not come back";
        }
    }
};

TEST_F(CleanCycleTest, EveryPartitionComesBackExactlyThroughTheSavedMetadataUntilTheCardIsFull) {
    ASSERT_EQ(vsu_load_all(&card_), 0);
    ASSERT_EQ(vsu_expose_all(&card_), 0);
    vsu* compat = nullptr;
    ASSERT_EQ(vsu_find_by_devnum(0, &compat, card_.table), 0);
    ASSERT_EQ(vsu_delete(compat), 0);
    const ULONG64 lengths[] = {6000, 4000, 2500};
    for (ULONG i = 0; i < 3; i++) {
        vsu* p = nullptr;
        ASSERT_EQ(create(i * kSpan, lengths[i], (UCHAR)(0x10 * (i + 1)), &p), 0);
        parts_.push_back({p, p->logical_base, lengths[i], std::vector<UCHAR>(lengths[i], 0)});
    }
    std::mt19937 rng(11);
    std::vector<bool> used(lebs_.size(), false);
    UCHAR seed = 1;
    int cycles = 0;
    // Without a groomer nothing frees an LEB: the writes may run the log down to its last LEBs
    // (a write reserve of an eighth of an LEB instead of five), the saves and starts take the
    // rest.
    data_.reserve_unit = log_.packets_per_leb / 8;
    while (erased() > 4) {
        for (int op = 0; op < 60 && erased() > 4; op++) {
            partition_model& m = parts_[rng() % parts_.size()];
            ULONG64 count = 1 + rng() % 200;
            ULONG64 start = rng() % (m.length - count);
            if (rng() % 8 == 0) {
                ASSERT_EQ(part_io(m.p, BIO_DISCARD, start, count, nullptr), 0);
                std::fill(m.seeds.begin() + start, m.seeds.begin() + start + count, 0);
            } else {
                ASSERT_EQ(part_write(m.p, start, pattern(m.base + start, count, seed)), 0);
                std::fill(m.seeds.begin() + start, m.seeds.begin() + start + count, seed);
                seed = (UCHAR)(seed == 255 ? 1 : seed + 1);
            }
        }
        for (size_t l = 0; l < lebs_.size(); l++) used[l] = used[l] || lebs_[l].func.value != PAV_LEB_FUNC_ERASED;
        clean_cycle();
        ASSERT_FALSE(HasFatalFailure());
        data_.reserve_unit = log_.packets_per_leb / 8;
        expect_partitions();
        ASSERT_FALSE(HasFatalFailure());
        cycles++;
    }
    // The last saves and starts take what the writes left, but for what the partitions' own
    // writes at their unload need.
    while (erased() >= 5) {
        clean_cycle();
        ASSERT_FALSE(HasFatalFailure());
        data_.reserve_unit = log_.packets_per_leb / 8;
        expect_partitions();
        ASSERT_FALSE(HasFatalFailure());
    }
    for (size_t l = 0; l < lebs_.size(); l++) used[l] = used[l] || lebs_[l].func.value != PAV_LEB_FUNC_ERASED;
    EXPECT_GE(cycles, 3);
    EXPECT_GE(std::count(used.begin(), used.end(), true), (long)lebs_.size() - 4) << "LEBs the log never used";
}

// The same for every program of the save: the power goes after the save's first, second, ...
// program (its notes, its bitmap's summaries and leaves, the map's blocks, the end record), with
// the bitmap kept; the next start loads what a completed save left or rescans, and every write
// made durable before the save reads back.
class SaveProgramCutTest : public MetadataLoadTest, public ::testing::WithParamInterface<int> {
  protected:
    bool tracks_validity() const override { return true; }
};

TEST_P(SaveProgramCutTest, NoProgramOfTheSaveLosesADurableWrite) {
    std::mt19937 rng(3);
    for (UCHAR i = 1; i <= 12; i++) {
        ULONG64 count = 1 + rng() % 200;
        put(rng() % (sectors() - count), count, i);
        ASSERT_FALSE(HasFatalFailure());
    }
    trim(rng() % 1000, 64);
    ASSERT_EQ(durable_flush(), 0);
    const ULONG64 before = model_->counters().programs;
    model_->inject("power_cut", ("after_programs=" + std::to_string(GetParam())).c_str());
    std::atomic<bool> done{false};
    std::thread saver([&] {
        save_metadata();
        done = true;
    });
    for (int i = 0; i < 20000 && !done && model_->powered(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool cut = !model_->powered();
    cut_power();
    saver.join();
    if (!cut) {
        // The save took fewer programs than the cut waited for: a clean stop.
        EXPECT_LT(model_->counters().programs - before, (ULONG64)GetParam());
    }
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    expect_all(!cut);
}

// The save programs about 70 rows here (the last value: none cut).
INSTANTIATE_TEST_SUITE_P(CutAfterPrograms, SaveProgramCutTest,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 8, 10, 13, 17, 22, 28, 35, 43, 52, 62, 66, 69, 1000));

// A bitmap record with the metadata table as its owner: its keys mapped in the forward map where
// it landed, found again by the index load after a clean load and after a rescan (its packets
// entered again: the format keeps trims, whose replay reads the records), and unmapped when it is
// given up.
class BitmapRecordTest : public MetadataLoadTest {
  protected:
    bool tracks_validity() const override { return true; }
    // Where the forward map puts `key`: its log address, 0 when unmapped.
    ULONG64 where(ULONG64 key) {
        lrbtree_lookup found{};
        lrbtree_range range{};
        lrbtree_enumerate(mdt_.map, &range, &lrbtree_lookup_at, &found, 0, key, key + 1);
        return found.gpkt != 0 ? found.gpkt + (key - found.start) : 0;
    }
};

TEST_F(BitmapRecordTest, IsMappedWhereItLandedAndFoundAgainAfterALoadAndAfterARescan) {
    log_.format.persistent_trim = format_.persistent_trim = 1;
    log_.format.capacity_mode = format_.capacity_mode = 1;
    put(100, 200, 1);
    const USHORT leb = log_.append_leb;
    ASSERT_EQ(vbm_write_leb_now(&vbm_, leb), 0);
    for (int i = 0; i < 10000 && vbm_writes_in_flight(&vbm_, leb) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(vbm_writes_in_flight(&vbm_, leb), 0u);
    const ULONG64 address = lebs_[leb].tracked;
    const ULONG64 position = lebs_[leb].first_position;
    ASSERT_NE(address, 0u);
    const ULONG64 key = vbm_record_address(&vbm_, leb);
    for (ULONG k = 0; k < vbm_record_sectors(&vbm_); k++) {
        EXPECT_EQ(where(key + k), address + k) << "record sector " << k;
    }

    ASSERT_EQ(save_metadata(), 0);
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 0);
    EXPECT_EQ(lebs_[leb].tracked, address);
    EXPECT_EQ(lebs_[leb].first_position, position);

    put(5000, 64, 2);
    ASSERT_EQ(durable_flush(), 0);
    cut_power();
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 1);
    EXPECT_EQ(lebs_[leb].tracked, address);
    EXPECT_EQ(lebs_[leb].first_position, position);
    EXPECT_EQ(where(key), address);

    vbm_invalidate(&vbm_, leb);
    EXPECT_EQ(where(key), 0u);
    EXPECT_EQ(lebs_[leb].tracked_leb, PAV_NO_LEB);
}

}  // namespace
