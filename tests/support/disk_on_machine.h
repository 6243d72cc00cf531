// A disk on a machine's card, as attach will give one once it exists: a small card plugged into
// the machine and taken out of minimal mode with its channel running, a data log over its
// erased blocks with the append point open, the metadata table and the data block device over
// it, and one partition of the device exposed as a disk in the card's child list (through the
// driver the machine loaded). Stop takes it down in reverse, the disk removed first.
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
#include "driver/log/mblk.h"
#include "driver/pipeline/issue.h"
#include "driver/platform/mem_stats.h"
#include "driver/shell/shell.h"
#include "sim/machine/machine.h"
#include "tests/driver/log/store_fixture.h"
#include "tests/support/channel_on_machine.h"

class DiskOnMachine {
  public:
    static constexpr ULONG64 data_sectors = 1ull << 18;  // 128 MiB of logical space

    // Plugs the card (bus 3, the small card of `eb_count` erase blocks of 32 MiB) into `m`, whose
    // drivers are loaded, and exposes a partition of `partition_sectors` as its disk "pav0vp0".
    // Use with ASSERT_NO_FATAL_FAILURE.
    void start(sim::machine::Machine& m, ULONG64 partition_sectors = 1ull << 16, ULONG eb_count = 16) {
        sim::machine::card_options o;
        o.card = sim::card::CardConfig::small();
        o.card.geometry.eb_count = eb_count;
        size_t index = m.plug(o);
        ASSERT_TRUE(m.started(index));
        model_ = &m.card(index);
        card_ = PavGetFdoContext(m.function_device(index))->card;
        ASSERT_NE(card_, nullptr);
        card_->minimal_mode_reasons = 0;
        card_->minimal = FALSE;
        ASSERT_EQ(remake_channel(card_, &bring_up()), 0);
        ASSERT_EQ(channel_pipeline_start(card_), 0);
        InterlockedOr((volatile LONG*)&card_->start_flags, (LONG)PAV_CARD_PIPELINE_RUNNING);
        channel_ = card_->nand;
        ASSERT_NE(channel_, nullptr);

        // The driver made the metadata block cache when it loaded.
        InterlockedExchange(&eb_headers_plain, 0);
        const sim::card::NandGeometry& g = model_->config().geometry;
        geometry_ = small_store_geometry(g.eb_count);
        geometry_.min_usable_pads = 1;
        lebs_.assign(g.eb_count, leb_record{});
        for (auto& l : lebs_) {
            kpav_state_init(&l.func, PAV_LEB_FUNC_ERASED);
            l.next = l.previous = PAV_NO_LEB;
        }
        format_.sector_size = 512;
        format_.capacity = 100000;
        channel_->issue_table = request_issue_table;
        ASSERT_EQ(ebinfo_init(channel_, &geometry_), 0);
        ebinfo_ready_ = true;
        reset_all(channel_);
        ASSERT_EQ(pav_log_create(&log_, channel_, lebs_.data(), &format_, nullptr), 0);
        log_ready_ = true;
        channel_->geometry.packet_geometry_b = log_.sector_size | (ULONG)log_.geometry.packet_size << 16;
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
        if (ebinfo_ready_) ebinfo_exit(channel_);
        ebinfo_ready_ = false;
        InterlockedExchange(&eb_headers_plain, 0);
    }

    pipeline_device* card() { return card_; }
    sim::card::Card* model() { return model_; }
    vsu& partition() { return part_; }

  private:
    // The NAND controller's set-up, standing in: the geometry of the card being started.
    static const sim::card::Card*& starting() {
        static const sim::card::Card* card = nullptr;
        return card;
    }
    static int geometry_of_card(nand_dev* channel) {
        const sim::card::NandGeometry& g = starting()->config().geometry;
        nand_geometry& out = channel->geometry;
        out.pads = g.banks;
        out.banks = g.banks;
        out.planes = g.planes;
        out.page_size = g.page_data;
        out.rows_per_eb = g.rows;
        out.stripe_bytes = 65536;
        out.eb_count = g.eb_count;
        out.data_pads = g.lanes;
        out.total_pads = g.lanes;
        out.first_block_offset = g.first_block_offset;
        out.page_bits = g.page_bits;
        out.block_bits = g.block_bits;
        out.lun_boundary = g.lun_boundary;
        out.lun_bit = g.lun_bit;
        out.column_unit = g.column_unit;
        out.randomizer_unit = g.randomizer_unit;
        out.plain_units = g.plain_units;
        out.erase_mode = g.planes > 1 ? 1 : 0;
        out.sequence_slots = (UCHAR)g.banks;
        out.part.read_operation = 1;
        out.part.sample_operation = starting()->config().channel.sample_operation;
        return 0;
    }
    const channel_owner_ops& bring_up() {
        starting() = model_;
        static const channel_owner_ops ops = [] {
            channel_owner_ops o = controller_channel_ops;
            o.nand_controller_init = geometry_of_card;
            return o;
        }();
        return ops;
    }

    sim::card::Card* model_ = nullptr;
    pipeline_device* card_ = nullptr;
    nand_dev* channel_ = nullptr;
    store_geometry geometry_{};
    std::vector<leb_record> lebs_;
    log_format_params format_{};
    pav_log log_{};
    mdt_context mdt_{};
    bdev* device_ = nullptr;
    bdev_data data_{};
    bio_pool* pool_ = nullptr;
    mem_stats memory_{};
    vsu part_{};
    bool ebinfo_ready_ = false;
    bool log_ready_ = false;
    bool point_open_ = false;
    bool mdt_ready_ = false;
};
