// The raw NAND request: one hardware request of a tool's choosing, built from the caller's
// 432-byte record (its data follows the record; a binary command's micro-operations and results
// are buffers of the caller that the record points to), run on the card's channel in the
// caller's thread, with its result, failure mask, data and results copied back.
//
// Every type is built and submitted as the record gives it: erase, read, page program, binary
// command and sample pads with their fields; barrier, advance, open and close of an append point
// and masked page reads with only their type, which the pipeline answers (a barrier completes
// behind what was issued before it; the others need an append point or a page the record does
// not name). An append needs the data log's append point, which the raw path never has (the
// raw-access hold that erase, append, open and close take excludes the store: -16 while the data
// device claims the card, else -22 for the append). The record's flags: bit 0 attaches the
// detailed result record (the page statistics of a read, the results of a pad sample), bit 1
// joins and waits for the flush, bit 2 leaves the block's read count alone, bit 3 reads at the
// caller's levels (the pad selection: a bank mask at 168, a level byte per pad and bank from 176,
// the read-threshold word at 416 for each selected bank), bit 4 reports erased media, bit 5 asks
// for a check read, bit 6 for the sample statistics.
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
constexpr ULONG RAW_AT_PARAMETERS = 152;  // three words; with the one at 120, a binary command's
constexpr ULONG RAW_AT_PAD_WORD = 168;
constexpr ULONG RAW_AT_PAD_BYTES = 176;
constexpr ULONG RAW_PAD_BYTES = 240;
constexpr ULONG RAW_AT_PAD_PARAMETER = 416;
constexpr ULONG RAW_AT_SAMPLE = 420;  // four u16

// Record flag bits.
constexpr UCHAR RAW_FLAG_DETAIL = 0x01;
constexpr UCHAR RAW_FLAG_FLUSH = 0x02;
constexpr UCHAR RAW_FLAG_NO_READ_COUNT = 0x04;
constexpr UCHAR RAW_FLAG_PAD_SELECTION = 0x08;
constexpr UCHAR RAW_FLAG_REPORT_ERASED = 0x10;
constexpr UCHAR RAW_FLAG_CHECK_READ = 0x20;
constexpr UCHAR RAW_FLAG_SAMPLE = 0x40;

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
