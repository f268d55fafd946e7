#include "image_advice.h"

#include <array>
#include <cstdint>

#include "console.h"
#include "isp.h"

namespace {

// What each kind from IntelHex on is, and the command that takes it, up to
// the input's name. An object file is converted where the firmware is
// built: the board has no makebin or objcopy. A compressed file is unpacked
// anywhere: the board's busybox has gunzip and unzip, and often bunzip2,
// unxz, unlzma, uncompress and tar.
struct Advice {
    const char* what;
    const char* command;
};
constexpr Advice ADVICE[] = {
    // -s 65536: makebin's buffer is 32 KiB unless told, and it refuses a
    // larger firmware; -p still ends the file at the firmware's end.
    {"an Intel HEX file", "makebin -p -s 65536 "},
    // makebin refuses these records; objcopy fills gaps with FF, as makebin
    // does, and starts the binary at the lowest address, 0 in an 8051's.
    {"an Intel HEX file with records of type 02, 03 or 05", "objcopy -I ihex -O binary --gap-fill 0xFF "},
    // objcopy comes with binutils, beside every cross compiler.
    {"a Motorola S-record file", "objcopy -I srec -O binary --gap-fill 0xFF "},
    {"an ELF file", "objcopy -O binary "},
    {"an OMF-51 object file", ""},
    {"an ar library", ""},
    {"a gzip file", "gunzip -c "},
    {"a bzip2 file", "bunzip2 -c "},
    {"an xz file", "unxz -c "},
    {"a zstd file", "unzstd -c "},
    {"an lz4 file", "unlz4 -c "},
    {"a compress file", "uncompress -c "},
    {"an lzip file", "lzip -d -c "},
    {"an lzma file", "unlzma -c "},
    {"a zip archive", "unzip "},
    // 7z asks before it replaces a file, as unzip does.
    {"a 7z archive", "7z x "},
    // No free program unpacks every RAR archive, and none that a board or
    // a build machine is sure to have: the user's own unrar does.
    {"a RAR archive", ""},
    // -k: a member named like a file that is there stops the unpacking
    // rather than replace it.
    {"a tar archive", "tar -xkf "},
};
static_assert(sizeof ADVICE / sizeof ADVICE[0] == static_cast<int>(ImageKind::Text) - static_cast<int>(ImageKind::IntelHex));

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
// written as '\''; and after "./" when it starts with '-'. A path that
// opened is shorter than 4096 bytes, and each of its bytes takes at most
// four.
const char* shell_word(const char* path)
{
    static constexpr std::array<uint8_t, 16> plain = plain_characters();
    static char word[4 * 4096 + 5];
    bool quote = *path == '\0';
    for (const char* c = path; *c; ++c) {
        const unsigned u = static_cast<unsigned char>(*c);
        quote = quote || u >= 128 || !(plain[u / 8] >> u % 8 & 1);
    }
    const bool option = *path == '-';
    if (!quote && !option)
        return path;
    char* at = word;
    if (quote)
        *at++ = '\'';
    if (option) {
        *at++ = '.';
        *at++ = '/';
    }
    for (const char* c = path; *c && at < word + sizeof word - 6; ++c) {
        if (*c == '\'') {
            for (const char* q = "'\\''"; *q; ++q)
                *at++ = *q;
        } else {
            *at++ = *c;
        }
    }
    if (quote)
        *at++ = '\'';
    *at = '\0';
    return word;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// Whether the n characters at `at` are those of the lower-case s, in any case.
bool same_letters(const char* at, const char* s, int n)
{
    for (int i = 0; i < n; ++i)
        if (lower(at[i]) != s[i])
            return false;
    return true;
}

// What the commands write: the name without "new-", unless the image has
// that name itself.
constexpr char NEW_BIN[] = "new-firmware.bin";
constexpr char NEW_TXT[] = "new-firmware.txt";

} // namespace

void tell_refused(const char* path, ImageKind kind, const ImageShape& shape)
{
    if (kind == ImageKind::Text) {
        note("%s is a text file, not a flat binary (a source file, a map, a script?): give isp51 the flat binary "
             "of the firmware\n",
             path);
        return;
    }
    const Advice& advice = ADVICE[static_cast<int>(kind) - static_cast<int>(ImageKind::IntelHex)];
    const char* const word = shell_word(path);
    // The file's own name: what follows the last '/'.
    const char* name = path;
    const char* c = path;
    for (; *c; ++c)
        if (*c == '/')
            name = c + 1;
    const int length = static_cast<int>(c - name);
    const bool taken = length == 12 && (same_letters(name, NEW_BIN + 4, 12) || same_letters(name, NEW_TXT + 4, 12));
    const char* const bin = taken ? NEW_BIN : NEW_BIN + 4;
    const char* const txt = taken ? NEW_TXT : NEW_TXT + 4;
    const bool converted = kind <= ImageKind::Elf;
    const bool packed = kind >= ImageKind::Gzip && kind <= ImageKind::Lzma;
    // A compressed file whose name says that it holds a tar archive is
    // unpacked in one go, and never lands in a file named like a flat
    // binary.
    bool tarred = packed && length >= 4 && same_letters(name + length - 4, ".tgz", 4);
    for (int i = 0; packed && i + 5 <= length; ++i)
        tarred = tarred || same_letters(name + i, ".tar.", 5);
    // A HEX or S-record file that its converter would not read goes through
    // tr first: 8-bit text without blanks, records only.
    const bool clean = kind > ImageKind::SRecord || shape.as_is;
    const char* const how = converted             ? "convert it where the firmware is built"
                            : packed && !tarred ? "unpack it first"
                                                : "unpack it and give isp51 the flat binary it holds";
    // After the input: the flat binary that the command writes, or tar
    // reading what it unpacks, or nothing (unzip, 7z, tar).
    if (!*advice.command)
        note("%s is %s, not a flat binary; %s\n", path, advice.what, how);
    else if (clean)
        note("%s is %s, not a flat binary; %s: %s%s%s%s\n", path, advice.what, how, advice.command, word,
             converted ? " " : tarred ? " | tar -xkf -" : packed ? " > " : "", converted || (packed && !tarred) ? bin : "");
    else
        note("%s is %s, not a flat binary; %s: tr -cd '\\n\\r!-~' < %s | grep '^[:S]' > %s && %s%s %s\n", path,
             advice.what, how, word, txt, advice.command, txt, bin);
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
             "firmware is built with makebin -p -s 65536\n",
             path, shape.fill, shape.firmware);
}
