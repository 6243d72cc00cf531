/*
 * Builds the device information record a user-side program reads to name the card. get_device_info
 * allocates a zeroed record in pool and has fill_device_info fill it, then copies it to the
 * caller's locked record and frees it. fill_device_info copies the card's names, serial numbers
 * and board data, and reads the data log's identity under the attach lock. Outside minimal mode it
 * also takes the two controller flag bytes that card_controller_flags reads from the NAND
 * controller state.
 */
#include "driver/control/device_info.h"

#include <cstring>

#include "driver/volume/attach.h"
#include "driver/controller/mid.h"
#include "driver/controller/startup.h"
#include "driver/pipeline/nand_dev.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/kassert.h"
#include "driver/platform/memory.h"

namespace {

// Copies at most size - 1 bytes of `source`, stopping at its terminator, and always ends the copy
// with a 0. A 40-character name copied into the 33-byte name field keeps its first 32 characters
// and a 0.
void copy_text(char* destination, size_t size, const char* source) {
    size_t length = strnlen(source, size - 1);
    RtlCopyMemory(destination, source, length);
    destination[length] = 0;
}

}  // namespace

// A card without a NAND channel reports both flag bytes as 0.
controller_flag_bytes card_controller_flags(const pipeline_device* card) {
    if (card->nand == nullptr) {
        return controller_flag_bytes{0, 0};
    }
    const nand_controller_state& c = card->nand->nandc;
    return controller_flag_bytes{c.microcode, c.gen3_flags};
}

void fill_device_info(device_info_record* record, pipeline_device* card) {
    KPAV_IRQL_AT_MOST(APC_LEVEL);
    copy_text(record->name, sizeof record->name, card->name);
    if (card->mid != nullptr) {
        copy_text(record->board_serial, sizeof record->board_serial, card->mid->board_serial);
        static_assert(sizeof record->board_data == sizeof card->mid->board_data);
        RtlCopyMemory(record->board_data, card->mid->board_data, sizeof record->board_data);
    }
    copy_text(record->serial, sizeof record->serial, card->adapter_serial);
    // Generations 2 and 5 give kind 2; every other generation gives 3.
    record->kind = card->generation == 2 || card->generation == 5 ? 2 : 3;
    copy_text(record->display_name, sizeof record->display_name, card->display_name);
    // The data log's identity, read while the attach record cannot go (it leaves the card under
    // the attach lock).
    kpav_spin_lock(&card->attach_lock);
    // The identity is copied only while an attach record exists and the data device has claimed
    // the card; otherwise the 16 bytes stay as the caller zeroed them.
    if (card->attached != nullptr && pav_data_device_claimed(card)) {
        RtlCopyMemory(record->log_identity, card->attached->log.format.volume_id, sizeof record->log_identity);
    }
    kpav_spin_unlock(&card->attach_lock);
    // In minimal mode the flag bytes are left at the caller's zero.
    if ((card->minimal_mode_reasons & PAV_MINIMAL) == 0) {
        controller_flag_bytes flags = card_controller_flags(card);
        record->controller_flags[0] = flags.first;
        record->controller_flags[1] = flags.second;
    }
    record->one = 1;
    record->level = 256;
}

int get_device_info(pipeline_device* card, const control_record* record) {
    PAGED_CODE();
    // The zeroed allocation is what leaves every field that fill_device_info does not set at 0.
    // The record is freed whether or not the copy out faults, and the copy's result is the answer.
    auto* r = (device_info_record*)kpav_zalloc(sizeof(device_info_record), KPAV_TAG_VML);
    if (r == nullptr) {
        return -KPAV_ENOMEM;
    }
    fill_device_info(r, card);
    int rc = control_copy_out(record, 0, r, sizeof *r);
    kpav_free(r, KPAV_TAG_VML);
    return rc;
}
