// The machine's socket as any local process may write to it: the input is what a peer sends on
// one connection (requests, a write's data, or garbage), then it shuts its end. The machine (its
// drivers loaded, no card: no request reaches a device, so none reaches the peer's memory) must
// answer each request it takes with one whole reply, end the connection itself on garbage, and
// never leave the peer waiting: after the peer's end the connection ends, and its thread with it
// before the next input.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/machine/wire.h"

namespace {

struct serving {
    sim::machine::Machine machine;
    std::unique_ptr<sim::machine::Server> server;
    std::string path;
};

serving* up;

void shut_down() {
    up->server->stop();
    up->machine.stop();
    std::string leaks = sim::kernel::pool_leak_report();
    ::rmdir(up->path.substr(0, up->path.rfind('/')).c_str());
    delete up;
    if (!leaks.empty()) {
        std::fprintf(stderr, "pool left allocated:\n%s\n", leaks.c_str());
        std::abort();
    }
}

serving* start() {
    auto* s = new serving;
    if (!NT_SUCCESS(s->machine.load_drivers())) {
        std::abort();
    }
    char directory[] = "/tmp/velkor-socket-fuzz-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::abort();
    }
    s->path = std::string(directory) + "/machine.sock";
    s->server = std::make_unique<sim::machine::Server>(s->machine, s->path);  // its notes: nowhere
    if (!s->server->listening()) {
        std::abort();
    }
    up = s;
    std::atexit(shut_down);
    return s;
}

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        std::abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static serving* s = start();
    int fd = connect_to(s->path);
    // The input fits the socket's buffer (the runs cap it at a few kilobytes): it goes at once,
    // whether or not the machine reads it all.
    ::send(fd, data, size, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // With no card and no disk every reply is a bare header (the disk list is empty). A machine
    // that kept the connection after the peer's end would hold this read past the run's time-out
    // for one input (scripts/fuzz: 10 s), which fails the run with this input.
    size_t received = 0;
    for (;;) {
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;  // the run's own timer
        }
        if (n <= 0) {
            break;  // its end (a reset when it left bytes of the input unread)
        }
        received += (size_t)n;
    }
    ::close(fd);
    // The connection's thread ends before the input does: one still ending when libFuzzer checks
    // the input for leaks holds what its thread-locals registered for their destructors.
    if (size_t open = s->server->join_ended(); open != 0) {
        std::fprintf(stderr, "%zu connections still open after the peer saw its end\n", open);
        std::abort();
    }
    if (received % sizeof(sim::machine::wire::reply) != 0 ||
        received / sizeof(sim::machine::wire::reply) > size / sizeof(sim::machine::wire::request)) {
        std::fprintf(stderr, "%zu bytes of replies to %zu bytes of requests\n", received, size);
        std::abort();
    }
    return 0;
}
