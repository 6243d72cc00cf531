// The bridge end to end: stand-in SDK libraries of different generations copied where the
// bridge searches, loaded side by side by zelt_init, and every family of calls through them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk_bridge/src/bridge.h"
#include "sim/win32/setupapi.h"
#include "tests/sdk_bridge/sdk_places.h"
#include "zelt_interface.h"

namespace {

namespace fs = std::filesystem;
using namespace zelt_bridge;
using sdk_bridge_test::first_dir;
using sdk_bridge_test::second_dir;

struct fake_stats {
    int fini_calls;
    // Rises once for each destroy that reaches this library. Tests read it before and after a step
    // and compare the difference.
    int destroy_calls;
    // Objects the library has made and not yet destroyed. Every test that cleans up expects 0
    // here.
    int live_objects;
    // Counts iterator calls that reached the library with the release flag set. It stays 0 because
    // the bridge releases handles itself and asks the SDK with release 0.
    int iterate_release_flags;
};

class Bridge : public sdk_bridge_test::SdkPlaces {
protected:
    // Places the stand-in of `variant` (gen4, gen3, gen2, bare) as `file` in `dir`, configured.
    void install(const char* variant, const char* dir, const char* file, const std::string& conf = "") {
        const char* built = std::strcmp(variant, "gen4") == 0   ? "zelt_4.dll"
                            : std::strcmp(variant, "gen2") == 0 ? "zelt-prev.dll"
                                                                : "zelt.dll";
        place(std::string(variant) + "/" + built, dir, file, conf);
    }
    // Libraries in first_dir load before those in second_dir. After zelt_init, loaded_sdks is
    // therefore 4.1 then 3.2, and the build number stays at 1 because no conf here sets one.
    void two_generations() {
        install("gen4", first_dir, "zelt_4.dll", "major 4 minor 1");
        install("gen3", second_dir, "zelt.dll", "major 3 minor 2");
    }

    // The counters of a loaded stand-in; null when it is not loaded.
    fake_stats* stats(const char* dir, const char* file) { return ask<fake_stats>(dir, file, "fake_sdk_stats"); }

    // The loaded SDKs' versions in load order, "major.minor.micro.build".
    std::vector<std::string> loaded_versions() {
        // Empty when nothing is loaded, which the init cases compare against `{}`.
        std::vector<std::string> versions;
        for (zelt_interface_t* sdk : state().loaded_sdks) {
            // Zero-initialised, so a version part the SDK leaves unwritten shows up as 0.
            int major = 0, minor = 0, micro = 0, build = 0;
            sdk->zelt_get_sdk_versions(&major, &minor, &micro, &build);
            versions.push_back(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro) + "." +
                               std::to_string(build));
        }
        return versions;
    }

    // Uses EXPECT rather than ASSERT, so a failed create is recorded and null is returned, and the
    // test goes on.
    zelt_handle card(const char* name) {
        zelt_handle h = nullptr;
        EXPECT_EQ(zelt_qel_create_by_name(name, &h, nullptr), 0u) << name;
        return h;
    }
};

TEST_F(Bridge, TwoGenerationsLoadTogetherAndUnload) {
    two_generations();
    zelt_error_info err;
    // The error record is written on success too: code 0 and an empty message.
    ASSERT_EQ(zelt_init(0, &err), 0u) << err.message;
    EXPECT_EQ(err.code, 0u);
    EXPECT_STREQ(err.message, "");
    EXPECT_EQ(loaded_versions(), (std::vector<std::string>{"4.1.0.1", "3.2.0.1"}));

    // One sdk object per SDK, in load order.
    std::vector<uint32_t> majors;
    // A null cursor starts the walk at the first SDK. With release set to 1, the bridge frees the
    // previous sdk object at each step.
    zelt_handle sdk = nullptr;
    while (zelt_sdk_iterate(&sdk, 1, &err)) majors.push_back(zelt_sdk_major_ver(sdk, &err));
    EXPECT_EQ(majors, (std::vector<uint32_t>{4, 3}));
    // Running past the last SDK leaves the cursor null, so the handle cannot be used after the
    // walk.
    EXPECT_EQ(sdk, nullptr);

    // fini reaches each loaded library exactly once, but it does not unload them.
    zelt_fini();
    EXPECT_EQ(stats(first_dir, "zelt_4.dll")->fini_calls, 1);
    EXPECT_EQ(stats(second_dir, "zelt.dll")->fini_calls, 1);
    EXPECT_TRUE(loaded(first_dir, "zelt_4.dll")) << "fini does not unload";
    // Only reset_for_test unloads the libraries. After it, neither file counts as loaded.
    reset_for_test();
    EXPECT_FALSE(loaded(first_dir, "zelt_4.dll"));
    EXPECT_FALSE(loaded(second_dir, "zelt.dll"));
}

TEST_F(Bridge, HandlesReachTheirOwner) {
    two_generations();
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    zelt_handle new_card = card("S4-1"), old_card = card("S3-0");
    EXPECT_STREQ(zelt_board_name(new_card, nullptr), "board of generation 4");
    EXPECT_STREQ(zelt_board_name(old_card, nullptr), "board of an older generation");
    EXPECT_STREQ(zelt_serial_number(old_card, nullptr), "S3-0");
    // The float comes back from the owning SDK unchanged, 41.5.
    EXPECT_FLOAT_EQ(zelt_temp_internal_deg_c(new_card, nullptr), 41.5f);

    // A creator without a parent asks the SDKs in load order: the first that makes one owns it.
    zelt_handle first = nullptr;
    // Index 0 is asked of the gen4 library first because it loaded first, so that library makes
    // the card S4-0.
    ASSERT_EQ(zelt_qel_create_by_index(0, &first, nullptr), 0u);
    EXPECT_STREQ(zelt_serial_number(first, nullptr), "S4-0");

    // A child belongs to its parent's SDK; setters and getters of one byte and 64 bits pass through.
    zelt_handle format = nullptr;
    // The format object is created through old_card's owner and is entered under that same owner.
    ASSERT_EQ(zelt_qel_format_create(old_card, &format, nullptr), 0u);
    EXPECT_EQ(owner_of(format), owner_of(old_card));
    // 0x123456789 needs more than 32 bits, so getting it back intact shows that no step narrows
    // the value.
    EXPECT_EQ(zelt_qel_format_set_size_bytes(format, 0x123456789ull, nullptr), 0u);
    EXPECT_EQ(zelt_qel_format_size_bytes(format, nullptr), 0x123456789ull);
    // The beacon is set on new_card only. The card `first` is a different card of the same SDK, so
    // its beacon stays off.
    EXPECT_EQ(zelt_set_beacon_state(new_card, 1, nullptr), 0u);
    EXPECT_TRUE(zelt_beacon_state(new_card, nullptr));
    EXPECT_FALSE(zelt_beacon_state(first, nullptr));
    EXPECT_EQ(zelt_op_is_running(new_card), true);

    // The bridge's own compares order by serial number, across SDKs.
    EXPECT_EQ(zelt_compare_qel(old_card, new_card), -1);
    EXPECT_EQ(zelt_compare_adapter(new_card, old_card), 1);
    EXPECT_EQ(zelt_compare_qel(new_card, new_card), 0);
    // The export table test shows that compare_vsu keys on each owner's zelt_persistent_uid, not
    // on the serial number. Here it still orders the older card first.
    EXPECT_EQ(zelt_compare_vsu(old_card, new_card), -1);

    // An sdk object made for a card's SDK is destroyed through that SDK.
    zelt_handle sdk = nullptr;
    // The sdk object is made for old_card's SDK, which is why it reports major version 3.
    ASSERT_EQ(zelt_sdk_create_by_handle(old_card, &sdk, nullptr), 0u);
    EXPECT_EQ(zelt_sdk_major_ver(sdk, nullptr), 3u);
    // The destroy count is sampled first so the check below can see exactly one more destroy in
    // the gen3 library.
    int destroyed = stats(second_dir, "zelt.dll")->destroy_calls;
    EXPECT_EQ(zelt_destroy(&sdk, nullptr), 0u);
    EXPECT_EQ(stats(second_dir, "zelt.dll")->destroy_calls, destroyed + 1);
    EXPECT_EQ(sdk, nullptr);

    // The format object is destroyed before its parent card, and a copy is passed each time.
    // zelt_destroy nulls what it is given, and the original value is still needed for owner_of.
    for (zelt_handle h : {format, old_card, new_card, first}) {
        zelt_handle copy = h;
        EXPECT_EQ(zelt_destroy(&copy, nullptr), 0u);
        EXPECT_EQ(owner_of(h), nullptr);
    }
    // Every object each library made has been destroyed again.
    EXPECT_EQ(stats(first_dir, "zelt_4.dll")->live_objects, 0);
    EXPECT_EQ(stats(second_dir, "zelt.dll")->live_objects, 0);
}

TEST_F(Bridge, CreatorWithoutParentKeepsTheFirstRealError) {
    struct Case {
        int first, second;
        zelt_code expected;
    } cases[] = {{85, 2, 85}, {21, 85, 85}, {21, 21, 21}};
    for (const auto& c : cases) {
        install("gen4", first_dir, "zelt_4.dll", "by_name " + std::to_string(c.first));
        install("gen3", second_dir, "zelt.dll", "by_name " + std::to_string(c.second));
        ASSERT_EQ(zelt_init(0, nullptr), 0u);
        zelt_handle h = nullptr;
        EXPECT_EQ(zelt_qel_create_by_name("nobody", &h, nullptr), c.expected) << c.first << " " << c.second;
        // The configured failure code does not stop the second SDK from making its own card.
        EXPECT_EQ(zelt_qel_create_by_name("S3-1", &h, nullptr), 0u) << "the second SDK makes it";
        // The card belongs to the second library loaded, the gen3 one.
        EXPECT_EQ(owner_of(h), state().loaded_sdks[1]);
        zelt_destroy(&h, nullptr);
        // Unloads both libraries. The next case's install writes over the files with a new conf.
        reset_for_test();
    }
    zelt_handle h = nullptr;
    // With no SDK loaded, a creator without a parent answers 21.
    EXPECT_EQ(zelt_qel_create_by_name("S3-1", &h, nullptr), 21u) << "no SDK loaded";
}

TEST_F(Bridge, UnknownHandleGetsItsFamilysAnswer) {
    two_generations();
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    int object = 0;
    // The address of a local int that is never entered, so no SDK owns it.
    auto unknown = reinterpret_cast<zelt_handle>(&object);
    zelt_error_info err;
    auto expect_code = [&](uint64_t code, const char* what) {
        EXPECT_EQ(err.code, code) << what;
        // Sets the code to 999 after each check, so the next check only passes if the call wrote
        // the code again.
        err.code = 999;
    };
    EXPECT_FALSE(zelt_has_board_name(unknown, &err));
    expect_code(1, "presence query");
    EXPECT_EQ(zelt_board_name(unknown, &err), nullptr);
    expect_code(18, "string getter");
    // Getters answer 18 with a zero value, while presence queries, setters and operations answer
    // 1.
    EXPECT_EQ(zelt_temp_internal_deg_c(unknown, &err), 0.0f);
    expect_code(18, "float getter");
    // zelt_has_adapter is an attribute getter that happens to be named has_, so it follows the
    // getter rule and gives 18. Its presence query, zelt_has_has_adapter, gives 1.
    EXPECT_FALSE(zelt_has_adapter(unknown, &err));
    expect_code(18, "the getter of has_adapter");
    EXPECT_FALSE(zelt_has_has_adapter(unknown, &err));
    expect_code(1, "the presence query of has_adapter");
    EXPECT_EQ(zelt_set_beacon_state(unknown, 1, &err), 1u);
    expect_code(1, "setter");
    EXPECT_EQ(zelt_open(unknown, &err), 1u);
    expect_code(1, "operation");
    EXPECT_EQ(zelt_qel_get_raw_handle(unknown, nullptr, &err), 1u);
    expect_code(1, "operation with argument");
    EXPECT_FALSE(zelt_is_handle_open(unknown, &err));
    expect_code(1, "state query");
    // The progress call takes no error record. For an unknown handle it simply returns 0.
    EXPECT_EQ(zelt_op_get_progress_percent(unknown), 0);
    zelt_handle out = nullptr;
    EXPECT_EQ(zelt_qel_format_create(unknown, &out, &err), 1u);
    expect_code(1, "creator with a parent");
    // A null parent is refused with code 1, the same as an unknown parent.
    EXPECT_EQ(zelt_qel_format_create(nullptr, &out, &err), 1u);
    expect_code(1, "creator with a null parent");
    EXPECT_FALSE(zelt_bytecode_iterate(unknown, &out, 0, &err));
    expect_code(1, "child iterator");
    // The cursor is a copy, so the destroy below does not touch `unknown`, which the compares
    // still need.
    zelt_handle cursor = unknown;
    EXPECT_FALSE(zelt_qel_iterate(&cursor, 0, &err));
    expect_code(1, "top-level iterator with a foreign cursor");
    EXPECT_EQ(zelt_destroy(&cursor, &err), 1u);
    expect_code(1, "destroy");
    // Two unknown handles give -1, not 0. Against a known card, the unknown side orders first:
    // known versus unknown gives 1, and unknown versus known gives -1.
    EXPECT_EQ(zelt_compare_qel(unknown, unknown), -1);
    zelt_handle known = card("S4-0");
    EXPECT_EQ(zelt_compare_qel(known, unknown), 1);
    EXPECT_EQ(zelt_compare_qel(unknown, known), -1);
    zelt_destroy(&known, nullptr);
}

TEST_F(Bridge, MissingExportsGetTheirFallbackClasssAnswer) {
    two_generations();
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    zelt_handle h = card("S4-0");
    zelt_error_info err;
    EXPECT_FALSE(zelt_has_board_kind(h, &err));
    EXPECT_EQ(err.code, 18u);
    EXPECT_STREQ(err.message, "This capability is not currently implemented.");
    err.code = 0;
    EXPECT_EQ(zelt_board_kind(h, &err), 0u);
    EXPECT_EQ(err.code, 18u);
    err.code = 0;
    // Operations have no fallback value of their own. The bridge answers 18 for them.
    EXPECT_EQ(zelt_clear_cache(h, &err), 18u) << "an operation without a fallback reports 18";
    err.code = 0;
    EXPECT_FALSE(zelt_fw_archive_entry_iterate(h, &h, 0, &err));
    EXPECT_EQ(err.code, 18u);
    EXPECT_EQ(zelt_op_get_progress_percent(h), 0) << "no record: plain 0";
    zelt_destroy(&h, nullptr);

    // A library that loads but exports nothing answers every slot from its fallbacks.
    reset_for_test();
    // The bare build is placed under the gen4 file name in first_dir, which is where
    // create_libzelt(4) looks.
    install("bare", first_dir, "zelt_4.dll");
    // Builds an interface straight from the library without zelt_init. The caller owns it and
    // deletes it at the end of the test.
    zelt_interface_t* bare = create_libzelt(4);
    ASSERT_NE(bare, nullptr);
    build_base_messages();
    // With no exported init, the interface's own init answers 18.
    EXPECT_EQ(bare->zelt_init(0, &err), 18u);
    EXPECT_FALSE(bare->zelt_has_serial_number(nullptr, &err));
    EXPECT_EQ(err.code, 18u);
    // The interface's fallback compare gives 0. The bridge's own compare gives -1 for handles it
    // cannot key.
    EXPECT_EQ(bare->zelt_compare_qel(nullptr, nullptr), 0);
    // Each version part starts at 9, so reading 0 afterwards proves the fallback wrote every one
    // of them.
    int v[4] = {9, 9, 9, 9}, flags = 0;
    EXPECT_EQ(bare->zelt_get_sdk_versions(&v[0], &v[1], &v[2], &v[3]), 0u);
    EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
    bare->zelt_get_sdk_build_flags(&flags);
    // The fallback build flags value is 1, and the fallback bridge support is false.
    EXPECT_EQ(flags, 1);
    bool support = true;
    bare->zelt_get_sdk_bridge_support(&support);
    EXPECT_FALSE(support);
    EXPECT_FALSE(bare->zelt_is_driver_loaded());
    EXPECT_FALSE(bare->zelt_sdk_set_bridge_callbacks(nullptr));
    EXPECT_EQ(bare->zelt_sdk_velkors_missing_sdkv3(), 0u);
    // The stored path shows first_dir to be "../x64_SDK_Release".
    EXPECT_EQ(bare->loaded_library_path(), "../x64_SDK_Release/zelt_4.dll");
    delete bare;
}

TEST_F(Bridge, SearchOrderAndLibraryNames) {
    // Generation 4 maps to zelt_4.dll, 1 to zelt.dll, and 0 to zelt-prev.dll.
    EXPECT_EQ(sdk_library_file_name(4), "zelt_4.dll");
    EXPECT_EQ(sdk_library_file_name(1), "zelt.dll");
    EXPECT_EQ(sdk_library_file_name(0), "zelt-prev.dll");
    // The gen4 library sits only in second_dir, and it is still found there.
    install("gen4", second_dir, "zelt_4.dll");
    // The API cookie opens zelt_sdk_library_path. Without it, the path is refused with code 17, as
    // SdkObjectAttributes shows.
    ASSERT_EQ(zelt_init(ZELT_API_COOKIE, nullptr), 0u);
    zelt_handle sdk = nullptr;
    // Release 0 leaves the sdk object with the caller, so it is destroyed explicitly at the end.
    ASSERT_TRUE(zelt_sdk_iterate(&sdk, 0, nullptr));
    // The path shows second_dir to be "../Release DLL".
    EXPECT_STREQ(zelt_sdk_library_path(sdk, nullptr), "../Release DLL/zelt_4.dll");
    zelt_destroy(&sdk, nullptr);
}

struct InitCase {
    const char* what;
    // A conf string such as "major 4 minor 1 init 29 driver 1" sets the version, the code its init
    // returns, and whether its driver counts as loaded.
    std::string first_conf;   // zelt_4.dll in the first directory ("-": absent)
    std::string second_conf;  // zelt.dll in the second directory ("-": absent)
    // What zelt_init returns, and also the code expected in the error record.
    zelt_code result;
    std::vector<std::string> versions;  // of the SDKs loaded, in order
    // The message expected in the error record, which is empty on success.
    const char* message;
};

TEST_F(Bridge, InitPicksTheSdks) {
    // Some traces: "init 29" alone still loads with result 0. Code 27 makes the result the last
    // error recorded, so 27 then 29 ends at 29. When two libraries share a major version, the
    // newer one wins if it initialises; a failing one loses, unless that would discard a working
    // older one whose driver is loaded.
    const InitCase cases[] = {
        {"no library anywhere", "-", "-", 21, {}, "A shared library was unavailable or could not be loaded."},
        {"no bridge support", "bridge 0", "-", 21, {}, "A shared library was unavailable or could not be loaded."},
        {"own init fails without 27", "init 29", "-", 0, {"4.0.0.1"}, ""},
        {"27 then 29: the last record", "init 27", "init 29", 29, {"4.0.0.1", "3.0.0.1"}, "fake SDK 3: error 29"},
        {"27 alone", "init 27", "-", 27, {"4.0.0.1"}, "fake SDK 4: error 27"},
        {"equal version, other build", "major 4 build 1", "major 4 build 2", 0, {"4.0.0.1"}, ""},
        {"same major, the new one initialised replaces", "major 4 minor 5", "major 4 minor 1", 0, {"4.1.0.1"}, ""},
        {"same major, an older one failing is rejected", "major 4 minor 5", "major 4 minor 1 init 29", 0,
         {"4.5.0.1"}, ""},
        {"same major, newer failing, driver loaded", "major 4 minor 1 init 29 driver 1", "major 4 minor 5 init 29", 0,
         {"4.1.0.1"}, ""},
        // Versions that differ only in their micro number: no duplicates, and the micro number
        // decides which is newer.
        {"same minor, the new micro initialised replaces", "major 4 minor 1 micro 2", "major 4 minor 1 micro 3", 0,
         {"4.1.3.1"}, ""},
        {"same minor, an older micro failing is rejected", "major 4 minor 1 micro 5 driver 0",
         "major 4 minor 1 micro 2 init 29", 0, {"4.1.5.1"}, ""},
        {"same minor, newer micro failing, driver not loaded", "major 4 minor 1 micro 2 driver 0",
         "major 4 minor 1 micro 5 init 29", 0, {"4.1.5.1"}, ""},
        {"same minor, newer micro failing, driver loaded", "major 4 minor 1 micro 2 driver 1",
         "major 4 minor 1 micro 5 init 29", 0, {"4.1.2.1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A "-" leaves the directory empty, so that library is simply not found.
        if (c.first_conf != "-") install("gen4", first_dir, "zelt_4.dll", c.first_conf);
        if (c.second_conf != "-") install("gen3", second_dir, "zelt.dll", c.second_conf);
        zelt_error_info err;
        EXPECT_EQ(zelt_init(0, &err), c.result);
        EXPECT_EQ(err.code, c.result);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_EQ(loaded_versions(), c.versions);
        reset_for_test();
        // Both directories are wiped and recreated. Otherwise a library from this case would still
        // be found in a later case that marks that place "-".
        fs::remove_all(root_ / first_dir);
        fs::remove_all(root_ / second_dir);
        fs::create_directories(root_ / first_dir);
        fs::create_directories(root_ / second_dir);
    }
}

TEST_F(Bridge, SameMajorArbitrationKeepsTheWorkingOne) {
    // The newer one failed and the older one's driver is not loaded: the older one goes.
    install("gen4", first_dir, "zelt_4.dll", "major 4 minor 1 init 29 driver 0 serial OLD-");
    install("gen3", second_dir, "zelt.dll", "major 4 minor 5 init 29 serial NEW-");
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    // Only one of the two libraries with the same major version stays loaded.
    ASSERT_EQ(state().loaded_sdks.size(), 1u);
    zelt_handle h = nullptr;
    ASSERT_EQ(zelt_qel_create_by_index(0, &h, nullptr), 0u);
    // "NEW-0" shows that the newer 4.5 library was kept even though its init failed, because the
    // older library's driver is not loaded.
    EXPECT_STREQ(zelt_serial_number(h, nullptr), "NEW-0");
    zelt_destroy(&h, nullptr);
}

TEST_F(Bridge, PciScanFailureIsTheResult) {
    two_generations();
    auto devices = sim::win32::default_pci_devices();
    // Changing only the last PCI device is enough to make the scan fail.
    devices.back().class_form = false;
    sim::win32::set_pci_devices(devices);
    zelt_error_info err;
    // The scan's failure becomes zelt_init's result, code 2 with "Device not found.", after both
    // SDKs have already loaded.
    EXPECT_EQ(zelt_init(0, &err), 2u);
    EXPECT_STREQ(err.message, "Device not found.");
    EXPECT_EQ(state().loaded_sdks.size(), 2u) << "the SDKs stay loaded";
}

TEST_F(Bridge, SdkObjectAttributes) {
    // Only the second directory gets a library, and it reports 3.1.4 build 99.
    install("gen3", second_dir, "zelt.dll", "major 3 minor 1 micro 4 build 99");
    // One card of each generation on the bus; only an SDK of major 3 is loaded.
    auto devices = sim::win32::default_pci_devices();
    // devices[2] gets a new device id, and a copy on bus 9 gets another. The scan then counts one
    // card with no SDK of major 4 loaded, and no card lacking an SDK of major 3.
    devices[2].device_id = 0x3001;
    devices.push_back(devices[2]);
    devices.back().bus = 9;
    devices.back().device_id = 0x0301;
    sim::win32::set_pci_devices(devices);
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    EXPECT_EQ(zelt_sdk_velkors_missing_sdkv3(), 0u);
    EXPECT_EQ(zelt_sdk_velkors_missing_sdkv4(), 1u);

    zelt_handle sdk = nullptr;
    ASSERT_TRUE(zelt_sdk_iterate(&sdk, 0, nullptr));
    zelt_error_info err;
    // The SDK version string has three parts; the build number is reported separately.
    EXPECT_STREQ(zelt_sdk_version(sdk, &err), "3.1.4");
    EXPECT_EQ(zelt_sdk_build_ver(sdk, &err), 99u);
    EXPECT_EQ(zelt_utils_build_ver(sdk, &err), 1144u);
    EXPECT_EQ(zelt_utils_major_ver(sdk, &err), 4u);
    EXPECT_EQ(std::string(zelt_utils_version(sdk, &err)).rfind("4.2.2.1144 Harnock@", 0), 0u);
    // The version string is the prefix followed by a 12-character suffix. The export table test
    // builds it from build_revision.
    EXPECT_EQ(std::strlen(zelt_utils_version(sdk, &err)), std::strlen("4.2.2.1144 Harnock@") + 12);
    EXPECT_TRUE(zelt_has_driver_compatible(sdk, &err));
    EXPECT_TRUE(zelt_driver_compatible(sdk, &err));
    // The driver values, such as control interface 125 and 4.2.3.1144, are read through the cards
    // of this generation.
    EXPECT_EQ(zelt_ioctl_major_ver(sdk, &err), 125u);
    EXPECT_STREQ(zelt_loaded_driver_version(sdk, &err), "4.2.3.1144");
    EXPECT_EQ(zelt_loaded_driver_build_ver(sdk, &err), 1144u);
    EXPECT_EQ(zelt_gen3_nosdk4_count(sdk, &err), 1u);
    // The cards opened to read the driver and the counts were destroyed again.
    EXPECT_EQ(stats(second_dir, "zelt.dll")->live_objects, 0) << "the cards the groups opened are gone";

    // Internal attributes need the API cookie.
    EXPECT_FALSE(zelt_has_sdk_library_path(sdk, &err));
    // Code 17, because zelt_init was called with 0 rather than the API cookie.
    EXPECT_EQ(err.code, 17u);
    EXPECT_STREQ(err.message, "sdk_library_path is not available.");
    EXPECT_STREQ(zelt_sdk_library_path(sdk, &err), "");

    // A card is not an sdk object.
    zelt_handle card = nullptr;
    ASSERT_EQ(zelt_qel_create_by_index(0, &card, nullptr), 0u);
    // A card passed to an sdk-object attribute is refused with code 20 and 0, for both the getter
    // and the presence query.
    EXPECT_EQ(zelt_sdk_major_ver(card, &err), 0u);
    EXPECT_EQ(err.code, 20u);
    EXPECT_FALSE(zelt_has_sdk_major_ver(card, &err));
    EXPECT_EQ(err.code, 20u);
    zelt_destroy(&card, nullptr);
    zelt_destroy(&sdk, nullptr);
}

TEST_F(Bridge, SdkObjectWithoutCards) {
    install("gen4", first_dir, "zelt_4.dll", "cards 0");
    ASSERT_EQ(zelt_init(ZELT_API_COOKIE, nullptr), 0u);
    zelt_handle sdk = nullptr;
    ASSERT_TRUE(zelt_sdk_iterate(&sdk, 0, nullptr));
    zelt_error_info err;
    EXPECT_TRUE(zelt_has_driver_compatible(sdk, &err));
    // driver_compatible is present but false when no card can be read.
    EXPECT_FALSE(zelt_driver_compatible(sdk, &err));
    EXPECT_TRUE(zelt_has_sdk_library_path(sdk, &err)) << "the API cookie opens internal attributes";
    // No card opens: group 2 fails, and stays failed without a second search.
    EXPECT_FALSE(zelt_has_loaded_driver_version(sdk, &err));
    // Group 2 needs an open card, so with none it fails with code 2.
    EXPECT_EQ(err.code, 2u);
    EXPECT_FALSE(zelt_has_loaded_driver_major_ver(sdk, &err));
    EXPECT_EQ(err.code, 2u);
    zelt_destroy(&sdk, nullptr);
}

TEST_F(Bridge, TopLevelWalkAcrossSdksReleasesEachHandleOnce) {
    two_generations();
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    // The destroy counts are taken first, because zelt_init's own walks may already have destroyed
    // objects.
    int destroyed[2] = {stats(first_dir, "zelt_4.dll")->destroy_calls, stats(second_dir, "zelt.dll")->destroy_calls};
    std::vector<std::string> serials;
    zelt_handle cursor = nullptr;
    zelt_error_info err;
    // Release 1 means the bridge destroys the previous card at each step. The SDK itself is asked
    // with release 0.
    while (zelt_qel_iterate(&cursor, 1, &err)) {
        serials.push_back(zelt_serial_number(cursor, nullptr));
        // Only the current card is entered in owners at any moment.
        EXPECT_EQ(state().owners.size(), 1u) << "only the current handle is known";
    }
    // All cards of the first-loaded library come first, then all of the second's, each in its own
    // order.
    EXPECT_EQ(serials, (std::vector<std::string>{"S4-0", "S4-1", "S3-0", "S3-1"}));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_TRUE(state().owners.empty());
    EXPECT_TRUE(state().cursors.empty());
    for (int i = 0; i < 2; ++i) {
        const char* dir = i ? second_dir : first_dir;
        const char* file = i ? "zelt.dll" : "zelt_4.dll";
        fake_stats* s = stats(dir, file);
        EXPECT_EQ(s->live_objects, 0) << file;
        // Two cards per library, so each library sees exactly two destroys.
        EXPECT_EQ(s->destroy_calls - destroyed[i], 2) << file;
        EXPECT_EQ(s->iterate_release_flags, 0) << file << ": released by the bridge alone";
    }

    // Without release the caller keeps every handle, and each one is still known.
    std::vector<zelt_handle> kept;
    while (zelt_qel_iterate(&cursor, 0, &err)) kept.push_back(cursor);
    // Release 0 keeps all four cards entered. The caller must destroy each one.
    EXPECT_EQ(kept.size(), 4u);
    for (zelt_handle h : kept) EXPECT_EQ(zelt_destroy(&h, nullptr), 0u);

    // A child iterator's cursor is no top-level cursor.
    zelt_handle parent = card("S4-0"), child = nullptr;
    // The child walk also starts from a null cursor, with release 1.
    ASSERT_TRUE(zelt_bytecode_iterate(parent, &child, 1, &err));
    // A copy, because qel_iterate would overwrite the cursor that the child walk still needs.
    zelt_handle foreign = child;
    EXPECT_FALSE(zelt_qel_iterate(&foreign, 0, &err));
    EXPECT_EQ(err.code, 1u);
    // Drains the child walk. With release 1, each child is destroyed as the walk moves past it.
    while (zelt_bytecode_iterate(parent, &child, 1, &err)) {
    }
    EXPECT_EQ(child, nullptr);
    // Only the parent card is still entered.
    EXPECT_EQ(state().owners.size(), 1u) << "only the parent is left";
    zelt_destroy(&parent, nullptr);
    EXPECT_EQ(stats(first_dir, "zelt_4.dll")->live_objects, 0);
}

TEST_F(Bridge, NoStaleHandleAfterTheBridgeDeletesItsSdkObjects) {
    two_generations();
    // zelt_init walks the sdk objects with release set: none of them stays known.
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    EXPECT_TRUE(state().owners.empty());
    EXPECT_TRUE(state().cursors.empty());

    zelt_handle sdk = nullptr, previous = nullptr;
    // Each step with release 1 deletes the sdk object the previous step returned.
    ASSERT_TRUE(zelt_sdk_iterate(&sdk, 1, nullptr));
    previous = sdk;
    ASSERT_TRUE(zelt_sdk_iterate(&sdk, 1, nullptr));
    // The first sdk object was deleted: its address is unknown to every call now.
    zelt_error_info err;
    // If the new sdk object reuses the freed address, there is no stale address left to test, so
    // the checks are skipped.
    if (previous != sdk) {
        EXPECT_EQ(owner_of(previous), nullptr);
        EXPECT_FALSE(zelt_has_sdk_version(previous, &err));
        EXPECT_EQ(err.code, 1u);
        EXPECT_EQ(zelt_destroy(&previous, &err), 1u);
    }
    // Only two SDKs are loaded, so the third step ends the walk and nulls the cursor.
    EXPECT_FALSE(zelt_sdk_iterate(&sdk, 1, nullptr));
    EXPECT_EQ(sdk, nullptr);
    EXPECT_TRUE(state().owners.empty());
}

TEST_F(Bridge, BroadcastSettings) {
    struct Case {
        int first, second;
        zelt_code expected;
    } cases[] = {{0, 0, 0}, {21, 85, 85}, {21, 0, 21}, {5, 6, 5}};
    // Each pair is the two libraries' codes for the broadcast setting. The first code other than 0
    // and 21 wins: {21, 85} gives 85 and {5, 6} gives 5. Otherwise 21 from any library wins over
    // 0, so {21, 0} gives 21.
    for (const auto& c : cases) {
        install("gen4", first_dir, "zelt_4.dll", "gather " + std::to_string(c.first));
        install("gen3", second_dir, "zelt.dll", "gather " + std::to_string(c.second));
        ASSERT_EQ(zelt_init(0, nullptr), 0u);
        EXPECT_EQ(zelt_qel_set_gather_os_storage_fields(1, nullptr), c.expected) << c.first << " " << c.second;
        reset_for_test();
    }
    // With no SDK loaded, the broadcast answers 21.
    EXPECT_EQ(zelt_qel_set_gather_os_storage_fields(1, nullptr), 21u);
}

TEST_F(Bridge, DestroyForgetsTheHandleWhateverTheSdkSays) {
    two_generations();
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    zelt_handle h = card("S3-1");
    int destroyed = stats(second_dir, "zelt.dll")->destroy_calls;
    // A copy is destroyed, so the original h can be destroyed a second time below.
    zelt_handle copy = h;
    EXPECT_EQ(zelt_destroy(&copy, nullptr), 0u);
    EXPECT_EQ(owner_of(h), nullptr);
    zelt_error_info err;
    // Once the handle is forgotten, a second destroy answers 1. The gen3 library's destroy count
    // rose only once.
    EXPECT_EQ(zelt_destroy(&h, &err), 1u) << "a second destroy does not reach the SDK";
    EXPECT_EQ(stats(second_dir, "zelt.dll")->destroy_calls, destroyed + 1);
}

}  // namespace

namespace {

TEST_F(Bridge, MissingBridgeCallbacksAnswer21) {
    two_generations();
    ASSERT_EQ(zelt_init(0, nullptr), 0u);
    zelt_handle card_handle = card("S4-0");
    // Callbacks that are all null. Setting them still returns true.
    zelt_bridge_callbacks none{};
    EXPECT_TRUE(zelt_sdk_set_bridge_callbacks(&none));
    zelt_error_info err;
    zelt_handle out = card_handle;
    // Without callbacks, sdk objects cannot be made or walked, so each of these calls answers 21.
    EXPECT_FALSE(zelt_sdk_iterate(&out, 0, &err));
    EXPECT_EQ(err.code, 21u);
    // The card given as the cursor is not kept, and the result is null.
    EXPECT_EQ(out, nullptr) << "a card is no sdk object: the walk would start over";
    EXPECT_EQ(zelt_sdk_create_by_handle(card_handle, &out, &err), 21u);
    EXPECT_EQ(out, nullptr);
    // Creating through a loaded SDK's interface also answers 21, with the shared-library message.
    EXPECT_EQ(zelt_sdk_create_by_sdk_interface(state().loaded_sdks[0], &out, &err), 21u);
    EXPECT_STREQ(err.message, "A shared library was unavailable or could not be loaded.");
    // The count of cards missing an SDK of major 3 reads 0 even when the callbacks are missing.
    EXPECT_EQ(zelt_sdk_velkors_missing_sdkv3(), 0u);
    zelt_destroy(&card_handle, nullptr);
}

}  // namespace
