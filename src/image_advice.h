// What an image that is refused at step (1) is told: what it is, and the
// command that makes the flat binary of it, ready to paste into a shell.
//
//   tell_refused(path, kind, shape)     an object, archive or text file
//   tell_too_large(path, size, shape)   a flat binary the loader cannot take
//
// A command is worth pasting only if it cannot hurt: the image is named as
// one word of a POSIX shell, in single quotes when a shell would split or
// expand it, and as ./-name when it starts with '-', which the converters
// would read as an option. No command writes to the file it reads: the
// output is firmware.bin (firmware.txt for the records that tr cleans on
// the way), or new-firmware.bin and new-firmware.txt when the image has one
// of those names, in any case, as a FAT stick or a Windows share takes
// FIRMWARE.BIN for firmware.bin. Archives unpack with tar -k, which stops
// rather than replace a file of the same name, and unzip, which asks.
#pragma once

#include "image_kind.h"

// The line after step (1)'s [ NG ] for a kind from IntelHex on, and for a
// damaged HEX or S-record file where it goes wrong.
void tell_refused(const char* path, ImageKind kind, const ImageShape& shape);

// The lines after step (1)'s [ NG ] for a flat binary of `size` bytes, more
// than the loader takes, and the fill at its end that image_kind found.
void tell_too_large(const char* path, long long size, const ImageShape& shape);
