/*
 * DiskClient speaks the machine's disk protocol over a Unix stream socket. connect opens the
 * socket, and every request goes through exchange, which sends a wire request (with any write data
 * in one sendmsg), reads the fixed reply and records a refused status. read sets read_into_ and
 * read_length_ before exchange so that the reply's read can also take data that came with it, then
 * collects the rest itself. A lost connection closes the descriptor and zeroes status_, so callers
 * tell a refusal from a broken link by status() and connected(). One table turns machine statuses
 * into words and errno values.
 */
#include "sim/machine/disk_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/machine/fd_io.h"
#include "sim/machine/wire.h"

namespace sim::machine {

DiskClient::~DiskClient() {
    disconnect();
}

bool DiskClient::connect(const std::string& socket_path) {
    // Reconnecting drops any earlier connection first, so a client never holds two descriptors.
    disconnect();
    status_ = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path of sizeof sun_path bytes or more is
    // refused and the strcpy below always fits.
    if (socket_path.size() >= sizeof address.sun_path) {
        error_ = socket_path + ": too long for a socket address";
        return false;
    }
    std::strcpy(address.sun_path, socket_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = errno_text("cannot make a socket");
        return false;
    }
    // On failure the new descriptor is closed and fd_ stays -1, so connected() remains false.
    if (::connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        error_ = "no machine answers at " + socket_path + " (" + std::strerror(errno) + ")";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    socket_path_ = socket_path;
    return true;
}

void DiskClient::disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool DiskClient::lost(const std::string& what) {
    // Callers zero errno before the socket call, so a nonzero errno means a failed call, while
    // zero means the peer closed the stream (a read returned 0).
    error_ = "the machine at " + socket_path_ + " went away (" +
             (errno != 0 ? errno_text(what) : what + ": the connection closed") + ")";
    status_ = 0;
    disconnect();
    return false;
}

bool DiskClient::exchange(uint32_t op, uint64_t handle, const std::string& name, uint64_t offset, uint64_t length,
                          const void* data, reply_header* out) {
    *out = {};
    status_ = 0;
    if (fd_ < 0) {
        error_ = "not connected to a machine";
        return false;
    }
    wire::request r{};
    r.op = op;
    r.handle = handle;
    // snprintf truncates a name longer than the field and always NUL-terminates it.
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    r.offset = offset;
    r.length = length;
    wire::sent();
    errno = 0;
    // With no data, the second piece has length 0 and only the request piece is sent.
    iovec pieces[2] = {{&r, sizeof r}, {const_cast<void*>(data), data != nullptr ? length : 0}};
    if (!send_all(fd_, pieces, data != nullptr ? 2 : 1)) {
        return lost("sending to the machine");
    }
    wire::reply reply{};
    errno = 0;
    // A read's data follows its reply at once: what of it came with the reply is counted.
    ssize_t early = read_head(fd_, &reply, sizeof reply, read_into_, read_into_ != nullptr ? read_length_ : 0);
    if (early < 0) {
        return lost("waiting for the machine");
    }
    // read() starts its remaining read at this offset into its buffer.
    read_early_ = (size_t)early;
    wire::received();
    out->status = reply.status;
    out->sector_size = reply.sector_size;
    out->handle = reply.handle;
    out->information = reply.information;
    out->flags = reply.flags;
    // Any status negative as an int32 counts as refused, including 0x80000011, whose high bit is
    // set.
    if (reply.status < 0) {
        status_ = reply.status;
        error_ = status_text(reply.status);
        return false;
    }
    return true;
}

bool DiskClient::list(std::vector<listed_disk>* out) {
    out->clear();
    reply_header h;
    if (!exchange(wire::list_disks, 0, "", 0, 0, nullptr, &h)) {
        return false;
    }
    // information is the byte length of the list text that follows the reply; a length of 0 means
    // no disks and nothing to read.
    std::string text(h.information, '\0');
    errno = 0;
    if (!text.empty() && !read_all(fd_, text.data(), text.size())) {
        return lost("reading the disk list");
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        listed_disk d;
        // Lines with fewer than five fields are skipped; a serial of "-" stands for none.
        if (fields >> d.name >> d.card >> d.bytes >> d.sector_size >> d.serial) {
            if (d.serial == "-") {
                d.serial.clear();
            }
            out->push_back(d);
        }
    }
    return true;
}

bool DiskClient::open(const std::string& name, uint64_t* handle, uint64_t* bytes, uint32_t* sector_size,
                      bool* read_only) {
    reply_header h;
    if (!exchange(wire::open_disk, 0, name, 0, 0, nullptr, &h)) {
        return false;
    }
    *handle = h.handle;
    *bytes = h.information;
    *sector_size = h.sector_size;
    if (read_only != nullptr) {
        *read_only = (h.flags & wire::disk_read_only) != 0;
    }
    return true;
}

bool DiskClient::close(uint64_t handle) {
    reply_header h;
    return exchange(wire::close_disk, handle, "", 0, 0, nullptr, &h);
}

bool DiskClient::carried(uint32_t length) {
    // A length of 0 or one above the largest transfer is refused here with 0xC000000D, so nothing
    // is sent.
    if (length != 0 && length <= wire::largest_disk_transfer) {
        return true;
    }
    status_ = (int32_t)0xC000000D;
    error_ = status_text(status_);
    return false;
}

bool DiskClient::read(uint64_t handle, uint64_t offset, void* buffer, uint32_t length) {
    if (!carried(length)) {
        return false;
    }
    reply_header h;
    // Set before exchange so that read_head can put early data straight into the buffer, and
    // cleared afterwards so that later requests do not.
    read_into_ = buffer;
    read_length_ = length;
    bool answered = exchange(wire::read_disk, handle, "", offset, length, nullptr, &h);
    read_into_ = nullptr;
    read_length_ = 0;
    if (!answered) {
        return false;
    }
    errno = 0;
    // A reply whose count differs from the request leaves the stream's position unknown, so the
    // connection is treated as lost. For example, with a length of 4096 and 1000 bytes that came
    // early, 3096 more bytes are read at buffer + 1000.
    if (h.information != length ||
        !read_all(fd_, (char*)buffer + read_early_, length - read_early_)) {
        return lost("reading the disk's data");
    }
    return true;
}

bool DiskClient::write(uint64_t handle, uint64_t offset, const void* buffer, uint32_t length) {
    if (!carried(length)) {
        return false;
    }
    reply_header h;
    return exchange(wire::write_disk, handle, "", offset, length, buffer, &h);
}

bool DiskClient::flush(uint64_t handle) {
    reply_header h;
    return exchange(wire::flush_disk, handle, "", 0, 0, nullptr, &h);
}

bool DiskClient::card_fault(const std::string& text) {
    reply_header h;
    return exchange(wire::card_fault, 0, text, 0, 0, nullptr, &h);
}

bool DiskClient::set_clock_rate(uint32_t rate) {
    reply_header h;
    // The rate travels in the request's offset field.
    return exchange(wire::clock_rate, 0, "", rate, 0, nullptr, &h);
}

bool DiskClient::trim(uint64_t handle, uint64_t offset, uint64_t length) {
    reply_header h;
    return exchange(wire::trim_disk, handle, "", offset, length, nullptr, &h);
}

namespace {

struct known_status {
    uint32_t status;
    int error;
    const char* text;
};
// status_text and status_errno share this table, so a status added here gets both its words and
// its errno.
const known_status statuses[] = {
    {0xC0000034, ENOENT, "no such disk"},
    {0xC0000035, EINVAL, "the card has several disks: name one"},
    {0xC000000E, EIO, "the disk went away"},
    {0xC0000008, EBADF, "not an open disk"},
    {0xC000000D, EINVAL, "a request outside the disk, not in whole sectors, or of a length it cannot carry"},
    {0xC0000173, EINVAL, "a transfer the disk refused (outside it, or not in whole sectors)"},
    {0xC000009A, ENOMEM, "the machine is out of resources"},
    {0xC00000A2, EROFS, "the disk is write-protected"},
    {0xC000007F, ENOSPC, "the disk is full"},
    {0xC0000185, EIO, "the card failed the request (a page it cannot read, or a card that failed; the machine's terminal and log say which)"},
    {0xC000009C, EIO, "the card reported bad data"},
    {0xC00000A3, EIO, "the disk is not ready"},
    {0xC0000001, EIO, "the request failed on the card"},
    {0xC00000B5, EIO, "the card did not answer in time"},
    {0x80000011, EBUSY, "the disk is busy"},
    {0xC0000010, EOPNOTSUPP, "the disk does not take this request"},
    {0xC00000BB, EOPNOTSUPP, "the disk does not support this request"},
    {0xC0000120, EIO, "the request was cancelled"},
    {0xC000009D, EIO, "the card is not connected"},
    {0xC0000184, EIO, "the disk is not in a state to take the request"},
    {0xC0000022, EACCES, "access to the disk is denied"},
    {0xC0000017, ENOMEM, "the machine is out of memory"},
    {0xC00000E5, EIO, "the machine's disk path failed inside"},
};

}  // namespace

std::string DiskClient::status_text(int32_t status) {
    char number[16];
    // The status is printed as unsigned hex: 0xC0000034 read as an int32 prints as "0xC0000034"
    // and matches the first entry.
    std::snprintf(number, sizeof number, "0x%08X", (unsigned)status);
    for (const auto& s : statuses) {
        if (s.status == (uint32_t)status) {
            return std::string(s.text) + " (" + number + ")";
        }
    }
    return std::string("the disk request failed with a status the plugin has no name for (") + number + ")";
}

int DiskClient::status_errno(int32_t status) {
    for (const auto& s : statuses) {
        if (s.status == (uint32_t)status) {
            return s.error;
        }
    }
    // A status missing from the table maps to EIO.
    return EIO;
}

}  // namespace sim::machine
