// What the user is told of an image: what was read, why it is refused, and
// the way on.
//
//   tell_read(path, records)            after step (1)'s OK, what records held
//   tell_refused(path, kind, shape)     after step (1)'s NG, what the file is
//   tell_too_large(path, size, shape)   a flat binary the loader cannot take
//   tell_not_an_option(path)            after an image that cannot be opened
//
// Every refusal says what the file is and what to give isp51 instead; where
// a command makes that, the command, ready to paste, and only one that
// cannot hurt, in sh (dash), bash and busybox ash:
//   - It replaces nothing: an unpacker that refuses to replace a file and
//     removes its output when it fails, in GNU's tools and busybox's alike,
//     is given the file alone (gunzip NAME.gz); any other command makes its
//     file under noclobber (set -C, in a subshell) before anything is
//     written to it, or its directory with mkdir, and removes it when it
//     fails. Where that name is taken, it stops with the shell's "File
//     exists". An archive unpacks into the directory firmware, or
//     new-firmware when the image has that name itself.
//   - What the terminal shows is what runs: the image is named as one word
//     of a POSIX shell, in single quotes when a shell would split or expand
//     it, after ./ when it starts with '-' or '@'; each program is given it
//     where it takes it literally (tar, and unzip or 7z when the name holds
//     a pattern character, read it from standard input). A name with a
//     control character gets no command, only the advice to rename it.
#pragma once

#include "image_kind.h"

void tell_read(const char* path, const Records& records);
void tell_refused(const char* path, ImageKind kind, const ImageShape& shape);
// `size` as the file system tells it; `shape` as image_kind left it.
void tell_too_large(const char* path, long long size, const ImageShape& shape);
// The one more line for a path that reads like one of the usage text's
// options (-f, --file, -h, --help); nothing for any other.
void tell_not_an_option(const char* path);
