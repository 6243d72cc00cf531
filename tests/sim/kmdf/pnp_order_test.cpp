// The order in which the framework calls a function driver's PnP and power callbacks: on start,
// on a sleep and wake, on removal, and the unwinding of a start that fails at each stage (the
// exit callbacks of the stages that ran, once, and nothing at removal afterwards); a resource the
// driver adds for itself reaches its start and not the bus.

#include <string>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/kernel/io_control.h"
#include "sim/kernel/kernel.h"
#include "sim/kmdf/control.h"
#include "sim/kmdf/wdf.h"
#include "tests/support/kernel_fixture.h"

using namespace sim::kernel;

namespace {

// Each callback appends one line here, and the tests clear it just before the step they check and
// then compare the whole vector, so a callback that runs twice, too early or out of order fails
// the comparison.
std::vector<std::string> events;
// The stack the tests drive. interrupts() probes it from inside the callbacks, so it must be set
// before any start. remove() sets it to null so that TearDown does not remove the same stack a
// second time.
sim::kmdf::device_stack* current_stack = nullptr;
std::string failing;  // the callback that fails, empty for none

// Whether the device's interrupt is connected right now: a signal reaches its ISR only then.
std::string interrupts() {
    // The probe's result is taken as whether the interrupt is connected. The suffix lets each
    // expected string pin the interrupt state at that callback: at start, "d0 entry" sees it off
    // and "d0 entry post" sees it on.
    return sim::kmdf::stack_signal_interrupt(current_stack, 0) ? " (interrupts on)" : " (interrupts off)";
}

// Only the three states the tests expect get a name. Any other state prints "other", so an
// unexpected state shows up as a mismatched event string.
const char* state_name(WDF_POWER_DEVICE_STATE s) {
    switch (s) {
        case WdfPowerDeviceD0: return "D0";
        case WdfPowerDeviceD3: return "D3";
        case WdfPowerDeviceD3Final: return "D3final";
        default: return "other";
    }
}

// The callback whose name equals `failing` returns STATUS_DEVICE_BUSY and every other one
// succeeds. The names passed here must match the strings the tests assign, such as "d0 entry post"
// or "remove added".
NTSTATUS outcome(const char* name) { return failing == name ? STATUS_DEVICE_BUSY : STATUS_SUCCESS; }

// The resources a device adds for itself (a port) and takes out of what goes down the stack.
bool adds_port = false;
// prepare fills this from the translated list, so the resource test can check that the port the
// device added reached its start.
std::vector<UCHAR> prepared_types;  // the translated resources the device started with

// Reads each descriptor's Type in list order. An empty list gives an empty vector.
std::vector<UCHAR> types_of(WDFCMRESLIST list) {
    std::vector<UCHAR> out;
    for (ULONG i = 0; i < WdfCmResourceListGetCount(list); i++) {
        out.push_back(WdfCmResourceListGetDescriptor(list, i)->Type);
    }
    return out;
}
NTSTATUS prepare(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST translated) {
    events.push_back("prepare");
    // The types are recorded before the outcome is returned, so a prepare that fails still leaves
    // them recorded.
    prepared_types = types_of(translated);
    return outcome("prepare");
}
NTSTATUS release(WDFDEVICE, WDFCMRESLIST) {
    // release always succeeds. In every expected sequence where it appears, it is the last step.
    events.push_back("release");
    return STATUS_SUCCESS;
}
NTSTATUS d0_entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    events.push_back(std::string("d0 entry from ") + state_name(previous) + interrupts());
    return outcome("d0 entry");
}
NTSTATUS d0_entry_post(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    events.push_back("d0 entry post" + interrupts());
    return outcome("d0 entry post");
}
NTSTATUS d0_exit_pre(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    events.push_back(std::string("d0 exit pre to ") + state_name(target) + interrupts());
    return STATUS_SUCCESS;
}
NTSTATUS d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    events.push_back(std::string("d0 exit to ") + state_name(target) + interrupts());
    return STATUS_SUCCESS;
}

// Appends a port descriptor to the first alternative list (index 0) of the requirements. All of
// the descriptor's fields are zeroed except its type. The append's status becomes this callback's
// status.
NTSTATUS add_port(WDFDEVICE, WDFIORESREQLIST requirements) {
    events.push_back("filter requirements");
    IO_RESOURCE_DESCRIPTOR port{};
    port.Type = CmResourceTypePort;
    return WdfIoResourceListAppendDescriptor(WdfIoResourceRequirementsListGetIoResList(requirements, 0), &port);
}
NTSTATUS remove_port(WDFDEVICE, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    events.push_back("remove added");
    for (WDFCMRESLIST list : {raw, translated}) {
        // The walk runs from the last index down, so removing index i shifts only descriptors that
        // have already been checked. With two descriptors and the port at 1, i=1 is removed and
        // then i=0 is checked. `i-- > 0` ends the loop after index 0, and it never runs on an
        // empty list.
        for (ULONG i = WdfCmResourceListGetCount(list); i-- > 0;) {
            if (WdfCmResourceListGetDescriptor(list, i)->Type == CmResourceTypePort) {
                WdfCmResourceListRemove(list, i);
            }
        }
    }
    // The ports are already gone when this runs as the failing callback. The test expects the
    // start to fail with STATUS_DEVICE_BUSY before prepare is ever called.
    return outcome("remove added");
}

// The ISR claims every signal and the DPC does nothing. The interrupt exists only so the D0
// callbacks can observe whether it is connected.
BOOLEAN isr(WDFINTERRUPT, ULONG) { return TRUE; }
void dpc(WDFINTERRUPT, WDFOBJECT) {}

NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = prepare;
    callbacks.EvtDeviceReleaseHardware = release;
    callbacks.EvtDeviceD0Entry = d0_entry;
    callbacks.EvtDeviceD0EntryPostInterruptsEnabled = d0_entry_post;
    callbacks.EvtDeviceD0ExitPreInterruptsDisabled = d0_exit_pre;
    callbacks.EvtDeviceD0Exit = d0_exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    // adds_port is read when the device is added, so a test must set it before stack_add_driver.
    if (adds_port) {
        WDF_FDO_EVENT_CALLBACKS fdo;
        WDF_FDO_EVENT_CALLBACKS_INIT(&fdo);
        fdo.EvtDeviceFilterAddResourceRequirements = add_port;
        fdo.EvtDeviceRemoveAddedResources = remove_port;
        WdfFdoInitSetEventCallbacks(init, &fdo);
    }
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The interrupt is created on the device that was just made, and its creation status becomes
    // device_add's status.
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, isr, dpc);
    WDFINTERRUPT interrupt;
    return WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt);
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, device_add);
    return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

class PnpOrderTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The globals persist across tests, so each one is reset before this test's driver and
        // stack exist.
        events.clear();
        failing.clear();
        adds_port = false;
        ASSERT_EQ(load_driver("pnporder", driver_entry, &wdm_driver_), STATUS_SUCCESS);
        current_stack = sim::kmdf::stack_create({});
        ASSERT_EQ(sim::kmdf::stack_add_driver(current_stack, WdfGetDriver()), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Null when the test already removed the stack through remove() and did not build another.
        if (current_stack != nullptr) {
            sim::kmdf::stack_remove(current_stack);
        }
        sim::kmdf::unload(wdm_driver_);
        EXPECT_EQ(sim::kmdf::live_objects(), 0u);
        KernelTest::TearDown();
    }
    // Removes the stack and returns what its removal called.
    std::vector<std::string> remove() {
        // Cleared first so that the vector returned holds only what the removal called.
        events.clear();
        sim::kmdf::stack_remove(current_stack);
        // Set to null so that TearDown skips the stack and the failure-case loop knows it must
        // build a new one.
        current_stack = nullptr;
        return events;
    }

    PDRIVER_OBJECT wdm_driver_ = nullptr;
};

TEST_F(PnpOrderTest, StartSleepWakeAndRemoval) {
    ASSERT_EQ(sim::kmdf::stack_start(current_stack), STATUS_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "d0 entry from D3final (interrupts off)",
                                                "d0 entry post (interrupts on)"}));

    events.clear();
    // The exit callbacks name D3 as the target and the next entry names D3 as the previous state,
    // as opposed to the D3final seen at start and removal. "Exit pre" still runs with interrupts
    // on and "exit" runs with them off.
    sim::kmdf::stack_power_down(current_stack, WdfPowerDeviceD3);
    ASSERT_EQ(sim::kmdf::stack_power_up(current_stack), STATUS_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"d0 exit pre to D3 (interrupts on)", "d0 exit to D3 (interrupts off)",
                                                "d0 entry from D3 (interrupts off)", "d0 entry post (interrupts on)"}));

    // Removing a started stack goes through both exit callbacks with D3final as the target, and
    // then releases the hardware.
    EXPECT_EQ(remove(), (std::vector<std::string>{"d0 exit pre to D3final (interrupts on)",
                                                  "d0 exit to D3final (interrupts off)", "release"}));
}

TEST_F(PnpOrderTest, AFailedStartRunsTheExitCallbacksOfTheStagesThatRanOnce) {
    struct failure_case {
        const char* failing;
        std::vector<std::string> start;
    };
    // Each case lists what a start calls when it fails at that callback. The callbacks for every
    // stage that ran are unwound once, in reverse order. A failing "d0 entry" gets "d0 exit" but
    // no "exit pre", and its interrupts stay off throughout.
    const failure_case cases[] = {
        {"prepare", {"prepare", "release"}},
        {"d0 entry",
         {"prepare", "d0 entry from D3final (interrupts off)", "d0 exit to D3final (interrupts off)", "release"}},
        {"d0 entry post",
         {"prepare", "d0 entry from D3final (interrupts off)", "d0 entry post (interrupts on)",
          "d0 exit pre to D3final (interrupts on)", "d0 exit to D3final (interrupts off)", "release"}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.failing);
        // remove() in the previous case set the stack to null, so every case after the first
        // builds a fresh one. The first case uses the stack that SetUp made.
        if (current_stack == nullptr) {
            current_stack = sim::kmdf::stack_create({});
            ASSERT_EQ(sim::kmdf::stack_add_driver(current_stack, WdfGetDriver()), STATUS_SUCCESS);
        }
        events.clear();
        failing = c.failing;
        EXPECT_FALSE(NT_SUCCESS(sim::kmdf::stack_start(current_stack)));
        EXPECT_FALSE(sim::kmdf::stack_started(current_stack));
        EXPECT_EQ(events, c.start);
        // Removal of a stack whose start failed calls nothing again.
        EXPECT_EQ(remove(), std::vector<std::string>{});
    }
}

// A device that adds a resource for itself starts with it, and takes it out of the lists the start
// hands down to the bus, which never assigned it; a failure to take it out fails the start before
// anything starts.
TEST_F(PnpOrderTest, AResourceTheDeviceAddedReachesItsStartButNotTheBus) {
    // There are two passes: in the first no callback fails, and in the second the callback that
    // removes the added resources fails.
    for (const char* fails : {"", "remove added"}) {
        SCOPED_TRACE(*fails != 0 ? "the removal fails" : "the removal succeeds");
        // SetUp's stack is replaced because adds_port must be true before its device is added.
        sim::kmdf::stack_remove(current_stack);
        adds_port = true;
        current_stack = sim::kmdf::stack_create({});
        ASSERT_EQ(sim::kmdf::stack_add_driver(current_stack, WdfGetDriver()), STATUS_SUCCESS);
        events.clear();
        prepared_types.clear();
        failing = fails;
        NTSTATUS status = sim::kmdf::stack_start(current_stack);
        if (*fails != 0) {
            EXPECT_EQ(status, STATUS_DEVICE_BUSY);
            // The failure ends the start right after the removal: prepare and the D0 callbacks
            // never run.
            EXPECT_EQ(events, (std::vector<std::string>{"filter requirements", "remove added"}));
            EXPECT_FALSE(sim::kmdf::stack_started(current_stack));
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(events, (std::vector<std::string>{"filter requirements", "remove added", "prepare",
                                                    "d0 entry from D3final (interrupts off)",
                                                    "d0 entry post (interrupts on)"}));
        // The start sees the bus's interrupt followed by the port the device added.
        EXPECT_EQ(prepared_types, (std::vector<UCHAR>{CmResourceTypeInterrupt, CmResourceTypePort}));
        std::vector<UCHAR> bus;
        // Only the interrupt goes down to the bus, because the port was removed from the lists the
        // start hands down.
        for (const CM_PARTIAL_RESOURCE_DESCRIPTOR& d : sim::kmdf::stack_bus_resources(current_stack)) {
            bus.push_back(d.Type);
        }
        EXPECT_EQ(bus, std::vector<UCHAR>{CmResourceTypeInterrupt});
    }
}
