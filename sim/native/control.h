// The Native API stand-in's control surface, for the machine and for tests: where the control
// devices are, the keyboards and their keys, the screen, the recorded calls, failures on demand,
// and running a program. A native program never includes this header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/native/native.h"

namespace sim::machine {
class Machine;
}

namespace sim::native {

// Where "\DosDevices\..." opens and device-control requests go when no machine is given: a
// test's devices. open() answers a status and, on success, a value the other two calls get.
class Devices {
  public:
    virtual ~Devices() = default;
    virtual NTSTATUS open(const std::string& name, void** device) = 0;
    // Synchronous: the request's status and its information count.
    virtual NTSTATUS control(void* device, ULONG code, void* buffer, ULONG input_length, ULONG output_length,
                             ULONG_PTR* information) = 0;
    virtual void close(void* device) = 0;
};

// Clears every setting below (keys, keyboards, screen, records, failures); the device route stays.
void reset();
// The control devices of a machine in this process (its I/O manager), or a test's devices.
void use_machine(sim::machine::Machine* machine);
void use_devices(Devices* devices);

// Keyboards: "\Device\KeyboardClassN" opens for N below `present`. A key is pressed on keyboard
// `keyboard` when the machine clock has run `after_ms` milliseconds from this call (0: waiting
// at once); each press gives one record with that make code.
void set_keyboards(ULONG present);
void press_key(USHORT make_code, uint64_t after_ms = 0, ULONG keyboard = 0);
// Reads issued on the keyboards so far (all of them, completed or not).
uint64_t keyboard_reads();

// The screen: everything NtDisplayString showed, in UTF-8, "\r" kept; also written to `echo` as
// it comes when one is given.
std::string screen();
void set_screen_echo(FILE* echo);

// Recorded calls, in order, as text: "execution-state 0x80000003", "boot-good 1",
// "privilege 19 on", "shutdown reboot", "exit 0".
std::vector<std::string> calls();
bool reboot_requested();

// Failures on demand.
struct failures {
    bool heap = false;             // RtlCreateHeap answers null
    int allocation = 0;            // the n-th RtlAllocateHeap from now answers null (0: none)
    bool thread = false;           // RtlCreateUserThread fails
    bool token = false;            // NtOpenProcessToken fails
    bool privilege = false;        // NtAdjustPrivilegesToken fails
    bool shutdown = false;         // NtShutdownSystem fails
};
void set_failures(const failures& f);

// Runs a program's entry on this thread until it returns or ends its process, then waits for
// every thread it started: its exit status (0 when the entry returned).
NTSTATUS run_program(const std::function<void()>& entry);

}  // namespace sim::native
