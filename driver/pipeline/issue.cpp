// The issue handlers of the request types that move no append point: erase, read (with its zero
// and check forms), page program, masked page read, sample pads, barrier; the common endings; row
// padding and buffer-set transfers for the flush records and buffer sets. Binary commands are
// issued by direct_cmds.cpp.

#include "driver/pipeline/issue.h"

#include "driver/pipeline/issue_internal.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/pipeline_internal.h"

namespace {

// A check read takes at most 8 bytes, and only from its first row.
constexpr ULONG check_read_bytes = 8;
constexpr ULONG sample_tail_bytes = 8;
// Equal to hw_transfer_word(1, 1, XFER_DATA): 0x10000000 | 1 << 18 | 1 << 3.
constexpr ULONG sample_fixed_word = 0x10040008;  // one unit of one word, kind 0
constexpr ULONG header_bytes = 8;

// A geometry with 0 banks counts as 1, so page_place never divides by zero.
ULONG banks_of(const nand_dev* channel) {
    return channel->geometry.banks != 0 ? channel->geometry.banks : 1;
}

// Keeps the bank of a read sequence just written, and whether it ends in a DMA-done word: the
// decoder of the read's error records tells by it whose lanes a record names.
void note_read_sequence(velkor_request* request, ULONG bank, bool dma_done) {
    // Once READ_SEQUENCES_KEPT entries are full, later sequences are dropped and
    // read_sequences_lost is set. Each kept byte holds the bank's low 3 bits, plus
    // READ_SEQUENCE_BARE when there is no DMA-done.
    if (request->read_sequences >= READ_SEQUENCES_KEPT) {
        request->read_sequences_lost = 1;
        return;
    }
    request->read_sequence_banks[request->read_sequences++] = (UCHAR)((bank & 7) | (dma_done ? 0 : READ_SEQUENCE_BARE));
}

int issue_uninitialized(nand_dev* channel, velkor_request*) {
    // Returns 0 without appending any entry or setting REQ_COMMANDS_WRITTEN.
    kpav_print(KPAV_CLASS_ERROR, "%s: Attempt to process uninitialized request\n", channel_name(channel));
    return 0;
}

int issue_erase(nand_dev* channel, velkor_request* request) {
    USHORT eb = request->params.erase.eb;
    ebinfo_raise_condition(channel, eb, EB_CONDITION_ERASING);  // below 6, or blank, becomes 6
    nand_erase_program(channel, request, eb);
    request->flags |= REQ_COMMANDS_WRITTEN;
    return 0;
}

int issue_barrier(nand_dev*, velkor_request*) {
    // A barrier appends nothing to the ring.
    return 0;
}

// Port B carving of one row piece of a packet read: `at` is the media offset of the piece's
// first byte, `length` its bytes. Delivers payloads (the headers of whole packets are checked by
// the card) and returns the bytes delivered.
ULONG carve_packets(nand_dev* channel, velkor_request* request, ULONG64 at, ULONG length) {
    const auto& read = request->params.read;
    // The packet size in bytes is held in the top 16 bits of geometry_b.
    ULONG unit = request->geometry_b >> 16;
    ULONG delivered = 0;
    ULONG64 first = read.address.offset;
    ULONG64 end = at + length;
    // The rest of a packet that began in the row before: its header was passed there.
    ULONG64 into = (at - first) % unit;
    // Take unit 512, a read from offset 0, and a piece at 1000 of 2000 bytes. into is 488, so the
    // first 24 bytes are delivered. Three whole packets follow with 1512 bytes, then the last
    // header is skipped and 432 bytes are delivered: 1968 in all.
    if (into != 0) {
        ULONG64 packet_end = at + (unit - into);
        ULONG64 stop = packet_end < end ? packet_end : end;
        // An `into` below 8 means part of the header is still ahead and must be passed over.
        if (into < header_bytes) {
            ULONG64 header_left = header_bytes - into;
            ULONG64 skip = header_left < stop - at ? header_left : stop - at;
            hw_page_run_b(channel, (ULONG)skip);
            at += skip;
        }
        if (stop > at) {
            hw_transfer_b(channel, (ULONG)(stop - at), 0, XFER_DATA);
            delivered += (ULONG)(stop - at);
        }
        at = stop;
    }
    ULONG64 whole = (end - at) / unit;
    if (whole > 0) {
        ULONG64 index = (at - first) / unit;
        // index counts packets from the read's first offset, and the split run keeps the address's
        // low word from carrying.
        hw_split_data_run_b(channel, read.lba + index, read.packet_kind, (ULONG)whole, unit);
        delivered += (ULONG)(whole * (unit - header_bytes));
        at += whole * unit;
    }
    if (at < end) {
        // A packet the row ends inside: its header is passed over, the rest of the row delivered.
        ULONG64 skip = end - at < header_bytes ? end - at : header_bytes;
        hw_page_run_b(channel, (ULONG)skip);
        at += skip;
        if (at < end) {
            hw_transfer_b(channel, (ULONG)(end - at), 0, XFER_DATA);
            delivered += (ULONG)(end - at);
        }
    }
    return delivered;
}

int issue_zero_read(nand_dev* channel, velkor_request* request) {
    nand_sequence_header(channel, request);
    ULONG total = request->params.read.data_length;
    for (ULONG done = 0; done < total;) {
        ULONG piece = total - done < XFER_PIECE_MAX ? total - done : XFER_PIECE_MAX;
        sgl_walk(channel, request, request->dma_map_in_use, done, piece, SGL_WALK_PORT_B, 0);
        hw_transfer_b(channel, piece, 0, XFER_FILL);
        done += piece;
    }
    issue_dma_ending(channel, request);
    return 0;
}

int issue_read(nand_dev* channel, velkor_request* request) {
    const auto& read = request->params.read;
    switch (request->data_op) {
        case DATA_OP_ZEROS:
            return issue_zero_read(channel, request);
        case DATA_OP_RAW_DATA:
        case DATA_OP_PACKETS:
        case DATA_OP_RAW_PACKETS:
        case DATA_OP_CHECK_READ:
            break;
        default:
            return -KPAV_EIO;
    }
    // A unit of 8 or less is rejected. carve_packets takes remainders by the unit and delivers
    // unit − 8 bytes per packet.
    if (request->data_op == DATA_OP_PACKETS && (request->geometry_b >> 16) <= header_bytes) {
        return -KPAV_EINVAL;
    }
    bool check = request->data_op == DATA_OP_CHECK_READ;
    // The sequence record and the DMA-done flag start clean for each issue.
    request->read_sequences = 0;
    request->read_sequences_lost = 0;
    WriteNoFence(&request->dma_done_seen, 0);
    USHORT eb = read.address.eb;
    ULONG64 at = read.address.offset;
    ULONG64 remaining = read.transfer_length;
    ULONG delivered = 0;
    while (remaining > 0) {
        eb_place place;
        if (!eb_locate(channel, eb, at, &place)) {
            // Rows already written stay in the ring; the request is only marked failed, and 0 is
            // still returned.
            request->fail = -KPAV_EINVAL;  // the block ends before the read does
            request->flags |= REQ_FAILED;
            break;
        }
        ULONG in_row = (ULONG)(place.pad_capacity - place.in_pad);
        ULONG piece = remaining < in_row ? (ULONG)remaining : in_row;
        // With in_pad 100, piece 3000 and a check read, wanted is 8 and stream is 108. The first
        // 100 bytes are skipped and 8 are transferred.
        ULONG wanted = check ? (piece < check_read_bytes ? piece : check_read_bytes) : piece;
        ULONG stream = (ULONG)place.in_pad + wanted;
        nand_sequence_header(channel, request);
        nand_page_read(channel, request, eb, place.pad, (ULONG)place.row, stream, 1);
        if (place.in_pad != 0) {
            hw_page_run_b(channel, (ULONG)place.in_pad);
        }
        ULONG bytes;
        if (request->data_op == DATA_OP_PACKETS) {
            bytes = carve_packets(channel, request, at, piece);
        } else {
            hw_transfer_b(channel, wanted, 0, XFER_DATA);
            bytes = wanted;
        }
        // The host offset counts only delivered bytes, so packet headers take no room in the host
        // buffer.
        sgl_walk(channel, request, request->dma_map_in_use, delivered, bytes, SGL_WALK_PORT_B, 0);
        request->page_reads++;
        request->pad_reads++;
        request->plane_reads = (USHORT)(request->plane_reads + (channel->geometry.planes != 0 ? channel->geometry.planes : 1));
        // issue_dma_ending raises pending_dma only when the walk left a DMA index. A change
        // therefore shows whether this sequence ends in a DMA-done word.
        LONG dma_before = ReadNoFence(&request->pending_dma);
        if (bytes != 0) {
            issue_dma_ending(channel, request);
        } else {
            nand_sequence_end(channel, request);
        }
        note_read_sequence(request, place.pad, ReadNoFence(&request->pending_dma) != dma_before);
        delivered += bytes;
        at += piece;
        remaining -= piece;
        if (check) {
            break;  // the check's bytes come from its first row; the rest is not wanted
        }
    }
    return 0;
}

// The segment (bank of a row) a page number names: page = row x banks + bank.
void page_place(nand_dev* channel, ULONG page, ULONG* row, ULONG* bank) {
    *row = page / banks_of(channel);
    *bank = page % banks_of(channel);
}

int issue_masked_page_read(nand_dev* channel, velkor_request* request) {
    const auto& masked = request->params.masked_read;
    ULONG row;
    ULONG bank;
    page_place(channel, masked.page, &row, &bank);
    // length is the smaller of the map's bytes and the pad's capacity. With no map it is 0, and
    // the sequence is still opened and ended.
    ULONG capacity = eb_pad_capacity(channel, masked.eb, bank);
    const dma_map* map = request->dma_map_in_use;
    ULONG length = map != nullptr ? map->total_bytes : 0;
    length = length < capacity ? length : capacity;
    nand_sequence_header(channel, request);
    nand_page_read(channel, request, masked.eb, bank, row, length, 1);
    sgl_walk(channel, request, map, 0, length, SGL_WALK_PORT_B, 0);
    if (length != 0) {
        hw_transfer_b(channel, length, 0, XFER_DATA);
    }
    issue_dma_ending(channel, request);
    return 0;
}

int issue_sample_pads(nand_dev* channel, velkor_request* request) {
    const auto& sample = request->params.sample;
    // A page_count of 0 counts as one page.
    ULONG pages = sample.page_count != 0 ? sample.page_count : 1;
    for (ULONG i = 0; i < pages; i++) {
        ULONG row;
        ULONG bank;
        // Each step adds one row in the same bank: with 4 banks, page 6 is row 1 bank 2 and the
        // next is row 2 bank 2.
        page_place(channel, sample.page + i * banks_of(channel), &row, &bank);
        // A sample of some of the planes reads their share of the bank's page.
        ULONG planes = channel->geometry.planes != 0 ? channel->geometry.planes : 1;
        ULONG read = (ULONG)__builtin_popcount(nand_sample_planes(channel, request));
        ULONG capacity = eb_pad_capacity(channel, sample.eb, bank);
        // Reading 2 of 4 planes from a capacity of 16384 gives 16384 / 4 × 2 = 8192.
        capacity = read < planes ? capacity / planes * read : capacity;
        nand_sequence_header(channel, request);
        nand_sample_read(channel, request, sample.eb, bank, row, capacity);
        if (request->sample_buffer != nullptr) {
            ULONG unit = channel->geometry.column_unit != 0 ? channel->geometry.column_unit : 1;
            InterlockedIncrement(&request->pending_stats);
            // The stats run word holds the capacity in column units less one from bit 8 up: 8192
            // bytes in 1024-byte units give 7 << 8. pending_stats counts one outstanding stats
            // report for each word.
            hw_cmds_append_nand(channel, (capacity / unit - 1) << 8 | 16 | RUN_WORD_STATS, NAND_RUN_WORD);
        }
        // Every page but the last ends without a transfer. The last skips all but its final 8
        // bytes and delivers those through the fixed word and a DMA walk.
        if (i + 1 < pages) {
            nand_sequence_end(channel, request);
            continue;
        }
        // With a capacity of 8 bytes or less there is nothing to skip.
        if (capacity > sample_tail_bytes) {
            hw_page_run_b(channel, capacity - sample_tail_bytes);
        }
        hw_cmds_append_nand(channel, sample_fixed_word, NAND_PORT_B_TRANSFER);
        sgl_walk(channel, request, request->dma_map_in_use, 0, sample_tail_bytes, SGL_WALK_PORT_B, 0);
        issue_dma_ending(channel, request);
    }
    request->flags |= REQ_COMMANDS_WRITTEN;
    return 0;
}

}  // namespace

ULONG issue_port_a_tag(const velkor_request* request) {
    return nand_tag_word(nand_request_ring(request), request->pool_index, TAG_STATUS);
}

void issue_transfer_ending(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds& ring = channel->ring;
    // If no port A transfer was written since the last ending, nothing is marked and no report is
    // expected.
    if (ring.transfer_irq_index == HW_NO_INDEX) {
        return;
    }
    ring.entries[ring.transfer_irq_index].value |= HW_IRQ_BIT;
    ring.transfer_irq_index = HW_NO_INDEX;
    // One more report is expected, for the interrupt on the last transfer command.
    InterlockedIncrement(&request->pending_report);
    request->flags |= REQ_COMMANDS_WRITTEN;
}

void issue_dma_ending(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    hw_cmds& ring = channel->ring;
    // The entry is marked only when a port B walk left a DMA index. The sequence end is appended
    // in every case.
    if (ring.dma_irq_index != HW_NO_INDEX) {
        ring.entries[ring.dma_irq_index].value |= HW_IRQ_BIT;
        ring.dma_irq_index = HW_NO_INDEX;
        InterlockedIncrement(&request->pending_dma);
        request->flags |= REQ_COMMANDS_WRITTEN;
    }
    nand_sequence_end(channel, request);
}

void issue_close_open_row(nand_dev* channel, const flush_position* next) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    flush_record* record = channel->flush.current;
    if (record == nullptr) {
        return;
    }
    // When the next write starts where the record's bytes end in the same block, the row stays
    // open.
    if (next != nullptr && record->eb == next->eb && record->media_offset + record->bytes == next->offset) {
        return;  // the write goes on where the row stands
    }
    issue_pad_row(channel, record);
}

void issue_pad_row(nand_dev* channel, flush_record* record) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Only the channel's current record is padded.
    if (record == nullptr || channel->flush.current != record) {
        return;
    }
    // Bytes beyond the capacity count as 0 left.
    ULONG left = record->capacity > record->bytes ? record->capacity - record->bytes : 0;
    flush_position position{record->eb, record->media_offset + record->bytes};
    if (left != 0) {
        // The padding's transfer commands would replace transfer_irq_index. Restoring it keeps the
        // request's own last transfer as the entry its ending marks.
        ULONG saved = channel->ring.transfer_irq_index;
        hw_page_run_a(channel, left, nand_tag_word(1, record->index, TAG_FLUSH));
        channel->ring.transfer_irq_index = saved;
        InterlockedExchangeAdd64(&channel->padding_bytes, left);
        flush_account_bytes(channel, &position, nullptr, left);
    }
    // Tested again after the accounting, in case flush_account_bytes moved current to another
    // record.
    if (channel->flush.current == record) {
        flush_issue(channel);
    }
}

int issue_page_program(nand_dev* channel, velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const auto& program = request->params.page_program;
    flush_position position{program.eb, eb_page_offset(channel, program.eb, program.page)};
    eb_place place;
    // A zero size, an offset eb_locate cannot place, or a write past the usable length returns
    // -KPAV_EINVAL before any entry is appended.
    if (program.size == 0 || !eb_locate(channel, program.eb, position.offset, &place) ||
        position.offset + program.size > eb_usable_length(channel, program.eb)) {
        return -KPAV_EINVAL;
    }
    // A row left open elsewhere is padded and issued before this write starts.
    issue_close_open_row(channel, &position);
    ULONG tag = issue_port_a_tag(request);
    if (request->data_op == DATA_OP_FILL) {
        hw_page_run_a(channel, program.size, tag);
    } else {
        // The port A transfer commands go first, then the control-window descriptors of the host
        // data from the walk, both carrying the request's tag.
        hw_transfer_a(channel, program.size, 0, XFER_DATA, tag);
        sgl_walk(channel, request, request->dma_map_in_use, 0, program.size, SGL_WALK_CONTROL, tag);
    }
    flush_account_bytes(channel, &position, request, program.size);
    issue_transfer_ending(channel, request);
    return 0;
}

void issue_dma_transfer(nand_dev* channel, const ioc_transfer* transfer) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (transfer == nullptr || transfer->map == nullptr) {
        return;
    }
    ULONG tag = transfer->request != nullptr ? issue_port_a_tag(transfer->request) : 0;
    // The walk uses a copy of the map that starts at the transfer's first entry and covers
    // start_offset + remaining bytes. It goes to port B toward the host and to the control window
    // otherwise.
    dma_map view = *transfer->map;
    view.entries -= (ULONG)(transfer->first - transfer->map->first);
    view.first = transfer->first;
    view.offset = 0;
    view.total_bytes = transfer->start_offset + transfer->remaining;
    sgl_walk(channel, transfer->request, &view, transfer->start_offset, transfer->remaining,
             transfer->to_host ? SGL_WALK_PORT_B : SGL_WALK_CONTROL, tag);
}

// Indexed by request type, so the entries' order must follow the request types' order.
const request_issue_handler request_issue_table[REQUEST_TYPE_COUNT] = {
    issue_uninitialized,
    issue_erase,
    issue_append,
    issue_read,
    issue_barrier,
    issue_page_program,
    issue_advance_append_point,
    issue_open_append_point,
    issue_close_append_point,
    issue_masked_page_read,
    issue_binary_command,
    issue_sample_pads,
};
