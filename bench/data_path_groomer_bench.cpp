// Write amplification of the groomer at steady state, and host write throughput at steady state
// against the fresh card's, on the card model (32 blocks of 512 KiB, 735 packets per LEB).
//
// The device is formatted to 80 % of the log's packets that the groomer does not keep free (its
// high water): a spare factor of 20 % over the space data may take. Four processors write 4 KiB
// at random: uniformly (arg 0), or 80 % of the writes to a fifth of the sectors (arg 1, the
// hot fifth). A capacity of random writes on the empty card is the fresh card's figure; the
// device is then written through once in order and overwritten twice at random to reach steady
// state, and measured over two more capacities.
//
// What it reports:
//   wa_packets      packets written (host and groomer copies) per host packet;
//   wa_media        bytes the card programmed (rows of its pages: packet headers, openers, index
//                   records, padding and copies included) per host byte;
//   greedy          greedy cleaning's write amplification with the same room: T, the log's LEBs
//                   less the seven the groomer keeps free (its high water: a runway of five, the
//                   two deltas), each holding the data packets a LEB of this log took
//                   (data_packets_per_leb: its index records take a few); U, the device's sectors.
//                   For uniform writes the analytic figure, A = 1 / (1 - x) with x =
//                   exp(-(1 - x) T/U) (large blocks, where greedy and oldest-first meet); for the
//                   skewed load a page-level greedy model run over the same kind of writes in this
//                   program (greedy_model, also for the uniform load, as a check of the formula);
//   vs_greedy       wa_packets / greedy (below 1 the groomer copies less than greedy);
//   free_lebs       the free space while measured, on average, in LEBs (erased ones and the rest
//                   of the open one; the LEB being copied is not free yet);
//   steady_MBps, fresh_MBps, steady_vs_fresh: host write throughput (wall time) over the
//                   measured capacities, over the first capacity written on the empty card,
//                   and their ratio;
//   steady_cpu_us_per_4k, fresh_cpu_us_per_4k, steady_vs_fresh_cpu: the host's processor time
//                   (the process's, less the card model's engine) per host 4 KiB written, and the
//                   throughput ratio it gives where processors bound the rate (fresh / steady):
//                   unlike the wall-time rates it holds on a machine shared with other work.
//
// Each run boots a machine and a card of its own and leaves nothing behind; it runs before the
// forward map's benchmarks, which keep their machine to the end (file order).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <time.h>

#include "sim/card/card.h"
#include "sim/card/inspect.h"
#include "tests/driver/store/groomer/groomer_fixture.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr ULONG kWriters = 4;
constexpr ULONG64 kBlock = 8;  // sectors of 4 KiB
constexpr double kSpare = 0.20;

// The greedy write amplification of uniform random writes at T/U = alpha, for large blocks.
double greedy_analytic(double alpha) {
    double x = 0.5;
    for (int i = 0; i < 200; i++) x = std::exp(-(1 - x) * alpha);
    return 1 / (1 - x);
}

// The 4 KiB slot a write goes to: uniform, or 80 % to the first fifth.
ULONG64 pick_slot(std::mt19937_64& rng, ULONG64 slots, bool skewed) {
    if (!skewed) return std::uniform_int_distribution<ULONG64>(0, slots - 1)(rng);
    ULONG64 hot = slots / 5;
    bool to_hot = std::uniform_int_distribution<int>(0, 9)(rng) < 8;
    return to_hot ? std::uniform_int_distribution<ULONG64>(0, hot - 1)(rng)
                  : std::uniform_int_distribution<ULONG64>(hot, slots - 1)(rng);
}

// A page-level model of greedy cleaning: `blocks` blocks of `pages` pages, `keep` of them kept
// erased, the emptiest full block cleaned when no other is erased. Returns pages written per host
// page over the measured writes, after the same fill and warm-up as the device.
double greedy_model(ULONG blocks, ULONG pages, ULONG keep, ULONG64 slots, bool skewed, uint64_t seed) {
    const ULONG64 sectors = slots * kBlock;
    std::vector<ULONG64> where(sectors, ~0ull);            // page of each sector
    std::vector<ULONG> valid(blocks, 0);
    std::vector<std::vector<ULONG64>> owner(blocks, std::vector<ULONG64>(pages, ~0ull));
    std::vector<ULONG> erased;
    for (ULONG b = blocks; b-- > 0;) erased.push_back(b);
    ULONG open = erased.back();
    erased.pop_back();
    ULONG fill = 0;
    uint64_t written = 0;
    auto place = [&](ULONG64 sector) {
        if (fill == pages) {
            open = erased.back();
            erased.pop_back();
            fill = 0;
        }
        ULONG64 old = where[sector];
        if (old != ~0ull) {
            valid[old / pages]--;
            owner[old / pages][old % pages] = ~0ull;
        }
        where[sector] = (ULONG64)open * pages + fill;
        owner[open][fill] = sector;
        valid[open]++;
        fill++;
        written++;
    };
    auto clean = [&] {
        while (erased.size() < keep) {
            ULONG victim = ~0u;
            for (ULONG b = 0; b < blocks; b++) {
                bool candidate = b != open && std::find(erased.begin(), erased.end(), b) == erased.end();
                if (candidate && (victim == ~0u || valid[b] < valid[victim])) victim = b;
            }
            for (ULONG p = 0; p < pages && valid[victim] != 0; p++) {
                if (owner[victim][p] != ~0ull) place(owner[victim][p]);
            }
            erased.insert(erased.begin(), victim);
        }
    };
    auto write_slot = [&](ULONG64 slot) {
        for (ULONG64 s = 0; s < kBlock; s++) {
            clean();
            place(slot * kBlock + s);
        }
    };
    std::mt19937_64 rng(seed);
    for (ULONG64 slot = 0; slot < slots; slot++) write_slot(slot);
    for (ULONG64 i = 0; i < 2 * slots; i++) write_slot(pick_slot(rng, slots, skewed));
    uint64_t before = written;
    for (ULONG64 i = 0; i < 2 * slots; i++) write_slot(pick_slot(rng, slots, skewed));
    return (double)(written - before) / (double)(2 * slots * kBlock);
}

class GroomerRig : public GroomerTest {
  public:
    void TestBody() override {}
    USHORT eb_count() const override { return 32; }
    ULONG rows() const override { return 8; }
    bool start_agents() const override { return true; }
    // The log's packets less what the groomer keeps free, of which data takes 80 %.
    ULONG64 sectors() const override {
        const ULONG packet = 512 + 8;
        ULONG64 eb_bytes = (ULONG64)rows() * 2 * pads() * 16384;
        ULONG64 ppl = (eb_bytes - log_head_reserve(16384, 2 * pads()) - log_tail_reserve(packet)) / packet;
        ULONG64 total = ppl * (eb_count() - 1u);
        ULONG64 high_water = 7 * ppl;  // runway of five LEBs, low and high deltas of one each
        return (ULONG64)((1 - kSpare) * (double)(total - high_water)) / kBlock * kBlock;
    }

    bool up() {
        SetUp();
        return !HasFatalFailure();
    }
    void down() { TearDown(); }

    // The host's processor time so far: the process's, less the card model's engine thread.
    double host_seconds() {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9 - model_->engine_cpu_seconds();
    }

    // Writes `per_writer` 4 KiB slots per writer, in order or at random: the wall time (the
    // host's processor time in cpu_). With `sample`, the free space is sampled meanwhile (its
    // mean in free_mean_).
    double write(ULONG64 per_writer, bool random, bool skewed, uint64_t seed, bool sample = false) {
        double cpu0 = host_seconds();
        std::atomic<bool> failed{false};
        std::atomic<bool> done{false};
        double free_sum = 0;
        uint64_t free_samples = 0;
        std::thread sampler;
        if (sample) {
            sampler = std::thread([&] {
                while (!done.load()) {
                    free_sum += (double)free_packets();
                    free_samples++;
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        auto t0 = steady::now();
        std::vector<std::thread> threads;
        const ULONG64 slots = sectors() / kBlock;
        for (ULONG w = 0; w < kWriters; w++) {
            threads.emplace_back([&, w] {
                sim::kernel::set_current_processor(w);
                std::mt19937_64 rng(seed * 31 + w);
                std::vector<UCHAR> data = pattern(w, kBlock, (UCHAR)w);
                dma_visible dma(data);
                for (ULONG64 i = 0; i < per_writer && !failed.load(); i++) {
                    ULONG64 slot = random ? pick_slot(rng, slots, skewed) : (i * kWriters + w) % slots;
                    if (submit_wait(take(BIO_WRITE, slot * kBlock, kBlock, data.data())) != 0) failed = true;
                }
            });
        }
        for (auto& t : threads) t.join();
        double wall = std::chrono::duration<double>(steady::now() - t0).count();
        cpu_ = host_seconds() - cpu0;
        done.store(true);
        if (sampler.joinable()) sampler.join();
        if (free_samples != 0) free_mean_ = free_sum / (double)free_samples;
        sim::kernel::set_current_processor(0);
        failed_ = failed_ || failed.load();
        return wall;
    }

    ULONG64 copied() const { return (ULONG64)ReadNoFence64(&groomer_->packets_copied); }
    ULONG64 erased() const { return (ULONG64)ReadNoFence64(&groomer_->lebs_erased); }
    ULONG64 programs() { return model_->counters().programs; }
    ULONG64 segment_bytes_now() { return segment_bytes(); }
    ULONG packets_per_leb() const { return log_.packets_per_leb; }
    ULONG64 high_water() const { return gc_high_water(groomer_); }
    ULONG log_lebs() const { return log_.leb_count; }
    bool failed_ = false;
    double free_mean_ = 0;
    double cpu_ = 0;
};

void BM_GroomerWriteAmplification(benchmark::State& state) {
    const bool skewed = state.range(0) != 0;
    double wa_packets = 0, wa_media = 0, steady_mbps = 0, fresh_mbps = 0, model = 0, analytic = 0;
    double kept_lebs = 0, data_per_leb = 0, fresh_cpu_us = 0, steady_cpu_us = 0;
    int runs = 0;
    for (auto _ : state) {
        auto rig = std::make_unique<GroomerRig>();
        if (!rig->up()) {
            state.SkipWithError("the data device did not start");
            return;
        }
        const ULONG64 slots = rig->sectors() / kBlock;
        const ULONG64 per_writer = slots / kWriters;
        const uint64_t seed = 12345 + (uint64_t)runs;
        // Fresh: a capacity of random writes on the empty card (the log holds it without
        // grooming), then the device written through in order, then a warm-up to steady state.
        double fresh = rig->write(per_writer, true, skewed, seed);
        double fresh_cpu = rig->cpu_;
        rig->write(per_writer, false, false, seed);
        rig->write(2 * per_writer, true, skewed, seed + 1);
        ULONG64 copied0 = rig->copied();
        ULONG64 erased0 = rig->erased();
        ULONG64 programs0 = rig->programs();
        double wall = rig->write(2 * per_writer, true, skewed, seed + 2, true);
        double steady_cpu = rig->cpu_;
        ULONG64 host_packets = 2 * per_writer * kWriters * kBlock;
        ULONG64 copied = rig->copied() - copied0;
        ULONG64 erased = rig->erased() - erased0;
        if (erased != 0) data_per_leb += (double)(host_packets + copied) / (double)erased;
        ULONG64 media = (rig->programs() - programs0) * rig->segment_bytes_now();
        state.SetIterationTime(wall);
        wa_packets += (double)(host_packets + copied) / (double)host_packets;
        wa_media += (double)media / (double)(host_packets * 512);
        steady_mbps += (double)host_packets * 512 / wall / 1e6;
        fresh_mbps += (double)(per_writer * kWriters * kBlock * 512) / fresh / 1e6;
        fresh_cpu_us += fresh_cpu / (double)(per_writer * kWriters) * 1e6;
        steady_cpu_us += steady_cpu / (double)(2 * per_writer * kWriters) * 1e6;
        // Greedy with the same room: the log's LEBs less the high water the groomer keeps free,
        // each holding the data packets a LEB of this log took (its index records take a few).
        const ULONG ppl = rig->packets_per_leb();
        const ULONG keep = (ULONG)((rig->high_water() + ppl - 1) / ppl);
        const double pages = erased != 0 ? (double)(host_packets + copied) / (double)erased : ppl;
        analytic = greedy_analytic((double)(rig->log_lebs() - keep) * pages / (double)(slots * kBlock));
        model += greedy_model(rig->log_lebs(), (ULONG)std::lround(pages), keep, slots, skewed, seed);
        kept_lebs += rig->free_mean_ / ppl;
        if (rig->failed_) state.SkipWithError("a write failed");
        rig->down();
        runs++;
    }
    if (runs == 0) return;
    wa_packets /= runs;
    model /= runs;
    const double greedy = skewed ? model : analytic;
    state.counters["wa_packets"] = wa_packets;
    state.counters["free_lebs"] = kept_lebs / runs;
    state.counters["data_packets_per_leb"] = data_per_leb / runs;
    state.counters["wa_media"] = wa_media / runs;
    state.counters["greedy"] = greedy;
    state.counters["greedy_model"] = model;
    state.counters["vs_greedy"] = wa_packets / greedy;
    state.counters["steady_MBps"] = steady_mbps / runs;
    state.counters["fresh_MBps"] = fresh_mbps / runs;
    state.counters["steady_vs_fresh"] = fresh_mbps > 0 ? steady_mbps / fresh_mbps : 0;
    state.counters["fresh_cpu_us_per_4k"] = fresh_cpu_us / runs;
    state.counters["steady_cpu_us_per_4k"] = steady_cpu_us / runs;
    state.counters["steady_vs_fresh_cpu"] = steady_cpu_us > 0 ? fresh_cpu_us / steady_cpu_us : 0;
    state.SetLabel(skewed ? "80/20 random 4 KiB" : "uniform random 4 KiB");
}
BENCHMARK(BM_GroomerWriteAmplification)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);

}  // namespace
