// Saved metadata the test damages on the card's media after a clean stop: the load finds each
// kind of damage, says so, takes nothing of it and rescans the log; every sector reads back. The
// older metadata version the load does not read is rebuilt the same way.
#include "driver/store/map/lrbtree.h"
#include "tests/driver/store/recovery/rescan_fixture.h"

namespace {

enum damage_kind {
    DAMAGE_SUMMARY,        // a validity summary record's magic
    DAMAGE_NODE,           // a forward-map root node's type: not a node, the tree short of it
    DAMAGE_VERSION,        // the metadata header's version: an unknown one
    DAMAGE_OLDER_VERSION,  // the same: the version before this one
    DAMAGE_END_SEQUENCE,   // the end record's sequence of the metadata's first LEB
    DAMAGE_PACKET_ORDER,   // a block's second packet names the third's address: a torn or mixed block
};

struct damage_case {
    const char* name;
    damage_kind kind;
    const char* message;
};

class MetadataDamageTest : public RescanTest, public ::testing::WithParamInterface<damage_case> {
  protected:
    // The metadata block packets of a key (the first packet of each page written).
    std::vector<spot> block_packets(const std::function<bool(ULONG64 key)>& match) {
        return find_entries([&](const spot& s) {
            return s.opcode == LOG_OP_MD_BLOCK && (s.address & 7) == 0 && match((s.address >> 3) | (7ull << 53));
        });
    }
    // Where a packet's data begins.
    ULONG64 data_of(const spot& s) { return s.byte + packet() - log_.sector_size; }
};

TEST_P(MetadataDamageTest, IsFoundAndTheLogRescanned) {
    const damage_case& c = GetParam();
    use_bitmap();
    data_.persistent_trim = 1;
    for (UCHAR round = 1; round <= 2; round++) {
        for (ULONG64 i = 0; i < 8; i++) put(i * 3000 + round * 7, 400 + i * 10, (UCHAR)(round * 20 + i));
        trim(round * 2000, 100);
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(save(), 0);

    switch (c.kind) {
        case DAMAGE_SUMMARY: {
            std::vector<spot> found = block_packets([](ULONG64 key) { return key == VBM_SUMMARY_BASE_KEY; });
            ASSERT_FALSE(found.empty());
            poke(found.back().leb, data_of(found.back()), 0x00);  // LEB 0's record: its magic's first byte
            break;
        }
        case DAMAGE_NODE: {
            std::vector<spot> roots = block_packets([](ULONG64 key) {
                return key >= LRB_FIRST_NODE_ID && key <= LRB_LAST_NODE_ID;
            });
            std::erase_if(roots, [&](const spot& s) { return (peek(s.leb, data_of(s) + 2) & 0x10) == 0; });
            ASSERT_FALSE(roots.empty());
            poke(roots.back().leb, data_of(roots.back()), 0x07);
            break;
        }
        case DAMAGE_VERSION:
        case DAMAGE_OLDER_VERSION: {
            std::vector<spot> headers = find_entries([](const spot& s) { return s.opcode == LOG_OP_MD_HEADER; });
            ASSERT_EQ(headers.size(), 1u);
            ASSERT_EQ(peek(headers[0].leb, headers[0].byte + 12), 0x06);
            poke(headers[0].leb, headers[0].byte + 12, c.kind == DAMAGE_VERSION ? 0x07 : 0x05);
            if (c.kind == DAMAGE_VERSION) poke(headers[0].leb, headers[0].byte + 13, 0x0A);
            break;
        }
        case DAMAGE_PACKET_ORDER: {
            std::vector<spot> seconds = find_entries([](const spot& s) {
                return s.opcode == LOG_OP_MD_BLOCK && (s.address & 7) == 1;
            });
            ASSERT_FALSE(seconds.empty());
            // The header's low address byte: 8k + 1 becomes 8k + 2.
            poke(seconds.back().leb, seconds.back().byte + 4, peek(seconds.back().leb, seconds.back().byte + 4) ^ 0x03);
            break;
        }
        case DAMAGE_END_SEQUENCE: {
            std::vector<spot> ends = find_entries([](const spot& s) { return s.opcode == LOG_OP_MD_END; });
            ASSERT_EQ(ends.size(), 1u);
            poke(ends[0].leb, ends[0].byte + 16, peek(ends[0].leb, ends[0].byte + 16) ^ 0x40);
            break;
        }
    }
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(restart(), 0);
    data_.persistent_trim = 1;
    EXPECT_TRUE(seen(c.message)) << c.message;
    EXPECT_EQ(load_.rescanned, 1);
    EXPECT_EQ(load_.attach_flags & MD_ATTACH_CLEAN, 0u);
    EXPECT_TRUE(logged("dov0: *** unclean shutdown detected, re-scanning log. ***\n"));
    expect_all();

    // What the rescan rebuilt saves and loads cleanly again.
    put(100, 50, 99);
    ASSERT_EQ(save(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(load_.rescanned, 0);
    expect_all();
}

const damage_case damage_cases[] = {
    {"Summary", DAMAGE_SUMMARY, "dov0: LEB summary 0 is damaged, not used."},
    {"ForwardMapNode", DAMAGE_NODE, "dov0: forward map does not match its header block"},
    {"MetadataHeader", DAMAGE_VERSION, "dov0: Unable to use metadata version a07, f06. Rebuilding."},
    {"OlderVersion", DAMAGE_OLDER_VERSION, "dov0: Unable to use metadata version f05, f06. Rebuilding."},
    {"EndRecord", DAMAGE_END_SEQUENCE, "dov0: scanning log for metadata checkpoint starting at"},
    {"PacketOutOfOrder", DAMAGE_PACKET_ORDER, "dov0: scanning log for metadata checkpoint starting at"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, MetadataDamageTest, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case>& info) { return std::string(info.param.name); });

}  // namespace
