// The interrupt lines' control surface, for the devices, the machine and tests: the line a
// function's pin is wired to, a function driving its pin, and what a line saw (interrupt.h
// describes the lines). The system's own code never includes this header.
#pragma once

#include <vector>

#include "sim/kernel/types.h"

namespace sim::kernel {

// The line of a function's interrupt pin `pin` (1 to 4) at device number `device`, and its
// vector. pci_interrupt_line(function) reads the plugged function's pin: 0 for none.
constexpr ULONG first_line = 16;
constexpr ULONG line_count = 4;
constexpr ULONG interrupt_line(ULONG device, ULONG pin) {
    return first_line + (device + pin - 1) % line_count;
}
constexpr ULONG line_vector(ULONG line) {
    return 0x30 + line;
}
ULONG pci_interrupt_line(PDEVICE_OBJECT physical_device_object);
// A function asserts (or deasserts) its pin `pin`, from any thread holding none of its own locks.
void pci_intx(PDEVICE_OBJECT physical_device_object, ULONG pin, bool asserted);
// What a line saw since boot: whether it is asserted now, its services, those no routine
// claimed, and per connection (oldest first, with its service context) its routine's calls and
// claims.
struct line_connection_record {
    PVOID context;
    ULONG calls;
    ULONG claims;
};
struct line_record {
    bool asserted;
    ULONG services;
    ULONG unclaimed;
    std::vector<line_connection_record> connections;
};
line_record line_state(ULONG line);

}  // namespace sim::kernel
