// PnP's bus-relations request in the framework stand-in: it reaches a device's WDM preprocessor
// when one is registered for it (else the framework scans the child list at once); the
// preprocessor hands it back after skipping its stack location, at once or later from another
// thread after holding it pending; the answer lists the children that exist then; PnP waits for
// a held request before it powers the stack down; a request handed back without its location
// skipped breaks the framework's rules.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/kernel/io_control.h"
#include "sim/kernel/kernel.h"
#include "sim/kmdf/control.h"
#include "sim/kmdf/wdf.h"
#include "tests/support/kernel_fixture.h"

using namespace sim::kernel;

namespace {

// The header comes first because the framework receives &c.header. The header's
// IdentificationDescriptionSize is the size of the whole struct, which matches the size given to
// WDF_CHILD_LIST_CONFIG_INIT.
struct child_id {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    ULONG number;
};

// With none, no preprocessor is registered. With passes, the preprocessor skips its location and
// dispatches the request at once. With holds, it keeps the request pending until hand_back.
// bus_add reads this mode, so it must be set before the driver is added to a stack.
enum class preprocessor { none, passes, holds };
preprocessor mode = preprocessor::none;
// These are atomic because the power-down and hand-back threads touch them alongside the test
// thread.
std::atomic<int> scans{0};
std::atomic<int> preprocessed{0};
std::atomic<bool> exited{false};
// Set by WdfDeviceCreate in bus_add. hand_back dispatches the held request to this device.
WDFDEVICE bus = nullptr;
PIRP held = nullptr;
// The minor code is copied while the preprocessor holds the request, before any later skip moves
// its current location.
UCHAR held_minor = 0;

// Each scan reports exactly one child, numbered 1, which is why the tests expect last_children to
// be 1.
void scan(WDFCHILDLIST list) {
    scans++;
    WdfChildListBeginScan(list);
    child_id c{};
    c.header.IdentificationDescriptionSize = sizeof c;
    c.number = 1;
    WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &c.header, nullptr);
    WdfChildListEndScan(list);
}

NTSTATUS create_child(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER, PWDFDEVICE_INIT init) {
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS preprocess(WDFDEVICE device, PIRP irp) {
    preprocessed++;
    // The request is marked pending and STATUS_PENDING is returned without dispatching it, so the
    // relations request stays outstanding until the test hands it back.
    if (mode == preprocessor::holds) {
        held = irp;
        held_minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

NTSTATUS d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    exited = true;
    return STATUS_SUCCESS;
}

NTSTATUS bus_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Exit = d0_exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    // The preprocessor is registered for IRP_MJ_PNP with a single minor code, query device
    // relations, so the count is 1.
    if (mode != preprocessor::none) {
        UCHAR minor = IRP_MN_QUERY_DEVICE_RELATIONS;
        EXPECT_EQ(WdfDeviceInitAssignWdmIrpPreprocessCallback(init, preprocess, IRP_MJ_PNP, &minor, 1),
                  STATUS_SUCCESS);
    }
    WDF_CHILD_LIST_CONFIG config;
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(child_id), create_child);
    config.EvtChildListScanForChildren = scan;
    // The default child list calls `scan`, and that scan is what supplies the children a relations
    // answer lists.
    WdfFdoInitSetDefaultChildListConfig(init, &config, WDF_NO_OBJECT_ATTRIBUTES);
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &bus);
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, bus_add);
    return WdfDriverCreate(driver, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

class PreprocessTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        scans = 0;
        preprocessed = 0;
        exited = false;
        held = nullptr;
        ASSERT_EQ(load_driver("preprocess", driver_entry, &wdm_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Null when a test removed its stack itself.
        if (stack_ != nullptr) sim::kmdf::stack_remove(stack_);
        sim::kmdf::unload(wdm_);
        EXPECT_EQ(sim::kmdf::live_objects(), 0u);
        // The mode is reset here rather than in SetUp because start() sets it before each device
        // is added.
        mode = preprocessor::none;
        KernelTest::TearDown();
    }
    void start(preprocessor m) {
        mode = m;
        stack_ = sim::kmdf::stack_create({});
        // Adding the driver runs bus_add under the mode just set. Starting the stack sends the
        // first relations request.
        ASSERT_EQ(sim::kmdf::stack_add_driver(stack_, WdfGetDriver()), STATUS_SUCCESS);
        ASSERT_EQ(sim::kmdf::stack_start(stack_), STATUS_SUCCESS);
    }
    // Hands the held request back to the framework from a thread of its own.
    NTSTATUS hand_back() {
        NTSTATUS status = STATUS_PENDING;
        // The lambda captures status by reference, and the join ensures it is written before it is
        // returned. The location is skipped first, as the framework requires.
        std::thread worker([&] {
            IoSkipCurrentIrpStackLocation(held);
            status = WdfDeviceWdmDispatchPreprocessedIrp(bus, held);
        });
        worker.join();
        return status;
    }

    PDRIVER_OBJECT wdm_ = nullptr;
    sim::kmdf::device_stack* stack_ = nullptr;
};

TEST_F(PreprocessTest, TheRelationsRequestAtStartIsAnsweredWithTheScannedChildrenWithOrWithoutAPreprocessor) {
    // Each pass builds, starts and removes its own stack and then zeroes the counters, so the
    // second pass counts from zero.
    for (preprocessor m : {preprocessor::none, preprocessor::passes}) {
        SCOPED_TRACE(m == preprocessor::none ? "no preprocessor" : "a preprocessor that passes it on");
        start(m);
        EXPECT_EQ(preprocessed, m == preprocessor::none ? 0 : 1);
        EXPECT_EQ(scans, 1);
        sim::kmdf::relations_record r = sim::kmdf::stack_relations(stack_);
        EXPECT_EQ(r.sent, 1u);
        EXPECT_EQ(r.completed, 1u);
        EXPECT_FALSE(r.outstanding);
        EXPECT_EQ(r.last_status, STATUS_SUCCESS);
        EXPECT_EQ(r.last_children, 1u);
        // Each return to D0 asks again.
        sim::kmdf::stack_power_down(stack_, WdfPowerDeviceD3);
        ASSERT_EQ(sim::kmdf::stack_power_up(stack_), STATUS_SUCCESS);
        EXPECT_EQ(sim::kmdf::stack_relations(stack_).completed, 2u);
        EXPECT_EQ(scans, 2);
        sim::kmdf::stack_remove(stack_);
        stack_ = nullptr;
        scans = 0;
        preprocessed = 0;
    }
}

TEST_F(PreprocessTest, AHeldRequestIsAnsweredWhenHandedBackAndPowerDownWaitsForIt) {
    start(preprocessor::holds);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held_minor, IRP_MN_QUERY_DEVICE_RELATIONS);
    sim::kmdf::relations_record r = sim::kmdf::stack_relations(stack_);
    EXPECT_TRUE(r.outstanding);
    EXPECT_EQ(r.completed, 0u);
    // No scan has run yet: the framework scans only once the request is handed back.
    EXPECT_EQ(scans, 0);
    EXPECT_FALSE(sim::kmdf::stack_wait_relations(stack_, 10));

    {
        // The power-down runs on its own thread because it blocks until the held request is
        // answered. After 100 ms it has not finished, and d0_exit has not run.
        bounded_thread pnp("power down", [&] { sim::kmdf::stack_power_down(stack_, WdfPowerDeviceD3); });
        EXPECT_FALSE(pnp.finished_within(100));
        EXPECT_FALSE(exited);
        // Handing the request back lets the scan run and the request complete, after which the
        // power-down finishes.
        EXPECT_EQ(hand_back(), STATUS_SUCCESS);
        pnp.join();
    }
    EXPECT_TRUE(exited);
    EXPECT_EQ(scans, 1);
    r = sim::kmdf::stack_relations(stack_);
    EXPECT_FALSE(r.outstanding);
    EXPECT_EQ(r.completed, 1u);
    EXPECT_EQ(r.last_status, STATUS_SUCCESS);
    EXPECT_EQ(r.last_children, 1u);
}

TEST_F(PreprocessTest, ARequestHandedBackWithoutSkippingItsLocationBreaksTheRules) {
    start(preprocessor::holds);
    ASSERT_NE(held, nullptr);
    // Dispatching without skipping the location raises WDF_VIOLATION. A proper hand-back
    // afterwards still succeeds, and the request is then answered.
    expect_bug_check(WDF_VIOLATION, [&] { WdfDeviceWdmDispatchPreprocessedIrp(bus, held); });
    EXPECT_EQ(hand_back(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::kmdf::stack_wait_relations(stack_, 1000));
}
