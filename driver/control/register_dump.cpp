/*
 * Writes a readout of one card's controller state through a csr_dump_printer, with the card's name
 * on every line. dump_controller_registers walks a fixed sequence of sections: the PCIe link word,
 * MSI and power, tables of named CSRs, per-bank status, address queues, SNI, raw register blocks,
 * the host command and completion rings, and the DMA engines. dump_microcode starts a microcode
 * trace session and drains its records under one time and poll budget. dump_status_fifo pops the
 * status FIFO entry by entry, and the two PCIe functions read configuration space. The section
 * helpers share the card's mapped windows and check the ones that may be null before reading
 * through them.
 */
#include "driver/control/register_dump.h"

#include "driver/card/csr_dump.h"
#include "driver/card/hw_reset.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_timing.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/pci.h"
#include "driver/platform/pci_dev.h"
#include "driver/platform/time.h"

namespace {

// The most status FIFO entries dump_status_fifo reads. A FIFO whose empty bit never sets therefore
// ends the loop with a message instead of holding it forever.
constexpr ULONG fifo_entry_limit = 4096;
// The trace readout gives up after 2 s, or after this many register polls when time does not
// move (at a crash the tick count stands still).
constexpr ULONG64 trace_limit_us = 2000000;
constexpr ULONG trace_poll_limit = 1000000;

// A register shown by name with its raw value: the sections whose fields are the controller's
// own layout.
struct named_register {
    // The label printed before the value; offset is a byte offset into the CSR space, read with
    // reg at print time.
    const char* name;
    ULONG offset;
};

// Returns bits low through high of value, inclusive. A 32-bit width is special-cased because
// shifting 1u by 32 is undefined in C++. Example: bits(0x12345678, 8, 15) shifts to 0x123456 and
// masks with 0xFF, giving 0x56; bits(v, 0, 31) returns v unchanged.
ULONG bits(ULONG value, ULONG low, ULONG high) {
    ULONG width = high - low + 1;
    return width >= 32 ? value >> low : (value >> low) & ((1u << width) - 1);
}

ULONG bit(ULONG value, ULONG n) {
    return (value >> n) & 1;
}

// Reads through card->csr with no null check of its own. The entry points that reach it first
// reject a card whose csr is null (bus_lost, or dump_status_fifo's own test).
ULONG reg(pipeline_device* card, ULONG offset) {
    return csr_read(card->csr, offset);
}

// A register of the per-queue window of hardware queue q.
ULONG queue_reg(pipeline_device* card, ULONG q, ULONG offset) {
    return READ_REGISTER_ULONG(card->cq_windows + (q * 0x200 + offset) / 4);
}

// One line per table entry, in table order. Each value is read as its line is printed, so a
// table's lines are not one snapshot of the card.
void print_named(pipeline_device* card, csr_dump_printer* printer, const named_register* regs, ULONG count) {
    for (ULONG i = 0; i < count; i++) {
        csr_dump_printf(printer, "pavinf %s: %s: 0x%08x\n", pav_card_name(card), regs[i].name,
                        reg(card, regs[i].offset));
    }
}

// Takes the count from the array's type, so a table can gain or lose entries without a separate
// count to keep in step.
template <ULONG N>
void print_named(pipeline_device* card, csr_dump_printer* printer, const named_register (&regs)[N]) {
    print_named(card, printer, regs, N);
}

// Returns 8 only when the channel exists and its geometry reports exactly 8 banks. Any other bank
// count, or no channel at all, gives 4. The per-bank loops use this bound for their 4-byte-stride
// register reads.
ULONG bank_count(pipeline_device* card) {
    return card->nand != nullptr && card->nand->geometry.banks == 8 ? 8 : 4;
}

// Registers all ones while the card should answer: the bus is gone.
bool bus_lost(pipeline_device* card) {
    return card->csr == nullptr || reg(card, 0x120C) == 0xFFFFFFFF;
}

// The word at 0x1400 is read once and every field below is taken from that value, so all six lines
// describe the same moment.
void print_pcie_link(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    ULONG v = reg(card, 0x1400);
    csr_dump_printf(printer,
                    "pavinf %s: PCIE Link: 0x%08x rdst_ep_set %u rdst_app_set %u fatal %u rsv %u poison %u "
                    "flow_ctl %u rx_ovrflow %u\n",
                    name, v, bit(v, 31), bit(v, 30), bit(v, 29), bit(v, 28), bit(v, 27), bit(v, 26), bit(v, 25));
    csr_dump_printf(printer, "pavinf %s: PCIE Link: malform %u ecrc %u unsupport %u\n", name, bit(v, 24), bit(v, 23),
                    bit(v, 22));
    csr_dump_printf(printer,
                    "pavinf %s: PCIE Link: i_state %u leg_assert %u rsrc_rdy_n %u rdst_rdy_n %u rerrfwd_n %u "
                    "rnp_ok_n %u\n",
                    name, bits(v, 0, 3), bit(v, 4), bit(v, 5), bit(v, 6), bit(v, 7), bit(v, 8));
    csr_dump_printf(printer,
                    "pavinf %s: PCIE Link: err_cpl_to_closed_tag %u err_cpl_timeout %u err_tag_active %u "
                    "pcie_interrupt %u lnk_up_n %u\n",
                    name, bit(v, 9), bit(v, 10), bit(v, 11), bit(v, 12), bit(v, 13));
    csr_dump_printf(printer,
                    "pavinf %s: PCIE Link: corr-err %u non-fatal-err %u fatal-err %u unsupp-req-detect %u "
                    "aux-pwr-detect %u trans-pending %u\n",
                    name, bit(v, 14), bit(v, 15), bit(v, 16), bit(v, 17), bit(v, 18), bit(v, 19));
    csr_dump_printf(printer, "pavinf %s: PCIE Link: PCIE link retrain (bar reset) %u MSI mode %u\n", name, bit(v, 21),
                    bit(v, 20));
}

// Per hardware queue, the MSI address high word is at 0x5C of its window, the low word at 0x58 and
// the data at 0x60. With no queue windows mapped only the power lines appear. Powercut and
// brownout are each bit 0 of their own register.
void print_msi_and_power(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    if (card->cq_windows != nullptr) {
        for (ULONG q = 0; q < card->completion_queue_count; q++) {
            csr_dump_printf(printer, "pavinf %s: MSI-%d adr hi: 0x%x adr lo: 0x%x data: 0x%x\n", name, (int)q,
                            queue_reg(card, q, 0x5C), queue_reg(card, q, 0x58), queue_reg(card, q, 0x60));
        }
    }
    csr_dump_printf(printer, "pavinf %s: Powercut %s\n", name, (reg(card, 0x1388) & 1) != 0 ? "enabled" : "disabled");
    csr_dump_printf(printer, "pavinf %s: Brownout %s\n", name, (reg(card, 0x1380) & 1) != 0 ? "enabled" : "disabled");
}

const named_register nand_bus_registers[] = {
    {"bus_status", 0x2200},  {"bus_status0", 0x2204}, {"bus_status1", 0x2208}, {"bus_status2", 0x220C},
    {"bus_status3", 0x2210}, {"Page Buffer Data Count 1", 0x2214}, {"Page Buffer Data Count 2", 0x24D4},
    {"bank_arb_status", 0x24B0}, {"bank_arb_status2", 0x24B4}, {"bank_arb_status3", 0x24B8},
    {"bank_arb_status4", 0x24BC}, {"bank_arb_status5", 0x24C0}, {"bank_arb_status6", 0x24C4},
    {"bank_arb_status7", 0x24C8}, {"bank_arb_status8", 0x24CC}, {"bank_arb_status9", 0x24D0},
};

const named_register timing_registers[] = {{"tPROG", 0x2584}, {"tREAD", 0x2580}, {"tSTAT", 0x2590}};

const named_register configuration_registers[] = {
    {"erase_wait", 0x2630}, {"erase_token", 0x2634}, {"dither_test", 0x128C}, {"config", 0x25D8},
    {"nand_mode", 0x2010},  {"module_present", 0x2038}, {"PW counter", 0x1244},
    {"WQ", 0x4200},         {"WS", 0x4204},         {"DWQ", 0x6080},         {"DWS", 0x6084},
    {"PQ", 0x4090},         {"PS", 0x4094},         {"DPQ", 0x610C},         {"DPS", 0x6110},
    {"AF status0", 0x4100}, {"AF mask status", 0x4104}, {"AF status1", 0x4108}, {"AF status2", 0x410C},
    {"AS status0", 0x6180}, {"AS mask status", 0x6184}, {"AS status1", 0x6188}, {"AS status2", 0x618C},
    {"AS status3", 0x6190}, {"AS status4", 0x6194},
};

// Four passes over the banks, one per register kind, so the output is grouped by kind rather than
// by bank. Each kind has its own base with a 4-byte stride: bank 5's status_st is at 0x2420 + 20 =
// 0x2434.
void print_banks(pipeline_device* card, csr_dump_printer* printer) {
    ULONG banks = bank_count(card);
    for (ULONG b = 0; b < banks; b++) {
        print_bank_status(card, b, reg(card, 0x2400 + 4 * b), printer);
    }
    for (ULONG b = 0; b < banks; b++) {
        print_bank_status_st(card, b, reg(card, 0x2420 + 4 * b), printer);
    }
    for (ULONG b = 0; b < banks; b++) {
        print_bank_status_st2(card, b, reg(card, 0x2440 + 4 * b), printer);
    }
    for (ULONG b = 0; b < banks; b++) {
        print_cmd_fifo_status(card, b, reg(card, 0x2500 + 4 * b), printer);
    }
}

const named_register data_path_registers[] = {
    {"fast_comp", 0x2030}, {"bank_ctrl", 0x25D4}, {"jf status1", 0x2020}, {"jf check", 0x201C},
    {"input_fifo_status", 0x2014}, {"output_fifo_status", 0x2018},
};

// Address queue status packs one byte per bank, four banks per register: banks 0-3 are in 0x24A0
// and banks 4-7 in 0x24A4. Example: bank 6 reads 0x24A4 and shifts by 8 x (6 % 4) = 16, taking
// bits 16-23.
void print_address_queues(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    ULONG banks = bank_count(card);
    for (ULONG b = 0; b < banks; b++) {
        ULONG raw = reg(card, b < 4 ? 0x24A0 : 0x24A4);
        ULONG v = (raw >> (8 * (b % 4))) & 0xFF;
        char shown[24] = "";
        // The whole register word is shown only on the first bank it covers (banks 0 and 4). The
        // other banks keep shown as the empty string.
        if (b % 4 == 0) {
            kpav_snprintf(shown, sizeof shown, " (0x%08x)", raw);
        }
        // Within a bank's byte, bit 0 is empty, bit 1 full and bit 2 pfull, bits 3-4 the underflow
        // count and bits 5-7 the overflow count. The fields are printed in label order, not in bit
        // order.
        csr_dump_printf(printer,
                        "pavinf %s: address queue bank%u status:%s pfull=%u empty=%u full=%u und_cnt=%u ovr_cnt=%u\n",
                        name, b, shown, bit(v, 2), bit(v, 0), bit(v, 1), bits(v, 3, 4), bits(v, 5, 7));
    }
}

const named_register stripe_registers[] = {
    {"sort_on", 0x2050}, {"vstripe size", 0x2048}, {"vstripe no_ecc size", 0x204C}, {"sni_cmd_reg", 0x1238},
};

// The SNI status vectors (a bit per pad) and the calibration value each pad's register holds
// (bits 16 and up of 0x1484 + 4 x pad, 0 to 7), one digit a pad.
constexpr ULONG sni_vectors = 0x1460;
constexpr ULONG sni_calibration = 0x1484;
constexpr ULONG sni_pads_max = 32;

// The five status vectors are consecutive words from 0x1460. The pad count comes from the
// channel's geometry and is capped at sni_pads_max, so values[] cannot be overrun. With no
// channel, no calibration digits are printed.
void print_sni(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    csr_dump_printf(printer, "pavinf %s: SNI fault 0x%08x stuck 0x%08x und 0x%08x ovr 0x%08x empty 0x%08x\n", name,
                    reg(card, sni_vectors), reg(card, sni_vectors + 4), reg(card, sni_vectors + 8),
                    reg(card, sni_vectors + 12), reg(card, sni_vectors + 16));
    ULONG pads = card->nand != nullptr ? card->nand->geometry.total_pads : 0;
    pads = pads < sni_pads_max ? pads : sni_pads_max;
    UCHAR values[sni_pads_max];
    for (ULONG p = 0; p < pads; p++) {
        // The UCHAR cast keeps bits 16-23 of each pad's register.
        values[p] = (UCHAR)(reg(card, sni_calibration + 4 * p) >> 16);
    }
    csr_dump_hex_bytes(printer, values, pads, 0, " %1x", nullptr, "%s: SNI calibration:", name);
}

const named_register unit_registers[] = {
    {"rd_buff_status", 0x6028}, {"vcw_ecc_status", 0x6318}, {"status_bcmd", 0x2180},
    {"adp_strip_status", 0x6180}, {"adp_strip_status1", 0x6184}, {"adp_strip_status2", 0x6188},
    {"adp_fill_status", 0x4100}, {"adp_fill_status1", 0x4104}, {"adp_fill_status2", 0x4108},
    {"adp_fill_status3", 0x410C},
    {"nand mode", 0x2010}, {"bitbang enable", 0x2280}, {"interrupt status", 0x2040},
    {"interrupt masks", 0x2004}, {"interrupt misc masks", 0x2008},
};

// Register blocks shown as rows of dwords.
void print_block(pipeline_device* card, csr_dump_printer* printer, const char* label, ULONG first, ULONG count) {
    // Count is cut to 32 both for the reads and for the print, so a larger request shows only its
    // first 32 words and never overruns values.
    ULONG values[32];
    for (ULONG i = 0; i < count && i < 32; i++) {
        values[i] = reg(card, first + 4 * i);
    }
    csr_dump_hex_dwords(printer, values, count < 32 ? count : 32, 8, " %08x", " [%2u]", "%s: %s", pav_card_name(card),
                        label);
}

// A register of the command-side engine window (BAR 0).
ULONG engine_reg(pipeline_device* card, ULONG offset) {
    return READ_REGISTER_ULONG(card->bar + offset / 4);
}

// The heading is printed even when no queue windows are mapped; the section then ends with no
// queue lines.
void print_hw_queues(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    csr_dump_printf(printer, "pavinf %s: CMD/CMPL queues\n", name);
    if (card->cq_windows == nullptr) {
        return;
    }
    for (ULONG q = 0; q < card->completion_queue_count; q++) {
        csr_dump_printf(printer,
                        "pavinf %s: HW Queue %u: dma common status 0x%08x version 0x%08x data status 0x%08x "
                        "cmd_pio 0x%08x\n",
                        name, q, queue_reg(card, q, 0x0), queue_reg(card, q, 0x4), queue_reg(card, q, 0xC),
                        queue_reg(card, q, 0x90));
    }
}

// The command-side engine's command queue, and the host ring it fetches from.
void print_command_queue(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    if (card->bar != nullptr) {
        // The credit word: the doorbells held in bits 0-9, the ring count from bit 13 (bits 10-12 are
        // not part of it).
        ULONG fifo = engine_reg(card, 0x148);
        // The current pointer is printed as 0x124 followed by 0x120, so 0x124 supplies the high 32
        // bits and 0x120 the low 32 bits.
        csr_dump_printf(printer,
                        "pavinf %s: CMD queue: completion count %u fifo wd count %u ring buffer free count %u "
                        "count_0 %u overflow count %u current ptr 0x%08x%08x\n",
                        name, engine_reg(card, 0x114), bits(fifo, 0, 9), bits(fifo, 13, 31), engine_reg(card, 0x10C),
                        engine_reg(card, 0x108), engine_reg(card, 0x124), engine_reg(card, 0x120));
        csr_dump_printf(printer,
                        "pavinf %s: CMD queue: count 0x%08x data 0x%08x target wr 0x%08x tx_arb 0x%08x "
                        "cmd_fifo_wr_cnt_in %u cmd_fifo_wr_cnt_out %u\n",
                        name, engine_reg(card, 0x118), engine_reg(card, 0x11C), engine_reg(card, 0x138),
                        engine_reg(card, 0x13C), engine_reg(card, 0x140), engine_reg(card, 0x144));
        csr_dump_printf(printer, "pavinf %s: CMD state status 0x%08x remaining byte count %u eng state 0x%08x\n", name,
                        engine_reg(card, 0x12C), engine_reg(card, 0x130), engine_reg(card, 0x134));
    }
    const nand_dev* channel = card->nand;
    if (channel != nullptr && channel->ring.entries != nullptr) {
        // Slots from the first one the card has not been told of to the next one the driver
        // writes; the address is that of the next one.
        const hw_cmds& ring = channel->ring;
        // posted and producer are read without fences while the channel may be running. The pair
        // is a diagnostic snapshot and may not match a single moment.
        ULONG posted = (ULONG)ReadNoFence((volatile const LONG*)&ring.posted);
        ULONG producer = (ULONG)ReadNoFence(&channel->ring_producer);
        // The ring length is size slots times sizeof(hw_cmd). The address shown is bus_address
        // plus producer x sizeof(hw_cmd), the slot the driver writes next.
        csr_dump_printf(printer, "pavinf %s:     CMD host at 0x%llx length 0x%x currently at slot %d-%d addr 0x%llx\n",
                        name, (unsigned long long)ring.bus_address, ring.size * (ULONG)sizeof(hw_cmd), (int)posted,
                        (int)producer, (unsigned long long)(ring.bus_address + (ULONG64)producer * sizeof(hw_cmd)));
    }
}

// Per completion ring of the channel: its window's enable, unread words, ring state, interrupt
// state and ring base, and where the driver reads next.
void print_completion_queues(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    const nand_dev* channel = card->nand;
    if (channel == nullptr) {
        return;
    }
    // cq_count is clamped to CQ_MAX_RINGS, so a count larger than the cqs array cannot index past
    // it.
    ULONG count = channel->cq_count < CQ_MAX_RINGS ? channel->cq_count : CQ_MAX_RINGS;
    for (ULONG i = 0; i < count; i++) {
        const completion_queue& cq = channel->cqs[i];
        if (cq.window != nullptr) {
            // Reads the ring's own register window, indexed in 32-bit words like the other
            // windows.
            auto w = [&cq](ULONG offset) { return READ_REGISTER_ULONG(cq.window + offset / 4); };
            csr_dump_printf(printer,
                            "pavinf %s: CMPL queue %u: enable %u unread %u SM status 0x%08x SM status0 0x%08x "
                            "wr addr lo 0x%08x wr addr hi 0x%08x\n",
                            name, i, w(0x10), w(0x5C), w(0x0), w(0x60), w(0x18), w(0x1C));
        }
        // A ring's window and its host memory are checked separately, so either line may appear
        // without the other.
        if (cq.ring != nullptr) {
            // The mask keeps only the low bits of the running head, giving a slot index. Each slot
            // is a 4-byte word, so the shown address is bus_address + 4 x slot.
            ULONG head = (ULONG)ReadNoFence((volatile const LONG*)&cq.head) & (CQ_RING_WORDS - 1);
            csr_dump_printf(printer, "pavinf %s:     CMPL host at 0x%llx length 0x%x currently at slot %ld addr 0x%llx\n",
                            name, (unsigned long long)cq.bus_address, CQ_RING_BYTES, (long)head,
                            (unsigned long long)(cq.bus_address + (ULONG64)head * 4));
        }
    }
}

// The DMA engines: the write side (command-side window 0x0-0x4C), each hardware queue's
// completion status (its window's 0x30-0x40), the command engine (0x100-0x114) and the read
// side (read-side window 0x0-0x4C). The engines' fields are shown as the raw words.
void print_dma_engines(pipeline_device* card, csr_dump_printer* printer) {
    const char* name = pav_card_name(card);
    // values is reused by every section here; 20 words is the largest section.
    ULONG values[20];
    if (card->bar != nullptr) {
        for (ULONG i = 0; i < 20; i++) {
            values[i] = engine_reg(card, 4 * i);
        }
        csr_dump_hex_dwords(printer, values, 20, 10, " %08x", nullptr, "%s: DMA WRITE s2c:", name);
    }
    if (card->cq_windows != nullptr) {
        for (ULONG q = 0; q < card->completion_queue_count; q++) {
            csr_dump_printf(printer,
                            "pavinf %s: DMA status hw queue %d: cmpl_status 0x%08x cmpl_status1 0x%08x "
                            "cmpl_status s2c0 0x%08x cmpl_status s2c1 0x%08x tag_match 0x%08x\n",
                            name, (int)q, queue_reg(card, q, 0x30), queue_reg(card, q, 0x34), queue_reg(card, q, 0x38),
                            queue_reg(card, q, 0x3C), queue_reg(card, q, 0x40));
        }
    }
    if (card->bar != nullptr) {
        for (ULONG i = 0; i < 6; i++) {
            values[i] = engine_reg(card, 0x100 + 4 * i);
        }
        csr_dump_hex_dwords(printer, values, 6, 0, " %08x", nullptr, "%s: DMA WRITE s2c_command:", name);
    }
    // window2 is indexed by word number directly, unlike engine_reg's byte offsets, so words 0-19
    // are bytes 0x0-0x4C of the read-side window.
    if (card->window2 != nullptr) {
        for (ULONG i = 0; i < 20; i++) {
            values[i] = READ_REGISTER_ULONG(card->window2 + i);
        }
        csr_dump_hex_dwords(printer, values, 20, 10, " %08x", nullptr, "%s: DMA READ c2s:", name);
    }
}

const named_register upset_registers[] = {
    {"SEU csr", 0x10BC}, {"Parity status", 0x202C}, {"Sim_pcut", 0x139C}, {"Parity_inj", 0x2034},
    {"e_offset", 0x2000},
};

}  // namespace

// Callable up to HIGH_LEVEL; every read is a register access with no waiting. A card off the bus,
// or one whose registers read back all ones, gets a single offline line and nothing else. That
// check also guarantees csr is mapped for every reg call below.
void dump_controller_registers(pipeline_device* card, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (!card_on_bus(card) || bus_lost(card)) {
        csr_dump_printf(printer, "pavinf %s: Device is offline, no registers to report\n", pav_card_name(card));
        return;
    }
    print_firmware_archive_info(card, printer);
    print_pcie_link(card, printer);
    print_msi_and_power(card, printer);
    print_named(card, printer, nand_bus_registers);
    if (card->nand != nullptr) {
        // A zero bus width is passed as 1, so print_nand_timing is never given a width of 0.
        ULONG bus_bytes = card->nand->iface.bus_width[0] != 0 ? card->nand->iface.bus_width[0] : 1;
        print_nand_timing(card->nand, bus_bytes, printer);
    }
    // The timing registers are shown only while the microcode is not running.
    if (!card->microcode.running) {
        print_named(card, printer, timing_registers);
    }
    print_named(card, printer, configuration_registers);
    print_banks(card, printer);
    print_named(card, printer, data_path_registers);
    print_address_queues(card, printer);
    print_named(card, printer, stripe_registers);
    print_sni(card, printer);
    print_block(card, printer, "rd_buff_status", 0x602C, 19);
    print_block(card, printer, "status_parsub", 0x6280, 10);
    print_block(card, printer, "status_sort", 0x2184, 24);
    print_block(card, printer, "status_sort[6..9]", 0x2800, 32);
    print_named(card, printer, unit_registers);
    print_hw_queues(card, printer);
    print_command_queue(card, printer);
    print_completion_queues(card, printer);
    print_dma_engines(card, printer);
    print_named(card, printer, upset_registers);
}

namespace {

// The trace readout's clock: 2 s from its start, or the poll budget.
struct trace_clock {
    // One clock serves every wait of a single dump_microcode call, so the whole readout, not each
    // loop, is bounded. Every expired() call counts as a poll. If the tick count stands still, the
    // millionth-and-first poll ends the readout even though the 2 s never pass.
    ULONG64 start_us = kpav_get_usecs();
    ULONG polls = 0;
    bool expired() { return ++polls > trace_poll_limit || kpav_get_usecs() - start_us >= trace_limit_us; }
};

// The session is busy while bit 1 of 0x209C is set.
bool session_busy(pipeline_device* card) {
    return (reg(card, 0x209C) & 2) != 0;
}

// Spins without delay. On return the session is idle or the budget is spent; the caller tells
// which only through the clock.
void wait_session_idle(pipeline_device* card, trace_clock* clock) {
    while (session_busy(card) && !clock->expired()) {
    }
}

// Reads one record: the header's low and high 16 bits label it, and bits 18 and up give its word
// count. Each word is read from 0x22C8 after writing 4 to 0x22E4, and one more write of 4 follows
// the last word.
void print_trace_record(pipeline_device* card, csr_dump_printer* printer, trace_clock* clock) {
    ULONG header = reg(card, 0x22C8);
    char label[32];
    kpav_snprintf(label, sizeof label, "nce trace: %04x %04x:", header & 0xFFFF, header >> 16);
    ULONG count = header >> 18;
    ULONG words[16];
    ULONG held = 0;
    for (ULONG i = 0; i < count && !clock->expired(); i++) {
        csr_write(card->csr, 0x22E4, 4);
        words[held++] = reg(card, 0x22C8);
        // Words are printed in rows of up to 16. The label appears on the first row only and is
        // then cleared, so later rows carry a blank field padded by %21s. Example: a 40-word
        // record prints rows of 16, 16 and 8.
        if (held == 16 || i + 1 == count) {
            csr_dump_hex_dwords(printer, words, held, 16, " %08x", nullptr, "%s: %21s", pav_card_name(card), label);
            label[0] = 0;
            held = 0;
        }
    }
    csr_write(card->csr, 0x22E4, 4);
}

}  // namespace

// Runs only while the microcode is running and the card answers on the bus. Like the register
// dump, it is callable up to HIGH_LEVEL, and every wait in it is bounded by one trace_clock.
void dump_microcode(pipeline_device* card, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (!card->microcode.running || !card_on_bus(card) || bus_lost(card)) {
        return;
    }
    const char* name = pav_card_name(card);
    char version[40];
    ULONG v = card->microcode.version;
    // The version word holds three byte fields, printed high to low. Example: 0x00020105 prints as
    // 2.1.5.
    kpav_snprintf(version, sizeof version, "%d.%d.%d", (int)bits(v, 16, 23), (int)bits(v, 8, 15), (int)bits(v, 0, 7));
    csr_dump_printf(printer, "pavinf %s: microcode image %s rev %u with flags 0x%08x\n", name, version,
                    card->microcode.build, card->microcode.flags);
    trace_clock clock;
    ULONG control = reg(card, 0x22E4);
    if ((control & 0x10) != 0) {
        // The trace cannot be read: leave the session started for the next reader.
        wait_session_idle(card, &clock);
        csr_write(card->csr, 0x2094, 1);
        csr_write(card->csr, 0x209C, 3);
        return;
    }
    // While bit 3 of the trace control word stays set, 0 is written to it again, until the bit
    // clears or the budget runs out.
    while ((reg(card, 0x22E4) & 0x8) != 0 && !clock.expired()) {
        csr_write(card->csr, 0x22E4, 0);
    }
    // Waits for any earlier session to go idle before starting a new one. The start is writing 1
    // to 0x2094, then 3 to 0x209C.
    wait_session_idle(card, &clock);
    csr_write(card->csr, 0x2094, 1);
    csr_write(card->csr, 0x209C, 3);
    // Until the session stops being busy, a record is read each time bit 0 of the control word is
    // clear.
    while (session_busy(card) && !clock.expired()) {
        if ((reg(card, 0x22E4) & 1) == 0) {
            print_trace_record(card, printer, &clock);
        }
    }
    if (clock.expired()) {
        csr_dump_printf(printer, "pavinf %s: nce trace: time limit reached\n", name);
    }
    // The closing write of 2 to the control word is made only on this path; the unreadable path
    // above returns with the session left running.
    csr_write(card->csr, 0x22E4, 2);
}

// Decodes a value the caller has already read and reads no register itself. Bits 0-7 are the NAND
// status byte, bits 12-16 the bank command and bits 17-30 its count. Bit 31 is shown only in the
// raw word.
void print_bank_status(pipeline_device* card, ULONG bank, ULONG v, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const char* name = pav_card_name(card);
    csr_dump_printf(printer,
                    "pavinf %s: bank%d status:   0x%08x nand_statusR=0x%02x bank_rtr=%d cmd_async_full=%d "
                    "cmd_async_empty=%d\n",
                    name, (int)bank, v, bits(v, 0, 7), (int)bit(v, 8), (int)bit(v, 9), (int)bit(v, 10));
    csr_dump_printf(printer, "pavinf %s:                            bank_latch=%d bank_cmd=%d bank_cmd_cnt=%d\n", name,
                    (int)bit(v, 11), (int)bits(v, 12, 16), (int)bits(v, 17, 30));
}

// state is bits 0-7, the single-bit flags are bits 8-17, sizeR is bits 18-25 and size2R bits
// 26-31. blk80_i is printed from bit 13 and blk80_o from bit 12.
void print_bank_status_st(pipeline_device* card, ULONG bank, ULONG v, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const char* name = pav_card_name(card);
    csr_dump_printf(printer, "pavinf %s: bank%d status_st: 0x%08x state=%d sizeR=%d size2R=%d\n", name, (int)bank, v,
                    (int)bits(v, 0, 7), (int)bits(v, 18, 25), (int)bits(v, 26, 31));
    csr_dump_printf(printer, "pavinf %s:                    flag1=%d drnd=%d splane=%d int=%d\n", name, (int)bit(v, 8),
                    (int)bit(v, 9), (int)bit(v, 10), (int)bit(v, 11));
    csr_dump_printf(printer, "pavinf %s:                    prerd=%d rd=%d wr=%d er=%d blk80_i=%d blk80_o=%d\n", name,
                    (int)bit(v, 14), (int)bit(v, 15), (int)bit(v, 16), (int)bit(v, 17), (int)bit(v, 13),
                    (int)bit(v, 12));
}

// pstream is the low 16 bits; the four flags are bits 16-19, and bits 20-31 are shown only in the
// raw word.
void print_bank_status_st2(pipeline_device* card, ULONG bank, ULONG v, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    csr_dump_printf(printer, "pavinf %s: bank%d status_st2: 0x%08x pstream=%d blk_o=%d blk_i=%d idle_o=%d idle_i=%d\n",
                    pav_card_name(card), (int)bank, v, (int)bits(v, 0, 15), (int)bit(v, 16), (int)bit(v, 17),
                    (int)bit(v, 18), (int)bit(v, 19));
}

// wd_cnt is bits 0-9, the underflow count bits 10-17, the overflow count bits 18-25, and the
// empty, full and pfull flags bits 26, 27 and 28.
void print_cmd_fifo_status(pipeline_device* card, ULONG bank, ULONG v, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    csr_dump_printf(printer,
                    "pavinf %s: cmd fifo bank%d status:    0x%08x pfull=%d empty=%d full=%d und_cnt=%d ovr_cnt=%d "
                    "wd_cnt=%d\n",
                    pav_card_name(card), (int)bank, v, (int)bit(v, 28), (int)bit(v, 26), (int)bit(v, 27),
                    (int)bits(v, 10, 17), (int)bits(v, 18, 25), (int)bits(v, 0, 9));
}

// Prints only when normal_context is nonzero, a PCI device is known and the current IRQL is
// PASSIVE_LEVEL. Configuration space is read up to 0x180 in 16-byte rows, 24 rows in all, and the
// first failed read ends the dump.
void dump_pcie_config(pipeline_device* card, csr_dump_printer* printer, ULONG normal_context) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (normal_context == 0 || card->pdev == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    const char* name = pav_card_name(card);
    csr_dump_printf(printer, "pavinf %s: Dumping PCIe configuration space:\n", name);
    for (ULONG offset = 0; offset < 0x180; offset += 16) {
        ULONG d[4] = {};
        NTSTATUS status = kpav_pci_config_access(card->pdev, 0, d, offset, sizeof d);
        if (!NT_SUCCESS(status)) {
            csr_dump_printf(printer, "pavinf %s: 0x%04x: configuration space read failed (0x%08x): not shown\n", name,
                            offset, (ULONG)status);
            return;
        }
        // All ones in the first row means the device is not answering, and nothing is shown.
        // All-ones rows further in are printed like any other row.
        if ((d[0] & d[1] & d[2] & d[3]) == 0xFFFFFFFF && offset == 0) {
            csr_dump_printf(printer, "pavinf %s: PCIe configuration space reads all ones: not shown\n", name);
            return;
        }
        // All-zero rows are skipped, so the output lists only rows with some bit set.
        if ((d[0] | d[1] | d[2] | d[3]) == 0) {
            continue;
        }
        csr_dump_printf(printer, "pavinf %s: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x\n", name, offset, d[0], d[1], d[2],
                        d[3]);
    }
}

// Bit 0 of 0x2054 set means the FIFO is empty. Each entry is four words read from 0x2058 through
// 0x2064 and printed highest word first. The entry is then popped by writing 0 to 0x2054, so the
// order of the reads before that write matters.
void dump_status_fifo(pipeline_device* card, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (!card_on_bus(card) || card->csr == nullptr) {
        return;
    }
    for (ULONG entries = 0; (reg(card, 0x2054) & 1) == 0; entries++) {
        if (entries == fifo_entry_limit) {
            csr_dump_printf(printer, "pavinf %s: status FIFO never empty: stopped after %u entries\n",
                            pav_card_name(card), entries);
            return;
        }
        ULONG w0 = reg(card, 0x2058);
        ULONG w1 = reg(card, 0x205C);
        ULONG w2 = reg(card, 0x2060);
        ULONG w3 = reg(card, 0x2064);
        csr_dump_printf(printer, "pavinf %s: 0x%08x:0x%08x:0x%08x:0x%08x.\n", pav_card_name(card), w3, w2, w1, w0);
        csr_write(card->csr, 0x2054, 0);
    }
}

// Pageable, so it runs at PASSIVE_LEVEL only, and it logs through kpav_print rather than a
// printer. Each of the two configuration words at 0x104 and 0x108 is skipped silently when there
// is no PCI device or its read fails. Bit 30 of the first word is not shown.
void dump_pcie_aggregate_counts(pipeline_device* card) {
    PAGED_CODE();
    const char* name = pav_card_name(card);
    ULONG word = 0;
    if (card->pdev != nullptr && NT_SUCCESS(kpav_pci_config_access(card->pdev, 0, &word, 0x104, 4))) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Aggregate Count 0:    0x%x\n", name, word);
        kpav_print(KPAV_CLASS_NORMAL, "%s:   clock lock count:    %u\n", name, bits(word, 0, 7));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   pll lock count:      %u\n", name, bits(word, 8, 15));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   link up count:       %u\n", name, bits(word, 16, 23));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   device status:       0x%02x\n", name, bits(word, 24, 29));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   bar got reset:       %u\n", name, bit(word, 31));
    }
    if (card->pdev != nullptr && NT_SUCCESS(kpav_pci_config_access(card->pdev, 0, &word, 0x108, 4))) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Aggregate Count 1:    0x%x\n", name, word);
        kpav_print(KPAV_CLASS_NORMAL, "%s:   replay TLP:          %u\n", name, bits(word, 0, 7));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   naked TLP:           %u\n", name, bits(word, 8, 15));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   malformed TLP:       %u\n", name, bits(word, 16, 23));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   trn_lnk_up_n:        %u\n", name, bit(word, 24));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   LINK UPR:            %u\n", name, bit(word, 25));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   pll lock:            %u\n", name, bit(word, 26));
        kpav_print(KPAV_CLASS_NORMAL, "%s:   clock lock:          %u\n", name, bit(word, 27));
    }
}
