/*
 * Models the card's DMA control window. Three engine control words are selected by register
 * offset, and four descriptor registers hold a length, a bank select and a 64-bit host address
 * split into two halves. Writing the high address half completes a descriptor: the host bytes at
 * that address are read into a port A source buffer and handed to the card. Reads of a control
 * word hide its stop and reset bits unless an engine_stuck fault holds them. A reset written to
 * the ring engine also resets the card's ring.
 */
#include "sim/card/dma_engines.h"

#include <vector>

#include "sim/card/card_state.h"

namespace sim::card {
namespace {

constexpr uint32_t stop_bits = 0x600;
constexpr uint32_t reset_bit = 0x800000;

// An engine counts as on when bit 0 is set and neither stop bit nor the reset bit is: 0x1 is on,
// while 0x201 and 0x800001 are off.
bool is_on(uint32_t word) {
    return (word & 1) != 0 && (word & (stop_bits | reset_bit)) == 0;
}

}  // namespace

// Returns -1 for the descriptor registers and for unknown offsets, which read and write then
// handle separately.
int DmaEngines::index_of(uint32_t offset) {
    switch (offset) {
        case port_a_engine: return 0;
        case ring_engine: return 1;
        case port_b_engine: return 2;
        default: return -1;
    }
}

uint32_t DmaEngines::read(uint32_t offset) const {
    int i = index_of(offset);
    if (i < 0) {
        switch (offset) {
            case 0x018: return length_;
            case 0x01C: return bank_select_;
            case 0x020: return address_low_;
            case 0x024: return address_high_;
            default: return 0;
        }
    }
    // The stop and the reset are done by the time anyone reads: their bits read clear unless a
    // fault holds them.
    uint32_t stuck = 0;
    // With no `engine` key the fault holds every engine; otherwise it holds only the one whose
    // offset equals it. `bits` defaults to both stop bits and the reset bit.
    if (const Fault* f = card_.faults.find("engine_stuck");
        f != nullptr && (!f->has("engine") || f->get("engine", 0) == offset)) {
        stuck = (uint32_t)f->get("bits", stop_bits | reset_bit);
    }
    // Example: stuck = 0x200 and a stored word of 0x800601 give a mask of 0x800400, so the read
    // returns 0x201.
    return control_[(size_t)i] & ~((stop_bits | reset_bit) & ~stuck);
}

void DmaEngines::write(uint32_t offset, uint32_t value) {
    int i = index_of(offset);
    if (i < 0) {
        switch (offset) {
            case 0x018: length_ = value; break;
            case 0x01C: bank_select_ = value; break;  // data placement follows the rows, not this
            case 0x020: address_low_ = value; break;
            // The high half is the trigger, so the length and the low half must already be
            // written.
            case 0x024: address_high_ = value; descriptor_complete(); break;
            default: break;
        }
        return;
    }
    // Stored as written, with stop and reset bits kept; they are only masked when read.
    control_[(size_t)i] = value;
    if ((value & reset_bit) != 0 && offset == ring_engine) {
        card_.ring.engine_reset();
    }
}

bool DmaEngines::all_on() const {
    return is_on(control_[0]) && is_on(control_[1]) && is_on(control_[2]);
}

void DmaEngines::descriptor_complete() {
    uint32_t length = length_;
    // The stray bit is reported as a protocol fault, then dropped, so the transfer still runs with
    // the low 31 bits.
    if ((length & 0x80000000u) != 0) {
        card_.protocol_fault("stray_bit31", 0x018, length_, "bit 31 on a control-window descriptor length");
        length &= 0x7FFFFFFFu;
    }
    uint64_t address = (uint64_t)address_high_ << 32 | address_low_;
    // An unaligned length or address is only counted; the transfer still happens.
    if (length % 8 != 0 || address % 8 != 0) {
        card_.inspector.counters.unaligned_dma++;
    }
    std::vector<uint8_t> bytes = card_.port_a.source_buffer(length);
    card_.host.read(address, bytes.data(), length, "port A descriptor");
    card_.port_a_source(std::move(bytes));
}

void DmaEngines::reset() {
    control_ = {};
    length_ = bank_select_ = address_low_ = address_high_ = 0;
}

}  // namespace sim::card
