/*
 * Fixture that drives appends through a card channel whose erase-block table is filled in by hand.
 * SetUp builds that table, registers new_append_eb as the hook that picks each next block, and
 * points the append parameters at three ioc sets and two DMA buffers. append stages payload_byte
 * patterns in packets_ and submits them, on_notice records completions for wait_notices, and
 * read_block copies a whole block into back_ for comparison.
 */
#include "tests/driver/pipeline/append_channel.h"

#include <chrono>
#include <thread>

#include "driver/pipeline/eb_geometry.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/prepare.h"
#include "driver/platform/memory.h"

namespace {

// Lets the static new_append_eb hook, which gets no fixture pointer, reach the running fixture;
// set in SetUp and cleared in TearDown.
AppendChannelTest* current = nullptr;

}  // namespace

void AppendChannelTest::SetUp() {
    CardChannelTest::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    current = this;
    channel()->issue_table = request_issue_table;
    channel()->geometry.rows_per_eb = block_rows();
    const nand_geometry& g = channel()->geometry;
    store_geometry geometry{};
    geometry.eb_count = g.eb_count;
    geometry.banks = g.banks;
    geometry.planes = g.planes;
    geometry.total_pads = g.total_pads;
    geometry.data_pads = g.data_pads;
    ASSERT_EQ(ebinfo_init(channel(), &geometry), 0);
    for (USHORT eb = 0; eb < g.eb_count; eb++) {
        eb_info* info = ebinfo_get(channel(), eb);
        info->condition = EB_COND_ERASE_FIRST;
        for (ULONG bank = 0; bank < g.banks; bank++) {
            // Every pad of each bank is marked usable; e.g. total_pads 2 gives mask 0b11.
            info->banks[bank].effective_mask = (1u << g.total_pads) - 1;
            info->banks[bank].usable_bytes = g.page_size;
            info->banks[bank].plane_part[0] = g.page_size;  // raw bytes: the card has no ECC set up
        }
    }
    ops_.new_append_eb = new_append_eb;
    nand_dev_set_client(channel(), &ops_, this);
    ap_.channel = channel();
    ap_.geometry_a = channel()->geometry.packet_geometry_a;
    // Payload size goes in the low 16 bits and unit in the high 16.
    ap_.geometry_b = payload | unit << 16;
    ap_.tail_reserve = tail_reserve;
    ASSERT_EQ(ioc_alloc(&opener_, 4, opener_bytes, nullptr, nullptr, "test"), 0);
    ASSERT_EQ(ioc_alloc(&footer_, 4, 1024, nullptr, nullptr, "test"), 0);
    ASSERT_EQ(ioc_alloc(&index_, 4, 8800, nullptr, nullptr, "test"), 0);
    ap_.opener_set = &opener_;
    ap_.footer_set = &footer_;
    ap_.index_set = &index_;
    packets_ = (UCHAR*)kpav_dma_alloc_contig(&bus_);
    back_ = (UCHAR*)kpav_dma_alloc_contig(&bus_);
    ASSERT_NE(packets_, nullptr);
    ASSERT_NE(back_, nullptr);
    pipeline_free_then([this] {
        ioc_free(&opener_);
        ioc_free(&footer_);
        ioc_free(&index_);
        kpav_dma_free_contig(packets_);
        kpav_dma_free_contig(back_);
    });
}

void AppendChannelTest::TearDown() {
    // Guarded because SetUp may have ended early.
    if (channel() != nullptr) {
        ebinfo_exit(channel());
    }
    CardChannelTest::TearDown();
    current = nullptr;
}

UCHAR AppendChannelTest::payload_byte(ULONG64 lba, ULONG i) {
    // i >> 9 adds one per 512-byte chunk, so chunks differ even though i * 7 repeats every 256
    // bytes. E.g. lba 1: i 0 gives 31, i 512 gives (31 + 3584 + 1) mod 256 = 32.
    return (UCHAR)(lba * 31 + i * 7 + (i >> 9));
}

void AppendChannelTest::opener_image(USHORT eb, UCHAR* out) {
    for (ULONG i = 0; i < opener_bytes; i++) {
        // Header bytes shift with the block number, so each block's opener can be told apart on
        // read-back.
        out[i] = (UCHAR)(0x40 + eb + i * 3);
    }
}

// Blocks 2 and up in turn, starting again at 2 after the card's last one; a block handed out
// again asks for its erase again.
int AppendChannelTest::new_append_eb(nand_dev* channel, USHORT* out_eb, USHORT, void* out_header, void* arg) {
    std::lock_guard<std::mutex> g(current->mutex_);
    if (current->next_eb_ >= channel->geometry.eb_count) {
        current->next_eb_ = 2;
    }
    // Blocks 0 and 1 are never handed out.
    USHORT eb = current->next_eb_++;
    ebinfo_get(channel, eb)->condition = EB_COND_ERASE_FIRST;
    *out_eb = eb;
    opener_image(eb, (UCHAR*)out_header);
    *(ULONG*)arg = opener_bytes;
    return 0;
}

// Collects every block with flag bit 0x4 set, in ascending block order.
std::vector<USHORT> AppendChannelTest::closed_blocks() {
    std::vector<USHORT> closed;
    for (USHORT eb = 0; eb < channel()->geometry.eb_count; eb++) {
        if ((ebinfo_get(channel(), eb)->flags & 0x4) != 0) {
            closed.push_back(eb);
        }
    }
    return closed;
}

int AppendChannelTest::on_notice(int status, const pav_addr_block* runs, void* arg) {
    auto* self = (AppendChannelTest*)arg;
    std::lock_guard<std::mutex> g(self->mutex_);
    // Only the first address run is copied.
    self->notices_.push_back({status, *runs});
    return 0;
}

int AppendChannelTest::append(ULONG64 lba, ULONG count, ULONG slot) {
    for (ULONG k = 0; k < count; k++) {
        for (ULONG i = 0; i < payload; i++) {
            // Slot k of this batch gets the pattern for lba + k; e.g. slot 2 with payload 512
            // starts at byte 1024, so batches still in flight must use other slots.
            packets_[(slot + k) * payload + i] = payload_byte(lba + k, i);
        }
    }
    ULONG geometry[2] = {ap_.geometry_a, ap_.geometry_b};
    return request_submit_append(&ap_, on_notice, nullptr, geometry, (ULONG64)data_flag << 56 | lba, count,
                                 packets_ + slot * payload, nullptr, this);
}

bool AppendChannelTest::wait_notices(size_t n) {
    // Gives up after 10,000 one-millisecond sleeps, about ten seconds.
    for (int i = 0; i < 10000; i++) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (notices_.size() >= n) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int AppendChannelTest::read_block(USHORT eb) {
    media_address at{};
    at.eb = eb;
    // Reads as many bytes as block 0 holds, which matches every block since SetUp gave all banks
    // the same size.
    return media_read_raw(channel(), &at, back_, block_bytes(), 0, nullptr, nullptr, nullptr);
}

ULONG AppendChannelTest::block_bytes() {
    return (ULONG)eb_usable_length(channel(), 0);
}
