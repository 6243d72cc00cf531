// Driver threads and the processor-to-node table.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "driver/card/pipeline_device.h"
#include "driver/platform/params.h"
#include "driver/platform/thread.h"
#include "sim/kernel/thread_state.h"
#include "tests/support/kernel_fixture.h"

using namespace sim::kernel;

// Each test runs on the machine below; TearDown releases the node table and clears the affinity
// switch even when a test stops early, so neither reaches the next test.
class ThreadTest : public KernelTest {
  protected:
    // As the tests read it: eight processors, of which 0 to 3 are active, with 0 and 1 on node 0
    // and 2 and 3 on node 1.
    machine_config machine() const override { return four_of_eight_on_two_nodes(); }
    void TearDown() override {
        // Runs after every test, including tests that already released the table or whose init
        // failed, so it has to cope with there being no table.
        kpav_numa_exit();
        // The unbound-thread test sets this switch per case; resetting it puts later tests back on
        // the default.
        win_disable_all_affinity = 0;
        KernelTest::TearDown();
    }
};

TEST_F(ThreadTest, NumaTableMapsActiveProcessorsToTheirNodes) {
    ASSERT_EQ(kpav_numa_init(), 0);
    EXPECT_EQ(kpav_cpu_topology.node_count, 2u);
    EXPECT_EQ(kpav_cpu_topology.cpu_count, 8u);
    std::vector<ULONG> nodes(kpav_cpu_topology.node_of_cpu, kpav_cpu_topology.node_of_cpu + 8);
    // Processors that are not active are in no node's active set: node 0.
    EXPECT_EQ(nodes, (std::vector<ULONG>{0, 0, 1, 1, 0, 0, 0, 0}));
    // The table is one allocation of eight ULONG node numbers: 8 × 4 = 32 bytes in the "top4"
    // pool.
    EXPECT_EQ(pool_outstanding("top4"), (pool_usage{1, 32}));
    kpav_numa_exit();
    EXPECT_EQ(pool_outstanding("top4"), (pool_usage{}));

    // With the table's allocation refused, init reports the failure and leaves no table, yet keeps
    // the count of 8. Lookups then answer node 0, even for processor 3, which is on node 1.
    fail_nth(fault_site::pool, 1, "top4");
    EXPECT_EQ(kpav_numa_init(), -12);
    EXPECT_EQ(kpav_cpu_topology.node_of_cpu, nullptr);
    EXPECT_EQ(kpav_cpu_topology.cpu_count, 8u);
    EXPECT_EQ(kpav_node_of_cpu(3), 0);
}

// Each case removes one kernel routine. Without the node affinity query every processor lands on
// node 0. Without the maximum-count query only four entries are counted, but their nodes are still
// right. Without the index-to-number routine the table matches the full one.
TEST_F(ThreadTest, MissingProcessorRoutinesFallBackToOneGroup) {
    struct {
        const char* missing;
        ULONG cpu_count;
        std::vector<ULONG> nodes;
    } const cases[] = {
        {"KeQueryNodeActiveAffinity", 8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"KeQueryMaximumProcessorCountEx", 4, {0, 0, 1, 1}},
        {"KeGetProcessorNumberFromIndex", 8, {0, 0, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        machine_config m = four_of_eight_on_two_nodes();
        m.missing_routines = {c.missing};
        // Reboots the simulated kernel with the routine removed, so each case starts from a fresh
        // machine; the exit at the loop's end frees that case's table before the next init.
        boot(m);
        ASSERT_EQ(kpav_numa_init(), 0);
        EXPECT_EQ(kpav_cpu_topology.cpu_count, c.cpu_count);
        // Only cpu_count entries are read, since the table's length follows that count (four in
        // the second case).
        std::vector<ULONG> nodes(kpav_cpu_topology.node_of_cpu, kpav_cpu_topology.node_of_cpu + c.cpu_count);
        EXPECT_EQ(nodes, c.nodes);
        kpav_numa_exit();
    }
}

TEST_F(ThreadTest, ProcessorAffinityAndNodeMasks) {
    ASSERT_EQ(kpav_numa_init(), 0);
    GROUP_AFFINITY affinity;
    // node starts at 99 so the check proves the call writes it; processor 3 is bit 3 of group 0's
    // mask, 0x8.
    USHORT node = 99;
    kpav_cpu_affinity(3, &affinity, &node);
    EXPECT_EQ(affinity.Group, 0);
    EXPECT_EQ(affinity.Mask, 0x8u);
    EXPECT_EQ(node, 1);

    // The input mask numbers a node's active processors in order, and the output is the matching
    // group-0 mask. Node 1 with 0x3 picks its first two processors, 2 and 3, giving 0xC. Bit 2
    // names a third processor that node 1 lacks, giving 0. Node 0's second processor is processor
    // 1, so 0x2 stays 0x2.
    struct {
        USHORT node;
        KAFFINITY in;
        KAFFINITY out;
    } const cases[] = {
        {1, 0x1, 0x4},  // the node's first processor is processor 2
        {1, 0x2, 0x8},
        {1, 0x3, 0xC},
        {1, 0x4, 0x0},  // the node has two active processors
        {0, 0x2, 0x2},
    };
    for (const auto& c : cases) {
        // group starts at 7 so the check shows the call sets it to 0.
        USHORT group = 7;
        KAFFINITY mask = c.in;
        kpav_node_mask(c.node, &group, &mask);
        EXPECT_EQ(mask, c.out) << "node " << c.node << " mask " << c.in;
        EXPECT_EQ(group, 0);
    }
}

namespace {

// What observe saw inside the new thread. Each default differs from what a correct run records, so
// a field the thread never wrote fails its check; context_left starts non-empty for that reason.
struct thread_seen {
    std::atomic<int> runs{0};
    ULONG processor = 0xFFFF;
    KIRQL irql = 0xFF;
    bool affinity_set = false;
    LONG live_bound = -1;
    pool_usage context_left{1, 1};  // "thr4" pool while the function runs
};

// Runs as the thread's function with a thread_seen as its argument. It records the processor,
// IRQL, affinity flag, live bound-thread count and "thr4" pool usage as they stand while it runs,
// and counts its calls in runs.
void observe(void* argument) {
    auto* seen = (thread_seen*)argument;
    seen->processor = KeGetCurrentProcessorNumberEx(nullptr);
    seen->irql = KeGetCurrentIrql();
    seen->affinity_set = current_thread().affinity_set;
    seen->live_bound = kpav_live_bound_threads;
    // An empty result here means the thread's context from the "thr4" pool was already released
    // before the function was called.
    seen->context_left = pool_outstanding("thr4");
    seen->runs++;
}

}  // namespace

// One thread per active processor, each named from the printf-style pattern with its number.
// Inside its function the live count is 1, and after the last thread it is 0 again, so the count
// drops as each bound thread ends.
TEST_F(ThreadTest, BoundThreadsRunOnTheirProcessorAndAreCounted) {
    ASSERT_EQ(kpav_numa_init(), 0);
    for (ULONG cpu = 0; cpu < 4; cpu++) {
        thread_seen seen;
        ASSERT_EQ(kpav_create_bound_thread(observe, &seen, cpu, "pav-wq/%d", cpu), 0);
        // The thread writes into seen, a local of this iteration, so the wait for it to end has to
        // come before seen goes out of scope.
        ASSERT_TRUE(wait_for_system_threads(10000));
        EXPECT_EQ(seen.runs.load(), 1);
        EXPECT_EQ(seen.processor, cpu);
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        EXPECT_EQ(seen.live_bound, 1);
        // Whoever waits for the function's end finds nothing of the thread in the pool.
        EXPECT_EQ(seen.context_left, (pool_usage{}));
    }
    EXPECT_EQ(kpav_live_bound_threads, 0);
}

// A card on node 1 makes the thread set its affinity and run on processor 2 or 3. With the global
// switch on, with a card that has no node, or with no card, the thread runs with no affinity set.
// Four rounds per case keep a bound result from coming down to where the thread happened to start.
TEST_F(ThreadTest, UnboundThreadsPreferTheirCardsNode) {
    ASSERT_EQ(kpav_numa_init(), 0);
    pipeline_device on_node_1{};
    on_node_1.numa_node = 1;
    pipeline_device unknown_node{};
    unknown_node.numa_node = PAV_NO_NUMA_NODE;
    struct {
        const char* what;
        pipeline_device* card;
        LONG disable_affinity;
        bool bound_to_node_1;
    } const cases[] = {
        {"card on node 1", &on_node_1, 0, true},
        {"affinity disabled", &on_node_1, 1, false},
        {"card without a node", &unknown_node, 0, false},
        {"no card: no preference, still a thread", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 4; round++) {  // threads start on every processor in turn
            win_disable_all_affinity = c.disable_affinity;
            thread_seen seen;
            ASSERT_EQ(kpav_create_thread(observe, &seen, c.card), 0);
            ASSERT_TRUE(wait_for_system_threads(10000));
            EXPECT_EQ(seen.runs.load(), 1);
            EXPECT_EQ(seen.affinity_set, c.bound_to_node_1);
            if (c.bound_to_node_1) {
                EXPECT_TRUE(seen.processor == 2 || seen.processor == 3) << seen.processor;
            }
            EXPECT_EQ(seen.live_bound, 0);  // only bound threads are counted
            EXPECT_EQ(seen.context_left, (pool_usage{}));
        }
    }
}

// The call takes a node (none here), a bound flag and a processor. An inactive processor is
// refused with no message. A refused context allocation or system thread gives the failure result
// and its numbered message. Every case leaves no system thread and no "thr4" memory behind.
TEST_F(ThreadTest, ARefusedThreadIsReportedToItsCaller) {
    ASSERT_EQ(kpav_numa_init(), 0);
    struct {
        const char* what;
        std::function<void()> plan;
        ULONG bound;
        ULONG cpu;
        int result;
        const char* message;
    } const cases[] = {
        {"processor not active", [] {}, 1, 4, -22, nullptr},
        {"no context", [] { fail_nth(fault_site::pool, 1, "thr4"); }, 1, 1, -12,
         "paverr Corvane driver: 06165 Failed to allocate thread context structure.\n"},
        {"no system thread", [] { fail_nth(fault_site::system_thread, 1); }, 0, 0, -12,
         "paverr Corvane driver: 06166 Failed to create new thread.\n"},
        {"no bound system thread", [] { fail_nth(fault_site::system_thread, 1); }, 1, 2, -12,
         "paverr Corvane driver: 06166 Failed to create new thread.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_debug_lines();
        // Arms the case's fault after the log is cleared, so log() holds only what this call
        // writes.
        c.plan();
        thread_seen seen;
        EXPECT_EQ(kpav_create_thread_on_cpu(observe, &seen, KPAV_NO_NUMA_NODE, c.bound, c.cpu), c.result);
        // Cleared at once so a fault the call did not use cannot hit the checks or the next case.
        clear_faults();
        EXPECT_EQ(live_system_threads(), 0u);
        EXPECT_EQ(pool_outstanding("thr4"), (pool_usage{}));
        EXPECT_EQ(log(), c.message != nullptr ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}
