#!/usr/bin/env python3
"""Writes the seed corpus: a few runs that reach each way a run can end.

Each seed is: image size (2 bytes, little endian), the image, the stream of
answers the peer plays back. Its name says how the run ends. Run from anywhere; rewrites tests/fuzz/corpus/seed-*.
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
    "intel-hex-refused": seed(b":0100000002FD\r\n:00000001FF\r\n", good(1) + RESET),
    "intel-hex-bad-checksum-refused": seed(b":0100000002FE\n:00000001FF\n", good(26) + RESET),
    "intel-hex-bom-ctrl-z-refused": seed(b"\xef\xbb\xbf\r\n:0100000002FD\r\n:00000001FF\r\n\x1a", good(1) + RESET),
    "intel-hex-no-end-refused": seed(b":0100000002FD\n:0100010003FB\n", good(1) + RESET),
    "s-records-refused": seed(b"S104000002F9\nS9030000FC\n", good(1) + RESET),
    "s-records-cut-refused": seed(b"S104000002F9\nS9030", good(1) + RESET),
    "c-source-refused": seed(b"void main(void)\n{\n\tP1 = 0x55;\n}\n", good(1) + RESET),
    "one-line-of-text-programmed": seed(b"U" * 40, good(40) + RESET),
    "intel-hex-and-a-zero-refused": seed(b":00000001FF\n\x00", good(13) + RESET),
    "intel-hex-xmodem-padding-refused": seed(b":0100000002FD\r\n:00000001FF\r\n".ljust(128, b"\x1a"), good(1) + RESET),
    "intel-hex-utf-16-refused": seed(b"\xff\xfe" + ":0100000002FD\r\n:00000001FF\r\n".encode("utf-16-le"), good(1) + RESET),
    "intel-hex-utf-16-be-cut-refused": seed(b"\xfe\xff" + ":0100000002FD\n:000000".encode("utf-16-be") + b"\x1a", good(1) + RESET),
    "intel-hex-segment-record-refused": seed(b":020000020000FC\n:0100000002FD\n:00000001FF\n", good(1) + RESET),
    "intel-hex-type-6-refused": seed(b":0100000002FD\n:0400000600000000F6\n:00000001FF\n", good(1) + RESET),
    "gzip-refused": seed(b"\x1f\x8b\x08\x00" + image(30), good(1) + RESET),
    "bzip2-refused": seed(b"BZh9\x31\x41\x59\x26\x53\x59" + image(30), good(1) + RESET),
    "xz-refused": seed(b"\xfd7zXZ\x00\x00\x04" + image(30), good(1) + RESET),
    "zip-refused": seed(b"PK\x03\x04" + image(30), good(1) + RESET),
    "gzip-other-method-programmed": seed(b"\x1f\x8b\x09\x00" + image(30), good(34) + RESET),
    "binary-and-zeros-programmed": seed(image(100) + bytes(100), good(200) + RESET),
    "utf-16-then-binary-programmed": seed(b"\xff\xfe" + "void main(void)\n{\n}\n".encode("utf-16-le") + image(20),
                                          good(62) + RESET),
    "elf-refused": seed(b"\x7fELF\x01\x02\x01" + bytes(9) + image(40), good(1) + RESET),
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
    "intel-hex-utf-16-le-no-mark-refused": seed(":0100000002FD\r\n:00000001FF\r\n".encode("utf-16-le"), good(1) + RESET),
    "intel-hex-utf-16-be-no-mark-odd-refused": seed(":0100000002FD\n:00000001FF\n".encode("utf-16-be") + b"\x00",
                                                     good(1) + RESET),
    "intel-hex-then-binary-refused": seed(b":0100000002FD\n:00000001FF\n" + image(40), good(1) + RESET),
    "intel-hex-binary-in-a-record-refused": seed(b":0100000002FD\n:01000100\x0203FB\n:00000001FF\n", good(1) + RESET),
    "intel-hex-cr-blanks-blank-line-refused": seed(b":0100000002FD \r\r\t\n:00000001FF\r", good(1) + RESET),
    "s-records-blanks-refused": seed(b"S104000002F9 \n\nS9030000FC\t\n", good(1) + RESET),
    "whole-record-then-binary-on-its-line-programmed": seed(b":0100000002FD\x02" + image(20), good(34) + RESET),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, "seed-" + name), "wb") as f:
        f.write(data)
