/*
 * Routes a control number to its handler by scanning one constant table of number and handler
 * pairs; the handler gets the card and the caller's record, and its answer passes back unchanged.
 * A number missing from the table answers -KPAV_ENOTTY. The handlers come from the request headers
 * included here; this file holds only two small ones and the table.
 */
#include "driver/control/ioctl_device.h"

#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/device_info.h"
#include "driver/control/device_requests.h"
#include "driver/control/eb_requests.h"
#include "driver/control/raw_nand_request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"

namespace {

// Accepts the request and answers 0 without reading the record or touching the card.
int nop(pipeline_device*, const control_record*) {
    PAGED_CODE();
    return 0;
}

// Adapts lock_mode_operation to the table's handler form, with the same paged-code check the other
// handlers make.
int lock_mode(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return lock_mode_operation(card, record);
}

// One table entry: a control number and the handler that serves it, called with the card first and
// the record second.
struct device_request {
    ULONG number;
    device_request_handler handler;
};

// Every number the dispatcher serves, by exact comparison.
constexpr device_request device_requests[] = {
    {PAV_IOCTL_NOP_39, nop},
    {PAV_IOCTL_GET_ZERO_16, zero_16},
    {PAV_IOCTL_SET_CMD_TIMEOUTS, set_command_timeouts},
    {PAV_IOCTL_REINIT_CONTROLLER, reinit_controller},
    {PAV_IOCTL_SET_FAN_CONTROL, set_throttle_level},
    {PAV_IOCTL_GET_FAN_CONTROL, get_throttle_level},
    {PAV_IOCTL_GET_SENSOR_FIELD, get_power_reading},
    {PAV_IOCTL_GET_16_1D, get_nand_id},
    {PAV_IOCTL_LOCK_MODE, lock_mode},
    {PAV_IOCTL_DUMP_STATUS, dump_status},
    {PAV_IOCTL_GET_CHANNEL_STATE, get_environment_state},
    {PAV_IOCTL_SET_ALERTS, set_alerts},
    {PAV_IOCTL_NAND_TIMING, nand_timing},
    {PAV_IOCTL_COMPARE_48, nand_part_description},
    {PAV_IOCTL_PMP_WRITE, pmp_write},
    {PAV_IOCTL_PMP_KV_READ, pmp_kv_read},
    {PAV_IOCTL_PMP_QUERY_96, pmp_query_request},
    {PAV_IOCTL_PMP_COMMAND_96, pmp_command_request},
    {PAV_IOCTL_READ_SENSORS, read_sensors},
    {PAV_IOCTL_DEV_128_3F, pmp_link_settings},
    {PAV_IOCTL_DEV_24_92, pmp_hop_descriptors},
    {PAV_IOCTL_GET_MEDIA_COUNTERS, get_throttle_statistics},
    {PAV_IOCTL_DEV_24_2C, interface_mode_bytes},
    {PAV_IOCTL_READ_CMEM_24, firmware_version_words},
    {PAV_IOCTL_GET_FACTORY_INFO, factory_version_words},
    {PAV_IOCTL_DEV_REQUEST_320, geometry_request},
    {PAV_IOCTL_GET_DEVICE_INFO, get_device_info},
    {PAV_IOCTL_FIRMWARE_FAMILY, firmware_family_step},
    {PAV_IOCTL_CSR_READ, csr_access_read},
    {PAV_IOCTL_CSR_WRITE, csr_access_write},
    {PAV_IOCTL_LEB_QUERY, leb_query},
    {PAV_IOCTL_EB_CAPACITY, eb_capacity},
    {PAV_IOCTL_RAW_NAND_REQUEST, raw_nand_request},
    {PAV_IOCTL_LEB_OP, leb_information},
    {PAV_IOCTL_EB_ADDRESS, eb_address},
    {PAV_IOCTL_EB_INFO, eb_offset_information},
    {PAV_IOCTL_EB_PAD_INFO, eb_pad_conversion},
    {PAV_IOCTL_GET_16_88, eb_count_words},
    {PAV_IOCTL_GET_16_8D, eb_pad_words},
    {PAV_IOCTL_EB_RECOMPUTE, eb_set_seed},
    {PAV_IOCTL_RW_4_91, eb_get_seed},
    {PAV_IOCTL_MEL_OPEN_MARKERS, mel_place_copies},
};

}  // namespace

// The scan is linear and stops at the first equal number, so a number listed twice reaches only
// its first handler. The arguments arrive as number, record, card and go to the handler as card,
// record.
int ioctl_device(ULONG number, const control_record* record, pipeline_device* card) {
    PAGED_CODE();
    for (const device_request& r : device_requests) {
        if (r.number == number) {
            return r.handler(card, record);
        }
    }
    return -KPAV_ENOTTY;
}
