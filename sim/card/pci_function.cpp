/*
 * Builds a PCI configuration image with per-byte masks and serves configuration reads and writes
 * from it. The constructor lays out the header and capabilities through put, which records for
 * each byte its value, the bits the host can write and the bits a written 1 clears. read and write
 * then use only these three arrays. The capability links depend on the configuration: MSI-X leads
 * to PCI Express, or to power management when cap_loop is set, or ends the chain. The vendor
 * extended capability leads to itself when ext_cap_loop is set, otherwise to AER, or ends the
 * chain.
 */
#include "sim/card/pci_function.h"

namespace sim::card {

namespace {
// Milliwatts per unit for scales 0 to 3.
constexpr uint32_t units_mw[4] = {1000, 100, 10, 1};
}

// Scales are tried from 1000 mW down, and the first that divides the figure exactly with a
// quotient of at most 255 is used. For example, 25000 mW gives 25 at scale 0, and 1500 mW gives 15
// at scale 1. 1234 mW is exact only at 1 mW, where 1234 exceeds 255, so it falls through to 1 at
// scale 0.
void PciFunction::encode_power(uint32_t milliwatts, uint32_t* value, uint32_t* scale) {
    for (uint32_t s = 0; s < 4; s++) {
        if (milliwatts % units_mw[s] == 0 && milliwatts / units_mw[s] <= 255) {
            *value = milliwatts / units_mw[s];
            *scale = s;
            return;
        }
    }
    // Not exact at any scale: the nearest figure the coarsest scale can say.
    *value = milliwatts / 1000 > 255 ? 255 : milliwatts / 1000;
    *scale = 0;
}

PciFunction::PciFunction(const PciConfig& c) {
    // Header.
    put(0x00, 2, c.vendor);
    put(0x02, 2, c.device);
    // The writable mask includes bit 10, which intx_disabled reads.
    put(0x04, 2, 0, 0x0546);                          // command: I/O, memory, parity, SERR, INTx off
    // No status bit is writable; the error bits in 0xF900 can only be cleared.
    put(0x06, 2, 0x0010, 0, 0xF900);                  // status: capability list; error bits RW1C
    put(0x08, 1, c.revision);
    put(0x09, 1, c.class_code & 0xFF);
    put(0x0A, 1, c.class_code >> 8 & 0xFF);
    put(0x0B, 1, c.class_code >> 16 & 0xFF);
    put(0x0C, 1, 0, 0xFF);                            // cache line size
    put(0x0E, 1, 0x00);                               // header type 0
    // Only bits 16–31 are writable, so a host writing all ones reads back 0xFFFF0004 and sizes a
    // 64 KiB window. The low type bits never change.
    put(0x10, 4, 0x00000004, 0xFFFF0000);             // BAR 0: 64-bit memory, 64 KiB
    put(0x14, 4, 0x00000000, 0xFFFFFFFF);
    put(0x2C, 2, c.subsys_vendor);
    put(0x2E, 2, c.subsys_device);
    put(0x34, 1, pm_cap);
    put(0x3C, 1, 0, 0xFF);                            // interrupt line
    put(0x3D, 1, 1);                                  // interrupt pin A

    // Power management.
    put(pm_cap, 1, 0x01);
    put(pm_cap + 1, 1, msix_cap);
    put(pm_cap + 2, 2, 0x0003);
    put(pm_cap + 4, 2, 0, 0x0003);                    // power state

    // MSI-X: 16 vectors, table and pending bits in BAR 0.
    uint32_t after_msix = c.pcie_cap ? pcie_cap : (c.cap_loop ? pm_cap : 0);
    put(msix_cap, 1, 0x11);
    put(msix_cap + 1, 1, after_msix);
    // The table-size field holds N - 1, so 0x000F is 16 vectors. Only the mask (bit 14) and enable
    // (bit 15) bits are writable.
    put(msix_cap + 2, 2, 0x000F, 0xC000);             // function mask, enable
    // The table sits at BAR 0 offset 0xF000 and the pending bits at 0xF800; the low three bits,
    // which select the BAR, are 0.
    put(msix_cap + 4, 4, 0x0000F000);
    put(msix_cap + 8, 4, 0x0000F800);

    // PCI Express.
    if (c.pcie_cap) {
        uint32_t value;
        uint32_t scale;
        encode_power(c.slot_power_mw, &value, &scale);
        put(pcie_cap, 1, 0x10);
        put(pcie_cap + 1, 1, c.cap_loop ? pm_cap : 0);
        put(pcie_cap + 2, 2, c.slot_implemented ? 0x0102 : 0x0002);
        // The slot power value goes in bits 18–25 and its scale in bits 26–27.
        put(pcie_cap + 4, 4, 0x1 | value << 18 | scale << 26);     // device capabilities
        put(pcie_cap + 8, 2, 0, 0x79FF);                           // device control
        put(pcie_cap + 10, 2, c.device_status & 0xF, 0, 0x000F);   // device status
        put(pcie_cap + 12, 4, (uint32_t)c.link_speed | (uint32_t)c.link_width << 4);
        put(pcie_cap + 16, 2, 0, 0xFFFF);                          // link control
        put(pcie_cap + 18, 2, (uint32_t)c.link_speed | (uint32_t)c.link_width << 4);
        // The slot capabilities put the same power value in bits 7–14 and its scale in bits 15–16,
        // and are zero when no slot is implemented.
        put(pcie_cap + 20, 4, c.slot_implemented ? (value << 7 | scale << 15) : 0);
    }

    // Vendor capability with the aggregate counters, then AER.
    uint32_t after_vendor = c.ext_cap_loop ? vendor_ext_cap : (c.aer ? aer_cap : 0);
    // The header holds ID 0x000B and version 1, with the next capability's offset in bits 20–31.
    put(vendor_ext_cap, 4, 0x000B | 1u << 16 | after_vendor << 20);
    put(vendor_ext_cap + 4, 4, c.aggregate0);
    put(vendor_ext_cap + 8, 4, c.aggregate1);
    if (c.aer) {
        put(aer_cap, 4, 0x0001 | 2u << 16);
        put(aer_cap + 4, 4, c.aer_uncorrectable_status, 0, 0xFFFFFFFF);
        put(aer_cap + 8, 4, 0, 0xFFFFFFFF);             // uncorrectable mask
        put(aer_cap + 12, 4, 0x00062030, 0xFFFFFFFF);   // uncorrectable severity
        put(aer_cap + 16, 4, c.aer_correctable_status, 0, 0xFFFFFFFF);
        put(aer_cap + 20, 4, 0x00002000, 0xFFFFFFFF);   // correctable mask
        put(aer_cap + 24, 4, 0, 0xFFFFFFFF);            // capabilities and control
    }
}

// Bytes are stored least significant first. Masks left at 0 make a byte read-only.
void PciFunction::put(uint32_t offset, uint32_t size, uint32_t value, uint32_t writable, uint32_t clear_on_one) {
    for (uint32_t i = 0; i < size; i++) {
        image_[offset + i] = (uint8_t)(value >> (8 * i));
        writable_[offset + i] = (uint8_t)(writable >> (8 * i));
        clear_on_one_[offset + i] = (uint8_t)(clear_on_one >> (8 * i));
    }
}

uint32_t PciFunction::read(uint32_t offset, uint32_t size) const {
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; i++) {
        value |= (uint32_t)image_[offset + i] << (8 * i);
    }
    return value;
}

void PciFunction::write(uint32_t offset, uint32_t size, uint32_t value) {
    for (uint32_t i = 0; i < size; i++) {
        auto byte = (uint8_t)(value >> (8 * i));
        uint8_t& cell = image_[offset + i];
        // Writable bits take the new value and the rest keep the old one. For example, cell 0x01
        // with writable 0x06, written with 0xFF, becomes 0x07.
        cell = (uint8_t)((cell & ~writable_[offset + i]) | (byte & writable_[offset + i]));
        // Clear-on-one bits are then cleared wherever the written byte has a 1; a written 0 leaves
        // them unchanged.
        cell = (uint8_t)(cell & ~(byte & clear_on_one_[offset + i]));
    }
}

bool PciFunction::msix_enabled() const {
    return (read(msix_cap + 2, 2) & 0x8000) != 0;
}

bool PciFunction::msix_function_masked() const {
    return (read(msix_cap + 2, 2) & 0x4000) != 0;
}

bool PciFunction::intx_disabled() const {
    return (read(0x04, 2) & 0x0400) != 0;
}

uint64_t PciFunction::bar_address() const {
    // The low four bits of the lower half are BAR type flags and are masked off the address.
    return (uint64_t)(read(0x10, 4) & ~0xFu) | (uint64_t)read(0x14, 4) << 32;
}

}  // namespace sim::card
