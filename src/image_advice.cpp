#include "image_advice.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "console.h"
#include "isp.h"

namespace {

// What each kind from Elf on is called, up to Text.
constexpr const char* WHAT[] = {
    "an ELF file",     "an OMF-51 object file", "an ar library of object files",
    "a gzip file",     "a bzip2 file",          "an xz file",
    "a zstd file",     "an lz4 file",           "a compress file",
    "an lzip file",    "an lzma file",          "a zip archive",
    "a 7z archive",    "a RAR archive",         "a tar archive",
    "a text file, not firmware (a source file, a map, a script?)\n",
};
static_assert(sizeof WHAT / sizeof WHAT[0] == static_cast<int>(ImageKind::Text) - static_cast<int>(ImageKind::Elf) + 1);

// Of each compressed file from gzip on, the suffix that its unpacker takes
// off, and the unpacker. The command is the unpacker's own, given the file
// alone, where that cannot hurt: it refuses to replace a file and removes
// what it wrote when it fails (a copy cut short), in GNU's tools and in
// busybox's applets alike. lz4, and busybox's unlzma, leave a cut-off
// file's output behind (safe false), and the unpackers refuse a file that
// lacks its suffix: those are only named. compress's format has no check:
// a copy cut short unpacks short without a word, whichever program does it.
struct Unpacker {
    const char* suffix;
    const char* program;
    bool safe;
};
constexpr Unpacker UNPACKERS[] = {
    {".gz", "gunzip", true},  {".bz2", "bunzip2", true},   {".xz", "unxz", true},    {".zst", "unzstd", true},
    {".lz4", "unlz4", false}, {".Z", "uncompress", true}, {".lz", "lzip -d", true}, {".lzma", "unlzma", false},
};

constexpr unsigned EM_8051 = 165;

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
// programs would read as an option or (objcopy) a file of arguments. What
// follows the word right after it is part of it: 'my fw.bin'.hex is the
// name "my fw.bin.hex". A path that opened is shorter than 4096 bytes, and
// each of its bytes takes at most four.
const char* shell_word(const char* path)
{
    static constexpr std::array<uint8_t, 16> plain = plain_characters();
    static char word[4 * 4096 + 8];
    bool quote = *path == '\0';
    for (const char* c = path; *c; ++c) {
        const unsigned u = static_cast<unsigned char>(*c);
        quote = quote || u >= 128 || !(plain[u / 8] >> u % 8 & 1);
    }
    char* at = word;
    if (quote)
        *at++ = '\'';
    if (*path == '-' || *path == '@') {
        *at++ = '.';
        *at++ = '/';
    }
    for (const char* c = path; *c; ++c) {
        if (*c == '\'') {
            std::memcpy(at, "'\\''", 4);
            at += 4;
        } else {
            *at++ = *c;
        }
    }
    if (quote)
        *at++ = '\'';
    *at = '\0';
    return word;
}

// What a name holds that bears on the commands: its length, and whether it
// holds a control character, which acts on the terminal, so that it would
// not show the command that runs.
struct Name {
    int length;
    bool controls;
};

Name name_of(const char* path)
{
    Name n{0, false};
    for (const char* c = path; *c; ++c, ++n.length) {
        const unsigned u = static_cast<unsigned char>(*c);
        n.controls = n.controls || u < 0x20 || u == 0x7F;
    }
    return n;
}

// The way on for a file that may be a firmware's binary after all (one
// whose bytes read as text, or hold records), or is an ELF file of 8051
// code: Intel HEX, made where it was built, is programmed byte for byte.
// objcopy replaces its output without a word, so the command makes it
// under noclobber first (it stops with "File exists" where the name is
// taken), and removes it when objcopy fails; a name with a control
// character gets no command.
void as_intel_hex(const char* path, const char* objcopy)
{
    say(STDERR_FILENO, "make it Intel HEX where it was built, and give isp51 %s.hex", path);
    if (name_of(path).controls) {
        put(STDERR_FILENO, "; rename it without its control characters first\n");
        return;
    }
    const char* const word = shell_word(path);
    say(STDERR_FILENO, ": (set -C; : > %s.hex) && { ", word);
    say(STDERR_FILENO, objcopy, word, word);
    say(STDERR_FILENO, " || { rm -f %s.hex; false; }; }\n", word);
}

// For a file whose bytes read as text, or hold records after other text,
// and may all the same be a firmware's flat binary.
void binary_after_all(const char* path)
{
    note("if %s is a firmware's binary after all, ", path);
    as_intel_hex(path, "objcopy -I binary -O ihex %s %s.hex");
}

// What went wrong in a file of records, by RecordsError: after the line's
// number, or (from RECORDS_NO_END on) after the path; %s is the format's
// record.
// Those that do not end in a line end are damage, which a fresh copy mends.
constexpr const char* DAMAGE[] = {
    nullptr,
    " is not a valid %s",
    ": the record's count is wrong",
    ": the record's checksum is wrong",
    ": an unknown record type",
    " puts data at %Xh, past 64 KiB: firmware for another chip?\n",
    " puts other bytes at %04Xh than an earlier line",
    " counts %u data records, but %u come before it (a line lost?)",
    ": no end record (a cut-off copy?)",
    " holds no data: is it the firmware?\n",
    " makes an image of 65536 bytes; the loader takes at most 65535\n",
    " holds SDCC's S-records, which misplace code: give isp51 the .ihx (build without --out-fmt-s19)\n",
    nullptr,
    " is not a record, but %ss follow from line %d (a terminal's capture?): give isp51 the file as built\n",
};
static_assert(sizeof DAMAGE / sizeof DAMAGE[0] == RECORDS_AFTER_TEXT + 1);

void tell_records(const char* path, const Records& r)
{
    note(r.error < RECORDS_NO_END || r.error == RECORDS_AFTER_TEXT ? "%s: line %d" : "%s", path, r.line);
    const char* const what = DAMAGE[r.error];
    if (r.error == RECORDS_COUNTED)
        say(STDERR_FILENO, what, static_cast<unsigned>(r.counted), static_cast<unsigned>(r.found));
    else if (r.error == RECORDS_HIGH || r.error == RECORDS_CONFLICT)
        say(STDERR_FILENO, what, static_cast<unsigned>(r.address));
    else
        say(STDERR_FILENO, what, r.mark == ':' ? "Intel HEX record" : "S-record", r.from);
    // The rest of them end in their way on.
    if (what[std::strlen(what) - 1] != '\n')
        put(STDERR_FILENO, "; copy it again from where the firmware was built\n");
    if (r.error == RECORDS_AFTER_TEXT)
        binary_after_all(path);
}

// A compressed file: its own unpacker where that is safe as it stands,
// else its unpacker's name.
void tell_packed(const char* path, const Name& name, const Unpacker& u)
{
    const int suffix = static_cast<int>(std::strlen(u.suffix));
    const int stem = name.length - suffix;
    if (stem > 0 && u.safe && !name.controls && std::strcmp(path + stem, u.suffix) == 0)
        say(STDERR_FILENO, "; unpack it, then give isp51 %.*s: %s %s\n", stem, path, u.program, shell_word(path));
    else
        say(STDERR_FILENO, "; unpack it (%s), then give isp51 what it holds\n", u.program);
}

} // namespace

void tell_read(const char* path, const Records& r)
{
    note("%s holds %s for %04Xh to %04Xh%s\n", path, r.mark == ':' ? "Intel HEX" : "S-records",
         static_cast<unsigned>(r.low), static_cast<unsigned>(r.high), r.low ? ", sent with FF from 0000h" : "");
}

void tell_refused(const char* path, ImageKind kind, const ImageShape& shape)
{
    if (kind == ImageKind::Damaged)
        return tell_records(path, shape.records);
    const Name name = name_of(path);
    note("%s is %s", path, WHAT[static_cast<int>(kind) - static_cast<int>(ImageKind::Elf)]);
    if (kind == ImageKind::Text)
        return binary_after_all(path);
    if (kind == ImageKind::Elf) {
        // objcopy makes Intel HEX of an ELF file for no machine (its own, of
        // a binary) or for the 8051; one for another is no 8051 firmware.
        if (shape.machine == 0 || shape.machine == EM_8051) {
            put(STDERR_FILENO, "; ");
            return as_intel_hex(path, "objcopy -O ihex %s %s.hex");
        }
        put(STDERR_FILENO, " for another machine, not 8051 firmware; give isp51 the firmware's .ihx\n");
    } else if (kind == ImageKind::Omf) {
        // SDCC writes it with --debug, beside the .ihx of the same name.
        const bool omf = name.length > 4 && std::strcmp(path + name.length - 4, ".omf") == 0;
        say(STDERR_FILENO, "; give isp51 the .ihx beside it%s%.*s%s\n", omf ? ", " : "", omf ? name.length - 4 : 0,
            path, omf ? ".ihx" : "");
    } else if (kind == ImageKind::Library) {
        put(STDERR_FILENO, "; link the firmware with it, and give isp51 the .ihx\n");
    } else if (kind >= ImageKind::Zip) {
        // No unpacker of archives of files is safe as it stands: tar,
        // unzip and 7z leave what they unpacked of a damaged archive.
        put(STDERR_FILENO, "; unpack it, then give isp51 the firmware it holds\n");
    } else {
        tell_packed(path, name, UNPACKERS[static_cast<int>(kind) - static_cast<int>(ImageKind::Gzip)]);
    }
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

void tell_not_an_option(const char* path)
{
    // -f, -h, --file, --help.
    const char* rest = path + (path[0] == '-') + (path[0] == '-' && path[1] == '-');
    const bool word = rest > path + 1;
    if (path[0] == '-' && (word ? !std::strcmp(rest, "file") || !std::strcmp(rest, "help")
                                : (rest[0] == 'f' || rest[0] == 'h') && !rest[1]))
        note("isp51 takes no options; give it the image's path\n");
}
