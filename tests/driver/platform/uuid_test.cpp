// uuids: the text form, generation, and the generator's sequence.

#include <cstring>
#include <string>

#include "driver/platform/uuid.h"
#include "tests/support/kernel_fixture.h"

using namespace sim::kernel;

class UuidTest : public KernelTest {};

// The first three fields are printed with their bytes reversed (00 11 22 33 gives 33221100), and
// the last two in order.
TEST_F(UuidTest, TextFormReadsTheFirstFieldsLittleEndian) {
    const UCHAR bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    char text[PAV_UUID_TEXT_SIZE];
    // Filling with '#' first means the string comparison also proves that a terminator was written
    // right after the 36 characters.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(pav_uuid_unparse(bytes, text), 36);
    EXPECT_EQ(std::string(text), "33221100-5544-7766-8899-aabbccddeeff");
}

TEST_F(UuidTest, GeneratedUuidsDifferAndCopiesMayOverlap) {
    UCHAR a[16];
    UCHAR b[16];
    pav_uuid_generate(a);
    pav_uuid_generate(b);
    EXPECT_NE(std::memcmp(a, b, 16), 0);

    // copy has four spare bytes, so the overlapping copy two bytes along stays inside it; the
    // result has to match what a memmove would give.
    UCHAR copy[20] = {};
    pav_uuid_copy(copy, a);
    EXPECT_EQ(std::memcmp(copy, a, 16), 0);
    pav_uuid_copy(copy + 2, copy);  // overlapping
    EXPECT_EQ(std::memcmp(copy + 2, a, 16), 0);
}

TEST_F(UuidTest, GeneratorFollowsItsReferenceSequence) {
    struct reference {
        ULONGLONG seed;
        ULONGLONG values[3];
    } runs[] = {
        {0, {0x142e13bb5626a786ull, 0x0eb83fd2ee499042ull, 0x8130298e92e0697cull}},
        {1, {0xf8c4851d3f775ce0ull, 0x6943b36e4549d30eull, 0xa2c582b74127818full}},
        {123456789, {0x8e6dad025f1c105eull, 0x3690e28f082b6abcull, 0xd519c52d7530e257ull}},
    };
    // Reseeding restarts the sequence, so each seed yields the same three values every time.
    for (const reference& r : runs) {
        kpav_random64_seed(r.seed);
        for (ULONGLONG expected : r.values) {
            EXPECT_EQ(kpav_random64(), expected) << "seed " << r.seed;
        }
    }
    // With the seed fixed, generation is repeatable; the expected text is the generator's output
    // as it is, with no version or variant bits set.
    kpav_random64_seed(42);
    UCHAR uuid[16];
    pav_uuid_generate(uuid);
    char text[PAV_UUID_TEXT_SIZE];
    pav_uuid_unparse(uuid, text);
    EXPECT_EQ(std::string(text), "40fcd27d-efdd-1f04-2b6a-79e2a92e2c59") << "no version or variant bits";
}
