// The data block device's state, its operations that move no data, and its read-only mode.
#include "driver/store/io/bdev_data.h"

#include "driver/platform/errno_table.h"
#include "driver/platform/log.h"
#include "driver/store/io/bdev_read.h"
#include "driver/store/log/datalog.h"
#include "driver/store/map/mdt.h"

namespace {

// Names indexed by read-only reason, twelve of them to match BDEV_RO_REASONS; bdev_ro_reason_name
// guards the index before using this table.
const char* const reason_names[BDEV_RO_REASONS] = {
    "none",          "user request", "no blocks",     "out of memory", "failed die",       "failed blocks",
    "power adapter", "assert",       "power limit",   "hardware failure", "excess failures", "thermal"};

// A feature id's 16 bytes, read as two 64-bit words in memory order so that bdev_has_feature can
// compare each half with one test.
struct feature_id {
    ULONG64 first;
    ULONG64 second;
};

// Valid only after bdev_data_init has stored the record in `owner`; every operation in this table
// reaches its state through this cast.
bdev_data* data_of(bdev* device) {
    return (bdev_data*)device->owner;
}

}  // namespace

// Installed by bdev_data_init; get_info is left empty, and query_id answers feature ids through
// bdev_has_feature.
const bdev_ops bdev_data_ops = {
    .open = bdev_open,
    .release = bdev_release,
    .ioctl = bdev_ioctl,
    .submit_read = bdev_submit_read,
    .submit_flush = bdev_submit_flush,
    .submit_write = bdev_submit_write,
    .set_state = bdev_set_run_state,
    .query_id = bdev_has_feature,
    .get_info = nullptr,
};

// Any index from BDEV_RO_REASONS upward reads as "none" instead of reaching past the table.
const char* bdev_ro_reason_name(ULONG reason) {
    return reason < BDEV_RO_REASONS ? reason_names[reason] : "none";
}

void bdev_data_init(bdev* device, bdev_data* data, mdt_context* mdt) {
    PAGED_CODE();
    // Zeroing first means every field not set below starts at 0: no opens, every level 0, write
    // mode normal, reason none.
    RtlZeroMemory(data, sizeof *data);
    data->mdt = mdt;
    kpav_spinlock_init(&data->mode_lock, "write mode");
    kpav_state_init(&data->run_state, BDEV_RUN_ATTACHED);
    kpav_spinlock_init(&data->throttle_lock, "write throttle");
    kpav_cv_init(&data->throttle_cv, "write throttle");
    // Without a metadata table or log, reserve_unit stays 0.
    if (mdt != nullptr && mdt->log != nullptr) {
        data->reserve_unit = mdt->log->packets_per_leb;
    }
    device->owner = data;
    device->ops = &bdev_data_ops;
}

int bdev_open(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Open and release only count, with no check on the count's value, so a release without an
    // open takes it below zero.
    InterlockedIncrement(&data_of(device)->open_count);
    return 0;
}

int bdev_release(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    InterlockedDecrement(&data_of(device)->open_count);
    return 0;
}

int bdev_has_feature(bdev* device, const void* id_bytes) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    feature_id id;
    // Copying into a local lets `id_bytes` have any alignment.
    RtlCopyMemory(&id, id_bytes, sizeof id);
    if (id.first == 0x22424B06BF7D7E91ull && id.second == 0x115AD7217EF56EA2ull) {
        return 1;
    }
    if (id.first == 0xCC44FABB62A213E8ull && id.second == 0x3C7A85F91029B09Aull) {
        // This id is answered by the record's atomic_writes flag, so the answer follows the
        // device's format.
        return data_of(device)->atomic_writes != 0 ? 1 : 0;
    }
    // {0xDF4EA978DA161967, 0xAEE08B0548505780} and every other id.
    return 0;
}

int bdev_set_run_state(bdev* device, ULONG request) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    kpav_state* state = &data_of(device)->run_state;
    // Read before the change only so the error message can show the state the device was in.
    ULONG original = state->value;
    if (request == 1) {
        if (kpav_state_change(state, BDEV_RUN_RUNNING, 1, BDEV_RUN_ATTACHED) == 0) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to set block device state to running. (original state %d)\n",
                       device->name, (int)original);
        }
    } else if (request == 2) {
        // A failed change to quiescing is not reported when the device has already been torn down.
        if (kpav_state_change(state, BDEV_RUN_QUIESCING, 1, BDEV_RUN_RUNNING) == 0 &&
            state->value != BDEV_RUN_TORN_DOWN) {
            kpav_print(KPAV_CLASS_ERROR, "%s: Unable to set block device state to quiescing. (original state %d)\n",
                       device->name, (int)original);
        }
    }
    // Both requests, whether they succeed or not, and every other value report -KPAV_ENOTTY.
    return -KPAV_ENOTTY;
}

void bdev_bracket(bdev* device, int starting) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    const kpav_block_ops* ops = device->block_ops;
    if (ops != nullptr && ops->bracket != nullptr) {
        ops->bracket(device, starting);
    }
}

ULONG bdev_write_mode(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    return (ULONG)ReadNoFence((volatile LONG*)&data_of(device)->write_mode);
}

bool bdev_refuses_writes(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    // Only one step down: a partition's writes are judged by the device directly beneath it.
    bdev* data_device = device->underlying != nullptr ? device->underlying : device;
    // Either bit 0 of the read-only switch or the computed write mode is enough to refuse.
    return (data_of(data_device)->read_only_switch & 1) != 0 || bdev_write_mode(data_device) == BDEV_WRITE_READ_ONLY;
}

void bdev_update_read_only(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    bdev_data* data = data_of(device);
    // Two recomputes at once could store a stale mode: one at a time.
    kpav_spin_lock(&data->mode_lock);
    LONG mode = 0;
    ULONG reason = 0;
    // The strict comparison keeps the lowest reason among equal levels: levels 1 at reason 3, 2 at
    // reason 5 and 2 at reason 11 give mode 2, reason 5.
    for (ULONG i = 0; i < BDEV_RO_REASONS; i++) {
        LONG level = ReadNoFence(&data->levels[i]);
        if (level > mode) {
            mode = level;
            reason = i;
        }
    }
    ULONG previous = data->write_mode;
    WriteNoFence((volatile LONG*)&data->write_mode, mode);
    data->mode_reason = reason;
    kpav_spin_unlock(&data->mode_lock);
    // Logged after the unlock, and only when crossing into or out of read-only, so a move between
    // normal and reduced prints nothing.
    if ((ULONG)mode == BDEV_WRITE_READ_ONLY && previous != BDEV_WRITE_READ_ONLY) {
        kpav_print(KPAV_CLASS_WARNING, "WARNING: Entering read-only mode (%s).\n", bdev_ro_reason_name(reason));
    } else if ((ULONG)mode != BDEV_WRITE_READ_ONLY && previous == BDEV_WRITE_READ_ONLY) {
        kpav_print(KPAV_CLASS_NORMAL, "%s: Exiting read-only mode.\n", device->name);
    }
}

int bdev_clear_read_only(bdev* device) {
    KPAV_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (device == nullptr || device->owner == nullptr) {
        return -KPAV_ENODEV;
    }
    bdev_data* data = data_of(device);
    bool any = false;
    // The exchange reads and zeroes each level in one step, so a level raised during the loop is
    // either cleared or kept, never lost halfway.
    for (volatile LONG& level : data->levels) {
        if (InterlockedExchange(&level, 0) != 0) {
            any = true;
        }
    }
    // When every level was already 0, the mode is left alone; read_only_switch is not touched here
    // at all.
    if (any) {
        bdev_update_read_only(device);
    }
    return 0;
}
