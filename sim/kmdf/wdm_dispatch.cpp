// WDM packets in a device stack: a framework device's preprocessor, the framework's own handling
// of a bus-relations request, and the way down to the bus's physical device object.
#include <algorithm>

#include "sim/kmdf/framework.h"

namespace sim::kmdf::framework {
namespace {

constexpr ULONG relations_tag = 0x6C655253;  // "SRel"

bool preprocesses(const device_settings& s, const IO_STACK_LOCATION* location) {
    if (s.preprocess == nullptr || s.preprocess_major != location->MajorFunction) {
        return false;
    }
    return s.preprocess_minors.empty() ||
           std::find(s.preprocess_minors.begin(), s.preprocess_minors.end(), location->MinorFunction) !=
               s.preprocess_minors.end();
}

size_t index_in_stack(device_object* d) {
    auto& devices = d->stack->devices;
    auto at = std::find(devices.begin(), devices.end(), d);
    if (at == devices.end()) {
        violation(0x91, (ULONG_PTR)d->handle());  // the device is not in its stack
    }
    return (size_t)(at - devices.begin());
}

// Adds the device's children that exist to the answer the packet carries (a new list replaces
// the one from above, which is freed), each referenced.
void add_children(device_object* d, PIRP irp) {
    std::vector<PDEVICE_OBJECT> found;
    for (WDFDEVICE child : sim::kmdf::child_devices((WDFDEVICE)d->handle())) {
        found.push_back(WdfDeviceWdmGetDeviceObject(child));
    }
    auto* above = (PDEVICE_RELATIONS)irp->IoStatus.Information;
    ULONG kept = above != nullptr ? above->Count : 0;
    ULONG count = kept + (ULONG)found.size();
    size_t size = sizeof(DEVICE_RELATIONS) + (count == 0 ? 0 : count - 1) * sizeof(PDEVICE_OBJECT);
    auto* list = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, size, relations_tag);
    if (list == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    list->Count = 0;
    for (ULONG i = 0; i < kept; i++) {
        list->Objects[list->Count++] = above->Objects[i];  // their references move over
    }
    for (PDEVICE_OBJECT o : found) {
        ObReferenceObject(o);
        list->Objects[list->Count++] = o;
    }
    if (above != nullptr) {
        ExFreePoolWithTag(above, relations_tag);
    }
    irp->IoStatus.Information = (ULONG_PTR)list;
    irp->IoStatus.Status = STATUS_SUCCESS;
}

// The framework's handling of a packet at device `index`, whose stack location is current: a
// bus-relations request scans the device's children and answers with them; every packet then
// goes down (the bottom framework device hands it to the physical device, or completes it when
// the stack has none).
NTSTATUS handle(device_stack* stack, size_t index, PIRP irp) {
    device_object* d = stack->devices[index];
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
        location->Parameters.QueryDeviceRelations.Type == BusRelations && d->child_list != nullptr) {
        require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)irp);
        scan_for_children(d);
        add_children(d, irp);
    }
    if (index > 0) {
        IoSkipCurrentIrpStackLocation(irp);
        return call_framework_device(stack, index - 1, irp);
    }
    if (stack->description.physical_device != nullptr) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(stack->description.physical_device, irp);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, 0);
    return status;
}

}  // namespace

NTSTATUS call_framework_device(device_stack* stack, size_t index, PIRP irp) {
    if (irp->CurrentLocation <= 1) {
        KeBugCheckEx(0x35, (ULONG_PTR)irp, 0, 0, 0);  // no stack location left
    }
    device_object* d = stack->devices[index];
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->DeviceObject = d->wdm;
    if (!preprocesses(d->settings, location)) {
        return handle(stack, index, irp);
    }
    KIRQL irql = KeGetCurrentIrql();
    NTSTATUS status = d->settings.preprocess((WDFDEVICE)d->handle(), irp);
    if (KeGetCurrentIrql() != irql) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)d->settings.preprocess, KeGetCurrentIrql(), irql, 0);
    }
    return status;
}

}  // namespace sim::kmdf::framework

using namespace sim::kmdf::framework;

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, PIRP irp) {
    auto* d = checked<device_object>(device, object_kind::device);
    if (d->stack == nullptr || irp == nullptr) {
        violation(0x90, (ULONG_PTR)device, (ULONG_PTR)irp);  // no packet of this device's stack
    }
    // The preprocessor skipped its location: the device's own is the next one again.
    if (irp->CurrentLocation < 2 || IoGetNextIrpStackLocation(irp)->DeviceObject != d->wdm) {
        violation(0x92, (ULONG_PTR)device, (ULONG_PTR)irp);  // the stack location was not skipped
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    return handle(d->stack, index_in_stack(d), irp);
}
