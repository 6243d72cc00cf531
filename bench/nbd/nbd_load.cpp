// nbd_load: one NBD client's load on one export, the same for every server it is compared on.
//
//   nbd_load URI PATTERN SECONDS [DEPTH] [SPAN_MIB]
//
// PATTERN: randread or randwrite (4 KiB at random 4 KiB-aligned offsets), seqread or seqwrite
// (1 MiB after 1 MiB, wrapping), over the first SPAN_MIB MiB of the export (default 64, at most
// its size). DEPTH requests stay in flight (default 8). It runs for SECONDS of wall time, then
// flushes after writes and prints "PATTERN ops OPS seconds S iops X mib_per_s Y".
#include <libnbd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Prints the last libnbd error under `what`, closes the handle when there is one, and returns 1,
// which main passes on as its exit status.
int fail(nbd_handle* h, const char* what) {
    std::fprintf(stderr, "nbd_load: %s: %s\n", what, nbd_get_error());
    if (h != nullptr) {
        nbd_close(h);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: nbd_load URI randread|randwrite|seqread|seqwrite SECONDS [DEPTH] [SPAN_MIB]\n");
        return 2;
    }
    const std::string pattern = argv[2];
    // Both flags are set before the name is checked; they are only used after the check below has
    // accepted one of the four patterns.
    const bool random = pattern.rfind("rand", 0) == 0;
    const bool write = pattern.find("write") != std::string::npos;
    if (pattern != "randread" && pattern != "randwrite" && pattern != "seqread" && pattern != "seqwrite") {
        std::fprintf(stderr, "nbd_load: unknown pattern \"%s\"\n", pattern.c_str());
        return 2;
    }
    // An unparsable argument reads as 0, and a negative DEPTH turns into a huge unsigned, so the
    // range check below rejects both.
    const double seconds = std::atof(argv[3]);
    const unsigned depth = argc > 4 ? (unsigned)std::atoi(argv[4]) : 8;
    const uint64_t span_mib = argc > 5 ? (uint64_t)std::atoll(argv[5]) : 64;
    if (seconds <= 0 || depth == 0 || depth > 64 || span_mib == 0) {
        std::fprintf(stderr, "nbd_load: SECONDS > 0, DEPTH 1 to 64, SPAN_MIB > 0\n");
        return 2;
    }

    nbd_handle* h = nbd_create();
    if (h == nullptr) {
        return fail(nullptr, "nbd_create");
    }
    if (nbd_connect_uri(h, argv[1]) == -1) {
        return fail(h, "connect");
    }
    int64_t size = nbd_get_size(h);
    if (size <= 0) {
        return fail(h, "size");
    }
    // Each request moves one block: 4 KiB for random patterns, 1 MiB for sequential ones.
    const uint32_t block = random ? 4096 : 1u << 20;
    uint64_t span = span_mib << 20;
    if (span > (uint64_t)size) {
        span = (uint64_t)size;
    }
    // The span is cut to whole blocks: an export of 10 MiB plus 1000 bytes with the default 64 MiB
    // span gives 10 one-MiB blocks for seqread.
    span -= span % block;
    if (span == 0) {
        std::fprintf(stderr, "nbd_load: the export is smaller than one block\n");
        nbd_close(h);
        return 1;
    }
    const uint64_t blocks = span / block;

    // Each in-flight slot has its own buffer, so concurrent requests never share memory. The fixed
    // seed gives writes the same bytes on every run.
    std::vector<std::vector<char>> buffers(depth, std::vector<char>(block));
    std::mt19937_64 numbers(29);
    for (auto& b : buffers) {
        for (char& c : b) c = (char)numbers();
    }
    // A cookie of 0 marks a free slot; a positive value is the libnbd cookie of that slot's
    // request in flight.
    std::vector<int64_t> cookies(depth, 0);
    uint64_t next = 0, ops = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    bool issuing = true;
    // Each pass reaps finished requests, refills free slots while still issuing, stops issuing at
    // the deadline, and leaves once nothing is in flight; otherwise it blocks in nbd_poll.
    for (;;) {
        for (unsigned i = 0; i < depth; i++) {
            if (cookies[i] > 0) {
                int done = nbd_aio_command_completed(h, (uint64_t)cookies[i]);
                if (done == -1) {
                    std::fprintf(stderr, "nbd_load: a request failed after %llu completed\n", (unsigned long long)ops);
                    return fail(h, "request");
                }
                if (done == 1) {
                    cookies[i] = 0;
                    ops++;
                }
            }
            if (cookies[i] == 0 && issuing) {
                // Sequential offsets wrap: with 64 blocks, next = 65 picks block 1, which is
                // offset 1 MiB.
                uint64_t at = (random ? numbers() % blocks : next++ % blocks) * block;
                // With no completion callback, a request's end is found only by polling
                // nbd_aio_command_completed with its cookie.
                cookies[i] = write ? nbd_aio_pwrite(h, buffers[i].data(), block, at, NBD_NULL_COMPLETION, 0)
                                   : nbd_aio_pread(h, buffers[i].data(), block, at, NBD_NULL_COMPLETION, 0);
                if (cookies[i] == -1) {
                    return fail(h, "issue");
                }
            }
        }
        // Requests issued before the deadline still complete and count, so the run can end after
        // SECONDS.
        if (issuing && std::chrono::steady_clock::now() >= end) {
            issuing = false;
        }
        if (!issuing && nbd_aio_in_flight(h) == 0) {
            break;
        }
        if (nbd_poll(h, -1) == -1) {
            return fail(h, "poll");
        }
    }
    // Counts any slot whose request finished after its last completion check in the loop.
    for (unsigned i = 0; i < depth; i++) {
        if (cookies[i] > 0) {
            ops += nbd_aio_command_completed(h, (uint64_t)cookies[i]) == 1;
        }
    }
    if (write && nbd_flush(h, 0) == -1) {
        return fail(h, "flush");
    }
    // The time runs from start through the drain and the flush, so the rates include both.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s ops %llu seconds %.3f iops %.0f mib_per_s %.1f\n", pattern.c_str(), (unsigned long long)ops, took,
                ops / took, ops * (double)block / took / (1 << 20));
    nbd_shutdown(h, 0);
    nbd_close(h);
    return 0;
}
