// The NAND media in a sparse file, so that what the card programmed survives the machine's
// process: a power cut or a kill loses only what a real card loses.
//
// Layout (4 KiB aligned regions):
//   header   magic "VKCARDM1", version 3, the geometry, segment_max, slot stride, page-buffer
//            count, the persisted flush settings (4992, 5000, holdup), the bytes a check word
//            covers, the file's size, CRC-32 of the header;
//   index    one u32 per segment, id = (EB x banks + bank) x rows + row: bits 0-27 slot + 1
//            (0 = none), bit 30 torn, bit 31 programmed; no bit: erased;
//   journal  one 64-byte entry per page buffer: state (0 free, 1 filling, 2 armed,
//            3 programming), the row's address, capacity, filled and committed lengths, flush
//            tag, creation sequence, slot;
//   slots    fixed stride (4096 + segment_max rounded up to 4 KiB): a slot header (segment id,
//            length, up to 12 write runs, up to 16 filler runs, the count of check words, a
//            CRC-32C of the header and its check words), the check words from byte 512 of the
//            slot, then the data.
// The header, index and journal are mapped (and allocated when the file is made, so that a full
// file system never meets a write through the mapping); slots are read and written with pread /
// pwrite. Both end in the page cache at once, so a killed process leaves them for the next
// power-on.
//
// The file is made whole (its full size, sparse) under a temporary name and renamed into place:
// only a missing file is erased media. A file shorter than its size was cut, one whose header or
// index does not check was damaged: both are refused with the file's name and left as they are.
// Each programmed slot keeps a CRC-32C word per `check_unit` bytes of its data, computed once per
// program (as the bytes come, in order, or read back at the program where they did not); a read
// checks the words of the units it covers, and a unit that does not match (or a slot header that
// does not) reads as lost: `SegmentInfo::damaged`, which the card reports as an uncorrectable
// read. A file of version 1 or 2 (no checks, no size) is taken: its slots get their check words
// when it is opened, then it is marked 3. (A cut inside the data of such a file's last slot
// cannot be told from bytes never written.)
//
// Filler (a run of one byte value: a row's padding, the power-cut pad) is not written into the
// data: the slot header lists it as {offset, length, byte}, laid over the data when the slot is
// read, as a card's page buffer takes its padding without the host sending it. A slot whose
// header lists no run (so every file of the first layout) holds all of its bytes in its data.
//
// Writes into a page buffer wait in memory until sync() (or an operation on that buffer), so
// that the many small pieces of one transfer (packet headers and payloads) reach the file as
// one write: the card calls sync() at the end of every register write and ring entry and
// before it posts a report, and the journal's counts follow only then.
//
// Ordering that makes a kill the same as a power cut: a byte (or its filler run) reaches its
// slot before its row's filled count; committed rises after the bytes; a program writes the slot
// header before the index entry and frees the journal entry after it (an entry still programming
// whose segment's index names its slot is a program done: the open frees it); an erase clears
// index entries before it frees their slots. A free slot is one that no index or journal entry
// names; free slots are found by a scan when the file is opened and their space is given back
// when they are freed, but for the last two erase blocks' worth, which the next programs take
// first (their pages still in the file, a write to them costs what a plain write over a file
// costs). A program writes each page of its slot it has not written yet whole, zeros around its
// bytes, so that a kept page that has left the page cache is not read back from the disk first.
//
// A write to the file that fails (a full file system) stops the store where it is: `failed()`
// says why, and from then on nothing more is written, so the file holds what it held at the
// failure, as a power cut at that moment would have left it; the next power-on recovers from it.
// The card stops answering then: nothing it had not put in the file is acknowledged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/card/config.h"

namespace sim::card {

enum class SegmentKind { erased, programmed, torn };

struct SegmentInfo {
    SegmentKind kind = SegmentKind::erased;
    uint32_t length = 0;   // bytes programmed (0 when erased)
    bool damaged = false;  // bytes read (or the slot's header) do not match their check word
};

struct JournalEntry {
    uint32_t state;  // JournalState
    uint32_t eb, bank, row;
    uint32_t plane_mask;
    uint32_t capacity, filled, committed;
    uint32_t flush_tag;
    uint32_t has_flush_tag;
    uint64_t sequence;
    uint32_t slot;
    uint32_t reserved[3];
};
static_assert(sizeof(JournalEntry) == 64);

enum JournalState : uint32_t { journal_free = 0, journal_filling = 1, journal_armed = 2, journal_programming = 3 };

class MediaStore {
  public:
    static constexpr uint32_t max_runs = 12;

    // Opens (or creates, every segment erased, when none is there) the file at `path`; an empty
    // path makes a temporary file that goes with the store. Throws std::runtime_error naming the
    // file when it holds another geometry, was cut or damaged, or cannot be used; such a file
    // is left as it is.
    MediaStore(const CardConfig& config, const std::string& path);
    ~MediaStore();
    MediaStore(const MediaStore&) = delete;
    MediaStore& operator=(const MediaStore&) = delete;

    uint64_t segment_id(uint32_t eb, uint32_t bank, uint32_t row) const;
    SegmentInfo segment(uint64_t id) const;
    // Up to `length` bytes from `offset` of a programmed or torn segment; bytes it does not
    // hold read 0xFF. With `runs`, the segment's write runs too. One read of the slot header;
    // the check units the bytes lie in are read whole and checked (`damaged`), and with `damage`
    // the segment's byte ranges [from, to) that failed their check are listed (the whole
    // segment when its slot header failed).
    SegmentInfo read_segment(uint64_t id, uint64_t offset, uint8_t* out, size_t length,
                             std::vector<uint32_t>* runs = nullptr,
                             std::vector<std::pair<uint64_t, uint64_t>>* damage = nullptr) const;

    // A segment's slot header read once, for reads of its bytes piece by piece (a page read
    // that hands on only some of what it loaded). `lost`: the header does not check, so no
    // byte of the segment can be told.
    class SegmentRead {
      public:
        SegmentKind kind = SegmentKind::erased;
        uint32_t slot = 0;  // slot + 1; 0 when the segment has none
        bool lost = false;
        std::vector<uint32_t> runs;  // its write runs (none when lost)

      private:
        friend class MediaStore;
        uint64_t id_ = 0;
        std::vector<uint8_t> header_;  // the slot header as read
        std::vector<uint32_t> words_;
    };
    SegmentRead open_segment(uint64_t id) const;
    // As read_segment, from a header open_segment read.
    SegmentInfo read_open(const SegmentRead& read, uint64_t offset, uint8_t* out, size_t length,
                          std::vector<std::pair<uint64_t, uint64_t>>* damage = nullptr) const;
    // Data bytes one check word covers: a read reads and checks whole units.
    uint32_t check_unit() const { return check_unit_; }
    // A pinned slot keeps its bytes when its segment is erased (the slot is freed at the last
    // unpin): a page read holds what it loaded, as the part's page register does, whatever
    // happens to the block afterwards.
    void pin(uint32_t slot);
    void unpin(uint32_t slot);

    // Page buffers: a journal entry and the slot its bytes go to, with the row's write runs.
    int take_buffer(const JournalEntry& row, const std::vector<uint32_t>& runs);  // -1 when none is free
    const JournalEntry& buffer(unsigned index) const { return journal_[index]; }
    void write_buffer(unsigned index, uint64_t offset, const uint8_t* bytes, size_t length);
    void fill_buffer(unsigned index, uint64_t offset, uint8_t byte, size_t length);
    // The row's counts as the journal keeps them (they reach it at the next sync, after the
    // bytes they count); its state at once (programming: after a sync).
    void set_counts(unsigned index, uint32_t filled, uint32_t committed);
    void set_state(unsigned index, JournalState state);
    // Everything page buffers took since the last sync into the file, then their counts.
    void sync() {
        if (!dirty_.empty()) {
            sync_all();
        }
    }
    // Programs the buffer's segment with its first `length` bytes: programmed when the segment
    // was erased, else torn (false). The buffer is freed.
    bool program_buffer(unsigned index, uint32_t length);
    void drop_buffer(unsigned index);
    unsigned free_buffers() const { return free_buffers_; }
    // Journal entries in use, oldest first.
    std::vector<unsigned> buffers_in_use() const;

    void erase(uint32_t eb, uint32_t bank);
    void tear(uint64_t id);
    // Test access: bytes written into a segment (an erased one becomes programmed), its check
    // words made again.
    void poke(uint64_t id, uint64_t offset, const uint8_t* bytes, size_t length);
    // Test access: where byte `offset` of a programmed segment's data lies in the file (0 when
    // the segment has no slot), for damage done to the file from outside.
    uint64_t file_offset(uint64_t id, uint64_t offset) const;
    // Test access: where page buffer `index`'s journal entry lies in the file.
    uint64_t journal_file_offset(unsigned index) const;
    // Test access: writes fail with `error` once `bytes` more have been written (a file system
    // that fills up).
    void fail_writes_after(uint64_t bytes, int error);
    // Test access: how many freed slots keep their blocks in the file (0: every one is a hole
    // again at once).
    void keep_freed_slots(size_t most) { kept_slots_most_ = most; }
    // Why the store stopped writing (empty while it writes).
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }
    void erase_all();

    // The flush settings a later power-on recovers with.
    void set_flush_settings(uint32_t brownout, uint32_t powercut, Holdup holdup);
    uint32_t persisted_powercut() const;
    Holdup persisted_holdup() const;

    // The power-loss routine over the journal: with `flush`, every row with committed bytes is
    // padded from there with `pad` and programmed (a row already programming completes whole);
    // without it, rows are lost and a row programming ends as `torn`. Every buffer is freed.
    // Returns the rows programmed.
    unsigned power_loss(bool flush, TornOutcome torn, uint8_t pad);

  private:
    static constexpr uint32_t max_fills = 16;
    struct FillRun {
        uint32_t offset;
        uint32_t length;
        uint32_t byte;
    };
    struct SlotHeader {
        uint64_t segment;
        uint32_t length;
        uint32_t run_count;
        uint32_t runs[max_runs];
        uint32_t fill_count;  // 0 in files of the first layout, which wrote no more than the runs
        uint32_t reserved;
        FillRun fills[max_fills];
        // From the third layout on:
        uint32_t check_count;  // check words at byte 512 of the slot (0 until programmed)
        uint32_t crc;          // CRC-32C of the bytes before it, then of the check words
    };
    // The check words of a page buffer's bytes so far: words for the whole units below `at`,
    // `crc` running over the unit `at` is in.
    struct Checks {
        uint64_t at = 0;
        uint32_t crc = 0xFFFFFFFF;
        std::vector<uint32_t> words;
    };
    // What a page buffer took that the file does not have yet.
    struct Pending {
        uint64_t offset = 0;         // slot data offset of `bytes`
        std::vector<uint8_t> bytes;  // contiguous bytes to write there
        bool header = false;         // its slot header (filler runs) changed
        bool counts = false;         // filled and committed changed
        uint32_t filled = 0, committed = 0;
        bool listed = false;         // in dirty_
        // Slot data below it lies in file pages this program has written (page-aligned; all of
        // the slot for a buffer a power-on took over, whose earlier bytes are in the file).
        uint64_t touched = ~0ull;
    };
    struct Header;
    uint64_t slot_offset(uint32_t slot) const { return slots_base_ + (uint64_t)slot * slot_stride_; }
    uint32_t take_slot();
    void free_slot(uint32_t slot, uint32_t length);
    void write_header_crc();
    // A new file at `path` (made under a temporary name, renamed when whole), or the existing
    // one checked before anything in it changes.
    void create(const std::string& path);
    void open_existing();
    void map_and_format(bool fresh);
    Header wanted_header() const;
    // Closes the file and throws, naming it.
    [[noreturn]] void refuse(const std::string& why);
    // The index and journal hold only what this store writes; every used slot is named once.
    void scan_free_slots();
    // A file of the first layouts: every slot in use gets its check words, then the header says 3.
    void upgrade(uint64_t file_size);
    // The slot header (with its check words when `words`), as it was written: `ok` false when
    // it does not match its CRC or does not name `segment`.
    SlotHeader read_slot_header(uint32_t slot, std::vector<uint32_t>* words = nullptr, bool* ok = nullptr,
                                uint64_t segment = ~0ull) const;
    // `whole_page`: the header's file page written whole (zeros after the header), as a new
    // program's first write to its slot.
    bool write_slot_header(uint32_t slot, SlotHeader& h, const std::vector<uint32_t>* words = nullptr,
                           bool whole_page = false);
    uint32_t slot_header_crc(const SlotHeader& h, const uint32_t* words) const;
    // Check words: bytes taken in order, a rewind to the unit of an earlier offset, and the words
    // of a whole slot (the bytes not taken read back from the file).
    void check_bytes(Checks& c, const uint8_t* bytes, size_t length) const;
    void check_rewind(Checks& c, uint64_t offset) const;
    // A filler run of `length` bytes of `byte` taken in order (fill_chunk_ holds the byte).
    void check_fill(Checks& c, uint8_t byte, uint64_t length);
    bool finish_checks(uint32_t slot, const SlotHeader& h, Checks& c);
    // Writes, each a failure of the store when it does not go through.
    bool put(const void* data, size_t length, uint64_t offset);
    void fail(const char* what, int error);
    // Bytes [offset, offset + length) of a slot with header `h`: its data, the filler runs laid
    // over it, 0xFF from the header's length on.
    void read_slot(uint32_t slot, const SlotHeader& h, uint64_t offset, uint8_t* out, size_t length) const;
    // The data area of the slot takes the filler runs' bytes; its header lists none any more.
    // `index`: the page buffer whose slot it is (-1: none).
    bool spell_out_fills(uint32_t slot, SlotHeader& h, int index = -1);
    // Bytes into page buffer `index`'s slot data at `offset`. A file page the program has not
    // written yet is written whole, zeros around the bytes (see the definition).
    bool put_data(unsigned index, uint64_t offset, const uint8_t* bytes, size_t length);
    bool write_pending_bytes(unsigned index);
    void place_bytes(unsigned index, uint64_t offset, const uint8_t* bytes, size_t length);
    void mark(unsigned index);
    void sync_all();
    bool sync_buffer(unsigned index);
    void forget_pending(unsigned index);

    const NandGeometry geometry_;
    const uint32_t page_buffers_;
    std::string name_;  // the file's path, for messages
    uint32_t check_unit_ = 0;
    uint64_t max_checks_ = 0;
    uint64_t file_size_ = 0;
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    Header* header_ = nullptr;
    uint32_t* index_ = nullptr;
    JournalEntry* journal_ = nullptr;
    uint64_t slots_base_ = 0;
    uint64_t slot_stride_ = 0;
    uint64_t slot_count_ = 0;
    std::vector<uint32_t> free_slots_;
    // Slots freed with their blocks left in the file, taken first; at most two erase blocks'
    // worth, the rest of the freed slots are holes again.
    std::vector<uint32_t> kept_slots_;
    size_t kept_slots_most_ = 0;
    std::vector<SlotHeader> headers_;  // the slot header of each page buffer in use, as written
    std::vector<Pending> pending_;     // per page buffer
    std::vector<unsigned> dirty_;      // page buffers with something pending
    std::vector<uint8_t> fill_chunk_;  // filler bytes, all of one value, when a run is spelt out
    uint32_t fill_words_[256] = {};    // the check word of a whole unit of each filler value
    bool fill_word_known_[256] = {};
    std::vector<Checks> checks_;       // per page buffer
    std::vector<uint8_t> scratch_;     // a slot header with its words; bytes read back
    std::vector<uint8_t> whole_pages_; // bytes padded out to whole file pages
    std::vector<uint32_t> pinned_;     // slots a page read holds, once per pin
    std::vector<std::pair<uint32_t, uint32_t>> unpinned_frees_;  // slot, length: freed at the last unpin
    std::string failure_;
    int64_t write_budget_ = -1;  // bytes until an injected failure (-1: none)
    int budget_error_ = 0;
    unsigned free_buffers_ = 0;
    uint64_t next_sequence_ = 1;
};

}  // namespace sim::card
