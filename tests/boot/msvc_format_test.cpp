// The runtime's formatters as the boot-time program and the co-installer use them: %s and %S in
// their Microsoft meaning, and the limit that decides whether an event is sent.
#include <gtest/gtest.h>

#include <string>

#include "sim/native/msvc_format.h"
#include "sim/native/text.h"

namespace {

int narrow_into(char* buffer, size_t count, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = _vsnprintf(buffer, count, format, arguments);
    va_end(arguments);
    return n;
}

TEST(MsvcFormat, PercentCapitalSIsTheOtherWidth) {
    char16_t wide[64];
    ASSERT_EQ(_snwprintf(wide, 64, u"[%u-%u-%S-%u] %s %d%%", 3u, 0u, "SN1", 0u, u"device", -5), 22);
    EXPECT_EQ(sim::native::narrow_utf8(wide, 22), "[3-0-SN1-0] device -5%");
    char narrow[64];
    ASSERT_EQ(narrow_into(narrow, 64, "%s/%S/%21s|", "a", u"b", ""), 26);
    EXPECT_EQ(std::string(narrow), "a/b/" + std::string(21, ' ') + "|");
}

TEST(MsvcFormat, TheLimitDecidesWhetherTheTextFits) {
    struct limit_case {
        size_t length;
        int result;
        bool terminated;
    };
    // The boot-time check event's field holds 247 characters and its terminator.
    const limit_case cases[] = {{246, 246, true}, {247, 247, false}, {248, -1, false}};
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.length);
        char field[248];
        std::fill(field, field + sizeof field, 'z');
        std::string text(c.length, 'x');
        EXPECT_EQ(narrow_into(field, 247, "%s", text.c_str()), c.result);
        EXPECT_EQ(field[std::min<size_t>(c.length, 247)] == 0, c.terminated);
        EXPECT_EQ(field[247], 'z') << "nothing past the limit is written";
    }
}

}  // namespace
