// What an image file holds, from its first bytes and its lines.
//
//   image_kind(fd, size, &shape)   the kind, and what the messages name
//
// The loader burns whatever it is sent, and a run that sends it a source
// file, an archive or a program for another machine ends in "(4) Done." all
// the same: a failure reported as success. So the file is looked at first,
// in this order (the first that fits decides); the why of each rule stands
// beside its function:
//   - ELF, by its 16 identification bytes; OMF-51 object files (SDCC's
//     .omf, beside its .ihx), by the checksummed chain of their records
//     from the first byte to the end; ar libraries ("!<arch>"); archives and
//     compressed files by their first bytes: gzip, bzip2, xz, zstd, lz4,
//     compress, lzip, lzma, zip, 7z, RAR, tar (image_kind.cpp has them all).
//   - Intel HEX and S-records, from the file's first line that is not
//     blank (after a UTF-8 byte-order mark, or as UTF-16's characters): a
//     whole record there, or in a text file a line that starts like one (a
//     mark and a hex digit), makes a file of records, read whole into the
//     image by read_records (image_records.h), whatever else the file holds.
//     A binary that holds records further on (a monitor that prints
//     ":00000001FF") is no file of records.
//   - Whole records after other text: two or more in a row, each on a line
//     of its own (blank lines between them aside), behind lines that are
//     not records: a terminal's capture, a log and then the records. Such a
//     file is a damaged one of records, and refused.
//   - Text (image_text.h): its characters read as text, 16 of them at
//     least, with a line break.
// Anything else is a flat binary, sent from the file byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "image_records.h"

// The driver's messages follow this order.
enum class ImageKind : uint8_t {
    Flat,        // a flat binary: the blocks come from the file
    Records,     // Intel HEX or S-records read into the image: shape.records
    Unreadable,  // a read failed: errno says why
    Damaged,     // records that make no image: shape.records says why
    Elf,         // shape.machine is its machine
    Omf,         // an OMF-51 object file: SDCC's with --debug, beside its .ihx
    Library,     // an ar archive: a library of object files, sdar's .lib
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
    // Of a flat binary too large for the loader: the length before the fill
    // at its end, when that would fit and is not empty, else 0; and the
    // fill's byte.
    int firmware;
    unsigned fill;
    // Of an ELF file: its machine, as its header gives it (0: none, 165:
    // the 8051).
    unsigned machine;
    // Of Intel HEX or S-records: the image, or why there is none. Of
    // records after other text (Damaged, RECORDS_AFTER_TEXT): the first line
    // that is not blank, and in `from` the line the records start at.
    Records records;
};

// The largest file read whole: a ROM of 128 KiB. Of a larger one, only the
// head that the loader would take is looked at; a file of records is read
// whole all the same, as long as its image fits.
inline constexpr int ROM_SIZE = 2 * 65536;

// Up to `want` bytes of fd into buf, a read cut short by a signal taken up
// again. Returns how many came (fewer only at the end of the file), or -1.
ssize_t read_up_to(int fd, uint8_t* buf, size_t want);

// Reads the image of `size` bytes from fd's start, once, into static
// storage: all of it when it is at most ROM_SIZE, else the head of 65,535
// bytes; any size above ROM_SIZE may be given as ROM_SIZE + 1. A file of
// records is then read once more from its start, whole (read_records).
// Unreadable: a read failed, errno says why.
ImageKind image_kind(int fd, int size, ImageShape* shape);
