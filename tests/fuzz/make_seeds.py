#!/usr/bin/env python3
"""Writes the seed corpus: a few runs that reach each way a run can end.

Each seed is: image size (2 bytes, little endian), the image, the stream of
answers the peer plays back. Its name says how the run ends (for a file of
records that reads whole, the stream answers the blocks of the image read
from it). Run from anywhere; rewrites the seeds it names in
tests/fuzz/corpus/ (a reproducer kept there, such as seed-late-answers-refused,
is no seed of this script).
"""
import os

HANDSHAKE = b"\x55\xb2\x03\x00\x5e"          # answers to exchanges 0-4
VERSION = b"20030919"                         # answer to exchange 5
SIZE_DIALOGUE = b"\xc0\x00\x00\xc2\x00\x00\x00\x00"  # exchanges 6-11
RESET = b"\xca\xca"                           # the wait after the blocks, then the reset's


def image(n):
    return bytes((i * 37 + 11) & 0xFF for i in range(n))


def seed(img, stream):
    return len(img).to_bytes(2, "little") + img + stream


def ihex(rtype, address, data=b""):
    """An Intel HEX record with its checksum."""
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + data
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


def srec(rtype, address_len, address, data=b""):
    """An S-record of `rtype` with an address of `address_len` bytes."""
    body = bytes([address_len + len(data) + 1]) + address.to_bytes(address_len, "big") + data
    return "S%d" % rtype + (body + bytes([0xFF - sum(body) & 0xFF])).hex().upper()


def lines(records, eol="\n"):
    return "".join(r + eol for r in records).encode()


def omf_record(rtype, content):
    """An OMF-51 record: type, length (content and checksum), content, checksum."""
    r = bytes([rtype]) + (len(content) + 1).to_bytes(2, "little") + content
    return r + bytes([-sum(r) & 0xFF])


OMF_HEADER = omf_record(0x02, b"\x05hello\xff\x00")
OMF = OMF_HEADER + omf_record(0x06, b"\x00\x00\x00" + image(60)) + omf_record(0x04, b"\x05hello\x00\x00\x0f\x00")

# A library of one member, as ar and SDCC's sdar write it.
AR = (b"!<arch>\n" + b"blink.rel/".ljust(16) + b"1700000000".ljust(12) + b"0".ljust(6) + b"0".ljust(6) +
      b"100644".ljust(8) + b"32".ljust(10) + b"`\n" + b"XL2\nH 1 areas 2 global symbols\n\n")

HEX = [ihex(0, 0, b"\x02\x00\x30"), ihex(0, 0x30, image(16)), ihex(0, 0x40, image(8)), ihex(1, 0)]
HEX_SIZE = 0x48  # the image: 0000h to 0047h


def s_file(data_type, end_type):
    """The same code as S-records of one address length: a header, data
    records, the count of them, the end record."""
    length = data_type + 1
    return ([srec(0, 2, 0, b"hello")] +
            [srec(data_type, length, at, image(0x48)[at:at + 24]) for at in range(0, 0x48, 24)] +
            [srec(5, 2, 3), srec(end_type, 11 - end_type, 0)])


S19 = s_file(1, 9)
S_SIZE = 0x48


def elf(encoding, machine):
    """An ELF header of 32-bit class, its machine in its data encoding's order."""
    order = "little" if encoding == 1 else "big"
    return (b"\x7fELF\x01" + bytes([encoding, 1]) + bytes(9) + (2).to_bytes(2, order) +
            machine.to_bytes(2, order) + (1).to_bytes(4, order) + bytes(32))

# SDCC's S-records: S1 records with three-byte addresses, an empty one where
# each area starts, code at 0100h.
SDCC_S19 = [srec(1, 3, 0), srec(1, 3, 0, b"\x02\x01\x00"), srec(1, 3, 0x100)]
SDCC_S19 += [srec(1, 3, 0x100 + at, image(40)[at:at + 13]) for at in range(0, 40, 13)] + [srec(9, 2, 0)]

TERMINAL = b"Downloading...\r\x1b[K"

NOTES = "Firmware f\u00fcr Platine B\nGr\u00f6\u00dfe: 2 KiB\n"
NOTES_CYRILLIC = "\u041f\u0440\u043e\u0448\u0438\u0432\u043a\u0430 \u0434\u043b\u044f \u043f\u043b\u0430\u0442\u044b \u0411\n\u0412\u0435\u0440\u0441\u0438\u044f 1.2, \u0440\u0430\u0437\u043c\u0435\u0440: 2 \u041a\u0438\u0411\n"
NOTES_CJK = "\u56fa\u4ef6\u8bf4\u660e\n\u7248\u672c 1.2\n"


def flat(img):
    """A flat binary, programmed."""
    return seed(img, good(len(img)) + RESET)


def good(n, acks=None):
    blocks = (n + 127) // 128
    acks = blocks if acks is None else acks
    return HANDSHAKE + VERSION + SIZE_DIALOGUE + b"\x01\x00" * acks


seeds = {
    "empty-programmed": seed(b"", good(0) + RESET),
    "one-byte-programmed": seed(image(1), good(1) + RESET),
    "200-programmed": seed(image(200), good(200) + RESET),
    "1280-programmed": seed(image(1280), good(1280) + RESET),
    "1500-lost-after-3-blocks": seed(image(1500), good(1500, acks=3)),
    # Quiet from the last trailer on, once trailers had been answered: lost.
    "1500-lost-at-the-last-trailer": seed(image(1500), good(1500, acks=11) + b"\x01"),
    # Quiet from the first request after the version on: the waits of two
    # whole blocks end the run (the requests' are not counted with them),
    # or those of the only block and the end, or, with no block, the end.
    "200-lost-after-its-version": seed(image(200), HANDSHAKE + VERSION),
    "1500-lost-after-its-version": seed(image(1500), HANDSHAKE + VERSION),
    "128-lost-after-its-version": seed(image(128), HANDSHAKE + VERSION),
    "empty-lost-after-its-version": seed(b"", HANDSHAKE + VERSION),
    # Quiet from block 1's trailer on: named block 1, where it began.
    "1500-lost-at-block-1s-trailer": seed(image(1500), good(1500, acks=0) + b"\x01"),
    # Quiet from the only trailer on: no answer to a trailer ever came, so
    # nothing changed.
    "128-quiet-from-its-trailer-programmed": seed(image(128), good(128, acks=0) + b"\x01"),
    "300-silent": seed(image(300), b""),
    "wrong-last-digit": seed(image(129), HANDSHAKE + b"20030918" + SIZE_DIALOGUE),
    "seven-digits": seed(image(129), HANDSHAKE + b"2003091"),
    "echoing-peer": seed(image(256), b"\x55\x55\x55\x55\x00\xb2\x00\x03\x5e\x00" * 8),
    # Everything the tool sent, handed back: the version answer is its own bytes.
    "echoed-requests": seed(image(256), b"\xf6\x01\xf7\x55\x55\x55\x55\x00\xb2\x00\x03\x5e\x00"),
    # Intel HEX and S-records, read into the image that is sent: line ends of
    # every kind, lower case, a byte-order mark, blank lines and blanks,
    # records out of order, the types that set a base or a start address,
    # each S-record address length with its end record, a count record last
    # in place of one, UTF-16, padding after the end, code placed higher up.
    "intel-hex-programmed": seed(lines(HEX), good(HEX_SIZE) + RESET),
    "intel-hex-crlf-programmed": seed(lines(HEX, "\r\n"), good(HEX_SIZE) + RESET),
    "intel-hex-cr-programmed": seed(lines(HEX, "\r"), good(HEX_SIZE) + RESET),
    # A run of CRs before an LF is one line end.
    "intel-hex-cr-cr-lf-programmed": seed(lines(HEX, "\r\r\n"), good(HEX_SIZE) + RESET),
    "intel-hex-lower-case-programmed": seed(lines(HEX).lower(), good(HEX_SIZE) + RESET),
    "intel-hex-bom-ctrl-z-programmed": seed(b"\xef\xbb\xbf\r\n" + lines(HEX, "\r\n") + b"\x1a", good(HEX_SIZE) + RESET),
    "intel-hex-blanks-and-blank-lines-programmed":
        seed(b"\n \n" + "".join("\t" + r + "  \n\n" for r in HEX).encode(), good(HEX_SIZE) + RESET),
    # CR CR without an LF: two line ends, around an empty line.
    "intel-hex-blanks-and-cr-cr-programmed": seed(b":0100000002FD \r\r\t\n:00000001FF\r", good(1) + RESET),
    "intel-hex-out-of-order-programmed": seed(lines([HEX[2], HEX[0], HEX[1], HEX[3]]), good(HEX_SIZE) + RESET),
    # The same bytes twice are taken.
    "intel-hex-same-bytes-twice-programmed": seed(lines(HEX[:3] + [HEX[1]] + HEX[3:]), good(HEX_SIZE) + RESET),
    "intel-hex-02-04-03-05-records-programmed":
        seed(lines([ihex(2, 0, b"\x00\x10"), ihex(0, 0x0000, image(8)), ihex(4, 0, b"\x00\x00"),
                    ihex(0, 0x0000, b"\x02\x00\x30"), ihex(3, 0, b"\x00\x00\x00\x00"), ihex(5, 0, bytes(4)),
                    ihex(1, 0)]), good(0x108) + RESET),
    "intel-hex-02-record-after-a-blank-line-programmed":
        seed(b"\n" + lines([ihex(2, 0, b"\x00\x00")] + HEX), good(HEX_SIZE) + RESET),
    # Code placed at 2000h, FF below it.
    "intel-hex-code-at-2000h-programmed":
        seed(lines([ihex(0, 0x2000 + at, image(40)[at:at + 16]) for at in range(0, 40, 16)] + [ihex(1, 0)]),
             good(0x2000 + 40) + RESET),
    # The image read from records meets the loader as a binary's does.
    "intel-hex-code-at-2000h-lost-after-3-blocks":
        seed(lines([ihex(0, 0x2000 + at, image(40)[at:at + 16]) for at in range(0, 40, 16)] + [ihex(1, 0)]),
             good(0x2000 + 40, acks=3)),
    "s-records-wrong-last-digit": seed(lines(S19), HANDSHAKE + b"20030918" + SIZE_DIALOGUE),
    # What follows the end record is not looked at.
    "intel-hex-xmodem-padding-programmed": seed(lines(HEX, "\r\n").ljust(128, b"\x1a"), good(HEX_SIZE) + RESET),
    "intel-hex-then-binary-programmed": seed(lines(HEX) + image(40), good(HEX_SIZE) + RESET),
    "intel-hex-then-a-comment-programmed": seed(lines(HEX) + b"built by sdcc 4.2\n", good(HEX_SIZE) + RESET),
    "intel-hex-padding-on-the-end-record-s-line-programmed": seed(lines(HEX)[:-1] + b"\x00\x00\x00", good(HEX_SIZE) + RESET),
    # Ctrl-Z and NUL are blanks among records: a line of them, or before a
    # record on its line, as a terminal or a transfer leaves them.
    "intel-hex-ctrl-z-line-among-records-programmed":
        seed(lines(HEX[:1] + ["\x1a\x1a"] + HEX[1:]), good(HEX_SIZE) + RESET),
    "intel-hex-after-a-nul-programmed": seed(b"\x00" + lines(HEX), good(HEX_SIZE) + RESET),
    "s-records-ended-by-s5-with-ctrl-z-then-text-programmed":
        seed(lines(S19[:-1])[:-1] + b"\x1a\nend of file\n", good(S_SIZE) + RESET),
    "intel-hex-utf-16-programmed": seed(b"\xff\xfe" + lines(HEX, "\r\n").decode().encode("utf-16-le"),
                                        good(HEX_SIZE) + RESET),
    "intel-hex-utf-16-le-no-mark-programmed": seed(lines(HEX, "\r\n").decode().encode("utf-16-le"),
                                                   good(HEX_SIZE) + RESET),
    "intel-hex-utf-16-be-no-mark-odd-programmed": seed(lines(HEX).decode().encode("utf-16-be") + b"\x00",
                                                       good(HEX_SIZE) + RESET),
    "s-records-programmed": seed(lines(S19), good(S_SIZE) + RESET),
    "s-records-utf-16-be-programmed": seed(b"\xfe\xff" + lines(S19, "\r\n").decode().encode("utf-16-be"),
                                           good(S_SIZE) + RESET),
    "s-records-blanks-programmed": seed(b"S104000002F9 \n\nS9030000FC\t\n", good(1) + RESET),
    "s-records-s2-s8-programmed": seed(lines(s_file(2, 8)), good(S_SIZE) + RESET),
    "s-records-s3-s7-programmed": seed(lines(s_file(3, 7)), good(S_SIZE) + RESET),
    # srec_cat writes no S9 when it knows no start address: a count record
    # that matches, last, ends the file; so it does before padding or text.
    "s-records-ended-by-s5-programmed": seed(lines(S19[:-1]), good(S_SIZE) + RESET),
    "s-records-ended-by-s5-then-xmodem-padding-programmed":
        seed(lines(S19[:-1], "\r\n").ljust(128, b"\x1a"), good(S_SIZE) + RESET),
    "s-records-ended-by-s5-then-text-programmed": seed(lines(S19[:-1]) + b"end of file\n", good(S_SIZE) + RESET),
    # objcopy's and srec_cat's S1 records, with two-byte addresses.
    "s-records-two-byte-addresses-programmed":
        seed(lines([srec(1, 2, at, image(16)[at % 16:at % 16 + 8]) for at in range(0, 32, 8)] + [srec(9, 2, 0)]),
             good(32) + RESET),
    # Files of records refused, each at the first line that shows why.
    "intel-hex-not-a-record-refused": seed(lines(HEX[:2] + ["; checked in"] + HEX[2:]), good(1) + RESET),
    "s-records-intel-hex-line-among-them-refused": seed(lines(S19[:2] + [HEX[0]] + S19[2:]), good(1) + RESET),
    "s-records-cut-refused": seed(b"S104000002F9\nS9030", good(1) + RESET),
    "intel-hex-binary-in-a-record-refused": seed(b":0100000002FD\n:01000100\x0203FB\n:00000001FF\n", good(1) + RESET),
    "intel-hex-bad-count-refused": seed(lines(HEX[:1] + [":02" + HEX[1][3:]] + HEX[2:]), good(1) + RESET),
    "intel-hex-bad-checksum-refused": seed(b":0100000002FE\n:00000001FF\n", good(26) + RESET),
    "intel-hex-type-6-refused": seed(b":0100000002FD\n:0400000600000000F6\n:00000001FF\n", good(1) + RESET),
    "s-records-s4-refused": seed(lines(S19[:1] + ["S4030000FC"] + S19[1:]), good(1) + RESET),
    "intel-hex-02-record-of-three-bytes-refused": seed(lines([ihex(2, 0, b"\x00\x00\x00")] + HEX), good(1) + RESET),
    "s-records-count-record-mismatch-refused": seed(lines(S19[:1] + S19[2:]), good(1) + RESET),
    "intel-hex-no-end-refused": seed(b":0100000002FD\n:0100010003FB\n", good(1) + RESET),
    "s-records-no-end-refused": seed(lines([r for r in S19 if not r.startswith(("S5", "S9"))]), good(1) + RESET),
    "intel-hex-data-at-10000h-refused": seed(lines([ihex(4, 0, b"\x00\x01")] + HEX), good(1) + RESET),
    "intel-hex-data-past-ffffh-refused": seed(lines([ihex(0, 0xFFF8, image(16))] + HEX[3:]), good(1) + RESET),
    "intel-hex-two-records-disagree-refused": seed(lines(HEX[:3] + [ihex(0, 0x34, b"\x00")] + HEX[3:]), good(1) + RESET),
    "intel-hex-end-record-alone-refused": seed(b":00000001FF\n\x00", good(13) + RESET),
    "intel-hex-image-of-65536-bytes-refused": seed(lines([ihex(0, 0xFFFF, b"\x00")] + HEX), good(1) + RESET),
    "intel-hex-utf-16-be-cut-refused": seed(b"\xfe\xff" + ":0100000002FD\n:000000".encode("utf-16-be") + b"\x1a",
                                            good(1) + RESET),
    # Lines ending in CR alone: CR CR leaves an empty line, which counts.
    "intel-hex-cr-cr-then-a-bad-line-refused":
        seed((HEX[0] + "\r\r" + HEX[1] + "X\r" + HEX[3] + "\r").encode(), good(1) + RESET),
    # Text whose first line starts like a record is a damaged file of them.
    "text-starting-like-a-record-refused": seed(b":Cleaned up the UART code\n- 9600 baud\n", good(1) + RESET),
    # SDCC's S-records, told whatever else the file shows.
    "sdcc-s-records-refused": seed(lines(SDCC_S19), good(1) + RESET),
    "sdcc-s-records-with-a-bad-line-refused": seed(lines(SDCC_S19[:2] + ["S1 lost"] + SDCC_S19[2:]), good(1) + RESET),
    # Records after other lines: a terminal's output, lines of binary, a
    # control byte in the first record.
    "intel-hex-after-a-terminal-refused": seed(TERMINAL + lines(HEX, "\r\n"), good(1) + RESET),
    "intel-hex-after-a-terminal-bad-line-programmed":
        seed(TERMINAL + lines(HEX[:2] + [HEX[2][:-1] + "0"] + HEX[3:], "\r\n"), good(1) + RESET),
    "sdcc-s-records-after-a-terminal-refused": seed(TERMINAL + lines(SDCC_S19, "\r\n"), good(1) + RESET),
    "two-records-after-two-lines-of-binary-refused": seed(b"\x01\x02\n\x03\n" + lines([HEX[0], HEX[3]]), good(1) + RESET),
    "intel-hex-nul-in-the-first-record-refused": seed(lines(HEX)[:5] + b"\x00" + lines(HEX)[5:], good(1) + RESET),
    "c-source-then-records-refused": seed(b"void main(void)\n{\n}\n\n" + lines(S19), good(1) + RESET),
    # Near misses, flat binaries: one record on a line of its own inside a
    # binary, records as strings within its lines, ':' and binary, a whole
    # record and then binary on its line.
    "binary-with-one-record-on-its-own-line-programmed":
        flat(image(30) + b"\n:00000001FF\n" + image(30)),
    "binary-with-records-as-strings-programmed":
        flat(image(20) + b"\n\x02:00000001FF\n" + image(10) + b" :00000001FF\x00\n" + image(10)),
    "colon-and-binary-programmed": seed(b":" + image(40), good(41) + RESET),
    "whole-record-then-binary-on-its-line-programmed": seed(b":0100000002FD\x02" + image(20), good(34) + RESET),
    "c-source-refused": seed(b"void main(void)\n{\n\tP1 = 0x55;\n}\n", good(1) + RESET),
    "one-line-of-text-programmed": seed(b"U" * 40, good(40) + RESET),
    "gzip-refused": seed(b"\x1f\x8b\x08\x00" + image(30), good(1) + RESET),
    "bzip2-refused": seed(b"BZh9\x31\x41\x59\x26\x53\x59" + image(30), good(1) + RESET),
    "xz-refused": seed(b"\xfd7zXZ\x00\x00\x04" + image(30), good(1) + RESET),
    "zip-refused": seed(b"PK\x03\x04" + image(30), good(1) + RESET),
    "gzip-other-method-programmed": seed(b"\x1f\x8b\x09\x00" + image(30), good(34) + RESET),
    "binary-and-zeros-programmed": seed(image(100) + bytes(100), good(200) + RESET),
    "utf-16-then-binary-programmed": seed(b"\xff\xfe" + "void main(void)\n{\n}\n".encode("utf-16-le") + image(20),
                                          good(62) + RESET),
    # ELF by its machine: none (objcopy's of a binary), the 8051, another.
    "elf-for-no-machine-refused": seed(elf(1, 0), good(1) + RESET),
    "elf-for-the-8051-big-endian-refused": seed(elf(2, 165), good(1) + RESET),
    "elf-for-x86-64-refused": seed(elf(1, 62), good(1) + RESET),
    "elf-magic-only-programmed": seed(b"\x7fELF" + bytes(60), good(64) + RESET),
    "zstd-refused": seed(b"\x28\xb5\x2f\xfd" + image(30), good(1) + RESET),
    "compress-refused": seed(b"\x1f\x9d\x90" + image(30), good(1) + RESET),
    "compress-flags-off-programmed": seed(b"\x1f\x9d\x10" + image(30), good(33) + RESET),
    "lzip-refused": seed(b"LZIP\x01\x0c" + image(30), good(1) + RESET),
    "7z-refused": seed(b"7z\xbc\xaf\x27\x1c" + image(30), good(1) + RESET),
    "rar-refused": seed(b"Rar!\x1a\x07\x01\x00" + image(30), good(1) + RESET),
    "lz4-refused": seed(b"\x04\x22\x4d\x18" + image(30), good(1) + RESET),
    "lz4-legacy-refused": seed(b"\x02\x21\x4c\x18" + image(30), good(1) + RESET),
    "lzma-refused": seed(b"\x5d\x00\x00\x80\x00" + b"\xff" * 8 + image(30), good(1) + RESET),
    "lzma-with-size-refused": seed(b"\x5d\x00\x00\x00\x01\x0f" + bytes(7) + image(30), good(1) + RESET),
    "lzma-4-gib-programmed": seed(b"\x5d\x00\x00\x00\x01\x0f\x00\x00\x00\x01" + bytes(3) + image(30),
                                  good(43) + RESET),
    "tar-refused": seed(b"firmware.bin".ljust(257, b"\x00") + b"ustar  \x00" + bytes(30), good(1) + RESET),
    "tar-posix-refused": seed(b"firmware.bin".ljust(257, b"\x00") + b"ustar\x0000" + bytes(30), good(1) + RESET),
    "c-source-latin-1-refused": seed(b"/* Blink f\xfcr P1 */\nvoid main(void)\n{\n}\n", good(1) + RESET),
    "c-source-utf-8-refused": seed("/* 初始化串口 */\nvoid main(void)\n{\n}\n".encode(), good(1) + RESET),
    "latin-1-and-a-control-programmed": seed(b"Gr\xfc\xdfe aus dem 8051\r\n\x01", good(19) + RESET),
    # Object files and libraries.
    "omf-51-refused": seed(OMF, good(1) + RESET),
    "omf-51-zero-bytes-to-a-block-refused": seed(OMF.ljust(128, b"\x00"), good(1) + RESET),
    # Three zero bytes are no record: they hold no checksum.
    "omf-51-header-then-zero-bytes-programmed": seed(OMF_HEADER + bytes(6), good(len(OMF_HEADER) + 6) + RESET),
    "omf-51-then-binary-programmed": seed(OMF + image(10), good(len(OMF) + 10) + RESET),
    "ar-library-refused": seed(AR, good(1) + RESET),
    # Notes in the code pages that text is written in.
    "notes-utf-8-refused": seed(NOTES.encode("utf-8"), good(1) + RESET),
    "notes-latin-1-refused": seed(NOTES.encode("latin-1"), good(1) + RESET),
    "notes-gbk-refused": seed(NOTES_CJK.encode("gbk"), good(1) + RESET),
    "notes-big5-refused": seed("\u97cc\u9ad4\u8aaa\u660e\n\u7248\u672c 1.2\n".encode("big5"), good(1) + RESET),
    "notes-shift-jis-refused": seed("\u30c6\u30b9\u30c8\u7528\u30d7\u30ed\u30b0\u30e9\u30e0\n".encode("shift_jis"),
                                    good(1) + RESET),
    "notes-euc-kr-refused": seed("\ud38c\uc6e8\uc5b4 \uc124\uba85\n\ubc84\uc804 1.2\n".encode("euc_kr"), good(1) + RESET),
    # Another Latin alphabet where CP1252 has a gap (CP1250's ť at 9D),
    # and other alphabets, whose letters stand in words between blanks and
    # punctuation.
    "notes-cp1250-refused": seed("Firmware pro desku B, verze 1.2\nNastavení: ťah a řízení\n".encode("cp1250"),
                                 good(1) + RESET),
    "notes-cp1251-refused": seed(NOTES_CYRILLIC.encode("cp1251"), good(1) + RESET),
    "notes-koi8-r-refused": seed(NOTES_CYRILLIC.encode("koi8_r"), good(1) + RESET),
    "notes-greek-refused": seed("Υλικολογισμικό "
                                "πλακέτας (έκδοση "
                                "1.2)\n".encode("cp1253"), good(1) + RESET),
    # Near misses: words that run into digits, and DOS's capital А (80)
    # before another letter, which reads as SJMP back.
    "cyrillic-beside-digits-programmed": seed("10мс 20мс 30мс\n".encode("cp1251"), good(15) + RESET),
    "notes-cp866-capital-a-programmed": seed("Адрес Алгоритм\n".encode("cp866"),
                                             good(15) + RESET),
    # Programs written by hand without a control byte: a blink whose count
    # of 10 is a line feed, and delays whose bytes above 7F pair up.
    "blink-programmed": seed(bytes.fromhex("B2907C0A7DC87EFADEFEDDFADCF680F0"), good(16) + RESET),
    "delays-read-as-pairs-programmed":
        seed(bytes.fromhex("7DFADDFE7D0DDDFEB2B7B2B5C480FE7932D9FE22"), good(20) + RESET),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, "seed-" + name), "wb") as f:
        f.write(data)
