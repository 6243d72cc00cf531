// The firmware family walk's last answer on the card model: the family record's fields as the
// card holds them, and where the walk goes after a record that could not be read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "driver/control/control_record.h"
#include "driver/control/device_requests.h"
#include "tests/driver/controller/controller_fixture.h"

namespace {

// Holds the walk's 56-byte record. get copies a T out of any byte offset with memcpy, so unaligned
// fields are read without a cast.
struct answer {
    UCHAR bytes[56] = {};
    template <typename T>
    T get(size_t offset) const {
        T v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
};

class FirmwareFamilyRequestTest : public ControllerCardTest {
  protected:
    // One call of the walk at `cursor` (stage << 32 | position).
    answer step(ULONG64 cursor) {
        // Before the call the record holds a count of 3 at byte 4 and the cursor at byte 8. The
        // walk writes the next cursor back at byte 8 and its answer fields from byte 16 on.
        answer a;
        ULONG count = 3;
        std::memcpy(a.bytes + 4, &count, sizeof count);
        std::memcpy(a.bytes + 8, &cursor, sizeof cursor);
        control_record record{a.bytes, sizeof a.bytes, TRUE};
        EXPECT_EQ(firmware_family_step(card_, &record), 0);
        return a;
    }
};

// Holds one config change and the answer it must give: status at byte 18, valid at byte 19 and
// location at byte 24.
struct record_case {
    const char* name;
    std::function<void(sim::card::ControllerConfig&)> change;
    UCHAR status;
    UCHAR valid;
    ULONG location;
    bool walk_goes_on;  // the next cursor is the stage's second call, not the end
};

TEST_F(FirmwareFamilyRequestTest, TheRecordAnswerCarriesTheCardsFieldsAndEndsTheWalk) {
    // Stage 3, position 0: the first call of the family record stage.
    constexpr ULONG64 record_cursor = 3ull << 32;
    const record_case cases[] = {
        {"the card's record", [](sim::card::ControllerConfig&) {}, 0, 1, 0x01E00000, true},
        {"its own location", [](sim::card::ControllerConfig& c) { c.family.location_register = 0x01000000; }, 0, 1,
         0x01000000, true},
        {"a record that fails its check", [](sim::card::ControllerConfig& c) { c.family.record_magic = 0xEF10B002; },
         1, 1, 0x01E00000, true},
        {"no location", [](sim::card::ControllerConfig& c) { c.family.location_register = 0; }, 1, 0, 0, false},
    };
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::card::ControllerConfig config = controller_config();
        // Each case edits a fresh copy of the default config and replugs the card with it, with
        // the card's controller kind set to match, so no change carries into the next case.
        c.change(config);
        sim::card::CardConfig card = sim::card::CardConfig::small();
        card.controller.controller_kind = config.kind;
        replug(card, config);
        answer a = step(record_cursor);
        EXPECT_EQ(a.bytes[16], 6) << "kind";
        EXPECT_EQ(a.bytes[17], 0);
        EXPECT_EQ(a.bytes[18], c.status);
        EXPECT_EQ(a.bytes[19], c.valid);
        EXPECT_EQ(a.get<ULONG>(24), c.location);
        EXPECT_EQ(a.get<ULONG>(28), 0u);
        for (ULONG i = 0; i < 4; i++) {
            ULONG expected = 0;
            // The four version parts match the card's info bytes only when the record passed its
            // check (status 0); otherwise they read zero.
            if (c.status == 0) {
                std::memcpy(&expected, config.family.info.data() + 4 * i, sizeof expected);
            }
            EXPECT_EQ(a.get<ULONG>(32 + 4 * i), expected) << "version part " << i;
        }
        // Worked: with a location, the next cursor is 3 << 32 | 1, the stage's second call, and
        // that call must return cursor 0 and kind 0. With location 0 the cursor is already 0 and
        // the walk ends here.
        EXPECT_EQ(a.get<ULONG64>(8), c.walk_goes_on ? record_cursor | 1 : 0);
        if (c.walk_goes_on) {
            answer end = step(a.get<ULONG64>(8));
            EXPECT_EQ(end.get<ULONG64>(8), 0u) << "the end";
            EXPECT_EQ(end.bytes[16], 0);
        }
    }
}

}  // namespace
