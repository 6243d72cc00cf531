// Queues, requests and file objects, and the I/O manager's side of them (open, device control,
// close) for the machine and tests.
#include "sim/kmdf/queue.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/kernel/control.h"
#include "sim/kmdf/framework.h"

namespace sim::kmdf::framework {
namespace {

std::set<file_object*>& open_files() {
    static auto* files = new std::set<file_object*>();
    return *files;
}

// A queue hands requests to the driver only while started and, if power-managed, only while its
// device is in D0; a started power-managed queue on a device out of D0 holds every new request.
bool presents(queue_object* q) {
    return q->started && (!q->power_managed || q->device->in_d0);
}

// Called with io_mutex held when a presented request ends.
void request_ended(queue_object* q) {
    // Each presented request adds two to owned (one for the request, one for the driver's
    // callback), so this runs twice per request, and the stop and drain callbacks can only fire
    // once the later of completion and callback return has passed.
    q->owned--;
    if (q->owned == 0 && !q->started && q->stop_complete != nullptr) {
        // Clearing the stored pointer before the call makes each stop callback fire once, even if
        // owned returns to zero again later.
        EVT_WDF_IO_QUEUE_STATE* callback = q->stop_complete;
        q->stop_complete = nullptr;
        callback((WDFQUEUE)q->handle(), q->stop_context);
    }
    // A drain also needs the held list empty, since held requests would still reach the driver
    // after a restart.
    if (q->owned == 0 && q->held.empty() && q->draining && q->drain_complete != nullptr) {
        EVT_WDF_IO_QUEUE_STATE* callback = q->drain_complete;
        q->drain_complete = nullptr;
        callback((WDFQUEUE)q->handle(), q->drain_context);
    }
    // Wakes the waiters on io_changed that wait for owned to reach zero: queue cleanup and
    // WdfIoQueueStopSynchronously.
    io_changed().notify_all();
}

// Gives a request that the queue counts as owned to the driver's callback, on the calling thread.
// The callback itself counts as owned until it returns (the driver may complete the request
// before it does, and go on in its own code): a stop or a drain completes only after it.
void present(queue_object* q, request_object* r) {
    const auto& p = r->parameters.Parameters.DeviceIoControl;
    // Internal device controls go to the internal callback, all other types to EvtIoDeviceControl;
    // start refuses a request whose queue lacks the matching callback, so the pointer is not null
    // here.
    auto* callback = r->parameters.Type == WdfRequestTypeDeviceControlInternal ? q->config.EvtIoInternalDeviceControl
                                                                               : q->config.EvtIoDeviceControl;
    {
        std::lock_guard<std::mutex> g(io_mutex());
        // This is the callback's own count, on top of the one taken by enqueue or present_held;
        // e.g. owned goes 0 to 1 at enqueue, 2 here, 1 when the driver completes inside the
        // callback, 0 after it returns.
        q->owned++;
    }
    // io_mutex is released during the callback because completing the request takes it, and
    // std::mutex is not recursive.
    callback((WDFQUEUE)q->handle(), (WDFREQUEST)r->handle(), p.OutputBufferLength, p.InputBufferLength,
             p.IoControlCode);
    std::lock_guard<std::mutex> g(io_mutex());
    request_ended(q);
}

void present_from_worker(PVOID context) {
    // Work-item entry for requests released from the held list, so their callback runs on a system
    // worker thread instead of under the caller's lock.
    auto* r = (request_object*)context;
    present(r->queue, r);
}

// Puts a request in its queue: presented at once, on the calling thread, when the queue
// presents and holds nothing older; held otherwise. STATUS_INVALID_DEVICE_STATE (the request
// untouched) when the queue is being deleted.
NTSTATUS enqueue(queue_object* q, request_object* r) {
    {
        std::lock_guard<std::mutex> g(io_mutex());
        // A refused request is left to the caller: start completes it with STATUS_NO_SUCH_DEVICE
        // so its sender stops waiting.
        if (q->closed || q->draining) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Once queued the request is no longer in its sender's context, so unsafe_user_buffer
        // refuses it from here on.
        r->in_caller_context = false;
        // Holding whenever anything is already held keeps requests in arrival order: a new request
        // never overtakes an older held one, even if the queue presents again.
        if (!presents(q) || !q->held.empty()) {
            q->held.push_back(r);
            return STATUS_SUCCESS;
        }
        // Counted under the same lock as the presents check, so a stop or drain that sees owned ==
        // 0 cannot miss a request about to be presented.
        q->owned++;
        r->presented = true;
    }
    present(q, r);
    return STATUS_SUCCESS;
}

// Completes a request that never reached the driver.
void complete_unpresented(request_object* r, NTSTATUS status) {
    std::lock_guard<std::mutex> g(io_mutex());
    // No request_ended here: the queue never counted this request, so owned is left as it is.
    r->completed = true;
    r->status = status;
    r->information = 0;
    r->done.notify_all();
    io_changed().notify_all();
}

// The sender's buffers that the driver locked for writing get what the driver wrote.
void write_back_locked_buffers(request_object* r) {
    // tree_mutex guards the request's children; memory objects among them come from
    // probe_and_lock, which attaches them to the request.
    std::lock_guard<std::recursive_mutex> g(tree_mutex());
    for (object* child : r->children) {
        if (child->kind != object_kind::memory) {
            continue;
        }
        auto* m = static_cast<memory_object*>(child);
        if (m->for_write) {
            // The final true writes the private copy back into the sender's address space; because
            // completion calls this before marking the request done, the data is in place before
            // the sender's wait returns.
            sim::kernel::copy_user_memory(r->sender_process, m->bytes.data(), m->user, m->bytes.size(), true);
        }
    }
}

NTSTATUS unsafe_user_buffer(WDFREQUEST request, size_t minimum_length, bool output, PVOID* buffer, size_t* length) {
    // Both outputs are cleared first, so every failure leaves a null buffer and a zero length.
    auto* r = checked<request_object>(request, object_kind::request);
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    const auto& p = r->parameters.Parameters.DeviceIoControl;
    constexpr ULONG method_neither = 3;
    // The low two bits of an I/O control code are its transfer method: e.g. code 0x222003 has 3
    // and passes, code 0x222000 has 0 (METHOD_BUFFERED) and is refused.
    if (!r->in_caller_context || r->parameters.Type != WdfRequestTypeDeviceControl ||
        (p.IoControlCode & 3) != method_neither) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    size_t n = output ? p.OutputBufferLength : p.InputBufferLength;
    if (n < minimum_length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = output ? r->irp.UserBuffer : p.Type3InputBuffer;
    if (length != nullptr) {
        *length = n;
    }
    return STATUS_SUCCESS;
}

// The probe reads (and for writing, writes back) the range in the calling thread's process: the
// sender's memory only in the sender's context.
NTSTATUS probe_and_lock(WDFREQUEST request, PVOID buffer, size_t length, bool for_write, WDFMEMORY* memory) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)request);
    auto* r = checked<request_object>(request, object_kind::request);
    *memory = nullptr;
    if (buffer == nullptr || length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The memory object holds a private copy of the user range; the driver works on that copy and
    // write_back_locked_buffers returns it to the sender on completion.
    auto* m = new memory_object();
    m->user = buffer;
    m->bytes.resize(length);
    m->for_write = for_write;
    int process = sim::kernel::user_process();
    // For writing, the bytes just read are written straight back, which checks the range is
    // writable without changing its contents.
    bool probed = process == r->sender_process &&
                  sim::kernel::copy_user_memory(process, m->bytes.data(), buffer, length, false) &&
                  (!for_write || sim::kernel::copy_user_memory(process, m->bytes.data(), buffer, length, true));
    if (!probed) {
        discard(m);
        return STATUS_ACCESS_VIOLATION;
    }
    // Attaching to the request makes the memory one of its children, so it is written back at
    // completion and goes when the request is deleted.
    NTSTATUS status = attach(m, nullptr, r);
    if (!NT_SUCCESS(status)) {
        discard(m);
        return status;
    }
    *memory = (WDFMEMORY)m->handle();
    return STATUS_SUCCESS;
}

}  // namespace

void present_held(queue_object* q) {
    // Called with io_mutex held, so the driver is not called inline; owned is counted at once so a
    // stop or drain issued now still waits for these requests.
    while (presents(q) && !q->held.empty()) {
        request_object* r = q->held.front();
        q->held.pop_front();
        q->owned++;
        r->presented = true;
        // Each request uses its own presenter work item, so any number of them can be queued at
        // once.
        ExInitializeWorkItem(&r->presenter, present_from_worker, r);
        ExQueueWorkItem(&r->presenter, DelayedWorkQueue);
    }
}

std::mutex& io_mutex() {
    // One lock for all queue, request and open-file state across all devices; allocated once and
    // never destroyed, so it stays usable during program exit.
    static auto* m = new std::mutex();
    return *m;
}

std::condition_variable& io_changed() {
    // A single condition shared by every waiter; each wait rechecks its own predicate, so
    // unrelated notifications only cause spurious wakeups.
    static auto* cv = new std::condition_variable();
    return *cv;
}

void file_object::before_cleanup() {
    std::lock_guard<std::mutex> g(io_mutex());
    // After this, file_open reports the file closed and start refuses requests naming it with
    // STATUS_INVALID_HANDLE.
    open_files().erase(this);
}

void queue_object::before_cleanup() {
    std::unique_lock<std::mutex> g(io_mutex());
    started = false;
    // closed makes enqueue refuse new requests; clearing started stops presenting.
    closed = true;
    // Requests still held never reach the driver: they fail as for a device that is gone.
    for (request_object* r : held) {
        r->completed = true;
        r->status = STATUS_NO_SUCH_DEVICE;
        r->information = 0;
        r->done.notify_all();
    }
    held.clear();
    io_changed().notify_all();
    // The wait releases io_mutex while blocked and returns only when every presented request has
    // been completed and every driver callback has returned.
    io_changed().wait(g, [this] { return owned == 0; });
    // Unlinking after the wait removes the queue from the default slot and from every dispatch
    // entry, so start no longer routes requests to it.
    auto& list = device->queues;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (device->default_queue == this) {
        device->default_queue = nullptr;
    }
    for (auto it = device->dispatch.begin(); it != device->dispatch.end();) {
        // map::erase returns the following iterator, which keeps the loop valid while entries are
        // removed.
        it = it->second == this ? device->dispatch.erase(it) : std::next(it);
    }
}

}  // namespace sim::kmdf::framework

using namespace sim::kmdf::framework;

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)device);
    if (queue != nullptr) {
        *queue = nullptr;
    }
    auto* d = checked<device_object>(device, object_kind::device);
    // Size must match exactly, so a config struct of any other size is refused.
    if (config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        config->DispatchType == WdfIoQueueDispatchInvalid) {
        return STATUS_INVALID_PARAMETER;
    }
    // A device has at most one default queue; a second one is refused before anything is
    // allocated.
    if (config->DefaultQueue && d->default_queue != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* q = new queue_object();
    q->device = d;
    q->config = *config;
    // WdfUseDefault makes the queue power-managed only when the device is its power policy owner.
    q->power_managed = config->PowerManaged == WdfTrue ||
                       (config->PowerManaged == WdfUseDefault && d->settings.power_policy_owner);
    // The parent is given to attach separately, so the attributes copy has its ParentObject
    // cleared.
    object* parent = attributes != nullptr && attributes->ParentObject != nullptr ? from_handle(attributes->ParentObject)
                                                                                : d;
    WDF_OBJECT_ATTRIBUTES copy;
    if (attributes != nullptr) {
        copy = *attributes;
        copy.ParentObject = nullptr;
    }
    NTSTATUS status = attach(q, attributes != nullptr ? &copy : nullptr, parent);
    if (!NT_SUCCESS(status)) {
        discard(q);
        return status;
    }
    {
        std::lock_guard<std::mutex> g(io_mutex());
        // A queue that is not power-managed presents at once; a power-managed one once the
        // device is in D0 (it counts as started then).
        q->started = true;
        // The queue is attached before it is listed, so start never finds a queue that is not yet
        // in the object tree.
        d->queues.push_back(q);
        if (config->DefaultQueue) {
            d->default_queue = q;
        }
    }
    if (queue != nullptr) {
        *queue = (WDFQUEUE)q->handle();
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue, WDF_REQUEST_TYPE request_type) {
    // Each request type maps to one queue; start uses this entry before the default queue.
    auto* d = checked<device_object>(device, object_kind::device);
    auto* q = checked<queue_object>(queue, object_kind::queue);
    if (q->device != d) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(io_mutex());
    // A type already dispatched cannot be remapped; the first queue keeps it.
    if (d->dispatch.count(request_type) != 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    d->dispatch[request_type] = q;
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
    return (WDFDEVICE)checked<queue_object>(queue, object_kind::queue)->device->handle();
}

void WdfIoQueueStart(WDFQUEUE queue) {
    auto* q = checked<queue_object>(queue, object_kind::queue);
    std::lock_guard<std::mutex> g(io_mutex());
    // Clearing draining and the stored drain callback means a drain whose callback has not yet
    // fired is abandoned by a restart.
    q->started = true;
    q->draining = false;
    q->drain_complete = nullptr;
    // Held requests go out through worker items, in the order they were held.
    present_held(q);
    io_changed().notify_all();
}

void WdfIoQueueStop(WDFQUEUE queue, EVT_WDF_IO_QUEUE_STATE* stop_complete, WDFCONTEXT context) {
    auto* q = checked<queue_object>(queue, object_kind::queue);
    std::unique_lock<std::mutex> g(io_mutex());
    // Requests already held stay held and new ones are held until the next start; requests already
    // presented run on.
    q->started = false;
    if (stop_complete != nullptr) {
        if (q->owned == 0) {
            // With nothing owned, the callback runs at once, after the lock is released; otherwise
            // request_ended fires it when owned reaches zero, and a later stop's callback replaces
            // an earlier unfired one.
            g.unlock();
            stop_complete(queue, context);
            return;
        }
        q->stop_complete = stop_complete;
        q->stop_context = context;
    }
}

void WdfIoQueueStopSynchronously(WDFQUEUE queue) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)queue);
    auto* q = checked<queue_object>(queue, object_kind::queue);
    std::unique_lock<std::mutex> g(io_mutex());
    q->started = false;
    // Only presented requests are awaited; held ones stay in the queue.
    io_changed().wait(g, [q] { return q->owned == 0; });
}

void WdfIoQueueDrain(WDFQUEUE queue, EVT_WDF_IO_QUEUE_STATE* drain_complete, WDFCONTEXT context) {
    auto* q = checked<queue_object>(queue, object_kind::queue);
    std::unique_lock<std::mutex> g(io_mutex());
    // From now on enqueue refuses new requests; started is left unchanged.
    q->draining = true;
    if (drain_complete != nullptr) {
        // The callback runs at once only when nothing is presented and nothing is held.
        if (q->owned == 0 && q->held.empty()) {
            g.unlock();
            drain_complete(queue, context);
            return;
        }
        q->drain_complete = drain_complete;
        q->drain_context = context;
    }
}

void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
    *parameters = checked<request_object>(request, object_kind::request)->parameters;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
    return (WDFQUEUE)checked<request_object>(request, object_kind::request)->queue->handle();
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
    auto* r = checked<request_object>(request, object_kind::request);
    return r->file != nullptr ? (WDFFILEOBJECT)r->file->handle() : nullptr;
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST request) {
    // The IRP is a member of the request, so the pointer is valid only as long as the request.
    return &checked<request_object>(request, object_kind::request)->irp;
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    checked<request_object>(request, object_kind::request)->information = information;
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    require_irql_at_most(DISPATCH_LEVEL, (ULONG_PTR)request);
    auto* r = checked<request_object>(request, object_kind::request);
    // Buffers are written back before io_mutex is taken; the two locks are never held together
    // here.
    write_back_locked_buffers(r);
    std::lock_guard<std::mutex> g(io_mutex());
    if (r->completed) {
        violation(0x70, (ULONG_PTR)request);  // completed twice
    }
    r->completed = true;
    r->status = status;
    r->information = information;
    // Clearing in_caller_context means unsafe user buffers cannot be retrieved after completion.
    r->in_caller_context = false;
    r->done.notify_all();
    // A presented request releases its queue count; one completed before it was presented, e.g. in
    // the in-caller-context callback, was never counted.
    if (r->presented) {
        request_ended(r->queue);
    } else {
        io_changed().notify_all();  // completed in EvtIoInCallerContext
    }
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    auto* r = checked<request_object>(request, object_kind::request);
    // Keeps the information already on the request, such as a value set through
    // WdfRequestSetInformation.
    WdfRequestCompleteWithInformation(request, status, r->information);
}

namespace {

NTSTATUS system_buffer(WDFREQUEST request, size_t minimum_length, bool output, PVOID* buffer, size_t* length) {
    auto* r = checked<request_object>(request, object_kind::request);
    const auto& p = r->parameters.Parameters.DeviceIoControl;
    size_t have = output ? p.OutputBufferLength : p.InputBufferLength;
    // Only kernel senders' (RequestorMode 0) METHOD_BUFFERED device controls have a system buffer;
    // start fills it only for them.
    if (r->parameters.Type != WdfRequestTypeDeviceControl || r->irp.RequestorMode != 0 ||
        (p.IoControlCode & 3) != METHOD_BUFFERED) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A zero-length buffer is too small even when the minimum is zero.
    if (have == 0 || have < minimum_length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = r->system_buffer.data();
    if (length != nullptr) {
        *length = have;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum_length, PVOID* buffer, size_t* length) {
    return system_buffer(request, minimum_length, false, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum_length, PVOID* buffer, size_t* length) {
    return system_buffer(request, minimum_length, true, buffer, length);
}

void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT device_init, PWDF_OBJECT_ATTRIBUTES request_attributes) {
    device_init->settings.has_request_attributes = true;
    // Copied into the device settings; start and open_device apply them to each request they
    // create.
    device_init->settings.request_attributes = *request_attributes;
}

void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT device_init,
                                               EVT_WDF_IO_IN_CALLER_CONTEXT* in_caller_context) {
    // Called only for user-mode senders; kernel senders' requests always go straight to a queue.
    device_init->settings.in_caller_context = in_caller_context;
}

NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE device, WDFREQUEST request) {
    require_irql_at_most(DISPATCH_LEVEL, (ULONG_PTR)request);
    auto* d = checked<device_object>(device, object_kind::device);
    auto* r = checked<request_object>(request, object_kind::request);
    // Only a request start made for this device may be queued here, and only once, before it has
    // been presented or completed.
    if (r->queue == nullptr || r->queue->device != d || r->presented || r->completed) {
        violation(0x71, (ULONG_PTR)request);  // not this device's, or queued or completed already
    }
    // If enqueue refuses, the status is returned and the request stays with the driver, which must
    // complete it or its sender waits.
    return enqueue(r->queue, r);
}

NTSTATUS WdfRequestRetrieveUnsafeUserInputBuffer(WDFREQUEST request, size_t minimum_length, PVOID* input_buffer,
                                                 size_t* length) {
    return unsafe_user_buffer(request, minimum_length, false, input_buffer, length);
}

NTSTATUS WdfRequestRetrieveUnsafeUserOutputBuffer(WDFREQUEST request, size_t minimum_length, PVOID* output_buffer,
                                                  size_t* length) {
    return unsafe_user_buffer(request, minimum_length, true, output_buffer, length);
}

NTSTATUS WdfRequestProbeAndLockUserBufferForRead(WDFREQUEST request, PVOID buffer, size_t length, WDFMEMORY* memory) {
    return probe_and_lock(request, buffer, length, false, memory);
}

NTSTATUS WdfRequestProbeAndLockUserBufferForWrite(WDFREQUEST request, PVOID buffer, size_t length,
                                                  WDFMEMORY* memory) {
    return probe_and_lock(request, buffer, length, true, memory);
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* buffer_size) {
    auto* m = checked<memory_object>(memory, object_kind::memory);
    if (buffer_size != nullptr) {
        *buffer_size = m->bytes.size();
    }
    // The memory object's private copy, not the user address that was probed.
    return m->bytes.data();
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT device_init, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES file_attributes) {
    device_init->settings.has_file_config = true;
    // The config is copied, so changes to the caller's struct after this call have no effect.
    device_init->settings.file_config = *config;
    if (file_attributes != nullptr) {
        device_init->settings.has_file_attributes = true;
        device_init->settings.file_attributes = *file_attributes;
    }
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file_object_) {
    return (WDFDEVICE)checked<file_object>(file_object_, object_kind::file)->device->handle();
}

namespace sim::kmdf {

NTSTATUS open_device(WDFDEVICE device, WDFFILEOBJECT* file) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)device);
    *file = nullptr;
    auto* d = checked<device_object>(device, object_kind::device);
    auto* f = new file_object();
    f->device = d;
    NTSTATUS status =
        attach(f, d->settings.has_file_attributes ? &d->settings.file_attributes : nullptr, d);
    if (!NT_SUCCESS(status)) {
        discard(f);
        return status == STATUS_DELETE_PENDING ? STATUS_NO_SUCH_DEVICE : status;
    }
    status = STATUS_SUCCESS;
    if (d->settings.has_file_config && d->settings.file_config.EvtDeviceFileCreate != nullptr) {
        // The create request: completed by the callback, its status is the open's.
        auto* r = new request_object();
        WDF_OBJECT_ATTRIBUTES* ra = d->settings.has_request_attributes ? &d->settings.request_attributes : nullptr;
        status = attach(r, ra, f);
        if (!NT_SUCCESS(status)) {
            discard(r);
        } else {
            // Lives on this stack frame; the request that points to it is deleted before the
            // function returns.
            queue_object create_queue;  // a private queue that only counts the create request
            create_queue.device = d;
            r->queue = &create_queue;
            r->file = f;
            r->parameters.Size = sizeof(WDF_REQUEST_PARAMETERS);
            r->parameters.Type = WdfRequestTypeCreate;
            create_queue.owned = 1;
            // The callback may complete the request on another thread; the wait below blocks until
            // it has been completed.
            d->settings.file_config.EvtDeviceFileCreate(device, (WDFREQUEST)r->handle(), (WDFFILEOBJECT)f->handle());
            {
                std::unique_lock<std::mutex> g(io_mutex());
                r->done.wait(g, [r] { return r->completed; });
                status = r->status;
            }
            delete_object(r);
        }
    }
    // A failed create deletes the file object before it is ever listed, so file_open never reports
    // it.
    if (!NT_SUCCESS(status)) {
        delete_object(f);
        return status;
    }
    {
        std::lock_guard<std::mutex> g(io_mutex());
        // Listed only after a successful create, so file_open is false while the create callback
        // runs.
        open_files().insert(f);
    }
    *file = (WDFFILEOBJECT)f->handle();
    return STATUS_SUCCESS;
}

bool file_open(WDFFILEOBJECT file) {
    std::lock_guard<std::mutex> g(io_mutex());
    // The handle is compared as the object pointer, as close_device also treats it.
    return open_files().count((file_object*)file) != 0;
}

void close_device(WDFFILEOBJECT file) {
    auto* f = (file_object*)file;
    {
        std::lock_guard<std::mutex> g(io_mutex());
        // A file not listed (never opened or already closed) makes this a no-op, so a second close
        // does nothing.
        if (open_files().erase(f) == 0) {
            return;
        }
    }
    device_object* d = f->device;
    // Cleanup runs before close, both outside io_mutex; the file is already unlisted, so new
    // requests naming it are refused meanwhile.
    if (d->settings.has_file_config && d->settings.file_config.EvtFileCleanup != nullptr) {
        d->settings.file_config.EvtFileCleanup(file);
    }
    if (d->settings.has_file_config && d->settings.file_config.EvtFileClose != nullptr) {
        d->settings.file_config.EvtFileClose(file);
    }
    delete_object(f);
}

ULONG held_requests(WDFDEVICE device) {
    auto* d = checked<device_object>(device, object_kind::device);
    std::lock_guard<std::mutex> g(io_mutex());
    ULONG count = 0;
    for (queue_object* q : d->queues) {
        // Counts only held requests; requests presented to the driver are not included.
        count += (ULONG)q->held.size();
    }
    return count;
}

namespace {

// What a sender gives a device-control request.
struct sent_request {
    // Selects the dispatch entry or default queue, and which queue callback must exist.
    WDF_REQUEST_TYPE type;
    WDFFILEOBJECT file;
    // Stored only for plain device controls; an internal request carries argument instead.
    ULONG code;
    ULONG input_length;
    ULONG output_length;
    void* user_buffer;      // a user sender's METHOD_NEITHER buffer
    bool kernel;            // a kernel-mode sender
    const void* input;      // a kernel sender's input, copied into the system buffer
    PVOID argument;         // the first "other" parameter of an internal request
    // Goes to the IRP's MdlAddress unchanged.
    PMDL mdl;
};

// Builds the request and hands it to the device (its in-caller-context callback or its queue):
// STATUS_PENDING with `*sent` the request to wait for (finish), or the status of a request refused
// before it was built.
NTSTATUS start(WDFDEVICE device, const sent_request& s, request_object** sent) {
    require_irql_at_most(PASSIVE_LEVEL, (ULONG_PTR)device);
    *sent = nullptr;
    auto* d = checked<device_object>(device, object_kind::device);
    // A device removed while its sender held a reference on it (device_reference) is gone.
    auto removed = [d] {
        std::lock_guard<std::recursive_mutex> g(tree_mutex());
        return d->deleting;
    };
    // Checked first, so a removed device answers STATUS_NO_SUCH_DEVICE rather than a routing
    // error.
    if (removed()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    queue_object* q;
    {
        std::lock_guard<std::mutex> g(io_mutex());
        // A file handle, if given, must be listed by open_device and not yet closed.
        if (s.file != nullptr && open_files().count((file_object*)s.file) == 0) {
            return STATUS_INVALID_HANDLE;
        }
        auto it = d->dispatch.find(s.type);
        // A dispatch entry wins even without the callback: e.g. device controls dispatched to Q1
        // without EvtIoDeviceControl are refused even if the default queue has one.
        q = it != d->dispatch.end() ? it->second : d->default_queue;
        auto* callback = s.type == WdfRequestTypeDeviceControlInternal ? q != nullptr ? q->config.EvtIoInternalDeviceControl : nullptr
                         : q != nullptr ? q->config.EvtIoDeviceControl : nullptr;
        if (callback == nullptr) {
            q = nullptr;
        } else {
            // The queue stays until the request is attached to it (or refused by its deletion).
            add_reference(q);
        }
    }
    if (q == nullptr) {
        // Rechecking removal tells a device that went meanwhile from one with no queue for this
        // type.
        return removed() ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* r = new request_object();
    WDF_OBJECT_ATTRIBUTES* ra = d->settings.has_request_attributes ? &d->settings.request_attributes : nullptr;
    NTSTATUS status = attach(r, ra, q);
    // The queue reference is dropped once attach has linked the request or failed because the
    // queue is being deleted.
    release(q);
    if (!NT_SUCCESS(status)) {
        discard(r);
        return status == STATUS_DELETE_PENDING ? STATUS_NO_SUCH_DEVICE : status;
    }
    r->queue = q;
    r->file = (file_object*)s.file;
    r->parameters.Size = sizeof(WDF_REQUEST_PARAMETERS);
    r->parameters.Type = s.type;
    if (s.type == WdfRequestTypeDeviceControlInternal) {
        r->parameters.Parameters.Others.Arg1 = s.argument;
        r->location.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    } else {
        r->parameters.Parameters.DeviceIoControl.IoControlCode = s.code;
        r->parameters.Parameters.DeviceIoControl.InputBufferLength = s.input_length;
        r->parameters.Parameters.DeviceIoControl.OutputBufferLength = s.output_length;
        r->parameters.Parameters.DeviceIoControl.Type3InputBuffer = s.user_buffer;
        r->location.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    }
    r->location.FileObject = s.file;
    r->irp.UserBuffer = s.user_buffer;
    r->irp.MdlAddress = s.mdl;
    r->irp.RequestorMode = s.kernel ? 0 : 1;  // KernelMode, UserMode
    r->irp.Tail.Overlay.CurrentStackLocation = &r->location;
    if (s.kernel && s.type == WdfRequestTypeDeviceControl) {
        // Zero-filled and sized to the larger length: input 4 and output 12 give 12 bytes, the
        // first 4 from the sender, the rest zero.
        r->system_buffer.assign(std::max(s.input_length, s.output_length), 0);
        if (s.input_length != 0) {
            std::memcpy(r->system_buffer.data(), s.input, s.input_length);
        }
    }
    // probe_and_lock accepts a user range only when the calling process matches this value; kernel
    // senders get -1.
    r->sender_process = s.kernel ? -1 : sim::kernel::user_process();
    // The I/O manager's own reference: the request stays until the sender has its result, also
    // when its queue goes meanwhile.
    add_reference(r);
    if (!s.kernel && d->settings.in_caller_context != nullptr) {
        // The driver queues the request itself (or completes it).
        r->in_caller_context = true;
        d->settings.in_caller_context(device, (WDFREQUEST)r->handle());
    } else if (!NT_SUCCESS(enqueue(q, r))) {
        complete_unpresented(r, STATUS_NO_SUCH_DEVICE);
    }
    *sent = r;
    // Returned even if the driver has already completed the request; finish collects the result
    // either way.
    return STATUS_PENDING;
}

// Waits until the driver completes a started request, copies a buffered request's output back
// and lets the request go: its status and information.
NTSTATUS finish(request_object* r, const sent_request& s, void* output, ULONG_PTR* information) {
    NTSTATUS status;
    {
        std::unique_lock<std::mutex> g(io_mutex());
        r->done.wait(g, [r] { return r->completed; });
        status = r->status;
        *information = r->information;
    }
    // Only kernel device controls have a system buffer, at least output_length bytes long, so the
    // copy stays in range; user senders get output through their own memory.
    if (output != nullptr && s.output_length != 0 && !r->system_buffer.empty()) {
        std::memcpy(output, r->system_buffer.data(), s.output_length);
    }
    // Deletes the request from the tree, then drops the reference start took, which kept it alive
    // until here.
    delete_object(r);
    release(r);
    return status;
}

NTSTATUS send(WDFDEVICE device, const sent_request& s, void* output, ULONG_PTR* information) {
    *information = 0;
    request_object* r;
    NTSTATUS status = start(device, s, &r);
    return r == nullptr ? status : finish(r, s, output, information);
}

}  // namespace

NTSTATUS device_control(WDFDEVICE device, WDFFILEOBJECT file, ULONG code, void* user_buffer, ULONG input_length,
                        ULONG output_length, ULONG_PTR* information) {
    // A user sender with no system buffer; its buffer is given to the driver both as input and as
    // output.
    sent_request s{WdfRequestTypeDeviceControl, file, code, input_length, output_length, user_buffer, false,
                   nullptr, nullptr, nullptr};
    return send(device, s, nullptr, information);
}

NTSTATUS kernel_device_control(WDFDEVICE device, ULONG code, const void* input, ULONG input_length, void* output,
                               ULONG output_length, ULONG_PTR* information) {
    // A kernel sender: the input is copied into a system buffer, and up to output_length bytes are
    // copied back into output on completion.
    sent_request s{WdfRequestTypeDeviceControl, nullptr, code, input_length, output_length, nullptr, true,
                   input, nullptr, nullptr};
    return send(device, s, output, information);
}

NTSTATUS internal_device_control(WDFDEVICE device, ULONG code, PVOID argument, PMDL mdl, ULONG_PTR* information) {
    // No buffers or lengths: the driver gets argument as the first other parameter and the MDL on
    // the IRP.
    sent_request s{WdfRequestTypeDeviceControlInternal, nullptr, code, 0, 0, nullptr, true, nullptr, argument, mdl};
    return send(device, s, nullptr, information);
}

void internal_device_control_all(WDFDEVICE device, internal_request* requests, size_t count) {
    // All requests are started before any is waited on, so the driver can hold several at once and
    // complete them in any order.
    std::vector<request_object*> sent(count, nullptr);
    for (size_t i = 0; i < count; i++) {
        requests[i].information = 0;
        sent_request s{WdfRequestTypeDeviceControlInternal, nullptr, requests[i].code, 0, 0, nullptr, true,
                       nullptr, requests[i].argument, requests[i].mdl};
        requests[i].status = start(device, s, &sent[i]);
    }
    // Results are collected in array order; a request refused at start keeps start's status and
    // information 0.
    for (size_t i = 0; i < count; i++) {
        if (sent[i] != nullptr) {
            // finish needs only output_length from the rebuilt description, which is zero here, so
            // nothing is copied back.
            sent_request s{WdfRequestTypeDeviceControlInternal, nullptr, requests[i].code, 0, 0, nullptr, true,
                           nullptr, requests[i].argument, requests[i].mdl};
            requests[i].status = finish(sent[i], s, nullptr, &requests[i].information);
        }
    }
}

}  // namespace sim::kmdf
