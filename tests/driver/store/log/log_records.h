// Records the tests put into a log as the card's other writers would: the words of an erase
// block's index and the body of a c-LEB note.
#pragma once

#include <cstring>

#include "driver/platform/little_endian.h"
#include "driver/store/log/log_entry.h"

// Index words: a run of 2 to 128 data packets (a single packet is an entry word of opcode
// 0x90), an offset word (in units, with the count the next entry takes), an entry word.
inline ULONG64 ebi_run_word(ULONG packets, ULONG64 first_address) {
    if (packets < 2) {
        return ((ULONG64)LOG_OP_DATA << 56) | (first_address & LOG_ADDR_MASK);
    }
    return ((ULONG64)(packets - 1) << 56) | (first_address & LOG_ADDR_MASK);
}
inline ULONG64 ebi_offset_word(ULONG offset_units, USHORT next_count) {
    return ((ULONG64)LOG_OP_EBI_OFFSET << 56) | ((ULONG64)next_count << 32) | offset_units;
}
inline ULONG64 ebi_entry_word(UCHAR opcode, ULONG64 address) {
    return ((ULONG64)opcode << 56) | (address & LOG_ADDR_MASK);
}

// The c-LEB note's body after its 8-byte header: the flag at 8 (names a block or not), the block
// at 10, zeros to its 88 bytes.
inline void cleb_note_encode(UCHAR* note, USHORT eb, bool names) {
    std::memset(note + PKT_HEADER_SIZE, 0, CLEB_NOTE_BYTES - PKT_HEADER_SIZE);
    note[8] = names ? CLEB_NOTE_NAMES_EB : 0;
    le_put_u16(note + 10, names ? eb : 0);
}
