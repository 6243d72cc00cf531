// A disk on a machine's card, as attach will give one once it exists: a card plugged into the
// machine comes up in normal mode with its channel running and its erase-block information made;
// the test adds a data log over its erased blocks with the append point open, the metadata table
// and the data block device over it, and one partition of the device exposed as a disk in the
// card's child list (through the driver the machine loaded). Stop takes it down in reverse, the
// disk removed first.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/block/bdev.h"
#include "driver/block/bdev_data.h"
#include "driver/block/bdev_partition.h"
#include "driver/block/bio.h"
#include "driver/block/mdt.h"
#include "driver/block/vsu.h"
#include "driver/log/datalog.h"
#include "driver/log/datalog_append.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/platform/mem_stats.h"
#include "driver/shell/shell.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"

class DiskOnMachine {
  public:
    static constexpr ULONG64 data_sectors = 1ull << 18;  // 128 MiB of logical space

    // Plugs a card of `eb_count` erase blocks (bus 3; 2 banks of 6 pads, one of them parity, on
    // one plane; the NAND part's 512 rows: LEBs of about 80 MiB of data; the NAND controller's
    // bank scan needs five pads) into `m`, whose drivers are loaded, and exposes a partition of
    // `partition_sectors` as its disk "pav0vp0". Use with ASSERT_NO_FATAL_FAILURE.
    void start(sim::machine::Machine& m, ULONG64 partition_sectors = 1ull << 16, ULONG eb_count = 32) {
        sim::machine::card_options o;
        o.card.geometry.banks = 2;
        o.card.geometry.lanes = 6;
        o.card.geometry.planes = 1;
        o.card.geometry.eb_count = eb_count;
        size_t index = m.plug(o);
        ASSERT_TRUE(m.started(index));
        card_ = PavGetFdoContext(m.function_device(index))->card;
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(card_->minimal_mode_reasons, 0u) << "the card did not come up in normal mode: " << [] {
            std::string all;
            for (const auto& l : sim::kernel::debug_texts()) all += l;
            return all;
        }();
        channel_ = card_->nand;
        ASSERT_NE(channel_, nullptr);
        ASSERT_NE(ebinfo_table(channel_), nullptr);

        lebs_.assign(ebinfo_table(channel_)->count, leb_record{});
        for (auto& l : lebs_) {
            kpav_state_init(&l.func, PAV_LEB_FUNC_ERASED);
            l.next = l.previous = PAV_NO_LEB;
        }
        format_.sector_size = 512;
        format_.capacity = 100000;
        ASSERT_EQ(pav_log_create(&log_, channel_, lebs_.data(), &format_, nullptr), 0);
        log_ready_ = true;
        ASSERT_EQ(datalog_link_erased_space(&log_), 0);
        ASSERT_EQ(datalog_open_append_point(&log_), 0);
        point_open_ = true;

        mdt_.log = &log_;
        mdt_.sector_space = data_sectors;
        mdt_attach attach = {data_sectors, log_.sector_size};
        ASSERT_EQ(mdt_init(&mdt_, &attach), 0);
        mdt_ready_ = true;
        ASSERT_EQ(lrbtree_reset(mdt_.map), 0);
        ASSERT_EQ(bdev_alloc(&device_), 0);
        std::strcpy(device_->name, "pav0");
        device_->sector_size = log_.sector_size;
        device_->sector_count = data_sectors;
        device_->channel = channel_;
        device_->sgl_capacity = channel_->sgl_capacity;
        bdev_data_init(device_, &data_, &mdt_);
        kpav_state_change(&data_.run_state, BDEV_RUN_RUNNING, 0);
        mem_stats_init(&memory_);
        ASSERT_EQ(bio_pool_create(&pool_, nullptr, channel_->sgl_capacity, &memory_), 0);
        device_->pool = pool_;

        std::strcpy(part_.name, "pav0vp0");
        part_.index = 0;
        part_.state = VSU_ONLINE;
        part_.sector_size = 512;
        part_.logical_base = 0;
        part_.length = partition_sectors;
        part_.phys_max = ~0ull;
        for (int i = 0; i < 16; i++) part_.identity[i] = (UCHAR)(0x40 + i);
        part_.card_device = device_;
        ASSERT_EQ(partition_bdev_create(&part_), 0);
        ASSERT_EQ(bdev_expose_disk(part_.device), 0);
    }

    // Hides the disk; for good with `remove` (its disk device goes).
    int hide(bool remove) { return bdev_hide_disk(part_.device, remove ? 1 : 0); }
    int expose() { return bdev_expose_disk(part_.device); }

    void stop() {
        if (part_.device != nullptr) {
            bdev_hide_disk(part_.device, 1);
            bdev_free(&part_.device);
        }
        if (pool_ != nullptr) bio_pool_destroy(&pool_, &memory_);
        if (device_ != nullptr) bdev_free(&device_);
        if (mdt_ready_) mdt_exit(&mdt_);
        mdt_ready_ = false;
        if (point_open_) datalog_close_append_point(&log_);
        point_open_ = false;
        if (log_ready_) pav_log_destroy(&log_);
        log_ready_ = false;
    }

    pipeline_device* card() { return card_; }
    vsu& partition() { return part_; }
    // The data log under the disk.
    const pav_log& log() const { return log_; }

  private:
    pipeline_device* card_ = nullptr;
    nand_dev* channel_ = nullptr;
    std::vector<leb_record> lebs_;
    log_format_params format_{};
    pav_log log_{};
    mdt_context mdt_{};
    bdev* device_ = nullptr;
    bdev_data data_{};
    bio_pool* pool_ = nullptr;
    mem_stats memory_{};
    vsu part_{};
    bool log_ready_ = false;
    bool point_open_ = false;
    bool mdt_ready_ = false;
};
