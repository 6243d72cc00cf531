// The groomer racing host writes, trims and reads of the same sectors: the data path's randomized
// run (data_path_random.h) on a small log whose groomer copies forward all the time, so that
// host overwrites and trims complete (on the processors' completion threads) while the groomer's
// reads and writes of the same sectors are in flight. Every read must find old or new data and
// the read back every acknowledged write; the groomer must have copied and erased.
//   DATA_PATH_SEED=<seed> DATA_PATH_OPS=<n> store_tests --gtest_filter='GroomerRace*'
#include "tests/driver/store/io/data_path_random.h"
#include "tests/driver/store/groomer/groomer_fixture.h"

namespace {

using data_path_random::run_config;

class GroomerRace : public data_path_random::DataPathRandomOn<GroomerTest> {
  protected:
    USHORT eb_count() const override { return 16; }
    ULONG rows() const override { return 8; }
    ULONG64 sectors() const override { return 2048; }

    static run_config groomer_run() {
        run_config c;
        c.stop_when_full = false;
        c.writes = 55;
        c.discards = 10;
        c.ops = 1200;
        c.seconds = 60;
        return c;
    }

    // Half the requests made while a LEB is groomed go to a sector the victim still holds: its
    // copy is then read or written, or its move completes, while the request runs.
    bool aim(std::mt19937_64& rng, ULONG64* start) override {
        USHORT eb = gc_active_eb(&log_);
        if (eb == PAV_NO_LEB || pick(rng, 0, 3) != 0) return false;
        struct found {
            pav_log* log;
            USHORT eb;
            std::vector<ULONG64> keys;
        } f{&log_, eb, {}};
        static const lrbtree_enum_ops in_victim = {
            [](lrbtree_range* range, void* context, ULONG64 gpkt, lrbtree_leaf_rec*) {
                auto* f = (found*)context;
                if ((gpkt - PAV_LOG_FIRST_ADDR) / f->log->leb_span == f->eb) f->keys.push_back(range->start);
                return 0;
            },
            [](lrbtree_range*, void*) { return 0; },
            nullptr};
        lrbtree_range range{};
        lrbtree_enumerate(mdt_.map, &range, &in_victim, &f, 0, 0, sectors());
        if (f.keys.empty()) return false;
        *start = f.keys[pick(rng, 0, f.keys.size() - 1)];
        return true;
    }

    // While a LEB is groomed, completions are held back more often than the run does by itself,
    // so that host writes issued after a copy complete before it. With read faults, one read of
    // about every other victim fails once (a pass of it then leaves packets behind, and the next
    // pass takes them).
    void chaos(uint64_t seed) override {
        std::mt19937_64 rng(seed);
        USHORT last = PAV_NO_LEB;
        while (!finished_.load()) {
            USHORT eb = gc_active_eb(&log_);
            if (eb != PAV_NO_LEB) {
                // One held back at a time (an unused one is replaced): the card's list stays short.
                const char* kind = pick(rng, 0, 1) == 0 ? "kind=dma" : "kind=flush";
                model_->clear("delay_report");
                model_->inject("delay_report", std::string(kind) + " ms=" + std::to_string(pick(rng, 2, 10)));
            }
            if (config_.read_faults && eb != PAV_NO_LEB && eb != last) {
                last = eb;
                if (pick(rng, 0, 1) == 0) {
                    model_->inject("read_uncorrectable", "eb=" + std::to_string(eb));
                    injected_++;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 300, 1500)));
        }
        model_->clear("read_uncorrectable");
        model_->clear("delay_report");
    }

    void after_run() override {
        std::printf("groomer: %lld LEBs erased, %lld packets copied, %lld keys kept newer at their move, %lld keys "
                    "not copied for a write in flight, %ld read faults injected\n",
                    (long long)ReadNoFence64(&groomer_->lebs_erased), (long long)ReadNoFence64(&groomer_->packets_copied),
                    (long long)ReadNoFence64(&groomer_->keys_kept_newer),
                    (long long)ReadNoFence64(&groomer_->keys_in_flight), (long)injected_.load());
        EXPECT_GT(ReadNoFence64(&groomer_->lebs_erased), 0);
        EXPECT_GT(ReadNoFence64(&groomer_->packets_copied), 0);
        EXPECT_EQ(ReadNoFence(&groomer_->unreadable), 0);
        EXPECT_NE((ULONG)ReadNoFence((volatile LONG*)&log_.state.value), (ULONG)PAV_LOG_UNRECOVERABLE_ERROR);
    }

    std::atomic<long> injected_{0};
};

TEST_F(GroomerRace, EverySectorIsOldOrNewWhileTheGroomerMovesIt) {
    run(groomer_run());
}

TEST_F(GroomerRace, EverySectorIsOldOrNewWhileAllocationsFail) {
    run_config c = groomer_run();
    c.allocation_faults = true;
    run(c);
}

TEST_F(GroomerRace, EverySectorIsOldOrNewWhileVictimReadsFail) {
    run_config c = groomer_run();
    c.read_faults = true;
    run(c);
}

}  // namespace
