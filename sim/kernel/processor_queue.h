// Internal to the stand-in: each processor's pending interrupts and queued DPCs, and the one
// thread of the processor that runs them. As on a processor, a pending interrupt's service
// routine runs first, at its device IRQL, and the DPCs it queued for the processor then run on
// the same thread at DISPATCH_LEVEL, in their order: no thread switch between an interrupt and
// its DPC, and one thing at a time at DISPATCH_LEVEL or above on a processor.
#pragma once

#include <cstdint>

#include "sim/kernel/irql.h"
#include "sim/kernel/types.h"

namespace sim::kernel {

struct pending_interrupt {
    void (*service)(void* context);  // runs on the target processor's thread
    void* context;
    ULONG processor;                 // the target
    bool queued = false;             // waiting on the target's queue; that queue's mutex guards it
};

// Queues the interrupt on its target processor, unless it already waits there: a message
// signalled again before its service is serviced once. Any thread.
//
// An interrupt that a thread's own register access caused (the device did its work at once,
// as a card does on a doorbell), for a processor that has nothing pending or running, is run by
// that thread rather than by the processor's thread, which is not woken: as on a processor, the
// interrupt and its DPCs then cost no thread switch. The thread takes the processor (it runs as
// that processor, one thing at a time, its interrupts and then its DPCs in their order, until the
// processor has nothing left) as soon as it holds no spin lock: at the end of the access when
// its IRQL is below DISPATCH_LEVEL, else when it lowers its IRQL below DISPATCH_LEVEL. Until
// then the processor waits for it; a thread that would wait for anything meanwhile (a stall, a
// contended spin lock, a wait, another register access at DISPATCH_LEVEL or above, a bug check,
// its end) hands the processor back to the processor's thread first.
void request_interrupt(pending_interrupt* interrupt);
// Takes the interrupt off its processor's queue and returns once its service routine does not
// run there. Not from the processor's own thread.
void withdraw_interrupt(pending_interrupt* interrupt);
// Service routines waiting or running on any processor.
ULONG pending_interrupts();

// Processors (a bit per index below 64) whose pending work the calling thread took on, the work
// devices left for it, and the depth of its register accesses.
extern constinit thread_local uint64_t owed_processors;
extern constinit thread_local int deferred_device_work;
extern constinit thread_local int register_accesses;
inline bool owes_work() {
    return owed_processors != 0 || deferred_device_work != 0;
}
// Runs the devices' and processors' work the thread took on. Only where the thread holds no spin
// lock.
void run_owed_interrupts();
// Gives that work back: the processors' to their own threads, the devices' to the devices.
void hand_over_owed_interrupts();

// Around a register access (the stand-in's READ_/WRITE_REGISTER_*).
void register_access_hand_over();
inline void register_access_begin() {
    if (owes_work() && current_irql >= DISPATCH_LEVEL) {
        register_access_hand_over();
    }
    register_accesses++;
}
inline void register_access_end() {
    register_accesses--;
    if (owes_work() && current_irql < DISPATCH_LEVEL && register_accesses == 0) {
        run_owed_interrupts();
    }
}

}  // namespace sim::kernel
