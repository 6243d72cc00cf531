/*
 * Builds the on-media management records of an erase block from the channel's block table. It
 * sizes the management region, packs a per-block state map at two bits a block, and moves bank
 * masks between a block's info and flat word arrays. The header build fills the region's head,
 * places the record, and calls the mask and map helpers. Block notes carry saved masks and erase
 * data, and a log slot is filled from a read header.
 */
#include "driver/store/log/mgmt.h"

#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/store/log/log_entry.h"

namespace {

// A unit of zero leaves the value as it is; for example, round_up(5000, 4096) gives (5000 + 4095)
// / 4096 * 4096 = 8192.
ULONG round_up(ULONG value, ULONG unit) {
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// Clamps planes to 1..2: zero reads as one and anything above two as two, so a bank never takes
// more than two mask words.
ULONG planes_of(const eb_table* table) {
    ULONG planes = table->geometry.planes;
    return planes == 0 ? 1 : planes > 2 ? 2 : planes;
}

// Capped so that loops over info->banks stay within its EB_MAX_BANKS entries.
ULONG banks_of(const eb_table* table) {
    return table->geometry.banks < EB_MAX_BANKS ? table->geometry.banks : EB_MAX_BANKS;
}

// Four states per byte, block e at bit 2*(e%4). For example, eb 6 with state 3 clears bits 4-5 of
// byte 1, then ORs in 0x30; the state is masked to two bits.
void map_set(UCHAR* map, ULONG eb, UCHAR state) {
    map[eb / 4] = (UCHAR)((map[eb / 4] & ~(3u << (2 * (eb % 4)))) | (state & 3u) << (2 * (eb % 4)));
}

}  // namespace

// Rounds MGMT_REGION_BYTES up to whole ECC chunks, raises it to at least one packet plus one
// chunk, then rounds up to a pair of packets.
ULONG mgmt_region_size(const store_geometry* g) {
    ULONG size = round_up(MGMT_REGION_BYTES, g->ecc_chunk_size);
    ULONG least = g->packet_size + g->ecc_chunk_size;
    if (size < least) {
        size = least;
    }
    return round_up(size, 2 * g->packet_size);
}

// Blocks past the map's capacity read as unknown instead of indexing beyond it.
UCHAR mgmt_state_map_get(const UCHAR* map, ULONG eb) {
    if (eb >= MGMT_STATE_MAP_BLOCKS) {
        return MGMT_STATE_UNKNOWN;
    }
    return (UCHAR)((map[eb / 4] >> (2 * (eb % 4))) & 3u);
}

// Returns the map's byte count, (blocks + 3) / 4 (10 blocks give 3), or 0 without a table. A state
// callback decides every block; otherwise `eb` is written, marked blocks are retired, and the rest
// are erased.
ULONG mgmt_state_map_build(nand_dev* channel, UCHAR* map, USHORT eb, mgmt_state_fn state, void* context) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr) {
        return 0;
    }
    ULONG blocks = table->count < MGMT_STATE_MAP_BLOCKS ? table->count : MGMT_STATE_MAP_BLOCKS;
    ULONG size = (blocks + 3) / 4;
    RtlZeroMemory(map, size);
    for (ULONG e = 0; e < blocks; e++) {
        UCHAR value;
        if (state != nullptr) {
            value = state(context, (USHORT)e);
        } else if (e == eb) {
            value = MGMT_STATE_WRITTEN;
        } else if (table->info[e].mel_mark != EB_MEL_NONE) {
            value = MGMT_STATE_RETIRED;
        } else {
            value = MGMT_STATE_ERASED;
        }
        map_set(map, e, value);
    }
    return size;
}

namespace {

// The bank-mask words of a block: per bank `planes` words, from its raw and effective masks or
// from its saved mask.
void get_masks(nand_dev* channel, USHORT eb, ULONG words[MGMT_BANK_WORDS], bool saved) {
    // Zeroed first, so an unknown block, or words past banks*planes, read as 0.
    RtlZeroMemory(words, MGMT_BANK_WORDS * sizeof(ULONG));
    eb_table* table = ebinfo_table(channel);
    const eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        return;
    }
    ULONG planes = planes_of(table);
    for (ULONG b = 0; b < banks_of(table); b++) {
        const eb_bank& bank = info->banks[b];
        // Bank b starts at word b*planes; with two planes, its second word is the effective mask,
        // or the saved mask again.
        words[b * planes] = saved ? bank.saved_mask : bank.raw_mask;
        if (planes > 1) {
            words[b * planes + 1] = saved ? bank.saved_mask : bank.effective_mask;
        }
    }
}

}  // namespace

void eb_get_raw_masks(nand_dev* channel, USHORT eb, ULONG words[MGMT_BANK_WORDS]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    get_masks(channel, eb, words, false);
}

void eb_get_saved_masks(nand_dev* channel, USHORT eb, ULONG words[MGMT_BANK_WORDS]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    get_masks(channel, eb, words, true);
}

void eb_set_bank_masks(nand_dev* channel, USHORT eb, const ULONG words[MGMT_BANK_WORDS]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        return;
    }
    ULONG planes = planes_of(table);
    for (ULONG b = 0; b < banks_of(table); b++) {
        // Raw and saved masks both take the bank's first word, and a second plane word is not
        // read; recompute derives the rest.
        info->banks[b].raw_mask = words[b * planes];
        info->banks[b].saved_mask = words[b * planes];
        ebinfo_recompute_bank(channel, eb, b);
    }
}

int mgmt_header_build(nand_dev* channel, UCHAR* buffer, ULONG size, USHORT eb, const eb_layout* layout,
                      mgmt_header** out_record) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    const eb_info* info = ebinfo_get(channel, eb);
    // Checked before anything is written. A null info leaves the erase fields and masks zero.
    if (size < MGMT_REGION_BYTES) {
        return -KPAV_EINVAL;
    }
    // The head reserve is larger than the opener's buffer: the fill stops at the buffer's end.
    RtlFillMemory(buffer, layout->data_start < size ? layout->data_start : size, MGMT_FILL);
    mgmt_header* record = (mgmt_header*)(buffer + 96);
    RtlZeroMemory(record, sizeof(*record));
    pkt_header_encode((UCHAR*)record, MGMT_OPCODE, mgmt_ebo_number(eb));
    record->one8 = 1;
    record->version = MGMT_VERSION;
    record->data_start = layout->data_start;
    if (info != nullptr) {
        // Relaxed split is recorded as eb_flags 2.
        record->eb_flags = (ReadNoFence(&info->flags) & EB_FLAG_RELAXED_SPLIT) != 0 ? 2 : 0;
        record->erase_count = (ULONG)info->erase_count;
        record->erase_time = info->erase_time;
        eb_get_raw_masks(channel, eb, record->bank_masks);
    }
    record->identity = table != nullptr ? table->geometry.identity_word : 0;
    record->map_present = 1;
    // Without a callback, this block itself is mapped as written.
    mgmt_state_map_build(channel, record->state_map, eb, nullptr, nullptr);
    record->one104 = 1;
    record->one168 = 1;
    record->sector_size = layout->sector_size;
    record->end_reserve = layout->end_reserve;
    if (out_record != nullptr) {
        *out_record = record;
    }
    return 0;
}

// -KPAV_ENOENT for a block without info, leaving the note untouched.
int eb_note_build(nand_dev* channel, eb_note* note, USHORT eb, UCHAR state) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        return -KPAV_ENOENT;
    }
    RtlZeroMemory(note, sizeof(*note));
    pkt_header_encode(note->header, LOG_OP_SYSTEM, SYS_ADDR_EB_NOTE + eb);
    // The block's append path may prepare it meanwhile (a note of another block is re-recorded
    // while appends run): untorn reads.
    note->erase_count = (ULONG)ReadNoFence(&info->erase_count);
    note->erase_time = (ULONG)ReadNoFence((volatile LONG*)&info->erase_time);
    note->state = state;
    // Saved masks, where the header takes raw ones.
    eb_get_saved_masks(channel, eb, note->saved_masks);
    return 0;
}

void mgmt_log_slot_fill(mgmt_log_slot* slot, const mgmt_header* header) {
    RtlZeroMemory(slot, sizeof(*slot));
    slot->fast_rescan = header->fast_rescan;
    // format_flags bit 0 is incompatible and bit 2 sparse; log_flags bits 0 and 1 follow below.
    slot->incompatible = header->format_flags & 1;
    slot->sparse = (header->format_flags >> 2) & 1;
    slot->log_id = header->log_id;
    slot->format_sequence = header->format_sequence;
    RtlCopyMemory(slot->volume_id, header->volume_id, sizeof(slot->volume_id));
    slot->sector_size = header->sector_size;
    slot->capacity = header->capacity;
    slot->logical_capacity = header->logical_capacity;
    slot->log_flag0 = header->log_flags & 1;
    slot->log_flag1 = (header->log_flags >> 1) & 1;
}
