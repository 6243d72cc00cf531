// The groomer's control without its threads (groom states and queues, victim policies, the
// throttle and its accounting, compaction, kinfo tunables), then with them (the data-integrity
// ladder, erasing without copying, the scanner and scan selector handing blocks over).
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/block/devstats.h"
#include "driver/controller/card_services.h"
#include "driver/store/groomer/log_agent.h"
#include "driver/pipeline/channel_client.h"
#include "driver/pipeline/nand_media.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kinfo.h"
#include "sim/kernel/control.h"
#include "tests/driver/platform/kinfo_query.h"
#include "tests/driver/store/groomer/groomer_fixture.h"

namespace {

using sim::kernel::clear_debug_lines;

// Fills LEBs with host data and finds them again.
class GroomerHelpers : public GroomerTest {
  protected:
    USHORT leb_of(ULONG64 sector) {
        lrbtree_lookup found{};
        lrbtree_range range{};
        lrbtree_enumerate(mdt_.map, &range, &lrbtree_lookup_at, &found, 0, sector, sector + 1);
        ULONG64 address = found.gpkt + (sector - found.start);
        return found.gpkt == 0 ? PAV_NO_LEB : (USHORT)((address - PAV_LOG_FIRST_ADDR) / log_.leb_span);
    }
    // Writes sectors from `next_` on until `count` LEBs are closed: their numbers, oldest first,
    // with the sectors each holds.
    std::vector<USHORT> fill_lebs(size_t count, UCHAR seed = 1) {
        std::vector<USHORT> closed;
        const ULONG64 chunk = 64;
        while (closed.size() < count && next_ + chunk <= sectors()) {
            EXPECT_EQ(write(next_, pattern(next_, chunk, seed)), 0);
            for (ULONG64 s = next_; s < next_ + chunk; s++) {
                USHORT leb = leb_of(s);
                if (held_[leb].empty()) order_.push_back(leb);
                held_[leb].push_back(s);
            }
            next_ += chunk;
            closed.clear();
            for (USHORT leb : order_) {
                if (func_state(leb) == PAV_LEB_FUNC_CLOSED) closed.push_back(leb);
            }
        }
        return closed;
    }
    // Writes the sectors `leb` holds again elsewhere.
    void rewrite(USHORT leb, UCHAR seed) {
        for (ULONG64 s : held_[leb]) ASSERT_EQ(write(s, pattern(s, 1, seed)), 0);
    }
    // A bound on waiting for the groomer's threads, not on their speed: on a loaded machine a
    // block's copy took more than 10 s.
    bool wait_for(const std::function<bool()>& done, int ms = 60000) {
        for (int i = 0; i < ms; i++) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    int count_lines(const std::string& text) {
        int n = 0;
        for (const std::string& line : sim::kernel::debug_texts()) n += line == text ? 1 : 0;
        return n;
    }

    ULONG64 next_ = 0;
    std::vector<USHORT> order_;
    std::map<USHORT, std::vector<ULONG64>> held_;
};

class GroomerUnit : public GroomerHelpers {
  protected:
    bool start_agents() const override { return false; }
};

TEST_F(GroomerUnit, RequestsAndScansMoveTheGroomStatesAndQueues) {
    std::vector<USHORT> lebs = fill_lebs(3);
    ASSERT_EQ(lebs.size(), 3u);
    const USHORT a = lebs[0], b = lebs[1], c = lebs[2];
    USHORT erased = PAV_NO_LEB;
    for (USHORT leb = log_.first_leb; leb < log_.first_leb + log_.leb_count; leb++) {
        if (func_state(leb) == PAV_LEB_FUNC_ERASED) erased = leb;
    }
    ASSERT_NE(erased, PAV_NO_LEB);

    // Scans: normal from idle, urgent from queued, not normal again.
    EXPECT_EQ(groomer_queue_scan(&log_, a, false), 0);
    EXPECT_EQ(groom_state(a), (ULONG)GROOM_SCAN);
    EXPECT_EQ(groomer_queue_scan(&log_, c, false), 0);
    EXPECT_EQ(groomer_queue_scan(&log_, a, true), 0);
    EXPECT_EQ(groom_state(a), (ULONG)GROOM_SCAN_URGENT);
    EXPECT_EQ(groomer_queue_scan(&log_, a, false), -KPAV_EBUSY);
    // Outside the log (EB 0 holds the map) and beyond the card.
    EXPECT_EQ(groomer_queue_scan(&log_, 0, true), -KPAV_EBADF);
    EXPECT_EQ(groomer_request_eb(&log_, eb_count()), -KPAV_EBADF);

    // The urgent queue goes first.
    leb_record* next = groomer_next_scan_leb(&log_);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next - log_.lebs, a);
    EXPECT_EQ(groom_state(a), (ULONG)GROOM_SCANNING);
    groomer_scan_done(&log_, a);
    EXPECT_EQ(groom_state(a), (ULONG)GROOM_IDLE);

    // Requests: from a scan queue (taken off it), again (nothing), of an erased LEB (nothing).
    EXPECT_EQ(groomer_request_eb(&log_, c), 0);
    EXPECT_EQ(groom_state(c), (ULONG)GROOM_REQUESTED);
    EXPECT_EQ(groomer_next_scan_leb(&log_), nullptr);
    EXPECT_EQ(groomer_request_eb(&log_, c), 0);
    EXPECT_EQ(groom_state(c), (ULONG)GROOM_REQUESTED);
    EXPECT_EQ(groomer_request_eb(&log_, erased), 0);
    EXPECT_EQ(groom_state(erased), (ULONG)GROOM_IDLE);

    // Victims: requested ones are taken first; a requeued one comes back first; release.
    EXPECT_EQ(gc_queue_victim(&log_, b, GROOM_REASON_SELECTED), 0);
    EXPECT_EQ(groom_state(b), (ULONG)GROOM_VICTIM);
    EXPECT_EQ(gc_queue_victim(&log_, b, GROOM_REASON_SELECTED), -1);
    bool requested = false;
    leb_record* v = gc_next_victim(&log_, &requested);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v - log_.lebs, c);
    EXPECT_TRUE(requested);
    EXPECT_EQ(groom_state(c), (ULONG)GROOM_ACTIVE);
    gc_release(&log_, c);
    EXPECT_EQ(groom_state(c), (ULONG)GROOM_IDLE);
    v = gc_next_victim(&log_, &requested);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v - log_.lebs, b);
    EXPECT_FALSE(requested);
    gc_requeue(&log_, b);
    EXPECT_EQ(groom_state(b), (ULONG)GROOM_VICTIM);
    EXPECT_FALSE(gc_queues_empty(groomer_));
    v = gc_next_victim(&log_, &requested);
    EXPECT_EQ(v - log_.lebs, b);
    gc_release(&log_, b);
    EXPECT_EQ(gc_next_victim(&log_, &requested), nullptr);
    EXPECT_TRUE(gc_queues_empty(groomer_));

    // While the agents do not run, the events wait in the block's flags.
    kpav_state_change(&log_.state, PAV_LOG_SCANNING, 0);
    EXPECT_EQ(groomer_request_eb(&log_, a), 0);
    EXPECT_EQ(groomer_queue_scan(&log_, b, true), -KPAV_EINVAL);
    EXPECT_EQ(ebinfo_get(channel(), a)->flags & EB_FLAG_GROOM_B, EB_FLAG_GROOM_B);
    EXPECT_EQ(ebinfo_get(channel(), b)->flags & EB_FLAG_GROOM_A, EB_FLAG_GROOM_A);
    EXPECT_EQ(groom_state(a), (ULONG)GROOM_IDLE);
    kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
}

// A LEB that is queued, requested or being groomed already is not queued again, and keeps the
// reason it was taken for: the oldest-LEB switch drops only what it queued, a requested LEB keeps
// its weight.
TEST_F(GroomerUnit, QueueingAVictimAgainKeepsItsFirstReason) {
    std::vector<USHORT> lebs = fill_lebs(3);
    ASSERT_EQ(lebs.size(), 3u);
    const USHORT selected = lebs[0], requested_eb = lebs[1], oldest = lebs[2];
    ASSERT_EQ(gc_queue_victim(&log_, selected, GROOM_REASON_SELECTED), 0);
    ASSERT_EQ(groomer_request_eb(&log_, requested_eb), 0);
    ASSERT_EQ(gc_queue_victim(&log_, oldest, GROOM_REASON_OLDEST), 0);
    bool requested = false;
    leb_record* taken = gc_next_victim(&log_, &requested);  // the requested one goes first
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(taken - log_.lebs, requested_eb);
    const struct {
        USHORT eb;
        ULONG state;
        ULONG reason;
    } cases[] = {
        {selected, GROOM_VICTIM, GROOM_REASON_SELECTED},
        {requested_eb, GROOM_ACTIVE, GROOM_REASON_REQUESTED},
        {oldest, GROOM_VICTIM, GROOM_REASON_OLDEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eb);
        for (ULONG again : {GROOM_REASON_OLDEST, GROOM_REASON_SELECTED}) {
            EXPECT_EQ(gc_queue_victim(&log_, c.eb, again), -1);
            EXPECT_EQ(groom_state(c.eb), c.state);
            EXPECT_EQ(log_.lebs[c.eb].groom_reason, c.reason);
        }
    }
    // The oldest-LEB victims dropped: the selected one stays queued.
    EXPECT_EQ(gc_drop_victims(&log_, GROOM_REASON_OLDEST), 1u);
    EXPECT_EQ(groom_state(oldest), (ULONG)GROOM_IDLE);
    EXPECT_EQ(groom_state(selected), (ULONG)GROOM_VICTIM);
    gc_release(&log_, requested_eb);
    taken = gc_next_victim(&log_, &requested);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken - log_.lebs, selected);
    gc_release(&log_, selected);
}

TEST_F(GroomerUnit, LogBucketsEightPerDoubling) {
    const struct {
        ULONG x, bucket;
    } cases[] = {{0, 0}, {1, 1}, {16, 16}, {17, 17}, {18, 17}, {31, 24}, {32, 24}, {33, 25}, {64, 32}, {1000, 64}};
    for (const auto& c : cases) EXPECT_EQ(log_bucket(c.x), c.bucket) << c.x;
}

// The policies over real closed LEBs whose valid counts the test sets.
class GroomerPolicy : public GroomerUnit {
  protected:
    void SetUp() override {
        GroomerUnit::SetUp();
        if (HasFatalFailure()) return;
        lebs_ = fill_lebs(4);
        ASSERT_EQ(lebs_.size(), 4u);
        for (USHORT leb : lebs_) saved_[leb] = valid(leb);
        usable_ = datalog_leb_capacity(&log_, lebs_[0]);
    }
    void TearDown() override {
        for (auto& [leb, count] : saved_) InterlockedExchange(&log_.counters[leb].valid, count);
        channel()->iface.policy = nullptr;
        GroomerUnit::TearDown();
    }
    void set(std::initializer_list<std::pair<ULONG, LONG>> valid_by_index) {
        for (auto [i, count] : valid_by_index) InterlockedExchange(&log_.counters[lebs_[i]].valid, count);
    }
    // The LEB one selection queues (PAV_NO_LEB: none), taken off the queue again.
    USHORT select(ULONG policy = GC_POLICY_NORMAL) {
        gc_select_and_queue(groomer_, policy, GROOM_REASON_SELECTED);
        bool requested = false;
        leb_record* v = gc_next_victim(&log_, &requested);
        if (v == nullptr) return PAV_NO_LEB;
        gc_release(&log_, (USHORT)(v - log_.lebs));
        return (USHORT)(v - log_.lebs);
    }
    std::vector<USHORT> lebs_;
    std::map<USHORT, LONG> saved_;
    LONG usable_ = 0;
};

TEST_F(GroomerPolicy, EmptyFullTakesANearlyEmptyLebElseTheMostRoom) {
    const LONG u = usable_;
    // Every candidate at 20 % valid or more: the most reclaimable space wins.
    set({{0, u * 9 / 10}, {1, u / 2}, {2, u * 3 / 10}, {3, u - 1}});
    EXPECT_EQ(select(), lebs_[2]);
    // Equal room: the lower erase count.
    set({{1, u * 3 / 10}});
    InterlockedExchange(&ebinfo_get(channel(), lebs_[1])->erase_count, 0);
    InterlockedExchange(&ebinfo_get(channel(), lebs_[2])->erase_count, 7);
    EXPECT_EQ(select(), lebs_[1]);
    // A nearly empty one wins over more room elsewhere is impossible; below 20 % it is taken.
    set({{3, u / 10}});
    EXPECT_EQ(select(), lebs_[3]);
    // Full LEBs (within the reserve) are never candidates: at the reserve's edge exactly not, a
    // packet short of it they are.
    set({{0, u}, {1, u}, {2, u}, {3, u}});
    EXPECT_EQ(select(), PAV_NO_LEB);
    const ULONG reserve = groomer_->normal_reserve;
    groomer_->normal_reserve = 16;
    set({{1, u - 16}});
    EXPECT_EQ(select(), PAV_NO_LEB) << "valid packets and the reserve fill the LEB";
    set({{1, u - 17}});
    EXPECT_EQ(select(), lebs_[1]);
    groomer_->normal_reserve = reserve;
    set({{1, u}});
    // bcbau scores the room against the work, by age: with equal ages the emptiest.
    groomer_->policy = 1;
    set({{0, u / 2}, {1, u / 4}, {2, u - 1}, {3, u}});
    EXPECT_EQ(select(), lebs_[1]);
    groomer_->policy = 0;
}

// Under pressure, a writer waiting for erased space or the detach's compaction, a LEB whose dead
// packets the reserve keeps from the selection is taken all the same: the one with the most.
TEST_F(GroomerPolicy, UnderPressureTheMostDeadPacketsAreTakenWithinTheReserve) {
    const LONG u = usable_;
    const ULONG reserve = groomer_->normal_reserve;
    groomer_->normal_reserve = 16;
    set({{0, u}, {1, u - 3}, {2, u - 5}, {3, u}});
    EXPECT_EQ(select(), PAV_NO_LEB) << "no pressure: within the reserve";
    InterlockedExchange(&groomer_->writers_waiting, 1);
    EXPECT_EQ(select(), lebs_[2]) << "a writer waits";
    InterlockedExchange(&groomer_->writers_waiting, 0);
    ASSERT_NE(kpav_state_change(&log_.state, PAV_LOG_COMPACTION, 1, PAV_LOG_RUNNING), 0);
    EXPECT_EQ(select(), lebs_[2]) << "the detach compacts";
    kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
    EXPECT_EQ(select(GC_POLICY_IDLE), PAV_NO_LEB) << "the idle pass is never pressed";
    groomer_->normal_reserve = reserve;
}

// The oldest-LEB policy takes the LEB erased longest ago, however full.
TEST_F(GroomerPolicy, TheOldestPolicyTakesTheLebErasedLongestAgo) {
    const LONG u = usable_;
    set({{0, u}, {1, u / 2}, {2, u}, {3, 1}});
    const ULONG now = log_agent_now_seconds();
    const ULONG unit = groomer_->age_unit != 0 ? groomer_->age_unit : 1;
    const ULONG ages[4] = {10 * unit, 50 * unit, 20 * unit, 2 * unit};
    for (size_t i = 0; i < 4; i++) ebinfo_get(channel(), lebs_[i])->erase_time = now - ages[i];
    EXPECT_EQ(select(GC_POLICY_OLDEST), lebs_[1]);
    ebinfo_get(channel(), lebs_[2])->erase_time = now - 90 * unit;
    EXPECT_EQ(select(GC_POLICY_OLDEST), lebs_[2]);
}

TEST_F(GroomerPolicy, LowPeLevelsWearOnlyWhenItHasSpread) {
    nand_media_policy media{};
    media.rated_wear = 3000;
    media.values_b[0] = 100;  // a spread of 30 erases
    channel()->iface.policy = &media;
    const LONG u = usable_;
    set({{0, u}, {1, u}, {2, u}, {3, u}});  // nothing for the normal policy
    eb_table* table = ebinfo_table(channel());
    for (ULONG eb = 0; eb < table->count; eb++) InterlockedExchange(&table->info[eb].erase_count, 100);
    groomer_->select_rounds = groomer_->wear_check_period;
    EXPECT_EQ(select(), PAV_NO_LEB) << "an evenly worn device needs no levelling";
    InterlockedExchange(&table->info[lebs_[2]].erase_count, 60);
    groomer_->select_rounds = groomer_->wear_check_period;
    EXPECT_EQ(select(), lebs_[2]);
    // The least worn candidate above the device's mean is no reason to level (a signed
    // difference): the erased blocks slightly less worn than every candidate.
    for (ULONG eb = 0; eb < table->count; eb++) InterlockedExchange(&table->info[eb].erase_count, 95);
    for (USHORT leb : lebs_) InterlockedExchange(&table->info[leb].erase_count, 100);
    groomer_->select_rounds = groomer_->wear_check_period;
    EXPECT_EQ(select(), PAV_NO_LEB);
}

// Host reads through the channel count the reads of their block; every Nth (N: the interval of
// the media policy the channel took at its part set-up, here the ONFi family's) asks the card's
// read-count policy, and its answer reaches the groomer: a sample queues the block for an urgent
// scan, a refresh requests its grooming. The block's read count is set near the figure each case
// is about; the reads that reach it are real.
class GroomerReadCounts : public GroomerUnit {
  protected:
    void configure() override {
        GroomerUnit::configure();
        owner_.nand_controller_init = onfi_family_init;
        owner_.read_count_policy = controller_channel_ops.read_count_policy;
    }
    static int onfi_family_init(nand_dev* channel) {
        int rc = geometry_from_card(channel);
        return rc != 0 ? rc : nand_media_policy_select(channel, 5);
    }
};

TEST_F(GroomerReadCounts, EveryNthReadOfABlockAsksThePolicyAndTheGroomerActs) {
    ASSERT_EQ(channel()->iface.scan_interval, 450000u);
    const struct {
        const char* what;
        ULONG erase_count;
        LONG64 reads_before;
        ULONG64 sectors;  // read at once from the block's first sector
        ULONG state;      // the block's groom state after the read
    } cases[] = {
        {"the 450000th read is sampled", 0, 449999, 1, GROOM_SCAN_URGENT},
        {"a read of several pages that passes it is sampled", 0, 449999, 64, GROOM_SCAN_URGENT},
        {"the read after it asks nothing", 0, 450000, 1, GROOM_IDLE},
        {"a new block's 1800000th read is sampled", 0, 1799999, 1, GROOM_SCAN_URGENT},
        {"a worn block's is its refresh", 11000, 1799999, 1, GROOM_REQUESTED},
        {"a new block is refreshed at its 18000000th", 0, 17999999, 1, GROOM_REQUESTED},
    };
    std::vector<USHORT> lebs = fill_lebs(std::size(cases));
    ASSERT_EQ(lebs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const USHORT leb = lebs[i];
        const std::vector<ULONG64>& held = held_[leb];
        ASSERT_GE(held.size(), c.sectors);
        eb_info* info = ebinfo_get(channel(), leb);
        InterlockedExchange(&info->erase_count, (LONG)c.erase_count);
        InterlockedExchange64(&info->read_count, c.reads_before);
        ASSERT_EQ(groom_state(leb), (ULONG)GROOM_IDLE);
        std::vector<UCHAR> out;
        ASSERT_EQ(read(held.front(), c.sectors, &out), 0);
        EXPECT_EQ(out, pattern(held.front(), c.sectors, 1));
        const LONG64 pages = ReadNoFence64(&info->read_count) - c.reads_before;
        ASSERT_GE(pages, c.sectors > 1 ? 2 : 1) << "the read's pages were counted";
        EXPECT_EQ(groom_state(leb), c.state);
    }
}

TEST_F(GroomerUnit, TheThrottleCurveRunsFromTenAtTheHighWaterToTenThousandAtTheLow) {
    const ULONG64 low = 1000, high = 3000;
    EXPECT_EQ(gc_throttle_curve(5000, low, high), 10u);
    EXPECT_EQ(gc_throttle_curve(high, low, high), 10u);
    EXPECT_EQ(gc_throttle_curve(low, low, high), 10000u);
    EXPECT_EQ(gc_throttle_curve(0, low, high), 10000u);
    // x = 500: c = 125, c^3 / 10^6 = 1 (integer steps), so 1 x 9990 / 1000 + 10.
    EXPECT_EQ(gc_throttle_curve(2000, low, high), 19u);
    ULONG previous = 0;
    for (ULONG64 free = high; free >= low && free <= high; free -= 50) {
        ULONG curve = gc_throttle_curve(free, low, high);
        EXPECT_GE(curve, previous) << free;
        previous = curve;
    }
    // The value: falling free space raises it; a requested victim never gets less than 800.
    const ULONG64 l = gc_low_water(groomer_), h = gc_high_water(groomer_);
    LONG last = 0;
    for (ULONG64 free = h + 1000; free + 500 > l; free -= 500) {
        LONG value = gc_throttle_compute(groomer_, 500, 1000, false, free);
        EXPECT_GE(value, last) << free;
        EXPECT_GE(value, 4);
        last = value;
    }
    InterlockedExchange64(&groomer_->throttle_credit, 1234);
    EXPECT_EQ(gc_throttle_compute(groomer_, 0, 1000, true, h + 1000), 800);
    EXPECT_EQ(ReadNoFence64(&groomer_->throttle_credit), 0);
}

// The scheduler's credit: host work picked while the groomer's waited raises it by the value per
// packet (eight times for appends), groomer work lowers it by 800 per packet; the urgency the
// scheduler reads is the value, positive while the credit is.
TEST_F(GroomerUnit, TheCreditBalancesHostPacketsAgainstGroomerPackets) {
    const nand_dev_client_ops* ops = channel_client_ops(channel());
    auto request_of = [&](ULONG type, bool groomer, ULONG sectors) {
        velkor_request r{};
        r.type = type;
        r.flags = groomer ? REQ_GROOMER : 0;
        r.params.append.size = sectors * log_.sector_size;
        r.params.read.data_length = sectors * log_.sector_size;
        return r;
    };
    InterlockedExchange(&groomer_->throttle_value, 100);
    InterlockedExchange64(&groomer_->throttle_credit, 0);
    EXPECT_EQ(ops->grooming_urgency(channel()), -100);
    velkor_request host_append = request_of(REQUEST_APPEND, false, 8);
    velkor_request groomer_append = request_of(REQUEST_APPEND, true, 8);
    velkor_request host_read = request_of(REQUEST_READ, false, 8);
    const struct {
        velkor_request* request;
        int final;
        LONG64 credit_before, credit_after;
    } cases[] = {
        {&host_append, 1, 0, 100 * 8 * 8},    // host ahead: credit for the groomer
        {&host_append, 0, 10, 10},            // not final, credit positive: nothing
        {&host_append, 0, -10, -10 + 6400},   // not final, credit not positive: counted
        {&host_read, 1, 0, 800},              // reads count once per packet
        {&groomer_append, 1, 6400, 0},        // the groomer spends 800 per packet
        {&groomer_append, 0, 0, 0},           // not final, no credit left: nothing
        {&groomer_append, 0, 1, 1 - 6400},
    };
    for (const auto& c : cases) {
        InterlockedExchange64(&groomer_->throttle_credit, c.credit_before);
        ops->pick_notice(channel(), c.request, c.final);
        EXPECT_EQ(ReadNoFence64(&groomer_->throttle_credit), c.credit_after)
            << "type " << c.request->type << " groomer " << ((c.request->flags & REQ_GROOMER) != 0) << " final "
            << c.final << " credit " << c.credit_before;
    }
    InterlockedExchange64(&groomer_->throttle_credit, 1);
    EXPECT_EQ(ops->grooming_urgency(channel()), 100);
    // Host writes per groomer packet let through while the groomer is preferred: value x 8 / 800.
    // Falling free space raises the value, so fewer host writes go between the groomer's.
    LONG high_space = gc_throttle_compute(groomer_, 500, 1000, false, gc_high_water(groomer_));
    LONG low_space = gc_throttle_compute(groomer_, 500, 1000, false, gc_low_water(groomer_));
    EXPECT_LT(high_space, low_space);
}

TEST_F(GroomerUnit, ACompactionWhoseLogFailsReturnsMinusFiveAndLeavesTheGroomerPaused) {
    kpav_state_change(&groomer_->state, GROOMER_RUNNING, 0);
    kpav_state_change(&log_.state, PAV_LOG_UNRECOVERABLE_ERROR, 0);
    clear_debug_lines();
    EXPECT_EQ(gc_make_room_for_metadata(&log_, free_packets() + 1), -KPAV_EIO);
    EXPECT_EQ(ReadNoFence(&groomer_->paused), 1);
    EXPECT_TRUE(logged("dov0: Compacting to free space for metadata storage.  This may take several minutes.\n"));
    EXPECT_EQ(count_lines("dov0: Groomer error while making room for metadata (" + std::to_string(free_packets()) +
                          " free " + std::to_string(free_packets() + 1) + " needed).\n"),
              1);
    kpav_state_change(&groomer_->state, GROOMER_INITIALISED, 0);
    kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
}

TEST_F(GroomerUnit, TheKinfoTunablesCheckWhatTheyAreGiven) {
    ASSERT_EQ(pav_driver_kinfo_init(), 0);
    kinfo_node* dir = nullptr;
    ASSERT_EQ(kinfo_create_dir(nullptr, "dov0", &dir), 0);
    ASSERT_EQ(gc_thread_create(&log_), 0);  // max-vbm-ranges lives in the GC context
    ASSERT_EQ(groomer_kinfo_create(&log_, dir), 0);
    auto write32 = [](const char* name, ULONG value) {
        kinfo_query q = make_query(name, 4, KINFO_UINT32, KINFO_WRITE);
        q.value.uint32 = value;
        return kinfo_user_access(nullptr, &q, nullptr);
    };
    auto read32 = [](const char* name) {
        kinfo_query q = make_query(name, 4, KINFO_UINT32, KINFO_READ);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
        return q.value.uint32;
    };
    auto write64 = [](const char* name, ULONG64 value) {
        kinfo_query q = make_query(name, 8, KINFO_UINT64, KINFO_WRITE);
        q.value.uint64 = value;
        return kinfo_user_access(nullptr, &q, nullptr);
    };
    auto read64 = [](const char* name) {
        kinfo_query q = make_query(name, 8, KINFO_UINT64, KINFO_READ);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), 0);
        return q.value.uint64;
    };
    EXPECT_EQ(read32("dov0.groomer.devstats.enabled"), 0u) << "the groomer's own I/O figures";
    clear_debug_lines();
    EXPECT_EQ(write32("dov0.groomer.max-vbm-ranges", 0), -KPAV_EINVAL);
    EXPECT_EQ(read32("dov0.groomer.max-vbm-ranges"), 100u);
    EXPECT_TRUE(logged("dov0: Groomer max_vbm_ranges for log data out of range 1..100, unchanged.\n"));
    EXPECT_EQ(write32("dov0.groomer.max-vbm-ranges", 7), 0);
    EXPECT_EQ(read32("dov0.groomer.max-vbm-ranges"), 7u);
    EXPECT_TRUE(logged("dov0: Groomer max_vbm_ranges for log data changed to 7.\n"));
    EXPECT_EQ(write32("dov0.groomer.groom-oldest-leb-interval", 100), 0);
    EXPECT_EQ(read32("dov0.groomer.groom-oldest-leb-interval"), 100u);
    EXPECT_TRUE(logged("dov0: Oldest groom value should be greater than 1/10 second (100)\n"));
    EXPECT_EQ(write32("dov0.groomer.groom-oldest-leb-count", 0), 0);
    EXPECT_TRUE(logged("dov0: Disable oldest groomer for log data\n"));
    const ULONG ppl = log_.packets_per_leb;
    const ULONG64 low_before = read64("dov0.groomer.low-water");
    EXPECT_EQ(write64("dov0.groomer.low-water-delta", ppl - 1), -KPAV_EINVAL);
    EXPECT_TRUE(logged("dov0: Low water delta " + std::to_string(ppl - 1) + " too small (minimum " +
                       std::to_string(ppl) + ") for log data\n"));
    EXPECT_EQ(read64("dov0.groomer.low-water"), low_before);
    EXPECT_EQ(write64("dov0.groomer.low-water-delta", 3ull * ppl), 0);
    EXPECT_TRUE(logged("dov0: Set low water delta to " + std::to_string(3ull * ppl) + " packets for log data\n"));
    EXPECT_EQ(read64("dov0.groomer.low-water"), read64("dov0.groomer.runway") + 3ull * ppl);
    EXPECT_EQ(read64("dov0.groomer.high-water"), read64("dov0.groomer.low-water") + read64("dov0.groomer.high-water-delta"));
    const ULONG64 log_packets = (ULONG64)ppl * log_.leb_count;
    EXPECT_EQ(write64("dov0.groomer.high-water-delta", log_packets + 1), -KPAV_EINVAL);
    EXPECT_TRUE(logged("dov0: High water delta " + std::to_string(log_packets + 1) + " too large (maximum " +
                       std::to_string(log_packets) + ") for log data\n"));
    {
        char shown[16] = {};
        kinfo_query q = make_query("dov0.groomer.active-eb", sizeof shown, KINFO_TEXT, KINFO_READ);
        EXPECT_EQ(kinfo_user_access(nullptr, &q, shown), 0);
        EXPECT_STREQ(shown, "none\n") << "no block is groomed";
    }

    // The oldest-LEB switch takes 0 and 1; set back to 0 it takes the oldest LEBs still waiting
    // back to idle, and leaves the other victims queued.
    EXPECT_EQ(write32("dov0.groomer.groom-oldest-leb-count", 1000), -KPAV_EINVAL);
    EXPECT_TRUE(logged("dov0: Groomer groom-oldest-leb-count 1000 out of range 0..1 for log data, unchanged.\n"));
    EXPECT_EQ(write32("dov0.groomer.groom-oldest-leb-interval", 99), -KPAV_EINVAL);
    EXPECT_EQ(read32("dov0.groomer.groom-oldest-leb-interval"), 100u);
    EXPECT_EQ(write32("dov0.groomer.idle-groom-rate", 10241), -KPAV_EINVAL);
    const USHORT oldest = (USHORT)(log_.first_leb + 1);
    const USHORT selected = (USHORT)(log_.first_leb + 2);
    EXPECT_EQ(write32("dov0.groomer.groom-oldest-leb-count", 1), 0);
    ASSERT_EQ(gc_queue_victim(&log_, oldest, GROOM_REASON_OLDEST), 0);
    ASSERT_EQ(gc_queue_victim(&log_, selected, GROOM_REASON_SELECTED), 0);
    EXPECT_EQ(write32("dov0.groomer.groom-oldest-leb-count", 0), 0);
    EXPECT_EQ(groom_state(oldest), (ULONG)GROOM_IDLE);
    EXPECT_EQ(groom_state(selected), (ULONG)GROOM_VICTIM);
    bool requested = false;
    leb_record* next = gc_next_victim(&log_, &requested);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next - log_.lebs, selected);
    EXPECT_EQ(gc_next_victim(&log_, &requested), nullptr) << "the oldest one is no longer queued";
    gc_release(&log_, selected);

    kinfo_query q = make_query("dov0.groomer.runway", 8, KINFO_UINT64, KINFO_WRITE);
    EXPECT_EQ(kinfo_user_access(nullptr, &q, nullptr), -KPAV_EACCES);
    groomer_kinfo_remove(&log_);
    gc_thread_stop(&log_);
    pav_driver_kinfo_exit();
}

// ---- With the groomer's threads

class GroomerRunning : public GroomerHelpers {};

TEST_F(GroomerRunning, ALebWithNoValidPacketIsErasedWithoutCopying) {
    std::vector<USHORT> lebs = fill_lebs(2);
    ASSERT_EQ(lebs.size(), 2u);
    const USHORT leb = lebs[0];
    rewrite(leb, 9);
    ASSERT_EQ(valid(leb), 0);
    const LONG64 copied = ReadNoFence64(&groomer_->packets_copied);
    ASSERT_EQ(groomer_request_eb(&log_, leb), 0);
    EXPECT_TRUE(wait_for([&] { return func_state(leb) == PAV_LEB_FUNC_ERASED; }));
    EXPECT_TRUE(wait_for([&] { return groom_state_locked(leb) == GROOM_IDLE; }));
    EXPECT_EQ(ReadNoFence64(&groomer_->packets_copied), copied);
    EXPECT_EQ(ebinfo_get(channel(), leb)->condition, EB_COND_ERASE_FIRST);
}

TEST_F(GroomerRunning, ARequestedLebIsCopiedForwardAndErased) {
    std::vector<USHORT> lebs = fill_lebs(2);
    ASSERT_EQ(lebs.size(), 2u);
    const USHORT leb = lebs[0];
    const std::vector<ULONG64> sectors_held = held_[leb];
    kpav_spin_lock(&groomer_->io_lock);
    groomer_->io_stats->enabled = 1;  // the groomer's own I/O figures, apart from the host's
    kpav_spin_unlock(&groomer_->io_lock);
    ASSERT_EQ(groomer_request_eb(&log_, leb), 0);
    EXPECT_TRUE(wait_for([&] { return func_state(leb) == PAV_LEB_FUNC_ERASED; }));
    EXPECT_EQ(ReadNoFence64(&groomer_->packets_copied), (LONG64)sectors_held.size());
    devstats_io io[DEVSTATS_TYPES];
    kpav_spin_lock(&groomer_->io_lock);  // the figures are changed under it
    std::memcpy(io, groomer_->io_stats->io, sizeof io);
    kpav_spin_unlock(&groomer_->io_lock);
    EXPECT_GE(io[0].completions, 1u) << "the groomer's reads";
    EXPECT_GE(io[1].completions, 1u) << "and its writes";
    EXPECT_EQ(io[0].errors + io[1].errors, 0u);
    EXPECT_EQ(io[2].completions + io[3].completions, 0u);
    for (ULONG64 s : sectors_held) {
        EXPECT_NE(leb_of(s), leb);
        std::vector<UCHAR> out;
        ASSERT_EQ(read(s, 1, &out), 0);
        ASSERT_EQ(out, pattern(s, 1, 1)) << s;
    }
}

// Unreadable LEBs: three passes each (the retries a packet at a time), then the data-integrity
// path. Small LEBs keep the retries short.
class GroomerLadder : public GroomerHelpers {
  protected:
    ULONG rows() const override { return 4; }
    ULONG64 sectors() const override { return 4000; }
};

// The fifth slows writes, and rewriting their sectors takes them back and the slow-down away.
// The first of them keeps a single valid sector: a pass that cannot read it leaves exactly one
// behind, and the LEB is groomed again and kept rather than erased with it.
TEST_F(GroomerLadder, TheFifthUnreadableLebSlowsWritesAndRewritingThemUndoesIt) {
    std::vector<USHORT> lebs = fill_lebs(5);
    ASSERT_EQ(lebs.size(), 5u);
    const std::vector<ULONG64> first = held_[lebs[0]];
    for (size_t i = 1; i < first.size(); i++) ASSERT_EQ(write(first[i], pattern(first[i], 1, 3)), 0);
    held_[lebs[0]].resize(1);
    ASSERT_EQ(valid(lebs[0]), 1);
    clear_debug_lines();
    for (USHORT leb : lebs) {
        model_->inject("read_uncorrectable", "eb=" + std::to_string(leb) + " times=always");
        ASSERT_EQ(groomer_request_eb(&log_, leb), 0);
    }
    ASSERT_TRUE(wait_for([&] { return ReadNoFence(&groomer_->unreadable) == 5; }, 60000));
    model_->clear("read_uncorrectable");
    std::vector<UCHAR> kept;
    ASSERT_EQ(read(first[0], 1, &kept), 0);
    EXPECT_EQ(kept, pattern(first[0], 1, 1)) << "the sector left behind";
    for (USHORT leb : lebs) {
        EXPECT_EQ(groom_state(leb), (ULONG)GROOM_UNREADABLE);
        char line[128];
        std::snprintf(line, sizeof line, "pavwrn Corvane driver: Unable to read gc data from LEB %4u.\n", leb);
        EXPECT_EQ(count_lines(line), 1) << line;
        std::snprintf(line, sizeof line, "dov0: Unable to GC EB %4u after 2 retries (error -5): %d sectors were ungroomed\n",
                      leb, (int)held_[leb].size());
        EXPECT_EQ(count_lines(line), 1) << line;
    }
    EXPECT_EQ(count_lines("dov0: Rewrite affected LBAs before reboot.\n"), 5);
    EXPECT_EQ(count_lines("pavwrn Corvane driver: Unable to read gc data from too many LEBs. Slowing writes.\n"), 1);
    EXPECT_EQ(count_lines("dov0: Rewrite all unreadable gc data LBAs to remove this limitation.\n"), 1);
    EXPECT_EQ(bdev_write_mode(device_), BDEV_WRITE_REDUCED);

    clear_debug_lines();
    for (USHORT leb : lebs) rewrite(leb, 2);
    gc_empty_unreadable(groomer_);
    EXPECT_EQ(ReadNoFence(&groomer_->unreadable), 0);
    for (USHORT leb : lebs) {
        EXPECT_EQ(groom_state(leb), (ULONG)GROOM_IDLE);
        char line[96];
        std::snprintf(line, sizeof line, "dov0: EB %4d emptied of data integrity failure.\n", leb);
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_EQ(count_lines("dov0: Removing write throttling due to data integrity failure.\n"), 1);
    EXPECT_EQ(bdev_write_mode(device_), BDEV_WRITE_NORMAL);
}

TEST_F(GroomerLadder, TheNinthUnreadableLebFailsTheDevice) {
    std::vector<USHORT> lebs = fill_lebs(9);
    ASSERT_EQ(lebs.size(), 9u);
    clear_debug_lines();
    for (USHORT leb : lebs) {
        model_->inject("read_uncorrectable", "eb=" + std::to_string(leb) + " times=always");
        ASSERT_EQ(groomer_request_eb(&log_, leb), 0);
    }
    ASSERT_TRUE(wait_for([&] { return ReadNoFence((volatile LONG*)&log_.state.value) == PAV_LOG_UNRECOVERABLE_ERROR; }, 120000));
    model_->clear("read_uncorrectable");
    EXPECT_EQ(ReadNoFence(&groomer_->unreadable), 9);
    EXPECT_EQ(count_lines("paverr Corvane driver: 18466 Failing device. Unable to read gc data from too many LEBs.\n"), 1);
    EXPECT_EQ(count_lines("dov0: Rewrite affected LBAs before reboot.\n"), 8);
    EXPECT_TRUE(channel_failed(channel()));
}

// The scanner's health pass finds a block whose pads reported errors and hands it to the groomer.
TEST_F(GroomerRunning, TheScannerHandsAWeakBlockToTheGroomer) {
    std::vector<USHORT> lebs = fill_lebs(2);
    ASSERT_EQ(lebs.size(), 2u);
    const USHORT leb = lebs[0];
    ebinfo_record_pad_error(channel(), leb, 1, 3);
    // The pad error may raise the block's own urgent scan first: asked again, it is already queued
    // or being scanned.
    int queued = groomer_queue_scan(&log_, leb, true);
    ASSERT_TRUE(queued == 0 || queued == -KPAV_EBUSY) << queued;
    EXPECT_TRUE(wait_for([&] { return func_state(leb) == PAV_LEB_FUNC_ERASED; }));
    scanner_figures figures{};
    ASSERT_EQ(scanner_get_figures(&log_, &figures), 0);
    EXPECT_EQ(figures.handed_to_groomer, 1u);
    EXPECT_GE(figures.scanned, 1u);  // the scan selector may have had another block scanned
    // A healthy block goes back to idle.
    ASSERT_EQ(groomer_queue_scan(&log_, lebs[1], false), 0);
    EXPECT_TRUE(wait_for([&] {
        scanner_figures f{};
        return scanner_get_figures(&log_, &f) == 0 && f.scanned >= 2 && groom_state(lebs[1]) == GROOM_IDLE;
    }));
    EXPECT_EQ(func_state(lebs[1]), (ULONG)PAV_LEB_FUNC_CLOSED);
}

// A detach may turn the log to compaction before the groomer's threads first look at it (right
// after an attach): they take compaction for running, groom, and the compaction gets its room
// (they waited for "running" and the detach for their grooming, until its time-out).
class GroomerStartedInCompaction : public GroomerHelpers {
  protected:
    bool start_agents() const override { return false; }
    void TearDown() override {
        compaction_timeout_ms = saved_timeout_;
        GroomerHelpers::TearDown();
    }
    LONG saved_timeout_ = compaction_timeout_ms;
};

TEST_F(GroomerStartedInCompaction, TheThreadsGroomForTheCompaction) {
    std::vector<USHORT> lebs = fill_lebs(2);
    ASSERT_EQ(lebs.size(), 2u);
    rewrite(lebs[0], 9);
    ASSERT_EQ(valid(lebs[0]), 0);
    ASSERT_NE(kpav_state_change(&log_.state, PAV_LOG_COMPACTION, 1, PAV_LOG_RUNNING), 0);
    ASSERT_NO_FATAL_FAILURE(start_groomer(false));
    compaction_timeout_ms = 20000;  // a bound for the test; the threads groom within it
    const ULONG64 wanted = free_packets() + log_.packets_per_leb / 2;
    EXPECT_EQ(gc_make_room_for_metadata(&log_, wanted), 0);
    EXPECT_GE(free_packets(), wanted);
    // The emptied block was erased; the log may already have opened it again.
    const ULONG state = func_state(lebs[0]);
    EXPECT_TRUE(state == PAV_LEB_FUNC_ERASED || state == PAV_LEB_FUNC_WRITING) << state;
    kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
}

// An urgent scan may name any block, but only a closed one takes the health pass (which programs
// its unwritten tail): the open append block and an erased one are given back untouched.
TEST_F(GroomerRunning, AnUrgentScanProgramsNothingIntoAnOpenOrErasedBlock) {
    std::vector<USHORT> lebs = fill_lebs(1);
    ASSERT_EQ(lebs.size(), 1u);
    const USHORT open = log_.append_leb;
    USHORT erased = PAV_NO_LEB;
    for (USHORT leb = log_.first_leb; leb < log_.first_leb + log_.leb_count; leb++) {
        if (func_state(leb) == PAV_LEB_FUNC_ERASED) erased = leb;
    }
    ASSERT_NE(open, PAV_NO_LEB);
    ASSERT_NE(erased, PAV_NO_LEB);
    model_->wait_idle();
    const uint64_t programs = model_->counters().programs;
    ULONG64 scanned = 0;
    for (USHORT leb : {open, erased}) {
        SCOPED_TRACE(leb);
        ASSERT_EQ(groomer_queue_scan(&log_, leb, true), 0);
        scanned++;
        EXPECT_TRUE(wait_for([&] {
            scanner_figures f{};
            return scanner_get_figures(&log_, &f) == 0 && f.scanned >= scanned && groom_state(leb) == GROOM_IDLE;
        }));
    }
    model_->wait_idle();
    EXPECT_EQ(model_->counters().programs, programs);
    EXPECT_EQ(func_state(open), (ULONG)PAV_LEB_FUNC_WRITING);
    // The open block still takes the writes that follow.
    EXPECT_EQ(fill_lebs(2).size(), 2u);
}

// A pass whose block the groomer takes stops at its next page: the block is handed to the
// groomer or queued as its victim while the card holds one of the pass's sample reads, and once
// the read completes the pass ends abandoned, the scanner hands nothing over and the groomer
// erases the block without waiting for a whole pass.
class GroomerHeldSample : public GroomerHelpers {
  protected:
    sim::card::CardConfig card_config() const override {
        sim::card::CardConfig config = GroomerHelpers::card_config();
        config.channel.stats = [gate = gate_](const sim::card::StatsQuery& q) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            if (q.sample && q.eb == gate->eb && !gate->released) {
                gate->held = true;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->released; });
            }
            return std::vector<sim::card::LaneStats>{};
        };
        return config;
    }
    void TearDown() override {
        release();
        GroomerHelpers::TearDown();
    }
    void hold(USHORT eb) {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->eb = eb;
        gate_->held = false;
        gate_->released = false;
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lock(gate_->mutex);
        return gate_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->released = true;
        gate_->changed.notify_all();
    }

    struct gate {
        std::mutex mutex;
        std::condition_variable changed;
        uint32_t eb = ~0u;
        bool held = false;
        bool released = true;
    };
    std::shared_ptr<gate> gate_ = std::make_shared<gate>();
};

TEST_F(GroomerHeldSample, APassStopsWhenTheGroomerTakesItsBlock) {
    std::vector<USHORT> lebs = fill_lebs(3);
    ASSERT_EQ(lebs.size(), 3u);
    const struct {
        const char* taker;
        int (*take)(pav_log* log, USHORT eb);
    } cases[] = {
        {"handed to the groomer", [](pav_log* log, USHORT eb) { return groomer_request_eb(log, eb); }},
        {"queued as a victim", [](pav_log* log, USHORT eb) { return gc_queue_victim(log, eb, GROOM_REASON_SELECTED); }},
    };
    ULONG64 abandoned = 0;
    std::vector<ULONG64> stopped_samples;
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].taker);
        const USHORT leb = lebs[i];
        scanner_figures before{};
        ASSERT_EQ(scanner_get_figures(&log_, &before), 0);
        hold(leb);
        int queued = groomer_queue_scan(&log_, leb, true);
        ASSERT_TRUE(queued == 0 || queued == -KPAV_EBUSY) << queued;
        ASSERT_TRUE(wait_held()) << "the pass never sampled the block";
        scanner_figures during{};
        ASSERT_EQ(scanner_get_figures(&log_, &during), 0);
        EXPECT_EQ(during.active_eb, leb);
        ASSERT_EQ(cases[i].take(&log_, leb), 0);
        release();
        abandoned++;
        scanner_figures after{};
        EXPECT_TRUE(wait_for([&] {
            return scanner_get_figures(&log_, &after) == 0 && after.pads.abandoned == abandoned && after.active_eb == -1;
        })) << after.pads.abandoned;
        EXPECT_EQ(after.handed_to_groomer, before.handed_to_groomer);
        stopped_samples.push_back(after.pads.samples - before.pads.samples);
        if (i == 0) {
            EXPECT_TRUE(wait_for([&] { return func_state(leb) == PAV_LEB_FUNC_ERASED; }));
        }
    }
    // A pass over a block nobody takes runs to its end, and samples more than a stopped one.
    scanner_figures before{};
    ASSERT_EQ(scanner_get_figures(&log_, &before), 0);
    ASSERT_EQ(groomer_queue_scan(&log_, lebs[2], true), 0);
    scanner_figures last{};
    EXPECT_TRUE(wait_for([&] {
        return scanner_get_figures(&log_, &last) == 0 && last.pads.passes > before.pads.passes &&
               last.active_eb == -1 && groom_state(lebs[2]) == GROOM_IDLE;
    }));
    EXPECT_EQ(last.pads.abandoned, abandoned);
    for (ULONG64 stopped : stopped_samples) {
        EXPECT_LT(stopped, last.pads.samples - before.pads.samples);
    }
}

// After a scan period every closed block is due: the scan selector queues them all and the
// scanner passes over each.
TEST_F(GroomerRunning, AfterAScanPeriodTheScanSelectorQueuesEveryClosedBlock) {
    std::vector<USHORT> lebs = fill_lebs(3);
    ASSERT_EQ(lebs.size(), 3u);
    sim::kernel::advance_clock(2ull * 86400 * 10000000);
    EXPECT_TRUE(wait_for([&] {
        scanner_figures f{};
        return scanner_get_figures(&log_, &f) == 0 && f.scanned >= lebs.size();
    }));
    EXPECT_TRUE(wait_for([&] {
        for (USHORT leb : lebs) {
            if (groom_state(leb) != GROOM_IDLE) return false;
        }
        return true;
    }));
}

// A call of the channel into the log that found the groomer (the scheduler asking its urgency, a
// block event) holds it: the groomer's exit unlinks it at once, so later calls find none, but
// frees it only after that call returned.
TEST_F(GroomerRunning, TheGroomerOutlivesAChannelCallThatFoundIt) {
    stop_groomer();  // its agents first, as a detach does; the channel keeps running
    nand_dev* ch = channel();
    ASSERT_EQ(channel_client_enter(ch), &log_);
    groomer* held = groomer_of(&log_);
    ASSERT_EQ(held, groomer_);
    groomer_ = nullptr;  // exits here
    {
        bounded_thread exit_groomer("groomer exit", [&] { gc_exit(&log_); });
        EXPECT_TRUE(eventually([&] { return groomer_of(&log_) == nullptr; }));
        const nand_dev_client_ops* ops = channel_client_ops(ch);
        EXPECT_EQ(ops->grooming_urgency(ch), 0) << "a later call finds no groomer, and returns";
        ops->eb_event_b(ch, log_.first_leb);
        EXPECT_NE(ReadNoFence(&ebinfo_get(ch, log_.first_leb)->flags) & EB_FLAG_GROOM_B, 0);
        EXPECT_FALSE(exit_groomer.finished_within(100)) << "freed while a call held it";
        EXPECT_EQ(held->log, &log_);
        channel_client_leave(ch);
        exit_groomer.join();
    }
}

// A scanner that finds the log stopping never runs, yet its stop returns, and blocks queued for
// it go back to idle.
TEST_F(GroomerUnit, AScannerThatNeverRunsStillExitsAndLeavesNoBlockQueued) {
    std::vector<USHORT> lebs = fill_lebs(2);
    ASSERT_EQ(lebs.size(), 2u);
    kpav_state_change(&log_.state, PAV_LOG_AGENTS_QUIESCING, 0);
    ASSERT_EQ(groomer_queue_scan(&log_, lebs[0], true), 0);
    ASSERT_EQ(groomer_queue_scan(&log_, lebs[1], false), 0);
    ASSERT_EQ(scanner_create(&log_), 0);
    scanner_destroy(&log_);
    EXPECT_EQ(groom_state(lebs[0]), (ULONG)GROOM_IDLE);
    EXPECT_EQ(groom_state(lebs[1]), (ULONG)GROOM_IDLE);
    ASSERT_EQ(scan_selector_create(&log_), 0);
    scan_selector_destroy(&log_);
    kpav_state_change(&log_.state, PAV_LOG_RUNNING, 0);
}

TEST_F(GroomerUnit, ScanSlotsSpreadOverThePeriodInSixtyFourBits) {
    const ULONG day = 86400;
    EXPECT_EQ(scan_slot_time(0, 10, day, 10 * day + 5), 10 * day);
    EXPECT_EQ(scan_slot_time(5, 10, day, 10 * day + day / 2 + 1), 10 * day + day / 2);
    // A slot after `now` is the one of the period before.
    EXPECT_EQ(scan_slot_time(9, 10, day, 10 * day + 5), 9 * day + 9 * day / 10);
    // 60000 x 86400 does not fit in 32 bits.
    EXPECT_EQ(scan_slot_time(60000, 65000, day, 100 * day), 99 * day + (ULONG)(60000ull * day / 65000));
    EXPECT_EQ(scan_slot_time(3, 0, day, 1234), 1234u);
}

}  // namespace
