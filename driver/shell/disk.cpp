// The card's child disks: the Windows disk entry of the block interface table, the child
// list's descriptions and the creation and callbacks of the disk devices.
//
// A disk goes: described (expose adds its description) -> created (the child list calls
// PdoEvtChildListCreateDevice) -> hidden with its queue stopped (a later expose of the same
// UUID starts it again) -> removed (hide with flag bit 0 deletes its VSU_CONTEXT object and marks
// it missing). `busy` keeps create and hide apart.
#include "driver/volume/attach.h"
#include "driver/block/bdev.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu.h"
#include "driver/controller/startup.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/uuid.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/shell/disk.h"

namespace {

// Pool tags for the creation text buffers and for the serial-number buffer.
constexpr ULONG tag_text = kpav_tag("ust4");
constexpr ULONG tag_serial = kpav_tag("bsi4");
// 0x409 is the US English locale id, used for the disk's text and as its default locale.
constexpr LCID locale_us = 0x409;
// Product and description texts are cut to 128 characters plus a terminator.
constexpr ULONG text_limit = 128;
// The four text buffers of a creation, in bytes: product and hardware id, description,
// location.
constexpr ULONG buffer_sizes[4] = {160, 160, 512, 160};

void kpav_noop(WDFOBJECT) {}

// Empty callbacks for the disk's D0 exit, self-managed I/O init and cleanup, and the queue's stop
// and resume.
NTSTATUS kpav_noop_success(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    return STATUS_SUCCESS;
}

NTSTATUS kpav_noop_success_io(WDFDEVICE) {
    return STATUS_SUCCESS;
}

void kpav_noop_io(WDFDEVICE) {}

void queue_noop_stop(WDFQUEUE, WDFREQUEST, ULONG) {}
void queue_noop_resume(WDFQUEUE, WDFREQUEST) {}

// The card context of a block device: through its card's channel.
FDO_CONTEXT* card_context(const bdev* device) {
    // Returns null when the block device has no channel or the channel has no card.
    if (device->channel == nullptr || device->channel->card == nullptr) {
        return nullptr;
    }
    return device->channel->card->fdo;
}

// The UUID text of an exposed block device (a partition): 0, or -KPAV_EINVAL for a device
// without one.
int uuid_text(bdev* device, char* text) {
    // Only partition block devices carry a UUID. The text written is the partition's identity, and
    // it keys the child description.
    if (device->ops != &partition_bdev_ops) {
        return -KPAV_EINVAL;
    }
    vsu* partition = nullptr;
    partition_get_info(device, &partition);
    if (partition == nullptr) {
        return -KPAV_EINVAL;
    }
    pav_uuid_unparse(partition->identity, text);
    return 0;
}

// Waits on the condition variable, with no timeout, until busy is clear, then takes it. Expose and
// hide of one disk cannot overlap with its creation.
void busy_enter(VSU_CONTEXT* vsu) {
    kpav_spin_lock(&vsu->lock);
    while (vsu->busy != 0) {
        kpav_cv_timedwait(&vsu->waiters, &vsu->lock, KPAV_NO_TIMEOUT, false);
    }
    vsu->busy = 1;
    kpav_spin_unlock(&vsu->lock);
}

// The broadcast wakes every waiter. Each one rechecks busy under the lock, so only one of them
// takes it.
void busy_leave(VSU_CONTEXT* vsu) {
    kpav_spin_lock(&vsu->lock);
    vsu->busy = 0;
    kpav_spin_unlock(&vsu->lock);
    kpav_cv_broadcast(&vsu->waiters);
}

// A narrow text as a counted wide string in `buffer` of `size` bytes.
void widen(const char* text, WCHAR* buffer, ULONG size, UNICODE_STRING* out) {
    // Room excludes the terminator, and longer texts are cut. For example, 258 bytes give 128
    // characters at most.
    ULONG room = size / sizeof(WCHAR) - 1;
    ULONG n = 0;
    for (; text[n] != 0 && n < room; n++) {
        buffer[n] = (WCHAR)(UCHAR)text[n];
    }
    buffer[n] = 0;
    out->Buffer = buffer;
    out->Length = (USHORT)(n * sizeof(WCHAR));
    out->MaximumLength = (USHORT)size;
}

// The same for a narrow text at the start of `buffer` itself (at most size / 2 - 1 characters),
// widened from its end backwards.
void widen_in_place(WCHAR* buffer, ULONG size, UNICODE_STRING* out) {
    // Widening runs from the end, so each wide write at index i-1 only covers bytes at or past
    // i-1, which are already read. For example, "AB" first writes 'B' over bytes 2 and 3, then 'A'
    // over bytes 0 and 1.
    auto* narrow = (const char*)buffer;
    ULONG n = 0;
    while (n < size / sizeof(WCHAR) - 1 && narrow[n] != 0) {
        n++;
    }
    for (ULONG i = n; i > 0; i--) {
        buffer[i - 1] = (WCHAR)(UCHAR)narrow[i - 1];
    }
    buffer[n] = 0;
    out->Buffer = buffer;
    out->Length = (USHORT)(n * sizeof(WCHAR));
    out->MaximumLength = (USHORT)size;
}

// Signals the event passed as context once the queue has stopped, which lets PavDiskHide wait for
// it.
void stop_done(WDFQUEUE, WDFCONTEXT context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
}

// Board kinds 2, 4, 5 and 14 put the port number and capacity into the disk's description.
bool has_ports(ULONG kind) {
    return kind == 2 || kind == 4 || kind == 5 || kind == 14;
}

// Decimal gigabytes, rounded down to a multiple of 10. For example, 500,118,192 sectors of 512
// bytes give 256 GB, reported as 250.
ULONG capacity_gb(const bdev* device) {
    ULONG64 gb = (ULONG64)device->sector_size * device->sector_count / 1000000000ull;
    return (ULONG)(gb - gb % 10);
}

}  // namespace

// The block layer's disk entry. Only naming, expose and hide are provided, and the other slots are
// null.
const kpav_block_ops pav_disk_block_ops = {
    PavDiskAssignName, nullptr, PavDiskExpose, PavDiskHide, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Names only a device that has no name yet. For example, devnum 3 gives "dov3".
int PavDiskAssignName(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (device->name[0] == 0) {
        kpav_snprintf(device->name, sizeof device->name, "%s%d", "dov", (int)device->devnum);
    }
    return 0;
}

// The external sector is the larger of block_size and the device's sector size, and leftover
// internal sectors are dropped. For example, 512-byte sectors, block size 4096 and 1,000,003
// sectors give 8 per external sector, 125,000 external sectors and 512,000,000 bytes.
void PavDiskGeometry(const bdev* device, ULONG block_size, pav_disk_geometry* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlZeroMemory(out, sizeof *out);
    out->internal_sector_size = device->sector_size;
    out->external_sector_size = block_size > device->sector_size ? block_size : device->sector_size;
    out->internal_count = device->sector_count;
    out->sectors_per_external =
        device->sector_size != 0 ? out->external_sector_size / device->sector_size : 0;
    out->external_count = out->sectors_per_external != 0 ? device->sector_count / out->sectors_per_external : 0;
    out->capacity_bytes = (ULONG64)out->external_sector_size * out->external_count;
}

// Looks for a present or pending description with the same UUID and reuses it when it still has
// its context object. Any other match is marked missing. When nothing is reused, a new VSU_CONTEXT
// object is created and its description reported present.
int PavDiskExpose(bdev* device) {
    PAGED_CODE();
    FDO_CONTEXT* fdo = card_context(device);
    if (fdo == nullptr || fdo->device == nullptr) {
        return -KPAV_EINVAL;
    }
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(fdo->device);
    if (list == nullptr) {
        return -KPAV_EINVAL;
    }
    PAV_DISK_IDENTIFICATION mine;
    RtlZeroMemory(&mine, sizeof mine);
    mine.header.IdentificationDescriptionSize = sizeof mine;
    if (uuid_text(device, mine.uuid) != 0) {
        return -KPAV_EINVAL;
    }

    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrievePresentChildren | WdfRetrievePendingChildren);
    WdfChildListBeginIteration(list, &iterator);
    bool reused = false;
    for (;;) {
        PAV_DISK_IDENTIFICATION found;
        RtlZeroMemory(&found, sizeof found);
        found.header.IdentificationDescriptionSize = sizeof found;
        WDF_CHILD_RETRIEVE_INFO info;
        WDF_CHILD_RETRIEVE_INFO_INIT(&info, &found.header);
        WDFDEVICE pdo = nullptr;
        if (WdfChildListRetrieveNextDevice(list, &iterator, &pdo, &info) != STATUS_SUCCESS) {
            break;
        }
        // RtlCompareMemory returns the number of matching bytes, so only a full-length match
        // counts as the same partition.
        if (RtlCompareMemory(found.uuid, mine.uuid, sizeof mine.uuid) != sizeof mine.uuid) {
            continue;
        }
        if ((info.Status == WdfChildListRetrieveDeviceSuccess ||
             info.Status == WdfChildListRetrieveDeviceNotYetCreated) &&
            found.vsu_object != nullptr) {
            VSU_CONTEXT* vsu = PavGetVsuContext(found.vsu_object);
            vsu->pdo = pdo;
            vsu->device = device;
            device->disk = vsu;
            // Only a disk that already exists gets its stopped queue started again. A pending one
            // is created later from the description.
            if (pdo != nullptr) {
                vsu->exposed = 1;
                PDO_CONTEXT* disk = PavGetPdoContext(pdo);
                if (disk->queue != nullptr) {
                    WdfIoQueueStart(disk->queue);
                }
            }
            // Reported again so that a description left missing or pending is present once more.
            WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &found.header, nullptr);
            reused = true;
            break;
        }
        // A stale description of the same partition: it goes, and a new one takes its place.
        WdfChildListUpdateChildDescriptionAsMissing(list, &found.header);
    }
    WdfChildListEndIteration(list, &iterator);
    if (reused) {
        return 0;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, VSU_CONTEXT);
    // The object's context needs no teardown beyond the framework's.
    attributes.EvtDestroyCallback = kpav_noop;
    WDFOBJECT object = nullptr;
    if (!NT_SUCCESS(WdfObjectCreate(&attributes, &object))) {
        return -KPAV_ENOMEM;
    }
    VSU_CONTEXT* vsu = PavGetVsuContext(object);
    vsu->fdo = fdo;
    vsu->device = device;
    vsu->disk_number = device->devnum;
    vsu->exposed = 0;
    vsu->busy = 0;
    // The context keeps its own copy of the description. That copy carries the object, so the
    // child list's duplicate can take a reference on it.
    vsu->identification = mine;
    vsu->identification.vsu_object = object;
    kpav_spinlock_init(&vsu->lock, "vsu busy");
    kpav_cv_init(&vsu->waiters, "vsu busy");
    KeInitializeEvent(&vsu->created, SynchronizationEvent, FALSE);
    device->disk = vsu;
    // The child list keeps its own copy (with a reference); the disk device is created from it.
    NTSTATUS status = WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &vsu->identification.header, nullptr);
    // The device's disk link is undone before the object is deleted, so nothing points at the
    // freed context.
    if (!NT_SUCCESS(status)) {
        device->disk = nullptr;
        WdfObjectDelete(object);
        return -KPAV_ENOMEM;
    }
    return 0;
}

// Under busy, it stops the disk's queue and waits for it, then clears every link between the block
// device and the disk. With flag bit 0 clear and a disk created, the disk stays for a later
// expose. Otherwise the object goes and the description is marked missing.
int PavDiskHide(bdev* device, ULONG flags) {
    PAGED_CODE();
    auto* vsu = (VSU_CONTEXT*)device->disk;
    if (vsu == nullptr || vsu->fdo == nullptr || vsu->fdo->device == nullptr) {
        return -KPAV_ENOENT;
    }
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(vsu->fdo->device);
    if (list == nullptr) {
        return -KPAV_ENOENT;
    }
    busy_enter(vsu);
    // A stack copy, so the header used to mark the description missing stays valid after the
    // object is deleted.
    PAV_DISK_IDENTIFICATION identification = vsu->identification;
    WDF_CHILD_RETRIEVE_INFO info;
    WDF_CHILD_RETRIEVE_INFO_INIT(&info, &identification.header);
    WDFDEVICE pdo = WdfChildListRetrievePdo(list, &info);
    if (pdo != nullptr) {
        PDO_CONTEXT* disk = PavGetPdoContext(pdo);
        if (disk->queue != nullptr) {
            // Every request on the queue is done before the links go.
            KEVENT stopped;
            KeInitializeEvent(&stopped, SynchronizationEvent, FALSE);
            WdfIoQueueStop(disk->queue, stop_done, &stopped);
            KeWaitForSingleObject(&stopped, Executive, KernelMode, FALSE, nullptr);
        }
    }
    vsu->pdo = nullptr;
    vsu->device = nullptr;
    vsu->exposed = 0;
    device->disk = nullptr;
    busy_leave(vsu);
    // Without a created disk, nothing could be started again, so the description goes even when
    // flag bit 0 is clear.
    if ((flags & 0x1) == 0 && pdo != nullptr) {
        return 0;  // the disk stays, its queue stopped
    }
    WdfObjectDelete(identification.vsu_object);
    WdfChildListUpdateChildDescriptionAsMissing(list, &identification.header);
    return 0;
}

// Each copy the child list makes holds its own reference on the context object, and
// PdoIdentificationCleanup drops it. The object therefore lives as long as any copy of its
// description does.
NTSTATUS PdoIdentificationDuplicate(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER source,
                                    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER destination) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlCopyMemory(destination, source, sizeof(PAV_DISK_IDENTIFICATION));
    auto* copy = (PAV_DISK_IDENTIFICATION*)destination;
    if (copy->vsu_object != nullptr) {
        WdfObjectReference(copy->vsu_object);
    }
    return STATUS_SUCCESS;
}

void PdoIdentificationCleanup(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* copy = (PAV_DISK_IDENTIFICATION*)description;
    if (copy->vsu_object != nullptr) {
        WdfObjectDereference(copy->vsu_object);
    }
}

namespace {

// The disks the list has (present or still to be created) reported again in the scan under way,
// so that a scan that attaches nothing keeps them.
void report_children_again(WDFCHILDLIST list) {
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrievePresentChildren | WdfRetrievePendingChildren);
    WdfChildListBeginIteration(list, &iterator);
    for (;;) {
        PAV_DISK_IDENTIFICATION found;
        RtlZeroMemory(&found, sizeof found);
        found.header.IdentificationDescriptionSize = sizeof found;
        WDF_CHILD_RETRIEVE_INFO info;
        WDF_CHILD_RETRIEVE_INFO_INIT(&info, &found.header);
        WDFDEVICE pdo = nullptr;
        if (WdfChildListRetrieveNextDevice(list, &iterator, &pdo, &info) != STATUS_SUCCESS) {
            break;
        }
        WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &found.header, nullptr);
    }
    WdfChildListEndIteration(list, &iterator);
}

}  // namespace

void PdoEvtChildListScanForChildren(WDFCHILDLIST list) {
    PAGED_CODE();
    // Within a scan, a child that is not reported again is marked missing when the scan ends. That
    // is why the current children are reported again first.
    WdfChildListBeginScan(list);
    report_children_again(list);
    FDO_CONTEXT* fdo = PavGetFdoContext(WdfChildListGetDevice(list));
    pipeline_device* card = fdo->card;
    // A card that did not start (no record, no channel) or runs in minimal mode attaches nothing.
    if (card == nullptr || (card->minimal_mode_reasons & PAV_MINIMAL) != 0 || card->nand == nullptr) {
        WdfChildListEndScan(list);
        return;
    }
    // Used as the prefix of every message about this card.
    const char* name = pav_card_name(card);
    nand_dev* channel = card->nand;
    // Automatic attach, unless the channel holds its requests.
    const bool automatic = auto_attach != 0 && velkor_load_eb_map != 0;
    const bool held = automatic && ReadAcquire(&channel->hold_count) != 0;
    const bool attached = attach_card_attached(channel);
    // Attaches when an attach was asked for, or when automatic attach applies and the channel is
    // not held, provided the channel is not already attached. An unattached channel that meets
    // neither case logs the warning below, and that includes a held channel.
    if ((fdo->attached || (automatic && !held)) && !attached) {
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Attempting to load Velkor.\n", name);
        // An attach asked for brings the partitions online; the automatic one (auto_attach 1)
        // also refuses a rescan, which is left to whoever attaches the card by request.
        ULONG flags = ATTACH_BRING_ONLINE;
        // For example, auto_attach 2 brings the partitions online without refusing a rescan. Only
        // auto_attach 1 adds ATTACH_NO_RESCAN.
        if (!fdo->attached && auto_attach == 1) {
            flags |= ATTACH_NO_RESCAN;
        }
        int rc = attach_block_device(channel, card->card_number, flags);
        if (rc != 0) {
            // A failed attach leaves no attached store behind for the card.
            fdo->attached_store = nullptr;
            kpav_syslog(KPAV_LEVEL_ERROR, name, 6161, "Velkor failed to attach, error code %d.\n", rc);
        } else {
            // The card's attached record is read under its attach lock.
            kpav_spin_lock(&card->attach_lock);
            fdo->attached_store = card->attached;
            kpav_spin_unlock(&card->attach_lock);
            kpav_print(KPAV_CLASS_NORMAL, "%s: Velkor was successfully loaded and attached to the system.\n", name);
        }
    } else if (!attached && !(automatic && !held)) {
        kpav_syslog(KPAV_LEVEL_WARNING, nullptr, KPAV_NO_MESSAGE_ID,
                    "%s: Velkor was not loaded because auto-attach is disabled. Result %d (0x%x)\n", name, 0, 0);
    }
    // The disks the attach exposed are created as the scan ends.
    WdfChildListEndScan(list);
}

// The scan callback is installed only when parallel attach is off. The duplicate and cleanup
// callbacks keep the reference count of each description's context object.
void PavDiskConfigureChildList(PWDFDEVICE_INIT device_init) {
    PAGED_CODE();
    WDF_CHILD_LIST_CONFIG config;
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(PAV_DISK_IDENTIFICATION), PdoEvtChildListCreateDevice);
    if (parallel_attach == 0) {
        config.EvtChildListScanForChildren = PdoEvtChildListScanForChildren;
    }
    config.EvtChildListIdentificationDescriptionDuplicate = PdoIdentificationDuplicate;
    config.EvtChildListIdentificationDescriptionCleanup = PdoIdentificationCleanup;
    WdfFdoInitSetDefaultChildListConfig(device_init, &config, WDF_NO_OBJECT_ATTRIBUTES);
}

NTSTATUS WriteDeviceSerialNumber(FDO_CONTEXT* fdo) {
    PAGED_CODE();
    pipeline_device* card = fdo->card;
    // 258 bytes hold at most 128 characters plus the terminator. A card with no record writes an
    // empty serial number.
    auto* wide = (WCHAR*)kpav_zalloc(258, tag_serial);
    if (wide == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING text;
    widen(card != nullptr ? card->adapter_serial : "", wide, 258, &text);
    WDFKEY key = nullptr;
    // The device's hardware key. The value "serial_number" is written there.
    NTSTATUS status = WdfDeviceOpenRegistryKey(fdo->device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                               WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        kpav_syslog(KPAV_LEVEL_WARNING, nullptr, KPAV_NO_MESSAGE_ID, "dov%d failed to open %s registry key: 0x%x\n",
                    (int)fdo->card_number, "device", (unsigned)status);
        kpav_free(wide, tag_serial);
        return status;
    }
    WDFSTRING string = nullptr;
    status = WdfStringCreate(&text, WDF_NO_OBJECT_ATTRIBUTES, &string);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"serial_number");
        status = WdfRegistryAssignString(key, &name, string);
        WdfObjectDelete(string);
    }
    WdfRegistryClose(key);
    kpav_free(wide, tag_serial);
    return status;
}

namespace {

// Four buffers, allocated per creation and freed by PdoEvtChildListCreateDevice.
struct create_buffers {
    WCHAR* text[4];  // product/hardware id, instance and compatible, description, location
};

// Steps 3 to 13 of a disk's creation: the status of the last step that ran.
NTSTATUS create_disk(FDO_CONTEXT* fdo, VSU_CONTEXT* vsu, PWDFDEVICE_INIT init, create_buffers* b) {
    pipeline_device* card = fdo->card;
    bdev* device = vsu->device;
    WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_MASS_STORAGE);

    // The texts are formatted narrow into the creation's buffers and widened in place.
    ULONG gb = capacity_gb(device);
    // The product id is formatted narrow in the second buffer, at most 80 bytes. Only its first 16
    // characters go into the device id. For example, 250 GB keeps three of the trailing
    // underscores.
    char* product_id = (char*)b->text[1];
    kpav_snprintf(product_id, buffer_sizes[1] / 2, "_Velkor_%lluGB______", (unsigned long long)gb);
    UNICODE_STRING text;
    kpav_snprintf((char*)b->text[0], buffer_sizes[0] / 2, "PCIE\\DiskTavrinIO%.16s0001", product_id);
    // The same wide text serves as both the device id and the hardware id.
    widen_in_place(b->text[0], buffer_sizes[0], &text);
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &text);
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddHardwareID(init, &text);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The second buffer is reused for the instance id because the product id has already been
    // copied into the device id.
    widen(vsu->identification.uuid, b->text[1], buffer_sizes[1], &text);
    status = WdfPdoInitAssignInstanceID(init, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING compatible;
    // The generic disk compatible id, so a disk class driver can load without a match on the
    // specific id.
    RtlInitUnicodeString(&compatible, u"GenDisk");
    status = WdfPdoInitAddCompatibleID(init, &compatible);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The description: the product name without its trailing blanks, or "Velkor".
    char* product = (char*)b->text[3];
    kpav_snprintf(product, text_limit + 1, "%s", card->product_name);
    size_t n = strlen(product);
    while (n > 0 && product[n - 1] == ' ') {
        product[--n] = 0;
    }
    if (n == 0) {
        kpav_syslog(KPAV_LEVEL_WARNING, nullptr, KPAV_NO_MESSAGE_ID,
                    "WARNING: product name is empty, using default \"Velkor\"\n");
        kpav_snprintf(product, text_limit + 1, "Velkor");
    }
    char* narrow = (char*)b->text[2];
    // Cards whose board kind has ports add the port number and capacity. Others show the product
    // alone.
    if (has_ports(card->board_kind)) {
        kpav_snprintf(narrow, text_limit + 1, "%s, Port %d, Velkor %lluGB", product, (int)card->port_number,
                      (unsigned long long)gb);
    } else {
        kpav_snprintf(narrow, text_limit + 1, "%s", product);
    }
    UNICODE_STRING description;
    widen_in_place(b->text[2], buffer_sizes[2], &description);
    char* place = (char*)b->text[3];
    // The slot appears only when the card reports a nonzero one. Both forms end with the
    // partition's UUID.
    if (card->slot != 0) {
        kpav_snprintf(place, buffer_sizes[3] / 2, "PCI bus %u, PCI slot %u, SN %s", (unsigned)card->pci_bus,
                      (unsigned)card->slot, vsu->identification.uuid);
    } else {
        kpav_snprintf(place, buffer_sizes[3] / 2, "PCI bus %u, SN %s", (unsigned)card->pci_bus,
                      vsu->identification.uuid);
    }
    UNICODE_STRING location;
    widen_in_place(b->text[3], buffer_sizes[3], &location);
    status = WdfPdoInitAddDeviceText(init, &description, &location, locale_us);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfPdoInitSetDefaultLocale(init, locale_us);

    WDF_OBJECT_ATTRIBUTES request_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, PAV_IO_REQUEST);
    WdfDeviceInitSetRequestAttributes(init, &request_attributes);
    // Suspend, restart and flush act on the disk's own queue. The other callbacks do nothing.
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = PdoEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = kpav_noop_success;
    pnp.EvtDeviceSelfManagedIoInit = kpav_noop_success_io;
    pnp.EvtDeviceSelfManagedIoCleanup = kpav_noop_io;
    pnp.EvtDeviceSelfManagedIoSuspend = PdoEvtSelfManagedIoSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = PdoEvtSelfManagedIoRestart;
    pnp.EvtDeviceSelfManagedIoFlush = PdoEvtSelfManagedIoFlush;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    // Each disk owns its own power policy.
    WdfDeviceInitSetPowerPolicyOwnership(init, TRUE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PDO_CONTEXT);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.EvtCleanupCallback = kpav_noop;
    WDFDEVICE pdo = nullptr;
    status = WdfDeviceCreate(&init, &attributes, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.EjectSupported = WdfFalse;
    caps.Removable = WdfFalse;
    caps.UniqueID = WdfTrue;
    caps.SurpriseRemovalOK = WdfFalse;
    // Device in the high word, function in the low word. For example, device 2, function 1 give
    // 0x00020001.
    caps.Address = (ULONG)card->pci_device << 16 | card->pci_function;
    // disk_number is taken from devnum at expose, so devnum 3 gives 0x00030003.
    caps.UINumber = (device->devnum << 16) + vsu->disk_number;
    WdfDeviceSetPnpCapabilities(pdo, &caps);

    PDO_CONTEXT* disk = PavGetPdoContext(pdo);
    disk->device = pdo;
    disk->card_device = fdo->device;
    disk->vsu = vsu;
    disk->alignment_mask = 7;
    disk->capacity_gb = gb;
    // A block size of 0 from the configuration makes the disk's external sector the card's own
    // size.
    PavDiskGeometry(device, fdo->block_size, &disk->geometry);
    disk->address[0] = card->pci_device;
    // The card and disk numbers are kept as single bytes, so their high bits are dropped.
    disk->address[1] = (UCHAR)fdo->card_number;
    disk->address[2] = (UCHAR)vsu->disk_number;
    disk->address[3] = 0;
    kpav_print(KPAV_CLASS_NORMAL, "Creating block device external sector size: %d...\n",
               (int)disk->geometry.external_sector_size);

    WDF_IO_QUEUE_CONFIG queue_config;
    WDF_IO_QUEUE_CONFIG_INIT(&queue_config, WdfIoQueueDispatchParallel);
    // Not power-managed. The queue is stopped and started explicitly by the self-managed I/O
    // callbacks and by hide and expose.
    queue_config.PowerManaged = WdfFalse;
    queue_config.EvtIoDeviceControl = PdoEvtIoDeviceControl;
    queue_config.EvtIoInternalDeviceControl = PdoEvtIoInternalDeviceControl;
    queue_config.EvtIoStop = queue_noop_stop;
    queue_config.EvtIoResume = queue_noop_resume;
    WDFQUEUE queue = nullptr;
    status = WdfIoQueueCreate(pdo, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    disk->queue = queue;
    // Set before dispatching is configured and cleared again if that fails. Only a disk whose
    // requests reach its queue is left linked.
    vsu->pdo = pdo;
    status = WdfDeviceConfigureRequestDispatching(pdo, queue, WdfRequestTypeDeviceControl);
    if (NT_SUCCESS(status)) {
        status = WdfDeviceConfigureRequestDispatching(pdo, queue, WdfRequestTypeDeviceControlInternal);
    }
    if (!NT_SUCCESS(status)) {
        vsu->pdo = nullptr;
        return status;
    }
    WdfDeviceSetSpecialFileSupport(pdo, WdfSpecialFilePaging, TRUE);
    WdfDeviceSetSpecialFileSupport(pdo, WdfSpecialFileDump, TRUE);
    WdfDeviceSetSpecialFileSupport(pdo, WdfSpecialFileHibernation, FALSE);

    // The serial number in the card's key only informs: a failed write keeps the disk.
    NTSTATUS written = WriteDeviceSerialNumber(fdo);
    if (!NT_SUCCESS(written)) {
        kpav_syslog(KPAV_LEVEL_WARNING, nullptr, KPAV_NO_MESSAGE_ID,
                    "dov%d: WriteDeviceSerialNumber failed with status 0x%X.\n", (int)fdo->card_number,
                    (unsigned)written);
    }
    // A disk is marked exposed, and its creation signalled, only after every earlier step has
    // succeeded.
    vsu->exposed = 1;
    KeSetEvent(&vsu->created, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

}  // namespace

// Holds busy for the whole creation, so a hide cannot clear the block device midway. A hidden disk
// fails the creation, and a card without a record returns STATUS_RETRY. The four buffers are freed
// whatever the result.
NTSTATUS PdoEvtChildListCreateDevice(WDFCHILDLIST child_list,
                                     PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER identification,
                                     PWDFDEVICE_INIT child_init) {
    PAGED_CODE();
    FDO_CONTEXT* fdo = PavGetFdoContext(WdfChildListGetDevice(child_list));
    auto* id = (PAV_DISK_IDENTIFICATION*)identification;
    create_buffers buffers;
    bool missing = false;
    for (ULONG i = 0; i < 4; i++) {
        buffers.text[i] = (WCHAR*)kpav_zalloc(buffer_sizes[i], tag_text);
        // If any allocation fails, the whole creation fails. Buffers that were allocated are still
        // freed below.
        missing = missing || buffers.text[i] == nullptr;
    }
    VSU_CONTEXT* vsu = PavGetVsuContext(id->vsu_object);
    busy_enter(vsu);
    NTSTATUS status;
    if (missing || vsu->device == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else if (fdo->card == nullptr) {
        status = STATUS_RETRY;
    } else {
        status = create_disk(fdo, vsu, child_init, &buffers);
    }
    busy_leave(vsu);
    for (ULONG i = 0; i < 4; i++) {
        if (buffers.text[i] != nullptr) {
            kpav_free(buffers.text[i], tag_text);
        }
    }
    return status;
}

// The block device's name, for example "dov3", is the disk interface's reference string. A disk
// without a linked block device fails D0 entry.
NTSTATUS PdoEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PAGED_CODE();
    PDO_CONTEXT* disk = PavGetPdoContext(device);
    if (disk == nullptr || disk->vsu == nullptr || disk->vsu->device == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR buffer[BDEV_NAME_LENGTH + 1];
    UNICODE_STRING reference;
    // The buffer holds BDEV_NAME_LENGTH characters plus the terminator, so a name of that length
    // is not cut.
    widen(disk->vsu->device->name, buffer, sizeof buffer, &reference);
    return WdfDeviceCreateDeviceInterface(device, &GUID_PAV_DISK_INTERFACE, &reference);
}

// Stops the disk's queue without waiting for requests in progress.
NTSTATUS PdoEvtSelfManagedIoSuspend(WDFDEVICE device) {
    PAGED_CODE();
    PDO_CONTEXT* disk = PavGetPdoContext(device);
    if (disk->queue != nullptr) {
        WdfIoQueueStop(disk->queue, nullptr, nullptr);
    }
    return STATUS_SUCCESS;
}

// Starts the queue again after a suspend.
NTSTATUS PdoEvtSelfManagedIoRestart(WDFDEVICE device) {
    PAGED_CODE();
    PDO_CONTEXT* disk = PavGetPdoContext(device);
    if (disk->queue != nullptr) {
        WdfIoQueueStart(disk->queue);
    }
    return STATUS_SUCCESS;
}

// Drains the queue: no new requests are accepted, and those already queued still complete.
void PdoEvtSelfManagedIoFlush(WDFDEVICE device) {
    PAGED_CODE();
    PDO_CONTEXT* disk = PavGetPdoContext(device);
    if (disk->queue != nullptr) {
        WdfIoQueueDrain(disk->queue, nullptr, nullptr);
    }
}
