/*
 * Turns NAND operations into the register writes the host appends to its command ring. Row
 * addresses come from the card's geometry. Methods that carry data copy it into DMA buffers that
 * stay alive in buffers_ as long as the NandOps does. Nothing reaches the card until run_and_drain
 * rings the doorbell, so operations queue in call order.
 */
#include "tests/sim/card/nand_host.h"

#include <cstring>

#include "sim/kernel/pool.h"

namespace card_test {

DmaBuffer::DmaBuffer(size_t size, uint8_t fill) : size_(size) {
    PHYSICAL_ADDRESS highest;
    // All bits set, so the allocation is not limited to any highest physical address.
    highest.QuadPart = -1;
    data_ = (uint8_t*)MmAllocateContiguousMemory(size, highest);
    std::memset(data_, fill, size);
}

DmaBuffer::~DmaBuffer() {
    MmFreeContiguousMemory(data_);
}

NandOps::NandOps(CardHost& host) : h(host), g(host.card.config().geometry) {}

DmaBuffer& NandOps::keep(size_t size) {
    // Each buffer sits behind its own unique_ptr, so its address stays fixed when the vector grows
    // and the card can still reach it after the caller returns.
    buffers_.push_back(std::make_unique<DmaBuffer>(size));
    return *buffers_.back();
}

uint32_t NandOps::row_address(uint32_t eb, uint32_t page, uint32_t plane, uint32_t bank) const {
    // The block index mixes the offset block with the plane. Example: offset 0, 2 planes, eb 3,
    // plane 1 gives block 7; with 8 page bits and page 5 the row is 0x705. Banks from lun_boundary
    // up also get lun_bit.
    uint32_t block = (eb + g.first_block_offset) * g.planes + plane;
    uint32_t r = block << g.page_bits | page;
    return bank >= g.lun_boundary ? r | g.lun_bit : r;
}

void NandOps::address_cycles(uint32_t bank, uint32_t raw) {
    for (int i = 0; i < 3; i++) {
        // Sends the low three bytes, least significant first, each copied into all four byte
        // lanes: 0x705 becomes 0x05050505, 0x07070707, 0. Bank 1 uses register 188.
        uint32_t byte = raw >> (8 * i) & 0xFF;
        h.append(nand(156 + 32 * bank), byte * 0x01010101u);
    }
}

void NandOps::row_program(uint32_t bank, uint32_t eb, uint32_t page, uint32_t flush_index, uint32_t capacity,
                          const std::vector<uint32_t>& runs) {
    for (uint32_t run : runs) {
        h.append(nand(112), run);
    }
    h.append(nand(0), capacity / g.column_unit);
    h.append(nand(8), 0);
    h.append(nand(12), 0);
    // Each plane gets its own address cycles for the same eb and page.
    for (uint32_t p = 0; p < g.planes; p++) {
        address_cycles(bank, row_address(eb, page, p, bank));
    }
    h.append(nand(3408), flush_tag(flush_index));
    h.append(nand(404), bank << 28 | 16);
}

void NandOps::packets(PacketAddress first, uint32_t count, const uint8_t* data, uint32_t tag, bool interrupt) {
    DmaBuffer& b = keep((size_t)count * sector);
    std::memcpy(b.data(), data, (size_t)count * sector);
    h.append(nand(84), first.low());
    h.append(nand(88), first.high());
    // Kind 2 with count units of unit / 8 = 65 words each, matching 520-byte on-media packets.
    h.append(nand(76), transfer_word(2, count, unit / 8, interrupt));
    h.append(nand(80), tag);
    // Byte length, then the buffer's 64-bit address as low and high halves.
    h.append(0x018, count * sector);
    h.append(0x020, (uint32_t)b.address());
    h.append(0x024, (uint32_t)(b.address() >> 32));
}

void NandOps::raw_data(const uint8_t* data, uint32_t bytes, uint32_t tag, bool interrupt) {
    DmaBuffer& b = keep(bytes);
    std::memcpy(b.data(), data, bytes);
    // A multiple of 4096 goes as 512-word units (8192 bytes is 2 units); any other size goes as
    // one unit of bytes / 8 words (1000 bytes is 125 words).
    uint32_t words = bytes % 4096 == 0 ? 512 : bytes / 8;
    h.append(nand(76), transfer_word(0, bytes / 8 / words, words, interrupt));
    h.append(nand(80), tag);
    h.append(0x018, bytes);
    h.append(0x020, (uint32_t)b.address());
    h.append(0x024, (uint32_t)(b.address() >> 32));
}

void NandOps::filler(uint32_t bytes, uint32_t tag) {
    uint32_t words = bytes % 4096 == 0 ? 512 : bytes / 8;
    // Kind 1 takes no buffer address, so no DMA buffer is kept.
    h.append(nand(76), transfer_word(1, bytes / 8 / words, words));
    h.append(nand(80), tag);
}

void NandOps::issue(uint32_t bank, uint32_t lane_mask) {
    h.append(nand(72), lane_mask);
    h.append(nand(396), bank << 28 | 13);
    h.append(nand(3340), 55);
}

void NandOps::erase(uint32_t bank, uint32_t eb, uint32_t tag, uint32_t lane_mask) {
    address_cycles(bank, row_address(eb, 0, 0, bank));
    h.append(nand(72), lane_mask);
    h.append(nand(400), tag);
    h.append(nand(396), bank << 28 | 19);
}

void NandOps::read(const Read& r) {
    h.append(nand(396), 0x20000B);
    h.append(nand(520), r.tag);
    // Column and length are written only when exactly two values are given.
    if (r.column_length.size() == 2) {
        h.append(nand(60), r.column_length[0]);
        h.append(nand(64), r.column_length[1]);
    }
    address_cycles(r.bank, row_address(r.eb, r.page, 0, r.bank));
    h.append(nand(72), r.lane_mask);
    for (auto [reg, value] : r.levels) {
        h.append(nand(reg), value);
    }
    // Example: operation 3, bank 1 gives (3 | 0x800000 | 0x10000) << 5 = 0x10200060.
    h.append(nand(396), ((r.operation & 31) | r.bank << 23 | 0x10000) << 5);
    for (uint32_t run : r.runs) {
        h.append(nand(480), run);
    }
    for (uint32_t w : r.run_words) {
        h.append(nand(516), w);
    }
    // The lambda lets descriptors go before or after the transfer words, as descriptors_first
    // chooses.
    auto descriptors = [&] {
        for (const Read::Descriptor& d : r.descriptors) {
            h.append(nand(496), d.length | (d.interrupt ? 0x80000000u : 0));
            h.append(nand(500), (uint32_t)d.address);
            h.append(nand(504), (uint32_t)(d.address >> 32));
        }
    };
    if (r.descriptors_first) {
        descriptors();
    }
    for (uint32_t t : r.transfers) {
        // Only transfers whose low three bits are 2 are preceded by the expected packet address.
        if ((t & 7) == 2) {
            h.append(nand(488), r.expected.low());
            h.append(nand(492), r.expected.high());
        }
        h.append(nand(484), t);
    }
    if (!r.descriptors_first) {
        descriptors();
    }
    h.append(nand(524), 0);
}

void NandOps::direct(uint32_t bank, uint32_t lane_mask, const std::vector<uint32_t>& items) {
    h.append(nand(72), lane_mask);
    for (uint32_t item : items) {
        for (int i = 0; i < 4; i++) {
            // Each item goes as four single-byte writes, low byte first, not copied across lanes
            // as address cycles are.
            h.append(nand(156 + 32 * bank), item >> (8 * i) & 0xFF);
        }
    }
    h.append(nand(400), 0);
    h.append(nand(396), bank << 28 | 26);
}

void NandOps::binary(uint32_t bank, const std::vector<uint32_t>& items, uint32_t tag) {
    for (uint32_t item : items) {
        for (int i = 0; i < 4; i++) {
            h.append(nand(156 + 32 * bank), item >> (8 * i) & 0xFF);
        }
    }
    h.append(nand(400), tag);
    h.append(nand(396), bank << 28 | 26);
}

std::vector<uint32_t> NandOps::run_and_drain(unsigned q) {
    // Settling before draining lets every queued command finish, so ring q holds all of its
    // completions.
    h.doorbell();
    h.settle();
    return h.drain(q);
}

}  // namespace card_test
