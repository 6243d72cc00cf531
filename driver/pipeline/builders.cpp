// The request builders.

#include "driver/pipeline/builders.h"

#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/pipeline_internal.h"

namespace {

// Both flush bits at once. The advance and open steps set them when the controller joins flushes;
// the close step sets them unconditionally.
constexpr ULONG64 flush_join_and_wait = REQ_FLUSH_JOIN | REQ_FLUSH_WAITER;  // 0x1000001
constexpr ULONG64 append_flags = 0x6040;
constexpr ULONG64 submitted_append_flags = 0x402040;
constexpr ULONG64 system_packet_lba = 0xFFFFFFFFFF7A00ull;
constexpr UCHAR system_packet_kind = 160;

// Any non-zero flushless value in the geometry means the controller does not join flushes.
bool joins_flushes(const nand_dev* channel) {
    return channel->geometry.flushless == 0;
}

// BUILD_FLUSH_JOIN joins whatever the controller. BUILD_FLUSH_JOIN_IF_JOINING joins only when the
// controller is not flushless. On a flushless controller, flags 0x4 give 0 while flags 0x8 give
// both flush bits.
ULONG64 barrier_join_flags(const nand_dev* channel, ULONG flags) {
    bool join = (flags & BUILD_FLUSH_JOIN) != 0 || ((flags & BUILD_FLUSH_JOIN_IF_JOINING) != 0 && joins_flushes(channel));
    return join ? flush_join_and_wait : 0;
}

// Uses REQUEST_ALLOC_WAIT, so this may wait for a request. *context is always written, and is null
// when the pool gives none; the request returned is the one the context holds.
velkor_request* take(nand_dev* channel, tavrin_ioctx** context) {
    *context = request_alloc(channel, REQUEST_ALLOC_WAIT);
    return *context != nullptr ? (*context)->request : nullptr;
}

void copy_geometry(velkor_request* request, const append_point* ap) {
    request->geometry_a = ap->geometry_a;
    request->geometry_b = ap->geometry_b;
}

// The advance notice: the log that asked for the step learns the block it closed (the notice
// rides in range_lba, its argument in range_count, as the append notice's do).
void advance_notice(velkor_request* head, ULONG64, ULONG64) {
    // range_lba and range_count carry the callback and its argument rather than a range; the
    // advance builder sets both. No notice is given on a head or chain failure. A step that did
    // not close its block hands PAV_NO_EB.
    auto notice = (advance_notice_fn)(ULONG_PTR)head->range_lba;
    if (head->chain_fail != 0 || head->fail != 0 || notice == nullptr) {
        return;
    }
    USHORT closed = head->params.advance.closed != 0 ? head->params.advance.eb : PAV_NO_EB;
    notice((void*)(ULONG_PTR)head->range_count, closed);
}

// The append notice: the caller's callback learns where the data landed.
void append_notice(velkor_request* head, ULONG64, ULONG64) {
    // Unlike the advance notice, this one also runs on failure. The chain's failure takes
    // precedence over the head's own.
    auto callback = (append_notice_fn)(ULONG_PTR)head->range_lba;
    if (callback != nullptr) {
        int status = head->chain_fail != 0 ? head->chain_fail : head->fail;
        callback(status, &head->params.append.lvec, (void*)(ULONG_PTR)head->range_count);
    }
}

// Raw and check reads need 8-byte alignment of offset and size.
bool aligned_read(nand_dev* channel, const media_address* address, ULONG size) {
    // The offset is checked first, so offset 12 with an odd size logs only "unaligned read".
    // Either failure adds the same syslog entry.
    if (address->offset % 8 != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: unaligned read: %u:%llu\n", channel_name(channel), (ULONG)address->eb,
                   (unsigned long long)address->offset);
    } else if (size % 8 != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: invalid size: %d\n", channel_name(channel), (int)size);
    } else {
        return true;
    }
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, 14338, "Internal software error.\n");
    return false;
}

// A raw or check read of `size` bytes at `address`, taken from the pool and filled, with `mapped`
// bytes of `buffer` (NULL: the request's inline area) in its list. 0, -22 for misaligned input
// (nothing taken), -12 without a request, -14 when the buffer cannot be mapped.
int start_aligned_read(nand_dev* channel, const media_address* address, ULONG size, ULONG data_op, ULONG64 flags,
                       void* buffer, ULONG mapped, tavrin_ioctx** context) {
    // Alignment is checked before a request is taken, so misaligned input leaves the pool
    // untouched.
    if (!aligned_read(channel, address, size)) {
        return -KPAV_EINVAL;
    }
    velkor_request* request = take(channel, context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_READ;
    request->data_op = data_op;
    // The flags are ORed onto whatever the freshly taken request already carries.
    request->flags |= flags;
    request->params.read.data_length = size;
    request->params.read.transfer_length = size;
    request->params.read.address = *address;
    // With no buffer, the request's inline area is mapped, and only `mapped` bytes of it. A check
    // read therefore maps 8 bytes while reading `size`.
    if (kpav_sgl_map_bytes(request->list, buffer != nullptr ? buffer : request->inline_data, mapped) != 0) {
        request_free(request);
        return -KPAV_EFAULT;
    }
    return 0;
}

// Validates (printing the chain on an error) and submits; the submit's result.
// Queues the chain whatever its preparation finds: a chain that failed it (a failed channel) is
// completed with the failure like any other, so its completion alone reports it. 0.
int validate_and_submit(velkor_request* head) {
    if (request_chain_validate(head) != 0) {
        request_print_chain(head);
    }
    submit_request(head);
    return 0;
}

// The page of `eb` that holds byte position `position`; false past the block.
bool page_of_position(nand_dev* channel, USHORT eb, ULONG64 position, ULONG* page, ULONG* pad) {
    eb_place place;
    if (!eb_locate(channel, eb, position, &place)) {
        return false;
    }
    // A geometry with zero pads counts as one, so the page is then just the row. With 4 pads, row
    // 5 and pad 1 give page 21.
    ULONG pads = channel->geometry.pads != 0 ? channel->geometry.pads : 1;
    *page = (ULONG)(place.row * pads + place.pad);
    *pad = place.pad;
    return true;
}

}  // namespace

int request_run_sync(tavrin_ioctx* ioctx) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    velkor_request* head = ioctx->request;
    // Set before submission, so the chain is marked as waited on and is left allocated after the
    // wait. The advance and close builders depend on this to read their results back before
    // freeing.
    head->flags |= REQ_WAITER | REQ_CALLER_FREES;
    if (request_chain_validate(head) != 0) {
        request_print_chain(head);
    }
    submit_request(head);
    request_wait(ioctx);
    // A chain whose later member failed reports that failure, not the head's success.
    return head->fail != 0 ? head->fail : head->chain_fail;
}

int request_submit_wait(tavrin_ioctx* ioctx) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    velkor_request* head = ioctx->request;
    // The head is saved first so that the whole chain from it can be freed once its status has
    // been taken.
    int result = request_run_sync(ioctx);
    request_free_list(head);
    return result;
}

int request_barrier_sync(append_point* ap, ULONG flags) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    tavrin_ioctx* context;
    velkor_request* request = take(ap->channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_BARRIER;
    request->params.barrier.ap = ap;
    // Only the flush bits come from the builder flags; BUILD_HIGH_PRIORITY and BUILD_GROOMER have
    // no effect on a barrier.
    request->flags |= barrier_join_flags(ap->channel, flags);
    return request_submit_wait(context);
}

int request_advance_append_point_sync(append_point* ap, USHORT eb, UCHAR* out_closed, advance_notice_fn notice,
                                      void* arg) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    tavrin_ioctx* context;
    velkor_request* request = take(ap->channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_ADVANCE_AP;
    request->params.advance.ap = ap;
    request->params.advance.eb = eb;
    // Flush bits are set only on a controller that joins flushes, unlike the close step, which
    // sets them always.
    if (joins_flushes(ap->channel)) {
        request->flags |= flush_join_and_wait;
    }
    copy_geometry(request, ap);
    // advance_notice reads the callback and its argument back from range_lba and range_count when
    // the request completes.
    request->done_fn = advance_notice;
    request->range_lba = (ULONG64)(ULONG_PTR)notice;
    request->range_count = (ULONG64)(ULONG_PTR)arg;
    // The wait returns only once the chain is done with the request: its closed byte is final.
    int result = request_run_sync(context);
    // request_run_sync leaves the request allocated, so params.advance.closed can be read here. It
    // is freed right after, on success and failure alike.
    if (out_closed != nullptr) {
        *out_closed = request->params.advance.closed;
    }
    request_free_list(request);
    return result;
}

int request_open_append_point_sync(append_point* ap) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    tavrin_ioctx* context;
    velkor_request* request = take(ap->channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_OPEN_AP;
    request->params.barrier.ap = ap;
    if (joins_flushes(ap->channel)) {
        request->flags |= flush_join_and_wait;
    }
    copy_geometry(request, ap);
    int result = request_submit_wait(context);
    // AP_OPEN is set only after a successful open. After a failed open, a later close returns 0 at
    // once without any request.
    if (result == 0) {
        InterlockedOr(&ap->flags, AP_OPEN);
    }
    return result;
}

int request_close_append_point_sync(append_point* ap, USHORT* out_eb) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    // A point that was never opened, or is already closed, needs no request: the result is 0
    // without touching the pool.
    if ((ReadAcquire(&ap->flags) & AP_OPEN) == 0) {
        return 0;
    }
    tavrin_ioctx* context;
    velkor_request* request = take(ap->channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_CLOSE_AP;
    request->params.close.ap = ap;
    // Preset so that a close which leaves the field unwritten reports PAV_NO_EB through *out_eb.
    request->params.close.eb = PAV_NO_EB;
    request->flags |= flush_join_and_wait;
    copy_geometry(request, ap);
    int result = request_run_sync(context);
    if (out_eb != nullptr) {
        *out_eb = request->params.close.eb;
    }
    request_free_list(request);
    // AP_OPEN is cleared even when the close failed, so the point counts as closed either way and
    // a second close returns 0.
    InterlockedAnd(&ap->flags, ~AP_OPEN);
    return result;
}

int request_erase_sync(nand_dev* channel, USHORT eb, erase_result* result, ULONG64 flags) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    tavrin_ioctx* context;
    velkor_request* request = take(channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    // Zeroed before submission, so fields the erase leaves unwritten read as zero rather than
    // stale values.
    if (result != nullptr) {
        RtlZeroMemory(result, sizeof *result);
    }
    request->type = REQUEST_ERASE;
    request->params.erase.eb = eb;
    request->params.erase.result = result;
    // The caller's flags are ORed in unchanged; this builder adds no flush bits of its own.
    request->flags |= flags;
    return request_submit_wait(context);
}

int request_page_program_sync(nand_dev* channel, USHORT eb, USHORT page, const void* buffer, ULONG size,
                              void* ignored1, void* ignored2, int extra) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(ignored1);
    UNREFERENCED_PARAMETER(ignored2);
    tavrin_ioctx* context;
    velkor_request* request = take(channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_PAGE_PROGRAM;
    request->data_op = DATA_OP_RAW_DATA;
    request->params.page_program.size = size;
    request->params.page_program.eb = eb;
    request->params.page_program.page = page;
    request->params.page_program.buffer_set = nullptr;
    if (joins_flushes(channel)) {
        // A joining controller gets REQ_FLUSH_JOIN, plus REQ_FLUSH_WAITER only when `extra` is
        // non-zero. A flushless controller gets neither bit.
        request->flags |= REQ_FLUSH_JOIN | (extra != 0 ? REQ_FLUSH_WAITER : 0);
    }
    if (kpav_sgl_map_bytes(request->list, buffer, size) != 0) {
        request_free(request);
        return -KPAV_EFAULT;
    }
    return request_submit_wait(context);
}

int request_prepare_append(velkor_request* request, append_point* ap, const void* header, ULONG size, ULONG flags) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The header and what follows it must lie within the inline area that is mapped.
    if (size > REQUEST_INLINE_BYTES || size < 8) {
        return -KPAV_EINVAL;
    }
    // A header already in the inline area is used in place. Otherwise it is copied in, and
    // RtlMoveMemory tolerates an overlap.
    if (header != request->inline_data) {
        RtlMoveMemory(request->inline_data, header, size);
    }
    const UCHAR* h = request->inline_data;
    request->type = REQUEST_APPEND;
    request->data_op = DATA_OP_RAW_DATA;
    request->params.append.ap = ap;
    // Byte 0 is the opcode, and bytes 1 to 7 form a 56-bit magic. Bytes 4 to 7 give the low 32
    // bits little-endian, bytes 2 and 3 bits 32 to 47, and byte 1 bits 48 to 55. For example,
    // bytes 01 02 03 04 05 06 07 give 0x01030207060504.
    request->params.append.opcode = h[0];
    ULONG64 high = ((ULONG64)h[1] << 16) | (ULONG64)(h[2] | (h[3] << 8));
    ULONG64 low = (ULONG64)h[4] | ((ULONG64)h[5] << 8) | ((ULONG64)h[6] << 16) | ((ULONG64)h[7] << 24);
    request->params.append.magic = (high << 32) | low;
    request->params.append.size = size;
    // Cleared before submission; the append notice passes this lvec to its callback.
    request->params.append.lvec.count = 0;
    copy_geometry(request, ap);
    request->flags |= barrier_join_flags(ap->channel, flags);
    if ((flags & BUILD_HIGH_PRIORITY) != 0) {
        request->flags |= REQ_HIGH_PRIORITY;
    }
    if ((flags & BUILD_GROOMER) != 0) {
        request->flags |= REQ_GROOMER;
    }
    request->flags |= append_flags;
    // Checked only after every field is filled, so a request without a list returns -KPAV_EINVAL
    // already marked as an append.
    if (request->list == nullptr) {
        return -KPAV_EINVAL;
    }
    return kpav_sgl_map_bytes(request->list, request->inline_data, size);
}

namespace {

// Fills `request` as an append of `size` bytes already in its list.
void fill_packet_append(velkor_request* request, append_point* ap, const ULONG geometry[2], ULONG64 header_word,
                        ULONG size) {
    request->type = REQUEST_APPEND;
    request->data_op = DATA_OP_PACKETS;
    request->params.append.ap = ap;
    request->params.append.size = size;
    // The top byte of header_word is the opcode and the low 56 bits are the magic. For example,
    // 0x2A00000000000010 gives opcode 0x2A and magic 0x10.
    request->params.append.opcode = (UCHAR)(header_word >> 56);
    request->params.append.magic = header_word & 0x00FFFFFFFFFFFFFFull;
    // The caller's geometry is used as given, whereas the raw-append builders copy the append
    // point's geometry.
    request->geometry_a = geometry[0];
    request->geometry_b = geometry[1];
    request->flags |= submitted_append_flags;
}

// The split append's notice: the chain's runs joined (the last packet's request most often
// continues the first's last run), the last request's own list given back, then the caller's
// callback. A chain that landed in more runs than a notice holds is reported failed.
void split_append_notice(velkor_request* head, ULONG64, ULONG64) {
    auto callback = (append_notice_fn)(ULONG_PTR)head->range_lba;
    // For a split append, the head's next member is the last packet's request. When request_next
    // returns the head itself, only the head's runs are reported.
    velkor_request* last = request_next(head);
    int status = head->chain_fail != 0 ? head->chain_fail : head->fail;
    pav_addr_block runs = head->params.append.lvec;
    if (last != head) {
        const pav_addr_block& more = last->params.append.lvec;
        // Merging stops at the first error, so a failed chain reports the head's runs unmerged.
        // Example: a last run of block 7 at lpkt 100 holding 5 packets, followed by block 7 at
        // lpkt 105 holding 1, becomes one run of 6 packets.
        for (ULONG i = 0; status == 0 && i < more.count && i < 3; i++) {
            pav_log_vector* end = runs.count != 0 ? &runs.vectors[runs.count - 1] : nullptr;
            if (end != nullptr && end->eb == more.vectors[i].eb &&
                end->lpkt + runs.packet_counts[runs.count - 1] == more.vectors[i].lpkt) {
                runs.packet_counts[runs.count - 1] += more.packet_counts[i];
            } else if (runs.count < 3) {
                runs.vectors[runs.count] = more.vectors[i];
                runs.packet_counts[runs.count++] = more.packet_counts[i];
            } else {
                // A fourth distinct run cannot fit in a notice's three slots. It fails the notice
                // with -KPAV_EIO and ends the loop.
                status = -KPAV_EIO;
            }
        }
        // This list was created by request_submit_append_split for the last member, so it is freed
        // here, before the caller's callback runs.
        if (last->list != nullptr) {
            kpav_sgl_free(last->list);
            last->list = nullptr;
        }
    }
    if (callback != nullptr) {
        callback(status, &runs, (void*)(ULONG_PTR)head->range_count);
    }
}

}  // namespace

int request_submit_append(append_point* ap, append_notice_fn notice, void* ignored1, const ULONG geometry[2],
                          ULONG64 header_word, ULONG count, const void* packets, void* ignored2, void* arg) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(ignored1);
    UNREFERENCED_PARAMETER(ignored2);
    // The low 16 bits of geometry[1] are the packet size in bytes. A zero size is rejected before
    // any request is taken.
    ULONG packet = geometry[1] & 0xFFFF;
    if (packet == 0) {
        return -KPAV_EINVAL;
    }
    tavrin_ioctx* context;
    velkor_request* request = take(ap->channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    ULONG size = count * packet;
    if (kpav_sgl_map_bytes(request->list, packets, size) != 0) {
        request_free(request);
        return -KPAV_EFAULT;
    }
    fill_packet_append(request, ap, geometry, header_word, size);
    request->done_fn = append_notice;
    request->range_lba = (ULONG64)(ULONG_PTR)notice;
    request->range_count = (ULONG64)(ULONG_PTR)arg;
    // From here on, every outcome reaches the caller through append_notice, and the return is 0.
    return validate_and_submit(request);
}

int request_submit_append_split(append_point* ap, append_notice_fn notice, const ULONG geometry[2],
                                ULONG64 header_word, UCHAR last_opcode, ULONG count, const void* packets, void* arg) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    ULONG packet = geometry[1] & 0xFFFF;
    if (packet == 0 || count < 2) {
        return -KPAV_EINVAL;
    }
    tavrin_ioctx* context;
    velkor_request* head = take(ap->channel, &context);
    if (head == nullptr) {
        return -KPAV_ENOMEM;
    }
    // The head carries count - 1 packets. With 4 packets of 512 bytes, the head maps 1536 bytes
    // and the last request maps 512 bytes from offset 1536.
    const ULONG body = (count - 1) * packet;
    if (kpav_sgl_map_bytes(head->list, packets, body) != 0) {
        request_free(head);
        return -KPAV_EFAULT;
    }
    velkor_request* head_ref = head;
    // The new request is linked after the head through head_ref. On failure only the head is given
    // back, with request_free.
    velkor_request* last = request_alloc_chained(ap->channel, &head_ref);
    if (last == nullptr) {
        request_free(head);
        return -KPAV_ENOMEM;
    }
    // A member of a chain has no list of its own: the last packet's gets one, freed at completion.
    // A packet crosses at most one page boundary of the buffer.
    int rc = kpav_sgl_create(nullptr, &last->list, 2 + packet / PAGE_SIZE);
    // With PAGE_SIZE 4096, a 512-byte packet gets a list of 2 entries and an 8192-byte packet a
    // list of 4.
    if (rc == 0 && kpav_sgl_map_bytes(last->list, (const UCHAR*)packets + body, packet) != 0) {
        rc = -KPAV_EFAULT;
    }
    // On any failure the last member's own list is freed first. The two-member chain then goes
    // back whole through request_free_list.
    if (rc != 0) {
        if (last->list != nullptr) {
            kpav_sgl_free(last->list);
            last->list = nullptr;
        }
        request_free_list(head);
        return rc;
    }
    fill_packet_append(head, ap, geometry, header_word, body);
    // The last packet's address is the first one's plus count - 1, kept within 56 bits. Address
    // 0x100 with 4 packets gives 0x103.
    const ULONG64 last_address = ((header_word & 0x00FFFFFFFFFFFFFFull) + count - 1) & 0x00FFFFFFFFFFFFFFull;
    fill_packet_append(last, ap, geometry, (ULONG64)last_opcode << 56 | last_address, packet);
    // Taken whole once begun: nothing the scheduler could let overtake lands between the two,
    // so that a cut before the last packet leaves the first ones at the log's very end.
    head->flags |= REQ_MIXED_CHAIN;
    last->flags |= REQ_MIXED_CHAIN;
    // Only the head carries the done function; split_append_notice reaches the last member through
    // request_next.
    head->done_fn = split_append_notice;
    head->range_lba = (ULONG64)(ULONG_PTR)notice;
    head->range_count = (ULONG64)(ULONG_PTR)arg;
    return validate_and_submit(head);
}

int media_read_raw(nand_dev* channel, const media_address* address, void* buffer, ULONG size, ULONG64 flags,
                   void* recovery, void* ignored, void* arg) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(ignored);
    tavrin_ioctx* context;
    // `size` is both read and mapped, so the whole caller buffer is filled.
    int err = start_aligned_read(channel, address, size, DATA_OP_RAW_DATA, flags, buffer, size, &context);
    if (err != 0) {
        return err;
    }
    context->request->params.read.recovery = recovery;
    context->request->done_arg = arg;
    return request_submit_wait(context);
}

int media_read_packets_async(nand_dev* channel, const media_address* address, void* buffer, ULONG count,
                             request_done_fn done, void* ignored, void* arg) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(ignored);
    tavrin_ioctx* context;
    velkor_request* request = take(channel, &context);
    if (request == nullptr) {
        return -KPAV_ENOMEM;
    }
    request->type = REQUEST_READ;
    request->data_op = DATA_OP_PACKETS;
    // A packet read takes its geometry from the channel, since no append point is involved.
    request->geometry_a = channel->geometry.packet_geometry_a;
    request->geometry_b = channel->geometry.packet_geometry_b;
    auto& read = request->params.read;
    read.packet_kind = system_packet_kind;
    read.address = *address;
    read.lba = system_packet_lba;
    read.packet_count = count;
    // The low 16 bits of geometry_b give the data length per packet and the high 16 bits the
    // transfer length. For example, 0x02100200 with 3 packets gives 1536 and 1584 bytes.
    read.data_length = (request->geometry_b & 0xFFFF) * count;
    read.transfer_length = (request->geometry_b >> 16) * count;
    request->done_fn = done;
    request->done_arg = arg;
    // Only data_length bytes of the caller's buffer are mapped; the larger transfer length is not.
    if (kpav_sgl_map_bytes(request->list, buffer, read.data_length) != 0) {
        request_free(request);
        return -KPAV_EFAULT;
    }
    return validate_and_submit(request);
}

int request_read_aligned(nand_dev* channel, const media_address* address, ULONG size) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    tavrin_ioctx* context;
    // The card checks what it reads; nothing comes back but 8 bytes into the request itself.
    int err = start_aligned_read(channel, address, size, DATA_OP_CHECK_READ, REQ_CHECK_READ, nullptr, 8, &context);
    return err != 0 ? err : request_submit_wait(context);
}

int request_prepare_masked_page_read(nand_dev* channel, const eb_stride* stride, masked_read_holder* holder,
                                     USHORT eb, ULONG index, ULONG extra, LONG64* out_first) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    velkor_request* request = holder->request;
    // Computed in 64 bits, so start + step x index + extra does not wrap at 32 bits.
    ULONG64 position = (ULONG64)stride->start + (ULONG64)stride->step * index + extra;
    ULONG page;
    ULONG pad;
    // A missing request, or a position past the block, returns -KPAV_EINVAL before the area is
    // touched.
    if (request == nullptr || !page_of_position(channel, eb, position, &page, &pad)) {
        return -KPAV_EINVAL;
    }
    // Zeroed on each use so that nothing from an earlier read remains in the area.
    RtlZeroMemory(holder->area, sizeof holder->area);
    request->type = REQUEST_MASKED_PAGE_READ;
    request->data_op = DATA_OP_RAW_DATA;
    request->params.masked_read.size = 0;
    request->params.masked_read.eb = eb;
    request->params.masked_read.page = (USHORT)page;
    request->geometry_a = stride->start;
    request->geometry_b = stride->reserve;
    // A request without a list is still filled; only the mapping of the area is skipped.
    if (request->list != nullptr) {
        int err = kpav_sgl_map_bytes(request->list, holder->area, sizeof holder->area);
        if (err != 0) {
            return err;
        }
    }
    if (out_first != nullptr) {
        *out_first = stride_index_of_page(channel, stride, eb, index, extra);
    }
    return 0;
}

LONG64 stride_index_of_page(nand_dev* channel, const eb_stride* stride, USHORT eb, ULONG index, ULONG extra) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A zero step would divide by zero, so it yields index 0.
    if (stride->step == 0) {
        return 0;
    }
    if (eb == PAV_NO_EB) {
        return -(LONG64)stride->start / stride->step;
    }
    ULONG64 position = (ULONG64)stride->start + (ULONG64)stride->step * index + extra;
    ULONG page;
    ULONG pad;
    if (!page_of_position(channel, eb, position, &page, &pad)) {
        return 0;
    }
    // The page's byte offset in the block, plus start when the position lies in pad 0, minus
    // start, divided by step. For example, offset 4096, start 64 and step 512 give 8 in pad 0, and
    // 7 (truncated) otherwise.
    LONG64 offset = (LONG64)eb_page_offset(channel, eb, page) + (pad == 0 ? (LONG64)stride->start : 0);
    return (offset - (LONG64)stride->start) / stride->step;
}
