// Object and text files given where a flat binary belongs.
//
//   image_kind(fd, size, &damage)   what the image holds, from one read
//
// The loader burns whatever it is sent: a HEX file, a source file or a map
// would become the 8051's code, and the run would end in success. A text
// file programmed as code and reported done is a failure reported as
// success, so a file is judged by its shape, not by whether it is a valid
// one of its kind: a HEX file cut short or edited by hand is refused like a
// whole one. Nothing is ever converted or taken from it.
//   - Text: only bytes 20 to 7E, tab, CR and LF, except a UTF-8 byte-order
//     mark (EF BB BF) first and a Ctrl-Z (1A) last. Every real 8051 binary
//     has some other byte.
//   - Intel HEX: text whose first line that is not blank (spaces, tabs, CR)
//     starts with ':' and a hex digit;
//   - Motorola S-record: text whose first such line starts with 'S', a digit
//     and a hex digit;
//   - other text of at least 16 bytes with a line break (LF or CR) in it: a
//     source file, a map, a script. Short text and text on one line (a
//     pattern such as "UUUU") may be code and go out as they are;
//   - ELF: the 16 identification bytes: the magic 7F 'E' 'L' 'F', class 1
//     or 2, data encoding 1 or 2, version 1, any OS ABI and ABI version, and
//     the seven padding bytes zero.
// Anything else is a flat binary, whatever it starts with.
//
// Of a HEX or S-record file, the damage is told so that a user can see why
// a copy will not convert: lines (up to LF, a CR before it dropped) are
// records from that first line up to the end record (Intel type 01, S7 to
// S9), each ':' or 'S' and a digit, then hex digit pairs: the first counts
// the data (Intel) or the pairs after it (S), and all sum to 00 (Intel) or
// FF (S) modulo 256. What follows the end record is not looked at.
#pragma once

// Recognised kinds in this order: the driver's messages follow it.
enum class ImageKind { Flat, Unreadable, IntelHex, SRecord, Elf, Text };

// Reads the image from fd's current position, once, into static storage:
// all of it when size is at most the largest image, else the head that
// fits. Unreadable: a read failed, errno says why. *damage: 0, or for a
// HEX or S-record file the first line (from 1) that is no record, or -1
// when the end record is missing; the missing end record and the line cut
// by the end of a head are not told when only the head was read.
ImageKind image_kind(int fd, int size, int* damage);
