// The card's data-path counters as a tool reads them from the control device while the card's
// disk is in use: the host's bytes and requests, the media's bytes, the discarded bytes, the
// erases, the scanner's blocks and the seconds since the card started each move with the activity
// they count, and only with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "driver/control/control_codes.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/platform/errno_table.h"
#include "driver/shell/ioctl_code.h"
#include "tests/support/control_code.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/groomer/log_agent.h"
#include "driver/store/log/datalog.h"
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"
#include "tests/support/disk_on_machine.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Offsets of the 112-byte answer.
constexpr size_t media_written = 0;
constexpr size_t host_written = 8;
constexpr size_t media_read = 16;
constexpr size_t host_read = 24;
constexpr size_t reads_completed = 32;
constexpr size_t writes_completed = 40;
constexpr size_t erases = 48;
constexpr size_t discarded = 56;
constexpr size_t handed_to_groomer = 64;
constexpr size_t scanned = 72;
constexpr size_t seconds = 100;
constexpr size_t discards_completed = 104;

struct counters {
    UCHAR bytes[112];
    ULONG64 at(size_t offset) const {
        ULONG64 v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
    ULONG seconds_field() const {
        ULONG v;
        std::memcpy(&v, bytes + seconds, sizeof v);
        return v;
    }
};

class DataPathCountersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_));
        ASSERT_EQ(machine_->open_disk("dov0", &disk_io_), STATUS_SUCCESS);
    }
    void TearDown() override {
        disk_io_.reset();
        if (machine_ != nullptr) {
            machine_->stop();
            machine_.reset();
        }
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    // GET_COUNTERS through the card's control device, as a tool sends it.
    counters read_counters() {
        counters c;
        std::memset(c.bytes, 0xEE, sizeof c.bytes);
        sim::win32::use_machine(machine_.get());
        HANDLE control = CreateFileA("\\\\.\\dov0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(control, INVALID_HANDLE_VALUE);
        ULONG code = 0;
        ULONG length = 0;
        pav_linux_to_ctl_code(PAV_IOCTL_GET_COUNTERS, &code, &length);
        EXPECT_EQ(length, sizeof c.bytes);
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(control, code, c.bytes, length, c.bytes, length, &returned, nullptr))
            << sim::win32::last_status();
        CloseHandle(control);
        sim::win32::use_machine(nullptr);
        return c;
    }

    void write(ULONG64 offset, size_t length, UCHAR fill) {
        std::vector<UCHAR> data(length, fill);
        ASSERT_EQ(disk_io_->write(offset, data.data(), (ULONG)length), STATUS_SUCCESS);
    }

    static bool wait_for(const std::function<bool()>& done, int seconds_bound = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_bound);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    DiskOnMachine disk_;
    std::unique_ptr<sim::disk::Disk> disk_io_;
};

// Writes, reads and a trim each move their own figures by what they moved; the erases and the
// scanner's blocks stay where they were.
TEST_F(DataPathCountersTest, HostWritesReadsAndTrimsMoveTheirCounters) {
    const counters before = read_counters();
    const ULONG64 mib = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(write(0, mib, 0x5A));
    ASSERT_EQ(disk_io_->flush(), STATUS_SUCCESS);
    const counters written = read_counters();
    EXPECT_EQ(written.at(host_written) - before.at(host_written), mib);
    EXPECT_GE(written.at(media_written) - before.at(media_written), mib) << "the data reached the media";
    EXPECT_GE(written.at(writes_completed), before.at(writes_completed) + 1);
    EXPECT_EQ(written.at(host_read), before.at(host_read));
    EXPECT_EQ(written.at(reads_completed), before.at(reads_completed));
    EXPECT_EQ(written.at(discarded), before.at(discarded));

    std::vector<UCHAR> back(mib);
    ASSERT_EQ(disk_io_->read(0, back.data(), (ULONG)mib), STATUS_SUCCESS);
    const counters read = read_counters();
    EXPECT_EQ(read.at(host_read) - written.at(host_read), mib);
    EXPECT_GE(read.at(media_read) - written.at(media_read), mib) << "read from the media";
    EXPECT_GE(read.at(reads_completed), written.at(reads_completed) + 1);
    EXPECT_EQ(read.at(host_written), written.at(host_written));

    // The disk's last piece of a trim completes after the disk has answered.
    ASSERT_EQ(disk_io_->trim(256 << 10, 256 << 10), STATUS_SUCCESS);
    counters trimmed{};
    EXPECT_TRUE(wait_for([&] {
        trimmed = read_counters();
        return trimmed.at(discarded) != read.at(discarded);
    }));
    EXPECT_EQ(trimmed.at(discarded) - read.at(discarded), 256u << 10);
    EXPECT_EQ(trimmed.at(discards_completed), read.at(discards_completed) + 1);
    EXPECT_EQ(trimmed.at(host_written), read.at(host_written)) << "a trim writes no host bytes";

    // Nothing of this erased or scanned a block.
    EXPECT_EQ(trimmed.at(erases), before.at(erases));
    EXPECT_EQ(trimmed.at(handed_to_groomer), 0u);
    EXPECT_EQ(trimmed.at(scanned), before.at(scanned));

    // The seconds since the card started follow the machine's clock.
    sim::kernel::advance_clock(7ull * 10000000);
    const counters later = read_counters();
    EXPECT_GE(later.seconds_field(), trimmed.seconds_field() + 7);
    EXPECT_LT(later.seconds_field(), trimmed.seconds_field() + 60);
}

// A closed block whose pads reported an error, scanned: the scanner counts it scanned and hands
// it to the groomer, which moves its data away. Blocks the groomer emptied are erased when the log
// opens them again: further writes that need them move the erases.
TEST_F(DataPathCountersTest, AScannedWeakBlockCountsItsScanHandOverAndErase) {
    const pav_log& log = disk_.log_of_store();
    auto func = [&](USHORT leb) { return ReadNoFence((volatile LONG*)&log.lebs[leb].func.value); };
    const ULONG64 chunk = 4 << 20;
    const ULONG64 region = 32 << 20;  // written over and over: the log moves on, the disk stays small
    ULONG64 next = 0;
    auto write_next = [&] {
        write(next % region, chunk, (UCHAR)(next >> 22));
        next += chunk;
    };
    auto groom = [&](USHORT leb) { return ReadNoFence((volatile LONG*)&log.lebs[leb].groom.value); };
    // The groomer may take a closed block as a victim on its own (the region's rewrites leave it
    // mostly dead) before the scan is queued or reaches it: such a block is erased unscanned, and
    // the next closed block is tried.
    counters before{};
    counters groomed{};
    bool counted = false;
    for (int attempt = 0; attempt < 8 && !counted; attempt++) {
        USHORT closed = PAV_NO_LEB;
        while (closed == PAV_NO_LEB && next < (1ull << 30)) {
            ASSERT_NO_FATAL_FAILURE(write_next());
            for (USHORT leb = log.first_leb; leb < log.first_leb + log.leb_count && closed == PAV_NO_LEB; leb++) {
                closed = func(leb) == PAV_LEB_FUNC_CLOSED && groom(leb) == GROOM_IDLE ? leb : closed;
            }
        }
        ASSERT_NE(closed, PAV_NO_LEB) << "no block closed";
        before = read_counters();
        ebinfo_record_pad_error(disk_.card()->nand, closed, 1, 3);
        int queued = groomer_queue_scan(const_cast<pav_log*>(&log), closed, true);
        ASSERT_TRUE(queued == 0 || queued == -KPAV_EBUSY) << queued;
        ASSERT_TRUE(wait_for([&] { return func(closed) == PAV_LEB_FUNC_ERASED; }));
        groomed = read_counters();
        counted = groomed.at(scanned) > before.at(scanned);
    }
    ASSERT_TRUE(counted) << "every block tried was groomed before its scan";
    EXPECT_EQ(groomed.at(handed_to_groomer), before.at(handed_to_groomer) + 1);
    EXPECT_EQ(groomed.at(host_written), before.at(host_written)) << "the groomer's copies are not the host's";

    counters now = groomed;
    for (int i = 0; i < 256 && now.at(erases) == groomed.at(erases); i++) {
        ASSERT_NO_FATAL_FAILURE(write_next());
        now = read_counters();
    }
    EXPECT_GT(now.at(erases), groomed.at(erases)) << "the log reopened no erased block";
}

}  // namespace
