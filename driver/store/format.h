// The format of a card: an empty log of the requested sector size and capacity, keeping what the
// card knows of its erase blocks (the erase-block map, the pad masks and each block's wear). A
// control request hands a 56-byte format_request to format_start, which checks it, takes the
// card and starts the format's thread ("pav-fmt-<card>"); the thread takes the old log's format
// sequence and wear back from the media, writes an EB note for every usable block through its
// own append point "fmt-apt", ends with the final management entry (0x88) and gives the card
// back. While it runs the card's client operations are the format's: the new blocks of its
// append point, its progress, and its stop (which waits for it).
//
// The format moves the card's attach state (eb_table::device_state) 1 -> 2 when it takes the
// card, to 6 while it writes and back to 1 at its end.
#pragma once

#include "driver/platform/os.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/mgmt.h"

struct pipeline_device;

// ---- Interface

struct format_request;
struct format_context;

constexpr UCHAR FORMAT_MODE_SPARSE = 2;
constexpr ULONG64 FORMAT_MAX_LOGICAL_SECTORS = 1ull << 48;
// The card's format status: this marker, the format's id and its error once it failed.
constexpr ULONG FORMAT_STATUS_MARKER = 0xF0A3A73A;

// The driver-wide list of running formats and the id counter (driver entry) and, at unload,
// every running format stopped and waited for: 0. PASSIVE_LEVEL.
void format_init();
int format_exit();

// Why format_start refused a request, for its caller to tell (the control request hands it
// back); 0 when the format started.
enum format_refusal : ULONG {
    FORMAT_STARTED = 0,
    FORMAT_WHY_TYPE = 1,           // format type 0
    FORMAT_WHY_NV_DATA = 2,        // NV data asked for, and the card found none on its media
    FORMAT_WHY_LOGICAL = 3,        // more logical sectors than 2^48
    FORMAT_WHY_MEMORY = 4,
    FORMAT_WHY_GEOMETRY = 5,       // the card's capacity unknown, or a sector size it cannot lay out
    FORMAT_WHY_CAPACITY = 6,       // no sectors, or more than the card's capacity limit
    FORMAT_WHY_ATOMIC_LEVEL = 7,   // atomic writes at fast rescan level 0
    FORMAT_WHY_TRIM_LEVEL = 8,     // persistent trim at fast rescan level 0
    FORMAT_WHY_BUSY = 9,           // a block device attached or a format running
    FORMAT_WHY_NO_MAP = 10,        // the erase-block map has no valid copy
    FORMAT_WHY_NOT_DETACHED = 11,  // the card's attach state not 1
    FORMAT_WHY_NO_THREAD = 12,     // the thread did not start
};

// Checks the request, takes the card and starts the format's thread: 0 (the format runs; its id
// in request->format_id), or the refusal's error with its message and "Format operation failed
// (%d).\n": -22 (type 0, NV data asked for, too many logical sectors, no capacity or a capacity
// out of range, atomic writes or persistent trim without a fast rescan level, the card's attach
// state not 1), -12, -16 (a block device attached or a format running), -11 (the erase-block map
// has no valid copy), or the thread's start failure (everything undone). `why` (may be null)
// gets the refusal's format_refusal. PASSIVE_LEVEL.
int format_start(nand_dev* channel, format_request* request, ULONG* why = nullptr);

// The share of the blocks a running format has done, in percent (-1 for a card without blocks).
// Any IRQL up to DISPATCH_LEVEL.
int format_progress(const format_context* format);

// ---- The records

// What the control interface's format request carries.
#pragma pack(push, 1)
struct format_request {
    ULONG sector_size;            // 0: the card's default
    ULONG format_type;            // 0 is refused
    ULONG64 sector_count;
    UCHAR volume_id[16];
    UCHAR copied32;
    UCHAR fast_rescan;            // 0 none, 1 or 2
    UCHAR recovery_option;        // passed to the old log's metadata scan
    UCHAR skip_recovery;          // the old metadata is not read: every usable block is erased at the end
    UCHAR mode;                   // FORMAT_MODE_SPARSE
    UCHAR persistent_trim;
    UCHAR atomic_writes;
    UCHAR nv_data_required;
    ULONG64 logical_sector_count; // sparse formats: at most 2^48 (0: 2^48)
    ULONG copied48;
    ULONG format_id;              // out
};
#pragma pack(pop)
static_assert(sizeof(format_request) == 56);
static_assert(offsetof(format_request, volume_id) == 16);
static_assert(offsetof(format_request, fast_rescan) == 33);
static_assert(offsetof(format_request, nv_data_required) == 39);
static_assert(offsetof(format_request, logical_sector_count) == 40);
static_assert(offsetof(format_request, format_id) == 52);

// One running format (pool "mal4").
struct format_context {
    LIST_ENTRY link;             // the driver-wide list, under its lock
    nand_dev* channel;
    pipeline_device* card;
    volatile LONG stopped;
    ULONG id;
    volatile LONG remaining;     // blocks left (the progress)
    ULONG started;               // blocks erased or noted so far
    eb_layout layout;            // of the new format
    log_geometry geometry;
    format_request request;
    log_format_params params;    // the new log's
    ULONG old_sequence;          // the old log's format sequence (0: none)
    USHORT reserved_eb;          // the next block of the append point (PAV_NO_LEB: none)
    USHORT current_eb;           // the block the append point writes
    ULONG64 sequence;            // the current block's log sequence
    UCHAR* erased;               // per block: erased by this format
    UCHAR* in_use;               // per block: handed to the append point
    apt_context* point;          // "fmt-apt"
    UCHAR point_open;
    UCHAR* page;                 // one packet of the new format
    ULONG eb_count;
};

// ---- Its steps (format.cpp); each PASSIVE_LEVEL

// 1 when claimed: no block device attached and no format running, under the card's attach lock;
// the format count becomes 1 and the owner "format". 0 otherwise.
int format_claim(nand_dev* channel);
void format_release(nand_dev* channel);
// The old log's format sequence and the wear of its blocks: 0 (also for a card that holds no
// log), -2 for a log whose fast rescan level is neither 1 nor 2, or an error.
int format_recover(nand_dev* channel, UCHAR recovery_option, ULONG* out_old_sequence);
// Blocks whose erase count is unknown get the rounded average of the known ones.
void format_average_wear(nand_dev* channel);
int format_reserve_eb(format_context* format);
int format_erase_reserved(nand_dev* channel, format_context* format);
int format_ensure_reserved(format_context* format);
int format_write_eb_notes(format_context* format, nand_dev* channel);
int format_write_final(apt_context* point);
void format_hard_erase(nand_dev* channel, format_context* format, USHORT keep);
// The new block `eb` of the append point: prepared, its EB header and opener (the format's
// layout and log fields, log position `sequence` << 24) built into `first_packet`.
int format_open_eb(format_context* format, USHORT eb, UCHAR* first_packet);

// The client operations the format installs while it writes.
extern const nand_dev_client_ops format_client_ops;
