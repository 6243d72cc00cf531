/*
 * Runs a read sequence: begin_page_read and finish_page_read append each page to a byte stream,
 * and port B transfer words carve that stream into outbound buffers that fill the host
 * descriptors. Media bytes are read lazily, one check unit at a time, on the first carve or check
 * that touches them, so damage is learned when the bytes are taken. Lane events and stats reports
 * are queued and posted when an interrupting descriptor completes or the sequence ends. close
 * unpins media slots and clears all per-sequence state; reset also drops the pending read and the
 * latched expected-address and descriptor registers.
 */
#include "sim/card/read_sequence.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sim/card/card_state.h"
#include "sim/card/randomizer.h"
#include "sim/card/transfer_word.h"

namespace sim::card {

void ReadSequence::ensure_open(uint32_t n, uint32_t value) {
    // A read-side register outside a sequence opens one implicitly with tag 0, after the fault.
    if (!open_) {
        card_.protocol_fault("sequence_unbalanced", 0x8000 + n, value, "read-side register outside a read sequence");
        open_ = true;
        tag_.word = 0;
    }
}

void ReadSequence::header() {
    // The open sequence's queued reports are posted before it is closed and the new one opened.
    if (open_) {
        card_.protocol_fault("sequence_unbalanced", 0x8000 + 396, 0, "sequence header inside an open sequence");
        post_queued();
        close();
    }
    open_ = true;
}

void ReadSequence::write(uint32_t n, uint32_t value) {
    switch (n) {
        case 60:
            // Column and length are ignored outside a sequence; finish_page_read scales them by
            // the column unit.
            if (open_) {
                column_ = value;
                column_set_ = true;
            }
            return;
        case 64:
            if (open_) {
                length_ = value;
                length_set_ = true;
            }
            return;
        case 480: ensure_open(n, value); read_run(value); return;
        case 484: ensure_open(n, value); transfer(value); return;
        // These latch whether or not a sequence is open; register 504 consumes the descriptor's
        // low address and length.
        case 488: expected_low_ = value; return;
        case 492: expected_high_ = value; return;
        case 496: descriptor_length_ = value; return;
        case 500: descriptor_low_ = value; return;
        case 504: {
            ensure_open(n, value);
            Descriptor d;
            d.address = (uint64_t)value << 32 | descriptor_low_;
            // Bits 0-30 are the length and bit 31 requests an interrupt: 0x80001000 is 4096 bytes
            // with an interrupt.
            d.length = descriptor_length_ & 0x7FFFFFFFu;
            d.interrupt = (descriptor_length_ & 0x80000000u) != 0;
            // An unaligned descriptor is only counted, and it is still served.
            if (d.address % 8 != 0 || d.length % 8 != 0) {
                card_.inspector.counters.unaligned_dma++;
            }
            descriptors_.push_back(d);
            fill_descriptors();
            return;
        }
        case 508: return;  // the run's final word: recorded in the trace only
        case 516: ensure_open(n, value); run_word(value); return;
        case 520: ensure_open(n, value); tag_.word = value; return;
        case 524:
            if (!open_) {
                card_.protocol_fault("sequence_unbalanced", 0x8000 + n, value, "sequence end with no open sequence");
                return;
            }
            // Leftover outbound bytes or descriptors are reported, then dropped by close().
            if (!outbound_.empty() || !descriptors_.empty()) {
                card_.protocol_fault("portb_imbalance", 0x8000 + n, value,
                                     "sequence ends with port B bytes or descriptors unpaired");
            }
            post_queued();
            close();
            return;
        default: return;
    }
}

void ReadSequence::begin_page_read(const PageRead& read) {
    ensure_open(396, 0);
    // finish_page_read needs this pending read, which it consumes.
    pending_ = read;
}

bool ReadSequence::finish_page_read() {
    // A busy bank returns false and leaves the read pending, so the step can be retried.
    if (!card_.nand.occupy(pending_->bank, NandArray::Op::read, card_.config.timing.read_ns)) {
        return false;
    }
    PageRead r = *pending_;
    pending_.reset();
    card_.inspector.counters.reads++;
    // An unusable read counts as a read but loads nothing into the stream.
    if (!r.usable) {
        return true;
    }
    const NandGeometry& g = card_.config.geometry;
    MediaStore& media = *card_.media;
    uint64_t segment = media.segment_id(r.eb, r.bank, r.row);
    // With a column unit of 16, column 4 starts at byte 64; without a length the read runs from
    // there to the segment's maximum.
    uint64_t start = column_set_ ? (uint64_t)column_ * g.column_unit : 0;
    uint64_t length = length_set_ ? (uint64_t)length_ * g.column_unit
                                  : (g.segment_max() > start ? g.segment_max() - start : 0);
    size_t at = stream_.size();
    // The page's bytes are only reserved here; load_page fills them on first use.
    stream_.resize(at + length);
    Loaded l;
    l.source = media.open_segment(segment);
    l.length = length;
    // One present flag per check unit spanned: with unit 512, start 64 and length 1000, (1064 +
    // 511) / 512 - 0 gives 3 units.
    l.present.assign((start + length + media.check_unit() - 1) / media.check_unit() - start / media.check_unit(), false);
    // Slot 0 means no slot; any other slot stays pinned, as slot - 1, until close().
    if (l.source.slot != 0) {
        media.pin(l.source.slot - 1);
    }
    uint32_t lanes = r.lane_mask & ((1u << g.lanes) - 1);
    // Only a single-lane read gets lane pokes applied to its bytes.
    if (std::popcount(lanes) == 1) {
        l.poke_lane = std::countr_zero(lanes);
    }
    l.segment = segment;
    l.eb = r.eb;
    l.bank = r.bank;
    l.row = r.row;
    l.stream_at = at;
    l.segment_offset = start;
    l.erased = l.source.kind == SegmentKind::erased;
    l.sample = r.operation == card_.config.channel.sample_operation;
    l.lane_mask = r.lane_mask;
    l.operation = r.operation;
    for (uint32_t lane = 0; lane < l.levels.size(); lane++) {
        l.levels[lane] = r.levels.level(lane, card_.config.channel.pad_model.level_bits);
    }
    if (!l.erased) {
        l.write_runs = l.source.runs;
    }
    SegmentKind kind = l.source.kind;
    // erased_ stays set for the rest of the sequence; it goes into the DMA done word and turns off
    // the packet checks.
    erased_ = erased_ || l.erased;
    loaded_.push_back(std::move(l));
    queue_lane_events(r, segment, kind == SegmentKind::torn);
    // A decode_error fault is used up by one read and queues event 204.
    if (card_.faults.take("decode_error", {.eb = r.eb, .bank = r.bank, .row = r.row}).has_value()) {
        Report e;
        e.ring = tag_.ring();
        e.words = record(204, {tag_.word, 0});
        events_.push_back(std::move(e));
    }
    return true;
}

void ReadSequence::load(uint64_t from, uint64_t to) {
    for (Loaded& l : loaded_) {
        // Each loaded page takes the part of [from, to) that falls within its span of the stream.
        uint64_t a = std::max(from, l.stream_at), b = std::min(to, l.stream_at + l.length);
        if (a < b) {
            load_page(l, a, b);
        }
    }
}

void ReadSequence::load_page(Loaded& l, uint64_t from, uint64_t to) {
    MediaStore& media = *card_.media;
    uint64_t unit = media.check_unit();
    uint64_t start = l.segment_offset, end = l.segment_offset + l.length;
    uint64_t first = start / unit;
    // Units are counted in segment offsets from the page's first unit: with unit 512, start 0 and
    // [at + 100, at + 600), units 0 and 1 are read.
    uint64_t k = (start + (from - l.stream_at)) / unit;
    uint64_t last = (start + (to - l.stream_at) + unit - 1) / unit;
    std::vector<std::pair<uint64_t, uint64_t>> damage;
    while (k < last) {
        if (l.present[k - first]) {
            k++;
            continue;
        }
        uint64_t run = k;
        // A run of absent units is marked present and then read in one media call, so no unit is
        // ever read twice.
        while (run < last && !l.present[run - first]) {
            l.present[run - first] = true;
            run++;
        }
        // Segment bytes [a, b): whole units, within what the page read loaded.
        uint64_t a = std::max(k * unit, start), b = std::min(run * unit, end);
        size_t at = l.stream_at + (a - start);
        media.read_open(l.source, a, stream_.data() + at, b - a, &damage);
        if (l.poke_lane >= 0) {
            card_.nand.apply_lane_pokes(l.segment, (uint32_t)l.poke_lane, a, stream_.data() + at, b - a);
        }
        for (auto [x, y] : damage) {
            // read_open reports damage in segment offsets; it is clipped to this run and moved to
            // stream positions.
            uint64_t p = std::max(x, a), q = std::min(y, b);
            if (p < q) {
                l.damaged.emplace_back(l.stream_at + (p - start), l.stream_at + (q - start));
            }
        }
        k = run;
    }
}

void ReadSequence::queue_lane_events(const PageRead& r, uint64_t segment, bool torn) {
    uint32_t lanes = card_.config.geometry.lanes;
    // The lanes >= 32 guard avoids a shift by 32.
    uint32_t mask = r.lane_mask & (lanes >= 32 ? 0xFFFFFFFFu : (1u << lanes) - 1);
    if (mask == 0) {
        return;
    }
    auto first_lane = (uint32_t)std::countr_zero(mask);
    FaultSite site{.eb = r.eb, .bank = r.bank, .row = r.row};
    // Both faults are used up by this read even when their lane is not in the mask; a fault
    // without "lane" hits the mask's first lane.
    std::optional<Fault> uncorrectable = card_.faults.take("read_uncorrectable", site);
    std::optional<Fault> weak = card_.faults.take("read_weak", site);
    std::vector<Fault> dead = card_.faults.find_all("lane_dead", {.bank = r.bank});
    uint64_t bad = card_.nand.bad_lanes(segment);
    for (uint32_t lane = 0; lane < lanes; lane++) {
        if ((mask >> lane & 1) == 0) {
            continue;
        }
        uint32_t event = 0;
        bool lane_dead = std::any_of(dead.begin(), dead.end(),
                                     [lane](const Fault& f) { return !f.has("lane") || f.get("lane", 0) == lane; });
        // Order of precedence: a torn page, a bad lane in either half of the bad mask, or a dead
        // lane gives 105. Then come the uncorrectable fault, the weak fault, the block's drift,
        // and last the pad model.
        if (torn || (bad >> lane & 1) != 0 || (bad >> (32 + lane) & 1) != 0 || lane_dead) {
            event = 105;
        } else if (uncorrectable.has_value() && uncorrectable->get("lane", first_lane) == lane) {
            event = (uint32_t)uncorrectable->get("event", 105);
        } else if (weak.has_value() && weak->get("lane", first_lane) == lane) {
            event = 104;
        } else {
            event = read_level_event(card_.faults, r, lane);
        }
        if (event == 0 && card_.pads.active()) {
            int32_t level = r.levels.level(lane, card_.config.channel.pad_model.level_bits);
            event = card_.pads.event({.eb = r.eb, .bank = r.bank, .row = r.row, .lane = lane, .level = level},
                                     card_.now());
        }
        if (event == 0) {
            continue;
        }
        // The lane's rank among the set bits of the read's lane mask.
        auto rank = (uint32_t)std::popcount(mask & ((1u << lane) - 1));
        // Events 170 and 187 carry the tag word and the rank cut to 24 bits.
        bool narrow = event == 170 || event == 187;
        Report e;
        e.ring = tag_.ring();
        e.words = record(event, {narrow ? tag_.word & 0xFFFFFF : tag_.word, narrow ? rank & 0xFFFFFF : rank});
        events_.push_back(std::move(e));
    }
}

void ReadSequence::read_run(uint32_t value) {
    const NandGeometry& g = card_.config.geometry;
    // Every run word moves run_offset_ on by its length, whether or not it is checked.
    uint64_t length = (uint64_t)Randomizer::units(value) * g.randomizer_unit;
    if (card_.config.channel.randomizer_check && !loaded_.empty()) {
        Loaded& l = loaded_.front();
        // Only the first loaded page is checked, and only once the runs have reached its bytes.
        if (!l.erased && !l.sample && run_offset_ >= l.stream_at) {
            uint64_t offset = l.segment_offset + (run_offset_ - l.stream_at);
            std::string why = Randomizer::check(l.write_runs, g.randomizer_unit, offset, value);
            // A page whose bytes the media lost is not checked: only a mismatch needs to know.
            if (!why.empty()) {
                // On a mismatch the whole page and the run are loaded so that their damage is
                // known before a fault is reported.
                load_page(l, l.stream_at, l.stream_at + l.length);
                load(run_offset_, run_offset_ + length);
            }
            if (!why.empty() && l.damaged.empty()) {
                card_.protocol_fault("randomizer_mismatch", 0x8000 + 480, value, why);
                if (card_.config.channel.randomizer_garble) {
                    // The garble flips this run's stream bytes and stays within the stream's end.
                    for (uint64_t p = run_offset_; p < run_offset_ + length && p < stream_.size(); p++) {
                        stream_[p] ^= 0x5A;
                    }
                }
            }
        }
    }
    run_offset_ += length;
}

void ReadSequence::run_word(uint32_t value) {
    // Only words with bits 6 and 7 both set give a stats report.
    if ((value & 0xC0) != 0xC0) {
        return;
    }
    uint32_t lanes = card_.config.geometry.lanes;
    std::vector<LaneStats> stats(lanes);
    // Precedence: a "stats" fault sets every lane alike, then the configured callback, then the
    // pad model for a non-erased first page; otherwise every lane reports zeros. A callback result
    // is copied up to the lane count.
    if (const Fault* f = card_.faults.find("stats")) {
        for (LaneStats& s : stats) {
            s.first = (uint16_t)f->get("first", 0);
            s.second = (uint16_t)f->get("second", 0);
        }
    } else if (card_.config.channel.stats) {
        StatsQuery q;
        if (!loaded_.empty()) {
            const Loaded& l = loaded_.front();
            q.eb = l.eb;
            q.bank = l.bank;
            q.row = l.row;
            q.lane_mask = l.lane_mask;
            q.operation = l.operation;
            q.sample = l.sample;
        }
        q.budget_a = card_.window.param_a();
        q.budget_b = card_.window.param_b();
        std::vector<LaneStats> given = card_.config.channel.stats(q);
        std::copy_n(given.begin(), std::min(given.size(), stats.size()), stats.begin());
    } else if (card_.pads.active() && !loaded_.empty() && !loaded_.front().erased) {
        const Loaded& l = loaded_.front();
        std::vector<LaneStats> given = card_.pads.stats(l.eb, l.bank, l.row, l.lane_mask, l.levels, card_.now());
        std::copy_n(given.begin(), std::min(given.size(), stats.size()), stats.begin());
    }
    // The body is the tag, the run word, then one word per lane with second << 16 | first; it
    // waits in stats_ until post_queued.
    std::vector<uint32_t> body{tag_.word, value};
    for (const LaneStats& s : stats) {
        body.push_back((uint32_t)s.first | (uint32_t)s.second << 16);
    }
    Report r;
    r.ring = tag_.ring();
    r.kind = ReportKind::stats;
    r.index = tag_.index();
    r.words = record(0x30u | tag_.index() << 10, body);
    stats_.push_back(std::move(r));
}

void ReadSequence::taken(uint64_t from, uint64_t to) {
    for (Loaded& l : loaded_) {
        if (l.damage_reported) {
            continue;
        }
        // The first carve that touches a damaged range queues one 105 per lane of the mask, once
        // per page.
        for (auto [a, b] : l.damaged) {
            if (a < to && from < b) {
                // A page whose data is lost fails its ECC on every lane (as a torn one does).
                l.damage_reported = true;
                uint32_t lanes = card_.config.geometry.lanes;
                uint32_t mask = l.lane_mask & (lanes >= 32 ? 0xFFFFFFFFu : (1u << lanes) - 1);
                for (uint32_t rank = 0; rank < (uint32_t)std::popcount(mask); rank++) {
                    Report e;
                    e.ring = tag_.ring();
                    e.words = record(105, {tag_.word, rank});
                    events_.push_back(std::move(e));
                }
                break;
            }
        }
    }
}

void ReadSequence::carve(uint64_t length, uint8_t* out, uint64_t piece) {
    // Bytes past the stream's end come out as 0xFF with one stream_overrun fault per sequence, and
    // the cursor still moves by the full length. With a 100-byte stream, cursor 90 and length 20,
    // that is 10 real bytes and 10 of 0xFF, leaving the cursor at 110.
    uint64_t n = cursor_ < stream_.size() ? std::min<uint64_t>(length, stream_.size() - cursor_) : 0;
    if (n > 0) {
        load(cursor_, cursor_ + n);
        std::memcpy(out, stream_.data() + cursor_, n);
        taken(cursor_, cursor_ + n);
    }
    if (n < length) {
        std::memset(out + n, 0xFF, length - n);
        if (!overrun_reported_) {
            overrun_reported_ = true;
            card_.protocol_fault("stream_overrun", 0x8000 + 484, (uint32_t)(piece != 0 ? piece : length),
                                 "port B read past the end of the read stream");
        }
    }
    cursor_ += length;
}

void ReadSequence::carve_onto(uint64_t length, StreamBytes& out, uint64_t piece) {
    size_t at = out.size();
    out.resize(at + length);
    carve(length, out.data() + at, piece);
}

StreamBytes ReadSequence::spare_buffer() {
    if (spare_buffers_.empty()) {
        return {};
    }
    StreamBytes buffer = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
    return buffer;
}

void ReadSequence::keep_buffer(StreamBytes&& buffer) {
    constexpr size_t most_kept = 4;
    // At most four buffers with capacity are kept, cleared, for spare_buffer.
    if (buffer.capacity() != 0 && spare_buffers_.size() < most_kept) {
        buffer.clear();
        spare_buffers_.push_back(std::move(buffer));
    }
}

void ReadSequence::transfer(uint32_t value) {
    TransferWord t = TransferWord::decode(value & 0x7FFFFFFFu);
    // Bit 31 is only reported; a word that is otherwise valid is still carried out.
    if (!t.valid || (value & 0x80000000u) != 0) {
        card_.protocol_fault("transfer_bad_word", 0x8000 + 484, value, "port B transfer word bad or with bit 31");
        if (!t.valid) {
            return;
        }
    }
    bool page = !loaded_.empty();
    // Zero transfers (kind 1) need no page; other kinds still run without one, carving 0xFF from
    // an empty stream.
    if (!page && t.kind != 1) {
        card_.protocol_fault("no_page_loaded", 0x8000 + 484, value, "port B carves a stream no page read loaded");
    }
    if (t.kind == 0 || t.kind == 2) {
        load(cursor_, cursor_ + t.bytes());  // the transfer's bytes in one read of the media
    }
    switch (t.kind) {
        // Kind 0 sends the next bytes of the stream as they are.
        case 0: {
            Outbound o;
            o.data = spare_buffer();
            carve_onto(t.bytes(), o.data);
            if (!o.data.empty()) {
                outbound_.push_back(std::move(o));
            } else {
                keep_buffer(std::move(o.data));
            }
            break;
        }
        case 1: {
            Outbound o;
            // Zero transfers send zeros without moving the stream cursor.
            o.zeros = t.bytes();
            outbound_.push_back(std::move(o));
            break;
        }
        case 2: {
            const Loaded* l = page ? &loaded_.front() : nullptr;
            // Every unit's payload goes out in one piece, its header stays on the card.
            Outbound o;
            o.data = spare_buffer();
            o.data.reserve((size_t)t.units * (t.unit_bytes() - 8));
            // Each unit's 8 header bytes are carved off and kept on the card, and the rest of the
            // unit goes into one outbound buffer.
            for (uint32_t u = 0; u < t.units; u++) {
                uint64_t at = cursor_;
                uint8_t header[8];
                carve(8, header, t.unit_bytes());
                carve_onto(t.unit_bytes() - 8, o.data, t.unit_bytes());
                if (page && !erased_) {
                    uint32_t stored[2];
                    std::memcpy(stored, header, 8);
                    uint32_t expected[2] = {expected_high_, expected_low_ + u};
                    // magic_corrupt flips the low word's bit 0 for one packet, the one numbered
                    // "packet" in this sequence when given, and is used up by it.
                    if (const Fault* f = card_.faults.find("magic_corrupt", {.eb = l->eb, .bank = l->bank, .row = l->row});
                        f != nullptr && (!f->has("packet") || f->get("packet", 0) == packets_checked_)) {
                        card_.faults.take("magic_corrupt", {.eb = l->eb, .bank = l->bank, .row = l->row});
                        stored[1] ^= 1;
                    }
                    packets_checked_++;
                    // Bits 0-3 of the high word are ignored, bits 4-7 must match as the class and
                    // bits 8-31 as the address, and the low word must match exactly. A mismatch
                    // queues event 44 with the unit's stream position.
                    bool same_address = (stored[0] & 0xFFFFFF00u) == (expected[0] & 0xFFFFFF00u) && stored[1] == expected[1];
                    bool same_class = (stored[0] & 0xF0) == (expected[0] & 0xF0);
                    if (!same_address || !same_class) {
                        Report e;
                        e.ring = tag_.ring();
                        e.words = record(44, {tag_.word, (uint32_t)at, expected[0], expected[1], stored[0], stored[1]});
                        events_.push_back(std::move(e));
                    }
                }
            }
            if (!o.data.empty()) {
                outbound_.push_back(std::move(o));
            } else {
                keep_buffer(std::move(o.data));
            }
            break;
        }
        default:
            // Other kinds only skip their bytes of the stream.
            cursor_ += t.bytes();
            break;
    }
    fill_descriptors();
}

void ReadSequence::fill_descriptors() {
    // Outbound buffers fill descriptors in FIFO order, and a buffer can span descriptors. Zero
    // entries go to the host as zeros, and the filling stops at the first descriptor not yet full.
    while (!descriptors_.empty()) {
        Descriptor& d = descriptors_.front();
        while (d.filled < d.length && !outbound_.empty()) {
            Outbound& o = outbound_.front();
            uint64_t n = std::min<uint64_t>(o.size() - o.offset, d.length - d.filled);
            if (o.data.empty()) {
                card_.host.fill(d.address + d.filled, 0, n, "port B descriptor");
            } else {
                card_.host.write(d.address + d.filled, o.data.data() + o.offset, n, "port B descriptor");
            }
            d.filled += (uint32_t)n;
            o.offset += n;
            if (o.offset == o.size()) {
                keep_buffer(std::move(o.data));
                outbound_.pop_front();
            }
        }
        if (d.filled < d.length) {
            return;
        }
        if (d.interrupt) {
            // Queued events and stats are posted before the DMA done report, so the host sees them
            // first.
            post_queued();
            Report done;
            done.ring = tag_.ring();
            done.kind = ReportKind::dma;
            done.index = tag_.index();
            done.words = {dma_done_word(tag_.index(), erased_)};
            card_.completions.post(std::move(done));
        }
        descriptors_.pop_front();
    }
}

void ReadSequence::post_queued() {
    // Events go to the event ring and stats reports to the completions.
    for (Report& r : events_) {
        card_.events.post_record(std::move(r));
    }
    for (Report& r : stats_) {
        card_.completions.post(std::move(r));
    }
    events_.clear();
    stats_.clear();
}

void ReadSequence::close() {
    // Unpins each page's slot, as finish_page_read pinned it, before the pages are dropped.
    for (const Loaded& l : loaded_) {
        if (l.source.slot != 0) {
            card_.media->unpin(l.source.slot - 1);
        }
    }
    open_ = false;
    tag_.word = 0;
    column_ = length_ = 0;
    column_set_ = length_set_ = false;
    stream_.clear();
    cursor_ = 0;
    erased_ = false;
    loaded_.clear();
    run_offset_ = 0;
    events_.clear();
    stats_.clear();
    outbound_.clear();
    descriptors_.clear();
    packets_checked_ = 0;
    overrun_reported_ = false;
}

void ReadSequence::reset() {
    close();
    pending_.reset();
    expected_low_ = expected_high_ = 0;
    descriptor_length_ = descriptor_low_ = 0;
}

}  // namespace sim::card
