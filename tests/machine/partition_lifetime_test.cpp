// Partitions that go while their disks are busy: writers and trims keep the card's disks busy
// while a partition is deleted, another is created and written, one is hidden for good and the
// machine stops. Every partition device's bios end before the device is freed (a trim's last
// discard among them, which its request does not wait for); the sanitizer builds see a device
// touched after it was freed, the release build a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "tests/support/disk_on_machine.h"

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

}  // namespace
