// What the block device tests share beside their fixtures: a key range recorded straight into
// the forward map through the metadata table, a reservation given back, and a user pointer whose
// page faults.
#pragma once

#include <sys/mman.h>

#include "driver/store/io/bdev_data.h"
#include "driver/store/map/mdt.h"

// Gives back `packets` a test reserved by hand, as a completing write gives its reservation
// back: under the throttle lock, waking the writers that wait for room.
inline void give_back_reservation(bdev_data* data, ULONG64 packets) {
    kpav_spin_lock(&data->throttle_lock);
    data->reserved = data->reserved > packets ? data->reserved - packets : 0;
    kpav_cv_broadcast(&data->throttle_cv);
    kpav_spin_unlock(&data->throttle_lock);
}

// Records [key, key + count) as packets of LEB `leb` from `offset` (as a replay would): 0 or the
// table's error.
inline int mdt_map_range(mdt_context* mdt, ULONG64 key, ULONG count, USHORT leb, ULONG offset) {
    pav_addr_block p{};
    p.count = 1;
    p.vectors[0] = {leb, offset};
    p.packet_counts[0] = count;
    lrbtree_range range = {key, count};
    return mdt_record_sectors(mdt, MDT_REPLAY, &p, nullptr, &range);
}

// A page no access reaches: a user buffer that faults. Unmapped with its owner.
class faulting_page {
  public:
    faulting_page() = default;
    ~faulting_page() {
        if (page_ != nullptr) munmap(page_, 4096);
    }
    faulting_page(const faulting_page&) = delete;
    faulting_page& operator=(const faulting_page&) = delete;
    void* get() {
        if (page_ == nullptr) page_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return page_;
    }

  private:
    void* page_ = nullptr;
};
