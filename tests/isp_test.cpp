// The protocol data that no end-to-end run can get wrong without notice
// elsewhere, checked against the loader's documented values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "isp.h"

namespace {

// The two bytes are taken from different numbers: for 256 the low byte comes from 255 (FF) and the
// high byte from 256 (01), giving FF 01, while 257 gives 00 01.
TEST(SizeField, LowByteOfSizeMinusOneHighByteOfSize)
{
    struct Case {
        int size;
        std::array<uint8_t, 4> field;
    };
    const Case cases[] = {
        {0, {0x00, 0x00, 0xFF, 0x00}},     {1, {0x00, 0x00, 0x00, 0x00}},
        {255, {0x00, 0x00, 0xFE, 0x00}},   {256, {0x00, 0x00, 0xFF, 0x01}},
        {257, {0x00, 0x00, 0x00, 0x01}},   {4660, {0x00, 0x00, 0x33, 0x12}},
        {65280, {0x00, 0x00, 0xFF, 0xFF}}, {65535, {0x00, 0x00, 0xFE, 0xFF}},
    };
    for (const Case& c : cases) {
        // Starting from AA shows that all four bytes get written, the two leading zeros included.
        std::array<uint8_t, 4> field{0xAA, 0xAA, 0xAA, 0xAA};
        fill_size_field(field, c.size);
        EXPECT_EQ(field, c.field) << "size " << c.size;
    }
}

TEST(LoaderVersion, OnlyTheExactEightDigitsPass)
{
    const auto check = [](const char* s, size_t n) {
        return check_loader_version(Bytes(reinterpret_cast<const uint8_t*>(s), n));
    };
    EXPECT_EQ(check("20030919", 8), 0);
    EXPECT_EQ(check("20030919extra", 13), 0);
    EXPECT_EQ(check("20030918", 8), -1);
    EXPECT_EQ(check("30030919", 8), -1);
    // The embedded NUL makes this a full eight bytes with a wrong last one, whereas the next case
    // is simply too short.
    EXPECT_EQ(check("2003091\0", 8), -1);
    EXPECT_EQ(check("2003091", 7), -1);
    EXPECT_EQ(check("", 0), -1);
}

}  // namespace
