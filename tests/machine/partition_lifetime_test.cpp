// Partitions that go while their disks are busy: writers and trims keep the card's disks busy
// while a partition is deleted, another is created and written, one is hidden for good and the
// machine stops. Every partition device's bios end before the device is freed (a trim's last
// discard among them, which its request does not wait for); the sanitizer builds see a device
// touched after it was freed, the release build a crash. A card stopped at once takes its open
// disk with it and saves its store.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/controller/card.h"
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/machine.h"
#include "tests/support/disk_on_machine.h"
#include "tools/pavcard/pavcard.h"

namespace {

// Writes and trims one disk from its own thread until told to stop or the disk goes; counts the
// requests that succeeded.
class Writer {
  public:
    Writer(std::unique_ptr<sim::disk::Disk> disk, UCHAR seed) : disk_(std::move(disk)), seed_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~Writer() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until `n` more requests succeeded, or the disk went.
    void wait_for(ULONG64 n) {
        ULONG64 until = done_ + n;
        while (done_ < until && !gone_) std::this_thread::yield();
    }

  private:
    void run() {
        const ULONG piece = 64 * 1024;
        std::vector<UCHAR> data(piece, seed_);
        const ULONG64 span = disk_->info().bytes() / piece;
        for (ULONG64 i = 0; !stopping_; i++) {
            ULONG64 offset = (i * 7 % span) * piece;
            NTSTATUS status = i % 3 == 2 ? disk_->trim(offset, piece) : disk_->write(offset, data.data(), piece);
            if (status != STATUS_SUCCESS) {
                gone_ = true;  // the disk went; the thread goes on asking until told to stop
                continue;
            }
            done_++;
        }
    }

    std::unique_ptr<sim::disk::Disk> disk_;
    UCHAR seed_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gone_{false};
    std::atomic<ULONG64> done_{0};
    std::thread thread_;
};

class PartitionLifetimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_));
    }
    void TearDown() override {
        writers_.clear();
        if (machine_ != nullptr) machine_->stop();
        machine_.reset();
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    Writer& write_to(const std::string& name, UCHAR seed) {
        std::unique_ptr<sim::disk::Disk> d;
        EXPECT_EQ(machine_->open_disk(name, &d), STATUS_SUCCESS) << name;
        writers_.push_back(std::make_unique<Writer>(std::move(d), seed));
        return *writers_.back();
    }
    // A partition of `length` sectors placed by the driver, exposed: its disk's name.
    std::string create(ULONG64 length, UCHAR id) {
        vsu_create_record request{};
        vsu_type_of(1, request.type);
        for (int i = 0; i < 16; i++) request.identity[i] = (UCHAR)(id + i);
        request.logical_base = VSU_AUTO_BASE;
        request.length = length;
        request.phys_max = ~0ull;
        vsu* made = nullptr;
        EXPECT_EQ(vsu_create(&disk_.partitions(), &request, &made), 0);
        if (made == nullptr) return "";
        std::string name = made->name;
        vsu_put(made);
        return name;
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    DiskOnMachine disk_;
    std::vector<std::unique_ptr<Writer>> writers_;
};

// The compatibility partition's disk hidden for good while it is written and trimmed, the
// partition left as it was, then the stop.
TEST_F(PartitionLifetimeTest, ADiskHiddenForGoodUnderWritesThenTheStop) {
    Writer& writer = write_to("dov0", 0x5A);
    writer.wait_for(30);
    ASSERT_EQ(disk_.hide(true), 0);
    machine_->stop();
    writer.stop();
}

// Deletion, creation and a hide for good, each while the disks are written and trimmed, and the
// stop with writes still going to the partition that is left.
TEST_F(PartitionLifetimeTest, PartitionRequestsRacingWritesAndTheStop) {
    Writer& first = write_to("dov0", 0x11);
    first.wait_for(30);
    vsu* compatibility = &disk_.partition();
    ASSERT_EQ(vsu_get(compatibility), 0);
    ASSERT_EQ(vsu_delete(compatibility), 0);

    std::string a = create(1ull << 16, 0x20);
    std::string b = create(1ull << 17, 0x40);
    ASSERT_NE(a, "");
    ASSERT_NE(b, "");
    Writer& on_a = write_to(a, 0x22);
    Writer& on_b = write_to(b, 0x44);
    on_a.wait_for(30);
    on_b.wait_for(30);
    vsu* partition_a = nullptr;
    ULONG64 cursor = 0;
    ASSERT_EQ(vsu_find_next(&cursor, &partition_a, disk_.partitions().table), 0);
    bdev* device_a = partition_a->device;
    vsu_put(partition_a);
    ASSERT_EQ(bdev_hide_disk(device_a, 1), 0);
    on_b.wait_for(30);
    machine_->stop();
}

// A card stopped at once (its stop's immediate flag, which the device shell never sets: it stops
// every card in order) tells its store with the channel's other stop notice, and the attach
// record's callback for it detaches the store, its partitions taken down forced: the disk open on
// it is removed under its user, the metadata are saved, and the card started again attaches from
// them (no rescan) with what was written.
TEST_F(PartitionLifetimeTest, ACardStoppedAtOnceSavesItsStoreAndAttachesFromItAgain) {
    auto lines_with = [](const std::string& text) {
        size_t n = 0;
        for (const std::string& line : sim::kernel::debug_texts()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    pipeline_device* card = disk_.card();
    std::vector<UCHAR> written(256 * 1024);
    for (size_t i = 0; i < written.size(); i++) written[i] = (UCHAR)(i / 512 * 131 + i % 512 * 7 + 3);
    {
        std::unique_ptr<sim::disk::Disk> d;
        ASSERT_EQ(machine_->open_disk("dov0", &d), STATUS_SUCCESS);
        ASSERT_EQ(d->write(1 << 20, written.data(), (ULONG)written.size()), STATUS_SUCCESS);
        ASSERT_EQ(d->flush(), STATUS_SUCCESS);
        sim::kernel::clear_debug_lines();
        stop_device(card, 1);
        EXPECT_EQ(card->attached, nullptr) << "the stop detached the store";
        EXPECT_TRUE(d->removed());
        std::vector<UCHAR> back(4096);
        EXPECT_EQ(d->read(0, back.data(), (ULONG)back.size()), STATUS_NO_SUCH_DEVICE);
    }
    EXPECT_EQ(sim::kmdf::child_devices(machine_->function_device(0)).size(), 0u);
    EXPECT_EQ(lines_with("Writing metadata starting at EB"), 1u) << "the metadata were saved";
    EXPECT_EQ(lines_with("may not have shut down properly"), 0u);
    EXPECT_EQ(lines_with("Reattach will require rebuild"), 0u);

    ASSERT_EQ(start_device(card->pdev, card, card->fdo), 0);
    sim::kernel::clear_debug_lines();
    sim::win32::use_machine(machine_.get());
    program_outcome attached = run_captured(pavcard_main, "pav-card", {"attach", "dov0"});
    sim::win32::use_machine(nullptr);
    ASSERT_EQ(attached.status, 0) << attached.err;
    EXPECT_EQ(lines_with("re-scanning log"), 0u);
    std::unique_ptr<sim::disk::Disk> d;
    ASSERT_EQ(machine_->open_disk("dov0", &d), STATUS_SUCCESS);
    std::vector<UCHAR> back(written.size());
    ASSERT_EQ(d->read(1 << 20, back.data(), (ULONG)back.size()), STATUS_SUCCESS);
    EXPECT_TRUE(back == written);
}

}  // namespace
