// The card's own kinfo nodes, in the directory "velkor" inside the card's kinfo directory:
// program and error counters, the firmware version, board information (with the temperature),
// PCIe error counters, upset counters, the memory statistics ("mem_stats"), the power monitor's
// readings ("power_monitor", on cards that have one: the bus voltage, power, current, the peak
// power and the power-limit events; the monitor reports no shunt voltage nor bus-voltage peaks),
// interrupt and completion-ring state, and the writable "sim_int" that polls the completion rings
// when they hold something new. A node that shows what the card reads fails with -KPAV_ENXIO
// while the card does not answer (off the bus): what it read before is no reading.
//
// The directories' pointers are kept in the card's health record (health.h). Show routines run
// under the kinfo tree mutex in the reader's thread; readings of the sensor cache are taken under
// its lock, counters without one.
#pragma once

#include "driver/platform/os.h"

struct pipeline_device;

// Makes the card's kinfo directory with its channel nodes, then the velkor nodes: 0, or the error
// of the card directory, velkor, mem_stats or power_monitor (what was made stays for the remove).
// PASSIVE_LEVEL.
int velkor_kinfo_create(pipeline_device* card);
// Removes power_monitor, mem_stats, velkor, then the card's directory; a second call does nothing.
void velkor_kinfo_remove(pipeline_device* card);
