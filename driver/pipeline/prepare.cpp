// Preparation by request type.

#include "driver/pipeline/prepare.h"

#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/thread.h"

namespace {

// A read-level retry brings its own levels.
constexpr ULONG64 no_read_levels = (1ull << 9) | (1ull << 12) | REQ_RETRY | REQ_LEVEL_RETRY;
// A pad sample must carry at least one of these two flags; prepare_sample_pads refuses the request
// with -KPAV_EINVAL otherwise.
constexpr ULONG64 sample_flags = REQ_SAMPLE_12 | REQ_SAMPLE_18;

// The completion rings: binary commands on the "admin" ring, writes on the "write" ring, reads
// on the ring of the processor that submits them. With one ring everything goes to it.
completion_queue* admin_ring(nand_dev* channel) {
    pipeline_device* card = channel->card;
    // Ring 0 when the card has any completion ring; null without a card or without rings.
    return card != nullptr && card->completion_queue_count > 0 ? card->completion_queues[0] : nullptr;
}

completion_queue* write_ring(nand_dev* channel) {
    pipeline_device* card = channel->card;
    if (card == nullptr || card->completion_queue_count == 0) {
        return nullptr;
    }
    // With two or more rings writes use ring 1; with exactly one they share ring 0 with the binary
    // commands.
    return card->completion_queues[card->completion_queue_count > 1 ? 1 : 0];
}

completion_queue* read_ring(nand_dev* channel) {
    pipeline_device* card = channel->card;
    if (card == nullptr) {
        return nullptr;
    }
    // The processor that runs the preparation picks the ring, so a resubmitted read may land on a
    // different ring than its first issue.
    ULONG cpu = kpav_current_cpu();
    if (card->cpu_queues != nullptr && cpu < kpav_max_cpus() && card->cpu_queues[cpu] != nullptr) {
        return card->cpu_queues[cpu];
    }
    // Without a per-processor table, or with no ring for this processor, reads fall back to ring
    // 0.
    return admin_ring(channel);
}

// The block's levels of the pads of `bank` when it has them, taken once per bank (`noted`) at
// each preparation of the read.
void note_read_level(nand_dev* channel, velkor_request* request, USHORT eb, ULONG bank, ULONG* noted) {
    // Level retries and the other flags in no_read_levels supply their own levels. Banks from 8 up
    // are skipped because the bank mask and the pad_levels rows cover eight banks.
    if ((request->flags & no_read_levels) != 0 || bank >= 8 || (*noted >> bank & 1) != 0) {
        return;
    }
    *noted |= 1u << bank;
    if (eb_pad_read_levels(channel, eb, bank, request->pad_levels[bank])) {
        request->pad_level_banks |= (UCHAR)(1u << bank);
        request->flags |= REQ_READ_LEVELS;
    }
}

// An append-point context owns the flush its writes join unless it says otherwise.
void take_flush_owner(velkor_request* request, append_point* ap) {
    if (ap != nullptr && (ReadNoFence(&ap->flags) & AP_NOT_FLUSH_OWNER) == 0) {
        request->flush_owner = ap;
    }
}

// Also reached for any type number at or past REQUEST_TYPE_COUNT, which request_prepare maps here;
// it logs the result as "invalid".
int prepare_uninitialized(nand_dev* channel, velkor_request*) {
    kpav_print(KPAV_CLASS_ERROR, "%s: Attempt to process uninitialized request.\n", channel_name(channel));
    return -KPAV_EINVAL;
}

int prepare_erase(nand_dev* channel, velkor_request* request) {
    request->completion_ring = write_ring(channel);
    // An erase reports the block's usable length as its bytes done.
    request->bytes_done = eb_usable_length(channel, request->params.erase.eb);
    return 0;
}

int prepare_append(nand_dev* channel, velkor_request* request) {
    request->completion_ring = write_ring(channel);
    auto* ap = request->params.append.ap;
    take_flush_owner(request, ap);
    // An append point's second word carries the on-media packet size in its high half: only the
    // packet size (its low half) sizes the records, else every append would ask for all of them.
    ULONG owner_words[2] = {ap != nullptr ? ap->geometry_a : 0, ap != nullptr ? ap->geometry_b & 0xFFFF : 0};
    compute_flushes_needed(channel, request, request->params.append.size, ap != nullptr ? owner_words : nullptr);
    // The list vector starts empty on every preparation, including a resubmission.
    request->params.append.lvec.count = 0;
    // Maps the data for a transfer toward the device, since the write reads host memory.
    return request_dma_map(request, false);
}

int prepare_read(nand_dev* channel, velkor_request* request) {
    request->read_class = 1;
    request->completion_ring = read_ring(channel);
    auto& read = request->params.read;
    // A zero-fill read touches no media, so it skips the block walk and its read levels.
    if (request->data_op != DATA_OP_ZEROS) {
        USHORT eb = read.address.eb;
        eb_place place;
        if (!eb_locate(channel, eb, read.address.offset, &place)) {
            return -KPAV_EINVAL;
        }
        // The pad of the read's first byte becomes the request's pad.
        request->pad_index = place.pad;
        ULONG64 position = read.address.offset;
        ULONG64 remaining = read.transfer_length;
        ULONG noted = 0;
        // Walks the read pad by pad, noting each bank's levels once. Each piece is the rest of the
        // current pad, capped by what remains. For example, with a pad capacity of 4096, in_pad
        // 1000 and 5000 bytes to read, the first piece is 3096 and the next position carries the
        // other 1904.
        while (remaining > 0) {
            if (!eb_locate(channel, eb, position, &place)) {
                return -KPAV_EINVAL;  // the block ends before the read does
            }
            note_read_level(channel, request, eb, place.pad, &noted);
            ULONG64 piece = place.pad_capacity - place.in_pad;
            piece = piece < remaining ? piece : remaining;
            remaining -= piece;
            position += piece;
        }
    }
    int err = request_dma_map(request, true);
    if (err != 0) {
        return err;
    }
    request->bytes_done = read.transfer_length;
    auto* recovery = (read_recovery_record*)read.recovery;
    if (recovery != nullptr) {
        RtlZeroMemory(recovery->scratch, sizeof recovery->scratch);
        // A retry that treats erased pages as errors keeps its recovery state, so recovery
        // continues across the resubmission; any other preparation starts it again from 0.
        bool erased_retry = (request->flags & REQ_RETRY) != 0 && (request->flags & REQ_ERASED_IS_ERROR) != 0;
        if (!erased_retry) {
            recovery->state = 0;
        }
    }
    return 0;
}

int prepare_barrier(nand_dev* channel, velkor_request* request) {
    request->completion_ring = write_ring(channel);
    take_flush_owner(request, request->params.barrier.ap);
    return 0;
}

int prepare_page_program(nand_dev* channel, velkor_request* request) {
    request->completion_ring = write_ring(channel);
    auto* set = request->params.page_program.buffer_set;
    // Without a buffer set, the channel's flush context sizes the flush records.
    const void* owner = set != nullptr ? (const void*)set : channel->flush_context;
    compute_flushes_needed(channel, request, request->params.page_program.size, owner);
    // A fill program carries no host data: it is neither DMA-mapped nor given a flush owner.
    if (request->data_op == DATA_OP_FILL) {
        return 0;
    }
    int err = request_dma_map(request, false);
    if (err != 0) {
        return err;
    }
    // Ownership is taken only after the mapping succeeds, so a failed map leaves flush_owner
    // untouched.
    if (set != nullptr && (set->state & IOC_NOT_FLUSH_OWNER) == 0) {
        request->flush_owner = set;
    }
    return 0;
}

// Advance and close: the flush records of a step that may write the block's footer and index.
int prepare_append_point_step(nand_dev* channel, velkor_request* request) {
    request->completion_ring = write_ring(channel);
    const void* ap = request->params.advance.ap;
    ULONG64 bytes = 0;
    if (ap != nullptr) {
        const ULONG* words = flush_owner_words(ap);
        // Size comes from the owner's first word plus twice the packet size less 4, floored at 0.
        // For example, a first word of 100 and a 512-byte packet give 100 + 2 x 508 = 1116 bytes.
        // bytes_done is left as it was.
        LONG64 b = (LONG64)(words[1] & 0xFFFF) - 4;  // the packet size: see prepare_append
        LONG64 n = (LONG64)words[0] + b * 2;
        bytes = n > 0 ? (ULONG64)n : 0;
    }
    ULONG64 pages = flush_pages(channel, bytes);
    if ((request->flags & REQ_NO_FLUSH_FILL) == 0) {
        pages += (ULONG64)channel->geometry.pads * channel->geometry.flush_fill_count;
    }
    ULONG64 needed = pages + 1;
    // Capped at FLUSH_RECORD_COUNT for the same reason as in compute_flushes_needed.
    request->flushes_needed = (ULONG)(needed < FLUSH_RECORD_COUNT ? needed : FLUSH_RECORD_COUNT);
    return 0;
}

int prepare_open(nand_dev* channel, velkor_request* request) {
    request->completion_ring = write_ring(channel);
    return 0;
}

int prepare_masked_page_read(nand_dev* channel, velkor_request* request) {
    request->completion_ring = read_ring(channel);
    // A geometry with no pads counts as one pad, so the modulo never divides by 0.
    ULONG pads = channel->geometry.pads != 0 ? channel->geometry.pads : 1;
    auto& masked = request->params.masked_read;
    // For example, page 10 with 4 pads reads pad 2.
    request->pad_index = masked.page % pads;
    ULONG noted = 0;
    note_read_level(channel, request, masked.eb, request->pad_index, &noted);
    int err = request_dma_map(request, true);
    if (err != 0) {
        return err;
    }
    request->read_class = 1;
    // The whole capacity of that pad counts as the bytes done.
    request->bytes_done = eb_pad_capacity(channel, masked.eb, request->pad_index);
    return 0;
}

int prepare_binary_command(nand_dev* channel, velkor_request* request) {
    request->completion_ring = admin_ring(channel);
    request->cmd_done = 0;
    auto* command = request->params.binary.buffer;
    if (command == nullptr) {
        // Port writes without micro-operations: the read-backs are counted as the builder set them.
        return request->params.binary.items != nullptr && request->params.binary.item_count != 0 ? 0 : -KPAV_EINVAL;
    }
    ULONG valid = 0;
    // Counts the valid micro-operations in every slot, not just those on the chain.
    for (const binary_micro_op& op : command->ops) {
        valid += op.valid != 0 ? 1 : 0;
    }
    if (valid > BINARY_COMMAND_MAX_OPS) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Invalid binary command size.\n", channel_name(channel));
        // A refused command is an error like any other: callers test for a negative result.
        return -KPAV_EINVAL;
    }
    // params.binary.count is the number of links the chain must have.
    ULONG expected = request->params.binary.count;
    // With no chain, the command is accepted only when no links are expected.
    if (command->first == BINARY_NO_LINK) {
        return expected == 0 ? 0 : -KPAV_EINVAL;
    }
    ULONG links = 0;
    ULONG index = command->first;
    while (index != BINARY_NO_LINK) {
        // The links bound stops a cyclic chain after BINARY_COMMAND_SLOTS steps. The other two
        // tests refuse an index past the valid count or outside the slots.
        if (index > valid || index >= BINARY_COMMAND_SLOTS || links >= BINARY_COMMAND_SLOTS) {
            return -KPAV_EINVAL;
        }
        ULONG next = command->ops[index].link;
        // Each visited micro-operation is relinked to this request's pool index, consuming the
        // chain as it is walked.
        command->ops[index].link = request->pool_index;
        links++;
        index = next;
    }
    if (links != expected) {
        return -KPAV_EINVAL;
    }
    // The chain is emptied. A later preparation of the same command therefore succeeds only when
    // count is 0.
    command->first = BINARY_NO_LINK;
    request->cmd_done = 0;
    return 0;
}

int prepare_sample_pads(nand_dev* channel, velkor_request* request) {
    request->completion_ring = read_ring(channel);
    if ((request->flags & sample_flags) == 0 || request->sample_buffer == nullptr) {
        return -KPAV_EINVAL;
    }
    ULONG pads = channel->geometry.pads != 0 ? channel->geometry.pads : 1;
    request->pad_index = request->params.sample.page % pads;
    int err = request_dma_map(request, true);
    if (err != 0) {
        return err;
    }
    request->read_class = 1;
    return 0;
}

using prepare_handler = int (*)(nand_dev* channel, velkor_request* request);

// Indexed by request type number, so the order must follow the type numbering; types 6 and 8 share
// the append-point step.
const prepare_handler request_prepare_table[REQUEST_TYPE_COUNT] = {
    prepare_uninitialized,     prepare_erase,       prepare_append,           prepare_read,
    prepare_barrier,           prepare_page_program, prepare_append_point_step, prepare_open,
    prepare_append_point_step, prepare_masked_page_read, prepare_binary_command, prepare_sample_pads,
};

}  // namespace

ULONG64 flush_pages(const nand_dev* channel, ULONG64 bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A page size of 0 counts as 1 byte.
    ULONG page = channel->geometry.page_size != 0 ? channel->geometry.page_size : 1;
    ULONG64 pages = (bytes + page - 1) / page;
    // Rounds up, and adds one page once the bytes fill at least a page. With 4096-byte pages, 100
    // bytes give 1 page, 4096 give 2 and 5000 give 3.
    return bytes >= page ? pages + 1 : pages;
}

int compute_flushes_needed(nand_dev* channel, velkor_request* request, ULONG size, const void* owner) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG64 bytes = size;
    // Packet data is sized on media. The low half of geometry_b is the packet size and the high
    // half the on-media size. For example, 8192 bytes of 512-byte packets at 528 bytes on media
    // give 16 x 528 = 8448 bytes.
    if (request->data_op == DATA_OP_PACKETS) {
        ULONG packet = request->geometry_b & 0xFFFF;
        ULONG on_media = request->geometry_b >> 16;
        bytes = packet != 0 ? (bytes / packet) * on_media : bytes;
    }
    ULONG64 accounted = bytes;
    if (owner != nullptr) {
        const ULONG* words = flush_owner_words(owner);
        // The owner adds its first word and twice its second word, less 8, floored at 0.
        LONG64 n = (LONG64)words[0] + (LONG64)bytes + (LONG64)words[1] * 2 - 8;
        accounted = n > 0 ? (ULONG64)n : 0;
    }
    ULONG64 pages = flush_pages(channel, accounted);
    if ((request->flags & REQ_NO_FLUSH_FILL) == 0) {
        pages += (ULONG64)channel->geometry.pads * channel->geometry.flush_fill_count;
    }
    // More than the channel has could never be granted: the request would wait forever.
    ULONG64 needed = pages + 1;
    request->flushes_needed = (ULONG)(needed < FLUSH_RECORD_COUNT ? needed : FLUSH_RECORD_COUNT);
    // For packet data, bytes_done is the on-media size. The function always returns 0.
    request->bytes_done = bytes;
    return 0;
}

int request_dma_map(velkor_request* request, bool to_host) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A request already mapped keeps its map, so preparing it again does not remap it.
    if (request->dma_map_in_use != nullptr) {
        return 0;
    }
    nand_dev* channel = request->channel;
    velkor_request* head = request->chain_head != nullptr ? request->chain_head : request;
    if (head->ioctx == nullptr || request->list == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Attempt to automatically DMA map a request without an associated ioctx.\n",
                   channel_name(channel));
        return -KPAV_EINVAL;
    }
    sgl* list = request->list;
    // A negative mapped count is an error code from the list's mapping, passed on to the caller.
    if ((LONG)list->mapped < 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to map request\n", channel_name(channel));
        return (LONG)list->mapped;
    }
    dma_map* map = request->dma_record;
    map->offset = 0;
    map->reserved = 0;
    map->total_bytes = list->total_bytes;
    map->entries = list->used;
    // The map spans the whole list; first and last are null when the list has no entries.
    map->first = list->used != 0 ? &sgl_entries(list)[0] : nullptr;
    map->last = list->used != 0 ? &sgl_entries(list)[list->used - 1] : nullptr;
    request->dma_map_in_use = map;
    request->flags |= to_host ? REQ_DMA_TO_HOST : REQ_DMA_TO_DEVICE;
    return 0;
}

int request_prepare(velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_dev* channel = request->channel;
    // Cleared first, so a request refused below asks for no flush records.
    request->flushes_needed = 0;
    // A failed or exiting channel refuses every request with -KPAV_EIO, logging nothing and
    // setting no error flag.
    if (channel_failed(channel) || status_test(channel, PIPE_EXIT)) {
        return -KPAV_EIO;
    }
    ULONG type = request->type < REQUEST_TYPE_COUNT ? request->type : REQUEST_UNINITIALIZED;
    int result = request_prepare_table[type](channel, request);
    if (result != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Request %s %p %s %d\n", channel_name(channel),
                   request_type_name(request->type), (void*)request,
                   result == -KPAV_EOPNOTSUPP ? "unsupported" : "invalid", result);
        request->flags |= REQ_PREPARE_ERROR;
    }
    return result;
}

int request_chain_prepare(velkor_request* head) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The counts are set before the chain_fail test, so even a chain that failed earlier gets
    // counts for its completion path.
    WriteNoFence(&head->pending, (LONG)head->chain_count);
    WriteNoFence(&head->queued, (LONG)head->chain_count);
    if (head->chain_fail != 0) {
        return head->chain_fail;
    }
    int first_error = 0;
    velkor_request* member = head;
    // Every member is prepared even after one fails, and only the first error is kept.
    do {
        member->flags &= ~REQ_PREPARE_CLEARS;
        int err = request_prepare(member);
        if (err != 0 && first_error == 0) {
            first_error = err;
        }
        member = request_next(member);
    } while (member != head);
    if (first_error != 0) {
        // The compare-exchange keeps any chain failure already recorded; every member is then
        // failed with this preparation's first error.
        InterlockedCompareExchange(&head->chain_fail, first_error, 0);
        member = head;
        do {
            member->fail = first_error;
            member->flags |= REQ_FAILED;
            member = request_next(member);
        } while (member != head);
    }
    return first_error;
}
