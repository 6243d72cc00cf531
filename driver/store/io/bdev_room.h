// The data device's room: the most keys its forward map may hold. On a sparse format (a disk
// that may be larger than its card) a write chain that would map keys beyond it fails with
// -KPAV_ENOSPC at once, before it reserves any space; a rewrite of keys already mapped and a trim
// map none and always pass, whatever the map holds. The store's own records (partition
// descriptors, in the map's reserved range) are not counted: the keep-back covers them. A format
// of a given size leaves that size its room itself: there the figure is shown, not enforced.
// What is not room is kept back for what the store needs to go on once the disk is full: the
// erased space the host writes leave, the open LEB, the groomer's victims, and the forward map
// and bitmaps the orderly stop saves.
//
// The margin: once the disk has refused new sectors at its room, the writes that follow (a
// file system's journal checkpointed or replayed by its repair, whose blocks may never have been
// written) may map up to half a LEB more, until a trim brings the map below the room again. The
// keep-back's spare LEB holds it: with the margin taken, closed LEBs still hold dead packets for
// the groomer and the stop's save keeps its room. A disk attached within one write of its room
// (its shortage met before a power cut or a stop) starts with the margin open.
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
// The margin past the room that writes may map once the disk has refused new sectors: half a
// LEB of a sparse format, 0 for a format of a given size. Any IRQL up to DISPATCH_LEVEL.
ULONG64 bdev_room_margin(bdev* device);

// Checks the write chain's new keys against the room (and the margin, once open) and holds them:
// 0, or -KPAV_ENOSPC when they do not fit (the caller tells why: room_report). Far from the room
// a write counts all its sectors as new; near it the chain's ranges are walked, below
// DISPATCH_LEVEL with the map's writers held off, at DISPATCH_LEVEL without (a trim racing the
// walk may let the chain map up to its own length more). At most DISPATCH_LEVEL.
int room_take(bdev* device, bio* first);
// Gives back what the chain holds (after its completion recorded its keys, or when it is not
// submitted). At most DISPATCH_LEVEL.
void room_give_back(bdev* device, bio* first);

// Says once, until a trim gives room back, why writes fail: "%s: out of space: %llu of %llu
// sectors mapped over %llu of physical room; trim or format larger" (the keys mapped outside the
// reserved range with the new ones of the writes in flight, the device's sectors, the room), on
// a sparse format followed by the margin kept and what to do before a repair. Once the margin is
// used up too, that is told once more. Below DISPATCH_LEVEL; at DISPATCH_LEVEL it is left to the
// next refusal.
void room_report(bdev* device);
// A trim removed keys: once the map holds less than the room, the shortage told is over (the
// margin closes, the next shortage is told again). At most DISPATCH_LEVEL.
void room_given_back(bdev* device);
// At attach, the map as found: a sparse disk within one write of its room opens the margin, and
// one that maps more than its room says so ("%s: mapped %llu over a room of %llu: trim to free
// room"). PASSIVE_LEVEL.
void room_attached(bdev* device);
