/*
 * Runs a bank's port bytes as a little-endian word stream of coded sequences and keeps the
 * per-bank state they change: features by bank, lane and address, written and selected vendor
 * registers, and configuration words. run() checks each sequence against the spec table, applies
 * its effect and collects the payloads of the answering codes. reset() and power_on() put the
 * features back to power-on values, from the raw reset port and at power-on.
 */
#include "sim/card/direct_commands.h"

#include <cstring>

#include "sim/card/card_state.h"

namespace sim::card {
namespace {

// One table row: a sequence is the code word, `args` argument words and, when `answers` is set, a
// terminator word.
struct code_spec {
    uint32_t code;
    unsigned args;
    bool answers;
};

// Codes absent here are rejected as unknown by run().
constexpr code_spec specs[] = {
    {0, 1, false},  {1, 1, false},  {2, 1, false},  {3, 1, false},  {4, 2, true},   {8, 4, false},
    {9, 1, true},   {10, 1, true},  {11, 0, true},  {17, 3, false}, {18, 2, false}, {19, 2, false},
    {21, 0, true},  {23, 1, false}, {25, 1, true},  {26, 0, true},  {29, 2, true},  {30, 1, true},
    {31, 4, true},  {32, 4, true},  {33, 1, true},
};

constexpr uint8_t raw_reset = 0xFF;

const code_spec* spec_of(uint32_t code) {
    for (const code_spec& s : specs) {
        if (s.code == code) {
            return &s;
        }
    }
    return nullptr;
}

// Bank in bits 48 and up, lane in bits 32-47, the full 32-bit address below; reset() takes this
// layout apart to match bank and lane.
uint64_t feature_key(unsigned bank, uint32_t lane, uint32_t address) {
    return (uint64_t)bank << 48 | (uint64_t)lane << 32 | address;
}

// A zero-filled block of `words` words: shorter input is padded with zeros, longer input is cut at
// words * 4 bytes.
std::vector<uint32_t> words_of(const uint8_t* bytes, size_t n, size_t words) {
    std::vector<uint32_t> w(words, 0);
    std::memcpy(w.data(), bytes, std::min(n, words * 4));
    return w;
}

// Only the low 8 bits of lane and target and the low 16 of the register are kept, so values
// differing above those bits share one entry.
uint64_t vendor_key(unsigned bank, uint32_t lane, uint32_t target, uint32_t reg) {
    return (uint64_t)bank << 56 | (uint64_t)(lane & 0xFF) << 48 | (uint64_t)(target & 0xFF) << 40 | (reg & 0xFFFF);
}

}  // namespace

// A written value wins; otherwise a lane set in the uncalibrated mask reads 0 and the others read
// the fixed table below.
uint8_t DirectCommands::vendor(unsigned bank, uint32_t lane, uint32_t target, uint32_t reg) const {
    auto it = vendor_.find(vendor_key(bank, lane, target, reg));
    if (it != vendor_.end()) {
        return (uint8_t)it->second;
    }
    if ((card_.config.controller.vendor_uncalibrated_lanes >> lane & 1) != 0) {
        return 0;
    }
    switch (reg) {
        case 0x4B: return 0x20;
        case 0x4E: return 0x81;
        case 0x50: return 0x5B;
        case 0x51: return 0x6A;
        case 0x67: return 0x60;
        case 0xCB: return 0x87;
        default: return 0;
    }
}

uint32_t DirectCommands::feature(unsigned bank, uint32_t lane, uint32_t address) const {
    // A stuck fault without a "lane" parameter matches every lane, since the default is the lane
    // asked; without "value" it reads 0xFF.
    for (const Fault& f : card_.faults.find_all("feature_stuck", {.bank = bank})) {
        if (f.get("lane", lane) == lane) {
            return (uint32_t)f.get("value", 0xFF);
        }
    }
    auto it = features_.find(feature_key(bank, lane, address));
    return it == features_.end() ? 0 : it->second;
}

std::vector<std::vector<uint32_t>> DirectCommands::run(unsigned bank, uint32_t lane_mask,
                                                       const std::vector<uint8_t>& port) {
    std::vector<std::vector<uint32_t>> answers;
    // The reset port is one byte 0xFF or the four bytes FF 00 00 00, the word 255 in little-endian
    // order.
    if ((port.size() == 1 && port[0] == raw_reset) || (port.size() == 4 && port[0] == raw_reset && port[1] == 0 &&
                                                       port[2] == 0 && port[3] == 0)) {
        reset(bank, lane_mask);
        return answers;
    }
    if (port.size() % 4 != 0) {
        card_.protocol_fault("command_language", 0x8000 + 396, (uint32_t)port.size(),
                             "bank port bytes not a whole number of words");
    }
    // Bytes beyond the last whole word are not read.
    std::vector<uint32_t> w(port.size() / 4);
    if (!w.empty()) {
        std::memcpy(w.data(), port.data(), w.size() * 4);
    }
    uint32_t lanes = card_.config.geometry.lanes;
    const ControllerIdentity& id = card_.config.controller;
    size_t i = 0;
    while (i < w.size()) {
        const code_spec* s = spec_of(w[i]);
        // For code 4 (two arguments, answering) this is 1 + 2 + 1 = 4 words.
        size_t needed = 1 + (s != nullptr ? s->args + (s->answers ? 1 : 0) : 0);
        if (s == nullptr || i + needed > w.size() ||
            (s->answers && w[i + needed - 1] != 239 && w[i + needed - 1] != 0xFFFFFFFF)) {
            card_.protocol_fault("command_language", 0x8000 + 396, w[i], "bank port: unknown code or broken sequence");
            // Sequences before this one keep their effects and their payloads are still returned.
            break;
        }
        const uint32_t* arg = &w[i + 1];
        std::vector<uint32_t> payload;
        switch (s->code) {
            case 3: bank_config_[bank & 7] = arg[0]; break;
            case 4:
                for (uint32_t lane = 0; lane < lanes; lane++) {
                    if ((lane_mask >> lane & 1) != 0) {
                        features_[feature_key(bank, lane, arg[0])] = arg[1];
                    }
                }
                break;
            case 9:
                // Four groups of 32 bytes: byte i of group g is byte g of lane i's feature.
                payload.assign(32, 0);
                for (uint32_t g = 0; g < 4; g++) {
                    for (uint32_t lane = 0; lane < lanes && lane < 32; lane++) {
                        uint32_t byte = feature(bank, lane, arg[0]) >> (8 * g) & 0xFF;
                        payload[8 * g + lane / 4] |= byte << (8 * (lane % 4));
                    }
                }
                break;
            case 10: card_.inspector.counters.binary_flag[bank & 7] = arg[0]; break;
            case 11: payload = {read_ticks_.load(std::memory_order_relaxed)}; break;
            case 21: payload = words_of(id.nand_parameters.data(), id.nand_parameters.size(), 16); break;
            case 26: payload = words_of(id.nand_ident.data(), id.nand_ident.size(), 8); break;
            case 29:
                // One byte per lane, rounded up: 30 lanes give 8 words.
                payload.assign((lanes + 3) / 4, 0);
                for (uint32_t lane = 0; lane < lanes && lane < 32; lane++) {
                    if ((lane_mask >> lane & 1) != 0 && vendor_selected_.count((uint64_t)bank << 32 | arg[1]) != 0) {
                        payload[lane / 4] |= (uint32_t)vendor(bank, lane, arg[1], arg[0]) << (8 * (lane % 4));
                    }
                }
                break;
            case 30: vendor_selected_[(uint64_t)bank << 32 | arg[0]] = true; break;
            case 33:
                card_.inspector.counters.eq_training[bank & 7] = arg[0];
                card_.inspector.counters.eq_trainings[bank & 7]++;
                break;
            case 31:
            case 32:
                for (uint32_t lane = 0; lane < lanes && lane < 32; lane++) {
                    if ((lane_mask >> lane & 1) != 0) {
                        vendor_[vendor_key(bank, lane, arg[3], arg[0])] =
                            (uint16_t)(s->code == 31 ? arg[1] & 0xFF : arg[1] & 0xFFFF);
                    }
                }
                break;
            default: break;
        }
        // Counts every accepted sequence, answering or not.
        card_.inspector.counters.direct_sequences++;
        if (s->answers) {
            // Codes that answer without data add an empty payload, so the answers stay in step
            // with the terminated sequences.
            answers.push_back(std::move(payload));
        }
        i += needed;
    }
    return answers;
}

void DirectCommands::reset(unsigned bank, uint32_t lane_mask) {
    for (auto it = features_.begin(); it != features_.end();) {
        uint32_t lane = (uint32_t)(it->first >> 32 & 0xFFFF);
        // Only features are erased; vendor registers and target selections stay as they were.
        if (it->first >> 48 == bank && lane < 32 && (lane_mask >> lane & 1) != 0) {
            it = features_.erase(it);
        } else {
            ++it;
        }
    }
    card_.inspector.counters.bank_resets[bank & 7]++;
}

void DirectCommands::power_on() {
    card_.inspector.counters.binary_flag = {};
    bank_config_ = {};
    features_.clear();
    vendor_selected_.clear();
}

}  // namespace sim::card
