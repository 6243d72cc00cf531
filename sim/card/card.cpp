// The card's facade: the engine thread, the host's accesses under the card's mutex, MSI-X
// messages handed to the interrupt controller with the mutex released, power and faults.

#include "sim/card/card.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "sim/card/card_state.h"
#include "sim/kernel/control.h"
#include "sim/kernel/interrupt.h"
#include "sim/kernel/interrupt_control.h"
#include "sim/kernel/thread_state.h"
#include "sim/kernel/timeline.h"

namespace sim::card {
namespace {

constexpr unsigned engine_budget = 256;  // entries replayed per hold of the mutex

constinit thread_local bool card_work_here = false;
constexpr ULONG control_word = 0x9000;
constexpr ULONG select_register = 0x90D8;
constexpr ULONG read_time_register = 0xA580;  // tR, the controller's: the bank ports' code 11 reads it

}  // namespace

Card::Card(const CardConfig& config) : config_(config), state_(std::make_unique<CardState>(config)) {
    state_->power_on();
    if (config_.channel.mode == EngineMode::threaded) {
        engine_ = std::thread([this] { engine_main(); });
    }
}

double Card::engine_cpu_seconds() {
    clockid_t clock;
    timespec ts;
    if (!engine_.joinable() || pthread_getcpuclockid(engine_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9 + (double)inline_cpu_ns_.load() * 1e-9;
}

Card::~Card() {
    sim::kernel::forget_device_work(this);
    {
        std::lock_guard<std::mutex> e(engine_mutex_);
        stopping_ = true;
    }
    engine_cv_.notify_all();
    if (engine_.joinable()) {
        engine_.join();
    }
    unplug();
}

// The card's mutex for a call that changes nothing the host sees at once (inspection, faults,
// power): let go through release(), so that writes posted meanwhile are applied, and the work
// they make possible is the engine's.
class Card::Hold {
  public:
    explicit Hold(Card& card) : card_(card), lock_(card.mutex_, std::defer_lock) {
        card_.take(lock_);
        card_.apply_posted();
    }
    ~Hold() { card_.release(lock_, Work::engine); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Card& card_;
    std::unique_lock<std::mutex> lock_;
};

// ---------------------------------------------------------------------------------------------
// The machine's bus

PDEVICE_OBJECT Card::plug(ULONG bus, ULONG device, ULONG function) {
    PDEVICE_OBJECT pdo = sim::kernel::pci_plug(bus, device, function, this);
    if (pdo == nullptr) {
        return nullptr;
    }
    uint64_t physical = sim::kernel::mmio_allocate_range(bar_size);
    {
        Hold g(*this);
        state_->pci.write(0x10, 4, (uint32_t)physical);
        state_->pci.write(0x14, 4, (uint32_t)(physical >> 32));
        intx_device_ = pdo;
    }
    sim::kernel::mmio_attach(physical, bar_size, this);
    bar_physical_ = physical;
    device_object_ = pdo;
    location_[0] = bus;
    location_[1] = device;
    location_[2] = function;
    return pdo;
}

void Card::unplug() {
    if (device_object_ == nullptr) {
        return;
    }
    {
        Hold g(*this);  // a pin it drives is released, while the function is still on the bus
        intx_device_ = nullptr;
    }
    sim::kernel::mmio_detach(bar_physical_);
    // A machine booted since may have another function there.
    if (sim::kernel::pci_device_object(location_[0], location_[1], location_[2]) == device_object_) {
        sim::kernel::pci_unplug(location_[0], location_[1], location_[2]);
    }
    device_object_ = nullptr;
}

std::vector<uint32_t> Card::control_writes() {
    Hold g(*this);
    return state_->control.control_writes();
}

uint32_t Card::pad_groups() {
    Hold g(*this);
    return state_->control.pad_groups();
}

std::vector<ControlRegisters::logged_write> Card::mode_writes() {
    Hold g(*this);
    return state_->control.mode_writes();
}

uint64_t Card::bar_address() {
    Hold g(*this);
    return state_->pci.bar_address();
}

// ---------------------------------------------------------------------------------------------
// Host accesses

sim::kernel::mmio_device* Card::controller_for(uint32_t offset) const {
    return offset < bar_size && !CardState::owns(offset) ? controller_.load(std::memory_order_acquire) : nullptr;
}

bool Card::answers() const {
    return state_->powered && !state_->bus_lost && !state_->media->failed();
}

void Card::take(std::unique_lock<std::mutex>& lock) {
    lock.lock();
    entered();
}

void Card::entered() {
    std::lock_guard<std::mutex> g(posted_mutex_);
    holders_++;
}

bool Card::post(ULONG offset, ULONG value) {
    std::lock_guard<std::mutex> g(posted_mutex_);
    if (holders_ == 0) {
        return false;  // the last holder is leaving: nobody would apply it
    }
    posted_.push_back({offset, value});
    posted_waiting_.store(true, std::memory_order_release);
    return true;
}

bool Card::apply_posted() {
    if (!posted_waiting_.load(std::memory_order_acquire)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> g(posted_mutex_);
        applying_.swap(posted_);
        posted_waiting_.store(false, std::memory_order_relaxed);
    }
    for (auto [offset, value] : applying_) {
        if (answers()) {
            state_->write(offset, value, Source::mmio);
        }
    }
    bool any = !applying_.empty();
    applying_.clear();
    return any;
}

bool Card::may_work() const {
    return config_.channel.mode == EngineMode::threaded && !paused_ && !working_ && state_->has_work();
}

void Card::deliver_messages(std::unique_lock<std::mutex>& lock) {
    // The card's work runs on its engine and on the host's threads that write its registers: one
    // thread at a time hands the controller side its port's writes, all of them in ring order.
    while (!state_->for_controller.empty() && !controller_writes_busy_) {
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        writes.swap(state_->for_controller);
        if (sim::kernel::mmio_device* c = controller_.load(std::memory_order_acquire)) {
            controller_writes_busy_ = true;
            lock.unlock();
            for (auto [offset, value] : writes) {
                c->mmio_write32(offset, value);
            }
            lock.lock();
            controller_writes_busy_ = false;
        }
    }
    std::vector<MsixMessage> messages = state_->msix.take_messages();
    if (!messages.empty()) {
        lock.unlock();
        for (const MsixMessage& m : messages) {
            sim::kernel::msi_deliver(m.address, m.data);
        }
        lock.lock();
    }
    // The pin follows the rings' line requests. Threads hand their changes over in the order
    // they saw them: a change seen earlier that comes late is dropped.
    bool level = intx_device_ != nullptr && state_->intx_asserted();
    if (level != intx_noted_) {
        intx_noted_ = level;
        if (level) {
            intx_driven_ = intx_device_;
        }
        PDEVICE_OBJECT function = intx_driven_;
        ULONG pin = state_->pci.interrupt_pin();
        uint64_t generation = ++intx_generation_;
        lock.unlock();
        {
            std::lock_guard<std::mutex> g(pin_mutex_);
            if (generation > pin_generation_) {
                pin_generation_ = generation;
                sim::kernel::pci_intx(function, pin, level);
            }
        }
        lock.lock();
    }
}

void Card::release(std::unique_lock<std::mutex>& lock, Work work) {
    bool defer = false;
    bool wake = false;
    bool look = true;  // at the work the caller's access, or writes applied since, made possible
    for (;;) {
        for (;;) {
            look = apply_posted() || look;
            if (look && may_work()) {
                look = false;
                if (work == Work::now || (work == Work::access && !sim::kernel::in_register_access())) {
                    run_work(lock);
                    continue;
                }
                // In a register access the work waits until the writer holds no spin lock: the
                // stand-in runs it where it runs the thread's owed interrupts, or gives it to the
                // engine where it hands those back.
                defer = defer || work == Work::access;
                wake = wake || work == Work::engine;
            }
            deliver_messages(lock);
            if (!posted_waiting_.load(std::memory_order_acquire)) {
                break;
            }
        }
        wake = wake || wake_after_release_;
        wake_after_release_ = false;
        // A writer posts only while it counts a holder, under the same mutex as this look: a
        // write posted before it is this thread's to apply, none can come after it.
        bool more = false;
        {
            std::lock_guard<std::mutex> g(posted_mutex_);
            more = !posted_.empty();
            if (!more) {
                holders_--;
            }
        }
        if (!more) {
            lock.unlock();
            break;
        }
    }
    if (defer) {
        sim::kernel::defer_device_work({[](void* card) { ((Card*)card)->work_deferred(); },
                                        [](void* card) { ((Card*)card)->wake_engine(); }, this});
    }
    if (wake) {
        // Woken with the mutex still held, the engine would only go back to sleep on it.
        wake_engine();
    }
}

void Card::run_work(std::unique_lock<std::mutex>& lock) {
    timespec t0{};
    bool engine = on_engine_thread();
    if (!engine) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    }
    working_ = true;
    bool was_here = card_work_here;
    card_work_here = true;
    for (;;) {
        apply_posted();
        bool progress = !paused_ && state_->step(engine_budget);
        deliver_messages(lock);
        if ((!progress || paused_) && !posted_waiting_.load(std::memory_order_acquire)) {
            break;
        }
    }
    card_work_here = was_here;
    working_ = false;
    if (!engine) {
        timespec t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        inline_cpu_ns_ += (uint64_t)((t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec));
        // What must wait for machine time (a NAND operation, a delayed report) is the engine's;
        // so is the report that the card is idle, when one is waited for.
        if (state_->next_deadline().has_value() || idle_waiters_.load(std::memory_order_acquire) > 0) {
            wake_after_release_ = true;
        }
    }
}

void Card::work_deferred() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    take(lock);
    release(lock, Work::now);
}

void Card::wake_engine() {
    if (config_.channel.mode != EngineMode::threaded) {
        return;
    }
    {
        std::lock_guard<std::mutex> e(engine_mutex_);
        engine_wanted_ = true;
        idle_ = false;
    }
    engine_cv_.notify_one();
}

ULONG Card::config_read(ULONG offset, ULONG size) {
    Hold g(*this);
    bool valid = (size == 1 || size == 2 || size == 4) && offset + size <= PciFunction::config_size;
    if (!answers() || !valid) {
        return size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    }
    return state_->pci.read(offset, size);
}

void Card::config_write(ULONG offset, ULONG size, ULONG value) {
    Hold g(*this);
    bool valid = (size == 1 || size == 2 || size == 4) && offset + size <= PciFunction::config_size;
    if (!answers() || !valid) {
        return;
    }
    state_->pci.write(offset, size, value);
    state_->msix.release_pending();  // the enable or the function mask may have changed
}

void Card::set_controller(sim::kernel::mmio_device* controller) {
    controller_.store(controller, std::memory_order_release);
}

ULONG Card::mmio_read32(ULONG offset) {
    if (sim::kernel::mmio_device* c = controller_for(offset)) {
        return c->mmio_read32(offset);
    }
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    take(lock);
    apply_posted();  // a read sees every write posted before it
    if (reads_until_lost_ == 0) {
        state_->bus_lost = true;
        reads_until_lost_ = -1;
    } else if (reads_until_lost_ > 0) {
        reads_until_lost_--;
    }
    uint32_t value = 0xFFFFFFFF;
    if (answers() && offset % 4 == 0 && offset < bar_size) {
        value = state_->read(offset);
    }
    release(lock, Work::access);
    return value;
}

void Card::mmio_write32(ULONG offset, ULONG value) {
    if (offset == read_time_register) {
        state_->direct.set_read_ticks(value);
    }
    if (sim::kernel::mmio_device* c = controller_for(offset)) {
        c->mmio_write32(offset, value);
        return;
    }
    // The controller side sees the control word (its attention pulses) and the select register
    // (card-memory reads) too, after the card: those writes wait for the card.
    bool observed = offset == control_word || offset == select_register;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (!observed && lock.try_lock()) {
        entered();
    } else if (observed || !post(offset, value)) {
        take(lock);
    } else {
        return;
    }
    apply_posted();  // the writes posted before this one first
    bool applied = false;
    if (answers() && offset % 4 == 0 && offset < bar_size) {
        state_->write(offset, value, Source::mmio);
        applied = true;
    }
    sim::kernel::mmio_device* observer = applied && observed ? controller_.load(std::memory_order_acquire) : nullptr;
    release(lock, Work::access);
    if (observer != nullptr) {
        observer->mmio_write32(offset, value);
    }
}

// ---------------------------------------------------------------------------------------------
// The engine

bool Card::doing_card_work() {
    return card_work_here;
}

void Card::engine_main() {
    card_work_here = true;
    sim::kernel::start_stand_in_thread("card-engine");  // the host keeps its processor when it rings
    using steady = std::chrono::steady_clock;
    steady::time_point until = steady::time_point::max();  // max: no timed work
    for (;;) {
        {
            std::unique_lock<std::mutex> e(engine_mutex_);
            if (!engine_wanted_ && !stopping_) {
                if (until != steady::time_point::max()) {
                    engine_cv_.wait_until(e, until);
                } else {
                    engine_cv_.wait(e);
                }
            }
            if (stopping_) {
                return;
            }
            engine_wanted_ = false;
        }
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        take(lock);
        // A host thread at the card's work goes on with it; it wakes the engine when it leaves
        // timed work or an idle report behind.
        bool looked = !working_;
        std::optional<uint64_t> deadline;
        if (looked) {
            apply_posted();
            run_work(lock);
            deadline = paused_ ? std::nullopt : state_->next_deadline();
        }
        release(lock, Work::now);
        // Nothing more can be done now. A timed operation in progress is waited for, unless the
        // machine clock is frozen: then only a test moving the clock ends it.
        bool frozen = sim::kernel::clock_rate() <= 0;
        {
            std::lock_guard<std::mutex> e(engine_mutex_);
            if (looked && !engine_wanted_ && (!deadline.has_value() || frozen)) {
                idle_ = true;
                idle_cv_.notify_all();
            }
        }
        if (!deadline.has_value()) {
            until = steady::time_point::max();
            continue;
        }
        // Sleep until machine time reaches the deadline, looking again now and then, since the
        // clock's rate may change meanwhile.
        auto at = sim::kernel::timeline::real_deadline(*deadline);
        auto soon = steady::now() + std::chrono::milliseconds(1);
        until = at < soon ? at : soon;
    }
}

bool Card::run_until_idle() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    take(lock);
    apply_posted();
    bool any = false;
    for (;;) {
        bool progress = !paused_ && state_->step(engine_budget);
        deliver_messages(lock);
        apply_posted();
        if (!progress) {
            break;
        }
        any = true;
    }
    release(lock, Work::engine);
    return any;
}

bool Card::wait_idle(unsigned real_milliseconds) {
    if (config_.channel.mode == EngineMode::manual) {
        return true;
    }
    idle_waiters_++;
    // The engine looks at the card as it is now (the clock may have moved) before it says idle.
    std::unique_lock<std::mutex> e(engine_mutex_);
    idle_ = false;
    engine_wanted_ = true;
    engine_cv_.notify_one();
    bool idle = idle_cv_.wait_for(e, std::chrono::milliseconds(real_milliseconds), [this] { return idle_; });
    idle_waiters_--;
    return idle;
}

void Card::pause() {
    Hold g(*this);
    paused_ = true;
}

void Card::resume() {
    {
        Hold g(*this);
        paused_ = false;
    }
    wake_engine();
}

// ---------------------------------------------------------------------------------------------
// Power

void Card::power_off() {
    Hold g(*this);
    if (state_->powered) {
        state_->power_loss();
    }
}

void Card::power_cut() {
    Hold g(*this);
    if (state_->powered) {
        state_->power_loss();
    }
}

void Card::power_on() {
    {
        Hold g(*this);
        state_->power_on();
        reads_until_lost_ = -1;
    }
    wake_engine();
}

bool Card::powered() {
    Hold g(*this);
    return state_->powered;
}

bool Card::bus_lost() {
    Hold g(*this);
    return !answers();
}

void Card::set_throttle(uint32_t value) {
    Hold g(*this);
    state_->throttle = value;
}

void Card::set_codeword(uint32_t data, uint32_t parity) {
    Hold g(*this);
    state_->codeword_data = data;
    state_->codeword_parity = parity;
}

void Card::set_bus_lost(bool lost) {
    {
        Hold g(*this);
        state_->bus_lost = lost;
    }
    wake_engine();
}

// ---------------------------------------------------------------------------------------------
// Faults

void Card::inject(const std::string& name, const std::string& parameters) {
    Fault f = FaultPlan::parse(name, parameters);
    inject_held(name, f);
    wake_engine();
}

void Card::inject_held(const std::string& name, const Fault& f) {
    Hold g(*this);
    CardState& s = *state_;
    if (name == "event") {
        std::vector<uint32_t> record = f.list;
        if (f.flag("record") && !f.flag("no_terminator")) {
            record.push_back(f.flag("bad_terminator") ? 0x0BADC0DE : record_terminator);
        }
        s.events.post((uint32_t)f.get("word", 0), record, (unsigned)f.get("ring", 0));
    } else if (name == "bus_lost") {
        if (f.has("after_reads")) {
            reads_until_lost_ = (int64_t)f.get("after_reads", 0);
        } else {
            s.bus_lost = true;
        }
    } else if (name == "media_full") {
        s.media->fail_writes_after(f.get("after_bytes", 0), (int)f.get("error", ENOSPC));
    } else if (name == "hold_doorbells") {
        s.ring.hold((uint32_t)f.get("n", 0));
    } else if (name == "incomplete_reset") {
        s.control.set_incomplete_reset();
    } else if (name == "power_cut") {
        const CardCounters& c = s.inspector.counters;
        if (f.has("after_entries")) {
            s.cut.entries = c.entries_replayed + f.get("after_entries", 0);
        } else if (f.has("after_packets")) {
            s.cut.packets = c.packets_programmed + f.get("after_packets", 0);
        } else if (f.has("after_programs")) {
            s.cut.programs = c.programs + f.get("after_programs", 0);
        } else if (s.powered) {
            s.power_loss();
        }
    } else if (name == "holdup") {
        s.holdup = f.flag("absent") ? Holdup::absent : f.flag("failed") ? Holdup::failed : Holdup::present;
        s.persist_flush_settings();
    } else if (name == "torn_program") {
        s.torn_program = f.flag("erased") ? TornOutcome::erased
                         : f.flag("complete") ? TornOutcome::complete
                                              : TornOutcome::torn;
    } else if (name == "dcm_unlock") {
        s.control.set_clock_unlocked();
        s.events.post(95);
    } else if (!post_named_event(f)) {
        s.faults.add(f);
    }
}

bool Card::post_named_event(const Fault& f) {
    CardState& s = *state_;
    auto detail = (uint32_t)f.get("detail", 0);
    std::vector<uint32_t> record = f.list;
    if (f.name == "parity") {
        s.events.post((uint32_t)f.get("event", 92) | detail);
    } else if (f.name == "poison") {
        s.events.post(96);
    } else if (f.name == "bar_lost") {
        s.events.post(97);
    } else if (f.name == "upset") {
        const std::string kind = f.words.count("kind") != 0 ? f.words.at("kind") : "single";
        uint32_t word = kind == "page_parity" ? 99 | (detail & 0xFFF00)
                        : kind == "multi"     ? 100 | 1u << 10
                        : kind == "fatal"     ? 100 | 1u << 9
                        : kind == "event"     ? 100
                                              : 99 | 0x100000;
        s.events.post(word);
    } else if (f.name == "pcie_link") {
        s.events.post(103 | (detail != 0 ? detail : 1u << 8));
    } else if (f.name == "histogram") {
        record.resize(3, 0);
        record.push_back(record_terminator);
        s.events.post(238, record);
    } else if (f.name == "record102") {
        record.resize(31, 0);
        record.push_back(record_terminator);
        s.events.post(102, record);
    } else {
        return false;
    }
    return true;
}

void Card::clear(const std::string& name) {
    {
        Hold g(*this);
        state_->faults.clear(name);
        if (name == "hold_doorbells") {
            state_->ring.unhold();
        }
    }
    wake_engine();
}

void Card::clear_all() {
    {
        Hold g(*this);
        state_->faults.clear_all();
        state_->ring.unhold();
        reads_until_lost_ = -1;
    }
    wake_engine();
}

void Card::release_doorbells(uint32_t n) {
    {
        Hold g(*this);
        state_->ring.release(n);
    }
    wake_engine();
}

void Card::post_event(uint32_t word) {
    {
        Hold g(*this);
        state_->events.post(word);
    }
    wake_engine();
}

// ---------------------------------------------------------------------------------------------
// Inspection

CardCounters Card::counters() {
    Hold g(*this);
    return state_->inspector.counters;
}

std::vector<ProtocolFault> Card::protocol_faults() {
    Hold g(*this);
    return state_->inspector.protocol_faults;
}

std::vector<StrayDma> Card::stray_dma() {
    Hold g(*this);
    return state_->inspector.stray_dma;
}

std::vector<TracedEntry> Card::entry_trace() {
    Hold g(*this);
    return state_->inspector.entry_trace();
}

std::vector<uint32_t> Card::completion_log(unsigned ring) {
    Hold g(*this);
    return state_->inspector.completion_log(ring);
}

uint32_t Card::peek(uint32_t offset) {
    Hold g(*this);
    FaultPlan saved = state_->faults;
    uint32_t value = state_->read(offset & 0xFFFC);
    state_->faults = saved;
    return value;
}

ChannelState Card::channel_state() {
    Hold g(*this);
    CardState& s = *state_;
    ChannelState c;
    c.port_a_source_bytes = s.port_a.unmatched_source_bytes();
    c.port_a_waiting_commands = s.port_a.waiting_sinks();
    c.unplaced_bytes = s.rows.pushed() - s.rows.placed();
    c.rows = s.rows.view().size();
    c.read_sequence_open = s.reads.is_open();
    return c;
}

std::vector<RowView> Card::rows() {
    Hold g(*this);
    return state_->rows.view();
}

SegmentInfo Card::segment_state(uint32_t eb, uint32_t bank, uint32_t row) {
    Hold g(*this);
    return state_->media->segment(state_->media->segment_id(eb, bank, row));
}

std::vector<uint8_t> Card::media_peek(uint32_t eb, uint32_t bank, uint32_t row, uint64_t offset, size_t length) {
    Hold g(*this);
    std::vector<uint8_t> bytes(length);
    state_->media->read_segment(state_->media->segment_id(eb, bank, row), offset, bytes.data(), length);
    return bytes;
}

uint64_t Card::media_file_offset(uint32_t eb, uint32_t bank, uint32_t row, uint64_t offset) {
    Hold g(*this);
    return state_->media->file_offset(state_->media->segment_id(eb, bank, row), offset);
}

std::string Card::media_failure() {
    Hold g(*this);
    return state_->media->failure();
}

void Card::media_poke(uint32_t eb, uint32_t bank, uint32_t row, uint64_t offset, const std::vector<uint8_t>& bytes) {
    Hold g(*this);
    state_->media->poke(state_->media->segment_id(eb, bank, row), offset, bytes.data(), bytes.size());
}

void Card::poke_lane(uint32_t eb, uint32_t bank, uint32_t row, uint32_t lane, uint64_t offset,
                     const std::vector<uint8_t>& bytes) {
    Hold g(*this);
    state_->nand.poke_lane(state_->media->segment_id(eb, bank, row), lane, offset, bytes);
}

void Card::erase_all() {
    Hold g(*this);
    state_->media->erase_all();
}

bool Card::msix_enabled() {
    Hold g(*this);
    return state_->pci.msix_enabled();
}

bool Card::msix_function_masked() {
    Hold g(*this);
    return state_->pci.msix_function_masked();
}

}  // namespace sim::card
