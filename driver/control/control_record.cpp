/*
 * Gives handlers bounds-checked access to a caller's control record and works out, from the
 * record's head alone, how far the record reaches and which separate user buffers it names. The
 * extent and sides functions read the head as given, before any handler runs. The range and copy
 * functions then check each handler's access against the record's length and writability. The side
 * lookup matches a buffer named in the head against the sides the record carries.
 */
#include "driver/control/control_record.h"

#include "driver/store/io/capabilities.h"
#include "driver/control/control_codes.h"
#include "driver/control/raw_nand_request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/params.h"

UCHAR* control_record_range(const control_record* record, ULONG offset, ULONG bytes, bool write) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // The offset and length are added in 64 bits so a huge offset cannot wrap past the check: with
    // length 40, offset 36 and 8 bytes the sum is 44 and the answer is null. A read-only record
    // refuses every write range.
    if (record == nullptr || record->data == nullptr || (ULONG64)offset + bytes > record->length ||
        (write && !record->writable)) {
        return nullptr;
    }
    return record->data + offset;
}

int control_copy_in(const control_record* record, ULONG offset, void* destination, ULONG bytes) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // A zero-byte copy succeeds without looking at the record, even a null one.
    if (bytes == 0) {
        return 0;
    }
    const UCHAR* source = control_record_range(record, offset, bytes, false);
    if (source == nullptr) {
        return -KPAV_EFAULT;
    }
    RtlCopyMemory(destination, source, bytes);
    return 0;
}

int control_copy_out(const control_record* record, ULONG offset, const void* source, ULONG bytes) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (bytes == 0) {
        return 0;
    }
    UCHAR* destination = control_record_range(record, offset, bytes, true);
    if (destination == nullptr) {
        return -KPAV_EFAULT;
    }
    RtlCopyMemory(destination, source, bytes);
    return 0;
}

UCHAR* control_side_range(const control_record* record, ULONG64 user, ULONG bytes, bool write) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (record == nullptr || user == 0) {
        return nullptr;
    }
    // A side matches only by its exact user address, not by an address inside it, and is returned
    // from its start. A side whose data is still null is skipped, as is a request longer than the
    // side or a write to a read-only side.
    for (const control_side& side : record->sides) {
        if (side.user == user && side.data != nullptr && bytes <= side.length && (!write || side.writable)) {
            return side.data;
        }
    }
    return nullptr;
}

namespace {

// A null head, or one too short for the word, reads as 0, so a field the caller did not send
// counts as zero.
ULONG64 head_word64(const void* head, ULONG head_length, ULONG offset) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    ULONG64 value = 0;
    if (head != nullptr && (ULONG64)offset + sizeof value <= head_length) {
        RtlCopyMemory(&value, (const UCHAR*)head + offset, sizeof value);
    }
    return value;
}

ULONG head_word(const void* head, ULONG head_length, ULONG offset) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    ULONG value = 0;
    if (head != nullptr && (ULONG64)offset + sizeof value <= head_length) {
        RtlCopyMemory(&value, (const UCHAR*)head + offset, sizeof value);
    }
    return value;
}

}  // namespace

ULONG control_record_extent(ULONG number, const void* head, ULONG head_length) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The number's fixed size is the floor: the result is never below it, even when MEL_INFO's
    // first word asks for less.
    ULONG size = pav_ioctl_size(number);
    ULONG64 extent = size;
    if (number == PAV_IOCTL_KINFO) {
        // The data area behind the record, as long as its size field (a transfer the tree refuses
        // needs none).
        ULONG data = head_word(head, head_length, offsetof(kinfo_query, size));
        // A size above the limit adds nothing, leaving the fixed size.
        if (data <= KINFO_MAX_TRANSFER) {
            extent += data;
        }
    } else if (number == PAV_IOCTL_CAPABILITIES) {
        // The whole answer when the caller's buffer holds it; else the header is all it gets.
        ULONG count = head_word(head, head_length, offsetof(capability_header, count));
        ULONG buffer = head_word(head, head_length, offsetof(capability_header, size));
        // Here the extent replaces the fixed size rather than adding to it.
        if (count <= CAPABILITY_MAX_COUNT && buffer >= capability_record_bytes(count)) {
            extent = capability_record_bytes(count);
        }
    } else if (number == PAV_IOCTL_MEL_INFO) {
        // The map's entries go to the caller's buffer, as long as its first word says.
        ULONG bytes = head_word(head, head_length, 0);
        if (bytes <= MEL_INFO_MAX_REPLY) {
            extent = bytes;
        }
    } else if (number == PAV_IOCTL_RAW_NAND_REQUEST) {
        // A write's data, or room for a read's, behind the record.
        ULONG data = head_word(head, head_length, RAW_AT_LENGTH);
        if (data <= RAW_DATA_MAX) {
            extent += data;
        }
    } else if (number == PAV_IOCTL_GET_16_88 || number == PAV_IOCTL_GET_16_8D) {
        // A word (or eight) for each block the caller counts, behind the 16-byte head.
        ULONG blocks = head_word(head, head_length, 4);
        // For example, 10 blocks add 40 bytes for PAV_IOCTL_GET_16_88 and 320 for
        // PAV_IOCTL_GET_16_8D; with the 65536 bound the addition is at most 2 MiB.
        ULONG per_block = number == PAV_IOCTL_GET_16_88 ? 4 : 32;
        if (blocks <= 65536) {
            extent += (ULONG64)blocks * per_block;
        }
    } else if (number == PAV_IOCTL_LIST_PARAMS) {
        // The names behind the 8-byte header, when the header gives the list's full size.
        ULONG bytes = head_word(head, head_length, 0);
        // Any other size adds nothing.
        if (bytes == KPAV_PARAM_COUNT * KPAV_PARAM_NAME_SIZE) {
            extent += bytes;
        }
    }
    return extent > size ? (ULONG)extent : size;
}

ULONG control_record_sides(ULONG number, const void* head, ULONG head_length, control_side out[CONTROL_SIDES]) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG count = 0;
    // Only a raw NAND request of type 10 names sides; any other request returns 0 and leaves `out`
    // untouched.
    if (number != PAV_IOCTL_RAW_NAND_REQUEST || head_word(head, head_length, RAW_AT_TYPE) != 10) {
        return 0;
    }
    // A binary command's micro-operations (read) and its result words (written back).
    ULONG ops = head_word(head, head_length, RAW_AT_OP_COUNT);
    ULONG64 ops_at = head_word64(head, head_length, RAW_AT_OPS);
    if (ops_at != 0 && ops != 0 && ops <= RAW_MICRO_OPS_MAX) {
        // Data is left null here, so control_side_range skips this side until it is set. Each side
        // needs a non-zero address and a non-zero count within its maximum, so the count returned
        // is 0, 1 or 2.
        out[count++] = control_side{ops_at, nullptr, ops * RAW_MICRO_OP_BYTES, FALSE};
    }
    ULONG words = head_word(head, head_length, RAW_AT_RESULT_COUNT);
    ULONG64 words_at = head_word64(head, head_length, RAW_AT_RESULTS);
    if (words_at != 0 && words != 0 && words <= RAW_RESULT_WORDS_MAX) {
        out[count++] = control_side{words_at, nullptr, words * (ULONG)sizeof(ULONG), TRUE};
    }
    return count;
}
