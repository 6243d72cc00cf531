/*
 * Turns the host's writes to the NAND window's data-channel registers into card operations. claims
 * filters the offsets. write sends Port A and read-side registers to their own objects, stores the
 * latch registers, appends bytes to the bank ports, and hands sequencer steps and row markers to
 * step and marker. Latched values (budget, parameters, masks, tags, write runs, port bytes) are
 * taken by the next step or marker that uses them, so the host must write them before that step. A
 * false return means the write must be retried later; direct keeps its half-done state in
 * pending_direct_ so that a retry does not repeat its readbacks.
 */
#include "sim/card/nand_window.h"

#include "sim/card/card_state.h"

namespace sim::card {
namespace {
// Full BAR offsets (base + n) of the step and marker registers, given as the register of the
// protocol faults that step, marker and their helpers raise.
constexpr uint32_t step_register = 0x8000 + 396;
constexpr uint32_t marker_register = 0x8000 + 404;
}  // namespace

// The offset must be word aligned and inside the window before n is matched. For example, offset
// 0x8000 + 188 gives n = 188, and (188 - 156) % 32 == 0, so it is claimed as bank port 1. The
// eight ports sit at 156, 188, …, 380; 396 and 404 fall inside that span but are not 32-aligned
// from 156, so they match only their own cases.
bool NandWindow::claims(uint32_t offset) {
    if (offset < base || offset >= base + size || offset % 4 != 0) {
        return false;
    }
    uint32_t n = offset - base;
    switch (n) {
        case 0: case 8: case 12: case 60: case 64: case 68: case 72: case 76: case 80: case 84: case 88: case 112:
        case 396: case 400: case 404: case 3340: case 3408: case read_level_register: case read_level_lanes_register:
            return true;
        default:
            // The bank command ports, and the per-lane address bytes with the read side's
            // registers among them.
            return (n >= 156 && n < 156 + 32 * 8 && (n - 156) % 32 == 0) || (n >= 448 && n <= 816);
    }
}

bool NandWindow::write(uint32_t n, uint32_t value) {
    // Port A and the read side are asked first, so an offset that either of them claims never
    // reaches the latches below.
    if (PortA::claims(n)) {
        card_.port_a.write(n, value);
        return true;
    }
    if (ReadSequence::claims(n)) {
        card_.reads.write(n, value);
        return true;
    }
    switch (n) {
        // The budget is in column units; marker multiplies it by the geometry's column_unit to get
        // the row's byte size.
        case 0: budget_ = value; return true;
        case 8: param_a_ = value; return true;
        case 12: param_b_ = value; return true;
        case 68: second_mask_ = value; return true;
        case 72: lane_mask_ = value; return true;
        // Each write appends one run. The whole list is moved into the next row at the marker and
        // leaves this latch empty.
        case 112: write_runs_.push_back(value); return true;
        // Only step and marker can return false to hold the host's write; every latch write
        // completes at once.
        case 396: return step(value);
        case 400: status_tag_ = Tag{value}; return true;
        case 404: return marker(value);
        // Only a go value of 55 arms the oldest row, using the current lane mask. Any other value
        // raises a fault and arms nothing, but the write still completes.
        case 3340:
            if (value != 55) {
                card_.protocol_fault("go_value", base + n, value, "program go with a value other than 55");
            } else {
                card_.rows.arm_oldest(lane_mask_);
            }
            return true;
        case read_level_register: read_level_.latch(value); return true;
        case read_level_lanes_register: read_level_.select(value); return true;
        // The tag is kept even when its subtype is wrong; the fault only records it, and the next
        // row marker still takes it.
        case 3408:
            flush_tag_ = Tag{value};
            if (flush_tag_->subtype() != tag_flush) {
                card_.protocol_fault("tag_subtype", base + n, value, "flush tag that is not of subtype 1");
            }
            return true;
        default:
            // A bank port appends the low byte of the value to bank (n - 156) / 32, so n = 220
            // feeds bank 2. Other claimed offsets that match no case end here without effect.
            if (n >= 156 && n < 156 + 32 * 8 && (n - 156) % 32 == 0) {
                ports_[(n - 156) / 32].push_back((uint8_t)value);
            }
            return true;  // everything else is only stored
    }
}

// Swapping with an empty vector hands the bytes to the caller and leaves the port empty, so each
// step or marker uses its bank's address bytes once. Callers pass a bank already checked against
// the geometry's bank count.
std::vector<uint8_t> NandWindow::take_port(unsigned bank) {
    std::vector<uint8_t> port;
    port.swap(ports_[bank]);
    return port;
}

// Taking the tag consumes it, so each tag serves one step. With no tag latched it raises
// step_no_tag and returns empty, and callers carry on without a tag.
std::optional<Tag> NandWindow::take_status_tag(uint32_t value) {
    if (!status_tag_.has_value()) {
        card_.protocol_fault("step_no_tag", step_register, value, "status step without a status tag");
        return std::nullopt;
    }
    Tag t = *status_tag_;
    status_tag_.reset();
    return t;
}

// Banks at or above lun_boundary have the LUN bit masked off first. Example with page_bits 8,
// planes 2 and first_block_offset 1: raw 0x000305 gives page 5 and block 3, so plane 1 and eb 3 /
// 2 - 1 = 0.
NandWindow::Address NandWindow::decode_one(unsigned bank, uint32_t raw) const {
    const NandGeometry& g = card_.config.geometry;
    Address a;
    if (bank >= g.lun_boundary) {
        raw &= ~g.lun_bit;
    }
    a.page = raw & ((1u << g.page_bits) - 1);
    uint32_t block = raw >> g.page_bits;
    a.plane = block % g.planes;
    // A block below the first offset returns early with valid still false.
    if (block / g.planes < g.first_block_offset) {
        return a;
    }
    a.eb = block / g.planes - g.first_block_offset;
    a.valid = a.eb < g.eb_count && a.page < g.rows;
    return a;
}

// Each address is 3 bytes, least significant first, and between 1 and most of them are expected. A
// bad length raises a fault, but unless the port is empty the first `most` whole addresses are
// still decoded; integer division drops a trailing partial address.
NandWindow::Addresses NandWindow::decode(unsigned bank, const std::vector<uint8_t>& port, unsigned most, uint32_t reg,
                                         uint32_t value) {
    Addresses a;
    size_t count = port.size() / 3;
    if (port.size() % 3 != 0 || count == 0 || count > most) {
        card_.protocol_fault("bad_row_address", reg, value, "bank port does not hold 1 to planes row addresses");
    }
    if (count == 0) {
        return a;
    }
    count = std::min<size_t>(count, most);
    auto raw = [&port](size_t i) {
        return (uint32_t)port[3 * i] | (uint32_t)port[3 * i + 1] << 8 | (uint32_t)port[3 * i + 2] << 16;
    };
    // The first address alone decides whether the result is usable.
    Address first = decode_one(bank, raw(0));
    if (!first.valid) {
        card_.protocol_fault("bad_row_address", reg, value, "row address beyond the card's erase blocks");
        return a;
    }
    a.usable = true;
    a.eb = first.eb;
    a.page = first.page;
    a.plane_mask = 1u << first.plane;
    a.count = 1;
    // Each later address must be valid, match the first address's eb and page, and name a plane
    // not yet in the mask. The first one that fails raises a fault and stops the loop, keeping the
    // planes collected so far; usable stays true.
    for (size_t i = 1; i < count; i++) {
        Address o = decode_one(bank, raw(i));
        if (!o.valid || o.eb != first.eb || o.page != first.page || (a.plane_mask >> o.plane & 1) != 0) {
            card_.protocol_fault("bad_row_address", reg, value, "row addresses of one operation disagree");
            break;
        }
        a.plane_mask |= 1u << o.plane;
        a.count++;
    }
    return a;
}

bool NandWindow::step(uint32_t value) {
    const NandGeometry& g = card_.config.geometry;
    if ((value & 1u << 21) != 0) {
        unsigned low = value & 31;
        // The mask 0x0FDFFFE0 covers bits 5–27 except bit 21, so the header form needs all of
        // those clear; the bank bits are ignored.
        if (low == 11 && (value & 0x0FDFFFE0u) == 0) {
            card_.reads.header();
            return true;
        }
        if (low != 0 && low != 8 && low != 9) {
            card_.protocol_fault("step_unknown", step_register, value, "sequencer step of no known form");
            return true;
        }
        unsigned bank = value >> 28 & 7;
        if (bank >= g.banks) {
            card_.protocol_fault("step_bad_bank", step_register, value, "step for a bank the card does not have");
            return true;
        }
        // A page read can take several attempts. Only the first attempt, with no read pending and
        // a free bank, decodes the port and takes the read-level latch. A retried step with the
        // read still pending goes straight to finish_page_read, whose result decides whether the
        // host's write waits.
        if (!card_.reads.page_read_pending()) {
            if (!card_.nand.free_for_operation(bank)) {
                return false;
            }
            Addresses a = decode(bank, take_port(bank), g.planes, step_register, value);
            PageRead r;
            r.bank = bank;
            r.eb = a.eb;
            r.row = a.page;
            r.usable = a.usable;
            // The operation sits in bits 5–9.
            r.operation = value >> 5 & 31;
            r.lane_mask = lane_mask_;
            bool unpaired = false;
            r.levels = read_level_.take(&unpaired);
            if (unpaired) {
                card_.protocol_fault("read_level_unpaired", step_register, value,
                                     "read-level lane mask with no word before the page-read step");
            }
            card_.reads.begin_page_read(r);
        }
        return card_.reads.finish_page_read();
    }
    unsigned code = value & 31;
    unsigned bank = value >> 28;
    // Bits 5–27 must be zero and the code must be 13 or 16–31. For example, 0x20000013 is bank 2
    // with code 19, an erase.
    if ((value & 0x0FFFFFE0u) != 0 || (code < 16 && code != 13)) {
        card_.protocol_fault("step_unknown", step_register, value, "sequencer step of no known form");
        return true;
    }
    if (bank >= g.banks) {
        card_.protocol_fault("step_bad_bank", step_register, value, "step for a bank the card does not have");
        return true;
    }
    switch (code) {
        case 13:
            take_port(bank);  // an empty or zero address: nothing to do with it
            card_.rows.arm_bank(bank, lane_mask_);
            return true;
        case 19:
        case 23: return erase(bank, code);
        case 26: return direct(bank);
        // Any other code from 16 to 31 (not 19, 23 or 26) is a status step.
        default: status_step(bank, value); return true;
    }
}

// The value needs bits 4–7 equal to 1 and bits 8–27 zero, leaves bits 0–3 free, and carries the
// bank in bits 28–31. For example, 0x3000001F is a marker for bank 3.
bool NandWindow::marker(uint32_t value) {
    const NandGeometry& g = card_.config.geometry;
    unsigned bank = value >> 28;
    if ((value & 0x0FFFFFF0u) != 0x10) {
        card_.protocol_fault("step_unknown", marker_register, value, "row-program marker of no known form");
        return true;
    }
    if (bank >= g.banks) {
        card_.protocol_fault("step_bad_bank", marker_register, value, "row marker for a bank the card does not have");
        return true;
    }
    if (card_.media->free_buffers() == 0) {
        return false;  // every page buffer is in use: wait for a program to end
    }
    Addresses a = decode(bank, take_port(bank), g.planes, marker_register, value);
    Row row;
    row.bank = bank;
    row.eb = a.eb;
    row.row = a.page;
    row.plane_mask = a.plane_mask;
    row.usable = a.usable;
    // The budget is converted to bytes in 64 bits. A budget whose row holds no data, or whose
    // bytes exceed the segment size, raises a fault and falls back to a full segment's capacity,
    // so the row is still created.
    uint64_t raw = (uint64_t)budget_ * g.column_unit;
    uint64_t capacity = card_.row_data_bytes(raw);
    if (capacity == 0 || raw > g.segment_max()) {
        card_.protocol_fault("row_capacity", marker_register, budget_,
                             "row budget that holds no data or is above the segment's size");
        capacity = card_.row_data_bytes(g.segment_max());
    }
    row.capacity = (uint32_t)capacity;
    // The flush tag is consumed here. Without one, the row is still created but has no tag.
    if (flush_tag_.has_value()) {
        row.has_flush_tag = true;
        row.flush_tag = *flush_tag_;
        flush_tag_.reset();
    } else {
        card_.protocol_fault("row_no_flush_tag", marker_register, value, "row marker with no flush tag: it reports nothing");
    }
    // The runs move into the row and this latch is left empty. The budget and parameters are
    // copied and stay latched for later rows.
    row.write_runs.swap(write_runs_);
    row.budget = budget_;
    row.param_a = param_a_;
    row.param_b = param_b_;
    card_.rows.create(std::move(row));
    return true;
}

bool NandWindow::erase(unsigned bank, unsigned code) {
    // Checking the bank first means a busy bank delays the step before its tag or port is
    // consumed, so a retry still finds them.
    if (!card_.nand.free_for_operation(bank)) {
        return false;
    }
    // This rebuilds the step value for fault reports; the step's bits 5–27 were already checked to
    // be zero.
    uint32_t value = bank << 28 | code;
    std::optional<Tag> tag = take_status_tag(value);
    std::vector<uint8_t> port = take_port(bank);
    EraseRequest e;
    e.has_tag = tag.has_value();
    if (tag.has_value()) {
        e.tag = *tag;
    }
    e.masks[0] = lane_mask_;
    e.masks[1] = second_mask_;
    e.two_planes = code == 23;
    // An empty port is the per-lane form: it raises a fault and erases with no eb. Code 23 accepts
    // two addresses, code 19 one.
    if (port.empty()) {
        card_.protocol_fault("per_lane_unsupported", step_register, value, "erase without a row address (per-lane form)");
        e.per_lane = true;
    } else {
        Addresses a = decode(bank, port, code == 23 ? 2 : 1, step_register, value);
        e.eb = a.eb;
        e.per_lane = !a.usable;  // nothing erased; every lane reports failure
    }
    card_.nand.start_erase(bank, e);
    return true;
}

bool NandWindow::direct(unsigned bank) {
    // The commands and their readbacks run only on the first attempt. Afterwards pending_direct_
    // holds the bank and the marker choice until occupy succeeds.
    if (!pending_direct_.has_value()) {
        if (!card_.nand.free_for_operation(bank)) {
            return false;
        }
        std::optional<Tag> tag = take_status_tag(bank << 28 | 26);
        std::vector<uint8_t> port = take_port(bank);
        // Only request and sequence tags make readbacks binary, taking the tag's ring and index.
        // No tag, or any other subtype, gives ring 0 and index 0.
        bool binary = tag.has_value() && (tag->subtype() == tag_request || tag->subtype() == tag_sequence);
        if (tag.has_value() && tag->subtype() == tag_flush) {
            card_.protocol_fault("tag_subtype", step_register, tag->word, "bank command with a flush tag");
        }
        for (std::vector<uint32_t>& payload : card_.direct.run(bank, lane_mask_, port)) {
            // A drop_readback fault for this bank skips posting this payload.
            if (card_.faults.take("drop_readback", {.bank = bank}).has_value()) {
                continue;
            }
            uint32_t index = binary ? tag->index() : 0;
            Report r;
            r.ring = binary ? tag->ring() : 0;
            r.kind = ReportKind::readback;
            r.index = index;
            // A readback fault can replace the payload, the record's tag field and its length word
            // (word 1), each falling back to the normal value.
            if (std::optional<Fault> f = card_.faults.take("readback")) {
                if (f->flag("payload")) {
                    payload = f->list;
                }
                r.words = readback_record(0x08u | (uint32_t)f->get("tag", index) << 8, payload);
                r.words[1] = (uint32_t)f->get("len", payload.size() + 1);
            } else {
                r.words = readback_record(0x08u | index << 8, payload);
            }
            card_.inspector.counters.readbacks++;
            card_.completions.post(std::move(r));
        }
        // The marker is set only when a tag was given and it was not binary, so a flush tag
        // (already faulted above) still produces a marker.
        pending_direct_ = PendingDirect{bank, tag.has_value() && !binary};
    }
    // If occupy fails the write waits; the retry resumes here without running the commands again.
    if (!card_.nand.occupy(pending_direct_->bank, NandArray::Op::direct, card_.config.timing.direct_ns)) {
        return false;
    }
    if (pending_direct_->marker && !card_.faults.take("drop_marker", {.bank = bank}).has_value()) {
        Report r;
        r.ring = 0;
        r.kind = ReportKind::marker;
        r.words = {bank_word(bank, tag_marker, 0)};
        card_.completions.post(std::move(r));
    }
    pending_direct_.reset();
    return true;
}

// With no tag, take_status_tag has already raised the fault and nothing is posted. Otherwise one
// word built from the bank, the tag's subtype and its index goes on the tag's ring.
void NandWindow::status_step(unsigned bank, uint32_t value) {
    std::optional<Tag> tag = take_status_tag(value);
    if (!tag.has_value()) {
        return;
    }
    Report r;
    r.ring = tag->ring();
    r.kind = ReportKind::status;
    r.index = tag->index();
    r.words = {bank_word(bank, tag->subtype(), tag->index())};
    card_.completions.post(std::move(r));
}

// Every latch, every port and the held direct step are cleared. Pending work in card_.reads and
// card_.rows is not touched here.
void NandWindow::reset() {
    budget_ = param_a_ = param_b_ = 0;
    lane_mask_ = second_mask_ = 0;
    read_level_.reset();
    status_tag_.reset();
    flush_tag_.reset();
    write_runs_.clear();
    for (auto& p : ports_) {
        p.clear();
    }
    pending_direct_.reset();
}

}  // namespace sim::card
