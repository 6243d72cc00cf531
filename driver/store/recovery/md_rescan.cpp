// The rescan of a data log at attach, when no saved metadata can be loaded. In order:
// - the LEB the log ends in is walked entry by entry: the c-LEB its last one-packet note names,
//   and the trailing packets still marked open-atomic (followed back into the LEBs before it);
//   such a run of a torn atomic write is hidden by a discard note of its own;
// - the c-LEB: a block whose erase or opening the stop cut short (final_mgmt_scan);
// - pass 1 through each LEB's index: the discard notes of earlier recoveries applied, and, with
//   persistent trim, the bitmap records entered into the forward map, so that each LEB's saved
//   bitmap is found (the persistent-trim replay);
// - pass 2: every data packet entered into the forward map (directly, or through the reverse map
//   or the reverse sort), less what an LEB's saved bitmap shows was no longer valid; the trim
//   notes cut what was written before them; the EB notes give erased blocks their wear back; the
//   c-LEB notes restore the c-LEB; the discard notes that still hide packets stay valid.
#include <cstring>

#include "driver/store/recovery/md_load_internal.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/store/ebmap/vbmap.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/log_file.h"
#include "driver/store/log/log_scan.h"
#include "driver/store/log/mgmt.h"
#include "driver/store/log/nvdata.h"
#include "driver/store/log/validation.h"
#include "driver/store/map/lrbtree.h"
#include "driver/store/map/mdt.h"
#include "driver/store/map/mdt_store.h"
#include "driver/store/map/rmap.h"
#include "driver/store/map/rsort.h"

using namespace md_detail;

namespace {

constexpr ULONG DISCARD_NOTE_BYTES = 64;

struct log_spot {
    USHORT leb;
    ULONG packet;
};

struct rescan_state {
    md_store* store;
    bool recording;        // pass 2; pass 1 applies discard notes and enters bitmap records
    bool bitmap_records;   // pass 1 enters the bitmap records' range (persistent trim)
    bool bitmaps_indexed;  // each LEB's saved bitmap is known: pass 2 keeps what it shows valid
    ULONG64 oldest;        // trims written before every LEB's bitmap need no replay
    rmap_tree* rmap;
    rsort_ctx* rsort;
    // The trailing run of packets marked open-atomic (none while `members` is 0), and whether
    // nothing ends it before the start of the LEB it begins in.
    log_spot run_first;
    log_spot run_last;
    ULONG members;
    bool run_open;
    // The c-LEB the last one-packet note of the final LEB names (PAV_NO_LEB: none).
    USHORT candidate;
    // What the final LEB holds, for the NV record's written figures: its data packets, those of
    // them in the trailing run of a torn atomic write (never completed), and the bytes of its
    // entries.
    ULONG64 final_data;
    ULONG64 final_run_data;
    ULONG64 final_bytes;
    // The saved bitmap of `bitmap_leb` (PAV_NO_LEB: none read yet); `bitmap_valid` false: the LEB
    // has none, every packet counts valid.
    USHORT bitmap_leb;
    bool bitmap_valid;
    ULONG64 bitmap_position;
    UCHAR* bitmap;
    // The last opcode of the last LEB walked entry by entry.
    USHORT walked_leb;
    UCHAR walked_opcode;
    USHORT last_leb_counted;
    UCHAR* packet;  // one packet: a walked note's bytes
};

ULONG packet_of(const pav_log* log, ULONG64 byte) {
    const log_geometry& g = log->geometry;
    return byte > g.head_reserve ? (ULONG)((byte - g.head_reserve) / g.packet_size) : 0;
}

bool in_bitmap_records(ULONG64 address) {
    return address >= SYS_ADDR_DATA_B && address <= SYS_ADDR_DATA_B_END;
}

void count_leb(rescan_state* s, USHORT leb) {
    if (leb != s->last_leb_counted) {
        s->last_leb_counted = leb;
        s->store->lebs_scanned++;
        InterlockedIncrement(&s->store->log->scan_done);
    }
}

// ---------------------------------------------------------------------------------------------
// The trailing run of a torn atomic write

enum run_kind { RUN_PASS, RUN_MEMBER, RUN_STOP };

// What a packet slot (or an entry) is to the trailing run: a packet marked open-atomic belongs to
// it; padding and erased slots, the metadata region's notes and the closing record of a full
// block are passed over; anything else (a finished packet, a discard note, a metadata entry) ends
// it. A chain whose packets filled its LEB is followed there by the block's last index record,
// filler and closing record, written as the append point moved on: the rest of the chain went
// to the next LEB, and when the power took all of that the full LEB still ends the log.
run_kind run_kind_of(UCHAR opcode, ULONG64 address) {
    UCHAR kind = log_opcode_fold(opcode);
    switch (kind) {
        case LOG_OP_EB_CLOSE:
        case LOG_OP_PAD_F3:
        case LOG_OP_PAD_F7:
        case LOG_OP_SPACE_FA:
        case LOG_OP_EMPTY:
            return RUN_PASS;
        case LOG_OP_DATA:
            return (opcode & LOG_OPEN_ATOMIC) != 0 ? RUN_MEMBER : RUN_STOP;
        case LOG_OP_SYSTEM: {
            sys_addr_kind system = sys_addr_classify(address);
            if (system == SYS_KIND_MD_REGION) {
                return RUN_PASS;
            }
            return system != SYS_KIND_DISCARD_NOTE && (opcode & LOG_OPEN_ATOMIC) != 0 ? RUN_MEMBER : RUN_STOP;
        }
        default:
            return RUN_STOP;
    }
}

// Forward through the final LEB: the run so far ends, or grows by this packet.
void run_forward(rescan_state* s, USHORT leb, ULONG packet, run_kind kind) {
    if (kind == RUN_STOP) {
        s->members = 0;
        s->run_open = false;
    } else if (kind == RUN_MEMBER) {
        if (s->members == 0) {
            s->run_first = {leb, packet};
        }
        s->run_last = {leb, packet};
        s->members++;
    }
}

// Backward from the end of the LEBs before the final one, while the run reaches their ends:
// each packet slot's header, the last first.
int run_backward(md_store* store, rescan_state* s, log_file* reader, USHORT leb) {
    pav_log* log = store->log;
    const ULONG p = log->geometry.packet_size;
    for (ULONG steps = 0; s->run_open && leb != PAV_NO_LEB && leb < log->eb_count && steps < log->eb_count;
         steps++, leb = log->lebs[leb].previous) {
        const ULONG capacity = datalog_leb_capacity(log, leb);
        if (capacity == 0) {
            continue;
        }
        log_file_pos end{leb, log_leb_data_end(log, leb)};
        int rc = log_file_open(reader, &end, LOG_FILE_BACKWARD, 0);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start log scan.\n", name_of(store));
            return rc;
        }
        for (ULONG k = capacity; k-- > 0;) {
            rc = log_file_skip(reader, p);
            UCHAR opcode = 0;
            ULONG64 address = 0;
            if (rc == 0) {
                rc = peek_packet(reader, &opcode, &address);
            }
            if (rc != 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Unable to read packet stream.\n", name_of(store));
                return rc;
            }
            run_kind kind = run_kind_of(opcode, address);
            if (kind == RUN_STOP) {
                s->run_open = false;
                break;
            }
            if (kind == RUN_MEMBER) {
                if (s->members == 0) {
                    s->run_last = {leb, k};
                }
                s->run_first = {leb, k};
                s->members++;
            }
        }
    }
    return 0;
}

// Pass 1's recovery: the trailing run found, a discard note of its own built for it (left in the
// log record for the append point to write once it is open) and applied.
int atomic_recovery_scan(md_store* store, rescan_state* s, log_file* reader) {
    PAGED_CODE();
    pav_log* log = store->log;
    int rc = run_backward(store, s, reader, log->lebs[log->append_leb].previous);
    if (rc != 0 || s->members == 0) {
        return rc;
    }
    rc = atomic_discard_note_build(log, s->run_first.leb, s->run_first.packet, s->run_last.leb, s->run_last.packet);
    if (rc == 0) {
        rc = atomic_discard_note_apply(log, (const atomic_note*)log->discard_note, log->discard_note_bytes);
    }
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to copy packet stream.\n", name_of(store));
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The final LEB and its c-LEB

// The LEB the log ends in, entry by entry from its head reserve: the run's packets and the c-LEB
// its one-packet notes name (the last one wins).
int walk_final_leb(md_store* store, rescan_state* s, log_file* reader) {
    PAGED_CODE();
    pav_log* log = store->log;
    const USHORT leb = log->append_leb;
    log_file_pos start{leb, 0};
    int rc = log_file_open(reader, &start, LOG_FILE_FORWARD, 0);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start log scan.\n", name_of(store));
        return rc;
    }
    UCHAR opcode = 0;
    while ((rc = log_file_next_entry(reader, &opcode)) == 0) {
        log_file_pos before{};
        log_file_where(reader, &before);
        if (before.leb != leb) {
            break;
        }
        // The reader folds the classes; the packet's own opcode carries the open-atomic bit.
        UCHAR kind = log_opcode_fold(opcode);
        UCHAR raw = opcode;
        ULONG64 address = 0;
        if (kind == LOG_OP_DATA || kind == LOG_OP_SYSTEM) {
            rc = peek_packet(reader, &raw, &address);
            if (rc == 0 && kind == LOG_OP_SYSTEM && sys_addr_classify(address) == SYS_KIND_ONE_PACKET_NOTE) {
                rc = log_file_copy_out(reader, s->packet, CLEB_NOTE_BYTES);
                USHORT named = PAV_NO_LEB;
                s->candidate = rc == 0 && cleb_note_decode(s->packet, CLEB_NOTE_BYTES, &named) ? named : PAV_NO_LEB;
            }
        }
        if (rc == 0) {
            run_kind run = run_kind_of(raw, address);
            run_forward(s, leb, packet_of(log, before.byte), run);
            if (kind == LOG_OP_DATA) {
                s->final_data++;
                s->final_run_data = run == RUN_MEMBER ? s->final_run_data + 1 : 0;
            } else if (run == RUN_STOP) {
                s->final_run_data = 0;
            }
            ULONG length = LOG_ENTRY_ALIGN;
            log_entry_length(log, opcode, &length);
            rc = log_entry_skip(reader, opcode);
            log_file_pos after{};
            log_file_where(reader, &after);
            // The bytes the entry took: to where the skip left the reader (a filler reaches the
            // next packet slot), or its length when that lies in another LEB.
            if (rc == 0 && after.leb == leb && after.byte > before.byte) {
                length = (ULONG)(after.byte - before.byte);
            }
            if (kind != LOG_OP_EMPTY) {
                s->final_bytes += length;
            }
        }
        if (rc != 0 && rc != -KPAV_ENOENT) {
            log_file_pos after{};
            log_file_where(reader, &after);
            kpav_print(KPAV_CLASS_ERROR, "%s: failed to advance offset: opcode: %d addr: %u+%llu logf addr: %u+%llu\n",
                       name_of(store), (int)opcode, (unsigned)before.leb, (unsigned long long)before.byte,
                       (unsigned)after.leb, (unsigned long long)after.byte);
            break;
        }
    }
    if (rc == -KPAV_ENOENT) {
        return 0;
    }
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to get drive metadata (%d)\n", name_of(store), rc);
        return -KPAV_EIO;
    }
    return 0;
}

// The c-LEB: a block the final LEB's last one-packet note names (this log's management headers
// name none). A closed one stays in the chain, its data replayed, its saved bitmap given up; a
// corrupt one is counted already; any other but a retired one becomes corrupt and counts (two
// are more than a stop can leave). Without a candidate the count must be 0.
int final_mgmt_scan(md_store* store, rescan_state* s) {
    PAGED_CODE();
    pav_log* log = store->log;
    nand_dev* channel = log->channel;
    auto* buffer = (UCHAR*)kpav_alloc(mgmt_read_buffer_size(channel), KPAV_TAG_VML);
    if (buffer == nullptr) {
        return -KPAV_ENOMEM;
    }
    UCHAR opcode = LOG_OP_EMPTY;
    int rc = mgmt_record_read(channel, buffer, log->append_leb, &opcode, false);
    kpav_free(buffer, KPAV_TAG_VML);
    if (rc != 0 || opcode != MGMT_OPCODE) {
        rc = rc != 0 ? rc : -KPAV_EIO;
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to read final management information - EBO (%d).\n", name_of(store),
                   rc);
        return rc;
    }
    const USHORT c = s->candidate;
    if (c == PAV_NO_LEB || c >= log->eb_count) {
        if (store->cleb_count != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Too many corrupt ebs\n", name_of(store));
            return -KPAV_EIO;
        }
        return 0;
    }
    ULONG state = log->lebs[c].func.value;
    if (state == PAV_LEB_FUNC_CLOSED) {
        if (store->validity != nullptr && store->validity->tracking) {
            vbm_invalidate(store->validity, c);
        }
        return 0;
    }
    if (state == PAV_LEB_FUNC_CORRUPT || state == PAV_LEB_FUNC_RETIRED) {
        return 0;
    }
    if (++store->cleb_count > 1) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Too many corrupt ebs\n", name_of(store));
        return -KPAV_EIO;
    }
    kpav_state_change(&log->lebs[c].func, PAV_LEB_FUNC_CORRUPT, 0);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pass 2's replay

// The saved bitmap of `leb`, when the attach index load found one (read once per LEB).
void bitmap_for(rescan_state* s, USHORT leb) {
    if (s->bitmap_leb == leb) {
        return;
    }
    s->bitmap_leb = leb;
    s->bitmap_valid = false;
    const leb_record& record = s->store->log->lebs[leb];
    if (!s->bitmaps_indexed || s->bitmap == nullptr || record.tracked_leb == PAV_NO_LEB) {
        return;
    }
    // A record that cannot be read whole, or is not the LEB's, is not used: every packet counts.
    s->bitmap_valid = vbm_record_read(s->store->validity, leb, record.tracked, s->bitmap, &s->bitmap_position) == 0;
}

// Whether packet `packet` of `leb` held live data when the LEB's bitmap was saved; a packet
// written after that (the record's position lies before it) is live.
bool packet_live(rescan_state* s, USHORT leb, ULONG packet) {
    bitmap_for(s, leb);
    if (!s->bitmap_valid) {
        return true;
    }
    ULONG64 position = s->store->log->lebs[leb].sequence << 24 | packet;
    return position >= s->bitmap_position || vbm_record_test(s->store->validity, s->bitmap, packet);
}

int record_run(rescan_state* s, USHORT leb, ULONG packet, ULONG64 address, ULONG count) {
    md_store* store = s->store;
    if (s->recording) {
        count_leb(s, leb);
    }
    if (address < LOG_FIRST_SYSTEM_ADDR && s->rmap != nullptr) {
        int rc = rmap_set_range(s->rmap, address, count, leb, packet);
        if (rc != -KPAV_ENOSPC) {
            return rc;
        }
        // A sector beyond the device: the direct path reports it.
    }
    if (address < LOG_FIRST_SYSTEM_ADDR && s->rsort != nullptr) {
        lrbtree_range range = {address, count};
        return rsort_add(s->rsort, &range, false, leb, packet);
    }
    pav_addr_block placement{};
    placement.count = 1;
    placement.vectors[0] = {leb, packet};
    placement.packet_counts[0] = count;
    lrbtree_range range = {address, count};
    return mdt_record_sectors(store->mdt, MDT_REPLAY | MDT_NO_PARTITION_ACCOUNTING, &placement, nullptr, &range);
}

// A run of data packets (or of the data-like system ranges): the bitmap records in pass 1 (with
// persistent trim), the rest in pass 2, each piece that was live.
int replay_data_run(rescan_state* s, USHORT leb, ULONG packet, ULONG64 address, ULONG count) {
    const bool records = in_bitmap_records(address);
    if (!s->recording) {
        return records && s->bitmap_records ? record_run(s, leb, packet, address, count) : 0;
    }
    if (records) {
        return 0;
    }
    ULONG done = 0;
    while (done < count) {
        while (done < count && !packet_live(s, leb, packet + done)) {
            done++;
        }
        ULONG live = done;
        while (live < count && packet_live(s, leb, packet + live)) {
            live++;
        }
        if (live > done) {
            int rc = record_run(s, leb, packet + done, address + done, live - done);
            if (rc != 0) {
                return rc;
            }
        }
        done = live;
    }
    return 0;
}

// An EB note: the block's newest note; an erased block takes its wear back from it.
int replay_eb_note(rescan_state* s, USHORT leb, ULONG packet, const eb_note* note) {
    md_store* store = s->store;
    pav_log* log = store->log;
    if (!packet_live(s, leb, packet)) {
        return 0;
    }
    count_leb(s, leb);
    UCHAR opcode = 0;
    ULONG64 address = 0;
    pkt_header_decode(note->header, &opcode, &address);
    ULONG64 eb = address - SYS_ADDR_EB_NOTE;
    if (eb >= log->eb_count) {
        kpav_print(KPAV_CLASS_ERROR, "%s: EB note for EB %llu of %u at %u+%u\n", name_of(store),
                   (unsigned long long)eb, (unsigned)log->eb_count, (unsigned)leb, (unsigned)packet);
        return -KPAV_EINVAL;
    }
    leb_digest_set(log, (USHORT)eb, leb, packet);
    ULONG state = log->lebs[eb].func.value;
    switch (state) {
        case PAV_LEB_FUNC_ERASED:
            return eb_note_apply(log->channel, note, store->read_only == 0);
        case PAV_LEB_FUNC_CLOSED:
        case PAV_LEB_FUNC_CORRUPT:
        case PAV_LEB_FUNC_RETIRED:
            return 0;
        default:
            kpav_print(KPAV_CLASS_ERROR, "%s: Strange state %s for EB on reading EB note\n", name_of(store),
                       pav_leb_func_name(state));
            return 0;
    }
}

// A note's own packet, which the groomer reads only while it is marked valid.
void mark_note_live(md_store* store, USHORT leb, ULONG packet) {
    pav_addr_block placement{};
    placement.count = 1;
    placement.vectors[0] = {leb, packet};
    placement.packet_counts[0] = 1;
    mdt_mark_valid(store->mdt, &placement);
}

// A trim note: each entry cuts the sectors of its range written before its position (the note's
// own unless the entry carries an earlier one); an entry older than every LEB's saved bitmap is
// shown by the bitmaps already. When an entry applied, the note's packet is live.
int replay_trim_note(rescan_state* s, USHORT leb, ULONG packet, const UCHAR* note, ULONG bytes) {
    md_store* store = s->store;
    pav_log* log = store->log;
    ULONG entries = 0;
    if (leb_list_note_count(note, bytes, &entries) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Trim note at %u+%u has room for fewer entries than it counts.\n",
                   name_of(store), (unsigned)leb, (unsigned)packet);
        return -KPAV_EINVAL;
    }
    count_leb(s, leb);
    const ULONG64 own = log->lebs[leb].sequence << 24 | packet;
    const ULONG64 sectors = lrbtree_sector_count(store->mdt->map);
    bool applied = false;
    for (ULONG i = 0; i < entries; i++) {
        leb_list_entry entry;
        leb_list_note_entry(note, i, &entry);
        ULONG64 position = entry.position != 0 ? entry.position : own;
        // A note carried forward keeps the position it was written at, never a later one: an
        // entry that names one would cut what was written after the note.
        if (position > own || (s->bitmaps_indexed && position < s->oldest) || entry.start >= sectors ||
            entry.count == 0) {
            continue;
        }
        lrbtree_range range = {entry.start, entry.count < sectors - entry.start ? entry.count : sectors - entry.start};
        int rc = 0;
        if (s->rmap != nullptr) {
            rmap_trim_range(s->rmap, &range, position);
        } else if (s->rsort != nullptr) {
            rc = rsort_add_at_log_position(s->rsort, &range, position);
        } else {
            LONG64 out = 0;
            rc = mdt_trim(store->mdt, MDT_NO_PARTITION_ACCOUNTING, nullptr, &range, position, &out);
        }
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Failed to remove trimmed sectors (%d).\n", name_of(store), rc);
            return rc;
        }
        applied = true;
    }
    if (applied) {
        mark_note_live(store, leb, packet);
    }
    return 0;
}

// A discard note, applied in pass 1: its packet is live while an LEB it names still holds the
// packets it hides, as when the attach wrote it, so that the groomer carries it until then.
int replay_discard_note(rescan_state* s, USHORT leb, ULONG packet, const UCHAR* note, ULONG bytes) {
    if (atomic_discard_note_live(s->store->log, (const atomic_note*)note, bytes, PAV_NO_LEB)) {
        count_leb(s, leb);
        mark_note_live(s->store, leb, packet);
    }
    return 0;
}

// A c-LEB note: the corrupt block it names is erased again before use, and counts no more.
int replay_cleb_note(rescan_state* s, USHORT leb, const UCHAR* note, ULONG bytes) {
    md_store* store = s->store;
    pav_log* log = store->log;
    USHORT c = PAV_NO_LEB;
    if (!cleb_note_decode(note, bytes, &c) || c >= log->eb_count || c < log->first_leb ||
        c >= (ULONG)log->first_leb + log->leb_count || log->lebs[c].func.value != PAV_LEB_FUNC_CORRUPT) {
        return 0;
    }
    count_leb(s, leb);
    eb_info* info = ebinfo_get(log->channel, c);
    if (info != nullptr && info->condition != EB_COND_BLANK && info->condition < EB_COND_ERASE_FIRST) {
        info->condition = EB_COND_ERASE_FIRST;
    }
    kpav_state_change(&log->lebs[c].func, PAV_LEB_FUNC_ERASED, 0);
    if (store->cleb_count > 0) {
        store->cleb_count--;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The scan's callbacks

rescan_state* state_of(log_scan* scan) {
    return (rescan_state*)scan->owner;
}

int scan_data(log_scan* scan, USHORT leb, ULONG packet, ULONG64 address, ULONG count) {
    return replay_data_run(state_of(scan), leb, packet, address, count);
}

int scan_eb_note(log_scan* scan, USHORT leb, const eb_note* note) {
    rescan_state* s = state_of(scan);
    return s->recording ? replay_eb_note(s, leb, scan->note_packet, note) : 0;
}

int scan_discard_note(log_scan* scan, USHORT leb, const UCHAR* note, ULONG bytes) {
    rescan_state* s = state_of(scan);
    return s->recording ? replay_discard_note(s, leb, scan->note_packet, note, bytes)
                        : atomic_discard_note_apply(scan->log, (const atomic_note*)note, bytes);
}

int scan_trim_note(log_scan* scan, USHORT leb, const UCHAR* note, ULONG bytes) {
    rescan_state* s = state_of(scan);
    return s->recording ? replay_trim_note(s, leb, scan->note_packet, note, bytes) : 0;
}

int scan_cleb_note(log_scan* scan, USHORT leb, const UCHAR* note, ULONG bytes) {
    rescan_state* s = state_of(scan);
    return s->recording ? replay_cleb_note(s, leb, note, bytes) : 0;
}

// An LEB without a usable index (the one open at the stop): its entries one by one, the packets
// of its discard range left out, runs of data packets joined.
struct pending_run {
    ULONG packet;
    ULONG64 address;
    ULONG count;
};

int flush_run(rescan_state* s, USHORT leb, pending_run* run) {
    int rc = run->count != 0 ? replay_data_run(s, leb, run->packet, run->address, run->count) : 0;
    run->count = 0;
    return rc;
}

int walk_packet(log_scan* scan, log_file* reader, USHORT leb, ULONG packet, UCHAR opcode, pending_run* run) {
    rescan_state* s = state_of(scan);
    pav_log* log = scan->log;
    UCHAR raw = 0;
    ULONG64 address = 0;
    int rc = peek_packet(reader, &raw, &address);
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Error reading packet stream (%d)\n", name_of(s->store), rc);
        return rc;
    }
    UCHAR kind = log_opcode_fold(opcode);
    sys_addr_kind system = kind == LOG_OP_SYSTEM ? sys_addr_classify(address) : SYS_KIND_OTHER;
    if (kind == LOG_OP_DATA || system == SYS_KIND_DATA) {
        if (run->count != 0 && run->packet + run->count == packet && run->address + run->count == address) {
            run->count++;
            return 0;
        }
        rc = flush_run(s, leb, run);
        *run = {packet, address, 1};
        return rc;
    }
    rc = flush_run(s, leb, run);
    ULONG bytes = 0;
    switch (system) {
        case SYS_KIND_EB_NOTE:
            bytes = sizeof(eb_note);
            break;
        case SYS_KIND_DISCARD_NOTE:
            bytes = DISCARD_NOTE_BYTES;
            break;
        case SYS_KIND_LEB_LIST_NOTE:
        case SYS_KIND_ONE_PACKET_NOTE:
            bytes = log->geometry.packet_size;
            break;
        default:
            return rc;
    }
    if (rc == 0) {
        rc = log_file_copy_out(reader, s->packet, bytes);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Error reading packet stream (%d).\n", name_of(s->store), rc);
        }
    }
    if (rc == 0) {
        scan->note_packet = packet;
        switch (system) {
            case SYS_KIND_EB_NOTE:
                rc = scan_eb_note(scan, leb, (const eb_note*)s->packet);
                break;
            case SYS_KIND_DISCARD_NOTE:
                rc = scan_discard_note(scan, leb, s->packet, bytes);
                break;
            case SYS_KIND_LEB_LIST_NOTE:
                rc = scan_trim_note(scan, leb, s->packet, bytes);
                break;
            default:
                rc = scan_cleb_note(scan, leb, s->packet, bytes);
                break;
        }
    }
    return rc;
}

// Ends a walk with the reader's dump: an entry the walk cannot step over.
int abort_walk(md_store* store, log_file* reader, const char* format, UCHAR opcode, const log_file_pos& where) {
    kpav_print(KPAV_CLASS_ERROR, format, name_of(store), (int)opcode, (unsigned)where.leb,
               (unsigned long long)where.byte);
    log_file_dump(reader);
    reader->error_count++;
    return -KPAV_EINVAL;
}

int scan_walk(log_scan* scan, log_file* reader, USHORT leb) {
    rescan_state* s = state_of(scan);
    pav_log* log = scan->log;
    const leb_record& record = log->lebs[leb];
    pending_run run{};
    UCHAR opcode = 0;
    int rc;
    while ((rc = log_file_next_entry(reader, &opcode)) == 0) {
        log_file_pos where{};
        log_file_where(reader, &where);
        if (where.leb != leb) {
            break;
        }
        UCHAR kind = log_opcode_fold(opcode);
        ULONG length = 0;
        if (kind == LOG_OP_EB_OPENER) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Found EB opener at wrong offset: %u+%llu\n", name_of(s->store),
                       (unsigned)where.leb, (unsigned long long)where.byte);
            return -KPAV_EINVAL;
        }
        if (kind == LOG_OP_SPACE_FA) {
            return abort_walk(s->store, reader, "%s: Space opcode %d @ %u:%llu found - abort scan.\n", opcode, where);
        }
        if (log_entry_length(log, opcode, &length) != 0) {
            return abort_walk(s->store, reader, "%s: Unknown opcode %d @ %u:%llu found - abort scan.\n", opcode,
                              where);
        }
        if (kind == LOG_OP_DATA || kind == LOG_OP_SYSTEM) {
            ULONG packet = packet_of(log, where.byte);
            if (packet < record.discard_start || packet >= record.discard_end) {
                rc = walk_packet(scan, reader, leb, packet, opcode, &run);
            }
        } else {
            rc = flush_run(s, leb, &run);
        }
        if (rc == 0) {
            rc = log_entry_skip(reader, opcode);
        }
        if (rc != 0) {
            break;
        }
    }
    int flushed = flush_run(s, leb, &run);
    if (rc == -KPAV_ENOENT || rc == 0) {
        s->walked_leb = leb;
        s->walked_opcode = (UCHAR)reader->last_opcode;
        return flushed;
    }
    return rc;
}

const log_scan_ops rescan_ops = {
    .data_packets = scan_data,
    .eb_note = scan_eb_note,
    .discard_note = scan_discard_note,
    .leb_list_note = scan_trim_note,
    .system_note = scan_cleb_note,
    .rebuild_run = nullptr,
    .walk_leb = scan_walk,
};

// ---------------------------------------------------------------------------------------------
// The rebuild's collector

void rebuild_setup(md_store* store, rescan_state* s, bool fresh) {
    PAGED_CODE();
    pav_log* log = store->log;
    store->rebuild_mode = MD_REBUILD_DIRECT;
    if (fresh) {
        return;
    }
    const ULONG64 capacity = lrbtree_sector_count(store->mdt->map);
    const bool sparse = log->format.sparse != 0;
    if (store->rmap_limit_mib != 0 && capacity * 4 / (1ull << 20) + 1 < store->rmap_limit_mib && !sparse &&
        log->last_addr < 0xFFFFFFFFull && capacity + 2 < 0xFFFFFFFFull) {
        if (rmap_create(&s->rmap, capacity, log) == 0) {
            store->rebuild_mode = MD_REBUILD_RMAP;
            return;
        }
    }
    const ULONG64 budget = (ULONG64)store->rsort_limit_mib * 32768;
    if (store->rsort_limit_mib != 0 && budget >= (capacity < 0xA00000 ? capacity : 0xA00000) && !sparse &&
        log->last_addr < (1ull << 40) - 1) {
        int rc = rsort_create(&s->rsort, budget, log, lrbtree_sector_shards(store->mdt->map));
        if (rc == 0) {
            store->rebuild_mode = MD_REBUILD_RSORT;
        } else {
            kpav_print(KPAV_CLASS_ERROR, "%s: Failed to setup rsort %d\n", name_of(store), rc);
        }
    }
}

int rebuild_finish(md_store* store, rescan_state* s) {
    PAGED_CODE();
    lrbtree_validity validity = {store->mdt->validity, store->mdt->bits_per_leb};
    int rc = 0;
    if (s->rmap != nullptr) {
        rc = rmap_build_forward_map(store->mdt->map, s->rmap, &validity);
        rmap_destroy(&s->rmap);
    } else if (s->rsort != nullptr) {
        rc = rsort_build_forward_map(store->mdt->map, s->rsort, &validity);
        rsort_destroy(&s->rsort);
    }
    return rc;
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

// The oldest position any LEB of the chain's bitmap was saved at (an LEB without one: its start).
ULONG64 oldest_bitmap_position(const pav_log* log) {
    ULONG64 oldest = ~0ull;
    ULONG steps = 0;
    for (USHORT leb = log->head_leb; leb != PAV_NO_LEB && leb < log->eb_count && steps < log->eb_count;
         leb = log->lebs[leb].next, steps++) {
        const leb_record& record = log->lebs[leb];
        ULONG64 position = record.tracked_leb != PAV_NO_LEB ? record.first_position : record.sequence << 24;
        oldest = position < oldest ? position : oldest;
    }
    return oldest == ~0ull ? 0 : oldest;
}

// The passes once the map is empty and the log is loading.
int rescan_passes(md_store* store, rescan_state* s, log_scan* scan, bool fresh) {
    pav_log* log = store->log;
    // The final LEB: its c-LEB and the trailing run of a torn atomic write.
    int rc = walk_final_leb(store, s, scan->reader);
    if (rc == 0) {
        rc = atomic_recovery_scan(store, s, scan->reader);
    }
    if (rc != 0) {
        kpav_syslog(KPAV_LEVEL_WARNING, KPAV_DRIVER_COMPONENT, 0, "Unable to determine if atomic writes need recovery.\n");
        return rc;
    }
    rc = final_mgmt_scan(store, s);
    if (rc != 0) {
        return rc;
    }
    // What the passes read follows the format's fast-rescan level (its capacity mode): at 0 no
    // LEB's index is read, each LEB is walked entry by entry; at 1 both passes read the indexes,
    // unless persistent trim makes pass 2 walk the entries; at 2 pass 1 reads the indexes and
    // pass 2 walks the entries.
    const ULONG level = log->format.capacity_mode;
    // Pass 1. The discard notes are applied whatever the format says: a log holds one only
    // where an atomic write was torn.
    const bool trim = log->format.persistent_trim != 0 && store->validity != nullptr;
    scan->by_entries = level < 1 ? 1 : 0;
    if (level < 1) {
        if (log->format.atomic_writes != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Drive does not support atomic writes\n", name_of(store));
        }
        if (log->format.persistent_trim != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Drive does not support persistent trim\n", name_of(store));
        }
    }
    s->bitmap_records = trim && level >= 1;
    rc = ebi_scan_chain(scan, log->head_leb, PAV_NO_LEB, false);
    if (rc == 0 && s->bitmap_records) {
        rc = persistent_trim_replay(store);
        s->bitmaps_indexed = rc == 0;
        s->oldest = oldest_bitmap_position(log);
    }
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to rebuild metadata - ps (%d).\n", name_of(store), rc);
        return rc;
    }
    // Pass 2.
    rebuild_setup(store, s, fresh);
    s->recording = true;
    s->walked_leb = PAV_NO_LEB;
    scan->by_entries = level == 1 && log->format.persistent_trim == 0 ? 0 : 1;
    rc = ebi_scan_chain(scan, log->head_leb, PAV_NO_LEB, false);
    int built = rebuild_finish(store, s);
    rc = rc != 0 ? rc : built;
    return judge_walk(store, rc, s->walked_leb == log->append_leb ? s->walked_opcode : 0);
}

}  // namespace

int md_detail::persistent_trim_replay(md_store* store) {
    PAGED_CODE();
    if (store->log->format.persistent_trim == 0 || store->validity == nullptr) {
        return 0;
    }
    return vbm_attach_index_load(store->validity, &mdt_vbm_owner_ops, store->mdt, false);
}

int md_detail::judge_walk(md_store* store, int rc, UCHAR last_opcode) {
    PAGED_CODE();
    if (rc == 0 && store->cleb_count != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Too many c-LEBs after scan.\n", name_of(store));
        return -KPAV_EINVAL;
    }
    if (last_opcode == LOG_OP_PAD_F3) {
        InterlockedOr(&store->log->flags, PAV_LOG_FLAG_POWERCUT);
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Powercut detected.\n", name_of(store));
    }
    if (rc != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Scan log failed with error (%d).\n", name_of(store), rc);
    }
    return rc;
}

int md_detail::rescan(md_store* store, ULONG flags, UCHAR last_opcode) {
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
        log->counters[leb].note_address = ~0ull;
        InterlockedExchange(&log->counters[leb].valid, 0);
        log->counters[leb].peak = 0;  // the load raises it to what the rescan counts
    }
    if (store->validity != nullptr && vbmap_clear_all(store->validity) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Creation of empty digest failed.\n", name_of(store));
        return -KPAV_ENOMEM;
    }
    kpav_state_change(&log->state, PAV_LOG_SCANNING, 0);
    store->rescanned = 1;
    if (log->head_leb == PAV_NO_LEB || log->append_leb >= log->eb_count) {
        return 0;
    }
    LONG chain = 0;
    for (USHORT leb = log->head_leb; leb != PAV_NO_LEB && leb < log->eb_count && (ULONG)chain < log->eb_count;
         leb = log->lebs[leb].next) {
        chain++;
    }
    InterlockedExchange(&log->scan_done, 0);
    InterlockedExchange(&log->scan_total, chain);
    rescan_state s{};
    s.store = store;
    s.last_leb_counted = PAV_NO_LEB;
    s.candidate = PAV_NO_LEB;
    s.bitmap_leb = PAV_NO_LEB;
    s.walked_leb = PAV_NO_LEB;
    s.run_open = true;
    log_scan scan{};
    rc = log_scan_init(&scan, log, &rescan_ops, &s);
    s.packet = (UCHAR*)kpav_alloc(log->geometry.packet_size, KPAV_TAG_MAL);
    if (store->validity != nullptr && s.packet != nullptr) {
        s.bitmap = (UCHAR*)kpav_alloc(vbm_record_bytes(store->validity), KPAV_TAG_VML);
    }
    if (rc != 0 || s.packet == nullptr || (store->validity != nullptr && s.bitmap == nullptr)) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start log scan.\n", name_of(store));
        rc = rc != 0 ? rc : -KPAV_ENOMEM;
    } else {
        rc = rescan_passes(store, &s, &scan, fresh);
    }
    store->lebs_by_index = scan.lebs_by_index;
    store->lebs_walked = scan.lebs_walked;
    if (s.rmap != nullptr) rmap_destroy(&s.rmap);
    if (s.rsort != nullptr) rsort_destroy(&s.rsort);
    kpav_free_if(s.bitmap, KPAV_TAG_VML);
    kpav_free_if(s.packet, KPAV_TAG_MAL);
    log_scan_exit(&scan);
    if (rc == 0) {
        // What the final LEB took after the card's record was saved in its opener, whose counts
        // a stop without a save lost (its head reserve holds the opener, programmed after the
        // record was copied into it): the record's written figures take it back.
        nvdata_add_unsaved(log->channel, log->format.format_sequence, log->lebs[log->append_leb].sequence,
                           log->geometry.head_reserve + s.final_bytes, (s.final_data - s.final_run_data) * log->sector_size);
        kpav_print(KPAV_CLASS_NORMAL_TRACED, "%s: Successfully reattached after %s (%u).\n", name_of(store),
                   fresh ? "fresh format" : "unclean shutdown", (unsigned)log->append_leb);
    }
    return rc;
}
