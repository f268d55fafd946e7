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

// The ELF identification: the magic, class and data encoding 1 or 2 (apart),
// version 1, any OS ABI and ABI version (0xFF), the padding 0.
constexpr uint8_t ELF_ID[16] = {0x7F, 'E', 'L', 'F', 0xFF, 0xFF, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};

bool elf(const uint8_t* id)
{
    if (id[4] - 1u > 1 || id[5] - 1u > 1)
        return false;
    for (int i = 0; i < 16; ++i)
        if (ELF_ID[i] != 0xFF && id[i] != ELF_ID[i])
            return false;
    return true;
}

// Tab, form feed (the page break of assembler listings and linker maps),
// and the line ends, which are looked at apart.
constexpr unsigned TEXT_CONTROLS = 1u << '\t' | 1u << '\f';

// How many characters start a line like a record: 1 for Intel HEX (':'),
// 2 for S-records ('S' and the type digit), else 0.
unsigned record_mark(const uint8_t* line)
{
    return line[0] == ':' ? 1 : line[0] == 'S' && digit(line[1]) ? 2 : 0;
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
    uint8_t* p = contents;
    if (got >= 16 && elf(p))
        return ImageKind::Elf;
    // A head ends in a line cut short: only whole lines are judged.
    if (head)
        while (got > 0 && contents[got - 1] != '\n')
            --got;
    uint8_t* end = contents + got;
    *end = 0;
    // A UTF-8 byte-order mark.
    if ((p[0] << 16 | p[1] << 8 | p[2]) == 0xEFBBBF)
        p += 3;
    // Every byte text; on the way, the start of the first line that is not
    // blank, and its number.
    bool lines = false, blank = true;
    int line = 1;
    for (uint8_t* q = p; q < end; ++q) {
        if (*q == '\n' && blank) {
            p = q + 1;
            ++line;
        }
        if (*q == '\n' || *q == '\r')
            lines = true;
        else if (*q == 0x1A && q + 1 == end)
            *q = 0;  // the Ctrl-Z that ends a DOS text file
        else if ((*q < 0x20 && !(TEXT_CONTROLS >> *q & 1)) || *q > 0x7E)
            return ImageKind::Flat;
        else if (*q != ' ' && *q != '\t')
            blank = false;
    }
    // The mark, then hex digit pairs: a count, the address, data and a
    // checksum that brings the sum to 00 (Intel) or FF (S).
    const unsigned skip = record_mark(p);
    if (!skip || hex_digit(p[skip]) > 15)
        return got >= 16 && lines ? ImageKind::Text : ImageKind::Flat;
    const bool intel = skip == 1;
    int bad = 0;
    for (;; ++line) {
        if (!*p) {
            bad = head ? 0 : -1;  // the end record may lie beyond a head
            break;
        }
        uint8_t* r = p + skip;
        // Starting at 1 brings the FF of S-records to 0.
        unsigned sum = skip - 1, pairs = 0;
        for (unsigned b; (b = hex_pair(r)) < 256; r += 2, ++pairs)
            sum += b;
        r += *r == '\r';
        if (record_mark(p) != skip || (*r && *r != '\n') || sum % 256 != 0 ||
            pairs != hex_pair(p + skip) + (intel ? 5 : 1)) {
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
