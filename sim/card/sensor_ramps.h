// Readings that move on the machine clock: a sensor of a management-processor node (sets A and B,
// a fan) or the controller's own temperature, heated (or cooled) from its value now toward a
// target at a rate in units per second, so that a test or a user can make a card hot and watch
// the driver react (the `heat` fault: node=[..] set=a|b|fans|core index=i to=v rate=r, values in
// tenths of a degree for temperatures, mV for supplies, RPM for fans; rate 0 sets at once). A
// temperature goes from -273.0 to 230.0 degrees (the controller's code holds no more); the
// samples of a node's sets are unsigned on the wire, so a node's sensor below 0 degrees reads 0,
// while the controller's own temperature goes below zero. The SEU address text FIFO the
// controller reads one character at a time (CSR 0x1344) is here too.
//
// Not thread-safe: the controller side (controller.h) calls it under its mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/card/fault_plan.h"
#include "sim/card/pmp_network.h"

namespace sim::card {

class SensorRamps {
  public:
    struct Ramp {
        std::vector<uint8_t> node;
        std::string set;  // "a", "b", "fans" or "core"
        size_t index = 0;
        double from = 0;
        double to = 0;
        double rate = 0;  // units per second; 0: at once
        uint64_t start_us = 0;
    };

    // The ramp a `heat` fault asks for (node, set, index, target and rate; `from` and the start
    // are the caller's): throws std::invalid_argument naming the parameter and its value when it
    // is not one the reading takes.
    static Ramp from_fault(const Fault& fault);
    // A new ramp replaces one of the same reading.
    void add(Ramp ramp);
    bool empty() const { return ramps_.empty(); }
    // The value of each ramp at `now_us` written into the network's nodes; finished ramps go. The
    // controller's temperature (set "core") is returned in tenths when a ramp moved it
    // (`no_core` when none did).
    static constexpr int32_t no_core = INT32_MIN;
    int32_t apply(PmpConfig& config, uint64_t now_us);
    static double value_at(const Ramp& ramp, uint64_t now_us);

  private:
    std::vector<Ramp> ramps_;
};

// CSR 0x1344: bits 0-7 a character, bit 8 set when the FIFO is empty.
class SeuTextFifo {
  public:
    void push(const std::string& text) { chars_.insert(chars_.end(), text.begin(), text.end()); }
    uint32_t read() {
        if (chars_.empty()) {
            return 0x100;
        }
        uint8_t c = (uint8_t)chars_.front();
        chars_.pop_front();
        return c;
    }

  private:
    std::deque<char> chars_;
};

}  // namespace sim::card
