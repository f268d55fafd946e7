#include "error_text.h"

#include <cerrno>
#include <cstdint>

namespace {

// The errors that open, read, write, fstat, ioctl (termios), select,
// flock and close can give on a terminal, a file or a device node, local
// or on NFS, and USB-serial adapters' drivers among them; each code's text
// is the one at the same place in TEXTS.
constexpr uint8_t CODES[] = {
    EPERM,  ENOENT,  EINTR,  EIO,     ENXIO,   EBADF,   EAGAIN,  ENOMEM,       EACCES, EFAULT,   EBUSY,
    ENODEV, ENOTDIR, EISDIR, EINVAL,  ENFILE,  EMFILE,  ENOTTY,  ETXTBSY,      EFBIG,  ENOSPC,   EROFS,
    EPIPE,  ENOLCK,  ENOSYS, ELOOP,   EPROTO,  EOVERFLOW, ENAMETOOLONG, ETIMEDOUT, ESHUTDOWN, EREMOTEIO, ESTALE,
};
constexpr char TEXTS[] = "Operation not permitted\0"
                         "No such file or directory\0"
                         "Interrupted system call\0"
                         "Input/output error\0"
                         "No such device or address\0"
                         "Bad file descriptor\0"
                         "Resource temporarily unavailable\0"
                         "Cannot allocate memory\0"
                         "Permission denied\0"
                         "Bad address\0"
                         "Device or resource busy\0"
                         "No such device\0"
                         "Not a directory\0"
                         "Is a directory\0"
                         "Invalid argument\0"
                         "Too many open files in system\0"
                         "Too many open files\0"
                         "Inappropriate ioctl for device\0"
                         "Text file busy\0"
                         "File too large\0"
                         "No space left on device\0"
                         "Read-only file system\0"
                         "Broken pipe\0"
                         "No locks available\0"
                         "Function not implemented\0"
                         "Too many levels of symbolic links\0"
                         "Protocol error\0"
                         "Value too large for defined data type\0"
                         "File name too long\0"
                         "Connection timed out\0"
                         "Cannot send after transport endpoint shutdown\0"
                         "Remote I/O error\0"
                         "Stale file handle";

constexpr int texts_in(const char* s, int size)
{
    int n = 1;
    for (int i = 0; i + 1 < size; ++i)
        n += s[i] == '\0';
    return n;
}
static_assert(texts_in(TEXTS, sizeof TEXTS) == sizeof CODES, "a text for every code");

} // namespace

const char* error_text(int err)
{
    const char* text = TEXTS;
    for (const uint8_t code : CODES) {
        if (code == err)
            return text;
        while (*text++) {
        }
    }
    // The number after the words, by hand: the caller's line is formatted
    // around this text.
    static char unknown[] = "Unknown error -2147483648";
    char* at = unknown + sizeof "Unknown error " - 1;
    unsigned v = static_cast<unsigned>(err);
    if (err < 0) {
        *at++ = '-';
        v = 0u - v;
    }
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (count > 0)
        *at++ = digits[--count];
    *at = '\0';
    return unknown;
}
