// The device-level requests: the controller's registers, its environment (temperatures, supplies,
// power, alerts and setpoints), the NAND part and its interface timing, the management processor
// (key/value data, queries and commands, link settings, the hops of the card's address), the
// sensor list, throttle statistics, firmware versions and the firmware family walk, and the
// status dump. Each reads its arguments from the caller's record and answers in it
// (control_record.h): 0 or a negative errno (-14 for a copy that faulted, -12 without pool).
// PASSIVE_LEVEL, in the caller's thread.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"
#include "driver/platform/os.h"

// Registers: CSR read/write (40-byte record: offset at 16, width code at 20 (2: 32 bits, 3: 64
// bits), value at 32; an access outside the register window, or not aligned to its width, is
// refused with -22), the command-timeout control, controller re-initialisation.
int csr_access_read(pipeline_device* card, const control_record* record);
int csr_access_write(pipeline_device* card, const control_record* record);
int set_command_timeouts(pipeline_device* card, const control_record* record);
int reinit_controller(pipeline_device* card, const control_record* record);
int zero_16(pipeline_device* card, const control_record* record);

// Throttle level and power.
int set_throttle_level(pipeline_device* card, const control_record* record);
int get_throttle_level(pipeline_device* card, const control_record* record);
int get_power_reading(pipeline_device* card, const control_record* record);
int get_environment_state(pipeline_device* card, const control_record* record);
int set_alerts(pipeline_device* card, const control_record* record);
int read_sensors(pipeline_device* card, const control_record* record);
int get_throttle_statistics(pipeline_device* card, const control_record* record);

// The NAND part.
int get_nand_id(pipeline_device* card, const control_record* record);
int nand_timing(pipeline_device* card, const control_record* record);
int nand_part_description(pipeline_device* card, const control_record* record);
int interface_mode_bytes(pipeline_device* card, const control_record* record);
int geometry_request(pipeline_device* card, const control_record* record);

// The management processor.
int pmp_write(pipeline_device* card, const control_record* record);
int pmp_kv_read(pipeline_device* card, const control_record* record);
int pmp_query_request(pipeline_device* card, const control_record* record);
int pmp_command_request(pipeline_device* card, const control_record* record);
int pmp_link_settings(pipeline_device* card, const control_record* record);
int pmp_hop_descriptors(pipeline_device* card, const control_record* record);

// Firmware.
int firmware_version_words(pipeline_device* card, const control_record* record);
int factory_version_words(pipeline_device* card, const control_record* record);
int firmware_family_step(pipeline_device* card, const control_record* record);

// The status dump: flags in a u32 the caller may send (none: 0, a register dump).
int dump_status(pipeline_device* card, const control_record* record);


// Erase-block queries: the blocks from a first one that carry no map copy (LEB_QUERY), and one
// block's capacities (EB_CAPACITY). -22 for a block at or past the card's count, or a channel
// other than 0.
int leb_query(pipeline_device* card, const control_record* record);
int eb_capacity(pipeline_device* card, const control_record* record);
