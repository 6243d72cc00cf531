// The card's NV data record: recovery at the card's start, refresh, the copy into new EB
// openers, the attach's bases and the control interface's getters.
#include "driver/store/log/nvdata.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/time.h"
#include "driver/store/log/log_entry.h"

// The card's copy and what the running card adds to it.
struct nvdata {
    // The working record: the recovered or fresh header whose NV area the running counters keep
    // current, and which is copied into each new opener.
    mgmt_header record;
    // The physical counters the media held at the start: the record holds these plus the
    // channel's own counts since.
    ULONG64 physical_written_base;
    // Both bases stay 0 for a fresh record, so the physical counters then count only this start's
    // media traffic.
    ULONG64 physical_read_base;
    // At attach start: the logical counters and attach seconds the device's figures add to,
    // and the uptime then.
    ULONG64 attach_written_base;
    ULONG64 attach_read_base;
    ULONG attach_secs_base;
    // In uptime seconds, not Unix seconds. update_counters subtracts it from the current uptime to
    // get the seconds attached so far.
    ULONG64 attach_uptime;
    // Not NULL once nvdata_init has run: it and a detach set the defaults, which report zero
    // bytes.
    const nvdata_attach_ops* attach_ops;
    void* attach_owner;  // NULL: no data device runs
    // The opener the record was recovered from at this start (format sequence, LEB sequence),
    // while what the log holds past it may still be added (nvdata_add_unsaved).
    bool unsaved_open;
    // Together with unsaved_leb, identifies the opener the record came from. unsaved_leb is that
    // opener's sequence shifted right by 24.
    ULONG unsaved_format;
    ULONG64 unsaved_leb;
};

namespace {

// These defaults stand in for the device's callbacks while no device runs, so callers can go
// through attach_ops without a NULL check.
void no_io_bytes(void*, ULONG64* written, ULONG64* read) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *written = 0;
    *read = 0;
}

ULONG64 no_format_sectors(void*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 0;
}

ULONG64 no_unfinished_writes(void*) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return 0;
}

// The device state as the table keeps it, read under its lock; 0 when the channel has no table.
ULONG device_state(nand_dev* channel) {
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr) {
        return 0;
    }
    kpav_spin_lock(&table->device_state.lock);
    ULONG value = table->device_state.value;
    kpav_spin_unlock(&table->device_state.lock);
    return value;
}

// The getters serve a record only when its magic matches the current one exactly; an older
// accepted magic is refused.
bool current_magic(const nvdata* nv) {
    return nv != nullptr && nv->record.nv.magic == NV_MAGIC;
}

// What counts the data device's figures: a card attached with its device running, or (the
// device's last figures, at its detach) a device handed back.
enum counting : int {
    PHYSICAL_ONLY = 0,
    WHILE_ATTACHED = 1,
    DEVICE_LEAVING = 2,
};

// The physical counters, and the logical ones and the attach seconds as `mode` says. Under
// nv_lock.
void update_counters(nand_dev* channel, nvdata* nv, counting mode) {
    // Physical figures are always brought up to date: the media's base at start plus what the
    // channel has counted since.
    mgmt_nv_area* area = &nv->record.nv;
    area->physical_written = nv->physical_written_base + channel_media_bytes_written(channel);
    area->physical_read = nv->physical_read_base + channel_media_bytes_read(channel);
    // PHYSICAL_ONLY stops here, and so does any mode without a device. WHILE_ATTACHED also stops
    // whenever the device is not attached. DEVICE_LEAVING takes the device's figures whatever the
    // state.
    if (mode == PHYSICAL_ONLY || nv->attach_owner == nullptr ||
        (mode == WHILE_ATTACHED && device_state(channel) != EB_DEVICE_ATTACHED)) {
        return;
    }
    ULONG64 written = 0;
    ULONG64 read = 0;
    nv->attach_ops->io_bytes(nv->attach_owner, &written, &read);
    area->logical_written = nv->attach_written_base + written;
    area->logical_read = nv->attach_read_base + read;
    ULONG64 now = kpav_uptime_seconds();
    // Example: attach_secs_base 1000, attach_uptime 50 and an uptime of 80 now give 1030. An
    // uptime below the base counts as 0 seconds.
    ULONG64 attached = now > nv->attach_uptime ? now - nv->attach_uptime : 0;
    area->attach_secs = (ULONG)(nv->attach_secs_base + attached);
}

void refresh_locked(nand_dev* channel, nvdata* nv, bool flag) {
    update_counters(channel, nv, WHILE_ATTACHED);
    mgmt_nv_area* area = &nv->record.nv;
    ULONG now_tenths = 0;
    ULONG lowest_tenths = 0;
    // The readings come in tenths of a degree and are stored in whole degrees capped at 255: 452
    // tenths store 45, and 2734 tenths store 255.
    channel->owner->sensor_readings(channel, &now_tenths, &lowest_tenths);
    area->sensor_now = (UCHAR)(now_tenths / 10 > 255 ? 255 : now_tenths / 10);
    area->sensor_min = (UCHAR)(lowest_tenths / 10 > 255 ? 255 : lowest_tenths / 10);
    // FLAG_2 is only added, and only when the caller asks and FLAG_1 is already set; nothing in
    // this file clears it.
    if (flag && (area->flags & MGMT_NV_FLAG_1) != 0) {
        area->flags |= MGMT_NV_FLAG_2;
    }
    area->update_secs = kpav_unix_seconds();
}

// Whether `candidate` is newer than `best`: the larger format sequence, then the larger log
// position of its opener.
bool newer(const mgmt_header* candidate, const mgmt_header* best) {
    // Example: format sequence 3 beats 2 whatever the block sequences. At equal format sequences
    // the larger block sequence wins, and a tie keeps `best`.
    if (candidate->format_sequence != best->format_sequence) {
        return candidate->format_sequence > best->format_sequence;
    }
    return candidate->sequence > best->sequence;
}

// The card's lifetime figures both the odometer record and the lifetime request give out.
template <typename Figures>
void copy_lifetime(const mgmt_nv_area& a, Figures* out) {
    // Serves any output type with these member names, so both getters share one field list.
    out->origin_secs = a.origin_secs;
    out->physical_written = a.physical_written;
    out->logical_written = a.logical_written;
    out->physical_read = a.physical_read;
    out->logical_read = a.logical_read;
    out->attach_secs = a.attach_secs;
    out->first_use_secs = a.first_use_secs;
}

}  // namespace

const nvdata_attach_ops nvdata_attach_defaults = {
    .io_bytes = no_io_bytes,
    .format_sectors = no_format_sectors,
    .unfinished_write_bytes = no_unfinished_writes,
};

// Every failure returns -KPAV_ENOENT after a message, so callers cannot tell which check failed; a
// record passes only if every check holds.
int nvdata_verify(const mgmt_header* record, const char* name) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const mgmt_nv_area& nv = record->nv;
    if (record->version < NV_FORMAT_VERSION_MIN) {
        kpav_print(KPAV_CLASS_ERROR, "%s: NV data format version problem.\n", name);
        return -KPAV_ENOENT;
    }
    if (nv.magic < NV_MAGIC_OLDEST) {
        kpav_print(KPAV_CLASS_ERROR, "%s: NV data format version.\n", name);
        return -KPAV_ENOENT;
    }
    // Every area from the oldest accepted version on carries the logical read counter and the
    // flags word, so both are checked on every record.
    bool sound = (nv.magic & NV_MAGIC_MARK_MASK) == (NV_MAGIC & NV_MAGIC_MARK_MASK) && nv.write_count != ~0ull &&
                 nv.physical_written <= NV_COUNTER_LIMIT && nv.logical_written <= NV_COUNTER_LIMIT &&
                 nv.physical_read <= NV_COUNTER_LIMIT && nv.logical_read <= NV_COUNTER_LIMIT && nv.flags < 16;
    // The mark bits must equal the current magic's. The flags must be below 16, which admits only
    // bits 0 to 3, the range of the MGMT_NV_FLAG_* bits. A write_count of all ones is refused.
    if (!sound) {
        kpav_print(KPAV_CLASS_ERROR, "%s: NV data verification problem.\n", name);
        return -KPAV_ENOENT;
    }
    return 0;
}

// Zeroes dest first and then copies only the named fields, so every reserved byte of dest ends up
// zero whatever the source held. dest and source must be distinct, since zeroing dest first would
// wipe an overlapping source.
void nvdata_canonical_copy(mgmt_header* dest, const mgmt_header* source) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlZeroMemory(dest, sizeof *dest);
    dest->opcode = source->opcode;
    RtlCopyMemory(dest->ebo, source->ebo, sizeof dest->ebo);
    dest->one8 = source->one8;
    dest->eb_flags = source->eb_flags;
    dest->version = source->version;
    dest->data_start = source->data_start;
    dest->erase_count = source->erase_count;
    dest->erase_time = source->erase_time;
    RtlCopyMemory(dest->bank_masks, source->bank_masks, sizeof dest->bank_masks);
    dest->identity = source->identity;
    dest->map_present = source->map_present;
    dest->one104 = source->one104;
    dest->fast_rescan = source->fast_rescan;
    dest->log_flags = source->log_flags;
    dest->format_sequence = source->format_sequence;
    RtlCopyMemory(dest->volume_id, source->volume_id, sizeof dest->volume_id);
    dest->sector_size = source->sector_size;
    dest->end_reserve = source->end_reserve;
    dest->capacity = source->capacity;
    dest->logical_capacity = source->logical_capacity;
    dest->one168 = source->one168;
    dest->format_flags = source->format_flags;
    dest->log_id = source->log_id;
    dest->sequence = source->sequence;
    mgmt_nv_area* to = &dest->nv;
    const mgmt_nv_area* from = &source->nv;
    to->magic = from->magic;
    to->write_count = from->write_count;
    to->origin_secs = from->origin_secs;
    to->update_secs = from->update_secs;
    to->physical_written = from->physical_written;
    to->logical_written = from->logical_written;
    to->physical_read = from->physical_read;
    to->logical_read = from->logical_read;
    to->attach_secs = from->attach_secs;
    to->flags = from->flags;
    to->first_use_secs = from->first_use_secs;
    to->word84 = from->word84;
    to->sensor_now = from->sensor_now;
    to->sensor_min = from->sensor_min;
    RtlCopyMemory(dest->state_map, source->state_map, sizeof dest->state_map);
}

// Reads the record of every unmarked block and keeps the newest opener, by format sequence and
// then block sequence; -KPAV_ENOENT when no block holds an opener. Only the winner is verified, so
// a newer but unsound record is not replaced by an older sound one.
int nvdata_recover(nand_dev* channel, mgmt_header* record, bool no_map) {
    PAGED_CODE();
    const char* name = channel_name(channel);
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr) {
        return -KPAV_ENOENT;
    }
    ULONG size = mgmt_read_buffer_size(channel);
    auto* scratch = (UCHAR*)kpav_alloc(size, KPAV_TAG_MAL);
    auto* best = (mgmt_header*)kpav_zalloc(sizeof(mgmt_header), KPAV_TAG_VML);
    if (scratch == nullptr || best == nullptr) {
        kpav_free_if(scratch, KPAV_TAG_MAL);
        kpav_free_if(best, KPAV_TAG_VML);
        kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory available.\n", name);
        return -KPAV_ENOMEM;
    }
    if (no_map) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: No lebmap available, recovering data may take some time.\n", name);
    }
    bool found = false;
    for (ULONG eb = 0; eb < table->count; eb++) {
        if (table->info[eb].mel_mark != EB_MEL_NONE) {
            continue;
        }
        UCHAR opcode = LOG_OP_EMPTY;
        // A block whose record cannot be read takes no part.
        if (mgmt_record_read(channel, scratch, (USHORT)eb, &opcode, false) != 0 || opcode != MGMT_OPCODE) {
            continue;
        }
        const mgmt_header* candidate = mgmt_record_of(scratch);
        if (!found || newer(candidate, best)) {
            // The candidate lives in scratch, which the next block's read overwrites, so the best
            // is copied out.
            RtlCopyMemory(best, candidate, sizeof *best);
            found = true;
        }
    }
    kpav_free(scratch, KPAV_TAG_MAL);
    int rc = -KPAV_ENOENT;
    if (found) {
        // The canonical copy fills `record` even when verification then fails; the caller keeps
        // its header fields either way.
        nvdata_canonical_copy(record, best);
        rc = nvdata_verify(record, name);
    }
    kpav_free(best, KPAV_TAG_VML);
    return rc;
}

// Builds a new nvdata, recovers the record into it and installs it on the channel in place of any
// earlier one. Any recovery failure other than -KPAV_ENOMEM is not returned: a fresh NV area is
// made and 0 is returned.
int nvdata_init(nand_dev* channel, bool no_map) {
    PAGED_CODE();
    const char* name = channel_name(channel);
    auto* nv = (nvdata*)kpav_zalloc(sizeof(nvdata), KPAV_TAG_VML);
    if (nv == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory available (NV data)\n", name);
        return -KPAV_ENOMEM;
    }
    nv->attach_ops = &nvdata_attach_defaults;
    int rc = nvdata_recover(channel, &nv->record, no_map);
    if (rc < 0) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to recover management NV data (%d).\n", name, rc);
    }
    if (rc == -KPAV_ENOMEM) {
        // The media may well hold the record: a fresh one would replace it in the next opener.
        kpav_free(nv, KPAV_TAG_VML);
        return rc;
    }
    mgmt_nv_area* area = &nv->record.nv;
    ULONG64 now = kpav_unix_seconds();
    if (rc != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Init NV data\n", name);
        // Only the NV area is reset. Header fields from a record that failed verification stay,
        // and without any record they stay zero from the allocation.
        RtlZeroMemory(area, sizeof *area);
        area->magic = NV_MAGIC;
        area->write_count = 1;
        area->word84 = NV_FRESH_WORD84;
        area->origin_secs = now;
        area->update_secs = now;
        area->flags = MGMT_NV_FLAG_FRESH;
    } else {
        // The flag says fresh at the start that made the record: not at this one.
        area->flags &= ~MGMT_NV_FLAG_FRESH;
        // Each start that recovers a record counts one more write of it.
        area->write_count++;
        nv->physical_written_base = area->physical_written;
        nv->physical_read_base = area->physical_read;
        nv->unsaved_open = true;
        nv->unsaved_format = nv->record.format_sequence;
        // Example: a block sequence of 0x305000010 gives 0x305, the value nvdata_add_unsaved must
        // be handed to match.
        nv->unsaved_leb = nv->record.sequence >> 24;
    }
    // For a fresh record the bases are 0, so these are just the channel's own counts.
    area->physical_written = nv->physical_written_base + channel_media_bytes_written(channel);
    area->physical_read = nv->physical_read_base + channel_media_bytes_read(channel);
    // A recovered first-use time is kept; only a zero one takes the current time.
    if (area->first_use_secs == 0) {
        area->first_use_secs = now;
    }
    kpav_spin_lock(&channel->nv_lock);
    // The swap happens under the lock, and the old copy is freed after the lock is released, so
    // readers under nv_lock see either the old or the new record.
    nvdata* old = channel->nv;
    channel->nv = nv;
    kpav_spin_unlock(&channel->nv_lock);
    kpav_free_if(old, KPAV_TAG_VML);
    return 0;
}

void nvdata_free(nand_dev* channel) {
    PAGED_CODE();
    kpav_spin_lock(&channel->nv_lock);
    nvdata* nv = channel->nv;
    channel->nv = nullptr;
    kpav_spin_unlock(&channel->nv_lock);
    kpav_free_if(nv, KPAV_TAG_VML);
}

// `flag` goes to refresh_locked, where it can only add MGMT_NV_FLAG_2. Without an installed record
// nothing happens.
void nvdata_refresh(nand_dev* channel, bool flag) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->nv_lock);
    if (channel->nv != nullptr) {
        refresh_locked(channel, channel->nv, flag);
    }
    kpav_spin_unlock(&channel->nv_lock);
}

// Versions below the NV format minimum carry no NV area and are left untouched.
void nvdata_copy_to_opener(nand_dev* channel, mgmt_header* opener, bool copy_back) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (opener->version < NV_FORMAT_VERSION_MIN) {
        return;
    }
    kpav_spin_lock(&channel->nv_lock);
    if (nvdata* nv = channel->nv) {
        // What is in flight is read first, then what completed: a write that completes between
        // the two reads counts twice (the opener may exceed, never fall short). Counters brought
        // up to date before this call, or read the other way round, would miss such a write in
        // both, and its data may lie in the block before this opener.
        const ULONG64 physical_unfinished = channel_media_bytes_unfinished(channel);
        const ULONG64 logical_unfinished =
            nv->attach_owner != nullptr ? nv->attach_ops->unfinished_write_bytes(nv->attach_owner) : 0;
        update_counters(channel, nv, WHILE_ATTACHED);
        nv->record.nv.update_secs = kpav_unix_seconds();
        RtlCopyMemory(&opener->nv, &nv->record.nv, sizeof opener->nv);
        // The completed-only counts are kept so the working record can return to them after
        // copy_back, leaving the in-flight bytes in the opener alone.
        const ULONG64 physical = nv->record.nv.physical_written;
        const ULONG64 logical = nv->record.nv.logical_written;
        opener->nv.physical_written += physical_unfinished;
        opener->nv.logical_written += logical_unfinished;
        // copy_back replaces the whole working record with the opener, its header fields included,
        // and then restores the two completed-only counters.
        if (copy_back) {
            RtlCopyMemory(&nv->record, opener, sizeof nv->record);
            nv->record.nv.physical_written = physical;
            nv->record.nv.logical_written = logical;
        }
        // Incremented after the copy, so the opener carries the count from before this write. With
        // the record now in an opener, nothing is left for nvdata_add_unsaved to add.
        nv->record.nv.write_count++;
        nv->unsaved_open = false;
    }
    kpav_spin_unlock(&channel->nv_lock);
}

// Takes the bases only while the device state is attaching; in any other state the call does
// nothing.
void nvdata_attach_start(nand_dev* channel) {
    PAGED_CODE();
    if (device_state(channel) != EB_DEVICE_ATTACHING) {
        return;
    }
    kpav_spin_lock(&channel->nv_lock);
    if (nvdata* nv = channel->nv) {
        nv->attach_written_base = nv->record.nv.logical_written;
        nv->attach_read_base = nv->record.nv.logical_read;
        nv->attach_secs_base = nv->record.nv.attach_secs;
        nv->attach_uptime = kpav_uptime_seconds();
    }
    kpav_spin_unlock(&channel->nv_lock);
}

// A NULL `ops` detaches: the device's last figures are taken in whatever the device state, the
// defaults replace it, and `owner` is ignored.
void nvdata_attach_owner_set(nand_dev* channel, const nvdata_attach_ops* ops, void* owner) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->nv_lock);
    if (nvdata* nv = channel->nv) {
        // From here on the running counters count what the log takes.
        nv->unsaved_open = false;
        if (ops == nullptr) {
            // What the device did up to now stays in the record (the card is detaching by now).
            update_counters(channel, nv, DEVICE_LEAVING);
            nv->attach_ops = &nvdata_attach_defaults;
            nv->attach_owner = nullptr;
        } else {
            nv->attach_ops = ops;
            nv->attach_owner = owner;
        }
    }
    kpav_spin_unlock(&channel->nv_lock);
}

// Adds, once, the bytes a log held past the recovered opener: only while unsaved_open is set and
// both sequences match the opener's. Example: with unsaved_format 7 and unsaved_leb 0x305, a call
// with 7 and 0x305 adds and returns true, and a second call returns false.
bool nvdata_add_unsaved(nand_dev* channel, ULONG format_sequence, ULONG64 leb_sequence, ULONG64 physical_bytes,
                        ULONG64 logical_bytes) {
    PAGED_CODE();
    bool added = false;
    kpav_spin_lock(&channel->nv_lock);
    nvdata* nv = channel->nv;
    if (nv != nullptr && nv->unsaved_open && nv->unsaved_format == format_sequence && nv->unsaved_leb == leb_sequence) {
        nv->unsaved_open = false;
        nv->physical_written_base += physical_bytes;
        mgmt_nv_area* area = &nv->record.nv;
        area->physical_written = nv->physical_written_base + channel_media_bytes_written(channel);
        // The record and the attach base both take the logical bytes; without the base change, the
        // next update_counters would recompute the logical count from the old base and drop them.
        area->logical_written += logical_bytes;
        // The attach under way took its base from the record already.
        nv->attach_written_base += logical_bytes;
        added = true;
    }
    kpav_spin_unlock(&channel->nv_lock);
    return added;
}

// Brings the attach seconds and every counter up to date without touching sensors, flags or the
// update time.
void nvdata_attach_secs_update(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->nv_lock);
    if (channel->nv != nullptr) {
        update_counters(channel, channel->nv, WHILE_ATTACHED);
    }
    kpav_spin_unlock(&channel->nv_lock);
}

// `out` is zeroed first, so a refused call returns zeros. -KPAV_EPERM when there is no record or
// its version is NV_FORMAT_VERSION_NONE.
int nvdata_get_info(nand_dev* channel, nvdata_info* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlZeroMemory(out, sizeof *out);
    eb_table* table = ebinfo_table(channel);
    kpav_spin_lock(&channel->nv_lock);
    const nvdata* nv = channel->nv;
    if (nv == nullptr || nv->record.version == NV_FORMAT_VERSION_NONE) {
        kpav_spin_unlock(&channel->nv_lock);
        return -KPAV_EPERM;
    }
    const mgmt_header& r = nv->record;
    out->version = r.version;
    if (r.version >= NV_FORMAT_VERSION_MIN) {
        out->capacity = r.capacity;
        out->sector_size = r.sector_size;
    } else {
        // Older record versions have no format fields, so the capacity comes from the running
        // device (0 without one) and the sector size from the geometry's default.
        out->capacity = nv->attach_owner != nullptr ? nv->attach_ops->format_sectors(nv->attach_owner) : 0;
        out->sector_size = table != nullptr ? table->geometry.default_sector_size : 0;
    }
    RtlCopyMemory(out->volume_id, r.volume_id, sizeof out->volume_id);
    out->flags[NV_INFO_NV_FLAG2] = (r.nv.flags & MGMT_NV_FLAG_2) != 0 ? 1 : 0;
    out->flags[NV_INFO_NV_FLAG1] = (r.nv.flags & MGMT_NV_FLAG_1) != 0 ? 1 : 0;
    out->flags[NV_INFO_INCOMPATIBLE] = (r.format_flags & 1) != 0 ? 1 : 0;
    out->flags[NV_INFO_SPARSE] = (r.format_flags & 4) != 0 ? 1 : 0;
    out->flags[NV_INFO_CAPACITY_MODE] = r.fast_rescan;
    out->flags[NV_INFO_PERSISTENT_TRIM] = (r.log_flags & 1) != 0 ? 1 : 0;
    out->flags[NV_INFO_ATOMIC_WRITES] = (r.log_flags & 2) != 0 ? 1 : 0;
    kpav_spin_unlock(&channel->nv_lock);
    return 0;
}

// Updates the counters, but not the sensors or update time, before copying; a record without the
// current magic gives -KPAV_EPERM.
int nvdata_get_record(nand_dev* channel, nvdata_lifetime* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlZeroMemory(out, sizeof *out);
    kpav_spin_lock(&channel->nv_lock);
    nvdata* nv = channel->nv;
    if (!current_magic(nv)) {
        kpav_spin_unlock(&channel->nv_lock);
        return -KPAV_EPERM;
    }
    update_counters(channel, nv, WHILE_ATTACHED);
    copy_lifetime(nv->record.nv, out);
    kpav_spin_unlock(&channel->nv_lock);
    return 0;
}

// Unlike nvdata_get_record, this refreshes fully (sensors and update time, without the flag) and
// returns update_secs too; -KPAV_ENOENT without a current record.
int nvdata_get_counters(nand_dev* channel, odometer_data* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlZeroMemory(out, sizeof *out);
    kpav_spin_lock(&channel->nv_lock);
    nvdata* nv = channel->nv;
    if (!current_magic(nv)) {
        kpav_spin_unlock(&channel->nv_lock);
        return -KPAV_ENOENT;
    }
    refresh_locked(channel, nv, false);
    copy_lifetime(nv->record.nv, out);
    out->update_secs = nv->record.nv.update_secs;
    kpav_spin_unlock(&channel->nv_lock);
    return 0;
}

// Returns 1 or 0, never an error: no record or an old magic reads as not fresh.
int nvdata_is_fresh(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->nv_lock);
    const nvdata* nv = channel->nv;
    int fresh = current_magic(nv) && (nv->record.nv.flags & MGMT_NV_FLAG_FRESH) != 0 ? 1 : 0;
    kpav_spin_unlock(&channel->nv_lock);
    return fresh;
}

// Packs nvdata_get_info into a fixed layout. The version is at 0, the capacity mode at 2,
// persistent trim at 3, a 4-byte mode at 4 (2 for incompatible, else 1), the volume id from 8, the
// sector size from 24, the capacity from 32 and atomic writes at 40. Any error leaves `out` all
// zero.
int nvdata_format_info(nand_dev* channel, UCHAR out[NV_FORMAT_INFO_BYTES]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    RtlZeroMemory(out, NV_FORMAT_INFO_BYTES);
    nvdata_info info;
    int rc = nvdata_get_info(channel, &info);
    if (rc != 0) {
        return rc;
    }
    USHORT version = (USHORT)info.version;
    ULONG mode = info.flags[NV_INFO_INCOMPATIBLE] != 0 ? 2 : 1;
    RtlCopyMemory(out, &version, sizeof version);
    out[2] = info.flags[NV_INFO_CAPACITY_MODE];
    out[3] = info.flags[NV_INFO_PERSISTENT_TRIM];
    RtlCopyMemory(out + 4, &mode, sizeof mode);
    RtlCopyMemory(out + 8, info.volume_id, sizeof info.volume_id);
    RtlCopyMemory(out + 24, &info.sector_size, sizeof info.sector_size);
    RtlCopyMemory(out + 32, &info.capacity, sizeof info.capacity);
    out[40] = info.flags[NV_INFO_ATOMIC_WRITES];
    return 0;
}
