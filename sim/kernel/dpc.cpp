#include "sim/kernel/dpc.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/kernel/bugcheck.h"
#include "sim/kernel/io_control.h"
#include "sim/kernel/mmio_control.h"
#include "sim/kernel/irql.h"
#include "sim/kernel/processor_queue.h"
#include "sim/kernel/thread_state.h"

namespace {

constexpr UCHAR dpc_object_type = 19;
constexpr UCHAR threaded_dpc_object_type = 24;

// One entry of a processor's DPC queue: a DPC, or a flush barrier when `dpc` is NULL.
struct queue_entry {
    PKDPC dpc;
    uint64_t barrier;
};

// A processor's pending interrupts, its DPC queue and the thread that runs them
// (processor_queue.h). Made once per processor index and kept for the life of the process, like
// the processor itself; never freed, so the thread can go on waiting on it while the process ends.
struct dpc_processor {
    ULONG index;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable barrier_passed;
    std::condition_variable interrupt_done;
    std::deque<sim::kernel::pending_interrupt*> interrupts;
    sim::kernel::pending_interrupt* running_interrupt = nullptr;
    std::deque<queue_entry> queue;
    uint64_t barriers_issued = 0;
    uint64_t barriers_passed = 0;
    bool busy = false;  // a DPC routine runs now
    // A thread that took the processor's work on (processor_queue.h); the processor's own
    // thread leaves the queues to it meanwhile.
    const void* lent_to = nullptr;
};

std::mutex processors_mutex;
std::vector<dpc_processor*>* processors = new std::vector<dpc_processor*>();

// Runs the processor's next piece of work on the calling thread, as the processor: a pending
// interrupt first (they stand above DISPATCH_LEVEL), else the next DPC or flush barrier. The
// lock is held on entry and on return; false when there was nothing.
bool run_next(dpc_processor* p, std::unique_lock<std::mutex>& lock, sim::kernel::thread_state& t) {
    if (!p->interrupts.empty()) {
        sim::kernel::pending_interrupt* interrupt = p->interrupts.front();
        p->interrupts.pop_front();
        interrupt->queued = false;
        p->running_interrupt = interrupt;
        lock.unlock();
        t.kind = sim::kernel::thread_kind::interrupt;
        t.processor = p->index;
        interrupt->service(interrupt->context);  // raises to its IRQL and checks it on return
        t.kind = sim::kernel::thread_kind::dpc;
        t.irql = DISPATCH_LEVEL;
        lock.lock();
        p->running_interrupt = nullptr;
        p->interrupt_done.notify_all();
        return true;
    }
    if (p->queue.empty()) {
        return false;
    }
    queue_entry e = p->queue.front();
    p->queue.pop_front();
    if (e.dpc == nullptr) {
        p->barriers_passed = e.barrier;
        p->barrier_passed.notify_all();
        return true;
    }
    PKDPC dpc = e.dpc;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    // From here the DPC may be queued again, even by its own routine.
    dpc->DpcData = nullptr;
    p->busy = true;
    lock.unlock();
    t.processor = p->index;
    routine(dpc, context, argument1, argument2);
    if (t.irql != DISPATCH_LEVEL) {
        std::fprintf(stderr, "sim: DPC routine %p returned at IRQL %u\n", (void*)routine, t.irql);
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)routine, t.irql, DISPATCH_LEVEL, 0);
    }
    lock.lock();
    p->busy = false;
    return true;
}

void run_processor_thread(dpc_processor* p) {
    sim::kernel::thread_state& t = sim::kernel::current_thread();
    t.kind = sim::kernel::thread_kind::dpc;
    t.processor = p->index;
    t.irql = DISPATCH_LEVEL;
    char name[16];
    std::snprintf(name, sizeof name, "sim-cpu%u", (unsigned)p->index);
    sim::kernel::start_stand_in_thread(name);
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        p->work.wait(lock, [p] { return p->lent_to == nullptr && (!p->interrupts.empty() || !p->queue.empty()); });
        run_next(p, lock, t);
        if (sim::kernel::owes_work()) {
            // Between two pieces of work the thread holds no spin lock: it runs what its own
            // register accesses raised for other processors.
            lock.unlock();
            sim::kernel::run_owed_interrupts();
            t.processor = p->index;
            lock.lock();
        }
    }
}

dpc_processor* processor_queue(ULONG index) {
    std::lock_guard<std::mutex> g(processors_mutex);
    if (processors->size() <= index) {
        processors->resize(index + 1, nullptr);
    }
    dpc_processor*& p = (*processors)[index];
    if (p == nullptr) {
        p = new dpc_processor();
        p->index = index;
        std::thread(run_processor_thread, p).detach();
    }
    return p;
}

ULONG target_of(PKDPC dpc) {
    USHORT number = dpc->Number;
    return number != 0 ? (ULONG)number - 1 : sim::kernel::current_thread().processor;
}

}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferred_context) {
    std::memset((void*)dpc, 0, sizeof *dpc);
    dpc->Type = dpc_object_type;
    dpc->Importance = MediumImportance;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = deferred_context;
    InitializeListHead(&dpc->DpcListEntry);
}

void KeInitializeThreadedDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferred_context) {
    KeInitializeDpc(dpc, routine, deferred_context);
    dpc->Type = threaded_dpc_object_type;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2) {
    dpc_processor* p = processor_queue(target_of(dpc));
    {
        std::lock_guard<std::mutex> g(p->mutex);
        PVOID expected = nullptr;
        if (!__atomic_compare_exchange_n(&dpc->DpcData, &expected, (PVOID)p, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            return FALSE;
        }
        dpc->SystemArgument1 = system_argument1;
        dpc->SystemArgument2 = system_argument2;
        if (dpc->Importance == HighImportance) {
            p->queue.push_front({dpc, 0});
        } else {
            p->queue.push_back({dpc, 0});
        }
        if (p->lent_to != nullptr) {
            return TRUE;  // the thread that runs the processor's work now takes it up
        }
    }
    p->work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    auto* p = (dpc_processor*)__atomic_load_n(&dpc->DpcData, __ATOMIC_ACQUIRE);
    if (p == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> g(p->mutex);
    if (dpc->DpcData != p) {
        return FALSE;  // it started meanwhile
    }
    for (auto it = p->queue.begin(); it != p->queue.end(); ++it) {
        if (it->dpc == dpc) {
            p->queue.erase(it);
            break;
        }
    }
    dpc->DpcData = nullptr;
    return TRUE;
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number) {
    ULONG index = KeGetProcessorIndexFromNumber(number);
    if (index == 0xFFFFFFFFu) {
        return STATUS_INVALID_PARAMETER;
    }
    dpc->Number = (USHORT)(index + 1);
    return STATUS_SUCCESS;
}

void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) {
    PROCESSOR_NUMBER n{};
    n.Number = (UCHAR)number;
    KeSetTargetProcessorDpcEx(dpc, &n);
}

void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    dpc->Importance = (UCHAR)importance;
}

void KeFlushQueuedDpcs() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), PASSIVE_LEVEL, 0);
    }
    std::vector<dpc_processor*> all;
    {
        std::lock_guard<std::mutex> g(processors_mutex);
        for (dpc_processor* p : *processors) {
            if (p != nullptr) {
                all.push_back(p);
            }
        }
    }
    for (dpc_processor* p : all) {
        std::unique_lock<std::mutex> lock(p->mutex);
        uint64_t mine = ++p->barriers_issued;
        p->queue.push_back({nullptr, mine});
        p->work.notify_one();
        p->barrier_passed.wait(lock, [p, mine] { return p->barriers_passed >= mine; });
    }
}

namespace sim::kernel {

constinit thread_local uint64_t owed_processors = 0;
constinit thread_local int deferred_device_work = 0;
constinit thread_local int register_accesses = 0;

namespace {

constexpr int most_device_work = 8;
constinit thread_local device_work device_work_list[most_device_work] = {};

// The devices' work first, in the order it was left (it may raise interrupts for this thread,
// as its register write would have).
void run_device_work() {
    while (deferred_device_work != 0) {
        device_work w = device_work_list[0];
        for (int i = 1; i < deferred_device_work; i++) {
            device_work_list[i - 1] = device_work_list[i];
        }
        deferred_device_work--;
        register_accesses++;
        w.run(w.device);
        register_accesses--;
    }
}

}  // namespace

bool in_register_access() {
    return register_accesses > 0;
}

void defer_device_work(const device_work& work) {
    for (int i = 0; i < deferred_device_work; i++) {
        if (device_work_list[i].device == work.device) {
            return;
        }
    }
    if (deferred_device_work == most_device_work) {
        work.hand_over(work.device);
        return;
    }
    device_work_list[deferred_device_work++] = work;
}

void forget_device_work(void* device) {
    int kept = 0;
    for (int i = 0; i < deferred_device_work; i++) {
        if (device_work_list[i].device != device) {
            device_work_list[kept++] = device_work_list[i];
        }
    }
    deferred_device_work = kept;
}

void request_interrupt(pending_interrupt* interrupt) {
    dpc_processor* p = processor_queue(interrupt->processor);
    {
        std::lock_guard<std::mutex> g(p->mutex);
        if (interrupt->queued) {
            return;
        }
        interrupt->queued = true;
        p->interrupts.push_back(interrupt);
        const void* me = &owed_processors;
        if (p->lent_to != nullptr) {
            return;  // the thread that took the processor on runs it
        }
        if (register_accesses > 0 && p->index < 64 && p->lent_to == nullptr && p->running_interrupt == nullptr &&
            !p->busy && p->queue.empty() && p->interrupts.size() == 1) {
            p->lent_to = me;
            owed_processors |= (uint64_t)1 << p->index;
            return;
        }
    }
    p->work.notify_one();
}

void run_owed_interrupts() {
    thread_state& t = current_thread();
    ULONG processor = t.processor;
    thread_kind kind = t.kind;
    KIRQL irql = t.irql;
    for (;;) {
        run_device_work();
        if (owed_processors == 0) {
            break;
        }
        ULONG index = (ULONG)__builtin_ctzll(owed_processors);
        owed_processors &= owed_processors - 1;
        dpc_processor* p = processor_queue(index);
        t.irql = DISPATCH_LEVEL;
        t.kind = thread_kind::dpc;
        std::unique_lock<std::mutex> lock(p->mutex);
        while (run_next(p, lock, t)) {
        }
        p->lent_to = nullptr;
    }
    t.processor = processor;
    t.kind = kind;
    t.irql = irql;
}

void register_access_hand_over() {
    // A thread that polls a register at raised IRQL may be waiting for what it took on. Work
    // taken on while running as a processor (an interrupt or DPC that wrote a register) runs
    // once that piece of work is done.
    thread_kind kind = current_thread().kind;
    if (kind != thread_kind::dpc && kind != thread_kind::interrupt) {
        hand_over_owed_interrupts();
    }
}

void hand_over_owed_interrupts() {
    while (deferred_device_work != 0) {
        device_work w = device_work_list[--deferred_device_work];
        w.hand_over(w.device);
    }
    while (owed_processors != 0) {
        ULONG index = (ULONG)__builtin_ctzll(owed_processors);
        owed_processors &= owed_processors - 1;
        dpc_processor* p = processor_queue(index);
        {
            std::lock_guard<std::mutex> g(p->mutex);
            p->lent_to = nullptr;
        }
        p->work.notify_one();
    }
}

void withdraw_interrupt(pending_interrupt* interrupt) {
    dpc_processor* p = processor_queue(interrupt->processor);
    std::unique_lock<std::mutex> lock(p->mutex);
    for (auto it = p->interrupts.begin(); it != p->interrupts.end();) {
        it = *it == interrupt ? p->interrupts.erase(it) : std::next(it);
    }
    interrupt->queued = false;
    p->interrupt_done.wait(lock, [p, interrupt] { return p->running_interrupt != interrupt; });
}

ULONG pending_interrupts() {
    std::lock_guard<std::mutex> g(processors_mutex);
    ULONG n = 0;
    for (dpc_processor* p : *processors) {
        if (p != nullptr) {
            std::lock_guard<std::mutex> q(p->mutex);
            n += (ULONG)p->interrupts.size() + (p->running_interrupt != nullptr ? 1 : 0);
        }
    }
    return n;
}

ULONG queued_dpcs() {
    std::lock_guard<std::mutex> g(processors_mutex);
    ULONG n = 0;
    for (dpc_processor* p : *processors) {
        if (p == nullptr) {
            continue;
        }
        std::lock_guard<std::mutex> q(p->mutex);
        for (const queue_entry& e : p->queue) {
            n += e.dpc != nullptr ? 1 : 0;
        }
        n += p->busy ? 1 : 0;
    }
    return n;
}

}  // namespace sim::kernel
