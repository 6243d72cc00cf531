// The odometer as milgrath (a process of its own) reads it from velkor-sim across the machine's
// restarts: the lifetime bytes written never go back, neither after a clean stop nor after a
// power cut (SIGKILL) that came after writes the disk flushed; and a card never formatted has the
// odometer of the start it is in, as tools/README.md says.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

struct odometer {
    uint64_t origin = 0, first_use = 0, physical_written = 0, logical_written = 0;
};

class OdometerTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(machine_.stop(), 0) << machine_.errors(); }

    void start() {
        ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "machine" + std::to_string(++starts_)), "");
    }
    odometer read() {
        program_outcome o = machine_.run(milgrath_program, {"dov0"});
        EXPECT_EQ(o.status, 0) << o.err;
        Json::CharReaderBuilder builder;
        Json::Value report;
        std::string errors;
        std::istringstream in(o.out);
        EXPECT_TRUE(Json::parseFromStream(builder, in, &report, &errors)) << errors << o.out;
        const Json::Value& v = report["odometer"];
        return {v["origin_timestamp_secs"].asUInt64(), v["first_use_timestamp_secs"].asUInt64(),
                v["lifetime_physical_bytes_written"].asUInt64(), v["lifetime_logical_bytes_written"].asUInt64()};
    }
    // Writes `mib` MiB of the disk from `at` MiB on, one MiB a request from four connections at
    // once (a block may open while writes placed in the one before are still in flight), and
    // flushes them.
    void write(uint32_t at, uint32_t mib) {
        ASSERT_EQ(machine_.wait_for_disk(), "");
        constexpr uint32_t writers = 16;
        std::vector<std::string> failures(writers);
        std::vector<std::thread> threads;
        for (uint32_t w = 0; w < writers; w++) {
            threads.emplace_back([&, w] {
                sim::machine::DiskClient client;
                uint64_t disk = 0, bytes = 0;
                uint32_t sector = 0;
                if (!client.connect(machine_.socket()) || !client.open("dov0", &disk, &bytes, &sector)) {
                    failures[w] = client.error();
                    return;
                }
                std::vector<unsigned char> data(1 << 20);
                for (uint32_t i = w; i < mib; i += writers) {
                    std::fill(data.begin(), data.end(), (unsigned char)(at + i));
                    if (!client.write(disk, (uint64_t)(at + i) << 20, data.data(), (uint32_t)data.size())) {
                        failures[w] = client.error();
                        return;
                    }
                }
                if (!client.flush(disk)) {
                    failures[w] = client.error();
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (const std::string& f : failures) {
            EXPECT_EQ(f, "");
        }
    }

    machine_program machine_{"velkor-odometer"};
    int starts_ = 0;
};

}  // namespace

// Rounds of flushed writes, each ended by a power cut or a clean stop; the small card's blocks
// hold about 40 MiB, so the rounds cross from block to block, some of them while writes are in
// flight. After every start the written
// figures are at least what was read before the stop, and the logical one at most what the
// host wrote plus the writes in flight when a block opened (four MiB here) for each cut.
TEST_F(OdometerTest, TheBytesWrittenNeverGoBackAcrossStopsAndPowerCuts) {
    ASSERT_NO_FATAL_FAILURE(start());
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    const struct {
        uint32_t mib;
        bool cut;
    } rounds[] = {{10, false}, {10, true}, {60, true}, {50, true}, {6, false}, {12, true}};
    uint64_t host = 0;
    int cuts = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(std::to_string(r.mib) + " MiB, then " + (r.cut ? "a power cut" : "a clean stop"));
        ASSERT_NO_FATAL_FAILURE(write(0, r.mib));
        host += (uint64_t)r.mib << 20;
        odometer before = read();
        EXPECT_GE(before.logical_written, host) << "the running count";
        EXPECT_LE(before.logical_written, host + ((uint64_t)cuts << 22));
        if (r.cut) {
            machine_.cut_power();
            cuts++;
        } else {
            ASSERT_EQ(machine_.stop(), 0) << machine_.errors();
        }
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(machine_.wait_for_disk(), "");
        odometer after = read();
        EXPECT_GE(after.logical_written, before.logical_written);
        EXPECT_GE(after.physical_written, before.physical_written);
        EXPECT_LE(after.logical_written, host + ((uint64_t)cuts << 22)) << "no more than was written";
        EXPECT_EQ(after.origin, before.origin);
        EXPECT_EQ(after.first_use, before.first_use);
    }
}

// A card never formatted keeps no record: each start makes one, whose origin and first use are
// that start's; the format writes it to the card, and from then on it stays.
TEST_F(OdometerTest, ANeverFormattedCardHasTheOdometerOfItsStart) {
    uint64_t previous = 0;
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE("start " + std::to_string(boot + 1));
        // Past the previous start's second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        uint64_t started = (uint64_t)std::time(nullptr);
        ASSERT_NO_FATAL_FAILURE(start());
        odometer blank = read();
        EXPECT_GE(blank.origin, started);
        EXPECT_GT(blank.origin, previous);
        EXPECT_EQ(blank.first_use, blank.origin);
        EXPECT_EQ(blank.logical_written, 0u);
        previous = blank.origin;
        ASSERT_EQ(machine_.stop(), 0) << machine_.errors();
    }
    ASSERT_NO_FATAL_FAILURE(start());
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    odometer formatted = read();
    ASSERT_EQ(machine_.stop(), 0) << machine_.errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_NO_FATAL_FAILURE(start());
    odometer kept = read();
    EXPECT_EQ(kept.origin, formatted.origin);
    EXPECT_EQ(kept.first_use, formatted.first_use);
}
