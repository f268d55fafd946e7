#include "serial.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "console.h"
#include "run_state.h"
#include "settings.h"

int sfd = -1;
const char* port_name = "";
Traffic traffic;

int serial_init(int fd)
{
    // Output left queued by an earlier user of the port would reach the
    // loader ahead of the preamble.
    tcflush(fd, TCOFLUSH);

    // Built from zero, never from the port's current settings: whatever a
    // login getty or an earlier program left there (echo, CR/NL mapping,
    // XON/XOFF) would corrupt binary blocks.
    struct termios tio;
    std::memset(&tio, 0, sizeof tio);
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_iflag = IGNPAR;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        const int saved = errno;
        say(STDOUT_FILENO, "ERROR: tcsetattr device failed.\n");
        errno = saved;
        say_error("tcsetattr");
        return 0;
    }
    if (settings_keep(fd, tio) < 0)
        return -1;
    // Output that another holder of the port stopped stays stopped under
    // any settings: its tcflow(TCOOFF), or on a 2.6 kernel an XOFF that came
    // in while that holder had IXON on (clearing IXON restarts nothing
    // there). TCOON alone lifts only a stop made by TCOOFF, so TCOOFF comes
    // first: whichever stop it was, the one left is ours, and TCOON lifts it.
    tcflow(fd, TCOOFF);
    tcflow(fd, TCOON);

    // Let the line settle after the speed change; whatever arrived meanwhile
    // (and any noise from before) is not an answer to anything we sent.
    pause_ms(400);
    if (tcflush(fd, TCIFLUSH) < 0) {
        const int saved = errno;
        say(STDOUT_FILENO, "ERROR: tcflush device failed.\n");
        errno = saved;
        say_error("tcflush");
    }
    return 0;
}

// Outcome of one attempt: a byte, a timed-out or failed wait (counted), or
// the port giving no byte although it said it had one (the run is over).
enum { ATTEMPT_SPENT = -1, PORT_GONE = -2 };

// Waits until sfd is readable or *left has passed, and leaves in *left the
// time that remains. Linux writes the time not slept back into select's
// timeval, so a wait resumed after a signal keeps its length without reading
// the clock: on the board every clock read is a system call, and a block
// costs eight system calls only while the waits read no clock. select's
// descriptor set ends at FD_SETSIZE; a port above it waits in poll, timed
// by the clock.
// A hung-up terminal fails every call but a few with EIO; a descriptor
// that is no terminal says ENOTTY instead.
static bool hung_up()
{
    struct termios tio;
    return tcgetattr(sfd, &tio) < 0 && errno == EIO;
}

bool port_hung_up()
{
    if (!hung_up())
        return false;
    if (!port_failed())
        traffic.failure = PORT_HUNG_UP;
    return true;
}

static int wait_readable(struct timeval* left)
{
    if (sfd < FD_SETSIZE) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sfd, &readable);
        return select(sfd + 1, &readable, nullptr, nullptr, left);
    }
    // Milliseconds in int: an attempt is 1000 of them, and 64-bit division
    // would pull a kilobyte of libgcc into the board's binary.
    const int64_t start = monotonic_ms();
    const int wait_ms = static_cast<int>(left->tv_sec) * 1000 + static_cast<int>(left->tv_usec) / 1000;
    struct pollfd p = {sfd, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    int rest = wait_ms - static_cast<int>(monotonic_ms() - start);
    if (r == 0 || rest < 0)
        rest = 0;
    left->tv_sec = rest / 1000;
    left->tv_usec = rest % 1000 * 1000;
    return r;
}

static int one_attempt()
{
    struct timeval left = {ATTEMPT_MS / 1000, ATTEMPT_MS % 1000 * 1000};
    for (;;) {
        const int r = wait_readable(&left);
        const bool time_left = left.tv_sec > 0 || left.tv_usec > 0;
        if (r == 0)
            return ATTEMPT_SPENT;
        if (r < 0) {
            // A signal must not cut the attempt short: a late answer would
            // be lost. Any other failed wait spends the attempt at once.
            if (errno == EINTR && time_left)
                continue;
            return ATTEMPT_SPENT;
        }
        uint8_t b;
        const ssize_t n = read(sfd, &b, 1);
        if (n == 1) {
            ++traffic.read;
            return b;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            // Readiness that a signal took from us: keep waiting out the
            // same attempt.
            if (!time_left)
                return ATTEMPT_SPENT;
            continue;
        }
        // End of file or an error after readiness: a hung-up or vanished
        // port, which further waiting cannot bring back, and which is no
        // silent loader. A descriptor that is no terminal at all ends the
        // same way; that one is only silence. A USB adapter that is gone
        // answers ENODEV before its hang-up has run (2.6 kernels), and its
        // settings still read.
        const int err = n < 0 ? errno : 0;
        if (err == ENODEV || hung_up()) {
            traffic.failure = PORT_HUNG_UP;
            traffic.failure_errno = err;
        }
        return PORT_GONE;
    }
}

int read_byte(int attempts)
{
    for (int count = 0; count < attempts; ++count) {
        const int r = one_attempt();
        if (r >= 0)
            return r;
        if (r == PORT_GONE)
            return -1;
    }
    return -1;
}

int get_comm(std::span<uint8_t> buf, int attempts)
{
    int i = 0;
    for (uint8_t& slot : buf) {
        const int b = read_byte(attempts);
        if (b < 0)
            return i;
        slot = static_cast<uint8_t>(b);
        ++i;
    }
    return i;
}

static int write_failed(int err)
{
    traffic.failure = WRITE_FAILED;
    traffic.failure_errno = err;
    errno = err;
    return -1;
}

int write_all(int fd, std::span<const uint8_t> data)
{
    size_t done = 0;
    // The clock is read only once the port holds back: a write that goes
    // out whole, the usual case, costs one system call.
    int64_t stall_deadline = -1;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            traffic.written += static_cast<uint32_t>(n);
            stall_deadline = -1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return write_failed(errno);
        // The output queue is full (or took nothing): wait until it drains.
        if (stall_deadline < 0)
            stall_deadline = monotonic_ms() + WRITE_STALL_MS;
        for (;;) {
            const int64_t left = stall_deadline - monotonic_ms();
            if (left <= 0)
                return write_failed(ETIMEDOUT);
            struct pollfd p = {fd, POLLOUT, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return write_failed(errno);
            // Hung up or failed without room to write: writing again would
            // only spin until the bound.
            if (r > 0 && !(p.revents & POLLOUT))
                return write_failed(EIO);
            break;
        }
    }
    return 0;
}

bool port_failed()
{
    return traffic.failure != PORT_WORKS;
}

// Whether the port itself has gone: its path no longer opens as a device.
// A USB adapter's node goes with it (ENOENT), or stays and answers ENODEV
// or ENXIO; a port that another process hung up opens as before, as a
// getty's own reopening shows. EIO is no sign of either: a serial port
// answers it to an open that meets another holder's last close. Our
// own descriptor, of no more use once hung up, is closed first: a 2.6
// kernel keeps a removed adapter's port open to new opens until its last
// holder lets go. The probe opens and at once closes the port, as any
// holder may; nothing is sent.
static bool port_gone()
{
    close(sfd);
    sfd = -1;
    const int fd = open(port_name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == ENODEV || errno == ENXIO || errno == ENOENT;
}

void report_port_failure()
{
    if (traffic.failure == WRITE_FAILED) {
        if (traffic.failure_errno == ETIMEDOUT) {
            say(STDERR_FILENO, "write: the port accepted nothing for %d s\n", WRITE_STALL_MS / 1000);
        } else {
            errno = traffic.failure_errno;
            say_error("write");
        }
        // The reason alone does not say which file failed.
        note("cannot write to the port %s\n", port_name);
    }
    // With CLOCAL set, carrier loss hangs nothing up: a port that reads as
    // ended or fails writes with EIO was hung up by another process (a getty
    // does so at its start) or has gone with its adapter, which its path
    // tells apart.
    const bool hung = traffic.failure == PORT_HUNG_UP || (traffic.failure_errno == EIO && hung_up());
    if (traffic.failure_errno == ENODEV || (hung && port_gone())) {
        note("%s has gone away (its adapter was removed, or lost its USB connection)\n", port_name);
        set_cause(CAUSE_REMOVED);
    } else if (hung) {
        note("%s was hung up (by another process, such as a getty on it, or the adapter was removed)\n",
             port_name);
        set_cause(CAUSE_HUNG_UP);
    }
}
