// The control interface as a user-side program meets it, over the machine's socket: every
// number of the card's table passes or is refused as the lock-mode and minimal-mode lists say,
// the lock-mode operations, and the answers of the requests the control interface serves (the
// card's identity, status, driver information, parameters, kinfo, capabilities, PCI), in
// minimal mode and with the card's channel running.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/block/bdev.h"
#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/raw_nand_request.h"
#include "driver/controller/card_services.h"
#include "driver/controller/environment.h"
#include "driver/controller/mid.h"
#include "driver/platform/params.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/direct_cmds.h"
#include "driver/pipeline/eb_geometry.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/nand_kinfo.h"
#include "driver/pipeline/nand_timing.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/memory.h"
#include "driver/platform/uuid.h"
#include "driver/shell/ioctl_code.h"
#include "tests/support/control_code.h"
#include "driver/shell/shell.h"
#include "driver/store/ebmap/mel.h"
#include "tests/driver/store/ebmap/mel_view.h"
#include "driver/store/io/capabilities.h"
#include "driver/volume/attach.h"
#include "driver/volume/bdev_partition.h"
#include "driver/volume/vsu.h"
#include "driver/volume/vsu_descriptor.h"
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/kernel/pci_bus.h"
#include "sim/kmdf/control.h"
#include "sim/card/family_record.h"
#include "sim/card/mid_writer.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/win32/win32.h"
#include "tests/support/debug_text.h"
#include "tests/support/kernel_fixture.h"

namespace {

struct code_row {
    const char* name;
    ULONG number;
    const char* served_by;  // the handler group: dispatch, card, device, nand or partition requests
    bool lock;
    bool minimal;
};

// The card's request table.
const code_row code_table[] = {
    {"PAV_IOCTL_MEL_FLUSH", 0x00006807, "dispatch", false, false},
    {"PAV_IOCTL_DUMP_STATUS", 0x00006808, "device", false, true},
    {"PAV_IOCTL_MEL_OPEN_MARKERS", 0x0000680F, "nand", false, false},
    {"PAV_IOCTL_REINIT_CONTROLLER", 0x0000682A, "device", false, false},
    {"PAV_IOCTL_UNSUPPORTED_87", 0x00006887, "dispatch", false, false},
    {"PAV_IOCTL_MEL_RESET_MARKERS", 0x00006893, "dispatch", false, false},
    {"PAV_IOCTL_SET_BYTE_60", 0x40016860, "-", true, true},
    {"PAV_IOCTL_SET_BYTE_EF", 0x400168EF, "-", true, true},
    {"PAV_IOCTL_SET_FLAG_4", 0x40046806, "nand", false, false},
    {"PAV_IOCTL_SET_CMD_TIMEOUTS", 0x4004680A, "device", false, false},
    {"PAV_IOCTL_HOLD", 0x4004680B, "dispatch", false, false},
    {"PAV_IOCTL_RELEASE", 0x4004680C, "dispatch", false, false},
    {"PAV_IOCTL_NOP_39", 0x40046839, "device", false, false},
    {"PAV_IOCTL_EB_RECOMPUTE", 0x40046890, "nand", false, false},
    {"PAV_IOCTL_ATTACH", 0x40046895, "dispatch", false, false},
    {"PAV_IOCTL_DETACH", 0x40046896, "partition", false, false},
    {"PAV_IOCTL_GET_STATUS_4", 0x40046897, "dispatch", false, false},
    {"PAV_IOCTL_LIST_PARAMS", 0x4008683A, "card", false, true},
    {"PAV_IOCTL_UNSUPPORTED_8F", 0x4008688F, "device", false, false},
    {"PAV_IOCTL_PART_E9", 0x400868E9, "partition", false, false},
    {"PAV_IOCTL_SET_FAN_CONTROL", 0x4010683C, "device", false, false},
    {"PAV_IOCTL_SET_ATTACH_STATE", 0x4010686E, "card", true, true},
    {"PAV_IOCTL_BDEV_PASS", 0x40206865, "dispatch", false, false},
    {"PAV_IOCTL_SET_REDUCED_WRITE", 0x4028683E, "partition", false, false},
    {"PAV_IOCTL_PMP_COMMAND_96", 0x406068A3, "device", true, true},
    {"PAV_IOCTL_LEB_OP", 0x40706805, "nand", false, false},
    {"PAV_IOCTL_MEL_USER_EVENT", 0x43F86804, "card", false, false},
    {"PAV_IOCTL_PMP_KV_READ", 0x44206826, "device", true, true},
    {"PAV_IOCTL_PMP_WRITE", 0x44206827, "device", false, false},
    {"PAV_IOCTL_SET_PARAM", 0x50E06837, "card", false, true},
    {"PAV_IOCTL_GET_CHANNEL_COUNT", 0x80046800, "dispatch", true, true},
    {"PAV_IOCTL_GET_INTERFACE_LEVEL", 0x80086817, "dispatch", true, true},
    {"PAV_IOCTL_GET_GLOBAL_8", 0x80086835, "dispatch", false, true},
    {"PAV_IOCTL_GET_8_73", 0x80086873, "dispatch", false, false},
    {"PAV_IOCTL_GET_16_1D", 0x8010681D, "device", false, true},
    {"PAV_IOCTL_GET_ZERO_16", 0x8010681E, "device", false, true},
    {"PAV_IOCTL_GET_SENSOR_FIELD", 0x8010683B, "device", false, false},
    {"PAV_IOCTL_GET_FAN_CONTROL", 0x8010683D, "device", false, false},
    {"PAV_IOCTL_GET_UUID", 0x80106874, "card", false, false},
    {"PAV_IOCTL_GET_16_88", 0x80106888, "nand", false, false},
    {"PAV_IOCTL_GET_16_8D", 0x8010688D, "nand", false, false},
    {"PAV_IOCTL_GET_FACTORY_INFO", 0x8010689D, "device", true, true},
    {"PAV_IOCTL_GET_PCI_LOCATION", 0x80186810, "card", true, true},
    {"PAV_IOCTL_READ_CMEM_24", 0x80186820, "device", true, true},
    {"PAV_IOCTL_EB_CAPACITY", 0x80186880, "nand", false, false},
    {"PAV_IOCTL_DEV_24_92", 0x80186892, "device", false, true},
    {"PAV_IOCTL_GET_40_28", 0x80286828, "dispatch", false, false},
    {"PAV_IOCTL_EB_ADDRESS", 0x80286881, "nand", false, false},
    {"PAV_IOCTL_EB_INFO", 0x80286882, "nand", false, false},
    {"PAV_IOCTL_EB_PAD_INFO", 0x80286883, "nand", false, false},
    {"PAV_IOCTL_COMPARE_48", 0x8030681A, "device", false, false},
    {"PAV_IOCTL_GET_PCIE_LINK", 0x80306862, "card", true, true},
    {"PAV_IOCTL_LOG_QUERY", 0x80306863, "card", false, false},
    {"PAV_IOCTL_NAND_TIMING", 0x80306867, "device", false, false},
    {"PAV_IOCTL_PART_ED", 0x803068ED, "partition", false, false},
    {"PAV_IOCTL_FIRMWARE_FAMILY", 0x8038689E, "device", false, true},
    {"PAV_IOCTL_GET_ODOMETER_DATA", 0x8040689B, "card", false, false},
    {"PAV_IOCTL_GET_CHANNEL_STATE", 0x80486819, "device", false, true},
    {"PAV_IOCTL_GET_MEDIA_COUNTERS", 0x80606886, "device", false, false},
    {"PAV_IOCTL_PMP_QUERY_96", 0x806068A2, "device", true, true},
    {"PAV_IOCTL_GET_PCIE_CAPS", 0x80686861, "card", true, true},
    {"PAV_IOCTL_DEV_128_3F", 0x8080683F, "device", true, true},
    {"PAV_IOCTL_GET_VERSION", 0x84006816, "dispatch", true, true},
    {"PAV_IOCTL_GET_DRIVER_INFO", 0x84306832, "card", true, true},
    {"PAV_IOCTL_RW_4_91", 0xC0046891, "nand", false, false},
    {"PAV_IOCTL_MEL_INFO", 0xC008680E, "dispatch", false, false},
    {"PAV_IOCTL_OPEN_OP", 0xC0086811, "card", false, true},
    {"PAV_IOCTL_CHANNEL_QUERY", 0xC0086829, "card", false, false},
    {"PAV_IOCTL_LOCK_MODE", 0xC0086833, "device", true, true},
    {"PAV_IOCTL_PART_BLOCK_OP", 0xC00868EC, "partition", false, false},
    {"PAV_IOCTL_LEB_QUERY", 0xC0106872, "nand", false, false},
    {"PAV_IOCTL_PART_EB", 0xC01068EB, "partition", false, false},
    {"PAV_IOCTL_DEV_24_2C", 0xC018682C, "device", false, true},
    {"PAV_IOCTL_SET_ALERTS", 0xC0196834, "device", false, false},
    {"PAV_IOCTL_CAPABILITIES", 0xC020689A, "card", false, false},
    {"PAV_IOCTL_GET_STATUS", 0xC0286815, "card", true, true},
    {"PAV_IOCTL_PCI_CONFIG_READ", 0xC028682D, "card", false, true},
    {"PAV_IOCTL_PCI_CONFIG_WRITE", 0xC028682E, "card", false, true},
    {"PAV_IOCTL_CSR_READ", 0xC028682F, "device", true, true},
    {"PAV_IOCTL_CSR_WRITE", 0xC0286830, "device", true, true},
    {"PAV_IOCTL_W_PCI_CFG_READ", 0xC02877FB, "0.1", false, true},
    {"PAV_IOCTL_W_PCI_CFG_WRITE", 0xC02877FC, "0.1", false, true},
    {"PAV_IOCTL_GET_CAPACITY", 0xC030684A, "card", false, false},
    {"PAV_IOCTL_GET_FORMAT_INFO", 0xC030684D, "card", false, false},
    {"PAV_IOCTL_FORMAT", 0xC038684B, "dispatch", false, false},
    {"PAV_IOCTL_PART_E8", 0xC04868E8, "partition", false, false},
    {"PAV_IOCTL_GET_ATTACH_INFO", 0xC050681C, "card", true, false},
    {"PAV_IOCTL_GET_IDS", 0xC058681F, "card", true, true},
    {"PAV_IOCTL_GET_COUNTERS", 0xC070682B, "card", false, false},
    {"PAV_IOCTL_PART_EA", 0xC09868EA, "partition", false, false},
    {"PAV_IOCTL_UNSUPPORTED_13", 0xC0F86813, "dispatch", false, false},
    {"PAV_IOCTL_KINFO", 0xC1186866, "card", true, true},
    {"PAV_IOCTL_DEV_REQUEST_320", 0xC1406801, "device", false, true},
    {"PAV_IOCTL_RAW_NAND_REQUEST", 0xC1B06802, "nand", false, false},
    {"PAV_IOCTL_READ_SENSORS", 0xC2086812, "device", false, true},
    {"PAV_IOCTL_GET_DEVICE_INFO", 0xC388681B, "device", true, true},
    {"PAV_IOCTL_GET_PARAM", 0xE2C06836, "card", false, true},
};

std::string refusal(const char* mode, ULONG number) {
    char line[96];
    std::snprintf(line, sizeof line, "dov0: IOCTL 0x%x unsupported in %s mode\n", number, mode);
    return line;
}

// The completion status a user sees for a control-interface result.
uint32_t status_of(int result) {
    ULONG_PTR information = 0;
    return (uint32_t)kpav_errno_to_ntstatus(result, &information, TRUE);
}

template <size_t N>
struct record {
    UCHAR bytes[N];
    record() { std::memset(bytes, 0, N); }
    template <typename T>
    T get(size_t offset) const {
        T v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
    template <typename T>
    void set(size_t offset, T v) {
        std::memcpy(bytes + offset, &v, sizeof v);
    }
};

class ControlRequestsTest : public ::testing::Test {
  protected:
    // The card: one whose NAND controller's initialisation fails (the board's power-good signal is
    // not set), which comes up in minimal mode; ControlRequestsRunningTest's runs its channel.
    virtual sim::machine::card_options card_options() const {
        sim::machine::card_options card;
        card.adjust = [](sim::card::CardConfig& c, sim::card::ControllerConfig&) {
            c.controller.nand_bus_status &= ~0x8u;
        };
        return card;
    }

    void SetUp() override {
        ASSERT_EQ(m_.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options card = card_options();
        card.bus = 3;
        m_.plug(card);
        ASSERT_TRUE(m_.started(0));
        card_ = PavGetFdoContext(m_.function_device(0))->card;
        ASSERT_NE(card_, nullptr);
        path_ = "/tmp/velkor-control-test-" + std::to_string(getpid()) + ".sock";
        server_ = std::make_unique<sim::machine::Server>(m_, path_);
        ASSERT_TRUE(server_->listening());
        // This process is the user-side caller: its requests travel over the socket, and the
        // machine copies their buffers from and to it.
        sim::win32::use_socket(path_);
        handle_ = CreateFileA("\\\\.\\dov0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        sim::kernel::clear_debug_lines();
    }
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        server_.reset();
        sim::win32::use_machine(nullptr);
        m_.stop();
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    // Sends request `number` with `buffer` as its record (input and output, the size field's
    // length); the completion status.
    uint32_t send(ULONG number, void* buffer) {
        ULONG code = 0;
        ULONG length = 0;
        pav_linux_to_ctl_code(number, &code, &length);
        DWORD returned = 0;
        if (DeviceIoControl(handle_, code, buffer, length, buffer, length, &returned, nullptr)) {
            return 0;
        }
        return sim::win32::last_status();
    }
    template <size_t N>
    uint32_t send(ULONG number, record<N>& r) {
        return send(number, r.bytes);
    }

    uint32_t lock_mode(ULONG operation, ULONG owner, ULONG* owner_out = nullptr) {
        record<8> r;
        r.set<ULONG>(0, operation);
        r.set<ULONG>(4, owner);
        uint32_t status = send(PAV_IOCTL_LOCK_MODE, r);
        if (owner_out != nullptr) {
            *owner_out = r.get<ULONG>(4);
        }
        return status;
    }

    sim::machine::Machine m_;
    pipeline_device* card_ = nullptr;
    std::string path_;
    std::unique_ptr<sim::machine::Server> server_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A card in normal mode with its channel running: 16 blocks of one bank (quick to format).
class ControlRequestsRunningTest : public ControlRequestsTest {
  protected:
    sim::machine::card_options card_options() const override {
        sim::machine::card_options card;
        card.card.geometry.eb_count = 16;
        card.card.geometry.banks = 1;
        return card;
    }
    void SetUp() override {
        ControlRequestsTest::SetUp();
        ASSERT_EQ(card_->minimal_mode_reasons, 0u);
        ASSERT_NE(card_->nand, nullptr);
    }
};

// A raw NAND request's record with the data area behind it.
struct raw_request {
    std::vector<UCHAR> bytes;
    explicit raw_request(ULONG type, ULONG op = 1, ULONG data = 0) : bytes(RAW_REQUEST_BYTES + data, 0) {
        set<ULONG>(RAW_AT_TYPE, type);
        set<ULONG>(RAW_AT_DATA_OP, op);
        set<ULONG>(RAW_AT_RETRY, 0xFFFFFFFFu);
        set<ULONG>(RAW_AT_LENGTH, data);
    }
    template <typename T>
    void set(size_t offset, T v) {
        std::memcpy(bytes.data() + offset, &v, sizeof v);
    }
    template <typename T>
    T get(size_t offset) const {
        T v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    void at(USHORT eb, ULONG64 offset) {
        set<USHORT>(RAW_AT_EB, eb);
        set<ULONG64>(RAW_AT_OFFSET, offset);
    }
    UCHAR* data() { return bytes.data() + RAW_REQUEST_BYTES; }
};


// A buffer for any number of the table: its record's size, zeroed (a PCI request's status 1).
std::vector<UCHAR> blank_record(ULONG number) {
    std::vector<UCHAR> b(std::max<ULONG>(pav_ioctl_size(number), 8), 0);
    return b;
}

}  // namespace

TEST_F(ControlRequestsTest, TheTableHasEveryNumberOnceAndTheListsAreItsColumns) {
    ASSERT_EQ(std::size(code_table), 97u);
    size_t lock = 0, minimal = 0;
    for (const code_row& row : code_table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(std::count_if(std::begin(code_table), std::end(code_table),
                                [&](const code_row& r) { return r.number == row.number; }),
                  1);
        EXPECT_EQ(pav_lock_mode_allows(row.number), row.lock);
        EXPECT_EQ(pav_minimal_mode_allows(row.number), row.minimal);
        lock += row.lock;
        minimal += row.minimal;
    }
    EXPECT_EQ(lock, 24u);
    EXPECT_EQ(minimal, 41u);
}

TEST_F(ControlRequestsTest, InMinimalModeOnlyTheMinimalListPassesAndEachRefusalSaysSo) {
    for (const code_row& row : code_table) {
        SCOPED_TRACE(row.name);
        sim::kernel::clear_debug_lines();
        std::vector<UCHAR> b = blank_record(row.number);
        uint32_t status = send(row.number, b.data());
        if (row.minimal) {
            EXPECT_FALSE(has_line(refusal("minimal", row.number)));
        } else {
            EXPECT_EQ(status, status_of(-KPAV_EINVAL));
            EXPECT_TRUE(has_line(refusal("minimal", row.number)));
            EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](UCHAR c) { return c == 0; })) << "record untouched";
        }
    }
}

TEST_F(ControlRequestsRunningTest, WhileLockModeIsHeldOnlyTheLockListPasses) {
    ASSERT_FALSE(HasFatalFailure());
    ULONG owner = 0;
    ASSERT_EQ(lock_mode(1, 7, &owner), 0u);
    EXPECT_EQ(owner, 7u);
    for (const code_row& row : code_table) {
        if (row.number == PAV_IOCTL_LOCK_MODE) {
            continue;  // its blank record would release the lock
        }
        SCOPED_TRACE(row.name);
        sim::kernel::clear_debug_lines();
        std::vector<UCHAR> b = blank_record(row.number);
        uint32_t status = send(row.number, b.data());
        if (row.lock) {
            EXPECT_FALSE(has_line(refusal("lock", row.number)));
        } else {
            EXPECT_EQ(status, status_of(-KPAV_EINVAL));
            EXPECT_TRUE(has_line(refusal("lock", row.number)));
        }
    }
    EXPECT_EQ(card_->lock_mode_count, 1);
}

TEST_F(ControlRequestsTest, BothListsApplyToAMinimalModeCardWithLockModeHeld) {
    ASSERT_EQ(lock_mode(1, 3), 0u);
    struct row {
        ULONG number;
        const char* refused_in;  // nullptr: passes both lists
    };
    const row rows[] = {
        {PAV_IOCTL_GET_ATTACH_INFO, "minimal"},  // in the lock-mode list only
        {PAV_IOCTL_DUMP_STATUS, "lock"},         // in the minimal-mode list only
        {PAV_IOCTL_FORMAT, "lock"},
        {PAV_IOCTL_W_PCI_CFG_READ, "lock"},      // and never reaches the shell's own request
        {PAV_IOCTL_KINFO, nullptr},
        {PAV_IOCTL_SET_BYTE_60, nullptr},        // passes, then no handler: not the card's
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.number);
        sim::kernel::clear_debug_lines();
        std::vector<UCHAR> b = blank_record(c.number);
        uint32_t status = send(c.number, b.data());
        if (c.refused_in != nullptr) {
            EXPECT_EQ(status, status_of(-KPAV_EINVAL));
            EXPECT_TRUE(has_line(refusal(c.refused_in, c.number)));
        } else {
            EXPECT_FALSE(has_line(refusal("lock", c.number)));
            EXPECT_FALSE(has_line(refusal("minimal", c.number)));
        }
    }
    // In minimal mode without the lock, the PCI read passes, is not the card's, and the shell
    // serves it.
    ASSERT_EQ(lock_mode(3, 0), 0u);
    record<40> pci;
    pci.set<ULONG>(4, 3);  // bus 3, offset 0, 16 bits, one register
    pci.set<ULONG>(24, 1);
    pci.set<ULONG>(28, 1);
    EXPECT_EQ(send(PAV_IOCTL_W_PCI_CFG_READ, pci), 0u);
    EXPECT_EQ(pci.get<ULONG>(32), 0x5EC7u);
    record<1> byte;
    EXPECT_EQ(send(PAV_IOCTL_SET_BYTE_60, byte), status_of(-KPAV_ENOTTY));
    EXPECT_TRUE(has_line("dov0: Unhandled ioctl: windows: 0x686183, linux: 0x40016860\n"));
}

TEST_F(ControlRequestsTest, LockModeOperations) {
    struct step {
        ULONG operation;
        ULONG owner;
        int result;
        LONG count_after;
        ULONG owner_after;
    };
    const step steps[] = {
        {2, 0, 0, 0, 0xFFFFFFFF},             // query: free
        {0, 0, -KPAV_EINVAL, 0, 0xFFFFFFFF},  // release of a lock not held: the count stays 0
        {1, 7, 0, 1, 7},                      // take
        {1, 8, -KPAV_EBUSY, 1, 7},            // a second take: busy, nothing changes
        {2, 0, -KPAV_EBUSY, 1, 7},            // query: held
        {0, 99, 0, 0, 0xFFFFFFFF},            // release by anybody
        {1, 5, 0, 1, 5},
        {3, 0, 0, 0, 0xFFFFFFFF},             // clear
        {4, 4, -KPAV_EINVAL, 0, 4},           // unknown: nothing written back
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.operation);
        ULONG owner = 0;
        EXPECT_EQ(lock_mode(s.operation, s.owner, &owner), status_of(s.result));
        EXPECT_EQ(card_->lock_mode_count, s.count_after);
        EXPECT_EQ(owner, s.owner_after);
    }
}

TEST_F(ControlRequestsTest, IdentityVersionAndDriverInformation) {
    record<4> channels;
    EXPECT_EQ(send(PAV_IOCTL_GET_CHANNEL_COUNT, channels), 0u);
    EXPECT_EQ(channels.get<ULONG>(0), 1u);
    record<8> level;
    EXPECT_EQ(send(PAV_IOCTL_GET_INTERFACE_LEVEL, level), 0u);
    EXPECT_EQ(level.get<ULONG64>(0), 125u);
    record<8> params;
    EXPECT_EQ(send(PAV_IOCTL_GET_GLOBAL_8, params), 0u);
    EXPECT_EQ(params.get<ULONG>(0), 55u);
    EXPECT_EQ(params.get<ULONG>(4), 55u * 81);

    // The version text and its NUL; the bytes after it stay as sent.
    record<1024> version;
    std::memset(version.bytes, 0xEE, sizeof version.bytes);
    EXPECT_EQ(send(PAV_IOCTL_GET_VERSION, version), 0u);
    std::string text((const char*)version.bytes);
    EXPECT_EQ(text.rfind("4.2.2.1144 Harnock@", 0), 0u) << text;
    EXPECT_EQ(text.size(), 31u);
    EXPECT_EQ(version.bytes[32], 0xEE);

    record<1072> info;
    std::memset(info.bytes, 0xEE, sizeof info.bytes);
    EXPECT_EQ(send(PAV_IOCTL_GET_DRIVER_INFO, info), 0u);
    EXPECT_EQ(info.get<ULONG>(0), 2u) << "minimal mode";
    EXPECT_EQ(info.get<ULONG>(4), 125u);
    EXPECT_EQ(info.get<ULONG>(12), 0u);
    EXPECT_EQ(info.get<ULONG>(20), 4u);
    EXPECT_EQ(info.get<ULONG>(24), 2u);
    EXPECT_EQ(info.get<ULONG>(28), 2u);
    EXPECT_EQ(info.get<ULONG>(32), 1144u);
    EXPECT_EQ(info.bytes[36], 0) << "no erase-block map";
    EXPECT_EQ(std::string((const char*)info.bytes + 48), text);
    EXPECT_EQ(info.bytes[1071], 0) << "zero-filled";

    record<88> ids;
    std::memset(ids.bytes, 0xEE, sizeof ids.bytes);
    EXPECT_EQ(send(PAV_IOCTL_GET_IDS, ids), 0u);
    EXPECT_EQ(ids.get<ULONG>(4), 2u);
    EXPECT_EQ(std::string(33, '\0'), std::string((const char*)ids.bytes + 8, 33)) << "nobody holds the card";
    EXPECT_EQ(std::string((const char*)ids.bytes + 41), "dov0");
    EXPECT_EQ(ids.get<ULONG>(80), 125u);
    EXPECT_EQ(ids.bytes[0], 0xEE);
}

TEST_F(ControlRequestsTest, DeviceStatusRecord) {
    record<40> status;
    std::memset(status.bytes, 0xEE, sizeof status.bytes);
    status.set<LONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_GET_STATUS, status), status_of(-KPAV_EINVAL));
    EXPECT_EQ(status.bytes[39], 0xEE) << "a positive request word leaves the record alone";

    status.set<LONG>(0, 0);
    EXPECT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
    EXPECT_EQ(status.get<ULONG>(4), 1u) << "detached: no store";
    EXPECT_EQ(status.get<LONG>(12), -1) << "no log reports progress";
    EXPECT_EQ(status.get<ULONG>(16), 0u);
    EXPECT_EQ(status.get<ULONG>(28), 0u) << "not claimed";
    BOOLEAN minimal = FALSE;
    EXPECT_EQ(status.get<ULONG>(32), translate_status_flags(card_, 0, &minimal));
    EXPECT_EQ(status.get<ULONG>(36), 1u);

    // A failed channel reports state 10 and its reason.
    ULONG state = card_->channel_state;
    card_->channel_state = 4;
    card_->fail_reason = 0x10000;
    EXPECT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
    EXPECT_EQ(status.get<ULONG>(4), 10u);
    EXPECT_EQ(status.get<ULONG>(8), 0x10000u);
    card_->channel_state = state;
    card_->fail_reason = 0;
}

TEST_F(ControlRequestsTest, ModuleParameters) {
    // The list: exactly 55 x 81 bytes of room, the names behind the 8-byte header.
    std::vector<UCHAR> list(8 + 4455, 0xEE);
    ULONG size = 4455;
    std::memcpy(list.data(), &size, 4);
    EXPECT_EQ(send(PAV_IOCTL_LIST_PARAMS, list.data()), 0u);
    EXPECT_EQ(std::memcmp(list.data(), &size, 4), 0) << "the header is not written back";
    std::vector<std::string> names;
    for (size_t at = 8; at < list.size() && list[at] != 0 && list[at] != 0xEE;) {
        names.emplace_back((const char*)list.data() + at);
        at += names.back().size() + 1;
    }
    EXPECT_EQ(names.size(), 55u);
    EXPECT_NE(std::find(names.begin(), names.end(), "AUTO_ATTACH"), names.end());
    size = 4454;
    std::memcpy(list.data(), &size, 4);
    EXPECT_EQ(send(PAV_IOCTL_LIST_PARAMS, list.data()), status_of(-KPAV_ENOMEM));

    // One parameter read, set within its range, refused out of it, and an unknown one.
    std::vector<UCHAR> get(8896, 0);
    std::strcpy((char*)get.data(), "AUTO_ATTACH");
    EXPECT_EQ(send(PAV_IOCTL_GET_PARAM, get.data()), 0u);
    EXPECT_EQ(std::string((const char*)get.data() + 81), "auto_attach");
    LONG before;
    std::memcpy(&before, get.data() + 4664, 4);
    std::vector<UCHAR> set(4320, 0);
    std::strcpy((char*)set.data(), "AUTO_ATTACH");
    LONG value = before == 0 ? 1 : 0;
    std::memcpy(set.data() + 88, &value, 4);
    EXPECT_EQ(send(PAV_IOCTL_SET_PARAM, set.data()), 0u);
    EXPECT_EQ(send(PAV_IOCTL_GET_PARAM, get.data()), 0u);
    LONG after;
    std::memcpy(&after, get.data() + 4664, 4);
    EXPECT_EQ(after, value);
    value = 1000000;
    std::memcpy(set.data() + 88, &value, 4);
    EXPECT_EQ(send(PAV_IOCTL_SET_PARAM, set.data()), status_of(-KPAV_EACCES));
    std::strcpy((char*)get.data(), "NO_SUCH_PARAMETER");
    EXPECT_EQ(send(PAV_IOCTL_GET_PARAM, get.data()), status_of(-KPAV_ENOTTY));
}

TEST_F(ControlRequestsTest, KinfoThroughTheControlDevice) {
    // Selector 2, the driver's tree: a look-up gives type, size and mode, a read the text.
    std::vector<UCHAR> q(280 + 64, 0);
    auto query = [&](const char* name, ULONG size, ULONG mode, ULONG selector) {
        std::fill(q.begin(), q.end(), 0);
        std::strcpy((char*)q.data(), name);
        std::memcpy(q.data() + 256, &size, 4);
        std::memcpy(q.data() + 264, &mode, 4);
        std::memcpy(q.data() + 268, &selector, 4);
        if (size != 0) {
            ULONG type = KINFO_TEXT;
            std::memcpy(q.data() + 260, &type, 4);
        }
        return send(PAV_IOCTL_KINFO, q.data());
    };
    auto word = [&](size_t offset) {
        ULONG v;
        std::memcpy(&v, q.data() + offset, 4);
        return v;
    };
    ASSERT_EQ(query("version", 0, 0, 2), 0u);
    EXPECT_EQ(word(260), (ULONG)KINFO_TEXT);
    EXPECT_EQ(word(264), 0444u);
    ULONG size = word(256);
    ASSERT_EQ(size, 32u);
    ASSERT_EQ(query("version", size, KINFO_READ, 2), 0u);
    EXPECT_EQ(std::string((const char*)q.data() + 280, size).rfind("4.2.2.1144 Harnock@", 0), 0u);

    EXPECT_EQ(query("version", 0, 0, 3), status_of(-KPAV_EINVAL)) << "no such selector";
    EXPECT_EQ(query("nothing", 0, 0, 2), status_of(-KPAV_ENOENT));
    EXPECT_EQ(query("version", 0, 0, 1), status_of(-KPAV_ENOENT)) << "a card without its directory";
    EXPECT_EQ(query("version", size, KINFO_WRITE, 2), status_of(-KPAV_EACCES)) << "read-only";
    std::memset(q.data(), 'a', 256);  // a name without its end
    EXPECT_EQ(send(PAV_IOCTL_KINFO, q.data()), status_of(-KPAV_EINVAL));

    // A data area the caller cannot give: the request fails as a faulted copy, nothing comes back.
    long page = sysconf(_SC_PAGESIZE);
    auto* pages = (UCHAR*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    UCHAR* at_end = pages + page - 280;  // the record fits; its data area would not
    std::memset(at_end, 0, 280);
    std::strcpy((char*)at_end, "version");
    ULONG words[3] = {size, KINFO_TEXT, KINFO_READ};
    std::memcpy(at_end + 256, words, sizeof words);
    ULONG two = 2;
    std::memcpy(at_end + 268, &two, 4);
    EXPECT_EQ(send(PAV_IOCTL_KINFO, at_end), status_of(-KPAV_EFAULT));
    EXPECT_EQ(std::memcmp(at_end + 256, words, sizeof words), 0);
    munmap(pages, 2 * page);
}

TEST_F(ControlRequestsRunningTest, CardKinfoWithItsChannelRunning) {
    ASSERT_FALSE(HasFatalFailure());
    std::vector<UCHAR> q(280 + 4096, 0);
    ULONG selector = 1;
    std::memcpy(q.data() + 268, &selector, 4);
    ASSERT_EQ(send(PAV_IOCTL_KINFO, q.data()), 0u) << "the card's directory";
    ULONG size, type = KINFO_DIR, mode = KINFO_READ;
    std::memcpy(&size, q.data() + 256, 4);
    ASSERT_GT(size, 0u);
    ASSERT_LE(size, 4096u);
    std::memcpy(q.data() + 260, &type, 4);
    std::memcpy(q.data() + 264, &mode, 4);
    ASSERT_EQ(send(PAV_IOCTL_KINFO, q.data()), 0u);
    std::string listing((const char*)q.data() + 280, size);
    EXPECT_NE(listing.find(std::string("nand_dev.bus_id\0", 16)), std::string::npos) << listing;
}

TEST_F(ControlRequestsRunningTest, CapabilityQuery) {
    ASSERT_FALSE(HasFatalFailure());
    std::vector<UCHAR> r(216 + 64, 0xEE);
    auto header = [&](ULONG count, ULONG size, ULONG version = 1) {
        std::fill(r.begin(), r.end(), 0);
        ULONG h[8] = {version, 0, count, size, 0, 0, 0, 0};
        std::memcpy(r.data(), h, sizeof h);
    };
    auto word = [&](size_t offset) {
        ULONG v;
        std::memcpy(&v, r.data() + offset, 4);
        return v;
    };
    header(0, 215);
    EXPECT_EQ(send(PAV_IOCTL_CAPABILITIES, r.data()), status_of(-KPAV_ENOMEM));
    EXPECT_EQ(word(16), 216u) << "the size the answer needs";
    EXPECT_EQ(word(32), 0u) << "only the header comes back";

    header(0, 216);
    ASSERT_EQ(send(PAV_IOCTL_CAPABILITIES, r.data()), 0u);
    EXPECT_EQ(word(8), 15u);
    const ULONG ids[15] = {1, 2, 3, 4, 5, 6, 7, 1001, 1002, 0, 1004, 0, 1006, 0, 1008};  // no data device
    const ULONG64 values[15] = {3, 0, 3, 3, 0, 3, 0, 256, 1, 0, 64, 0, 100, 0, 4194304};
    for (int i = 0; i < 15; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(word(32 + 4 * i), ids[i]);
        if (ids[i] != 0) {
            ULONG64 v;
            std::memcpy(&v, r.data() + 32 + 64 + 8 * i, 8);
            EXPECT_EQ(v, values[i]);
        }
    }
    EXPECT_EQ(r[216], 0) << "nothing written past the answer";

    header(2, 64);
    ULONG two[2] = {1001, 9};
    std::memcpy(r.data() + 32, two, sizeof two);
    ASSERT_EQ(send(PAV_IOCTL_CAPABILITIES, r.data()), 0u);
    EXPECT_EQ(word(32), 1001u);
    EXPECT_EQ(word(36), 0u) << "an id without an answer";

    // The largest list of ids a query may carry is taken; one more is refused.
    {
        std::vector<UCHAR> big(capability_record_bytes(CAPABILITY_MAX_COUNT + 1), 0);
        for (ULONG count : {CAPABILITY_MAX_COUNT, CAPABILITY_MAX_COUNT + 1}) {
            SCOPED_TRACE(count);
            std::fill(big.begin(), big.end(), 0);
            ULONG h[8] = {1, 0, count, (ULONG)big.size(), 0, 0, 0, 0};
            std::memcpy(big.data(), h, sizeof h);
            ULONG first = 1001;
            std::memcpy(big.data() + 32, &first, 4);
            EXPECT_EQ(send(PAV_IOCTL_CAPABILITIES, big.data()),
                      count == CAPABILITY_MAX_COUNT ? 0u : status_of(-KPAV_EINVAL));
            ULONG64 value = 0;
            std::memcpy(&value, big.data() + 32 + 4 * count, 8);
            EXPECT_EQ(value, count == CAPABILITY_MAX_COUNT ? 256u : 0u) << "the first id's answer";
        }
    }

    header(0, 216, 2);
    EXPECT_EQ(send(PAV_IOCTL_CAPABILITIES, r.data()), status_of(-KPAV_EINVAL)) << "version";
    header(0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(send(PAV_IOCTL_CAPABILITIES, r.data()), status_of(-KPAV_EINVAL)) << "a count beyond any answer";
}

TEST_F(ControlRequestsTest, PciLocationCapabilitiesAndConfigurationSpace) {
    record<24> location;
    EXPECT_EQ(send(PAV_IOCTL_GET_PCI_LOCATION, location), 0u);
    EXPECT_EQ(location.bytes[0], 3);
    EXPECT_EQ(location.bytes[1], 0);
    EXPECT_EQ(location.bytes[2], 0);
    EXPECT_EQ(location.get<ULONG>(4), 0x5EC7u);
    EXPECT_EQ(location.get<ULONG>(8), 0x0301u);
    EXPECT_EQ(location.get<ULONG>(16), 0x03015EC7u);

    record<104> caps;
    EXPECT_EQ(send(PAV_IOCTL_GET_PCIE_CAPS, caps), 0u);
    EXPECT_EQ(caps.bytes[0], 3);
    EXPECT_NE(caps.get<ULONG>(24 + 4), 0u) << "the maximum link speed";
    record<48> link;
    EXPECT_EQ(send(PAV_IOCTL_GET_PCIE_LINK, link), 0u);
    EXPECT_EQ(link.bytes[0], 3);
    card_->bus_present = FALSE;
    EXPECT_EQ(send(PAV_IOCTL_GET_PCIE_LINK, link), status_of(-KPAV_ENOTTY));
    EXPECT_EQ(send(PAV_IOCTL_GET_PCIE_CAPS, caps), status_of(-KPAV_ENOTTY));
    card_->bus_present = TRUE;

    struct row {
        const char* what;
        ULONG number;
        ULONG offset, width, status, value;
        int result;
        ULONG status_after, value_after;
        ULONG bus_requests;  // configuration requests the driver sends down (0: it refuses itself)
    };
    const row rows[] = {
        {"vendor id, 16 bits", PAV_IOCTL_PCI_CONFIG_READ, 0, 1, 1, 0, 0, 1, 0x5EC7, 1},
        {"device id, 8 bits", PAV_IOCTL_PCI_CONFIG_READ, 2, 0, 1, 0, 0, 1, 0x01, 1},
        {"status not 1 on entry", PAV_IOCTL_PCI_CONFIG_READ, 0, 1, 0, 7, -KPAV_EINVAL, 0, 7, 0},
        {"no such width", PAV_IOCTL_PCI_CONFIG_READ, 0, 3, 1, 7, -KPAV_EINVAL, 0, 7, 0},
        {"past the space", PAV_IOCTL_PCI_CONFIG_READ, 4096, 0, 1, 7, -KPAV_EINVAL, 0, 7, 0},
        {"running past its end", PAV_IOCTL_PCI_CONFIG_READ, 4094, 2, 1, 7, -KPAV_EINVAL, 0, 7, 0},
        {"the last double word", PAV_IOCTL_PCI_CONFIG_READ, 4092, 2, 1, 7, 0, 1, 0, 1},
        {"a word over the end", PAV_IOCTL_PCI_CONFIG_WRITE, 4095, 1, 1, 7, -KPAV_EINVAL, 0, 7, 0},
        {"interrupt line, 8 bits", PAV_IOCTL_PCI_CONFIG_WRITE, 0x3C, 0, 1, 0x0B, 0, 1, 0x0B, 1},
        {"the byte value 0", PAV_IOCTL_PCI_CONFIG_WRITE, 0x3C, 0, 1, 0x100, -KPAV_EINVAL, 0, 0x100, 0},
        {"the word value 0 is written", PAV_IOCTL_PCI_CONFIG_WRITE, 0x3C, 1, 1, 0, 0, 1, 0, 1},
        {"reads back", PAV_IOCTL_PCI_CONFIG_READ, 0x3C, 0, 1, 0xFF, 0, 1, 0, 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        record<40> r;
        r.set<ULONG>(16, c.offset);
        r.set<ULONG>(20, c.width);
        r.set<ULONG>(24, c.status);
        r.set<ULONG>(32, c.value);
        const ULONG served = sim::kernel::pci_requests_served();
        EXPECT_EQ(send(c.number, r), status_of(c.result));
        EXPECT_EQ(r.get<ULONG>(24), c.status_after);
        EXPECT_EQ(r.get<ULONG>(32), c.value_after);
        EXPECT_EQ(sim::kernel::pci_requests_served() - served, c.bus_requests);
    }
}

TEST_F(ControlRequestsTest, BeaconOnQueryOff) {
    struct step {
        ULONG request;
        ULONG answer;
    };
    const step steps[] = {{1, 1}, {2, 1}, {0, 0}, {2, 0}};
    for (const step& s : steps) {
        record<8> r;
        r.set<ULONG>(0, s.request);
        EXPECT_EQ(send(PAV_IOCTL_OPEN_OP, r), 0u);
        if (s.request == 2) {
            EXPECT_EQ(r.get<ULONG>(0), s.answer);
        }
    }
}

// A blank card keeps no store (no data device, data log or partitions): the requests that read
// them answer as the card without them (the partitions' -19, the data device's -22). Its NV data
// record is made fresh at its start, so the NV data's requests answer from that record, and a
// format that needs a record found on the media is refused. The erase-block map's requests reach
// the map the card's erase-block information keeps.
TEST_F(ControlRequestsRunningTest, StoreFacingRequestsWithoutAStore) {
    ASSERT_FALSE(HasFatalFailure());
    struct row {
        const char* what;
        ULONG number;
        int result;
    };
    const row rows[] = {
        {"odometer: a fresh record", PAV_IOCTL_GET_ODOMETER_DATA, 0},
        {"UUID", PAV_IOCTL_GET_UUID, 0},
        {"format information", PAV_IOCTL_GET_FORMAT_INFO, 0},
        {"NV format bytes", PAV_IOCTL_GET_8_73, 0},
        {"log status", PAV_IOCTL_LOG_QUERY, -1},
        {"usable capacity", PAV_IOCTL_SET_ATTACH_STATE, 0},
        {"write-mode summary: no data device", PAV_IOCTL_GET_40_28, -KPAV_EINVAL},
        {"writes allowed: no data device", PAV_IOCTL_GET_STATUS_4, -KPAV_EINVAL},
        {"attach: a blank card", PAV_IOCTL_ATTACH, -KPAV_EINVAL},
        {"format: NV data asked for", PAV_IOCTL_FORMAT, -KPAV_EINVAL},
        {"detach: nothing attached", PAV_IOCTL_DETACH, -KPAV_EINVAL},
        {"reduced write", PAV_IOCTL_SET_REDUCED_WRITE, -KPAV_EINVAL},
        {"MEL rebuild", PAV_IOCTL_MEL_FLUSH, 0},
        {"MEL discard", PAV_IOCTL_MEL_RESET_MARKERS, 0},
        {"MEL entries: the buffer too small for the reply", PAV_IOCTL_MEL_INFO, -KPAV_ENOSPC},
        {"MEL user event: an event the map refuses", PAV_IOCTL_MEL_USER_EVENT, -KPAV_EINVAL},
        {"partition create", PAV_IOCTL_PART_E8, -KPAV_ENODEV},
        {"partition lookup", PAV_IOCTL_PART_EB, -KPAV_ENODEV},
        {"partition delete", PAV_IOCTL_PART_E9, -KPAV_ENODEV},
        {"partition wipe", PAV_IOCTL_PART_BLOCK_OP, -KPAV_ENODEV},
        {"partition pass-through", PAV_IOCTL_PART_EA, -KPAV_EINVAL},
        {"partition usage pass-through", PAV_IOCTL_PART_ED, -KPAV_EINVAL},
        {"block-device pass-through", PAV_IOCTL_BDEV_PASS, -KPAV_EINVAL},
        {"refused 13", PAV_IOCTL_UNSUPPORTED_13, -KPAV_ENOTTY},
        {"refused 87", PAV_IOCTL_UNSUPPORTED_87, -KPAV_ENOTTY},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> b(std::max<ULONG>(pav_ioctl_size(c.number), 8), 0xEE);
        EXPECT_EQ(send(c.number, b.data()), status_of(c.result));
    }
    EXPECT_TRUE(has_line("dov0: Invalid ioctl request. Velkor is not attached 40206865.\n"));
    EXPECT_TRUE(has_line("dov0: pav-blk not attached\n"));
    EXPECT_TRUE(has_line("paverr Corvane driver: 18436 Unable to attach. Please run pav-format.\n"));
    EXPECT_TRUE(has_line("dov0: Missing NV data.\n"));
    // The fresh record's identity: its origin and first-use times, both the start's.
    record<16> uuid;
    std::memset(uuid.bytes, 0xEE, 16);
    send(PAV_IOCTL_GET_UUID, uuid);
    EXPECT_NE(uuid.get<ULONG64>(0), 0u);
    EXPECT_EQ(uuid.get<ULONG64>(8), uuid.get<ULONG64>(0));
    record<64> odometer;
    EXPECT_EQ(send(PAV_IOCTL_GET_ODOMETER_DATA, odometer), 0u);
    EXPECT_EQ(odometer.get<ULONG64>(0), uuid.get<ULONG64>(0)) << "origin";
    EXPECT_EQ(odometer.get<ULONG64>(24), 0u) << "logical bytes written";
}

TEST_F(ControlRequestsRunningTest, CapacityAttachInformationCountersAndChannel) {
    ASSERT_FALSE(HasFatalFailure());
    record<48> capacity;
    EXPECT_EQ(send(PAV_IOCTL_GET_CAPACITY, capacity), 0u);
    // Rated as the card was fitted: four fifths of the data of 6 of its 16 blocks (512 rows of one
    // bank, 2 planes and 7 data pads of 16 KiB pages).
    EXPECT_EQ(capacity.get<ULONG64>(32), 6ull * 512 * 1 * 2 * 7 * 16384 / 5 * 4 / 1000000 * 1000000) << "rated";
    EXPECT_EQ(capacity.get<ULONG64>(16), 1600000000000ull) << "the larger of rated and maximum";
    EXPECT_EQ(capacity.get<ULONG64>(24), 1ull << 48);
    EXPECT_EQ(capacity.get<ULONG64>(40), 0u);

    record<80> attach;
    std::memset(attach.bytes, 0xEE, sizeof attach.bytes);
    EXPECT_EQ(send(PAV_IOCTL_GET_ATTACH_INFO, attach), 0u);
    ULONG ebs = card_->nand->geometry.eb_count;
    ASSERT_GT(ebs, 1u);
    EXPECT_EQ(attach.get<ULONG64>(0), 0u);
    EXPECT_EQ(attach.bytes[8], 0) << "nobody holds the card";
    EXPECT_EQ(attach.get<ULONG>(40), ebs);
    EXPECT_EQ(attach.get<ULONG>(44), 1u);
    EXPECT_EQ(attach.get<ULONG>(48), ebs - 1);
    EXPECT_EQ(attach.get<ULONG>(52), ebs - 1);
    EXPECT_EQ(attach.get<ULONG>(56), 1u);
    EXPECT_EQ(attach.get<ULONG>(76), 0u);

    record<112> counters;
    std::memset(counters.bytes, 0xEE, sizeof counters.bytes);
    EXPECT_EQ(send(PAV_IOCTL_GET_COUNTERS, counters), 0u);
    EXPECT_EQ(counters.get<ULONG64>(8), 0u) << "no data log";
    EXPECT_EQ(counters.get<ULONG64>(88), (ULONG64)card_->nand->memory.high_bytes);

    record<8> channel;
    channel.set<ULONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_CHANNEL_QUERY, channel), status_of(-KPAV_EINVAL));
    EXPECT_TRUE(has_line("dov0: Channel number too high.\n"));
    channel.set<ULONG>(0, 0);
    channel.set<ULONG>(4, 7);
    EXPECT_EQ(send(PAV_IOCTL_CHANNEL_QUERY, channel), 0u);
    EXPECT_EQ(channel.get<ULONG>(4), 0u) << "no erase-block map";
}

// A blank card has no erase-block map: the map's write hold holds its writes (still none on the
// media) and, released, writes it in full; then a format runs, and the status request follows it
// (the attach state, the format's progress) to its end (its marker, id and result in the three
// attach words).
TEST_F(ControlRequestsRunningTest, TheWriteHoldWritesABlankCardsMapAndTheStatusFollowsAFormat) {
    ASSERT_FALSE(HasFatalFailure());
    auto has_map = [&] {
        record<8> channel;
        EXPECT_EQ(send(PAV_IOCTL_CHANNEL_QUERY, channel), 0u);
        return channel.get<ULONG>(4) == 1;
    };
    record<4> hold;
    hold.set<ULONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_SET_FLAG_4, hold), 0u);
    EXPECT_FALSE(has_map());
    record<56> format;
    format.set<ULONG>(0, 512);
    format.set<ULONG>(4, 1);
    format.set<ULONG64>(8, 20000);
    format.bytes[33] = 1;
    for (int i = 0; i < 16; i++) {
        format.bytes[16 + i] = (UCHAR)(0x40 + i);  // the volume identity
    }
    EXPECT_EQ(send(PAV_IOCTL_FORMAT, format), status_of(-KPAV_EAGAIN)) << "no map yet";
    hold.set<ULONG>(0, 0);
    EXPECT_EQ(send(PAV_IOCTL_SET_FLAG_4, hold), 0u);
    EXPECT_TRUE(has_map());

    ASSERT_EQ(send(PAV_IOCTL_FORMAT, format), 0u);
    const ULONG id = format.get<ULONG>(52);
    EXPECT_NE(id, 0u);
    std::set<ULONG> states;
    LONG last_progress = -1;
    record<40> status;
    for (int i = 0; i < 60000; i++) {
        std::memset(status.bytes, 0, sizeof status.bytes);
        ASSERT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
        states.insert(status.get<ULONG>(4));
        LONG progress = status.get<LONG>(12);
        if (progress >= 0) {
            EXPECT_GE(progress, last_progress);
            EXPECT_LE(progress, 100);
            last_progress = progress;
        }
        if (status.get<ULONG>(4) == 1 && status.get<ULONG>(20) == id) break;
        usleep(1000);
    }
    EXPECT_EQ(status.get<ULONG>(4), 1u) << "given back";
    EXPECT_EQ(status.get<LONG>(12), -1) << "no owner, no progress";
    EXPECT_EQ(status.get<ULONG>(16), 0xF0A3A73Au);
    EXPECT_EQ(status.get<ULONG>(20), id);
    EXPECT_EQ(status.get<ULONG>(24), 0u) << "the format's result";
    EXPECT_TRUE(states.count(6) == 1 || states.count(2) == 1) << "the format was seen owning the card";
    EXPECT_TRUE(has_line("dov0: Corvane format complete.\n"));
    // The map written and read back, the card that could not read it at its start attaches.
    record<4> flags;
    flags.set<ULONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_ATTACH, flags), 0u);
    std::memset(status.bytes, 0, sizeof status.bytes);
    ASSERT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
    EXPECT_EQ(status.get<ULONG>(4), 6u) << "attached";
    // Attached and claimed: the device information carries the data log's identity.
    record<904> info;
    ASSERT_EQ(send(PAV_IOCTL_GET_DEVICE_INFO, info), 0u);
    ASSERT_NE(card_->attached, nullptr);
    EXPECT_EQ(std::memcmp(info.bytes + 552, card_->attached->log.format.volume_id, 16), 0);
    EXPECT_EQ(info.bytes[552], 0x40);
    EXPECT_EQ(info.bytes[567], 0x4F);
    flags.set<ULONG>(0, 0);
    EXPECT_EQ(send(PAV_IOCTL_DETACH, flags), 0u);
}

namespace {

// The Board section of the MID the card's management processor keeps for the controller (node
// {1, 1}, key 0): its head, items and check.
std::vector<UCHAR> board_section(sim::card::ControllerBar& bar) {
    std::vector<uint8_t> mid = bar.pmp_kv({1, 1}, 0);
    for (size_t at = 0; at + 4 <= mid.size() && mid[at] == 2;) {
        size_t length = mid[at + 2] | mid[at + 3] << 8;
        if (mid[at + 1] == 2) {
            return std::vector<UCHAR>(mid.begin() + at, mid.begin() + at + length + 4);
        }
        at += length + 4;
    }
    return {};
}

}  // namespace

// The device information record names the card: its number, both serial numbers, its display
// name and controller kind; the data log's identity only while the store holds the card; the
// controller's Board section as the card keeps it, and the controller's flag bytes from its
// capability word (the microcode drives the bus; none of the controller's own flags).
TEST_F(ControlRequestsRunningTest, DeviceInformationNamesTheCard) {
    ASSERT_FALSE(HasFatalFailure());
    record<904> info;
    std::memset(info.bytes, 0xEE, sizeof info.bytes);
    ASSERT_EQ(send(PAV_IOCTL_GET_DEVICE_INFO, info), 0u);
    auto text = [&](size_t offset) { return std::string((const char*)info.bytes + offset); };
    EXPECT_EQ(info.get<ULONG>(0), 0u) << "the record is built zeroed";
    EXPECT_EQ(text(4), "dov0");
    EXPECT_EQ(text(37), "BD0987654321");
    EXPECT_EQ(text(166), "AD1234567890");
    EXPECT_EQ(info.bytes[295], card_->generation == 2 || card_->generation == 5 ? 2 : 3);
    EXPECT_EQ(text(296), std::string(card_->display_name));
    EXPECT_NE(text(296).find("Velkor"), std::string::npos);
    for (size_t i = 552; i < 568; i++) {
        ASSERT_EQ(info.bytes[i], 0) << "no data log: no identity, at " << i;
    }
    std::vector<UCHAR> board = board_section(m_.bar(0));
    ASSERT_GT(board.size(), 8u);
    EXPECT_EQ(std::vector<UCHAR>(info.bytes + 568, info.bytes + 568 + board.size()), board);
    for (size_t i = 568 + board.size(); i < 888; i++) {
        ASSERT_EQ(info.bytes[i], 0) << "past the section, at " << i;
    }
    EXPECT_EQ(info.bytes[888], 1) << "the microcode drives the NAND bus";
    EXPECT_EQ(info.bytes[889], 0);
    EXPECT_EQ(info.bytes[896], 1);
    EXPECT_EQ(info.bytes[897], 0);
    EXPECT_EQ(info.bytes[898], 1);
    EXPECT_EQ(info.bytes[903], 0);
}

// In minimal mode the record leaves the controller flag bytes at zero; the board data is the
// card's all the same.
TEST_F(ControlRequestsTest, DeviceInformationInMinimalMode) {
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(card_->minimal_mode_reasons & PAV_MINIMAL, 0u);
    record<904> info;
    std::memset(info.bytes, 0xEE, sizeof info.bytes);
    ASSERT_EQ(send(PAV_IOCTL_GET_DEVICE_INFO, info), 0u);
    std::vector<UCHAR> board = board_section(m_.bar(0));
    ASSERT_GT(board.size(), 8u);
    EXPECT_EQ(std::vector<UCHAR>(info.bytes + 568, info.bytes + 568 + board.size()), board);
    EXPECT_EQ(info.bytes[888], 0);
    EXPECT_EQ(info.bytes[889], 0);
}

// A controller whose capability word carries its own flags (bits 0 and 21): the second flag byte
// has them (bits 0 and 2).
class ControlRequestsControllerFlagsTest : public ControlRequestsRunningTest {
  protected:
    sim::machine::card_options card_options() const override {
        sim::machine::card_options card = ControlRequestsRunningTest::card_options();
        card.adjust = [](sim::card::CardConfig& c, sim::card::ControllerConfig&) {
            c.controller.capability_bits |= 1u | 1u << 21;
        };
        return card;
    }
};

TEST_F(ControlRequestsControllerFlagsTest, TheSecondFlagByteHoldsTheControllersOwnFlags) {
    ASSERT_FALSE(HasFatalFailure());
    record<904> info;
    ASSERT_EQ(send(PAV_IOCTL_GET_DEVICE_INFO, info), 0u);
    EXPECT_EQ(info.bytes[888], 1);
    EXPECT_EQ(info.bytes[889], 5);
}

// Every number the device-level dispatcher owns answers on a running card: none is left to the
// shell as not the card's.
TEST_F(ControlRequestsRunningTest, EveryDeviceLevelNumberAnswers) {
    ASSERT_FALSE(HasFatalFailure());
    for (const code_row& row : code_table) {
        if (std::string(row.served_by) != "device" || row.number == PAV_IOCTL_UNSUPPORTED_8F ||
            row.number == PAV_IOCTL_REINIT_CONTROLLER) {
            continue;
        }
        SCOPED_TRACE(row.name);
        std::vector<UCHAR> b = blank_record(row.number);
        EXPECT_NE(send(row.number, b.data()), status_of(-KPAV_ENOTTY));
    }
    std::vector<UCHAR> b = blank_record(PAV_IOCTL_UNSUPPORTED_8F);
    EXPECT_EQ(send(PAV_IOCTL_UNSUPPORTED_8F, b.data()), status_of(-KPAV_ENOTTY));
}

// A running card whose management processors have versions of their own (adapter 3.4.5.6 boot
// 7.8.9.10, controller 11.12.13.14 boot 15.16.17.18) and a NAND sensor of its own (61.2 C): what
// the device-level requests answer is told apart from what another node holds.
class ControlRequestsKnownCardTest : public ControlRequestsRunningTest {
  protected:
    sim::machine::card_options card_options() const override {
        sim::machine::card_options card = ControlRequestsRunningTest::card_options();
        card.adjust = [](sim::card::CardConfig&, sim::card::ControllerConfig& controller) {
            sim::card::PmpNodeConfig* adapter = controller.pmp.node({1});
            sim::card::PmpNodeConfig* board = controller.pmp.node({1, 1});
            adapter->app_version = {3, 4, 5, 6};
            adapter->boot_version = {7, 8, 9, 10};
            board->app_version = {11, 12, 13, 14};
            board->boot_version = {15, 16, 17, 18};
            board->set_a[2].value = 612;
            // The product's maximum power: 25 W (Product tag 14).
            sim::card::Mid mid = sim::card::Mid::parse(adapter->kv[0]);
            mid.find(sim::card::mid_product)->set(sim::card::MidItem::number(14, 25000));
            adapter->kv[0] = mid.bytes();
        };
        return card;
    }
};

// The device-level requests that read what the card holds, each against it: 16 zero bytes; the
// command-timeout registers; the power monitor's power; the sensor list; the hops' descriptors;
// the NAND interface mode bytes; the factory version words, from the registers or from the
// factory record.
TEST_F(ControlRequestsKnownCardTest, DeviceLevelAnswersAreWhatTheCardHolds) {
    ASSERT_FALSE(HasFatalFailure());
    sim::card::ControllerBar& bar = m_.bar(0);

    record<16> zero;
    std::memset(zero.bytes, 0xEE, sizeof zero.bytes);
    ASSERT_EQ(send(PAV_IOCTL_GET_ZERO_16, zero), 0u);
    EXPECT_EQ(std::vector<UCHAR>(zero.bytes, zero.bytes + 16), std::vector<UCHAR>(16, 0));

    // The command-timeout control: 0x6000000A (the environment interrupt's mask bit as it was),
    // then -6, or -8 with the module parameter set.
    struct timeout_case {
        LONG parameter;
        ULONG value;
    };
    const LONG saved = use_command_timeouts;
    for (const timeout_case& c : {timeout_case{0, (ULONG)-6}, timeout_case{1, (ULONG)-8}}) {
        SCOPED_TRACE(c.parameter);
        use_command_timeouts = c.parameter;
        record<4> ignored;
        ignored.set<ULONG>(0, 0x12345678);
        ASSERT_EQ(send(PAV_IOCTL_SET_CMD_TIMEOUTS, ignored), 0u);
        EXPECT_EQ(m_.card(0).peek(0x8000 + 0x2004) & ~ENV_INTR_MASK, 0x6000000Au & ~ENV_INTR_MASK);
        EXPECT_EQ(m_.card(0).peek(0x8000 + 0x2008), c.value);
    }
    use_command_timeouts = saved;

    // The power monitor (the adapter) at 20 W on its 12.1 V supply: its current, 20000 x 1000 /
    // 12100 mA, is what it reports, and the power reading is that current on that supply.
    bar.inject("pmp_power", "node=[1] mw=20000");
    const ULONG power = 20000 * 1000 / 12100 * 12100 / 1000;
    record<16> field;
    ASSERT_TRUE(eventually([&] {
        std::memset(field.bytes, 0xEE, sizeof field.bytes);
        return send(PAV_IOCTL_GET_SENSOR_FIELD, field) == 0 && field.get<ULONG>(4) == power;
    }));
    EXPECT_EQ(field.get<ULONG>(0), 0u);
    EXPECT_EQ(field.get<ULONG64>(8), 0u);

    // The sensor list: every temperature (set A) of the card's targets, the adapter's first.
    std::vector<std::array<ULONG, 3>> expected;
    ULONG target = 0;
    for (const std::vector<uint8_t>& node : {std::vector<uint8_t>{1}, std::vector<uint8_t>{1, 1}}) {
        const sim::card::PmpNodeConfig* config = nullptr;
        for (const sim::card::PmpNodeConfig& n : bar.config().pmp.nodes) {
            config = n.address == node ? &n : config;
        }
        ASSERT_NE(config, nullptr);
        for (ULONG i = 0; i < config->set_a.size(); i++) {
            expected.push_back({target, i, config->set_a[i].value});
        }
        target++;
    }
    record<520> sensors;
    std::memset(sensors.bytes, 0xEE, sizeof sensors.bytes);
    ASSERT_EQ(send(PAV_IOCTL_READ_SENSORS, sensors), 0u);
    ASSERT_EQ(sensors.get<ULONG64>(0), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        const UCHAR* e = sensors.bytes + 8 + 8 * i;
        EXPECT_EQ(e[0], expected[i][0]);
        EXPECT_EQ(e[1], expected[i][1]);
        EXPECT_EQ(e[2], 0);
        EXPECT_EQ(e[3], 0);
        EXPECT_EQ(sensors.get<ULONG>(8 + 8 * i + 4), expected[i][2]);
    }
    EXPECT_EQ(sensors.bytes[8 + 8 * expected.size()], 0) << "the rest is zeroed";

    // The hops of the card's address {1, 1, 2} but the last: the controller (kind 0) at 0 and
    // 2-9, the adapter (kind 2) at 1 and 10-17, each its application and boot versions.
    record<24> hops;
    std::memset(hops.bytes, 0xEE, sizeof hops.bytes);
    ASSERT_EQ(send(PAV_IOCTL_DEV_24_92, hops), 0u);
    const std::vector<UCHAR> hop_bytes = {1,  1,  11, 12, 13, 14, 15, 16, 17, 18, 3, 4,
                                          5,  6,  7,  8,  9,  10, 0,  0,  0,  0,  0, 0};
    EXPECT_EQ(std::vector<UCHAR>(hops.bytes, hops.bytes + 24), hop_bytes);

    // The interface mode bytes: the card's part (an NV-DDR part, kind 2) first; each u32 is its
    // byte with 3 as 2, each code byte after 0x32 the byte's code.
    record<24> modes;
    std::memset(modes.bytes, 0xEE, sizeof modes.bytes);
    ASSERT_EQ(send(PAV_IOCTL_DEV_24_2C, modes), 0u);
    EXPECT_EQ(modes.get<ULONG>(0), 2u);
    const UCHAR codes[4] = {0, 0xFF, 0x60, 0x20};
    for (ULONG i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        UCHAR mode = card_->nand->iface.sets[i - 1].kind;
        EXPECT_EQ(modes.get<ULONG>(4 * i), mode == 3 ? 2u : mode);
        EXPECT_EQ(modes.bytes[16 + 2 * (i - 1)], 0x32);
        EXPECT_EQ(modes.bytes[17 + 2 * (i - 1)], mode < 4 ? codes[mode] : 0);
    }
    EXPECT_EQ(modes.get<USHORT>(22), 0xEEEE) << "bytes 22 and 23 are left as sent";

    // The factory version words: from the registers while the version source is not 1 (as the
    // card holds them), from the factory record with it (and a count of at least 3).
    const auto& v = bar.config().factory.values;
    const ULONG packed = (v[0] & 0x3FF) << 20 | (v[1] & 0x3FF) << 10 | (v[2] & 0x3FF);
    struct factory_case {
        const char* what;
        ULONG source;
        ULONG count;
        int result;
        ULONG version;
        ULONG build;
    };
    const ULONG stored = bar.peek(0x1258);
    const bool usable = stored == 0xCAFECAFE || (LONG)stored >= 0;
    const factory_case factory[] = {
        {"registers", 0, 3, 0, usable ? stored : 0, usable ? bar.peek(0x1268) : 0},
        {"the record, count 2", 1, 2, -KPAV_EINVAL, 0, 0},
        {"the record", 1, 3, 0, packed, v[7]},
    };
    for (const factory_case& c : factory) {
        SCOPED_TRACE(c.what);
        bar.poke(0x125C, c.source);
        record<16> r;
        r.set<ULONG>(4, c.count);
        ASSERT_EQ(send(PAV_IOCTL_GET_FACTORY_INFO, r), status_of(c.result));
        if (c.result == 0) {
            EXPECT_EQ(r.get<ULONG>(0), c.version);
            EXPECT_EQ(r.get<ULONG>(12), c.build);
            EXPECT_EQ(r.get<ULONG>(4), c.count);
        }
    }
    bar.poke(0x125C, 0);
}

// The management processor's requests reach the card's nodes: a key/value read is the node's
// value; a target-table query is the node's record, another query the node's answer; a command
// reaches the node (an indicator set); a write erases the key; the firmware version words are
// the factory record's, stored in the version registers.
TEST_F(ControlRequestsKnownCardTest, ManagementProcessorRequestsReachTheCardsNodes) {
    ASSERT_FALSE(HasFatalFailure());
    sim::card::ControllerBar& bar = m_.bar(0);
    const std::vector<uint8_t> mid = bar.pmp_kv({1, 1}, 0);
    ASSERT_EQ(mid.size(), 1024u);
    auto address = [](UCHAR* at) {
        at[0] = 2;
        at[1] = 1;
        at[2] = 1;
    };

    record<1056> kv;
    address(kv.bytes);
    kv.bytes[9] = 0;                   // key
    kv.set<ULONG>(12, 1);              // a key/value entry
    ASSERT_EQ(send(PAV_IOCTL_PMP_KV_READ, kv), 0u);
    EXPECT_EQ(kv.get<USHORT>(24), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(kv.bytes + 32, kv.bytes + 32 + 1024), mid);

    sim::card::PmpConfig network = bar.config().pmp;
    const std::vector<uint8_t> target = network.node({1, 1})->record();
    ASSERT_EQ(target.size(), 39u);
    record<96> table;
    table.bytes[0] = 1;
    address(table.bytes + 12);
    ASSERT_EQ(send(PAV_IOCTL_PMP_QUERY_96, table), 0u);
    EXPECT_EQ(std::vector<uint8_t>(table.bytes + 24, table.bytes + 56), std::vector<uint8_t>(target.begin(), target.begin() + 32));
    EXPECT_EQ(std::vector<uint8_t>(table.bytes + 56, table.bytes + 63), std::vector<uint8_t>(target.begin() + 32, target.end()));

    record<96> query;
    query.bytes[0] = 7;  // key/value: key 0 from offset 0
    query.bytes[1] = 64;
    address(query.bytes + 12);
    ASSERT_EQ(send(PAV_IOCTL_PMP_QUERY_96, query), 0u);
    EXPECT_EQ(query.bytes[1], 64);
    EXPECT_EQ(std::vector<uint8_t>(query.bytes + 24, query.bytes + 88), std::vector<uint8_t>(mid.begin(), mid.begin() + 64));

    record<96> command;
    command.bytes[0] = 10;  // indicator 4 := 3
    command.bytes[1] = 1;
    command.set<ULONG>(8, 4);
    command.bytes[24] = 3;
    address(command.bytes + 12);
    command.bytes[12] = 1;  // the adapter, {1}
    ASSERT_EQ(send(PAV_IOCTL_PMP_COMMAND_96, command), 0u);
    EXPECT_EQ(bar.pmp_indicators({1})[4].setting, 3);

    ASSERT_NE(bar.pmp_kv({1, 1}, 1), std::vector<uint8_t>(1024, 0xFF)) << "the unit's record is there";
    record<1056> erase;
    address(erase.bytes);
    erase.bytes[9] = 1;
    erase.set<ULONG>(12, 1);
    ASSERT_EQ(send(PAV_IOCTL_PMP_WRITE, erase), 0u);
    EXPECT_EQ(bar.pmp_kv({1, 1}, 1), std::vector<uint8_t>(1024, 0xFF)) << "erased";

    // The controller keeps its versions in card memory (kind 7): the factory record's version,
    // stored with bit 31 in 0x1258, and its build in 0x1268.
    const auto& v = bar.config().factory.values;
    const ULONG packed = (v[0] & 0x3FF) << 20 | (v[1] & 0x3FF) << 10 | (v[2] & 0x3FF);
    record<24> words;
    words.set<ULONG>(20, 3);
    ASSERT_EQ(send(PAV_IOCTL_READ_CMEM_24, words), 0u);
    EXPECT_EQ(words.get<ULONG>(0), packed | 0x80000000u);
    EXPECT_EQ(words.get<ULONG>(4), v[7]);
    EXPECT_EQ(bar.peek(0x1258), packed | 0x80000000u);
    EXPECT_EQ(bar.peek(0x1268), v[7]);
}

// A power limit is kept within the product's maximum: set above it, it is the maximum.
TEST_F(ControlRequestsKnownCardTest, APowerLimitAboveTheProductMaximumIsCapped) {
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(card_->product_max_throttle_mw, 25000u);
    struct limit_case {
        USHORT value;
        USHORT kept;
    };
    for (const limit_case& c : {limit_case{20000, 20000}, limit_case{25000, 25000}, limit_case{25001, 25000},
                                limit_case{65000, 25000}}) {
        SCOPED_TRACE(c.value);
        record<25> r;
        r.set<ULONG>(0, 0x10);
        r.set<USHORT>(22, c.value);
        ASSERT_EQ(send(PAV_IOCTL_SET_ALERTS, r), 0u);
        EXPECT_EQ(r.get<USHORT>(22), c.kept) << "read back";
        EXPECT_EQ(card_->power_limit_mw, (LONG)c.kept);
    }
}

// The controller's re-initialisation parses the manufacturing data the card's management
// processor gave again (what the card record had made of it is back, its board serial named
// again) and initialises the NAND controller again (every bank reset once more); the channel
// goes on.
TEST_F(ControlRequestsRunningTest, ReinitialisationReloadsTheManufacturingData) {
    ASSERT_FALSE(HasFatalFailure());
    std::strcpy(card_->mid->board_serial, "scribbled");
    const uint64_t resets = m_.card(0).counters().bank_resets[0];
    ASSERT_EQ(send(PAV_IOCTL_REINIT_CONTROLLER, nullptr), 0u);
    EXPECT_GT(m_.card(0).counters().bank_resets[0], resets) << "the NAND controller initialised again";
    EXPECT_TRUE(has_line(std::string(card_->display_name) + ": Board serial number is BD0987654321\n"));
    record<904> info;
    ASSERT_EQ(send(PAV_IOCTL_GET_DEVICE_INFO, info), 0u);
    EXPECT_EQ(std::string((const char*)info.bytes + 37), "BD0987654321");
    EXPECT_FALSE(channel_failed(card_->nand));
    raw_request erase(1);
    erase.at(3, 0);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, erase.bytes.data()), 0u) << "the channel still reaches the media";
}

// Registers through the control device: the throttle level as written and read back, the
// register read and write with their width codes, and accesses the window cannot take.
TEST_F(ControlRequestsRunningTest, RegistersAndTheThrottleLevel) {
    ASSERT_FALSE(HasFatalFailure());
    auto csr = [&](ULONG number, ULONG offset, ULONG width, ULONG64 value, ULONG64* out = nullptr) {
        record<40> r;
        std::memset(r.bytes, 0xAB, sizeof r.bytes);
        r.set<ULONG>(16, offset);
        r.set<ULONG>(20, width);
        r.set<ULONG64>(32, value);
        record<40> before = r;
        uint32_t status = send(number, r);
        if (status != 0) {
            EXPECT_EQ(std::memcmp(r.bytes, before.bytes, sizeof r.bytes), 0) << "a refusal leaves the record";
        }
        if (out != nullptr) {
            *out = width == 2 ? r.get<ULONG>(32) : r.get<ULONG64>(32);
        }
        return status;
    };
    struct level_case {
        ULONG level;
        ULONG reg;
    };
    for (const level_case& c : {level_case{0x12345, 0x80002345}, level_case{0, 0}, level_case{7, 0x80000007}}) {
        record<16> set;
        set.set<ULONG>(0, c.level);
        EXPECT_EQ(send(PAV_IOCTL_SET_FAN_CONTROL, set), 0u);
        ULONG64 value = 0;
        EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, 0x1010, 2, 0, &value), 0u);
        EXPECT_EQ(value, c.reg);
        record<16> get;
        std::memset(get.bytes, 0xEE, sizeof get.bytes);
        EXPECT_EQ(send(PAV_IOCTL_GET_FAN_CONTROL, get), 0u);
        EXPECT_EQ(get.get<ULONG>(0), c.reg & 0xFFFF);
        EXPECT_EQ(get.get<ULONG>(4), 0u);
        EXPECT_EQ(get.get<ULONG>(12), 0u);
    }
    // A write of the throttle register through the register request, read back 64 bits wide.
    EXPECT_EQ(csr(PAV_IOCTL_CSR_WRITE, 0x1010, 2, 0x80000123), 0u);
    ULONG64 wide = 0;
    EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, 0x1010, 3, 0, &wide), 0u);
    EXPECT_EQ(wide & 0xFFFFFFFF, 0x80000123u);
    struct refusal_case {
        const char* what;
        ULONG offset;
        ULONG width;
    };
    const refusal_case refusals[] = {
        {"width code 1", 0x1010, 1},
        {"width code 4", 0x1010, 4},
        {"unaligned", 0x1012, 2},
        {"64 bits on a word boundary", 0x1014, 3},
        {"past the window", 0x7FFFFFF0, 2},
        {"wrapping", 0xFFFFFFFC, 2},
    };
    for (const refusal_case& c : refusals) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, c.offset, c.width, 0), status_of(-KPAV_EINVAL));
        EXPECT_EQ(csr(PAV_IOCTL_CSR_WRITE, c.offset, c.width, 0), status_of(-KPAV_EINVAL));
    }
    // The window's edge: its last word and last 64 bits are read, the word after it is not; in a
    // window that ends inside a 64-bit register, an access that starts inside and runs past its
    // end is refused.
    const ULONG window = card_->pdev->bar_length - 0x8000;
    EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, window - 4, 2, 0), 0u);
    EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, window - 8, 3, 0), 0u);
    EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, window, 2, 0), status_of(-KPAV_EINVAL));
    const ULONG length = card_->pdev->bar_length;
    card_->pdev->bar_length = 0x8000 + 0x1204;
    EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, 0x1200, 2, 0), 0u);
    EXPECT_EQ(csr(PAV_IOCTL_CSR_READ, 0x1200, 3, 0), status_of(-KPAV_EINVAL)) << "runs past the window";
    card_->pdev->bar_length = length;
}

// Alerts and setpoints: a simulated capacitor alert reaches the environment interrupt and is the
// stored alert read back; setpoints that cannot be set are refused with their message.
TEST_F(ControlRequestsRunningTest, AlertsAndSetpoints) {
    ASSERT_FALSE(HasFatalFailure());
    record<25> alert;
    alert.set<ULONG>(4, 0x40);  // vcap good
    EXPECT_EQ(send(PAV_IOCTL_SET_ALERTS, alert), 0u);
    EXPECT_TRUE(has_line("dov0: Setting alert vcap good. completion record=0x205e\n"));
    record<25> stored;
    std::memset(stored.bytes, 0xEE, sizeof stored.bytes);
    stored.set<ULONG>(0, 0);
    stored.set<ULONG>(4, 0);
    stored.set<ULONG64>(8, 0);
    stored.set<ULONG>(16, 0);
    EXPECT_EQ(send(PAV_IOCTL_SET_ALERTS, stored), 0u);
    env_alert_record last = env_last_alert(card_);
    EXPECT_EQ(std::memcmp(stored.bytes, &last, sizeof last), 0);

    bool monitor = adc_power_monitor(card_) != nullptr && adc_power_monitor(card_)->length != 0;
    struct setpoint {
        const char* what;
        ULONG selector;
        UCHAR read_only;
        int result;
    };
    const setpoint cases[] = {
        {"temperature, read back only", 1, 1, 0},
        {"power, read back only", 0x10, 1, 0},
        {"power limit", 0x10, 0, monitor ? 0 : -KPAV_EINVAL},
        {"vccint limits, not settable", 2, 0, -KPAV_EINVAL},
        {"vccint limits, read back", 2, 1, 0},
        {"unknown kind, read back", 5, 1, -KPAV_EINVAL},
    };
    for (const setpoint& c : cases) {
        SCOPED_TRACE(c.what);
        sim::kernel::clear_debug_lines();
        record<25> r;
        r.set<ULONG>(0, c.selector);
        r.set<ULONG>(4, 0x7F);
        r.set<USHORT>(22, 500);
        r.bytes[24] = c.read_only;
        EXPECT_EQ(send(PAV_IOCTL_SET_ALERTS, r), status_of(c.result));
        char line[96];
        std::snprintf(line, sizeof line, "dov0: Attempt to set a non-settable setpoint (0x%x).\n", c.selector);
        EXPECT_EQ(has_line(line), c.result != 0 && c.read_only == 0);
        if (c.result == 0) {
            EXPECT_EQ(r.get<ULONG>(4), 0u) << "bytes 4-15 cleared";
        }
    }
}

TEST_F(ControlRequestsRunningTest, StatusDumpFlags) {
    ASSERT_FALSE(HasFatalFailure());
    // The number carries no record: its flags come in a u32 the caller may give, read here
    // through the control interface's entry with the caller's word as the record.
    auto dump = [&](ULONG flags) {
        control_record r{(UCHAR*)&flags, sizeof flags, TRUE};
        return Control_ioctl(card_, PAV_IOCTL_DUMP_STATUS, &r);
    };
    EXPECT_EQ(dump(8), -KPAV_EINVAL);
    EXPECT_EQ(dump(0x80000000), -KPAV_EINVAL);
    EXPECT_EQ(dump(4), 0);
    std::string name = card_->display_name;
    EXPECT_TRUE(has_line(name + ": mem_stat histograms are disabled.\n"));
    bool alloced = false;
    for (const std::string& line : sim::kernel::debug_texts()) {
        alloced |= line.rfind(name + ": alloced_bytes: ", 0) == 0;
    }
    EXPECT_TRUE(alloced);
    // Without a flag word the request asks for a register dump.
    EXPECT_EQ(send(PAV_IOCTL_DUMP_STATUS, nullptr), 0u);
}

// The NAND part: its identity, description, interface timing (read back as written) and the
// geometry request, with the refusals of their records.
TEST_F(ControlRequestsRunningTest, NandPartTimingAndGeometry) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    record<16> id;
    EXPECT_EQ(send(PAV_IOCTL_GET_16_1D, id), 0u);
    EXPECT_EQ(id.get<ULONG>(0), channel->nandc.nand_id[0]);
    EXPECT_EQ(id.bytes[4], channel->nandc.nand_id[1]);
    EXPECT_EQ(std::memcmp(id.bytes + 5, channel->nandc.nand_id, 8), 0);

    ASSERT_NE(channel->iface.part, nullptr);
    record<48> part;
    EXPECT_EQ(send(PAV_IOCTL_COMPARE_48, part), 0u);
    EXPECT_EQ(part.get<ULONG>(16), channel->iface.part->t_read_ns);
    EXPECT_EQ(part.get<ULONG>(28), channel->iface.part->t_stat_ns);
    EXPECT_NE(part.get<ULONG>(12), 0u) << "NAND clock";

    record<48> timing;
    timing.set<ULONG>(8, 2);
    EXPECT_EQ(send(PAV_IOCTL_NAND_TIMING, timing), status_of(-KPAV_EINVAL));
    if (!channel->iface.microcode_bus) {
        // Set with the part's timings, then get: the mode fields come back as written.
        record<48> set;
        set.set<USHORT>(2, 0x1234);
        set.set<USHORT>(4, 0x0765);
        set.bytes[6] = 1;
        set.bytes[7] = 0;
        set.set<ULONG>(8, 0);
        set.set<ULONG>(12, 1);
        EXPECT_EQ(send(PAV_IOCTL_NAND_TIMING, set), 0u);
        record<48> get;
        get.set<ULONG>(8, 1);
        EXPECT_EQ(send(PAV_IOCTL_NAND_TIMING, get), 0u);
        EXPECT_EQ(get.get<USHORT>(2), 0x1234);
        EXPECT_EQ(get.get<USHORT>(4), 0x0765);
        EXPECT_EQ(get.bytes[6], 1);
        EXPECT_EQ(get.bytes[7], 0);
        record<40> t_read;
        t_read.set<ULONG>(16, 0x2580);
        t_read.set<ULONG>(20, 2);
        EXPECT_EQ(send(PAV_IOCTL_CSR_READ, t_read), 0u);
        EXPECT_EQ(t_read.get<ULONG>(32), nand_ns_to_ticks(channel->iface.part->t_read_ns, channel->iface.nand_clock_hz));
    }

    record<320> geometry;
    geometry.set<LONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_DEV_REQUEST_320, geometry), status_of(-KPAV_EINVAL));
    geometry.set<LONG>(0, 0);
    EXPECT_EQ(send(PAV_IOCTL_DEV_REQUEST_320, geometry), 0u);
    EXPECT_EQ(geometry.get<ULONG>(32 + offsetof(nand_geometry, eb_count)), channel->geometry.eb_count);
    EXPECT_EQ(geometry.get<ULONG64>(32 + offsetof(nand_geometry, remap_block)), 0u) << "no pointer leaves";
}

// The firmware requests: version words, and the family walk from its first cursor to its end.
TEST_F(ControlRequestsRunningTest, FirmwareVersionsAndFamilyWalk) {
    ASSERT_FALSE(HasFatalFailure());
    record<24> words;
    words.set<ULONG>(20, 3);
    EXPECT_EQ(send(PAV_IOCTL_READ_CMEM_24, words), 0u);
    EXPECT_EQ(words.get<ULONG>(8), 0x801C11u);
    EXPECT_EQ(words.get<ULONG>(12), 0x802800u);
    EXPECT_EQ(words.get<ULONG>(20), 3u);
    EXPECT_NE(words.get<ULONG>(0), 0xCAFECAFEu) << "never the empty marker";
    record<24> again;
    again.set<ULONG>(20, 3);
    EXPECT_EQ(send(PAV_IOCTL_READ_CMEM_24, again), 0u);
    EXPECT_EQ(std::memcmp(words.bytes, again.bytes, 8), 0) << "the first answer is every later one";

    record<56> family;
    family.set<ULONG>(4, 2);
    EXPECT_EQ(send(PAV_IOCTL_FIRMWARE_FAMILY, family), status_of(-KPAV_EINVAL));
    std::vector<UCHAR> kinds;
    record<56> step;
    record<56> family_answer;
    step.set<ULONG>(4, 3);
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(send(PAV_IOCTL_FIRMWARE_FAMILY, step), 0u);
        ULONG64 cursor = step.get<ULONG64>(8);
        if (cursor == 0 && step.bytes[16] == 0) break;
        kinds.push_back(step.bytes[16]);
        if (step.bytes[16] == 6) family_answer = step;
        if (cursor == 0) break;
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), 8) << "the containers first";
    // The family record last: as the card model holds it at its default place.
    EXPECT_EQ(kinds.back(), 6);
    const sim::card::FamilyRecordConfig held;
    EXPECT_EQ(family_answer.bytes[18], 0);
    EXPECT_EQ(family_answer.bytes[19], 1);
    EXPECT_EQ(family_answer.get<ULONG>(24), held.location());
    EXPECT_EQ(std::memcmp(family_answer.bytes + 32, held.info.data(), 16), 0) << "the version parts";
    EXPECT_EQ(step.get<ULONG64>(8), 0u) << "the walk ends";
    EXPECT_LT(kinds.size(), 16u);
}

// The management processor's requests refuse an address length outside 1..8.
TEST_F(ControlRequestsRunningTest, ManagementProcessorRecordsAreChecked) {
    ASSERT_FALSE(HasFatalFailure());
    for (UCHAR length : {0, 9, 200}) {
        SCOPED_TRACE(length);
        record<96> query;
        query.bytes[0] = 2;
        query.bytes[12] = length;
        EXPECT_EQ(send(PAV_IOCTL_PMP_QUERY_96, query), status_of(-KPAV_EINVAL));
        record<96> command;
        command.bytes[12] = length;
        EXPECT_EQ(send(PAV_IOCTL_PMP_COMMAND_96, command), status_of(-KPAV_EINVAL));
        record<1056> kv;
        kv.bytes[0] = length;
        EXPECT_EQ(send(PAV_IOCTL_PMP_KV_READ, kv), status_of(-KPAV_EINVAL));
    }
    record<1056> kv;
    kv.bytes[0] = 1;
    kv.set<ULONG>(16, 1);
    EXPECT_EQ(send(PAV_IOCTL_PMP_KV_READ, kv), status_of(-KPAV_EINVAL)) << "u32 at 16 must be 0";
    record<1056> write;
    write.set<ULONG>(12, 2);
    EXPECT_EQ(send(PAV_IOCTL_PMP_WRITE, write), 0u) << "not a write: nothing sent, no failure";
    record<128> link;
    std::memset(link.bytes, 0xEE, sizeof link.bytes);
    EXPECT_EQ(send(PAV_IOCTL_DEV_128_3F, link), 0u);
    const pmp_address* own = pmp_own_address(card_);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(std::memcmp(link.bytes, own, sizeof *own), 0);
    EXPECT_EQ(link.get<ULONG64>(120), 0u);
}

// Partitions through the control device on an attached card: the card's own partitions
// deleted, two created and found once each by the cursor walk, one asked through its block
// device and wiped (its disk reads zeros to its last sector), the other deleted; bad numbers and
// levels refused; the reduced-write levels reach the data device's write mode; the card still
// detaches.
TEST_F(ControlRequestsRunningTest, PartitionsOnAnAttachedCard) {
    ASSERT_FALSE(HasFatalFailure());
    record<4> hold;
    ASSERT_EQ(send(PAV_IOCTL_SET_FLAG_4, hold), 0u);  // writes the blank card's map
    record<56> format;
    format.set<ULONG>(0, 512);
    format.set<ULONG>(4, 1);
    format.set<ULONG64>(8, 400000);  // room for partitions past the first one's shard
    ASSERT_EQ(send(PAV_IOCTL_FORMAT, format), 0u);
    record<40> status;
    for (int i = 0; i < 60000; i++) {
        std::memset(status.bytes, 0, sizeof status.bytes);
        ASSERT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
        if (status.get<ULONG>(4) == 1 && status.get<ULONG>(20) == format.get<ULONG>(52)) break;
        usleep(1000);
    }
    record<4> attach_flags;
    ASSERT_EQ(send(PAV_IOCTL_ATTACH, attach_flags), 0u);

    auto walk = [&] {
        std::vector<ULONG> numbers;
        record<16> find;
        for (int i = 0; i < 70; i++) {
            uint32_t st = send(PAV_IOCTL_PART_EB, find);
            if (st != 0) {
                EXPECT_EQ(st, status_of(-KPAV_ENOENT));
                break;
            }
            numbers.push_back(find.get<ULONG>(4));
        }
        return numbers;
    };
    for (ULONG number : walk()) {
        record<8> del;
        del.set<ULONG>(0, number);
        ASSERT_EQ(send(PAV_IOCTL_PART_E9, del), 0u) << number;
    }
    ASSERT_TRUE(walk().empty());

    auto create = [&](UCHAR tag, ULONG64 length, ULONG* number) {
        record<72> r;
        vsu_type_of(1, r.bytes);
        r.set<ULONG64>(16, length);
        r.set<ULONG64>(32, 400000);  // the physical sectors it may take: all the card's
        r.set<ULONG>(40, 512);
        std::memset(r.bytes + 48, tag, 16);  // the partition's identity
        uint32_t st = send(PAV_IOCTL_PART_E8, r);
        *number = r.get<ULONG>(68);
        return st;
    };
    ULONG first = 0, second = 0, third = 0;
    ASSERT_EQ(create(0x21, 1000, &first), 0u);
    EXPECT_EQ(create(0x23, 1ull << 40, &third), status_of(-KPAV_EFBIG)) << "a partition larger than the card";
    EXPECT_EQ(create(0x21, 1000, &third), status_of(-1027)) << "the same identity twice";
    ASSERT_EQ(create(0x22, 0, &second), 0u) << "length 0: the rest of the card";
    EXPECT_GE(first, 0x50A4000u);
    EXPECT_NE(first, second);
    EXPECT_EQ(create(0x24, 8, &third), status_of(-KPAV_ENOSPC)) << "no room left on the card";
    std::vector<ULONG> found = walk();
    ASSERT_EQ(found.size(), 2u) << "each partition once, then the end";
    EXPECT_EQ(std::set<ULONG>(found.begin(), found.end()), (std::set<ULONG>{first, second}));

    // The partition's usage through its block device, and a wipe of its whole range: what its
    // disk held reads zeros, to its first and its last sector, and the other partition keeps its
    // data.
    auto disk_of = [&](UCHAR tag) {
        UCHAR identity[16];
        std::memset(identity, tag, sizeof identity);
        char serial[PAV_UUID_TEXT_SIZE];
        pav_uuid_unparse(identity, serial);
        std::unique_ptr<sim::disk::Disk> disk;
        eventually([&] {
            for (const sim::disk::disk_info& info : m_.disks()) {
                if (info.serial == serial) return m_.open_disk(info.name, &disk) == STATUS_SUCCESS;
            }
            return false;
        });
        return disk;
    };
    std::unique_ptr<sim::disk::Disk> first_disk = disk_of(0x21);
    std::unique_ptr<sim::disk::Disk> second_disk = disk_of(0x22);
    ASSERT_NE(first_disk, nullptr);
    ASSERT_NE(second_disk, nullptr);
    const ULONG64 last = second_disk->info().bytes() - 512;
    std::vector<UCHAR> data(512, 0x5A), back(512);
    for (ULONG64 at : {ULONG64{0}, ULONG64{4096}, last}) {
        ASSERT_EQ(second_disk->write(at, data.data(), 512), STATUS_SUCCESS) << at;
    }
    ASSERT_EQ(first_disk->write(999 * 512, data.data(), 512), STATUS_SUCCESS);
    ASSERT_EQ(second_disk->read(last, back.data(), 512), STATUS_SUCCESS);
    ASSERT_TRUE(back == data);
    record<48> usage;
    usage.set<ULONG>(4, second);
    usage.set<ULONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_PART_ED, usage), 0u);
    record<8> wipe;
    wipe.set<ULONG>(0, second);
    EXPECT_EQ(send(PAV_IOCTL_PART_BLOCK_OP, wipe), 0u);
    for (ULONG64 at : {ULONG64{0}, ULONG64{4096}, last}) {
        std::fill(back.begin(), back.end(), 0xEE);
        ASSERT_EQ(second_disk->read(at, back.data(), 512), STATUS_SUCCESS) << at;
        EXPECT_TRUE(back == std::vector<UCHAR>(512, 0)) << "byte " << at << " of the wiped partition";
    }
    ASSERT_EQ(first_disk->read(999 * 512, back.data(), 512), STATUS_SUCCESS);
    EXPECT_TRUE(back == data) << "the other partition's last sector";
    first_disk.reset();
    second_disk.reset();

    record<8> del;
    del.set<ULONG>(0, 0x50A4000 + 63);
    EXPECT_EQ(send(PAV_IOCTL_PART_E9, del), status_of(-KPAV_ENOENT));
    wipe.set<ULONG>(0, 12345);
    EXPECT_EQ(send(PAV_IOCTL_PART_BLOCK_OP, wipe), status_of(-KPAV_ENOENT));
    del.set<ULONG>(0, first);
    EXPECT_EQ(send(PAV_IOCTL_PART_E9, del), 0u);
    EXPECT_EQ(walk(), std::vector<ULONG>{second});

    // Reduced-write levels: refused shapes change nothing; a read-only level stops writes.
    auto writes_allowed = [&] {
        record<4> w;
        EXPECT_EQ(send(PAV_IOCTL_GET_STATUS_4, w), 0u);
        return w.get<ULONG>(0);
    };
    EXPECT_EQ(writes_allowed(), 1u);
    struct level_case {
        ULONG level;
        ULONG reason;
        int result;
        ULONG allowed_after;
    };
    const level_case levels[] = {
        {1, 0, -KPAV_EINVAL, 1},  // reason 0 only clears
        {2, 12, -KPAV_EINVAL, 1}, // the device keeps reasons 0 to 11
        {3, 1, -KPAV_EINVAL, 1},  // levels are 0 to 2
        {2, 1, 0, 0},
        {0, 0, 0, 1},
    };
    for (const level_case& c : levels) {
        SCOPED_TRACE(c.reason * 10 + c.level);
        record<40> r;
        r.set<ULONG>(0, c.level);
        r.set<ULONG>(4, c.reason);
        EXPECT_EQ(send(PAV_IOCTL_SET_REDUCED_WRITE, r), status_of(c.result));
        EXPECT_EQ(writes_allowed(), c.allowed_after);
    }
    record<40> summary;
    EXPECT_EQ(send(PAV_IOCTL_GET_40_28, summary), 0u);
    EXPECT_EQ(summary.get<ULONG>(0), 0u) << "normal write mode";
    record<48> log;
    std::memset(log.bytes, 0xEE, sizeof log.bytes);
    EXPECT_EQ(send(PAV_IOCTL_LOG_QUERY, log), 0u);

    // The partition's device answers the card's status and the driver's information as the
    // card's control device does; the counters are the attached data device's.
    {
        pav_blk* blk = attach_control_get(card_);
        ASSERT_NE(blk, nullptr);
        vsu* partition = nullptr;
        ASSERT_EQ(vsu_find_by_devnum(second, &partition, blk->partitions.table), 0);
        bdev* device = nullptr;
        ASSERT_EQ(vsu_open_bdev(partition, &device), 0);
        record<40> card_status;
        ASSERT_EQ(send(PAV_IOCTL_GET_STATUS, card_status), 0u);
        record<40> partition_status;
        ASSERT_EQ(device->ops->ioctl(device, PARTITION_IOC_STATUS, partition_status.bytes), 0);
        EXPECT_EQ(partition_status.get<ULONG>(4), 6u) << "attached";
        EXPECT_EQ(std::memcmp(partition_status.bytes, card_status.bytes, 40), 0);
        partition_status.set<LONG>(0, 1);
        EXPECT_EQ(device->ops->ioctl(device, PARTITION_IOC_STATUS, partition_status.bytes), -KPAV_EINVAL);
        record<1072> card_info;
        ASSERT_EQ(send(PAV_IOCTL_GET_DRIVER_INFO, card_info), 0u);
        record<1072> partition_info;
        ASSERT_EQ(device->ops->ioctl(device, PARTITION_IOC_DRIVER_INFO, partition_info.bytes), 0);
        EXPECT_EQ(std::memcmp(partition_info.bytes, card_info.bytes, 1072), 0);
        EXPECT_EQ(partition_info.get<ULONG>(0), 1u) << "normal mode";
        device->ops->release(device);
        vsu_put(partition);

        record<112> counters;
        std::memset(counters.bytes, 0xEE, sizeof counters.bytes);
        ASSERT_EQ(send(PAV_IOCTL_GET_COUNTERS, counters), 0u);
        bdev* data = blk->device;
        EXPECT_EQ(counters.get<ULONG64>(8), data->write_bytes);
        EXPECT_EQ(counters.get<ULONG64>(24), data->read_bytes);
        EXPECT_EQ(counters.get<ULONG64>(104), data->discards_completed);
        attach_control_put(blk);
    }

    record<4> detach;
    EXPECT_EQ(send(PAV_IOCTL_DETACH, detach), 0u);
    record<16> find;
    EXPECT_EQ(send(PAV_IOCTL_PART_EB, find), status_of(-KPAV_ENODEV));
}

// The erase-block queries: the blocks that carry no map copy from a first one (its count
// wrapping at 16 bits), a block's capacities; channel and block numbers past the card refused.
TEST_F(ControlRequestsRunningTest, EraseBlockQueries) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    eb_table* table = ebinfo_table(channel);
    ASSERT_NE(table, nullptr);
    const ULONG ebs = table->count;
    ULONG unmarked = 0;
    for (ULONG eb = 0; eb < ebs; eb++) {
        unmarked += table->info[eb].mel_mark == EB_MEL_NONE ? 1 : 0;
    }
    ASSERT_EQ(table->info[0].mel_mark, EB_MEL_NONE) << "a blank card: no map copy yet";
    struct query_case {
        const char* what;
        ULONG channel;
        LONG first;
        ULONG count;
        int result;
        ULONG found;
    };
    const query_case cases[] = {
        {"count 0", 0, 0, 0, 0, 0},
        {"one block", 0, 0, 1, 0, 1},
        {"the whole card", 0, 0, ebs, 0, unmarked},
        {"past the 16-bit wrap: block 0 twice", 0, 0, 65537, 0, unmarked + 1},
        {"channel 1", 1, 0, 1, -KPAV_EINVAL, 0},
        {"first past the card", 0, (LONG)ebs, 1, -KPAV_EINVAL, 0},
        {"first negative", 0, -1, 1, -KPAV_EINVAL, 0},
    };
    for (const query_case& c : cases) {
        SCOPED_TRACE(c.what);
        record<16> r;
        r.set<ULONG>(0, c.channel);
        r.set<LONG>(4, c.first);
        r.set<ULONG>(8, c.count);
        r.set<ULONG>(12, 0xEEEEEEEE);
        EXPECT_EQ(send(PAV_IOCTL_LEB_QUERY, r), status_of(c.result));
        EXPECT_EQ(r.get<ULONG>(12), c.result == 0 ? c.found : 0xEEEEEEEE);
    }
    EXPECT_TRUE(has_line("dov0: Channel number too high.\n"));

    record<24> capacity;
    capacity.set<USHORT>(16, (USHORT)ebs);
    EXPECT_EQ(send(PAV_IOCTL_EB_CAPACITY, capacity), status_of(-KPAV_EINVAL));
    capacity.set<USHORT>(16, 1);
    EXPECT_EQ(send(PAV_IOCTL_EB_CAPACITY, capacity), 0u);
    EXPECT_EQ(capacity.get<ULONG64>(0), ebinfo_eb_cached_capacity(channel, 1));
    EXPECT_EQ(capacity.get<USHORT>(18), table->geometry.segments_per_eb / table->geometry.banks);
    EXPECT_NE(capacity.get<ULONG64>(8), 0u);
}

// A card of two banks: a block's capacities are of its whole rows, each row every bank's share.
class ControlRequestsTwoBanksTest : public ControlRequestsTest {
  protected:
    sim::machine::card_options card_options() const override {
        sim::machine::card_options card;
        card.card.geometry.eb_count = 16;
        card.card.geometry.banks = 2;
        return card;
    }
};

TEST_F(ControlRequestsTwoBanksTest, EraseBlockCapacityCoversEveryBank) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->geometry.banks, 2u);
    const sim::card::NandGeometry g = card_options().card.geometry;
    const ULONG rows = channel->geometry.rows_per_eb;
    ASSERT_EQ(rows, g.rows);
    record<24> capacity;
    capacity.set<USHORT>(16, 1);
    ASSERT_EQ(send(PAV_IOCTL_EB_CAPACITY, capacity), 0u);
    const ULONG64 usable = capacity.get<ULONG64>(0);
    const ULONG64 raw = capacity.get<ULONG64>(8);
    EXPECT_EQ(capacity.get<USHORT>(18), rows) << "block-num-pages";
    EXPECT_EQ(usable, ebinfo_eb_cached_capacity(channel, 1));
    EXPECT_EQ(raw, ebinfo_eb_base_capacity(channel, 1) * rows);
    // The raw bytes hold the usable ones and their codes, and no more than every lane and plane of
    // both banks give, data and spare.
    EXPECT_GT(raw, usable);
    EXPECT_LE(raw, (ULONG64)rows * 2 * g.planes * g.lanes * (g.page_data + g.page_spare));
}

TEST_F(ControlRequestsRunningTest, RawAccessHolds) {
    ASSERT_FALSE(HasFatalFailure());
    struct step {
        ULONG number;
        LONG value;
        int result;
        ULONG holds;
    };
    const step steps[] = {
        {PAV_IOCTL_RELEASE, 0, -KPAV_EINVAL, 0},  // no hold to drop: the count never wraps
        {PAV_IOCTL_HOLD, 1, -KPAV_EINVAL, 0},     // a positive value takes nothing
        {PAV_IOCTL_HOLD, 0, 0, 1},
        {PAV_IOCTL_HOLD, -3, 0, 2},
        {PAV_IOCTL_RELEASE, 1, -KPAV_EINVAL, 2},
        {PAV_IOCTL_RELEASE, 0, 0, 1},
        {PAV_IOCTL_RELEASE, 0, 0, 0},
    };
    for (const step& s : steps) {
        record<4> r;
        r.set<LONG>(0, s.value);
        EXPECT_EQ(send(s.number, r), status_of(s.result));
        EXPECT_EQ(card_->raw_access_holds, s.holds);
    }
    // While the data device has the card claimed no hold is given.
    card_->data_device_claimed = TRUE;
    record<4> r;
    EXPECT_EQ(send(PAV_IOCTL_HOLD, r), status_of(-KPAV_EBUSY));
    card_->data_device_claimed = FALSE;
}


// Raw requests refused where they enter: each with its message (where it has one) and -22 or
// -16, no raw-access hold left behind; the holds still work afterwards.
TEST_F(ControlRequestsRunningTest, RawRequestsRefusedAtTheEntryLeaveNoHold) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    const ULONG ebs = ebinfo_table(channel)->count;
    const ULONG64 capacity = ebinfo_eb_cached_capacity(channel, 1);
    ASSERT_GT(capacity, 64u);
    std::vector<raw_micro_op> ops(RAW_MICRO_OPS_MAX + 1, raw_micro_op{0, BAR_NAND + 0x40, 0});
    ULONG results[4] = {};
    struct refusal_case {
        const char* what;
        std::function<void(raw_request&)> change;
        ULONG type;
        int result;
        const char* line;
    };
    auto binary = [&](ULONG count, ULONG first, ULONG words, bool with_ops, bool with_results) {
        return [=, &ops, &results](raw_request& r) {
            r.set<ULONG>(RAW_AT_OP_COUNT, count);
            r.set<ULONG>(RAW_AT_OP_FIRST, first);
            r.set<ULONG64>(RAW_AT_OPS, with_ops ? (ULONG64)(uintptr_t)ops.data() : 0);
            r.set<ULONG>(RAW_AT_RESULT_COUNT, words);
            r.set<ULONG64>(RAW_AT_RESULTS, with_results ? (ULONG64)(uintptr_t)results : 0);
        };
    };
    const refusal_case cases[] = {
        {"channel 1", [](raw_request& r) { r.set<LONG>(RAW_AT_CHANNEL, 1); }, 3, -KPAV_EINVAL,
         "dov0: Channel number 1 too high (max 0).\n"},
        {"type 0", nullptr, 0, -KPAV_EINVAL, "dov0: Invalid request type 0.\n"},
        {"type 12", nullptr, 12, -KPAV_EINVAL, "dov0: Invalid request type 12.\n"},
        {"data operation 0", [](raw_request& r) { r.set<ULONG>(RAW_AT_DATA_OP, 0); }, 3, -KPAV_EINVAL,
         "dov0: Invalid request op 0.\n"},
        {"data operation 8", [](raw_request& r) { r.set<ULONG>(RAW_AT_DATA_OP, 8); }, 3, -KPAV_EINVAL,
         "dov0: Invalid request op 8.\n"},
        {"erase of a block past the card", [&](raw_request& r) { r.at((USHORT)ebs, 0); }, 1, -KPAV_EINVAL, nullptr},
        {"read one byte past the block",
         [&](raw_request& r) {
             r.at(1, capacity - 8);
             r.set<ULONG>(RAW_AT_LENGTH, 9);
         },
         3, -KPAV_EINVAL, nullptr},
        {"read eight bytes past the block",
         [&](raw_request& r) {
             r.at(1, capacity - 8);
             r.set<ULONG>(RAW_AT_LENGTH, 16);
         },
         3, -KPAV_EINVAL, nullptr},
        {"read at the block's capacity", [&](raw_request& r) { r.at(1, capacity); }, 3, -KPAV_EINVAL, nullptr},
        {"read of no data", [&](raw_request& r) { r.set<ULONG>(RAW_AT_LENGTH, 0); }, 3, -KPAV_EINVAL, nullptr},
        {"read at an offset off the 8-byte grid", [&](raw_request& r) { r.at(1, 4); }, 3, -KPAV_EINVAL, nullptr},
        {"read of 12 bytes", [&](raw_request& r) { r.set<ULONG>(RAW_AT_LENGTH, 12); }, 3, -KPAV_EINVAL, nullptr},
        {"page program of 60 bytes", [](raw_request& r) { r.set<ULONG>(RAW_AT_LENGTH, 60); }, 5, -KPAV_EINVAL,
         nullptr},
        {"page program starting inside a page", [&](raw_request& r) { r.at(1, 8); }, 5, -KPAV_EINVAL, nullptr},
        {"page fill of 60 bytes",
         [](raw_request& r) {
             r.set<ULONG>(RAW_AT_DATA_OP, DATA_OP_FILL);
             r.set<ULONG>(RAW_AT_LENGTH, 60);
         },
         5, -KPAV_EINVAL, nullptr},
        {"ordering 3", [](raw_request& r) { r.set<ULONG>(RAW_AT_ORDERING, 3); }, 1, -KPAV_EINVAL, nullptr},
        {"binary command without micro-operations", binary(1, 0, 0, false, false), 10, -KPAV_EINVAL, nullptr},
        {"binary command of 1025 micro-operations", binary(RAW_MICRO_OPS_MAX + 1, 0, 0, true, false), 10,
         -KPAV_EINVAL, nullptr},
        {"binary command starting past its end", binary(2, 3, 0, true, false), 10, -KPAV_EINVAL, nullptr},
        {"binary command with results but no array", binary(2, 0, 1, true, false), 10, -KPAV_EINVAL, nullptr},
        {"binary command writing the doorbell",
         [&](raw_request& r) {
             binary(1, 0, 0, true, false)(r);
             ops[0].reg = 0x118;
         },
         10, -KPAV_EINVAL, nullptr},
        {"append: no data log", nullptr, 2, -KPAV_EINVAL, nullptr},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::kernel::clear_debug_lines();
        ops[0].reg = BAR_NAND + 0x40;
        raw_request r(c.type, 1, 64);
        r.at(1, 0);
        if (c.change) {
            c.change(r);
        }
        // A request the pipeline answered writes its failure mask here; one refused where it
        // entered leaves the record as it was.
        std::memset(r.bytes.data(), 0xEE, RAW_FAILURE_MASK_BYTES);
        EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, r.bytes.data()), status_of(c.result));
        if (c.line != nullptr) {
            EXPECT_TRUE(has_line(c.line));
        }
        EXPECT_EQ(std::vector<UCHAR>(r.bytes.begin(), r.bytes.begin() + RAW_FAILURE_MASK_BYTES),
                  std::vector<UCHAR>(RAW_FAILURE_MASK_BYTES, 0xEE))
            << "refused before a request was submitted";
        EXPECT_EQ(card_->raw_access_holds, 0u);
    }
    // An erase while the data device claims the card takes no hold and leaves nothing behind.
    card_->data_device_claimed = TRUE;
    raw_request erase(1);
    erase.at(3, 0);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, erase.bytes.data()), status_of(-KPAV_EBUSY));
    EXPECT_EQ(card_->raw_access_holds, 0u);
    card_->data_device_claimed = FALSE;
    record<4> hold;
    EXPECT_EQ(send(PAV_IOCTL_HOLD, hold), 0u);
    EXPECT_EQ(send(PAV_IOCTL_RELEASE, hold), 0u);
    EXPECT_EQ(card_->raw_access_holds, 0u);
}

// Raw requests on the card's media as a tool sends them: the map copy the store wrote reads the
// same through the raw path as through the driver's own read, and decodes; an erased block reads
// as erased (reported only when asked); a page programmed raw reads back; with the store attached
// an erase is refused (-16) and a read still answers.
TEST_F(ControlRequestsRunningTest, RawRequestsReachTheMedia) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    eb_table* table = ebinfo_table(channel);
    const ULONG ebs = table->count;
    record<4> release_hold;
    ASSERT_EQ(send(PAV_IOCTL_SET_FLAG_4, release_hold), 0u);  // writes the blank card's map
    const USHORT copy = mel_copy_eb(channel, 0);
    ASSERT_LT(copy, ebs);

    const store_geometry& g = table->geometry;
    const ULONG at = g.packet_size + g.ecc_chunk_size;
    const ULONG length = (at + MEL_HEADER_BYTES + 7) / 8 * 8;
    raw_request read(3, 1, length);
    read.at(copy, 0);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, read.bytes.data()), 0u);
    mel_header header{};
    ASSERT_EQ(mel_header_decode(read.data() + at, &header), 0);
    EXPECT_EQ(header.version, MEL_VERSION);
    EXPECT_EQ(header.primary, mel_copy_eb(channel, 0));
    EXPECT_EQ(header.shadow, mel_copy_eb(channel, 1));
    // The driver's own read of the same bytes (into pool: the card reaches only that by DMA).
    auto* own = (UCHAR*)kpav_zalloc(length, KPAV_TAG_VML);
    ASSERT_NE(own, nullptr);
    media_address address{0, copy, {}};
    EXPECT_EQ(media_read_raw(channel, &address, own, length, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(own, read.data(), length), 0);
    kpav_free(own, KPAV_TAG_VML);

    const USHORT spare = (USHORT)(ebs - 1);
    raw_request erase(1);
    erase.at(spare, 0);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, erase.bytes.data()), 0u);
    EXPECT_EQ(card_->raw_access_holds, 0u);
    raw_request blank(3, 1, 64);
    blank.at(spare, 0);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, blank.bytes.data()), 0u) << "erased media hidden";
    blank.bytes[RAW_AT_FLAGS] = RAW_FLAG_REPORT_ERASED;
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, blank.bytes.data()), status_of(PAV_ERASED_MEDIA));

    eb_place place{};
    ASSERT_TRUE(eb_locate(channel, spare, 0, &place));
    const ULONG page = (ULONG)place.pad_capacity;
    raw_request program(5, 1, page);
    program.at(spare, 0);
    program.set<ULONG>(RAW_AT_ORDERING, 2);
    for (ULONG i = 0; i < page; i++) {
        program.data()[i] = (UCHAR)(i * 7 + 3);
    }
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, program.bytes.data()), 0u);
    raw_request back(3, 1, page);
    back.at(spare, 0);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, back.bytes.data()), 0u);
    EXPECT_EQ(std::memcmp(back.data(), program.data(), page), 0);

    // A refused request before the store's attach: the attach still works.
    raw_request bad(12);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, bad.bytes.data()), status_of(-KPAV_EINVAL));
    record<56> format;
    format.set<ULONG>(0, 512);
    format.set<ULONG>(4, 1);
    format.set<ULONG64>(8, 20000);
    ASSERT_EQ(send(PAV_IOCTL_FORMAT, format), 0u);
    record<40> status;
    for (int i = 0; i < 60000; i++) {
        std::memset(status.bytes, 0, sizeof status.bytes);
        ASSERT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
        if (status.get<ULONG>(4) == 1 && status.get<ULONG>(20) == format.get<ULONG>(52)) break;
        usleep(1000);
    }
    record<4> attach_flags;
    ASSERT_EQ(send(PAV_IOCTL_ATTACH, attach_flags), 0u);
    ASSERT_TRUE(attach_card_attached(channel));
    const USHORT attached_copy = mel_copy_eb(channel, 0);
    raw_request attached_read(3, 1, length);
    attached_read.at(attached_copy, 0);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, attached_read.bytes.data()), 0u);
    EXPECT_EQ(mel_header_decode(attached_read.data() + at, &header), 0);
    for (USHORT eb : {attached_copy, (USHORT)(ebs - 1)}) {
        raw_request refused(1);
        refused.at(eb, 0);
        EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, refused.bytes.data()), status_of(-KPAV_EBUSY));
    }
    EXPECT_EQ(card_->raw_access_holds, 0u);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, attached_read.bytes.data()), 0u);
    EXPECT_EQ(mel_header_decode(attached_read.data() + at, &header), 0) << "the map copy survived";
}


// A binary command that asks for result words but never triggers its sequence: nothing would
// answer it, so it is refused where it enters (-22 with its message), quickly and without leaving
// words in the bank's queue; a good binary command before and after reads the bank's port, and
// the card still formats and attaches.
TEST_F(ControlRequestsRunningTest, BinaryCommandWithoutTriggerRefusedCardKeepsWorking) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    const ULONG port = BAR_NAND + NAND_BANK_PORT;
    const ULONG trigger = (0u << 28) | DIRECT_TRIGGER_STEP;
    const raw_micro_op read_port[] = {{11, port, 1}, {0xFFFFFFFFu, port, 1}, {trigger, BAR_NAND + NAND_STEP, 0}};
    ULONG results[4] = {};
    auto binary = [&](ULONG count, ULONG words) {
        raw_request r(10);
        r.set<ULONG>(RAW_AT_OP_COUNT, count);
        r.set<ULONG>(RAW_AT_OP_FIRST, 0xFFFFFFFFu);
        r.set<ULONG64>(RAW_AT_OPS, (ULONG64)(uintptr_t)read_port);
        r.set<ULONG>(RAW_AT_RESULT_COUNT, words);
        r.set<ULONG64>(RAW_AT_RESULTS, (ULONG64)(uintptr_t)results);
        return r;
    };
    raw_request good = binary(3, 4);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, good.bytes.data()), 0u);

    struct bad_case {
        const char* what;
        ULONG count;
        ULONG words;
    };
    const bad_case cases[] = {
        {"port words only, one result asked", 2, 1},
        {"port words only, four results asked", 2, 4},
        {"one port word, one result asked", 1, 1},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::kernel::clear_debug_lines();
        raw_request bad = binary(c.count, c.words);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, bad.bytes.data()), status_of(-KPAV_EINVAL));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(has_line("dov0: Binary command asks for results but has no trigger.\n"));
        EXPECT_FALSE(channel_failed(channel));
    }
    // Without results asked, micro-operations alone still go (nothing waits for them).
    raw_request quiet = binary(1, 0);
    const raw_micro_op harmless[] = {{0, BAR_NAND + 0x40, 0}};
    quiet.set<ULONG64>(RAW_AT_OPS, (ULONG64)(uintptr_t)harmless);
    EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, quiet.bytes.data()), 0u);

    std::memset(results, 0, sizeof results);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, good.bytes.data()), 0u) << "a later good command answers";
    EXPECT_FALSE(channel_failed(channel));

    record<4> release_hold;
    ASSERT_EQ(send(PAV_IOCTL_SET_FLAG_4, release_hold), 0u);  // writes the blank card's map
    record<56> format;
    format.set<ULONG>(0, 512);
    format.set<ULONG>(4, 1);
    format.set<ULONG64>(8, 20000);
    ASSERT_EQ(send(PAV_IOCTL_FORMAT, format), 0u);
    record<40> status;
    for (int i = 0; i < 60000; i++) {
        std::memset(status.bytes, 0, sizeof status.bytes);
        ASSERT_EQ(send(PAV_IOCTL_GET_STATUS, status), 0u);
        if (status.get<ULONG>(4) == 1 && status.get<ULONG>(20) == format.get<ULONG>(52)) break;
        usleep(1000);
    }
    record<4> attach_flags;
    ASSERT_EQ(send(PAV_IOCTL_ATTACH, attach_flags), 0u);
    EXPECT_TRUE(attach_card_attached(channel));
}
// A binary command that waits for its read-back is refused, at once and with the bank named, when
// a sequence it triggers cannot end: cut short, of a stray byte, only the reset, triggered on a
// bank the card lacks or on a bank whose port it left empty, or with port bytes no trigger takes.
// The card goes on working: no watchdog fails it, and a well-formed command answers after.
TEST_F(ControlRequestsRunningTest, BinaryCommandWhoseSequenceCannotEndRefusedCardKeepsWorking) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    ASSERT_EQ(channel->geometry.banks, 1u);
    auto port = [](ULONG bank, ULONG value, ULONG split = 1) {
        return raw_micro_op{value, BAR_NAND + NAND_BANK_PORT + 32 * bank, split};
    };
    auto trigger = [](ULONG bank) { return raw_micro_op{bank << 28 | DIRECT_TRIGGER_STEP, BAR_NAND + NAND_STEP, 0}; };
    const ULONG end = 0xFFFFFFFFu;
    const ULONG read_port_word = 11;
    ULONG results[1] = {};
    auto send_binary = [&](const std::vector<raw_micro_op>& ops) {
        raw_request r(10);
        r.set<ULONG>(RAW_AT_OP_COUNT, (ULONG)ops.size());
        r.set<ULONG>(RAW_AT_OP_FIRST, 0xFFFFFFFFu);
        r.set<ULONG64>(RAW_AT_OPS, (ULONG64)(uintptr_t)ops.data());
        r.set<ULONG>(RAW_AT_RESULT_COUNT, 1);
        r.set<ULONG64>(RAW_AT_RESULTS, (ULONG64)(uintptr_t)results);
        return send(PAV_IOCTL_RAW_NAND_REQUEST, r.bytes.data());
    };
    struct bad_case {
        const char* what;
        std::vector<raw_micro_op> ops;
        int bank;
    };
    const bad_case cases[] = {
        {"the sequence has no end word", {port(0, read_port_word), trigger(0)}, 0},
        {"a stray byte after the end", {port(0, read_port_word), port(0, end), port(0, 7, 0), trigger(0)}, 0},
        {"only the reset byte", {port(0, 0xFF, 0), trigger(0)}, 0},
        {"not whole words, though it ends in the end word",
         {port(0, read_port_word), port(0, 7, 0), port(0, end), trigger(0)}, 0},
        {"triggered on a bank the card lacks", {port(0, read_port_word), port(0, end), trigger(1)}, 1},
        {"ended on one port, triggered on another", {port(1, read_port_word), port(1, end), trigger(0)}, 1},
        {"port bytes after the last trigger",
         {port(0, read_port_word), port(0, end), trigger(0), port(0, read_port_word)}, 0},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::kernel::clear_debug_lines();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send_binary(c.ops), status_of(-KPAV_EINVAL));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(has_line("dov0: Binary command's sequence for bank " + std::to_string(c.bank) +
                             " does not end.\n"));
        EXPECT_FALSE(channel_failed(channel));
    }

    // A reset before an ended sequence is fine: the sequence answers, with the port word.
    results[0] = 0xEEEEEEEE;
    ASSERT_EQ(send_binary({port(0, 0xFF, 0), trigger(0), port(0, read_port_word), port(0, 239), trigger(0)}), 0u);
    EXPECT_NE(results[0], 0xEEEEEEEEu);
    const ULONG word = results[0];
    results[0] = 0xEEEEEEEE;
    ASSERT_EQ(send_binary({port(0, read_port_word), port(0, end), trigger(0)}), 0u) << "a later good command answers";
    EXPECT_EQ(results[0], word);
    EXPECT_FALSE(channel_failed(channel));
}

// The erase-block requests on a running card: a block's record, its address, the conversions
// between offset, segment and raw forms (round trips), the whole card's words, the map copies'
// placement and the header seed.
TEST_F(ControlRequestsRunningTest, EraseBlockRecordsConversionsAndWords) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    eb_table* table = ebinfo_table(channel);
    const ULONG ebs = table->count;

    // The map copies placed on the blank card and marked.
    record<8> query;
    ASSERT_EQ(send(PAV_IOCTL_CHANNEL_QUERY, query), 0u);
    EXPECT_EQ(query.get<ULONG>(4), 0u);
    EXPECT_EQ(send(PAV_IOCTL_MEL_OPEN_MARKERS, nullptr), 0u);
    ASSERT_EQ(send(PAV_IOCTL_CHANNEL_QUERY, query), 0u);
    EXPECT_EQ(query.get<ULONG>(4), 1u) << "the card has its map";
    const USHORT copy = mel_copy_eb(channel, 0);
    ASSERT_LT(copy, ebs);
    EXPECT_NE(mel_copy_eb(channel, 1), copy);

    record<112> leb;
    leb.set<LONG>(0, 1);
    EXPECT_EQ(send(PAV_IOCTL_LEB_OP, leb), status_of(-KPAV_EINVAL));
    EXPECT_TRUE(has_line("dov0: Channel number too high.\n"));
    leb.set<LONG>(0, 0);
    leb.set<USHORT>(4, (USHORT)ebs);
    EXPECT_EQ(send(PAV_IOCTL_LEB_OP, leb), status_of(-KPAV_EINVAL));
    EXPECT_TRUE(has_line("dov0: Invalid LEB " + std::to_string(ebs) + " passed in (" + std::to_string(ebs) +
                         " blocks).\n"));
    for (USHORT eb : {copy, (USHORT)(ebs - 1)}) {
        leb.set<USHORT>(4, eb);
        ASSERT_EQ(send(PAV_IOCTL_LEB_OP, leb), 0u);
        EXPECT_EQ(leb.get<ULONG>(8), eb == copy ? 1u : 0u);
        EXPECT_EQ(leb.get<ULONG>(16), table->info[eb].banks[0].usable_pads);
        EXPECT_EQ(leb.get<ULONG>(20), table->info[eb].banks[0].usable_pads);
        EXPECT_EQ(leb.get<LONG>(80), table->info[eb].banks[0].parity_pad);
    }

    const USHORT eb = 5;
    const ULONG64 row = ebinfo_eb_capacity(channel, eb);
    const ULONG64 capacity = ebinfo_eb_cached_capacity(channel, eb);
    record<40> address;
    address.set<USHORT>(32, eb);
    address.set<ULONG>(34, 3);  // one bank: row 3
    ASSERT_EQ(send(PAV_IOCTL_EB_ADDRESS, address), 0u);
    EXPECT_EQ(address.get<ULONG64>(0), 3 * row);
    EXPECT_EQ(address.get<ULONG>(24), table->info[eb].banks[0].usable_bytes);
    EXPECT_EQ(address.get<ULONG>(28), table->info[eb].banks[0].raw_bytes);
    address.set<USHORT>(32, (USHORT)ebs);
    ASSERT_EQ(send(PAV_IOCTL_EB_ADDRESS, address), 0u);
    EXPECT_EQ(address.get<ULONG64>(0), ~0ull);
    EXPECT_EQ(address.get<ULONG>(24), 0xFFFFFFFFu);

    record<32> info;
    info.set<ULONG64>(0, 8);
    info.set<USHORT>(16, eb);
    info.set<ULONG64>(8, capacity);
    ASSERT_EQ(send(PAV_IOCTL_EB_INFO, info), 0u);
    EXPECT_EQ(info.get<ULONG>(24), 0xFFFFFFFFu) << "past the block";
    EXPECT_EQ(info.get<ULONG>(28), 0xFFFFFFFFu);
    info.set<ULONG64>(8, row + 100);
    ASSERT_EQ(send(PAV_IOCTL_EB_INFO, info), 0u);
    EXPECT_NE(info.get<ULONG>(24), 0xFFFFFFFFu);

    // Offset -> segment and raw forms -> offset again.
    for (ULONG64 offset : std::vector<ULONG64>{0, 1000, row + 17, capacity / 2, capacity - 1}) {
        SCOPED_TRACE(offset);
        record<40> c;
        c.set<ULONG>(0, 1 | 1u << 17 | 1u << 18);
        c.set<ULONG64>(8, offset);
        c.set<USHORT>(16, eb);
        ASSERT_EQ(send(PAV_IOCTL_EB_PAD_INFO, c), 0u);
        EXPECT_EQ(c.get<USHORT>(24), eb);
        EXPECT_EQ(c.get<USHORT>(26), (USHORT)(offset / row));
        EXPECT_EQ(c.get<ULONG>(28), offset % row);
        EXPECT_GE(c.get<ULONG>(36), c.get<ULONG>(28)) << "raw offsets count the codewords' spare bytes";
        record<40> p = c;
        p.set<ULONG>(0, 2 | 1u << 16);
        p.set<ULONG64>(8, 0);
        ASSERT_EQ(send(PAV_IOCTL_EB_PAD_INFO, p), 0u);
        EXPECT_EQ(p.get<ULONG64>(8), offset);
        record<40> r = c;
        r.set<ULONG>(0, 3 | 1u << 16 | 1u << 17);
        r.set<ULONG64>(8, 0);
        r.set<ULONG>(28, 0);
        ASSERT_EQ(send(PAV_IOCTL_EB_PAD_INFO, r), 0u);
        EXPECT_EQ(r.get<ULONG64>(8), offset);
        EXPECT_EQ(r.get<ULONG>(28), offset % row);
    }
    record<40> none;
    none.set<ULONG>(0, 2 | 1u << 16);
    none.set<USHORT>(24, 0xFFFF);
    none.set<ULONG64>(8, 77);
    ASSERT_EQ(send(PAV_IOCTL_EB_PAD_INFO, none), 0u);
    EXPECT_EQ(none.get<USHORT>(16), 0xFFFF);
    EXPECT_EQ(none.get<ULONG64>(8), 0u);
    none.set<ULONG>(0, 4);
    EXPECT_EQ(send(PAV_IOCTL_EB_PAD_INFO, none), status_of(-KPAV_EINVAL));

    // The card's count words: more asked for than the card has fills the card's and leaves the rest.
    std::vector<ULONG> words(4 + ebs + 4, 0xEEEEEEEE);
    words[0] = 0;
    words[1] = ebs + 4;
    ASSERT_EQ(send(PAV_IOCTL_GET_16_88, words.data()), 0u);
    EXPECT_EQ(words[2], ebs);
    for (ULONG b = 0; b < ebs; b++) {
        EXPECT_EQ(words[4 + b], (ULONG)table->info[b].erase_count) << b;
    }
    EXPECT_EQ(words[4 + ebs], 0xEEEEEEEEu);
    // While the card's start time is 0, the blocks of condition 6 and above (noted, to be erased,
    // blank) answer all ones.
    const ULONG64 started = card_->last_start_us;
    card_->last_start_us = 0;
    ASSERT_EQ(send(PAV_IOCTL_GET_16_88, words.data()), 0u);
    card_->last_start_us = started;
    ULONG past_use = 0;
    for (ULONG b = 0; b < ebs; b++) {
        const bool unknown = table->info[b].condition >= EB_COND_NOTED;
        past_use += unknown ? 1 : 0;
        EXPECT_EQ(words[4 + b], unknown ? 0xFFFFFFFFu : (ULONG)table->info[b].erase_count) << b;
    }
    EXPECT_GT(past_use, 0u) << "a blank card's blocks are blank";
    words[1] = 0;
    EXPECT_EQ(send(PAV_IOCTL_GET_16_88, words.data()), status_of(-KPAV_EINVAL));
    std::vector<ULONG> pads(4 + 8 * 2, 0xEEEEEEEE);
    pads[0] = 1;
    pads[1] = 2;
    EXPECT_EQ(send(PAV_IOCTL_GET_16_8D, pads.data()), status_of(-KPAV_EINVAL));
    pads[0] = 0;
    ASSERT_EQ(send(PAV_IOCTL_GET_16_8D, pads.data()), 0u);
    EXPECT_EQ(pads[2], ebs);
    EXPECT_EQ(pads[4 + 8 + 0], table->info[1].banks[0].raw_mask);

    // The header seed: set, read back; a block past the card refused by both.
    record<4> seed;
    seed.set<USHORT>(0, 6);
    seed.set<USHORT>(2, 4321);
    ASSERT_EQ(send(PAV_IOCTL_EB_RECOMPUTE, seed), 0u);
    record<4> read_seed;
    read_seed.set<USHORT>(0, 6);
    ASSERT_EQ(send(PAV_IOCTL_RW_4_91, read_seed), 0u);
    EXPECT_EQ(read_seed.get<USHORT>(2), 4321);
    EXPECT_EQ(ebinfo_seed(channel, 6), 4321);
    seed.set<USHORT>(0, (USHORT)ebs);
    EXPECT_EQ(send(PAV_IOCTL_EB_RECOMPUTE, seed), status_of(-KPAV_EINVAL));
    read_seed.set<USHORT>(0, (USHORT)ebs);
    EXPECT_EQ(send(PAV_IOCTL_RW_4_91, read_seed), status_of(-KPAV_EINVAL));
}

// The types a raw record names by their type alone go to the pipeline, which answers them: a
// barrier completes behind what was issued before it; advance, open and close find no append
// point; a masked page read names no page of its own and reads none. Each answer comes back with
// the failure mask (zeros) written over the record's first 60 bytes. An append needs the data
// log's append point, which the raw path never has: refused before a request is submitted (the
// record untouched), as open and close are while the data device claims the card (the hold).
// None of them programs or erases anything, or leaves a hold.
TEST_F(ControlRequestsRunningTest, RawRequestsOfTheTypeAloneAreThePipelines) {
    ASSERT_FALSE(HasFatalFailure());
    struct type_case {
        const char* what;
        ULONG type;
        bool claimed;  // the data device has the card claimed
        int result;
        bool submitted;
    };
    const type_case cases[] = {
        {"barrier", REQUEST_BARRIER, false, 0, true},
        {"barrier, claimed", REQUEST_BARRIER, true, 0, true},
        {"advance", REQUEST_ADVANCE_AP, false, -KPAV_EINVAL, true},
        {"open", REQUEST_OPEN_AP, false, -KPAV_EINVAL, true},
        {"open, claimed", REQUEST_OPEN_AP, true, -KPAV_EBUSY, false},
        {"close", REQUEST_CLOSE_AP, false, -KPAV_EINVAL, true},
        {"close, claimed", REQUEST_CLOSE_AP, true, -KPAV_EBUSY, false},
        {"masked page read", REQUEST_MASKED_PAGE_READ, false, 0, true},
        {"append", REQUEST_APPEND, false, -KPAV_EINVAL, false},
        {"append, claimed", REQUEST_APPEND, true, -KPAV_EBUSY, false},
    };
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::card::CardCounters before = m_.card(0).counters();
        card_->data_device_claimed = c.claimed ? TRUE : FALSE;
        raw_request r(c.type, 1, 64);
        r.at(2, 0);
        std::memset(r.bytes.data(), 0xEE, RAW_FAILURE_MASK_BYTES);
        EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, r.bytes.data()), status_of(c.result));
        card_->data_device_claimed = FALSE;
        const std::vector<UCHAR> mask(r.bytes.begin(), r.bytes.begin() + RAW_FAILURE_MASK_BYTES);
        if (c.result != 0) {
            EXPECT_EQ(mask, std::vector<UCHAR>(RAW_FAILURE_MASK_BYTES, c.submitted ? 0 : 0xEE))
                << (c.submitted ? "the pipeline's answer: its failure mask" : "refused where it entered");
        }
        const sim::card::CardCounters after = m_.card(0).counters();
        EXPECT_EQ(after.programs, before.programs);
        EXPECT_EQ(after.erases, before.erases);
        EXPECT_EQ(card_->raw_access_holds, 0u);
        EXPECT_FALSE(channel_failed(card_->nand));
    }
}

// The record's flags reach the request and the card: the detailed result record makes a read ask
// the card for each page's statistics and lets a pad sample run; the pad selection reads at the
// caller's level where the block's own and every retry's fail; flag bit 1 (and ordering 2) waits
// for the row's program, whose failure ordering 2 reports in the failure mask.
TEST_F(ControlRequestsRunningTest, RawRequestFlagsReachTheCard) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    const USHORT eb = (USHORT)(ebinfo_table(channel)->count - 1);
    raw_request erase(REQUEST_ERASE);
    erase.at(eb, 0);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, erase.bytes.data()), 0u);
    eb_place place{};
    ASSERT_TRUE(eb_locate(channel, eb, 0, &place));
    const ULONG page = (ULONG)place.pad_capacity;

    // A page programmed with flag bit 1 is on the media when the request answers.
    raw_request program(REQUEST_PAGE_PROGRAM, 1, page);
    program.at(eb, 0);
    program.bytes[RAW_AT_FLAGS] = RAW_FLAG_FLUSH;
    for (ULONG i = 0; i < page; i++) {
        program.data()[i] = (UCHAR)(i * 13 + 5);
    }
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, program.bytes.data()), 0u);
    EXPECT_EQ(m_.card(0).segment_state(eb, 0, 0).kind, sim::card::SegmentKind::programmed);

    // The detailed record: one statistics record per page read, none without it.
    auto stats_records = [&] { return m_.card(0).counters().records[0x30]; };
    for (UCHAR flags : {UCHAR{0}, RAW_FLAG_DETAIL}) {
        SCOPED_TRACE((int)flags);
        const uint64_t before = stats_records();
        raw_request read(REQUEST_READ, 1, page);
        read.at(eb, 0);
        read.bytes[RAW_AT_FLAGS] = flags;
        ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, read.bytes.data()), 0u);
        EXPECT_EQ(std::memcmp(read.data(), program.data(), page), 0);
        EXPECT_EQ(stats_records() - before, flags != 0 ? 1u : 0u);
    }
    // A pad sample needs the record to put its results in.
    for (UCHAR flags : {UCHAR{RAW_FLAG_SAMPLE}, UCHAR(RAW_FLAG_SAMPLE | RAW_FLAG_DETAIL)}) {
        SCOPED_TRACE((int)flags);
        raw_request sample(REQUEST_SAMPLE_PADS, DATA_OP_CHECK_READ);
        sample.at(eb, 0);
        sample.set<USHORT>(RAW_AT_SAMPLE + 2, 1);
        sample.bytes[RAW_AT_FLAGS] = flags;
        EXPECT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, sample.bytes.data()),
                  status_of((flags & RAW_FLAG_DETAIL) != 0 ? 0 : -KPAV_EINVAL));
    }

    // The block's bank now needs level 45: the block's level and every retry's read it
    // uncorrectable; the caller's pad selection (bank 0, word 45) reads it whole.
    m_.card(0).inject("read_level_drift", "eb=" + std::to_string(eb) + " bank=0 level=45");
    raw_request plain(REQUEST_READ, 1, page);
    plain.at(eb, 0);
    EXPECT_NE(send(PAV_IOCTL_RAW_NAND_REQUEST, plain.bytes.data()), 0u);
    raw_request selected(REQUEST_READ, 1, page);
    selected.at(eb, 0);
    selected.bytes[RAW_AT_FLAGS] = RAW_FLAG_PAD_SELECTION;
    selected.set<ULONG>(RAW_AT_PAD_WORD, 1);
    selected.set<ULONG>(RAW_AT_PAD_PARAMETER, 45);
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, selected.bytes.data()), 0u);
    EXPECT_EQ(std::memcmp(selected.data(), program.data(), page), 0);
    m_.card(0).clear("read_level_drift");

    // A program that fails: in order (ordering 2) its failure mask names the lane; without
    // order the failure mask stays zero.
    ASSERT_EQ(send(PAV_IOCTL_RAW_NAND_REQUEST, erase.bytes.data()), 0u);
    m_.card(0).inject("program_fail", "eb=" + std::to_string(eb) + " bank=0 lane=3 times=always");
    raw_request failing(REQUEST_PAGE_PROGRAM, 1, page);
    failing.at(eb, 0);
    failing.set<ULONG>(RAW_AT_ORDERING, 2);
    EXPECT_NE(send(PAV_IOCTL_RAW_NAND_REQUEST, failing.bytes.data()), 0u);
    // One bit per pad: plane x pads x bank + pad, lane 3 of bank 0 on each of its planes.
    ULONG mask[15];
    std::memcpy(mask, failing.bytes.data(), sizeof mask);
    ULONG expected[15] = {};
    for (ULONG plane = 0; plane < channel->geometry.planes; plane++) {
        ULONG bit = plane * channel->geometry.total_pads + 3;
        expected[bit / 32] |= 1u << (bit % 32);
    }
    EXPECT_EQ(std::vector<ULONG>(mask, mask + 15), std::vector<ULONG>(expected, expected + 15));
    m_.card(0).clear("program_fail");
    EXPECT_EQ(card_->raw_access_holds, 0u);
}

// The map's copies placed by the control interface: EB 0 and EB 1, each written in full with up
// to 32 tries. When the second cannot be written the card stays without its map; when only the
// first cannot, the card has its map.
TEST_F(ControlRequestsRunningTest, MapCopiesArePlacedOnTheFirstTwoBlocksWithTheirTries) {
    ASSERT_FALSE(HasFatalFailure());
    nand_dev* channel = card_->nand;
    struct placement_case {
        const char* what;
        int failing;  // the block whose erase fails, -1 none
        ULONG has_map;
    };
    const placement_case cases[] = {
        {"both written", -1, 1},
        {"the first cannot be erased", 0, 1},
        {"the second cannot be erased", 1, 0},
    };
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send(PAV_IOCTL_MEL_RESET_MARKERS, nullptr), 0u);  // no map again
        if (c.failing >= 0) {
            m_.card(0).inject("erase_fail", "eb=" + std::to_string(c.failing) + " times=always");
        }
        const uint64_t erases = m_.card(0).counters().erases;
        ASSERT_EQ(send(PAV_IOCTL_MEL_OPEN_MARKERS, nullptr), 0u);
        m_.card(0).clear("erase_fail");
        EXPECT_EQ(mel_copy_eb(channel, 0), 0);
        EXPECT_EQ(mel_copy_eb(channel, 1), 1);
        EXPECT_EQ(ebinfo_table(channel)->info[0].mel_mark, EB_MEL_COPY);
        EXPECT_EQ(ebinfo_table(channel)->info[1].mel_mark, EB_MEL_COPY);
        EXPECT_EQ(m_.card(0).counters().erases - erases, c.failing >= 0 ? 33u : 2u)
            << "a copy that cannot be written is tried 32 times";
        record<8> query;
        ASSERT_EQ(send(PAV_IOCTL_CHANNEL_QUERY, query), 0u);
        EXPECT_EQ(query.get<ULONG>(4), c.has_map);
    }
}
