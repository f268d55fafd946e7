#include "image_kind.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "image_text.h"
#include "isp.h"

namespace {

// The largest image, whole: text is told only from all of its bytes; and an
// image of up to 128 KiB, for the fill at its end. Then room for a 0 after
// what is judged and the pair of characters read just past it. Static
// storage costs the board's binary nothing on disk, and a page of it costs
// memory only once it is read into.
uint8_t contents[ROM_SIZE + 3];

} // namespace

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

namespace {

// Four bytes as one big-endian number.
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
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

// The machine in an ELF header (e_machine, at 18), in the file's byte order
// (data encoding 1: little-endian, 2: big-endian).
unsigned elf_machine(const uint8_t* header, size_t got)
{
    if (got < 20)
        return 0;
    const bool big = header[5] == 2;
    return static_cast<unsigned>(header[18 + big] | header[19 - big] << 8);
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

// ---- Lines of records -------------------------------------------------------

// What is judged of the image's characters, up to the padding at the end.
struct Judged {
    const uint8_t* begin;  // after a UTF-8 byte-order mark
    const uint8_t* end;
};

// What is judged of `got` characters: whole lines of a head, and nothing of
// the padding at the end (a run of 1A or 00 bytes). A 0 follows it, so that
// a pair of characters read at the end is no hex digit.
Judged judged(size_t got, bool head)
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
    return {p, contents + got};
}

// The lines of what is judged: whether the first that is not blank makes a
// file of records (a whole record, or in text one that starts like one);
// else, in shape->records, the first two whole records in a row, each on a
// line of its own, after other lines (RECORDS_AFTER_TEXT: the line of the
// first line that is not blank, and the records' first line).
bool records_first(const Judged& j, bool text, ImageShape* shape)
{
    int line = 1, first = 0, run = 0, run_from = 0;
    uint8_t mark = 0;
    for (const uint8_t* q = j.begin; q < j.end; ++line) {
        const uint8_t* e = q;
        while (e < j.end && *e != '\n' && *e != '\r')
            ++e;
        Record record;
        const LineKind kind = record_line(q, e, &record);
        if (kind != LINE_BLANK) {
            if (!first) {
                if (kind == LINE_RECORD || (text && record.mark))
                    return true;
                first = line;
            }
            const bool in_run = kind == LINE_RECORD && run && record.mark == mark;
            run = kind == LINE_RECORD ? (in_run ? run + 1 : 1) : 0;
            run_from = in_run ? run_from : line;
            mark = record.mark;
            if (run == 2) {
                shape->records.error = RECORDS_AFTER_TEXT;
                shape->records.mark = mark;
                shape->records.line = first;
                shape->records.from = run_from;
                return false;
            }
        }
        q = past_line_end(e, j.end);
    }
    return false;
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
    *shape = ImageShape{};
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
    if (elf(contents, got)) {
        shape->machine = elf_machine(contents, got);
        return ImageKind::Elf;
    }
    // An object file too large for the loader may be read whole all the same.
    if (omf(contents, contents + read_in, read_in == size))
        return ImageKind::Omf;
    const ImageKind packed = archive(contents, got);
    if (packed != ImageKind::Flat)
        return packed;
    TextForm form;
    got = narrowed(contents, got, head, &form);
    const Judged j = judged(got, head);
    const bool text = text_bytes(j.begin, j.end);
    if (records_first(j, text, shape)) {
        if (read_records(fd, form, &shape->records))
            return ImageKind::Records;
        return shape->records.error == RECORDS_UNREADABLE ? ImageKind::Unreadable : ImageKind::Damaged;
    }
    if (shape->records.error == RECORDS_AFTER_TEXT)
        return ImageKind::Damaged;
    return text && text_file(j.begin, j.end) ? ImageKind::Text : ImageKind::Flat;
}
