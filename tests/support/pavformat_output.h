// What pav-format prints, as its tests compare it whole.
#pragma once

#include <cstdint>
#include <string>

// pav-format's standard output without its progress: each "\rpav-format: formatting, N%" it
// rewrites in place, and the line end after the last, are left out; its lines remain, whole.
inline std::string without_progress(const std::string& out) {
    std::string lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t figure = out.find('\r', at);
        if (figure == std::string::npos) {
            lines += out.substr(at);
            break;
        }
        lines += out.substr(at, figure - at);
        size_t next = out.find_first_of("\r\n", figure + 1);
        if (next == std::string::npos) {
            break;
        }
        at = out[next] == '\n' ? next + 1 : next;
    }
    return lines;
}

// The line that closes the attach of a sparse format on `device` larger than its room: the
// physical sectors its disk may map, `room`, and the margin past them.
inline std::string sparse_room_line(const std::string& device, uint64_t room, uint64_t margin) {
    return "pav-format: " + device + " is sparse over " + std::to_string(room) + " physical sectors, and " +
           std::to_string(margin) +
           " more once they are full, for a file system's repair (one that may need more: trim first, or copy the "
           "disk off and repair the copy)\n";
}
