#include "driver/control/control_ioctl.h"

#include "driver/volume/attach.h"
#include "driver/store/format.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/log/mgmt.h"
#include "driver/store/log/nvdata.h"
#include "driver/pipeline/ebinfo.h"

#include "driver/control/control_codes.h"
#include "driver/control/control_handlers.h"
#include "driver/control/ioctl_device.h"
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

// Requests this entry serves itself. *served is false for a number it leaves to others.
int serve_inline(pipeline_device* card, ULONG number, const control_record* record, bool* served) {
    PAGED_CODE();
    *served = true;
    switch (number) {
    case PAV_IOCTL_GET_CHANNEL_COUNT: {
        ULONG channels = 1;
        return control_copy_out(record, 0, &channels, sizeof channels);
    }
    case PAV_IOCTL_GET_INTERFACE_LEVEL: {
        ULONG64 level = PAV_INTERFACE_LEVEL;
        return control_copy_out(record, 0, &level, sizeof level);
    }
    case PAV_IOCTL_GET_GLOBAL_8: {
        ULONG words[2] = {kpav_param_count(), kpav_param_count() * (ULONG)KPAV_PARAM_NAME_SIZE};
        return control_copy_out(record, 0, words, sizeof words);
    }
    case PAV_IOCTL_GET_VERSION:
        // The text and its NUL; the rest of the record stays as the caller sent it.
        return control_copy_out(record, 0, pav_version_string, (ULONG)strlen(pav_version_string) + 1);
    case PAV_IOCTL_GET_8_73: {
        // The NV data's first two feature-flag bytes.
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
    case PAV_IOCTL_GET_40_28:
        return write_mode_summary(card, record);
    case PAV_IOCTL_GET_STATUS_4:
        return writes_allowed(card, record);
    case PAV_IOCTL_HOLD:
    case PAV_IOCTL_RELEASE:
        return raw_access_hold(card, number == PAV_IOCTL_HOLD, record);
    case PAV_IOCTL_ATTACH: {
        ULONG flags = 0;
        if (control_copy_in(record, 0, &flags, sizeof flags) != 0) {
            return -KPAV_EFAULT;
        }
        if (card->nand == nullptr) {
            return -KPAV_ENODEV;  // no channel: nothing to attach
        }
        return attach_block_device(card->nand, card->card_number, flags);
    }
    case PAV_IOCTL_BDEV_PASS:
        return data_device_pass(card, number, record);
    case PAV_IOCTL_FORMAT: {
        format_request request;
        if (control_copy_in(record, 0, &request, sizeof request) != 0) {
            return -KPAV_EFAULT;
        }
        if (card->nand == nullptr) {
            return -KPAV_ENODEV;  // no channel: nothing to format
        }
        int rc = format_start(card->nand, &request);
        if (rc < 0) {
            return rc;
        }
        return control_copy_out(record, 0, &request, sizeof request);
    }
    case PAV_IOCTL_SET_FLAG_4:
        return mel_write_hold(card, record);
    case PAV_IOCTL_MEL_FLUSH:
    case PAV_IOCTL_MEL_RESET_MARKERS: {
        nand_dev* channel = card->nand;
        if (channel == nullptr || ebinfo_table(channel) == nullptr) {
            return -KPAV_ENODEV;  // no erase-block information: no map to rebuild or discard
        }
        if (number == PAV_IOCTL_MEL_FLUSH) {
            mel_reset(channel);
        } else {
            mel_discard(channel);
        }
        return 0;
    }
    case PAV_IOCTL_MEL_INFO: {
        ULONG length = 0;
        if (control_copy_in(record, 0, &length, sizeof length) != 0) {
            return -KPAV_EFAULT;
        }
        if (card->nand == nullptr) {
            return -KPAV_ENODEV;
        }
        // The reply goes to the caller's buffer as long as its first word says (the record the
        // shell locked covers it, control_record_extent).
        UCHAR* buffer = control_record_range(record, 0, length < record->length ? length : record->length, true);
        if (buffer == nullptr) {
            return -KPAV_EFAULT;
        }
        return mel_get_entries(card->nand, card->adapter_serial, buffer, length < record->length ? length : record->length);
    }
    case PAV_IOCTL_UNSUPPORTED_13:
    case PAV_IOCTL_UNSUPPORTED_87:
        return -KPAV_ENOTTY;
    case PAV_IOCTL_DETACH: {
        ULONG flags = 0;
        if (control_copy_in(record, 0, &flags, sizeof flags) != 0) {
            return -KPAV_EFAULT;
        }
        if (card->nand == nullptr || !attach_card_attached(card->nand)) {
            kpav_print(KPAV_CLASS_NORMAL, "%s: pav-blk not attached\n", pav_card_name(card));
            return -KPAV_EINVAL;
        }
        return detach_block_device(card->nand, flags | DETACH_GOING_AWAY);
    }
    // The data device's and the partitions' requests.
    case PAV_IOCTL_SET_REDUCED_WRITE:
        return set_reduced_write(card, record);
    case PAV_IOCTL_PART_E8:
        return partition_create(card, record);
    case PAV_IOCTL_PART_E9:
        return partition_delete(card, record);
    case PAV_IOCTL_PART_EB:
        return partition_find(card, record);
    case PAV_IOCTL_PART_BLOCK_OP:
        return partition_wipe(card, record);
    case PAV_IOCTL_PART_EA:
        return partition_pass(card, number, 0, record);
    case PAV_IOCTL_PART_ED:
        return partition_pass(card, number, 4, record);
    default:
        *served = false;
        return 0;
    }
}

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
    bool served = false;
    int rc = serve_inline(card, number, record, &served);
    if (served) {
        return rc;
    }
    rc = control_handle(card, number, record, &served);
    if (served) {
        return rc;
    }
    return ioctl_device(number, record, card);
}
