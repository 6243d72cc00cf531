// A stand-in SDK library that records every call it gets. With the generated entry points
// (recording_entries_gen.cpp: one for each export the bridge forwards) it is built as zelt_4.dll
// and zelt.dll; alone, it is a library that the bridge accepts but that lacks every forwarded
// entry point. The test reads and sets its record through recording_sdk_record().
#include <cstdio>
#include <iterator>

#include "tests/sdk_bridge/recording_sdk.h"

namespace {

recording::record the_record;

}  // namespace

RECORDING_EXPORT recording::record* recording_sdk_record() {
    return &the_record;
}

uint64_t recording::enter(const char* name, std::initializer_list<uint64_t> args, zelt_handle* place,
                          zelt_error_info* err) {
    if (the_record.count < std::size(the_record.calls)) {
        call& c = the_record.calls[the_record.count];
        c = call{name, 0, {}, place ? *place : nullptr};
        for (uint64_t a : args) c.args[c.argc++] = a;
    }
    ++the_record.count;
    if (place) *place = the_record.made;
    if (err) {
        err->code = the_record.error_code;
        std::snprintf(err->message, sizeof err->message, "%s", name);
    }
    return the_record.answer;
}

// What the bridge asks of every library it loads: accepted, initialised, of the generation it
// was built for.
RECORDING_EXPORT zelt_code zelt_init(uint32_t, zelt_error_info*) {
    return 0;
}
RECORDING_EXPORT void zelt_fini(void) {}
RECORDING_EXPORT bool zelt_is_driver_loaded(void) {
    return true;
}
RECORDING_EXPORT zelt_code zelt_destroy(zelt_handle* h, zelt_error_info* err) {
    return recording::enter("zelt_destroy", {recording::bits(h), recording::bits(err)}, nullptr, err);
}
RECORDING_EXPORT zelt_code zelt_get_sdk_versions(int* major, int* minor, int* micro, int* build) {
    *major = FAKE_GENERATION, *minor = 0, *micro = 0, *build = 1;
    return 0;
}
RECORDING_EXPORT void zelt_get_sdk_bridge_support(bool* support) {
    *support = true;
}
RECORDING_EXPORT void zelt_get_sdk_build_flags(int* flags) {
    *flags = 0;
}
