/* uart-type PORT [TYPE]: the UART type the kernel's serial driver holds for
 * PORT, and whether the UART's FIFO is on, before and after setting TYPE
 * (a number, or 8250, 16450, 16550, 16550A). Setting it is what
 * `setserial PORT uart TYPE` does; the emulated board's busybox has no
 * setserial. Prints one line each:
 *
 *   before type=4 name=16550A fifo_size=16 iir=c1 fifo=on
 *   after type=2 name=16450 fifo_size=16 iir=c1 fifo=on
 *
 * Built static for the guest only (tools/board); the tool never uses it.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char *const names[] = {"unknown", "8250", "16450", "16550", "16550A"};
#define NAMES (int)(sizeof names / sizeof names[0])

static int parse_type(const char *s)
{
    for (int i = 0; i < NAMES; i++)
        if (strcmp(s, names[i]) == 0)
            return i;
    char *end;
    long v = strtol(s, &end, 10);
    return *s && !*end && v >= 0 && v < 256 ? (int)v : -1;
}

/* The type the driver reports says nothing about the hardware: the FCR is
 * write-only, but bits 7-6 of the IIR follow its FIFO enable on a 16550
 * (and on QEMU's model). It is read with the port open, so that the
 * driver's set-up (startup and termios, the same as the tool's open gets)
 * is in force: a closed port's FIFO is off whatever the type. Reading the
 * IIR clears a pending transmit interrupt only, and an open port that
 * sends nothing has none enabled. */
static void report(const char *when, int fd)
{
    struct serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        fprintf(stderr, "uart-type: TIOCGSERIAL: %s\n", strerror(errno));
        exit(1);
    }
    printf("%s type=%d name=%s fifo_size=%d", when, ss.type,
           ss.type >= 0 && ss.type < NAMES ? names[ss.type] : "other", ss.xmit_fifo_size);
    unsigned char iir;
    int io = -1;
    if (ss.io_type == SERIAL_IO_PORT && ss.port != 0)
        io = open("/dev/port", O_RDONLY);
    if (io >= 0 && pread(io, &iir, 1, ss.port + 2) == 1)
        printf(" iir=%02x fifo=%s\n", iir, (iir & 0xc0) == 0xc0 ? "on" : (iir & 0xc0) ? "partly" : "off");
    else
        printf(" iir=? fifo=unknown\n");
    if (io >= 0)
        close(io);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: uart-type PORT [TYPE]\n");
        return 2;
    }
    int type = argc == 3 ? parse_type(argv[2]) : -1;
    if (argc == 3 && type < 0) {
        fprintf(stderr, "uart-type: %s is no UART type\n", argv[2]);
        return 2;
    }
    /* Nonblocking: a modem port without carrier would hold the open. */
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "uart-type: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    report("before", fd);
    if (type >= 0) {
        struct serial_struct ss;
        /* Everything else as the driver reported it, as setserial does:
         * the kernel takes the whole structure. */
        if (ioctl(fd, TIOCGSERIAL, &ss) != 0) {
            fprintf(stderr, "uart-type: TIOCGSERIAL: %s\n", strerror(errno));
            return 1;
        }
        ss.type = type;
        /* Refused while another process holds the port (EBUSY), and for
         * anyone but root (EPERM). */
        if (ioctl(fd, TIOCSSERIAL, &ss) != 0) {
            fprintf(stderr, "uart-type: TIOCSSERIAL: %s\n", strerror(errno));
            return 1;
        }
        report("after", fd);
    }
    close(fd);
    return 0;
}
