// What the forward map's invalidation sees of the groomer: the erase block the groomer is
// copying now (PAV_NO_LEB: none) and how to mark its ring slots of [offset, offset + length)
// stale, under the groomer's lock. The groomer's execution context embeds one; the metadata
// table reaches it through its context (mdt_context::groomer).
#pragma once

#include "driver/platform/os.h"
#include "driver/platform/sync.h"

struct groom_view {
    kpav_spinlock lock;
    volatile LONG eb;
    void (*mark_stale)(groom_view* view, ULONG offset, ULONG length);
};
