// Message-signalled and line-based interrupts: connections, the vector table and the lines. A
// message's service routine, or a line's chain of them, runs on its target processor's thread
// (processor_queue.h), before the DPCs it queues there.

#include "sim/kernel/interrupt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "sim/kernel/bugcheck.h"
#include "sim/kernel/control.h"
#include "sim/kernel/interrupt_control.h"
#include "sim/kernel/mmio_control.h"
#include "sim/kernel/irql.h"
#include "sim/kernel/machine_parts.h"
#include "sim/kernel/pci_bus.h"
#include "sim/kernel/processor_queue.h"
#include "sim/kernel/processors.h"
#include "sim/kernel/thread_state.h"

struct KINTERRUPT {
    ULONG message;
    ULONG vector;
    ULONG processor;
    KIRQL irql;
    KIRQL synchronize_irql;
    KSPIN_LOCK own_lock;
    PKSPIN_LOCK lock;
    PKMESSAGE_SERVICE_ROUTINE routine;
    PVOID context;
    sim::kernel::pending_interrupt pending;  // its place on its processor's queue (a message's)
    // A line's connection: its function, its line and its routine's calls and claims.
    PDEVICE_OBJECT physical_device_object;
    ULONG line;
    PKSERVICE_ROUTINE line_routine;
    std::atomic<ULONG> calls;
    std::atomic<ULONG> claims;
};

namespace sim::kernel {
namespace {

constexpr ULONG first_vector = 0x60;
constexpr UCHAR msix_capability_id = 0x11;

struct connection {
    PDEVICE_OBJECT physical_device_object;
    std::vector<KINTERRUPT*> interrupts;
    PIO_INTERRUPT_MESSAGE_INFO table;
};

// A level-sensitive line: the functions' pins that assert it, its chain of connections and its
// place on its processor's queue. Made when first used, kept until the next boot.
struct line {
    std::set<std::pair<PDEVICE_OBJECT, ULONG>> asserting;  // function and pin
    std::vector<KINTERRUPT*> chain;
    pending_interrupt pending;
    bool placed = false;  // its processor chosen, by its first connection
    ULONG services = 0;
    ULONG unclaimed = 0;
    ULONG storm = 0;  // services in a row that no routine claimed
};

// Unclaimed services in a row of a line that stays asserted before the machine stops, as the
// kernel's storm detection stops it. A device's write that takes its request off the line may
// still be on its way when the line is looked at again: a few unclaimed services are normal.
constexpr ULONG storm_services = 10000;

// Lock order: table_mutex before a processor's queue.
std::mutex table_mutex;
std::map<ULONG, KINTERRUPT*> vectors;
std::vector<connection*> connections;
std::map<std::pair<PDEVICE_OBJECT, ULONG>, ULONG> targets;
ULONG next_vector = first_vector;
std::atomic<ULONG> strays{0};
std::atomic<ULONG> unclaimed{0};
// Owned here: a line outlives its connections (a device may drive its pin with none), and the
// map's end at the program's exit frees it.
std::map<ULONG, std::unique_ptr<line>> lines;

void service_line(void* context);

// On the target processor's thread.
void service_message(void* context) {
    auto* interrupt = (KINTERRUPT*)context;
    thread_state& t = current_thread();
    t.irql = interrupt->synchronize_irql;
    KeAcquireSpinLockAtDpcLevel(interrupt->lock);
    BOOLEAN claimed = interrupt->routine(interrupt, interrupt->context, interrupt->message);
    if (t.irql != interrupt->synchronize_irql) {
        std::fprintf(stderr, "sim: interrupt service routine %p returned at IRQL %u\n", (void*)interrupt->routine,
                     t.irql);
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)interrupt->routine, t.irql, interrupt->synchronize_irql, 0);
    }
    KeReleaseSpinLockFromDpcLevel(interrupt->lock);
    if (!claimed) {
        unclaimed++;
    }
}

line* line_of(ULONG number) {
    auto it = lines.find(number);
    if (it != lines.end()) {
        return it->second.get();
    }
    auto made = std::make_unique<line>();
    line* l = made.get();
    l->pending.service = service_line;
    l->pending.context = l;
    lines[number] = std::move(made);
    return l;
}

// On the line's processor's thread: the chain's routines in order until one claims. The chain
// is copied, so that routines run without the table's lock (they reach their devices, which
// drive their pins); a connection leaves the chain before its disconnection waits for the
// service to end.
void service_line(void* context) {
    auto* l = (line*)context;
    std::vector<KINTERRUPT*> chain;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        chain = l->chain;
        l->services++;
    }
    thread_state& t = current_thread();
    bool claimed = false;
    for (KINTERRUPT* interrupt : chain) {
        t.irql = interrupt->synchronize_irql;
        KeAcquireSpinLockAtDpcLevel(interrupt->lock);
        claimed = interrupt->line_routine(interrupt, interrupt->context) != FALSE;
        if (t.irql != interrupt->synchronize_irql) {
            std::fprintf(stderr, "sim: interrupt service routine %p returned at IRQL %u\n",
                         (void*)interrupt->line_routine, t.irql);
            KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)interrupt->line_routine, t.irql,
                         interrupt->synchronize_irql, 0);
        }
        KeReleaseSpinLockFromDpcLevel(interrupt->lock);
        interrupt->calls++;
        if (claimed) {
            interrupt->claims++;
            break;
        }
    }
    KINTERRUPT* first = nullptr;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        l->storm = claimed ? 0 : l->storm + 1;
        if (!claimed) {
            l->unclaimed++;
        }
        bool asserted = !l->asserting.empty() && !l->chain.empty();
        if (asserted && l->storm < storm_services) {
            request_interrupt(&l->pending);  // a level interrupt comes back while it is asserted
        }
        first = asserted && l->storm >= storm_services ? l->chain.front() : nullptr;
    }
    if (first != nullptr) {
        std::fprintf(stderr, "sim: line %lu stays asserted and no service routine claims it\n",
                     (unsigned long)first->line);
        KeBugCheckEx(HARDWARE_INTERRUPT_STORM, (ULONG_PTR)first->line_routine, (ULONG_PTR)first->context,
                     (ULONG_PTR)first, 1);
    }
}

struct pci_location {
    ULONG bus, device, function;
    ULONG read(ULONG offset, ULONG size) const { return pci_config_read(bus, device, function, offset, size); }
    void write(ULONG offset, ULONG size, ULONG value) const {
        pci_config_write(bus, device, function, offset, size, value);
    }
};

// Offset of the function's MSI-X capability; 0 when it has none.
ULONG find_msix(const pci_location& f) {
    if ((f.read(0x06, 2) & 0x10) == 0) {
        return 0;
    }
    ULONG at = f.read(0x34, 1) & 0xFC;
    for (int hops = 0; at >= 0x40 && hops < 48; hops++) {
        if (f.read(at, 1) == msix_capability_id) {
            return at;
        }
        at = f.read(at + 1, 1) & 0xFC;
    }
    return 0;
}

// Physical address of the memory BAR `index`; 0 when it has none.
uint64_t bar_address(const pci_location& f, ULONG index) {
    ULONG low = f.read(0x10 + 4 * index, 4);
    if ((low & 1) != 0) {
        return 0;
    }
    uint64_t address = low & ~0xFu;
    if ((low >> 1 & 3) == 2 && index < 5) {
        address |= (uint64_t)f.read(0x14 + 4 * index, 4) << 32;
    }
    return address;
}

// The line of a plugged function's interrupt pin: 0 for a function that has none.
ULONG line_of_function(const pci_location& f) {
    ULONG pin = f.read(0x3D, 1);
    return pin >= 1 && pin <= 4 ? interrupt_line(f.device, pin) : 0;
}

NTSTATUS connect_line(IO_CONNECT_INTERRUPT_LINE_BASED_PARAMETERS& m) {
    pci_location f{};
    if (m.ServiceRoutine == nullptr || m.InterruptObject == nullptr ||
        !pci_location_of(m.PhysicalDeviceObject, &f.bus, &f.device, &f.function)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG number = line_of_function(f);
    if (number == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    auto* interrupt = new KINTERRUPT{};
    interrupt->vector = line_vector(number);
    interrupt->irql = SIM_DEVICE_LEVEL;
    interrupt->synchronize_irql = m.SynchronizeIrql > SIM_DEVICE_LEVEL ? m.SynchronizeIrql : (KIRQL)SIM_DEVICE_LEVEL;
    interrupt->lock = m.SpinLock != nullptr ? m.SpinLock : &interrupt->own_lock;
    interrupt->line_routine = m.ServiceRoutine;
    interrupt->context = m.ServiceContext;
    interrupt->physical_device_object = m.PhysicalDeviceObject;
    interrupt->line = number;
    std::lock_guard<std::mutex> g(table_mutex);
    line* l = line_of(number);
    for (KINTERRUPT* other : l->chain) {
        if (other->physical_device_object == m.PhysicalDeviceObject) {
            delete interrupt;
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    if (!l->placed) {  // once: a disconnection may still be taking the line off its processor
        auto target = targets.find({m.PhysicalDeviceObject, 0});
        l->pending.processor = target != targets.end() ? target->second : 0;
        l->placed = true;
    }
    interrupt->processor = l->pending.processor;
    l->chain.push_back(interrupt);
    if (!l->asserting.empty()) {
        request_interrupt(&l->pending);  // a line asserted before its first connection
    }
    *m.InterruptObject = interrupt;
    return STATUS_SUCCESS;
}

void disconnect_line(KINTERRUPT* interrupt) {
    line* l = nullptr;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        auto it = lines.find(interrupt->line);
        if (it != lines.end()) {
            auto& chain = it->second->chain;
            auto at = std::find(chain.begin(), chain.end(), interrupt);
            if (at != chain.end()) {
                chain.erase(at);
                l = it->second.get();
            }
        }
    }
    if (l == nullptr) {
        KeBugCheckEx(SIM_ASSERTION_FAILURE, (ULONG_PTR)interrupt, 1, 0, 0);
    }
    // A service that took the chain before the connection left it ends first; the line's other
    // connections are then served again if it is still asserted.
    withdraw_interrupt(&l->pending);
    {
        std::lock_guard<std::mutex> g(table_mutex);
        if (!l->chain.empty() && !l->asserting.empty()) {
            request_interrupt(&l->pending);
        }
    }
    delete interrupt;
}

}  // namespace

ULONG pci_interrupt_line(PDEVICE_OBJECT physical_device_object) {
    pci_location f{};
    if (!pci_location_of(physical_device_object, &f.bus, &f.device, &f.function)) {
        return 0;
    }
    return line_of_function(f);
}

void pci_intx(PDEVICE_OBJECT physical_device_object, ULONG pin, bool asserted) {
    pci_location f{};
    if (pin < 1 || pin > 4 || !pci_location_of(physical_device_object, &f.bus, &f.device, &f.function)) {
        return;
    }
    std::lock_guard<std::mutex> g(table_mutex);
    line* l = line_of(interrupt_line(f.device, pin));
    bool was = !l->asserting.empty();
    if (asserted) {
        l->asserting.insert({physical_device_object, pin});
    } else {
        l->asserting.erase({physical_device_object, pin});
    }
    if (!was && asserted && !l->chain.empty()) {
        request_interrupt(&l->pending);
    }
}

line_record line_state(ULONG number) {
    std::lock_guard<std::mutex> g(table_mutex);
    line_record r{};
    auto it = lines.find(number);
    if (it == lines.end()) {
        return r;
    }
    const line* l = it->second.get();
    r.asserted = !l->asserting.empty();
    r.services = l->services;
    r.unclaimed = l->unclaimed;
    for (const KINTERRUPT* interrupt : l->chain) {
        r.connections.push_back({interrupt->context, interrupt->calls.load(), interrupt->claims.load()});
    }
    return r;
}

void msi_deliver(uint64_t address, ULONG data) {
    std::lock_guard<std::mutex> g(table_mutex);
    auto it = vectors.find(data);
    if (it == vectors.end() || address != (msi_address_base | (uint64_t)it->second->processor << 12)) {
        strays++;
        return;
    }
    request_interrupt(&it->second->pending);
}

void msi_set_target(PDEVICE_OBJECT physical_device_object, ULONG message, ULONG processor) {
    std::lock_guard<std::mutex> g(table_mutex);
    targets[{physical_device_object, message}] = processor;
}

ULONG msi_stray_messages() {
    return strays;
}

ULONG msi_unclaimed_interrupts() {
    return unclaimed;
}

ULONG queued_interrupts() {
    return pending_interrupts();
}

namespace parts {
void reset_interrupts() {
    std::lock_guard<std::mutex> g(table_mutex);
    targets.clear();
    strays = 0;
    unclaimed = 0;
    for (auto it = lines.begin(); it != lines.end();) {
        if (it->second->chain.empty()) {  // a connection left behind keeps its line
            it = lines.erase(it);
        } else {
            ++it;
        }
    }
}
}  // namespace parts

}  // namespace sim::kernel

using namespace sim::kernel;

NTSTATUS IoConnectInterruptEx(PIO_CONNECT_INTERRUPT_PARAMETERS parameters) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), PASSIVE_LEVEL, 0);
    }
    if (parameters == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (parameters->Version == CONNECT_LINE_BASED) {
        return connect_line(parameters->LineBased);
    }
    if (parameters->Version != CONNECT_MESSAGE_BASED) {
        return parameters->Version == CONNECT_FULLY_SPECIFIED ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
    }
    auto& m = parameters->MessageBased;
    pci_location f{};
    if (m.MessageServiceRoutine == nullptr || m.ConnectionContext.Generic == nullptr ||
        !pci_location_of(m.PhysicalDeviceObject, &f.bus, &f.device, &f.function)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG cap = find_msix(f);
    if (cap == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG control = f.read(cap + 2, 2);
    ULONG count = (control & 0x7FF) + 1;
    ULONG table_word = f.read(cap + 4, 4);
    uint64_t bar = bar_address(f, table_word & 7);
    if (bar == 0) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    uint64_t table_address = bar + (table_word & ~7u);

    auto* c = new connection{m.PhysicalDeviceObject, {}, nullptr};
    size_t bytes = sizeof(IO_INTERRUPT_MESSAGE_INFO) + (count - 1) * sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY);
    c->table = (PIO_INTERRUPT_MESSAGE_INFO)std::calloc(1, bytes);
    c->table->UnifiedIrql = SIM_DEVICE_LEVEL;
    c->table->MessageCount = count;
    KIRQL synchronize = m.SynchronizeIrql > SIM_DEVICE_LEVEL ? m.SynchronizeIrql : (KIRQL)SIM_DEVICE_LEVEL;
    ULONG active = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (connection* other : connections) {
            if (other->physical_device_object == m.PhysicalDeviceObject) {
                std::free(c->table);
                delete c;
                return STATUS_INVALID_DEVICE_STATE;
            }
        }
        for (ULONG i = 0; i < count; i++) {
            auto* interrupt = new KINTERRUPT{};
            auto target = targets.find({m.PhysicalDeviceObject, i});
            interrupt->message = i;
            interrupt->vector = next_vector++;
            interrupt->processor = target != targets.end() ? target->second : i % active;
            interrupt->irql = SIM_DEVICE_LEVEL;
            interrupt->synchronize_irql = synchronize;
            interrupt->lock = m.SpinLock != nullptr ? m.SpinLock : &interrupt->own_lock;
            interrupt->routine = m.MessageServiceRoutine;
            interrupt->context = m.ServiceContext;
            interrupt->pending.service = service_message;
            interrupt->pending.context = interrupt;
            interrupt->pending.processor = interrupt->processor;
            c->interrupts.push_back(interrupt);
            vectors[interrupt->vector] = interrupt;

            IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = c->table->MessageInfo[i];
            e.MessageAddress.QuadPart = (LONGLONG)(msi_address_base | (uint64_t)interrupt->processor << 12);
            e.TargetProcessorSet = (KAFFINITY)1 << (interrupt->processor % 64);
            e.InterruptObject = interrupt;
            e.MessageData = interrupt->vector;
            e.Vector = interrupt->vector;
            e.Irql = SIM_DEVICE_LEVEL;
            e.Mode = Latched;
            e.Polarity = InterruptRisingEdge;
        }
        connections.push_back(c);
    }
    // Program the table and enable the function's messages, as the bus driver does; without the
    // table lock, since a device may present messages that were pending as soon as they are
    // enabled.
    for (ULONG i = 0; i < count; i++) {
        const IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = c->table->MessageInfo[i];
        uint64_t entry = table_address + 16ull * i;
        mmio_write_physical(entry + 0, (uint32_t)e.MessageAddress.QuadPart);
        mmio_write_physical(entry + 4, (uint32_t)((uint64_t)e.MessageAddress.QuadPart >> 32));
        mmio_write_physical(entry + 8, e.MessageData);
        mmio_write_physical(entry + 12, 0);
    }
    f.write(cap + 2, 2, (control | 0x8000) & ~0x4000u);
    *m.ConnectionContext.InterruptMessageTable = c->table;
    return STATUS_SUCCESS;
}

void IoDisconnectInterruptEx(PIO_DISCONNECT_INTERRUPT_PARAMETERS parameters) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), PASSIVE_LEVEL, 0);
    }
    if (parameters->Version == CONNECT_LINE_BASED) {
        disconnect_line(parameters->ConnectionContext.InterruptObject);
        return;
    }
    connection* c = nullptr;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if ((*it)->table == parameters->ConnectionContext.InterruptMessageTable) {
                c = *it;
                connections.erase(it);
                break;
            }
        }
        if (c == nullptr) {
            KeBugCheckEx(SIM_ASSERTION_FAILURE, (ULONG_PTR)parameters->ConnectionContext.Generic, 0, 0, 0);
        }
        for (KINTERRUPT* interrupt : c->interrupts) {
            vectors.erase(interrupt->vector);
        }
    }
    // No new message reaches the connection now; take its waiting ones off the queues and let a
    // running one finish.
    for (KINTERRUPT* interrupt : c->interrupts) {
        withdraw_interrupt(&interrupt->pending);
    }
    for (KINTERRUPT* interrupt : c->interrupts) {
        delete interrupt;
    }
    std::free(c->table);
    delete c;
}

KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt) {
    KIRQL old;
    KeRaiseIrql(interrupt->synchronize_irql, &old);
    KeAcquireSpinLockAtDpcLevel(interrupt->lock);
    return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL old_irql) {
    KeReleaseSpinLockFromDpcLevel(interrupt->lock);
    KeLowerIrql(old_irql);
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    KIRQL old = KeAcquireInterruptSpinLock(interrupt);
    BOOLEAN result = routine(context);
    KeReleaseInterruptSpinLock(interrupt, old);
    return result;
}
