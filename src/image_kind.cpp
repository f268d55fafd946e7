#include "image_kind.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "isp.h"

namespace {

// The largest image, whole: text is told only from all of its bytes. Then a
// 0 after what was read, so that a scan of text, which has no 0 byte, stops
// at its end, and room for a pair of characters read just past it. Static
// storage costs the board's binary nothing on disk.
uint8_t contents[MAX_IMAGE_SIZE + 3];

bool digit(unsigned c)
{
    return c - '0' < 10;
}

// 0 to 15, or 256 for a character that is no hex digit, so that a pair of
// characters makes a byte below 256 only when both are digits.
unsigned hex_digit(unsigned c)
{
    if (digit(c))
        return c - '0';
    // Only 'A' to 'F' and 'a' to 'f' land on 0 to 5 here.
    c = (c | 0x20u) - 'a';
    return c < 6 ? c + 10 : 256;
}

unsigned hex_pair(const uint8_t* at)
{
    return hex_digit(at[0]) * 16 + hex_digit(at[1]);
}

// Patterns of leading bytes; 0xFF stands for any value.
constexpr uint8_t ELF_ID[16] = {0x7F, 'E', 'L', 'F', 0xFF, 0xFF, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t BOM[3] = {0xEF, 0xBB, 0xBF};

bool starts_with(const uint8_t* at, const uint8_t* pattern, int n)
{
    for (int i = 0; i < n; ++i)
        if (pattern[i] != 0xFF && at[i] != pattern[i])
            return false;
    return true;
}

// Tab, form feed (the page break of assembler listings and linker maps),
// and the line ends, which are looked at apart.
constexpr unsigned TEXT_CONTROLS = 1u << '\t' | 1u << '\f';

bool blank(unsigned c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

ImageKind image_kind(int fd, int size, int* damage)
{
    *damage = 0;
    const bool head = size > MAX_IMAGE_SIZE;
    const size_t want = head ? MAX_IMAGE_SIZE : static_cast<size_t>(size);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, contents + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ImageKind::Unreadable;
        if (n == 0)
            break;  // shrunk meanwhile: the transfer finds out and says so
        got += static_cast<size_t>(n);
    }
    const uint8_t* p = contents;
    // The class and data encoding 1 or 2.
    if (got >= 16 && p[4] - 1u < 2 && p[5] - 1u < 2 && starts_with(p, ELF_ID, 16))
        return ImageKind::Elf;
    // A head ends in a line cut short: only whole lines are judged.
    if (head)
        while (got > 0 && contents[got - 1] != '\n')
            --got;
    uint8_t* end = contents + got;
    *end = 0;
    if (starts_with(p, BOM, 3))
        p += 3;
    bool lines = false;
    for (uint8_t* q = contents + (p - contents); q < end; ++q) {
        if (*q == '\n' || *q == '\r')
            lines = true;
        else if (*q == 0x1A && q + 1 == end)
            *q = 0;
        else if ((*q < 0x20 && !(TEXT_CONTROLS >> *q & 1)) || *q > 0x7E)
            return ImageKind::Flat;
    }
    // The start of the first line that is not blank, and its number.
    int line = 1;
    for (const uint8_t* q = p; blank(*q); ++q)
        if (*q == '\n') {
            p = q + 1;
            ++line;
        }
    // ':', or 'S' and the type, then hex digit pairs: a count, the address,
    // data and a checksum that brings the sum to 00 (Intel) or FF (S).
    const bool intel = p[0] == ':';
    const unsigned skip = 2 - intel;
    if (!(intel || (p[0] == 'S' && digit(p[1]))) || hex_digit(p[skip]) > 15)
        return got >= 16 && lines ? ImageKind::Text : ImageKind::Flat;
    const uint8_t mark = p[0];
    const unsigned extra = intel ? 5 : 1;
    int bad = 0;
    for (;; ++line) {
        if (!*p) {
            bad = head ? 0 : -1;  // the end record may lie beyond a head
            break;
        }
        const uint8_t* r = p + skip;
        unsigned sum = !intel, pairs = 0;
        for (unsigned b; (b = hex_pair(r)) < 256; r += 2, ++pairs)
            sum += b;
        r += *r == '\r';
        if (p[0] != mark || !(intel || digit(p[1])) || (*r && *r != '\n') || sum % 256 != 0 ||
            pairs != hex_pair(p + skip) + extra) {
            bad = line;
            break;
        }
        if (intel ? p[7] == '0' && p[8] == '1' : p[1] >= '7')
            break;
        p = r + (*r != 0);
    }
    *damage = bad;
    return intel ? ImageKind::IntelHex : ImageKind::SRecord;
}
