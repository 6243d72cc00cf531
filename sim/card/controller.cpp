/*
 * Models the controller's register window as one flat word array, `regs_`, behind a mutex; the CSR
 * part, which starts at `csr_base`, is routed to sub-units (diagnostics, NAND control, system
 * monitor, microcode port, ECC engine, management processor channel, card memory, SEU text) before
 * it falls back to plain storage. Each host access takes the mutex, applies sensor ramps and
 * dispatches. Effects that reach the card (environment events, the throttle, codeword sizes) are
 * collected as flags under the lock and delivered after it is released. `power_on` seeds the
 * identity words, `controller_reset` clears the NAND side, and the remaining methods are test
 * hooks that read or inject state under the same mutex.
 */
#include "sim/card/controller.h"

#include <algorithm>
#include <stdexcept>

#include "sim/kernel/control.h"

namespace sim::card {
namespace {

// CSR offsets are relative to `csr_base`: a register lives at `regs_[(csr_base + offset) / 4]`.
constexpr uint32_t csr_control = 0x1000;
constexpr uint32_t csr_fwtype_answer = 0x10B0;
constexpr uint32_t csr_fwtype_query = 0x10D0;
constexpr uint32_t csr_select = 0x10D8;
constexpr uint32_t csr_grant = 0x10F0;
constexpr uint32_t csr_key = 0x10F4;
constexpr uint32_t csr_unlocked = 0x10F8;
constexpr uint32_t csr_kind = 0x1200;
constexpr uint32_t csr_cap_a = 0x1204;
constexpr uint32_t csr_fw_version = 0x1208;
constexpr uint32_t csr_build = 0x120C;
constexpr uint32_t csr_cap_b = 0x1238;
constexpr uint32_t csr_incomplete_reset = 0x2044;
constexpr uint32_t csr_reset_flush = 0x139C;
constexpr uint32_t csr_memory_data = 0x10A0;
constexpr uint32_t csr_memory_address = 0x10A4;
constexpr uint32_t csr_memory_command = 0x10A8;
constexpr uint32_t csr_pmp_data = 0x1180;
constexpr uint32_t csr_pmp_status = 0x1188;
constexpr uint32_t csr_ecc_caps = 0x6384;
constexpr uint32_t csr_ecc_data = 0x6388;
constexpr uint32_t csr_ecc_config = 0x638C;
constexpr uint32_t csr_ecc_control_b = 0x428C;
constexpr uint32_t csr_ecc_enable = 0x200C;
constexpr uint32_t csr_power = 0x2204;
constexpr uint32_t csr_sni_control = 0x1480;
constexpr uint32_t csr_sni_pads = 0x1484;
constexpr uint32_t csr_throttle = 0x1010;
constexpr uint32_t csr_seu_text = 0x1344;
constexpr uint32_t csr_bank_timing = 0x2480;  // + 4 x bank
constexpr uint32_t csr_read_time = 0x2580;
// Writing exactly this value to the SNI control word zeroes every pad calibration entry and counts
// one clear.
constexpr uint32_t sni_clear = 7;
// Bit 27 of the control word; `control_written` tracks its rising and falling edges.
constexpr uint32_t attention_bit = 0x08000000;
constexpr uint32_t unlock_key = 0x5E13C7A2;
// What the unlocked word reads while unlocked; it reads 0 otherwise.
constexpr uint32_t unlocked_word = 0xCAFECAFE;
// The CSR write log is bounded: when it reaches 4096 entries the oldest 2048 are dropped, so after
// the first overflow it holds between 2048 and 4096 writes.
constexpr size_t write_log_size = 4096;

// Every time-dependent sub-unit, the fwtype delay and the ramps use this one scale.
uint64_t now_us() {
    return sim::kernel::machine_time() / 10;
}

}  // namespace

// The card memory receives the image chain and family record before `power_on` fills the identity
// words; no lock is needed while the object is being built.
ControllerBar::ControllerBar(Card& card, const ControllerConfig& config)
    : card_(card), config_(config), regs_(bar_size / 4, 0), pmp_(config.pmp, faults_), memory_(config.factory), nand_(config.nand),
      monitor_(config.env) {
    memory_.write(image_chain_address, build_image_chain(config.images));
    write_family_record(memory_, config.family);
    power_on();
}

// Only the listed words are set; the others keep their values. For example, with total_pads 16 and
// level 1, cap A is 16 << 4 | 1 << 30 = 0x40000100.
void ControllerBar::power_on() {
    auto set = [this](uint32_t csr, uint32_t v) { regs_[(csr_base + csr) / 4] = v; };
    set(csr_kind, config_.kind & 0x7F);
    set(csr_cap_a, (config_.total_pads & 0xFF) << 4 | (config_.eq_hw ? 1u << 21 : 0) | (config_.smp ? 1u << 28 : 0) |
                       (config_.level & 3) << 30);
    set(csr_fw_version, config_.fw_version);
    set(csr_build, config_.build_word);
    set(csr_cap_b, config_.capability_b());
    set(0x1210, 0x5EED0001);
    set(0x1214, 0x5EED0002);
    set(0x1218, 0x5EED0003);
    set(0x121C, 0x5EED0004);
    set(0x1220, 0x5EED0005);
    set(0x1224, 3);
    set(0x1240, config_.count_1240);
    set(0x1244, config_.geometry_value & 0xFFFF);
    set(0x1248, config_.family.location_register);
    set(0x124C, config_.data_pads != 0 ? config_.data_pads : config_.total_pads - 1);
    set(0x1250, config_.page_buffer_bytes);
    set(0x1254, (config_.banks_present & 0xFFFF) << 16 | (config_.banks_configured & 0xFF));
    set(0x1258, 0xCAFECAFE);
    set(0x1268, 0xCAFECAFE);
    set(0x126C, config_.sni_rate);
    set(0x1400, 0x00100000);
    set(csr_power, 0x80000000u | config_.power_word());
    set(0x2004, 0xFFFFFFFF);
    set(0x2008, 0xFFFFFFFF);
    set(csr_incomplete_reset, config_.incomplete_reset ? 1 : 0);
    set(csr_ecc_caps, config_.ecc_caps);
    // Unlocking comes from the configuration alone; a key written later can unlock only after a
    // grant.
    unlocked_ = config_.start_unlocked;
}

// Runs from `csr_write` with the mutex held, when the control word is written all ones.
void ControllerBar::controller_reset() {
    resets_++;
    // The NAND side's plain registers clear; identity, unlock state and the rest stay.
    for (uint32_t csr = 0x2000; csr < 0x7000; csr += 4) {
        // The cleared range 0x2000-0x6FFC also holds the three ECC enable registers, so
        // `ecc_enabled` is false after a reset.
        if (csr != csr_power && csr != csr_incomplete_reset && csr != csr_ecc_caps) {
            regs_[(csr_base + csr) / 4] = 0;
        }
    }
    // The two interrupt masks return to their power-on value of all ones rather than zero.
    regs_[(csr_base + 0x2004) / 4] = 0xFFFFFFFF;
    regs_[(csr_base + 0x2008) / 4] = 0xFFFFFFFF;
    nand_.reset();
    monitor_.reset();
    microcode_.reset();
    ecc_.reset();
    // Because the ECC registers are now clear, the tail of the same `mmio_write32` hands the card
    // codeword sizes of 0 and 0.
    codeword_written_ = true;  // the engine is off again
}

// All three bits are needed: ECC config bit 1, control B bit 1 and enable bit 2.
bool ControllerBar::ecc_enabled() const {
    auto reg = [this](uint32_t csr) { return regs_[(csr_base + csr) / 4]; };
    return (reg(csr_ecc_config) & 2) != 0 && (reg(csr_ecc_control_b) & 2) != 0 && (reg(csr_ecc_enable) & 4) != 0;
}

uint32_t ControllerBar::mmio_read32(uint32_t offset) {
    // A lost bus, an offset past the window or an unaligned offset reads all ones, with no side
    // effect.
    if (card_.bus_lost() || offset >= bar_size || offset % 4 != 0) {
        return 0xFFFFFFFF;
    }
    uint32_t value;
    uint32_t raised = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Ramps are brought up to the current time before the read, so a sensor read sees the
        // moved value.
        apply_ramps();
        value = offset >= csr_base ? csr_read(offset - csr_base) : regs_[offset / 4];
        std::swap(raised, env_raised_);
    }
    // Events raised during the access are posted after the lock is released, so the card's event
    // path runs without `mutex_` held.
    post_environment(raised);
    return value;
}

void ControllerBar::apply_ramps() {
    if (ramps_.empty()) {
        return;
    }
    // Returns `no_core` unless a core ramp moved; otherwise the core value is scaled by 100 into
    // the monitor's temperature code, which may raise event bits.
    int32_t core = ramps_.apply(pmp_.network().config(), now_us());
    if (core != SensorRamps::no_core) {
        env_raised_ |= monitor_.set(Sensor::temperature, SystemMonitor::temperature_code(core * 100));
    }
}

void ControllerBar::mmio_write32(uint32_t offset, uint32_t value) {
    // A write under the same conditions as a failed read is silently dropped.
    if (card_.bus_lost() || offset >= bar_size || offset % 4 != 0) {
        return;
    }
    uint32_t raised = 0;
    uint32_t throttle = 0;
    bool throttle_written = false;
    bool codeword_written = false;
    uint32_t codeword_data = 0;
    uint32_t codeword_parity = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (offset >= csr_base) {
            csr_write(offset - csr_base, value);
        } else {
            regs_[offset / 4] = value;
        }
        std::swap(raised, env_raised_);
        // Flags set by `csr_write` are copied and cleared under the lock, so each write delivers
        // its throttle and codeword effects exactly once.
        throttle = throttle_written_ ? regs_[(csr_base + csr_throttle) / 4] : 0;
        throttle_written = throttle_written_;
        throttle_written_ = false;
        codeword_written = codeword_written_;
        codeword_written_ = false;
        if (codeword_written && ecc_enabled()) {
            // Sizes are (field + 1) × 32. For example, ECC data low half 0xFF gives 256 × 32 =
            // 8192, and ECC caps high half 0x1F gives 32 × 32 = 1024. With ECC disabled, both stay
            // 0 and are still passed on.
            codeword_data = ((regs_[(csr_base + csr_ecc_data) / 4] & 0xFFFF) + 1) * 32;
            codeword_parity = ((regs_[(csr_base + csr_ecc_caps) / 4] >> 16) + 1) * 32;
        }
    }
    post_environment(raised);
    if (throttle_written) {
        card_.set_throttle(throttle);
    }
    if (codeword_written) {
        card_.set_codeword(codeword_data, codeword_parity);
    }
}

void ControllerBar::post_environment(uint32_t bits) {
    if (bits != 0) {
        // Nothing is posted for zero bits; any other bits are ORed with the monitor's event low
        // byte.
        card_.post_event(SystemMonitor::event_low_byte | bits);
    }
}

uint32_t ControllerBar::csr_read(uint32_t offset) {
    // Diagnostics are checked before anything else, so it owns its offsets even where another
    // range would claim them.
    if (Diagnostics::owns(offset)) {
        return diag_.read(offset);
    }
    uint32_t& reg = regs_[(csr_base + offset) / 4];
    if (NandControl::claims(offset)) {
        return nand_.read(offset, now_us());
    }
    if (SystemMonitor::claims(offset)) {
        return monitor_.read(offset);
    }
    // Eight bank timing words at 0x2480-0x249C. For example, with banks_present 4, 0x248C (bank 3)
    // reads the read-time register and 0x2490 (bank 4) reads 0.
    if (offset >= csr_bank_timing && offset < csr_bank_timing + 4 * 8) {
        // Each present bank's timing count mirrors tR.
        return (offset - csr_bank_timing) / 4 < config_.banks_present ? regs_[(csr_base + csr_read_time) / 4] : 0;
    }
    switch (offset) {
        case csr_unlocked:
            return unlocked_ ? unlocked_word : 0;
        case csr_grant:
            return unlocked_ || granted_ ? 1 : 0;
        case csr_select:
            // After a 0→nonzero write, the select word reads 0 for `lock_busy_reads` reads and
            // then the stored value.
            if (busy_reads_ > 0) {
                busy_reads_--;
                return 0;
            }
            return reg;
        case csr_fwtype_query:
            // Bit 9 appears once the configured delay has passed since the last query write. A
            // stored time of 0 means the query was never written, and `fwtype_never` suppresses
            // the bit altogether.
            if (!config_.fwtype_never && fwtype_written_at_ != 0 &&
                now_us() >= fwtype_written_at_ + config_.fwtype_delay_us) {
                return reg | 0x200;
            }
            return reg & ~0x200u;
        case csr_fwtype_answer:
            return config_.fallback_firmware ? 3 : 0;
        case csr_pmp_data:
            return pmp_.read_data(now_us());
        case csr_pmp_status:
            return pmp_.read_status(now_us());
        case csr_memory_data:
            return memory_.read_data();
        case csr_seu_text:
            return seu_.read();
        default:
            return reg;
    }
}

// Edges of the control word's attention bit; the reset word (all ones) is none.
void ControllerBar::control_written(uint32_t value) {
    // A write of all ones clears attention without a falling edge, so `pmp_.attention` is not
    // called.
    if (value == 0xFFFFFFFF) {
        attention_ = false;
    } else if ((value & attention_bit) != 0) {
        attention_ = true;
    } else if (attention_) {
        attention_ = false;
        pmp_.attention();
    }
}

void ControllerBar::csr_write(uint32_t offset, uint32_t value) {
    // Every CSR write is logged, including diagnostics-owned, read-only, grant and key writes.
    if (log_.size() == write_log_size) {
        log_.erase(log_.begin(), log_.begin() + write_log_size / 2);
    }
    log_.push_back({offset, value});
    // The codeword flag is set before any dispatch, so it is raised even for offsets that are
    // routed elsewhere.
    if (offset == csr_ecc_data || offset == csr_ecc_config || offset == csr_ecc_control_b || offset == csr_ecc_enable) {
        codeword_written_ = true;
    }
    if (Diagnostics::owns(offset)) {
        diag_.write(offset, value);
        return;
    }
    uint32_t& reg = regs_[(csr_base + offset) / 4];
    // Diagnostics writes have already returned, so they are never counted here.
    if (!unlocked_ && offset != csr_grant && offset != csr_key) {
        writes_while_locked_++;  // counted; the write still takes effect
    }
    if (NandControl::claims(offset)) {
        nand_.write(offset, value, now_us());
        return;
    }
    if (MicrocodePort::claims(offset)) {
        microcode_.write(offset, value, memory_);
        return;
    }
    // There is no return here: the value also reaches `regs_` through the switch below, where
    // `ecc_enabled` and the codeword sizes read it.
    if (EccEngine::claims(offset)) {
        ecc_.write(offset, value);
    }
    if (SystemMonitor::claims(offset)) {
        env_raised_ |= monitor_.write(offset, value);
        return;
    }
    if (offset == csr_throttle) {
        throttle_written_ = true;
    }
    switch (offset) {
        case csr_grant:
            // Only writes of 1 count. For example, with `unlock_grant_after` 3, the third such
            // write grants. Nothing is stored in `regs_`, and `unlock_never` blocks the grant.
            if (value == 1 && !config_.unlock_never && ++grant_requests_ >= config_.unlock_grant_after) {
                granted_ = true;
            }
            return;
        case csr_key:
            // The key is ignored until a grant exists; it is never stored.
            if (value == unlock_key && granted_) {
                unlocked_ = true;
            }
            return;
        case csr_select:
            // Busy reads start only on a transition from 0 to nonzero, not on rewrites of a
            // nonzero value.
            if (value != 0 && reg == 0) {
                busy_reads_ = config_.lock_busy_reads;
            }
            reg = value;
            return;
        case csr_fwtype_query:
            reg = value;
            // 0 is kept for "never written", so a write at time 0 records 1.
            fwtype_written_at_ = now_us() == 0 ? 1 : now_us();
            return;
        case csr_control:
            // The reset runs before the control word is stored; the control word lies outside the
            // cleared range, so it keeps the all-ones value.
            if (value == 0xFFFFFFFF) {
                controller_reset();
            }
            control_written(value);
            reg = value;
            return;
        case csr_pmp_data:
            pmp_.write_data(value, now_us());
            return;
        case csr_memory_address:
            memory_.write_address(value);
            reg = value;
            return;
        case csr_memory_command:
            // The memory command acts with the current select word.
            memory_.write_command(value, regs_[(csr_base + csr_select) / 4]);
            reg = value;
            return;
        case csr_sni_control:
            if (value == sni_clear) {
                sni_.fill(0);
                sni_clears_++;
            }
            reg = value;
            return;
        case csr_reset_flush:
            // Only a 1→0 sequence on this word clears bit 0 of the incomplete-reset status.
            if (value == 0 && reg == 1) {
                regs_[(csr_base + csr_incomplete_reset) / 4] &= ~1u;
            }
            reg = value;
            return;
        case csr_power:
        case csr_kind:
        case csr_cap_a:
        case csr_fw_version:
        case csr_build:
        case csr_cap_b:
        case csr_incomplete_reset:
        case csr_ecc_caps:
            // Writes to these words are dropped, but they are still logged and still counted while
            // locked.
            return;  // read-only
        default:
            if (offset >= csr_sni_pads && offset < csr_sni_pads + 4 * sni_.size()) {
                // Each pad entry takes bits 16-18 of the value. For example, 0x00050000 stores 5.
                sni_[(offset - csr_sni_pads) / 4] = (uint8_t)(value >> 16 & 7);
            }
            reg = value;
            return;
    }
}

// `peek` reads the stored word without side effects: no busy countdown, no fwtype bit, no ramp
// update. Only the monitor's registers go through their unit.
uint32_t ControllerBar::peek(uint32_t csr_offset) {
    std::lock_guard<std::mutex> g(mutex_);
    if (SystemMonitor::claims(csr_offset)) {
        return monitor_.read(csr_offset);
    }
    return regs_[(csr_base + csr_offset) / 4];
}

// `poke` stores the value without logging, lock counting or sub-unit effects, except for the
// monitor's registers.
void ControllerBar::poke(uint32_t csr_offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mutex_);
    if (SystemMonitor::claims(csr_offset)) {
        monitor_.poke(csr_offset, value);
        return;
    }
    regs_[(csr_base + csr_offset) / 4] = value;
}

// Returns the retained log entries for one offset, oldest first; entries dropped by the log bound
// are gone.
std::vector<ControllerBar::write_record> ControllerBar::csr_writes(uint32_t csr_offset) {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<write_record> out;
    for (const write_record& w : log_) {
        if (w.offset == csr_offset) {
            out.push_back(w);
        }
    }
    return out;
}

uint32_t ControllerBar::controller_resets() {
    std::lock_guard<std::mutex> g(mutex_);
    return resets_;
}

uint32_t ControllerBar::writes_while_locked() {
    std::lock_guard<std::mutex> g(mutex_);
    return writes_while_locked_;
}

bool ControllerBar::unlocked() {
    std::lock_guard<std::mutex> g(mutex_);
    return unlocked_;
}

void ControllerBar::inject(const std::string& name, const std::string& parameters) {
    // The name is checked before parsing; any other name throws.
    if (name.rfind("pmp_", 0) != 0 && name != "heat") {
        throw std::invalid_argument("not a fault of the controller side: " + name);
    }
    Fault f = FaultPlan::parse(name, parameters);
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<uint8_t> address(f.list.begin(), f.list.end());
    if (name == "heat") {
        heat(f);
        return;
    }
    if (name == "pmp_sensor" || name == "pmp_power") {
        PmpNodeConfig* node = pmp_.network().config().node(address);
        if (node == nullptr) {
            throw std::invalid_argument(name + ": no such node");
        }
        if (name == "pmp_power") {
            node->power_mw = (uint32_t)f.get("mw", node->power_mw);
            return;
        }
        auto set = f.words.find("set");
        // The "set" word picks fans, set "b" or, by default, set "a"; the chosen array grows to
        // `index + 1` when needed.
        std::string which = set != f.words.end() ? set->second : "a";
        size_t index = f.get("index", 0);
        uint32_t value = (uint32_t)f.get("value", 0);
        if (which == "fans") {
            node->fans.resize(std::max(node->fans.size(), index + 1));
            node->fans[index] = value;
        } else {
            std::vector<PmpSensor>& sensors = which == "b" ? node->set_b : node->set_a;
            sensors.resize(std::max(sensors.size(), index + 1));
            sensors[index].value = value;
        }
        return;
    }
    if (name == "pmp_silent_until_attention") {
        pmp_.set_silent_until_attention((uint32_t)f.get("n", 1));
        return;
    }
    // A babble without "endless" is run immediately; an endless babble, like every other fault,
    // goes to the fault plan that the channel was built with.
    if (name == "pmp_babble" && !f.flag("endless")) {
        pmp_.babble((uint32_t)f.get("n", 1), now_us());
        return;
    }
    faults_.add(f);
}

// A reading moves from its value now toward `to` at `rate` per second.
void ControllerBar::heat(const Fault& f) {
    SensorRamps::Ramp r = SensorRamps::from_fault(f);
    r.start_us = now_us();
    if (r.set == "core") {
        // The reading as the driver converts the code, in tenths.
        r.from = ((double)monitor_.code(Sensor::temperature) * 503975 / 65536 - 273150) / 100;
    } else {
        PmpNodeConfig* node = pmp_.network().config().node(r.node);
        if (node == nullptr) {
            throw std::invalid_argument("heat: no such node");
        }
        const std::vector<PmpSensor>& sensors = r.set == "b" ? node->set_b : node->set_a;
        if (r.set == "fans") {
            // A fan or sensor beyond the array starts the ramp from 0.
            r.from = r.index < node->fans.size() ? node->fans[r.index] : 0;
        } else {
            r.from = r.index < sensors.size() ? sensors[r.index].value : 0;
        }
    }
    ramps_.add(r);
    // The ramp is applied right away so the reading starts moving; the caller already holds the
    // mutex.
    apply_ramps();
}

void ControllerBar::seu_text(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    seu_.push(text);
}

// These accessors each take the mutex, so a test never sees a register access half done.
std::vector<std::vector<uint8_t>> ControllerBar::pmp_endurance_reports(const std::vector<uint8_t>& node) {
    std::lock_guard<std::mutex> g(mutex_);
    return pmp_.network().endurance_reports(node);
}

void ControllerBar::clear(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.clear(name);
}

PmpChannel::Counters ControllerBar::pmp_counters() {
    std::lock_guard<std::mutex> g(mutex_);
    return pmp_.counters();
}

std::vector<uint8_t> ControllerBar::pmp_kv(const std::vector<uint8_t>& node, uint8_t key) {
    std::lock_guard<std::mutex> g(mutex_);
    return pmp_.network().kv(node, key);
}

void ControllerBar::pmp_set_kv(const std::vector<uint8_t>& node, uint8_t key, const std::vector<uint8_t>& value) {
    std::lock_guard<std::mutex> g(mutex_);
    PmpNodeConfig* n = pmp_.network().config().node(node);
    if (n == nullptr) {
        throw std::invalid_argument("no such management processor node");
    }
    n->kv[key] = value;
}

std::map<uint32_t, PmpIndicator> ControllerBar::pmp_indicators(const std::vector<uint8_t>& node) {
    std::lock_guard<std::mutex> g(mutex_);
    return pmp_.network().indicators(node);
}

std::vector<pmp::Frame> ControllerBar::pmp_frames_in() {
    std::lock_guard<std::mutex> g(mutex_);
    return {pmp_.frames_in().begin(), pmp_.frames_in().end()};
}

std::vector<pmp::Frame> ControllerBar::pmp_frames_out() {
    std::lock_guard<std::mutex> g(mutex_);
    return {pmp_.frames_out().begin(), pmp_.frames_out().end()};
}

uint64_t ControllerBar::memory_words_read() {
    std::lock_guard<std::mutex> g(mutex_);
    return memory_.words_read();
}

MicrocodeState ControllerBar::microcode() {
    std::lock_guard<std::mutex> g(mutex_);
    return microcode_.state();
}

// Checks the ECC engine's loaded state against the card memory.
EccLoadCheck ControllerBar::ecc_load_check() {
    std::lock_guard<std::mutex> g(mutex_);
    return ecc_.check(memory_);
}

void ControllerBar::memory_glitch(uint32_t address, uint32_t count) {
    std::lock_guard<std::mutex> g(mutex_);
    memory_.glitch(address, count);
}

std::vector<NandControl::Cycle> ControllerBar::nand_cycles() {
    std::lock_guard<std::mutex> g(mutex_);
    return nand_.cycles();
}

uint16_t ControllerBar::drp(uint32_t address) {
    std::lock_guard<std::mutex> g(mutex_);
    return nand_.drp(address);
}

uint32_t ControllerBar::nand_period_ps() {
    std::lock_guard<std::mutex> g(mutex_);
    return nand_.period_ps();
}

bool ControllerBar::nand_clock_locked() {
    std::lock_guard<std::mutex> g(mutex_);
    // Lock status depends on time, so it is evaluated at the current machine time.
    return nand_.locked(now_us());
}

uint8_t ControllerBar::die_timing_mode(uint32_t bank, uint32_t pad, uint32_t lun) {
    std::lock_guard<std::mutex> g(mutex_);
    return nand_.timing_mode(bank, pad, lun);
}

std::array<uint8_t, 32> ControllerBar::sni_calibration() {
    std::lock_guard<std::mutex> g(mutex_);
    return sni_;
}

uint32_t ControllerBar::sni_clears() {
    std::lock_guard<std::mutex> g(mutex_);
    return sni_clears_;
}

std::array<uint8_t, 4> ControllerBar::die_feature(uint32_t bank, uint32_t pad, uint8_t address, uint32_t lun) {
    std::lock_guard<std::mutex> g(mutex_);
    return nand_.feature(bank, pad, address, lun);
}

// Like an MMIO access, events raised by the new code are posted after the lock is released.
void ControllerBar::env_set(Sensor sensor, uint16_t code) {
    uint32_t raised = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        raised = monitor_.set(sensor, code);
    }
    post_environment(raised);
}

void ControllerBar::env_set_minmax(Sensor sensor, uint16_t min, uint16_t max) {
    std::lock_guard<std::mutex> g(mutex_);
    monitor_.set_minmax(sensor, min, max);
}

// Takes no lock and touches no bar state. The low byte is masked off and replaced by the event low
// byte, so bits 0x1FF post 0x100, and bits within the low byte alone post nothing.
void ControllerBar::env_raise(uint32_t bits) {
    post_environment(bits & ~0xFFu);
}

uint16_t ControllerBar::env_code(Sensor sensor) {
    std::lock_guard<std::mutex> g(mutex_);
    return monitor_.code(sensor);
}

}  // namespace sim::card
