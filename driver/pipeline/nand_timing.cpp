/*
 * Turns a NAND part's ID into the channel's interface settings, clock and controller timing
 * registers, and also drives raw bus cycles and a vendor parameter check on the parts.
 * nand_timing_defaults loads the three timing sets. nand_part_setup finds the part row, copies its
 * geometry through apply_row, and then, by interface kind, writes the ONFI timing feature and/or
 * reprograms the clock manager through mmcm_set_clock. nand_timing_program writes the timing set
 * of the current interface kind and the part's command times into the registers, and
 * print_nand_timing reads them back. All of these share channel->iface. Each direct bus sequence
 * is bracketed by bus_begin and bus_end.
 */
#include "driver/pipeline/nand_timing.h"

#include "driver/card/csr_dump.h"
#include "driver/card/hw_reset.h"
#include "driver/pipeline/direct_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/params.h"
#include "driver/platform/sync.h"

namespace {

// Negative results: part_failed for part lookup and set-up failures, vendor_failed for any failure
// inside nand_mgmt_calibrate.
constexpr int part_failed = -1024;
constexpr int vendor_failed = -4096;

// Registers.
constexpr ULONG csr_clock_control = 0x1004;
// The clock status register carries the DRP read value in bits 0-15, the DRP ready flag in bit 16
// and the clock lock flag in bit 17.
constexpr ULONG csr_clock_status = 0x1008;
constexpr ULONG csr_nand_mode = 0x2010;
constexpr ULONG csr_nand_clock = 0x1230;
constexpr ULONG csr_controller_clock = 0x1234;
constexpr ULONG csr_direct_enable = 0x2280;
constexpr ULONG csr_direct_cycle = 0x2284;
constexpr ULONG csr_direct_data = 0x22A8;

// clock_hold is written to the clock control register while the DRP writes run and cleared
// afterwards.
constexpr ULONG clock_hold = 0x800000;
constexpr ULONG drp_ready = 1u << 16;
constexpr ULONG clock_locked = 1u << 17;
// With a 1 us stall per poll, a DRP wait gives up after about 100 us and the lock wait after about
// 1 ms.
constexpr ULONG drp_ready_polls = 100;
constexpr ULONG lock_polls = 1000;

// Used when the clock registers read 0.
constexpr ULONG default_nand_hz = 125000000;
constexpr ULONG default_controller_hz = 200000000;

volatile ULONG* csr_of(nand_dev* channel) {
    return channel->card->csr;
}

// ---- Timing set defaults, by interface kind.
const nand_timing_set default_sets[3] = {
    {0, {1, 0}, 0, {1, 0}, {2, 0}, 0, {4, 2}, {0, 0}, 6, 0, {4, 0, 1}, 1000, 0, {1, 0, 5},
     500, 500, 70, 156, 120, 8192},
    {1, {3, 1}, 0, {2, 2}, {4, 4}, 0, {4, 4}, {0, 0}, 13, 11, {3, 0, 1}, 1000, 0, {5, 3, 2},
     300, 300, 70, 156, 120, 8192},
    {2, {3, 1}, 0, {2, 2}, {4, 4}, 0, {4, 4}, {0, 0}, 7, 6, {3, 0, 1}, 1000, 0, {5, 3, 2},
     500, 500, 70, 156, 120, 8192},
};

// ---- Vendor parameter sets.
struct vendor_check {
    // A check compares `value` against the byte each pad reads from `reg`; all three fields also
    // go to nand_mgmt_set as they stand.
    UCHAR reg, value, third;
};
struct vendor_set {
    USHORT reg;
    // Signed, but passed on as USHORT, so -5 arrives as 0xFFFB.
    SHORT value;
    USHORT third;
};
// One vendor parameter set, found by the part row's vendor_param_key.
struct vendor_params {
    ULONG key;
    ULONG check_count;
    const vendor_check* checks;
    ULONG set_count;
    const vendor_set* sets;
};
// The 0x36 entry is never read back for checking, but it is written with the others.
const vendor_check key1_checks[] = {
    {0x36, 0x00, 0xFF}, {0x4B, 0x20, 0xFF}, {0x4E, 0x81, 0xFF}, {0x50, 0x5B, 0xFF},
    {0x51, 0x6A, 0xFF}, {0x67, 0x60, 0xFF}, {0xCB, 0x87, 0xFF},
};
const vendor_set key1_sets[] = {
    {0x94, -5, 0xFF}, {0x96, 4, 0xFF},  {0x97, 2, 0xFF},  {0x98, 4, 0xFF},  {0x99, -2, 0xFF},
    {0x9A, -6, 0xFF}, {0x9B, -6, 0xFF}, {0x9D, -4, 0xFF}, {0xA4, 2, 0xFF},  {0xA5, 2, 0xFF},
    {0xA6, 2, 0xFF},  {0xA8, 2, 0xFF},  {0xA9, 2, 0xFF},  {0xAA, -1, 0xFF}, {0xAD, 2, 0xFF},
    {0xB2, -4, 0xFF}, {0xB3, -2, 0xFF}, {0xB4, 1, 0xFF},  {0xB8, -3, 0xFF},
};
// Searched linearly; the key 0 entry ends the table.
const vendor_params vendor_param_table[] = {
    {1, ARRAYSIZE(key1_checks), key1_checks, ARRAYSIZE(key1_sets), key1_sets},
    {0, 0, nullptr, 0, nullptr},
};

// Shared log line for a missing record, a missing part row or an unknown vendor key.
void mgmt_missing(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_print(KPAV_CLASS_NORMAL, "%s: NAND mgmt info required and not found.\n", channel_name(channel));
}

// ---- Direct bus cycles

void bus_write(nand_dev* channel, ULONG value) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Each cycle word is followed by a 10 us stall, so a four-word sequence takes at least 40 us.
    csr_write(csr_of(channel), csr_direct_cycle, value);
    KeStallExecutionProcessor(10);
}

// Puts the chip in bits 28-31 and the byte in bits 16-23, leaving the low bits for the cycle
// flags; chip 1 and byte 0xEE give 0x10EE0000. Chip must stay below 16.
ULONG bus_word(ULONG chip, UCHAR byte) {
    return (chip << 12 | byte) << 16;
}

// The strobe pattern is 0x120, 0x121, 0x120, 0x100: bit 0 pulses while bit 5 is held, and the
// sequence ends at the idle 0x100.
void bus_command(nand_dev* channel, ULONG chip, UCHAR byte) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG w = bus_word(chip, byte);
    bus_write(channel, w + 0x120);
    bus_write(channel, w + 0x121);
    bus_write(channel, w + 0x120);
    bus_write(channel, w + 0x100);
}

// Same pattern as bus_command, with bit 4 held in place of bit 5.
void bus_address(nand_dev* channel, ULONG chip, UCHAR byte) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG w = bus_word(chip, byte);
    bus_write(channel, w + 0x110);
    bus_write(channel, w + 0x111);
    bus_write(channel, w + 0x110);
    bus_write(channel, w + 0x100);
}

// Holds bit 0 for two writes around the byte and ends idle.
void bus_data(nand_dev* channel, ULONG chip, UCHAR byte) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG w = bus_word(chip, byte);
    bus_write(channel, w + 0x100);
    bus_write(channel, w + 0x101);
    bus_write(channel, w + 0x101);
    bus_write(channel, w + 0x100);
}

// Carries no byte: three writes with bit 1 between two writes of the bare chip word.
void bus_read(nand_dev* channel, ULONG chip) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bus_write(channel, chip << 28);
    for (int i = 0; i < 3; i++) {
        bus_write(channel, (chip << 28) + 2);
    }
    bus_write(channel, chip << 28);
}

// The pads' bytes of the last read cycle, pad 0 first (at most 32).
void bus_copy(nand_dev* channel, ULONG bytes, UCHAR* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // At most 32 bytes are copied. Each 32-bit word is taken lowest byte first; for bytes = 6 the
    // loop reads two words and keeps 4 and then 2 bytes.
    ULONG n = bytes < 32 ? bytes : 32;
    for (ULONG i = 0; i < n; i += 4) {
        ULONG word = csr_read(csr_of(channel), csr_direct_data + i);
        for (ULONG b = 0; b < 4 && i + b < n; b++) {
            out[i + b] = (UCHAR)(word >> (8 * b));
        }
    }
}

void bus_begin(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    csr_write(csr_of(channel), csr_direct_enable, 1);
}

void bus_end(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    csr_write(csr_of(channel), csr_direct_enable, 0);
}

void get_feature_cycles(nand_dev* channel, UCHAR address, UCHAR out[4]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Always on chip 1: command 0xEE, the address, then four reads, each keeping the low byte of
    // the first data word.
    bus_command(channel, 1, 0xEE);
    bus_address(channel, 1, address);
    for (ULONG i = 0; i < 4; i++) {
        bus_read(channel, 1);
        out[i] = (UCHAR)csr_read(csr_of(channel), csr_direct_data);
    }
}

// ---- Clock manager

bool drp_wait_ready(nand_dev* channel, ULONG* value) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Returns the low 16 bits of the status once the ready flag is set; on timeout *value is left
    // untouched and false is returned.
    for (ULONG i = 0; i < drp_ready_polls; i++) {
        ULONG status = csr_read(csr_of(channel), csr_clock_status);
        if ((status & drp_ready) != 0) {
            *value = status & 0xFFFF;
            return true;
        }
        KeStallExecutionProcessor(1);
    }
    return false;
}

// Read-modify-write of one 16-bit clock manager register.
bool drp_update(nand_dev* channel, ULONG address, ULONG value, ULONG mask) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    volatile ULONG* csr = csr_of(channel);
    ULONG old = 0;
    // Requests a read: the address with 0x180 and then 0x80 in the upper half, after which the
    // value is awaited.
    csr_write(csr, csr_clock_control, (address | 0x180) << 16);
    csr_write(csr, csr_clock_control, (address | 0x80) << 16);
    if (!drp_wait_ready(channel, &old)) {
        return false;
    }
    // Bits of `mask` are cleared from the old value before `value` is ORed in; value is not
    // masked, and a mask of 0xFFFF replaces the whole register.
    ULONG next = ((old & ~mask) | value) & 0xFFFF;
    // The write request repeats the pattern with 0x380 and then 0x80, carrying the new value in
    // the low half.
    csr_write(csr, csr_clock_control, (address | 0x380) << 16 | next);
    csr_write(csr, csr_clock_control, (address | 0x80) << 16 | next);
    return drp_wait_ready(channel, &old);
}

ULONG mode_bits(ULONG kind) {
    // Low bits of the NAND mode register: 1 for ONFI synchronous, 2 for own DDR, 0 otherwise.
    return kind == NAND_KIND_ONFI_SYNC ? 1 : kind == NAND_KIND_OWN_DDR ? 2 : 0;
}

// ---- Part set-up

int apply_row(nand_dev* channel, const nand_part_row* part, const UCHAR* id) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    // Copies the row's clock settings and page sizes into the interface; page_total is data plus
    // spare.
    nand_interface& n = channel->iface;
    n.part = part;
    n.phase_nibble = part->clock_mode;
    n.clock_period_ps = part->clock_period_ps;
    n.clock_delay_ps = part->clock_delay_ps;
    n.page_data = part->page_bytes;
    n.page_spare = part->spare_bytes;
    n.page_total = part->page_bytes + part->spare_bytes;
    n.part_class = part->part_class;
    n.interface_kind = part->interface_kind;

    // Two planes only when two pages across all pads fit the page buffer and two planes are
    // allowed. The 64-bit product keeps e.g. 18592 bytes x 8 pads x 2 = 297472 from wrapping for
    // large values.
    ULONG64 two_plane_bytes = (ULONG64)n.page_total * n.pads * 2;
    if (two_plane_bytes <= n.page_buffer_bytes && n.two_planes_allowed) {
        n.multiplane_mode = part->multiplane_mode;
        n.planes = 2;
    } else {
        n.multiplane_mode = 0;
        n.planes = 1;
    }
    // With two planes, each group holds half of the part's blocks.
    n.blocks_per_group = part->blocks / n.planes;
    n.block_bits = part->block_bits;
    n.page_bits = part->page_bits;
    n.pages_per_block = part->pages_per_block;
    n.die_reserve = part->die_reserve;
    // Dies per bank is the die count only when banks equal pad groups and there is more than one
    // die; otherwise 1.
    n.dies_per_bank = n.banks == n.pad_groups && n.dies > 1 ? n.dies : 1;

    csr_write(csr_of(channel), 0x25D8, 0);
    n.capabilities |= 0x2;
    nand_geometry& g = channel->geometry;
    // Without a hook in the row, the geometry keeps whatever remap function it already had.
    if (part->remap_hook != nullptr) {
        g.remap_block = part->remap_hook;
    }
    RtlCopyMemory(g.part_id, id, NAND_PART_ID_MAX);
    g.part_id_length = (UCHAR)part->id_length;
    g.nand_mode = (UCHAR)part->interface_kind;

    // A part needing management info fails without its record. A part that does not need it loses
    // eq_capable; for one that does, the flag is left as it was.
    if (part->mgmt_required) {
        if (nand_mgmt_info_find(channel, part->mgmt_key) != 0) {
            mgmt_missing(channel);
            return part_failed;
        }
    } else {
        n.eq_capable = 0;
    }
    // The family key picks the media policy; a miss is logged with the same missing-info line.
    if (nand_media_policy_select(channel, part->family_key) != 0) {
        mgmt_missing(channel);
        return part_failed;
    }
    // The result of clearing feature 0x92 does not affect set-up.
    if (part->clear_feature_92) {
        (void)nand_set_feature_all_banks(channel, 0);
    }
    if (part->setup_hook != nullptr) {
        part->setup_hook(channel, part);
    }
    return 0;
}

// ---- Timing registers

// A time for the five converted registers: 0 up to 4 ticks, 1 for 5 or 6, then ticks - 6.
ULONG converted(ULONG ns, ULONG hz) {
    ULONG t = nand_ns_to_ticks(ns, hz);
    // At 125 MHz, 40 ns is 5 ticks and gives 1; 80 ns is 10 ticks and gives 4.
    return t <= 4 ? 0 : t <= 6 ? 1 : t - 6;
}

ULONG ticks_to_ns(ULONG ticks, ULONG hz) {
    if (hz == 0) {
        return 0;
    }
    // Rounds up, and gives 0 for a zero clock rather than dividing by it. 5 ticks at 125 MHz is 40
    // ns.
    return (ULONG)(((ULONG64)ticks * 1000000000ull + hz - 1) / hz);
}

void print_pair(csr_dump_printer* out, const char* name, const char* label, ULONG a, ULONG b, ULONG bus_bytes) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // A register pair a,b spans (a + 1 + b) x 5 ns. a = 1, b = 0 gives 10 ns, 100 MHz, and with 2
    // bus bytes 200 MBps.
    ULONG period = (a + 1 + b) * 5;
    // A register read as all ones wraps the period to 0: no rate then.
    ULONG mhz = period != 0 ? 1000 / period : 0;
    ULONG mbps = period != 0 ? bus_bytes * 1000 / period : 0;
    csr_dump_printf(out, "pavinf %s: %s(%d,%d) %dns %dMhz %dMBps\n", name, label, a, b, period, mhz, mbps);
}

}  // namespace

ULONG nand_ns_to_ticks(ULONG ns, ULONG hz) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // Rounds up in 64 bits so ns x hz cannot wrap: 25 ns at 200 MHz is 5 ticks, 26 ns is 6.
    return (ULONG)(((ULONG64)ns * hz + 999999999ull) / 1000000000ull);
}

ULONG onfi_mode_of(ULONG period_ps) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // Shorter periods give higher modes: 11999 ps gives 5, 20000 ps gives 2, and 50000 ps or more
    // gives 0.
    return period_ps < 12000 ? 5 : period_ps < 15000 ? 4 : period_ps < 20000 ? 3 : period_ps < 30000 ? 2
           : period_ps < 50000 ? 1 : 0;
}

void nand_timing_defaults(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_interface& n = channel->iface;
    // Later calls read these sets and may edit them. The clock period, delay and phase are cleared
    // so that only a part row or an override sets them.
    for (ULONG k = 0; k < 3; k++) {
        n.sets[k] = default_sets[k];
    }
    n.clock_period_ps = 0;
    n.clock_delay_ps = 0;
    n.phase_nibble = 0;
}

int nand_part_setup(nand_dev* channel, const UCHAR* id) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    nand_interface& n = channel->iface;
    // Only the first NAND_PART_ID_MAX bytes of the ID are matched.
    const nand_part_row* part = nand_part_find(id, NAND_PART_ID_MAX);
    if (part == nullptr) {
        return part_failed;
    }
    if (apply_row(channel, part, id) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Unable to setup with nand info.\n", channel_name(channel));
        return part_failed;
    }
    n.maker_code = id[0];
    // One bus byte per cycle on the direct bus and two with microcode; a synchronous set-up below
    // raises this to 2.
    n.bus_width[0] = n.bus_width[1] = n.microcode_bus ? 2 : 1;
    n.bus_status[0] = n.bus_status[1] = 0;
    n.nand_clock_hz = csr_read(csr_of(channel), csr_nand_clock);
    if (n.nand_clock_hz == 0) {
        n.nand_clock_hz = default_nand_hz;
    }
    n.controller_clock_hz = csr_read(csr_of(channel), csr_controller_clock);
    if (n.controller_clock_hz == 0) {
        n.controller_clock_hz = default_controller_hz;
    }
    // An override replaces both period and delay with the same value.
    if (n.period_override_ps != 0) {
        n.clock_period_ps = n.period_override_ps;
        n.clock_delay_ps = n.period_override_ps;
    }
    if (n.phase_override != 0) {
        n.phase_nibble = n.phase_override;
    }
    // A clocked interface kind without a period is run unclocked: the ONFI path then takes its
    // asynchronous branch and own DDR falls back to asynchronous.
    if (n.interface_kind != NAND_KIND_ASYNC && n.clock_period_ps == 0) {
        n.synchronous = 0;
        n.clock_programmable = 0;
    }
    if (n.interface_kind == NAND_KIND_ONFI_SYNC) {
        return onfi_timing_setup(channel) ? 0 : part_failed;
    }
    if (n.interface_kind == NAND_KIND_OWN_DDR) {
        // Falls back to asynchronous and succeeds without touching the clock.
        if (!n.synchronous) {
            n.interface_kind = NAND_KIND_ASYNC;
            return 0;
        }
        n.bus_width[0] = n.bus_width[1] = 2;
        if (n.clock_programmable &&
            !mmcm_set_clock(channel, n.clock_period_ps, n.clock_delay_ps, n.phase_nibble, n.three_quarter != 0)) {
            return part_failed;
        }
    }
    return 0;
}

bool onfi_timing_setup(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    nand_interface& n = channel->iface;
    if (n.synchronous) {
        // A period of 50 ns or more gives mode 0, which is logged; feature 0x01 is still written
        // as 0x10 | mode.
        ULONG mode = onfi_mode_of(n.clock_period_ps);
        if (mode == 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Unsupported ONFi timing\n", channel_name(channel));
        }
        if (!n.microcode_bus) {
            nand_set_feature_bus(channel, 0x01, (UCHAR)(0x10 | mode));
        }
        n.bus_width[0] = n.bus_width[1] = 2;
    } else {
        n.interface_kind = NAND_KIND_ASYNC;
        if (!n.microcode_bus) {
            // Asynchronous parts get feature 0x01 set to 0x04 over the direct bus, and only when
            // there is no microcode bus.
            nand_set_feature_bus(channel, 0x01, 0x04);
        }
    }
    if (n.clock_programmable) {
        return mmcm_set_clock(channel, n.clock_period_ps, n.clock_delay_ps, n.phase_nibble, n.three_quarter != 0);
    }
    return true;
}

bool mmcm_set_clock(nand_dev* channel, ULONG period, ULONG delay, ULONG phase_nibble, bool allow_three_quarter) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    const char* name = channel_name(channel);
    // period is in ps and must be a whole number of ns; delay must be a multiple of 125 ps.
    if (period == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Invalid NAND clock period - %u\n", name, period);
        return false;
    }
    if (period % 1000 != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: MMCM Period invalid - %u\n", name, period);
        return false;
    }
    if (delay % 125 != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: MMCM Delay invalid - %u\n", name, delay);
        return false;
    }
    // The divider is the period in ns, split into high and low counts; an odd divider gives low
    // the extra count and sets edge bit 0x80. 10000 ps gives 5/5 with no edge; 7000 ps gives 3/4
    // with the edge.
    ULONG divider = period / 1000;
    ULONG high = divider / 2;
    ULONG low = divider % 2 != 0 ? high + 1 : high;
    ULONG edge = divider % 2 != 0 ? 0x80 : 0;
    ULONG q = period / 4;
    bool three_quarter = false;
    // The phase point is a quarter period, moved to three quarters when allowed and the delay is
    // not strictly between the two. For period 10000 and delay 1000, q is 7500: delay_time 7,
    // phase_mux 4.
    if (allow_three_quarter && !(delay > period / 4 && delay < 3 * period / 4)) {
        q = 3 * period / 4;
        three_quarter = true;
    }
    ULONG delay_time = q / 1000;
    ULONG phase_mux = (q % 1000) / 125;
    volatile ULONG* csr = csr_of(channel);
    // Bits 0-1 hold the mode, bits 4-7 the phase nibble (dropped when 255 or more), bit 2 the
    // three-quarter choice.
    csr_write(csr, csr_nand_mode,
              mode_bits(channel->iface.interface_kind) | (phase_nibble < 255 ? (phase_nibble & 15) << 4 : 0) |
                  (three_quarter ? 4 : 0));

    ULONG divided = high << 6 | low;
    // Each row is an address, value and mask for drp_update; divided packs high << 6 | low.
    const ULONG writes[][3] = {
        {0x28, 0xFFFF, 0xFFFF},
        {0x0A, divided, 0xEFFF},
        {0x0B, edge, 0x3FF},
        {0x0C, phase_mux << 13 | divided, 0xEFFF},
        {0x0D, edge | delay_time, 0x3FF},
        {0x0E, ((delay % 1000) / 125) << 13 | divided, 0xEFFF},
        {0x0F, edge | delay / 1000, 0x3FF},
        {0x10, divided, 0xEFFF},
        {0x11, edge, 0x3FF},
        {0x06, phase_mux << 13 | divided, 0xEFFF},
        {0x07, edge | delay_time, 0x3FF},
    };
    // The hold is released even after a failed write, so the lock wait always runs.
    csr_write(csr, csr_clock_control, clock_hold);
    bool written = true;
    for (const auto& w : writes) {
        if (!drp_update(channel, w[0], w[1], w[2])) {
            written = false;
            break;
        }
    }
    csr_write(csr, csr_clock_control, 0);
    bool locked = false;
    for (ULONG i = 0; i < lock_polls && !locked; i++) {
        locked = (csr_read(csr, csr_clock_status) & clock_locked) != 0;
        if (!locked) {
            KeStallExecutionProcessor(1);
        }
    }
    // A lock timeout fails without a log line; a failed write is logged only once the clock has
    // locked.
    if (!locked) {
        return false;
    }
    if (!written) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to set DRP clock\n", name);
        return false;
    }
    // Both clocks are set to 1e12 / period: 10000 ps gives 100 MHz.
    channel->iface.nand_clock_hz = (ULONG)(1000000000000ull / period);
    channel->iface.controller_clock_hz = channel->iface.nand_clock_hz;
    return true;
}

void nand_timing_program(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    nand_interface& n = channel->iface;
    // An interface kind of 3 or more uses set 0.
    const nand_timing_set& s = n.sets[n.interface_kind < 3 ? n.interface_kind : 0];
    volatile ULONG* csr = csr_of(channel);
    // The converted times fall back to 125 MHz when no clock rate is known.
    ULONG hz = n.nand_clock_hz != 0 ? n.nand_clock_hz : default_nand_hz;
    // Three nibbles in one register, tsel[0] lowest.
    csr_write(csr, 0x2258, (ULONG)s.tsel[2] << 8 | (ULONG)s.tsel[1] << 4 | s.tsel[0]);
    csr_write(csr, 0x2250, s.tread[0]);
    csr_write(csr, 0x2254, s.tread[1]);
    csr_write(csr, 0x225C, s.twrite[0]);
    csr_write(csr, 0x2260, s.twrite[1]);
    csr_write(csr, 0x25C4, (ULONG)s.tmisc[0] << 16 | (ULONG)s.tmisc[1] << 8 | s.tmisc[2]);
    csr_write(csr, 0x2244, s.tcmd[0]);
    csr_write(csr, 0x2240, s.tcmd00);
    csr_write(csr, 0x2248, s.tcmd[1]);
    csr_write(csr, 0x224C, s.tread00);
    csr_write(csr, 0x2264, s.taddr[0]);
    csr_write(csr, 0x2268, s.taddr[1]);
    csr_write(csr, 0x2238, s.tce[0]);
    csr_write(csr, 0x223C, s.tce[1]);
    csr_write(csr, 0x25C0, s.tccs);
    csr_write(csr, 0x2620, s.tadl_ticks);
    csr_write(csr, 0x25C8, s.tdbsy);
    csr_write(csr, 0x226C, s.tcad);
    csr_write(csr, 0x25BC, s.bus_hold);
    csr_write(csr, 0x2610, converted(s.tdelay1_ns, hz));
    csr_write(csr, 0x2614, converted(s.tfeat_ns, hz));
    csr_write(csr, 0x2618, converted(s.tadl_ns, hz));
    // twrite1 goes in bits 8-15 and twrite0 in bits 0-7.
    csr_write(csr, 0x261C, converted(s.twrite1_ns, hz) << 8 | converted(s.twrite0_ns, hz));
    n.bus_hold = s.bus_hold;
    const nand_part_row* part = n.part;
    // Without a part row, only the interface times are written.
    if (part == nullptr) {
        return;
    }
    csr_write(csr, 0x2580, nand_ns_to_ticks(part->t_read_ns, hz));
    csr_write(csr, 0x2584, nand_ns_to_ticks(part->t_prog_ns, hz));
    csr_write(csr, 0x2588, nand_ns_to_ticks(part->t_erase_ns, hz));
    csr_write(csr, 0x258C, nand_ns_to_ticks(part->t_extra_ns, hz));
    csr_write(csr, 0x2590, nand_ns_to_ticks(part->t_stat_ns, hz));
    // The three timeout registers are written only when use_command_timeouts is set.
    if (use_command_timeouts != 0) {
        csr_write(csr, 0x2594, nand_ns_to_ticks(part->t_timeout_ns[0], hz));
        csr_write(csr, 0x2598, nand_ns_to_ticks(part->t_timeout_ns[1], hz));
        csr_write(csr, 0x259C, nand_ns_to_ticks(part->t_timeout_ns[2], hz));
    }
}

void print_nand_timing(nand_dev* channel, ULONG bus_bytes, csr_dump_printer* out) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const char* name = channel_name(channel);
    volatile ULONG* csr = csr_of(channel);
    // Everything printed comes from the registers, not from the sets.
    auto r = [csr](ULONG offset) { return csr_read(csr, offset); };
    print_pair(out, name, "tcmd   ", r(0x2244), r(0x2248), bus_bytes);
    print_pair(out, name, "taddr  ", r(0x2264), r(0x2268), bus_bytes);
    print_pair(out, name, "tread  ", r(0x2250), r(0x2254), bus_bytes);
    print_pair(out, name, "twrite ", r(0x225C), r(0x2260), bus_bytes);
    csr_dump_printf(out, "pavinf %s: tce    (%d,%d)\n", name, r(0x2238), r(0x223C));
    csr_dump_printf(out, "pavinf %s: tsel (0x%08x)\n", name, r(0x2258));
    csr_dump_printf(out, "pavinf %s: bus_hold (%d)\n", name, r(0x25BC));
    csr_dump_printf(out, "pavinf %s: tcmd00 (%d)  tread00(%d)\n", name, r(0x2240), r(0x224C));
    csr_dump_printf(out, "pavinf %s: tccs   (%d)\n", name, r(0x25C0));
    // Only the low 3 bits of tcad are shown.
    csr_dump_printf(out, "pavinf %s: tadl (%d) tdbsy(%d) tcad(%d)\n", name, r(0x2620), r(0x25C8), r(0x226C) & 7);
    csr_dump_printf(out, "pavinf %s: tmisc  (0x%08x)\n", name, r(0x25C4));
    if (channel->iface.eq_capable) {
        ULONG w = r(0x261C);
        csr_dump_printf(out, "pavinf %s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n", name,
                        r(0x2610), r(0x2614), r(0x2618), w & 0xFF, w >> 8 & 0xFF);
    }
    // Command times are shown only without a microcode bus, converted at the current clock; a zero
    // clock shows 0 ns.
    if (!channel->iface.microcode_bus) {
        ULONG hz = channel->iface.nand_clock_hz;
        const struct {
            const char* label;
            ULONG offset;
        } times[] = {{"tREAD ", 0x2580}, {"tPROG ", 0x2584}, {"tERASE", 0x2588}, {"tSTAT ", 0x2590}};
        for (const auto& t : times) {
            ULONG ticks = r(t.offset);
            csr_dump_printf(out, "pavinf %s: %s ticks (%d) ns (%d)\n", name, t.label, ticks, ticks_to_ns(ticks, hz));
        }
    }
}

// ---- Direct NAND bus

void nand_get_feature(nand_dev* channel, UCHAR address, UCHAR out[4]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bus_begin(channel);
    // Uses chip 1 regardless of the channel's chip count.
    get_feature_cycles(channel, address, out);
    bus_end(channel);
}

void nand_set_feature_bus(nand_dev* channel, UCHAR address, UCHAR value) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UCHAR preamble[4];
    bus_begin(channel);
    // Runs a get-feature sequence on chip 1 before the writes.
    get_feature_cycles(channel, address, preamble);
    // Chips are numbered from 1; a chip count of 0 still writes chip 1. Each chip gets 0xEF, the
    // address, `value` and three zero data bytes.
    ULONG chips = channel->iface.chip_count != 0 ? channel->iface.chip_count : 1;
    for (ULONG chip = 1; chip <= chips; chip++) {
        bus_command(channel, chip, 0xEF);
        bus_address(channel, chip, address);
        bus_data(channel, chip, value);
        for (int i = 0; i < 3; i++) {
            bus_data(channel, chip, 0);
        }
    }
    bus_end(channel);
}

void nand_read_id(nand_dev* channel, ULONG die, ULONG bytes, UCHAR* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Bus chip numbers are die + 1.
    ULONG chip = die + 1;
    bus_begin(channel);
    bus_command(channel, chip, 0x90);
    bus_address(channel, chip, 0);
    kpav_udelay(10000);
    // Eight read cycles, each copied to out + 32 x pass, so out needs 224 bytes plus min(bytes,
    // 32).
    for (ULONG pass = 0; pass < 8; pass++) {
        bus_read(channel, chip);
        bus_copy(channel, bytes, out + 32 * pass);
    }
    bus_end(channel);
}

void nand_read_status(nand_dev* channel, ULONG die, ULONG bytes, UCHAR* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG chip = die + 1;
    bus_begin(channel);
    // Status command 0x70, a 10 ms wait, then a single read cycle.
    bus_command(channel, chip, 0x70);
    kpav_udelay(10000);
    bus_read(channel, chip);
    bus_copy(channel, bytes, out);
    bus_end(channel);
}

bool nand_set_feature_all_banks(nand_dev* channel, UCHAR value) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    const UCHAR feature = 0x92;
    // On the direct bus, success means the first byte read back from feature 0x92 equals `value`.
    if (!channel->iface.microcode_bus) {
        nand_set_feature_bus(channel, feature, value);
        UCHAR back[4] = {};
        nand_get_feature(channel, feature, back);
        return back[0] == value;
    }
    bool ok = true;
    // With microcode, every bank is tried even after a failure; any failure is logged and makes
    // the result false.
    for (ULONG bank = 0; bank < channel->iface.banks; bank++) {
        if (nand_set_feature(channel, bank) != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: set feature failed on bank: %d\n", channel_name(channel), bank);
            ok = false;
        }
    }
    return ok;
}

// ---- Vendor parameter check

int nand_mgmt_calibrate(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    const nand_interface& n = channel->iface;
    // Needs the part row from nand_part_setup. A part without a vendor key has nothing to check.
    if (n.part == nullptr) {
        mgmt_missing(channel);
        return part_failed;
    }
    if (n.part->vendor_param_key == 0) {
        return 0;
    }
    const vendor_params* set = vendor_param_table;
    while (set->key != 0 && set->key != n.part->vendor_param_key) {
        set++;
    }
    if (set->key == 0) {
        mgmt_missing(channel);
        return part_failed;
    }
    // Zero counts are treated as 1. With 2 banks and 4 dies, die 3 is bank 1, target 1.
    ULONG banks = n.banks != 0 ? n.banks : 1;
    ULONG dies = banks * (n.dies_per_bank != 0 ? n.dies_per_bank : 1);
    ULONG groups = n.pad_groups != 0 ? n.pad_groups : 1;
    // Die i is on bank i mod banks, target i / banks: each (bank, target) once.
    for (ULONG i = 0; i < dies; i++) {
        if (nand_mgmt_select(channel, i % banks, (UCHAR)(i / banks)) != 0) {
            return vendor_failed;
        }
    }
    for (ULONG i = 0; i < dies; i++) {
        ULONG bank = i % banks;
        UCHAR target = (UCHAR)(i / banks);
        UCHAR counts[32] = {};
        ULONG reads = 0;
        for (ULONG c = 0; c < set->check_count; c++) {
            const vendor_check& check = set->checks[c];
            if (check.reg == 0x36) {
                continue;
            }
            // Eight words carry 32 pads' bytes: pad p is byte p % 4 of word p / 4.
            ULONG words[8] = {};
            if (nand_mgmt_read(channel, bank, check.reg, target, words, ARRAYSIZE(words)) != 0) {
                return vendor_failed;
            }
            reads++;
            for (ULONG pad = 0; pad < 32; pad++) {
                if ((UCHAR)(words[pad / 4] >> (8 * (pad % 4))) == check.value) {
                    counts[pad]++;
                }
            }
        }
        // The die's pad mask is chosen by die index modulo the pad groups, then modulo the mask
        // array's size.
        ULONG mask = n.pad_masks[i % groups % ARRAYSIZE(n.pad_masks)];
        ULONG set_pads = 0;
        ULONG pads = 0;
        for (ULONG pad = 0; pad < 32; pad++) {
            if ((mask >> pad & 1) == 0) {
                continue;
            }
            pads++;
            if (counts[pad] == reads) {
                set_pads++;
            } else if (counts[pad] != 0) {
                return vendor_failed;  // a pad that holds some of the values and not others
            }
        }
        // Within the mask, pads must all match or all differ: 3 of 4 fails.
        if (set_pads != 0 && set_pads != pads) {
            return vendor_failed;
        }
        // When every check is the skipped 0x36, reads is 0 and every pad counts as matching. An
        // empty mask is never calibrated, so the sets are written.
        bool calibrated = pads != 0 && set_pads == pads;
        // All checks are written, 0x36 included, whether or not the die was calibrated.
        for (ULONG c = 0; c < set->check_count; c++) {
            const UCHAR args[4] = {set->checks[c].reg, set->checks[c].value, set->checks[c].third, target};
            if (nand_mgmt_set(channel, bank, args) != 0) {
                return vendor_failed;
            }
        }
        if (!calibrated) {
            for (ULONG s = 0; s < set->set_count; s++) {
                const vendor_set& e = set->sets[s];
                // The signed value goes out as USHORT: -5 becomes 0xFFFB.
                if (nand_mgmt_set_wide(channel, bank, (UCHAR)e.reg, (USHORT)e.value, (UCHAR)e.third, target) != 0) {
                    return vendor_failed;
                }
            }
        }
    }
    return 0;
}
