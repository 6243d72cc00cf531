/*
 * Keeps each channel's log of erase-block events (pad errors, retired pads, wear, counts and
 * caller-supplied events) as a chain of chunks holding little-endian entities, and applies those
 * entities to the erase-block table. Entities are appended through mel_entity_begin and
 * mel_entity_publish under a spinlock, so the DISPATCH_LEVEL path (mel_alert_leb) can add them.
 * The other event paths and state changes run under the record's fast mutex and then call
 * mel_write_locked unless writes are held. Stored segments are parsed back by mel_stream_feed,
 * which reassembles entities split across segment ends, and mel_get_entries copies the list out
 * behind a fixed head. mel_create must run before anything else, and mel_free detaches the record
 * and releases it.
 */
#include "driver/store/ebmap/mel.h"

#include "driver/pipeline/channel_client.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/little_endian.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/store/ebmap/mel_internal.h"

namespace {

// Counts the set bits of one 32-bit word with each toolchain's intrinsic.
ULONG popcount32(ULONG value) {
#if defined(_MSC_VER)
    return (ULONG)__popcnt(value);
#else
    return (ULONG)__builtin_popcount(value);
#endif
}

}  // namespace

// ---- Header codec

void mel_header_encode(UCHAR out[MEL_HEADER_BYTES], const mel_header* header) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Zeroing first leaves every byte past the mask words at 0. The layout is an 8-byte magic at
    // 0, eight 32-bit fields from 8 to 36 in the order shown, then 2 * EB_MAX_BANKS mask words
    // from 40, all little-endian.
    RtlZeroMemory(out, MEL_HEADER_BYTES);
    le_put_u64(out, MEL_MAGIC);
    le_put_u32(out + 8, header->version);
    le_put_u32(out + 12, header->primary);
    le_put_u32(out + 16, header->shadow);
    le_put_u32(out + 20, header->chips_per_bank);
    le_put_u32(out + 24, header->banks);
    le_put_u32(out + 28, header->planes);
    le_put_u32(out + 32, header->eb_count);
    le_put_u32(out + 36, header->day);
    for (ULONG i = 0; i < 2 * EB_MAX_BANKS; i++) {
        le_put_u32(out + 40 + 4 * i, header->masks[i]);
    }
}

int mel_header_decode(const UCHAR in[MEL_HEADER_BYTES], mel_header* out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A wrong magic returns -KPAV_EINVAL before anything is written, so the caller's struct keeps
    // its prior contents.
    if (le_get_u64(in) != MEL_MAGIC) {
        return -KPAV_EINVAL;
    }
    out->version = le_get_u32(in + 8);
    out->primary = le_get_u32(in + 12);
    out->shadow = le_get_u32(in + 16);
    out->chips_per_bank = le_get_u32(in + 20);
    out->banks = le_get_u32(in + 24);
    out->planes = le_get_u32(in + 28);
    out->eb_count = le_get_u32(in + 32);
    out->day = le_get_u32(in + 36);
    for (ULONG i = 0; i < 2 * EB_MAX_BANKS; i++) {
        out->masks[i] = le_get_u32(in + 40 + 4 * i);
    }
    return 0;
}

// ---- The entity stream

ULONG mel_entity_kept_size(USHORT kind, ULONG size) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Known kinds have a fixed kept size whatever their size field says; the given size is used
    // for every other kind.
    switch (kind) {
        case MEL_MAPPED_OUT:
            return 6;
        case MEL_RETIRED_PADS:
            return 66;
        case MEL_ERASE_COUNT:
        case MEL_WEAR:
        case MEL_TIME:
            return 12;
        case MEL_END:
            return 8;
        default:
            return size;
    }
}

void mel_stream_init(mel_stream* stream) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    stream->have = 0;
    stream->size = 0;
    stream->skip_segment = false;
    stream->markers = 0;
    stream->last_count = 0;
}

int mel_stream_feed(mel_stream* stream, const UCHAR* segment, ULONG length, mel_entity_fn fn, void* context,
                    const char* name) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // skip_segment lasts for one call only: an end marker stops parsing of the segment it ends in,
    // and the next call starts afresh at byte 0 of its own segment.
    stream->skip_segment = false;
    ULONG at = 0;
    while (at < length && !stream->skip_segment) {
        // A size of 0 means the head is still being gathered, and have counts the bytes gathered
        // so far, kept across calls. For example, a segment with 2 bytes left copies them, leaves
        // have at 2 and breaks; the next call takes 2 more bytes to finish the head.
        if (stream->size == 0) {
            // The 4-byte head, perhaps across a segment end.
            ULONG take = 4 - stream->have < length - at ? 4 - stream->have : length - at;
            RtlCopyMemory(stream->entity + stream->have, segment + at, take);
            stream->have += take;
            at += take;
            if (stream->have < 4) {
                break;
            }
            USHORT kind = le_get_u16(stream->entity);
            ULONG size = le_get_u16(stream->entity + 2);
            // An all-ones kind is what unwritten space reads as, so finding it where an entity
            // should start fails the feed.
            if (kind == 0xFFFF) {
                kpav_print(KPAV_CLASS_ERROR, "%s: MEL - unexpected erased space.\n", name);
                return -KPAV_EINVAL;
            }
            // The size counts the 4-byte head itself, so anything below 4 cannot hold it. The copy
            // below writes up to size bytes into stream->entity, so the size is capped at
            // MEL_ENTITY_MAX.
            if (size < 4) {
                kpav_print(KPAV_CLASS_ERROR, "%s: MEL too small entity.\n", name);
                return -KPAV_EINVAL;
            }
            if (size > MEL_ENTITY_MAX) {
                kpav_print(KPAV_CLASS_ERROR, "%s: MEL too large entity.\n", name);
                return -KPAV_EINVAL;
            }
            stream->size = size;
        }
        // Takes the rest of the entity or what the segment still holds, whichever is less. On a
        // short segment the partial entity waits in stream->entity for the next call.
        ULONG take = stream->size - stream->have < length - at ? stream->size - stream->have : length - at;
        RtlCopyMemory(stream->entity + stream->have, segment + at, take);
        stream->have += take;
        at += take;
        if (stream->have < stream->size) {
            break;
        }
        USHORT kind = le_get_u16(stream->entity);
        ULONG size = stream->size;
        // Cleared before the callback so that the next pass starts a new head. fn sees the entity
        // in stream->entity, which the next entity overwrites, so fn must copy whatever it keeps.
        stream->have = 0;
        stream->size = 0;
        if (kind == MEL_END) {
            // The marker's count (a short marker counts nothing); the rest of the segment that
            // holds its end was never written.
            stream->markers++;
            stream->last_count = size >= 8 ? le_get_u32(stream->entity + 4) : 0;
            stream->skip_segment = true;
            continue;
        }
        // With no callback the feed only validates entities and counts markers. A negative
        // callback result stops the feed and is returned.
        if (fn != nullptr) {
            int rc = fn(context, kind, stream->entity, size);
            if (rc < 0) {
                return rc;
            }
        }
    }
    return 0;
}

// Finds the end marker of a written segment from its tail. Trailing 0xFF bytes count as unwritten
// and are trimmed; the last 8 bytes left must then be an END head with size 8, whose 32-bit count
// is returned, and -1 otherwise. Example: a 4096-byte buffer whose bytes 92 to 99 hold the marker,
// with 0xFF after them, gives end 100 and the marker at 92.
LONG64 mel_marker_count(const UCHAR* bytes, ULONG length) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG end = length;
    while (end > 0 && bytes[end - 1] == 0xFF) {
        end--;
    }
    if (end < 8) {
        return -1;
    }
    const UCHAR* marker = bytes + end - 8;
    if (le_get_u16(marker) != MEL_END || le_get_u16(marker + 2) != 8) {
        return -1;
    }
    return le_get_u32(marker + 4);
}

// Returns the number of set bits across all EB_PAD_WORDS words, which is the number of pads
// flagged in the bitmap.
ULONG pad_mask_weight(const ULONG bitmap[EB_PAD_WORDS]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG total = 0;
    for (ULONG i = 0; i < EB_PAD_WORDS; i++) {
        total += popcount32(bitmap[i]);
    }
    return total;
}

// ---- The record and its list

mel_record* mel_of(nand_dev* channel) {
    eb_table* table = ebinfo_table(channel);
    return table != nullptr ? table->mel : nullptr;
}

// Reserves size zeroed bytes at the tail of the list and writes the kind-and-size head into them.
// On success *out points at the entity and list_lock is still held, so the caller fills in the
// payload and must call mel_entity_publish exactly once. On failure the lock is released and *out
// stays null. Sizes outside 4 to MEL_ENTITY_MAX are refused.
int mel_entity_begin(mel_record* mel, USHORT kind, ULONG size, UCHAR** out) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *out = nullptr;
    if (size < 4 || size > MEL_ENTITY_MAX) {
        return -KPAV_EINVAL;
    }
    kpav_spin_lock(&mel->list_lock);
    mel_chunk* chunk = mel->tail;
    // An entity never straddles two chunks: when the tail lacks room a new chunk is started, and
    // the old tail's leftover bytes stay unused.
    if (chunk == nullptr || MEL_CHUNK_DATA - (ULONG)chunk->used < size) {
        auto* fresh = (mel_chunk*)kpav_alloc(sizeof(mel_chunk), KPAV_TAG_MAL);
        if (fresh == nullptr) {
            kpav_spin_unlock(&mel->list_lock);
            return -KPAV_ENOMEM;
        }
        fresh->next = nullptr;
        fresh->used = 0;
        fresh->reserved = 0;
        // Linked before anything is written into it; walkers see its `used` of 0 until the
        // entity is published.
        if (chunk == nullptr) {
            WritePointerRelease((PVOID*)&mel->head, fresh);
        } else {
            WritePointerRelease((PVOID*)&chunk->next, fresh);
        }
        mel->tail = fresh;
        chunk = fresh;
    }
    // The entity sits past `used`, so readers that stop at `used` skip it until it is published.
    UCHAR* entity = chunk->data + chunk->used;
    RtlZeroMemory(entity, size);
    le_put_u16(entity, kind);
    le_put_u16(entity + 2, (USHORT)size);
    *out = entity;
    return 0;  // list_lock stays held until mel_entity_publish
}

// Must follow a successful mel_entity_begin on the same record; the lock held since then ensures
// mel->tail is still the chunk holding the entity. The release store of the larger `used` makes
// the entity's bytes visible to any reader that loads `used` with acquire, and only then is the
// lock taken in begin dropped.
void mel_entity_publish(mel_record* mel, UCHAR* entity) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    mel_chunk* chunk = mel->tail;
    ULONG size = le_get_u16(entity + 2);
    WriteRelease(&chunk->used, chunk->used + (LONG)size);
    InterlockedIncrement(&mel->entity_count);
    kpav_spin_unlock(&mel->list_lock);
}

// Detaches the whole chain under the spinlock and frees it only after the lock is dropped. The
// entity and event counters and both cursors start again from zero.
void mel_list_clear(mel_record* mel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&mel->list_lock);
    mel_chunk* chunk = mel->head;
    mel->head = mel->tail = nullptr;
    InterlockedExchange(&mel->entity_count, 0);
    InterlockedExchange(&mel->count_events, 0);
    mel->cursor[0] = mel->cursor[1] = mel_cursor{};
    kpav_spin_unlock(&mel->list_lock);
    while (chunk != nullptr) {
        mel_chunk* next = chunk->next;
        kpav_free(chunk, KPAV_TAG_MAL);
        chunk = next;
    }
}

// Returns a snapshot of the position just past the last published entity, or {null, 0} for an
// empty list; entities added later lie beyond it.
mel_cursor mel_list_end(mel_record* mel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&mel->list_lock);
    mel_cursor end{mel->tail, mel->tail != nullptr ? (ULONG)mel->tail->used : 0};
    kpav_spin_unlock(&mel->list_lock);
    return end;
}

void mel_set_no_map(mel_record* mel, bool none) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The flag alone says it: the card's attach state is attach's and the format's.
    // Read without the map's lock by the control requests (mel_no_map): one untorn store.
    WriteNoFence8((char volatile*)&mel->no_map, none ? 1 : 0);
}

void mel_report_write_failure(mel_record* mel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    channel_client_ops(mel->channel)->set_write_reason(mel->channel, 1, 7);
}

// Divides the seconds from ebinfo_unix_seconds by 86400, so 172800 seconds gives day 2.
ULONG mel_today() {
    return ebinfo_unix_seconds() / 86400;
}

// Applies a stored entity to the erase-block table. Only kinds whose high byte is 1 act: low byte
// 1 marks the block mapped out, and low byte 2 clears, for each set bit of the bitmap at offset 6,
// that pad's bit in its bank's saved mask. Other kinds return 0 and change nothing. An entity too
// short, or one naming a block the table lacks, gives -KPAV_EINVAL.
int mel_apply_entity(mel_record* mel, USHORT kind, const UCHAR* entity, ULONG size) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if ((kind >> 8) != 1) {
        return 0;
    }
    if (size < 6) {
        return -KPAV_EINVAL;
    }
    USHORT eb = le_get_u16(entity + 4);
    eb_info* info = ebinfo_get(mel->channel, eb);
    if (info == nullptr) {
        return -KPAV_EINVAL;
    }
    switch (kind & 0xFF) {
        case 1:
            info->mel_mark = EB_MEL_MAPPED_OUT;
            break;
        case 2: {
            if (size < 66) {
                return -KPAV_EINVAL;
            }
            for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                ULONG word = le_get_u32(entity + 6 + 4 * (i / 32));
                if ((word >> (i % 32) & 1) == 0 || mel->chips_per_bank == 0 || mel->total_pads == 0) {
                    continue;
                }
                // Example: total_pads 4 and planes 2 give chips_per_bank 8, so bit 13 is bank 1,
                // pad 1, and plane bits 9 and 13 of bank 1 clear the same mask bit. Bits falling
                // in banks from EB_MAX_BANKS up are dropped.
                ULONG bank = i / mel->chips_per_bank;
                ULONG pad = i % mel->total_pads;
                if (bank < EB_MAX_BANKS) {
                    info->banks[bank].saved_mask &= ~(1u << pad);
                }
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

// ---- Creation and state

int mel_create(nand_dev* channel) {
    PAGED_CODE();
    // Needs the channel's erase-block table to exist already. The record is hung on it only at the
    // end, so mel_of finds nothing before then.
    eb_table* table = ebinfo_table(channel);
    if (table == nullptr) {
        return -KPAV_EINVAL;
    }
    auto* mel = (mel_record*)kpav_zalloc(sizeof(mel_record), KPAV_TAG_MAL);
    const store_geometry& g = table->geometry;
    // A geometry reporting 0 planes is treated as having 1.
    ULONG planes = g.planes != 0 ? g.planes : 1;
    // A segment's raw bytes bound its usable ones: one page per pad of each plane.
    ULONG buffer = g.raw_page_size * g.total_pads * planes;
    if (mel != nullptr) {
        // Example: raw_page_size 4096, total_pads 4 and planes 2 give write and readback buffers
        // of 32768 bytes each.
        mel->buffer_bytes = buffer;
        mel->write_buffer = (UCHAR*)kpav_alloc(buffer, KPAV_TAG_VML);
        mel->readback_buffer = (UCHAR*)kpav_alloc(buffer, KPAV_TAG_VML);
    }
    // If any of the three allocations fails, the others are freed and table->mel is left unset.
    if (mel == nullptr || mel->write_buffer == nullptr || mel->readback_buffer == nullptr) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory available - MEL.\n", channel_name(channel));
        if (mel != nullptr) {
            kpav_free_if(mel->write_buffer, KPAV_TAG_VML);
            kpav_free_if(mel->readback_buffer, KPAV_TAG_VML);
            kpav_free(mel, KPAV_TAG_MAL);
        }
        return -KPAV_ENOMEM;
    }
    mel->channel = channel;
    mel->eb[0] = mel->eb[1] = EB_NONE;
    mel->total_pads = g.total_pads;
    mel->planes = planes;
    // chips_per_bank is the number of pad indexes in one bank across all its planes, the divisor
    // used by every bank computation here.
    mel->chips_per_bank = g.total_pads * planes;
    mel->banks = g.banks;
    kpav_spinlock_init(&mel->list_lock, "mel list");
    ExInitializeFastMutex(&mel->mutex);
    table->mel = mel;
    // mel_reset leaves the list empty, no copies chosen and no_map set.
    mel_reset(channel);
    return 0;
}

void mel_free(nand_dev* channel) {
    PAGED_CODE();
    eb_table* table = ebinfo_table(channel);
    mel_record* mel = table != nullptr ? table->mel : nullptr;
    if (mel == nullptr) {
        return;
    }
    // Detached from the table first, so any later mel_of returns null before the record is freed.
    table->mel = nullptr;
    mel_list_clear(mel);
    kpav_free_if(mel->write_buffer, KPAV_TAG_VML);
    kpav_free_if(mel->readback_buffer, KPAV_TAG_VML);
    kpav_free(mel, KPAV_TAG_MAL);
}

bool mel_present(nand_dev* channel) {
    return mel_of(channel) != nullptr;
}

bool mel_no_map(nand_dev* channel) {
    mel_record* mel = mel_of(channel);
    // A channel without a record counts as having no map.
    return mel == nullptr || ReadNoFence8((char const volatile*)&mel->no_map) != 0;
}

namespace {

// Forgets both copies. A block's mark is cleared only while it still reads EB_MEL_COPY, so a block
// re-marked in the meantime keeps its new mark.
void clear_copies(mel_record* mel) {
    for (ULONG c = 0; c < 2; c++) {
        eb_info* info = ebinfo_get(mel->channel, mel->eb[c]);
        if (info != nullptr && info->mel_mark == EB_MEL_COPY) {
            info->mel_mark = EB_MEL_NONE;
        }
        mel->eb[c] = EB_NONE;
        mel->valid[c] = 0;
        mel->next_segment[c] = 0;
    }
}

// Runs `locked` with the card's entry list held: its result, -KPAV_EINVAL when the card has no
// list.
template <typename Locked>
int with_mel_held(nand_dev* channel, Locked locked) {
    mel_record* mel = mel_of(channel);
    if (mel == nullptr) {
        return -KPAV_EINVAL;
    }
    // A fast mutex is not recursive, so the callback may take list_lock but must not call anything
    // that takes this mutex again.
    ExAcquireFastMutex(&mel->mutex);
    int rc = locked(mel);
    ExReleaseFastMutex(&mel->mutex);
    return rc;
}

}  // namespace

void mel_reset(nand_dev* channel) {
    PAGED_CODE();
    with_mel_held(channel, [channel](mel_record* mel) {
        clear_copies(mel);
        mel_list_clear(mel);
        eb_table* table = ebinfo_table(channel);
        mel->eb_count = table->count;
        mel->block_base = 0;
        // Every block up to table->count is reset, and that count also becomes eb_count.
        for (ULONG eb = 0; eb < table->count; eb++) {
            ebinfo_reset_eb(channel, (USHORT)eb);
        }
        mel_set_no_map(mel, true);
        return 0;
    });
}

void mel_discard(nand_dev* channel) {
    PAGED_CODE();
    with_mel_held(channel, [](mel_record* mel) {
        // Unlike mel_reset, this keeps the entity list and the block infos and only drops the map
        // and the copies.
        mel_set_no_map(mel, true);
        clear_copies(mel);
        return 0;
    });
}

// A nonzero hold stops the event paths from writing after each event. Releasing the hold writes at
// once, passing no_map as the full flag.
void mel_set_write_hold(nand_dev* channel, int hold) {
    PAGED_CODE();
    with_mel_held(channel, [hold](mel_record* mel) {
        mel->write_hold = hold != 0 ? 1 : 0;
        if (hold == 0) {
            mel_write_locked(mel, mel->no_map);
        }
        return 0;
    });
}

int mel_write(nand_dev* channel, int full) {
    PAGED_CODE();
    return with_mel_held(channel, [full](mel_record* mel) { return mel_write_locked(mel, full); });
}

// ---- Events

namespace {

// Appends erase-count, wear and time entities of 12 bytes each (the head plus a 64-bit value) for
// a block, with the caller holding mel->mutex. An erase count of 0 or all ones counts as unknown
// and is taken from the block's info; it is left out when the block has no info. A time of 0
// becomes the current seconds. Returns 1, or -KPAV_ENOMEM at the first failed append, with the
// earlier entities already published.
int add_wear_locked(mel_record* mel, USHORT eb, const mel_wear* wear) {
    nand_dev* channel = mel->channel;
    const eb_info* info = ebinfo_get(channel, eb);
    bool have_count = true;
    ULONG64 count = wear != nullptr ? wear->erase_count : 0;
    if (count == 0 || count == ~0ull) {
        have_count = info != nullptr;
        count = info != nullptr ? (ULONG64)(ULONG)info->erase_count : 0;
    }
    ULONG64 figure = wear != nullptr ? wear->wear : 0;
    ULONG64 time = wear != nullptr && wear->time != 0 ? wear->time : ebinfo_unix_seconds();
    const struct {
        USHORT kind;
        ULONG64 value;
        bool wanted;
    } items[] = {{MEL_ERASE_COUNT, count, have_count}, {MEL_WEAR, figure, true}, {MEL_TIME, time, true}};
    for (const auto& item : items) {
        if (!item.wanted) {
            continue;
        }
        UCHAR* entity = nullptr;
        if (mel_entity_begin(mel, item.kind, 12, &entity) != 0) {
            return -KPAV_ENOMEM;
        }
        le_put_u64(entity + 4, item.value);
        mel_entity_publish(mel, entity);
    }
    return 1;
}

// Logs the block's flagged pads as one MEL_PAD_ERRORS entity, then retires each pad and adds wear
// entities. The layout is the head, the block at 4, the count at 6, then 8 bytes per pad holding
// its index, the block and its error level, so 3 pads make 10 + 24 = 34 bytes. A clean bitmap
// returns 1 with nothing logged.
int report_pad_errors_locked(mel_record* mel, USHORT eb, const mel_wear* wear) {
    nand_dev* channel = mel->channel;
    ULONG bitmap[EB_PAD_WORDS] = {};
    ebinfo_get_error_bitmap(channel, eb, bitmap);
    ULONG n = pad_mask_weight(bitmap);
    if (n == 0) {
        return 1;
    }
    const eb_info* info = ebinfo_get(channel, eb);
    UCHAR* entity = nullptr;
    // An entity too large for MEL_ENTITY_MAX is reported as -KPAV_ENOMEM, the same as a failed
    // append.
    if (10 + 8 * n > MEL_ENTITY_MAX || mel_entity_begin(mel, MEL_PAD_ERRORS, 10 + 8 * n, &entity) != 0) {
        return -KPAV_ENOMEM;
    }
    le_put_u16(entity + 4, eb);
    le_put_u32(entity + 6, n);
    ULONG k = 0;
    for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
        if ((bitmap[i / 32] >> (i % 32) & 1) != 0) {
            UCHAR* e = entity + 10 + 8 * k++;
            le_put_u16(e, (USHORT)i);
            le_put_u16(e + 2, eb);
            le_put_u32(e + 4, info != nullptr ? info->error_level[i] : 0);
        }
    }
    mel_entity_publish(mel, entity);
    int result = 1;
    for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
        if ((bitmap[i / 32] >> (i % 32) & 1) == 0) {
            continue;
        }
        // An index in plane 1 is retired through its plane-0 twin (all planes of the pad go).
        ULONG index = i;
        // Example: with total_pads 4 and planes 2, index 5 gives (5 / 4) % 2 = 1, so it becomes
        // index 1.
        if (mel->planes > 1 && (i / mel->total_pads) % mel->planes == 1) {
            index = i - mel->total_pads;
        }
        int rc = mel_retire_pad(channel, eb, index);
        // Keeps the lowest result: a negative error beats 0 (mapped out), which beats 1 (retired
        // now or earlier).
        result = rc < result ? rc : result;
    }
    // Wear entities are still added when a retire failed, and their own error replaces the result.
    int rc = add_wear_locked(mel, eb, wear);
    if (rc < 0) {
        result = rc;
    }
    return result;
}

bool device_failed(mel_record* mel) {
    return channel_failed(mel->channel);
}

}  // namespace

// Retires one pad of a block, with the caller holding mel->mutex. If the pad's bit is already
// clear in its bank's saved mask, it returns 1 and logs nothing. Otherwise, when
// ebinfo_check_usable_pads is nonzero, it logs a 6-byte MEL_MAPPED_OUT entity and returns 0; when
// it is zero, it logs a 66-byte MEL_RETIRED_PADS entity with the pad's bit set in every plane and
// returns 1.
int mel_retire_pad(nand_dev* channel, USHORT eb, ULONG pad_index) {
    PAGED_CODE();
    mel_record* mel = mel_of(channel);
    if (mel == nullptr) {
        return -KPAV_EINVAL;
    }
    eb_info* info = ebinfo_get(channel, eb);
    if (info == nullptr || mel->chips_per_bank == 0 || mel->total_pads == 0) {
        return -KPAV_EINVAL;
    }
    ULONG bank = pad_index / mel->chips_per_bank;
    ULONG pad = pad_index % mel->total_pads;
    if (bank >= EB_MAX_BANKS || pad_index >= EB_PAD_INDEXES) {
        return -KPAV_EINVAL;
    }
    if ((info->banks[bank].saved_mask & (1u << pad)) == 0) {
        return 1;
    }
    UCHAR* entity = nullptr;
    int result;
    if (ebinfo_check_usable_pads(channel, eb) != 0) {
        int rc = mel_entity_begin(mel, MEL_MAPPED_OUT, 6, &entity);
        if (rc != 0) {
            return rc;
        }
        le_put_u16(entity + 4, eb);
        result = 0;
    } else {
        int rc = mel_entity_begin(mel, MEL_RETIRED_PADS, 66, &entity);
        if (rc != 0) {
            return rc;
        }
        le_put_u16(entity + 4, eb);
        for (ULONG plane = 0; plane < mel->planes; plane++) {
            // Example: bank 1, pad 1, planes 2 and total_pads 4 set bits 9 and 13.
            ULONG index = (bank * mel->planes + plane) * mel->total_pads + pad;
            UCHAR* word = entity + 6 + 4 * (index / 32);
            le_put_u32(word, le_get_u32(word) | 1u << (index % 32));
        }
        result = 1;
    }
    mel_entity_publish(mel, entity);
    // Applying the published bytes changes the table exactly as mel_apply_entity would when the
    // log is read back.
    mel_apply_entity(mel, le_get_u16(entity), entity, le_get_u16(entity + 2));
    return result;
}

int mel_add_wear_entities(nand_dev* channel, USHORT eb, const mel_wear* wear) {
    PAGED_CODE();
    return with_mel_held(channel, [eb, wear](mel_record* mel) { return add_wear_locked(mel, eb, wear); });
}

// Takes mel->mutex itself, so it must not be called with that mutex already held, and it refuses a
// failed channel. Unless writes are held it writes after logging, and a write error replaces the
// result.
int mel_report_pad_errors(nand_dev* channel, USHORT eb, const mel_wear* wear) {
    PAGED_CODE();
    mel_record* mel = mel_of(channel);
    if (mel == nullptr || device_failed(mel)) {
        return -KPAV_EINVAL;
    }
    ExAcquireFastMutex(&mel->mutex);
    int result = report_pad_errors_locked(mel, eb, wear);
    if (mel->write_hold == 0) {
        int rc = mel_write_locked(mel, 0);
        result = rc < 0 ? rc : result;
    }
    ExReleaseFastMutex(&mel->mutex);
    return result;
}

int mel_log_counts_event(nand_dev* channel, ULONG64 value, ULONG c1, ULONG c2, ULONG c3) {
    PAGED_CODE();
    mel_record* mel = mel_of(channel);
    if (mel == nullptr) {
        return -KPAV_EINVAL;
    }
    // All three counts zero means there is nothing to record.
    if (c1 == 0 && c2 == 0 && c3 == 0) {
        return 0;
    }
    eb_table* table = ebinfo_table(channel);
    ExAcquireFastMutex(&mel->mutex);
    // The totals grow even when the count limit then refuses the entity.
    InterlockedExchangeAdd((volatile LONG*)&table->error_totals[0], (LONG)c1);
    InterlockedExchangeAdd((volatile LONG*)&table->error_totals[1], (LONG)c2);
    InterlockedExchangeAdd((volatile LONG*)&table->error_totals[2], (LONG)c3);
    int rc = 0;
    // Once MEL_COUNT_LIMIT count entities exist, later ones return -KPAV_E2BIG; mel_list_clear
    // restarts the count.
    if ((ULONG)ReadNoFence(&mel->count_events) >= MEL_COUNT_LIMIT) {
        rc = -KPAV_E2BIG;
    } else {
        UCHAR* entity = nullptr;
        // The entity is 24 bytes: the head, the 64-bit value at 4 and the three counts at 12, 16
        // and 20. The write's own result is not returned.
        rc = mel_entity_begin(mel, MEL_COUNTS, 24, &entity);
        if (rc == 0) {
            le_put_u64(entity + 4, value);
            le_put_u32(entity + 12, c1);
            le_put_u32(entity + 16, c2);
            le_put_u32(entity + 20, c3);
            mel_entity_publish(mel, entity);
            InterlockedIncrement(&mel->count_events);
            if (mel->write_hold == 0) {
                mel_write_locked(mel, 0);
            }
        }
    }
    ExReleaseFastMutex(&mel->mutex);
    return rc;
}

// Decodes a caller's event: the block at 0, the type at 4, per-pad data from 8, and the erase
// count, wear and time at 968, 976 and 984. Types 1, 5 and 6 act, types 2 to 4 are accepted and
// ignored, and any other type gives -KPAV_EINVAL.
int mel_user_event(nand_dev* channel, const UCHAR event[MEL_USER_EVENT_BYTES]) {
    PAGED_CODE();
    mel_record* mel = mel_of(channel);
    if (mel == nullptr || device_failed(mel)) {
        return -KPAV_EINVAL;
    }
    ULONG eb = le_get_u32(event);
    ULONG type = le_get_u32(event + 4);
    eb_table* table = ebinfo_table(channel);
    if (eb >= table->count) {
        kpav_print(KPAV_CLASS_ERROR, "%s: MEL User event: Invalid LEB %4u passed in (%4u blocks)\n",
                   channel_name(channel), eb, table->count);
        return -KPAV_EINVAL;
    }
    mel_wear wear{le_get_u64(event + 968), le_get_u64(event + 976), le_get_u64(event + 984)};
    switch (type) {
        // Type 1 carries one level byte per pad index. Each nonzero level is recorded with bit
        // 0x80 set, then reported like the card's own pad errors, and the block's state is
        // recomputed; positive results become 0.
        case 1: {
            for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                UCHAR level = event[8 + i];
                if (level != 0) {
                    ebinfo_record_pad_error(channel, (USHORT)eb, i, (UCHAR)(level | 0x80));
                }
            }
            int rc = mel_report_pad_errors(channel, (USHORT)eb, &wear);
            ebinfo_recompute_eb(channel, (USHORT)eb);
            return rc < 0 ? rc : 0;
        }
        case 2:
        case 3:
        case 4:
            return 0;
        // Type 5 carries a 16-bit pad index per slot, with 0xFFFF marking an empty slot; n counts
        // the filled slots.
        case 5: {
            eb_info* info = ebinfo_get(channel, (USHORT)eb);
            ExAcquireFastMutex(&mel->mutex);
            bool holds_copy = eb == mel->eb[0] || eb == mel->eb[1];
            int result = 0;
            ULONG n = 0;
            for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                n += le_get_u16(event + 8 + 2 * i) != 0xFFFF ? 1 : 0;
            }
            // On a block holding a log copy, the pads leave the saved masks directly rather than
            // through mel_retire_pad, and that copy is flagged for rewrite. A nonzero
            // ebinfo_check_usable_pads result then skips the entity.
            if (holds_copy) {
                for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                    USHORT index = le_get_u16(event + 8 + 2 * i);
                    if (index == 0xFFFF || index >= EB_PAD_INDEXES) {
                        continue;
                    }
                    ULONG bank = index / mel->chips_per_bank;
                    if (bank < EB_MAX_BANKS) {
                        info->banks[bank].saved_mask &= ~(1u << (index % mel->total_pads));
                    }
                }
                mel->rewrite[eb == mel->eb[0] ? 0 : 1] = 1;
                result = ebinfo_check_usable_pads(channel, (USHORT)eb);
            }
            UCHAR* entity = nullptr;
            // MEL_USER_PADS holds the head, the block at 4, the event's 64-bit values from 992 and
            // 1000 at 6 and 14, n at 22, then a pad index and slot number for each filled slot; 2
            // slots make 34 bytes.
            if (result == 0 && 26 + 4 * n <= MEL_ENTITY_MAX &&
                mel_entity_begin(mel, MEL_USER_PADS, 26 + 4 * n, &entity) == 0) {
                le_put_u16(entity + 4, (USHORT)eb);
                le_put_u64(entity + 6, le_get_u64(event + 992));
                le_put_u64(entity + 14, le_get_u64(event + 1000));
                le_put_u32(entity + 22, n);
                ULONG k = 0;
                for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                    USHORT index = le_get_u16(event + 8 + 2 * i);
                    if (index != 0xFFFF) {
                        le_put_u16(entity + 26 + 4 * k, index);
                        le_put_u16(entity + 28 + 4 * k, (USHORT)i);
                        k++;
                    }
                }
                mel_entity_publish(mel, entity);
                if (!holds_copy && eb < mel->eb_count) {
                    for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                        USHORT index = le_get_u16(event + 8 + 2 * i);
                        if (index != 0xFFFF && index < EB_PAD_INDEXES) {
                            // A plane-1 index is folded to its plane-0 twin: with total_pads 4 and
                            // planes 2, index 13 gives 13 % 8 = 5, which is not below 4, so it
                            // becomes 9.
                            int rc = mel_retire_pad(channel, (USHORT)eb, index % mel->chips_per_bank < mel->total_pads
                                                                               ? index
                                                                               : index - mel->total_pads);
                            result = rc < 0 ? rc : result;
                        }
                    }
                }
                int rc = add_wear_locked(mel, (USHORT)eb, &wear);
                result = rc < 0 ? rc : result;
                if (mel->write_hold == 0) {
                    // A block holding a copy gets a full write; any other block gets a partial
                    // one.
                    rc = mel_write_locked(mel, holds_copy ? 1 : 0);
                    result = rc < 0 ? rc : result;
                }
            } else if (result == 0) {
                result = -KPAV_ENOMEM;
            }
            ExReleaseFastMutex(&mel->mutex);
            ebinfo_recompute_eb(channel, (USHORT)eb);
            return result < 0 ? result : 0;
        }
        // Type 6 carries a 64-bit value at 8 and three counts at 16, 20 and 24.
        case 6:
            return mel_log_counts_event(channel, le_get_u64(event + 8), le_get_u32(event + 16), le_get_u32(event + 20),
                                        le_get_u32(event + 24));
        default:
            return -KPAV_EINVAL;
    }
}

// Runs at up to DISPATCH_LEVEL, so it takes no fast mutex, only list_lock through the entity
// calls. A block that holds neither copy is logged as an error and ignored, and a report of 0 does
// nothing.
void mel_alert_leb(nand_dev* channel, USHORT eb, int report) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    mel_record* mel = mel_of(channel);
    if (mel == nullptr) {
        return;
    }
    ULONG copy = eb == mel->eb[0] ? 0 : eb == mel->eb[1] ? 1 : 2;
    if (copy == 2) {
        kpav_print(KPAV_CLASS_ERROR, "%s: MEL alerted with invalid LEB %4u (%4u, %4u)\n", channel_name(channel), eb,
                   mel->eb[0], mel->eb[1]);
        return;
    }
    if (report == 0) {
        return;
    }
    ULONG bitmap[EB_PAD_WORDS] = {};
    ebinfo_error_snapshot(channel, eb, bitmap);
    ULONG n = pad_mask_weight(bitmap);
    if (n != 0) {
        const eb_info* info = ebinfo_get(channel, eb);
        UCHAR* entity = nullptr;
        if (10 + 8 * n <= MEL_ENTITY_MAX && mel_entity_begin(mel, MEL_PAD_ERRORS, 10 + 8 * n, &entity) == 0) {
            le_put_u16(entity + 4, eb);
            le_put_u32(entity + 6, n);
            ULONG k = 0;
            for (ULONG i = 0; i < EB_PAD_INDEXES; i++) {
                if ((bitmap[i / 32] >> (i % 32) & 1) != 0) {
                    UCHAR* e = entity + 10 + 8 * k++;
                    le_put_u16(e, (USHORT)i);
                    le_put_u16(e + 2, eb);
                    // Each pad's 32-bit field packs its detail above its error level; detail 2
                    // with level 5 gives 0x00020005.
                    le_put_u32(e + 4, (ULONG)info->detail[i] << 16 | info->error_level[i]);
                }
            }
            mel_entity_publish(mel, entity);
        }
        // The raw snapshot words become the retired-pads bitmap, rather than one bit set per plane
        // as in mel_retire_pad.
        if (mel_entity_begin(mel, MEL_RETIRED_PADS, 66, &entity) == 0) {
            le_put_u16(entity + 4, eb);
            for (ULONG w = 0; w < EB_PAD_WORDS; w++) le_put_u32(entity + 6 + 4 * w, bitmap[w]);
            mel_entity_publish(mel, entity);
        }
    }
    // The copy is flagged for rewrite even when no pad was flagged.
    mel->rewrite[copy] = 1;
    eb_info* info = ebinfo_get(channel, eb);
    for (ULONG i = 0; i < EB_PAD_INDEXES && info != nullptr; i++) {
        if ((bitmap[i / 32] >> (i % 32) & 1) != 0 && mel->chips_per_bank != 0) {
            ULONG bank = i / mel->chips_per_bank;
            if (bank < EB_MAX_BANKS) {
                // This path holds no mutex and may run beside mutex holders that change the same
                // mask, so the bit is cleared with an interlocked AND.
                InterlockedAnd((volatile LONG*)&info->banks[bank].saved_mask, ~(LONG)(1u << (i % mel->total_pads)));
            }
        }
    }
    ebinfo_check_usable_pads(channel, eb);
}

// Copies the list into the caller's buffer: a head of MEL_ENTRIES_HEAD_BYTES, then every chunk's
// published bytes in list order. A buffer under 4 bytes is refused.
int mel_get_entries(nand_dev* channel, const char* identity, UCHAR* buffer, ULONG length) {
    PAGED_CODE();
    mel_record* mel = mel_of(channel);
    if (mel == nullptr || length < 4) {
        return -KPAV_EINVAL;
    }
    ExAcquireFastMutex(&mel->mutex);
    // mel_alert_leb can append under list_lock alone, so `used` is read with acquire and may grow
    // between the two walks.
    ULONG64 total = MEL_ENTRIES_HEAD_BYTES;
    for (mel_chunk* c = (mel_chunk*)ReadPointerAcquire((PVOID*)&mel->head); c != nullptr;
         c = (mel_chunk*)ReadPointerAcquire((PVOID*)&c->next)) {
        total += (ULONG)ReadAcquire(&c->used);
    }
    int rc = 0;
    // When the buffer is too small, its first 4 bytes get the needed size plus 4096 bytes of
    // headroom and -KPAV_ENOSPC is returned; 10000 needed gives 14096.
    if (total > length) {
        le_put_u32(buffer, (ULONG)(total + 4096));
        rc = -KPAV_ENOSPC;
    } else {
        eb_table* table = ebinfo_table(channel);
        mel_header primary{};
        // An undecodable primary header leaves day at 0, since decode writes nothing when the
        // magic is wrong.
        mel_header_decode(mel->header[0], &primary);
        UCHAR* p = buffer;
        le_put_u32(p, (ULONG)total);
        le_put_u32(p + 4, mel->total_pads);
        le_put_u32(p + 8, mel->planes);
        le_put_u32(p + 12, mel->banks);
        le_put_u32(p + 16, table->count);
        le_put_u32(p + 20, 4);
        le_put_u32(p + 24, primary.day);
        RtlZeroMemory(p + 28, MEL_IDENTITY_BYTES);
        // The identity is cut to MEL_IDENTITY_BYTES - 1 characters, so the zeroed field always
        // keeps a terminating zero.
        for (ULONG i = 0; identity != nullptr && i + 1 < MEL_IDENTITY_BYTES && identity[i] != 0; i++) {
            p[28 + i] = (UCHAR)identity[i];
        }
        le_put_u32(p + 157, mel->eb[0]);
        le_put_u32(p + 161, mel->eb[1]);
        ULONG64 at = MEL_ENTRIES_HEAD_BYTES;
        for (mel_chunk* c = (mel_chunk*)ReadPointerAcquire((PVOID*)&mel->head); c != nullptr;
             c = (mel_chunk*)ReadPointerAcquire((PVOID*)&c->next)) {
            ULONG used = (ULONG)ReadAcquire(&c->used);
            if (at + used > total) {
                used = (ULONG)(total - at);  // entities alerted meanwhile wait for the next call
            }
            RtlCopyMemory(buffer + at, c->data, used);
            at += used;
        }
    }
    ExReleaseFastMutex(&mel->mutex);
    return rc;
}
