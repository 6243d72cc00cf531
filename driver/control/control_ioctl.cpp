#include "driver/control/control_ioctl.h"

#include "driver/volume/attach.h"
#include "driver/store/format.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/log/mgmt.h"
#include "driver/store/log/nvdata.h"
#include "driver/pipeline/ebinfo.h"

#include "driver/control/control_codes.h"
#include "driver/control/control_handlers.h"
#include "driver/control/device_info.h"
#include "driver/control/device_requests.h"
#include "driver/control/eb_requests.h"
#include "driver/control/raw_nand_request.h"
#include "driver/control/partition_requests.h"
#include "driver/controller/startup.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/log.h"
#include "driver/platform/params.h"
#include "driver/platform/version.h"

#include <cstring>

namespace {

bool in_minimal_mode(const pipeline_device* card) {
    return (card->minimal_mode_reasons & PAV_MINIMAL) != 0;
}

// The erase-block map's write hold: a non-zero value holds the map's writes, 0 releases them and
// writes the map (in full when it has no valid copy). Without a map the answer is -22. With 0, a
// card none of whose blocks is in use (each unmarked block's seed 0) has every block's management
// header read again; with its map written that completes the management data a blank card's
// start could not read, and attach is no longer disabled.
int mel_write_hold(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG value = 0;
    if (control_copy_in(record, 0, &value, sizeof value) != 0) {
        return -KPAV_EFAULT;
    }
    nand_dev* channel = card->nand;
    eb_table* table = channel != nullptr ? ebinfo_table(channel) : nullptr;
    if (table == nullptr) {
        return -KPAV_ENODEV;  // no erase-block information: nothing to hold or write
    }
    int rc = -KPAV_EINVAL;
    if (mel_present(channel)) {
        mel_set_write_hold(channel, value != 0 ? 1 : 0);
        rc = 0;
    }
    if (value != 0) {
        return rc;
    }
    for (ULONG eb = 0; eb < table->count; eb++) {
        if (table->info[eb].mel_mark == EB_MEL_NONE && ebinfo_seed(channel, (USHORT)eb) != 0) {
            return rc;
        }
    }
    rc = mgmt_headers_read_all(channel);
    // The card's management data is read now, map and headers: an attach the start disabled for
    // want of them may run.
    if (rc == 0 && !mel_no_map(channel)) {
        table->attach_disabled = 0;
    }
    return rc;
}

int get_channel_count(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    ULONG channels = 1;
    return control_copy_out(record, 0, &channels, sizeof channels);
}

int get_interface_level(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    ULONG64 level = PAV_INTERFACE_LEVEL;
    return control_copy_out(record, 0, &level, sizeof level);
}

int get_param_count(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    ULONG words[2] = {kpav_param_count(), kpav_param_count() * (ULONG)KPAV_PARAM_NAME_SIZE};
    return control_copy_out(record, 0, words, sizeof words);
}

int get_version(pipeline_device*, const control_record* record) {
    PAGED_CODE();
    // The text and its NUL; the rest of the record stays as the caller sent it.
    return control_copy_out(record, 0, pav_version_string, (ULONG)strlen(pav_version_string) + 1);
}

// The NV data's first two feature-flag bytes.
int get_nv_flag_bytes(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    UCHAR bytes[8] = {};
    nvdata_info info;
    int rc = card->nand != nullptr ? nvdata_get_info(card->nand, &info) : -KPAV_EPERM;
    if (rc == 0) {
        bytes[0] = info.flags[NV_INFO_NV_FLAG2];
        bytes[1] = info.flags[NV_INFO_NV_FLAG1];
    }
    int copied = control_copy_out(record, 0, bytes, sizeof bytes);
    return copied != 0 ? -KPAV_EFAULT : rc;
}

int raw_access_take(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return raw_access_hold(card, true, record);
}

int raw_access_release(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return raw_access_hold(card, false, record);
}

// The attach, and its outcome written back over the flags (the caller's record may be read-only:
// then it has none).
int attach_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG flags = 0;
    if (control_copy_in(record, 0, &flags, sizeof flags) != 0) {
        return -KPAV_EFAULT;
    }
    if (card->nand == nullptr) {
        return -KPAV_ENODEV;  // no channel: nothing to attach
    }
    ULONG why = ATTACH_DONE;
    int rc = attach_block_device(card->nand, card->card_number, flags, &why);
    ULONG outcome = control_outcome(why, rc);
    control_copy_out(record, 0, &outcome, sizeof outcome);
    return rc;
}

// The detach, and whether the metadata were saved written back over the flags.
int detach_request(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG flags = 0;
    if (control_copy_in(record, 0, &flags, sizeof flags) != 0) {
        return -KPAV_EFAULT;
    }
    if (card->nand == nullptr || !attach_card_attached(card->nand)) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: pav-blk not attached\n", pav_card_name(card));
        return -KPAV_EINVAL;
    }
    ULONG save = DETACH_SAVE_SKIPPED;
    int save_error = 0;
    int rc = detach_block_device(card->nand, flags | DETACH_GOING_AWAY, &save, &save_error);
    if (rc == 0) {
        ULONG outcome = control_outcome(save, save_error);
        control_copy_out(record, 0, &outcome, sizeof outcome);
    }
    return rc;
}

int bdev_pass(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return data_device_pass(card, PAV_IOCTL_BDEV_PASS, record);
}

int format_card(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    format_request request;
    if (control_copy_in(record, 0, &request, sizeof request) != 0) {
        return -KPAV_EFAULT;
    }
    if (card->nand == nullptr) {
        return -KPAV_ENODEV;  // no channel: nothing to format
    }
    ULONG why = FORMAT_STARTED;
    int rc = format_start(card->nand, &request, &why);
    if (rc < 0) {
        // The refusal's reason where the id would be, the rest of the record as sent.
        ULONG outcome = control_outcome(why, rc);
        control_copy_out(record, offsetof(format_request, format_id), &outcome, sizeof outcome);
        return rc;
    }
    return control_copy_out(record, 0, &request, sizeof request);
}

// The erase-block map's rebuild (flush) and its discard (markers reset).
int mel_rebuild_or_discard(pipeline_device* card, bool rebuild) {
    PAGED_CODE();
    nand_dev* channel = card->nand;
    if (channel == nullptr || ebinfo_table(channel) == nullptr) {
        return -KPAV_ENODEV;  // no erase-block information: no map to rebuild or discard
    }
    if (rebuild) {
        mel_reset(channel);
    } else {
        mel_discard(channel);
    }
    return 0;
}

int mel_flush(pipeline_device* card, const control_record*) {
    PAGED_CODE();
    return mel_rebuild_or_discard(card, true);
}

int mel_reset_markers(pipeline_device* card, const control_record*) {
    PAGED_CODE();
    return mel_rebuild_or_discard(card, false);
}

int mel_info(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG length = 0;
    if (control_copy_in(record, 0, &length, sizeof length) != 0) {
        return -KPAV_EFAULT;
    }
    if (card->nand == nullptr) {
        return -KPAV_ENODEV;
    }
    // The reply goes to the caller's buffer as long as its first word says (the record the
    // shell locked covers it, control_record_extent).
    ULONG reach = length < record->length ? length : record->length;
    UCHAR* buffer = control_record_range(record, 0, reach, true);
    if (buffer == nullptr) {
        return -KPAV_EFAULT;
    }
    return mel_get_entries(card->nand, card->adapter_serial, buffer, reach);
}

int partition_pass_ea(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return partition_pass(card, PAV_IOCTL_PART_EA, 0, record);
}

int partition_pass_ed(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    return partition_pass(card, PAV_IOCTL_PART_ED, 4, record);
}

int nop(pipeline_device*, const control_record*) {
    PAGED_CODE();
    return 0;
}

// Known numbers the card does not serve: the shell tries its own requests.
int not_served(pipeline_device*, const control_record*) {
    PAGED_CODE();
    return -KPAV_ENOTTY;
}

using control_handler = int (*)(pipeline_device* card, const control_record* record);

struct control_request {
    ULONG code;
    control_handler handler;
};

// Every number a card serves, by exact comparison; any other answers -KPAV_ENOTTY. Each handler
// runs at PASSIVE_LEVEL in the caller's thread, after the lock-mode and minimal-mode filters.
constexpr control_request control_requests[] = {
    // The interface and the driver.
    {.code = PAV_IOCTL_GET_CHANNEL_COUNT, .handler = get_channel_count},
    {.code = PAV_IOCTL_GET_INTERFACE_LEVEL, .handler = get_interface_level},
    {.code = PAV_IOCTL_GET_GLOBAL_8, .handler = get_param_count},
    {.code = PAV_IOCTL_GET_VERSION, .handler = get_version},
    {.code = PAV_IOCTL_GET_DRIVER_INFO, .handler = get_driver_info},
    {.code = PAV_IOCTL_GET_PARAM, .handler = get_param},
    {.code = PAV_IOCTL_SET_PARAM, .handler = set_param},
    {.code = PAV_IOCTL_LIST_PARAMS, .handler = list_params},
    {.code = PAV_IOCTL_KINFO, .handler = kinfo_request},
    {.code = PAV_IOCTL_LOCK_MODE, .handler = lock_mode_operation},
    {.code = PAV_IOCTL_NOP_39, .handler = nop},
    {.code = PAV_IOCTL_UNSUPPORTED_13, .handler = not_served},
    {.code = PAV_IOCTL_UNSUPPORTED_87, .handler = not_served},

    // The card's identity and status.
    {.code = PAV_IOCTL_GET_STATUS, .handler = get_status},
    {.code = PAV_IOCTL_GET_IDS, .handler = get_ids},
    {.code = PAV_IOCTL_CAPABILITIES, .handler = capabilities_request},
    {.code = PAV_IOCTL_GET_COUNTERS, .handler = get_counters},
    {.code = PAV_IOCTL_CHANNEL_QUERY, .handler = channel_query},
    {.code = PAV_IOCTL_OPEN_OP, .handler = beacon_request},
    {.code = PAV_IOCTL_GET_DEVICE_INFO, .handler = get_device_info},
    {.code = PAV_IOCTL_DUMP_STATUS, .handler = dump_status},

    // The NV data.
    {.code = PAV_IOCTL_GET_8_73, .handler = get_nv_flag_bytes},
    {.code = PAV_IOCTL_GET_ODOMETER_DATA, .handler = get_odometer},
    {.code = PAV_IOCTL_GET_UUID, .handler = get_uuid},
    {.code = PAV_IOCTL_GET_FORMAT_INFO, .handler = get_format_info},

    // The store: format, attach and detach, the data device, the partitions.
    {.code = PAV_IOCTL_FORMAT, .handler = format_card},
    {.code = PAV_IOCTL_GET_CAPACITY, .handler = get_capacity},
    {.code = PAV_IOCTL_ATTACH, .handler = attach_request},
    {.code = PAV_IOCTL_DETACH, .handler = detach_request},
    {.code = PAV_IOCTL_SET_ATTACH_STATE, .handler = set_attach_state},
    {.code = PAV_IOCTL_GET_ATTACH_INFO, .handler = get_attach_info},
    {.code = PAV_IOCTL_LOG_QUERY, .handler = log_query},
    {.code = PAV_IOCTL_GET_40_28, .handler = write_mode_summary},
    {.code = PAV_IOCTL_GET_STATUS_4, .handler = writes_allowed},
    {.code = PAV_IOCTL_BDEV_PASS, .handler = bdev_pass},
    {.code = PAV_IOCTL_SET_REDUCED_WRITE, .handler = set_reduced_write},
    {.code = PAV_IOCTL_PART_E8, .handler = partition_create},
    {.code = PAV_IOCTL_PART_E9, .handler = partition_delete},
    {.code = PAV_IOCTL_PART_EB, .handler = partition_find},
    {.code = PAV_IOCTL_PART_BLOCK_OP, .handler = partition_wipe},
    {.code = PAV_IOCTL_PART_EA, .handler = partition_pass_ea},
    {.code = PAV_IOCTL_PART_ED, .handler = partition_pass_ed},

    // Raw access to the media.
    {.code = PAV_IOCTL_HOLD, .handler = raw_access_take},
    {.code = PAV_IOCTL_RELEASE, .handler = raw_access_release},
    {.code = PAV_IOCTL_RAW_NAND_REQUEST, .handler = raw_nand_request},

    // The erase-block map and the erase blocks.
    {.code = PAV_IOCTL_SET_FLAG_4, .handler = mel_write_hold},
    {.code = PAV_IOCTL_MEL_FLUSH, .handler = mel_flush},
    {.code = PAV_IOCTL_MEL_RESET_MARKERS, .handler = mel_reset_markers},
    {.code = PAV_IOCTL_MEL_INFO, .handler = mel_info},
    {.code = PAV_IOCTL_MEL_USER_EVENT, .handler = mel_user_event_request},
    {.code = PAV_IOCTL_MEL_OPEN_MARKERS, .handler = mel_place_copies},
    {.code = PAV_IOCTL_LEB_QUERY, .handler = leb_query},
    {.code = PAV_IOCTL_LEB_OP, .handler = leb_information},
    {.code = PAV_IOCTL_EB_CAPACITY, .handler = eb_capacity},
    {.code = PAV_IOCTL_EB_ADDRESS, .handler = eb_address},
    {.code = PAV_IOCTL_EB_INFO, .handler = eb_offset_information},
    {.code = PAV_IOCTL_EB_PAD_INFO, .handler = eb_pad_conversion},
    {.code = PAV_IOCTL_GET_16_88, .handler = eb_count_words},
    {.code = PAV_IOCTL_GET_16_8D, .handler = eb_pad_words},
    {.code = PAV_IOCTL_EB_RECOMPUTE, .handler = eb_set_seed},
    {.code = PAV_IOCTL_RW_4_91, .handler = eb_get_seed},

    // PCI.
    {.code = PAV_IOCTL_GET_PCI_LOCATION, .handler = get_pci_location},
    {.code = PAV_IOCTL_GET_PCIE_CAPS, .handler = get_pcie_caps},
    {.code = PAV_IOCTL_GET_PCIE_LINK, .handler = get_pcie_link},
    {.code = PAV_IOCTL_PCI_CONFIG_READ, .handler = pci_config_read},
    {.code = PAV_IOCTL_PCI_CONFIG_WRITE, .handler = pci_config_write},

    // The controller: registers, environment, NAND part, management processor, firmware.
    {.code = PAV_IOCTL_CSR_READ, .handler = csr_access_read},
    {.code = PAV_IOCTL_CSR_WRITE, .handler = csr_access_write},
    {.code = PAV_IOCTL_SET_CMD_TIMEOUTS, .handler = set_command_timeouts},
    {.code = PAV_IOCTL_REINIT_CONTROLLER, .handler = reinit_controller},
    {.code = PAV_IOCTL_GET_ZERO_16, .handler = zero_16},
    {.code = PAV_IOCTL_SET_FAN_CONTROL, .handler = set_throttle_level},
    {.code = PAV_IOCTL_GET_FAN_CONTROL, .handler = get_throttle_level},
    {.code = PAV_IOCTL_GET_SENSOR_FIELD, .handler = get_power_reading},
    {.code = PAV_IOCTL_GET_CHANNEL_STATE, .handler = get_environment_state},
    {.code = PAV_IOCTL_SET_ALERTS, .handler = set_alerts},
    {.code = PAV_IOCTL_READ_SENSORS, .handler = read_sensors},
    {.code = PAV_IOCTL_GET_MEDIA_COUNTERS, .handler = get_throttle_statistics},
    {.code = PAV_IOCTL_GET_16_1D, .handler = get_nand_id},
    {.code = PAV_IOCTL_NAND_TIMING, .handler = nand_timing},
    {.code = PAV_IOCTL_COMPARE_48, .handler = nand_part_description},
    {.code = PAV_IOCTL_DEV_24_2C, .handler = interface_mode_bytes},
    {.code = PAV_IOCTL_DEV_REQUEST_320, .handler = geometry_request},
    {.code = PAV_IOCTL_PMP_WRITE, .handler = pmp_write},
    {.code = PAV_IOCTL_PMP_KV_READ, .handler = pmp_kv_read},
    {.code = PAV_IOCTL_PMP_QUERY_96, .handler = pmp_query_request},
    {.code = PAV_IOCTL_PMP_COMMAND_96, .handler = pmp_command_request},
    {.code = PAV_IOCTL_DEV_128_3F, .handler = pmp_link_settings},
    {.code = PAV_IOCTL_DEV_24_92, .handler = pmp_hop_descriptors},
    {.code = PAV_IOCTL_READ_CMEM_24, .handler = firmware_version_words},
    {.code = PAV_IOCTL_GET_FACTORY_INFO, .handler = factory_version_words},
    {.code = PAV_IOCTL_FIRMWARE_FAMILY, .handler = firmware_family_step},
};

// A number listed twice would be served by whichever entry comes first: each stands once.
constexpr bool control_codes_unique() {
    constexpr ULONG count = sizeof control_requests / sizeof control_requests[0];
    for (ULONG i = 0; i < count; i++) {
        for (ULONG j = i + 1; j < count; j++) {
            if (control_requests[i].code == control_requests[j].code) {
                return false;
            }
        }
    }
    return true;
}
static_assert(control_codes_unique());

}  // namespace

int raw_access_hold(pipeline_device* card, bool take, const control_record* record) {
    PAGED_CODE();
    LONG value = 0;
    if (control_copy_in(record, 0, &value, sizeof value) != 0) {
        return -KPAV_EFAULT;
    }
    if (value > 0) {
        return -KPAV_EINVAL;
    }
    ExAcquireFastMutex(&card->raw_access_mutex);
    int rc = 0;
    if (take) {
        if (card->data_device_claimed) {
            rc = -KPAV_EBUSY;
        } else {
            card->raw_access_holds++;
        }
    } else if (card->raw_access_holds == 0) {
        rc = -KPAV_EINVAL;  // a release without a hold would leave the card unclaimable
    } else {
        card->raw_access_holds--;
    }
    ExReleaseFastMutex(&card->raw_access_mutex);
    return rc;
}

int lock_mode_operation(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    ULONG words[2];
    if (control_copy_in(record, 0, words, sizeof words) != 0) {
        return -KPAV_EFAULT;
    }
    int rc = 0;
    switch (words[0]) {
    case 0: {
        LONG now = InterlockedDecrement(&card->lock_mode_count);
        if (now == 0) {
            InterlockedExchange(&card->lock_mode_owner, -1);
        } else {
            rc = -KPAV_EINVAL;
            if (now < 0) {
                InterlockedIncrement(&card->lock_mode_count);  // the count never stays negative
            }
        }
        break;
    }
    case 1:
        if (InterlockedIncrement(&card->lock_mode_count) >= 2) {
            InterlockedDecrement(&card->lock_mode_count);
            rc = -KPAV_EBUSY;
        } else {
            InterlockedExchange(&card->lock_mode_owner, (LONG)words[1]);
        }
        break;
    case 2:
        rc = ReadAcquire(&card->lock_mode_count) != 0 ? -KPAV_EBUSY : 0;
        break;
    case 3:
        InterlockedExchange(&card->lock_mode_count, 0);
        InterlockedExchange(&card->lock_mode_owner, -1);
        break;
    default:
        return -KPAV_EINVAL;
    }
    ULONG owner = (ULONG)ReadAcquire(&card->lock_mode_owner);
    if (control_copy_out(record, 4, &owner, sizeof owner) != 0) {
        return -KPAV_EFAULT;  // what the operation changed stays changed
    }
    return rc;
}

int Control_ioctl(pipeline_device* card, ULONG number, const control_record* record) {
    PAGED_CODE();
    if (card == nullptr) {
        kpav_print(KPAV_CLASS_NORMAL, "Control_ioctl() nand_dev is NULL\n");
        return -KPAV_EINVAL;
    }
    if (ReadAcquire(&card->lock_mode_count) != 0 && !pav_lock_mode_allows(number)) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: IOCTL 0x%x unsupported in lock mode\n", pav_card_name(card), number);
        return -KPAV_EINVAL;
    }
    if (in_minimal_mode(card) && !pav_minimal_mode_allows(number)) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: IOCTL 0x%x unsupported in minimal mode\n", pav_card_name(card), number);
        return -KPAV_EINVAL;
    }
    for (const control_request& r : control_requests) {
        if (r.code == number) {
            return r.handler(card, record);
        }
    }
    return -KPAV_ENOTTY;
}
