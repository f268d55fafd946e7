#include "image_kind.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "isp.h"

namespace {

// The largest image, whole: text is told only from all of its bytes; and an
// image of up to 128 KiB, for the fill at its end. Then room for a 0 after
// what is judged and the pair of characters read just past it. Static
// storage costs the board's binary nothing on disk, and a page of it costs
// memory only once it is read into.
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

// ---- Characters ----------------------------------------------------------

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

// The control bytes that text has: tab, form feed (the page break of
// assembler listings and linker maps) and the line ends.
constexpr unsigned TEXT_CONTROLS = 1u << '\t' | 1u << '\n' | 1u << '\f' | 1u << '\r';

bool control(unsigned c)
{
    return c < 0x20 ? !(TEXT_CONTROLS >> c & 1) : c == 0x7F;
}

// Blanks within a line.
bool blank(unsigned c)
{
    return c == ' ' || c == '\t' || c == '\f';
}

// Past the line end at q: LF, CR LF and CR CR LF (a run of CRs before an
// LF), or CR alone, all of which makebin and objcopy read as line ends. Two
// CRs without an LF are two line ends, as in a file whose lines end in CR.
// q itself when no line ends there.
const uint8_t* past_line_end(const uint8_t* q, const uint8_t* end)
{
    const uint8_t* r = q;
    while (r < end && *r == '\r')
        ++r;
    if (r < end && *r == '\n')
        return r + 1;
    return q + (q < end && *q == '\r');
}

// Four bytes as one big-endian number.
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

// What is judged of the image: its characters (UTF-16 narrowed to 8 bits),
// up to the padding at the end.
struct Judged {
    const uint8_t* begin;  // after a UTF-8 byte-order mark
    const uint8_t* end;
    bool head;  // the part of a file too large for the loader
    bool wide;  // narrowed from UTF-16
};

// ---- Intel HEX and S-records -------------------------------------------

// How many characters start a line like a record: 1 for Intel HEX (':'),
// 2 for S-records ('S' and the type digit), else 0.
unsigned record_mark(const uint8_t* line)
{
    return line[0] == ':' ? 1 : line[0] == 'S' && digit(line[1]) ? 2 : 0;
}

// The first line that is not blank, and its number in *line.
const uint8_t* first_line(const Judged& j, int* line)
{
    const uint8_t* first = j.begin;
    *line = 1;
    for (const uint8_t* q = j.begin; q < j.end;) {
        const uint8_t* next = past_line_end(q, j.end);
        if (next != q) {
            first = next;
            ++*line;
        } else if (!blank(*q)) {
            break;
        }
        q = next + (next == q);
    }
    return first;
}

// Whether the first line that is not blank starts like a record: the mark
// and a hex digit.
bool starts_like_records(const uint8_t* first)
{
    const unsigned skip = record_mark(first);
    return skip && hex_digit(first[skip]) <= 15;
}

// Whether the record at q, its mark `skip` characters long, is whole: hex
// digit pairs, the first counting those after it (Intel: the data, and 5
// more for itself, the address, the type and the checksum; S: the address,
// the data and the checksum), all of them summing to 00 (Intel) or FF (S)
// modulo 256, and an Intel type of 00 to 05. *after: past its pairs.
bool whole_record(const uint8_t* q, unsigned skip, const uint8_t** after)
{
    const uint8_t* r = q + skip;
    // Starting at 1 brings the FF of S-records to 0.
    unsigned sum = skip - 1, pairs = 0;
    for (unsigned b; (b = hex_pair(r)) < 256; r += 2, ++pairs)
        sum += b;
    *after = r;
    // The type is read only of a record that has one.
    return sum % 256 == 0 && pairs == hex_pair(q + skip) + (skip == 1 ? 5 : 1) && (skip != 1 || hex_pair(q + 7) <= 5);
}

// The type of a whole record: 00 to 05 (Intel), 0 to 9 (S).
unsigned record_type(const uint8_t* q, unsigned skip)
{
    return skip == 1 ? hex_pair(q + 7) : q[1] - '0';
}

// Whether a whole record is the end record: Intel 01, S7 to S9.
bool end_record(const uint8_t* q, unsigned skip)
{
    const unsigned type = record_type(q, skip);
    return skip == 1 ? type == 1 : type >= 7;
}

// The records from `first`, line number `line` on: the first line up to the
// end record that is neither blank nor a record (-1: no end record, 0: none
// of them) in shape->damage. Returns whether an Intel record of type 02, 03
// or 05 came before that line; in *spaced whether a line had blanks after
// its record or was a line of blanks, and in *whole_records how many whole
// records there are up to the end record, past the damage too.
bool read_records(const Judged& j, const uint8_t* first, int line, bool* spaced, int* whole_records, ImageShape* shape)
{
    const unsigned skip = record_mark(first);
    bool segments = false;
    *spaced = false;
    *whole_records = 0;
    for (const uint8_t* q = first;; ++line) {
        if (q >= j.end) {
            // The end record may lie beyond a head.
            if (!shape->damage)
                shape->damage = j.head ? 0 : -1;
            return segments;
        }
        const bool record = record_mark(q) == skip;
        const uint8_t* after = q;
        const bool whole = record && whole_record(q, skip, &after);
        const uint8_t* r = after;
        while (r < j.end && blank(*r))
            ++r;
        // Blanks after a record or in a blank line: objcopy takes none,
        // makebin reads past them.
        *spaced = *spaced || (r != after && !shape->damage);
        const uint8_t* next = past_line_end(r, j.end);
        const bool ended = next != r || r == j.end;
        // A blank line is no damage to either converter.
        if (!record && ended && after == q) {
            q = next;
            continue;
        }
        const bool last = whole && end_record(q, skip);
        // The converters stop at the end record, before the rest of its line.
        if (!whole || (!ended && !last)) {
            if (!shape->damage)
                shape->damage = line;
            while (r < j.end && *r != '\n' && *r != '\r')
                ++r;
            q = past_line_end(r, j.end);
            continue;
        }
        ++*whole_records;
        if (last)
            return segments;
        // Extended segment, start segment and start linear address.
        const unsigned type = record_type(q, skip);
        segments = segments || (skip == 1 && !shape->damage && (type == 2 || type == 3 || type == 5));
        q = next;
    }
}

// The first whole record that ends its line (blanks aside), after
// something else on that line or before it: what a terminal showed first
// ("Downloading..." CR ESC "[K"), a stray byte (NUL, ESC, Ctrl-Z), blanks,
// a line or two of notes. Its line's number in *line, and in *before how
// many lines before that one are not blank; or nullptr.
const uint8_t* first_whole_record(const Judged& j, int* line, int* before)
{
    bool filled = false;
    *line = 1;
    *before = 0;
    for (const uint8_t* q = j.begin; q < j.end;) {
        const uint8_t* const next = past_line_end(q, j.end);
        if (next != q) {
            ++*line;
            *before += filled;
            filled = false;
            q = next;
            continue;
        }
        const unsigned skip = record_mark(q);
        const uint8_t* after;
        if (skip && whole_record(q, skip, &after)) {
            while (after < j.end && blank(*after))
                ++after;
            if (after == j.end || past_line_end(after, j.end) != after)
                return q;
        }
        filled = filled || !blank(*q);
        ++q;
    }
    return nullptr;
}

// A file of Intel HEX records or S-records, whole or damaged, from `first`,
// the mark of its first record on line number `line`, after `before` lines
// of something else (-1: its first line that is not blank starts like a
// record). Flat for a binary that only starts like one, its first record
// broken, and not text; and for a file with fewer records (read up to the
// end record or the damage) than lines before them.
ImageKind records(const Judged& j, const uint8_t* first, int line, int before, bool text, ImageShape* shape)
{
    bool spaced;
    int whole_records;
    const bool segments = read_records(j, first, line, &spaced, &whole_records, shape);
    // A file whose first record is whole is one of records whatever follows
    // it; one that only starts like a record must be text.
    if ((!text && shape->damage == line) || whole_records <= before) {
        shape->damage = 0;
        return ImageKind::Flat;
    }
    // Its records from the start of the first one's line: what precedes the
    // record there is the advice's to clean away.
    const uint8_t* start = first;
    while (start > j.begin && start[-1] != '\n' && start[-1] != '\r')
        --start;
    shape->records = start;
    shape->records_end = j.end;
    // The converters read records from the file's first byte, in 8-bit
    // text; objcopy's without blanks.
    const bool intel = *first == ':';
    shape->as_is = !j.wide && first == contents && (!spaced || (intel && !segments));
    if (!intel)
        return ImageKind::SRecord;
    return segments ? ImageKind::IntelHexSegments : ImageKind::IntelHex;
}

// ---- ELF -------------------------------------------------------------------

// The ELF identification: the magic, class and data encoding 1 or 2 (apart),
// version 1, any OS ABI and ABI version (0xFF), the padding 0.
constexpr uint8_t ELF_ID[16] = {0x7F, 'E', 'L', 'F', 0xFF, 0xFF, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};

bool elf(const uint8_t* id, size_t got)
{
    if (got < 16 || id[4] - 1u > 1 || id[5] - 1u > 1)
        return false;
    for (int i = 0; i < 16; ++i)
        if (ELF_ID[i] != 0xFF && id[i] != ELF_ID[i])
            return false;
    return true;
}

// ---- OMF-51 ----------------------------------------------------------------

// An OMF-51 object file (SDCC's .omf, written with --debug beside the .ihx;
// the absolute object of Keil's linker): a chain of records from its first
// byte to its end, each a type, a length of 16 bits (little-endian) that
// counts the rest of the record, and a checksum, its last byte, that brings
// the sum of the record's bytes to 0 modulo 256. The first is the module
// header (02): the module name after its length byte, then the translator's
// id and a 00, so that its length is the name's and 4. A length of 0 leaves
// no room for the checksum: three zero bytes are padding, not a record. Two
// records at least, and after the last only what a transfer pads with (00,
// 1A); of a head, the records up to the one that its end cuts off. An 8051
// binary starts with 02 (LJMP) as often as not: the chain tells them apart.
// Out of line: inlined into image_kind, it costs the board's binary about
// 190 bytes more.
[[gnu::noinline]] bool omf(const uint8_t* p, const uint8_t* end, bool whole)
{
    if (end - p < 4 || p[0] != 2 || (p[1] | p[2] << 8) != p[3] + 4)
        return false;
    unsigned records = 0;
    for (const uint8_t* next; end - p >= 3 && (p[1] | p[2]) && (next = p + 3 + (p[1] | p[2] << 8)) <= end; ++records) {
        uint8_t sum = 0;
        while (p < next)
            sum = static_cast<uint8_t>(sum + *p++);
        if (sum != 0)
            return false;
    }
    // Past the chain: the record that a head's end cuts off, or padding.
    while (whole && p < end && (*p == 0 || *p == 0x1A))
        ++p;
    return records >= 2 && (!whole || p == end);
}

// ---- Archives --------------------------------------------------------------

// Archives by their first four bytes, read as one big-endian number, of
// which the lowest `loose` bits may be anything.
struct Magic {
    uint32_t word;
    uint8_t loose;
    ImageKind kind;
};
constexpr Magic MAGICS[] = {
    {0x1F8B0800, 5, ImageKind::Gzip},   // deflate (08), no reserved flag
    {0x425A6830, 4, ImageKind::Bzip2},  // "BZh" and the block size digit
    {0xFD377A58, 0, ImageKind::Xz},     // FD "7zX"
    {0x28B52FFD, 0, ImageKind::Zstd},
    {0x04224D18, 0, ImageKind::Lz4},    // a frame
    {0x02214C18, 0, ImageKind::Lz4},    // the legacy format (lz4 -l)
    {0x1F9D8000, 13, ImageKind::Compress},  // its flags: block mode, code size
    {0x4C5A4950, 0, ImageKind::Lzip},   // "LZIP"
    {0x377ABCAF, 0, ImageKind::SevenZip},  // "7z" BC AF (27 1C)
    {0x52617221, 0, ImageKind::Rar},    // "Rar!" (1A 07)
    {0x504B0304, 0, ImageKind::Zip},    // a local file header
    {0x504B0506, 0, ImageKind::Zip},    // the end record of an empty archive
    {0x504B0708, 0, ImageKind::Zip},    // the marker of a split archive
    {0x213C6172, 0, ImageKind::Library},  // "!<ar" ("ch>" LF): ar, sdar
};

ImageKind archive(const uint8_t* p, size_t got)
{
    if (got < 4)
        return ImageKind::Flat;
    const uint32_t word = be32(p);
    for (const Magic& m : MAGICS)
        if (word >> m.loose == m.word >> m.loose)
            return m.kind;
    // lzma: the properties 5D and the low byte 00 of the dictionary's size,
    // then the size of the data: eight FF bytes (unknown), or four bytes and
    // four zeros.
    const uint32_t size_high = be32(p + 9);
    if (got >= 13 && (word & 0xFFFF0000) == 0x5D000000 &&
        ((be32(p + 5) == 0xFFFFFFFF && size_high == 0xFFFFFFFF) || size_high == 0))
        return ImageKind::Lzma;
    // tar: the first header's magic and version, "ustar" 00 "00" (POSIX) or
    // "ustar  " 00 (GNU).
    const uint32_t version = be32(p + 261);
    if (got >= 265 && be32(p + 257) == 0x75737461 && (version == 0x72003030 || version == 0x72202000))
        return ImageKind::Tar;
    return ImageKind::Flat;
}

// ---- Text ------------------------------------------------------------------

// UTF-16: little-endian after FF FE, or without a mark when only its second
// byte is 0; big-endian after FE FF, or when only its first is. Its
// characters are taken in place of its bytes, in `contents`, when every one
// of them has a high byte of 0 (zero padding among them), up to what may
// follow text: padding, or the byte of a character cut in two at the end.
// Returns the length of what is judged from here on.
size_t narrowed(size_t got, bool head, bool* wide)
{
    const uint8_t* const p = contents;
    *wide = false;
    unsigned le = 2, from = 0;
    if (got >= 2 && (p[0] | 1) == 0xFF && (p[0] ^ p[1]) == 1) {
        le = p[0] & 1;  // FF FE: little-endian
        from = 2;
    } else if (got >= 2 && (p[0] == 0) != (p[1] == 0)) {
        le = p[1] == 0;
    }
    if (le == 2)
        return got;
    // A head's last byte is half a character.
    const size_t stop = head ? got & ~size_t{1} : got;
    size_t q = from;
    while (q + 1 < stop && p[q + le] == 0)
        q += 2;
    size_t rest = q;
    while (rest < got && (p[rest] == 0 || p[rest] == 0x1A))
        ++rest;
    *wide = rest == got || q + 1 == got;
    if (!*wide)
        return got;
    uint8_t* out = contents;
    for (size_t c = from; c < q; c += 2)
        *out++ = contents[c + 1 - le];
    return static_cast<size_t>(out - contents);
}

// What is judged of `got` characters: whole lines of a head, and nothing of
// the padding at the end (a run of 1A or 00 bytes). A 0 follows it, so that
// a pair of characters read at the end is no hex digit.
Judged judged(size_t got, bool head, bool wide)
{
    // A head ends in a line cut short: only whole lines are judged.
    if (head)
        while (got > 0 && contents[got - 1] != '\n' && contents[got - 1] != '\r')
            --got;
    while (got > 0 && (contents[got - 1] == 0 || contents[got - 1] == 0x1A))
        --got;
    contents[got] = 0;
    const uint8_t* p = contents;
    // A UTF-8 byte-order mark.
    if ((p[0] << 16 | p[1] << 8 | p[2]) == 0xEFBBBF)
        p += 3;
    return {p, contents + got, head, wide};
}

// UTF-8: every byte above 7F belongs to a sequence: a lead byte C2 to F4,
// then as many bytes 80 to BF as it announces. The 0 after what is judged
// ends a sequence cut short.
bool utf8(const uint8_t* q, const uint8_t* end)
{
    while (q < end) {
        const unsigned c = *q++;
        if (c < 0x80)
            continue;
        if (c - 0xC2 > 0xF4 - 0xC2)
            return false;
        for (unsigned more = 1 + (c >= 0xE0) + (c >= 0xF0); more > 0; --more)
            if ((*q++ & 0xC0) != 0x80)
                return false;
    }
    return true;
}

// The bytes 80 to 9F that no Windows code page of Latin letters fills: 81
// and 90 (CP1252, and CP1250, CP1254 and CP1257 of central Europe, Turkey
// and the Baltic; CP1250 writes Ť, Ź and ť, Czech and Polish letters, at
// 8D, 8F and 9D, where CP1252 has none). In Latin-1 all of 80 to 9F are
// control characters, no text at all.
constexpr uint32_t LATIN_GAPS = 1u << 0x01 | 1u << 0x10;

// An 8-bit code page of Latin letters (Latin-1 and the other ISO-8859
// pages of them; CP1252, CP1250, CP1254, CP1257): its letters and signs
// sit few and apart among ASCII: at most one byte in five above 7F,
// in runs of three at most ("Größe", "ação", "příliš"), none of them a gap,
// and the euro sign (80) alone, beside digits and blanks. A no-break space
// (A0) counts as a blank: HTML and word processors string them together.
// Machine code is dense with bytes above 7F, in long runs, and ends its
// loops in 80 and an offset above 7F (SJMP back).
bool latin(const uint8_t* q, const uint8_t* end)
{
    const size_t length = static_cast<size_t>(end - q);
    size_t high = 0;
    unsigned run = 0, euro = 0;
    for (; q < end; ++q) {
        const unsigned c = *q;
        if (c < 0x80 || c == 0xA0) {
            run = euro = 0;
            continue;
        }
        ++high;
        euro += c == 0x80;
        if (++run > 3 || (euro && run > 1) || (c < 0xA0 && (LATIN_GAPS >> (c - 0x80) & 1)))
            return false;
    }
    return high * 5 <= length;
}

// A double-byte code page: every byte above 7F leads a pair with the byte
// after it (40 to 7E or 80 to FE), or stands alone; and at most one
// character in sixteen lies outside the code page's core, where nearly all
// text is.
//   - Chinese and Korean (GB2312, GBK, Big5, EUC-KR): leads 81 to FE. The
//     core is GB2312's, EUC-KR's and Big5's: a lead and a trail from A1, or
//     a lead up to F9 and a trail below 7F. GBK's other characters are rare
//     ones, and what machine code reads as pairs are mostly there: its SFRs
//     and bits sit at 80 to A0, SJMP is 80.
//   - Japanese (Shift-JIS): leads 81 to 9F and E0 to EF; A1 to DF alone
//     are half-width katakana, outside the core. F0 to FF lead no pair:
//     MOV Rn,A and its kin.
bool double_byte(const uint8_t* q, const uint8_t* end, bool japanese)
{
    size_t characters = 0, outside = 0;
    while (q < end) {
        const unsigned c = *q++;
        if (c < 0x80)
            continue;
        ++characters;
        if (japanese && c - 0xA1 < 0x3F) {
            ++outside;
            continue;
        }
        // A lead at the end pairs with the 0 after what is judged.
        const unsigned t = *q++;
        const bool lead = japanese ? c - 0x81 < 0x1F || c - 0xE0 < 0x10 : c - 0x81 < 0x7E;
        if (!lead || (t - 0x40 > 0x3E && t - 0x80 > 0x7E))
            return false;
        outside += !japanese && (c < 0xA1 || t - 0x80 < 0x21 || (t < 0x80 && c > 0xF9));
    }
    return outside * 16 <= characters;
}

// The ASCII that stands between words: tab, line ends and form feed (the
// only bytes below 20 that text has, and the 0 after what is judged), the
// space and the punctuation of prose.
constexpr uint32_t marks(const char* s)
{
    uint32_t m = 0;
    for (; *s; ++s)
        m |= 1u << (*s - 0x20);
    return m;
}
constexpr uint32_t PROSE_MARKS = marks(" !\"'(),-./:;?");

bool between_words(unsigned c)
{
    return c < 0x20 || (c < 0x40 && (PROSE_MARKS >> (c - 0x20) & 1));
}

// An 8-bit code page of another alphabet (Cyrillic: CP1251, KOI8-R,
// ISO-8859-5, CP866; Greek, Hebrew, Arabic, Thai), whose letters all lie
// above 7F: they stand together in words, and a word stands between
// blanks, line ends and punctuation. At most one word in eight touches
// anything else: a digit ("10мс"), a Latin letter, markup. Machine code has
// its bytes above 7F beside opcodes and operands of every kind: MOV Rn,#k
// (78 to 7F), MOV dir,#k (75), counts. And 80 before a byte above 7F is
// SJMP back, which closes nearly every loop; of text only DOS's and the
// Mac's Cyrillic have it, now and then (their capital А): a word that holds
// it counts as touching.
bool alphabet(const uint8_t* q, const uint8_t* end)
{
    const uint8_t* const begin = q;
    size_t words = 0, touching = 0;
    while (q < end) {
        if (*q < 0x80) {
            ++q;
            continue;
        }
        const uint8_t* const word = q;
        bool sjmp = false;
        // The 0 after what is judged ends the last word.
        for (; *q >= 0x80; ++q)
            sjmp = sjmp || (*q == 0x80 && q[1] >= 0x80);
        ++words;
        touching += sjmp || (word > begin && !between_words(word[-1])) || !between_words(*q);
    }
    return touching * 8 <= words;
}

// Whether what is judged reads as text: no control byte but those of text,
// and its bytes above 7F, if any, in one of the code pages that text is
// written in.
bool text_bytes(const Judged& j)
{
    for (const uint8_t* q = j.begin; q < j.end; ++q)
        if (control(*q))
            return false;
    return utf8(j.begin, j.end) || latin(j.begin, j.end) || double_byte(j.begin, j.end, false) ||
           double_byte(j.begin, j.end, true) || alphabet(j.begin, j.end);
}

// Text long enough to be a file of lines: 16 characters and a line break.
bool text_file(const Judged& j)
{
    bool lines = false;
    for (const uint8_t* q = j.begin; q < j.end; ++q)
        lines = lines || *q == '\n' || *q == '\r';
    return j.end - j.begin >= 16 && lines;
}

// ---- A flat binary too large ----------------------------------------------

// Of an image of `size` bytes read whole into `got`, too large for the
// loader: the run of FF or 00 at its end, when the rest would fit.
void find_fill(size_t got, ImageShape* shape)
{
    const unsigned fill = contents[got - 1];
    size_t before = got;
    while (before > 0 && contents[before - 1] == fill)
        --before;
    if ((fill == 0 || fill == 0xFF) && static_cast<int>(before) <= MAX_IMAGE_SIZE) {
        shape->firmware = static_cast<int>(before);
        shape->fill = fill;
    }
}

} // namespace

ImageKind image_kind(int fd, int size, ImageShape* shape)
{
    shape->damage = 0;
    shape->firmware = 0;
    bool head = size > MAX_IMAGE_SIZE;
    const ssize_t read_in = read_up_to(fd, contents, static_cast<size_t>(size > ROM_SIZE ? MAX_IMAGE_SIZE : size));
    if (read_in < 0)
        return ImageKind::Unreadable;
    // Fewer bytes than the size when it shrank meanwhile: the transfer finds
    // out and says so.
    size_t got = static_cast<size_t>(read_in);
    if (head && static_cast<int>(got) == size)
        find_fill(got, shape);
    // A binary filled up to a ROM's size is told as it was before the fill,
    // not by a head cut at some 0A or 0D among its code.
    if (shape->firmware > 0) {
        got = static_cast<size_t>(shape->firmware);
        head = false;
    }
    if (head && got > MAX_IMAGE_SIZE)
        got = MAX_IMAGE_SIZE;
    if (elf(contents, got))
        return ImageKind::Elf;
    // An object file too large for the loader may be read whole all the same.
    if (omf(contents, contents + read_in, read_in == size))
        return ImageKind::Omf;
    const ImageKind packed = archive(contents, got);
    if (packed != ImageKind::Flat)
        return packed;
    bool wide;
    got = narrowed(got, head, &wide);
    const Judged j = judged(got, head, wide);
    const bool text = text_bytes(j);
    int line, before = -1;
    const uint8_t* first = first_line(j, &line);
    // Records from the first line that is not blank, when it starts like
    // one; else, and when it only starts like one in a file that is no text
    // (a control byte in its first record), from the first whole record
    // after whatever precedes them. One call of records() in the loop keeps
    // it inlined once: two cost mips about 130 bytes more (-Os).
    ImageKind kind = ImageKind::Flat;
    for (bool from_first = starts_like_records(first);; from_first = false) {
        if (!from_first && !(first = first_whole_record(j, &line, &before)))
            break;
        kind = records(j, first, line, before, text, shape);
        if (kind != ImageKind::Flat || !from_first)
            break;
    }
    if (kind != ImageKind::Flat)
        return kind;
    return text && text_file(j) ? ImageKind::Text : ImageKind::Flat;
}
