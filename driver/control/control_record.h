// The caller's record of a control request as the handlers reach it: the range the device shell
// probed and locked in the caller's context (the record of the number's size field, and for the
// requests that carry more behind it, that data too). Copies that leave the range, or write to a
// record the caller gave read-only, fail as a copy from the caller's buffer that faulted.
#pragma once

#include "driver/platform/os.h"

// A further buffer of the caller that a record points to by its user address (the raw NAND
// request's micro-operations and results), locked with the record.
struct control_side {
    ULONG64 user;   // the caller's address of it; 0: none locked
    UCHAR* data;
    ULONG length;
    BOOLEAN writable;
};
constexpr ULONG CONTROL_SIDES = 2;

struct control_record {
    UCHAR* data;    // the locked range; NULL when the number carries no record
    ULONG length;   // bytes locked
    BOOLEAN writable;  // the caller's buffer was locked for writing
    control_side sides[CONTROL_SIDES];
};

// 0, or -KPAV_EFAULT when [offset, offset + bytes) is not inside the record (or, for a copy out,
// the record is not writable). Any IRQL (the range is locked).
int control_copy_in(const control_record* record, ULONG offset, void* destination, ULONG bytes);
int control_copy_out(const control_record* record, ULONG offset, const void* source, ULONG bytes);
// The locked bytes at `offset` for `bytes` (for writing when `write`), or NULL as above.
UCHAR* control_record_range(const control_record* record, ULONG offset, ULONG bytes, bool write);

// The locked bytes of the caller's buffer at user address `user` for `bytes` (for writing when
// `write`): NULL unless a side buffer locked with the record begins there and holds them.
UCHAR* control_side_range(const control_record* record, ULONG64 user, ULONG bytes, bool write);

// The further buffers that request `number` points to (as the record's head says): their user
// addresses, lengths and whether the request writes them. The count wanted (at most
// CONTROL_SIDES); a buffer whose length the request would refuse is not wanted.
ULONG control_record_sides(ULONG number, const void* head, ULONG head_length, control_side out[CONTROL_SIDES]);

// The bytes of the caller's buffer that request `number` reaches: its size field, and for the
// requests that carry data behind their record (the kinfo data area, the capability arrays, the
// parameter list) that much more, as the record's first `head_length` bytes (`head`, read from
// the caller) say. Bounded by what each request can use; never less than the size field.
ULONG control_record_extent(ULONG number, const void* head, ULONG head_length);

// The largest reply of the erase-block map's entries a caller's buffer is locked for.
constexpr ULONG MEL_INFO_MAX_REPLY = 16u << 20;
