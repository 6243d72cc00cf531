// The NAND controller's initialisation, as a table of steps (see nand_init.h).

#include "driver/controller/nand_init.h"

#include "driver/card/csr_dump.h"
#include "driver/card/hw_reset.h"
#include "driver/controller/card_images.h"
#include "driver/controller/mid.h"
#include "driver/controller/read_levels.h"
#include "driver/controller/startup.h"
#include "driver/store/ebmap/mel.h"
#include "driver/pipeline/direct_cmds.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_timing.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/sync.h"

namespace {

// Results.
constexpr int hardware_failure = -4096;
// step_packet_geometry returns this when the plane count the part set-up left disagrees with what
// the MID's tag 4 asks; step_figures returns the next value when capability word B flags the
// firmware as unsupported.
constexpr int dual_plane_failed = -4;
constexpr int firmware_unsupported = -2;

// Registers.
constexpr ULONG csr_channel_enable = 0x10D4;
// step_capabilities reads this word once: bit 21 says equalization hardware is present, bit 22 is
// the geometry flag, bits 4-11 give the total pad count and bits 30-31 give the level.
constexpr ULONG csr_cap_a = 0x1204;
constexpr ULONG csr_fw_version = 0x1208;
// In capability word B, bit 3 is the microcode flag, bits 0, 6 and 21 are packed into the
// generation-3 flags, and bit 18 marks unsupported firmware.
constexpr ULONG csr_cap_b = 0x1238;
// step_capabilities reads this count and step_figures turns it into whole packets for
// csr_figure_1398.
constexpr ULONG csr_count_1240 = 0x1240;
// Only the low 16 bits are kept; step_packet_geometry divides the pages per block by them.
constexpr ULONG csr_geometry_value = 0x1244;
constexpr ULONG csr_data_pads = 0x124C;
constexpr ULONG csr_page_buffer = 0x1250;
// The high 16 bits give the banks present and the low byte the banks configured.
constexpr ULONG csr_banks = 0x1254;
// Its low 16 bits are checked against capacitor_low..capacitor_high only when the MID's power-cut
// level is 1.
constexpr ULONG csr_capacitor = 0x1338;
constexpr ULONG csr_figure_1398 = 0x1398;
constexpr ULONG csr_nand_control = 0x2000;
constexpr ULONG csr_intr_mask = 0x2004;
constexpr ULONG csr_misc_mask = 0x2008;
constexpr ULONG csr_nand_mode = 0x2010;
constexpr ULONG csr_total_pads = 0x203C;
constexpr ULONG csr_pad_groups = 0x2040;
constexpr ULONG csr_packet_bytes = 0x2048;
constexpr ULONG csr_packet_count = 0x204C;
constexpr ULONG csr_packet_end = 0x2050;
// The power word carries power good (bit 3), bad-noflush (bit 15), PGR1 (bit 16) and the NAND
// clock lock (bit 31), as the values below name them.
constexpr ULONG csr_power = 0x2204;
constexpr ULONG csr_clear_block = 0x2218;
constexpr ULONG csr_bank_mask = 0x25D0;
// It is written with the channel's config_word, and only on controllers without microcode.
constexpr ULONG csr_config = 0x25D4;
constexpr ULONG csr_part_mode = 0x25D8;
constexpr ULONG csr_eq_control = 0x2600;
constexpr ULONG csr_eq_words = 0x2604;  // three words: 0x2604, 0x2608, 0x260C
constexpr ULONG csr_eq_fields = 0x2638;
// step_fixed_registers writes the first two with 0xF7F7F7F7 and the last two with 0xF3F3F3F3.
constexpr ULONG csr_strobe[4] = {0x4080, 0x4084, 0x4088, 0x408C};
// Each pair of these is handled the same way: the first register is zeroed, then the low half of
// the second is set from the pages per geometry value.
constexpr ULONG csr_page_count_zero[2] = {0x4208, 0x6088};
constexpr ULONG csr_page_count[2] = {0x4210, 0x608C};
constexpr ULONG csr_6100 = 0x6100;
constexpr ULONG csr_6104 = 0x6104;
constexpr ULONG csr_6198 = 0x6198;
constexpr ULONG csr_ecc_control = 0x6388;
constexpr ULONG csr_ecc_config = 0x638C;
// This is the byte offset of word 9 in each completion ring's window (9 x 4 = 0x24), and
// step_registers clears it.
constexpr ULONG cqw_word9 = 0x24;

// Values.
constexpr ULONG new_firmware_version = 0x801416;  // 8.5.22
constexpr ULONG power_good = 1u << 3;
constexpr ULONG power_bad_noflush = 1u << 15;
constexpr ULONG power_pgr1 = 1u << 16;
constexpr ULONG nand_clock_locked = 1u << 31;
constexpr ULONG cap_a_eq = 1u << 21;
constexpr ULONG cap_a_geometry = 1u << 22;
constexpr ULONG cap_b_microcode = 1u << 3;
constexpr ULONG cap_b_unsupported = 1u << 18;
// This value is set in config_word only while nand_banks_init scans the banks, and cleared
// straight after.
constexpr ULONG config_scan = 0x2400;
// step_configuration sets this bit when the MID's tag 31 flag is 0.
constexpr ULONG config_bit13 = 1u << 13;
// It is compared with the total pad count rounded up to a multiple of 4: 30 pads round to 32 and
// pass, while 33 pads round to 36 and fail.
constexpr ULONG pads_limit = 32;
// This caps the bank count so that low_mask gives at most eight bank bits.
constexpr ULONG banks_limit = 8;
// nand_banks_reset_identify passes this wait to nand_bank_reset for each bank it scans.
constexpr ULONG reset_wait_us = 50000;
// The bounds are inclusive; the power-cut report compares the low 16 bits of csr_capacitor against
// them.
constexpr ULONG capacitor_low = 20928, capacitor_high = 27136;
// nand_block_range_check rejects a block range that holds fewer blocks than this.
constexpr ULONG min_blocks = 10;
constexpr ULONG id_agree = 5;  // ID bytes that must agree
constexpr ULONG stripe_bytes = 65536;
// step_figures records this only when both the spare figure and the packet size are nonzero.
constexpr ULONG packet_time_ns = 1300;
constexpr ULONG reserve_share = 200;  // per 10000
constexpr ULONG fill_rows = 4;
// This value is used whenever the MID gives a sector size of 0.
constexpr ULONG default_sector = 512;
constexpr ULONG packet_overhead = 8;  // the header of an on-media packet

// The addressing and data layout of every part of the table: page reads are operation 1, sample
// reads operation 31; the budget, column and length words count units of 8 bytes; the data
// randomizer works on 512-byte units and leaves the first 11 units of pad 0 of a seeded block
// plain.
constexpr ULONG read_operation = 1;
constexpr ULONG sample_operation = 31;
constexpr ULONG column_unit = 8;
constexpr ULONG randomizer_unit = 512;
constexpr ULONG plain_units = 10;
// The extended block range of parts with more than 2048 blocks.
constexpr ULONG extended_range_bit = 1u << 21;

// Every register access below goes through the card's mapped CSR window.
volatile ULONG* csr_of(nand_dev* channel) {
    return channel->card->csr;
}

ULONG rd(nand_dev* channel, ULONG offset) {
    return csr_read(csr_of(channel), offset);
}

void wr(nand_dev* channel, ULONG offset, ULONG value) {
    csr_write(csr_of(channel), offset, value);
}

// The card's display name is used when it is set; otherwise the name comes from pav_card_name.
const char* name_of(const nand_dev* channel) {
    const pipeline_device* card = channel->card;
    return card->display_name[0] != 0 ? card->display_name : pav_card_name(card);
}

// A unit of 0 leaves the value unchanged; round_up(30, 8) = 32 and round_up(30, 10) = 30.
ULONG round_up(ULONG value, ULONG unit) {
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// From 32 bits up the result is all ones, which avoids a 32-bit shift by 32; low_mask(4) = 0xF and
// low_mask(0) = 0.
ULONG low_mask(ULONG bits) {
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

// Each pass clears the lowest set bit, so 0b1011 takes three passes and gives 3.
ULONG popcount(ULONG v) {
    ULONG n = 0;
    for (; v != 0; v &= v - 1) {
        n++;
    }
    return n;
}

// This is the position of the highest set bit plus one: 0x00FF gives 8 and 0 gives 0. The scan
// uses it as the number of pads up to the highest that answered.
ULONG highest_bit_plus_one(ULONG v) {
    ULONG n = 0;
    for (; v != 0; v >>= 1) {
        n++;
    }
    return n;
}

// This only prints; each caller returns hardware_failure itself.
void mid_invalid(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_print(KPAV_CLASS_NORMAL, "%s: Manufacturing configuration data invalid. Please contact Customer Support.\n",
               name_of(channel));
}

// How many leading ID bytes two pads share (at most eight).
ULONG id_agreement(const nand_bank_record* bank, ULONG a, ULONG b) {
    // ID bytes are stored byte-major (id[k][pad]); the loop compares pads a and b from byte 0 and
    // stops at the first byte that differs.
    ULONG k = 0;
    while (k < NAND_ID_BYTES && bank->id[k][a] == bank->id[k][b]) {
        k++;
    }
    return k;
}

// ---- The steps

// The timing selection, the pad groups, the geometry value and the firmware flag; the NAND mode
// register cleared; the default timing sets; every completion ring's word 9 cleared.
int step_registers(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    c.timing_select = 0;
    // The default group of 8 pads; step_capabilities makes it 10 for 30-pad generation-3
    // controllers.
    c.group_size = 8;
    c.group_figure = 8;
    c.geometry_value = rd(channel, csr_geometry_value) & 0xFFFF;
    c.geometry_value_8 = c.geometry_value / 8;
    // The firmware counts as new when its version word is at least new_firmware_version.
    c.new_firmware = rd(channel, csr_fw_version) >= new_firmware_version ? 1 : 0;
    wr(channel, csr_nand_mode, 0);
    nand_timing_defaults(channel);
    // Each completion ring's window lies CQ_WINDOW_BYTES after the one before it.
    for (ULONG q = 0; q < channel->cq_count; q++) {
        csr_write(channel->card->cq_windows, q * CQ_WINDOW_BYTES + cqw_word9, 0);
    }
    kpav_udelay(1000);
    return 0;
}

int step_power_good(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    ULONG word = rd(channel, csr_power);
    // dump_on_failure is still zero at this point, since nand_controller_init zeroed the state and
    // step_powercut_flush sets it later, so this failure takes no register dump.
    if ((word & power_good) == 0 || (word & power_bad_noflush) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x PBAD_NOFLUSH=0x%08x\n",
                   name_of(channel), (word & power_good) != 0 ? 1 : 0, (word & power_pgr1) != 0 ? 1 : 0,
                   (word & power_bad_noflush) != 0 ? 1 : 0);
        return hardware_failure;
    }
    return 0;
}

int step_channel_enable(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    // step_configuration rewrites this register with 3 when the channel has more than one queue.
    wr(channel, csr_channel_enable, 1);
    wr(channel, csr_intr_mask, 0x6000000A);
    // The two masks differ only in bit 1, which is clear when use_command_timeouts is set.
    wr(channel, csr_misc_mask, use_command_timeouts != 0 ? 0xFFFFFFF8u : 0xFFFFFFFAu);
    wr(channel, csr_part_mode, 0);
    kpav_udelay(1000);
    return 0;
}

int step_powercut_flush(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    // This reads the MID's power-cut level, and the capacitor register when that level is 1.
    powercut_flush_report(channel);
    // Any failure from here on takes a register dump, unless it says otherwise.
    channel->nandc.dump_on_failure = 1;
    return 0;
}

int step_fixed_registers(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    hw_cmds_apply_credit_word(channel, hw_cmds_credit_word(channel));
    wr(channel, csr_strobe[0], 0xF7F7F7F7);
    wr(channel, csr_strobe[1], 0xF7F7F7F7);
    wr(channel, csr_strobe[2], 0xF3F3F3F3);
    wr(channel, csr_strobe[3], 0xF3F3F3F3);
    wr(channel, csr_6100, 0);
    wr(channel, csr_6104, 0xFF0F);
    wr(channel, csr_nand_control, 0);
    // Clears the eight consecutive words from csr_clear_block upward.
    for (ULONG i = 0; i < 8; i++) {
        wr(channel, csr_clear_block + 4 * i, 0);
    }
    return 0;
}

// The capability words, the generation's flags, the pad geometry and the bank mask.
int step_capabilities(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    const char* name = name_of(channel);
    c.cap_a = rd(channel, csr_cap_a);
    c.cap_b = rd(channel, csr_cap_b);
    c.count_1240 = rd(channel, csr_count_1240);
    c.eq_hardware = (c.cap_a & cap_a_eq) != 0 ? 1 : 0;
    c.geometry_flag = (c.cap_a & cap_a_geometry) != 0 ? 1 : 0;
    // The level is the top two bits: a cap_a of 0x80000000 gives level 2 and sets both level
    // flags.
    ULONG level = c.cap_a >> 30;
    c.level1 = level >= 1 ? 1 : 0;
    c.level2 = level >= 2 ? 1 : 0;
    wr(channel, csr_6198, 1);
    ULONG banks_word = rd(channel, csr_banks);
    // The banks present and the banks configured are split from one register read.
    c.banks_present = banks_word >> 16;
    c.banks_configured = banks_word & 0xFF;
    // For example, a cap_a of 0x1E0 gives 30 total pads.
    c.total_pads = c.cap_a >> 4 & 0xFF;
    c.data_pads = rd(channel, csr_data_pads);

    if (channel->card->generation == 3) {
        c.microcode = (c.cap_b & cap_b_microcode) != 0 ? 1 : 0;
        // Packs cap_b bits 0, 6 and 21 into flag bits 0, 1 and 2; with only bits 0 and 21 set, the
        // flags come to 5.
        c.gen3_flags = (UCHAR)((c.cap_b & 1) | (c.cap_b >> 6 & 1) << 1 | (c.cap_b >> 21 & 1) << 2);
        // A 30-pad controller then fills exactly three groups of 10.
        if (c.total_pads == 30) {
            c.group_size = 10;
        }
    } else {
        // Other generations are only reported; set-up continues without microcode or generation-3
        // flags.
        kpav_print(KPAV_CLASS_NORMAL, "%s: Identified unknown firmware type = %d\n", name,
                   (int)channel->card->generation);
        c.microcode = 0;
        c.gen3_flags = 0;
    }

    // One parity pad: a controller that names none gives one of its data pads to parity.
    LONG parity = (LONG)c.total_pads - (LONG)c.data_pads;
    // For example, 30 total pads with 30 data pads become 29 data pads and 1 parity pad. With 28
    // data pads the parity is 2, and this step fails with -KPAV_EINVAL.
    if (parity == 0 && c.data_pads > 1) {
        c.data_pads--;
        parity = 1;
    }
    if (parity != 1) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Unsupported pad geometry (parity_width=%d)\n", name, (int)parity);
        return -KPAV_EINVAL;
    }
    c.parity_pads = 1;
    // This failure clears dump_on_failure, so it takes no register dump; the parity failure above
    // keeps the dump.
    if (round_up(c.total_pads, 4) > pads_limit) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Too many pads for driver %d > %d\n", name, (int)c.total_pads,
                   (int)pads_limit);
        c.dump_on_failure = 0;
        return -KPAV_EINVAL;
    }

    // At most the eight banks the scan and the masks hold.
    ULONG banks = c.banks_present < c.banks_configured ? c.banks_present : c.banks_configured;
    c.banks = banks < banks_limit ? banks : banks_limit;
    c.bank_mask = low_mask(c.banks);
    wr(channel, csr_bank_mask, c.bank_mask);
    // config_word is written as it stands here; microcode controllers get their bank set-up
    // through nand_set_bank_config instead.
    if (!c.microcode) {
        wr(channel, csr_config, c.config_word);
    }
    wr(channel, csr_total_pads, c.total_pads);
    // 30 pads in groups of 10 need 3 groups; in groups of 8 they pad out to 32, or 4 groups.
    c.padded_pads = round_up(c.total_pads, c.group_size);
    wr(channel, csr_pad_groups, c.padded_pads / c.group_size);
    // step_banks clears this flag once the scan and the MID pad check have passed.
    c.flags |= NANDC_PADS_SETTLING;
    // The mismatch map is cleared here, before nand_banks_init marks it.
    RtlZeroMemory(c.pad_mismatch, sizeof c.pad_mismatch);
    return 0;
}

int step_nand_clock(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    if ((rd(channel, csr_power) & nand_clock_locked) == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Nand DCM not locked (%d)...exiting\n", name_of(channel), 0);
        // A failure to lock takes no register dump.
        channel->nandc.dump_on_failure = 0;
        return hardware_failure;
    }
    return 0;
}

// The NAND interface's inputs and the channel's bank and pad figures, as the pad and bank counts
// stand.
void interface_inputs(nand_dev* channel) {
    // This is run both by step_microcode and by step_part, so the second call sees the bank and
    // pad counts as step_banks left them.
    PAGED_CODE();
    nand_controller_state& c = channel->nandc;
    nand_interface& n = channel->iface;
    const card_mid* mid = channel->card->mid;
    n.pads = c.total_pads;
    n.banks = c.banks;
    n.dies = 1;
    // Each bank counts as one chip, with one die each.
    n.chip_count = c.banks;
    // A group size of 0 is taken as one pad group.
    n.pad_groups = c.group_size != 0 ? c.padded_pads / c.group_size : 1;
    n.page_buffer_bytes = rd(channel, csr_page_buffer);
    n.extended_range_bit = extended_range_bit;
    // A card whose manufacturing data asks for one plane does not try two.
    n.two_planes_allowed = mid->tag4_flag != 0 ? 1 : 0;
    n.synchronous = 1;
    n.clock_programmable = 1;
    n.three_quarter = 1;
    n.microcode_bus = c.microcode;
    n.eq_capable = c.eq_hardware;
    nand_geometry& g = channel->geometry;
    g.banks = c.banks;
    g.data_pads = c.data_pads;
    g.total_pads = c.total_pads;
}

int step_microcode(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    // The interface inputs are filled even when no microcode is booted.
    interface_inputs(channel);
    if (!c.microcode) {
        return 0;
    }
    int rc = microcode_boot(channel);
    if (rc == 0) {
        // ucode_type keeps the interface's microcode flags with the low byte cleared; step_part
        // compares it with the image the part wants.
        c.ucode_type = channel->iface.ucode_flags & ~0xFFu;
    }
    return rc;
}

int step_banks(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    ULONG found = 0;
    int rc = nand_banks_init(channel, &found);
    if (rc != 0) {
        return rc;
    }
    c.banks = found;
    // With 29 data pads and 1 parity pad out of 30: 29 x 55 / 100 + 1 = 16, and 30 / 2 + 1 = 16,
    // so at least 16 working pads are needed, 15 of them data pads.
    ULONG by_share = c.data_pads * 55 / 100 + c.parity_pads;
    ULONG by_half = c.total_pads / 2 + 1;
    c.min_working_pads = by_share > by_half ? by_share : by_half;
    c.min_working_data = c.min_working_pads - c.parity_pads;
    const card_mid* mid = channel->card->mid;
    // A MID pad count of 0 skips this check.
    if (mid->pad_count != 0 && mid->pad_count != c.total_pads) {
        mid_invalid(channel);
        return hardware_failure;
    }
    // The scan may have reduced total_pads to the pads that answered, so the register is written
    // again.
    wr(channel, csr_total_pads, c.total_pads);
    c.flags &= ~NANDC_PADS_SETTLING;
    return 0;
}

// The channel's pads in use: every pad that answered, in each plane of each bank.
void fill_pad_mask(nand_dev* channel, ULONG present) {
    // A pad's bit index is unit x pads + pad. With 2 banks, 2 planes and 30 pads, a pad 5 that
    // answered sets bits 5, 35, 65 and 95; bits past the map are dropped.
    PAGED_CODE();
    nand_geometry& g = channel->geometry;
    RtlZeroMemory(g.pad_mask, sizeof g.pad_mask);
    ULONG planes = channel->iface.planes == 2 ? 2 : 1;
    ULONG pads = channel->nandc.total_pads;
    for (ULONG unit = 0; unit < g.banks * planes; unit++) {
        for (ULONG pad = 0; pad < pads; pad++) {
            ULONG bit = unit * pads + pad;
            if ((present >> pad & 1) != 0 && bit < NAND_PAD_MAP_WORDS * 32) {
                g.pad_mask[bit / 32] |= 1u << (bit % 32);
            }
        }
    }
}

int step_part(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    nand_interface& n = channel->iface;
    interface_inputs(channel);
    // Only a negative result stops the step.
    int rc = sni_calibration_check(channel);
    if (rc < 0) {
        return rc;
    }
    // The mask is filled again after the part set-up so that it follows iface.planes as that
    // set-up leaves it.
    fill_pad_mask(channel, c.pads_present);
    nand_timing_defaults(channel);
    rc = nand_part_setup(channel, c.nand_id);
    if (rc != 0) {
        return rc;
    }
    nand_timing_program(channel);
    kpav_udelay(1000);
    fill_pad_mask(channel, c.pads_present);
    if (!c.microcode) {
        return 0;
    }
    // The part's interface kind may want the other microcode image.
    ULONG wanted = n.interface_kind == NAND_KIND_OWN_DDR ? NCE_TYPE_OWN : NCE_TYPE_ONFI;
    if (wanted != c.ucode_type) {
        rc = microcode_boot(channel);
        if (rc != 0) {
            return rc;
        }
        c.ucode_type = n.ucode_flags & ~0xFFu;
    }
    // Any nonzero result from the bank interface set-up becomes hardware_failure.
    if (nand_bank_interface_setup(channel, low_mask(c.banks)) != 0) {
        return hardware_failure;
    }
    return 0;
}

int step_bank_count(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    const card_mid* mid = channel->card->mid;
    const char* name = name_of(channel);
    if (c.banks == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to successfully initialize any banks\n", name);
        return hardware_failure;
    }
    // A nonzero tag 26 must equal the banks configured in csr_banks.
    if (mid->tag26 != 0 && mid->tag26 != c.banks_configured) {
        mid_invalid(channel);
        return hardware_failure;
    }
    // Every bank position holds one die here: the banks found are the banks, within those
    // present.
    ULONG banks = c.banks < c.banks_present ? c.banks : c.banks_present;
    if (mid->bank_limit != 0) {
        if (banks >= mid->bank_limit) {
            if (c.banks_present > mid->bank_limit) {
                kpav_print(KPAV_CLASS_NORMAL, "%s: Limiting to %d banks\n", name, (int)mid->bank_limit);
            }
            banks = mid->bank_limit;
        } else {
            mid_invalid(channel);
            return hardware_failure;
        }
    }
    // The final count goes to the controller state, the geometry and the interface alike.
    c.banks = banks;
    c.bank_mask = low_mask(banks);
    channel->geometry.banks = banks;
    channel->iface.banks = banks;
    channel->iface.chip_count = banks;
    return 0;
}

int step_configuration(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    const card_mid* mid = channel->card->mid;
    if (channel->cq_count > 1) {
        wr(channel, csr_channel_enable, 3);
        kpav_print(KPAV_CLASS_NORMAL, "%s: Multiple queues enabled\n", name_of(channel));
    }
    wr(channel, csr_bank_mask, c.bank_mask);
    if (mid->tag31_flag == 0) {
        c.config_word |= config_bit13;
    }
    // With 8 banks and 4 configured, the timing select is 1 and bits 5-9 of config_word become 1
    // (0x20); otherwise they become 0.
    c.timing_select = c.banks > c.banks_configured ? 1 : 0;
    c.config_word = (c.config_word & ~(0x1Fu << 5)) | c.timing_select << 5;
    if (!c.microcode) {
        wr(channel, csr_config, c.config_word);
        return 0;
    }
    const nand_interface& n = channel->iface;
    // Microcode controllers get the select, banks, two-plane state and pad groups through the
    // management interface, then a calibration.
    int rc = nand_set_bank_config(channel, c.timing_select, c.banks, n.planes == 2, n.pad_groups);
    if (rc != 0) {
        return rc;
    }
    return nand_mgmt_calibrate(channel);
}

// Returns the smallest exponent whose power of two reaches v, capped at 31: 8 gives 3, 5 gives 3,
// and 1 or 0 gives 0.
ULONG log2_of(ULONG v) {
    ULONG bits = 0;
    while ((1u << bits) < v && bits < 31) {
        bits++;
    }
    return bits;
}

// The channel's geometry as the pipeline and the store read it.
void fill_geometry(nand_dev* channel) {
    PAGED_CODE();
    const nand_controller_state& c = channel->nandc;
    const nand_interface& n = channel->iface;
    const card_mid* mid = channel->card->mid;
    nand_geometry& g = channel->geometry;
    g.pads = c.banks;  // one page group (segment) of a row per bank
    g.banks = c.banks;
    g.planes = n.planes;
    g.page_size = n.page_data;
    g.rows_per_eb = n.pages_per_block;
    g.stripe_bytes = stripe_bytes;
    g.eb_count = c.block_count;
    // For example, 256 pages x 4 codewords x 29 data pads x 2 planes x 4 banks give 237568 packets
    // per erase block.
    g.packets_per_eb = n.pages_per_block * n.ecc_codewords * c.data_pads * n.planes * c.banks;
    ULONG sector = mid->sector_size != 0 ? mid->sector_size : default_sector;
    g.packet_geometry_a = 0;
    // A 512-byte sector gives 512 | 520 << 16 = 0x02080200: the sector, and the sector with its
    // header.
    g.packet_geometry_b = sector | (sector + packet_overhead) << 16;
    g.first_block_offset = c.block_base;
    g.page_bits = n.page_bits;
    g.block_bits = n.block_bits;
    g.column_shift = 0;
    g.lun_boundary = c.banks;  // one die per bank position: no bank carries the LUN bit
    // The LUN bit sits just above the page and block bits; 8 page bits and 11 block bits put it at
    // 1 << 19.
    g.lun_bit = 1u << (n.page_bits + n.block_bits);
    g.column_unit = column_unit;
    g.randomizer_unit = randomizer_unit;
    g.plain_units = plain_units;
    g.randomizer_off = channel->ecc_bypass;
    g.erase_mode = n.planes > 1 ? 1 : 0;
    g.sequence_slots = (UCHAR)c.banks;
    g.part.read_operation = read_operation;
    g.part.sample_operation = sample_operation;
    g.data_pads = c.data_pads;
    g.total_pads = c.total_pads;
    g.ecc_chunk_size = n.ecc_data;
    g.ecc_chunk_size_raw = n.ecc_codeword;
    g.ecc_hw_correction = n.ecc_field;
    // The banks' bad-pad masks are sent once the start has read the erase-block map.
    channel->bad_pad_step = 1;
}

int step_packet_geometry(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    const nand_interface& n = channel->iface;
    const card_mid* mid = channel->card->mid;
    const char* name = name_of(channel);
    int rc = nand_set_packet_geometry(channel);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Unable to configure ECC (%d)\n", name, rc);
        return rc;
    }
    // For example, 256 pages per block with a geometry value of 64 give 4, so each count
    // register's low half becomes 3 and its high half is kept.
    ULONG per_value = c.geometry_value != 0 ? n.pages_per_block / c.geometry_value : 0;
    for (ULONG i = 0; i < 2; i++) {
        wr(channel, csr_page_count_zero[i], 0);
        ULONG word = rd(channel, csr_page_count[i]);
        wr(channel, csr_page_count[i], (word & 0xFFFF0000u) | ((per_value - 1) & 0xFFFF));
    }
    // A tag 4 of 2 (not given) skips this check. A tag of 1 needs two planes; any other value
    // needs one, and tag 0 with two planes prints "Failed to disable".
    if (mid->tag4_flag != 2 && (mid->tag4_flag == 1) != (n.planes == 2)) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to %sable two plane mode\n", name, mid->tag4_flag == 1 ? "en" : "dis");
        return dual_plane_failed;
    }
    // Six banks fail this check, since 6 & 5 = 4; step_bank_count has already rejected a count of
    // 0.
    if ((c.banks & (c.banks - 1)) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Number of banks %d is not an exact power of 2\n", name, (int)c.banks);
        return -KPAV_EINVAL;
    }
    // This sets block_base and block_count, which the unit count and fill_geometry rely on.
    rc = nand_block_range_check(channel, mid);
    if (rc != 0) {
        return rc;
    }
    // Each of the three reserves from nand_set_packet_geometry is scaled by the block-and-bank
    // units.
    c.units = c.block_count * c.banks;
    for (ULONG i = 0; i < 3; i++) {
        c.reserve_total[i] = c.reserve[i] * c.units;
    }
    c.bank_bits = log2_of(c.banks);
    fill_geometry(channel);
    return 0;
}

// The equalization registers: the feature word with bit 17 cleared and the family's levels per
// word in bits 24-27; the three read-level command words; the byte field, count and value mask.
ULONG eq_control_word(const nand_dev* channel) {
    // For example, an rl_feature of 0x0F020001 with 3 levels gives 0x03000001. With no read-level
    // data the level count is 0.
    const nand_interface& n = channel->iface;
    ULONG levels = channel->readlevel != nullptr ? channel->readlevel->level_count : 0;
    return (n.rl_feature & ~(1u << 17) & ~(0xFu << 24)) | (levels & 0xF) << 24;
}

int step_read_levels(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    const nand_controller_state& c = channel->nandc;
    const nand_interface& n = channel->iface;
    const char* name = name_of(channel);
    // A set-up failure ends the step even without equalization hardware; the missing-data check
    // applies only when that hardware is present.
    if (readlevel_setup(channel) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Equalization parameter initialization failed.  Entering minimal mode.\n",
                   name);
        return hardware_failure;
    }
    if (!c.eq_hardware) {
        return 0;
    }
    if (channel->readlevel == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Required equalization parameter data not present. Entering minimal mode.\n",
                   name);
        return hardware_failure;
    }
    ULONG control = eq_control_word(channel);
    wr(channel, csr_eq_control, control);
    for (ULONG i = 0; i < 3; i++) {
        wr(channel, csr_eq_words + 4 * i, n.rl_words[i]);
    }
    // The read-level byte goes in bits 0-7, the count in bits 8-15 and the value mask in bits
    // 16-23.
    wr(channel, csr_eq_fields, n.rl_byte | (n.rl_count & 0xFF) << 8 | (n.rl_mask & 0xFF) << 16);
    if (c.microcode) {
        // Training runs per bank with the same control word, and only on microcode controllers.
        for (ULONG bank = 0; bank < c.banks; bank++) {
            if (nand_eq_training(channel, bank, control) != 0) {
                kpav_print(KPAV_CLASS_NORMAL, "%s: Equalization initialization failure\n", name);
                return hardware_failure;
            }
        }
    }
    return 0;
}

// This is the table's only undo; kpav_steps_undo calls it on re-initialisation and on free.
void undo_read_levels(void* context) {
    PAGED_CODE();
    readlevel_free((nand_dev*)context);
}

int step_figures(void* context) {
    PAGED_CODE();
    auto* channel = (nand_dev*)context;
    nand_controller_state& c = channel->nandc;
    const nand_interface& n = channel->iface;
    ULONG packet = n.ecc_data;
    if (c.page_spare_figure != 0 && packet != 0) {
        c.packet_time = packet_time_ns;
        // The arithmetic is 64-bit; a spare figure of 200 and a 4096-byte packet give 200000000 /
        // 32768 = 6103.
        c.throughput = (ULONG)((ULONG64)c.page_spare_figure * 1000000 / ((ULONG64)packet * 8));
    }
    // The pages of the 0x1240 count, in whole packets.
    ULONG64 bytes = (ULONG64)c.count_1240 * n.page_data;
    // Rounded up to whole packets: a count of 4 with 16384-byte pages and 4096-byte packets gives
    // 16.
    c.figure_1398 = packet != 0 ? (ULONG)((bytes + packet - 1) / packet) : 0;
    wr(channel, csr_figure_1398, c.figure_1398);
    // The figure is written before this check, so it stays in place on this failure.
    if ((c.cap_b & cap_b_unsupported) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Unsupported Firmware Found. Entering minimal mode.\n", name_of(channel));
        return firmware_unsupported;
    }
    return 0;
}

// kpav_steps_run works through the table in order, and each step relies on what earlier ones set:
// the pad and bank figures before the scan, the scan before the part set-up, the final bank count
// before the configuration, and the block range before the geometry.
const kpav_step init_steps[] = {
    {"registers", step_registers, nullptr},
    {"power good", step_power_good, nullptr},
    {"channel enable", step_channel_enable, nullptr},
    {"power-cut flush", step_powercut_flush, nullptr},
    {"fixed registers", step_fixed_registers, nullptr},
    {"capabilities and pads", step_capabilities, nullptr},
    {"NAND clock", step_nand_clock, nullptr},
    {"microcode", step_microcode, nullptr},
    {"banks", step_banks, nullptr},
    {"part", step_part, nullptr},
    {"bank count", step_bank_count, nullptr},
    {"configuration", step_configuration, nullptr},
    {"packet geometry", step_packet_geometry, nullptr},
    {"read levels", step_read_levels, undo_read_levels},
    {"figures", step_figures, nullptr},
};

}  // namespace

// ---- The bank scan

LONG nand_bank_canonical(const nand_bank_record* bank, ULONG n) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Only pads that both answered and report usable can be chosen.
    ULONG candidates = bank->answered & bank->usable;
    n = n < NAND_SCAN_PADS ? n : NAND_SCAN_PADS;
    // Stopping at p + 4 < n ensures at least four later pads remain; with n = 30 the last
    // candidate is pad 25.
    for (ULONG p = 0; p + 4 < n; p++) {
        if ((candidates >> p & 1) == 0) {
            continue;
        }
        // Each candidate counts the later pads that share its identity on its own.
        ULONG agree = 0;
        for (ULONG q = p + 1; q < n; q++) {
            if ((candidates >> q & 1) != 0 && id_agreement(bank, p, q) >= id_agree) {
                agree++;
            }
        }
        // The first candidate that four later candidates agree with in at least id_agree ID bytes
        // becomes the canonical pad; without one the result is -1.
        if (agree >= 4) {
            return (LONG)p;
        }
    }
    return -1;
}

void nand_banks_reset_identify(nand_dev* channel, nand_bank_scan* scan) {
    PAGED_CODE();
    for (ULONG bank = 0; bank < NAND_SCAN_BANKS; bank++) {
        if ((scan->scan_banks >> bank & 1) == 0) {
            continue;
        }
        nand_bank_record* record = &scan->banks[bank];
        record->canonical = -1;
        // A failed reset is only left out of reset_banks; the ID and status are still read.
        if (nand_bank_reset(channel, bank, reset_wait_us) == 0) {
            scan->reset_banks |= 1u << bank;
        }
        nand_read_id(channel, bank, NAND_SCAN_PADS, &record->id[0][0]);
        UCHAR status[NAND_SCAN_PADS] = {};
        nand_read_status(channel, bank, NAND_SCAN_PADS, status);
        for (ULONG pad = 0; pad < NAND_SCAN_PADS; pad++) {
            if (status[pad] == 0) {
                continue;  // no die
            }
            record->answered |= 1u << pad;
            // Bit 7 of the status marks a usable die; a die that answers without it counts as
            // write-protected.
            if ((status[pad] & 0x80) != 0) {
                record->usable |= 1u << pad;
            } else {
                scan->write_protected |= 1u << pad;
            }
        }
        scan->present |= record->answered;
        if (record->answered != 0) {
            scan->answered_banks |= 1u << bank;
            // This ends as the highest answering bank plus one. With banks 0 and 2 answering it is
            // 3 against a popcount of 2, and nand_banks_init reports that not all banks
            // initialised.
            scan->banks_initialised = bank + 1;
        }
    }
    scan->pads_initialised = highest_bit_plus_one(scan->present);
    scan->canonical = -1;
    scan->canonical_bank = -1;
    for (ULONG bank = 0; bank < NAND_SCAN_BANKS; bank++) {
        nand_bank_record* record = &scan->banks[bank];
        if ((scan->answered_banks >> bank & 1) == 0) {
            continue;
        }
        record->canonical = nand_bank_canonical(record, scan->pads_initialised);
        if (record->canonical < 0) {
            continue;
        }
        // The canonical pad matches itself, so it is always among its bank's matching pads.
        for (ULONG pad = 0; pad < scan->pads_initialised; pad++) {
            if ((record->answered >> pad & 1) != 0 && id_agreement(record, (ULONG)record->canonical, pad) >= id_agree) {
                record->matching |= 1u << pad;
            }
        }
        scan->matching |= record->matching;
        // The lowest bank that found one names the card's identity.
        if (scan->canonical < 0) {
            scan->canonical = record->canonical;
            scan->canonical_bank = (LONG)bank;
            for (ULONG k = 0; k < NAND_ID_BYTES; k++) {
                scan->nand_id[k] = record->id[k][record->canonical];
            }
        }
    }
    // The mismatch marking runs after the card's identity has been chosen from the lowest bank
    // that has one.
    nand_mark_pad_mismatches(channel, scan, scan->banks_initialised);
    for (ULONG bank = 0; bank < NAND_SCAN_BANKS; bank++) {
        bool scanned = (scan->scan_banks >> bank & 1) != 0;
        // Only scanned banks whose reset failed and that had no answering pad are reported.
        if (scanned && (scan->reset_banks >> bank & 1) == 0 && scan->banks[bank].answered == 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Physical bank %u absent: reset failed.\n", name_of(channel), bank);
        }
    }
}

void nand_mark_pad_mismatches(nand_dev* channel, const nand_bank_scan* scan, ULONG banks) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Without a canonical identity no pad is marked.
    if (scan->canonical < 0) {
        return;
    }
    ULONG pads = channel->nandc.total_pads < NAND_SCAN_PADS ? channel->nandc.total_pads : NAND_SCAN_PADS;
    banks = banks < NAND_SCAN_BANKS ? banks : NAND_SCAN_BANKS;
    for (ULONG bank = 0; bank < banks; bank++) {
        for (ULONG k = 0; k < id_agree; k++) {
            for (ULONG pad = 0; pad < pads; pad++) {
                if (scan->banks[bank].id[k][pad] != scan->nand_id[k]) {
                    // Pads are clamped to NAND_SCAN_PADS, and each bank takes a run of pads bits;
                    // a pad is marked if any of its first id_agree bytes differs from the card's
                    // ID.
                    ULONG bit = bank * pads + pad;
                    channel->nandc.pad_mismatch[bit / 32] |= 1u << (bit % 32);
                }
            }
        }
    }
}

int nand_banks_init(nand_dev* channel, ULONG* out_banks) {
    PAGED_CODE();
    nand_controller_state& c = channel->nandc;
    const char* name = name_of(channel);
    *out_banks = 0;
    // The scan record is zeroed on allocation and freed on every path once the checks are done.
    auto* scan = (nand_bank_scan*)kpav_zalloc(sizeof(nand_bank_scan), KPAV_TAG_MAL);
    if (scan == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Inadequate memory.\n", name);
        return -KPAV_ENOMEM;
    }
    c.config_word |= config_scan;
    if (!c.microcode) {
        wr(channel, csr_config, c.config_word);
    }
    scan->scan_banks = c.bank_mask;
    nand_banks_reset_identify(channel, scan);
    // The scan's bits are the scan's only.
    c.config_word &= ~config_scan;
    if (!c.microcode) {
        wr(channel, csr_config, c.config_word);
    }
    int rc = 0;
    const card_mid* mid = channel->card->mid;
    // The checks run in order and the first that fails sets rc; none of the later ones run.
    if (scan->banks_initialised == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to successfully initialize any banks\n", name);
        rc = hardware_failure;
    } else if (popcount(scan->answered_banks) != scan->banks_initialised) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Not all banks initialized\n", name);
        rc = hardware_failure;
    } else if (scan->present == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to successfully initialize any pads\n", name);
        rc = hardware_failure;
    } else if ((scan->write_protected & scan->matching) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Some pads are write protected:\n", name);
        ULONG last = highest_bit_plus_one(scan->present);
        for (ULONG pad = 0; pad < last; pad++) {
            if ((scan->write_protected & scan->matching) >> pad & 1) {
                kpav_print(KPAV_CLASS_NORMAL, "%s:   pad %d is write protected\n", name, (int)pad);
            }
        }
        rc = hardware_failure;
    } else if (scan->canonical < 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: could not find canonical value across %d pads\n", name,
                   (int)scan->pads_initialised);
        rc = hardware_failure;
    } else if (mid->nand_id_count != 0 &&
               RtlCompareMemory(mid->nand_id, scan->nand_id, mid->nand_id_count) != mid->nand_id_count) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Internal configuration inconsistency (NAND ID).\n", name);
        rc = hardware_failure;
    }
    if (rc == 0) {
        RtlCopyMemory(c.nand_id, scan->nand_id, sizeof c.nand_id);
        // For example, 30 total pads with 28 answering leaves 28 total pads, and 27 data pads drop
        // to 25.
        if (scan->pads_initialised < c.total_pads) {
            ULONG fewer = c.total_pads - scan->pads_initialised;
            c.total_pads = scan->pads_initialised;
            c.data_pads = c.data_pads > fewer ? c.data_pads - fewer : 0;
        }
        // The pads that answered, by pad group for the part's vendor check.
        c.pads_present = scan->present & low_mask(c.total_pads);
        nand_interface& n = channel->iface;
        // For example, 28 pads in groups of 10 make 3 groups, and group 2 keeps the present bits
        // under 0x3FF << 20.
        ULONG groups = c.group_size != 0 ? (c.total_pads + c.group_size - 1) / c.group_size : 1;
        for (ULONG group = 0; group < groups && group < ARRAYSIZE(n.pad_masks); group++) {
            n.pad_masks[group] = c.pads_present & (low_mask(c.group_size) << (group * c.group_size));
        }
        *out_banks = scan->banks_initialised;
    }
    kpav_free(scan, KPAV_TAG_MAL);
    return rc;
}

// ---- Packets, block range, power-cut flush

int nand_set_packet_geometry(nand_dev* channel) {
    PAGED_CODE();
    nand_controller_state& c = channel->nandc;
    nand_interface& n = channel->iface;
    // An interface with no codeword groups is given one before the ECC set-up runs.
    if (n.codeword_groups == 0) {
        n.codeword_groups = 1;
    }
    int rc = ecc_geometry_setup(channel);
    if (rc != 0) {
        return rc;
    }
    // A packet is one ECC codeword: its data bytes, and the codewords of a page and of a block.
    ULONG packet = n.ecc_data;
    ULONG per_page = n.ecc_codewords;
    ULONG used = per_page * n.ecc_codeword;
    // For example, a 18336-byte raw page holding 4 codewords of 4560 bytes leaves 96; the figure
    // is capped at 255 to fit bits 16-23 of csr_ecc_control.
    c.page_spare_figure = n.page_total > used ? n.page_total - used : 0;
    if (c.page_spare_figure > 0xFF) {
        c.page_spare_figure = 0xFF;
    }
    wr(channel, csr_packet_bytes, packet * per_page);
    wr(channel, csr_packet_count, n.pages_per_block * per_page);
    wr(channel, csr_packet_end, 0xFFFFFFFF);
    wr(channel, csr_ecc_config, rd(channel, csr_ecc_config) | 0x50);
    wr(channel, csr_ecc_control, (rd(channel, csr_ecc_control) & ~0x00FF0000u) | c.page_spare_figure << 16);

    // The shares of the data pads and of the parity pads, in whole pages that are whole packets
    // too, and the overhead of the packets' headers beside them.
    ULONG page = n.page_data;
    auto share = [&](ULONG pads) -> ULONG64 {
        if (page == 0 || packet == 0) {
            return 0;
        }
        // The start is rounded down to whole pages, then stepped down a page at a time until it is
        // also whole packets. For example, 29 pads x 1024 blocks x 4 banks = 118784 rounds to
        // 114688 with 16384-byte pages, which 4096 divides. A result below one page gives 0.
        ULONG64 start = (ULONG64)pads * n.blocks_per_group * c.banks / page * page;
        for (ULONG64 v = start; v >= page; v -= page) {
            if (v % packet == 0) {
                return v;
            }
        }
        return 0;
    };
    c.reserve[0] = share(c.data_pads);
    c.reserve[1] = share(c.parity_pads);
    // This is one header of packet_overhead bytes for each packet in the two shares.
    c.reserve[2] = packet != 0 ? (c.reserve[0] + c.reserve[1]) / packet * packet_overhead : 0;
    return 0;
}

int nand_block_range_check(nand_dev* channel, const card_mid* mid) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_controller_state& c = channel->nandc;
    const char* name = name_of(channel);
    ULONG blocks = channel->iface.blocks_per_group;
    ULONG base = mid->reduced_base;
    // A base equal to the block count is rejected as well.
    if (base >= blocks) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Block range base too high (%u > %u)\n", name, base, blocks);
        return -KPAV_EINVAL;
    }
    // A count of 0xFFFF (no reduced range) clamps to the blocks past the base. With 2048 blocks,
    // base 0 gives 2048; base 2040 leaves 8, below min_blocks.
    ULONG count = mid->reduced_count < blocks - base ? mid->reduced_count : blocks - base;
    if (count < min_blocks) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Block range num %u less than minimum (%u)\n", name, count, min_blocks);
        return -KPAV_EINVAL;
    }
    c.block_base = base;
    c.block_count = count;
    return 0;
}

void powercut_flush_report(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const card_mid* mid = channel->card->mid;
    // With no MID the level is 0, so power-cut flush is reported as not supported.
    ULONG level = mid != nullptr ? mid->powercut_level : 0;
    bool supported = level != 0;
    bool enabled = level == 2;
    if (level == 1) {
        ULONG code = rd(channel, csr_capacitor) & 0xFFFF;
        enabled = code >= capacitor_low && code <= capacitor_high;
    }
    channel->powercut_flush_supported = supported ? 1 : 0;
    channel->powercut_flush_enabled = enabled ? 1 : 0;
    // The flush is enabled only when the channel's start arms it (channel_arm_power_loss_flush),
    // which it does when the set-up asked for it; this set-up does not ask (see the README), so
    // the line says what the card could do and that the driver did not turn it on.
    bool armed = enabled && channel->controller_flush_writes != 0;
    kpav_print(KPAV_CLASS_NORMAL, "%s: Powercut flush: %s and %s.\n", name_of(channel),
               supported ? "Supported" : "Not supported", armed ? "Enabled" : "Not enabled");
}

// ---- The whole

int nand_controller_init(nand_dev* channel) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    // All three of the card, its CSR window and its MID must exist before any step runs.
    if (card == nullptr || card->csr == nullptr || card->mid == nullptr) {
        return -KPAV_ENODEV;
    }
    // A re-initialisation starts from nothing.
    kpav_steps_undo(&channel->nandc.run, channel);
    kpav_step_run run = channel->nandc.run;
    RtlZeroMemory(&channel->nandc, sizeof channel->nandc);
    channel->nandc.run = run;
    RtlZeroMemory(&channel->iface, sizeof channel->iface);
    RtlZeroMemory(&channel->geometry, sizeof channel->geometry);
    int rc = kpav_steps_run(&channel->nandc.run, init_steps, ARRAYSIZE(init_steps), channel, nullptr);
    // dump_on_failure is set by step_powercut_flush and cleared by the pad-limit and NAND clock
    // failures, so only failures after the flush step that keep it set request a dump.
    if (rc != 0 && channel->nandc.dump_on_failure) {
        // One dump: none while another is being taken.
        if ((ReadNoFence(&card->dump_state) & (1 << PAV_DUMP_IN_PROGRESS_BIT)) == 0) {
            csr_dump_request(card, 1, nullptr, 1);
        }
    }
    return rc;
}

void nand_controller_free(nand_dev* channel) {
    PAGED_CODE();
    // Undoes whatever steps the last run completed.
    kpav_steps_undo(&channel->nandc.run, channel);
}

void nand_store_geometry(const nand_dev* channel, store_geometry* out) {
    PAGED_CODE();
    const nand_controller_state& c = channel->nandc;
    const nand_interface& n = channel->iface;
    const nand_geometry& g = channel->geometry;
    const pipeline_device* card = channel->card;
    const card_mid* mid = card->mid;
    store_geometry& s = *out;
    // The output is value-initialised first, so every field not set below stays zero.
    s = store_geometry{};
    s.eb_count = g.eb_count;
    s.planes = g.planes;
    s.banks = g.banks;
    s.data_pads = c.data_pads;
    s.total_pads = c.total_pads;
    // One segment per row per bank.
    s.segments_per_eb = g.rows_per_eb * g.banks;
    s.page_size = n.page_data;
    s.raw_page_size = n.page_total;
    s.codeword_raw = n.ecc_codeword;
    s.ecc_chunk_size = n.ecc_data;
    s.packet_size = n.ecc_data;
    s.packet_size_raw = n.ecc_codeword;
    s.alignment = column_unit;
    s.min_usable_pads = c.min_working_data;
    s.reserve_share = reserve_share;
    s.fill_rows = fill_rows;
    s.identity_word = (ULONG)card->card_key;
    s.parity_pad = c.parity_pads != 0 ? 1 : 0;
    s.erased_state = 1;
    s.randomizer_off = channel->ecc_bypass;
    s.default_sector_size = (USHORT)(mid != nullptr && mid->sector_size != 0 ? mid->sector_size : default_sector);
    s.packet_overhead = packet_overhead;
    // For example, 4 banks x 29 data pads x 2 planes give 232 pages per row.
    s.pages_per_row = g.banks * c.data_pads * g.planes;
    // What a block holds with every data pad usable: a page carries whole codewords of data,
    // which may come to more than its main area, as the erase-block information counts them. The
    // log's packets per LEB follow from it, and no LEB may hold more.
    ULONG page_holds = s.codeword_raw != 0 ? s.raw_page_size / s.codeword_raw * s.ecc_chunk_size : s.page_size;
    // For example, a 18336-byte raw page with 4560-byte codewords holds 4 x 4096 = 16384 data
    // bytes; 256 rows x 232 pages x 16384 give 973078528 bytes.
    s.eb_bytes = (ULONG64)g.rows_per_eb * s.pages_per_row * page_holds;
    for (ULONG i = 0; i < 4; i++) {
        s.tuning[i] = card->reserve[i];
    }
    s.capacity_limits[0] = mid != nullptr ? mid->default_capacity_mb : 0;
    s.capacity_limits[1] = mid != nullptr ? mid->max_capacity_mb : 0;
    s.preallocate = card->preallocate_listed != 0 ? 1 : 0;
}

int nand_ebinfo_init(nand_dev* channel) {
    PAGED_CODE();
    store_geometry s;
    nand_store_geometry(channel, &s);
    int rc = ebinfo_init(channel, &s);
    if (rc != 0) {
        return rc;
    }
    // Every erase block's information is reset after ebinfo_init; block numbers are cast to
    // USHORT.
    for (ULONG eb = 0; eb < s.eb_count; eb++) {
        ebinfo_reset_eb(channel, (USHORT)eb);
    }
    rc = mel_create(channel);
    // If the erase-map log cannot be created, the erase-block information is torn down again.
    if (rc != 0) {
        ebinfo_exit(channel);
    }
    return rc;
}
