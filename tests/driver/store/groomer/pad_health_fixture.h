// The pad health pass's fixture: a card model whose pads age (4 lanes, 256 rows, blocks 3000
// erases and 30 days old) behind the driver's channel with its real issue handlers, the ONFi
// family's read levels and the erase-block information; a context whose temperature and clock
// are the test's and whose sampler is the driver's. Its tests and its benchmark share it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/controller/pad_levels.h"
#include "driver/controller/read_levels.h"
#include "driver/store/groomer/pad_health.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_media.h"
#include "driver/platform/memory.h"
#include "tests/driver/pipeline/card_channel.h"

namespace pad_health_test {

constexpr ULONG lanes = 4;
constexpr ULONG rows = 256;
// Thirty days in seconds (30 × 86400 = 2592000), the age the pad model gives every block at start.
constexpr double thirty_days = 30 * 86400.0;

class PadHealthTest : public CardChannelTest {
  protected:
    // The model's pads age from a fixed seed, so every run draws the same wear; every block starts
    // 3000 erases and thirty days old.
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = CardChannelTest::card_config();
        config.geometry.lanes = lanes;
        config.geometry.rows = rows;
        config.geometry.page_bits = 8;
        config.channel.pad_model.enabled = true;
        config.channel.pad_model.seed = 44;
        config.channel.pad_model.base_erase_count = 3000;
        config.channel.pad_model.base_age_s = thirty_days;
        return config;
    }
    // The issue handlers are the driver's real ones, and each read-level hook of the owner is the
    // driver's own function, so samples go through the same level tables that ordinary reads use.
    void configure() override {
        real_issue_handlers_ = true;
        owner_.nand_controller_init = nand_init;
        owner_.eb_pad_read_levels = readlevel_eb_levels;
        owner_.readlevel_word = pad_levels_word;
        controller_parts_.readlevel_free = readlevel_free;
        owner_.readlevel_refresh_all = readlevel_refresh_all;
        owner_.readlevel_pads = pad_levels_of_eb;
        owner_.readlevel_learn = pad_levels_learn;
        owner_.readlevel_age_factor = pad_levels_age_factor;
    }
    // The management-info lookup's result is kept, but the policy and interface fields are set
    // whatever it returned; readlevel_setup runs only when both geometry and lookup returned 0.
    static int nand_init(nand_dev* channel) {
        int rc = geometry_from_card(channel);
        if (rc != 0) {
            return rc;
        }
        rc = nand_mgmt_info_find(channel, 1);
        channel->iface.policy = nand_media_policy_find(5);
        channel->iface.eq_capable = 1;
        channel->iface.rl_mask = 0xFF;
        return rc != 0 ? rc : readlevel_setup(channel);
    }

    // The store geometry is copied from what nand_init read off the card, so the erase-block
    // information matches the model's layout.
    void SetUp() override {
        CardChannelTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const nand_geometry& g = channel()->geometry;
        store_geometry geometry{};
        geometry.eb_count = g.eb_count;
        geometry.planes = g.planes;
        geometry.banks = g.banks;
        geometry.data_pads = g.data_pads;
        geometry.total_pads = g.total_pads;
        geometry.segments_per_eb = g.rows_per_eb * g.banks;
        geometry.page_size = g.page_size;
        ASSERT_EQ(ebinfo_init(channel(), &geometry), 0);
        for (USHORT eb = 0; eb < g.eb_count; eb++) {
            eb_info* info = ebinfo_get(channel(), eb);
            for (ULONG bank = 0; bank < g.banks; bank++) {
                // Every lane is usable in both masks: with 4 lanes, (1 << 4) - 1 = 0xF.
                info->banks[bank].raw_mask = (1u << lanes) - 1;
                info->banks[bank].effective_mask = (1u << lanes) - 1;
                info->banks[bank].usable_bytes = g.page_size;
                info->banks[bank].plane_part[0] = g.page_size;  // raw bytes: the card has no ECC set up
            }
        }
        // One buffer serves program() and, in derived tests, reads placed past its first 64 KiB.
        buffer_ = (UCHAR*)kpav_dma_alloc_contig(&bus_);
        ASSERT_NE(buffer_, nullptr);
        // The test's ops take this fixture as their owner; each callback casts it back.
        pad_health_init(&context_, channel(), &test_ops, this);
    }
    void TearDown() override {
        UCHAR* buffer = buffer_;
        // The lambda captures the pointer rather than the fixture, so the free does not depend on
        // the fixture still existing when it runs.
        pipeline_free_then([buffer] { kpav_dma_free_contig(buffer); });
        // SetUp may have returned before the channel existed.
        if (channel() != nullptr) {
            ebinfo_exit(channel());
        }
        CardChannelTest::TearDown();
    }

    // Erases the block and programs every page of every bank.
    void program(USHORT eb) {
        // Each page gets the same bytes, (i × 7 + eb) truncated to a byte, e.g. eb 3, byte 10 →
        // 73, which read_page checks against. The erase time is the test's clock, so the margin
        // checks measure age from now_.
        const ULONG bytes = channel()->geometry.page_size;
        ASSERT_EQ(request_erase_sync(channel(), eb, nullptr, 0), 0);
        for (ULONG i = 0; i < bytes; i++) {
            buffer_[i] = (UCHAR)(i * 7 + eb);
        }
        for (ULONG page = 0; page < rows * channel()->geometry.banks; page++) {
            ASSERT_EQ(request_page_program_sync(channel(), eb, (USHORT)page, buffer_, bytes, nullptr, nullptr, 1), 0);
        }
        ebinfo_get(channel(), eb)->erase_time = now_;
    }
    UCHAR mark_of(USHORT eb, ULONG bank, ULONG pad) {
        // The index uses only the first plane's slots: with one plane, bank 1 pad 2 → 1 × 1 × 4 +
        // 2 = 6.
        return ebinfo_get(channel(), eb)->error_level[bank * channel()->geometry.planes * lanes + pad];
    }

    // The driver's sampler; a temperature and a clock of the test's.
    static LONG temperature(void* owner, nand_dev*) { return ((PadHealthTest*)owner)->celsius_; }
    static ULONG now(void* owner) { return ((PadHealthTest*)owner)->now_; }
    // Each sample is counted before it is taken; when the count reaches abandon_after_ (0 never
    // does), the pass is abandoned and that sample still goes to the driver's sampler, which gets
    // no owner.
    static int sample(void* owner, nand_dev* channel, const pad_sample_query* q, pad_sample_result* out) {
        auto* self = (PadHealthTest*)owner;
        self->samples_++;
        if (self->abandon_after_ != 0 && self->samples_ == self->abandon_after_) {
            pad_health_abandon(&self->context_);
        }
        return pad_health_driver_ops.sample(nullptr, channel, q, out);
    }
    static const pad_health_ops test_ops;

    pad_health_context context_{};
    UCHAR* buffer_ = nullptr;
    ULONG64 bus_ = 0;
    LONG celsius_ = 40;
    ULONG now_ = 1700000000;
    ULONG samples_ = 0;
    ULONG abandon_after_ = 0;
};

// The order is the struct's: sampler, temperature, clock.
inline const pad_health_ops PadHealthTest::test_ops = {sample, temperature, now};

}  // namespace pad_health_test
