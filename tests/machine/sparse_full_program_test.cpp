// A sparse disk larger than its card, written as a user would (velkor-sim, pav-format and the
// disk each reached over the machine's socket) until the card's room runs out: the write that
// finds no room fails with "the disk is full" within seconds, the log says why once, reads and
// trims go on, a trim lets writes through again, the orderly stop ends in time, and what was
// written before the error reads back after the restart.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t chunk = 1 << 20;
// A small card has some 600 MiB of NAND; the sparse disk is larger than that.
constexpr uint64_t logical_sectors = 1600000;

// The contents of chunk `index`: its own pattern, so that a chunk read back from the wrong
// place shows.
std::vector<unsigned char> chunk_data(uint64_t index) {
    std::vector<unsigned char> data(chunk);
    for (uint32_t i = 0; i < chunk; i += 8) {
        uint64_t word = (index << 32) | i;
        for (int b = 0; b < 8; b++) {
            data[i + b] = (unsigned char)(word >> (8 * b));
        }
    }
    return data;
}

class SparseFullProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::printf("the machine's log:\n%s\n", machine_.log().c_str());
        }
    }

    void open_disk(sim::machine::DiskClient* client, uint64_t* handle, uint64_t* bytes) {
        ASSERT_EQ(machine_.wait_for_disk(), "");
        uint32_t sector = 0;
        ASSERT_TRUE(client->connect(machine_.socket())) << client->error();
        ASSERT_TRUE(client->open("dov0", handle, bytes, &sector)) << client->error();
    }

    static std::string write_chunk(sim::machine::DiskClient* client, uint64_t disk, uint64_t index) {
        std::vector<unsigned char> data = chunk_data(index);
        return client->write(disk, index * chunk, data.data(), chunk) ? "" : client->error();
    }

    static std::string read_chunk(sim::machine::DiskClient* client, uint64_t disk, uint64_t index) {
        std::vector<unsigned char> back(chunk);
        if (!client->read(disk, index * chunk, back.data(), chunk)) {
            return client->error();
        }
        return back == chunk_data(index) ? "" : "chunk " + std::to_string(index) + " reads wrong";
    }

    // A request that waits without end would hang the test: each is run apart and given
    // `seconds`; "" when it succeeded, else why not. One that does not end in time is reported
    // and ended by a power cut.
    template <typename Request>
    std::string within(int seconds, Request request, double* took = nullptr) {
        auto start = clock_type::now();
        auto result = std::async(std::launch::async, request);
        if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            machine_.cut_power();
            result.wait();
            return "timed out after " + std::to_string(seconds) + " s";
        }
        if (took != nullptr) {
            *took = std::chrono::duration<double>(clock_type::now() - start).count();
        }
        return result.get();
    }

    machine_program machine_{"velkor-sparse-full"};
};

}  // namespace

TEST_F(SparseFullProgramTest, WritesPastTheRoomFailAndTheStopEnds) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "first"), "");
    program_outcome format =
        machine_.run(pavformat_program, {"--quiet", "--sparse=" + std::to_string(logical_sectors), "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;

    sim::machine::DiskClient client;
    uint64_t disk = 0;
    uint64_t bytes = 0;
    ASSERT_NO_FATAL_FAILURE(open_disk(&client, &disk, &bytes));
    const uint64_t chunks = bytes / chunk;

    // Written until a write fails: the acknowledged chunks, each flushed every 16.
    uint64_t written = 0;
    std::string failure;
    double took = 0;
    for (; written < chunks; written++) {
        failure = within(60, [&] { return write_chunk(&client, disk, written); }, &took);
        if (!failure.empty()) {
            break;
        }
        if (written % 16 == 15) {
            ASSERT_EQ(within(60, [&] { return client.flush(disk) ? "" : client.error(); }), "");
        }
    }
    ASSERT_LT(written, chunks) << "every chunk of the disk fitted on the card";
    ASSERT_GT(written, 64u) << failure;
    EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
    EXPECT_LT(took, 20.0) << "the failed write waited too long";
    ASSERT_EQ(within(60, [&] { return client.flush(disk) ? "" : client.error(); }), "");

    std::string log = machine_.log();
    size_t said = log.find("out of space: ");
    EXPECT_NE(said, std::string::npos) << "the log does not say why";

    // The card's partition node, read as a user reads it, agrees with the log: its sectors mapped
    // and its length.
    std::string figures = log.substr(said + 14, log.find(" sectors mapped", said) - said - 14);
    program_outcome listing = machine_.run(kandrel_program, {"/dev/dov0"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    size_t node = listing.out.find("VP/");
    ASSERT_NE(node, std::string::npos) << listing.out;
    std::string partition = listing.out.substr(node, listing.out.find('/', node + 3) - node);
    program_outcome usage = machine_.run(kandrel_program, {"/dev/dov0", partition + "/phys_usage"});
    program_outcome length = machine_.run(kandrel_program, {"/dev/dov0", partition + "/logical-len"});
    ASSERT_EQ(usage.status, 0) << usage.err;
    EXPECT_EQ(usage.out + length.out, figures.substr(0, figures.find(' ')) + "\n" + std::to_string(logical_sectors) + "\n")
        << "the log said: " << figures;

    // The disk stays full: an overwrite of a chunk already there fails the same way, at once,
    // and the log does not say it again; the data already there still reads.
    EXPECT_NE(within(30, [&] { return write_chunk(&client, disk, 3); }).find("the disk is full"), std::string::npos);
    EXPECT_EQ(within(30, [&] { return read_chunk(&client, disk, written - 1); }), "");
    log = machine_.log();
    EXPECT_EQ(log.find("out of space: ", said + 1), std::string::npos) << "the reason is said more than once";

    // With nothing to pick, the groomer sleeps: the idle machine takes a small part of a
    // processor (a selector that looked again at once took all of one).
    double before = machine_.processor_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(machine_.processor_seconds() - before, 1.0) << "the machine kept a processor busy while full";
    client.close(disk);

    // A power cut on the full disk, and a restart that rescans it: the writes still fail at once,
    // and the orderly stop ends in time (its metadata saved, or given up with the reason).
    machine_.cut_power();
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "rescanned"), "");
    sim::machine::DiskClient rescanned;
    ASSERT_NO_FATAL_FAILURE(open_disk(&rescanned, &disk, &bytes));
    EXPECT_NE(within(30, [&] { return write_chunk(&rescanned, disk, written); }).find("the disk is full"),
              std::string::npos);
    rescanned.close(disk);
    auto stop_start = clock_type::now();
    // It ends by itself. While a full card has no room left for its metadata, the stop says so
    // (status 3, the card named); with room it is clean (0).
    const int stopped = machine_.stop(SIGTERM, 30);
    EXPECT_TRUE(stopped == 0 || stopped == 3) << "the orderly stop did not end in 30 s: " << stopped;
    if (stopped == 3) {
        EXPECT_NE(machine_.errors().find("velkor-sim: dov0 at 0000:03:00.0: its metadata were not saved"),
                  std::string::npos)
            << machine_.errors();
    }
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - stop_start).count(), 30.0);

    // Every acknowledged chunk is there after the restart; a trim gives room back and writes
    // go on.
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "second"), "");
    sim::machine::DiskClient again;
    ASSERT_NO_FATAL_FAILURE(open_disk(&again, &disk, &bytes));
    for (uint64_t index = 0; index < written; index++) {
        ASSERT_EQ(read_chunk(&again, disk, index), "") << "after the restart";
    }
    ASSERT_EQ(within(30, [&] { return again.trim(disk, 0, 64ull * chunk) ? "" : again.error(); }), "");
    EXPECT_EQ(within(60, [&] { return write_chunk(&again, disk, written); }), "");
    ASSERT_EQ(within(60, [&] { return again.flush(disk) ? "" : again.error(); }), "");
    EXPECT_EQ(within(30, [&] { return read_chunk(&again, disk, written); }), "");
    std::vector<unsigned char> back(chunk);
    ASSERT_TRUE(again.read(disk, 0, back.data(), chunk)) << again.error();
    EXPECT_EQ(back, std::vector<unsigned char>(chunk, 0)) << "the trimmed range";
    again.close(disk);
    EXPECT_EQ(machine_.stop(SIGTERM, 30), 0);
}
