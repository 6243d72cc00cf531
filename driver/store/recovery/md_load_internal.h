// What the metadata load (md_load.cpp) shares with its rescan (md_rescan.cpp). PASSIVE_LEVEL.
#pragma once

#include "driver/store/log/datalog.h"
#include "driver/store/recovery/md_load.h"

struct log_file;

namespace md_detail {

inline const char* name_of(const md_store* store) {
    return datalog_device_name(store->log);
}

// The packet header at the reader's place.
int peek_packet(log_file* reader, UCHAR* opcode, ULONG64* address);

// The end of a walk over the log (the load's or the rescan's), given its result and the last
// opcode the reader saw: a c-LEB still counted fails it ("Too many c-LEBs after scan.", -22); a
// log that ends in the card's power-cut padding (0xF3) sets the log's power-cut flag ("Powercut
// detected."); a failure is reported ("Scan log failed with error (%d)."). The result.
int judge_walk(md_store* store, int rc, UCHAR last_opcode);

// The rescan of the whole log after the search for the end record ended with `last_opcode`
// (0x88: a fresh format): its banner, the recovery of a torn atomic write, the c-LEBs, the notes
// and the data entered into the forward map. 0 or the error.
int rescan(md_store* store, ULONG flags, UCHAR last_opcode);

// With persistent trim and a validity bitmap: each LEB's saved bitmap found through the forward
// map's entries of the bitmap records' range (the attach index load) and the tracking of the open
// LEBs ordered. 0 (nothing to do) or the load's error.
int persistent_trim_replay(md_store* store);

}  // namespace md_detail
