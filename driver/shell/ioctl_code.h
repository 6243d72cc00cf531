// The control code of a card request and the Linux-style ioctl number it carries. A code is
// CTL_CODE(type, 0x800 + number, METHOD_NEITHER, access); the number is
// direction << 30 | size << 16 | type letter << 8 | number, the size being the request's input
// length.
#pragma once

#include "driver/control/control_codes.h"
#include "driver/platform/os.h"

// The Linux number of a code sent with `input_length` bytes; false when the pair cannot carry
// one (an input of 0x4000 bytes or more would spill into the direction bits, a function below
// 0x800 into every bit).
inline bool pav_ctl_code_to_linux(ULONG code, ULONG input_length, ULONG* number) {
    ULONG function = code >> 2 & 0xFFF;
    if (input_length >= 0x4000 || function < 0x800) {
        return false;
    }
    *number = ((code & 0xFFFFC000u) | input_length) << 16 | (function - 0x800) | (code >> 8 & 0xFFFF00u);
    return true;
}
