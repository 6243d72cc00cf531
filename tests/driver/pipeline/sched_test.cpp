// The scheduler's queues and its preference rules, on a channel without threads.

#include <memory>

#include "driver/pipeline/nand_dev.h"
#include "tests/support/kernel_fixture.h"

namespace {

class SchedTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        nand_dev_init(&channel_, &card_);
        ASSERT_EQ(flush_records_alloc(&channel_), 0);
    }
    void TearDown() override {
        flush_records_free(&channel_);
        requests_.clear();
        KernelTest::TearDown();
    }

    // Builds a chain of one: the request is its own chain head with count 1, and it carries both
    // chain-end flags on top of the caller's flags. issue_word is set to the request's 1-based
    // position in requests_, so picks can report which request came out. After requests_.clear()
    // the numbering restarts at 1, which is why the chain test can name its requests 1, 2 and 3.
    velkor_request* make(ULONG type, ULONG read_class, ULONG64 flags = 0) {
        requests_.push_back(std::make_unique<velkor_request>());
        velkor_request* r = requests_.back().get();
        *r = velkor_request{};
        r->channel = &channel_;
        InitializeListHead(&r->chain_link);
        InitializeListHead(&r->queue_link);
        r->chain_head = r;
        r->chain_count = 1;
        r->type = type;
        r->read_class = read_class;
        r->flags = flags | REQ_CHAIN_HEAD | REQ_CHAIN_TAIL;
        r->issue_word = (ULONG)requests_.size();  // a name for the test
        return r;
    }
    // Adds a new member to the end of head's chain. The member inherits head's read class and
    // flags, such as REQ_MIXED_CHAIN, without the chain-end bits. Head hands REQ_CHAIN_TAIL over
    // to the new member and its chain_count grows by one. Only the head is ever passed to enqueue.
    velkor_request* join(velkor_request* head, ULONG type) {
        velkor_request* r = make(type, head->read_class, head->flags & ~(REQ_CHAIN_HEAD | REQ_CHAIN_TAIL));
        head->flags &= ~REQ_CHAIN_TAIL;
        InsertTailList(&head->chain_link, &r->chain_link);
        r->chain_head = head;
        head->chain_count++;
        r->flags |= REQ_CHAIN_TAIL;
        return r;
    }
    // sched_enqueue is called with queue_lock held; the failed-chain test instead calls it
    // directly without the lock.
    void enqueue(velkor_request* r) {
        kpav_spin_lock(&channel_.queue_lock);
        sched_enqueue(&channel_, r, true);
        kpav_spin_unlock(&channel_.queue_lock);
    }
    // sched_dequeue runs without queue_lock, and the count it writes to waiting is dropped. Each
    // successful pick decrements channel_.queued here, so that counter falls by one per request
    // taken.
    velkor_request* pick() {
        ULONG waiting = 0;
        velkor_request* r = sched_dequeue(&channel_, &waiting);
        if (r != nullptr) {
            InterlockedDecrement(&channel_.queued);
        }
        return r;
    }
    // The names of the next n picks (0 when nothing was picked).
    std::vector<ULONG> picks(int n) {
        std::vector<ULONG> names;
        for (int i = 0; i < n; i++) {
            velkor_request* r = pick();
            // Requests are numbered from 1, so a 0 here cannot be mistaken for a real request.
            names.push_back(r != nullptr ? r->issue_word : 0);
        }
        return names;
    }

    // Zero-initialised card, handed to nand_dev_init together with channel_ in SetUp.
    pipeline_device card_{};
    nand_dev channel_;
    // Owns every request the fixture makes. unique_ptr keeps each address stable while the vector
    // grows, and the list links inside queued requests depend on that.
    std::vector<std::unique_ptr<velkor_request>> requests_;
};

// Sixty reads (read_class 1) and sixty ordered OPEN_AP requests (read_class 0) are queued
// alternately. Each side has more than 51 waiting, so the runs of 51 come from the preference rule
// and not from a queue running empty.
TEST_F(SchedTest, ReadsAndOrderedRequestsTakeTurnsByRunsOf51) {
    for (int i = 0; i < 60; i++) {
        enqueue(make(REQUEST_READ, 1));
        enqueue(make(REQUEST_OPEN_AP, 0));
    }
    int reads = 0;
    int ordered = 0;
    std::vector<int> sides;
    // 103 picks cover one run of 51 reads, one run of 51 ordered requests, and the first pick
    // after the switch back.
    for (int i = 0; i < 103; i++) {
        velkor_request* r = pick();
        ASSERT_NE(r, nullptr);
        // A side of 1 is a read and 0 an ordered request, so summing a range counts reads and
        // summing 1 - side counts ordered ones.
        sides.push_back(r->read_class != 0 ? 1 : 0);
    }
    for (int i = 0; i < 51; i++) {
        reads += sides[i];
    }
    for (int i = 51; i < 102; i++) {
        ordered += 1 - sides[i];
    }
    EXPECT_EQ(reads, 51);      // reads first, until more than 50 ran in a row
    EXPECT_EQ(ordered, 51);    // then ordered ones, while fewer than 51 ran in a row
    EXPECT_EQ(sides[102], 1);  // then reads again
}

// The urgent write needs 10 flush records while only 5 are free. Both picks return nothing even
// though a read is queued, no_pick counts the two empty picks, and credit_blocked is set. Once
// free_count reaches 10, the urgent request comes out first and no_pick resets to 0; only then
// does the read follow.
TEST_F(SchedTest, AHighPriorityRequestWithoutItsFlushRecordsBlocksAllIssue) {
    velkor_request* urgent = make(REQUEST_PAGE_PROGRAM, 0, REQ_HIGH_PRIORITY);
    urgent->flushes_needed = 10;
    enqueue(make(REQUEST_READ, 1));
    enqueue(urgent);
    channel_.flush.free_count = 5;
    EXPECT_EQ(pick(), nullptr);
    EXPECT_EQ(pick(), nullptr);
    EXPECT_NE(channel_.credit_blocked, 0);
    EXPECT_EQ(channel_.no_pick, 2u);
    channel_.flush.free_count = 10;
    EXPECT_EQ(pick(), urgent);
    EXPECT_EQ(channel_.no_pick, 0u);
    EXPECT_EQ(pick()->type, (ULONG)REQUEST_READ);
}

// With one outstanding user request, the groomer read is refused four times and taken on the fifth
// pick. A second groomer request is refused again on its first pick, so taking the first one
// restarted the count. With nothing outstanding, it comes out at once.
TEST_F(SchedTest, GroomerWorkWaitsWhileUserRequestsAreOutstandingUnlessPassesFindNothing) {
    velkor_request* groomer = make(REQUEST_READ, 1, REQ_GROOMER);
    enqueue(groomer);
    channel_.outstanding_count = 1;
    for (int pass = 0; pass < 4; pass++) {
        EXPECT_EQ(pick(), nullptr) << pass;
    }
    EXPECT_EQ(pick(), groomer);
    velkor_request* next = make(REQUEST_OPEN_AP, 0, REQ_GROOMER);
    enqueue(next);
    EXPECT_EQ(pick(), nullptr);
    channel_.outstanding_count = 0;
    EXPECT_EQ(pick(), next);
}

// A durable write outstanding on the card waits for its flush, and the flush waits until no
// ordered request is queued: the groomer's queued work, held back while that write is
// outstanding, must be released by passes that run at once, not at completions that cannot come.
TEST_F(SchedTest, PassesHeldUpByGroomerWorkRunAtOnceWhileARequestedFlushWaitsForIt) {
    // Runs the same sequence with and without a flush asked for on the open row. no_pick is reset
    // each time so the four refused passes start from zero, and each run ends with the groomer
    // request taken on the fifth pick.
    for (bool flush_asked : {true, false}) {
        SCOPED_TRACE(flush_asked ? "flush asked for" : "no flush asked for");
        channel_.no_pick = 0;
        velkor_request* groomer = make(REQUEST_OPEN_AP, 0, REQ_GROOMER);
        enqueue(groomer);
        channel_.outstanding_count = 1;
        // pool[0] becomes the open row through flush.current, and its flush_requested decides
        // whether the refused passes ask for another issue pass.
        flush_record* open_row = &channel_.flush.pool[0];
        open_row->flush_requested = flush_asked ? 1 : 0;
        channel_.flush.current = open_row;
        for (int pass = 0; pass < 4; pass++) {
            // Clearing the flag before each pick shows whether that pick alone set it: it is set
            // on every refused pass when a flush is asked for, and never otherwise.
            InterlockedAnd(&channel_.software_status, ~PIPE_NEEDS_ISSUE);
            EXPECT_EQ(pick(), nullptr) << pass;
            EXPECT_EQ((channel_.software_status & PIPE_NEEDS_ISSUE) != 0, flush_asked) << pass;
        }
        EXPECT_EQ(pick(), groomer);
        // The open row is dropped so that the next iteration, and flush_records_free at teardown,
        // start with no open row.
        channel_.flush.current = nullptr;
        open_row->flush_requested = 0;
    }
}

// retried is enqueued last but carries REQ_REQUEUED, so it is picked first; a and b then come out
// in the order they were enqueued.
TEST_F(SchedTest, ARequeuedReadGoesToTheFrontOfItsQueue) {
    velkor_request* a = make(REQUEST_READ, 1);
    velkor_request* b = make(REQUEST_READ, 1);
    velkor_request* retried = make(REQUEST_READ, 1, REQ_REQUEUED);
    enqueue(a);
    enqueue(b);
    enqueue(retried);
    EXPECT_EQ(pick(), retried);
    EXPECT_EQ(pick(), a);
    EXPECT_EQ(pick(), b);
}

// Client callbacks for the overlap tests. maps treats any LBA below 1000 as lying in the groomed
// block. moves checks whether [range_lba, range_lba + range_count) meets [lba, lba + count). For
// example, a groomer write at 100 with 8 sectors against a request at 104 with 8 gives 100 < 112
// and 104 < 108, so they overlap.
struct overlap_client {
    static bool maps(nand_dev*, ULONG64 lba, ULONG64) { return lba < 1000; }
    static bool moves(nand_dev*, velkor_request* groomer_write, ULONG64 lba, ULONG64 count) {
        return groomer_write->range_lba < lba + count && lba < groomer_write->range_lba + groomer_write->range_count;
    }
};

// user (104-111) maps into the groomed block and overlaps g2 (100-107) but not g1 (500-507), since
// 500 < 112 fails. elsewhere at 5000 does not map, so no groomer write is checked against it. g1
// stays behind until outstanding_count drops to 0.
TEST_F(SchedTest, AUserAppendNeverOvertakesAnOlderGroomerWriteOfTheSameSectors) {
    nand_dev_client_ops ops = nand_dev_client_defaults;
    ops.maps_into_groomed_eb = overlap_client::maps;
    ops.groomer_moves_overlap = overlap_client::moves;
    channel_.client_ops = &ops;
    velkor_request* g1 = make(REQUEST_APPEND, 0, REQ_GROOMER);
    g1->range_lba = 500;
    g1->range_count = 8;
    velkor_request* g2 = make(REQUEST_APPEND, 0, REQ_GROOMER);
    g2->range_lba = 100;
    g2->range_count = 8;
    velkor_request* user = make(REQUEST_APPEND, 0);
    user->range_lba = 104;
    user->range_count = 8;
    velkor_request* elsewhere = make(REQUEST_APPEND, 0);
    elsewhere->range_lba = 5000;  // not in the block being emptied
    elsewhere->range_count = 8;
    enqueue(g1);
    enqueue(g2);
    enqueue(user);
    enqueue(elsewhere);
    channel_.outstanding_count = 1;  // the groomer would otherwise yield to user work
    // The user append overlaps g2 (queued before it): g2 goes first, then the append.
    EXPECT_EQ(pick(), g2);
    EXPECT_EQ(pick(), user);
    // The next append maps outside the groomed block: it does not wait for g1.
    EXPECT_EQ(pick(), elsewhere);
    channel_.outstanding_count = 0;
    EXPECT_EQ(pick(), g1);
    // ops is a local, so the channel is pointed back at the defaults before the test returns.
    channel_.client_ops = &nand_dev_client_defaults;
}

// A chain of two user requests queued after a groomer write moving sectors 100-107: a mixed chain
// (taken whole once begun) waits before its first member for any member that must not overtake the
// groomer write; a plain chain waits only at that member.
TEST_F(SchedTest, AChainWaitsForAnOlderGroomerWriteThatAnyMemberOverlaps) {
    nand_dev_client_ops ops = nand_dev_client_defaults;
    ops.maps_into_groomed_eb = overlap_client::maps;
    ops.groomer_moves_overlap = overlap_client::moves;
    channel_.client_ops = &ops;
    // requests_.clear() at the top of each case restarts issue_word numbering, so the groomer is
    // always 1, the chain head 2 and its member 3.
    const ULONG G = 1, FIRST = 2, SECOND = 3;
    // The head covers 200-207 and never meets the groomer's 100-107, so the member decides.
    // 104-111 and 96-103 both overlap (96 < 108 and 100 < 104), while 300-307 does not.
    const struct {
        const char* what;
        ULONG64 flags;
        ULONG second_type;
        ULONG64 second_lba;
        std::vector<ULONG> order;
    } cases[] = {
        {"mixed, second append overlaps", REQ_MIXED_CHAIN, REQUEST_APPEND, 104, {G, FIRST, SECOND}},
        {"mixed, second is a barrier (a trim note's later run)", REQ_MIXED_CHAIN, REQUEST_BARRIER, 96, {G, FIRST, SECOND}},
        {"mixed, nothing overlaps", REQ_MIXED_CHAIN, REQUEST_APPEND, 300, {FIRST, SECOND, G}},
        {"plain, second append overlaps", 0, REQUEST_APPEND, 104, {FIRST, G, SECOND}},
    };
    for (const auto& c : cases) {
        requests_.clear();
        velkor_request* groomer = make(REQUEST_APPEND, 0, REQ_GROOMER);
        groomer->range_lba = 100;
        groomer->range_count = 8;
        velkor_request* first = make(REQUEST_APPEND, 0, c.flags);
        first->range_lba = 200;
        first->range_count = 8;
        // Only first is enqueued; second is taken as part of first's chain.
        velkor_request* second = join(first, c.second_type);
        second->range_lba = c.second_lba;
        second->range_count = 8;
        enqueue(groomer);
        enqueue(first);
        channel_.outstanding_count = 1;  // the groomer would otherwise yield to user work
        std::vector<ULONG> order;
        // Up to 10 picks, stopping once all three are out; empty picks are not recorded.
        for (int pass = 0; pass < 10 && order.size() < 3; pass++) {
            velkor_request* r = pick();  // a groomer write left last runs after a few empty passes
            if (r != nullptr) order.push_back(r->issue_word);
        }
        EXPECT_EQ(order, c.order) << c.what;
        EXPECT_EQ(channel_.open_chain, 0u) << c.what;
        // Dropping outstanding_count lets anything still queued come out, so the queue is empty
        // before the next case clears requests_.
        channel_.outstanding_count = 0;
        while (pick() != nullptr) {
        }
    }
    channel_.client_ops = &nand_dev_client_defaults;
}

// The barrier has no range and the default client callbacks are in place. Even with one
// outstanding user request, the older groomer append still comes first and the barrier follows.
TEST_F(SchedTest, AnOrderedRequestThatIsNoAppendYieldsToAnOlderGroomerWrite) {
    velkor_request* groomer = make(REQUEST_APPEND, 0, REQ_GROOMER);
    velkor_request* barrier = make(REQUEST_BARRIER, 0);
    enqueue(groomer);
    enqueue(barrier);
    channel_.outstanding_count = 1;
    EXPECT_EQ(pick(), groomer);
    EXPECT_EQ(pick(), barrier);
}

// urgent is made before the first pick but enqueued only after the head is taken, so it arrives
// while open_chain is 1. The barrier still comes next, closing the chain, and the high-priority
// request comes after it.
TEST_F(SchedTest, AMixedChainIsTakenWholeBeforeAnythingThatCouldOvertakeIt) {
    velkor_request* head = make(REQUEST_APPEND, 0, REQ_MIXED_CHAIN);
    velkor_request* barrier = join(head, REQUEST_BARRIER);
    enqueue(head);
    velkor_request* urgent = make(REQUEST_OPEN_AP, 0, REQ_HIGH_PRIORITY);
    EXPECT_EQ(pick(), head);
    enqueue(urgent);  // arrives while the chain is half taken
    EXPECT_EQ(channel_.open_chain, 1u);
    EXPECT_EQ(pick(), barrier);
    EXPECT_EQ(channel_.open_chain, 0u);
    EXPECT_EQ(pick(), urgent);
}

// The head carries REQ_FAILED and the member inherits it through join. sched_enqueue returns 0 and
// places both on the fail queue: both count as outstanding and neither as queued, the member is
// marked REQ_OUTSTANDING, and the channel is flagged as needing completion. pick then finds
// nothing to issue.
TEST_F(SchedTest, AFailedChainGoesWholeToTheFailQueue) {
    velkor_request* head = make(REQUEST_READ, 1, REQ_FAILED);
    velkor_request* member = join(head, REQUEST_READ);
    EXPECT_EQ(sched_enqueue(&channel_, head, true), 0u);
    request_queue* fail = &channel_.queues[QUEUE_FAIL];
    EXPECT_EQ(fail->count, 2u);
    EXPECT_EQ(channel_.outstanding_count, 2);
    EXPECT_EQ(channel_.queued, 0);
    EXPECT_NE(member->flags & REQ_OUTSTANDING, 0u);
    EXPECT_NE(ReadNoFence(&channel_.software_status) & PIPE_NEEDS_COMPLETION, 0);
    EXPECT_EQ(pick(), nullptr);
    // The fail queue is emptied so that no request is left linked in the channel when requests_ is
    // freed.
    while (queue_pop(fail) != nullptr) {
    }
}

TEST_F(SchedTest, UrgentGroomerWorkTakesTheOlderGroomerHeadAndNoticesThePick) {
    // The callbacks are captureless lambdas so they convert to the function pointers in
    // nand_dev_client_ops, and they report through these statics. notices is reset because statics
    // outlive one run of the test.
    static int notices = 0;
    static int last_flag = -1;
    notices = 0;
    nand_dev_client_ops ops = nand_dev_client_defaults;
    ops.grooming_urgency = [](nand_dev*) { return 1; };
    ops.pick_notice = [](nand_dev*, velkor_request*, int waited) {
        notices++;
        last_flag = waited;
    };
    channel_.client_ops = &ops;
    // With urgency 1, the groomer's older head (the append) is taken first and reported with
    // waited 1, the groomer read follows, and the user read comes last with waited 0. pick_notice
    // runs once per pick, three times in all.
    velkor_request* moved = make(REQUEST_APPEND, 0, REQ_GROOMER);
    velkor_request* reread = make(REQUEST_READ, 1, REQ_GROOMER);
    velkor_request* user = make(REQUEST_READ, 1);
    enqueue(moved);
    enqueue(reread);
    enqueue(user);
    channel_.outstanding_count = 3;  // urgent: no yielding
    EXPECT_EQ(pick(), moved);
    EXPECT_EQ(last_flag, 1);
    EXPECT_EQ(pick(), reread);
    EXPECT_EQ(pick(), user);
    EXPECT_EQ(last_flag, 0);
    EXPECT_EQ(notices, 3);
    channel_.client_ops = &nand_dev_client_defaults;
}

}  // namespace
