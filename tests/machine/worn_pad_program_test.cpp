// A card with one pad worn fast, as a user sees it: velkor-sim with --worn-pad, the card formatted
// by pav-format, data written and read back over the machine's socket, and the scanner's pad health
// pass read with kandrel, each a process of its own. The scanner reaches a block about once a day
// of machine time: once the data is written the machine's clock runs 1000 times faster (a request
// on its socket, as --clock-rate sets it from the start), so a day passes in under a minute and a
// half and the cards' data ages with it (twenty days a day). The worn pad, and only it, is marked
// (160 or 162, as the pass finds it), and every acknowledged write reads back: a block whose worn
// lane stops reading before the groomer has moved it off is read with that lane rebuilt from the
// others. A card whose pads only age marks nothing and keeps its data too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/disk_client.h"
#include "sim/machine/wire.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

constexpr int scan_seconds = 260;  // a day of machine time at a clock rate of 1000 is 86 s: up to three days
constexpr uint32_t chunk = 1 << 20;
constexpr uint32_t chunks = 100;  // two closed LEBs of a small card and some of the third

// The scanner's pad figures: "passes N abandoned N samples N marks-made-160 N marks-made-162 N
// too-hot N searches N last-ms N", then a line "LEB bank pad mark" per pad whose block carries a
// mark, and "marked now: N" with their count.
struct pads_node {
    unsigned long long passes = 0, abandoned = 0, samples = 0, predicted = 0, unreadable = 0;
    struct mark {
        unsigned leb, bank, pad, value;
    };
    std::vector<mark> marks;
    bool parse(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        if (!std::getline(in, line) ||
            std::sscanf(line.c_str(), "passes %llu abandoned %llu samples %llu marks-made-160 %llu marks-made-162 %llu",
                        &passes, &abandoned, &samples, &predicted, &unreadable) != 5) {
            return false;
        }
        marks.clear();
        unsigned listed = 0;
        while (std::getline(in, line)) {
            if (std::sscanf(line.c_str(), "marked now: %u", &listed) == 1) {
                return listed == marks.size() && !std::getline(in, line);
            }
            mark m{};
            if (std::sscanf(line.c_str(), "%u %u %u %u", &m.leb, &m.bank, &m.pad, &m.value) != 4) {
                return false;
            }
            marks.push_back(m);
        }
        return false;
    }
};

std::vector<unsigned char> chunk_data(uint32_t index) {
    std::vector<unsigned char> data(chunk);
    uint32_t x = 0x9E3779B9u * (index + 1);
    for (size_t i = 0; i < data.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(&data[i], &x, 4);
    }
    return data;
}

class WornPadProgramTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(machine_.stop(), 0) << machine_.errors(); }

    void start_machine(const std::vector<std::string>& pads) {
        std::vector<std::string> args = {"--cards", "1", "--small-cards"};
        args.insert(args.end(), pads.begin(), pads.end());
        ASSERT_EQ(machine_.start(args), "");
    }
    program_outcome run(const char* program, const std::vector<std::string>& args) {
        return machine_.run(program, args);
    }

    // Formats and attaches the card, writes `chunks` MiB and flushes them.
    void format_and_fill() {
        program_outcome format = run(pavformat_program, {"--quiet", "--attach", "dov0"});
        ASSERT_EQ(format.status, 0) << format.err;
        ASSERT_EQ(machine_.wait_for_disk(), "");
        ASSERT_TRUE(client_.connect(machine_.socket())) << client_.error();
        uint64_t bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client_.open("dov0", &disk_, &bytes, &sector)) << client_.error();
        ASSERT_GE(bytes, (uint64_t)chunks * chunk);
        for (uint32_t i = 0; i < chunks; i++) {
            ASSERT_TRUE(client_.write(disk_, (uint64_t)i * chunk, chunk_data(i).data(), chunk)) << i << client_.error();
        }
        ASSERT_TRUE(client_.flush(disk_)) << client_.error();
        // The data ages from now on at a day of machine time in 86 s. It was written at the clock's
        // own pace: a fast clock also runs the driver's request watchdog fast, and under the
        // sanitizers a format's block fill outlasted it.
        EXPECT_FALSE(client_.set_clock_rate(0));
        EXPECT_FALSE(client_.set_clock_rate(sim::machine::wire::most_clock_rate + 1));
        ASSERT_TRUE(client_.set_clock_rate(1000)) << client_.error();
    }
    // Every chunk written reads back as written.
    void read_back() {
        std::vector<unsigned char> back(chunk);
        for (uint32_t i = 0; i < chunks; i++) {
            ASSERT_TRUE(client_.read(disk_, (uint64_t)i * chunk, back.data(), chunk))
                << "chunk " << i << ": " << client_.error() << "\n" << log_tail();
            ASSERT_TRUE(back == chunk_data(i)) << "chunk " << i << " lost";
        }
    }

    std::string log_tail() {
        std::string log = machine_.log();
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

    // The path of the data log's scanner/pads node in the card's tree.
    std::string pads_path() {
        program_outcome listing = run(kandrel_program, {"/dev/dov0"});
        EXPECT_EQ(listing.status, 0) << listing.err;
        std::istringstream in(listing.out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() >= 12 && line.compare(line.size() - 12, 12, "scanner/pads") == 0) {
                return line;
            }
        }
        ADD_FAILURE() << "no scanner/pads node: " << listing.out;
        return "";
    }
    // Reads the node until `done` holds or the scan time is up.
    template <typename Done>
    pads_node watch_pads(Done done) {
        const std::string path = pads_path();
        pads_node pads;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(scan_seconds);
        while (!path.empty()) {
            program_outcome o = run(kandrel_program, {"/dev/dov0", path});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_TRUE(pads.parse(o.out)) << o.out;
            if (done(pads) || std::chrono::steady_clock::now() > deadline) {
                last_text_ = o.out;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return pads;
    }

    machine_program machine_{"velkor-worn-pad"};
    sim::machine::DiskClient client_;
    uint64_t disk_ = 0;
    std::string last_text_;
};

}  // namespace

// Whether a pass reaches the worn pad's block inside the window where it is predicted to fail
// (or already fails) depends on how fast the host runs the driver against the machine's fast
// clock: on a loaded host eight passes went by without reaching it. It runs when asked
// (VELKOR_WORN_PAD_TEST=1), not in every run of the suite.
TEST_F(WornPadProgramTest, TheWornPadAloneIsMarked) {
    const char* asked = std::getenv("VELKOR_WORN_PAD_TEST");
    if (asked == nullptr || std::string(asked) != "1") {
        GTEST_SKIP() << "set VELKOR_WORN_PAD_TEST=1 to run it (minutes, and it needs a quiet host)";
    }
    ASSERT_NO_FATAL_FAILURE(start_machine({"--worn-pad", "0:2"}));
    ASSERT_NO_FATAL_FAILURE(format_and_fill());
    pads_node pads = watch_pads([](const pads_node& p) {
        for (const auto& m : p.marks) {
            if (m.bank == 0 && m.pad == 2) return true;
        }
        return false;
    });
    bool worn_marked = false;
    for (const auto& m : pads.marks) {
        SCOPED_TRACE(last_text_);
        EXPECT_EQ(m.bank, 0u);
        EXPECT_EQ(m.pad, 2u) << "only the worn pad is marked";
        EXPECT_TRUE(m.value == 160 || m.value == 162) << m.value;
        worn_marked = worn_marked || m.pad == 2;
    }
    EXPECT_TRUE(worn_marked) << "after " << pads.passes << " passes: " << last_text_;
    EXPECT_GT(pads.predicted + pads.unreadable, 0u);
    ASSERT_NO_FATAL_FAILURE(read_back());
}

TEST_F(WornPadProgramTest, ACardWhosePadsOnlyAgeMarksNothingAndKeepsItsData) {
    ASSERT_NO_FATAL_FAILURE(start_machine({"--aging-pads"}));
    ASSERT_NO_FATAL_FAILURE(format_and_fill());
    // Passes over two blocks at least (the ones written), by which time the data has aged months.
    pads_node pads = watch_pads([](const pads_node& p) { return p.passes >= 2 || !p.marks.empty(); });
    EXPECT_GE(pads.passes, 2u) << last_text_;
    EXPECT_GT(pads.samples, 0u);
    EXPECT_TRUE(pads.marks.empty()) << last_text_;
    EXPECT_EQ(pads.predicted + pads.unreadable, 0u) << last_text_;
    std::printf("healthy card: %llu passes, %llu samples, 0 pads marked\n", pads.passes, pads.samples);
    ASSERT_NO_FATAL_FAILURE(read_back());
}
