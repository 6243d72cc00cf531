// A sparse disk larger than its card, written as a user would (velkor-sim, pav-format, kandrel and
// the disk each reached over the machine's socket) until its room runs out. The room is one
// figure, where the writes of new sectors stop: pav-format says it, kinfo shows it, the log's line
// at the first refusal states it. A full disk still takes rewrites of what it holds and trims;
// its orderly stop saves the metadata (the next start loads them); a power cut at any point of the
// filling and rewriting loses no write a flush covered; a trim lets new writes on until the next
// shortage, which is told again.
//
// The disk's blocks hold dead data as well as live data before it fills: part of what was written
// first is overwritten, so that the groomer finds a little to take in many blocks, not whole
// blocks of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/disk_client.h"
#include "tests/support/built_paths.h"
#include "tests/support/machine_program.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A piece is the unit the test tracks; a chunk (four pieces) the unit it writes.
constexpr uint32_t piece_bytes = 256 << 10;
constexpr uint32_t pieces_per_chunk = 4;
constexpr uint32_t chunk_bytes = piece_bytes * pieces_per_chunk;
// A small card has some 600 MiB of NAND; the sparse disk is larger than that.
constexpr uint64_t sparse_sectors = 1600000;
constexpr uint32_t sector_bytes = 512;

// The contents of piece `index` as generation `generation` wrote it: words that name both, so
// that a piece read back from the wrong place or an older write shows.
void fill_piece(unsigned char* out, uint64_t index, uint32_t generation) {
    for (uint32_t i = 0; i < piece_bytes; i += 8) {
        uint64_t word = (index << 40) | ((uint64_t)generation << 32) | i;
        for (int b = 0; b < 8; b++) {
            out[i + b] = (unsigned char)(word >> (8 * b));
        }
    }
}

// The figures of the log's line "out of space: MAPPED of SECTORS sectors mapped over ROOM of
// physical room".
struct shortage {
    uint64_t mapped = 0;
    uint64_t sectors = 0;
    uint64_t room = 0;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

std::vector<shortage> shortages_in(const std::string& log) {
    static const std::regex line("out of space: ([0-9]+) of ([0-9]+) sectors mapped over ([0-9]+) of physical room; "
                                 "trim or format larger");
    std::vector<shortage> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        found.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    return found;
}

class SparseFullProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::printf("%s", machine_.failure_report().c_str());
        }
    }

    void boot(const char* name) {
        log_mark_ = machine_.log().size();
        ASSERT_EQ(machine_.start({"--cards", "1", "--small-cards"}, name), "");
    }
    void open_disk() {
        ASSERT_EQ(machine_.wait_for_disk(), "");
        ASSERT_TRUE(client_.connect(machine_.socket())) << client_.error();
        uint64_t bytes = 0;
        uint32_t sector_size = 0;
        ASSERT_TRUE(client_.open("dov0", &disk_, &bytes, &sector_size)) << client_.error();
        ASSERT_EQ(bytes, sparse_sectors * sector_bytes);
    }
    void start(const char* name) {
        ASSERT_NO_FATAL_FAILURE(boot(name));
        ASSERT_NO_FATAL_FAILURE(open_disk());
    }
    // The log's lines since the last start.
    std::string log_of_run() const { return machine_.log().substr(log_mark_); }

    // Formats the card sparse and attaches it, and opens its disk: the room pav-format says.
    uint64_t format() {
        boot("first");
        program_outcome o =
            machine_.run(pavformat_program, {"--sparse=" + std::to_string(sparse_sectors), "--attach", "dov0"});
        EXPECT_EQ(o.status, 0) << o.err;
        std::smatch m;
        if (!std::regex_search(o.out, m, std::regex("dov0 is sparse over ([0-9]+) physical sectors, "))) {
            ADD_FAILURE() << "pav-format does not say the room: " << o.out;
            return 0;
        }
        open_disk();
        return std::stoull(m[1]);
    }

    uint64_t kinfo_number(const std::string& key) {
        program_outcome o = machine_.run(kandrel_program, {"/dev/dov0", key});
        EXPECT_EQ(o.status, 0) << key << ": " << o.err;
        return o.status == 0 ? std::stoull(o.out) : 0;
    }
    // The compatibility partition's sectors mapped, as kinfo shows them.
    uint64_t partition_usage() {
        program_outcome listing = machine_.run(kandrel_program, {"/dev/dov0"});
        size_t node = listing.out.find("VP/");
        if (node == std::string::npos) {
            ADD_FAILURE() << "no partition node: " << listing.out;
            return 0;
        }
        return kinfo_number(listing.out.substr(node, listing.out.find('/', node + 3) - node) + "/phys_usage");
    }

    // A request that waited without end would hang the test: each is run apart and given
    // `seconds`; "" when it succeeded, else why not. One that does not end in time is reported
    // and ended by a power cut.
    template <typename Request>
    std::string within(int seconds, Request request, double* took = nullptr) {
        auto begun = clock_type::now();
        auto result = std::async(std::launch::async, request);
        if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            machine_.cut_power();
            result.wait();
            return "timed out after " + std::to_string(seconds) + " s";
        }
        if (took != nullptr) {
            *took = std::chrono::duration<double>(clock_type::now() - begun).count();
        }
        return result.get();
    }

    // Writes `count` pieces from piece `first` as `generation`: "" or why not. What a write that
    // was acknowledged holds is the pieces' newest generation, until a flush makes it synced.
    std::string write_pieces(uint64_t first, uint32_t count, uint32_t generation, double* took = nullptr) {
        std::vector<unsigned char> data((size_t)count * piece_bytes);
        for (uint32_t i = 0; i < count; i++) {
            fill_piece(data.data() + (size_t)i * piece_bytes, first + i, generation);
        }
        auto request = [&] {
            return client_.write(disk_, first * piece_bytes, data.data(), count * piece_bytes) ? "" : client_.error();
        };
        std::string why = within(60, request, took);
        if (why.empty()) {
            if (written_.size() < first + count) {
                written_.resize(first + count, 0);
                synced_.resize(first + count, 0);
                mixed_.resize(first + count, false);
            }
            for (uint32_t i = 0; i < count; i++) {
                written_[first + i] = generation;
                mixed_[first + i] = false;
            }
        }
        return why;
    }
    std::string flush() {
        std::string why = within(60, [&] { return client_.flush(disk_) ? "" : client_.error(); });
        if (why.empty()) {
            synced_ = written_;
        }
        return why;
    }
    std::string trim_pieces(uint64_t first, uint32_t count) {
        auto request = [&] {
            return client_.trim(disk_, first * piece_bytes, (uint64_t)count * piece_bytes) ? "" : client_.error();
        };
        std::string why = within(60, request);
        for (uint32_t i = 0; why.empty() && i < count && first + i < written_.size(); i++) {
            written_[first + i] = 0;
            mixed_[first + i] = false;
        }
        return why.empty() ? flush() : why;
    }

    // Writes whole chunks of `generation` from piece `first` on until a write fails, flushing
    // every 16: the pieces written, and the failure with the time its write took. The chunk that
    // failed may have been written in part (its pieces go to the disk apart, and the one refused
    // at the room opens the margin to those after it): it is not checked until rewritten.
    uint64_t fill(uint64_t first, uint32_t generation, std::string* failure, double* took) {
        uint64_t at = first;
        for (uint32_t n = 0; at + pieces_per_chunk <= sparse_sectors * sector_bytes / piece_bytes; n++) {
            *failure = write_pieces(at, pieces_per_chunk, generation, took);
            if (!failure->empty()) {
                if (written_.size() < at + pieces_per_chunk) {
                    written_.resize(at + pieces_per_chunk, 0);
                    synced_.resize(at + pieces_per_chunk, 0);
                    mixed_.resize(at + pieces_per_chunk, false);
                }
                std::fill(mixed_.begin() + (long)at, mixed_.begin() + (long)(at + pieces_per_chunk), true);
                break;
            }
            at += pieces_per_chunk;
            if (n % 16 == 15) {
                EXPECT_EQ(flush(), "");
            }
        }
        EXPECT_EQ(flush(), "");
        return at - first;
    }

    // Reads every piece the test wrote: each holds its generation, or after a power cut each of
    // its sectors the one it was last synced with (a write no flush covered may be lost, or
    // kept in part). After a cut what is read is what the disk holds from then on: a piece kept
    // in part is not known whole again until it is rewritten.
    void expect_pieces(bool after_cut) {
        std::vector<unsigned char> back(piece_bytes);
        std::vector<unsigned char> want[2] = {std::vector<unsigned char>(piece_bytes),
                                              std::vector<unsigned char>(piece_bytes)};
        for (uint64_t i = 0; i < written_.size(); i++) {
            if (mixed_[i]) {
                continue;
            }
            ASSERT_TRUE(client_.read(disk_, i * piece_bytes, back.data(), piece_bytes)) << client_.error();
            const uint32_t generations[2] = {written_[i], synced_[i]};
            for (int k = 0; k < 2; k++) {
                if (generations[k] == 0) {
                    want[k].assign(piece_bytes, 0);
                } else {
                    fill_piece(want[k].data(), i, generations[k]);
                }
            }
            if (back == want[0]) {
                synced_[i] = written_[i];
                continue;
            }
            ASSERT_TRUE(after_cut) << "piece " << i << " does not hold generation " << written_[i];
            if (back == want[1]) {
                written_[i] = synced_[i];
                continue;
            }
            for (uint32_t at = 0; at < piece_bytes; at += sector_bytes) {
                bool one_of = std::equal(back.begin() + at, back.begin() + at + sector_bytes, want[0].begin() + at) ||
                              std::equal(back.begin() + at, back.begin() + at + sector_bytes, want[1].begin() + at);
                ASSERT_TRUE(one_of) << "piece " << i << ", byte " << at << ": neither generation " << written_[i]
                                    << " nor the synced " << synced_[i];
            }
            mixed_[i] = true;
        }
    }

    // A kill, and the start after it: the card rescans its log.
    void cut_and_restart(const char* name) {
        client_.close(disk_);
        machine_.cut_power();
        ASSERT_NO_FATAL_FAILURE(start(name));
        EXPECT_NE(log_of_run().find("re-scanning"), std::string::npos) << "the start after a kill rescans";
        ASSERT_NO_FATAL_FAILURE(expect_pieces(true));
    }

    // Part of the first pieces overwritten, so that their blocks hold dead data among the live.
    void write_with_dead_data() {
        for (uint64_t c = 0; c < 32; c++) {
            ASSERT_EQ(write_pieces(c * pieces_per_chunk, pieces_per_chunk, 1), "");
        }
        for (uint64_t c = 0; c < 32; c++) {
            ASSERT_EQ(write_pieces(c * pieces_per_chunk + 1, 1, 2), "");
        }
        ASSERT_EQ(flush(), "");
    }

    // Rewrites every piece before `end` that the disk holds whole, a chunk at a time, as
    // `generation` (a chunk with a piece written in part is left: its rewrite may map new sectors).
    void rewrite_all(uint64_t end, uint32_t generation) {
        for (uint64_t at = 0; at < end; at += pieces_per_chunk) {
            uint32_t count = end - at < pieces_per_chunk ? (uint32_t)(end - at) : pieces_per_chunk;
            if (std::find(mixed_.begin() + (long)at, mixed_.begin() + (long)(at + count), true) !=
                mixed_.begin() + (long)(at + count)) {
                continue;
            }
            ASSERT_EQ(write_pieces(at, count, generation), "") << "a rewrite of piece " << at;
            if ((at / pieces_per_chunk) % 16 == 15) {
                ASSERT_EQ(flush(), "");
            }
        }
        ASSERT_EQ(flush(), "");
    }

    machine_program machine_{"velkor-sparse-full"};
    size_t log_mark_ = 0;
    sim::machine::DiskClient client_;
    uint64_t disk_ = 0;
    std::vector<uint32_t> written_;  // per piece: the generation last acknowledged (0: none)
    std::vector<uint32_t> synced_;   // per piece: the generation a flush covered
    std::vector<bool> mixed_;        // per piece: kept in part by a power cut, until rewritten
};

}  // namespace

TEST_F(SparseFullProgramTest, AFullDiskTakesRewritesAndTrimsAndSavesAtItsStop) {
    const uint64_t room = format();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(write_with_dead_data());
    std::string failure;
    double took = 0;
    const uint64_t end = written_.size() + fill(written_.size(), 1, &failure, &took);
    ASSERT_LT(end * piece_bytes, sparse_sectors * sector_bytes) << "every chunk of the disk fitted on the card";
    EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
    EXPECT_LT(took, 20.0) << "the refused write waited";

    // One room figure: where the writes stopped, what pav-format said, what kinfo shows and what
    // the log's one line states (the sectors mapped then, with those of the writes in flight).
    std::vector<shortage> said = shortages_in(log_of_run());
    ASSERT_EQ(said.size(), 1u) << "the log says why once";
    EXPECT_EQ(said[0].room, room);
    EXPECT_EQ(kinfo_number("block/room"), room);
    EXPECT_EQ(said[0].sectors, sparse_sectors);
    EXPECT_LE(said[0].mapped, room);
    EXPECT_GT(said[0].mapped + chunk_bytes / sector_bytes, room) << "the writes stopped before the room ran out";

    // The writes that follow the shortage take the margin, until it is used too: said once.
    const uint64_t margin = kinfo_number("block/room_margin");
    EXPECT_GT(margin, 4 * chunk_bytes / sector_bytes);
    const uint64_t margin_start = end + pieces_per_chunk;
    const uint64_t full = margin_start + fill(margin_start, 1, &failure, &took);
    EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
    EXPECT_LE(partition_usage(), room + margin);
    EXPECT_GT(partition_usage() + chunk_bytes / sector_bytes, room + margin) << "refused before the margin was used";
    EXPECT_EQ(count_of(log_of_run(), "past the room is used too"), 1u);

    // Full, the disk refuses new sectors at once, without another line, and takes a rewrite of
    // every sector it holds.
    EXPECT_NE(write_pieces(full + pieces_per_chunk, pieces_per_chunk, 1).find("the disk is full"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(rewrite_all(full, 5));
    EXPECT_EQ(shortages_in(log_of_run()).size(), 1u);
    EXPECT_EQ(count_of(log_of_run(), "past the room is used too"), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_pieces(false));

    // The orderly stop saves the metadata of the full disk and its partition's record; the next
    // start loads them, the partition with the sectors it maps. So does a detach and an attach.
    const uint64_t usage = partition_usage();
    const std::string exposed = "Exposing Virtual Partition dov0 of size " + std::to_string(sparse_sectors * 512) +
                                " bytes with " + std::to_string(sparse_sectors) + " sectors of 512 bytes (" +
                                std::to_string(usage) + " mapped).";
    client_.close(disk_);
    EXPECT_EQ(machine_.stop(SIGTERM, 60), 0);
    std::string stopped = log_of_run();
    EXPECT_NE(stopped.find("Writing metadata"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("Failed to reclaim"), std::string::npos);
    EXPECT_EQ(stopped.find("Unable to save metadata"), std::string::npos);
    EXPECT_EQ(stopped.find("Failed to persist"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(start("loaded"));
    EXPECT_NE(log_of_run().find("Found metadata"), std::string::npos);
    EXPECT_EQ(log_of_run().find("re-scanning"), std::string::npos);
    EXPECT_EQ(log_of_run().find("Creating compatibility"), std::string::npos) << "the partition's record was lost";
    EXPECT_NE(log_of_run().find(exposed), std::string::npos) << exposed;
    EXPECT_EQ(partition_usage(), usage);
    ASSERT_NO_FATAL_FAILURE(expect_pieces(false));
    client_.close(disk_);
    program_outcome detach = machine_.run(pavcard_program, {"detach", "dov0"});
    EXPECT_EQ(detach.status, 0) << detach.out << detach.err;
    EXPECT_EQ((detach.out + detach.err).find("not saved"), std::string::npos) << detach.out << detach.err;
    const size_t detached_at = machine_.log().size();
    program_outcome attach = machine_.run(pavcard_program, {"attach", "dov0"});
    EXPECT_EQ(attach.status, 0) << attach.out << attach.err;
    ASSERT_NO_FATAL_FAILURE(open_disk());
    EXPECT_EQ(machine_.log().find("Creating compatibility", detached_at), std::string::npos);
    EXPECT_EQ(partition_usage(), usage);

    // A trim that takes the map below the room gives room back: new sectors go on until the next
    // shortage, which is told again.
    ASSERT_EQ(trim_pieces(200, 128), "");
    const uint64_t trimmed_to = partition_usage();
    ASSERT_LT(trimmed_to, room);
    const uint64_t again = fill(full + 2 * pieces_per_chunk, 7, &failure, &took);
    EXPECT_GE((again + pieces_per_chunk) * piece_bytes / sector_bytes, room - trimmed_to);
    EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
    said = shortages_in(log_of_run());
    ASSERT_EQ(said.size(), 1u) << "the second shortage is told";
    EXPECT_EQ(said[0].room, room);
    EXPECT_LE(said[0].mapped, room);
    EXPECT_GT(said[0].mapped + chunk_bytes / sector_bytes, room);
    ASSERT_NO_FATAL_FAILURE(expect_pieces(false));
    client_.close(disk_);
    EXPECT_EQ(machine_.stop(SIGTERM, 60), 0);
}

TEST_F(SparseFullProgramTest, PowerCutsWhileFillingAndRewritingLoseNoSyncedWrite) {
    const uint64_t room = format();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(write_with_dead_data());

    // A third of the room, the last chunks not flushed, then the power goes.
    const uint64_t third = room * sector_bytes / piece_bytes / 3;
    while (written_.size() < third) {
        ASSERT_EQ(write_pieces(written_.size(), pieces_per_chunk, 1), "");
        if ((written_.size() / pieces_per_chunk) % 16 == 0 && written_.size() + 8 * pieces_per_chunk < third) {
            ASSERT_EQ(flush(), "");
        }
    }
    ASSERT_NO_FATAL_FAILURE(cut_and_restart("cut-filling"));

    // On to the first refusal, and the power goes.
    std::string failure;
    double took = 0;
    const uint64_t end = written_.size() + fill(written_.size(), 1, &failure, &took);
    EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
    ASSERT_NO_FATAL_FAILURE(cut_and_restart("cut-full"));
    // The rescanned disk counts what it maps: at its room, with its margin open to the writes
    // that follow (a file system's repair after the power came back).
    EXPECT_EQ(write_pieces(end + pieces_per_chunk, pieces_per_chunk, 1), "");

    // Half of it rewritten, the last rewrites not flushed, and the power goes.
    for (uint64_t at = 0; at < end / 2; at += pieces_per_chunk) {
        ASSERT_EQ(write_pieces(at, pieces_per_chunk, 5), "");
        if ((at / pieces_per_chunk) % 16 == 15 && at + 8 * pieces_per_chunk < end / 2) {
            ASSERT_EQ(flush(), "");
        }
    }
    ASSERT_NO_FATAL_FAILURE(cut_and_restart("cut-rewriting"));

    // What the cut kept in part takes its rewrite, and reads back whole.
    for (uint64_t at = 0; at < end; at++) {
        if (mixed_[at]) {
            ASSERT_EQ(write_pieces(at, 1, 6), "") << "piece " << at;
        }
    }
    ASSERT_EQ(flush(), "");
    ASSERT_NO_FATAL_FAILURE(expect_pieces(false));
    client_.close(disk_);
    EXPECT_EQ(machine_.stop(SIGTERM, 60), 0);
}

// Without persistent trims, a power cut brings trimmed sectors back: the rescan may map more than
// the room. The start says so, and the disk takes rewrites of what it maps (the data written
// last, the bytes of a file system's superblock at the start of a trimmed stretch) and trims;
// only new sectors are refused.
TEST_F(SparseFullProgramTest, ARescanPastTheRoomTakesRewritesAndTrims) {
    const uint64_t room = format();
    ASSERT_FALSE(HasFailure());
    const uint64_t sectors_per_piece = piece_bytes / sector_bytes;
    // Every other piece of a stretch at the start trimmed: more than the margin, spread so thinly
    // that the groomer leaves the blocks that hold them (a block of whole dead pieces it would
    // erase, and the trimmed data would not come back).
    const uint64_t trimmed = 100;
    const uint64_t most = room / sectors_per_piece - pieces_per_chunk;
    auto write_range = [&](uint64_t first, uint64_t end, uint32_t generation) {
        for (uint64_t at = first; at < end; at += pieces_per_chunk) {
            uint32_t count = (uint32_t)std::min<uint64_t>(pieces_per_chunk, end - at);
            ASSERT_EQ(write_pieces(at, count, generation), "") << "piece " << at;
        }
        ASSERT_EQ(flush(), "");
    };
    // The groomer left to groom only when the log needs room: its idle and oldest-block passes
    // would erase the trimmed data before the power cut.
    const std::pair<const char*, const char*> settings[] = {{"block/data/groomer/idle-groom-rate", "0"},
                                                            {"block/data/groomer/groom-oldest-leb-interval", "3600000"}};
    for (const auto& [node, value] : settings) {
        program_outcome o = machine_.run(kandrel_program, {"/dev/dov0", node, value});
        ASSERT_EQ(o.status, 0) << node << ": " << o.err;
    }
    ASSERT_NO_FATAL_FAILURE(write_range(0, most, 1));
    for (uint64_t i = 0; i < trimmed; i++) {
        ASSERT_EQ(trim_pieces(2 * i, 1), "");
        mixed_[2 * i] = true;  // what the rescan finds of a trimmed piece is its old data or none
    }
    ASSERT_NO_FATAL_FAILURE(write_range(most, most + trimmed, 2));
    ASSERT_NO_FATAL_FAILURE(cut_and_restart("rescanned"));

    const uint64_t mapped = partition_usage();
    ASSERT_GT(mapped, room + kinfo_number("block/room_margin")) << "the rescan brought the trims back";
    EXPECT_NE(log_of_run().find("dov0: mapped " + std::to_string(mapped) + " over a room of " + std::to_string(room) +
                                ": trim to free room"),
              std::string::npos)
        << log_of_run();

    // Rewrites: the last data written, and 4 KiB at byte 1024 of the disk (where ext4 keeps its
    // superblock) in a piece trimmed and brought back.
    ASSERT_NO_FATAL_FAILURE(write_range(most, most + 8, 3));
    std::vector<unsigned char> bytes(4096, 0x53);
    EXPECT_TRUE(client_.write(disk_, 1024, bytes.data(), (uint32_t)bytes.size())) << client_.error();
    std::vector<unsigned char> back(bytes.size());
    ASSERT_TRUE(client_.read(disk_, 1024, back.data(), (uint32_t)back.size())) << client_.error();
    EXPECT_TRUE(back == bytes);
    // New sectors are refused; a trim passes and gives its sectors back.
    EXPECT_NE(write_pieces(most + trimmed + pieces_per_chunk, pieces_per_chunk, 4).find("the disk is full"),
              std::string::npos);
    ASSERT_EQ(trim_pieces(most, pieces_per_chunk), "");
    EXPECT_EQ(partition_usage(), mapped - pieces_per_chunk * sectors_per_piece);
    client_.close(disk_);
    int status = machine_.stop(SIGTERM, 120);
    EXPECT_TRUE(status == 0 || status == 3) << status;
}
