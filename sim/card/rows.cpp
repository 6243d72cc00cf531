/*
 * Feeds one byte stream into rows that each hold a media write buffer, in the order the rows were
 * created: each row claims the next `capacity` stream bytes from its `stream_start`. Bytes with no
 * room yet wait as chunks in `waiting_` and are placed once `create` adds capacity. Placing,
 * arming and committing all end in `start_ready`, which starts programs on idle banks. `headers_`
 * keeps the sorted stream offsets of packet starts so each row can count its packets.
 */
#include "sim/card/rows.h"

#include <algorithm>

#include "sim/card/card_state.h"

namespace sim::card {

// Takes a media buffer in the filling state and gives the row the next stream range; for example,
// with capacity_end_ at 8192, a row of 4096 covers [8192, 12288). Waiting bytes move into it at
// once. Returns false with nothing queued when no buffer is free or the media refuses one.
bool RowQueue::create(Row row) {
    if (card_.media->free_buffers() == 0) {
        return false;
    }
    JournalEntry e{};
    e.state = journal_filling;
    e.eb = row.eb;
    e.bank = row.bank;
    e.row = row.row;
    e.plane_mask = row.plane_mask;
    e.capacity = row.capacity;
    e.flush_tag = row.flush_tag.word;
    e.has_flush_tag = row.has_flush_tag ? 1 : 0;
    int buffer = card_.media->take_buffer(e, row.write_runs);
    if (buffer < 0) {
        return false;  // the media file stopped taking writes
    }
    row.buffer = (unsigned)buffer;
    row.stream_start = capacity_end_;
    capacity_end_ += row.capacity;
    rows_.push_back(std::move(row));
    place();
    return true;
}

void RowQueue::push(const uint8_t* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    // pushed_ counts placed and waiting bytes alike, so it is the stream offset of the next pushed
    // byte.
    pushed_ += length;
    // With nothing waiting before them, the bytes that rows have room for go there at once.
    uint64_t now = waiting_.empty() ? std::min<uint64_t>(length, capacity_end_ - placed_) : 0;
    put(bytes, 0, now);
    // Example: with placed_ 6000, capacity_end_ 8192 and 4096 bytes pushed, 2192 bytes go into
    // rows now and 1904 are copied into a chunk. While chunks already wait, everything queues
    // behind them, which keeps stream order.
    if (now < length) {
        Chunk c;
        c.data.assign(bytes + now, bytes + length);
        waiting_.push_back(std::move(c));
    }
    if (now > 0) {
        after_placing();
    }
}

// A waiting fill chunk keeps only its count and byte.
void RowQueue::push_fill(uint8_t byte, uint64_t length) {
    if (length == 0) {
        return;
    }
    pushed_ += length;
    uint64_t now = waiting_.empty() ? std::min<uint64_t>(length, capacity_end_ - placed_) : 0;
    put(nullptr, byte, now);
    if (now < length) {
        Chunk c;
        c.fill = length - now;
        c.fill_byte = byte;
        waiting_.push_back(std::move(c));
    }
    if (now > 0) {
        after_placing();
    }
}

// Offsets are recorded in push order, so they stay sorted for the binary searches in
// count_packets.
void RowQueue::note_packet() {
    headers_.push_back(pushed_);
}

// Callers pass at most capacity_end_ - placed_, the room the rows have left. A null `bytes` writes
// `fill_byte` instead.
void RowQueue::put(const uint8_t* bytes, uint8_t fill_byte, uint64_t length) {
    auto row = rows_.begin();
    while (length > 0) {
        // The first row that is not full: rows fill in queue order.
        while (row->filled == row->capacity) {
            ++row;
        }
        uint64_t n = std::min<uint64_t>(length, row->capacity - row->filled);
        if (bytes == nullptr) {
            card_.media->fill_buffer(row->buffer, row->filled, fill_byte, n);
        } else {
            card_.media->write_buffer(row->buffer, row->filled, bytes, n);
            bytes += n;
        }
        // The media counts the bytes only once they are in the slot.
        row->filled += (uint32_t)n;
        card_.media->set_counts(row->buffer, row->filled, row->committed);
        placed_ += n;
        length -= n;
    }
}

// A chunk larger than the room left is split across calls through its offset. Port A is told only
// when something was placed.
void RowQueue::place() {
    bool placed_any = false;
    while (!waiting_.empty() && placed_ < capacity_end_) {
        Chunk& c = waiting_.front();
        uint64_t n = std::min(c.size() - c.offset, capacity_end_ - placed_);
        put(c.data.empty() ? nullptr : c.data.data() + c.offset, c.fill_byte, n);
        c.offset += n;
        if (c.offset == c.size()) {
            waiting_.pop_front();
        }
        placed_any = true;
    }
    if (placed_any) {
        after_placing();
    }
}

void RowQueue::after_placing() {
    card_.port_a.placed();
    start_ready();
}

// Raises each row's committed count to its part below `end`; a row at 4096 with capacity 4096 and
// end 6000 gets 1904. Counts never fall, and the first row starting at or past `end` stops the
// loop.
void RowQueue::commit(uint64_t end) {
    for (Row& r : rows_) {
        if (r.stream_start >= end) {
            break;
        }
        auto c = (uint32_t)std::min<uint64_t>(r.capacity, end - r.stream_start);
        if (c > r.committed) {
            r.committed = c;
            card_.media->set_counts(r.buffer, r.filled, c);
        }
    }
}

// Only the first unarmed row of the bank is armed.
void RowQueue::arm_bank(unsigned bank, uint32_t lane_mask) {
    for (Row& r : rows_) {
        if (r.bank == bank && !r.armed) {
            r.armed = true;
            r.lane_mask = lane_mask;
            card_.media->set_state(r.buffer, journal_armed);
            break;
        }
    }
    start_ready();
}

void RowQueue::arm_oldest(uint32_t lane_mask) {
    for (Row& r : rows_) {
        if (!r.armed) {
            r.armed = true;
            r.lane_mask = lane_mask;
            card_.media->set_state(r.buffer, journal_armed);
            break;
        }
    }
    start_ready();
}

void RowQueue::start_ready() {
    // A program with no NAND time ends inside start_program and removes its row: look again
    // from the front each time.
    for (;;) {
        Row* next = nullptr;
        // Only banks 0 to 7 are considered. A ready row on a busy bank marks that bank, so no
        // later row of it starts first.
        bool bank_seen[8] = {};
        for (Row& r : rows_) {
            if (r.programming || r.bank >= 8 || bank_seen[r.bank]) {
                continue;
            }
            if (ready(r)) {
                if (card_.nand.bank_idle(r.bank)) {
                    next = &r;
                    break;
                }
                bank_seen[r.bank] = true;  // its later rows wait behind it
            }
        }
        // When no ready row has an idle bank, or DMA is not allowed, a later call tries again.
        if (next == nullptr || !card_.dma_allowed()) {
            return;
        }
        card_.nand.start_program(*next);
    }
}

bool RowQueue::bank_has_ready(unsigned bank) const {
    for (const Row& r : rows_) {
        if (r.bank == bank && (ready(r) || r.programming)) {
            return true;
        }
    }
    return false;
}

Row* RowQueue::find(unsigned buffer) {
    for (Row& r : rows_) {
        if (r.buffer == buffer) {
            return &r;
        }
    }
    return nullptr;
}

// Counts recorded packet starts in [stream_start, stream_start + capacity).
void RowQueue::count_packets(Row& row) {
    uint64_t end = row.stream_start + row.capacity;
    auto first = std::lower_bound(headers_.begin(), headers_.end(), row.stream_start);
    auto last = std::lower_bound(headers_.begin(), headers_.end(), end);
    row.packets = (uint32_t)(last - first);
}

void RowQueue::remove(unsigned buffer) {
    for (auto it = rows_.begin(); it != rows_.end(); ++it) {
        if (it->buffer == buffer) {
            rows_.erase(it);
            break;
        }
    }
    // Headers before every remaining row (and before the stream's unplaced end) are counted.
    uint64_t oldest = capacity_end_;
    // Rows being programmed do not hold headers back.
    for (const Row& r : rows_) {
        if (!r.programming) {
            oldest = std::min(oldest, r.stream_start);
        }
    }
    while (!headers_.empty() && headers_.front() < oldest) {
        headers_.pop_front();
    }
}

bool RowQueue::hold_data() const {
    for (const Row& r : rows_) {
        if (r.filled > 0) {
            return true;
        }
    }
    return false;
}

std::vector<RowView> RowQueue::view() const {
    std::vector<RowView> v;
    for (const Row& r : rows_) {
        v.push_back({r.bank, r.eb, r.row, r.capacity, r.filled, r.committed, r.armed, r.programming});
    }
    return v;
}

// Rows already programming keep their buffers; all other rows, waiting bytes and headers go, and
// the stream counters restart from zero.
void RowQueue::drop_unstarted() {
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (it->programming) {
            ++it;
            continue;
        }
        card_.media->drop_buffer(it->buffer);
        it = rows_.erase(it);
    }
    waiting_.clear();
    headers_.clear();
    pushed_ = placed_ = capacity_end_ = 0;
}

// Clears the queue without telling the media about any buffer.
void RowQueue::forget_all() {
    rows_.clear();
    waiting_.clear();
    headers_.clear();
    pushed_ = placed_ = capacity_end_ = 0;
}

}  // namespace sim::card
