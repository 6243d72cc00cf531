// The card's device information record: what a user-side program needs to name the card (its
// number, serial numbers, display name, controller kind) and, when the store is attached, the
// data log's identity.
#pragma once

#include "driver/card/pipeline_device.h"
#include "driver/control/control_record.h"
#include "driver/platform/os.h"

// The device information record (904 bytes, little-endian, zero where nothing is said).
#pragma pack(push, 1)
struct device_info_record {
    ULONG request;             // left 0
    char name[33];             // "dov%d"
    char board_serial[129];    // the controller board's serial number
    char serial[129];          // the card's (adapter's) serial number
    UCHAR kind;                // 2 for controller generations 2 and 5, else 3
    char display_name[256];
    UCHAR log_identity[16];    // the data log's volume identity while the data device holds the card
    UCHAR board_data[320];     // the MID's Board section that named the board
    UCHAR controller_flags[2]; // zero in minimal mode
    UCHAR reserved890[6];
    UCHAR one;                 // 1
    USHORT level;              // 256
    UCHAR reserved899[5];
};
#pragma pack(pop)
static_assert(sizeof(device_info_record) == 904);
static_assert(offsetof(device_info_record, board_serial) == 37);
static_assert(offsetof(device_info_record, serial) == 166);
static_assert(offsetof(device_info_record, kind) == 295);
static_assert(offsetof(device_info_record, display_name) == 296);
static_assert(offsetof(device_info_record, log_identity) == 552);
static_assert(offsetof(device_info_record, board_data) == 568);
static_assert(offsetof(device_info_record, controller_flags) == 888);
static_assert(offsetof(device_info_record, one) == 896);
static_assert(offsetof(device_info_record, level) == 897);

// The card's two controller flag bytes, from the capability word its NAND controller's
// initialisation read (CSR 0x1238): the first is 1 when the microcode drives the NAND bus (bit
// 3), the second the controller's own flags (bits 0, 6 and 21 as bits 0, 1 and 2). The second,
// when 0, lets a raw NAND request ask for the controller's ordering of its commands.
struct controller_flag_bytes {
    UCHAR first;
    UCHAR second;
};
controller_flag_bytes card_controller_flags(const pipeline_device* card);

// Fills `record` (zeroed by the caller). APC_LEVEL at most.
void fill_device_info(device_info_record* record, pipeline_device* card);

// PAV_IOCTL_GET_DEVICE_INFO: the record built in pool and copied to the caller: 0, -12 without
// pool, -14 when the copy faults. PASSIVE_LEVEL.
int get_device_info(pipeline_device* card, const control_record* record);
