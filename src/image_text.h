// Whether an image's characters are text: a source file, a map, notes, a
// HEX file's lines.
//
//   narrowed(buf, got, head, &form)  UTF-16 taken as its characters, in place
//   text_bytes(begin, end)           only the characters that text has
//   text_file(begin, end)            long enough to be a file of lines
//
// A text file programmed as code and reported done is a failure reported as
// success, so text is refused. But a binary need not have a control byte:
// a first test written in assembly from address 0 may have none, and 0A or
// 0D among its counts. What it has is bytes above 7F in no pattern that
// text has, most of its bytes in long runs beside opcodes and operands, its
// loops closed by SJMP (80) back. So bytes above 7F make text only when they
// read as text in a code page that text is written in: UTF-8; a double-byte
// code page, Chinese or Korean (GB2312, GBK, Big5, EUC-KR) or Japanese
// (Shift-JIS), its pairs nearly all from the code page's core; an 8-bit code
// page of Latin letters (Latin-1, CP1252, CP1250), whose letters sit few and
// apart among ASCII; or one of another alphabet (Cyrillic in CP1251, KOI8-R,
// ISO-8859-5 or CP866; Greek, Hebrew, Arabic, Thai), whose letters stand in
// words between blanks, line ends and punctuation. The why of each rule
// stands beside its function in image_text.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "image_records.h"

// UTF-16 (an editor's "Unicode", iconv's UTF-16LE or UTF-16BE): after a
// byte-order mark (FF FE little-endian, FE FF big-endian), or without one
// when one of its first two bytes is 0 and the other is not, every
// character up to the padding at the end (00 and 1A bytes) has a high byte
// of 0. Such characters are written over the `got` bytes at buf, one byte
// each, the mark left out, and their count returned; *form then tells how
// the file stores them. Anything else is left as it is (got returned, form
// NARROW). A head (the part of a larger file) ends in half a character,
// which is left out; so is a whole file's last byte when its length is odd.
size_t narrowed(uint8_t* buf, size_t got, bool head, TextForm* form);

// Whether [begin, end) holds no control byte (00 to 1F, 7F) but tab, form
// feed, CR and LF, and its bytes above 7F, if any, read as text in one of
// the code pages above. The byte at `end` must be readable and 0.
bool text_bytes(const uint8_t* begin, const uint8_t* end);

// Whether text is long enough to be a file of lines: 16 characters and a
// line break (LF or CR). Shorter text, or text with no line break at all (a
// pattern such as "UUUU"), may be code.
bool text_file(const uint8_t* begin, const uint8_t* end);
