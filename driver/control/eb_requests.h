// The erase-block requests: one block's information record, its address conversions (a byte
// offset of the block, a segment of it with the offset in that segment, a segment with its raw
// offset), the per-block count words and pad masks of the whole card, the block's header seed
// (read, or set with the block's capacities worked out again), and the placement and writing of
// the erase-block map's two copies. Each reads its arguments from the caller's record and answers
// in it (control_record.h): 0 or a negative errno; -19 before the card's erase-block information
// exists, -22 for a block at or past the card's count. PASSIVE_LEVEL, in the caller's thread;
// the block records are read and written without the table's lock, as the store's own readers do.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"

// One block's record (112 bytes): channel at 0 (0 or negative), block at 4; answers its map mark
// at 8, each bank's usable pad count twice at 16 + 8 x bank, each bank's parity pad at 80 + 4 x
// bank. "Channel number too high." / "Invalid LEB %u passed in (%d blocks)." with -22.
int leb_information(pipeline_device* card, const control_record* record);

// A segment and offset of a block as a byte offset (40 bytes: block at 32, segment at 34): the
// offset at 0, the bank's usable and raw bytes per segment at 24 and 28, per plane the bank's
// usable bytes at 8 + 4 x plane and raw bytes at 16 + 4 x plane. A block past the card: all ones.
int eb_address(pipeline_device* card, const control_record* record);

// A byte offset of a block (32 bytes: length at 0, offset at 8, block at 16) as the physical pad
// index that holds it (at 24) and its codeword within the segment (at 28); all ones there for an
// offset past the block's capacity.
int eb_offset_information(pipeline_device* card, const control_record* record);

// Conversions between three forms of a block position (40 bytes): O (offset at 8, block at 16),
// P (block at 24, segment at 26, offset in the segment at 28), R (block at 32, segment at 34, raw
// offset in the segment at 36). The operation in the low byte of the word at 0 names the source
// form (1 O, 2 P, 3 R); bits 16, 17 and 18 ask for O, P and R. -22 for another operation.
int eb_pad_conversion(pipeline_device* card, const control_record* record);

// The whole card's blocks, as many as the caller's record holds (n at 4, 16-byte head, the card's
// block count answered at 8): each block's erase count (16 + 4 x block; all ones for a block of
// condition 6 or above while the card's start time is 0), or each block's eight bank pad masks
// (16 + 32 x block). -22 for n of 0, and for a non-zero word at 0 of the second.
int eb_count_words(pipeline_device* card, const control_record* record);
int eb_pad_words(pipeline_device* card, const control_record* record);

// The block's header seed: set (block at 0, seed at 2; the block's header state follows the
// card's erased state and its bank capacities are worked out again) or read (answered at 2).
int eb_set_seed(pipeline_device* card, const control_record* record);
int eb_get_seed(pipeline_device* card, const control_record* record);

// Places the erase-block map's copies where the card has none yet (EB 0 and EB 1 where they can
// hold one) and writes both in full (up to 32 tries each); a copy that cannot be written is
// reported to the store. 0.
int mel_place_copies(pipeline_device* card, const control_record* record);
