// Error records and providers, the OS and base layers, the PCI scan and the Win32 stand-ins
// under them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "sdk_bridge/src/bridge.h"
#include "sim/win32/setupapi.h"
#include "tests/support/built_paths.h"

namespace {

using namespace zelt_bridge;

// A code and the exact message that set_error is expected to leave in the error record.
struct SetErrorCase {
    uint64_t code;
    const char* message;
};

// set_error returns its code and writes the code and a message. Codes without a message (100, and
// 29 while no SDK provider is registered) get "Unrecognized internal error.". Templates such as 4
// and 17 come back with their placeholders as written.
TEST(ErrorRecords, SetErrorTakesTheTemplateWithoutItsStringPlaceholders) {
    // Clears any provider registered by an earlier test; the case for code 29 depends on no SDK
    // provider being present yet.
    reset_providers_for_test();
    build_base_messages();
    const SetErrorCase cases[] = {
        {0, ""},
        {1, "Invalid handle."},
        {4, "Invalid attribute %u specified for object."},
        {12, "Missing required to perform function.."},
        {17, "%s is not available."},
        {101, "The system cannot find the file or directory."},
        {100, "Unrecognized internal error."},
        {29, "Unrecognized internal error."},  // an SDK code before the SDK provider is registered
    };
    for (const auto& c : cases) {
        zelt_error_info err;
        // The record starts filled with a non-zero byte pattern, so a code or terminator that
        // set_error failed to write makes the compare fail. For example, code 0 passes only if an
        // empty, terminated message is written.
        std::memset(&err, 0x55, sizeof err);
        EXPECT_EQ(set_error(c.code, &err), c.code);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.message, c.message) << c.code;
    }
    // With no record to fill, the code is still returned.
    EXPECT_EQ(set_error(7, nullptr), 7u);

    build_sdk_messages();
    ASSERT_TRUE(register_provider(sdk_provider_id, sdk_message));
    // Registering the same id a second time also succeeds; the check at the end shows that it
    // keeps a single slot.
    ASSERT_TRUE(register_provider(sdk_provider_id, sdk_message));
    zelt_error_info err;
    set_error(29, &err);
    EXPECT_STREQ(err.message, "API version mismatch between device(s) and the Tavrin-io driver.");
    set_error(74, &err);
    EXPECT_STREQ(err.message, "The device is not properly configured.  No PPS found on this device.");
    set_error(39, &err);
    EXPECT_STREQ(err.message, "Proposed format size %.3fytes is larger than the default size %.3fytes.  Try again, "
                              "specifying a valid format size.");
    // set_error_formatted fills the template's placeholders with the extra arguments.
    set_error_formatted(17, &err, "sdk_library_path");
    EXPECT_STREQ(err.message, "sdk_library_path is not available.");
    // With 900u and an empty string, the message for code 4 ends in " .", unlike the plain
    // set_error text for the same code.
    set_error_formatted(4, &err, 900u, "");
    EXPECT_STREQ(err.message, "Invalid attribute 900 specified for object .");
    auto ids = provider_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), sdk_provider_id), 1) << "registering twice reuses the slot";
}

// After 20 distinct ids (100 to 119), a new id is refused, while an id already in the table is
// still accepted.
TEST(ErrorRecords, ProviderTableFull) {
    reset_providers_for_test();
    for (uint64_t id = 100; id < 120; ++id) ASSERT_TRUE(register_provider(id, sdk_message));
    EXPECT_FALSE(register_provider(sdk_provider_id, sdk_message));
    EXPECT_TRUE(register_provider(119, sdk_message)) << "an id already there keeps its slot";
    // Empties the table so that later tests do not start with it full.
    reset_providers_for_test();
}

TEST(OsLayer, InitTwiceFiniAndDestroy) {
    reset_providers_for_test();
    zelt_error_info err;
    EXPECT_EQ(zelt_os_init(7, &err), 0u);
    EXPECT_EQ(zelt_os_init(7, &err), 0u);
    auto ids = provider_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), os_provider_id), 1);
    // Two inits register the OS provider once and start COM once.
    EXPECT_EQ(sim::win32::com_initialized_count(), 1);
    set_error(30001, &err);
    EXPECT_STREQ(err.message, "Cache of system data (LVM, blkid, etc) is not ready");
    EXPECT_EQ(zelt_base_init(99, &err), 0u);
    // A later base init with another cookie leaves the OS layer's api_cookie in place; fini then
    // stops COM and clears the cookie.
    EXPECT_EQ(base_cookie(), api_cookie) << "the OS layer's cookie stays";
    zelt_os_fini();
    EXPECT_EQ(sim::win32::com_initialized_count(), 0);
    EXPECT_EQ(base_cookie(), 0u);

    // A failed COM start-up reports 13 once; the layer counts as initialised afterwards.
    sim::win32::fail_next_co_initialize(RPC_E_CHANGED_MODE);
    EXPECT_EQ(zelt_os_init(7, &err), 13u);
    EXPECT_STREQ(err.message, "Initialization failed.");
    EXPECT_EQ(zelt_os_init(7, &err), 0u);
    zelt_os_fini();

    // A null handle place and a place holding a null handle both fail with code 1.
    EXPECT_EQ(zelt_os_destroy(nullptr, &err), 1u);
    zelt_handle none = nullptr;
    EXPECT_EQ(zelt_os_destroy(&none, &err), 1u);
    EXPECT_STREQ(err.message, "Invalid handle.");
    reset_providers_for_test();
}

// Builds a card entry on the given bus, with the card vendor as both vendor and subsystem vendor
// and the class code that the card entries share.
sim::win32::pci_device card(uint8_t bus, uint16_t device_id) {
    sim::win32::pci_device d;
    d.bus = bus;
    d.vendor = card_vendor_id;
    d.device_id = device_id;
    d.subsys_vendor = card_vendor_id;
    d.class_code = 0x018000;
    return d;
}

// The table mixes device ids, an entry with the bridge class code 0x060400, an entry at 0:0.0 and
// another vendor's entry. Of the six entries, only three are counted: one as gen3 and two as gen2.
TEST(PciScan, CountsTheCardsOfEachGeneration) {
    build_base_messages();
    auto bridge = card(0, 0x3005);
    bridge.device = 2;
    bridge.class_code = 0x060400;
    auto root = card(0, 0x3001);  // at 0:0.0
    auto other = card(5, 0x3001);
    other.vendor = 0x1E0F;
    sim::win32::set_pci_devices({card(1, 0x3001), card(2, 0x2FFF), card(3, 0x0301), bridge, root, other});
    pci_counts counts;
    zelt_error_info err;
    EXPECT_EQ(count_pci_generations(&counts, &err), 0u);
    EXPECT_EQ(counts.gen3, 1u);
    EXPECT_EQ(counts.gen2, 2u);
    // Every device info set the scan opened is closed again.
    EXPECT_EQ(sim::win32::open_device_info_sets(), 0);

    // The default table: the machine's card (an older-generation device id) and other devices.
    sim::win32::reset_pci_devices();
    EXPECT_EQ(count_pci_generations(&counts, &err), 0u);
    EXPECT_EQ(counts.gen2, 1u);
    EXPECT_EQ(counts.gen3, 0u);

    // When the class device set cannot be obtained, the scan still reports success, with both
    // counts zero.
    sim::win32::fail_class_devs(true);
    EXPECT_EQ(count_pci_generations(&counts, &err), 0u) << "no device set: no cards, no error";
    EXPECT_EQ(counts.gen2 + counts.gen3, 0u);
    sim::win32::reset_pci_devices();
}

// Spoiling any one readable property of a single device makes the whole scan fail with code 2 and
// "Device not found.", and the device info set is still closed.
TEST(PciScan, AnUnreadableDeviceFailsTheScan) {
    build_base_messages();
    struct Case {
        const char* what;
        void (*spoil)(sim::win32::pci_device&);
    } cases[] = {
        {"bus", [](sim::win32::pci_device& d) { d.bus_readable = false; }},
        {"address", [](sim::win32::pci_device& d) { d.address_readable = false; }},
        {"subsystem form", [](sim::win32::pci_device& d) { d.subsys_form = false; }},
        {"class form", [](sim::win32::pci_device& d) { d.class_form = false; }},
    };
    for (const auto& c : cases) {
        auto devices = sim::win32::default_pci_devices();
        c.spoil(devices.back());
        sim::win32::set_pci_devices(devices);
        pci_counts counts;
        zelt_error_info err;
        EXPECT_EQ(count_pci_generations(&counts, &err), 2u) << c.what;
        EXPECT_STREQ(err.message, "Device not found.") << c.what;
        EXPECT_EQ(sim::win32::open_device_info_sets(), 0) << c.what;
    }
    sim::win32::reset_pci_devices();
}

TEST(Win32StandIns, WideCharToMultiByte) {
    char out[16];
    // With length -1 the terminator is counted: 1 + 2 + 3 bytes plus the NUL gives 7. The next
    // call, with no buffer, returns the required size, 4 + 1 = 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u00e9\u20ac", -1, out, sizeof out, nullptr, nullptr), 7);
    EXPECT_STREQ(out, "a\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", -1, nullptr, 0, nullptr, nullptr), 5);
    const char16_t unpaired[] = {0xD800, u'x', 0};
    // An unpaired high surrogate makes the conversion fail with 0, as does a 3-byte buffer for a
    // 7-byte result.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, unpaired, -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abcdef", -1, out, 3, nullptr, nullptr), 0) << "buffer too small";
}

// The library is copied into a per-process temporary tree, and loads are made from its "work"
// directory so that each search rule can be checked in turn.
TEST(Win32StandIns, LoadLibrarySearchOrder) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("zelt-load-" + std::to_string(::getpid()));
    fs::create_directories(root / "work");
    fs::create_directories(root / "lib");
    fs::copy_file(fs::path(fake_sdk_dir) / "gen4" / "zelt_4.dll", root / "lib" / "zelt_4.dll");
    fs::path old = fs::current_path();
    fs::current_path(root / "work");
    // A bare name is not found while neither the current directory nor PATH holds the file.
    EXPECT_EQ(LoadLibraryA("zelt_4.dll"), nullptr);
    HMODULE relative = LoadLibraryA("../lib/zelt_4.dll");
    EXPECT_NE(relative, nullptr);
    EXPECT_NE(GetProcAddress(relative, "zelt_qel_iterate"), nullptr);
    EXPECT_EQ(GetProcAddress(relative, "zelt_has_board_kind"), nullptr);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root / "lib").c_str(), 1);
    HMODULE bare = LoadLibraryA("zelt_4.dll");
    EXPECT_EQ(bare, relative) << "a bare name is found along PATH";
    // PATH is restored first, so the next bare-name load can only find the copy in the current
    // directory.
    setenv("PATH", path.c_str(), 1);
    fs::copy_file(root / "lib" / "zelt_4.dll", root / "work" / "zelt_4.dll");
    HMODULE local = LoadLibraryA("zelt_4.dll");
    EXPECT_NE(local, nullptr);
    EXPECT_NE(local, relative) << "the current directory comes before PATH";
    // bare and relative are the same module, loaded twice, so it is freed once per load.
    for (HMODULE m : {relative, bare, local}) EXPECT_TRUE(FreeLibrary(m));
    // The old directory is restored before the tree is removed.
    fs::current_path(old);
    fs::remove_all(root);
}

}  // namespace
