// The data device's room: the most keys its forward map may hold. On a sparse format (a disk
// that may be larger than its card) a write chain that would map keys beyond it fails with
// -KPAV_ENOSPC at once, before it reserves any space; a rewrite of keys already mapped and a trim
// map none and always pass. A format of a given size leaves that size its room itself: there
// the figure is shown, not enforced. What is not room is kept back for
// what the store needs to go on once the disk is full: the erased space the host writes leave,
// the open LEB, the groomer's victims, and the forward map and bitmaps the orderly stop saves.
//
// A chain holds the new keys it may map (and, on a map of many shards, the shards it may open)
// from its check until its completion has recorded them, so that writers in flight together
// never pass the room.
#pragma once

#include "driver/platform/os.h"

struct bdev;
struct bio;

// The room now, in keys (sectors): the capacity in service less the keep-back (bdev_room.cpp
// sizes it). Any IRQL up to DISPATCH_LEVEL.
ULONG64 bdev_room(bdev* device);

// Checks the write chain's new keys against the room and holds them: 0, or -KPAV_ENOSPC when
// they do not fit (the log says so once: room_report). Far from the room a write counts all its
// sectors as new; near it the chain's ranges are walked (below DISPATCH_LEVEL; at DISPATCH_LEVEL
// every sector counts as new). At most DISPATCH_LEVEL.
int room_take(bdev* device, bio* first);
// Gives back what the chain holds (after its completion recorded its keys, or when it is not
// submitted). At most DISPATCH_LEVEL.
void room_give_back(bdev* device, bio* first);

// Says once, until a trim gives room back, why writes fail: "%s: out of space: %llu of %llu
// sectors mapped over %llu of physical room; trim or format larger" (the keys mapped outside the
// reserved range with the new ones of the writes in flight, the device's sectors, the room).
// Below DISPATCH_LEVEL; at DISPATCH_LEVEL it is left to the next refusal.
void room_report(bdev* device);
// A trim removed keys: the shortage told is over, the next one is told again. At most
// DISPATCH_LEVEL.
void room_given_back(bdev* device);
