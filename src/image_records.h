// Intel HEX and Motorola S-records, read into the image the loader is sent.
//
//   record_line(line, end, &record)   what one line is: blank, a whole record,
//                                     or why it is none
//   past_line_end(q, end)             past the line end at q, if one is there
//   read_records(fd, form, &records)  the whole file, once from its start, into
//                                     the image; its verdict in `records`
//   records_image()                   that image: records.size bytes
//
// The loader writes from address 0, so the image runs from 0 to the highest
// address the records write, and what no record writes is FF, as erased
// flash is: code placed higher up (SDCC's --code-loc 0x2000) lands at its
// own address. These are the bytes of SDCC's `makebin -p -s 65536`.
//
// What is read: Intel HEX records of types 00 (data), 01 (end of file), 02
// and 04 (the base of the addresses after them: a segment, within which
// they wrap, or the upper 16 bits), 03 and 05 (a start address, which the
// 8051 has no use for); S-records S0 (a header), S1, S2 and S3 (data with an
// address of 2, 3 or 4 bytes), S5 and S6 (the count of data records so far),
// S7, S8 and S9 (the end). Records come in any order, their digits in
// either case, with blanks before and after them on their line (spaces,
// tabs, form feeds, and the Ctrl-Z and zero bytes that transfers leave);
// lines end in LF, CR LF or a CR alone (a run of CRs before an LF is one
// line end, as editors show it), and blank lines may stand anywhere. What
// follows the end record is not looked at: an XMODEM transfer's fill, a
// comment, binary. A count record that matches the data records before it
// ends the file as well when nothing follows it but lines that do not start
// like a record of the file's format: srec_cat writes no S9 when it knows
// no start address.
//
// Whatever else a line holds, the file is refused at the first line that
// shows it, so that no image is built from a file that is damaged: a line
// that is not a record of the file's format, a record whose count or
// checksum does not match, a record type that the format does not have, data
// at 10000h or above, a byte that two records give different values, a
// count record that does not match. So is a file with no end record (a copy
// cut off), with no data, with an image of 65,536 bytes whose last byte is
// not FF (an FF there is what the last block's fill puts there anyway, and
// is left off), and SDCC's S-records, whose S1 records carry three-byte
// addresses (follow_s1 in image_records.cpp), named as such whatever else
// they show: their linker lays some records out elsewhere than in the Intel
// HEX it writes of the same code.
//
// One read: read_records reads the file from its start, in pieces of 4 KiB
// (of characters: twice that of UTF-16), once, up to its end record. The
// image, and a bit for each byte that a record writes, are static storage
// (72 KiB, bss), as are the pieces; record_line keeps a record's bytes in
// static storage until its next call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "isp.h"

// What one line is, and of a whole record its fields.
enum LineKind : uint8_t {
    LINE_BLANK,     // nothing but blanks
    LINE_RECORD,    // a whole record
    LINE_OTHER,     // no record: no mark, a character that is no hex digit, an odd count of digits
    LINE_COUNT,     // its count does not match its length
    LINE_CHECKSUM,  // its checksum does not match
    LINE_TYPE,      // a type that the format does not have
};
struct Record {
    uint8_t mark;        // of a line that starts like a record (its mark and a hex digit): the mark, else 0
    uint8_t type;        // Intel 00 to 05; S 0 to 9
    uint32_t address;
    const uint8_t* data; // the data's bytes, in record_line's static storage until its next call
    unsigned length;
};

// How the file's characters are stored: after `skip` characters (UTF-16's
// byte-order mark), one byte each, or two (UTF-16, as an editor's "Unicode" saves it),
// little- or big-endian. A character of UTF-16 above FF is no character of
// a record.
enum Width : uint8_t { NARROW, WIDE_LE, WIDE_BE };
struct TextForm {
    uint8_t skip;
    uint8_t width;
};

// The verdict on a file of records. `error` is RECORDS_READ for an image
// built; else why the file is refused, `line` the line (from 1) where it
// shows, and the fields that the message names.
enum RecordsError : uint8_t {
    RECORDS_READ,
    RECORDS_NOT_A_RECORD,
    RECORDS_COUNT,
    RECORDS_CHECKSUM,
    RECORDS_TYPE,
    RECORDS_HIGH,         // data at `address`, 10000h or above
    RECORDS_CONFLICT,     // other bytes at `address` than an earlier line
    RECORDS_COUNTED,      // a count record of `counted` data records, where there are `found`
    RECORDS_NO_END,
    RECORDS_NO_DATA,
    RECORDS_TOO_LARGE,    // 65,536 bytes, its last byte not FF
    RECORDS_SDCC_S1,      // S1 records with three-byte addresses
    RECORDS_UNREADABLE,   // a read failed: errno says why
    RECORDS_AFTER_TEXT,   // records from line `from` on, after other text (told by image_kind)
};
struct Records {
    uint8_t mark;     // ':' or 'S', of the first record
    uint8_t error;
    int line;
    uint32_t address;
    uint32_t counted, found;
    int low, high;    // the lowest and the highest address written
    int size;         // the image's size: from 0 to the highest address written, but an FF at FFFFh
    int from;
};

LineKind record_line(const uint8_t* line, const uint8_t* end, Record* record);
const uint8_t* past_line_end(const uint8_t* q, const uint8_t* end);

// Reads fd from its start to its end record (or its end), in pieces, into
// static storage; returns records->error == RECORDS_READ.
bool read_records(int fd, TextForm form, Records* records);
Bytes records_image(const Records& records);
