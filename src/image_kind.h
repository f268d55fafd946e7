// Object and text files given where a flat binary belongs.
//
//   image_kind(fd, size, &damage)   what the image holds, from one read
//
// The loader burns whatever it is sent: a HEX file, a source file or a map
// would become the 8051's code, and the run would end in "(4) Done." A text
// file programmed as code and reported done is a failure reported as
// success. So a file is judged by its shape, not by whether it is a valid
// one of its kind: a HEX file that was cut off, edited or saved by another
// tool is refused like a whole one. Nothing is converted or taken from it.
//   - Text: only bytes 20 to 7E, tab, form feed, CR and LF, a UTF-8
//     byte-order mark (EF BB BF) first and a Ctrl-Z (1A) last allowed. Every
//     real 8051 binary has some other byte. Of a file too large for the
//     loader, the head that fits is judged, up to its last LF.
//   - Intel HEX: text whose first line that is not blank (spaces, tabs, CR)
//     starts with ':' and a hex digit.
//   - Motorola S-records: text whose first such line starts with 'S', a digit
//     and a hex digit.
//   - Other text of at least 16 bytes with a line break (LF or CR): a source
//     file, a map, a script. Shorter text, or text on a single line (a
//     pattern such as "UUUU"), may be code.
//   - ELF: the 16 identification bytes: the magic 7F 'E' 'L' 'F', class 1
//     or 2, data encoding 1 or 2, version 1, any OS ABI and ABI version, and
//     the seven padding bytes zero.
// Anything else is a flat binary, whatever it starts with.
//
// Of a HEX or S-record file the damage is told, so that the user sees why a
// copy will not convert: from its first line on, every line (up to LF, a CR
// before it dropped) must be a record up to the end record (Intel type 01,
// S7 to S9): ':', or 'S' and a digit; then hex digit pairs, the first
// counting the data (Intel) or the pairs after it (S), all of them summing
// to 00 (Intel) or FF (S) modulo 256. What follows the end record is not
// looked at.
#pragma once

// Recognised kinds in this order: the driver's messages follow it.
enum class ImageKind { Flat, Unreadable, IntelHex, SRecord, Elf, Text };

// Reads the image of `size` bytes from fd's current position, once, into
// static storage: all of it, or the head that fits when size is larger than
// the largest image. Unreadable: a read failed, errno says why. *damage: for
// a HEX or S-record file the first line (from 1) that is no record, or -1
// when the end record is missing (never said of a head); else 0.
ImageKind image_kind(int fd, int size, int* damage);
