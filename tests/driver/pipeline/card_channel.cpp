/*
 * Runs one channel of a simulated card with real interrupts. SetUp saves six module parameters and
 * overrides them, then starts the processor, work-queue and request-cache layers, plugs the
 * simulated card, maps its BAR and fills the card record. bring_up then resets the hardware, sets
 * up the channel with geometry read from the model, installs either two scripted issue handlers or
 * the real table, and connects message interrupts. Each message queues a DPC that drains its
 * completion vector. Teardown runs in the reverse order and checks the model for protocol faults
 * and stray DMA. The dump helpers read CSR dumps from the debug log or from a pending buffer.
 */
#include "tests/driver/pipeline/card_channel.h"

#include <cstring>

#include "driver/card/hw_reset.h"
#include "driver/controller/card_services.h"
#include "driver/store/log/mgmt.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/issue.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/platform/cpu_wq.h"
#include "driver/platform/params.h"
#include "driver/platform/thread.h"
#include "sim/kernel/control.h"
#include "tests/support/csr_dump_decode.h"

namespace {

// Set in SetUp and cleared in TearDown. The static callbacks (geometry, issue handlers,
// request_done, dpc_routine) reach the fixture only through this pointer, because their signatures
// carry no test context.
CardChannelTest* current = nullptr;

}  // namespace

// The geometry the NAND controller's set-up would read from the card.
int CardChannelTest::geometry_from_card(nand_dev* channel) {
    // Both pads and banks come from the model's banks, and both data_pads and total_pads come from
    // its lanes. Multi-plane parts get erase_mode 1. The function always returns 0.
    const sim::card::NandGeometry& g = current->model_->config().geometry;
    nand_geometry& out = channel->geometry;
    out.pads = g.banks;
    out.banks = g.banks;
    out.planes = g.planes;
    out.page_size = g.page_data;
    out.rows_per_eb = g.rows;
    out.stripe_bytes = current->stripe_bytes();
    out.eb_count = g.eb_count;
    out.data_pads = g.lanes;
    out.total_pads = g.lanes;
    out.first_block_offset = g.first_block_offset;
    out.page_bits = g.page_bits;
    out.block_bits = g.block_bits;
    out.lun_boundary = g.lun_boundary;
    out.lun_bit = g.lun_bit;
    out.column_unit = g.column_unit;
    out.randomizer_unit = g.randomizer_unit;
    out.plain_units = g.plain_units;
    out.erase_mode = g.planes > 1 ? 1 : 0;
    out.sequence_slots = (UCHAR)g.banks;
    out.part.read_operation = 1;
    out.part.sample_operation = current->model_->config().channel.sample_operation;
    return 0;
}

void CardChannelTest::card_ecc_from_ebinfo(nand_dev* channel) {
    const store_geometry& g = ebinfo_table(channel)->geometry;
    // Parity exists only when the raw codeword is longer than the ECC chunk. With a raw codeword
    // of 528 and a chunk of 512, the model gets (512, 16); otherwise it gets (0, 0).
    bool parity = g.codeword_raw > g.ecc_chunk_size;
    current->model_->set_codeword(parity ? g.ecc_chunk_size : 0, parity ? g.codeword_raw - g.ecc_chunk_size : 0);
}

namespace {

// Waits (bounded) until no dump of the card is between being taken and printed: its text is in
// the buffer with the pending bit, or in the log.
void settle_dump(const pipeline_device& card) {
    constexpr LONG in_progress = 1 << PAV_DUMP_IN_PROGRESS_BIT;
    constexpr LONG pending = 1 << PAV_DUMP_TAKEN_BIT;
    // Returns once no dump is in progress, or once a taken dump is waiting. The wait is bounded at
    // about 2000 × 1 ms, and on timeout it returns silently.
    for (int i = 0; i < 2000; i++) {
        LONG state = ReadAcquire(&card.dump_state);
        if ((state & in_progress) == 0 || (state & pending) != 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The dump written and not yet printed, read while the test holds its pending bit: the service
// point that would print it (and empty the buffer) leaves it alone meanwhile, and prints it at
// its next pass. False when there is none.
bool read_pending_dump(const pipeline_device& card, std::string* text) {
    // The cast is needed because the interlocked bit operations want a writable LONG.
    auto& state = const_cast<volatile LONG&>(card.dump_state);
    // Clearing the taken bit claims the dump. If it was not set, there is nothing pending to read.
    if (!InterlockedBitTestAndReset(&state, PAV_DUMP_TAKEN_BIT)) {
        return false;
    }
    *text = std::string(card.dump.buffer, card.dump.position);
    // Setting the bit again hands the dump back, so the service point still prints it at its next
    // pass.
    InterlockedBitTestAndSet(&state, PAV_DUMP_TAKEN_BIT);
    return true;
}

}  // namespace

std::string CardChannelTest::dump_text() const {
    settle_dump(card_);
    std::string pending;
    // A dump still pending is newer than anything already printed, so it is returned first.
    if (read_pending_dump(card_, &pending)) {
        return pending;
    }
    return csr_dump_decode::last_printed(sim::kernel::debug_texts(), "dov0");
}

std::vector<std::string> CardChannelTest::dump_texts() const {
    settle_dump(card_);
    std::vector<std::string> log = sim::kernel::debug_texts();
    std::vector<std::string> texts;
    for (size_t nth = 0;; nth++) {
        csr_dump_decode::block b = csr_dump_decode::find_block(log, "dov0", nth);
        if (!b.found) {
            break;
        }
        // Printed blocks come in log order, and a pending dump, if any, is appended last.
        texts.push_back(csr_dump_decode::decompress(b.bytes));
    }
    std::string pending;
    if (read_pending_dump(card_, &pending)) {
        texts.push_back(pending);
    }
    return texts;
}

size_t CardChannelTest::dump_requests() const {
    settle_dump(card_);
    std::vector<std::string> log = sim::kernel::debug_texts();
    size_t refused = 0;
    for (const std::string& line : log) {
        refused += line == "dov0: Ignoring CSR dump request: buffer unavailable.\n" ? 1 : 0;
    }
    size_t pending = (ReadAcquire(&card_.dump_state) & (1 << PAV_DUMP_TAKEN_BIT)) != 0 ? 1 : 0;
    // Every request is counted once: the refused ones from their log line, a pending one from its
    // bit, and the printed ones from the log.
    return refused + pending + csr_dump_decode::printed_count(log, "dov0");
}

sim::card::CardConfig CardChannelTest::card_config() const {
    sim::card::CardConfig config = sim::card::CardConfig::small();
    return config;
}

void CardChannelTest::SetUp() {
    KernelTest::SetUp();
    current = this;
    // The order here must match the restore in TearDown, and the count of 6 must match the array.
    LONG* params[] = {&min_requests, &max_requests, &completion_poll_ms, &enable_multq_at_load, &coreclk_max_derating,
                      &make_assert_nonfatal};
    for (size_t i = 0; i < 6; i++) {
        saved_[i] = *params[i];
    }
    min_requests = 1024;
    max_requests = 1024;
    completion_poll_ms = 10;
    enable_multq_at_load = 1;
    ASSERT_EQ(kpav_numa_init(), 0);
    ASSERT_EQ(cpu_wq_init(&controller_cpu_wq_ops), 0);
    ASSERT_EQ(request_caches_create(), 0);
    // The channel set-up then reads the geometry from the model instead of from the card.
    owner_.nand_controller_init = geometry_from_card;
    controller_parts_.mgmt_data_rle_scan = mgmt_data_rle_scan;

    model_ = std::make_unique<sim::card::Card>(card_config());
    // The model is plugged at bus position 0, 3, 0, which matches the probe name given below.
    PDEVICE_OBJECT pdo = model_->plug(0, 3, 0);
    ASSERT_NE(pdo, nullptr);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = (LONGLONG)model_->bar_address();
    bar_ = (volatile ULONG*)MmMapIoSpace(physical, sim::card::Card::bar_size, MmNonCached);
    std::strcpy(card_.name, "dov0");
    ExInitializeFastMutex(&card_.cmem_mutex);
    card_.bar = bar_;
    // The BAR pointer is ULONG-typed, so byte offsets are divided by 4.
    card_.csr = bar_ + BAR_NAND / 4;
    card_.window2 = bar_ + BAR_SECOND_DMA / 4;
    card_.cq_windows = bar_ + BAR_CQ_WINDOWS / 4;
    card_.numa_node = PAV_NO_NUMA_NODE;
    card_.bus_present = TRUE;  // as the card record is made: until a lost bus is detected
    card_.dump = {&card_, dump_buffer_.data(), 0, (ULONG)dump_buffer_.size()};
    probe_.bar = card_.bar;
    probe_.csr = card_.csr;
    probe_.cq_windows = card_.cq_windows;
    std::strcpy(probe_.name, "Velkor 0000:00:03.0");
    // configure() runs after the card record is filled and before bring_up, so a test's changes
    // are in place when the channel starts.
    configure();
    bring_up();
}

void CardChannelTest::bring_up() {
    // Probe: the controller reset; set-up polls until the interrupts are connected.
    probe_.cq_count = card_cq_count(card_.csr);
    // The controller is reset before the channel set-up reads any geometry.
    ASSERT_EQ(reset_hardware(&probe_, probe_.cq_count), 0);
    controller_parts_.nand_controller_init = owner_.nand_controller_init;
    ASSERT_EQ(card_channel_setup(&card_, &owner_, &controller_parts_), 0);
    ASSERT_NE(card_.nand, nullptr);
    // Only erase and read get scripted handlers; every other type stays null.
    for (auto& handler : table_) {
        handler = nullptr;
    }
    table_[REQUEST_ERASE] = issue_erase;
    table_[REQUEST_READ] = issue_zero_read;
    card_.nand->issue_table = real_issue_handlers_ ? request_issue_table : table_;
    // Interrupts are connected before the rings are switched to interrupt mode and the channel
    // starts, so the first completion finds its DPC ready.
    connect_interrupts();
    // Controller start: every ring in interrupt mode; then the channel starts.
    for (ULONG q = 0; q < probe_.cq_count; q++) {
        csr_write(card_.cq_windows + q * (CQ_WINDOW_BYTES / 4), CQW_STATE, 1);
    }
    ASSERT_EQ(card_channel_start(&card_), 0);
    started_ = true;
}

void CardChannelTest::take_down() {
    // Stopping the channel, then disconnecting so no new DPC is queued, then flushing the queued
    // ones: this order keeps any DPC from draining a channel after it is freed.
    card_channel_stop(&card_);
    disconnect_interrupts();
    KeFlushQueuedDpcs();
    card_channel_free(&card_);
}

void CardChannelTest::restart() {
    take_down();
    started_ = false;
    // The model is powered on again so bring_up finds a freshly reset card.
    model_->power_on();
    bring_up();
}

void CardChannelTest::TearDown() {
    take_down();
    // These actions run only after the channel is freed.
    for (auto& action : after_free_) {
        action();
    }
    if (model_ != nullptr) {
        // The streamed text is built only when the check fails, so front() is only called on a
        // list that is not empty.
        EXPECT_TRUE(model_->protocol_faults().empty()) << model_->protocol_faults().front().text;
        EXPECT_TRUE(model_->stray_dma().empty()) << model_->stray_dma().front().context;
        if (bar_ != nullptr) {
            cq_enable_windows(&probe_);
            MmUnmapIoSpace((PVOID)bar_, sim::card::Card::bar_size);
        }
        model_->unplug();
        model_.reset();
    }
    cpu_wq_exit();
    request_caches_destroy();
    LONG* params[] = {&min_requests, &max_requests, &completion_poll_ms, &enable_multq_at_load, &coreclk_max_derating,
                      &make_assert_nonfatal};
    for (size_t i = 0; i < 6; i++) {
        *params[i] = saved_[i];
    }
    // The simulated clock rate is returned to 1.0 for the next test.
    sim::kernel::set_clock_rate(1.0);
    current = nullptr;
    KernelTest::TearDown();
}

BOOLEAN CardChannelTest::service(PKINTERRUPT, PVOID context, ULONG message) {
    auto* self = (CardChannelTest*)context;
    // Only messages 0 to 15 have a DPC; any other message is reported as not handled.
    if (message >= 16) {
        return FALSE;
    }
    KeInsertQueueDpc(&self->dpcs_[message], nullptr, nullptr);
    return TRUE;
}

void CardChannelTest::dpc_routine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* index = (ULONG*)context;
    // The context is this vector's entry in dpc_index_, so the DPC drains the vector its message
    // named.
    cq_drain_vector(&current->card_, *index);
}

void CardChannelTest::connect_interrupts() {
    for (ULONG q = 0; q < 16; q++) {
        // dpc_index_ gives each DPC a context pointer that stays valid as long as the fixture
        // does.
        dpc_index_[q] = q;
        KeInitializeDpc(&dpcs_[q], dpc_routine, &dpc_index_[q]);
    }
    IO_CONNECT_INTERRUPT_PARAMETERS p{};
    p.Version = CONNECT_MESSAGE_BASED;
    p.MessageBased.PhysicalDeviceObject = model_->device_object();
    p.MessageBased.ConnectionContext.InterruptMessageTable = &messages_;
    p.MessageBased.MessageServiceRoutine = service;
    p.MessageBased.ServiceContext = this;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
}

void CardChannelTest::disconnect_interrupts() {
    // When interrupts were never connected, or already disconnected, the call returns at once;
    // messages_ is cleared after disconnecting.
    if (messages_ == nullptr) {
        return;
    }
    IO_DISCONNECT_INTERRUPT_PARAMETERS p{};
    p.Version = CONNECT_MESSAGE_BASED;
    p.ConnectionContext.InterruptMessageTable = messages_;
    IoDisconnectInterruptEx(&p);
    messages_ = nullptr;
}

// The erase program of the block on every bank: the card answers a bank word per bank with the
// request's tag on the request's ring.
int CardChannelTest::issue_erase(nand_dev* channel, velkor_request* request) {
    // Writes the block's erase program and marks the commands written. The card answers each bank
    // with the request's tag.
    nand_erase_program(channel, request, request->params.erase.eb);
    request->flags |= REQ_COMMANDS_WRITTEN;
    current->issued_++;
    return 0;
}

// Header, target, zeros through port B into the request's one buffer, end. The descriptor asks
// for the interrupt; a descriptor of an earlier read of the same kick gets its bit here, the
// last one at the kick's announce.
int CardChannelTest::issue_zero_read(nand_dev* channel, velkor_request* request) {
    completion_queue* ring = request->completion_ring;
    // A request with no completion ring reports on ring 0.
    ULONG ring_index = ring != nullptr ? ring->index : 0;
    sgl_entry* piece = &sgl_entries(request->list)[0];
    hw_cmds& cmds = channel->ring;
    if (cmds.dma_irq_index != HW_NO_INDEX) {
        cmds.entries[cmds.dma_irq_index].value |= HW_IRQ_BIT;
    }
    // One DMA must finish before the read counts as done.
    InterlockedExchange(&request->pending_dma, 1);
    hw_cmds_append_nand(channel, 0x20000B, 396);
    // The tag word packs the ring index from bit 24, a 1 at bit 16, the pool index from bit 2, and
    // 3 in the low bits.
    hw_cmds_append_nand(channel, ring_index << 24 | 1u << 16 | (ULONG)request->pool_index << 2 | 3, 520);
    hw_transfer_b(channel, piece->length, 0, XFER_FILL);
    // The new descriptor becomes the one that gets the interrupt bit, either from the next read or
    // at the announce.
    cmds.dma_irq_index = hw_dma_descriptor_b(channel, piece->length, piece->bus_address);
    hw_cmds_append_nand(channel, 0, 524);
    request->flags |= REQ_COMMANDS_WRITTEN;
    current->issued_++;
    return 0;
}

void CardChannelTest::request_done(velkor_request* head, ULONG64, ULONG64) {
    std::lock_guard<std::mutex> g(current->mutex_);
    // Completions arrive from DPCs, hence the lock. Each is filed under its submission number and
    // records the chain's failure code.
    current->completions_[(ULONG)(ULONG_PTR)head->done_arg].push_back((int)ReadNoFence(&head->chain_fail));
    current->completed_++;
}

velkor_request* CardChannelTest::submit_erase(USHORT eb) {
    tavrin_ioctx* ioctx = request_alloc(channel(), REQUEST_ALLOC_WAIT);
    if (ioctx == nullptr) {
        return nullptr;
    }
    velkor_request* r = ioctx->request;
    r->type = REQUEST_ERASE;
    r->params.erase.eb = eb;
    r->done_fn = request_done;
    // Submission numbers start at 1 and key the completions map.
    r->done_arg = (void*)(ULONG_PTR)++submitted_;
    request_chain_validate(r);
    submit_request(r);
    return r;
}

velkor_request* CardChannelTest::submit_zero_read(void* buffer, ULONG size) {
    tavrin_ioctx* ioctx = request_alloc(channel(), REQUEST_ALLOC_WAIT);
    if (ioctx == nullptr) {
        return nullptr;
    }
    velkor_request* r = ioctx->request;
    r->type = REQUEST_READ;
    r->data_op = DATA_OP_ZEROS;
    r->params.read.data_length = size;
    r->params.read.transfer_length = size;
    r->done_fn = request_done;
    r->done_arg = (void*)(ULONG_PTR)++submitted_;
    // When the buffer cannot be mapped, the request is freed and nullptr is returned; nothing is
    // submitted.
    if (kpav_sgl_map_bytes(r->list, buffer, size) != 0) {
        request_free(r);
        return nullptr;
    }
    request_chain_validate(r);
    submit_request(r);
    return r;
}

size_t CardChannelTest::completed() const {
    std::lock_guard<std::mutex> g(mutex_);
    return completed_;
}

std::map<ULONG, std::vector<int>> CardChannelTest::completions() const {
    std::lock_guard<std::mutex> g(mutex_);
    return completions_;
}

void CardChannelTest::append_filler(ULONG count) {
    nand_dev* ch = channel();
    // The filler commands and their announce go out under the issue lock, so no handler's commands
    // interleave with them.
    kpav_spin_lock(&ch->issue_lock);
    for (ULONG i = 0; i < count; i++) {
        hw_cmds_append_nand(ch, i, NAND_CORECLK_DERATING);
    }
    hw_cmds_announce(ch);
    kpav_spin_unlock(&ch->issue_lock);
}
