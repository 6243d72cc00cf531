/*
 * Handles one card's control requests. Most handlers copy a fixed-size record in from the caller's
 * control_record, fill it from the card's channel, NV data, attached data device or PCI device,
 * and copy it back; where both can fail, a copy-out error usually wins over the handler's own
 * result. Handlers that touch the attached store hold it between attach_control_get and
 * attach_control_put. The erase-block table's device state, the groomer's state and the card's
 * attach fields are read under their spin locks. card_status_record and card_driver_info_record
 * wrap a plain buffer in a control_record so that in-driver callers reuse get_status and
 * get_driver_info.
 */
#include "driver/control/control_handlers.h"

#include <cstddef>
#include <cstring>

#include "driver/block/bdev.h"
#include "driver/control/control_codes.h"
#include "driver/controller/card.h"
#include "driver/controller/health.h"
#include "driver/controller/mid.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/pci.h"
#include "driver/platform/time.h"
#include "driver/platform/version.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/format.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/groomer/log_agent.h"
#include "driver/store/io/capabilities.h"
#include "driver/store/log/datalog.h"
#include "driver/store/log/datalog_groom.h"
#include "driver/store/log/nvdata.h"
#include "driver/volume/attach.h"

namespace {

// Attach states of the card (the store's); a card without a store is detached.
constexpr ULONG ATTACH_STATE_DETACHED = 1;
// State that fill_device_status reports when channel_failed holds, in place of the erase-block
// table's device state.
constexpr ULONG STATE_FAILED = 10;
// The answer of the NV data's queries on a card that keeps none.
constexpr int NV_INFO_ABSENT = -KPAV_EPERM;

// True when the card's minimal-mode reasons include PAV_MINIMAL. In that case the NV data queries
// below are skipped and answer NV_INFO_ABSENT.
bool card_minimal(const pipeline_device* card) {
    return (card->minimal_mode_reasons & PAV_MINIMAL) != 0;
}

// A failure of either the card's own channel state or, when present, the nand channel's state
// counts as failed.
bool channel_failed(const pipeline_device* card) {
    return card_channel_state(card) == CHANNEL_STATE_FAILED ||
           (card->nand != nullptr && channel_state(card->nand) == CHANNEL_STATE_FAILED);
}

// Zero without a channel. get_attach_info then reports a single range 0..0.
ULONG eb_count(const pipeline_device* card) {
    return card->nand != nullptr ? card->nand->geometry.eb_count : 0;
}

// The holder name written into the identity and attach records. Null leaves those fields all zero.
const char* claim_holder(const pipeline_device* card) {
    return pav_data_device_claimed(card) ? "bdev" : nullptr;
}

// A record copied into pool, handed to `serve`, freed on every path: -KPAV_ENOMEM without pool.
template <typename Serve>
int with_pool_copy(const control_record* record, ULONG size, Serve serve) {
    PAGED_CODE();
    // Allocated only for the duration of one request. Every path after this point reaches the free
    // below.
    auto* copy = (UCHAR*)kpav_alloc(size, KPAV_TAG_VML);
    if (copy == nullptr) {
        return -KPAV_ENOMEM;
    }
    // A copy-in failure returns control_copy_in's own code unchanged, not -KPAV_EFAULT, and serve
    // is not called.
    int rc = control_copy_in(record, 0, copy, size);
    if (rc == 0) {
        rc = serve(copy);
    }
    kpav_free(copy, KPAV_TAG_VML);
    return rc;
}

}  // namespace

int get_status(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    device_status_record r;
    if (control_copy_in(record, 0, &r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    // Only requests of zero or below are served. A positive request is refused before any card
    // state is read.
    if (r.request > 0) {
        return -KPAV_EINVAL;
    }
    // If this fails nothing is copied back, so the caller's buffer keeps what it sent.
    int rc = fill_device_status(&r, card);
    if (rc != 0) {
        return rc;
    }
    BOOLEAN minimal = FALSE;
    // The flags are computed after fill_device_status, and the minimal indication from the same
    // call is reported as 0 or 1.
    r.status_flags = translate_status_flags(card, 0, &minimal);
    r.minimal = minimal ? 1 : 0;
    return control_copy_out(record, 0, &r, sizeof r);
}

int get_driver_info(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // Zeroed, so any field fill_driver_info leaves unset reaches the caller as zero.
    auto* r = (driver_info_record*)kpav_zalloc(sizeof(driver_info_record), KPAV_TAG_VML);
    if (r == nullptr) {
        return -KPAV_ENOMEM;
    }
    fill_driver_info(r, card);
    BOOLEAN minimal = FALSE;
    // Only the minimal indication is used here: mode 2 for minimal, 1 otherwise. The returned
    // flags are discarded.
    translate_status_flags(card, 0, &minimal);
    r->mode = minimal ? 2 : 1;
    int rc = control_copy_out(record, 0, r, sizeof *r);
    kpav_free(r, KPAV_TAG_VML);
    return rc;
}

// The identity handshake (88 bytes).
int get_ids(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[88];
    // The caller's bytes are copied in first. Bytes 0-3, 74-79 and 84-87 go back exactly as the
    // caller sent them.
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    ULONG two = 2;
    ULONG level = PAV_INTERFACE_LEVEL;
    RtlCopyMemory(r + 4, &two, sizeof two);
    // 33 bytes are zeroed but at most 32 are copied, so byte 40 stays a terminator even for a
    // 32-character holder name.
    RtlZeroMemory(r + 8, 33);
    if (const char* holder = claim_holder(card)) {
        RtlCopyMemory(r + 8, holder, strnlen(holder, 32));
    }
    RtlZeroMemory(r + 41, 33);
    // The name length is capped at the smaller of the name field's size and 32. Byte 73 therefore
    // always stays zero.
    RtlCopyMemory(r + 41, card->name, strnlen(card->name, sizeof card->name < 32 ? sizeof card->name : 32));
    RtlCopyMemory(r + 80, &level, sizeof level);
    return control_copy_out(record, 0, r, sizeof r);
}

int kinfo_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The query is copied into pool and updated there by kinfo_access. The record's head is then
    // overwritten with that updated copy.
    return with_pool_copy(record, sizeof(kinfo_query), [&](UCHAR* copy) {
        auto* query = (kinfo_query*)copy;
        kinfo_node* root = nullptr;
        switch (query->selector) {
        case 0:
            break;  // the global tree
        case 1:
            // Without a channel the root stays null, just as in selector 0.
            root = card->nand != nullptr ? card->nand->kinfo_dir : nullptr;
            break;
        case 2:
            root = pav_driver_kinfo_root();
            break;
        default:
            return -KPAV_EINVAL;
        }
        // The data area behind the record, as far as the size field says (a size the tree
        // refuses reaches no data).
        UCHAR* data = nullptr;
        // The data area starts right after the query header. A size of zero, or one above
        // KINFO_MAX_TRANSFER, maps nothing and leaves kinfo_access to answer with null data.
        if (query->size != 0 && query->size <= KINFO_MAX_TRANSFER) {
            data = control_record_range(record, sizeof(kinfo_query), query->size, true);
            if (data == nullptr) {
                return -KPAV_EFAULT;
            }
        }
        int rc = kinfo_access(root, query, data, false);
        if (rc != 0) {
            return rc;
        }
        // Reached only when kinfo_access succeeds. On its error the caller's query header is left
        // untouched.
        return control_copy_out(record, 0, query, sizeof *query);
    });
}

int capabilities_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    capability_header header;
    if (control_copy_in(record, 0, &header, sizeof header) != 0) {
        return -KPAV_EFAULT;
    }
    // Only version 1 is served. The count is capped before capability_record_bytes so that the
    // needed size stays bounded.
    if (header.version != 1 || header.count > CAPABILITY_MAX_COUNT) {
        return -KPAV_EINVAL;
    }
    // The caller must then offer header.size of at least this. Otherwise it gets back only the
    // needed field and -KPAV_ENOMEM, and can retry with a buffer that large.
    ULONG needed = (ULONG)capability_record_bytes(header.count);
    if (header.size < needed) {
        // Only the header goes back, with the size the answer needs.
        return control_copy_out(record, offsetof(capability_header, needed), &needed, sizeof needed) != 0
                   ? -KPAV_EFAULT
                   : -KPAV_ENOMEM;
    }
    // The first needed bytes of the record, mapped writable. query_capabilities fills them in
    // place, so no copy-out follows.
    UCHAR* answer = control_record_range(record, 0, needed, true);
    if (answer == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Failed to copy in buffer.\n", pav_card_name(card));
        return -KPAV_EFAULT;
    }
    // The card's own query: no data device answers it yet.
    auto* r = (capability_header*)answer;
    // The needed size is written into the mapped answer before the query, so it holds even if
    // query_capabilities writes nothing else.
    r->needed = needed;
    return query_capabilities(card->nand, nullptr, r);
}

int get_capacity(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // Six 64-bit words are copied in. Words 0 and 1 go back as the caller sent them, and word 2 is
    // also an input when the MID has no maximum.
    ULONG64 r[6];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    const card_mid* mid = card->mid;
    if (mid == nullptr || mid->default_capacity_mb == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Unknown device capacity.\n", pav_card_name(card));
        return -KPAV_EINVAL;
    }
    // Capacities in MB are scaled by 1,000,000 to bytes. For example, default_capacity_mb 400
    // gives 400,000,000.
    ULONG64 rated = (ULONG64)mid->default_capacity_mb * 1000000;
    // With no maximum in the MID, the caller's own word 2 is used as the candidate maximum.
    ULONG64 maximum = mid->max_capacity_mb != 0 ? (ULONG64)mid->max_capacity_mb * 1000000 : r[2];
    // The reported maximum is never below the rated size. With rated 400,000,000 and a caller word
    // 2 of 0, word 2 becomes 400,000,000.
    r[2] = maximum > rated ? maximum : rated;
    r[3] = 1ull << 48;
    r[4] = rated;
    r[5] = 0;
    return control_copy_out(record, 0, r, sizeof r);
}

// Usable capacity and pad counts: on a detached card the capacity the erase-block information
// gives for the NV data's format, and the NV data's answer.
int set_attach_state(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[16];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    // Zero capacity and NV_INFO_ABSENT stand when there is no channel or the card is minimal. The
    // record is still copied out with those values.
    ULONG64 capacity = 0;
    int answer = NV_INFO_ABSENT;
    // On an nvdata_get_info error that error becomes the answer and capacity stays 0. The sector
    // size is used only when the NV data answered.
    if (card->nand != nullptr && !card_minimal(card)) {
        nvdata_info info;
        answer = nvdata_get_info(card->nand, &info);
        if (answer == 0) {
            capacity = ebinfo_usable_capacity(card->nand, info.sector_size);
        }
    }
    RtlCopyMemory(r, &capacity, sizeof capacity);
    USHORT pads[2] = {0, 0};
    ULONG usable = 0;
    // Pads need the erase-block information as well as the channel. pads[0] = 1 marks the count
    // valid, and the usable count is truncated to 16 bits.
    if (!card_minimal(card) && card->nand != nullptr && card->nand->ebinfo != nullptr &&
        ebinfo_count_usable_pads(card->nand, &usable) == 0) {
        pads[0] = 1;
        pads[1] = (USHORT)usable;
    }
    RtlCopyMemory(r + 8, pads, sizeof pads);
    int rc = control_copy_out(record, 0, r, sizeof r);
    // The record is copied even when the NV data is absent. A copy-out error takes precedence over
    // the NV answer.
    return rc != 0 ? rc : answer;
}

int get_attach_info(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // 20 words (80 bytes) are copied in. Every word below is overwritten, so nothing the caller
    // sent survives apart from holder bytes past the copied name inside words 2-9, which are
    // zeroed first.
    ULONG r[20];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    RtlZeroMemory((UCHAR*)r + 8, 32);
    if (const char* holder = claim_holder(card)) {
        RtlCopyMemory((UCHAR*)r + 8, holder, strnlen(holder, 32));
    }
    ULONG count = eb_count(card);
    // The card's erase-block count, or 0 without a channel.
    r[10] = count;
    // Not attached (no store), claim type 0: the whole card is one range.
    r[0] = r[1] = 0;
    r[11] = 1;
    // Last erase-block index of the single range. For example, 1024 blocks give 1023, and zero
    // blocks give 0 rather than wrapping.
    r[12] = r[13] = count != 0 ? count - 1 : 0;
    r[14] = 1;
    for (ULONG i = 15; i < 20; i++) {
        r[i] = 0;
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// Offsets of the counters record (112 bytes, little-endian).
namespace counters_at {
constexpr size_t media_written = 0;      // the channel's bytes programmed
constexpr size_t host_written = 8;       // the data device's bytes written
constexpr size_t media_read = 16;        // the channel's bytes read
constexpr size_t host_read = 24;         // the data device's bytes read
constexpr size_t reads_completed = 32;   // sums of the data device's per-processor counts
constexpr size_t writes_completed = 40;
constexpr size_t erases = 48;            // the card's blocks erased
constexpr size_t discarded = 56;         // bytes the data device discarded (trims)
constexpr size_t handed_to_groomer = 64; // the scanner's blocks handed to the groomer
constexpr size_t scanned = 72;           // the scanner's blocks scanned
// The channel's allocated and high-water memory byte counts, read without fences.
constexpr size_t alloced = 80;
constexpr size_t high = 88;
// Bytes 96-99 are never written and stay zero.
constexpr size_t seconds = 100;          // u32: since the card started, or the NV data's attach seconds
constexpr size_t discards_completed = 104;
}  // namespace counters_at

int get_counters(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // Zero-initialised, so every counter whose source is missing (no channel, no data device, no
    // scanner) reads as zero.
    UCHAR r[112] = {};
    auto put64 = [&r](size_t at, ULONG64 value) { RtlCopyMemory(r + at, &value, sizeof value); };
    auto put32 = [&r](size_t at, ULONG value) { RtlCopyMemory(r + at, &value, sizeof value); };
    nand_dev* channel = card->nand;
    if (channel != nullptr) {
        put64(counters_at::media_written, channel_media_bytes_written(channel));
        put64(counters_at::media_read, channel_media_bytes_read(channel));
        put64(counters_at::alloced, (ULONG64)ReadNoFence64(&channel->memory.alloced_bytes));
        put64(counters_at::high, (ULONG64)ReadNoFence64(&channel->memory.high_bytes));
    }
    // With the data device attached the host's figures are its own (the attach record held
    // against a detach while they are read); without it, the NV data's lifetime ones.
    if (pav_blk* blk = attach_control_get(card)) {
        if (bdev* device = blk->device) {
            // The per-CPU counts and the byte totals are read under one counter_lock hold, so they
            // form one snapshot.
            kpav_spin_lock(&device->counter_lock);
            ULONG64 reads = 0;
            ULONG64 writes = 0;
            for (ULONG cpu = 0; cpu < device->cpu_slots; cpu++) {
                // A missing per-CPU array adds nothing rather than being dereferenced.
                reads += device->per_cpu[BDEV_CPU_READS] != nullptr ? device->per_cpu[BDEV_CPU_READS][cpu] : 0;
                writes += device->per_cpu[BDEV_CPU_WRITES] != nullptr ? device->per_cpu[BDEV_CPU_WRITES][cpu] : 0;
            }
            put64(counters_at::host_written, device->write_bytes);
            put64(counters_at::host_read, device->read_bytes);
            put64(counters_at::reads_completed, reads);
            put64(counters_at::writes_completed, writes);
            // Sectors are scaled to bytes. For example, 16 discarded sectors of 512 bytes report
            // 8,192.
            put64(counters_at::discarded, device->discard_sectors * device->sector_size);
            put64(counters_at::discards_completed, device->discards_completed);
            kpav_spin_unlock(&device->counter_lock);
        }
        // Every erase of the card's blocks: those of erase requests, and those an append point's
        // open makes of a block it re-erases.
        if (eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr) {
            // Only filled while the data device is attached. The counter is truncated to 32 bits
            // before widening.
            put64(counters_at::erases, (ULONG)ReadNoFence(&table->erase_counter));
        }
        // The scanner's blocks, read under its groomer's agents lock (none without a scanner).
        scanner_figures scanner{};
        // A nonzero return leaves both scanner counters at zero.
        if (scanner_get_figures(&blk->log, &scanner) == 0) {
            put64(counters_at::handed_to_groomer, scanner.handed_to_groomer);
            put64(counters_at::scanned, scanner.scanned);
        }
        ULONG64 started = card->last_start_us;
        ULONG64 now = kpav_get_usecs();
        // Microseconds since the last start, in whole seconds. For example, 90,500,000 µs gives
        // 90. It is zero if the card never started or the clock has not passed the start.
        put32(counters_at::seconds, started != 0 && now > started ? (ULONG)((now - started) / 1000000) : 0);
        // Released before the copy-out, which needs no store state.
        attach_control_put(blk);
        return control_copy_out(record, 0, r, sizeof r);
    }
    nvdata_lifetime lifetime;
    // Lifetime figures are used only when no data device claims the card. A claimed card without
    // an attach record reports the host counters as zero.
    if (!pav_data_device_claimed(card) && channel != nullptr && nvdata_get_record(channel, &lifetime) == 0) {
        put64(counters_at::host_written, lifetime.logical_written);
        put64(counters_at::host_read, lifetime.logical_read);
        put32(counters_at::seconds, lifetime.attach_secs);
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// The NV data's odometer (64 bytes): its error, without a copy, when the card keeps none.
int get_odometer(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    odometer_data r;
    int rc = card->nand != nullptr ? nvdata_get_counters(card->nand, &r) : -KPAV_ENOENT;
    // On error the record is not written at all, unlike get_uuid, which still copies out zeros.
    return rc != 0 ? rc : control_copy_out(record, 0, &r, sizeof r);
}

// The card's identity from its NV data: its origin and first-use times.
int get_uuid(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // Zeroed, so a card without NV data, or a minimal one, gets two zero words back along with
    // NV_INFO_ABSENT.
    ULONG64 r[2] = {};
    nvdata_lifetime lifetime;
    int rc = NV_INFO_ABSENT;
    if (!card_minimal(card) && card->nand != nullptr && nvdata_get_record(card->nand, &lifetime) == 0) {
        r[0] = lifetime.origin_secs;
        r[1] = lifetime.first_use_secs;
        rc = 0;
    }
    int copied = control_copy_out(record, 0, r, sizeof r);
    return copied != 0 ? copied : rc;
}

int get_format_info(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[NV_FORMAT_INFO_BYTES] = {};
    // The zeroed record goes back even when nvdata_format_info fails or the card has no channel.
    int rc = card->nand != nullptr ? nvdata_format_info(card->nand, r) : NV_INFO_ABSENT;
    int copied = control_copy_out(record, 0, r, sizeof r);
    return copied != 0 ? copied : rc;
}

int channel_query(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG r[2];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    // Only channel 0 exists on a card. Any other number is refused.
    if (r[0] != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Channel number too high.\n", pav_card_name(card));
        return -KPAV_EINVAL;
    }
    // 1 when the card has a channel and mel_no_map is false for it, otherwise 0.
    r[1] = card->nand != nullptr && !mel_no_map(card->nand) ? 1 : 0;
    return control_copy_out(record, 0, r, sizeof r);
}

int beacon_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG r[2];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    // Word 0 is passed to the callback, which may read or update it. The record is copied back
    // whatever the callback returns.
    int rc = card_state_callback(card, &r[0]);
    int copied = control_copy_out(record, 0, r, sizeof r);
    return copied != 0 ? copied : rc;
}

int get_param(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    return with_pool_copy(record, sizeof(kpav_param_get_record), [&](UCHAR* copy) {
        // The record is copied back even when the get fails. A copy-out error overrides the get's
        // result.
        int rc = kpav_param_get((kpav_param_get_record*)copy);
        int copied = control_copy_out(record, 0, copy, sizeof(kpav_param_get_record));
        return copied != 0 ? copied : rc;
    });
}

int set_param(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    // Nothing is copied back. The result of kpav_param_set is the whole answer.
    return with_pool_copy(record, sizeof(kpav_param_set_record),
                          [&](UCHAR* copy) { return kpav_param_set((const kpav_param_set_record*)copy); });
}

int list_params(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    ULONG size = 0;
    if (control_copy_in(record, 0, &size, sizeof size) != 0) {
        return -KPAV_EFAULT;
    }
    // The caller must state exactly the parameter count times KPAV_PARAM_NAME_SIZE. For example,
    // 10 parameters need 10 name slots, and any other size, larger or smaller, is refused.
    ULONG full = kpav_param_count() * (ULONG)KPAV_PARAM_NAME_SIZE;
    if (size != full) {
        return -KPAV_ENOMEM;
    }
    auto* names = (char*)kpav_zalloc(full, KPAV_TAG_VML);
    if (names == nullptr) {
        return -KPAV_ENOMEM;
    }
    ULONG length = 0;
    int rc = kpav_param_list(&length, names, full);
    // Clamped so the copy never reads past the pool buffer, whatever length kpav_param_list
    // reports.
    if (length > full) {
        length = full;
    }
    // The names go at offset 8 of the record, after the size word and the 4 bytes that follow it.
    // With length 0 nothing is copied, and the list call's result is returned.
    if (length != 0 && control_copy_out(record, 8, names, length) != 0) {
        rc = -KPAV_EFAULT;
    }
    kpav_free(names, KPAV_TAG_VML);
    return rc;
}

namespace {

// Fills bytes 0-2 with bus, device and function. It prefers the PCI device's values and falls back
// to the card's stored ones when there is no pdev.
void location_bytes(const pipeline_device* card, UCHAR* out) {
    const pci_dev* pdev = card->pdev;
    out[0] = pdev != nullptr ? pdev->bus : card->pci_bus;
    out[1] = pdev != nullptr ? pdev->device : card->pci_device;
    out[2] = pdev != nullptr ? pdev->function : card->pci_function;
}

}  // namespace

int get_pci_location(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // 24 bytes are copied in, and bytes 20-23 go back unchanged.
    UCHAR r[24];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    location_bytes(card, r);
    const pci_dev* pdev = card->pdev;
    // Byte 3 is the slot. Without a pdev, vendor, device and subsystem IDs all read zero.
    r[3] = pdev != nullptr ? pdev->slot : (UCHAR)card->slot;
    ULONG vendor = pdev != nullptr ? pdev->vendor_id : 0;
    ULONG device = pdev != nullptr ? pdev->device_id : 0;
    // For example, vendor 0x1234 and device 0x5678 give 0x56781234.
    ULONG both = device << 16 | vendor;  // as configuration space's first double word holds them
    USHORT subsystem[2] = {pdev != nullptr ? pdev->subsystem_vendor_id : (USHORT)0,
                           pdev != nullptr ? pdev->subsystem_device_id : (USHORT)0};
    RtlCopyMemory(r + 4, &vendor, 4);
    RtlCopyMemory(r + 8, &device, 4);
    RtlCopyMemory(r + 12, subsystem, 4);
    RtlCopyMemory(r + 16, &both, 4);
    return control_copy_out(record, 0, r, sizeof r);
}

int get_pcie_caps(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // Checked before anything is read or copied, so a card off the bus gets -KPAV_ENOTTY with the
    // record untouched.
    if (!card_on_bus(card) || card->pdev == nullptr) {
        return -KPAV_ENOTTY;
    }
    // The caller's record is not read. Bytes 3-23 and everything past the summary go back as zero.
    UCHAR r[104] = {};
    location_bytes(card, r);
    pcie_summary summary{};
    if (pcie_read_caps(card->pdev, &summary) != 0) {
        return -KPAV_ENOTTY;  // a read that failed is reported as no answer
    }
    // The capability summary starts at byte 24, after the location bytes and the zeroed gap.
    RtlCopyMemory(r + 24, &summary, sizeof summary);
    return control_copy_out(record, 0, r, sizeof r);
}

int get_pcie_link(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    if (!card_on_bus(card) || card->pdev == nullptr) {
        return -KPAV_ENOTTY;
    }
    UCHAR r[48];
    // Unlike get_pcie_caps, the caller's 48 bytes are copied in, and all but bytes 0-2 and 24-27
    // return unchanged.
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    location_bytes(card, r);
    ULONG errors = 0;
    // On failure nothing is copied back.
    if (pcie_get_error_state(card->pdev, &errors) != 0) {
        return -KPAV_ENOTTY;
    }
    RtlCopyMemory(r + 24, &errors, sizeof errors);
    return control_copy_out(record, 0, r, sizeof r);
}

namespace {

// The PCI configuration request record (40 bytes).
struct pci_config_record {
    UCHAR reserved[16];
    ULONG offset;
    ULONG width;   // 0 byte, 1 word, 2 double word
    ULONG status;  // 1 on entry; 1 on success, 0 on failure
    ULONG reserved28;
    ULONG value;
    ULONG reserved36;
};
// The static asserts pin the struct to the 40-byte record layout, so a field change that moves
// offset or value fails to compile.
static_assert(sizeof(pci_config_record) == 40);
static_assert(offsetof(pci_config_record, offset) == 16);
static_assert(offsetof(pci_config_record, value) == 32);

constexpr ULONG pci_config_space = 4096;

int pci_config(pipeline_device* card, bool write, const control_record* record) {
    PAGED_CODE();
    pci_config_record r;
    if (control_copy_in(record, 0, &r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    // The caller must send status 1. Any other value is refused before the width or offset is
    // looked at.
    if (r.status != 1) {
        return -KPAV_EINVAL;
    }
    static const ULONG widths[] = {1, 2, 4};
    int rc;
    if (r.width > 2) {
        rc = -KPAV_EINVAL;
    } else {
        // Width 0, 1 or 2 selects 1, 2 or 4 bytes. Anything above 2 was refused just above.
        ULONG bytes = widths[r.width];
        // The whole access inside configuration space, not only its first byte.
        bool inside = (ULONG64)r.offset + bytes <= pci_config_space;
        if (write && bytes == 2) {
            // Word writes take their own path through kpav_pci_write_config_word with the low 16
            // bits of value. They return that call's result unmapped.
            rc = inside ? kpav_pci_write_config_word(card->pdev, r.offset, (USHORT)r.value) : -KPAV_EINVAL;
        } else {
            // Byte accesses keep only the low 8 bits, so a byte write of 0x100 counts as a
            // zero-value write.
            ULONG value = bytes == 1 ? r.value & 0xFF : r.value;
            // A write whose value (after byte masking) is zero is refused, as is any access
            // without a pdev or outside configuration space.
            if (!inside || card->pdev == nullptr || (write && value == 0)) {
                rc = -KPAV_EINVAL;
            } else if (write) {
                rc = kpav_ntstatus_to_errno(kpav_pci_config_access(card->pdev, 1, &value, r.offset, bytes));
            } else {
                // Cleared so only the bytes the read returns are reported. r.value changes only on
                // success.
                value = 0;
                rc = kpav_ntstatus_to_errno(kpav_pci_config_access(card->pdev, 0, &value, r.offset, bytes));
                if (rc == 0) {
                    r.value = value;
                }
            }
        }
    }
    // Status and the record are copied back on every path past the copy-in, rejections included. A
    // copy-out failure then overrides rc with -KPAV_EFAULT.
    r.status = rc == 0 ? 1 : 0;
    if (control_copy_out(record, 0, &r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    return rc;
}

}  // namespace

int pci_config_read(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return pci_config(card, false, record);
}

int pci_config_write(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return pci_config(card, true, record);
}

int mel_user_event_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The request's size comes from pav_ioctl_size. The copy is made before the channel check, so
    // a card without a channel still pays for the copy-in.
    return with_pool_copy(record, pav_ioctl_size(PAV_IOCTL_MEL_USER_EVENT), [&](UCHAR* copy) {
        if (card->nand == nullptr) {
            return -KPAV_ENODEV;
        }
        return mel_user_event(card->nand, copy);
    });
}

// The data log's status while the store holds the card: the groomer's figures when it runs.
int log_query(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    datalog_status status = {};
    // -1 when no data device claims the card or no attach record is held. The zeroed status is
    // still copied out.
    int rc = -1;
    if (pav_blk* blk = pav_data_device_claimed(card) ? attach_control_get(card) : nullptr) {
        rc = 0;
        if (groomer* g = groomer_of(&blk->log)) {
            groomer_status_source source = {};
            // Only the state value needs the groomer's lock. The enabled flag and the two reserves
            // are read without it.
            kpav_spin_lock(&g->state.lock);
            source.state = g->state.value;
            kpav_spin_unlock(&g->state.lock);
            source.enabled = ReadNoFence(&g->enabled) != 0 ? 1 : 0;
            source.reserve = g->normal_reserve;
            source.second = g->idle_reserve;
            rc = datalog_get_status(&blk->log, &status, &source);
        }
        // Released after the groomer figures are gathered, so the log and groomer cannot go while
        // they are read.
        attach_control_put(blk);
    }
    int copied = control_copy_out(record, 0, &status, sizeof status);
    return copied != 0 ? copied : rc;
}

int write_mode_summary(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    pav_blk* blk = attach_control_get(card);
    if (blk == nullptr) {
        return -KPAV_EINVAL;
    }
    UCHAR r[40] = {};
    // Mode and reason are read while the attach record is held. It is released before the health
    // figures, which belong to the card.
    ULONG mode = bdev_write_mode(blk->device);
    ULONG reason = blk->data.mode_reason;
    attach_control_put(blk);
    RtlCopyMemory(r, &mode, sizeof mode);
    RtlCopyMemory(r + 4, &reason, sizeof reason);
    // The health thread's throttle statistics: power-limit events and the last one's time, the
    // thermal throttling count and its last time (none without the health record).
    if (const card_health* health = health_of(card)) {
        const throttle_statistics& s = health->stats;
        const ULONG64* fields[4] = {&s.power_limit_events, &s.power_limit_last_unix, &s.thermal_count,
                                    &s.thermal_last_unix};
        for (ULONG i = 0; i < 4; i++) {
            // Each throttle field is read on its own. The four values are not taken under one
            // lock.
            ULONG64 value = (ULONG64)ReadNoFence64((volatile const LONG64*)fields[i]);
            RtlCopyMemory(r + 8 + 8 * i, &value, sizeof value);
        }
    }
    return control_copy_out(record, 0, r, sizeof r);
}

int writes_allowed(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    pav_blk* blk = attach_control_get(card);
    if (blk == nullptr) {
        return -KPAV_EINVAL;
    }
    // 1 only when the write mode is BDEV_WRITE_NORMAL and the device flags' 0x4 bit is clear.
    ULONG allowed = bdev_write_mode(blk->device) == BDEV_WRITE_NORMAL && (ReadAcquire(&blk->device->flags) & 0x4) == 0
                        ? 1
                        : 0;
    attach_control_put(blk);
    return control_copy_out(record, 0, &allowed, sizeof allowed);
}

int data_device_pass(pipeline_device* card, ULONG number, const control_record* record) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    ULONG state = 0;
    if (table != nullptr) {
        // The device state is read under its lock. Only EB_DEVICE_ATTACHED lets the request reach
        // the data device.
        kpav_spin_lock(&table->device_state.lock);
        state = table->device_state.value;
        kpav_spin_unlock(&table->device_state.lock);
    }
    pav_blk* blk = state == EB_DEVICE_ATTACHED ? attach_control_get(card) : nullptr;
    if (blk == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Invalid ioctl request. Velkor is not attached %x.\n", pav_card_name(card),
                   number);
        return -KPAV_EINVAL;
    }
    // The whole record is mapped, writable only if the record says so, and bdev_ioctl_common
    // interprets it by number.
    UCHAR* data = control_record_range(record, 0, record->length, record->writable != FALSE);
    int rc = data != nullptr ? bdev_ioctl_common(blk->device, number, data) : -KPAV_EFAULT;
    // Released after the data device's handler returns, so the device cannot be detached
    // mid-request.
    attach_control_put(blk);
    return rc;
}

int fill_device_status(device_status_record* record, pipeline_device* card) {
    // May sleep-free callers up to APC_LEVEL use it. It only spins on locks and reads card fields.
    KPAV_IRQL_AT_MOST(APC_LEVEL);
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    if (channel_failed(card)) {
        // The card's own start-up failures and the channel's (heat, a watchdog, ...): either says
        // why.
        record->state = STATE_FAILED;
        // Both reasons are OR-ed, so a failure recorded by either the card's start-up or the
        // channel shows in fail_reason.
        record->fail_reason = (ULONG)ReadNoFence((LONG const volatile*)&card->fail_reason) |
                              (channel != nullptr ? (ULONG)ReadNoFence((LONG const volatile*)&channel->failure_reason) : 0);
    } else if (table != nullptr) {
        kpav_spin_lock(&table->device_state.lock);
        record->state = table->device_state.value;
        kpav_spin_unlock(&table->device_state.lock);
    } else {
        record->state = ATTACH_STATE_DETACHED;
    }
    // The progress is the owner's (a format, or the attached store through its client operations),
    // asked while the owner cannot go: it leaves the card under the attach lock. A format's
    // record is read directly: its client operations go before it leaves the card.
    int rc = 0;
    // -1 is reported when neither a format nor an attached store owns the card.
    int progress = -1;
    kpav_spin_lock(&card->attach_lock);
    if (card->format != nullptr) {
        progress = format_progress(card->format);
    } else if (channel != nullptr && card->attached != nullptr) {
        rc = channel_client_ops(channel)->progress(channel, &progress);
    }
    for (ULONG i = 0; i < 3; i++) {
        // The three attach words are copied under the same lock hold as the progress, so they
        // match it.
        record->attach_words[i] = card->format_status[i];
    }
    kpav_spin_unlock(&card->attach_lock);
    // On a progress failure the state and attach words are already written, but progress and claim
    // type are not. get_status then skips its copy-out.
    if (rc != 0) {
        return -KPAV_EINVAL;
    }
    record->progress = progress;
    record->claim_type = pav_data_device_claimed(card) ? 1 : 0;
    return 0;
}

void fill_driver_info(driver_info_record* record, pipeline_device* card) {
    KPAV_IRQL_AT_MOST(APC_LEVEL);
    record->interface_level = PAV_INTERFACE_LEVEL;
    // The numbers come from the version text itself: "4.2.2.1144 ...".
    const char* p = pav_version_string;
    ULONG* fields[] = {&record->major, &record->minor, &record->micro, &record->build};
    for (ULONG* field : fields) {
        // Each field parses digits up to the next character. A dot is skipped so the next field
        // starts on its digits; anything else leaves p there.
        const char* end = p;
        *field = (ULONG)kpav_strtoul(p, &end, 10);
        p = *end == '.' ? end + 1 : end;
    }
    record->eb_map = card->nand != nullptr && !mel_no_map(card->nand) ? 1 : 0;
    // Truncated to one byte short of the field and always terminated, so a long version string
    // never overflows.
    size_t length = strnlen(pav_version_string, sizeof record->version - 1);
    RtlCopyMemory(record->version, pav_version_string, length);
    record->version[length] = 0;
}

int card_status_record(pipeline_device* card, void* record, ULONG bytes) {
    PAGED_CODE();
    // The buffer is wrapped as writable so get_status can copy its answer back into it.
    control_record r{(UCHAR*)record, bytes, TRUE, {}};
    return get_status(card, &r);
}

int card_driver_info_record(pipeline_device* card, void* record, ULONG bytes) {
    PAGED_CODE();
    // Same wrapping, so in-driver callers get the same record a control request would.
    control_record r{(UCHAR*)record, bytes, TRUE, {}};
    return get_driver_info(card, &r);
}
