// Another maker's PCI function on the machine's bus whose interrupt is its pin A, with a driver's
// service routine connected to its line: the device raises an interrupt (asserts its pin), and
// the routine claims it only while the device has one raised, taking it off the line. A line
// shared with a card shows whose interrupt each routine claims.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/kernel/interrupt.h"
#include "sim/kernel/interrupt_control.h"
#include "sim/kernel/pci_bus.h"

class line_device : public sim::kernel::pci_config_space {
  public:
    // Plugs the function at bus `bus`, device `device`, and connects its line (the machine must
    // be booted). `during_service` runs in the routine before it looks at the device.
    line_device(ULONG bus, ULONG device, std::function<void()> during_service = {})
        : bus_(bus), device_(device), during_service_(std::move(during_service)) {
        function_ = sim::kernel::pci_plug(bus, device, 0, this);
        IO_CONNECT_INTERRUPT_PARAMETERS p{};
        p.Version = CONNECT_LINE_BASED;
        p.LineBased.PhysicalDeviceObject = function_;
        p.LineBased.InterruptObject = &interrupt_;
        p.LineBased.ServiceRoutine = service;
        p.LineBased.ServiceContext = this;
        status = IoConnectInterruptEx(&p);
    }
    ~line_device() override {
        if (interrupt_ != nullptr) {
            IO_DISCONNECT_INTERRUPT_PARAMETERS p{};
            p.Version = CONNECT_LINE_BASED;
            p.ConnectionContext.InterruptObject = interrupt_;
            IoDisconnectInterruptEx(&p);
        }
        sim::kernel::pci_intx(function_, 1, false);
        sim::kernel::pci_unplug(bus_, device_, 0);
    }
    line_device(const line_device&) = delete;
    line_device& operator=(const line_device&) = delete;

    ULONG config_read(ULONG offset, ULONG size) override {
        ULONG value = 0;
        if (offset == 0 && size >= 2) {
            value = 0x5EC8;  // its maker
        } else if (offset == 0x3D && size == 1) {
            value = 1;  // pin A
        }
        return value;
    }
    void config_write(ULONG, ULONG, ULONG) override {}

    // An interrupt: the pin asserted until the routine claims it.
    void raise() {
        std::lock_guard<std::mutex> g(mutex_);
        raised_ = true;
        sim::kernel::pci_intx(function_, 1, true);
    }
    // Waits (real time, bounded) until the routine has claimed `n` interrupts.
    bool wait_claims(ULONG n, unsigned real_milliseconds = 10000) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_milliseconds);
        while (claims() < n) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }
    ULONG calls() const { return calls_.load(); }
    ULONG claims() const { return claims_.load(); }
    ULONG line() const { return sim::kernel::interrupt_line(device_, 1); }
    PVOID context() { return this; }

    NTSTATUS status = STATUS_UNSUCCESSFUL;  // of the connection

  private:
    static BOOLEAN service(PKINTERRUPT, PVOID context) {
        auto* d = (line_device*)context;
        d->calls_++;
        if (d->during_service_) {
            d->during_service_();
        }
        std::lock_guard<std::mutex> g(d->mutex_);
        if (!d->raised_) {
            return FALSE;
        }
        d->raised_ = false;
        sim::kernel::pci_intx(d->function_, 1, false);
        d->claims_++;
        return TRUE;
    }

    ULONG bus_;
    ULONG device_;
    std::function<void()> during_service_;
    PDEVICE_OBJECT function_ = nullptr;
    PKINTERRUPT interrupt_ = nullptr;
    std::mutex mutex_;  // the device's interrupt and its pin, as one register
    bool raised_ = false;
    std::atomic<ULONG> calls_{0};
    std::atomic<ULONG> claims_{0};
};
