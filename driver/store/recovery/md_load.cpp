/*
 * Saves a data log's metadata at a clean stop and loads it back at the next start. The save
 * appends a checkpoint note and closes that LEB, then saves the validity summaries and the forward
 * map. It then appends a metadata header, writes every metadata block and waits for all of them,
 * closes that LEB and appends an end record naming the header's LEB and its sequence. The load
 * searches backwards from the append LEB for that end record and, when it is usable, reads the
 * header and blocks back. Otherwise it replaces the map with an empty one and hands over to the
 * rescan. Both sides share the log's append point, its metadata-block cache and one log_file
 * reader.
 */
#include "driver/store/recovery/md_load.h"

#include <cstring>

#include "driver/pipeline/builders.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/little_endian.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/apt.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/datalog_append.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/log_file.h"
#include "driver/store/log/mblk.h"
#include "driver/store/map/lrbtree.h"
#include "driver/store/map/mdt.h"
#include "driver/store/map/mdt_store.h"
#include "driver/store/recovery/md_load_internal.h"

using namespace md_detail;

namespace {

// ---------------------------------------------------------------------------------------------
// The save's entries

struct entry_landing {
    // Filled by entry_written from the request's append vector; zero-initialised, so its count
    // stays 0 when no completion wrote it.
    pav_addr_block placement;
};

// Completion callback: it only copies the landed vector into the entry_landing that done_arg
// points at, which is all it does at up to DISPATCH_LEVEL.
void entry_written(velkor_request* head, ULONG64, ULONG64) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ((entry_landing*)head->done_arg)->placement = head->params.append.lvec;
}

// Appends one short entry (`bytes` of it, a multiple of 8) in a packet slot of its own, followed
// by 0xF7 so that a reader steps from its end to the next slot (0xF3 is the card's padding at a
// power cut: a log that ends in it was cut); waits until it is on the media.
// *out_leb (when given) receives the LEB it landed in.
int append_entry(pav_log* log, const UCHAR* entry, ULONG bytes, USHORT* out_leb) {
    PAGED_CODE();
    UCHAR image[64];
    // The 64-byte image must hold the entry plus LOG_ENTRY_ALIGN bytes of 0xF7, so an entry above
    // 64 - LOG_ENTRY_ALIGN bytes is refused, as is a log with no open append point.
    if (bytes + LOG_ENTRY_ALIGN > sizeof image || log->append_point == nullptr) {
        return -KPAV_EINVAL;
    }
    std::memcpy(image, entry, bytes);
    std::memset(image + bytes, LOG_OP_PAD_F7, LOG_ENTRY_ALIGN);
    tavrin_ioctx* context = request_alloc(log->channel, REQUEST_ALLOC_WAIT);
    if (context == nullptr) {
        return -KPAV_ENOMEM;
    }
    velkor_request* request = context->request;
    int rc = request_prepare_append(request, &log->append_point->head, image, bytes + LOG_ENTRY_ALIGN,
                                    BUILD_FLUSH_JOIN_IF_JOINING);
    // Preparation failed, so the request is freed here before returning.
    if (rc != 0) {
        request_free(request);
        return rc;
    }
    // landing lives in this frame; the wait below returns only once the entry is on the media,
    // after entry_written has written into it.
    entry_landing landing{};
    request->done_fn = entry_written;
    request->done_arg = &landing;
    rc = request_submit_wait(context);
    // On success out_leb gets the first vector's LEB, or PAV_NO_LEB when the placement came back
    // empty.
    if (rc == 0 && out_leb != nullptr) {
        *out_leb = landing.placement.count != 0 ? landing.placement.vectors[0].eb : PAV_NO_LEB;
    }
    return rc;
}

// The metadata blocks' writes in flight and their first error.
struct block_writes {
    kpav_spinlock lock;
    kpav_cv cv;
    // Writes issued but not yet completed; status keeps the first nonzero completion error only.
    LONG pending;
    int status;
};

// Under the lock: records the first error, takes one write off the count and wakes the waiter in
// write_all_blocks to check the count again.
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

// The count is raised before the write is issued, so a completion that arrives first cannot take
// it below zero or end the wait early; a failed issue is taken back out, so nobody waits for it.
int write_block_cb(pav_log* log, mblk* block, void* argument, int previous) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    auto* walk = (block_write_walk*)argument;
    kpav_spin_lock(&walk->writes->lock);
    walk->writes->pending++;
    kpav_spin_unlock(&walk->writes->lock);
    int rc = mblk_write_cb(log, block, &walk->arg, previous);
    if (rc != 0) {
        kpav_spin_lock(&walk->writes->lock);
        walk->writes->pending--;
        kpav_spin_unlock(&walk->writes->lock);
    }
    return rc;
}

int write_all_blocks(pav_log* log) {
    PAGED_CODE();
    // writes and walk live on this stack frame, and completions point into them; the loop below
    // waits for every issued write before the frame ends.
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
    // An error from issuing the writes wins over an error from a completion.
    return rc != 0 ? rc : writes.status;
}

// Counts the LEBs whose function state equals state, checking all eb_count records.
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
    // The save needs an open append point and a forward map to save.
    if (log->append_point == nullptr || store->mdt == nullptr || store->mdt->map == nullptr) {
        return -KPAV_EINVAL;
    }
    // The checkpoint note: where the data ends, with the time.
    UCHAR note[MD_CHECKPOINT_NOTE_BYTES] = {};
    note[0] = LOG_OP_CHECKPOINT;
    // The note's u64 at offset 16 is the time in whole seconds (microseconds / 1000000).
    le_put_u64(note + 16, kpav_get_usecs() / 1000000);
    int rc = append_entry(log, note, sizeof note, nullptr);
    if (rc == 0) {
        // Closing the LEB that holds the note makes the saved metadata begin in a new LEB.
        rc = datalog_advance_and_close(log, log->append_leb);
    }
    if (rc == 0 && store->validity != nullptr) {
        rc = vbm_summary_save(store->validity);
    }
    if (rc == 0) {
        rc = lrbtree_save(store->mdt->map);
    }
    // Stays PAV_NO_LEB unless the header append succeeds and reports where it landed.
    USHORT first = PAV_NO_LEB;
    if (rc == 0) {
        UCHAR header[MD_HEADER_BYTES] = {};
        header[0] = LOG_OP_MD_HEADER;
        le_put_u32(header + 12, MD_VERSION);
        // The header's LEB is the first LEB of the save, the one the end record names.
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
        // Closes the last LEB of blocks, so the end record goes in an LEB of its own.
        rc = datalog_advance_and_close(log, log->append_leb);
    }
    if (rc == 0) {
        // An empty landing left first at PAV_NO_LEB; without a real LEB the end record cannot be
        // built.
        if (first >= log->eb_count) {
            return -KPAV_EIO;
        }
        UCHAR end[MD_END_RECORD_BYTES] = {};
        end[0] = LOG_OP_MD_END;
        le_put_u16(end + 10, first);
        // u16 at 12 is the append LEB after the close, where the end record itself is written; u64
        // at 16 is the first LEB's sequence, which the load checks with datalog_check_sequence.
        le_put_u16(end + 12, log->append_leb);
        le_put_u64(end + 16, log->lebs[first].sequence);
        rc = append_entry(log, end, sizeof end, nullptr);
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The search for the end record

int md_detail::peek_packet(log_file* reader, UCHAR* opcode, ULONG64* address) {
    UCHAR header[PKT_HEADER_SIZE];
    int rc = log_file_copy_out(reader, header, sizeof header);
    if (rc == 0) {
        // Decodes only when the whole header was read; on an error opcode and address are left as
        // they were.
        pkt_header_decode(header, opcode, address);
    }
    return rc;
}

namespace {

bool in_md_region(ULONG64 address) {
    // The metadata region is 0x400 addresses, both ends included.
    return address >= SYS_ADDR_MD_REGION && address <= SYS_ADDR_MD_REGION + 0x3FF;
}

}  // namespace

int checkpoint_find(log_file* reader, log_file_pos* out_position, UCHAR* out_record, int* out_state,
                    UCHAR* out_last_opcode) {
    PAGED_CODE();
    pav_log* log = reader->log;
    int state = MD_CP_NONE;
    UCHAR last = 0;
    log_file_pos remembered{PAV_NO_LEB, 0};
    USHORT leb = log->append_leb;
    // No append LEB or no head: there is nothing to search, and the outputs are not written.
    if (leb == PAV_NO_LEB || log->head_leb == PAV_NO_LEB) {
        return -KPAV_ENOENT;
    }
    int rc = 0;
    // At most eb_count + 1 LEBs are visited, which bounds the walk even if the previous links form
    // a loop.
    for (ULONG moves = 0; moves <= log->eb_count; moves++) {
        log_file_pos start{leb, 0};
        rc = log_file_open(reader, &start, LOG_FILE_FORWARD, 0);
        UCHAR opcode = 0;
        while (rc == 0 && (rc = log_file_next_entry(reader, &opcode)) == 0) {
            log_file_pos where{};
            log_file_where(reader, &where);
            // The reader has crossed into the next LEB; this LEB's entries are done.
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
                    // A metadata-region system packet after the end record or a region note leaves
                    // the state as it is. Any other system packet demotes those two states to
                    // DATA, so an end record followed by an unrelated system packet is not loaded;
                    // after other states it sets SYSTEM.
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
                    // The closing index of the LEB leaves the record it follows the last one: the
                    // format closes its LEB after its final entry.
                    if (state == MD_CP_END) {
                        last = LOG_OP_MD_END;
                    } else if (state == MD_CP_REGION) {
                        last = LOG_OP_MD_REGION;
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
                    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 16392, "Unable to read drive metadata (%d).\n",
                                rc);
                }
            }
        }
        // ENOENT only means this LEB has no more entries.
        if (rc == -KPAV_ENOENT) {
            rc = 0;
        }
        // The search stops at the newest LEB that holds any classified entry, at the head, or on
        // an error.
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
    if (rc == 0 && state == MD_CP_END) {
        // The end record is read again from its remembered place into out_record, whose caller
        // provides MD_END_RECORD_BYTES.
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
    // Walks backwards through the previous links, bounded like checkpoint_find.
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
            // The first checkpoint note found in an LEB, reading forward, is the answer.
            if (kind == LOG_OP_CHECKPOINT) {
                *out = where;
                return 0;
            }
            data = data || kind == LOG_OP_DATA;
            rc = log_entry_skip(reader, opcode);
            if (rc == -KPAV_EINVAL) {
                kpav_print(KPAV_CLASS_ERROR, "%s: unknown entry 0x%x seen in log @%u+%llu\n", name_of(store),
                           (unsigned)opcode, (unsigned)where.leb, (unsigned long long)where.byte);
                return rc;
            }
        }
        if (rc != 0 && rc != -KPAV_ENOENT) {
            return rc;
        }
        // An LEB that holds data but no note, or the head, ends the search: a note further back
        // would be older than that data.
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
    // With s below the page size a block takes PAV_PAGE_SIZE / s packets (4096 / 512 = 8); with s
    // at or above it, one.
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
        // Each packet is p bytes: the p - s bytes before the data are passed over, up to one page
        // of data is copied to the page at i * s, then s bytes are passed over.
        if (rc == 0) rc = log_file_skip(reader, p - s);
        if (rc == 0) rc = log_file_copy_out(reader, page + (ULONG64)i * s, s < PAV_PAGE_SIZE ? s : PAV_PAGE_SIZE);
        if (rc == 0) rc = log_file_skip(reader, s);
    }
    (void)opcode;
    // Drops the reference mblk_get took, on success and on failure alike.
    mblk_put(log, block);
    return rc;
}

// The walk of the saved metadata from its first LEB to the end of the log.
int load_walk(md_store* store, log_file* reader, USHORT first) {
    log_file_pos at{first, 0};
    // Unlike the search, this reader is opened without a limit, so it runs across LEBs to the end
    // of the log.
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
            // A block before any header cannot be checked against the version.
            if (!version_seen) {
                return -KPAV_EINVAL;
            }
            rc = load_block(store, reader, opcode);
            if (rc != 0) {
                return -KPAV_EINVAL;
            }
            // load_block has already moved the reader past the block's packets, so the entry skip
            // below is bypassed.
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
        // A walk that met no header read no save.
        rc = -KPAV_EINVAL;  // no header: not a metadata save
    }
    // judge_walk also sets the power-cut flag when the reader's last opcode was 0xF3; every
    // failure reaches the caller as EINVAL.
    rc = judge_walk(store, rc, (UCHAR)reader->last_opcode);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Metadata scan log returned error %d\n", name_of(store), rc);
        return -KPAV_EINVAL;
    }
    return 0;
}

int metadata_load_from_end_record(md_store* store, log_file* reader, const UCHAR* record, USHORT end_leb) {
    PAGED_CODE();
    pav_log* log = store->log;
    // The record's first LEB and that LEB's sequence; the sequence check refuses a record whose
    // first LEB has been reused since the save.
    USHORT first = le_get_u16(record + 10);
    ULONG64 sequence = le_get_u64(record + 16);
    if (first >= log->eb_count) {
        return -KPAV_EINVAL;
    }
    int rc = datalog_check_sequence(log, first, end_leb, sequence);
    if (rc != 0) {
        return rc;
    }
    // The card must move from attaching to loading; a zero result from the state change stops the
    // load.
    if (store->dev_state != nullptr && kpav_state_change(store->dev_state, MD_DEV_LOADING, 1, MD_DEV_ATTACHING) == 0) {
        return -KPAV_EINVAL;
    }
    kpav_state_change(&log->state, PAV_LOG_SCANNING, 0);
    kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Found metadata in EBs %d-%d, loading...\n", name_of(store), (int)first,
               (int)end_leb);
    rc = load_walk(store, reader, first);
    if (rc != 0) {
        return rc;
    }
    // The map and the validity summaries are rebuilt from the blocks load_walk placed in the
    // cache.
    rc = lrbtree_load(store->mdt->map);
    if (rc == 0 && store->validity != nullptr) {
        rc = vbm_summary_load(store->validity);
    }
    return rc;
}

// An empty forward map in place of one a failed load left. The blocks the load read go, but for
// the validity bitmap's leaves, which the bitmap holds (the rescan clears them).
int fresh_map(md_store* store) {
    PAGED_CODE();
    mdt_context* mdt = store->mdt;
    // The new map keeps the old one's sector count and sector space.
    const ULONG64 sectors = lrbtree_sector_count(mdt->map);
    lrbtree_destroy(&mdt->map);
    // Runs between the destroy and the create, so the blocks the failed load read are released
    // before the new map exists.
    mblk_release_unused(store->log);
    int rc = lrbtree_create(&mdt->map, store->log, sectors, mdt->sector_space);
    if (rc != 0) {
        return rc;
    }
    // The new map gets back the invalidate hook that mdt relies on.
    lrbtree_set_invalidate(mdt->map, mdt_invalidate, mdt);
    return 0;
}

// Every LEB's peak starts at least at the valid count the load or the rescan left: a rescan
// knows no earlier peak, and the log's figures count the dead packets as peak - valid.
void raise_peaks(pav_log* log) {
    for (ULONG leb = log->first_leb;
         log->counters != nullptr && leb < (ULONG)log->first_leb + log->leb_count && leb < log->eb_count; leb++) {
        leb_counters* c = &log->counters[leb];
        LONG valid = ReadNoFence(&c->valid);
        if (valid > 0 && (ULONG)valid > c->peak) {
            c->peak = (ULONG)valid;
        }
    }
}

}  // namespace

int metadata_load(md_store* store, ULONG flags) {
    PAGED_CODE();
    pav_log* log = store->log;
    store->rescanned = 0;
    store->lebs_scanned = 0;
    store->lebs_by_index = store->lebs_walked = 0;
    log_file* reader = nullptr;
    // Freed, with the reader destroyed, on every path past this allocation.
    UCHAR* record = (UCHAR*)kpav_zalloc(MD_END_RECORD_BYTES, KPAV_TAG_MAL);
    if (record == nullptr || log_file_create(&reader, log) != 0) {
        kpav_free_if(record, KPAV_TAG_MAL);
        return -KPAV_ENOMEM;
    }
    if (log->store == nullptr) {
        // The log's notes find their validity in this table's bitmap from here on.
        datalog_set_store(log, &mdt_store_ops, store->mdt);
    }
    log_file_pos position{PAV_NO_LEB, 0};
    int state = MD_CP_NONE;
    UCHAR last = 0;
    // With no head there is no log to search, and found stays ENOENT.
    int found = log->head_leb == PAV_NO_LEB ? -KPAV_ENOENT : checkpoint_find(reader, &position, record, &state, &last);
    int rc = 0;
    bool loaded = false;
    // A clean load needs an end record, no forced rescan and no corrupt LEB left by validation.
    if ((flags & MD_LOAD_FORCE_RESCAN) == 0 && found == 0 && state == MD_CP_END && store->cleb_count == 0) {
        rc = metadata_load_from_end_record(store, reader, record, position.leb);
        if (rc == 0) {
            store->attach_flags |= MD_ATTACH_CLEAN;
            loaded = true;
            rc = persistent_trim_replay(store);
        } else {
            // A failed load leaves a partial map: it is replaced with an empty one, and with rc 0
            // the rescan below runs.
            rc = fresh_map(store);
        }
    }
    if (!loaded && rc == 0) {
        // NO_RESCAN turns down a rescan with EAGAIN, except when the search ended on a
        // metadata-region note (a fresh format).
        if (last != LOG_OP_MD_REGION && (flags & MD_LOAD_NO_RESCAN) != 0) {
            rc = -KPAV_EAGAIN;
        } else if (store->dev_state != nullptr &&
                   kpav_state_change(store->dev_state, MD_DEV_RESCANNING, 2, MD_DEV_ATTACHING, MD_DEV_LOADING) == 0) {
            rc = -KPAV_EINVAL;
        } else {
            // When the log ended in metadata that was not loaded, a checkpoint note must be found
            // from the append LEB backwards before the rescan may run.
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
    if (rc == 0) {
        // Runs after a clean load or a rescan alike.
        raise_peaks(log);
    }
    log_file_destroy(reader);
    kpav_free_if(record, KPAV_TAG_MAL);
    return rc;
}
