// The log's entries as the media gives them back: an erase block's index record and the ebi list
// it carries, packet headers with the lengths of their entries, the trim notes' and c-LEB notes'
// bodies, erase-block headers and first packets, and EB openers checked against the log slots.
// Each decoder sees a buffer of exactly the bytes it is given, so a read beyond them is caught by
// the address sanitizer.
//
// Input: byte 0 chooses the record (mod 6), bytes 1-2 a parameter (the erase block of an index
// record or opener, the packet size of a packet header or first packet), the rest the record's
// bytes (a record shorter than its size is completed with zeros).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/store/log/eb_header.h"
#include "driver/store/log/eb_scan.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/mgmt.h"
#include "driver/store/log/validation.h"
#include "sim/kernel/control.h"

namespace {

// `size` bytes of the input, completed with zeros.
std::unique_ptr<UCHAR[]> record_of(const UCHAR* bytes, size_t have, size_t size) {
    auto record = std::make_unique<UCHAR[]>(size);
    std::memset(record.get(), 0, size);
    std::memcpy(record.get(), bytes, have < size ? have : size);
    return record;
}

void index_record(const UCHAR* bytes, size_t size, USHORT eb) {
    auto record = record_of(bytes, size, LOG_INDEX_RECORD_BYTES);
    if (eb_index_record_check(record.get(), eb) != 0) {
        return;
    }
    const auto* head = (const eb_index_record*)record.get();
    const ULONG64* words = (const ULONG64*)(record.get() + EB_INDEX_HEAD_BYTES);
    const ULONG count = (LOG_INDEX_RECORD_BYTES - EB_INDEX_HEAD_BYTES) / 8;
    const ULONG unit = 528;
    const ULONG64 capacity = (ULONG64)unit * 3000;
    ebi_walk walk;
    ebi_walk_init(&walk, words, count, unit, head->kind == EB_INDEX_KIND_EIGHTHS, capacity);
    ebi_entry entry;
    for (ULONG n = 0; ebi_walk_next(&walk, &entry) == 1; n++) {
        // Every entry lies inside the block's data, a run of at least one packet.
        if (entry.count == 0 || entry.offset >= capacity ||
            (entry.opcode == LOG_OP_DATA && entry.offset + (ULONG64)unit * entry.count > capacity) || n > count) {
            std::abort();
        }
    }
}

void packet_header(const UCHAR* bytes, size_t size, ULONG packet) {
    if (size < PKT_HEADER_SIZE) {
        return;
    }
    UCHAR opcode = 0;
    ULONG64 address = 0;
    pkt_header_decode(bytes, &opcode, &address);
    UCHAR again[PKT_HEADER_SIZE];
    pkt_header_encode(again, opcode, address);
    if (std::memcmp(again, bytes, PKT_HEADER_SIZE) != 0 || address > LOG_ADDR_MASK) {
        std::abort();  // the codec lost a bit
    }
    (void)sys_addr_classify(address);
    ULONG length = 0;
    packet = 16 + (packet & ~7u);  // a packet is whole 8-byte units
    if (log_entry_length_of(opcode, packet, 10016, &length) == 0 && (length == 0 || length % 8 != 0)) {
        std::abort();  // an entry the reader could not step over
    }
}

void trim_note(const UCHAR* bytes, size_t size) {
    auto note = record_of(bytes, size, size);
    ULONG count = 0;
    if (leb_list_note_count(note.get(), (ULONG)size, &count) != 0) {
        return;
    }
    static volatile ULONG64 sink;
    for (ULONG i = 0; i < count; i++) {
        leb_list_entry entry;
        leb_list_note_entry(note.get(), i, &entry);
        sink = entry.count ^ entry.start ^ entry.position;
    }
}

void cleb_note(const UCHAR* bytes, size_t size) {
    auto note = record_of(bytes, size, size);
    USHORT eb = 0;
    if (cleb_note_decode(note.get(), (ULONG)size, &eb) && size < CLEB_NOTE_BYTES) {
        std::abort();  // a note shorter than its body was taken
    }
}

void eb_header_record(const UCHAR* bytes, size_t size, ULONG packet) {
    auto raw = record_of(bytes, size, EB_HEADER_SIZE);
    eb_header header;
    (void)eb_header_decode(&header, raw.get());
    // The first packet plus one chunk, as the log reader hands it over.
    packet = EB_HEADER_PAYLOAD_OFFSET + packet % 4096;
    const ULONG chunk = EB_HEADER_SIZE + (ULONG)(size % 64);
    auto first = record_of(bytes, size, packet + chunk);
    (void)eb_first_packet_decode(first.get(), packet, chunk);
}

void opener(const UCHAR* bytes, size_t size, USHORT eb) {
    auto record = record_of(bytes, size, sizeof(mgmt_header));
    mgmt_log_slot slots[MGMT_LOG_SLOTS] = {};
    UCHAR incompatible = 0;
    // Twice: the second meets the slot the first filled.
    for (int i = 0; i < 2; i++) {
        (void)mgmt_log_slot_check(nullptr, slots, eb, (const mgmt_header*)record.get(), &incompatible);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::kernel::boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The checks' messages are captured like every debug line; none is looked at here.
    sim::kernel::clear_debug_lines();
    if (size < 3) {
        return 0;
    }
    const UCHAR* bytes = (const UCHAR*)data + 3;
    const size_t length = size - 3;
    const USHORT parameter = (USHORT)(data[1] | data[2] << 8);
    switch (data[0] % 6) {
        case 0:
            index_record(bytes, length, parameter);
            break;
        case 1:
            packet_header(bytes, length, parameter);
            break;
        case 2:
            trim_note(bytes, length);
            break;
        case 3:
            cleb_note(bytes, length);
            break;
        case 4:
            eb_header_record(bytes, length, parameter);
            break;
        default:
            opener(bytes, length, parameter);
            break;
    }
    return 0;
}
