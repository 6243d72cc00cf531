// The raw NAND request: one hardware request of a tool's choosing, built from the caller's
// 432-byte record (its data follows the record; a binary command's micro-operations and results
// are buffers of the caller that the record points to), run on the card's channel in the
// caller's thread, with its result, failure mask, data and results copied back.
//
// Executed: erase (1), read (3), page program (5) and binary command (10); sample pads (11) go to
// the pipeline, which refuses a sample without the health pass's result buffer (-22). Append
// (2), barrier (4), advance, open and close of an append point (6, 7, 8) need the data log's
// append point, which the raw path never has (its hold excludes the attached store), and a
// masked page read (9) needs a stride the record cannot give: -22 for them, after the hold that
// erase, append, open and close take (-16 while the block device claims the card).
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"
#include "driver/platform/os.h"

constexpr ULONG RAW_REQUEST_BYTES = 432;
constexpr ULONG RAW_FAILURE_MASK_BYTES = 60;
constexpr ULONG RAW_DETAIL_BYTES = 3848;
constexpr ULONG RAW_MICRO_OP_BYTES = 12;
constexpr ULONG RAW_MICRO_OPS_MAX = 1024;
// The most result words a binary command may ask for, and the most data a request may carry.
constexpr ULONG RAW_RESULT_WORDS_MAX = 4096;
constexpr ULONG RAW_DATA_MAX = 64u << 20;

// Offsets of the record.
constexpr ULONG RAW_AT_CHANNEL = 60;
constexpr ULONG RAW_AT_TYPE = 64;
constexpr ULONG RAW_AT_ORDERING = 68;
constexpr ULONG RAW_AT_DATA_OP = 72;
constexpr ULONG RAW_AT_RETRY = 76;
constexpr ULONG RAW_AT_OFFSET = 88;
constexpr ULONG RAW_AT_EB = 96;
constexpr ULONG RAW_AT_FLAGS = 104;
constexpr ULONG RAW_AT_LENGTH = 108;
constexpr ULONG RAW_AT_OP_COUNT = 112;
constexpr ULONG RAW_AT_OP_FIRST = 116;
constexpr ULONG RAW_AT_OP_PARAM = 120;
constexpr ULONG RAW_AT_OPS = 128;
constexpr ULONG RAW_AT_RESULT_COUNT = 136;
constexpr ULONG RAW_AT_RESULTS = 144;
constexpr ULONG RAW_AT_SAMPLE = 420;

// Record flag bits.
constexpr UCHAR RAW_FLAG_DETAIL = 0x01;
constexpr UCHAR RAW_FLAG_NO_READ_COUNT = 0x04;
constexpr UCHAR RAW_FLAG_PAD_SELECTION = 0x08;
constexpr UCHAR RAW_FLAG_REPORT_ERASED = 0x10;
constexpr UCHAR RAW_FLAG_CHECK_READ = 0x20;

// A micro-operation as the caller gives it: a register write of the card's NAND window (its BAR
// offset), replayed by the card in order; bit 0 of `flags` splits the write as the ring's split
// entries do.
struct raw_micro_op {
    ULONG value;
    ULONG reg;
    ULONG flags;
};
static_assert(sizeof(raw_micro_op) == RAW_MICRO_OP_BYTES);

// The cache of record buffers, once per driver: 0 or -KPAV_ENOMEM (logged). PASSIVE_LEVEL.
int raw_request_cache_create();
void raw_request_cache_destroy();

// PAV_IOCTL_RAW_NAND_REQUEST. PASSIVE_LEVEL; sleeps until the hardware request completes.
int raw_nand_request(pipeline_device* card, const control_record* record);
