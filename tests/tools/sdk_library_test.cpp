// The SDK library for this machine (zelt_4.dll) as the bridge loads it, in this process, against a
// machine in this process served on its socket: its own refusals. It starts only with a driver of
// its own version and interface level (29 otherwise), told by a relay on the socket that answers
// for a driver of another build; and a boot setting the card's record does not read back as
// written is refused (35) and not taken as done.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "driver/card/pipeline_device.h"
#include "driver/controller/card_memory.h"
#include "driver/shell/shell.h"
#include "sim/card/card_memory.h"
#include "sim/kernel/control.h"
#include "sim/machine/fd_io.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/machine/wire.h"
#include "tests/support/built_paths.h"
#include "tools/common/device.h"

namespace {

namespace wire = sim::machine::wire;

// The library's C entry points this test calls, as zelt.h declares them.
using zelt_code = uint64_t;
using zelt_handle = void*;
struct zelt_error_info {
    uint64_t code;
    char message[1024];
};
using init_fn = zelt_code (*)(uint32_t, zelt_error_info*);
using create_by_index_fn = zelt_code (*)(uint32_t, zelt_handle*, zelt_error_info*);
using child_create_fn = zelt_code (*)(zelt_handle, zelt_handle*, zelt_error_info*);
using destroy_fn = zelt_code (*)(zelt_handle*, zelt_error_info*);
using setter_fn = zelt_code (*)(zelt_handle, uint8_t, zelt_error_info*);
using getter_fn = bool (*)(zelt_handle, zelt_error_info*);

// A different answer to one request: `bytes` bytes of `value` at `offset` of its record.
struct answer_change {
    uint32_t number = 0;  // the request (Linux number); 0: none
    uint32_t offset = 0;
    uint32_t bytes = 0;
    uint64_t value = 0;
};

// Listens on `path` and passes each connection's control-device requests to the machine's socket
// and the replies back, after changing the answer `change` names: a driver of another build.
// The callers are in this process, so the record the machine filled is this process's memory.
class relay {
  public:
    relay(std::string machine, const std::string& path, answer_change change)
        : machine_(std::move(machine)), change_(change) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(listen_fd_, (sockaddr*)&address, sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~relay() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& c : connections_) {
            ::shutdown(c->client, SHUT_RDWR);
            c->thread.join();
        }
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    bool listening() const { return listen_fd_ >= 0; }

  private:
    struct connection {
        int client;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            for (auto it = connections_.begin(); it != connections_.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
            auto c = std::make_unique<connection>();
            c->client = client;
            connection* raw = c.get();
            c->thread = std::thread([this, raw] {
                pass(raw->client);
                ::close(raw->client);
                raw->done = true;
            });
            connections_.push_back(std::move(c));
        }
    }
    void pass(int client) {
        int machine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, machine_.c_str(), sizeof address.sun_path - 1);
        if (::connect(machine, (sockaddr*)&address, sizeof address) != 0) {
            ::close(machine);
            return;
        }
        const uint32_t changed_code = change_.number != 0 ? linux_ioctl_to_ctl_code(change_.number) : 0;
        for (;;) {
            wire::request r{};
            if (!sim::machine::read_all(client, &r, sizeof r)) break;
            wire::received();
            // A control device's requests carry nothing on the socket but themselves.
            if (r.op != wire::open_device && r.op != wire::device_control && r.op != wire::close_device) break;
            wire::sent();
            wire::reply out{};
            if (!sim::machine::write_all(machine, &r, sizeof r, true) || !sim::machine::read_all(machine, &out, sizeof out)) {
                break;
            }
            wire::received();
            if (r.op == wire::device_control && changed_code != 0 && r.code == changed_code && out.status >= 0) {
                // Written as the machine writes the caller's records, from outside the program.
                iovec local{&change_.value, change_.bytes};
                iovec remote{(void*)(uintptr_t)(r.buffer + change_.offset), change_.bytes};
                if (::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) != (ssize_t)change_.bytes) break;
            }
            wire::sent();
            if (!sim::machine::write_all(client, &out, sizeof out, true)) break;
        }
        ::close(machine);
    }

    std::string machine_;
    answer_change change_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::list<std::unique_ptr<connection>> connections_;
};

class SdkLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/velkor-sdk-library-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        directory_ = base;
        ASSERT_EQ(m_.load_drivers(), STATUS_SUCCESS);
        sim::machine::card_options card;
        card.card.geometry.eb_count = 16;
        card.card.geometry.banks = 1;
        m_.plug(card);
        ASSERT_TRUE(m_.started(0));
        server_ = std::make_unique<sim::machine::Server>(m_, directory_ + "/machine.sock");
        ASSERT_TRUE(server_->listening()) << server_->error();
        // Beside the console programs, where the bridge finds it.
        std::string path = std::filesystem::path(milgrath_program).parent_path() / "zelt_4.dll";
        library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        const char* old = std::getenv("VELKOR_SIM_SOCKET");
        old_socket_ = old != nullptr ? old : "";
        had_socket_ = old != nullptr;
    }
    void TearDown() override {
        relay_.reset();
        if (library_ != nullptr) ::dlclose(library_);
        if (had_socket_) {
            ::setenv("VELKOR_SIM_SOCKET", old_socket_.c_str(), 1);
        } else {
            ::unsetenv("VELKOR_SIM_SOCKET");
        }
        server_.reset();
        m_.stop();
        std::filesystem::remove_all(directory_);
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    // The library reaches the machine through a relay that makes `change` (none: as it is).
    void through_relay(answer_change change = {}) {
        relay_.reset();
        const std::string path = directory_ + "/relay.sock";
        relay_ = std::make_unique<relay>(directory_ + "/machine.sock", path, change);
        ASSERT_TRUE(relay_->listening());
        ::setenv("VELKOR_SIM_SOCKET", path.c_str(), 1);
    }
    template <typename F>
    F entry(const char* name) {
        auto f = reinterpret_cast<F>(::dlsym(library_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // The library started through the relay, the first card and its option ROM opened (destroyed
    // again by close_option_rom).
    void open_option_rom() {
        ASSERT_NO_FATAL_FAILURE(through_relay());
        auto init = entry<init_fn>("zelt_init");
        auto create = entry<create_by_index_fn>("zelt_qel_create_by_index");
        auto optrom_create = entry<child_create_fn>("zelt_bytecode_optrom_create");
        ASSERT_FALSE(HasFailure());
        zelt_error_info err{};
        ASSERT_EQ(init(0, &err), 0u) << err.message;
        ASSERT_EQ(create(0, &card_, &err), 0u) << err.message;
        ASSERT_EQ(optrom_create(card_, &rom_, &err), 0u) << err.message;
    }
    void close_option_rom() {
        auto destroy = entry<destroy_fn>("zelt_destroy");
        EXPECT_EQ(destroy(&rom_, nullptr), 0u);
        EXPECT_EQ(destroy(&card_, nullptr), 0u);
    }

    sim::machine::Machine m_;
    std::unique_ptr<sim::machine::Server> server_;
    std::unique_ptr<relay> relay_;
    std::string directory_;
    void* library_ = nullptr;
    std::string old_socket_;
    bool had_socket_ = false;
    zelt_handle card_ = nullptr;
    zelt_handle rom_ = nullptr;
};

// The driver answers its version in the driver information record (major, minor, micro at 20, 24
// and 28) and its interface level; the library starts with its own 4.2.2 at level 125 only.
TEST_F(SdkLibraryTest, ItStartsOnlyWithADriverOfItsOwnVersion) {
    const struct {
        const char* what;
        answer_change change;
        zelt_code result;
    } rows[] = {
        {"this build's driver", {}, 0},
        {"another micro version", {PAV_IOCTL_GET_DRIVER_INFO, 28, 4, 3}, 29},
        {"another minor version", {PAV_IOCTL_GET_DRIVER_INFO, 24, 4, 1}, 29},
        {"another major version", {PAV_IOCTL_GET_DRIVER_INFO, 20, 4, 3}, 29},
        {"another interface level", {PAV_IOCTL_GET_INTERFACE_LEVEL, 0, 8, 124}, 29},
    };
    auto init = entry<init_fn>("zelt_init");
    ASSERT_NE(init, nullptr);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(through_relay(r.change));
        zelt_error_info err{};
        EXPECT_EQ(init(0, &err), r.result);
        EXPECT_EQ(err.code, r.result);
        EXPECT_STREQ(err.message,
                     r.result == 0 ? "" : "API version mismatch between device(s) and the Tavrin-io driver.");
    }
}

// A card whose settings record does not read back as written (its first word reads otherwise
// every time): a setting that changes the record is refused with 35 and nothing claims it was
// taken; one the defaults already hold passes. Once the record reads true the settings take.
TEST_F(SdkLibraryTest, ASettingTheCardDoesNotReadBackIsRefused) {
    ASSERT_NO_FATAL_FAILURE(open_option_rom());
    zelt_handle rom = rom_;
    zelt_error_info err{};

    const struct {
        const char* setter;
        const char* getter;
        uint8_t value;
        zelt_code result;  // while the record does not read back
    } rows[] = {
        {"zelt_set_uefi_terse_msgs_enabled", "zelt_uefi_terse_msgs_enabled", 1, 35},
        {"zelt_set_enabled", "zelt_enabled", 0, 35},
        {"zelt_set_bootable", "zelt_bootable", 1, 0},  // bootable by default
    };
    const std::string refused = "Failed to read from or write to the device. The card did not keep the settings "
                                "written (the machine's log says why, such as no space left where it keeps them).";
    m_.bar(0).memory_glitch(sim::card::CardMemory::settings_area, 1000000);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.setter);
        auto set = entry<setter_fn>(r.setter);
        ASSERT_NE(set, nullptr);
        err = {};
        EXPECT_EQ(set(rom, r.value, &err), r.result);
        EXPECT_EQ(err.code, r.result);
        EXPECT_EQ(err.message, r.result == 0 ? std::string() : refused);
    }
    m_.bar(0).memory_glitch(sim::card::CardMemory::settings_area, 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.setter) + " once the record reads true");
        auto set = entry<setter_fn>(r.setter);
        auto get = entry<getter_fn>(r.getter);
        ASSERT_NE(get, nullptr);
        err = {};
        EXPECT_EQ(set(rom, r.value, &err), 0u) << err.message;
        EXPECT_EQ(get(rom, &err), r.value != 0);
    }
    close_option_rom();
}

// The SDK reads and writes the card's settings through the card memory's window, a register
// request at a time, while the driver reads the same memory (its factory record) through the
// same registers: neither gets the other's words.
TEST_F(SdkLibraryTest, TheSdksSettingsAndTheDriversCardMemoryReadsDoNotMix) {
    ASSERT_NO_FATAL_FAILURE(open_option_rom());
    auto set_terse = entry<setter_fn>("zelt_set_uefi_terse_msgs_enabled");
    auto terse = entry<getter_fn>("zelt_uefi_terse_msgs_enabled");
    auto enabled = entry<getter_fn>("zelt_enabled");
    ASSERT_FALSE(HasFailure());
    zelt_handle rom = rom_;
    zelt_error_info err{};
    ASSERT_EQ(set_terse(rom, 1, &err), 0u) << err.message;

    pipeline_device* device = PavGetFdoContext(m_.function_device(0))->card;
    UCHAR factory[64] = {};
    ASSERT_EQ(cmem_read(device, CMEM_FACTORY_RECORD, sizeof factory, factory, 1), 0);
    std::atomic<bool> done{false};
    std::atomic<int> driver_reads{0}, driver_mixed{0};
    std::thread driver([&] {
        while (!done) {
            UCHAR again[sizeof factory] = {};
            if (cmem_read(device, CMEM_FACTORY_RECORD, sizeof again, again, 1) != 0 ||
                std::memcmp(again, factory, sizeof again) != 0) {
                driver_mixed++;
            }
            driver_reads++;
            // The driver's own reads are few (its start, a re-initialisation): a pause between
            // them, so that the SDK's requests get the window too.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // The SDK's requests run back to back until twenty reads of the driver's came among them.
    int sdk_mixed = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; driver_reads < 20 && std::chrono::steady_clock::now() < bound; i++) {
        err = {};
        bool t = terse(rom, &err);
        bool on = enabled(rom, &err);
        sdk_mixed += t && on && err.code == 0 ? 0 : 1;
        if (i % 10 == 0) {
            sdk_mixed += set_terse(rom, 1, &err) == 0 ? 0 : 1;
        }
    }
    done = true;
    driver.join();
    EXPECT_GT(driver_reads.load(), 0);
    EXPECT_EQ(driver_mixed.load(), 0) << "of " << driver_reads.load() << " reads of the driver's";
    EXPECT_EQ(sdk_mixed, 0) << "of the SDK's settings";
    close_option_rom();
}

}  // namespace
