// Device stacks and their PnP and power sequencing (the order is documented in pnp.h).
#include <algorithm>

#include "sim/kernel/control.h"
#include "sim/kernel/interrupt_control.h"
#include "sim/kmdf/framework.h"

namespace sim::kmdf::framework {

// Declared here for connect_all and disconnect_all, which pair the framework interrupt objects
// with the kernel's connection for the same device.
void connect_interrupt(interrupt_object* i);
void disconnect_interrupt(interrupt_object* i);
void connect_kernel_interrupts(device_object* d, PDEVICE_OBJECT physical);
void disconnect_kernel_interrupts(device_object* d);

namespace {

// How far a device's start got.
enum stage : int { none = 0, prepared, in_d0, connected, running };

// A zero relative timeout makes a wait only poll, so finish_relations returns false at once when
// the answer has not arrived.
LARGE_INTEGER zero_wait{};

// Entries that run PnP work check first that the caller is at PASSIVE_LEVEL; the stack pointer
// goes along as the check's extra parameter.
void require_passive(device_stack* stack) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)stack);
}

WDFDEVICE handle_of(device_object* d) {
    return (WDFDEVICE)d->handle();
}

// Builds a single alternative configuration from the description: a memory range aligned to its
// own length when there is a BAR, then one latched message interrupt per message, or one
// level-sensitive interrupt when messages is zero. Example: bar_length 0x1000 and messages 2 give
// a memory descriptor of length and alignment 0x1000 followed by two message interrupts.
void build_requirements(device_stack* stack) {
    // assign(1, {}) drops the list of an earlier start, so a restart rebuilds rather than appends.
    stack->requirements.assign(1, {});
    auto& config = stack->requirements[0];
    if (stack->description.bar_length != 0) {
        IO_RESOURCE_DESCRIPTOR memory{};
        memory.Type = CmResourceTypeMemory;
        memory.u.Memory.Length = stack->description.bar_length;
        memory.u.Memory.Alignment = stack->description.bar_length;
        config.push_back(memory);
    }
    ULONG interrupts = stack->description.messages != 0 ? stack->description.messages : 1;
    for (ULONG i = 0; i < interrupts; i++) {
        IO_RESOURCE_DESCRIPTOR interrupt{};
        interrupt.Type = CmResourceTypeInterrupt;
        interrupt.Flags = stack->description.messages != 0 ? (CM_RESOURCE_INTERRUPT_MESSAGE | CM_RESOURCE_INTERRUPT_LATCHED)
                                                           : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        interrupt.u.Interrupt.MinimumVector = 0;
        // Any vector is acceptable; assign_resources picks the actual one.
        interrupt.u.Interrupt.MaximumVector = 0xFFFFFFFF;
        config.push_back(interrupt);
    }
}

// The processor a vector is delivered to: the lowest processor of a specified set, else
// spread over the active processors.
ULONG target_processor(const IO_RESOURCE_DESCRIPTOR& d, ULONG index, USHORT* group, KAFFINITY* affinity) {
    // ALL_PROCESSOR_GROUPS counts processors in every group, so the fallback index below spans
    // groups.
    ULONG active = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    // Only with a specified-processors policy and a nonempty mask: the lowest bit whose processor
    // exists and is active wins, and the whole mask is reported as the affinity. If no bit
    // qualifies, the spread below applies.
    if ((d.Flags & CM_RESOURCE_INTERRUPT_POLICY_INCLUDED) != 0 &&
        d.u.Interrupt.AffinityPolicy == IrqPolicySpecifiedProcessors && d.u.Interrupt.TargetedProcessors != 0) {
        for (ULONG bit = 0; bit < 64; bit++) {
            if ((d.u.Interrupt.TargetedProcessors >> bit & 1) != 0) {
                PROCESSOR_NUMBER number{d.u.Interrupt.Group, (UCHAR)bit, 0};
                ULONG system_index = KeGetProcessorIndexFromNumber(&number);
                if (system_index != (ULONG)-1 && system_index < active) {
                    *group = d.u.Interrupt.Group;
                    *affinity = d.u.Interrupt.TargetedProcessors;
                    return system_index;
                }
            }
        }
    }
    // Round robin by interrupt index: with 4 active processors, interrupts 0 to 5 go to processors
    // 0, 1, 2, 3, 0, 1, each with a single-bit affinity in its group. The zero check only guards
    // the modulo.
    ULONG processor = active == 0 ? 0 : index % active;
    PROCESSOR_NUMBER number{};
    KeGetProcessorNumberFromIndex(processor, &number);
    *group = number.Group;
    *affinity = (KAFFINITY)1 << number.Number;
    return processor;
}

// Turns alternative 0 of the requirements into one descriptor each in raw and in translated (the
// two are identical), then deals the interrupt descriptors out to each device's interrupt objects.
void assign_resources(device_stack* stack) {
    stack->raw.clear();
    stack->translated.clear();
    // With no alternatives there are no resources; the conditional yields a temporary whose
    // lifetime the reference extends.
    const auto& config = stack->requirements.empty() ? std::vector<IO_RESOURCE_DESCRIPTOR>() : stack->requirements[0];
    ULONG interrupt_index = 0;
    std::vector<ULONG> processors;
    for (const IO_RESOURCE_DESCRIPTOR& d : config) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR cm{};
        cm.Type = d.Type;
        // The policy flag only steers target_processor; the assigned descriptor does not carry it.
        cm.Flags = d.Flags & ~CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
        if (d.Type == CmResourceTypeMemory) {
            cm.u.Memory.Start.QuadPart = (LONGLONG)stack->description.bar_physical;
            cm.u.Memory.Length = d.u.Memory.Length;
        } else if (d.Type == CmResourceTypeInterrupt) {
            USHORT group = 0;
            KAFFINITY affinity = 0;
            ULONG processor = target_processor(d, interrupt_index, &group, &affinity);
            // A line is shared with the other functions wired to it, and has the line's vector.
            bool message = (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
            // When the line lookup gives 0, the interrupt is exclusive and numbered like a
            // message.
            ULONG line = message ? 0 : sim::kernel::pci_interrupt_line(stack->description.physical_device);
            cm.ShareDisposition = line != 0 ? CmResourceShareShared : CmResourceShareDeviceExclusive;
            cm.u.MessageInterrupt.Translated.Level = SIM_DEVICE_LEVEL;
            cm.u.MessageInterrupt.Translated.Group = group;
            // Without a line, vectors count up from 0x60 in interrupt order: the third interrupt
            // descriptor gets 0x62.
            cm.u.MessageInterrupt.Translated.Vector =
                line != 0 ? sim::kernel::line_vector(line) : 0x60 + interrupt_index;
            cm.u.MessageInterrupt.Translated.Affinity = affinity;
            // processors is indexed in interrupt order, the same order in which the interrupt
            // objects take descriptors below.
            processors.push_back(processor);
            interrupt_index++;
        }
        stack->raw.push_back(cm);
        stack->translated.push_back(cm);
    }
    // Interrupt objects take the interrupt resources in creation order.
    for (device_object* device : stack->devices) {
        // next and message restart for each device, so every device's interrupt objects take the
        // same descriptors from the first, not a share of them.
        ULONG next = 0;
        ULONG message = 0;
        for (interrupt_object* i : device->interrupts) {
            // An object beyond the last interrupt descriptor keeps has_resource false and default
            // info, and connect_all skips it.
            i->has_resource = false;
            WDF_INTERRUPT_INFO_INIT(&i->info);
            for (; next < stack->translated.size(); next++) {
                if (stack->translated[next].Type == CmResourceTypeInterrupt) {
                    break;
                }
            }
            if (next == stack->translated.size()) {
                // continue rather than break, so every remaining object of the device still gets
                // the reset above.
                continue;
            }
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& cm = stack->translated[next];
            bool msi = (cm.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
            i->has_resource = true;
            // message counts the interrupt descriptors passed so far, so it stays within
            // processors.
            i->processor = processors[message];
            i->info.TargetProcessorSet = cm.u.MessageInterrupt.Translated.Affinity;
            i->info.Group = cm.u.MessageInterrupt.Translated.Group;
            // Line interrupts report message 0, the number stack_signal_interrupt matches them on.
            i->info.MessageNumber = msi ? message : 0;
            i->info.Vector = cm.u.MessageInterrupt.Translated.Vector;
            i->info.Irql = (KIRQL)cm.u.MessageInterrupt.Translated.Level;
            i->info.Mode = msi ? Latched : LevelSensitive;
            i->info.Polarity = msi ? InterruptRisingEdge : InterruptActiveLow;
            i->info.MessageSignaled = msi;
            i->info.ShareDisposition = cm.ShareDisposition;
            next++;
            message++;
        }
    }
}

// The start request on its way down: each device starts with the lists as they reach it, and a
// device that added resources takes them out before the request goes on to the devices below it
// (they and the bus know nothing of them). A failure fails the start.
NTSTATUS hand_down_resources(device_stack* stack) {
    // Walks from the top device (the back of devices) to the bottom. Each started_with entry is a
    // snapshot taken before the device's own removal callback, so a device sees the resources it
    // added while the devices below it do not.
    device_stack::resource_lists lists{stack->raw, stack->translated};
    // Sized before the loop: after a failure, the entries of devices not reached stay empty.
    stack->started_with.assign(stack->devices.size(), {});
    for (size_t i = stack->devices.size(); i-- > 0;) {
        device_object* d = stack->devices[i];
        stack->started_with[i] = lists;
        if (d->settings.fdo.EvtDeviceRemoveAddedResources != nullptr) {
            NTSTATUS status = d->settings.fdo.EvtDeviceRemoveAddedResources(
                handle_of(d), (WDFCMRESLIST)&lists.raw, (WDFCMRESLIST)&lists.translated);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    // What is left after the bottom device is what the bus sees; stack_bus_resources returns its
    // translated half.
    stack->bus = lists;
    return STATUS_SUCCESS;
}

// Under the I/O mutex, records the state, calls present_held on every queue and wakes io_changed
// waiters so they recheck in_d0.
void set_queues_power(device_object* d, bool in_d0) {
    std::lock_guard<std::mutex> g(io_mutex());
    d->in_d0 = in_d0;
    for (queue_object* q : d->queues) {
        present_held(q);
    }
    io_changed().notify_all();
}

// Power-managed queues stop presenting; the requests the driver owns are waited for.
void stop_power_managed_queues(device_object* d) {
    // Clearing in_d0 and notifying tells waiters the device left D0. The wait then releases the
    // mutex and returns only once no power-managed queue owns a request, on a notification after
    // the last one goes. Queues that are not power-managed are not waited for.
    std::unique_lock<std::mutex> g(io_mutex());
    d->in_d0 = false;
    io_changed().notify_all();
    io_changed().wait(g, [d] {
        for (queue_object* q : d->queues) {
            if (q->power_managed && q->owned != 0) {
                return false;
            }
        }
        return true;
    });
}

// Holds interrupt_lock, which stack_signal_interrupt also takes, so a signal runs either before or
// after the whole connection. Only objects that assign_resources gave a resource are connected,
// then the kernel's connection to the physical device.
void connect_all(device_stack* stack, device_object* d) {
    std::lock_guard<std::mutex> g(stack->interrupt_lock);
    for (interrupt_object* i : d->interrupts) {
        if (i->has_resource) {
            connect_interrupt(i);
        }
    }
    connect_kernel_interrupts(d, stack->description.physical_device);
}

void disconnect_all(device_stack* stack, device_object* d) {
    // The kernel's connection first: it returns once no service routine runs.
    disconnect_kernel_interrupts(d);
    {
        std::lock_guard<std::mutex> g(stack->interrupt_lock);
        for (interrupt_object* i : d->interrupts) {
            // Every object is disconnected, with or without a resource.
            disconnect_interrupt(i);
        }
    }
    KeFlushQueuedDpcs();  // a DPC queued by a last ISR has run
}

// Takes the device from `from` down to none (removal) or to `prepared` (a sleep), calling the
// exit callbacks of each stage it passes.
void unwind(device_stack* stack, size_t index, WDF_POWER_DEVICE_STATE target, int down_to) {
    // Stages are left in reverse order, and at is lowered after each step, so a later call resumes
    // where this one stopped. Example: from running with down_to prepared, the queues stop, the
    // pre-disable callback runs, interrupts disconnect, D0Exit runs, and at ends at prepared
    // without a release.
    device_object* d = stack->devices[index];
    int& at = stack->stage[index];
    const WDF_PNPPOWER_EVENT_CALLBACKS& cb = d->settings.pnp;
    // running is left for any down_to, so the queues stop before any exit callback runs.
    if (at >= running) {
        stop_power_managed_queues(d);
        at = connected;
    }
    if (at >= connected && down_to < connected) {
        if (cb.EvtDeviceD0ExitPreInterruptsDisabled != nullptr) {
            cb.EvtDeviceD0ExitPreInterruptsDisabled(handle_of(d), target);
        }
        disconnect_all(stack, d);
        at = in_d0;
    }
    if (at >= in_d0 && down_to < in_d0) {
        // Queues are marked out of D0 before EvtDeviceD0Exit runs.
        set_queues_power(d, false);
        if (cb.EvtDeviceD0Exit != nullptr) {
            cb.EvtDeviceD0Exit(handle_of(d), target);
        }
        at = prepared;
    }
    if (at >= prepared && down_to < prepared) {
        if (cb.EvtDeviceReleaseHardware != nullptr) {
            // Release gets the translated list this device started with, the one PrepareHardware
            // got.
            cb.EvtDeviceReleaseHardware(handle_of(d), (WDFCMRESLIST)&stack->started_with[index].translated);
        }
        at = none;
    }
}

// Brings one device up from its stage to running; on failure unwinds it completely (the exit
// callbacks of the failed stage included) and returns the status.
NTSTATUS bring_up(device_stack* stack, size_t index, WDF_POWER_DEVICE_STATE previous) {
    device_object* d = stack->devices[index];
    int& at = stack->stage[index];
    const WDF_PNPPOWER_EVENT_CALLBACKS& cb = d->settings.pnp;
    NTSTATUS status = STATUS_SUCCESS;
    // After a sleep, at is prepared, so PrepareHardware is skipped and bring-up resumes at D0
    // entry.
    if (at < prepared) {
        at = prepared;  // a failed prepare still gets its release
        if (cb.EvtDevicePrepareHardware != nullptr) {
            status = cb.EvtDevicePrepareHardware(handle_of(d), (WDFCMRESLIST)&stack->started_with[index].raw,
                                                 (WDFCMRESLIST)&stack->started_with[index].translated);
        }
    }
    // at is raised before EvtDeviceD0Entry as well, so a failed D0 entry still gets
    // EvtDeviceD0Exit from unwind.
    if (NT_SUCCESS(status) && at < in_d0) {
        at = in_d0;
        if (cb.EvtDeviceD0Entry != nullptr) {
            status = cb.EvtDeviceD0Entry(handle_of(d), previous);
        }
    }
    if (NT_SUCCESS(status) && at < connected) {
        // Interrupts connect before the post-enable callback; if that callback fails, at is
        // already connected, so unwind calls the pre-disable callback and disconnects.
        connect_all(stack, d);
        at = connected;
        if (cb.EvtDeviceD0EntryPostInterruptsEnabled != nullptr) {
            status = cb.EvtDeviceD0EntryPostInterruptsEnabled(handle_of(d), previous);
        }
    }
    if (!NT_SUCCESS(status)) {
        // The failed device goes fully down to none with D3Final, even during a power-up; the
        // caller unwinds the other devices.
        unwind(stack, index, WdfPowerDeviceD3Final, none);
        return status;
    }
    // Queues are marked in D0 only once every stage has succeeded.
    set_queues_power(d, true);
    at = running;
    return STATUS_SUCCESS;
}

// Takes the completion of the outstanding bus-relations request, waiting up to `deadline` for it
// (NULL: for ever): its status and how many devices it listed; the answer's references and list
// go, as PnP drops them once it has taken the children. False when it is still outstanding.
bool finish_relations(device_stack* stack, PLARGE_INTEGER deadline) {
    auto& r = stack->relations;
    if (!r.outstanding) {
        return true;
    }
    // Any other result, such as a timeout, leaves outstanding set for a later call.
    if (KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, deadline) != STATUS_SUCCESS) {
        return false;
    }
    r.outstanding = false;
    r.completed++;
    // The status is recorded even on failure; children are counted only for a success with a list.
    r.last_status = r.iosb.Status;
    r.last_children = 0;
    auto* list = (PDEVICE_RELATIONS)r.iosb.Information;
    if (NT_SUCCESS(r.iosb.Status) && list != nullptr) {
        r.last_children = list->Count;
        for (ULONG i = 0; i < list->Count; i++) {
            // Drops the reference add_children took for each listed device object, then frees the
            // list.
            ObDereferenceObject(list->Objects[i]);
        }
        ExFreePool(list);
    }
    return true;
}

// The stack runs (started, or back in D0): PnP asks it for its bus relations. The request goes
// to the top device; what a bus device answers comes from its child list's scan. A request held
// pending is taken later (finish_relations).
void query_bus_relations(device_stack* stack) {
    // Waits without limit for an earlier request, so at most one is outstanding and r.done and
    // r.iosb can be reused.
    finish_relations(stack, nullptr);
    if (stack->devices.empty()) {
        return;
    }
    auto& r = stack->relations;
    // Reset, so the wait sees only this packet's completion.
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.iosb = IO_STATUS_BLOCK{};
    // The I/O manager fills iosb and signals done when this packet completes.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, stack->devices.back()->wdm, nullptr, 0, nullptr, &r.done,
                                            &r.iosb);
    if (irp == nullptr) {
        return;  // no packet: asked again at the next change
    }
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    location->Parameters.QueryDeviceRelations.Type = BusRelations;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what PnP starts every PnP request with
    // Set before the call, so finish_relations also takes an answer completed during it.
    r.outstanding = true;
    r.sent++;
    // call_framework_device steps down to the next stack location itself, which is why that
    // location was filled above.
    call_framework_device(stack, stack->devices.size() - 1, irp);
    // Answered at once, or pending: either way PnP goes on and takes the answer when it arrives.
    finish_relations(stack, &zero_wait);
}

}  // namespace
}  // namespace sim::kmdf::framework

using namespace sim::kmdf::framework;

namespace sim::kmdf {

// The stack starts with no devices and not started; stack_remove deletes it.
device_stack* stack_create(const device_description& description) {
    auto* stack = new device_stack();
    stack->description = description;
    return stack;
}

// Calls the driver's device-add callback with an init block. The callback must return at
// PASSIVE_LEVEL and must create a device; on failure a device it created is deleted. On success
// DO_DEVICE_INITIALIZING is cleared so the device can take packets.
NTSTATUS stack_add_driver(device_stack* stack, WDFDRIVER driver, WDFDEVICE* added) {
    require_passive(stack);
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    if (added != nullptr) {
        *added = nullptr;
    }
    auto* d = checked<driver_object>(driver, object_kind::driver);
    if (d->config.EvtDriverDeviceAdd == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WDFDEVICE_INIT init;
    init.driver = d;
    init.stack = stack;
    // Only the first device added takes the description's name: with a name and no devices yet it
    // is used, and a second device gets an empty name.
    init.name = stack->description.name.empty() || !stack->devices.empty() ? std::u16string() : stack->description.name;
    NTSTATUS status = d->config.EvtDriverDeviceAdd(driver, &init);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)d->config.EvtDriverDeviceAdd, KeGetCurrentIrql(), 0, 0);
    }
    if (!NT_SUCCESS(status)) {
        if (init.created != nullptr) {
            delete_object(init.created);
        }
        return status;
    }
    if (init.created == nullptr) {
        // A success without a created device is refused.
        return STATUS_INVALID_DEVICE_STATE;
    }
    init.created->wdm->Flags &= ~DO_DEVICE_INITIALIZING;
    if (added != nullptr) {
        *added = (WDFDEVICE)init.created->handle();
    }
    return STATUS_SUCCESS;
}

// A second start while started does nothing. Otherwise the requirements are built, offered to each
// device top first, assigned and handed down, and then the devices come up bottom first (index 0
// upward), each with previous state D3Final.
NTSTATUS stack_start(device_stack* stack) {
    require_passive(stack);
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    if (stack->started) {
        return STATUS_SUCCESS;
    }
    build_requirements(stack);
    for (size_t i = stack->devices.size(); i-- > 0;) {
        device_object* d = stack->devices[i];
        if (d->settings.fdo.EvtDeviceFilterAddResourceRequirements != nullptr) {
            d->settings.fdo.EvtDeviceFilterAddResourceRequirements(handle_of(d),
                                                                   (WDFIORESREQLIST)&stack->requirements);
        }
    }
    assign_resources(stack);
    // Every stage starts at none; unwind and stack_remove index it by device.
    stack->stage.assign(stack->devices.size(), none);
    NTSTATUS handed = hand_down_resources(stack);
    if (!NT_SUCCESS(handed)) {
        return handed;
    }
    for (size_t i = 0; i < stack->devices.size(); i++) {
        NTSTATUS status = bring_up(stack, i, WdfPowerDeviceD3Final);
        if (!NT_SUCCESS(status)) {
            // The start failed: PnP takes down the devices below that had started.
            for (size_t j = i; j-- > 0;) {
                unwind(stack, j, WdfPowerDeviceD3Final, none);
            }
            return status;
        }
    }
    stack->started = true;
    stack->in_d0 = true;
    // Only a fully started stack asks for bus relations.
    query_bus_relations(stack);
    return STATUS_SUCCESS;
}

// D3Final unwinds each device, top first, to none and marks the stack not started; any other
// target stops at prepared, keeping the hardware for stack_power_up. A stack not started or
// already out of D0 is left alone after the relations wait.
void stack_power_down(device_stack* stack, WDF_POWER_DEVICE_STATE target) {
    require_passive(stack);
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    finish_relations(stack, nullptr);  // a relations request held pending ends first
    if (!stack->started || !stack->in_d0) {
        return;
    }
    for (size_t i = stack->devices.size(); i-- > 0;) {
        unwind(stack, i, target, target == WdfPowerDeviceD3Final ? none : prepared);
    }
    stack->in_d0 = false;
    if (target == WdfPowerDeviceD3Final) {
        stack->started = false;
    }
}

// A stack that is not started gets a full stack_start; a sleeping one brings each device back from
// prepared with previous state D3.
NTSTATUS stack_power_up(device_stack* stack) {
    require_passive(stack);
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    if (!stack->started) {
        return stack_start(stack);
    }
    if (stack->in_d0) {
        return STATUS_SUCCESS;
    }
    for (size_t i = 0; i < stack->devices.size(); i++) {
        NTSTATUS status = bring_up(stack, i, WdfPowerDeviceD3);
        if (!NT_SUCCESS(status)) {
            // Every device is unwound, including those above the failed one that never came back;
            // they are at prepared, so only their release runs.
            for (size_t j = stack->devices.size(); j-- > 0;) {
                unwind(stack, j, WdfPowerDeviceD3Final, none);
            }
            stack->started = false;
            return status;
        }
    }
    stack->in_d0 = true;
    query_bus_relations(stack);
    return STATUS_SUCCESS;
}

// Refuses removal while any device's static_stop_remove value is nonzero; it takes no lock and
// changes nothing.
bool stack_query_remove(device_stack* stack) {
    for (device_object* d : stack->devices) {
        if (d->static_stop_remove.load() != 0) {
            return false;
        }
    }
    return true;
}

void stack_remove(device_stack* stack) {
    require_passive(stack);
    {
        std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
        finish_relations(stack, nullptr);
        // stack_power_down returns early for a stack out of D0, so the loop below still takes a
        // sleeping stack's devices from prepared to none.
        stack_power_down(stack, WdfPowerDeviceD3Final);
        for (size_t i = stack->devices.size(); i-- > 0;) {
            // stage can be shorter than devices when devices were added after the last start, and
            // is empty if the stack never started.
            if (i < stack->stage.size()) {
                unwind(stack, i, WdfPowerDeviceD3Final, none);
            }
        }
        stack->started = false;
        while (!stack->devices.empty()) {
            device_object* top = stack->devices.back();
            delete_object(top);  // takes itself off the stack
        }
    }
    // Deleted after the guard's scope ends, since the lock lives in the stack.
    delete stack;
}

std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> stack_bus_resources(device_stack* stack) {
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    return stack->bus.translated;
}

relations_record stack_relations(device_stack* stack) {
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    // Polls without waiting, so an answer that has completed is counted before the snapshot.
    finish_relations(stack, &zero_wait);
    const auto& r = stack->relations;
    return relations_record{r.sent, r.completed, r.outstanding, r.last_status, r.last_children};
}

bool stack_wait_relations(device_stack* stack, ULONG timeout_ms) {
    require_passive(stack);
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    LARGE_INTEGER deadline;
    // Negative means relative, in 100 ns units: 250 ms gives -2,500,000.
    deadline.QuadPart = -(LONGLONG)timeout_ms * 10000;
    return finish_relations(stack, &deadline);
}

void stack_invalidate_relations(device_stack* stack) {
    require_passive(stack);
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    // Only a started stack asks; the request is sent whether or not the stack is in D0.
    if (stack->started) {
        query_bus_relations(stack);
    }
}

WDFDEVICE stack_top(device_stack* stack) {
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    return stack->devices.empty() ? nullptr : (WDFDEVICE)stack->devices.back()->handle();
}

bool stack_started(device_stack* stack) {
    std::lock_guard<std::recursive_mutex> pnp(stack->pnp_lock);
    return stack->started;
}

// Offers the message to connected interrupt objects with that message number, device by device
// from index 0 and in creation order, each ISR at its own IRQL; the first ISR that claims it ends
// the search. Holding interrupt_lock keeps connects and disconnects out meanwhile.
bool stack_signal_interrupt(device_stack* stack, ULONG message) {
    std::lock_guard<std::mutex> g(stack->interrupt_lock);
    for (device_object* d : stack->devices) {
        for (interrupt_object* i : d->interrupts) {
            if (!i->connected || i->info.MessageNumber != message) {
                continue;
            }
            KIRQL old;
            KeRaiseIrql(i->info.Irql, &old);
            BOOLEAN claimed = i->config.EvtInterruptIsr((WDFINTERRUPT)i->handle(), message);
            KeLowerIrql(old);
            if (claimed) {
                return true;
            }
        }
    }
    return false;
}

// Only the interface list is read under the I/O mutex, and only the links of enabled interfaces
// are copied.
device_record record_of(WDFDEVICE device) {
    auto* d = checked<device_object>(device, object_kind::device);
    device_record r{};
    r.filter = d->settings.filter;
    r.device_type = d->wdm->DeviceType;
    r.power_policy_owner = d->settings.power_policy_owner;
    r.has_child_list = d->settings.has_child_list;
    r.child_description_size = d->settings.child_list.IdentificationDescriptionSize;
    r.has_preprocess = d->settings.preprocess != nullptr;
    r.has_bus_information = d->has_bus_information;
    r.bus_information = d->bus_information;
    r.power_caps = d->power_caps;
    r.paging = d->special_files[WdfSpecialFilePaging];
    r.hibernation = d->special_files[WdfSpecialFileHibernation];
    r.dump = d->special_files[WdfSpecialFileDump];
    r.static_stop_remove = d->static_stop_remove.load();
    r.failed = d->failed;
    std::lock_guard<std::mutex> g(io_mutex());
    for (auto& i : d->interfaces) {
        if (i.enabled) {
            r.enabled_interfaces.push_back(i.link);
        }
    }
    return r;
}

}  // namespace sim::kmdf
