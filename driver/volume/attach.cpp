#include "driver/volume/attach.h"

#include "driver/block/bio.h"
#include "driver/card/pipeline_device.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/thread.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/groomer/log_agent.h"
#include "driver/store/io/bdev_room.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/datalog_append.h"
#include "driver/store/log/eb_media.h"
#include "driver/store/log/mblk.h"
#include "driver/store/log_services.h"
#include "driver/store/map/mdt_store.h"
#include "driver/volume/blk_stats.h"

namespace {

// The reserved range the attach discards (it holds nothing a new attach may read).
constexpr ULONG64 ATTACH_DISCARD_BASE = 0xFFFFFFFFF70000ull;
constexpr ULONG64 ATTACH_DISCARD_SECTORS = 0x20000;
// A detach of the worker itself: it never waits for an attach under way.
constexpr ULONG DETACH_FROM_WORKER = 0x10000;

const char* name_of(const pav_blk* blk) {
    return channel_name(blk->channel);
}

kpav_state* attach_state(nand_dev* channel) {
    return &ebinfo_table(channel)->device_state;
}

ULONG record_state(pav_blk* blk) {
    kpav_spin_lock(&blk->state.lock);
    ULONG value = blk->state.value;
    kpav_spin_unlock(&blk->state.lock);
    return value;
}

// A step's failure: its message (with its number; 0: none), then what every failure of the
// attach does before the steps are undone: the record failed (its metadata is not saved and its
// callbacks ask for no detach), the card detaching, the log's internal error.
int step_failed(pav_blk* blk, int rc, ULONG number, const char* text) {
    if (blk->refusal == ATTACH_DONE) {
        blk->refusal = ATTACH_WHY_STEP_FAILED;
    }
    if (text != nullptr) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, number != 0 ? number : KPAV_NO_MESSAGE_ID, text, rc);
    }
    kpav_state_change(&blk->state, PAV_BLK_FAILED, 0);
    kpav_state_change(attach_state(blk->channel), EB_DEVICE_DETACHING, 0);
    pav_log_internal_error(&blk->log, PAV_LOG_ERROR_ATTACH, 0, 0);
    return rc;
}

// A step's failure whose reason the step knows.
int step_refused(pav_blk* blk, ULONG why, int rc, ULONG number, const char* text) {
    blk->refusal = why;
    return step_failed(blk, rc, number, text);
}

// Whether any block of the card (outside the erase-block map's marks) holds a log's opener: a
// card with none was never formatted. Reads each block's management record.
bool card_holds_a_log(nand_dev* channel) {
    eb_table* table = ebinfo_table(channel);
    auto* buffer = (UCHAR*)kpav_alloc(mgmt_read_buffer_size(channel), KPAV_TAG_VML);
    if (table == nullptr || buffer == nullptr) {
        kpav_free_if(buffer, KPAV_TAG_VML);
        return true;  // not known: nothing said that is not so
    }
    bool found = false;
    for (ULONG eb = 0; eb < table->count && !found; eb++) {
        UCHAR opcode = LOG_OP_EMPTY;
        found = table->info[eb].mel_mark == EB_MEL_NONE &&
                mgmt_record_read(channel, buffer, (USHORT)eb, &opcode, false) == 0 && opcode == MGMT_OPCODE;
    }
    kpav_free(buffer, KPAV_TAG_VML);
    return found;
}

// ---- The claim of the card's data device (refused while raw access holds it)

bool claim_card(pipeline_device* card) {
    ExAcquireFastMutex(&card->raw_access_mutex);
    bool claimed = !card->data_device_claimed && card->raw_access_holds == 0;
    if (claimed) {
        WriteNoFence8((volatile char*)&card->data_device_claimed, TRUE);
    }
    ExReleaseFastMutex(&card->raw_access_mutex);
    return claimed;
}

void release_card(pipeline_device* card) {
    ExAcquireFastMutex(&card->raw_access_mutex);
    WriteNoFence8((volatile char*)&card->data_device_claimed, FALSE);
    ExReleaseFastMutex(&card->raw_access_mutex);
}

// The card without its record: the claim released, then at once (under the attach lock) no
// record and the attach state 1, so that whoever sees one sees the other; the record freed last.
void unlink_record(pipeline_device* card, pav_blk* blk, kpav_state* state) {
    release_card(card);
    kpav_spin_lock(&card->attach_lock);
    card->attached = nullptr;
    card->detaching = 0;
    kpav_state_change(state, EB_DEVICE_READY, 0);
    kpav_spin_unlock(&card->attach_lock);
    kpav_free(blk, KPAV_TAG_MAL);
}

}  // namespace

const char* datalog_bdev_name(const pav_blk* blk) {
    return blk != nullptr && blk->device != nullptr && blk->device->name[0] != 0 ? blk->device->name : "pav?";
}

// ---------------------------------------------------------------------------------------------
// The detach worker: a passive thread per record that runs the detaches the log's failures ask
// for. Its record is counted (the attach record and the thread), so that a worker whose detach
// freed the attach record ends on memory of its own.

struct attach_worker {
    kpav_spinlock lock;
    kpav_cv cv;
    volatile LONG references;
    UCHAR queued;
    UCHAR stop;
    UCHAR exited;
    ULONG flags;
    PKTHREAD thread;
    nand_dev* channel;
    ULONG generation;
};

namespace {

int detach_card(nand_dev* channel, ULONG flags, ULONG generation, bool* elsewhere, ULONG* save = nullptr,
                int* save_error = nullptr);
void wait_record_gone(pipeline_device* card, ULONG generation);

void worker_put(attach_worker* worker) {
    if (InterlockedDecrement(&worker->references) == 0) {
        kpav_free(worker, KPAV_TAG_MAL);
    }
}

void worker_main(void* argument) {
    PAGED_CODE();
    auto* worker = (attach_worker*)argument;
    kpav_spin_lock(&worker->lock);
    worker->thread = KeGetCurrentThread();
    for (;;) {
        while (worker->queued == 0 && worker->stop == 0) {
            kpav_cv_timedwait(&worker->cv, &worker->lock, KPAV_NO_TIMEOUT, false);
        }
        if (worker->stop != 0) {
            break;
        }
        worker->queued = 0;
        ULONG flags = worker->flags;
        worker->flags = 0;
        kpav_spin_unlock(&worker->lock);
        bool elsewhere = false;
        int rc = detach_card(worker->channel, flags | DETACH_FROM_WORKER, worker->generation, &elsewhere);
        if (rc != 0 && !elsewhere) {
            kpav_print(KPAV_CLASS_ERROR, "%s: may not have shut down properly\n", channel_name(worker->channel));
        }
        kpav_spin_lock(&worker->lock);
    }
    worker->exited = 1;
    kpav_cv_broadcast(&worker->cv);
    kpav_spin_unlock(&worker->lock);
    worker_put(worker);
}

// Queues one detach (the flags of every request until it runs are joined). Any IRQL up to
// DISPATCH_LEVEL.
void worker_queue(attach_worker* worker, ULONG flags) {
    kpav_spin_lock(&worker->lock);
    worker->flags |= flags;
    worker->queued = 1;
    kpav_cv_broadcast(&worker->cv);
    kpav_spin_unlock(&worker->lock);
}

// Queues a detach on the record's worker, if it still has one: a failure reported on another
// thread can race the detach that stops the worker, so the worker is taken under the card's
// attach lock, which its stop also takes to clear it.
void queue_detach(pav_blk* blk, ULONG flags) {
    pipeline_device* card = blk->card;
    kpav_spin_lock(&card->attach_lock);
    if (blk->worker != nullptr) {
        worker_queue(blk->worker, flags);
    }
    kpav_spin_unlock(&card->attach_lock);
}

// ---- The failure callbacks: record, move the states, queue the detach

void on_device_failure(void* owner, int reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* blk = (pav_blk*)owner;
    InterlockedExchange(&blk->failure_reason, reason);
    ULONG state = record_state(blk);
    if (state == PAV_BLK_FAILED || state == PAV_BLK_CREATED) {
        return;  // the attach that failed tears the record down itself
    }
    kpav_state_change(attach_state(blk->channel), EB_DEVICE_FAILED, 0);
    queue_detach(blk, DETACH_DURING_ATTACH);
}

void on_hardware_failure(void* owner) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* blk = (pav_blk*)owner;
    ULONG state = record_state(blk);
    if (state == PAV_BLK_FAILED || state == PAV_BLK_CREATED) {
        return;
    }
    kpav_print(KPAV_CLASS_ERROR, "%s: hardware failure\n", name_of(blk));
    queue_detach(blk, DETACH_DURING_ATTACH);
}

void on_notify(void* owner, int event) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* blk = (pav_blk*)owner;
    InterlockedIncrement(&blk->partition_notices);
    if (ReadAcquire(&blk->partitions_loaded) != 0) {
        vsu_notify_bdevs(&blk->partitions, event);
    }
    InterlockedDecrement(&blk->partition_notices);
}

// The card goes away (its stop, PASSIVE_LEVEL, on no thread a detach waits for): the detach runs
// here, and a detach under way elsewhere is waited for, so that nothing of the store outlives the
// channel.
void stop_detach(pav_blk* blk, ULONG flags) {
    nand_dev* channel = blk->channel;
    ULONG generation = blk->generation;
    ULONG now = flags;
    for (;;) {
        bool elsewhere = false;
        int rc = detach_card(channel, now, generation, &elsewhere);
        if (rc == 0) {
            return;  // detached, or the record is gone
        }
        if (elsewhere) {
            kpav_udelay(1000);  // another detach runs: the record goes, or comes back to be tried again
            continue;
        }
        if ((now & DETACH_FORCED) == 0) {
            now |= DETACH_GOING_AWAY | DETACH_FORCED;  // a partition still in use goes anyway
            continue;
        }
        kpav_print(KPAV_CLASS_ERROR, "%s: may not have shut down properly\n", channel_name(channel));
        return;
    }
}

void on_stop(void* owner) {
    PAGED_CODE();
    stop_detach((pav_blk*)owner, DETACH_DURING_ATTACH);
}

void on_flagged_stop(void* owner) {
    PAGED_CODE();
    stop_detach((pav_blk*)owner, DETACH_DURING_ATTACH | DETACH_FORCED);
}

int set_write_reason(void* owner, int level, int reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* blk = (pav_blk*)owner;
    if (blk->device == nullptr || reason < 0 || reason >= (int)BDEV_RO_REASONS) {
        return -1;
    }
    LONG was = InterlockedExchange(&blk->data.levels[reason], level);
    if (was != level) {
        bdev_update_read_only(blk->device);
    }
    return 0;
}

}  // namespace

const bdev_failure_callbacks attach_failure_callbacks = {
    .on_device_failure = on_device_failure,
    .on_hardware_failure = on_hardware_failure,
    .on_notify = on_notify,
    .on_stop = on_stop,
    .on_flagged_stop = on_flagged_stop,
    .set_write_reason = set_write_reason,
    .bdev_slots = {},
};

namespace {

// ---------------------------------------------------------------------------------------------
// attach_run's steps

int step_record_state(void* context) {
    auto* blk = (pav_blk*)context;
    if (kpav_state_change(&blk->state, PAV_BLK_ATTACHING, 1, PAV_BLK_CREATED) == 0) {
        return step_failed(blk, -KPAV_EINVAL, 0, nullptr);
    }
    pipeline_device* card = blk->card;
    kpav_spin_lock(&card->attach_lock);
    card->last_attach_error = 0;
    kpav_spin_unlock(&card->attach_lock);
    nvdata_attach_start(blk->channel);
    return 0;
}

int step_worker(void* context) {
    auto* blk = (pav_blk*)context;
    auto* worker = (attach_worker*)kpav_zalloc(sizeof(attach_worker), KPAV_TAG_MAL);
    if (worker == nullptr) {
        return step_failed(blk, -KPAV_ENOMEM, 0, "Unable to attach - detach worker (%d).\n");
    }
    kpav_spinlock_init(&worker->lock, "detach worker");
    kpav_cv_init(&worker->cv, "detach worker");
    worker->references = 2;
    worker->channel = blk->channel;
    worker->generation = blk->generation;
    int rc = kpav_create_thread(worker_main, worker, blk->card);
    if (rc != 0) {
        kpav_free(worker, KPAV_TAG_MAL);
        return step_failed(blk, rc, 0, "Unable to attach - detach worker (%d).\n");
    }
    blk->worker = worker;
    return 0;
}

// The worker stops; a detach that runs on the worker itself leaves it to end by itself.
void undo_worker(void* context) {
    auto* blk = (pav_blk*)context;
    pipeline_device* card = blk->card;
    kpav_spin_lock(&card->attach_lock);
    attach_worker* worker = blk->worker;
    blk->worker = nullptr;
    kpav_spin_unlock(&card->attach_lock);
    kpav_spin_lock(&worker->lock);
    worker->stop = 1;
    kpav_cv_broadcast(&worker->cv);
    if (worker->thread != KeGetCurrentThread()) {
        while (worker->exited == 0) {
            kpav_cv_timedwait(&worker->cv, &worker->lock, KPAV_NO_TIMEOUT, false);
        }
    }
    kpav_spin_unlock(&worker->lock);
    worker_put(worker);
}

// ebd init: every block's opener read back into the LEB records and the log slots.
int step_ebd_init(void* context) {
    auto* blk = (pav_blk*)context;
    eb_table* table = ebinfo_table(blk->channel);
    blk->lebs = (leb_record*)kpav_zalloc((SIZE_T)table->count * sizeof(leb_record), KPAV_TAG_VML);
    if (blk->lebs == nullptr) {
        return step_failed(blk, -KPAV_ENOMEM, 18432, "Unable to attach - ebd init (%d).\n");
    }
    for (ULONG eb = 0; eb < table->count; eb++) {
        kpav_state_init(&blk->lebs[eb].func, PAV_LEB_FUNC_UNKNOWN);
        blk->lebs[eb].next = blk->lebs[eb].previous = PAV_NO_LEB;
    }
    // Until the log is made its record serves the validation: the card and the LEB records.
    pav_log* log = &blk->log;
    log->channel = blk->channel;
    log->lebs = blk->lebs;
    log->eb_count = table->count;
    kpav_spinlock_init(&log->lock);
    int rc = mgmt_validation_init(&blk->validation, log);
    if (rc == 0) {
        blk->validated = 1;
        blk->validation.no_writes = blk->read_only;
        rc = mgmt_metadata_validate(&blk->validation, false);
    }
    log->channel = nullptr;
    if (rc != 0) {
        if (blk->validated != 0) {
            mgmt_validation_exit(&blk->validation);
            blk->validated = 0;
        }
        kpav_free(blk->lebs, KPAV_TAG_VML);
        blk->lebs = nullptr;
        return step_failed(blk, rc, 18432, "Unable to attach - ebd init (%d).\n");
    }
    return 0;
}

void undo_ebd_init(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->validated != 0) {
        mgmt_validation_exit(&blk->validation);
        blk->validated = 0;
    }
    kpav_free_if(blk->lebs, KPAV_TAG_VML);
    blk->lebs = nullptr;
}

const mgmt_log_slot* log_slot(const pav_blk* blk) {
    for (const mgmt_log_slot& slot : blk->validation.slots) {
        if (slot.log_id == 1) {
            return &slot;
        }
    }
    return nullptr;
}

// ebo: the opener of the log's newest LEB, read back: the log's format.
int step_ebo(void* context) {
    auto* blk = (pav_blk*)context;
    const mgmt_log_slot* slot = log_slot(blk);
    blk->opener_eb = PAV_NO_LEB;
    if (slot == nullptr) {
        return 0;  // not formatted: the format's check says so
    }
    for (ULONG eb = 0; eb < blk->log.eb_count; eb++) {
        const leb_attach_info& info = blk->validation.lebs[eb];
        if (info.version != 0 && info.format_sequence == slot->format_sequence &&
            (blk->opener_eb == PAV_NO_LEB || blk->lebs[eb].sequence > blk->lebs[blk->opener_eb].sequence)) {
            blk->opener_eb = (USHORT)eb;
        }
    }
    auto* buffer = (UCHAR*)kpav_alloc(mgmt_read_buffer_size(blk->channel), KPAV_TAG_VML);
    if (buffer == nullptr) {
        return step_failed(blk, -KPAV_ENOMEM, 18433, "Unable to attach - ebo (%d).\n");
    }
    UCHAR opcode = LOG_OP_EMPTY;
    int rc = blk->opener_eb == PAV_NO_LEB ? -KPAV_ENOENT : mgmt_record_read(blk->channel, buffer, blk->opener_eb, &opcode, false);
    if (rc == 0 && opcode != MGMT_OPCODE) {
        rc = -KPAV_EINVAL;
    }
    if (rc == 0) {
        datalog_format_of_opener(mgmt_record_of(buffer), &blk->format);
    }
    kpav_free(buffer, KPAV_TAG_VML);
    if (rc != 0) {
        return step_failed(blk, rc, 18433, "Unable to attach - ebo (%d).\n");
    }
    return 0;
}

// The format: compatible, formatted, a sector size the log can take, within the capacity limit.
int step_format(void* context) {
    auto* blk = (pav_blk*)context;
    const char* name = name_of(blk);
    if (blk->validation.incompatible != 0) {
        return step_refused(blk, ATTACH_WHY_FORMAT_INVALID, -KPAV_EINVAL, 18434,
                            "Device format invalid (unsupported features or interrupted format). Please reformat.\n");
    }
    if (log_slot(blk) == nullptr) {
        if (channel_failed(blk->channel)) {
            return step_refused(blk, ATTACH_WHY_HARDWARE_FAILURE, -KPAV_EINVAL, 18435,
                                "Unable to attach. Device is in a hardware failure state.\n");
        }
        // Openers that give no log this driver takes are a format it cannot read, not none.
        return step_refused(blk, card_holds_a_log(blk->channel) ? ATTACH_WHY_FORMAT_INVALID : ATTACH_WHY_NO_STORE,
                            -KPAV_EINVAL, 18436, "Unable to attach. Please run pav-format.\n");
    }
    ULONG sector = blk->format.sector_size;
    kpav_print(KPAV_CLASS_NORMAL, "%s: sector_size=%u\n", name, sector);
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18437,
                    "Unable to attach. Device formatted with unsupported %d byte sectors. Please reformat.\n",
                    (int)sector);
        return step_refused(blk, ATTACH_WHY_SECTOR_SIZE, -KPAV_EIO, 0, nullptr);
    }
    const store_geometry& g = ebinfo_table(blk->channel)->geometry;
    if (g.capacity_limits[0] == 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unknown device capacity.\n", name);
        kpav_print(KPAV_CLASS_ERROR, "%s: Invalid geometry limits.\n", name);
        return step_failed(blk, -KPAV_EINVAL, 0, nullptr);
    }
    ULONG64 limit = (ULONG64)(g.capacity_limits[0] > g.capacity_limits[1] ? g.capacity_limits[0] : g.capacity_limits[1]) *
                    1000000ull;
    if ((ULONG64)sector * blk->format.capacity > limit) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Format is too big for OS limit of %llu bytes\n", name, limit);
        return step_refused(blk, ATTACH_WHY_TOO_BIG, -KPAV_EFBIG, 18438,
                            "Unable to attach. Please reformat to smaller capacity.\n");
    }
    return 0;
}

// The data block device: its sectors, operations, bio pool and front end.
int step_global_bdev(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = bdev_alloc(&blk->device);
    if (rc != 0) {
        return step_failed(blk, rc, 18445, "Unable to attach - global bdev (%d).\n");
    }
    bdev* device = blk->device;
    const char* name = name_of(blk);
    for (ULONG i = 0; i + 1 < BDEV_NAME_LENGTH && name[i] != 0; i++) {
        device->name[i] = name[i];
    }
    device->sector_size = blk->format.sector_size;
    device->sector_count = blk->format.sparse != 0 ? blk->format.logical_capacity : blk->format.capacity;
    device->channel = blk->channel;
    device->sgl_capacity = blk->channel->sgl_capacity;
    bdev_data_init(device, &blk->data, &blk->mdt);
    blk->data.atomic_writes = blk->format.atomic_writes;
    blk->data.persistent_trim = blk->format.persistent_trim;
    device->block_ops = kpav_block_front_end;
    rc = bio_pool_create(&blk->pool, nullptr, device->sgl_capacity, &blk->channel->memory);
    if (rc != 0) {
        bdev_free(&blk->device);
        return step_failed(blk, rc, 18445, "Unable to attach - global bdev (%d).\n");
    }
    device->pool = blk->pool;
    return 0;
}

void undo_global_bdev(void* context) {
    auto* blk = (pav_blk*)context;
    bio_pool_destroy(&blk->pool, &blk->channel->memory);
    bdev_free(&blk->device);
}

// ---- The core bring-up's steps

int core_log(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = pav_log_create(&blk->log, blk->channel, blk->lebs, &blk->format, blk);
    if (rc != 0) {
        return step_failed(blk, rc, 18439, "Unable to attach - log (%d).\n");
    }
    blk->validation.log = &blk->log;
    return 0;
}

void undo_core_log(void* context) {
    auto* blk = (pav_blk*)context;
    pav_log_destroy(&blk->log);
    blk->validation.log = &blk->log;
}

int core_vbm(void* context) {
    auto* blk = (pav_blk*)context;
    pav_log* log = &blk->log;
    int rc = vbm_summary_init(&blk->validity, log, log->first_leb, log->leb_count, log->sector_size);
    if (rc != 0) {
        return step_failed(blk, rc, 18440, "Unable to attach - vbm (%d).\n");
    }
    blk->validity_made = 1;
    return 0;
}

void undo_core_vbm(void* context) {
    auto* blk = (pav_blk*)context;
    vbmap_destroy(&blk->validity);
    blk->validity_made = 0;
}

int core_md_init(void* context) {
    auto* blk = (pav_blk*)context;
    mdt_context& mdt = blk->mdt;
    RtlZeroMemory(&mdt, sizeof mdt);
    mdt.log = &blk->log;
    mdt.sector_space = blk->device->sector_count;
    mdt.preallocate_mb = blk->card->preallocate_mb_value;
    mdt.expected_io_size = blk->card->expected_io_size_value;
    mdt.validity = blk->validity.bits;
    mdt.bits_per_leb = blk->validity.bits_per_leb;
    mdt.bitmap = &blk->validity;
    mdt_attach sizes = {blk->device->sector_count, blk->device->sector_size};
    int rc = mdt_init(&mdt, &sizes);
    if (rc == 0) {
        rc = lrbtree_reset(mdt.map);
        if (rc != 0) {
            mdt_exit(&mdt);
        }
    }
    if (rc != 0) {
        return step_failed(blk, rc, 18441, "Unable to attach - md_init (%d).\n");
    }
    blk->data.reserve_unit = blk->log.packets_per_leb;
    datalog_set_store(&blk->log, &mdt_store_ops, &mdt);
    return 0;
}

void undo_core_md_init(void* context) {
    auto* blk = (pav_blk*)context;
    datalog_set_store(&blk->log, nullptr, nullptr);
    mdt_exit(&blk->mdt);
}

// The groomer's record on the log's bitmap; the forward map's invalidation sees its view from here
// on (nothing is groomed before the groomer starts).
int core_gc_init(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = gc_init1(&blk->log, &blk->validity);
    if (rc != 0) {
        return step_failed(blk, rc, 18442, "Unable to attach - gc_init1 (%d).\n");
    }
    blk->mdt.groomer = gc_view(&blk->log);
    return 0;
}

void undo_core_gc_init(void* context) {
    auto* blk = (pav_blk*)context;
    blk->mdt.groomer = nullptr;
    gc_exit(&blk->log);
}

// The LEB chain from the openers: ordered by sequence, the newest LEB's record of the others
// applied, then relinked.
int core_relink(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = leb_order_chain(&blk->validation, false);
    if (rc == 0) {
        rc = datalog_relink(&blk->log);
    }
    return rc != 0 ? step_failed(blk, rc, 18443, "Unable to attach - data log (%d).\n") : 0;
}

int core_vbm2(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = vbm_start(&blk->validity, nullptr, nullptr);
    return rc != 0 ? step_failed(blk, rc, 18444, "Unable to attach - vbm2 (%d).\n") : 0;
}

void undo_core_vbm2(void* context) {
    vbm_exit(&((pav_blk*)context)->validity);
}

int core_load(void* context) {
    auto* blk = (pav_blk*)context;
    blk->md_lebs_needed = 0;
    blk->md_second = blk->log.leb_count;
    md_store& load = blk->load;
    RtlZeroMemory(&load, sizeof load);
    load.log = &blk->log;
    load.mdt = &blk->mdt;
    load.validity = &blk->validity;
    load.dev_state = attach_state(blk->channel);
    load.rmap_limit_mib = (ULONG)rmap_memory_limit_MiB;
    load.rsort_limit_mib = (ULONG)rsort_memory_limit_MiB;
    load.read_only = blk->read_only;
    int rc = metadata_load(&load, blk->attach_flags & (MD_LOAD_FORCE_RESCAN | MD_LOAD_NO_RESCAN));
    if (rc == -KPAV_EAGAIN) {
        blk->refusal = ATTACH_WHY_RESCAN_REFUSED;  // the saved metadata do not load, and no rescan was allowed
    }
    return rc != 0 ? step_failed(blk, rc, 18448, "Unable to attach - load metadata (%d).\n") : 0;
}

// The blocks' read levels again, and the log's failures reach the record from here on.
int core_owner(void* context) {
    auto* blk = (pav_blk*)context;
    blk->channel->owner->readlevel_refresh_all(blk->channel);
    WritePointerRelease((PVOID volatile*)&blk->log.owner_ops, (PVOID)&attach_failure_callbacks);
    return 0;
}

void undo_core_owner(void* context) {
    WritePointerRelease((PVOID volatile*)&((pav_blk*)context)->log.owner_ops, nullptr);
}

int core_erased_space(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = datalog_link_erased_space(&blk->log);
    return rc != 0 ? step_failed(blk, rc, 18449, "Unable to attach - log (%d).\n") : 0;
}

// The append LEB a stop left open has its unwritten rows filled, but for the first one, where the
// log's readers stop (eb_media.h); the append point starts a new LEB.
int core_tail_fill(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->log.append_leb != PAV_NO_LEB && blk->read_only == 0) {
        eb_fill_unwritten_tail(blk->channel, blk->log.append_leb, false);
    }
    return 0;
}

// A read-only attach opens no append point: opening one starts a new LEB on the card.
int core_apt_open(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->read_only != 0) {
        return 0;
    }
    int rc = datalog_open_append_point(&blk->log);
    if (rc != 0) {
        return step_failed(blk, rc, 18450, "Unable to attach - apt open (%d).\n");
    }
    blk->point_opened = 1;
    return 0;
}

// The append point closes (its LEB closed), after the metadata save.
void undo_core_apt_open(void* context) {
    auto* blk = (pav_blk*)context;
    kpav_state_change(&blk->state, PAV_BLK_TORN_DOWN, 0);
    if (blk->point_opened != 0) {
        datalog_close_append_point(&blk->log);
        blk->point_opened = 0;
    }
}

int core_written_position(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->log.append_leb != PAV_NO_LEB) {
        pav_log_set_written_leb(&blk->log, blk->log.append_leb);
    }
    return 0;
}

// The note that hides an atomic write the stop cut short (the load found it) goes into the log.
int core_atomic_note(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->read_only != 0) {
        atomic_discard_note_free(&blk->log);  // applied by the rescan, in memory: nothing is written
        return 0;
    }
    if (atomic_discard_note_write(&blk->log) != 0) {
        kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID,
                    "Failed to discard partial atomic write during shutdown recovery.\n");
    }
    return 0;
}

int core_gc_attach(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = gc_init2(&blk->log, blk->attach_flags);
    return rc != 0 ? step_failed(blk, rc, 0, nullptr) : 0;
}

int core_df_init(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = datalog_read_defrag_init(&blk->log);
    return rc != 0 ? step_failed(blk, rc, 18451, "Unable to attach - df_init (%d).\n") : 0;
}

void undo_core_df_init(void* context) {
    datalog_read_defrag_free(&((pav_blk*)context)->log);
}

int core_running(void* context) {
    auto* blk = (pav_blk*)context;
    kpav_state_change(&blk->log.state, PAV_LOG_RUNNING, 0);
    return 0;
}

// The log stops: its agents are stopped by now; the metadata is saved when the detach decided so.
void undo_core_running(void* context) {
    auto* blk = (pav_blk*)context;
    pav_log* log = &blk->log;
    kpav_state_change(&log->state, PAV_LOG_AGENTS_STOPPED, 0);
    if (blk->save_metadata == 0) {
        // A read-only attach wrote nothing: what it loaded (or rescanned) is on the card as it was.
        if (blk->read_only == 0) {
            kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID,
                        "Unable to save metadata. Reattach will require rebuild.\n");
        }
        return;
    }
    int rc = request_barrier_sync(&log->append_point->head, 0);
    kpav_state_change(&blk->state, PAV_BLK_SAVING, 0);
    if (rc == 0) {
        md_store store = blk->load;
        rc = datalog_write_metadata(&store);
    }
    if (rc != 0) {
        kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID,
                    "Error saving metadata. Reattach will require rebuild (%d).\n", rc);
        blk->save_outcome = DETACH_SAVE_FAILED;
        blk->save_error = rc;
    }
}

// A read-only attach starts neither the groomer nor the agents: they move data, and write.
int core_gc_start(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->read_only != 0) {
        return 0;
    }
    int rc = gc_start(&blk->log);
    return rc != 0 ? step_failed(blk, rc, 18453, "Unable to attach - gc_start (%d).\n") : 0;
}

void undo_core_gc_start(void* context) {
    gc_halt(&((pav_blk*)context)->log);
}

int core_scanner(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->read_only != 0) {
        return 0;
    }
    int rc = scanner_create(&blk->log);
    return rc != 0 ? step_failed(blk, rc, 18446, "Unable to attach - scan init (%d).\n") : 0;
}

void undo_core_scanner(void* context) {
    scanner_destroy(&((pav_blk*)context)->log);
}

int core_scan_selector(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->read_only != 0) {
        return 0;
    }
    int rc = scan_selector_create(&blk->log);
    return rc != 0 ? step_failed(blk, rc, 18447, "Unable to attach - ssel init (%d).\n") : 0;
}

void undo_core_scan_selector(void* context) {
    scan_selector_destroy(&((pav_blk*)context)->log);
}

constexpr ULONG R = KPAV_STEP_REPORTS_FAILURE;

const kpav_step core_steps[] = {
    {"log", core_log, undo_core_log, R},
    {"vbm", core_vbm, undo_core_vbm, R},
    {"md_init", core_md_init, undo_core_md_init, R},
    {"gc_init1", core_gc_init, undo_core_gc_init, R},
    {"data log", core_relink, nullptr, R},
    {"vbm2", core_vbm2, undo_core_vbm2, R},
    {"load metadata", core_load, nullptr, R},
    {"owner table", core_owner, undo_core_owner, R},
    {"erased space", core_erased_space, nullptr, R},
    {"append LEB tail", core_tail_fill, nullptr, R},
    {"apt open", core_apt_open, undo_core_apt_open, R},
    {"written position", core_written_position, nullptr, R},
    {"partial atomic write", core_atomic_note, nullptr, R},
    {"groomer attach", core_gc_attach, nullptr, R},
    {"df_init", core_df_init, undo_core_df_init, R},
    {"log running", core_running, undo_core_running, R},
    {"gc_start", core_gc_start, undo_core_gc_start, R},
    {"scan init", core_scanner, undo_core_scanner, R},
    {"ssel init", core_scan_selector, undo_core_scan_selector, R},
};

int step_core(void* context) {
    auto* blk = (pav_blk*)context;
    return kpav_steps_run(&blk->core, core_steps, ARRAYSIZE(core_steps), blk, name_of(blk));
}

// The detach's part of the log before the core's steps go backwards: whether the metadata will be
// saved (decided while the log still runs, so that it can make room), then the agents quiesce.
void log_detach_save_begin(pav_blk* blk, ULONG flags) {
    pav_log* log = &blk->log;
    if (blk->save_decided != 0) {
        return;
    }
    blk->save_decided = 1;
    // A failed attach saves nothing: the state it had decides, before it becomes 5.
    ULONG was = record_state(blk);
    kpav_state_change(&blk->state, PAV_BLK_LOG_DETACHING, 0);
    blk->save_metadata = 0;
    blk->save_outcome = DETACH_SAVE_SKIPPED;
    blk->save_error = 0;
    kpav_spin_lock(&log->state.lock);
    bool running = log->state.value == PAV_LOG_RUNNING;
    kpav_spin_unlock(&log->state.lock);
    const bool asked = was != PAV_BLK_FAILED && (flags & DETACH_NO_SAVE) == 0 && blk->read_only == 0;
    if (asked && (log->append_point == nullptr || !running)) {
        blk->save_outcome = DETACH_SAVE_LOG_STOPPED;
    } else if (asked) {
        int rc = metadata_room_ensure(blk);
        if (rc == 0) {
            blk->save_metadata = 1;
            blk->save_outcome = DETACH_SAVED;
        } else {
            kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate free space on drive after compaction to save metadata.\n",
                       name_of(blk));
            blk->save_outcome = DETACH_SAVE_NO_ROOM;
            blk->save_error = rc;
        }
    }
    kpav_state_change(&log->state, PAV_LOG_AGENTS_QUIESCING, 0);
}

void undo_core(void* context) {
    auto* blk = (pav_blk*)context;
    log_detach_save_begin(blk, blk->detaching_flags);
    // No bio of the data device outlives the log: a write's completion takes its range out of the
    // log's table. New bios are refused from here, and those still in use (in flight on a failing
    // card, or waiting for room that the quiescing log now refuses) are waited for.
    bio_pool_shutdown(blk->pool);
    kpav_steps_undo(&blk->core, blk);
}

// The card's client name goes back to none before the data device it points into is freed.
void undo_attached(void* context) {
    auto* blk = (pav_blk*)context;
    WritePointerRelease((PVOID volatile*)&blk->channel->client_name, (PVOID) "");
}

// Step 12: the card names its client, the data device, and counts as attached, unless a detach
// asked the attach to stop meanwhile.
int step_attached(void* context) {
    auto* blk = (pav_blk*)context;
    WritePointerRelease((PVOID volatile*)&blk->channel->client_name, (PVOID)datalog_bdev_name(blk));
    if (kpav_state_change(attach_state(blk->channel), EB_DEVICE_ATTACHED, 3, EB_DEVICE_ATTACHING, EB_DEVICE_LOADING,
                          EB_DEVICE_RESCANNING) == 0 ||
        ReadAcquire(&blk->detach_asked) != 0) {
        undo_attached(blk);
        return step_refused(blk, ATTACH_WHY_STOPPED, -KPAV_EINTR, 0, nullptr);
    }
    return 0;
}

int step_vsuminit(void* context) {
    auto* blk = (pav_blk*)context;
    vsu_card& card = blk->partitions;
    RtlZeroMemory(&card, sizeof card);
    card.name = blk->device->name;
    card.number = blk->mode;
    card.data = blk->device;
    card.mdt = &blk->mdt;
    card.sector_size = blk->device->sector_size;
    card.capacity = card.extended_capacity = blk->device->sector_count;
    card.exposes_disks = 1;
    // The partitions' nodes go under the card's directory ("VP"), beside the store's "block".
    card.kinfo_dir = blk->channel != nullptr ? blk->channel->kinfo_dir : nullptr;
    RtlCopyMemory(card.identity, blk->format.volume_id, sizeof card.identity);
    card.attach_flags = (blk->load.attach_flags & MD_ATTACH_CLEAN) != 0 ? VSU_ATTACH_CLEAN : 0;
    // Read-only, the partitions are loaded without a write: no deletion finished, no free space
    // discarded, nothing persisted at their unload.
    card.read_only = blk->read_only != 0 ? 1 : 0;
    int rc = vsu_load_all(&card);
    if (rc != 0) {
        vsu_unload_all(&card);
        return step_failed(blk, rc, 18452, "Unable to attach - vsuminit (%d).\n");
    }
    InterlockedExchange(&blk->partitions_loaded, 1);
    return 0;
}

void undo_vsuminit(void* context) {
    auto* blk = (pav_blk*)context;
    InterlockedExchange(&blk->partitions_loaded, 0);
    while (ReadAcquire(&blk->partition_notices) != 0) {
        kpav_udelay(100);  // a notice of the log's threads still walks the partitions
    }
    int rc = vsu_unload_all(&blk->partitions);
    if (rc != 0 && blk->save_metadata != 0) {
        // Metadata saved now would load without that partition's record (or with an old one):
        // left unsaved, the next attach rescans the log, which holds every record written.
        blk->save_metadata = 0;
        blk->save_outcome = DETACH_SAVE_FAILED;
        blk->save_error = rc;
    }
}

int step_info_files(void* context) {
    auto* blk = (pav_blk*)context;
    int rc = datalog_info_files_create(&blk->log);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to attach - blk file init (%d).\n", name_of(blk), rc);
        return step_failed(blk, rc, 0, nullptr);
    }
    return 0;
}

void undo_info_files(void* context) {
    datalog_info_files_free(&((pav_blk*)context)->log);
}

int step_created(void* context) {
    auto* blk = (pav_blk*)context;
    bdev* device = blk->device;
    ULONG64 mapped = 0;
    mdt_mapped_outside_reserved(&blk->mdt, &mapped);
    kpav_print(KPAV_CLASS_NORMAL, "%s: Created device of size %llu bytes with %llu sectors of %d bytes (%llu mapped).\n",
               name_of(blk), device->sector_count * device->sector_size, device->sector_count,
               (int)device->sector_size, mapped);
    if (blk->read_only == 0) {
        room_attached(device);
    }
    if ((blk->attach_flags & ATTACH_READ_ONLY) != 0) {
        set_write_reason(blk, 2, BDEV_RO_USER);
    }
    return 0;
}

int step_reserved_range(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->read_only != 0) {
        return 0;  // a discard is a write
    }
    int rc = bdev_discard_range(blk->device, nullptr, ATTACH_DISCARD_BASE, ATTACH_DISCARD_SECTORS, nullptr, nullptr,
                                ~0ull, 1);
    return rc != 0 ? step_failed(blk, rc, 0, nullptr) : 0;
}

// The data device stops taking I/O: run state quiescing, the record's state with it.
void quiesce(pav_blk* blk) {
    if (blk->data.run_state.value == BDEV_RUN_RUNNING) {
        bdev_set_run_state(blk->device, 2);
    }
    kpav_state_change(&blk->state, PAV_BLK_QUIESCING, 1, PAV_BLK_RUNNING);
}

int step_running(void* context) {
    auto* blk = (pav_blk*)context;
    // Statistics nodes that cannot be made are left out: they never fail the attach.
    blk_stats_nodes_create(blk);
    nvdata_attach_owner_set(blk->channel, &blk_nvdata_ops, blk);
    bdev_set_run_state(blk->device, 1);
    kpav_state_change(&blk->state, PAV_BLK_RUNNING, 1, PAV_BLK_ATTACHING);
    return 0;
}

void undo_running(void* context) {
    auto* blk = (pav_blk*)context;
    quiesce(blk);
    nvdata_attach_owner_set(blk->channel, nullptr, nullptr);
    blk_stats_nodes_remove(blk);
}

int step_online(void* context) {
    auto* blk = (pav_blk*)context;
    if (blk->bring_online != 0) {
        int rc = vsu_expose_all(&blk->partitions);
        if (rc != 0) {
            kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID,
                        "Unable to bring all %ss online (%d).\n", "Virtual Partition", rc);
        }
    }
    return 0;
}

void undo_online(void* context) {
    auto* blk = (pav_blk*)context;
    vsu_unexpose_all(&blk->partitions, true, true);
}

const kpav_step run_steps[] = {
    {"record state", step_record_state, nullptr, R},
    {"detach worker", step_worker, undo_worker, R},
    {"ebd init", step_ebd_init, undo_ebd_init, R},
    {"ebo", step_ebo, nullptr, R},
    {"format", step_format, nullptr, R},
    {"global bdev", step_global_bdev, undo_global_bdev, R},
    {"core", step_core, undo_core, R},
    {"attached", step_attached, undo_attached, R},
    {"vsuminit", step_vsuminit, undo_vsuminit, R},
    {"blk file init", step_info_files, undo_info_files, R},
    {"created", step_created, nullptr, R},
    {"reserved range", step_reserved_range, nullptr, R},
    {"running", step_running, undo_running, R},
    {"online", step_online, undo_online, R},
};

// ---------------------------------------------------------------------------------------------
// Detach

// Waits (in steps of a millisecond) until the card's record of `generation` is gone.
void wait_record_gone(pipeline_device* card, ULONG generation) {
    for (;;) {
        kpav_spin_lock(&card->attach_lock);
        bool gone = card->attached == nullptr || card->attached->generation != generation;
        kpav_spin_unlock(&card->attach_lock);
        if (gone) {
            return;
        }
        kpav_udelay(1000);
    }
}

int detach_card(nand_dev* channel, ULONG flags, ULONG generation, bool* elsewhere, ULONG* save, int* save_error) {
    PAGED_CODE();
    *elsewhere = false;
    if (save != nullptr) {
        *save = DETACH_SAVE_SKIPPED;
    }
    if (save_error != nullptr) {
        *save_error = 0;
    }
    pipeline_device* card = channel->card;
    kpav_state* state = attach_state(channel);
    kpav_spin_lock(&card->attach_lock);
    pav_blk* blk = card->attached;
    if (blk == nullptr || (generation != 0 && blk->generation != generation)) {
        kpav_spin_unlock(&card->attach_lock);
        return 0;
    }
    if (ReadAcquire(&blk->attaching) != 0) {
        // The attach under way owns the record: it is asked to stop, and tears it down itself.
        if ((flags & DETACH_DURING_ATTACH) == 0) {
            kpav_spin_unlock(&card->attach_lock);
            return -KPAV_EBUSY;
        }
        InterlockedExchange(&blk->detach_asked, 1);
        kpav_state_change(state, EB_DEVICE_DETACH_REQUESTED, 3, EB_DEVICE_ATTACHING, EB_DEVICE_LOADING,
                          EB_DEVICE_RESCANNING);
        ULONG mine = blk->generation;
        kpav_spin_unlock(&card->attach_lock);
        if ((flags & DETACH_FROM_WORKER) == 0) {
            wait_record_gone(card, mine);
        }
        return 0;
    }
    if ((InterlockedOr(&blk->detach_flags, 0x4) & 0x4) != 0) {
        kpav_spin_unlock(&card->attach_lock);
        *elsewhere = true;
        return -KPAV_EBUSY;
    }
    card->detaching = 1;
    kpav_spin_unlock(&card->attach_lock);
    // Control requests that hold the record finish first; no new one gets it now.
    while (ReadAcquire(&blk->control_users) != 0) {
        kpav_udelay(1000);
    }
    int rc = detach_run(blk, flags);
    if (rc != 0) {
        kpav_spin_lock(&card->attach_lock);
        InterlockedAnd(&blk->detach_flags, ~0x4);
        card->detaching = 0;
        kpav_spin_unlock(&card->attach_lock);
        return rc;
    }
    if (save != nullptr) {
        *save = blk->save_outcome;
    }
    if (save_error != nullptr) {
        *save_error = blk->save_error;
    }
    unlink_record(card, blk, state);
    return 0;
}

}  // namespace

int detach_run(pav_blk* blk, ULONG flags) {
    PAGED_CODE();
    kpav_state* state = attach_state(blk->channel);
    kpav_spin_lock(&state->lock);
    ULONG was = state->value;
    kpav_spin_unlock(&state->lock);
    kpav_state_change(state, EB_DEVICE_DETACHING, 0);
    if (ReadAcquire(&blk->partitions_loaded) != 0 &&
        vsu_unexpose_all(&blk->partitions, (flags & DETACH_GOING_AWAY) != 0, (flags & DETACH_FORCED) != 0) != 0) {
        kpav_state_change(state, was, 1, EB_DEVICE_DETACHING);
        return -KPAV_EBUSY;
    }
    // The device quiesces, and whether the metadata will be saved is decided while the log still
    // runs (so that it can make room); then the agents stop. From here a write that finds no
    // room fails instead of waiting for room nothing will free (the partitions' descriptors
    // among them).
    blk->detaching_flags = flags;
    quiesce(blk);
    log_detach_save_begin(blk, flags);
    kpav_steps_undo(&blk->run, blk);
    return 0;
}

int metadata_room_ensure(pav_blk* blk) {
    PAGED_CODE();
    pav_log* log = &blk->log;
    const char* name = name_of(blk);
    const ULONG64 per_leb = log->packets_per_leb != 0 ? log->packets_per_leb : 1;
    const ULONG sector = log->sector_size != 0 ? log->sector_size : 4096;
    const ULONG64 per_block = 4096 / sector != 0 ? 4096 / sector : 1;
    // The groomer may still finish copies meanwhile, making and retiring blocks of the map.
    auto needed_now = [&]() { return mblk_live_count(log) * per_block + 2 * per_leb; };
    auto valid_now = [&]() {
        ULONG64 valid = 0;
        for (ULONG leb = log->first_leb; leb < (ULONG)log->first_leb + log->leb_count && leb < log->eb_count; leb++) {
            valid += (ULONG64)ReadNoFence(&log->counters[leb].valid);
        }
        return valid;
    };
    const ULONG64 runway = 3 * per_leb;
    ULONG64 needed = needed_now();
    if (needed + runway <= datalog_erased_space_now(log)) {
        blk->md_lebs_needed = (ULONG)(needed / per_leb);
        return 0;
    }
    lrbtree_compact(blk->mdt.map);
    needed = needed_now();
    if (needed + runway <= datalog_erased_space_now(log)) {
        blk->md_lebs_needed = (ULONG)(needed / per_leb);
        return 0;
    }
    kpav_print(KPAV_CLASS_NORMAL, "%s: Compacted metadata does not fit into available free space. Grooming to free more.\n",
               name);
    if (kpav_state_change(&log->state, PAV_LOG_COMPACTION, 1, PAV_LOG_RUNNING) == 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to transition log into compaction\n", name);
        return -KPAV_EIO;
    }
    ULONG64 valid = valid_now();
    for (;;) {
        ULONG64 erased = datalog_erased_space_now(log);
        kpav_print(KPAV_CLASS_NORMAL,
                   "%s: Compaction grooming: used: %llu valid: %llu free: %llu metadata: %llu runway: %llu\n", name,
                   log->lebs_in_use, valid, erased, needed, runway + needed);
        ULONG64 required = needed + runway + valid;
        if (log->format.capacity_mode == 1) {
            required += (required * 8 + sector - 1) / sector;
        }
        // What the log can hold once groomed: the live data, the metadata and the runway must
        // fit its in-service capacity. (Its free space alone is no bound: grooming frees what
        // is dead, and on a well-filled card the live data outweighs the erased space, so the
        // save would be refused where grooming makes room.)
        ULONG64 available = datalog_usable_capacity(log);
        if (log->format.capacity_mode == 1 && log->sector_size > 8) {
            available = available * (log->sector_size - 8) / log->sector_size;
        }
        if (required > available) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Not enough room to save metadata: required %llu, available: %llu\n", name,
                       required, available);
            return -KPAV_ENOSPC;
        }
        groomer* g = groomer_of(log);
        if (g == nullptr || ReadNoFence(&g->enabled) == 0 || disable_groomer != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Not enough room to store metadata and groomer is disabled\n", name);
            kpav_print(KPAV_CLASS_ERROR, "%s: Rescan will be required on next attach\n", name);
            return -KPAV_ENOSPC;
        }
        // The groomer counts free space (erased space and the open LEB's room), the save needs
        // erased space: the open LEB's room is added to what it is asked for.
        kpav_spin_lock(&log->lock);
        ULONG64 erased_now = datalog_erased_space(log);
        ULONG64 free_now = datalog_free_space(log);
        kpav_spin_unlock(&log->lock);
        ULONG64 open_room = free_now > erased_now ? free_now - erased_now : 0;
        int rc = gc_make_room_for_metadata(log, needed + runway + open_room);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Compacting log failed: %s (%d).\n", name,
                       kpav_errno_table[kpav_errno_lookup(rc)].name, rc);
            return rc;
        }
        ULONG64 again = needed_now();
        if (again > needed) {
            lrbtree_compact(blk->mdt.map);
            again = needed_now();
        }
        if (log->state.value != PAV_LOG_COMPACTION) {
            return -KPAV_EIO;
        }
        if (again + runway <= datalog_erased_space_now(log)) {
            blk->md_lebs_needed = (ULONG)(again / per_leb);
            return 0;
        }
        if (again <= needed) {
            return -KPAV_ENOSPC;
        }
        kpav_print(KPAV_CLASS_NORMAL, "%s: Compacting log retry due to meta data change.\n", name);
        needed = again;
        valid = valid_now();
    }
}

int attach_run(pav_blk* blk) {
    PAGED_CODE();
    int rc = kpav_steps_run(&blk->run, run_steps, ARRAYSIZE(run_steps), blk, name_of(blk));
    pipeline_device* card = blk->card;
    if (rc == 0) {
        // The attach has ended: from here a detach takes the record. One asked for meanwhile
        // ends the attach instead.
        kpav_spin_lock(&card->attach_lock);
        bool asked = ReadAcquire(&blk->detach_asked) != 0;
        if (!asked) {
            InterlockedExchange(&blk->attaching, 0);
        }
        kpav_spin_unlock(&card->attach_lock);
        if (!asked) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Attach succeeded.\n", name_of(blk));
            return 0;
        }
        rc = step_refused(blk, ATTACH_WHY_STOPPED, -KPAV_EINTR, 0, nullptr);
        kpav_steps_undo(&blk->run, blk);
    }
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18455, "Unable to attach device (%d).\n", rc);
    if (blk->refusal == ATTACH_WHY_STEP_FAILED && channel_failed(blk->channel)) {
        blk->refusal = ATTACH_WHY_HARDWARE_FAILURE;  // the step failed because the card did
    }
    if (rc != -KPAV_EAGAIN) {
        kpav_spin_lock(&card->attach_lock);
        card->last_attach_error = rc;
        kpav_spin_unlock(&card->attach_lock);
    }
    return rc;
}

int attach_block_device(nand_dev* channel, ULONG mode, ULONG flags, ULONG* why) {
    PAGED_CODE();
    ULONG refusal = ATTACH_DONE;
    if (why == nullptr) {
        why = &refusal;
    }
    *why = ATTACH_DONE;
    eb_table* table = ebinfo_table(channel);
    pipeline_device* card = channel->card;
    if (table == nullptr || card == nullptr) {
        *why = ATTACH_WHY_STEP_FAILED;
        return -KPAV_ENODEV;
    }
    // A format owns the card (it writes the map and the blocks' openers): busy, whatever it has
    // written yet.
    kpav_spin_lock(&card->attach_lock);
    const bool formatting = card->format_count != 0;
    kpav_spin_unlock(&card->attach_lock);
    if (formatting) {
        kpav_print(KPAV_CLASS_ERROR, "Unable to attach - channel already locked.\n");
        *why = ATTACH_WHY_BUSY;
        return -KPAV_EBUSY;
    }
    if (table->attach_disabled != 0 || mel_no_map(channel)) {
        // A blank card has neither map nor management data to read: it needs a format, and says so.
        if (!card_holds_a_log(channel)) {
            kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18436, "Unable to attach. Please run pav-format.\n");
            *why = ATTACH_WHY_NO_STORE;
            return -KPAV_EINVAL;
        }
        if (table->attach_disabled != 0) {
            kpav_print(KPAV_CLASS_ERROR, "Unable to attach - explicitly disabled.\n");
            *why = ATTACH_WHY_NOT_READ;
        } else {
            kpav_print(KPAV_CLASS_ERROR, "Unable to attach - no lebmap.\n");
            *why = ATTACH_WHY_NO_MAP;
        }
        return -KPAV_EINVAL;
    }
    if (!claim_card(card)) {
        kpav_print(KPAV_CLASS_ERROR, "Unable to attach - channel already locked.\n");
        *why = ATTACH_WHY_BUSY;
        return -KPAV_EBUSY;
    }
    auto* blk = (pav_blk*)kpav_zalloc(sizeof(pav_blk), KPAV_TAG_MAL);
    if (blk == nullptr) {
        release_card(card);
        kpav_print(KPAV_CLASS_ERROR, "Unable to attach - inadequate memory available.\n");
        *why = ATTACH_WHY_STEP_FAILED;
        return -KPAV_ENOMEM;
    }
    blk->channel = channel;
    blk->card = card;
    blk->mode = mode;
    blk->attach_flags = flags;
    blk->bring_online = (flags & ATTACH_BRING_ONLINE) != 0 ? 1 : 0;
    blk->read_only = (flags & ATTACH_READ_ONLY) != 0 ? 1 : 0;
    blk->opener_eb = PAV_NO_LEB;
    blk->attaching = 1;
    kpav_state_init(&blk->state, PAV_BLK_CREATED);
    // The card must be detached and not formatting: it moves to attaching, else the attach is
    // refused as busy (or, for a card that failed, as the failure it is).
    kpav_spin_lock(&card->attach_lock);
    bool taken = card->attached == nullptr && card->format_count == 0 &&
                 kpav_state_change(&table->device_state, EB_DEVICE_ATTACHING, 1, EB_DEVICE_READY) != 0;
    if (taken) {
        blk->generation = ++card->attach_generation;
        if (blk->generation == 0) {
            blk->generation = ++card->attach_generation;
        }
        card->attached = blk;
    }
    kpav_spin_unlock(&card->attach_lock);
    if (!taken) {
        kpav_free(blk, KPAV_TAG_MAL);
        release_card(card);
        if (channel_failed(channel)) {
            kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18435,
                        "Unable to attach. Device is in a hardware failure state.\n");
            *why = ATTACH_WHY_HARDWARE_FAILURE;
            return -KPAV_EINVAL;
        }
        kpav_print(KPAV_CLASS_ERROR, "Unable to attach - channel already locked.\n");
        *why = ATTACH_WHY_BUSY;
        return -KPAV_EBUSY;
    }
    int rc = attach_run(blk);
    if (rc == 0) {
        return 0;
    }
    *why = blk->refusal != ATTACH_DONE ? blk->refusal : ATTACH_WHY_STEP_FAILED;
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18460, "Unable to attach - failed to create device: %s (%d).\n",
                kpav_errno_table[kpav_errno_lookup(rc)].name, rc);
    unlink_record(card, blk, &table->device_state);
    return rc;
}

int detach_block_device(nand_dev* channel, ULONG flags, ULONG* save, int* save_error) {
    PAGED_CODE();
    if (save != nullptr) {
        *save = DETACH_SAVE_SKIPPED;
    }
    if (save_error != nullptr) {
        *save_error = 0;
    }
    if (ebinfo_table(channel) == nullptr || channel->card == nullptr) {
        return 0;
    }
    bool elsewhere = false;
    return detach_card(channel, flags & ~DETACH_FROM_WORKER, 0, &elsewhere, save, save_error);
}

pav_blk* attach_control_get(pipeline_device* card) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&card->attach_lock);
    pav_blk* blk = card->attached;
    if (blk != nullptr && (ReadAcquire(&blk->attaching) != 0 || (ReadAcquire(&blk->detach_flags) & 0x4) != 0 ||
                           blk->device == nullptr)) {
        blk = nullptr;
    }
    if (blk != nullptr) {
        InterlockedIncrement(&blk->control_users);
    }
    kpav_spin_unlock(&card->attach_lock);
    return blk;
}

void attach_control_put(pav_blk* blk) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    InterlockedDecrement(&blk->control_users);
}

bool attach_card_attached(nand_dev* channel) {
    pipeline_device* card = channel->card;
    if (card == nullptr) {
        return false;
    }
    kpav_spin_lock(&card->attach_lock);
    bool attached = card->attached != nullptr;
    kpav_spin_unlock(&card->attach_lock);
    return attached;
}
