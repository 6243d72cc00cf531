// Preparation by request type, the flush records a request needs, DMA mapping, and the IOC
// buffer sets.

#include <cstring>

#include "driver/pipeline/prepare.h"
#include "sim/kernel/control.h"
#include "tests/driver/pipeline/backend.h"

using namespace sim::kernel;

namespace {

class PrepareTest : public PipelineTest {
  protected:
    // Allocates a fresh ioctx on channel_ and returns its request, recording it in taken_ so
    // TearDown frees it; tests therefore never free their own requests.
    velkor_request* take() {
        tavrin_ioctx* context = request_alloc(&channel_, 0);
        EXPECT_NE(context, nullptr);
        taken_.push_back(context->request);
        return context->request;
    }
    // Every request a test took is freed with request_free_list before the base fixture's TearDown
    // runs, so the base fixture's state still exists while they are returned.
    void TearDown() override {
        for (velkor_request* r : taken_) {
            request_free_list(r);
        }
        PipelineTest::TearDown();
    }
    // Formats a pointer as 16 zero-padded uppercase hex digits, the form the expected log lines
    // use for a request address; for example, 0x1A0 becomes "00000000000001A0". Twenty chars hold
    // the 16 digits and the terminator.
    std::string hex(const void* p) {
        char text[20];
        std::snprintf(text, sizeof text, "%016llX", (unsigned long long)(ULONG_PTR)p);
        return text;
    }
    std::vector<velkor_request*> taken_;
};

TEST_F(PrepareTest, AnUninitializedRequestIsRefusedWithItsMessage) {
    velkor_request* r = take();
    // Clears earlier output so log() holds only the lines request_prepare writes.
    clear_debug_lines();
    EXPECT_EQ(request_prepare(r), -22);
    EXPECT_EQ(log(), (std::vector<std::string>{"dov0: Attempt to process uninitialized request.\n",
                                               "dov0: Request uninitialized " + hex(r) + " invalid -22\n"}));
    // A refused request is also marked with REQ_PREPARE_ERROR, not only given a negative return.
    EXPECT_NE(r->flags & REQ_PREPARE_ERROR, 0u);
}

TEST_F(PrepareTest, AFailedOrExitingChannelRefusesWithoutCallingTheHandler) {
    velkor_request* r = take();
    // An empty log therefore proves the channel check runs before the type's handler is reached.
    r->type = REQUEST_UNINITIALIZED;  // its handler would print
    fail_channel(&channel_, 0, 1);
    clear_debug_lines();
    EXPECT_EQ(request_prepare(r), -5);
    EXPECT_TRUE(log().empty());
}

TEST_F(PrepareTest, BinaryCommandsCheckTheirMicroOperations) {
    velkor_request* r = take();
    binary_command command{};
    r->type = REQUEST_BINARY_COMMAND;
    r->params.binary.buffer = &command;
    // Eight valid operations are too many: refused as an error, never as a positive result.
    for (int i = 0; i < 8; i++) {
        command.ops[i].valid = 1;
        command.ops[i].link = BINARY_NO_LINK;
    }
    command.first = BINARY_NO_LINK;
    clear_debug_lines();
    EXPECT_EQ(request_prepare(r), -22);
    EXPECT_EQ(log()[0], "dov0: Invalid binary command size.\n");

    // Three operations linked 0 -> 2 -> 1: the links take the request's tag.
    command = {};
    for (int i = 0; i < 3; i++) {
        command.ops[i].valid = 1;
    }
    command.first = 0;
    command.ops[0].link = 2;
    command.ops[2].link = 1;
    command.ops[1].link = BINARY_NO_LINK;
    // The expected count matches the three valid operations walked from first: 0, 2, 1.
    r->params.binary.count = 3;
    EXPECT_EQ(request_prepare(r), 0);
    // On success, prepare resets first to BINARY_NO_LINK and replaces every link with the
    // request's pool_index.
    EXPECT_EQ(command.first, BINARY_NO_LINK);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(command.ops[i].link, r->pool_index);
    }
    EXPECT_EQ(r->cmd_done, 0);

    // Each row builds two valid operations, sets first and op 0's link, and ends the chain at op
    // 1; expected_count goes into params.binary.count.
    struct link_case {
        ULONG first;
        ULONG link0;
        ULONG expected_count;
        int result;
    };
    // The first row shows that an empty chain is accepted when zero operations are expected, even
    // with two operations marked valid.
    const link_case cases[] = {
        {BINARY_NO_LINK, 0, 0, 0},     // no chain, none expected
        {BINARY_NO_LINK, 0, 1, -22},   // no chain, one expected
        {0, BINARY_NO_LINK, 2, -22},   // one link, two expected
        {0, 9, 2, -22},                // a link beyond the operations
        {0, 0, 5, -22},                // a loop
    };
    for (const link_case& c : cases) {
        command = {};
        command.ops[0].valid = 1;
        command.ops[1].valid = 1;
        command.first = c.first;
        command.ops[0].link = c.link0;
        command.ops[1].link = BINARY_NO_LINK;
        r->params.binary.count = c.expected_count;
        // Streaming first and link0 identifies which row failed.
        EXPECT_EQ(request_prepare(r), c.result) << c.first << " " << c.link0;
    }
}

TEST_F(PrepareTest, AReadFindsItsPadAndRefusesToRunPastItsEraseBlock) {
    // Banks 1 and 2 of the block have levels (a level per pad: bank x 10 + pad), 0 and 3 none.
    owner_.eb_pad_read_levels = [](nand_dev*, USHORT, ULONG bank, CHAR* levels) {
        for (ULONG pad = 0; pad < 32; pad++) {
            levels[pad] = (CHAR)(bank * 10 + pad);
        }
        return bank == 1 || bank == 2;
    };
    std::vector<UCHAR> buffer(8192);
    velkor_request* r = take();
    r->type = REQUEST_READ;
    r->data_op = DATA_OP_RAW_DATA;
    r->params.read.address = {4096 + 100, 2, {}};  // pad 1 of row 0
    r->params.read.transfer_length = 4096;         // into pad 2
    // Maps the 4096-byte host buffer into the request's list; total_bytes of 4096 below shows
    // prepare mapped that list for the read.
    ASSERT_EQ(kpav_sgl_map_bytes(r->list, buffer.data(), 4096), 0);
    EXPECT_EQ(request_prepare(r), 0);
    EXPECT_EQ(r->pad_index, 1u);
    EXPECT_EQ(r->read_class, 1u);
    EXPECT_EQ(r->pad_level_banks, 0x6u);
    EXPECT_EQ(r->pad_levels[1][3], 13);
    EXPECT_EQ(r->pad_levels[2][0], 20);
    EXPECT_NE(r->flags & REQ_READ_LEVELS, 0u);
    EXPECT_NE(r->flags & REQ_DMA_TO_HOST, 0u);
    EXPECT_EQ(r->dma_map_in_use->total_bytes, 4096u);
    EXPECT_EQ(r->bytes_done, 4096u);

    velkor_request* past = take();
    past->type = REQUEST_READ;
    past->data_op = DATA_OP_RAW_DATA;
    // The read starts one 4096-byte page before the 1048576-byte boundary and asks for 8192 bytes,
    // so half of it lies past the boundary.
    past->params.read.address = {1048576 - 4096, 2, {}};
    past->params.read.transfer_length = 8192;
    EXPECT_EQ(request_prepare(past), -22);

    // A retry keeps its recovery state only when it reads erased media as an error.
    read_recovery_record recovery;
    // Filling with a byte pattern shows which fields prepare clears (they read 0) and which it
    // keeps (they read 0x77777777).
    std::memset(&recovery, 0x77, sizeof recovery);
    velkor_request* retried = take();
    retried->type = REQUEST_READ;
    retried->data_op = DATA_OP_ZEROS;
    retried->params.read.recovery = &recovery;
    retried->flags |= REQ_RETRY | REQ_ERASED_IS_ERROR;
    // With REQ_ERASED_IS_ERROR set, scratch[59] is still cleared while state keeps its old value.
    // Once the flag is dropped, state is reset too.
    EXPECT_EQ(request_prepare(retried), 0);
    EXPECT_EQ(recovery.scratch[59], 0);
    EXPECT_EQ(recovery.state, 0x77777777u);
    retried->flags &= ~REQ_ERASED_IS_ERROR;
    EXPECT_EQ(request_prepare(retried), 0);
    EXPECT_EQ(recovery.state, 0u);
}

TEST_F(PrepareTest, MappingWithoutAContextIsRefused) {
    velkor_request* head = take();
    velkor_request* member = request_alloc_chained(&channel_, &head);
    head->ioctx->request = head;
    tavrin_ioctx* context = head->ioctx;
    // With the head's context detached, the chained member has no ioctx to map through.
    head->ioctx = nullptr;
    member->type = REQUEST_PAGE_PROGRAM;
    clear_debug_lines();
    EXPECT_EQ(request_dma_map(member, false), -22);
    EXPECT_EQ(log()[0], "dov0: Attempt to automatically DMA map a request without an associated ioctx.\n");
    // The context is restored so TearDown's request_free_list sees the chain as it was allocated.
    head->ioctx = context;
}

TEST_F(PrepareTest, FlushRecordsNeededByTypeAndOwner) {
    // pages(n) = ceil(n / 4096), plus one when n is at least a page.
    EXPECT_EQ(flush_pages(&channel_, 0), 0u);
    EXPECT_EQ(flush_pages(&channel_, 100), 1u);
    // Worked values: 100 bytes is less than a page, so 1 record. 4096 bytes gives 1 + 1 = 2. 4097
    // bytes gives 2 + 1 = 3.
    EXPECT_EQ(flush_pages(&channel_, 4096), 2u);
    EXPECT_EQ(flush_pages(&channel_, 4097), 3u);

    velkor_request* r = take();
    // The packet case below turns 1024 bytes into 1056, that is, two 512-byte packets at 528 bytes
    // each. So the low half holds the packet payload and the high half its size on media.
    r->geometry_b = 512 | (528u << 16);
    const ULONG owner[2] = {100, 20};
    EXPECT_EQ(compute_flushes_needed(&channel_, r, 8192, owner), 0);
    // 100 + 8192 + 40 - 8 = 8324 bytes: 3 pages + 1 -> 5 records.
    EXPECT_EQ(r->flushes_needed, 5u);
    EXPECT_EQ(r->bytes_done, 8192u);
    r->data_op = DATA_OP_PACKETS;
    EXPECT_EQ(compute_flushes_needed(&channel_, r, 1024, nullptr), 0);
    EXPECT_EQ(r->bytes_done, 1056u);  // two packets as they lie on media
    // With two fill records per flush, the count rises to 10. REQ_NO_FLUSH_FILL then drops it back
    // to 2.
    channel_.geometry.flush_fill_count = 2;
    EXPECT_EQ(compute_flushes_needed(&channel_, r, 1024, nullptr), 0);
    EXPECT_EQ(r->flushes_needed, 2u + 4 * 2 + 1 - 1);
    r->flags |= REQ_NO_FLUSH_FILL;
    EXPECT_EQ(compute_flushes_needed(&channel_, r, 1024, nullptr), 0);
    EXPECT_EQ(r->flushes_needed, 2u);
    // No owner words can ask for more records than the channel has.
    const ULONG huge[2] = {0, 0x7FFFFFFF};
    // An oversized owner word is clamped rather than refused: the call still returns 0.
    EXPECT_EQ(compute_flushes_needed(&channel_, r, 1024, huge), 0);
    EXPECT_EQ(r->flushes_needed, FLUSH_RECORD_COUNT);

    append_point ap{};
    ap.geometry_a = 4096;
    ap.geometry_b = 4;
    velkor_request* step = take();
    step->type = REQUEST_ADVANCE_AP;
    step->params.advance.ap = &ap;
    // The channel's flush_fill_count is still 2 from above, so the flag is needed for the count to
    // stay at pages(4096) + 1.
    step->flags |= REQ_NO_FLUSH_FILL;
    EXPECT_EQ(request_prepare(step), 0);
    EXPECT_EQ(step->flushes_needed, 3u);  // pages(4096) + 1

    velkor_request* erase = take();
    erase->type = REQUEST_ERASE;
    erase->params.erase.eb = 3;
    EXPECT_EQ(request_prepare(erase), 0);
    // An erase counts a whole erase block, 1048576 bytes, as done.
    EXPECT_EQ(erase->bytes_done, 1048576u);
}

TEST_F(PrepareTest, AChainTakesTheFirstErrorOnEveryMember) {
    std::vector<UCHAR> buffer(4096);
    velkor_request* head = take();
    velkor_request* bad = request_alloc_chained(&channel_, &head);
    velkor_request* good = request_alloc_chained(&channel_, &head);
    head->type = REQUEST_OPEN_AP;
    bad->type = REQUEST_UNINITIALIZED;
    good->type = REQUEST_OPEN_AP;
    // A single uninitialized member fails the whole chain. Its error is stored on the head and
    // copied to every member, including ones before and after it.
    EXPECT_EQ(request_chain_prepare(head), -22);
    EXPECT_EQ(head->chain_fail, -22);
    for (velkor_request* r : {head, bad, good}) {
        EXPECT_EQ(r->fail, -22);
        EXPECT_NE(r->flags & REQ_FAILED, 0u);
    }
    // pending and queued count all three members even though preparation failed.
    EXPECT_EQ(head->pending, 3);
    EXPECT_EQ(head->queued, 3);
    // The chain's earlier error is returned without preparing again.
    clear_debug_lines();
    EXPECT_EQ(request_chain_prepare(head), -22);
    EXPECT_TRUE(log().empty());
}

TEST_F(PrepareTest, SamplePadsNeedTheirFlagAndBuffer) {
    velkor_request* r = take();
    r->type = REQUEST_SAMPLE_PADS;
    r->params.sample.page = 6;
    // Prepare refuses the request with no sample buffer, and again with a buffer but no
    // REQ_SAMPLE_18. Only both together succeed.
    EXPECT_EQ(request_prepare(r), -22);
    UCHAR sample[64];
    r->sample_buffer = sample;
    EXPECT_EQ(request_prepare(r), -22);
    r->flags |= REQ_SAMPLE_18;
    EXPECT_EQ(request_prepare(r), 0);
    EXPECT_EQ(r->pad_index, 2u);
    EXPECT_EQ(r->read_class, 1u);
}

TEST_F(PrepareTest, MaskedPageReadsTakeThePagesPad) {
    UCHAR area[256];
    velkor_request* r = take();
    r->type = REQUEST_MASKED_PAGE_READ;
    r->params.masked_read = {0, 4, 7};
    ASSERT_EQ(kpav_sgl_map_bytes(r->list, area, sizeof area), 0);
    EXPECT_EQ(request_prepare(r), 0);
    EXPECT_EQ(r->pad_index, 3u);
    // bytes_done counts a whole 4096-byte page, although only 256 bytes of host memory are mapped.
    EXPECT_EQ(r->bytes_done, 4096u);
    EXPECT_EQ(r->read_class, 1u);
}

// ---------------------------------------------------------------------------------------------
// IOC buffer sets

TEST_F(PrepareTest, BufferSetsMapTheirSlotsForTheRingsDescriptorWriter) {
    ioc_bufs set;
    // The tag "ebh" becomes the prefix of this set's log messages, as the failure test below shows
    // with "ebf". A new set starts with state -1.
    ASSERT_EQ(ioc_alloc(&set, 3, 8192, nullptr, nullptr, "ebh"), 0);
    EXPECT_EQ(set.state, -1);
    EXPECT_EQ(set.count, 3u);
    velkor_request* r = take();
    // Mapping slot 1 hands exactly one transfer to the backend. It covers the slot's full 8192
    // bytes from its first list entry and marks the slot IOC_SLOT_MAPPED.
    EXPECT_EQ(ioc_slot_map(r, &set, 1, false), 0);
    auto transfers = backend_.transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].request, r);
    EXPECT_EQ(transfers[0].remaining, 8192u);
    EXPECT_EQ(transfers[0].first, &sgl_entries(set.bufs[1].list)[0]);
    EXPECT_EQ(set.flags[1] & IOC_SLOT_MAPPED, IOC_SLOT_MAPPED);
    // Slots are numbered 0 to count - 1, so slot 3 of a three-slot set is refused.
    EXPECT_EQ(ioc_slot_map(r, &set, 3, false), -22);

    // A part of a slot: its transfer starts in the entry that holds the part's first byte; a
    // part that runs past the buffer is refused and hands nothing over.
    const struct {
        ULONG offset;
        ULONG bytes;
        int rc;
    } parts[] = {{0, 8192, 0}, {4104, 520, 0}, {8184, 8, 0}, {8000, 200, -22}, {8200, 0, -22}};
    const UCHAR* data = (const UCHAR*)set.bufs[1].data;
    for (const auto& part : parts) {
        const size_t before = backend_.transfers().size();
        ASSERT_EQ(ioc_slot_map_range(r, &set, 1, part.offset, part.bytes, false), part.rc) << part.offset;
        transfers = backend_.transfers();
        if (part.rc != 0) {
            EXPECT_EQ(transfers.size(), before) << part.offset;
            continue;
        }
        ASSERT_EQ(transfers.size(), before + 1) << part.offset;
        const ioc_transfer& t = transfers.back();
        EXPECT_EQ(t.remaining, part.bytes) << part.offset;
        // The transfer's start offset lies inside its first entry, and that entry's bus address
        // plus the offset must equal the physical address of the part's first byte.
        EXPECT_LT(t.start_offset, t.first->length) << part.offset;
        EXPECT_EQ(t.first->bus_address + t.start_offset,
                  (ULONG64)MmGetPhysicalAddress((PVOID)(data + part.offset)).QuadPart)
            << part.offset;
    }

    // A slot that is released wakes the one waiting for it.
    volatile LONG waiter = 1;
    // The slot is marked busy and mapped with a waiter attached. Release must clear both flags and
    // zero the waiter.
    set.flags[2] = IOC_SLOT_BUSY | IOC_SLOT_MAPPED;
    set.bufs[2].waiter = &waiter;
    ioc_slot_release(&set, 2);
    EXPECT_EQ(waiter, 0);
    EXPECT_EQ(set.flags[2], 0);
    ioc_free(&set);
    // ioc_free leaves the set with a count of 0.
    EXPECT_EQ(set.count, 0u);
}

TEST_F(PrepareTest, ABufferSetThatCannotBeMadeSaysWhichPartFailed) {
    struct failure {
        const char* tag;
        uint64_t nth;
        const char* message;
    };
    const failure cases[] = {
        {"vml4", 3, "ebf: Inadequate memory (IOC).\n"},        // the first buffer
        {"vml4", 4, "ebf: Failed to allocate sgl (IOC).\n"},   // its list
        {"ato4", 2, "ebf: Failed to map DMA (IOC).\n"},        // the second buffer's map
    };
    for (const failure& f : cases) {
        ioc_bufs set;
        clear_debug_lines();
        // Makes the nth pool allocation carrying the given tag fail. Which call fails decides the
        // message: the first buffer, its list, or the second buffer's map.
        fail_nth(fault_site::pool, f.nth, f.tag);
        EXPECT_EQ(ioc_alloc(&set, 2, 4096, nullptr, nullptr, "ebf"), -12);
        // Faults are cleared before the checks so later allocations in the loop are unaffected.
        clear_faults();
        EXPECT_TRUE(logged(f.message)) << f.message;
        // A failed ioc_alloc returns -12, logs under the name it was given, and leaves bufs null.
        EXPECT_EQ(set.bufs, nullptr);
    }
}

}  // namespace
