// The card's "block" kinfo tree of an attached store, read back after known work: the data
// device's request statistics and their interval view, its discard counters, the data log's
// figures and the card's name; the tree goes with the detach.
#include <sstream>
#include <string>
#include <vector>

#include "driver/platform/kinfo.h"
#include "tests/driver/platform/kinfo_query.h"
#include "tests/driver/volume/attach_fixture.h"

namespace {

class BlockStatsTest : public AttachCardTest {
  protected:
    // Four processors run of eight possible: the per-processor lines show the four.
    sim::kernel::machine_config machine() const override {
        sim::kernel::machine_config m;
        m.max_processors = 8;
        m.active_processors = 4;
        return m;
    }
    void SetUp() override {
        AttachCardTest::SetUp();
        if (HasFatalFailure()) return;
        // No grooming moves valid packets between two reads of the log's figures.
        saved_groomer_ = disable_groomer;
        disable_groomer = 1;
        ASSERT_EQ(pav_driver_kinfo_init(), 0);
        ASSERT_EQ(kinfo_create_dir(nullptr, "dov0", &card_dir_), 0);
        channel()->kinfo_dir = card_dir_;
        ASSERT_EQ(format(request()), 0);
        ASSERT_EQ(attach(), 0);
    }
    void TearDown() override {
        stop_card();
        if (channel() != nullptr) channel()->kinfo_dir = nullptr;
        pav_driver_kinfo_exit();
        disable_groomer = saved_groomer_;
        AttachCardTest::TearDown();
    }

    int query(const std::string& name, std::string* text) {
        kinfo_query q = make_query(name, 0, 0, 0);
        int rc = kinfo_user_access(nullptr, &q, nullptr);
        if (rc != 0) return rc;
        std::string data(q.size, '\xAA');
        q = make_query(name, (ULONG)data.size(), KINFO_TEXT, KINFO_READ);
        rc = kinfo_user_access(nullptr, &q, data.data());
        data.resize(q.size);
        *text = data;
        return rc;
    }
    std::string text(const std::string& name) {
        std::string t;
        EXPECT_EQ(query("dov0.block." + name, &t), 0) << name;
        return t;
    }
    ULONG64 number(const std::string& name, ULONG type) {
        kinfo_query q = make_query("dov0.block." + name, type == KINFO_UINT64 ? 8 : 4, type, KINFO_READ);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0) << name;
        return type == KINFO_UINT64 ? q.value.uint64 : q.value.uint32;
    }
    static std::vector<ULONG64> numbers(const std::string& line) {
        std::istringstream in(line);
        std::vector<ULONG64> values;
        ULONG64 v;
        while (in >> v) values.push_back(v);
        return values;
    }
    static std::vector<std::string> lines(const std::string& t) {
        std::vector<std::string> out;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string device_path() { return "bdev." + std::string(device()->name) + "."; }

    kinfo_node* card_dir_ = nullptr;
    LONG saved_groomer_ = 0;
};

TEST_F(BlockStatsTest, RequestStatisticsCountTheDevicesWorkPerActiveProcessor) {
    std::string path = device_path();
    std::vector<ULONG64> before = numbers(lines(text(path + "request_stats"))[0]);
    ASSERT_EQ(before.size(), 8u);
    text(path + "interval_request_stats");  // the baseline from here

    write_pattern(0, 640, 1);  // ten bios of 64 sectors
    ASSERT_FALSE(HasFatalFailure());
    expect_pattern(0, 512, 1);  // two bios of 256
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::string> all = lines(text(path + "request_stats"));
    ASSERT_EQ(all.size(), 3u);
    std::vector<ULONG64> now = numbers(all[0]);
    ASSERT_EQ(now.size(), 8u);
    EXPECT_EQ(now[0] - before[0], 2u) << "reads completed";
    EXPECT_EQ(now[1], 0u) << "reads in flight";
    EXPECT_EQ(now[2] - before[2], 512u * 512) << "bytes read";
    EXPECT_EQ(now[4] - before[4], 10u) << "writes completed";
    EXPECT_EQ(now[5], 0u) << "writes in flight";
    EXPECT_EQ(now[6] - before[6], 640u * 512) << "bytes written";
    EXPECT_EQ(now[3] + now[7], 0u);
    ASSERT_EQ(all[1].rfind("per_cpu_reads:", 0), 0u);
    ASSERT_EQ(all[2].rfind("per_cpu_writes:", 0), 0u);
    std::vector<ULONG64> reads = numbers(all[1].substr(14));
    std::vector<ULONG64> writes = numbers(all[2].substr(15));
    ASSERT_EQ(reads.size(), 4u) << all[1];
    ASSERT_EQ(writes.size(), 4u) << all[2];
    EXPECT_EQ(reads[0] + reads[1] + reads[2] + reads[3], now[0]);
    EXPECT_EQ(writes[0] + writes[1] + writes[2] + writes[3], now[4]);

    // The interval view: the changes since its last read, then nothing.
    std::vector<std::string> interval = lines(text(path + "interval_request_stats"));
    ASSERT_EQ(interval.size(), 3u);
    std::vector<ULONG64> change = numbers(interval[0]);
    ASSERT_EQ(change.size(), 8u);
    EXPECT_EQ(change[0], 2u);
    EXPECT_EQ(change[2], 512u * 512);
    EXPECT_EQ(change[4], 10u);
    EXPECT_EQ(change[6], 640u * 512);
    EXPECT_EQ(interval[2].rfind("per_cpu_writes: ", 0), 0u);
    EXPECT_EQ(text(path + "interval_request_stats"),
              "0 0 0 0   0 0 0 0\nper_cpu_reads: 0 0 0 0\nper_cpu_writes:  0 0 0 0\n");
}

TEST_F(BlockStatsTest, DiscardCountersTheLogsFiguresAndTheCardsName) {
    std::string path = device_path();
    ULONG64 discards = number(path + "discard.count", KINFO_UINT64);
    ULONG64 sectors = number(path + "discard.sectors", KINFO_UINT64);
    ASSERT_EQ(io(BIO_DISCARD, 100, 50, nullptr), 0);
    EXPECT_EQ(number(path + "discard.count", KINFO_UINT64) - discards, 1u);
    EXPECT_EQ(number(path + "discard.sectors", KINFO_UINT64) - sectors, 50u);
    EXPECT_EQ(number(path + "discard.enable", KINFO_UINT32), 1u);

    write_pattern(0, 2000, 1);
    ASSERT_FALSE(HasFatalFailure());
    ULONG64 used = std::stoull(text("data.used_lebs"));
    ULONG64 free = std::stoull(text("data.free_lebs"));
    EXPECT_GT(used, 0u);
    EXPECT_EQ(std::stoull(text("data.total_lebs")), used + free);
    ULONG packet = blk()->log.geometry.packet_size;
    EXPECT_EQ(text("data.stats_static"), std::to_string(packet) + " 512 " + std::to_string(packet - 512) + "\n");
    EXPECT_EQ(text("data_device"), "dov0\n");

    // The log's figures: the valid packets hold at least the sectors written; a second read
    // finds every peak raised to its count.
    std::vector<std::string> stats = lines(text("data.stats"));
    ASSERT_EQ(stats.size(), 2u);
    ASSERT_EQ(stats[0].rfind("0.1 ", 0), 0u);
    std::vector<ULONG64> figures = numbers(stats[0].substr(4));
    ASSERT_EQ(figures.size(), 8u);
    EXPECT_GE(figures[6], 2000u) << "valid packets";
    EXPECT_EQ(figures[0] + figures[1], blk()->log.leb_count * ebinfo_table(channel())->geometry.eb_bytes / packet) << "free + used = total";
    EXPECT_EQ(stats[1].rfind("Groom EB none state ", 0), 0u) << stats[1] << ": no block is groomed";
    std::vector<ULONG64> again = numbers(lines(text("data.stats"))[0].substr(4));
    ASSERT_EQ(again.size(), 8u);
    EXPECT_EQ(again[5], 0u) << "peaks minus valid counts after the peaks were raised";
    EXPECT_TRUE(text("data.scanner.data").rfind("6 ", 0) == 0);
    EXPECT_EQ(text("data.groomer.active-eb"), "none\n") << "the groomer's nodes in the log's";
    EXPECT_EQ(text("data.scanner.active-eb"), "none\n");

    // The detach takes the tree away.
    ASSERT_EQ(detach(), 0);
    std::string gone;
    EXPECT_EQ(query("dov0.block.data_device", &gone), -KPAV_ENOENT);
}

// After a load of the saved metadata and after a rescan, every LEB's peak starts at its valid
// count: the first reading of the log's figures shows no dead packets below zero (it printed
// values near 2^64 while the peaks were 0) and reads as the next one does.
TEST_F(BlockStatsTest, TheLogsFiguresAfterALoadAndARescan) {
    write_pattern(0, 3000, 1);
    write_pattern(500, 400, 2);  // dead packets in the first LEBs
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* how;
        ULONG flags;
    } starts[] = {{"a load of the saved metadata", ATTACH_BRING_ONLINE},
                  {"a rescan", ATTACH_BRING_ONLINE | ATTACH_FORCE_RESCAN}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.how);
        ASSERT_EQ(detach(), 0);
        ASSERT_EQ(attach(start.flags), 0);
        EXPECT_EQ(blk()->load.rescanned, start.flags & ATTACH_FORCE_RESCAN ? 1 : 0);
        const pav_log& log = blk()->log;
        for (ULONG leb = log.first_leb; leb < (ULONG)log.first_leb + log.leb_count; leb++) {
            ASSERT_GE((LONG64)log.counters[leb].peak, (LONG64)log.counters[leb].valid) << "LEB " << leb;
        }
        // Every figure is a number in range: the eighth may be negative, none is a wrapped one.
        std::vector<std::string> first = lines(text("data.stats"));
        std::vector<std::string> second = lines(text("data.stats"));
        ASSERT_EQ(first.size(), 2u);
        std::istringstream in(first[0].substr(4));
        std::vector<LONG64> figures;
        for (LONG64 v; in >> v;) figures.push_back(v);
        ASSERT_TRUE(in.eof()) << first[0];
        ASSERT_EQ(figures.size(), 8u) << first[0];
        for (size_t i = 0; i < 7; i++) {
            if (i != 3) {
                EXPECT_GE(figures[i], 0) << "figure " << i + 1 << ": " << first[0];
            }
        }
        EXPECT_GE(figures[6], 3000) << "valid packets";
        EXPECT_EQ(first[0], second[0]) << "nothing moved between the two readings";
    }
}

}  // namespace
