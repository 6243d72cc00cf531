#include "sim/card/card_fit.h"

namespace sim::card {
namespace {

// The capacity the card is rated for, in millions of bytes: four fifths of the data its blocks
// hold beyond ten (the two of the erase-block map and the room a store keeps free), at least 1.
uint32_t rated_capacity_mb(const NandGeometry& g, const ControllerConfig& controller) {
    const uint64_t per_block = (uint64_t)g.rows * g.banks * g.planes * controller.data_pads * g.page_data;
    const uint64_t blocks = g.eb_count > 10 ? g.eb_count - 10 : 0;
    const uint64_t mb = blocks * per_block / 5 * 4 / 1000000;
    return mb > 0 ? (uint32_t)mb : 1;
}

// Controller and NAND items of one MID value; false when the value is not one the writer makes.
bool fit_mid(std::vector<uint8_t>& value, const CardConfig& card, const ControllerConfig& controller,
             const std::vector<uint8_t>& nand_id) {
    Mid mid = Mid::parse(value);
    if (mid.bytes() != value) {
        return false;
    }
    const NandGeometry& g = card.geometry;
    if (MidSection* s = mid.find(mid_controller)) {
        s->set(MidItem::number(25, controller.total_pads, 1));
        s->set(MidItem::number(26, controller.banks_configured, 1));
        s->set(MidItem::number(19, g.banks, 1));
        s->set(MidItem::number(11, g.first_block_offset, 2));
        s->set(MidItem::number(12, g.eb_count, 2));
        s->set(MidItem::number(4, g.planes == 2 ? 1 : 0, 1));
        s->set(MidItem::number(1, rated_capacity_mb(g, controller), 4));
    }
    if (MidSection* s = mid.find(mid_nand)) {
        s->set(MidItem::blob(20, nand_id));
    }
    value = mid.bytes();
    return true;
}

}  // namespace

void fit_card(CardConfig& card, ControllerConfig& controller) {
    NandGeometry& g = card.geometry;
    const NandPartGeometry part = nand_part_geometry(controller.nand.part);
    g.page_data = part.page_data;
    g.page_spare = part.page_spare;
    g.rows = part.pages;
    g.page_bits = part.page_bits;
    g.block_bits = part.block_bits;
    g.lun_bit = 1u << (part.page_bits + part.block_bits);

    controller.total_pads = g.lanes;
    controller.data_pads = g.lanes > 1 ? g.lanes - 1 : g.lanes;
    controller.banks_present = g.banks;
    controller.banks_configured = g.banks <= 4 ? 4 : 8;
    controller.page_buffer_bytes = g.planes * g.lanes * (g.page_data + g.page_spare);
    controller.nand.banks = g.banks;
    controller.nand.pads = g.lanes;

    const std::array<uint8_t, 8> id = nand_part_id(controller.nand.part);
    const std::vector<uint8_t> significant(id.begin(), id.begin() + part.id_length);
    for (PmpNodeConfig& node : controller.pmp.nodes) {
        for (auto& [key, value] : node.kv) {
            fit_mid(value, card, controller, significant);
        }
    }

    // The bank command port's identification answers: byte 0 of each pad's die.
    card.controller.nand_ident.fill(0);
    for (uint32_t pad = 0; pad < g.lanes && pad < card.controller.nand_ident.size(); pad++) {
        card.controller.nand_ident[pad] = id[0];
    }
    for (const auto& [where, bytes] : controller.nand.ids) {
        if (where.first == 0 && where.second < card.controller.nand_ident.size()) {
            card.controller.nand_ident[where.second] = bytes[0];
        }
    }
    for (auto [bank, pad] : controller.nand.absent) {
        if (bank == 0 && pad < card.controller.nand_ident.size()) {
            card.controller.nand_ident[pad] = 0;
        }
    }

    // The words the card answers itself, from the one configuration.
    card.controller.controller_kind = controller.kind;
    card.controller.firmware_version = controller.fw_version;
    card.controller.build_word = controller.build_word;
    card.channel.ring_count = controller.cq_count & 0xF;
    card.controller.capability_bits = controller.capability_b() & ~0xF00u;
    card.controller.nand_bus_status = (card.controller.nand_bus_status & 0x80000000u) | controller.power_word();
}

}  // namespace sim::card
