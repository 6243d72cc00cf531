/*
 * Runs each bank's programs and erases against the media and the fault plan, and holds the bank
 * for entries that must keep it busy. start_program() and start_erase() set a due time in 100 ns
 * units, or complete at once when the time is zero. finish_due() completes background operations
 * whose time has come, while a held entry is ended by occupy() when it is replayed. Completion
 * derives lane status bytes, records lanes that failed a program, and posts an optional pad-error
 * event before the bank word; an erase clears those records and the pokes for its erase block.
 */
#include "sim/card/nand_array.h"

#include <algorithm>

#include "sim/card/card_state.h"

namespace sim::card {
namespace {

constexpr uint8_t good = 0xE0;
constexpr uint8_t failed_status = 0xE1;

// The host's test: a lane failed when ((s & ~ignore) + 0x40) & 0xDF is not zero.
bool failed(uint8_t s) {
    // Only 0xC0 and 0xE0 pass: 0xE0 + 0x40 = 0x120, which masks to 0. 0xE1 gives 0x01, 0x60 gives
    // 0x80 and 0x00 gives 0x40, so write-protected and absent lanes count as failed.
    return ((s + 0x40) & 0xDF) != 0;
}

uint64_t units_of(uint64_t ns) {
    // Rounds up: 250 ns gives 3 units and 1 ns gives 1, so a non-zero time is never already due
    // when it starts.
    return (ns + 99) / 100;  // machine time counts 100 ns
}

}  // namespace

bool NandArray::free_for_operation(unsigned bank) const {
    return banks_[bank].op == Op::idle && !card_.rows.bank_has_ready(bank);
}

std::array<std::vector<uint8_t>, 2> NandArray::lane_status(const char* fault, unsigned bank, uint32_t eb, int64_t row,
                                                           const uint32_t masks[2], bool two_planes, bool* fatal) {
    uint32_t lanes = card_.config.geometry.lanes;
    std::array<std::vector<uint8_t>, 2> status = {std::vector<uint8_t>(lanes, good), std::vector<uint8_t>(lanes, good)};
    FaultSite site{.eb = eb, .bank = bank, .row = row};
    *fatal = card_.faults.take("pad_fatal", {.bank = bank}).has_value();
    unsigned planes = two_planes ? 2 : 1;
    // Sets every masked lane of each handled plane, narrowed to one plane or one lane when the
    // fault names it; plane 1 is handled only for two planes, so otherwise it stays 0xE0.
    auto apply = [&](const Fault& f, uint8_t value) {
        for (unsigned p = 0; p < planes; p++) {
            if (f.has("plane") && f.get("plane", 0) != p) {
                continue;
            }
            for (uint32_t lane = 0; lane < lanes; lane++) {
                if ((masks[p] >> lane & 1) != 0 && (!f.has("lane") || f.get("lane", 0) == lane)) {
                    status[p][lane] = value;
                }
            }
        }
    };
    // Program and erase faults are taken, so each one hits a single operation; lane_dead faults
    // are only found, so they hit every operation of the bank and, being applied last, override
    // the others.
    for (const Fault& f : card_.faults.take_all(fault, site)) {
        apply(f, (uint8_t)f.get("status", failed_status));
    }
    for (const Fault& f : card_.faults.find_all("lane_dead", {.bank = bank})) {
        apply(f, 0x00);
    }
    return status;
}

bool NandArray::any_failed(const std::array<std::vector<uint8_t>, 2>& status, const uint32_t masks[2]) const {
    for (unsigned p = 0; p < 2; p++) {
        for (uint32_t lane = 0; lane < status[p].size(); lane++) {
            if ((masks[p] >> lane & 1) != 0 && failed(status[p][lane])) {
                return true;
            }
        }
    }
    return false;
}

std::vector<uint32_t> NandArray::pad_record(unsigned bank, Tag tag,
                                            const std::array<std::vector<uint8_t>, 2>& status) const {
    // Both plane sections always (a one-plane card sends 0xE0 for the second), each of
    // ceil(lanes / 4) words, lane i in byte i mod 4 of word i / 4, padding bytes 0xE0.
    uint32_t lanes = card_.config.geometry.lanes;
    // Example: 30 lanes give q = 8 words per plane and a body of the tag plus 16 words; lane 29 is
    // byte 1 of word 7, and lanes 30 and 31 are padding.
    uint32_t q = (lanes + 3) / 4;
    std::vector<uint32_t> body{tag.word};
    for (unsigned p = 0; p < 2; p++) {
        for (uint32_t w = 0; w < q; w++) {
            uint32_t word = 0;
            for (uint32_t b = 0; b < 4; b++) {
                uint32_t lane = 4 * w + b;
                uint8_t s = lane < lanes && p < card_.config.geometry.planes ? status[p][lane] : good;
                word |= (uint32_t)s << (8 * b);
            }
            body.push_back(word);
        }
    }
    return record(16 + bank, body);
}

void NandArray::report(unsigned bank, Tag tag, bool fatal, bool lane_failed,
                       const std::array<std::vector<uint8_t>, 2>& status, ReportKind kind, unsigned subtype) {
    if (fatal || lane_failed) {
        Report r;
        r.ring = tag.ring();
        r.kind = ReportKind::event;
        // The event precedes the bank word; a fatal hit sends record 16 + bank with bit 29 set and
        // three zero words instead of the lane bytes.
        r.words = fatal ? record((16 + bank) | 1u << 29, {tag.word, 0, 0, 0}) : pad_record(bank, tag, status);
        card_.completions.post(std::move(r));
    }
    Report done;
    done.ring = tag.ring();
    done.kind = kind;
    done.index = tag.index();
    done.words = {bank_word(bank, subtype, tag.index())};
    card_.completions.post(std::move(done));
}

void NandArray::start_program(Row& row) {
    row.programming = true;
    card_.media->set_state(row.buffer, journal_programming);
    card_.rows.count_packets(row);
    Bank& b = banks_[row.bank];
    b.op = Op::program;
    // Stored before a possible zero-time completion, which finds the row through it.
    b.buffer = row.buffer;
    b.silent = false;
    b.blocking = false;
    uint64_t ns = card_.program_ns();
    if (ns == 0) {
        complete_program(row.bank);
    } else {
        b.due = card_.now() + units_of(ns);
    }
}

void NandArray::complete_program(unsigned bank) {
    Bank& b = banks_[bank];
    b.op = Op::idle;
    Row* row = card_.rows.find(b.buffer);
    // No row under this buffer: the bank is freed and nothing is programmed, counted or reported.
    if (row == nullptr) {
        return;
    }
    uint32_t masks[2] = {row->lane_mask, row->lane_mask};
    bool fatal = false;
    auto status = lane_status("program_fail", bank, row->eb, row->row, masks, card_.config.geometry.planes == 2, &fatal);
    bool lane_failed = any_failed(status, masks);
    uint64_t segment = card_.media->segment_id(row->eb, row->bank, row->row);
    // An unusable row's buffer is dropped unprogrammed, yet its faults are still taken and its
    // failed lanes still recorded.
    if (!row->usable) {
        card_.media->drop_buffer(row->buffer);
    } else if (!card_.media->program_buffer(row->buffer, row->capacity)) {
        card_.protocol_fault("program_not_erased", 0x8000 + 404, row->bank,
                             "program of a segment that was not erased: it is torn");
    }
    for (unsigned p = 0; p < 2; p++) {
        for (uint32_t lane = 0; lane < status[p].size(); lane++) {
            if ((masks[p] >> lane & 1) != 0 && failed(status[p][lane])) {
                // Plane 1 lane 3 sets bit 35; bits accumulate until the block is erased.
                bad_lanes_[segment] |= 1ull << (32 * p + lane);
            }
        }
    }
    if (row->usable) {
        card_.pads.programmed(row->eb, row->bank, card_.now());
    }
    card_.inspector.counters.programs++;
    card_.inspector.counters.packets_programmed += row->packets;
    // Copied before the row is removed so nothing reads it afterwards.
    bool has_tag = row->has_flush_tag;
    Tag tag = row->flush_tag;
    card_.rows.remove(b.buffer);
    // A silenced program still reaches the media but posts no report.
    if (has_tag && !b.silent) {
        report(bank, tag, fatal, lane_failed, status, ReportKind::flush, tag_flush);
    }
    card_.note_program();
}

void NandArray::start_erase(unsigned bank, const EraseRequest& erase) {
    Bank& b = banks_[bank];
    b.op = Op::erase;
    b.erase = erase;
    b.silent = false;
    b.blocking = false;
    uint64_t ns = card_.config.timing.erase_ns;
    if (ns == 0) {
        complete_erase(bank);
    } else {
        b.due = card_.now() + units_of(ns);
    }
}

void NandArray::complete_erase(unsigned bank) {
    Bank& b = banks_[bank];
    b.op = Op::idle;
    EraseRequest e = b.erase;
    uint32_t lanes = card_.config.geometry.lanes;
    std::array<std::vector<uint8_t>, 2> status = {std::vector<uint8_t>(lanes, good), std::vector<uint8_t>(lanes, good)};
    bool fatal = false;
    // No media change, fault or counter here: every masked lane of both planes reports 0xE1.
    if (e.per_lane) {
        for (unsigned p = 0; p < 2; p++) {
            for (uint32_t lane = 0; lane < lanes; lane++) {
                if ((e.masks[p] >> lane & 1) != 0) {
                    status[p][lane] = failed_status;
                }
            }
        }
    } else {
        card_.media->erase(e.eb, bank);
        card_.pads.erased(e.eb, bank);
        // Every row's segment of the block forgets its failed lanes and its pokes.
        for (uint32_t row = 0; row < card_.config.geometry.rows; row++) {
            uint64_t segment = card_.media->segment_id(e.eb, bank, row);
            bad_lanes_.erase(segment);
            for (uint32_t lane = 0; lane < lanes; lane++) {
                lane_pokes_.erase({segment, lane});
            }
        }
        // Status is derived after the media erase, so an erase_fail fault reports failure on a
        // block that is in fact erased.
        status = lane_status("erase_fail", bank, e.eb, -1, e.masks, e.two_planes, &fatal);
        card_.inspector.counters.erases++;
    }
    if (e.has_tag && !b.silent) {
        report(bank, e.tag, fatal, any_failed(status, e.masks), status, ReportKind::erase, e.tag.subtype());
    }
}

// Example, 300 ns at time 10: the first call holds the idle bank with due 13 and returns false,
// calls at 11 and 12 return false, and the call at 13 frees the bank and returns true. Any other
// busy state returns false without starting anything.
bool NandArray::occupy(unsigned bank, Op op, uint64_t ns) {
    Bank& b = banks_[bank];
    if (b.op == op && b.blocking) {
        if (card_.now() >= b.due) {
            b.op = Op::idle;
            b.blocking = false;
            return true;
        }
        return false;
    }
    if (b.op != Op::idle) {
        return false;
    }
    if (ns == 0) {
        return true;
    }
    b.op = op;
    b.blocking = true;
    b.due = card_.now() + units_of(ns);
    return false;
}

bool NandArray::finish_due(uint64_t now) {
    bool any = false;
    for (unsigned bank = 0; bank < banks_.size(); bank++) {
        Bank& b = banks_[bank];
        // Held entries end only through occupy().
        if (b.blocking || b.due > now) {
            continue;
        }
        if (b.op == Op::program) {
            complete_program(bank);
            any = true;
        } else if (b.op == Op::erase) {
            complete_erase(bank);
            any = true;
        }
    }
    return any;
}

std::optional<uint64_t> NandArray::next_due() const {
    std::optional<uint64_t> due;
    for (const Bank& b : banks_) {
        // Held entries count too; nullopt when all banks are idle.
        if (b.op != Op::idle && (!due.has_value() || b.due < *due)) {
            due = b.due;
        }
    }
    return due;
}

uint64_t NandArray::bad_lanes(uint64_t segment) const {
    auto it = bad_lanes_.find(segment);
    return it == bad_lanes_.end() ? 0 : it->second;
}

void NandArray::poke_lane(uint64_t segment, uint32_t lane, uint64_t offset, std::vector<uint8_t> bytes) {
    lane_pokes_[{segment, lane}].push_back({offset, std::move(bytes)});
}

void NandArray::apply_lane_pokes(uint64_t segment, uint32_t lane, uint64_t segment_offset, uint8_t* out,
                                 size_t length) const {
    auto it = lane_pokes_.find({segment, lane});
    if (it == lane_pokes_.end()) {
        return;
    }
    for (const LanePoke& p : it->second) {
        // Overlap of poke and window: a 10-byte poke at 100 and a 20-byte window at 104 copy poke
        // bytes 4-9 to out[0-5]; no overlap copies nothing, and later pokes override earlier ones.
        uint64_t from = std::max(p.offset, segment_offset);
        uint64_t to = std::min(p.offset + p.bytes.size(), segment_offset + length);
        for (uint64_t o = from; o < to; o++) {
            out[o - segment_offset] = p.bytes[o - p.offset];
        }
    }
}

void NandArray::silence() {
    for (Bank& b : banks_) {
        // A held entry is dropped at once; a running program or erase keeps its due time and still
        // changes the media, and only its reports are suppressed.
        if (b.blocking) {
            b.op = Op::idle;
            b.blocking = false;
        } else if (b.op != Op::idle) {
            b.silent = true;
        }
    }
}

void NandArray::power_loss(bool flush) {
    for (unsigned bank = 0; bank < banks_.size(); bank++) {
        Bank& b = banks_[bank];
        // Only a flushed erase with an address reaches the media, without the pad and bad-lane
        // updates of complete_erase(); every bank then goes idle.
        if (b.op == Op::erase && flush && !b.erase.per_lane) {
            card_.media->erase(b.erase.eb, bank);
        }
        b = Bank{};
    }
}

void NandArray::abandon_programs() {
    for (Bank& b : banks_) {
        if (b.op == Op::program) {
            b = Bank{};
        }
    }
}

}  // namespace sim::card
