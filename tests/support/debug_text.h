// What the driver and the stand-in printed to the debugger, as the tests look for it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/control.h"

// A printed line that is `text` whole (its newline included).
inline bool has_line(const std::string& text) {
    auto lines = sim::kernel::debug_texts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A printed line that holds `part`.
inline bool has_text(const std::string& part) {
    for (const std::string& line : sim::kernel::debug_texts()) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
