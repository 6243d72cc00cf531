/*
 * Turns the card's activity counters into three one-byte indicator settings and writes them over
 * the PMP link. activity_byte_level and activity_erase_level map a count to a level from 0 to 246.
 * activity_indicators_update applies them to how much each counter changed since its previous
 * call, then picks the settings from the card's saved-state word and attention state. It writes
 * the settings only when they differ from the last set that was fully sent.
 */
#include "driver/controller/activity_indicators.h"

#include "driver/card/pipeline_device.h"
#include "driver/controller/pmp_internal.h"
#include "driver/controller/startup.h"
#include "driver/platform/kassert.h"

ULONG activity_byte_level(ULONG bytes) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    // There are two linear pieces: 0 to 300,000,000 bytes spans levels 0 to 235, and the next
    // 300,000,000 span 235 to 246. For example, 150,000,000 gives 117 and 450,000,000 gives 240.
    if (bytes > 600000000) {
        return 246;
    }
    if (bytes <= 300000000) {
        // The 64-bit product is needed because 300,000,000 * 235 does not fit in 32 bits.
        return (ULONG)((ULONG64)bytes * 235 / 300000000);
    }
    return 235 + (ULONG)((ULONG64)(bytes - 300000000) * 11 / 300000000);
}

ULONG activity_erase_level(ULONG erases) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    if (erases > 500) {
        return 246;
    }
    // This has the same shape over 300 and then 200 erases: 150 gives 117, and 400 gives 235 +
    // 1100/200 = 240.
    if (erases <= 300) {
        return erases * 235 / 300;
    }
    return 235 + (erases - 300) * 11 / 200;
}

void activity_indicators_update(pipeline_device* card, const pav_activity* now) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    pmp_client* pmp = card->pmp;
    if (pmp == nullptr) {
        return;
    }
    // These are unsigned differences from the counters saved on the previous call, so a counter
    // that wraps still gives the right delta.
    ULONG written = now->bytes_written - pmp->activity[0];
    ULONG read = now->bytes_read - pmp->activity[1];
    ULONG erased = now->erases - pmp->activity[2];
    ULONG a = activity_byte_level(written);
    ULONG erase_level = activity_erase_level(erased);
    if (erase_level > a) {
        a = erase_level;
    }
    ULONG b = activity_byte_level(read);
    bool attention = card_channel_state(card) == 4 || (card->minimal_mode_reasons & PAV_MINIMAL) != 0 ||
                     now->channel_attention;
    volatile ULONG* saved_state = (volatile ULONG*)ReadPointerNoFence((PVOID const volatile*)&card->saved_state);
    ULONG mode = saved_state != nullptr ? (ULONG)ReadNoFence((volatile LONG*)saved_state) : 0;
    UCHAR settings[3];
    // Attention, a missing record or a released word (0) gives {1,0,0}, and a beacon word (2)
    // gives {1,1,1}. Otherwise a write level of 0 gives 0 and a read level of 0 gives 1; a level
    // under 128 gives 2, else 3.
    if (saved_state == nullptr || mode == 0 || attention) {
        settings[0] = 1, settings[1] = 0, settings[2] = 0;
    } else if (mode == 2) {
        settings[0] = 1, settings[1] = 1, settings[2] = 1;
    } else {
        settings[0] = 0;
        settings[1] = (UCHAR)(a == 0 ? 0 : a < 128 ? 2 : 3);
        settings[2] = (UCHAR)(b == 0 ? 1 : b < 128 ? 2 : 3);
    }
    // RtlCompareMemory returns how many bytes match, so anything but 3 means a setting changed.
    if (!pmp->indicators_sent || RtlCompareMemory(settings, pmp->indicators, 3) != 3) {
        const pmp_address_record* r = &pmp->targets[SMP_RECORD_INDICATORS];
        pmp_address target{};
        target.length = r->length;
        RtlCopyMemory(target.bytes, r->path, sizeof target.bytes);
        static const ULONG indicator[3] = {1, 2, 4};
        ULONG sent = 0;
        for (ULONG i = 0; i < 3; i++) {
            sent += pmp_write_data(card, &target, PMP_CMD_INDICATOR, indicator[i], &settings[i], 1);
        }
        // The settings are remembered only when the three write results add up to 3; otherwise the
        // next call sends them again.
        if (sent == 3) {
            RtlCopyMemory(pmp->indicators, settings, 3);
            pmp->indicators_sent = TRUE;
        }
    }
    // The baseline moves on every call, whether or not anything was sent.
    pmp->activity[0] = now->bytes_written;
    pmp->activity[1] = now->bytes_read;
    pmp->activity[2] = now->erases;
}
