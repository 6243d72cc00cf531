/*
 * Builds the card's velkor directory under the channel's kinfo directory: text nodes, a
 * power_monitor subdirectory when the card has a monitor, and a writable sim_int node. Each show
 * callback takes the channel, the card or the PCI device as priv and reads live state when the
 * node is read: counters through ReadNoFence loads, CSRs and monitor figures only while the card
 * answers. velkor_kinfo_create makes the channel's own nodes first. It adds velkor only when those
 * succeeded and the channel, its directory and the health state all exist. velkor_kinfo_remove
 * unwinds this from the inside out.
 */
#include "driver/controller/card_kinfo.h"

#include "driver/block/devstats.h"
#include "driver/card/hw_reset.h"
#include "driver/card/pci_counters.h"
#include "driver/controller/health.h"
#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/read_recovery.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_kinfo.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/kassert.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/pci_dev.h"

namespace {

// all_ones doubles as the value used when the CSR cannot be read at all, so both cases take one
// failure path.
constexpr ULONG csr_build_word = 0x120C;
constexpr ULONG all_ones = 0xFFFFFFFF;

// The channel's cumulative read-error counters: lanes that read uncorrectable, reads that went
// into read-error recovery, and the reads recovery tried without a suspect lane (its parity
// standing in for the lane).
void ecc_counters(nand_dev* channel, ULONG64 out[3]) {
    out[0] = (ULONG64)ReadNoFence64(&channel->events.read_pad_errors);
    const read_recovery* recovery = channel->recovery;
    // A channel without read recovery reports zero for both recovery counters.
    out[1] = recovery != nullptr ? (ULONG64)ReadNoFence64(&recovery->counters.started) : 0;
    out[2] = recovery != nullptr ? (ULONG64)ReadNoFence64(&recovery->counters.suspect_trials) : 0;
}

void print_ecc(kinfo_seq* seq, const ULONG64 values[3]) {
    kinfo_seq_printf(seq, "ecc errors: %llu\n", values[0]);
    kinfo_seq_printf(seq, "total requests enter retry: %llu\n", values[1]);
    kinfo_seq_printf(seq, "total parity substitutions: %llu\n", values[2]);
}

int show_program(void* priv, ULONG, kinfo_seq* seq) {
    auto* channel = (nand_dev*)priv;
    // Appends and page programs both count as programs, and only submitted requests are summed.
    ULONG64 programs = (ULONG64)(ReadNoFence64(&channel->stats[REQUEST_APPEND][STAT_SUBMITTED]) +
                                 ReadNoFence64(&channel->stats[REQUEST_PAGE_PROGRAM][STAT_SUBMITTED]));
    ULONG64 pad_bytes = (ULONG64)ReadNoFence64(&channel->padding_bytes);
    ULONG page = channel->geometry.page_size;
    // Pad bytes are shown as whole pages, rounded up: 10000 bytes with a 4096-byte page give
    // (10000 + 4095) / 4096 = 3. A page size of 0 shows 0 instead of dividing by zero.
    ULONG64 pads = page != 0 ? (pad_bytes + page - 1) / page : 0;
    kinfo_seq_printf(seq, "programs issued: %20llu\npage pads:       %20llu\npage pad bytes:  %20llu\n", programs,
                     pads, pad_bytes);
    return 0;
}

int show_firmware_version(void* priv, ULONG, kinfo_seq* seq) {
    const pipeline_device* card = ((nand_dev*)priv)->card;
    // Until the firmware version has been read, the node is empty rather than showing zeros.
    if (card->fw_version_read) {
        kinfo_seq_printf(seq, "%u.%u.%u\n", (unsigned)card->fw_major, (unsigned)card->fw_minor,
                         (unsigned)card->fw_micro);
    }
    return 0;
}

int show_firmware_revision(void* priv, ULONG, kinfo_seq* seq) {
    const pipeline_device* card = ((nand_dev*)priv)->card;
    if (card->fw_version_read) {
        kinfo_seq_printf(seq, "%u\n", (unsigned)card->fw_build);
    }
    return 0;
}

int show_bus_id(void* priv, ULONG, kinfo_seq* seq) {
    auto* pdev = (pci_dev*)priv;
    // bus_id is created with card->pdev as priv, which may be null; an empty line is shown then.
    kinfo_seq_printf(seq, "%s\n", pdev != nullptr ? pdev->name : "");
    return 0;
}

int show_board_info(void* priv, ULONG, kinfo_seq* seq) {
    auto* channel = (nand_dev*)priv;
    pipeline_device* card = channel->card;
    // The CSR is read only when the card is on the bus and mapped. Otherwise version takes
    // all_ones and follows the same failure path as a read that returned all ones.
    ULONG version = card_on_bus(card) && card->csr != nullptr ? csr_read(card->csr, csr_build_word) : all_ones;
    if (version == all_ones) {
        // The lost-bus check runs only for a card still believed on the bus. In either case the
        // node fails with -KPAV_ENXIO and prints nothing.
        if (card_on_bus(card)) {
            check_lost_bus(card);
        }
        return -KPAV_ENXIO;
    }
    const card_mid* mid = card->mid;
    const char* product = card->product_name;
    const nand_geometry& g = channel->geometry;
    // A page of the geometry is one lane's: the card's raw size counts every lane of every bank
    // and plane.
    ULONG64 raw = (ULONG64)g.page_size * g.rows_per_eb * g.eb_count * g.total_pads * g.banks * (g.planes != 0 ? g.planes : 1);
    kinfo_seq_printf(seq, "Tavrin-io %s\n", product);
    // The raw size counts zero planes as one. Bytes become GB rounded to nearest: adding 1 << 29
    // before shifting by 30 shows 1.5 GiB as 2 and 1.4 GiB as 1.
    kinfo_seq_printf(seq, "   Size:         %d GBytes unformatted\n", (int)((raw + (1ull << 29)) >> 30));
    kinfo_seq_printf(seq, "   Product:      %s\n", product);
    kinfo_seq_printf(seq, "   SN:           %s\n", card->adapter_serial);
    kinfo_seq_printf(seq, "   UUID:         %s\n", mid != nullptr ? mid->product_uuid : "");
    kinfo_seq_printf(seq, "   Curr FW Ver:  %d\n", (int)version);
    LONG tenths = adc_core_temperature(card);
    // The temperature comes in tenths of a degree; integer division truncates, so 457 shows as 45
    // C.
    LONG celsius = tenths / 10;
    kinfo_seq_printf(seq, "   Internal temp: %d C\n", (int)celsius);
    card_health* health = health_of(card);
    ULONG limit = health != nullptr ? health->thermal.core_limit : 0;
    // The warning starts 4 degrees below the core limit: a limit of 85 warns from 81 C. A limit of
    // 0, or no health state, never warns.
    if (limit != 0 && celsius >= (LONG)limit - 4) {
        kinfo_seq_printf(seq, "     *** temperature over threshold, please increase your BIOS fan speed settings\n");
    }
    return 0;
}

int show_ecc(void* priv, ULONG, kinfo_seq* seq) {
    ULONG64 values[3];
    ecc_counters((nand_dev*)priv, values);
    print_ecc(seq, values);
    return 0;
}

int show_interval_ecc(void* priv, ULONG, kinfo_seq* seq) {
    auto* channel = (nand_dev*)priv;
    card_health* health = health_of(channel->card);
    ULONG64 values[3];
    ULONG64 growth[3];
    ecc_counters(channel, values);
    for (ULONG i = 0; i < 3; i++) {
        // growth is the rise since the last read that was not measure-only; the base moves to the
        // current values only on such a read. A measuring pass and the real pass that follows
        // therefore print the same figures.
        growth[i] = values[i] - health->ecc_base[i];
        if (!kinfo_seq_measure_only(seq)) {
            health->ecc_base[i] = values[i];
        }
    }
    print_ecc(seq, growth);
    return 0;
}

int show_bus_enumerated(void* priv, ULONG, kinfo_seq* seq) {
    auto* card = (pipeline_device*)priv;
    kinfo_seq_printf(seq, "%s\n", card_on_bus(card) ? "yes" : "no");
    return 0;
}

int show_pcie_stats(void* priv, ULONG, kinfo_seq* seq) {
    pipeline_device* card = ((nand_dev*)priv)->card;
    ULONG c[12] = {};
    read_pcie_error_counts(card, c);
    // Checked after the read: counts the card gave while it still answered.
    if (!card_answers(card)) {
        return -KPAV_ENXIO;
    }
    // In the order read: malformed, bar miss, unsupported message, receive overflow, NAK, replay,
    // clock loss, PLL loss, link loss, disparity, 8b10b error, symbol unlock.
    ULONG64 fatal = (ULONG64)c[0] + c[1] + c[2] + c[3] + c[6] + c[7] + c[8];
    ULONG64 non_fatal = (ULONG64)c[4] + c[5] + c[9] + c[10] + c[11];
    kinfo_seq_printf(seq, "Error counts:\n");
    kinfo_seq_printf(seq, "Fatal (%llu total):\n", fatal);
    kinfo_seq_printf(seq, "  malformed_TLP_rx:   %u\n", (unsigned)c[0]);
    kinfo_seq_printf(seq, "  bar_miss_TLP_rx:    %u\n", (unsigned)c[1]);
    kinfo_seq_printf(seq, "  unsupported_msg_rx: %u\n", (unsigned)c[2]);
    kinfo_seq_printf(seq, "  rx_buffer_overflow: %u\n", (unsigned)c[3]);
    kinfo_seq_printf(seq, "  clock_loss:         %u\n", (unsigned)c[6]);
    kinfo_seq_printf(seq, "  pll_loss:           %u\n", (unsigned)c[7]);
    kinfo_seq_printf(seq, "  link_loss:          %u\n", (unsigned)c[8]);
    kinfo_seq_printf(seq, "Non-Fatal (%llu total):\n", non_fatal);
    kinfo_seq_printf(seq, "  tlp_nak_count:      %u\n", (unsigned)c[4]);
    kinfo_seq_printf(seq, "  tlp_replay_count:   %u\n", (unsigned)c[5]);
    kinfo_seq_printf(seq, "  phy_rx_disparity:   %u\n", (unsigned)c[9]);
    kinfo_seq_printf(seq, "  rx_8b10t_err:       %u\n", (unsigned)c[10]);
    kinfo_seq_printf(seq, "  sym_unlock_det:     %u\n", (unsigned)c[11]);
    return 0;
}

int show_fpga_upsets(void* priv, ULONG, kinfo_seq* seq) {
    auto* channel = (nand_dev*)priv;
    card_health* health = health_of(channel->card);
    // Those the health thread reported, and those still waiting for its next tick.
    LONG64 single = (LONG64)health->seu_totals[0] + ReadNoFence64(&channel->events.single_bit_upsets);
    LONG64 fatal = (LONG64)health->seu_totals[1] + ReadNoFence64(&channel->events.fatal_upsets);
    LONG64 multi = (LONG64)health->seu_totals[2] + ReadNoFence64(&channel->events.multi_bit_upsets);
    kinfo_seq_printf(seq, "SBEU  : %d\n", (int)single);
    kinfo_seq_printf(seq, "SBEU-F: %d\n", (int)fatal);
    kinfo_seq_printf(seq, "MBEU  : %d\n", (int)multi);
    return 0;
}

// ---- power_monitor
//
// Each node shows what the card's monitor measured: none for a card that does not answer, nor
// before its first sample. The shunt's voltage and the peaks of the bus voltage are not among
// what the monitor reports, so no node shows them.

// The monitor's figures, or the error that stands for them.
int power_reading(pipeline_device* card, adc_power_figures* out) {
    PAGED_CODE();
    // Fails with -KPAV_ENXIO when the card does not answer, leaving *out untouched, and with
    // -KPAV_EAGAIN when *out holds no samples yet.
    if (!card_answers(card)) {
        return -KPAV_ENXIO;
    }
    *out = adc_power(card);
    return out->samples != 0 ? 0 : -KPAV_EAGAIN;
}

int show_bus_mv(void* priv, ULONG, kinfo_seq* seq) {
    pipeline_device* card = ((nand_dev*)priv)->card;
    if (!card_answers(card)) {
        return -KPAV_ENXIO;
    }
    // bus_millivolts needs only an answering card, not a first power sample as the other power
    // nodes do.
    kinfo_seq_printf(seq, "%d\n", (int)adc_bus(card).millivolts);
    return 0;
}

int show_power_mw(void* priv, ULONG, kinfo_seq* seq) {
    adc_power_figures p{};
    int rc = power_reading(((nand_dev*)priv)->card, &p);
    if (rc == 0) {
        kinfo_seq_printf(seq, "%d\n", (int)p.power);
    }
    return rc;
}

int show_current_ma(void* priv, ULONG, kinfo_seq* seq) {
    pipeline_device* card = ((nand_dev*)priv)->card;
    adc_power_figures p{};
    int rc = power_reading(card, &p);
    if (rc == 0) {
        // The power reading only gates this node; the current printed comes from adc_bus.
        kinfo_seq_printf(seq, "%d\n", (int)adc_bus(card).milliamps);
    }
    return rc;
}

// The largest current the monitor has reported (in its samples' unit, mA) at the bus voltage.
int show_power_peak_mw(void* priv, ULONG, kinfo_seq* seq) {
    pipeline_device* card = ((nand_dev*)priv)->card;
    adc_power_figures p{};
    int rc = power_reading(card, &p);
    if (rc == 0) {
        // mA times mV gives microwatts, and dividing by 1000 gives mW: 2500 mA at 12000 mV is 2500
        // * 12000 / 1000 = 30000. The product is formed in ULONG64.
        kinfo_seq_printf(seq, "%d\n", (int)((ULONG64)p.max * adc_bus(card).millivolts / 1000));
    }
    return rc;
}

int show_event_counter(void* priv, ULONG, kinfo_seq* seq) {
    card_health* health = health_of(((nand_dev*)priv)->card);
    // The node prints two lines: the power-limit event count, then the health credit as a signed
    // value.
    kinfo_seq_printf(seq, "%llu\n", (ULONG64)ReadNoFence64((volatile LONG64*)&health->stats.power_limit_events));
    kinfo_seq_printf(seq, "%lld\n", (LONG64)ReadNoFence(&health->credit));
    return 0;
}

struct text_node {
    const char* name;
    kinfo_show_fn show;
};

// create_velkor makes one power_monitor node per entry, each with the channel as priv.
const text_node power_nodes[] = {
    {"bus_millivolts", show_bus_mv},
    {"power_milliwatts", show_power_mw},
    {"current_milliamps", show_current_ma},
    {"power_peak_milliwatts", show_power_peak_mw},
    {"event_counter", show_event_counter},
};

// ---- Interrupts and completion rings

// A card with one line interrupt shows its vector; one with interrupt messages (or whose
// vector cannot be read) shows none.
int show_irqs(void* priv, ULONG, kinfo_seq* seq) {
    auto* card = (pipeline_device*)priv;
    ULONG vector = 0;
    // The vector is shown only when the card has no interrupt messages and interrupt_vector
    // returns 0.
    if (card->pdev != nullptr && card->pdev->message_count == 0 &&
        card->ops->interrupt_vector(card->pdev, &vector) == 0) {
        kinfo_seq_printf(seq, "%u\n", vector);
    } else {
        kinfo_seq_printf(seq, "not available.\n");
    }
    return 0;
}

int show_irq_mapping(void* priv, ULONG, kinfo_seq*) {
    auto* card = (pipeline_device*)priv;
    ULONG messages = card->pdev != nullptr ? card->pdev->message_count : 0;
    ULONG rings = card->nand != nullptr ? card->nand->cq_count : 0;
    // irq_mapping prints nothing. Reading it fails with -KPAV_ENOENT when the card has at least
    // two completion rings and interrupt messages, and succeeds empty otherwise.
    return rings >= 2 && messages > 0 ? -KPAV_ENOENT : 0;
}

int show_cq_info(void* priv, ULONG, kinfo_seq* seq) {
    auto* channel = (nand_dev*)priv;
    auto polls = (unsigned)ReadNoFence64((LONG64 const volatile*)&channel->completion_averages[0]);
    kinfo_seq_printf(seq, "polls: %u.\n", polls);
    // At most the first two completion rings are listed.
    for (ULONG q = 0; q < channel->cq_count && q < 2; q++) {
        ULONG head = 0;
        ULONG unread = 0;
        cq_peek(&channel->cqs[q], &head, &unread);
        // head is reduced into the ring and tail follows it with the wrap: a head of CQ_RING_WORDS
        // - 2 with 5 unread gives a tail of 3. unread is masked to 24 bits when printed.
        head %= CQ_RING_WORDS;
        ULONG tail = (head + unread) % CQ_RING_WORDS;
        kinfo_seq_printf(seq, "WQ%u: head %u tail %u unread %u.\n", (unsigned)q, (unsigned)head, (unsigned)tail,
                         (unsigned)(unread & 0xFFFFFF));
    }
    const request_queue* queues = channel->queues;
    kinfo_seq_printf(seq, "orq %u gorq %u irhq %u rpri %u grpri %u rprr %u.\n", (unsigned)queues[QUEUE_ORDERED].count,
                     (unsigned)queues[QUEUE_GROOMER_ORDERED].count, (unsigned)queues[QUEUE_HIGH_PRIORITY].count,
                     (unsigned)queues[QUEUE_READ].count, (unsigned)queues[QUEUE_GROOMER_READ].count,
                     (unsigned)queues[QUEUE_RR].count);
    // rqf and ixf are read without fences, min_rqf prints pool.lowest_free, and wait is true when
    // pool.waiter is non-zero.
    kinfo_seq_printf(seq, "rqf %u min_rqf %u ixf %u wait %s.\n", (unsigned)ReadNoFence(&channel->pool.free_request_count),
                     (unsigned)channel->pool.lowest_free, (unsigned)ReadNoFence(&channel->pool.free_context_count),
                     channel->pool.waiter != 0 ? "true" : "false");
    return 0;
}

// Writing sim_int polls the rings when one holds a new entry at its head.
int access_sim_int(void* variable, ULONG direction, kinfo_desc* read, kinfo_desc* write) {
    PAGED_CODE();
    auto* channel = (nand_dev*)variable;
    if (direction == KINFO_WRITE) {
        bool pending = false;
        for (ULONG q = 0; q < channel->cq_count; q++) {
            const completion_queue& cq = channel->cqs[q];
            // A ring counts as pending when the slot at its head holds anything but CQ_EMPTY;
            // rings with no memory are skipped.
            if (cq.ring != nullptr && cq.ring[cq.head % CQ_RING_WORDS] != CQ_EMPTY) {
                pending = true;
            }
        }
        if (pending) {
            // Polling repeats while poll_completion_queues returns 2 and stops on any other value.
            while (poll_completion_queues(channel) == 2) {
            }
        }
        kpav_print(KPAV_CLASS_NORMAL, "%s: polling interrupts = %s.\n", channel_name(channel),
                   pending ? "true" : "false");
    }
    // Any access reads back as zero: the write descriptor's buffer is cleared if there is one,
    // otherwise the read's, sizeof(ULONG64) bytes.
    kinfo_desc* out = write != nullptr ? write : read;
    if (out != nullptr && out->buffer != nullptr) {
        RtlZeroMemory(out->buffer, sizeof(ULONG64));
    }
    return 0;
}

int create_sim_int(kinfo_node* velkor, nand_dev* channel) {
    kinfo_node* node = kinfo_node_alloc(KINFO_UINT32, "sim_int");
    if (node == nullptr) {
        return 0;
    }
    // sim_int is readable and writable by all (0666) and is declared 4 bytes wide.
    node->mode = 0666;
    node->size = 4;
    node->priv = channel;
    node->access = access_sim_int;
    kinfo_lock();
    // The link is made under the kinfo lock, and a node that fails to link is freed.
    // create_sim_int returns 0 in every case, so sim_int never fails velkor's creation.
    int rc = kinfo_node_link(velkor, node);
    kinfo_unlock();
    if (rc != 0) {
        kinfo_node_free(node);
    }
    return 0;
}

int create_velkor(pipeline_device* card, card_health* health) {
    nand_dev* channel = card->nand;
    // Only the velkor directory, the memory-stats directory and the power_monitor directory can
    // fail the creation. kinfo_create_text results go unchecked, so a node that could not be made
    // is simply absent.
    int rc = kinfo_create_dir(channel->kinfo_dir, "velkor", &health->velkor_dir);
    if (rc != 0) {
        return rc;
    }
    kinfo_node* v = health->velkor_dir;
    kinfo_create_text(v, "program", nullptr, show_program, channel);
    kinfo_create_text(v, "firmware_version", nullptr, show_firmware_version, channel);
    kinfo_create_text(v, "firmware_revision", nullptr, show_firmware_revision, channel);
    kinfo_create_text(v, "bus_id", nullptr, show_bus_id, card->pdev);
    kinfo_create_text(v, "board_info", nullptr, show_board_info, channel);
    kinfo_create_text(v, "ecc", nullptr, show_ecc, channel);
    kinfo_create_text(v, "interval-ecc", nullptr, show_interval_ecc, channel);
    kinfo_create_text(v, "bus_enumerated", nullptr, show_bus_enumerated, card);
    kinfo_create_text(v, "pcie_stats", nullptr, show_pcie_stats, channel);
    kinfo_create_text(v, "fpga_upsets", nullptr, show_fpga_upsets, channel);
    // read_stats shows the same three counters as ecc, through the same function.
    kinfo_create_text(v, "read_stats", nullptr, show_ecc, channel);
    rc = mem_stats_kinfo_init(&channel->memory, v, &health->mem_stats_dir);
    if (rc != 0) {
        return rc;
    }
    const pmp_address* monitor = adc_power_monitor(card);
    // power_monitor is made only when the monitor's address has a non-zero length.
    if (monitor != nullptr && monitor->length != 0) {
        rc = kinfo_create_dir(v, "power_monitor", &health->power_dir);
        if (rc != 0) {
            return rc;
        }
        for (const text_node& n : power_nodes) {
            kinfo_create_text(health->power_dir, n.name, nullptr, n.show, channel);
        }
    }
    kinfo_create_text(v, "irqs", nullptr, show_irqs, card);
    kinfo_create_text(v, "irq_mapping", nullptr, show_irq_mapping, card);
    kinfo_create_text(v, "cq_info", nullptr, show_cq_info, channel);
    return create_sim_int(v, channel);
}

}  // namespace

int velkor_kinfo_create(pipeline_device* card) {
    PAGED_CODE();
    int rc = nand_dev_kinfo_create(card);
    card_health* health = health_of(card);
    // A channel kinfo failure returns its error. A missing channel, directory or health state
    // returns 0 and makes no velkor nodes.
    if (rc != 0 || card->nand == nullptr || card->nand->kinfo_dir == nullptr || health == nullptr) {
        return rc;
    }
    rc = create_velkor(card, health);
    if (rc == 0) {
        // health_kinfo_publish runs with true only after the whole velkor tree was made. On
        // failure the partly made directories stay in health for velkor_kinfo_remove to take down.
        health_kinfo_publish(card, true);
    }
    return rc;
}

void velkor_kinfo_remove(pipeline_device* card) {
    PAGED_CODE();
    card_health* health = health_of(card);
    if (health != nullptr) {
        // Removal unpublishes first, then removes power_monitor and the memory stats before
        // velkor, then the channel's own nodes. Each directory pointer is checked, so a partial
        // creation is removed as far as it got.
        health_kinfo_publish(card, false);
        if (health->power_dir != nullptr) {
            kinfo_remove(&health->power_dir);
        }
        if (health->mem_stats_dir != nullptr) {
            kinfo_remove(&health->mem_stats_dir);
        }
        if (health->velkor_dir != nullptr) {
            kinfo_remove(&health->velkor_dir);
        }
    }
    nand_dev_kinfo_remove(card);
}
