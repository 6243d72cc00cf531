// The machine: IRQL rules, bug checks, the clock, processors and nodes, system threads.

#include <atomic>
#include <cstring>

#include "sim/kernel/control.h"
#include "sim/kernel/kernel.h"
#include "tests/support/kernel_fixture.h"

using namespace sim::kernel;

// Uses the fixture's default machine; FastClockTest and TopologyTest below override machine() to
// run the same fixture on other configurations.
class MachineTest : public KernelTest {};

TEST_F(MachineTest, RaiseAndLowerFollowTheRules) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Raising to a level below the current one stops the machine, and the stop record's first
    // parameter carries the IRQL the thread was at, DISPATCH_LEVEL here.
    auto stop = expect_bug_check(IRQL_NOT_GREATER_OR_EQUAL, [] {
        KIRQL ignored;
        KeRaiseIrql(APC_LEVEL, &ignored);  // "raising" downwards
    });
    EXPECT_EQ(stop.parameters[0], (ULONG_PTR)DISPATCH_LEVEL);
    // The stop leaves the test's thread at PASSIVE_LEVEL again.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Because the stop left the thread at PASSIVE_LEVEL, asking to "lower" to DISPATCH_LEVEL is a
    // move upwards and stops with the opposite code.
    expect_bug_check(IRQL_NOT_LESS_OR_EQUAL, [] { KeLowerIrql(DISPATCH_LEVEL); });
}

TEST_F(MachineTest, WaitsAndSleepsAtDispatchLevelStopTheMachine) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A zero relative time-out turns a wait into a poll that returns at once.
    LARGE_INTEGER zero{};
    LARGE_INTEGER ten_ms;
    // Negative means relative, in 100-nanosecond units: 100000 × 100 ns = 10 ms.
    ten_ms.QuadPart = -100000;
    struct step {
        const char* what;
        std::function<void()> action;
    };
    const step steps[] = {
        {"wait with a time-out", [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &ten_ms); }},
        {"wait without time-out", [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }},
        {"sleep", [&] { KeDelayExecutionThread(KernelMode, FALSE, &ten_ms); }},
        {"paged pool", [&] { ExAllocatePoolWithTag(PagedPool, 16, 0x74736574); }},
        {"pageable code", [&] { PAGED_CODE(); }},
    };
    // Each step runs holding a fresh spin lock, which puts the thread at DISPATCH_LEVEL; the stop
    // brings the thread back to PASSIVE_LEVEL without the lock being released, so every pass
    // initializes a new one.
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // Only the paged pool step stops with the pool code; waits, sleeps and PAGED_CODE all stop
        // with the IRQL code.
        ULONG code = std::string(s.what) == "paged pool" ? BAD_POOL_CALLER : IRQL_NOT_LESS_OR_EQUAL;
        expect_bug_check(code, s.action);
    }
    // A test of the event without waiting is allowed at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The poll never blocks, so it is allowed at DISPATCH_LEVEL; the event was never set, so it
    // reports STATUS_TIMEOUT.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

TEST_F(MachineTest, BugCheckRunsSecondaryDumpCallbacksAtHighLevel) {
    // Static because callback::run is a plain function with nowhere to keep state of its own.
    static KIRQL irql_seen;
    static char banner[32];
    struct callback {
        static void run(KBUGCHECK_CALLBACK_REASON, PKBUGCHECK_REASON_CALLBACK_RECORD, PVOID data, ULONG) {
            auto* d = (PKBUGCHECK_SECONDARY_DUMP_DATA)data;
            irql_seen = KeGetCurrentIrql();
            // The callback answers two kinds of call: with no buffer yet it offers banner and its
            // full 32-byte capacity; with one it writes the text and reports its real length, 11.
            if (d->OutBuffer == nullptr) {
                d->OutBuffer = banner;
                d->OutBufferLength = sizeof banner;
                return;
            }
            std::strcpy(banner, "card banner");
            d->OutBuffer = banner;
            d->OutBufferLength = (ULONG)std::strlen(banner);
            d->Guid.Data1 = 0x1234;
        }
    };
    KBUGCHECK_REASON_CALLBACK_RECORD record{};
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&record, callback::run, KbCallbackSecondaryDumpData,
                                                 (PUCHAR) "strovane"));
    // The fourth argument of KeBugCheckEx is the stop's third parameter, which is why 42 is read
    // back from parameters[2].
    auto stop = expect_bug_check(0xA0000000, [] { KeBugCheckEx(0xA0000000, 0, 0, 42, 0); });
    EXPECT_EQ(stop.parameters[2], 42u);
    EXPECT_NE(std::string(stop.what()).find("card banner"), std::string::npos);
    EXPECT_EQ(irql_seen, HIGH_LEVEL);
    // The secondary dump is kept under the component name given at registration, and disappears
    // once the record is deregistered.
    auto dumps = collect_secondary_dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].component, "strovane");
    EXPECT_EQ(dumps[0].guid.Data1, 0x1234u);
    EXPECT_EQ(std::string(dumps[0].data.begin(), dumps[0].data.end()), "card banner");
    EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&record));
    EXPECT_TRUE(collect_secondary_dumps().empty());
}

TEST_F(MachineTest, CorruptListLinksFailFast) {
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    // b's back link is a, but a now points forwards to the head, so the check that b->Blink->Flink
    // == b fails when b is removed.
    a.Flink = &head;  // b is no longer reachable forwards
    auto stop = expect_bug_check(KERNEL_SECURITY_CHECK_FAILURE, [&] { RemoveEntryList(&b); });
    EXPECT_EQ(stop.parameters[0], (ULONG_PTR)FAST_FAIL_CORRUPT_LIST_ENTRY);
}

class FastClockTest : public KernelTest {
    machine_config machine() const override {
        machine_config c;
        // Machine time runs 1000 times faster than real time.
        c.clock_rate = 1000;
        return c;
    }
};

TEST_F(FastClockTest, TimeOutsFollowTheMachineClock) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout;
    // 300 × 10^7 units of 100 ns are 300 machine seconds; at rate 1000 that takes 0.3 real
    // seconds.
    timeout.QuadPart = -300LL * 10000000;  // 300 machine seconds, 0.3 real seconds
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    auto real_start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    auto real = std::chrono::steady_clock::now() - real_start;
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_GE(after.QuadPart - before.QuadPart, 300LL * 10000000);
    // The real-time bound shows the wait did not run at real speed, which would take 300 seconds.
    EXPECT_LT(real, std::chrono::seconds(30));
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // Ticks times the increment gives elapsed machine time in 100 ns units, which must cover at
    // least the 300 seconds waited.
    EXPECT_GE((uint64_t)ticks.QuadPart * KeQueryTimeIncrement(), 300ull * 10000000);
}

TEST_F(MachineTest, FrozenClockMovesOnlyWhenAdvanced) {
    // Rate 0 freezes the clock, so the waiter's one-second time-out can expire only through
    // advance_clock.
    set_clock_rate(0);
    uint64_t t0 = machine_time();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000000;  // one machine second
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // Fifty real milliseconds pass while the frozen clock stays put, so the wait is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), STATUS_PENDING);
    EXPECT_EQ(machine_time(), t0);
    // 20000000 × 100 ns is two machine seconds, past the waiter's one-second time-out.
    advance_clock(20000000);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
    KeStallExecutionProcessor(100);  // a stall on a frozen clock moves it on itself
    // 100 microseconds is 1000 units of 100 ns, added to the two seconds advanced.
    EXPECT_EQ(machine_time(), t0 + 20000000 + 1000);
}

class TopologyTest : public KernelTest {
    machine_config machine() const override {
        machine_config c;
        c.max_processors = 8;
        c.active_processors = 4;
        // Indexed by processor; with four active, only processors 0 to 3 are running, so node 1
        // has 2 and 3 (mask 0b1100) and node 2 has none.
        c.node_of_processor = {0, 0, 1, 1, 0, 0, 1, 1};
        c.node_count = 3;  // node 2 has no processor
        return c;
    }
};

template <typename F>
F* routine(const char16_t* name) {
    // The counted string's lengths are in bytes, two per char16_t, with no terminator counted.
    UNICODE_STRING s;
    s.Buffer = (PWSTR)name;
    s.Length = s.MaximumLength = (USHORT)(std::char_traits<char16_t>::length(name) * 2);
    return (F*)MmGetSystemRoutineAddress(&s);
}

TEST_F(TopologyTest, ProcessorsNodesAndRoutinesByName) {
    auto* active = routine<decltype(KeQueryActiveProcessorCountEx)>(u"KeQueryActiveProcessorCountEx");
    auto* maximum = routine<decltype(KeQueryMaximumProcessorCountEx)>(u"KeQueryMaximumProcessorCountEx");
    ASSERT_NE(active, nullptr);
    ASSERT_NE(maximum, nullptr);
    EXPECT_EQ(active(ALL_PROCESSOR_GROUPS), 4u);
    EXPECT_EQ(maximum(ALL_PROCESSOR_GROUPS), 8u);
    EXPECT_EQ(routine<void>(u"NoSuchRoutine"), nullptr);
    // The highest node number counts node 2 even though no processor belongs to it.
    EXPECT_EQ(KeQueryHighestNodeNumber(), 2);

    GROUP_AFFINITY a;
    USHORT count;
    KeQueryNodeActiveAffinity(1, &a, &count);
    EXPECT_EQ(a.Mask, 0b1100u);  // processors 6 and 7 are not active yet
    EXPECT_EQ(count, 2);
    KeQueryNodeActiveAffinity(2, &a, &count);
    EXPECT_EQ(a.Mask, 0u);
    EXPECT_EQ(count, 0);

    PROCESSOR_NUMBER n;
    // Index 7 is valid because the maximum count is 8, even though processor 7 is not active; 8 is
    // out of range.
    EXPECT_EQ(KeGetProcessorNumberFromIndex(7, &n), STATUS_SUCCESS);
    EXPECT_EQ(n.Number, 7);
    EXPECT_EQ(KeGetProcessorNumberFromIndex(8, &n), STATUS_INVALID_PARAMETER);

    GROUP_AFFINITY to_three{};
    to_three.Mask = 1u << 3;
    // Processor 3 lies on node 1, which the current node number then reports; the previous
    // affinity is written into a.
    KeSetSystemGroupAffinityThread(&to_three, &a);
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 3u);
    EXPECT_EQ(KeGetCurrentNodeNumber(), 1);
}

TEST_F(TopologyTest, ProcessorChangeCallbacksSeeExistingAndHotAddedProcessors) {
    static std::vector<std::pair<int, ULONG>> seen;
    seen.clear();
    // A lambda without captures converts to the function pointer the registration takes, which is
    // why seen is static.
    auto callback = [](PVOID, PKE_PROCESSOR_CHANGE_NOTIFY_CONTEXT c, NTSTATUS*) {
        seen.push_back({c->State, c->NtNumber});
    };
    // KE_PROCESSOR_CHANGE_ADD_EXISTING makes registration itself deliver one call for each of the
    // four active processors, in order.
    PVOID handle = KeRegisterProcessorChangeCallback(callback, nullptr, KE_PROCESSOR_CHANGE_ADD_EXISTING);
    ASSERT_NE(handle, nullptr);
    std::vector<std::pair<int, ULONG>> existing = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
    EXPECT_EQ(seen, existing);
    seen.clear();
    // The hot-added processor takes the next index, 4, and is announced twice: at the start and at
    // the completion of its addition.
    EXPECT_EQ(hot_add_processor(), 4u);
    std::vector<std::pair<int, ULONG>> added = {{KeProcessorAddStartNotify, 4}, {KeProcessorAddCompleteNotify, 4}};
    EXPECT_EQ(seen, added);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 5u);
    KeDeregisterProcessorChangeCallback(handle);
    seen.clear();
    hot_add_processor();
    EXPECT_TRUE(seen.empty());
}

TEST_F(MachineTest, SystemThreadsRunSignalAndCanBeRefused) {
    static std::atomic<int> ran;
    static KIRQL irql_in_thread;
    ran = 0;
    auto body = [](PVOID arg) {
        irql_in_thread = KeGetCurrentIrql();
        ran += *(int*)arg;
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    int five = 5;
    HANDLE handle;
    // The body sees the address of five, so ran becomes 5 once the thread has run.
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, &five), STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    // Closing the handle does not end the thread; the referenced object stays valid for the wait,
    // which returns when the thread terminates.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(irql_in_thread, PASSIVE_LEVEL);
    // The handle was already closed, so a second close is refused.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);

    // The next system thread creation is planned to fail, and reports
    // STATUS_INSUFFICIENT_RESOURCES.
    fail_nth(fault_site::system_thread, 1);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, &five),
              STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(MachineTest, AlertEndsAnAlertableSleepOnly) {
    static std::atomic<NTSTATUS> result;
    static std::atomic<bool> started;
    result = STATUS_PENDING;
    started = false;
    auto body = [](PVOID) {
        started = true;
        LARGE_INTEGER long_time;
        long_time.QuadPart = -600LL * 10000000;
        result = KeDelayExecutionThread(KernelMode, TRUE, &long_time);
    };
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, nullptr), STATUS_SUCCESS);
    PVOID thread;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    // Waiting for started and then 20 more milliseconds gives the thread time to enter its
    // ten-minute alertable sleep before the alert.
    while (!started) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The alert ends the alertable sleep early, so the delay returns STATUS_ALERTED instead of
    // running its full time.
    alert_thread(thread);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ(result.load(), STATUS_ALERTED);
}

TEST_F(MachineTest, VersionComesFromTheMachine) {
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    EXPECT_EQ(RtlGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwBuildNumber, 19045u);
}

TEST_F(TopologyTest, OutsideThreadsPlacedInTurnSpreadOverTheActiveProcessorsAndStay) {
    // Eight outside threads, four active processors: each processor takes two, and a thread
    // asking again keeps the one it took.
    std::vector<ULONG> placed(8, ~0u);
    for (size_t i = 0; i < placed.size(); i++) {
        // Each thread is joined before the next starts, so placements happen strictly in turn.
        bounded_thread t("outside", [&placed, i] {
            place_outside_thread();
            ULONG first = KeGetCurrentProcessorNumberEx(nullptr);
            place_outside_thread();
            // A thread whose second placement moved it records ~0u, which the range check below
            // then rejects.
            placed[i] = first == KeGetCurrentProcessorNumberEx(nullptr) ? first : ~0u;
        });
        t.join();
    }
    std::vector<int> per_processor(4, 0);
    for (ULONG p : placed) {
        ASSERT_LT(p, 4u);
        per_processor[p]++;
    }
    // Eight threads over four processors in turn give exactly two to each.
    EXPECT_EQ(per_processor, std::vector<int>(4, 2));
}
