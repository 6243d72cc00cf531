// The built bridge library as a program loads it: through its exports alone.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/built_paths.h"
#include "zelt.h"

namespace {

namespace fs = std::filesystem;

TEST(SharedBridge, ForwardsThroughItsExports) {
    // The directory name carries the process id so that concurrent test processes do not share it;
    // the gen4 library goes into x64_SDK_Release and the test then runs from "work" beside it.
    fs::path root = fs::temp_directory_path() / ("zelt-shared-" + std::to_string(::getpid()));
    fs::create_directories(root / "x64_SDK_Release");
    fs::create_directories(root / "work");
    fs::copy_file(fs::path(fake_sdk_dir) / "gen4" / "zelt_4.dll", root / "x64_SDK_Release" / "zelt_4.dll");
    fs::path old = fs::current_path();
    fs::current_path(root / "work");

    // The bridge is opened like any program would open it, and every call below goes through a
    // pointer that dlsym found among its exports.
    void* bridge = ::dlopen(bridge_library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bridge, nullptr) << ::dlerror();
    auto init = reinterpret_cast<decltype(&zelt_init)>(::dlsym(bridge, "zelt_init"));
    auto create = reinterpret_cast<decltype(&zelt_qel_create_by_name)>(::dlsym(bridge, "zelt_qel_create_by_name"));
    auto serial = reinterpret_cast<decltype(&zelt_serial_number)>(::dlsym(bridge, "zelt_serial_number"));
    auto has_kind = reinterpret_cast<decltype(&zelt_has_board_kind)>(::dlsym(bridge, "zelt_has_board_kind"));
    auto destroy = reinterpret_cast<decltype(&zelt_destroy)>(::dlsym(bridge, "zelt_destroy"));
    auto fini = reinterpret_cast<decltype(&zelt_fini)>(::dlsym(bridge, "zelt_fini"));
    ASSERT_TRUE(init && create && serial && has_kind && destroy && fini);
    EXPECT_EQ(::dlsym(bridge, "zelt_get_sdk_versions"), nullptr) << "an SDK-only entry is not exported";

    zelt_error_info err;
    EXPECT_EQ(init(0, &err), 0u) << err.message;
    zelt_handle h = nullptr;
    ASSERT_EQ(create("S4-1", &h, &err), 0u);
    EXPECT_STREQ(serial(h, &err), "S4-1");
    // The bridge forwards this call, and the failure comes back through err with code 18 and the
    // message text.
    EXPECT_FALSE(has_kind(h, &err));
    EXPECT_EQ(err.code, 18u);
    EXPECT_STREQ(err.message, "This capability is not currently implemented.");
    EXPECT_EQ(destroy(&h, &err), 0u);
    // A second destroy of the same handle does not succeed: it returns 1 where the first returned
    // 0.
    EXPECT_EQ(destroy(&h, &err), 1u);
    fini();

    // The old working directory is restored before the temporary tree is removed, so the process
    // never stays inside a deleted directory.
    fs::current_path(old);
    fs::remove_all(root);
}

}  // namespace
