// One card, one geometry: what the controller side reports made to agree with the layout of the
// data channel (CardConfig::geometry) and with the fitted NAND part (ControllerConfig::nand.part),
// as a card's own firmware reports its build:
// - the part fixes the media's page (data and spare bytes), its pages per block and the row
//   address bits (the LUN bit follows them);
// - capability word A's total pads (0x1204) are a bank's lanes, the data pads (0x124C) one fewer
//   (one parity pad);
// - 0x1254: the banks present are the channel's banks, the banks configured 4 (for up to four
//   banks) or 8;
// - the page buffer (0x1250) holds one bank's row of every plane, so that two planes are chosen
//   exactly when the channel has two;
// - the dies: one of each lane in every bank; the identification answers of the bank command
//   port (code 26) are byte 0 of each die's ID, 0 where a pad has no die;
// - the manufacturing data: Controller tags 25 (pads), 26 (banks configured), 19 (bank limit),
//   11 and 12 (the block range: the first block offset and the EB count), 4 (two-plane mode) and
//   1 (the rated capacity: four fifths of the data of the blocks beyond ten, in millions of bytes),
//   NAND tag 20 (the part's significant ID bytes), in every MID the writer would make again as it
//   is (a MID a test broke on purpose is left alone);
// - the identity words and the power-good word (0x2204) that the card answers, from the
//   controller's settings.
// A test that wants the two sides to disagree changes the result afterwards.
#pragma once

#include "sim/card/config.h"
#include "sim/card/controller.h"

namespace sim::card {

void fit_card(CardConfig& card, ControllerConfig& controller);

}  // namespace sim::card
