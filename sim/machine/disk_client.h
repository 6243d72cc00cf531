// A block client's end of the machine's socket for disks (wire.h): one connection, its open
// disks, and requests that wait for their replies. It needs nothing of the machine but the
// protocol, so the NBD plugin (a shared object loaded by another program) builds it in. One
// request at a time per connection: callers serialise, or take a connection each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::machine {

struct listed_disk {
    std::string name;
    std::string card;
    uint64_t bytes = 0;
    uint32_t sector_size = 0;
    std::string serial;
};

class DiskClient {
  public:
    DiskClient() = default;
    ~DiskClient();
    DiskClient(const DiskClient&) = delete;
    DiskClient& operator=(const DiskClient&) = delete;

    // Connects to the machine's socket: false with error() saying why.
    bool connect(const std::string& socket_path);
    bool connected() const { return fd_ >= 0; }
    void disconnect();
    // Why the last call failed: the machine's status in words, or the socket's error.
    const std::string& error() const { return error_; }
    // The last call's status from the machine (0 when it succeeded, or when the connection
    // failed: then connected() is false).
    int32_t status() const { return status_; }

    bool list(std::vector<listed_disk>* out);
    // Opens a disk by its name or its card's: its handle, size and sector size, and whether it
    // refuses writes (a card attached read-only).
    bool open(const std::string& name, uint64_t* handle, uint64_t* bytes, uint32_t* sector_size,
              bool* read_only = nullptr);
    bool close(uint64_t handle);
    // Reads and writes carry 1 byte to wire::largest_disk_transfer.
    bool read(uint64_t handle, uint64_t offset, void* buffer, uint32_t length);
    bool write(uint64_t handle, uint64_t offset, const void* buffer, uint32_t length);
    bool flush(uint64_t handle);
    bool trim(uint64_t handle, uint64_t offset, uint64_t length);
    // A fault of a card's model (wire::card_fault): "<card index> <name> [parameters]".
    bool card_fault(const std::string& text);
    // The machine clock's rate from now on (wire::clock_rate): 1 to wire::most_clock_rate.
    bool set_clock_rate(uint32_t rate);

    // A machine status in words ("the disk went away", ...), with its number.
    static std::string status_text(int32_t status);
    // The errno a block client reports for a machine status.
    static int status_errno(int32_t status);

  private:
    struct reply_header {
        int32_t status;
        uint32_t sector_size;
        uint64_t handle;
        uint64_t information;
        uint32_t flags;
    };
    // Sends a request (and `data`), reads the reply: false when the connection failed (it is
    // closed then) or the machine refused (status_ set).
    bool exchange(uint32_t op, uint64_t handle, const std::string& name, uint64_t offset, uint64_t length,
                  const void* data, reply_header* out);
    bool lost(const std::string& what);
    // A read in progress: where its data goes, and how much of it came with the reply.
    void* read_into_ = nullptr;
    size_t read_length_ = 0;
    size_t read_early_ = 0;
    // A read or write of a length the machine carries; else refused here, as the machine would.
    bool carried(uint32_t length);

    int fd_ = -1;
    std::string socket_path_;  // of the connection, for the messages
    std::string error_;
    int32_t status_ = 0;
};

}  // namespace sim::machine
