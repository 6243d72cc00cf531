// The card's NV data record on the card model: made fresh on a blank card, carried by the
// format's and the data log's openers, recovered from the newest of them when the card starts
// again, its counters growing with the card's work; the checks that refuse a damaged record.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "driver/control/control_codes.h"
#include "driver/control/control_ioctl.h"
#include "driver/store/ebmap/mel.h"
#include "driver/store/log/nvdata.h"
#include "tests/driver/volume/attach_fixture.h"

namespace {

class NvDataTest : public AttachCardTest {
  protected:
    void SetUp() override {
        AttachCardTest::SetUp();
        if (HasFatalFailure()) return;
        // As the card's start does after its pipeline runs.
        ASSERT_EQ(nvdata_init(channel(), mel_no_map(channel())), 0);
    }
    void TearDown() override {
        stop_card();
        if (channel() != nullptr) nvdata_free(channel());
        AttachCardTest::TearDown();
    }
    // The card stopped (its store detached while the record is there) and started again.
    void reboot_card() {
        stop_card();
        nvdata_free(channel());
        restart();
        sim::kernel::clear_debug_lines();
        ASSERT_EQ(nvdata_init(channel(), mel_no_map(channel())), 0);
    }
    odometer_data odometer() {
        odometer_data o{};
        EXPECT_EQ(nvdata_get_counters(channel(), &o), 0);
        return o;
    }
    // The newest opener on the media: the larger format sequence, then the larger position.
    mgmt_header newest_opener() {
        eb_table* table = ebinfo_table(channel());
        std::vector<UCHAR> buffer(mgmt_read_buffer_size(channel()));
        dma_visible dma(buffer);
        mgmt_header best{};
        bool found = false;
        for (ULONG eb = 0; eb < table->count; eb++) {
            UCHAR opcode = 0;
            if (table->info[eb].mel_mark != EB_MEL_NONE ||
                mgmt_record_read(channel(), buffer.data(), (USHORT)eb, &opcode, false) != 0 || opcode != MGMT_OPCODE) {
                continue;
            }
            const mgmt_header* h = mgmt_record_of(buffer.data());
            if (!found || h->format_sequence > best.format_sequence ||
                (h->format_sequence == best.format_sequence && h->sequence > best.sequence)) {
                best = *h;
                found = true;
            }
        }
        EXPECT_TRUE(found);
        return best;
    }
};

TEST_F(NvDataTest, ABlankCardStartsFreshAndAFormatThatNeedsARecordIsRefused) {
    EXPECT_TRUE(logged("dov0: Unable to recover management NV data (-2).\n"));
    EXPECT_TRUE(logged("dov0: Init NV data\n"));
    EXPECT_EQ(nvdata_is_fresh(channel()), 1);
    odometer_data o = odometer();
    EXPECT_NE(o.origin_secs, 0u);
    EXPECT_EQ(o.first_use_secs, o.origin_secs);
    EXPECT_EQ(o.logical_written, 0u);
    EXPECT_EQ(o.attach_secs, 0u);

    format_request r = request();
    r.nv_data_required = 1;
    EXPECT_EQ(format_start(channel(), &r), -KPAV_EINVAL);
    EXPECT_TRUE(logged("dov0: Missing NV data.\n"));
}

// The format's openers carry the record, so the next start recovers it; the lifetime figures
// survive attach, I/O, detach and restarts, and grow by exactly the host's work.
TEST_F(NvDataTest, TheRecordSurvivesFormatAttachAndRestartsAndCountsTheHostsWork) {
    odometer_data first = odometer();
    ASSERT_EQ(format(request()), 0);
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(logged("dov0: Init NV data\n"));
    EXPECT_EQ(nvdata_is_fresh(channel()), 0) << "recovered, not made at this start";
    odometer_data after_format = odometer();
    EXPECT_EQ(after_format.origin_secs, first.origin_secs);
    EXPECT_EQ(after_format.first_use_secs, first.first_use_secs);
    EXPECT_GT(after_format.physical_written, first.physical_written) << "the format programmed the card";

    // A format that needs a record found on the media now starts.
    format_request needs = request();
    needs.nv_data_required = 1;
    ASSERT_EQ(format(needs), 0);

    // Before any attach the logical counters stay as the media had them; the physical ones grow.
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());
    odometer_data before = odometer();
    EXPECT_EQ(before.logical_written, after_format.logical_written);

    // Recovered and written again (the LEBs the writes open), the record counts more writes
    // than the media held.
    const ULONG64 recovered_writes = newest_opener().nv.write_count;
    ASSERT_EQ(attach(), 0);
    odometer_data attached = odometer();
    write_pattern(0, 3000, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(+newest_opener().nv.write_count, recovered_writes);
    expect_pattern(0, 1000, 1);
    ASSERT_FALSE(HasFatalFailure());
    odometer_data worked = odometer();
    EXPECT_EQ(worked.logical_written - attached.logical_written, 3000u * 512);
    EXPECT_EQ(worked.logical_read - attached.logical_read, 1000u * 512);
    EXPECT_GT(worked.physical_written, attached.physical_written);
    EXPECT_GE(worked.update_secs, attached.update_secs);

    // Written after the last look at the record: the detach still counts it. Then a restart:
    // the figures come back from the newest opener.
    write_pattern(5000, 8, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(detach(), 0);
    odometer_data detached = odometer();
    EXPECT_EQ(detached.logical_written, worked.logical_written + 8 * 512);
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(logged("dov0: Init NV data\n"));
    odometer_data again = odometer();
    EXPECT_EQ(again.origin_secs, first.origin_secs);
    EXPECT_EQ(again.first_use_secs, first.first_use_secs);
    EXPECT_EQ(again.logical_written, detached.logical_written);
    EXPECT_GE(again.logical_read, worked.logical_read);
    EXPECT_GE(again.physical_written, worked.physical_written);

    // The record is the newest opener's, with the format's identity.
    mgmt_header newest = newest_opener();
    EXPECT_EQ(+newest.nv.magic, NV_MAGIC);
    nvdata_info info{};
    ASSERT_EQ(nvdata_get_info(channel(), &info), 0);
    EXPECT_EQ(info.version, +newest.version);
    EXPECT_EQ(info.capacity, kSectors);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(0, std::memcmp(info.volume_id, newest.volume_id, 16));
    EXPECT_EQ(info.flags[NV_INFO_SPARSE], 0);
    UCHAR summary[NV_FORMAT_INFO_BYTES];
    ASSERT_EQ(nvdata_format_info(channel(), summary), 0);
    ULONG64 capacity = 0;
    std::memcpy(&capacity, summary + 32, 8);
    EXPECT_EQ(capacity, kSectors);
    EXPECT_EQ(0, std::memcmp(summary + 8, newest.volume_id, 16));
}

// A sparse format's record says so in the NV information, read back after a restart.
TEST_F(NvDataTest, TheInformationOfASparseFormatCarriesItsSparseFlag) {
    format_request r = request();
    r.mode = FORMAT_MODE_SPARSE;
    r.logical_sector_count = 1ull << 40;
    ASSERT_EQ(format(r), 0);
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());
    nvdata_info info{};
    ASSERT_EQ(nvdata_get_info(channel(), &info), 0);
    EXPECT_EQ(info.flags[NV_INFO_SPARSE], 1);
    EXPECT_EQ(info.flags[NV_INFO_INCOMPATIBLE], 0);
}

// A reformat leaves the old format's openers on the blocks the new one did not take: the start
// recovers the record from the newest format's opener, even where an older format's opener sits
// further along its own log. That record's NV flags come back as the media hold them, and the
// NV format bytes of the control interface give them in their order (bit 2's byte, then bit 1's).
TEST_F(NvDataTest, RecoveryTakesTheNewestFormatsRecordAndKeepsItsFlags) {
    InterlockedExchange(&eb_headers_plain, 1);  // openers as they are, so that one can be altered
    ASSERT_EQ(format(request()), 0);
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(attach(), 0);
    write_pattern(0, 6000, 1);  // more blocks opened under the first format, further along its log
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(detach(), 0);
    format_request second = request();
    second.volume_id[0] = 0x99;
    ASSERT_EQ(format(second), 0);
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());

    // The openers on the media: both formats', the older's with the larger log positions.
    eb_table* table = ebinfo_table(channel());
    std::vector<UCHAR> buffer(mgmt_read_buffer_size(channel()));
    dma_visible dma(buffer);
    struct opener {
        USHORT eb;
        mgmt_header h;
    };
    std::vector<opener> openers;
    for (ULONG eb = 0; eb < table->count; eb++) {
        UCHAR opcode = 0;
        if (table->info[eb].mel_mark == EB_MEL_NONE &&
            mgmt_record_read(channel(), buffer.data(), (USHORT)eb, &opcode, false) == 0 && opcode == MGMT_OPCODE) {
            openers.push_back({(USHORT)eb, *mgmt_record_of(buffer.data())});
        }
    }
    ULONG newest_format = 0;
    for (const opener& o : openers) newest_format = std::max<ULONG>(newest_format, +o.h.format_sequence);
    ULONG64 newest_position = 0, older_position = 0;
    const opener* newest = nullptr;
    for (const opener& o : openers) {
        if (o.h.format_sequence == newest_format) {
            if (newest == nullptr || o.h.sequence > newest_position) newest = &o;
            newest_position = std::max<ULONG64>(newest_position, +o.h.sequence);
        } else {
            older_position = std::max<ULONG64>(older_position, +o.h.sequence);
        }
    }
    ASSERT_NE(newest, nullptr);
    ASSERT_NE(older_position, 0u) << "no opener of the first format left";
    ASSERT_GT(older_position, newest_position) << "the older format's openers lie further along";
    nvdata_info info{};
    ASSERT_EQ(nvdata_get_info(channel(), &info), 0);
    EXPECT_EQ(info.volume_id[0], 0x99) << "the record of the older format was recovered";
    EXPECT_EQ(info.flags[NV_INFO_NV_FLAG1], 0);
    EXPECT_EQ(info.flags[NV_INFO_NV_FLAG2], 0);

    // NV flags bit 1 set, bit 2 clear in the newest opener (the record at 48 of a plain opener).
    const ULONG at = EB_HEADER_SIZE + offsetof(mgmt_header, nv) + offsetof(mgmt_nv_area, flags);
    ASSERT_EQ(model_->media_peek(newest->eb, 0, 0, EB_HEADER_SIZE + offsetof(mgmt_header, format_sequence), 1)[0],
              (UCHAR)newest_format);
    ASSERT_EQ(model_->media_peek(newest->eb, 0, 0, at, 1)[0], 0);
    model_->media_poke(newest->eb, 0, 0, at, {(UCHAR)MGMT_NV_FLAG_1});
    reboot_card();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(nvdata_get_info(channel(), &info), 0);
    EXPECT_EQ(info.volume_id[0], 0x99);
    EXPECT_EQ(info.flags[NV_INFO_NV_FLAG1], 1);
    EXPECT_EQ(info.flags[NV_INFO_NV_FLAG2], 0);
    UCHAR bytes[8];
    std::memset(bytes, 0xEE, sizeof bytes);
    control_record record{bytes, sizeof bytes, TRUE};
    ASSERT_EQ(Control_ioctl(&card_, PAV_IOCTL_GET_8_73, &record), 0);
    const UCHAR expected[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes)) << "bit 2's byte, then bit 1's";
}

// Recovery without memory fails the start and never puts a fresh record in the media's place.
TEST_F(NvDataTest, RecoveryWithoutMemoryFailsInsteadOfStartingFresh) {
    odometer_data first = odometer();
    ASSERT_EQ(format(request()), 0);
    stop_card();
    nvdata_free(channel());
    restart();
    sim::kernel::clear_debug_lines();
    sim::kernel::fail_nth(sim::kernel::fault_site::pool, 1, "mal4");  // the recovery's scratch buffer
    EXPECT_EQ(nvdata_init(channel(), mel_no_map(channel())), -KPAV_ENOMEM);
    sim::kernel::clear_faults();
    EXPECT_TRUE(logged("dov0: Unable to recover management NV data (-12).\n"));
    EXPECT_FALSE(logged("dov0: Init NV data\n"));
    odometer_data none{};
    EXPECT_EQ(nvdata_get_counters(channel(), &none), -KPAV_ENOENT);
    ASSERT_EQ(nvdata_init(channel(), mel_no_map(channel())), 0);
    EXPECT_EQ(odometer().origin_secs, first.origin_secs);
}

// A data device whose one write in flight completes as soon as its completed bytes are read:
// the worst moment for an opener that is being filled.
struct completing_device {
    ULONG64 written = 0;
    ULONG64 in_flight = 0;
    bool complete_on_read = false;
};
completing_device completing;
const nvdata_attach_ops completing_ops = {
    .io_bytes =
        [](void* owner, ULONG64* written, ULONG64* read) {
            auto* device = (completing_device*)owner;
            *written = device->written;
            *read = 0;
            if (device->complete_on_read) {
                device->written += device->in_flight;
                device->in_flight = 0;
                device->complete_on_read = false;
            }
        },
    .format_sectors = [](void*) -> ULONG64 { return 0; },
    .unfinished_write_bytes = [](void* owner) { return ((completing_device*)owner)->in_flight; },
};

// An opener counts every write that had started when it was filled, done or in flight, however a
// completion falls between the reads of the two figures: after a power cut the record comes
// back from it, and the writes in the block before it are counted nowhere else.
TEST_F(NvDataTest, AnOpenerCountsAWriteThatCompletesWhileItIsFilled) {
    ASSERT_EQ(format(request()), 0);
    ASSERT_EQ(attach(), 0);
    completing = completing_device{1 << 20, 0, false};
    nvdata_attach_owner_set(channel(), &completing_ops, &completing);
    nvdata_refresh(channel(), false);
    const ULONG64 before = odometer().logical_written;
    completing.in_flight = 4096;
    completing.complete_on_read = true;
    mgmt_header opener{};
    opener.version = MGMT_VERSION;
    // As the log fills a new block's opener.
    nvdata_refresh(channel(), false);
    nvdata_copy_to_opener(channel(), &opener, false);
    EXPECT_GE(opener.nv.logical_written, before + 4096);
}

class NvDataVerify : public KernelTest {};

// The checks of a record read back from the media, each refusal with its message.
TEST_F(NvDataVerify, ARecordThatFailsItsChecksIsRefused) {
    struct row {
        const char* what;
        std::function<void(mgmt_header&)> change;
        int result;
        const char* message;
    };
    const char* version_problem = "dov0: NV data format version problem.\n";
    const char* old_magic = "dov0: NV data format version.\n";
    const char* verification = "dov0: NV data verification problem.\n";
    const row rows[] = {
        {"sound", [](mgmt_header&) {}, 0, nullptr},
        {"oldest magic", [](mgmt_header& h) { h.nv.magic = NV_MAGIC_OLDEST; }, 0, nullptr},
        {"format version 3", [](mgmt_header& h) { h.version = 3; }, -KPAV_ENOENT, version_problem},
        {"magic before the oldest", [](mgmt_header& h) { h.nv.magic = NV_MAGIC_OLDEST - 1; }, -KPAV_ENOENT, old_magic},
        {"no magic", [](mgmt_header& h) { h.nv.magic = 0; }, -KPAV_ENOENT, old_magic},
        {"foreign mark", [](mgmt_header& h) { h.nv.magic = 0xC1FFEE10; }, -KPAV_ENOENT, verification},
        {"write count all ones", [](mgmt_header& h) { h.nv.write_count = ~0ull; }, -KPAV_ENOENT, verification},
        {"counters at the limit", [](mgmt_header& h) {
             h.nv.physical_written = h.nv.logical_written = h.nv.physical_read = h.nv.logical_read = NV_COUNTER_LIMIT;
         }, 0, nullptr},
        {"physical written over", [](mgmt_header& h) { h.nv.physical_written = NV_COUNTER_LIMIT + 1; }, -KPAV_ENOENT, verification},
        {"logical written over", [](mgmt_header& h) { h.nv.logical_written = NV_COUNTER_LIMIT + 1; }, -KPAV_ENOENT, verification},
        {"physical read over", [](mgmt_header& h) { h.nv.physical_read = NV_COUNTER_LIMIT + 1; }, -KPAV_ENOENT, verification},
        {"logical read over", [](mgmt_header& h) { h.nv.logical_read = NV_COUNTER_LIMIT + 1; }, -KPAV_ENOENT, verification},
        {"flags 15", [](mgmt_header& h) { h.nv.flags = 15; }, 0, nullptr},
        {"flags 16", [](mgmt_header& h) { h.nv.flags = 16; }, -KPAV_ENOENT, verification},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sim::kernel::clear_debug_lines();
        mgmt_header h{};
        h.opcode = MGMT_OPCODE;
        h.version = MGMT_VERSION;
        h.nv.magic = NV_MAGIC;
        h.nv.write_count = 7;
        h.nv.flags = MGMT_NV_FLAG_FRESH;
        r.change(h);
        EXPECT_EQ(nvdata_verify(&h, "dov0"), r.result);
        auto lines = sim::kernel::debug_texts();
        if (r.message != nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], r.message);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The canonical copy keeps the fields and nothing else.
TEST_F(NvDataVerify, TheCanonicalCopyLeavesEveryByteOutsideTheFieldsZero) {
    mgmt_header source;
    std::memset(&source, 0xA5, sizeof source);
    mgmt_header copy;
    std::memset(&copy, 0x5A, sizeof copy);
    nvdata_canonical_copy(&copy, &source);
    EXPECT_EQ(+copy.format_sequence, +source.format_sequence);
    EXPECT_EQ(+copy.sequence, +source.sequence);
    EXPECT_EQ(+copy.nv.first_use_secs, +source.nv.first_use_secs);
    EXPECT_EQ(+copy.nv.sensor_min, +source.nv.sensor_min);
    EXPECT_EQ(0, std::memcmp(copy.state_map, source.state_map, sizeof copy.state_map));
    const UCHAR* bytes = (const UCHAR*)&copy;
    for (size_t at : {offsetof(mgmt_header, reserved24), offsetof(mgmt_header, reserved97),
                      offsetof(mgmt_header, reserved144), offsetof(mgmt_header, reserved171),
                      offsetof(mgmt_header, reserved184), offsetof(mgmt_header, nv) + 68,
                      offsetof(mgmt_header, nv) + 88, offsetof(mgmt_header, reserved328)}) {
        EXPECT_EQ(bytes[at], 0) << "byte " << at;
    }
}

}  // namespace
