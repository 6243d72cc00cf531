#include "sim/card/card_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/kernel/debug.h"

namespace sim::card {
namespace {

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out[at + i] = (uint8_t)(v >> (8 * i));
    }
}

}  // namespace

CardMemory::CardMemory(const FactoryRecordConfig& factory) : settings_file_(factory.settings_file) {
    if (!settings_file_.empty()) {
        std::ifstream in(settings_file_, std::ios::binary);
        std::vector<uint8_t> kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        kept.resize(std::min<size_t>(kept.size(), settings_size));
        write(settings_area, kept);
    }
    if (factory.present) {
        std::vector<uint8_t> record(168, 0);
        put_u32(record, 0, factory.magic);
        for (int i = 0; i < 8; i++) {
            put_u32(record, 8 + 4 * i, factory.values[i]);
        }
        for (int t = 0; t < 2; t++) {
            std::copy_n(factory.text[t].begin(), std::min<size_t>(factory.text[t].size(), 63), record.begin() + 40 + 64 * t);
        }
        write(factory_record, record);
    }
}

uint8_t CardMemory::byte(uint32_t address) const {
    auto it = pages_.find(address / page_size);
    return it != pages_.end() ? (*it->second)[address % page_size] : 0xFF;
}

void CardMemory::write(uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size() && address + i < size; i++) {
        uint32_t a = address + (uint32_t)i;
        auto& page = pages_[a / page_size];
        if (!page) {
            page = std::make_unique<std::array<uint8_t, page_size>>();
            page->fill(0xFF);
        }
        (*page)[a % page_size] = bytes[i];
    }
}

uint16_t CardMemory::word(uint32_t word_address) const {
    uint32_t a = (word_address & 0xFFFFFF) * 2;
    return (uint16_t)(byte(a) << 8 | byte(a + 1));
}

void CardMemory::write_command(uint32_t value, uint32_t select) {
    if (value == 5) {
        latched_ = select == 0 ? 0xFFFF : word(address_);
        if (select != 0 && glitch_count_ > 0 && address_ == glitch_word_) {
            latched_ ^= 1;
        }
    } else if ((value & 0xFFFF) == store_command && select != 0) {
        store_word((uint16_t)(value >> 16));
    } else if (value == 1) {
        words_read_++;
        if (glitch_count_ > 0 && address_ == glitch_word_) {
            glitch_count_--;
        }
    }
}

void CardMemory::store_word(uint16_t value) {
    uint32_t a = address_ * 2;
    if (a < settings_area || a + 2 > settings_area + settings_size) {
        return;  // the rest of the memory is read-only to the host
    }
    const std::vector<uint8_t> before = {byte(a), byte(a + 1)};
    write(a, {(uint8_t)(value >> 8), (uint8_t)value});
    words_stored_++;
    std::string failed = save_settings();
    if (!failed.empty()) {
        // Not kept: the word reads back as it was (what the file still holds), so the host that
        // reads its settings back sees that they were not taken.
        write(a, before);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s; the card keeps its previous settings\n",
                   failed.c_str());
    }
}

// Written whole each time, to a new file renamed over the old, so that a machine killed during
// the write keeps the previous settings. "" when the file holds the area now, else why not.
std::string CardMemory::save_settings() const {
    if (settings_file_.empty()) {
        return "";
    }
    std::vector<char> area(settings_size);
    for (uint32_t i = 0; i < settings_size; i++) {
        area[i] = (char)byte(settings_area + i);
    }
    const std::string temporary = settings_file_ + ".new";
    auto failure = [&](const char* what) {
        return "card settings file " + settings_file_ + ": " + what + " failed: " + std::strerror(errno);
    };
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        return failure("making its new copy");
    }
    bool written = std::fwrite(area.data(), 1, area.size(), out) == area.size() && std::fflush(out) == 0;
    std::string why = written ? "" : failure("writing");
    if (std::fclose(out) != 0 && why.empty()) {
        why = failure("writing");
    }
    if (why.empty() && std::rename(temporary.c_str(), settings_file_.c_str()) != 0) {
        why = failure("renaming its new copy");
    }
    if (!why.empty()) {
        std::remove(temporary.c_str());  // a copy cut short is no settings file: nothing is left behind
    }
    return why;
}

}  // namespace sim::card
