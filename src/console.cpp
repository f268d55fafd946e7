#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "error_text.h"

namespace {

// Whole lines in one piece; only a longer one (a path of hundreds of
// bytes) goes out in several.
struct Line {
    int to;
    size_t n = 0;
    char buf[240];

    void put(char c)
    {
        if (n == sizeof buf)
            flush();
        buf[n++] = c;
    }
    void flush()
    {
        write_text(to, buf, n);
        n = 0;
    }
};

// Decimal or hex digits of v, at least width of them, padded with pad. By
// 16-bit pieces, most significant first, in 32-bit arithmetic: 64-bit
// division, and even 64-bit shifts by a variable count, would pull libgcc's
// helpers (built for a later MIPS release) into the board's binary.
void number(Line& out, uint64_t v, unsigned base, int width, char pad)
{
    const uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
    uint16_t pieces[4] = {static_cast<uint16_t>(hi >> 16), static_cast<uint16_t>(hi),
                          static_cast<uint16_t>(lo >> 16), static_cast<uint16_t>(lo)};
    char digits[24];
    int count = 0;
    bool left = true;
    while (left) {
        uint32_t rem = 0;
        left = false;
        for (uint16_t& p : pieces) {
            const uint32_t cur = rem << 16 | p;
            p = static_cast<uint16_t>(cur / base);
            rem = cur % base;
            left = left || p != 0;
        }
        digits[count++] = "0123456789ABCDEF"[rem];
    }
    for (; width > count; --width)
        out.put(pad);
    while (count > 0)
        out.put(digits[--count]);
}

// Writes prefix, then format with its arguments, as one line.
void put_line(int to, const char* prefix, const char* format, va_list args)
{
    const int saved = errno;
    Line out{to, 0, {}};
    while (*prefix)
        out.put(*prefix++);
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        ++f;
        const char pad = *f == '0' ? '0' : ' ';
        int width = 0;
        for (; *f >= '0' && *f <= '9'; ++f)
            width = width * 10 + (*f - '0');
        int precision = -1;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                precision = va_arg(args, int);
                ++f;
            } else {
                for (precision = 0; *f >= '0' && *f <= '9'; ++f)
                    precision = precision * 10 + (*f - '0');
            }
        }
        int longs = 0;
        for (; *f == 'l'; ++f)
            ++longs;
        int64_t v = 0;
        switch (*f) {
        case 's':
            for (const char* s = va_arg(args, const char*); precision != 0 && *s; ++s, --precision)
                out.put(*s);
            continue;
        case 'd':
            v = longs ? va_arg(args, long long) : va_arg(args, int);
            if (v < 0) {
                out.put('-');
                v = -v;
            }
            number(out, static_cast<uint64_t>(v), 10, width, pad);
            continue;
        case 'u':
        case 'X':
            number(out, va_arg(args, unsigned), *f == 'X' ? 16 : 10, width, pad);
            continue;
        default:
            out.put(*f);
        }
    }
    out.flush();
    errno = saved;
}

} // namespace

void say(int to, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    put_line(to, "", format, args);
    va_end(args);
}

void note(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    put_line(STDERR_FILENO, "isp51: ", format, args);
    va_end(args);
}

void put(int fd, const char* text)
{
    const int saved = errno;
    write_text(fd, text, std::strlen(text));
    errno = saved;
}

void say_error(const char* label)
{
    say(STDERR_FILENO, "%s: %s\n", label, error_text(errno));
}

void write_text(int fd, const char* text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}
