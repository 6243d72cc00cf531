// The places where the bridge looks for SDK libraries, made afresh for each test: a directory of
// its own with "x64_SDK_Release", "Release DLL" and the working directory "work" beside them, so
// that "../x64_SDK_Release/" and "../Release DLL/" are the first two places searched. The bridge's
// state, its message providers and the PCI bus are reset after each test.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sdk_bridge/src/bridge.h"
#include "sim/win32/setupapi.h"
#include "tests/support/built_paths.h"

namespace sdk_bridge_test {

constexpr const char* first_dir = "x64_SDK_Release";
constexpr const char* second_dir = "Release DLL";

class SdkPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("zelt-bridge-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        for (const char* dir : {first_dir, second_dir, "work"}) std::filesystem::create_directories(root_ / dir);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(root_ / "work");
        sim::win32::reset_pci_devices();
    }
    void TearDown() override {
        zelt_bridge::reset_for_test();
        zelt_bridge::reset_providers_for_test();
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(root_);
        sim::win32::reset_pci_devices();
    }

    // Places the stand-in built as fake/<built> as `file` in `dir`, with `conf` beside it.
    void place(const std::string& built, const char* dir, const char* file, const std::string& conf = "") {
        std::filesystem::copy_file(std::filesystem::path(fake_sdk_dir) / built, root_ / dir / file,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(root_ / dir / (std::string(file) + ".conf")) << conf;
    }

    // Whether the library placed as `file` in `dir` is loaded.
    bool loaded(const char* dir, const char* file) {
        void* module = ::dlopen((root_ / dir / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (module) ::dlclose(module);
        return module != nullptr;
    }

    // What `function` of the loaded library placed as `file` in `dir` returns; null when that
    // library is not loaded or has no such function.
    template <class T>
    T* ask(const char* dir, const char* file, const char* function) {
        void* module = ::dlopen((root_ / dir / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!module) return nullptr;
        auto get = reinterpret_cast<T* (*)()>(::dlsym(module, function));
        ::dlclose(module);
        return get ? get() : nullptr;
    }

    std::filesystem::path root_, old_;
};

}  // namespace sdk_bridge_test
