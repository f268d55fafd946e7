/* tcflow PORT STEP...: what another holder of the port does to it, one step
 * after another on one descriptor, which stays open until the last step:
 *
 *   off        stop its output (tcflow TCOOFF)
 *   on         restart it (TCOON)
 *   queued     wait, at most 5 s, until something waits in the output
 *              queue (TIOCOUTQ), and print "queued N" with what waits
 *   oflush     discard what waits to go out (tcflush TCOFLUSH)
 *   ioflush    discard what waits either way (TCIOFLUSH)
 *   lockspeed  lock the port's speed as it stands (TIOCSLCKTRMIOS, root)
 *   hangup     hang the port up (TIOCVHANGUP, root): what a getty that
 *              init respawns does to it at its start, by vhangup()
 *   lsr        print "lsr N": the driver's line status (TIOCSERGETLSR),
 *              1 when it says the transmitter is empty
 *   sent:N     wait, at most 30 s, until the UART has sent N bytes more
 *              than it had when this holder opened the port (TIOCGICOUNT):
 *              a point of the run by count, not by clock
 *   N          hold the port for N seconds (a stop or a lock lasts only
 *              while someone holds it)
 *
 * `tcflow PORT off 14 on` stops the output for 14 s. busybox has none of
 * these commands. Built static for the guest only (tools/board); the tool
 * never uses it.
 */
#include <errno.h>
#include <linux/serial.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const char *const usage =
    "usage: tcflow PORT off|on|queued|oflush|ioflush|lockspeed|hangup|lsr|sent:N|SECONDS...\n";

static int failed(const char *what)
{
    fprintf(stderr, "tcflow: %s: %s\n", what, strerror(errno));
    return 1;
}

/* QEMU's UART takes whatever the driver gives it at once, so the output
 * queue holds the tool's bytes only while the output is stopped: the step
 * before this one is "off". */
static int wait_queued(int fd)
{
    const struct timespec ms = {0, 1000000};
    int queued = 0;
    for (int i = 0; i < 5000; i++) {
        if (ioctl(fd, TIOCOUTQ, &queued) != 0)
            return failed("TIOCOUTQ");
        if (queued > 0) {
            printf("queued %d\n", queued);
            fflush(stdout);
            return 0;
        }
        nanosleep(&ms, NULL);
    }
    fprintf(stderr, "tcflow: nothing was queued within 5 s\n");
    return 1;
}

static int tx_count(int fd, int *tx)
{
    struct serial_icounter_struct c;
    memset(&c, 0, sizeof c);
    if (ioctl(fd, TIOCGICOUNT, &c) != 0)
        return failed("TIOCGICOUNT");
    *tx = c.tx;
    return 0;
}

static int wait_sent(int fd, int opened_tx, const char *n)
{
    const struct timespec ms = {0, 1000000};
    const int want = atoi(n);
    int tx = 0;
    for (int i = 0; i < 30000; i++) {
        if (tx_count(fd, &tx))
            return 1;
        if ((unsigned)tx - (unsigned)opened_tx >= (unsigned)want)
            return 0;
        nanosleep(&ms, NULL);
    }
    fprintf(stderr, "tcflow: %d bytes were not sent within 30 s\n", want);
    return 1;
}

/* The lock is the kernel's termios structure, which on MIPS is shorter
 * than the C library's and begins the same way: read it whole into the
 * larger one, and set the speed bits of both directions. */
static int lock_speed(int fd)
{
    struct termios lock;
    memset(&lock, 0, sizeof lock);
    if (ioctl(fd, TIOCGLCKTRMIOS, &lock) != 0)
        return failed("TIOCGLCKTRMIOS");
    lock.c_cflag |= CBAUD | CIBAUD;
    if (ioctl(fd, TIOCSLCKTRMIOS, &lock) != 0)
        return failed("TIOCSLCKTRMIOS");
    return 0;
}

static int step(int fd, int opened_tx, const char *s)
{
    if (strncmp(s, "sent:", 5) == 0)
        return wait_sent(fd, opened_tx, s + 5);
    if (strcmp(s, "off") == 0)
        return tcflow(fd, TCOOFF) == 0 ? 0 : failed(s);
    if (strcmp(s, "on") == 0)
        return tcflow(fd, TCOON) == 0 ? 0 : failed(s);
    if (strcmp(s, "queued") == 0)
        return wait_queued(fd);
    if (strcmp(s, "oflush") == 0)
        return tcflush(fd, TCOFLUSH) == 0 ? 0 : failed(s);
    if (strcmp(s, "ioflush") == 0)
        return tcflush(fd, TCIOFLUSH) == 0 ? 0 : failed(s);
    if (strcmp(s, "lockspeed") == 0)
        return lock_speed(fd);
    if (strcmp(s, "hangup") == 0)
        return ioctl(fd, TIOCVHANGUP) == 0 ? 0 : failed(s);
    if (strcmp(s, "lsr") == 0) {
        unsigned int lsr = 0;
        if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0)
            return failed("TIOCSERGETLSR");
        printf("lsr %u\n", lsr);
        fflush(stdout);
        return 0;
    }
    sleep((unsigned)atoi(s));
    return 0;
}

static int known(const char *s)
{
    static const char *const words[] = {"off", "on", "queued", "oflush", "ioflush", "lockspeed", "hangup", "lsr"};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++)
        if (strcmp(s, words[i]) == 0)
            return 1;
    char *end;
    if (strncmp(s, "sent:", 5) == 0)
        s += 5;
    return strtol(s, &end, 10) >= 0 && *s && !*end;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs(usage, stderr);
        return 2;
    }
    for (int i = 2; i < argc; i++)
        if (!known(argv[i])) {
            fputs(usage, stderr);
            return 2;
        }
    /* Nonblocking: a modem port without carrier would hold the open. */
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return failed(argv[1]);
    int opened_tx = 0;
    for (int i = 2; i < argc; i++)
        if (strncmp(argv[i], "sent:", 5) == 0 && tx_count(fd, &opened_tx))
            return 1;
    for (int i = 2; i < argc; i++)
        if (step(fd, opened_tx, argv[i]))
            return 1;
    close(fd);
    return 0;
}
