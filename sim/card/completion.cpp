/*
 * Runs the completion rings. Reports posted by the card go into a ring's pending queue. drain()
 * copies them by DMA into the host's ring buffer whenever the ring is programmed, writable and has
 * room. The host then acknowledges words to free space and rearm the ring. Each ring has one
 * register window, and every write to that window ends with a drain, since room, state or enable
 * may have changed. Signalling disarms the ring and raises MSI-X or an INTx line request; only an
 * acknowledge with bit 31 clear rearms it. Faults can delay, reorder, truncate or drop reports and
 * interrupts.
 */
#include "sim/card/completion.h"

#include "sim/card/card_state.h"

namespace sim::card {
namespace {

// Offsets within one ring's window; the ring number is (offset - window_base) / window_size, and
// the register is offset % window_size.
enum window_register : uint32_t {
    w_state = 0x000,
    w_rx = 0x004,
    w_reset = 0x008,
    w_producer = 0x00C,
    w_write_enable = 0x010,
    w_hold = 0x014,
    w_base_low = 0x018,
    w_base_high = 0x01C,
    w_bytes = 0x020,
    w_word9 = 0x024,
    w_acknowledge = 0x028,
    w_acknowledged = 0x058,
    w_pending = 0x05C,
    w_interrupt = 0x060,
    w_retrigger = 0x064,
    w_line_status = 0x068,
    w_line_control = 0x06C,
    w_written = 0x090,
};

// Read from the line status register in place of the pending word count when the ring is not
// requesting the line.
constexpr uint32_t line_not_requested = 0xFFAA55FF;

// The names the delay_report fault's kind word is compared with.
const char* kind_name(ReportKind kind) {
    switch (kind) {
        case ReportKind::flush: return "flush";
        case ReportKind::erase: return "erase";
        case ReportKind::dma: return "dma";
        case ReportKind::report: return "report";
        default: return "";
    }
}

}  // namespace

// Narrower than claims(): inside a claimed window only these offsets are the unit's, so
// CardState's dispatch passes any other offset on to the control registers, MSI-X or the plain
// registers.
bool CompletionUnit::handles(uint32_t offset) {
    if (!claims(offset)) {
        return false;
    }
    switch (offset % window_size) {
        case w_state:
        case w_rx:
        case w_reset:
        case w_producer:
        case w_write_enable:
        case w_hold:
        case w_base_low:
        case w_base_high:
        case w_bytes:
        case w_word9:
        case w_acknowledge:
        case w_acknowledged:
        case w_pending:
        case w_interrupt:
        case w_retrigger:
        case w_line_status:
        case w_line_control:
        case w_written: return true;
        default: return false;
    }
}

// A ring is programmed only after a byte size of exactly 0x100000 latched it and its 64-bit base
// is non-zero; enqueue sends reports for a ring that is not programmed to ring 0.
bool CompletionUnit::programmed(unsigned q) const {
    const Ring& r = rings_[q];
    return r.latched && ((uint64_t)r.base_high << 32 | r.base_low) != 0;
}

// The ring's index is its position in rings_, so r must be an element of it. State 2 lets drain
// write words, but no interrupt follows, because signal_if_armed requires state 1.
bool CompletionUnit::writable(const Ring& r) const {
    unsigned q = (unsigned)(&r - rings_.data());
    return programmed(q) && (r.state == 1 || r.state == 2) && r.write_enable != 0;
}

uint32_t CompletionUnit::read(uint32_t offset) {
    unsigned q = (offset - window_base) / window_size;
    const Ring& r = rings_[q];
    switch (offset % window_size) {
        case w_state: return r.state;
        case w_rx: return r.rx_word;
        case w_producer: return (uint32_t)(r.produced % ring_words);
        case w_write_enable: return r.write_enable;
        case w_hold: return r.hold;
        case w_base_low: return r.base_low;
        case w_base_high: return r.base_high;
        case w_bytes: return r.bytes;
        case w_word9: return r.word9;
        case w_acknowledged: return (uint32_t)(r.acknowledged % ring_words);
        // The full 64-bit difference, while producer and acknowledged read modulo the ring's
        // words.
        case w_pending: return (uint32_t)(r.produced - r.acknowledged);
        // Bit 0 armed; bit 1 words that an armed ring holds back because of a hold or a state
        // other than 1; bit 2 reports not yet written to the host.
        case w_interrupt: {
            bool words = r.produced > r.acknowledged;
            bool held = r.armed && words && (r.hold != 0 || r.state != 1);
            return (r.armed ? 1u : 0) | (held ? 2u : 0) | (r.pending.empty() ? 0 : 4u);
        }
        case w_line_status: return requests_line(r) ? (uint32_t)(r.produced - r.acknowledged) : line_not_requested;
        case w_written: return (uint32_t)r.words_written;
        default: return 0;
    }
}

// Pointers go back to 0, the ring is armed, and unwritten reports are dropped; the base, the
// registers and the written-word count are kept.
void CompletionUnit::restart(Ring& r) {
    r.produced = r.acknowledged = 0;
    r.armed = true;
    r.line_request = false;
    r.pending.clear();
}

void CompletionUnit::write(uint32_t offset, uint32_t value) {
    unsigned q = (offset - window_base) / window_size;
    Ring& r = rings_[q];
    switch (offset % window_size) {
        case w_state: {
            uint32_t was = r.state;
            r.state = value;
            // Entering state 1 from another state delivers the interrupt that was held while the
            // ring was not running.
            if (value == 1 && was != 1) {
                signal_if_armed(q);
            }
            break;
        }
        case w_rx: r.rx_word = value; break;
        case w_reset:
            // Only bit 31 resets: the ring goes to state 0 and restarts.
            if ((value & 0x80000000u) != 0) {
                r.state = 0;
                restart(r);
            }
            break;
        case w_write_enable: r.write_enable = value; break;
        case w_hold: {
            uint32_t was = r.hold;
            r.hold = value;
            if (was != 0 && value == 0) {
                signal_if_armed(q);
            }
            break;
        }
        case w_base_low: r.base_low = value; break;
        case w_base_high: r.base_high = value; break;
        case w_bytes:
            r.bytes = value;
            // Any other size unlatches the ring, so drain writes nothing more, and in strict mode
            // the card halts; the pointers restart either way.
            r.latched = value == ring_bytes;
            if (!r.latched) {
                card_.protocol_fault("ring_size", offset, value, "completion ring bytes other than 0x100000");
            }
            restart(r);
            break;
        case w_word9: r.word9 = value; break;
        case w_acknowledge: {
            card_.inspector.counters.acknowledges++;
            // The low 31 bits count words. An overrun is clamped to the pending count, so
            // acknowledged never passes produced. Example: 10 produced, 4 acknowledged, a count of
            // 8 becomes 6.
            uint64_t count = value & 0x7FFFFFFFu;
            if (count > r.produced - r.acknowledged) {
                card_.protocol_fault("ack_overrun", offset, value, "acknowledge of more words than are pending");
                count = r.produced - r.acknowledged;
            }
            r.acknowledged += count;
            // Bit 31 clear rearms, and signals at once if words remain while the ring is running
            // and not held; bit 31 set leaves it disarmed.
            if ((value & 0x80000000u) == 0) {
                r.armed = true;
                if (r.produced > r.acknowledged && r.state == 1 && r.hold == 0) {
                    signal(q);
                }
            } else {
                r.armed = false;
            }
            break;
        }
        case w_retrigger:
            if (value == 1) {
                card_.inspector.counters.retriggers++;
                if (r.produced > r.acknowledged && r.state == 1 && r.hold == 0) {
                    signal(q);
                }
            }
            break;
        case w_line_control:
            // Clears only a request that is set, so line_clears counts real clears.
            if (value == 1 && r.line_request) {
                r.line_request = false;
                card_.inspector.counters.line_clears[q]++;
            }
            break;
        default: break;
    }
    // Space, the state or the enable may have changed.
    drain(q);
}

// The ring is disarmed even when the drop_interrupt fault swallows the signal, so no further
// interrupt comes until the host acknowledges. With MSI-X off, the line is requested only while
// DMA is allowed.
void CompletionUnit::signal(unsigned q) {
    rings_[q].armed = false;
    if (card_.faults.take("drop_interrupt", {.ring = q}).has_value()) {
        return;
    }
    if (card_.pci.msix_enabled()) {
        card_.msix.signal(q);
    } else if (card_.dma_allowed()) {
        rings_[q].line_request = true;
        card_.inspector.counters.line_requests[q]++;
    }
}

bool CompletionUnit::line_requested() const {
    for (const Ring& r : rings_) {
        if (requests_line(r)) {
            return true;
        }
    }
    return false;
}

// The common test for new words: armed, words outstanding, state 1 and no hold.
void CompletionUnit::signal_if_armed(unsigned q) {
    const Ring& r = rings_[q];
    if (r.armed && r.produced > r.acknowledged && r.state == 1 && r.hold == 0) {
        signal(q);
    }
}

// A matching delay_report fault (its kind, and its index when it names one) is taken and holds the
// report until now + ms * 10000 units of 100 ns. For example, ms 5 gives 50000 units, which is 5
// ms. A swap_flush fault holds one flush report back until the next flush report, which is then
// enqueued before it.
void CompletionUnit::post(Report report) {
    if (auto f = card_.faults.find("delay_report");
        f != nullptr && f->words.count("kind") != 0 && f->words.at("kind") == kind_name(report.kind) &&
        (!f->has("index") || f->get("index", 0) == report.index)) {
        uint64_t due = card_.now() + f->get("ms", 0) * 10000;
        card_.faults.take("delay_report");
        delayed_.push_back({due, std::move(report)});
        return;
    }
    if (report.kind == ReportKind::flush) {
        if (swapped_.has_value()) {
            Report first = std::move(*swapped_);
            swapped_.reset();
            enqueue(std::move(report));
            enqueue(std::move(first));
            return;
        }
        if (card_.faults.take("swap_flush").has_value()) {
            swapped_ = std::move(report);
            return;
        }
    }
    enqueue(std::move(report));
}

void CompletionUnit::enqueue(Report report) {
    unsigned q = report.ring < max_rings && programmed(report.ring) ? report.ring : 0;
    // Only records of more than one word ending in the terminator qualify. A fault naming kind 16
    // matches every kind from 16 to 31. Example: low byte 0x13 of word 0 matches kind 19 or 16.
    if (report.words.size() > 1 && report.words.back() == record_terminator) {
        // A record whose terminator never comes (or is some other word), for the host's waits.
        uint32_t kind = report.words[0] & 0xFF;
        uint32_t group = kind >= 16 && kind < 32 ? 16 : kind;
        if (const Fault* f = card_.faults.find("record_truncate");
            f != nullptr && (!f->has("kind") || f->get("kind", 0) == kind || f->get("kind", 0) == group)) {
            bool wrong = f->flag("wrong_word");
            card_.faults.take("record_truncate");
            if (wrong) {
                report.words.back() = 0x0BADC0DE;
            } else {
                report.words.pop_back();
            }
        }
    }
    if (report.words.size() > 1) {
        // Counted when queued, so a report still waiting for room in the ring is already in
        // records.
        card_.inspector.counters.records[report.words[0] & 0xFF]++;
    }
    rings_[q].pending.push_back(std::move(report));
    drain(q);
}

// Enqueues each delayed report whose time has come, in the order they were delayed; erase keeps
// the iterator valid while it walks the list.
void CompletionUnit::post_due(uint64_t now) {
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due <= now) {
            Report r = std::move(it->report);
            it = delayed_.erase(it);
            enqueue(std::move(r));
        } else {
            ++it;
        }
    }
}

std::optional<uint64_t> CompletionUnit::next_due() const {
    std::optional<uint64_t> due;
    for (const Delayed& d : delayed_) {
        if (!due.has_value() || d.due < *due) {
            due = d.due;
        }
    }
    return due;
}

// Writes reports strictly in order and stops at the first one that does not fit, so a large report
// also blocks the smaller ones behind it. Positions wrap modulo ring_words, so a report may
// straddle the end of the host buffer.
void CompletionUnit::drain(unsigned q) {
    Ring& r = rings_[q];
    bool wrote = false;
    uint64_t base = (uint64_t)r.base_high << 32 | r.base_low;
    while (writable(r) && !r.pending.empty() && card_.dma_allowed()) {
        const std::vector<uint32_t>& words = r.pending.front().words;
        // Unacknowledged words plus this report must leave margin words free; otherwise the report
        // waits for the host's next acknowledge.
        if (r.produced + words.size() - r.acknowledged > ring_words - margin) {
            break;
        }
        // The record first, the first word last: a host that sees the first word finds the
        // whole report behind it.
        for (size_t k = words.size(); k-- > 0;) {
            uint64_t at = base + 4 * ((r.produced + k) % ring_words);
            card_.host.write_word(at, words[k], "completion word");
        }
        for (uint32_t w : words) {
            card_.inspector.log_word(q, w);
        }
        r.produced += words.size();
        r.words_written += words.size();
        card_.inspector.counters.words[q] += words.size();
        r.pending.pop_front();
        wrote = true;
    }
    // One interrupt check after the whole batch, not one per report.
    if (wrote) {
        signal_if_armed(q);
    }
}

// Ring 0 only. Bit 0 means words are waiting while the ring is disarmed, bit 9 reports not yet
// written, bit 10 nothing outstanding. Bits 16-31 hold the outstanding bytes capped at 0xFFFF:
// 20000 words give 80000 bytes, reported as 0xFFFF.
uint32_t CompletionUnit::interrupt_status() const {
    const Ring& r = rings_[0];
    uint64_t words = r.produced - r.acknowledged;
    uint32_t status = 0;
    if (!r.armed && words > 0) {
        status |= 1;
    }
    if (!r.pending.empty()) {
        status |= 1u << 9;
    }
    if (words == 0) {
        status |= 1u << 10;
    }
    uint64_t bytes = words * 4 > 0xFFFF ? 0xFFFF : words * 4;
    return status | (uint32_t)bytes << 16;
}

// Unwritten, delayed and swapped reports are lost; words already in the host rings and the
// pointers stay as they are.
void CompletionUnit::drop_pending() {
    for (Ring& r : rings_) {
        r.pending.clear();
    }
    delayed_.clear();
    swapped_.reset();
}

// Each ring takes its default-constructed value, registers and pointers included, and every held
// report is discarded.
void CompletionUnit::power_on() {
    for (Ring& r : rings_) {
        r = Ring{};
    }
    delayed_.clear();
    swapped_.reset();
}

}  // namespace sim::card
