// Object files given where a flat binary belongs.
//
//   image_kind(fd, size)   what the image holds, from one read of its bytes
//
// The loader burns whatever it is sent: an Intel HEX, S-record or ELF file
// would become the 8051's code as ASCII text or file headers, and the run
// would end in success. Such a file is only recognised, to be refused with
// the conversion it needs; nothing is ever converted or taken from it.
// Recognition is strict, so that a flat binary is never refused for what it
// happens to start with:
//   - Intel HEX: every line a record (':', then hex digits: count, address,
//     type, count data bytes, checksum) whose bytes sum to 0 modulo 256,
//     lines ending in LF or CR LF, no empty line, and the first end-of-file
//     record (type 01) ending the file, with or without its line end;
//   - Motorola S-record: at least one line, every line a record ('S', a type
//     digit other than 4, then hex digits: count, address of the type's
//     length, data, checksum) whose count matches the line and whose bytes
//     from the count to the checksum sum to FF modulo 256; the same line ends;
//   - ELF: the 16 identification bytes: the magic 7F 'E' 'L' 'F', class 1
//     or 2, data encoding 1 or 2, version 1, any OS ABI and ABI version, and
//     the seven padding bytes zero.
// Anything else is a flat binary, whatever it holds.
#pragma once

// The object files in this order: the driver's messages follow it.
enum class ImageKind { Flat, Unreadable, IntelHex, SRecord, Elf };

// Reads up to size bytes (at most the largest image) from fd's current
// position, once, into static storage. Unreadable: a read failed, errno
// says why.
ImageKind image_kind(int fd, int size);
