/*
 * Assembles the card's data block device over the store's media fixture and drives single bios
 * through it synchronously. SetUp opens the log's append point, then start_device builds the
 * metadata table (with the validity bitmap when the fixture asks for it), makes it the log's
 * store, and allocates the bdev and its bio pool. stop_device undoes this in reverse.
 * restart_device rebuilds the device from a replay of the log after a reboot. take and try_take
 * build a bio chain over a test buffer, and submit_wait runs the chain and frees it.
 */
#include "tests/driver/store/io/data_device_fixture.h"

#include <cstring>

#include "driver/pipeline/request.h"
#include "driver/platform/errno_table.h"
#include "driver/platform/sgl.h"
#include "driver/store/log/atomic_note.h"
#include "driver/store/log/log_entry.h"
#include "driver/store/log/log_file.h"
#include "driver/store/log/log_scan.h"
#include "driver/store/map/mdt_store.h"
#include "driver/store/recovery/md_load.h"

void DataDeviceTest::SetUp() {
    StoreMediaTest::SetUp();
    if (HasFatalFailure()) return;
    open_point();
    if (HasFatalFailure()) return;
    start_device(false);
}

void DataDeviceTest::TearDown() {
    stop_device();
    StoreMediaTest::TearDown();
}

void DataDeviceTest::start_device(bool replay) {
    // Cleared first because restart_device runs this again after mdt_exit, and nothing from the
    // earlier table may remain.
    mdt_ = {};
    mdt_.log = &log_;
    mdt_.sector_space = sectors();
    if (tracks_validity()) {
        // The bitmap is made before mdt_init because its bits and bits per LEB are handed to the
        // table.
        ASSERT_EQ(vbm_summary_init(&vbm_, &log_, 0, (USHORT)log_.eb_count, log_.sector_size), 0);
        vbm_made_ = true;
        mdt_.validity = vbm_.bits;
        mdt_.bits_per_leb = vbm_.bits_per_leb;
        mdt_.bitmap = &vbm_;
    }
    mdt_attach attach = {sectors(), log_.sector_size};
    ASSERT_EQ(mdt_init(&mdt_, &attach), 0);
    ASSERT_EQ(lrbtree_reset(mdt_.map), 0);
    // From here the log reaches the table through mdt_store_ops; stop_device clears this before
    // mdt_exit so the log never holds the torn-down table.
    datalog_set_store(&log_, &mdt_store_ops, &mdt_);
    ASSERT_EQ(kpav_bio_init(nullptr), 0);
    ASSERT_EQ(bdev_alloc(&device_), 0);
    std::strcpy(device_->name, "dov0");
    device_->sector_size = log_.sector_size;
    device_->sector_count = sectors();
    device_->channel = channel();
    device_->sgl_capacity = channel()->sgl_capacity;
    bdev_data_init(device_, &data_, &mdt_);
    // Marked running before any bio is taken, as the tests submit right after SetUp.
    kpav_state_change(&data_.run_state, BDEV_RUN_RUNNING, 0);
    ASSERT_EQ(bio_pool_create(&pool_, nullptr, channel()->sgl_capacity, &memory_), 0);
    device_->pool = pool_;
    // With replay, the bitmap is started inside replay_log once the load has placed its records;
    // otherwise it is started here on an empty map.
    if (replay) {
        ASSERT_EQ(replay_log(), 0);
    } else if (vbm_made_) {
        ASSERT_EQ(vbm_start(&vbm_, &mdt_vbm_owner_ops, &mdt_), 0);
    }
}

void DataDeviceTest::stop_device() {
    // Checked because a failed assert in start_device can return before the pool is created.
    if (pool_ != nullptr) bio_pool_destroy(&pool_, &memory_);
    bdev_free(&device_);
    kpav_bio_exit();
    if (vbm_made_) {
        vbm_exit(&vbm_);
        vbmap_destroy(&vbm_);
        vbm_made_ = false;
    }
    datalog_set_store(&log_, nullptr, nullptr);
    mdt_exit(&mdt_);
}

void DataDeviceTest::restart_device() {
    stop_device();
    reboot();
    if (HasFatalFailure()) return;
    start_device(true);
    if (HasFatalFailure()) return;
    open_point();
    if (HasFatalFailure()) return;
    // The note that hides an atomic write the power cut short goes into the log for later scans.
    ASSERT_EQ(atomic_discard_note_write(&log_), 0);
}

int DataDeviceTest::replay_log() {
    // An empty log has nothing to load: 0 is returned and load_ is left as it was.
    if (log_.head_leb == PAV_NO_LEB) return 0;
    // What a reboot forgets: the LEBs' discard ranges come from the media alone.
    for (leb_record& record : lebs_) {
        record.discard_start = record.discard_end = record.discard_byte_start = record.discard_byte_end = 0;
    }
    load_ = {};
    load_.log = &log_;
    load_.mdt = &mdt_;
    load_.rmap_limit_mib = rmap_limit_mib_;
    load_.rsort_limit_mib = rsort_limit_mib_;
    load_.validity = vbm_made_ ? &vbm_ : nullptr;
    int rc = metadata_load(&load_, load_flags_);
    if (rc == 0 && vbm_made_) {
        // Where each LEB's last bitmap record lies, from the map just loaded or rebuilt; the
        // pacing (re)started from there.
        vbm_exit(&vbm_);
        rc = vbm_attach_index_load(&vbm_, &mdt_vbm_owner_ops, &mdt_, false);
        if (rc == 0) rc = vbm_start(&vbm_, &mdt_vbm_owner_ops, &mdt_);
    }
    return rc;
}

int DataDeviceTest::save_metadata() {
    md_store store{};
    store.log = &log_;
    store.mdt = &mdt_;
    store.validity = vbm_made_ ? &vbm_ : nullptr;
    if (vbm_made_) vbm_exit(&vbm_);  // no bitmap record is written after the save
    return datalog_write_metadata(&store);
}

bio* DataDeviceTest::take(ULONG command, ULONG64 start, ULONG64 count, void* buffer, bio* first) {
    bio* b = nullptr;
    // EXPECT rather than ASSERT, so a failed take is reported and yields null, which submit_wait
    // turns into an error status.
    EXPECT_EQ(try_take(command, start, count, buffer, first, &b), 0);
    return b;
}

int DataDeviceTest::try_take(ULONG command, ULONG64 start, ULONG64 count, void* buffer, bio* first, bio** out) {
    *out = nullptr;
    bio* b = nullptr;
    // On failure nothing was allocated and *out stays null.
    int rc = bio_alloc(pool_, device_, &b);
    if (rc != 0) return rc;
    b->command = command;
    b->base = start;
    b->count = count;
    if (buffer != nullptr) {
        rc = kpav_sgl_map_bytes(b->list, buffer, (ULONG)(count * device_->sector_size));
        // The unmapped bio is freed before it is chained, so the chain of `first` is untouched.
        if (rc != 0) {
            bio_free_chain(b);
            return rc;
        }
    }
    if (first != nullptr) bio_chain_append(first, b);
    *out = b;
    return 0;
}

int DataDeviceTest::submit_wait(bio* first) {
    if (first == nullptr) return -KPAV_ENOMEM;  // not taken (the failure is reported)
    InterlockedOr(&first->flags, BIO_SYNC);
    int rc = bdev_submit_bio(first);
    if (rc == -28 || rc == -16) {
        // Returned for a retry: the chain was not completed.
        bio_free_chain(first);
        return rc;
    }
    // The chain is freed only after the wait, once its completion has run.
    int status = bio_wait(first);
    bio_free_chain(first);
    return status;
}

int DataDeviceTest::write(ULONG64 start, const std::vector<UCHAR>& data) {
    // The guard lives until submit_wait returns, that is, until the bio has completed.
    dma_visible dma(data);
    return submit_wait(take(BIO_WRITE, start, data.size() / device_->sector_size, (void*)data.data()));
}

int DataDeviceTest::read(ULONG64 start, ULONG64 count, std::vector<UCHAR>* out) {
    // Filled with 0xEE so that sectors the read never wrote are told apart from zeros.
    out->assign(count * device_->sector_size, 0xEE);
    dma_visible dma(*out);
    return submit_wait(take(BIO_READ, start, count, out->data()));
}

int DataDeviceTest::discard(ULONG64 start, ULONG64 count) {
    return submit_wait(take(BIO_DISCARD, start, count));
}

int DataDeviceTest::flush() {
    return submit_wait(take(BIO_FLUSH, 0, 0));
}

std::vector<UCHAR> DataDeviceTest::pattern(ULONG64 start, ULONG64 count, UCHAR seed) const {
    std::vector<UCHAR> bytes(count * device_->sector_size);
    fill_pattern(bytes.data(), start, count, seed);
    return bytes;
}

void DataDeviceTest::fill_pattern(UCHAR* out, ULONG64 start, ULONG64 count, UCHAR seed) const {
    const ULONG size = device_->sector_size;
    // The i >> 8 term keeps byte i and byte i + 256 apart, since 256 * 7 is a multiple of 256. For
    // example, with start 0, s 1 and seed 0: i 0 gives 131, and i 256 gives 131 + 1792 + 1 = 1924,
    // which is 132 as a byte.
    auto byte = [&](ULONG64 s, ULONG i) { return (UCHAR)((start + s) * 131 + i * 7 + (i >> 8) + seed * 59); };
    // Eight bytes a store: under the thread sanitizer each store of a byte is a check of its own.
    for (ULONG64 s = 0; s < count; s++) {
        UCHAR* sector = out + s * size;
        ULONG i = 0;
        for (; i + 8 <= size; i += 8) {
            UCHAR eight[8];
            for (ULONG k = 0; k < 8; k++) {
                eight[k] = byte(s, i + k);
            }
            std::memcpy(sector + i, eight, 8);
        }
        // The tail for a sector size that is not a multiple of 8.
        for (; i < size; i++) {
            sector[i] = byte(s, i);
        }
    }
}
