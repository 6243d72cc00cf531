/*
 * Reads the data log as a byte stream along its chain of LEBs, one media unit at a time, either
 * forward from a block's byte 0 or backward from the end of its packet slots. Four buffers rotate:
 * fill submits an asynchronous raw read of the next unit and moves reader->next on, the completion
 * marks the buffer ready, and cur_buffer with cur_offset is the reading place. A reader is
 * created, opened at a position, then peeked, skipped or copied from; errors and the end stick
 * until the next open, and destroy waits for outstanding reads.
 */
#include "driver/store/log/log_file.h"

#include <cstdio>

#include "driver/pipeline/builders.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/eb_header.h"
#include "driver/store/log/eb_media.h"
#include "driver/store/log/log_entry.h"

namespace {

nand_dev* channel_of(const log_file* reader) {
    return reader->log->channel;
}

const char* name_of(const log_file* reader) {
    return datalog_device_name(reader->log);
}

// 0 when the channel has no eb table, which makes step_unit treat every unit as the last of its
// block going forward.
ULONG units_per_eb(const log_file* reader) {
    eb_table* table = ebinfo_table(channel_of(reader));
    return table != nullptr ? table->geometry.segments_per_eb : 0;
}

// The unit that holds byte `byte` of the erase block of `leb` (0xFFFF: none).
ULONG unit_of(const log_file* reader, USHORT leb, ULONG64 byte) {
    ULONG64 packed;
    // Any failure to map the byte, including a byte beyond the block, yields 0xFFFF, which callers
    // test for.
    if (ebinfo_offset_to_pad(channel_of(reader), leb, byte, &packed) < 0) {
        return 0xFFFF;
    }
    return eb_addr_segment(packed);
}

// PAV_NO_LEB doubles as the end-of-chain mark, so every step along the chain goes through this
// check.
bool leb_valid(const log_file* reader, USHORT leb) {
    return leb != PAV_NO_LEB && leb < reader->log->eb_count;
}

// The units of an LEB that hold its packet slots when read backward: from the one with byte H to
// the one with the last byte of the slots.
ULONG first_data_unit(const log_file* reader, USHORT leb) {
    return unit_of(reader, leb, reader->log->geometry.head_reserve);
}

ULONG last_data_unit(const log_file* reader, USHORT leb) {
    ULONG64 end = log_leb_data_end(reader->log, leb);
    // Example: an LEB with no data capacity has its end at H, so its last data unit falls back to
    // the first.
    return end > reader->log->geometry.head_reserve ? unit_of(reader, leb, end - 1) : first_data_unit(reader, leb);
}

// The unit after `at` in the reading direction (LEB 65535 past the chain's end).
void step_unit(const log_file* reader, log_unit_addr* at) {
    // Stepping from an invalid LEB leaves the end mark in place, so every fill past the end stays
    // there.
    if (!leb_valid(reader, at->leb)) {
        at->leb = PAV_NO_LEB;
        return;
    }
    const leb_record* record = &reader->log->lebs[at->leb];
    if (reader->dir == LOG_FILE_FORWARD) {
        // Forward, units run from 0 to units_per_eb-1, and the next LEB starts at unit 0, head
        // reserve included, which log_file_next_entry checks as the opener.
        if ((ULONG)at->unit + 1 < units_per_eb(reader)) {
            at->unit++;
            return;
        }
        at->leb = leb_valid(reader, record->next) ? record->next : PAV_NO_LEB;
        at->unit = 0;
        return;
    }
    // Backward, a block is read only down to its first data unit; then the previous LEB is entered
    // at its last data unit.
    if (at->unit > first_data_unit(reader, at->leb)) {
        at->unit--;
        return;
    }
    at->leb = leb_valid(reader, record->previous) ? record->previous : PAV_NO_LEB;
    at->unit = at->leb != PAV_NO_LEB ? (USHORT)last_data_unit(reader, at->leb) : 0;
}

// Waits on the ready flag under the buffer's lock; fill clears the flag before it submits and
// buffer_finish sets it, so a buffer with no read in flight returns at once.
void buffer_wait(log_file_buffer* buffer) {
    kpav_spin_lock(&buffer->lock);
    while (buffer->ready == 0) {
        kpav_cv_timedwait(&buffer->cv, &buffer->lock, KPAV_NO_TIMEOUT, false);
    }
    kpav_spin_unlock(&buffer->lock);
}

// Status is written before ready, and both before the broadcast, all under the lock, so a waiter
// that sees ready also sees the status.
void buffer_finish(log_file_buffer* buffer, int status) {
    kpav_spin_lock(&buffer->lock);
    buffer->status = status;
    buffer->ready = 1;
    kpav_cv_broadcast(&buffer->cv);
    kpav_spin_unlock(&buffer->lock);
}

// Every buffer must be idle before the reader refills or frees them, because a read in flight
// still writes into its buffer.
void wait_all(log_file* reader) {
    for (auto& buffer : reader->buffers) {
        buffer_wait(&buffer);
    }
}

// The read's completion: an erased unit reads as all ones.
void unit_read_done(velkor_request* head, ULONG64, ULONG64) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    auto* buffer = (log_file_buffer*)head->done_arg;
    // The request's own failure takes precedence over the chain's.
    int status = head->fail != 0 ? head->fail : head->chain_fail;
    // An erased unit is not an error: the buffer is made to look like erased flash and flagged,
    // which entry_torn relies on.
    if (status == PAV_ERASED_MEDIA) {
        RtlFillMemory(buffer->data, buffer->size, 0xFF);
        buffer->erased = 1;
        status = 0;
    }
    buffer_finish(buffer, status);
}

int submit_unit_read(log_file* reader, log_file_buffer* buffer) {
    // The allocation waits for a free request, so a null return is reported as an I/O error.
    tavrin_ioctx* context = request_alloc(channel_of(reader), REQUEST_ALLOC_WAIT);
    if (context == nullptr) {
        return -KPAV_EIO;
    }
    velkor_request* request = context->request;
    request->type = REQUEST_READ;
    request->data_op = DATA_OP_RAW_DATA;
    request->params.read.data_length = buffer->size;
    request->params.read.transfer_length = buffer->size;
    request->params.read.address = buffer->paddr;
    // On a mapping failure the request is freed here and the caller finishes the buffer with the
    // error; otherwise only the completion finishes it.
    if (kpav_sgl_map_bytes(request->list, buffer->data, buffer->size) != 0) {
        request_free(request);
        return -KPAV_EFAULT;
    }
    request->done_fn = unit_read_done;
    request->done_arg = buffer;
    // A chain that fails validation is only printed; it is submitted all the same.
    if (request_chain_validate(request) != 0) {
        request_print_chain(request);
    }
    submit_request(request);
    return 0;
}

// Reads the next unit into `buffer` (which is ready) and moves the fill position on.
void fill(log_file* reader, log_file_buffer* buffer) {
    // The fill position moves on even when this unit lies past the end, so each fill in the
    // rotation takes the unit after the previous one.
    log_unit_addr at = reader->next;
    step_unit(reader, &reader->next);
    buffer->naddr = at;
    // Every field is reset before any early finish, so a buffer never shows the previous unit's
    // size or bounds.
    buffer->ready = 0;
    buffer->status = 0;
    buffer->erased = 0;
    buffer->low = 0;
    buffer->size = 0;
    buffer->high = 0;
    if (!leb_valid(reader, at.leb)) {
        buffer->naddr.leb = PAV_NO_LEB;
        buffer_finish(buffer, -KPAV_ENOENT);
        return;
    }
    nand_dev* channel = channel_of(reader);
    buffer->size = eb_segment_length(channel, at.leb, at.unit);
    buffer->naddr.byte = eb_segment_offset(channel, at.leb, at.unit);
    buffer->high = buffer->size;
    // Backward, low and high clip the unit to the packet slots. Example: a 16384-byte unit
    // starting at byte 0 with H 4096 gets low 4096.
    if (reader->dir == LOG_FILE_BACKWARD) {
        ULONG64 start = reader->log->geometry.head_reserve;
        ULONG64 end = log_leb_data_end(reader->log, at.leb);
        ULONG64 first = buffer->naddr.byte;
        if (start > first && start < first + buffer->size) {
            buffer->low = (ULONG)(start - first);
        }
        if (end > first && end < first + buffer->size) {
            buffer->high = (ULONG)(end - first);
        }
    }
    buffer->paddr = media_address{};
    buffer->paddr.eb = at.leb;
    buffer->paddr.offset = buffer->naddr.byte;
    // A size above unit_capacity would overrun the buffer's allocation, so such a unit fails with
    // -KPAV_EIO instead of being read.
    if (buffer->size == 0 || buffer->size > reader->unit_capacity) {
        buffer_finish(buffer, -KPAV_EIO);
        return;
    }
    int rc = submit_unit_read(reader, buffer);
    if (rc != 0) {
        buffer_finish(buffer, rc);
    }
}

// The reader enters `leb`: one more LEB against its limit and the loop guard.
int enter_leb(log_file* reader, USHORT leb) {
    // Moving between units of the same LEB costs nothing; only a change of LEB uses the stop
    // budget and the loop guard.
    if (leb == reader->cur_leb) {
        return 0;
    }
    // stop_count holds the LEB changes left; at 0 the reader ends without entering the new LEB.
    if (reader->stop_count != LOG_FILE_NO_LIMIT) {
        if (reader->stop_count == 0) {
            reader->at_end = 1;
            return -KPAV_ENOENT;
        }
        reader->stop_count--;
    }
    // A walk along the chain never needs more LEB changes than there are LEBs, so more means the
    // next or previous links form a cycle.
    if (++reader->leb_moves > reader->log->eb_count) {
        kpav_print(KPAV_CLASS_ERROR, "%s: LEB chain loops back to LEB %u\n", name_of(reader), (ULONG)leb);
        reader->error_count++;
        return -KPAV_EINVAL;
    }
    reader->cur_leb = leb;
    ULONG64 now = kpav_get_usecs();
    // At most once per LOG_FILE_PAUSE_US, a long walk yields the processor briefly.
    if (now - reader->stamp_us > LOG_FILE_PAUSE_US) {
        YieldProcessor();
        reader->stamp_us = now;
    }
    return 0;
}

// Forward, a unit whose read failed uncorrectably where its bank's next segment in the block
// reads erased (or, the bank's last segment, in the chain's last LEB) was being programmed when
// the power went without the card's flush: a torn page, the end of what that block took. No
// durable flush covered it (a flush completes only once its rows are programmed), so it reads
// as unwritten, as the erased unit after it does, and the reader moves on to the next LEB.
// A failed unit with written media after it is a read error as any other.
bool unit_cut_short(log_file* reader, const log_file_buffer* buffer) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    if (reader->dir != LOG_FILE_FORWARD || buffer->status != PAV_UNCORRECTABLE || !leb_valid(reader, buffer->naddr.leb)) {
        return false;
    }
    eb_table* table = ebinfo_table(channel_of(reader));
    // A missing table or a zero bank count is taken as one bank.
    ULONG banks = table != nullptr && table->geometry.banks != 0 ? table->geometry.banks : 1;
    // The bank's next segment in the block lies banks units on. Example: with 4 banks, unit 5 is
    // judged by unit 9.
    ULONG next = (ULONG)buffer->naddr.unit + banks;
    // When the bank has no further segment in the block, the unit counts as torn only in the
    // chain's last LEB.
    if (next >= units_per_eb(reader)) {
        return !leb_valid(reader, reader->log->lebs[buffer->naddr.leb].next);
    }
    // Only a result of exactly 1 makes the unit torn; errors and any other result keep it a read
    // error.
    return media_page_check_read(channel_of(reader), buffer->naddr.leb, next) == 1;
}

// Waits for `buffer`; a unit a cut left torn (above) then reads as erased.
void buffer_settle(log_file* reader, log_file_buffer* buffer) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    // The torn check runs here, below DISPATCH_LEVEL, instead of in the completion, which may run
    // at DISPATCH_LEVEL.
    buffer_wait(buffer);
    if (unit_cut_short(reader, buffer)) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: LEB %u unit %u torn by a power cut: the end of its block's writes.\n",
                   name_of(reader), (unsigned)buffer->naddr.leb, (unsigned)buffer->naddr.unit);
        RtlFillMemory(buffer->data, buffer->size, 0xFF);
        buffer->erased = 1;
        buffer->status = 0;
    }
}

// The current buffer after a move: its read's status, the end, or the LEB it enters.
int enter_current(log_file* reader) {
    log_file_buffer* buffer = &reader->buffers[reader->cur_buffer];
    buffer_settle(reader, buffer);
    // A buffer filled past the chain's end carries PAV_NO_LEB and ends the reader.
    if (buffer->naddr.leb == PAV_NO_LEB) {
        reader->at_end = 1;
        return -KPAV_ENOENT;
    }
    // A read error is counted against the reader, so every later call fails through usable.
    if (buffer->status != 0) {
        reader->error_count++;
        return buffer->status;
    }
    return enter_leb(reader, buffer->naddr.leb);
}

// The current buffer is used up: it reads the next unit and the one after it becomes current.
int advance(log_file* reader) {
    // The spent buffer is refilled with the unit after the last one queued before the next buffer
    // becomes current, so the buffers after the current one keep holding the units that follow.
    fill(reader, &reader->buffers[reader->cur_buffer]);
    reader->cur_buffer = (reader->cur_buffer + 1) % LOG_FILE_BUFFERS;
    return enter_current(reader);
}

// Starts the four buffers at `at` and waits for the first.
int start_at(log_file* reader, log_unit_addr at) {
    // Waiting first keeps an earlier read from landing in a buffer that is being refilled.
    wait_all(reader);
    reader->next = at;
    reader->cur_buffer = 0;
    // Filled in order, buffers 0-3 hold consecutive units, with buffer 0 holding the unit at `at`.
    for (auto& buffer : reader->buffers) {
        fill(reader, &buffer);
    }
    return enter_current(reader);
}

void format_position(log_file* reader) {
    const log_file_buffer* buffer = &reader->buffers[reader->cur_buffer];
    std::snprintf(reader->position, sizeof reader->position, "%u:%u+%u (%llu)", (unsigned)buffer->naddr.leb,
                  (unsigned)buffer->naddr.unit, (unsigned)reader->cur_offset,
                  (unsigned long long)(buffer->naddr.byte + reader->cur_offset));
}

// The reading place as a byte offset in its LEB: the first byte of the current unit plus the
// offset within it.
ULONG64 byte_address(const log_file* reader) {
    return reader->buffers[reader->cur_buffer].naddr.byte + reader->cur_offset;
}

// A reader with errors reports -KPAV_EIO even when it has also reached the end.
int usable(const log_file* reader) {
    if (reader->error_count != 0) {
        return -KPAV_EIO;
    }
    return reader->at_end != 0 ? -KPAV_ENOENT : 0;
}

// Walks whole buffers off the offset. Example: at offset 16000 of a 16384-byte unit, skipping 1000
// bytes advances once and lands at offset 616 of the next unit. Landing exactly at byte 0 of a new
// LEB is allowed, but bytes left over once the LEB has changed mean the entry crossed its block.
int skip_forward(log_file* reader, ULONG64 bytes) {
    USHORT leb = reader->cur_leb;
    ULONG64 offset = reader->cur_offset + bytes;
    while (offset >= reader->buffers[reader->cur_buffer].size) {
        offset -= reader->buffers[reader->cur_buffer].size;
        int rc = advance(reader);
        if (rc != 0) {
            return rc;
        }
        if (reader->cur_leb != leb && offset != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: entry 0x%x runs past the end of LEB %u\n", name_of(reader),
                       reader->last_opcode, (ULONG)leb);
            reader->error_count++;
            return -KPAV_EINVAL;
        }
    }
    reader->cur_offset = (ULONG)offset;
    return 0;
}

int skip_backward(log_file* reader, ULONG64 bytes) {
    for (;;) {
        const log_file_buffer* buffer = &reader->buffers[reader->cur_buffer];
        // Backward, the current byte is the one before cur_offset, and only the bytes from low up
        // to it lie in this buffer.
        ULONG room = reader->cur_offset > buffer->low ? reader->cur_offset - buffer->low : 0;
        if (bytes <= room) {
            reader->cur_offset -= (ULONG)bytes;
            return 0;
        }
        bytes -= room;
        int rc = advance(reader);
        if (rc != 0) {
            return rc;
        }
        // After each move the reader stands at the new unit's end of slots (high) and keeps taking
        // bytes from there.
        reader->cur_offset = reader->buffers[reader->cur_buffer].high;
    }
}

// Forward at byte 0 of an LEB: its EB header must decode and the opener stand at byte 96.
int check_open(log_file* reader) {
    // One packet plus its ECC chunk is copied from byte 0 into the scratch buffer for the header
    // and opener checks.
    eb_table* table = ebinfo_table(channel_of(reader));
    const store_geometry& g = table->geometry;
    ULONG size = g.packet_size + g.ecc_chunk_size;
    int rc = log_file_copy_out(reader, reader->scratch, size);
    if (rc != 0) {
        return rc;
    }
    rc = eb_first_packet_decode(reader->scratch, g.packet_size, g.ecc_chunk_size);
    if (rc != 0 || reader->scratch[EB_HEADER_PAYLOAD_OFFSET] != LOG_OP_EB_OPENER) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Discovered invalid open for erase block %4u\n", name_of(reader),
                   (ULONG)reader->cur_leb);
        reader->error_count++;
        return -KPAV_EINVAL;
    }
    // Once the checks pass, the head reserve is skipped, so the reader stands at the first packet
    // slot.
    return skip_forward(reader, reader->log->geometry.head_reserve);
}

// 0xFF forward: the rest of the LEB is empty; the reader goes on at byte 0 of the next one.
int next_leb(log_file* reader) {
    // The next LEB comes from the current LEB's link, not from the fill position.
    USHORT next = reader->log->lebs[reader->cur_leb].next;
    if (!leb_valid(reader, next)) {
        reader->at_end = 1;
        return -KPAV_ENOENT;
    }
    // The LEB is entered here, so the enter_leb that start_at reaches sees the same LEB and does
    // not count it a second time.
    int rc = enter_leb(reader, next);
    if (rc != 0) {
        return rc;
    }
    reader->cur_offset = 0;
    return start_at(reader, log_unit_addr{next, 0, 0});
}

// Reads the unit of `leb` that starts at `byte` into the scratch buffer (erased: all ones).
int read_unit_sync(log_file* reader, USHORT leb, ULONG64 byte, ULONG* out_size) {
    // The read is synchronous and goes into the scratch buffer, overwriting whatever check_open
    // left there.
    ULONG unit = unit_of(reader, leb, byte);
    ULONG size = unit != 0xFFFF ? eb_segment_length(channel_of(reader), leb, unit) : 0;
    *out_size = size;
    if (size == 0 || size > reader->unit_capacity) {
        return -KPAV_EINVAL;
    }
    media_address address{};
    address.eb = leb;
    address.offset = byte;
    int status = media_read_raw(channel_of(reader), &address, reader->scratch, size, 0, nullptr, nullptr, nullptr);
    if (status == PAV_ERASED_MEDIA) {
        RtlFillMemory(reader->scratch, size, 0xFF);
        status = 0;
    }
    return status;
}

void dump_bytes_of(log_file* reader, const log_file_buffer* buffer, ULONG from, ULONG to) {
    const char* name = name_of(reader);
    to = to < buffer->size ? to : buffer->size;
    // Starts at the 8-byte boundary at or below `from` and prints whole 8-byte rows only, so a
    // trailing partial row is left out; the arrow marks the row that holds the reading place.
    for (ULONG at = from & ~7u; at + 8 <= to; at += 8) {
        const UCHAR* b = buffer->data + at;
        bool here = buffer == &reader->buffers[reader->cur_buffer] && reader->cur_offset >= at &&
                    reader->cur_offset < at + 8;
        kpav_print(KPAV_CLASS_NORMAL, "%s: %6.6d %s %2.2x %2.2x %2.2x %2.2x : %2.2x %2.2x %2.2x %2.2x\n", name, (int)at,
                   here ? "-->" : "   ", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        // Every row pauses for 1000 microseconds unless it starts at a 1024-byte boundary.
        if (at % 1024 != 0) {
            kpav_udelay(1000);
        }
    }
}

}  // namespace

ULONG64 log_leb_data_end(const pav_log* log, USHORT leb) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Example: H 4096 and a capacity of 10 packets of 4096 bytes put the end at byte 45056.
    return log->geometry.head_reserve + (ULONG64)datalog_leb_capacity(log, leb) * log->geometry.packet_size;
}

int log_file_create(log_file** out, pav_log* log) {
    PAGED_CODE();
    *out = nullptr;
    eb_table* table = ebinfo_table(log->channel);
    if (table == nullptr) {
        return -KPAV_EINVAL;
    }
    ULONG unit = 0;
    // The unit capacity is the largest segment over all blocks and banks, so one buffer size fits
    // any unit.
    for (ULONG b = 0; b < EB_MAX_BANKS && b < table->geometry.banks; b++) {
        for (ULONG eb = 0; eb < table->count; eb++) {
            ULONG bytes = ebinfo_segment_capacity(log->channel, (USHORT)eb, b);
            unit = bytes > unit ? bytes : unit;
        }
    }
    // The scratch buffer must hold both check_open's packet plus ECC chunk and a whole unit for
    // read_unit_sync.
    ULONG scratch = table->geometry.packet_size + table->geometry.ecc_chunk_size;
    scratch = scratch > unit ? scratch : unit;
    auto* reader = (log_file*)kpav_zalloc(sizeof(log_file), KPAV_TAG_MAL);
    if (reader == nullptr) {
        return -KPAV_ENOMEM;
    }
    reader->log = log;
    reader->unit_capacity = unit;
    reader->cur_leb = PAV_NO_LEB;
    reader->scratch = (UCHAR*)kpav_alloc(scratch, KPAV_TAG_VML);
    bool failed = reader->scratch == nullptr;
    for (auto& buffer : reader->buffers) {
        buffer.reader = reader;
        // Buffers start out ready, so wait_all and log_file_destroy return at once before any read
        // has been made.
        buffer.ready = 1;
        buffer.naddr.leb = PAV_NO_LEB;
        kpav_cv_init(&buffer.cv);
        kpav_spinlock_init(&buffer.lock);
        buffer.data = unit != 0 ? (UCHAR*)kpav_alloc(unit, KPAV_TAG_VML) : nullptr;
        failed = failed || buffer.data == nullptr;
    }
    // log_file_destroy undoes a partial setup; every buffer is ready by now, so its wait returns
    // at once.
    if (failed) {
        log_file_destroy(reader);
        return -KPAV_ENOMEM;
    }
    *out = reader;
    return 0;
}

void log_file_destroy(log_file* reader) {
    PAGED_CODE();
    if (reader == nullptr) {
        return;
    }
    wait_all(reader);
    for (auto& buffer : reader->buffers) {
        kpav_free_if(buffer.data, KPAV_TAG_VML);
    }
    kpav_free_if(reader->scratch, KPAV_TAG_VML);
    kpav_free_if(reader, KPAV_TAG_MAL);
}

// Resets all reading state, so an earlier end or error no longer sticks; it waits first because
// the buffers are about to be refilled.
int log_file_open(log_file* reader, const log_file_pos* position, ULONG dir, ULONG stop_count) {
    PAGED_CODE();
    wait_all(reader);
    pav_log* log = reader->log;
    reader->dir = dir == LOG_FILE_BACKWARD ? LOG_FILE_BACKWARD : LOG_FILE_FORWARD;
    reader->stop_count = stop_count;
    reader->error_count = 0;
    reader->last_opcode = 0;
    reader->cur_buffer = 0;
    reader->cur_offset = 0;
    reader->at_end = 0;
    reader->leb_moves = 0;
    reader->stamp_us = kpav_get_usecs();
    log_file_pos at;
    // Without a position, forward reading starts at byte 0 of the chain's head LEB and backward
    // reading at the data end of the append LEB.
    if (position != nullptr) {
        at = *position;
    } else if (reader->dir == LOG_FILE_FORWARD) {
        at = {log->head_leb, 0};
    } else {
        at = {log->append_leb, leb_valid(reader, log->append_leb) ? log_leb_data_end(log, log->append_leb) : 0};
    }
    if (!leb_valid(reader, at.leb)) {
        reader->at_end = 1;
        reader->cur_leb = PAV_NO_LEB;
        return -KPAV_ENOENT;
    }
    // Backward the place is the end of the byte before it: a unit may be entered at its end.
    bool backward = reader->dir == LOG_FILE_BACKWARD;
    // Backward, the position must lie in (H, data end], since the first byte read is the one
    // before it.
    if (backward && (at.byte <= log->geometry.head_reserve || at.byte > log_leb_data_end(log, at.leb))) {
        return -KPAV_EINVAL;
    }
    // Example: backward at a position equal to a unit's first byte, the unit holding the byte
    // before is chosen, and cur_offset ends up as that unit's size.
    ULONG unit = unit_of(reader, at.leb, backward ? at.byte - 1 : at.byte);
    if (unit == 0xFFFF) {
        return -KPAV_EINVAL;
    }
    reader->cur_leb = at.leb;
    int rc = start_at(reader, log_unit_addr{at.leb, (USHORT)unit, 0});
    if (rc != 0) {
        return rc;
    }
    // buffers[0] holds the unit of the position, because start_at fills from it first.
    reader->cur_offset = (ULONG)(at.byte - reader->buffers[0].naddr.byte);
    return 0;
}

// Forward: whether the entry of `length` bytes at the reader's place runs on into a unit of its
// LEB that read as erased (the rest of the entry never reached the media).
static bool entry_torn(log_file* reader, ULONG64 length) {
    // Only the buffers already in the ring are looked at, so an entry longer than they hold is not
    // judged torn.
    ULONG index = reader->cur_buffer;
    const log_file_buffer* buffer = &reader->buffers[index];
    const USHORT leb = buffer->naddr.leb;
    ULONG64 left = buffer->size > reader->cur_offset ? buffer->size - reader->cur_offset : 0;
    for (ULONG k = 1; length > left && k < LOG_FILE_BUFFERS; k++) {
        index = (index + 1) % LOG_FILE_BUFFERS;
        log_file_buffer* next = &reader->buffers[index];
        buffer_settle(reader, next);
        if (next->status != 0 || next->naddr.leb != leb) {
            return false;  // a read error or the LEB's end: the copy reports it
        }
        if (next->erased != 0) {
            return true;
        }
        left += next->size;
    }
    return false;
}

int log_file_peek_opcode(log_file* reader, UCHAR* out) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    int rc = usable(reader);
    if (rc != 0) {
        return rc;
    }
    const log_file_buffer* buffer = &reader->buffers[reader->cur_buffer];
    // Backward, the end of the packet slots shows nothing: the LEB is empty there.
    *out = reader->cur_offset < buffer->high ? log_opcode_fold(buffer->data[reader->cur_offset]) : (UCHAR)LOG_OP_EMPTY;
    return 0;
}

int log_file_skip(log_file* reader, ULONG64 bytes) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    int rc = usable(reader);
    if (rc != 0) {
        return rc;
    }
    if (reader->dir == LOG_FILE_BACKWARD) {
        return skip_backward(reader, bytes);
    }
    rc = skip_forward(reader, bytes);
    if (rc != 0) {
        return rc;
    }
    UCHAR opcode;
    // A forward skip records the opcode it lands on, which a later skip names when the entry runs
    // past its LEB.
    if (log_file_peek_opcode(reader, &opcode) == 0 && opcode != LOG_OP_EMPTY) {
        reader->last_opcode = opcode;
    }
    return 0;
}

int log_file_back(log_file* reader, ULONG bytes) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    int rc = usable(reader);
    if (rc != 0) {
        return rc;
    }
    // Undoes a move only within the current buffer: forward by lowering cur_offset, backward by
    // raising it, but never above high.
    const log_file_buffer* buffer = &reader->buffers[reader->cur_buffer];
    if (reader->dir == LOG_FILE_FORWARD) {
        if (bytes > reader->cur_offset) {
            return -KPAV_EINVAL;
        }
        reader->cur_offset -= bytes;
        return 0;
    }
    if ((ULONG64)reader->cur_offset + bytes > buffer->high) {
        return -KPAV_EINVAL;
    }
    reader->cur_offset += bytes;
    return 0;
}

int log_file_copy_out(log_file* reader, void* dest, ULONG bytes) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    int status = usable(reader);
    if (status != 0) {
        return status;
    }
    auto* to = (UCHAR*)dest;
    ULONG index = reader->cur_buffer;
    const log_file_buffer* buffer = &reader->buffers[index];
    const USHORT leb = buffer->naddr.leb;
    ULONG64 byte = buffer->naddr.byte + buffer->size;  // the first byte after the buffer's unit
    ULONG take = buffer->size > reader->cur_offset ? buffer->size - reader->cur_offset : 0;
    take = take < bytes ? take : bytes;
    RtlCopyMemory(to, buffer->data + reader->cur_offset, take);
    to += take;
    bytes -= take;
    for (ULONG k = 1; bytes > 0; k++) {
        const UCHAR* source;
        ULONG size;
        if (reader->dir == LOG_FILE_FORWARD && k < LOG_FILE_BUFFERS) {
            // Forward the next buffer holds the next unit.
            index = (index + 1) % LOG_FILE_BUFFERS;
            log_file_buffer* next = &reader->buffers[index];
            buffer_settle(reader, next);
            status = next->status;
            // The next unit must start exactly where this one ended, in the same LEB; otherwise
            // the entry is taken to run past its LEB.
            if (status == 0 && (next->naddr.leb != leb || next->naddr.byte != byte)) {
                status = -KPAV_EINVAL;  // the entry runs past its LEB
            }
            source = next->data;
            size = next->size;
        } else {
            // Backward the unit that follows was read before: it is read again for the copy.
            status = read_unit_sync(reader, leb, byte, &size);
            source = reader->scratch;
        }
        if (status != 0) {
            break;
        }
        take = size < bytes ? size : bytes;
        RtlCopyMemory(to, source, take);
        to += take;
        bytes -= take;
        byte += size;
    }
    if (status != 0) {
        format_position(reader);
        kpav_print(KPAV_CLASS_ERROR, "%s: log file copy out failed at %s\n", name_of(reader), reader->position);
        kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 16393, "Unable to read drive metadata (%d)\n", status);
        return status;
    }
    return 0;
}

// The length by opcode covers the whole entry, so afterwards the reader stands at the next entry.
int log_entry_skip(log_file* reader, UCHAR opcode) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    ULONG length;
    if (log_entry_length(reader->log, opcode, &length) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: unknown entry 0x%x seen in log @%u+%llu\n", name_of(reader), (ULONG)opcode,
                   (ULONG)reader->cur_leb, (unsigned long long)byte_address(reader));
        return -KPAV_EINVAL;
    }
    reader->last_opcode = opcode;
    return log_file_skip(reader, length);
}

int log_file_next_entry(log_file* reader, UCHAR* out_opcode) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    if (reader->dir != LOG_FILE_FORWARD) {
        return -KPAV_EINVAL;
    }
    const ULONG packet = reader->log->geometry.packet_size;
    const ULONG64 head = reader->log->geometry.head_reserve;
    for (;;) {
        int rc = usable(reader);
        if (rc != 0) {
            return rc;
        }
        const log_file_buffer* buffer = &reader->buffers[reader->cur_buffer];
        // Byte 0 of unit 0 is the start of an LEB: the header and opener are checked and the head
        // reserve is skipped before any entry is read.
        if (buffer->naddr.unit == 0 && reader->cur_offset == 0) {
            rc = check_open(reader);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        UCHAR opcode;
        rc = log_file_peek_opcode(reader, &opcode);
        if (rc != 0) {
            return rc;
        }
        if (opcode == LOG_OP_EMPTY) {
            rc = next_leb(reader);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        if (opcode == LOG_OP_PAD_F3 || opcode == LOG_OP_PAD_F7) {
            ULONG64 address = byte_address(reader);
            // Example: P 4096 and H 4096 at byte 4100 give into 4, so the pad skips 4092 bytes to
            // the next slot, or fewer when the unit ends first.
            ULONG64 into = address > head ? (address - head) % packet : 0;
            ULONG64 page_skip = buffer->size - reader->cur_offset;
            ULONG64 pkt_skip = packet - into;
            ULONG64 skip = pkt_skip < page_skip ? pkt_skip : page_skip;
            // A zero skip would loop for ever at the same place, so it is reported as an internal
            // error.
            if (skip == 0 || packet == 0) {
                kpav_print(KPAV_CLASS_ERROR,
                           "%s: skip == 0: pkt_skip: %u page_skip: %u addr: %u+%llu paddr: %u,%u,%u size: %d\n",
                           name_of(reader), (ULONG)pkt_skip, (ULONG)page_skip, (ULONG)reader->cur_leb,
                           (unsigned long long)address, (ULONG)buffer->paddr.eb, (ULONG)buffer->naddr.unit,
                           (ULONG)buffer->paddr.offset, (int)buffer->size);
                kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 16395, "Internal software error.\n");
                return -KPAV_EINVAL;
            }
            reader->last_opcode = opcode;
            rc = skip_forward(reader, skip);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        // A packet cut short by a power loss ends the LEB: what follows it was never written.
        ULONG length;
        // Opcodes with no known length go to the caller without the torn check.
        if (log_entry_length(reader->log, opcode, &length) == 0 && entry_torn(reader, length)) {
            rc = next_leb(reader);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        reader->last_opcode = opcode;
        *out_opcode = opcode;
        return 0;
    }
}

// Backward, this is the end of the byte before the place, which is the form log_file_open takes,
// so the result can be passed back to it.
void log_file_where(const log_file* reader, log_file_pos* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    out->leb = reader->cur_leb;
    out->byte = byte_address(reader);
}

void log_file_dump(log_file* reader) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    const char* name = name_of(reader);
    kpav_print(KPAV_CLASS_NORMAL, "%s: log_file:  dir %d stop_count: %d\n", name, (int)reader->dir,
               (int)reader->stop_count);
    kpav_print(KPAV_CLASS_NORMAL, "%s: log_file:  error_count: %d\n", name, (int)reader->error_count);
    kpav_print(KPAV_CLASS_NORMAL, "%s: log_file:  last opcode: %d\n", name, (int)reader->last_opcode);
    kpav_print(KPAV_CLASS_NORMAL, "%s: log_file:  cur_offset: %d cur_buffer: %d\n", name, (int)reader->cur_offset,
               (int)reader->cur_buffer);
    for (ULONG i = 0; i < LOG_FILE_BUFFERS; i++) {
        log_file_buffer* buffer = &reader->buffers[i];
        kpav_spin_lock(&buffer->lock);
        bool ready = buffer->ready != 0;
        int status = buffer->status;
        kpav_spin_unlock(&buffer->lock);
        kpav_print(KPAV_CLASS_NORMAL, "%s: log_file: buffer %d: base: %p paddr: %u:%u+%u naddr: %u+%llu size: %d ready: %d\n",
                   name, (int)i, (void*)buffer->data, (ULONG)buffer->paddr.eb, (ULONG)buffer->naddr.unit,
                   (ULONG)buffer->paddr.offset, (ULONG)buffer->naddr.leb, (unsigned long long)buffer->naddr.byte,
                   (int)buffer->size, ready ? 1 : 0);
        // Buffers still in flight, failed, or shorter than 32 bytes are not dumped; only their
        // descriptions are printed.
        if (!ready || status != 0 || buffer->size < 32) {
            continue;
        }
        kpav_print(KPAV_CLASS_NORMAL, "%s: Page beginning:\n", name);
        dump_bytes_of(reader, buffer, 0, 32);
        kpav_print(KPAV_CLASS_NORMAL, "%s: Page end:\n", name);
        dump_bytes_of(reader, buffer, buffer->size - 32, buffer->size);
    }
}

void log_file_dump_bytes(log_file* reader, ULONG from, ULONG to) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    // Dumps rows of the current buffer only, clipped to its size.
    dump_bytes_of(reader, &reader->buffers[reader->cur_buffer], from, to);
}
