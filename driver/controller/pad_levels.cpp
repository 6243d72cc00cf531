/*
 * Adapts the channel's read-level context to the fixed layout of the pad health pass, in which
 * each die takes `stride` bytes. The block views copy between the context's own die-by-pad layout,
 * whose rows are the context's pad count long, and the pass's layout. The other entry points
 * forward to the read levels, with a fixed answer when the channel has no context.
 */
#include "driver/controller/pad_levels.h"

#include "driver/controller/read_levels.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/kassert.h"

namespace {

constexpr ULONG stride = EB_MAX_PADS;  // the pass's bytes per die

// The read levels' dies and pads, within the pass's layout.
bool shape(const nand_dev* channel, ULONG* dies, ULONG* pads) {
    // A channel without a read-level context gives false, so every caller falls back to its
    // default.
    const readlevel_context* c = channel->readlevel;
    if (c == nullptr) {
        return false;
    }
    *dies = c->dies < EB_MAX_BANKS ? c->dies : EB_MAX_BANKS;
    *pads = c->pads < stride ? c->pads : stride;
    // The copy is clamped to the pass's layout, but it goes ahead only when the whole context fits
    // the local buffers of READLEVEL_DIES_MAX by READLEVEL_PADS_MAX bytes.
    return c->dies <= READLEVEL_DIES_MAX && c->pads <= READLEVEL_PADS_MAX;
}

}  // namespace

void pad_levels_of_eb(nand_dev* channel, USHORT eb, CHAR* levels, CHAR* table) {
    PAGED_CODE();
    // The outputs are zeroed before any check, so a missing or oversized context leaves all zeros
    // rather than stale bytes.
    RtlZeroMemory(levels, EB_MAX_BANKS * stride);
    RtlZeroMemory(table, EB_MAX_BANKS * stride);
    ULONG dies;
    ULONG pads;
    if (!shape(channel, &dies, &pads)) {
        return;
    }
    const ULONG own = channel->readlevel->pads;
    CHAR in_use[READLEVEL_DIES_MAX * READLEVEL_PADS_MAX] = {};
    CHAR cells[READLEVEL_DIES_MAX * READLEVEL_PADS_MAX] = {};
    readlevel_levels_fill(channel, eb, in_use);
    readlevel_table_fill(channel, eb, cells);
    for (ULONG die = 0; die < dies; die++) {
        for (ULONG pad = 0; pad < pads; pad++) {
            // Rows are re-strided: with a context of 16 pads, die 1 pad 2 moves from in_use[18] to
            // levels[stride + 2].
            levels[die * stride + pad] = in_use[die * own + pad];
            table[die * stride + pad] = cells[die * own + pad];
        }
    }
}

void pad_levels_learn(nand_dev* channel, USHORT eb, const CHAR* levels, const CHAR* table) {
    PAGED_CODE();
    ULONG dies;
    ULONG pads;
    if (!shape(channel, &dies, &pads)) {
        return;
    }
    const ULONG own = channel->readlevel->pads;
    // Pads the pass does not see keep what they have.
    CHAR learned[READLEVEL_DIES_MAX * READLEVEL_PADS_MAX] = {};
    CHAR base[READLEVEL_DIES_MAX * READLEVEL_PADS_MAX] = {};
    // Filling with the block's current values first keeps the pads and dies outside the pass's
    // layout as they are when the whole set is learned.
    readlevel_levels_fill(channel, eb, learned);
    readlevel_table_fill(channel, eb, base);
    for (ULONG die = 0; die < dies; die++) {
        for (ULONG pad = 0; pad < pads; pad++) {
            learned[die * own + pad] = levels[die * stride + pad];
            base[die * own + pad] = table[die * stride + pad];
        }
    }
    readlevel_learn_dies(channel, eb, learned, base);
}

ULONG pad_levels_word(nand_dev* channel, LONG level) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Without a read-level context the word is all ones.
    return channel->readlevel != nullptr ? readlevel_apply(channel, level) : 0xFFFFFFFFu;
}

ULONG pad_levels_age_factor(nand_dev* channel, LONG celsius) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(channel);
    if (celsius < 0) {
        celsius = 0;
    }
    // The temperature is clamped to the table's range, so -5 reads entry 0 and 130 reads entry
    // 100.
    return readlevel_temperature_factor[celsius > 100 ? 100 : celsius];
}

LONG pad_levels_temperature(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return readlevel_temperature(channel);
}
