// nbdkit plugin: serves a disk of a running velkor-sim to NBD clients. Each NBD request becomes
// disk requests on the machine's socket, which the machine turns into the SRBs and command
// blocks its disk device expects (sim/disk).
//
//   nbdkit --unix /tmp/dov0.nbd build/sim/nbd/nbdkit-velkor-plugin.so disk=dov0
//
// disk=NAME   the disk: its name in the machine's list, or a card ("dov0") that has one disk
// socket=PATH the machine's socket; default $VELKOR_SIM_SOCKET, else velkor-state/machine.sock
//
// A request is in whole sectors of the disk (the plugin advertises its sector as the smallest
// block); larger requests go out in pieces the machine carries. Requests of one NBD connection
// run in parallel on a few machine connections of its own.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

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

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using sim::machine::DiskClient;

std::string disk_name;
std::string socket_path;
// Machine connections one NBD connection keeps at most: its requests in parallel.
constexpr size_t most_connections = 8;

// One machine connection with the disk open on it.
struct link {
    DiskClient client;
    uint64_t disk = 0;
};

struct handle {
    uint64_t bytes = 0;
    uint32_t sector_size = 0;
    std::mutex mutex;
    std::condition_variable idle_changed;
    std::vector<std::unique_ptr<link>> idle;
    size_t total = 0;  // links in use or idle
};

void report(const DiskClient& client, const char* what) {
    nbdkit_error("velkor: %s %s: %s", what, disk_name.c_str(), client.error().c_str());
    nbdkit_set_error(client.connected() ? DiskClient::status_errno(client.status()) : EIO);
}

// A new machine connection with the disk open: NULL (reported) when either fails.
std::unique_ptr<link> make_link(uint64_t* bytes, uint32_t* sector_size) {
    auto l = std::make_unique<link>();
    if (!l->client.connect(socket_path)) {
        report(l->client, "cannot reach the machine for");
        return nullptr;
    }
    if (!l->client.open(disk_name, &l->disk, bytes, sector_size)) {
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

int velkor_config(const char* key, const char* value) {
    if (std::strcmp(key, "disk") == 0) {
        disk_name = value;
    } else if (std::strcmp(key, "socket") == 0) {
        socket_path = value;
    } else {
        nbdkit_error("velkor: unknown parameter '%s' (disk=NAME, socket=PATH)", key);
        return -1;
    }
    return 0;
}

// Says which disks there are, when the one asked for is not among them.
void list_disks() {
    DiskClient client;
    std::vector<sim::machine::listed_disk> disks;
    if (!client.connect(socket_path) || !client.list(&disks)) {
        return;
    }
    if (disks.empty()) {
        nbdkit_error("velkor: the machine has no disks (is a card attached?)");
    }
    for (const auto& d : disks) {
        nbdkit_error("velkor: the machine has disk %s of %s, %llu bytes", d.name.c_str(), d.card.c_str(),
                     (unsigned long long)d.bytes);
    }
}

int velkor_config_complete() {
    if (disk_name.empty()) {
        nbdkit_error("velkor: disk=NAME is needed (a disk's name, or its card's: disk=dov0)");
        return -1;
    }
    if (socket_path.empty()) {
        const char* env = std::getenv("VELKOR_SIM_SOCKET");
        socket_path = env != nullptr && *env != 0 ? env : "velkor-state/machine.sock";
    }
    // nbdkit goes to "/" when it runs in the background: a relative path is the directory's it
    // was started in.
    char* absolute = nbdkit_absolute_path(socket_path.c_str());
    if (absolute == nullptr) {
        return -1;
    }
    socket_path = absolute;
    std::free(absolute);
    // The disk is looked for now, so a mistake shows before any client connects.
    uint64_t bytes = 0;
    uint32_t sector_size = 0;
    if (make_link(&bytes, &sector_size) == nullptr) {
        list_disks();
        return -1;
    }
    return 0;
}

void* velkor_open(int) {
    auto* h = new handle();
    auto l = make_link(&h->bytes, &h->sector_size);
    if (l == nullptr) {
        delete h;
        return nullptr;
    }
    h->total = 1;
    h->idle.push_back(std::move(l));
    return h;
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

// Reads or writes [offset, offset + count) in pieces the machine carries.
int transfer(void* p, bool write, char* buf, uint32_t count, uint64_t offset) {
    auto* h = (handle*)p;
    if (!whole_sectors(h, count, offset)) {
        return -1;
    }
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

int velkor_pread(void* p, void* buf, uint32_t count, uint64_t offset, uint32_t) {
    return transfer(p, false, (char*)buf, count, offset);
}

int velkor_pwrite(void* p, const void* buf, uint32_t count, uint64_t offset, uint32_t) {
    return transfer(p, true, (char*)buf, count, offset);
}

int velkor_flush(void* p, uint32_t) {
    auto* h = (handle*)p;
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

int velkor_trim(void* p, uint32_t count, uint64_t offset, uint32_t flags) {
    auto* h = (handle*)p;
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
    if (result == 0 && (flags & NBDKIT_FLAG_FUA) != 0) {
        result = velkor_flush(p, 0);
    }
    return result;
}

nbdkit_plugin make_plugin() {
    nbdkit_plugin p{};
    p.name = "velkor";
    p.longname = "disks of a simulated Velkor host";
    p.version = "1";
    p.description = "serves a disk of a running velkor-sim over its socket";
    p.config = velkor_config;
    p.config_complete = velkor_config_complete;
    p.config_help =
        "disk=NAME     the disk (its name, or the card's when it has one disk)\n"
        "socket=PATH   the machine's socket (default $VELKOR_SIM_SOCKET, else velkor-state/machine.sock)";
    p.open = velkor_open;
    p.close = velkor_close;
    p.get_size = velkor_get_size;
    p.block_size = velkor_block_size;
    p.can_write = yes;
    p.can_flush = yes;
    p.can_trim = yes;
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
