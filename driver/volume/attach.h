// Attach and detach of a card's store. Attach turns a formatted card into a running store: the
// blocks' openers checked, the data block device made, the log brought up with its bitmaps, the
// forward map, the metadata loaded (or the log rescanned), the append point opened, then the
// virtual partitions loaded and exposed. It runs as a table of steps in a fixed order; a step
// that fails names itself ("Unable to attach - <step> (<error>).", each with its number) and
// everything that ran is undone in reverse. Detach runs the same table backwards and saves the
// metadata on the way, so that the next attach needs no rescan.
//
// One attach record per card (the card's `attached`), under the card's attach lock; the card's
// attach state is the erase-block information's device_state (EB_DEVICE_*): 1 detached, 2
// attaching, 3 detach asked for while attaching, 4/5 loading or rescanning, 6 attached, 7
// detaching, 8 the card going away, 10 failed.
//
// The log reports failures to its owner (the record) from completion and agent threads. Those
// callbacks only record the reason and queue one detach on the record's own passive worker
// thread: no detach runs on a thread it would wait for, or at DISPATCH_LEVEL. The card's stop
// detaches on the stopping thread and waits for a detach under way elsewhere.
#pragma once

#include "driver/block/bdev.h"
#include "driver/platform/os.h"
#include "driver/platform/steps.h"
#include "driver/platform/sync.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/io/bdev_data.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/validation.h"
#include "driver/store/map/mdt.h"
#include "driver/store/recovery/md_load.h"
#include "driver/volume/vsu.h"

struct nand_dev;
struct pipeline_device;
struct attach_worker;

// ---- Interface

// Attach flags.
constexpr ULONG ATTACH_BRING_ONLINE = 0x1;    // expose every online partition at the end
constexpr ULONG ATTACH_FORCE_RESCAN = 0x4;    // MD_LOAD_FORCE_RESCAN
constexpr ULONG ATTACH_NO_RESCAN = 0x8;       // MD_LOAD_NO_RESCAN
constexpr ULONG ATTACH_READ_ONLY = 0x40;      // the data device's user reason at level 2

// Detach flags.
constexpr ULONG DETACH_NO_SAVE = 0x1;         // the metadata is not saved
constexpr ULONG DETACH_DURING_ATTACH = 0x2;   // an attach under way is asked to stop, not refused
constexpr ULONG DETACH_GOING_AWAY = 0x4;      // handed to the partitions' take-down
constexpr ULONG DETACH_FORCED = 0x8;          // the same

// Why an attach did not attach, for its caller to tell (the control request hands it back): what
// the card says of itself, never guessed from the error.
enum attach_refusal : ULONG {
    ATTACH_DONE = 0,
    ATTACH_WHY_NOT_READ = 1,          // the card's management data did not read at its start
    ATTACH_WHY_NO_STORE = 2,          // no block of the card holds a log: it was never formatted
    ATTACH_WHY_NO_MAP = 3,            // the erase-block map has no valid copy
    ATTACH_WHY_BUSY = 4,              // claimed (raw access, a format, another attach) or not detached
    ATTACH_WHY_HARDWARE_FAILURE = 5,  // the card failed
    ATTACH_WHY_FORMAT_INVALID = 6,    // a format with unsupported features, or one cut short
    ATTACH_WHY_SECTOR_SIZE = 7,       // formatted with a sector size the store cannot take
    ATTACH_WHY_TOO_BIG = 8,           // formatted above the card's capacity limit
    ATTACH_WHY_RESCAN_REFUSED = 9,    // the saved metadata do not load, and a rescan was refused
    ATTACH_WHY_STOPPED = 10,          // a detach (or the card's stop) ended the attach
    ATTACH_WHY_STEP_FAILED = 11,      // a step failed (its error says how)
};

// Whether the metadata were saved at a detach that took the store down, for its caller to tell.
enum detach_save : ULONG {
    DETACH_SAVED = 0,
    DETACH_SAVE_SKIPPED = 1,      // none asked for (DETACH_NO_SAVE), or nothing to save (read-only)
    DETACH_SAVE_NO_ROOM = 2,      // no room for them, and grooming could not make it
    DETACH_SAVE_LOG_STOPPED = 3,  // the log no longer ran (the card failed, or its attach did)
    DETACH_SAVE_FAILED = 4,       // writing them failed (the error says how)
};

// Attaches the card's store: 0, or the failing step's error (the card left detached, its claim
// released): -22 (attach disabled, no erase-block map, not formatted ("Unable to attach. Please
// run pav-format."), a format with unsupported features), -16 (the card claimed already, or not
// detached), -12, -5 (an unsupported sector size), -27 (a format above the capacity limit), -11
// (a rescan refused), or a step's error. `mode` is the card's number; `flags` ATTACH_*. `why`
// (may be null) gets the attach_refusal. PASSIVE_LEVEL.
int attach_block_device(nand_dev* channel, ULONG mode, ULONG flags, ULONG* why = nullptr);

// Detaches the card's store (DETACH_* flags): 0 (also when nothing is attached; a detach that
// asks an attach under way to stop returns once that attach has ended), -16 (an attach under way
// without DETACH_DURING_ATTACH, another detach under way, or a partition that could not be
// taken down, which leaves the store attached), PASSIVE_LEVEL. When it took a store down, `save`
// (may be null) gets whether its metadata were saved (detach_save) and `save_error` (may be
// null) the error behind a failed save; else DETACH_SAVE_SKIPPED and 0.
int detach_block_device(nand_dev* channel, ULONG flags, ULONG* save = nullptr, int* save_error = nullptr);

// The name of the record's data block device, "pav?" when it has none. Any IRQL.
const char* datalog_bdev_name(const struct pav_blk* blk);

// Whether the card has an attach record now.
bool attach_card_attached(nand_dev* channel);

// The attach record held for a control request: the card's record when it runs (attached, no
// attach or detach under way) with a use counted, else NULL. A detach that starts waits for the
// uses to end before it takes the record down. attach_control_put ends the use. At most
// DISPATCH_LEVEL.
struct pav_blk* attach_control_get(pipeline_device* card);
void attach_control_put(struct pav_blk* blk);

// The record's states.
enum pav_blk_state : ULONG {
    PAV_BLK_CREATED = 1,
    PAV_BLK_ATTACHING = 2,
    PAV_BLK_RUNNING = 3,
    PAV_BLK_QUIESCING = 4,
    PAV_BLK_LOG_DETACHING = 5,
    PAV_BLK_SAVING = 6,
    PAV_BLK_TORN_DOWN = 8,
    PAV_BLK_FAILED = 9,
};

// ---- The record

struct pav_blk {
    pav_log log;                  // the data log
    nand_dev* channel;
    pipeline_device* card;
    ULONG mode;                   // the card's number
    ULONG attach_flags;
    kpav_state state;             // pav_blk_state
    UCHAR bring_online;
    volatile LONG detach_flags;   // bit 2: a detach owns the record
    volatile LONG attaching;      // 1 until the attach has ended (under the card's attach lock)
    volatile LONG detach_asked;   // a detach asked the attach under way to stop
    volatile LONG control_users;  // control requests using the record (attach_control_get)
    ULONG generation;
    volatile LONG failure_reason; // the log's last failure reason
    attach_worker* worker;        // runs the detaches the log's failures ask for

    // ebd init and ebo: the blocks' openers, the log's slot and its format.
    leb_record* lebs;
    mgmt_validation validation;
    UCHAR validated;
    log_format_params format;
    USHORT opener_eb;             // the newest opener of the log

    // The data block device and what stands behind it.
    bdev* device;
    bdev_data data;
    bio_pool* pool;
    mdt_context mdt;
    vbmap validity;
    UCHAR validity_made;
    md_store load;
    vsu_card partitions;
    // Set once the partitions are loaded, cleared before they are unloaded; the log's notices
    // (on its own threads) reach them only while it is set, and the unload waits for the
    // notices under way.
    volatile LONG partitions_loaded;
    volatile LONG partition_notices;

    // Why the attach failed (attach_refusal), set by the step that knows.
    ULONG refusal;

    // The metadata save of the detach.
    ULONG detaching_flags;        // the detach's flags, for the core's steps going backwards
    UCHAR save_decided;
    ULONG md_lebs_needed;
    ULONG md_second;
    UCHAR save_metadata;
    ULONG save_outcome;           // detach_save
    int save_error;

    // A read-only attach (ATTACH_READ_ONLY) writes nothing to the card: no append point opened,
    // no groomer or agents, no partition written; its detach saves nothing.
    UCHAR read_only;
    UCHAR point_opened;

    // The card's "block" kinfo tree while the device runs (blk_stats.h); NULL: none.
    struct blk_stats_nodes* stats_nodes;

    kpav_step_run run;            // attach_run's steps
    kpav_step_run core;           // the core bring-up's
};

// ---- Steps (attach.cpp), and the detach's (PASSIVE_LEVEL)

// The steps of one attach on an allocated record: 0 or the failing step's error, everything
// undone then.
int attach_run(pav_blk* blk);
// The record's teardown (the attach's steps backwards, the metadata saved on the way unless
// `flags` has DETACH_NO_SAVE): 0, or -16 when a partition could not be taken down (nothing else
// changed).
int detach_run(pav_blk* blk, ULONG flags);
// Room for the metadata save at the end of the log: 0 (the LEBs it needs recorded), -28 (no
// room, and the groomer cannot make it), -5.
int metadata_room_ensure(pav_blk* blk);

// The table the log reaches its owner through.
extern const bdev_failure_callbacks attach_failure_callbacks;
