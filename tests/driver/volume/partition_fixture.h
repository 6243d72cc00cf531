// The virtual partitions of the data device on the card model: the card's partition record over
// the data device and its metadata table, partitions created by request, and I/O through a
// partition's own block device.
#pragma once

#include <cstring>
#include <vector>

#include "driver/platform/sgl.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu.h"
#include "tests/driver/store/io/data_device_fixture.h"

class PartitionDeviceTest : public DataDeviceTest {
  protected:
    // The card record is built only after the base set-up succeeded, since it points at the data
    // device and metadata table that the base makes.
    void SetUp() override {
        DataDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        make_card();
    }
    void TearDown() override {
        // A table exists only after a load; its partitions are unexposed and unloaded before the
        // base tears down the data device under them.
        if (card_.table != nullptr) {
            vsu_unexpose_all(&card_, false, false);
            vsu_unload_all(&card_);
        }
        DataDeviceTest::TearDown();
    }
    void make_card() {
        // Resets the whole record so it can be rebuilt after a restart of the device; the capacity
        // is the data device's sector count.
        card_ = {};
        card_.name = "dov0";
        card_.number = 0;
        card_.data = device_;
        card_.mdt = &mdt_;
        card_.sector_size = log_.sector_size;
        card_.capacity = card_.extended_capacity = sectors();
        for (int i = 0; i < 16; i++) card_.identity[i] = (UCHAR)(0xC0 + i);
    }
    // A creation record of a known type; `base` all ones: placed automatically.
    static vsu_create_record request(ULONG64 base, ULONG64 length, UCHAR id, const char* name = "") {
        vsu_create_record r{};
        vsu_type_of(1, r.type);
        // Identity bytes run id, id+1 … id+15 (id 0x10 gives 0x10…0x1F), so tests can tell
        // partitions apart by identity[0].
        for (int i = 0; i < 16; i++) r.identity[i] = (UCHAR)(id + i);
        r.logical_base = base;
        r.length = length;
        r.phys_max = length;
        // The record is zeroed, so a shorter name ends in zeros and an empty one copies nothing.
        std::memcpy(r.name, name, strnlen(name, sizeof r.name));
        return r;
    }
    int create(ULONG64 base, ULONG64 length, UCHAR id, vsu** out, const char* name = "") {
        vsu_create_record r = request(base, length, id, name);
        int rc = vsu_create(&card_, &r, out);
        // The reference is dropped at once, so the pointer stays usable only while the table keeps
        // the partition.
        if (rc == 0) vsu_put(*out);
        return rc;
    }
    // Takes the table's position i, not the slot index, and does not check i against count().
    vsu* only(ULONG i) { return card_.table->partitions[i]; }
    ULONG count() { return card_.table->entries.count; }

    // I/O through a partition's own block device.
    int part_io(vsu* p, ULONG command, ULONG64 start, ULONG64 n, void* buffer) {
        bio* b = nullptr;
        int rc = bio_alloc(pool_, p->device, &b);
        if (rc != 0) return rc;
        b->command = command;
        b->base = start;
        b->count = n;
        if (buffer != nullptr) {
            // Length in bytes is n times the data device's sector size; a discard passes no buffer
            // and maps nothing.
            rc = kpav_sgl_map_bytes(b->list, buffer, (ULONG)(n * device_->sector_size));
            if (rc != 0) {
                // The bio never reached submit_wait, so it is freed here.
                bio_free_chain(b);
                return rc;
            }
        }
        return submit_wait(b);
    }
    int part_write(vsu* p, ULONG64 start, const std::vector<UCHAR>& data) {
        dma_visible dma(data);
        return part_io(p, BIO_WRITE, start, data.size() / device_->sector_size, (void*)data.data());
    }
    std::vector<UCHAR> part_read(vsu* p, ULONG64 start, ULONG64 n) {
        // Filled with 0xEE so that sectors the read did not fill do not compare as zeros.
        std::vector<UCHAR> out(n * device_->sector_size, 0xEE);
        dma_visible dma(out);
        EXPECT_EQ(part_io(p, BIO_READ, start, n, out.data()), 0);
        return out;
    }
    std::vector<UCHAR> zeros(ULONG64 n) { return std::vector<UCHAR>(n * device_->sector_size, 0); }

    vsu_card card_{};
};
