// Serves a machine's control devices and disks to other processes over a Unix socket: each
// connection has its own handles and its own thread; a control request's user buffer is copied
// from and to the caller's process, a disk request's data travels on the socket (wire.h). A
// closed connection costs nothing: its thread is joined at the next accept (or at stop), and a
// client that hangs up before its reply, or in the middle of a write's data, only ends its own
// connection.
//
// A connection may stay idle between requests as long as it likes, but a request (or a write's
// data) that has begun must come whole within `stall_ms`, and a request of no kind the machine
// knows is not one of its clients' (wire::refusal): either ends the connection at once, without
// a reply, with a line in the log naming the peer and why, so that a stray writer (random bytes,
// text, another protocol) never holds a thread and a peer blocked on each other. A fault the
// machine refuses gets its reason in the log too.
#pragma once

#include <atomic>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/wire.h"

namespace sim::machine {

class Server {
  public:
    // How long the rest of a request that has begun may take.
    static constexpr int stall_ms = 10000;
    // Each connection's thread goes by this name while it serves (in /proc, a debugger, `top -H`).
    static constexpr const char* connection_thread_name = "velkor-conn";

    // Listens on `socket_path`; a socket already there is replaced (the caller owns the path: the
    // machine program holds its state directory's lock). Anything else there is left alone. The
    // server's notes go to `log` (the state directory's; null: nowhere).
    Server(Machine& machine, const std::string& socket_path, FILE* log = nullptr);
    ~Server();
    bool listening() const { return listen_fd_ >= 0; }
    const std::string& error() const { return error_; }  // why it does not listen
    // Stops accepting, closes every connection (their handles) and waits for the threads.
    void stop();
    // Joins the threads of the connections that have ended (otherwise joined at the next accept):
    // a connection whose peer has seen its end has no thread left once this returns. The
    // connections still open.
    size_t join_ended();

  private:
    struct connection {
        int fd;
        std::thread thread;
    };
    using connection_list = std::list<connection>;
    void accept_loop();
    void serve(connection_list::iterator c);
    using disk_handles = std::map<uint64_t, std::unique_ptr<sim::disk::Disk>>;
    // One disk request: false when the connection must end, with `why` when the machine ends it.
    bool serve_disk(int fd, const wire::request& r, disk_handles& disks, uint64_t& next,
                    std::vector<unsigned char>& buffer, std::string* why);
    void reap();  // callers hold mutex_
    void note(const std::string& line);  // "machine socket: <line>" in the log

    Machine& machine_;
    std::string path_;
    std::string error_;
    FILE* log_ = nullptr;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    connection_list connections_;  // open ones and closed ones not yet joined
    std::vector<connection_list::iterator> closed_;
};

}  // namespace sim::machine
