/*
 * Starts a controller and records every reason it must run in minimal mode as a bit in
 * card->minimal_mode_reasons, instead of failing start-up outright. controller_startup_checks runs
 * the steps in order: it checks the controller kind and the firmware type, then sets up the MID
 * and the management processor link, the sensor cache, the power budget, the firmware version
 * check, the adapter's saved-state record and the channel setup. A negative channel setup result
 * is turned into a reason bit. The other functions handle SNI pad calibration, lost-bus detection,
 * failing the channel once, the external power override option list and turning the reasons into
 * status flags.
 */
#include "driver/controller/startup.h"

#include "driver/controller/card.h"
#include "driver/card/csr_dump.h"
#include "driver/card/hw_reset.h"
#include "driver/controller/card_channel.h"
#include "driver/controller/card_services.h"
#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/smp_targets.h"
#include "driver/pipeline/channel_setup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/format.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/pci.h"
#include "driver/platform/thread.h"
#include "driver/platform/time.h"

pav_saved_state* pav_saved_state_find(ULONG64 key, bool create, bool* existed);

namespace {

constexpr ULONG csr_control = 0x1000;
constexpr ULONG csr_fwtype_answer = 0x10B0;
constexpr ULONG csr_fwtype_query = 0x10D0;
constexpr ULONG csr_kind = 0x1200;
constexpr ULONG csr_cap_a = 0x1204;
constexpr ULONG csr_fw_version = 0x1208;
constexpr ULONG csr_build = 0x120C;
// The uid is printed highest word first, starting at csr_vcs_uid + 16 and ending at csr_vcs_uid.
constexpr ULONG csr_vcs_uid = 0x1210;  // five words, the lowest first
constexpr ULONG csr_platform = 0x1224;
constexpr ULONG fw_minimum = 0x801C11;  // 8.7.17
constexpr ULONG fw_limit = 0x802800;    // 8.10.0

void announce(pipeline_device* card, const char* text) {
    kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12313, "MINIMAL MODE DRIVER: %s.\n", text);
}

void announce_number(pipeline_device* card, const char* text, int number) {
    kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12312, "MINIMAL MODE DRIVER: %s (%d).\n", text, number);
}

ULONG major_of(ULONG v) {
    // A version word packs three 10-bit fields: major in bits 20 to 29, minor in bits 10 to 19 and
    // micro in bits 0 to 9.
    return v >> 20 & 0x3FF;
}
ULONG minor_of(ULONG v) {
    return v >> 10 & 0x3FF;
}
ULONG micro_of(ULONG v) {
    return v & 0x3FF;
}

// The management processor, its sensor cache and the manufacturing data behind them.
void management_processor(pipeline_device* card) {
    bool link = false;
    bool sensors = false;
    // Bit 28 of csr_cap_a gates the PMP link. smp_record_targets runs whenever the link is up,
    // even if the sensor cache could not be set up.
    if ((csr_read(card->csr, csr_cap_a) & 1u << 28) != 0 && pmp_link_start(card) == 0) {
        link = true;
        card->smp_link_open = TRUE;
        if (adc_cache_init(card) == 0) {
            sensors = true;
            card->sensor_cache_ready = TRUE;
        }
        smp_record_targets(card);
    }
    // The MID is loaded only when both the link and the sensor cache came up. If the link is up
    // but the cache failed, the card still takes the SMP reason below.
    if (link && sensors) {
        if (load_mid(card) != 0) {
            announce(card, "MID data unavailable");
            card->minimal_mode_reasons |= PAV_MINIMAL | PAV_MINIMAL_MID_UNAVAILABLE;
        }
        // These reason bits may already be in minimal_mode_reasons when this runs; at most one of
        // the two messages is announced, and the too-old one wins.
        if ((card->minimal_mode_reasons & PAV_MINIMAL_DRIVER_TOO_OLD) != 0) {
            announce(card, "Driver does not support this version of firmware");
        } else if ((card->minimal_mode_reasons & (PAV_MINIMAL_MID_INVALID | PAV_MINIMAL_UNSUPPORTED_NAND)) != 0) {
            announce(card, "Invalid manufacturing configuration data, contact customer support");
        }
        return;
    }
    announce(card, "Unable to communicate with SMP");
    card->minimal_mode_reasons |= PAV_MINIMAL | PAV_MINIMAL_SMP;
}

// A channel initialisation result as a minimal-mode reason; the result is then 0.
int map_channel_result(pipeline_device* card, int rc) {
    // Non-negative results pass through unchanged. A known negative result, such as -1024, adds
    // its reason (here PAV_MINIMAL_UNSUPPORTED_NAND) and its message. Any other negative result
    // adds PAV_MINIMAL_CHANNEL with its number logged. Every negative result becomes 0, so
    // start-up goes on in minimal mode.
    if (rc >= 0) {
        return rc;
    }
    struct mapping {
        int result;
        ULONG reason;
        const char* text;
    };
    static const mapping table[] = {
        {-4, PAV_MINIMAL_DUAL_PLANE, "Dual plane mode failed"},
        {-1024, PAV_MINIMAL_UNSUPPORTED_NAND, "Unsupported NAND"},
        {-4096, PAV_MINIMAL_SMP, "Hardware failure"},
        {-32768, PAV_MINIMAL_NCE_OUT_OF_DATE, "NCE Microcode out of date"},
        {-65536, PAV_MINIMAL_CALIBRATION, "Missing calibration"},
        {-262144, PAV_MINIMAL_NCE_CORRUPT, "NCE microcode corrupted"},
        {-524288, PAV_MINIMAL_ECC1_CORRUPT, "ECC1 microcode corrupted"},
    };
    for (const mapping& m : table) {
        if (m.result == rc) {
            announce(card, m.text);
            card->minimal_mode_reasons |= PAV_MINIMAL | m.reason;
            return 0;
        }
    }
    announce_number(card, "General channel initialization failure", rc);
    card->minimal_mode_reasons |= PAV_MINIMAL | PAV_MINIMAL_CHANNEL;
    return 0;
}

// The adapter's saved-state record: the first controller of an adapter is its power-monitor
// master.
void adapter_saved_state(pipeline_device* card) {
    // Only the controller that creates the record stays master; one that finds it already
    // existing, or gets no record, is not.
    card->power_master = TRUE;
    bool existed = false;
    pav_saved_state* record = pav_saved_state_find(card->card_key, true, &existed);
    if (existed || record == nullptr) {
        card->power_master = FALSE;
    }
    card->saved_record = record;
    // The tail pointer is the sixth ULONG of the record; adapter_state_attach later points
    // saved_state at its second ULONG.
    card->saved_state_tail = record != nullptr ? &((ULONG*)record)[5] : nullptr;
}

void adapter_state_attach(pipeline_device* card) {
    pav_saved_state* record = card->saved_record;
    // saved_state is published before 1 is written through it; with no record it becomes NULL and
    // nothing is written.
    WritePointerNoFence((PVOID volatile*)&card->saved_state, record != nullptr ? &((ULONG*)record)[1] : nullptr);
    card->last_start_us = kpav_get_usecs();
    if (card->saved_state != nullptr) {
        WriteNoFence((volatile LONG*)card->saved_state, 1);  // the health thread reads it
    }
}

}  // namespace

// Once: the thread that moves the state to failed reports it (several may find the card failing).
void card_fail_channel(pipeline_device* card, bool dump, ULONG reason) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The exchange both sets the failed state and returns the old one, so only the first caller
    // goes on; every later caller, even with another reason, returns here without adding it.
    if (InterlockedExchange((LONG volatile*)&card->channel_state, 4) == 4) {
        return;
    }
    InterlockedOr((LONG volatile*)&card->fail_reason, (LONG)reason);
    if (card->nand != nullptr) {
        fail_card_channel(card, dump, reason);  // the channel takes the dump and says why
        return;
    }
    if (dump) {
        csr_dump_request(card, 1, "Failing channel.", 1);
    }
    kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, KPAV_NO_MESSAGE_ID, "Failing channel (%u).\n", reason);
}

namespace {

constexpr ULONG csr_sni_rate = 0x126C;
constexpr ULONG csr_sni_control = 0x1480;
constexpr ULONG csr_sni_pads = 0x1484;
constexpr ULONG cap_b_sni = 1u << 5;
constexpr int calibration_missing = -65536;
constexpr ULONG sni_clear = 7;
constexpr ULONG sni_value_max = 7;

}  // namespace

int sni_apply_calibration(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    pipeline_device* card = channel->card;
    const card_mid* mid = card->mid;
    ULONG rate = mid != nullptr ? mid->sni_rate_hz : 0;
    ULONG firmware = csr_read(card->csr, csr_sni_rate);
    // Without a MID the rate is 0, so this passes only if the firmware also reports 0; the MID
    // check below then rejects it.
    if (rate != firmware) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Card calibrated with %uHz samples but firmware uses %uHz.\n",
                   card->display_name, rate, firmware);
        return -KPAV_EINVAL;
    }
    // The values are one byte per pad: fewer than the pads is calibration missing, not a read past
    // what the card gave.
    ULONG pads = channel->nandc.total_pads;
    if (mid == nullptr || mid->sni_calibration_count < pads || pads > MID_SNI_MAX) {
        return -KPAV_EINVAL;
    }
    // Writing sni_clear and then 0 clears the control register before the pads are loaded.
    csr_write(card->csr, csr_sni_control, sni_clear);
    csr_write(card->csr, csr_sni_control, 0);
    for (ULONG pad = 0; pad < pads; pad++) {
        ULONG value = mid->sni_calibration[pad];
        // A value above 7 stops the loop with -KPAV_EIO, leaving the earlier pads already written.
        if (value > sni_value_max) {
            return -KPAV_EIO;
        }
        // Each pad has its own register 4 bytes apart, with the value at bit 16: pad 2 with value
        // 5 writes 0x50000 at 0x148C.
        csr_write(card->csr, csr_sni_pads + 4 * pad, value << 16);
    }
    return 0;
}

int sni_calibration_check(nand_dev* channel) {
    KPAV_IRQL_BELOW(DISPATCH_LEVEL);
    if ((channel->nandc.cap_b & cap_b_sni) == 0) {
        return 0;
    }
    // Any failure, whether a rate mismatch, short data or a bad value, gives calibration_missing,
    // the result map_channel_result maps to PAV_MINIMAL_CALIBRATION.
    if (sni_apply_calibration(channel) != 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Required calibration data missing. Please contact customer support.\n",
                   channel->card->display_name);
        return calibration_missing;
    }
    return 0;
}

int check_controller_kind(pipeline_device* card) {
    PAGED_CODE();
    ULONG word = csr_read(card->csr, csr_kind);
    // An all-ones read means the bus is gone: the channel is failed with a dump and the card is
    // marked off the bus.
    if (word == 0xFFFFFFFF) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Startup detected lost bus enumeration.\n", card->display_name);
        card->bus_present = FALSE;
        card_fail_channel(card, true, PAV_FAIL_LOST_BUS);
        return -KPAV_EINVAL;
    }
    card->bus_present = TRUE;
    ULONG kind = word & 0x7F;
    const char* family = nullptr;
    // Only kinds 5 and 7 return 0 with their generation set. Other known kinds get their
    // generation and a family name for the message. Unknown kinds print the whole word. Every
    // unsupported kind adds PAV_MINIMAL and returns -KPAV_EINVAL.
    switch (kind) {
        case 2: card->generation = 1; family = "Kelvo"; break;
        case 3: card->generation = 2; family = "Moxra"; break;
        case 4: card->generation = 5; family = "Dreel"; break;
        case 5: card->generation = 4; return 0;
        case 6: card->generation = 6; family = "Fenwa"; break;
        case 7: card->generation = 3; return 0;
        default: break;
    }
    if (family != nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: %s hardware not supported by this driver.\n", card->display_name, family);
    } else {
        kpav_print(KPAV_CLASS_NORMAL, "%s: U 0x%08x hardware not supported by this driver.\n", card->display_name,
                   word);
    }
    if (kind != 0) {
        announce_number(card, "Controller hardware not supported by this driver", (int)kind);
    } else {
        announce(card, "Controller hardware not supported by this driver");
    }
    card->minimal_mode_reasons |= PAV_MINIMAL;
    return -KPAV_EINVAL;
}

int query_firmware_type(pipeline_device* card, ULONG* answer) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (answer == nullptr) {
        return -KPAV_ENODEV;
    }
    csr_write(card->csr, csr_fwtype_query, 0x116);
    // Bit 9 of the query register signals the answer is ready. The poll tries up to one million
    // times with a 1 µs stall each, so it gives up after roughly a second, plus the register
    // reads, with -KPAV_EBUSY.
    for (ULONG poll = 0; poll < 1000000; poll++) {
        if ((csr_read(card->csr, csr_fwtype_query) & 0x200) != 0) {
            *answer = csr_read(card->csr, csr_fwtype_answer);
            return 0;
        }
        KeStallExecutionProcessor(1);
    }
    return -KPAV_EBUSY;
}

void print_firmware_archive_info(pipeline_device* card, csr_dump_printer* printer) {
    KPAV_IRQL_AT_MOST(HIGH_LEVEL);
    const char* name = pav_card_channel_name(card);  // at start-up the card has no name yet
    auto reg = [card](ULONG offset) { return csr_read(card->csr, offset); };
    ULONG v = reg(csr_fw_version);
    ULONG b = reg(csr_build);
    ULONG platform = reg(csr_platform);
    const firmware_archive_record& archive = card->fw_archive;
    if (archive.valid) {
        csr_dump_printf(printer, "pavinf %s: Firmware Archive Information:\n", name);
        if (archive.name[0] != 0) {
            csr_dump_printf(printer, "pavinf %s:   * Name        = %.63s\n", name, archive.name);
        }
        if (archive.description[0] != 0) {
            csr_dump_printf(printer, "pavinf %s:   * Description = %.63s\n", name, archive.description);
        }
        csr_dump_printf(printer, "pavinf %s:   * Version     = %u.%u.%u.%u\n", name, archive.version[0],
                        archive.version[1], archive.version[2], archive.version[3]);
        csr_dump_printf(printer, "pavinf %s:   * Date        = %02d/%02d/%04d  Rev %d\n", name, (int)archive.date[1],
                        (int)archive.date[0], (int)archive.date[2], (int)archive.revision);
    }
    csr_dump_printf(printer, "pavinf %s: Firmware version %d.%d.%d %u (0x%x 0x%x)\n", name, (int)major_of(v),
                    (int)minor_of(v), (int)micro_of(v), b & 0x3FFFFFFF, v, b);
    csr_dump_printf(printer, "pavinf %s: Platform version %d %s\n", name, (int)platform, "");
    // Bits 31 and 30 of the build word are the two poison flags shown below, so any value above
    // 0x3FFFFFFF has at least one of them set; the low 30 bits are the VCS version.
    if (b > 0x3FFFFFFF) {
        csr_dump_printf(printer, "pavinf %s: Firmware POISONED\n", name);
        if ((b & 1u << 31) != 0) {
            csr_dump_printf(printer, "pavinf %s:     * Repository out of sync\n", name);
        }
        if ((b & 1u << 30) != 0) {
            csr_dump_printf(printer, "pavinf %s:     * Uncommitted source changes\n", name);
        }
    }
    csr_dump_printf(printer, "pavinf %s: Firmware VCS version %d [0x%x]\n", name, (int)(b & 0x3FFFFFFF), b);
    csr_dump_printf(printer, "pavinf %s: Firmware VCS uid 0x%08x%08x%08x%08x%08x\n", name, reg(csr_vcs_uid + 16),
                    reg(csr_vcs_uid + 12), reg(csr_vcs_uid + 8), reg(csr_vcs_uid + 4), reg(csr_vcs_uid));
}

int check_firmware_version(pipeline_device* card) {
    PAGED_CODE();
    ULONG build = csr_read(card->csr, csr_build);
    // A poisoned build is rejected before any version field is stored.
    if (build > 0x3FFFFFFF) {
        kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12292,
                    "ERROR: The PAV firmware is a poisoned version - Internal use only! ver = 0x%08X.\n", build);
        return -1;
    }
    ULONG v = csr_read(card->csr, csr_fw_version);
    // The fields are stored even when the range checks below reject the version.
    card->fw_version = v;
    card->fw_major = major_of(v);
    card->fw_minor = minor_of(v);
    card->fw_micro = micro_of(v);
    card->fw_version_read = TRUE;
    print_firmware_archive_info(card, nullptr);
    // Versions are compared as whole words, which orders them by major, then minor, then micro;
    // accepted versions lie from fw_minimum up to but not including fw_limit.
    if (v < fw_minimum) {
        kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12293,
                    "Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n",
                    (int)major_of(fw_minimum), (int)minor_of(fw_minimum), (int)micro_of(fw_minimum), (int)major_of(v),
                    (int)minor_of(v), (int)micro_of(v));
        return -1;
    }
    if (v >= fw_limit) {
        kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12294,
                    "Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n",
                    (int)major_of(v), (int)minor_of(v), (int)micro_of(v), (int)major_of(fw_limit),
                    (int)minor_of(fw_limit), (int)micro_of(fw_limit));
        return -1;
    }
    return 0;
}

// The worker and the sensor refresh check at once: the one that clears the flag reports it.
void check_lost_bus(pipeline_device* card) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // The 8-bit exchange turns bus_present from TRUE to FALSE, so if several threads see the
    // all-ones build word, only the one that clears it logs and fails the channel.
    if (card_on_bus(card) && csr_read(card->csr, csr_build) == 0xFFFFFFFF &&
        InterlockedExchange8((char volatile*)&card->bus_present, FALSE) != FALSE) {
        kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12319, "Detected lost bus enumeration.\n");
        card_fail_channel(card, true, PAV_FAIL_LOST_BUS);
    }
}

const char* option_list_lookup(const char* text, const char** value) {
    *value = nullptr;
    size_t length = 0;
    // A NULL or empty text matches nothing. So does an empty option list.
    while (text != nullptr && text[length] != 0) {
        length++;
    }
    if (length == 0 || external_power_override[0] == 0) {
        return nullptr;
    }
    // The list is name or name:value items separated by commas. With the list A1:30000,B2, looking
    // up B2 returns that item with *value NULL, and looking up A1 gives *value pointing at
    // 30000,B2. The value is not ended at the comma, so callers must stop there themselves. A name
    // matches only when its length is exactly the text's length.
    for (const char* item = external_power_override; *item != 0;) {
        size_t end = 0;
        while (item[end] != 0 && item[end] != ',') {
            end++;
        }
        size_t name = 0;
        while (name < end && item[name] != ':') {
            name++;
        }
        if (name == length && RtlCompareMemory(item, text, length) == length) {
            *value = name < end ? item + name + 1 : nullptr;
            return item;
        }
        item += end;
        if (*item == ',') {
            item++;
        }
    }
    return nullptr;
}

namespace {

void power_override_lookup(pipeline_device* card) {
    const char* value = nullptr;
    if (option_list_lookup(card->adapter_serial, &value) == nullptr) {
        return;
    }
    if (value == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Adapter External Power Override for %s: invalid - no value specified\n",
                   card->display_name, card->adapter_serial);
        card->power_override = FALSE;
        return;
    }
    const char* end = nullptr;
    // The value runs up to the next comma, so the parse must end at a comma or at the end of the
    // list. shown keeps at most 31 characters of it for the message.
    ULONG mw = (ULONG)kpav_strtoul(value, &end, 10);
    char shown[32];
    size_t n = 0;
    while (value[n] != 0 && value[n] != ',' && n + 1 < sizeof shown) {
        shown[n] = value[n];
        n++;
    }
    shown[n] = 0;
    if (mw == 0 || end == value || (*end != 0 && *end != ',')) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Adapter External Power Override for %s: invalid - value = '%s'\n",
                   card->display_name, card->adapter_serial, shown);
        card->power_override = FALSE;
        return;
    }
    // Values below 100 are taken as watts: 30 becomes 30000.
    if (mw < 100) {
        kpav_print(KPAV_CLASS_NORMAL,
                   "%s: PCIe Adapter External Power Override %u needs to be specified in mWatts - converting to "
                   "%umWatts\n",
                   card->display_name, mw, mw * 1000);
        mw *= 1000;
    }
    card->power_limit_mw = (LONG)mw;
    card->power_override = TRUE;
    kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Adapter External Power Override for %s: %dmwatts\n", card->display_name,
               card->adapter_serial, (int)mw);
}

}  // namespace

void power_budget_init(pipeline_device* card) {
    PAGED_CODE();
    // A product minimum of 0 becomes 13000, and a non-zero maximum throttle point below the
    // minimum is raised to it.
    if (card->product_min_power_mw == 0) {
        card->product_min_power_mw = 13000;
    }
    if (card->product_max_throttle_mw != 0 && card->product_max_throttle_mw < card->product_min_power_mw) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Product maximum throttle point below static limit.  Resetting throttle point.\n",
                   card->display_name);
        card->product_max_throttle_mw = card->product_min_power_mw;
    }
    card->external_power_required = FALSE;
    // Throttling applies when the sensor cache knows a power-throttling target.
    const pmp_address* monitor = adc_power_monitor(card);
    card->throttling_applicable = monitor != nullptr && monitor->length >= 1 && monitor->length <= PMP_ADDRESS_MAX;
    pcie_summary caps{};
    ULONG slot_mw = 0;
    if (card->pdev != nullptr && pcie_read_caps(card->pdev, &caps) == 0) {
        slot_mw = caps.slot_power_mw;
    }
    if (slot_mw == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Slot reported power limit: Unknown\n", card->display_name);
    } else {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Slot reported power limit: %umWatts\n", card->display_name, slot_mw);
        if (slot_mw < card->product_min_power_mw) {
            kpav_print(KPAV_CLASS_NORMAL,
                       "%s: Warning! PCIe Slot reported power %umWatts is less than product minimum power %umWatts\n",
                       card->display_name, slot_mw, card->product_min_power_mw);
        }
    }
    if (global_slot_power_limit_mw > 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Global Slot power limit override: %umWatts\n", card->display_name,
                   (ULONG)global_slot_power_limit_mw);
    }
    power_override_lookup(card);
    // The limit comes from the override if one was set. Otherwise it comes from the global limit,
    // then the slot's reported limit, and finally 25000. It is then clamped between the product
    // minimum and any non-zero maximum throttle point.
    if (card->power_limit_mw <= 0) {
        card->power_limit_mw = global_slot_power_limit_mw > 0 ? global_slot_power_limit_mw
                               : slot_mw != 0                 ? (LONG)slot_mw
                                                              : 25000;
    }
    if ((ULONG)card->power_limit_mw < card->product_min_power_mw) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Adapter power limit %umWatts less than product minimum power %umWatts!\n",
                   card->display_name, (ULONG)card->power_limit_mw, card->product_min_power_mw);
        card->power_limit_mw = (LONG)card->product_min_power_mw;
    } else if (card->product_max_throttle_mw != 0 && (ULONG)card->power_limit_mw > card->product_max_throttle_mw) {
        kpav_print(KPAV_CLASS_NORMAL,
                   "%s: PCIe Adapter power limit %umWatts greater than product maximum throttle power %umWatts\n",
                   card->display_name, (ULONG)card->power_limit_mw, card->product_max_throttle_mw);
        card->power_limit_mw = (LONG)card->product_max_throttle_mw;
    }
    kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Adapter power limit: %umWatts\n", card->display_name,
               (ULONG)card->power_limit_mw);
    // The throttle point is 250 below the clamped limit: a slot reporting 25000 with the minimum
    // at 13000 and no maximum gives a limit of 25000 and a throttle point of 24750.
    card->power_limit_mw -= 250;
    kpav_print(KPAV_CLASS_NORMAL, "%s: PCIe Adapter power Throttle point: %umWatts\n", card->display_name,
               (ULONG)card->power_limit_mw);
    card->external_power_required = FALSE;
    card->throttling_on = FALSE;
    if (card->throttling_applicable) {
        if (card->power_limit_mw <= 0 && (card->power_override || card->external_power_required)) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Adapter: external power override enabled\n", card->display_name);
        } else {
            card->throttling_on = TRUE;
        }
    }
}

bool check_worn_ranges(pipeline_device* card, const worn_range* ranges, ULONG count, USHORT reduced_base,
                       USHORT reduced_count) {
    if (count == 0) {
        return false;
    }
    bool found = false;
    // A base of 0 with a count of 0xFFFF means no reduced range was chosen, which counts as
    // inconsistent whenever worn ranges exist.
    if (reduced_base == 0 && reduced_count == 0xFFFF) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: NAND modules have worn ranges, but no reduced range selected.\n",
                   card->display_name);
        found = true;
    } else {
        ULONG base = reduced_base;
        ULONG end = base + reduced_count;
        for (ULONG i = 0; i < count; i++) {
            ULONG start = ranges[i].start;
            ULONG stop = start + ranges[i].count;
            // A worn range with start 100 and count 50 ends at 150. A reduced range with base 140
            // and count 20 ends at 160. Since 140 < 150 and 160 >= 100, the two overlap. A reduced
            // range whose end equals a worn start also counts, while one whose base equals a worn
            // stop does not.
            if (!(base >= stop || end < start)) {
                kpav_print(KPAV_CLASS_NORMAL, "%s: Worn range of %u-%u overlaps card's reduced range of %u-%u\n",
                           card->display_name, start, stop, base, end);
                found = true;
            }
        }
    }
    if (found) {
        kpav_syslog(KPAV_LEVEL_ERROR, card->display_name, 12315, "Worn ranges inconsistent.\n");
    }
    return found;
}

ULONG translate_status_flags(const pipeline_device* card, int start_result, BOOLEAN* minimal) {
    ULONG reasons = card->minimal_mode_reasons;
    *minimal = (reasons & PAV_MINIMAL) != 0 || start_result == -KPAV_ENOMEM;
    // Reason bits 1 to 4, 6 and 7 move down one place, bit 5 is dropped, and bits 8 to 19 are
    // copied as they are: reasons 0x42 give flags 0x21. An out-of-memory start adds 0x80 and makes
    // the card minimal.
    ULONG flags = 0;
    if ((reasons & 0x2) != 0) flags |= 0x1;
    if ((reasons & 0x4) != 0) flags |= 0x2;
    if ((reasons & 0x8) != 0) flags |= 0x4;
    if ((reasons & 0x10) != 0) flags |= 0x8;
    if ((reasons & 0x40) != 0) flags |= 0x20;
    if ((reasons & 0x80) != 0) flags |= 0x40;
    flags |= reasons & 0xFFF00;
    if (start_result == -KPAV_ENOMEM) {
        flags |= 0x80;
    }
    return flags;
}

int controller_startup_checks(pipeline_device* card) {
    PAGED_CODE();
    kpav_print(KPAV_CLASS_NORMAL, "%s: Starting controller\n", card->display_name);
    WriteNoFence((LONG volatile*)&card->channel_state, 1);
    // A build word of 0 stops start-up before any other check.
    if (csr_read(card->csr, csr_build) == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Controller not fully configured.\n", card->display_name);
        return -KPAV_EINVAL;
    }
    int rc = check_controller_kind(card);
    if (rc != 0) {
        return rc;
    }
    rc = mid_create(card);
    if (rc != 0) {
        return rc;
    }
    read_factory_record(card);
    card->reserve[0] = 300;
    card->reserve[1] = (ULONG)capacity_warning_threshold;
    card->reserve[2] = 100;
    card->reserve[3] = 200;
    card->count_512 = 512;
    card->csr_copies[0] = csr_read(card->csr, csr_build);
    card->csr_copies[1] = csr_read(card->csr, 0x122C);
    card->csr_copies[2] = csr_read(card->csr, 0x1234);
    card->csr_copies[3] = csr_read(card->csr, 0x1230);

    ULONG answer = 0;
    // The firmware type is queried only on generation 3. An answer with both low bits set adds the
    // fallback reason, and a query that times out adds nothing.
    if (card->generation == 3 && query_firmware_type(card, &answer) == 0 && (answer & 3) == 3) {
        announce(card, "Running on FALLBACK firmware");
        card->minimal_mode_reasons |= PAV_MINIMAL | PAV_MINIMAL_FALLBACK;
    }
    management_processor(card);

    // On failure this undoes, in reverse, what the earlier steps made: the sensor cache, the PMP
    // link and the MID.
    card->per_cpu = (ULONG64*)kpav_zalloc(sizeof(ULONG64) * kpav_max_cpus(), KPAV_TAG_MAL);
    if (card->per_cpu == nullptr) {
        adc_cache_free(card);
        pmp_link_release(card);
        mid_free(card);
        return -KPAV_ENOMEM;
    }
    const card_mid* mid = card->mid;
    check_worn_ranges(card, mid->worn, mid->worn_count, mid->reduced_base, mid->reduced_count);
    card->preallocate_listed = card_in_preallocate_list(card->adapter_serial) != nullptr ? 1 : 0;
    card->preallocate_mb_value = (ULONG)preallocate_mb;
    card->expected_io_size_value = (ULONG)expected_io_size;

    // The key falls back to the board key. If that is also 0, the key is built from the PCI
    // location with the top bit set: domain 0, bus 3, device 0, function 1 gives
    // 0x8000000000000301. adapter_serial then holds that key in decimal.
    if (card->card_key == 0) {
        card->card_key = card->board_key;
        if (card->card_key == 0) {
            // Without any serial number every such card would share one saved-state record:
            // such a card is known by its PCI location instead.
            card->card_key = 0x8000000000000000ull | (ULONG64)card->pci_domain << 16 | (ULONG64)card->pci_bus << 8 |
                             (ULONG64)card->pci_device << 3 | card->pci_function;
        }
        kpav_snprintf(card->adapter_serial, sizeof card->adapter_serial, "%llu", card->card_key);
    }
    power_budget_init(card);
    card->thermal_monitoring = TRUE;
    if (check_firmware_version(card) != 0) {
        announce(card, "Firmware is incompatible");
        card->minimal_mode_reasons |= PAV_MINIMAL | PAV_MINIMAL_FIRMWARE;
    }
    if (force_minimal_mode != 0) {
        announce(card, "Forced by module parameter");
        card->minimal_mode_reasons |= PAV_MINIMAL | PAV_MINIMAL_FORCED;
    }
    adapter_saved_state(card);
    rc = card_channel_setup(card, &controller_channel_ops, &card_channel_controller_parts);
    // map_channel_result turns any failure into a reason bit, so from here rc is never negative.
    rc = map_channel_result(card, rc);
    // A minimal card gets bit 29 of the control register written and then cleared; this happens
    // only after the channel setup result has been mapped, so its reasons count too.
    if ((card->minimal_mode_reasons & PAV_MINIMAL) != 0) {
        csr_write(card->csr, csr_control, 0x20000000);
        csr_write(card->csr, csr_control, 0);
    }
    adapter_state_attach(card);
    card->minimal = (card->minimal_mode_reasons & PAV_MINIMAL) != 0;
    return rc;
}
