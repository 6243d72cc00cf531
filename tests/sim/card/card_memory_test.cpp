// The card memory's settings area: the one part the host stores words in through the window,
// kept in its file across power-ons; the rest stays read-only to the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/card/card_memory.h"

namespace {

using sim::card::CardMemory;
using sim::card::FactoryRecordConfig;

constexpr uint32_t select_on = 1;

// Stores `word` at byte address `address` through the window.
void store(CardMemory& m, uint32_t address, uint16_t word, uint32_t select = select_on) {
    // The window addresses 16-bit words, so byte address 0x100 becomes word 0x80. The word to
    // store goes in the command's upper 16 bits.
    m.write_address(address / 2);
    m.write_command(CardMemory::store_command | (uint32_t)word << 16, select);
}

uint16_t load(CardMemory& m, uint32_t address) {
    m.write_address(address / 2);
    // Command 5 places the addressed word in the upper half of the data register.
    m.write_command(5, select_on);
    uint16_t w = (uint16_t)(m.read_data() >> 16);
    m.write_command(1, select_on);
    return w;
}

class CardMemorySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own directory from mkdtemp, the settings file lives inside it, and
        // TearDown removes the whole directory.
        char dir[] = "/tmp/velkor-card-memory-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        config_.settings_file = dir_ + "/card0.settings";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    FactoryRecordConfig config_;
};

}  // namespace

TEST_F(CardMemorySettings, StoredWordsOutlastAPowerCycle) {
    const uint32_t area = CardMemory::settings_area;
    {
        CardMemory m(config_);
        EXPECT_EQ(load(m, area), 0xFFFF) << "erased at first";
        store(m, area, 0x424F);
        store(m, area + CardMemory::settings_size - 2, 0x1234);  // the area's last word
        EXPECT_EQ(load(m, area), 0x424F);
        // The stored word's high byte is at the lower address: 0x424F is 0x42 followed by 0x4F.
        EXPECT_EQ(m.byte(area), 0x42);
        EXPECT_EQ(m.byte(area + 1), 0x4F);
        EXPECT_EQ(m.words_stored(), 2u);
    }
    // A new CardMemory built from the same config loads the file. The file holds the whole area,
    // which is why its size equals settings_size.
    CardMemory again(config_);
    EXPECT_EQ(load(again, area), 0x424F);
    EXPECT_EQ(load(again, area + CardMemory::settings_size - 2), 0x1234);
    EXPECT_EQ(std::filesystem::file_size(config_.settings_file), CardMemory::settings_size);
}

TEST_F(CardMemorySettings, StoresOutsideTheAreaOrUnselectedAreIgnored) {
    CardMemory m(config_);
    const struct {
        const char* what;
        uint32_t address;
        uint32_t select;
    } refused[] = {
        {"below the area", CardMemory::settings_area - 2, select_on},
        {"past the area", CardMemory::settings_area + CardMemory::settings_size, select_on},
        {"the factory record", CardMemory::factory_record, select_on},
        {"the window not selected", CardMemory::settings_area, 0},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        // Each refused store must leave the byte as it was. None of them is counted, and no
        // settings file is created.
        uint8_t before = m.byte(r.address);
        store(m, r.address, 0x0000, r.select);
        EXPECT_EQ(m.byte(r.address), before);
    }
    EXPECT_EQ(m.words_stored(), 0u);
    EXPECT_FALSE(std::filesystem::exists(config_.settings_file));
}

TEST_F(CardMemorySettings, WithoutAFileTheAreaStartsErased) {
    // With no settings_file, stores last only as long as that CardMemory object.
    FactoryRecordConfig none;
    {
        CardMemory m(none);
        store(m, CardMemory::settings_area, 0x0102);
        EXPECT_EQ(load(m, CardMemory::settings_area), 0x0102);
    }
    CardMemory again(none);
    EXPECT_EQ(load(again, CardMemory::settings_area), 0xFFFF);
}
