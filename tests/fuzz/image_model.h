// The fuzzer's own statement of what an image is, of the image that a file
// of records makes, and of the lines that refuse one, written from
// docs/images.md apart from the tool's code: it works on lines and strings
// (a std::map of the bytes written) where the tool scans bytes in place, so
// that the two agree only when both say the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../damage_text.h"

namespace image_model {

enum class Kind {
    Flat,     // sent byte for byte from the file
    Records,  // Intel HEX or S-records read whole: `image` is sent
    Damaged,  // Intel HEX or S-records that make no image: `damage` says why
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

using damage_text::Damage;

struct Verdict {
    Kind kind = Kind::Flat;
    // Of an ELF file: its e_machine (0 when the header is too short to hold it).
    unsigned machine = 0;
    // Of a file of records, read or damaged:
    bool intel = true;  // Intel HEX, else S-records
    Damage damage = Damage::None;
    int line = 0;
    int from = 0;
    unsigned long address = 0;
    unsigned long counted = 0, found = 0;
    // Of one read whole: the image, from address 0 to the highest written
    // (FF where nothing is written; 65,535 bytes when that is FFFFh and FF),
    // and the lowest and highest address written.
    std::vector<uint8_t> image;
    unsigned long low = 0, high = 0;
};

// What an image of at most 65,535 bytes is.
Verdict recognise(const std::vector<uint8_t>& image);

// What the tool prints on stderr when it refuses the image at step (1),
// after the [ NG ], for a path that a shell takes as it stands.
std::string refusal(const Verdict& v, const std::string& path);

// Of a file of records read whole: the line on stderr after step (1)'s OK.
std::string read_line(const Verdict& v, const std::string& path);

}  // namespace image_model
