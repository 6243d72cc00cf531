// The disk class side's large transfers (sim/disk): a transfer longer than the adapter takes goes
// down as SRBs of at most its largest, all of them sent before any is waited for, as the class
// driver sends a large request's transfer packets. The test's disk holds every SRB until the
// whole transfer has arrived and then completes them last first, so a class side that waited for
// each piece before the next would never see its first one end. The transfer is done only when
// every piece is, and a piece that fails fails it.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/disk/disk_class.h"
#include "sim/kernel/io_control.h"
#include "sim/kernel/kernel.h"
#include "sim/kmdf/control.h"
#include "sim/kmdf/wdf.h"
#include "tests/support/kernel_fixture.h"

namespace {

constexpr ULONG sector = 512;
constexpr ULONG largest = 4 * sector;

// The test's disk: SRBs it holds, and how it completes them.
std::mutex held_mutex;
std::vector<WDFREQUEST> held;
ULONG64 failing_lba = ~0ull;  // the piece starting here fails
std::vector<UCHAR> media;     // what the disk holds, sector by sector

ULONG64 lba_of(const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* c = srb->Cdb;
    return (ULONG64)c[2] << 24 | (ULONG64)c[3] << 16 | (ULONG64)c[4] << 8 | c[5];
}

void io_internal(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    std::lock_guard<std::mutex> g(held_mutex);
    held.push_back(request);
}

// Completes the held SRBs last first: reads copy from `media`, writes into it.
void complete_held() {
    std::vector<WDFREQUEST> now;
    {
        std::lock_guard<std::mutex> g(held_mutex);
        now.swap(held);
    }
    std::reverse(now.begin(), now.end());
    for (WDFREQUEST request : now) {
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        auto* srb = (PSCSI_REQUEST_BLOCK)parameters.Parameters.Others.Arg1;
        const ULONG64 at = lba_of(srb) * sector;
        if (lba_of(srb) == failing_lba) {
            srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            srb->DataTransferLength = 0;
            WdfRequestCompleteWithInformation(request, STATUS_IO_DEVICE_ERROR, 0);
            continue;
        }
        if (srb->Cdb[0] == SCSIOP_READ) {
            std::memcpy(srb->DataBuffer, media.data() + at, srb->DataTransferLength);
        } else {
            std::memcpy(media.data() + at, srb->DataBuffer, srb->DataTransferLength);
        }
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, srb->DataTransferLength);
    }
}

NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfFalse;
    config.EvtIoInternalDeviceControl = io_internal;
    WDFQUEUE queue;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, device_add);
    return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

class ClassDriverTransferTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        held.clear();
        failing_lba = ~0ull;
        media.assign(64 * sector, 0);
        for (size_t i = 0; i < media.size(); i++) {
            media[i] = (UCHAR)(i / sector * 37 + i % 251);
        }
        ASSERT_EQ(sim::kernel::load_driver("cdtest", driver_entry, &wdm_driver_), STATUS_SUCCESS);
        WDFDEVICE device = nullptr;
        ASSERT_EQ(sim::kmdf::add_device(WdfGetDriver(), {}, &device), STATUS_SUCCESS);
        sim::kmdf::device_reference(device);
        sim::disk::disk_info info;
        info.name = info.card = "dov0";
        info.sector_size = sector;
        info.sectors = media.size() / sector;
        info.max_transfer = largest;
        info.alignment_mask = 7;
        disk_ = std::make_unique<sim::disk::Disk>(device, info);
    }
    void TearDown() override {
        complete_held();  // whatever a failed test left held
        disk_.reset();
        sim::kmdf::unload(wdm_driver_);
        EXPECT_EQ(sim::kmdf::live_objects(), 0u);
        KernelTest::TearDown();
    }

    // Runs `transfer` on a thread of its own; completes the held SRBs once `pieces` of them are
    // held together (or, when they never are, after the bound, so the test ends). Its status.
    NTSTATUS run(size_t pieces, const std::function<NTSTATUS()>& transfer) {
        NTSTATUS status = STATUS_PENDING;
        bounded_thread sender("class driver", [&] { status = transfer(); });
        EXPECT_TRUE(eventually([pieces] {
            std::lock_guard<std::mutex> g(held_mutex);
            return held.size() == pieces;
        }, 3000)) << "the pieces were not all sent before the first was waited for";
        while (!sender.finished_within(10)) {
            complete_held();
        }
        return status;
    }

    PDRIVER_OBJECT wdm_driver_ = nullptr;
    std::unique_ptr<sim::disk::Disk> disk_;
};

TEST_F(ClassDriverTransferTest, ThePiecesOfOneTransferAreSentTogetherAndCompleteInAnyOrder) {
    // Five sectors past the start, 3 pieces and a part: 4 SRBs, completed last first.
    const ULONG64 at = 5 * sector;
    const ULONG length = 3 * largest + sector;
    std::vector<UCHAR> back(length, 0xEE);
    ASSERT_EQ(run(4, [&] { return disk_->read(at, back.data(), length); }), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), media.begin() + at));

    std::vector<UCHAR> data(length);
    for (size_t i = 0; i < length; i++) {
        data[i] = (UCHAR)(i * 13 + 7);
    }
    ASSERT_EQ(run(4, [&] { return disk_->write(at, data.data(), length); }), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), media.begin() + at));
}

TEST_F(ClassDriverTransferTest, OneFailedPieceFailsTheTransferAfterEveryPieceEnded) {
    // The second piece fails; the others still complete, and the transfer reports the failure.
    failing_lba = 4 + largest / sector;
    std::vector<UCHAR> back(3 * largest, 0xEE);
    EXPECT_EQ(run(3, [&] { return disk_->read(4 * sector, back.data(), (ULONG)back.size()); }),
              STATUS_IO_DEVICE_ERROR);
    std::lock_guard<std::mutex> g(held_mutex);
    EXPECT_TRUE(held.empty());
}
