// The data device on cards the NAND controller's initialisation brings up, over the store geometry
// the initialisation derives: one parity pad in each bank, and pages whose codewords carry more
// data than their main area. Sequential writes fill LEB after LEB to their ends and read back
// byte-exact across every LEB boundary, and again after a clean stop (the saved map loaded) and
// after a start that rescans the log.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/store/recovery/md_load.h"
#include "driver/controller/nand_init.h"
#include "driver/pipeline/ebinfo.h"
#include "tests/driver/pipeline/init_card.h"
#include "tests/driver/store/io/data_device_fixture.h"

namespace {

class InitGeometryDataTest : public DataDeviceTest, public ::testing::WithParamInterface<card_build> {
  protected:
    // A bio maps at most 1 MiB.
    static constexpr ULONG64 bio_sectors = 2048;

    sim::card::CardConfig card_config() const override { return fitted_card(GetParam(), &controller_); }
    void configure() override {
        ASSERT_NO_FATAL_FAILURE(install_controller_side(*model_, controller_, card_, &bar_));
        real_issue_handlers_ = true;
        run_nand_init_at_set_up(owner_, controller_parts_, false);
        pipeline_free_then([this] { remove_controller_side(*model_, card_, &bar_); });
    }
    void card_geometry(store_geometry* geometry) const override { nand_store_geometry(card_.nand, geometry); }

    // Writes [start, start + count) with the pattern of `seed` in bios of 1 MiB, in order, and
    // notes the seed of each sector. The bios' buffers are used again: under the sanitizers a
    // fresh mebibyte at each bio cost more than the writes and reads themselves.
    void put(ULONG64 start, ULONG64 count, UCHAR seed) {
        for (ULONG64 at = start; at < start + count; at += bio_sectors) {
            ULONG64 n = std::min(bio_sectors, start + count - at);
            bio_bytes_.resize(n * device_->sector_size);
            fill_pattern(bio_bytes_.data(), at, n, seed);
            ASSERT_EQ(write(at, bio_bytes_), 0) << "the write at sector " << at << ", LEB " << log_.append_leb;
        }
        if (seeds_.size() < start + count) seeds_.resize(start + count, 0);
        std::fill_n(seeds_.begin() + (ptrdiff_t)start, count, seed);
    }
    // Every sector written reads back byte-exact: empty, or the first that does not.
    std::string differs() {
        const ULONG size = device_->sector_size;
        std::vector<UCHAR>& back = bio_bytes_;
        for (ULONG64 at = 0; at < seeds_.size(); at += bio_sectors) {
            ULONG64 n = std::min<ULONG64>(bio_sectors, seeds_.size() - at);
            int rc = read(at, n, &back);
            if (rc != 0) return "the read at sector " + std::to_string(at) + " failed: " + std::to_string(rc);
            want_bytes_.resize(n * size);
            for (ULONG64 s = 0, run = 0; s < n; s += run) {
                for (run = 1; s + run < n && seeds_[at + s + run] == seeds_[at + s]; run++) {
                }
                fill_pattern(want_bytes_.data() + s * size, at + s, run, seeds_[at + s]);
            }
            if (back.size() != want_bytes_.size()) {
                return "the read at sector " + std::to_string(at) + " returned " + std::to_string(back.size()) + " bytes";
            }
            if (std::memcmp(back.data(), want_bytes_.data(), back.size()) != 0) {
                auto [got, wanted] = std::mismatch(back.begin(), back.end(), want_bytes_.begin());
                return "sector " + std::to_string(at + (ULONG64)(got - back.begin()) / size) + " does not read back";
            }
        }
        return "";
    }

    mutable sim::card::ControllerConfig controller_;
    std::unique_ptr<sim::card::ControllerBar> bar_;
    std::vector<UCHAR> seeds_;  // by sector: the seed of its pattern
    std::vector<UCHAR> bio_bytes_;   // a bio's data: written, or read back
    std::vector<UCHAR> want_bytes_;  // what a read should bring back
};

TEST_P(InitGeometryDataTest, SequentialWritesFillLebAfterLebAndReadBackAcrossRestarts) {
    // A sector is one packet: three LEBs and a half.
    const ULONG64 per_leb = log_.packets_per_leb;
    ASSERT_GT(per_leb, 0u);
    put(0, 3 * per_leb + per_leb / 2, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(log_.lebs_in_use, 4u);
    EXPECT_EQ(differs(), "");

    ASSERT_EQ(save_metadata(), 0);
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 0);
    EXPECT_EQ(differs(), "") << "after a clean stop";

    // Over the first writes and past them, across another LEB end; then the next start rebuilds
    // the map from the whole log.
    put(per_leb / 3, 2 * per_leb, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(save_metadata(), 0);
    load_flags_ = MD_LOAD_FORCE_RESCAN;
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(load_.rescanned, 1);
    EXPECT_EQ(differs(), "") << "after a rescan";
}

INSTANTIATE_TEST_SUITE_P(Builds, InitGeometryDataTest,
                         ::testing::Values(card_build{"NPT_ELM", 1, 5, 1}, card_build{"NPT_GORSE", 1, 5, 2},
                                           card_build{"NPT_ALDER", 2, 6, 1}),
                         [](const auto& info) {
                             const card_build& c = info.param;
                             return std::string(c.part + 4) + "_" + std::to_string(c.banks) + "x" +
                                    std::to_string(c.lanes) + "x" + std::to_string(c.planes);
                         });

}  // namespace
