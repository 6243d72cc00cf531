// Error records: codes, their message templates, and the providers that add codes of their own.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sdk_bridge/src/bridge.h"

namespace zelt_bridge {
namespace {

// Holds the codes of the base layer; it is filled once by build_base_messages and consulted first
// by error_message.
std::map<uint64_t, const char*>& base_messages() {
    static std::map<uint64_t, const char*> map;
    return map;
}
// Holds the codes the SDKs add, served through the provider that zelt_init registers.
std::map<uint64_t, const char*>& sdk_messages() {
    static std::map<uint64_t, const char*> map;
    return map;
}

struct provider_slot {
    uint64_t id = 0;
    message_lookup lookup = nullptr;
};
// An empty slot has id 0 and no lookup; slots are taken in order, so the filled ones come first.
provider_slot providers[provider_slots];

void remove_all(std::string& text, const char* what) {
    size_t n = std::strlen(what);
    // Each search resumes where the match was erased, so text that closes up around it is examined
    // again. Example: "Bad value '%s' in %s" loses " '%s'" here and " %s" on the next call, giving
    // "Bad value in".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, n);
}

}  // namespace

void build_base_messages() {
    auto& map = base_messages();
    if (!map.empty()) return;
    for (size_t i = 0; i < code_table_size; ++i)
        if (code_table[i].base) map[code_table[i].code] = code_table[i].text;
}

// Unlike the base map, this one is refilled on every call, rewriting the same keys.
void build_sdk_messages() {
    auto& map = sdk_messages();
    for (size_t i = 0; i < code_table_size; ++i)
        if (!code_table[i].base) map[code_table[i].code] = code_table[i].text;
}

const char* sdk_message(uint64_t code) {
    auto& map = sdk_messages();
    auto it = map.find(code);
    return it == map.end() ? nullptr : it->second;
}

bool register_provider(uint64_t id, message_lookup lookup) {
    for (auto& slot : providers) {
        if (slot.id == 0 || slot.id == id) {
            slot.id = id;
            slot.lookup = lookup;
            return true;
        }
    }
    return false;
}

std::vector<uint64_t> provider_ids() {
    std::vector<uint64_t> ids;
    for (auto& slot : providers) ids.push_back(slot.id);
    return ids;
}

void reset_providers_for_test() {
    for (auto& slot : providers) slot = provider_slot{};
}

const char* error_message(uint64_t code) {
    auto& base = base_messages();
    auto it = base.find(code);
    if (it != base.end()) return it->second;
    // A provider whose lookup returns null passes the code to the next slot; the first text found
    // wins.
    for (auto& slot : providers) {
        if (!slot.lookup) continue;
        if (const char* text = slot.lookup(code)) return text;
    }
    return "Unrecognized internal error.";
}

void clear_error(zelt_error_info* err) {
    if (err) std::memset(err, 0, sizeof *err);
}

uint64_t set_error(uint64_t code, zelt_error_info* err) {
    if (!err) return code;
    err->code = code;
    std::string text = error_message(code);
    remove_all(text, " '%s'");
    remove_all(text, " %s");
    // The placeholders are cut because nothing fills them, and a longer text is truncated to the
    // record's buffer.
    std::snprintf(err->message, sizeof err->message, "%s", text.c_str());
    return code;
}

uint64_t set_error_formatted(uint64_t code, zelt_error_info* err, ...) {
    if (!err) return code;
    err->code = code;
    // The template itself is the format string, so the arguments must match its conversions in
    // number and type.
    va_list args;
    va_start(args, err);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A longer text is cut at 1,023 characters.
    std::vsnprintf(err->message, sizeof err->message, error_message(code), args);
#pragma GCC diagnostic pop
    va_end(args);
    return code;
}

}  // namespace zelt_bridge
