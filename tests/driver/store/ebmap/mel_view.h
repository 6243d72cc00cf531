// What the tests look at in a card's erase-block map, and the map's decisions they put in it:
// the copies' blocks and validity and the entity count, read from the map's record, and a pad
// retired as the map's reports retire one (under its mutex).
#pragma once

#include "driver/store/ebmap/mel.h"
#include "driver/store/ebmap/mel_internal.h"

// The copy's block (EB_NONE: none, or no map).
inline USHORT mel_copy_eb(nand_dev* channel, ULONG copy) {
    mel_record* mel = mel_of(channel);
    return mel != nullptr && copy < 2 ? mel->eb[copy] : EB_NONE;
}

inline bool mel_copy_valid(nand_dev* channel, ULONG copy) {
    mel_record* mel = mel_of(channel);
    return mel != nullptr && copy < 2 && mel->valid[copy] != 0;
}

inline ULONG mel_entity_count(nand_dev* channel) {
    mel_record* mel = mel_of(channel);
    return mel != nullptr ? (ULONG)ReadNoFence(&mel->entity_count) : 0;
}

// mel_retire_pad with the map's mutex taken for it.
inline int mel_retire_pad_held(nand_dev* channel, USHORT eb, ULONG pad_index) {
    mel_record* mel = mel_of(channel);
    if (mel == nullptr) {
        return mel_retire_pad(channel, eb, pad_index);
    }
    ExAcquireFastMutex(&mel->mutex);
    int rc = mel_retire_pad(channel, eb, pad_index);
    ExReleaseFastMutex(&mel->mutex);
    return rc;
}
