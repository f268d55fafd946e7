#include "watch.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include "serial.h"

namespace {

bool watching = false;
struct serial_icounter_struct start;
int start_inq = 0;
bool writes_said = false;
bool reads_said = false;

// The UART's counters are ints that wrap; differences are taken modulo 2^32.
uint32_t since_start(int now, int then)
{
    return static_cast<uint32_t>(now) - static_cast<uint32_t>(then);
}

int clamp(int64_t v)
{
    return v < 0 ? 0 : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

const char* plural(int n)
{
    return n == 1 ? "" : "s";
}

bool read_counts(struct serial_icounter_struct* now)
{
    return ioctl(sfd, TIOCGICOUNT, now) == 0;
}

int queued(unsigned long request)
{
    int n = 0;
    if (ioctl(sfd, request, &n) < 0 || n < 0)
        return 0;
    return n;
}

// Bytes that came in since the start and reached no reader of this run:
// neither read by it, nor still queued, nor dropped by the driver (the line
// settings ignore bytes with a framing or parity error; a full buffer loses
// them too). Only another reader takes the rest. The counts are read before
// the input queue: a byte that arrives in between is then found queued but
// not counted, which can only hide it. (A byte the UART counted that has not
// yet left the driver's flip buffer for the queue would look taken; this is
// asked only after a second or more of silence, when there is none.)
bool foreign_reads(int* taken, int* came)
{
    struct serial_icounter_struct now;
    if (!watching || !read_counts(&now))
        return false;
    const int inq = queued(TIOCINQ);
    const int64_t in = static_cast<int64_t>(since_start(now.rx, start.rx)) + start_inq;
    const int64_t dropped = static_cast<int64_t>(since_start(now.frame, start.frame)) +
                            since_start(now.parity, start.parity) + since_start(now.buf_overrun, start.buf_overrun);
    *taken = clamp(in - traffic.read - inq - dropped);
    *came = clamp(in);
    return *taken > 0;
}

void report_line_errors()
{
    struct serial_icounter_struct now;
    if (!read_counts(&now))
        return;
    const uint32_t frame = since_start(now.frame, start.frame);
    const uint32_t parity = since_start(now.parity, start.parity);
    const uint32_t overrun = since_start(now.overrun, start.overrun);
    const uint32_t brk = since_start(now.brk, start.brk);
    if (frame == 0 && parity == 0 && overrun == 0 && brk == 0)
        return;
    std::fprintf(stderr,
                 "isp51: line errors on %s during the run: framing %u, parity %u, overrun %u, break %u "
                 "(a wrong baud rate or crystal on the 8051 side shows this way)\n",
                 port_name, static_cast<unsigned>(frame), static_cast<unsigned>(parity),
                 static_cast<unsigned>(overrun), static_cast<unsigned>(brk));
}

} // namespace

void watch_start()
{
    // The input queue before the counts: a byte that arrives in between is
    // then counted as come before the start, and its reading by this run
    // can only hide a foreign read, never make one up. Nothing is taken of
    // the output queue: this run has written nothing yet, so whatever waits
    // there will go out ahead of the preamble, and it is not this run's.
    const int inq = queued(TIOCINQ);
    watching = read_counts(&start);
    start_inq = inq;
    traffic = Traffic{};
    writes_said = reads_said = false;
}

int foreign_writes(bool with_queue)
{
    struct serial_icounter_struct now;
    if (!watching || !read_counts(&now))
        return 0;
    // The counts before the output queue: a byte that leaves the queue for
    // the UART in between is then counted in neither, which can only hide a
    // foreign write.
    const int outq = with_queue ? queued(TIOCOUTQ) : 0;
    return clamp(static_cast<int64_t>(since_start(now.tx, start.tx)) + outq - traffic.written);
}

void report_foreign_writes(int count)
{
    std::fprintf(stderr, "isp51: another process writes to %s: %d byte%s went out on it that isp51 did not write\n",
                 port_name, count, plural(count));
    writes_said = true;
}

bool report_foreign_reads()
{
    int taken = 0, came = 0;
    if (!reads_said && foreign_reads(&taken, &came)) {
        std::fprintf(stderr,
                     "isp51: the loader answered, but another process reads %s: "
                     "it took %d of the %d byte%s that came in\n",
                     port_name, taken, came, plural(came));
        reads_said = true;
    }
    return reads_said;
}

void report_port_trouble()
{
    if (!watching)
        return;
    if (!writes_said) {
        const int count = foreign_writes(true);
        if (count > 0)
            report_foreign_writes(count);
    }
    report_foreign_reads();
    report_line_errors();
}
