// Child lists and the PDOs of their children: descriptions, scans, iterations, and the creation,
// start, stop and removal of child devices.
#include "sim/kmdf/childlist.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/kmdf/control.h"
#include "sim/kmdf/framework.h"

namespace sim::kmdf::framework {

// Each entry records one description and where it stands. Present with a pdo means the child is
// live. Present without a pdo means the child waits for creation. An entry not present is to be
// removed by settle. busy marks the entry that settle is working on with the lock released.
struct child_entry {
    // This is a byte copy of the caller's description, header included. Its size equals the list's
    // IdentificationDescriptionSize, which the add path enforces.
    std::vector<uint8_t> description;  // the list's copy
    bool present = true;               // reported present (else missing: to be removed)
    bool reported = false;             // reported during the open scan
    bool busy = false;                 // being created or removed outside the lock
    device_object* pdo = nullptr;
};

// The lock guards entries, scans and iterations. It is recursive, so the driver callbacks run
// under it (compare, duplicate, copy) can re-enter list functions on the same thread without
// deadlocking.
struct child_list_object : object {
    child_list_object() : object(object_kind::child_list) {}
    void before_cleanup() override;
    device_object* device = nullptr;
    WDF_CHILD_LIST_CONFIG config{};
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<child_entry>> entries;  // oldest first
    // scans counts nested BeginScan/EndScan pairs. Only the first BeginScan clears the reported
    // flags, and only the last EndScan marks unreported entries missing.
    int scans = 0;       // open scans
    int iterations = 0;  // open iterations
    // settling is true while one thread runs the settle loop. Another thread calling settle then
    // returns at once and leaves the work to that loop.
    bool settling = false;
};

namespace {

using header = WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER;

WDFCHILDLIST handle_of(child_list_object* l) {
    return (WDFCHILDLIST)l->handle();
}

// With no compare callback, descriptions match only when their sizes agree and every byte agrees.
// Because the header is part of the compared bytes, its size field is compared too.
bool equal(child_list_object* l, const std::vector<uint8_t>& kept, const header* other) {
    auto* mine = (header*)kept.data();
    if (l->config.EvtChildListIdentificationDescriptionCompare != nullptr) {
        return l->config.EvtChildListIdentificationDescriptionCompare(handle_of(l), mine, (header*)other) != FALSE;
    }
    return other->IdentificationDescriptionSize == kept.size() && std::memcmp(kept.data(), other, kept.size()) == 0;
}

// The search runs oldest first and returns the first match. Entries already marked missing can
// match, so a later report of the same description finds that entry again.
child_entry* find(child_list_object* l, const header* description) {
    for (auto& e : l->entries) {
        if (equal(l, e->description, description)) {
            return e.get();
        }
    }
    return nullptr;
}

// Only the driver's cleanup callback runs here; the entry's byte buffer is freed when the entry
// itself is destroyed.
void drop_description(child_list_object* l, child_entry* e) {
    if (l->config.EvtChildListIdentificationDescriptionCleanup != nullptr) {
        l->config.EvtChildListIdentificationDescriptionCleanup(handle_of(l), (header*)e->description.data());
    }
}

// The power flag is changed under the global I/O mutex. Each of the device's queues then goes
// through present_held under that mutex, and waiters on io_changed are woken.
void set_power(device_object* d, bool in_d0) {
    std::lock_guard<std::mutex> g(io_mutex());
    d->in_d0 = in_d0;
    for (queue_object* q : d->queues) {
        present_held(q);
    }
    io_changed().notify_all();
}

// Starts a child device as PnP does after its creation: D0 entry, then self-managed I/O.
NTSTATUS start_child(device_object* d) {
    const auto& pnp = d->settings.pnp;
    WDFDEVICE h = (WDFDEVICE)d->handle();
    // The previous state given to the first D0 entry is WdfPowerDeviceD3Final. If D0 entry fails,
    // nothing has changed yet, so nothing is undone.
    NTSTATUS status = pnp.EvtDeviceD0Entry != nullptr ? pnp.EvtDeviceD0Entry(h, WdfPowerDeviceD3Final) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The device is marked in D0 only after D0 entry succeeds, so its queues cannot present
    // requests before that.
    set_power(d, true);
    {
        // The device's interfaces go live with its start.
        std::lock_guard<std::mutex> g(io_mutex());
        for (auto& i : d->interfaces) {
            i.enabled = true;
        }
    }
    // If self-managed I/O init fails, the device leaves D0 again in reverse order: power is
    // cleared first, then D0 exit runs. The failure status is returned.
    if (pnp.EvtDeviceSelfManagedIoInit != nullptr) {
        status = pnp.EvtDeviceSelfManagedIoInit(h);
        if (!NT_SUCCESS(status)) {
            set_power(d, false);
            if (pnp.EvtDeviceD0Exit != nullptr) {
                pnp.EvtDeviceD0Exit(h, WdfPowerDeviceD3Final);
            }
        }
    }
    return status;
}

// Takes a child in D0 out of it, to `target`: its power-managed queues stop presenting, then
// self-managed I/O is suspended and D0 exit runs. Called with the device's power lock held.
void power_down_child(device_object* d, WDF_POWER_DEVICE_STATE target) {
    // A child that child_power_down already took out of D0 returns here. D0 exit and the suspend
    // therefore do not run a second time at removal.
    if (!d->in_d0) {
        return;
    }
    const auto& pnp = d->settings.pnp;
    WDFDEVICE h = (WDFDEVICE)d->handle();
    // The queues stop presenting before the suspend and D0 exit callbacks run.
    set_power(d, false);
    if (pnp.EvtDeviceSelfManagedIoSuspend != nullptr) {
        pnp.EvtDeviceSelfManagedIoSuspend(h);
    }
    if (pnp.EvtDeviceD0Exit != nullptr) {
        pnp.EvtDeviceD0Exit(h, target);
    }
}

// Stops and removes a started child: taken out of D0 unless it is out already (self-managed
// I/O suspended, D0 exit), then self-managed I/O flushed and cleaned up; the device is deleted.
void remove_child(device_object* d) {
    const auto& pnp = d->settings.pnp;
    WDFDEVICE h = (WDFDEVICE)d->handle();
    {
        // The power lock serialises removal with child_power_down and child_power_up. Setting
        // power_gone under it makes their later calls return STATUS_NO_SUCH_DEVICE.
        std::lock_guard<std::mutex> power(d->power_lock);
        power_down_child(d, WdfPowerDeviceD3Final);
        d->power_gone = true;
    }
    if (pnp.EvtDeviceSelfManagedIoFlush != nullptr) {
        pnp.EvtDeviceSelfManagedIoFlush(h);
    }
    if (pnp.EvtDeviceSelfManagedIoCleanup != nullptr) {
        pnp.EvtDeviceSelfManagedIoCleanup(h);
    }
    delete_object(d);
}

// Creates the child of a description: the driver's create callback with a PDO's init, then the
// start. NULL when the callback fails or creates nothing, or the start fails.
device_object* create_child(child_list_object* l, std::vector<uint8_t>* description) {
    if (l->config.EvtChildListCreateDevice == nullptr) {
        return nullptr;
    }
    // The driver's callback creates the device from this init, and this code reads the result back
    // from init.created. Setting is_pdo is what lets the WdfPdoInit calls below accept the init.
    WDFDEVICE_INIT init;
    init.driver = l->device->driver;
    init.settings.pdo.is_pdo = true;
    NTSTATUS status = l->config.EvtChildListCreateDevice(handle_of(l), (header*)description->data(), &init);
    // If the callback returns at a raised IRQL, the system stops with a bugcheck. The callback's
    // address is the second bugcheck parameter.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)l->config.EvtChildListCreateDevice, KeGetCurrentIrql(), 0, 0);
    }
    // Both a failure status and a success with no device give nullptr. A device that was created
    // before a failure is deleted, so no half-made child stays behind.
    if (!NT_SUCCESS(status) || init.created == nullptr) {
        if (init.created != nullptr) {
            delete_object(init.created);
        }
        return nullptr;
    }
    device_object* d = init.created;
    // DO_DEVICE_INITIALIZING is cleared on the device's WDM object before the start begins.
    d->wdm->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(start_child(d))) {
        delete_object(d);
        return nullptr;
    }
    return d;
}

// Brings the children in line with the descriptions once no scan or iteration is open: missing
// descriptions lose their child and go, present ones without a child get one. Callbacks run
// without the list's lock; one thread settles at a time, and goes on until nothing is left.
void settle(child_list_object* l) {
    // settle runs only at PASSIVE_LEVEL.
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)l->handle());
    std::unique_lock<std::recursive_mutex> g(l->lock);
    // Nothing happens while another thread settles or while any scan or iteration is open. The
    // EndScan or EndIteration that closes the last one calls settle again.
    if (l->settling || l->scans != 0 || l->iterations != 0) {
        return;
    }
    l->settling = true;
    for (;;) {
        // This is rechecked on every pass because the lock is released around callbacks. A scan or
        // iteration begun in the meantime pauses settling until its matching End call.
        if (l->scans != 0 || l->iterations != 0) {
            break;
        }
        child_entry* work = nullptr;
        // The loop picks the oldest entry that is either missing or still lacks a child. Each pass
        // handles one such entry and then searches again from the start.
        for (auto& e : l->entries) {
            if (!e->present || e->pdo == nullptr) {
                work = e.get();
                break;
            }
        }
        if (work == nullptr) {
            break;
        }
        work->busy = true;
        // For a removal, the pdo is detached while the lock is still held. Removal and the cleanup
        // callback then run unlocked, and the entry is found again by pointer before erasing,
        // since other entries may have been added meanwhile.
        if (!work->present) {
            device_object* pdo = work->pdo;
            work->pdo = nullptr;
            g.unlock();
            if (pdo != nullptr) {
                remove_child(pdo);
            }
            drop_description(l, work);
            g.lock();
            auto& list = l->entries;
            list.erase(std::find_if(list.begin(), list.end(), [work](auto& p) { return p.get() == work; }));
            continue;
        }
        // Creation uses a copy of the description because the lock is released while the driver's
        // create callback runs.
        std::vector<uint8_t> copy = work->description;
        g.unlock();
        device_object* pdo = create_child(l, &copy);
        g.lock();
        work->busy = false;
        // A child that could not be created is marked missing. The next pass then erases its entry
        // instead of retrying creation over and over.
        if (pdo == nullptr) {
            // The child could not be made: its description goes, as PnP drops a child whose
            // start failed.
            work->present = false;
            continue;
        }
        // If the description was reported missing while the child was being created, the new child
        // is still attached to the entry. The next pass then removes it through the usual removal
        // path.
        if (!work->present) {
            work->pdo = pdo;  // reported missing meanwhile: removed on the next pass
            continue;
        }
        work->pdo = pdo;
    }
    l->settling = false;
}

}  // namespace

// Entries are swapped out under the lock, so the list is empty before any callback runs. Children
// are then removed and cleanup callbacks run without the lock held. The counts are reset along
// with the entries.
void child_list_object::before_cleanup() {
    std::vector<std::unique_ptr<child_entry>> gone;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        gone.swap(entries);
        scans = 0;
        iterations = 0;
    }
    for (auto& e : gone) {
        if (e->pdo != nullptr) {
            remove_child(e->pdo);
        }
        drop_description(this, e.get());
    }
}

// The list is attached to the device, and the config is copied from the device's settings only
// after the attach succeeds. If the attach fails, the list is discarded and the device keeps no
// child list.
NTSTATUS create_default_child_list(device_object* d) {
    auto* l = new child_list_object();
    NTSTATUS status = attach(l, nullptr, d);
    if (!NT_SUCCESS(status)) {
        discard(l);
        return status;
    }
    l->device = d;
    l->config = d->settings.child_list;
    d->child_list = l;
    return STATUS_SUCCESS;
}

// Nothing happens when the device has no child list or its config has no scan callback. If the
// callback returns at a raised IRQL, the system stops with a bugcheck.
void scan_for_children(device_object* d) {
    child_list_object* l = d->child_list;
    if (l == nullptr || l->config.EvtChildListScanForChildren == nullptr) {
        return;
    }
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)l->handle());
    l->config.EvtChildListScanForChildren(handle_of(l));
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)l->config.EvtChildListScanForChildren, KeGetCurrentIrql(), 0,
                     0);
    }
}

}  // namespace sim::kmdf::framework

using namespace sim::kmdf::framework;

namespace {

child_list_object* list_of(WDFCHILDLIST handle) {
    return checked<child_list_object>(handle, object_kind::child_list);
}

}  // namespace

WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE fdo) {
    auto* d = checked<device_object>(fdo, object_kind::device);
    return d->child_list != nullptr ? (WDFCHILDLIST)d->child_list->handle() : nullptr;
}

WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST child_list) {
    return (WDFDEVICE)list_of(child_list)->device->handle();
}

// Only the outermost BeginScan clears the reported flags, so nested scans add to one shared set of
// reports.
void WdfChildListBeginScan(WDFCHILDLIST child_list) {
    auto* l = list_of(child_list);
    std::lock_guard<std::recursive_mutex> g(l->lock);
    if (l->scans++ == 0) {
        for (auto& e : l->entries) {
            e->reported = false;
        }
    }
}

// Example: entries A and B exist and the scan reports only A. When the last scan ends, B is marked
// missing, and settle then removes B's child and its entry. An End with no open scan is a
// violation.
void WdfChildListEndScan(WDFCHILDLIST child_list) {
    auto* l = list_of(child_list);
    {
        std::lock_guard<std::recursive_mutex> g(l->lock);
        if (l->scans == 0) {
            violation(0x80, (ULONG_PTR)child_list);  // no scan open
        }
        if (--l->scans == 0) {
            for (auto& e : l->entries) {
                if (!e->reported) {
                    e->present = false;
                }
            }
        }
    }
    // settle runs even when an outer scan is still open, but then it returns at once without
    // changes.
    settle(l);
}

// The size in the description's header must equal the list's configured size. The address
// description parameter is ignored.
NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(WDFCHILDLIST child_list,
                                                          PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER identification,
                                                          PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER) {
    auto* l = list_of(child_list);
    if (identification == nullptr ||
        identification->IdentificationDescriptionSize != l->config.IdentificationDescriptionSize) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::recursive_mutex> g(l->lock);
        child_entry* e = find(l, identification);
        if (e != nullptr) {
            // A matching entry is revived and counted as reported, so a scan in progress keeps it.
            e->present = true;
            e->reported = true;
        } else {
            // A new entry starts as a raw byte copy. Then either Duplicate runs into that copy, or
            // Copy runs if there is no Duplicate callback. If Duplicate fails, the new entry is
            // freed and its failure status is returned.
            auto added = std::make_unique<child_entry>();
            added->description.assign((uint8_t*)identification,
                                      (uint8_t*)identification + identification->IdentificationDescriptionSize);
            if (l->config.EvtChildListIdentificationDescriptionDuplicate != nullptr) {
                NTSTATUS status = l->config.EvtChildListIdentificationDescriptionDuplicate(
                    child_list, identification, (header*)added->description.data());
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            } else if (l->config.EvtChildListIdentificationDescriptionCopy != nullptr) {
                l->config.EvtChildListIdentificationDescriptionCopy(child_list, identification,
                                                                    (header*)added->description.data());
            }
            added->reported = true;
            l->entries.push_back(std::move(added));
        }
    }
    settle(l);
    return STATUS_SUCCESS;
}

// This only marks the entry missing; settle removes its child, possibly later if a scan or
// iteration is open. A description with no match returns STATUS_NO_SUCH_DEVICE.
NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(WDFCHILDLIST child_list,
                                                     PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER identification) {
    auto* l = list_of(child_list);
    {
        std::lock_guard<std::recursive_mutex> g(l->lock);
        child_entry* e = find(l, identification);
        if (e == nullptr) {
            return STATUS_NO_SUCH_DEVICE;
        }
        e->present = false;
    }
    settle(l);
    return STATUS_SUCCESS;
}

// While an iteration is open, settle makes no changes. Reserved[0] holds the index of the next
// entry, stored as a pointer.
void WdfChildListBeginIteration(WDFCHILDLIST child_list, PWDF_CHILD_LIST_ITERATOR iterator) {
    auto* l = list_of(child_list);
    std::lock_guard<std::recursive_mutex> g(l->lock);
    l->iterations++;
    iterator->Reserved[0] = nullptr;  // the index of the next entry
}

namespace {

// A missing entry maps to NoSuchDevice, a present entry with a child to Success, and a present
// entry without one to NotYetCreated.
WDF_CHILD_LIST_RETRIEVE_DEVICE_STATUS status_of(const child_entry* e) {
    if (!e->present) {
        return WdfChildListRetrieveDeviceNoSuchDevice;
    }
    return e->pdo != nullptr ? WdfChildListRetrieveDeviceSuccess : WdfChildListRetrieveDeviceNotYetCreated;
}

// Each state has its own flag bit: missing entries need WdfRetrieveMissingChildren, created
// children need WdfRetrievePresentChildren, and pending ones need WdfRetrievePendingChildren.
bool wanted(const child_entry* e, ULONG flags) {
    if (!e->present) {
        return (flags & WdfRetrieveMissingChildren) != 0;
    }
    return (flags & (e->pdo != nullptr ? WdfRetrievePresentChildren : WdfRetrievePendingChildren)) != 0;
}

// A null info skips filling. A non-null description buffer must carry this list's description size
// in its header. The copy callback then fills it if there is one; otherwise the bytes are copied
// directly.
void fill(child_list_object* l, const child_entry* e, PWDF_CHILD_RETRIEVE_INFO info) {
    if (info == nullptr) {
        return;
    }
    info->Status = status_of(e);
    header* out = info->IdentificationDescription;
    if (out != nullptr) {
        if (out->IdentificationDescriptionSize != e->description.size()) {
            violation(0x81, (ULONG_PTR)out);  // the caller's buffer is not a description of this list
        }
        if (l->config.EvtChildListIdentificationDescriptionCopy != nullptr) {
            l->config.EvtChildListIdentificationDescriptionCopy(handle_of(l), (header*)e->description.data(), out);
        } else {
            std::memcpy(out, e->description.data(), e->description.size());
        }
    }
}

}  // namespace

// Example: entries are [A missing, B created] and Flags asks only for present children. The first
// call skips A, returns B and stores index 2. The next call returns STATUS_NO_MORE_ENTRIES with a
// null device.
NTSTATUS WdfChildListRetrieveNextDevice(WDFCHILDLIST child_list, PWDF_CHILD_LIST_ITERATOR iterator,
                                        WDFDEVICE* device, PWDF_CHILD_RETRIEVE_INFO info) {
    auto* l = list_of(child_list);
    std::lock_guard<std::recursive_mutex> g(l->lock);
    auto index = (size_t)iterator->Reserved[0];
    while (index < l->entries.size()) {
        child_entry* e = l->entries[index++].get();
        if (!wanted(e, iterator->Flags)) {
            continue;
        }
        iterator->Reserved[0] = (PVOID)index;
        *device = e->pdo != nullptr ? (WDFDEVICE)e->pdo->handle() : nullptr;
        fill(l, e, info);
        return STATUS_SUCCESS;
    }
    iterator->Reserved[0] = (PVOID)index;
    *device = nullptr;
    return STATUS_NO_MORE_ENTRIES;
}

// After the count is decremented, settle applies the changes that were held back while the
// iteration was open.
void WdfChildListEndIteration(WDFCHILDLIST child_list, PWDF_CHILD_LIST_ITERATOR) {
    auto* l = list_of(child_list);
    {
        std::lock_guard<std::recursive_mutex> g(l->lock);
        if (l->iterations == 0) {
            violation(0x82, (ULONG_PTR)child_list);  // no iteration open
        }
        l->iterations--;
    }
    settle(l);
}

// Status always reports the entry's state. A handle is returned only when the child is present and
// created, so a pending child gives nullptr with Status NotYetCreated.
WDFDEVICE WdfChildListRetrievePdo(WDFCHILDLIST child_list, PWDF_CHILD_RETRIEVE_INFO info) {
    auto* l = list_of(child_list);
    std::lock_guard<std::recursive_mutex> g(l->lock);
    child_entry* e = find(l, info->IdentificationDescription);
    if (e == nullptr) {
        info->Status = WdfChildListRetrieveDeviceNoSuchDevice;
        return nullptr;
    }
    info->Status = status_of(e);
    return e->present && e->pdo != nullptr ? (WDFDEVICE)e->pdo->handle() : nullptr;
}

// ---- PDO initialisation

namespace {

// The character count is Length / 2 and no terminator is read; an odd Length drops its last byte.
std::u16string text(PCUNICODE_STRING s) {
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// create_child marks its init as a PDO's. Inits without that mark, or null ones, make the
// WdfPdoInit calls fail with STATUS_INVALID_DEVICE_REQUEST.
bool is_pdo(PWDFDEVICE_INIT init) {
    return init != nullptr && init->settings.pdo.is_pdo;
}

}  // namespace

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT device_init, PCUNICODE_STRING device_id) {
    if (!is_pdo(device_init)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device_init->settings.pdo.device_id = text(device_id);
    return STATUS_SUCCESS;
}

// The Add calls append, so the same ID added twice is kept twice. The Assign calls replace any
// earlier value.
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT device_init, PCUNICODE_STRING hardware_id) {
    if (!is_pdo(device_init)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device_init->settings.pdo.hardware_ids.push_back(text(hardware_id));
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT device_init, PCUNICODE_STRING instance_id) {
    if (!is_pdo(device_init)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device_init->settings.pdo.instance_id = text(instance_id);
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT device_init, PCUNICODE_STRING compatible_id) {
    if (!is_pdo(device_init)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device_init->settings.pdo.compatible_ids.push_back(text(compatible_id));
    return STATUS_SUCCESS;
}

NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT device_init, PCUNICODE_STRING device_description,
                                 PCUNICODE_STRING device_location, LCID locale_id) {
    if (!is_pdo(device_init)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Each call adds one text entry for its locale, even if that locale already has one.
    device_init->settings.pdo.texts.push_back({locale_id, text(device_description), text(device_location)});
    return STATUS_SUCCESS;
}

// On an init that is not a PDO's, this does nothing and reports no error.
void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT device_init, LCID locale_id) {
    if (is_pdo(device_init)) {
        device_init->settings.pdo.default_locale = locale_id;
    }
}

// The capabilities are copied whole. has_pnp_caps lets pdo_record_of tell whether they were ever
// set.
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities) {
    auto* d = checked<device_object>(device, object_kind::device);
    d->pnp_caps = *capabilities;
    d->has_pnp_caps = true;
}

namespace sim::kmdf {

// Only present, created children are listed. Unlike child_devices_referenced, this takes no
// references.
std::vector<WDFDEVICE> child_devices(WDFDEVICE fdo) {
    std::vector<WDFDEVICE> out;
    auto* d = checked<device_object>(fdo, object_kind::device);
    if (d->child_list == nullptr) {
        return out;
    }
    std::lock_guard<std::recursive_mutex> g(d->child_list->lock);
    for (auto& e : d->child_list->entries) {
        if (e->present && e->pdo != nullptr) {
            out.push_back((WDFDEVICE)e->pdo->handle());
        }
    }
    return out;
}

// Only a PDO can be powered down, and only to D1, D2 or D3. power_state records the target even
// when the child was already out of D0, and child_power_up later passes it to D0 entry.
NTSTATUS child_power_down(WDFDEVICE child, WDF_POWER_DEVICE_STATE target) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)child);
    auto* d = checked<device_object>(child, object_kind::device);
    if (!d->settings.pdo.is_pdo || (target != WdfPowerDeviceD1 && target != WdfPowerDeviceD2 &&
                                    target != WdfPowerDeviceD3)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> power(d->power_lock);
    if (d->power_gone) {
        return STATUS_NO_SUCH_DEVICE;
    }
    power_down_child(d, target);
    d->power_state = target;
    return STATUS_SUCCESS;
}

// If D0 entry fails, the child stays out of D0. A failing self-managed I/O restart is returned,
// but the child remains marked in D0.
NTSTATUS child_power_up(WDFDEVICE child) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)child);
    auto* d = checked<device_object>(child, object_kind::device);
    if (!d->settings.pdo.is_pdo) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> power(d->power_lock);
    if (d->power_gone) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (d->in_d0) {
        return STATUS_SUCCESS;
    }
    const auto& pnp = d->settings.pnp;
    WDFDEVICE h = (WDFDEVICE)d->handle();
    NTSTATUS status = pnp.EvtDeviceD0Entry != nullptr ? pnp.EvtDeviceD0Entry(h, d->power_state) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        return status;  // it stays out of D0
    }
    set_power(d, true);
    d->power_state = WdfPowerDeviceD0;
    if (pnp.EvtDeviceSelfManagedIoRestart != nullptr) {
        status = pnp.EvtDeviceSelfManagedIoRestart(h);
    }
    return status;
}

// Each returned handle holds one added reference, which the caller gives back with device_release.
std::vector<WDFDEVICE> child_devices_referenced(WDFDEVICE fdo) {
    std::vector<WDFDEVICE> out;
    auto* d = checked<device_object>(fdo, object_kind::device);
    if (d->child_list == nullptr) {
        return out;
    }
    std::lock_guard<std::recursive_mutex> g(d->child_list->lock);
    for (auto& e : d->child_list->entries) {
        if (e->present && e->pdo != nullptr) {
            add_reference(e->pdo);
            out.push_back((WDFDEVICE)e->pdo->handle());
        }
    }
    return out;
}

void device_reference(WDFDEVICE device) {
    add_reference(checked<device_object>(device, object_kind::device));
}

void device_release(WDFDEVICE device) {
    release(checked<device_object>(device, object_kind::device));
}

// deleting is read under the tree mutex.
bool device_removed(WDFDEVICE device) {
    auto* d = checked<device_object>(device, object_kind::device);
    std::lock_guard<std::recursive_mutex> g(tree_mutex());
    return d->deleting;
}

// The count covers every description, including missing ones and those still waiting for a child.
ULONG child_descriptions(WDFDEVICE fdo) {
    auto* d = checked<device_object>(fdo, object_kind::device);
    if (d->child_list == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(d->child_list->lock);
    return (ULONG)d->child_list->entries.size();
}

// This builds a snapshot copy of the device's PDO settings. device_type is 0 when there is no WDM
// object, and only enabled interfaces are listed.
pdo_record pdo_record_of(WDFDEVICE pdo) {
    auto* d = checked<device_object>(pdo, object_kind::device);
    pdo_record r;
    const auto& p = d->settings.pdo;
    r.device_id = p.device_id;
    r.instance_id = p.instance_id;
    r.hardware_ids = p.hardware_ids;
    r.compatible_ids = p.compatible_ids;
    for (const auto& t : p.texts) {
        r.texts.push_back({t.locale, t.description, t.location});
    }
    r.default_locale = p.default_locale;
    r.has_pnp_caps = d->has_pnp_caps;
    r.pnp_caps = d->pnp_caps;
    r.device_type = d->wdm != nullptr ? d->wdm->DeviceType : 0;
    for (const auto& i : d->interfaces) {
        if (i.enabled) {
            r.interfaces.push_back(i.reference);
        }
    }
    return r;
}

}  // namespace sim::kmdf
