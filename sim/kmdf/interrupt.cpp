#include "sim/kmdf/interrupt.h"

#include <algorithm>

#include "sim/kernel/interrupt_control.h"
#include "sim/kmdf/framework.h"

namespace sim::kmdf::framework {
namespace {

void interrupt_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* i = (interrupt_object*)context;
    if (i->config.EvtInterruptDpc != nullptr) {
        i->config.EvtInterruptDpc((WDFINTERRUPT)i->handle(), (WDFOBJECT)i->device->handle());
    }
}

// The kernel's service routine of a device's messages: the interrupt object of the message runs
// its ISR, already at the device's IRQL on the message's processor.
BOOLEAN message_service(PKINTERRUPT, PVOID context, ULONG message) {
    auto* d = (device_object*)context;
    for (interrupt_object* i : d->interrupts) {
        if (ReadAcquire(&i->live) != 0 && i->info.MessageNumber == message) {
            return i->config.EvtInterruptIsr((WDFINTERRUPT)i->handle(), message);
        }
    }
    return FALSE;
}

// The kernel's service routine of a device's line, shared with the other functions wired to it:
// the interrupt object runs its ISR, at the device's IRQL on the line's processor.
BOOLEAN line_service(PKINTERRUPT, PVOID context) {
    auto* i = (interrupt_object*)context;
    return ReadAcquire(&i->live) != 0 ? i->config.EvtInterruptIsr((WDFINTERRUPT)i->handle(), 0) : FALSE;
}

// A device on a PCI function whose resource is its line (level-sensitive) connects it to the
// kernel's line, whose other connections it shares.
void connect_line(interrupt_object* i, PDEVICE_OBJECT physical) {
    sim::kernel::msi_set_target(physical, 0, i->processor);
    IO_CONNECT_INTERRUPT_PARAMETERS p{};
    p.Version = CONNECT_LINE_BASED;
    p.LineBased.PhysicalDeviceObject = physical;
    p.LineBased.InterruptObject = &i->line;
    p.LineBased.ServiceRoutine = line_service;
    p.LineBased.ServiceContext = i;
    WriteRelease(&i->live, 1);
    if (!NT_SUCCESS(IoConnectInterruptEx(&p))) {
        WriteRelease(&i->live, 0);
        i->line = nullptr;
    }
}

}  // namespace

// A device on a PCI function with MSI-X takes its messages from the kernel: each message is
// serviced on its vector's processor; one whose resource is a line takes that line. Any other
// device (not on the PCI bus) is signalled through stack_signal_interrupt. The interrupt
// objects' list does not change while the device is connected (they are created before its
// start).
void connect_kernel_interrupts(device_object* d, PDEVICE_OBJECT physical) {
    bool messages = false;
    for (interrupt_object* i : d->interrupts) {
        if (i->has_resource && i->info.MessageSignaled) {
            messages = true;
            sim::kernel::msi_set_target(physical, i->info.MessageNumber, i->processor);
        } else if (i->has_resource && i->connected && physical != nullptr &&
                   sim::kernel::pci_interrupt_line(physical) != 0) {
            connect_line(i, physical);
        }
    }
    if (!messages || physical == nullptr) {
        return;
    }
    for (interrupt_object* i : d->interrupts) {
        WriteRelease(&i->live, i->connected ? 1 : 0);
    }
    IO_CONNECT_INTERRUPT_PARAMETERS p{};
    p.Version = CONNECT_MESSAGE_BASED;
    p.MessageBased.PhysicalDeviceObject = physical;
    p.MessageBased.ConnectionContext.InterruptMessageTable = &d->msi_table;
    p.MessageBased.MessageServiceRoutine = message_service;
    p.MessageBased.ServiceContext = d;
    if (!NT_SUCCESS(IoConnectInterruptEx(&p))) {
        d->msi_table = nullptr;
    }
}

void disconnect_kernel_interrupts(device_object* d) {
    for (interrupt_object* i : d->interrupts) {
        WriteRelease(&i->live, 0);
        if (i->line != nullptr) {
            IO_DISCONNECT_INTERRUPT_PARAMETERS p{};
            p.Version = CONNECT_LINE_BASED;
            p.ConnectionContext.InterruptObject = i->line;
            IoDisconnectInterruptEx(&p);
            i->line = nullptr;
        }
    }
    if (d->msi_table == nullptr) {
        return;
    }
    IO_DISCONNECT_INTERRUPT_PARAMETERS p{};
    p.Version = CONNECT_MESSAGE_BASED;
    p.ConnectionContext.InterruptMessageTable = d->msi_table;
    IoDisconnectInterruptEx(&p);
    d->msi_table = nullptr;
}

void interrupt_object::before_cleanup() {
    if (connected) {
        violation(0x80, (ULONG_PTR)this);  // deleted while connected
    }
    auto& list = device->interrupts;
    std::lock_guard<std::recursive_mutex> g(tree_mutex());
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Connection by the PnP sequencing (stack.cpp).
void connect_interrupt(interrupt_object* i) {
    KeInitializeDpc(&i->dpc, interrupt_dpc, i);
    PROCESSOR_NUMBER number{};
    if (NT_SUCCESS(KeGetProcessorNumberFromIndex(i->processor, &number))) {
        KeSetTargetProcessorDpcEx(&i->dpc, &number);
    }
    i->connected = true;
}

void disconnect_interrupt(interrupt_object* i) {
    i->connected = false;
}

}  // namespace sim::kmdf::framework

using namespace sim::kmdf::framework;

NTSTATUS WdfInterruptCreate(WDFDEVICE device, PWDF_INTERRUPT_CONFIG configuration, PWDF_OBJECT_ATTRIBUTES attributes,
                            WDFINTERRUPT* interrupt) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)device);
    *interrupt = nullptr;
    auto* d = checked<device_object>(device, object_kind::device);
    if (configuration == nullptr || configuration->Size != sizeof(WDF_INTERRUPT_CONFIG) ||
        configuration->EvtInterruptIsr == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* i = new interrupt_object();
    i->device = d;
    i->config = *configuration;
    WDF_INTERRUPT_INFO_INIT(&i->info);
    WDF_OBJECT_ATTRIBUTES copy;
    if (attributes != nullptr) {
        copy = *attributes;
        copy.ParentObject = nullptr;  // an interrupt's parent is its device
    }
    NTSTATUS status = attach(i, attributes != nullptr ? &copy : nullptr, d);
    if (!NT_SUCCESS(status)) {
        discard(i);
        return status;
    }
    {
        std::lock_guard<std::recursive_mutex> g(tree_mutex());
        d->interrupts.push_back(i);
    }
    *interrupt = (WDFINTERRUPT)i->handle();
    return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT interrupt) {
    auto* i = checked<interrupt_object>(interrupt, object_kind::interrupt);
    return KeInsertQueueDpc(&i->dpc, nullptr, nullptr);
}

void WdfInterruptGetInfo(WDFINTERRUPT interrupt, PWDF_INTERRUPT_INFO info) {
    *info = checked<interrupt_object>(interrupt, object_kind::interrupt)->info;
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT interrupt) {
    return (WDFDEVICE)checked<interrupt_object>(interrupt, object_kind::interrupt)->device->handle();
}
