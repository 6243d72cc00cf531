/*
 * Builds, per test, a card model with its controller BAR plugged in as a PCI device, maps the BAR
 * and allocates a zeroed pipeline_device that points at the mapping. TearDown takes it all down in
 * the reverse order. replug swaps the card and controller configurations within one test, and
 * has_text and count_text search the simulated kernel's debug lines.
 */
#include "tests/driver/controller/controller_fixture.h"

#include <cstring>

#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/platform/format.h"
#include "driver/platform/memory.h"
#include "sim/kernel/control.h"
#include "sim/kernel/mmio.h"

void ControllerCardTest::SetUp() {
    KernelTest::SetUp();
    plug(sim::card::CardConfig::small(), controller_config());
}

// The bar is built on the model and then handed back to it, so each refers to the other until
// unplug detaches them.
void ControllerCardTest::plug(const sim::card::CardConfig& card, const sim::card::ControllerConfig& controller) {
    model_ = std::make_unique<sim::card::Card>(card);
    bar_ = std::make_unique<sim::card::ControllerBar>(*model_, controller);
    model_->set_controller(bar_.get());
    pdev_ = pci_dev{};
    pdev_.device_object = model_->plug(0, 3, 0);
    pdev_.bus = 3;
    kpav_snprintf(pdev_.name, sizeof pdev_.name, "%s", "0000:03:00.0");
    PHYSICAL_ADDRESS address;
    address.QuadPart = (LONGLONG)model_->bar_address();
    regs_ = (volatile ULONG*)MmMapIoSpace(address, sim::card::Card::bar_size, MmNonCached);
    card_ = (pipeline_device*)kpav_zalloc(sizeof(pipeline_device), KPAV_TAG_MAL);
    card_->pdev = &pdev_;
    ExInitializeFastMutex(&card_->cmem_mutex);
    card_->bar = regs_;
    // regs_ points to ULONGs, so adding 0x8000 / 4 places csr 0x8000 bytes into the BAR.
    card_->csr = regs_ + 0x8000 / 4;
    card_->bus_present = TRUE;
    card_->generation = 3;
    card_->channel_state = 1;
    kpav_snprintf(card_->display_name, sizeof card_->display_name, "%s", "Velkor 0000:03:00.0");
}

// Releases what uses the card before freeing it, and detaches the controller from the model before
// bar_ is destroyed, since the model holds a raw pointer to it.
void ControllerCardTest::unplug() {
    release_card();
    kpav_free_if(card_, KPAV_TAG_MAL);
    card_ = nullptr;
    MmUnmapIoSpace((PVOID)regs_, sim::card::Card::bar_size);
    model_->set_controller(nullptr);
    model_->unplug();
    bar_.reset();
    model_.reset();
}

void ControllerCardTest::replug(const sim::card::CardConfig& card, const sim::card::ControllerConfig& controller) {
    unplug();
    plug(card, controller);
}

void ControllerCardTest::release_card() {
    // After unplug card_ is null, so a second release does nothing.
    if (card_ != nullptr) {
        adc_cache_free(card_);
        pmp_link_release(card_);
        mid_free(card_);
    }
}

void ControllerCardTest::TearDown() {
    unplug();
    KernelTest::TearDown();
}

bool ControllerCardTest::has_text(const std::string& part) {
    return count_text(part) != 0;
}

size_t ControllerCardTest::count_text(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : sim::kernel::debug_texts()) {
        if (line.find(part) != std::string::npos) {
            n++;
        }
    }
    return n;
}
