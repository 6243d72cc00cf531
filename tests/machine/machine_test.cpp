// The simulated host with strovane and orrimand: cards named and started, minimal mode and its
// reasons, numbers given back, the control device reached from this process and from another
// one, failures injected at every allocation of a probe, and unload with every tag at zero.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/store/io/bdev_data.h"
#include "driver/store/io/capabilities.h"
#include "driver/control/control_ioctl.h"
#include "driver/controller/card.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/params.h"
#include "driver/shell/shell.h"
#include "driver/shell/ioctl_code.h"
#include "tests/support/control_code.h"
#include "tests/support/debug_text.h"
#include "sim/kernel/control.h"
#include "sim/kernel/registry_control.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/win32/win32.h"

namespace {

// Gives a driver variable its value back when the test ends: the driver's variables outlive its
// unload in the machine.
class restored {
  public:
    explicit restored(LONG& variable) : variable_(variable), value_(variable) {}
    ~restored() { variable_ = value_; }
    restored(const restored&) = delete;
    restored& operator=(const restored&) = delete;

  private:
    LONG& variable_;
    LONG value_;
};

struct MachineTest : ::testing::Test {
    void TearDown() override {
        sim::kernel::clear_faults();
    }
    static sim::machine::card_options card_on(ULONG bus) {
        sim::machine::card_options c;
        c.bus = bus;
        c.numa_node = 0;
        c.card.geometry.eb_count = 16;
        return c;
    }
};

TEST_F(MachineTest, TwoCardsAreNamedAndUnloadLeavesNoPool) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        m.plug(card_on(3));
        m.plug(card_on(4));
        EXPECT_TRUE(m.started(0));
        EXPECT_TRUE(m.started(1));
        EXPECT_TRUE(has_line("dov0 at 0000:03:00.0\n"));
        EXPECT_TRUE(has_line("dov1 at 0000:04:00.0\n"));
        // Both pass the management processor's and the manufacturing data's checks, taking their
        // product name from it, and run in normal mode: their NAND controller came up and their
        // channel runs. Neither card was told of minimal mode.
        EXPECT_TRUE(has_line("Velkor 0000:03:00.0: PMP Address: 1 1 2\n"));
        EXPECT_TRUE(has_line("Velkor Ombrel3 1.2TB 0000:03:00.0: probed dov0\n"));
        EXPECT_FALSE(has_text("Unable to communicate with SMP"));
        EXPECT_FALSE(has_text("MID data unavailable"));
        EXPECT_FALSE(has_text("MINIMAL MODE DRIVER"));
        for (size_t i = 0; i < 2; i++) {
            pipeline_device* card = PavGetFdoContext(m.function_device(i))->card;
            EXPECT_EQ(card->minimal_mode_reasons, 0u);
            ASSERT_NE(card->nand, nullptr);
            EXPECT_FALSE(channel_failed(card->nand));
            for (uint32_t notice : m.card(i).control_writes()) {
                EXPECT_NE(notice, 0x20000000u);
            }
        }
        m.stop();
        EXPECT_TRUE(has_line("Velkor driver unloaded...\n"));
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

TEST_F(MachineTest, NumbersComeBackLowestFirstWhenACardGoesAway) {
    sim::machine::Machine m;
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    for (ULONG bus = 3; bus < 6; bus++) {
        m.plug(card_on(bus));
    }
    m.unplug(1);
    sim::kernel::clear_debug_lines();
    m.plug(card_on(7));
    EXPECT_TRUE(has_line("dov1 at 0000:07:00.0\n"));
    m.plug(card_on(8));
    EXPECT_TRUE(has_line("dov3 at 0000:08:00.0\n"));
}

struct firmware_case {
    ULONG version;
    bool minimal;
    const char* line;
};

TEST_F(MachineTest, FirmwareOutsideTheWindowGivesMinimalMode) {
    const firmware_case cases[] = {
        {0x801C11, false, nullptr},
        {0x801C10, true, "Minimum firmware version supported is 8.7.17. Current firmware version is 8.7.16."},
        {0x802800, true, "Unsupported firmware version 8.10.0 detected, version must be less than 8.10.0."},
    };
    for (const firmware_case& c : cases) {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        auto o = card_on(3);
        o.controller.fw_version = c.version;
        m.plug(o);
        EXPECT_TRUE(m.started(0));
        EXPECT_EQ(has_text("MINIMAL MODE DRIVER: Firmware is incompatible."), c.minimal) << std::hex << c.version;
        if (c.line != nullptr) {
            EXPECT_TRUE(has_text(c.line));
        }
        EXPECT_TRUE(has_line("dov0 at 0000:03:00.0\n"));
    }
}

TEST_F(MachineTest, UnsupportedKindOrLostBusFailsTheStart) {
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        auto o = card_on(3);
        o.controller.kind = 2;
        m.plug(o);
        EXPECT_FALSE(m.started(0));
        EXPECT_TRUE(has_text("Kelvo hardware not supported by this driver."));
        EXPECT_TRUE(has_text("MINIMAL MODE DRIVER: Controller hardware not supported by this driver (2)."));
        EXPECT_TRUE(has_text("Drive startup failed (-22)."));
        // Its number went back.
        m.plug(card_on(4));
        EXPECT_TRUE(has_line("dov0 at 0000:04:00.0\n"));
    }
    EXPECT_EQ(sim::kernel::pool_leak_report(), "");
}

// Every allocation of a probe, failed in turn: the card fails to start or comes up in minimal
// mode, nothing leaks, and the next card still starts. The card is small (one bank, sixteen
// blocks, the fewest requests the pool keeps) and its start does not read its management data,
// so that each probe stays short; the clock runs ten times as fast, as most of a probe is waits
// of machine time (the card's resets, the channel's completion poll), while the channel's
// watchdog is still five seconds of a busy host's.
TEST_F(MachineTest, InjectedAllocationFailureAtEveryStepOfProbe) {
    restored requests(min_requests);
    restored eb_map(velkor_load_eb_map);
    sim::machine::machine_options mo;
    mo.kernel.clock_rate = 10;
    sim::machine::Machine m(mo);
    const std::string parameters = std::string(sim::machine::Machine::service_key("strovane")) + "\\Parameters";
    sim::kernel::registry_set_dword(parameters, "VELKOR_MIN_NUM_REQUEST_STRUCTURES", 16);
    sim::kernel::registry_set_dword(parameters, "VELKOR_LOAD_EB_MAP", 0);
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    auto card_on = [](ULONG bus) {
        sim::machine::card_options c = MachineTest::card_on(bus);
        c.card.geometry.banks = 1;
        return c;
    };
    // A first card sets up the driver-wide state (per-processor threads, the saved-state record
    // of its card key) that lives until unload; every later probe of the same card must leave
    // the pool exactly as it found it.
    m.unplug(m.plug(card_on(3)));
    auto before = sim::kernel::pool_outstanding();
    uint64_t start = sim::kernel::attempts(sim::kernel::fault_site::pool);
    size_t probe = m.plug(card_on(3));
    ASSERT_TRUE(m.started(probe));
    uint64_t allocations = sim::kernel::attempts(sim::kernel::fault_site::pool) - start;
    m.unplug(probe);
    EXPECT_EQ(sim::kernel::pool_outstanding(), before);
    ASSERT_GT(allocations, 3u);
    // A failure that keeps the adapter's manufacturing data from being read gives the card another
    // key (its board's, or its location's), whose saved-state record (40 bytes of "mal4", with the
    // power credit the adapter's cards share) also lives until unload; nothing else may stay.
    constexpr uint64_t saved_state_record = 40;
    // The thread sanitizer, which looks for races rather than for what a failed step leaves, takes
    // every third step: each probe costs it a second.
#if defined(__SANITIZE_THREAD__)
    constexpr uint64_t step = 3;
#else
    constexpr uint64_t step = 1;
#endif
    for (uint64_t n = 1; n <= allocations; n += step) {
        sim::kernel::fail_nth(sim::kernel::fault_site::pool, n);
        size_t i = m.plug(card_on(3));
        sim::kernel::clear_faults();
        m.unplug(i);
        auto after = sim::kernel::pool_outstanding();
        auto with_new_key = before;
        with_new_key["mal4"].allocations += 1;
        with_new_key["mal4"].bytes += saved_state_record;
        if (after == with_new_key) {
            before = after;
        }
        EXPECT_EQ(after, before) << "allocation " << n;
    }
    sim::kernel::clear_debug_lines();
    size_t last = m.plug(card_on(3));
    EXPECT_TRUE(m.started(last));
    EXPECT_TRUE(has_text("dov0 at"));
}

TEST_F(MachineTest, ControlRequestsReachTheControlInterfaceAndThePrivateRequests) {
    sim::machine::Machine m;
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    m.plug(card_on(3));
    sim::win32::use_machine(&m);
    HANDLE h = CreateFileA("\\\\.\\dov0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char record[280] = {};
    DWORD returned = 0;

    // The PCI configuration read of the private requests, through the configuration ports.
    ULONG code = 0;
    ULONG length = 0;
    pav_linux_to_ctl_code(PAV_IOCTL_W_PCI_CFG_READ, &code, &length);
    ULONG pci[10] = {0, 3, 0, 0, 0, 0, 1, 1, 0, 0};  // bus 3, offset 0, 16 bits, count 1
    EXPECT_TRUE(DeviceIoControl(h, code, pci, length, pci, length, &returned, nullptr));
    EXPECT_EQ(pci[8], 0x5EC7u);
    pci[1] = 300;  // no such bus: refused, never another device
    EXPECT_FALSE(DeviceIoControl(h, code, pci, length, pci, length, &returned, nullptr));

    // A number that passes both lists but that no handler serves.
    EXPECT_FALSE(DeviceIoControl(h, 0x00686183, record, 1, record, 1, &returned, nullptr));
    EXPECT_EQ(sim::win32::last_status(), 0xC0000010u);
    EXPECT_TRUE(has_text("dov0: Unhandled ioctl: windows: 0x686183, linux: 0x40016860"));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(CreateFileA("\\\\.\\dov7", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    sim::win32::use_machine(nullptr);
}

TEST_F(MachineTest, AnotherProcessReachesTheControlDeviceOverTheSocket) {
    sim::machine::Machine m;
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    m.plug(card_on(3));
    std::string path = "/tmp/velkor-machine-test-" + std::to_string(getpid()) + ".sock";
    sim::machine::Server server(m, path);
    ASSERT_TRUE(server.listening());
    pid_t child = fork();
    if (child == 0) {
        // The child sends a PCI configuration read; its buffer is copied across processes.
        sim::win32::use_socket(path);
        HANDLE h = CreateFileA("\\\\.\\dov0", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            _exit(2);
        }
        ULONG code = 0;
        ULONG length = 0;
        pav_linux_to_ctl_code(PAV_IOCTL_W_PCI_CFG_READ, &code, &length);
        ULONG pci[10] = {0, 3, 0, 0, 2, 0, 1, 1, 0, 0};  // device id at offset 2
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, pci, length, pci, length, &returned, nullptr);
        CloseHandle(h);
        _exit(ok && pci[8] == 0x0301 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    server.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A connection's thread is gone once its peer has seen the connection end and the ended ones are
// joined: nothing of a connection outlives it (a harness that checks for leaks between
// connections, as the socket's fuzz target does, finds none of its thread's).
TEST_F(MachineTest, AnEndedConnectionsThreadIsJoinedOnRequest) {
    sim::machine::Machine m;
    ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
    std::string path = "/tmp/velkor-machine-join-" + std::to_string(getpid()) + ".sock";
    sim::machine::Server server(m, path);
    ASSERT_TRUE(server.listening());
    // The connections' threads by their name: the machine's own threads come and go meanwhile.
    auto threads = [] {
        size_t n = 0;
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(t.path() / "comm");
            std::string name;
            std::getline(comm, name);
            n += name == sim::machine::Server::connection_thread_name ? 1 : 0;
        }
        return n;
    };
    const size_t before = threads();
    ASSERT_EQ(before, 0u);
    for (int i = 0; i < 20; i++) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, (sockaddr*)&address, sizeof address), 0);
        ASSERT_EQ(::send(fd, "garbage\n", 8, MSG_NOSIGNAL), 8);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, sim::machine::Server::stall_ms + 10000), 1) << "the machine kept connection " << i;
        char byte = 0;
        EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the machine ends it without a reply";
        ::close(fd);
        EXPECT_EQ(server.join_ended(), 0u) << "connection " << i;
        // A joined thread's task leaves /proc a moment after the join returns.
        for (int wait = 0; wait < 500 && threads() != before; wait++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(threads(), before) << "connection " << i << "'s thread outlived it";
    }
    server.stop();
}

// The machine's installation gives the driver small page chunks unless the caller or the
// registry already names a size, and the driver's load takes its two first chunks as the registry
// says (their search table beside them: 8 bytes for each chunk of 1 TiB of them).
TEST_F(MachineTest, TheDriverTakesItsPageChunksAsTheRegistrySays) {
    restored enable(pav_chunk_enable);
    restored megabytes(pav_chunk_size_mb);
    const std::string parameters = std::string(sim::machine::Machine::service_key("strovane")) + "\\Parameters";
    struct named {
        std::vector<std::pair<std::string, uint32_t>> defaults;
        uint32_t megabytes;  // in the registry
        uint64_t bytes;      // the chunks and their table after the load
    };
    const named cases[] = {
        {{}, 4, 2 * (4u << 20) + (1u << 20) / 4 * 8},
        {{{"PAV_CHUNK_SIZE_MB", 16}}, 16, 2 * (16u << 20) + (1u << 20) / 16 * 8},
        {{{"PAV_CHUNK_ENABLE", 0}}, 4, 0},
    };
    for (const named& n : cases) {
        pav_chunk_enable = 1;  // as a fresh load of the driver finds it
        sim::machine::machine_options options;
        options.default_parameters = n.defaults;
        sim::machine::Machine m(options);
        EXPECT_EQ(sim::kernel::registry_get_dword(parameters, "PAV_CHUNK_SIZE_MB"), n.megabytes);
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        EXPECT_EQ(sim::kernel::pool_outstanding("zpg4").bytes, n.bytes) << n.megabytes << " MiB";
    }
}

// A card's media live in the machine's state directory: what the card held when its machine
// stopped, or was killed, is there when a machine starts on the directory again. Each card has
// a file of its own, sparse (only what was written takes room).
TEST_F(MachineTest, CardMediaOutlastTheMachineInItsStateDirectory) {
    std::string base = (std::filesystem::temp_directory_path() / "velkor-media-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    const std::string state = base;
    const std::vector<uint8_t> bytes = {0x5A, 0x01, 0xC3, 0x7E, 0x00, 0xFF, 0x42};
    {
        sim::machine::machine_options options;
        options.state_directory = state;
        sim::machine::Machine m(options);
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        m.plug(card_on(3));
        m.plug(card_on(4));
        EXPECT_EQ(m.media_path(1), state + "/card1.media");
        m.card(0).media_poke(3, 1, 5, 100, bytes);
        m.card(1).media_poke(3, 1, 5, 100, {0x11});
        EXPECT_TRUE(m.stop());
    }
    // What the machine wrote into each file: its 4 KiB blocks that hold a byte other than zero
    // (a hole reads as zeros). Counted from the bytes rather than from the blocks the file
    // system allocated, which depend on the file system (one in memory may allocate them all);
    // only the file's data extents are read (the files are as large as the cards' media).
    for (const char* name : {"/card0.media", "/card1.media"}) {
        const int fd = ::open((state + name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << name;
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const auto size = (uint64_t)st.st_size;
        uint64_t written = 0;
        std::vector<char> block(4096);
        off_t at = ::lseek(fd, 0, SEEK_DATA);
        while (at >= 0 && (uint64_t)at < size) {
            const off_t hole = ::lseek(fd, at, SEEK_HOLE);
            const off_t end = hole < 0 ? (off_t)size : hole;
            for (off_t b = at & ~(off_t)4095; b < end; b += 4096) {
                const ssize_t got = ::pread(fd, block.data(), block.size(), b);
                if (got > 0 && std::any_of(block.begin(), block.begin() + got, [](char c) { return c != 0; })) {
                    written += (uint64_t)got;
                }
            }
            at = ::lseek(fd, end, SEEK_DATA);
        }
        ::close(fd);
        EXPECT_LT(written, size / 4) << name << " is not sparse";
    }
    {
        sim::machine::machine_options options;
        options.state_directory = state;
        sim::machine::Machine m(options);
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        m.plug(card_on(3));
        m.plug(card_on(4));
        EXPECT_EQ(m.card(0).media_peek(3, 1, 5, 100, bytes.size()), bytes);
        EXPECT_EQ(m.card(1).media_peek(3, 1, 5, 100, 2), (std::vector<uint8_t>{0x11, 0xFF}));
        EXPECT_EQ(m.card(0).media_peek(4, 1, 5, 100, 1), std::vector<uint8_t>{0xFF}) << "the rest stays erased";
    }
    // Without a state directory nothing is kept: every machine's cards start erased.
    {
        sim::machine::Machine m;
        ASSERT_EQ(m.load_drivers(), STATUS_SUCCESS);
        m.plug(card_on(3));
        EXPECT_EQ(m.media_path(0), "");
        EXPECT_EQ(m.card(0).media_peek(3, 1, 5, 100, 1), std::vector<uint8_t>{0xFF});
    }
    std::filesystem::remove_all(state);
}

TEST(ControlCode, MapsBothWays) {
    struct row {
        ULONG code;
        ULONG input;
        ULONG number;
    };
    const row rows[] = {
        {0x0068E19B, 280, 0xC1186866},
        {0x0077E3EF, 40, 0xC02877FB},
        {0x0077E3F3, 40, 0xC02877FC},
        {0x0077E00B, 256, 0xC1007702},
        {0x00686257, 4, 0x40046895},
    };
    for (const row& r : rows) {
        ULONG number = 0;
        ASSERT_TRUE(pav_ctl_code_to_linux(r.code, r.input, &number));
        EXPECT_EQ(number, r.number) << std::hex << r.code;
        ULONG code = 0;
        ULONG input = 0;
        pav_linux_to_ctl_code(r.number, &code, &input);
        EXPECT_EQ(code, r.code) << std::hex << r.number;
        EXPECT_EQ(input, r.input);
    }
    ULONG number = 0;
    EXPECT_FALSE(pav_ctl_code_to_linux(0x0068E19B, 0x4000, &number));  // would turn into direction bits
    EXPECT_FALSE(pav_ctl_code_to_linux(0x00680003, 4, &number));        // function below 0x800
}

}  // namespace
