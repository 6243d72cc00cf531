// The metadata table: the data block device's use of the forward map. It sizes the metadata
// memory and creates the map at attach, records the packets of every completed write or groomer
// move in the map together with the log's validity bits and valid counts and the partitions'
// usage, removes trimmed ranges, and is the map's invalidation callback: the packets whose data
// an update displaces lose their validity bits and their LEB's valid count.
#pragma once

#include "driver/pipeline/request.h"
#include "driver/platform/os.h"
#include "driver/platform/sync.h"
#include "driver/store/groomer/groom_view.h"
#include "driver/store/map/lrbtree.h"

struct bdev;
struct pav_log;
struct pav_pbitmap;

struct mdt_partition;
struct mdt_partition_table;
struct mdt_context;
struct mdt_attach;
struct mdt_sizing;

// mdt_partition.state: online.
constexpr ULONG MDT_PARTITION_ONLINE = 1;

// The groomer's view the invalidation needs (driver/store/groomer/groom_view.h).
using mdt_groomer = groom_view;

// The metadata page estimate (mdt_sizing).
void mdt_size(const mdt_context* context, const mdt_attach* attach, mdt_sizing* out);

// Sizes and reserves the metadata pages and creates the map, with mdt_invalidate as its
// invalidation callback: 0 or a negative errno (logged). PASSIVE_LEVEL.
int mdt_init(mdt_context* context, const mdt_attach* attach);
// Frees the map (its nodes stay with the log's block table).
void mdt_exit(mdt_context* context);

// Flags of mdt_record_sectors and mdt_trim.
constexpr ULONG MDT_NO_PARTITION_ACCOUNTING = 0x1;
constexpr ULONG MDT_REPLAY = 0x4;     // no written-address note; a failure leaves the log alone

// Records the packets of `placement` for keys [range.start, range.start + range.length): 0 or a
// negative errno (logged; outside replay the log enters its internal-error state). The range's
// length must be the placement's packet count. PASSIVE_LEVEL or APC_LEVEL, as is mdt_trim.
int mdt_record_sectors(mdt_context* context, ULONG flags, const pav_addr_block* placement, bdev* device,
                       const lrbtree_range* range);
// Records a groomer move: the data of keys [first_key, first_key + count), which lay at log
// address `from` on (consecutive packets along the log), was written again at `placement`. Only
// the keys the map still holds at their old packets move, with their new packets made valid; a
// key overwritten or trimmed since the copy was read keeps what it has, and its copy stays
// invalid. The keys moved go to *out_moved. 0, or a negative errno (logged; the log enters its
// internal-error state). PASSIVE_LEVEL or APC_LEVEL.
int mdt_record_moved(mdt_context* context, const pav_addr_block* placement, ULONG64 first_key, ULONG64 count,
                     ULONG64 from, ULONG64* out_moved);
// Removes the mappings of the range (`unmap`: all ones for every mapping, else the log position
// before which runs go): 0 or a negative errno; the net change of mapped keys in *out.
int mdt_trim(mdt_context* context, ULONG flags, bdev* device, const lrbtree_range* range, ULONG64 unmap,
             LONG64* out);
// Marks the packets of `placement` valid: a note that took effect. Any IRQL up to
// DISPATCH_LEVEL.
void mdt_mark_valid(mdt_context* context, const pav_addr_block* placement);
// The reverse: a note another replaced.
void mdt_mark_invalid(mdt_context* context, const pav_addr_block* placement);
// Whether the map places any sector of [lba, lba + count) in the LEB the groomer is emptying
// (gc_address_in_victim of a mapped run's first or last packet). The walk takes no writers'
// mutex (it runs under the channel's request-queue lock, where no mutex may be waited for), only
// each shard's lock in turn; a walk that fails answers true, as a map that cannot tell.
bool mdt_maps_into_groomed_leb(mdt_context* context, ULONG64 lba, ULONG64 count);
// The map's invalidation callback: clears the validity of the displaced packets. 0.
int mdt_invalidate(void* context, ULONG64 first_key, ULONG64 length, ULONG64 gpkt, lrbtree_update_rec* record);
// Keys the map holds outside the reserved range (PASSIVE_LEVEL or APC_LEVEL).
int mdt_mapped_outside_reserved(mdt_context* context, ULONG64* out);
LONG64 mdt_sum_out(const lrbtree_update_rec* records, ULONG n);
// Adds each record's net change to the partition that holds it: 0, or -KPAV_EINVAL for a record
// that straddles a partition's end.
int mdt_account_partitions(mdt_context* context, const lrbtree_update_rec* records, ULONG n);
// Gives the table the partitions to account writes and trims to, or takes them away (nullptr):
// once it returns, no update counts into the partitions taken away, which may then be freed
// while writes still complete. DISPATCH_LEVEL at most.
void mdt_set_partitions(mdt_context* context, mdt_partition_table* partitions);

// ---- Records

// The partition usage the table keeps current: partitions in table order (sorted by base).
struct mdt_partition {
    ULONG64 base;
    ULONG64 length;
    ULONG state;             // 1 online
    volatile LONG64 used;    // sectors mapped
    volatile LONG64* usage;  // the partition record's own counter, counted instead of `used`
};

struct mdt_partition_table {
    kpav_spinlock lock;
    ULONG count;
    mdt_partition* slots;
};

struct vbmap;

// What the attach record holds for the table.
struct mdt_context {
    pav_log* log;
    lrbtree* map;
    ULONG64 sector_space;      // S: the size the default partition exposes
    ULONG preallocate_mb;      // metadata memory limit, 0: none
    ULONG expected_io_size;    // bytes, 0: one sector
    pav_pbitmap* validity;     // bit of (LEB, packet) = LEB x bits_per_leb + packet; NULL: counts only
    ULONG64 bits_per_leb;
    vbmap* bitmap;             // the bitmap `validity` belongs to, for its own routines; NULL: none
    mdt_partition_table* partitions;  // NULL: no partitions to account; set by mdt_set_partitions
    kpav_spinlock partitions_lock;    // held to set `partitions` and while an update accounts into it
    mdt_groomer* groomer;             // NULL: no groomer
};

// What the attach record gives the table at attach.
struct mdt_attach {
    ULONG64 sector_count;
    ULONG sector_size;
};

// The metadata page estimate: leaves, index nodes and their total (after the memory limit).
struct mdt_sizing {
    ULONG64 leaves;
    ULONG64 index_nodes;
    ULONG64 total;
};
