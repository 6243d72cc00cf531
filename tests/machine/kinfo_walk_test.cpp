// Every node of the driver's and of an attached card's kinfo trees, reached as kandrel reaches
// them: through the card's control device, each tree listed and every node in it read, and every
// writable node written with values in its range, out of it and no number at all; the stand-in
// checks every routine's IRQL on the way (a show that prints under a spin lock stops the
// machine). The walk takes the nodes from the listings, so a node added later is read too; a
// writable node must have its row in the table of ranges below.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/volume/attach.h"
#include "driver/block/bdev.h"
#include "driver/block/devstats.h"
#include "driver/platform/kassert.h"
#include "sim/disk/disk_class.h"
#include "sim/kernel/control.h"
#include "sim/machine/machine.h"
#include "sim/win32/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/disk_on_machine.h"
#include "tools/kandrel/kandrel.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// A writable node and the values it takes: least..most. `suffix` ends the node's path.
struct writable {
    std::string suffix;
    uint64_t least;
    uint64_t most;
    uint64_t widest;  // the largest number the node's type carries
};

class KinfoWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::machine::Machine>();
        ASSERT_EQ(machine_->load_drivers(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(disk_.start(*machine_));
        // Data on the disk: the log's figures then count valid packets in the LEB still filling.
        std::unique_ptr<sim::disk::Disk> d;
        ASSERT_EQ(machine_->open_disk("dov0", &d), STATUS_SUCCESS);
        std::vector<UCHAR> data(1 << 20, 0x5A);
        ASSERT_EQ(d->write(0, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        ASSERT_EQ(d->write(4096, data.data(), 1 << 16), STATUS_SUCCESS);
        d.reset();
        sim::win32::use_machine(machine_.get());
        bad_asserts_ = ReadNoFence(&kpav_assert_bad);
    }
    void TearDown() override {
        sim::win32::use_machine(nullptr);
        if (dead_) {
            (void)machine_.release();  // its threads wait on locks the stop left held
            return;
        }
        if (machine_ != nullptr) {
            machine_->stop();
            machine_.reset();
        }
        EXPECT_EQ(sim::kernel::pool_leak_report(), "");
    }

    // kandrel in this process. A bug check of the machine comes back as status -1 with its
    // report; the machine is dead from then on and is not stopped (its locks stay held).
    program_outcome kandrel(std::vector<std::string> args) {
        if (dead_) {
            return {-1, "", "the machine stopped"};
        }
        try {
            return run_captured(kandrel_main, "kandrel", std::move(args));
        } catch (const sim::kernel::bug_check& stop) {
            dead_ = true;
            std::string report = stop.what();
            ADD_FAILURE() << "bug check 0x" << std::hex << stop.code << std::dec << " (line " << stop.parameters[2]
                          << "): " << report.substr(0, report.find('\n'));
            return {-1, "", report.substr(0, report.find('\n'))};
        }
    }

    // The writable nodes of the trees and their ranges.
    std::vector<writable> table() {
        const pav_log& log = disk_.log_of_store();
        uint64_t log_packets = (uint64_t)log.packets_per_leb * log.leb_count;
        uint64_t per_usec = disk_.card()->attached->device->stats->ticks_per_usec;
        const uint64_t u32 = UINT32_MAX;
        const uint64_t u64 = UINT64_MAX;
        std::vector<writable> rows = {
            {"groomer/low-water-delta", log.packets_per_leb, log_packets, u64},
            {"groomer/high-water-delta", log.packets_per_leb, log_packets, u64},
            {"groomer/consider-idle-rate", 0, 10240, u32},
            {"groomer/idle-groom-rate", 0, 10240, u32},
            {"groomer/groom-oldest-leb-interval", 100, 24 * 3600 * 1000, u32},
            {"groomer/groom-oldest-leb-count", 0, 1, u32},
            {"groomer/max-vbm-ranges", 1, 100, u32},
            {"devstats/enabled", 0, 1, u32},
        };
        for (const char* type : {"read", "write", "dcard", "other"}) {
            rows.push_back({std::string("devstats/") + type + "_high_duration_threshold", 0, u64 / per_usec, u64});
        }
        return rows;
    }

    // The node's value as kandrel prints it.
    std::string value_of(const std::vector<std::string>& tree, const std::string& node) {
        std::vector<std::string> args = tree;
        args.insert(args.end(), {"/dev/dov0", node});
        program_outcome o = kandrel(args);
        EXPECT_EQ(o.status, 0) << node << ": " << o.err;
        return o.out;
    }
    program_outcome set(const std::vector<std::string>& tree, const std::string& node, const std::string& value) {
        std::vector<std::string> args = tree;
        args.insert(args.end(), {"/dev/dov0", node, value});
        return kandrel(args);
    }

    // Writes the node's least and most values (read back as written), one below and one above
    // (refused, the value kept), a text that is no number (refused), and its first value back.
    void write_node(const std::vector<std::string>& tree, const std::string& node, const writable& w) {
        SCOPED_TRACE(node);
        const std::string before = value_of(tree, node);
        for (uint64_t v : {w.least, w.most}) {
            program_outcome o = set(tree, node, std::to_string(v));
            EXPECT_EQ(o.status, 0) << v << ": " << o.err;
            EXPECT_EQ(o.out, std::to_string(v) + "\n");
            EXPECT_EQ(value_of(tree, node), std::to_string(v) + "\n");
        }
        std::vector<uint64_t> outside;
        if (w.least > 0) outside.push_back(w.least - 1);
        if (w.most < w.widest) outside.push_back(w.most + 1);
        outside.push_back(w.widest);
        for (uint64_t v : outside) {
            if (v >= w.least && v <= w.most) continue;
            program_outcome o = set(tree, node, std::to_string(v));
            EXPECT_EQ(o.status, 1) << v << " is out of range";
            EXPECT_EQ(o.err, "Error: the kinfo query failed with error code 22\n") << v;
            EXPECT_EQ(value_of(tree, node), std::to_string(w.most) + "\n") << "kept after " << v;
        }
        program_outcome text = set(tree, node, "abc");
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, "Error: the value \"abc\" is not a number\n");
        program_outcome back = set(tree, node, before.substr(0, before.size() - 1));
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(value_of(tree, node), before);
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    DiskOnMachine disk_;
    LONG bad_asserts_ = 0;
    bool dead_ = false;
};

}  // namespace

TEST_F(KinfoWalkTest, EveryNodeReadsAndEveryWritableNodeKeepsItsRange) {
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<writable> rows = table();
    std::map<std::string, int> written;  // table row -> nodes written through it
    const struct {
        const char* what;
        std::vector<std::string> flags;
    } trees[] = {{"the driver's tree", {"-d"}}, {"the card's tree", {}}};
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.what);
        std::vector<std::string> args = tree.flags;
        args.push_back("/dev/dov0");
        program_outcome listing = kandrel(args);
        ASSERT_EQ(listing.status, 0) << listing.err;
        std::vector<std::string> nodes = lines_of(listing.out);
        ASSERT_GT(nodes.size(), 20u) << listing.out;
        for (const std::string& node : nodes) {
            SCOPED_TRACE(node);
            std::vector<std::string> verbose = {"-V"};
            verbose.insert(verbose.end(), args.begin(), args.end());
            verbose.push_back(node);
            program_outcome read = kandrel(verbose);
            ASSERT_FALSE(dead_);
            // irq_mapping shows nothing and refuses (2) on a card with interrupt messages and
            // two completion rings, as this one has.
            const std::string refusing = "velkor/irq_mapping";
            if (node.size() >= refusing.size() && node.compare(node.size() - refusing.size(), refusing.size(), refusing) == 0) {
                EXPECT_EQ(read.status, 3);
                EXPECT_EQ(read.err.rfind("Error: the kinfo query failed with error code 2\n", 0), 0u) << read.err;
                continue;
            }
            ASSERT_EQ(read.status, 0) << read.err;
            EXPECT_EQ(read.err, "");
            EXPECT_EQ(sim::kernel::last_bug_check_code(), 0u);
            std::vector<std::string> text = lines_of(read.out);
            ASSERT_GE(text.size(), 3u) << read.out;
            ASSERT_EQ(text[0].rfind(node + " R", 0), 0u) << text[0];
            // No figure is an unsigned wrap of a negative one, nor a sentinel printed as a number
            // (a none shows as "none"), nor a unit the node does not know (but a fan, which has
            // no descriptor, whose units are "unknown").
            for (size_t i = 3; i < text.size(); i++) {
                std::istringstream words(text[i]);
                for (std::string w; words >> w;) {
                    if (w.size() >= 19 && w.find_first_not_of("0123456789") == std::string::npos) {
                        ADD_FAILURE() << "a wrapped figure: " << text[i];
                    }
                    bool fan = text[i].find(" fan") != std::string::npos;
                    if (w == "-1" || w == "65535" || w == "4294967295" || (w == "unknown" && !fan)) {
                        ADD_FAILURE() << "a sentinel or unknown shown as a figure: " << text[i];
                    }
                }
            }
            if (text[0].find(" RW ") == std::string::npos) {
                continue;
            }
            // sim_int is a trigger, not a setting: any write polls the rings and it reads 0.
            if (node.size() >= 14 && node.compare(node.size() - 14, 14, "velkor/sim_int") == 0) {
                program_outcome poke = set(tree.flags, node, "1");
                EXPECT_EQ(poke.status, 0) << poke.err;
                EXPECT_EQ(value_of(tree.flags, node), "0\n");
                continue;
            }
            const writable* row = nullptr;
            for (const writable& w : rows) {
                if (node.size() >= w.suffix.size() && node.compare(node.size() - w.suffix.size(), w.suffix.size(), w.suffix) == 0) {
                    row = &w;
                }
            }
            if (row == nullptr) {
                ADD_FAILURE() << "a writable node without a range in the table: " << node;
                continue;
            }
            written[row->suffix]++;
            write_node(tree.flags, node, *row);
        }
    }
    for (const writable& w : rows) {
        EXPECT_GE(written[w.suffix], 2) << w.suffix << " was not found in both trees";
    }
    EXPECT_EQ(ReadNoFence(&kpav_assert_bad), bad_asserts_) << "a routine ran at an IRQL it does not allow";
    EXPECT_EQ(sim::kernel::last_bug_check_code(), 0u);
}
