// The banks of an erase block: which pads hold data and parity, and what one segment carries.
#include "driver/pipeline/ebinfo.h"

#include "driver/pipeline/ebinfo_internal.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"

using namespace ebinfo_detail;

namespace {

// The first B below `start` (stepping down one raw codeword at a time) that is larger than one
// codeword and a multiple of `multiple`; 0 when none.
ULONG step_down(ULONG64 start, ULONG codeword, ULONG multiple) {
    // A zero codeword gives 0 instead of dividing by zero.
    if (codeword == 0) {
        return 0;
    }
    // Rounds down to whole codewords and returns that value itself when it already fits the
    // multiple. With start 10,000, codeword 1,000 and multiple 3,000: 10,000 fails, 9,000 is
    // returned. A value of one codeword or less is never returned.
    ULONG64 value = start / codeword * codeword;
    for (; value > codeword; value -= codeword) {
        if (multiple == 0 || value % multiple == 0) {
            return (ULONG)value;
        }
    }
    return 0;
}

}  // namespace

void ebinfo_detail::restore_saved_masks(nand_dev* channel, USHORT eb, eb_info* info, ULONG banks) {
    for (ULONG b = 0; b < banks; b++) {
        // The working mask is reset from saved_mask, the mask that survives erases, and the bank's
        // derived fields are then rebuilt from it.
        info->banks[b].raw_mask = info->banks[b].saved_mask;
        ebinfo_recompute_bank(channel, eb, b);
    }
}

LONG mask_select_bit(ULONG enable, ULONG index, ULONG mask, ULONG seed) {
    UNREFERENCED_PARAMETER(index);
    if (enable == 0 || mask == 0) {
        return -1;
    }
    // seed mod n lies in 0..n-1, so k = n - (seed mod n) lies in 1..n. For mask 0b1011 (n = 3) and
    // seed 5, k = 3 - 2 = 1.
    ULONG n = popcount32(mask);
    return nth_set_bit(mask, n - (seed % n));
}

void ebinfo_recompute_bank(nand_dev* channel, USHORT eb, ULONG b) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    if (info == nullptr || b >= EB_MAX_BANKS) {
        return;
    }
    const store_geometry& g = table->geometry;
    eb_bank* bank = &info->banks[b];
    ULONG raw = bank->raw_mask;
    // The parity pad is drawn from the present pads by the block's seed, so a new seed can move
    // parity to another pad.
    bank->parity_pad = g.parity_pad ? mask_select_bit(1, b, raw, info->seed) : -1;
    if (g.parity_pad) {
        // When the mask is empty parity_pad is -1 and the effective mask stays equal to raw, which
        // is 0.
        bank->effective_mask = bank->parity_pad >= 0 ? raw & ~(1u << bank->parity_pad) : raw;
    } else {
        // The guard avoids shifting by 32 or more, which C++ leaves undefined.
        ULONG data = g.data_pads >= 32 ? 0xFFFFFFFFu : (1u << g.data_pads) - 1;
        bank->effective_mask = raw & data;
    }
    bank->usable_pads = popcount32(bank->effective_mask);
    // The marker is reset to -1 on every recompute.
    bank->marker = -1;
    // Each pad holds only whole raw packets: raw page 18,000 with packets of 4,400 gives 4
    // packets, 17,600 bytes.
    ULONG per_pad = g.packet_size_raw != 0 ? g.raw_page_size / g.packet_size_raw * g.packet_size_raw : 0;
    ULONG64 r = (ULONG64)bank->usable_pads * per_pad;
    ULONG raw_bytes;
    if (g.planes <= 1) {
        raw_bytes = step_down(r, g.codeword_raw, g.alignment);
        bank->plane_part[0] = raw_bytes;
        bank->plane_part[1] = 0;
    } else {
        bool relaxed = (ReadNoFence(&info->flags) & EB_FLAG_RELAXED_SPLIT) != 0;
        // With two planes the step multiple is planes x alignment unless the relaxed split is set,
        // so a strict split leaves each half aligned.
        raw_bytes = step_down(2 * r, g.codeword_raw, relaxed ? g.alignment : g.planes * g.alignment);
        if (relaxed && g.alignment != 0) {
            // Relaxed: the first part rounds down to the alignment and the second takes the rest.
            // 10,000 bytes at alignment 512 split into 4,608 and 5,392.
            bank->plane_part[0] = raw_bytes / g.planes / g.alignment * g.alignment;
        } else {
            bank->plane_part[0] = raw_bytes / g.planes;
        }
        bank->plane_part[1] = raw_bytes - bank->plane_part[0];
    }
    bank->raw_bytes = raw_bytes;
    // Read whole by scans of every block's segments (the log reader's sizing) while a block's
    // erase recomputes it.
    WriteNoFence((volatile LONG*)&bank->usable_bytes,
                 (LONG)(g.codeword_raw != 0 ? raw_bytes / g.codeword_raw * g.ecc_chunk_size : 0));
    // The cached capacity and stride limit depend on these sizes, so both are dropped.
    clear_capacity_slots(table, eb);
}

void ebinfo_recompute_eb(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    if (info == nullptr) {
        return;
    }
    kpav_spin_lock(&table->lock);
    // The error levels are zeroed under the table lock, which guards them, before the banks are
    // rebuilt.
    RtlZeroMemory(info->error_level, sizeof(info->error_level));
    kpav_spin_unlock(&table->lock);
    restore_saved_masks(channel, eb, info, bank_count(table));
}

void ebinfo_reset_eb(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    if (info == nullptr) {
        return;
    }
    const store_geometry& g = table->geometry;
    // The cache slots are cleared first, since the masks below change the block's capacity.
    clear_capacity_slots(table, eb);
    info->mel_mark = EB_MEL_NONE;
    info->header_flags = 0;
    info->seed = 0;
    info->header_state = g.erased_state ? EB_HEADER_ERASED : EB_HEADER_NONE;
    ULONG all = g.total_pads >= 32 ? 0xFFFFFFFFu : (1u << g.total_pads) - 1;
    for (ULONG b = 0; b < bank_count(table); b++) {
        // saved_mask is reset too, so a later ebinfo_recompute_eb restores every pad, not just the
        // pads the last retirement left.
        info->banks[b].raw_mask = all;
        info->banks[b].saved_mask = all;
        ebinfo_recompute_bank(channel, eb, b);
    }
}

int ebinfo_check_usable_pads(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    if (info == nullptr) {
        return -KPAV_EINVAL;
    }
    for (ULONG b = 0; b < bank_count(table); b++) {
        // A bank with no more than min_usable_pads saved pads fails the whole block: with a
        // minimum of 4, a bank holding 4 gives -KPAV_ENOSPC.
        if (popcount32(info->banks[b].saved_mask) <= table->geometry.min_usable_pads) {
            return -KPAV_ENOSPC;
        }
    }
    return 0;
}
