// A card whose channel the NAND controller's initialisation brings up, as a card's start does:
// the card model's controller side fitted to the card's geometry and NAND part, the card record
// filled as probe leaves it (generation, firmware version, the manufacturing data read from the
// management processor's values), and the channel's set-up running the initialisation.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>

#include "driver/card/pipeline_device.h"
#include "driver/controller/card_channel.h"
#include "driver/controller/mid.h"
#include "driver/controller/nand_init.h"
#include "driver/store/ebmap/mel.h"
#include "driver/pipeline/channel_owner.h"
#include "sim/card/card.h"
#include "sim/card/card_fit.h"
#include "sim/card/controller.h"

// A card's build: its NAND part, its banks, the pads of a bank and the planes.
struct card_build {
    const char* part;
    uint32_t banks;
    uint32_t lanes;
    uint32_t planes;
};

inline std::ostream& operator<<(std::ostream& out, const card_build& c) {
    return out << c.part << " " << c.banks << "x" << c.lanes << "x" << c.planes;
}

// A card of `build` with sixteen blocks, the two sides fitted (the controller side in
// *controller).
inline sim::card::CardConfig fitted_card(const card_build& build, sim::card::ControllerConfig* controller) {
    sim::card::CardConfig card = sim::card::CardConfig::small();
    card.geometry.banks = build.banks;
    card.geometry.lanes = build.lanes;
    card.geometry.planes = build.planes;
    card.geometry.eb_count = 16;
    *controller = sim::card::ControllerConfig{};
    controller->nand.part = build.part;
    sim::card::fit_card(card, *controller);
    return card;
}

// Puts the controller side of `controller` on `model` and fills `card` as probe leaves it. Use
// with ASSERT_NO_FATAL_FAILURE; undo with remove_controller_side once the channel is freed.
inline void install_controller_side(sim::card::Card& model, const sim::card::ControllerConfig& controller,
                                     pipeline_device& card, std::unique_ptr<sim::card::ControllerBar>* bar) {
    *bar = std::make_unique<sim::card::ControllerBar>(model, controller);
    model.set_controller(bar->get());
    card.generation = 3;
    card.fw_version = controller.fw_version;
    std::strcpy(card.display_name, "dov0");
    ASSERT_EQ(mid_create(&card), 0);
    card_mid* mid = card.mid;
    mid->tag4_flag = 2;
    mid->reduced_count = 0xFFFF;
    mid->core_temp_limit_c = 85;
    for (const sim::card::PmpNodeConfig& node : controller.pmp.nodes) {
        for (const auto& [key, value] : node.kv) {
            mid_parse_value(&card, value.data());
        }
    }
}

inline void remove_controller_side(sim::card::Card& model, pipeline_device& card,
                                   std::unique_ptr<sim::card::ControllerBar>* bar) {
    model.set_controller(nullptr);
    bar->reset();
    mid_free(&card);
}

// The channel's set-up runs the NAND controller's initialisation (it needs the driver's issue
// handlers from the start on), and a re-initialisation runs it again; with `with_ebinfo` the
// set-up then makes the erase-block information (and its map) from the geometry the
// initialisation found, as a card's start does.
inline void run_nand_init_at_set_up(channel_owner_ops& owner, card_channel_parts& parts, bool with_ebinfo) {
    owner.nand_controller_init = nand_controller_init;
    parts.nand_controller_free = nand_controller_free;
    if (with_ebinfo) {
        parts.ebinfo_init = nand_ebinfo_init;
        parts.ebinfo_release = mel_free;
    }
}
