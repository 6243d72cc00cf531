// The card's NV data record: one in-memory copy per card of the newest management header (the
// EB opener, mgmt.h), whose NV area carries the card's lifetime counters and times from opener
// to opener across power cycles. The card's start recovers it from the newest opener on the
// media (or makes a fresh one), the running card refreshes its counters, every new EB opener
// of the data log and of a format takes a copy of its NV area, and the control interface reads
// it (odometer, identity, format information).
//
// The record hangs on the channel (nand_dev::nv) under the channel's nv_lock, a spin lock: the
// getters, the refresh and the copy run at most at DISPATCH_LEVEL; creation and recovery at
// PASSIVE_LEVEL. While a data device is attached its owner (the attach record) is reached
// through nvdata_attach_ops, handed over for as long as the device runs.
#pragma once

#include "driver/platform/os.h"
#include "driver/store/log/mgmt.h"

struct nand_dev;

constexpr ULONG NV_MAGIC = 0xC0FFEE10;
constexpr ULONG NV_MAGIC_OLDEST = 0xC0FFEE06;  // the oldest NV area a record is taken from
constexpr ULONG NV_MAGIC_MARK_MASK = 0xFFFFFF00;
constexpr ULONG64 NV_COUNTER_LIMIT = 788400000000000000ull;
constexpr USHORT NV_FORMAT_VERSION_MIN = 4;       // openers before it carry no NV area
constexpr USHORT NV_FORMAT_VERSION_NONE = 65535;  // a record that says it holds no format
constexpr ULONG NV_FRESH_WORD84 = 128;

struct nvdata_attach_ops;
struct nvdata_info;
struct nvdata_lifetime;
struct odometer_data;

// nvdata_get_info's answer (nvdata_info): its flags.
enum nvdata_info_flag : ULONG {
    NV_INFO_NV_FLAG2 = 0,       // NV flags bit 2
    NV_INFO_NV_FLAG1 = 1,       // NV flags bit 1
    NV_INFO_INCOMPATIBLE = 2,   // format flags bit 0
    NV_INFO_SPARSE = 3,         // format flags bit 2
    NV_INFO_CAPACITY_MODE = 4,  // header byte 105
    NV_INFO_PERSISTENT_TRIM = 5,
    NV_INFO_ATOMIC_WRITES = 6,
    NV_INFO_FLAGS = 7,
};

// ---- The interface

// The card's start (after its pipeline): the record allocated and recovered from the media, or
// made fresh when the media hold none that passes its checks ("%s: Init NV data\n"). 0, or
// -KPAV_ENOMEM ("%s: Inadequate memory available (NV data)\n", or recovery without memory: the
// media's record is never replaced by a fresh one for want of memory). `no_map`: the card has no
// valid erase-block map (the caller asks the map, which stands above the log), so the recovery
// reads every block's opener and says it may take some time. PASSIVE_LEVEL.
int nvdata_init(nand_dev* channel, bool no_map);
// The record goes (the card's stop). PASSIVE_LEVEL.
void nvdata_free(nand_dev* channel);
// The newest EB opener of the card's blocks outside the erase-block map (the larger format
// sequence, then the larger log position) copied into `record` and checked (nvdata_verify):
// 0; -KPAV_ENOENT without one or when it fails its checks; -KPAV_ENOMEM. `no_map` as for
// nvdata_init. PASSIVE_LEVEL.
int nvdata_recover(nand_dev* channel, mgmt_header* record, bool no_map);
// The checks of a record read from the media: 0, or -KPAV_ENOENT with its message ("%s: NV data
// format version problem.\n", "%s: NV data format version.\n", "%s: NV data verification
// problem.\n"; `name` for the messages).
int nvdata_verify(const mgmt_header* record, const char* name);
// The counters and times brought up to date; with `flag`, NV flags bit 2 is set when bit 1 is.
void nvdata_refresh(nand_dev* channel, bool flag);
// A new EB opener takes the record's NV area (openers of format version 4 and above); with
// `copy_back` the whole opener becomes the record. The record's write count goes up by one.
// The opener's written figures also count what is in flight (the device's writes, the channel's
// appends and page programs): what completes later may lie in the block before the opener, where
// no later count finds it after a power cut. The running record goes on counting what completed
// (brought up to date here, after the figures in flight were read).
void nvdata_copy_to_opener(nand_dev* channel, mgmt_header* opener, bool copy_back);
// Attach start (the card attaching): the logical counters and attach seconds the data device's
// time adds to. PASSIVE_LEVEL.
void nvdata_attach_start(nand_dev* channel);
// The attached device's owner while it runs; NULL `ops` takes it back after a last refresh.
void nvdata_attach_owner_set(nand_dev* channel, const nvdata_attach_ops* ops, void* owner);
// The physical counters, and the attach seconds while a device is attached.
void nvdata_attach_secs_update(nand_dev* channel);

// What the log holds past the saved record. The record the card's start recovers counts what was
// written up to its opener; a stop without a save (a power cut) loses the counts of what came
// after, which lies in the LEB that opener opens (the log's last). The load's rescan counts it
// there and hands it over: the bytes programmed into that LEB and the host's bytes its data
// packets hold are added to the record, so that its written figures never go back. Taken only
// for the record recovered at this start from the opener of that LEB (format sequence and LEB
// sequence), only once, and only until the card writes an opener or its data device runs (from
// then on the running counters count). true when the figures were added. PASSIVE_LEVEL.
bool nvdata_add_unsaved(nand_dev* channel, ULONG format_sequence, ULONG64 leb_sequence, ULONG64 physical_bytes,
                        ULONG64 logical_bytes);

// Getters for the control interface.
// 0, or -1 without a record or for one whose version is 65535.
int nvdata_get_info(nand_dev* channel, nvdata_info* out);
// 0, or -1 without a record of the current magic.
int nvdata_get_record(nand_dev* channel, nvdata_lifetime* out);
// 0, or -KPAV_ENOENT without a record of the current magic.
int nvdata_get_counters(nand_dev* channel, odometer_data* out);
// 1 when the record of the current magic was made fresh at this start of the card.
int nvdata_is_fresh(nand_dev* channel);
// The 48-byte format information of the control interface and the partitions, filled from
// nvdata_get_info (zeros when that fails): its result.
constexpr ULONG NV_FORMAT_INFO_BYTES = 48;
int nvdata_format_info(nand_dev* channel, UCHAR out[NV_FORMAT_INFO_BYTES]);

// A management header copied field by field into a zeroed record: bytes outside the fields
// are zero.
void nvdata_canonical_copy(mgmt_header* dest, const mgmt_header* source);

// ---- Records

// What the attached data device tells the NV data. The attach hands its table over while the
// device runs (nvdata_attach_owner_set); the defaults answer for a card without one.
struct nvdata_attach_ops {
    // The data device's bytes written and read so far (read under its statistics lock). At most
    // DISPATCH_LEVEL. Default: 0 and 0.
    void (*io_bytes)(void* owner, ULONG64* written, ULONG64* read);
    // The attached format's capacity in sectors, 0 for a sparse format. Default: 0.
    ULONG64 (*format_sectors)(void* owner);
    // The bytes of the device's writes in flight (taken, not yet completed). At most
    // DISPATCH_LEVEL. Default: 0.
    ULONG64 (*unfinished_write_bytes)(void* owner);
};
extern const nvdata_attach_ops nvdata_attach_defaults;

// nvdata_get_info's answer.
struct nvdata_info {
    ULONG version;      // the format version
    ULONG64 capacity;   // sectors
    ULONG sector_size;
    UCHAR volume_id[16];
    UCHAR flags[NV_INFO_FLAGS];
};

// nvdata_get_record's answer.
struct nvdata_lifetime {
    ULONG64 origin_secs;
    ULONG64 physical_written;
    ULONG64 logical_written;
    ULONG64 physical_read;
    ULONG64 logical_read;
    ULONG attach_secs;
    ULONG zero;
    ULONG64 first_use_secs;
};
static_assert(sizeof(nvdata_lifetime) == 56);

// The control interface's 64-byte odometer record.
struct odometer_data {
    ULONG64 origin_secs;
    ULONG64 update_secs;
    ULONG64 physical_written;
    ULONG64 logical_written;
    ULONG64 physical_read;
    ULONG64 logical_read;
    ULONG64 attach_secs;
    ULONG64 first_use_secs;
};
static_assert(sizeof(odometer_data) == 64);
