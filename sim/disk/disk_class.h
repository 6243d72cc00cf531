// The Windows disk stack's side of a disk, as the machine needs it to serve disks to block
// clients: the class driver's part. It finds the disks a bus device (a card) has in its child
// list, learns each one's address, limits and capacity as the class driver does when it starts
// on a disk (the SCSI address, the adapter and device descriptors, READ CAPACITY), and turns a
// block request into what the disk device expects: SRBs with READ/WRITE(10) or (16) command
// blocks over one locked MDL, cut at the adapter's largest transfer and sent together, as the
// class driver sends a large request's transfer packets (they complete in any order; the request
// is done when all are); SYNCHRONIZE CACHE(10) for a flush; the manage-data-set-attributes
// request for a trim.
//
// An open disk holds a reference on its device, as a class driver attached above it would: when
// the disk goes (its partition hidden for good, its card removed) the record stays and every
// later request fails with STATUS_NO_SUCH_DEVICE. Every call runs at PASSIVE_LEVEL and waits for
// its requests; calls on one open disk may come from several threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/kmdf/wdf.h"

namespace sim::disk {

struct disk_info {
    std::string name;     // the reference string of the disk's device interface
    std::string card;     // "dovN", N the disk's SCSI target (the card's number)
    std::string serial;   // the device descriptor's serial number, trailing blanks dropped
    ULONG sector_size = 0;
    ULONG64 sectors = 0;
    ULONG max_transfer = 0;    // bytes, from the adapter descriptor
    ULONG alignment_mask = 0;  // of a data buffer's address, from the adapter descriptor
    bool read_only = false;    // MODE SENSE's write-protect bit, read when the disk was found
    ULONG64 bytes() const { return sectors * sector_size; }
};

class Disk {
  public:
    // Takes over the caller's reference on `device`.
    Disk(WDFDEVICE device, const disk_info& info);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    const disk_info& info() const { return info_; }
    bool removed() const;

    // Byte ranges in whole sectors inside the disk; `buffer` aligned as the adapter asks. A
    // range outside the disk, a part of a sector or a misaligned buffer is refused with
    // STATUS_INVALID_PARAMETER before anything is sent. A length of 0 does nothing.
    NTSTATUS read(ULONG64 offset, void* buffer, ULONG length);
    NTSTATUS write(ULONG64 offset, const void* buffer, ULONG length);
    NTSTATUS flush();
    // The whole sectors inside [offset, offset + length) are discarded (the disk rounds in).
    NTSTATUS trim(ULONG64 offset, ULONG64 length);

  private:
    NTSTATUS transfer(bool write, ULONG64 offset, void* buffer, ULONG length);

    WDFDEVICE device_;
    disk_info info_;
};

// Each present child disk of the bus devices that has started (its device interface enabled).
// A disk whose start-up requests fail is left out. The bus devices must stay while this runs;
// the disks it found are only referenced meanwhile.
struct found_disk {
    WDFDEVICE device;  // referenced: hand it to a Disk or release it (sim::kmdf::device_release)
    disk_info info;
};
std::vector<found_disk> find_disks(const std::vector<WDFDEVICE>& referenced_children);

// Learns what the class driver learns of a disk when it starts on it: STATUS_SUCCESS and `out`,
// or the status of the request that failed.
NTSTATUS probe_disk(WDFDEVICE device, disk_info* out);

}  // namespace sim::disk
