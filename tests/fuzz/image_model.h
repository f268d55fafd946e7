// The fuzzer's own statement of what an image is and of the lines that
// refuse one, written from README.md's "Images that are not flat binaries"
// apart from the tool's code: it works on lines and strings where the tool
// scans bytes in place, so that the two agree only when both say the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image_model {

enum class Kind {
    Flat,
    IntelHex,
    SRecord,
    Elf,
    Omf,
    Library,
    Gzip,
    Bzip2,
    Xz,
    Zstd,
    Lz4,
    Compress,
    Lzip,
    Lzma,
    Zip,
    SevenZip,
    Rar,
    Tar,
    Text,
};

struct Verdict {
    Kind kind = Kind::Flat;
    // Of a HEX or S-record file:
    int bad_line = 0;        // the first line that is neither blank nor a record, from 1; 0: none
    bool no_end = false;     // no end record, and no bad line before the text ran out
    bool segments = false;   // an Intel record of type 02, 03 or 05 before the bad line
    bool as_is = true;       // its converter reads it as it stands
    bool three_byte = false; // SDCC's S-records: S1 records with three-byte addresses
};

// What an image of at most 65,535 bytes is.
Verdict recognise(const std::vector<uint8_t>& image);

// What the tool prints on stderr when it refuses it at step (1), for a path
// that a shell takes as it stands and that is named neither firmware nor
// like a tar archive.
std::string refusal(const Verdict& v, const std::string& path);

}  // namespace image_model
