// Power-cut torture of the data device on the card model. Each epoch takes a fresh small card and
// runs cycles on it. In a cycle three writer threads, each on a region of its own, write runs of
// 1 to 64 sectors (overwrites included), atomic chains of 2 to 4 writes, trims, flushes (durable
// and plain) and read back what they wrote; then the cycle ends with a clean stop (a durable
// flush and the metadata save). The power goes after N programmed packets, N drawn over the
// whole cycle: inside the writes, inside the save, or after it, inside the next start's own
// writes (a second cut during recovery). After every stop the card restarts on its media, the
// metadata is loaded or the log rescanned, and every sector of the regions is read and checked
// against what the writers know:
//   - a sector reads zeros or one whole write of its own (a write's bytes name its sector and
//     write; a mix within a sector, or another sector's or write's bytes, are faults);
//   - a write that must survive is there, or a later write of the same sector: with the
//     card's power-cut flush on (its hold-up present), every write whose completion returned;
//     without it (hold-up absent), every write a completed durable flush covered;
//   - after a completed save, the load shows every sector exactly as last written (trimmed
//     sectors zeros);
//   - an atomic chain reads wholly new or wholly old, sector by sector;
//   - a sector changes only by a write: a write that did not make it before a cut never comes
//     back later. Trims are not persistent in this format: a rescan may bring back the data a
//     trim removed, never anything older.
// When the log nears full (there is no groomer), the card's blocks are erased and a fresh log
// starts on them.
//
// Environment: TORTURE_CUTS (cuts per epoch; default 125, 50 under the thread sanitizer),
// TORTURE_SECONDS (time budget per epoch, default 30 s for each processor the test may run on,
// at most 240: an epoch ends by its own bound before the suite's time-out on a slow or busy
// host, and the epochs together take a bounded share of a run on a small one), TORTURE_SEED (default: the clock; printed
// for replay), TORTURE_TRACE (a line per cycle; 2: with the attached log's chain, through the
// driver's attach), TORTURE_STRICT_ATOMIC=0 (a torn atomic chain is printed and counted instead of
// failing the run), TORTURE_TRIMS=0 (the writers trim nothing: their trims become writes, so that
// faults of writes show apart from those of trims), TORTURE_KEEP_GOING=1 (a sector that reads
// wrong is printed and counted too, and taken as the sector's value from then on, so that a long
// run goes on to look for hangs, crashes and other faults; the run still fails at its end),
// TORTURE_ECHO=1 (the driver's messages as they come, through the driver's attach). A soak of
// 10,000 cuts: TORTURE_CUTS=1250 TORTURE_SECONDS=100000 over the eight epochs of the first suite,
// side by side (ctest -j8 -R StoreTorture); through the driver's attach, TORTURE_CUTS=2500 over its
// four (ctest -j4 -R AttachTorture), or one epoch run with several seeds side by side.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/store/recovery/md_load.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/datalog.h"
#include "driver/store/groomer/groomer.h"
#include "driver/store/ebmap/mel.h"
#include "tests/driver/store/ebmap/mel_view.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "tests/driver/volume/attach_fixture.h"
#include "tests/driver/store/io/data_device_fixture.h"

namespace {

// Cuts per epoch and epochs per mode by default: CI runs the suite under the address sanitizer
// (about 0.15 s of processor time a cut, 0.3 s of wall time, most of it the card's and the
// start's waits) and then under the thread sanitizer, each epoch a CTest entry of its own, so that
// `ctest -j` runs them side by side: 1,000 cuts in the first (about two and a half minutes on two
// processors), 200 in the second. Through the driver's own attach a cut costs about three times
// as much (0.45 s of processor time under the address sanitizer, most of it the attach's start
// of the groomer and agents and the rescan): 500 cuts more in the first, 60 in the second.
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultCuts = 50;
constexpr int kEpochs = 2;
constexpr int kAttachCuts = 30;
constexpr int kAttachEpochs = 1;
#else
constexpr int kDefaultCuts = 125;
constexpr int kEpochs = 4;
constexpr int kAttachCuts = 125;
constexpr int kAttachEpochs = 2;
#endif

// What a cycle's failure line says of its cuts: where the first fell (the writes, the stop or its
// save, or none) and how many more fell inside the start that followed.
std::string cuts_of_cycle(const char* where, ULONG in_start) {
    std::string text = std::string("cut ") + where;
    if (in_start != 0) text += ", " + std::to_string(in_start) + " inside the start";
    return text;
}

// An epoch's time budget when TORTURE_SECONDS does not set one: within the suite's time-out
// (scripts/test), whatever the host's speed. Under the sanitizers the budget rather than the
// cuts' count ends an epoch, and CTest runs the epochs side by side, two to a processor: 30 s for
// each processor this process may run on, at most 240, so that on two processors the twelve
// epochs of the address sanitizer's run take three minutes, not twelve.
int default_torture_seconds() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 8;
    return std::clamp(30 * processors, 30, 240);
}

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::atoi(text) : fallback;
}

uint64_t base_seed() {
    static const uint64_t seed = [] {
        const char* text = std::getenv("TORTURE_SEED");
        return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 0)
                                             : (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    }();
    return seed;
}

constexpr ULONG kThreads = 3;
constexpr ULONG64 kRegion = 2048;  // sectors per writer
// Writes wait while fewer erased packets than five reserve units and the groomer's reserve are
// left (about six LEBs here): the writers stop before that, and a cycle that starts near it takes
// a fresh log.
constexpr ULONG kErasedLebsLeft = 8;

// The bytes of write `id` in `sector`: the sector and the write in the first 16 bytes, then a
// stream drawn from both. Zeros are a sector never written or trimmed.
void fill_sector(UCHAR* out, ULONG size, ULONG64 sector, ULONG id) {
    std::memcpy(out, &sector, 8);
    std::memcpy(out + 8, &id, 4);
    ULONG inverse = ~id;
    std::memcpy(out + 12, &inverse, 4);
    ULONG64 x = (sector * 0x9E3779B97F4A7C15ull) ^ ((ULONG64)id << 17) ^ 0x5DEECE66Dull;
    for (ULONG i = 16; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, size - i < 8 ? size - i : 8);
    }
}

// What a read of a sector shows: 0 zeros, a write's id, or a fault.
enum class seen_kind { zeros, write, foreign, torn };
struct seen {
    seen_kind kind;
    ULONG id;
};
seen decode_sector(const UCHAR* in, ULONG size, ULONG64 sector) {
    bool zero = true;
    for (ULONG i = 0; i < size && zero; i++) zero = in[i] == 0;
    if (zero) return {seen_kind::zeros, 0};
    ULONG64 named = 0;
    ULONG id = 0, inverse = 0;
    std::memcpy(&named, in, 8);
    std::memcpy(&id, in + 8, 4);
    std::memcpy(&inverse, in + 12, 4);
    if (named != sector || inverse != ~id || id == 0) return {seen_kind::foreign, id};
    std::vector<UCHAR> expected(size);
    fill_sector(expected.data(), size, sector, id);
    return std::memcmp(expected.data(), in, size) == 0 ? seen{seen_kind::write, id} : seen{seen_kind::torn, id};
}

// What the writers know of one sector since the last check: its entries in order, the first the
// value the last check read (write ids; 0 zeros, a trim), whether each was acknowledged, the
// newest that must survive, and the data an undone trim may bring back when the base is zeros.
struct sector_model {
    std::vector<ULONG> ids{0};
    std::vector<UCHAR> acked{1};
    size_t durable = 0;
    std::vector<ULONG> ghosts;
    // A write that failed without a cut leaves the sector unknown until the next check.
    bool unsure = false;
    // TORTURE_KEEP_GOING: the last check read bytes of no write of the sector's own (counted
    // once, unknown until it reads a write or zeros again).
    bool garbage = false;
};

// An atomic chain: its id and sectors.
struct atomic_chain {
    ULONG id;
    ULONG64 start;
    ULONG64 count;
};

enum class durability { acknowledged, flushed };

// The figures of an epoch.
struct figures {
    ULONG cuts_in_io = 0, cuts_in_save = 0, cuts_in_restart = 0, clean_stops = 0;
    ULONG rescans = 0, clean_loads = 0, fresh_logs = 0;
    ULONG64 survivors_checked = 0;  // sector writes that had to survive, found
    ULONG64 sectors_checked = 0;
    ULONG64 atomic_checked = 0;
    ULONG64 atomic_torn = 0;  // torn chains printed and let pass (TORTURE_STRICT_ATOMIC=0)
    std::atomic<ULONG64> data_faults{0};  // printed and let pass (TORTURE_KEEP_GOING=1)
    ULONG64 live_reads = 0;
    ULONG64 rows_flushed = 0;  // rows the card's power-cut flush programmed
    ULONG64 vbm_writes = 0;    // bitmap records submitted
    ULONG64 mel_writes = 0;    // erase-block map flushes
    ULONG cuts_in_vbm = 0;     // cuts while bitmap records were on their way
    ULONG cuts_in_mel = 0;     // cuts inside a flush of the erase-block map
    ULONG64 packets_groomed = 0;  // packets the groomer copied forward (through the driver's attach)
    ULONG64 lebs_groomed = 0;     // LEBs it erased
    ULONG cuts_while_grooming = 0;  // cuts after the groomer copied or erased in their cycle
    double io_s = 0, stop_s = 0, restart_s = 0, check_s = 0;
};

// The device as the torture drives it: bios taken and submitted (synchronously, the chain freed
// either way), and whether the card has power and the log room for more writes.
class torture_device {
  public:
    virtual int take(ULONG command, ULONG64 start, ULONG64 count, void* buffer, bio* first, bio** out) = 0;
    virtual int submit(bio* first) = 0;
    virtual ULONG sector_size() = 0;
    virtual bool powered() = 0;
    virtual bool room() = 0;

  protected:
    ~torture_device() = default;
};

// What the writers did and what they know of every sector: the writers themselves, and the check
// of the device's sectors against it after a restart.
class torture_book {
  public:
    torture_book(torture_device* dev, ULONG64 sectors, durability mode, bool persistent_trim)
        : dev_(dev), sectors_(sectors), mode_(mode), persistent_trim_(persistent_trim), model_sectors_(sectors) {}

    // A durable flush of everything completed: each sector's newest acknowledged entry must
    // survive.
    void all_durable() {
        for (auto& m : model_sectors_) {
            for (size_t e = m.ids.size(); e-- > m.durable;) {
                if (m.acked[e] != 0 && (m.ids[e] != 0 || persistent_trim_)) {
                    m.durable = e;
                    break;
                }
            }
        }
    }
    // A fresh log: nothing written.
    void forget() {
        for (auto& m : model_sectors_) m = sector_model{};
    }

    torture_device* dev_;
    const ULONG64 sectors_;
    const durability mode_;
    const bool persistent_trim_;
    // A sector that reads wrong fails the run; TORTURE_KEEP_GOING=1: printed and counted instead
    // (torn atomic chains too), so that a long run looks for hangs and crashes past them.
    const bool keep_going_ = env_int("TORTURE_KEEP_GOING", 0) != 0;
    // A torn atomic chain fails the run; TORTURE_STRICT_ATOMIC=0: printed and counted instead.
    const bool strict_atomic_ = env_int("TORTURE_STRICT_ATOMIC", keep_going_ ? 0 : 1) != 0;
    // TORTURE_TRIMS=0: a writer's trim becomes a write of its own.
    const bool trims_ = env_int("TORTURE_TRIMS", 1) != 0;
    std::vector<sector_model> model_sectors_;
    std::vector<atomic_chain> chains_[kThreads];
    std::atomic<ULONG> next_id_{1};
    figures figures_;

    // A data fault: fails the run (true: the caller stops), or is printed and counted.
    bool data_fault(const std::string& text) {
        if (!keep_going_) {
            ADD_FAILURE() << text;
            return true;
        }
        std::printf("data fault: %s\n", text.c_str());
        figures_.data_faults++;
        return false;
    }

    // ---- The writers' operations

    // `op` again while the device hands its chain back for a retry (room still being made) and
    // the card has power, for ten seconds at most: the last status.
    template <class Op>
    int retried(Op op) {
        int rc = op();
        for (int i = 0; i < 10000 && (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) && dev_->powered(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rc = op();
        }
        return rc;
    }
    int flush_bio(bool durable) {
        return retried([&] { return flush_once(durable); });
    }
    int flush_once(bool durable) {
        bio* b = nullptr;
        int rc = dev_->take(BIO_FLUSH, 0, 0, nullptr, nullptr, &b);
        if (rc != 0) return rc;
        if (durable) InterlockedOr(&b->flags, BIO_FLUSH_JOIN);
        return dev_->submit(b);
    }
    // A chain of writes of `counts` sectors from `start` on, all carrying write `id`; atomic when
    // asked.
    int write_chain(ULONG64 start, const std::vector<ULONG64>& counts, ULONG id, bool atomic) {
        return retried([&] { return write_once(start, counts, id, atomic); });
    }
    int write_once(ULONG64 start, const std::vector<ULONG64>& counts, ULONG id, bool atomic) {
        const ULONG size = dev_->sector_size();
        ULONG64 total = 0;
        for (ULONG64 c : counts) total += c;
        std::vector<UCHAR> data(total * size);
        for (ULONG64 s = 0; s < total; s++) fill_sector(&data[s * size], size, start + s, id);
        dma_visible dma(data);
        bio* first = nullptr;
        ULONG64 at = 0;
        for (ULONG64 c : counts) {
            bio* b = nullptr;
            int rc = dev_->take(BIO_WRITE, start + at, c, data.data() + at * size, first, &b);
            if (rc != 0) {
                if (first != nullptr) bio_free_chain(first);
                return rc;
            }
            if (atomic) InterlockedOr(&b->flags, BIO_ATOMIC);
            if (first == nullptr) first = b;
            at += c;
        }
        return dev_->submit(first);
    }
    int trim(ULONG64 start, ULONG64 count) {
        return retried([&] {
            bio* b = nullptr;
            int rc = dev_->take(BIO_DISCARD, start, count, nullptr, nullptr, &b);
            return rc != 0 ? rc : dev_->submit(b);
        });
    }
    int read(ULONG64 start, ULONG64 count, std::vector<UCHAR>* out) {
        out->assign(count * dev_->sector_size(), 0xEE);
        dma_visible dma(*out);
        return retried([&] {
            bio* b = nullptr;
            int rc = dev_->take(BIO_READ, start, count, out->data(), nullptr, &b);
            return rc != 0 ? rc : dev_->submit(b);
        });
    }

    // Appends an entry to every sector of [start, start + count).
    void note_issued(ULONG64 start, ULONG64 count, ULONG id) {
        for (ULONG64 s = start; s < start + count; s++) {
            model_sectors_[s].ids.push_back(id);
            model_sectors_[s].acked.push_back(0);
        }
    }
    // The entries just added completed: acknowledged (and, with the power-cut flush, durable), or
    // failed while the card still had power (unknown until the next check).
    void note_done(ULONG64 start, ULONG64 count, int status, std::vector<ULONG64>* pending) {
        for (ULONG64 s = start; s < start + count; s++) {
            sector_model& m = model_sectors_[s];
            if (status != 0) {
                if (dev_->powered()) {
                    m.unsure = true;
                    refused_++;
                }
                continue;
            }
            m.acked.back() = 1;
            if (m.ids.back() == 0 && !persistent_trim_) continue;
            if (mode_ == durability::acknowledged) {
                m.durable = m.ids.size() - 1;
            } else {
                pending->push_back(s);
            }
        }
    }

    // One writer's cycle: `ops` operations on its region, until the power goes.
    void writer(ULONG index, uint64_t seed, ULONG ops) {
        std::mt19937_64 rng(seed);
        const ULONG64 base = index * kRegion;
        std::vector<ULONG64> pending;  // acknowledged, not yet made durable (flush mode)
        std::vector<UCHAR> buffer;
        for (ULONG op = 0; op < ops && dev_->powered() && dev_->room(); op++) {
            ULONG kind = rng() % 100;
            if (!trims_ && kind >= 62 && kind < 70) kind = 0;
            if (kind < 50) {
                ULONG64 count = 1 + (rng() % 8 == 0 ? rng() % 256 : rng() % 64);
                ULONG64 start = base + rng() % (kRegion - count);
                ULONG id = next_id_++;
                note_issued(start, count, id);
                int rc = write_chain(start, {count}, id, false);
                note_done(start, count, rc, &pending);
                if (rc != 0) return;
            } else if (kind < 62) {
                // An atomic chain of 2 to 4 writes over consecutive sectors.
                std::vector<ULONG64> counts(2 + rng() % 3);
                ULONG64 total = 0;
                for (auto& c : counts) total += (c = 1 + rng() % 32);
                ULONG64 start = base + rng() % (kRegion - total);
                ULONG id = next_id_++;
                note_issued(start, total, id);
                chains_[index].push_back({id, start, total});
                int rc = write_chain(start, counts, id, true);
                note_done(start, total, rc, &pending);
                if (rc != 0) return;
            } else if (kind < 70) {
                ULONG64 count = 1 + rng() % 32;
                ULONG64 start = base + rng() % (kRegion - count);
                note_issued(start, count, 0);
                int rc = trim(start, count);
                note_done(start, count, rc, &pending);
                if (rc != 0) return;
            } else if (kind < 80) {
                if (flush_bio(true) != 0) return;
                for (ULONG64 s : pending) {
                    sector_model& m = model_sectors_[s];
                    // The newest acknowledged write of the sector is covered.
                    for (size_t i = m.ids.size(); i-- > m.durable;) {
                        if (m.acked[i] != 0 && (m.ids[i] != 0 || persistent_trim_)) {
                            m.durable = i;
                            break;
                        }
                    }
                }
                pending.clear();
            } else if (kind < 85) {
                if (flush_bio(false) != 0) return;
            } else {
                // Reading back: with no other writer in the region, each sector is its last
                // acknowledged entry.
                ULONG64 count = 1 + rng() % 64;
                ULONG64 start = base + rng() % (kRegion - count);
                int rc = read(start, count, &buffer);
                if (rc != 0) return;
                for (ULONG64 s = 0; s < count; s++) {
                    const sector_model& m = model_sectors_[start + s];
                    if (m.unsure) continue;
                    seen v = decode_sector(&buffer[s * dev_->sector_size()], dev_->sector_size(), start + s);
                    ULONG want = m.ids.back();
                    if (!((want == 0 && v.kind == seen_kind::zeros) || (v.kind == seen_kind::write && v.id == want))) {
                        data_fault("writer " + std::to_string(index) + ": sector " + std::to_string(start + s) +
                                   " reads " + describe(v) + ", its last write is " + std::to_string(want));
                    }
                }
                live_reads_ += count;
            }
        }
    }
    std::atomic<ULONG64> live_reads_{0};
    std::atomic<ULONG64> refused_{0};  // sector writes that failed while the card had power

    static std::string describe(const seen& v) {
        switch (v.kind) {
            case seen_kind::zeros:
                return "zeros";
            case seen_kind::write:
                return "write " + std::to_string(v.id);
            case seen_kind::foreign:
                return "bytes of no write of its own (naming write " + std::to_string(v.id) + ")";
            case seen_kind::torn:
                return "a torn write " + std::to_string(v.id);
        }
        return "?";
    }

    // ---- The check after a restart

    // Every sector of the regions against the model; then the model starts again from what was
    // read. `clean`: the metadata a completed save wrote was loaded.
    void check_all(bool clean) {
        const ULONG size = dev_->sector_size();
        const ULONG64 chunk = 256;
        std::vector<UCHAR> data;
        std::vector<long> seen_at(sectors_, -1);  // the entry each sector shows (-1: older)
        std::vector<ULONG> value_seen(sectors_, 0);
        for (ULONG64 start = 0; start < sectors_; start += chunk) {
            ULONG64 count = std::min(chunk, sectors_ - start);
            ASSERT_EQ(read(start, count, &data), 0) << "sectors from " << start;
            for (ULONG64 i = 0; i < count; i++) {
                const ULONG64 sector = start + i;
                sector_model& m = model_sectors_[sector];
                seen v = decode_sector(&data[i * size], size, sector);
                if (v.kind != seen_kind::zeros && v.kind != seen_kind::write) {
                    figures_.sectors_checked++;
                    if (!(m.unsure && m.garbage) &&
                        data_fault("sector " + std::to_string(sector) + " reads " + describe(v))) {
                        return;
                    }
                    m = sector_model{};
                    m.unsure = m.garbage = true;
                    continue;
                }
                const ULONG value = v.kind == seen_kind::zeros ? 0 : v.id;
                value_seen[sector] = value;
                figures_.sectors_checked++;
                if (m.unsure) {
                    m = sector_model{};
                    m.ids[0] = value;
                    continue;  // a base again
                }
                // The newest entry the value can be, at or after the one that must survive.
                long at = -1;
                for (size_t e = m.ids.size(); e-- > m.durable;) {
                    if (m.ids[e] == value) {
                        at = (long)e;
                        break;
                    }
                }
                bool ghost = m.ids[m.durable] == 0 && std::find(m.ghosts.begin(), m.ghosts.end(), value) != m.ghosts.end();
                size_t last = 0;
                for (size_t e = 0; e < m.ids.size(); e++) last = m.acked[e] != 0 ? e : last;
                const bool allowed = at >= 0 || ghost;
                if (!allowed || (clean && value != m.ids[last])) {
                    const std::string text = (!allowed ? std::string() : std::string("after a clean load ")) +
                                             "sector " + std::to_string(sector) + " reads " + describe(v) + ": " +
                                             history(m) + (allowed ? std::string() : lost_hint(m, value));
                    if (data_fault(text)) {
                        return;
                    }
                    // Let pass: the value read is the sector's base from now on.
                    m = sector_model{};
                    m.ids[0] = value;
                    continue;
                }
                if (m.durable > 0 && m.ids[m.durable] != 0) figures_.survivors_checked++;
                seen_at[sector] = at;
            }
        }
        // Atomic chains: wholly new or wholly older (sectors a later entry covers tell nothing).
        for (auto& list : chains_) {
            for (const atomic_chain& chain : list) {
                ULONG64 newer = 0, older = 0, fresh = 0;
                for (ULONG64 s = chain.start; s < chain.start + chain.count; s++) {
                    const sector_model& m = model_sectors_[s];
                    if (m.unsure) continue;
                    long mine = -1;
                    for (size_t e = 0; e < m.ids.size(); e++) mine = m.ids[e] == chain.id ? (long)e : mine;
                    if (mine < 0) continue;
                    long at = seen_at[s];
                    (at == mine ? fresh : at < mine ? older : newer)++;
                }
                (void)newer;
                figures_.atomic_checked++;
                if (fresh != 0 && older != 0 && !strict_atomic_) {
                    // A torn chain the rescan did not hide, let pass when asked.
                    std::printf("atomic chain %u over %llu+%llu torn: %llu sectors new, %llu old\n", chain.id,
                                (unsigned long long)chain.start, (unsigned long long)chain.count,
                                (unsigned long long)fresh, (unsigned long long)older);
                    figures_.atomic_torn++;
                    continue;
                }
                ASSERT_TRUE(fresh == 0 || older == 0) << "atomic chain " << chain.id << " over " << chain.start << "+"
                                                      << chain.count << " is torn: " << fresh << " sectors new, " << older
                                                      << " old";
            }
            list.clear();
        }
        // What the media shows now is each sector's base.
        for (ULONG64 sector = 0; sector < sectors_; sector++) {
            sector_model& m = model_sectors_[sector];
            if (m.unsure) continue;
            const ULONG value = value_seen[sector];
            std::vector<ULONG> ghosts;
            if (value == 0 && !persistent_trim_) {
                // Zeros: what an undone trim may still bring back.
                if (m.ids[m.durable] == 0) ghosts = m.ghosts;
                for (size_t e = m.durable; e < m.ids.size(); e++) {
                    if (m.ids[e] != 0) ghosts.push_back(m.ids[e]);
                }
            }
            m.ids.assign(1, value);
            m.acked.assign(1, 1);
            m.durable = 0;
            m.ghosts = std::move(ghosts);
        }
    }

    static std::string history(const sector_model& m) {
        std::string text = "entries";
        for (size_t e = 0; e < m.ids.size(); e++) {
            text += " " + std::to_string(m.ids[e]) + (m.acked[e] != 0 ? "" : "?") + (e == m.durable ? "(must survive)" : "");
        }
        if (!m.ghosts.empty()) {
            text += "; a trim may bring back";
            for (ULONG g : m.ghosts) text += " " + std::to_string(g);
        }
        return text;
    }
    static std::string lost_hint(const sector_model& m, ULONG value) {
        for (size_t e = 0; e < m.durable; e++) {
            if (m.ids[e] == value) return " (older than the write that must survive: it was lost)";
        }
        return " (a value this sector never had, or one a cut took)";
    }

};

// The card with its hold-up when every acknowledged write must survive, else without.
sim::card::CardConfig with_holdup(sim::card::CardConfig config, durability mode) {
    config.channel.holdup = mode == durability::acknowledged ? sim::card::Holdup::present : sim::card::Holdup::absent;
    return config;
}
// The controller's set-up (its result `rc`) asking the channel start for the power-cut flush (the
// card keeps it off without a hold-up).
int with_power_cut_flush(nand_dev* channel, int rc) {
    channel->controller_flush_writes = 1;
    return rc;
}

// An epoch's limits and its trace, from the environment.
struct run_limits {
    explicit run_limits(int default_cuts) : cuts(env_int("TORTURE_CUTS", default_cuts)) {}
    int cuts;
    double seconds = env_int("TORTURE_SECONDS", default_torture_seconds());
    bool trace = std::getenv("TORTURE_TRACE") != nullptr;
};
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class StoreTorture : public DataDeviceTest,
                     public torture_device,
                     public ::testing::WithParamInterface<std::tuple<durability, int>> {
  protected:
    ULONG rows() const override { return 32; }
    ULONG64 sectors() const override { return kThreads * kRegion; }
    sim::card::CardConfig card_config() const override {
        return with_holdup(DataDeviceTest::card_config(), mode());
    }
    void configure() override {
        DataDeviceTest::configure();
        owner_.nand_controller_init = [](nand_dev* c) { return with_power_cut_flush(c, geometry_from_card(c)); };
    }

    bool tracks_validity() const override { return true; }
    bool keeps_mel() const override { return true; }
    void SetUp() override {
        DataDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        fresh_log();
        figures_.fresh_logs = 0;
    }

    // ---- The device as the writers see it

    int take(ULONG command, ULONG64 start, ULONG64 count, void* buffer, bio* first, bio** out) override {
        return try_take(command, start, count, buffer, first, out);
    }
    int submit(bio* first) override { return submit_wait(first); }
    ULONG sector_size() override { return device_->sector_size; }
    bool powered() override { return model_->powered(); }
    bool room() override { return erased_lebs() > kErasedLebsLeft; }

    torture_book book_{this, kThreads * kRegion, std::get<0>(GetParam()), false};
    figures& figures_ = book_.figures_;
    durability mode() const { return std::get<0>(GetParam()); }
    // A soak runs as long as it is asked to.
    unsigned deadline_seconds() const override { return (unsigned)env_int("TORTURE_SECONDS", default_torture_seconds()) + 300; }

    // ---- Cycles

    // While it lives, a thread does what the log's agents and the card's events would in between
    // the writes: a new append LEB joins the bitmap's open list, the bitmap records that are due
    // are written, and now and then the erase-block map takes wear entities and is written out
    // (a copy that fills up is rewritten whole).
    class vbm_pacer {
      public:
        explicit vbm_pacer(StoreTorture* test) : test_(test), thread_([this] { run(); }) {}
        ~vbm_pacer() {
            stop_ = true;
            thread_.join();
        }

      private:
        void run() {
            pav_log* log = &test_->log_;
            USHORT seen = PAV_NO_LEB;
            bool records_in_flight = false;
            while (!stop_) {
                if (!test_->model_->powered()) {
                    // The cut came while bitmap records were on their way.
                    if (records_in_flight) test_->figures_.cuts_in_vbm++;
                    break;
                }
                kpav_spin_lock(&log->lock);
                USHORT leb = log->append_leb;
                kpav_spin_unlock(&log->lock);
                if (leb != seen && leb != PAV_NO_LEB) {
                    vbm_leb_opened(&test_->vbm_, leb);
                    seen = leb;
                }
                test_->figures_.vbm_writes += vbm_write_due(&test_->vbm_);
                records_in_flight = false;
                for (USHORT l = 0; l < test_->lebs_.size(); l++) {
                    records_in_flight = records_in_flight || vbm_writes_in_flight(&test_->vbm_, l) != 0;
                }
                if (++turns % 16 == 0) {
                    nand_dev* channel = test_->channel();
                    mel_wear wear{};
                    if (mel_add_wear_entities(channel, (USHORT)(turns / 16 % test_->lebs_.size()), &wear) >= 0) {
                        mel_write(channel, 0);
                        if (test_->model_->powered()) {
                            // Written with the power on: both copies hold it.
                            test_->mel_entities_ = mel_entity_count(channel);
                            test_->figures_.mel_writes++;
                        } else {
                            test_->figures_.cuts_in_mel++;
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        ULONG turns = 0;
        StoreTorture* test_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };
    // Read while the writers run: each LEB's state as the driver's own unlocked readers take it.
    ULONG erased_lebs() {
        ULONG n = 0;
        for (auto& l : lebs_) n += kpav_state_not_in(&l.func, 1, PAV_LEB_FUNC_ERASED) == 0 ? 1 : 0;
        return n;
    }

    // Lets the power go after `packets` more programmed packets (0: never, and no cut counted in
    // programs either).
    void arm_cut(ULONG64 packets) {
        model_->inject("power_cut", ("after_packets=" + std::to_string(packets == 0 ? (1ull << 60) : packets)).c_str());
        if (packets == 0) model_->inject("power_cut", ("after_programs=" + std::to_string(1ull << 60)).c_str());
    }
    ULONG64 programmed() { return model_->counters().packets_programmed; }

    // One start on the card's media after a stop: 0, or -KPAV_EIO when the power went during it
    // (the caller restarts again). Fatal failures for anything else.
    int start_once(ULONG64 arm_after_power_on) {
        bool cut = false;
        // The stop's and the start's own writes (closing the append point, opening the next, the
        // note of a torn atomic write) are the next the card programs: a cut armed here goes inside
        // them.
        if (arm_after_power_on != 0) {
            model_->inject("power_cut", ("after_programs=" + std::to_string(arm_after_power_on)).c_str());
        }
        {
            // Closing the append point writes: a cut may take it.
            const bool powered = model_->powered();
            power_watch watch(model_.get(), channel());
            stop_device();
            stop_store();
            cut = powered && !model_->powered();
        }
        // The bring-up's reset waits (10 ms each on the machine's clock, for a card that resets at
        // once) pass twenty times faster.
        sim::kernel::set_clock_rate(20);
        restart();
        sim::kernel::set_clock_rate(1);
        if (HasFatalFailure()) return -KPAV_EINVAL;
        forget_lebs();
        start_store(true);
        if (HasFatalFailure()) return -KPAV_EINVAL;
        int rc = order_from_media();
        EXPECT_EQ(rc, 0) << "the LEB chain could not be ordered";
        if (rc != 0) return -KPAV_EINVAL;
        start_device(false);
        if (HasFatalFailure()) return -KPAV_EINVAL;
        rc = replay_log();
        EXPECT_EQ(rc, 0) << "the metadata load failed";
        if (rc != 0) return -KPAV_EINVAL;
        if (mode() == durability::acknowledged) {
            EXPECT_EQ(model_->peek(BAR_NAND + NAND_POWERCUT_FLUSH) & 1, 1u) << "the card's power-cut flush is off";
        }
        EXPECT_FALSE(mel_no_map(channel())) << "the erase-block map was not loaded";
        EXPECT_GE(mel_entity_count(channel()), mel_entities_) << "the erase-block map lost entities it had written";
        mel_entities_ = mel_entity_count(channel());
        data_.atomic_writes = 1;
        {
            power_watch watch(model_.get(), channel());
            rc = try_open_point();
            if (rc == 0) rc = atomic_discard_note_write(&log_);
        }
        if (rc != 0) {
            EXPECT_FALSE(model_->powered()) << "the start failed with " << rc << " while the card had power";
            return -KPAV_EIO;
        }
        return cut ? 1 : 0;
    }

    // A fresh log on the same card: every block erased, the LEB records and the model cleared.
    void fresh_log() {
        stop_device();
        stop_store();
        for (USHORT eb = 0; eb < lebs_.size(); eb++) {
            ASSERT_EQ(request_erase_sync(channel(), eb, nullptr, 0), 0) << "EB " << eb;
        }
        for (auto& l : lebs_) {
            l = leb_record{};
            kpav_state_init(&l.func, PAV_LEB_FUNC_ERASED);
            l.next = l.previous = PAV_NO_LEB;
        }
        book_.forget();
        start_store();
        ASSERT_FALSE(HasFatalFailure());
        // The erase-block map takes its two blocks first; the log leaves them alone.
        ASSERT_EQ(mel_write(channel(), 1), 0);
        ASSERT_FALSE(mel_no_map(channel()));
        for (USHORT eb = 0; eb < lebs_.size(); eb++) {
            if (ebinfo_get(channel(), eb)->mel_mark != EB_MEL_NONE) kpav_state_init(&lebs_[eb].func, PAV_LEB_FUNC_RETIRED);
        }
        mel_entities_ = mel_entity_count(channel());
        open_point();
        ASSERT_FALSE(HasFatalFailure());
        start_device(false);
        data_.atomic_writes = 1;
        figures_.fresh_logs++;
    }

    ULONG mel_entities_ = 0;  // entities of the erase-block map on the media

    // A save that ends with the power, a load that needs rescans: the last estimate of the
    // packets a cycle's writes and its save program, to draw the cut from.
    ULONG64 io_packets_ = 2000;
    ULONG64 save_packets_ = 60;
    ULONG64 io_programs_ = 60;
    ULONG64 save_programs_ = 8;
};

TEST_P(StoreTorture, NoCutLosesAWriteThatMustSurvive) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int epoch = std::get<1>(GetParam());
    const char* mode_name = mode() == durability::acknowledged ? "power-cut flush" : "no hold-up";
    const uint64_t seed = base_seed() + (uint64_t)(epoch * 2 + (mode() == durability::flushed)) * 0x9E3779B97F4A7C15ull;
    std::printf("torture %s epoch %d: TORTURE_SEED=%llu\n", mode_name, epoch, (unsigned long long)base_seed());
    std::mt19937_64 rng(seed);
    rmap_limit_mib_ = (rng() & 1) != 0 ? 3100 : 0;
    rsort_limit_mib_ = (rng() & 1) != 0 ? 64 : 0;
    data_.atomic_writes = 1;
    const run_limits limits(kDefaultCuts);
    const int target = limits.cuts;
    const double budget = limits.seconds;
    const bool trace = limits.trace;
    const auto began = std::chrono::steady_clock::now();
    ULONG cuts = 0;
    for (int cycle = 0; cuts < (ULONG)target; cycle++) {
        if (seconds_since(began) > budget) break;
        if (erased_lebs() <= kErasedLebsLeft + 1) {
            fresh_log();
            ASSERT_FALSE(HasFatalFailure());
        }
        // Where the cut goes: none (1 in 8); counted from the save's start over the save alone (1
        // in 4); inside the next start's own writes (1 in 8); else counted from the writes' start
        // over the writes and the save (and when it falls later, into what follows them), in
        // packets programmed (1 in 4) or in programs of any kind, those of the erase-block map
        // included (1 in 4).
        const ULONG plan = rng() % 8;
        const bool by_programs = plan >= 6;
        const ULONG64 after =
            plan >= 4 ? 1 + rng() % (by_programs ? io_programs_ + save_programs_ : io_packets_ + save_packets_) : 0;
        const ULONG64 save_after = plan == 1 || plan == 2 ? 1 + rng() % save_packets_ : 0;
        const ULONG64 start_after = plan == 3 ? 1 + rng() % 3 : 0;
        const ULONG64 before_io = programmed();
        const ULONG64 programs_before_io = model_->counters().programs;
        arm_cut(by_programs ? 0 : after);
        if (by_programs) model_->inject("power_cut", ("after_programs=" + std::to_string(after)).c_str());
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> writers;
        for (ULONG t = 0; t < kThreads; t++) {
            writers.emplace_back([this, t, s = rng(), ops = 8 + (ULONG)(rng() % 80)] { book_.writer(t, s, ops); });
        }
        // The writers end on their own, or when the power goes.
        std::unique_ptr<power_watch> watch = std::make_unique<power_watch>(model_.get(), channel());
        {
            vbm_pacer pacer(this);
            for (auto& w : writers) w.join();
        }
        ASSERT_FALSE(HasFailure()) << "replay with TORTURE_SEED=" << base_seed();
        figures_.io_s += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const char* where = "none";
        bool saved = false;
        if (!model_->powered()) {
            where = "writes";
            figures_.cuts_in_io++;
        } else {
            const ULONG64 io = programmed() - before_io;
            const ULONG64 io_programs = model_->counters().programs - programs_before_io;
            if (after == 0) {
                io_packets_ = std::max<ULONG64>(200, (io_packets_ * 7 + io) / 8);
                io_programs_ = std::max<ULONG64>(8, (io_programs_ * 7 + io_programs) / 8);
            }
            if (save_after != 0) arm_cut(save_after);
            const ULONG64 before_save = programmed();
            const ULONG64 programs_before_save = model_->counters().programs;
            int rc = book_.flush_bio(true);
            if (rc == 0) {
                // Every acknowledged write is durable now.
                book_.all_durable();
                rc = save_metadata();
            }
            if (model_->powered()) {
                ASSERT_EQ(rc, 0) << "the clean stop failed with the card powered";
                if (plan == 0) {
                    save_packets_ = std::max<ULONG64>(8, (save_packets_ * 3 + programmed() - before_save) / 4);
                    save_programs_ = std::max<ULONG64>(
                        2, (save_programs_ * 3 + model_->counters().programs - programs_before_save) / 4);
                }
                figures_.clean_stops++;
                saved = true;
            } else {
                where = "save";
                figures_.cuts_in_save++;
            }
        }
        watch.reset();
        figures_.stop_s += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        // The start; a cut still armed may go inside it: then the card is cut and started again.
        const ULONG start_cuts_before = figures_.cuts_in_restart;
        for (int attempt = 0;; attempt++) {
            ASSERT_LT(attempt, 20) << "no start succeeded";
            int rc = start_once(attempt == 0 ? start_after : 0);
            ASSERT_FALSE(HasFailure()) << "the device did not attach again (TORTURE_SEED=" << base_seed() << ")";
            if (rc > 0) {
                // The power went while the append point closed; the start went on after it.
                figures_.cuts_in_restart++;
                cuts++;
            }
            if (rc >= 0) break;
            figures_.cuts_in_restart++;
            cuts++;
        }
        arm_cut(0);
        model_->clear_all();
        figures_.rows_flushed = model_->counters().rows_flushed;
        figures_.restart_s += seconds_since(t0);
        if (std::strcmp(where, "none") != 0) cuts++;  // a cut in the start was counted there
        if (load_.rescanned != 0) {
            figures_.rescans++;
        } else {
            figures_.clean_loads++;
        }
        if (trace) {
            std::printf("cycle %d: cut %s (armed %llu, at the save %llu), %s\n", cycle, where, (unsigned long long)after,
                        (unsigned long long)save_after, load_.rescanned != 0 ? "rescanned" : "loaded");
        }
        t0 = std::chrono::steady_clock::now();
        // A load of saved metadata after a completed save shows exactly what was written.
        book_.check_all(load_.rescanned == 0 && saved);
        figures_.check_s += seconds_since(t0);
        ASSERT_FALSE(HasFailure()) << "cycle " << cycle << ", "
                                   << cuts_of_cycle(where, figures_.cuts_in_restart - start_cuts_before)
                                   << "; replay with TORTURE_SEED=" << base_seed();
    }
    const double seconds = seconds_since(began);
    const figures& f = figures_;
    std::printf("torture %s epoch %d: %u cuts (%u in writes, %u in saves, %u in starts; %u with bitmap records in flight, "
                "%u inside map flushes), %u clean stops; %u rescans, "
                "%u clean loads; %llu %s sector writes found, %llu sectors checked, %llu atomic chains (%llu torn), %llu sectors "
                "read back live, %llu refused, %llu bitmap records, %llu map flushes; losses 0; %llu rows flushed at cuts; "
                "%u fresh logs; "
                "%.1f s (writes %.1f, "
                "stops %.1f, starts %.1f, checks %.1f); TORTURE_SEED=%llu\n",
                mode_name, epoch, cuts, f.cuts_in_io, f.cuts_in_save, f.cuts_in_restart, f.cuts_in_vbm, f.cuts_in_mel,
                f.clean_stops, f.rescans,
                f.clean_loads, (unsigned long long)f.survivors_checked,
                mode() == durability::acknowledged ? "acknowledged" : "flushed", (unsigned long long)f.sectors_checked,
                (unsigned long long)f.atomic_checked, (unsigned long long)f.atomic_torn,
                (unsigned long long)book_.live_reads_.load(), (unsigned long long)book_.refused_.load(),
                (unsigned long long)f.vbm_writes, (unsigned long long)f.mel_writes,
                (unsigned long long)f.rows_flushed, f.fresh_logs, seconds, f.io_s,
                f.stop_s, f.restart_s, f.check_s, (unsigned long long)base_seed());
    EXPECT_EQ(f.data_faults.load(), 0u) << "data faults were let pass";
}

std::string epoch_name(const ::testing::TestParamInfo<std::tuple<durability, int>>& info) {
    return std::string(std::get<0>(info.param) == durability::acknowledged ? "Ack" : "Flush") + "_" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Epochs, StoreTorture,
                         ::testing::Combine(::testing::Values(durability::acknowledged, durability::flushed),
                                            ::testing::Range(0, kEpochs)),
                         epoch_name);



// ---- Through the driver's own start and stop

// The same torture with the store as the driver brings it up and takes it down: the card
// formatted once by the driver's format (atomic writes, persistent trim), started by attach
// (validation and ordering from the media, the bitmap, the metadata load or rescan, the groomer
// and the log's agents) and stopped as the controller stops it (detach: the metadata save). The
// power goes inside the writes, inside the stop's save or inside the next attach.
//
// In one cycle of three the groomer is asked, as the writers start, to empty the log's oldest
// LEB, so that cuts fall inside its copies forward and erases as well as the ones it starts by
// itself; a trim must survive as a write does (the format keeps trims).
class AttachTorture : public AttachCardTest,
                      public torture_device,
                      public ::testing::WithParamInterface<std::tuple<durability, int>> {
  protected:
    sim::card::CardConfig card_config() const override {
        return with_holdup(AttachCardTest::card_config(), mode());
    }
    void configure() override {
        AttachCardTest::configure();
        owner_.nand_controller_init = [](nand_dev* c) { return with_power_cut_flush(c, geometry_from_card(c)); };
    }
    unsigned deadline_seconds() const override { return (unsigned)env_int("TORTURE_SECONDS", default_torture_seconds()) + 300; }
    durability mode() const { return std::get<0>(GetParam()); }

    // TORTURE_TRACE=2: the log's chain from its head, each LEB's sequence step and valid packets.
    void print_chain(const char* when) {
        if (env_int("TORTURE_TRACE", 0) < 2 || blk() == nullptr) return;
        pav_log* log = &blk()->log;
        std::string text;
        kpav_spin_lock(&log->lock);
        for (USHORT l = log->head_leb, n = 0; l != PAV_NO_LEB && n < log->eb_count; l = log->lebs[l].next, n++) {
            text += " " + std::to_string(l) + ":" + std::to_string(log->lebs[l].sequence / PAV_LOG_SEQUENCE_STEP) +
                    "/" + std::to_string(ReadNoFence(&log->counters[l].valid));
        }
        kpav_spin_unlock(&log->lock);
        std::string funcs;
        for (USHORT l = 0; l < log->eb_count; l++) {
            kpav_spin_lock(&log->lebs[l].func.lock);
            funcs += (char)('0' + log->lebs[l].func.value);
            kpav_spin_unlock(&log->lebs[l].func.lock);
        }
        std::printf("  %s: chain (LEB:sequence/valid)%s; functions %s\n", when, text.c_str(), funcs.c_str());
    }

    // The groomer empties the log's oldest LEB, unless the log appends there.
    void request_oldest_groomed() {
        pav_log* log = &blk()->log;
        kpav_spin_lock(&log->lock);
        const USHORT oldest = log->head_leb != log->append_leb ? log->head_leb : PAV_NO_LEB;
        kpav_spin_unlock(&log->lock);
        if (oldest != PAV_NO_LEB) groomer_request_eb(log, oldest);
    }

    // A writer holds the data device through its bios, as long as it holds one: after a cut the
    // card's worker detaches the store, and that detach drains the bio pool before it frees the
    // pool and the device. A chain's first bio is therefore taken under the card's attach lock
    // while no detach has claimed the store (the detach claims it under that lock before it
    // starts); the lock keeps the allocation from waiting, so that an empty pool is a retry.
    int take(ULONG command, ULONG64 start, ULONG64 count, void* buffer, bio* first, bio** out) override {
        if (first != nullptr) return take_bio(command, start, count, buffer, first, out);
        *out = nullptr;
        pipeline_device* card = channel()->card;
        bio* b = nullptr;
        kpav_spin_lock(&card->attach_lock);
        pav_blk* attached = card->attached;
        int rc = attached == nullptr || (ReadNoFence(&attached->detach_flags) & 0x4) != 0
                     ? -KPAV_EIO
                     : bio_alloc(attached->pool, attached->device, &b);
        kpav_spin_unlock(&card->attach_lock);
        if (rc != 0) return rc == -KPAV_ENOMEM ? -KPAV_EBUSY : rc;
        b->command = command;
        b->base = start;
        b->count = count;
        if (buffer != nullptr) {
            rc = kpav_sgl_map_bytes(b->list, buffer, (ULONG)(count * sector_size_));
            if (rc != 0) {
                bio_free_chain(b);
                return rc;
            }
        }
        *out = b;
        return 0;
    }
    int submit(bio* first) override {
        InterlockedOr(&first->flags, BIO_SYNC);
        int rc = bdev_submit_bio(first);
        if (rc == -KPAV_ENOSPC || rc == -KPAV_EBUSY) {
            bio_free_chain(first);
            return rc;
        }
        rc = bio_wait(first);
        bio_free_chain(first);
        return rc;
    }
    // The format's: the device's record may be gone (a detach after a cut) when a writer asks.
    ULONG sector_size() override { return sector_size_; }
    bool powered() override { return model_->powered(); }
    bool room() override { return true; }  // the groomer makes it

    // The card stopped (its store detached) and started again on its media; the bring-up's
    // reset waits pass twenty times faster.
    void stop_and_start() {
        {
            power_watch watch(model_.get(), channel());
            stop_card();
        }
        model_->clear_all();
        sim::kernel::set_clock_rate(20);
        restart();
        sim::kernel::set_clock_rate(1);
    }

    // A trim holds as a write does: the zeros it left must survive the cuts that follow.
    // TORTURE_STRICT_TRIM=0 lets a rescan bring back a write a trim removed.
    torture_book book_{this, kThreads * kRegion, std::get<0>(GetParam()), env_int("TORTURE_STRICT_TRIM", 1) != 0};
    figures& figures_ = book_.figures_;
    ULONG64 io_packets_ = 2000, io_programs_ = 60, stop_programs_ = 20, attach_programs_ = 10;
    ULONG sector_size_ = 512;
};

TEST_P(AttachTorture, NoCutLosesAWriteThatMustSurvive) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // TORTURE_ECHO=1: the driver's messages as they come.
    struct echo_guard {
        echo_guard() {
            if (env_int("TORTURE_ECHO", 0) != 0) sim::kernel::set_debug_echo(stdout);
        }
        ~echo_guard() { sim::kernel::set_debug_echo(nullptr); }
    } echo;
    const int epoch = std::get<1>(GetParam());
    const char* mode_name = mode() == durability::acknowledged ? "power-cut flush" : "no hold-up";
    const uint64_t seed = base_seed() + (uint64_t)(epoch * 2 + (mode() == durability::flushed) + 64) * 0x9E3779B97F4A7C15ull;
    std::printf("attach torture %s epoch %d: TORTURE_SEED=%llu\n", mode_name, epoch, (unsigned long long)base_seed());
    std::mt19937_64 rng(seed);
    format_request r = request(kThreads * kRegion);
    r.atomic_writes = 1;
    r.persistent_trim = 1;
    ASSERT_EQ(format(r), 0);
    sector_size_ = r.sector_size;
    ASSERT_EQ(attach(), 0);
    const run_limits limits(kAttachCuts);
    const int target = limits.cuts;
    const double budget = limits.seconds;
    const bool trace = limits.trace;
    const auto began = std::chrono::steady_clock::now();
    auto arm = [&](const char* kind, ULONG64 n) { model_->inject("power_cut", (std::string(kind) + "=" + std::to_string(n)).c_str()); };
    // What the groomer has copied and erased since the attach: read under the card's attach lock
    // while no detach has claimed the store (after a cut, the card's worker detaches it).
    auto groomed = [&](std::pair<ULONG64, ULONG64>* out) {
        pipeline_device* card = channel()->card;
        kpav_spin_lock(&card->attach_lock);
        pav_blk* b = card->attached;
        const groomer* g = b != nullptr && (ReadNoFence(&b->detach_flags) & 0x4) == 0 ? groomer_of(&b->log) : nullptr;
        if (g != nullptr) {
            *out = {(ULONG64)ReadNoFence64(&g->packets_copied), (ULONG64)ReadNoFence64(&g->lebs_erased)};
        }
        kpav_spin_unlock(&card->attach_lock);
    };
    ULONG cuts = 0;
    for (int cycle = 0; cuts < (ULONG)target && seconds_since(began) <= budget; cycle++) {
        std::pair<ULONG64, ULONG64> groomed_at_attach{0, 0};
        groomed(&groomed_at_attach);
        std::pair<ULONG64, ULONG64> groomed_at_end = groomed_at_attach;  // the watch's, at a cut
        // Where the cut goes: none (1 in 8); inside the stop, counted in programs from its start
        // (1 in 4); inside the next attach (1 in 8); else from the writes' start over the writes
        // and the stop, in packets programmed (1 in 4) or in programs of any kind (1 in 4).
        const ULONG plan = rng() % 8;
        const bool by_programs = plan >= 6;
        const ULONG64 after =
            plan >= 4 ? 1 + rng() % (by_programs ? io_programs_ + stop_programs_ : io_packets_ + stop_programs_ * 8) : 0;
        const ULONG64 stop_after = plan == 1 || plan == 2 ? 1 + rng() % stop_programs_ : 0;
        const ULONG64 attach_after = plan == 3 ? 1 + rng() % attach_programs_ : 0;
        // In one cycle of three the groomer is asked to empty the log's oldest LEB as the writers
        // start, so that cuts land inside its copies and erases too.
        const bool groom_oldest = rng() % 3 == 0;
        // Asked before a cut is armed: no detach can then have taken the groomer.
        if (groom_oldest) request_oldest_groomed();
        const auto before = model_->counters();
        if (after != 0) arm(by_programs ? "after_programs" : "after_packets", after);
        auto t0 = std::chrono::steady_clock::now();
        // Until the card has stopped, a cut fails the channel.
        bool watch_saw_cut = false;
        auto watch = std::make_unique<power_watch>(model_.get(), channel(), [&] {
            groomed(&groomed_at_end);
            watch_saw_cut = true;
        });
        {
            std::vector<std::thread> writers;
            for (ULONG t = 0; t < kThreads; t++) {
                writers.emplace_back([this, t, s = rng(), ops = 8 + (ULONG)(rng() % 80)] { book_.writer(t, s, ops); });
            }
            for (auto& w : writers) w.join();
        }
        ASSERT_FALSE(HasFailure()) << "replay with TORTURE_SEED=" << base_seed();
        print_chain("after the writes");
        figures_.io_s += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const char* where = "none";
        if (!model_->powered()) {
            where = "writes";
            figures_.cuts_in_io++;
        } else {
            if (after == 0) {
                io_packets_ = std::max<ULONG64>(200, (io_packets_ * 7 + model_->counters().packets_programmed - before.packets_programmed) / 8);
                io_programs_ = std::max<ULONG64>(8, (io_programs_ * 7 + model_->counters().programs - before.programs) / 8);
            }
            int rc = book_.flush_bio(true);
            if (rc == 0) book_.all_durable();
            if (model_->powered()) {
                ASSERT_EQ(rc, 0) << "the flush failed with the card powered";
            }
            if (stop_after != 0) arm("after_programs", stop_after);
        }
        const bool powered_at_stop = model_->powered();
        const ULONG64 programs_before_stop = model_->counters().programs;
        std::pair<ULONG64, ULONG64> groomed_at_stop = groomed_at_attach;
        if (powered_at_stop) groomed(&groomed_at_stop);
        stop_card();
        watch.reset();
        // The groomer's work up to the cut (seen by the watch), or up to the stop.
        const bool cut = !model_->powered();
        const auto& done = cut && watch_saw_cut ? groomed_at_end : groomed_at_stop;
        const ULONG64 copied = done.first - groomed_at_attach.first, erased = done.second - groomed_at_attach.second;
        figures_.packets_groomed += copied;
        figures_.lebs_groomed += erased;
        if (cut && (copied != 0 || erased != 0)) figures_.cuts_while_grooming++;
        bool saved = false;
        if (powered_at_stop && !model_->powered()) {
            where = "stop";
            figures_.cuts_in_save++;
        } else if (powered_at_stop) {
            ASSERT_EQ(blk(), nullptr) << "the stop did not detach the store";
            if (plan == 0) {
                stop_programs_ = std::max<ULONG64>(4, (stop_programs_ * 3 + model_->counters().programs - programs_before_stop) / 4);
            }
            figures_.clean_stops++;
            saved = true;
        }
        if (std::strcmp(where, "none") != 0) cuts++;
        figures_.stop_s += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        // The start; a cut armed for it goes inside the attach: then the card stops and starts
        // again.
        model_->clear_all();
        sim::kernel::set_clock_rate(20);
        restart();
        sim::kernel::set_clock_rate(1);
        ASSERT_FALSE(HasFatalFailure());
        const ULONG start_cuts_before = figures_.cuts_in_restart;
        for (int attempt = 0;; attempt++) {
            ASSERT_LT(attempt, 20) << "no attach succeeded";
            const ULONG64 programs_before_attach = model_->counters().programs;
            if (attempt == 0 && attach_after != 0) arm("after_programs", attach_after);
            int rc;
            {
                power_watch watch(model_.get(), channel());
                rc = attach();
                // A cut armed for the attach and not reached stays armed in the card: disarmed,
                // and one already due has a moment to happen while the watch still runs.
                arm("after_packets", 1ull << 60);
                arm("after_programs", 1ull << 60);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            model_->clear_all();
            if (env_int("TORTURE_TRACE", 0) >= 2) {
                std::printf("  attach %d: %d, %s\n", attempt, rc, model_->powered() ? "powered" : "cut");
                print_chain("after the attach");
            }
            if (model_->powered()) {
                ASSERT_EQ(rc, 0) << "the attach failed with the card powered (TORTURE_SEED=" << base_seed() << ")";
                if (attach_after == 0 && attempt == 0) {
                    attach_programs_ =
                        std::max<ULONG64>(4, (attach_programs_ * 3 + model_->counters().programs - programs_before_attach) / 4);
                }
                break;
            }
            figures_.cuts_in_restart++;
            cuts++;
            stop_and_start();
            ASSERT_FALSE(HasFatalFailure());
        }
        const bool rescanned = blk()->load.rescanned != 0;
        (rescanned ? figures_.rescans : figures_.clean_loads)++;
        figures_.rows_flushed = model_->counters().rows_flushed;
        figures_.restart_s += seconds_since(t0);
        if (trace) {
            // Under the log's lock, as the groomer changes them.
            pav_log* log = &blk()->log;
            eb_table* table = ebinfo_table(channel());
            kpav_spin_lock(&log->lock);
            const ULONG in_use = log->lebs_in_use;
            const ULONG erased = table != nullptr ? table->erased_count : 0;
            kpav_spin_unlock(&log->lock);
            std::printf("cycle %d: cut %s (plan %u, armed %llu), %s; %u of %u LEBs in use, %u EBs erased\n", cycle,
                        where, plan, (unsigned long long)after, rescanned ? "rescanned" : "loaded", (unsigned)in_use,
                        (unsigned)log->leb_count, (unsigned)erased);
            print_chain("attached");
        }
        t0 = std::chrono::steady_clock::now();
        // A load of saved metadata after a completed save shows exactly what was written.
        book_.check_all(saved && !rescanned);
        figures_.check_s += seconds_since(t0);
        ASSERT_FALSE(HasFailure()) << "cycle " << cycle << ", "
                                   << cuts_of_cycle(where, figures_.cuts_in_restart - start_cuts_before)
                                   << "; replay with TORTURE_SEED=" << base_seed();
    }
    const double seconds = seconds_since(began);
    const figures& f = figures_;
    EXPECT_EQ(f.data_faults.load(), 0u) << "data faults were let pass";
    std::printf(
        "attach torture %s epoch %d: %u cuts (%u in writes, %u in stops, %u in attaches), %u clean stops; "
        "%u rescans, %u clean loads; %llu %s sector writes and trims found, %llu sectors checked, %llu atomic "
        "chains, %llu sectors read back live, %llu refused; data faults let pass %llu, torn chains let pass %llu; "
        "%llu rows flushed at cuts; the groomer copied %llu packets and erased %llu LEBs (before %u "
        "of the cuts, in their cycles); %.1f s (writes %.1f, stops %.1f, starts %.1f, checks %.1f); TORTURE_SEED=%llu\n",
        mode_name, epoch, cuts, f.cuts_in_io, f.cuts_in_save, f.cuts_in_restart, f.clean_stops, f.rescans,
        f.clean_loads, (unsigned long long)f.survivors_checked,
        mode() == durability::acknowledged ? "acknowledged" : "flushed", (unsigned long long)f.sectors_checked,
        (unsigned long long)f.atomic_checked, (unsigned long long)book_.live_reads_.load(),
        (unsigned long long)book_.refused_.load(), (unsigned long long)f.data_faults.load(),
        (unsigned long long)f.atomic_torn, (unsigned long long)f.rows_flushed, (unsigned long long)f.packets_groomed,
        (unsigned long long)f.lebs_groomed, f.cuts_while_grooming, seconds, f.io_s, f.stop_s, f.restart_s, f.check_s,
        (unsigned long long)base_seed());
}

INSTANTIATE_TEST_SUITE_P(Epochs, AttachTorture,
                         ::testing::Combine(::testing::Values(durability::acknowledged, durability::flushed),
                                            ::testing::Range(0, kAttachEpochs)),
                         epoch_name);

}  // namespace
