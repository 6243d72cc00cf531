/*
 * Keeps a key-by-key reference table of the forward map, so the map can be checked against it.
 * Each window holds one slot per key: whether the key is mapped, its packet address and the first
 * key of its run. apply and apply_failing cut a record into pieces by shard and, for mapping
 * records, by 64 keys. apply_piece then cuts displaced runs and places the new run, stepping
 * packet addresses along the LEB chain with advance. check_walk compares the reports that lrb_walk
 * gathers through record_data and record_empty against the slots, and fail_call_ and calls_ carry
 * the failing-call count across a failing apply.
 */
#include "tests/driver/store/map/lrbtree_model.h"

#include <algorithm>
#include <sstream>

lrb_model::lrb_model(lrb_model_geometry geometry, const std::vector<std::pair<uint64_t, uint64_t>>& windows)
    : geometry_(std::move(geometry)) {
    for (auto& [base, length] : windows) {
        windows_.push_back({base, length, std::vector<slot>(length)});
    }
    // Sorting by base makes the coalescing pass of check_walk meet keys in ascending order; find
    // takes the first window that holds a key.
    std::sort(windows_.begin(), windows_.end(), [](const window& x, const window& y) { return x.base < y.base; });
}

uint64_t lrb_model::advance(uint64_t address, uint64_t n) const {
    // Addresses below 16 belong to no LEB and are returned unmoved.
    if (address < 16) {
        return address;
    }
    // Worked example with leb_span 10001 and capacity 10000: address 16+2*10001+9998 with n=5
    // gives leb 2 and offset 10003, which wraps to leb next[2]=3 and offset 3, so the result is
    // 16+30003+3.
    uint64_t leb = (address - 16) / geometry_.leb_span;
    uint64_t offset = (address - 16) % geometry_.leb_span + n;
    while (offset >= geometry_.capacity.at(leb)) {
        offset -= geometry_.capacity[leb];
        leb = geometry_.next[leb];
        // 65535 marks the end of the chain, so the walk stops with ~0 instead of indexing past it.
        if (leb == 65535) {
            return ~0ull;
        }
    }
    return 16 + leb * geometry_.leb_span + offset;
}

uint64_t lrb_model::write_position(uint64_t address) const {
    if (address < 16) {
        return 0;
    }
    uint64_t leb = (address - 16) / geometry_.leb_span;
    // The LEB's sequence goes above bit 24 and the offset in the low 24 bits, so positions order
    // by sequence first, e.g. sequence 64 and offset 5 give 64<<24|5.
    return geometry_.sequence.at(leb) << 24 | ((address - 16) % geometry_.leb_span & 0xFFFFFF);
}

lrb_model::slot* lrb_model::find(uint64_t key) {
    // The non-const overload forwards to the const one so the lookup is written once.
    return const_cast<slot*>(static_cast<const lrb_model*>(this)->find(key));
}

const lrb_model::slot* lrb_model::find(uint64_t key) const {
    for (auto& w : windows_) {
        if (key >= w.base && key - w.base < w.length) {
            return &w.slots[key - w.base];
        }
    }
    return nullptr;
}

bool lrb_model::mapped(uint64_t key) const {
    const slot* s = find(key);
    return s != nullptr && s->mapped;
}

const lrb_model::slot& lrb_model::at(uint64_t key) const {
    // Keys outside every window read as this default slot: unmapped, gpkt 0, start 0.
    static const slot none;
    const slot* s = find(key);
    return s != nullptr ? *s : none;
}

uint64_t lrb_model::mapped_count() const {
    uint64_t n = 0;
    for (auto& w : windows_) {
        for (auto& s : w.slots) {
            n += s.mapped ? 1 : 0;
        }
    }
    return n;
}

uint64_t lrb_model::shard_base(uint64_t key) const {
    if (key >= LRB_RESERVED_BASE) {
        return LRB_RESERVED_BASE + (key - LRB_RESERVED_BASE) / geometry_.reserved_span * geometry_.reserved_span;
    }
    return key / geometry_.sector_span * geometry_.sector_span;
}

uint64_t lrb_model::shard_end(uint64_t key) const {
    if (key >= LRB_RESERVED_BASE) {
        return shard_base(key) + geometry_.reserved_span;
    }
    return std::min(shard_base(key) + geometry_.sector_span, geometry_.sector_space);
}

uint64_t lrb_model::run_end(uint64_t key) const {
    uint64_t start = at(key).start;
    uint64_t end = key;
    // The run ends at the first unmapped key, at a key with another start, or 64 keys after the
    // start, whichever comes first.
    while (end - start < 64 && mapped(end) && at(end).start == start) {
        end++;
    }
    return end;
}

bool lrb_model::any_mapped(uint64_t a, uint64_t b) const {
    for (auto& w : windows_) {
        uint64_t lo = std::max(a, w.base);
        // When the window does not meet [a, b), hi <= lo and the inner loop does not run.
        uint64_t hi = std::min(b, w.base + w.length);
        for (uint64_t k = lo; k < hi; k++) {
            if (w.slots[k - w.base].mapped) {
                return true;
            }
        }
    }
    return false;
}

size_t lrb_model::pieces(const lrbtree_update_rec& record) const {
    size_t n = 0;
    uint64_t key = record.key;
    uint64_t end = record.key + record.count;
    while (key < end) {
        uint64_t piece_end = std::min(end, shard_end(key));
        // Only mapping records (unmap 0) are capped at 64 keys; removals are cut at shard ends
        // alone. For example, key 100 with count 200 in a 2^17-key shard gives the pieces 100-164,
        // 164-228, 228-292 and 292-300, so 4.
        if (record.unmap == 0) {
            piece_end = std::min(piece_end, key + 64);
        }
        key = piece_end;
        n++;
    }
    return n;
}

lrb_model::outcome lrb_model::apply(const lrbtree_update_rec& record, size_t first, size_t last) {
    bool failed = false;
    // Clearing fail_call_ means no invalidation call fails in a plain apply.
    fail_call_ = 0;
    return apply_pieces(record, first, last, &failed);
}

lrb_model::outcome lrb_model::apply_failing(const lrbtree_update_rec& record, uint64_t fail_call, bool* failed) {
    fail_call_ = fail_call;
    calls_ = 0;
    outcome result = apply_pieces(record, 0, SIZE_MAX, failed);
    fail_call_ = 0;
    return result;
}

lrb_model::outcome lrb_model::apply_pieces(const lrbtree_update_rec& record, size_t first, size_t last, bool* failed) {
    outcome result;
    *failed = false;
    uint64_t key = record.key;
    uint64_t end = record.key + record.count;
    uint64_t gpkt = record.gpkt;
    // Pieces before `first` are not applied, but gpkt still advances past them, so later pieces
    // land at the same packets as in a whole apply.
    for (size_t piece = 0; key < end && piece < last; piece++) {
        uint64_t piece_end = std::min(end, shard_end(key));
        if (record.unmap == 0) {
            piece_end = std::min(piece_end, key + 64);
        }
        if (piece >= first) {
            int64_t out_before = result.out;
            if (!apply_piece(key, piece_end, gpkt, record.unmap, &result)) {
                result.out = out_before;  // the failing piece's out is not added
                *failed = true;
                return result;
            }
        }
        if (record.unmap == 0) {
            gpkt = advance(gpkt, piece_end - key);
        }
        key = piece_end;
    }
    return result;
}

bool lrb_model::apply_piece(uint64_t s, uint64_t e, uint64_t gpkt, uint64_t unmap, outcome* result) {
    uint64_t x = s;
    while (x < e) {
        if (!mapped(x)) {
            x++;
            continue;
        }
        uint64_t start = at(x).start;
        uint64_t end = run_end(x);
        uint64_t first_gpkt = at(start).gpkt;
        // A mapping record displaces every run it overlaps, and LRB_UNMAP_ALL removes all of them.
        // Any other unmap value removes only runs whose first packet's write position is below it.
        bool touch = unmap == 0 || unmap == LRB_UNMAP_ALL || write_position(first_gpkt) < unmap;
        uint64_t stop = std::min(end, e);
        if (touch) {
            // The reported address is that of key x, the first overlapped key, not the run's
            // start.
            uint64_t displaced_gpkt = at(x).gpkt;
            if (displaced_gpkt >= 16) {
                // Only runs at addresses of 16 or more count as calls. The failing call returns
                // before this run changes, while runs earlier in the piece are already cut.
                if (fail_call_ != 0 && ++calls_ == fail_call_) {
                    return false;
                }
                result->displaced.push_back({x, stop - x, displaced_gpkt});
            }
            result->out -= (int64_t)(stop - x);
            for (uint64_t k = x; k < stop; k++) {
                find(k)->mapped = false;
            }
            // A tail past the piece becomes a run of its own starting at e; keys before x keep the
            // old start as the run's head.
            for (uint64_t k = e; k < end; k++) {
                find(k)->start = e;
            }
        }
        // An untouched run is skipped to its end within the piece.
        x = stop;
    }
    if (unmap == 0) {
        // Each key of the new run gets start s and the packet offset from gpkt by its distance
        // from s, following the chain.
        for (uint64_t k = s; k < e; k++) {
            *find(k) = {advance(gpkt, k - s), s, true};
        }
        result->out += (int64_t)(e - s);
    }
    return true;
}

void lrb_model::move_run(uint64_t start, uint64_t gpkt) {
    uint64_t end = run_end(start);
    for (uint64_t k = start; k < end; k++) {
        // advance lets the moved run cross into the next LEB of the chain.
        find(k)->gpkt = advance(gpkt, k - start);
    }
}

std::string lrb_model::check_walk(uint64_t a, uint64_t b, bool coalesce, const std::vector<walk_report>& reports) const {
    std::ostringstream err;
    uint64_t pos = a;
    for (auto& r : reports) {
        // Reports must tile [a, b) in order with no zero length; the first break ends the check,
        // since later positions would all be off.
        if (r.start != pos || r.length == 0) {
            err << "report at " << r.start << "+" << r.length << " where " << pos << " was expected\n";
            return err.str();
        }
        pos = r.start + r.length;
        if (!r.data) {
            // An empty report over mapped keys is noted, but checking goes on.
            if (any_mapped(r.start, pos)) {
                err << "empty report " << r.start << "+" << r.length << " over mapped keys\n";
            }
            continue;
        }
        for (uint64_t k = r.start; k < pos; k++) {
            if (!mapped(k)) {
                err << "data report " << r.start << "+" << r.length << " over unmapped key " << k << "\n";
                return err.str();
            }
        }
        if (at(r.start).gpkt != r.gpkt) {
            err << "data report " << r.start << " at " << r.gpkt << ", table has " << at(r.start).gpkt << "\n";
        }
        if (!coalesce) {
            uint64_t start = at(r.start).start;
            uint64_t end = run_end(start);
            // Without coalescing, each data report must be exactly one run clipped to [a, b).
            if (r.start != std::max(start, a) || pos != std::min(end, b)) {
                err << "data report " << r.start << "+" << r.length << " is not run " << start << "-" << end
                    << " within the walk\n";
            }
            // The entry's key is taken relative to the shard's base, so it is added back before
            // comparing with the run start.
            if (!r.has_entry || r.entry.key + shard_base(r.start) != start || r.entry.length != end - start ||
                r.entry.gpkt != at(start).gpkt) {
                err << "entry of report " << r.start << " is not its run\n";
            }
        }
    }
    if (pos != b) {
        err << "walk ended at " << pos << " instead of " << b << "\n";
    }
    // The coalesced comparison runs only when the per-report checks found nothing.
    if (!coalesce || !err.str().empty()) {
        return err.str();
    }
    // Coalesced: the runs that continue each other in one erase block, within one shard.
    std::vector<walk_report> expected;
    for (auto& w : windows_) {
      uint64_t hi = std::min(b, w.base + w.length);
      for (uint64_t k = std::max(a, w.base); k < hi;) {
        if (!w.slots[k - w.base].mapped) {
            k++;
            continue;
        }
        // The run is clipped at b, so the last expected report matches a walk ending inside a run.
        uint64_t stop = std::min(run_end(k), b);
        uint64_t g = at(k).gpkt;
        if (!expected.empty()) {
            walk_report& last = expected.back();
            bool adjacent = last.start + last.length == k && shard_base(last.start) == shard_base(k);
            // Runs merge only when their packets are in one LEB and continue each other. For
            // example, a last run at packet g 100 with length 4 takes a run at 104.
            bool same_eb = g >= 16 && last.gpkt >= 16 &&
                           (g - 16) / geometry_.leb_span == (last.gpkt - 16) / geometry_.leb_span;
            if (adjacent && same_eb && g == last.gpkt + last.length) {
                last.length += stop - k;
                k = stop;
                continue;
            }
        }
        expected.push_back({true, k, stop - k, g, false, {}});
        k = stop;
      }
    }
    // The walk's data reports against them, in place (a whole-map walk has hundreds of thousands).
    size_t got = 0;
    for (const walk_report& r : reports) {
        got += r.data ? 1 : 0;
    }
    // A count mismatch returns at once, because pairing reports by index would then misreport
    // every later one.
    if (got != expected.size()) {
        err << "coalesced walk gave " << got << " runs, expected " << expected.size() << "\n";
        return err.str();
    }
    size_t i = 0;
    for (const walk_report& r : reports) {
        if (!r.data) {
            continue;
        }
        if (r.start != expected[i].start || r.length != expected[i].length || r.gpkt != expected[i].gpkt) {
            err << "coalesced run " << i << ": " << r.start << "+" << r.length << "@" << r.gpkt << ", expected "
                << expected[i].start << "+" << expected[i].length << "@" << expected[i].gpkt << "\n";
        }
        i++;
    }
    return err.str();
}

namespace {

int record_data(lrbtree_range* range, void* context, ULONG64 gpkt, lrbtree_leaf_rec* entry) {
    auto* reports = (std::vector<walk_report>*)context;
    walk_report r{true, range->start, range->length, gpkt, entry != nullptr, {}};
    if (entry != nullptr) {
        r.entry = *entry;
    }
    reports->push_back(r);
    // The record is pushed first; the return is 0 only at DISPATCH_LEVEL and -5 otherwise, so a
    // callback made at another IRQL reaches the enumeration as nonzero.
    return KeGetCurrentIrql() == DISPATCH_LEVEL ? 0 : -5;
}

int record_empty(lrbtree_range* range, void* context) {
    auto* reports = (std::vector<walk_report>*)context;
    // Empty stretches split at shard boundaries are one stretch to the table.
    if (!reports->empty() && !reports->back().data && reports->back().start + reports->back().length == range->start) {
        reports->back().length += range->length;
    } else {
        reports->push_back({false, range->start, range->length, 0, false, {}});
    }
    return 0;
}

}  // namespace

int lrb_walk(lrbtree* map, uint64_t a, uint64_t b, bool coalesce, std::vector<walk_report>* reports, ULONG extra_flags) {
    reports->clear();
    lrbtree_enum_ops ops = {record_data, record_empty, nullptr};
    lrbtree_range range{};
    // The range starts zeroed, and LRB_ENUM_COALESCE is or-ed with the caller's extra flags.
    return lrbtree_enumerate(map, &range, &ops, reports, (coalesce ? LRB_ENUM_COALESCE : 0) | extra_flags, a, b);
}
