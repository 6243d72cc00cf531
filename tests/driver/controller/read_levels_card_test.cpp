// Read levels on the card model: reads carry their block's parameter word, a block whose
// thresholds drifted fails at the level the table gives, the retry sequence finds the level it
// needs, and what the retry learned makes the next read right at once.

#include <cstring>
#include <vector>

#include "driver/controller/pad_levels.h"
#include "driver/controller/read_levels.h"
#include "driver/controller/read_recovery.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/nand_media.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/memory.h"
#include "tests/driver/pipeline/card_channel.h"

namespace {

constexpr USHORT block = 3;
constexpr ULONG die = 1;  // the bank of page 1 of a row

class ReadLevelCardTest : public CardChannelTest {
  protected:
    void SetUp() override {
        CardChannelTest::SetUp();
        channel()->issue_table = request_issue_table;
        buffer_ = (UCHAR*)kpav_dma_alloc_contig(&bus_);
        ASSERT_NE(buffer_, nullptr);
    }
    void configure() override {
        owner_.nand_controller_init = [](nand_dev* channel) {
            int rc = geometry_from_card(channel);
            // The part's family as the part set-up finds it (the ONFi family, 8-bit levels).
            if (rc == 0) {
                rc = nand_mgmt_info_find(channel, 1);
            }
            channel->iface.policy = nand_media_policy_find(5);
            channel->iface.eq_capable = 1;
            channel->iface.rl_mask = 0xFF;
            return rc != 0 ? rc : readlevel_setup(channel);
        };
        owner_.eb_pad_read_levels = readlevel_eb_levels;
        owner_.readlevel_word = pad_levels_word;
        controller_parts_.readlevel_free = readlevel_free;
        controller_parts_.read_recovery_init = read_recovery_init;
        controller_parts_.read_recovery_free = read_recovery_free;
        owner_.read_recovery_complete = read_recovery_complete;
    }
    void TearDown() override {
        UCHAR* buffer = buffer_;
        pipeline_free_then([buffer] { kpav_dma_free_contig(buffer); });
        CardChannelTest::TearDown();
    }
    void program_page() {
        const ULONG page_bytes = channel()->geometry.page_size;
        std::memset(buffer_, 0x5C, page_bytes);
        ASSERT_EQ(request_erase_sync(channel(), block, nullptr, 0), 0);
        ASSERT_EQ(request_page_program_sync(channel(), block, 1, buffer_, page_bytes, nullptr, nullptr, 1), 0);
    }
    int read_page() {
        media_address address{};
        address.eb = block;
        address.offset = channel()->geometry.page_size;  // row 0, bank 1
        std::memset(buffer_ + 65536, 0, 4096);
        return media_read_raw(channel(), &address, buffer_ + 65536, 4096, 0, nullptr, nullptr, nullptr);
    }
    // The parameter words the reads of the block's page sent to the card, in order.
    std::vector<ULONG> words_sent() {
        std::vector<ULONG> out;
        for (const auto& e : model_->entry_trace()) {
            if (e.reg == BAR_NAND + NAND_READ_LEVEL) {
                out.push_back(e.value);
            }
        }
        return out;
    }

    UCHAR* buffer_ = nullptr;
    ULONG64 bus_ = 0;
};

TEST_F(ReadLevelCardTest, AReadAtTheWrongLevelFailsAndTheRetriesRecoverIt) {
    program_page();
    // At the level the table gives (-2) the page reads; every read says so.
    ASSERT_EQ(read_page(), 0);
    EXPECT_EQ(buffer_[65536], 0x5C);
    ASSERT_FALSE(words_sent().empty());
    EXPECT_EQ(words_sent().back(), 0xFEFEFEFEu);

    // The block's bank drifted to -28: the table's level is far off, the read fails without
    // recovery.
    model_->inject("read_level_drift", "eb=3 bank=1 level=-28 window=2");
    owner_.read_recovery_complete = owner_request_finished;
    EXPECT_EQ(read_page(), PAV_UNCORRECTABLE);
    owner_.read_recovery_complete = read_recovery_complete;

    // Recovery reads again at the retries: the table level, plus the retry offset, then the
    // steps around the range's middle until -28.
    size_t before = words_sent().size();
    ASSERT_EQ(read_page(), 0);
    EXPECT_EQ(buffer_[65536], 0x5C);
    std::vector<ULONG> words = words_sent();
    EXPECT_EQ(std::vector<ULONG>(words.begin() + (long)before, words.end()),
              (std::vector<ULONG>{0xFEFEFEFE, 0xFEFEFEFE, 0xEFEFEFEF, 0xF0F0F0F0, 0xF6F6F6F6, 0xEAEAEAEA, 0xFCFCFCFC,
                                  0xE4E4E4E4}));
    EXPECT_EQ(channel()->recovery->counters.retry_successes[6], 1);

    // What the retry learned: the next read is right at once.
    before = words_sent().size();
    ASSERT_EQ(read_page(), 0);
    ASSERT_EQ(words_sent().size(), before + 1);
    EXPECT_EQ(words_sent().back(), 0xE4E4E4E4u);
    EXPECT_EQ(channel()->recovery->counters.started, 1);
}

TEST_F(ReadLevelCardTest, ADriftBeyondTheRetryRangeFailsOnceTheSequenceEnds) {
    program_page();
    model_->inject("read_level_drift", "eb=3 bank=1 level=40 window=2");
    EXPECT_EQ(read_page(), PAV_UNCORRECTABLE);
    // The read, then the table level, its offset and nine steps.
    EXPECT_EQ(words_sent().size(), 1u + 11u);
    EXPECT_EQ(channel()->recovery->counters.retries_exhausted, 1);
    // Nothing was learned: the block reads at the table's level again.
    model_->clear("read_level_drift");
    ASSERT_EQ(read_page(), 0);
    EXPECT_EQ(words_sent().back(), 0xFEFEFEFEu);
}

}  // namespace
