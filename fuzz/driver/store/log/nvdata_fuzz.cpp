// A management header as the card's start reads it back from an EB opener: any bytes (cut to
// the header's size, zeros after them) go to the NV data's checks. A record that passes has a
// current format version, a known magic and counters within their limits; the canonical copy
// of any record keeps exactly the fields, so it passes or fails as the record does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/store/log/nvdata.h"
#include "driver/platform/errno_table.h"
#include "sim/kernel/control.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::kernel::boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mgmt_header record;
    static mgmt_header copy;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    int rc = nvdata_verify(&record, "dov0");
    check(rc == 0 || rc == -KPAV_ENOENT);
    if (rc == 0) {
        const mgmt_nv_area& nv = record.nv;
        check(record.version >= NV_FORMAT_VERSION_MIN);
        check(nv.magic >= NV_MAGIC_OLDEST && (nv.magic & NV_MAGIC_MARK_MASK) == (NV_MAGIC & NV_MAGIC_MARK_MASK));
        check(nv.write_count != ~0ull && nv.flags < 16);
        check(nv.physical_written <= NV_COUNTER_LIMIT && nv.logical_written <= NV_COUNTER_LIMIT);
        check(nv.physical_read <= NV_COUNTER_LIMIT && nv.logical_read <= NV_COUNTER_LIMIT);
    }
    nvdata_canonical_copy(&copy, &record);
    check(nvdata_verify(&copy, "dov0") == rc);
    const UCHAR* bytes = (const UCHAR*)&copy;
    for (size_t at = offsetof(mgmt_header, reserved184); at < offsetof(mgmt_header, nv); at++) {
        check(bytes[at] == 0);
    }
    for (size_t at = offsetof(mgmt_header, reserved328); at < offsetof(mgmt_header, state_map); at++) {
        check(bytes[at] == 0);
    }
    sim::kernel::clear_debug_lines();
    return 0;
}
