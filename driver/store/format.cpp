#include "driver/store/format.h"

#include "driver/card/pipeline_device.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/eb_geometry.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/log/eb_header.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/log_scan.h"
#include "driver/store/log/nvdata.h"
#include "driver/store/log/validation.h"

namespace {

// Whether the card's NV data record came from its media at this start (not made fresh).
bool nv_data_found(nand_dev* channel) {
    nvdata_lifetime lifetime;
    return nvdata_get_record(channel, &lifetime) == 0 && nvdata_is_fresh(channel) == 0;
}

// The running formats, under their lock; the ids (the first is 1).
LIST_ENTRY format_list;
kpav_spinlock format_list_lock;
volatile LONG format_last_id;

const char* name_of(const nand_dev* channel) {
    return channel_name(channel);
}

void report_failure(int rc) {
    kpav_syslog(KPAV_LEVEL_ERROR, KPAV_DRIVER_COMPONENT, KPAV_NO_MESSAGE_ID, "Format operation failed (%d).\n", rc);
}

kpav_state* attach_state_of(nand_dev* channel) {
    return &ebinfo_table(channel)->device_state;
}

bool mapped_out(const eb_info* info) {
    return info->mel_mark != EB_MEL_NONE;
}

void unlink_format(format_context* format) {
    kpav_spin_lock(&format_list_lock);
    RemoveEntryList(&format->link);
    InitializeListHead(&format->link);  // a second unlink changes nothing
    kpav_spin_unlock(&format_list_lock);
}

void free_format(format_context* format) {
    kpav_free_if(format->erased, KPAV_TAG_VML);
    kpav_free(format, KPAV_TAG_MAL);
}

// The format in the driver-wide list that writes `channel` (marked stopped and unlinked), and
// the wait until the card's attach state is back to 1: the format's thread gives it back last.
void stop_and_wait(nand_dev* channel) {
    bool found = false;
    kpav_spin_lock(&format_list_lock);
    for (LIST_ENTRY* at = format_list.Flink; at != &format_list; at = at->Flink) {
        format_context* format = CONTAINING_RECORD(at, format_context, link);
        if (format->channel == channel) {
            InterlockedExchange(&format->stopped, 1);
            RemoveEntryList(&format->link);
            InitializeListHead(&format->link);
            found = true;
            break;
        }
    }
    kpav_spin_unlock(&format_list_lock);
    if (!found) {
        return;  // ended already (the channel may be gone with it)
    }
    // A running format keeps its card: the channel lives until the format gives it back.
    eb_table* table = ebinfo_table(channel);
    if (table != nullptr) {
        kpav_state_wait_in(&table->device_state, 1, "detached", EB_DEVICE_READY);
        kpav_spin_unlock(&table->device_state.lock);
    }
}

// ---- Client operations

format_context* format_of(nand_dev* channel) {
    // Installed and taken away while the channel runs: read untorn.
    return (format_context*)ReadPointerAcquire((PVOID const volatile*)&channel->client);
}

// The state the format's openers record of a block: its own blocks written, mapped-out blocks
// retired, the others erased.
UCHAR format_map_state(void* context, USHORT eb) {
    auto* format = (format_context*)context;
    const eb_info* info = ebinfo_get(format->channel, eb);
    if (info != nullptr && mapped_out(info)) {
        return MGMT_STATE_RETIRED;
    }
    return eb < format->eb_count && format->in_use[eb] != 0 ? MGMT_STATE_WRITTEN : MGMT_STATE_ERASED;
}

// Slot 0: the reserved block becomes the append point's block.
int client_new_append_eb(nand_dev* channel, USHORT* out_leb, USHORT wanted, void* out_header, void* arg) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(wanted);
    format_context* format = format_of(channel);
    if (format == nullptr || format->reserved_eb == PAV_NO_LEB) {
        return -KPAV_ENOSPC;
    }
    USHORT eb = format->reserved_eb;
    // The opener records the block as in use and carries the new sequence: both are set for
    // it, and taken back when it cannot be built, so that the block stays reserved (erased,
    // with no header) and the sequence where it was.
    format->in_use[eb] = 1;
    format->sequence += PAV_LOG_SEQUENCE_STEP;
    if (out_header != nullptr) {
        int rc = format_open_eb(format, eb, (UCHAR*)out_header);
        if (rc != 0) {
            format->in_use[eb] = 0;
            format->sequence -= PAV_LOG_SEQUENCE_STEP;
            return rc;
        }
    }
    format->reserved_eb = PAV_NO_LEB;
    format->current_eb = eb;
    *out_leb = eb;
    if (arg != nullptr) {
        *(ULONG*)arg = format->layout.data_start;
    }
    return 0;
}

// Slot 5: the share of the blocks done.
int client_progress(nand_dev* channel, int* out_percent) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    format_context* format = format_of(channel);
    if (format == nullptr || format->eb_count == 0) {
        return -1;
    }
    *out_percent = format_progress(format);
    return 0;
}

// Slots 7 and 8: the card goes away; the format stops and is waited for.
void client_stop(nand_dev* channel) {
    PAGED_CODE();
    stop_and_wait(channel);
}

// Records the LEB-less state of an EB note found in the old log: an erased or corrupt block of
// it takes the note's wear back.
int old_eb_note(log_scan* scan, USHORT leb, const eb_note* note) {
    UNREFERENCED_PARAMETER(leb);
    pav_log* log = scan->log;
    UCHAR opcode = 0;
    ULONG64 address = 0;
    pkt_header_decode(note->header, &opcode, &address);
    if (address < SYS_ADDR_EB_NOTE || address - SYS_ADDR_EB_NOTE >= log->eb_count) {
        return 0;
    }
    auto eb = (USHORT)(address - SYS_ADDR_EB_NOTE);
    ULONG state = log->lebs[eb].func.value;
    eb_info* info = ebinfo_get(log->channel, eb);
    if (info != nullptr && (state == PAV_LEB_FUNC_ERASED || state == PAV_LEB_FUNC_CORRUPT)) {
        InterlockedExchange(&info->erase_count, (LONG)note->erase_count);
        info->erase_time = note->erase_time;
    }
    return 0;
}

constexpr log_scan_ops recover_scan_ops = {nullptr, old_eb_note, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- The thread

void format_thread(void* argument);

// The end of a format, on every path: the hold on the map's writes, the append point, the client
// operations, the card's claim, the list; the attach state goes back to 1 last (a stop waits for
// it, and the card may go once it is seen).
void format_finish(format_context* format, int rc, bool held) {
    nand_dev* channel = format->channel;
    pipeline_device* card = format->card;
    if (format->point_open != 0) {
        USHORT closed = PAV_NO_LEB;
        int closing = request_close_append_point_sync(&format->point->head, &closed);
        if (closing != 0 && rc == 0) {
            rc = closing;
        }
    }
    if (rc != 0) {
        kpav_spin_lock(&card->attach_lock);
        card->format_status[0] = FORMAT_STATUS_MARKER;
        card->format_status[1] = format->id;
        card->format_status[2] = (ULONG)rc;
        kpav_spin_unlock(&card->attach_lock);
        report_failure(rc);
    }
    nand_dev_set_client(channel, nullptr, nullptr);
    if (held) {
        mel_set_write_hold(channel, 0);
    }
    apt_context_free(format->point);
    format->point = nullptr;
    kpav_spin_lock(&card->attach_lock);
    card->format = nullptr;
    card->owner_name = nullptr;
    card->format_count = 0;
    kpav_spin_unlock(&card->attach_lock);
    unlink_format(format);
    free_format(format);
    kpav_state_change(attach_state_of(channel), EB_DEVICE_READY, 0);
}

}  // namespace

int format_progress(const format_context* format) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (format->eb_count == 0) {
        return -1;
    }
    LONG remaining = ReadAcquire(&format->remaining);
    return 100 - (int)((LONG64)remaining * 100 / (LONG64)format->eb_count);
}

// ---- Start and end

void format_init() {
    PAGED_CODE();
    InitializeListHead(&format_list);
    kpav_spinlock_init(&format_list_lock, "formats");
    InterlockedExchange(&format_last_id, 0);
}

int format_exit() {
    PAGED_CODE();
    if (format_list.Flink == nullptr) {
        return 0;  // never initialised
    }
    for (;;) {
        kpav_spin_lock(&format_list_lock);
        if (IsListEmpty(&format_list)) {
            kpav_spin_unlock(&format_list_lock);
            return 0;
        }
        nand_dev* channel = CONTAINING_RECORD(format_list.Flink, format_context, link)->channel;
        kpav_spin_unlock(&format_list_lock);
        stop_and_wait(channel);
    }
}

int format_claim(nand_dev* channel) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    kpav_spin_lock(&card->attach_lock);
    bool free = card->attached == nullptr && card->format_count == 0;
    if (free) {
        card->format_count = 1;
        card->owner_name = "format";
    }
    kpav_spin_unlock(&card->attach_lock);
    return free ? 1 : 0;
}

void format_release(nand_dev* channel) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    kpav_spin_lock(&card->attach_lock);
    card->format_count = 0;
    card->owner_name = nullptr;
    kpav_spin_unlock(&card->attach_lock);
}

int format_start(nand_dev* channel, format_request* request, ULONG* why) {
    PAGED_CODE();
    ULONG refusal = FORMAT_STARTED;
    if (why == nullptr) {
        why = &refusal;
    }
    *why = FORMAT_STARTED;
    const char* name = name_of(channel);
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr || channel->card == nullptr) {
        *why = FORMAT_WHY_GEOMETRY;
        report_failure(-KPAV_ENODEV);
        return -KPAV_ENODEV;
    }
    int rc = 0;
    bool sparse = request->mode == FORMAT_MODE_SPARSE;
    ULONG64 logical = request->logical_sector_count;
    if (request->format_type == 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: unsupported format type.\n", name);
        *why = FORMAT_WHY_TYPE;
        rc = -KPAV_EINVAL;
    } else if (request->nv_data_required != 0 && !nv_data_found(channel)) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Missing NV data.\n", name);
        *why = FORMAT_WHY_NV_DATA;
        rc = -KPAV_EINVAL;
    } else if (logical > FORMAT_MAX_LOGICAL_SECTORS) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Too many sectors requested.\n", name);
        *why = FORMAT_WHY_LOGICAL;
        rc = -KPAV_EINVAL;
    }
    if (rc != 0) {
        report_failure(rc);
        return rc;
    }
    auto* format = (format_context*)kpav_zalloc(sizeof(format_context), KPAV_TAG_MAL);
    UCHAR* marks = (UCHAR*)kpav_zalloc((SIZE_T)table->count * 2, KPAV_TAG_VML);
    if (format == nullptr || marks == nullptr) {
        kpav_free_if(format, KPAV_TAG_MAL);
        kpav_free_if(marks, KPAV_TAG_VML);
        kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory available.\n", name);
        *why = FORMAT_WHY_MEMORY;
        report_failure(-KPAV_ENOMEM);
        return -KPAV_ENOMEM;
    }
    format->channel = channel;
    format->card = channel->card;
    format->eb_count = table->count;
    format->erased = marks;
    format->in_use = marks + table->count;
    format->reserved_eb = PAV_NO_LEB;
    format->current_eb = PAV_NO_LEB;
    format->id = (ULONG)InterlockedIncrement(&format_last_id);
    request->format_id = format->id;
    kpav_spin_lock(&format_list_lock);
    InsertTailList(&format_list, &format->link);
    kpav_spin_unlock(&format_list_lock);
    format->request = *request;

    // The geometry's limits: the capacity (millions of bytes) bounds the sectors.
    const store_geometry& g = table->geometry;
    USHORT sector = 0;
    if (g.capacity_limits[0] == 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unknown device capacity.\n", name);
        kpav_print(KPAV_CLASS_ERROR, "%s: Invalid geometry limits.\n", name);
        *why = FORMAT_WHY_GEOMETRY;
        rc = -KPAV_EINVAL;
    } else if (log_geometry_compute(&g, request->sector_size, &format->geometry, &sector) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Invalid geometry limits.\n", name);
        *why = FORMAT_WHY_GEOMETRY;
        rc = -KPAV_EINVAL;
    } else {
        ULONG64 limit = (ULONG64)(g.capacity_limits[0] > g.capacity_limits[1] ? g.capacity_limits[0]
                                                                               : g.capacity_limits[1]) *
                        1000000ull;
        ULONG64 max_sectors = limit / sector;
        if (request->sector_count == 0 || request->sector_count > max_sectors) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unsupported physical capacity (%llu), OS max %llu bytes\n", name,
                       request->sector_count * sector, max_sectors * sector);
            *why = FORMAT_WHY_CAPACITY;
            rc = -KPAV_EINVAL;
        }
    }
    if (rc == 0 && request->fast_rescan == 0 && request->atomic_writes != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Atomic writes are not supported at requested fast rescan support level.\n",
                   name);
        *why = FORMAT_WHY_ATOMIC_LEVEL;
        rc = -KPAV_EINVAL;
    } else if (rc == 0 && request->fast_rescan == 0 && request->persistent_trim != 0) {
        kpav_print(KPAV_CLASS_ERROR,
                   "%s: Persistent trim is not supported at requested fast rescan support level.\n", name);
        *why = FORMAT_WHY_TRIM_LEVEL;
        rc = -KPAV_EINVAL;
    }
    bool claimed = false;
    if (rc == 0) {
        if (format_claim(channel) == 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to format - the card is attached or formatting.\n", name);
            *why = FORMAT_WHY_BUSY;
            rc = -KPAV_EBUSY;
        } else if (mel_no_map(channel)) {
            format_release(channel);
            kpav_print(KPAV_CLASS_ERROR,
                       "%s: Unable to format - no lebmap (the erase-block map must be written first).\n", name);
            *why = FORMAT_WHY_NO_MAP;
            rc = -KPAV_EAGAIN;
        } else {
            claimed = true;
        }
    }
    if (rc == 0 && kpav_state_change(&table->device_state, EB_DEVICE_ATTACHING, 1, EB_DEVICE_READY) == 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to complete format operation.\n", name);
        *why = FORMAT_WHY_NOT_DETACHED;
        rc = -KPAV_EINVAL;
    }
    if (rc != 0) {
        if (claimed) {
            format_release(channel);
        }
        unlink_format(format);
        free_format(format);
        report_failure(rc);
        return rc;
    }

    // The new log's layout and parameters.
    format->layout.data_start = format->geometry.head_reserve;
    format->layout.end_reserve = format->geometry.tail_reserve;
    format->layout.sector_size = sector;
    format->layout.stride = format->geometry.packet_size;
    log_format_params& p = format->params;
    p.capacity_mode = request->fast_rescan;
    p.sparse = sparse ? 1 : 0;
    RtlCopyMemory(p.volume_id, request->volume_id, sizeof p.volume_id);
    p.sector_size = sector;
    p.capacity = request->sector_count;
    p.logical_capacity = sparse ? (logical == 0 ? FORMAT_MAX_LOGICAL_SECTORS : logical) : 0;
    p.persistent_trim = request->persistent_trim != 0 ? 1 : 0;
    p.atomic_writes = request->atomic_writes != 0 ? 1 : 0;

    InterlockedExchange(&format->remaining, (LONG)table->count);
    pipeline_device* card = channel->card;
    kpav_spin_lock(&card->attach_lock);
    card->format = format;
    card->format_status[0] = FORMAT_STATUS_MARKER;
    card->format_status[1] = format->id;
    card->format_status[2] = 0;
    kpav_spin_unlock(&card->attach_lock);
    // The format's operations from here on: the card's stop reaches the format (and waits for
    // it) whenever it comes; nothing appends until the thread has its append point.
    nand_dev_set_client(channel, &format_client_ops, format);
    rc = kpav_create_thread(format_thread, format, card);
    if (rc != 0) {
        // Nothing runs: the card is given back as it was.
        nand_dev_set_client(channel, nullptr, nullptr);
        kpav_spin_lock(&card->attach_lock);
        card->format = nullptr;
        kpav_spin_unlock(&card->attach_lock);
        format_release(channel);
        unlink_format(format);
        free_format(format);
        kpav_state_change(&table->device_state, EB_DEVICE_READY, 0);
        *why = FORMAT_WHY_NO_THREAD;
        report_failure(rc);
        return rc;
    }
    return 0;
}

namespace {

void format_thread(void* argument) {
    PAGED_CODE();
    auto* format = (format_context*)argument;
    nand_dev* channel = format->channel;
    const char* name = name_of(channel);
    eb_table* table = ebinfo_table(channel);
    int rc = 0;
    format->point = apt_context_create(channel, "fmt-apt", &format->layout, 4);
    if (format->point == nullptr) {
        rc = -KPAV_ENOMEM;
    } else if (ReadAcquire(&format->stopped) != 0) {
        rc = -KPAV_EINTR;
    }
    kpav_print(KPAV_CLASS_NORMAL, "%s: Format thread starting\n", name);
    if (rc == 0 && format->request.skip_recovery == 0) {
        rc = format_recover(channel, format->request.recovery_option, &format->old_sequence);
        if (rc < 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to recover some internal management data.\n", name);
            rc = -KPAV_EINVAL;
        }
    }
    if (rc == 0) {
        format_average_wear(channel);
        kpav_state_change(&table->device_state, EB_DEVICE_ATTACHED, 0);
        format->params.format_sequence = format->old_sequence + 1;
        table->layout = format->layout;
        channel->geometry.packet_geometry_b = format->layout.sector_size | format->layout.stride << 16;
    }
    bool held = false;
    if (rc == 0) {
        mel_set_write_hold(channel, 1);
        held = true;
        rc = format_ensure_reserved(format);
    }
    if (rc == 0) {
        append_point* head = &format->point->head;
        head->tail_reserve = format->layout.end_reserve + issue_index_record_room(head);
        rc = request_open_append_point_sync(head);
        format->point_open = rc == 0 ? 1 : 0;
    }
    if (rc == 0) {
        rc = format_write_eb_notes(format, channel);
    }
    if (rc == 0) {
        rc = format_write_final(format->point);
        if (rc != 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to write final management data (%d).\n", name, rc);
        }
    }
    if (rc == 0) {
        if (format->request.skip_recovery != 0) {
            kpav_print(KPAV_CLASS_WARNING, "Forcing hard erase due to lost format metadata.\n");
            format_hard_erase(channel, format, format->current_eb);
        }
        kpav_spin_lock(&table->lock);
        RtlZeroMemory(table->pad_errors, sizeof table->pad_errors);
        kpav_spin_unlock(&table->lock);
        ULONG64 sectors = format->params.capacity;
        ULONG size = format->params.sector_size;
        kpav_print(KPAV_CLASS_NORMAL, "%s: Corvane format complete.\n", name);
        kpav_print(KPAV_CLASS_NORMAL, "%s:    %llu bytes, %llu sectors, %u bytes per sector\n", name, sectors * size,
                   sectors, size);
        kpav_print(KPAV_CLASS_NORMAL, "%s: Format thread exiting\n", name);
    }
    format_finish(format, rc, held);
}

}  // namespace

// ---- Recovery of the old log

int format_recover(nand_dev* channel, UCHAR recovery_option, ULONG* out_old_sequence) {
    PAGED_CODE();
    // What the option selects inside the old log's scan is left to the scan: it reads every EB
    // note the same way.
    UNREFERENCED_PARAMETER(recovery_option);
    *out_old_sequence = 0;
    eb_table* table = ebinfo_table(channel);
    auto* lebs = (leb_record*)kpav_zalloc((SIZE_T)table->count * sizeof(leb_record), KPAV_TAG_VML);
    auto* log = (pav_log*)kpav_zalloc(sizeof(pav_log), KPAV_TAG_MAL);
    if (lebs == nullptr || log == nullptr) {
        kpav_free_if(lebs, KPAV_TAG_VML);
        kpav_free_if(log, KPAV_TAG_MAL);
        return -KPAV_ENOMEM;
    }
    for (ULONG eb = 0; eb < table->count; eb++) {
        kpav_state_init(&lebs[eb].func, PAV_LEB_FUNC_UNKNOWN);
        lebs[eb].next = lebs[eb].previous = PAV_NO_LEB;
    }
    // The blocks' openers read into four log slots, before any log exists.
    log->channel = channel;
    log->lebs = lebs;
    log->eb_count = table->count;
    kpav_spinlock_init(&log->lock);
    mgmt_validation v;
    int rc = mgmt_validation_init(&v, log);
    if (rc == 0) {
        rc = mgmt_metadata_validate(&v, false);
    }
    if (rc == 0 && v.incompatible != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unsupported features or interrupted format detected.\n", name_of(channel));
    }
    bool found = rc == 0 && v.slots[0].log_id != 0;
    if (found && v.slots[0].fast_rescan != 1 && v.slots[0].fast_rescan != 2) {
        rc = -KPAV_ENOENT;
    }
    if (found && rc == 0) {
        // The old log, its chain ordered as far as its blocks allow, and its EB notes: the
        // erased and corrupt blocks' wear comes back from them.
        log_format_params params{};
        params.capacity_mode = v.slots[0].fast_rescan;
        params.sparse = v.slots[0].sparse;
        params.format_sequence = v.slots[0].format_sequence;
        params.sector_size = v.slots[0].sector_size;
        params.capacity = v.slots[0].capacity;
        params.logical_capacity = v.slots[0].logical_capacity;
        rc = pav_log_create_reader(log, channel, lebs, &params);
        if (rc == 0) {
            v.log = log;
            rc = leb_order_chain(&v, true);
            if (rc == -KPAV_EINVAL) {
                rc = -KPAV_ENOENT;
            }
            if (rc == 0) {
                leb_unknown_wear(log);
                log_scan scan{};
                rc = log_scan_init(&scan, log, &recover_scan_ops, nullptr);
                if (rc == 0 && log->head_leb != PAV_NO_LEB) {
                    rc = ebi_scan_chain(&scan, log->head_leb, PAV_NO_LEB, false);
                }
                log_scan_exit(&scan);
            }
            pav_log_destroy(log);
        }
        if (rc == 0) {
            *out_old_sequence = v.slots[0].format_sequence;
        }
    }
    mgmt_validation_exit(&v);
    kpav_free(log, KPAV_TAG_MAL);
    kpav_free(lebs, KPAV_TAG_VML);
    return rc;
}

void format_average_wear(nand_dev* channel) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    ULONG64 sum = 0;
    ULONG64 known = 0;
    for (ULONG eb = 0; eb < table->count; eb++) {
        const eb_info& info = table->info[eb];
        if (!mapped_out(&info) && info.erase_count != -1) {
            sum += (ULONG)info.erase_count;
            known++;
        }
    }
    for (ULONG eb = 0; eb < table->count; eb++) {
        eb_info& info = table->info[eb];
        if (!mapped_out(&info) && info.erase_count == -1) {
            InterlockedExchange(&info.erase_count, known != 0 ? (LONG)((known / 2 + sum) / known) : 0);
            eb_read_levels_update(channel, (USHORT)eb);
        }
    }
}

// ---- Blocks for the append point

int format_reserve_eb(format_context* format) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(format->channel);
    USHORT preferred = PAV_NO_LEB;
    USHORT any = PAV_NO_LEB;
    for (ULONG e = 0; e < table->count; e++) {
        const eb_info& info = table->info[e];
        // The format's own blocks are not taken again: they hold its notes.
        if (mapped_out(&info) || format->in_use[e] != 0) {
            continue;
        }
        auto eb = (USHORT)e;
        auto wear = (ULONG)info.erase_count;
        if (any == PAV_NO_LEB || wear < (ULONG)table->info[any].erase_count) {
            any = eb;
        }
        bool usable = info.condition == EB_COND_UNKNOWN || info.condition >= EB_COND_ERASE_FIRST;
        if (usable && (preferred == PAV_NO_LEB || wear < (ULONG)table->info[preferred].erase_count)) {
            preferred = eb;
        }
    }
    format->reserved_eb = preferred != PAV_NO_LEB ? preferred : any;
    return format->reserved_eb != PAV_NO_LEB ? 0 : -KPAV_ENOSPC;
}

int format_erase_reserved(nand_dev* channel, format_context* format) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    // A block the erase maps out makes way for the next least-worn one.
    for (ULONG tries = 0; tries <= table->count; tries++) {
        USHORT eb = format->reserved_eb;
        if (eb == PAV_NO_LEB || eb >= table->count || mapped_out(&table->info[eb])) {
            break;
        }
        erase_result result{};
        request_erase_sync(channel, eb, &result, 0);
        format->erased[eb] = 1;
        format->started++;
        // The pads that failed to erase go into the map, which may map the block out.
        mel_wear wear{};
        int reported = mel_report_pad_errors(channel, eb, &wear);
        if (reported < 0 && reported != -KPAV_EAGAIN) {
            return reported;
        }
        // A block whose failed pads are retired without mapping it out stays reserved: its other
        // pads take the append point (a failure of the whole card ends the format at its open).
        if (!mapped_out(&table->info[eb])) {
            return 0;
        }
        format->reserved_eb = PAV_NO_LEB;
        if (format_reserve_eb(format) != 0) {
            break;
        }
    }
    format->reserved_eb = PAV_NO_LEB;
    kpav_print(KPAV_CLASS_ERROR, "%s: Not enough space available.\n", name_of(channel));
    return -KPAV_ENOSPC;
}

int format_ensure_reserved(format_context* format) {
    PAGED_CODE();
    if (format->reserved_eb != PAV_NO_LEB) {
        return 0;
    }
    if (format_reserve_eb(format) != 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Not enough space available.\n", name_of(format->channel));
        return -KPAV_ENOSPC;
    }
    return format_erase_reserved(format->channel, format);
}

int format_write_eb_notes(format_context* format, nand_dev* channel) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    for (ULONG e = 0; e < table->count; e++) {
        auto eb = (USHORT)e;
        if (ReadAcquire(&format->stopped) != 0) {
            return -KPAV_EINTR;
        }
        if (mapped_out(&table->info[eb])) {
            InterlockedDecrement(&format->remaining);
            continue;
        }
        if (format->reserved_eb == PAV_NO_LEB) {
            int rc = format_ensure_reserved(format);
            if (rc != 0) {
                return rc;
            }
        }
        // The append point's blocks, and the one it takes next, carry openers of the new format:
        // a note that calls them erased would take them out of the new log at attach.
        if (format->in_use[eb] == 0 && eb != format->reserved_eb) {
            int rc = eb_note_write(format->point, eb, MGMT_STATE_ERASED);
            if (rc != 0) {
                return rc;
            }
        }
        InterlockedDecrement(&format->remaining);
    }
    return 0;
}

int format_write_final(apt_context* point) {
    PAGED_CODE();
    UCHAR entry[LOG_ENTRY_ALIGN] = {LOG_OP_MD_REGION};
    return apt_append_entry_sync(point, entry, sizeof entry);
}

void format_hard_erase(nand_dev* channel, format_context* format, USHORT keep) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    for (ULONG e = 0; e < table->count; e++) {
        auto eb = (USHORT)e;
        if (eb == keep || mapped_out(&table->info[eb]) || format->erased[eb] != 0) {
            continue;
        }
        request_erase_sync(channel, eb, nullptr, 0);
        format->erased[eb] = 1;
    }
}

int format_open_eb(format_context* format, USHORT eb, UCHAR* first_packet) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_dev* channel = format->channel;
    eb_table* table = ebinfo_table(channel);
    ebinfo_prepare_erased(channel, eb);
    ebinfo_raise_condition(channel, eb, EB_COND_OPEN);
    mgmt_header* record = nullptr;
    int rc = mgmt_header_build(channel, first_packet, mgmt_region_size(&table->geometry), eb, &format->layout, &record);
    if (rc != 0) {
        return rc;
    }
    mgmt_state_map_build(channel, record->state_map, eb, format_map_state, format);
    datalog_opener_fill(record, &format->params, format->sequence);
    // The format's openers are the newest on the card: they carry its NV data on.
    nvdata_refresh(channel, false);
    nvdata_copy_to_opener(channel, record, true);
    return eb_header_write(channel, eb, first_packet);
}

constexpr nand_dev_client_ops format_client_ops = [] {
    nand_dev_client_ops ops = nand_dev_client_defaults;
    ops.new_append_eb = client_new_append_eb;
    ops.progress = client_progress;
    ops.stop = client_stop;
    ops.flagged_stop = client_stop;
    return ops;
}();
