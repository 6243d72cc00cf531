// The machine program's socket protocol: one fixed-size request, one fixed-size reply.
//
// Control devices: the caller's buffer never travels: the machine copies it from and to the
// caller's process. Disks: the data travels on the socket, as a block client in another process
// (the NBD plugin) sends it: a write's `length` bytes follow its request, a read's follow its
// reply when it succeeded, and the disk list's text (`information` bytes) follows its reply. A
// status is an NTSTATUS.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim::machine::wire {

enum op : uint32_t {
    open_device = 1,
    device_control = 2,
    close_device = 3,
    // The disks the machine has now, a line each: "name card bytes sector_size serial".
    list_disks = 4,
    // Opens the disk `name` (or the only disk of the card `name`): its handle, its size in
    // `information`, its sector size, and in `flags` disk_read_only when it refuses writes.
    open_disk = 5,
    read_disk = 6,   // `length` bytes at byte `offset`
    write_disk = 7,  // `length` bytes at byte `offset`, which follow the request
    flush_disk = 8,
    trim_disk = 9,   // the whole sectors of [offset, offset + length)
    close_disk = 10,
    // A fault of a card's model, as a test or a user injects it (a hot card: "0 heat node=[1,1]
    // set=a index=2 to=835 rate=5"): `name` holds the card's place in the machine (0 first), the
    // fault's name and its parameters. STATUS_INVALID_PARAMETER for an unknown card or fault.
    card_fault = 11,
    // The machine clock's rate from now on: `offset` times as fast as the host's, 1 to
    // most_clock_rate (STATUS_INVALID_PARAMETER otherwise). A test that ages a card's data writes
    // it at the clock's own pace, so that the driver's time-outs do not run faster than the
    // host's work, and then speeds the clock.
    clock_rate = 12,
};

// The fastest the machine clock runs.
constexpr uint32_t most_clock_rate = 1000;

// The most a read or write may carry. A read or write of nothing is refused; a write that names
// more is refused and its connection closed, since what follows it on the socket cannot be told
// apart from a request.
constexpr uint32_t largest_disk_transfer = 32u << 20;

struct request {
    uint32_t op;
    uint32_t code;
    uint64_t handle;
    uint64_t buffer;  // the caller's address
    uint32_t input_length;
    uint32_t output_length;
    char name[256];
    uint64_t offset;  // disks: a byte offset
    uint64_t length;  // disks: a byte count
};

struct reply {
    int32_t status;
    uint32_t sector_size;  // of an opened disk
    uint64_t handle;
    uint64_t information;
    uint32_t flags;        // of an opened disk
    uint32_t reserved;
};

// An opened disk's flags.
constexpr uint32_t disk_read_only = 0x1;  // its device says it is write-protected (MODE SENSE)

// Why `r` is no request a client of this machine sends, "" when it is one: a kind the machine
// does not know, or a name without its terminator. The machine ends such a connection.
inline std::string refusal(const request& r) {
    if (r.op < open_device || r.op > clock_rate) {
        char text[64];
        std::snprintf(text, sizeof text, "a request of unknown kind %u (0x%08x)", r.op, r.op);
        return text;
    }
    const bool named = r.op == open_device || r.op == open_disk || r.op == card_fault;
    if (named && std::memchr(r.name, 0, sizeof r.name) == nullptr) {
        return "a name of " + std::to_string(sizeof r.name) + " bytes without its end";
    }
    return "";
}

// Whether the first `got` bytes of a request can begin one a client sends: its kind, a word in
// this machine's byte order (little-endian), is one the machine knows. The machine ends a
// connection whose first bytes cannot, as soon as they come: a line of text or random bytes
// shorter than a request are not waited for.
inline bool could_begin_request(const unsigned char* bytes, size_t got) {
    for (size_t i = 0; i < got && i < sizeof(uint32_t); i++) {
        if (i == 0 ? bytes[0] < open_device || bytes[0] > clock_rate : bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// A message on the socket orders what its sender did before it before what its receiver does
// after it. The thread sanitizer does not see that through the socket's calls; when both ends
// are in one process (a test that is its own machine's client) the sender calls sent() before
// writing and the receiver received() after reading.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKOR_WIRE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELKOR_WIRE_TSAN 1
#endif
#if defined(VELKOR_WIRE_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
inline char handoff;
inline void sent() {
    __tsan_release(&handoff);
}
inline void received() {
    __tsan_acquire(&handoff);
}
#else
inline void sent() {}
inline void received() {}
#endif

}  // namespace sim::machine::wire
