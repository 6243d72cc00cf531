// What bolverin shows on the boot screen, as its tests read it back.
#pragma once

#include <string>
#include <vector>

// The percentages bolverin showed before "%-[" + `card`, in order.
inline std::vector<int> percentages_for(const std::string& screen, const std::string& card) {
    std::vector<int> shown;
    const std::string mark = "%-[" + card;
    for (size_t at = screen.find(mark); at != std::string::npos; at = screen.find(mark, at + 1)) {
        size_t begin = at;
        while (begin > 0 && screen[begin - 1] >= '0' && screen[begin - 1] <= '9') {
            begin--;
        }
        if (begin < at) {
            shown.push_back(std::stoi(screen.substr(begin, at - begin)));
        }
    }
    return shown;
}
