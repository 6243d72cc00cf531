// The card model's media file at the speed of the file system under it.
//
//   BM_MediaProgram/piece/keep  rows of a full segment programmed the way the card fills them: the
//                           bytes come in pieces of `piece` bytes, each followed by a sync (the
//                           card syncs at the end of every register write), then the program;
//                           an erase block's rows all programmed, the block is erased before
//                           it is written again (as the log reuses its blocks); keep 1: freed
//                           slots keep their blocks for the next programs (as the store does),
//                           0: each is punched out of the file when freed (as it did before);
//   baseline                the same bytes written by a plain loop of 1 MiB writes into a file
//                           of the same size, overwriting it in turn, in the same run.
// Reported: media_MiBps and plain_MiBps (per second of the thread's processor time, the
// kernel's included), and ratio = media / plain (1: the media file writes at the file system's
// speed). The store's four erase blocks are written over many times in a run.
//
//   BM_MediaReadPiece/bytes  a read of `bytes` at a random place of a programmed segment through
//                            a page read's way in (the slot header once, then the bytes), beside
//                            a read of the whole segment, as a page read took it before; ratio =
//                            whole / piece (how many times cheaper the piece is).
//
//   BM_MediaReadWhole        whole programmed segments read the way a page read of the whole
//                            segment takes them (slot header, bytes, every unit checked), beside
//                            a plain pread of the same bytes of the same file; ratio = media /
//                            plain in MiB per second of processor time (1: reads as fast as the
//                            page cache gives the bytes).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sim/card/config.h"
#include "sim/card/media_file.h"

namespace {

using sim::card::CardConfig;
using sim::card::JournalEntry;
using sim::card::MediaStore;

CardConfig media_config() {
    CardConfig c;
    c.geometry.banks = 4;
    c.geometry.rows = 32;
    c.geometry.eb_count = 4;
    return c;
}

// The thread's processor time, the kernel's share (the copies into the page cache) included:
// waiting for a processor on a shared machine does not count.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

std::string temporary_path(const char* what) {
    std::string name = std::string("/tmp/velkor-media-bench-") + what + "-XXXXXX";
    int fd = mkstemp(name.data());
    close(fd);
    unlink(name.c_str());
    return name;
}

// Programs the next row of the store, in pieces; erases a block before its first row is
// written again.
class Writer {
  public:
    explicit Writer(MediaStore& m, const CardConfig& c) : m_(m), g_(c.geometry), bytes_(g_.segment_max()) {
        for (size_t i = 0; i < bytes_.size(); i++) {
            bytes_[i] = (uint8_t)(i * 131 + 7);
        }
    }
    void row(size_t piece) {
        if (row_ == 0 && bank_ == 0 && wrapped_) {
            m_.erase(eb_, 0);
            for (uint32_t b = 1; b < g_.banks; b++) {
                m_.erase(eb_, b);
            }
        }
        JournalEntry e{};
        e.state = sim::card::journal_filling;
        e.eb = eb_;
        e.bank = bank_;
        e.row = row_;
        e.capacity = g_.segment_max();
        int b = m_.take_buffer(e, {});
        if (b < 0) {
            std::abort();
        }
        for (uint32_t at = 0; at < e.capacity;) {
            uint32_t n = (uint32_t)std::min<uint64_t>(piece, e.capacity - at);
            m_.write_buffer((unsigned)b, at, bytes_.data() + at, n);
            at += n;
            m_.set_counts((unsigned)b, at, at);
            m_.sync();
        }
        m_.set_state((unsigned)b, sim::card::journal_programming);
        m_.program_buffer((unsigned)b, e.capacity);
        if (++bank_ == g_.banks) {
            bank_ = 0;
            if (++row_ == g_.rows) {
                row_ = 0;
                if (++eb_ == g_.eb_count) {
                    eb_ = 0;
                    wrapped_ = true;
                }
            }
        }
    }
    uint64_t row_bytes() const { return g_.segment_max(); }

  private:
    MediaStore& m_;
    const sim::card::NandGeometry g_;
    std::vector<uint8_t> bytes_;
    uint32_t eb_ = 0, bank_ = 0, row_ = 0;
    bool wrapped_ = false;
};

// The media file's rate and the plain file call's over the same bytes, and their ratio.
void report_rates(benchmark::State& state, double bytes, double media_s, double plain_s) {
    double media = media_s > 0 ? bytes / media_s / 1048576 : 0;
    double plain = plain_s > 0 ? bytes / plain_s / 1048576 : 0;
    state.counters["media_MiBps"] = media;
    state.counters["plain_MiBps"] = plain;
    state.counters["ratio"] = plain > 0 ? media / plain : 0;
    state.SetBytesProcessed((int64_t)bytes);
}

void BM_MediaProgram(benchmark::State& state) {
    CardConfig c = media_config();
    // On the same file system as the plain loop's file (a store's own temporary file may be in
    // memory).
    std::string media_path = temporary_path("media");
    MediaStore m(c, media_path);
    unlink(media_path.c_str());
    if (state.range(1) == 0) {
        m.keep_freed_slots(0);
    }
    Writer w(m, c);
    const size_t piece = (size_t)state.range(0);
    // The plain loop's file: as large as the store's data, written over in turn.
    const uint64_t plain_size = (uint64_t)c.geometry.segments() * c.geometry.segment_max();
    std::string plain_path = temporary_path("plain");
    int fd = open(plain_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unlink(plain_path.c_str());
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    uint64_t plain_at = 0;
    const int rows_per_iteration = 16;
    double media_s = 0, plain_s = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        double t = thread_seconds();
        for (int i = 0; i < rows_per_iteration; i++) {
            w.row(piece);
        }
        media_s += (thread_seconds() - t);
        uint64_t n = rows_per_iteration * w.row_bytes();
        t = thread_seconds();
        for (uint64_t done = 0; done < n;) {
            size_t k = (size_t)std::min<uint64_t>(chunk.size(), n - done);
            if (plain_at + k > plain_size) {
                plain_at = 0;
            }
            if (pwrite(fd, chunk.data(), k, (off_t)plain_at) != (ssize_t)k) {
                std::abort();
            }
            plain_at += k;
            done += k;
        }
        plain_s += (thread_seconds() - t);
        bytes += n;
    }
    close(fd);
    report_rates(state, bytes, media_s, plain_s);
}
BENCHMARK(BM_MediaProgram)
    ->ArgsProduct({{4104, 65536, 1 << 20}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_MediaReadPiece(benchmark::State& state) {
    CardConfig c = media_config();
    MediaStore m(c, "");
    Writer w(m, c);
    const uint32_t programmed = c.geometry.banks * c.geometry.rows;
    for (uint32_t i = 0; i < programmed; i++) {
        w.row(1 << 20);
    }
    const size_t piece = (size_t)state.range(0);
    const uint32_t segment_max = c.geometry.segment_max();
    std::vector<uint8_t> out(segment_max);
    std::mt19937 random(49);
    double piece_s = 0, whole_s = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        uint64_t id = m.segment_id(0, random() % c.geometry.banks, random() % c.geometry.rows);
        uint64_t offset = random() % (segment_max - piece) / 8 * 8;
        double t = thread_seconds();
        MediaStore::SegmentRead r = m.open_segment(id);
        m.read_open(r, offset, out.data(), piece);
        piece_s += (thread_seconds() - t);
        t = thread_seconds();
        m.read_segment(id, 0, out.data(), segment_max);
        whole_s += (thread_seconds() - t);
        benchmark::DoNotOptimize(out.data());
        reads++;
    }
    state.counters["piece_us"] = reads > 0 ? piece_s / reads * 1e6 : 0;
    state.counters["whole_us"] = reads > 0 ? whole_s / reads * 1e6 : 0;
    state.counters["ratio"] = piece_s > 0 ? whole_s / piece_s : 0;
}
BENCHMARK(BM_MediaReadPiece)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MediaReadWhole(benchmark::State& state) {
    CardConfig c = media_config();
    // A file on the file system (not a store's in-memory temporary), as the machine's card has.
    std::string media_path = temporary_path("whole");
    MediaStore m(c, media_path);
    Writer w(m, c);
    const uint32_t programmed = c.geometry.banks * c.geometry.rows;
    for (uint32_t i = 0; i < programmed; i++) {
        w.row(1 << 20);
    }
    int fd = open(media_path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(media_path.c_str());
    const uint32_t segment_max = c.geometry.segment_max();
    std::vector<uint8_t> out(segment_max);
    double media_s = 0, plain_s = 0;
    uint64_t bytes = 0;
    uint32_t next = 0;
    for (auto _ : state) {
        uint64_t id = m.segment_id(0, next % c.geometry.banks, next / c.geometry.banks % c.geometry.rows);
        next++;
        uint64_t at = m.file_offset(id, 0);
        double t = thread_seconds();
        MediaStore::SegmentRead r = m.open_segment(id);
        m.read_open(r, 0, out.data(), segment_max);
        media_s += (thread_seconds() - t);
        t = thread_seconds();
        if (pread(fd, out.data(), segment_max, (off_t)at) != (ssize_t)segment_max) {
            std::abort();
        }
        plain_s += (thread_seconds() - t);
        benchmark::DoNotOptimize(out.data());
        bytes += segment_max;
    }
    close(fd);
    report_rates(state, bytes, media_s, plain_s);
}
BENCHMARK(BM_MediaReadWhole)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
