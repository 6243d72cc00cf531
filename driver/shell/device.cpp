// The card's function device: device add, the PCI identity and per-card configuration, the
// hardware resources, and the D0 callbacks that probe, start, stop and release the card.
#include "driver/controller/card.h"
#include "driver/card/hw_reset.h"
#include "driver/control/control_handlers.h"
#include "driver/control/csr_dump_sections.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/steps.h"
#include "driver/platform/version.h"
#include "driver/shell/disk.h"
#include "driver/shell/shell.h"

namespace {

// Size in bytes of the pool buffer for the hardware-id property. A property longer than this fails
// the query, and the default subsystem ids then stay.
constexpr ULONG hardware_id_size = 1024;
// Memory ranges shorter than 64 KiB are skipped while the hardware is prepared. The last range of
// at least this length becomes the control BAR.
constexpr ULONG control_bar_minimum = 65536;
// The card family's own subsystem ids, kept when the hardware id names none.
constexpr USHORT default_subsystem_vendor = 0x5EC7;
constexpr USHORT default_subsystem_device = 0x0010;

// Shared by every device add, so the version banner prints only at the first add after the driver
// loads.
bool banner_printed = false;
// Snapshot of win_scsi_bus_id, taken again at each device add.
LONG scsi_bus_id_copy = 0;

// Cleanup callback for objects that own nothing extra to free.
void kpav_noop(WDFOBJECT) {}

// Answers the remove-added-resources callback, leaving the resource lists as they are.
NTSTATUS kpav_noop_success(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST) {
    return STATUS_SUCCESS;
}

void kpav_noop_file(WDFFILEOBJECT) {}

// Formats the card number in decimal and widens it into the caller's buffer, copying the
// terminator too, so the buffer must hold n + 1 WCHARs (callers pass 16). For example, 12 gives
// "12", with Length 4 and MaximumLength 6.
void reference_string(ULONG number, WCHAR* buffer, UNICODE_STRING* text) {
    char narrow[16];
    int n = kpav_snprintf(narrow, sizeof narrow, "%u", number);
    for (int i = 0; i <= n; i++) {
        buffer[i] = (WCHAR)narrow[i];
    }
    text->Buffer = buffer;
    text->Length = (USHORT)(n * sizeof(WCHAR));
    text->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
}

// Builds the DOS link name for a card. For example, 3 gives "\DosDevices\dov3": 16 characters, so
// Length 32 and MaximumLength 34, which fits the callers' 40-WCHAR buffers.
void link_name(ULONG number, WCHAR* buffer, UNICODE_STRING* text) {
    char narrow[40];
    int n = kpav_snprintf(narrow, sizeof narrow, "\\DosDevices\\dov%d", (int)number);
    for (int i = 0; i <= n; i++) {
        buffer[i] = (WCHAR)narrow[i];
    }
    text->Buffer = buffer;
    text->Length = (USHORT)(n * sizeof(WCHAR));
    text->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
}

// Reads exactly four uppercase hex digits. For example, "1A2F" gives 0x1A2F. A lowercase or
// non-hex character returns false and leaves *value unchanged, which is why the caller uppercases
// the ids first.
bool hex4(const WCHAR* text, USHORT* value) {
    USHORT v = 0;
    for (int i = 0; i < 4; i++) {
        WCHAR c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
            return false;
        }
        v = (USHORT)(v << 4 | d);
    }
    *value = v;
    return true;
}

// Sets parallel_attach from the driver's parameters key. If the value is missing, the global keeps
// its current value. The returned status only reports whether the key opened, and
// add_parallel_attach ignores it.
NTSTATUS read_parallel_attach(WDFDRIVER driver) {
    WDFKEY key;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(driver, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"parallel_attach");
        ULONG value = 0;
        if (NT_SUCCESS(WdfRegistryQueryULong(key, &name, &value))) {
            parallel_attach = (LONG)value;
        }
        WdfRegistryClose(key);
    }
    return status;
}

// ---- Device add, as steps on the device init; the framework deletes a device whose add failed.

struct add_context {
    // Used to open the driver's parameters key.
    WDFDRIVER driver;
    // Only the steps that run before "device" may use this. WdfDeviceCreate consumes it.
    PWDFDEVICE_INIT init;
    // Null until add_create_device succeeds. Every later step relies on it.
    WDFDEVICE device;
    // The new device's context, zeroed and filled by add_create_device.
    FDO_CONTEXT* fdo;
};

// Prints the version banner once, and never fails the add.
int add_banner(void*) {
    if (!banner_printed) {
        banner_printed = true;
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "Corvane Zelt v %s\r\nBuilt on %s %s\r\n", pav_version_string, __DATE__,
                   __TIME__);
    }
    return 0;
}

// Must run before the preprocessor, child-list, configuration and queue steps, because those read
// parallel_attach.
int add_parallel_attach(void* context) {
    read_parallel_attach(((add_context*)context)->driver);
    scsi_bus_id_copy = win_scsi_bus_id;
    return 0;
}

// Declared here so add_device_init can take the callbacks' addresses ahead of their definitions.
NTSTATUS FdoEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS FdoEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated);
NTSTATUS FdoEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS FdoEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS FdoEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
NTSTATUS FdoEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);

// These setters only act on the device init, so this step has to come before WdfDeviceCreate in
// the step table.
int add_device_init(void* context) {
    auto* c = (add_context*)context;
    PWDFDEVICE_INIT init = c->init;
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_CONTROLLER);
    // Not exclusive, so more than one handle may be open on the device at a time.
    WdfDeviceInitSetExclusive(init, FALSE);
    WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = FdoEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = FdoEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = FdoEvtDeviceD0Entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = FdoEvtDeviceD0EntryPostInterruptsEnabled;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = FdoEvtDeviceD0ExitPreInterruptsDisabled;
    pnp.EvtDeviceD0Exit = FdoEvtDeviceD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_FDO_EVENT_CALLBACKS fdo;
    WDF_FDO_EVENT_CALLBACKS_INIT(&fdo);
    fdo.EvtDeviceFilterAddResourceRequirements = FdoEvtDeviceFilterAddResourceRequirements;
    // Resource requirements are filtered on the way in. Nothing added needs to be removed on the
    // way back, so the list is returned untouched.
    fdo.EvtDeviceRemoveAddedResources = kpav_noop_success;
    WdfFdoInitSetEventCallbacks(init, &fdo);
    return 0;
}

// Runs only when parallel attach is on. A registration failure is logged and the add carries on
// without the preprocessor.
int add_preprocessor(void* context) {
    auto* c = (add_context*)context;
    if (parallel_attach == 0) {
        return 0;
    }
    // Only this single PnP minor code is preprocessed. The count 1 below matches it.
    UCHAR minor = IRP_MN_QUERY_DEVICE_RELATIONS;
    NTSTATUS status = WdfDeviceInitAssignWdmIrpPreprocessCallback(c->init, PavParallelAttachPreprocess, IRP_MJ_PNP,
                                                                   &minor, 1);
    if (!NT_SUCCESS(status)) {
        kpav_syslog(KPAV_LEVEL_WARNING, nullptr, KPAV_NO_MESSAGE_ID,
                    "Unable to Register IRP preprocessor for parallel driver loading, status = 0x%x\n", status);
    }
    return 0;
}

// Each open file gets a FILEOBJECT_CONTEXT. Create goes to FdoEvtDeviceFileCreate, there is no
// close callback, and cleanup does nothing.
int add_file_objects(void* context) {
    auto* c = (add_context*)context;
    WDF_FILEOBJECT_CONFIG config;
    WDF_FILEOBJECT_CONFIG_INIT(&config, FdoEvtDeviceFileCreate, nullptr, kpav_noop_file);
    config.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FILEOBJECT_CONTEXT);
    WdfDeviceInitSetFileObjectConfig(c->init, &config, &attributes);
    return 0;
}

// The child list must be configured on the init before the device exists. Its scan callback
// depends on parallel_attach, which was read two steps earlier.
int add_child_list(void* context) {
    auto* c = (add_context*)context;
    PavDiskConfigureChildList(c->init);
    return 0;
}

// The device owns its power policy. Every request it receives carries a PAV_IO_REQUEST context.
int add_power_policy(void* context) {
    auto* c = (add_context*)context;
    WdfDeviceInitSetPowerPolicyOwnership(c->init, TRUE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PAV_IO_REQUEST);
    WdfDeviceInitSetRequestAttributes(c->init, &attributes);
    return 0;
}

// The control device's records are reached on the caller's thread, before the queue has them.
int add_caller_context(void* context) {
    auto* c = (add_context*)context;
    WdfDeviceInitSetIoInCallerContextCallback(c->init, FdoEvtIoInCallerContext);
    return 0;
}

// The only step that returns -KPAV_ENODEV, which FdoEvtDeviceAdd maps to STATUS_UNSUCCESSFUL. Any
// other failing step maps to STATUS_INSUFFICIENT_RESOURCES.
int add_create_device(void* context) {
    auto* c = (add_context*)context;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_CONTEXT);
    attributes.EvtCleanupCallback = kpav_noop;
    NTSTATUS status = WdfDeviceCreate(&c->init, &attributes, &c->device);
    if (!NT_SUCCESS(status)) {
        return -KPAV_ENODEV;
    }
    c->fdo = PavGetFdoContext(c->device);
    // Zeroing first leaves every field the later steps don't set at zero or null. For example, bar
    // stays null, so the first PrepareHardware has no old mapping to unmap.
    RtlZeroMemory(c->fdo, sizeof(FDO_CONTEXT));
    // Filled before the configuration step, which checks the subsystem ids and names the card by
    // pdev.location in its messages.
    GetPavPciInfo(c->fdo, c->device);
    c->fdo->pdev.card_ops = &pav_shell_card_ops;
    c->fdo->device = c->device;
    c->fdo->bugcheck.registered = FALSE;
    return 0;
}

// A failed parameter read is only logged. The device keeps whatever values the globals already
// hold.
int add_config_defaults(void* context) {
    auto* c = (add_context*)context;
    NTSTATUS status = PavGetConfigDefaults(c->driver, c->fdo);
    if (!NT_SUCCESS(status)) {
        kpav_syslog(KPAV_LEVEL_WARNING, nullptr, KPAV_NO_MESSAGE_ID,
                    "%s: Unable to read the default configuration parameters, status = 0x%x.\n",
                    c->fdo->pdev.location, status);
    }
    // The start event starts unsignalled, with a failing status. Only a completed
    // D0EntryPostInterruptsEnabled sets the status to success and signals the event.
    if (parallel_attach != 0) {
        c->fdo->parallel_attach_pending = TRUE;
        KeInitializeEvent(&c->fdo->start_event, SynchronizationEvent, FALSE);
        c->fdo->start_status = STATUS_UNSUCCESSFUL;
    }
    return 0;
}

// Creates a non-default, power-managed parallel queue, so device-control requests wait while the
// card is out of D0. It then routes only device-control requests to that queue. A failure at
// either call returns -KPAV_ENOMEM.
int add_queue(void* context) {
    auto* c = (add_context*)context;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfTrue;
    config.DefaultQueue = FALSE;
    // -1 places no limit on the number of requests presented at once.
    config.Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
    config.EvtIoDeviceControl = FdoEvtIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Callbacks run at passive level, so the device-control handler may block and touch paged
    // memory.
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    NTSTATUS status = WdfIoQueueCreate(c->device, &config, &attributes, &c->fdo->queue);
    if (NT_SUCCESS(status)) {
        status = WdfDeviceConfigureRequestDispatching(c->device, c->fdo->queue, WdfRequestTypeDeviceControl);
    }
    return NT_SUCCESS(status) ? 0 : -KPAV_ENOMEM;
}

// Children report the GUID_PAV_CHILD_BUS bus type, PNPBus, as bus number 0.
int add_bus_information(void* context) {
    auto* c = (add_context*)context;
    PNP_BUS_INFORMATION bus{GUID_PAV_CHILD_BUS, PNPBus, 0};
    WdfDeviceSetBusInformationForChildren(c->device, &bus);
    return 0;
}

// Creates PAV_MAX_INTERRUPTS interrupts when enable_multq_at_load is set, and one otherwise. Each
// context is zeroed, then given the card, its index and the affinity mask. That mask is set during
// the configuration step, so this step must follow it.
int add_interrupts(void* context) {
    auto* c = (add_context*)context;
    pav_multiq = enable_multq_at_load != 0;
    ULONG count = pav_multiq ? PAV_MAX_INTERRUPTS : 1;
    for (ULONG i = 0; i < count; i++) {
        WDF_INTERRUPT_CONFIG config;
        WDF_INTERRUPT_CONFIG_INIT(&config, FdoEvtInterruptIsr, FdoEvtInterruptDpc);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, INTERRUPT_CONTEXT);
        NTSTATUS status = WdfInterruptCreate(c->device, &config, &attributes, &c->fdo->interrupts[i]);
        if (!NT_SUCCESS(status)) {
            return -KPAV_ENOMEM;
        }
        INTERRUPT_CONTEXT* ic = PavGetInterruptContext(c->fdo->interrupts[i]);
        if (ic == nullptr) {
            return -KPAV_ENOMEM;
        }
        RtlZeroMemory(ic, sizeof *ic);
        ic->pdev = &c->fdo->pdev;
        ic->index = i;
        ic->affinity = c->fdo->affinity_mask;
    }
    return 0;
}

// The card uses only D0 and D3. Every sleep state and shutdown map to D3, and no state can wake
// the system.
int add_power_capabilities(void* context) {
    auto* c = (add_context*)context;
    WDF_DEVICE_POWER_CAPABILITIES caps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&caps);
    caps.DeviceD1 = WdfFalse;
    caps.DeviceD2 = WdfFalse;
    caps.WakeFromD0 = caps.WakeFromD1 = caps.WakeFromD2 = caps.WakeFromD3 = WdfFalse;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++) {
        caps.DeviceState[s] = PowerDeviceD3;
    }
    caps.IdealDxStateForSx = PowerDeviceD3;
    WdfDeviceSetPowerCapabilities(c->device, &caps);
    // Paging and crash-dump files may sit behind this device, but the hibernation file may not.
    WdfDeviceSetSpecialFileSupport(c->device, WdfSpecialFilePaging, TRUE);
    WdfDeviceSetSpecialFileSupport(c->device, WdfSpecialFileHibernation, FALSE);
    WdfDeviceSetSpecialFileSupport(c->device, WdfSpecialFileDump, TRUE);
    return 0;
}

// The order is a dependency order. Steps that set the init come before "device", which consumes
// it. Configuration follows the PCI identity that "device" reads, and interrupts follow the
// affinity defaults that configuration sets.
const kpav_step add_steps[] = {
    {"build banner", add_banner, nullptr},
    {"parallel attach setting", add_parallel_attach, nullptr},
    {"device init", add_device_init, nullptr},
    {"IRP preprocessor", add_preprocessor, nullptr},
    {"file objects", add_file_objects, nullptr},
    {"child list", add_child_list, nullptr},
    {"power policy", add_power_policy, nullptr},
    {"caller context", add_caller_context, nullptr},
    {"device", add_create_device, nullptr},
    {"configuration", add_config_defaults, nullptr},
    {"device-control queue", add_queue, nullptr},
    {"bus information", add_bus_information, nullptr},
    {"interrupts", add_interrupts, nullptr},
    {"power capabilities", add_power_capabilities, nullptr},
};

// Typed access to the device's FDO_CONTEXT.
FDO_CONTEXT* context_of(WDFDEVICE device) {
    return PavGetFdoContext(device);
}

// ---- PnP and power

NTSTATUS FdoEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
    // Walks the translated resources. It counts message-signalled interrupt descriptors and maps
    // each memory range of at least 64 KiB, then copies the results into pdev. For example, two
    // MSI descriptors plus a 16 KiB range and a 1 MiB range give messages 2, with only the 1 MiB
    // range mapped as the BAR.
    PAGED_CODE();
    FDO_CONTEXT* c = context_of(device);
    ULONG messages = 0;
    for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
        if (d->Type == CmResourceTypeInterrupt && (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0) {
            c->message_signalled = TRUE;
            messages++;
        } else if (d->Type == CmResourceTypeMemory && d->u.Memory.Length >= control_bar_minimum) {
            if (c->bar != nullptr) {
                MmUnmapIoSpace(c->bar, c->bar_length);  // a later large range replaces it
            }
            c->bar_physical = (ULONG64)d->u.Memory.Start.QuadPart;
            c->bar_length = d->u.Memory.Length;
            c->bar = MmMapIoSpace(d->u.Memory.Start, d->u.Memory.Length, MmNonCached);
            if (c->bar == nullptr) {
                kpav_syslog(KPAV_LEVEL_ERROR, nullptr, 6145,
                            "Failed to map control bar at physical address 0x%llx, length %lu\n", c->bar_physical,
                            (unsigned long)c->bar_length);
                // A mapping failure fails the whole hardware preparation, so the device does not
                // start.
                return (NTSTATUS)0xC0000205;
            }
        }
    }
    // No memory range reached 64 KiB, so there is no control BAR to run the card with.
    if (c->bar == nullptr) {
        kpav_syslog(KPAV_LEVEL_ERROR, nullptr, 6146, "Control BAR has not been set!\n");
        return STATUS_UNSUCCESSFUL;
    }
    // The card code reads pdev, so it receives its own copy of the mapping and of the interrupt
    // mode and count.
    c->pdev.fdo = c;
    c->pdev.bar = c->bar;
    c->pdev.bar_length = c->bar_length;
    c->pdev.message_signalled = c->message_signalled;
    c->pdev.message_count = messages;
    c->message_count = messages;
    // The loop stops at the first empty slot, so with multiqueue off only slot 0 is read.
    // Interrupt info is only valid once resources are assigned, which is why it is read here
    // rather than in add_interrupts.
    for (ULONG i = 0; i < PAV_MAX_INTERRUPTS && c->interrupts[i] != nullptr; i++) {
        INTERRUPT_CONTEXT* ic = PavGetInterruptContext(c->interrupts[i]);
        WDF_INTERRUPT_INFO_INIT(&ic->info);
        WdfInterruptGetInfo(c->interrupts[i], &ic->info);
    }
    return STATUS_SUCCESS;
}

// Unmaps the BAR. Both pointers are cleared so a later PrepareHardware or card access does not
// reuse the old mapping.
NTSTATUS FdoEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    PAGED_CODE();
    FDO_CONTEXT* c = context_of(device);
    if (c->bar != nullptr) {
        MmUnmapIoSpace(c->bar, c->bar_length);
        c->bar = nullptr;
        c->pdev.bar = nullptr;
    }
    return STATUS_SUCCESS;
}

// Probes the card before interrupts are connected. When the resources held no message-signalled
// interrupt, the probe is told to use line interrupts.
NTSTATUS FdoEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PAGED_CODE();
    FDO_CONTEXT* c = context_of(device);
    if (WdfDeviceWdmGetDeviceObject(device) == nullptr || probe_device(&c->pdev) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (c->pdev.probe != nullptr && !c->message_signalled) {
        c->pdev.probe->message_interrupts = FALSE;
    }
    return STATUS_SUCCESS;
}

// Starts the controller once interrupts are live. It then enables the card interface only if a
// card record exists, and starts the device-control queue. Finally it releases a parallel-attach
// waiter with a success status.
NTSTATUS FdoEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PAGED_CODE();
    FDO_CONTEXT* c = context_of(device);
    if (WdfDeviceWdmGetDeviceObject(device) == nullptr || start_controller(&c->pdev) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR buffer[16];
    UNICODE_STRING reference;
    reference_string(c->card_number, buffer, &reference);
    WdfDeviceSetDeviceInterfaceState(device, &GUID_PAV_CARD_INTERFACE, &reference, c->card != nullptr);
    WdfIoQueueStart(c->queue);
    kpav_print(KPAV_CLASS_NORMAL_TRACED, "dov%d at %04x:%02x:%02x.%01x\n", (int)c->card_number, c->pdev.domain,
               c->pdev.bus, c->pdev.device, c->pdev.function);
    if (parallel_attach != 0) {
        c->start_status = STATUS_SUCCESS;
        KeSetEvent(&c->start_event, 0, FALSE);
    }
    return STATUS_SUCCESS;
}

// Only D3 and final D3 take the card down. Any other target state leaves it running.
bool takes_card_down(WDF_POWER_DEVICE_STATE target) {
    return target == WdfPowerDeviceD3 || target == WdfPowerDeviceD3Final;
}

// Parallel-attach state is reset on every exit, whatever the target state. On the way to D3, it
// stops the queue, unregisters the card interfaces when a card record exists, and calls
// cq_enable_windows on a probed card while interrupts are still connected.
NTSTATUS FdoEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    PAGED_CODE();
    FDO_CONTEXT* c = context_of(device);
    if (parallel_attach != 0) {
        c->parallel_attach_pending = TRUE;
        // A later start must not find this start's result (its card record goes now).
        c->start_status = STATUS_UNSUCCESSFUL;
        KeClearEvent(&c->start_event);
    }
    if (!takes_card_down(target)) {
        return STATUS_SUCCESS;
    }
    WdfIoQueueStop(c->queue, nullptr, nullptr);
    if (c->pdev.probe != nullptr && c->card != nullptr) {
        PavUnregisterCardInterfaces(c);
    }
    if (c->pdev.probe != nullptr) {
        cq_enable_windows(c->pdev.probe);
    }
    return STATUS_SUCCESS;
}

// Runs after interrupts are disconnected. The bugcheck callback is removed before release_device,
// so it cannot be called on a released card.
NTSTATUS FdoEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    PAGED_CODE();
    FDO_CONTEXT* c = context_of(device);
    if (!takes_card_down(target)) {
        return STATUS_SUCCESS;
    }
    if (c->bugcheck.registered) {
        kpav_deregister_bugcheck_callback(&c->bugcheck);
    }
    release_device(&c->pdev);
    return STATUS_SUCCESS;
}

}  // namespace

// Runs the add steps against one context. -KPAV_ENODEV, which only device creation returns,
// becomes STATUS_UNSUCCESSFUL. Any other failure becomes STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS FdoEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT device_init) {
    PAGED_CODE();
    add_context context{driver, device_init, nullptr, nullptr};
    kpav_step_run run;
    int rc = kpav_steps_run(&run, add_steps, ARRAYSIZE(add_steps), &context, KPAV_DRIVER_COMPONENT);
    if (rc != 0) {
        return rc == -KPAV_ENODEV ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Sets defaults first, so that any query that fails below leaves known values. It then fills the
// subsystem ids from the hardware id, the location from PnP properties, and the vendor and device
// ids from PCI config space. Finally it formats the location and name texts.
void GetPavPciInfo(FDO_CONTEXT* context, WDFDEVICE device) {
    PAGED_CODE();
    pci_dev* pdev = &context->pdev;
    pdev->vendor_id = pdev->device_id = 0;
    pdev->domain = 0;
    pdev->bus = pdev->device = pdev->function = 0;
    pdev->slot = 0;
    pdev->subsystem_vendor_id = default_subsystem_vendor;
    pdev->subsystem_device_id = default_subsystem_device;
    // Configuration requests go to the stack's bus device, which serves them.
    pdev->device_object = WdfDeviceWdmGetPhysicalDevice(device);
    if (pdev->device_object == nullptr) {
        pdev->device_object = WdfDeviceWdmGetDeviceObject(device);
    }

    // If the allocation fails, this is only logged, and the default subsystem ids stay.
    auto* ids = (WCHAR*)ExAllocatePoolWithTagPriority(kpav_pool_type, hardware_id_size, kpav_tag("reg4"),
                                                      HighPoolPriority);
    if (ids == nullptr) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 6147,
                    "GetPavPciInfo - ExAllocatePoolWithTagPriority failed!\n");
    } else {
        ULONG length = 0;
        if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyHardwareID, hardware_id_size, ids, &length))) {
            // Uppercased first because hex4 accepts only uppercase digits.
            ULONG chars = length / sizeof(WCHAR);
            for (ULONG i = 0; i < chars; i++) {
                if (ids[i] >= 'a' && ids[i] <= 'z') {
                    ids[i] = (WCHAR)(ids[i] - 'a' + 'A');
                }
            }
            const WCHAR key[] = u"SUBSYS_";
            // Searches the whole multi-string, including every id after the first terminator. Only
            // the first "SUBSYS_" found is used, whether or not its digits parse. For example,
            // "SUBSYS_ABCD1234" gives subsystem device 0xABCD and subsystem vendor 0x1234.
            for (ULONG i = 0; i + 7 <= chars; i++) {
                ULONG k = 0;
                while (k < 7 && ids[i + k] == key[k]) {
                    k++;
                }
                if (k < 7) {
                    continue;
                }
                // Eight hex digits must follow; anything else keeps the defaults.
                USHORT subsystem_device;
                USHORT subsystem_vendor;
                if (i + 15 <= chars && hex4(ids + i + 7, &subsystem_device) && hex4(ids + i + 11, &subsystem_vendor)) {
                    pdev->subsystem_device_id = subsystem_device;
                    pdev->subsystem_vendor_id = subsystem_vendor;
                }
                break;
            }
        }
        ExFreePoolWithTag(ids, kpav_tag("reg4"));
    }
    ULONG value = 0;
    ULONG length = 0;
    // The low byte is the bus and the higher bits are the domain. For example, 0x00010003 gives
    // bus 3 and domain 0x100.
    if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyBusNumber, sizeof value, &value, &length))) {
        pdev->bus = (UCHAR)(value & 0xFF);
        pdev->domain = (USHORT)(value >> 8);
    }
    // The device number is in the high word and the function in the low word. For example,
    // 0x00020001 gives device 2, function 1.
    if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyAddress, sizeof value, &value, &length))) {
        pdev->device = (UCHAR)(value >> 16);
        pdev->function = (UCHAR)(value & 0xFFFF);
    }
    if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyUINumber, sizeof value, &value, &length))) {
        pdev->slot = (UCHAR)value;
    }
    BUS_INTERFACE_STANDARD bus{};
    // Reads the first 64 bytes of config space through the bus interface. The ids are set only on
    // a full 64-byte read, and the interface reference is dropped either way.
    if (NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&bus, sizeof bus, 1,
                                           nullptr))) {
        UCHAR config[64];
        if (bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, config, 0, 64) == 64) {
            // PCI config space is little-endian: bytes 0 and 1 hold the vendor id, and bytes 2 and
            // 3 hold the device id.
            pdev->vendor_id = (USHORT)(config[0] | config[1] << 8);
            pdev->device_id = (USHORT)(config[2] | config[3] << 8);
        }
        bus.InterfaceDereference(bus.Context);
    }
    // For example, bus 3, slot 5, device 2, function 1 give location "(3,5)" and name
    // "0000:03:02.1".
    kpav_snprintf(pdev->location, sizeof pdev->location, "(%d,%d)", pdev->bus, pdev->slot);
    kpav_snprintf(pdev->name, sizeof pdev->name, "%04x:%02x:%02x.%01x", pdev->domain, pdev->bus, pdev->device,
                  pdev->function);
}

NTSTATUS PavGetConfigDefaults(WDFDRIVER driver, FDO_CONTEXT* context) {
    PAGED_CODE();
    // The defaults set by GetPavPciInfo are nonzero, so this warns only when the hardware id names
    // both subsystem ids as zero.
    if (context->pdev.subsystem_vendor_id == 0 && context->pdev.subsystem_device_id == 0) {
        // Named by its location: the card's number is not known before it starts.
        kpav_syslog(KPAV_LEVEL_ERROR, nullptr, 6148,
                    "%s: fdoContext->pci_dev has not been initialized in PavGetConfigDefaults().  Some configuration "
                    "parameters may have no effect.",
                    context->pdev.location);
    }
    WDFKEY key;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(driver, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // One fixed-size slot per parameter name. A count of zero still allocates one byte, so the
    // allocation is never zero-sized.
    ULONG size = kpav_param_count() * KPAV_PARAM_NAME_SIZE;
    auto* names = (char*)kpav_zalloc(size == 0 ? 1 : size, kpav_tag("cfg4"));
    if (names == nullptr) {
        WdfRegistryClose(key);
        return (NTSTATUS)0x801C0001;
    }
    ULONG length = 0;
    // If the list of names cannot be produced, no parameter is read and the affinity and
    // block-size defaults are left unset.
    if (kpav_param_list(&length, names, size) != 0) {
        kpav_free(names, kpav_tag("cfg4"));
        WdfRegistryClose(key);
        return KPAV_PARAM_NOT_APPLIED;
    }
    // The names lie back to back, each ending in a terminator. The loop ends at an empty name or
    // at length. For example, "a\0bb\0\0" reads "a" at 0 and "bb" at 2, then stops at 5.
    for (ULONG at = 0; at < length && names[at] != 0;) {
        PavReadWdfRegistryParameter(key, names + at);
        while (at < length && names[at] != 0) {
            at++;
        }
        at++;
    }
    kpav_free(names, kpav_tag("cfg4"));
    // Run after the parameters are read, so the affinity defaults see the registry values.
    PavSetAffinityDefaults(context);
    LONG block = win_block_size;
    // The block size is kept only if it is a power of two of at least 512. For example, 4096 is
    // kept, while 1000 or 256 give 0, and disks with 0 use the card's own sector size.
    context->block_size = block >= 512 && (block & (block - 1)) == 0 ? (ULONG)block : 0;
    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}

// The card pointer stays null while start_device runs and is published only after the start
// succeeds. After that come the interface, the bugcheck callback and the DOS link. If any of these
// fail, the interface is disabled, the pointer is cleared again, and the card is stopped and its
// dump freed.
NTSTATUS PavRegisterCardInterfaces(pci_dev* pdev, pipeline_device* card) {
    PAGED_CODE();
    FDO_CONTEXT* c = pdev->fdo;
    c->card_number = card->card_number;
    WritePointerRelease((PVOID volatile*)&c->card, nullptr);  // the ISR reads it
    if (start_device(pdev, card, c) != 0) {
        stop_device(card, 0);
        csr_dump_free(card);
        return STATUS_UNSUCCESSFUL;
    }
    WritePointerRelease((PVOID volatile*)&c->card, card);
    WCHAR buffer[16];
    UNICODE_STRING reference;
    reference_string(c->card_number, buffer, &reference);
    WDFSTRING string = nullptr;
    NTSTATUS status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string);
    if (NT_SUCCESS(status)) {
        // The card number in decimal is the interface's reference string, the same one the D0 and
        // unregister paths rebuild.
        status = WdfDeviceCreateDeviceInterface(c->device, &GUID_PAV_CARD_INTERFACE, &reference);
    }
    if (NT_SUCCESS(status)) {
        kpav_register_bugcheck_callback(&c->bugcheck, card);
        status = WdfDeviceRetrieveDeviceInterfaceString(c->device, &GUID_PAV_CARD_INTERFACE, &reference, string);
    }
    if (NT_SUCCESS(status)) {
        WCHAR link_buffer[40];
        UNICODE_STRING link;
        link_name(c->card_number, link_buffer, &link);
        UNICODE_STRING target;
        WdfStringGetUnicodeString(string, &target);
        // Links \DosDevices\dovN to the interface's symbolic path, so the card can be opened by
        // that short name.
        status = IoCreateSymbolicLink(&link, &target);
    }
    // The string object is deleted on both the success and the failure paths.
    if (string != nullptr) {
        WdfObjectDelete(string);
    }
    if (!NT_SUCCESS(status)) {
        WdfDeviceSetDeviceInterfaceState(c->device, &GUID_PAV_CARD_INTERFACE, &reference, FALSE);
        // The card pointer goes with the card: the exit path must not stop it again.
        WritePointerRelease((PVOID volatile*)&c->card, nullptr);  // the ISR reads it
        stop_device(card, 0);
        csr_dump_free(card);
        return status;
    }
    return STATUS_SUCCESS;
}

// Returns STATUS_NO_SUCH_DEVICE for a pdev whose hardware was never prepared, since prepare is
// what sets pdev.fdo.
NTSTATUS PavQueryRegistryInterface(pci_dev* pdev, DRIVER_REGISTRY_INTERFACE* interface) {
    PAGED_CODE();
    FDO_CONTEXT* c = pdev->fdo;
    if (c == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return WdfFdoQueryForInterface(c->device, &GUID_DRIVER_REGISTRY_INTERFACE, (PINTERFACE)interface,
                                   sizeof *interface, DRIVER_REGISTRY_INTERFACE_VERSION, nullptr);
}

// Undoes PavRegisterCardInterfaces in reverse: link, interface, then card. The card pointer is
// cleared only after stop_device and csr_dump_free have used it. Callers must make sure a card
// record exists.
void PavUnregisterCardInterfaces(FDO_CONTEXT* context) {
    PAGED_CODE();
    WCHAR link_buffer[40];
    UNICODE_STRING link;
    link_name(context->card_number, link_buffer, &link);
    IoDeleteSymbolicLink(&link);
    WCHAR buffer[16];
    UNICODE_STRING reference;
    reference_string(context->card_number, buffer, &reference);
    WdfDeviceSetDeviceInterfaceState(context->device, &GUID_PAV_CARD_INTERFACE, &reference, FALSE);
    stop_device(context->card, 0);
    csr_dump_free(context->card);
    WritePointerRelease((PVOID volatile*)&context->card, nullptr);  // the ISR reads it
    context->attached_store = nullptr;  // it went with the card
}

// A failed channel is reported to the framework as a device that failed, without restart.
bool PavReportDeviceFailed(pipeline_device* card) {
    // May run at up to DISPATCH_LEVEL. Returns false when the card has no device to mark as
    // failed.
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    FDO_CONTEXT* fdo = card->fdo;
    if (fdo == nullptr || fdo->device == nullptr) {
        return false;
    }
    WdfDeviceSetFailed(fdo->device, WdfDeviceFailedNoRestart);
    return true;
}

// The register dumps' sections come from the diagnostics' printers, the records a partition's
// device answers from the control interface.
constexpr card_ops pav_shell_card_ops = {
    PavRegisterCardInterfaces,
    PavQueryRegistryInterface,
    PavReportDeviceFailed,
    csr_dump_sections,
    card_status_record,
    card_driver_info_record,
    PavGetInterruptVector,
};
