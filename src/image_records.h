// What the records of an S-record file say about how to read them.
//
//   three_byte_s1(records, end)   whether its S1 records carry three-byte
//                                 addresses, as SDCC writes them
//
// An S1 record's address has two bytes, and objcopy reads it so. SDCC
// (sdcc --out-fmt-s19, sdld -s) writes three in S1 records all the same
// (S107002000022006B0: the count, 002000, three bytes of code), with valid
// checksums: read with two, its first data byte becomes the address's low
// byte and every record lands 8 bits too low, a binary of a few bytes.
// Which reading is meant shows in how the records follow each other: a
// linker writes each area as a run of records, each starting where the one
// before it ended, and under the wrong reading almost none do. SDCC's files
// of every kind have hundreds of such pairs under three bytes and none under
// two; a file of S1 records with two-byte addresses has them all under two.
// A record too short for a three-byte address (a count below 4) settles it
// for two, and so does a tie (no pairs either way: one record alone).
#pragma once
#include <cstdint>

// Over the text from `records` to `end`: every "S1" followed by the hex
// digits of a count and three address bytes is taken for a record, so that
// text before the first record or a damaged one counts little.
bool three_byte_s1(const uint8_t* records, const uint8_t* end);
