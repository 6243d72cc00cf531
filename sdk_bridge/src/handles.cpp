// The handle classes, the bridge's own "sdk" object with its four attribute groups, the access
// gate of internal attributes, and the zelt_sdk_ exports.
#include <cstdio>
#include <new>

#include "sdk_bridge/src/bridge.h"
#include "zelt_handles.h"
#include "zelt_interface.h"

namespace zelt_bridge {
namespace {

// Built once by ensure_group_table from attribute_group_of: it gives each dictionary id its group
// in the sdk object, or 0 where the sdk object serves none.
const std::vector<uint16_t>* group_table = nullptr;

bool attribute_hidden(uint32_t id) {
    // An id past the dictionary, or an internal one while the client's cookie isn't api_cookie, is
    // named "internal data" in messages.
    return id >= attribute_count || (attribute_table[id].internal && state().client_cookie != api_cookie);
}

zelt_code check_attribute_access(zelt::handle_base* object, uint32_t id, zelt_error_info* err) {
    // Returns error 20 for an id the sdk object doesn't serve, and error 17 for an internal one
    // unless the client cookie equals api_cookie or the object's internal_access is nonzero. Zero
    // lets the read go on.
    if (!group_table || id >= attribute_count || (*group_table)[id] == 0) return set_error_formatted(20, err);
    if (attribute_table[id].internal && state().client_cookie != api_cookie && object->internal_access() == 0)
        return set_error_formatted(17, err, attribute_table[id].name);
    return 0;
}

// The object behind a handle that the bridge knows, or null.
zelt_base::handle_identity* known_object(zelt_handle h) {
    // Only membership in the owner map is checked before the cast, so the pointer is dereferenced
    // for handles the bridge knows and no others.
    if (!h || !owner_of(h)) return nullptr;
    return zelt_base::handle_identity::of(h);
}

// check_sdk_handle: clears the record; the object must be a known sdk object.
zelt::handle_base* sdk_object(zelt_handle h, zelt_error_info* err) {
    // Gives error 1 for a handle the bridge doesn't own and error 20 for an object of another
    // kind.
    clear_error(err);
    if (!h || !owner_of(h)) {
        set_error(1, err);
        return nullptr;
    }
    auto* identity = zelt_base::handle_identity::of(h);
    if (identity->object_kind() != zelt::sdk_object_kind) {
        set_error(20, err);
        return nullptr;
    }
    return static_cast<zelt::handle_base*>(identity);
}

template <class Map>
auto sdk_value(zelt_handle h, uint32_t id, zelt_error_info* err, Map zelt::handle_base::*map)
    -> typename Map::mapped_type {
    zelt::handle_base* object = sdk_object(h, err);
    // Any failure, and any value the group didn't fill, yields the value-initialised mapped type,
    // false or 0, with the reason left in err.
    if (!object || check_attribute_access(object, id, err) || object->ensure_group_loaded(id, err)) return {};
    auto& values = object->*map;
    auto it = values.find(id);
    return it == values.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

bool ensure_group_table() {
    if (group_table) return true;
    // A failed allocation leaves group_table null, so the next call tries again.
    auto* table = new (std::nothrow) std::vector<uint16_t>(attribute_group_of, attribute_group_of + attribute_count);
    group_table = table;
    return table != nullptr;
}

std::string utils_build_tag() {
    return std::string("4.2.2.1144 Harnock@") + build_revision;
}

bool sdk_has_attribute(zelt_handle h, uint32_t id, zelt_error_info* err) {
    // Only an sdk object that the bridge made is read: any other pointer is refused unread.
    zelt_base::handle_identity* identity = known_object(h);
    if (!identity) return set_error(1, err), false;
    if (identity->object_kind() != zelt::sdk_object_kind) return set_error(20, err), false;
    auto* object = static_cast<zelt::handle_base*>(identity);
    // True only when access passes, the group loads and a value of the attribute's dictionary type
    // is present.
    return check_attribute_access(object, id, err) == 0 && object->ensure_group_loaded(id, err) == 0 &&
           object->read_attribute(id, err) == 0;
}

bool sdk_get_bool(zelt_handle h, uint32_t id, zelt_error_info* err) {
    return sdk_value(h, id, err, &zelt::handle_base::bools);
}

uint32_t sdk_get_uint32(zelt_handle h, uint32_t id, zelt_error_info* err) {
    return sdk_value(h, id, err, &zelt::handle_base::uint32s);
}

const char* sdk_get_string(zelt_handle h, uint32_t id, zelt_error_info* err) {
    zelt::handle_base* object = sdk_object(h, err);
    // The returned pointer points into the object's strings map and is valid while the object
    // lives and the entry isn't rewritten; failures give an empty literal.
    if (!object || check_attribute_access(object, id, err) || object->ensure_group_loaded(id, err)) return "";
    auto it = object->strings.find(id);
    return it == object->strings.end() ? "" : it->second.c_str();
}

zelt_code create_sdk_handle(zelt_handle* out, zelt_error_info* err, zelt_interface_t* sdk) {
    auto& callbacks = state().callbacks;
    if (!callbacks.register_handle) return set_error(21, err);
    auto* object = new (std::nothrow) zelt::sdk_handle(sdk);
    if (!object) {
        if (out) *out = nullptr;
        return set_error(6, err);
    }
    zelt_handle h = object->handle();
    if (out) *out = h;
    // *out already holds the handle, whatever the register callback returns; the callback's code
    // becomes the result.
    return callbacks.register_handle(h, sdk, err);
}

}  // namespace zelt_bridge

namespace zelt {

using namespace zelt_bridge;

zelt_code handle_base::unsupported_operation_a(zelt_error_info* err) {
    return set_error(20, err);
}
zelt_code handle_base::unsupported_operation_b(zelt_error_info* err) {
    return set_error(20, err);
}
bool handle_base::unsupported_query(zelt_error_info* err) {
    set_error(20, err);
    return false;
}
// Every setter lands here because the sdk object's attributes are read-only; error 5's template
// receives the id and the object's name.
zelt_code handle_base::not_settable(uint32_t id, zelt_error_info* err) {
    return set_error_formatted(5, err, id, object_name());
}
zelt_code handle_base::set_bool(uint32_t id, bool, zelt_error_info* err) { return not_settable(id, err); }
zelt_code handle_base::set_int32(uint32_t id, int32_t, zelt_error_info* err) { return not_settable(id, err); }
zelt_code handle_base::set_uint32(uint32_t id, uint32_t, zelt_error_info* err) { return not_settable(id, err); }
zelt_code handle_base::set_timestamp(uint32_t id, uint64_t, zelt_error_info* err) { return not_settable(id, err); }
zelt_code handle_base::set_uint64(uint32_t id, uint64_t, zelt_error_info* err) { return not_settable(id, err); }
zelt_code handle_base::set_float(uint32_t id, float, zelt_error_info* err) { return not_settable(id, err); }
zelt_code handle_base::set_string(uint32_t id, const char*, zelt_error_info* err) { return not_settable(id, err); }

zelt_code handle_base::ensure_group_loaded(uint32_t id, zelt_error_info* err) {
    uint16_t group = 0;
    if (zelt_code rc = group_of(id, &group, err)) return rc;
    auto it = group_results.find(group);
    // group_results caches each group's outcome: the first read loads the group, and later reads
    // replay the stored code without loading again. Example: with no card, group 2 stores
    // find_card's code, and every later read of id 265 returns that code at once.
    if (it == group_results.end()) return load_group(group, err);
    return set_error(it->second, err);
}

zelt_code handle_base::read_attribute(uint32_t id, zelt_error_info* err) {
    uint32_t type = 0;
    if (id >= attribute_count) {
        set_error_formatted(4, err, id, "");
    } else {
        type = attribute_table[id].type;
        bool found = false;
        // Dictionary types 1 to 7 select the map the value must be in; an attribute of any other
        // type is never found.
        switch (type) {
        case 1: found = int32s.count(id); break;
        case 2: found = uint64s.count(id); break;
        case 3: found = timestamps.count(id); break;
        case 4: found = strings.count(id); break;
        case 5: found = uint32s.count(id); break;
        case 6: found = floats.count(id); break;
        case 7: found = bools.count(id); break;
        default: break;
        }
        if (found) return 0;
    }
    // The record ends as error 17 naming the attribute, or "internal data" where attribute_hidden
    // holds, as it does for an id past the dictionary.
    const char* name = attribute_hidden(id) ? "internal data" : attribute_table[id].name;
    return set_error_formatted(17, err, name);
}

zelt_code sdk_handle::group_of(uint32_t id, uint16_t* group, zelt_error_info* err) {
    // This is the same test as check_attribute_access, so every served id maps to a nonzero group.
    if (!group_table || id >= attribute_count || (*group_table)[id] == 0) return set_error_formatted(20, err);
    *group = (*group_table)[id];
    return 0;
}

zelt_code sdk_handle::find_card(zelt_handle* card, zelt_error_info* err) {
    zelt_code rc = 2;
    // Cards are tried by index 0 to 254, and the first one that opens is returned open; a card
    // that fails to open is closed and destroyed. Unless a card opens, the result is the code of
    // the last attempt.
    for (uint32_t index = 0; index < 255; ++index) {
        zelt_handle h = nullptr;
        rc = sdk_->zelt_qel_create_by_index(index, &h, err);
        if (rc != 0) continue;
        rc = sdk_->zelt_open(h, err);
        if (rc == 0) {
            *card = h;
            return 0;
        }
        sdk_->zelt_close(h, err);
        sdk_->zelt_destroy(&h, err);
    }
    return rc;
}

zelt_code sdk_handle::load_group(uint16_t group, zelt_error_info* err) {
    zelt_code result = 0;
    switch (group) {
    case 1: {
        zelt_error_info scratch;
        zelt_handle card = nullptr;
        // A missing card is no error for group 1: the scratch record takes find_card's failure,
        // and bools[48] records whether a card was found.
        bool found = find_card(&card, &scratch) == 0;
        bools[48] = found;
        if (found) {
            if (sdk_->zelt_has_ioctl_api_compatible(card, nullptr) && sdk_->zelt_ioctl_api_compatible(card, nullptr) &&
                sdk_->zelt_has_ioctl_api_version_major(card, nullptr) &&
                sdk_->zelt_has_ioctl_api_version_minor(card, nullptr)) {
                uint32s[155] = sdk_->zelt_ioctl_api_version_major(card, nullptr);
                uint32s[156] = sdk_->zelt_ioctl_api_version_minor(card, nullptr);
            }
            // The card is closed before it is destroyed, as in group 2.
            sdk_->zelt_close(card, nullptr);
            sdk_->zelt_destroy(&card, nullptr);
        }
        int major = 0, minor = 0, micro = 0, build = 0;
        sdk_->zelt_get_sdk_versions(&major, &minor, &micro, &build);
        // Ids 374, 376, 375 and 372 take major, minor, micro and build; finish_bridge_init reads
        // 374 to match an SDK to a generation.
        uint32s[374] = uint32_t(major), uint32s[376] = uint32_t(minor), uint32s[375] = uint32_t(micro);
        uint32s[372] = uint32_t(build);
        char text[64];
        // For example, major 4, minor 2 and micro 1 give "4.2.1"; the build is left out of the
        // text.
        std::snprintf(text, sizeof text, "%u.%u.%u", unsigned(major), unsigned(minor), unsigned(micro));
        strings[377] = text;
        bool support = false;
        sdk_->zelt_get_sdk_bridge_support(&support);
        bools[371] = support;
        break;
    }
    case 2: {
        zelt_handle card = nullptr;
        result = find_card(&card, err);
        // Unlike group 1, this group needs a card: without one, find_card's code becomes the
        // group's stored result.
        if (result) {
            set_error(result, err);
            break;
        }
        if (sdk_->zelt_has_driver_major_ver(card, nullptr) && sdk_->zelt_has_driver_minor_ver(card, nullptr) &&
            sdk_->zelt_has_driver_micro_ver(card, nullptr) && sdk_->zelt_has_driver_build_ver(card, nullptr)) {
            uint32s[265] = sdk_->zelt_driver_major_ver(card, nullptr);
            uint32s[267] = sdk_->zelt_driver_minor_ver(card, nullptr);
            uint32s[266] = sdk_->zelt_driver_micro_ver(card, nullptr);
            uint32s[264] = sdk_->zelt_driver_build_ver(card, nullptr);
        }
        if (sdk_->zelt_has_driver_version(card, nullptr)) {
            const char* version = sdk_->zelt_driver_version(card, nullptr);
            strings[268] = version ? version : "";
        }
        sdk_->zelt_close(card, nullptr);
        sdk_->zelt_destroy(&card, nullptr);
        break;
    }
    case 3: {
        auto counts = state().callbacks.device_counts;
        // This early return skips group_results, so the group is tried again once a device-count
        // callback is set.
        if (!counts) return set_error(21, err);
        uint32_t gen2 = 0, gen3 = 0;
        counts(&gen2, &gen3);
        uint32s[111] = gen2;
        uint32s[112] = gen3;
        // The counts are those finish_bridge_init kept, with each generation that has an SDK of
        // the matching major already zeroed.
        strings[373] = sdk_->loaded_library_path();
        break;
    }
    case 4:
        // These fixed numbers for the utilities match the 4.2.2.1144 prefix of utils_build_tag.
        uint32s[434] = 4, uint32s[436] = 2, uint32s[435] = 2, uint32s[433] = 1144;
        strings[437] = utils_build_tag();
        break;
    default:
        // An unknown group fills nothing but still stores 0, so its ids end in error 17 in
        // read_attribute.
        break;
    }
    // The result is stored even on failure, which is what makes later reads replay the code.
    group_results[group] = result;
    return result;
}

}  // namespace zelt

using namespace zelt_bridge;

extern "C" {

ZELT_EXPORT zelt_code zelt_sdk_create_by_sdk_interface(void* sdk, zelt_handle* out, zelt_error_info* err) {
    clear_error(err);
    if (!ensure_group_table()) return set_error(6, err);
    return create_sdk_handle(out, err, static_cast<zelt_interface_t*>(sdk));
}

ZELT_EXPORT zelt_code zelt_sdk_create_by_handle(zelt_handle h, zelt_handle* out, zelt_error_info* err) {
    clear_error(err);
    if (!ensure_group_table()) return set_error(6, err);
    if (out) *out = nullptr;
    // The new object belongs to the SDK that owns h, found through the lookup callback; a failure
    // leaves *out null.
    auto lookup = state().callbacks.lookup_handle;
    if (!lookup) return set_error(21, err);
    void* sdk = nullptr;
    if (zelt_code rc = lookup(h, &sdk, err)) return rc;
    return create_sdk_handle(out, err, static_cast<zelt_interface_t*>(sdk));
}

ZELT_EXPORT bool zelt_sdk_iterate(zelt_handle* cursor, uint8_t release, zelt_error_info* err) {
    clear_error(err);
    if (!ensure_group_table()) return set_error(6, err), false;
    if (!cursor) return set_error(1, err), false;
    zelt_handle current = *cursor;
    if (current) {
        zelt_base::handle_identity* object = known_object(current);
        // An unknown handle, or one of another kind, restarts the walk from the first SDK instead
        // of failing.
        if (!object || object->object_kind() != zelt::sdk_object_kind) current = nullptr;
    }
    auto iterate = state().callbacks.iterate_sdks;
    if (!iterate) {
        *cursor = current;
        return set_error(21, err), false;
    }
    // current is passed rather than cursor, so a rejected cursor reaches the callback as null.
    bool next = iterate(&current, release, err);
    *cursor = current;
    return next;
}

// Returns the stored gen2 count, which an SDK of major 3 zeroes; it is 0 without a device-count
// callback.
ZELT_EXPORT uint32_t zelt_sdk_velkors_missing_sdkv3(void) {
    auto counts = state().callbacks.device_counts;
    uint32_t gen2 = 0;
    if (counts) counts(&gen2, nullptr);
    return gen2;
}

// Returns the stored gen3 count, which an SDK of major 4 zeroes; it is 0 without a device-count
// callback.
ZELT_EXPORT uint32_t zelt_sdk_velkors_missing_sdkv4(void) {
    auto counts = state().callbacks.device_counts;
    uint32_t gen3 = 0;
    if (counts) counts(nullptr, &gen3);
    return gen3;
}

}  // extern "C"
