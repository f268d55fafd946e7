#include "settings.h"

#include <cstdint>
#include <cstring>
#include <termios.h>

#include "console.h"
#include "run_state.h"
#include "serial.h"

namespace {

int port = -1;
struct termios applied;
bool said = false;

// stty's names, so that the line reads like the command that did it, for
// the flags that change the bytes on the line or how they are read: those
// of the input, output, control and local fields in turn (the order of
// struct termios), each field ending where FIELD_ENDS says, in both lists.
// Other flags are compared all the same, and only said to have changed.
constexpr tcflag_t FLAGS[] = {
    INPCK,  PARMRK, ISTRIP, INLCR,  IGNCR, ICRNL, IXON, IXOFF,
    OPOST,  ONLCR,  OCRNL,
    CSTOPB, CREAD,  PARENB, HUPCL,  CLOCAL, CRTSCTS,
    ISIG,   ICANON, ECHO,
};
constexpr char FLAG_NAMES[] = "inpck\0parmrk\0istrip\0inlcr\0igncr\0icrnl\0ixon\0ixoff\0"
                              "opost\0onlcr\0ocrnl\0"
                              "cstopb\0cread\0parenb\0hupcl\0clocal\0crtscts\0"
                              "isig\0icanon\0echo";
constexpr int FIELD_ENDS[] = {8, 11, 17, 20};
static_assert(sizeof FLAGS / sizeof FLAGS[0] == 20);

// The speed and the character size live in the control flags, but are
// described on their own.
#ifdef CIBAUD
constexpr tcflag_t NOT_FLAGS = CBAUD | CIBAUD | CSIZE;
#else
constexpr tcflag_t NOT_FLAGS = CBAUD | CSIZE;
#endif

// The speed codes: B0 to B38400 are 0 to 15, and the extended ones from
// B57600 double from there.
constexpr uint16_t BAUDS[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400};
static_assert(B38400 == 15 && B57600 == (CBAUDEX | 1) && B115200 == (CBAUDEX | 2));
static_assert(CS5 == 0 && CS6 == 0x10 && CS7 == 0x20 && CS8 == 0x30);

unsigned baud(tcflag_t cflag)
{
    const tcflag_t code = cflag & CBAUD;
    if (code < 16)
        return BAUDS[code];
    const tcflag_t ex = code & ~CBAUDEX;
    return ex >= 1 && ex <= 4 ? 57600u << (ex - 1) : 0;
}

// Says what changed, in the line's tail and in stty's words: a flag that
// came on by its name, one that went off with a "-" before it.
void describe(const struct termios& was, const struct termios& now)
{
    if ((was.c_cflag ^ now.c_cflag) & CBAUD)
        say(STDERR_FILENO, ": speed %u baud, not %u", baud(now.c_cflag), baud(was.c_cflag));
    const char* const group = (was.c_cflag ^ now.c_cflag) & CBAUD ? "; " : ": ";
    const char* sep = group;
    if ((was.c_cflag ^ now.c_cflag) & CSIZE) {
        say(STDERR_FILENO, "%scs%u", sep, static_cast<unsigned>(5 + (now.c_cflag & CSIZE) / CS6));
        sep = " ";
    }
    const tcflag_t before[] = {was.c_iflag, was.c_oflag, was.c_cflag & ~NOT_FLAGS, was.c_lflag};
    const tcflag_t after[] = {now.c_iflag, now.c_oflag, now.c_cflag & ~NOT_FLAGS, now.c_lflag};
    const char* name = FLAG_NAMES;
    bool unnamed = false;
    int i = 0;
    for (int f = 0; f < 4; ++f) {
        const tcflag_t changed = before[f] ^ after[f];
        tcflag_t named = 0;
        for (; i < FIELD_ENDS[f]; name += std::strlen(name) + 1, ++i) {
            named |= FLAGS[i];
            if (changed & FLAGS[i]) {
                say(STDERR_FILENO, "%s%s%s", sep, after[f] & FLAGS[i] ? "" : "-", name);
                sep = " ";
            }
        }
        unnamed = unnamed || (changed & ~named);
    }
    if (unnamed) {
        say(STDERR_FILENO, "%s%s", sep, sep == group ? "other flags" : "and other flags");
        sep = " ";
    }
    if (was.c_cc[VMIN] != now.c_cc[VMIN] || was.c_cc[VTIME] != now.c_cc[VTIME])
        say(STDERR_FILENO, "%smin %u time %u", sep == group ? group : "; ", now.c_cc[VMIN], now.c_cc[VTIME]);
}

bool differ(const struct termios& a, const struct termios& b)
{
    return a.c_cflag != b.c_cflag || a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_lflag != b.c_lflag ||
           a.c_cc[VMIN] != b.c_cc[VMIN] || a.c_cc[VTIME] != b.c_cc[VTIME];
}

bool read_now(struct termios* now)
{
    return port >= 0 && tcgetattr(port, now) == 0;
}

// What shapes the bytes on the line, as the comparison of what was asked
// with what was taken sees it: the speeds (an input speed of 0 is the
// output's), size, parity, stop bits, receiver, modem lines and flow
// control of the control flags, and the whole of the others. A separate
// input speed that differs is shown as the speed.
struct termios shape(const struct termios& t)
{
    struct termios s = t;
#ifdef CIBAUD
    const tcflag_t in = (t.c_cflag & CIBAUD) >> __builtin_ctz(CIBAUD);
#else
    const tcflag_t in = 0;
#endif
    tcflag_t speed = t.c_cflag & CBAUD;
    if (in != 0 && in != speed)
        speed = in;
    s.c_cflag = speed | (t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CREAD | CLOCAL | CRTSCTS));
    return s;
}

} // namespace

int settings_keep(int fd, const struct termios& asked)
{
    // What the driver made of them, not what was asked: a driver may adjust
    // bits it does not support, and that is no change by anyone.
    port = tcgetattr(fd, &applied) == 0 ? fd : -1;
    said = false;
    const struct termios want = shape(asked), took = shape(applied);
    if (port < 0 || !differ(want, took))
        return 0;
    note("%s did not take the line settings", port_name);
    describe(want, took);
    put(STDERR_FILENO, " (the settings are locked, or the driver cannot do them); nothing was sent to the 8051\n"
                       "isp51: unlock them (whatever locked them: the board's init scripts?), or wire the 8051 to a "
                       "port that takes 9600 8N1\n");
    return -1;
}

bool settings_changed()
{
    struct termios now;
    return said || (read_now(&now) && differ(applied, now));
}

bool report_settings_change()
{
    if (said)
        return true;
    struct termios now;
    if (!read_now(&now) || !differ(applied, now))
        return false;
    note("another process changed the line settings of %s during the run", port_name);
    describe(applied, now);
    say(STDERR_FILENO, "\n");
    said = true;
    set_cause(CAUSE_OTHER_PROCESS);
    return true;
}
