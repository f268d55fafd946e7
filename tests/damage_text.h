// What isp51 prints for a file of records that it refuses as damaged: the
// one account of those lines that the end-to-end tests and the fuzz model
// both expect. Header only and free of GoogleTest, so that the fuzz target,
// a project of its own, takes it as it stands.
#pragma once

#include <cstdio>
#include <string>

namespace damage_text {

// Why a file of records makes no image.
enum class Damage {
    None,
    NotARecord,  // at the line: neither blank nor a record of the file's format
    Count,       // at the line: the count does not match the record's length
    Checksum,    // at the line
    Type,        // at the line: a type neither format has
    High,        // at the line: data at address `a`, 10000h or above
    Conflict,    // at the line: other bytes at address `a` than an earlier line
    Counted,     // at the line: a count record of `a`, where `b` came before it
    NoEnd,       // no end record, nor a matching count record last
    NoData,
    TooLarge,    // an image of 65,536 bytes whose last byte is not FF
    Sdcc,        // SDCC's S1 records with three-byte addresses
    AfterText,   // records from line `a` on, behind the line that is none
};

// The line of `damage` in `path` (the image's name as the tool was given
// it), `line` counted from 1. A capture's line (AfterText) is followed by
// the way on for a binary after all, which the caller adds.
inline std::string line_of(const std::string& path, Damage damage, bool intel, int line, unsigned long a,
                           unsigned long b)
{
    const std::string who = "isp51: " + path;
    const std::string at = who + ": line " + std::to_string(line);
    const std::string again = "; copy it again from where the firmware was built\n";
    char hex[16];
    std::snprintf(hex, sizeof hex, damage == Damage::High ? "%lXh" : "%04lXh", a);
    switch (damage) {
    case Damage::NotARecord:
        return at + " is not a valid " + (intel ? "Intel HEX record" : "S-record") + again;
    case Damage::Count:
        return at + ": the record's count is wrong" + again;
    case Damage::Checksum:
        return at + ": the record's checksum is wrong" + again;
    case Damage::Type:
        return at + ": an unknown record type" + again;
    case Damage::High:
        return at + " puts data at " + hex + ", past 64 KiB: firmware for another chip?\n";
    case Damage::Conflict:
        return at + " puts other bytes at " + hex + " than an earlier line" + again;
    case Damage::Counted:
        return at + " counts " + std::to_string(a) + " data records, but " + std::to_string(b) +
               " come before it (a line lost?)" + again;
    case Damage::NoEnd:
        return who + ": no end record (a cut-off copy?)" + again;
    case Damage::NoData:
        return who + " holds no data: is it the firmware?\n";
    case Damage::TooLarge:
        return who + " makes an image of 65536 bytes; the loader takes at most 65535\n";
    case Damage::Sdcc:
        return who + " holds SDCC's S-records, which misplace code: give isp51 the .ihx (build without "
                     "--out-fmt-s19)\n";
    case Damage::AfterText:
        return at + " is not a record, but " + (intel ? "Intel HEX records" : "S-records") + " follow from line " +
               std::to_string(a) + " (a terminal's capture?): give isp51 the file as built\n";
    case Damage::None:
        break;
    }
    return "";
}

} // namespace damage_text
