// The metadata load and its rescan on the card model, as a test drives them across stops: a data
// device on small erase blocks (a workload fills many LEBs), what the test wrote kept by sector,
// restarts whose load the test prepares (the LEB records as validation would leave them, the
// c-LEB count, a validity bitmap), and the log's entries found and changed on the media.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/recovery/md_load.h"
#include "tests/driver/store/io/data_device_fixture.h"
#include "tests/driver/store/log/log_entries.h"

class RescanTest : public DataDeviceTest {
  protected:
    ULONG rows() const override { return 32; }
    ULONG64 sectors() const override { return 1ull << 16; }

    void TearDown() override {
        drop_bitmap();
        DataDeviceTest::TearDown();
    }

    // ---- The validity bitmap (made with the log once asked for, and after every restart)

    void use_bitmap() {
        with_bitmap_ = true;
        make_bitmap();
    }
    void make_bitmap() {
        ASSERT_EQ(vbmap_create(&map_, &log_, 0, (USHORT)lebs_.size(), log_.sector_size), 0);
        have_map_ = true;
        mdt_.validity = map_.bits;
        mdt_.bits_per_leb = map_.bits_per_leb;
        mdt_.bitmap = &map_;
    }
    void drop_bitmap() {
        if (have_map_) {
            vbm_exit(&map_);
            vbmap_destroy(&map_);
            have_map_ = false;
        }
        mdt_.validity = nullptr;
        mdt_.bitmap = nullptr;
    }

    // ---- Stops and starts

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
    // The metadata save of a clean stop (with the bitmap's summaries when there is one).
    int save() {
        md_store store{};
        store.log = &log_;
        store.mdt = &mdt_;
        store.validity = have_map_ ? &map_ : nullptr;
        return datalog_write_metadata(&store);
    }
    // The card started again on its media (the power cut first when it still has it): the device
    // made again, `prepare` run (the LEB records as validation would leave them, load_ as the
    // attach record sets it), then the load with load_flags_; its result. When it succeeds the
    // append point is opened and the note of a recovered atomic write written.
    int restart(const std::function<void()>& prepare = {}) {
        int rc = reload(prepare);
        if (rc == 0) {
            open_point();
            EXPECT_EQ(atomic_discard_note_write(&log_), 0);
        }
        return rc;
    }
    // The same without opening the append point: the media stay as the load found them.
    int reload(const std::function<void()>& prepare = {}) {
        drop_bitmap();
        stop_device();
        reboot();
        if (HasFatalFailure()) return -KPAV_EIO;
        start_device(false);
        if (HasFatalFailure()) return -KPAV_EIO;
        if (with_bitmap_) {
            make_bitmap();
            if (HasFatalFailure()) return -KPAV_EIO;
        }
        // What a reboot forgets: the LEBs' discard ranges come from the media alone.
        for (leb_record& record : lebs_) {
            record.discard_start = record.discard_end = record.discard_byte_start = record.discard_byte_end = 0;
        }
        load_ = {};
        load_.log = &log_;
        load_.mdt = &mdt_;
        load_.validity = have_map_ ? &map_ : nullptr;
        load_.rmap_limit_mib = rmap_limit_mib_;
        load_.rsort_limit_mib = rsort_limit_mib_;
        if (prepare) prepare();
        return metadata_load(&load_, load_flags_);
    }

    // ---- What the test wrote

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
    // Every sector the test wrote reads back byte-exact, and a trimmed one reads zeros.
    void expect_all() {
        std::vector<UCHAR> zeros(device_->sector_size, 0);
        for (auto [sector, seed] : expected_) {
            std::vector<UCHAR> out;
            ASSERT_EQ(read(sector, 1, &out), 0);
            if (out != (seed == 0 ? zeros : pattern(sector, 1, seed))) {
                int found = -1;
                for (int other = 1; other < 256 && found < 0; other++) {
                    if (out == pattern(sector, 1, (UCHAR)other)) found = other;
                }
                FAIL() << "sector " << sector << " expected seed " << (int)seed << " reads seed " << found;
            }
        }
    }

    // ---- The log on the media

    using spot = log_spot;
    // Every entry of the chain, in order, that `match` takes.
    std::vector<spot> find_entries(const std::function<bool(const spot&)>& match) { return log_entries(&log_, match); }
    // Byte `byte` of LEB `leb` (as the log reader counts them) set to `value`, which must differ.
    void poke(USHORT leb, ULONG64 byte, UCHAR value) {
        const ULONG seg = segment_bytes();
        const ULONG banks = geometry_.banks;
        const ULONG segment = (ULONG)(byte / seg);
        ASSERT_NE(model_->media_peek(leb, segment % banks, segment / banks, byte % seg, 1)[0], value) << byte;
        model_->media_poke(leb, segment % banks, segment / banks, byte % seg, {value});
    }
    UCHAR peek(USHORT leb, ULONG64 byte) {
        const ULONG seg = segment_bytes();
        const ULONG banks = geometry_.banks;
        const ULONG segment = (ULONG)(byte / seg);
        return model_->media_peek(leb, segment % banks, segment / banks, byte % seg, 1)[0];
    }

    std::map<ULONG64, UCHAR> expected_;  // by sector: the seed of its pattern (0: trimmed)
    vbmap map_{};
    bool have_map_ = false;
    bool with_bitmap_ = false;
};
