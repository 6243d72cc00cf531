// The bridge's own interface between its parts: error records, the loader's tables, the core's
// state with the forwarding rule, the attribute dictionary and the sdk object's served attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelt.h"

namespace zelt_bridge {

class zelt_interface_t;

// ---- Error records and message providers (errors.cpp) -----------------------------------------
constexpr uint32_t api_cookie = ZELT_API_COOKIE;
constexpr int provider_slots = 20;
constexpr uint64_t sdk_provider_id = 8;
constexpr uint64_t os_provider_id = 30000;
using message_lookup = const char* (*)(uint64_t code);

// Stores `code` and its template (" '%s'" and " %s" removed) in `err`; returns `code`.
uint64_t set_error(uint64_t code, zelt_error_info* err);
// Stores `code` and its template formatted with the arguments.
uint64_t set_error_formatted(uint64_t code, zelt_error_info* err, ...);
// The template of `code`: the base map, then the providers in slot order.
const char* error_message(uint64_t code);
void clear_error(zelt_error_info* err);
void build_base_messages();
void build_sdk_messages();
// Takes the first slot whose id is 0 or `id`; false when all 20 hold other ids.
bool register_provider(uint64_t id, message_lookup lookup);
const char* sdk_message(uint64_t code);
// The provider table's ids, slot by slot (for tests).
std::vector<uint64_t> provider_ids();
void reset_providers_for_test();

struct code_template {
    uint64_t code;
    bool base;
    const char* text;
};
extern const code_template code_table[];
extern const size_t code_table_size;

// ---- OS and base layer, PCI scan (os.cpp) ------------------------------------------------------
struct pci_counts {
    uint32_t gen2 = 0;
    uint32_t gen3 = 0;
};
uint64_t count_pci_generations(pci_counts* counts, zelt_error_info* err);
constexpr uint16_t card_vendor_id = 0x5EC7;
uint32_t base_cookie();

// ---- Loader (loader.cpp, libzelt_gen.cpp) -----------------------------------------------------
struct symbol_entry {
    const char* name;
    void* fallback;
};
extern const symbol_entry symbol_table[];

struct function_table {
    void* entry[1028] = {};
    void* module = nullptr;
    std::string path;
};

struct sdk_search_dir {
    int kind;
    const char* directory;
};
std::string sdk_library_file_name(int n);
std::string sdk_library_path(int n, const sdk_search_dir& dir);
function_table* load_sdk_library(int n);
void unload_sdk_library(function_table* table);
zelt_interface_t* create_libzelt(int n);

// ---- Core state and the forwarding rule (core.cpp) ---------------------------------------------
struct bridge_state {
    std::vector<zelt_interface_t*> loaded_sdks;
    std::map<zelt_handle, zelt_interface_t*> owners;  // sdk_owner_map
    std::map<zelt_handle, size_t> cursors;            // sdk_cursor_map
    zelt_bridge_callbacks callbacks{};
    uint32_t client_cookie = 0;
    uint32_t gen2 = 0;
    uint32_t gen3 = 0;
};
bridge_state& state();

inline zelt_interface_t* owner_of(zelt_handle h) {
    auto& owners = state().owners;
    auto it = owners.find(h);
    return it == owners.end() ? nullptr : it->second;
}

// Releases a handle that the bridge itself gives up: out of both maps, then the owner's destroy.
void release_handle(zelt_interface_t* owner, zelt_handle h);
// Unloads every SDK and empties the maps, the callbacks and the counts (tests start afresh).
void reset_for_test();
// Forgets a handle whose object is already gone.
void forget_handle(zelt_handle h);

template <class Call>
zelt_code forward_create_with_parent(zelt_handle parent, zelt_handle* place, zelt_error_info* err, Call call) {
    zelt_interface_t* sdk = owner_of(parent);
    if (!sdk) return set_error(1, err);
    zelt_code rc = call(sdk);
    if (rc == 0 && place && *place) state().owners[*place] = sdk;
    return rc;
}

template <class Call>
zelt_code forward_create_without_parent(zelt_handle* place, Call call) {
    zelt_code kept = 21;
    for (zelt_interface_t* sdk : std::vector<zelt_interface_t*>(state().loaded_sdks)) {
        zelt_code rc = call(sdk);
        if (rc == 0) {
            if (place && *place) state().owners[*place] = sdk;
            return 0;
        }
        if (kept == 21) kept = rc;
    }
    return kept;
}

bool child_iterate_step(zelt_handle parent, zelt_handle* cursor, uint8_t release, zelt_error_info* err,
                        bool (*step)(void* ctx, zelt_interface_t* sdk, uint8_t release), void* ctx);
bool top_iterate_step(zelt_handle* cursor, uint8_t release, zelt_error_info* err,
                      bool (*step)(void* ctx, zelt_interface_t* sdk, uint8_t release), void* ctx);

template <class Call>
bool forward_child_iterate(zelt_handle parent, zelt_handle* cursor, uint8_t release, zelt_error_info* err, Call call) {
    return child_iterate_step(
        parent, cursor, release, err,
        [](void* ctx, zelt_interface_t* sdk, uint8_t r) { return (*static_cast<Call*>(ctx))(sdk, r); }, &call);
}

template <class Call>
bool forward_top_iterate(zelt_handle* cursor, uint8_t release, zelt_error_info* err, Call call) {
    return top_iterate_step(
        cursor, release, err,
        [](void* ctx, zelt_interface_t* sdk, uint8_t r) { return (*static_cast<Call*>(ctx))(sdk, r); }, &call);
}

template <class Call>
zelt_code forward_broadcast(Call call) {
    zelt_code first_error = 0;
    bool any_21 = state().loaded_sdks.empty();
    for (zelt_interface_t* sdk : std::vector<zelt_interface_t*>(state().loaded_sdks)) {
        zelt_code rc = call(sdk);
        if (rc == 21) any_21 = true;
        else if (rc != 0 && first_error == 0) first_error = rc;
    }
    if (first_error) return first_error;
    return any_21 ? 21 : 0;
}

int compare_keys(const char* left, const char* right);
template <class Key>
int compare_by_key(zelt_handle left, zelt_handle right, Key key) {
    auto key_of = [&](zelt_handle h) -> const char* {
        zelt_interface_t* sdk = owner_of(h);
        return sdk ? key(sdk, h) : nullptr;
    };
    return compare_keys(key_of(left), key_of(right));
}

// ---- Attribute dictionary and the sdk object (handles.cpp, tables_gen.cpp) ---------------------
constexpr int attribute_count = 478;
struct attribute_entry {
    const char* name;
    uint32_t type;
    uint32_t internal;
};
extern const attribute_entry attribute_table[attribute_count];
extern const uint16_t attribute_group_of[attribute_count];
extern const char build_revision[];

bool ensure_group_table();
bool sdk_has_attribute(zelt_handle object, uint32_t id, zelt_error_info* err);
bool sdk_get_bool(zelt_handle object, uint32_t id, zelt_error_info* err);
uint32_t sdk_get_uint32(zelt_handle object, uint32_t id, zelt_error_info* err);
const char* sdk_get_string(zelt_handle object, uint32_t id, zelt_error_info* err);
// Makes an sdk object for `sdk` and registers it through the register callback.
zelt_code create_sdk_handle(zelt_handle* out, zelt_error_info* err, zelt_interface_t* sdk);
// The build tag of the utilities, "4.2.2.1144 Harnock@" and the revision.
std::string utils_build_tag();

}  // namespace zelt_bridge
