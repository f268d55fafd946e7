#include "image_records.h"

namespace {

// 0 to 15, or 16 and above for a character that is no hex digit.
unsigned hex_digit(unsigned c)
{
    if (c - '0' < 10)
        return c - '0';
    c = (c | 0x20u) - 'a';
    return c < 6 ? c + 10 : 16;
}

} // namespace

bool three_byte_s1(const uint8_t* p, const uint8_t* end)
{
    // Where the record before ended, read with two-byte and with
    // three-byte addresses; and how many more records started there under
    // three bytes than under two.
    uint32_t ended2 = ~0u, ended3 = ~0u;
    int lead = 0;
    for (; end - p >= 10; ++p) {
        if (p[0] != 'S' || p[1] != '1')
            continue;
        // The count and three address bytes.
        uint32_t v = 0;
        unsigned d = 0;
        for (int i = 2; i < 10 && (d = hex_digit(p[i])) < 16; ++i)
            v = v << 4 | d;
        if (d > 15)
            continue;
        // It covers the address, the data and the checksum.
        const uint32_t count = v >> 24;
        if (count < 4)
            return false;
        const uint32_t address2 = v >> 8 & 0xFFFF, address3 = v & 0xFFFFFF;
        lead += (address3 == ended3) - (address2 == ended2);
        ended2 = address2 + count - 3;
        ended3 = address3 + count - 4;
    }
    return lead > 0;
}
