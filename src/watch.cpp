#include "watch.h"

#include <climits>
#include <cstdint>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "console.h"
#include "run_state.h"
#include "serial.h"
#include "settings.h"

namespace {

bool serial_core = false;
bool watching = false;
struct serial_icounter_struct start;
int start_inq = 0;
bool writes_said = false;
bool reads_said = false;
bool stuck_said = false;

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

// Cleared first: some drivers answer the call with success and copy
// nothing back (2.6's belkin_sa, digi_acceleport, keyspan_pda, mct_u232).
bool read_counts(struct serial_icounter_struct* now)
{
    *now = serial_icounter_struct{};
    return ioctl(sfd, TIOCGICOUNT, now) == 0;
}

// The counts mean this run's bytes through the UART only where the serial
// core keeps them: tx counted as the UART takes each byte, rx as it
// receives one, the queues as the tty layer holds them. Its ports are the
// majors 4 (ttyS) and 204 (the low-density serial ports). Other drivers
// answer the same call their own way: 2.6's io_ti and ti_usb_3410_5052 in
// another layout (tx before rx), io_edgeport and the usb-serial drivers of
// later kernels counting tx when a transfer is submitted while TIOCOUTQ
// still holds the bytes in flight. Read as the serial core's, those would
// accuse another process of writing or discarding, so there the counts are
// not used at all: the run goes on without them, and says nothing false.
constexpr unsigned SERIAL_CORE_MAJORS[] = {4, 204};

bool counts_of_serial_core()
{
    struct stat st;
    if (fstat(sfd, &st) < 0 || !S_ISCHR(st.st_mode))
        return false;
    // The major in bits 8 to 19 in each of the kernel's encodings (major
    // << 8 | minor for majors below 256; the minor's high bits above bit
    // 19): the C library's major() would cost the board a function.
    const unsigned major = static_cast<unsigned>(st.st_rdev >> 8) & 0xFFF;
    for (unsigned m : SERIAL_CORE_MAJORS)
        if (major == m)
            return true;
    return false;
}

int queued(unsigned long request)
{
    int n = 0;
    if (ioctl(sfd, request, &n) < 0 || n < 0)
        return 0;
    return n;
}

// Input that is still arriving when a failed run looks at the counts: on a
// 2.6 kernel the 8250 counts a byte in its interrupt, but the byte waits in
// the tty flip buffer until a work item runs one jiffy later (up to 10 ms at
// HZ=100, unless the port is set low_latency), and the input queue does not
// show it meanwhile. Later kernels queue that work at once, but it still
// runs after the count. A pause of a few jiffies lets every byte counted
// before it reach the queue; it is taken only after a failure, once.
constexpr int SETTLE_MS = 40;
// n_tty's read buffer. With it full (or nearly), bytes wait in the driver or
// are dropped (2.6.12's n_tty drops what does not fit in raw mode, and its
// 8250 counts no buf_overrun for them): where the counted bytes went cannot
// be told.
constexpr int READ_BUFFER = 4096;
constexpr int READ_BUFFER_FULL = READ_BUFFER - 256;

// The port as a failed run leaves it: the counts, then, after the pause,
// the queues and the counts again.
struct Settled {
    bool taken = false;
    bool valid = false;
    struct serial_icounter_struct before, after;
    int inq = 0;
    int outq_before = 0, outq_after = 0;
};
Settled settled;

const Settled& settle()
{
    if (!settled.taken) {
        settled.taken = true;
        settled.valid = watching && read_counts(&settled.before);
        if (settled.valid) {
            settled.outq_before = queued(TIOCOUTQ);
            pause_ms(SETTLE_MS);
            settled.inq = queued(TIOCINQ);
            settled.outq_after = queued(TIOCOUTQ);
            settled.valid = read_counts(&settled.after);
        }
    }
    return settled;
}

// Bytes that came in since the start and reached no reader of this run:
// neither read by it, nor queued, nor dropped by the driver. Only another
// reader takes the rest. Every doubt counts towards silence: only bytes
// counted before the pause are set against the queue read after it (bytes
// that arrive in between are found queued but not counted); a byte with a
// framing or parity error is not subtracted, as these settings (IGNPAR
// without INPCK) have the 8250 deliver it, and neither is a break, which
// arrives as a 00 byte; an overrun adds a 00 byte that was never counted;
// buf_overrun, what the driver could not store (kernels that count it),
// is subtracted; and a full read buffer tells nothing.
bool foreign_reads(int* taken, int* came)
{
    const Settled& now = settle();
    if (!now.valid || now.inq >= READ_BUFFER_FULL)
        return false;
    const int64_t in = static_cast<int64_t>(since_start(now.before.rx, start.rx)) + start_inq;
    const int64_t dropped = since_start(now.before.buf_overrun, start.buf_overrun);
    *taken = clamp(in - traffic.read - now.inq - dropped);
    *came = clamp(in);
    return *taken > 0;
}

// This run's bytes that wait in the output queue and do not leave: the
// queue held some before the pause and after it, and the UART took none
// meanwhile. At 9600 baud a moving line sends a FIFO's worth every 17 ms.
bool output_stuck(int* waiting)
{
    const Settled& now = settle();
    if (!now.valid || now.outq_before == 0 || now.outq_after == 0 || now.after.tx != now.before.tx)
        return false;
    *waiting = now.outq_after;
    return true;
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
    note("line errors on %s during the run: framing %u, parity %u, overrun %u, break %u "
         "(a wrong baud rate or crystal on the 8051 side shows this way)\n",
         port_name, static_cast<unsigned>(frame), static_cast<unsigned>(parity),
         static_cast<unsigned>(overrun), static_cast<unsigned>(brk));
    set_cause(CAUSE_LINE_ERRORS);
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
    serial_core = counts_of_serial_core();
    watching = serial_core && read_counts(&start);
    start_inq = inq;
    traffic = Traffic{};
    writes_said = reads_said = stuck_said = false;
    settled = Settled{};
}

int output_balance(bool with_queue)
{
    struct serial_icounter_struct now;
    if (!watching || !read_counts(&now))
        return 0;
    // The counts before the output queue: a byte that leaves the queue for
    // the UART in between is then counted in neither, which can only hide a
    // foreign write.
    const int outq = with_queue ? queued(TIOCOUTQ) : 0;
    const uint32_t sent = since_start(now.tx, start.tx);
    const int64_t balance = static_cast<int64_t>(sent) + outq - traffic.written;
    // Behind the bytes written: they may still wait in the queue, unless
    // another process discarded them. A port that has counted nothing sent
    // may count nothing at all. The queue is read again, and now before the
    // counts: a byte that leaves it in between is counted in both, which
    // can only hide a discard.
    if (balance >= 0 || sent == 0)
        return clamp(balance);
    const int outq_first = queued(TIOCOUTQ);
    if (!read_counts(&now))
        return 0;
    const int64_t behind = static_cast<int64_t>(traffic.written) - since_start(now.tx, start.tx) - outq_first;
    return behind > 0 ? -clamp(behind) : 0;
}

void report_output_balance(int balance)
{
    const int n = balance < 0 ? -balance : balance;
    if (balance > 0)
        note("another process writes to %s: %d byte%s went out on it that isp51 did not write\n",
             port_name, n, plural(n));
    else
        note("another process discarded %d byte%s of this run's output on %s\n", n, plural(n),
             port_name);
    writes_said = true;
    set_cause(CAUSE_OTHER_PROCESS);
}

// Output that does not leave: a holder that stopped it, or a UART that
// does not send.
static void report_stuck(int waiting)
{
    static constexpr char WHY[] = " (stopped by another process, or a UART that does not send)\n";
    if (waiting > 0)
        note("output on %s does not move: %d byte%s wait to go out%s", port_name, waiting, plural(waiting), WHY);
    else
        note("output on %s does not move: the last bytes wait in the UART%s", port_name, WHY);
    stuck_said = true;
    set_cause(CAUSE_OTHER_PROCESS);
}

// Not in every C library's headers (uClibc-ng's for MIPS), the same bit
// on every architecture.
#ifndef TIOCSER_TEMT
#define TIOCSER_TEMT 0x01
#endif

// Whether the UART's transmitter is empty, shift register included: 1 or
// 0, or -1 where the port does not tell. Asked of serial-core ports only,
// where the answer is the UART's own line status. A USB adapter's driver
// answers from its own account of the chip: 6.1's ftdi_sio passes on a bit
// of the status the chip sends with its data, and an FT232 that never sets
// it (QEMU's) would hold every finished run for the whole allowance and
// fail it; 2.6.12's ftdi_sio does not answer at all.
static int transmitter_empty()
{
    if (!serial_core)
        return -1;
    unsigned int lsr = 0;
    if (ioctl(sfd, TIOCSERGETLSR, &lsr) < 0)
        return -1;
    return lsr & TIOCSER_TEMT ? 1 : 0;
}

// The reset is the one exchange whose end nobody answers: only the port's
// own account shows whether its bytes left. Nothing is taken on trust: a
// hang-up shuts the port down and clears the UART's FIFO, so bytes counted
// as sent when they entered it never leave; settings changed meanwhile
// send them wrong; and bytes still queued, uncounted or in the transmitter
// have not left yet. They normally take two byte times; the allowance is
// that of an answer, timed by the clock (a 10 ms pause lasts up to 20 at
// HZ=100), as the stop signals wait meanwhile.
//
// The port is asked whether it was hung up after the readings, not before:
// a hang-up fails every call on the old descriptor (EIO), and a reading
// that failed reads as nothing left. Asked afterwards, a hang-up that came
// before any reading is seen, and one that came later found the bytes
// already gone.
bool output_left()
{
    const int64_t deadline = monotonic_ms() + ATTEMPT_MS;
    for (;;) {
        // What is no terminal has no output queue to tell of (a socket's
        // answer to the same call is something else).
        const bool terminal = isatty(sfd);
        const int outq = queued(TIOCOUTQ);
        int32_t behind = 0;
        struct serial_icounter_struct now;
        if (watching && read_counts(&now)) {
            // A port that has counted nothing sent counts nothing at all.
            const uint32_t sent = since_start(now.tx, start.tx);
            if (sent != 0)
                behind = static_cast<int32_t>(traffic.written - sent);
        }
        const int empty = transmitter_empty();
        if (port_hung_up() || report_settings_change())
            return false;
        if (!terminal || (outq == 0 && behind <= 0 && empty != 0))
            return true;
        if (monotonic_ms() >= deadline) {
            if (outq > 0)
                report_stuck(outq);
            else if (behind > 0)
                report_output_balance(-behind);
            else
                report_stuck(0);
            return false;
        }
        pause_ms(10);
    }
}

bool report_foreign_reads()
{
    // Another process's doing, in the order in which one hides the next: new
    // settings garble what the counts say, and output that never left
    // leaves nothing for the loader to answer.
    if (report_settings_change())
        return true;
    if (!stuck_said && !reads_said) {
        int waiting = 0;
        if (output_stuck(&waiting))
            report_stuck(waiting);
    }
    int taken = 0, came = 0;
    if (!stuck_said && !reads_said && foreign_reads(&taken, &came)) {
        note("the loader answered, but another process reads %s: "
             "it took %d of the %d byte%s that came in\n",
             port_name, taken, came, plural(came));
        reads_said = true;
        set_cause(CAUSE_OTHER_PROCESS);
    }
    return stuck_said || reads_said;
}

void report_port_trouble()
{
    // Counts taken under settings another process changed (a CR added to
    // each LF, a different speed) would accuse the wrong party.
    if (report_settings_change() || !watching)
        return;
    if (!writes_said) {
        const int balance = output_balance(true);
        if (balance != 0)
            report_output_balance(balance);
    }
    report_foreign_reads();
    report_line_errors();
}
