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
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The bytes that the hex digits of t spell, summed modulo 256, with the
// first one in *first; false unless t is an even number of hex digits.
bool hex_bytes(Text t, int* first, unsigned* sum)
{
    if (t.len == 0 || t.len % 2 != 0)
        return false;
    *sum = 0;
    for (size_t i = 0; i < t.len; i += 2) {
        const int hi = hex_digit(t.at[i]);
        const int lo = hex_digit(t.at[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        if (i == 0)
            *first = hi * 16 + lo;
        *sum += static_cast<unsigned>(hi * 16 + lo);
    }
    *sum &= 0xFF;
    return true;
}

// Cuts the next line off *rest: its text without the LF or CR LF. The last
// line may lack its ending.
Text next_line(Text* rest)
{
    size_t n = 0;
    while (n < rest->len && rest->at[n] != '\n')
        ++n;
    Text line{rest->at, n};
    const size_t taken = n < rest->len ? n + 1 : n;
    rest->at += taken;
    rest->len -= taken;
    if (n < taken && line.len > 0 && line.at[line.len - 1] == '\r')
        --line.len;
    return line;
}

bool intel_hex(Text rest)
{
    while (rest.len > 0) {
        const Text line = next_line(&rest);
        int count = 0;
        unsigned sum = 0;
        if (line.len < 1 || line.at[0] != ':' || !hex_bytes({line.at + 1, line.len - 1}, &count, &sum))
            return false;
        // Count, two address bytes, type, data, checksum.
        if (line.len != 1 + 2 * (5 + static_cast<size_t>(count)) || sum != 0)
            return false;
        const int type = hex_digit(line.at[7]) * 16 + hex_digit(line.at[8]);
        if (type == 0x01)
            return rest.len == 0;
    }
    return false;
}

bool s_record(Text rest)
{
    // Address bytes per record type S0 to S9; S4 is no record.
    constexpr int ADDRESS_LEN[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    if (rest.len == 0)
        return false;
    while (rest.len > 0) {
        const Text line = next_line(&rest);
        int count = 0;
        unsigned sum = 0;
        if (line.len < 2 || line.at[0] != 'S' || line.at[1] < '0' || line.at[1] > '9')
            return false;
        const int address_len = ADDRESS_LEN[line.at[1] - '0'];
        if (address_len == 0 || !hex_bytes({line.at + 2, line.len - 2}, &count, &sum))
            return false;
        // The count covers the address, the data and the checksum.
        if (line.len != 2 + 2 * (1 + static_cast<size_t>(count)) || count < address_len + 1 || sum != 0xFF)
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
