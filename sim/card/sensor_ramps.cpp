#include "sim/card/sensor_ramps.h"

#include <algorithm>
#include <cmath>

namespace sim::card {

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
    double moved = ramp.rate * (double)(now_us - std::min(now_us, ramp.start_us)) / 1e6;
    double distance = std::fabs(ramp.to - ramp.from);
    if (moved >= distance) {
        return ramp.to;
    }
    return ramp.to > ramp.from ? ramp.from + moved : ramp.from - moved;
}

int32_t SensorRamps::apply(PmpConfig& config, uint64_t now_us) {
    int32_t core = -1000;
    for (const Ramp& r : ramps_) {
        uint32_t value = (uint32_t)std::lround(std::max(0.0, value_at(r, now_us)));
        if (r.set == "core") {
            core = (int32_t)value;
            continue;
        }
        PmpNodeConfig* node = config.node(r.node);
        if (node == nullptr) {
            continue;
        }
        if (r.set == "fans") {
            node->fans.resize(std::max(node->fans.size(), r.index + 1));
            node->fans[r.index] = value;
        } else {
            std::vector<PmpSensor>& sensors = r.set == "b" ? node->set_b : node->set_a;
            sensors.resize(std::max(sensors.size(), r.index + 1));
            sensors[r.index].value = value;
        }
    }
    ramps_.erase(std::remove_if(ramps_.begin(), ramps_.end(),
                                [&](const Ramp& r) { return value_at(r, now_us) == r.to; }),
                 ramps_.end());
    return core;
}

}  // namespace sim::card
