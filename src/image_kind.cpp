#include "image_kind.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "isp.h"

namespace {

// The largest image, whole: a HEX or S-record file is recognised only from
// its last line. Static storage costs the board's binary nothing on disk.
uint8_t contents[MAX_IMAGE_SIZE];

struct Text {
    const uint8_t* at;
    size_t len;
};

int hex_digit(uint8_t c)
{
    unsigned d = c - static_cast<unsigned>('0');
    if (d < 10)
        return static_cast<int>(d);
    // Only 'A' to 'F' and 'a' to 'f' land on 'a' to 'f' here.
    d = (c | 0x20u) - 'a';
    return d < 6 ? static_cast<int>(d) + 10 : -1;
}

// Cuts the next line off *rest: its text without the LF or CR LF. The last
// line may lack its ending.
Text next_line(Text* rest)
{
    size_t n = 0;
    while (n < rest->len && rest->at[n] != '\n')
        ++n;
    Text line{rest->at, n};
    const bool ended = n < rest->len;
    rest->at += n + ended;
    rest->len -= n + ended;
    if (ended && n > 0 && line.at[n - 1] == '\r')
        --line.len;
    return line;
}

// A record of either text format: `mark` characters, then only hex digit
// pairs, the first pair a count of the pairs that follow it less `uncounted`,
// all of them summing to `sum` modulo 256. *type gets the pair at `type_at`.
bool record(Text line, size_t mark, int uncounted, unsigned sum, size_t type_at, int* type)
{
    const size_t digits = line.len - mark;
    if (line.len <= mark || digits % 2 != 0)
        return false;
    unsigned total = 0;
    int count = 0;
    for (size_t i = 0; i < digits / 2; ++i) {
        const int hi = hex_digit(line.at[mark + 2 * i]);
        const int lo = hex_digit(line.at[mark + 2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        const int b = hi * 16 + lo;
        if (i == 0)
            count = b;
        if (i == type_at)
            *type = b;
        total += static_cast<unsigned>(b);
    }
    return digits / 2 == static_cast<size_t>(count + uncounted) + 1 && (total & 0xFF) == sum;
}

// Count, two address bytes, type, data, checksum; the sum 0.
bool intel_hex(Text rest)
{
    while (rest.len > 0) {
        const Text line = next_line(&rest);
        int type = 0;
        if (line.len < 11 || line.at[0] != ':' || !record(line, 1, 4, 0x00, 3, &type))
            return false;
        if (type == 0x01)
            return rest.len == 0;
    }
    return false;
}

// Count, address, data, checksum; the count covers all but itself, the sum FF.
bool s_record(Text rest)
{
    // Address bytes per record type S0 to S9; S4 is no record, and no count
    // reaches the length given it.
    constexpr uint8_t ADDRESS_LEN[10] = {2, 2, 3, 4, 0xFF, 2, 3, 4, 3, 2};
    if (rest.len == 0)
        return false;
    while (rest.len > 0) {
        const Text line = next_line(&rest);
        int count = 0;
        if (line.len < 4 || line.at[0] != 'S' || line.at[1] < '0' || line.at[1] > '9' ||
            !record(line, 2, 0, 0xFF, 0, &count) || count < ADDRESS_LEN[line.at[1] - '0'] + 1)
            return false;
    }
    return true;
}

bool elf(Text t)
{
    if (t.len < 16)
        return false;
    const uint8_t* id = t.at;
    if (id[0] != 0x7F || id[1] != 'E' || id[2] != 'L' || id[3] != 'F')
        return false;
    if ((id[4] != 1 && id[4] != 2) || (id[5] != 1 && id[5] != 2) || id[6] != 1)
        return false;
    for (int i = 9; i < 16; ++i)
        if (id[i] != 0)
            return false;
    return true;
}

} // namespace

ImageKind image_kind(int fd, int size)
{
    const size_t want = size < 0 ? 0 : size > MAX_IMAGE_SIZE ? MAX_IMAGE_SIZE : static_cast<size_t>(size);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, contents + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ImageKind::Unreadable;
        if (n == 0)
            break;  // shrunk meanwhile: the transfer finds out and says so
        got += static_cast<size_t>(n);
    }
    const Text all{contents, got};
    if (elf(all))
        return ImageKind::Elf;
    if (got > 0 && contents[0] == ':' && intel_hex(all))
        return ImageKind::IntelHex;
    if (got > 0 && contents[0] == 'S' && s_record(all))
        return ImageKind::SRecord;
    return ImageKind::Flat;
}
