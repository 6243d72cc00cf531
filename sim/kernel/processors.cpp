/*
 * Models the machine's processors for the kernel routines: a maximum and an active count, a NUMA
 * node per processor index, each thread's current processor, and callbacks told of processors
 * added at run time. A flat processor index maps to a group and a number within it by dividing by
 * MAXIMUM_PROC_PER_GROUP, and every group query derives from the two counts that way.
 * reset_processors installs a machine's configuration and drops all registrations;
 * hot_add_processor then grows the active count one at a time, notifying registrations before and
 * after under change_mutex. MmGetSystemRoutineAddress resolves names from a fixed table, less any
 * the configuration marks missing.
 */
#include "sim/kernel/processors.h"

#include "sim/kernel/bugcheck.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/kernel/irql.h"
#include "sim/kernel/machine_parts.h"
#include "sim/kernel/thread_state.h"

namespace sim::kernel {
namespace {

// One registered processor-change callback; the heap pointer itself is the handle given back by
// KeRegisterProcessorChangeCallback.
struct change_registration {
    PPROCESSOR_CALLBACK_FUNCTION callback;
    PVOID context;
};

// Taken only by reset_processors; the query routines read the topology without it.
std::mutex topology_mutex;
// Four processors until a configuration is installed.
ULONG max_count = 4;
// Atomic because hot_add_processor raises it while other threads query it.
std::atomic<ULONG> active_count{4};
// Node of each processor index; an index past its end counts as node 0 for the current thread and
// is left out of node affinities.
std::vector<USHORT> node_of;
USHORT node_count = 1;

// Recursive so a thread that already holds it, such as one running a callback during a
// notification, can take it again without deadlock.
std::recursive_mutex change_mutex;
std::vector<change_registration*> registrations;

// Example, with MAXIMUM_PROC_PER_GROUP of 64: index 70 gives group 1, number 6.
PROCESSOR_NUMBER number_of(ULONG index) {
    PROCESSOR_NUMBER n{};
    n.Group = (USHORT)(index / MAXIMUM_PROC_PER_GROUP);
    n.Number = (UCHAR)(index % MAXIMUM_PROC_PER_GROUP);
    return n;
}

// Every notification reports success; the status the callback writes back is not looked at.
void notify(change_registration* r, KE_PROCESSOR_CHANGE_NOTIFY_STATE state, ULONG index) {
    KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT c{};
    c.State = state;
    c.NtNumber = index;
    c.Status = STATUS_SUCCESS;
    c.ProcNumber = number_of(index);
    NTSTATUS status = STATUS_SUCCESS;
    r->callback(r->context, &c, &status);
}

}  // namespace

namespace parts {
// The topology lock is held while the change lock is taken, so a reset and a hot add cannot
// interleave their counts; every registration is freed.
void reset_processors(const machine_config& config) {
    std::lock_guard<std::mutex> g(topology_mutex);
    max_count = config.max_processors;
    active_count = config.active_processors;
    node_of = config.node_of_processor;
    node_count = config.node_count;
    std::lock_guard<std::recursive_mutex> c(change_mutex);
    for (change_registration* r : registrations) {
        delete r;
    }
    registrations.clear();
}
}  // namespace parts

// The processor is a field of the calling thread's state, not of the host CPU it runs on.
ULONG current_processor() {
    return current_thread().processor;
}

void set_current_processor(ULONG index) {
    current_thread().processor = index;
}

// Gives each outside host thread a processor once, on its first call, round robin over the active
// processors: with four active, the first five threads get 0, 1, 2, 3, 0.
void place_outside_thread() {
    thread_local bool placed = false;
    if (!placed) {
        static std::atomic<ULONG> next{0};
        set_current_processor(next++ % active_count.load());
        placed = true;
    }
}

// Returns the new processor's index, or the active count unchanged when it already equals the
// maximum, so a caller tells a failed add by comparing with the count before. Start notifications
// go out before the count rises and complete ones after, all under change_mutex so no registration
// comes or goes in between.
ULONG hot_add_processor() {
    std::lock_guard<std::recursive_mutex> c(change_mutex);
    ULONG index = active_count.load();
    if (index >= max_count) {
        return index;
    }
    for (change_registration* r : registrations) {
        notify(r, KeProcessorAddStartNotify, index);
    }
    active_count = index + 1;
    for (change_registration* r : registrations) {
        notify(r, KeProcessorAddCompleteNotify, index);
    }
    return index;
}

}  // namespace sim::kernel

using namespace sim::kernel;

// Example with 70 active and 64 per group: group 0 gives 64, group 1 gives min(6, 64) = 6, group 2
// gives 0.
ULONG KeQueryActiveProcessorCountEx(USHORT group_number) {
    ULONG active = active_count.load();
    if (group_number == ALL_PROCESSOR_GROUPS) {
        return active;
    }
    ULONG first = (ULONG)group_number * MAXIMUM_PROC_PER_GROUP;
    if (active <= first) {
        return 0;
    }
    return std::min<ULONG>(active - first, MAXIMUM_PROC_PER_GROUP);
}

// The same arithmetic as the active count, over the configured maximum.
ULONG KeQueryMaximumProcessorCountEx(USHORT group_number) {
    if (group_number == ALL_PROCESSOR_GROUPS) {
        return max_count;
    }
    ULONG first = (ULONG)group_number * MAXIMUM_PROC_PER_GROUP;
    if (max_count <= first) {
        return 0;
    }
    return std::min<ULONG>(max_count - first, MAXIMUM_PROC_PER_GROUP);
}

// Counts group 0 only. The mask is the n low bits; at 64 it is all ones, since shifting by the
// full width is undefined.
ULONG KeQueryActiveProcessorCount(PKAFFINITY active_processors) {
    ULONG n = KeQueryActiveProcessorCountEx(0);
    if (active_processors != nullptr) {
        *active_processors = n >= 64 ? ~(KAFFINITY)0 : (((KAFFINITY)1 << n) - 1);
    }
    return n;
}

// Rounded up: 65 active processors make two groups.
USHORT KeQueryActiveGroupCount() {
    return (USHORT)((active_count.load() + MAXIMUM_PROC_PER_GROUP - 1) / MAXIMUM_PROC_PER_GROUP);
}

USHORT KeQueryMaximumGroupCount() {
    return (USHORT)((max_count + MAXIMUM_PROC_PER_GROUP - 1) / MAXIMUM_PROC_PER_GROUP);
}

// The index spans all groups, while the number written out is within the group.
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number) {
    ULONG index = current_thread().processor;
    if (number != nullptr) {
        *number = number_of(index);
    }
    return index;
}

// Only the number within the group, so processors 3 and 67 both give 3.
ULONG KeGetCurrentProcessorNumber() {
    return current_thread().processor % MAXIMUM_PROC_PER_GROUP;
}

// Accepts any index below the maximum, active or not.
NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number) {
    if (index >= max_count) {
        return STATUS_INVALID_PARAMETER;
    }
    *number = number_of(index);
    return STATUS_SUCCESS;
}

// An index at or past the maximum gives 0xFFFFFFFF.
ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER number) {
    ULONG index = (ULONG)number->Group * MAXIMUM_PROC_PER_GROUP + number->Number;
    return index < max_count ? index : 0xFFFFFFFFu;
}

// One node makes the highest node number 0.
USHORT KeQueryHighestNodeNumber() {
    return (USHORT)(node_count - 1);
}

USHORT KeGetCurrentNodeNumber() {
    ULONG index = current_thread().processor;
    return index < node_of.size() ? node_of[index] : 0;
}

// Walks the active processors of the node in index order; the group of the first one found fixes
// the reported group, and only processors of that group enter the mask and the count. A node with
// no active processor gives a zero affinity and a count of 0.
void KeQueryNodeActiveAffinity(USHORT node_number, PGROUP_AFFINITY affinity, PUSHORT count) {
    GROUP_AFFINITY a{};
    USHORT n = 0;
    ULONG active = active_count.load();
    bool group_chosen = false;
    for (ULONG i = 0; i < active && i < node_of.size(); i++) {
        if (node_of[i] != node_number) {
            continue;
        }
        PROCESSOR_NUMBER pn = number_of(i);
        if (!group_chosen) {
            a.Group = pn.Group;  // a node lies within one group
            group_chosen = true;
        }
        if (pn.Group == a.Group) {
            a.Mask |= (KAFFINITY)1 << pn.Number;
            n++;
        }
    }
    if (affinity != nullptr) {
        *affinity = a;
    }
    if (count != nullptr) {
        *count = n;
    }
}

// A one-bit affinity: the thread's current processor alone.
static GROUP_AFFINITY affinity_of_current() {
    GROUP_AFFINITY a{};
    PROCESSOR_NUMBER pn = number_of(current_thread().processor);
    a.Group = pn.Group;
    a.Mask = (KAFFINITY)1 << pn.Number;
    return a;
}

// Bug-checks above APC_LEVEL. The previous affinity is the current processor when an affinity is
// already set, else a zero mask. A thread already on a processor of the set stays there; otherwise
// it moves to the lowest-numbered active processor the mask names, and if none is active, nothing
// changes.
void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previous_affinity) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        KeBugCheckEx(0x0000000Au, 0, KeGetCurrentIrql(), 0, 0);
    }
    auto& t = current_thread();
    if (previous_affinity != nullptr) {
        *previous_affinity = t.affinity_set ? affinity_of_current() : GROUP_AFFINITY{};
    }
    PROCESSOR_NUMBER here = number_of(t.processor);
    if (here.Group == affinity->Group && (affinity->Mask & ((KAFFINITY)1 << here.Number)) != 0) {
        t.affinity_set = true;
        return;  // already on a processor of the set
    }
    for (ULONG bit = 0; bit < 64; bit++) {
        if ((affinity->Mask & ((KAFFINITY)1 << bit)) == 0) {
            continue;
        }
        ULONG index = (ULONG)affinity->Group * MAXIMUM_PROC_PER_GROUP + bit;
        if (index < active_count.load()) {
            t.processor = index;
            t.affinity_set = true;
            return;
        }
    }
}

// A zero or absent previous affinity clears the flag and leaves the thread on whichever processor
// it was moved to.
void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previous_affinity) {
    auto& t = current_thread();
    if (previous_affinity != nullptr && previous_affinity->Mask != 0) {
        KeSetSystemGroupAffinityThread(previous_affinity, nullptr);
    } else {
        t.affinity_set = false;
    }
}

// A null callback yields a null handle. With KE_PROCESSOR_CHANGE_ADD_EXISTING the new callback
// hears an add-complete notification for every processor active now, before this returns and under
// the lock.
PVOID KeRegisterProcessorChangeCallback(PPROCESSOR_CALLBACK_FUNCTION callback, PVOID context, ULONG flags) {
    if (callback == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> c(change_mutex);
    auto* r = new change_registration{callback, context};
    registrations.push_back(r);
    if ((flags & KE_PROCESSOR_CHANGE_ADD_EXISTING) != 0) {
        ULONG active = active_count.load();
        for (ULONG i = 0; i < active; i++) {
            notify(r, KeProcessorAddCompleteNotify, i);
        }
    }
    return r;
}

// An unknown handle is ignored.
void KeDeregisterProcessorChangeCallback(PVOID handle) {
    std::lock_guard<std::recursive_mutex> c(change_mutex);
    auto it = std::find(registrations.begin(), registrations.end(), (change_registration*)handle);
    if (it != registrations.end()) {
        delete *it;
        registrations.erase(it);
    }
}

namespace {

// A routine MmGetSystemRoutineAddress can hand out, by its exact name.
struct named_routine {
    const char* name;
    PVOID address;
};

const named_routine routines[] = {
    {"KeQueryActiveProcessorCountEx", (PVOID)&KeQueryActiveProcessorCountEx},
    {"KeQueryMaximumProcessorCountEx", (PVOID)&KeQueryMaximumProcessorCountEx},
    {"KeQueryActiveGroupCount", (PVOID)&KeQueryActiveGroupCount},
    {"KeQueryMaximumGroupCount", (PVOID)&KeQueryMaximumGroupCount},
    {"KeGetCurrentProcessorNumberEx", (PVOID)&KeGetCurrentProcessorNumberEx},
    {"KeGetProcessorNumberFromIndex", (PVOID)&KeGetProcessorNumberFromIndex},
    {"KeGetProcessorIndexFromNumber", (PVOID)&KeGetProcessorIndexFromNumber},
    {"KeQueryHighestNodeNumber", (PVOID)&KeQueryHighestNodeNumber},
    {"KeGetCurrentNodeNumber", (PVOID)&KeGetCurrentNodeNumber},
    {"KeQueryNodeActiveAffinity", (PVOID)&KeQueryNodeActiveAffinity},
    {"KeSetSystemGroupAffinityThread", (PVOID)&KeSetSystemGroupAffinityThread},
    {"KeRevertToUserGroupAffinityThread", (PVOID)&KeRevertToUserGroupAffinityThread},
    {"KeRegisterProcessorChangeCallback", (PVOID)&KeRegisterProcessorChangeCallback},
    {"KeDeregisterProcessorChangeCallback", (PVOID)&KeDeregisterProcessorChangeCallback},
    {"RtlGetVersion", (PVOID)&RtlGetVersion},
};

// Length counts bytes, so it is halved for characters; each UTF-16 unit is cut to its low byte,
// which keeps ASCII names intact.
std::string narrow(PUNICODE_STRING s) {
    std::string out;
    if (s == nullptr || s->Buffer == nullptr) {
        return out;
    }
    for (USHORT i = 0; i < s->Length / 2; i++) {
        out.push_back((char)s->Buffer[i]);
    }
    return out;
}

}  // namespace

// The configuration's missing names are checked first, so a routine in the table can be made to
// look absent. Matching is exact and case sensitive.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
    std::string wanted = narrow(name);
    for (const std::string& missing : config().missing_routines) {
        if (missing == wanted) {
            return nullptr;
        }
    }
    for (const named_routine& r : routines) {
        if (wanted == r.name) {
            return r.address;
        }
    }
    return nullptr;
}

// Fills the version fields from the configuration and reports platform 2 with an empty
// service-pack string; other fields of the structure are left as the caller had them.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW version) {
    const machine_config& c = config();
    version->dwMajorVersion = c.os_major;
    version->dwMinorVersion = c.os_minor;
    version->dwBuildNumber = c.os_build;
    version->dwPlatformId = 2;
    version->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}
