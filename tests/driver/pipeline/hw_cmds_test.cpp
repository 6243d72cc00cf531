// The command ring's encoders and credit arithmetic, on a ring in host memory (no card).

#include <cstring>
#include <vector>

#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/memory.h"
#include "tests/driver/pipeline/ring_entries.h"
#include "tests/support/kernel_fixture.h"

namespace {

using entry = ring_entry;

// Adds BAR_NAND to a NAND register offset, so each expected entry is written with the same offset
// the encoders use, e.g. nand(76) for port A's transfer word.
constexpr ULONG nand(ULONG n) {
    return BAR_NAND + n;
}

// Each test gets a fresh nand_dev whose ring hw_cmds_alloc sets up, and TearDown frees it before
// deleting the device.
class HwCmdsTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        channel_ = new nand_dev{};
        ASSERT_EQ(hw_cmds_alloc(channel_), 0);
    }
    void TearDown() override {
        hw_cmds_free(channel_);
        delete channel_;
        KernelTest::TearDown();
    }
    // The entries appended since the last call.
    std::vector<entry> taken() { return ring_entries_since(channel_, &seen_); }
    nand_dev* channel_ = nullptr;
    // Cursor that ring_entries_since advances, so each taken() returns only the entries appended
    // since the previous call.
    ULONG seen_ = 0;
};

TEST_F(HwCmdsTest, TransferCommandsFollowThePageRule) {
    struct transfer_case {
        const char* name;
        ULONG bytes;
        ULONG unit;
        ULONG kind;
        std::vector<ULONG> words;
    };
    // A page is 4096 bytes, which is 512 eight-byte units: 10000 bytes are 2 whole pages (8192)
    // and then 1808 bytes, or 226 units in one more word; 1000 bytes are 125 units. An explicit
    // unit of 528 gives 66 units, and a fill always counts in 8-byte units.
    const transfer_case cases[] = {
        {"pages and a remainder", 10000, 0, XFER_DATA, {hw_transfer_word(512, 2, 0), hw_transfer_word(226, 1, 0)}},
        {"whole pages", 8192, 0, XFER_DATA, {hw_transfer_word(512, 2, 0)}},
        {"less than a page", 1000, 0, XFER_DATA, {hw_transfer_word(125, 1, 0)}},
        {"explicit unit", 528 * 3, 528, XFER_PACKETS, {hw_transfer_word(66, 3, 2)}},
        {"fill ignores the unit", 8192, 528, XFER_FILL, {hw_transfer_word(512, 2, 1)}},
    };
    const ULONG bank_word = 1u << 24 | 7u << 2 | 2;
    for (const transfer_case& c : cases) {
        // Port A sends each transfer word to nand(76) followed by the bank word at nand(80), so
        // expected holds one pair per word.
        hw_transfer_a(channel_, c.bytes, c.unit, c.kind, bank_word);
        std::vector<entry> expected;
        for (ULONG w : c.words) {
            expected.push_back({nand(76), w});
            expected.push_back({nand(80), bank_word});
        }
        EXPECT_EQ(taken(), expected) << c.name;
        // The last command is the one an interrupt request would go on.
        EXPECT_EQ(channel_->ring.entries[channel_->ring.transfer_irq_index].reg, nand(76)) << c.name;
        // The producer sits two entries past the last transfer word because its bank word follows
        // it; masking with HW_CMDS_MASK keeps the check right across a wrap.
        EXPECT_EQ((channel_->ring.transfer_irq_index + 2) & HW_CMDS_MASK, (ULONG)channel_->ring_producer) << c.name;

        // Port B sends only the transfer word, to nand(484), with no bank word after it.
        hw_transfer_b(channel_, c.bytes, c.unit, c.kind);
        expected.clear();
        for (ULONG w : c.words) {
            expected.push_back({nand(484), w});
        }
        EXPECT_EQ(taken(), expected) << c.name;
    }
    // Shows the packing as the test checks it: 0x10000000 | unit count << 18 | page count << 3 |
    // kind, here with the largest page count, 32767.
    EXPECT_EQ(hw_transfer_word(512, 32767, 3), 0x10000000u | 512u << 18 | 32767u << 3 | 3u);
}

TEST_F(HwCmdsTest, AFillIsCutIntoPiecesOfAtMost32767Pages) {
    // 0x10000000 bytes: each piece is 32767 pages of 4096 plus 4088 bytes, 134217720 bytes in all.
    // Two pieces leave 16 bytes, sent as 2 units.
    hw_page_run_a(channel_, 0x10000000, 2);
    const ULONG piece_pages = hw_transfer_word(512, 32767, XFER_FILL);
    const ULONG piece_rest = hw_transfer_word(4088 / 8, 1, XFER_FILL);
    std::vector<entry> expected = {
        {nand(76), piece_pages}, {nand(80), 2}, {nand(76), piece_rest}, {nand(80), 2},
        {nand(76), piece_pages}, {nand(80), 2}, {nand(76), piece_rest}, {nand(80), 2},
        {nand(76), hw_transfer_word(2, 1, XFER_FILL)}, {nand(80), 2},
    };
    EXPECT_EQ(taken(), expected);
}

TEST_F(HwCmdsTest, AddressesDescriptorsAndRegisterItems) {
    // The low address word goes to nand(84). Bits 32 to 47 go to the upper half of nand(88), bits
    // 48 to 55 to its second byte, and the given 144 to its low byte.
    hw_media_address_a(channel_, 0x00ABCDEF12345678ull, 144);
    hw_media_address_b(channel_, 0x0001000200000003ull, 160);
    EXPECT_EQ(taken(), (std::vector<entry>{{nand(84), 0x12345678},
                                           {nand(88), 0xCDEFu << 16 | 0xABu << 8 | 144},
                                           {nand(488), 3},
                                           {nand(492), 0x0002u << 16 | 0x01u << 8 | 160}}));

    // A port B data run whose low address word would pass 2^32 becomes two runs.
    hw_split_data_run_b(channel_, 0x00050000FFFFFFF0ull, 144, 32, 528);
    EXPECT_EQ(taken(), (std::vector<entry>{{nand(488), 0xFFFFFFF0},
                                           {nand(492), 0x05u << 8 | 144},
                                           {nand(484), hw_transfer_word(66, 16, 2)},
                                           {nand(488), 0},
                                           {nand(492), 1u << 16 | 0x05u << 8 | 144},
                                           {nand(484), hw_transfer_word(66, 16, 2)}}));
    // 0xFFFFFFE0 + 32 lands exactly on 2^32, so the run does not pass the boundary and is not
    // split.
    hw_split_data_run_b(channel_, 0xFFFFFFE0ull, 144, 32, 528);
    EXPECT_EQ(taken().size(), 3u);  // ends right at the boundary: one run

    channel_->ring.bank_select = 1;
    hw_dma_descriptor_a(channel_, 4096, 0x123456789A0ull, 0x1000006);
    ULONG first_b = hw_dma_descriptor_b(channel_, 512, 0x2000);
    EXPECT_EQ(channel_->ring.entries[first_b].reg, nand(496));
    // Port A's descriptor goes to registers outside the NAND window: the word, the length, then
    // the address's low and high halves (0x456789A0 and 0x123).
    EXPECT_EQ(taken(), (std::vector<entry>{{0x01C, 0x1000006},
                                           {0x018, 4096},
                                           {0x020, 0x456789A0},
                                           {0x024, 0x123},
                                           {nand(496), 512},
                                           {nand(500), 0x2000},
                                           {nand(504), 0}}));

    // An item with a third field of 1 sends its value one byte at a time to the same register, low
    // byte first; an item with 0 sends the whole word once.
    const hw_reg_item items[] = {{0x11223344, nand(156), 1}, {0xFFFFFFFF, nand(396), 0}};
    hw_register_items(channel_, items, 2);
    EXPECT_EQ(taken(), (std::vector<entry>{{nand(156), 0x44},
                                           {nand(156), 0x33},
                                           {nand(156), 0x22},
                                           {nand(156), 0x11},
                                           {nand(396), 0xFFFFFFFF}}));
}

// A packet larger than a transfer word's unit (1023 words) goes as a packet unit of its header
// alone and its payload as plain data, a media address each; smaller ones go as one run.
TEST_F(HwCmdsTest, PacketsLargerThanATransferUnitGoHeaderThenPayload) {
    // 8200 bytes do not fit one word's 1023 units, so each packet is an 8-byte header unit and
    // 8192 payload bytes. The second packet's address is one higher, 0x11.
    hw_packet_run_a(channel_, 0x700000010ull, 160, 2, 8200, 6);
    EXPECT_EQ(taken(), (std::vector<entry>{{nand(84), 0x10},
                                           {nand(88), 0x7u << 16 | 160},
                                           {nand(76), hw_transfer_word(1, 1, XFER_PACKETS)},
                                           {nand(80), 6},
                                           {nand(76), hw_transfer_word(512, 2, XFER_DATA)},
                                           {nand(80), 6},
                                           {nand(84), 0x11},
                                           {nand(88), 0x7u << 16 | 160},
                                           {nand(76), hw_transfer_word(1, 1, XFER_PACKETS)},
                                           {nand(80), 6},
                                           {nand(76), hw_transfer_word(512, 2, XFER_DATA)},
                                           {nand(80), 6}}));
    // Exactly XFER_UNIT_MAX_BYTES still fits in one packet word: 1023 units, three packets.
    hw_packet_run_a(channel_, 0x20, 144, 3, XFER_UNIT_MAX_BYTES, 6);
    EXPECT_EQ(taken(), (std::vector<entry>{{nand(84), 0x20},
                                           {nand(88), 144},
                                           {nand(76), hw_transfer_word(1023, 3, XFER_PACKETS)},
                                           {nand(80), 6}}));
    // 8192 bytes go as an 8-byte header, one full page of 4096, then 4088 bytes.
    hw_data_run_b(channel_, 0x30, 144, 1, 8192);
    EXPECT_EQ(taken(), (std::vector<entry>{{nand(488), 0x30},
                                           {nand(492), 144},
                                           {nand(484), hw_transfer_word(1, 1, XFER_PACKETS)},
                                           {nand(484), hw_transfer_word(512, 1, XFER_DATA)},
                                           {nand(484), hw_transfer_word(4088 / 8, 1, XFER_DATA)}}));
}

TEST_F(HwCmdsTest, CreditsComeFromTheCreditWordUnlessItReadsAllOnes) {
    WriteNoFence(&channel_->ring_producer, 0x10);
    // With the producer at 0x10, the field from bit 13 (0x10) plus the producer gives 0x20 entries
    // in use out of 0x20000. The low field (5) is taken from 512 doorbells.
    hw_cmds_apply_credit_word(channel_, 0x00020005);
    EXPECT_EQ(channel_->free_entries, 0x1FFE0u);
    EXPECT_EQ(channel_->free_doorbells, 507u);
    // A word that reads all ones leaves both counts unchanged.
    hw_cmds_apply_credit_word(channel_, 0xFFFFFFFF);
    EXPECT_EQ(channel_->free_entries, 0x1FFE0u);
    EXPECT_EQ(channel_->free_doorbells, 507u);
    // Everything fetched: the whole ring is free.
    hw_cmds_apply_credit_word(channel_, ((0x20000 - 0x10) & 0x1FFFF) << 13);
    EXPECT_EQ(channel_->free_entries, 0x20000u);
    EXPECT_EQ(channel_->free_doorbells, 512u);

    // Appends lower the free entries of the ring's credit owner and wrap at the ring's end.
    WriteNoFence(&channel_->ring_producer, (LONG)HW_CMDS_MASK);
    channel_->ring.posted = HW_CMDS_MASK;
    hw_cmds_append(channel_, 1, nand(4116));
    hw_cmds_append(channel_, 2, nand(4116));
    EXPECT_EQ((ULONG)channel_->ring_producer, 1u);
    EXPECT_EQ(channel_->free_entries, 0x20000u - 2);
    EXPECT_EQ(hw_cmds_unposted(channel_), 2u);
}

}  // namespace
