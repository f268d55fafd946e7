/* Preloaded into the tool to give its port (the pseudo-terminal at
 * ISP51_PORT) what a pseudo-terminal cannot have: the identity and the
 * UART counts of other drivers, a foreign writer seen only in those
 * counts, a write that fails as on a removed adapter, a hang-up right
 * after the reset's last byte. Every other descriptor, and every call not
 * named here, goes through untouched.
 *
 *   ISP51_PORT_MAJOR=M        fstat of the port gives a character device of
 *                             major M (4: the 8250's ttyS, 188: ttyUSB)
 *   ISP51_COUNTS=serial-core  TIOCGICOUNT answers counts as the serial core
 *                             keeps them: tx every byte the tool wrote, rx
 *                             every byte it read
 *   ISP51_COUNTS=swapped      the same counts in 2.6's io_ti layout, which
 *                             holds tx before rx
 *   ISP51_COUNTS=unwritten    TIOCGICOUNT succeeds and writes nothing back
 *   ISP51_FOREIGN_AT=N:K      once the tool has written N bytes, tx counts K
 *                             more: another process wrote them
 *   ISP51_ENODEV_AT=N         writes fail with ENODEV once the tool has
 *                             written N bytes
 *   ISP51_HANGUP_AFTER_RESET=1  the port is hung up (TIOCVHANGUP, which needs
 *                             root) right after the reset's last byte: a 00
 *                             written just after a CA
 *   ISP51_HANGUP_IN_OUTQ=1    the port is hung up inside the first TIOCOUTQ
 *                             after the reset's last byte, which then fails
 *                             as every call on a hung-up port does
 *   ISP51_LSR=N               TIOCSERGETLSR answers N (0: the transmitter
 *                             never empty, as QEMU's FT232 tells it through
 *                             6.1's ftdi_sio)
 *   ISP51_LSR_BUSY=K          TIOCSERGETLSR answers "not empty" K times, then
 *                             "empty" (TIOCSER_TEMT): the reset's last byte
 *                             still in the transmitter
 *   ISP51_REOPEN_ERRNO=E      every open of the port's path after the first
 *                             fails with errno E (5: EIO, as an open that
 *                             meets another holder's last close; 6: ENXIO)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static unsigned long written, got;
static int after_reset_request; /* the last write was the reset request alone */
static int after_reset;         /* the reset's last byte was written */
static long lsr_calls;
static int opens;

static long env_number(const char* name, long otherwise)
{
    const char* v = getenv(name);
    return v && *v ? atol(v) : otherwise;
}

/* The port: the same device as the path in ISP51_PORT. */
static int is_port(int fd)
{
    const char* path = getenv("ISP51_PORT");
    struct stat a, b;
    return path && syscall(SYS_fstat, fd, &a) == 0 && stat(path, &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}

static void fake_identity(int fd, struct stat* st)
{
    const long m = env_number("ISP51_PORT_MAJOR", -1);
    if (m >= 0 && is_port(fd))
        st->st_rdev = makedev((unsigned)m, 65);
}

int fstat(int fd, struct stat* st)
{
    const int r = (int)syscall(SYS_fstat, fd, st);
    if (r == 0)
        fake_identity(fd, st);
    return r;
}

int fstat64(int fd, struct stat64* st)
{
    return fstat(fd, (struct stat*)st);
}

static unsigned long foreign(void)
{
    const char* v = getenv("ISP51_FOREIGN_AT");
    const char* colon = v ? strchr(v, ':') : NULL;
    if (!colon || written < strtoul(v, NULL, 10))
        return 0;
    return strtoul(colon + 1, NULL, 10);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const char* counts = getenv("ISP51_COUNTS");
    if (request == TIOCGICOUNT && counts && is_port(fd)) {
        struct serial_icounter_struct* c = arg;
        if (strcmp(counts, "unwritten") == 0)
            return 0;
        memset(c, 0, sizeof *c);
        c->tx = (int)(written + foreign());
        c->rx = (int)got;
        if (strcmp(counts, "swapped") == 0) {
            const int tx = c->tx;
            c->tx = c->rx;
            c->rx = tx;
        }
        return 0;
    }
    const long lsr = env_number("ISP51_LSR", -1);
    if (request == TIOCSERGETLSR && lsr >= 0 && is_port(fd)) {
        *(unsigned int*)arg = (unsigned int)lsr;
        return 0;
    }
    const long busy = env_number("ISP51_LSR_BUSY", -1);
    if (request == TIOCSERGETLSR && busy >= 0 && is_port(fd)) {
        *(unsigned int*)arg = lsr_calls++ < busy ? 0u : (unsigned int)TIOCSER_TEMT;
        return 0;
    }
    if (request == TIOCOUTQ && after_reset && env_number("ISP51_HANGUP_IN_OUTQ", 0) && is_port(fd)) {
        after_reset = 0;
        syscall(SYS_ioctl, fd, TIOCVHANGUP, 0);
    }
    return (int)syscall(SYS_ioctl, fd, request, arg);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    if (!is_port(fd))
        return syscall(SYS_write, fd, buf, n);
    const long enodev_at = env_number("ISP51_ENODEV_AT", -1);
    if (enodev_at >= 0 && written >= (unsigned long)enodev_at) {
        errno = ENODEV;
        return -1;
    }
    const ssize_t r = syscall(SYS_write, fd, buf, n);
    if (r <= 0)
        return r;
    const unsigned char* bytes = buf;
    const int reset_end = r == 1 && bytes[0] == 0x00 && after_reset_request;
    written += (unsigned long)r;
    after_reset_request = r == 1 && bytes[0] == 0xCA;
    after_reset = after_reset || reset_end;
    if (reset_end && env_number("ISP51_HANGUP_AFTER_RESET", 0))
        syscall(SYS_ioctl, fd, TIOCVHANGUP, 0);
    return r;
}

static int port_open(const char* path, int flags, mode_t mode)
{
    const char* port = getenv("ISP51_PORT");
    const long fail = env_number("ISP51_REOPEN_ERRNO", 0);
    if (port && strcmp(path, port) == 0 && opens++ > 0 && fail > 0) {
        errno = (int)fail;
        return -1;
    }
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return port_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t read(int fd, void* buf, size_t n)
{
    const ssize_t r = syscall(SYS_read, fd, buf, n);
    if (r > 0 && is_port(fd))
        got += (unsigned long)r;
    return r;
}
