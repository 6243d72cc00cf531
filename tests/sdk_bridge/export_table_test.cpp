// Every export the bridge forwards, and the compares, called through stand-in SDK libraries that
// record what reaches them. The table of calls and the libraries' entry points are generated from
// the API description, as the forwarders are (recording_sdk.h). For each export: the call reaches
// its owner's function of the same name with the caller's arguments and comes back with that
// function's result and error record; a library without the function gives the "not
// implemented" answer; a handle the bridge does not know reaches no library.
//
// The attribute exports that the bridge serves from its own sdk objects have a table of their
// own, called once on one sdk object. Not in a table, each tested on its own in bridge_test.cpp
// and layers_test.cpp: the exports the bridge answers with logic of its own (zelt_init,
// zelt_fini, zelt_destroy, the zelt_sdk_ calls, the OS and base layers), and the sdk object's
// refusals (an unknown handle, another kind of object, an internal attribute without the cookie).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sdk_bridge/src/bridge.h"
#include "sim/win32/setupapi.h"
#include "tests/sdk_bridge/recording_sdk.h"
#include "tests/sdk_bridge/sdk_places.h"

namespace {

using namespace zelt_bridge;
using recording::bits;
using recording::export_call;
using sdk_bridge_test::first_dir;
using sdk_bridge_test::second_dir;

const char* const not_implemented = "This capability is not currently implemented.";
const char* const invalid_handle = "Invalid handle.";

std::vector<std::string> tokens(const char* list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string token; std::getline(in, token, ',');) out.push_back(token);
    return out;
}

bool is(const export_call& row, std::initializer_list<const char*> families) {
    for (const char* family : families)
        if (std::strcmp(row.family, family) == 0) return true;
    return false;
}

// The families whose exports take no handle: the bridge asks the loaded libraries in turn.
bool without_handle(const export_call& row) {
    return is(row, {"create_free", "top_iter", "broadcast"});
}

// A distinct result of each export's type, nothing the bridge answers itself.
uint64_t answer_of(const export_call& row, size_t index, const char* text) {
    const std::string ret = row.ret;
    if (ret == "code") return 0x5A000 + index;
    if (ret == "bool") return 1;
    if (ret == "float") return bits(0.5f + float(index));
    if (ret == "u32") return 0x80000000u + index;
    if (ret == "i32") return bits(int32_t(-1000 - int32_t(index)));
    if (ret == "u64" || ret == "ts") return 0x8000000000000000ull + index;
    if (ret == "u8") return 0x9C;
    if (ret == "str") return bits(text);
    ADD_FAILURE() << row.name << ": no answer for type " << ret;
    return 0;
}

class ExportTable : public sdk_bridge_test::SdkPlaces {
protected:
    // The two recording libraries, of generations 4 and 3, loaded in that order.
    void load_recording_libraries() {
        place("recording4/zelt_4.dll", first_dir, "zelt_4.dll");
        place("recording3/zelt.dll", second_dir, "zelt.dll");
        ASSERT_EQ(zelt_init(0, nullptr), 0u);
        ASSERT_EQ(state().loaded_sdks.size(), 2u);
        first_ = ask<recording::record>(first_dir, "zelt_4.dll", "recording_sdk_record");
        second_ = ask<recording::record>(second_dir, "zelt.dll", "recording_sdk_record");
        ASSERT_TRUE(first_ && second_);
    }

    // Enters `mine` for the last loaded library and `theirs` for the first, as the bridge enters
    // a handle that a creator gave.
    void register_handles() {
        auto& s = state();
        ASSERT_EQ(s.callbacks.register_handle(mine, s.loaded_sdks.back(), nullptr), 0u);
        ASSERT_EQ(s.callbacks.register_handle(theirs, s.loaded_sdks.front(), nullptr), 0u);
    }

    // The arguments of a call of `row`, as bits: a handle argument is `handle` (a compare's
    // second is `right`), a handle place is `place_`, the error record `err_`, and every other
    // value differs from the others of the call.
    std::vector<uint64_t> arguments(const export_call& row, zelt_handle handle, zelt_handle right) {
        std::vector<uint64_t> args;
        for (const std::string& type : tokens(row.args)) {
            size_t i = args.size();
            if (type == "h") args.push_back(bits(i == 0 ? handle : right));
            else if (type == "ph") args.push_back(bits(&place_));
            else if (type == "err") args.push_back(bits(&err_));
            else if (type == "u8") args.push_back(0xA0 + i);
            else if (type == "u16") args.push_back(0xBE00 + i);
            else if (type == "u32") args.push_back(0x89AB0000u + i);
            else if (type == "u64") args.push_back(0x0123456789AB0000ull + i);
            else if (type == "ptr") args.push_back(bits(&buffer_[i]));
            else if (type == "str") args.push_back(bits(name_argument));
            else ADD_FAILURE() << row.name << ": no argument for type " << type;
        }
        return args;
    }

    void clear(recording::record* r, uint64_t answer, zelt_handle made, uint64_t error_code) {
        *r = recording::record{answer, made, error_code, 0, {}};
    }
    void fresh_record() {
        err_ = zelt_error_info{};
        std::strcpy(err_.message, "untouched");
        place_ = nullptr;
    }

    // The call that `r` got first is `name` with `args`.
    void expect_call(const recording::record* r, const char* name, const std::vector<uint64_t>& args) {
        ASSERT_GE(r->count, 1u);
        EXPECT_STREQ(r->calls[0].name, name);
        EXPECT_EQ(std::vector<uint64_t>(r->calls[0].args, r->calls[0].args + r->calls[0].argc), args);
    }

    void expect_error(uint64_t code, const char* message) {
        EXPECT_EQ(err_.code, code);
        EXPECT_STREQ(err_.message, message);
    }

    // Only the two registered handles are known, and no cursor.
    void expect_maps_as_registered() {
        EXPECT_EQ(state().owners.size(), 2u);
        EXPECT_TRUE(state().cursors.empty());
    }

    uint64_t objects_[4] = {};
    zelt_handle mine = reinterpret_cast<zelt_handle>(&objects_[0]);
    zelt_handle theirs = reinterpret_cast<zelt_handle>(&objects_[1]);
    zelt_handle made = reinterpret_cast<zelt_handle>(&objects_[2]);
    zelt_handle declined = reinterpret_cast<zelt_handle>(&objects_[3]);
    static constexpr const char* name_argument = "a name";
    char buffer_[8] = {};
    recording::record* first_ = nullptr;
    recording::record* second_ = nullptr;
    zelt_error_info err_{};
    zelt_handle place_ = nullptr;
};

TEST_F(ExportTable, EachReachesItsOwnersFunctionWithTheCallersArguments) {
    ASSERT_NO_FATAL_FAILURE(load_recording_libraries());
    ASSERT_NO_FATAL_FAILURE(register_handles());
    zelt_interface_t* owner = state().loaded_sdks.back();
    const char alpha[] = "alpha", beta[] = "beta", text[] = "a string result";
    for (size_t index = 0; index < recording::export_call_count; ++index) {
        const export_call& row = recording::export_calls[index];
        SCOPED_TRACE(row.name);

        if (is(row, {"compare"})) {
            // The bridge compares the key strings that each handle's owner gives for it.
            const char* key =
                std::strcmp(row.name, "zelt_compare_vsu") == 0 ? "zelt_persistent_uid" : "zelt_serial_number";
            clear(first_, bits(alpha), nullptr, 0);
            clear(second_, bits(beta), nullptr, 0);
            std::vector<uint64_t> args = arguments(row, mine, theirs);
            EXPECT_EQ(row.invoke(args.data()), bits(1));
            EXPECT_EQ(second_->count, 1u);
            expect_call(second_, key, {bits(mine), 0});
            EXPECT_EQ(first_->count, 1u);
            expect_call(first_, key, {bits(theirs), 0});
            continue;
        }

        // A creator and an iterator are run with a success, which enters the new handle, and a
        // failure, which enters nothing; every other export once.
        std::vector<uint64_t> answers = {answer_of(row, index, text)};
        if (is(row, {"create_parent", "create_free"})) answers = {0, answer_of(row, index, text)};
        if (is(row, {"child_iter", "top_iter"})) answers = {1, 0};
        for (uint64_t answer : answers) {
            SCOPED_TRACE("answering " + std::to_string(answer));
            fresh_record();
            // The owner answers. A call without a handle asks the first library first, which
            // declines as a library that has nothing to give.
            clear(second_, answer, made, 0xC0DE00 + index);
            clear(first_, std::strcmp(row.ret, "bool") == 0 ? 0 : 21, declined, 0xF1);
            std::vector<uint64_t> args = arguments(row, mine, nullptr);
            const uint64_t result = row.invoke(args.data());

            // The SDK asked without the release flag: the bridge releases the previous handle.
            std::vector<uint64_t> expected = args;
            if (is(row, {"child_iter"})) expected[2] = 0;
            if (is(row, {"top_iter"})) expected[1] = 0;
            EXPECT_EQ(second_->count, 1u);
            expect_call(second_, row.name, expected);
            if (is(row, {"child_iter", "top_iter"})) {
                EXPECT_EQ(second_->calls[0].place_in, nullptr) << "the walk starts at the library's first object";
            }
            if (without_handle(row)) {
                EXPECT_EQ(first_->count, 1u);
                expect_call(first_, row.name, expected);
            } else {
                EXPECT_EQ(first_->count, 0u) << "a handle's call reaches its owner alone";
            }

            EXPECT_EQ(result, answer) << "the owner's result, unchanged";
            if (!is(row, {"progress"})) expect_error(0xC0DE00 + index, row.name);

            const bool made_one = answer == (is(row, {"child_iter", "top_iter"}) ? 1u : 0u);
            if (is(row, {"create_parent", "create_free", "child_iter", "top_iter"})) {
                EXPECT_EQ(owner_of(made), made_one ? owner : nullptr);
                EXPECT_EQ(owner_of(declined), nullptr);
                // Only a top-level walk's handle is a cursor, at the position of its library.
                EXPECT_EQ(state().cursors.size(), is(row, {"top_iter"}) && made_one ? 1u : 0u);
                if (is(row, {"top_iter"})) {
                    EXPECT_EQ(place_, made_one ? made : nullptr);
                    if (made_one) {
                        EXPECT_EQ(state().cursors[made], 1u);
                    }
                }
                forget_handle(made);
            }
            expect_maps_as_registered();
        }
    }
}

TEST_F(ExportTable, EachAnswersNotImplementedWhenTheLibraryLacksTheFunction) {
    // A library the bridge accepts, with none of the forwarded functions.
    place("partial/zelt.dll", second_dir, "zelt.dll");
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    ASSERT_EQ(state().loaded_sdks.size(), 1u);
    recording::record* partial = ask<recording::record>(second_dir, "zelt.dll", "recording_sdk_record");
    ASSERT_NE(partial, nullptr);
    ASSERT_NO_FATAL_FAILURE(register_handles());
    for (size_t index = 0; index < recording::export_call_count; ++index) {
        const export_call& row = recording::export_calls[index];
        SCOPED_TRACE(row.name);
        fresh_record();
        clear(partial, 0, nullptr, 0);
        std::vector<uint64_t> args = arguments(row, mine, theirs);
        const uint64_t result = row.invoke(args.data());

        if (is(row, {"compare"})) {
            EXPECT_EQ(result, bits(-1)) << "no key on either side";
        } else if (is(row, {"set", "op", "op_arg", "create_parent", "create_free", "broadcast"})) {
            EXPECT_EQ(result, 18u);
        } else {
            EXPECT_EQ(result, 0u) << "false, 0, 0.0 or no string";
        }
        if (!is(row, {"compare", "progress"})) expect_error(18, not_implemented);
        EXPECT_EQ(partial->count, 0u);
        EXPECT_EQ(place_, nullptr);
        expect_maps_as_registered();
    }
}

TEST_F(ExportTable, EachRefusesAHandleItDoesNotKnow) {
    ASSERT_NO_FATAL_FAILURE(load_recording_libraries());
    ASSERT_NO_FATAL_FAILURE(register_handles());
    for (size_t index = 0; index < recording::export_call_count; ++index) {
        const export_call& row = recording::export_calls[index];
        if (is(row, {"create_free", "broadcast"})) continue;  // no handle to refuse
        SCOPED_TRACE(row.name);
        fresh_record();
        clear(first_, 1, made, 0xF1);
        clear(second_, 1, made, 0xF2);
        std::vector<uint64_t> args = arguments(row, declined, declined);
        if (is(row, {"top_iter"})) place_ = declined;  // a cursor no top-level walk gave
        const uint64_t result = row.invoke(args.data());

        if (is(row, {"compare"})) {
            EXPECT_EQ(result, bits(-1));
            args = arguments(row, mine, declined);
            EXPECT_EQ(row.invoke(args.data()), bits(1)) << "a known left side before an unknown right";
        } else if (is(row, {"get"})) {
            EXPECT_EQ(result, 0u);
            expect_error(18, not_implemented);
        } else if (is(row, {"set", "op", "op_arg", "create_parent"})) {
            EXPECT_EQ(result, 1u);
            expect_error(1, invalid_handle);
        } else if (is(row, {"progress"})) {
            EXPECT_EQ(result, 0u);
        } else {
            EXPECT_EQ(result, 0u);
            expect_error(1, invalid_handle);
        }
        EXPECT_EQ(first_->count + second_->count, is(row, {"compare"}) ? 1u : 0u)
            << "only the known side of a compare is asked for its key";
        EXPECT_EQ(place_, is(row, {"top_iter"}) ? declined : nullptr);
        expect_maps_as_registered();
    }
}

TEST_F(ExportTable, EachServedAttributeIsTheSdkObjects) {
    // An SDK of the oldest generation with a version of its own, so that the cards of both
    // newer generations count as lacking theirs: one of the newer, two of the older.
    place("gen2/zelt-prev.dll", first_dir, "zelt-prev.dll", "major 2 minor 1 micro 7 build 99");
    auto devices = sim::win32::default_pci_devices(3);
    devices[2].device_id = 0x3001;
    devices[3].device_id = 0x0301;
    devices[4].device_id = 0x0302;
    sim::win32::set_pci_devices(devices);
    // The API cookie opens the internal attributes.
    ASSERT_EQ(zelt_init(ZELT_API_COOKIE, nullptr), 0u);
    zelt_handle sdk = nullptr;
    ASSERT_TRUE(zelt_sdk_iterate(&sdk, 0, nullptr));

    // The SDK's version, the driver's that it reads from its first card (stand-in: 4.2.3.1144,
    // control interface 125.3), the utilities' own, the counts of the scan.
    const std::map<std::string, std::string> values = {
        {"zelt_driver_compatible", "1"},
        {"zelt_gen2_nosdk3_count", "2"},
        {"zelt_gen3_nosdk4_count", "1"},
        {"zelt_ioctl_major_ver", "125"},
        {"zelt_ioctl_minor_ver", "3"},
        {"zelt_loaded_driver_build_ver", "1144"},
        {"zelt_loaded_driver_major_ver", "4"},
        {"zelt_loaded_driver_micro_ver", "3"},
        {"zelt_loaded_driver_minor_ver", "2"},
        {"zelt_loaded_driver_version", "4.2.3.1144"},
        {"zelt_sdk_bridge_support", "1"},
        {"zelt_sdk_build_ver", "99"},
        {"zelt_sdk_library_path", "../x64_SDK_Release/zelt-prev.dll"},
        {"zelt_sdk_major_ver", "2"},
        {"zelt_sdk_micro_ver", "7"},
        {"zelt_sdk_minor_ver", "1"},
        {"zelt_sdk_version", "2.1.7"},
        {"zelt_utils_build_ver", "1144"},
        {"zelt_utils_major_ver", "4"},
        {"zelt_utils_micro_ver", "2"},
        {"zelt_utils_minor_ver", "2"},
        {"zelt_utils_version", std::string("4.2.2.1144 Harnock@") + build_revision},
    };
    for (size_t index = 0; index < recording::served_call_count; ++index) {
        const export_call& row = recording::served_calls[index];
        SCOPED_TRACE(row.name);
        fresh_record();
        std::vector<uint64_t> args = arguments(row, sdk, nullptr);
        const uint64_t result = row.invoke(args.data());
        if (is(row, {"served_has"})) {
            EXPECT_EQ(result, 1u);
            continue;
        }
        auto value = values.find(row.name);
        ASSERT_NE(value, values.end());
        std::string got = std::to_string(result);
        if (std::strcmp(row.ret, "str") == 0) got = result ? recording::from_bits<const char*>(result) : "(null)";
        EXPECT_EQ(got, value->second);
        expect_error(0, "");
    }
    zelt_destroy(&sdk, nullptr);
}

}  // namespace
