// How a block device reaches the operating system: the front end's one table of operations.
// The device shell hands its table over at driver start (kpav_bio_init); attach hands it to the
// card's data device and a partition's device takes it when it is made. A device keeps the
// table it was handed; without one (a driver started with no front end) it cannot be exposed.
#pragma once

#include "driver/platform/os.h"

struct bdev;

// The kind a device reports for its front end (a partition's interface state): the Windows
// disk, the one front end there is.
enum kpav_block_kind : ULONG {
    KPAV_BLOCK_WINDOWS_DISK = 1,
};

// The front end's operations, in slot order. Every hook may be NULL (nothing to do): the disk
// front end fills the four it needs, so the call sites check for a missing one.
struct kpav_block_ops {
    int (*assign_name)(bdev* device);
    int (*prepare)(bdev* device);
    int (*expose)(bdev* device);
    int (*hide)(bdev* device, ULONG flags);
    int (*release)(bdev* device);
    void (*notify)(bdev* device, int event);
    // direction 0 reads, 1 writes and discards; the device's count of that direction in flight.
    void (*io)(bdev* device, int direction, ULONG64 in_flight);
    void (*completion)(bdev* device, int direction, ULONG64 bytes, ULONG64 microseconds);
    // Brackets every change of the device's forward map: 1 before, 0 after.
    void (*metadata_update)(bdev* device, int starting);
    // Called when a device is set up on the entry, before it is filled.
    void (*initialise)(bdev* device);
    // Brackets a read's walk of the forward map and a write's space reservation: 1 before, 0
    // after.
    void (*bracket)(bdev* device, int starting);
};

// The front end's table from kpav_bio_init to kpav_bio_exit; nullptr without one.
extern const kpav_block_ops* kpav_block_front_end;
