/*
 * Feeds port A transfers into the card's row stream. write pairs each transfer command with its
 * tag word and snapshots the media address registers into a sink, while source queues host bytes.
 * pump serves sinks oldest first, drawing filler, packet headers or source bytes, and moves each
 * finished sink into pushed_. placed then completes pushed sinks in order once the rows have
 * placed their last byte, committing them and posting the done report. reset drops the pending
 * command, addresses, sinks and sources, but the spare buffers survive it.
 */
#include "sim/card/port_a.h"

#include <algorithm>
#include <cstring>

#include "sim/card/card_state.h"
#include "sim/card/transfer_word.h"

namespace sim::card {

void PortA::write(uint32_t n, uint32_t value) {
    switch (n) {
        // The address registers are only read when a tag word arrives, so later writes do not
        // affect sinks already queued.
        case 84: address_low_ = value; return;
        case 88: address_high_ = value; return;
        case 76: {
            TransferWord t = TransferWord::decode(value);
            // An invalid word is dropped, and any pending command stays.
            if (!t.valid) {
                card_.protocol_fault("transfer_bad_word", 0x8000 + n, value, "port A transfer word without bit 28 or of kind 4-7");
                return;
            }
            // After the fault, the new command replaces the unpaired one.
            if (command_.has_value()) {
                card_.protocol_fault("transfer_unpaired", 0x8000 + n, value, "port A transfer command before the last one's tag word");
            }
            command_ = value;
            return;
        }
        case 80: {
            // A tag word with no command before it is dropped.
            if (!command_.has_value()) {
                card_.protocol_fault("transfer_unpaired", 0x8000 + n, value, "port A tag word without a transfer command");
                return;
            }
            TransferWord t = TransferWord::decode(*command_);
            command_.reset();
            Sink s;
            s.kind = t.kind;
            if (t.kind == 3) {
                card_.protocol_fault("transfer_bad_word", 0x8000 + 76, 0, "port A transfer of kind 3, taken as kind 1");
                s.kind = 1;
            }
            // total is the transfer's byte count, and done starts at 0.
            s.unit_bytes = t.unit_bytes();
            s.total = t.bytes();
            s.interrupt = t.interrupt;
            s.tag.word = value;
            s.address_low = address_low_;
            s.address_high = address_high_;
            sinks_.push_back(s);
            // Pumped at once, so a fill transfer, or one whose source bytes are already queued,
            // completes without waiting.
            pump();
            return;
        }
        default: return;
    }
}

void PortA::source(std::vector<uint8_t> bytes) {
    // Nothing is queued for an empty buffer, so sources_ never holds an empty one.
    if (bytes.empty()) {
        return;
    }
    // source_bytes_ counts queued bytes not yet taken, as unmatched_source_bytes reports.
    source_bytes_ += bytes.size();
    sources_.push_back(std::move(bytes));
    pump();
}

std::vector<uint8_t> PortA::source_buffer(size_t length) {
    if (spare_buffers_.empty()) {
        return std::vector<uint8_t>(length);
    }
    std::vector<uint8_t> buffer = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
    // A reused buffer can still hold an earlier source's bytes, so the caller must fill all
    // `length` bytes.
    buffer.resize(length);
    return buffer;
}

// Pushes up to `most` queued bytes into the rows across buffer boundaries, with source_offset_ the
// read position in the front buffer. Sources of 100 and 50 bytes with most 120 finish the first
// buffer and leave the offset at 20 in the second.
uint64_t PortA::take_source(uint64_t most) {
    uint64_t taken = 0;
    while (taken < most && !sources_.empty()) {
        std::vector<uint8_t>& front = sources_.front();
        uint64_t n = std::min<uint64_t>(most - taken, front.size() - source_offset_);
        card_.rows.push(front.data() + source_offset_, n);
        source_offset_ += n;
        taken += n;
        if (source_offset_ == front.size()) {
            // A few kept: the descriptors of one write come one after another.
            constexpr size_t kept_buffers = 4;
            // Buffers beyond four are freed.
            if (spare_buffers_.size() < kept_buffers) {
                spare_buffers_.push_back(std::move(front));
            }
            sources_.pop_front();
            source_offset_ = 0;
        }
    }
    source_bytes_ -= taken;
    return taken;
}

void PortA::pump() {
    RowQueue& rows = card_.rows;
    while (!sinks_.empty()) {
        Sink& s = sinks_.front();
        if (s.kind == 1) {
            // Filler needs no source, so a fill sink always finishes in one step.
            rows.push_fill(card_.config.channel.fill_byte, s.total - s.done);
            s.done = s.total;
        } else if (s.kind == 0) {
            s.done += take_source(s.total - s.done);
        } else {
            while (s.done < s.total) {
                // At each unit boundary an 8-byte header goes first (the whole unit when it is
                // shorter), then the rest of the unit from the source. A 520-byte unit takes 8
                // header bytes, then up to 512 source bytes.
                uint64_t in_unit = s.done % s.unit_bytes;
                if (in_unit == 0) {
                    // The packet header: the media address words, the low word advanced by the
                    // unit's number (no carry into the high word).
                    auto unit = (uint32_t)(s.done / s.unit_bytes);
                    uint32_t header[2] = {s.address_high, s.address_low + unit};
                    uint8_t bytes[8];
                    // memcpy keeps host byte order: the high word fills bytes 0-3 and the low word
                    // bytes 4-7.
                    std::memcpy(bytes, header, 8);
                    rows.note_packet();
                    uint64_t n = std::min<uint64_t>(8, s.unit_bytes);
                    rows.push(bytes, n);
                    s.done += n;
                    continue;
                }
                uint64_t taken = take_source(s.unit_bytes - in_unit);
                s.done += taken;
                // The source ran dry inside the unit, so the sink waits for source().
                if (taken == 0) {
                    break;
                }
            }
        }
        if (s.done < s.total) {
            // An unfinished sink blocks all later ones, so the stream keeps command order.
            break;  // waiting for source bytes
        }
        // end is the stream position after the sink's last byte, which placed() compares with
        // rows.placed().
        s.end = rows.pushed();
        pushed_.push_back(s);
        sinks_.pop_front();
    }
    // Sinks already placed complete here without waiting for the next placement.
    placed();
}

void PortA::placed() {
    // Served oldest first and stopped at the first sink not yet placed, so completions post in
    // command order.
    while (!pushed_.empty() && pushed_.front().end <= card_.rows.placed()) {
        Sink s = pushed_.front();
        pushed_.pop_front();
        // The rows keep the command's bytes over a power cut before the host hears it is done.
        card_.rows.commit(s.end);
        // A sink without an interrupt request is still committed but posts no report.
        if (!s.interrupt) {
            continue;
        }
        if (s.tag.subtype() == tag_request || s.tag.subtype() == tag_sequence) {
            card_.media->sync();  // the bytes and the committed count are in the media first
            Report r;
            r.ring = s.tag.ring();
            r.kind = ReportKind::report;
            r.index = s.tag.index();
            r.words = {report_done_word(s.tag.index())};
            card_.completions.post(std::move(r));
        } else {
            // No report is posted for a tag of any other subtype.
            card_.protocol_fault("tag_subtype", 0x8000 + 80, s.tag.word, "report-done request on a tag that names no request");
        }
    }
}

void PortA::reset() {
    command_.reset();
    address_low_ = address_high_ = 0;
    sinks_.clear();
    pushed_.clear();
    sources_.clear();
    source_offset_ = 0;
    source_bytes_ = 0;
}

}  // namespace sim::card
