/* Preloaded into the tool to make the file status of every descriptor
 * unreadable, as on a failing disk or a broken network file system. */
#include <errno.h>
#include <sys/stat.h>

int fstat(int fd, struct stat* st)
{
    (void)fd;
    (void)st;
    errno = EIO;
    return -1;
}

int fstat64(int fd, struct stat64* st)
{
    (void)fd;
    (void)st;
    errno = EIO;
    return -1;
}
