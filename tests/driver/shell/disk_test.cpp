// The child disks on the card model: partitions of a data device exposed as disk devices in the
// card's child list, their identity (ids, texts, capabilities, interface, the card's serial
// number in its key), hide and expose again, and the disk requests as the disk stack sends them:
// SRBs whose reads and writes reach the media (aligned buffers as they are, others through a
// bounce buffer, pieces of one MDL), refused transfers that write nothing, flushes, the storage
// and disk device-control requests and trims that keep neighbouring data.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/block/bdev.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/params.h"
#include "driver/platform/uuid.h"
#include "driver/shell/disk.h"
#include "sim/kernel/control.h"
#include "sim/kernel/io_control.h"
#include "sim/kmdf/control.h"
#include "tests/driver/store/io/data_device_fixture.h"
#include "tests/support/disk_srb.h"

using namespace sim::kernel;

namespace {

// Widens each char by its value, which suits only ASCII text such as uuids and names.
std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// True when any captured debug line contains text anywhere, so callers can match part of a line.
bool has_line(const std::string& text) {
    for (const auto& line : debug_texts()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The child list is configured on init before WdfDeviceCreate, which consumes init. The
// FDO_CONTEXT type is what lets PavGetFdoContext find the context in SetUp.
NTSTATUS fdo_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    PavDiskConfigureChildList(init);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FDO_CONTEXT);
    WDFDEVICE device;
    return WdfDeviceCreate(&init, &attributes, &device);
}

// Registers fdo_add as the driver's add-device callback.
NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, fdo_add);
    return WdfDriverCreate(driver, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

class DiskTest : public DataDeviceTest {
  protected:
    // Routes block exposures to the disk front end and gives the card the identity that the id and
    // text tests read. It then loads the driver, adds its FDO and links the FDO context and the
    // card both ways. Last, it makes part_ over the first half of the data device.
    void SetUp() override {
        DataDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        kpav_block_front_end = &pav_disk_block_ops;
        PavDiskRequestsInit();
        card_ = channel()->card;
        // The disk's description trims these trailing blanks.
        std::strcpy(card_->product_name, "Velkor ION Drive   ");
        std::strcpy(card_->adapter_serial, "SN0042");
        card_->pci_bus = 3;
        // Device 5 and function 1 give the PnP address 5 << 16 | 1.
        card_->pci_device = 5;
        card_->pci_function = 1;
        // Three 10-bit fields; the property test reads them back as "3.2.7", followed by build
        // 1234.
        card_->fw_version = 3u << 20 | 2u << 10 | 7u;
        card_->fw_build = 1234;
        ASSERT_EQ(load_driver("strovane", driver_entry, &wdm_), STATUS_SUCCESS);
        ASSERT_EQ(sim::kmdf::add_device(WdfGetDriver(), {}, &fdo_), STATUS_SUCCESS);
        fdo_context_ = PavGetFdoContext(fdo_);
        fdo_context_->device = fdo_;
        fdo_context_->card = card_;
        fdo_context_->card_number = 2;
        card_->fdo = fdo_context_;
        // Seed 0x40 gives index 0x40 & 7 = 0 and the name pav0vp0, the interface the first test
        // expects.
        make_partition(&part_, 0x40, 0, sectors() / 2);
    }
    // Each partition is hidden with removal and freed; the null check skips one never made or
    // already freed by a test. The card's link to the FDO context is cut after the driver unloads.
    void TearDown() override {
        for (vsu* p : {&part_, &big_}) {
            if (p->device != nullptr) {
                bdev_hide_disk(p->device, 1);
                bdev_free(&p->device);
            }
        }
        if (wdm_ != nullptr) sim::kmdf::unload(wdm_);
        if (card_ != nullptr) card_->fdo = nullptr;
        DataDeviceTest::TearDown();
    }

    // seed & 7 picks the name digit and the index. The identity bytes seed to seed + 15 are the
    // uuid, and so the disk's instance id, which is how disk_of tells the partitions' disks apart.
    // A failing ASSERT here returns only from this helper.
    void make_partition(vsu* p, UCHAR seed, ULONG64 base, ULONG64 length) {
        std::snprintf(p->name, sizeof p->name, "pav0vp%u", (unsigned)(seed & 7));
        p->index = seed & 7;
        p->state = VSU_ONLINE;
        p->sector_size = 512;
        p->logical_base = base;
        p->length = length;
        p->phys_max = ~0ull;
        for (int i = 0; i < 16; i++) p->identity[i] = (UCHAR)(seed + i);
        p->card_device = device_;
        ASSERT_EQ(partition_bdev_create(p), 0);
    }
    std::string uuid(const vsu& p) {
        char text[PAV_UUID_TEXT_SIZE];
        pav_uuid_unparse(p.identity, text);
        return text;
    }
    // Exposes the partition; its disk device (NULL when none was made).
    WDFDEVICE expose(vsu* p) {
        EXPECT_EQ(bdev_expose_disk(p->device), 0);
        return disk_of(*p);
    }
    WDFDEVICE disk_of(const vsu& p) {
        for (WDFDEVICE d : sim::kmdf::child_devices(fdo_)) {
            // A disk's instance id is its partition's uuid text, widened.
            if (sim::kmdf::pdo_record_of(d).instance_id == wide(uuid(p))) return d;
        }
        return nullptr;
    }

    // One SRB of `function` with `cdb`, data at `data` (inside `mdl`) of `length` bytes.
    srb_result send(WDFDEVICE disk, UCHAR function, const std::vector<UCHAR>& cdb, void* data, ULONG length,
                    PMDL mdl) {
        return send_srb(disk, function, cdb, data, length, mdl);
    }
    srb_result rw(WDFDEVICE disk, UCHAR code, ULONG64 lba, void* data, ULONG length, PMDL mdl) {
        // cdb_rw builds the command block from code and lba.
        return send(disk, SRB_FUNCTION_EXECUTE_SCSI, cdb_rw(code, lba), data, length, mdl);
    }
    NTSTATUS ioctl(WDFDEVICE disk, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                   ULONG_PTR* information) {
        return sim::kmdf::kernel_device_control(disk, code, in, in_length, out, out_length, information);
    }
    // The data device's sectors, read in pieces a bio holds.
    std::vector<UCHAR> media(ULONG64 start, ULONG64 count) {
        std::vector<UCHAR> all;
        for (ULONG64 at = 0; at < count; at += 512) {
            std::vector<UCHAR> out;
            EXPECT_EQ(read(start + at, std::min<ULONG64>(512, count - at), &out), 0);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }

    pipeline_device* card_ = nullptr;
    PDRIVER_OBJECT wdm_ = nullptr;
    WDFDEVICE fdo_ = nullptr;
    FDO_CONTEXT* fdo_context_ = nullptr;
    vsu part_{};
    vsu big_{};
};

// The description is the product name with its blanks trimmed, and the location names the bus and
// the partition's uuid. The card's serial number goes to the FDO's device key. A second expose of
// an exposed partition returns 0 and adds no child.
TEST_F(DiskTest, AnExposedPartitionBecomesADiskOfTheCard) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    auto r = sim::kmdf::pdo_record_of(disk);
    EXPECT_EQ(r.device_type, FILE_DEVICE_MASS_STORAGE);
    EXPECT_EQ(r.device_id, u"PCIE\\DiskTavrinIO_Velkor_0GB_____0001");
    EXPECT_EQ(r.hardware_ids, std::vector<std::u16string>{r.device_id});
    EXPECT_EQ(r.compatible_ids, std::vector<std::u16string>{u"GenDisk"});
    EXPECT_EQ(r.instance_id, wide(uuid(part_)));
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0].locale, 0x409u);
    EXPECT_EQ(r.default_locale, 0x409u);
    EXPECT_EQ(r.texts[0].description, u"Velkor ION Drive");
    EXPECT_EQ(r.texts[0].location, wide("PCI bus 3, SN " + uuid(part_)));
    ASSERT_TRUE(r.has_pnp_caps);
    EXPECT_EQ(r.pnp_caps.Removable, WdfFalse);
    EXPECT_EQ(r.pnp_caps.EjectSupported, WdfFalse);
    EXPECT_EQ(r.pnp_caps.UniqueID, WdfTrue);
    EXPECT_EQ(r.pnp_caps.SurpriseRemovalOK, WdfFalse);
    // The card's PCI device is in the high word and its function in the low word.
    EXPECT_EQ(r.pnp_caps.Address, 5u << 16 | 1u);
    EXPECT_EQ(r.interfaces, std::vector<std::u16string>{u"pav0vp0"});
    EXPECT_TRUE(has_line("Creating block device external sector size: 512...\n"));
    std::u16string serial;
    ASSERT_TRUE(sim::kmdf::device_key_string(fdo_, u"serial_number", &serial));
    EXPECT_EQ(serial, u"SN0042");
    EXPECT_EQ(bdev_expose_disk(part_.device), 0);  // exposed already: nothing new
    EXPECT_EQ(sim::kmdf::child_devices(fdo_).size(), 1u);
}

// board_kind 2 with port 1 adds the port and the capacity to the description, and the slot set
// here appears in the location.
TEST_F(DiskTest, IdsAndTextsFollowTheCapacityAndTheCard) {
    // 1205 GB: the id names 1200 GB.
    make_partition(&big_, 0x80, sectors() / 2, 1205000000000ull / 512);
    card_->board_kind = 2;
    card_->port_number = 1;
    card_->slot = 7;
    WDFDEVICE disk = expose(&big_);
    ASSERT_NE(disk, nullptr);
    auto r = sim::kmdf::pdo_record_of(disk);
    EXPECT_EQ(r.device_id, u"PCIE\\DiskTavrinIO_Velkor_1200GB__0001");
    EXPECT_EQ(r.texts[0].description, u"Velkor ION Drive, Port 1, Velkor 1200GB");
    EXPECT_EQ(r.texts[0].location, wide("PCI bus 3, PCI slot 7, SN " + uuid(big_)));

    // A product name of blanks: "Velkor", with the warning.
    std::memset(card_->product_name, ' ', 20);
    // Terminates the name after 20 blanks; board_kind 1 then gives a description of the name
    // alone, here the default.
    card_->product_name[20] = 0;
    card_->board_kind = 1;
    clear_debug_lines();
    disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(sim::kmdf::pdo_record_of(disk).texts[0].description, u"Velkor");
    EXPECT_TRUE(has_line("WARNING: product name is empty, using default \"Velkor\"\n"));
}

TEST_F(DiskTest, HideKeepsOrRemovesTheDiskAndExposeFindsItAgain) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    std::vector<UCHAR> data(512, 0x5A);
    locked_buffer lock(data.data(), 512);
    // This sector at lba 9 is what the read after the second expose has to return.
    EXPECT_EQ(rw(disk, 0x2A, 9, data.data(), 512, lock.mdl).status, STATUS_SUCCESS);

    // Hidden, the disk stays with its queue stopped; exposed again, the same disk serves.
    ASSERT_EQ(bdev_hide_disk(part_.device, 0), 0);
    EXPECT_EQ(sim::kmdf::child_devices(fdo_), std::vector<WDFDEVICE>{disk});
    // While hidden, the block device's disk link is cleared even though the child device remains.
    EXPECT_EQ(part_.device->disk, nullptr);
    ASSERT_EQ(bdev_expose_disk(part_.device), 0);
    EXPECT_EQ(sim::kmdf::child_devices(fdo_), std::vector<WDFDEVICE>{disk});
    std::vector<UCHAR> back(512, 0);
    locked_buffer lock_back(back.data(), 512);
    EXPECT_EQ(rw(disk, 0x28, 9, back.data(), 512, lock_back.mdl).status, STATUS_SUCCESS);
    EXPECT_EQ(back, data);

    // Removed: the disk and its description go, and nothing of it is left.
    ASSERT_EQ(bdev_hide_disk(part_.device, 1), 0);
    EXPECT_TRUE(sim::kmdf::child_devices(fdo_).empty());
    EXPECT_EQ(sim::kmdf::child_descriptions(fdo_), 0u);
    // A block device that is not exposed has nothing to hide.
    EXPECT_EQ(PavDiskHide(part_.device, 1), -KPAV_ENOENT);
    // Exposed once more, a new disk.
    WDFDEVICE again = expose(&part_);
    EXPECT_NE(again, nullptr);
}

TEST_F(DiskTest, AFailedSerialNumberWriteKeepsTheDisk) {
    // Failing the key open blocks the serial number write. The expose still makes the disk and
    // logs both failures.
    sim::kmdf::fail_device_key_open(fdo_, true);
    WDFDEVICE disk = expose(&part_);
    EXPECT_NE(disk, nullptr);
    EXPECT_TRUE(has_line("dov2 failed to open device registry key: 0xc0000034\n"));
    EXPECT_TRUE(has_line("dov2: WriteDeviceSerialNumber failed with status 0xC0000034.\n"));
    // Restored so TearDown opens the key normally.
    sim::kmdf::fail_device_key_open(fdo_, false);
}

TEST_F(DiskTest, ACardWithoutItsRecordMakesNoDisk) {
    // With the FDO context's card link gone, the expose still reports success but makes no child
    // and no description.
    fdo_context_->card = nullptr;
    EXPECT_EQ(bdev_expose_disk(part_.device), 0);
    EXPECT_TRUE(sim::kmdf::child_devices(fdo_).empty());
    EXPECT_EQ(sim::kmdf::child_descriptions(fdo_), 0u);
    fdo_context_->card = card_;
    // A device of a card that has no framework device cannot be exposed.
    card_->fdo = nullptr;
    EXPECT_EQ(PavDiskExpose(part_.device), -KPAV_EINVAL);
    // Both links are restored for TearDown.
    card_->fdo = fdo_context_;
}

// ---- Requests

TEST_F(DiskTest, ReadsAndWritesReachTheMediaWhateverTheBufferAlignment) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // Shift 0 leaves the buffer 8-byte aligned, while 1 and 4 misalign it, so those transfers go
    // through a bounce buffer. Each shift uses its own write and read codes and its own sectors
    // (100, 116, 164).
    for (ULONG shift : {0u, 1u, 4u}) {
        SCOPED_TRACE(shift);
        ULONG64 lba = 100 + shift * 16;
        std::vector<UCHAR> pattern_bytes = pattern(lba, 8, (UCHAR)shift);
        std::vector<UCHAR> buffer(4096 + 16, 0);
        // Rounds up to the next 8-byte boundary, then adds the shift. A buffer at 8k+3 gives (8 -
        // 3) % 8 = 5, so at is 8k+8+shift; the 16 spare bytes cover at most 7 + 4.
        UCHAR* at = buffer.data() + (8 - ((ULONG_PTR)buffer.data() & 7)) % 8 + shift;
        std::memcpy(at, pattern_bytes.data(), 4096);
        locked_buffer lock(at, 4096);
        auto w = rw(disk, shift == 0 ? 0x2A : shift == 1 ? 0x8A : 0xAA, lba, at, 4096, lock.mdl);
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(w.information, 4096u);
        // media reads the data device directly, so the write is checked on the media and not
        // through the disk.
        EXPECT_EQ(media(lba, 8), pattern_bytes);
        std::memset(at, 0, 4096);
        auto r = rw(disk, shift == 0 ? 0x28 : shift == 1 ? 0x88 : 0xA8, lba, at, 4096, lock.mdl);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(at, at + 4096), pattern_bytes);
    }
    EXPECT_EQ(sim::kernel::pool_outstanding("roi4").allocations, 0u);  // bounce buffers freed
}

TEST_F(DiskTest, PiecesOfOneTransferShareItsMdl) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // 1 MiB in the 128 KiB pieces the disk class cuts it into, each SRB pointing into the same MDL.
    const ULONG whole = 1 << 20;
    const ULONG piece = PAV_DISK_MAX_TRANSFER;
    std::vector<UCHAR> data = pattern(2048, whole / 512, 9);
    locked_buffer lock(data.data(), whole);
    // 1 MiB / 128 KiB gives eight SRBs, each at lba 2048 + off / 512, with its data pointer off
    // bytes into the one MDL.
    for (ULONG off = 0; off < whole; off += piece) {
        ASSERT_EQ(rw(disk, 0x2A, 2048 + off / 512, data.data() + off, piece, lock.mdl).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(media(2048, whole / 512), pattern(2048, whole / 512, 9));
    std::vector<UCHAR> back(whole, 0);
    locked_buffer lock_back(back.data(), whole);
    for (ULONG off = 0; off < whole; off += piece) {
        ASSERT_EQ(rw(disk, 0x28, 2048 + off / 512, back.data() + off, piece, lock_back.mdl).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(back, data);
}

TEST_F(DiskTest, RefusedTransfersWriteNothing) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // The partition's last sector; a one-sector write and read there succeed, so the rows below
    // fail only by passing it. Each refused row reports no transfer and no information.
    const ULONG64 last = part_.length - 1;
    std::vector<UCHAR> data(1024, 0x77);
    locked_buffer lock(data.data(), 1024);
    EXPECT_EQ(rw(disk, 0x2A, last, data.data(), 512, lock.mdl).status, STATUS_SUCCESS);
    EXPECT_EQ(rw(disk, 0x28, last, data.data(), 512, lock.mdl).status, STATUS_SUCCESS);
    struct row {
        const char* what;
        UCHAR code;
        ULONG64 lba;
        ULONG length;
        NTSTATUS status;
        UCHAR srb_status;
    } rows[] = {
        {"after the last sector", 0x28, last + 1, 512, STATUS_INVALID_BLOCK_LENGTH, 0x15},
        {"over the end", 0x2A, last, 1024, STATUS_INVALID_BLOCK_LENGTH, 0x15},
        {"at lba 2^52", 0x8A, 1ull << 52, 512, STATUS_INVALID_BLOCK_LENGTH, 0x15},
        {"part of a sector", 0x2A, 0, 100, STATUS_INVALID_BLOCK_LENGTH, 0x15},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto got = rw(disk, r.code, r.lba, data.data(), r.length, lock.mdl);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.srb_status, r.srb_status);
        EXPECT_EQ(got.transfer, 0u);
        EXPECT_EQ(got.information, 0u);
    }
    // Data outside the request's MDL is refused, not read from or written to.
    auto outside = rw(disk, 0x2A, 0, data.data() + 512, 1024, lock.mdl);
    EXPECT_EQ(outside.status, STATUS_INVALID_PARAMETER);
    // Without any MDL the same write is refused as well.
    EXPECT_EQ(rw(disk, 0x2A, 0, data.data(), 512, nullptr).status, STATUS_INVALID_PARAMETER);
    // Sector 0 still being zero shows that neither the part-sector row nor the refused MDL writes
    // at lba 0 stored anything.
    EXPECT_EQ(media(0, 1), std::vector<UCHAR>(512, 0));
    // The partition's last sector is the data device's sector below it; the one after is untouched.
    EXPECT_EQ(media(last + 1, 1), std::vector<UCHAR>(512, 0));
}

TEST_F(DiskTest, CommandsWithoutMediaAndTheOtherFunctions) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    std::vector<UCHAR> data(16, 0xEE);
    // The capacity reply is 8 bytes: the partition's last lba, most significant byte first, then
    // the 512-byte sector size.
    auto c10 = send(disk, SRB_FUNCTION_EXECUTE_SCSI, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data.data(), 8, nullptr);
    EXPECT_EQ(c10.status, STATUS_SUCCESS);
    EXPECT_EQ(c10.information, 8u);
    ULONG64 last = part_.length - 1;
    EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + 8),
              (std::vector<UCHAR>{(UCHAR)(last >> 24), (UCHAR)(last >> 16), (UCHAR)(last >> 8), (UCHAR)last, 0, 0, 2,
                                  0}));
    auto sync = send(disk, SRB_FUNCTION_EXECUTE_SCSI, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, nullptr);
    EXPECT_EQ(sync.status, STATUS_SUCCESS);
    EXPECT_EQ(sync.srb_status, SRB_STATUS_SUCCESS);
    // Flush, shutdown and release carry no data and succeed.
    for (UCHAR function : {SRB_FUNCTION_FLUSH, SRB_FUNCTION_SHUTDOWN, SRB_FUNCTION_RELEASE_DEVICE}) {
        EXPECT_EQ(send(disk, function, {}, nullptr, 0, nullptr).status, STATUS_SUCCESS) << (int)function;
    }
    PDEVICE_OBJECT claimed = nullptr;
    // The claim writes the disk's WDM device object into the caller's buffer.
    auto claim = send(disk, SRB_FUNCTION_CLAIM_DEVICE, {}, &claimed, sizeof claimed, nullptr);
    EXPECT_EQ(claim.status, STATUS_SUCCESS);
    EXPECT_EQ(claim.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(claimed, WdfDeviceWdmGetDeviceObject(disk));
    // Function 0x20 is refused as an invalid request, and an internal device control with no SRB
    // is an invalid parameter.
    auto other = send(disk, 0x20, {}, nullptr, 0, nullptr);
    EXPECT_EQ(other.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(other.srb_status, SRB_STATUS_INVALID_REQUEST);
    ULONG_PTR information = 0;
    EXPECT_EQ(sim::kmdf::internal_device_control(disk, 0, nullptr, nullptr, &information), STATUS_INVALID_PARAMETER);
}

TEST_F(DiskTest, StorageAndDiskRequests) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    ULONG_PTR information = 0;
    SCSI_ADDRESS address{};
    EXPECT_EQ(ioctl(disk, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &information),
              STATUS_SUCCESS);
    // Length is the structure's own size, 8 bytes; the Lun is the block device's number.
    EXPECT_EQ(address.Length, 8u);
    EXPECT_EQ(address.PortNumber, 0);
    EXPECT_EQ(address.PathId, (UCHAR)win_scsi_bus_id);
    EXPECT_EQ(address.TargetId, 2);
    EXPECT_EQ(address.Lun, (UCHAR)part_.device->devnum);
    EXPECT_EQ(ioctl(disk, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, nullptr, 0, &information), STATUS_INVALID_PARAMETER);

    DISK_GEOMETRY g{};
    EXPECT_EQ(ioctl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &information), STATUS_SUCCESS);
    // 24 bytes is sizeof(DISK_GEOMETRY): an 8-byte cylinder count, the media type and three
    // ULONGs. One byte less is too small.
    EXPECT_EQ(information, 24u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.TracksPerCylinder, 32u);  // 256 MiB
    EXPECT_EQ(ioctl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 23, &information), STATUS_BUFFER_TOO_SMALL);

    // The device descriptor through the buffered method: one buffer in and out.
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    // 296 bytes hold the whole descriptor; the serial number text sits at offset 168 and the
    // revision text at 232.
    std::vector<UCHAR> out(296, 0xEE);
    EXPECT_EQ(ioctl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out.data(), 296, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 296u);
    EXPECT_EQ(std::string((const char*)out.data() + 168), uuid(part_) + " ");
    // The revision is built from fw_version's three fields and fw_build.
    EXPECT_EQ(std::string((const char*)out.data() + 232), "3.2.7  rev 1234 Public");
    // A 100-byte buffer cannot hold the descriptor. The reply still succeeds but carries only 8
    // bytes, the descriptor's header.
    EXPECT_EQ(ioctl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out.data(), 100, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 8u);

    SRB_IO_CONTROL control{};
    control.HeaderLength = sizeof control;
    // A miniport control with a header is answered as an invalid device request, with its return
    // code set; with no buffer it is an invalid parameter.
    EXPECT_EQ(ioctl(disk, IOCTL_SCSI_MINIPORT, &control, sizeof control, &control, sizeof control, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(control.ReturnCode, 6u);
    EXPECT_EQ(ioctl(disk, IOCTL_SCSI_MINIPORT, nullptr, 0, nullptr, 0, &information), STATUS_INVALID_PARAMETER);
    // Device-control codes sent with no buffers and the status each one gets; 0x12345678 shows
    // that an arbitrary code is refused as an invalid device request.
    const std::pair<ULONG, NTSTATUS> plain[] = {
        {0x49400, STATUS_SUCCESS},         {0x66001B, STATUS_SUCCESS},          {0x66801B, STATUS_SUCCESS},
        {0x4D0014, STATUS_NOT_SUPPORTED},  {0x2D0C04, STATUS_NOT_SUPPORTED},    {0x560030, STATUS_UNSUCCESSFUL},
        {0x4D004, STATUS_INVALID_DEVICE_REQUEST}, {0x4D02C, STATUS_INVALID_DEVICE_REQUEST},
        {0x2D1880, STATUS_INVALID_DEVICE_REQUEST}, {0x2D5000, STATUS_INVALID_DEVICE_REQUEST},
        {0x564052, STATUS_INVALID_DEVICE_REQUEST}, {0x12345678, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& p : plain) {
        EXPECT_EQ(ioctl(disk, p.first, nullptr, 0, nullptr, 0, &information), p.second) << std::hex << p.first;
    }
}

TEST_F(DiskTest, TrimDiscardsWholeSectorsAndKeepsTheirNeighbours) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // Eight sectors from 300 hold a known pattern, so both the trimmed sectors and their
    // neighbours can be checked.
    ASSERT_EQ(write(300, pattern(300, 8, 3)), 0);
    // Bytes 300*512+100 to 305*512+50: sectors 301 to 304 go, 300 and 305 keep every byte.
    struct {
        DEVICE_MANAGE_DATA_SET_ATTRIBUTES header;
        // The pad moves the range past the header; offsetof then gives its real offset, so the
        // header describes this exact layout.
        UCHAR pad[4];
        DEVICE_DATA_SET_RANGE range;
    } record{};
    record.header.Size = sizeof record.header;
    record.header.Action = DeviceDsmAction_Trim;
    record.header.DataSetRangesOffset = offsetof(decltype(record), range);
    record.header.DataSetRangesLength = sizeof record.range;
    record.range.StartingOffset = 300 * 512 + 100;
    record.range.LengthInBytes = 5 * 512 - 50;
    ULONG_PTR information = 0;
    // A record cut before its range: nothing is discarded.
    EXPECT_EQ(ioctl(disk, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &record, sizeof record - 8, nullptr, 0,
                    &information),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(media(300, 8), pattern(300, 8, 3));
    EXPECT_EQ(ioctl(disk, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &record, sizeof record, nullptr, 0, &information),
              STATUS_SUCCESS);
    std::vector<UCHAR> expected = pattern(300, 8, 3);
    // 300*512+100 plus 2510 bytes ends at 305*512+50, so only sectors 301 to 304 lie wholly
    // inside; they are bytes 512 to 2559 of the window.
    std::fill(expected.begin() + 512, expected.begin() + 5 * 512, 0);
    // The last (here the only) piece of a trim is not waited for: the request answers before it ends.
    EXPECT_TRUE(eventually([&] { return media(300, 8) == expected; }));
    // A request with no input buffer at all is refused.
    EXPECT_EQ(ioctl(disk, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, nullptr, 0, nullptr, 0, &information),
              STATUS_INVALID_PARAMETER);
}

TEST_F(DiskTest, ABounceThatCannotMapTheCallersBufferFailsTheRequestOnce) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // The write starts 3 bytes past an 8-byte boundary, so it needs a bounce buffer, and the copy
    // needs the caller's buffer mapped. With mapping failing, each try returns insufficient
    // resources and no data, but the message is logged only once.
    std::vector<UCHAR> buffer(1024 + 8, 0x31);
    UCHAR* odd = buffer.data() + (8 - ((ULONG_PTR)buffer.data() & 7)) % 8 + 3;
    locked_buffer lock(odd, 512);
    clear_debug_lines();
    fail_always(fault_site::mdl_mapping);
    for (int i = 0; i < 2; i++) {
        auto w = rw(disk, 0x2A, 40, odd, 512, lock.mdl);
        EXPECT_EQ(w.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(w.srb_status, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(w.information, 0u);
    }
    clear_faults();
    size_t logged = 0;
    for (const auto& line : debug_texts()) {
        logged += line.find("06160 dov2-" + uuid(part_) +
                            ": MmGetSystemAddressForMdlSafe failed. IOs failing due to lack of system resources.") !=
                  std::string::npos;
    }
    EXPECT_EQ(logged, 1u);  // once in the driver's life
    // Nothing reached sector 40, and no bounce buffer was left allocated.
    EXPECT_EQ(media(40, 1), std::vector<UCHAR>(512, 0));
    EXPECT_EQ(pool_outstanding("roi4").allocations, 0u);
    // Mapped again, the same write goes through.
    EXPECT_EQ(rw(disk, 0x2A, 40, odd, 512, lock.mdl).status, STATUS_SUCCESS);
    EXPECT_EQ(media(40, 1), std::vector<UCHAR>(512, 0x31));
}

TEST_F(DiskTest, HideWaitsForRequestsInFlightAndRequestsSentMeanwhileRunAfterExpose) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // Enough writes that the writer is still sending when the hide comes (a write takes tens
    // of microseconds on the machine).
    const int writes = 400;
    // 400 writes of 64 sectors (32 KiB) each, 25600 sectors in all, from one locked buffer.
    std::vector<UCHAR> data = pattern(0, 64 * writes, 5);
    locked_buffer lock(data.data(), (ULONG)data.size());
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    {
        bounded_thread writer("disk writer", [&] {
            for (int i = 0; i < writes; i++) {
                auto w = rw(disk, 0x2A, (ULONG64)i * 64, data.data() + (size_t)i * 64 * 512, 64 * 512, lock.mdl);
                failed += w.status != STATUS_SUCCESS;
                done++;
            }
        });
        // Waits for five finished writes so the hide comes while the writer is still sending.
        ASSERT_TRUE(eventually([&] { return done.load() >= 5; }));
        ASSERT_EQ(bdev_hide_disk(part_.device, 0), 0);
        int at_hide = done.load();
        // at_hide below 400 shows that writes were still to come when the hide returned. Those
        // sent while hidden have to wait and then succeed after the expose, which failed == 0
        // checks.
        EXPECT_LT(at_hide, writes);
        ASSERT_EQ(bdev_expose_disk(part_.device), 0);
    }
    EXPECT_EQ(done.load(), writes);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(media(0, 64 * writes), data);
}

// A cache synchronisation ends once the writes before it are on the media: a power cut right
// after it, with the card's power-cut flush off (page buffers not yet programmed are lost), keeps
// every one. None of the writes fills a row, so none would survive without it. On the card that
// lost its power the same command, and the disk class's own flush, fail.
TEST_F(DiskTest, ASynchronizedCacheSurvivesAPowerCutAndOneThatCannotReachTheMediaFails) {
    WDFDEVICE disk = expose(&part_);
    ASSERT_NE(disk, nullptr);
    // Four writes of 8, 3, 1 and 16 sectors at scattered lbas; expected keeps each one's data
    // under its start lba for the check after the restart.
    const std::pair<ULONG64, ULONG> writes[] = {{40, 8}, {48, 3}, {300, 1}, {7, 16}};
    std::map<ULONG64, std::vector<UCHAR>> expected;
    for (const auto& [lba, count] : writes) {
        std::vector<UCHAR> data = pattern(lba, count, 13);
        locked_buffer lock(data.data(), count * 512);
        ASSERT_EQ(rw(disk, 0x2A, lba, data.data(), count * 512, lock.mdl).status, STATUS_SUCCESS);
        expected[lba] = data;
    }
    const std::vector<UCHAR> synchronize = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // This synchronisation is what has to carry the four writes across the power cut.
    auto sync = send(disk, SRB_FUNCTION_EXECUTE_SCSI, synchronize, nullptr, 0, nullptr);
    ASSERT_EQ(sync.status, STATUS_SUCCESS);
    ASSERT_EQ(sync.srb_status, SRB_STATUS_SUCCESS);
    // One more write, not synchronised; the power goes, and a synchronisation sent before the
    // channel learns of it waits for the card and fails with the channel.
    std::vector<UCHAR> later = pattern(500, 4, 14);
    locked_buffer lock(later.data(), 4 * 512);
    // This write is never synchronised, and it is not among the data checked after the restart.
    ASSERT_EQ(rw(disk, 0x2A, 500, later.data(), 4 * 512, lock.mdl).status, STATUS_SUCCESS);
    model_->power_cut();
    srb_result failed{};
    {
        bounded_thread syncer("synchronizer",
                              [&] { failed = send(disk, SRB_FUNCTION_EXECUTE_SCSI, synchronize, nullptr, 0, nullptr); });
        // The 50 ms pause gives the syncer time to send its command before the channel is failed
        // with the watchdog reason.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fail_channel(channel(), 0, CHANNEL_FAIL_WATCHDOG);
    }
    EXPECT_NE(failed.status, STATUS_SUCCESS);
    EXPECT_NE(failed.srb_status, SRB_STATUS_SUCCESS);
    // After the failure, the disk class's flush is refused too.
    EXPECT_NE(send(disk, SRB_FUNCTION_FLUSH, {}, nullptr, 0, nullptr).status, STATUS_SUCCESS);

    // The disk is removed and freed before the restart, so that afterwards the media alone shows
    // which writes survived.
    bdev_hide_disk(part_.device, 1);
    bdev_free(&part_.device);
    restart_device();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [lba, data] : expected) {
        EXPECT_EQ(media(lba, data.size() / 512), data) << "sector " << lba;
    }
}
