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
//   - Archives, by their first four bytes: gzip (1F 8B, method 08, no
//     reserved flag bit), bzip2 ("BZh" and the block size digit: 30 to 3F),
//     xz (FD "7zX"), zip ("PK" and 03 04, a file's header; 05 06, the end of
//     an empty archive; or 07 08, the mark of a split one).
//   - ELF: the 16 identification bytes: the magic 7F 'E' 'L' 'F', class 1
//     or 2, data encoding 1 or 2, version 1, any OS ABI and ABI version, and
//     the seven padding bytes zero.
//   - Text: only bytes 20 to 7E, tab, form feed, CR and LF, with a UTF-8
//     byte-order mark (EF BB BF) first allowed, and followed by nothing but
//     padding: a run of 1A (Ctrl-Z: the end of a DOS text file, and what
//     XMODEM fills its last block with) or 00 bytes to the end of the file.
//     Text saved as UTF-16 with its byte-order mark (FF FE little-endian, FE
//     FF big-endian) is judged by its characters, each of which must then be
//     one of those bytes; padding may follow it as it may follow other text.
//     Every real 8051 binary has some other byte before its end. Of a file
//     too large for the loader, the head that fits is judged, up to its last
//     LF.
//   - Of a file too large for the loader, up to 128 KiB (a ROM of 64 or 128
//     KiB), the run of FF or 00 bytes at its end, when without it the file
//     would fit: the fill up to a ROM's size.
//   - Intel HEX: text whose first line that is not blank (spaces, tabs, CR)
//     starts with ':' and a hex digit.
//   - Motorola S-records: text whose first such line starts with 'S', a digit
//     and a hex digit.
//   - Other text of at least 16 characters (after a byte-order mark, before
//     padding) with a line break (LF or CR): a source file, a map, a script.
//     Shorter text, or text with no line break at all (a pattern such as
//     "UUUU"), may be code.
// Anything else is a flat binary, whatever it starts or ends with.
//
// Of a HEX or S-record file the damage is told, so that the user sees why a
// copy will not convert: from its first line on, every line (up to LF, a CR
// before it dropped) must be a record up to the end record (Intel type 01,
// S7 to S9): ':', or 'S' and a digit; then hex digit pairs, the first
// counting the data (Intel) or the pairs after it (S), all of them summing
// to 00 (Intel) or FF (S) modulo 256, and an Intel record's type 00 to 05.
// What follows the end record is not looked at. The Intel record types up
// to there tell which converter takes the file: SDCC's makebin knows data,
// end and extended linear address records (00, 01, 04) and refuses the
// others.
#pragma once

// Recognised kinds in this order: the driver's messages follow it.
enum class ImageKind {
    Flat,
    Unreadable,
    IntelHex,          // records 00, 01 and 04 only
    IntelHexSegments,  // an extended segment or a start address record (02, 03, 05)
    SRecord,
    Elf,
    Gzip,
    Bzip2,
    Xz,
    Zip,
    Text,
};

// What image_kind finds besides the kind.
struct ImageShape {
    // Of a HEX or S-record file: the first line (from 1) that is no record,
    // or -1 when the end record is missing (never said of a head); else 0.
    int damage;
    // Of a HEX or S-record file only: whether its first record starts at its
    // first byte, in 8-bit text, which the converters need (they take a
    // byte-order mark, UTF-16 or a blank line for a bad record; padding at
    // the end they leave alone, as they do what follows the end record).
    bool as_is;
    // Of a flat binary too large for the loader: the length before the fill
    // at its end, when that would fit and is not empty, else 0; and the
    // fill's byte.
    int firmware;
    unsigned fill;
};

// The largest image read whole: a ROM of 128 KiB. A larger one is read only
// as far as the loader would take it.
inline constexpr int ROM_SIZE = 2 * 65536;

// Reads the image of `size` bytes from fd's current position, once, into
// static storage: all of it when it is at most ROM_SIZE, else the head that
// the loader would take; any size above ROM_SIZE may be given as
// ROM_SIZE + 1. Unreadable: a read failed, errno says why.
ImageKind image_kind(int fd, int size, ImageShape* shape);
