#include "settings.h"

#include <cstdio>
#include <cstring>
#include <termios.h>

#include "serial.h"

namespace {

int port = -1;
struct termios applied;
bool said = false;

struct Flag {
    tcflag_t bit;
    const char* name;
};

// stty's names, so that the line reads like the command that did it. Bits
// without a name here are still compared, and shown in hex.
constexpr Flag CONTROL_FLAGS[] = {
    {CSTOPB, "cstopb"}, {CREAD, "cread"}, {PARENB, "parenb"}, {PARODD, "parodd"},
    {HUPCL, "hupcl"},   {CLOCAL, "clocal"}, {CRTSCTS, "crtscts"},
};
constexpr Flag INPUT_FLAGS[] = {
    {IGNBRK, "ignbrk"}, {BRKINT, "brkint"}, {IGNPAR, "ignpar"}, {PARMRK, "parmrk"}, {INPCK, "inpck"},
    {ISTRIP, "istrip"}, {INLCR, "inlcr"},   {IGNCR, "igncr"},   {ICRNL, "icrnl"},   {IXON, "ixon"},
    {IXANY, "ixany"},   {IXOFF, "ixoff"},   {IMAXBEL, "imaxbel"},
};
constexpr Flag OUTPUT_FLAGS[] = {
    {OPOST, "opost"}, {ONLCR, "onlcr"}, {OCRNL, "ocrnl"}, {ONOCR, "onocr"}, {ONLRET, "onlret"},
};
constexpr Flag LOCAL_FLAGS[] = {
    {ISIG, "isig"},     {ICANON, "icanon"}, {ECHO, "echo"},       {ECHOE, "echoe"},   {ECHOK, "echok"},
    {ECHONL, "echonl"}, {NOFLSH, "noflsh"}, {TOSTOP, "tostop"},   {IEXTEN, "iexten"}, {ECHOCTL, "echoctl"},
    {ECHOKE, "echoke"},
};

struct Speed {
    speed_t code;
    unsigned baud;
};
constexpr Speed SPEEDS[] = {
    {B0, 0},         {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
    {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
    {B230400, 230400},
};

// The speed and the character size live in the control flags but read
// better on their own.
constexpr tcflag_t SPEED_BITS = CBAUD
#ifdef CIBAUD
                                | CIBAUD
#endif
    ;

// A line of limited length: what does not fit is cut with "...".
struct Text {
    char buf[160] = "";
    size_t len = 0;
    bool cut = false;

    void add(const char* word)
    {
        if (cut)
            return;
        const size_t n = std::strlen(word);
        // Room is kept for the mark.
        if (len + n + 4 > sizeof buf) {
            std::memcpy(buf + len, "...", 4);
            len += 3;
            cut = true;
            return;
        }
        std::memcpy(buf + len, word, n + 1);
        len += n;
    }
    void separate()
    {
        if (len)
            add("; ");
    }
};

void describe_speed(Text& t, speed_t was, speed_t now)
{
    if (was == now)
        return;
    char word[64];
    unsigned now_baud = 0, was_baud = 0;
    bool known = false;
    for (const Speed& s : SPEEDS) {
        if (s.code == now) {
            now_baud = s.baud;
            known = true;
        }
        if (s.code == was)
            was_baud = s.baud;
    }
    if (known)
        std::snprintf(word, sizeof word, "speed %u baud, not %u", now_baud, was_baud);
    else
        std::snprintf(word, sizeof word, "speed code 0%o, not %u baud", static_cast<unsigned>(now), was_baud);
    t.separate();
    t.add(word);
}

// Flags of one field that came on (on) or went off, added to a group that
// starts with "set" or "cleared" at its first flag; unnamed bits in hex.
template <size_t N>
void describe_flags(Text& t, bool& started, const char* field, tcflag_t was, tcflag_t now,
                    const Flag (&names)[N], bool on)
{
    const tcflag_t changed = (was ^ now) & (on ? now : was);
    if (changed == 0)
        return;
    if (!started) {
        t.separate();
        t.add(on ? "set" : "cleared");
        started = true;
    }
    tcflag_t named = 0;
    for (const Flag& f : names) {
        if (changed & f.bit) {
            t.add(" ");
            t.add(f.name);
            named |= f.bit;
        }
    }
    if (changed & ~named) {
        char word[48];
        std::snprintf(word, sizeof word, " %s bits 0x%x", field, static_cast<unsigned>(changed & ~named));
        t.add(word);
    }
}

void describe_char(Text& t, const char* name, cc_t was, cc_t now)
{
    if (was == now)
        return;
    char word[32];
    std::snprintf(word, sizeof word, "%s %u", name, static_cast<unsigned>(now));
    t.separate();
    t.add(word);
}

void describe(Text& t, const struct termios& was, const struct termios& now)
{
    describe_speed(t, cfgetospeed(&was), cfgetospeed(&now));
    if ((was.c_cflag & CSIZE) != (now.c_cflag & CSIZE)) {
        const tcflag_t size = now.c_cflag & CSIZE;
        t.separate();
        t.add(size == CS5 ? "cs5" : size == CS6 ? "cs6" : size == CS7 ? "cs7" : "cs8");
    }
    const tcflag_t mask = ~(SPEED_BITS | CSIZE);
    for (bool on : {true, false}) {
        bool started = false;
        describe_flags(t, started, "control", was.c_cflag & mask, now.c_cflag & mask, CONTROL_FLAGS, on);
        describe_flags(t, started, "input", was.c_iflag, now.c_iflag, INPUT_FLAGS, on);
        describe_flags(t, started, "output", was.c_oflag, now.c_oflag, OUTPUT_FLAGS, on);
        describe_flags(t, started, "local", was.c_lflag, now.c_lflag, LOCAL_FLAGS, on);
    }
    describe_char(t, "min", was.c_cc[VMIN], now.c_cc[VMIN]);
    describe_char(t, "time", was.c_cc[VTIME], now.c_cc[VTIME]);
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

} // namespace

void settings_keep(int fd)
{
    // What the driver made of them, not what was asked: a driver may adjust
    // bits it does not support, and that is no change by anyone.
    port = tcgetattr(fd, &applied) == 0 ? fd : -1;
    said = false;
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
    Text t;
    describe(t, applied, now);
    std::fprintf(stderr, "isp51: another process changed the line settings of %s during the run: %s\n", port_name,
                 t.buf);
    said = true;
    return true;
}
