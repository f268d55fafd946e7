// What an image that is refused at step (1) is told: what it is, and the
// command that makes the flat binary of it, ready to paste into a shell.
//
//   tell_refused(path, kind, shape)     an object, archive or text file
//   tell_too_large(path, size, shape)   a flat binary the loader cannot take
//
// A command is worth pasting only if it cannot hurt, in sh (dash), busybox
// ash and bash:
//   - It makes what the loader needs: a HEX, S-record or ELF file becomes
//     the binary that SDCC's makebin makes, code at its own address and
//     gaps filled with FF from address 0, whichever converter reads it.
//   - It replaces nothing: a file is created under noclobber (set -C, in a
//     subshell) before anything is written to it, an archive unpacks into a
//     directory that mkdir makes; where that name is taken, the command
//     stops with the shell's "File exists". Its output is firmware.bin or
//     the directory firmware, or new-firmware.bin and new-firmware when the
//     image has that name itself.
//   - It leaves nothing behind when it fails (a cut-off archive, a program
//     that is missing): the file or directory that it made is removed.
//   - What the terminal shows is what runs: the image is named as one word
//     of a POSIX shell, in single quotes when a shell would split or expand
//     it, after ./ when it starts with '-' or '@'; each program is given it
//     where it takes it literally (tar, and unzip or 7z when the name holds
//     a pattern character, read it from standard input). A name with a
//     control character gets no command, only the advice to rename it.
#pragma once

#include "image_kind.h"

// The line after step (1)'s [ NG ] for a kind from IntelHex on, and for a
// damaged HEX or S-record file where it goes wrong.
void tell_refused(const char* path, ImageKind kind, const ImageShape& shape);

// The lines after step (1)'s [ NG ] for a flat binary of `size` bytes, more
// than the loader takes, and the fill at its end that image_kind found.
void tell_too_large(const char* path, long long size, const ImageShape& shape);
