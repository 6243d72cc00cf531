/*
 * Turns the log's on-media formats into values and back without touching the device: entry lengths
 * by opcode, the 8-byte packet header, the class of a reserved system address, a step-by-step walk
 * over an erase block's ebi word list, and the fields of the LEB-list and c-LEB notes. Each
 * function works only on its arguments and keeps no state beyond the ebi_walk the caller owns,
 * which ebi_walk_init must set before ebi_walk_next is called.
 */
#include "driver/store/log/log_entry.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/little_endian.h"
#include "driver/store/log/datalog.h"

// Plain encoding and decoding of the log's entries, callable at any level.

int log_entry_length_of(UCHAR opcode, ULONG packet_size, ULONG tail_reserve, ULONG* out) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    ULONG length;
    // Folding first lets every opcode of the 0x9x and 0xAx classes share the packet-size case; on
    // an unknown opcode *out is left unchanged.
    switch (log_opcode_fold(opcode)) {
        case LOG_OP_EB_CLOSE:
            // The index record that closes a block takes the whole tail reserve T rather than a
            // fixed size.
            length = tail_reserve;
            break;
        case LOG_OP_CHECKPOINT:
        case LOG_OP_MD_HEADER:
            length = 40;
            break;
        case LOG_OP_LARGE_NOTE:
            length = 4104;
            break;
        case LOG_OP_MD_END:
            length = 48;
            break;
        case LOG_OP_MD_REGION:
        case LOG_OP_NOTE_D:
        case LOG_OP_MD_BLOCK:
        case LOG_OP_NOTE_F:
        case LOG_OP_DATA:
        case LOG_OP_SYSTEM:
            length = packet_size;
            break;
        case LOG_OP_PAD_F3:
        case LOG_OP_PAD_F7:
        case LOG_OP_SPACE_FA:
        case LOG_OP_EMPTY:
            length = 8;
            break;
        default:
            return -KPAV_EINVAL;
    }
    *out = length;
    return 0;
}

int log_entry_length(const pav_log* log, UCHAR opcode, ULONG* out) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    return log_entry_length_of(opcode, log->geometry.packet_size, log->geometry.tail_reserve, out);
}

// Bits 56-63 of the address are dropped. Example: address 0x11223344556677 gives bytes 1-7 as 11
// 33 22 77 66 55 44.
void pkt_header_encode(UCHAR out[PKT_HEADER_SIZE], UCHAR opcode, ULONG64 address) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    out[0] = opcode;
    out[1] = (UCHAR)(address >> 48);
    out[2] = (UCHAR)(address >> 32);
    out[3] = (UCHAR)(address >> 40);
    out[4] = (UCHAR)address;
    out[5] = (UCHAR)(address >> 8);
    out[6] = (UCHAR)(address >> 16);
    out[7] = (UCHAR)(address >> 24);
}

// The exact inverse of pkt_header_encode, so the address comes back with its top byte zero.
void pkt_header_decode(const UCHAR in[PKT_HEADER_SIZE], UCHAR* opcode, ULONG64* address) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    *opcode = in[0];
    *address = (ULONG64)in[1] << 48 | (ULONG64)in[2] << 32 | (ULONG64)in[3] << 40 | (ULONG64)in[4] |
               (ULONG64)in[5] << 8 | (ULONG64)in[6] << 16 | (ULONG64)in[7] << 24;
}

sys_addr_kind sys_addr_classify(ULONG64 address) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // Masking first makes the class depend only on the 56 address bits; the ranges are tested in
    // this order, the first match wins, and an address in none of them is SYS_KIND_OTHER.
    address &= LOG_ADDR_MASK;
    if (address >= SYS_ADDR_EB_NOTE && address < SYS_ADDR_EB_NOTE + 0x20000) {
        return SYS_KIND_EB_NOTE;
    }
    if ((address >= SYS_ADDR_DATA_A && address < SYS_ADDR_DATA_A + 16384) ||
        (address >= SYS_ADDR_DATA_B && address <= SYS_ADDR_DATA_B_END)) {
        return SYS_KIND_DATA;
    }
    if (address >= SYS_ADDR_ATTACH_DISCARD && address < SYS_ADDR_ATTACH_DISCARD + 0x20000) {
        return SYS_KIND_ATTACH_DISCARD;
    }
    if (address >= SYS_ADDR_ONE_PACKET_NOTE && address < SYS_ADDR_ONE_PACKET_NOTE + 16) {
        return SYS_KIND_ONE_PACKET_NOTE;
    }
    if (address >= SYS_ADDR_LEB_LIST_NOTE && address < SYS_ADDR_LEB_LIST_NOTE + 16) {
        return SYS_KIND_LEB_LIST_NOTE;
    }
    if (address >= SYS_ADDR_DISCARD_NOTE && address < SYS_ADDR_DISCARD_NOTE + 16) {
        return SYS_KIND_DISCARD_NOTE;
    }
    if (address >= SYS_ADDR_MD_REGION && address < SYS_ADDR_MD_REGION + 0x400) {
        return SYS_KIND_MD_REGION;
    }
    return SYS_KIND_OTHER;
}

// The walk starts at word 0 with a running offset of 0; no word is read until ebi_walk_next.
void ebi_walk_init(ebi_walk* walk, const ULONG64* words, ULONG count, ULONG unit, bool eighths, ULONG64 capacity) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    walk->words = words;
    walk->count = count;
    walk->next = 0;
    walk->offset = 0;
    walk->unit = unit;
    walk->eighths = eighths;
    walk->capacity = capacity;
}

int ebi_walk_next(ebi_walk* walk, ebi_entry* out) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    ULONG next_count = 1;
    // Each call consumes words until it can hand out one entry: offset words only set state and
    // dropped entries are passed over, so one call may consume several words.
    while (walk->next < walk->count) {
        ULONG64 word = walk->words[walk->next++];
        // A zero word ends the list for good: parking next at count makes every later call return
        // 0 as well.
        if (word == 0) {
            walk->next = walk->count;
            return 0;
        }
        UCHAR top = (UCHAR)(word >> 56);
        if (top == LOG_OP_EBI_OFFSET) {
            // The offset lies in bits 0-31 and the next entry's count in bits 32-47.
            ULONG64 units = word & 0xFFFFFFFFull;
            // Example: in kind 2, an offset word with units 10 sets the running offset to byte 80.
            walk->offset = walk->eighths ? units * 8 : units;
            // This count applies only to the entry right after the offset word; it is reset to 1
            // once that entry is built.
            next_count = (ULONG)((word >> 32) & 0xFFFF);
            continue;
        }
        ebi_entry entry;
        entry.offset = walk->offset;
        entry.address = word & LOG_ADDR_MASK;
        // Tops 1-127 mark a run of top+1 data packets, so a top of 3 gives a run of 4 packets
        // starting at the word's address.
        if (top >= 1 && top <= 127) {
            entry.opcode = LOG_OP_DATA;
            entry.count = (ULONG)top + 1;
        } else {
            entry.opcode = log_opcode_fold(top);
            entry.count = next_count;
        }
        next_count = 1;
        // The running offset grows even for entries dropped below, so later entries keep their
        // true positions.
        walk->offset += (ULONG64)walk->unit * entry.count;
        if (entry.offset >= walk->capacity || entry.count == 0) {
            continue;  // dropped: beyond the data, or of no packets (an offset word's count of 0)
        }
        // Example: unit 4096 and capacity 16384; an entry at 12288 with count 4 would end at
        // 28672, so its count is clipped to (16384-12288)/4096 = 1.
        if (walk->unit != 0 && entry.offset + (ULONG64)walk->unit * entry.count > walk->capacity) {
            entry.count = (ULONG)((walk->capacity - entry.offset) / walk->unit);
            if (entry.count == 0) {
                continue;
            }
        }
        *out = entry;
        return 1;
    }
    return 0;
}

int leb_list_note_count(const UCHAR* note, ULONG bytes, ULONG* out_count) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    *out_count = 0;
    // Example: an 88-byte note may declare at most (88-16)/24 = 3 entries.
    if (bytes < LEB_LIST_NOTE_HEADER_BYTES) {
        return -KPAV_EINVAL;
    }
    ULONG count = le_get_u16(note + 8);
    if (count > (bytes - LEB_LIST_NOTE_HEADER_BYTES) / LEB_LIST_NOTE_ENTRY_BYTES) {
        return -KPAV_EINVAL;
    }
    *out_count = count;
    return 0;
}

void leb_list_note_entry(const UCHAR* note, ULONG index, leb_list_entry* out) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // The 64-bit product keeps the entry's offset from wrapping for a large index; nothing here
    // checks the index against the note's count.
    const UCHAR* entry = note + LEB_LIST_NOTE_HEADER_BYTES + (ULONG64)index * LEB_LIST_NOTE_ENTRY_BYTES;
    out->count = le_get_u64(entry);
    out->start = le_get_u64(entry + 8);
    out->position = le_get_u64(entry + 16);
}

void leb_list_note_put_entry(UCHAR* note, ULONG index, const leb_list_entry* entry) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    UCHAR* out = note + LEB_LIST_NOTE_HEADER_BYTES + (ULONG64)index * LEB_LIST_NOTE_ENTRY_BYTES;
    le_put_u64(out, entry->count);
    le_put_u64(out + 8, entry->start);
    le_put_u64(out + 16, entry->position);
}

void leb_list_note_put_count(UCHAR* note, ULONG count) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // The count is stored in 16 bits, so only its low 16 bits survive.
    le_put_u16(note + 8, (USHORT)count);
}

bool cleb_note_decode(const UCHAR* note, ULONG bytes, USHORT* out_eb) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // The length is checked before bytes 8-11 are read, so a short note is never read past its
    // end.
    if (bytes < CLEB_NOTE_BYTES || note[8] != CLEB_NOTE_NAMES_EB) {
        return false;
    }
    *out_eb = le_get_u16(note + 10);
    return true;
}
