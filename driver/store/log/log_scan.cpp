/*
 * Scans an LEB chain through each erase block's index, with a fallback walk for LEBs whose index
 * cannot be used. ebi_scan_chain follows lebs[].next and loads each LEB's ebi list through
 * eb_scan. ebi_scan_leb sends each listed entry either to rebuild_run or to ebi_entry_clip, which
 * drops the packets of the LEB's discard range and hands the rest to ebi_entry_dispatch. Dispatch
 * picks a callback by folded opcode and, for system entries, by address kind, reading notes into
 * the one shared note buffer. callback_failed, set by from_callback and cleared per LEB, tells a
 * callback's error, which ends the scan, from an index error, which makes the chain walk the LEB
 * through the reader instead.
 */
#include "driver/store/log/log_scan.h"

#include "driver/pipeline/builders.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/eb_scan.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/log_file.h"
#include "driver/store/log/mgmt.h"

namespace {

// EB notes are read at the size of the struct, rounded up to 8 by read_note.
constexpr ULONG eb_note_bytes = sizeof(eb_note);
// A discard note is always read and passed on as 64 bytes.
constexpr ULONG discard_note_bytes = 64;

// Reads `bytes` of the entry at `offset` of `leb` into the scan's note buffer.
int read_note(log_scan* scan, USHORT leb, ULONG64 offset, ULONG bytes) {
    media_address address{};
    address.eb = leb;
    address.offset = offset;
    // The read length is rounded up to a multiple of 8, so 60 bytes read 64; the note buffer is
    // allocated at the packet size rounded the same way, so a full-packet note fits.
    ULONG size = (bytes + 7) & ~7u;
    return media_read_raw(scan->log->channel, &address, scan->note, size, 0, nullptr, nullptr, nullptr);
}

ULONG packet_index(const log_scan* scan, ULONG64 offset) {
    const log_geometry& g = scan->log->geometry;
    // An offset at or inside the head reserve maps to packet 0; past it, whole packets are counted
    // from H. With H = 4096 and P = 512, offset 5120 gives packet 2.
    return offset > g.head_reserve ? (ULONG)((offset - g.head_reserve) / g.packet_size) : 0;
}

bool has_data_callback(const log_scan* scan) {
    return scan->ops != nullptr && scan->ops->data_packets != nullptr;
}

}  // namespace

int log_scan_init(log_scan* scan, pav_log* log, const log_scan_ops* ops, void* owner) {
    PAGED_CODE();
    // Zeroing first means the pointers not yet allocated are null when the failure path calls
    // log_scan_exit.
    RtlZeroMemory(scan, sizeof *scan);
    scan->log = log;
    scan->ops = ops;
    scan->owner = owner;
    scan->note = (UCHAR*)kpav_alloc(((ULONG)log->geometry.packet_size + 7) & ~7u, KPAV_TAG_MAL);
    if (scan->note == nullptr || eb_scan_create(log->channel, &scan->eb_scan) != 0 ||
        log_file_create(&scan->reader, log) != 0) {
        log_scan_exit(scan);
        return -KPAV_ENOMEM;
    }
    return 0;
}

void log_scan_exit(log_scan* scan) {
    PAGED_CODE();
    log_file_destroy(scan->reader);
    eb_scan_free(scan->eb_scan);
    kpav_free_if(scan->note, KPAV_TAG_MAL);
    scan->reader = nullptr;
    scan->eb_scan = nullptr;
    scan->note = nullptr;
}

namespace {

// A callback's result: an error ends the scan (it is not a reason to walk the LEB instead).
int from_callback(log_scan* scan, int rc) {
    if (rc != 0) {
        // ebi_scan_chain reads this flag to tell a callback's error, which ends the scan, from an
        // index error, which makes it walk the LEB.
        scan->callback_failed = 1;
    }
    return rc;
}

}  // namespace

int ebi_entry_dispatch(log_scan* scan, USHORT leb, ULONG64 offset, UCHAR opcode, ULONG64 address, ULONG count) {
    PAGED_CODE();
    const log_scan_ops* ops = scan->ops;
    // Opcodes the index lists but no callback takes return 0; data entries go straight to
    // data_packets; only system entries go on to the address switch below; any other opcode is an
    // error that can make the chain walk the LEB.
    switch (log_opcode_fold(opcode)) {
        case LOG_OP_CHECKPOINT:
        case LOG_OP_MD_REGION:
        case LOG_OP_MD_HEADER:
        case LOG_OP_LARGE_NOTE:
        case LOG_OP_MD_END:
        case LOG_OP_NOTE_D:
        case LOG_OP_MD_BLOCK:
        case LOG_OP_NOTE_F:
            return 0;
        case LOG_OP_DATA:
            return has_data_callback(scan)
                       ? from_callback(scan, ops->data_packets(scan, leb, packet_index(scan, offset), address, count))
                       : 0;
        case LOG_OP_SYSTEM:
            break;
        default:
            kpav_print(KPAV_CLASS_ERROR, "%s: Unrecognized opcode (%2x) in ebi: %u+%llu\n",
                       datalog_device_name(scan->log), (ULONG)opcode, (ULONG)leb, (unsigned long long)offset);
            return -KPAV_EINVAL;
    }
    const ULONG packet = scan->log->geometry.packet_size;
    // Set before each note callback, so the callback can tell which packet its note came from.
    scan->note_packet = packet_index(scan, offset);
    int rc;
    // Each note kind is read from the media at the entry's offset, with its own length, into the
    // one note buffer; a read error is returned without setting callback_failed.
    switch (sys_addr_classify(address)) {
        case SYS_KIND_EB_NOTE:
            if (ops == nullptr || ops->eb_note == nullptr) return 0;
            rc = read_note(scan, leb, offset, eb_note_bytes);
            return rc != 0 ? rc : from_callback(scan, ops->eb_note(scan, leb, (const eb_note*)scan->note));
        case SYS_KIND_DATA:
            return has_data_callback(scan)
                       ? from_callback(scan, ops->data_packets(scan, leb, packet_index(scan, offset), address, count))
                       : 0;
        case SYS_KIND_DISCARD_NOTE:
            if (ops == nullptr || ops->discard_note == nullptr) return 0;
            rc = read_note(scan, leb, offset, discard_note_bytes);
            return rc != 0 ? rc : from_callback(scan, ops->discard_note(scan, leb, scan->note, discard_note_bytes));
        case SYS_KIND_LEB_LIST_NOTE:
            if (ops == nullptr || ops->leb_list_note == nullptr) return 0;
            rc = read_note(scan, leb, offset, packet);
            return rc != 0 ? rc : from_callback(scan, ops->leb_list_note(scan, leb, scan->note, packet));
        case SYS_KIND_ONE_PACKET_NOTE:
            if (ops == nullptr || ops->system_note == nullptr) return 0;
            rc = read_note(scan, leb, offset, packet);
            return rc != 0 ? rc : from_callback(scan, ops->system_note(scan, leb, scan->note, packet));
        default:
            return 0;
    }
}

int ebi_entry_clip(log_scan* scan, USHORT leb, ULONG64 offset, UCHAR opcode, ULONG64 address, ULONG count) {
    PAGED_CODE();
    const leb_record* record = &scan->log->lebs[leb];
    const ULONG packet = scan->log->geometry.packet_size;
    ULONG first = packet_index(scan, offset);
    ULONG end = first + count;
    // The discard range is a half-open range of packet indices; an empty range, or one the entry
    // does not touch, sends the entry whole.
    ULONG cut_start = record->discard_start;
    ULONG cut_end = record->discard_end;
    if (cut_end <= cut_start || cut_end <= first || cut_start >= end) {
        return ebi_entry_dispatch(scan, leb, offset, opcode, address, count);
    }
    // The packets before the range, then those after it.
    if (cut_start > first) {
        int rc = ebi_entry_dispatch(scan, leb, offset, opcode, address, cut_start - first);
        if (rc != 0) return rc;
    }
    if (cut_end < end) {
        // Example: first 10, count 8 (end 18), range 12..15: packets 10 and 11 went first with
        // count 2, then skip 5 gives offset + 5P, count 3 and, for data runs, address + 5. Other
        // system entries keep their address, since it names their kind. A range that covers the
        // whole entry dispatches nothing.
        ULONG skip = cut_end - first;
        ULONG64 at = offset + (ULONG64)skip * packet;
        bool run = log_opcode_fold(opcode) == LOG_OP_DATA || sys_addr_classify(address) == SYS_KIND_DATA;
        return ebi_entry_dispatch(scan, leb, at, opcode, run ? address + skip : address, end - cut_end);
    }
    return 0;
}

int ebi_scan_leb(log_scan* scan, USHORT leb, const ULONG64* ebi, ULONG count, bool eighths, bool rebuild) {
    PAGED_CODE();
    const leb_record* record = &scan->log->lebs[leb];
    bool no_discard = record->discard_end <= record->discard_start;
    ebi_walk walk;
    ebi_walk_init(&walk, ebi, count, scan->log->geometry.packet_size, eighths, log_leb_data_end(scan->log, leb));
    ebi_entry entry;
    // ebi_walk_next returns 1 for each entry; the first error from a callback or a dispatch ends
    // the LEB.
    while (ebi_walk_next(&walk, &entry) == 1) {
        int rc;
        // rebuild_run takes only unfolded DATA opcodes with addresses below 2^48, in LEBs with no
        // discard range; everything else is clipped and dispatched.
        if (entry.opcode == LOG_OP_DATA && entry.address < (1ull << 48) && rebuild && no_discard &&
            scan->ops != nullptr && scan->ops->rebuild_run != nullptr) {
            rc = from_callback(
                scan, scan->ops->rebuild_run(scan, leb, packet_index(scan, entry.offset), entry.address, entry.count));
        } else {
            rc = ebi_entry_clip(scan, leb, entry.offset, entry.opcode, entry.address, entry.count);
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int ebi_scan_chain(log_scan* scan, USHORT first_leb, USHORT end_leb, bool rebuild) {
    PAGED_CODE();
    pav_log* log = scan->log;
    ULONG steps = 0;
    // The chain ends at PAV_NO_LEB or at an LEB number past eb_count; more steps than the log has
    // LEBs means it loops.
    for (USHORT leb = first_leb; leb != PAV_NO_LEB && leb < log->eb_count; leb = log->lebs[leb].next) {
        if (++steps > log->eb_count) {
            kpav_print(KPAV_CLASS_ERROR, "%s: LEB chain loops back to LEB %u\n", datalog_device_name(log), (ULONG)leb);
            return -KPAV_EINVAL;
        }
        // Cleared for each LEB, so only this LEB's callbacks decide whether its error ends the
        // scan.
        scan->callback_failed = 0;
        // With by_entries set the index is not read: -KPAV_ENOENT sends every LEB to the walk.
        int rc = scan->by_entries != 0 ? -KPAV_ENOENT : eb_scan_begin(log->channel, leb, scan->eb_scan, false);
        if (rc == 0) {
            ULONG count;
            const ULONG64* ebi = eb_scan_ebi(scan->eb_scan, &count);
            bool eighths = eb_scan_index(scan->eb_scan)->kind == EB_INDEX_KIND_EIGHTHS;
            rc = ebi_scan_leb(scan, leb, ebi, count, eighths, rebuild);
        }
        // Only these three index errors, and only when no callback failed, fall back to the walk;
        // any other error ends the scan.
        if (scan->callback_failed == 0 && (rc == -KPAV_EINVAL || rc == -KPAV_ENOMEM || rc == -KPAV_ENOENT)) {
            // Entry by entry through the reader.
            log_file_pos start{leb, 0};
            // Forward from byte 0 with stop_count 0, so the reader enters no further LEB and the
            // walk stays in this one.
            rc = log_file_open(scan->reader, &start, LOG_FILE_FORWARD, 0);
            if (rc != 0) {
                kpav_print(KPAV_CLASS_ERROR, "%s: Unable to scan EB %4u (%d).\n", datalog_device_name(log), (ULONG)leb,
                           rc);
                return rc;
            }
            rc = scan->ops != nullptr && scan->ops->walk_leb != nullptr ? scan->ops->walk_leb(scan, scan->reader, leb)
                                                                         : 0;
            if (rc == -KPAV_ENOENT) {
                rc = 0;
            }
            if (rc != 0) {
                return rc;
            }
            scan->lebs_walked++;
        } else if (rc != 0) {
            return rc;
        } else {
            scan->lebs_by_index++;
        }
        // end_leb is inclusive: it is scanned before the loop stops.
        if (leb == end_leb) {
            break;
        }
    }
    return 0;
}
