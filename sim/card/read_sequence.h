// The read side: the open read sequence and port B.
//
// A sequence opens with its header step, takes its tag from 520 (ring << 24 | index << 2 | 3)
// and its window from 60 / 64 (column and length in column units), and closes with 524. A
// page-read step loads the addressed segment into the sequence's read stream: its bytes from the
// column for the length (to the end of the segment's full size when no length was given), 0xFF
// where nothing was programmed. Lanes of the read's lane mask that are bad, torn or hit by a read
// fault queue an event (105, 104 weak, 170 / 187 when a fault says so) with its record; a run
// word with 0xC0 queues a page-statistics record (0x30). Bytes of the page that do not match their
// check words in the media file make every lane of the mask uncorrectable (105) when port B
// takes one of them for the host (skipped bytes do not).
//
// Port B commands carve the stream at its cursor into outbound bytes: kind 0 delivers, kind 1
// delivers zeros without the stream, kind 2 delivers packets (each unit's stored header is
// checked against the expected media address of 488 / 492, the low word advanced per unit;
// a mismatch queues event 44 and the payload is still delivered), kind 3 skips. Outbound bytes
// fill the port B descriptors (496 / 500 / 504) in order, whichever comes first; a filled
// descriptor with bit 31 posts the queued events, then the statistics records, then
// 0x5B | erased << 8 | index << 10, all to the tag's ring.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sim/card/media_file.h"
#include "sim/card/read_level.h"
#include "sim/card/reports.h"

namespace sim::card {

class CardState;

// Bytes that a resize leaves as they were: the read stream and the outbound pieces are written
// whole before anything reads them, and zeroing a segment's worth first cost as much as a copy.
// Growing and emptying touch no byte (a vector constructs and destroys each element, a loop the
// sanitizers' checks keep in the code), and an emptied buffer keeps its capacity.
class StreamBytes {
  public:
    StreamBytes() = default;
    StreamBytes(StreamBytes&& other) noexcept { *this = std::move(other); }
    StreamBytes& operator=(StreamBytes&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    uint8_t& operator[](size_t at) { return bytes_[at]; }
    void clear() { size_ = 0; }
    void reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return;
        }
        capacity = std::max(capacity, 2 * capacity_);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        if (size_ != 0) {
            std::memcpy(grown.get(), bytes_.get(), size_);
        }
        bytes_ = std::move(grown);
        capacity_ = capacity;
    }
    void resize(size_t size) {
        reserve(size);
        size_ = size;
    }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A page read as its step and the bank's command port give it.
struct PageRead {
    unsigned bank = 0;
    uint32_t eb = 0, row = 0;
    bool usable = false;  // the address named an erase block of the card
    uint32_t operation = 0;
    uint32_t lane_mask = 0;
    ReadLevels levels;  // the read-threshold words it carries, per lane (read_level.h)
};

class ReadSequence {
  public:
    explicit ReadSequence(CardState& card) : card_(card) {}

    static bool claims(uint32_t n) { return n == 60 || n == 64 || (n >= 480 && n <= 524 && n % 4 == 0); }
    void write(uint32_t n, uint32_t value);
    void header();
    // A page-read step: begun once (its address taken from the bank's port), then ended when
    // the bank has read (false: not yet, replay the step again).
    bool page_read_pending() const { return pending_.has_value(); }
    void begin_page_read(const PageRead& read);
    bool finish_page_read();

    bool is_open() const { return open_; }
    // Channel reset and power loss: the sequence and everything queued in it are dropped.
    void reset();

  private:
    struct Descriptor {
        uint64_t address = 0;
        uint32_t length = 0;
        uint32_t filled = 0;
        bool interrupt = false;
    };
    struct Outbound {
        StreamBytes data;  // or, when empty, `zeros` zero bytes
        uint64_t zeros = 0;
        uint64_t offset = 0;
        uint64_t size() const { return data.empty() ? zeros : data.size(); }
    };
    struct Loaded {
        uint64_t segment = 0;
        uint32_t eb = 0, bank = 0, row = 0;
        uint64_t stream_at = 0;       // where its bytes start in the read stream
        uint64_t segment_offset = 0;  // the segment offset of that first byte
        uint32_t lane_mask = 0;
        uint32_t operation = 0;
        bool erased = false;
        bool sample = false;
        LaneLevels levels{};  // the level each lane was read at
        // Stream ranges [from, to) the media lost: a read that takes bytes of one of them to the
        // host is uncorrectable on every lane of its mask (reported once per page).
        std::vector<std::pair<uint64_t, uint64_t>> damaged;
        bool damage_reported = false;
        std::vector<uint32_t> write_runs;
        // Its bytes come from the media as the stream's bytes are asked for (most reads hand on
        // a few KiB of a segment): `present` marks the check units of the segment, from the
        // one `segment_offset` lies in, already in the stream.
        uint64_t length = 0;
        MediaStore::SegmentRead source;
        std::vector<bool> present;
        int poke_lane = -1;  // the one lane of the read, whose pokes lie over its bytes
    };
    void ensure_open(uint32_t n, uint32_t value);
    void close();
    void post_queued();
    void transfer(uint32_t value);
    // The next `length` bytes of the read stream (0xFF past its end) into `out`, or onto the
    // end of `out`; the cursor moves on. Reading past the end is reported once, with the length
    // of the `piece` (the unit or transfer) these bytes belong to (0: `length`).
    void carve(uint64_t length, uint8_t* out, uint64_t piece = 0);
    void carve_onto(uint64_t length, StreamBytes& out, uint64_t piece = 0);
    // Outbound buffers are used again rather than allocated for each transfer: a transfer of a
    // page or more would otherwise map fresh pages from the system every time.
    StreamBytes spare_buffer();
    void keep_buffer(StreamBytes&& buffer);
    // The stream bytes [from, to) read from the media where they are not yet.
    void load(uint64_t from, uint64_t to);
    void load_page(Loaded& l, uint64_t from, uint64_t to);
    void fill_descriptors();
    void read_run(uint32_t value);
    void run_word(uint32_t value);
    void queue_lane_events(const PageRead& read, uint64_t segment, bool torn);
    // The stream bytes [from, to) go to the host: a loaded page whose lost bytes they meet
    // reports them.
    void taken(uint64_t from, uint64_t to);

    CardState& card_;
    bool open_ = false;
    Tag tag_;
    uint32_t column_ = 0, length_ = 0;
    bool column_set_ = false, length_set_ = false;
    StreamBytes stream_;
    uint64_t cursor_ = 0;
    bool erased_ = false;
    std::vector<Loaded> loaded_;
    uint64_t run_offset_ = 0;  // stream offset of the next read run
    std::vector<Report> events_;
    std::vector<Report> stats_;
    std::deque<Outbound> outbound_;
    std::vector<StreamBytes> spare_buffers_;  // emptied, their capacity kept
    std::deque<Descriptor> descriptors_;
    uint32_t expected_low_ = 0, expected_high_ = 0;
    uint32_t descriptor_length_ = 0, descriptor_low_ = 0;
    uint32_t packets_checked_ = 0;
    bool overrun_reported_ = false;
    std::optional<PageRead> pending_;
};

}  // namespace sim::card
