#include "driver/control/eb_requests.h"

#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/store/ebmap/mel.h"

namespace {

constexpr ULONG ALL_ONES = 0xFFFFFFFFu;
// The head of the count-word and pad-word answers; the blocks' words follow it.
constexpr ULONG WORDS_HEAD = 16;
constexpr ULONG PAD_WORDS_PER_EB = 8;

template <typename T>
T get(const UCHAR* r, ULONG offset) {
    T value;
    RtlCopyMemory(&value, r + offset, sizeof value);
    return value;
}
template <typename T>
void put(UCHAR* r, ULONG offset, T value) {
    RtlCopyMemory(r + offset, &value, sizeof value);
}

// A record copied in whole, handed to `serve` with the card's table, and copied back when
// `serve` answers 0. -19 before the table exists.
template <ULONG N, typename Serve>
int with_table(pipeline_device* card, const control_record* record, Serve serve) {
    UCHAR r[N];
    if (control_copy_in(record, 0, r, N) != 0) {
        return -KPAV_EFAULT;
    }
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    if (table == nullptr) {
        return -KPAV_ENODEV;
    }
    int rc = serve(channel, table, r);
    if (rc != 0) {
        return rc;
    }
    return control_copy_out(record, 0, r, N);
}

ULONG banks_of(const eb_table* table) {
    return table->geometry.banks != 0 ? table->geometry.banks : 1;
}

// One codeword's data and raw bytes (d and r): a data offset x lies at raw offset
// x + (x / d) x (r - d), a raw offset y at data offset y - (y / r) x (r - d).
struct unit_sizes {
    ULONG data;
    ULONG raw;
};
unit_sizes units_of(const eb_table* table) {
    ULONG data = table->geometry.ecc_chunk_size;
    ULONG raw = table->geometry.codeword_raw;
    if (data == 0 || raw < data) {
        return {1, 1};  // no codeword geometry: raw and data offsets are the same
    }
    return {data, raw};
}
ULONG64 data_to_raw(unit_sizes u, ULONG64 x) {
    return x + x / u.data * (u.raw - u.data);
}
ULONG64 raw_to_data(unit_sizes u, ULONG64 y) {
    return y - y / u.raw * (u.raw - u.data);
}

// The block's segment that holds its byte `offset`, and the offset within that segment: false
// for an offset past the block.
bool locate(nand_dev* channel, USHORT eb, ULONG64 offset, ULONG* segment, ULONG* in_segment) {
    ULONG64 address = 0;
    if (ebinfo_offset_to_pad(channel, eb, offset, &address) < 0) {
        return false;
    }
    *segment = eb_addr_segment(address);
    *in_segment = eb_addr_offset(address);
    return true;
}

}  // namespace

int leb_information(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return with_table<112>(card, record, [&](nand_dev*, eb_table* table, UCHAR* r) {
        if (get<LONG>(r, 0) > 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Channel number too high.\n", pav_card_name(card));
            return -KPAV_EINVAL;
        }
        USHORT eb = get<USHORT>(r, 4);
        if (eb >= table->count) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Invalid LEB %u passed in (%d blocks).\n", pav_card_name(card),
                       (unsigned)eb, (int)table->count);
            return -KPAV_EINVAL;
        }
        const eb_info& info = table->info[eb];
        put<ULONG>(r, 8, info.mel_mark == EB_MEL_COPY ? 1 : 0);
        for (ULONG bank = 0; bank < EB_MAX_BANKS; bank++) {
            put<ULONG>(r, 16 + 8 * bank, info.banks[bank].usable_pads);
            put<ULONG>(r, 20 + 8 * bank, info.banks[bank].usable_pads);
            put<LONG>(r, 80 + 4 * bank, info.banks[bank].parity_pad);
        }
        return 0;
    });
}

int eb_address(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return with_table<40>(card, record, [&](nand_dev* channel, eb_table* table, UCHAR* r) {
        USHORT eb = get<USHORT>(r, 32);
        ULONG offset = get<ULONG>(r, 34);
        if (eb >= table->count) {
            put<ULONG64>(r, 0, ~0ull);
            for (ULONG at = 8; at < 32; at += 4) {
                put<ULONG>(r, at, ALL_ONES);
            }
            return 0;
        }
        ULONG banks = banks_of(table);
        ULONG bank = offset % banks;
        ULONG row = offset / banks;
        const eb_info& info = table->info[eb];
        ULONG64 position = ebinfo_eb_capacity(channel, eb) * row;
        for (ULONG b = 0; b < bank; b++) {
            position += info.banks[b].usable_bytes;
        }
        put<ULONG64>(r, 0, position);
        const eb_bank& entry = info.banks[bank];
        put<ULONG>(r, 24, entry.usable_bytes);
        put<ULONG>(r, 28, entry.raw_bytes);
        ULONG planes = table->geometry.planes == 2 ? 2 : 1;
        for (ULONG plane = 0; plane < 2; plane++) {
            ULONG usable = 0;
            ULONG share = 0;
            if (plane < planes) {
                usable = ebinfo_pad_page_count(channel, eb, bank, plane != 0);
                share = plane == 0 ? entry.plane_part[0]
                                   : (entry.raw_bytes > entry.plane_part[0] ? entry.raw_bytes - entry.plane_part[0] : 0);
            }
            put<ULONG>(r, 8 + 4 * plane, usable);
            put<ULONG>(r, 16 + 4 * plane, share);
        }
        return 0;
    });
}

int eb_offset_information(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return with_table<32>(card, record, [&](nand_dev* channel, eb_table* table, UCHAR* r) {
        ULONG64 offset = get<ULONG64>(r, 8);
        USHORT eb = get<USHORT>(r, 16);
        put<ULONG>(r, 24, ALL_ONES);
        put<ULONG>(r, 28, ALL_ONES);
        ULONG64 address = 0;
        if (eb >= table->count || offset >= ebinfo_eb_cached_capacity(channel, eb) ||
            ebinfo_offset_to_pad(channel, eb, offset, &address) < 0) {
            return 0;
        }
        // The byte's raw place in its segment: the physical pad that holds it, and that raw offset
        // shared over the data pads.
        unit_sizes u = units_of(table);
        ULONG64 raw = data_to_raw(u, eb_addr_offset(address));
        ULONG64 raw_address = eb_addr_pack(eb, eb_addr_segment(address), (ULONG)raw);
        LONG pad = ebinfo_addr_normalize(channel, raw_address, -1);
        put<ULONG>(r, 24, pad < 0 ? ALL_ONES : (ULONG)pad);
        ULONG data_pads = table->geometry.data_pads != 0 ? table->geometry.data_pads : 1;
        put<ULONG>(r, 28, (ULONG)((raw + raw % data_pads) / data_pads));
        return 0;
    });
}

int eb_pad_conversion(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    constexpr ULONG WANT_O = 1u << 16;
    constexpr ULONG WANT_P = 1u << 17;
    constexpr ULONG WANT_R = 1u << 18;
    return with_table<40>(card, record, [&](nand_dev* channel, eb_table* table, UCHAR* r) {
        ULONG word = get<ULONG>(r, 0);
        unit_sizes u = units_of(table);
        auto block_exists = [&](USHORT eb) { return eb < table->count; };
        switch (word & 0xFF) {
        case 1: {  // from O
            ULONG64 offset = get<ULONG64>(r, 8);
            USHORT eb = get<USHORT>(r, 16);
            ULONG segment = 0;
            ULONG in_segment = 0;
            if ((word & (WANT_P | WANT_R)) != 0 &&
                (!block_exists(eb) || !locate(channel, eb, offset, &segment, &in_segment))) {
                return -KPAV_EINVAL;
            }
            if ((word & WANT_P) != 0) {
                put<USHORT>(r, 24, eb);
                put<USHORT>(r, 26, (USHORT)segment);
                put<ULONG>(r, 28, in_segment);
            }
            if ((word & WANT_R) != 0) {
                put<USHORT>(r, 32, eb);
                put<USHORT>(r, 34, (USHORT)segment);
                put<ULONG>(r, 36, (ULONG)data_to_raw(u, in_segment));
            }
            return 0;
        }
        case 2: {  // from P
            USHORT eb = get<USHORT>(r, 24);
            USHORT segment = get<USHORT>(r, 26);
            ULONG in_segment = get<ULONG>(r, 28);
            if ((word & WANT_O) != 0) {
                if (eb > 65534) {
                    put<USHORT>(r, 16, 0xFFFF);
                    put<ULONG64>(r, 8, 0);
                } else if (!block_exists(eb)) {
                    return -KPAV_EINVAL;
                } else {
                    put<USHORT>(r, 16, eb);
                    put<ULONG64>(r, 8, ebinfo_capacity_to_pad(channel, eb, segment) + in_segment);
                }
            }
            if ((word & WANT_R) != 0) {
                put<USHORT>(r, 32, eb);
                put<USHORT>(r, 34, segment);
                put<ULONG>(r, 36, (ULONG)data_to_raw(u, in_segment));
            }
            return 0;
        }
        case 3: {  // from R
            USHORT eb = get<USHORT>(r, 32);
            USHORT segment = get<USHORT>(r, 34);
            ULONG in_segment = (ULONG)raw_to_data(u, get<ULONG>(r, 36));
            if ((word & WANT_O) != 0) {
                if (!block_exists(eb)) {
                    return -KPAV_EINVAL;
                }
                put<USHORT>(r, 16, eb);
                put<ULONG64>(r, 8, ebinfo_capacity_to_pad(channel, eb, segment) + in_segment);
            }
            if ((word & WANT_P) != 0) {
                put<USHORT>(r, 24, eb);
                put<USHORT>(r, 26, segment);
                put<ULONG>(r, 28, in_segment);
            }
            return 0;
        }
        default:
            return -KPAV_EINVAL;
        }
    });
}

namespace {

// The per-block answers: the 16-byte head, then `words` u32 of each of the first n blocks (n at
// 4), as many as the card has. `fill` writes one block's words.
template <typename Fill>
int per_block_words(pipeline_device* card, const control_record* record, ULONG words, bool zero_at_0, Fill fill) {
    UCHAR head[WORDS_HEAD];
    if (control_copy_in(record, 0, head, sizeof head) != 0) {
        return -KPAV_EFAULT;
    }
    ULONG n = get<ULONG>(head, 4);
    if (n == 0 || (zero_at_0 && get<ULONG>(head, 0) != 0)) {
        return -KPAV_EINVAL;
    }
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    if (table == nullptr) {
        return -KPAV_ENODEV;
    }
    ULONG blocks = n < table->count ? n : table->count;
    UCHAR* out = control_record_range(record, WORDS_HEAD, blocks * words * sizeof(ULONG), true);
    if (out == nullptr) {
        return -KPAV_EFAULT;  // the caller's buffer is shorter than its count says
    }
    put<ULONG>(head, 8, table->count);
    for (ULONG eb = 0; eb < blocks; eb++) {
        ULONG values[PAD_WORDS_PER_EB] = {};
        fill(table->info[eb], values);
        RtlCopyMemory(out + eb * words * sizeof(ULONG), values, words * sizeof(ULONG));
    }
    return control_copy_out(record, 0, head, sizeof head);
}

}  // namespace

int eb_count_words(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // Before the card's first start the blocks past their use (condition 6 and above) have no
    // count to give.
    bool started = card->last_start_us != 0;
    return per_block_words(card, record, 1, false, [started](const eb_info& info, ULONG* values) {
        values[0] = !started && info.condition >= EB_COND_NOTED ? ALL_ONES : (ULONG)ReadNoFence(&info.erase_count);
    });
}

int eb_pad_words(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return per_block_words(card, record, PAD_WORDS_PER_EB, true, [](const eb_info& info, ULONG* values) {
        for (ULONG bank = 0; bank < EB_MAX_BANKS; bank++) {
            values[bank] = info.banks[bank].raw_mask;
        }
    });
}

int eb_set_seed(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return with_table<4>(card, record, [&](nand_dev* channel, eb_table* table, UCHAR* r) {
        USHORT eb = get<USHORT>(r, 0);
        if (eb >= table->count) {
            return -KPAV_EINVAL;
        }
        eb_info& info = table->info[eb];
        info.seed = get<USHORT>(r, 2);
        info.header_state = table->geometry.erased_state ? EB_HEADER_ERASED : EB_HEADER_NONE;
        for (ULONG bank = 0; bank < banks_of(table); bank++) {
            ebinfo_recompute_bank(channel, eb, bank);
        }
        return 0;
    });
}

int eb_get_seed(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return with_table<4>(card, record, [&](nand_dev*, eb_table* table, UCHAR* r) {
        USHORT eb = get<USHORT>(r, 0);
        if (eb >= table->count) {
            return -KPAV_EINVAL;
        }
        put<USHORT>(r, 2, table->info[eb].seed);
        return 0;
    });
}

int mel_place_copies(pipeline_device* card, const control_record*) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    if (channel == nullptr || ebinfo_table(channel) == nullptr) {
        return -KPAV_ENODEV;
    }
    // The map's rule for a copy without a block is the lowest block it may use (not the other
    // copy's, not mapped out, not one the log keeps data in): EB 0 and EB 1 on a card where
    // those can hold a copy. Both copies are written in full, 32 tries each, under its mutex; a
    // second copy that cannot be written is reported to the store, else the card has its map.
    return mel_write(channel, 1);
}
