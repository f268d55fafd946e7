// The real executable given the files that toolchains write and that users
// pass for them: Intel HEX and S-records programmed as the image they hold,
// against the bytes that SDCC's makebin or objcopy make of the same records;
// damaged ones, object, text and archive files refused at step (1) with the
// way on, its command pasted into a shell; and the binaries that only look
// like such files, programmed as they stand.
#include "e2e.h"
#include "hand_written.h"

#include <map>
#include <sstream>
#include <tuple>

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
// `base` on, and the matching termination record (S9, S8 or S7); with
// `count`, a count record (S5) before it, and no termination record at
// all when `end` is false, as srec_cat writes a file with no start address.
std::vector<std::string> s_record_lines(const std::string& data, int address_len = 2, unsigned base = 0,
                                        bool count = false, bool end = true)
{
    std::vector<std::string> lines{s_record(0, 2, 0, "hello")};
    for (size_t at = 0; at < data.size(); at += 16)
        lines.push_back(
            s_record(address_len - 1, address_len, base + static_cast<unsigned>(at), data.substr(at, 16)));
    if (count)
        lines.push_back(s_record(5, 2, static_cast<unsigned>(lines.size() - 1), ""));
    if (end)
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
// worth of bytes, its machine (e_machine, at 18) in its byte order.
std::string elf_file(int elf_class, int data, int version = 1, int padding = 0, unsigned machine = 62)
{
    std::string f = bytes({0x7F, 'E', 'L', 'F', elf_class, data, version, 0, 0, padding, 0, 0, 0, 0, 0, 0});
    f += pattern(100, 7);
    f[16] = 2;
    f[17] = 0;
    f[data == 2 ? 19 : 18] = static_cast<char>(machine & 0xFF);
    f[data == 2 ? 18 : 19] = static_cast<char>(machine >> 8);
    return f;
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

// The flat binary that SDCC's makebin makes of an Intel HEX text (from 0
// to its highest address, FF where no record writes), or "" where makebin
// is not installed.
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
const std::vector<std::string> BUSYBOX_UNPACKERS = {"gunzip", "bunzip2", "unxz", "unlzma", "uncompress"};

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


// The image that objcopy reads in a text of records (`format` ihex or
// srec), laid out by makebin from address 0: objcopy writes the records as
// Intel HEX of types 00 and 04 alone, which makebin takes. "" where either
// is missing.
std::string objcopy_image(const std::string& text, const std::string& format)
{
    if (!on_path("objcopy") || !on_path("makebin"))
        return "";
    const std::string in = harness::temp_dir();
    harness::write_file(in + "/fw.in", text);
    return harness::run({"/bin/sh", "-c", "cd " + harness::shell_word(in) + " && objcopy -I " + format +
                                              " -O ihex --set-start 0 fw.in fw.ihx && makebin -p -s 65536 fw.ihx"})
        .out;
}

// The output of a command run in a fresh directory on one file, `name`,
// that holds `content`, or "" where the command fails.
std::string made_by(const std::string& command, const std::string& name, const std::string& content,
                    const std::string& made)
{
    const std::string in = harness::temp_dir();
    harness::write_file(in + "/" + name, content);
    if (harness::run({"/bin/sh", "-c", "cd " + harness::shell_word(in) + " && " + command}).status != 0)
        return "";
    return harness::read_file(in + "/" + made);
}

// The lowest address that the data records of an Intel HEX text write.
unsigned lowest_address(const std::string& hex)
{
    unsigned low = 0xFFFF, base = 0;
    std::istringstream in(hex);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 11 || line[0] != ':')
            continue;
        const unsigned count = static_cast<unsigned>(std::stoi(line.substr(1, 2), nullptr, 16));
        const unsigned type = static_cast<unsigned>(std::stoi(line.substr(7, 2), nullptr, 16));
        if (type == 4)
            base = static_cast<unsigned>(std::stoi(line.substr(9, 4), nullptr, 16)) << 16;
        if (type == 0 && count > 0)
            low = std::min(low, base + static_cast<unsigned>(std::stoi(line.substr(3, 4), nullptr, 16)));
    }
    return low;
}

// A file given to the tool, and the image it must program: the bytes that
// makebin or objcopy make of the same records.
struct Held {
    const char* what;
    std::string content;
    std::string image;  // "" where the program that makes it is missing
    bool intel = true;
    unsigned low = 0;   // the lowest address written
    std::string path = "";
    int high = -1;      // the highest address written, where the image ends before it
};

TEST_F(E2E, RecordsAreProgrammedAsTheImageTheyHold)
{
    // What a toolchain, an editor or a transfer leaves of a firmware's
    // records goes out as the image they hold: from address 0 to the
    // highest address written, FF where no record writes, code placed higher
    // up at its own address. The bytes are makebin's (or, for what makebin
    // does not read, objcopy's) of the same records, written plainly; step
    // (1) shows the image's size, one line says what was read, and the run
    // ends as any programmed run does.
    const std::string data = pattern(300, 3);
    const std::vector<std::string> hex = intel_hex_lines(data);  // 20 lines of 16 bytes, then the end
    const std::string plain = joined(hex, "\n");
    const std::string from_zero = makebin_of(plain);
    std::string lower = plain;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto with = [](std::vector<std::string> lines, size_t at, const std::string& line) {
        lines.insert(lines.begin() + static_cast<long>(at), line);
        return lines;
    };
    std::vector<std::string> reversed = hex, shuffled = hex;
    std::reverse(reversed.begin(), reversed.end() - 1);
    for (size_t i = 0; i + 1 < shuffled.size(); ++i)
        std::swap(shuffled[i], shuffled[(i * 7 + 3) % (shuffled.size() - 1)]);
    std::vector<std::string> twice = hex;
    twice.insert(twice.end() - 1, hex.begin() + 2, hex.begin() + 5);
    std::vector<std::string> spaced;
    for (const std::string& line : hex)
        spaced.push_back(" \t" + line + " \t");
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<std::string> high = intel_hex_lines(data, 0x2000);
    const std::string at_2000 = makebin_of(joined(high, "\n"));
    // A jump at 0 and the code at 0100h, as SDCC lays out --code-loc 0x100.
    const std::vector<std::string> jump_and_code =
        with(intel_hex_lines(data, 0x0100), 0, hex_record(0, 0, bytes({0x02, 0x01, 0x00})));
    // Base records: 04 of 0 (the upper 16 bits), 02 of a segment of 100h
    // (1000h on), start addresses (03, 05) that the 8051 does not need.
    const std::vector<std::string> linear = with(hex, 0, hex_record(4, 0, bytes({0, 0})));
    const std::vector<std::string> segment = with(hex, 0, hex_record(2, 0, bytes({0x01, 0x00})));
    const std::vector<std::string> started =
        with(with(hex, 0, hex_record(3, 0, bytes({0, 0, 0, 0}))), hex.size(), hex_record(5, 0, bytes({0, 0, 0, 0})));
    // A 64 KiB image in records of 8 bytes with CR LF: about 240 KB of
    // text. And one whose last byte, at FFFFh, is FF: left off, as the last
    // block's fill puts the same FF there.
    const std::string large = pattern(65535, 8);
    std::vector<std::string> large_lines;
    for (size_t at = 0; at < large.size(); at += 8)
        large_lines.push_back(hex_record(0, static_cast<unsigned>(at), large.substr(at, 8)));
    large_lines.push_back(hex_record(1, 0, ""));
    std::string full = pattern(65536, 9);
    full.back() = '\xFF';
    const std::string full_hex = joined(intel_hex_lines(full), "\n");
    const std::string full_image = makebin_of(full_hex);
    const std::vector<std::string> srec = s_record_lines(data);
    const std::string srec_2000 = joined(s_record_lines(data, 3, 0x2000), "\n");
    std::vector<std::string> srec_reversed = srec;
    std::reverse(srec_reversed.begin() + 1, srec_reversed.end() - 1);
    const std::string counted = joined(s_record_lines(data, 2, 0, true), "\n");
    const std::string counted_only = joined(s_record_lines(data, 2, 0, true, false), "\n");
    const std::string eof = "\x1A", zeros(100, '\0');
    std::vector<Held> cases = {
        {"Intel HEX, LF", plain, from_zero},
        {"Intel HEX, CR LF", joined(hex, "\r\n"), from_zero},
        {"Intel HEX, CR", joined(hex, "\r"), from_zero},
        {"Intel HEX, CR CR LF", joined(hex, "\r\r\n"), from_zero},
        {"Intel HEX, lower-case digits", lower, from_zero},
        {"Intel HEX, no line end after the end record", joined(hex, "\n", false), from_zero},
        {"Intel HEX, a UTF-8 byte-order mark", bom + plain, from_zero},
        {"Intel HEX, blank lines first and between", "\n \t\r\n" + joined(with(hex, 4, " "), "\r\n"), from_zero},
        {"Intel HEX, blanks before and after each record", joined(spaced, "\n"), from_zero},
        {"Intel HEX, Ctrl-Z to whole 128-byte blocks", xmodem(joined(hex, "\r\n")), from_zero},
        {"Intel HEX, zero bytes after the end record", plain + zeros, from_zero},
        {"Intel HEX, Ctrl-Z on the end record's line", joined(hex, "\n", false) + eof + eof, from_zero},
        // Ctrl-Z and zero bytes are blanks to a record's line, on a line of
        // their own too: what a terminal or a transfer leaves.
        {"Intel HEX, a Ctrl-Z line among the records", joined(with(hex, 4, eof), "\n"), from_zero},
        {"Intel HEX, Ctrl-Z after a record", joined(with(std::vector<std::string>(hex.begin(), hex.end()), 5, hex.at(4) + eof + eof), "\n"), from_zero},
        {"Intel HEX after a NUL", std::string(1, '\0') + plain, from_zero},
        {"Intel HEX, a comment after the end record", plain + "; f\xFCr P1\n", from_zero},
        {"Intel HEX, binary after the end record", plain + pattern(200, 22), from_zero},
        {"Intel HEX, records backwards", joined(reversed, "\n"), from_zero},
        {"Intel HEX, records out of order", joined(shuffled, "\n"), from_zero},
        {"Intel HEX, three records twice", joined(twice, "\n"), from_zero},
        {"Intel HEX, an empty data record", joined(with(hex, 3, hex_record(0, 0x40, "")), "\n"), from_zero},
        {"Intel HEX, UTF-16 with its mark", utf16(joined(hex, "\r\n")), from_zero},
        {"Intel HEX, UTF-16 big-endian without a mark, Ctrl-Z", xmodem(utf16(plain, true, false)), from_zero},
        {"Intel HEX at 2000h", joined(high, "\n"), at_2000, true, 0x2000},
        {"Intel HEX, a jump at 0 and code at 0100h", joined(jump_and_code, "\n"), makebin_of(joined(jump_and_code, "\n"))},
        {"Intel HEX, an extended linear address (04)", joined(linear, "\n"), makebin_of(joined(linear, "\n"))},
        {"Intel HEX, an extended segment address (02)", joined(segment, "\n"), objcopy_image(joined(segment, "\n"), "ihex"),
         true, 0x1000},
        {"Intel HEX, start addresses (03, 05)", joined(started, "\r\n"), objcopy_image(joined(started, "\n"), "ihex")},
        {"Intel HEX, 65,535 bytes in records of 8, CR LF", joined(large_lines, "\r\n"), makebin_of(joined(large_lines, "\n"))},
        {"Intel HEX, 65,536 bytes, FF at FFFFh", full_hex, full_image.substr(0, 65535), true, 0, "", 0xFFFF},
        {"S-records, S1 and S9", joined(srec, "\n"), objcopy_image(joined(srec, "\n"), "srec"), false},
        {"S-records, S2 and S8 at 2000h", srec_2000, objcopy_image(srec_2000, "srec"), false, 0x2000},
        {"S-records, S3 and S7, CR LF", joined(s_record_lines(data, 4), "\r\n"),
         objcopy_image(joined(s_record_lines(data, 4), "\n"), "srec"), false},
        {"S-records, backwards", joined(srec_reversed, "\n"), objcopy_image(joined(srec, "\n"), "srec"), false},
        {"S-records, a count record before S9", counted, objcopy_image(counted, "srec"), false},
        {"S-records ended by a count record", counted_only + "\n", objcopy_image(counted_only, "srec"), false},
        {"S-records ended by a count record, Ctrl-Z", xmodem(counted_only + "\r\n"), objcopy_image(counted_only, "srec"),
         false},
        {"S-records, UTF-16", utf16(joined(srec, "\n")), objcopy_image(joined(srec, "\n"), "srec"), false},
    };
    // What the tools write of a binary: objcopy's Intel HEX and S-records,
    // and srec_cat's (which end S-records with a count record).
    const std::string binary = pattern(1000, 30);
    for (const auto& [what, command, intel] : {std::tuple{"objcopy's Intel HEX of a binary", "objcopy -I binary -O ihex fw.bin fw.out", true},
                                               {"objcopy's S-records of a binary", "objcopy -I binary -O srec fw.bin fw.out", false},
                                               {"srec_cat's Intel HEX", "srec_cat fw.bin -binary -o fw.out -intel", true},
                                               {"srec_cat's S-records", "srec_cat fw.bin -binary -o fw.out -motorola", false}}) {
        const std::string made = made_by(command, "fw.bin", binary, "fw.out");
        if (!made.empty())
            cases.push_back({what, made, binary, intel});
    }
#ifdef ISP51_HELLO_IHX
    cases.push_back({"SDCC's .ihx of the example", "", harness::read_file(ISP51_E2E_HELLO_BIN), true, 0, ISP51_HELLO_IHX});
#endif
    // SDCC's .ihx of every kind of firmware, 58 KB among them, beside the
    // binary that makebin made of it.
    for (const std::string& firmware : test_firmware()) {
        const std::string ihx = firmware.substr(0, firmware.size() - 3) + "ihx";
        cases.push_back({"SDCC's .ihx", "", harness::read_file(firmware), true, lowest_address(harness::read_file(ihx)),
                         ihx});
    }
    int n = 0;
    for (const Held& c : cases) {
        SCOPED_TRACE(c.what + (c.path.empty() ? "" : ": " + c.path));
        if (c.image.empty())
            continue;  // the program that makes it is not installed
        const std::string path = c.path.empty() ? image_file(c.content, "held" + std::to_string(n++)) : c.path;
        const int size = static_cast<int>(c.image.size());
        const Session s = session({path}, {});
        EXPECT_EQ(s.tool.status, 0) << s.tool.err;
        EXPECT_EQ(s.tool.out, step1(path, size) + step2 + "[ OK ]\n");
        EXPECT_EQ(s.tool.err, harness::records_read_line(path, c.intel, c.low,
                                                             static_cast<unsigned>(c.high < 0 ? size - 1 : c.high)) +
                                  programmed_stderr(size));
        EXPECT_TRUE(s.wire == full_wire(c.image)) << "wire differs";
        EXPECT_TRUE(s.image == c.image) << "received image differs";
    }
}

TEST_F(E2E, DamagedRecordsAreRefusedAtStepOne)
{
    // A file of records that does not hold a whole image is refused at its
    // first line that shows it, before anything is sent: no image is built
    // from a damaged copy. Nor from SDCC's S-records, nor from records
    // after a terminal's output.
    using harness::Damage;
    const std::string data = pattern(300, 3);
    const std::vector<std::string> hex = intel_hex_lines(data);
    const std::string plain = joined(hex, "\n");  // lines of 44 bytes, the last 12
    auto replaced = [&](size_t at, const std::string& line) {
        std::vector<std::string> lines = hex;
        lines[at] = line;
        return joined(lines, "\n");
    };
    auto inserted = [&](size_t at, const std::string& line) {
        std::vector<std::string> lines = hex;
        lines.insert(lines.begin() + static_cast<long>(at), line);
        return joined(lines, "\n");
    };
    const std::vector<std::string> srec = s_record_lines(data);
    auto srec_replaced = [&](size_t at, const std::string& line) {
        std::vector<std::string> lines = srec;
        lines[at] = line;
        return joined(lines, "\n");
    };
    const std::string big = joined(intel_hex_lines(pattern(30000, 8)), "\n");
    std::string full = pattern(65536, 9);
    full.back() = '\x22';
    std::vector<std::string> miscounted = s_record_lines(data, 2, 0, true);
    miscounted.erase(miscounted.begin() + 4);
    struct Refused {
        const char* what;
        std::string content;
        std::string lines;  // with PATH for the path
        std::string path = "";
    };
    const std::string P = "PATH";
    auto at = [&](Damage d, int line, unsigned a = 0, unsigned b = 0, bool intel = true) {
        return harness::damage_lines(P, d, intel, line, a, b);
    };
    std::vector<Refused> cases = {
        {"a bad checksum", replaced(5, hex_record(0, 5 * 16, data.substr(5 * 16, 16), 1)), at(Damage::Checksum, 6)},
        // The extra 00 leaves the sum as it was.
        {"a count that does not match its line", replaced(2, hex_record(0, 2 * 16, data.substr(2 * 16, 16)) + "00"),
         at(Damage::Count, 3)},
        {"a line that is no record", inserted(7, "; written by hand"), at(Damage::NotARecord, 8)},
        {"an odd number of digits", replaced(3, hex.at(3) + "0"), at(Damage::NotARecord, 4)},
        {"a blank inside a record", replaced(2, hex.at(2).substr(0, 9) + " " + hex.at(2).substr(9)),
         at(Damage::NotARecord, 3)},
        {"a byte above 7F in a record", plain.substr(0, 100) + "\x80" + plain.substr(101), at(Damage::NotARecord, 3)},
        {"a control byte in a record", plain.substr(0, 100) + "\x01" + plain.substr(101), at(Damage::NotARecord, 3)},
        {"a record of type 06", inserted(3, hex_record(6, 0, "ab")), at(Damage::Type, 4)},
        {"an 02 record of one byte", inserted(0, hex_record(2, 0, "\x01")), at(Damage::Count, 1)},
        {"a bad checksum after a mark and blank lines",
         "\xEF\xBB\xBF\r\n\r\n" + replaced(0, hex_record(0, 0, data.substr(0, 16), 1)), at(Damage::Checksum, 3)},
        {"CR line ends, an empty line, then a bad record",
         ":0300000002003AC1\r\r:03000300020040B6X\r:00000001FF\r", at(Damage::NotARecord, 3)},
        {"CR CR LF line ends, then a bad record",
         ":0300000002003AC1\r\r\n:03000300020040B6X\r\r\n:00000001FF\r\r\n", at(Damage::NotARecord, 2)},
        {"UTF-16, a bad checksum", utf16(replaced(5, hex_record(0, 5 * 16, data.substr(5 * 16, 16), 1))),
         at(Damage::Checksum, 6)},
        // 22 lines of 44 bytes, then part of the 23rd.
        {"cut off in a line", big.substr(0, 1000), at(Damage::NotARecord, 23)},
        {"cut off at a line end", plain.substr(0, 44 * 5), at(Damage::NoEnd, 0)},
        {"cut off at a line end, Ctrl-Z", xmodem(plain.substr(0, 44 * 5)), at(Damage::NoEnd, 0)},
        {"no end record", joined(std::vector<std::string>(hex.begin(), hex.end() - 1), "\n"), at(Damage::NoEnd, 0)},
        {"data at 10000h", inserted(3, hex_record(4, 0, bytes({0, 1}))), at(Damage::High, 5, 0x10030)},
        {"a record across FFFFh", inserted(3, hex_record(0, 0xFFF8, data.substr(0, 16))), at(Damage::High, 4, 0x10000)},
        {"data at 10000h from a segment", inserted(0, hex_record(2, 0, bytes({0x10, 0x00}))),
         at(Damage::High, 2, 0x10000)},
        {"two records with other bytes at one address", inserted(5, hex_record(0, 0x32, "xy")),
         at(Damage::Conflict, 6, 0x0032)},
        {"an end record alone", ":00000001FF\n", at(Damage::NoData, 0)},
        {"65,536 bytes, no FF at FFFFh", joined(intel_hex_lines(full), "\n"), at(Damage::TooLarge, 0)},
        {"S-records, a bad checksum", srec_replaced(4, s_record(1, 2, 0x30, data.substr(0x30, 16), 1)),
         at(Damage::Checksum, 5, 0, 0, false)},
        {"S-records, an S4 record", srec_replaced(2, s_record(4, 2, 0x10, data.substr(0x10, 16))),
         at(Damage::Type, 3, 0, 0, false)},
        // Count 2, one address byte and the checksum: the S1 address has two.
        {"S-records, a count too small for the address", srec_replaced(2, "S10210ED"), at(Damage::Count, 3, 0, 0, false)},
        {"S-records, an Intel HEX line among them", srec_replaced(3, hex.at(2)), at(Damage::NotARecord, 4, 0, 0, false)},
        {"S-records, a count record with a line lost", joined(miscounted, "\n"),
         at(Damage::Counted, static_cast<int>(miscounted.size()) - 1, 19, 18, false)},
        {"S-records, no termination record", joined(std::vector<std::string>(srec.begin(), srec.end() - 1), "\n"),
         at(Damage::NoEnd, 0, 0, 0, false)},
        {"SDCC's S-records", joined(sdcc_s19_lines(pattern(200, 40)), "\r\n"), at(Damage::Sdcc, 0, 0, 0, false)},
        // Records after other lines: a terminal's output, notes, a stray
        // byte; and text with two records in a row among its lines.
        {"after a terminal's output", "Downloading...\r\x1B[K" + joined(hex, "\r\n"), at(Damage::AfterText, 1, 3)},
        {"after two lines of notes", "; firmware 1.2\n; built today\n" + plain, at(Damage::AfterText, 1, 3)},
        {"after a line that starts like no record", ": this is no record\n" + plain, at(Damage::AfterText, 1, 2)},
        {"after blank lines and a log line", "\n\nSending...\n" + plain, at(Damage::AfterText, 3, 4)},
        {"S-records after a terminal's output", "Receiving...\r" + joined(srec, "\r\n"),
         at(Damage::AfterText, 1, 2, 0, false)},
        {"text with two records in a row", std::string(C_SOURCE) + hex.at(0) + "\n\n" + hex.back() + "\n",
         at(Damage::AfterText, 1, 9)},
    };
    // SDCC's own S-records of its test firmware, code at 0100h and 2000h
    // among them.
    for (const std::string& s19 : test_s19())
        cases.push_back({"SDCC's S-records", "", harness::damage_lines(s19, Damage::Sdcc, false), s19});
    // One loader for them all: a refused run leaves the port as it found it
    // (the simulator keeps its own end open between runs), and any byte of
    // any run would show in what it received.
    Sim sim(link_path(), {});
    int n = 0;
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what + (c.path.empty() ? "" : ": " + c.path));
        const std::string path = c.path.empty() ? image_file(c.content, "damaged" + std::to_string(n++)) : c.path;
        std::string lines = c.lines;
        for (size_t at = 0; (at = lines.find(P, at)) != std::string::npos; at += path.size())
            lines.replace(at, P.size(), path);
        const RunResult r = tool({path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, harness::step1_refused(path));
        EXPECT_EQ(r.err, lines);
        EXPECT_LT(r.seconds, 3.0);
    }
    sim.finish(0.2);
    EXPECT_EQ(sim.wire(), "");
}

TEST_F(E2E, ObjectFilesAreRefusedAtStepOne)
{
    // The loader would burn a text or an object file as code: the run stops
    // at step (1), says what the file is and what to give isp51 instead,
    // and the port sees nothing at all.
    using enum harness::ObjectFile;
    struct Case {
        const char* what;
        std::string content;  // empty: the file at `name` as it stands
        harness::ObjectFile kind;
        std::string name;
    };
    std::string big_text;
    while (big_text.size() < 70000)
        big_text += C_SOURCE;
    const std::string eof = "\x1A", zeros(100, '\0'), bom = "\xEF\xBB\xBF";
    std::vector<Case> cases = {
        {"ELF, 32-bit little-endian, for x86", elf_file(1, 1, 1, 0, 3), ElfOther, "fw.elf"},
        {"ELF, 64-bit big-endian, for x86-64", elf_file(2, 2), ElfOther, "fw.elf"},
        {"ELF for no machine", elf_file(1, 2, 1, 0, 0), ElfForNone, "fw.elf"},
        {"ELF for the 8051", elf_file(1, 1, 1, 0, 165), ElfForNone, "fw.elf"},
        {"ELF for the 8051, big-endian", elf_file(1, 2, 1, 0, 165), ElfForNone, "fw.elf"},
        {"ELF over 64 KiB", elf_file(1, 2) + pattern(70000, 9), ElfOther, "big.elf"},
        {"a shared object of the host", "", ElfOther, ISP51_FSTAT_FAILS},
        // Told by the chain of their records, each with its checksum.
        {"OMF-51", omf_file(pattern(300, 3)), Omf, "hello.omf"},
        {"OMF-51 under another name", omf_file(pattern(300, 3)), Omf, "hello.obj"},
        {"OMF-51, Ctrl-Z to whole blocks", xmodem(omf_file(pattern(300, 3))), Omf, "x.omf"},
        {"OMF-51, zero bytes to whole blocks", xmodem(omf_file(pattern(300, 3)), '\0'), Omf, "x.omf"},
        {"OMF-51 over 64 KiB, read whole", omf_file(pattern(70000, 38)), Omf, "x.omf"},
        {"OMF-51 over 128 KiB, its head", omf_file(pattern(140000, 39)), Omf, "x.omf"},
        {"an ar library", ar_library("blink.rel", "XL2\nH 1 areas 2 global symbols\n"), Library, "blink.lib"},
        {"an ar library of a binary member", ar_library("blink.o", pattern(301, 40)), Library, "libblink.a"},
        {"a C source file", C_SOURCE, Text, "main.c"},
        {"a linker map", LINKER_MAP, Text, "hello.map"},
        {"16 bytes of text with a line break", "P1 = 0x55;\nhalt\n", Text, "t.txt"},
        {"text with CR line breaks alone", "first line\rsecond line\r", Text, "t.txt"},
        {"text with one record among its lines", std::string(C_SOURCE) + ":00000001FF\n", Text, "t.txt"},
        {"text after a byte-order mark, with a Ctrl-Z", bom + C_SOURCE + eof, Text, "t.txt"},
        {"text, zero bytes", C_SOURCE + zeros, Text, "t.txt"},
        {"text over 64 KiB", big_text, Text, "big.c"},
        // Bytes above 7F are text, whatever the code page.
        {"a C source file with a comment in UTF-8", C_SOURCE_UTF8, Text, "main.c"},
        {"a C source file with a comment in Latin-1", C_SOURCE_LATIN1, Text, "main.c"},
        {"a C source file with a comment in GB2312", C_SOURCE_GB2312, Text, "main.c"},
        {"a C source file with a comment in CP1251", C_SOURCE_CP1251, Text, "main.c"},
        {"a note in GBK", NOTE_GBK, Text, "note.txt"},
        {"a note in Big5", NOTE_BIG5, Text, "note.txt"},
        {"a note in Shift-JIS", NOTE_SHIFT_JIS, Text, "note.txt"},
        {"a note in EUC-KR", NOTE_EUC_KR, Text, "note.txt"},
        {"a note in CP1252", NOTE_CP1252, Text, "note.txt"},
        {"a note in Latin-1 with no-break spaces", NOTE_LATIN1, Text, "note.txt"},
        {"a note in KOI8-R", NOTE_KOI8_R, Text, "note.txt"},
        {"a note in CP1250", NOTE_CP1250, Text, "note.txt"},
        {"a note in Latin-1, saved as UTF-16", utf16(NOTE_LATIN1), Text, "note.txt"},
        {"FF FE, then 8-bit text", "\xFF\xFE" + std::string(C_SOURCE), Text, "t.txt"},
        {"text, UTF-16 big-endian, Ctrl-Z", utf16(C_SOURCE, true) + eof, Text, "t.txt"},
        {"text, UTF-16 without a mark", utf16(C_SOURCE_LATIN1, false, false), Text, "t.txt"},
        {"text, UTF-16 big-endian without a mark, cut at an odd length",
         utf16(C_SOURCE, true, false).substr(0, 2 * 40 + 1), Text, "t.txt"},
        // Firmware handed over compressed or archived: the unpacker that is
        // safe as it stands, with the name its suffix gives, else named.
        {"gzip", GZIP_FILE, Gzip, "firmware.bin.gz"},
        {"gzip with a file name in it", bytes({0x1F, 0x8B, 0x08, 0x08}) + pattern(40, 12), Gzip, "fw.ihx.gz"},
        {"gzip without its suffix", GZIP_FILE, Gzip, "firmware.bin"},
        {"gzip of a tar archive", GZIP_FILE, Gzip, "fw.tar.gz"},
        {"gzip, the suffix in capitals", GZIP_FILE, Gzip, "FW.GZ"},
        {"bzip2", BZIP2_FILE, Bzip2, "fw.bz2"},
        {"xz", XZ_FILE, Xz, "fw.xz"},
        {"zstd", ZSTD_FILE, Zstd, "fw.zst"},
        {"lz4", LZ4_FILE, Lz4, "fw.lz4"},
        {"lz4, the legacy format", LZ4_LEGACY_FILE, Lz4, "fw.lz4"},
        {"lzma", LZMA_FILE, Lzma, "fw.lzma"},
        {"lzma with its size in the header", LZMA_SDK_HEADER + pattern(40, 24), Lzma, "fw.lzma"},
        {"compress", bytes({0x1F, 0x9D, 0x90}) + pattern(40, 30), Compress, "fw.Z"},
        {"compress, 12-bit codes", bytes({0x1F, 0x9D, 0x8C}) + pattern(40, 30), Compress, "fw.bin"},
        {"lzip", "LZIP" + bytes({0x01, 0x0C}) + pattern(40, 31), Lzip, "fw.lz"},
        {"zip", ZIP_FILE, Zip, "fw.zip"},
        {"an empty zip archive", "PK" + bytes({5, 6}) + std::string(18, '\0'), Zip, "fw.zip"},
        {"a split zip archive", "PK" + bytes({7, 8}) + ZIP_FILE, Zip, "fw.zip"},
        {"7z", "7z" + bytes({0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}) + pattern(40, 32), SevenZip, "fw.7z"},
        {"RAR 4", "Rar!" + bytes({0x1A, 0x07, 0x00}) + pattern(40, 33), Rar, "fw.rar"},
        {"RAR 5", "Rar!" + bytes({0x1A, 0x07, 0x01, 0x00}) + pattern(40, 33), Rar, "fw.rar"},
        {"tar", tar_file("firmware.bin", ARCHIVED_FIRMWARE), Tar, "fw.tar"},
        {"tar, POSIX", tar_file("firmware.bin", ARCHIVED_FIRMWARE, true), Tar, "fw.tar"},
        {"tar over 64 KiB", tar_file("firmware.bin", pattern(70000, 25)), Tar, "fw.tar"},
    };
#ifdef ISP51_HELLO_IHX
    // The files SDCC leaves next to the example's .ihx.
    const std::string ihx = ISP51_HELLO_IHX;
    for (const char* other : {"asm", "lst", "map", "rel", "sym"})
        cases.push_back({other, "", Text, ihx.substr(0, ihx.size() - 3) + other});
#endif
    // SDCC's OMF-51 file, and sdar's library.
    for (const std::string& object : test_objects())
        cases.push_back({"SDCC's object file", "", object.ends_with(".omf") ? Omf : Library, object});
    Sim sim(link_path(), {});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (c.content.empty() ? ": " + c.name : ""));
        std::string path = c.name;
        if (!c.content.empty()) {
            fs::create_directory(dir + "/o" + std::to_string(n));
            path = image_file(c.content, "o" + std::to_string(n++) + "/" + c.name);
        }
        const RunResult r = tool({path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, harness::step1_refused(path));
        EXPECT_EQ(r.err, harness::object_file_lines(path, c.kind));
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
    // A monitor that prints a file of records it dumps, and the end record
    // as a string of its own:
    //     MOV DPTR,#msg; CALL print; SJMP $
    //     msg: CR LF ":00000001FF" CR LF 0
    const std::string monitor = bytes({0x90, 0x00, 0x08, 0x12, 0x00, 0x40, 0x80, 0xFE}) + "\r\n:00000001FF\r\n" +
                                std::string(1, '\0') + pattern(40, 46);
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
        {"a monitor that prints the end record", monitor},
        {"a binary holding two records apart", pattern(200, 42) + "\n" + hex.substr(0, 44) + "\n" + pattern(20, 44) +
                                                   "\n" + hex.substr(44, 44) + "\n" + pattern(200, 43)},
        {"a binary holding records, each after a zero byte", pattern(200, 42) + std::string(1, '\0') + hex.substr(0, 44) +
                                                             std::string(1, '\0') + hex.substr(44, 44) + pattern(50, 45)},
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
        for (unsigned char c : p) {
            shown += ' ';
            shown += hex2(c);
        }
        SCOPED_TRACE(shown);
        const Session s = session({path}, {"--version", "20030918"}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, step1(path, static_cast<int>(p.size())) + step2 + "[Failed]\n");
        EXPECT_EQ(s.tool.err, "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n" +
                                  harness::next_step(harness::Next::Version, link_path()));
        EXPECT_TRUE(s.wire == wire_to_version());
    }
}


// What the tool is given in a directory of its own, by the name alone, as a
// user in that directory would give it, and what its advice must make: a
// file that the tool then programs as `image`.
struct Given {
    std::string name, content;
    harness::ObjectFile kind;
    std::vector<std::string> programs;  // what the command runs, beyond the shell's own
    std::string made;                   // the name of what it makes
    std::string image;                  // what the made file programs
};

// Whether every program is installed.
bool installed(const std::vector<std::string>& programs)
{
    return std::all_of(programs.begin(), programs.end(), [](const std::string& p) { return on_path(p); });
}

TEST_F(E2E, AdviceWorksWhenPasted)
{
    // The command in the refusal, pasted as it stands into each shell a
    // user has (dash, bash, busybox's ash with busybox's unpacking programs,
    // as on a board), in the image's directory, makes a file that the tool
    // then programs as the firmware: a binary taken for text or for a
    // capture, made Intel HEX; an ELF file's code at its own address; a
    // compressed firmware, unpacked. It leaves every other file as it was,
    // whatever the image's name holds.
    using enum harness::ObjectFile;
    const std::string code = pattern(300, 21);
    const std::string text = C_SOURCE;
    const std::string capture = "Downloading...\r\n" + joined(intel_hex_lines(code), "\r\n");
    const std::string at_2000 = makebin_of(joined(intel_hex_lines(code, 0x2000), "\n"));
    std::string elf_8051 = elf_at(0x2000, code);
    if (elf_8051.size() > 20)
        elf_8051[18] = static_cast<char>(165);  // e_machine, little-endian
    const std::string hex = joined(intel_hex_lines(ARCHIVED_FIRMWARE), "\n");
    const std::vector<std::string> objcopy{"objcopy"};
    std::vector<Given> cases = {
        {"notes.txt", text, Text, objcopy, "notes.txt.hex", text},
        {"my notes.txt", text, Text, objcopy, "my notes.txt.hex", text},
        {"it's here.c", text, Text, objcopy, "it's here.c.hex", text},
        {"-main.c", text, Text, objcopy, "-main.c.hex", text},
        {"@main.c", text, Text, objcopy, "@main.c.hex", text},
        {"$HOME & co.lst", text, Text, objcopy, "$HOME & co.lst.hex", text},
        {"capture.log", capture, Text, objcopy, "capture.log.hex", capture},
        {"fw at 2000.elf", elf_at(0x2000, code), ElfForNone, objcopy, "fw at 2000.elf.hex", at_2000},
        {"8051.elf", elf_8051, ElfForNone, objcopy, "8051.elf.hex", at_2000},
        {"fw.bin.gz", GZIP_FILE, Gzip, {"gunzip"}, "fw.bin", ARCHIVED_FIRMWARE},
        {"-fw.ihx.gz", compressed("gzip", hex), Gzip, {"gunzip"}, "-fw.ihx", ARCHIVED_FIRMWARE},
        {"a;b|c.bz2", BZIP2_FILE, Bzip2, {"bunzip2"}, "a;b|c", ARCHIVED_FIRMWARE},
        {"`x` *.xz", XZ_FILE, Xz, {"unxz"}, "`x` *", ARCHIVED_FIRMWARE},
        {"fw.zst", ZSTD_FILE, Zstd, {"unzstd"}, "fw", ARCHIVED_FIRMWARE},
        {"fw.Z", compressed("compress", ARCHIVED_FIRMWARE), Compress, {"uncompress"}, "fw", ARCHIVED_FIRMWARE},
        {"fw.ihx.lz", compressed("lzip", hex), Lzip, {"lzip"}, "fw.ihx", ARCHIVED_FIRMWARE},
    };
    // One loader for the refusals: a refused run leaves the port as it found
    // it. Each made file is then programmed on a loader of its own.
    int n = 0, pasted = 0;
    for (const Given& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content.empty() || c.image.empty())
            continue;  // what makes it, or makebin, is not installed
        const std::string where = dir + "/pasted" + std::to_string(n++);
        fs::create_directory(where);
        harness::write_file(where + "/" + c.name, c.content);
        std::string line;
        {
            Sim sim(link_path(), {});
            const RunResult r = tool_in_shell("cd " + harness::shell_word(where) + " && exec \"$@\"", {c.name});
            sim.finish(0.2);
            EXPECT_EQ(sim.wire(), "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, harness::step1_refused(c.name));
            line = r.err;
        }
        if (!installed(c.programs))
            continue;
        const std::string command = harness::advised_command(line);
        ASSERT_NE(command, "") << line;
        const auto before = contents(where);
        std::string made;
        for (const Shell& shell : shells()) {
            SCOPED_TRACE(shell.name + ": " + command);
            const std::string copy = where + "-" + shell.name.substr(0, 2);
            fs::remove_all(copy);
            fs::copy(where, copy);
            const RunResult p = paste(shell, copy, command);
            EXPECT_EQ(p.status, 0) << p.err;
            // The made file, and the image beside it only where its
            // unpacker takes it off (all but unzstd).
            auto after = contents(copy);
            made = after[c.made];
            EXPECT_FALSE(made.empty()) << c.made;
            after.erase(c.made);
            auto expected = before;
            if (after.count(c.name) == 0)
                expected.erase(c.name);
            EXPECT_TRUE(after == expected) << "a file changed beside the one it makes";
            fs::remove_all(copy);
        }
        // What it made, given to the tool, programs as the firmware.
        const std::string path = image_file(made, "made" + std::to_string(n));
        const Session s = session({path}, {});
        EXPECT_EQ(s.tool.status, 0) << s.tool.err;
        EXPECT_TRUE(s.image == c.image) << "received image differs";
        ++pasted;
    }
    if (pasted == 0)
        GTEST_SKIP() << "no converter installed";
}

// A directory whose programs are those of the test's PATH that the commands
// run, but `missing`: a machine without it.
std::string programs_without(const std::string& missing)
{
    const std::string dir = harness::temp_dir();
    for (const char* program : {"rm", "false", "objcopy", "gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "zstd",
                                "unzstd", "uncompress", "lzip"})
        if (const std::string path = program_path(program); !path.empty() && missing != program)
            fs::create_symlink(path, dir + "/" + program);
    return dir;
}

TEST_F(E2E, AdviceNeverReplacesAFileNorLeavesOneBehind)
{
    // Every form of command, pasted into each shell: where its output's
    // name is taken (by a file, or a directory), it stops before it writes
    // and fails, every file as it was; where it fails (the image cut short,
    // its program missing from the machine), it fails and leaves the
    // directory as it was, with nothing it made in it, so that nothing half
    // made is programmed by mistake.
    using enum harness::ObjectFile;
    const std::string code = pattern(3000, 41);
    struct Case {
        std::string name, content;
        harness::ObjectFile kind;
        std::string program;  // the one that it cannot do without
        size_t cut;           // the length of a copy cut short, or 0
        std::string made;     // what it makes
    };
    const std::vector<Case> cases = {
        {"notes.txt", C_SOURCE, Text, "objcopy", 0, "notes.txt.hex"},
        {"fw.elf", elf_at(0x2000, code), ElfForNone, "objcopy", 100, "fw.elf.hex"},
        {"fw.gz", compressed("gzip", code), Gzip, "gunzip", 300, "fw"},
        {"fw.bz2", compressed("bzip2", code), Bzip2, "bunzip2", 300, "fw"},
        {"fw.xz", compressed("xz", code), Xz, "unxz", 300, "fw"},
        {"fw.zst", compressed("zstd", code), Zstd, "unzstd", 300, "fw"},
        {"fw.lz", compressed("lzip", code), Lzip, "lzip", 300, "fw"},
        // compress's format has no check and no length: a copy cut short
        // unpacks to less without a word, by any program.
        {"fw.Z", compressed("compress", code), Compress, "uncompress", 0, "fw"},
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
        EXPECT_EQ(command[0], harness::advised_command(harness::object_file_lines(c.name, c.kind)));
        for (const Shell& shell : shells()) {
            SCOPED_TRACE(shell.name + ": " + command[0]);
            // What is there before: the output's name taken by a file, and
            // by a directory; the image cut short; the program missing.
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
                    harness::write_file(where + "/" + c.made, older);
                } else if (there == 1) {
                    fs::create_directory(where + "/" + c.made);
                    harness::write_file(where + "/" + c.made + "/firmware.bin", older);
                }
                const auto before = contents(where);
                const RunResult p =
                    paste(shell, where, command[0], there == 3 ? programs_without(c.program) : std::string());
                EXPECT_NE(p.status, 0) << p.err;
                EXPECT_TRUE(contents(where) == before) << p.err;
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
    // a name gets no command: the conversion is named, with the advice to
    // rename the file.
    using enum harness::ObjectFile;
    struct Case {
        std::string name, content;
        harness::ObjectFile kind;
    };
    const Case cases[] = {
        {"fw\r.txt", C_SOURCE, Text},
        {"\x1B[2Jfw.gz", GZIP_FILE, Gzip},
        {"fw\x7F.elf", elf_file(1, 1, 1, 0, 0), ElfForNone},
        {"fw\n.zip", ZIP_FILE, Zip},
    };
    Sim sim(link_path(), {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = image_file(c.content, c.name);
        const RunResult r = tool({path});
        EXPECT_EQ(r.status, 1);
        const std::string lines = harness::object_file_lines(path, c.kind);
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(harness::advised_command(lines), "");
    }
    sim.finish(0.2);
    EXPECT_EQ(sim.wire(), "");
}

}  // namespace
