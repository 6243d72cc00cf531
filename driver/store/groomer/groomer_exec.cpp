// The groomer's copy-forward engine: the GC thread, its ring of slots, reads planned from the
// validity bitmap, the packets sorted out as they arrive, writes of the live ones through the
// append point, and the moves of the forward map and the bits when those writes complete.
//
// The ring: slot i holds one packet, its raw bytes (header and payload, as read) at raw + (i &
// mask) x P and its payload at data + (i & mask) x S, so that a run of slots is one contiguous
// (or, wrapping, two) piece(s) of payload for an append. Four monotonic indices order it:
// tail <= next_write <= parsed <= head. [head) is where the next read lands; [parsed, head) are
// read or being read; [next_write, parsed) are sorted out and wait for a write; [tail,
// next_write) belong to writes in flight (or are stale). The tail moves only past the oldest
// writes that completed, in their order, so that a slot is never read into while a write still
// takes its payload.
//
// A host overwrite or trim of a packet being copied is settled by the move itself: the forward
// map moves a key only while it still holds the victim's packet (mdt_record_moved). Writes are
// planned with the channel's data writes held: a host write already queued is found in the range
// table and its keys are not copied; one submitted meanwhile waits and queues after the copy, so
// the log keeps the newer data later. Host trims hold their ranges in the same table and queue
// the same way.
//
// A trim note is copied forward while a rescan may still need it: while an LEB other than the
// victim may hold packets from before the trim that its saved bitmap does not show trimmed (a
// rescan would map them again once the note and the newer write it trimmed are erased). The copy
// keeps the log position each entry cuts before, so that it cuts nothing written after the trim.
#include "driver/store/groomer/groomer.h"

#include "driver/block/devstats.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/time.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/datalog_append.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/pbitmap.h"
#include "driver/store/log/range_lock.h"

namespace {

const leb_list_entry EMPTY_ENTRY = {};

// GC states.
constexpr ULONG GC_INIT = 1;
constexpr ULONG GC_BUSY = 2;
constexpr ULONG GC_WAITING = 3;
constexpr ULONG GC_SHUTTING_DOWN = 4;
constexpr ULONG GC_STOPPED = 5;

constexpr LONG GC_STOP = 1;
constexpr LONG GC_EXITED = 2;

constexpr ULONG GC_READS = 64;
constexpr ULONG GC_WRITES = 64;
constexpr ULONG GC_MAX_WRITE_PACKETS = 2048;
constexpr ULONG GC_BITMAP_LEBS = 16;
// Write requests taken ahead, so that none is waited for while data writes are held.
constexpr ULONG GC_SPARE_WRITES = 8;
// The ring is kept below this, whatever the buffer parameter asks.
constexpr ULONG64 GC_MAX_RING_BYTES = 8ull << 20;
constexpr LONG64 GC_WAIT_US = 20000000;
// Passes that only met host writes in flight are repeated without counting as retries, this
// often at most.
constexpr ULONG GC_IN_FLIGHT_REPEATS = 64;
// Append flags of a groomer write: the groomer's queues, padded to the packet slot first.
constexpr ULONG64 GC_APPEND_FLAGS = REQ_GROOMER | 0x40;

// The address rows that decide what a packet is.
enum gc_row : UCHAR {
    ROW_DATA = 0,          // host data (and the system data keys the map holds): moved by the map
    ROW_DISCARDED = 1,     // the range attach discards: obsolete
    ROW_BITMAP = 2,        // validity-bitmap records: written afresh from memory
    ROW_DISCARD_NOTE = 3,  // atomic-discard notes: kept while a LEB they name holds the write
    ROW_TRIM_NOTE = 4,     // trim notes
    ROW_OTHER = 5,         // other system packets
    ROW_UNKNOWN = 6,       // any other class
};

// Why a slot is stale.
enum gc_stale : UCHAR {
    STALE_NO = 0,
    STALE_OVERWRITTEN = 1,  // the forward map displaced it
    STALE_IN_FLIGHT = 2,    // a host write of its key is in flight
    STALE_DROPPED = 3,      // sorted out: obsolete, or not to be copied
    STALE_READ_ERROR = 4,
};

struct gc_slot {
    ULONG offset;     // packet offset in the EB
    ULONG read;       // the read it came with
    ULONG64 address;  // from its header (56 bits)
    ULONG write;      // the write that took it (GC_WRITES: none)
    ULONG reserved;
    UCHAR opcode;
    UCHAR row;
    UCHAR stale;
    UCHAR reason;
    USHORT reserved2;
    USHORT reserved3;
};
static_assert(sizeof(gc_slot) == 32);

struct gc_read {
    gc_context* gc;
    ULONG64 first;  // ring index
    ULONG count;
    ULONG offset;   // first packet offset
    LONG busy;
    LONG done;
    int status;
    ULONG64 sequence;
};

struct gc_write {
    gc_context* gc;
    ULONG64 first;  // ring index
    ULONG count;
    UCHAR opcode;
    UCHAR row;
    ULONG64 key;
    LONG busy;
    LONG done;
    int status;
    ULONG64 sequence;
};

}  // namespace

struct gc_context {
    pav_log* log;
    groomer* owner;
    kpav_spinlock* lock;  // the owner's view lock
    kpav_state state;     // GC_*
    kpav_cv cv;
    volatile LONG thread_flags;
    USHORT eb;            // PAV_NO_LEB: none
    UCHAR requested;
    ULONG packets_to_scan;
    int last_error;
    ULONG dropped;
    ULONG valid_at_selection;
    ULONG exec_state;
    LONG aborting;
    LONG preempted;
    ULONG buffer_bytes;
    ULONG slots;
    ULONG mask;
    ULONG64 head;
    ULONG64 tail;
    ULONG64 next_write;
    ULONG64 parsed;
    ULONG scan_pos;
    LONG read_done;
    int read_launch_error;
    ULONG max_read;
    ULONG read_low;
    ULONG max_write;
    volatile LONG max_vbm_ranges;
    ULONG retries;
    ULONG64 writes_issued;
    ULONG64 writes_completed;
    ULONG64 reads_issued;
    ULONG64 reads_parsed;
    ULONG64 slots_started;
    ULONG64 slots_finished;
    ULONG64 scans_avoided;
    ULONG64 scans_overlap_found;
    ULONG64 scans_overlap_not_found;
    ULONG64 skipped_in_flight;
    ULONG reads_busy;
    ULONG writes_busy;
    gc_slot* slot;
    UCHAR* raw;
    UCHAR* data;
    gc_read reads[GC_READS];
    gc_write writes[GC_WRITES];
    USHORT bitmap_lebs[GC_BITMAP_LEBS];
    ULONG bitmap_count;
    LONG leaked;
    // The GC thread's working space: reads and writes planned in one step, a read's decisions.
    gc_read* planned_reads[GC_READS];
    gc_write* planned_writes[GC_WRITES];
    UCHAR* decisions;  // one per slot
    tavrin_ioctx* spares[GC_SPARE_WRITES];
    ULONG spare_count;
};

namespace {

const char* name_of(const gc_context* gc) {
    return datalog_device_name(gc->log);
}

ULONG log_state(const pav_log* log) {
    return (ULONG)ReadNoFence((volatile LONG*)&log->state.value);
}

bool log_failed(const pav_log* log) {
    return log_state(log) == PAV_LOG_UNRECOVERABLE_ERROR;
}

bool log_stopping(const pav_log* log) {
    ULONG state = log_state(log);
    return state == PAV_LOG_AGENTS_QUIESCING || state == PAV_LOG_UNRECOVERABLE_ERROR;
}

ULONG packet_bytes(const gc_context* gc) {
    return gc->log->geometry.packet_size;
}

ULONG sector_bytes(const gc_context* gc) {
    return gc->log->sector_size;
}

gc_slot* slot_at(gc_context* gc, ULONG64 index) {
    return &gc->slot[index & gc->mask];
}

const char* errno_name(int rc) {
    return kpav_errno_table[kpav_errno_lookup(rc)].name;
}

gc_row row_of(UCHAR opcode, ULONG64 address) {
    UCHAR cls = opcode & 0xF0;
    if (cls == LOG_OP_DATA) {
        return ROW_DATA;
    }
    if (cls != LOG_OP_SYSTEM) {
        return ROW_UNKNOWN;
    }
    if (address >= SYS_ADDR_ATTACH_DISCARD && address < SYS_ADDR_ATTACH_DISCARD + 0x20000) {
        return ROW_DISCARDED;
    }
    if (address >= VBMAP_BASE_KEY && address < VBMAP_RANGE_END) {
        return ROW_BITMAP;
    }
    if (address >= SYS_ADDR_DISCARD_NOTE && address < SYS_ADDR_DISCARD_NOTE + 16) {
        return ROW_DISCARD_NOTE;
    }
    if (address >= SYS_ADDR_LEB_LIST_NOTE && address < SYS_ADDR_LEB_LIST_NOTE + 16) {
        return ROW_TRIM_NOTE;
    }
    // The system data keys of the reserved range the forward map holds (partition records and
    // the like) move through the map as host data does.
    if (address >= LOG_FIRST_SYSTEM_ADDR && address < VBMAP_BASE_KEY) {
        return ROW_DATA;
    }
    return ROW_OTHER;
}

// ---- Sizing

int gc_size(gc_context* gc) {
    nand_dev* channel = gc->log->channel;
    ULONG s = sector_bytes(gc);
    ULONG p = packet_bytes(gc);
    if (s == 0 || p <= s) {
        return -KPAV_EINVAL;
    }
    ULONG64 n = (ULONG64)(groomer_buffer_size > 0 ? groomer_buffer_size : 64) * 1024 / s;
    ULONG64 slots = 1;
    while (slots * 2 <= n) {
        slots *= 2;
    }
    while (slots > 64 && slots * p > GC_MAX_RING_BYTES) {
        slots /= 2;
    }
    // One request's list maps this much; a read or write of the ring may take two pieces.
    ULONG capacity = channel->sgl_capacity > 8 ? channel->sgl_capacity : 8;
    ULONG64 request_bytes = (ULONG64)(capacity - 4) * 4096;
    gc->slots = (ULONG)slots;
    gc->mask = gc->slots - 1;
    gc->buffer_bytes = (ULONG)(slots * p);
    gc->read_low = gc->slots / 3;
    // The read window is clamped below a third of the ring: a small ring still reads.
    ULONG64 max_read = request_bytes / p;
    ULONG64 third = gc->slots / 3 > 0 ? gc->slots / 3 : 1;
    gc->max_read = (ULONG)(max_read < third ? max_read : third);
    gc->max_read = gc->max_read != 0 ? gc->max_read : 1;
    ULONG64 max_write = request_bytes / s;
    max_write = max_write < GC_MAX_WRITE_PACKETS ? max_write : GC_MAX_WRITE_PACKETS;
    max_write = max_write < third ? max_write : third;
    gc->max_write = (ULONG)(max_write != 0 ? max_write : 1);
    gc->slot = (gc_slot*)kpav_zalloc((size_t)slots * sizeof(gc_slot), KPAV_TAG_VML);
    gc->decisions = (UCHAR*)kpav_zalloc((size_t)slots, KPAV_TAG_VML);
    gc->raw = (UCHAR*)kpav_alloc((size_t)slots * p, KPAV_TAG_VML);
    gc->data = (UCHAR*)kpav_alloc((size_t)slots * s, KPAV_TAG_VML);
    if (gc->slot == nullptr || gc->raw == nullptr || gc->data == nullptr || gc->decisions == nullptr) {
        return -KPAV_ENOMEM;
    }
    return 0;
}

void gc_free(gc_context* gc) {
    kpav_free_if(gc->slot, KPAV_TAG_VML);
    kpav_free_if(gc->decisions, KPAV_TAG_VML);
    kpav_free_if(gc->raw, KPAV_TAG_VML);
    kpav_free_if(gc->data, KPAV_TAG_VML);
    kpav_free(gc, KPAV_TAG_MAL);
}

// ---- Ring bookkeeping (under the lock)

bool nothing_in_flight(const gc_context* gc) {
    return gc->reads_busy == 0 && gc->writes_busy == 0;
}

// The tail follows the oldest write still in flight, or the next write when none is.
void release_ring(gc_context* gc) {
    ULONG64 tail = gc->next_write;
    for (const gc_write& w : gc->writes) {
        if (w.busy != 0 && w.first < tail) {
            tail = w.first;
        }
    }
    if (tail > gc->tail) {
        gc->slots_finished += tail - gc->tail;
        gc->tail = tail;
    }
}

void wake(gc_context* gc) {
    kpav_cv_broadcast(&gc->cv);
}

void set_abort(gc_context* gc, int error) {
    if (gc->aborting == 0 && gc->preempted == 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 18467, "GC exec aborting (%d).\n", error);
    }
    gc->aborting = 1;
    if (gc->last_error == 0) {
        gc->last_error = error;
    }
}

void lock(gc_context* gc) {
    kpav_spin_lock(gc->lock);
}

void unlock(gc_context* gc) {
    kpav_spin_unlock(gc->lock);
}

// ---- Reads

// The groomer's own I/O figures: one completed read or write.
// Under the groomer's I/O lock: reads and writes complete on several processors at once.
void record_io(gc_context* gc, ULONG command, ULONG64 bytes, int status, ULONG64 latency_us) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = gc->owner;
    devstats* stats = g->io_stats;
    if (stats != nullptr) {
        kpav_spin_lock(&g->io_lock);
        devstats_record(stats, command, bytes, status, latency_us * stats->ticks_per_usec);
        kpav_spin_unlock(&g->io_lock);
    }
}

void read_done(velkor_request* head, ULONG64, ULONG64 latency_us) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* r = (gc_read*)head->done_arg;
    gc_context* gc = r->gc;
    int status = head->chain_fail != 0 ? head->chain_fail : head->fail;
    record_io(gc, 1, (ULONG64)r->count * packet_bytes(gc), status, latency_us);
    lock(gc);
    r->status = status;
    r->done = 1;
    wake(gc);
    unlock(gc);
}

gc_read* free_read(gc_context* gc) {
    for (gc_read& r : gc->reads) {
        if (r.busy == 0) {
            return &r;
        }
    }
    return nullptr;
}

// Plans the reads of the next valid runs of the victim into the ring (under the lock); the reads
// to submit come back in `out` (at most `room`).
ULONG plan_reads(gc_context* gc, gc_read** out, ULONG room) {
    groomer* g = gc->owner;
    vbmap* map = g->validity;
    ULONG planned = 0;
    ULONG runs_left = gc->retries == 0 ? (ULONG)ReadNoFence(&gc->max_vbm_ranges) : 1;
    ULONG run_max = gc->retries == 0 ? gc->max_read : 1;
    while (planned < room && runs_left > 0 && gc->read_done == 0 && gc->exec_state == 0 && gc->aborting == 0) {
        // The ring must hold a whole read, and the read window stays within a third of it.
        if (gc->head - gc->tail + run_max > gc->slots || gc->head - gc->next_write >= gc->read_low + run_max) {
            break;
        }
        gc_read* r = free_read(gc);
        if (r == nullptr) {
            break;
        }
        ULONG left = gc->packets_to_scan - gc->scan_pos;
        ULONG64 base = (ULONG64)gc->eb * map->bits_per_leb;
        ULONG skip = left != 0 ? (ULONG)pav_pbitmap_find_next_set(map->bits, base + gc->scan_pos, left) : 0;
        if (skip >= left) {
            gc->scan_pos = gc->packets_to_scan;
            gc->read_done = 1;
            break;
        }
        gc->scan_pos += skip;
        left -= skip;
        ULONG limit = left < run_max ? left : run_max;
        ULONG length = (ULONG)pav_pbitmap_find_next_zero(map->bits, base + gc->scan_pos, limit);
        length = length != 0 ? length : 1;
        r->gc = gc;
        r->first = gc->head;
        r->count = length;
        r->offset = gc->scan_pos;
        r->busy = 1;
        r->done = 0;
        r->status = 0;
        r->sequence = ++gc->reads_issued;
        for (ULONG i = 0; i < length; i++) {
            gc_slot* s = slot_at(gc, gc->head + i);
            RtlZeroMemory(s, sizeof *s);
            s->offset = gc->scan_pos + i;
            s->read = (ULONG)(r - gc->reads);
            s->write = GC_WRITES;
        }
        gc->head += length;
        gc->slots_started += length;
        gc->scan_pos += length;
        gc->reads_busy++;
        out[planned++] = r;
        runs_left--;
        if (gc->scan_pos >= gc->packets_to_scan) {
            gc->read_done = 1;
        }
    }
    return planned;
}

// Maps ring bytes [index x unit, + count x unit) of `buffer` (two pieces when it wraps).
int map_ring(gc_context* gc, sgl* list, UCHAR* buffer, ULONG unit, ULONG64 index, ULONG count) {
    ULONG at = (ULONG)(index & gc->mask);
    ULONG first = count < gc->slots - at ? count : gc->slots - at;
    int rc = kpav_sgl_map_bytes(list, buffer + (size_t)at * unit, first * unit);
    if (rc == 0 && count > first) {
        rc = kpav_sgl_map_bytes(list, buffer, (count - first) * unit);
    }
    return rc;
}

int submit_read(gc_context* gc, gc_read* r) {
    pav_log* log = gc->log;
    tavrin_ioctx* context = request_alloc(log->channel, REQUEST_ALLOC_WAIT);
    if (context == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: GC exec read allocation failed.\n", name_of(gc));
        return -KPAV_ENOMEM;
    }
    velkor_request* request = context->request;
    ULONG p = packet_bytes(gc);
    request->type = REQUEST_READ;
    request->data_op = DATA_OP_RAW_DATA;
    request->flags |= REQ_GROOMER;
    // The channel recovers every read; on the first passes over an LEB a read that fails for
    // good is left to the groomer's own retries unreported, and a lane recovery read around is
    // not recorded for the block.
    if (gc->retries < 2) {
        request->flags |= REQ_CHECK_READ;
    }
    request->params.read.address.eb = gc->eb;
    request->params.read.address.offset = (ULONG64)log->geometry.head_reserve + (ULONG64)r->offset * p;
    request->params.read.data_length = r->count * p;
    request->params.read.transfer_length = r->count * p;
    if (map_ring(gc, request->list, gc->raw, p, r->first, r->count) != 0) {
        request_free(request);
        kpav_print(KPAV_CLASS_ERROR, "%s: GC unable to prepare read request.\n", name_of(gc));
        return -KPAV_EIO;
    }
    request->done_fn = read_done;
    request->done_arg = r;
    if (request_chain_validate(request) != 0) {
        request_print_chain(request);
    }
    submit_request(request);
    return 0;
}

// A trim note of the victim, rewritten in the ring for its copy (whose place lies later in the
// log): each entry keeps the log position it cuts before (one without a position takes the
// note's own place in the victim), so that the copy cuts nothing written after the trim; an entry
// a rescan no longer needs (every other LEB's saved bitmap is newer than it) is left out. Kept
// while an entry is left; else dropped.
UCHAR carry_trim_note(gc_context* gc, const gc_slot* s, UCHAR* note) {
    pav_log* log = gc->log;
    ULONG entries = 0;
    if (leb_list_note_count(note, packet_bytes(gc), &entries) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: GC dropped a trim note @ %u,%u that counts more entries than it holds.\n",
                   name_of(gc), (ULONG)gc->eb, s->offset);
        return STALE_DROPPED;
    }
    const ULONG64 own = log->lebs[gc->eb].sequence << 24 | s->offset;
    ULONG kept = 0;
    for (ULONG i = 0; i < entries; i++) {
        leb_list_entry entry;
        leb_list_note_entry(note, i, &entry);
        entry.position = entry.position != 0 ? entry.position : own;
        // An entry that names a place after the note's own is never applied: not carried either.
        if (entry.count != 0 && entry.position <= own &&
            vbm_position_needed(gc->owner->validity, entry.position, gc->eb) != 0) {
            leb_list_note_put_entry(note, kept++, &entry);
        }
    }
    if (kept == 0) {
        return STALE_DROPPED;
    }
    // What the copy leaves out is cleared.
    for (ULONG i = kept; i < entries; i++) {
        leb_list_note_put_entry(note, i, &EMPTY_ENTRY);
    }
    leb_list_note_put_count(note, kept);
    return STALE_NO;
}

// Sorts out one slot's packet (its raw bytes are in the ring, where a note may be rewritten for
// its copy): its row, and whether it is kept. Outside the lock; the stale flag is set under it
// afterwards.
UCHAR sort_packet(gc_context* gc, gc_slot* s, UCHAR* raw) {
    pav_log* log = gc->log;
    UCHAR opcode = 0;
    ULONG64 address = 0;
    pkt_header_decode(raw, &opcode, &address);
    s->opcode = opcode;
    s->address = address;
    gc_row row = row_of(opcode, address);
    s->row = row;
    switch (row) {
        case ROW_DATA:
            return STALE_NO;
        case ROW_DISCARD_NOTE:
            // Kept while an LEB it names (the victim aside, whose packets go with it) still holds
            // the packets it hides.
            if (log->format.atomic_writes == 0 ||
                !atomic_discard_note_live(log, (const atomic_note*)raw, packet_bytes(gc), gc->eb)) {
                return STALE_DROPPED;
            }
            return STALE_NO;
        case ROW_BITMAP: {
            // Written afresh from memory: the LEB it describes, once per pass.
            vbmap* map = gc->owner->validity;
            ULONG64 leb = map != nullptr && map->vbm_stride != 0 ? (address - VBMAP_BASE_KEY) / map->vbm_stride : ~0ull;
            bool listed = false;
            for (ULONG i = 0; i < gc->bitmap_count; i++) {
                listed = listed || gc->bitmap_lebs[i] == leb;
            }
            if (!listed && leb < log->eb_count && gc->bitmap_count < GC_BITMAP_LEBS) {
                gc->bitmap_lebs[gc->bitmap_count++] = (USHORT)leb;
            }
            return STALE_DROPPED;
        }
        case ROW_TRIM_NOTE:
            return carry_trim_note(gc, s, raw);
        default:
            return STALE_DROPPED;
    }
}

// Clears the bit of a dropped packet that nothing else gives up: obsolete system packets and
// notes. Packets the forward map holds (host data, bitmap records) keep theirs until the map
// moves or displaces them.
void drop_packet_bit(gc_context* gc, const gc_slot* s) {
    if (s->row == ROW_DATA || s->row == ROW_BITMAP) {
        return;
    }
    vbmap* map = gc->owner->validity;
    if (map != nullptr) {
        vbmap_clear(map, gc->eb, s->offset, 1);
    }
}

// Sorts out the completed reads in their order: payloads to the data ring, rows and stale flags
// set. The GC thread alone calls it.
void parse_reads(gc_context* gc) {
    for (;;) {
        lock(gc);
        gc_read* next = nullptr;
        for (gc_read& r : gc->reads) {
            if (r.busy != 0 && r.first == gc->parsed) {
                next = &r;
                break;
            }
        }
        bool ready = next != nullptr && next->done != 0;
        unlock(gc);
        if (!ready) {
            return;
        }
        ULONG p = packet_bytes(gc);
        ULONG s = sector_bytes(gc);
        UCHAR* decisions = gc->decisions;
        int status = next->status;
        bool failed = status != 0;
        if (failed) {
            if ((status != PAV_ERASED_MEDIA && status != PAV_UNCORRECTABLE) || gc->retries >= 2) {
                kpav_print(KPAV_CLASS_ERROR, "%s: GC exec unable to read data (%s) @ %u+%llu len: %u\n", name_of(gc),
                           errno_name(status), (ULONG)gc->eb, (ULONG64)next->offset, next->count);
            }
        }
        ULONG count = next->count;
        for (ULONG i = 0; i < count; i++) {
            gc_slot* slot = slot_at(gc, next->first + i);
            UCHAR* raw = gc->raw + (size_t)((next->first + i) & gc->mask) * p;
            if (failed) {
                decisions[i] = STALE_READ_ERROR;
                continue;
            }
            decisions[i] = sort_packet(gc, slot, raw);
            if (decisions[i] == STALE_NO) {
                RtlCopyMemory(gc->data + (size_t)((next->first + i) & gc->mask) * s, raw + PKT_HEADER_SIZE, s);
            }
            if (slot->row == ROW_UNKNOWN) {
                kpav_print(KPAV_CLASS_ERROR, "%s: GC unhandled opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n", name_of(gc),
                           (ULONG)slot->opcode, (ULONG)gc->eb, slot->offset, (ULONG)(slot->address >> 32),
                           (ULONG)slot->address);
            }
        }
        bool unknown = false;
        lock(gc);
        for (ULONG i = 0; i < count; i++) {
            gc_slot* slot = slot_at(gc, next->first + i);
            if (decisions[i] != STALE_NO && slot->stale == 0) {
                slot->stale = 1;
                slot->reason = decisions[i];
            }
            unknown = unknown || (decisions[i] != STALE_READ_ERROR && slot->row == ROW_UNKNOWN);
        }
        gc->parsed += count;
        gc->reads_parsed++;
        next->busy = 0;
        gc->reads_busy--;
        if (failed) {
            if (status == -KPAV_EINVAL) {
                gc->read_done = 1;
                set_abort(gc, status);
            } else if (status == -KPAV_EIO && channel_failed(gc->log->channel)) {
                InterlockedExchange(&gc->owner->enabled, 0);
                set_abort(gc, status);
            }
        }
        if (unknown) {
            gc->read_launch_error = -KPAV_EINVAL;
            gc->read_done = 1;
            set_abort(gc, -KPAV_EINVAL);
        }
        unlock(gc);
        for (ULONG i = 0; i < count && !failed; i++) {
            if (decisions[i] == STALE_DROPPED) {
                drop_packet_bit(gc, slot_at(gc, next->first + i));
            }
        }
    }
}

// ---- Writes

void write_done(velkor_request* head, ULONG64 bytes, ULONG64 latency_us);

gc_write* free_write(gc_context* gc) {
    for (gc_write& w : gc->writes) {
        if (w.busy == 0) {
            return &w;
        }
    }
    return nullptr;
}

// The slots from `first` on (at most `count`) whose packets the validity bitmap still marks valid.
ULONG live_packets(gc_context* gc, ULONG64 first, ULONG count) {
    vbmap* map = gc->owner->validity;
    ULONG n = 0;
    while (n < count && (map == nullptr || vbmap_test(map, gc->eb, slot_at(gc, first + n)->offset))) {
        n++;
    }
    return n;
}

// Plans writes of the sorted slots (under the lock, data writes held): consecutive slots of one
// row and opcode with consecutive addresses form one write; keys a host write in flight covers
// are not copied.
ULONG plan_writes(gc_context* gc, gc_write** out, ULONG room) {
    pav_log* log = gc->log;
    ULONG planned = 0;
    while (planned < room && gc->next_write < gc->parsed && gc->aborting == 0) {
        gc_slot* s = slot_at(gc, gc->next_write);
        if (s->stale != 0) {
            gc->next_write++;
            continue;
        }
        ULONG64 first = gc->next_write;
        ULONG n = 1;
        while (first + n < gc->parsed && n < gc->max_write) {
            const gc_slot* t = slot_at(gc, first + n);
            if (t->stale != 0 || t->row != s->row || t->opcode != s->opcode || t->address != s->address + n ||
                s->row == ROW_DISCARD_NOTE) {
                break;
            }
            n++;
        }
        if (s->row == ROW_DATA) {
            ULONG64 offset = 0;
            ULONG64 overlap = lba_range_lock(&log->ranges.table, s->address, n, &offset);
            if (overlap == 0) {
                gc->scans_overlap_not_found++;
            } else {
                gc->scans_overlap_found++;
                if (offset == 0) {
                    // Newer data for these keys is on its way: not copied.
                    ULONG covered = overlap < n ? (ULONG)overlap : n;
                    for (ULONG i = 0; i < covered; i++) {
                        gc_slot* t = slot_at(gc, first + i);
                        t->stale = 1;
                        t->reason = STALE_IN_FLIGHT;
                    }
                    gc->skipped_in_flight += covered;
                    InterlockedExchangeAdd64(&gc->owner->keys_in_flight, covered);
                    gc->next_write = first + covered;
                    continue;
                }
                n = (ULONG)offset;
            }
            // Keys a host write displaced since the read are not copied either. The forward map
            // marks such slots stale, but an update that looked for the victim before it was taken
            // only clears the packets' bits; its write then left the range table after the bits
            // were cleared, so what the table no longer shows the bits do.
            ULONG live = live_packets(gc, first, n);
            if (live == 0) {
                s->stale = 1;
                s->reason = STALE_OVERWRITTEN;
                gc->next_write = first + 1;
                continue;
            }
            n = live;
        } else {
            gc->scans_avoided++;
        }
        gc_write* w = free_write(gc);
        if (w == nullptr) {
            break;
        }
        w->gc = gc;
        w->first = first;
        w->count = n;
        // A packet of an atomic write is copied as finished: the chain completed (or its packets
        // would not be valid), and the copy must not read as the open end of a torn chain.
        bool finished = s->row == ROW_DATA || s->row == ROW_TRIM_NOTE;
        w->opcode = finished ? (UCHAR)(s->opcode & ~0x08) : s->opcode;
        w->row = s->row;
        w->key = s->address;
        w->busy = 1;
        w->done = 0;
        w->status = 0;
        w->sequence = ++gc->writes_issued;
        for (ULONG i = 0; i < n; i++) {
            slot_at(gc, first + i)->write = (ULONG)(w - gc->writes);
        }
        gc->writes_busy++;
        gc->next_write = first + n;
        out[planned++] = w;
    }
    release_ring(gc);
    return planned;
}

// Tops the spare write requests up (the GC thread's, outside every lock): false when none could
// be had ("GC exec write allocation failed").
bool top_up_spares(gc_context* gc) {
    while (gc->spare_count < GC_SPARE_WRITES) {
        tavrin_ioctx* context = request_alloc(gc->log->channel, REQUEST_ALLOC_WAIT);
        if (context == nullptr) {
            if (gc->spare_count == 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: GC exec write allocation failed.\n", name_of(gc));
                return false;
            }
            break;
        }
        gc->spares[gc->spare_count++] = context;
    }
    return true;
}

void free_spares(gc_context* gc) {
    while (gc->spare_count > 0) {
        request_free(gc->spares[--gc->spare_count]->request);
    }
}

// Submits a planned write with a spare request (one is there for every write planned).
int submit_write(gc_context* gc, gc_write* w) {
    pav_log* log = gc->log;
    append_point* ap = log->append_point != nullptr ? &log->append_point->head : nullptr;
    if (ap == nullptr || gc->spare_count == 0) {
        return -KPAV_EINVAL;
    }
    tavrin_ioctx* context = gc->spares[--gc->spare_count];
    velkor_request* request = context->request;
    ULONG s = sector_bytes(gc);
    if (map_ring(gc, request->list, gc->data, s, w->first, w->count) != 0) {
        request_free(request);
        return -KPAV_EIO;
    }
    request->type = REQUEST_APPEND;
    request->data_op = DATA_OP_PACKETS;
    request->geometry_a = ap->geometry_a;
    request->geometry_b = ap->geometry_b;
    request->params.append.ap = ap;
    request->params.append.size = w->count * s;
    request->params.append.opcode = w->opcode;
    request->params.append.magic = w->key;
    request->params.append.lvec.count = 0;
    request->flags |= GC_APPEND_FLAGS;
    // The keys it moves, for the scheduler's overlap question (not entered in the range table).
    request->range_lba = w->row == ROW_DATA ? w->key : 0;
    request->range_count = w->row == ROW_DATA ? w->count : 0;
    request->done_fn = write_done;
    request->done_arg = w;
    if (request_chain_validate(request) != 0) {
        request_print_chain(request);
    }
    submit_request(request);
    return 0;
}

// The part [skip, skip + count) of a placement.
void slice_placement(const pav_addr_block* whole, ULONG skip, ULONG count, pav_addr_block* out) {
    RtlZeroMemory(out, sizeof *out);
    for (ULONG i = 0; i < whole->count && i < 3 && count > 0; i++) {
        ULONG length = whole->packet_counts[i];
        if (skip >= length) {
            skip -= length;
            continue;
        }
        ULONG take = length - skip < count ? length - skip : count;
        out->vectors[out->count] = {whole->vectors[i].eb, whole->vectors[i].lpkt + skip};
        out->packet_counts[out->count] = take;
        out->count++;
        count -= take;
        skip = 0;
    }
}

// Moves the written slots: data through the forward map (runs of consecutive victim packets),
// notes by their bits. 0 or the first error.
int move_slots(gc_context* gc, gc_write* w, const pav_addr_block* placement) {
    pav_log* log = gc->log;
    vbmap* map = gc->owner->validity;
    int result = 0;
    for (ULONG i = 0; i < w->count;) {
        const gc_slot* a = slot_at(gc, w->first + i);
        ULONG n = 1;
        while (i + n < w->count && slot_at(gc, w->first + i + n)->offset == a->offset + n) {
            n++;
        }
        pav_addr_block piece;
        slice_placement(placement, i, n, &piece);
        if (w->row == ROW_DATA) {
            ULONG64 moved = 0;
            int rc = log->store_ops->record_moved(log->store, &piece, w->key + i, n, pav_log_addr(log, gc->eb, a->offset),
                                                  &moved);
            result = result != 0 ? result : rc;
            if (rc == 0 && moved < n) {
                InterlockedExchangeAdd64(&gc->owner->keys_kept_newer, (LONG64)(n - moved));
            }
        } else if (map != nullptr) {
            // A note is valid at its new place and no longer at the old.
            int rc = 0;
            for (ULONG k = 0; k < piece.count && rc == 0; k++) {
                rc = vbmap_set(map, piece.vectors[k].eb, piece.vectors[k].lpkt, piece.packet_counts[k]);
            }
            rc = rc != 0 ? rc : vbmap_clear(map, gc->eb, a->offset, n);
            if (rc != 0 && w->row == ROW_TRIM_NOTE) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Failed to update trim note @ %d,%d to %d,%d\n", name_of(gc),
                           (int)gc->eb, (int)a->offset, (int)piece.vectors[0].eb, (int)piece.vectors[0].lpkt);
            }
            result = result != 0 ? result : rc;
        }
        i += n;
    }
    return result;
}

void write_done(velkor_request* head, ULONG64, ULONG64 latency_us) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    auto* w = (gc_write*)head->done_arg;
    gc_context* gc = w->gc;
    pav_log* log = gc->log;
    int status = head->chain_fail != 0 ? head->chain_fail : head->fail;
    record_io(gc, 2, (ULONG64)w->count * packet_bytes(gc), status, latency_us);
    const pav_addr_block& placement = head->params.append.lvec;
    if (status == 0) {
        ULONG written = 0;
        for (ULONG i = 0; i < placement.count && i < 3; i++) {
            written += placement.packet_counts[i];
        }
        if (written != w->count) {
            kpav_print(KPAV_CLASS_ERROR, "%s: GC exec verification failure - wrote %d, added %d\n", name_of(gc),
                       (int)written, (int)w->count);
            status = -KPAV_EINVAL;
        }
    }
    if (status == 0) {
        ULONG last = placement.count - 1;
        pav_log_advance_written_pos(log, placement.vectors[last].eb,
                                    placement.vectors[last].lpkt + placement.packet_counts[last]);
        status = move_slots(gc, w, &placement);
        InterlockedExchangeAdd64(&gc->owner->bytes_copied, (LONG64)w->count * sector_bytes(gc));
        InterlockedExchangeAdd64(&gc->owner->packets_copied, (LONG64)w->count);
    } else if (!((status == -KPAV_ENOSPC || status == -KPAV_EIO) && channel_failed(log->channel))) {
        const gc_slot* first = slot_at(gc, w->first);
        kpav_print(KPAV_CLASS_ERROR, "%s: GC exec is unable to write data (%s) @ %u,%u len: %u\n", name_of(gc),
                   errno_name(status), (ULONG)gc->eb, first->offset, w->count);
    }
    lock(gc);
    if (status != 0) {
        if ((status == -KPAV_ENOSPC || status == -KPAV_EIO) && channel_failed(log->channel)) {
            InterlockedExchange(&gc->owner->enabled, 0);
        }
        set_abort(gc, status);
    }
    w->status = status;
    w->done = 1;
    w->busy = 0;
    gc->writes_busy--;
    gc->writes_completed++;
    release_ring(gc);
    wake(gc);
    unlock(gc);
}

// ---- The pass

// Bitmap records that lay in the victim: written afresh, now that the pass moved its bits, and
// complete before the pass ends. The victim's copy is erased later: an LEB whose only record went
// with it would read whole again on a rescan (and a trim of its packets undone). A write taken by
// the pacer meanwhile is waited for (every write is in use for a moment); a log that fails gives
// up, and the victim is never erased then.
void rewrite_victim_bitmaps(gc_context* gc) {
    vbmap* map = gc->owner->validity;
    for (ULONG i = 0; i < gc->bitmap_count && map != nullptr; i++) {
        int rc = vbm_write_leb_now(map, gc->bitmap_lebs[i]);
        for (ULONG waited = 0; rc == -KPAV_EBUSY && waited < 20000 && !log_failed(gc->log); waited++) {
            kpav_udelay(1000);
            rc = vbm_write_leb_now(map, gc->bitmap_lebs[i]);
        }
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Failed to rewrite the bitmap of LEB %u (%d).\n", name_of(gc),
                       (ULONG)gc->bitmap_lebs[i], rc);
            lock(gc);
            set_abort(gc, rc);
            unlock(gc);
        }
    }
    for (ULONG i = 0; i < gc->bitmap_count && map != nullptr; i++) {
        for (ULONG waited = 0; vbm_writes_in_flight(map, gc->bitmap_lebs[i]) != 0 && waited < 20000; waited++) {
            kpav_udelay(1000);
        }
    }
}

// Reads, sorts out and writes what the victim's bitmap marks valid, until every read and write of
// the pass is done. Returns when nothing is in flight.
void run_pass(gc_context* gc) {
    pav_log* log = gc->log;
    lock(gc);
    gc->head = gc->tail = gc->next_write = gc->parsed = 0;
    gc->scan_pos = 0;
    gc->read_done = gc->packets_to_scan == 0 ? 1 : 0;
    gc->exec_state = 0;
    gc->aborting = 0;
    gc->preempted = 0;
    gc->read_launch_error = 0;
    gc->last_error = 0;
    gc->bitmap_count = 0;
    gc->skipped_in_flight = 0;
    unlock(gc);
    gc_read** reads = gc->planned_reads;
    gc_write** writes = gc->planned_writes;
    for (;;) {
        if (gc->requested == 0 && gc_requested_waiting(gc->owner)) {
            lock(gc);
            if (gc->aborting == 0) {
                gc->preempted = 1;
                gc->aborting = 1;
            }
            unlock(gc);
        }
        if (log_failed(log) || (ReadNoFence(&gc->thread_flags) & GC_STOP) != 0) {
            lock(gc);
            gc->aborting = 1;
            unlock(gc);
        }
        parse_reads(gc);
        lock(gc);
        ULONG n_reads = plan_reads(gc, reads, GC_READS);
        unlock(gc);
        for (ULONG i = 0; i < n_reads; i++) {
            int rc = submit_read(gc, reads[i]);
            if (rc != 0) {
                lock(gc);
                reads[i]->status = -KPAV_EIO;
                reads[i]->done = 1;
                gc->read_launch_error = -KPAV_EIO;
                gc->read_done = 1;
                set_abort(gc, -KPAV_EIO);
                unlock(gc);
            }
        }
        // Writes: planned while the channel holds new data writes back.
        lock(gc);
        bool ready = gc->parsed > gc->next_write &&
                     (gc->read_done != 0 || gc->parsed - gc->next_write >= gc->read_low ||
                      gc->head - gc->tail + gc->max_read > gc->slots || gc->reads_busy == 0);
        unlock(gc);
        if (ready && !top_up_spares(gc)) {
            lock(gc);
            set_abort(gc, -KPAV_ENOMEM);
            unlock(gc);
            ready = false;
        }
        if (ready) {
            pipeline_hold_requests(log->channel);
            lock(gc);
            ULONG n_writes = plan_writes(gc, writes, gc->spare_count);
            unlock(gc);
            for (ULONG i = 0; i < n_writes; i++) {
                if (submit_write(gc, writes[i]) != 0) {
                    lock(gc);
                    writes[i]->busy = 0;
                    writes[i]->done = 1;
                    gc->writes_busy--;
                    set_abort(gc, -KPAV_ENOMEM);
                    release_ring(gc);
                    unlock(gc);
                }
            }
            release_held_requests(log->channel);
        }
        lock(gc);
        if (gc->read_done != 0 || gc->aborting != 0) {
            gc->exec_state = gc->reads_busy == 0 ? 2 : 1;
        }
        if (gc->aborting != 0 && gc->reads_busy == 0) {
            // What was read and not written is not written now.
            gc->next_write = gc->parsed;
            release_ring(gc);
        }
        bool done = gc->reads_busy == 0 && gc->writes_busy == 0 &&
                    (gc->aborting != 0 || (gc->read_done != 0 && gc->next_write == gc->head));
        if (done) {
            gc->exec_state = 4;
            unlock(gc);
            break;
        }
        // Wait for a completion unless there is work to do now.
        bool work = false;
        for (const gc_read& r : gc->reads) {
            work = work || (r.busy != 0 && r.done != 0 && r.first == gc->parsed);
        }
        work = work || (gc->parsed > gc->next_write && gc->aborting == 0 && gc->writes_busy < GC_WRITES &&
                        (gc->read_done != 0 || gc->reads_busy == 0));
        if (!work) {
            kpav_cv_timedwait(&gc->cv, gc->lock, GC_WAIT_US, false);
        }
        unlock(gc);
    }
    free_spares(gc);
    rewrite_victim_bitmaps(gc);
}

// Waits until no host write submitted before the victim was taken still holds its range: the
// completions that record packets in the victim have all run. False when it took too long.
bool host_writes_drained(gc_context* gc, ULONG64 taken_us) {
    for (ULONG waited = 0; waited < 20000; waited++) {
        if (!lba_range_held_since(&gc->log->ranges.table, taken_us)) {
            return true;
        }
        kpav_udelay(1000);
    }
    return false;
}

void finish_victim(gc_context* gc) {
    lock(gc);
    gc->eb = PAV_NO_LEB;
    gc->packets_to_scan = 0;
    WriteNoFence(&gc->owner->view.eb, PAV_NO_LEB);
    unlock(gc);
    InterlockedExchange(&gc->owner->throttle_value, 0);
    InterlockedExchange64(&gc->owner->throttle_credit, 0);
}

// Grooms one victim to the end: passes until no packet is valid, or the data-integrity path.
void groom_victim(gc_context* gc, leb_record* record, bool requested) {
    pav_log* log = gc->log;
    groomer* g = gc->owner;
    auto eb = (USHORT)(record - log->lebs);
    ULONG64 taken_us = kpav_get_usecs();
    ULONG capacity = datalog_leb_capacity(log, eb);
    ULONG overhead = datalog_leb_overhead(log, eb);
    ULONG usable = capacity > overhead ? capacity - overhead : 0;
    LONG valid = ReadNoFence(&log->counters[eb].valid);
    lock(gc);
    gc->eb = eb;
    gc->requested = requested ? 1 : 0;
    gc->packets_to_scan = capacity;
    gc->valid_at_selection = valid > 0 ? (ULONG)valid : 0;
    gc->retries = 0;
    WriteNoFence(&g->view.eb, eb);
    unlock(gc);
    gc_throttle_compute(g, gc->valid_at_selection, usable, requested, (ULONG64)ReadNoFence64(&g->free_packets));
    bool emptied = false;
    if (valid > 0) {
        eb_note_tracker tracker;
        eb_note_tracker_init(&tracker);
        int rc = datalog_renote_leb(log, eb, &tracker);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Failed to rewrite LEB records @ %u (%d).\n", name_of(gc), (ULONG)eb, rc);
            finish_victim(gc);
            if (!log_failed(log)) {
                gc_release(log, eb);
            }
            return;
        }
        ULONG repeats = 0;
        for (;;) {
            run_pass(gc);
            if (log_failed(log)) {
                finish_victim(gc);
                return;
            }
            if (gc->preempted != 0) {
                finish_victim(gc);
                gc_requeue(log, eb);
                return;
            }
            if (gc->aborting != 0) {
                finish_victim(gc);
                gc_release(log, eb);  // tried again later, not lost
                return;
            }
            int barrier = log->append_point != nullptr ? request_barrier_sync(&log->append_point->head, 0) : -KPAV_EINVAL;
            if (barrier != 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: GC failed to insert barrier.\n", name_of(gc));
                pav_log_internal_error(log, 4, eb, (ULONG64)(LONG64)barrier);
                finish_victim(gc);
                return;
            }
            if (!host_writes_drained(gc, taken_us)) {
                finish_victim(gc);
                gc_release(log, eb);
                return;
            }
            valid = ReadNoFence(&log->counters[eb].valid);
            if (valid <= 0) {
                break;
            }
            // Keys left behind for host writes in flight are free now: another pass, no retry.
            if (gc->skipped_in_flight != 0 && repeats < GC_IN_FLIGHT_REPEATS) {
                repeats++;
                continue;
            }
            if (gc->retries < 2) {
                gc->retries++;
                continue;
            }
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to GC EB %4u after %d retries (error %d): %d sectors were ungroomed\n",
                       name_of(gc), (ULONG)eb, (int)gc->retries, -KPAV_EIO, (int)valid);
            finish_victim(gc);
            gc_data_integrity_failure(log, eb);
            return;
        }
    } else if (!host_writes_drained(gc, taken_us)) {
        finish_victim(gc);
        gc_release(log, eb);
        return;
    } else {
        valid = ReadNoFence(&log->counters[eb].valid);
        if (valid > 0) {
            finish_victim(gc);
            gc_release(log, eb);  // data arrived after all: groomed another time
            return;
        }
    }
    emptied = true;
    finish_victim(gc);
    if (emptied) {
        gc_record_effectiveness(g, gc->valid_at_selection, usable);
        if (gc_erase_done(log, eb) == 0) {
            static const ULONG from[1] = {GROOM_ACTIVE};
            kpav_spin_lock(&g->lists_lock);
            groom_state_move(record, GROOM_IDLE, 1, from);
            record->groom_reason = GROOM_REASON_NONE;
            kpav_spin_unlock(&g->lists_lock);
        }
    }
}

// Takes the next victim: NULL when there is none or it was given back.
leb_record* take_victim(gc_context* gc, bool* requested) {
    pav_log* log = gc->log;
    groomer* g = gc->owner;
    leb_record* record = gc_next_victim(log, requested);
    if (record == nullptr) {
        return nullptr;
    }
    auto eb = (USHORT)(record - log->lebs);
    if (ReadNoFence(&g->enabled) == 0 || ReadNoFence(&g->paused) != 0) {
        gc->dropped++;
        InterlockedIncrement64(&g->requests_dropped);
        if (gc->dropped % 4000 == 0) {
            kpav_print(KPAV_CLASS_WARNING, "%s: The groomer is dropping many requests because it is %s (count %d)\n",
                       name_of(gc), ReadNoFence(&g->paused) != 0 ? "paused" : "disabled", (int)gc->dropped);
        }
        gc_release(log, eb);
        return nullptr;
    }
    kpav_spin_lock(&log->lock);
    bool append = log->append_leb == eb;
    kpav_spin_unlock(&log->lock);
    if (append) {
        int rc = datalog_advance_and_close(log, eb);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: failed to advance append point (%d)\n", name_of(gc), rc);
            pav_log_internal_error(log, 4, eb, (ULONG64)(LONG64)rc);
            gc_release(log, eb);
            return nullptr;
        }
    }
    kpav_spin_lock(&log->lock);
    bool written = log->append_leb != eb;
    kpav_spin_unlock(&log->lock);
    if (!written || ReadNoFence((volatile LONG*)&record->func.value) != PAV_LEB_FUNC_CLOSED) {
        gc_release(log, eb);
        if (gc_needed(g) != 0) {
            groomer_poke_gselect(g);
        }
        return nullptr;
    }
    if (gc_queues_empty(g)) {
        groomer_poke_gselect(g);
    }
    return record;
}

void gc_thread(void* argument) {
    PAGED_CODE();
    auto* gc = (gc_context*)argument;
    pav_log* log = gc->log;
    // A detach may move the log from running to compaction before this thread first looks: the
    // compaction waits for this thread's grooming, so it counts as running here.
    kpav_state_wait_in(&log->state, 4, "running, compaction, quiescing, failed", PAV_LOG_RUNNING, PAV_LOG_COMPACTION,
                       PAV_LOG_AGENTS_QUIESCING, PAV_LOG_UNRECOVERABLE_ERROR);
    kpav_spin_unlock(&log->state.lock);
    while (!log_stopping(log) && (ReadNoFence(&gc->thread_flags) & GC_STOP) == 0) {
        kpav_state_change(&gc->state, GC_BUSY, 0);
        bool requested = false;
        leb_record* record = gc_queues_empty(gc->owner) ? nullptr : take_victim(gc, &requested);
        if (record != nullptr) {
            groom_victim(gc, record, requested);
            continue;
        }
        lock(gc);
        if (gc_queues_empty(gc->owner) && (ReadNoFence(&gc->thread_flags) & GC_STOP) == 0) {
            kpav_state_change(&gc->state, GC_WAITING, 0);
            kpav_cv_timedwait(&gc->cv, gc->lock, GC_WAIT_US, false);
        }
        unlock(gc);
    }
    kpav_state_change(&gc->state, GC_SHUTTING_DOWN, 0);
    // Nothing is in flight once a pass ends; a stop that came mid-pass waited for it.
    lock(gc);
    bool idle = nothing_in_flight(gc);
    unlock(gc);
    if (!idle) {
        kpav_print(KPAV_CLASS_ERROR, "%s: GC exiting with uncompleted requests, assuming hung hardware.\n", name_of(gc));
        InterlockedExchange(&gc->leaked, 1);
    }
    if (kpav_state_change(&gc->state, GC_STOPPED, 2, GC_INIT, GC_SHUTTING_DOWN) == 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: GC in indeterminate state %u.\n", name_of(gc), gc->state.value);
    }
    lock(gc);
    InterlockedOr(&gc->thread_flags, GC_EXITED);
    wake(gc);
    unlock(gc);
}

gc_context* gc_of(groomer* g) {
    return (gc_context*)ReadPointerAcquire((PVOID const volatile*)&g->gc);
}

gc_context* context_of(pav_log* log) {
    groomer* g = groomer_of(log);
    return g != nullptr ? gc_of(g) : nullptr;
}

// Under the view's lock (the forward map's invalidation holds it).
void view_mark_stale(groom_view* view, ULONG offset, ULONG length) {
    groomer* g = CONTAINING_RECORD(view, groomer, view);
    gc_context* gc = gc_of(g);
    if (gc != nullptr) {
        gc_slots_invalidate_range(gc, offset, length);
    }
}

}  // namespace

// ---- The interface

int gc_thread_create(pav_log* log) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return -KPAV_EINVAL;
    }
    if (gc_of(g) != nullptr) {
        return -KPAV_EBUSY;
    }
    auto* gc = (gc_context*)kpav_zalloc(sizeof(gc_context), KPAV_TAG_MAL);
    if (gc == nullptr) {
        return -KPAV_ENOMEM;
    }
    gc->log = log;
    gc->owner = g;
    gc->lock = &g->view.lock;
    gc->eb = PAV_NO_LEB;
    gc->max_vbm_ranges = 100;
    kpav_state_init(&gc->state, GC_INIT);
    kpav_cv_init(&gc->cv, "GC");
    int rc = gc_size(gc);
    if (rc != 0) {
        gc_free(gc);
        return rc;
    }
    kpav_spin_lock(&g->view.lock);
    g->view.mark_stale = view_mark_stale;
    WriteNoFence(&g->view.eb, PAV_NO_LEB);
    WritePointerRelease((PVOID volatile*)&g->gc, gc);
    kpav_spin_unlock(&g->view.lock);
    nand_dev* channel = log->channel;
    rc = kpav_create_thread(gc_thread, gc, channel != nullptr ? channel->card : nullptr);
    if (rc != 0) {
        kpav_spin_lock(&g->view.lock);
        WritePointerRelease((PVOID volatile*)&g->gc, nullptr);
        kpav_spin_unlock(&g->view.lock);
        gc_free(gc);
        return rc;
    }
    return 0;
}

void gc_thread_stop(pav_log* log) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    gc_context* gc = g != nullptr ? gc_of(g) : nullptr;
    if (gc == nullptr) {
        return;
    }
    lock(gc);
    InterlockedOr(&gc->thread_flags, GC_STOP);
    wake(gc);
    while ((ReadNoFence(&gc->thread_flags) & GC_EXITED) == 0) {
        kpav_cv_timedwait(&gc->cv, gc->lock, KPAV_NO_TIMEOUT, false);
    }
    WritePointerRelease((PVOID volatile*)&g->gc, nullptr);
    WriteNoFence(&g->view.eb, PAV_NO_LEB);
    unlock(gc);
    kpav_print(KPAV_CLASS_NORMAL, "%s: Groomer for %s log is tearing down\n", datalog_device_name(log), log->name);
    if (ReadNoFence(&gc->leaked) == 0) {
        gc_free(gc);
    }
}

void gc_slots_invalidate_range(gc_context* gc, ULONG packet, ULONG count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Under the lock (the view's). Slots waiting for a write are in packet order: the first one
    // at or after `packet` by binary search.
    ULONG64 low = gc->next_write;
    ULONG64 high = gc->head;
    while (low < high) {
        ULONG64 middle = low + (high - low) / 2;
        if (slot_at(gc, middle)->offset < packet) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    for (ULONG64 i = low; i < gc->head; i++) {
        gc_slot* s = slot_at(gc, i);
        if (s->offset >= packet + count) {
            break;
        }
        if (s->stale == 0) {
            s->stale = 1;
            s->reason = STALE_OVERWRITTEN;
        }
    }
}

void groomer_wake_gc(groomer* g) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&g->view.lock);
    gc_context* gc = gc_of(g);
    if (gc != nullptr) {
        wake(gc);
    }
    kpav_spin_unlock(&g->view.lock);
}

groom_view* gc_view(pav_log* log) {
    groomer* g = groomer_of(log);
    return g != nullptr ? &g->view : nullptr;
}

int gc_address_in_victim(pav_log* log, ULONG64 address) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    if (g == nullptr || address < PAV_LOG_FIRST_ADDR || log->leb_span == 0) {
        return 0;
    }
    LONG eb = ReadNoFence(&g->view.eb);
    return eb != PAV_NO_LEB && (address - PAV_LOG_FIRST_ADDR) / log->leb_span == (ULONG64)eb ? -KPAV_EAGAIN : 0;
}

bool gc_grooming(pav_log* log) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    groomer* g = groomer_of(log);
    return g != nullptr && ReadNoFence(&g->view.eb) != PAV_NO_LEB;
}

ULONG gc_thread_state(pav_log* log) {
    gc_context* gc = context_of(log);
    return gc != nullptr ? (ULONG)ReadNoFence((volatile LONG*)&gc->state.value) : 0;
}

const char* gc_state_name(ULONG state) {
    static const char* const names[] = {"INVALID", "PAV_GRM_INIT", "PAV_GRM_BUSY", "PAV_GRM_WAITING",
                                        "PAV_GRM_SHUTTING_DOWN", "PAV_GRM_STOPPED"};
    return state < ARRAYSIZE(names) ? names[state] : "INVALID";
}

USHORT gc_active_eb(pav_log* log) {
    groomer* g = groomer_of(log);
    return g != nullptr ? (USHORT)ReadNoFence(&g->view.eb) : PAV_NO_LEB;
}

// The figures are copied under the view's lock and printed after it: printing may grow the
// output's buffer from pool and runs below DISPATCH_LEVEL only.
int gc_print_internals(pav_log* log, kinfo_seq* seq) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return 0;
    }
    struct {
        USHORT eb;
        int slots, first_free, incomplete, next_read, first_valid, next_logical, next_write, last_free;
        int slots_started, slots_finished, exec_state, read_done, last_error;
        bool reading, writing;
    } f{};
    kpav_spin_lock(&g->view.lock);
    gc_context* gc = gc_of(g);
    bool present = gc != nullptr;
    if (present) {
        for (const gc_read& r : gc->reads) {
            f.reading = f.reading || r.busy != 0;
        }
        f.eb = gc->eb;
        f.slots = (int)gc->slots;
        f.first_free = (int)(gc->head & gc->mask);
        f.incomplete = gc->reads_busy != 0 ? (int)(gc->parsed & gc->mask) : -1;
        f.next_read = (int)gc->scan_pos;
        f.first_valid = (int)(gc->tail & gc->mask);
        f.next_logical = (int)(gc->parsed & gc->mask);
        f.next_write = (int)(gc->next_write & gc->mask);
        f.last_free = (int)((gc->tail + gc->slots - 1) & gc->mask);
        f.slots_started = (int)gc->slots_started;
        f.slots_finished = (int)gc->slots_finished;
        f.exec_state = (int)gc->exec_state;
        f.read_done = (int)gc->read_done;
        f.writing = gc->writes_busy != 0;
        f.last_error = gc->last_error;
    }
    kpav_spin_unlock(&g->view.lock);
    if (!present) {
        return 0;
    }
    kinfo_seq_print_or_none(seq, "EB: ", f.eb, PAV_NO_LEB, "\n");
    kinfo_seq_printf(seq, "Slots: %d\n", f.slots);
    kinfo_seq_printf(seq, "first free: %d\n", f.first_free);
    kinfo_seq_print_or_none(seq, "incomplete: ", (ULONG64)(LONG64)f.incomplete, ~0ull, "\n");
    kinfo_seq_printf(seq, "next read: %d\n", f.next_read);
    kinfo_seq_printf(seq, "first valid: %d\n", f.first_valid);
    kinfo_seq_printf(seq, "next logical: %d\n", f.next_logical);
    kinfo_seq_printf(seq, "next write: %d\n", f.next_write);
    kinfo_seq_printf(seq, "last free: %d\n", f.last_free);
    kinfo_seq_printf(seq, "slots read: %d\n", f.slots_started);
    kinfo_seq_printf(seq, "slots_finished: %d\n", f.slots_finished);
    // Nothing here waits for a given logical packet: the figure is always none.
    kinfo_seq_print_or_none(seq, "expecting logical packet: ", ~0ull, ~0ull, "\n");
    kinfo_seq_printf(seq, "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n", f.exec_state,
                     f.read_done, f.reading ? "YES" : "NO", f.writing ? "YES" : "NO", f.last_error);
    return 0;
}

int gc_print_scans(pav_log* log, kinfo_seq* seq) {
    PAGED_CODE();
    groomer* g = groomer_of(log);
    if (g == nullptr) {
        return 0;
    }
    ULONG64 avoided = 0;
    ULONG64 found = 0;
    ULONG64 not_found = 0;
    kpav_spin_lock(&g->view.lock);
    gc_context* gc = gc_of(g);
    bool present = gc != nullptr;
    if (present) {
        avoided = gc->scans_avoided;
        found = gc->scans_overlap_found;
        not_found = gc->scans_overlap_not_found;
    }
    kpav_spin_unlock(&g->view.lock);
    if (!present) {
        return 0;
    }
    kinfo_seq_printf(seq, "scans avoided          : %llu\n", avoided);
    kinfo_seq_printf(seq, "scans overlap found    : %llu\n", found);
    kinfo_seq_printf(seq, "scans overlap not found: %llu\n", not_found);
    return 0;
}

ULONG gc_max_vbm_ranges(pav_log* log) {
    gc_context* gc = context_of(log);
    return gc != nullptr ? (ULONG)ReadNoFence(&gc->max_vbm_ranges) : 0;
}

int gc_set_max_vbm_ranges(pav_log* log, ULONG value) {
    gc_context* gc = context_of(log);
    const char* name = log != nullptr && log->channel != nullptr ? datalog_device_name(log) : "pav?";
    if (value == 0 || value > 100) {
        kpav_print(KPAV_CLASS_WARNING, "%s: Groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n", name,
                   log->name);
        return -KPAV_EINVAL;
    }
    if (gc != nullptr) {
        WriteNoFence(&gc->max_vbm_ranges, (LONG)value);
    }
    kpav_print(KPAV_CLASS_NORMAL, "%s: Groomer max_vbm_ranges for log %s changed to %u.\n", name, log->name, value);
    return 0;
}

ULONG gc_buffer_kib(pav_log* log) {
    gc_context* gc = context_of(log);
    return gc != nullptr ? gc->buffer_bytes / 1024 : 0;
}
