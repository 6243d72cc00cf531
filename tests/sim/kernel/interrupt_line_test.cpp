// The machine's interrupt lines: the pins of PCI functions at one device number share a
// level-sensitive line, whose connected service routines are called in order until one claims.

#include <atomic>

#include "sim/kernel/interrupt_control.h"
#include "sim/kernel/kernel.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/line_device.h"

namespace {

using InterruptLineTest = KernelTest;

TEST_F(InterruptLineTest, ASharedLineServesEachDevicesInterruptWhileItIsAsserted) {
    std::atomic<line_device*> raise_meanwhile{nullptr};
    line_device first(9, 0, [&] {
        if (line_device* other = raise_meanwhile.exchange(nullptr)) {
            other->raise();
        }
    });
    line_device second(10, 0);
    line_device apart(11, 1);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    ASSERT_EQ(apart.status, STATUS_SUCCESS);
    ASSERT_EQ(first.line(), second.line());
    ASSERT_NE(first.line(), apart.line());

    // The first routine in the chain sees the second device's interrupt and leaves it.
    second.raise();
    ASSERT_TRUE(second.wait_claims(1));
    EXPECT_EQ(first.calls(), 1u);
    EXPECT_EQ(first.claims(), 0u);
    // The chain stops at the routine that claims.
    first.raise();
    ASSERT_TRUE(first.wait_claims(1));
    EXPECT_EQ(second.calls(), 1u);
    // The second device raises its interrupt while the first's is being serviced: the line is
    // still asserted after the first claims, and is serviced again.
    raise_meanwhile = &second;
    first.raise();
    ASSERT_TRUE(first.wait_claims(2));
    ASSERT_TRUE(second.wait_claims(2));
    // Another line is another chain.
    apart.raise();
    ASSERT_TRUE(apart.wait_claims(1));
    EXPECT_EQ(first.calls(), 4u);
    EXPECT_EQ(second.calls(), 2u);

    sim::kernel::line_record line = sim::kernel::line_state(first.line());
    EXPECT_FALSE(line.asserted);
    EXPECT_EQ(line.services, 4u);
    EXPECT_EQ(line.unclaimed, 0u);
    ASSERT_EQ(line.connections.size(), 2u);
    EXPECT_EQ(line.connections[0].context, first.context());
    EXPECT_EQ(line.connections[0].claims, 2u);
    EXPECT_EQ(line.connections[1].calls, 2u);
    KeFlushQueuedDpcs();
}

}  // namespace
