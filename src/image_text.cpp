#include "image_text.h"

namespace {

// The control bytes that text has: tab, form feed (the page break of
// assembler listings and linker maps) and the line ends.
constexpr unsigned TEXT_CONTROLS = 1u << '\t' | 1u << '\n' | 1u << '\f' | 1u << '\r';

bool control(unsigned c)
{
    return c < 0x20 ? !(TEXT_CONTROLS >> c & 1) : c == 0x7F;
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
} // namespace

bool text_bytes(const uint8_t* begin, const uint8_t* end)
{
    for (const uint8_t* q = begin; q < end; ++q)
        if (control(*q))
            return false;
    return utf8(begin, end) || latin(begin, end) || double_byte(begin, end, false) ||
           double_byte(begin, end, true) || alphabet(begin, end);
}

// Text long enough to be a file of lines: 16 characters and a line break.
bool text_file(const uint8_t* begin, const uint8_t* end)
{
    bool lines = false;
    for (const uint8_t* q = begin; q < end; ++q)
        lines = lines || *q == '\n' || *q == '\r';
    return end - begin >= 16 && lines;
}


// UTF-16: little-endian after FF FE, or without a mark when only its second
// byte is 0; big-endian after FE FF, or when only its first is. Its
// characters are taken in place of its bytes when every one of them has a
// high byte of 0 (zero padding among them), up to what may follow text:
// padding, or the byte of a character cut in two at the end.
size_t narrowed(uint8_t* p, size_t got, bool head, TextForm* form)
{
    *form = TextForm{0, NARROW};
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
    if (rest != got && q + 1 != got)
        return got;
    *form = TextForm{static_cast<uint8_t>(from / 2), static_cast<uint8_t>(le ? WIDE_LE : WIDE_BE)};
    uint8_t* out = p;
    for (size_t c = from; c < q; c += 2)
        *out++ = p[c + 1 - le];
    return static_cast<size_t>(out - p);
}

