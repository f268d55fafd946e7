#include "image_records.h"

#include <unistd.h>

#include "image_kind.h"

namespace {

// The image, FF where no record writes, and a bit for each byte that one
// does. Static storage costs the board's binary nothing on disk.
constexpr int IMAGE_SPACE = 65536;
uint8_t image[IMAGE_SPACE];
uint8_t written[IMAGE_SPACE / 8];

// The file's characters, a piece at a time: a line of a record is at most
// 1 + 2 x 260 characters, and a window always holds LONGEST of them past
// the line being read, or the rest of the file.
constexpr size_t PIECE = 4096;
constexpr size_t LONGEST = 1024;
uint8_t text[PIECE + LONGEST];
uint8_t raw[2 * PIECE];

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

// Blanks within a line, and the padding that transfers and editors leave
// (Ctrl-Z, zero bytes), which only ever stands between records.
bool blank(unsigned c)
{
    return c == ' ' || c == '\t' || c == '\f' || c == 0x1A || c == 0;
}

// The address bytes of each S-record type; 0 for S4, which has none.
constexpr uint8_t S_ADDRESS[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// ---- Reading the file, a line at a time --------------------------------------

struct Reader {
    int fd;
    TextForm form;
    const uint8_t* at;   // the window: the characters not read yet
    const uint8_t* end;
    bool ended;          // the file's end is in the window
    bool failed;
};

// Moves what is left of the window to the start of `text` and reads the
// next piece behind it, UTF-16 taken as its characters (a half character
// at the end of a file is left out).
void refill(Reader& r)
{
    size_t kept = static_cast<size_t>(r.end - r.at);
    for (size_t i = 0; i < kept; ++i)
        text[i] = r.at[i];
    const size_t width = r.form.width == NARROW ? 1 : 2;
    const ssize_t got = read_up_to(r.fd, raw, PIECE * width);
    if (got < 0) {
        r.failed = true;
        r.ended = true;
    } else {
        r.ended = static_cast<size_t>(got) < PIECE * width;
        const uint8_t* in = raw;
        for (size_t n = static_cast<size_t>(got) / width; n > 0; --n, in += width) {
            unsigned c = *in;
            if (width == 2) {
                const unsigned low = in[r.form.width == WIDE_BE], high = in[r.form.width == WIDE_LE];
                // A character beyond FF: none of a record's, none of a
                // blank's; but a pair of padding bytes (a transfer's fill
                // after the characters) is padding.
                c = !high ? low : high == 0x1A && (low == 0 || low == 0x1A) ? 0 : 0x7F;
            }
            text[kept++] = static_cast<uint8_t>(c);
        }
    }
    r.at = text;
    r.end = text + kept;
}

// The next line, from r.at up to its line end, in [*line, *line_end); the
// window then starts past that end. Returns the number of line ends it
// takes (a CR alone after a CR is a line end of its own), 0 for the last
// line of a file that does not end in one, or -1 at the end of the file.
// A line longer than any record is cut at LONGEST characters: the rest of
// it is read as the next line, which a record never is.
int next_line(Reader& r, const uint8_t** line, const uint8_t** line_end)
{
    if (static_cast<size_t>(r.end - r.at) < LONGEST && !r.ended)
        refill(r);
    if (r.at == r.end)
        return -1;
    const uint8_t* q = r.at;
    const uint8_t* const stop = r.end - r.at > static_cast<ssize_t>(LONGEST) ? r.at + LONGEST : r.end;
    while (q < stop && *q != '\n' && *q != '\r')
        ++q;
    *line = r.at;
    *line_end = q;
    const uint8_t* next = past_line_end(q, r.end);
    r.at = next;
    return next == q ? 0 : 1;
}

// ---- SDCC's S1 records ---------------------------------------------------------

// An S1 record's address has two bytes, and objcopy reads it so. SDCC
// (sdcc --out-fmt-s19, sdld -s) writes three in S1 records all the same
// (S107002000022006B0: the count, 002000, three bytes of code), with valid
// checksums: read with two, its first data byte becomes the address's low
// byte and every record lands 8 bits too low. Which reading is meant shows
// in how the records follow each other: a linker writes each area as a run
// of records, each starting where the one before it ended, and under the
// wrong reading almost none do. SDCC's files of every kind have hundreds of
// such pairs under three bytes and none under two; a file of S1 records
// with two-byte addresses has them all under two. A record too short for a
// three-byte address (a count below 4) settles it for two, and so does a tie
// (no pairs either way: one record alone).
struct S1Reading {
    uint32_t ended2 = ~0u, ended3 = ~0u;  // where the record before ended, read each way
    int lead = 0;                         // records that start there, under three bytes less under two
    bool two = false;                     // settled for two
};

void follow_s1(S1Reading& s, const Record& record)
{
    const unsigned count = record.length + 3;
    if (count < 4) {
        s.two = true;
        return;
    }
    const uint32_t address3 = record.address << 8 | record.data[0];
    s.lead += (address3 == s.ended3) - (record.address == s.ended2);
    s.ended2 = record.address + count - 3;
    s.ended3 = address3 + count - 4;
}

// ---- Building the image --------------------------------------------------------

struct Build {
    Records* out;
    int line;            // the line being read
    uint32_t base;       // of Intel HEX: 02's segment or 04's upper bits
    bool segment;        // a segment (02): addresses wrap within it
    uint32_t data_records;
    int high;            // the highest address written, -1 before any
    bool done;           // the end record, or the end of what is read
    bool counted_end;    // a matching count record, and no data since
    S1Reading s1;
};

void refuse(Build& b, RecordsError error, int line)
{
    if (b.out->error == RECORDS_READ) {
        b.out->error = error;
        b.out->line = line;
    }
}

// The data of a record, at its own address.
void place(Build& b, const Record& record)
{
    for (unsigned i = 0; i < record.length && b.out->error == RECORDS_READ; ++i) {
        const uint32_t offset = record.address + i;
        const uint32_t address = b.base + (b.segment ? offset & 0xFFFF : offset);
        const uint8_t byte = record.data[i];
        b.out->address = address;
        if (address >= IMAGE_SPACE) {
            refuse(b, RECORDS_HIGH, b.line);
        } else if (written[address / 8] >> address % 8 & 1) {
            if (image[address] != byte)
                refuse(b, RECORDS_CONFLICT, b.line);
        } else {
            written[address / 8] = static_cast<uint8_t>(written[address / 8] | 1u << address % 8);
            image[address] = byte;
            b.out->low = static_cast<int>(address) < b.out->low ? static_cast<int>(address) : b.out->low;
            b.high = static_cast<int>(address) > b.high ? static_cast<int>(address) : b.high;
        }
    }
}

// One whole record of the file's format.
void take(Build& b, const Record& record)
{
    const unsigned type = record.type;
    b.counted_end = false;
    if (record.mark == ':') {
        if (type == 0) {
            place(b, record);
        } else if (type == 1) {
            b.done = true;
        } else if (type == 2 || type == 4) {
            // The base, two bytes; any other length gives none.
            if (record.length != 2)
                return refuse(b, RECORDS_COUNT, b.line);
            const uint32_t value = record.data[0] << 8 | record.data[1];
            b.segment = type == 2;
            b.base = type == 2 ? value << 4 : value << 16;
        }
        return;
    }
    if (type == 1)
        follow_s1(b.s1, record);
    if (type >= 1 && type <= 3) {
        ++b.data_records;
        place(b, record);
    } else if (type == 5 || type == 6) {
        // The count, in the address field.
        b.out->counted = record.address;
        b.out->found = b.data_records;
        if (record.address != b.data_records)
            return refuse(b, RECORDS_COUNTED, b.line);
        b.counted_end = true;
    } else if (type >= 7) {
        b.done = true;
    }
}

// A line that is neither blank nor a whole record of the file's format.
// After a count record that matched, a line that does not start like one
// of its records ends the file; anything else is damage, named by what is
// wrong with the record that the line starts like.
void not_a_record(Build& b, LineKind kind, bool ours)
{
    if (b.counted_end && !ours) {
        b.done = true;
        return;
    }
    refuse(b, !ours || kind == LINE_OTHER ? RECORDS_NOT_A_RECORD
              : kind == LINE_COUNT        ? RECORDS_COUNT
              : kind == LINE_CHECKSUM     ? RECORDS_CHECKSUM
                                          : RECORDS_TYPE,
           b.line);
}

// The image's size, once every record is in.
void finish(Build& b, bool whole)
{
    Records& out = *b.out;
    if (b.out->mark == 'S' && !b.s1.two && b.s1.lead > 0) {
        // Whatever else went wrong: read with two-byte addresses, SDCC's
        // records land on each other.
        out.error = RECORDS_SDCC_S1;
        out.line = 0;
        return;
    }
    if (out.error != RECORDS_READ)
        return;
    if (!whole)
        return refuse(b, RECORDS_NO_END, b.line);
    if (b.high < 0)
        return refuse(b, RECORDS_NO_DATA, 0);
    out.high = b.high;
    out.size = b.high + 1;
    if (out.size == IMAGE_SPACE) {
        if (image[IMAGE_SPACE - 1] != 0xFF)
            return refuse(b, RECORDS_TOO_LARGE, 0);
        // The last block's fill puts the same FF there.
        out.size = IMAGE_SPACE - 1;
    }
}

} // namespace

const uint8_t* past_line_end(const uint8_t* q, const uint8_t* end)
{
    const uint8_t* r = q;
    while (r < end && *r == '\r')
        ++r;
    if (r < end && *r == '\n')
        return r + 1;
    return q + (q < end && *q == '\r');
}

LineKind record_line(const uint8_t* p, const uint8_t* end, Record* record)
{
    // A record's bytes: its count, address, (Intel) type, data and
    // checksum, 261 at most.
    static uint8_t bytes[261];
    while (p < end && blank(*p))
        ++p;
    while (end > p && blank(end[-1]))
        --end;
    if (p == end)
        return LINE_BLANK;
    const unsigned skip = p[0] == ':' ? 1 : p[0] == 'S' && end - p > 1 && digit(p[1]) ? 2 : 0;
    const uint8_t* const q = p + skip;
    // It starts like a record: the mark and a hex digit.
    record->mark = skip && q < end && hex_digit(*q) < 16 ? p[0] : 0;
    if (!record->mark || (end - q) % 2)
        return LINE_OTHER;
    // Starting at 1 brings the FF that S-records sum to to 0.
    unsigned sum = skip - 1, n = 0;
    for (const uint8_t* h = q; h < end; h += 2, ++n) {
        const unsigned b = hex_pair(h);
        if (b > 255)
            return LINE_OTHER;
        sum += b;
        if (n < sizeof bytes)
            bytes[n] = static_cast<uint8_t>(b);
    }
    // Intel HEX: the count covers the data; the address (2 bytes), the type
    // and the checksum are 5 bytes more with the count itself. S-records:
    // it covers the address (of each type's length), the data and the
    // checksum.
    const bool intel = skip == 1;
    const unsigned type = intel ? bytes[3] : p[1] - 0x30u;
    const unsigned address_bytes = intel ? 2 : S_ADDRESS[type];
    record->type = static_cast<uint8_t>(type);
    if (!address_bytes)
        return LINE_TYPE;
    if (n != bytes[0] + (intel ? 5u : 1u) || n < address_bytes + 2)
        return LINE_COUNT;
    if (sum % 256)
        return LINE_CHECKSUM;
    uint32_t address = 0;
    for (unsigned i = 1; i <= address_bytes; ++i)
        address = address << 8 | bytes[i];
    record->address = address;
    record->data = bytes + 1 + address_bytes + intel;
    record->length = n - 2 - address_bytes - intel;
    return intel && type > 5 ? LINE_TYPE : LINE_RECORD;
}

bool read_records(int fd, TextForm form, Records* records)
{
    *records = Records{};
    records->low = IMAGE_SPACE;
    for (int i = 0; i < IMAGE_SPACE; ++i)
        image[i] = 0xFF;
    for (uint8_t& w : written)
        w = 0;
    Reader r{fd, form, text, text, false, false};
    Build b{records, 1, 0, false, 0, -1, false, false, {}};
    if (lseek(fd, 0, SEEK_SET) != 0) {
        records->error = RECORDS_UNREADABLE;
        return false;
    }
    refill(r);
    r.at += form.skip;
    // A UTF-8 byte-order mark before the first record.
    if (r.end - r.at >= 3 && r.at[0] == 0xEF && r.at[1] == 0xBB && r.at[2] == 0xBF)
        r.at += 3;
    const uint8_t *line, *line_end;
    for (int ends; !b.done && (ends = next_line(r, &line, &line_end)) >= 0; b.line += ends) {
        Record record;
        const LineKind kind = record_line(line, line_end, &record);
        if (kind == LINE_BLANK)
            continue;
        if (!records->mark)
            records->mark = record.mark;
        if (kind != LINE_RECORD || record.mark != records->mark) {
            not_a_record(b, kind, record.mark == records->mark);
        } else if (records->error == RECORDS_READ) {
            take(b, record);
        } else if (record.mark == 'S') {
            // Past a refusal, S-records are still read to their end for
            // their S1 records' addresses.
            if (record.type == 1)
                follow_s1(b.s1, record);
            b.done = record.type >= 7;
        }
        b.done = b.done || (records->error != RECORDS_READ && records->mark != 'S');
    }
    if (r.failed) {
        records->error = RECORDS_UNREADABLE;
        return false;
    }
    finish(b, b.done || b.counted_end);
    return records->error == RECORDS_READ;
}

Bytes records_image(const Records& records)
{
    return Bytes(image, static_cast<size_t>(records.size));
}
