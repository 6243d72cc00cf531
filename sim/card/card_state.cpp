// The card's register dispatch by window, the engine's step, and what touches every part:
// power on and off, the channel reset, power cuts.

#include "sim/card/card_state.h"

#include <algorithm>

#include "sim/kernel/control.h"

namespace sim::card {

// plain_ has one word for each 4-byte BAR offset (0x4000 words for 0x10000 bytes), all starting at
// 0; the media store is opened from the configured path here.
CardState::CardState(const CardConfig& c)
    : config(c),
      pci(c.pci),
      media(std::make_unique<MediaStore>(c, c.media_path)),
      holdup(c.channel.holdup),
      torn_program(c.channel.torn_program),
      plain_(bar_size / 4, 0) {}

uint64_t CardState::now() const {
    return sim::kernel::machine_time();
}

// Only whole codewords carry data. With 512 data and 32 parity bytes, a raw budget of 2000 holds
// 2000 / 544 = 3 codewords, so 1536 data bytes; the remaining 368 raw bytes hold nothing.
uint64_t CardState::row_data_bytes(uint64_t raw) const {
    if (codeword_data == 0) {
        return raw;
    }
    return raw / (codeword_data + codeword_parity) * codeword_data;
}

// Bit 31 enables the slowdown. The level in bits 0-15 is capped at 31744 and adds, linearly, up to
// the larger of the configured time and 100000 ns. Example: 200000 ns at level 15872 adds 200000 *
// 15872 / 31744 = 100000, for 300000 in all.
uint64_t CardState::program_ns() const {
    uint64_t ns = config.timing.program_ns;
    if ((throttle & 0x80000000u) == 0) {
        return ns;
    }
    uint64_t level = std::min<uint64_t>(throttle & 0xFFFF, 31744);
    return ns + std::max<uint64_t>(ns, 100000) * level / 31744;
}

// Everything below the NAND window's base is the channel's, plus the NAND window, the control
// registers and the MSI-X region wherever they lie.
bool CardState::owns(uint32_t offset) {
    return offset < NandWindow::base || NandWindow::claims(offset) || ControlRegisters::claims(offset) ||
           Msix::claims(offset);
}

// Units are tried in this order, so an earlier one wins any overlap. The 0x2008-0x3FFC range is
// tested before the completion unit, the control registers and MSI-X, which are never asked about
// offsets inside it.
uint32_t CardState::read(uint32_t offset) {
    if (DmaEngines::claims(offset)) {
        return engines.read(offset);
    }
    if (CommandRing::claims(offset)) {
        return ring.read(offset);
    }
    if (offset > 0x2004 && offset < 0x4000) {
        return 0;  // the read-side engine's diagnostics
    }
    if (CompletionUnit::handles(offset)) {
        return completions.read(offset);
    }
    if (ControlRegisters::claims(offset)) {
        return control.read(offset);
    }
    if (Msix::claims(offset)) {
        return msix.read(offset);
    }
    return plain_[offset / 4];
}

bool CardState::write(uint32_t offset, uint32_t value, Source source) {
    // A ring entry and an MMIO write go through the same handlers; the controller side's
    // microcode port is reached after the card's mutex is released.
    if (source == Source::ring && for_controller_side(offset)) {
        for_controller.push_back({offset, value});
        return true;
    }
    // No range reads as zero on this side: writes that no unit claims land in plain_ and read
    // back.
    if (DmaEngines::claims(offset)) {
        engines.write(offset, value);
    } else if (CommandRing::claims(offset)) {
        ring.write(offset, value);
    } else if (CompletionUnit::handles(offset)) {
        completions.write(offset, value);
    } else if (ControlRegisters::claims(offset)) {
        control.write(offset, value);
    } else if (Msix::claims(offset)) {
        msix.write(offset, value);
    } else {
        plain_[offset / 4] = value;  // what the NAND window's registers read back too
        // False means the window cannot take the entry yet (a busy bank, no free page buffer), and
        // the ring replays this same entry later; plain_ already holds the value.
        if (NandWindow::claims(offset)) {
            bool done = window.write(offset - NandWindow::base, value);
            media->sync();
            return done;
        }
    }
    // What the write placed in page buffers (a descriptor's bytes, a transfer) does not wait
    // past it.
    media->sync();
    return true;
}

// Records the ring index being replayed with the fault; only strict mode halts, and halting stops
// ring replay in step() while reports and NAND completions still run.
void CardState::protocol_fault(const char* code, uint32_t reg, uint32_t value, const std::string& text) {
    inspector.protocol_faults.push_back({code, ring.current_index(), reg, value, text});
    if (config.channel.strict) {
        halted = true;
    }
}

// Besides the record and the strict halt, a stray_dma_event fault posts its event, 96 unless the
// fault names another.
void CardState::stray_dma(uint64_t address, uint64_t length, bool to_host, const char* context) {
    inspector.stray_dma.push_back({address, length, to_host, context});
    if (config.channel.strict) {
        halted = true;
    }
    if (const Fault* f = faults.find("stray_dma_event")) {
        events.post((uint32_t)f->get("event", 96));
    }
}

// Delayed reports and finished NAND operations are settled before a planned cut, so the cut sees
// them. A pending cut takes the power off and returns true even though no entry ran; ring entries
// are replayed only when the card is not halted.
bool CardState::step(unsigned budget) {
    if (!powered || media->failed()) {
        return false;
    }
    bool progress = false;
    uint64_t t = now();
    if (auto due = completions.next_due(); due.has_value() && *due <= t) {
        completions.post_due(t);
        progress = true;
    }
    if (nand.finish_due(t)) {
        rows.start_ready();
        progress = true;
    }
    if (cut.pending) {
        power_loss();
        return true;
    }
    if (!halted && ring.step(budget)) {
        progress = true;
    }
    return progress;
}

// The earlier of the delayed-report and NAND deadlines; NAND deadlines count only while powered.
std::optional<uint64_t> CardState::next_deadline() const {
    std::optional<uint64_t> a = completions.next_due();
    std::optional<uint64_t> b = powered ? nand.next_due() : std::nullopt;
    if (!a.has_value()) {
        return b;
    }
    return b.has_value() && *b < *a ? b : a;
}

// A pending cut or replayable ring work counts at once; otherwise only a deadline that has already
// passed counts.
bool CardState::has_work() const {
    if (!powered || media->failed()) {
        return false;
    }
    if (cut.pending || (!halted && ring.has_work())) {
        return true;
    }
    std::optional<uint64_t> due = next_deadline();
    return due.has_value() && *due <= now();
}

// Both bit 0 of the power-cut flush register and a present holdup are needed; without both,
// media->power_loss runs with flush false.
bool CardState::flush_enabled() const {
    return (control.powercut_flush() & 1) != 0 && holdup == Holdup::present;
}

void CardState::power_on() {
    // What a kill left in the page buffers is settled as the power cut would have, with the
    // flush setting the card had then.
    bool flush = (media->persisted_powercut() & 1) != 0 && media->persisted_holdup() == Holdup::present;
    // Uses the flush choice saved in the media header, because the registers that held it are
    // reset just below.
    media->power_loss(flush, torn_program, config.channel.pcut_byte);
    for (uint32_t& r : plain_) {
        r = 0;
    }
    msix.power_on();
    completions.power_on();
    events.power_on();
    engines.reset();
    ring.power_on();
    control.power_on();
    rows.forget_all();
    port_a.reset();
    reads.reset();
    window.reset();
    direct.power_on();
    nand.power_loss(false);
    // The saved flush settings go back to 0, so a kill before the host sets them again settles
    // without a flush.
    media->set_flush_settings(0, 0, holdup);
    // A planned cut does not survive power-on.
    cut = CutPlan{};
    halted = false;
    bus_lost = false;
    powered = true;
}

// The flush is decided before anything is reset. Pending reports are dropped, but the completion
// rings' pointers and registers keep their values until power_on.
void CardState::power_loss() {
    bool flush = flush_enabled();
    nand.power_loss(flush);
    inspector.counters.rows_flushed += media->power_loss(flush, torn_program, config.channel.pcut_byte);
    rows.forget_all();
    port_a.reset();
    reads.reset();
    window.reset();
    completions.drop_pending();
    inspector.counters.power_cuts++;
    cut = CutPlan{};
    powered = false;
}

// Unlike a power loss, only rows not yet started are dropped, NAND is silenced rather than cut,
// power stays on and nothing is flushed to the media.
void CardState::channel_reset() {
    engines.reset();
    events.drop_latched();
    ring.channel_reset();
    completions.drop_pending();
    port_a.reset();
    rows.drop_unstarted();
    reads.reset();
    window.reset();
    nand.silence();
}

// The counts are absolute totals: a plan of 3 programs after 5 have already run fires at this
// program. Here the cut is only marked pending; entry_done() or step() carries it out.
void CardState::note_program() {
    const CardCounters& c = inspector.counters;
    if ((cut.packets.has_value() && c.packets_programmed >= *cut.packets) ||
        (cut.programs.has_value() && c.programs >= *cut.programs)) {
        cut.pending = true;
    }
}

void CardState::port_a_source(std::vector<uint8_t> bytes) {
    port_a.source(std::move(bytes));
}

bool CardState::page_buffers_hold_data() const {
    return rows.hold_data();
}

void CardState::persist_flush_settings() {
    media->set_flush_settings(control.brownout_flush(), control.powercut_flush(), holdup);
}

void CardState::flush_page_buffers() {
    // The simulated cut of 5020: rows programmed as the power-cut flush would, no reports, and
    // the card goes on.
    nand.abandon_programs();
    inspector.counters.rows_flushed += media->power_loss(true, torn_program, config.channel.pcut_byte);
    rows.forget_all();
    port_a.reset();
}

// Runs after every replayed entry, so a cut planned by entry count, or marked pending by
// note_program during the entry, takes the power off before the next entry runs.
void CardState::entry_done() {
    if (cut.entries.has_value() && inspector.counters.entries_replayed >= *cut.entries) {
        cut.pending = true;
    }
    if (cut.pending) {
        power_loss();
    }
}

}  // namespace sim::card
