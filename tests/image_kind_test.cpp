// image_kind in process: what a file is judged to be, from its bytes alone.
// The end-to-end tests (e2e_images_test.cpp) run the real executable on a
// table of every kind; these run what is too much for that: a hundred
// thousand programs written by hand in assembly, notes and sources in every
// code page that text is written in, and where a file's records begin.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "hand_written.h"
#include "image_kind.h"
#include "image_records.h"
#include "isp.h"

namespace {

// image_kind of `content`, read from a file in memory as from an image.
ImageKind kind_of(const std::string& content, ImageShape* shape)
{
    const int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        ADD_FAILURE() << "memfd: " << std::strerror(errno);
        return ImageKind::Unreadable;
    }
    const int size = content.size() > ROM_SIZE ? ROM_SIZE + 1 : static_cast<int>(content.size());
    *shape = ImageShape{};
    const ImageKind kind = image_kind(fd, size, shape);
    close(fd);
    return kind;
}

std::string hex_dump(const std::string& bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        char x[4];
        std::snprintf(x, sizeof x, " %02X", c);
        s += x;
    }
    return s;
}

TEST(ImageKind, HandWrittenProgramsAreFlatBinaries)
{
    // 400 programs of every length from 8 to 256 bytes. Some of them hold
    // no control byte, their counts and offsets a 0A or 0D, their strings a
    // line; each is a flat binary, as is each of those padded to a 2 KiB
    // EPROM with FF. Padded to a ROM of 64 KiB, each is too large, and its
    // fill is found.
    int once_text = 0;
    for (size_t length = 8; length <= 256; ++length) {
        for (uint32_t seed = 0; seed < 400; ++seed) {
            const std::string p = hand_written::program(seed * 1000 + static_cast<uint32_t>(length), length);
            ASSERT_EQ(p.size(), length);
            ImageShape shape;
            if (kind_of(p, &shape) != ImageKind::Flat)
                ADD_FAILURE() << "refused:" << hex_dump(p);
            if (!hand_written::once_taken_for_text(p))
                continue;
            ++once_text;
            if (kind_of(p + std::string(2048 - length, '\xFF'), &shape) != ImageKind::Flat)
                ADD_FAILURE() << "refused, padded to 2 KiB:" << hex_dump(p);
            for (char fill : {'\xFF', '\0'}) {
                const bool fill_ends_it = p.back() == fill;
                if (kind_of(p + std::string(65536 - length, fill), &shape) != ImageKind::Flat ||
                    (!fill_ends_it && shape.firmware != static_cast<int>(length)))
                    ADD_FAILURE() << "refused or its fill not found, padded to 64 KiB:" << hex_dump(p);
            }
        }
    }
    // The programs that matter are among them.
    EXPECT_GT(once_text, 50);
}

// iconv's conversion of UTF-8 text to `code_page`; "" when it has no
// character for some of it.
std::string converted(const std::string& text, const char* code_page)
{
    const iconv_t cd = iconv_open(code_page, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "";
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* at = out.data();
    size_t out_left = out.size();
    const size_t done = iconv(cd, &in, &in_left, &at, &out_left);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1))
        return "";
    out.resize(out.size() - out_left);
    return out;
}

std::string with_line_ends(const std::string& text, const std::string& eol)
{
    std::string s;
    for (char c : text)
        s += c == '\n' ? eol : std::string(1, c);
    return s;
}

// Texts, each with the code pages that hold it besides UTF-8 and UTF-16.
struct Written {
    const char* text;
    std::vector<const char*> code_pages;
};

// Each text converted by iconv to each of its code pages, UTF-8 and UTF-16
// (with a byte-order mark, and without one in either byte order), with
// each kind of line end: text, not code. Of UTF-16, only text whose
// characters all lie up to U+00FF is told.
void expect_text(const std::vector<Written>& texts)
{
    for (const Written& written : texts) {
        std::vector<const char*> code_pages = written.code_pages;
        for (const char* always : {"UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE"})
            code_pages.push_back(always);
        for (const char* code_page : code_pages) {
            for (const char* eol : {"\n", "\r\n", "\r"}) {
                SCOPED_TRACE(std::string(written.text) + code_page + (eol[1] ? " CR LF" : eol[0] == '\r' ? " CR" : ""));
                const std::string text = converted(with_line_ends(written.text, eol), code_page);
                ASSERT_NE(text, "") << "iconv cannot write it";
                ImageShape shape;
                const ImageKind kind = kind_of(text, &shape);
                const bool wide = std::string(code_page).starts_with("UTF-16");
                const bool narrow = converted(written.text, "ISO-8859-1") != "";
                if (!wide || narrow) {
                    EXPECT_EQ(kind, ImageKind::Text) << hex_dump(text);
                }
            }
        }
    }
}

const std::vector<const char*> WESTERN = {"ISO-8859-1", "CP1252"};
const std::vector<const char*> RUSSIAN = {"CP1251", "KOI8-R", "ISO-8859-5", "CP866"};
const std::vector<const char*> GREEK = {"CP1253", "ISO-8859-7"};
const std::vector<const char*> HEBREW = {"CP1255", "ISO-8859-8"};
const std::vector<const char*> CENTRAL = {"CP1250", "ISO-8859-2"};

TEST(ImageKind, NotesInEveryCodePageAreText)
{
    // A few lines of notes, as they are written beside a firmware.
    expect_text({
        {"Firmware v1.2 for board rev B\nFlash with isp51, then power cycle.\n", {}},
        {"Firmware für Platine B\nGröße: 2 KiB, geprüft am Montag.\n", WESTERN},
        {"Änderungen:\n- Verzögerung verkürzt\n- Grüße an das Team\n", WESTERN},
        {"À faire : vérifier le débit série.\nRéglé à 9600 bauds.\n", WESTERN},
        {"Prueba de la placa: ¿funciona el puerto serie?\nSí, a 9600 baudios.\n", WESTERN},
        {"Versão 1.2: correção da comunicação serial.\nInformações: ver o esquema.\n", WESTERN},
        {"“Blink” – 2 × per second, 10 €\nit’s done\n", {"CP1252"}},
        {"固件说明\n版本：1.2\n功能：串口输出“你好”\n", {"GB2312", "GBK"}},
        {"测试程序，P1口接八个发光二极管。\n烧写后请重新上电。\n", {"GB2312", "GBK"}},
        {"// 初始化串口\n// 延时函数\n", {"GB2312", "GBK"}},
        {"v1.2 - 修正串口 bug\nv1.1 - first release\n", {"GB2312", "GBK", "BIG5"}},
        {"韌體說明\n版本：1.2\n請重新開機。\n", {"BIG5"}},
        {"測試程式：跑馬燈，P1接八顆LED。\n", {"BIG5"}},
        {"ファームウェアの説明\n書き込み後、電源を入れ直してください。\n", {"SHIFT_JIS"}},
        {"テスト用プログラム\nLEDが点滅します。\n", {"SHIFT_JIS"}},
        {"メモ：ボーレートは9600です。\n", {"SHIFT_JIS"}},
        {"펌웨어 설명\n버전 1.2, 전원을 다시 켜십시오.\n", {"EUC-KR"}},
        {"시험용 프로그램: LED가 깜박입니다.\n", {"EUC-KR"}},
        // Alphabets of 8-bit code pages of their own: words above 7F,
        // between blanks and punctuation, now and then beside a digit or
        // starting with 80 (CP866's А, as in "Автор").
        {"Прошивка для платы, версия 1.2\nПосле записи выключите и включите питание.\n", RUSSIAN},
        {"Тестовая программа: светодиоды на порту P1.\nСкорость 9600 бод, задержка 10мс.\n", RUSSIAN},
        {"Автор: Иванов.\nПосле записи на плату выключите и снова включите питание.\n", RUSSIAN},
        {"Заметки\nПлата B\n", RUSSIAN},
        {"Прошивка для плати, версія 1.2\nПісля запису ввімкніть живлення ще раз.\n", {"CP1251", "KOI8-U"}},
        {"Υλικολογισμικό για την πλακέτα, έκδοση 1.2\nΜετά την εγγραφή, επανεκκινήστε.\n", GREEK},
        {"קושחה ללוח, גרסה 1.2\nלאחר הצריבה יש לכבות ולהדליק את המתח.\n", HEBREW},
        {"برنامج ثابت للوحة، الإصدار 1.2\nبعد الكتابة أعد تشغيل الطاقة.\n", {"CP1256", "ISO-8859-6"}},
        {"เฟิร์มแวร์สำหรับบอร์ด รุ่น 1.2\nหลังจากเขียนแล้วให้ปิดและเปิดไฟใหม่\n", {"TIS-620"}},
        // Latin letters of central Europe, Turkey and the Baltic: the
        // Czech ť and Ť, Polish Ź lie where CP1252 has none.
        {"Firmware pro desku B, verze 1.2\nPo zápisu odpojte síťový adaptér.\n", CENTRAL},
        {"Ťuk: LED bliká dvakrát za sekundu.\n", CENTRAL},
        {"Źródło zasilania: 5 V\nPo zapisaniu wyłącz i włącz zasilanie.\n", CENTRAL},
        {"Kart için yazılım, sürüm 1.2\nYazdıktan sonra gücü kapatıp açın.\n", {"CP1254", "ISO-8859-9"}},
        {"Plokštės programinė įranga, versija 1.2\nĮrašę išjunkite ir vėl įjunkite maitinimą.\n",
         {"CP1257", "ISO-8859-13"}},
    });
}

TEST(ImageKind, SourcesCommentedInOtherAlphabetsAreText)
{
    // A C source, an assembly source and the lines of a listing, commented
    // in the code page of their authors.
    const char* const c_source = "/* Мигание светодиодом на P1.0 */\n"
                                 "#include <8051.h>\n"
                                 "\n"
                                 "void delay(unsigned int ms) // задержка, мс\n"
                                 "{\n"
                                 "    unsigned int i, j;\n"
                                 "    for (i = 0; i < ms; i++)\n"
                                 "        for (j = 0; j < 120; j++)\n"
                                 "            ;\n"
                                 "}\n"
                                 "\n"
                                 "void main(void)\n"
                                 "{\n"
                                 "    while (1) {\n"
                                 "        P1_0 = !P1_0; // переключить\n"
                                 "        delay(250);\n"
                                 "    }\n"
                                 "}\n";
    const char* const assembly = "; Бегущий огонь на порту P1\n"
                                 "        ORG 0\n"
                                 "        MOV A,#0FEh     ; один светодиод горит\n"
                                 "LOOP:   MOV P1,A\n"
                                 "        RL A            ; следующий\n"
                                 "        ACALL DELAY\n"
                                 "        SJMP LOOP\n";
    const char* const listing = "                                      1 ; Πρόγραμμα δοκιμής\n"
                                "   0000 75 98 50           [24]    2         mov scon,#0x50 ; σειριακή θύρα\n"
                                "   0003 75 89 20           [24]    3         mov tmod,#0x20 ; χρονιστής 1\n"
                                "   0006 80 FE              [24]    4         sjmp .          ; τέλος\n";
    const char* const hebrew = "; תוכנית בדיקה: נורית מהבהבת\n"
                               "        CPL P1.0        ; החלפת מצב\n"
                               "        SJMP $          ; סוף\n";
    const char* const czech = "/* Ovladač sériové linky, rychlost 9600 Bd */\n"
                              "void uart_init(void) // nastavení časovače 1\n"
                              "{\n"
                              "    SCON = 0x50; // režim 1, příjem povolen\n"
                              "    TMOD = 0x20; // ťukne každých 104 µs\n"
                              "}\n";
    expect_text({
        {c_source, RUSSIAN},
        {assembly, RUSSIAN},
        {listing, GREEK},
        {hebrew, HEBREW},
        {czech, {"CP1250"}},
    });
}

// One Intel HEX record of `data` at `address`, with its checksum.
std::string record(int type, unsigned address, const std::string& data)
{
    std::string r = ":";
    unsigned sum = 0;
    auto put = [&](unsigned b) {
        char x[3];
        std::snprintf(x, sizeof x, "%02X", b & 0xFF);
        r += x;
        sum += b;
    };
    put(static_cast<unsigned>(data.size()));
    put(address >> 8);
    put(address);
    put(static_cast<unsigned>(type));
    for (unsigned char c : data)
        put(c);
    put(0x100 - (sum & 0xFF));
    return r;
}

// `code` as records of `length` bytes from address 0, each line ended by
// `eol`, and the end record.
std::string records_of(const std::string& code, size_t length, const std::string& eol)
{
    std::string s;
    for (size_t at = 0; at < code.size(); at += length)
        s += record(0, static_cast<unsigned>(at), code.substr(at, length)) + eol;
    return s + record(1, 0, "") + eol;
}

TEST(ImageKind, RecordsAfterOtherLinesAreACaptureAndAFewInABinaryAreNot)
{
    // Two records or more in a row, each on a line of its own, after lines
    // that are not records: a terminal's capture of a firmware's records,
    // refused whatever precedes them. A binary that holds a record or two
    // as strings, apart or after a zero byte, is a binary. Of the
    // hand-written programs (HandWrittenProgramsAreFlatBinaries) none holds
    // even one record on a line of its own.
    const std::string before[] = {
        "Downloading...\r\x1B[K", "Sending file:\r\nStarted 12:30\r\n", "\x1B",
        "; firmware 1.2\n; built today\n", ": no record\n", "\n\n   \nlog line\n",
    };
    // A NUL or Ctrl-Z (an XMODEM fill) is a blank wherever it stands: the
    // records after it are the file's, and make its image.
    const std::string blanks[] = {std::string(1, '\0'), "\x1A", std::string("\x1A\0\x1A", 3)};
    int captures = 0;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        const std::string code = hand_written::program(seed, 17 + seed % 200);
        for (const std::string& b : before) {
            for (const char* eol : {"\n", "\r\n", "\r"}) {
                ImageShape shape;
                const std::string file = b + records_of(code, 16, eol);
                ASSERT_EQ(kind_of(file, &shape), ImageKind::Damaged) << file;
                EXPECT_EQ(shape.records.error, RECORDS_AFTER_TEXT);
                ++captures;
            }
        }
        for (const std::string& b : blanks) {
            ImageShape shape;
            const std::string file = b + records_of(code, 16, "\r\n");
            ASSERT_EQ(kind_of(file, &shape), ImageKind::Records) << file;
            EXPECT_EQ(shape.records.size, static_cast<int>(code.size()));
        }
    }
    EXPECT_EQ(captures, 200 * 6 * 3);
    const std::string end = record(1, 0, "");
    const std::string data = record(0, 0x40, "\x75\x90\x55");
    const std::string binaries[] = {
        hand_written::program(1, 100) + "\r\n" + end + "\r\n" + hand_written::program(2, 100),
        hand_written::program(3, 100) + "\n" + data + "\n" + hand_written::program(4, 20) + "\n" + end + "\n",
        hand_written::program(5, 100) + std::string(1, '\0') + data + "\r\n" + std::string(1, '\0') + end + "\r\n",
    };
    for (const std::string& b : binaries) {
        ImageShape shape;
        EXPECT_EQ(kind_of(b, &shape), ImageKind::Flat) << hex_dump(b);
    }
}

TEST(ImageKind, RecordsOfAnySizeAndOrderMakeTheirImage)
{
    // A 64 KiB image as records of one byte (about 1 MB of text) and of 255,
    // and records in any order: the image is the code from address 0, read
    // past the head that the rest of the checks look at.
    std::string code(65535, '\0');
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<char>(i * 7 + i / 251);
    for (size_t length : {size_t{1}, size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string file = records_of(code, length, "\r\n");
        ImageShape shape;
        ASSERT_EQ(kind_of(file, &shape), ImageKind::Records);
        EXPECT_EQ(shape.records.size, 65535);
        const Bytes image = records_image(shape.records);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(image.data()), image.size()) == code);
    }
    // Backwards, in lines of 16 bytes; a gap left as FF.
    std::string backwards;
    for (size_t at = 4096; at > 0; at -= 16)
        if (at - 16 != 0x800)
            backwards += record(0, static_cast<unsigned>(at - 16), code.substr(at - 16, 16)) + "\n";
    ImageShape shape;
    ASSERT_EQ(kind_of(backwards + record(1, 0, "") + "\n", &shape), ImageKind::Records);
    std::string expected = code.substr(0, 4096);
    expected.replace(0x800, 16, std::string(16, '\xFF'));
    const Bytes image = records_image(shape.records);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(image.data()), image.size()) == expected);
}

}  // namespace
