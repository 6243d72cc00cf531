/*
 * Drains the channel's completion rings, which are contiguous DMA buffers the card fills with
 * words, with every unwritten word holding CQ_EMPTY. drain_completion_queue is the only code that
 * consumes a ring, and the CQ_DRAINING flag lets one caller at a time do it. It walks from head,
 * decodes each word by its low byte through decode_completion, and acknowledges consumed words
 * through the ring's register window in batches. It then hands finished reads to the processors
 * and wakes the worker, or else re-arms the ring. Records that span several words are read by
 * cq_read_record; the poller, cq_rearm and the per-vector and per-ring drains all end in the same
 * drainer, after cq_alloc and before cq_free.
 */
#include "driver/pipeline/cq.h"

#include "driver/pipeline/hw_cmds.h"
#include "driver/pipeline/nand_cmds.h"
#include "driver/pipeline/pipeline.h"
#include "driver/pipeline/pipeline_internal.h"
#include "driver/platform/format.h"
#include "driver/platform/memory.h"

namespace {

// Indices wrap by masking, so CQ_RING_WORDS must be a power of two; an index of CQ_RING_WORDS + 1
// maps to 1.
constexpr ULONG ring_mask = CQ_RING_WORDS - 1;
// Every 1024th poll that finds nothing, or finds another poll running, writes CQW_RETRIGGER to
// every ring's window.
constexpr ULONG retrigger_every = 1024;  // idle polls
// record_page_stats stops before the first-count slot 482 + base + i reaches this bound of the
// sample buffer.
constexpr ULONG stats_slots = 962;
// In row mode pad i of row r lands at r * 30 + i, so a row holds at most 30 pads; row 2, pad 5
// lands at 65.
constexpr ULONG stats_pads_per_row = 30;
// Sample reads keep 16-bit counts per row instead of sums per pad.
constexpr ULONG64 req_stats_by_row = 1ull << 28;

// Masks any index, so callers can pass head + offset without wrapping it first.
ULONG ring_word(const completion_queue* ring, ULONG index) {
    return (ULONG)ReadAcquire((volatile LONG*)&ring->ring[index & ring_mask]);
}

// Offsets are in bytes and window is a ULONG pointer, hence the division by 4.
void window_write(completion_queue* ring, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(ring->window + offset / 4, value);
    KeMemoryBarrier();
}

// The value is a consumed-word count, with CQ_ACK_MASKED or without it; rearm_locked writes 0.
void acknowledge(completion_queue* ring, ULONG value) {
    window_write(ring, CQW_ACK, value);
}

// Resets consumed words to the empty pattern, leaving the 64 just behind head as they are. Other
// threads look at the head word (ring_has_words) while the drainer cleans: the stores are atomic.
void clean_words(completion_queue* ring, ULONG from, ULONG to) {
    // from is inclusive and to exclusive; from >= to writes nothing.
    for (ULONG i = from; i < to; i++) {
        WriteNoFence((volatile LONG*)&ring->ring[i], (LONG)CQ_EMPTY);
    }
}

// Keeps cleaned CQ_CLEAN_GAP words behind head. After head wraps below cleaned, the ring's tail is
// cleaned first and cleaned restarts at 0. With a gap of 64, cleaned 100 and head 200, words
// 100..135 are reset and cleaned becomes 136.
void reset_consumed(completion_queue* ring, ULONG head) {
    if (head < ring->cleaned) {
        clean_words(ring, ring->cleaned, CQ_RING_WORDS);
        ring->cleaned = 0;
    }
    if (head - ring->cleaned > CQ_CLEAN_GAP) {
        clean_words(ring, ring->cleaned, head - CQ_CLEAN_GAP);
        ring->cleaned = head - CQ_CLEAN_GAP;
    }
}

ULONG head_of(const completion_queue* ring) {
    return (ULONG)ReadNoFence((volatile LONG*)&ring->head);
}

// head is stored already masked, so head_of always returns an in-ring index.
void set_head(completion_queue* ring, ULONG head) {
    WriteNoFence((volatile LONG*)&ring->head, (LONG)(head & ring_mask));
}

// A ring with no buffer, never allocated or already freed, reads as empty.
bool ring_has_words(const completion_queue* ring) {
    return ring->ring != nullptr && ring_word(ring, head_of(ring)) != CQ_EMPTY;
}

// The lock keeps the zero acknowledge and the CQ_REARMED flag together against the drainer's own
// acknowledge-and-flag pair.
void rearm_locked(completion_queue* ring) {
    kpav_spin_lock(&ring->lock);
    acknowledge(ring, 0);
    InterlockedOr(&ring->flags, CQ_REARMED);
    kpav_spin_unlock(&ring->lock);
}

// A word that names a request the card does not owe anything: card data is not trusted, so the
// word is dropped and the channel failed once.
velkor_request* owed_request(completion_queue* ring, ULONG word, ULONG tag) {
    nand_dev* channel = ring->owner;
    velkor_request* request = cq_lookup_tag(channel, tag);
    // A found request only counts while its retire_claim is non-zero; without a claim it is
    // treated as naming nothing.
    if (request != nullptr && ReadAcquire(&request->retire_claim) != 0) {
        return request;
    }
    // Only the first bad word logs and fails the channel; later ones are dropped quietly.
    if (!channel_failed(channel)) {
        kpav_print(KPAV_CLASS_ERROR, "%s: Completion %8.8x (q=%u) names no request on the card.\n",
                   channel_name(channel), word, ring->index);
        fail_channel(channel, 1, CHANNEL_FAIL_BAD_COMPLETION);
    }
    return nullptr;
}

// A read whose card work is done goes to its processor, taken for retirement before it is
// linked (the failure of everything may be gathering requests at the same time); ordered requests
// are collected by the worker.
ULONG note_done(nand_dev* channel, velkor_request* request, LIST_ENTRY* completed) {
    // While DMA or statistics parts remain, the word is handled but nothing completes; the pass
    // that brings the last counter to zero finishes the request.
    if (ReadAcquire(&request->pending_dma) != 0 || ReadAcquire(&request->pending_stats) != 0) {
        return CQ_HANDLED;
    }
    if (request->read_class != 0) {
        // A claim that is lost means another path already took the request, so it is not linked
        // twice.
        if (!request_claim(request)) {
            return CQ_HANDLED;
        }
        InsertTailList(completed, &request->queue_link);
        return CQ_HANDLED | CQ_COMPLETED;
    }
    pipeline_note_completion(channel);
    return CQ_HANDLED | CQ_WAKE_WORKER;
}

void record_failure(completion_queue* ring, ULONG bytes, ULONG word, ULONG reason) {
    nand_dev* channel = ring->owner;
    kpav_print(KPAV_CLASS_ERROR, "%s: Failed to get completion record size %4u cr=0x%08x\n", channel_name(channel),
               bytes, word);
    // The words that follow can no longer be framed: the rest of the ring is consumed unread.
    InterlockedExchange(&ring->framing_lost, 1);
    fail_channel(channel, 1, reason);
}

// Page statistics of a read: one entry per pad, a 16-bit first and second count.
void record_page_stats(nand_dev* channel, velkor_request* request, const ULONG* entries, ULONG pads) {
    // Without a sample buffer the counts are dropped, though the caller still decrements
    // pending_stats.
    auto* slots = (ULONG*)request->sample_buffer;
    if (slots == nullptr) {
        return;
    }
    // Falls back to one bank, so the modulo below never divides by zero.
    ULONG banks = channel->geometry.banks != 0 ? channel->geometry.banks : 1;
    if ((request->flags & req_stats_by_row) != 0) {
        auto* halves = (USHORT*)slots;
        // The caller decrements pending_stats only afterwards, so with page_count 4 the first
        // record sees 4 pending and writes row 0.
        ULONG row = request->params.sample.page_count - (ULONG)ReadNoFence(&request->pending_stats);
        // The first 480 USHORTs hold sums and the next 480 hold first counts; the bound keeps both
        // halves inside.
        for (ULONG i = 0; i < pads && row * stats_pads_per_row + i < 480; i++) {
            ULONG first = entries[i] & 0xFFFF;
            ULONG second = entries[i] >> 16;
            halves[480 + row * stats_pads_per_row + i] = (USHORT)first;
            halves[row * stats_pads_per_row + i] = (USHORT)(first + second);
        }
        return;
    }
    // Slot 0 holds the largest total seen and slot 1 its slot; totals start at 2 and first counts
    // at 482. Adds saturate: a total of 0xFFFFFFF0 plus 0x20 stays at 0xFFFFFFFF.
    ULONG base = nand_stats_base(channel, request, request->pad_index % banks, pads);
    for (ULONG i = 0; i < pads && 482 + base + i < stats_slots; i++) {
        ULONG first = entries[i] & 0xFFFF;
        ULONG sum = first + (entries[i] >> 16);
        ULONG* total = &slots[2 + base + i];
        ULONG* firsts = &slots[482 + base + i];
        *total = *total > 0xFFFFFFFFu - sum ? 0xFFFFFFFFu : *total + sum;
        *firsts = *firsts > 0xFFFFFFFFu - first ? 0xFFFFFFFFu : *firsts + first;
        if (*total > slots[0]) {
            slots[0] = *total;
            slots[1] = base + i;
        }
    }
}

// The record is two header words plus one entry per pad, capped at 64 pads; 8 pads read 10 words,
// 40 bytes. The tag sits in bits 2..15 of the first header word. A failed read returns 0, not
// CQ_HANDLED. An unclaimed tag is consumed without failing the channel, unlike owed_request.
ULONG decode_page_stats(completion_queue* ring, ULONG word, LIST_ENTRY* completed) {
    nand_dev* channel = ring->owner;
    // One entry per lane of a bank.
    ULONG pads = channel->geometry.total_pads != 0 ? channel->geometry.total_pads : channel->geometry.pads;
    ULONG record[2 + 64] = {};
    ULONG words = pads + 2 <= ARRAYSIZE(record) ? pads + 2 : (ULONG)ARRAYSIZE(record);
    if (cq_read_record(ring, record, words * 4) != 0) {
        record_failure(ring, words * 4, word, CHANNEL_FAIL_STATS_RECORD);
        return 0;
    }
    velkor_request* request = cq_lookup_tag(channel, record[0] >> 2 & 0x3FFF);
    if (request == nullptr || ReadAcquire(&request->retire_claim) == 0) {
        return CQ_HANDLED;
    }
    record_page_stats(channel, request, record + 2, words - 2);
    InterlockedDecrement(&request->pending_stats);
    return note_done(channel, request, completed);
}

// The tag is bits 8..23 of the word. An unmatched read-back still has its payload consumed unread,
// and the channel fails unless that consumption already failed it.
ULONG decode_readback(completion_queue* ring, ULONG word) {
    nand_dev* channel = ring->owner;
    velkor_request* request = cq_lookup_tag(channel, word >> 8 & 0xFFFF);
    if (request == nullptr || request->type != REQUEST_BINARY_COMMAND || ReadAcquire(&request->retire_claim) == 0) {
        if (cq_take_readback(ring, word, nullptr, 0) == -KPAV_EPIPE) {
            return CQ_HANDLED;
        }
        kpav_print(KPAV_CLASS_ERROR, "%s: Read-back %8.8x (q=%u) names no command.\n", channel_name(channel), word,
                   ring->index);
        fail_channel(channel, 0, CHANNEL_FAIL_READBACK);
        return CQ_HANDLED;
    }
    auto& binary = request->params.binary;
    // An oversized payload returns -KPAV_EIO: it is skipped, and the request is marked failed yet
    // still counted.
    int rc = cq_take_readback(ring, word, binary.readback, binary.readback_words);
    if (rc == -KPAV_EPIPE) {
        return CQ_HANDLED;
    }
    if (rc != 0) {
        // The command sits in the outstanding ring, where the worker reads its flags meanwhile.
        InterlockedExchange((volatile LONG*)&request->fail, -KPAV_EIO);
        InterlockedOr64((volatile LONG64*)&request->flags, (LONG64)REQ_FAILED);
    }
    // The command is done when every expected read-back arrived; with count 3 the third one sets
    // cmd_done.
    if ((ULONG)InterlockedIncrement(&binary.received) >= binary.count) {
        InterlockedExchange(&request->cmd_done, 1);
        pipeline_note_completion(channel);
        return CQ_HANDLED | CQ_WAKE_WORKER;
    }
    return CQ_HANDLED;
}

ULONG decode_event(completion_queue* ring, ULONG word) {
    return events_decode(ring, word);
}

void poll_retrigger(nand_dev* channel) {
    for (ULONG q = 0; q < channel->cq_count; q++) {
        window_write(&channel->cqs[q], CQW_RETRIGGER, 1);
    }
}

// One ring is named after the card alone. With several, ring 0 is admin, ring 1 write and ring q
// read-(q-2), so ring 4 gets read-2.
void name_ring(nand_dev* channel, ULONG q) {
    completion_queue* ring = &channel->cqs[q];
    const char* card = channel_name(channel);
    if (channel->cq_count == 1) {
        kpav_snprintf(ring->name, sizeof ring->name, "velkor-%s", card);
    } else if (q == 0) {
        kpav_snprintf(ring->name, sizeof ring->name, "velkor-%s-%s", card, "admin");
    } else if (q == 1) {
        kpav_snprintf(ring->name, sizeof ring->name, "velkor-%s-%s", card, "write");
    } else {
        char role[16];
        kpav_snprintf(role, sizeof role, "read-%u", q - 2);
        kpav_snprintf(ring->name, sizeof ring->name, "velkor-%s-%s", card, role);
    }
}

}  // namespace

// On any failed allocation, cq_free releases the rings already allocated, so a partial set-up
// leaves no buffer behind.
int cq_alloc(nand_dev* channel) {
    PAGED_CODE();
    volatile ULONG* bar = channel->ring.bar;
    for (ULONG q = 0; q < channel->cq_count; q++) {
        completion_queue* ring = &channel->cqs[q];
        ring->ring = (volatile ULONG*)kpav_dma_alloc_contig(&ring->bus_address);
        if (ring->ring == nullptr) {
            kpav_print(KPAV_CLASS_ERROR, "Alloc contig buffer of size %d failed", (int)CQ_RING_BYTES);
            kpav_print(KPAV_CLASS_ERROR, "%s: Inadequate memory - hw completions queue.\n", channel_name(channel));
            cq_free(channel);
            return -KPAV_ENOMEM;
        }
        // Every word starts empty, so the drainer stops at the first word the card has not
        // written.
        for (ULONG i = 0; i < CQ_RING_WORDS; i++) {
            ring->ring[i] = CQ_EMPTY;
        }
        ring->owner = channel;
        ring->index = q;
        // Windows lie CQ_WINDOW_BYTES apart from BAR_CQ_WINDOWS. Without a mapped BAR both
        // pointers stay null, and cq_stop_interrupts skips such rings.
        ring->window = bar != nullptr ? bar + (BAR_CQ_WINDOWS + q * CQ_WINDOW_BYTES) / 4 : nullptr;
        ring->csr = bar != nullptr ? bar + BAR_NAND / 4 : nullptr;
        ring->head = 0;
        ring->cleaned = 0;
        // A new ring starts marked re-armed, so cq_rearm and cq_drain_write_ring do not re-arm it
        // again before a drain.
        ring->flags = CQ_REARMED;
        ring->marker_seen = 0;
        ring->framing_lost = 0;
        kpav_spinlock_init(&ring->lock, "completion ring");
        name_ring(channel, q);
    }
    return 0;
}

// Walks every possible slot, not just cq_count; a second call finds null buffers and does nothing.
void cq_free(nand_dev* channel) {
    PAGED_CODE();
    for (ULONG q = 0; q < CQ_MAX_RINGS; q++) {
        completion_queue* ring = &channel->cqs[q];
        if (ring->ring != nullptr) {
            kpav_dma_free_contig((void*)ring->ring);
            ring->ring = nullptr;
            ring->bus_address = 0;
        }
    }
}

velkor_request* cq_lookup_tag(nand_dev* channel, ULONG tag) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // The tag comes from the card: one beyond the pool is a word that names no request, which the
    // callers refuse, not a reason to stop the machine.
    return tag <= channel->pool.capacity ? request_of_tag(channel, tag) : nullptr;
}

// A record of `bytes` is followed by a terminator word, and this waits up to CQ_RECORD_WAIT_US in
// 10 µs steps for it. Any other non-empty value there means framing is wrong. Head starts at the
// record, since the drainer already moved past the leading word; with head 10 and 8 bytes, words
// 10 and 11 are copied, the terminator is at 12 and head becomes 13.
int cq_read_record(completion_queue* ring, ULONG* out, ULONG bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG head = head_of(ring);
    ULONG words = bytes / 4;
    ULONG at = (head + words) & ring_mask;
    ULONG64 start = pipe_now_us();
    for (;;) {
        ULONG value = ring_word(ring, at);
        if (value == CQ_TERMINATOR) {
            break;
        }
        if (value != CQ_EMPTY) {
            return -KPAV_EIO;
        }
        if (pipe_now_us() - start >= CQ_RECORD_WAIT_US) {
            return -KPAV_EAGAIN;
        }
        kpav_udelay(10);
    }
    for (ULONG i = 0; out != nullptr && i < words; i++) {
        out[i] = ring_word(ring, head + i);
    }
    set_head(ring, at + 1);
    return 0;
}

int cq_take_readback(completion_queue* ring, ULONG word, ULONG* destination, ULONG capacity) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    ULONG length = 0;
    // The length word counts itself, so the payload is length - 1 words; zero, or a payload over
    // half the ring, is refused.
    if (cq_read_record(ring, &length, 4) != 0 || length == 0 || length - 1 > CQ_RING_WORDS / 2) {
        // A malformed length cannot be skipped safely.
        record_failure(ring, 4, word, CHANNEL_FAIL_READBACK);
        return -KPAV_EPIPE;
    }
    // A payload that does not fit is consumed unread; length 5 with capacity 3 gives 4 words,
    // which returns -KPAV_EIO. -KPAV_EPIPE always means record_failure already ran.
    bool fits = length == 1 || (destination != nullptr && length - 1 <= capacity);
    if (cq_read_record(ring, fits ? destination : nullptr, (length - 1) * 4) != 0) {
        record_failure(ring, (length - 1) * 4, word, CHANNEL_FAIL_READBACK);
        return -KPAV_EPIPE;
    }
    return fits ? 0 : -KPAV_EIO;
}

void cq_unknown_interrupt(completion_queue* ring, ULONG word) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_dev* channel = ring->owner;
    // The status is read before fail_channel, so the printed fields are those present when the
    // unknown word arrived.
    ULONG status = ring->csr != nullptr ? READ_REGISTER_ULONG(ring->csr + NAND_INTR_STATUS / 4) : 0;
    InterlockedIncrement(&channel->unknown_events);
    kpav_print(KPAV_CLASS_ERROR, "%s: Unknown interrupt (q=%d): val[0]: %8.8x\n", channel_name(channel),
               (int)ring->index, word);
    fail_channel(channel, 0, CHANNEL_FAIL_UNKNOWN_EVENT);
    kpav_print(KPAV_CLASS_ERROR, "%s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n",
               channel_name(channel), (int)(status & 1), (int)(status >> 1 & 0xF), (int)(status >> 5 & 0xF),
               (int)(status >> 9 & 1), (int)(status >> 10 & 1), (int)(status >> 16));
}

// These two wrappers give the decoders in other files the same checks with an IRQL assertion.
velkor_request* cq_owed_request(completion_queue* ring, ULONG word, ULONG tag) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return owed_request(ring, word, tag);
}

void cq_record_failure(completion_queue* ring, ULONG bytes, ULONG word, ULONG reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    record_failure(ring, bytes, word, reason);
}

ULONG decode_completion(completion_queue* ring, ULONG word, LIST_ENTRY* completed) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_dev* channel = ring->owner;
    ULONG low = word & 0xFF;
    ULONG banks = channel->geometry.banks;
    // The request's tag is bits 10..23; a word with bit 8 set also marks the read as failed unless
    // it already carries a failure.
    if (low == 0x5B) {
        velkor_request* request = owed_request(ring, word, word >> 10 & 0x3FFF);
        if (request == nullptr) {
            return CQ_HANDLED;
        }
        if ((word & 0x100) != 0) {
            // The page was never programmed: the retire rule turns this into "erased".
            request->erased_hint = 1;
            if (request->fail == 0) {
                request->fail = PAV_UNCORRECTABLE;
            }
        }
        // The read's error records after this word are of its next sequence (events.cpp).
        InterlockedIncrement(&request->dma_done_seen);
        InterlockedDecrement(&request->pending_dma);
        return note_done(channel, request, completed);
    }
    if (low == 0x2D) {
        // A word with its top bit set touches no request but still wakes the worker.
        if ((LONG)word >= 0) {
            velkor_request* request = owed_request(ring, word, word >> 10 & 0x3FFF);
            if (request != nullptr) {
                InterlockedDecrement(&request->pending_report);
                pipeline_note_completion(channel);
            }
        }
        return CQ_HANDLED | CQ_WAKE_WORKER;
    }
    // Bank words are accepted only for banks the geometry has; with 4 banks only low bytes
    // 0x20..0x23 match, and with none all go to the events. Subtype 0 notes a marker, 1 completes
    // flush `index`, and 2 or 3 report a request's bank.
    if (low >= 0x20 && low < 0x20 + banks && low < 0x28) {
        ULONG subtype = word >> 8 & 3;
        ULONG index = word >> 10 & 0x3FFF;
        if (subtype == 0) {
            InterlockedExchange(&ring->marker_seen, 1);
        } else if (subtype == 1) {
            flush_complete(channel, index);
        } else {
            velkor_request* request = owed_request(ring, word, index);
            if (request != nullptr) {
                InterlockedDecrement(&request->pending_bank);
                pipeline_note_completion(channel);
            }
        }
        return CQ_HANDLED | CQ_WAKE_WORKER;
    }
    if (low == 0x30) {
        return decode_page_stats(ring, word, completed);
    }
    if (low == 0x08) {
        ULONG result = 0;
        // direct_readback_decode gets the first chance; only when it declines is the word read as
        // a command's read-back.
        if (direct_readback_decode(ring, word, &result)) {
            return result;
        }
        return decode_readback(ring, word);
    }
    return decode_event(ring, word);
}

int drain_completion_queue(completion_queue* ring) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ring == nullptr || ring->ring == nullptr) {
        return CQ_DRAINED_NOTHING;
    }
    // A caller finding CQ_DRAINING already set returns CQ_DRAIN_MORE without touching the ring.
    if ((InterlockedOr(&ring->flags, CQ_DRAINING) & CQ_DRAINING) != 0) {
        return CQ_DRAIN_MORE;
    }
    // Cleared at the start, so only a request made during this pass makes it return CQ_DRAIN_MORE.
    InterlockedAnd(&ring->flags, ~CQ_DRAIN_AGAIN);
    nand_dev* channel = ring->owner;
    LIST_ENTRY completed;
    InitializeListHead(&completed);
    ULONG result = 0;
    ULONG count = 0;
    for (;;) {
        ULONG head = head_of(ring);
        reset_consumed(ring, head);
        ULONG word = ring_word(ring, head);
        if (word == CQ_EMPTY) {
            break;
        }
        set_head(ring, head + 1);
        // Once framing is lost, words are still consumed and acknowledged but never decoded.
        if (ReadNoFence(&ring->framing_lost) == 0) {
            result |= decode_completion(ring, word, &completed);
        }
        // Adds the words this word consumed, including any record a decoder read; in a 4096-word
        // ring, head 4094 moved to 2 counts (2 - 4094) & 4095 = 4.
        count += (head_of(ring) - head) & ring_mask;
        if (count >= CQ_ACK_BATCH) {
            acknowledge(ring, count | CQ_ACK_MASKED);
            count = 0;
        }
    }
    // When work was handed on, the ring is acknowledged masked and left unarmed for the retiring
    // side (cq_rearm). Otherwise it is acknowledged unmasked and marked re-armed. Both happen
    // under the lock that rearm_locked takes.
    bool hand = (result & (CQ_COMPLETED | CQ_WAKE_WORKER)) != 0;
    if (hand) {
        kpav_spin_lock(&ring->lock);
        InterlockedAnd(&ring->flags, ~CQ_REARMED);
        acknowledge(ring, count | CQ_ACK_MASKED);
        kpav_spin_unlock(&ring->lock);
    } else {
        kpav_spin_lock(&ring->lock);
        acknowledge(ring, count);
        InterlockedOr(&ring->flags, CQ_REARMED);
        kpav_spin_unlock(&ring->lock);
    }
    bool handed = false;
    bool woken = false;
    if ((result & CQ_COMPLETED) != 0 && !IsListEmpty(&completed)) {
        cq_deliver_to_cpus(&completed);
        handed = true;
    }
    // PIPE_NEEDS_COMPLETION is set either way, but the worker is woken here only when no list went
    // to the processors.
    if ((result & CQ_WAKE_WORKER) != 0) {
        status_set(channel, PIPE_NEEDS_COMPLETION);
        if (!handed) {
            worker_wake(channel);
            woken = true;
        }
    }
    // If handing on was chosen but nothing was delivered or woken, nobody else would re-arm, so it
    // is done here.
    if (hand && !handed && !woken) {
        rearm_locked(ring);
    }
    // CQ_DRAIN_MORE reports that another caller asked for a pass while this one held the ring.
    LONG flags = InterlockedAnd(&ring->flags, ~CQ_DRAINING);
    if ((flags & CQ_DRAIN_AGAIN) != 0) {
        return CQ_DRAIN_MORE;
    }
    return (result & CQ_HANDLED) != 0 ? CQ_DRAINED : CQ_DRAINED_NOTHING;
}

// Only one poll runs per channel; a concurrent one counts as idle toward the re-trigger and
// reports CQ_DRAINED. Flagging each ring first makes a drainer already on it report CQ_DRAIN_MORE.
// The result is the largest of the rings' return values.
int poll_completion_queues(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->poll_lock);
    if (channel->poll_running) {
        if (++channel->idle_polls % retrigger_every == 0) {
            poll_retrigger(channel);
        }
        kpav_spin_unlock(&channel->poll_lock);
        return CQ_DRAINED;  // the poll that runs takes what there is
    }
    channel->poll_running = 1;
    kpav_spin_unlock(&channel->poll_lock);
    int result = CQ_DRAINED_NOTHING;
    for (ULONG q = 0; q < channel->cq_count; q++) {
        completion_queue* ring = &channel->cqs[q];
        InterlockedOr(&ring->flags, CQ_DRAIN_AGAIN);
        int r = drain_completion_queue(ring);
        result = r > result ? r : result;
    }
    kpav_spin_lock(&channel->poll_lock);
    channel->poll_running = 0;
    if (result == CQ_DRAINED_NOTHING) {
        if (++channel->idle_polls % retrigger_every == 0) {
            poll_retrigger(channel);
        }
    } else {
        // Any ring that returned more than CQ_DRAINED_NOTHING restarts the idle count, delaying
        // the next re-trigger.
        channel->idle_polls = 0;
    }
    kpav_spin_unlock(&channel->poll_lock);
    return result;
}

// Both helpers read, modify and write under intr_mask_lock, so a concurrent set and clear cannot
// lose each other's bits.
void intr_mask_set(nand_dev* channel, ULONG bits) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->intr_mask_lock);
    hw_write(channel, BAR_NAND + NAND_INTR_MASK, hw_read(channel, BAR_NAND + NAND_INTR_MASK) | bits);
    kpav_spin_unlock(&channel->intr_mask_lock);
}

void intr_mask_clear(nand_dev* channel, ULONG bits) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_spin_lock(&channel->intr_mask_lock);
    hw_write(channel, BAR_NAND + NAND_INTR_MASK, hw_read(channel, BAR_NAND + NAND_INTR_MASK) & ~bits);
    kpav_spin_unlock(&channel->intr_mask_lock);
}

void cq_rearm(completion_queue* ring) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (ring == nullptr || ring->ring == nullptr) {
        return;
    }
    // Re-armed once nothing is left, also when another caller was draining: a drainer that
    // handed its completions on leaves the re-arm to this pass, and may still be finishing when
    // the completions are retired. Given up, the re-arm would be lost and the ring silent until
    // the poller came by. A drainer still taking words hands them on or re-arms itself; at worst
    // the card signals once for words it is already taking.
    drain_completion_queue(ring);
    // Re-arms only a ring both empty and unarmed, so a drainer that re-armed itself is not
    // acknowledged twice.
    if (!ring_has_words(ring) && (ReadAcquire(&ring->flags) & CQ_REARMED) == 0) {
        rearm_locked(ring);
    }
}

// Writes CQW_HOLD to every ring with a mapped window.
void cq_stop_interrupts(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG q = 0; q < channel->cq_count; q++) {
        if (channel->cqs[q].window != nullptr) {
            window_write(&channel->cqs[q], CQW_HOLD, 1);
        }
    }
}

// Also true when no ring buffer is allocated.
bool cq_rings_empty(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    for (ULONG q = 0; q < channel->cq_count; q++) {
        if (ring_has_words(&channel->cqs[q])) {
            return false;
        }
    }
    return true;
}

// The write ring is ring 1 when several exist, else the only ring; it is drained when words wait,
// or re-armed when left unarmed.
int cq_drain_write_ring(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (channel->cq_count == 0) {
        return CQ_DRAINED_NOTHING;
    }
    completion_queue* ring = &channel->cqs[channel->cq_count > 1 ? 1 : 0];
    if (ring_has_words(ring)) {
        return drain_completion_queue(ring);
    }
    if ((ReadAcquire(&ring->flags) & CQ_REARMED) == 0) {
        rearm_locked(ring);
    }
    return CQ_DRAINED_NOTHING;
}

// Drains only rings with a waiting word and reports whether any had one, not what the drains
// returned.
bool cq_drain_all(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bool any = false;
    for (ULONG q = 0; q < channel->cq_count; q++) {
        if (ring_has_words(&channel->cqs[q])) {
            any = true;
            drain_completion_queue(&channel->cqs[q]);
        }
    }
    return any;
}

void cq_drain_vector(pipeline_device* card, ULONG index) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    nand_dev* channel = card != nullptr ? card->nand : nullptr;
    if (channel == nullptr || index >= channel->cq_count) {
        return;
    }
    completion_queue* ring = &channel->cqs[index];
    // Set first, so a drainer already holding the ring returns CQ_DRAIN_MORE to its caller.
    InterlockedOr(&ring->flags, CQ_DRAIN_AGAIN);
    drain_completion_queue(ring);
}

// Works from the BAR alone, without the channel record, and claims the line by writing 1 to its
// control word.
bool cq_take_line_interrupt(volatile ULONG* bar, ULONG ring) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (bar == nullptr || ring >= CQ_MAX_RINGS) {
        return false;
    }
    volatile ULONG* window = bar + (BAR_CQ_WINDOWS + ring * CQ_WINDOW_BYTES) / 4;
    // The line is shared: another device's interrupt finds the word empty.
    if (READ_REGISTER_ULONG(window + CQW_LINE_STATUS / 4) == CQ_EMPTY) {
        return false;
    }
    WRITE_REGISTER_ULONG(window + CQW_LINE_CONTROL / 4, 1);
    KeMemoryBarrier();
    return true;
}

// Counts the consecutive written words from head, at most a full ring, without taking the drain
// flag, so the counts can be stale.
void cq_peek(const completion_queue* ring, ULONG* head, ULONG* unread) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    *head = head_of(ring);
    *unread = 0;
    if (ring->ring != nullptr) {
        while (*unread < CQ_RING_WORDS && ring_word(ring, *head + *unread) != CQ_EMPTY) {
            (*unread)++;
        }
    }
}
