// Parallel attach: the card's first bus-relations request after each start is held pending while
// a work item of its own waits for the card's start and runs the child-list scan (the automatic
// attach), so that the attaches of several cards overlap instead of following one another in
// PnP's thread. The request then goes on to the framework, which answers with the disks the
// attach exposed.
#include "driver/platform/kassert.h"
#include "driver/platform/params.h"
#include "driver/shell/disk.h"
#include "driver/shell/shell.h"

namespace {

// The card's start is waited for at most this long (100 ns units).
constexpr LONGLONG start_wait = 40000000;

// The work item's context: the card and the request it holds.
struct irp_work_context {
    WDFDEVICE device;
    PIRP irp;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(irp_work_context, PavGetIrpWorkContext);

NTSTATUS pass_on(WDFDEVICE device, PIRP irp) {
    PAGED_CODE();
    IoSkipCurrentIrpStackLocation(irp);
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

void PavParallelAttachWorkItem(WDFWORKITEM item) {
    PAGED_CODE();
    irp_work_context* context = PavGetIrpWorkContext(item);
    WDFDEVICE device = context->device;
    PIRP irp = context->irp;
    PavWaitStartAndScan(device);
    WdfObjectDelete(item);
    pass_on(device, irp);
}

}  // namespace

void PavWaitStartAndScan(WDFDEVICE device) {
    PAGED_CODE();
    FDO_CONTEXT* c = PavGetFdoContext(device);
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(device);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -start_wait;
    NTSTATUS waited = KeWaitForSingleObject(&c->start_event, Executive, KernelMode, FALSE, &timeout);
    if (waited == STATUS_SUCCESS && NT_SUCCESS(c->start_status)) {
        if (list != nullptr) {
            PdoEvtChildListScanForChildren(list);
        }
        return;
    }
    // Asked while the card was not running (down in D3, or its start failed): the attach is left
    // to the first request after its next start.
    c->parallel_attach_pending = TRUE;
}

NTSTATUS PavParallelAttachPreprocess(WDFDEVICE device, PIRP irp) {
    PAGED_CODE();
    FDO_CONTEXT* c = PavGetFdoContext(device);
    if (!c->parallel_attach_pending) {
        return pass_on(device, irp);
    }
    c->parallel_attach_pending = FALSE;
    if (parallel_attach != 0) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, irp_work_context);
        attributes.ParentObject = device;
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, PavParallelAttachWorkItem);
        config.AutomaticSerialization = TRUE;
        WDFWORKITEM item = nullptr;
        if (NT_SUCCESS(WdfWorkItemCreate(&config, &attributes, &item))) {
            if (parallel_attach != 0) {
                irp_work_context* context = PavGetIrpWorkContext(item);
                context->device = device;
                context->irp = irp;
                // Pending before the work item can pass the request on: once it is queued the
                // request may be completed and gone.
                IoMarkIrpPending(irp);
                WdfWorkItemEnqueue(item);
                return STATUS_PENDING;
            }
            WdfObjectDelete(item);
        }
    }
    // No work item (or parallel attach was turned off meanwhile): the attach runs here.
    PavWaitStartAndScan(device);
    return pass_on(device, irp);
}
