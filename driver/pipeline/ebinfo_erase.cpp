// Erase bookkeeping: conditions, header seeds, erases and preparations with their history, and
// the erased list that the log takes new blocks from.
#include "driver/pipeline/ebinfo.h"

#include "driver/pipeline/ebinfo_internal.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"

using namespace ebinfo_detail;


// Keeps erase bookkeeping in the card's table: each block's condition, header seed, erase count
// and history, plus a doubly linked list of erased blocks ordered by erase count.
// ebinfo_note_erase resets a block's per-erase state after an erase. ebinfo_prepare_erased readies
// an erased block for writing and first runs that bookkeeping when the block is marked for
// re-erase. ebinfo_erased_list_add inserts blocks by wear, and ebinfo_pick_erased_eb unlinks one
// of the least-worn members; both keep erased_count and erased_list_capacity in step with the
// links. The client's eb_erased callback is told of each noted or prepared erase.
void ebinfo_detail::tell_client_erased(nand_dev* channel, USHORT eb) {
    channel_client_ops(channel)->eb_erased(channel, eb);
}

void ebinfo_raise_condition(nand_dev* channel, USHORT eb, CHAR condition) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_info* info = ebinfo_get(channel, eb);
    // A blank block accepts any condition, even a lower one. Otherwise only a strictly higher
    // condition replaces the current one, so conditions never fall back on their own.
    if (info != nullptr && (condition > info->condition || info->condition == EB_COND_BLANK)) {
        info->condition = condition;
    }
}

USHORT ebinfo_next_seed(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    // Seed 0 means no randomized header. It is returned when there is no table, when the
    // randomizer is off, or when headers are kept plain.
    if (table == nullptr || table->geometry.randomizer_off || ReadNoFence(&eb_headers_plain) != 0) {
        return 0;
    }
    for (;;) {
        // Two generators advance together, a linear congruential one in random[0] and a xorshift
        // one in random[1], and their sum is masked to 15 bits.
        table->random[0] = table->random[0] * 69069u + 123u;
        ULONG y = table->random[1];
        y ^= y << 13;
        y ^= y >> 17;
        y ^= y << 5;
        table->random[1] = y;
        ULONG result = ((table->random[0] & 0xFFFF) + y) & 0x7FFF;
        // The 15-bit mask gives 0 to 32767. Both 0 and 32767 are rejected and the loop draws
        // again, so the returned seed is always nonzero.
        if (result >= 1 && result <= 32766) {
            return (USHORT)result;
        }
    }
}

void ebinfo_note_erase(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    if (info == nullptr) {
        return;
    }
    // The table-wide counters move before the record is reset, so erased_total grows by the
    // block's cached capacity once per noted erase.
    InterlockedIncrement(&table->erase_counter);
    table->erased_total += ebinfo_eb_cached_capacity(channel, eb);
    info->seed = 0;
    info->header_state = table->geometry.erased_state ? EB_HEADER_ERASED : EB_HEADER_NONE;
    InterlockedIncrement(&info->erase_count);
    info->erase_time = ebinfo_unix_seconds();
    history_append(table, eb, 1, info->erase_time);
    // Everything learned since the last erase is cleared: bank words, last written segment, the
    // read-failed header flag, scanned records, retired pads and all read counters.
    RtlZeroMemory(info->bank_words, sizeof(info->bank_words));
    info->last_written_segment = EB_NONE;
    info->header_flags &= (UCHAR)~EB_HFLAG_READ_FAILED;
    tell_client_erased(channel, eb);
    info->scanned_records = 0;
    RtlZeroMemory(info->retired_pads, sizeof(info->retired_pads));
    InterlockedExchange64(&info->read_count, 0);
    for (volatile LONG& reads : info->bank_reads) {
        InterlockedExchange(&reads, 0);
    }
}

void ebinfo_prepare_erased(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    if (info == nullptr) {
        return;
    }
    // A block marked for re-erase first gets full erase bookkeeping and is set back to blank
    // before it is prepared.
    if (info->condition == EB_COND_REERASE) {
        ebinfo_note_erase(channel, eb);
        ebinfo_raise_condition(channel, eb, EB_COND_BLANK);
    }
    for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
        info->detail[i] = 0xFFFF;
    }
    // The seed is drawn after the detail words are reset, and it replaces the zero that
    // ebinfo_note_erase left.
    info->seed = ebinfo_next_seed(channel);
    info->header_state = table->geometry.erased_state ? EB_HEADER_ERASED : EB_HEADER_NONE;
    info->header_flags &= (UCHAR)~EB_HFLAG_BLANK;
    clear_error_state(table, info);
    // Blocks with no mark get the relaxed split flag. The read first skips the interlocked write
    // when the flag is already set.
    if (info->mel_mark == EB_MEL_NONE && (ReadNoFence(&info->flags) & EB_FLAG_RELAXED_SPLIT) == 0) {
        InterlockedOr(&info->flags, EB_FLAG_RELAXED_SPLIT);
    }
    restore_saved_masks(channel, eb, info, bank_count(table));
    // Read by EB notes of the block written from other threads.
    WriteNoFence((volatile LONG*)&info->erase_time, (LONG)ebinfo_unix_seconds());
    tell_client_erased(channel, eb);
    history_append(table, eb, 0, info->erase_time);
}

void ebinfo_erased_list_add(nand_dev* channel, USHORT eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    eb_info* info = record_of(table, eb);
    // A block already in the list is left alone. The head test covers a block that is the only
    // member, whose prev and next are both EB_NONE.
    if (info == nullptr || info->erased_prev != EB_NONE || info->erased_next != EB_NONE || table->erased_head == eb) {
        return;
    }
    InterlockedIncrement((volatile LONG*)&table->erased_count);  // the statistics nodes read it unlocked
    table->erased_list_capacity += ebinfo_eb_cached_capacity(channel, eb);
    // Before the first member that is strictly more worn: ties go behind.
    USHORT after = EB_NONE;
    USHORT at = table->erased_head;
    // Erase counts 3, 5, 5, 7 with a new block of count 5 stop the walk at the 7, so the new block
    // goes after both 5s.
    while (at != EB_NONE && table->info[at].erase_count <= info->erase_count) {
        after = at;
        at = table->info[at].erased_next;
    }
    info->erased_prev = after;
    info->erased_next = at;
    // An empty "after" means the block is the new head, and an empty "at" means it is the new
    // tail.
    if (after == EB_NONE) {
        table->erased_head = eb;
    } else {
        table->info[after].erased_next = eb;
    }
    if (at == EB_NONE) {
        table->erased_tail = eb;
    } else {
        table->info[at].erased_prev = eb;
    }
}

int ebinfo_pick_erased_eb(nand_dev* channel, USHORT* out_eb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr || table->erased_head == EB_NONE) {
        return -KPAV_ENOSPC;
    }
    USHORT chosen = table->erased_head;
    // A single-member list skips the spread and takes the head.
    if (table->info[chosen].erased_next != EB_NONE) {
        // Spread the pick over the run of least-worn members.
        LONG least = table->info[chosen].erase_count;
        ULONG64 run = 0;
        // Because the list is sorted by erase count, the run of least-worn members is the prefix
        // sharing the head's count.
        for (USHORT at = chosen; at != EB_NONE && table->info[at].erase_count <= least; at = table->info[at].erased_next) {
            run++;
        }
        ULONG64 clock = table->pick_clock();
        // The clock chooses how far into the run to go. A clock of 2357 with a run of 3 gives
        // 235700 / 1000 = 235, and 235 % 3 = 1, so the second member is chosen.
        ULONG64 steps = clock * 100 / 1000 % run;
        for (; steps != 0; steps--) {
            chosen = table->info[chosen].erased_next;
        }
    }
    eb_info* info = &table->info[chosen];
    // Unlinking patches the head or tail when the chosen block sits at an end.
    if (info->erased_prev == EB_NONE) {
        table->erased_head = info->erased_next;
    } else {
        table->info[info->erased_prev].erased_next = info->erased_next;
    }
    if (info->erased_next == EB_NONE) {
        table->erased_tail = info->erased_prev;
    } else {
        table->info[info->erased_next].erased_prev = info->erased_prev;
    }
    info->erased_prev = EB_NONE;
    info->erased_next = EB_NONE;
    ULONG64 capacity = ebinfo_eb_cached_capacity(channel, chosen);
    // The capacity total is clamped at 0 so that the unsigned subtraction cannot wrap.
    table->erased_list_capacity = table->erased_list_capacity > capacity ? table->erased_list_capacity - capacity : 0;
    InterlockedDecrement((volatile LONG*)&table->erased_count);
    *out_eb = chosen;
    return 0;
}
