// The bridge core: the loaded SDKs, which SDK owns each handle, the life cycle of the API and the
// bridge callbacks through which the sdk objects are registered, looked up, walked and counted.
#include <cstring>

#include "sdk_bridge/src/bridge.h"
#include "zelt_handles.h"
#include "zelt_interface.h"

namespace zelt_bridge {
namespace {

struct versions {
    int major = 0, minor = 0, micro = 0, build = 0;
};

versions versions_of(zelt_interface_t* sdk) {
    versions v;
    sdk->zelt_get_sdk_versions(&v.major, &v.minor, &v.micro, &v.build);
    return v;
}

// Takes an SDK out of the bridge: its handles become unknown, then its library is unloaded.
void drop_sdk(zelt_interface_t* sdk) {
    // Each handle owned by sdk leaves the owner map, together with its cursor entry, before the
    // delete; the caller must already have taken sdk out of loaded_sdks.
    auto& s = state();
    for (auto it = s.owners.begin(); it != s.owners.end();) {
        if (it->second == sdk) {
            s.cursors.erase(it->first);
            it = s.owners.erase(it);
        } else {
            ++it;
        }
    }
    delete sdk;
}

void reject(zelt_interface_t* sdk) {
    sdk->zelt_fini();
    delete sdk;
}

// True refuses the new SDK: it has no bridge support, or it has the same major.minor.micro as a
// loaded one, build ignored, so 4.2.1 build 7 is refused beside 4.2.1 build 5.
bool reject_duplicate_sdk(zelt_interface_t* sdk) {
    bool support = false;
    sdk->zelt_get_sdk_bridge_support(&support);
    if (!support) return true;
    versions v = versions_of(sdk);
    for (zelt_interface_t* loaded : state().loaded_sdks) {
        versions l = versions_of(loaded);
        if (l.major == v.major && l.minor == v.minor && l.micro == v.micro) return true;
    }
    return false;
}

// Of two SDKs of one major version, keeps the one that works: false rejects the new one.
bool arbitrate_same_major(zelt_interface_t* sdk, bool initialised) {
    // After a successful init, the first loaded SDK of the same major is finished and dropped.
    // Otherwise a newer loaded one (higher minor, or equal minor and higher micro) or an older one
    // whose driver is loaded refuses the new SDK, and an older one without a driver is dropped.
    // Example: 4.1.0 is loaded without a driver and a new 4.2.0 fails init; 4.1.0 goes and 4.2.0
    // stays.
    auto& loaded = state().loaded_sdks;
    versions v = versions_of(sdk);
    for (size_t i = 0; i < loaded.size();) {
        zelt_interface_t* other = loaded[i];
        versions l = versions_of(other);
        if (l.major != v.major) {
            ++i;
            continue;
        }
        if (initialised) {
            other->zelt_fini();
            loaded.erase(loaded.begin() + static_cast<long>(i));
            drop_sdk(other);
            return true;
        }
        if (l.minor > v.minor || (l.minor == v.minor && l.micro > v.micro)) return false;
        if (l.minor == v.minor && l.micro == v.micro) {
            ++i;
            continue;
        }
        if (other->zelt_is_driver_loaded()) return false;
        other->zelt_fini();
        // No ++i here, because the erase moved the next SDK into slot i.
        loaded.erase(loaded.begin() + static_cast<long>(i));
        drop_sdk(other);
    }
    return true;
}

struct init_context {
    zelt_error_info records[3];
    bool any_sdk_ready = false;
    bool no_driver_missing = true;
};

zelt_code bridge_register_handle(zelt_handle handle, void* sdk, zelt_error_info* err) {
    if (!handle || !sdk) return set_error(1, err);
    state().owners[handle] = static_cast<zelt_interface_t*>(sdk);
    return set_error(0, err);
}

zelt_code bridge_lookup_handle(zelt_handle handle, void** sdk, zelt_error_info* err) {
    zelt_interface_t* owner = handle ? owner_of(handle) : nullptr;
    if (!owner) return set_error(1, err);
    if (sdk) *sdk = owner;
    return set_error(0, err);
}

// The cursor is an sdk object made by this walk, and cursors maps it to the loaded_sdks slot it
// stands for, so the next call starts one slot later. Example with two SDKs: null gives slot 0's
// object, that object gives slot 1's, and that one gives false. A handle not in cursors ends the
// walk with error 1.
bool bridge_iterate_sdks(zelt_handle* cursor, uint8_t release, zelt_error_info* err) {
    auto& s = state();
    size_t position = 0;
    if (*cursor) {
        auto it = s.cursors.find(*cursor);
        if (it == s.cursors.end()) {
            set_error(1, err);
            return false;
        }
        position = it->second + 1;
        s.cursors.erase(it);
    }
    if (release && *cursor) {
        // The bridge deletes its own sdk object: it leaves both maps first.
        forget_handle(*cursor);
        delete zelt_base::handle_identity::of(*cursor);
        *cursor = nullptr;
    }
    // When release was set, the previous object is already deleted here, so a full walk with
    // release leaves no sdk object behind.
    if (position >= s.loaded_sdks.size()) return false;
    if (zelt_sdk_create_by_sdk_interface(s.loaded_sdks[position], cursor, err) != 0) return false;
    s.cursors[*cursor] = position;
    return true;
}

uint32_t bridge_device_counts(uint32_t* gen2, uint32_t* gen3) {
    if (gen2) *gen2 = state().gen2;
    if (gen3) *gen3 = state().gen3;
    return state().gen2 + state().gen3;
}

zelt_code load_sdks(init_context& context) {
    auto& s = state();
    s.callbacks = {bridge_register_handle, bridge_lookup_handle, bridge_iterate_sdks, bridge_device_counts};
    zelt_code result = 21;
    // records[i] belongs to numbers[i]. Libraries are tried 4, 1, 0, and each later one is
    // arbitrated against those already kept.
    const int numbers[] = {4, 1, 0};
    for (int i = 0; i < 3; ++i) {
        zelt_interface_t* sdk = create_libzelt(numbers[i]);
        if (!sdk) continue;
        if (reject_duplicate_sdk(sdk)) {
            reject(sdk);
            continue;
        }
        zelt_code rc = sdk->zelt_init(s.client_cookie, &context.records[i]);
        if (!arbitrate_same_major(sdk, rc == 0)) {
            reject(sdk);
            continue;
        }
        s.loaded_sdks.push_back(sdk);
        if (rc == 0) context.any_sdk_ready = true;
        // A kept SDK whose init returned 27 clears no_driver_missing, which decides in zelt_init
        // whether the init records are reported.
        if (rc == 27) context.no_driver_missing = false;
        result = 0;
    }
    if (s.loaded_sdks.empty()) return 21;
    return result == 21 && !s.loaded_sdks.empty() ? 0 : result;
}

void finish_bridge_init(pci_counts scan) {
    auto& s = state();
    zelt_error_info err;
    clear_error(&err);
    if (!ensure_group_table()) {
        set_error(6, &err);
    } else if (!s.callbacks.iterate_sdks) {
        set_error(21, &err);
    } else {
        zelt_handle cursor = nullptr;
        // The walk passes every loaded SDK with release set, so each sdk object is deleted as the
        // walk moves past it.
        while (s.callbacks.iterate_sdks(&cursor, 1, &err)) {
            uint32_t major = sdk_get_uint32(cursor, 374, nullptr);
            // A generation counted on the bus is zeroed when an SDK of the matching major is
            // loaded. Example: a scan of gen2 2 and gen3 1 with one SDK of major 4 stores 2 and 0.
            // When both end at zero, the stored counts are left as they were.
            if (major == 3) scan.gen2 = 0;
            if (major == 4) scan.gen3 = 0;
        }
    }
    if (scan.gen2 || scan.gen3) {
        s.gen2 = scan.gen2;
        s.gen3 = scan.gen3;
    }
}

void copy_record(const zelt_error_info& from, zelt_error_info* to) {
    if (to) std::memcpy(to, &from, sizeof from);
}

}  // namespace

bridge_state& state() {
    // The object is never deleted, so no destructor runs at exit and state() answers at any point
    // of shutdown.
    static bridge_state* s = new bridge_state;  // lives to process exit
    return *s;
}

void reset_for_test() {
    auto& s = state();
    for (zelt_interface_t* sdk : s.loaded_sdks) delete sdk;
    s = bridge_state{};
    zelt_os_fini();
}

void forget_handle(zelt_handle h) {
    state().cursors.erase(h);
    state().owners.erase(h);
}

// The maps are cleared before the owner's destroy, so the handle is forgotten even when the owner
// is null or the destroy fails.
void release_handle(zelt_interface_t* owner, zelt_handle h) {
    forget_handle(h);
    if (owner) owner->zelt_destroy(&h, nullptr);
}

bool child_iterate_step(zelt_handle parent, zelt_handle* cursor, uint8_t release, zelt_error_info* err,
                        bool (*step)(void* ctx, zelt_interface_t* sdk, uint8_t release), void* ctx) {
    zelt_interface_t* sdk = owner_of(parent);
    if (!sdk) {
        set_error(1, err);
        return false;
    }
    zelt_handle previous = cursor ? *cursor : nullptr;
    // The bridge releases the previous child itself, once, so that it also leaves the maps.
    bool next = step(ctx, sdk, 0);
    if (next && cursor && *cursor) state().owners[*cursor] = sdk;
    // The previous child is released unless the step handed back that same handle, which is then
    // still in use as the next child.
    if (release && previous && !(next && cursor && *cursor == previous)) {
        release_handle(sdk, previous);
        if (cursor && *cursor == previous) *cursor = nullptr;
    }
    return next;
}

bool top_iterate_step(zelt_handle* cursor, uint8_t release, zelt_error_info* err,
                      bool (*step)(void* ctx, zelt_interface_t* sdk, uint8_t release), void* ctx) {
    auto& s = state();
    if (!cursor) return set_error(1, err), false;
    size_t position = 0;
    zelt_handle previous = *cursor;
    if (previous) {
        auto it = s.cursors.find(previous);
        if (it == s.cursors.end()) {
            set_error(1, err);
            return false;
        }
        // This is the cursor's own slot, not the next one: that SDK is asked again with the
        // previous handle and may return a further handle before the walk moves on.
        position = it->second;
        s.cursors.erase(it);
    }
    while (position < s.loaded_sdks.size()) {
        zelt_interface_t* sdk = s.loaded_sdks[position];
        // The owner is read before the step, which may replace *cursor; a previous handle without
        // a recorded owner is released through the current SDK.
        zelt_interface_t* previous_owner = previous ? owner_of(previous) : nullptr;
        // Each SDK is asked without the release flag: the previous handle is released here, once,
        // through its owner, and leaves both maps.
        bool next = step(ctx, sdk, 0);
        if (next && *cursor) {
            s.owners[*cursor] = sdk;
            s.cursors[*cursor] = position;
            if (release && previous && previous != *cursor) release_handle(previous_owner, previous);
            return true;
        }
        // This SDK has no more handles, so the previous one is released once and the next SDK
        // starts from a null cursor.
        if (release && previous) release_handle(previous_owner ? previous_owner : sdk, previous);
        previous = nullptr;
        *cursor = nullptr;
        ++position;
    }
    *cursor = nullptr;
    return false;
}

int compare_keys(const char* left, const char* right) {
    // A null key sorts first, and a null left wins over a null right, so two null keys compare as
    // -1.
    if (!left) return -1;
    if (!right) return 1;
    int c = std::strcmp(left, right);  // compares as unsigned char
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace zelt_bridge

using namespace zelt_bridge;

extern "C" {

ZELT_EXPORT zelt_code zelt_init(uint32_t cookie, zelt_error_info* err) {
    clear_error(err);
    build_sdk_messages();
    auto& s = state();
    s.client_cookie = cookie;
    if (zelt_code rc = zelt_os_init(api_cookie, err)) return set_error(rc, err);
    register_provider(sdk_provider_id, sdk_message);
    init_context context;
    for (auto& record : context.records) clear_error(&record);
    zelt_code result = load_sdks(context);
    zelt_error_info scan_err;
    pci_counts scan;
    // A failing PCI scan returns its own code and record, while the SDKs already loaded stay
    // loaded.
    if (zelt_code rc = count_pci_generations(&scan, &scan_err)) {
        copy_record(scan_err, err);
        return rc;
    }
    finish_bridge_init(scan);
    if (result) return set_error(result, err);
    // Success comes when some SDK initialised or none reported code 27. Otherwise the last nonzero
    // record in slot order is copied out, so library 0's record wins over library 4's.
    if (context.any_sdk_ready || context.no_driver_missing) return set_error(0, err);
    zelt_code last = 0;
    for (const auto& record : context.records) {
        if (record.code) {
            copy_record(record, err);
            last = record.code;
        }
    }
    return last;
}

ZELT_EXPORT void zelt_fini(void) {
    for (zelt_interface_t* sdk : std::vector<zelt_interface_t*>(state().loaded_sdks)) sdk->zelt_fini();
}

ZELT_EXPORT zelt_code zelt_destroy(zelt_handle* h, zelt_error_info* err) {
    if (!h) return set_error(1, err);
    zelt_interface_t* owner = owner_of(*h);
    if (!owner) return set_error(1, err);
    // The handle leaves both maps before the owner's destroy, which receives h and may free the
    // object.
    state().cursors.erase(*h);
    state().owners.erase(*h);
    return owner->zelt_destroy(h, err);
}

ZELT_EXPORT bool zelt_sdk_set_bridge_callbacks(const zelt_bridge_callbacks* callbacks) {
    if (callbacks) state().callbacks = *callbacks;
    return true;
}

}  // extern "C"
