/*
 * Records every device and interface operation the bio tests trigger in one shared recorder, and
 * builds the card, request pool, device and bio pool those tests run on. SetUp resets the
 * recorder, saves the four bio and request limits and sets them, then creates each layer in order.
 * TearDown frees the layers in reverse and restores the limits. take allocates a bio for a test,
 * and bio_chain_append links it and its request behind a chain's first bio.
 */
#include "tests/driver/block/bio_fixture.h"

// A function-local static, so every test shares one recorder, and SetUp must clear what the last
// test left in it.
block_recorder& recorder() {
    static block_recorder r;
    return r;
}

namespace {

// Notes the operation and keeps the chain's first bio. A nonzero submit_result is set as the
// chain's status and returned, so the submission reports it. With complete_at_once the chain ends
// at once with 0. Otherwise it stays open until the test calls bio_endio.
int record_submit(const char* what, bio* first) {
    block_recorder& r = recorder();
    r.note(what);
    {
        // Submitters may run on several threads, so the list is only touched under the recorder's
        // lock.
        std::lock_guard<std::mutex> lock(r.mutex);
        r.submitted.push_back(first);
    }
    if (r.submit_result != 0) {
        first->status = r.submit_result;
        return r.submit_result;
    }
    if (r.complete_at_once) {
        bio_endio(first, 0);
    }
    return 0;
}

int submit_read(bdev*, bio* first) { return record_submit("read", first); }
int submit_write(bdev*, bio* first) { return record_submit("write", first); }
int submit_flush(bdev*, bio* first) { return record_submit("flush", first); }

int expose(bdev*) {
    recorder().note("expose");
    return recorder().expose_result;
}
int hide(bdev*, ULONG flags) {
    recorder().note("hide " + std::to_string(flags));
    return recorder().hide_result;
}
int prepare(bdev*) {
    recorder().note("prepare");
    return 0;
}
int release(bdev*) {
    recorder().note("release");
    return 0;
}
void io(bdev*, int direction, ULONG64 in_flight) {
    recorder().note("io " + std::to_string(direction) + " " + std::to_string(in_flight));
}
void completion(bdev*, int direction, ULONG64 bytes, ULONG64) {
    recorder().note("done " + std::to_string(direction) + " " + std::to_string(bytes));
}

}  // namespace

// Only the read, flush and write slots are filled; every other slot is null.
const bdev_ops recording_bdev_ops = {nullptr, nullptr, nullptr, submit_read, submit_flush, submit_write,
                                     nullptr, nullptr, nullptr};
// Of the interface hooks, only prepare, expose, hide, release, io and completion are filled, each
// noting its call.
const kpav_block_ops recording_block_ops = {nullptr, prepare, expose, hide, release, nullptr, io, completion,
                                            nullptr, nullptr};

void BioTest::SetUp() {
    KernelTest::SetUp();
    {
        block_recorder& r = recorder();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.clear();
        r.submitted.clear();
        r.expose_result = 0;
        r.hide_result = 0;
        r.complete_at_once = false;
        r.submit_result = 0;
    }
    // Saved so that a test which changes pav_max_num_bios or the request limits leaves them
    // restored for the next test.
    saved_[0] = pav_min_num_bios;
    saved_[1] = pav_max_num_bios;
    saved_[2] = min_requests;
    saved_[3] = max_requests;
    // Derived fixtures override these; SmallBioPoolTest gives 2 and 2.
    pav_min_num_bios = min_bios();
    pav_max_num_bios = max_bios();
    min_requests = 64;
    max_requests = 64;
    // The order matters: the request pool needs the caches and the card, each bio holds a request,
    // and the bio pool is made last for the finished device.
    ASSERT_EQ(kpav_numa_init(), 0);
    ASSERT_EQ(request_caches_create(), 0);
    std::strcpy(card_.name, "dov0");
    nand_dev_init(&channel_, &card_);
    ASSERT_EQ(request_pool_init(&channel_), 0);
    ASSERT_EQ(kpav_bio_init(&recording_block_ops), 0);
    ASSERT_EQ(bdev_alloc(&device_), 0);
    std::strcpy(device_->name, "dov0");
    device_->sector_size = 512;
    device_->channel = &channel_;
    device_->ops = &recording_bdev_ops;
    device_->block_ops = kpav_block_front_end;
    ASSERT_EQ(bio_pool_create(&pool_, nullptr, 16, &memory_), 0);
    device_->pool = pool_;
}

// Frees in the reverse order of SetUp: the bio pool goes before the device and the request pool
// its bios draw on.
void BioTest::TearDown() {
    bio_pool_destroy(&pool_, &memory_);
    bdev_free(&device_);
    kpav_bio_exit();
    request_pool_free(&channel_);
    request_caches_destroy();
    kpav_numa_exit();
    pav_min_num_bios = saved_[0];
    pav_max_num_bios = saved_[1];
    min_requests = saved_[2];
    max_requests = saved_[3];
    KernelTest::TearDown();
}

// Allocates for device, or for device_ when it is null. If allocation fails, the EXPECT fails the
// test and nullptr comes back. When first is given, the new bio joins its chain, so a test keeps
// only the chain's first bio.
bio* BioTest::take(ULONG command, ULONG64 base, ULONG64 count, bio* first, bdev* device) {
    bio* b = nullptr;
    EXPECT_EQ(bio_alloc(pool_, device != nullptr ? device : device_, &b), 0);
    if (b == nullptr) return nullptr;
    b->command = command;
    b->base = base;
    b->count = count;
    if (first != nullptr) {
        bio_chain_append(first, b);
    }
    return b;
}

void bio_chain_append(bio* first, bio* b) {
    // Walks to the current tail, so appending costs one step per bio already in the chain.
    bio* last = first;
    while (last->next != nullptr) last = last->next;
    last->next = b;
    // The bios' requests travel as one chain, headed by the first bio's.
    velkor_request* head = first->ioctx->request;
    velkor_request* member = b->ioctx->request;
    // Each member's request joins the head request's list. Only the head's chain_count grows, so a
    // chain of three bios leaves the head at 2 and each member at 0.
    InsertTailList(&head->chain_link, &member->chain_link);
    member->chain_head = head;
    member->chain_count = 0;
    head->chain_count++;
}
