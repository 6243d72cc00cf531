// Read-error recovery. A read that completes uncorrectable on some of its lanes is not failed at
// once: it is read again, at the read-level retries of its bank and, where the banks have spare
// lanes, with its one failing lane left out (a suspect lane, which the card rebuilds from the
// spare ones), until a read succeeds or the ways run out. What a successful re-read used is
// learned: the retry's levels become the block's, a suspect lane becomes the block's pending
// failed lane of that bank and its pads are marked failed. A read that fails for good is
// reported ("Read request ... failed"), counted in the block's read errors of its bank, and the
// block is handed to the store for attention; it completes with its uncorrectable error.
//
// Recovery is serialised per bank of each erase block: one slot per bank position (8) of every
// block. A read that fails on a bank whose slot is busy waits on the channel's RR Q until the
// slot frees; slots pass to waiting reads in the order they arrived. The slots and the RR Q are
// guarded by the channel's rr_lock (taken at DISPATCH_LEVEL); a slot's steps, the re-reads'
// resubmits and what a finish learns run outside it, on the thread that retires the slot's read.
#pragma once

#include "driver/platform/os.h"

struct nand_dev;
struct velkor_request;

// ---- The interface

// Allocates the slots for the channel's erase blocks (none without blocks). 0 or -KPAV_ENOMEM,
// leaving nothing. PASSIVE_LEVEL.
int read_recovery_init(nand_dev* channel);
// Frees them; safe without. PASSIVE_LEVEL.
void read_recovery_free(nand_dev* channel);
// Runs first on every retired request: 0 when the request is not finished (it was read again,
// waits for its slot, or was put on the Fail Q), 1 when its retirement goes on. A request that
// is not in recovery and did not fail uncorrectable costs no lock. At most DISPATCH_LEVEL.
int read_recovery_complete(nand_dev* channel, velkor_request* request);

// ---- The records

constexpr ULONG READ_RECOVERY_BANKS = 8;           // slots per erase block
constexpr ULONG READ_RECOVERY_RETRY_INDEXES = 32;  // counted read-level retry indexes

enum read_recovery_state : UCHAR {
    RR_FREE = 0,
    RR_NEW = 1,             // a new failure, its first step pending
    RR_FINISHED = 2,        // report (on failure) and release
    RR_REFUSED = 3,         // the re-read was refused; the request went to the Fail Q
    RR_LEVEL_RETRY = 4,     // reading at a read-level retry
    RR_LAST_RESORT = 5,     // the retries are exhausted
    RR_STALE_SUSPECT = 6,   // reading again without a suspect lane the request brought
    RR_PLAIN_REREAD = 7,    // reading once more as it was (a packet header mismatched)
    RR_SUSPECT_REREAD = 8,  // reading at the retry's levels without the failing lane
};

struct read_recovery_slot {
    UCHAR state;         // read_recovery_state
    UCHAR bank;          // the slot's bank position
    USHORT eb;
    ULONG tries;         // re-reads issued for the request
    velkor_request* request;  // the request in recovery; NULL when free
    ULONG retry_index;   // the bank's read-level retry sequence: the next index
    LONG saved_lane;     // the lane the request failed on when its step began (-1: none)
    ULONG resort_lanes;  // failing lanes the last resort has read again for (bit = lane)
};

// Channel counters. retry_successes counts, per retry index, the re-reads at that retry that
// read well.
struct read_recovery_counters {
    volatile LONG64 started;
    volatile LONG64 plain_rereads;
    volatile LONG64 suspect_clears;
    volatile LONG64 retries_exhausted;
    volatile LONG64 suspect_trials;
    volatile LONG64 retry_successes[READ_RECOVERY_RETRY_INDEXES];
};

struct read_recovery {
    read_recovery_slot* slots;  // slot of bank b of block e: e x READ_RECOVERY_BANKS + b
    ULONG slot_count;
    // The reference a request keeps once its recovery ended outside its slot (its re-read was
    // refused, or it waited and was finished by another request's release): when it is retired
    // again the reference is dropped and it completes, leaving the slot alone.
    read_recovery_slot ended;
    read_recovery_counters counters;
};
