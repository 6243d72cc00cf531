/*
 * Serves a machine to other processes over a Unix stream socket. The constructor binds and
 * listens, then starts an acceptor thread. accept_loop gives each accepted descriptor an entry in
 * connections_ and a thread running serve. serve reads fixed-size requests with read_bounded,
 * passes disk operations to serve_disk, and answers the others with a single reply. An ending
 * connection closes its handles and descriptor under mutex_ and queues its iterator in closed_, so
 * reap can join its thread at the next accept or join_ended. stop wakes and joins the acceptor,
 * then shuts down every open connection and joins all their threads.
 */
#include "sim/machine/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "sim/kernel/control.h"
#include "sim/machine/fd_io.h"
#include "sim/machine/wire.h"

namespace sim::machine {

// On any failure error_ is set, listen_fd_ stays -1 and no thread is started, so listening()
// reports false.
Server::Server(Machine& machine, const std::string& socket_path, FILE* log)
    : machine_(machine), path_(socket_path), log_(log) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL. With a 108-byte sun_path, as on Linux, 107
    // bytes is the longest path accepted.
    if (path_.size() >= sizeof address.sun_path) {
        error_ = path_ + ": too long for a socket address (" + std::to_string(path_.size()) + " bytes, at most " +
                 std::to_string(sizeof address.sun_path - 1) + ")";
        return;
    }
    std::strcpy(address.sun_path, path_.c_str());
    struct stat existing{};
    // Only a socket is removed, since bind fails on an existing path. Any other file stays, and
    // bind then reports the error.
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path_.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = errno_text("cannot make a socket");
        return;
    }
    if (::bind(fd, (sockaddr*)&address, sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error_ = errno_text("cannot listen on " + path_);
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    // The acceptor starts only after listen_fd_ is set, because accept_loop reads it.
    acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
    stop();
}

void Server::stop() {
    // The exchange lets the destructor's call return at once after an explicit stop().
    if (stopping_.exchange(true)) {
        return;
    }
    if (listen_fd_ < 0) {
        return;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    ::close(listen_fd_);
    connection_list all;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A connection whose fd is still >= 0 has not closed it yet. Shutting it down makes that
        // thread's blocked read return, so serve leaves its loop.
        for (connection& c : connections_) {
            if (c.fd >= 0) {
                ::shutdown(c.fd, SHUT_RDWR);
            }
        }
        // The joins happen outside mutex_, because each serve takes it at its end. closed_ is
        // cleared because its iterators now point into `all`, whose threads are all joined below.
        all.splice(all.end(), connections_);
        closed_.clear();
    }
    for (connection& c : all) {
        c.thread.join();
    }
    ::unlink(path_.c_str());
}

size_t Server::join_ended() {
    std::lock_guard<std::mutex> g(mutex_);
    reap();
    return connections_.size();
}

void Server::reap() {
    // Each thread is joined before its entry is erased, because destroying a joinable std::thread
    // terminates the program.
    for (connection_list::iterator c : closed_) {
        c->thread.join();
        connections_.erase(c);
    }
    closed_.clear();
}

void Server::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) {
                return;
            }
            if (errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or memory for now: wait a little rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        // The thread is created while the lock is held. serve touches c only under the same lock,
        // so c->thread is assigned before serve can queue c for reap to join.
        std::lock_guard<std::mutex> g(mutex_);
        reap();
        // std::list iterators survive other inserts and erasures, so each thread can keep its own.
        auto c = connections_.insert(connections_.end(), connection{fd, {}});
        c->thread = std::thread([this, c] { serve(c); });
    }
}

namespace {

bool is_disk_op(uint32_t op) {
    // This relies on wire numbering every disk operation between list_disks and close_disk.
    return op >= wire::list_disks && op <= wire::close_disk;
}

enum class arrival { whole, ended, stalled, refused };

// Reads `size` bytes. With `idle_first` the first byte may take as long as it likes (a connection
// between requests); every other wait for more takes at most Server::stall_ms. `*got`: the bytes
// read. With `acceptable`, bytes it refuses end the read at once (refused).
arrival read_bounded(int fd, void* data, size_t size, bool idle_first, size_t* got,
                     bool (*acceptable)(const unsigned char*, size_t) = nullptr) {
    auto* p = (char*)data;
    *got = 0;
    while (*got < size) {
        // Every wait is bounded by poll except the very first byte of an idle_first read.
        if (*got > 0 || !idle_first) {
            pollfd waiting{fd, POLLIN, 0};
            int ready = ::poll(&waiting, 1, Server::stall_ms);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return arrival::stalled;
            }
        }
        ssize_t n = ::read(fd, p + *got, size - *got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means the peer closed; together with a failed read it ends the connection.
        if (n <= 0) {
            return arrival::ended;
        }
        *got += (size_t)n;
        // acceptable sees the whole prefix read so far, so stray bytes are refused before a full
        // request has arrived.
        if (acceptable != nullptr && !acceptable((const unsigned char*)data, *got)) {
            return arrival::refused;
        }
    }
    return arrival::whole;
}

// Why a request whose first `got` bytes began no request is refused.
std::string refused_text(const wire::request& r, size_t got) {
    // Once the op field is whole, wire::refusal names the reason. Otherwise the bytes are shown in
    // hex, e.g. bytes 01 ff give "(its first bytes: 01 ff)".
    if (got >= sizeof r.op) {
        return wire::refusal(r);
    }
    std::string text = "a request of unknown kind (its first bytes:";
    for (size_t i = 0; i < got; i++) {
        char byte[8];
        std::snprintf(byte, sizeof byte, " %02x", ((const unsigned char*)&r)[i]);
        text += byte;
    }
    return text + ")";
}

std::string stalled_text(const char* what, size_t got, size_t size) {
    // Integer division: a stall_ms of 10000 prints "10 s".
    return std::string(what) + " stopped after " + std::to_string(got) + " of its " + std::to_string(size) +
           " bytes for " + std::to_string(Server::stall_ms / 1000) + " s";
}

}  // namespace

void Server::note(const std::string& line) {
    if (log_ != nullptr) {
        std::fprintf(log_, "machine socket: %s\n", line.c_str());
        std::fflush(log_);
    }
}

// One disk request of a connection: false when the connection must end (the peer went, or a
// write's data cannot be told apart from what follows).
bool Server::serve_disk(int fd, const wire::request& r, disk_handles& disks, uint64_t& next,
                        std::vector<unsigned char>& buffer, std::string* why) {
    wire::reply out{};
    std::string text;                 // the disk list
    std::vector<unsigned char>& data = buffer;  // what a read or write carries
    bool keep = true;
    auto it = disks.find(r.handle);
    sim::disk::Disk* disk = it == disks.end() ? nullptr : it->second.get();
    const bool transfer = r.op == wire::read_disk || r.op == wire::write_disk;
    if (r.op == wire::list_disks) {
        for (const auto& d : machine_.disks()) {
            text += d.name + " " + d.card + " " + std::to_string(d.bytes()) + " " + std::to_string(d.sector_size) +
                    " " + (d.serial.empty() ? "-" : d.serial) + "\n";
        }
        // information carries the list's length, so the client knows how many bytes follow the
        // reply.
        out.information = text.size();
    } else if (r.op == wire::open_disk) {
        std::unique_ptr<sim::disk::Disk> opened;
        out.status = machine_.open_disk(r.name, &opened);
        if (opened != nullptr) {
            out.information = opened->info().bytes();
            out.sector_size = opened->info().sector_size;
            out.flags = opened->info().read_only ? wire::disk_read_only : 0;
            // next is also used for device handles in serve, so disk and device handles never
            // share a number on one connection.
            out.handle = next;
            disks[next++] = std::move(opened);
        }
    } else if (r.op == wire::close_disk) {
        if (disk != nullptr) {
            disks.erase(it);
        } else {
            out.status = (int32_t)STATUS_INVALID_HANDLE;
        }
    } else if (transfer && (r.length == 0 || r.length > wire::largest_disk_transfer)) {
        out.status = (int32_t)STATUS_INVALID_PARAMETER;
        keep = r.op == wire::read_disk || r.length == 0;
        if (!keep) {
            *why = "a write of " + std::to_string(r.length) + " bytes, more than " +
                   std::to_string(wire::largest_disk_transfer) + ": its data cannot be told from what follows";
        }
    } else if (transfer) {
        // buffer is reused across requests, so resize usually keeps its capacity.
        data.resize(r.length);
        size_t got = 0;
        // The write's data is read before the handle is checked, so even an invalid handle leaves
        // the stream aligned on the next request.
        if (r.op == wire::write_disk) {
            arrival a = read_bounded(fd, data.data(), data.size(), false, &got);
            if (a == arrival::stalled) {
                *why = stalled_text("a write's data", got, data.size());
            }
            if (a != arrival::whole) {
                return false;  // the peer went (or stopped) before its data: nothing is written
            }
        }
        // A connection's thread carries its client's transfers on a processor of its own, as
        // the plugin's threads in-process do, so that connections in parallel spread.
        sim::kernel::place_outside_thread();
        if (disk == nullptr) {
            out.status = (int32_t)STATUS_INVALID_HANDLE;
        } else if (r.op == wire::write_disk) {
            out.status = disk->write(r.offset, data.data(), (ULONG)data.size());
        } else {
            out.status = disk->read(r.offset, data.data(), (ULONG)data.size());
        }
        // information becomes nonzero only for a successful read, which is what selects sending
        // the data below.
        if (r.op == wire::read_disk && NT_SUCCESS(out.status)) {
            out.information = data.size();
        }
    } else if (disk == nullptr) {
        out.status = (int32_t)STATUS_INVALID_HANDLE;
    } else if (r.op == wire::flush_disk) {
        out.status = disk->flush();
    } else {
        out.status = disk->trim(r.offset, r.length);
    }
    wire::sent();
    // The reply and what follows it in one message.
    iovec pieces[2] = {{&out, sizeof out}, {nullptr, 0}};
    if (!text.empty()) {
        pieces[1] = {text.data(), text.size()};
    } else if (out.information != 0 && r.op == wire::read_disk) {
        pieces[1] = {data.data(), data.size()};
    }
    // A failed send ends the connection whatever keep says.
    if (!send_all(fd, pieces, pieces[1].iov_len != 0 ? 2 : 1)) {
        return false;
    }
    return keep;
}

void Server::serve(connection_list::iterator c) {
    pthread_setname_np(pthread_self(), connection_thread_name);
    int fd = c->fd;
    ucred peer{};
    socklen_t length = sizeof peer;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    // User buffers of this connection's requests are the peer's memory.
    sim::kernel::set_user_process(peer.pid);
    std::map<uint64_t, WDFFILEOBJECT> handles;
    disk_handles disks;
    std::vector<unsigned char> buffer;  // a transfer's bytes, kept for the next
    // Handle numbers start at 1 and are never reused within a connection.
    uint64_t next = 1;
    wire::request r{};
    std::string why;  // why the machine ends the connection; "" when the peer did
    for (;;) {
        size_t got = 0;
        arrival a = read_bounded(fd, &r, sizeof r, true, &got, wire::could_begin_request);
        if (a == arrival::stalled) {
            why = stalled_text("a request", got, sizeof r);
        } else if (a == arrival::refused) {
            why = refused_text(r, got);
        }
        if (a != arrival::whole) {
            break;
        }
        wire::received();
        // A request the wire layer rejects ends the connection without a reply.
        why = wire::refusal(r);
        if (!why.empty()) {
            break;
        }
        wire::reply out{};
        if (is_disk_op(r.op)) {
            if (!serve_disk(fd, r, disks, next, buffer, &why)) {
                break;
            }
            // 4u << 20 is 4194304 bytes. Only a buffer grown past that is freed; smaller ones are
            // kept for the next transfer.
            if (buffer.capacity() > (4u << 20)) {
                std::vector<unsigned char>().swap(buffer);  // a rare large transfer's room goes back
            }
            continue;
        }
        if (r.op == wire::open_device) {
            WDFFILEOBJECT file = nullptr;
            out.status = machine_.open(r.name, &file);
            // A status >= 0 covers the NT success and informational codes, the only ones that get
            // a handle.
            if (out.status >= 0) {
                handles[next] = file;
                out.handle = next++;
            }
        } else if (r.op == wire::device_control) {
            auto it = handles.find(r.handle);
            ULONG_PTR information = 0;
            out.status = it == handles.end()
                             ? (int32_t)STATUS_INVALID_HANDLE
                             : machine_.device_control(it->second, r.code, (void*)(uintptr_t)r.buffer, r.input_length,
                                                       r.output_length, &information);
            out.information = information;
        } else if (r.op == wire::card_fault) {
            std::string refused;
            out.status = machine_.card_fault(r.name, &refused);
            if (!refused.empty()) {
                note(std::string("the fault \"") + r.name + "\" refused: " + refused);
            }
        } else if (r.op == wire::clock_rate) {
            out.status = (int32_t)STATUS_INVALID_PARAMETER;
            // The rate travels in the offset field and is accepted from 1 to most_clock_rate.
            if (r.offset >= 1 && r.offset <= wire::most_clock_rate) {
                sim::kernel::set_clock_rate((double)r.offset);
                out.status = (int32_t)STATUS_SUCCESS;
            }
        } else if (r.op == wire::close_device) {
            // An unknown handle still gets the zeroed reply.
            auto it = handles.find(r.handle);
            if (it != handles.end()) {
                machine_.close(it->second);
                handles.erase(it);
            }
        } else {
            out.status = (int32_t)STATUS_INVALID_PARAMETER;
        }
        wire::sent();
        if (!write_all(fd, &out, sizeof out, true)) {
            break;
        }
    }
    if (!why.empty()) {
        note("closed the connection of pid " + std::to_string(peer.pid) + ": " + why);
    }
    // Nothing of the connection is left once its peer sees its end.
    for (auto& [id, file] : handles) {
        machine_.close(file);
    }
    disks.clear();
    std::vector<unsigned char>().swap(buffer);
    std::string().swap(why);
    sim::kernel::set_user_process(0);
    // Closed under the lock: stop() never shuts down a number a later connection was given.
    std::lock_guard<std::mutex> g(mutex_);
    ::close(fd);
    c->fd = -1;
    // While stopping, stop() joins this thread itself and has cleared closed_, so c is not queued.
    if (!stopping_) {
        closed_.push_back(c);
    }
}

}  // namespace sim::machine
