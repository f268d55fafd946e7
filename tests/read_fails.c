/* Preloaded into the tool to make reads of a regular file fail from the file
 * offset in ISP51_READ_FAILS_AT on, as on a failing disk. The port and the
 * console are no regular files and read as usual. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t read(int fd, void* buf, size_t n)
{
    const char* from = getenv("ISP51_READ_FAILS_AT");
    struct stat st;
    if (from && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) >= atoll(from)) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buf, n);
}
