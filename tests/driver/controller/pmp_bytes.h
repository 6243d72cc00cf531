// PMP addresses and frames written as byte strings, as the PMP tests build them.
#pragma once

#include <algorithm>
#include <vector>

#include "driver/controller/pmp_frame.h"

namespace pmp_test {

using bytes = std::vector<UCHAR>;

// The address of the bytes `b`; a length above 8 is kept, its bytes are not.
inline pmp_address address_of(const bytes& b) {
    pmp_address a{};
    a.length = (UCHAR)b.size();
    std::copy(b.begin(), b.begin() + (long)std::min<size_t>(b.size(), sizeof a.bytes), a.bytes);
    return a;
}

}  // namespace pmp_test
