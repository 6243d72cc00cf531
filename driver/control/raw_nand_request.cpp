#include "driver/control/raw_nand_request.h"

#include "driver/control/device_info.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/direct_cmds.h"
#include "driver/pipeline/eb_geometry.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"

namespace {

kpav_cache record_cache;
bool record_cache_made = false;

// The card's NAND window: the only registers a binary command's micro-operations may write.
constexpr ULONG NAND_WINDOW_FIRST = BAR_NAND;
constexpr ULONG NAND_WINDOW_END = BAR_NAND + 0x8000;
constexpr ULONG PAGE_BYTES = 4096;

template <typename T>
T get(const UCHAR* r, ULONG offset) {
    T value;
    RtlCopyMemory(&value, r + offset, sizeof value);
    return value;
}

// What a raw request holds while it runs; released on every path by release().
struct raw_run {
    pipeline_device* card = nullptr;
    UCHAR* record = nullptr;  // the caller's 432 bytes, from the cache
    velkor_request* request = nullptr;  // taken and not yet submitted
    void* data = nullptr;
    ULONG data_length = 0;
    hw_reg_item* items = nullptr;
    ULONG item_count = 0;
    ULONG* results = nullptr;
    ULONG result_words = 0;
    void* detail = nullptr;
    bool held = false;
    erase_result erase{};
    UCHAR failure[RAW_FAILURE_MASK_BYTES] = {};  // the failure mask the request left
};

void release(raw_run* run) {
    if (run->held) {
        ExAcquireFastMutex(&run->card->raw_access_mutex);
        run->card->raw_access_holds--;
        ExReleaseFastMutex(&run->card->raw_access_mutex);
    }
    if (run->request != nullptr) {
        request_free(run->request);
    }
    kpav_free_if(run->detail, KPAV_TAG_MAL);
    kpav_free_if(run->data, KPAV_TAG_VML);
    kpav_free_if(run->items, KPAV_TAG_VML);
    kpav_free_if(run->results, KPAV_TAG_VML);
    if (run->record != nullptr) {
        kpav_cache_free(&record_cache, run->record);
    }
}

bool takes_hold(ULONG type) {
    return type == REQUEST_ERASE || type == REQUEST_APPEND || type == REQUEST_OPEN_AP || type == REQUEST_CLOSE_AP;
}

bool needs_data(ULONG type, ULONG op) {
    return type == REQUEST_APPEND || (type == REQUEST_PAGE_PROGRAM && op != DATA_OP_FILL) ||
           (type == REQUEST_READ && op != DATA_OP_CHECK_READ);
}

// The raw-access hold, as PAV_IOCTL_HOLD takes it: -16 while the block device claims the card.
int take_hold(raw_run* run) {
    pipeline_device* card = run->card;
    ExAcquireFastMutex(&card->raw_access_mutex);
    int rc = 0;
    if (card->data_device_claimed) {
        rc = -KPAV_EBUSY;
    } else {
        card->raw_access_holds++;
        run->held = true;
    }
    ExReleaseFastMutex(&card->raw_access_mutex);
    return rc;
}

// What the card makes of a binary command's port writes, bank by bank: a trigger step runs the
// bytes its bank's port holds, and the card answers a read-back for a sequence that ends in an
// end word (239, or all ones); a port of the lone reset byte answers none, as does an empty one.
// A command that waits for its read-back must therefore trigger at least one ended sequence, on
// a bank the card has, end every sequence it triggers (a sequence cut short is dropped, and the
// wait would last until the channel's watchdog fails the card) and leave no port holding bytes
// that no trigger takes (a later command to that bank would find them before its own).
constexpr ULONG PORT_FIRST = BAR_NAND + NAND_BANK_PORT;
constexpr ULONG PORT_STRIDE = 32;
constexpr ULONG PORT_COUNT = 8;
constexpr ULONG SEQUENCE_END = 239;
constexpr ULONG SEQUENCE_END_WIDE = 0xFFFFFFFFu;
constexpr ULONG NAND_RESET_BYTE = 0xFF;

struct port_fill {
    ULONG bytes;      // written since the bank's last trigger
    ULONG last_word;  // the last four of them, the latest in the top byte
};

bool port_of(const hw_reg_item& item, ULONG* bank) {
    if (item.reg < PORT_FIRST || item.reg >= PORT_FIRST + PORT_STRIDE * PORT_COUNT ||
        (item.reg - PORT_FIRST) % PORT_STRIDE != 0) {
        return false;
    }
    *bank = (item.reg - PORT_FIRST) / PORT_STRIDE;
    return true;
}

bool trigger_of(const hw_reg_item& item, ULONG* bank) {
    if (!binary_items_trigger(&item, 1)) {
        return false;
    }
    *bank = item.value >> 28;
    return true;
}

// The bank whose sequence does not end (-1: none) for a command on a card of `banks` banks.
LONG binary_unended_bank(const hw_reg_item* items, ULONG count, ULONG banks) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    port_fill ports[PORT_COUNT] = {};
    bool answered = false;
    LONG last_trigger = -1;
    for (ULONG i = 0; i < count; i++) {
        const hw_reg_item& item = items[i];
        ULONG bank = 0;
        if (port_of(item, &bank)) {
            port_fill& p = ports[bank];
            if (item.split != 0) {
                p.bytes += 4;
                p.last_word = item.value;
            } else {
                p.bytes += 1;
                p.last_word = p.last_word >> 8 | (item.value & 0xFF) << 24;
            }
            continue;
        }
        if (!trigger_of(item, &bank)) {
            continue;
        }
        if (bank >= banks || bank >= PORT_COUNT) {
            return (LONG)bank;  // no such bank: the card answers nothing
        }
        last_trigger = (LONG)bank;
        port_fill p = ports[bank];
        ports[bank] = port_fill{};
        bool reset = (p.bytes == 1 && p.last_word >> 24 == NAND_RESET_BYTE) ||
                     (p.bytes == 4 && p.last_word == NAND_RESET_BYTE);
        if (p.bytes == 0 || reset) {
            continue;
        }
        if (p.bytes % 4 != 0 || (p.last_word != SEQUENCE_END && p.last_word != SEQUENCE_END_WIDE)) {
            return (LONG)bank;
        }
        answered = true;
    }
    for (ULONG bank = 0; bank < PORT_COUNT; bank++) {
        if (ports[bank].bytes != 0) {
            return (LONG)bank;
        }
    }
    return answered ? -1 : last_trigger;
}

// The binary command's micro-operations and result array (steps checked before anything is
// copied): 0, -22, -12 or -14.
int take_binary(raw_run* run, const control_record* caller) {
    const UCHAR* r = run->record;
    ULONG64 ops = get<ULONG64>(r, RAW_AT_OPS);
    ULONG count = get<ULONG>(r, RAW_AT_OP_COUNT);
    ULONG first = get<ULONG>(r, RAW_AT_OP_FIRST);
    if (ops == 0 || count > RAW_MICRO_OPS_MAX || (first != 0xFFFFFFFFu && first > count)) {
        return -KPAV_EINVAL;
    }
    ULONG words = get<ULONG>(r, RAW_AT_RESULT_COUNT);
    ULONG64 results = get<ULONG64>(r, RAW_AT_RESULTS);
    if (words != 0) {
        if (results == 0 || words > RAW_RESULT_WORDS_MAX) {
            return -KPAV_EINVAL;
        }
        run->results = (ULONG*)kpav_zalloc(words * sizeof(ULONG), KPAV_TAG_VML);
        if (run->results == nullptr) {
            return -KPAV_ENOMEM;
        }
        run->result_words = words;
    }
    const UCHAR* source = control_side_range(caller, ops, count * RAW_MICRO_OP_BYTES, false);
    if (count != 0 && source == nullptr) {
        return -KPAV_EFAULT;
    }
    ULONG start = first == 0xFFFFFFFFu ? 0 : first;
    run->item_count = count - start;
    if (run->item_count == 0) {
        return 0;  // nothing to send: the pipeline refuses the command
    }
    run->items = (hw_reg_item*)kpav_zalloc(run->item_count * sizeof(hw_reg_item), KPAV_TAG_VML);
    if (run->items == nullptr) {
        return -KPAV_ENOMEM;
    }
    for (ULONG i = 0; i < run->item_count; i++) {
        raw_micro_op op;
        RtlCopyMemory(&op, source + (start + i) * RAW_MICRO_OP_BYTES, sizeof op);
        if (op.reg < NAND_WINDOW_FIRST || op.reg >= NAND_WINDOW_END || op.reg % 4 != 0) {
            return -KPAV_EINVAL;  // the command ring reaches every register: keep to the NAND's
        }
        run->items[i] = hw_reg_item{op.value, op.reg, (UCHAR)(op.flags & 1)};
    }
    if (run->result_words == 0) {
        return 0;
    }
    if (!binary_items_trigger(run->items, run->item_count)) {
        // Results come back only after a trigger step: without one the wait would never end.
        kpav_print(KPAV_CLASS_NORMAL, "%s: Binary command asks for results but has no trigger.\n",
                   pav_card_name(run->card));
        return -KPAV_EINVAL;
    }
    LONG unended = binary_unended_bank(run->items, run->item_count, run->card->nand->geometry.banks);
    if (unended >= 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Binary command's sequence for bank %d does not end.\n",
                   pav_card_name(run->card), (int)unended);
        return -KPAV_EINVAL;
    }
    return 0;
}

// Fills the request as the record's type: 0 or -22.
int fill_request(raw_run* run, nand_dev* channel, ULONG type, ULONG op) {
    const UCHAR* r = run->record;
    velkor_request* request = run->request;
    USHORT eb = get<USHORT>(r, RAW_AT_EB);
    ULONG64 offset = get<ULONG64>(r, RAW_AT_OFFSET);
    ULONG length = get<ULONG>(r, RAW_AT_LENGTH);
    request->type = type;
    switch (type) {
    case REQUEST_ERASE:
        request->params.erase.eb = eb;
        request->params.erase.result = &run->erase;
        break;
    case REQUEST_APPEND:
        // The data log's append point: the hold this request took excludes the store that owns
        // one, so the raw path has none.
        return -KPAV_EINVAL;
    case REQUEST_READ:
        request->data_op = DATA_OP_RAW_DATA;
        request->params.read.address.offset = offset;
        request->params.read.address.eb = eb;
        request->params.read.data_length = length;
        request->params.read.transfer_length = length;
        break;
    case REQUEST_PAGE_PROGRAM: {
        // The page that starts at the offset: a program begins at a page.
        eb_place place;
        if (eb >= ebinfo_table(channel)->count || !eb_locate(channel, eb, offset, &place) || place.in_pad != 0) {
            return -KPAV_EINVAL;
        }
        ULONG pads = channel->geometry.pads != 0 ? channel->geometry.pads : 1;
        request->params.page_program.eb = eb;
        request->params.page_program.page = (USHORT)(place.row * pads + place.pad);
        request->params.page_program.size = length;
        request->params.page_program.buffer_set = nullptr;
        if (channel->geometry.flushless == 0) {
            request->flags |= REQ_FLUSH_JOIN;
        }
        break;
    }
    case REQUEST_BINARY_COMMAND: {
        auto& binary = request->params.binary;
        binary.buffer = nullptr;
        binary.items = run->items;
        binary.item_count = run->item_count;
        binary.readback = run->results;
        binary.readback_words = run->result_words;
        binary.count = run->result_words != 0 ? 1 : 0;
        binary.parameters[0] = get<ULONG>(r, RAW_AT_OP_PARAM);
        for (ULONG i = 0; i < 3; i++) {
            binary.parameters[i + 1] = get<ULONG>(r, RAW_AT_PARAMETERS + 4 * i);
        }
        break;
    }
    case REQUEST_SAMPLE_PADS: {
        auto& sample = request->params.sample;
        sample.eb = eb;
        sample.page = get<USHORT>(r, RAW_AT_SAMPLE);
        sample.page_count = get<USHORT>(r, RAW_AT_SAMPLE + 2);
        sample.plane_mask = get<USHORT>(r, RAW_AT_SAMPLE + 4);
        sample.levels = get<USHORT>(r, RAW_AT_SAMPLE + 6);
        request->data_op = DATA_OP_CHECK_READ;
        break;
    }
    default:
        // Barrier, advance, open and close of an append point, masked page read: the type alone.
        break;
    }
    request->data_op = op;  // the record's data operation has the last word
    return 0;
}

// The record's flag bits as the request's (and the pad selection's levels).
void apply_flags(raw_run* run, nand_dev* channel) {
    const UCHAR* r = run->record;
    velkor_request* request = run->request;
    UCHAR flags = r[RAW_AT_FLAGS];
    if ((flags & RAW_FLAG_FLUSH) != 0) {
        request->flags |= REQ_FLUSH_JOIN | REQ_FLUSH_WAITER;
    }
    if ((flags & RAW_FLAG_DETAIL) != 0) {
        request->flags |= REQ_SAMPLE_18 | REQ_STATS_17;
        request->sample_buffer = run->detail;
    }
    if ((flags & RAW_FLAG_NO_READ_COUNT) != 0) {
        request->flags |= REQ_NO_READ_COUNT;
    }
    if ((flags & RAW_FLAG_CHECK_READ) != 0) {
        request->flags |= REQ_CHECK_READ;
    }
    if ((flags & RAW_FLAG_SAMPLE) != 0) {
        request->flags |= REQ_SAMPLE_12;
    }
    if ((flags & RAW_FLAG_PAD_SELECTION) != 0) {
        // The caller's levels replace the block's: the read-threshold word goes out for each
        // selected bank, the level bytes (a bank's pads after another's) are kept with it.
        request->flags |= REQ_LEVEL_RETRY;
        request->retry_die_mask = get<ULONG>(r, RAW_AT_PAD_WORD);
        request->retry_word = get<ULONG>(r, RAW_AT_PAD_PARAMETER);
        ULONG pads = channel->geometry.total_pads != 0 ? channel->geometry.total_pads : 1;
        for (ULONG bank = 0; bank < 8; bank++) {
            for (ULONG pad = 0; pad < pads && pad < 32 && bank * pads + pad < RAW_PAD_BYTES; pad++) {
                request->pad_levels[bank][pad] = (CHAR)r[RAW_AT_PAD_BYTES + bank * pads + pad];
            }
            if ((request->retry_die_mask >> bank & 1) != 0) {
                request->readlevel_override[bank] = request->retry_word;
                request->flags |= REQ_READ_LEVELS;
            }
        }
    }
}

// Steps up to the submit; the request's result through *out_result once it ran. A negative
// return is the request's refusal before it ran.
int prepare_and_run(raw_run* run, const control_record* caller, int* out_result) {
    pipeline_device* card = run->card;
    const char* name = pav_card_name(card);
    UCHAR* r = run->record;
    if (control_copy_in(caller, 0, r, RAW_REQUEST_BYTES) != 0) {
        return -KPAV_EFAULT;
    }
    LONG channel_number = get<LONG>(r, RAW_AT_CHANNEL);
    ULONG type = get<ULONG>(r, RAW_AT_TYPE);
    ULONG op = get<ULONG>(r, RAW_AT_DATA_OP);
    if (channel_number > 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Channel number %d too high (max %d).\n", name, (int)channel_number, 0);
        return -KPAV_EINVAL;
    }
    if (type < REQUEST_ERASE || type > REQUEST_SAMPLE_PADS) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Invalid request type %d.\n", name, (int)type);
        return -KPAV_EINVAL;
    }
    if (op < DATA_OP_RAW_DATA || op > DATA_OP_FILL) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Invalid request op %d.\n", name, (int)op);
        return -KPAV_EINVAL;
    }
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    if (table == nullptr) {
        return -KPAV_ENODEV;  // no channel, or no erase-block information: no media to reach
    }
    USHORT eb = get<USHORT>(r, RAW_AT_EB);
    ULONG64 offset = get<ULONG64>(r, RAW_AT_OFFSET);
    ULONG length = get<ULONG>(r, RAW_AT_LENGTH);
    if (type == REQUEST_ERASE || type == REQUEST_READ) {
        if (eb >= table->count) {
            return -KPAV_EINVAL;
        }
        ULONG64 capacity = ebinfo_eb_cached_capacity(channel, eb);
        if (type == REQUEST_READ && (offset >= capacity || offset + length > capacity)) {
            return -KPAV_EINVAL;
        }
        // The card reads in 8-byte units: a read that does not start and end on one is refused
        // before a request is taken.
        if (type == REQUEST_READ && (offset % 8 != 0 || length % 8 != 0)) {
            return -KPAV_EINVAL;
        }
    }
    // A program moves its data (or its fill) in the same 8-byte units: of any other length the
    // card never ends it, and the channel would wait for its watchdog and fail.
    if (type == REQUEST_PAGE_PROGRAM && length % 8 != 0) {
        return -KPAV_EINVAL;
    }

    tavrin_ioctx* context = request_alloc(channel, REQUEST_ALLOC_WAIT);
    if (context == nullptr) {
        if (!channel_failed(channel)) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Could not get request.\n", name);
        }
        return -KPAV_ENOMEM;
    }
    run->request = context->request;

    if (needs_data(type, op)) {
        ULONG limit = channel->sgl_capacity;
        if (length == 0 || length > RAW_DATA_MAX || length / PAGE_BYTES + 2 > limit) {
            return -KPAV_EINVAL;
        }
        run->data = kpav_zalloc(length, KPAV_TAG_VML);
        if (run->data == nullptr) {
            return -KPAV_ENOMEM;
        }
        run->data_length = length;
    }
    if (type == REQUEST_BINARY_COMMAND) {
        int rc = take_binary(run, caller);
        if (rc != 0) {
            return rc;
        }
    }
    UCHAR flags = r[RAW_AT_FLAGS];
    if ((flags & RAW_FLAG_DETAIL) != 0) {
        run->detail = kpav_zalloc(RAW_DETAIL_BYTES, KPAV_TAG_MAL);
        if (run->detail == nullptr) {
            return -KPAV_ENOMEM;
        }
    }
    if (takes_hold(type)) {
        int rc = take_hold(run);
        if (rc != 0) {
            return rc;
        }
    }
    velkor_request* request = run->request;
    ULONG ordering = get<ULONG>(r, RAW_AT_ORDERING);
    bool ordered = ordering == 2 || (ordering == 1 && card_controller_flags(card).second == 0);
    if (ordering > 2) {
        return -KPAV_EINVAL;
    }
    if (ordered && channel->geometry.flushless == 0) {
        request->flags |= REQ_FLUSH_JOIN | REQ_FLUSH_WAITER;
    }
    apply_flags(run, channel);
    int rc = fill_request(run, channel, type, op);
    if (rc != 0) {
        return rc;
    }

    if (run->data != nullptr) {
        if (type == REQUEST_PAGE_PROGRAM && control_copy_in(caller, RAW_REQUEST_BYTES, run->data, length) != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to copy in buffer\n", name);
            return -KPAV_EFAULT;
        }
        rc = sgl_map_buffer(&request->list, run->data, length);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Unable to map memory for request (%d) (bytes: %d).\n", name, rc,
                       (int)length);
            return rc;
        }
    } else if (type == REQUEST_READ || type == REQUEST_SAMPLE_PADS) {
        // A check read's and a pad sample's 8 bytes land in the request's own area.
        rc = sgl_map_buffer(&request->list, request->inline_data, 8);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Unable to map memory for request (%d) (bytes: %d).\n", name, rc, 8);
            return rc;
        }
    }
    ULONG retry = get<ULONG>(r, RAW_AT_RETRY);
    if (retry != 0xFFFFFFFFu) {
        for (ULONG& level : request->readlevel_override) {
            level = retry;
        }
        // Marked as given: the block's own levels stay out of it.
        request->flags |= REQ_READ_LEVELS | REQ_SAMPLE_12;
    }
    // The synchronous run validates, submits and waits; the failure mask is what an erase's
    // result area, or a page program's in order (ordering 2), holds afterwards.
    *out_result = request_run_sync(context);
    if (type == REQUEST_ERASE) {
        RtlCopyMemory(run->failure, &run->erase, sizeof run->failure);
    } else if (type == REQUEST_PAGE_PROGRAM && ordering == 2) {
        static_assert(sizeof request->bad_pad_map == RAW_FAILURE_MASK_BYTES);
        RtlCopyMemory(run->failure, request->bad_pad_map, sizeof run->failure);
    }
    run->request = nullptr;
    request_free_list(request);
    return 0;
}

}  // namespace

int raw_request_cache_create() {
    PAGED_CODE();
    int rc = __kpav_create_cache(&record_cache, "tavrin_user_ll_request-strovane", RAW_REQUEST_BYTES);
    record_cache_made = rc == 0;
    return rc;
}

void raw_request_cache_destroy() {
    PAGED_CODE();
    if (record_cache_made) {
        kpav_destroy_cache(&record_cache);
        record_cache_made = false;
    }
}

int raw_nand_request(pipeline_device* card, const control_record* caller) {
    PAGED_CODE();
    raw_run run;
    run.card = card;
    run.record = record_cache_made ? (UCHAR*)kpav_cache_alloc(&record_cache) : nullptr;
    if (run.record == nullptr) {
        return -KPAV_ENOMEM;
    }
    int result = 0;
    int rc = prepare_and_run(&run, caller, &result);
    if (rc == 0) {
        ULONG type = get<ULONG>(run.record, RAW_AT_TYPE);
        ULONG op = get<ULONG>(run.record, RAW_AT_DATA_OP);
        rc = result;
        if (rc == PAV_ERASED_MEDIA && (run.record[RAW_AT_FLAGS] & RAW_FLAG_REPORT_ERASED) == 0) {
            rc = 0;
        }
        if (rc != 0) {
            if (control_copy_out(caller, 0, run.failure, sizeof run.failure) != 0) {
                kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to copy out failure mask.\n", pav_card_name(card));
                rc = -KPAV_EFAULT;
            }
        }
        bool copy_failed = false;
        if (type == REQUEST_READ && op != DATA_OP_CHECK_READ && run.data != nullptr) {
            copy_failed = control_copy_out(caller, RAW_REQUEST_BYTES, run.data, run.data_length) != 0;
        }
        if (type == REQUEST_BINARY_COMMAND && run.results != nullptr) {
            UCHAR* out = control_side_range(caller, get<ULONG64>(run.record, RAW_AT_RESULTS),
                                            run.result_words * sizeof(ULONG), true);
            copy_failed = out == nullptr;
            if (out != nullptr) {
                RtlCopyMemory(out, run.results, run.result_words * sizeof(ULONG));
            }
        }
        if (copy_failed) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to copy out data.\n", pav_card_name(card));
            rc = -KPAV_EFAULT;
        }
    }
    release(&run);
    return rc;
}
