/*
 * Builds the channel's command ring and hands it to the card. The ring is one DMA-contiguous array
 * of {value, register} entries, and every encoder fills it through hw_cmds_append, which writes at
 * the channel's ring_producer and moves it on modulo the mask. hw_cmds_alloc must run before any
 * append. hw_cmds_program_bases tells the card where the ring and the completion rings are and
 * starts the engines, and hw_cmds_quiesce stops them. ring_doorbell passes the card the bytes
 * between `posted` and the producer, and hw_cmds_apply_credit_word recomputes the free-entry and
 * free-doorbell counts from the card's credit word.
 */
#include "driver/pipeline/hw_cmds.h"

#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/memory.h"
#include "driver/platform/sync.h"

namespace {

// The words each engine register gets from program_bases and quiesce, and the bits quiesce waits
// on; what their bits mean is the card's business.
constexpr ULONG engine_on = 0xF903;
constexpr ULONG engine_stop = 0xFA02;
constexpr ULONG engine_stop_busy = 0x600;
constexpr ULONG engine_reset = 0x800000;
// With 10 polls of 10000 µs, one poll_clear waits about 100 ms at most before it gives up.
constexpr ULONG quiesce_polls = 10;
constexpr ULONG quiesce_poll_us = 10000;
// A page of 4096 bytes is 512 eight-byte words, the unit that fill, skip and untyped transfers are
// cut into.
constexpr ULONG page_bytes = 4096;
constexpr ULONG page_words = 512;

// program_bases and quiesce both walk the engines in this order.
const ULONG engines[] = {REG_ENGINE_A, REG_ENGINE_RING, REG_ENGINE_B};

hw_cmds* ring_of(nand_dev* channel) {
    return &channel->ring;
}

// Each completion queue has its own 0x200-byte window, so queue 2's CQW_BYTES is 0x4000 + 2 ×
// 0x200 + 32 = 0x4420.
ULONG cq_window(ULONG q, ULONG offset) {
    return BAR_CQ_WINDOWS + q * CQ_WINDOW_BYTES + offset;
}

// Polls an engine register until `bits` read clear; a poll that never succeeds is not an error.
// A card that reads all ones no longer answers (powered off or gone): no poll would change that.
void poll_clear(nand_dev* channel, ULONG reg, ULONG bits) {
    for (ULONG i = 0; i < quiesce_polls; i++) {
        ULONG value = hw_read(channel, reg);
        if ((value & bits) == 0 || value == 0xFFFFFFFFu) {
            return;
        }
        kpav_udelay(quiesce_poll_us);
    }
}

// A packet's header, which a packet unit begins with.
constexpr ULONG packet_header_bytes = 8;

// One transfer command (two for pages and a remainder), each through `emit`.
template <typename Emit>
void transfer_commands(ULONG bytes, ULONG unit_bytes, ULONG kind, Emit emit) {
    // A typed transfer goes as one word of unit_bytes/8 words repeated bytes/unit_bytes times: 24
    // units of 512 bytes give words 64, count 24. Fill and skip always go by pages.
    if (unit_bytes != 0 && kind != XFER_FILL && kind != XFER_SKIP) {
        emit(hw_transfer_word(unit_bytes / 8, bytes / unit_bytes, kind));
        return;
    }
    // Below a page, one command of bytes/8 words with a count of 1.
    if (bytes < page_bytes) {
        emit(hw_transfer_word(bytes / 8, 1, kind));
        return;
    }
    // 10000 bytes give two pages of 512 words, then a remainder command of 1808 bytes, which is
    // 226 words.
    emit(hw_transfer_word(page_words, bytes / page_bytes, kind));
    if (bytes % page_bytes != 0) {
        emit(hw_transfer_word(bytes % page_bytes / 8, 1, kind));
    }
}

void media_address_words(nand_dev* channel, ULONG64 address, UCHAR flag, ULONG lo, ULONG hi) {
    hw_cmds_append_nand(channel, (ULONG)address, lo);
    // Address 0x0012_3456_789A_BCDE with flag 5 gives 0x789ABCDE and then 0x34561205. Bits 56 to
    // 63 are not sent.
    ULONG high = (ULONG)(address >> 32 & 0xFFFF) << 16 | (ULONG)(address >> 48 & 0xFF) << 8 | flag;
    hw_cmds_append_nand(channel, high, hi);
}

}  // namespace

ULONG hw_read(nand_dev* channel, ULONG bar_offset) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // `bar` points to ULONGs, so a byte offset is divided by 4: REG_CREDIT 0x148 is word 82.
    return READ_REGISTER_ULONG(ring_of(channel)->bar + bar_offset / 4);
}

void hw_write(nand_dev* channel, ULONG bar_offset, ULONG value) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    WRITE_REGISTER_ULONG(ring_of(channel)->bar + bar_offset / 4, value);
    // Each register write is ordered before any memory access that comes after it.
    KeMemoryBarrier();
}

int hw_cmds_alloc(nand_dev* channel) {
    PAGED_CODE();
    hw_cmds* ring = ring_of(channel);
    static_assert(HW_CMDS_BYTES == KPAV_DMA_CONTIG_SIZE);
    // The ring's byte size is exactly one contiguous DMA block, as the assert checks. The bus
    // address is kept for program_bases.
    ring->entries = (hw_cmd*)kpav_dma_alloc_contig(&ring->bus_address);
    if (ring->entries == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to allocate memory - hw_cmds.\n", channel_name(channel));
        return -KPAV_ENOMEM;
    }
    // posted and the producer both start at 0, so hw_cmds_unposted reads 0 until the first append.
    ring->posted = 0;
    ring->size = HW_CMDS_ENTRIES;
    ring->mask = HW_CMDS_MASK;
    // With no index set, neither ending marks an entry until an encoder records one.
    ring->transfer_irq_index = HW_NO_INDEX;
    ring->dma_irq_index = HW_NO_INDEX;
    ring->sequence_start = HW_NO_INDEX;
    ring->credit_owner = channel;
    // With no card the BAR stays null, and quiesce tests for that.
    ring->bar = channel->card != nullptr ? channel->card->bar : nullptr;
    WriteNoFence(&channel->ring_producer, 0);
    channel->free_doorbells = RING_DOORBELLS;
    channel->free_entries = RING_ENTRIES;
    return 0;
}

void hw_cmds_free(nand_dev* channel) {
    PAGED_CODE();
    hw_cmds* ring = ring_of(channel);
    // A second call finds entries null and does nothing.
    if (ring->entries != nullptr) {
        kpav_dma_free_contig(ring->entries);
        ring->entries = nullptr;
        ring->bus_address = 0;
    }
}

void hw_cmds_program_bases(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds* ring = ring_of(channel);
    // hw_write is used on `bar` without a null check, so the card's BAR must already be set here.
    // The ring's base and size go first, then each completion ring's, then the engines start.
    hw_write(channel, REG_RING_BASE_LO, (ULONG)ring->bus_address);
    hw_write(channel, REG_RING_BASE_HI, (ULONG)(ring->bus_address >> 32));
    hw_write(channel, REG_RING_BYTES, HW_CMDS_BYTES);
    for (ULONG q = 0; q < channel->cq_count; q++) {
        ULONG64 base = channel->cqs[q].bus_address;
        hw_write(channel, cq_window(q, CQW_BASE_LO), (ULONG)base);
        hw_write(channel, cq_window(q, CQW_BASE_HI), (ULONG)(base >> 32));
        hw_write(channel, cq_window(q, CQW_BYTES), CQ_RING_BYTES);
    }
    for (ULONG reg : engines) {
        hw_write(channel, reg, engine_on);
    }
    // Completion writes are enabled only after the engines are on, and the interrupts stay held.
    for (ULONG q = 0; q < channel->cq_count; q++) {
        hw_write(channel, cq_window(q, CQW_WRITE_ENABLE), 1);
        hw_write(channel, cq_window(q, CQW_HOLD), 1);
    }
    // Lets quiesce return at once when the engines were never started.
    ring->engines_running = 1;
}

void hw_cmds_quiesce(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds* ring = ring_of(channel);
    if (ring->engines_running == 0 || ring->bar == nullptr) {
        return;
    }
    // For each engine: stop, wait for busy to clear, reset, wait for the reset bit to clear, then
    // write 0. A poll that times out does not cut this sequence short.
    for (ULONG reg : engines) {
        hw_write(channel, reg, engine_stop);
        poll_clear(channel, reg, engine_stop_busy);
        hw_write(channel, reg, engine_reset);
        poll_clear(channel, reg, engine_reset);
        hw_write(channel, reg, 0);
    }
    // Holds the completion rings' interrupts and then turns off their writes, the reverse of
    // program_bases.
    for (ULONG q = 0; q < channel->cq_count; q++) {
        hw_write(channel, cq_window(q, CQW_HOLD), 1);
        hw_write(channel, cq_window(q, CQW_WRITE_ENABLE), 0);
    }
    ring->engines_running = 0;
}

ULONG hw_cmds_credit_word(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return hw_read(channel, REG_CREDIT);
}

void hw_cmds_apply_credit_word(nand_dev* channel, ULONG word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (word == 0xFFFFFFFFu) {
        return;  // the card is unreachable: keep what we had
    }
    // used = producer − RING_ENTRIES + (word >> 13), wrapped once. With producer 100 and word >>
    // 13 equal to RING_ENTRIES − 40, used is 60. With producer 10 and the same word it is −30 +
    // RING_ENTRIES.
    LONG used = (LONG)(ULONG)ReadNoFence(&channel->ring_producer) - (LONG)RING_ENTRIES + (LONG)(word >> 13);
    if (used < 0) {
        used += (LONG)RING_ENTRIES;
    }
    channel->free_entries = RING_ENTRIES - (ULONG)used;
    // The word's low 10 bits are subtracted from RING_DOORBELLS.
    channel->free_doorbells = RING_DOORBELLS - (word & 0x3FF);
}

ULONG hw_cmds_unposted(const nand_dev* channel) {
    const hw_cmds* ring = &channel->ring;
    // Adding size before masking handles the wrap: posted 0x1FFF0 and producer 0x10 give 0x20
    // entries.
    return ((ULONG)ReadNoFence(&channel->ring_producer) - ring->posted + ring->size) & ring->mask;
}

void ring_doorbell(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds* ring = ring_of(channel);
    ULONG write = (ULONG)ReadNoFence(&channel->ring_producer);
    ULONG writes = 0;
    KeMemoryBarrier();  // the entries are in memory before the card hears of them
    // In a wrap, the first write covers posted up to the end of the ring and posted drops to 0, so
    // the second covers 0 up to the producer. The values are in bytes: 16 entries give 128.
    if (ring->posted > write) {
        hw_write(channel, REG_DOORBELL, (ring->size - ring->posted) * (ULONG)sizeof(hw_cmd));
        WriteNoFence((volatile LONG*)&ring->posted, 0);  // the register dump reads it unlocked
        writes++;
    }
    if (write != ring->posted) {
        hw_write(channel, REG_DOORBELL, (write - ring->posted) * (ULONG)sizeof(hw_cmd));
        WriteNoFence((volatile LONG*)&ring->posted, (LONG)write);
        writes++;
    }
    // free_doorbells goes down by the writes made but never below zero.
    channel->free_doorbells -= writes < channel->free_doorbells ? writes : channel->free_doorbells;
    ring->doorbell_writes += writes;
}

void hw_cmds_announce(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds* ring = ring_of(channel);
    // With nothing new to post, no doorbell rings and a pending DMA index stays for a later
    // announce.
    if (ring->entries == nullptr || hw_cmds_unposted(channel) == 0) {
        return;
    }
    if (ring->dma_irq_index != HW_NO_INDEX) {
        // The interrupt bit is set in memory before ring_doorbell's barrier, so the card sees it
        // in the entry it fetches.
        ring->entries[ring->dma_irq_index].value |= HW_IRQ_BIT;
        ring->dma_irq_index = HW_NO_INDEX;
    }
    ring_doorbell(channel);
}

ULONG hw_cmds_append(nand_dev* channel, ULONG value, ULONG bar_offset) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds* ring = ring_of(channel);
    // No room check is made. Index 0x1FFFF moves the producer to 0, and the returned index lets a
    // caller set HW_IRQ_BIT on that entry later.
    ULONG index = (ULONG)ReadNoFence(&channel->ring_producer);
    ring->entries[index].value = value;
    ring->entries[index].reg = bar_offset;
    WriteNoFence(&channel->ring_producer, (LONG)((index + 1) & ring->mask));
    // The credit owner may be a different channel from the one appending. Its count stops at 0.
    nand_dev* owner = ring->credit_owner != nullptr ? ring->credit_owner : channel;
    if (owner->free_entries != 0) {
        owner->free_entries--;
    }
    return index;
}

void hw_media_address_a(nand_dev* channel, ULONG64 address, UCHAR flag) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    media_address_words(channel, address, flag, NAND_PORT_A_ADDR_LO, NAND_PORT_A_ADDR_HI);
}

void hw_media_address_b(nand_dev* channel, ULONG64 address, UCHAR flag) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    media_address_words(channel, address, flag, NAND_PORT_B_ADDR_LO, NAND_PORT_B_ADDR_HI);
}

void hw_transfer_a(nand_dev* channel, ULONG bytes, ULONG unit_bytes, ULONG kind, ULONG bank_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    transfer_commands(bytes, unit_bytes, kind, [&](ULONG word) {
        // Each command overwrites transfer_irq_index, so the index ends on the last transfer
        // command, the one issue_transfer_ending marks.
        channel->ring.transfer_irq_index = hw_cmds_append_nand(channel, word, NAND_PORT_A_TRANSFER);
        hw_cmds_append_nand(channel, bank_word, NAND_PORT_A_BANK);
    });
}

void hw_transfer_b(nand_dev* channel, ULONG bytes, ULONG unit_bytes, ULONG kind) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    transfer_commands(bytes, unit_bytes, kind,
                      [&](ULONG word) { hw_cmds_append_nand(channel, word, NAND_PORT_B_TRANSFER); });
}

void hw_page_run_b(nand_dev* channel, ULONG bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // With unit 0 and kind skip, the skip always goes as pages plus a remainder.
    hw_transfer_b(channel, bytes, 0, XFER_SKIP);
}

void hw_packet_run_a(nand_dev* channel, ULONG64 address, UCHAR flag, ULONG count, ULONG unit_bytes, ULONG bank_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Units that fit one transfer word share a single media address. A 9000-byte unit instead
    // gets, for each packet, the address plus i, an 8-byte header unit and 8992 data bytes: two
    // pages and 800 bytes, with a bank word after each command.
    if (unit_bytes <= XFER_UNIT_MAX_BYTES) {
        hw_media_address_a(channel, address, flag);
        hw_transfer_a(channel, count * unit_bytes, unit_bytes, XFER_PACKETS, bank_word);
        return;
    }
    for (ULONG i = 0; i < count; i++) {
        hw_media_address_a(channel, address + i, flag);
        hw_transfer_a(channel, packet_header_bytes, packet_header_bytes, XFER_PACKETS, bank_word);
        hw_transfer_a(channel, unit_bytes - packet_header_bytes, 0, XFER_DATA, bank_word);
    }
}

void hw_data_run_b(nand_dev* channel, ULONG64 address, UCHAR flag, ULONG count, ULONG unit_bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (unit_bytes <= XFER_UNIT_MAX_BYTES) {
        hw_media_address_b(channel, address, flag);
        // Here the word is built directly, without transfer_commands, and hw_transfer_word keeps
        // only 15 bits of count.
        hw_cmds_append_nand(channel, hw_transfer_word(unit_bytes / 8, count, XFER_PACKETS), NAND_PORT_B_TRANSFER);
        return;
    }
    for (ULONG i = 0; i < count; i++) {
        hw_media_address_b(channel, address + i, flag);
        // The header goes as one packet unit of a single word.
        hw_cmds_append_nand(channel, hw_transfer_word(packet_header_bytes / 8, 1, XFER_PACKETS), NAND_PORT_B_TRANSFER);
        hw_transfer_b(channel, unit_bytes - packet_header_bytes, 0, XFER_DATA);
    }
}

void hw_split_data_run_b(nand_dev* channel, ULONG64 address, UCHAR flag, ULONG count, ULONG unit_bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG64 low = address & 0xFFFFFFFFull;
    // A low word of 0xFFFFFFFE with count 5 gives a first run of 2 and then 3 more from the next
    // multiple of 2^32.
    if (low + count <= 0x100000000ull) {
        hw_data_run_b(channel, address, flag, count, unit_bytes);
        return;
    }
    ULONG first = (ULONG)(0x100000000ull - low);
    hw_data_run_b(channel, address, flag, first, unit_bytes);
    hw_data_run_b(channel, (address & ~0xFFFFFFFFull) + 0x100000000ull, flag, count - first, unit_bytes);
}

void hw_page_run_a(nand_dev* channel, ULONG64 bytes, ULONG bank_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    while (bytes != 0) {
        // Pieces are capped so their page count fits 15 bits. A full piece is 32767 pages plus
        // 4088 bytes, which makes two commands.
        ULONG piece = bytes > XFER_PIECE_MAX ? XFER_PIECE_MAX : (ULONG)bytes;
        hw_transfer_a(channel, piece, 0, XFER_FILL, bank_word);
        bytes -= piece;
    }
}

void hw_dma_descriptor_a(nand_dev* channel, ULONG length, ULONG64 address, ULONG bank_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // When bank_select is set, the bank word entry comes first.
    if (channel->ring.bank_select != 0) {
        hw_cmds_append(channel, bank_word, REG_DESC_BANK);
    }
    hw_cmds_append(channel, length, REG_DESC_LENGTH);
    hw_cmds_append(channel, (ULONG)address, REG_DESC_ADDR_LO);
    hw_cmds_append(channel, (ULONG)(address >> 32), REG_DESC_ADDR_HI);
}

ULONG hw_dma_descriptor_b(nand_dev* channel, ULONG length, ULONG64 address) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The length entry's index is returned so a caller can later mark it with HW_IRQ_BIT.
    ULONG first = hw_cmds_append_nand(channel, length, NAND_PORT_B_DESC_LENGTH);
    hw_cmds_append_nand(channel, (ULONG)address, NAND_PORT_B_DESC_ADDR_LO);
    hw_cmds_append_nand(channel, (ULONG)(address >> 32), NAND_PORT_B_DESC_ADDR_HI);
    return first;
}

void hw_register_items(nand_dev* channel, const hw_reg_item* items, ULONG count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG i = 0; i < count; i++) {
        if (items[i].split == 0) {
            hw_cmds_append(channel, items[i].value, items[i].reg);
            continue;
        }
        // A split item becomes four appends to the same register, from the low byte up: 0x11223344
        // gives 0x44, 0x33, 0x22, 0x11.
        for (ULONG byte = 0; byte < 4; byte++) {
            hw_cmds_append(channel, items[i].value >> (8 * byte) & 0xFF, items[i].reg);
        }
    }
}
