// nbdkit plugin: serves a disk of a Velkor machine to NBD clients, in one of two ways.
//
//   nbdkit --unix /tmp/dov0.nbd build/sim/nbd/nbdkit-velkor-plugin.so disk=dov0 [socket=PATH]
//   nbdkit --unix /tmp/dov0.nbd build/sim/nbd/nbdkit-velkor-plugin.so disk=dov0 state=DIR
//
// With socket= (the default) each NBD request becomes disk requests on a running velkor-sim's
// socket, which the machine turns into the SRBs and command blocks its disk device expects
// (sim/disk). With state= the machine itself runs inside nbdkit's process, booted on that state
// directory as velkor-sim boots it, and serves its socket there to the tools; each NBD request
// is a direct call to the disk stack, on nbdkit's thread. nbdkit's orderly stop (its unload)
// stops that machine in order; a killed nbdkit is a power cut.
//
// disk=NAME         the disk: its name in the machine's list, or a card ("dov0") that has one disk
// socket=PATH       the machine's socket; default $VELKOR_SIM_SOCKET, else velkor-state/machine.sock
// state=DIR         run the machine here on DIR (its socket DIR/machine.sock)
// cards=N           with state=: cards plugged (default 2)
// small-cards=BOOL  with state=: velkor-sim's --small-cards
//
// A request is in whole sectors of the disk (the plugin advertises its sector as the smallest
// block); larger requests go out in pieces the machine carries. Requests of one NBD connection
// run in parallel: on a few machine connections of its own, or on the disk directly.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <pthread.h>
#include <signal.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
#include "sim/machine/wire.h"
#ifdef VELKOR_NBD_IN_PROCESS
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/machine/host.h"
#endif

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using sim::machine::DiskClient;

std::string disk_name;
std::string socket_path;
bool hosting = false;        // state= given
bool host_settings = false;  // cards= or small-cards= given
#ifdef VELKOR_NBD_IN_PROCESS
sim::machine::host_options host;  // with state=
// The state directory, claimed before nbdkit goes to the background and handed to the machine
// that boots after it.
std::unique_ptr<sim::machine::StateDirectory> claimed;
std::unique_ptr<sim::machine::HostedMachine> hosted;
#else
// A sanitizer build's plugin: the socket client alone.
struct {
    std::string state;
    int cards = 2;
    bool small_cards = false;
} host;
#endif
// Machine connections one NBD connection keeps at most: its requests in parallel.
constexpr size_t most_connections = 8;
constexpr int most_cards = 16;

// One machine connection with the disk open on it.
struct link {
    DiskClient client;
    uint64_t disk = 0;
};

struct handle;

// What a connection does with its disk: over the machine's socket, or on the machine in this
// process.
struct disk_operations {
    int (*transfer)(handle* h, bool write, char* buf, uint32_t count, uint64_t offset);
    int (*flush)(handle* h);
    int (*trim)(handle* h, uint32_t count, uint64_t offset);
};

struct handle {
    const disk_operations* ops = nullptr;
    uint64_t bytes = 0;
    uint32_t sector_size = 0;
    bool read_only = false;  // the disk refuses writes: clients are told so
    // Over the socket: the connections, idle ones kept for the next request.
    std::mutex mutex;
    std::condition_variable idle_changed;
    std::vector<std::unique_ptr<link>> idle;
    size_t total = 0;  // links in use or idle
#ifdef VELKOR_NBD_IN_PROCESS
    // In this process: the disk, open as a class driver holds it.
    std::unique_ptr<sim::disk::Disk> disk;
#endif
};

void report(const DiskClient& client, const char* what) {
    nbdkit_error("velkor: %s %s: %s", what, disk_name.c_str(), client.error().c_str());
    nbdkit_set_error(client.connected() ? DiskClient::status_errno(client.status()) : EIO);
}

#ifdef VELKOR_NBD_IN_PROCESS
void report_status(int32_t status, const char* what) {
    nbdkit_error("velkor: %s %s: %s", what, disk_name.c_str(), DiskClient::status_text(status).c_str());
    nbdkit_set_error(DiskClient::status_errno(status));
}
#endif

// A new machine connection with the disk open: NULL (reported) when either fails.
std::unique_ptr<link> make_link(uint64_t* bytes, uint32_t* sector_size, bool* read_only = nullptr) {
    auto l = std::make_unique<link>();
    if (!l->client.connect(socket_path)) {
        report(l->client, "cannot reach the machine for");
        return nullptr;
    }
    if (!l->client.open(disk_name, &l->disk, bytes, sector_size, read_only)) {
        report(l->client, "cannot open");
        return nullptr;
    }
    return l;
}

// A link for one request, and its return: a link whose connection failed is dropped.
std::unique_ptr<link> take(handle* h) {
    {
        std::unique_lock<std::mutex> g(h->mutex);
        h->idle_changed.wait(g, [h] { return !h->idle.empty() || h->total < most_connections; });
        if (!h->idle.empty()) {
            auto l = std::move(h->idle.back());
            h->idle.pop_back();
            return l;
        }
        h->total++;
    }
    uint64_t bytes = 0;
    uint32_t sector_size = 0;
    auto l = make_link(&bytes, &sector_size);
    if (l == nullptr) {
        std::lock_guard<std::mutex> g(h->mutex);
        h->total--;
        h->idle_changed.notify_one();
    }
    return l;
}

void give_back(handle* h, std::unique_ptr<link> l) {
    std::lock_guard<std::mutex> g(h->mutex);
    if (l->client.connected()) {
        h->idle.push_back(std::move(l));
    } else {
        h->total--;
    }
    h->idle_changed.notify_one();
}

// Reads or writes [offset, offset + count) in pieces the machine carries.
int socket_transfer(handle* h, bool write, char* buf, uint32_t count, uint64_t offset) {
    auto l = take(h);
    if (l == nullptr) {
        return -1;
    }
    const uint32_t piece = sim::machine::wire::largest_disk_transfer;
    int result = 0;
    for (uint32_t done = 0; done < count && result == 0;) {
        uint32_t now = count - done < piece ? count - done : piece;
        bool ok = write ? l->client.write(l->disk, offset + done, buf + done, now)
                        : l->client.read(l->disk, offset + done, buf + done, now);
        if (!ok) {
            report(l->client, write ? "write to" : "read from");
            result = -1;
        }
        done += now;
    }
    give_back(h, std::move(l));
    return result;
}

int socket_flush(handle* h) {
    auto l = take(h);
    if (l == nullptr) {
        return -1;
    }
    int result = 0;
    if (!l->client.flush(l->disk)) {
        report(l->client, "flush of");
        result = -1;
    }
    give_back(h, std::move(l));
    return result;
}

int socket_trim(handle* h, uint32_t count, uint64_t offset) {
    auto l = take(h);
    if (l == nullptr) {
        return -1;
    }
    int result = 0;
    if (!l->client.trim(l->disk, offset, count)) {
        report(l->client, "trim of");
        result = -1;
    }
    give_back(h, std::move(l));
    return result;
}

const disk_operations over_socket = {socket_transfer, socket_flush, socket_trim};

#ifdef VELKOR_NBD_IN_PROCESS
// The disk stack cuts a transfer at the adapter's largest itself; a buffer it cannot take (its
// address not aligned as the adapter asks) goes through an aligned copy.
int local_transfer(handle* h, bool write, char* buf, uint32_t count, uint64_t offset) {
    sim::kernel::place_outside_thread();  // nbdkit's threads spread over the processors
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG mask = h->disk->info().alignment_mask;
    if (((uintptr_t)buf & mask) == 0) {
        status = write ? h->disk->write(offset, buf, count) : h->disk->read(offset, buf, count);
    } else {
        const size_t alignment = (size_t)mask + 1 > sizeof(void*) ? (size_t)mask + 1 : sizeof(void*);
        void* copy = nullptr;
        if (posix_memalign(&copy, alignment, count != 0 ? count : 1) != 0) {
            nbdkit_error("velkor: %s: no memory for a copy of %u bytes", disk_name.c_str(), count);
            nbdkit_set_error(ENOMEM);
            return -1;
        }
        if (write) {
            std::memcpy(copy, buf, count);
            status = h->disk->write(offset, copy, count);
        } else {
            status = h->disk->read(offset, copy, count);
            if (NT_SUCCESS(status)) {
                std::memcpy(buf, copy, count);
            }
        }
        std::free(copy);
    }
    if (!NT_SUCCESS(status)) {
        report_status(status, write ? "write to" : "read from");
        return -1;
    }
    return 0;
}

int local_flush(handle* h) {
    sim::kernel::place_outside_thread();
    NTSTATUS status = h->disk->flush();
    if (!NT_SUCCESS(status)) {
        report_status(status, "flush of");
        return -1;
    }
    return 0;
}

int local_trim(handle* h, uint32_t count, uint64_t offset) {
    sim::kernel::place_outside_thread();
    NTSTATUS status = h->disk->trim(offset, count);
    if (!NT_SUCCESS(status)) {
        report_status(status, "trim of");
        return -1;
    }
    return 0;
}

const disk_operations in_process = {local_transfer, local_flush, local_trim};
#endif

int velkor_config(const char* key, const char* value) {
    if (std::strcmp(key, "disk") == 0) {
        disk_name = value;
    } else if (std::strcmp(key, "socket") == 0) {
        socket_path = value;
    } else if (std::strcmp(key, "state") == 0) {
        if (*value == 0) {
            nbdkit_error("velkor: state= needs a directory");
            return -1;
        }
        host.state = value;
        hosting = true;
    } else if (std::strcmp(key, "cards") == 0) {
        const std::string text = value;
        if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) > most_cards) {
            nbdkit_error("velkor: cards= must be a number from 0 to %d, not \"%s\"", most_cards, value);
            return -1;
        }
        host.cards = std::stoi(text);
        host_settings = true;
    } else if (std::strcmp(key, "small-cards") == 0) {
        int yes = nbdkit_parse_bool(value);
        if (yes < 0) {
            nbdkit_error("velkor: small-cards= must be yes or no, not \"%s\"", value);
            return -1;
        }
        host.small_cards = yes != 0;
        host_settings = true;
    } else {
        nbdkit_error("velkor: unknown parameter '%s' (disk=NAME, socket=PATH or state=DIR)", key);
        return -1;
    }
    return 0;
}

// Says which disks there are, when the one asked for is not among them.
void say_disks(const std::vector<sim::machine::listed_disk>& disks) {
    if (disks.empty()) {
        nbdkit_error("velkor: the machine has no disks (is a card attached?)");
    }
    for (const auto& d : disks) {
        nbdkit_error("velkor: the machine has disk %s of %s, %llu bytes", d.name.c_str(), d.card.c_str(),
                     (unsigned long long)d.bytes);
    }
}

void list_disks() {
    DiskClient client;
    std::vector<sim::machine::listed_disk> disks;
    if (client.connect(socket_path) && client.list(&disks)) {
        say_disks(disks);
    }
}

// nbdkit goes to "/" when it runs in the background: a relative path is the directory's it was
// started in.
bool make_absolute(std::string* path) {
    char* absolute = nbdkit_absolute_path(path->c_str());
    if (absolute == nullptr) {
        return false;
    }
    *path = absolute;
    std::free(absolute);
    return true;
}

int velkor_config_complete() {
    if (disk_name.empty()) {
        nbdkit_error("velkor: disk=NAME is needed (a disk's name, or its card's: disk=dov0)");
        return -1;
    }
    if (hosting) {
#ifndef VELKOR_NBD_IN_PROCESS
        nbdkit_error("velkor: state=DIR is not in this build (a sanitizer build's plugin reaches velkor-sim over "
                     "its socket only)");
        return -1;
#endif
        if (!socket_path.empty()) {
            nbdkit_error("velkor: state=DIR runs the machine in nbdkit and socket=PATH reaches one running apart: "
                         "give one of them");
            return -1;
        }
        if (!make_absolute(&host.state)) {
            return -1;
        }
        // The machine boots once nbdkit is in the background (its threads would not survive the
        // fork): what can be checked before is checked now, and the state directory at get_ready.
        const std::string socket = host.state + "/machine.sock";
        if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
            nbdkit_error("velkor: %s: too long for a socket address (%zu bytes, at most %zu)", socket.c_str(),
                         socket.size(), sizeof(sockaddr_un::sun_path) - 1);
            return -1;
        }
        return 0;
    }
    if (host_settings) {
        nbdkit_error("velkor: cards= and small-cards= go with state=DIR (a machine started by the plugin)");
        return -1;
    }
    if (socket_path.empty()) {
        const char* env = std::getenv("VELKOR_SIM_SOCKET");
        socket_path = env != nullptr && *env != 0 ? env : "velkor-state/machine.sock";
    }
    if (!make_absolute(&socket_path)) {
        return -1;
    }
    // The disk is looked for now, so a mistake shows before any client connects.
    uint64_t bytes = 0;
    uint32_t sector_size = 0;
    if (make_link(&bytes, &sector_size) == nullptr) {
        list_disks();
        return -1;
    }
    return 0;
}

#ifdef VELKOR_NBD_IN_PROCESS
// With state=: what would stop the machine's start is refused before nbdkit goes to the
// background, while its messages still reach the terminal and its exit status tells: a state
// directory in use (its lock, taken here, stays with the process that serves), a registry or a
// card's media file that does not load, something other than a socket where the socket goes.
int velkor_get_ready() {
    if (!hosting) {
        return 0;
    }
    std::string error;
    claimed = sim::machine::StateDirectory::claim(host.state, &error);
    if (claimed != nullptr) {
        error = sim::machine::check_state_files(host);
    }
    if (!error.empty()) {
        nbdkit_error("velkor: the machine on %s cannot start: %s", host.state.c_str(), error.c_str());
        claimed.reset();
        return -1;
    }
    return 0;
}

// With state=: the machine boots here, its threads taking none of the signals nbdkit stops on.
int velkor_after_fork() {
    if (!hosting) {
        return 0;
    }
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD}) {
        sigaddset(&signals, s);
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    std::string error;
    hosted = sim::machine::HostedMachine::start(host, &error, std::move(claimed));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (hosted == nullptr) {
        nbdkit_error("velkor: the machine on %s did not start: %s", host.state.c_str(), error.c_str());
        return -1;
    }
    // A disk that is not there yet (a blank card, formatted through the machine's socket) refuses
    // clients until it is.
    std::unique_ptr<sim::disk::Disk> disk;
    NTSTATUS status = hosted->machine().open_disk(disk_name, &disk);
    if (!NT_SUCCESS(status)) {
        nbdkit_error("velkor: %s is not there yet (%s): clients are refused until it is; the machine serves %s",
                     disk_name.c_str(), DiskClient::status_text(status).c_str(), hosted->socket_path().c_str());
        std::vector<sim::machine::listed_disk> disks;
        for (const auto& d : hosted->machine().disks()) {
            disks.push_back({d.name, d.card, d.bytes(), d.sector_size, d.serial});
        }
        say_disks(disks);
    }
    return 0;
}

// The orderly stop of a machine the plugin runs: once, at nbdkit's cleanup (every connection
// closed), else at its unload.
void stop_hosted() {
    if (hosted == nullptr) {
        return;
    }
    std::string error;
    if (!hosted->stop(&error)) {
        nbdkit_error("velkor: the machine on %s did not stop cleanly: %s", host.state.c_str(), error.c_str());
    }
    hosted.reset();
}
#endif

void* velkor_open(int) {
    auto h = std::make_unique<handle>();
#ifdef VELKOR_NBD_IN_PROCESS
    if (hosting) {
        NTSTATUS status = hosted->machine().open_disk(disk_name, &h->disk);
        if (!NT_SUCCESS(status)) {
            report_status(status, "cannot open");
            return nullptr;
        }
        h->ops = &in_process;
        h->bytes = h->disk->info().bytes();
        h->sector_size = h->disk->info().sector_size;
        h->read_only = h->disk->info().read_only;
        return h.release();
    }
#endif
    auto l = make_link(&h->bytes, &h->sector_size, &h->read_only);
    if (l == nullptr) {
        return nullptr;
    }
    h->ops = &over_socket;
    h->total = 1;
    h->idle.push_back(std::move(l));
    return h.release();
}

void velkor_close(void* p) {
    auto* h = (handle*)p;
    for (auto& l : h->idle) {
        l->client.close(l->disk);
    }
    delete h;
}

int64_t velkor_get_size(void* p) {
    return (int64_t)((handle*)p)->bytes;
}

int velkor_block_size(void* p, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    auto* h = (handle*)p;
    *minimum = h->sector_size;
    *preferred = h->sector_size > 4096 ? h->sector_size : 4096;
    *maximum = 0xFFFFFFFFu;
    return 0;
}

int yes(void*) {
    return 1;
}

// A disk that refuses writes (its card attached read-only) is offered read-only: clients see it
// so rather than meeting a refusal at each write. Trims are writes too.
int velkor_can_write(void* p) {
    return ((handle*)p)->read_only ? 0 : 1;
}

int velkor_can_fua(void*) {
    return NBDKIT_FUA_EMULATE;  // a write, then a flush
}

bool whole_sectors(handle* h, uint64_t count, uint64_t offset) {
    if (count % h->sector_size == 0 && offset % h->sector_size == 0) {
        return true;
    }
    nbdkit_error("velkor: %s: a request of %llu bytes at %llu is not in whole sectors of %u bytes", disk_name.c_str(),
                 (unsigned long long)count, (unsigned long long)offset, h->sector_size);
    nbdkit_set_error(EINVAL);
    return false;
}

int velkor_pread(void* p, void* buf, uint32_t count, uint64_t offset, uint32_t) {
    auto* h = (handle*)p;
    return whole_sectors(h, count, offset) ? h->ops->transfer(h, false, (char*)buf, count, offset) : -1;
}

int velkor_pwrite(void* p, const void* buf, uint32_t count, uint64_t offset, uint32_t) {
    auto* h = (handle*)p;
    return whole_sectors(h, count, offset) ? h->ops->transfer(h, true, (char*)buf, count, offset) : -1;
}

int velkor_flush(void* p, uint32_t) {
    auto* h = (handle*)p;
    return h->ops->flush(h);
}

int velkor_trim(void* p, uint32_t count, uint64_t offset, uint32_t flags) {
    auto* h = (handle*)p;
    int result = h->ops->trim(h, count, offset);
    if (result == 0 && (flags & NBDKIT_FLAG_FUA) != 0) {
        result = h->ops->flush(h);
    }
    return result;
}

nbdkit_plugin make_plugin() {
    nbdkit_plugin p{};
    p.name = "velkor";
    p.longname = "disks of a simulated Velkor host";
    p.version = "1";
    p.description = "serves a disk of a velkor-sim over its socket, or of a machine it runs itself";
    p.config = velkor_config;
    p.config_complete = velkor_config_complete;
    p.config_help =
        "disk=NAME         the disk (its name, or the card's when it has one disk)\n"
        "socket=PATH       the machine's socket (default $VELKOR_SIM_SOCKET, else velkor-state/machine.sock)\n"
        "state=DIR         run the machine in nbdkit on state directory DIR (its socket DIR/machine.sock)\n"
        "cards=N           with state=: cards plugged (default 2)\n"
        "small-cards=BOOL  with state=: small cards, as velkor-sim --small-cards";
#ifdef VELKOR_NBD_IN_PROCESS
    p.get_ready = velkor_get_ready;
    p.after_fork = velkor_after_fork;
    p.cleanup = stop_hosted;
    p.unload = stop_hosted;
#endif
    p.open = velkor_open;
    p.close = velkor_close;
    p.get_size = velkor_get_size;
    p.block_size = velkor_block_size;
    p.can_write = velkor_can_write;
    p.can_flush = yes;
    p.can_trim = velkor_can_write;
    p.can_fua = velkor_can_fua;
    // A flush empties the disk's cache whichever connection sends it.
    p.can_multi_conn = yes;
    p.pread = velkor_pread;
    p.pwrite = velkor_pwrite;
    p.flush = velkor_flush;
    p.trim = velkor_trim;
    p.errno_is_preserved = 0;
    return p;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
