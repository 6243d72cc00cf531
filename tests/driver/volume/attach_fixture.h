// A card as the driver meets it, on the card model: its channel started with the erase-block
// information and the erase-block map made at set-up and read back at start (as the card's
// bring-up does), its map written once (as it leaves the factory). The store comes from the
// driver's own format and attach; tests read and write the attached data device with bios, stop
// the card as the controller does (its store detached on the way), cut the power and start the
// card again on its media.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/block/bio.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/params.h"
#include "driver/platform/sgl.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/format.h"
#include "driver/store/log/mblk.h"
#include "driver/store/log/mgmt.h"
#include "driver/volume/attach.h"
#include "sim/kernel/control.h"
#include "tests/driver/block/bio_fixture.h"
#include "tests/driver/pipeline/card_channel.h"
#include "tests/driver/store/log/media_fixture.h"

// While it lives, a thread plays the driver's watchdog: once the card has lost power it fails
// the channel, so that whatever waits on the card ends.
class power_watch {
  public:
    // `on_cut` runs on the watch's thread when it sees the cut, before it fails the channel.
    power_watch(sim::card::Card* card, nand_dev* channel, std::function<void()> on_cut = nullptr)
        : card_(card), channel_(channel), on_cut_(std::move(on_cut)), thread_([this] { run(); }) {}
    ~power_watch() {
        stop_ = true;
        thread_.join();
    }
    bool fired() const { return fired_; }

  private:
    void run() {
        while (!stop_) {
            if (!fired_ && !card_->powered()) {
                if (on_cut_) on_cut_();
                fail_channel(channel_, 0, CHANNEL_FAIL_WATCHDOG);
                fired_ = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sim::card::Card* card_;
    nand_dev* channel_;
    std::function<void()> on_cut_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

class AttachCardTest : public CardChannelTest {
  protected:
    static constexpr ULONG kRows = 32;   // 2 MiB blocks
    static constexpr ULONG kBlocks = 16;
    static constexpr ULONG64 kSectors = 16384;  // the format's capacity (8 MiB of 512-byte sectors)

    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = CardChannelTest::card_config();
        config.geometry.rows = kRows;
        config.geometry.lanes = 2;
        return config;
    }
    static store_geometry geometry() {
        store_geometry g = small_store_geometry(kBlocks);
        g.min_usable_pads = 1;
        g.segments_per_eb = kRows * g.banks;
        g.data_pads = g.total_pads = 2;
        g.pages_per_row = g.banks * 2;
        g.eb_bytes = (ULONG64)kRows * g.banks * 2 * g.page_size;
        return g;
    }
    void configure() override {
        real_issue_handlers_ = true;
        owner_.nand_controller_init = geometry_from_card;
        controller_parts_.ebinfo_init = [](nand_dev* c) {
            store_geometry g = geometry();
            int rc = ebinfo_init(c, &g);
            if (rc != 0) return rc;
            reset_all(c);
            card_ecc_from_ebinfo(c);
            return mel_create(c);
        };
        controller_parts_.ebinfo_release = mel_free;
        controller_parts_.mgmt_data_read = mgmt_data_read_at_start;
        ExInitializeFastMutex(&card_.raw_access_mutex);
    }
    void SetUp() override {
        InterlockedExchange(&eb_headers_plain, 0);
        // A small bio pool: a data device takes its first bios at attach.
        saved_bios_[0] = pav_min_num_bios;
        saved_bios_[1] = pav_max_num_bios;
        pav_min_num_bios = pav_max_num_bios = 64;
        CardChannelTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(mblk_cache_init(), 0);
        ASSERT_EQ(kpav_bio_init(nullptr), 0);
        format_init();
        // The card's erase-block map, as the factory leaves it; the start reads it back.
        ASSERT_EQ(mel_write(channel(), 1), 0);
        restart();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_FALSE(mel_no_map(channel()));
    }
    void TearDown() override {
        if (HasFailure() && std::getenv("ATTACH_TRACE") != nullptr) {
            for (const std::string& line : log()) std::printf("%s", line.c_str());
        }
        stop_card();
        EXPECT_EQ(card_.attached, nullptr);
        format_exit();
        kpav_bio_exit();
        mblk_cache_exit();
        CardChannelTest::TearDown();
        InterlockedExchange(&eb_headers_plain, 0);
        pav_min_num_bios = saved_bios_[0];
        pav_max_num_bios = saved_bios_[1];
    }
    LONG saved_bios_[2] = {};

    // The card stops as the controller stops it: its client is told the card goes away (the
    // store detaches, a format is stopped and waited for).
    void stop_card() {
        if (card_.nand != nullptr && ebinfo_table(card_.nand) != nullptr) nand_dev_stop_notify(card_.nand);
    }
    // The card stopped and started again on its media.
    void reboot() {
        stop_card();
        restart();
    }
    // The power goes now: the card's media stay as they are, and the channel fails (so that
    // every request still in flight ends); then the card stops and starts again.
    void power_cut_and_reboot() {
        model_->inject("power_cut", "now");
        fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
        stop_card();
        model_->clear_all();
        restart();
    }

    ULONG attach_state() {
        kpav_state* state = &ebinfo_table(channel())->device_state;
        kpav_spin_lock(&state->lock);
        ULONG value = state->value;
        kpav_spin_unlock(&state->lock);
        return value;
    }
    // Whether the data device holds the card's claim.
    bool claimed() {
        ExAcquireFastMutex(&card_.raw_access_mutex);
        bool held = card_.data_device_claimed != 0;
        ExReleaseFastMutex(&card_.raw_access_mutex);
        return held;
    }
    pav_blk* blk() { return card_.attached; }
    bdev* device() { return card_.attached != nullptr ? card_.attached->device : nullptr; }

    // ---- Format

    static format_request request(ULONG64 sectors = kSectors, ULONG sector = 512) {
        format_request r{};
        r.format_type = 1;
        r.sector_size = sector;
        r.sector_count = sectors;
        r.fast_rescan = 1;
        for (int i = 0; i < 16; i++) r.volume_id[i] = (UCHAR)(0x40 + i);
        return r;
    }
    // Starts the format and waits (a minute at most) until the card is given back: the start's
    // refusal, else the format's result.
    int format(format_request r) {
        int rc = format_start(channel(), &r);
        if (rc != 0) return rc;
        EXPECT_NE(ULONG{r.format_id}, 0u);
        if (!wait_format_done()) return -KPAV_EBUSY;  // never given back
        return (int)(LONG)card_.format_status[2];
    }
    bool wait_format_done() {
        for (int i = 0; i < 60000; i++) {
            kpav_spin_lock(&card_.attach_lock);
            bool done = card_.format == nullptr;
            kpav_spin_unlock(&card_.attach_lock);
            if (done && attach_state() == EB_DEVICE_READY) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // ---- Attach, and the data device's I/O

    int attach(ULONG flags = ATTACH_BRING_ONLINE) { return attach_block_device(channel(), 0, flags); }
    int detach(ULONG flags = 0) { return detach_block_device(channel(), flags); }

    // A bio of `command` over [start, start + count) from the data device's pool, mapping `buffer`
    // (none for a flush or a discard), added to the chain of `first` when given: 0 with the bio in
    // *out, or the error of its allocation or mapping with nothing taken.
    int take_bio(ULONG command, ULONG64 start, ULONG64 count, void* buffer, bio* first, bio** out) {
        *out = nullptr;
        bio* b = nullptr;
        int rc = bio_alloc(blk()->pool, device(), &b);
        if (rc != 0) return rc;
        b->command = command;
        b->base = start;
        b->count = count;
        if (buffer != nullptr) {
            rc = kpav_sgl_map_bytes(b->list, buffer, (ULONG)(count * device()->sector_size));
            if (rc != 0) {
                bio_free_chain(b);
                return rc;
            }
        }
        if (first != nullptr) bio_chain_append(first, b);
        *out = b;
        return 0;
    }
    // One bio of `command` over [start, start + count) mapping `buffer` (none for a flush or a
    // discard), submitted and waited for: its status (a chain handed back for a retry is retried
    // for up to 10 s).
    int io(ULONG command, ULONG64 start, ULONG64 count, void* buffer) {
        for (int attempt = 0; attempt < 10000; attempt++) {
            bio* b = nullptr;
            int rc = take_bio(command, start, count, buffer, nullptr, &b);
            if (rc != 0) return rc;
            // A flush joins the channel's flush: what it follows is on the media when it ends.
            InterlockedOr(&b->flags, BIO_SYNC | (command == BIO_FLUSH ? BIO_FLUSH_JOIN : 0));
            rc = bdev_submit_bio(b);
            if (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) {
                bio_free_chain(b);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            rc = bio_wait(b);
            bio_free_chain(b);
            return rc;
        }
        return -KPAV_EBUSY;
    }
    int write(ULONG64 start, const std::vector<UCHAR>& data) {
        dma_visible dma(data);
        return io(BIO_WRITE, start, data.size() / device()->sector_size, (void*)data.data());
    }
    int read(ULONG64 start, ULONG64 count, std::vector<UCHAR>* out) {
        out->assign(count * device()->sector_size, 0xEE);
        dma_visible dma(*out);
        return io(BIO_READ, start, count, out->data());
    }
    int flush() { return io(BIO_FLUSH, 0, 0, nullptr); }
    // `count` sectors that name each sector and `seed`.
    std::vector<UCHAR> pattern(ULONG64 start, ULONG64 count, UCHAR seed, ULONG size = 512) const {
        std::vector<UCHAR> bytes(count * size);
        for (ULONG64 s = 0; s < count; s++) {
            for (ULONG i = 0; i < size; i++) bytes[s * size + i] = (UCHAR)((start + s) * 131 + i * 7 + (i >> 8) + seed * 59);
        }
        return bytes;
    }
    // Writes the pattern of `seed` over [start, start + count) in runs of `run` sectors.
    void write_pattern(ULONG64 start, ULONG64 count, UCHAR seed, ULONG64 run = 64) {
        for (ULONG64 at = start; at < start + count; at += run) {
            ULONG64 n = std::min(run, start + count - at);
            ASSERT_EQ(write(at, pattern(at, n, seed)), 0) << "at " << at;
        }
    }
    // Every sector of [start, start + count) holds the pattern of `seed`.
    void expect_pattern(ULONG64 start, ULONG64 count, UCHAR seed, ULONG64 run = 256) {
        for (ULONG64 at = start; at < start + count; at += run) {
            ULONG64 n = std::min(run, start + count - at);
            std::vector<UCHAR> got;
            ASSERT_EQ(read(at, n, &got), 0) << "at " << at;
            ASSERT_TRUE(got == pattern(at, n, seed)) << "sectors from " << at << " differ";
        }
    }

    static bool logged_part(const std::string& part) {
        for (const std::string& line : log()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
};
