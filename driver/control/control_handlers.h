// The control requests that describe a card and the driver: identity, status, driver
// information, module parameters, the kinfo tree, capabilities, the NV data's odometer, UUID and
// format information, capacity, attach information, counters, the beacon, and PCI location,
// capabilities and configuration space. Each reads its arguments from the caller's record and
// answers in it (control_record.h).
//
// The card has no store yet (no data device, no NV data, no data log, no erase-block map): the
// requests that read those answer as the card without them does.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"
#include "driver/platform/os.h"

// The requests, each 0 or a negative errno, PASSIVE_LEVEL. Their numbers are in the control
// interface's one table (control_ioctl.cpp).
int get_status(pipeline_device* card, const control_record* record);
int get_driver_info(pipeline_device* card, const control_record* record);
int get_ids(pipeline_device* card, const control_record* record);
int kinfo_request(pipeline_device* card, const control_record* record);
int capabilities_request(pipeline_device* card, const control_record* record);
int get_odometer(pipeline_device* card, const control_record* record);
int get_uuid(pipeline_device* card, const control_record* record);
int get_format_info(pipeline_device* card, const control_record* record);
int get_capacity(pipeline_device* card, const control_record* record);
int set_attach_state(pipeline_device* card, const control_record* record);
int get_attach_info(pipeline_device* card, const control_record* record);
// The data-path counters (112 bytes): always the channel's media bytes and the memory figures;
// with the data device attached its bytes, completions, discards, the card's erases, the
// scanner's blocks and the seconds since the card started; else the NV data's lifetime bytes and
// attach seconds.
int get_counters(pipeline_device* card, const control_record* record);
int log_query(pipeline_device* card, const control_record* record);
int channel_query(pipeline_device* card, const control_record* record);
int beacon_request(pipeline_device* card, const control_record* record);
int mel_user_event_request(pipeline_device* card, const control_record* record);
// The module parameters: one parameter's value, a new value, the list of names.
int get_param(pipeline_device* card, const control_record* record);
int set_param(pipeline_device* card, const control_record* record);
int list_params(pipeline_device* card, const control_record* record);
// PCI: the card's location, capabilities and link, and configuration space.
int get_pci_location(pipeline_device* card, const control_record* record);
int get_pcie_caps(pipeline_device* card, const control_record* record);
int get_pcie_link(pipeline_device* card, const control_record* record);
int pci_config_read(pipeline_device* card, const control_record* record);
int pci_config_write(pipeline_device* card, const control_record* record);

// The device status record (40 bytes, little-endian).
struct device_status_record {
    LONG request;          // 0 or below on entry
    ULONG state;           // attach state, 10 when the channel has failed
    ULONG fail_reason;     // the channel's failure reason, when it failed
    LONG progress;         // the owning log's progress, -1 without one
    ULONG attach_words[3];
    ULONG claim_type;      // 0 none, 1 the data device
    ULONG status_flags;
    ULONG minimal;
};
static_assert(sizeof(device_status_record) == 40);

// The driver information record (1072 bytes).
struct driver_info_record {
    ULONG mode;             // 2 in minimal mode (or a start out of memory), else 1
    ULONG interface_level;  // 125
    ULONG reserved8[3];
    ULONG major, minor, micro, build;
    UCHAR eb_map;           // 1 when the card has an erase-block map
    UCHAR reserved37[3];
    ULONG reserved40[2];
    char version[1024];
};
static_assert(sizeof(driver_info_record) == 1072);

// The attached data device's requests: its write mode and throttling summary (40 bytes), whether
// it accepts writes (u32), and a block-device request passed to it. -22 without one.
int write_mode_summary(pipeline_device* card, const control_record* record);
int writes_allowed(pipeline_device* card, const control_record* record);
int data_device_pass(pipeline_device* card, ULONG number, const control_record* record);

// The status and driver information requests on a record in kernel memory (the card's
// operations for a partition's device, card_ops.h): as PAV_IOCTL_GET_STATUS and
// PAV_IOCTL_GET_DRIVER_INFO answer. PASSIVE_LEVEL.
int card_status_record(pipeline_device* card, void* record, ULONG bytes);
int card_driver_info_record(pipeline_device* card, void* record, ULONG bytes);

// Fills offsets 4-28 of a status record: 0, or -KPAV_EINVAL when the owner's progress failed.
int fill_device_status(device_status_record* record, pipeline_device* card);
// Fills a zeroed driver information record except offset 0.
void fill_driver_info(driver_info_record* record, pipeline_device* card);
