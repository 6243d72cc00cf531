// What tests see of the card's inside: counters, the protocol faults and stray DMAs it detected,
// the entries it replayed and the words it wrote. Card returns copies taken under its mutex
// (card.h); the Inspector below is the card's own record of them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace sim::card {

constexpr unsigned max_rings = 16;

struct CardCounters {
    uint64_t doorbells = 0;          // doorbell writes accepted
    uint64_t doorbells_fetched = 0;
    uint64_t entries_fetched = 0;
    uint64_t entries_replayed = 0;
    std::array<uint64_t, max_rings> words = {};         // completion words written, per ring
    std::array<uint64_t, max_rings> msix_signals = {};  // messages presented, per vector
    std::array<uint64_t, max_rings> line_requests = {};  // signals that went to the line, per ring
    std::array<uint64_t, max_rings> line_clears = {};    // requests the host's control word cleared
    std::map<uint32_t, uint64_t> records;  // records written, by the low byte of their first word
    uint64_t acknowledges = 0;
    uint64_t retriggers = 0;
    uint64_t programs = 0;
    uint64_t reads = 0;
    uint64_t erases = 0;
    uint64_t packets_programmed = 0;
    uint64_t events_posted = 0;
    uint64_t events_masked = 0;
    uint64_t unaligned_dma = 0;
    uint64_t upset_acknowledges = 0;
    uint64_t direct_sequences = 0;
    std::array<uint64_t, 8> bank_resets = {};      // raw NAND resets through a bank's port
    std::array<uint32_t, 8> eq_training = {};      // the last equalization training word per bank
    std::array<uint64_t, 8> eq_trainings = {};     // trainings per bank
    std::array<uint32_t, 8> binary_flag = {};      // the last binary flag (port code 10) per bank
    uint64_t readbacks = 0;
    uint64_t power_cuts = 0;
    uint64_t rows_flushed = 0;  // rows the power-loss routine (or 5020) programmed
};

// A violation of the protocol by the host, detected by the card (never injected). `ring_index`
// is the command-ring index of the entry being replayed, or 0xFFFFFFFF for an MMIO access.
struct ProtocolFault {
    std::string code;
    uint32_t ring_index = 0;
    uint32_t reg = 0;
    uint32_t value = 0;
    std::string text;
};

// A DMA to or from an address the host had not made reachable.
struct StrayDma {
    uint64_t address = 0;
    uint64_t length = 0;
    bool to_host = false;
    std::string context;
};

// What waits in the channel (normal while the host is between commands; at the end of a
// host's work, data the host sent and the card could not place).
struct ChannelState {
    uint64_t port_a_source_bytes = 0;   // descriptor bytes no port A command took yet
    uint64_t port_a_waiting_commands = 0;  // port A commands waiting for source bytes
    uint64_t unplaced_bytes = 0;        // stream bytes no row took yet
    uint64_t rows = 0;                  // rows in page buffers
    bool read_sequence_open = false;
};

struct TracedEntry {
    uint32_t ring_index = 0;
    uint32_t reg = 0;
    uint32_t value = 0;
    uint64_t time = 0;  // machine time, 100 ns units
};

class Inspector {
  public:
    static constexpr size_t trace_size = 4096;
    static constexpr size_t log_words = 1 << 16;  // the completion log keeps each ring's last words

    CardCounters counters;
    std::vector<ProtocolFault> protocol_faults;
    std::vector<StrayDma> stray_dma;

    // The trace is a ring of trace_size entries, `traced_` the count ever taken: an entry costs
    // no allocation.
    void trace(uint32_t ring_index, uint32_t reg, uint32_t value, uint64_t time) {
        if (trace_.size() < trace_size) {
            trace_.push_back({ring_index, reg, value, time});
        } else {
            trace_[traced_ % trace_size] = {ring_index, reg, value, time};
        }
        traced_++;
    }
    // Each ring's log is a ring of log_words as well.
    void log_word(unsigned ring, uint32_t word) {
        auto& log = logs_[ring];
        if (log.size() < log_words) {
            log.push_back(word);
        } else {
            log[logged_[ring] % log_words] = word;
        }
        logged_[ring]++;
    }
    std::vector<TracedEntry> entry_trace() const { return oldest_first(trace_, traced_); }
    std::vector<uint32_t> completion_log(unsigned ring) const {
        return ring < max_rings ? oldest_first(logs_[ring], logged_[ring]) : std::vector<uint32_t>();
    }

  private:
    // A ring that has wrapped starts at its oldest entry: the next one to be overwritten.
    template <typename T>
    static std::vector<T> oldest_first(const std::vector<T>& ring, uint64_t taken) {
        std::vector<T> out(ring.size());
        size_t start = taken > ring.size() ? taken % ring.size() : 0;
        for (size_t i = 0; i < ring.size(); i++) {
            out[i] = ring[(start + i) % ring.size()];
        }
        return out;
    }

    std::vector<TracedEntry> trace_;
    uint64_t traced_ = 0;
    std::array<std::vector<uint32_t>, max_rings> logs_;
    std::array<uint64_t, max_rings> logged_{};
};

}  // namespace sim::card
