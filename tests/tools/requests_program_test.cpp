// Control requests as a tool sends them, against velkor-sim as a process of its own: the card's
// health as the environment state, the throttle statistics and the write-mode summary report it
// while the card is heated through the machine's socket and cooled again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "sim/machine/disk_client.h"
#include "sim/win32/win32.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"
#include "tools/common/device.h"

namespace {

// The request numbers, as a tool names them.
constexpr uint32_t channel_state_request = 0x80486819;   // the controller's environment state
constexpr uint32_t media_counters_request = 0x80606886;  // the throttle statistics
constexpr uint32_t write_mode_request = 0x80286828;      // the write mode and throttling summary

template <size_t N>
struct answer {
    uint8_t bytes[N] = {};
    template <typename T>
    T at(size_t offset) const {
        T v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
};

class RequestsProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (card_ != INVALID_HANDLE_VALUE) {
            CloseHandle(card_);
        }
        sim::win32::use_machine(nullptr);
        EXPECT_EQ(machine_.stop(), 0) << machine_.errors();
    }

    // The card's control device, opened as the tools open it, over the machine's socket.
    void open_card() {
        sim::win32::use_socket(machine_.socket());
        card_ = open_node("\\\\.\\dov0", 0);
        ASSERT_NE(card_, INVALID_HANDLE_VALUE);
    }
    template <size_t N>
    int request(uint32_t number, answer<N>& r) {
        return node_ioctl(card_, number, r.bytes);
    }

    machine_program machine_{"velkor-requests"};
    HANDLE card_ = INVALID_HANDLE_VALUE;
};

}  // namespace

// A formatted card heated past the start of NAND throttling: the environment state names the
// NAND reason and its smoothed temperature, the throttle statistics and the write-mode summary
// count the throttling; cooled, the reason goes and the counts stay.
TEST_F(RequestsProgramTest, AHeatedCardShowsInTheControlRequests) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}), "");
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    ASSERT_NO_FATAL_FAILURE(open_card());

    answer<72> state;
    answer<96> counters;
    answer<40> summary;
    ASSERT_EQ(request(channel_state_request, state), 0);
    EXPECT_EQ(state.at<uint32_t>(44), 0u) << "cool: no throttling";
    EXPECT_EQ(state.at<uint32_t>(48), 84u);
    EXPECT_EQ(state.at<uint32_t>(60), 85u);
    EXPECT_EQ(state.at<uint16_t>(18), 12100u) << "the power monitor's bus";
    ASSERT_EQ(request(write_mode_request, summary), 0);
    EXPECT_EQ(summary.at<uint64_t>(24), 0u) << "no thermal throttling yet";

    // The machine's clock twenty times fast: the health thread's seconds pass quickly.
    sim::machine::DiskClient client;
    ASSERT_TRUE(client.connect(machine_.socket())) << client.error();
    ASSERT_TRUE(client.set_clock_rate(20)) << client.error();
    const uint64_t heated_at = (uint64_t)std::time(nullptr);
    ASSERT_TRUE(client.card_fault("0 heat node=[1,1] set=a index=2 to=835")) << client.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        ASSERT_EQ(request(channel_state_request, state), 0);
        if (state.at<uint32_t>(44) == 2 && state.at<uint32_t>(52) == 83) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "reason " << state.at<uint32_t>(44) << ", NAND " << state.at<uint32_t>(52) << " C";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state.at<uint32_t>(56), 80u);
    for (;;) {
        ASSERT_EQ(request(media_counters_request, counters), 0);
        if (counters.at<uint32_t>(64) != 0) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no thermal average";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(counters.at<uint32_t>(68), 60u);
    EXPECT_GT(counters.at<uint64_t>(64 + 16), 0u) << "thermal samples";
    EXPECT_GE(counters.at<uint64_t>(16), counters.at<uint64_t>(64 + 16)) << "combined";
    EXPECT_EQ(counters.at<uint64_t>(32 + 16), 0u) << "no power throttling";
    ASSERT_EQ(request(write_mode_request, summary), 0);
    EXPECT_GT(summary.at<uint64_t>(24), 0u) << "thermal throttling counted";
    EXPECT_GE(summary.at<uint64_t>(32), heated_at) << "its last time (the machine's clock runs ahead)";

    ASSERT_TRUE(client.card_fault("0 heat node=[1,1] set=a index=2 to=600")) << client.error();
    for (;;) {
        ASSERT_EQ(request(channel_state_request, state), 0);
        if (state.at<uint32_t>(44) == 0) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still throttling";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    answer<96> later;
    ASSERT_EQ(request(media_counters_request, later), 0);
    EXPECT_GE(later.at<uint64_t>(64 + 16), counters.at<uint64_t>(64 + 16)) << "the counts stay";
    ASSERT_TRUE(client.set_clock_rate(1)) << client.error();
}
