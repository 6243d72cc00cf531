/*
 * A sparse bitmap for a log. A top array of directory pages, taken from the log's md_pages pool,
 * holds PAV_PBITMAP_DIR_SLOTS leaf pointers per page, and each leaf is the page of the metadata
 * block keyed base_key plus its index, holding PAV_PBITMAP_LEAF_WORDS 32-bit words. Leaves are
 * attached on demand by pav_mblk_alloc_for_append or pav_pbitmap_adopt_leaves and dropped by
 * pav_pbitmap_trim; a missing leaf reads as all clear. Setting a range needs every leaf it
 * touches, while clearing, testing and searching skip missing leaves. Words change only by
 * interlocked operations and are read untorn.
 */
#include "driver/store/log/pbitmap.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/memory.h"
#include "driver/store/log/mblk_table.h"

namespace {

constexpr ULONG64 words_per_top_slot = (ULONG64)PAV_PBITMAP_LEAF_WORDS * PAV_PBITMAP_DIR_SLOTS;

// value must be nonzero: find_next calls this only after testing value != 0, and both intrinsics
// leave a zero input undefined.
ULONG lowest_set_bit(ULONG value) {
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward(&index, value);
    return (ULONG)index;
#else
    return (ULONG)__builtin_ctz(value);
#endif
}

// There is no range check here: every caller first keeps the leaf below the leaf count or clips
// the words to the bitmap.
void** leaf_slot(pav_pbitmap* bitmap, ULONG64 leaf) {
    return &bitmap->dir[leaf / PAV_PBITMAP_DIR_SLOTS][leaf % PAV_PBITMAP_DIR_SLOTS];
}

ULONG* leaf_of_word(pav_pbitmap* bitmap, ULONG64 word) {
    return (ULONG*)*leaf_slot(bitmap, word / PAV_PBITMAP_LEAF_WORDS);
}

ULONG64 leaf_count(const pav_pbitmap* bitmap) {
    return (bitmap->words + PAV_PBITMAP_LEAF_WORDS - 1) / PAV_PBITMAP_LEAF_WORDS;
}

// Returns the directory pages to the log's md_pages pool. dir was zero-allocated, so a partly
// built directory has NULL entries, and these are skipped.
void free_directory(pav_pbitmap* bitmap) {
    if (bitmap->dir == nullptr) {
        return;
    }
    for (ULONG i = 0; i < bitmap->top_slots; i++) {
        if (bitmap->dir[i] != nullptr) {
            pav_page_pool_put(&bitmap->log->md_pages, bitmap->dir[i]);
        }
    }
    kpav_free(bitmap->dir, KPAV_TAG_VML);
    bitmap->dir = nullptr;
}

// Checks `first`/`count` against the bitmap: false when the range reaches beyond it.
bool range_fits(const pav_pbitmap* bitmap, ULONG64 first, ULONG64 count) {
    // Written as count <= bits - first so that first + count cannot overflow; first == bits with
    // count 0 still fits.
    ULONG64 bits = bitmap->words * 32;
    return first <= bits && count <= bits - first;
}

ULONG bit_count(ULONG value) {
#if defined(_MSC_VER)
    return (ULONG)__popcnt(value);
#else
    return (ULONG)__builtin_popcount(value);
#endif
}

// Sets (value true) or clears the bits [first, first + count) whose leaves are present; returns
// how many bits changed. Each word changes by one interlocked OR or AND: writers that set bits
// (write completions) and writers that clear them (invalidations under a forward-map shard lock,
// groomer moves) hold different locks, so a plain read-modify-write could lose a neighbour's bit.
ULONG64 change_bits(pav_pbitmap* bitmap, ULONG64 first, ULONG64 count, bool value) {
    // For first 5 and count 30, end is 35. Word 0 gets the mask for bits 5 to 31 and word 1
    // (last_word) the mask for bits 0 to 2, so 27 + 3 = 30 bits.
    ULONG64 end = first + count;
    ULONG64 word = first >> 5;
    ULONG64 last_word = (end - 1) >> 5;
    ULONG* leaf = nullptr;
    ULONG64 changed = 0;
    for (; word <= last_word; word++) {
        if (leaf == nullptr || word % PAV_PBITMAP_LEAF_WORDS == 0) {
            leaf = leaf_of_word(bitmap, word);
        }
        if (leaf == nullptr) {
            continue;  // an absent leaf reads as clear
        }
        ULONG mask = ~0u;
        if (word == first >> 5) {
            mask &= ~0u << (first & 31);
        }
        if (word == last_word) {
            mask &= ~0u >> (31 - ((end - 1) & 31));
        }
        auto* w = (volatile LONG*)&leaf[word % PAV_PBITMAP_LEAF_WORDS];
        ULONG old = value ? (ULONG)InterlockedOr(w, (LONG)mask) : (ULONG)InterlockedAnd(w, (LONG)~mask);
        // changed counts only the bits that flipped, judged against the word's prior value
        // returned by the interlocked call, so bits already set (or already clear) are not
        // counted.
        changed += bit_count(value ? (mask & ~old) : (mask & old));
    }
    return changed;
}

// Returns the offset from start of the first set (or clear) bit, or count when none lies in
// [start, start + count) clipped to the bitmap. With start 40 and bit 45 the first set bit, word 1
// is masked to bits 8 and up, at = 32 + 13 = 45, and the result is 5.
ULONG64 find_next(pav_pbitmap* bitmap, ULONG64 start, ULONG64 count, bool set) {
    ULONG64 bits = bitmap->words * 32;
    if (count == 0 || start >= bits) {
        return count;
    }
    ULONG64 end = count > bits - start ? bits : start + count;
    ULONG64 word = start >> 5;
    ULONG64 last_word = (end - 1) >> 5;
    while (word <= last_word) {
        ULONG* leaf = leaf_of_word(bitmap, word);
        ULONG64 leaf_end = (word / PAV_PBITMAP_LEAF_WORDS + 1) * PAV_PBITMAP_LEAF_WORDS;
        if (leaf == nullptr) {
            // A missing leaf is all clear, so a zero search ends at its first word, or at start
            // when start lies inside it.
            if (!set) {
                ULONG64 at = word << 5 > start ? word << 5 : start;
                return at < end ? at - start : count;
            }
            word = leaf_end;
            continue;
        }
        for (; word <= last_word && word < leaf_end; word++) {
            // Writers change words under other locks (interlocked): an untorn read.
            auto held = (ULONG)ReadNoFence((volatile LONG*)&leaf[word % PAV_PBITMAP_LEAF_WORDS]);
            ULONG value = set ? held : ~held;
            if (word == start >> 5) {
                value &= ~0u << (start & 31);
            }
            if (value != 0) {
                ULONG64 at = (word << 5) + lowest_set_bit(value);
                return at < end ? at - start : count;
            }
        }
    }
    return count;
}

}  // namespace

int pav_pbitmap_create(pav_pbitmap** out, ULONG64 bits, void* ignored, pav_log* log) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ignored);
    *out = nullptr;
    pav_pbitmap* bitmap = (pav_pbitmap*)kpav_zalloc(sizeof(pav_pbitmap), KPAV_TAG_MAL);
    if (bitmap == nullptr) {
        return -KPAV_ENOMEM;
    }
    // The bitmap gets one word beyond bits / 32, so bits 64 gives 3 words; top_slots likewise adds
    // one to the rounded-down directory count.
    bitmap->words = bits / 32 + 1;
    bitmap->log = log;
    bitmap->base_key = PAV_PBITMAP_BASE_KEY;
    bitmap->top_slots = (ULONG)(bitmap->words / words_per_top_slot + 1);
    bitmap->dir = (void***)kpav_zalloc((SIZE_T)bitmap->top_slots * sizeof(void**), KPAV_TAG_VML);
    if (bitmap->dir == nullptr) {
        kpav_free(bitmap, KPAV_TAG_MAL);
        return -KPAV_ENOMEM;
    }
    // Directory pages come zeroed from the pool, so every leaf slot starts NULL; a failure returns
    // the pages already taken.
    for (ULONG i = 0; i < bitmap->top_slots; i++) {
        void* page = nullptr;
        if (pav_page_pool_get(&page, &log->md_pages) != 0) {
            free_directory(bitmap);
            kpav_free(bitmap, KPAV_TAG_MAL);
            return -KPAV_ENOMEM;
        }
        bitmap->dir[i] = (void**)page;
    }
    *out = bitmap;
    return 0;
}

void pav_pbitmap_destroy(pav_pbitmap** bitmap) {
    PAGED_CODE();
    pav_pbitmap* b = *bitmap;
    if (b == nullptr) {
        return;
    }
    // Only the directory pages are given back; the struct is zeroed before it is freed, and the
    // caller's pointer is cleared.
    free_directory(b);
    RtlZeroMemory(b, sizeof *b);
    kpav_free(b, KPAV_TAG_MAL);
    *bitmap = nullptr;
}

int pav_mblk_alloc_for_append(pav_pbitmap* bitmap, ULONG64 first_word, ULONG64 last_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A reversed word range, or one starting past the bitmap, does nothing; last_word is clipped
    // to the last word.
    if (first_word > last_word || first_word >= bitmap->words) {
        return 0;
    }
    if (last_word >= bitmap->words) {
        last_word = bitmap->words - 1;
    }
    int result = 0;
    for (ULONG64 n = first_word / PAV_PBITMAP_LEAF_WORDS; n <= last_word / PAV_PBITMAP_LEAF_WORDS; n++) {
        void** slot = leaf_slot(bitmap, n);
        if (*slot != nullptr) {
            continue;
        }
        mblk* block = nullptr;
        // Each missing leaf covering the words is created as metadata block base_key + n. Its
        // users count records the bitmap's use, and the slot takes the block's page.
        int rc = mblk_get(&block, bitmap->log, bitmap->base_key + n, MBLK_CREATE);
        if (rc == -KPAV_ENOMEM) {
            result = rc;  // reported by the block layer; the other leaves are still made
            continue;
        }
        // Any other failure stops at once, and the leaves made so far stay attached.
        if (rc != 0) {
            return rc;
        }
        block->users++;
        *slot = block->page;
        bitmap->leaves++;
    }
    return result;
}

int pav_pbitmap_trim(pav_pbitmap* bitmap, ULONG64 first_word, ULONG64 last_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (first_word > last_word) {
        return 0;
    }
    // Only leaves lying wholly inside the word range are dropped: the start rounds up and the end
    // rounds down. With L = PAV_PBITMAP_LEAF_WORDS, words 1 to 2L-1 drop leaf 1 only; leaf 0,
    // partly outside the range, stays.
    ULONG64 end = (last_word + 1) / PAV_PBITMAP_LEAF_WORDS;
    if (end > leaf_count(bitmap)) {
        end = leaf_count(bitmap);
    }
    pav_log* log = bitmap->log;
    for (ULONG64 n = (first_word + PAV_PBITMAP_LEAF_WORDS - 1) / PAV_PBITMAP_LEAF_WORDS; n < end; n++) {
        void** slot = leaf_slot(bitmap, n);
        if (*slot == nullptr) {
            continue;
        }
        mblk* block = nullptr;
        // The lookup adds a reference of its own, so refs equals 2 only when the bitmap's hold is
        // the one other reference.
        int rc = mblk_get(&block, log, bitmap->base_key + n, MBLK_FIND);
        if (rc != 0) {
            return rc;
        }
        kpav_spin_lock(&log->mblks->lock);
        if (block->refs != 2) {
            // Someone besides the bitmap holds it: the leaf stays.
            mblk_put(log, block);
            kpav_spin_unlock(&log->mblks->lock);
            // A busy leaf stops the trim, and the leaves dropped before it stay dropped.
            return -KPAV_EBUSY;
        }
        *slot = nullptr;
        // users drops the bitmap's use. The two puts drop the lookup's reference and the leaf's,
        // and then the block is released, all under the same lock the refs check ran under.
        block->users--;
        mblk_put(log, block);
        mblk_put(log, block);
        mblk_release(log, block, true);
        kpav_spin_unlock(&log->mblks->lock);
        bitmap->leaves--;
    }
    return 0;
}

int pav_pbitmap_set_range_counted(pav_pbitmap* bitmap, ULONG64 first, ULONG64 count, ULONG64* out_changed) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (out_changed != nullptr) {
        *out_changed = 0;
    }
    if (!range_fits(bitmap, first, count)) {
        return -KPAV_EINVAL;
    }
    if (count == 0) {
        return 0;
    }
    // Every leaf the range touches must be present: a missing one fails with -KPAV_ENOENT before
    // any bit changes.
    ULONG64 last_leaf = ((first + count - 1) >> 5) / PAV_PBITMAP_LEAF_WORDS;
    for (ULONG64 n = (first >> 5) / PAV_PBITMAP_LEAF_WORDS; n <= last_leaf; n++) {
        if (*leaf_slot(bitmap, n) == nullptr) {
            return -KPAV_ENOENT;
        }
    }
    ULONG64 changed = change_bits(bitmap, first, count, true);
    if (out_changed != nullptr) {
        *out_changed = changed;
    }
    return 0;
}

int pav_pbitmap_clear_range_counted(pav_pbitmap* bitmap, ULONG64 first, ULONG64 count, ULONG64* out_changed) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (out_changed != nullptr) {
        *out_changed = 0;
    }
    if (!range_fits(bitmap, first, count)) {
        return -KPAV_EINVAL;
    }
    // Clearing needs no leaf check: change_bits skips missing leaves, which already read as clear.
    if (count != 0) {
        ULONG64 changed = change_bits(bitmap, first, count, false);
        if (out_changed != nullptr) {
            *out_changed = changed;
        }
    }
    return 0;
}

int pav_pbitmap_set_range(pav_pbitmap* bitmap, ULONG64 first, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return pav_pbitmap_set_range_counted(bitmap, first, count, nullptr);
}

int pav_pbitmap_clear_range(pav_pbitmap* bitmap, ULONG64 first, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return pav_pbitmap_clear_range_counted(bitmap, first, count, nullptr);
}

bool pav_pbitmap_test(pav_pbitmap* bitmap, ULONG64 bit) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (bit >= bitmap->words * 32) {
        return false;
    }
    const ULONG* leaf = leaf_of_word(bitmap, bit >> 5);
    if (leaf == nullptr) {
        return false;
    }
    ULONG word = ReadNoFence((volatile LONG*)&leaf[(bit >> 5) % PAV_PBITMAP_LEAF_WORDS]);
    return ((word >> (bit & 31)) & 1) != 0;
}

int pav_pbitmap_adopt_leaves(pav_pbitmap* bitmap, ULONG64 first_word, ULONG64 last_word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Works as pav_mblk_alloc_for_append does, but takes an existing block of that key or makes
    // one, and stops on any failure with the leaves attached so far kept.
    if (first_word > last_word || first_word >= bitmap->words) {
        return 0;
    }
    if (last_word >= bitmap->words) {
        last_word = bitmap->words - 1;
    }
    for (ULONG64 n = first_word / PAV_PBITMAP_LEAF_WORDS; n <= last_word / PAV_PBITMAP_LEAF_WORDS; n++) {
        void** slot = leaf_slot(bitmap, n);
        if (*slot != nullptr) {
            continue;
        }
        mblk* block = nullptr;
        int rc = mblk_get(&block, bitmap->log, bitmap->base_key + n, MBLK_FIND_OR_CREATE);
        if (rc != 0) {
            return rc;
        }
        block->users++;
        *slot = block->page;
        bitmap->leaves++;
    }
    return 0;
}

void* pav_pbitmap_leaf(pav_pbitmap* bitmap, ULONG64 leaf) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // NULL past the leaf count, and also for a leaf that is not attached.
    if (leaf >= leaf_count(bitmap)) {
        return nullptr;
    }
    return *leaf_slot(bitmap, leaf);
}

ULONG64 pav_pbitmap_find_next_set(pav_pbitmap* bitmap, ULONG64 start, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return find_next(bitmap, start, count, true);
}

ULONG64 pav_pbitmap_find_next_zero(pav_pbitmap* bitmap, ULONG64 start, ULONG64 count) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return find_next(bitmap, start, count, false);
}
