/*
 * Validates `heat` faults into ramps, keeps at most one ramp per (node, set, index) reading, and
 * on each apply writes every ramp's current value into the node configuration. from_fault checks
 * the parameters, add replaces an older ramp of the same reading, and apply computes values
 * through value_at. A "core" ramp is returned to the caller instead of written, and ramps that
 * have reached their target are removed after being written.
 */
#include "sim/card/sensor_ramps.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim::card {

namespace {

// What a reading takes: temperatures in tenths of a degree, supplies in mV, fans in RPM.
constexpr int64_t coldest = -2730;
constexpr int64_t hottest = 2300;
constexpr int64_t most_units = 1000000;  // mV or RPM
constexpr int64_t fastest = 1000000;     // units a second
// A node's sample answer holds 25 samples (128 bytes of 5-byte records).
constexpr uint64_t most_samples = 25;

}  // namespace

// Leaves `from` and `start_us` at zero. Index is bounded only for node sets, so a "core" ramp
// takes any index.
SensorRamps::Ramp SensorRamps::from_fault(const Fault& f) {
    auto refuse = [](const std::string& what) { throw std::invalid_argument("heat: " + what); };
    Ramp r;
    auto set = f.words.find("set");
    r.set = set != f.words.end() ? set->second : "a";
    if (r.set != "a" && r.set != "b" && r.set != "fans" && r.set != "core") {
        refuse("set=" + r.set + " is not a, b, fans or core");
    }
    if (r.set != "core" && !f.flag("node")) {
        refuse("node=[..] names no node");
    }
    r.node.assign(f.list.begin(), f.list.end());
    r.index = f.get("index", 0);
    if (r.set != "core" && r.index >= most_samples) {
        refuse("index=" + std::to_string(r.index) + " is past a node's " + std::to_string(most_samples) + " samples");
    }
    if (!f.has("to")) {
        refuse("to= is needed");
    }
    const int64_t to = f.get_signed("to", 0);
    const bool temperature = r.set == "a" || r.set == "core";
    const int64_t least = temperature ? coldest : 0;
    const int64_t most = temperature ? hottest : most_units;
    if (to < least || to > most) {
        refuse("to=" + std::to_string(to) + " is not from " + std::to_string(least) + " to " + std::to_string(most) +
               (temperature ? " (tenths of a degree)" : r.set == "b" ? " (mV)" : " (RPM)"));
    }
    r.to = (double)to;
    // Rate is read unsigned, so a negative rate is not possible here; 0 means the target is set at
    // once.
    const uint64_t rate = f.get("rate", 0);
    if (rate > (uint64_t)fastest) {
        refuse("rate=" + std::to_string(rate) + " is not from 0 to " + std::to_string(fastest));
    }
    r.rate = (double)rate;
    return r;
}

// Equality on all three keys means a ramp on another index or set of the same node is kept
// alongside.
void SensorRamps::add(Ramp ramp) {
    ramps_.erase(std::remove_if(ramps_.begin(), ramps_.end(),
                                [&](const Ramp& r) {
                                    return r.node == ramp.node && r.set == ramp.set && r.index == ramp.index;
                                }),
                 ramps_.end());
    ramps_.push_back(std::move(ramp));
}

double SensorRamps::value_at(const Ramp& ramp, uint64_t now_us) {
    if (ramp.rate <= 0) {
        return ramp.to;
    }
    // The min clamps a start in the future to zero elapsed time. Example: from 250 to 800 at rate
    // 100, 2 s after start, moved is 200, giving 450; from 5.5 s on it returns 800.
    double moved = ramp.rate * (double)(now_us - std::min(now_us, ramp.start_us)) / 1e6;
    double distance = std::fabs(ramp.to - ramp.from);
    if (moved >= distance) {
        return ramp.to;
    }
    return ramp.to > ramp.from ? ramp.from + moved : ramp.from - moved;
}

int32_t SensorRamps::apply(PmpConfig& config, uint64_t now_us) {
    int32_t core = no_core;
    for (const Ramp& r : ramps_) {
        const double at = value_at(r, now_us);
        if (r.set == "core") {
            // When several core ramps exist (different node lists), the last one in the vector
            // wins.
            core = (int32_t)std::lround(at);
            continue;
        }
        // A node's samples are unsigned: below zero a sensor reads 0.
        uint32_t value = (uint32_t)std::lround(std::max(0.0, at));
        PmpNodeConfig* node = config.node(r.node);
        // A ramp naming an absent node writes nothing but stays until its time runs out.
        if (node == nullptr) {
            continue;
        }
        if (r.set == "fans") {
            // Grows the vector only, never shrinks it; entries before the index are zero-filled.
            node->fans.resize(std::max(node->fans.size(), r.index + 1));
            node->fans[r.index] = value;
        } else {
            std::vector<PmpSensor>& sensors = r.set == "b" ? node->set_b : node->set_a;
            sensors.resize(std::max(sensors.size(), r.index + 1));
            sensors[r.index].value = value;
        }
    }
    // Exact comparison holds because value_at returns `ramp.to` itself once finished; a rate-0
    // ramp goes after its first apply.
    ramps_.erase(std::remove_if(ramps_.begin(), ramps_.end(),
                                [&](const Ramp& r) { return value_at(r, now_us) == r.to; }),
                 ramps_.end());
    return core;
}

}  // namespace sim::card
