#include "image_advice.h"

#include <array>
#include <cstdint>

#include "console.h"
#include "isp.h"

namespace {

// Object files and archives by ImageKind: what the file is, what to do, and
// the command around its path. An object file is converted where the
// firmware is built: the board has no makebin or objcopy. An archive is
// unpacked anywhere: the board's busybox has gunzip and unzip.
struct Conversion {
    const char* what;
    const char* how;
    const char* before;
    const char* after;
};
constexpr char CONVERT[] = "convert it where the firmware is built";
constexpr char UNPACK[] = "unpack it first";
constexpr Conversion CONVERSIONS[] = {
    {"an Intel HEX file", CONVERT, "makebin -p ", " firmware.bin"},
    // makebin refuses these records; objcopy fills gaps with FF, as makebin
    // does, and starts the binary at the lowest address, 0 in an 8051's.
    {"an Intel HEX file with records of type 02, 03 or 05", CONVERT,
     "objcopy -I ihex -O binary --gap-fill 0xFF ", " firmware.bin"},
    {"a Motorola S-record file", CONVERT, "srec_cat ", " -motorola -o firmware.bin -binary"},
    {"an ELF file", CONVERT, "objcopy -O binary ", " firmware.bin"},
    {"a gzip file", UNPACK, "gunzip -c ", " > firmware.bin"},
    {"a bzip2 file", UNPACK, "bunzip2 -c ", " > firmware.bin"},
    {"an xz file", UNPACK, "unxz -c ", " > firmware.bin"},
    {"a zip archive", UNPACK, "unzip ", ""},
};
static_assert(sizeof CONVERSIONS / sizeof CONVERSIONS[0] ==
              static_cast<int>(ImageKind::Text) - static_cast<int>(ImageKind::IntelHex));

// The characters that no shell gives a meaning to, one bit each.
constexpr std::array<uint8_t, 16> plain_characters()
{
    std::array<uint8_t, 16> bits{};
    for (unsigned c = 0; c < 128; ++c)
        if (c - '0' < 10 || (c | 0x20) - 'a' < 26 || (c && __builtin_strchr("%+,-./:=@_", static_cast<int>(c))))
            bits[c / 8] = static_cast<uint8_t>(bits[c / 8] | 1u << c % 8);
    return bits;
}

// The path as one word of a command for a POSIX shell: as it stands when
// it holds only those characters, else in single quotes, a quote in it
// written as '\''. A path that opened is shorter than 4096 bytes, and each
// of its bytes takes at most four.
const char* shell_word(const char* path)
{
    static constexpr std::array<uint8_t, 16> plain = plain_characters();
    static char word[4 * 4096 + 3];
    bool quote = *path == '\0';
    for (const char* c = path; *c; ++c) {
        const unsigned u = static_cast<unsigned char>(*c);
        quote = quote || u >= 128 || !(plain[u / 8] >> u % 8 & 1);
    }
    if (!quote)
        return path;
    char* at = word;
    *at++ = '\'';
    for (const char* c = path; *c && at < word + sizeof word - 6; ++c) {
        if (*c == '\'') {
            for (const char* q = "'\\''"; *q; ++q)
                *at++ = *q;
        } else {
            *at++ = *c;
        }
    }
    *at++ = '\'';
    *at = '\0';
    return word;
}

} // namespace

void tell_refused(const char* path, ImageKind kind, const ImageShape& shape)
{
    if (kind == ImageKind::Text) {
        note("%s is a text file, not a flat binary (a source file, a map, a script?): give isp51 the flat binary "
             "of the firmware\n",
             path);
        return;
    }
    const Conversion& c = CONVERSIONS[static_cast<int>(kind) - static_cast<int>(ImageKind::IntelHex)];
    const char* word = shell_word(path);
    // A HEX or S-record file that the converters would not read goes through
    // tr first: 8-bit text, records only.
    const bool clean = kind > ImageKind::SRecord || shape.as_is;
    note("%s is %s, not a flat binary; %s: %s%s%s%s%s%s\n", path, c.what, c.how, clean ? "" : "tr -cd '\\n\\r -~' < ",
         clean ? "" : word, clean ? "" : " | grep '^[:S]' > firmware.txt && ", c.before, clean ? word : "firmware.txt",
         c.after);
    // Where a copy went wrong, seen in what was read.
    if (shape.damage > 0)
        note("%s: line %d is not a valid record\n", path, shape.damage);
    else if (shape.damage < 0)
        note("%s: no end-of-file record (a cut-off copy?)\n", path);
}

void tell_too_large(const char* path, long long size, const ImageShape& shape)
{
    note("%s is %lld bytes; the loader takes at most %d\n", path, size, MAX_IMAGE_SIZE);
    // What makes a firmware's binary this large, more often than not.
    if (shape.firmware > 0)
        note("%s is all %02X from offset %d on, padding to the size of a ROM?: make the binary where the "
             "firmware is built with makebin -p\n",
             path, shape.fill, shape.firmware);
}
