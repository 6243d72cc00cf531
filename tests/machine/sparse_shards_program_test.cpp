// A sparse disk of the default size (2^48 sectors, its forward map in 65536 shards of 2^32) on a
// small card, written as a user would with its data spread over a thousand shards, each opening a
// tree of its own: filled to its room and margin, stopped (the save fits: the room's keep-back
// counts a part-filled node per level in each shard), started again from the saved metadata, cut
// off and rescanned; after the rescan new shards can still be opened up to the room's count.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace sparse_shards {

constexpr uint32_t sector_bytes = 512;
constexpr uint64_t shard_bytes = (1ull << 32) * sector_bytes;
constexpr uint32_t shards_filled = 1000;

// The bytes written at `offset`: words that name it.
std::vector<unsigned char> bytes_at(uint64_t offset, uint32_t length) {
    std::vector<unsigned char> data(length);
    for (uint32_t i = 0; i < length; i += 8) {
        uint64_t word = (offset + i) * 0x9E3779B97F4A7C15ull;
        for (int b = 0; b < 8; b++) data[i + b] = (unsigned char)(word >> (8 * b));
    }
    return data;
}

class SparseShardsProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::printf("%s", machine_.failure_report().c_str());
        }
    }
    void open_disk() {
        ASSERT_EQ(machine_.wait_for_disk(), "");
        client_ = std::make_unique<sim::machine::DiskClient>();
        ASSERT_TRUE(client_->connect(machine_.socket())) << client_->error();
        uint64_t bytes = 0;
        uint32_t sector = 0;
        ASSERT_TRUE(client_->open("dov0", &disk_, &bytes, &sector)) << client_->error();
        ASSERT_EQ(bytes, (1ull << 48) * sector_bytes);
    }
    uint64_t kinfo_number(const std::string& key) {
        program_outcome o = machine_.run(kandrel_program, {"/dev/dov0", key});
        EXPECT_EQ(o.status, 0) << key << ": " << o.err;
        return o.status == 0 ? std::stoull(o.out) : 0;
    }
    bool write(uint64_t offset, uint32_t length) {
        std::vector<unsigned char> data = bytes_at(offset, length);
        return client_->write(disk_, offset, data.data(), length);
    }
    // Whether what was written at `offset` reads back.
    bool reads_back(uint64_t offset, uint32_t length) {
        std::vector<unsigned char> back(length);
        return client_->read(disk_, offset, back.data(), length) && back == bytes_at(offset, length);
    }

    machine_program machine_{"velkor-sparse-shards"};
    std::unique_ptr<sim::machine::DiskClient> client_;
    uint64_t disk_ = 0;
};

}  // namespace sparse_shards

using sparse_shards::SparseShardsProgramTest;

TEST_F(SparseShardsProgramTest, ADefaultSparseDiskOverAThousandShardsSavesAndRestarts) {
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "first"), "");
    program_outcome format = machine_.run(pavformat_program, {"--quiet", "--sparse", "--attach", "dov0"});
    ASSERT_EQ(format.status, 0) << format.err;
    ASSERT_NO_FATAL_FAILURE(open_disk());
    const uint64_t room = kinfo_number("block/room");
    ASSERT_GT(room, 100000u);

    // The room spread over a thousand shards, a run at the start of each.
    const uint32_t each = (uint32_t)(room / sparse_shards::shards_filled / 8 * 8 * sparse_shards::sector_bytes);
    for (uint32_t s = 0; s < sparse_shards::shards_filled; s++) {
        ASSERT_TRUE(write(s * sparse_shards::shard_bytes, each)) << "shard " << s << ": " << client_->error();
    }
    // The rest of the room and its margin in those shards, 64 KiB at a time, until the margin is
    // used too.
    int refusals = 0;
    uint32_t s = 0;
    for (uint64_t at = each; refusals < 2; s = (s + 1) % sparse_shards::shards_filled, at += s == 0 ? 64 << 10 : 0) {
        if (!write(s * sparse_shards::shard_bytes + at, 64 << 10)) {
            ASSERT_NE(client_->error().find("the disk is full"), std::string::npos) << client_->error();
            refusals++;
        }
    }
    ASSERT_TRUE(client_->flush(disk_)) << client_->error();
    EXPECT_NE(machine_.log().find("past the room is used too"), std::string::npos);
    client_->close(disk_);

    // The orderly stop saves the map of a thousand shards; the next start loads it.
    EXPECT_EQ(machine_.stop(SIGTERM, 120), 0) << machine_.errors();
    std::string log = machine_.log();
    EXPECT_NE(log.find("Writing metadata"), std::string::npos);
    EXPECT_EQ(log.find("Failed to reclaim"), std::string::npos);
    EXPECT_EQ(log.find("Unable to save metadata"), std::string::npos);
    size_t mark = log.size();
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "loaded"), "");
    ASSERT_NO_FATAL_FAILURE(open_disk());
    EXPECT_NE(machine_.log().find("Found metadata", mark), std::string::npos);
    for (uint32_t k = 0; k < sparse_shards::shards_filled; k += 37) {
        EXPECT_TRUE(reads_back(k * sparse_shards::shard_bytes, each)) << "shard " << k;
    }

    // Cut off and rescanned: the map is built again from the log, its shards counted afresh, and
    // once a trim gives room back new shards open up to the room's count.
    client_->close(disk_);
    machine_.cut_power();
    mark = machine_.log().size();
    ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, "rescanned"), "");
    ASSERT_NO_FATAL_FAILURE(open_disk());
    EXPECT_NE(machine_.log().find("re-scanning", mark), std::string::npos);
    for (uint32_t k = 0; k < 40; k++) {
        ASSERT_TRUE(client_->trim(disk_, k * sparse_shards::shard_bytes, each + (1u << 20))) << client_->error();
    }
    ASSERT_TRUE(client_->flush(disk_)) << client_->error();
    for (uint32_t k = sparse_shards::shards_filled; k < sparse_shards::shards_filled + 20; k++) {
        EXPECT_TRUE(write(k * sparse_shards::shard_bytes, 64 << 10)) << "new shard " << k << ": " << client_->error();
    }
    for (uint32_t k = 50; k < sparse_shards::shards_filled; k += 37) {
        EXPECT_TRUE(reads_back(k * sparse_shards::shard_bytes, each)) << "shard " << k;
    }
    client_->close(disk_);
    EXPECT_EQ(machine_.stop(SIGTERM, 120), 0) << machine_.errors();
}
