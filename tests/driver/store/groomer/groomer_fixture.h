// The data device with its groomer on a small card model: the data device's fixture on a card of
// eb_count() erase blocks of rows() rows (EB 0 holds the erase-block map, so the log starts at 1),
// a validity bitmap the metadata table keeps, the metadata table as the log's store, the owner's
// write-mode slot reaching the device's levels, and the groomer started as attach starts it
// (gc_init1, gc_init2, the log running, gc_start, the scanner, the scan selector).
#pragma once

#include <cstring>
#include <string>

#include "driver/platform/params.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/io/bdev_data.h"
#include "driver/store/map/mdt_store.h"
#include "sim/kernel/control.h"
#include "tests/driver/store/io/data_device_fixture.h"

class GroomerTest : public DataDeviceTest {
  protected:
    virtual USHORT eb_count() const { return 32; }
    ULONG rows() const override { return 16; }
    ULONG64 sectors() const override { return 20000; }
    // The format's capacity: the disk's sectors, or for a sparse format the card's own.
    virtual ULONG64 format_capacity() const { return sectors(); }
    // Whether SetUp starts the groomer with its agents (else the test starts what it needs).
    virtual bool start_agents() const { return true; }
    virtual ULONG buffer_kib() const { return 256; }
    // Lanes of a bank beyond its pads() data lanes (the lanes a bank rebuilds a failed one from).
    virtual ULONG spare_pads() const { return 0; }

    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = StoreMediaTest::card_config();
        config.geometry.eb_count = eb_count();
        config.geometry.lanes = pads() + spare_pads();
        return config;
    }

    void SetUp() override {
        saved_buffer_ = groomer_buffer_size;
        groomer_buffer_size = (LONG)buffer_kib();
        CardChannelTest::SetUp();
        if (HasFatalFailure()) return;
        InterlockedExchange(&eb_headers_plain, 0);
        ASSERT_EQ(mblk_cache_init(), 0);
        geometry_ = small_store_geometry(eb_count());
        geometry_.min_usable_pads = 1;
        geometry_.segments_per_eb = rows() * geometry_.banks;
        geometry_.data_pads = pads();
        geometry_.total_pads = pads() + spare_pads();
        geometry_.pages_per_row = geometry_.banks * pads();
        geometry_.eb_bytes = (ULONG64)rows() * geometry_.banks * pads() * geometry_.page_size;
        lebs_.assign(eb_count(), leb_record{});
        for (auto& l : lebs_) {
            kpav_state_init(&l.func, PAV_LEB_FUNC_ERASED);
            l.next = l.previous = PAV_NO_LEB;
        }
        format_.sector_size = 512;
        format_.capacity = format_capacity();
        channel()->issue_table = request_issue_table;
        ASSERT_EQ(ebinfo_init(channel(), &geometry_), 0);
        reset_all(channel());
        card_ecc_from_ebinfo(channel());
        ebinfo_get(channel(), 0)->mel_mark = EB_MEL_COPY;
        ASSERT_EQ(pav_log_create(&log_, channel(), lebs_.data(), &format_, nullptr), 0);
        channel()->geometry.packet_geometry_b = log_.sector_size | (ULONG)packet() << 16;
        open_point();
        if (HasFatalFailure()) return;
        start_device(false);
        if (HasFatalFailure()) return;
        ASSERT_EQ(vbmap_create(&vbm_, &log_, log_.first_leb, log_.leb_count, log_.sector_size), 0);
        mdt_.validity = vbm_.bits;
        mdt_.bits_per_leb = vbm_.bits_per_leb;
        mdt_.bitmap = &vbm_;
        datalog_set_store(&log_, &mdt_store_ops, &mdt_);
        log_.owner = this;
        log_.owner_ops = &owner_ops;
        ASSERT_EQ(gc_init1(&log_, &vbm_), 0);
        ASSERT_EQ(gc_init2(&log_, 0), 0);
        groomer_ = groomer_of(&log_);
        kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
        if (start_agents()) {
            start_groomer();
        }
    }

    void TearDown() override {
        stop_groomer();
        if (groomer_ != nullptr) gc_exit(&log_);
        groomer_ = nullptr;
        datalog_set_store(&log_, nullptr, nullptr);
        log_.owner_ops = nullptr;
        stop_device();
        if (vbm_.bits != nullptr) vbmap_destroy(&vbm_);
        StoreMediaTest::TearDown();
        groomer_buffer_size = saved_buffer_;
    }

    // The GC thread and gselect, then the scanner and the scan selector; the map's invalidation
    // sees the groomer from here on.
    void start_groomer(bool scanning = true) {
        mdt_.groomer = gc_view(&log_);
        ASSERT_EQ(gc_start(&log_), 0);
        started_ = true;
        if (scanning) {
            ASSERT_EQ(scanner_create(&log_), 0);
            ASSERT_EQ(scan_selector_create(&log_), 0);
        }
    }
    void stop_groomer() {
        if (!started_) return;
        scan_selector_destroy(&log_);
        scanner_destroy(&log_);
        gc_halt(&log_);
        mdt_.groomer = nullptr;
        started_ = false;
    }

    // The owner's write-mode slot on the data device's levels (as attach installs it).
    static int set_write_reason(void* owner, int level, int reason) {
        auto* self = (GroomerTest*)owner;
        if (reason < 0 || reason >= (int)BDEV_RO_REASONS) return -1;
        LONG old = InterlockedExchange(&self->data_.levels[reason], level);
        if (old != level) bdev_update_read_only(self->device_);
        return 0;
    }
    static constexpr bdev_failure_callbacks owner_ops = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         set_write_reason, {}};

    ULONG64 free_packets() {
        kpav_spin_lock(&log_.lock);
        ULONG64 free = datalog_free_space(&log_);
        kpav_spin_unlock(&log_.lock);
        return free;
    }
    // Debug-print lines that hold `part`.
    static size_t count_lines(const std::string& part) {
        size_t n = 0;
        for (const std::string& line : sim::kernel::debug_texts()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    LONG valid(USHORT leb) { return ReadNoFence(&log_.counters[leb].valid); }
    ULONG groom_state(USHORT leb) { return ReadNoFence((volatile LONG*)&log_.lebs[leb].groom.value); }
    ULONG func_state(USHORT leb) { return ReadNoFence((volatile LONG*)&log_.lebs[leb].func.value); }
    // The groom state under its lock: what the groomer did before it moved the state is seen.
    ULONG groom_state_locked(USHORT leb) {
        kpav_spin_lock(&log_.lebs[leb].groom.lock);
        ULONG state = log_.lebs[leb].groom.value;
        kpav_spin_unlock(&log_.lebs[leb].groom.lock);
        return state;
    }

    vbmap vbm_{};
    groomer* groomer_ = nullptr;
    bool started_ = false;
    LONG saved_buffer_ = 0;
};
