// Zeroed pages and the page pool: how a pool fills itself, its footprint warning, where pages go
// back, and that a page handed out is never also a spare.
#include <cstring>
#include <set>

#include "driver/store/log/page_pool.h"
#include "driver/platform/mem_chunk.h"
#include "sim/kernel/control.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Each pool here reports its bytes into counter_, so every expected figure is the number of pages
// held, spare or handed out, times 4096.
class PagePoolTest : public KernelTest {
  protected:
    // Spare links are gathered as page addresses, so a test can ask with count() whether a page it
    // was handed is also on the spare list.
    std::set<void*> spares(pav_page_pool* pool) {
        std::set<void*> pages;
        for (LIST_ENTRY* e = pool->spare.Flink; e != &pool->spare; e = e->Flink) pages.insert(e);
        return pages;
    }
    mem_stats counter_{};
};

bool all_zero(const void* page) {
    const UCHAR* p = (const UCHAR*)page;
    for (ULONG i = 0; i < PAV_PAGE_SIZE; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

// The first get on an empty pool that is not preallocated allocates 513 pages: 512 become spares
// and the 513th is handed out, giving 513 * 4096 bytes both allocated and at the peak.
TEST_F(PagePoolTest, AnEmptyPoolFillsItselfAndHandsOutThePageAfter) {
    pav_page_pool pool;
    pav_page_pool_init(&pool, "dov0", &counter_, false);
    void* page = nullptr;
    ASSERT_EQ(pav_page_pool_get(&page, &pool), 0);
    EXPECT_TRUE(all_zero(page));
    EXPECT_EQ(pool.spare_count, 512u);
    EXPECT_EQ(spares(&pool).size(), 512u);
    EXPECT_EQ(spares(&pool).count(page), 0u);
    EXPECT_EQ(counter_.alloced_bytes, 513 * 4096);
    EXPECT_EQ(counter_.high_bytes, 513 * 4096);

    // With 512 spares a returned page is freed.
    std::memset(page, 0x5A, PAV_PAGE_SIZE);
    // With the spare list already at 512, the returned page is freed: allocated bytes drop by one
    // page, while high_bytes keeps the 513-page peak.
    EXPECT_EQ(pav_page_pool_put(&pool, page), 0);
    EXPECT_EQ(pool.spare_count, 512u);
    EXPECT_EQ(counter_.alloced_bytes, 512 * 4096);
    EXPECT_EQ(counter_.high_bytes, 513 * 4096);

    // A spare comes back zeroed.
    void* again = nullptr;
    ASSERT_EQ(pav_page_pool_get(&again, &pool), 0);
    EXPECT_TRUE(all_zero(again));
    pav_page_pool_put(&pool, again);
    // Destroy frees every spare, so the count returns to 0 and the pool no longer holds pages.
    pav_mempool_destroy(&pool);
    EXPECT_EQ(counter_.alloced_bytes, 0);
    EXPECT_EQ(pool.has_pages, 0);
}

// An allocation failure while the pool fills itself hands out the last page allocated, which
// must then not stay on the spare list as well.
TEST_F(PagePoolTest, APageHandedOutIsNeverASpare) {
    pav_page_pool pool;
    pav_page_pool_init(&pool, "dov0", &counter_, false);
    // The 10th "zpg4" allocation fails. Nine pages were made: the ninth is handed out and eight
    // stay spares, giving 9 * 4096 bytes.
    sim::kernel::fail_nth(sim::kernel::fault_site::pool, 10, "zpg4");
    void* page = nullptr;
    ASSERT_EQ(pav_page_pool_get(&page, &pool), 0);
    sim::kernel::clear_faults();
    EXPECT_EQ(pool.spare_count, 8u);
    EXPECT_EQ(spares(&pool).count(page), 0u);
    EXPECT_TRUE(all_zero(page));
    EXPECT_EQ(counter_.alloced_bytes, 9 * 4096);
    std::set<void*> out = {page};
    // With every allocation failing, each get takes a spare; a failed insert into out would mean
    // one page was handed out twice.
    for (int i = 0; i < 8; i++) {
        sim::kernel::fail_always(sim::kernel::fault_site::pool, "zpg4");
        void* p = nullptr;
        ASSERT_EQ(pav_page_pool_get(&p, &pool), 0) << "a spare when no page can be allocated";
        EXPECT_TRUE(out.insert(p).second) << "a page handed out twice";
    }
    void* none = nullptr;
    // Once the eight spares are gone, get returns -12, leaves the page null and logs the
    // allocation failure.
    EXPECT_EQ(pav_page_pool_get(&none, &pool), -12);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(logged("paverr Corvane driver: 06159 Alloc zero (0) page failed due to memory allocation failure."));
    sim::kernel::clear_faults();
    for (void* p : out) pav_page_pool_put(&pool, p);
    pav_mempool_destroy(&pool);
    EXPECT_EQ(counter_.alloced_bytes, 0);
}

// A preallocated pool starts from an explicit fill of 4 pages. Six gets run past it by two, yet
// the footprint warning appears only once.
TEST_F(PagePoolTest, APreallocatedPoolWarnsOnceWhenItRunsOut) {
    pav_page_pool pool;
    pav_page_pool_init(&pool, "dov3", &counter_, true);
    ASSERT_EQ(pav_page_pool_fill(&pool, 4), 0);
    EXPECT_EQ(counter_.alloced_bytes, 4 * 4096);
    void* pages[6];
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(pav_page_pool_get(&pages[i], &pool), 0);
    }
    int warnings = 0;
    for (auto& line : log()) warnings += line == "dov3: preallocated memory footprint exceeded\n";
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(pool.spare_count, 0u) << "a preallocated pool does not fill itself";
    for (void* p : pages) pav_page_pool_put(&pool, p);
    EXPECT_EQ(pool.spare_count, 6u) << "a preallocated pool keeps every page";
    pav_mempool_destroy(&pool);
    EXPECT_EQ(counter_.alloced_bytes, 0);

    // A fill that cannot be completed adds nothing.
    sim::kernel::fail_nth(sim::kernel::fault_site::pool, 3, "zpg4");
    // The third of the five allocations fails. The fill returns -12 and leaves neither spares nor
    // allocated bytes behind.
    EXPECT_EQ(pav_page_pool_fill(&pool, 5), -12);
    sim::kernel::clear_faults();
    EXPECT_EQ(pool.spare_count, 0u);
    EXPECT_EQ(counter_.alloced_bytes, 0);
}

// The outstanding "zpg4" allocation count is taken before and after the zeroed page, so an
// unchanged count shows the page came from the chunks.
TEST_F(PagePoolTest, ZeroedPagesComeFromThePageChunksFirst) {
    ASSERT_TRUE(pav_mem_chunk_init());
    uint64_t pool_pages = sim::kernel::pool_outstanding("zpg4").allocations;
    void* page = pav_zero_page_alloc();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(all_zero(page));
    EXPECT_EQ(sim::kernel::pool_outstanding("zpg4").allocations, pool_pages) << "no pool page of its own";
    pav_zero_page_free(page);
    pav_mem_chunk_exit();
}

// Every one of the 128 free entries starts with an empty inner list and the used list is empty.
// After a failed init, exit is still called on the pool.
TEST_F(PagePoolTest, EntryPoolHolds128FreeEntries) {
    pav_entry_pool pool;
    ASSERT_EQ(pav_mempool_init(&pool), 0);
    EXPECT_EQ(pool.free_count, 128u);
    ULONG n = 0;
    for (LIST_ENTRY* e = pool.free.Flink; e != &pool.free; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, pav_pool_entry, link);
        EXPECT_TRUE(IsListEmpty(&entry->inner));
        n++;
    }
    EXPECT_EQ(n, 128u);
    EXPECT_TRUE(IsListEmpty(&pool.used));
    EXPECT_EQ(sim::kernel::pool_outstanding("mal4").bytes, 25600u);
    pav_mempool_exit(&pool);
    sim::kernel::fail_always(sim::kernel::fault_site::pool, "mal4");
    EXPECT_EQ(pav_mempool_init(&pool), -12);
    sim::kernel::clear_faults();
    pav_mempool_exit(&pool);
}

}  // namespace
