// The software status and request printers: the status word's flags, the command-pair history,
// a request's lines by what it carries, the walk of its related requests and the VSR list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/card/csr_dump.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/pipeline/status_dump.h"
#include "driver/platform/format.h"
#include "sim/kernel/control.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Fixture that points a printer at a 64 KiB buffer. The card is named dov0, which prefixes the
// channel lines, and the channel gets 4 banks, which bounds the per-bank part of a request dump.
// Printer output is read back with printed, debug-log output with log and log_from.
class StatusDumpTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        std::strcpy(card_.name, "dov0");
        nand_dev_init(&channel_, &card_);
        channel_.geometry.banks = 4;
        // The printer writes into buffer_ from position 0 up to its size. Tests reset position to
        // 0 before each dump so that printed shows only that dump.
        printer_ = {&card_, buffer_.data(), 0, (ULONG)buffer_.size()};
    }
    // make_unique value-initialises the request, so every field not set here is zero. The three
    // list heads point at themselves, so an unlinked request walks as an empty list, and the
    // request is a chain of one.
    velkor_request* make(ULONG type, ULONG64 flags) {
        requests_.push_back(std::make_unique<velkor_request>());
        velkor_request* r = requests_.back().get();
        r->channel = &channel_;
        r->type = type;
        r->flags = flags;
        r->chain_head = r;
        r->chain_count = 1;
        InitializeListHead(&r->chain_link);
        InitializeListHead(&r->flush_link);
        InitializeListHead(&r->queue_link);
        return r;
    }
    // Joins `member` to the chain of `head`.
    void join(velkor_request* head, velkor_request* member) {
        // Unlike make, no chain-end flags are touched; tests set REQ_CHAIN_HEAD and REQ_CHAIN_TAIL
        // themselves where the printed words depend on them.
        InsertTailList(&head->chain_link, &member->chain_link);
        member->chain_head = head;
        head->chain_count++;
    }
    // Splits what the printer has written so far into lines that keep their trailing newline,
    // matching the expected strings.
    std::vector<std::string> printed() const {
        std::vector<std::string> out;
        std::string t(buffer_.data(), printer_.position);
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find('\n', at);
            out.push_back(t.substr(at, end - at + 1));
            at = end + 1;
        }
        return out;
    }
    // The log lines from the first that starts with `start`.
    std::vector<std::string> log_from(const std::string& start) {
        std::vector<std::string> lines = log();
        for (size_t i = 0; i < lines.size(); i++) {
            // rfind with position 0 can only match at the start, so this is a prefix test. An
            // empty result means no line began with start.
            if (lines[i].rfind(start, 0) == 0) {
                return std::vector<std::string>(lines.begin() + (long)i, lines.end());
            }
        }
        return {};
    }

    pipeline_device card_{};
    nand_dev channel_{};
    std::vector<char> buffer_ = std::vector<char>(65536);
    // Only the first position bytes of buffer_ hold output from the last dump.
    csr_dump_printer printer_{};
    std::vector<std::unique_ptr<velkor_request>> requests_;
};

struct status_case {
    LONG status;
    const char* line;
};

// Each status word gets a fresh buffer and only its first line is checked. The lines after the
// header are then checked for the last case, 0x2e.
TEST_F(StatusDumpTest, TheStatusLineNamesItsFlags) {
    const status_case cases[] = {
        {0x20, "pavinf dov0: == software status 0x20 ==\n"},
        {0x0, "pavinf dov0: == software status 0x0  smp_worker_exited==\n"},
        {0x2E, "pavinf dov0: == software status 0x2e  worker1_exited needs_issue needs_completion==\n"},
    };
    for (const status_case& c : cases) {
        printer_.position = 0;
        // No flush records are allocated in this test, which is why Flushes available reads 0
        // below.
        channel_.software_status = c.status;
        dump_software_status(&channel_, &printer_, 1);
        ASSERT_FALSE(printed().empty());
        EXPECT_EQ(printed()[0], c.line);
    }
    std::vector<std::string> got = printed();
    ASSERT_GE(got.size(), 16u);
    EXPECT_EQ(got[1], "pavinf dov0: Flushes available: 0\n");
    EXPECT_EQ(got[2], "pavinf dov0: total jf errors: 0\n");
    // No power-cut-safe point: the request types follow at once.
    EXPECT_EQ(got[3], "pavinf dov0: uninitialized requests total inserted: 0 total completed: 0 bytes: 0 "
                      "foreground: 0 groomer: 0\n");
    EXPECT_EQ(got[14], "pavinf dov0: sample_pads requests total inserted: 0 total completed: 0 bytes: 0 "
                       "foreground: 0 groomer: 0\n");
    EXPECT_EQ(got[15], "pavinf dov0: HCQ:\n");
}

// The open row with the reads merged into it, the requests waiting for it to be programmed, the
// requests waiting only for rows already issued, and how far the programmed rows reach.
TEST_F(StatusDumpTest, RequestsWaitingOnRowsAreListedUnderWhatTheyWaitFor) {
    // With the records allocated, 4096 flushes are available; this is shown while nothing is open.
    ASSERT_EQ(flush_records_alloc(&channel_), 0);
    flush_records& f = channel_.flush;
    channel_.software_status = 0x20;
    dump_software_status(&channel_, &printer_, 1);
    std::vector<std::string> idle = printed();
    ASSERT_GE(idle.size(), 3u);
    EXPECT_EQ(idle[0], "pavinf dov0: == software status 0x20 ==\n");
    EXPECT_EQ(idle[1], "pavinf dov0: Flushes available: 4096\n");  // nothing open, nobody waiting
    EXPECT_EQ(idle[2], "pavinf dov0: total jf errors: 0\n");
    EXPECT_EQ(idle[3].rfind("pavinf dov0: uninitialized requests total inserted: ", 0), 0u);  // no safe point yet

    // pool[5], opened at eb 3 and pad 7, prints as 3:7 (ix 5).
    flush_record* open = &f.pool[5];
    open->eb = 3;
    open->pad = 7;
    f.current = open;
    f.next_sequence = 10;  // the open row's sequence once issued
    f.issued = 1;          // a row is on the card: a flush is needed
    // merged hangs on the open row's own waiting list and is listed under issue.
    velkor_request* merged = make(REQUEST_READ, 0);
    InsertTailList(&open->waiting, &merged->queue_link);
    velkor_request* on_open = make(REQUEST_APPEND, 0);
    // on_open waits for sequence 10, the open row's, so it is listed under completion of that row.
    // on_issued waits for 9, a row already issued, so it goes under the next flush. Both sit on
    // f.waiters, on_issued first.
    on_open->flush_last_seq = 10;
    velkor_request* on_issued = make(REQUEST_APPEND, 0);
    on_issued->flush_last_seq = 9;
    InsertTailList(&f.waiters, &on_issued->flush_link);
    InsertTailList(&f.waiters, &on_open->flush_link);
    // With safe_known set, the safe append point is printed as eb:offset, 3:131072, ahead of the
    // request-type lines.
    f.safe_known = 1;
    f.safe_eb = 3;
    f.safe_offset = 131072;
    printer_.position = 0;
    dump_software_status(&channel_, &printer_, 1);
    // Formats the pointer with kpav_snprintf and %p, the formatter the dump uses, so the address
    // text matches byte for byte.
    auto address = [](const velkor_request* r) {
        char line[64];
        kpav_snprintf(line, sizeof line, "pavinf     %p\n", (const void*)r);
        return std::string(line);
    };
    // The header now shows needs_flush although software_status is still 0x20.
    const std::vector<std::string> expected = {
        "pavinf dov0: == software status 0x20  needs_flush==\n",
        "pavinf dov0: open page 3:7 (ix 5).\n",
        "pavinf   requests depending on issue:\n",
        address(merged),
        "pavinf   requests depending on completion:\n",
        address(on_open),
        "pavinf dov0: Requests depending on next flush:\n",
        address(on_issued),
        "pavinf dov0: Flushes available: 4096\n",
        "pavinf dov0: total jf errors: 0\n",
        "pavinf dov0: powercut_safe_append_point:  3:131072\n",
        "pavinf dov0: uninitialized requests total inserted: 0 total completed: 0 bytes: 0 foreground: 0 groomer: 0\n",
    };
    std::vector<std::string> got = printed();
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)expected.size()), expected);

    // With no row open, every waiter waits for the next flushes.
    f.current = nullptr;
    printer_.position = 0;
    dump_software_status(&channel_, &printer_, 1);
    got = printed();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[1], "pavinf dov0: Requests depending on next flush:\n");
    EXPECT_EQ(got[2], address(on_issued));
    EXPECT_EQ(got[3], address(on_open));
    // The waiters list links requests owned by requests_, so it is reset to empty before the
    // records are freed.
    InitializeListHead(&f.waiters);
    flush_records_free(&channel_);
}

struct hcq_case {
    ULONG producer;
    std::vector<std::string> lines;
};

// Entry i holds value i * 0x100 for address 0x8000 + 4i, except entry 2, whose all-ones value
// prints as -1 in the signed column. Each line shows address <- value, the value in decimal, and
// the entry's distance back from the producer.
TEST_F(StatusDumpTest, TheHistoryShowsTheLastEightCommandPairsOldestFirst) {
    std::vector<hw_cmd> ring(64);
    for (ULONG i = 0; i < ring.size(); i++) {
        ring[i] = {i == 2 ? 0xFFFFFFFFu : i * 0x100, 0x8000 + 4 * i};
    }
    channel_.ring.entries = ring.data();
    channel_.ring.mask = 63;
    const hcq_case cases[] = {
        {3,
         {"pavinf dov0: HCQ:\n", "pavinf dov0:   -3: 00008000 <- 00000000 (          0) \n",
          "pavinf dov0:   -2: 00008004 <- 00000100 (        256) \n",
          "pavinf dov0:   -1: 00008008 <- ffffffff (         -1) \n"}},
        {20,
         {"pavinf dov0: HCQ:\n", "pavinf dov0:   -8: 00008030 <- 00000c00 (       3072) \n",
          "pavinf dov0:   -7: 00008034 <- 00000d00 (       3328) \n",
          "pavinf dov0:   -6: 00008038 <- 00000e00 (       3584) \n",
          "pavinf dov0:   -5: 0000803c <- 00000f00 (       3840) \n",
          "pavinf dov0:   -4: 00008040 <- 00001000 (       4096) \n",
          "pavinf dov0:   -3: 00008044 <- 00001100 (       4352) \n",
          "pavinf dov0:   -2: 00008048 <- 00001200 (       4608) \n",
          "pavinf dov0:   -1: 0000804c <- 00001300 (       4864) \n"}},
        // After the ring wrapped: the entries before index 1 are those at its end.
        {1,
         {"pavinf dov0: HCQ:\n", "pavinf dov0:   -8: 000080e4 <- 00003900 (      14592) \n",
          "pavinf dov0:   -7: 000080e8 <- 00003a00 (      14848) \n",
          "pavinf dov0:   -6: 000080ec <- 00003b00 (      15104) \n",
          "pavinf dov0:   -5: 000080f0 <- 00003c00 (      15360) \n",
          "pavinf dov0:   -4: 000080f4 <- 00003d00 (      15616) \n",
          "pavinf dov0:   -3: 000080f8 <- 00003e00 (      15872) \n",
          "pavinf dov0:   -2: 000080fc <- 00003f00 (      16128) \n",
          "pavinf dov0:   -1: 00008000 <- 00000000 (          0) \n"}},
    };
    // The three cases show different windows of the ring. With producer 3 and no doorbell writes,
    // only three entries are shown. With producer 20, the last eight are indices 12 to 19, where
    // index 12 gives 0x8030 and 0xc00. With producer 1 and doorbell_writes 100, the ring has
    // wrapped, so indices 57 to 63 and then 0 are shown, where index 57 gives 0x80e4 and 0x3900.
    for (const hcq_case& c : cases) {
        printer_.position = 0;
        channel_.ring_producer = (LONG)c.producer;
        channel_.ring.doorbell_writes = &c == &cases[2] ? 100 : 0;
        dump_hcq_history(&channel_, &printer_);
        EXPECT_EQ(printed(), c.lines) << c.producer;
    }
    // entries points into the local vector, so the channel lets go of it before the vector is
    // destroyed.
    channel_.ring.entries = nullptr;
}

// A dump taken while one of the pipeline's locks stays held (by the dump's own caller, as when
// the issuer fails the channel) ends, and says what it left out instead of reading what the holder
// may be changing; with the locks free the same state shows.
TEST_F(StatusDumpTest, ADumpUnderAHeldPipelineLockLeavesOutWhatItGuards) {
    ASSERT_EQ(flush_records_alloc(&channel_), 0);
    std::vector<hw_cmd> ring(64);
    channel_.ring.entries = ring.data();
    channel_.ring.mask = 63;
    // Producer 2 over a zeroed ring makes entry -1 all zeros, and the untouched pool[1] prints as
    // open page 0:0 (ix 1).
    channel_.ring_producer = 2;
    channel_.flush.current = &channel_.flush.pool[1];
    channel_.flush.issued = 1;
    channel_.software_status = 0x20;
    auto has = [](const std::vector<std::string>& lines, const std::string& part) {
        for (const std::string& l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // With every lock free, the guarded parts show and nothing is reported as left out.
    dump_software_status(&channel_, &printer_, 1);
    EXPECT_TRUE(has(printed(), "open page 0:0 (ix 1)"));
    EXPECT_TRUE(has(printed(), "  -1: 00000000 <- 00000000"));
    EXPECT_FALSE(has(printed(), "not shown"));

    const struct {
        const char* name;
        kpav_spinlock* lock;
    } locks[] = {{"issue", &channel_.issue_lock}, {"flush", &channel_.flush.lock}, {"queue", &channel_.queue_lock}};
    // Each lock in turn is held by this thread around the dump. Whichever lock it is, the same
    // line names all three as held, the counters after it still print, and neither the open page
    // nor the HCQ header appears.
    for (const auto& held : locks) {
        SCOPED_TRACE(held.name);
        printer_.position = 0;
        kpav_spin_lock(held.lock);
        dump_software_status(&channel_, &printer_, 1);
        kpav_spin_unlock(held.lock);
        std::vector<std::string> got = printed();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0], "pavinf dov0: == software status 0x20  needs_flush==\n");
        EXPECT_EQ(got[1], "pavinf dov0: open page, waiting requests, queues and HCQ not shown: the issue, flush and "
                          "queue locks stayed held\n");
        EXPECT_EQ(got[2], "pavinf dov0: Flushes available: 4096\n");
        EXPECT_EQ(got[3], "pavinf dov0: total jf errors: 0\n");
        EXPECT_EQ(got[4].rfind("pavinf dov0: uninitialized requests total inserted: ", 0), 0u);
        EXPECT_FALSE(has(got, "open page 0:0"));
        EXPECT_FALSE(has(got, "pavinf dov0: HCQ:"));
    }
    // The open row and the ring pointer are dropped before the records are freed and the local
    // ring is destroyed.
    channel_.flush.current = nullptr;
    channel_.ring.entries = nullptr;
    flush_records_free(&channel_);
}

// A dump taken while another thread holds one of the locks it tries ends without waiting for the
// holder, and gives back every lock it took: once the holder lets go, each of them can be taken
// (a lock the dump kept would stop the issuer, the completions and the submitters for good).
TEST_F(StatusDumpTest, ADumpLeavesEveryLockItTriedFreeOnceTheHolderLetsGo) {
    ASSERT_EQ(flush_records_alloc(&channel_), 0);
    const struct {
        const char* name;
        kpav_spinlock* lock;
    } locks[] = {{"issue", &channel_.issue_lock}, {"flush", &channel_.flush.lock}, {"queue", &channel_.queue_lock}};
    for (const auto& held : locks) {
        SCOPED_TRACE(held.name);
        std::atomic<bool> holding{false};
        std::atomic<bool> let_go{false};
        // The holder takes the lock on its own thread and keeps it until let_go, so the dump meets
        // a lock it cannot get.
        std::thread holder([&] {
            kpav_spin_lock(held.lock);
            holding = true;
            while (!let_go.load()) {
                std::this_thread::yield();
            }
            kpav_spin_unlock(held.lock);
        });
        // The dump must not start until the holder really has the lock.
        while (!holding.load()) {
            std::this_thread::yield();
        }
        printer_.position = 0;
        std::atomic<bool> ended{false};
        // Starts at HIGH_LEVEL, so the later check passes only if the dump thread wrote
        // PASSIVE_LEVEL after the dump returned.
        KIRQL irql_after = HIGH_LEVEL;
        std::thread dumper([&] {
            dump_software_status(&channel_, &printer_, 1);
            irql_after = KeGetCurrentIrql();
            ended = true;
        });
        // Polls for up to 10 seconds. A dump that waited for the holder would still be running at
        // the bound, and that is reported before the holder is released.
        auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended.load() && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(ended.load()) << "the dump waited for the holder";
        // The holder is released and both threads are joined before the buffer and irql_after are
        // read, so their writes are complete.
        let_go = true;
        holder.join();
        dumper.join();
        EXPECT_EQ(irql_after, PASSIVE_LEVEL);
        std::string text(buffer_.data(), printer_.position);
        EXPECT_NE(text.find("not shown: the issue, flush and queue locks stayed held\n"), std::string::npos) << text;
        // Once the holder is gone, each lock must be free: trylock succeeds and is undone at once.
        for (const auto& tried : locks) {
            if (kpav_spin_trylock(tried.lock)) {
                kpav_spin_unlock(tried.lock);
            } else {
                ADD_FAILURE() << tried.name << " lock still held after the dump";
                kpav_spinlock_init(tried.lock);  // forgotten, so that the rest of the test can go on
            }
        }
    }
    flush_records_free(&channel_);
}

// An issuer writing the command ring under its lock while dumps are taken: a dump waits for a
// moment between the issuer's passes and shows the history (the race detector build checks the
// dump reads nothing the issuer is writing).
TEST_F(StatusDumpTest, ADumpReadsTheRingBetweenTheIssuersPasses) {
    ASSERT_EQ(flush_records_alloc(&channel_), 0);
    std::vector<hw_cmd> ring(64);
    channel_.ring.entries = ring.data();
    channel_.ring.mask = 63;
    channel_.ring.size = 64;
    std::atomic<bool> stop{false};
    // The issuer appends 16 commands per pass under issue_lock and yields between passes, leaving
    // gaps in which the lock is free.
    std::thread issuer([&] {
        for (ULONG pass = 0; !stop.load(); pass++) {
            kpav_spin_lock(&channel_.issue_lock);
            for (ULONG i = 0; i < 16; i++) {
                hw_cmds_append(&channel_, pass, 0x8000 + 4 * i);
            }
            kpav_spin_unlock(&channel_.issue_lock);
            std::this_thread::yield();
        }
    });
    int shown = 0;
    for (int dump = 0; dump < 20; dump++) {
        printer_.position = 0;
        dump_software_status(&channel_, &printer_, 1);
        std::string text(buffer_.data(), printer_.position);
        // An issuer kept from running while it holds the lock may make one dump leave it out.
        bool has_history = text.find("pavinf dov0: HCQ:\n") != std::string::npos;
        // Each dump shows exactly one of the two: the history or the left-out line, never both and
        // never neither.
        EXPECT_NE(has_history, text.find("not shown") != std::string::npos) << text;
        shown += has_history ? 1 : 0;
    }
    // At least one of the 20 dumps must have caught a gap between the issuer's passes.
    EXPECT_GT(shown, 0);
    stop = true;
    // The issuer is stopped and joined before entries is cleared, since it writes through that
    // pointer.
    issuer.join();
    channel_.ring.entries = nullptr;
    flush_records_free(&channel_);
}

TEST_F(StatusDumpTest, ARequestPrintsWhatItCarries) {
    // The erase request sets no slot, level or retry flags, so its dump is seven lines. The first
    // line is not checked; the rest give the erase block, counters, buffer slots, AGC, start bank
    // and the empty VSR list.
    velkor_request* bare = make(REQUEST_ERASE, 0);
    bare->params.erase.eb = 9;
    sim::kernel::clear_debug_lines();
    dump_request(bare, "    ");
    std::vector<std::string> lines = log();
    // No buffer slots: -1 and 0x0; no gain set: AGC 0.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "pavinf         EB 9.\n");
    EXPECT_EQ(lines[2], "pavinf         first last subs(1) outstanding_DMAs 0 outstanding_reports 0 "
                        "outstanding_bank_cmds 0 outstanding_packetizer_cmds 0 outstanding_flushes 0\n");
    EXPECT_EQ(lines[3], "pavinf         IOC bufs ebo: -1 ebf: -1 ebi: 0x0\n");
    EXPECT_EQ(lines[4], "pavinf         AGC 0.\n");
    EXPECT_EQ(lines[5], "pavinf        start_bank= 0\n");
    EXPECT_EQ(lines[6], "pavinf         vsrs (0)\n");

    // These flags switch on the optional parts: the per-bank read-level line, the three slot
    // fields, the retry state, and the head and tail words on the counters line.
    velkor_request* full = make(REQUEST_READ, REQ_CHAIN_HEAD | REQ_CHAIN_TAIL | REQ_READ_LEVELS | REQ_EBH_SLOT |
                                                  REQ_EBF_SLOT | REQ_EBI_SLOTS | REQ_RETRY);
    for (ULONG b = 0; b < 8; b++) {
        // Bank 1's override is -3 stored unsigned and printed signed. Only banks 0 to 3 appear, as
        // the channel has 4 banks.
        full->readlevel_override[b] = b == 1 ? (ULONG)-3 : b;
    }
    full->ebh_slot = 2;
    full->ebf_slot = 5;
    full->ebi_mask = 0x30;
    full->agc = 12;
    // The pending counters appear on the counters line in this order: DMAs 3, reports 1, bank
    // commands 2, packetizer commands 4 and flushes 1.
    full->pending_dma = 3;
    full->pending_report = 1;
    full->pending_bank = 2;
    full->pending_stats = 4;
    full->flush_waiting = 1;
    // The completion ring cqs[2] prints as Multq-queue 2, and pool_index 77 as its tag.
    full->completion_ring = &channel_.cqs[2];
    full->pool_index = 77;
    full->pad_index = 6;  // pad 6 of a four-bank channel lies in bank 2
    full->retry_state[0] = 6;
    full->retry_state[1] = 1;
    full->retry_state[2] = 2;
    sim::kernel::clear_debug_lines();
    dump_request(full, "mismatcher");
    // log_from drops the lines before the read-level line, so only lines that follow from these
    // fields are compared.
    lines = log_from("pavinf mismatcher     psub");
    const std::vector<std::string> expected = {
        "pavinf mismatcher     psub bank 0: 0 bank 1: -3 bank 2: 2 bank 3: 3\n",
        "pavinf mismatcher    head tail first last subs(1) outstanding_DMAs 3 outstanding_reports 1 "
        "outstanding_bank_cmds 2 outstanding_packetizer_cmds 4 outstanding_flushes 1\n",
        "pavinf mismatcher    IOC bufs ebo: 2 ebf: 5 ebi: 0x30\n",
        "pavinf mismatcher    AGC 12.\n",
        "pavinf mismatcher    Multq-queue 2, Multq-tag: 77\n",
        "pavinf mismatcher   start_bank= 2\n",
        "pavinf mismatcher    vsrs (0)\n",
        "pavinf mismatcher   retry state 6 orange step 1 parity step 2.\n",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(StatusDumpTest, TheRelatedWalkPrintsEveryOtherMemberOfTheChain) {
    velkor_request* head = make(REQUEST_ERASE, REQ_CHAIN_HEAD);
    sim::kernel::clear_debug_lines();
    dump_request_related(head);
    EXPECT_TRUE(log().empty());  // a chain of one: nothing

    velkor_request* second = make(REQUEST_ERASE, 0);
    velkor_request* third = make(REQUEST_ERASE, REQ_CHAIN_TAIL);
    join(head, second);
    join(head, third);
    second->params.erase.eb = 2;
    third->params.erase.eb = 3;
    sim::kernel::clear_debug_lines();
    // The walk starts from the middle member. It prints the third, then wraps past the end of the
    // list to the head, and never prints the request it started from.
    dump_request_related(second);
    std::vector<std::string> lines = log();
    std::vector<std::string> firsts;
    for (const std::string& line : lines) {
        if (line.find(" erase request ") != std::string::npos) {
            firsts.push_back(line);
        }
    }
    ASSERT_EQ(firsts.size(), 2u);  // the third, then the head; never the request itself
    // A member's first line names the channel and type, then the member's address as 16 upper-case
    // hex digits.
    char expected[120];
    std::snprintf(expected, sizeof expected, "pavinf related: dov0 erase request %016llX ",
                  (unsigned long long)(ULONG_PTR)third);
    EXPECT_EQ(firsts[0].rfind(expected, 0), 0u);
    std::snprintf(expected, sizeof expected, "pavinf related: dov0 erase request %016llX ",
                  (unsigned long long)(ULONG_PTR)head);
    EXPECT_EQ(firsts[1].rfind(expected, 0), 0u);
    // Each member's counters line shows its own chain-end flags and the chain's size, 3.
    EXPECT_TRUE(logged("pavinf related:    tail last subs(3) outstanding_DMAs 0 outstanding_reports 0 "
                       "outstanding_bank_cmds 0 outstanding_packetizer_cmds 0 outstanding_flushes 0\n"));
    EXPECT_TRUE(logged("pavinf related:    head first subs(3) outstanding_DMAs 0 outstanding_reports 0 "
                       "outstanding_bank_cmds 0 outstanding_packetizer_cmds 0 outstanding_flushes 0\n"));

    // A long chain: the walk stops after 64 members and says how long the chain is.
    for (int i = 0; i < 70; i++) {
        // Seventy more members bring the chain to 73. That leaves 72 others, of which 64 are
        // printed before the closing line.
        join(head, make(REQUEST_ERASE, 0));
    }
    sim::kernel::clear_debug_lines();
    dump_request_related(head);
    lines = log();
    size_t shown = 0;
    for (const std::string& line : lines) {
        shown += line.find(" erase request ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(shown, 64u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "pavinf related: chain of 73: only 64 of the others shown\n");
}

TEST_F(StatusDumpTest, TheVsrListPrintsOneLinePerEntry) {
    // The flags line shows the flags' low 32 bits.
    const vsr_entry entries[2] = {
        {0x500000011ull, 3, 4000, 123456, 8, 1, 2, 5},
        {0, 65535, 0, 0, 0, 0, 0, 0},
    };
    // Entries print in array order: the index, the next three values joined by colons in fixed
    // widths (65535 fills its field), the four chunk counts, then the flags. The count 2 shows in
    // the header as vsrs (2).
    sim::kernel::clear_debug_lines();
    dump_vsr_list(2, entries, "p");
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "pavinf p    vsrs (2)\n",
                         "pavinf p      0:    3:4000:123456 chunks[ total: 8 headtrim: 1 tailtrim: 2 good: 5] flags 0x11\n",
                         "pavinf p      1: 65535:   0:     0 chunks[ total: 0 headtrim: 0 tailtrim: 0 good: 0] flags 0x0\n",
                     }));
}

}  // namespace
