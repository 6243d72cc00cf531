// The API description against the figures the bridge is built to, and the built library's own
// export table against the description.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "sdk_bridge/src/api_catalog.h"
#include "sdk_bridge/src/bridge.h"
#include "tests/support/built_paths.h"

namespace {

using zelt_bridge::api_catalog;
using zelt_bridge::api_catalog_size;

// Rows of the catalog other than the "os" family, in catalog order: the order the symbol table and
// the pairing checks below are held to.
std::vector<const zelt_bridge::api_row*> table_rows() {
    std::vector<const zelt_bridge::api_row*> rows;
    for (size_t i = 0; i < api_catalog_size; ++i)
        if (std::string(api_catalog[i].family) != "os") rows.push_back(&api_catalog[i]);
    return rows;
}

// Names of every catalog row other than the "sdk_only" family; a set, so a repeated name would
// count once.
std::set<std::string> exported_names() {
    std::set<std::string> names;
    for (size_t i = 0; i < api_catalog_size; ++i)
        if (std::string(api_catalog[i].family) != "sdk_only") names.insert(api_catalog[i].name);
    return names;
}

TEST(ApiDescription, CountsOfExportsFamiliesAndFallbacks) {
    std::map<std::string, int> family, fallback;
    std::set<std::string> names;
    for (size_t i = 0; i < api_catalog_size; ++i) {
        family[api_catalog[i].family]++;
        names.insert(api_catalog[i].name);
    }
    // The set drops repeats, so it matches the catalog's size only when no name occurs twice.
    EXPECT_EQ(names.size(), api_catalog_size) << "a name appears twice";
    EXPECT_EQ(exported_names().size(), 1028u);
    // The asserted family counts add up to this: 970 forwarders, 3 life, 6 sdk, 44 served and 5 os
    // give the 1028 rows without sdk_only, and dropping os for sdk_only, also 5, leaves 1028
    // exports.
    EXPECT_EQ(table_rows().size(), 1028u);

    // Expected row count of each forwarding family; their sum is checked against 970 just below.
    const std::map<std::string, int> forwarders = {
        {"has", 421}, {"get", 421},          {"set", 64},        {"op", 11},        {"op_arg", 13},
        {"state", 1}, {"progress", 2},       {"create_parent", 12}, {"create_free", 11}, {"child_iter", 4},
        {"top_iter", 2}, {"broadcast", 2},   {"compare", 6}};
    int forwarder_total = 0;
    for (auto& [name, count] : forwarders) {
        EXPECT_EQ(family[name], count) << name;
        forwarder_total += family[name];
    }
    EXPECT_EQ(forwarder_total, 970);
    EXPECT_EQ(family["life"], 3);
    EXPECT_EQ(family["sdk"], 6);
    EXPECT_EQ(family["served_has"] + family["served_get"], 44);
    EXPECT_EQ(family["os"], 5);
    EXPECT_EQ(family["sdk_only"], 5);

    // Fallbacks are counted over the table rows only: 443 + 445 + 6 + 128 + 6 singles = 1028, so
    // every table row carries one of these fallbacks.
    for (auto* row : table_rows()) fallback[row->fallback]++;
    EXPECT_EQ(fallback["presence"], 443);
    EXPECT_EQ(fallback["code"], 445);
    EXPECT_EQ(fallback["compare"], 6);
    EXPECT_EQ(fallback["none"], 128);
    int singles = 0;
    for (const char* single : {"fini", "driver_loaded", "versions", "bridge_support", "build_flags", "library_path"}) {
        EXPECT_EQ(fallback[single], 1) << single;
        singles += fallback[single];
    }
    EXPECT_EQ(singles, 6);
}

TEST(ApiDescription, SymbolTableOrder) {
    auto rows = table_rows();
    const char* head[] = {"zelt_init",
                          "zelt_fini",
                          "zelt_is_driver_loaded",
                          "zelt_destroy",
                          "zelt_get_sdk_versions",
                          "zelt_get_sdk_bridge_support",
                          "zelt_get_sdk_build_flags",
                          "zelt_bridge_sdk_library_path",
                          "zelt_persistent_paths",
                          "zelt_has_device_path",
                          "zelt_device_path",
                          "zelt_adapter_create"};
    // The table opens with these twelve rows in exactly this order.
    for (size_t i = 0; i < 12; ++i) EXPECT_STREQ(rows[i]->name, head[i]) << i;
    EXPECT_STREQ(rows[943]->name, "zelt_sdk_set_bridge_callbacks");
    // The generated symbol table follows the description.
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_STREQ(zelt_bridge::symbol_table[i].name, rows[i]->name) << i;
    // A presence query stands directly before the getter of its attribute.
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each presence row, plain or served, must have its getter next: same attribute, and
        // family "get" for "has" or "served_get" for "served_has".
        std::string family = rows[i]->family;
        if (family == "has" || family == "served_has") {
            // Stops the test before reading past the end when a presence row is last.
            ASSERT_LT(i + 1, rows.size());
            EXPECT_EQ(rows[i + 1]->attribute, rows[i]->attribute) << rows[i]->name;
            EXPECT_EQ(std::string(rows[i + 1]->family), family == "has" ? "get" : "served_get") << rows[i]->name;
        }
    }
}

TEST(ApiDescription, AttributePairsAgreeWithTheDictionary) {
    int plain = 0, prefixed = 0, has_has = 0;
    // Indexed by an attribute's type from the dictionary, so the getter's declared return text
    // must equal the token for that type.
    const char* type_token[] = {"", "i32", "u64", "ts", "str", "u32", "float", "bool"};
    for (size_t i = 0; i < api_catalog_size; ++i) {
        const auto& row = api_catalog[i];
        std::string family = row.family, name = row.name;
        if (family != "get" && family != "served_get") continue;
        ASSERT_GE(row.attribute, 0) << name;
        ASSERT_LT(row.attribute, zelt_bridge::attribute_count) << name;
        EXPECT_STREQ(row.ret, type_token[zelt_bridge::attribute_table[row.attribute].type]) << name;
        // Counts getters whose own name starts with "zelt_has_", which a name check alone would
        // take for presence queries.
        if (name.rfind("zelt_has_", 0) == 0) ++has_has;
        // Only plain getters are sorted by naming: the row before each one is its presence query,
        // whose name is either "zelt_has_..." or a prefixed form; 352 + 69 = 421, every "get" row.
        if (family != "get") continue;
        // The presence query before it tells a kind-prefixed pair (zelt_qel_format_has_...).
        (std::string(api_catalog[i - 1].name).rfind("zelt_has_", 0) == 0 ? plain : prefixed)++;
    }
    EXPECT_EQ(plain, 352);
    EXPECT_EQ(prefixed, 69);
    EXPECT_EQ(has_has, 6) << "getters of attributes named has_...";

    int internal = 0, served = 0;
    for (int id = 0; id < zelt_bridge::attribute_count; ++id) {
        // An attribute counts as internal or served when its flag or group entry is nonzero.
        internal += zelt_bridge::attribute_table[id].internal != 0;
        served += zelt_bridge::attribute_group_of[id] != 0;
    }
    EXPECT_EQ(internal, 156);
    EXPECT_EQ(served, 22);
}

TEST(ApiDescription, SetterWidths) {
    std::map<std::string, int> widths;
    for (size_t i = 0; i < api_catalog_size; ++i) {
        if (std::string(api_catalog[i].family) != "set") continue;
        std::string args = api_catalog[i].args;
        // The width is the args text from its third character up to its last comma; 41 + 13 + 10 =
        // 64, so every setter has one of these three widths.
        widths[args.substr(2, args.rfind(',') - 2)]++;
    }
    EXPECT_EQ(widths["u8"], 41);
    EXPECT_EQ(widths["u32"], 13);
    EXPECT_EQ(widths["u64"], 10);
}

TEST(ApiDescription, ErrorTable) {
    int base = 0, sdk = 0;
    // Entries with a nonzero base flag are base codes, the rest SDK codes.
    for (size_t i = 0; i < zelt_bridge::code_table_size; ++i) (zelt_bridge::code_table[i].base ? base : sdk)++;
    EXPECT_EQ(base + sdk, 117);
    EXPECT_EQ(base, 30);
    EXPECT_EQ(sdk, 87);
}

// The dynamic symbol table of the built library holds exactly the description's exports.
TEST(ApiDescription, BuiltLibraryExportsExactlyTheDescription) {
    // nm lists only the symbols defined in the library's dynamic table, one "address kind name"
    // line each.
    std::string command = std::string("nm -D --defined-only '") + bridge_library + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], kind[8], name[400];
        // Lines without all three fields are not counted as exports.
        if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
    }
    // A nonzero close status means nm failed, so a partial listing is not compared.
    ASSERT_EQ(::pclose(pipe), 0);
    std::set<std::string> expected = exported_names();
    // Both directions are compared, so a stray export and a missing one are each reported with the
    // first such name.
    std::vector<std::string> extra, missing;
    for (auto& name : exported)
        if (!expected.count(name)) extra.push_back(name);
    for (auto& name : expected)
        if (!exported.count(name)) missing.push_back(name);
    EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected, first " << (extra.empty() ? "" : extra[0]);
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << (missing.empty() ? "" : missing[0]);
    EXPECT_EQ(exported.size(), 1028u);
}

}  // namespace
