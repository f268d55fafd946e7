#include "image_advice.h"

#include <array>
#include <cstdint>

#include "console.h"
#include "image_records.h"
#include "isp.h"

namespace {

// What each kind from IntelHex on is, and the part of its command that
// names the program. An object file is converted where the firmware is
// built: the board has no makebin or objcopy. A compressed file is unpacked
// anywhere: the board's busybox has gunzip and unzip, and often bunzip2,
// unxz, unlzma, uncompress and tar.
struct Advice {
    const char* what;
    const char* command;
};
constexpr Advice ADVICE[] = {
    {"an Intel HEX file", ""},
    // objcopy's input format, for the kinds that it converts.
    {"an Intel HEX file with records of type 02, 03 or 05", "-I ihex "},
    {"a Motorola S-record file", "-I srec "},
    {"an ELF file", ""},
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
    // Archives unpack into a directory of their own: up to the directory.
    {"a zip archive", "unzip -d "},
    {"a 7z archive", "7z x -o"},
    // No free program unpacks every RAR archive, and none that a board or
    // a build machine is sure to have: the user's own unrar does.
    {"a RAR archive", ""},
    {"a tar archive", ""},
};
static_assert(sizeof ADVICE / sizeof ADVICE[0] == static_cast<int>(ImageKind::Text) - static_cast<int>(ImageKind::IntelHex));

const Advice& advice_for(ImageKind kind)
{
    return ADVICE[static_cast<int>(kind) - static_cast<int>(ImageKind::IntelHex)];
}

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
// written as '\''; and after "./" when it starts with '-' or '@', which the
// programs would read as an option or (objcopy, 7z) a file of arguments. A
// path that opened is shorter than 4096 bytes, and each of its bytes takes
// at most four.
const char* shell_word(const char* path)
{
    static constexpr std::array<uint8_t, 16> plain = plain_characters();
    static char word[4 * 4096 + 5];
    bool quote = *path == '\0';
    for (const char* c = path; *c; ++c) {
        const unsigned u = static_cast<unsigned char>(*c);
        quote = quote || u >= 128 || !(plain[u / 8] >> u % 8 & 1);
    }
    const bool option = *path == '-' || *path == '@';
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

// The command being written, with room for the path's word twice.
char command[2 * (4 * 4096 + 5) + 512];
char* at;

// The commands are written from templates in which the bytes 1 to 12
// stand for pieces: the words that vary with the image (IMAGE to SOURCE),
// copied as they are, and the text that the commands are made of (BODY
// on), which may hold such pieces itself. A path holds no such byte when
// its command is written, but it is copied as it is all the same.
#define IMAGE "\x01"    // the image's word
#define OUT "\x02"      // what the command makes: firmware.bin, or the directory firmware
#define PROGRAM "\x03"  // the kind's program, or objcopy's input format
#define SOURCE "\x04"   // what objcopy reads
#define BODY "\x05"     // the command, in its guard
#define TEXT "\x06"     // the text that objcopy reads, written into OUT first
#define MAKEBIN "\x07"
#define RECORDS "\x08"
#define TO_S2 "\x09"
#define UNTAR "\x0A"
#define OBJCOPY "\x0B"
#define ENDED "\x0C"
enum Word { IMAGE_WORD, OUT_WORD, PROGRAM_WORD, SOURCE_WORD, BODY_PIECE, TEXT_PIECE, SHARED };
const char* pieces[] = {
    nullptr,  // set for each image, up to SHARED: see tell_refused()
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    // SDCC's converter. -s 65536: its buffer is 32 KiB unless told, and it
    // refuses a larger firmware; -p still ends the file at the firmware's
    // end.
    "makebin -p -s 65536 ",
    // The records of a HEX or S-record file that a converter would not read
    // as it stands, as plain text: every CR a line end, nothing but
    // printable characters, and of each line only a record that ends it,
    // whatever came before it (a byte-order mark, a terminal's output);
    // lines without one left out.
    "tr '\\r' '\\n' < " IMAGE " | tr -cd '\\n!-~' | sed -n 's/.*\\([S:][0-9A-Fa-f]\\{9,\\}\\)$/\\1/p'",
    // SDCC's S1 records turned into S2 ones, whose three-byte addresses
    // objcopy reads: only the type changes, and the checksum covers it not.
    "sed 's/^S1/S2/'",
    // From standard input: GNU tar reads a name with a ':' as another
    // host's archive.
    "tar -xvf - -C ",
    // The flat binary that makebin makes of the records, from address 0
    // with gaps filled with FF. objcopy (it comes with binutils, beside
    // every cross compiler) writes Intel HEX into OUT, which makebin then
    // turns into the binary in place (it reads all of its input before it
    // writes): objcopy's own binary starts at the lowest address, and its
    // gap fill spills over SDCC's empty records.
    "objcopy " PROGRAM "-O ihex --set-start 0 " SOURCE " " OUT " && " MAKEBIN OUT " " OUT,
    // objcopy reads records up to the end of the file, with or without an
    // end record; makebin, which stops a cut-off copy, then sees the one
    // that objcopy writes.
    "grep -qE '^(S[789]|:......01)' " SOURCE " && ",
};
static_assert(*TEXT == TEXT_PIECE + 1 && *MAKEBIN == SHARED + 1 && *ENDED == sizeof pieces / sizeof pieces[0]);

void add(const char* text, bool expand)
{
    for (; *text && at < command + sizeof command - 1; ++text) {
        const unsigned code = static_cast<unsigned char>(*text) - 1u;
        if (expand && code < sizeof pieces / sizeof pieces[0])
            add(pieces[code], code >= BODY_PIECE);
        else
            *at++ = *text;
    }
}

// What the commands write: the name without "new-", unless the image has
// that name itself, in any case, as a FAT stick or a Windows share takes
// FIRMWARE.BIN for firmware.bin.
constexpr char NEW_BIN[] = "new-firmware.bin";
constexpr char NEW_DIR[] = "new-firmware";

} // namespace

void tell_refused(const char* path, ImageKind kind, const ImageShape& shape)
{
    if (kind == ImageKind::Text) {
        note("%s is a text file, not a flat binary (a source file, a map, a script?): give isp51 the flat binary "
             "of the firmware\n",
             path);
        return;
    }
    const Advice& advice = advice_for(kind);
    // The file's own name, what follows the last '/'; and whether the path
    // holds a control character, which acts on the terminal, so that it
    // would not show the command that runs; or one that Info-ZIP's unzip
    // takes for a pattern, as 7z does * and ?.
    const char* name = path;
    const char* c = path;
    int controls = 0, pattern = 0;
    for (; *c; ++c) {
        if (*c == '/')
            name = c + 1;
        const unsigned u = static_cast<unsigned char>(*c);
        controls += (u < 0x20) | (u == 0x7F);
        pattern += (u == '*') | (u == '?') | (u == '[') | (u == '\\');
    }
    const int length = static_cast<int>(c - name);
    const bool converted = kind <= ImageKind::Elf;
    const bool packed = kind >= ImageKind::Gzip && kind <= ImageKind::Lzma;
    // A compressed file whose name says that it holds a tar archive is
    // unpacked in one go, and never lands in a file named like a flat
    // binary.
    bool tarred = packed && length >= 4 && same_letters(name + length - 4, ".tgz", 4);
    for (int i = 0; packed && i + 5 <= length; ++i)
        tarred = tarred || same_letters(name + i, ".tar.", 5);
    // Archives unpack into a new directory, firmware; the rest write the
    // file firmware.bin. The command makes it only where nothing has that
    // name, and removes it when it fails (a cut-off archive, a program that
    // is missing), whatever the failure left in it.
    const bool directory = tarred || kind >= ImageKind::Zip;
    const char* const out = directory ? NEW_DIR : NEW_BIN;
    const int out_length = directory ? 8 : 12;
    const bool taken = length == out_length && same_letters(name, out + 4, out_length);
    pieces[IMAGE_WORD] = shell_word(path);
    pieces[OUT_WORD] = out + (taken ? 0 : 4);
    pieces[PROGRAM_WORD] = advice.command;
    pieces[SOURCE_WORD] = pieces[IMAGE_WORD];
    // A HEX or S-record file that its converter would not read as it stands
    // has its records cleaned out of it, into OUT for objcopy, which reads
    // only a file.
    const bool clean = kind <= ImageKind::SRecord && !shape.as_is;
    const bool three_byte = kind == ImageKind::SRecord && three_byte_s1(shape.records, shape.records_end);
    const char* body = nullptr;
    if (kind == ImageKind::IntelHex) {
        body = clean ? RECORDS " | " MAKEBIN "- " OUT : MAKEBIN IMAGE " " OUT;
    } else if (converted) {
        pieces[TEXT_PIECE] = three_byte ? (clean ? RECORDS " | " TO_S2 : TO_S2 " " IMAGE) : RECORDS;
        if (clean || three_byte)
            pieces[SOURCE_WORD] = pieces[OUT_WORD];
        body = kind == ImageKind::Elf          ? OBJCOPY
               : clean || three_byte ? TEXT " >| " OUT " && " ENDED OBJCOPY
                                     : ENDED OBJCOPY;
    } else if (tarred) {
        // The archive whole first: where a cut-off one ends, tar may stop
        // without a word, and a pipe's status is tar's.
        body = PROGRAM IMAGE " > /dev/null && " PROGRAM IMAGE " | " UNTAR OUT;
    } else if (packed) {
        body = PROGRAM IMAGE " >| " OUT;
    } else if (kind == ImageKind::Tar) {
        body = UNTAR OUT " < " IMAGE;
    } else if (*advice.command) {
        body = pattern ? PROGRAM OUT " /dev/stdin < " IMAGE : PROGRAM OUT " " IMAGE;
    }
    const char* rename = "";
    if (body && controls) {
        rename = "rename it without its control characters, then ";
        body = nullptr;
    }
    pieces[BODY_PIECE] = body;
    at = command;
    if (body)
        add(directory ? "mkdir " OUT " && { " BODY " || { rm -rf " OUT "; false; }; }"
                      : "(set -C; : > " OUT ") && { " BODY " || { rm -f " OUT "; false; }; }",
            true);
    *at = '\0';
    const char* const how = kind == ImageKind::Omf       ? "convert the .ihx beside it where the firmware is built"
                            : converted                  ? "convert it where the firmware is built"
                            : kind == ImageKind::Library ? "link the firmware with it and give isp51 its flat binary"
                            : packed && !tarred          ? "unpack it first"
                                                         : "unpack it and give isp51 the flat binary it holds";
    note("%s is %s, not a flat binary; %s%s%s%s\n", path, advice.what,
         rename, how, *command ? ": " : "",
         command);
    // Where a copy went wrong, seen in what was read.
    if (shape.damage > 0)
        note("%s: line %d is not a valid record\n", path, shape.damage);
    else if (shape.damage < 0)
        note("%s: no end-of-file record (a cut-off copy?)\n", path);
}

#undef IMAGE
#undef OUT
#undef PROGRAM
#undef SOURCE
#undef BODY
#undef TEXT
#undef MAKEBIN
#undef RECORDS
#undef TO_S2
#undef UNTAR
#undef OBJCOPY
#undef ENDED

void tell_too_large(const char* path, long long size, const ImageShape& shape)
{
    note("%s is %lld bytes; the loader takes at most %d\n", path, size, MAX_IMAGE_SIZE);
    // What makes a firmware's binary this large, more often than not.
    if (shape.firmware > 0)
        note("%s is all %02X from offset %d on, padding to the size of a ROM?: make the binary where the "
             "firmware is built with makebin -p -s 65536\n",
             path, shape.fill, shape.firmware);
}
