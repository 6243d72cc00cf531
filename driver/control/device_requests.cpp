/*
 * Serves the card's device-level control requests: register access, throttle, power and
 * environment readings, alert set-points, the sensor cache, NAND identity and timing, geometry,
 * PMP side-band traffic, firmware versions, the firmware-family walk, status dumps and erase-block
 * queries. Each handler gets the card and the caller's locked record and reads or writes fixed
 * byte offsets in it. in_out (stack) and pooled (pool) copy a record in, hand it to a lambda, and
 * copy it back only when the lambda answers 0. Answers are 0 or negated error codes.
 * firmware_family_step keeps its walk position in a cursor that the caller hands back on each
 * call.
 */
#include "driver/control/device_requests.h"

#include <cstring>

#include "driver/card/csr_dump.h"
#include "driver/card/hw_reset.h"
#include "driver/control/register_dump.h"
#include "driver/controller/card_memory.h"
#include "driver/controller/environment.h"
#include "driver/controller/firmware_family.h"
#include "driver/controller/health.h"
#include "driver/controller/mid.h"
#include "driver/controller/pmp_client.h"
#include "driver/controller/sensor_cache.h"
#include "driver/controller/smp_targets.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/builders.h"
#include "driver/pipeline/direct_cmds.h"
#include "driver/pipeline/ebinfo.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/pipeline/nand_parts.h"
#include "driver/pipeline/nand_timing.h"
#include "driver/pipeline/pipeline.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/memory.h"
#include "driver/platform/params.h"
#include "driver/platform/pci_dev.h"

namespace {

// Controller registers these requests use.
constexpr ULONG REG_THROTTLE_LEVEL = 0x1010;
constexpr ULONG REG_FIRMWARE_STATUS = 0x1200;
constexpr ULONG REG_VERSION_A = 0x1208;
constexpr ULONG REG_VERSION_B = 0x120C;
constexpr ULONG REG_OPTIONS = 0x1238;
constexpr ULONG REG_FW_VERSION = 0x1258;
constexpr ULONG REG_VERSION_SOURCE = 0x125C;
constexpr ULONG REG_FW_BUILD = 0x1268;
constexpr ULONG REG_TEMPERATURE_SETPOINT = 0x1300;
constexpr ULONG REG_ENV_1314 = 0x1314;
constexpr ULONG REG_ENV_1318 = 0x1318;
constexpr ULONG REG_ENV_131C = 0x131C;
constexpr ULONG REG_ENV_1324 = 0x1324;
constexpr ULONG REG_ENV_1328 = 0x1328;
constexpr ULONG REG_TIMEOUT_CONTROL = 0x2004;
constexpr ULONG REG_TIMEOUT_VALUE = 0x2008;
constexpr ULONG REG_BANK_TIMING = 0x2480;
constexpr ULONG REG_T_READ = 0x2580;
constexpr ULONG REG_T_PROG = 0x2584;
constexpr ULONG REG_T_ERASE = 0x2588;
constexpr ULONG REG_T_STAT = 0x2590;
constexpr ULONG REG_TIMING_CLEAR = 0x2628;
constexpr ULONG REG_TIMING_MODE = 0x262C;

constexpr ULONG FW_VERSION_NONE = 0xCAFECAFE;
constexpr ULONG CSR_WINDOW_OFFSET = 0x8000;  // the register window's place in the card's BAR
constexpr ULONG CSR_WINDOW_DEFAULT = 0x8000; // its size when the BAR's length is not known

constexpr ULONG CMEM_FAMILY_FIRST = 0x1F80000;
constexpr ULONG CMEM_FAMILY_SECOND = 0x1F80030;
constexpr ULONG FAMILY_FIRST_MAGIC = 0x2281989;
constexpr ULONG FAMILY_SECOND_MAGIC = 0x11A2BFDC;

// True when any of the PAV_MINIMAL reason bits is set.
bool minimal(const pipeline_device* card) {
    return (card->minimal_mode_reasons & PAV_MINIMAL) != 0;
}

// Either failure is enough: the card's own channel state, or the NAND channel's state when there
// is a channel.
bool channel_has_failed(const pipeline_device* card) {
    return card_channel_state(card) == CHANNEL_STATE_FAILED ||
           (card->nand != nullptr && channel_state(card->nand) == CHANNEL_STATE_FAILED);
}

ULONG reg(const pipeline_device* card, ULONG offset) {
    return csr_read(card->csr, offset);
}

// The put and get helpers copy bytes in host order, so a field at any offset can be written or
// read without alignment.
void put32(UCHAR* r, ULONG offset, ULONG value) {
    RtlCopyMemory(r + offset, &value, sizeof value);
}
void put64(UCHAR* r, ULONG offset, ULONG64 value) {
    RtlCopyMemory(r + offset, &value, sizeof value);
}
void put16(UCHAR* r, ULONG offset, USHORT value) {
    RtlCopyMemory(r + offset, &value, sizeof value);
}
ULONG get32(const UCHAR* r, ULONG offset) {
    ULONG value;
    RtlCopyMemory(&value, r + offset, sizeof value);
    return value;
}

// A record copied in whole, handed to `serve`, and copied back when `serve` answers 0.
template <ULONG N, typename Serve>
int in_out(const control_record* record, Serve serve) {
    // The buffer is N bytes on the stack. A failed copy in returns -KPAV_EFAULT without calling
    // `serve`. A nonzero answer from `serve` skips the copy back, so the caller's buffer is left
    // as it was.
    UCHAR r[N];
    if (control_copy_in(record, 0, r, N) != 0) {
        return -KPAV_EFAULT;
    }
    int rc = serve(r);
    if (rc != 0) {
        return rc;
    }
    return control_copy_out(record, 0, r, N);
}

// The same in pool, for records too large for the stack.
template <typename Serve>
int pooled(const control_record* record, ULONG size, bool copy_in, Serve serve) {
    // The buffer is zeroed, so with `copy_in` false `serve` starts from zeros. It is freed on
    // every path, and the copy back happens only after a 0 from both the copy in and `serve`.
    auto* r = (UCHAR*)kpav_zalloc(size, KPAV_TAG_VML);
    if (r == nullptr) {
        return -KPAV_ENOMEM;
    }
    int rc = copy_in ? control_copy_in(record, 0, r, size) : 0;
    if (rc == 0) {
        rc = serve(r);
    }
    if (rc == 0) {
        rc = control_copy_out(record, 0, r, size);
    }
    kpav_free(r, KPAV_TAG_VML);
    return rc;
}

// The register window's size: the card's BAR from the register window on.
ULONG csr_window_size(const pipeline_device* card) {
    // A BAR of 0x10000 bytes gives a window of 0x8000 bytes. With no PCI device, or a BAR no
    // longer than the window's offset, the default size is used.
    const pci_dev* pdev = card->pdev;
    if (pdev != nullptr && pdev->bar_length > CSR_WINDOW_OFFSET) {
        return pdev->bar_length - CSR_WINDOW_OFFSET;
    }
    return CSR_WINDOW_DEFAULT;
}

// The record is 40 bytes: the register offset at 16, the width code at 20 (2 for 32 bits, 3 for 64
// bits), and the value at 32. A read puts its value at 32, and in_out copies it back.
int csr_access(pipeline_device* card, const control_record* record, bool write) {
    return in_out<40>(record, [&](UCHAR* r) {
        ULONG offset = get32(r, 16);
        ULONG width = get32(r, 20);
        if (width != 2 && width != 3) {
            return -KPAV_EINVAL;
        }
        ULONG bytes = width == 2 ? 4 : 8;
        // The sum is taken in 64 bits so that a large offset cannot wrap past the bound. In a
        // 0x8000-byte window, offset 0x7FFC passes with width 2 (0x7FFC + 4 = 0x8000) but fails
        // with width 3, because it is not 8-aligned.
        if (card->csr == nullptr || offset % bytes != 0 || (ULONG64)offset + bytes > csr_window_size(card)) {
            return -KPAV_EINVAL;
        }
        volatile UCHAR* at = (volatile UCHAR*)card->csr + offset;
        // The card memory's window: never inside a read of the driver's own.
        const bool window = cmem_window_register(offset, bytes);
        // Registers of the card-memory window are bracketed by enter and leave, so the caller's
        // access is never interleaved with a card-memory read of the driver's own.
        if (window) {
            cmem_window_enter(card);
        }
        if (write) {
            if (width == 2) {
                WRITE_REGISTER_ULONG((volatile ULONG*)at, get32(r, 32));
            } else {
                ULONG64 value;
                RtlCopyMemory(&value, r + 32, sizeof value);
                WRITE_REGISTER_ULONG64((volatile ULONG64*)at, value);
            }
            // A barrier follows the write before the window is left or the request answers.
            KeMemoryBarrier();
        } else if (width == 2) {
            put32(r, 32, READ_REGISTER_ULONG((volatile ULONG*)at));
        } else {
            ULONG64 value = READ_REGISTER_ULONG64((volatile ULONG64*)at);
            RtlCopyMemory(r + 32, &value, sizeof value);
        }
        if (window) {
            cmem_window_leave(card);
        }
        return 0;
    });
}

// The power monitor's last power reading (mW), read under the sensor cache's lock.
ULONG power_reading_mw(const pipeline_device* card) {
    // Reads only the power field of the bus reading that adc_power returns.
    return adc_power(card).power;
}

// A monitor address of length 0 counts the same as no monitor.
bool has_power_monitor(const pipeline_device* card) {
    const pmp_address* monitor = adc_power_monitor(card);
    return monitor != nullptr && monitor->length != 0;
}

const nand_part_row* card_part(const pipeline_device* card) {
    return card->nand != nullptr ? card->nand->iface.part : nullptr;
}

// A channel whose interface gives no NAND clock is treated as running at 125 MHz.
ULONG nand_clock_hz(const nand_dev* channel) {
    return channel->iface.nand_clock_hz != 0 ? channel->iface.nand_clock_hz : 125000000;
}

// The card's four NAND interface mode bytes: its interface kind and the kinds of its three
// timing sets.
void interface_modes(const nand_dev* channel, UCHAR modes[4]) {
    modes[0] = (UCHAR)channel->iface.interface_kind;
    for (ULONG i = 0; i < 3; i++) {
        modes[i + 1] = channel->iface.sets[i].kind;
    }
}

// A PMP address from a record: the length byte at `offset`, its bytes after it; false for a
// length outside 1..8.
bool record_address(const UCHAR* r, ULONG offset, pmp_address* address) {
    *address = {};
    // The address is zeroed first, so the bytes past its length are 0. The length is checked
    // before the copy, which keeps the copy inside the address's bytes.
    address->length = r[offset];
    if (address->length < 1 || address->length > PMP_ADDRESS_MAX) {
        return false;
    }
    RtlCopyMemory(address->bytes, r + offset + 1, address->length);
    return true;
}

// The factory record through the card-memory window `select`: true with the packed version and
// build when its magic matches.
bool factory_version(pipeline_device* card, ULONG select, ULONG* version, ULONG* build) {
    // Reads the record through the window `select`. The version packs the low 10 bits of the words
    // at 8, 12 and 16 into bits 29..20, 19..10 and 9..0: 1, 2 and 3 give 0x100803. The build is
    // the word at 36.
    UCHAR record[FACTORY_RECORD_SIZE];
    if (cmem_read(card, CMEM_FACTORY_RECORD, sizeof record, record, select) != 0 ||
        get32(record, 0) != FACTORY_MAGIC) {
        return false;
    }
    *version = (get32(record, 8) & 0x3FF) << 20 | (get32(record, 12) & 0x3FF) << 10 | (get32(record, 16) & 0x3FF);
    *build = get32(record, 36);
    return true;
}

// True for any word with bit 31 clear, and for FW_VERSION_NONE, which is tested by itself because
// the signed test alone would refuse it. Words the driver stores carry bit 31, so they read as not
// usable here.
bool version_word_usable(ULONG word) {
    return word == FW_VERSION_NONE || (LONG)word >= 0;
}

// NAND timing on a card whose microcode drives the NAND bus, through binary commands: get reads
// each bank's timing count (in nanoseconds, as the registers' get answers), set hands the
// microcode the flag at 12 (use the part's timings). A command that cannot be built is -12; one
// that fails is its error (nothing is copied back then).
template <typename Nanoseconds>
int microcode_timing(nand_dev* channel, ULONG operation, UCHAR* r, Nanoseconds nanoseconds) {
    // Operation 0 sets the port word from the record's word at 12. Otherwise the bank count is
    // capped at 8, and bank slots start at 16, 4 bytes apart. A failed bank read returns at once,
    // so in_out copies nothing back.
    if (operation == 0) {
        velkor_request* set = binary_set_port_word(channel, get32(r, 12));
        return set != nullptr ? request_submit_wait(set->ioctx) : -KPAV_ENOMEM;
    }
    ULONG banks = channel->iface.banks < 8 ? channel->iface.banks : 8;
    for (ULONG bank = 0; bank < 8; bank++) {
        ULONG ticks = 0;
        if (bank < banks) {
            velkor_request* read = binary_read_port(channel, bank, &ticks);
            int rc = read != nullptr ? request_submit_wait(read->ioctx) : -KPAV_ENOMEM;
            if (rc != 0) {
                return rc;
            }
        }
        // Slots past the channel's banks are answered as 0.
        put32(r, 16 + 4 * bank, bank < banks ? nanoseconds(ticks) : 0);
    }
    return 0;
}

}  // namespace

// Reads one register into the record's value field through csr_access.
int csr_access_read(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return csr_access(card, record, false);
}

// Writes the record's value field to one register through csr_access.
int csr_access_write(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return csr_access(card, record, true);
}

// The command-timeout control shares its first register with the interrupt mask: it is written
// under the mask lock, and the environment interrupt keeps the state it has (a channel that
// failed on a voltage or temperature fault keeps it masked).
int set_command_timeouts(pipeline_device* card, const control_record* record) {
    // The word read in is not used. Copying it only refuses a record that cannot be read.
    PAGED_CODE();
    ULONG ignored = 0;
    if (control_copy_in(record, 0, &ignored, sizeof ignored) != 0) {
        return -KPAV_EFAULT;
    }
    nand_dev* channel = card->nand;
    if (channel == nullptr || card->csr == nullptr) {
        return -KPAV_ENODEV;
    }
    kpav_spin_lock(&channel->intr_mask_lock);
    // Only the environment-interrupt bits of the current value are kept. The other bits are
    // replaced by the fixed pattern, and both happen under the same lock the interrupt mask takes.
    ULONG environment = csr_read(card->csr, REG_TIMEOUT_CONTROL) & ENV_INTR_MASK;
    csr_write(card->csr, REG_TIMEOUT_CONTROL, (0x6000000Au & ~ENV_INTR_MASK) | environment);
    // The use_command_timeouts parameter chooses between the two timeout values.
    csr_write(card->csr, REG_TIMEOUT_VALUE, use_command_timeouts != 0 ? (ULONG)-8 : (ULONG)-6);
    kpav_spin_unlock(&channel->intr_mask_lock);
    return 0;
}

// The MID is reloaded before the channel is reinitialised. A failed load answers its error, and
// the channel is then not touched.
int reinit_controller(pipeline_device* card, const control_record*) {
    PAGED_CODE();
    if (card->nand == nullptr) {
        return -KPAV_ENODEV;
    }
    int rc = load_mid(card);
    if (rc != 0) {
        return rc;
    }
    return channel_reinit(card->nand);
}

// Answers 16 zero bytes whatever the card's state.
int zero_16(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    UCHAR zeros[16] = {};
    return control_copy_out(record, 0, zeros, sizeof zeros);
}

// Level 0 writes 0. Any other level writes bit 31 and its low 16 bits: 0x12345 writes 0x80002345.
int set_throttle_level(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG level = 0;
    if (control_copy_in(record, 0, &level, sizeof level) != 0) {
        return -KPAV_EFAULT;
    }
    if (card->csr == nullptr) {
        return -KPAV_ENODEV;
    }
    csr_write(card->csr, REG_THROTTLE_LEVEL, level == 0 ? 0 : 0x80000000u | (level & 0xFFFF));
    return 0;
}

// Returns the low 16 bits of the throttle register at 0 and of environment register 0x1314 at 8.
// Without registers the reply is all zero.
int get_throttle_level(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[16] = {};
    if (card->csr != nullptr) {
        put32(r, 0, reg(card, REG_THROTTLE_LEVEL) & 0xFFFF);
        put32(r, 8, reg(card, REG_ENV_1314) & 0xFFFF);
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// The only field is the power reading at 4, in mW.
int get_power_reading(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[16] = {};
    put32(r, 4, power_reading_mw(card));
    return control_copy_out(record, 0, r, sizeof r);
}

// A failed channel answers -KPAV_ENXIO before any register is read. The reply holds the 16-bit
// halves of the environment registers at 0..14, the power monitor flag at 16, and the bus voltage,
// current and power at 18, 42 and 32.
int get_environment_state(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    if (channel_has_failed(card)) {
        return -KPAV_ENXIO;
    }
    UCHAR r[72] = {};
    if (card->csr != nullptr) {
        ULONG e1314 = reg(card, REG_ENV_1314), e1318 = reg(card, REG_ENV_1318), e131c = reg(card, REG_ENV_131C);
        ULONG e1324 = reg(card, REG_ENV_1324), e1328 = reg(card, REG_ENV_1328);
        put16(r, 0, (USHORT)e1314);
        put16(r, 2, (USHORT)(e1314 >> 16));
        put16(r, 4, (USHORT)e1318);
        put16(r, 6, (USHORT)e1324);
        put16(r, 8, (USHORT)(e1324 >> 16));
        put16(r, 10, (USHORT)e131c);
        put16(r, 12, (USHORT)e1328);
        put16(r, 14, (USHORT)(e1328 >> 16));
    }
    r[16] = has_power_monitor(card) ? 1 : 0;
    const card_health* health = health_of(card);
    if (!minimal(card)) {
        adc_bus_reading bus = adc_bus(card);
        put16(r, 18, (USHORT)bus.millivolts);
        put16(r, 42, (USHORT)bus.milliamps);
        // The power-budget throttling's smoothed power once it has one, else the last reading.
        LONG smoothed = health != nullptr ? ReadNoFence(&health->power.value) : 0;
        // A smoothed value of 0 means none yet, so the bus reading's power is used. Without a
        // health record the smoothed value counts as 0.
        put32(r, 32, smoothed != 0 ? (ULONG)smoothed : bus.milliwatts);
    }
    // The thermal state as the health thread keeps it; a card without one has the limits the
    // thermal set-up would give it and no throttling.
    ULONG core_limit = card->mid != nullptr && card->mid->core_temp_limit_c != 0 ? card->mid->core_temp_limit_c
                                                                                  : ENV_DEFAULT_TEMPERATURE_LIMIT_C;
    // These are the defaults. They are replaced only when the health record has a thermal state
    // with a nonzero core limit.
    ULONG nand_limit = THERMAL_NAND_LIMIT_C;
    ULONG reason = THERMAL_REASON_NONE;
    LONG nand_c = card->nand != nullptr ? nand_temperature_c(card->nand) : 0;
    if (health != nullptr && health->thermal.core_limit != 0) {
        const thermal_state& t = health->thermal;
        core_limit = t.core_limit;
        nand_limit = t.nand_limit;
        reason = (ULONG)ReadNoFence((volatile const LONG*)&t.reason);
        // The health thread keeps tenths of a degree: 453 is reported as 45.
        nand_c = ReadNoFence(&t.nand.value) / 10;
    }
    put32(r, 44, reason);
    put32(r, 48, nand_limit);
    put32(r, 52, (ULONG)nand_c);
    // The fields at 56 and 64 are the limits less 4: a core limit of 100 gives 96.
    put32(r, 56, nand_limit - 4);
    put32(r, 60, core_limit);
    put32(r, 64, core_limit - 4);
    return control_copy_out(record, 0, r, sizeof r);
}

// The record is 25 bytes: the selector at 0, a mask at 4, a 64-bit word at 8, a word at 16, a
// 16-bit value at 22 and a flag byte at 24. It takes one of three paths. The first raises alerts
// from the mask, the second returns the last alert, and the third, for a nonzero selector, may set
// a set-point before reporting.
int set_alerts(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[25];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    ULONG selector = get32(r, 0);
    ULONG mask = get32(r, 4);
    ULONG64 word8;
    RtlCopyMemory(&word8, r + 8, sizeof word8);
    // Only selector 0 with a nonzero mask and zeros at 8 and 16 raises alerts. Selector 0 with
    // anything else returns the last alert.
    if (selector == 0 && mask != 0 && word8 == 0 && get32(r, 16) == 0) {
        if (card->nand == nullptr) {
            return -KPAV_ENODEV;
        }
        struct alert_bit {
            ULONG bit;
            ULONG status;
            const char* message;
        };
        static const alert_bit bits[] = {
            {0x01, 0x100, "%s: Setting alert temperature. completion record=0x%x\n"},
            {0x02, 0x200, "%s: Setting alert vccint. completion record=0x%x\n"},
            {0x04, 0x400, "%s: Setting alert vccaux. completion record=0x%x\n"},
            {0x08, 0x800, "%s: Setting alert overtemp. completion record=0x%x\n"},
            {0x40, 0x2000, "%s: Setting alert vcap good. completion record=0x%x\n"},
            {0x20, 0x1000, "%s: Setting alert vcap bad. completion record=0x%x\n"},
        };
        // Each selected bit ORs its status into the word, and the message prints the running
        // value. A mask of 0x03 prints 0x15E and then 0x35E.
        ULONG completion = 0x5E;
        for (const alert_bit& b : bits) {
            if ((mask & b.bit) != 0) {
                completion |= b.status;
                kpav_print(KPAV_CLASS_NORMAL, b.message, pav_card_name(card), completion);
            }
        }
        // The environment interrupt is handed the combined word once, after all the bits are
        // gathered.
        env_interrupt(card->nand, completion, 0);
        return 0;
    }
    if (selector == 0) {
        env_alert_record alert = env_last_alert(card);
        static_assert(sizeof alert == 24);
        RtlCopyMemory(r, &alert, sizeof alert);
        r[24] = 0;
        return control_copy_out(record, 0, r, sizeof r);
    }
    // Clears bytes 4..15, so the reply's mask and word at 8 read 0.
    RtlZeroMemory(r + 4, 12);
    ULONG kind = selector & 127;
    USHORT value;
    RtlCopyMemory(&value, r + 22, sizeof value);
    // A zero flag byte asks for a set before the report. A nonzero flag byte only queries.
    if (r[24] == 0) {
        if (kind == 1) {
            // A temperature value of 65535 is not written, and the request goes on to report.
            if (value < 65535 && card->csr != nullptr) {
                csr_write(card->csr, REG_TEMPERATURE_SETPOINT, 0xC7B40000u | value);
            }
        } else if (kind == 16 && has_power_monitor(card)) {
            LONG limit = value;
            // A nonzero product maximum caps the limit: 30000 mW with a maximum of 25000 stores
            // 25000.
            if (card->product_max_throttle_mw != 0 && (ULONG)limit > card->product_max_throttle_mw) {
                limit = (LONG)card->product_max_throttle_mw;
            }
            // On a set, any kind other than 1, and kind 16 on a card without a power monitor, are
            // refused here.
            WriteNoFence(&card->power_limit_mw, limit);  // the health thread reads it each tick
        } else {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Attempt to set a non-settable setpoint (0x%x).\n", pav_card_name(card),
                       selector);
            return -KPAV_EINVAL;
        }
    }
    USHORT low = 0, high = 0;
    switch (kind) {
    case 1:
        if (channel_has_failed(card)) {
            return -KPAV_ENXIO;
        }
        // Only selector 1 itself passes as index 0. Selector 0x81 is also kind 1, but 0x80 is not
        // below 64, so low and high stay 0.
        if (selector - 1 < 64 && card->nand != nullptr) {
            env_alert_default_limits(card->nand, &low, &high, selector - 1);
        }
        put16(r, 20, low);
        put16(r, 22, high);
        put32(r, 16, card->csr != nullptr ? reg(card, REG_ENV_1314) & 0xFFFF : 0);
        break;
    case 16:
        // The 0 at 20 is written first, and the limit then overwrites its upper half at 22.
        put32(r, 16, power_reading_mw(card));
        put32(r, 20, 0);
        if (has_power_monitor(card)) {
            put16(r, 22, (USHORT)ReadNoFence(&card->power_limit_mw));
        }
        break;
    // Kinds 2 and 4 are reached only as queries, since a set of them was refused above. Their
    // default limits are taken at index kind - 1.
    case 2:
    case 4:
        if (card->nand != nullptr) {
            env_alert_default_limits(card->nand, &low, &high, kind - 1);
        }
        put16(r, 20, low);
        put16(r, 22, high);
        break;
    default:
        return -KPAV_EINVAL;
    }
    return control_copy_out(record, 0, r, sizeof r);
}

int read_sensors(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The reply is 520 bytes: a 64-bit count at 0, then up to 64 entries of 8 bytes from 8, each
    // with target, index, two zero bytes and the value at 4. Nothing is copied in, so the entries
    // not filled are zero.
    return pooled(record, 520, false, [&](UCHAR* r) {
        adc_cursor cursor{};
        ULONG64 count = 0;
        ULONG target = 0, index = 0, value = 0;
        while (count < 64 && adc_cache_iterate(card, &cursor, &target, &index, &value) == 1) {
            UCHAR* entry = r + 8 + count * 8;
            entry[0] = (UCHAR)target;
            entry[1] = (UCHAR)index;
            put32(entry, 4, value);
            count++;
        }
        RtlCopyMemory(r, &count, sizeof count);
        return 0;
    });
}

// The throttle statistics the health thread keeps, in the order combined, power, thermal: each
// its one-minute window's average and size, the sum of the throttle values and the samples
// throttled; the power-throttling flag at 56. A card without the health record reads empty
// windows.
int get_throttle_statistics(pipeline_device* card, const control_record* record) {
    // Each figure takes 32 bytes: the average at 0, the window size at 4, the sum at 8 and the
    // count at 16. Without a health record the windows still report MOVING_AVERAGE_SLOTS as their
    // size.
    PAGED_CODE();
    UCHAR r[96] = {};
    for (ULONG i = 0; i < 3; i++) {
        put32(r, i * 32 + 4, MOVING_AVERAGE_SLOTS);
    }
    if (const card_health* health = health_of(card)) {
        const throttle_statistics& s = health->stats;
        // The windows are taken as 0, 2, 1, which puts the figures in the order combined, power,
        // thermal.
        const struct {
            const moving_average* window;
            const ULONG64* sum;
            const ULONG64* count;
        } figures[3] = {
            {&health->windows[0], &s.combined_sum, &s.combined_count},
            {&health->windows[2], &s.power_sum, &s.power_count},
            {&health->windows[1], &s.thermal_sum, &s.thermal_count},
        };
        auto read64 = [](const ULONG64* field) { return (ULONG64)ReadNoFence64((volatile const LONG64*)field); };
        for (ULONG i = 0; i < 3; i++) {
            const moving_average* w = figures[i].window;
            // The fixed-point sum is shifted down by the window's fraction bits: a sum of 0x1900
            // with 8 fraction bits gives 25.
            put32(r, i * 32, (ULONG)(read64(&w->sum) >> w->fraction_bits));
            put32(r, i * 32 + 4, w->size);
            put64(r, i * 32 + 8, read64(figures[i].sum));
            put64(r, i * 32 + 16, read64(figures[i].count));
        }
        LONG status = ReadNoFence((volatile const LONG*)&health->status_word);
        // Offset 56 falls in the power figure's unused tail, bytes 24..31 of its 32.
        r[56] = (status & HEALTH_STATUS_POWER_LIMITED) != 0 ? 1 : 0;
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// Returns the first ID byte as a 32-bit word at 0, the second at 4, and the first eight ID bytes
// at 5..12. Without a channel the reply is all zero.
int get_nand_id(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[16] = {};
    if (card->nand != nullptr) {
        const UCHAR* id = card->nand->nandc.nand_id;
        put32(r, 0, id[0]);
        r[4] = id[1];
        RtlCopyMemory(r + 5, id, 8);
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// The record is 48 bytes with the operation at 8: 0 sets, 1 gets, and anything else is
// -KPAV_EINVAL.
int nand_timing(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return in_out<48>(record, [&](UCHAR* r) {
        ULONG operation = get32(r, 8);
        if (operation > 1) {
            return -KPAV_EINVAL;
        }
        nand_dev* channel = card->nand;
        const nand_part_row* part = card_part(card);
        if (channel == nullptr || part == nullptr || card->csr == nullptr) {
            return -KPAV_ENODEV;  // no NAND part set up: nothing to time
        }
        ULONG64 hz = nand_clock_hz(channel);
        // Converts ticks to nanoseconds, rounding up: one tick at 133 MHz is 7.52 ns and reports
        // 8.
        auto nanoseconds = [hz](ULONG64 ticks) { return (ULONG)((ticks * 1000000000ull + hz - 1) / hz); };
        if (channel->iface.microcode_bus) {
            return microcode_timing(channel, operation, r, nanoseconds);
        }
        // The mode register's bits 0..14 go to 2 and bits 16..30 to 4, bit 15 to byte 6 and bit 31
        // to byte 7. Each bank's timing register sits 4 bytes after the one before.
        if (operation == 1) {
            ULONG mode = reg(card, REG_TIMING_MODE);
            put16(r, 2, (USHORT)(mode & 0x7FFF));
            put16(r, 4, (USHORT)(mode >> 16 & 0x7FFF));
            r[6] = (UCHAR)(mode >> 15 & 1);
            r[7] = (UCHAR)(mode >> 31 & 1);
            ULONG banks = channel->iface.banks < 8 ? channel->iface.banks : 8;
            for (ULONG bank = 0; bank < 8; bank++) {
                ULONG ns = 0;
                if (bank < banks) {
                    ns = nanoseconds(reg(card, REG_BANK_TIMING + 4 * bank));
                }
                put32(r, 16 + 4 * bank, ns);
            }
            return 0;
        }
        // Converts nanoseconds to ticks, rounding up: 25 ns at 125 MHz is 3.125 ticks and writes
        // 4.
        auto ticks = [&](ULONG ns) { return (ULONG)(((ULONG64)ns * hz + 999999999ull) / 1000000000ull); };
        // A nonzero word at 12 loads the part's own timings. Zero loads one tick each for status,
        // read and program, and an erase of 500 microseconds' worth of ticks, which is 62500 at
        // 125 MHz.
        if (get32(r, 12) != 0) {
            csr_write(card->csr, REG_T_READ, ticks(part->t_read_ns));
            csr_write(card->csr, REG_T_PROG, ticks(part->t_prog_ns));
            csr_write(card->csr, REG_T_ERASE, ticks(part->t_erase_ns));
            csr_write(card->csr, REG_T_STAT, ticks(part->t_stat_ns));
        } else {
            csr_write(card->csr, REG_T_STAT, 1);
            csr_write(card->csr, REG_T_READ, 1);
            csr_write(card->csr, REG_T_PROG, 1);
            csr_write(card->csr, REG_T_ERASE, (ULONG)((hz * 500 + 999999) / 1000000));
        }
        USHORT low, high;
        RtlCopyMemory(&low, r + 2, 2);
        RtlCopyMemory(&high, r + 4, 2);
        // The mode is repacked in the layout the get decodes, so a get followed by a set writes
        // back what was read.
        ULONG mode = (ULONG)(low & 0x7FFF) | (ULONG)(high & 0x7FFF) << 16 | (ULONG)(r[6] & 1) << 15 |
                     (ULONG)(r[7] & 1) << 31;
        csr_write(card->csr, REG_TIMING_CLEAR, 0);
        csr_write(card->csr, REG_TIMING_MODE, mode);
        return 0;
    });
}

// Reports the interface kind, its clock figures, the part's four timings and the channel's
// overrides. A card without a channel or part answers -KPAV_ENODEV.
int nand_part_description(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    const nand_part_row* part = card_part(card);
    if (channel == nullptr || part == nullptr) {
        return -KPAV_ENODEV;
    }
    UCHAR r[48] = {};
    r[0] = (UCHAR)channel->iface.interface_kind;
    put32(r, 4, channel->iface.clock_period_ps);
    // A channel with no controller clock reports 200 MHz.
    put32(r, 8, channel->iface.controller_clock_hz != 0 ? channel->iface.controller_clock_hz : 200000000);
    put32(r, 12, nand_clock_hz(channel));
    put32(r, 16, part->t_read_ns);
    put32(r, 20, part->t_prog_ns);
    put32(r, 24, part->t_erase_ns);
    put32(r, 28, part->t_stat_ns);
    put32(r, 32, channel->iface.period_override_ps);
    put32(r, 36, channel->iface.phase_override);
    put32(r, 40, channel->iface.clock_delay_ps);
    return control_copy_out(record, 0, r, sizeof r);
}

// Words 0..12 are the interface kind and the three timing sets' kinds, with kinds 2 and 3 both
// reported as 2. Bytes 16..21 hold one pair per set: 0x32, then the code chosen by the set's kind,
// which is 0 for kinds of 4 and up.
int interface_mode_bytes(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return in_out<24>(record, [&](UCHAR* r) {
        UCHAR modes[4] = {};
        if (card->nand != nullptr) {
            interface_modes(card->nand, modes);
        }
        for (ULONG i = 0; i < 4; i++) {
            put32(r, 4 * i, modes[i] == 2 || modes[i] == 3 ? 2 : modes[i]);
        }
        static const UCHAR codes[4] = {0, 0xFF, 0x60, 0x20};
        for (ULONG i = 1; i < 4; i++) {
            r[16 + 2 * (i - 1)] = 0x32;
            r[17 + 2 * (i - 1)] = modes[i] < 4 ? codes[modes[i]] : 0;
        }
        return 0;
    });
}

int geometry_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The record is 320 bytes and is copied in, so every field not set here goes back as the
    // caller sent it. A positive word at 0 is refused.
    return pooled(record, 320, true, [&](UCHAR* r) {
        if ((LONG)get32(r, 0) > 0) {
            return -KPAV_EINVAL;
        }
        nand_dev* channel = card->nand;
        if (channel != nullptr) {
            // The geometry block: the channel's geometry record as it is kept.
            ULONG bytes = sizeof channel->geometry < 288 ? (ULONG)sizeof channel->geometry : 288;
            // The geometry block is 288 bytes from 32. It is zeroed first, so a geometry record
            // shorter than that leaves zeros after it.
            RtlZeroMemory(r + 32, 288);
            RtlCopyMemory(r + 32, &channel->geometry, bytes);
            // Pointers in it (the remap hook) are not the caller's business.
            static_assert(offsetof(nand_geometry, remap_block) + sizeof(void*) <= 288);
            // The remap hook's pointer bytes are cleared in the copy, so no driver address reaches
            // the caller.
            RtlZeroMemory(r + 32 + offsetof(nand_geometry, remap_block), sizeof(void*));
            UCHAR modes[4];
            interface_modes(channel, modes);
            // An interface kind above 3, or a first set's kind above 2, leaves the caller's word
            // in place.
            if (modes[0] <= 3) {
                put32(r, 4, modes[0]);
            }
            if (modes[1] <= 2) {
                put32(r, 8, modes[1]);
            }
            // Repeats the geometry block's word at offset 168 as the word at 12.
            put32(r, 12, get32(r, 32 + 168));
        }
        if (card->mid != nullptr) {
            put32(r, 16, card->mid->tag20);
            put32(r, 20, card->mid->tag21);
        }
        if (card->csr != nullptr) {
            // Options bits 4, 3 and 7 become bytes 24, 25 and 26.
            ULONG options = reg(card, REG_OPTIONS);
            r[24] = (UCHAR)(options >> 4 & 1);
            r[25] = (UCHAR)(options >> 3 & 1);
            r[26] = (UCHAR)(options >> 7 & 1);
        }
        return 0;
    });
}

// The record is only sent: nothing goes back.
int pmp_write(pipeline_device* card, const control_record* record) {
    // The pool copy is not zeroed, but the copy in fills all 1056 bytes before any of them is
    // read.
    PAGED_CODE();
    auto* r = (UCHAR*)kpav_alloc(1056, KPAV_TAG_VML);
    if (r == nullptr) {
        return -KPAV_ENOMEM;
    }
    int rc = control_copy_in(record, 0, r, 1056);
    // A word other than 1 at 12 answers 1, a positive value, and nothing is sent.
    if (rc == 0 && get32(r, 12) != 1) {
        rc = 1;
    } else if (rc == 0) {
        pmp_address address;
        if (!record_address(r, 0, &address)) {
            rc = -KPAV_EINVAL;
        } else {
            // The bytes from 32 are overwritten with 0xFF before the send, so what is sent is the
            // erased value and not the caller's data.
            UCHAR* erased = r + 32;  // the pool copy's bytes past the request's own fields
            RtlFillMemory(erased, PMP_KV_VALUE_SIZE, 0xFF);
            // Byte 9 of the record goes into the top byte of the command's argument.
            ULONG sent = pmp_write_data(card, &address, PMP_CMD_KEY_VALUE, (ULONG)r[9] << 24, erased, PMP_KV_VALUE_SIZE);
            // A send shorter than the value is -KPAV_EIO.
            rc = sent < PMP_KV_VALUE_SIZE ? -KPAV_EIO : 0;
        }
    }
    kpav_free(r, KPAV_TAG_VML);
    return rc;
}

// The record is 1056 bytes: the key from 0, words at 16 and 20 that must be 0, and the answer from
// 24.
int pmp_kv_read(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return pooled(record, 1056, true, [&](UCHAR* r) {
        if (get32(r, 16) != 0 || get32(r, 20) != 0) {
            return -KPAV_EINVAL;
        }
        pmp_kv_key key;
        RtlCopyMemory(&key, r, sizeof key);
        if (key.address.length < 1 || key.address.length > PMP_ADDRESS_MAX) {
            return -KPAV_EINVAL;
        }
        const pmp_kv_entry* entry = nullptr;
        if (pmp_kv_lookup(card, &key, &entry) != 0 || entry == nullptr) {
            return -KPAV_EFAULT;
        }
        // 1032 bytes are copied, starting at the entry's value length, into offset 24, which fills
        // the record to its end at 1056.
        RtlCopyMemory(r + 24, &entry->value_length, 1032);
        return 0;
    });
}

// The record is 96 bytes: the operation at 0, a size byte at 1, a word at 8, the address from 12,
// and the reply from 24.
int pmp_query_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return in_out<96>(record, [&](UCHAR* r) {
        pmp_address address;
        if (!record_address(r, 12, &address)) {
            return -KPAV_EINVAL;
        }
        // Operation 1 answers from the cached target record for hop address length - 1. It copies
        // 32, 4, 2 and 1 bytes into 24..62 instead of querying.
        if (r[0] == 1) {
            const UCHAR* target = adc_target_record(card, (ULONG)address.length - 1);
            if (target == nullptr) {
                return -KPAV_ENODEV;
            }
            RtlCopyMemory(r + 24, target, 32);
            RtlCopyMemory(r + 56, target + 32, 4);
            RtlCopyMemory(r + 60, target + 36, 2);
            r[62] = target[38];
            return 0;
        }
        // The requested size is capped at 64.
        UCHAR size = r[1] < 64 ? r[1] : 64;  // the reply area behind offset 24 holds 72 bytes
        int length = pmp_query(card, &address, r[0], get32(r, 8), r + 24, size);
        // A negative length, or one above 64, is refused, and nothing is copied back. Otherwise
        // the length replaces the size byte at 1.
        if (length < 0 || length > 64) {
            return -KPAV_EINVAL;
        }
        r[1] = (UCHAR)length;
        return 0;
    });
}

int pmp_command_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR r[96];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    pmp_address address;
    if (!record_address(r, 12, &address)) {
        return -KPAV_EINVAL;
    }
    // The payload is taken from 24 and capped at 72 bytes, the end of the 96-byte record.
    ULONG length = r[1] <= 72 ? r[1] : 72;  // the payload area behind offset 24
    int sent = pmp_command(card, &address, r[0], get32(r, 8), r + 24, length, r[2]);
    // Success needs the count sent to equal the size byte before the cap. Nothing is copied back
    // to the caller.
    return sent == (int)r[1] ? 0 : -KPAV_EINVAL;
}

// The link settings without anything of the driver's memory: the card's own PMP address
// (length first) and the link's counters at 16.
int pmp_link_settings(pipeline_device* card, const control_record* record) {
    // The reply is 128 zeroed bytes, so whatever is missing reads as zero.
    PAGED_CODE();
    UCHAR r[128] = {};
    if (const pmp_address* own = pmp_own_address(card)) {
        RtlCopyMemory(r, own, sizeof *own);
    }
    if (const pmp_link_counters* counters = pmp_counters(card)) {
        RtlCopyMemory(r + 16, counters, sizeof *counters);
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// A card with no own address, or an address of length 0, answers -KPAV_ENODEV. With length 1 the
// loop does not run, and the reply is all zero.
int pmp_hop_descriptors(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    const pmp_address* own = pmp_own_address(card);
    if (own == nullptr || own->length == 0) {
        return -KPAV_ENODEV;
    }
    UCHAR r[24] = {};
    // From the second-to-last hop to the first: the hop nearest the start is written last.
    for (LONG hop = (LONG)own->length - 2; hop >= 0; hop--) {
        // Hops without a cached target record are skipped.
        const UCHAR* target = adc_target_record(card, (ULONG)hop);
        if (target == nullptr) {
            continue;
        }
        // The descriptor: the target's application and boot microcode versions.
        const UCHAR* descriptor = target + SMP_TARGET_APP_VERSION;
        // Kind 0 sets flag byte 0 and bytes 2..9, and kind 2 sets flag byte 1 and bytes 10..17.
        // Other kinds are ignored. A later hop of the same kind overwrites an earlier one.
        if (target[SMP_TARGET_KIND] == 0) {
            r[0] = 1;
            RtlCopyMemory(r + 2, descriptor, 8);
        } else if (target[SMP_TARGET_KIND] == 2) {
            r[1] = 1;
            RtlCopyMemory(r + 10, descriptor, 8);
        }
    }
    return control_copy_out(record, 0, r, sizeof r);
}

// When the version register holds nothing the driver stored, the factory record (when the
// firmware keeps its versions in card memory) is stored there; the answer is the stored words
// once they are usable, else the controller's own version words.
int firmware_version_words(pipeline_device* card, const control_record* record) {
    // The record is 24 bytes. Its word at 20 is the card-memory window select, and it is echoed
    // back. The reply is the version at 0, the build at 4, two fixed words at 8 and 12, and 0 at
    // 16.
    PAGED_CODE();
    return in_out<24>(record, [&](UCHAR* r) {
        if (channel_has_failed(card)) {
            return -KPAV_ENXIO;
        }
        if (card->csr == nullptr) {
            return -KPAV_ENODEV;
        }
        ULONG count = get32(r, 20);
        ULONG version, build;
        ULONG stored = reg(card, REG_FW_VERSION);
        if (version_word_usable(stored)) {
            if (reg(card, REG_VERSION_SOURCE) == 1) {
                version = reg(card, REG_VERSION_A);
                build = reg(card, REG_VERSION_B);
            } else {
                ULONG packed, factory_build;
                // The factory record is read only when the low 7 bits of the firmware status are 7
                // and the select is at least 3.
                if ((reg(card, REG_FIRMWARE_STATUS) & 0x7F) == 7 && count >= 3 &&
                    factory_version(card, count, &packed, &factory_build)) {
                    // The stored version carries bit 31, so the next call sees it as not usable
                    // and returns it straight from the register.
                    csr_write(card->csr, REG_FW_VERSION, packed | 0x80000000u);
                    csr_write(card->csr, REG_FW_BUILD, factory_build);
                }
                stored = reg(card, REG_FW_VERSION);
                if (stored != FW_VERSION_NONE) {
                    version = stored;
                    build = reg(card, REG_FW_BUILD);
                } else {
                    version = reg(card, REG_VERSION_A);
                    build = reg(card, REG_VERSION_B);
                }
            }
        } else {
            // A word the driver stored is answered as it is, together with the stored build.
            version = stored;
            build = reg(card, REG_FW_BUILD);
        }
        put32(r, 0, version);
        put32(r, 4, build);
        put32(r, 8, 0x801C11);
        put32(r, 12, 0x802800);
        put32(r, 16, 0);
        put32(r, 20, count);
        return 0;
    });
}

int factory_version_words(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The record is 16 bytes: the version at 0, the select at 4 and the build at 12. Whatever is
    // not found leaves the caller's fields as they were copied in.
    return in_out<16>(record, [&](UCHAR* r) {
        if (card->csr == nullptr) {
            return -KPAV_ENODEV;
        }
        // When the version source is not 1, only a usable stored word is reported, and the select
        // is not checked.
        if (reg(card, REG_VERSION_SOURCE) != 1) {
            ULONG stored = reg(card, REG_FW_VERSION);
            if (version_word_usable(stored)) {
                put32(r, 0, stored);
                put32(r, 12, reg(card, REG_FW_BUILD));
            }
            return 0;
        }
        ULONG count = get32(r, 4);
        // A select below 3 is refused before the factory record is read.
        if (count < 3) {
            return -KPAV_EINVAL;
        }
        ULONG packed, build;
        if (factory_version(card, count, &packed, &build)) {
            put32(r, 0, packed);
            put32(r, 12, build);
        }
        return 0;
    });
}

namespace {

constexpr USHORT STAGE_CONTAINERS = 1;
constexpr USHORT STAGE_HOPS = 2;
constexpr USHORT STAGE_FAMILY = 3;

// Written as 64 bits so that the position lands at 8 and the stage at 12, where
// firmware_family_step reads them back.
void set_cursor(UCHAR* r, USHORT stage, USHORT position) {
    ULONG64 cursor = (ULONG64)stage << 32 | position;
    RtlCopyMemory(r + 8, &cursor, sizeof cursor);
}

// The containers' header records in card memory: kind 8.
void family_containers(pipeline_device* card, UCHAR* r, ULONG select) {
    // If the first read fails, the second is not tried and both areas read as zero. If only the
    // second read fails, that area alone is zeroed.
    UCHAR first[48] = {}, second[28] = {};
    bool read = cmem_read(card, CMEM_FAMILY_FIRST, sizeof first, first, select) == 0;
    if (read && cmem_read(card, CMEM_FAMILY_SECOND, sizeof second, second, select) != 0) {
        RtlZeroMemory(second, sizeof second);
    }
    if (!read) {
        RtlZeroMemory(first, sizeof first);
    }
    r[16] = 8;
    r[17] = 0;
    // The byte at 18 is 0 only when both magics match, and 1 otherwise.
    r[18] = get32(first, 0) == FAMILY_FIRST_MAGIC && get32(second, 0) == FAMILY_SECOND_MAGIC ? 0 : 1;
    r[19] = 1;
    ULONG word16 = get32(second, 16);
    put32(r, 32, word16 >> 16 & 0xFF);
    put32(r, 36, word16 >> 8 & 0xFF);
    put32(r, 40, word16 & 0xFF);
    put32(r, 44, get32(second, 20));
    put32(r, 48, get32(first, 24));
    put32(r, 52, get32(first, 28));
    set_cursor(r, STAGE_CONTAINERS, 1);
}

// One hop of the card's PMP address (position p: hop length - p - 1): false when the address
// is exhausted or absent.
bool family_hop(pipeline_device* card, UCHAR* r, USHORT position) {
    // A card with no own address ends the hops, and the call then answers with the family record.
    const pmp_address* own = pmp_own_address(card);
    if (own == nullptr || own->length == 0) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Failed to get PMP address for firmware family info.\n",
                   pav_card_name(card));
        return false;
    }
    // Position 1 is hop length - 2. With an address of length 3, positions 1 and 2 give hops 1 and
    // 0, and position 3 gives -1, which ends the hops.
    LONG hop = (LONG)own->length - (LONG)position - 1;
    if (position == 0 || hop < 0) {
        return false;
    }
    const UCHAR* target = adc_target_record(card, (ULONG)hop);
    // Kinds 0, 1 and 2 map to 4, 1 and 5. Any other kind, or a hop without a cached target record,
    // gives kind 0 with 2 at 18.
    UCHAR kind = target != nullptr ? target[SMP_TARGET_KIND] : 0xFF;
    static const UCHAR kinds[3] = {4, 1, 5};
    if (kind < 3) {
        r[16] = kinds[kind];
        r[18] = 0;
    } else {
        r[16] = 0;
        r[18] = 2;
    }
    r[17] = (UCHAR)(hop + 1);
    // Copies the first hop + 1 bytes of the address, which is at most 8, into 24..31.
    RtlCopyMemory(r + 24, own->bytes, (ULONG)hop + 1);
    r[19] = 1;
    if (target != nullptr) {
        // The target's application version bytes (major, minor, micro, build) and its boot
        // version word, then its flag word.
        const UCHAR* app = target + SMP_TARGET_APP_VERSION;
        for (ULONG i = 0; i < 4; i++) {
            put32(r, 32 + 4 * i, app[i]);
        }
        put32(r, 48, get32(target, SMP_TARGET_BOOT_VERSION));
        put32(r, 52, get32(target, SMP_TARGET_FLAGS));
    }
    // The next call is handed position + 1, which moves one hop nearer the start.
    set_cursor(r, STAGE_HOPS, (USHORT)(position + 1));
    return true;
}

// The firmware family record: its valid byte, the family header's location and the four words
// of its family information as the version parts. A failed read ends the walk unless the card
// named a location (valid 1): the next call then ends it.
void family_record(pipeline_device* card, UCHAR* r, ULONG select) {
    // The reply's kind is 6. The byte at 18 marks a failed read, the byte at 19 is the family's
    // valid byte, the location is at 24, and the four information words are at 32..44.
    firmware_family family{};
    int rc = read_firmware_family(card, &family, select);
    r[16] = 6;
    r[17] = 0;
    r[18] = rc == 0 ? 0 : 1;
    r[19] = family.valid;
    put32(r, 24, family.location);
    for (ULONG i = 0; i < 4; i++) {
        put32(r, 32 + 4 * i, get32(family.info, 4 * i));
    }
    if (rc != 0 && family.valid != 1) {
        set_cursor(r, 0, 0);
    } else {
        set_cursor(r, STAGE_FAMILY, 1);
    }
}

}  // namespace

// The record is 56 bytes with the select at 4, which must be above 2, and the cursor at 8. The
// walk runs: containers, then the hops, then the family record, then an end cursor of 0,0 with an
// empty payload. A cursor of 0,0 handed back starts the walk again.
int firmware_family_step(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return in_out<56>(record, [&](UCHAR* r) {
        ULONG count = get32(r, 4);
        if (count <= 2) {
            return -KPAV_EINVAL;
        }
        USHORT position, stage;
        RtlCopyMemory(&position, r + 8, sizeof position);
        RtlCopyMemory(&stage, r + 12, sizeof stage);
        // Bytes 16..55 are cleared, so each answer carries only its own entry.
        RtlZeroMemory(r + 16, 40);
        if (position == 0 && (stage == 0 || stage == STAGE_CONTAINERS)) {
            family_containers(card, r, count);
            return 0;
        }
        // Position 1 under the containers stage starts the hops at position 1. The hops stage
        // resumes at the position handed back.
        if ((stage == STAGE_CONTAINERS && position == 1) || stage == STAGE_HOPS) {
            // The hops from the second-to-last down to the first; once they are done the same
            // call answers with the family record.
            USHORT hop_position = stage == STAGE_CONTAINERS ? 1 : position;
            if (family_hop(card, r, hop_position)) {
                return 0;
            }
            family_record(card, r, count);
            return 0;
        }
        // Stage 3 at position 0 answers the family record at once.
        if (stage == STAGE_FAMILY && position == 0) {
            family_record(card, r, count);
            return 0;
        }
        // Any other cursor, including the family stage at position 1, answers the end cursor with
        // an empty payload.
        set_cursor(r, 0, 0);
        return 0;
    });
}

int dump_status(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG flags = 0;
    // A request without a record is treated as flags 0.
    if (record->data != nullptr && control_copy_in(record, 0, &flags, sizeof flags) != 0) {
        return -KPAV_EFAULT;
    }
    // Only flag bits 0..2 are accepted.
    if ((flags & ~7u) != 0) {
        return -KPAV_EINVAL;
    }
    constexpr ULONG dumpable = PAV_MINIMAL_DUAL_PLANE | PAV_MINIMAL_UNSUPPORTED_NAND | PAV_MINIMAL_SMP |
                               PAV_MINIMAL_CHANNEL;
    // In minimal mode the dump goes ahead only when at least one of the listed reasons is set.
    // Otherwise the request logs a message and still answers 0.
    if (minimal(card) && (card->minimal_mode_reasons & dumpable) == 0) {
        kpav_print(KPAV_CLASS_NORMAL,
                   "%s: MINIMAL MODE DRIVER: Cannot dump status info as channel attributes are uninitialized.\n",
                   pav_card_name(card));
        return 0;
    }
    // Flags 0 dumps the registers alone. Bit 1 adds the PCIe counts, and bit 2 adds the memory
    // figures.
    if (flags == 0 || (flags & 1) != 0) {
        csr_dump_request(card, 0, nullptr, 1);
    }
    if ((flags & 2) != 0) {
        dump_pcie_aggregate_counts(card);
    }
    if ((flags & 4) != 0) {
        ULONG64 alloced = 0, high = 0;
        if (card->nand != nullptr) {
            alloced = (ULONG64)ReadNoFence64(&card->nand->memory.alloced_bytes);
            high = (ULONG64)ReadNoFence64(&card->nand->memory.high_bytes);
        }
        kpav_print(KPAV_CLASS_NORMAL, "%s: alloced_bytes: %llu\n", card->display_name, alloced);
        kpav_print(KPAV_CLASS_NORMAL, "%s: high_bytes:    %llu\n", card->display_name, high);
        kpav_print(KPAV_CLASS_NORMAL, "%s: mem_stat histograms are disabled.\n", card->display_name);
    }
    return 0;
}

int leb_query(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The record is 16 bytes: the channel at 0, which must be 0, the first block at 4, the count
    // at 8, and the number found at 12.
    return in_out<16>(record, [&](UCHAR* r) {
        nand_dev* channel = card->nand;
        eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
        if (table == nullptr) {
            return -KPAV_ENODEV;
        }
        if (get32(r, 0) != 0) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Channel number too high.\n", pav_card_name(card));
            return -KPAV_EINVAL;
        }
        LONG first = (LONG)get32(r, 4);
        if (first < 0 || (ULONG)first >= table->count) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: Invalid LEB %d passed in (%d blocks).\n", pav_card_name(card), first,
                       (int)table->count);
            return -KPAV_EINVAL;
        }
        // `count` blocks from the first, their numbers wrapping at 16 bits: each number is met
        // once per 65536 of the count (counted, not walked).
        ULONG count = get32(r, 8);
        // A count of 70000 from block 0 visits the numbers 0..65535 once. Numbers 0..4463 are
        // counted twice, because (69999 - i) / 65536 is 1 for them. A count of 0 finds 0.
        ULONG found = 0;
        ULONG distinct = count < 65536 ? count : 65536;
        for (ULONG i = 0; i < distinct; i++) {
            ULONG eb = ((ULONG)first + i) & 0xFFFF;
            if (eb < table->count && table->info[eb].mel_mark == EB_MEL_NONE) {
                // Numbers at or past the table's count are skipped.
                found += 1 + (count - 1 - i) / 65536;
            }
        }
        put32(r, 12, found);
        return 0;
    });
}

int eb_capacity(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The record is 24 bytes: the block number at 16, with the cached capacity at 0, the base
    // capacity at 8 and the page count at 18 written back. Bytes 20..23 go back as the caller sent
    // them.
    UCHAR r[24];
    if (control_copy_in(record, 0, r, sizeof r) != 0) {
        return -KPAV_EFAULT;
    }
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    USHORT eb;
    RtlCopyMemory(&eb, r + 16, sizeof eb);
    if (table == nullptr || eb >= table->count) {
        return -KPAV_EINVAL;
    }
    // Both capacities are of the whole block: a row's bytes (summed over its banks) times the
    // block's rows, its pages.
    ULONG banks = table->geometry.banks != 0 ? table->geometry.banks : 1;
    // A zero bank count is treated as one bank. 256 segments on 4 banks give 64 pages.
    USHORT pages = (USHORT)(table->geometry.segments_per_eb / banks);
    ULONG64 cached = ebinfo_eb_cached_capacity(channel, eb);
    ULONG64 base = ebinfo_eb_base_capacity(channel, eb) * pages;
    RtlCopyMemory(r, &cached, sizeof cached);
    RtlCopyMemory(r + 8, &base, sizeof base);
    RtlCopyMemory(r + 18, &pages, sizeof pages);
    return control_copy_out(record, 0, r, sizeof r);
}
