#include "image_kind.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "isp.h"

namespace {

// The largest image, whole: text is told only from all of its bytes; and an
// image of up to 128 KiB, for the fill at its end. Then a 0 after what is
// judged, so that a scan of text, which has no 0 byte, stops at its end, and
// room for a pair of characters read just past it. Static storage costs the
// board's binary nothing on disk, and a page of it costs memory only once it
// is read into.
uint8_t contents[ROM_SIZE + 3];

// Up to `want` bytes into buf, a read cut short by a signal taken up again.
// Returns how many came (fewer only at the end of the file), or -1.
ssize_t read_up_to(int fd, uint8_t* buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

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

// Archives by their first four bytes, read as one big-endian number, under
// a mask; the kinds from Gzip on in this order, the last three all zip.
struct Magic {
    uint32_t word, mask;
};
constexpr Magic MAGICS[] = {
    {0x1F8B0800, 0xFFFFFFE0},  // gzip: deflate (08), no reserved flag
    {0x425A6830, 0xFFFFFFF0},  // bzip2: "BZh" and the block size digit
    {0xFD377A58, 0xFFFFFFFF},  // xz: FD "7zX"
    {0x504B0304, 0xFFFFFFFF},  // zip: a local file header
    {0x504B0506, 0xFFFFFFFF},  // zip: the end record of an empty archive
    {0x504B0708, 0xFFFFFFFF},  // zip: the marker of a split archive
};

ImageKind archive(const uint8_t* p)
{
    const uint32_t word = static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    for (int i = 0; i < 6; ++i)
        if ((word & MAGICS[i].mask) == MAGICS[i].word)
            return static_cast<ImageKind>(static_cast<int>(ImageKind::Gzip) + (i < 3 ? i : 3));
    return ImageKind::Flat;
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

ImageKind image_kind(int fd, int size, ImageShape* shape)
{
    shape->damage = 0;
    shape->firmware = 0;
    const bool head = size > MAX_IMAGE_SIZE;
    const ssize_t read_in = read_up_to(fd, contents, static_cast<size_t>(size > ROM_SIZE ? MAX_IMAGE_SIZE : size));
    if (read_in < 0)
        return ImageKind::Unreadable;
    // Fewer bytes than the size when it shrank meanwhile: the transfer finds
    // out and says so.
    size_t got = static_cast<size_t>(read_in);
    // The fill at the end of an image read whole that is too large.
    if (head && static_cast<int>(got) == size) {
        const unsigned fill = contents[got - 1];
        size_t before = got;
        while (before > 0 && contents[before - 1] == fill)
            --before;
        if ((fill == 0 || fill == 0xFF) && static_cast<int>(before) <= MAX_IMAGE_SIZE) {
            shape->firmware = static_cast<int>(before);
            shape->fill = fill;
        }
    }
    if (head && got > MAX_IMAGE_SIZE)
        got = MAX_IMAGE_SIZE;
    uint8_t* p = contents;
    if (got >= 16 && elf(p))
        return ImageKind::Elf;
    const ImageKind packed = got >= 4 ? archive(p) : ImageKind::Flat;
    if (packed != ImageKind::Flat)
        return packed;
    // UTF-16 after its byte-order mark: its characters in place of its
    // bytes, as long as their high byte is 0 (zero padding among them). After
    // them only padding, or in a head the byte of a character cut in two;
    // anything else, and the file is no text.
    const bool wide = got >= 2 && (p[0] | 1) == 0xFF && (p[0] ^ p[1]) == 1;
    if (wide) {
        const unsigned le = p[0] & 1;  // FF FE: little-endian
        uint8_t* q = p + 2;
        // A head's last byte is half a character.
        uint8_t* const stop = p + (head ? got & ~size_t{1} : got);
        uint8_t* out = p;
        for (; q + 1 < stop && q[le] == 0; q += 2)
            *out++ = q[1 - le];
        for (; q < stop; ++q)
            if (*q != 0 && *q != 0x1A)
                return ImageKind::Flat;
        got = static_cast<size_t>(out - p);
    }
    // A head ends in a line cut short: only whole lines are judged.
    if (head)
        while (got > 0 && contents[got - 1] != '\n')
            --got;
    // Padding at the end is not judged.
    while (got > 0 && (contents[got - 1] == 0 || contents[got - 1] == 0x1A))
        --got;
    uint8_t* end = contents + got;
    *end = 0;
    // A UTF-8 byte-order mark.
    if ((p[0] << 16 | p[1] << 8 | p[2]) == 0xEFBBBF)
        p += 3;
    const bool long_text = end - p >= 16;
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
        else if ((*q < 0x20 && !(TEXT_CONTROLS >> *q & 1)) || *q > 0x7E)
            return ImageKind::Flat;
        else if (*q != ' ' && *q != '\t')
            blank = false;
    }
    // The mark, then hex digit pairs: a count, the address, data and a
    // checksum that brings the sum to 00 (Intel) or FF (S).
    const unsigned skip = record_mark(p);
    if (!skip || hex_digit(p[skip]) > 15)
        return long_text && lines ? ImageKind::Text : ImageKind::Flat;
    // The converters read records from the file's first byte, in 8-bit text.
    shape->as_is = !wide && p == contents;
    const bool intel = skip == 1;
    bool segments = false;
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
        // The type is read only of a record that has one.
        if (record_mark(p) != skip || (*r && *r != '\n') || sum % 256 != 0 ||
            pairs != hex_pair(p + skip) + (intel ? 5 : 1) || (intel && hex_pair(p + 7) > 5)) {
            bad = line;
            break;
        }
        const unsigned type = intel ? hex_pair(p + 7) : p[1] - '0';
        if (intel ? type == 1 : type >= 7)
            break;
        // Extended segment, start segment and start linear address.
        segments = segments || (intel && (type == 2 || type == 3 || type == 5));
        p = r + (*r != 0);
    }
    shape->damage = bad;
    if (!intel)
        return ImageKind::SRecord;
    return segments ? ImageKind::IntelHexSegments : ImageKind::IntelHex;
}
