/*
 * Saves a data log's forward map into the log itself, and at attach either loads the newest clean
 * save or rebuilds the map by rescanning the log. A save appends a checkpoint note and closes its
 * LEB, then saves the validity summary and the map into metadata blocks. It then appends a header,
 * writes every block, closes the LEB again and appends an end record naming the save's first LEB
 * and that LEB's sequence. A load searches back from the append LEB for the newest LEB holding a
 * recognised entry; if that is an end record, it walks the save forward, reading its blocks back
 * before loading the map and summary. Otherwise the log is rescanned in two passes over the chain
 * from its head. The first pass applies discard notes and cuts off an atomic write the stop left
 * unfinished. The second records every data run, directly or through an rmap or rsort sorter that
 * then builds the map.
 */
#include "driver/block/md_load.h"

#include <cstring>

#include "driver/block/mdt.h"
#include "driver/fmap/lrbtree.h"
#include "driver/fmap/rmap.h"
#include "driver/fmap/rsort.h"
#include "driver/log/apt.h"
#include "driver/log/atomic_note.h"
#include "driver/log/datalog.h"
#include "driver/log/datalog_append.h"
#include "driver/log/log_entry.h"
#include "driver/log/log_file.h"
#include "driver/log/log_scan.h"
#include "driver/log/mblk.h"
#include "driver/log/vbmap.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/little_endian.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"

namespace {

const char* name_of(const md_store* store) {
    return datalog_device_name(store->log);
}

// ---------------------------------------------------------------------------------------------
// The save's entries

struct entry_landing {
    pav_addr_block placement;
};

// Completion hook of append_entry's request. It copies where the append landed into the landing on
// the waiting caller's stack, which is read only after the wait returns.
void entry_written(velkor_request* head, ULONG64, ULONG64) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ((entry_landing*)head->done_arg)->placement = head->params.append.lvec;
}

// Appends one short entry (`bytes` of it, a multiple of 8) in a packet slot of its own, followed
// by 0xF3 so that a reader steps from its end to the next slot; waits until it is on the media.
// *out_leb (when given) receives the LEB it landed in.
int append_entry(pav_log* log, const UCHAR* entry, ULONG bytes, USHORT* out_leb) {
    PAGED_CODE();
    UCHAR image[64];
    // The entry plus its LOG_ENTRY_ALIGN bytes of padding must fit the 64-byte image. Without an
    // open append point there is nowhere to append.
    if (bytes + LOG_ENTRY_ALIGN > sizeof image || log->append_point == nullptr) {
        return -KPAV_EINVAL;
    }
    std::memcpy(image, entry, bytes);
    std::memset(image + bytes, LOG_OP_PAD_F3, LOG_ENTRY_ALIGN);
    tavrin_ioctx* context = request_alloc(log->channel, REQUEST_ALLOC_WAIT);
    if (context == nullptr) {
        return -KPAV_ENOMEM;
    }
    velkor_request* request = context->request;
    int rc = request_prepare_append(request, &log->append_point->head, image, bytes + LOG_ENTRY_ALIGN,
                                    BUILD_FLUSH_JOIN_IF_JOINING);
    if (rc != 0) {
        request_free(request);
        return rc;
    }
    // The landing can live on this stack frame because request_submit_wait returns only after the
    // request has completed.
    entry_landing landing{};
    request->done_fn = entry_written;
    request->done_arg = &landing;
    rc = request_submit_wait(context);
    if (rc == 0 && out_leb != nullptr) {
        *out_leb = landing.placement.count != 0 ? landing.placement.vectors[0].eb : PAV_NO_LEB;
    }
    return rc;
}

// The metadata blocks' writes in flight and their first error.
struct block_writes {
    kpav_spinlock lock;
    kpav_cv cv;
    // Writes issued and not yet completed. It is raised before each issue, so an early completion
    // never takes it below zero.
    LONG pending;
    // The first nonzero completion status; any later errors are dropped.
    int status;
};

// Completion of one block write: records the first error, lowers pending and wakes
// write_all_blocks. The broadcast happens under the lock, so the waiter cannot miss the last
// wake-up.
int block_written(int status, const pav_addr_block*, void* arg) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* writes = (block_writes*)arg;
    kpav_spin_lock(&writes->lock);
    if (status != 0 && writes->status == 0) {
        writes->status = status;
    }
    writes->pending--;
    kpav_cv_broadcast(&writes->cv);
    kpav_spin_unlock(&writes->lock);
    return 0;
}

struct block_write_walk {
    block_writes* writes;
    mblk_write_arg arg;
};

int write_block_cb(pav_log* log, mblk* block, void* argument, int previous) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    auto* walk = (block_write_walk*)argument;
    kpav_spin_lock(&walk->writes->lock);
    walk->writes->pending++;
    kpav_spin_unlock(&walk->writes->lock);
    int rc = mblk_write_cb(log, block, &walk->arg, previous);
    // A write that failed to issue gets no completion, so its count is taken back here or the
    // waiter would wait forever.
    if (rc != 0) {
        kpav_spin_lock(&walk->writes->lock);
        walk->writes->pending--;
        kpav_spin_unlock(&walk->writes->lock);
    }
    return rc;
}

// Issues a write for every metadata block through mblk_for_each, then waits until every issued
// write has completed. It waits even when the walk stopped on an error, because the completions
// use writes on this stack. The walk's own error takes precedence over a completion's.
int write_all_blocks(pav_log* log) {
    PAGED_CODE();
    block_writes writes{};
    kpav_spinlock_init(&writes.lock);
    kpav_cv_init(&writes.cv);
    block_write_walk walk = {&writes, {block_written, &writes}};
    int rc = mblk_for_each(log, write_block_cb, &walk);
    kpav_spin_lock(&writes.lock);
    while (writes.pending > 0) {
        kpav_cv_timedwait(&writes.cv, &writes.lock, KPAV_NO_TIMEOUT, false);
    }
    kpav_spin_unlock(&writes.lock);
    return rc != 0 ? rc : writes.status;
}

// The number of LEBs whose function state equals state, found by checking every LEB in the table.
ULONG count_lebs(const pav_log* log, ULONG state) {
    ULONG n = 0;
    for (ULONG leb = 0; leb < log->eb_count; leb++) {
        n += log->lebs[leb].func.value == state ? 1 : 0;
    }
    return n;
}

}  // namespace

int datalog_write_metadata(md_store* store) {
    PAGED_CODE();
    pav_log* log = store->log;
    if (log->append_point == nullptr || store->mdt == nullptr || store->mdt->map == nullptr) {
        return -KPAV_EINVAL;
    }
    // The checkpoint note: where the data ends, with the time.
    UCHAR note[MD_CHECKPOINT_NOTE_BYTES] = {};
    note[0] = LOG_OP_CHECKPOINT;
    // The note carries the current time in whole seconds, as a little-endian value at byte 16.
    le_put_u64(note + 16, kpav_get_usecs() / 1000000);
    int rc = append_entry(log, note, sizeof note, nullptr);
    if (rc == 0) {
        // Each step runs only when every earlier one succeeded. A save that fails partway stops
        // before appending its end record.
        rc = datalog_advance_and_close(log, log->append_leb);
    }
    if (rc == 0 && store->validity != nullptr) {
        rc = vbm_summary_save(store->validity);
    }
    if (rc == 0) {
        rc = lrbtree_save(store->mdt->map);
    }
    USHORT first = PAV_NO_LEB;
    if (rc == 0) {
        UCHAR header[MD_HEADER_BYTES] = {};
        header[0] = LOG_OP_MD_HEADER;
        le_put_u32(header + 12, MD_VERSION);
        // first receives the LEB the header landed in. The end record names it as the save's first
        // LEB, and a load walks the save from there.
        rc = append_entry(log, header, sizeof header, &first);
    }
    if (rc == 0) {
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Writing metadata starting at EB %4u (%d free %d used)\n", name_of(store),
                   (unsigned)first, (int)count_lebs(log, PAV_LEB_FUNC_ERASED),
                   (int)(log->eb_count - count_lebs(log, PAV_LEB_FUNC_ERASED)));
        // Every block: a load reads the blocks of the last save only.
        rc = write_all_blocks(log);
    }
    if (rc == 0) {
        rc = datalog_advance_and_close(log, log->append_leb);
    }
    if (rc == 0) {
        // A first LEB outside the table (for example PAV_NO_LEB) cannot be named in the end record
        // and would index past lebs below.
        if (first >= log->eb_count) {
            return -KPAV_EIO;
        }
        UCHAR end[MD_END_RECORD_BYTES] = {};
        end[0] = LOG_OP_MD_END;
        // The end record layout: the first LEB at byte 10, the current append LEB at byte 12, and
        // the first LEB's sequence at byte 16. A load checks these against the log with
        // datalog_check_sequence.
        le_put_u16(end + 10, first);
        le_put_u16(end + 12, log->append_leb);
        le_put_u64(end + 16, log->lebs[first].sequence);
        rc = append_entry(log, end, sizeof end, nullptr);
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The search for the end record

namespace {

// The packet header at the reader's place.
int peek_packet(log_file* reader, UCHAR* opcode, ULONG64* address) {
    UCHAR header[PKT_HEADER_SIZE];
    int rc = log_file_copy_out(reader, header, sizeof header);
    if (rc == 0) {
        pkt_header_decode(header, opcode, address);
    }
    return rc;
}

// The metadata region spans 1024 addresses, from SYS_ADDR_MD_REGION to SYS_ADDR_MD_REGION + 0x3FF
// inclusive.
bool in_md_region(ULONG64 address) {
    return address >= SYS_ADDR_MD_REGION && address <= SYS_ADDR_MD_REGION + 0x3FF;
}

}  // namespace

// Reads LEBs backwards from the append LEB, each one forward entry by entry, tracking the state
// its entries leave. It stops at the first LEB giving any state, at the head LEB, or after
// eb_count + 1 moves, which bounds a looping previous chain. out_position is the last save or
// region entry in that LEB. out_last_opcode is the last folded opcode, with fillers and EB closes
// after an end record reported as that end record. On MD_CP_END the end record's bytes are copied
// into out_record.
int checkpoint_find(log_file* reader, log_file_pos* out_position, UCHAR* out_record, int* out_state,
                    UCHAR* out_last_opcode) {
    PAGED_CODE();
    pav_log* log = reader->log;
    int state = MD_CP_NONE;
    UCHAR last = 0;
    log_file_pos remembered{PAV_NO_LEB, 0};
    USHORT leb = log->append_leb;
    // With no append LEB or head LEB the log has nothing to search.
    if (leb == PAV_NO_LEB || log->head_leb == PAV_NO_LEB) {
        return -KPAV_ENOENT;
    }
    int rc = 0;
    for (ULONG moves = 0; moves <= log->eb_count; moves++) {
        log_file_pos start{leb, 0};
        rc = log_file_open(reader, &start, LOG_FILE_FORWARD, 0);
        UCHAR opcode = 0;
        while (rc == 0 && (rc = log_file_next_entry(reader, &opcode)) == 0) {
            log_file_pos where{};
            log_file_where(reader, &where);
            // The reader has moved into a newer LEB, which an earlier round already read.
            if (where.leb != leb) {
                break;
            }
            UCHAR kind = log_opcode_fold(opcode);
            last = kind;
            switch (kind) {
                case LOG_OP_MD_END:
                    state = MD_CP_END;
                    remembered = where;
                    break;
                case LOG_OP_CHECKPOINT:
                case LOG_OP_MD_HEADER:
                case LOG_OP_MD_BLOCK:
                    state = MD_CP_METADATA;
                    remembered = where;
                    break;
                case LOG_OP_DATA:
                    state = MD_CP_DATA;
                    break;
                case LOG_OP_SYSTEM: {
                    UCHAR full = 0;
                    ULONG64 address = 0;
                    rc = peek_packet(reader, &full, &address);
                    if (rc != 0) {
                        break;
                    }
                    // A metadata-region filler after an end record or region entry keeps that
                    // state and reports it as the last opcode. Any other system packet after them
                    // means the log went on, so the state becomes data; elsewhere it becomes
                    // system.
                    if (state == MD_CP_END && in_md_region(address)) {
                        last = LOG_OP_MD_END;
                    } else if (state == MD_CP_REGION && in_md_region(address)) {
                        last = LOG_OP_MD_REGION;
                    } else {
                        state = state == MD_CP_END || state == MD_CP_REGION ? MD_CP_DATA : MD_CP_SYSTEM;
                    }
                    break;
                }
                case LOG_OP_EB_CLOSE:
                    // An EB close after an end record still counts as ending in that record.
                    if (state == MD_CP_END) {
                        last = LOG_OP_MD_END;
                    }
                    break;
                case LOG_OP_MD_REGION:
                    state = MD_CP_REGION;
                    remembered = where;
                    break;
                default:
                    break;
            }
            if (rc == 0) {
                rc = log_entry_skip(reader, opcode);
                if (rc != 0) {
                    // The read error stops both loops and is returned.
                    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 16392, "Unable to read drive metadata (%d).\n",
                                rc);
                }
            }
        }
        // ENOENT only means the LEB ran out of entries.
        if (rc == -KPAV_ENOENT) {
            rc = 0;
        }
        // Only the newest LEB with a recognised entry decides the state; older LEBs are not read
        // once one is found.
        if (rc != 0 || state != MD_CP_NONE || leb == log->head_leb) {
            break;
        }
        leb = log->lebs[leb].previous;
        if (leb == PAV_NO_LEB) {
            break;
        }
    }
    *out_state = state;
    *out_last_opcode = last;
    *out_position = remembered;
    // With an end record found, the reader is reopened at it to copy the record out for the load.
    if (rc == 0 && state == MD_CP_END) {
        rc = log_file_open(reader, &remembered, LOG_FILE_FORWARD, 0);
        if (rc == 0) {
            rc = log_file_copy_out(reader, out_record, MD_END_RECORD_BYTES);
        }
    }
    return rc;
}

namespace {

// The LEB and place of the checkpoint note the data ends at, from `start` backwards.
int checkpoint_note_find(md_store* store, log_file* reader, USHORT start, log_file_pos* out) {
    PAGED_CODE();
    pav_log* log = store->log;
    USHORT leb = start;
    // Bounded by eb_count + 1 moves in case the previous links loop.
    for (ULONG moves = 0; leb != PAV_NO_LEB && moves <= log->eb_count; moves++, leb = log->lebs[leb].previous) {
        log_file_pos at{leb, 0};
        int rc = log_file_open(reader, &at, LOG_FILE_FORWARD, 0);
        bool data = false;
        UCHAR opcode = 0;
        while (rc == 0 && (rc = log_file_next_entry(reader, &opcode)) == 0) {
            log_file_pos where{};
            log_file_where(reader, &where);
            if (where.leb != leb) {
                break;
            }
            UCHAR kind = log_opcode_fold(opcode);
            if (kind == LOG_OP_CHECKPOINT) {
                *out = where;
                return 0;
            }
            data = data || kind == LOG_OP_DATA;
            rc = log_entry_skip(reader, opcode);
            // An entry that cannot be skipped leaves no way to go on in this LEB.
            if (rc == -KPAV_EINVAL) {
                kpav_print(KPAV_CLASS_ERROR, "%s: unknown entry 0x%x seen in log @%u+%llu\n", name_of(store),
                           (unsigned)opcode, (unsigned)where.leb, (unsigned long long)where.byte);
                return rc;
            }
        }
        if (rc != 0 && rc != -KPAV_ENOENT) {
            return rc;
        }
        // The search gives up at the first LEB holding data without a note, or at the head. The
        // note must therefore be in the newest LEB holding data, or in a newer LEB without data.
        if (data || leb == log->head_leb) {
            return -KPAV_ENOENT;
        }
    }
    return -KPAV_ENOENT;
}

// ---------------------------------------------------------------------------------------------
// The load from the end record

// A metadata block's packets from the reader's place: every one an 0x8E entry of the next
// address; the data part of each copied into the block's page.
int load_block(md_store* store, log_file* reader, UCHAR opcode) {
    pav_log* log = store->log;
    const ULONG s = log->sector_size;
    const ULONG p = log->geometry.packet_size;
    // One packet carries each sector of the page. For example, s = 512 with a page of 4096 bytes
    // gives 8 packets, and a sector at least a page long gives 1.
    const ULONG packets = s >= PAV_PAGE_SIZE ? 1 : PAV_PAGE_SIZE / s;
    UCHAR full = 0;
    ULONG64 address = 0;
    int rc = peek_packet(reader, &full, &address);
    if (rc != 0) {
        return rc;
    }
    // The key: the address / 8 with bits 53-55 set; a block starts on a multiple of 8.
    ULONG64 key = (address >> 3) | (7ull << 53);
    if ((address & 7) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to get appropriate block: %llu\n", name_of(store),
                   (unsigned long long)key);
        return -KPAV_EINVAL;
    }
    mblk* block = nullptr;
    // Finds or makes the block for the key. mblk_put below releases this reference whether the
    // copy succeeded or not.
    rc = mblk_get(&block, log, key, MBLK_FIND_OR_CREATE);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to get appropriate block: %llu\n", name_of(store),
                   (unsigned long long)key);
        return rc;
    }
    UCHAR* page = (UCHAR*)block->page;
    for (ULONG i = 0; i < packets && rc == 0; i++) {
        if (i > 0) {
            rc = log_file_next_entry(reader, &opcode);
            ULONG64 next = 0;
            if (rc == 0) {
                rc = peek_packet(reader, &full, &next);
            }
            // A block is whole: its packets follow one another.
            if (rc == 0 && (opcode != LOG_OP_MD_BLOCK || next != address + i)) {
                rc = -KPAV_EINVAL;
            }
        }
        // For each packet, the header part (p - s bytes) is passed, the s data bytes (at most a
        // page) are copied to the page at i * s, and then the data is passed over.
        if (rc == 0) rc = log_file_skip(reader, p - s);
        if (rc == 0) rc = log_file_copy_out(reader, page + (ULONG64)i * s, s < PAV_PAGE_SIZE ? s : PAV_PAGE_SIZE);
        if (rc == 0) rc = log_file_skip(reader, s);
    }
    (void)opcode;
    mblk_put(log, block);
    return rc;
}

// The walk of the saved metadata from its first LEB to the end of the log.
int load_walk(md_store* store, log_file* reader, USHORT first) {
    log_file_pos at{first, 0};
    int rc = log_file_open(reader, &at, LOG_FILE_FORWARD, LOG_FILE_NO_LIMIT);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start scan.\n", name_of(store));
        return -KPAV_EINVAL;
    }
    UCHAR opcode = 0;
    bool version_seen = false;
    while ((rc = log_file_next_entry(reader, &opcode)) == 0) {
        UCHAR kind = log_opcode_fold(opcode);
        if (kind == LOG_OP_MD_HEADER) {
            UCHAR header[MD_HEADER_BYTES];
            rc = log_file_copy_out(reader, header, sizeof header);
            if (rc != 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Scan metadata header failed\n", name_of(store));
                return -KPAV_EINVAL;
            }
            ULONG version = le_get_u32(header + 12);
            if (version != MD_VERSION) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Unable to use metadata version %x, %x. Rebuilding.\n",
                           name_of(store), (unsigned)version, (unsigned)MD_VERSION);
                return -KPAV_EINVAL;
            }
            version_seen = true;
        } else if (kind == LOG_OP_MD_BLOCK) {
            if (!version_seen) {
                return -KPAV_EINVAL;
            }
            rc = load_block(store, reader, opcode);
            if (rc != 0) {
                return -KPAV_EINVAL;
            }
            // load_block has already passed the block's packets, so the skip below must not run
            // for it.
            continue;
        } else if (kind == LOG_OP_DATA) {
            kpav_print(KPAV_CLASS_ERROR, "%s: found data packet in metadata log\n", name_of(store));
            return -KPAV_EINVAL;
        } else if (kind == LOG_OP_CHECKPOINT) {
            kpav_print(KPAV_CLASS_ERROR, "%s: found checkpoint note in metadata log\n", name_of(store));
            return -KPAV_EINVAL;
        } else if (kind == LOG_OP_SYSTEM) {
            UCHAR full = 0;
            ULONG64 address = 0;
            rc = peek_packet(reader, &full, &address);
            if (rc != 0) {
                return -KPAV_EINVAL;
            }
            sys_addr_kind system = sys_addr_classify(address);
            if (system == SYS_KIND_LEB_LIST_NOTE) {
                kpav_print(KPAV_CLASS_ERROR, "%s: found trim note in metadata\n", name_of(store));
                return -KPAV_EINVAL;
            }
            if (system == SYS_KIND_DATA) {
                kpav_print(KPAV_CLASS_ERROR, "%s: found data packet in metadata log\n", name_of(store));
                return -KPAV_EINVAL;
            }
        } else if (kind == LOG_OP_EB_OPENER) {
            return -KPAV_EINVAL;
        }
        rc = log_entry_skip(reader, opcode);
        if (rc != 0) {
            break;
        }
    }
    if (rc == -KPAV_ENOENT) {
        rc = 0;
    }
    if (rc == 0 && !version_seen) {
        rc = -KPAV_EINVAL;  // no header: not a metadata save
    }
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Scan log failed with error (%d).\n", name_of(store), rc);
        kpav_print(KPAV_CLASS_ERROR, "%s: Metadata scan log returned error %d\n", name_of(store), rc);
        return -KPAV_EINVAL;
    }
    return 0;
}

// Walks the save only when the record's first LEB is in the table and datalog_check_sequence
// accepts it against end_leb and the recorded sequence. The device must also move from
// MD_DEV_ATTACHING to MD_DEV_LOADING first.
int metadata_load_from_end_record(md_store* store, log_file* reader, const UCHAR* record, USHORT end_leb) {
    PAGED_CODE();
    pav_log* log = store->log;
    USHORT first = le_get_u16(record + 10);
    ULONG64 sequence = le_get_u64(record + 16);
    if (first >= log->eb_count) {
        return -KPAV_EINVAL;
    }
    int rc = datalog_check_sequence(log, first, end_leb, sequence);
    if (rc != 0) {
        return rc;
    }
    if (store->dev_state != nullptr && kpav_state_change(store->dev_state, MD_DEV_LOADING, 1, MD_DEV_ATTACHING) == 0) {
        return -KPAV_EINVAL;
    }
    // The log is marked as scanning before the walk reads it.
    kpav_state_change(&log->state, PAV_LOG_SCANNING, 0);
    kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Found metadata in EBs %d-%d, loading...\n", name_of(store), (int)first,
               (int)end_leb);
    rc = load_walk(store, reader, first);
    if (rc != 0) {
        return rc;
    }
    // With all blocks read into memory, the map and then the validity summary are loaded from
    // them.
    rc = lrbtree_load(store->mdt->map);
    if (rc == 0 && store->validity != nullptr) {
        rc = vbm_summary_load(store->validity);
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The rescan

struct rescan_state {
    md_store* store;
    // false during pass 1, the atomic recovery; true during pass 2, which records data runs.
    bool recording;   // pass 2
    rmap_tree* rmap;
    rsort_ctx* rsort;
    // Pass 1: where the data of the LEBs walked entry by entry (the one open at the stop) ends:
    // the last such LEB and the end of the packet slot of its last entry (its head reserve
    // when it has none).
    USHORT walked_leb;
    ULONG64 walked_end;
    // The LEB last counted in store->lebs_scanned, so a series of runs in one LEB counts it once.
    USHORT last_leb_counted;
};

// Sends one run of count sectors at address, held from packet in leb, to the sorter in use or
// straight into the map. Only addresses below LOG_FIRST_SYSTEM_ADDR go to a sorter. An rmap
// -KPAV_ENOSPC falls through to the direct record, which reports the out-of-range sector.
int record_run(rescan_state* state, USHORT leb, ULONG packet, ULONG64 address, ULONG count) {
    md_store* store = state->store;
    if (leb != state->last_leb_counted) {
        state->last_leb_counted = leb;
        store->lebs_scanned++;
    }
    if (address < LOG_FIRST_SYSTEM_ADDR && state->rmap != nullptr) {
        int rc = rmap_set_range(state->rmap, address, count, leb, packet);
        if (rc != -KPAV_ENOSPC) {
            return rc;
        }
        // A sector beyond the device: the direct path reports it.
    }
    if (address < LOG_FIRST_SYSTEM_ADDR && state->rsort != nullptr) {
        lrbtree_range range = {address, count};
        return rsort_add(state->rsort, &range, false, leb, packet);
    }
    // The direct path records a one-vector placement of count packets as a replay, without
    // partition accounting.
    pav_addr_block placement{};
    placement.count = 1;
    placement.vectors[0] = {leb, packet};
    placement.packet_counts[0] = count;
    lrbtree_range range = {address, count};
    return mdt_record_sectors(store->mdt, MDT_REPLAY | MDT_NO_PARTITION_ACCOUNTING, &placement, nullptr, &range);
}

int scan_data(log_scan* scan, USHORT leb, ULONG packet, ULONG64 address, ULONG count) {
    auto* state = (rescan_state*)scan->owner;
    // Pass 1 ignores indexed data; only pass 2 records it.
    return state->recording ? record_run(state, leb, packet, address, count) : 0;
}

int scan_discard_note(log_scan* scan, USHORT, const UCHAR* note, ULONG bytes) {
    auto* state = (rescan_state*)scan->owner;
    // Indexed discard notes are applied only in pass 1.
    return state->recording ? 0 : atomic_discard_note_apply(scan->log, (const atomic_note*)note, bytes);
}

// An LEB without a usable index (the one open at the stop): its entries one by one. Pass 1 notes
// where its data ends and applies its discard notes; pass 2 records its data outside the discard
// range.
int scan_walk(log_scan* scan, log_file* reader, USHORT leb) {
    auto* state = (rescan_state*)scan->owner;
    pav_log* log = scan->log;
    const leb_record& record = log->lebs[leb];
    const ULONG h = log->geometry.head_reserve;
    const ULONG p = log->geometry.packet_size;
    if (!state->recording) {
        state->walked_leb = leb;
        // walked_end starts at the head reserve, so an LEB with no entry has no data past its
        // reserve.
        state->walked_end = h;
    }
    UCHAR opcode = 0;
    int rc;
    while ((rc = log_file_next_entry(reader, &opcode)) == 0) {
        log_file_pos where{};
        log_file_where(reader, &where);
        if (where.leb != leb) {
            return 0;
        }
        UCHAR kind = log_opcode_fold(opcode);
        if (kind == LOG_OP_EB_OPENER) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Found EB opener at wrong offset: %u+%llu\n", name_of(state->store),
                       (unsigned)where.leb, (unsigned long long)where.byte);
            return -KPAV_EINVAL;
        }
        // For example, with a head reserve of 4096 and packets of 4608, an entry at byte 13312 is
        // packet (13312 - 4096) / 4608 = 2, and walked_end becomes 4096 + 3 * 4608 = 17920.
        const ULONG packet = (ULONG)((where.byte - h) / p);
        if (!state->recording && where.byte >= h) {
            state->walked_end = h + (ULONG64)(packet + 1) * p;
        }
        if (kind == LOG_OP_DATA || kind == LOG_OP_SYSTEM) {
            // ATOMIC_NOTE_MIN_BYTES covers both the packet header decoded below and the note
            // applied in pass 1.
            UCHAR bytes[ATOMIC_NOTE_MIN_BYTES];
            rc = log_file_copy_out(reader, bytes, sizeof bytes);
            if (rc != 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Error reading packet stream (%d)\n", name_of(state->store), rc);
                return rc;
            }
            ULONG64 address = 0;
            UCHAR full = 0;
            pkt_header_decode(bytes, &full, &address);
            sys_addr_kind system = kind == LOG_OP_SYSTEM ? sys_addr_classify(address) : SYS_KIND_OTHER;
            bool data = kind == LOG_OP_DATA || system == SYS_KIND_DATA;
            if (!state->recording) {
                if (system == SYS_KIND_DISCARD_NOTE) {
                    rc = atomic_discard_note_apply(log, (const atomic_note*)bytes, sizeof bytes);
                    if (rc != 0) {
                        return rc;
                    }
                }
            } else if (data && (packet < record.discard_start || packet >= record.discard_end)) {
                rc = record_run(state, leb, packet, address, 1);
                if (rc != 0) {
                    return rc;
                }
            }
        }
        rc = log_entry_skip(reader, opcode);
        if (rc != 0) {
            return rc;
        }
    }
    return rc;
}

// Both passes share this table and tell themselves apart by state->recording. The hooks left null
// have nothing to do in either pass.
const log_scan_ops rescan_ops = {scan_data, nullptr, scan_discard_note, nullptr, nullptr, nullptr, scan_walk};

// The trailing packets of an atomic write the stop cut short, as the search backwards from the
// end of the log's data finds them: every packet still marked open belongs to it, the append
// point's fillers (system packets of the metadata region) and space are passed over, and any other
// entry ends the search. The write may have begun in an LEB before the one it ends in.
constexpr UCHAR PACKET_OPEN_ATOMIC = 0x08;  // opcode bit of every packet of an atomic write but its last

struct trailing_run {
    bool found;
    // Set by the first slot that is neither passed over nor an open atomic packet; the search
    // stops there.
    bool ended;
    USHORT first_leb;
    ULONG first_packet;
    USHORT last_leb;
    // last_* is set at the first open packet met, which is the newest because the search runs
    // backwards. first_* moves back with every further open packet, so it ends at the oldest one.
    ULONG last_packet;
};

void trailing_slot(trailing_run* run, USHORT leb, ULONG packet, const UCHAR* header) {
    UCHAR opcode = 0;
    ULONG64 address = 0;
    pkt_header_decode(header, &opcode, &address);
    UCHAR kind = log_opcode_fold(opcode);
    if (kind == LOG_OP_EMPTY || kind == LOG_OP_PAD_F3 || kind == LOG_OP_PAD_F7 || kind == LOG_OP_SPACE_FA ||
        (kind == LOG_OP_SYSTEM && in_md_region(address))) {
        return;
    }
    if ((kind == LOG_OP_DATA || kind == LOG_OP_SYSTEM) && (opcode & PACKET_OPEN_ATOMIC) != 0) {
        if (!run->found) {
            run->found = true;
            run->last_leb = leb;
            run->last_packet = packet;
        }
        run->first_leb = leb;
        run->first_packet = packet;
        return;
    }
    // Any other entry ends the run, including a data packet without the open bit (an atomic
    // write's last packet).
    run->ended = true;
}

// The search from the end of the walked LEB's data (or, when the chain's last LEB was read
// through its index, from that LEB's data end) back LEB by LEB, slot by slot.
int trailing_run_find(md_store* store, rescan_state* state, trailing_run* run) {
    PAGED_CODE();
    pav_log* log = store->log;
    const ULONG h = log->geometry.head_reserve;
    const ULONG p = log->geometry.packet_size;
    log_file* reader = nullptr;
    // The search uses a reader of its own, destroyed on every return path.
    int rc = log_file_create(&reader, log);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start log scan.\n", name_of(store));
        return rc;
    }
    USHORT leb = log->append_leb;
    ULONG64 end = leb == state->walked_leb ? state->walked_end : log_leb_data_end(log, leb);
    for (ULONG steps = 0; rc == 0 && !run->ended && leb != PAV_NO_LEB && steps <= log->eb_count; steps++) {
        if (end > h) {
            log_file_pos at{leb, end};
            rc = log_file_open(reader, &at, LOG_FILE_BACKWARD, 0);
            // Slots are counted down from the last one below end. For example, end 17920 with h
            // 4096 and p 4608 gives 3 slots, visited as 2, 1, 0; each skip moves the backward
            // reader one slot toward the LEB's start.
            for (ULONG packet = (ULONG)((end - h) / p); rc == 0 && packet-- > 0 && !run->ended;) {
                UCHAR header[PKT_HEADER_SIZE];
                rc = log_file_skip(reader, p);
                if (rc == 0) {
                    rc = log_file_copy_out(reader, header, sizeof header);
                }
                if (rc != 0) {
                    kpav_print(KPAV_CLASS_ERROR, "%s: Unable to read packet stream.\n", name_of(store));
                    break;
                }
                trailing_slot(run, leb, packet, header);
            }
        }
        // The head LEB is the oldest one searched.
        if (leb == log->head_leb) {
            break;
        }
        leb = log->lebs[leb].previous;
        // Every LEB before the append LEB is searched from its data end.
        end = leb != PAV_NO_LEB ? log_leb_data_end(log, leb) : 0;
    }
    log_file_destroy(reader);
    return rc;
}

// Pass 1: the discard notes applied, and the trailing packets of an atomic write the stop cut
// short given a note of their own, left in the log record for the append point to write once it
// is open.
int atomic_recovery_scan(md_store* store, log_scan* scan, rescan_state* state) {
    PAGED_CODE();
    pav_log* log = store->log;
    // Reset so that trailing_run_find starts from log_leb_data_end unless scan_walk ran on the
    // append LEB during this pass.
    state->walked_leb = PAV_NO_LEB;
    int rc = ebi_scan_chain(scan, log->head_leb, PAV_NO_LEB, false);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to read packet stream.\n", name_of(store));
        return rc;
    }
    trailing_run run{};
    rc = trailing_run_find(store, state, &run);
    if (rc == 0 && run.found) {
        // The run, from its oldest packet to its newest, is cut with a discard note built into
        // log->discard_note and applied at once.
        rc = atomic_discard_note_build(log, run.first_leb, run.first_packet, run.last_leb, run.last_packet);
        if (rc == 0) {
            rc = atomic_discard_note_apply(log, (const atomic_note*)log->discard_note, log->discard_note_bytes);
        }
    }
    return rc;
}

// Picks how pass 2 records. It uses rmap when its size fits rmap_limit_mib, the format is not
// sparse and the addresses fit 32 bits. Otherwise it uses rsort when its budget covers the
// capacity or 0xA00000 sectors, whichever is less. Otherwise it records straight into the map. A
// fresh format always records directly.
void rebuild_setup(md_store* store, rescan_state* state, bool fresh) {
    PAGED_CODE();
    pav_log* log = store->log;
    store->rebuild_mode = MD_REBUILD_DIRECT;
    if (fresh) {
        return;
    }
    const ULONG64 capacity = lrbtree_sector_count(store->mdt->map);
    const bool sparse = log->format.sparse != 0;
    // For example, a capacity of 2^28 sectors gives 2^28 * 4 / 2^20 + 1 = 1025, so rmap needs
    // rmap_limit_mib of at least 1026.
    if (store->rmap_limit_mib != 0 && capacity * 4 / (1ull << 20) + 1 < store->rmap_limit_mib && !sparse &&
        log->last_addr < 0xFFFFFFFFull && capacity + 2 < 0xFFFFFFFFull) {
        if (rmap_create(&state->rmap, capacity, log) == 0) {
            store->rebuild_mode = MD_REBUILD_RMAP;
            return;
        }
    }
    // For example, rsort_limit_mib 320 gives a budget of 320 * 32768 = 10485760 = 0xA00000, which
    // is enough for any capacity. An rmap that fails to be created falls through to this choice.
    const ULONG64 budget = (ULONG64)store->rsort_limit_mib * 32768;
    if (store->rsort_limit_mib != 0 && budget >= (capacity < 0xA00000 ? capacity : 0xA00000) && !sparse &&
        log->last_addr < (1ull << 40) - 1) {
        int rc = rsort_create(&state->rsort, budget, log, lrbtree_sector_shards(store->mdt->map));
        if (rc == 0) {
            store->rebuild_mode = MD_REBUILD_RSORT;
        } else {
            kpav_print(KPAV_CLASS_ERROR, "%s: Failed to setup rsort %d\n", name_of(store), rc);
        }
    }
}

// Builds the forward map from whichever sorter pass 2 filled, with the mdt's validity bits, and
// destroys that sorter. The direct path has nothing left to build.
int rebuild_finish(md_store* store, rescan_state* state) {
    PAGED_CODE();
    lrbtree_validity validity = {store->mdt->validity, store->mdt->bits_per_leb};
    int rc = 0;
    if (state->rmap != nullptr) {
        rc = rmap_build_forward_map(store->mdt->map, state->rmap, &validity);
        rmap_destroy(&state->rmap);
    } else if (state->rsort != nullptr) {
        rc = rsort_build_forward_map(store->mdt->map, state->rsort, &validity);
        rsort_destroy(&state->rsort);
    }
    return rc;
}

// An empty forward map in place of one a failed load left.
int fresh_map(md_store* store) {
    PAGED_CODE();
    mdt_context* mdt = store->mdt;
    // Read before the destroy, so the new map has the same size as the old one.
    const ULONG64 sectors = lrbtree_sector_count(mdt->map);
    lrbtree_destroy(&mdt->map);
    // The blocks the failed load read into memory are released along with the old map.
    mblk_release_all(store->log);
    int rc = lrbtree_create(&mdt->map, store->log, sectors, mdt->sector_space);
    if (rc != 0) {
        return rc;
    }
    // The new map's invalidation goes to mdt_invalidate, as the caller's map expects.
    lrbtree_set_invalidate(mdt->map, mdt_invalidate, mdt);
    return 0;
}

void print_banner(md_store* store, const char* const* lines) {
    for (ULONG i = 0; i < 4; i++) {
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: %s\n", name_of(store), lines[i]);
    }
}

const char* const banner_possible[4] = {
    "************************************************************",
    "*** possible unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.                       ***",
    "************************************************************",
};
const char* const banner_forced[4] = {
    "***************************************************",
    "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
};
const char* const banner_unclean[4] = {
    "***************************************************",
    "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
};

// Empties the map, every LEB's counters and the validity bitmap, then runs pass 1 and pass 2 over
// the chain from its head. A log whose last opcode is a metadata region entry counts as a fresh
// format: it rebuilds directly and prints a banner only when clebs were counted or a rescan was
// forced.
int rescan(md_store* store, ULONG flags, UCHAR last_opcode) {
    PAGED_CODE();
    pav_log* log = store->log;
    const bool fresh = last_opcode == LOG_OP_MD_REGION;
    if (fresh && store->cleb_count != 0) {
        print_banner(store, banner_possible);
    } else if ((flags & MD_LOAD_FORCE_RESCAN) != 0) {
        print_banner(store, banner_forced);
    } else if (!fresh) {
        print_banner(store, banner_unclean);
    }
    int rc = lrbtree_reset(store->mdt->map);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Creation of empty md failed.\n", name_of(store));
        return rc;
    }
    for (ULONG leb = 0; leb < log->eb_count && log->counters != nullptr; leb++) {
        // Each LEB's note address is set to all ones and marked not valid.
        log->counters[leb].note_address = ~0ull;
        InterlockedExchange(&log->counters[leb].valid, 0);
    }
    if (store->validity != nullptr && vbmap_clear_all(store->validity) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Creation of empty digest failed.\n", name_of(store));
        return -KPAV_ENOMEM;
    }
    kpav_state_change(&log->state, PAV_LOG_SCANNING, 0);
    store->rescanned = 1;
    // An empty log has nothing to scan, so the empty map stands.
    if (log->head_leb == PAV_NO_LEB) {
        return 0;
    }
    rescan_state state{};
    state.store = store;
    state.last_leb_counted = PAV_NO_LEB;
    log_scan scan{};
    rc = log_scan_init(&scan, log, &rescan_ops, &state);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start log scan.\n", name_of(store));
        return rc;
    }
    rc = atomic_recovery_scan(store, &scan, &state);
    if (rc != 0) {
        kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, 0, "Unable to determine if atomic writes need recovery.\n");
    }
    if (rc == 0) {
        rebuild_setup(store, &state, fresh);
        state.recording = true;
        rc = ebi_scan_chain(&scan, log->head_leb, PAV_NO_LEB, false);
        int built = rebuild_finish(store, &state);
        // A scan error takes precedence over the sorter's build error.
        rc = rc != 0 ? rc : built;
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Scan log failed with error (%d).\n", name_of(store), rc);
        }
    }
    // These release a sorter left behind on any path where rebuild_finish did not.
    if (state.rmap != nullptr) rmap_destroy(&state.rmap);
    if (state.rsort != nullptr) rsort_destroy(&state.rsort);
    log_scan_exit(&scan);
    if (rc == 0) {
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Successfully reattached after %s (%u).\n", name_of(store),
                   fresh ? "fresh format" : "unclean shutdown", (unsigned)log->append_leb);
    }
    return rc;
}

}  // namespace

// Loads the newest clean save, or rescans the log when there is none. A clean load needs an end
// record from checkpoint_find, no MD_LOAD_FORCE_RESCAN and a cleb_count of 0. A clean load that
// fails swaps in an empty map and goes on to the rescan. With MD_LOAD_NO_RESCAN, a rescan is
// refused with -KPAV_EAGAIN unless the last opcode is a metadata region entry. The device must
// move to MD_DEV_RESCANNING from MD_DEV_ATTACHING or MD_DEV_LOADING.
int metadata_load(md_store* store, ULONG flags) {
    PAGED_CODE();
    pav_log* log = store->log;
    store->rescanned = 0;
    store->lebs_scanned = 0;
    log_file* reader = nullptr;
    UCHAR* record = (UCHAR*)kpav_zalloc(MD_END_RECORD_BYTES, KPAV_TAG_MAL);
    if (record == nullptr || log_file_create(&reader, log) != 0) {
        kpav_free_if(record, KPAV_TAG_MAL);
        return -KPAV_ENOMEM;
    }
    log_file_pos position{PAV_NO_LEB, 0};
    int state = MD_CP_NONE;
    UCHAR last = 0;
    // An empty log has no save to find.
    int found = log->head_leb == PAV_NO_LEB ? -KPAV_ENOENT : checkpoint_find(reader, &position, record, &state, &last);
    int rc = 0;
    bool loaded = false;
    if ((flags & MD_LOAD_FORCE_RESCAN) == 0 && found == 0 && state == MD_CP_END && store->cleb_count == 0) {
        rc = metadata_load_from_end_record(store, reader, record, position.leb);
        if (rc == 0) {
            // MD_ATTACH_CLEAN is set only after a load from an end record.
            store->attach_flags |= MD_ATTACH_CLEAN;
            loaded = true;
        } else {
            // The rescan below needs the empty map; if that cannot be made, its error is returned
            // and no rescan runs.
            rc = fresh_map(store);
        }
    }
    if (!loaded && rc == 0) {
        if (last != LOG_OP_MD_REGION && (flags & MD_LOAD_NO_RESCAN) != 0) {
            rc = -KPAV_EAGAIN;
        } else if (store->dev_state != nullptr &&
                   kpav_state_change(store->dev_state, MD_DEV_RESCANNING, 2, MD_DEV_ATTACHING, MD_DEV_LOADING) == 0) {
            rc = -KPAV_EINVAL;
        } else {
            // When the newest LEB holds save entries or an end record, a checkpoint note must be
            // found from the append LEB back before rescanning. Without one the load fails with
            // -KPAV_EIO.
            if (found == 0 && (state == MD_CP_METADATA || state == MD_CP_END) &&
                (flags & MD_LOAD_FORCE_RESCAN) == 0) {
                kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: scanning log for metadata checkpoint starting at %u.\n",
                           name_of(store), (unsigned)log->append_leb);
                log_file_pos note{};
                if (checkpoint_note_find(store, reader, log->append_leb, &note) != 0) {
                    kpav_print(KPAV_CLASS_ERROR, "%s: Cannot locate metadata checkpoint.\n", name_of(store));
                    rc = -KPAV_EIO;
                }
            }
            if (rc == 0) {
                rc = rescan(store, flags, last);
            }
        }
    }
    log_file_destroy(reader);
    kpav_free_if(record, KPAV_TAG_MAL);
    return rc;
}
