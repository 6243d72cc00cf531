/*
 * Samples the card's PCIe status registers from its register window. It keeps a start snapshot
 * from set-up and three rotating snapshots, which pci_counters_rotate overwrites in turn, and it
 * reads the current values at print time. All snapshots live in the card record's pcie_status, so
 * pci_counters_snapshot runs first. Each printed row is built in a 164-byte line through append.
 */
#include "driver/card/pci_counters.h"

#include "driver/card/csr_dump.h"
#include "driver/card/hw_reset.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/time.h"

namespace {

constexpr ULONG first_register = 0x111C;
constexpr ULONG latch_register = 0x1118;
// Two minutes in microseconds: 120,000,000 us is 120 s.
constexpr ULONG64 rotate_us = 120000000;

const char* const register_names[PAV_PCIE_STATUS_REGISTERS] = {
    "Uncorrectable error status",
    "Uncorrectable error mask",
    "Uncorrectable error severity",
    "Correctable error status",
    "Correctable error mask",
    "Advanced error capabilities and control",
    "Header log 0",
    "Header log 1",
    "Header log 2",
    "Header log 3",
    "Correctable error count",
};

void read_registers(pipeline_device* card, ULONG* values) {
    for (ULONG i = 0; i < PAV_PCIE_STATUS_REGISTERS; i++) {
        // The registers are consecutive 32-bit words, so register i sits at 0x111C + 4*i; the
        // last, i = 10, is at 0x1144.
        values[i] = csr_read(card->csr, first_register + 4 * i);
    }
}

// Appends to the 164-byte line.
void append(char* line, size_t* used, const char* format, ...) {
    constexpr size_t line_size = 164;
    // At 163 or more characters used, only the terminator's byte is left, so later appends are
    // dropped.
    if (*used >= line_size - 1) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    int n = kpav_vsnprintf(line + *used, line_size - *used, format, ap);
    va_end(ap);
    *used += n > 0 ? (size_t)n : 0;
}

}  // namespace

void pci_counters_snapshot(pipeline_device* card) {
    PAGED_CODE();
    // Zeroing also sets newest to 0 and every rotating time_us to 0 (never taken), so a card
    // without a register window prints zeros and "None" columns.
    RtlZeroMemory(&card->pcie_status, sizeof card->pcie_status);
    if (card->csr == nullptr) {
        return;
    }
    card->pcie_status.start_us = kpav_get_usecs();
    read_registers(card, card->pcie_status.start);
    csr_write(card->csr, latch_register, 1);
}

void pci_counters_rotate(pipeline_device* card, ULONG64 now_us) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pcie_status_snapshots& s = card->pcie_status;
    // For example, if the newest snapshot was taken at 100,000,000 us, the next one is taken only
    // once now_us exceeds 220,000,000.
    if (card->csr == nullptr || s.rotating[s.newest].time_us + rotate_us >= now_us) {
        return;
    }
    // This overwrites the oldest slot: with newest at 2, next is 0.
    ULONG next = (s.newest + 1) % 3;
    s.rotating[next].time_us = now_us;
    read_registers(card, s.rotating[next].values);
    s.newest = next;
}

void print_pci_status_counters(pipeline_device* card, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const pcie_status_snapshots& s = card->pcie_status;
    ULONG64 now = kpav_get_usecs();
    ULONG current[PAV_PCIE_STATUS_REGISTERS] = {};
    bool lost = card->csr == nullptr;
    if (!lost) {
        read_registers(card, current);
        // Every register reading all ones: the card is off the bus, these are not its values.
        lost = true;
        for (ULONG r = 0; r < PAV_PCIE_STATUS_REGISTERS; r++) {
            lost = lost && current[r] == 0xFFFFFFFF;
        }
    }
    csr_dump_printf(printer, "pavinf PCI Status Counters\n");
    if (lost) {
        csr_dump_printf(printer, "pavinf %s: PCIe status registers unreadable (bus lost): no current values\n",
                        pav_card_name(card));
    }
    char line[164];
    size_t used = 0;
    line[0] = 0;
    append(line, &used, "time (sec)          :%8llu",
           (unsigned long long)(now > s.start_us ? (now - s.start_us) / 1000000 : 0));
    for (ULONG k = 1; k <= 3; k++) {
        // k = 1..3 visits newest+1, newest+2 and then newest: with newest at 0, that is slots 1,
        // 2, 0.
        const auto& snap = s.rotating[(s.newest + k) % 3];  // oldest first
        if (snap.time_us == 0) {
            append(line, &used, ",  None");
        } else {
            append(line, &used, ",%8llu", (unsigned long long)(now > snap.time_us ? (now - snap.time_us) / 1000000 : 0));
        }
    }
    // The current column's age is always 0 seconds.
    append(line, &used, ",%8d\n", 0);
    csr_dump_printf(printer, "pavinf %s", line);
    for (ULONG r = 0; r < PAV_PCIE_STATUS_REGISTERS; r++) {
        used = 0;
        line[0] = 0;
        // Values print as signed ints, so a register with bit 31 set, such as 0xFFFFFFFF, shows as
        // negative (-1).
        append(line, &used, "%-20s:%8d", register_names[r], (int)s.start[r]);
        for (ULONG k = 1; k <= 3; k++) {
            append(line, &used, ",%8d", (int)s.rotating[(s.newest + k) % 3].values[r]);
        }
        if (lost) {
            append(line, &used, ",    lost\n");
        } else {
            append(line, &used, ",%8d\n", (int)current[r]);
        }
        csr_dump_printf(printer, "pavinf %s", line);
    }
}

void read_pcie_error_counts(pipeline_device* card, ULONG counts[12]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Unlike read_registers, this list skips 0x1134 and runs on to 0x114C.
    static const ULONG offsets[12] = {0x111C, 0x1120, 0x1124, 0x1128, 0x112C, 0x1130,
                                      0x1138, 0x113C, 0x1140, 0x1144, 0x1148, 0x114C};
    for (ULONG i = 0; i < 12; i++) {
        // Without a register window, every count is 0.
        counts[i] = card->csr != nullptr ? csr_read(card->csr, offsets[i]) : 0;
    }
}
