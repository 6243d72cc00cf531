// The control code and input length a user's program sends for a Linux-style request number:
// CTL_CODE(type letter, 0x800 + number, METHOD_NEITHER, direction bits as the access), the size
// field as the input length.
#pragma once

#include "driver/control/control_codes.h"
#include "driver/platform/os.h"

inline void pav_linux_to_ctl_code(ULONG number, ULONG* code, ULONG* input_length) {
    constexpr ULONG method_neither = 3;
    ULONG direction = number >> 30;
    ULONG type = number >> 8 & 0xFF;
    ULONG nr = number & 0xFF;
    *input_length = pav_ioctl_size(number);
    *code = type << 16 | direction << 14 | (nr + 0x800) << 2 | method_neither;
}
