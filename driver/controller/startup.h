// The controller start-up checks that decide, during probe, whether a card runs normally or in
// minimal mode, and the reasons of minimal mode.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/platform/os.h"

// Bits of minimal_mode_reasons; every reason sets bit 0 too.
constexpr ULONG PAV_MINIMAL = 0x1;
constexpr ULONG PAV_MINIMAL_FIRMWARE = 0x2;
constexpr ULONG PAV_MINIMAL_DUAL_PLANE = 0x4;
constexpr ULONG PAV_MINIMAL_FORCED = 0x10;
constexpr ULONG PAV_MINIMAL_MID_UNAVAILABLE = 0x200;
constexpr ULONG PAV_MINIMAL_UNSUPPORTED_NAND = 0x400;
constexpr ULONG PAV_MINIMAL_DRIVER_TOO_OLD = 0x800;
constexpr ULONG PAV_MINIMAL_SMP = 0x1000;
constexpr ULONG PAV_MINIMAL_CHANNEL = 0x2000;
constexpr ULONG PAV_MINIMAL_FALLBACK = 0x4000;
constexpr ULONG PAV_MINIMAL_NCE_OUT_OF_DATE = 0x8000;
constexpr ULONG PAV_MINIMAL_CALIBRATION = 0x10000;
constexpr ULONG PAV_MINIMAL_MID_INVALID = 0x20000;
constexpr ULONG PAV_MINIMAL_NCE_CORRUPT = 0x40000;
constexpr ULONG PAV_MINIMAL_ECC1_CORRUPT = 0x80000;

// Channel failure reason of a lost bus.
constexpr ULONG PAV_FAIL_LOST_BUS = 0x2000;

// 0 (the card is usable, normally or in minimal mode) or a negative errno that fails the probe.
int controller_startup_checks(pipeline_device* card);
int check_controller_kind(pipeline_device* card);
// Keeps the firmware version, prints the firmware lines into the log and checks the version's
// window: 0, or -1 for a poisoned build or a version outside it.
int check_firmware_version(pipeline_device* card);
// The firmware archive (when the card record holds one), then the firmware version, build,
// poisoned build and VCS lines: into the dump of `printer`, or into the log when it is NULL.
// Any IRQL.
void print_firmware_archive_info(pipeline_device* card, csr_dump_printer* printer);
// 0, -KPAV_EBUSY when the answer does not come, -KPAV_ENODEV without an out value.
int query_firmware_type(pipeline_device* card, ULONG* answer);
void check_lost_bus(pipeline_device* card);
void power_budget_init(pipeline_device* card);
// external_power_override as "name[:value],...": the item named `text` (NULL when none), its
// value after the colon in *value (NULL without a colon).
const char* option_list_lookup(const char* text, const char** value);

struct worn_range {
    USHORT start;
    USHORT count;
};
// Reports worn ranges that overlap the reduced block range; true when it found something.
bool check_worn_ranges(pipeline_device* card, const worn_range* ranges, ULONG count, USHORT reduced_base,
                       USHORT reduced_count);

// The status flags of the device status record for the card and its start result; *minimal is
// set when the card runs in minimal mode or its start ran out of memory.
ULONG translate_status_flags(const pipeline_device* card, int start_result, BOOLEAN* minimal);

// The SNI calibration of the NAND controller's initialisation. The check: when the firmware has
// SNI (capability word B bit 5) the calibration must apply, else "%s: Required calibration data
// missing. Please contact customer support.\n" and -65536; without SNI it passes. The apply: the
// card's calibration rate (manufacturing data) must be the firmware's (CSR 0x126C), else "%s: Card
// calibrated with %uHz samples but firmware uses %uHz.\n" and -22; a calibration with fewer values
// than the channel has pads is missing (-22); otherwise the calibration table is cleared and each
// pad's value (0-7) written, a value above 7 stopping with -5. Below DISPATCH_LEVEL.
struct nand_dev;
int sni_calibration_check(nand_dev* channel);
int sni_apply_calibration(nand_dev* channel);

// Fails the card's channel once (state 4) with a reason bit, taking a register dump first when
// asked: the running data channel when the card has one, else the card's own state.
void card_fail_channel(pipeline_device* card, bool dump, ULONG reason);
