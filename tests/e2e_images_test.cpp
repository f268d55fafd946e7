// The real executable given files that are not a flat binary the loader
// takes: object, text and archive files refused at step (1) with the command
// that makes one, that command pasted into a shell, and the binaries that only
// look like such files, programmed as they stand.
#include "e2e.h"
#include "hand_written.h"

#include <map>

namespace {

using namespace e2e;

// ---- Object files given for an image ------------------------------------------

std::string hex2(unsigned v)
{
    char x[3];
    std::snprintf(x, sizeof x, "%02X", v & 0xFF);
    return x;
}

// One Intel HEX record: count, 16-bit address, type, data, and the checksum
// that brings the sum of its bytes to 0 (plus `checksum_error`).
std::string hex_record(int type, unsigned address, const std::string& data, int checksum_error = 0)
{
    std::string r = ":" + hex2(static_cast<unsigned>(data.size())) + hex2(address >> 8) + hex2(address) + hex2(type);
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + address + static_cast<unsigned>(type);
    for (unsigned char c : data) {
        r += hex2(c);
        sum += c;
    }
    return r + hex2(0x100 - (sum & 0xFF) + static_cast<unsigned>(checksum_error));
}

// data as 16-byte data records from address `base` on, then the
// end-of-file record.
std::vector<std::string> intel_hex_lines(const std::string& data, unsigned base = 0)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < data.size(); at += 16)
        lines.push_back(hex_record(0, base + static_cast<unsigned>(at), data.substr(at, 16)));
    lines.push_back(hex_record(1, 0, ""));
    return lines;
}

// One S-record of type S<type> with an address of `address_len` bytes: the
// count covers address, data and checksum; the checksum brings the sum of
// count to checksum to FF (plus `checksum_error`).
std::string s_record(int type, int address_len, unsigned address, const std::string& data, int checksum_error = 0)
{
    const unsigned count = static_cast<unsigned>(address_len + data.size() + 1);
    std::string r = "S" + std::to_string(type) + hex2(count);
    unsigned sum = count;
    for (int i = address_len - 1; i >= 0; --i) {
        r += hex2(address >> (8 * i));
        sum += (address >> (8 * i)) & 0xFF;
    }
    for (unsigned char c : data) {
        r += hex2(c);
        sum += c;
    }
    return r + hex2(0xFF - (sum & 0xFF) + static_cast<unsigned>(checksum_error));
}

// A header record, data records with addresses of `address_len` bytes from
// `base` on, and the matching termination record (S9, S8 or S7).
std::vector<std::string> s_record_lines(const std::string& data, int address_len = 2, unsigned base = 0)
{
    std::vector<std::string> lines{s_record(0, 2, 0, "hello")};
    for (size_t at = 0; at < data.size(); at += 16)
        lines.push_back(
            s_record(address_len - 1, address_len, base + static_cast<unsigned>(at), data.substr(at, 16)));
    lines.push_back(s_record(11 - address_len, address_len, 0, ""));
    return lines;
}

// S-records as SDCC writes them (sdcc --out-fmt-s19, sdld -s): S1 records
// with three-byte addresses, an empty one where each area starts (here: a
// jump at 0, the code at `base`), and an S9 record with a two-byte one.
std::vector<std::string> sdcc_s19_lines(const std::string& code, unsigned base = 0x0100)
{
    const std::string jump = bytes({0x02, static_cast<int>(base >> 8), static_cast<int>(base & 0xFF)});
    std::vector<std::string> lines{s_record(1, 3, 0, ""), s_record(1, 3, 0, jump), s_record(1, 3, base, "")};
    for (size_t at = 0; at < code.size(); at += 13)
        lines.push_back(s_record(1, 3, base + static_cast<unsigned>(at), code.substr(at, 13)));
    lines.push_back(s_record(9, 2, 0, ""));
    return lines;
}

std::string joined(const std::vector<std::string>& lines, const std::string& eol, bool last_eol = true)
{
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i)
        s += lines[i] + (i + 1 < lines.size() || last_eol ? eol : "");
    return s;
}

// The 16 identification bytes of an ELF file, then the rest of a header's
// worth of bytes.
std::string elf_file(int elf_class, int data, int version = 1, int padding = 0)
{
    std::string f = bytes({0x7F, 'E', 'L', 'F', elf_class, data, version, 0, 0, padding, 0, 0, 0, 0, 0, 0});
    return f + pattern(100, 7);
}

// An OMF-51 record: its type, its length (16 bits, little-endian: the
// content and the checksum), the content, and the checksum that brings the
// sum of its bytes to 0.
std::string omf_record(int type, const std::string& content)
{
    const int length = static_cast<int>(content.size()) + 1;
    const std::string r = bytes({type, length & 0xFF, length >> 8}) + content;
    unsigned sum = 0;
    for (unsigned char c : r)
        sum += c;
    return r + static_cast<char>(-sum & 0xFF);
}

// An OMF-51 object file as SDCC writes it with --debug: the module header
// (the name, the translator's id FF and 00), the code in content records
// (segment 0, its offset, up to 250 bytes), and the module end.
std::string omf_file(const std::string& code)
{
    const std::string name = "\x05hello";
    std::string f = omf_record(0x02, name + bytes({0xFF, 0}));
    for (size_t at = 0; at < code.size(); at += 250)
        f += omf_record(0x06, bytes({0, static_cast<int>(at & 0xFF), static_cast<int>(at >> 8 & 0xFF)}) +
                                  code.substr(at, 250));
    return f + omf_record(0x04, name + bytes({0, 0, 0x0F, 0}));
}

// An ar archive of one member, as ar and sdar write a library: the magic,
// then the member's 60-byte header (name, time, owner, group, mode, size,
// and its end "`" LF) and its data.
std::string ar_library(const std::string& name, const std::string& data)
{
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "1700000000", "0", "0",
                  "100644", data.size());
    return "!<arch>\n" + std::string(header, 60) + data + (data.size() % 2 ? "\n" : "");
}

// A linker map and a C source file, as given by mistake. SDCC's linker
// starts each page of its map with a form feed.
const char* const LINKER_MAP = "\fASxxxx Linker V03.00 + NoICE + sdld,  page 1.\n"
                               "Hexadecimal  [32-Bits]\n"
                               "\n"
                               "Area                                    Addr        Size        Decimal Bytes (Attributes)\n"
                               "--------------------------------        ----        ----        ------- ----- ------------\n"
                               "CSEG                                    00000062    0000003A =          58. bytes (REL,CON,CODE)\n";
const char* const C_SOURCE = "#include <8051.h>\r\n\r\nvoid main(void)\r\n{\r\n\tP1 = 0x55;\r\n\tfor (;;)\r\n\t\t;\r\n}\r\n";

// The same source with a comment in UTF-8, Latin-1 and GB2312: 8051 sources
// are often commented in the code page of their authors.
const std::string C_SOURCE_UTF8 = "/* Blink f\xC3\xBCr P1 */\r\n" + std::string(C_SOURCE);
const std::string C_SOURCE_LATIN1 = "/* Blink f\xFCr P1 */\r\n" + std::string(C_SOURCE);
const std::string C_SOURCE_GB2312 = "/* \xB3\xF5\xCA\xBC\xBB\xAF\xB4\xAE\xBF\xDA */\r\n" + std::string(C_SOURCE);
// And in CP1251: "/* Мигание светодиодом */".
const std::string C_SOURCE_CP1251 =
    "/* \xCC\xE8\xE3\xE0\xED\xE8\xE5 \xF1\xE2\xE5\xF2\xEE\xE4\xE8\xEE\xE4\xEE\xEC */\r\n" + std::string(C_SOURCE);

// Notes as they are written beside a firmware, in the code page of their
// authors (iconv made them): "测试程序，P1口接八个发光二极管。 烧写后请重新上电。"
// in GBK, "韌體說明 版本：1.2 請重新開機。" in Big5, "テスト用プログラム
// LEDが点滅します。" in Shift-JIS, "펌웨어 설명 버전 1.2, 전원을 다시 켜십시오."
// in EUC-KR, "“Blink” – 2 × per second, 10 € it’s done" in CP1252, and
// "Débit : 9600 bauds À vérifier !" with no-break spaces in Latin-1; "Прошивка
// для платы B После записи включите питание заново." in KOI8-R, and "Po
// zápisu odpojte síťový adaptér. Ťuk: LED bliká." in CP1250, where ť and Ť
// lie at 9D and 8D.
const std::string NOTE_GBK = "\xB2\xE2\xCA\xD4\xB3\xCC\xD0\xF2\xA3\xACP1\xBF\xDA\xBD\xD3\xB0\xCB\xB8\xF6\xB7\xA2\xB9\xE2"
                             "\xB6\xFE\xBC\xAB\xB9\xDC\xA1\xA3\n\xC9\xD5\xD0\xB4\xBA\xF3\xC7\xEB\xD6\xD8\xD0\xC2\xC9\xCF"
                             "\xB5\xE7\xA1\xA3\n";
const std::string NOTE_BIG5 = "\xB6\xB4\xC5\xE9\xBB\xA1\xA9\xFA\n\xAA\xA9\xA5\xBB\xA1G1.2\n\xBD\xD0\xAD\xAB\xB7s\xB6}\xBE"
                              "\xF7\xA1" "C\n";
const std::string NOTE_SHIFT_JIS = "\x83" "e\x83X\x83g\x97p\x83v\x83\x8D\x83O\x83\x89\x83\x80\nLED\x82\xAA\x93_\x96\xC5"
                                   "\x82\xB5\x82\xDC\x82\xB7\x81" "B\n";
const std::string NOTE_EUC_KR = "\xC6\xDF\xBF\xFE\xBE\xEE \xBC\xB3\xB8\xED\n\xB9\xF6\xC0\xFC 1.2, \xC0\xFC\xBF\xF8\xC0\xBB "
                                "\xB4\xD9\xBD\xC3 \xC4\xD1\xBD\xCA\xBD\xC3\xBF\xC0.\n";
const std::string NOTE_CP1252 = "\x93" "Blink\x94 \x96 2 \xD7 per second, 10 \x80\r\nit\x92s done\r\n";
const std::string NOTE_LATIN1 = "D\xE9" "bit\xA0: 9600\xA0" "bauds\r\n\xC0 v\xE9rifier\xA0!\r\n";
const std::string NOTE_KOI8_R = "\xF0\xD2\xCF\xDB\xC9\xD7\xCB\xC1 \xC4\xCC\xD1 \xD0\xCC\xC1\xD4\xD9 B\n\xF0\xCF\xD3\xCC\xC5 "
                                "\xDA\xC1\xD0\xC9\xD3\xC9 \xD7\xCB\xCC\xC0\xDE\xC9\xD4\xC5 \xD0\xC9\xD4\xC1\xCE\xC9\xC5 "
                                "\xDA\xC1\xCE\xCF\xD7\xCF.\n";
const std::string NOTE_CP1250 = "Po z\xE1pisu odpojte s\xED\x9Dov\xFD adapt\xE9r.\r\n\x8Duk: LED blik\xE1.\r\n";

// Text as UTF-16 (of characters up to FF), as an editor's "Unicode" save
// writes it, with its byte-order mark: little-endian (FF FE) or big-endian
// (FE FF); or as iconv -t UTF-16LE or UTF-16BE writes it, without one.
std::string utf16(const std::string& text, bool big_endian = false, bool mark = true)
{
    std::string s = !mark ? "" : big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) {
        s += big_endian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    }
    return s;
}

// A file as an XMODEM receive (rx, lrz) leaves it: its last 128-byte block
// filled up with `fill`.
std::string xmodem(const std::string& file, char fill = '\x1A')
{
    return file + std::string((128 - file.size() % 128) % 128, fill);
}

// The paths in a list that the build passes, separated by '|'.
std::vector<std::string> listed(const char* list)
{
    std::vector<std::string> paths;
    std::istringstream in(list);
    for (std::string path; std::getline(in, path, '|');)
        if (!path.empty())
            paths.push_back(path);
    return paths;
}

#ifndef ISP51_TEST_FIRMWARE
#define ISP51_TEST_FIRMWARE ""
#endif
#ifndef ISP51_TEST_OBJECTS
#define ISP51_TEST_OBJECTS ""
#endif
#ifndef ISP51_TEST_S19
#define ISP51_TEST_S19 ""
#endif

// The flat binaries of SDCC's firmware of every kind, each beside its .ihx.
std::vector<std::string> test_firmware()
{
    return listed(ISP51_TEST_FIRMWARE);
}

// SDCC's OMF-51 file of the example (sdcc --debug) and a library that sdar
// made, where SDCC is installed.
std::vector<std::string> test_objects()
{
    return listed(ISP51_TEST_OBJECTS);
}

// SDCC's S-record files of its test firmware, beside each its flat binary
// (NAME.s19 and NAME.bin).
std::vector<std::string> test_s19()
{
    return listed(ISP51_TEST_S19);
}

// A 15-byte firmware, and archives of it as firmware.bin: made with
// `gzip -n -9`, `bzip2 -9`, `xz` and `zip -X`.
const std::string ARCHIVED_FIRMWARE = bytes({0x02, 0x00, 0x06, 0x75, 0x81, 0x30, 0x12, 0x00, 0x10, 0x80, 0xFE, 0x75,
                                             0x90, 0x55, 0x22});
const std::string GZIP_FILE = bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x63, 0x62,
                                     0x60, 0x2b, 0x6d, 0x34, 0x10, 0x62, 0x10, 0x68, 0xf8, 0x57, 0x3a, 0x21,
                                     0x54, 0x09, 0x00, 0x5e, 0xff, 0xc7, 0x02, 0x0f, 0x00, 0x00, 0x00});
const std::string BZIP2_FILE = bytes({0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0xc1, 0x00,
                                      0x10, 0xf2, 0x00, 0x00, 0x01, 0x7a, 0xe0, 0xd1, 0x00, 0x50, 0x00, 0x10,
                                      0x00, 0x40, 0x00, 0x02, 0x00, 0x02, 0x00, 0x60, 0x00, 0x40, 0x00, 0x00,
                                      0x01, 0x20, 0x00, 0x22, 0x00, 0x0d, 0x02, 0x01, 0xa0, 0x04, 0x78, 0x62,
                                      0x9a, 0x1b, 0x7c, 0x34, 0xbb, 0xc5, 0xdc, 0x91, 0x4e, 0x14, 0x24, 0x30,
                                      0x40, 0x04, 0x3c, 0x80});
const std::string XZ_FILE = bytes({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x04, 0xe6, 0xd6, 0xb4, 0x46,
                                   0x02, 0x00, 0x21, 0x01, 0x16, 0x00, 0x00, 0x00, 0x74, 0x2f, 0xe5, 0xa3,
                                   0x01, 0x00, 0x0e, 0x02, 0x00, 0x06, 0x75, 0x81, 0x30, 0x12, 0x00, 0x10,
                                   0x80, 0xfe, 0x75, 0x90, 0x55, 0x22, 0x00, 0x00, 0xd7, 0x3b, 0x2c, 0xa7,
                                   0x21, 0x7f, 0x83, 0x85, 0x00, 0x01, 0x27, 0x0f, 0xdf, 0x1a, 0xfc, 0x6a,
                                   0x1f, 0xb6, 0xf3, 0x7d, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5a});
const std::string ZIP_FILE = bytes({0x50, 0x4b, 0x03, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x21, 0x50, 0x5e, 0xff, 0xc7, 0x02, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x00,
                                    0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x66, 0x69, 0x72, 0x6d, 0x77, 0x61,
                                    0x72, 0x65, 0x2e, 0x62, 0x69, 0x6e, 0x02, 0x00, 0x06, 0x75, 0x81, 0x30,
                                    0x12, 0x00, 0x10, 0x80, 0xfe, 0x75, 0x90, 0x55, 0x22, 0x50, 0x4b, 0x01,
                                    0x02, 0x1e, 0x03, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21,
                                    0x50, 0x5e, 0xff, 0xc7, 0x02, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00,
                                    0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0xa4, 0x81, 0x00, 0x00, 0x00, 0x00, 0x66, 0x69, 0x72, 0x6d, 0x77,
                                    0x61, 0x72, 0x65, 0x2e, 0x62, 0x69, 0x6e, 0x50, 0x4b, 0x05, 0x06, 0x00,
                                    0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x3a, 0x00, 0x00, 0x00, 0x39,
                                    0x00, 0x00, 0x00, 0x00, 0x00});

// The same firmware made with `zstd -19 --no-check`, `lz4 -9`, `lz4 -l` (the
// legacy format) and `xz --format=lzma`.
const std::string ZSTD_FILE = bytes({0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x0f, 0x79, 0x00, 0x00, 0x02, 0x00, 0x06,
                                     0x75, 0x81, 0x30, 0x12, 0x00, 0x10, 0x80, 0xfe, 0x75, 0x90, 0x55, 0x22});
const std::string LZ4_FILE = bytes({0x04, 0x22, 0x4d, 0x18, 0x64, 0x40, 0xa7, 0x0f, 0x00, 0x00, 0x80, 0x02,
                                    0x00, 0x06, 0x75, 0x81, 0x30, 0x12, 0x00, 0x10, 0x80, 0xfe, 0x75, 0x90,
                                    0x55, 0x22, 0x00, 0x00, 0x00, 0x00, 0x86, 0x7d, 0x6d, 0x20});
const std::string LZ4_LEGACY_FILE = bytes({0x02, 0x21, 0x4c, 0x18, 0x11, 0x00, 0x00, 0x00, 0xf0, 0x00, 0x02,
                                           0x00, 0x06, 0x75, 0x81, 0x30, 0x12, 0x00, 0x10, 0x80, 0xfe, 0x75,
                                           0x90, 0x55, 0x22});
const std::string LZMA_FILE = bytes({0x5d, 0x00, 0x00, 0x80, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0x00, 0x00, 0xff, 0xfd, 0x3f, 0x96, 0xe6, 0xc7, 0xa9, 0xb4, 0x84, 0x4e, 0x52,
                                     0xf6, 0x75, 0x3b, 0x1e, 0x0b, 0x49, 0x5a, 0xff, 0xff, 0xfd, 0xf4, 0x50, 0x00});
// The header that the LZMA SDK's lzma writes: a dictionary of 16 MiB and the
// size, 15 bytes.
const std::string LZMA_SDK_HEADER = bytes({0x5d, 0x00, 0x00, 0x00, 0x01, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});

// A tar archive of one file as tar cf writes it: a 512-byte header (the
// name; mode, owner, size and time in octal; the checksum; the magic and
// version of GNU tar, or of POSIX), the data in whole 512-byte blocks, two
// zero blocks, all of it filled up to a record of 10,240 bytes.
std::string tar_file(const std::string& name, const std::string& data, bool posix = false)
{
    std::string header(512, '\0');
    header.replace(0, name.size(), name);
    auto octal = [&](size_t at, size_t width, unsigned long long value) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
        header.replace(at, width - 1, digits);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, data.size());
    octal(136, 12, 1700000000);
    header[156] = '0';
    header.replace(257, 8, posix ? std::string("ustar\0" "00", 8) : std::string("ustar  \0", 8));
    // The checksum counts its own field as blanks.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    octal(148, 7, sum);
    header[154] = '\0';
    std::string tar = header + data + std::string((512 - data.size() % 512) % 512, '\0') + std::string(1024, '\0');
    return tar + std::string((10240 - tar.size() % 10240) % 10240, '\0');
}

TEST_F(E2E, ObjectFilesAreRefusedAtStepOne)
{
    // The loader would burn the text or headers as code: the run stops at
    // step (1), names the conversion, and the port sees nothing at all. A
    // HEX or S-record file is told by its look, so a damaged or cut-off one
    // is refused too, with where it went wrong.
    const std::string data = pattern(300, 3);
    const std::vector<std::string> hex = intel_hex_lines(data);
    const std::string whole_hex = joined(hex, "\n");  // lines of 44 bytes, the last 12
    std::string lower = whole_hex;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto hex_with = [&](size_t at, const std::string& line, bool replace) {
        std::vector<std::string> lines = hex;
        if (replace)
            lines[at] = line;
        else
            lines.insert(lines.begin() + static_cast<long>(at), line);
        return joined(lines, "\n");
    };
    const std::vector<std::string> srec = s_record_lines(data);
    auto srec_with = [&](size_t at, const std::string& line) {
        std::vector<std::string> lines = srec;
        lines[at] = line;
        return joined(lines, "\n");
    };
    // Intel HEX of a 30,000-byte firmware: 82,512 bytes, past what the
    // loader takes, and only its head is read. Lines of 44 bytes.
    const std::string big_data = pattern(30000, 8);
    std::vector<std::string> big_hex = intel_hex_lines(big_data);
    auto big_hex_with_bad_line = [&](size_t at) {
        std::vector<std::string> lines = big_hex;
        lines[at] = hex_record(0, static_cast<unsigned>(at * 16), big_data.substr(at * 16, 16), 1);
        return joined(lines, "\n");
    };
    std::string big_text;
    while (big_text.size() < 70000)
        big_text += C_SOURCE;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string eof = "\x1A";
    const std::string zeros(100, '\0');
    // Records that makebin refuses, one at a time, and the extended linear
    // address it takes.
    auto hex_with_record = [&](int type, size_t at) {
        return hex_with(at, hex_record(type, 0, std::string(type == 2 || type == 4 ? 2 : 4, '\0')), false);
    };
    // Blanks at the ends of lines, which makebin reads past and objcopy does
    // not; and S-records and 02 records, which objcopy converts, with them.
    auto spaced = [](const std::vector<std::string>& lines) { return joined(lines, " \t\r\n"); };
    std::vector<std::string> segmented = hex;
    segmented.insert(segmented.begin(), hex_record(2, 0, std::string(2, '\0')));
    constexpr int whole = -1, no_end = 0;  // else the first line that is no record
    struct Case {
        const char* what;
        std::string content;  // empty: the file named in `path`
        harness::ObjectFile kind;
        int damage = whole;
        std::string path = "";
        // Whether its converter reads it as it stands; by default, when its
        // first byte starts a record.
        std::optional<bool> as_is = std::nullopt;
    };
    using enum harness::ObjectFile;
    std::vector<Case> cases = {
        {"Intel HEX, LF", whole_hex, IntelHex},
        {"Intel HEX, CR LF", joined(hex, "\r\n"), IntelHex},
        {"Intel HEX, lower-case digits", lower, IntelHex},
        {"Intel HEX, no line end after the last record", joined(hex, "\r\n", false), IntelHex},
        {"Intel HEX, the end-of-file record alone", ":00000001FF\n", IntelHex},
        // What an editor, a transfer or a Windows tool adds to a whole file;
        // the converters take all of it but a mark or a blank line first.
        {"Intel HEX, a blank line at the end", whole_hex + "\n", IntelHex},
        {"Intel HEX, a UTF-8 byte-order mark first", bom + whole_hex, IntelHex},
        {"Intel HEX, a Ctrl-Z at the end", joined(hex, "\r\n") + eof, IntelHex},
        {"Intel HEX, blank lines first", "\n \t\r\n" + whole_hex, IntelHex},
        {"Intel HEX, CR line ends", joined(hex, "\r"), IntelHex},
        {"Intel HEX, CR CR LF line ends", joined(hex, "\r\r\n"), IntelHex},
        // CR CR is one line end only before LF: in a file whose lines end in
        // CR it leaves an empty line, which counts.
        {"Intel HEX, CR line ends, an empty line, then a bad record",
         ":0300000002003AC1\r\r:03000300020040B6X\r:00000001FF\r", IntelHex, 3},
        {"Intel HEX, LF line ends, an empty line, then a bad record",
         ":0300000002003AC1\n\n:03000300020040B6X\n:00000001FF\n", IntelHex, 3},
        {"Intel HEX, CR CR LF line ends, then a bad record",
         ":0300000002003AC1\r\r\n:03000300020040B6X\r\r\n:00000001FF\r\r\n", IntelHex, 2},
        {"Intel HEX, blanks at the ends of lines", spaced(hex), IntelHex},
        {"Intel HEX, an empty line", hex_with(3, "", false), IntelHex},
        {"Intel HEX, a line of blanks", hex_with(3, " \t ", false), IntelHex},
        {"Intel HEX with 02 records, blanks at the ends of lines", spaced(segmented), IntelHexSegments, whole, "",
         false},
        {"S-records, blanks at the ends of lines", spaced(srec), SRecord, whole, "", false},
        // Only the records up to the end record count, and a whole first
        // record makes a file of records whatever follows it.
        {"Intel HEX, a record after the end-of-file record", whole_hex + hex_record(0, 0, "x") + "\n", IntelHex},
        {"Intel HEX, a Latin-1 comment after the end-of-file record", whole_hex + "\n; f\xFCr P1\n", IntelHex},
        {"Intel HEX, binary after the end-of-file record", whole_hex + "\n" + pattern(200, 22), IntelHex},
        {"Intel HEX, zero bytes and a 01 after it", whole_hex + zeros + "\x01", IntelHex},
        {"Intel HEX, a Ctrl-Z and a line end after it", whole_hex + "\x1A\n", IntelHex},
        {"Intel HEX, the end-of-file record and more on its line", joined(hex, "\n", false) + " ; the end\n",
         IntelHex},
        {"S-records, binary after the termination record", joined(srec, "\n") + "\n" + pattern(200, 23), SRecord},
        // 22 lines of 44 bytes, then part of the 23rd.
        {"Intel HEX, cut off at 1,000 bytes", joined(big_hex, "\n").substr(0, 1000), IntelHex, 23},
        {"Intel HEX, cut off at a line end", whole_hex.substr(0, 44 * 5), IntelHex, no_end},
        {"Intel HEX, no end-of-file record", joined(std::vector<std::string>(hex.begin(), hex.end() - 1), "\n"),
         IntelHex, no_end},
        {"Intel HEX, one bad checksum", hex_with(5, hex_record(0, 5 * 16, data.substr(5 * 16, 16), 1), true),
         IntelHex, 6},
        // The extra 00 leaves the sum as it was.
        {"Intel HEX, a count that does not match its line",
         hex_with(2, hex_record(0, 2 * 16, data.substr(2 * 16, 16)) + "00", true), IntelHex, 3},
        {"Intel HEX, a line that is no record", hex_with(7, "; written by hand", false), IntelHex, 8},
        {"Intel HEX, a bad record after a byte-order mark and blank lines",
         bom + "\r\n\r\n" + hex_with(0, hex_record(0, 0, data.substr(0, 16), 1), true), IntelHex, 3},
        {"Intel HEX, a byte above 7F in a record", whole_hex.substr(0, 100) + "\x80" + whole_hex.substr(101), IntelHex,
         3},
        {"Intel HEX, a control byte in a record", whole_hex.substr(0, 100) + "\x01" + whole_hex.substr(101), IntelHex,
         3},
        {"Intel HEX, a Ctrl-Z line before the end", hex_with(4, "\x1A", false), IntelHex, 5},
        {"Intel HEX, a blank inside a record", hex_with(2, hex.at(2).substr(0, 9) + " " + hex.at(2).substr(9), true),
         IntelHex, 3},
        {"S-records, S1 and S9, LF", joined(srec, "\n"), SRecord},
        {"S-records, S2 and S8, CR LF", joined(s_record_lines(data, 3), "\r\n"), SRecord},
        {"S-records, S3 and S7, no last line end", joined(s_record_lines(data, 4), "\n", false), SRecord},
        {"S-records, a Ctrl-Z at the end", joined(srec, "\r\n") + eof, SRecord},
        {"S-records, CR line ends", joined(srec, "\r"), SRecord},
        {"S-records, one bad checksum", srec_with(4, s_record(1, 2, 0x30, data.substr(0x30, 16), 1)), SRecord, 5},
        {"S-records, no termination record", joined(std::vector<std::string>(srec.begin(), srec.end() - 1), "\n"),
         SRecord, no_end},
        // Records of the right shape are not looked into further.
        {"S-records, an S4 record", srec_with(2, s_record(4, 2, 0x10, data.substr(0x10, 16))), SRecord},
        // Count 2, one address byte and the checksum: the S1 address has two.
        {"S-records, a count too small for the address", srec_with(2, "S10210ED"), SRecord},
        // A header line of 21 bytes, then data lines of 43.
        {"S-records, cut off at 500 bytes", joined(srec, "\n").substr(0, 500), SRecord, 13},
        {"ELF, 32-bit little-endian", elf_file(1, 1), Elf},
        {"ELF, 64-bit big-endian", elf_file(2, 2), Elf},
        {"ELF, a shared object of the host", "", Elf, whole, ISP51_FSTAT_FAILS},
        // Told by the chain of their records, each with its checksum.
        {"OMF-51", omf_file(data), Omf},
        {"OMF-51, Ctrl-Z to whole blocks", xmodem(omf_file(data)), Omf},
        {"OMF-51, zero bytes to whole blocks", xmodem(omf_file(data), '\0'), Omf},
        {"OMF-51 over 64 KiB, read whole", omf_file(pattern(70000, 38)), Omf},
        {"OMF-51 over 128 KiB, its head", omf_file(pattern(140000, 39)), Omf},
        {"an ar library", ar_library("blink.rel", "XL2\nH 1 areas 2 global symbols\n"), Library},
        {"an ar library of a binary member", ar_library("blink.o", pattern(301, 40)), Library},
        {"a C source file", C_SOURCE, Text},
        {"a linker map", LINKER_MAP, Text},
        // Records after something else, on their line or before it: a
        // terminal's output, a stray byte, notes. Most lines hold records.
        {"Intel HEX after a terminal's output", "Downloading...\r\x1B[K" + joined(hex, "\r\n"), IntelHex, whole, "",
         false},
        {"Intel HEX after a NUL", std::string(1, '\0') + whole_hex, IntelHex, whole, "", false},
        {"Intel HEX after an ESC", "\x1B" + whole_hex, IntelHex, whole, "", false},
        {"Intel HEX after a Ctrl-Z", eof + joined(hex, "\r\n"), IntelHex, whole, "", false},
        {"Intel HEX after a byte of binary", "\x01" + whole_hex, IntelHex, whole, "", false},
        {"Intel HEX after two lines of notes", "; firmware 1.2\n; built today\n" + whole_hex, IntelHex, whole, "",
         false},
        {"Intel HEX after a line that starts like a record", ": this is no record\n" + whole_hex, IntelHex, whole,
         "", false},
        {"Intel HEX, the first record after blanks", " \t " + whole_hex, IntelHex, whole, "", false},
        // A control byte in the first record makes the file no text: what
        // is left of that line precedes the records that follow it.
        {"Intel HEX, a NUL in its first record", whole_hex.substr(0, 5) + std::string(1, '\0') + whole_hex.substr(5),
         IntelHex, whole, "", false},
        {"S-records after a terminal's output", "Receiving...\r" + joined(srec, "\r\n"), SRecord, whole, "", false},
        // Damage is counted in the file's lines: the output's, then the
        // first record's, then the third.
        {"Intel HEX after a terminal's output, a bad record",
         "Downloading...\r\x1B[K" + hex_with(2, hex_record(0, 2 * 16, data.substr(2 * 16, 16), 1), true), IntelHex,
         4, "", false},
        {"text with a record or two among its lines", std::string(C_SOURCE) + hex.at(0) + "\n" + hex.back() + "\n",
         Text},
        {"16 bytes of text with a line break", "P1 = 0x55;\nhalt\n", Text},
        {"text with CR line breaks alone", "first line\rsecond line\r", Text},
        {"text after a byte-order mark, with a Ctrl-Z", bom + C_SOURCE + eof, Text},
        // Bytes above 7F are text, whatever the code page.
        {"a C source file with a comment in UTF-8", C_SOURCE_UTF8, Text},
        {"a C source file with a comment in Latin-1", C_SOURCE_LATIN1, Text},
        {"a C source file with a comment in GB2312", C_SOURCE_GB2312, Text},
        {"a note in GBK", NOTE_GBK, Text},
        {"a note in Big5", NOTE_BIG5, Text},
        {"a note in Shift-JIS", NOTE_SHIFT_JIS, Text},
        {"a note in EUC-KR", NOTE_EUC_KR, Text},
        {"a note in CP1252", NOTE_CP1252, Text},
        {"a note in Latin-1 with no-break spaces", NOTE_LATIN1, Text},
        {"a C source file with a comment in CP1251", C_SOURCE_CP1251, Text},
        {"a note in KOI8-R", NOTE_KOI8_R, Text},
        {"a note in CP1250", NOTE_CP1250, Text},
        {"a note in Latin-1, saved as UTF-16", utf16(NOTE_LATIN1), Text},
        {"FF FE, then 8-bit text", "\xFF\xFE" + std::string(C_SOURCE), Text},
        {"FE FF, then 8-bit text", "\xFE\xFF" + std::string(C_SOURCE), Text},
        // What a transfer leaves after a file: an XMODEM receive fills the
        // last block with Ctrl-Z (some with zero bytes); other tools leave
        // zero bytes.
        {"Intel HEX, Ctrl-Z to whole 128-byte blocks", xmodem(whole_hex), IntelHex},
        {"Intel HEX, CR LF, Ctrl-Z to whole blocks", xmodem(joined(hex, "\r\n")), IntelHex},
        {"Intel HEX, zero bytes to whole blocks", xmodem(whole_hex, '\0'), IntelHex},
        {"Intel HEX, 100 zero bytes", whole_hex + zeros, IntelHex},
        {"Intel HEX, one zero byte", whole_hex + std::string(1, '\0'), IntelHex},
        {"Intel HEX, a Ctrl-Z, then zero bytes", joined(hex, "\r\n") + eof + zeros, IntelHex},
        {"Intel HEX, no line end after the last record, Ctrl-Z", xmodem(joined(hex, "\n", false)), IntelHex},
        {"Intel HEX, cut off at 1,000 bytes, Ctrl-Z", xmodem(joined(big_hex, "\n").substr(0, 1000)), IntelHex, 23},
        {"Intel HEX, no end-of-file record, zero bytes",
         joined(std::vector<std::string>(hex.begin(), hex.end() - 1), "\n") + zeros, IntelHex, no_end},
        {"S-records, Ctrl-Z to whole blocks", xmodem(joined(srec, "\r\n")), SRecord},
        {"text, zero bytes", C_SOURCE + zeros, Text},
        // Saved as UTF-16 ("Unicode" in a Windows editor), or converted with
        // iconv, which writes no byte-order mark.
        {"Intel HEX, UTF-16 little-endian", utf16(joined(hex, "\r\n")), IntelHex},
        {"Intel HEX, UTF-16 big-endian", utf16(whole_hex, true), IntelHex},
        {"Intel HEX, UTF-16, Ctrl-Z to whole blocks", xmodem(utf16(joined(hex, "\r\n"))), IntelHex},
        {"Intel HEX, UTF-16, zero bytes to whole blocks", xmodem(utf16(whole_hex), '\0'), IntelHex},
        {"Intel HEX, UTF-16, one bad checksum",
         utf16(hex_with(5, hex_record(0, 5 * 16, data.substr(5 * 16, 16), 1), true)), IntelHex, 6},
        {"Intel HEX, UTF-16, no end-of-file record",
         utf16(joined(std::vector<std::string>(hex.begin(), hex.end() - 1), "\n")), IntelHex, no_end},
        {"Intel HEX, UTF-16 little-endian without a mark", utf16(whole_hex, false, false), IntelHex, whole, "",
         false},
        {"Intel HEX, UTF-16 big-endian without a mark, CR LF", utf16(joined(hex, "\r\n"), true, false), IntelHex,
         whole, "", false},
        {"Intel HEX, UTF-16 without a mark, Ctrl-Z to whole blocks", xmodem(utf16(whole_hex, false, false)),
         IntelHex, whole, "", false},
        // A UTF-16 file cut at an odd length: half a character at its end.
        // 5 lines of 44 characters, then 10 of the 6th.
        {"Intel HEX, UTF-16, cut at an odd length", utf16(whole_hex).substr(0, 2 + 2 * (44 * 5 + 10) + 1), IntelHex,
         6},
        {"Intel HEX, UTF-16 without a mark, cut at an odd length after a line",
         utf16(whole_hex, false, false).substr(0, 2 * 44 * 5 + 1), IntelHex, no_end, "", false},
        {"S-records, UTF-16", utf16(joined(srec, "\n")), SRecord},
        {"S-records, UTF-16 big-endian without a mark", utf16(joined(srec, "\n"), true, false), SRecord, whole, "",
         false},
        {"text, UTF-16", utf16(C_SOURCE), Text},
        {"text, UTF-16 big-endian, Ctrl-Z", utf16(C_SOURCE, true) + eof, Text},
        {"text, UTF-16 without a mark", utf16(C_SOURCE_LATIN1, false, false), Text},
        {"text, UTF-16 big-endian without a mark, cut at an odd length",
         utf16(C_SOURCE, true, false).substr(0, 2 * 40 + 1), Text},
        // Records that tell the converter: makebin takes 00, 01 and 04.
        {"Intel HEX, an extended segment address record (02)", hex_with_record(2, 0), IntelHexSegments},
        {"Intel HEX, a start segment address record (03)", hex_with_record(3, 0), IntelHexSegments},
        {"Intel HEX, a start linear address record (05) before the end", hex_with_record(5, hex.size() - 1),
         IntelHexSegments},
        {"Intel HEX, an extended linear address record (04)", hex_with_record(4, 0), IntelHex},
        {"Intel HEX, a record of type 06", hex_with_record(6, 3), IntelHex, 4},
        {"Intel HEX, an 02 record, then a bad one",
         hex_record(2, 0, std::string(2, '\0')) + "\n" + hex_with(4, hex_record(0, 0, "x", 1), false),
         IntelHexSegments, 6},
        {"Intel HEX, an 02 record after the end-of-file record", whole_hex + hex_record(2, 0, std::string(2, '\0')),
         IntelHex},
        // Firmware handed over compressed or archived.
        {"gzip", GZIP_FILE, Gzip},
        {"gzip with a file name in it", bytes({0x1F, 0x8B, 0x08, 0x08}) + pattern(40, 12), Gzip},
        {"bzip2", BZIP2_FILE, Bzip2},
        {"xz", XZ_FILE, Xz},
        {"zstd", ZSTD_FILE, Zstd},
        {"lz4", LZ4_FILE, Lz4},
        {"lz4, the legacy format", LZ4_LEGACY_FILE, Lz4},
        {"lzma", LZMA_FILE, Lzma},
        {"lzma with its size in the header", LZMA_SDK_HEADER + pattern(40, 24), Lzma},
        {"zip", ZIP_FILE, Zip},
        {"an empty zip archive", "PK" + bytes({5, 6}) + std::string(18, '\0'), Zip},
        {"a split zip archive", "PK" + bytes({7, 8}) + ZIP_FILE, Zip},
        // Their headers: compress's flags (block mode, 16-bit codes), lzip's
        // version and dictionary, 7z's whole signature and version, RAR 4's
        // and RAR 5's marks.
        {"compress", bytes({0x1F, 0x9D, 0x90}) + pattern(40, 30), Compress},
        {"compress, 12-bit codes", bytes({0x1F, 0x9D, 0x8C}) + pattern(40, 30), Compress},
        {"lzip", "LZIP" + bytes({0x01, 0x0C}) + pattern(40, 31), Lzip},
        {"7z", "7z" + bytes({0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}) + pattern(40, 32), SevenZip},
        {"RAR 4", "Rar!" + bytes({0x1A, 0x07, 0x00}) + pattern(40, 33), Rar},
        {"RAR 5", "Rar!" + bytes({0x1A, 0x07, 0x01, 0x00}) + pattern(40, 33), Rar},
        {"tar", tar_file("firmware.bin", ARCHIVED_FIRMWARE), Tar},
        {"tar, POSIX", tar_file("firmware.bin", ARCHIVED_FIRMWARE, true), Tar},
        {"tar of a text file", tar_file("notes.txt", C_SOURCE), Tar},
        // Too large for the loader as they stand, yet their conversion may fit.
        {"Intel HEX of 82,512 bytes", joined(big_hex, "\n"), IntelHex},
        {"Intel HEX over 64 KiB, a bad record in the part read", big_hex_with_bad_line(99), IntelHex, 100},
        {"Intel HEX over 64 KiB, a bad record past the part read", big_hex_with_bad_line(1800), IntelHex},
        {"Intel HEX over 64 KiB, no end-of-file record",
         joined(std::vector<std::string>(big_hex.begin(), big_hex.end() - 1), "\n"), IntelHex},
        {"Intel HEX over 64 KiB, CR line ends", joined(big_hex, "\r"), IntelHex},
        {"S-records over 64 KiB", joined(s_record_lines(big_data), "\r\n"), SRecord},
        {"text over 64 KiB", big_text, Text},
        {"ELF over 64 KiB", elf_file(1, 2) + pattern(70000, 9), Elf},
        {"tar over 64 KiB", tar_file("firmware.bin", pattern(70000, 25)), Tar},
    };
#ifdef ISP51_HELLO_IHX
    cases.push_back({"SDCC's own output for the example", "", IntelHex, whole, ISP51_HELLO_IHX});
    // The files SDCC leaves next to it.
    const std::string ihx = ISP51_HELLO_IHX;
    for (const char* other : {"asm", "lst", "map", "rel", "sym"})
        cases.push_back({other, "", Text, whole, ihx.substr(0, ihx.size() - 3) + other});
    // As a transfer or an editor leaves it.
    const std::string hello = harness::read_file(ihx);
    cases.push_back({"SDCC's output, Ctrl-Z to whole blocks", xmodem(hello), IntelHex});
    cases.push_back({"SDCC's output, 100 zero bytes", hello + zeros, IntelHex});
    cases.push_back({"SDCC's output, UTF-16", utf16(hello), IntelHex});
#endif
    // SDCC's output for firmware of every kind, 58 KB of it among them.
    for (const std::string& firmware : test_firmware())
        cases.push_back({"SDCC's output", "", IntelHex, whole, firmware.substr(0, firmware.size() - 3) + "ihx"});
    // SDCC's OMF-51 file, and sdar's library.
    for (const std::string& object : test_objects())
        cases.push_back({"SDCC's object file", "", object.ends_with(".omf") ? Omf : Library, whole, object});
    // One loader for them all: a refused run leaves the port as it found it
    // (the simulator keeps its own end open between runs), and any byte of
    // any run would show in what it received.
    Sim sim(link_path(), {});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (c.path.empty() ? "" : ": " + c.path));
        const std::string path = c.path.empty() ? image_file(c.content, "object" + std::to_string(n++)) : c.path;
        const RunResult r = tool({path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, harness::step1_refused(path));
        const std::string first = harness::read_file(path).substr(0, 1);
        const bool as_is = c.as_is.value_or(first == ":" || first == "S");
        EXPECT_EQ(r.err, harness::object_file_line(path, c.kind, as_is) +
                             (c.damage == whole ? "" : harness::damage_line(path, c.damage)));
        EXPECT_LT(r.seconds, 3.0);
    }
    sim.finish(0.2);
    EXPECT_EQ(sim.wire(), "");
}

TEST_F(E2E, NearMissesOfObjectFilesAreProgrammedAsTheyStand)
{
    // Binaries that only start like object files or archives, binaries that
    // end in what could be padding, binaries without a control byte early
    // on or at all, and text that may be code (a pattern, too short to be a
    // file of lines) go out byte for byte. Padded to a ROM of 64 KiB, such a
    // binary is too large, and the fill is named.
    const std::string hex = joined(intel_hex_lines(pattern(300, 4)), "\n");
    // First tests in assembly, from address 0 with no vector table and not
    // one control byte; their counts are 0A and 0D, and the greeting ends
    // in CR LF. A blink:
    //     start: CPL P1.0; MOV R4,#10
    //     d1:    MOV R5,#200
    //     d2:    MOV R6,#250; DJNZ R6,$; DJNZ R5,d2; DJNZ R4,d1; SJMP start
    const std::string blink = bytes({0xB2, 0x90, 0x7C, 0x0A, 0x7D, 0xC8, 0x7E, 0xFA, 0xDE, 0xFE, 0xDD, 0xFA, 0xDC,
                                     0xF6, 0x80, 0xF0});
    // The same with R2 to R4.
    const std::string blink_r2 = bytes({0xB2, 0x90, 0x7A, 0x0A, 0x7B, 0xC8, 0x7C, 0xFA, 0xDC, 0xFE, 0xDB, 0xFA,
                                        0xDA, 0xF6, 0x80, 0xF0});
    // "Hello, world!" on the UART:
    //     MOV SCON,#50h; MOV TMOD,#20h; MOV TH1,#0FDh; SETB TR1; CLR A
    //     MOV R2,A
    //     next: MOV A,R2; ADD A,#msg-here; MOVC A,@A+PC
    //     here: JZ $; MOV SBUF,A; JNB TI,$; CLR TI; INC R2; SJMP next
    //     msg:  "Hello, world!", 13, 10, 0
    const std::string greeting = bytes({0x75, 0x98, 0x50, 0x75, 0x89, 0x20, 0x75, 0x8D, 0xFD, 0xD2, 0x8E, 0xE4,
                                        0xFA, 0xEA, 0x24, 0x0C, 0x83, 0x60, 0xFE, 0xF5, 0x99, 0x30, 0x99, 0xFD,
                                        0xC2, 0x99, 0x0A, 0x80, 0xF0}) +
                                 "Hello, world!\r\n" + std::string(1, '\0');
    // A running light:
    //     MOV A,#0FEh
    //     loop: MOV P1,A; RL A; MOV R4,#13
    //     d1:   MOV R5,#200
    //     d2:   MOV R6,#250; DJNZ R6,$; DJNZ R5,d2; DJNZ R4,d1; SJMP loop
    const std::string light = bytes({0x74, 0xFE, 0xF5, 0x90, 0x23, 0x7C, 0x0D, 0x7D, 0xC8, 0x7E, 0xFA, 0xDE, 0xFE,
                                     0xDD, 0xFA, 0xDC, 0xF6, 0x80, 0xEF});
    auto eprom = [](const std::string& code) { return code + std::string(2048 - code.size(), '\xFF'); };
    auto rom = [](const std::string& code, char fill) { return code + std::string(65536 - code.size(), fill); };
    // Only starts like an OMF-51 file: a module header alone, a chain with a
    // bad checksum, one that the end of the file cuts short, one that
    // binary follows.
    const std::string omf = omf_file(pattern(600, 41));
    std::string omf_bad_checksum = omf;
    omf_bad_checksum[300] = static_cast<char>(omf_bad_checksum[300] + 1);
    // An 8051 program that jumps over its strings: LJMP 0030h, then text.
    const std::string code_and_text = bytes({0x02, 0x00, 0x30}) + "Hello from the 8051\r\n" + C_SOURCE + LINKER_MAP +
                                      bytes({0x75, 0x90, 0x55, 0x80, 0xFE});
    // Code that starts after 4 KiB of fill or behind a table of text: SJMP
    // over 100 bytes of Latin-1 text with line breaks, then code.
    const std::string code = bytes({0x75, 0x90, 0x55, 0x12, 0x00, 0x40, 0x80, 0xF8});
    std::string table = "Gr\xFC\xDF" "e aus dem 8051\r\n";
    while (table.size() < 100)
        table += "Zeile f\xFCr Zeile\r\n";
    const std::string zeros(100, '\0');
    struct Case {
        const char* what;
        std::string content;
        // Of a binary padded past what the loader takes: the length before
        // the fill.
        int firmware = 0;
    };
    std::vector<Case> cases = {
        {"a blink", blink},
        {"a blink with R2 to R4", blink_r2},
        {"a blink, filled up to 2 KiB with FF", eprom(blink)},
        {"a blink with R2 to R4, filled up to 2 KiB with FF", eprom(blink_r2)},
        {"a greeting on the UART", greeting},
        {"a greeting on the UART, filled up to 2 KiB with FF", eprom(greeting)},
        {"a running light", light},
        {"a running light, filled up to 2 KiB with FF", eprom(light)},
        {"a blink, filled up to 64 KiB with FF", rom(blink, '\xFF'), 16},
        {"a greeting on the UART, filled up to 64 KiB with FF", rom(greeting, '\xFF'), 45},
        {"a greeting on the UART, filled up to 64 KiB with zero bytes", rom(greeting, '\0'), 44},
        {"a running light, filled up to 64 KiB with zero bytes", rom(light, '\0'), 19},
        // Up to its 0D, a set-up of timer and port and a count reads as
        // Chinese; only the SJMP back after it does not. Filled up to a ROM,
        // it is told as it stands, not by a head cut at that 0D.
        {"timer set-up and a count, filled up to 64 KiB with FF",
         rom(bytes({0x75, 0x8D, 0xFD, 0x75, 0x81, 0x60, 0x75, 0x8D, 0xFD, 0x75, 0x90, 0xC0, 0xE5, 0x90, 0x7B, 0x0D,
                    0x80, 0xF7}),
             '\xFF'),
         18},
        // Programs whose bytes above 7F pair up as in a Chinese code page,
        // but for one pair in eight or nine: C4 80, A2 80, EE 80 (SJMP's
        // opcode as a trail byte) and FE 79, FA 7A (no Big5 lead).
        {"delays, bits and a subroutine, read as pairs",
         bytes({0x7D, 0xFA, 0xDD, 0xFE, 0x7D, 0x0D, 0xDD, 0xFE, 0xB2, 0xB7, 0xB2, 0xB5, 0xC4, 0x80, 0xFE, 0x79, 0x32,
                0xD9, 0xFE, 0x22})},
        {"nested delays and a subroutine, read as pairs",
         bytes({0x7C, 0x32, 0x78, 0x64, 0xD8, 0xFE, 0xDC, 0xFA, 0x7D, 0x0C, 0xDD, 0xFE, 0x7C, 0x64, 0xDC, 0xFE, 0xEF,
                0xD2, 0xA2, 0x80, 0xEB, 0x7B, 0x0D, 0xDB, 0xFE, 0x22})},
        {"delays, a subroutine and a string, read as pairs",
         bytes({0x7E, 0xFA, 0x7A, 0xC8, 0xDA, 0xFE, 0xDE, 0xFA, 0xB2, 0xB6, 0x7D, 0x21, 0xDD, 0xFE, 0xEE, 0x80, 0xEF,
                0x79, 0x32, 0xD9, 0xFE, 0x22}) +
             "Counter: \r\n" + std::string(1, '\0')},
        // A wait for a key and a blink whose bytes above 7F stand like two
        // words between blanks: after the count 28 ('(') and before JB's 20
        // (' '), and from there to the end; only SJMP back (80 F0) is no
        // text's.
        //     MOV R4,#13
        //     d: MOV R5,#40; DJNZ R5,$; DJNZ R4,d
        //     JB P3.2,$; CPL P1.0; CPL A; SJMP 0
        {"a key wait and a blink whose bytes above 7F stand like words",
         bytes({0x7C, 0x0D, 0x7D, 0x28, 0xDD, 0xFE, 0xDC, 0xFA, 0x20, 0xB2, 0xFD, 0xB2, 0x90, 0xF4, 0x80, 0xF0})},
        {"':' and binary", ":" + pattern(500, 5)},
        {"'S0' and binary", "S0" + pattern(200, 6)},
        {"a whole record, then binary on its line", ":0100000002FD" + pattern(200, 26)},
        {"a binary holding a whole record between two line breaks", pattern(200, 42) + "\n" + hex.substr(0, 44) + "\n" +
                                                                     pattern(200, 43)},
        {"an OMF-51 module header alone", omf.substr(0, 12)},
        // Three zero bytes hold no checksum: padding, not a record.
        {"an OMF-51 module header, then zero bytes", omf.substr(0, 12) + zeros},
        {"an OMF-51 chain with a bad checksum", omf_bad_checksum},
        {"an OMF-51 chain cut short", omf.substr(0, omf.size() - 5)},
        {"an OMF-51 chain, then binary", omf + pattern(100, 44)},
        {"\"!<a\" and binary", "!<a" + pattern(100, 45)},
        {"text with no line break", std::string(300, 'U')},
        {"text with no line break, zero bytes", std::string(300, 'U') + zeros},
        {"15 bytes of text with a line break", "P1 = 0x55;\nhalt"},
        {"15 bytes of text with a line break, Ctrl-Z", xmodem("P1 = 0x55;\nhalt")},
        {"15 bytes of UTF-8 text with a line break", "Gr\xC3\xBC\xC3\x9F" "e\r\nP1=55"},
        {"an 8051 jump, then long text and code", code_and_text},
        {"an 8051 jump, then long text, zero bytes", bytes({0x02, 0x00, 0x30}) + C_SOURCE + zeros},
        {"Latin-1 text, then one control byte", C_SOURCE_LATIN1 + "\x01" + C_SOURCE_LATIN1},
        {"UTF-8 text that ends in a control byte", C_SOURCE_UTF8 + "\x02"},
        {"4 KiB of FF, then code", std::string(4096, '\xFF') + code},
        {"a short jump over text, then code", bytes({0x80, static_cast<int>(table.size())}) + table + code},
        {"a binary that ends in zero bytes", pattern(1000, 13) + zeros},
        {"a binary that ends in Ctrl-Z", xmodem(pattern(1000, 13))},
        {"a binary that ends in one Ctrl-Z", pattern(200, 14) + "\x1A"},
        {"zero bytes only", std::string(500, '\0')},
        {"Ctrl-Z only", std::string(300, '\x1A')},
        // FF FE and FE FF are 8051 code too (MOV R7,A; MOV R6,A); so are
        // characters with a 0 in every other byte, for a while.
        {"FF FE, UTF-16 text, then binary", utf16(C_SOURCE) + pattern(100, 15)},
        {"FF FE, UTF-16 text, then 8-bit text", utf16(C_SOURCE) + C_SOURCE},
        {"FF FE, then binary", "\xFF\xFE" + pattern(300, 16)},
        {"UTF-16 text without a mark, then binary", utf16(C_SOURCE, false, false) + pattern(100, 27)},
        {"a 0 in every other byte, then a pair without one", utf16(C_SOURCE, true, false) + "\x01\x01"},
        // Beyond the characters taken for text.
        {"UTF-16 without a mark, a character above FF", utf16(C_SOURCE, false, false) + "\xAC\x20\n"},
        {"the ELF magic alone", std::string("\x7F" "ELF", 4) + std::string(200, '\0')},
        {"ELF identification of class 3", elf_file(3, 1)},
        {"ELF identification of data encoding 0", elf_file(1, 0)},
        {"ELF identification of version 2", elf_file(1, 1, 2)},
        {"ELF identification with padding that is not zero", elf_file(1, 1, 1, 1)},
        {"ELF identification cut short", elf_file(1, 1).substr(0, 15)},
        // A byte or two of an archive's magic, or all of it but one.
        {"gzip's magic with another method", bytes({0x1F, 0x8B, 0x09, 0x00}) + pattern(100, 17)},
        {"gzip's magic with a reserved flag", bytes({0x1F, 0x8B, 0x08, 0x20}) + pattern(100, 17)},
        {"gzip's first byte", bytes({0x1F, 0x00, 0x08, 0x00}) + pattern(100, 17)},
        {"\"PK\" and a central directory header", "PK" + bytes({1, 2}) + pattern(100, 18)},
        {"\"PK\" and 03 05", "PK" + bytes({3, 5}) + pattern(100, 18)},
        {"\"BZ\" and binary", "BZ" + pattern(100, 19)},
        {"\"BZh\" and a letter", "BZhA" + pattern(100, 19)},
        {"xz's magic but its last byte", bytes({0xFD, '7', 'z', 'Y'}) + pattern(100, 20)},
        {"compress's magic with flags it never writes", bytes({0x1F, 0x9D, 0x10}) + pattern(100, 34)},
        {"\"LZI\" and binary", "LZI" + pattern(100, 35)},
        {"7z's magic but its fourth byte", "7z" + bytes({0xBC, 0xAE}) + pattern(100, 36)},
        {"\"Rar\" and binary", "Rar" + pattern(100, 37)},
        {"zstd's magic but its last byte", bytes({0x28, 0xB5, 0x2F, 0xFE}) + pattern(100, 20)},
        {"lz4's magic but its last byte", bytes({0x04, 0x22, 0x4D, 0x19}) + pattern(100, 20)},
        {"LJMP 214C, then no DEC R0", bytes({0x02, 0x21, 0x4C, 0x19}) + pattern(100, 20)},
        {"lzma's properties, a dictionary not of whole pages", bytes({0x5D, 0x01, 0x00, 0x80, 0x00}) +
                                                                  std::string(8, '\xFF') + pattern(100, 20)},
        {"lzma's header with a size of 4 GiB", LZMA_SDK_HEADER.substr(0, 9) + bytes({1, 0, 0, 0}) + pattern(100, 20)},
        {"lzma's header with a size that is not all FF",
         LZMA_SDK_HEADER.substr(0, 5) + std::string(7, '\xFF') + "\x7F" + pattern(100, 20)},
        {"\"ustar\" one byte early", pattern(256, 21) + "ustar  " + std::string(1, '\0') + pattern(100, 21)},
        {"\"ustar\" and another version", pattern(257, 21) + "ustar" + bytes({0, '0', '1'}) + pattern(100, 21)},
        {"an archive's magic past the start", bytes({0x02, 0x00, 0x30}) + GZIP_FILE + ZIP_FILE},
        {"gzip's magic, 3 bytes in all", bytes({0x1F, 0x8B, 0x08})},
        {"the tar magic in a file cut short", tar_file("firmware.bin", ARCHIVED_FIRMWARE).substr(0, 264)},
    };
    // SDCC's firmware of every kind: memory models, interrupts, printf,
    // tables, code placed higher up (8 KiB of fill first), assembly, and a
    // firmware of 58 KB that is almost all text. Filled up to a ROM of 64
    // KiB with FF, each is too large, and the fill is named.
    for (const std::string& firmware : test_firmware()) {
        const std::string code = harness::read_file(firmware);
        cases.push_back({"SDCC's firmware", code});
        if (code.back() != '\xFF')
            cases.push_back({"SDCC's firmware, filled up to 64 KiB with FF", rom(code, '\xFF'),
                             static_cast<int>(code.size())});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = image_file(c.content);
        const int size = static_cast<int>(c.content.size());
        if (c.firmware) {
            const Session s = session({path}, {}, 0.2);
            EXPECT_EQ(s.tool.status, 1);
            EXPECT_EQ(s.tool.out, harness::step1_refused(path));
            EXPECT_EQ(s.tool.err, harness::too_large_lines(path, c.content.size(), static_cast<unsigned char>(c.content.back()),
                                                           c.firmware));
            EXPECT_EQ(s.wire, "");
            continue;
        }
        const Session s = session({path}, {});
        EXPECT_EQ(s.tool.status, 0) << s.tool.err;
        EXPECT_EQ(s.tool.out, step1(path, size) + step2 + "[ OK ]\n");
        EXPECT_EQ(s.tool.err, programmed_stderr(size));
        EXPECT_TRUE(s.wire == full_wire(c.content)) << "wire differs";
        EXPECT_TRUE(s.image == c.content) << "received image differs";
    }
}

TEST_F(E2E, HandWrittenProgramsPassStepOne)
{
    // A sample of the programs that image_kind_test judges by the hundred
    // thousand: hand-written, of 16 to 63 bytes, each without a control
    // byte and with a 0A or 0D, as were once taken for text. Step (1) takes
    // each; the loader then answers another version, so that the run ends
    // at step (2) instead of programming it.
    std::vector<std::string> sample;
    for (uint32_t seed = 0; sample.size() < 20; ++seed) {
        const std::string p = hand_written::program(seed, 16 + seed % 48);
        if (hand_written::once_taken_for_text(p))
            sample.push_back(p);
    }
    for (const std::string& p : sample) {
        const std::string path = image_file(p);
        std::string shown;
        for (unsigned char c : p)
            shown.append(" ").append(hex2(c));
        SCOPED_TRACE(shown);
        const Session s = session({path}, {"--version", "20030918"}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, step1(path, static_cast<int>(p.size())) + step2 + "[Failed]\n");
        EXPECT_EQ(s.tool.err, "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n" +
                                  harness::next_step(harness::Next::Version, link_path()));
        EXPECT_TRUE(s.wire == wire_to_version());
    }
}

// Whether a program is found on PATH.
bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// content compressed by `program -c`, or "" where it is not installed.
std::string compressed(const std::string& program, const std::string& content)
{
    if (!on_path(program))
        return "";
    const std::string file = harness::temp_dir() + "/content";
    harness::write_file(file, content);
    return harness::run({"/bin/sh", "-c", program + " -c < " + harness::shell_word(file)}).out;
}

// A 7z archive of one file, as `7z a` makes it, or "" where 7z is not
// installed.
std::string seven_zip(const std::string& name, const std::string& content)
{
    if (!on_path("7z"))
        return "";
    const std::string in = harness::temp_dir();
    harness::write_file(in + "/" + name, content);
    harness::run({"/bin/sh", "-c", "cd " + harness::shell_word(in) + " && 7z a -bd fw.7z " +
                                       harness::shell_word(name) + " >/dev/null"});
    return harness::read_file(in + "/fw.7z");
}

// The path of a program on PATH, or "".
std::string program_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0)
            return d + "/" + program;
    return "";
}

// The flat binary that SDCC's makebin makes of an Intel HEX text, or ""
// where makebin is not installed.
std::string makebin_of(const std::string& hex)
{
    if (!on_path("makebin"))
        return "";
    const std::string file = harness::temp_dir() + "/fw.ihx";
    harness::write_file(file, hex);
    return harness::run({"/bin/sh", "-c", "makebin -p -s 65536 " + harness::shell_word(file)}).out;
}

// An ELF file that places data at `address`, as objcopy makes one, or ""
// where objcopy is not installed.
std::string elf_at(unsigned address, const std::string& data)
{
    if (!on_path("objcopy"))
        return "";
    const std::string in = harness::temp_dir();
    harness::write_file(in + "/fw.bin", data);
    harness::run({"/bin/sh", "-c", "cd " + harness::shell_word(in) +
                                       " && objcopy -I binary -O elf32-little --change-addresses " +
                                       std::to_string(address) + " fw.bin fw.elf"});
    return harness::read_file(in + "/fw.elf");
}

// The unpacking programs that busybox has.
const std::vector<std::string> BUSYBOX_UNPACKERS = {"gunzip", "bunzip2", "unxz", "unlzma", "uncompress", "unzip", "tar"};

// A directory whose unpacking programs are busybox's, as a board has them,
// to put first on PATH; "" without busybox.
std::string busybox_programs()
{
    const std::string busybox = program_path("busybox");
    if (busybox.empty())
        return "";
    const std::string dir = harness::temp_dir();
    for (const std::string& applet : BUSYBOX_UNPACKERS)
        fs::create_symlink(busybox, dir + "/" + applet);
    return dir;
}

// What users paste advice into: dash (/bin/sh), bash, and busybox's ash as
// on a board, with busybox's unpacking programs first on PATH; each as the
// words that run a command. Where busybox is not installed, without it.
struct Shell {
    std::string name;
    std::vector<std::string> argv;
    std::string programs;  // a directory to put first on PATH, or ""
};
std::vector<Shell> shells()
{
    std::vector<Shell> list{{"sh", {"/bin/sh", "-c"}, ""}};
    if (const std::string bash = program_path("bash"); !bash.empty())
        list.push_back({"bash", {bash, "-c"}, ""});
    if (const std::string busybox = program_path("busybox"); !busybox.empty())
        list.push_back({"busybox ash", {busybox, "ash", "-c"}, busybox_programs()});
    return list;
}

// command run by `shell` in dir, with PATH as given, or the test's own PATH
// after the shell's programs.
RunResult paste(const Shell& shell, const std::string& dir, const std::string& command, std::string path = "")
{
    if (path.empty())
        path = (shell.programs.empty() ? "" : shell.programs + ":") + std::getenv("PATH");
    std::vector<std::string> argv{"/usr/bin/env", "PATH=" + path};
    argv.insert(argv.end(), shell.argv.begin(), shell.argv.end());
    argv.push_back("cd " + harness::shell_word(dir) + " && " + command);
    return harness::run(argv);
}

// The names in a directory and what each file holds, a directory's files
// under its name and '/'.
std::map<std::string, std::string> contents(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[fs::relative(entry.path(), dir).string()] =
            entry.is_directory() ? "(directory)" : harness::read_file(entry.path().string());
    return files;
}

// The Intel HEX text of the data records of an S-record text, their S1
// records read with three-byte addresses or two: what makebin_of() takes.
std::string intel_hex_of(const std::string& s_records, bool three_byte_s1)
{
    std::istringstream in(s_records);
    std::string hex;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 4 || line[0] != 'S' || line[1] < '1' || line[1] > '3')
            continue;
        std::string record;
        for (size_t at = 2; at + 1 < line.size() && std::isxdigit(static_cast<unsigned char>(line[at])); at += 2)
            record += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
        const size_t address_len = line[1] == '1' ? (three_byte_s1 ? 3 : 2) : static_cast<size_t>(line[1] - '0' + 1);
        unsigned address = 0;
        for (size_t i = 1; i <= address_len; ++i)
            address = address << 8 | static_cast<unsigned char>(record[i]);
        hex += hex_record(0, address, record.substr(1 + address_len, record.size() - 2 - address_len)) + "\n";
    }
    return hex + hex_record(1, 0, "") + "\n";
}

// The Intel HEX text of lines with a start linear address record (05) before
// its end, as a toolchain that names the entry point writes it.
std::string with_start_record(const std::string& hex, unsigned entry)
{
    const size_t end = hex.rfind(":00000001FF");
    const std::string address = bytes({0, 0, static_cast<int>(entry >> 8), static_cast<int>(entry & 0xFF)});
    return hex.substr(0, end) + hex_record(5, 0, address) + "\n" + hex.substr(end);
}

// What the tool is given in a directory of its own, by the name alone, as a
// user in that directory would give it.
struct Given {
    std::string name, content;
    harness::ObjectFile kind;
    std::vector<std::string> programs;  // what the command runs, beyond the shell's own
    std::string firmware;               // what the made file must hold: makebin's bytes
    bool as_is = true;
    bool three_byte_s1 = false;
    // Another file beside the image, which a command that took the image's
    // name for a pattern or a host would read in its place.
    std::string decoy = "", decoy_content = "";
};

// A zip archive of one file, as Info-ZIP's zip makes it, or "" where zip is
// not installed.
std::string zip_archive(const std::string& name, const std::string& content)
{
    if (!on_path("zip"))
        return "";
    const std::string in = harness::temp_dir();
    harness::write_file(in + "/" + name, content);
    harness::run({"/bin/sh", "-c", "cd " + harness::shell_word(in) + " && zip -q fw.zip " + harness::shell_word(name)});
    return harness::read_file(in + "/fw.zip");
}

// The file that an advised command makes of an image that holds the
// firmware as firmware.bin: the output itself, or that file in the
// directory that an archive unpacks into.
std::string archive_output(const std::string& path, harness::ObjectFile kind)
{
    const std::string out = harness::advised_output(path, kind);
    return out.ends_with(".bin") ? out : out + "/firmware.bin";
}

// Whether every program is installed.
bool installed(const std::vector<std::string>& programs)
{
    return std::all_of(programs.begin(), programs.end(), [](const std::string& p) { return on_path(p); });
}

TEST_F(E2E, ConversionAdviceWorksWhenPasted)
{
    // The command in the refusal, pasted as it stands into each shell a
    // user has (dash, bash, busybox's ash with busybox's unpacking programs,
    // as on a board), in the image's directory, makes the flat binary that
    // makebin makes of the firmware: code at its own address, gaps filled
    // with FF from address 0, whatever the converter, however the records
    // are written, whatever the image's name holds; and it leaves the image
    // and every other file as it was. Run where the programs are installed
    // (makebin comes with SDCC, objcopy with binutils, unzstd and unlz4 with
    // zstd and lz4, 7z with p7zip).
    const std::string data = pattern(300, 21);
    const std::vector<std::string> lines = intel_hex_lines(data);
    const std::string hex = joined(lines, "\n");
    const std::string from_zero = makebin_of(hex);
    std::vector<std::string> segmented_lines = lines;
    segmented_lines.insert(segmented_lines.begin(), hex_record(2, 0, std::string(2, '\0')));
    const std::string segmented = joined(segmented_lines, "\n");
    const std::vector<std::string> srec_lines = s_record_lines(data);
    // Code for 2000h, and for 0100h behind a jump at 0: makebin fills what
    // lies before it with FF, which objcopy's binary would leave out.
    const std::string high_hex = joined(intel_hex_lines(data, 0x2000), "\n");
    const std::string at_2000 = makebin_of(high_hex);
    const std::string sdcc_code = pattern(200, 40);
    const std::string sdcc_s19 = joined(sdcc_s19_lines(sdcc_code), "\r\n");
    const std::string sdcc_firmware = makebin_of(
        joined({hex_record(0, 0, bytes({0x02, 0x01, 0x00})), joined(intel_hex_lines(sdcc_code, 0x0100), "\n")}, "\n",
               false));
    const std::string one_record = joined({srec_lines.front(), srec_lines[1], srec_lines.back()}, "\n");
    std::vector<std::string> reversed = srec_lines;
    std::reverse(reversed.begin() + 1, reversed.end() - 1);
    const std::string backwards = joined(reversed, "\n");
    // Past the 32 KiB of makebin's buffer unless it is told.
    const std::string large_hex = joined(intel_hex_lines(pattern(40000, 28)), "\n");
    const std::string tar = tar_file("firmware.bin", ARCHIVED_FIRMWARE);
    const std::string zip = ZIP_FILE;
    const std::vector<std::string> makebin{"makebin"}, objcopy{"objcopy", "makebin"};
    using enum harness::ObjectFile;
    std::vector<Given> cases = {
        {"plain-name_1.0+b@x:y,z=w%.ihx", hex, IntelHex, makebin, from_zero},
        {"my firmware.ihx", hex, IntelHex, makebin, from_zero},
        {"it's here.ihx", xmodem(hex), IntelHex, makebin, from_zero},
        {"zeros.ihx", hex + std::string(100, '\0'), IntelHex, makebin, from_zero},
        {"-fw.ihx", hex, IntelHex, makebin, from_zero},
        {"@fw.ihx", hex, IntelHex, makebin, from_zero},
        {"firmware.bin", hex, IntelHex, makebin, from_zero},
        {"large.ihx", large_hex, IntelHex, makebin, makebin_of(large_hex)},
        {"at 2000.ihx", high_hex, IntelHex, makebin, at_2000},
        {"cr.ihx", joined(lines, "\r"), IntelHex, makebin, from_zero},
        {"cr cr lf.ihx", joined(lines, "\r\r\n"), IntelHex, makebin, from_zero},
        {"blanks.ihx", joined(lines, " \t\n"), IntelHex, makebin, from_zero},
        {"comment.ihx", hex + "; f\xFCr P1\n" + pattern(50, 29), IntelHex, makebin, from_zero},
        {"pr\xC3\xBC" "fung.ihx", utf16(hex), IntelHex, makebin, from_zero, false},
        {"utf-16 'be'.ihx", xmodem(utf16(joined(lines, "\r\n"), true)), IntelHex, makebin, from_zero, false},
        {"utf-16le.ihx", utf16(hex, false, false), IntelHex, makebin, from_zero, false},
        {"-utf-16be.ihx", utf16(joined(lines, "\r\n"), true, false), IntelHex, makebin, from_zero, false},
        {"cut.ihx", utf16(hex).substr(0, utf16(hex).size() - 1), IntelHex, makebin, from_zero, false},
        {"FIRMWARE.BIN", utf16(hex, false, false), IntelHex, makebin, from_zero, false},
        {"bom.ihx", "\xEF\xBB\xBF" + hex, IntelHex, makebin, from_zero, false},
        {"blank lines.ihx", "\r\n \t\r\n" + hex, IntelHex, makebin, from_zero, false},
        {"utf-16 at 2000.ihx", utf16(high_hex), IntelHex, makebin, at_2000, false},
        {"seg 'ment'.hex", segmented, IntelHexSegments, objcopy, from_zero},
        {"@seg.hex", segmented, IntelHexSegments, objcopy, from_zero},
        {"seg utf-16.hex", xmodem(utf16(segmented)), IntelHexSegments, objcopy, from_zero, false},
        {"seg blanks.hex", joined(segmented_lines, " \r\n"), IntelHexSegments, objcopy, from_zero, false},
        {"start at 2000.hex", with_start_record(high_hex, 0x2000), IntelHexSegments, objcopy, at_2000},
        {"fw.s19", joined(srec_lines, "\n"), SRecord, objcopy, from_zero},
        {"-fw.srec", joined(srec_lines, "\r\n"), SRecord, objcopy, from_zero},
        {"blanks.s19", joined(srec_lines, "\t \n"), SRecord, objcopy, from_zero, false},
        {"Firmware.Bin", joined(srec_lines, "\n"), SRecord, objcopy, from_zero},
        {"at 2000.s19", joined(s_record_lines(data, 2, 0x2000), "\n"), SRecord, objcopy, at_2000},
        {"s2 at 2000.s28", joined(s_record_lines(data, 3, 0x2000), "\n"), SRecord, objcopy, at_2000},
        // S1 records whose addresses say nothing either way are read with
        // two bytes, as S1 means: one record alone, and records backwards.
        {"one record.s19", one_record, SRecord, objcopy, makebin_of(intel_hex_of(one_record, false))},
        {"backwards.s19", backwards, SRecord, objcopy, makebin_of(intel_hex_of(backwards, false))},
        {"sdcc.s19", sdcc_s19, SRecord, {"sed", "objcopy", "makebin"}, sdcc_firmware, true, true},
        {"sdcc utf-16.s19", utf16(sdcc_s19), SRecord, {"sed", "objcopy", "makebin"}, sdcc_firmware, false, true},
        {"fw at 2000.elf", elf_at(0x2000, data), Elf, objcopy, at_2000},
        {"$HOME & co.gz", GZIP_FILE, Gzip, {"gunzip"}, ARCHIVED_FIRMWARE},
        {"-fw.gz", GZIP_FILE, Gzip, {"gunzip"}, ARCHIVED_FIRMWARE},
        {"FIRMWARE.BIN", GZIP_FILE, Gzip, {"gunzip"}, ARCHIVED_FIRMWARE},
        {"a;b|c.bz2", BZIP2_FILE, Bzip2, {"bunzip2"}, ARCHIVED_FIRMWARE},
        {"`x` *.xz", XZ_FILE, Xz, {"unxz"}, ARCHIVED_FIRMWARE},
        {"fw.zst", ZSTD_FILE, Zstd, {"unzstd"}, ARCHIVED_FIRMWARE},
        {"-fw.lz4", LZ4_FILE, Lz4, {"unlz4"}, ARCHIVED_FIRMWARE},
        {"legacy.lz4", LZ4_LEGACY_FILE, Lz4, {"unlz4"}, ARCHIVED_FIRMWARE},
        {"fw.lzma", LZMA_FILE, Lzma, {"unlzma"}, ARCHIVED_FIRMWARE},
        {"-fw.Z", compressed("compress", ARCHIVED_FIRMWARE), Compress, {"uncompress"}, ARCHIVED_FIRMWARE},
        {"Firmware.bin", compressed("compress", ARCHIVED_FIRMWARE), Compress, {"uncompress"}, ARCHIVED_FIRMWARE},
        {"-fw.lz", compressed("lzip", ARCHIVED_FIRMWARE), Lzip, {"lzip"}, ARCHIVED_FIRMWARE},
        {"fw.7z", seven_zip("firmware.bin", ARCHIVED_FIRMWARE), SevenZip, {"7z"}, ARCHIVED_FIRMWARE},
        {"-fw (2).7z", seven_zip("firmware.bin", ARCHIVED_FIRMWARE), SevenZip, {"7z"}, ARCHIVED_FIRMWARE},
        {"fw*.7z", seven_zip("firmware.bin", ARCHIVED_FIRMWARE), SevenZip, {"7z"}, ARCHIVED_FIRMWARE, true, false,
         "fw-old.7z", seven_zip("firmware.bin", "an older firmware")},
        {"@fw.7z", seven_zip("firmware.bin", ARCHIVED_FIRMWARE), SevenZip, {"7z"}, ARCHIVED_FIRMWARE},
        {"fw (1).zip", zip, Zip, {"unzip"}, ARCHIVED_FIRMWARE},
        {"-fw.zip", zip, Zip, {"unzip"}, ARCHIVED_FIRMWARE},
        {"firmware", zip, Zip, {"unzip"}, ARCHIVED_FIRMWARE},
        // Info-ZIP's unzip takes the name for a pattern, which this one
        // matches too.
        {"fw[1].zip", zip, Zip, {"unzip"}, ARCHIVED_FIRMWARE, true, false, "fw1.zip",
         zip_archive("firmware.bin", "an older firmware")},
        {"fw.tar", tar, Tar, {"tar"}, ARCHIVED_FIRMWARE},
        {"-fw v2.tar", tar_file("firmware.bin", ARCHIVED_FIRMWARE, true), Tar, {"tar"}, ARCHIVED_FIRMWARE},
        // GNU tar reads a name with a ':' before any '/' as a remote
        // archive, and runs rsh for one on localhost.
        {"fw-12:00.tar", tar, Tar, {"tar"}, ARCHIVED_FIRMWARE},
        {"localhost:fw.tar", tar, Tar, {"tar"}, ARCHIVED_FIRMWARE},
        // Named as a tar inside: unpacked in one go.
        {"fw.tar.gz", compressed("gzip", tar), Gzip, {"gunzip", "tar"}, ARCHIVED_FIRMWARE},
        {"FW.TGZ", compressed("gzip", tar), Gzip, {"gunzip", "tar"}, ARCHIVED_FIRMWARE},
        {"fw:1.tar.bz2", compressed("bzip2", tar), Bzip2, {"bunzip2", "tar"}, ARCHIVED_FIRMWARE},
        {"fw.tar.xz", compressed("xz", tar), Xz, {"unxz", "tar"}, ARCHIVED_FIRMWARE},
        {"fw.tar.zst", compressed("zstd", tar), Zstd, {"unzstd", "tar"}, ARCHIVED_FIRMWARE},
        {"fw.tar.lz4", compressed("lz4", tar), Lz4, {"unlz4", "tar"}, ARCHIVED_FIRMWARE},
        {"fw.tar.lzma", compressed("lzma", tar), Lzma, {"unlzma", "tar"}, ARCHIVED_FIRMWARE},
        {"fw.tar.Z", compressed("compress", tar), Compress, {"uncompress", "tar"}, ARCHIVED_FIRMWARE},
        {"fw.tar.lz", compressed("lzip", tar), Lzip, {"lzip", "tar"}, ARCHIVED_FIRMWARE},
    };
    // Records after other text: a terminal's output on the line of the first
    // record (after a CR and an erase-line sequence), a line that ends in
    // ':', a time, a stray NUL, ESC or Ctrl-Z. The command takes the records
    // out of it, for makebin and for objcopy.
    const std::string terminal = "Downloading fw...\r\x1B[K";
    const std::string chatter = "Sending file:\r\nStarted 12:30\r\n";
    const std::string high_crlf = joined(intel_hex_lines(data, 0x2000), "\r\n");
    std::vector<std::string> started_lines = intel_hex_lines(data, 0x2000);
    started_lines.insert(started_lines.end() - 1, hex_record(5, 0, bytes({0, 0, 0x20, 0})));
    const std::string high_srec = joined(s_record_lines(data, 2, 0x2000), "\n");
    const std::vector<Given> after_text = {
        {"terminal.ihx", terminal + high_crlf, IntelHex, makebin, at_2000, false},
        {"chatter.ihx", chatter + terminal + high_crlf, IntelHex, makebin, at_2000, false},
        {"nul.ihx", std::string(1, '\0') + hex, IntelHex, makebin, from_zero, false},
        {"esc.ihx", "\x1B" + hex, IntelHex, makebin, from_zero, false},
        {"ctrl-z.ihx", "\x1A" + hex, IntelHex, makebin, from_zero, false},
        {"nul-in-a-record.ihx", hex.substr(0, 5) + std::string(1, '\0') + hex.substr(5), IntelHex, makebin, from_zero,
         false},
        {"terminal.hex", chatter + terminal + joined(started_lines, "\n"), IntelHexSegments, objcopy, at_2000, false},
        {"terminal.s19", chatter + terminal + high_srec, SRecord, objcopy, at_2000, false},
        {"terminal sdcc.s19", "\x1B[1S" + terminal + sdcc_s19, SRecord, {"sed", "objcopy", "makebin"},
         sdcc_firmware, false, true},
    };
    cases.insert(cases.end(), after_text.begin(), after_text.end());
    // SDCC's own S-records, with three-byte addresses in S1 records, code at
    // 0100h and 2000h among them: to makebin's binary of the same records.
    // (That is the binary of SDCC's .ihx too, but where its linker puts a
    // byte in the S-records that it leaves out of the .ihx: a 00 at 000Ah
    // of tables-at-0100, where the .ihx has a gap.)
    for (const std::string& s19 : test_s19()) {
        const std::string records = harness::read_file(s19);
        cases.push_back({fs::path(s19).filename().string(), records, SRecord, {"sed", "objcopy", "makebin"},
                         makebin_of(intel_hex_of(records, true)), true, true});
    }
    // SDCC's .ihx of code at 2000h with a start address record.
    for (const std::string& firmware : test_firmware())
        if (firmware.ends_with("timers-at-2000.bin"))
            cases.push_back({"timers at 2000.hex",
                             with_start_record(harness::read_file(firmware.substr(0, firmware.size() - 3) + "ihx"),
                                               0x2000),
                             IntelHexSegments, objcopy, harness::read_file(firmware)});
    // One loader for every run: a refused run leaves the port as it found it.
    Sim sim(link_path(), {});
    int n = 0, pasted = 0;
    for (const Given& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content.empty() || c.firmware.empty())
            continue;  // what makes it, or makebin, is not installed
        const std::string where = dir + "/pasted" + std::to_string(n++);
        fs::create_directory(where);
        harness::write_file(where + "/" + c.name, c.content);
        if (!c.decoy.empty())
            harness::write_file(where + "/" + c.decoy, c.decoy_content);
        const RunResult r = tool_in_shell("cd " + harness::shell_word(where) + " && exec \"$@\"", {c.name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, harness::step1_refused(c.name));
        const std::string line = harness::object_file_line(c.name, c.kind, c.as_is, c.three_byte_s1);
        EXPECT_EQ(r.err, line);
        if (!installed(c.programs))
            continue;
        const std::string command = harness::advised_command(line);
        const std::string made = archive_output(c.name, c.kind);
        const auto before = contents(where);
        for (const Shell& shell : shells()) {
            SCOPED_TRACE(shell.name + ": " + command);
            const RunResult p = paste(shell, where, command);
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_TRUE(harness::read_file(where + "/" + made) == c.firmware) << made;
            // The made file, or the directory it is in, and nothing else.
            auto after = contents(where);
            const std::string top = made.substr(0, made.find('/'));
            for (auto it = after.begin(); it != after.end();)
                it = it->first == top || it->first.starts_with(top + "/") ? after.erase(it) : std::next(it);
            EXPECT_TRUE(after == before) << "a file changed beside the one it makes";
            fs::remove_all(where + "/" + top);
        }
        ++pasted;
    }
    sim.finish(0.2);
    EXPECT_EQ(sim.wire(), "");
    if (pasted == 0)
        GTEST_SKIP() << "no converter installed";
}


// A directory whose programs are those of the test's PATH that the commands
// run, but `missing`: a machine without it.
std::string programs_without(const std::string& missing)
{
    const std::string dir = harness::temp_dir();
    for (const char* program : {"mkdir", "rm", "tr", "sed", "grep", "makebin", "objcopy", "gzip", "gunzip", "bzip2",
                                "bunzip2", "xz", "unxz", "unlzma", "zstd", "unzstd", "lz4", "unlz4", "uncompress",
                                "lzip", "unzip", "7z", "tar"})
        if (const std::string path = program_path(program); !path.empty() && missing != program)
            fs::create_symlink(path, dir + "/" + program);
    return dir;
}

TEST_F(E2E, AdviceNeverReplacesAFileNorLeavesOneBehind)
{
    // Every form of command, pasted into each shell: where its output's
    // name is taken (by a file, or a directory that holds one), it stops
    // before it writes and fails, every file as it was; where it fails (the
    // image cut short, its program missing from the machine), it fails and
    // leaves the directory as it was, with nothing it made in it, and
    // never a firmware.bin to be programmed by mistake.
    const std::string data = pattern(300, 41);
    const std::string hex = joined(intel_hex_lines(data), "\n");
    const std::string srec = joined(s_record_lines(data), "\n");
    std::vector<std::string> segmented = intel_hex_lines(data);
    segmented.insert(segmented.begin(), hex_record(2, 0, std::string(2, '\0')));
    const std::string tar = tar_file("firmware.bin", ARCHIVED_FIRMWARE);
    struct Case {
        std::string name, content;
        harness::ObjectFile kind;
        std::string program;  // the one that it cannot do without
        size_t cut;           // the length of a copy cut short, or 0
        bool as_is = true;
        bool three_byte_s1 = false;
    };
    using enum harness::ObjectFile;
    const std::vector<Case> cases = {
        {"fw.ihx", hex, IntelHex, "makebin", 200},
        {"-bom.ihx", "\xEF\xBB\xBF" + hex, IntelHex, "makebin", 300, false},
        // Cut at a line's end: objcopy takes records without an end record.
        {"fw.s19", srec, SRecord, "objcopy", 21 + 43 * 5},
        {"fw utf-16.s19", utf16(srec), SRecord, "objcopy", 2 + 2 * (21 + 43 * 5), false},
        {"terminal.s19", "Receiving...\r\x1B[K" + srec, SRecord, "objcopy", 16 + 21 + 43 * 5, false},
        {"sdcc.s19", joined(sdcc_s19_lines(data), "\n"), SRecord, "sed", 100, true, true},
        {"seg.hex", joined(segmented, "\n"), IntelHexSegments, "objcopy", 16 + 44 * 3},
        {"fw.elf", elf_at(0x2000, data), Elf, "objcopy", 100},
        {"fw.gz", GZIP_FILE, Gzip, "gunzip", 20},
        {"fw.bz2", BZIP2_FILE, Bzip2, "bunzip2", 40},
        {"fw.xz", XZ_FILE, Xz, "unxz", 40},
        {"fw.zst", ZSTD_FILE, Zstd, "unzstd", 12},
        {"fw.lz4", LZ4_FILE, Lz4, "unlz4", 20},
        // compress's format has no check and no length: a copy cut short
        // unpacks to less without a word, by any program.
        {"fw.Z", compressed("compress", pattern(2000, 42)), Compress, "uncompress", 0},
        {"fw.lz", compressed("lzip", pattern(2000, 42)), Lzip, "lzip", 100},
        {"fw.lzma", LZMA_FILE, Lzma, "unlzma", 25},
        // Cut inside its member, and after it, where tar reads to the end
        // and finds it whole.
        {"fw.tar", tar, Tar, "tar", 520},
        {"fw.tar.gz", compressed("gzip", tar_file("firmware.bin", pattern(3000, 43))), Gzip, "gunzip", 300},
        {"fw.tar.xz", compressed("xz", tar_file("firmware.bin", pattern(3000, 43))), Xz, "tar", 300},
        {"fw.zip", ZIP_FILE, Zip, "unzip", 60},
        {"fw[1].zip", ZIP_FILE, Zip, "unzip", 60},
        {"fw.7z", seven_zip("firmware.bin", pattern(3000, 44)), SevenZip, "7z", 200},
    };
    const std::string older = "an older firmware";
    Sim sim(link_path(), {});
    int n = 0, pasted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content.empty() || !on_path(c.program))
            continue;
        // The command for the whole image and for the copy cut short.
        std::string command[2];
        for (int cut = 0; cut < (c.cut ? 2 : 1); ++cut) {
            const std::string where = dir + "/told" + std::to_string(n++);
            fs::create_directory(where);
            harness::write_file(where + "/" + c.name, cut ? c.content.substr(0, c.cut) : c.content);
            const RunResult r = tool_in_shell("cd " + harness::shell_word(where) + " && exec \"$@\"", {c.name});
            EXPECT_EQ(r.status, 1);
            command[cut] = harness::advised_command(r.err);
        }
        if (c.cut) {
            EXPECT_EQ(command[1], command[0]);
        }
        EXPECT_EQ(command[0],
                  harness::advised_command(harness::object_file_line(c.name, c.kind, c.as_is, c.three_byte_s1)));
        const std::string out = harness::advised_output(c.name, c.kind);
        const bool directory = !out.ends_with(".bin");
        for (const Shell& shell : shells()) {
            SCOPED_TRACE(shell.name + ": " + command[0]);
            // What is there before: the output's name taken by a file, and
            // by a directory that holds the flat binary; the image cut
            // short; the program missing.
            const char* const situations[] = {"a file of its name", "a directory of its name", "cut short",
                                              "its program missing"};
            for (int there = 0; there < 4; ++there) {
                SCOPED_TRACE(situations[there]);
                if (there == 2 && !c.cut)
                    continue;
                const std::string where = dir + "/kept" + std::to_string(n++);
                fs::create_directory(where);
                harness::write_file(where + "/" + c.name, there == 2 ? c.content.substr(0, c.cut) : c.content);
                if (there == 0) {
                    harness::write_file(where + "/" + out, older);
                } else if (there == 1) {
                    fs::create_directory(where + "/" + out);
                    harness::write_file(where + "/" + out + "/firmware.bin", older);
                }
                const auto before = contents(where);
                const RunResult p =
                    paste(shell, where, command[0], there == 3 ? programs_without(c.program) : std::string());
                EXPECT_NE(p.status, 0) << p.err;
                EXPECT_TRUE(contents(where) == before) << p.err;
                // A directory of an archive's name is refused by mkdir
                // itself; a file's name, by the noclobber redirection.
                if (there < 2 && (directory || there == 0)) {
                    EXPECT_TRUE(p.err.find("exists") != std::string::npos ||
                                p.err.find("overwrite") != std::string::npos)
                        << p.err;
                }
            }
        }
        ++pasted;
    }
    sim.finish(0.2);
    EXPECT_EQ(sim.wire(), "");
    if (pasted == 0)
        GTEST_SKIP() << "no converter installed";
}

TEST_F(E2E, NamesWithControlCharactersGetNoCommand)
{
    // A CR, an ESC or another control character in the name would act on
    // the terminal: what it shows would not be the command that runs. Such
    // a name is told to be renamed, with no command; a kind without one is
    // told as before.
    using enum harness::ObjectFile;
    struct Case {
        std::string name, content;
        harness::ObjectFile kind;
    };
    const std::string hex = joined(intel_hex_lines(pattern(100, 45)), "\n");
    const Case cases[] = {
        {"fw\r.ihx", hex, IntelHex},
        {"\x1B[2Jfw.gz", GZIP_FILE, Gzip},
        {"fw\x7F.zip", ZIP_FILE, Zip},
        {"fw\tv2.tar", tar_file("firmware.bin", ARCHIVED_FIRMWARE), Tar},
        {"fw\n.rar", "Rar!" + bytes({0x1A, 0x07, 0x00}) + pattern(40, 33), Rar},
    };
    Sim sim(link_path(), {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = image_file(c.content, c.name);
        const RunResult r = tool({path});
        EXPECT_EQ(r.status, 1);
        const std::string line = harness::object_file_line(path, c.kind);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(harness::advised_command(line), "");
    }
    sim.finish(0.2);
    EXPECT_EQ(sim.wire(), "");
}

}  // namespace
