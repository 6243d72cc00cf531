// What the channel asks of the erase-block information per request. Before the card's table
// exists every answer is the channel's uniform geometry: every pad of a row holds one page,
// every lane carries data, seeds are 0, and nothing is counted or kept.
#include "driver/pipeline/eb_geometry.h"
#include "driver/pipeline/ebinfo.h"

#include "driver/pipeline/ebinfo_internal.h"
#include "driver/platform/kassert.h"

using namespace ebinfo_detail;

// Answers the channel's questions about one erase block: row and segment capacity, plane split,
// lane mask, failed lane, seed, condition, flags and read counts. The capacity, plane and mask
// queries check ebinfo_table first and, with no table, compute the answer from channel->geometry
// alone. The others use ebinfo_get and fall back to a neutral value (0, -1, EB_COND_UNKNOWN,
// EB_MEL_NONE or false) when it yields no record. Counters and flags change only through
// interlocked operations. ebinfo_erase_completed chains the erase bookkeeping in a fixed order.
ULONG64 ebinfo_row_capacity(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ebinfo_table(channel) == nullptr) {
        // The cast comes before the multiply so the product is computed in 64 bits; for example 8
        // pads of 4096 bytes give 32768.
        return (ULONG64)channel->geometry.pads * channel->geometry.page_size;
    }
    return ebinfo_eb_capacity(channel, eb);
}

ULONG ebinfo_segment_capacity(nand_dev* channel, USHORT eb, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ebinfo_table(channel) == nullptr) {
        return channel->geometry.page_size;
    }
    const eb_info* info = ebinfo_get(channel, eb);
    // A missing record or a bank at or past EB_MAX_BANKS reports 0 usable bytes rather than
    // reading outside banks.
    return info != nullptr && bank < EB_MAX_BANKS ? (ULONG)ReadNoFence((volatile LONG*)&info->banks[bank].usable_bytes) : 0;
}

ULONG ebinfo_base_page_count(nand_dev* channel, USHORT eb, ULONG bank, ULONG plane) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr) {
        // A geometry reporting 0 planes is treated as one plane, so the division below cannot be
        // by zero.
        ULONG planes = channel->geometry.planes != 0 ? channel->geometry.planes : 1;
        ULONG share = channel->geometry.page_size / planes;
        if (plane >= planes) {
            return 0;
        }
        // Plane 0 takes the remainder of an uneven split: page_size 4097 over 2 planes gives share
        // 2048, so plane 0 gets 2049 and plane 1 gets 2048.
        return plane == 0 ? channel->geometry.page_size - share * (planes - 1) : share;
    }
    const eb_info* info = record_of(table, eb);
    // The table keeps parts for two planes only, so any plane index of 2 or more counts 0 pages.
    if (info == nullptr || bank >= EB_MAX_BANKS || plane >= 2) {
        return 0;
    }
    return info->banks[bank].plane_part[plane];
}

ULONG ebinfo_first_plane_capacity(nand_dev* channel, USHORT eb, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ebinfo_table(channel) == nullptr) {
        return ebinfo_base_page_count(channel, eb, bank, 0);
    }
    return ebinfo_pad_page_count(channel, eb, bank, false);
}

ULONG ebinfo_lane_mask(nand_dev* channel, USHORT eb, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ebinfo_table(channel) == nullptr) {
        // With no table, every lane carries data.
        return 0xFFFFFFFFu;
    }
    const eb_info* info = ebinfo_get(channel, eb);
    return info != nullptr && bank < EB_MAX_BANKS ? info->banks[bank].effective_mask : 0;
}

LONG ebinfo_failed_lane(nand_dev* channel, USHORT eb, ULONG bank) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const eb_info* info = ebinfo_get(channel, eb);
    // -1 means there is no record or the bank is out of range.
    return info != nullptr && bank < EB_MAX_BANKS ? ReadNoFence(&info->failed_lane[bank]) : -1;
}

USHORT ebinfo_seed(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const eb_info* info = ebinfo_get(channel, eb);
    return info != nullptr ? info->seed : 0;
}

CHAR ebinfo_condition(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const eb_info* info = ebinfo_get(channel, eb);
    return info != nullptr ? info->condition : (CHAR)EB_COND_UNKNOWN;
}

void ebinfo_set_flags(nand_dev* channel, USHORT eb, ULONG bits) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_info* info = ebinfo_get(channel, eb);
    if (info != nullptr) {
        InterlockedOr(&info->flags, (LONG)bits);
    }
}

bool ebinfo_count_reads(nand_dev* channel, USHORT eb, ULONG bank, ULONG reads, ULONG64* out_count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr) {
        return false;
    }
    // An out-of-range bank is not counted per bank but still adds to the block's total below.
    if (bank < EB_MAX_BANKS) {
        InterlockedExchangeAdd(&info->bank_reads[bank], (LONG)reads);
    }
    *out_count = (ULONG64)(InterlockedExchangeAdd64(&info->read_count, reads) + reads);
    // The returned total includes this call's reads: read_count 10 plus reads 4 returns 14.
    return true;
}

ULONG ebinfo_bank_reads_max(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const eb_info* info = ebinfo_get(channel, eb);
    ULONG most = 0;
    // With no record the loop does not run and the maximum stays 0.
    for (ULONG bank = 0; info != nullptr && bank < EB_MAX_BANKS; bank++) {
        ULONG reads = (ULONG)ReadNoFence(&info->bank_reads[bank]);
        most = reads > most ? reads : most;
    }
    return most;
}

UCHAR ebinfo_error_snapshot(nand_dev* channel, USHORT eb, ULONG counters[EB_PAD_WORDS]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ebinfo_get_error_bitmap(channel, eb, counters);
    const eb_info* info = ebinfo_get(channel, eb);
    return info != nullptr ? info->mel_mark : EB_MEL_NONE;
}

void ebinfo_erase_completed(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The condition is raised to blank before ebinfo_note_erase resets the per-erase state, and
    // read levels are updated last.
    ebinfo_raise_condition(channel, eb, EB_COND_BLANK);
    ebinfo_note_erase(channel, eb);
    eb_read_levels_update(channel, eb);
}
