#include "sim/card/media_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "sim/kernel/debug.h"

namespace sim::card {
namespace {

constexpr char magic[8] = {'V', 'K', 'C', 'A', 'R', 'D', 'M', '1'};
// 3: the file is made at its full size, and slots carry check words. Files of versions 1 and 2
// are taken and given them; 2 meant that slot headers may list filler runs (a file of version 1
// lists none).
constexpr uint32_t layout_version = 3;
constexpr uint32_t first_layout_version = 1;
constexpr uint32_t page = 4096;
constexpr uint32_t check_offset = 512;  // of the check words in a slot
constexpr uint32_t programmed_bit = 1u << 31;
constexpr uint32_t torn_bit = 1u << 30;
constexpr uint32_t slot_mask = 0x0FFFFFFF;

uint64_t round_up(uint64_t n, uint64_t to) {
    return (n + to - 1) / to * to;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

// CRC-32C, running (start at 0xFFFFFFFF, the word is its complement): with the processor's
// instruction where it has one, since every byte programmed and read passes through it.
struct Crc32cTable {
    uint32_t t[256];
    Crc32cTable() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) {
                c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            }
            t[i] = c;
        }
    }
};

uint32_t crc32c_plain(uint32_t crc, const uint8_t* p, size_t n) {
    static const Crc32cTable table;
    for (size_t i = 0; i < n; i++) {
        crc = table.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(uint32_t crc, const uint8_t* p, size_t n) {
    uint64_t c = crc;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
    }
    auto c32 = (uint32_t)c;
    for (; n > 0; p++, n--) {
        c32 = _mm_crc32_u8(c32, *p);
    }
    return c32;
}
#endif

#if defined(__x86_64__)
const bool crc32c_has_instruction = __builtin_cpu_supports("sse4.2");
#endif

uint32_t crc32c(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    if (crc32c_has_instruction) {
        return crc32c_instruction(crc, p, n);
    }
#endif
    return crc32c_plain(crc, p, n);
}

#if defined(__x86_64__)
// Four units at once: the instruction takes three cycles to give its result but can start one a
// cycle, so four independent words in flight keep it busy where one unit alone waits on itself.
__attribute__((target("sse4.2"))) void crc32c_four(const uint8_t* p, size_t unit, uint32_t out[4]) {
    uint64_t c0 = 0xFFFFFFFF, c1 = 0xFFFFFFFF, c2 = 0xFFFFFFFF, c3 = 0xFFFFFFFF;
    const uint8_t *p0 = p, *p1 = p + unit, *p2 = p + 2 * unit, *p3 = p + 3 * unit;
    size_t i = 0;
    for (; i + 8 <= unit; i += 8) {
        uint64_t v0, v1, v2, v3;
        std::memcpy(&v0, p0 + i, 8);
        std::memcpy(&v1, p1 + i, 8);
        std::memcpy(&v2, p2 + i, 8);
        std::memcpy(&v3, p3 + i, 8);
        c0 = _mm_crc32_u64(c0, v0);
        c1 = _mm_crc32_u64(c1, v1);
        c2 = _mm_crc32_u64(c2, v2);
        c3 = _mm_crc32_u64(c3, v3);
    }
    out[0] = ~crc32c_instruction((uint32_t)c0, p0 + i, unit - i);
    out[1] = ~crc32c_instruction((uint32_t)c1, p1 + i, unit - i);
    out[2] = ~crc32c_instruction((uint32_t)c2, p2 + i, unit - i);
    out[3] = ~crc32c_instruction((uint32_t)c3, p3 + i, unit - i);
}
#endif

// The check words of `count` consecutive units of `unit` bytes (the last may be `last` bytes).
void crc32c_units(const uint8_t* p, size_t unit, size_t count, size_t last, uint32_t* out) {
    size_t k = 0;
#if defined(__x86_64__)
    if (crc32c_has_instruction) {
        for (; k + 4 < count || (k + 4 == count && last == unit); k += 4) {
            crc32c_four(p + k * unit, unit, out + k);
        }
    }
#endif
    for (; k < count; k++) {
        out[k] = ~crc32c(0xFFFFFFFF, p + k * unit, k + 1 == count ? last : unit);
    }
}

void full_pread(int fd, void* data, size_t length, uint64_t offset) {
    auto* p = (uint8_t*)data;
    while (length > 0) {
        ssize_t n = ::pread(fd, p, length, (off_t)offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::memset(p, 0, length);  // beyond the end of a sparse file: never written
            return;
        }
        p += n;
        length -= (size_t)n;
        offset += (uint64_t)n;
    }
}

int open_temporary() {
    // Nothing outlives a temporary store: its file needs no disk, only the memory it holds.
    int fd = ::memfd_create("card-media", MFD_CLOEXEC);
    if (fd >= 0) {
        return fd;
    }
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir != nullptr && *dir != 0 ? dir : "/tmp";
    fd = ::open(base.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) {
        return fd;
    }
    std::string pattern = base + "/card-media-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    fd = ::mkstemp(name.data());
    if (fd >= 0) {
        ::unlink(name.data());
    }
    return fd;
}

std::string error_text(int error) {
    return std::strerror(error);
}

}  // namespace

struct MediaStore::Header {
    char magic[8];
    uint32_t version;
    uint32_t banks, lanes, planes, eb_count, rows, page_data, page_spare, page_bits, block_bits;
    uint32_t first_block_offset, lun_boundary, lun_bit, column_unit, randomizer_unit, plain_units;
    uint32_t segment_max, slot_stride, page_buffers;
    uint32_t brownout, powercut, holdup;
    // From version 3 on; files of versions 1 and 2 end with their CRC where `check_unit` is.
    uint32_t check_unit;  // data bytes per check word
    uint32_t reserved;
    uint64_t file_size;   // a shorter file was cut
    uint32_t crc;         // of every byte before it
};

MediaStore::MediaStore(const CardConfig& config, const std::string& path)
    : geometry_(config.geometry), page_buffers_(config.channel.page_buffers), name_(path) {
    uint64_t index_bytes = round_up(geometry_.segments() * 4, page);
    uint64_t journal_bytes = round_up((uint64_t)page_buffers_ * sizeof(JournalEntry), page);
    slots_base_ = page + index_bytes + journal_bytes;
    slot_stride_ = page + round_up(geometry_.segment_max(), page);
    slot_count_ = geometry_.segments() + page_buffers_;
    kept_slots_most_ = 2ull * geometry_.banks * geometry_.rows;
    map_size_ = slots_base_;
    file_size_ = slots_base_ + slot_count_ * slot_stride_;
    // The smallest unit (at least 512 bytes) whose words fit the slot's header page.
    check_unit_ = 512;
    while (round_up(geometry_.segment_max(), check_unit_) / check_unit_ > (page - check_offset) / 4) {
        check_unit_ *= 2;
    }
    max_checks_ = round_up(geometry_.segment_max(), check_unit_) / check_unit_;
    if (path.empty()) {
        name_ = "(temporary)";
        fd_ = open_temporary();
        if (fd_ < 0 || ::ftruncate(fd_, (off_t)file_size_) != 0) {
            int error = errno;
            if (fd_ >= 0) {
                ::close(fd_);
            }
            throw std::runtime_error("card media file (temporary): " + error_text(error));
        }
        map_and_format(true);
    } else {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ >= 0) {
            open_existing();
        } else if (errno == ENOENT) {
            create(path);
        } else {
            throw std::runtime_error("card media file " + path + ": " + error_text(errno));
        }
    }
    checks_.assign(page_buffers_, Checks{});
    for (Checks& c : checks_) {
        c.words.reserve(max_checks_);
    }
}

MediaStore::~MediaStore() {
    ::munmap(map_, map_size_);
    ::close(fd_);
}

void MediaStore::refuse(const std::string& why) {
    if (map_ != nullptr) {
        ::munmap(map_, map_size_);
        map_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("card media file " + name_ + " " + why);
}

void MediaStore::create(const std::string& path) {
    // Whole before it has the name: a kill while it is made leaves no file that looks cut.
    std::string temporary = path + ".new";
    fd_ = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int error = 0;
    if (fd_ < 0) {
        error = errno;
    } else if (::ftruncate(fd_, (off_t)file_size_) != 0) {
        error = errno;
    } else if ((error = ::posix_fallocate(fd_, 0, (off_t)map_size_)) == 0) {
        void* m = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) {
            error = errno;
        } else {
            map_ = (uint8_t*)m;
        }
    }
    if (error == 0) {
        map_and_format(true);  // maps no more: map_ is set
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
            ::munmap(map_, map_size_);
            map_ = nullptr;
        }
    }
    if (error != 0) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(temporary.c_str());
        throw std::runtime_error("card media file " + path + " cannot be made: " + error_text(error));
    }
}

MediaStore::Header MediaStore::wanted_header() const {
    Header want{};
    std::memcpy(want.magic, magic, sizeof magic);
    want.version = layout_version;
    const NandGeometry& g = geometry_;
    want.banks = g.banks;
    want.lanes = g.lanes;
    want.planes = g.planes;
    want.eb_count = g.eb_count;
    want.rows = g.rows;
    want.page_data = g.page_data;
    want.page_spare = g.page_spare;
    want.page_bits = g.page_bits;
    want.block_bits = g.block_bits;
    want.first_block_offset = g.first_block_offset;
    want.lun_boundary = g.lun_boundary;
    want.lun_bit = g.lun_bit;
    want.column_unit = g.column_unit;
    want.randomizer_unit = g.randomizer_unit;
    want.plain_units = g.plain_units;
    want.segment_max = g.segment_max();
    want.slot_stride = (uint32_t)slot_stride_;
    want.page_buffers = page_buffers_;
    want.check_unit = check_unit_;
    want.file_size = file_size_;
    return want;
}

void MediaStore::map_and_format(bool fresh) {
    if (map_ == nullptr) {
        if (int error = ::posix_fallocate(fd_, 0, (off_t)map_size_); error != 0) {
            refuse("has no room for its index: " + error_text(error));
        }
        void* m = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) {
            refuse("cannot be used: " + error_text(errno));
        }
        map_ = (uint8_t*)m;
    }
    header_ = (Header*)map_;
    index_ = (uint32_t*)(map_ + page);
    journal_ = (JournalEntry*)(map_ + page + round_up(geometry_.segments() * 4, page));
    if (fresh) {
        *header_ = wanted_header();  // every segment erased
        write_header_crc();
        scan_free_slots();
    }
}

void MediaStore::open_existing() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        refuse("cannot be used: " + error_text(errno));
    }
    auto size = (uint64_t)st.st_size;
    Header h{};
    if (size < sizeof h) {
        refuse("is cut short (" + std::to_string(size) +
               " bytes): not a card's media, or damaged; left as it is (remove it for erased media)");
    }
    full_pread(fd_, &h, sizeof h, 0);
    bool known = h.version >= first_layout_version && h.version <= layout_version;
    uint32_t stored = h.version == layout_version ? h.crc : h.check_unit;
    size_t covered = h.version == layout_version ? offsetof(Header, crc) : offsetof(Header, check_unit);
    if (std::memcmp(h.magic, magic, sizeof magic) != 0 || !known || stored != crc32((const uint8_t*)&h, covered)) {
        refuse("is not a card's media or is damaged (its header does not check); left as it is");
    }
    // Everything up to the persisted settings must agree.
    Header want = wanted_header();
    if (std::memcmp((const uint8_t*)&h + offsetof(Header, banks), (const uint8_t*)&want + offsetof(Header, banks),
                    offsetof(Header, brownout) - offsetof(Header, banks)) != 0) {
        refuse("holds another geometry than the card's configuration; left as it is");
    }
    if (h.version == layout_version && (h.check_unit != want.check_unit || h.file_size != want.file_size)) {
        refuse("holds another layout than this program makes for its geometry; left as it is");
    }
    uint64_t whole = h.version == layout_version ? file_size_ : map_size_;
    if (size < whole) {
        refuse("is cut short: " + std::to_string(size) + " bytes of " + std::to_string(whole) + "; left as it is");
    }
    map_and_format(false);
    scan_free_slots();
    if (header_->version != layout_version) {
        upgrade(size);
    }
}

void MediaStore::write_header_crc() {
    header_->crc = crc32((const uint8_t*)header_, offsetof(Header, crc));
}

void MediaStore::scan_free_slots() {
    std::vector<bool> used(slot_count_, false);
    auto damaged = [this](const std::string& what) {
        refuse("is damaged: " + what + "; left as it is");
    };
    for (uint64_t id = 0; id < geometry_.segments(); id++) {
        uint32_t e = index_[id];
        if ((e & ~(slot_mask | programmed_bit | torn_bit)) != 0) {
            damaged("the index entry of segment " + std::to_string(id) + " holds unknown bits");
        }
        uint32_t slot = e & slot_mask;
        if (slot == 0) {
            continue;
        }
        if (slot - 1 >= slot_count_ || used[slot - 1]) {
            damaged("the index entry of segment " + std::to_string(id) + " names no slot of its own");
        }
        used[slot - 1] = true;
    }
    free_buffers_ = 0;
    headers_.assign(page_buffers_, SlotHeader{});
    pending_.assign(page_buffers_, Pending{});
    dirty_.clear();
    std::vector<unsigned> done_programs;
    for (unsigned i = 0; i < page_buffers_; i++) {
        const JournalEntry& e = journal_[i];
        if (e.state == journal_free) {
            free_buffers_++;
            continue;
        }
        bool in_file = e.state <= journal_programming && e.slot < slot_count_ && e.eb < geometry_.eb_count &&
                       e.bank < geometry_.banks && e.row < geometry_.rows;
        if (in_file && e.state == journal_programming &&
            index_[segment_id(e.eb, e.bank, e.row)] == ((e.slot + 1) | programmed_bit)) {
            // The program had named its slot in the index when the process went, before its
            // buffer was let go: it is done, and only the buffer is left to free (once the whole
            // file checks: a damaged one is left as it is).
            done_programs.push_back(i);
            continue;
        }
        if (!in_file || used[e.slot] || e.capacity > geometry_.segment_max() || e.filled > e.capacity ||
            e.committed > e.capacity) {
            damaged("journal entry " + std::to_string(i) + " is not one the card wrote");
        }
        used[e.slot] = true;
        bool ok = true;
        headers_[i] = read_slot_header(e.slot, nullptr, &ok, segment_id(e.eb, e.bank, e.row));
        if (!ok && header_->version == layout_version) {
            damaged("the slot header of journal entry " + std::to_string(i) + " does not check");
        }
        pending_[i].filled = e.filled;
        pending_[i].committed = e.committed;
        next_sequence_ = std::max(next_sequence_, e.sequence + 1);
    }
    for (unsigned i : done_programs) {
        journal_[i].state = journal_free;
        free_buffers_++;
    }
    free_slots_.clear();
    kept_slots_.clear();
    for (uint64_t s = slot_count_; s-- > 0;) {
        if (!used[s]) {
            free_slots_.push_back((uint32_t)s);
        }
    }
}

void MediaStore::upgrade(uint64_t size) {
    auto refuse_slot = [this](uint64_t id) {
        refuse("is cut short or damaged: the slot of segment " + std::to_string(id) +
               " does not hold its header; left as it is");
    };
    std::vector<uint32_t> words;
    for (uint64_t id = 0; id < geometry_.segments(); id++) {
        uint32_t slot = index_[id] & slot_mask;
        if (slot == 0) {
            continue;
        }
        SlotHeader h{};
        full_pread(fd_, &h, offsetof(SlotHeader, check_count), slot_offset(slot - 1));
        if (slot_offset(slot - 1) + offsetof(SlotHeader, check_count) > size || h.segment != id ||
            h.length > geometry_.segment_max() || h.run_count > max_runs || h.fill_count > max_fills) {
            refuse_slot(id);
        }
        Checks c;
        if (!finish_checks(slot - 1, h, c) || !write_slot_header(slot - 1, h, &c.words)) {
            refuse("cannot be given its check words: " + failure_);
        }
    }
    for (unsigned i = 0; i < page_buffers_; i++) {
        if (journal_[i].state != journal_free) {
            SlotHeader& h = headers_[i];
            if (h.segment != segment_id(journal_[i].eb, journal_[i].bank, journal_[i].row) ||
                !write_slot_header(journal_[i].slot, h)) {
                refuse_slot(h.segment);
            }
        }
    }
    if (::ftruncate(fd_, (off_t)file_size_) != 0) {
        refuse("cannot be given its full size: " + error_text(errno));
    }
    header_->check_unit = check_unit_;
    header_->reserved = 0;
    header_->file_size = file_size_;
    header_->version = layout_version;
    write_header_crc();
}

bool MediaStore::put(const void* data, size_t length, uint64_t offset) {
    if (failed()) {
        return false;
    }
    if (write_budget_ >= 0) {
        if ((int64_t)length > write_budget_) {
            fail("write", budget_error_);
            return false;
        }
        write_budget_ -= (int64_t)length;
    }
    auto* p = (const uint8_t*)data;
    while (length > 0) {
        ssize_t n = ::pwrite(fd_, p, length, (off_t)offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write", n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n;
        length -= (size_t)n;
        offset += (uint64_t)n;
    }
    return true;
}

void MediaStore::fail(const char* what, int error) {
    if (failed()) {
        return;
    }
    failure_ = "card media file " + name_ + ": " + what + " failed: " + error_text(error);
    std::string line = failure_ + "; the card stops answering (what it acknowledged is in the file)";
    std::fprintf(stderr, "%s\n", line.c_str());
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s\n", line.c_str());
}

void MediaStore::fail_writes_after(uint64_t bytes, int error) {
    write_budget_ = (int64_t)bytes;
    budget_error_ = error;
}

uint32_t MediaStore::slot_header_crc(const SlotHeader& h, const uint32_t* words) const {
    uint32_t crc = crc32c(0xFFFFFFFF, (const uint8_t*)&h, offsetof(SlotHeader, crc));
    if (h.check_count > 0) {
        crc = crc32c(crc, (const uint8_t*)words, (size_t)h.check_count * 4);
    }
    return ~crc;
}

MediaStore::SlotHeader MediaStore::read_slot_header(uint32_t slot, std::vector<uint32_t>* words, bool* ok,
                                                    uint64_t segment) const {
    SlotHeader h{};
    // The header and its words lie in the slot's first page (the unit is chosen so).
    uint8_t bytes[page];
    full_pread(fd_, bytes, check_offset + (words != nullptr ? max_checks_ * 4 : 0), slot_offset(slot));
    std::memcpy(&h, bytes, sizeof h);
    bool good = h.run_count <= max_runs && h.fill_count <= max_fills && h.check_count <= max_checks_ &&
                (segment == ~0ull || h.segment == segment);
    h.run_count = std::min(h.run_count, max_runs);
    h.fill_count = std::min(h.fill_count, max_fills);
    h.check_count = std::min<uint32_t>(h.check_count, (uint32_t)max_checks_);
    if (words != nullptr) {
        words->resize(h.check_count);
        std::memcpy(words->data(), bytes + check_offset, (size_t)h.check_count * 4);
        good = good && h.crc == slot_header_crc(h, words->data());
    } else if (h.check_count == 0) {
        good = good && h.crc == slot_header_crc(h, nullptr);
    }
    if (ok != nullptr) {
        *ok = good;
    }
    return h;
}

bool MediaStore::write_slot_header(uint32_t slot, SlotHeader& h, const std::vector<uint32_t>* words,
                                   bool whole_page) {
    h.check_count = words != nullptr ? (uint32_t)words->size() : 0;
    h.crc = slot_header_crc(h, words != nullptr ? words->data() : nullptr);
    if (h.check_count == 0 && !whole_page) {
        return put(&h, sizeof h, slot_offset(slot));
    }
    size_t length = check_offset + (size_t)h.check_count * 4;
    scratch_.assign(whole_page ? std::max<size_t>(length, page) : length, 0);
    std::memcpy(scratch_.data(), &h, sizeof h);
    if (h.check_count > 0) {
        std::memcpy(scratch_.data() + check_offset, words->data(), (size_t)h.check_count * 4);
    }
    return put(scratch_.data(), scratch_.size(), slot_offset(slot));
}

void MediaStore::check_bytes(Checks& c, const uint8_t* bytes, size_t length) const {
    while (length > 0) {
        size_t n = std::min<uint64_t>(length, check_unit_ - c.at % check_unit_);
        c.crc = crc32c(c.crc, bytes, n);
        c.at += n;
        bytes += n;
        length -= n;
        if (c.at % check_unit_ == 0) {
            c.words.push_back(~c.crc);
            c.crc = 0xFFFFFFFF;
        }
    }
}

void MediaStore::check_fill(Checks& c, uint8_t byte, uint64_t length) {
    // fill_chunk_ holds `byte`. The unit the run starts in and the one it ends in take their
    // bytes; every unit in between holds nothing else, so its word is the one of a whole unit
    // of `byte`, made once per value.
    uint64_t head = std::min<uint64_t>(length, (check_unit_ - c.at % check_unit_) % check_unit_);
    uint64_t units = (length - head) / check_unit_;
    uint64_t tail = length - head - units * check_unit_;
    auto take = [&](uint64_t n) {
        for (uint64_t done = 0; done < n;) {
            size_t part = std::min<uint64_t>(n - done, fill_chunk_.size());
            check_bytes(c, fill_chunk_.data(), part);
            done += part;
        }
    };
    take(head);
    if (units > 0) {
        if (!fill_word_known_[byte]) {
            uint32_t crc = 0xFFFFFFFF;
            for (uint64_t done = 0; done < check_unit_;) {
                size_t part = std::min<uint64_t>(check_unit_ - done, fill_chunk_.size());
                crc = crc32c(crc, fill_chunk_.data(), part);
                done += part;
            }
            fill_words_[byte] = ~crc;
            fill_word_known_[byte] = true;
        }
        c.words.insert(c.words.end(), units, fill_words_[byte]);
        c.at += units * check_unit_;
    }
    take(tail);
}

void MediaStore::check_rewind(Checks& c, uint64_t offset) const {
    if (offset < c.at) {
        c.at = offset / check_unit_ * check_unit_;
        c.words.resize(c.at / check_unit_);
        c.crc = 0xFFFFFFFF;
    }
}

bool MediaStore::finish_checks(uint32_t slot, const SlotHeader& h, Checks& c) {
    check_rewind(c, h.length);
    if (c.at < h.length) {
        // What did not come in order is read back from the slot (the file has it all now).
        std::vector<uint8_t> bytes(std::min<uint64_t>(h.length - c.at, 1 << 20));
        while (c.at < h.length) {
            size_t n = std::min<uint64_t>(bytes.size(), h.length - c.at);
            read_slot(slot, h, c.at, bytes.data(), n);
            check_bytes(c, bytes.data(), n);
        }
    }
    if (c.at % check_unit_ != 0) {
        c.words.push_back(~c.crc);
        c.crc = 0xFFFFFFFF;
        c.at = round_up(c.at, check_unit_);
    }
    return !failed();
}

uint64_t MediaStore::segment_id(uint32_t eb, uint32_t bank, uint32_t row) const {
    return ((uint64_t)eb * geometry_.banks + bank) * geometry_.rows + row;
}

SegmentInfo MediaStore::segment(uint64_t id) const {
    uint32_t e = index_[id];
    SegmentInfo info;
    if ((e & torn_bit) != 0) {
        info.kind = SegmentKind::torn;
    } else if ((e & programmed_bit) != 0) {
        info.kind = SegmentKind::programmed;
    } else {
        return info;
    }
    if ((e & slot_mask) != 0) {
        std::vector<uint32_t> words;
        bool ok = true;
        SlotHeader h = read_slot_header((e & slot_mask) - 1, &words, &ok, id);
        info.length = ok ? h.length : 0;
        info.damaged = !ok;
    }
    return info;
}

void MediaStore::read_slot(uint32_t slot, const SlotHeader& h, uint64_t offset, uint8_t* out, size_t length) const {
    if (offset >= h.length) {
        std::memset(out, 0xFF, length);
        return;
    }
    uint64_t end = offset + std::min<uint64_t>(length, h.length - offset);
    // The data and the runs below cover [offset, end) whole; only what lies past it is erased.
    std::memset(out + (end - offset), 0xFF, length - (end - offset));
    // The data where no filler run lies, then the runs over it in the order they were taken.
    FillRun runs[max_fills];
    std::copy(h.fills, h.fills + h.fill_count, runs);
    std::sort(runs, runs + h.fill_count, [](const FillRun& a, const FillRun& b) { return a.offset < b.offset; });
    uint64_t at = offset;
    uint64_t data = slot_offset(slot) + page;
    for (uint32_t i = 0; i < h.fill_count && at < end; i++) {
        uint64_t from = runs[i].offset;
        uint64_t to = from + runs[i].length;
        if (to <= at) {
            continue;
        }
        if (from > at) {
            uint64_t upto = std::min(from, end);
            full_pread(fd_, out + (at - offset), upto - at, data + at);
        }
        at = std::max(at, to);
    }
    if (at < end) {
        full_pread(fd_, out + (at - offset), end - at, data + at);
    }
    for (uint32_t i = 0; i < h.fill_count; i++) {
        uint64_t from = std::max<uint64_t>(h.fills[i].offset, offset);
        uint64_t to = std::min<uint64_t>((uint64_t)h.fills[i].offset + h.fills[i].length, end);
        if (from < to) {
            std::memset(out + (from - offset), (int)h.fills[i].byte, to - from);
        }
    }
}

SegmentInfo MediaStore::read_segment(uint64_t id, uint64_t offset, uint8_t* out, size_t length,
                                     std::vector<uint32_t>* runs,
                                     std::vector<std::pair<uint64_t, uint64_t>>* damage) const {
    SegmentRead read = open_segment(id);
    if (runs != nullptr) {
        *runs = std::move(read.runs);
    }
    return read_open(read, offset, out, length, damage);
}

MediaStore::SegmentRead MediaStore::open_segment(uint64_t id) const {
    SegmentRead read;
    read.id_ = id;
    uint32_t e = index_[id];
    read.kind = (e & torn_bit) != 0 ? SegmentKind::torn : (e & programmed_bit) != 0 ? SegmentKind::programmed
                                                                                    : SegmentKind::erased;
    read.slot = e & slot_mask;
    if (read.slot == 0) {
        return read;
    }
    bool ok = true;
    SlotHeader h = read_slot_header(read.slot - 1, &read.words_, &ok, id);
    // Without its header (or its check words), where the bytes are is lost.
    read.lost = !ok || (h.length > 0 && h.check_count < round_up(h.length, check_unit_) / check_unit_);
    if (!read.lost) {
        read.runs.assign(h.runs, h.runs + h.run_count);
    }
    read.header_.resize(sizeof h);
    std::memcpy(read.header_.data(), &h, sizeof h);
    return read;
}

SegmentInfo MediaStore::read_open(const SegmentRead& read, uint64_t offset, uint8_t* out, size_t length,
                                  std::vector<std::pair<uint64_t, uint64_t>>* damage) const {
    if (damage != nullptr) {
        damage->clear();
    }
    SegmentInfo info;
    info.kind = read.kind;
    if (read.slot == 0) {
        std::memset(out, 0xFF, length);
        return info;
    }
    uint32_t slot = read.slot;
    if (read.lost) {
        std::memset(out, 0xFF, length);
        info.damaged = true;
        if (damage != nullptr) {
            damage->emplace_back(0, geometry_.segment_max());
        }
        return info;
    }
    SlotHeader h;
    std::memcpy(&h, read.header_.data(), sizeof h);
    const std::vector<uint32_t>& words = read.words_;
    if (info.kind != SegmentKind::erased) {
        info.length = h.length;
    }
    uint64_t end = std::min<uint64_t>(offset + length, h.length);
    if (offset >= end) {
        std::memset(out, 0xFF, length);
        return info;
    }
    // The whole units the bytes lie in are read and checked; read straight into `out` where
    // they are all asked for.
    uint64_t from = offset / check_unit_ * check_unit_;
    uint64_t to = std::min<uint64_t>(round_up(end, check_unit_), h.length);
    bool straight = from == offset && to <= offset + length;
    std::vector<uint8_t> whole;
    uint8_t* units = out;
    if (straight) {
        read_slot(slot - 1, h, offset, out, length);
    } else {
        whole.resize(to - from);
        units = whole.data();
        read_slot(slot - 1, h, from, units, whole.size());
    }
    // The units' words computed together, then compared with what the slot keeps.
    uint32_t computed[64];
    bool told = false;  // a unit failed and nobody asked which
    for (uint64_t at = from; at < to && !told;) {
        uint64_t count = std::min<uint64_t>((to - at + check_unit_ - 1) / check_unit_, std::size(computed));
        uint64_t end_of_batch = std::min<uint64_t>(at + count * check_unit_, to);
        crc32c_units(units + (at - from), check_unit_, count, end_of_batch - (at + (count - 1) * check_unit_),
                     computed);
        for (uint64_t k = 0; k < count; k++, at += check_unit_) {
            if (computed[k] != words[at / check_unit_]) {
                info.damaged = true;
                if (damage == nullptr) {
                    told = true;
                    break;
                }
                damage->emplace_back(at, std::min<uint64_t>(at + check_unit_, to));
            }
        }
    }
    if (!straight) {
        std::memset(out, 0xFF, length);
        std::memcpy(out, units + (offset - from), end - offset);
    }
    return info;
}

uint64_t MediaStore::journal_file_offset(unsigned index) const {
    return (uint64_t)((const uint8_t*)&journal_[index] - map_);
}

uint64_t MediaStore::file_offset(uint64_t id, uint64_t offset) const {
    uint32_t slot = index_[id] & slot_mask;
    return slot == 0 ? 0 : slot_offset(slot - 1) + page + offset;
}

uint32_t MediaStore::take_slot() {
    std::vector<uint32_t>& from = kept_slots_.empty() ? free_slots_ : kept_slots_;
    uint32_t slot = from.back();
    from.pop_back();
    return slot;
}

void MediaStore::pin(uint32_t slot) {
    pinned_.push_back(slot);
}

void MediaStore::unpin(uint32_t slot) {
    auto it = std::find(pinned_.begin(), pinned_.end(), slot);
    if (it == pinned_.end()) {
        return;
    }
    pinned_.erase(it);
    if (std::find(pinned_.begin(), pinned_.end(), slot) != pinned_.end()) {
        return;
    }
    for (size_t i = 0; i < unpinned_frees_.size(); i++) {
        if (unpinned_frees_[i].first == slot) {
            uint32_t length = unpinned_frees_[i].second;
            unpinned_frees_.erase(unpinned_frees_.begin() + (ptrdiff_t)i);
            free_slot(slot, length);
            return;
        }
    }
}

void MediaStore::free_slot(uint32_t slot, uint32_t length) {
    if (std::find(pinned_.begin(), pinned_.end(), slot) != pinned_.end()) {
        // A page read still holds its bytes; no index entry names it any more, so a power-on
        // finds it free all the same.
        unpinned_frees_.emplace_back(slot, length);
        return;
    }
    // The blocks of a slot freed lately are written again soon (the log erases a block to write
    // it again): kept, a write lands on pages the file system has, as a plain write over a file
    // does, instead of allocating them anew. Its old bytes are never read: a slot's header is
    // written when it is taken, and a program covers every byte it counts.
    if (kept_slots_.size() < kept_slots_most_) {
        kept_slots_.push_back(slot);
        return;
    }
    // Beyond those, give the space back; the slot reads as zeros (an empty header) from now on.
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)slot_offset(slot),
                (off_t)(page + round_up(length, page)));
    free_slots_.push_back(slot);
}

int MediaStore::take_buffer(const JournalEntry& row, const std::vector<uint32_t>& runs) {
    if (failed()) {
        return -1;
    }
    for (unsigned i = 0; i < page_buffers_; i++) {
        if (journal_[i].state == journal_free) {
            JournalEntry e = row;
            e.sequence = next_sequence_++;
            e.slot = take_slot();
            e.filled = e.committed = 0;
            uint32_t state = e.state;
            e.state = journal_free;
            journal_[i] = e;
            SlotHeader h{};
            h.segment = segment_id(e.eb, e.bank, e.row);
            h.run_count = (uint32_t)std::min<size_t>(runs.size(), max_runs);
            std::copy(runs.begin(), runs.begin() + h.run_count, h.runs);
            if (!write_slot_header(e.slot, h, nullptr, true)) {
                free_slots_.push_back(e.slot);
                return -1;
            }
            headers_[i] = h;
            forget_pending(i);
            pending_[i].touched = 0;
            // Its words keep their room: a buffer's program fills them again.
            Checks& c = checks_[i];
            c.at = 0;
            c.crc = 0xFFFFFFFF;
            c.words.clear();
            journal_[i].state = state;  // in use only once everything else is in place
            free_buffers_--;
            return (int)i;
        }
    }
    return -1;
}

void MediaStore::forget_pending(unsigned index) {
    Pending& p = pending_[index];
    p.bytes.clear();
    p.offset = 0;
    p.header = p.counts = false;
    p.filled = p.committed = 0;
}

bool MediaStore::write_pending_bytes(unsigned index) {
    Pending& p = pending_[index];
    if (!p.bytes.empty()) {
        if (!put_data(index, p.offset, p.bytes.data(), p.bytes.size())) {
            return false;
        }
        p.bytes.clear();
    }
    return true;
}

// A slot taken from the kept ones has its blocks in the file, but its pages may have left the
// page cache long ago; a write over part of such a page has the kernel read the rest of it from
// the disk first, and wait for that read. So a page the program has not written yet is written
// whole: its other bytes are zeros, which is as good as what they held, since a slot's old bytes
// are never read and nothing of this program lies there yet (`touched`, page-aligned, is where
// its writes have reached). Over a hole it costs a copy of zeros that the kernel would have made
// anyway.
bool MediaStore::put_data(unsigned index, uint64_t offset, const uint8_t* bytes, size_t length) {
    uint64_t data = slot_offset(journal_[index].slot) + page;
    uint64_t& touched = pending_[index].touched;
    uint64_t end = offset + length;
    uint64_t from = offset >= touched ? offset / page * page : offset;
    uint64_t to = end > touched ? round_up(end, page) : end;
    if (end > touched) {
        touched = to;
    }
    if (from == offset && to == end) {
        return put(bytes, length, data + offset);
    }
    whole_pages_.assign(to - from, 0);
    std::memcpy(whole_pages_.data() + (offset - from), bytes, length);
    return put(whole_pages_.data(), whole_pages_.size(), data + from);
}

bool MediaStore::spell_out_fills(uint32_t slot, SlotHeader& h, int index) {
    for (uint32_t i = 0; i < h.fill_count; i++) {
        const FillRun& run = h.fills[i];
        if (fill_chunk_.empty() || fill_chunk_[0] != (uint8_t)run.byte) {
            fill_chunk_.assign(65536, (uint8_t)run.byte);
        }
        for (uint64_t done = 0; done < run.length;) {
            uint64_t n = std::min<uint64_t>(run.length - done, fill_chunk_.size());
            bool put_ok = index >= 0 ? put_data((unsigned)index, run.offset + done, fill_chunk_.data(), n)
                                     : put(fill_chunk_.data(), n, slot_offset(slot) + page + run.offset + done);
            if (!put_ok) {
                return false;
            }
            done += n;
        }
    }
    h.fill_count = 0;
    return true;
}

void MediaStore::write_buffer(unsigned index, uint64_t offset, const uint8_t* bytes, size_t length) {
    if (length == 0 || failed()) {
        return;
    }
    Checks& c = checks_[index];
    check_rewind(c, offset);
    if (offset == c.at) {
        check_bytes(c, bytes, length);
    }
    place_bytes(index, offset, bytes, length);
}

void MediaStore::place_bytes(unsigned index, uint64_t offset, const uint8_t* bytes, size_t length) {
    Pending& p = pending_[index];
    SlotHeader& h = headers_[index];
    for (uint32_t i = 0; i < h.fill_count; i++) {
        if (h.fills[i].offset < offset + length && offset < (uint64_t)h.fills[i].offset + h.fills[i].length) {
            // A run would lie over these bytes: the runs become bytes first (after what they lie
            // over), so that the later bytes win.
            if (!write_pending_bytes(index) || !spell_out_fills(journal_[index].slot, h, (int)index)) {
                return;
            }
            p.header = true;
            break;
        }
    }
    if (!p.bytes.empty() && p.offset + p.bytes.size() != offset && !write_pending_bytes(index)) {
        return;
    }
    if (p.bytes.empty()) {
        p.offset = offset;
    }
    p.bytes.insert(p.bytes.end(), bytes, bytes + length);
    mark(index);
}

void MediaStore::fill_buffer(unsigned index, uint64_t offset, uint8_t byte, size_t length) {
    if (length == 0 || failed()) {
        return;
    }
    if (fill_chunk_.empty() || fill_chunk_[0] != byte) {
        fill_chunk_.assign(65536, byte);
    }
    Checks& c = checks_[index];
    check_rewind(c, offset);
    if (offset == c.at) {
        check_fill(c, byte, length);
    }
    SlotHeader& h = headers_[index];
    if (h.fill_count > 0) {
        FillRun& last = h.fills[h.fill_count - 1];
        if ((uint64_t)last.offset + last.length == offset && last.byte == byte) {
            last.length += (uint32_t)length;
            pending_[index].header = true;
            mark(index);
            return;
        }
    }
    if (h.fill_count < max_fills) {
        h.fills[h.fill_count++] = {(uint32_t)offset, (uint32_t)length, byte};
        pending_[index].header = true;
        mark(index);
        return;
    }
    // No room for another run in the header: the bytes themselves.
    while (length > 0 && !failed()) {
        size_t n = std::min(length, fill_chunk_.size());
        place_bytes(index, offset, fill_chunk_.data(), n);
        offset += n;
        length -= n;
    }
}

void MediaStore::set_counts(unsigned index, uint32_t filled, uint32_t committed) {
    Pending& p = pending_[index];
    p.filled = filled;
    p.committed = committed;
    p.counts = true;
    mark(index);
}

void MediaStore::set_state(unsigned index, JournalState state) {
    // A power-on completes a program from what the slot holds: it must hold it all.
    if (failed() || (state == journal_programming && !sync_buffer(index))) {
        return;
    }
    journal_[index].state = state;
}

bool MediaStore::sync_buffer(unsigned index) {
    Pending& p = pending_[index];
    if (!write_pending_bytes(index)) {
        return false;
    }
    if (p.header) {
        if (!write_slot_header(journal_[index].slot, headers_[index])) {
            return false;
        }
        p.header = false;
    }
    if (p.counts) {
        journal_[index].filled = p.filled;
        journal_[index].committed = p.committed;
        p.counts = false;
    }
    return true;
}

void MediaStore::mark(unsigned index) {
    if (!pending_[index].listed) {
        pending_[index].listed = true;
        dirty_.push_back(index);
    }
}

void MediaStore::sync_all() {
    for (unsigned index : dirty_) {
        if (journal_[index].state != journal_free && !failed()) {
            sync_buffer(index);
        }
        pending_[index].listed = false;
    }
    dirty_.clear();
}

bool MediaStore::program_buffer(unsigned index, uint32_t length) {
    // After a failure the file stays as it was; the card answers nothing any more.
    if (failed() || !sync_buffer(index)) {
        return true;
    }
    JournalEntry& e = journal_[index];
    uint64_t id = segment_id(e.eb, e.bank, e.row);
    bool erased = (index_[id] & (programmed_bit | torn_bit)) == 0 && (index_[id] & slot_mask) == 0;
    if (erased) {
        SlotHeader& h = headers_[index];
        h.length = length;
        if (!finish_checks(e.slot, h, checks_[index]) || !write_slot_header(e.slot, h, &checks_[index].words)) {
            return true;
        }
        index_[id] = (e.slot + 1) | programmed_bit;
    } else {
        index_[id] |= torn_bit;
        free_slot(e.slot, e.filled);
    }
    e.state = journal_free;
    forget_pending(index);
    free_buffers_++;
    return erased;
}

void MediaStore::drop_buffer(unsigned index) {
    if (failed()) {
        return;
    }
    JournalEntry& e = journal_[index];
    // Bytes written ahead of the journal's count are in the slot too.
    uint32_t written = std::max(e.filled, pending_[index].filled);
    forget_pending(index);
    free_slot(e.slot, written);
    e.state = journal_free;
    free_buffers_++;
}

std::vector<unsigned> MediaStore::buffers_in_use() const {
    std::vector<unsigned> used;
    for (unsigned i = 0; i < page_buffers_; i++) {
        if (journal_[i].state != journal_free) {
            used.push_back(i);
        }
    }
    std::sort(used.begin(), used.end(),
              [this](unsigned a, unsigned b) { return journal_[a].sequence < journal_[b].sequence; });
    return used;
}

void MediaStore::erase(uint32_t eb, uint32_t bank) {
    if (failed()) {
        return;
    }
    for (uint32_t row = 0; row < geometry_.rows; row++) {
        uint64_t id = segment_id(eb, bank, row);
        uint32_t slot = index_[id] & slot_mask;
        if (index_[id] == 0) {
            continue;
        }
        index_[id] = 0;
        if (slot != 0) {
            // The whole slot is given back, whatever its length: no read of its header.
            free_slot(slot - 1, geometry_.segment_max());
        }
    }
}

void MediaStore::tear(uint64_t id) {
    if (!failed()) {
        index_[id] |= torn_bit;
    }
}

void MediaStore::poke(uint64_t id, uint64_t offset, const uint8_t* bytes, size_t length) {
    uint32_t slot = index_[id] & slot_mask;
    if (slot == 0) {
        uint32_t s = take_slot();
        SlotHeader h{};
        h.segment = id;
        if (!write_slot_header(s, h)) {
            free_slots_.push_back(s);
            return;
        }
        index_[id] = (s + 1) | programmed_bit;
        slot = s + 1;
    }
    SlotHeader h = read_slot_header(slot - 1);
    // The poked bytes must not lie under a run.
    if (!spell_out_fills(slot - 1, h) || !put(bytes, length, slot_offset(slot - 1) + page + offset)) {
        return;
    }
    if (offset + length > h.length) {
        h.length = (uint32_t)(offset + length);
    }
    Checks c;
    if (finish_checks(slot - 1, h, c)) {
        write_slot_header(slot - 1, h, &c.words);
    }
}

void MediaStore::erase_all() {
    for (uint32_t eb = 0; eb < geometry_.eb_count; eb++) {
        for (uint32_t bank = 0; bank < geometry_.banks; bank++) {
            erase(eb, bank);
        }
    }
}

void MediaStore::set_flush_settings(uint32_t brownout, uint32_t powercut, Holdup holdup) {
    if (failed()) {
        return;  // a power-on recovers with the settings the card had when the file stopped
    }
    header_->brownout = brownout;
    header_->powercut = powercut;
    header_->holdup = (uint32_t)holdup;
    write_header_crc();
}

uint32_t MediaStore::persisted_powercut() const {
    return header_->powercut;
}

Holdup MediaStore::persisted_holdup() const {
    return (Holdup)header_->holdup;
}

unsigned MediaStore::power_loss(bool flush, TornOutcome torn, uint8_t pad) {
    sync();  // what the page buffers took is theirs as power goes
    unsigned programmed = 0;
    for (unsigned i : buffers_in_use()) {
        if (failed()) {
            break;  // the rest stays in the journal for the next power-on
        }
        JournalEntry& e = journal_[i];
        if (e.state == journal_programming) {
            if (flush || torn == TornOutcome::complete) {
                programmed += program_buffer(i, e.capacity) ? 1 : 0;
            } else if (torn == TornOutcome::torn) {
                uint64_t id = segment_id(e.eb, e.bank, e.row);
                program_buffer(i, e.capacity);
                tear(id);
            } else {
                drop_buffer(i);
            }
            continue;
        }
        if (!flush || e.committed == 0) {
            drop_buffer(i);
            continue;
        }
        // Only whole commands count: what came after the last complete one is padding.
        fill_buffer(i, e.committed, pad, e.capacity - e.committed);
        set_counts(i, e.capacity, e.committed);
        programmed += program_buffer(i, e.capacity) ? 1 : 0;
    }
    return programmed;
}

}  // namespace sim::card
