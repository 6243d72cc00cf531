// A stand-in SDK library for the bridge's tests. One source builds the three generations
// (zelt_4.dll, zelt.dll, zelt-prev.dll); each copy reads its behaviour from the file beside it,
// named after it with ".conf" added, when it is loaded:
//   major minor micro build  its version (defaults: the generation's)
//   later_after N            once asked for a card by index more than N times (each sdk object of
//   later_minor N            the bridge asks once), its version has the minor number later_minor:
//                            an SDK replaced while a program runs (default: never)
//   bridge 0|1               whether it supports the bridge (default 1)
//   init N                   what its zelt_init returns (default 0)
//   driver 0|1               what zelt_is_driver_loaded answers (default 1)
//   cards N                  how many cards it finds (default 2); their serial numbers are
//   serial TEXT              TEXT followed by the card's index (default "S<generation>-")
//   by_name N                what zelt_qel_create_by_name answers for a name it does not know
//   gather N                 what the broadcast settings answer (default 0)
// Its objects derive from the shared handle root, so its zelt_destroy deletes any object of the
// tree, the bridge's sdk objects too. fake_sdk_stats() tells a test what happened inside.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "zelt.h"
#include "zelt_handles.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct config {
    int major = FAKE_GENERATION, minor = 0, micro = 0, build = 1;
    int bridge = 1, init = 0, driver = 1, cards = 2, by_name = 2, gather = 0;
    int later_after = 0, later_minor = 0;
    std::string serial;
    std::string path;
};

struct fake_stats {
    int fini_calls;
    int destroy_calls;
    int live_objects;
    int iterate_release_flags;  // how often an iterate was asked to release its previous handle
};

fake_stats stats;

constexpr int card_kind = 1;
constexpr int child_kind = 2;

struct fake_object : zelt_base::handle_identity {
    fake_object(int kind, int index, std::string serial) : kind(kind), index(index), serial(std::move(serial)) {
        ++stats.live_objects;
    }
    ~fake_object() override { --stats.live_objects; }
    int object_kind() const override { return kind; }
    int kind;
    int index;
    std::string serial;
    std::string uid = "uid-" + serial;
    bool open = false;
    uint8_t beacon = 0;
    uint64_t size_bytes = 0;
};

config& conf() {
    static config c = [] {
        config c;
        c.serial = "S" + std::to_string(FAKE_GENERATION) + "-";
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(&conf), &info);
        if (info.dli_fname) c.path = info.dli_fname;
        std::ifstream in(c.path + ".conf");
        std::string key;
        while (in >> key) {
            if (key == "serial") {
                in >> c.serial;
                continue;
            }
            int value = 0;
            in >> value;
            std::map<std::string, int*> keys = {{"major", &c.major},   {"minor", &c.minor},   {"micro", &c.micro},
                                                {"build", &c.build},   {"bridge", &c.bridge}, {"init", &c.init},
                                                {"driver", &c.driver}, {"cards", &c.cards},   {"by_name", &c.by_name},
                                                {"gather", &c.gather}, {"later_after", &c.later_after},
                                                {"later_minor", &c.later_minor}};
            if (auto it = keys.find(key); it != keys.end()) *it->second = value;
        }
        return c;
    }();
    return c;
}

zelt_code fail(zelt_code code, zelt_error_info* err) {
    if (err) {
        err->code = code;
        std::snprintf(err->message, sizeof err->message, "fake SDK %d: error %llu", FAKE_GENERATION,
                      static_cast<unsigned long long>(code));
    }
    return code;
}

fake_object* object(zelt_handle h) {
    return static_cast<fake_object*>(zelt_base::handle_identity::of(h));
}

fake_object* new_card(int index) {
    return new fake_object(card_kind, index, conf().serial + std::to_string(index));
}

}  // namespace

FAKE_EXPORT fake_stats* fake_sdk_stats() {
    return &stats;
}

FAKE_EXPORT zelt_code zelt_init(uint32_t, zelt_error_info* err) {
    return conf().init ? fail(conf().init, err) : 0;
}
FAKE_EXPORT void zelt_fini(void) {
    ++stats.fini_calls;
}
FAKE_EXPORT bool zelt_is_driver_loaded(void) {
    return conf().driver != 0;
}
FAKE_EXPORT zelt_code zelt_destroy(zelt_handle* h, zelt_error_info* err) {
    if (!h || !*h) return fail(1, err);
    ++stats.destroy_calls;
    delete zelt_base::handle_identity::of(*h);
    *h = nullptr;
    return 0;
}
int cards_asked = 0;  // zelt_qel_create_by_index calls

FAKE_EXPORT zelt_code zelt_get_sdk_versions(int* major, int* minor, int* micro, int* build) {
    const bool later = conf().later_after > 0 && cards_asked > conf().later_after;
    *major = conf().major, *minor = later ? conf().later_minor : conf().minor, *micro = conf().micro;
    *build = conf().build;
    return 0;
}
FAKE_EXPORT void zelt_get_sdk_bridge_support(bool* support) {
    *support = conf().bridge != 0;
}
FAKE_EXPORT void zelt_get_sdk_build_flags(int* flags) {
    *flags = 0;
}
FAKE_EXPORT const char* zelt_bridge_sdk_library_path(void) {
    return conf().path.c_str();
}

FAKE_EXPORT zelt_code zelt_qel_create_by_index(uint32_t index, zelt_handle* out, zelt_error_info* err) {
    ++cards_asked;
    if (int(index) >= conf().cards) return fail(2, err);
    *out = new_card(int(index))->handle();
    return 0;
}
FAKE_EXPORT zelt_code zelt_qel_create_by_name(const char* name, zelt_handle* out, zelt_error_info* err) {
    const std::string& prefix = conf().serial;
    if (name && std::strncmp(name, prefix.c_str(), prefix.size()) == 0) {
        int index = std::atoi(name + prefix.size());
        if (index < conf().cards) {
            *out = new_card(index)->handle();
            return 0;
        }
    }
    return fail(conf().by_name, err);
}
FAKE_EXPORT bool zelt_qel_iterate(zelt_handle* cursor, uint8_t release, zelt_error_info*) {
    int next = *cursor ? object(*cursor)->index + 1 : 0;
    if (release && *cursor) {
        ++stats.iterate_release_flags;
        delete object(*cursor);
        *cursor = nullptr;
    }
    if (next >= conf().cards) {
        *cursor = nullptr;
        return false;
    }
    *cursor = new_card(next)->handle();
    return true;
}
FAKE_EXPORT bool zelt_bytecode_iterate(zelt_handle parent, zelt_handle* cursor, uint8_t release, zelt_error_info*) {
    int next = *cursor ? object(*cursor)->index + 1 : 0;
    if (release && *cursor) {
        ++stats.iterate_release_flags;
        delete object(*cursor);
        *cursor = nullptr;
    }
    if (next >= 2) {
        *cursor = nullptr;
        return false;
    }
    *cursor = (new fake_object(child_kind, next, object(parent)->serial + "/bc" + std::to_string(next)))->handle();
    return true;
}
FAKE_EXPORT zelt_code zelt_qel_format_create(zelt_handle parent, zelt_handle* out, zelt_error_info*) {
    *out = (new fake_object(child_kind, 0, object(parent)->serial + "/format"))->handle();
    return 0;
}
FAKE_EXPORT zelt_code zelt_qel_format_set_size_bytes(zelt_handle h, uint64_t value, zelt_error_info*) {
    object(h)->size_bytes = value;
    return 0;
}
FAKE_EXPORT uint64_t zelt_qel_format_size_bytes(zelt_handle h, zelt_error_info*) {
    return object(h)->size_bytes;
}
FAKE_EXPORT zelt_code zelt_set_beacon_state(zelt_handle h, uint8_t value, zelt_error_info*) {
    object(h)->beacon = value;
    return 0;
}
FAKE_EXPORT bool zelt_beacon_state(zelt_handle h, zelt_error_info*) {
    return object(h)->beacon != 0;
}
FAKE_EXPORT zelt_code zelt_open(zelt_handle h, zelt_error_info*) {
    object(h)->open = true;
    return 0;
}
FAKE_EXPORT zelt_code zelt_close(zelt_handle h, zelt_error_info*) {
    object(h)->open = false;
    return 0;
}
FAKE_EXPORT bool zelt_is_handle_open(zelt_handle h, zelt_error_info*) {
    return object(h)->open;
}
FAKE_EXPORT bool zelt_op_is_running(zelt_handle) {
    return true;
}
FAKE_EXPORT bool zelt_has_serial_number(zelt_handle, zelt_error_info*) {
    return true;
}
FAKE_EXPORT const char* zelt_serial_number(zelt_handle h, zelt_error_info*) {
    return object(h)->serial.c_str();
}
FAKE_EXPORT const char* zelt_persistent_uid(zelt_handle h, zelt_error_info*) {
    return object(h)->uid.c_str();
}
FAKE_EXPORT bool zelt_has_board_name(zelt_handle, zelt_error_info*) {
    return true;
}
FAKE_EXPORT const char* zelt_board_name(zelt_handle, zelt_error_info*) {
    return FAKE_GENERATION == 4 ? "board of generation 4" : "board of an older generation";
}
FAKE_EXPORT float zelt_temp_internal_deg_c(zelt_handle h, zelt_error_info*) {
    return 40.5f + float(object(h)->index);
}
FAKE_EXPORT zelt_code zelt_qel_set_gather_os_storage_fields(uint8_t, zelt_error_info* err) {
    return conf().gather ? fail(conf().gather, err) : 0;
}
// What the bridge's sdk object reads of a card: the control interface and the driver versions.
FAKE_EXPORT bool zelt_has_ioctl_api_compatible(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT bool zelt_ioctl_api_compatible(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT bool zelt_has_ioctl_api_version_major(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT bool zelt_has_ioctl_api_version_minor(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT uint32_t zelt_ioctl_api_version_major(zelt_handle, zelt_error_info*) { return 125; }
FAKE_EXPORT uint32_t zelt_ioctl_api_version_minor(zelt_handle, zelt_error_info*) { return 3; }
FAKE_EXPORT bool zelt_has_driver_major_ver(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT bool zelt_has_driver_minor_ver(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT bool zelt_has_driver_micro_ver(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT bool zelt_has_driver_build_ver(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT uint32_t zelt_driver_major_ver(zelt_handle, zelt_error_info*) { return 4; }
FAKE_EXPORT uint32_t zelt_driver_minor_ver(zelt_handle, zelt_error_info*) { return 2; }
FAKE_EXPORT uint32_t zelt_driver_micro_ver(zelt_handle, zelt_error_info*) { return 3; }
FAKE_EXPORT uint32_t zelt_driver_build_ver(zelt_handle, zelt_error_info*) { return 1144; }
FAKE_EXPORT bool zelt_has_driver_version(zelt_handle, zelt_error_info*) { return true; }
FAKE_EXPORT const char* zelt_driver_version(zelt_handle, zelt_error_info*) { return "4.2.3.1144"; }
