// Printing a request and its chain.

#include "driver/pipeline/pipeline_internal.h"
#include "driver/pipeline/request.h"
#include "driver/pipeline/status_dump.h"
#include "driver/platform/format.h"

namespace {

// Indexed by request_type. The extra final entry is what request_type_name returns for any
// out-of-range type, and the static_assert keeps the table the enum's size plus one.
const char* const type_names[] = {
    "uninitialized", "erase", "append", "read", "barrier", "page program", "advance append point",
    "open append_point", "close append_point", "masked page read", "binary command", "sample_pads",
    "invalid_request_type",
};
static_assert(sizeof(type_names) / sizeof(type_names[0]) == REQUEST_TYPE_COUNT + 1);

// Indexed by data_op. Out-of-range values never index the table, because data_op_name returns a
// separate literal for them.
const char* const op_names[] = {
    "uninitialized", "rd-raw-data", "packets", "zeros", "rp-raw-packets", "dont-care", "check-read", "fill-op",
};
static_assert(sizeof(op_names) / sizeof(op_names[0]) == DATA_OP_COUNT);

// The related walks print at most this many members: a chain may be long, and a member freed
// under a walk that takes no lock must not keep it going.
constexpr ULONG related_limit = 64;

// Calls `print` for every other member of the request's chain, from the one after it, at most
// related_limit of them; says so when members were left out.
template <typename Print>
void walk_related(const velkor_request* request, Print print) {
    // Starts at the member after `request` and stops on returning to it or reaching a null link.
    // The 65th member triggers the notice instead of being printed, so at most related_limit
    // members appear. The count comes from the head, the only member that keeps chain_count.
    ULONG printed = 0;
    for (const LIST_ENTRY* link = request->chain_link.Flink; link != &request->chain_link && link != nullptr;
         link = link->Flink) {
        if (printed++ == related_limit) {
            const velkor_request* head = request->chain_head != nullptr ? request->chain_head : request;
            kpav_print(KPAV_CLASS_NORMAL, "pavinf related: chain of %u: only %u of the others shown\n",
                       head->chain_count, related_limit);
            return;
        }
        print(CONTAINING_RECORD(link, velkor_request, chain_link));
    }
}

// Prints the parameters of the request's type. `post` selects what is meaningful after completion:
// an append's landing vectors and a close's erase block. Barrier, open-append-point and
// sample-pads requests print nothing here.
void print_params(const velkor_request* r, const char* prefix, bool post) {
    const request_params& p = r->params;
    switch (r->type) {
        case REQUEST_ERASE:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    EB %u.\n", prefix, (ULONG)p.erase.eb);
            break;
        case REQUEST_APPEND:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    size %6u opcode %2x magic 0x%16.16llx.\n", prefix,
                       p.append.size, (ULONG)p.append.opcode, (unsigned long long)p.append.magic);
            if (post) {
                // The count is clamped to the three vectors the record holds.
                ULONG count = p.append.lvec.count <= 3 ? p.append.lvec.count : 3;
                for (ULONG i = 0; i < count; i++) {
                    kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    lvec %2d eb %4u lpkt %7u pkt_count %4u\n", prefix,
                               (int)i, (ULONG)p.append.lvec.vectors[i].eb, p.append.lvec.vectors[i].lpkt,
                               p.append.lvec.packet_counts[i]);
                }
            }
            break;
        case REQUEST_READ:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    addr %u:%llu size %u pkt_count %llu.\n", prefix,
                       (ULONG)p.read.address.eb, (unsigned long long)p.read.address.offset, p.read.data_length,
                       (unsigned long long)p.read.packet_count);
            if (r->data_op == DATA_OP_PACKETS) {
                // For example, LBA 100 with 8 packets prints 100-107; a zero packet count prints
                // 100-100.
                ULONG64 last = p.read.packet_count != 0 ? p.read.lba + p.read.packet_count - 1 : p.read.lba;
                kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    LBA range %llu-%llu.\n", prefix,
                           (unsigned long long)p.read.lba, (unsigned long long)last);
            }
            break;
        case REQUEST_PAGE_PROGRAM:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    addr %u:%u size %u.\n", prefix, (ULONG)p.page_program.eb,
                       (ULONG)p.page_program.page, p.page_program.size);
            break;
        case REQUEST_ADVANCE_AP:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    EB %u %s.\n", prefix, (ULONG)p.advance.eb,
                       post ? "unknonw" : (p.advance.closed != 0 ? "closed" : "no action"));
            break;
        case REQUEST_CLOSE_AP:
            if (post) {
                kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    closed EB %u\n", prefix, (ULONG)p.close.eb);
            }
            break;
        case REQUEST_MASKED_PAGE_READ:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    eb %u page %u size %u.\n", prefix, (ULONG)p.masked_read.eb,
                       (ULONG)p.masked_read.page, p.masked_read.size);
            break;
        case REQUEST_BINARY_COMMAND:
            kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    num_cmds: %d, buffer: %p \n", prefix, (int)p.binary.count,
                       p.binary.buffer);
            break;
        default:
            break;
    }
}

// Reads the flags as one 64-bit load, because other paths may change flag bits while a request is
// printed.
ULONG64 request_flags_now(const velkor_request* request) {
    return (ULONG64)ReadNoFence64((volatile const LONG64*)&request->flags);
}

}  // namespace

// Only a table lookup, which is why any IRQL is allowed. Types at or past REQUEST_TYPE_COUNT map
// to "invalid_request_type".
const char* request_type_name(ULONG type) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    return type_names[type < REQUEST_TYPE_COUNT ? type : REQUEST_TYPE_COUNT];
}

const char* data_op_name(ULONG op) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return op < DATA_OP_COUNT ? op_names[op] : "invalid-op";
}

// Prints one header line, then the type's parameters, then the scatter/gather list only when
// print_sgl is set. `post` labels the line and selects the post-completion parameters.
void request_print_detail(const velkor_request* request, const char* prefix, bool print_sgl, int sgl_option,
                          bool post) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The completion side may fail a request on the card (interlocked) while it is printed.
    kpav_print(KPAV_CLASS_NORMAL, "pavinf %s %s %s request %p op %s flags 0x%llx %s fail %d chain_fail %d\n", prefix,
               channel_name(request->channel), request_type_name(request->type), (const void*)request,
               data_op_name(request->data_op), (unsigned long long)request_flags_now(request), post ? "post" : "pre ",
               (int)ReadNoFence((volatile LONG*)&request->fail), (int)ReadNoFence(&request->chain_fail));
    print_params(request, prefix, post);
    if (!print_sgl) {
        return;
    }
    if (request->list == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s scatter/gather list: NULL\n", prefix);
        return;
    }
    kpav_print(KPAV_CLASS_NORMAL, "%s scatter/gather list:\n", prefix);
    kpav_sgl_dump(request->list, nullptr, prefix, sgl_option);
}

// Prints each other member of the chain as post-completion detail, without scatter/gather lists.
void request_print_chain(const velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    walk_related(request, [](const velkor_request* member) { request_print_detail(member, "related:", false, 0, true); });
}

// The fuller diagnostic: the pre-completion detail line, then the read-level overrides, the chain
// position, the completions still owed, the buffer slots held, the completion queue and tag, the
// start bank and the retry state.
void dump_request(const velkor_request* request, const char* prefix) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    request_print_detail(request, prefix, false, 0, false);
    const nand_dev* channel = request->channel;
    const ULONG64 flags = request_flags_now(request);
    if ((flags & REQ_READ_LEVELS) != 0) {
        // The per-bank read-level overrides the request carries.
        char list[225];
        size_t used = 0;
        list[0] = 0;
        // Clamped to the eight override words the request holds; a null channel prints all eight.
        // Overrides print as signed values, so the all-ones "none" shows as -1.
        ULONG banks = channel != nullptr && channel->geometry.banks <= 8 ? channel->geometry.banks : 8;
        // The loop stops once the 225-byte buffer is full; a longer list is cut rather than
        // overrun.
        for (ULONG bank = 0; bank < banks && used < sizeof list - 1; bank++) {
            int n = kpav_snprintf(list + used, sizeof list - used, " bank %u: %d", bank,
                                  (int)request->readlevel_override[bank]);
            used += n > 0 ? (size_t)n : 0;
        }
        kpav_print(KPAV_CLASS_NORMAL, "pavinf %s     psub%s\n", prefix, list);
    }
    // "head" and "tail" come from the flags set by request_chain_validate, while "first" and
    // "last" come from the list position, so they can differ before validation.
    const velkor_request* head = request->chain_head != nullptr ? request->chain_head : request;
    bool first = request == head;
    bool last = request->chain_link.Flink == &head->chain_link;
    kpav_print(KPAV_CLASS_NORMAL,
               "pavinf %s   %s%s%s%s subs(%u) outstanding_DMAs %u outstanding_reports %u outstanding_bank_cmds %u "
               "outstanding_packetizer_cmds %u outstanding_flushes %u\n",
               prefix, (flags & REQ_CHAIN_HEAD) != 0 ? " head" : "",
               (flags & REQ_CHAIN_TAIL) != 0 ? " tail" : "", first ? " first" : "", last ? " last" : "",
               head->chain_count, (ULONG)ReadNoFence(&request->pending_dma),
               (ULONG)ReadNoFence(&request->pending_report), (ULONG)ReadNoFence(&request->pending_bank),
               (ULONG)ReadNoFence(&request->pending_stats), (ULONG)ReadNoFence(&request->flush_waiting));
    // A buffer slot the request does not hold prints as -1.
    kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    IOC bufs ebo: %d ebf: %d ebi: 0x%x\n", prefix,
               (flags & REQ_EBH_SLOT) != 0 ? (int)request->ebh_slot : -1,
               (flags & REQ_EBF_SLOT) != 0 ? (int)request->ebf_slot : -1,
               (flags & REQ_EBI_SLOTS) != 0 ? request->ebi_mask : 0);
    kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    AGC %u.\n", prefix, request->agc);
    if (request->completion_ring != nullptr && channel != nullptr) {
        // The queue number is the ring's index in the channel's cqs array, taken by pointer
        // difference; the tag is the pool index.
        kpav_print(KPAV_CLASS_NORMAL, "pavinf %s    Multq-queue %u, Multq-tag: %u\n", prefix,
                   (ULONG)(request->completion_ring - channel->cqs), (ULONG)request->pool_index);
    }
    // The bank of the pad the request starts on (pad 0 for requests without one).
    ULONG banks = channel != nullptr && channel->geometry.banks != 0 ? channel->geometry.banks : 1;
    kpav_print(KPAV_CLASS_NORMAL, "pavinf %s   start_bank= %d\n", prefix, (int)(request->pad_index % banks));
    // Requests of this pipeline carry no VSRs.
    dump_vsr_list(0, nullptr, prefix);
    // The retry state is printed only for requests marked REQ_RETRY.
    if ((flags & REQ_RETRY) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "pavinf %s   retry state %u orange step %u parity step %u.\n", prefix,
                   (ULONG)request->retry_state[0], (ULONG)request->retry_state[1], (ULONG)request->retry_state[2]);
    }
}

// Dumps each other member of the chain in full, up to related_limit of them.
void dump_request_related(const velkor_request* request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    walk_related(request, [](const velkor_request* member) { dump_request(member, "related:"); });
}
