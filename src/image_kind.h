// Object, text and archive files given where a flat binary belongs.
//
//   image_kind(fd, size, &shape)   what the image holds, from one read
//
// The loader burns whatever it is sent: a HEX file, a source file or a map
// would become the 8051's code, and the run would end in "(4) Done." A text
// file programmed as code and reported done is a failure reported as
// success. So a file is judged by its shape, not by whether it is a valid
// one of its kind: a HEX file that was cut off, edited, saved by another
// tool or padded by a transfer is refused like a whole one. Nothing is
// converted or taken from it.
//   - Archives, by their first bytes: gzip (1F 8B, method 08, no reserved
//     flag bit), bzip2 ("BZh" and the block size digit: 30 to 3F), xz (FD
//     "7zX"), zstd (28 B5 2F FD), lz4 (04 22 4D 18, a frame; 02 21 4C 18,
//     the legacy format), compress (1F 9D and its flags, 80 to 9F: block
//     mode and the code size), lzip ("LZIP"), zip ("PK" and 03 04, a file's
//     header; 05 06, the end of an empty archive; or 07 08, the mark of a
//     split one), 7z ("7z" BC AF), RAR ("Rar!", both its formats); lzma as
//     lzma and xz --format=lzma write it: the properties 5D (lc 3, lp 0,
//     pb 2, what every writer uses unless told otherwise), a dictionary of
//     whole 256-byte pages (its low byte 00), and a size that is unknown
//     (eight FF bytes) or below 4 GiB. Tar by "ustar" at offset 257, the
//     POSIX form ("ustar" 00 "00") or GNU's ("ustar  " 00). Every 8051
//     firmware starts with code, and none of these is a plausible start:
//     the one that could be (02 21 4C 18: LJMP 214C, then DEC R0 in the
//     first interrupt vector) is no layout a compiler makes.
//   - ELF: the 16 identification bytes: the magic 7F 'E' 'L' 'F', class 1
//     or 2, data encoding 1 or 2, version 1, any OS ABI and ABI version, and
//     the seven padding bytes zero.
//   - OMF-51 (the object format of 8051 tools; SDCC writes one with
//     --debug beside its .ihx): a chain of records from the first byte to
//     the end, each a type, a 16-bit little-endian length that counts the
//     rest of it, and a last byte that brings the sum of its bytes to 0
//     modulo 256; the first a module header (02) whose length is its name's
//     and 4; two records at least, then nothing but padding (00, 1A). Of a
//     head, the chain up to where the head ends. A binary that starts with
//     02 (LJMP) is no such chain.
//   - An ar library (ar's and sdar's .lib, .a): "!<ar" ("!<arch>" LF).
//   - UTF-16 (an editor's "Unicode", iconv's UTF-16LE or UTF-16BE): after a
//     byte-order mark (FF FE little-endian, FE FF big-endian), or without
//     one when one of its first two bytes is 0 and the other is not, every
//     character up to the padding has a high byte of 0; its characters are
//     then judged in place of its bytes. A file cut at an odd length keeps
//     half a character at its end, which is left out.
//   - Text: no control byte (00 to 1F, 7F) but tab, form feed, CR and LF
//     before the padding at the end: a run of 1A (Ctrl-Z: the end of a DOS
//     text file, and what XMODEM fills its last block with) or 00 bytes to
//     the end of the file. Bytes above 7F make a file text only when they
//     read as text in a code page that text is written in: UTF-8; a
//     double-byte code page, Chinese or Korean (GB2312, GBK, Big5, EUC-KR)
//     or Japanese (Shift-JIS), its pairs nearly all from the code page's
//     core; an 8-bit code page of Latin letters (Latin-1, CP1252, CP1250),
//     whose letters sit few and apart among ASCII; or one of another
//     alphabet (Cyrillic in CP1251, KOI8-R, ISO-8859-5 or CP866; Greek,
//     Hebrew, Arabic, Thai), whose letters stand in words between blanks,
//     line ends and punctuation. A binary need not have a control byte: a
//     first test written in assembly from address 0 may have none, and 0A
//     or 0D among its counts; what it has is bytes above 7F in no such
//     pattern, most of its bytes in long runs beside opcodes and operands,
//     its loops closed by SJMP (80) back. Of a file too large for the
//     loader, what precedes its fill (below) is judged when it would fit,
//     as that file would be; else the head that fits, up to its last line
//     end.
//   - Of a file too large for the loader, up to 128 KiB (a ROM of 64 or 128
//     KiB), the run of FF or 00 bytes at its end, when without it the file
//     would fit: the fill up to a ROM's size.
//   - Intel HEX: a file whose first line that is not blank (spaces, tabs,
//     form feeds) is a whole, valid Intel HEX record, whatever follows it
//     (a comment in another code page, binary after the end record); or
//     text whose first such line starts with ':' and a hex digit; or a file
//     whose whole records, read from the first one that ends its line,
//     outnumber the lines before it that are not blank, whatever precedes
//     them there (a terminal's output, a stray NUL, ESC or Ctrl-Z, notes):
//     its converter cannot read it as it stands.
//   - Motorola S-records: the same with 'S', a digit and a hex digit.
//   - Other text of at least 16 characters (after a UTF-8 byte-order mark,
//     before padding) with a line break (LF or CR): a source file, a map, a
//     script. Shorter text, or text with no line break at all (a pattern
//     such as "UUUU"), may be code.
// Anything else is a flat binary, whatever it starts or ends with.
//
// Of a HEX or S-record file the damage is told, so that the user sees why a
// copy will not convert, and only what the converter refuses (SDCC's makebin
// for Intel HEX, objcopy for the rest; both were run on each case): from its
// first record on, every line up to the end record (Intel type 01, S7 to
// S9) must be blank or a record: ':', or 'S' and a digit; then hex digit
// pairs, the first counting the data (Intel) or the pairs after it (S), all
// of them summing to 00 (Intel) or FF (S) modulo 256, and an Intel record's
// type 00 to 05; then blanks at most. A line ends at LF, CR LF, CR alone or
// CR CR LF (CR CR without an LF is two line ends). Lines are counted from
// the file's first, whatever precedes the records. What follows the end
// record is not looked at. The Intel record types up to there tell which
// converter takes the file: makebin knows data, end and extended linear
// address records (00, 01, 04) and refuses the others.
#pragma once
#include <cstdint>

// Recognised kinds in this order: the driver's messages follow it.
enum class ImageKind : uint8_t {
    Flat,
    Unreadable,
    IntelHex,          // records 00, 01 and 04 only
    IntelHexSegments,  // an extended segment or a start address record (02, 03, 05)
    SRecord,
    Elf,
    Omf,      // an OMF-51 object file: SDCC's with --debug, beside its .ihx
    Library,  // an ar archive: a library of object files, sdar's .lib
    Gzip,
    Bzip2,
    Xz,
    Zstd,
    Lz4,
    Compress,
    Lzip,
    Lzma,
    Zip,
    SevenZip,
    Rar,
    Tar,
    Text,
};

// What image_kind finds besides the kind.
struct ImageShape {
    // Of a HEX or S-record file: the first line (from 1) that is neither
    // blank nor a record, or -1 when the end record is missing (never said
    // of a head); else 0.
    int damage;
    // Of a HEX or S-record file only: whether its converter reads it as it
    // stands: its first record at its first byte, in 8-bit text (a
    // byte-order mark, UTF-16, a blank line or anything else first is a bad
    // record to both converters), and for objcopy no blanks at the end of a
    // line (makebin reads past them). Padding at the end they leave alone,
    // as they do what follows the end record.
    bool as_is;
    // Of a flat binary too large for the loader: the length before the fill
    // at its end, when that would fit and is not empty, else 0; and the
    // fill's byte.
    int firmware;
    unsigned fill;
    // Of a HEX or S-record file: its records as 8-bit text, from the start
    // of the first record's line (what precedes the record there included)
    // to the end of what was judged, in image_kind's static storage. The
    // conversion depends on their addresses.
    const uint8_t* records;
    const uint8_t* records_end;
};

// The largest image read whole: a ROM of 128 KiB. A larger one is read only
// as far as the loader would take it.
inline constexpr int ROM_SIZE = 2 * 65536;

// Reads the image of `size` bytes from fd's current position, once, into
// static storage: all of it when it is at most ROM_SIZE, else the head that
// the loader would take; any size above ROM_SIZE may be given as
// ROM_SIZE + 1. Unreadable: a read failed, errno says why.
ImageKind image_kind(int fd, int size, ImageShape* shape);
