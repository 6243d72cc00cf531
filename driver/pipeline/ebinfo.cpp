// The erase-block information table's creation and teardown, and its lookups.
#include "driver/pipeline/ebinfo.h"

#include "driver/card/pipeline_device.h"
#include "driver/pipeline/ebinfo_internal.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/steps.h"
#include "driver/platform/time.h"

using namespace ebinfo_detail;

// Driver-wide switch shared by every card: ebinfo_init only ever sets it to 1 (through
// InterlockedExchange), and nothing in this file sets it back to 0.
volatile LONG eb_headers_plain = 0;

namespace {

// The system time counts from 1601, so subtracting this offset gives Unix seconds.
constexpr ULONG64 UNIX_EPOCH_SECONDS_SINCE_1601 = 11644473600ull;

// The erased pick's clock: tick count x tick length in 100 ns units.
ULONG64 system_pick_clock() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return (ULONG64)ticks.QuadPart * KeQueryTimeIncrement();
}

// Start steps.
int step_alloc_table(void* context) {
    nand_dev* channel = (nand_dev*)context;
    eb_table* table = channel->ebinfo;
    // With count 0 the allocation may return NULL, and the check below accepts that as success;
    // the records are zero-filled, so only the fields set in the loop below start non-zero.
    table->info = (eb_info*)kpav_zalloc((size_t)table->count * sizeof(eb_info), KPAV_TAG_VML);
    if (table->info == nullptr && table->count != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to initialize EB info\n", nand_dev_name(channel));
        return -KPAV_ENOMEM;
    }
    table->history = (eb_history_entry*)kpav_zalloc(EB_HISTORY_ENTRIES * sizeof(eb_history_entry), KPAV_TAG_VML);
    if (table->history == nullptr) {
        // This step releases the records it already took, so a failure here leaves neither
        // allocation behind.
        kpav_free(table->info, KPAV_TAG_VML);
        table->info = nullptr;
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to initialize EB info\n", nand_dev_name(channel));
        return -KPAV_ENOMEM;
    }
    table->history_size = EB_HISTORY_ENTRIES;
    table->history_next = -1;
    ULONG now = ebinfo_unix_seconds();
    for (ULONG eb = 0; eb < table->count; eb++) {
        eb_info* info = &table->info[eb];
        for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
            // 0xFFFF marks each pad index as having no detail.
            info->detail[i] = 0xFFFF;
        }
        info->last_written_segment = EB_NONE;
        info->erased_prev = EB_NONE;
        info->erased_next = EB_NONE;
        for (ULONG b = 0; b < EB_MAX_BANKS; b++) {
            info->banks[b].marker = -1;
            info->banks[b].parity_pad = -1;
            info->failed_lane[b] = -1;
            info->pending_failed_lane[b] = -1;
        }
        // Every block starts as though it was erased an hour before the table was made: now =
        // 1,000,000 gives erase_time = 996,400.
        info->erase_time = now - 3600;
        // The starting header state follows the geometry switch: 2 when erased_state is set, else
        // 255, the same choice ebinfo_reset_eb makes.
        info->header_state = table->geometry.erased_state ? EB_HEADER_ERASED : EB_HEADER_NONE;
    }
    return 0;
}

void undo_alloc_table(void* context) {
    eb_table* table = ((nand_dev*)context)->ebinfo;
    kpav_free(table->history, KPAV_TAG_VML);
    kpav_free(table->info, KPAV_TAG_VML);
    table->history = nullptr;
    table->info = nullptr;
}

int step_alloc_cache(void* context) {
    nand_dev* channel = (nand_dev*)context;
    eb_table* table = channel->ebinfo;
    table->capacity_cache =
        (eb_capacity_slot*)kpav_zalloc((size_t)(table->count + 1) * sizeof(eb_capacity_slot), KPAV_TAG_VML);
    if (table->capacity_cache == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to initialize EB cache\n", nand_dev_name(channel));
        return -KPAV_ENOMEM;
    }
    return 0;
}

void undo_alloc_cache(void* context) {
    eb_table* table = ((nand_dev*)context)->ebinfo;
    kpav_free(table->capacity_cache, KPAV_TAG_VML);
    table->capacity_cache = nullptr;
}

// kpav_steps_run runs these steps in this order and keeps its progress in table->start;
// ebinfo_exit hands the same record to kpav_steps_undo.
const kpav_step ebinfo_steps[] = {
    {"erase-block records", step_alloc_table, undo_alloc_table},
    {"capacity cache", step_alloc_cache, undo_alloc_cache},
};

}  // namespace

eb_table* ebinfo_table(const nand_dev* channel) {
    return channel != nullptr ? channel->ebinfo : nullptr;
}

eb_info* ebinfo_get(const nand_dev* channel, USHORT eb) {
    return record_of(ebinfo_table(channel), eb);
}

ULONG ebinfo_unix_seconds() {
    // Narrows the platform's Unix seconds to 32 bits.
    return (ULONG)kpav_unix_seconds();
}

const char* nand_dev_name(const nand_dev* channel) {
    return channel_name(channel);
}

int ebinfo_init(nand_dev* channel, const store_geometry* geometry) {
    PAGED_CODE();
    eb_table* table = (eb_table*)kpav_zalloc(sizeof(eb_table), KPAV_TAG_VML);
    if (table == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to initialize EB info\n", nand_dev_name(channel));
        return -KPAV_ENOMEM;
    }
    table->channel = channel;
    table->geometry = *geometry;
    // Block numbers are USHORT and 65535 is EB_NONE, so at most 65535 records are kept, indexed
    // 0..65534, and EB_NONE is never a valid index.
    table->count = geometry->eb_count > 65535 ? 65535 : geometry->eb_count;
    kpav_state_init(&table->device_state, EB_DEVICE_READY);
    kpav_spinlock_init(&table->lock);
    table->erased_head = EB_NONE;
    table->erased_tail = EB_NONE;
    table->pick_clock = system_pick_clock;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // 100 ns units divided by 10,000,000 give seconds since 1601, and subtracting the epoch offset
    // gives Unix seconds.
    ULONG64 seconds = (ULONG64)now.QuadPart / 10000000ull - UNIX_EPOCH_SECONDS_SINCE_1601;
    table->random[0] = (ULONG)seconds;
    // The second seed word is the high half of the seconds, or a fixed non-zero constant when that
    // half is 0, so this word is never 0.
    table->random[1] = (ULONG)(seconds >> 32) != 0 ? (ULONG)(seconds >> 32) : 362436069u;
    if (geometry->randomizer_off) {
        // Sticky: a later card with the randomizer on does not clear it.
        InterlockedExchange(&eb_headers_plain, 1);
    }
    // Published before the steps run, because each step finds the table through channel->ebinfo.
    channel->ebinfo = table;
    int rc = kpav_steps_run(&table->start, ebinfo_steps, ARRAYSIZE(ebinfo_steps), channel, nand_dev_name(channel));
    if (rc != 0) {
        // Unpublished and freed on failure, so the channel never keeps a half-built table.
        channel->ebinfo = nullptr;
        kpav_free(table, KPAV_TAG_VML);
        return rc;
    }
    // The erase-block map is loaded by its own code at bring-up; until it exists no block
    // carries a map mark.
    return 0;
}

void ebinfo_exit(nand_dev* channel) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr) {
        return;
    }
    kpav_steps_undo(&table->start, channel);
    // Moves the state to 9 and wakes its waiters before the table memory is freed below.
    kpav_state_change(&table->device_state, EB_DEVICE_GONE, 0);
    channel->ebinfo = nullptr;
    kpav_free(table, KPAV_TAG_VML);
}

namespace {

// Waits while a detach of the card's store runs on another thread (the store's worker, after a
// failure the store reported): it uses the channel to its end, and may already have taken the
// store off the channel, so that the client's stop does not reach it.
void wait_store_detach(nand_dev* channel) {
    PAGED_CODE();
    // Without a card there is no detach to wait for.
    pipeline_device* card = channel->card;
    if (card == nullptr) {
        return;
    }
    for (;;) {
        // The flag is read under attach_lock and the lock is dropped before sleeping, so the
        // detaching thread can take the lock and clear the flag.
        kpav_spin_lock(&card->attach_lock);
        bool running = card->detaching != 0;
        kpav_spin_unlock(&card->attach_lock);
        if (!running) {
            return;
        }
        // Polls with kpav_udelay(1000) between reads until the detach ends.
        kpav_udelay(1000);
    }
}

void stop_notify(nand_dev* channel, bool flagged) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    if (table != nullptr) {
        // State 8 is set before the client's stop runs, so anyone waiting on the attach state sees
        // the stop first.
        kpav_state_change(&table->device_state, EB_DEVICE_STOPPING, 0);
    }
    // One under way now ends first, one the stop finds or that starts meanwhile before it returns.
    wait_store_detach(channel);
    const nand_dev_client_ops* ops = channel_client_ops(channel);
    (flagged ? ops->flagged_stop : ops->stop)(channel);
    wait_store_detach(channel);
}

}  // namespace

void nand_dev_stop_notify(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    stop_notify(channel, false);
}

void nand_dev_stop_notify_flagged(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    stop_notify(channel, true);
}
