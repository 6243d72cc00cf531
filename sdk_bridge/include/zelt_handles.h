// The handle class tree that the bridge and the SDK libraries share. A handle given to a client
// is the address of an object of this tree, so a library can destroy an object that another one
// made: through the root's virtual destructor.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zelt.h"

namespace zelt_base {

class handle_identity {
public:
    virtual ~handle_identity() = default;
    virtual int object_kind() const = 0;

    static handle_identity* of(zelt_handle h) { return reinterpret_cast<handle_identity*>(h); }
    zelt_handle handle() { return reinterpret_cast<zelt_handle>(this); }
};

}  // namespace zelt_base

namespace zelt_bridge {
class zelt_interface_t;
}

namespace zelt {

constexpr int sdk_object_kind = 18;

// An attribute holder: typed maps filled group by group.
class handle_base : public zelt_base::handle_identity {
public:
    ~handle_base() override = default;
    int object_kind() const override = 0;
    virtual zelt_code unsupported_operation_a(zelt_error_info* err);
    virtual zelt_code unsupported_operation_b(zelt_error_info* err);
    virtual bool unsupported_query(zelt_error_info* err);
    virtual zelt_code set_bool(uint32_t id, bool value, zelt_error_info* err);
    virtual zelt_code set_int32(uint32_t id, int32_t value, zelt_error_info* err);
    virtual zelt_code set_uint32(uint32_t id, uint32_t value, zelt_error_info* err);
    virtual zelt_code set_timestamp(uint32_t id, uint64_t value, zelt_error_info* err);
    virtual zelt_code set_uint64(uint32_t id, uint64_t value, zelt_error_info* err);
    virtual zelt_code set_float(uint32_t id, float value, zelt_error_info* err);
    virtual zelt_code set_string(uint32_t id, const char* value, zelt_error_info* err);
    virtual zelt_code load_group(uint16_t group, zelt_error_info* err) = 0;
    virtual zelt_code ensure_group_loaded(uint32_t id, zelt_error_info* err);
    virtual const char* object_name() const = 0;
    virtual zelt_code read_attribute(uint32_t id, zelt_error_info* err);
    virtual zelt_code group_of(uint32_t id, uint16_t* group, zelt_error_info* err) = 0;
    virtual void set_internal_access(int value) { internal_access_ = value; }
    virtual int internal_access() const { return internal_access_; }

    std::map<uint32_t, bool> bools;
    std::map<uint32_t, int32_t> int32s;
    std::map<uint32_t, uint32_t> uint32s;
    std::map<uint32_t, uint64_t> timestamps;
    std::map<uint32_t, uint64_t> uint64s;
    std::map<uint32_t, float> floats;
    std::map<uint32_t, std::string> strings;
    std::map<uint16_t, uint64_t> group_results;

private:
    zelt_code not_settable(uint32_t id, zelt_error_info* err);
    int internal_access_ = 0;
};

// The bridge's own object: one per loaded SDK, answering versions and counts.
class sdk_handle final : public handle_base {
public:
    explicit sdk_handle(zelt_bridge::zelt_interface_t* sdk) : sdk_(sdk) {}
    int object_kind() const override { return sdk_object_kind; }
    zelt_code load_group(uint16_t group, zelt_error_info* err) override;
    const char* object_name() const override { return "sdk"; }
    zelt_code group_of(uint32_t id, uint16_t* group, zelt_error_info* err) override;
    zelt_bridge::zelt_interface_t* sdk() const { return sdk_; }

private:
    zelt_code find_card(zelt_handle* card, zelt_error_info* err);
    zelt_bridge::zelt_interface_t* sdk_;
};

}  // namespace zelt
