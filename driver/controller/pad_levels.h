// The read levels as the pad health pass of the store sees them (channel_owner_ops): a block's
// levels in use and table levels per die and pad (30 bytes per die), learning new ones, the word
// of a read at one level, the ageing speed at a temperature and the NAND's temperature.
#pragma once

#include "driver/platform/os.h"

struct nand_dev;

// PASSIVE_LEVEL or below DISPATCH_LEVEL as read_levels.h says for what they call.
void pad_levels_of_eb(nand_dev* channel, USHORT eb, CHAR* levels, CHAR* table);
void pad_levels_learn(nand_dev* channel, USHORT eb, const CHAR* levels, const CHAR* table);
ULONG pad_levels_word(nand_dev* channel, LONG level);
ULONG pad_levels_age_factor(nand_dev* channel, LONG celsius);
LONG pad_levels_temperature(nand_dev* channel);
