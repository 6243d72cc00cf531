// Whole reads and writes on a descriptor (they go on after an interruption or a short count),
// and the text of a failed call.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace sim::machine {

// false at the end of the stream or on an error.
inline bool read_all(int fd, void* data, size_t size) {
    auto* p = (char*)data;
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += (size_t)n;
        size -= (size_t)n;
    }
    return true;
}

// On a socket a peer that hung up gives EPIPE, never the signal that would end the process.
inline bool write_all(int fd, const void* data, size_t size, bool socket) {
    auto* p = (const char*)data;
    while (size > 0) {
        ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += (size_t)n;
        size -= (size_t)n;
    }
    return true;
}

// A message's pieces in one call where the socket takes them at once (a request and its data, a
// reply and its data): one system call, and one wake-up of the peer, instead of one per piece.
inline bool send_all(int fd, iovec* pieces, int count) {
    while (count > 0) {
        msghdr m{};
        m.msg_iov = pieces;
        m.msg_iovlen = (size_t)count;
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        auto left = (size_t)n;
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            pieces++;
            count--;
        }
        if (count > 0) {
            pieces->iov_base = (char*)pieces->iov_base + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

// Reads `head` whole, and into `tail` what came with it, without waiting for more than `head`:
// returns the bytes of `tail` read (-1 at the end of the stream or on an error). For a reply whose
// data follows it only sometimes, on a connection that carries one exchange at a time.
inline ssize_t read_head(int fd, void* head, size_t head_size, void* tail, size_t tail_size) {
    size_t got = 0;
    while (got < head_size) {
        iovec v[2] = {{(char*)head + got, head_size - got}, {tail, tail_size}};
        ssize_t n = ::readv(fd, v, tail_size > 0 ? 2 : 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        got += (size_t)n;
    }
    return (ssize_t)(got - head_size);
}

// "what: <the error of errno>".
inline std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace sim::machine
