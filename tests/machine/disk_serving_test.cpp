// The machine's disks as the disk stack and block clients reach them: the class driver's side
// finds a card's child disk with its size, limits and serial number, reads and writes it in the
// pieces the adapter takes, flushes and trims it; over the machine's socket a client lists, opens,
// reads, writes, flushes and trims a disk, and bad requests (outside the disk, of no length or
// too long, on a disk that went away, from a client that hangs up in the middle) are refused
// while the machine goes on serving; a disk powered down on its own holds its requests until it
// is back. The disk is the partition of a card that pav-format formatted
// and attached (tests/support/disk_on_machine.h).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/uuid.h"
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/kmdf/control.h"
#include "sim/machine/disk_client.h"
#include "sim/machine/fd_io.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/machine/wire.h"
#include "tests/support/disk_on_machine.h"
#include "tests/support/kernel_fixture.h"

namespace {

using sim::machine::DiskClient;
namespace wire = sim::machine::wire;

// `length` bytes that name their offset on the disk and `seed`.
std::vector<UCHAR> pattern(ULONG64 offset, size_t length, UCHAR seed) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; i++) {
        ULONG64 at = offset + i;
        bytes[i] = (UCHAR)(at / 512 * 131 + at % 512 * 7 + seed * 59);
    }
    return bytes;
}

class DiskServingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_));
    }
    void TearDown() override {
        server_.reset();
        if (machine_ != nullptr) {
            machine_->stop();
            machine_.reset();
        }
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_);
        }
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    // The card's one child disk device.
    WDFDEVICE disk_device() {
        std::vector<WDFDEVICE> children = sim::kmdf::child_devices(machine_->function_device(0));
        EXPECT_EQ(children.size(), 1u);
        return children.empty() ? nullptr : children[0];
    }
    // Waits (10 s at most) until the disk device's queue holds `n` requests or more.
    static bool holds(WDFDEVICE device, ULONG n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sim::kmdf::held_requests(device) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits (10 s at most) until no status is pending any more, then joins the threads that set
    // them; requests still held then are ended by the machine's stop, so that the threads end.
    bool finished(std::vector<std::atomic<NTSTATUS>*> statuses, std::vector<std::thread*> threads) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool all = false;
        while (!all && std::chrono::steady_clock::now() < deadline) {
            all = true;
            for (auto* s : statuses) all = all && s->load() != STATUS_PENDING;
            if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!all) machine_->stop();
        for (std::thread* t : threads) t->join();
        return all;
    }

    // The partition's UUID as the disk reports it for its serial number.
    std::string uuid() {
        char text[PAV_UUID_TEXT_SIZE];
        pav_uuid_unparse(disk_.partition().identity, text);
        return text;
    }

    std::unique_ptr<sim::disk::Disk> open(const std::string& name) {
        std::unique_ptr<sim::disk::Disk> d;
        EXPECT_EQ(machine_->open_disk(name, &d), STATUS_SUCCESS) << name;
        return d;
    }

    // Serves the machine on a socket of a directory of the test's own.
    std::string serve() {
        char base[] = "/tmp/velkor-disk-XXXXXX";
        EXPECT_NE(::mkdtemp(base), nullptr);
        directory_ = base;
        socket_ = directory_ + "/machine.sock";
        server_ = std::make_unique<sim::machine::Server>(*machine_, socket_);
        EXPECT_TRUE(server_->listening()) << server_->error();
        return socket_;
    }

    // A raw connection, for requests a well-behaved client never sends.
    int raw_connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, (sockaddr*)&address, sizeof address), 0);
        return fd;
    }
    static bool send_request(int fd, uint32_t op, uint64_t handle, uint64_t offset, uint64_t length,
                             const std::string& name = "") {
        wire::request r{};
        r.op = op;
        r.handle = handle;
        r.offset = offset;
        r.length = length;
        std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
        wire::sent();
        return sim::machine::write_all(fd, &r, sizeof r, true);
    }
    static bool get_reply(int fd, wire::reply* out) {
        bool ok = sim::machine::read_all(fd, out, sizeof *out);
        wire::received();
        return ok;
    }
    // Waits, for a bounded time, for the machine to end the connection without a reply: "" then,
    // else what it did instead (a connection kept open would otherwise hold the test without a
    // word until its time-out).
    static std::string ended_without_reply(int fd) {
        const int bound_ms = sim::machine::Server::stall_ms + 10000;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, bound_ms) != 1) {
            return "the machine kept the connection open for " + std::to_string(bound_ms / 1000) + " s";
        }
        char byte = 0;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n > 0) {
            return "the machine answered instead of ending the connection";
        }
        return n == 0 || errno == ECONNRESET ? "" : std::string("the connection failed: ") + std::strerror(errno);
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    DiskOnMachine disk_;
    std::unique_ptr<sim::machine::Server> server_;
    std::string directory_;
    std::string socket_;
};

TEST_F(DiskServingTest, TheClassDriverFindsTheDiskAndServesItsRequests) {
    auto disks = machine_->disks();
    ASSERT_EQ(disks.size(), 1u);
    const sim::disk::disk_info& info = disks[0];
    EXPECT_EQ(info.name, "dov0");
    EXPECT_EQ(info.card, "dov0");
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.sectors, disk_.partition().length);
    EXPECT_EQ(info.max_transfer, 0x20000u);
    EXPECT_EQ(info.alignment_mask, 7u);
    EXPECT_EQ(info.serial, uuid());

    // By its name and by its card's; a name of neither is not found.
    auto disk = open("dov0");
    ASSERT_NE(disk, nullptr);
    EXPECT_NE(open("dov0"), nullptr);
    std::unique_ptr<sim::disk::Disk> none;
    EXPECT_EQ(machine_->open_disk("dov1", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(none, nullptr);

    // 1 MiB and a sector, not aligned to a piece: nine SRBs in one MDL, and back.
    const ULONG64 at = 3 * 512;
    const ULONG length = (1u << 20) + 512;
    std::vector<UCHAR> data = pattern(at, length, 1);
    ASSERT_EQ(disk->write(at, data.data(), length), STATUS_SUCCESS);
    std::vector<UCHAR> back(length, 0xEE);
    ASSERT_EQ(disk->read(at, back.data(), length), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(disk->flush(), STATUS_SUCCESS);

    // The last sector, then a trim of whole sectors inside a byte range: its neighbours stay.
    const ULONG64 last = info.bytes() - 512;
    std::vector<UCHAR> tail = pattern(last, 512, 2);
    ASSERT_EQ(disk->write(last, tail.data(), 512), STATUS_SUCCESS);
    ASSERT_EQ(disk->trim(at + 512 - 100, 3 * 512 + 200), STATUS_SUCCESS);
    std::vector<UCHAR> expected(data.begin(), data.begin() + 6 * 512);
    std::fill(expected.begin() + 512, expected.begin() + 4 * 512, 0);
    // The trim answers before its last piece is done.
    EXPECT_TRUE(eventually([&] {
        std::vector<UCHAR> now(6 * 512);
        return disk->read(at, now.data(), (ULONG)now.size()) == STATUS_SUCCESS && now == expected;
    }));
    ASSERT_EQ(disk->read(last, back.data(), 512), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), back.begin()));
}

TEST_F(DiskServingTest, TheClassDriverRefusesWhatTheDiskCannotTakeAndWritesNothing) {
    auto disk = open("dov0");
    ASSERT_NE(disk, nullptr);
    const ULONG64 end = disk->info().bytes();
    std::vector<UCHAR> buffer(8192 + 8, 0x5C);
    UCHAR* aligned = buffer.data() + (8 - ((uintptr_t)buffer.data() & 7)) % 8;
    struct row {
        const char* what;
        ULONG64 offset;
        UCHAR* data;
        ULONG length;
    } rows[] = {
        {"after the end", end, aligned, 512},
        {"over the end", end - 512, aligned, 1024},
        {"far past the end", 1ull << 60, aligned, 512},
        {"part of a sector", 0, aligned, 100},
        {"inside a sector", 10, aligned, 512},
        {"a buffer the adapter cannot take", 0, aligned + 1, 512},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(disk->write(r.offset, r.data, r.length), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(disk->read(r.offset, r.data, r.length), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(disk->trim(end - 512, 1024), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(disk->write(0, aligned, 0), STATUS_SUCCESS);  // nothing to do
    std::vector<UCHAR> first(1024, 0xEE);
    ASSERT_EQ(disk->read(end - 1024, first.data(), 1024), STATUS_SUCCESS);
    EXPECT_EQ(first, std::vector<UCHAR>(1024, 0));
    ASSERT_EQ(disk->read(0, first.data(), 1024), STATUS_SUCCESS);
    EXPECT_EQ(first, std::vector<UCHAR>(1024, 0));
}

TEST_F(DiskServingTest, ADiskThatWentAwayFailsItsRequestsAndComesBackWithItsData) {
    auto disk = open("dov0");
    ASSERT_NE(disk, nullptr);
    std::vector<UCHAR> data = pattern(4096, 4096, 3);
    ASSERT_EQ(disk->write(4096, data.data(), 4096), STATUS_SUCCESS);

    ASSERT_EQ(disk_.hide(true), 0);
    EXPECT_TRUE(disk->removed());
    std::vector<UCHAR> back(4096, 0xEE);
    EXPECT_EQ(disk->read(4096, back.data(), 4096), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(disk->write(4096, data.data(), 4096), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(disk->flush(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(disk->trim(0, 4096), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(machine_->disks().empty());
    std::unique_ptr<sim::disk::Disk> gone;
    EXPECT_EQ(machine_->open_disk("dov0", &gone), STATUS_OBJECT_NAME_NOT_FOUND);

    // Exposed again it is a new disk device, with what the old one wrote.
    ASSERT_EQ(disk_.expose(), 0);
    auto again = open("dov0");
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->read(4096, back.data(), 4096), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(disk->read(4096, back.data(), 4096), STATUS_NO_SUCH_DEVICE);  // the old one stays gone
}

TEST_F(DiskServingTest, ADiskOfACardWithSeveralIsOpenedByItsName) {
    // The card's partition gives way to two, each a disk of the card.
    vsu* compatibility = &disk_.partition();
    ASSERT_EQ(vsu_get(compatibility), 0);
    ASSERT_EQ(vsu_delete(compatibility), 0);
    const ULONG64 lengths[] = {1ull << 16, 1ull << 17};
    for (ULONG64 length : lengths) {
        vsu_create_record request{};
        vsu_type_of(1, request.type);
        for (int i = 0; i < 16; i++) request.identity[i] = (UCHAR)(length >> 16 << 4 | i);
        request.logical_base = VSU_AUTO_BASE;
        request.length = length;
        request.phys_max = ~0ull;
        vsu* made = nullptr;
        ASSERT_EQ(vsu_create(&disk_.partitions(), &request, &made), 0);
        vsu_put(made);
    }

    auto disks = machine_->disks();
    ASSERT_EQ(disks.size(), 2u);
    std::unique_ptr<sim::disk::Disk> which;
    EXPECT_EQ(machine_->open_disk("dov0", &which), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(which, nullptr);
    for (const sim::disk::disk_info& info : disks) {
        SCOPED_TRACE(info.name);
        EXPECT_EQ(info.card, "dov0");
        auto disk = open(info.name);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->info().sectors, info.sectors);
        std::vector<UCHAR> data = pattern(info.bytes() - 4096, 4096, 7);
        ASSERT_EQ(disk->write(info.bytes() - 4096, data.data(), 4096), STATUS_SUCCESS);
        std::vector<UCHAR> back(4096, 0xEE);
        EXPECT_EQ(disk->read(info.bytes() - 4096, back.data(), 4096), STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(disks[0].sectors + disks[1].sectors, lengths[0] + lengths[1]);
}

// ---- Over the socket

TEST_F(DiskServingTest, AClientListsOpensReadsWritesFlushesAndTrimsOverTheSocket) {
    serve();
    DiskClient client;
    ASSERT_TRUE(client.connect(socket_)) << client.error();
    std::vector<sim::machine::listed_disk> disks;
    ASSERT_TRUE(client.list(&disks)) << client.error();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name, "dov0");
    EXPECT_EQ(disks[0].card, "dov0");
    EXPECT_EQ(disks[0].bytes, disk_.partition().length * 512);
    EXPECT_EQ(disks[0].sector_size, 512u);
    EXPECT_EQ(disks[0].serial, uuid());

    uint64_t handle = 0, bytes = 0;
    uint32_t sector = 0;
    ASSERT_TRUE(client.open("dov0", &handle, &bytes, &sector)) << client.error();
    EXPECT_EQ(bytes, disks[0].bytes);
    EXPECT_EQ(sector, 512u);
    const uint32_t length = 3u << 20;
    std::vector<UCHAR> data = pattern(1 << 20, length, 4);
    ASSERT_TRUE(client.write(handle, 1 << 20, data.data(), length)) << client.error();
    ASSERT_TRUE(client.flush(handle)) << client.error();
    std::vector<UCHAR> back(length);
    ASSERT_TRUE(client.read(handle, 1 << 20, back.data(), length)) << client.error();
    EXPECT_EQ(back, data);
    ASSERT_TRUE(client.trim(handle, 1 << 20, 1 << 20)) << client.error();
    EXPECT_TRUE(eventually([&] {
        std::vector<UCHAR> now(4096);
        return client.read(handle, 1 << 20, now.data(), 4096) && now == std::vector<UCHAR>(4096, 0);
    }));
    ASSERT_TRUE(client.read(handle, 2 << 20, back.data(), 4096));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, data.begin() + (1 << 20)));
    // The most one request carries, in MDLs of 16 MiB.
    const uint32_t most = wire::largest_disk_transfer;
    ASSERT_GT(bytes, most);
    std::vector<UCHAR> whole = pattern(0, most, 6);
    ASSERT_TRUE(client.write(handle, 0, whole.data(), most)) << client.error();
    std::vector<UCHAR> whole_back(most);
    ASSERT_TRUE(client.read(handle, 0, whole_back.data(), most)) << client.error();
    EXPECT_TRUE(whole_back == whole);
    EXPECT_TRUE(client.close(handle));
    EXPECT_FALSE(client.flush(handle));
    EXPECT_EQ(client.status(), (int32_t)STATUS_INVALID_HANDLE);
    EXPECT_EQ(client.error(), "not an open disk (0xC0000008)");
    EXPECT_FALSE(client.open("pav9vp9", &handle, &bytes, &sector));
    EXPECT_EQ(client.error(), "no such disk (0xC0000034)");
    EXPECT_TRUE(client.connected());
}

TEST_F(DiskServingTest, BadRequestsAreRefusedAndTheMachineGoesOnServing) {
    serve();
    DiskClient client;
    ASSERT_TRUE(client.connect(socket_));
    uint64_t handle = 0, bytes = 0;
    uint32_t sector = 0;
    ASSERT_TRUE(client.open("dov0", &handle, &bytes, &sector));
    std::vector<UCHAR> kept = pattern(bytes - 4096, 4096, 5);
    ASSERT_TRUE(client.write(handle, bytes - 4096, kept.data(), 4096));

    int fd = raw_connect();
    ASSERT_TRUE(send_request(fd, wire::open_disk, 0, 0, 0, "dov0"));
    wire::reply r{};
    ASSERT_TRUE(get_reply(fd, &r));
    ASSERT_EQ(r.status, 0);
    const uint64_t raw = r.handle;
    std::vector<UCHAR> some(8192, 0x99);
    struct row {
        const char* what;
        uint32_t op;
        uint64_t handle;
        uint64_t offset;
        uint64_t length;
        bool data;  // the write's data follows
        NTSTATUS status;
    } rows[] = {
        {"a read of nothing", wire::read_disk, raw, 0, 0, false, STATUS_INVALID_PARAMETER},
        {"a write of nothing", wire::write_disk, raw, 0, 0, false, STATUS_INVALID_PARAMETER},
        {"a read longer than a request carries", wire::read_disk, raw, 0, wire::largest_disk_transfer + 512ull,
         false, STATUS_INVALID_PARAMETER},
        {"a read of 2^40 bytes", wire::read_disk, raw, 0, 1ull << 40, false, STATUS_INVALID_PARAMETER},
        {"a write past the end", wire::write_disk, raw, bytes - 4096, 8192, true, STATUS_INVALID_PARAMETER},
        {"a write after the end", wire::write_disk, raw, bytes, 512, true, STATUS_INVALID_PARAMETER},
        {"a read past the end", wire::read_disk, raw, bytes - 512, 1024, false, STATUS_INVALID_PARAMETER},
        {"a write inside a sector", wire::write_disk, raw, 7, 512, true, STATUS_INVALID_PARAMETER},
        {"a trim past the end", wire::trim_disk, raw, bytes - 512, 1024, false, STATUS_INVALID_PARAMETER},
        {"a read on no disk", wire::read_disk, raw + 100, 0, 512, false, STATUS_INVALID_HANDLE},
        {"a write on no disk", wire::write_disk, 0, 0, 512, true, STATUS_INVALID_HANDLE},
        {"a flush on no disk", wire::flush_disk, 7, 0, 0, false, STATUS_INVALID_HANDLE},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(send_request(fd, w.op, w.handle, w.offset, w.length));
        if (w.data) {
            ASSERT_TRUE(sim::machine::write_all(fd, some.data(), w.length, true));
        }
        ASSERT_TRUE(get_reply(fd, &r));
        EXPECT_EQ(r.status, w.status);
        EXPECT_EQ(r.information, 0u);
    }
    // A write too long to carry: refused, and the connection closed, since its data would be
    // read as requests.
    ASSERT_TRUE(send_request(fd, wire::write_disk, raw, 0, 1ull << 32));
    ASSERT_TRUE(get_reply(fd, &r));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ended_without_reply(fd), "");
    ::close(fd);

    // A request of no kind the machine knows ends its connection without a reply.
    fd = raw_connect();
    ASSERT_TRUE(send_request(fd, 99, 0, 0, 0));
    EXPECT_EQ(ended_without_reply(fd), "");
    ::close(fd);

    // A client that hangs up in the middle of a write's data writes nothing; one that hangs up
    // before its read's data is sent costs nothing.
    fd = raw_connect();
    ASSERT_TRUE(send_request(fd, wire::open_disk, 0, 0, 0, "dov0"));
    ASSERT_TRUE(get_reply(fd, &r));
    ASSERT_TRUE(send_request(fd, wire::write_disk, r.handle, bytes - 4096, 4096));
    ASSERT_TRUE(sim::machine::write_all(fd, some.data(), 1000, true));
    ::close(fd);
    fd = raw_connect();
    ASSERT_TRUE(send_request(fd, wire::open_disk, 0, 0, 0, "dov0"));
    ASSERT_TRUE(get_reply(fd, &r));
    ASSERT_TRUE(send_request(fd, wire::read_disk, r.handle, 0, wire::largest_disk_transfer));
    ::close(fd);

    // The machine serves on, and nothing of the refused writes reached the disk.
    std::vector<UCHAR> back(4096);
    EXPECT_TRUE(eventually([&] {
        return client.read(handle, bytes - 4096, back.data(), 4096) && back == kept;
    }));
    ASSERT_TRUE(client.read(handle, 0, back.data(), 4096));
    EXPECT_EQ(back, std::vector<UCHAR>(4096, 0));
    DiskClient other;
    ASSERT_TRUE(other.connect(socket_));
    std::vector<sim::machine::listed_disk> disks;
    EXPECT_TRUE(other.list(&disks));
    EXPECT_EQ(disks.size(), 1u);
}

TEST_F(DiskServingTest, AnOpenDiskThatWentAwaySaysSoToItsClient) {
    serve();
    DiskClient client;
    ASSERT_TRUE(client.connect(socket_));
    uint64_t handle = 0, bytes = 0;
    uint32_t sector = 0;
    ASSERT_TRUE(client.open("dov0", &handle, &bytes, &sector));
    ASSERT_EQ(disk_.hide(true), 0);
    std::vector<UCHAR> back(4096);
    EXPECT_FALSE(client.read(handle, 0, back.data(), 4096));
    EXPECT_EQ(client.error(), "the disk went away (0xC000000E)");
    EXPECT_EQ(DiskClient::status_errno(client.status()), EIO);
    EXPECT_TRUE(client.connected());
    std::vector<sim::machine::listed_disk> disks;
    ASSERT_TRUE(client.list(&disks));
    EXPECT_TRUE(disks.empty());
    ASSERT_EQ(disk_.expose(), 0);
    ASSERT_TRUE(client.open("dov0", &handle, &bytes, &sector));
    EXPECT_TRUE(client.read(handle, 0, back.data(), 4096));
}

// The disk powered down and back up on its own while its card runs, as its class driver does when
// the disk idles: while it is down the requests sent to it wait, held by its stopped queue, and
// once it is back they are done and the disk reads and writes as before.
TEST_F(DiskServingTest, RequestsWaitWhileTheDiskIsPoweredDownAndAreDoneWhenItComesBack) {
    auto disk = open("dov0");
    ASSERT_NE(disk, nullptr);
    WDFDEVICE device = disk_device();
    const std::vector<UCHAR> first = pattern(0, 64 * 1024, 1), second = pattern(1 << 20, 64 * 1024, 2);
    ASSERT_EQ(disk->write(0, first.data(), (ULONG)first.size()), STATUS_SUCCESS);

    ASSERT_EQ(sim::kmdf::child_power_down(device, WdfPowerDeviceD3), STATUS_SUCCESS);
    std::vector<UCHAR> read_back(first.size());
    std::atomic<NTSTATUS> read_status{STATUS_PENDING}, write_status{STATUS_PENDING};
    std::thread reader([&] { read_status = disk->read(0, read_back.data(), (ULONG)read_back.size()); });
    std::thread writer([&] { write_status = disk->write(1 << 20, second.data(), (ULONG)second.size()); });
    EXPECT_TRUE(holds(device, 2)) << sim::kmdf::held_requests(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_status.load(), STATUS_PENDING) << "nothing is done while the disk is down";
    EXPECT_EQ(write_status.load(), STATUS_PENDING);

    EXPECT_EQ(sim::kmdf::child_power_up(device), STATUS_SUCCESS);
    ASSERT_TRUE(finished({&read_status, &write_status}, {&reader, &writer})) << "the disk came back and took none";
    EXPECT_EQ(read_status.load(), STATUS_SUCCESS);
    EXPECT_TRUE(read_back == first);
    EXPECT_EQ(write_status.load(), STATUS_SUCCESS);
    std::vector<UCHAR> later(second.size());
    ASSERT_EQ(disk->read(1 << 20, later.data(), (ULONG)later.size()), STATUS_SUCCESS);
    EXPECT_TRUE(later == second);
    // Still the disk it was: the class driver finds it again by its interface.
    std::vector<sim::disk::found_disk> found =
        sim::disk::find_disks(sim::kmdf::child_devices_referenced(machine_->function_device(0)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].info.name, disk->info().name);
    for (auto& f : found) sim::kmdf::device_release(f.device);
}

// A disk that is down when its card stops ends the request it held instead of keeping it.
TEST_F(DiskServingTest, ADiskPoweredDownWhenItsCardStopsEndsTheRequestItHeld) {
    auto disk = open("dov0");
    ASSERT_NE(disk, nullptr);
    WDFDEVICE device = disk_device();
    ASSERT_EQ(sim::kmdf::child_power_down(device, WdfPowerDeviceD3), STATUS_SUCCESS);
    std::vector<UCHAR> read_back(4096);
    std::atomic<NTSTATUS> read_status{STATUS_PENDING};
    std::thread reader([&] { read_status = disk->read(0, read_back.data(), (ULONG)read_back.size()); });
    EXPECT_TRUE(holds(device, 1));
    machine_->stop();
    ASSERT_TRUE(finished({&read_status}, {&reader}));
    EXPECT_NE(read_status.load(), STATUS_SUCCESS);
    EXPECT_TRUE(disk->removed());
    EXPECT_EQ(sim::kmdf::child_power_up(device), STATUS_NO_SUCH_DEVICE);
}

}  // namespace

// Sequential writes go on past the end of the card's LEBs (about 42 MB of data on this card, whose
// pages' codewords carry more than their main area): the 1 MiB writes whose packets end one LEB
// and start the next are mapped, and everything written reads back byte-exact.
TEST_F(DiskServingTest, SequentialWritesGoOnPastTheLebsEnds) {
    auto disk = open("dov0");
    ASSERT_NE(disk, nullptr);
    const ULONG mib = 1u << 20;
    const pav_log& log = disk_.log_of_store();
    const ULONG64 leb = (ULONG64)log.packets_per_leb * log.sector_size / mib;
    const ULONG64 writes = 2 * leb + leb / 2;
    ASSERT_LE(writes * mib, disk->info().bytes());
    for (ULONG64 i = 0; i < writes; i++) {
        std::vector<UCHAR> data = pattern(i * mib, mib, (UCHAR)i);
        ASSERT_EQ(disk->write(i * mib, data.data(), mib), STATUS_SUCCESS) << "write " << i;
    }
    std::vector<UCHAR> back(mib);
    for (ULONG64 i = 0; i < writes; i++) {
        ASSERT_EQ(disk->read(i * mib, back.data(), mib), STATUS_SUCCESS);
        ASSERT_TRUE(back == pattern(i * mib, mib, (UCHAR)i)) << "the MiB of write " << i;
    }
}
