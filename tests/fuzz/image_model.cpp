#include "image_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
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

// The lines of the characters, without their line ends: a line ends in an
// LF, in a run of CRs with an LF after it (one line end, as editors show
// it), or in a CR alone, so that CR CR without an LF is two line ends. A
// last line without a line end is a line too.
std::vector<std::string> split_lines(const std::string& t)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\r' && t[i] != '\n') {
            line += t[i];
            continue;
        }
        if (t[i] == '\r') {
            const size_t lf = t.find_first_not_of('\r', i);
            if (lf != std::string::npos && t[lf] == '\n')
                i = lf;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Blanks among records: spaces, tabs and form feeds, and the padding that
// transfers and DOS editors leave (NUL, Ctrl-Z).
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\f' || is_padding(static_cast<uint8_t>(c));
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

// What one line holds, read as a record.
struct Line {
    enum What { Blank, Record, NotARecord, Count, Checksum, Type } what = Blank;
    char mark = 0;        // ':' or 'S' when it starts like a record: the mark and a hex digit
    int type = 0;         // Intel 00 to FF; S 0 to 9
    unsigned long address = 0;
    Bytes data;
};

// The bytes of an S-record's address, by its type; S4 has no layout.
int s_address_length(int type)
{
    static const int lengths[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    return lengths[type];
}

// A line: blanks around the record. Then the mark (':', or 'S' and a
// digit) and a hex digit, the rest hex digits in pairs: a record. Of an
// Intel record the first pair counts the data, which the address (two
// pairs), the type and the checksum come with, and all of them add up to
// 00; of an S-record it counts the pairs after it (the address, of the
// type's length, the data and the checksum), and all of them add up to FF.
// S4 has no layout, so none of it can be checked: an unknown type. So is an
// Intel type above 05, once count and checksum are right.
Line read_line_of(const std::string& text)
{
    Line l;
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b]))
        ++b;
    while (e > b && blank(text[e - 1]))
        --e;
    const std::string s = text.substr(b, e - b);
    if (s.empty())
        return l;
    l.what = Line::NotARecord;
    std::string digits;
    if (s[0] == ':')
        digits = s.substr(1);
    else if (s.size() >= 2 && s[0] == 'S' && decimal(s[1]))
        digits = s.substr(2);
    else
        return l;
    if (digits.empty() || !hex(digits[0]))
        return l;
    l.mark = s[0];
    if (digits.size() % 2 != 0 || !std::all_of(digits.begin(), digits.end(), hex))
        return l;
    Bytes pairs;
    for (size_t i = 0; i < digits.size(); i += 2)
        pairs.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    const unsigned sum = std::accumulate(pairs.begin(), pairs.end(), 0u) % 256;
    const bool intel = l.mark == ':';
    int address_length = 2;
    bool count_right;
    if (intel) {
        count_right = pairs.size() == pairs[0] + 5u;
        l.type = count_right ? pairs[3] : 0;
    } else {
        l.type = s[1] - '0';
        address_length = s_address_length(l.type);
        count_right = pairs.size() == pairs[0] + 1u && pairs[0] >= std::max(address_length, 0) + 1;
    }
    const bool whole = count_right && sum == (intel ? 0u : 0xFFu);
    if (!intel && address_length < 0)
        l.what = Line::Type;
    else if (!count_right)
        l.what = Line::Count;
    else if (!whole)
        l.what = Line::Checksum;
    else if (intel && l.type > 5)
        l.what = Line::Type;
    else
        l.what = Line::Record;
    if (whole && address_length > 0) {
        for (int i = 0; i < address_length; ++i)
            l.address = l.address * 256 + pairs[1 + static_cast<size_t>(i)];
        const auto from = pairs.begin() + 1 + address_length + (intel ? 1 : 0);
        l.data.assign(from, pairs.end() - 1);
    }
    return l;
}

// SDCC's S1 records carry three-byte addresses. Of every pair of S1
// records one after the other, whether the second starts where the first
// ended, reading both addresses with two bytes and with three: a linker
// writes each area as a run of records, one after the other, and under the
// wrong reading almost none follow on. Three bytes when more follow on so
// than with two; a record too short for three bytes of address (a count
// below 4) shows that they have two.
struct S1Addresses {
    std::vector<std::pair<long long, long long>> starts, ends;  // two bytes, three
    bool two = false;

    void add(const Line& l)
    {
        const long long count = static_cast<long long>(l.data.size()) + 3;
        if (count < 4) {
            two = true;
            return;
        }
        const long long two_bytes = static_cast<long long>(l.address);
        const long long three_bytes = two_bytes * 256 + l.data[0];
        starts.push_back({two_bytes, three_bytes});
        ends.push_back({two_bytes + count - 3, three_bytes + count - 4});
    }

    bool three_bytes() const
    {
        int by_two = 0, by_three = 0;
        for (size_t i = 1; i < starts.size(); ++i) {
            by_two += starts[i].first == ends[i - 1].first;
            by_three += starts[i].second == ends[i - 1].second;
        }
        return !two && by_three > by_two;
    }
};

// A file of records read from its first line: the image, or the first
// refusal that it shows reading from the top. Lines that are blank are
// passed over. The file ends at its end
// record, or at a line that is no record of its format after a count record
// that matches (a damaged record of its format is still a record, and
// refused). An Intel 02 record's segment holds 64 KiB: the offsets after it
// wrap within it, as in the 8086's addressing that the type is made for; an
// 04 record's upper bits do not wrap. SDCC's S1 records are told from all
// the whole S1 records up to the end record, whatever else the file shows:
// read with two-byte addresses they land on each other, so that telling
// only their first conflict would send the user to copy them again.
Verdict read_records(const std::vector<std::string>& lines, bool intel)
{
    Verdict v;
    v.kind = Kind::Records;
    v.intel = intel;
    const char mark = intel ? ':' : 'S';
    std::map<unsigned long, uint8_t> written;
    unsigned long base = 0;
    bool segment = false;
    unsigned long data_records = 0;
    bool ended = false, counted_last = false;
    S1Addresses s1;
    auto refuse = [&](Damage d, int line) {
        if (v.damage == Damage::None) {
            v.damage = d;
            v.line = line;
        }
    };
    for (size_t i = 0; i < lines.size() && !ended; ++i) {
        const int number = static_cast<int>(i) + 1;
        const Line l = read_line_of(lines[i]);
        if (l.what == Line::Blank)
            continue;
        // After a matching count record, the file ends at a line that is
        // no record of its own format.
        if (v.damage == Damage::None && counted_last && l.mark != mark)
            break;
        if (l.mark != mark) {
            refuse(Damage::NotARecord, number);
            continue;
        }
        switch (l.what) {
        case Line::NotARecord:
            refuse(Damage::NotARecord, number);
            continue;
        case Line::Count:
            refuse(Damage::Count, number);
            continue;
        case Line::Checksum:
            refuse(Damage::Checksum, number);
            continue;
        case Line::Type:
            refuse(Damage::Type, number);
            continue;
        default:
            break;
        }
        // A whole record. Past a refusal only S-records are still read, for
        // the addresses of their S1 records, up to their end record.
        if (!intel && l.type == 1)
            s1.add(l);
        if (!intel && l.type >= 7)
            ended = true;
        if (v.damage != Damage::None)
            continue;
        counted_last = false;
        if (intel && l.type == 1)
            ended = true;
        if (intel && (l.type == 2 || l.type == 4)) {
            if (l.data.size() != 2) {
                refuse(Damage::Count, number);
                continue;
            }
            segment = l.type == 2;
            base = (l.data[0] * 256ul + l.data[1]) << (segment ? 4 : 16);
        }
        if (!intel && (l.type == 5 || l.type == 6)) {
            if (l.address != data_records) {
                v.counted = l.address;
                v.found = data_records;
                refuse(Damage::Counted, number);
            }
            counted_last = true;
        }
        const bool data = intel ? l.type == 0 : l.type >= 1 && l.type <= 3;
        if (!data)
            continue;
        ++data_records;
        for (size_t k = 0; k < l.data.size() && v.damage == Damage::None; ++k) {
            const unsigned long offset = l.address + k;
            const unsigned long address = base + (segment ? offset % 65536 : offset);
            v.address = address;
            if (address >= 65536)
                refuse(Damage::High, number);
            else if (written.count(address) && written[address] != l.data[k])
                refuse(Damage::Conflict, number);
            else
                written[address] = l.data[k];
        }
    }
    if (!intel && s1.three_bytes()) {
        v.damage = Damage::Sdcc;
        v.line = 0;
    } else if (v.damage != Damage::None) {
    } else if (!ended && !counted_last) {
        v.damage = Damage::NoEnd;
    } else if (written.empty()) {
        v.damage = Damage::NoData;
    } else {
        v.low = written.begin()->first;
        v.high = written.rbegin()->first;
        v.image.assign(v.high + 1, 0xFF);
        for (const auto& [address, byte] : written)
            v.image[address] = byte;
        if (v.image.size() == 65536) {
            if (v.image.back() != 0xFF)
                v.damage = Damage::TooLarge;
            else
                v.image.pop_back();
        }
    }
    if (v.damage != Damage::None) {
        v.kind = Kind::Damaged;
        v.image.clear();
    }
    return v;
}

// A file of records: its first line that is not blank holds a whole record
// (count and checksum right, of a type that is read), or in text starts
// like one. Else records after other lines: two whole records of one
// format, one after the other (blank lines between them aside), each on a
// line of its own, after the first line that is not blank: refused, naming
// that line and the first of the two.
std::optional<Verdict> records(const std::vector<std::string>& lines, bool text)
{
    size_t first = 0;
    while (first < lines.size() && read_line_of(lines[first]).what == Line::Blank)
        ++first;
    if (first == lines.size())
        return std::nullopt;
    const Line head = read_line_of(lines[first]);
    if (head.what == Line::Record || (text && head.mark))
        return read_records(lines, head.mark == ':');
    // The line before, when it is no blank one.
    Line before;
    size_t before_at = 0;
    for (size_t i = first + 1; i < lines.size(); ++i) {
        const Line l = read_line_of(lines[i]);
        if (l.what == Line::Blank)
            continue;
        if (l.what == Line::Record && before_at && before.what == Line::Record && before.mark == l.mark) {
            Verdict v;
            v.kind = Kind::Damaged;
            v.damage = Damage::AfterText;
            v.intel = l.mark == ':';
            v.line = static_cast<int>(first) + 1;
            v.from = static_cast<int>(before_at) + 1;
            return v;
        }
        before = l;
        before_at = i;
    }
    return std::nullopt;
}

// The machine in an ELF header: e_machine, two bytes at 18 in the byte
// order of its data encoding (1: little-endian, 2: big-endian).
unsigned elf_machine(const Bytes& b)
{
    if (b.size() < 20)
        return 0;
    return b[5] == 1 ? b[18] + 256u * b[19] : b[19] + 256u * b[18];
}

}  // namespace

// The first rule that holds, in this order: ELF, OMF-51, the archives, HEX
// and S-records by their first line, records after other lines, other text
// (at least 16 characters with a line break in them); else a flat binary.
Verdict recognise(const Bytes& image)
{
    Verdict v;
    if (elf(image)) {
        v.kind = Kind::Elf;
        v.machine = elf_machine(image);
    } else if (omf(image)) {
        v.kind = Kind::Omf;
    } else {
        v.kind = archive(image);
    }
    if (v.kind != Kind::Flat)
        return v;
    const Characters c = characters(image);
    const bool text = is_text(c.text);
    if (const auto r = records(split_lines(c.text), text))
        return *r;
    if (text && c.text.size() >= 16 && c.text.find_first_of("\r\n") != std::string::npos)
        v.kind = Kind::Text;
    return v;
}

namespace {

// What the objcopy command of a way on is given and makes, under noclobber,
// removed again when objcopy fails.
std::string as_intel_hex(const std::string& path, const std::string& input_format)
{
    const std::string hex = path + ".hex";
    return "make it Intel HEX where it was built, and give isp51 " + hex + ": (set -C; : > " + hex +
           ") && { objcopy " + input_format + "-O ihex " + path + " " + hex + " || { rm -f " + hex +
           "; false; }; }\n";
}

std::string binary_after_all(const std::string& path)
{
    return "isp51: if " + path + " is a firmware's binary after all, " + as_intel_hex(path, "-I binary ");
}

std::string hex(unsigned long n, int width)
{
    char s[16];
    std::snprintf(s, sizeof s, "%0*lXh", width, n);
    return s;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string damaged(const Verdict& v, const std::string& path)
{
    const bool counted = v.damage == Damage::Counted;
    const unsigned long a = counted ? v.counted : v.damage == Damage::AfterText ? v.from : v.address;
    return damage_text::line_of(path, v.damage, v.intel, v.line, a, counted ? v.found : 0) +
           (v.damage == Damage::AfterText ? binary_after_all(path) : "");
}

}  // namespace

std::string refusal(const Verdict& v, const std::string& path)
{
    const std::string who = "isp51: " + path;
    // A compressed file: its unpacker given the file alone, where it is
    // named with the suffix that the unpacker takes off and the unpacker
    // removes what it wrote when it fails; else only the unpacker's name.
    auto packed = [&](const std::string& what, const std::string& suffix, const std::string& program, bool safe) {
        std::string line = who + " is " + what + "; ";
        if (safe && ends_with(path, suffix))
            return line + "unpack it, then give isp51 " + path.substr(0, path.size() - suffix.size()) + ": " +
                   program + " " + path + "\n";
        return line + "unpack it (" + program + "), then give isp51 what it holds\n";
    };
    auto archive = [&](const std::string& what) {
        return who + " is " + what + "; unpack it, then give isp51 the firmware it holds\n";
    };
    switch (v.kind) {
    case Kind::Flat:
    case Kind::Records:
        return "";
    case Kind::Damaged:
        return damaged(v, path);
    case Kind::Text:
        return who + " is a text file, not firmware (a source file, a map, a script?)\n" + binary_after_all(path);
    case Kind::Elf:
        if (v.machine == 0 || v.machine == 165)
            return who + " is an ELF file; " + as_intel_hex(path, "");
        return who + " is an ELF file for another machine, not 8051 firmware; give isp51 the firmware's .ihx\n";
    case Kind::Omf:
        return who + " is an OMF-51 object file; give isp51 the .ihx beside it" +
               (ends_with(path, ".omf") ? ", " + path.substr(0, path.size() - 4) + ".ihx" : "") + "\n";
    case Kind::Library:
        return who + " is an ar library of object files; link the firmware with it, and give isp51 the .ihx\n";
    case Kind::Gzip:
        return packed("a gzip file", ".gz", "gunzip", true);
    case Kind::Bzip2:
        return packed("a bzip2 file", ".bz2", "bunzip2", true);
    case Kind::Xz:
        return packed("an xz file", ".xz", "unxz", true);
    case Kind::Zstd:
        return packed("a zstd file", ".zst", "unzstd", true);
    case Kind::Lz4:
        return packed("an lz4 file", ".lz4", "unlz4", false);
    case Kind::Compress:
        return packed("a compress file", ".Z", "uncompress", true);
    case Kind::Lzip:
        return packed("an lzip file", ".lz", "lzip -d", true);
    case Kind::Lzma:
        return packed("an lzma file", ".lzma", "unlzma", false);
    case Kind::Zip:
        return archive("a zip archive");
    case Kind::SevenZip:
        return archive("a 7z archive");
    case Kind::Rar:
        return archive("a RAR archive");
    case Kind::Tar:
        return archive("a tar archive");
    }
    return "";
}

std::string read_line(const Verdict& v, const std::string& path)
{
    if (v.kind != Kind::Records)
        return "";
    return "isp51: " + path + " holds " + (v.intel ? "Intel HEX" : "S-records") + " for " + hex(v.low, 4) + " to " +
           hex(v.high, 4) + (v.low > 0 ? ", sent with FF from 0000h" : "") + "\n";
}

}  // namespace image_model
