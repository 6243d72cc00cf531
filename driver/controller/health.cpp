/*
 * Keeps each card's health record and runs its per-card poll thread, which calls smp_tick about
 * every 20 ms until smp_thread_stop sets the stop flag. health_create allocates the record;
 * health_monitors_setup then sets up the power monitor and thermal state, and smp_thread_start
 * launches the thread. Each tick runs a 100 ms pass (power and core temperature, power-limit
 * status, throttle register) and, on a pass more than a second after the last, a slower one (other
 * sensors, thermal step, fans, throttle averages), plus endurance, activity, sensors-node and
 * upset reporting. The power master derives a power credit from smoothed power against the limit
 * and shares it through the saved-state record; other cards read it from there.
 */
#include "driver/controller/health.h"

#include "driver/card/hw_reset.h"
#include "driver/card/pci_counters.h"
#include "driver/controller/activity_indicators.h"
#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/smp_targets.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/thread.h"
#include "driver/platform/time.h"
#include "driver/store/ebmap/mel.h"

// The adapter's saved-state record keeps the power credit the master computes (card.cpp).
struct pav_saved_state;
// power_credit_step exchanges the master's credit into the word this returns, and non-master cards
// load their credit from it.
volatile LONG* pav_saved_state_credit(pav_saved_state* record);

namespace {

constexpr ULONG csr_throttle = 0x1010;
constexpr ULONG csr_capability_b = 0x1238;
constexpr ULONG csr_seu_text = 0x1344;
constexpr ULONG csr_power_monitor = 0x1380;
constexpr ULONG capability_seu_text = 1u << 19;
constexpr ULONG seu_text_empty = 1u << 8;
constexpr ULONG seu_text_max_reads = 400;
constexpr ULONG seu_line_max = 11;
constexpr ULONG root_flag_endurance = 1u << 19;

// The thread waits up to 20 ms between ticks; the passes in smp_tick run only once their own
// interval has passed.
constexpr ULONG64 tick_us = 20000;
constexpr ULONG64 fast_pass_us = 100000;
constexpr ULONG64 second_us = 1000000;
constexpr ULONG64 stop_step_us = 100000;
// 43200 seconds, twelve hours, between two fan warnings.
constexpr ULONG64 fan_warning_interval_us = 43200ull * 1000000;
constexpr ULONG power_weight = 2;
constexpr ULONG power_fraction_bits = 7;
// Each milliwatt of smoothed power above the limit adds 4 to the credit per step, and each
// milliwatt below takes 4 away.
constexpr LONG credit_gain = 4;
// Window sums hold 15 fraction bits, so dividing each sample by the window size keeps precision.
constexpr ULONG moving_average_fraction_bits = 15;

const char* name_of(nand_dev* channel) {
    return channel_name(channel);
}

ULONG64 min_u64(ULONG64 a, ULONG64 b) {
    return a < b ? a : b;
}

// The sensors as last read: none for a card that no longer answers (what the cache holds from
// before is no reading).
int show_sensors(void* priv, ULONG, kinfo_seq* seq) {
    PAGED_CODE();
    auto* card = (pipeline_device*)priv;
    if (!card_answers(card)) {
        return -KPAV_ENXIO;
    }
    return adc_sensors_show(card, seq);
}

// The "smp" directory and its "sensors" node, once the card has its kinfo directory; retried on
// every tick until it is there.
void sensors_node(nand_dev* channel, card_health* health) {
    // The kinfo mutex orders creation against health_kinfo_publish(false): either the flag is
    // already clear and nothing is made, or the directory exists and the unpublish removes it.
    ExAcquireFastMutex(&health->kinfo_mutex);
    kinfo_node* dir = nullptr;
    if (health->kinfo_published && health->smp_dir == nullptr && channel->kinfo_dir != nullptr &&
        kinfo_create_dir(channel->kinfo_dir, "smp", &dir) == 0) {
        health->smp_dir = dir;
        kinfo_create_text(dir, "sensors", nullptr, show_sensors, channel->card);
    }
    ExReleaseFastMutex(&health->kinfo_mutex);
}

void remove_smp_dir(card_health* health) {
    ExAcquireFastMutex(&health->kinfo_mutex);
    if (health->smp_dir != nullptr) {
        kinfo_remove(&health->smp_dir);
    }
    ExReleaseFastMutex(&health->kinfo_mutex);
}

void activity_indicators(nand_dev* channel) {
    pav_activity now{};
    now.bytes_written = (ULONG)channel_media_bytes_written(channel);
    now.bytes_read = (ULONG)channel_media_bytes_read(channel);
    now.erases = (ULONG)ReadNoFence64(&channel->stats[REQUEST_ERASE][STAT_COMPLETED]);
    now.channel_attention = (ReadAcquire(&channel->software_status) & PIPE_EXIT) != 0 || channel_failed(channel);
    activity_indicators_update(channel->card, &now);
}

// The address text of the upsets: one character per read while the FIFO is not empty, at most 400.
void seu_address_text(nand_dev* channel, card_health* health) {
    volatile ULONG* csr = channel->card->csr;
    // Bit 8 is tested before feeding, so the low byte of a read that reports empty is never used.
    // The 400-read bound keeps a FIFO that never empties from holding up the tick.
    for (ULONG i = 0; i < seu_text_max_reads; i++) {
        ULONG word = csr_read(csr, csr_seu_text);
        if ((word & seu_text_empty) != 0) {
            break;
        }
        // The parser's partial line and state live in health->seu, so a line can span several
        // reports.
        seu_text_feed(&health->seu, name_of(channel), (char)(word & 0xFF));
    }
}

void thread_main(void* argument) {
    PAGED_CODE();
    auto* channel = (nand_dev*)argument;
    card_health* health = health_of(channel->card);
    // The first wait is taken under thread_lock after checking stop, so a stop set before the
    // thread ran is not slept through. The first tick comes only after this wait.
    kpav_spin_lock(&health->thread_lock);
    if (!health->stop) {
        kpav_cv_timedwait(&health->thread_wait, &health->thread_lock, (LONGLONG)tick_us, false);
    }
    while (!health->stop) {
        // The lock is dropped around the tick so smp_thread_stop can set stop meanwhile; stop is
        // re-checked before each wait.
        kpav_spin_unlock(&health->thread_lock);
        smp_tick(channel, kpav_get_usecs());
        InterlockedIncrement(&health->ticks);
        kpav_spin_lock(&health->thread_lock);
        if (!health->stop) {
            kpav_cv_timedwait(&health->thread_wait, &health->thread_lock, (LONGLONG)tick_us, false);
        }
    }
    kpav_spin_unlock(&health->thread_lock);
    // The sensors directory is removed before the running bit clears, so it is gone by the time
    // smp_thread_stop returns.
    remove_smp_dir(health);
    kpav_spin_lock(&health->thread_lock);
    // The bit is cleared and the broadcast sent under thread_lock, the lock under which the
    // stopper tests the bit before each wait.
    InterlockedAnd(&channel->software_status, ~PIPE_SMP_RUNNING);
    kpav_cv_broadcast(&health->stopped);
    kpav_spin_unlock(&health->thread_lock);
}

}  // namespace

// ---- The record

card_health* health_of(const pipeline_device* card) {
    // A null card gives a null record.
    return card != nullptr ? card->health : nullptr;
}

int health_create(pipeline_device* card) {
    PAGED_CODE();
    // A second call keeps the existing record and succeeds.
    if (card->health != nullptr) {
        return 0;
    }
    auto* health = (card_health*)kpav_zalloc(sizeof(card_health), KPAV_TAG_MAL);
    if (health == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Inadequate memory - health monitor.\n", pav_card_channel_name(card));
        return -KPAV_ENOMEM;
    }
    health->card = card;
    kpav_spinlock_init(&health->thread_lock);
    kpav_cv_init(&health->thread_wait);
    kpav_cv_init(&health->stopped);
    ExInitializeFastMutex(&health->kinfo_mutex);
    // The three windows are fed by throttle_averages_update: 0 the combined level, 1 the thermal
    // level, 2 the power credit.
    for (ULONG w = 0; w < 3; w++) {
        health->windows[w].slots = health->window_slots[w];
        health->windows[w].size = MOVING_AVERAGE_SLOTS;
        health->windows[w].fraction_bits = moving_average_fraction_bits;
    }
    // Without mid data the minimum is 0, and fan_check then does nothing.
    health->min_fan_rpm = card->mid != nullptr ? card->mid->min_fan_rpm : 0;
    // The record is set on the card only once it is fully initialised.
    card->health = health;
    return 0;
}

void health_free(pipeline_device* card) {
    PAGED_CODE();
    if (card->health != nullptr) {
        kpav_free(card->health, KPAV_TAG_MAL);
        card->health = nullptr;
    }
}

void health_kinfo_publish(pipeline_device* card, bool published) {
    PAGED_CODE();
    card_health* health = health_of(card);
    if (health == nullptr) {
        return;
    }
    ExAcquireFastMutex(&health->kinfo_mutex);
    health->kinfo_published = published ? TRUE : FALSE;
    ExReleaseFastMutex(&health->kinfo_mutex);
    // remove_smp_dir takes kinfo_mutex itself, so it runs after that mutex is released.
    if (!published) {
        remove_smp_dir(health);
    }
}

// ---- Set-up

void pcie_power_monitor_setup(nand_dev* channel) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    card_health* health = health_of(card);
    if (card->csr != nullptr) {
        csr_write(card->csr, csr_power_monitor, 0);
    }
    smoothed_start(&health->power, 0, power_weight, power_fraction_bits);
    health->credit = 0;
    LONG global = global_slot_power_limit_mw;
    ULONG product_max = card->product_max_throttle_mw;
    LONG point = card->power_limit_mw;
    // With a positive global slot limit and a known product maximum, the card is uncapped when
    // global ≥ maximum − 250, e.g. 75000 against 75000. Otherwise it is uncapped when maximum =
    // limit + 250, e.g. 25250 against 25000. Uncapped cards neither report power limiting nor
    // count power-limit events.
    if (global > 0 && product_max != 0) {
        health->uncapped = (ULONG)global >= product_max - 250 ? 1 : 0;
    } else {
        health->uncapped = (LONG64)product_max == (LONG64)point + 250 ? 1 : 0;
    }
    if (!card->throttling_applicable) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe power monitor not supported.\n", name_of(channel));
    } else if (!card->throttling_on) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe power monitor disabled.\n", name_of(channel));
    } else {
        // Milliwatts print as watts with three decimals (25050 mW is 25.050 watts).
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe power monitor enabled (%s). Limit set to %d.%03d watts.\n",
                   name_of(channel), card->power_master ? "master" : "slave", (int)(point / 1000),
                   (int)(point % 1000));
    }
}

void health_monitors_setup(nand_dev* channel) {
    PAGED_CODE();
    // If creation fails there is no record, and smp_thread_start then returns without a thread.
    if (health_create(channel->card) != 0) {
        return;
    }
    pcie_power_monitor_setup(channel);
    thermal_init(channel, &health_of(channel->card)->thermal);
}

// ---- The thread

void smp_thread_start(nand_dev* channel) {
    PAGED_CODE();
    card_health* health = health_of(channel->card);
    // Cards without a record and minimal cards get no thread; started stays 0, so smp_thread_stop
    // returns at once.
    if (health == nullptr || channel->card->minimal) {
        return;
    }
    kpav_spin_lock(&health->thread_lock);
    // Stop is cleared and the running bit set before the thread exists, so the thread's own exit
    // clear cannot be overwritten afterwards.
    health->stop = 0;
    kpav_spin_unlock(&health->thread_lock);
    InterlockedOr(&channel->software_status, PIPE_SMP_RUNNING);
    if (kpav_create_thread(thread_main, channel, channel->card) != 0) {
        // Nobody would clear the running bit: the stop would wait for it forever.
        InterlockedAnd(&channel->software_status, ~PIPE_SMP_RUNNING);
        kpav_print(KPAV_CLASS_ERROR, "%s: Unable to start the health poll thread %s-smp.\n", name_of(channel),
                   name_of(channel));
        return;
    }
    // started is set only after a successful create; smp_thread_stop tests it.
    health->started = 1;
}

void smp_thread_stop(nand_dev* channel) {
    PAGED_CODE();
    card_health* health = health_of(channel->card);
    if (health == nullptr || !health->started) {
        return;
    }
    kpav_spin_lock(&health->thread_lock);
    // A stop already in progress or done makes this call return at once.
    if (health->stop) {
        kpav_spin_unlock(&health->thread_lock);
        return;
    }
    health->stop = 1;
    // The signal cuts the thread's 20 ms wait short.
    kpav_cv_signal(&health->thread_wait);
    while ((ReadAcquire(&channel->software_status) & PIPE_SMP_RUNNING) != 0) {
        // Waiting in 100 ms steps re-checks the bit each time, so a missed broadcast delays the
        // return by at most one step.
        kpav_cv_timedwait(&health->stopped, &health->thread_lock, (LONGLONG)stop_step_us, false);
    }
    health->started = 0;
    kpav_spin_unlock(&health->thread_lock);
}

void smp_tick(nand_dev* channel, ULONG64 now_us) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    card_health* health = health_of(card);
    // Unsigned differences against times that start at 0 in the zeroed record.
    if (now_us - health->last_100ms_us > fast_pass_us) {
        adc_refresh_power(card);
        adc_refresh_core_temperature(card);
        health->last_100ms_us = now_us;
        // The one-second pass is decided only inside a 100 ms pass.
        bool second = now_us - health->last_1s_us > second_us;
        if (second) {
            adc_refresh_power(card);
            adc_refresh_core_temperature(card);
            adc_refresh_set_b(card);
            adc_refresh_set_a(card);
            adc_refresh_fans(card);
            health->last_1s_us = now_us;
        }
        // Power-limit status and the thermal step run before throttle_register_update, so the
        // register gets this pass's credit and level.
        power_limit_status(channel);
        if (second) {
            thermal_step(channel, &health->thermal, now_us);
            fan_check(channel, now_us);
        }
        throttle_register_update(channel);
        if (second) {
            throttle_averages_update(channel);
        }
    }
    if (now_us - health->last_endurance_us > second_us) {
        endurance_report(channel);
        health->last_endurance_us = now_us;
    }
    pci_counters_rotate(card, now_us);
    // Only the power master updates the indicators, at most once a second.
    if (card->power_master && now_us - health->last_indicators_us > second_us) {
        health->last_indicators_us = now_us;
        activity_indicators(channel);
    }
    sensors_node(channel, health);
    seu_report(channel);
}

// ---- Power budget and the throttle register

bool power_credit_step(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pipeline_device* card = channel->card;
    card_health* health = health_of(card);
    // Without a saved record the master keeps its credit to itself and a non-master's credit is 0.
    volatile LONG* shared = card->saved_record != nullptr ? pav_saved_state_credit(card->saved_record) : nullptr;
    if (card->power_master) {
        LONG power = (LONG)adc_power(card).power;
        LONG smoothed = smoothed_add(&health->power, power);
        // The credit accumulates the excess, e.g. credit 0, smoothed 26000 mW, limit 25000 mW
        // gives 4000; a next step at 24500 mW gives 2000. It is clamped to 0..THERMAL_LEVEL_FULL.
        LONG64 credit = (LONG64)health->credit + ((LONG64)smoothed - ReadNoFence(&card->power_limit_mw)) * credit_gain;
        credit = credit < 0 ? 0 : credit > (LONG64)THERMAL_LEVEL_FULL ? (LONG64)THERMAL_LEVEL_FULL : credit;
        WriteNoFence(&health->credit, (LONG)credit);
        if (shared != nullptr) {
            InterlockedExchange(shared, health->credit);
        }
    } else {
        WriteNoFence(&health->credit, shared != nullptr ? ReadAcquire(shared) : 0);
    }
    // The card counts as limited only with a non-zero credit while not uncapped.
    return health->credit != 0 && health->uncapped == 0;
}

void power_limit_status(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pipeline_device* card = channel->card;
    card_health* health = health_of(card);
    bool limited = false;
    if (card->throttling_on) {
        limited = power_credit_step(channel);
    }
    if (limited) {
        WriteNoFence((volatile LONG*)&health->status_word, (LONG)(health->status_word | HEALTH_STATUS_POWER_LIMITED));
        // A cause already held is kept, and clearing below touches only the power-limit cause, so
        // other causes survive.
        if (health->cause.code == 0) {
            health->cause.code = HEALTH_CAUSE_POWER_LIMIT;
            health->cause.time_unix = kpav_unix_seconds();
            health->cause.power_mw = (ULONG)health->power.value;
            health->cause.throttle_point_mw = card->power_limit_mw;
        }
        return;
    }
    WriteNoFence((volatile LONG*)&health->status_word, (LONG)(health->status_word & ~HEALTH_STATUS_POWER_LIMITED));
    if (health->cause.code == HEALTH_CAUSE_POWER_LIMIT) {
        health->cause.code = 0;
    }
}

ULONG64 throttle_scaled(ULONG64 value) {
    // Maps 0..THERMAL_LEVEL_FULL onto 0..100000 (a quarter of full gives 25000); values above full
    // count as full.
    return min_u64(value, THERMAL_LEVEL_FULL) * 100000 / THERMAL_LEVEL_FULL;
}

void throttle_register_update(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    pipeline_device* card = channel->card;
    card_health* health = health_of(card);
    ULONG level = health->thermal.level;
    ULONG credit = (ULONG)health->credit;
    // Levels above full throttling (a temperature between full and the over-maximum threshold)
    // are full throttling for the card too.
    ULONG combined = (ULONG)min_u64(credit > level ? credit : level, THERMAL_LEVEL_FULL);
    // The register is written only when the combined level changes; its low 16 bits carry the
    // level, with THROTTLE_ENABLE set.
    if (combined != health->throttle_shadow) {
        ULONG value = (combined & 0xFFFF) | THROTTLE_ENABLE;
        if (card->csr != nullptr) {
            csr_write(card->csr, csr_throttle, value);
        }
        health->throttle_shadow = combined;
    }
    // The control interface reads the statistics unlocked: each is stored whole.
    throttle_statistics& s = health->stats;
    auto add = [](ULONG64& field, ULONG64 amount) { WriteNoFence64((volatile LONG64*)&field, (LONG64)(field + amount)); };
    auto set = [](ULONG64& field, ULONG64 value) { WriteNoFence64((volatile LONG64*)&field, (LONG64)value); };
    // Each 100 ms pass with a non-zero level adds one to its count and its scaled value to its
    // sum; sum divided by count is the mean while active.
    if (combined != 0) {
        add(s.combined_count, 1);
        add(s.combined_sum, throttle_scaled(combined));
    }
    if (level != 0) {
        add(s.thermal_count, 1);
        add(s.thermal_count_total, 1);
        set(s.thermal_last_unix, kpav_unix_seconds());
        add(s.thermal_sum, throttle_scaled(level));
    }
    if (credit != 0) {
        // Power-limit events count only while the card is capped.
        if (health->uncapped == 0) {
            InterlockedIncrement64((volatile LONG64*)&s.power_limit_events);
            set(s.power_limit_last_unix, kpav_unix_seconds());
        }
        add(s.power_count, 1);
        add(s.power_sum, throttle_scaled(credit));
    }
}

ULONG64 moving_average_add(moving_average* window, ULONG64 value) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A zero-size window stores nothing and returns the current average.
    if (window->size == 0) {
        return window->sum >> window->fraction_bits;
    }
    ULONG64 old = window->slots[window->next];
    window->slots[window->next] = value;
    window->next = (window->next + 1) % window->size;
    // The subtracted term is the same expression that was added when old entered, so rounding
    // never accumulates. Example: size 4, value 100000 into an empty window adds (100000 << 15) /
    // 4 and returns 25000.
    ULONG64 sum = window->sum + (value << window->fraction_bits) / window->size -
                  (old << window->fraction_bits) / window->size;
    WriteNoFence64((volatile LONG64*)&window->sum, (LONG64)sum);  // read unlocked by the control interface
    return sum >> window->fraction_bits;
}

void throttle_averages_update(nand_dev* channel) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    card_health* health = health_of(channel->card);
    ULONG level = health->thermal.level;
    ULONG credit = (ULONG)health->credit;
    // Fed once a second, each window averages the last MOVING_AVERAGE_SLOTS seconds.
    moving_average_add(&health->windows[0], throttle_scaled(credit > level ? credit : level));
    moving_average_add(&health->windows[1], throttle_scaled(level));
    moving_average_add(&health->windows[2], throttle_scaled(credit));
}

// ---- Fans, endurance, upsets

void fan_check(nand_dev* channel, ULONG64 now_us) {
    PAGED_CODE();
    card_health* health = health_of(channel->card);
    if (health->min_fan_rpm == 0) {
        return;
    }
    for (ULONG target = 0; target < ADC_TARGETS; target++) {
        ULONG rpm = 0;
        // Targets without a fan sample are skipped.
        if (!adc_sample(channel->card, ADC_SET_FANS, target, 0, &rpm)) {
            continue;
        }
        // The warning time is shared by all fans, so one warning covers every fan for twelve
        // hours.
        if (rpm < health->min_fan_rpm && now_us - health->fan_warning_us > fan_warning_interval_us) {
            kpav_print(KPAV_CLASS_WARNING, "%s: Fan %u RPM less than minimum threshold %u\n", name_of(channel),
                       (unsigned)rpm, (unsigned)health->min_fan_rpm);
            health->fan_warning_us = now_us;
        }
    }
}

UCHAR endurance_remaining_percent(ULONG64 written, ULONG64 rated) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // No rating, or a rating used up, leaves 0 percent.
    if (rated == 0 || rated <= written) {
        return 0;
    }
    // Very large counts are taken in megabytes so that written x 100 cannot wrap.
    if (written > 0xFFFFFFFFFFFFFFFFull / 100) {
        written /= 1000000;
        rated /= 1000000;
    }
    // Rounded to nearest: 1 TB written of 3 TB rated gives (100e12 + 1.5e12) / 3e12 = 33 used, 67
    // remaining.
    ULONG64 used = (written * 100 + rated / 2) / rated;
    return used >= 100 ? 0 : (UCHAR)(100 - used);
}

void endurance_report(nand_dev* channel) {
    PAGED_CODE();
    pipeline_device* card = channel->card;
    card_health* health = health_of(card);
    const pmp_address* own = pmp_own_address(card);
    // Called each second, so a missing address is logged and retried on the next second.
    if (own == nullptr || own->length == 0) {
        kpav_syslog(KPAV_LEVEL_ERROR, name_of(channel), 12311, "PBW poll failed to get address\n");
        return;
    }
    const UCHAR* root = adc_target_record(card, 0);
    if (root == nullptr) {
        return;
    }
    // The root target's flags are a little-endian 32-bit value.
    ULONG flags = (ULONG)root[SMP_TARGET_FLAGS] | (ULONG)root[SMP_TARGET_FLAGS + 1] << 8 |
                  (ULONG)root[SMP_TARGET_FLAGS + 2] << 16 | (ULONG)root[SMP_TARGET_FLAGS + 3] << 24;
    ULONG64 written = channel_media_bytes_written(channel);
    // A report is sent only when the root advertises endurance and the written count changed since
    // the last one sent.
    if ((flags & root_flag_endurance) == 0 || written == health->endurance_sent) {
        return;
    }
    // Ratings above what 64 bits of bytes hold count as the largest.
    ULONG64 rating_tb = card->mid != nullptr ? card->mid->rated_endurance_tb : 0;
    // 18446744 TB is the largest whole rating that still fits 64 bits of bytes.
    ULONG64 rated = rating_tb > 18446744ull ? 0xFFFFFFFFFFFFFFFFull : rating_tb * 1000000000000ull;
    // Payload: 8 bytes of written count (low byte first), the remaining percent, then the status
    // word's low byte.
    UCHAR data[10];
    for (ULONG i = 0; i < 8; i++) {
        data[i] = (UCHAR)(written >> (8 * i));
    }
    data[8] = endurance_remaining_percent(written, rated);
    data[9] = (UCHAR)health->status_word;
    // Sent to a one-byte address made from the first byte of the card's own address.
    pmp_address root_address{};
    root_address.length = 1;
    root_address.bytes[0] = own->bytes[0];
    pmp_write_data(card, &root_address, PMP_CMD_ENDURANCE, 0, data, sizeof data);
    health->endurance_sent = written;
}

void seu_text_feed(seu_text_parser* parser, const char* name, char c) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // A line ends at a carriage return, or when it holds 11 characters and another comes: that
    // character begins the next line.
    if (c != '\r' && parser->length < seu_line_max) {
        parser->line[parser->length++] = c;
        return;
    }
    parser->line[parser->length] = 0;
    const char* line = parser->line;
    bool pa = line[0] == 'P' && line[1] == 'A';
    bool la = line[0] == 'L' && line[1] == 'A';
    bool wd = line[0] == 'W' && line[1] == 'D';
    // Lines form a record: a "PA" line, then an "LA" line, then any line, printed with the third
    // only when it starts "WD". Out-of-order lines are dropped, e.g. an "LA" in state 0.
    if (pa && parser->state == 0) {
        RtlCopyMemory(parser->parts[0], line, sizeof parser->parts[0]);
        parser->state = 1;
    } else if (la && parser->state == 1) {
        RtlCopyMemory(parser->parts[1], line, sizeof parser->parts[1]);
        parser->state = 2;
    } else if (parser->state == 2) {
        if (wd) {
            kpav_print(KPAV_CLASS_WARNING, "%s: SEU Address: %s, %s, %s\n", name, parser->parts[0], parser->parts[1],
                       line);
        } else {
            kpav_print(KPAV_CLASS_WARNING, "%s: SEU Address: %s, %s\n", name, parser->parts[0], parser->parts[1]);
        }
        parser->state = 0;
    }
    parser->length = 0;
    // A carriage return is dropped; any other ending character starts the next line.
    if (c != '\r') {
        parser->line[parser->length++] = c;
    }
}

void seu_report(nand_dev* channel) {
    PAGED_CODE();
    card_health* health = health_of(channel->card);
    // The exchange zeroes each counter, so every upset is reported once.
    ULONG single = (ULONG)InterlockedExchange64(&channel->events.single_bit_upsets, 0);
    ULONG fatal = (ULONG)InterlockedExchange64(&channel->events.fatal_upsets, 0);
    ULONG multi = (ULONG)InterlockedExchange64(&channel->events.multi_bit_upsets, 0);
    if (single == 0 && fatal == 0 && multi == 0) {
        return;
    }
    volatile ULONG* csr = channel->card->csr;
    // Capability bit 19 says the card provides the address text.
    if (csr != nullptr && (csr_read(csr, csr_capability_b) & capability_seu_text) != 0) {
        seu_address_text(channel, health);
    }
    // Totals in order single, fatal, multi, matching the exchanges above.
    health->seu_totals[0] += single;
    health->seu_totals[1] += fatal;
    health->seu_totals[2] += multi;
    mel_log_counts_event(channel, kpav_unix_seconds(), single, fatal, multi);
}
