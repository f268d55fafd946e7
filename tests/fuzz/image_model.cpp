#include "image_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string_view>

namespace image_model {
namespace {

using Bytes = std::vector<uint8_t>;

// What a transfer or a DOS editor leaves at the end of a file: NUL and Ctrl-Z.
bool is_padding(uint8_t b)
{
    return b == 0x00 || b == 0x1A;
}

bool all_padding(Bytes::const_iterator from, Bytes::const_iterator to)
{
    return std::all_of(from, to, is_padding);
}

bool bytes_at(const Bytes& b, size_t at, std::string_view expected)
{
    return b.size() >= at + expected.size() &&
           std::equal(expected.begin(), expected.end(), b.begin() + static_cast<long>(at),
                      [](char e, uint8_t x) { return static_cast<uint8_t>(e) == x; });
}

// ---------------------------------------------------------------------------
// Shapes told by their bytes alone.

// ELF: the magic, class 1 or 2, data encoding 1 or 2, version 1, any OS ABI
// and ABI version, then seven zero bytes.
bool elf(const Bytes& b)
{
    return bytes_at(b, 0, "\x7F" "ELF") && b.size() >= 16 && (b[4] == 1 || b[4] == 2) && (b[5] == 1 || b[5] == 2) &&
           b[6] == 1 && std::all_of(b.begin() + 9, b.begin() + 16, [](uint8_t x) { return x == 0; });
}

// OMF-51: records end to end from the first byte, each a type, a length
// (two bytes, low first) of what follows in it, and that much more, the last
// byte of which is its checksum: the record's bytes add up to 0 modulo 256.
// A length of 0 leaves no room for the checksum: no record. The first is
// the module header, type 02, whose length is its name's (the byte after
// the length) and 4. Two records at least, and after the last nothing but
// padding.
bool omf(const Bytes& b)
{
    if (b.size() < 4 || b[0] != 0x02 || b[1] + 256u * b[2] != b[3] + 4u)
        return false;
    size_t at = 0;
    int records = 0;
    while (b.size() - at >= 3) {
        const size_t length = b[at + 1] + 256u * b[at + 2];
        if (length == 0 || at + 3 + length > b.size())
            break;
        const auto record = b.begin() + static_cast<long>(at);
        if (std::accumulate(record, record + static_cast<long>(3 + length), 0u) % 256 != 0)
            return false;
        at += 3 + length;
        ++records;
    }
    return records >= 2 && all_padding(b.begin() + static_cast<long>(at), b.end());
}

// Compressors, archivers and ar by their first bytes; tar by the magic of
// its first header at byte 257.
Kind archive(const Bytes& b)
{
    if (b.size() < 4)
        return Kind::Flat;
    const uint8_t a = b[0], c = b[2], d = b[3];
    if (bytes_at(b, 0, "\x1F\x8B\x08") && d < 0x20)  // deflate, no reserved flag
        return Kind::Gzip;
    if (bytes_at(b, 0, "BZh") && d >= 0x30 && d <= 0x3F)  // and its block size digit
        return Kind::Bzip2;
    if (bytes_at(b, 0, "\xFD" "7zX"))
        return Kind::Xz;
    if (bytes_at(b, 0, "\x28\xB5\x2F\xFD"))
        return Kind::Zstd;
    if (bytes_at(b, 0, "\x04\x22\x4D\x18") || bytes_at(b, 0, "\x02\x21\x4C\x18"))
        return Kind::Lz4;
    if (bytes_at(b, 0, "\x1F\x9D") && c >= 0x80 && c <= 0x9F)  // block mode, a code size
        return Kind::Compress;
    if (bytes_at(b, 0, "LZIP"))
        return Kind::Lzip;
    if (bytes_at(b, 0, "PK\x03\x04") || bytes_at(b, 0, "PK\x05\x06") || bytes_at(b, 0, "PK\x07\x08"))
        return Kind::Zip;
    if (bytes_at(b, 0, "7z\xBC\xAF"))
        return Kind::SevenZip;
    if (bytes_at(b, 0, "Rar!"))
        return Kind::Rar;
    if (bytes_at(b, 0, "!<ar"))
        return Kind::Library;
    // lzma: properties 5D, a dictionary size whose low byte is 0, then a
    // data size unknown (eight FF) or below 4 GiB (its high four bytes 0).
    if (a == 0x5D && b[1] == 0 && b.size() >= 13 &&
        (bytes_at(b, 5, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF") || bytes_at(b, 9, std::string_view("\0\0\0\0", 4))))
        return Kind::Lzma;
    if (bytes_at(b, 257, std::string_view("ustar\0" "00", 8)) || bytes_at(b, 257, std::string_view("ustar  \0", 8)))
        return Kind::Tar;
    return Kind::Flat;
}

// ---------------------------------------------------------------------------
// Characters.

// What the rules read of an image: its characters, without the padding at
// its end and a UTF-8 byte-order mark before them.
struct Characters {
    std::string text;
    bool wide = false;    // taken from UTF-16
    bool marked = false;  // a UTF-8 byte-order mark was left out
};

// An image taken as UTF-16: after the byte-order mark FF FE (little-endian)
// or FE FF (big-endian), or without one when exactly one of its first two
// bytes is 0 (the second: little-endian). Its characters run up to the
// first whose high byte is not 0; it is UTF-16 when after them come only
// padding bytes, or one byte alone (half a character). Then the low bytes
// of those characters, else nothing.
std::optional<std::string> utf16(const Bytes& b)
{
    if (b.size() < 2)
        return std::nullopt;
    const bool mark = (b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF);
    if (!mark && (b[0] == 0) == (b[1] == 0))
        return std::nullopt;
    const bool little = mark ? b[0] == 0xFF : b[1] == 0;
    std::string chars;
    size_t at = mark ? 2 : 0;
    for (; at + 1 < b.size() && b[at + (little ? 1 : 0)] == 0; at += 2)
        chars += static_cast<char>(b[at + (little ? 0 : 1)]);
    if (at + 1 == b.size() || all_padding(b.begin() + static_cast<long>(at), b.end()))
        return chars;
    return std::nullopt;
}

Characters characters(const Bytes& image)
{
    Characters c;
    if (const auto chars = utf16(image)) {
        c.text = *chars;
        c.wide = true;
    } else {
        c.text.assign(image.begin(), image.end());
    }
    while (!c.text.empty() && is_padding(static_cast<uint8_t>(c.text.back())))
        c.text.pop_back();
    c.marked = c.text.starts_with("\xEF\xBB\xBF");
    if (c.marked)
        c.text.erase(0, 3);
    return c;
}

uint8_t at(const std::string& t, size_t i)
{
    return static_cast<uint8_t>(t[i]);
}

// The control bytes, all but those of text: tab, LF, form feed, CR.
bool control(uint8_t c)
{
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F;
}

// UTF-8: each byte above 7F in a sequence: C2 to DF and one byte 80 to BF,
// E0 to EF and two, F0 to F4 and three.
bool utf8(const std::string& t)
{
    for (size_t i = 0; i < t.size();) {
        const uint8_t c = at(t, i++);
        if (c < 0x80)
            continue;
        const int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (more == 0)
            return false;
        for (int k = 0; k < more; ++k, ++i)
            if (i >= t.size() || (at(t, i) & 0xC0) != 0x80)
                return false;
    }
    return true;
}

// Latin letters (Latin-1, CP1252, CP1250 and their kin): letters and
// signs few and apart. Bytes above 7F, the no-break space A0 aside (it
// stands among words as a space does), are at most one in five of all, in
// runs of three at most; none of them is 81 or 90, which no such code page
// fills; the euro sign (80) is alone in its run.
bool latin(const std::string& t)
{
    auto letter = [](uint8_t c) { return c >= 0x80 && c != 0xA0; };
    size_t letters = 0;
    for (size_t i = 0; i < t.size();) {
        if (!letter(at(t, i))) {
            ++i;
            continue;
        }
        size_t run = 0;
        bool euro = false;
        for (; i < t.size() && letter(at(t, i)); ++i, ++run) {
            const uint8_t c = at(t, i);
            if (c == 0x81 || c == 0x90)
                return false;
            euro = euro || c == 0x80;
        }
        if (run > 3 || (euro && run > 1))
            return false;
        letters += run;
    }
    return letters * 5 <= t.size();
}

bool trail(uint8_t c)
{
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE);
}

// Chinese and Korean (GB2312, GBK, Big5, EUC-KR): each byte above 7F leads
// a pair, 81 to FE and a trail 40 to 7E or 80 to FE; at most one pair in
// sixteen outside the core that GB2312, EUC-KR and Big5 share: a lead from
// A1 with a trail from A1, or a lead A1 to F9 with a trail below 7F.
bool chinese_or_korean(const std::string& t)
{
    size_t pairs = 0, rare = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const uint8_t lead = at(t, i);
        if (lead < 0x80)
            continue;
        if (lead < 0x81 || lead > 0xFE || i + 1 == t.size() || !trail(at(t, i + 1)))
            return false;
        const uint8_t second = at(t, ++i);
        ++pairs;
        const bool core = lead >= 0xA1 && (second >= 0xA1 || (second < 0x80 && lead <= 0xF9));
        rare += !core;
    }
    return rare * 16 <= pairs;
}

// Shift-JIS: each byte above 7F is a half-width katakana alone (A1 to DF,
// outside the core) or leads a pair (81 to 9F, E0 to EF, and a trail 40 to
// 7E or 80 to FE); at most one character in sixteen is such a katakana.
bool japanese(const std::string& t)
{
    size_t characters = 0, katakana = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const uint8_t c = at(t, i);
        if (c < 0x80)
            continue;
        ++characters;
        if (c >= 0xA1 && c <= 0xDF) {
            ++katakana;
            continue;
        }
        const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF);
        if (!lead || i + 1 == t.size() || !trail(at(t, ++i)))
            return false;
    }
    return katakana * 16 <= characters;
}

// Another alphabet's 8-bit code page (Cyrillic, Greek, Hebrew, Arabic,
// Thai): its letters, all above 7F, make words, runs of bytes above 7F
// (A0 among them). A word should stand where the text starts or ends, or
// beside a blank, a line end or the punctuation of prose on both sides; and
// it should not hold 80 followed by more of the word (SJMP back). At most
// one word in eight may break either rule.
bool other_alphabet(const std::string& t)
{
    auto apart = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' ||
                                     std::string_view(" !\"'(),-./:;?").find(c) != std::string_view::npos; };
    size_t words = 0, odd = 0;
    for (size_t i = 0; i < t.size();) {
        if (at(t, i) < 0x80) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < t.size() && at(t, i) >= 0x80)
            ++i;
        const std::string_view word(t.data() + start, i - start);
        const bool sjmp = word.substr(0, word.size() - 1).find('\x80') != std::string_view::npos;
        const bool before = start == 0 || apart(t[start - 1]);
        const bool after = i == t.size() || apart(t[i]);
        ++words;
        odd += sjmp || !before || !after;
    }
    return odd * 8 <= words;
}

// Text: no control byte, and its bytes above 7F, if any, read in one of the
// code pages that text is written in.
bool is_text(const std::string& t)
{
    if (std::any_of(t.begin(), t.end(), [](char c) { return control(static_cast<uint8_t>(c)); }))
        return false;
    return utf8(t) || latin(t) || chinese_or_korean(t) || japanese(t) || other_alphabet(t);
}

// ---------------------------------------------------------------------------
// Lines.

// How many characters the line end at t[i] takes: an LF; a run of CRs with
// an LF after it, all of it; else a CR alone (so that CR CR is two line
// ends). 0: no line ends there.
size_t line_end(const std::string& t, size_t i)
{
    if (t[i] == '\n')
        return 1;
    if (t[i] != '\r')
        return 0;
    size_t j = i;
    while (j < t.size() && t[j] == '\r')
        ++j;
    return j < t.size() && t[j] == '\n' ? j + 1 - i : 1;
}

// A line: where its characters begin and end, without its line end.
struct Line {
    size_t begin, end;
};

std::vector<Line> lines_of(const std::string& t)
{
    std::vector<Line> lines;
    size_t begin = 0;
    for (size_t i = 0; i < t.size();) {
        const size_t n = line_end(t, i);
        if (n == 0) {
            ++i;
            continue;
        }
        lines.push_back({begin, i});
        i += n;
        begin = i;
    }
    if (begin < t.size())
        lines.push_back({begin, t.size()});
    return lines;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\f';
}

bool all_blank(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), blank);
}

bool hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool decimal(char c)
{
    return c >= '0' && c <= '9';
}

// ---------------------------------------------------------------------------
// Records.

// What starts `s` read as a record of its kind: the mark (':'; 'S' and a
// digit), then as many pairs of hex digits as follow.
struct Record {
    bool marked = false;
    bool whole = false;  // the pairs make a valid record
    bool end = false;    // a valid end record: Intel 01, S7 to S9
    int type = -1;
    size_t after = 0;    // past the mark and the pairs; 0 unmarked
};

// Valid: Intel, the first pair counts the data, which four pairs (count,
// address, type) and the checksum come with; all of them add up to 00
// modulo 256; the type is 00 to 05. S, the first pair counts the pairs
// after it; all of them add up to FF.
Record read_record(std::string_view s, bool intel)
{
    Record r;
    const size_t mark = intel ? 1 : 2;
    r.marked = intel ? s.starts_with(':') : s.size() >= 2 && s[0] == 'S' && decimal(s[1]);
    if (!r.marked)
        return r;
    Bytes pairs;
    size_t i = mark;
    for (; i + 1 < s.size() && hex(s[i]) && hex(s[i + 1]); i += 2)
        pairs.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    r.after = i;
    if (pairs.empty())
        return r;
    const unsigned sum = std::accumulate(pairs.begin(), pairs.end(), 0u) % 256;
    if (intel) {
        r.whole = pairs.size() == pairs[0] + 5u && sum == 0 && pairs[3] <= 5;
        r.type = r.whole ? pairs[3] : -1;
        r.end = r.whole && r.type == 1;
    } else {
        r.whole = pairs.size() == pairs[0] + 1u && sum == 0xFF;
        r.type = s[1] - '0';
        r.end = r.whole && r.type >= 7;
    }
    return r;
}

// A line that holds a record as the converters take it: a whole record
// with only blanks after it, or a whole end record, whatever follows it.
bool record_line(std::string_view s, bool intel)
{
    const Record r = read_record(s, intel);
    return r.whole && (r.end || all_blank(s.substr(r.after)));
}

// Where the records of a file start: its line, and the column of the first
// record's mark.
struct Start {
    size_t line, column;
    bool intel;
};

// What the lines say from the first record on, up to the end record.
struct Reading {
    int whole = 0;        // lines that hold a record, the damaged ones passed over
    int bad_line = 0;
    bool no_end = false;
    bool segments = false;
    // Before the damage or on its line: a blank right after a line's mark
    // and pairs, or at its start when it has no mark (a blank line among
    // them): objcopy takes no blank, makebin reads past them.
    bool spaced = false;
};

Reading read_records(const std::string& t, const std::vector<Line>& lines, const Start& from)
{
    Reading r;
    for (size_t i = from.line; i < lines.size(); ++i) {
        const size_t begin = lines[i].begin + (i == from.line ? from.column : 0);
        const std::string_view s(t.data() + begin, lines[i].end - begin);
        const Record record = read_record(s, from.intel);
        const size_t after = record.marked ? record.after : 0;
        r.spaced = r.spaced || (r.bad_line == 0 && after < s.size() && blank(s[after]));
        if (!record.marked && all_blank(s))
            continue;
        if (!record_line(s, from.intel)) {
            if (r.bad_line == 0)
                r.bad_line = static_cast<int>(i) + 1;
            continue;
        }
        ++r.whole;
        if (record.end)
            return r;
        const bool segment = record.type == 2 || record.type == 3 || record.type == 5;
        r.segments = r.segments || (from.intel && r.bad_line == 0 && segment);
    }
    r.no_end = r.bad_line == 0;
    return r;
}

// SDCC's S-records: S1 records whose addresses have three bytes. Every "S1"
// with eight hex digits after it, from the first record's line to the end
// (in damaged lines and after the end record too), is a record with a
// count and an address read with two bytes or three. One whose count is
// below 4 has room for two only: two. Else three when more of them start
// where the one before them ended (its address and what its count leaves
// for data, without wrapping) read with three bytes than read with two.
bool three_byte_s1(std::string_view t)
{
    long two = 0, three = 0;
    long long ended2 = -1, ended3 = -1;
    for (size_t i = 0; i + 10 <= t.size(); ++i) {
        const std::string_view digits = t.substr(i + 2, 8);
        if (!t.substr(i).starts_with("S1") || !std::all_of(digits.begin(), digits.end(), hex))
            continue;
        const long long count = std::stoll(std::string(t.substr(i + 2, 2)), nullptr, 16);
        if (count < 4)
            return false;
        const long long address2 = std::stoll(std::string(t.substr(i + 4, 4)), nullptr, 16);
        const long long address3 = std::stoll(std::string(t.substr(i + 4, 6)), nullptr, 16);
        two += address2 == ended2;
        three += address3 == ended3;
        ended2 = address2 + count - 3;
        ended3 = address3 + count - 4;
    }
    return three > two;
}

// The first record that is whole and ends its line, its mark anywhere on
// the line; and how many lines before its own are not blank.
std::optional<Start> first_whole_record(const std::string& t, const std::vector<Line>& lines, int& before)
{
    before = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view s(t.data() + lines[i].begin, lines[i].end - lines[i].begin);
        for (size_t k = 0; k < s.size(); ++k) {
            for (const bool intel : {true, false}) {
                const Record r = read_record(s.substr(k), intel);
                if (r.whole && all_blank(s.substr(k + r.after)))
                    return Start{i, k, intel};
            }
        }
        before += !all_blank(s);
    }
    return std::nullopt;
}

// Whether a line starts like a record: ':' and a hex digit; 'S', a digit
// and a hex digit.
std::optional<bool> starts_like_record(std::string_view s)
{
    if (s.size() >= 2 && s[0] == ':' && hex(s[1]))
        return true;
    if (s.size() >= 3 && s[0] == 'S' && decimal(s[1]) && hex(s[2]))
        return false;
    return std::nullopt;
}

Verdict records_verdict(const Characters& c, const std::vector<Line>& lines, const Start& from, const Reading& r)
{
    Verdict v;
    v.kind = from.intel ? Kind::IntelHex : Kind::SRecord;
    v.bad_line = r.bad_line;
    v.no_end = r.no_end;
    v.segments = r.segments;
    // The converters read records from the file's first byte, in 8-bit
    // text; objcopy (every kind but Intel HEX without those record types)
    // without blanks.
    const bool first_byte = !c.wide && !c.marked && lines[from.line].begin + from.column == 0;
    v.as_is = first_byte && (!r.spaced || (from.intel && !r.segments));
    v.three_byte = !from.intel && three_byte_s1(std::string_view(c.text).substr(lines[from.line].begin));
    return v;
}

// A HEX or S-record file:
//   - text whose first line that is not blank starts like a record;
//   - a file whose first line that is not blank holds a record;
//   - a file whose lines that hold a record, counted from the first record
//     that is whole and ends its line up to the end record, outnumber the
//     lines before that one that are not blank, whatever those hold.
std::optional<Verdict> records(const Characters& c, bool text)
{
    const std::vector<Line> lines = lines_of(c.text);
    auto line = [&](size_t i) {
        return std::string_view(c.text).substr(lines[i].begin, lines[i].end - lines[i].begin);
    };
    size_t first = 0;
    while (first < lines.size() && all_blank(line(first)))
        ++first;
    if (first < lines.size()) {
        if (const auto intel = starts_like_record(line(first))) {
            const Start from{first, 0, *intel};
            if (text || record_line(line(first), *intel))
                return records_verdict(c, lines, from, read_records(c.text, lines, from));
        }
    }
    int before = 0;
    if (const auto from = first_whole_record(c.text, lines, before)) {
        const Reading r = read_records(c.text, lines, *from);
        if (r.whole > before)
            return records_verdict(c, lines, *from, r);
    }
    return std::nullopt;
}

}  // namespace

// The first rule that holds, in this order: ELF, OMF-51, the archives, HEX
// and S-records, other text (at least 16 characters with a line break in
// them); else a flat binary.
Verdict recognise(const Bytes& image)
{
    Verdict v;
    if (elf(image))
        v.kind = Kind::Elf;
    else if (omf(image))
        v.kind = Kind::Omf;
    else
        v.kind = archive(image);
    if (v.kind != Kind::Flat)
        return v;
    const Characters c = characters(image);
    const bool text = is_text(c.text);
    if (const auto r = records(c, text))
        return *r;
    if (text && c.text.size() >= 16 && c.text.find_first_of("\r\n") != std::string::npos)
        v.kind = Kind::Text;
    return v;
}

std::string refusal(const Verdict& v, const std::string& path)
{
    const std::string who = "isp51: " + path;
    if (v.kind == Kind::Text)
        return who + " is a text file, not a flat binary (a source file, a map, a script?): give isp51 the flat "
                     "binary of the firmware\n";

    // Each command makes its output only where nothing has that name, and
    // removes it when it fails.
    auto into_file = [](const std::string& body) {
        return "(set -C; : > firmware.bin) && { " + body + " || { rm -f firmware.bin; false; }; }";
    };
    auto into_directory = [](const std::string& body) {
        return "mkdir firmware && { " + body + " || { rm -rf firmware; false; }; }";
    };
    const std::string makebin = "makebin -p -s 65536 ";
    // The records out of a file that its converter would not read as it
    // stands: CRs made line ends, only printable characters kept, and of
    // each line the record that ends it.
    const std::string cleaned = "tr '\\r' '\\n' < " + path +
                                " | tr -cd '\\n!-~' | sed -n 's/.*\\([S:][0-9A-Fa-f]\\{9,\\}\\)$/\\1/p'";
    // objcopy reads a file: what it is given is first written into
    // firmware.bin when it is not the image as it stands; it gets it only
    // with its end record, and writes Intel HEX that makebin then turns into
    // the binary in place.
    auto through_objcopy = [&](const std::string& format) {
        std::string text;
        if (v.three_byte)
            text = (v.as_is ? "sed 's/^S1/S2/' " + path : cleaned + " | sed 's/^S1/S2/'");
        else if (!v.as_is)
            text = cleaned;
        const std::string source = text.empty() ? path : "firmware.bin";
        return into_file((text.empty() ? "" : text + " >| firmware.bin && ") + "grep -qE '^(S[789]|:......01)' " +
                         source + " && objcopy " + format + "-O ihex --set-start 0 " + source + " firmware.bin && " +
                         makebin + "firmware.bin firmware.bin");
    };
    auto unpacked = [&](const std::string& program) { return into_file(program + path + " >| firmware.bin"); };

    const std::string convert = "convert it where the firmware is built";
    const std::string unpack = "unpack it first";
    const std::string holds = "unpack it and give isp51 the flat binary it holds";
    std::string what, how, command;
    switch (v.kind) {
    case Kind::IntelHex:
        if (v.segments) {
            what = "an Intel HEX file with records of type 02, 03 or 05";
            command = through_objcopy("-I ihex ");
        } else {
            what = "an Intel HEX file";
            command = into_file(v.as_is ? makebin + path + " firmware.bin"
                                        : cleaned + " | " + makebin + "- firmware.bin");
        }
        how = convert;
        break;
    case Kind::SRecord:
        what = "a Motorola S-record file", how = convert, command = through_objcopy("-I srec ");
        break;
    case Kind::Elf:
        what = "an ELF file", how = convert;
        command = into_file("objcopy -O ihex --set-start 0 " + path + " firmware.bin && " + makebin +
                            "firmware.bin firmware.bin");
        break;
    case Kind::Omf:
        what = "an OMF-51 object file", how = "convert the .ihx beside it where the firmware is built";
        break;
    case Kind::Library:
        what = "an ar library", how = "link the firmware with it and give isp51 its flat binary";
        break;
    case Kind::Gzip:
        what = "a gzip file", how = unpack, command = unpacked("gunzip -c ");
        break;
    case Kind::Bzip2:
        what = "a bzip2 file", how = unpack, command = unpacked("bunzip2 -c ");
        break;
    case Kind::Xz:
        what = "an xz file", how = unpack, command = unpacked("unxz -c ");
        break;
    case Kind::Zstd:
        what = "a zstd file", how = unpack, command = unpacked("unzstd -c ");
        break;
    case Kind::Lz4:
        what = "an lz4 file", how = unpack, command = unpacked("unlz4 -c ");
        break;
    case Kind::Compress:
        what = "a compress file", how = unpack, command = unpacked("uncompress -c ");
        break;
    case Kind::Lzip:
        what = "an lzip file", how = unpack, command = unpacked("lzip -d -c ");
        break;
    case Kind::Lzma:
        what = "an lzma file", how = unpack, command = unpacked("unlzma -c ");
        break;
    case Kind::Zip:
        what = "a zip archive", how = holds, command = into_directory("unzip -d firmware " + path);
        break;
    case Kind::SevenZip:
        what = "a 7z archive", how = holds, command = into_directory("7z x -ofirmware " + path);
        break;
    case Kind::Rar:
        // No free program unpacks them all: no command.
        what = "a RAR archive", how = holds;
        break;
    case Kind::Tar:
        what = "a tar archive", how = holds, command = into_directory("tar -xvf - -C firmware < " + path);
        break;
    case Kind::Text:
    case Kind::Flat:
        return "";
    }
    std::string lines = who + " is " + what + ", not a flat binary; " + how;
    lines += (command.empty() ? "" : ": " + command) + "\n";
    if (v.bad_line)
        lines += who + ": line " + std::to_string(v.bad_line) + " is not a valid record\n";
    if (v.no_end)
        lines += who + ": no end-of-file record (a cut-off copy?)\n";
    return lines;
}

}  // namespace image_model
