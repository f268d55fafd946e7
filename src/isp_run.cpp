// The programming run: command line, image checks, step lines, exit status.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "console.h"
#include "error_text.h"
#include "image_advice.h"
#include "image_kind.h"
#include "interrupt.h"
#include "isp.h"
#include "run_state.h"
#include "serial.h"
#include "settings.h"
#include "watch.h"

void isp_help(const char* prog)
{
    say(STDOUT_FILENO, "Usage: %s [OPTION]... [ARGV]...\n", prog);
    // The options' lines as they always stood, trailing blanks included,
    // then the newline that ends the text.
    put(STDOUT_FILENO, "\t       -f, --file  The 8051 image.\n"
                       "\t       -h, --help  display this help and exit\n"
                       "\t       "
                       "\n");
}

// Every step line goes out before anything on stderr, so that a terminal
// shows what is being waited for and a 2>&1 log reads in order. A console
// that is gone fails the write; that must not change the reason that the
// caller is about to report from errno.
static void out(const char* text)
{
    const int saved = errno;
    put(STDOUT_FILENO, text);
    errno = saved;
}

// Step (2)'s verdict; the field it closes is no longer open.
static void check_verdict(const char* text)
{
    run_state.field = FIELD_NONE;
    out(text);
}

// The last bytes this run writes before it awaits the version: the tail of
// the preamble and of requests 0 to 5. A line that echoes (a loopback, an
// 8051 that is not in its loader) hands them back as the version answer.
static constexpr std::array<uint8_t, 8> sent_before_version()
{
    std::array<uint8_t, 8> tail{};
    size_t left = tail.size();
    auto take = [&](Bytes sent) {
        for (size_t i = sent.size(); i > 0 && left > 0; --i)
            tail[--left] = sent[i - 1];
    };
    for (int x = VERSION_EXCHANGE; x >= 0; --x)
        take(EXCHANGES[x].request);
    take(cmd);
    return tail;
}

// The answers the loader owes before the version, in order.
static constexpr std::array<uint8_t, 5> answers_before_version()
{
    std::array<uint8_t, 5> before{};
    for (int x = 0; x < VERSION_EXCHANGE; ++x)
        before[x] = EXCHANGES[x].answer[0];
    return before;
}

// A loader whose answers come more than a second late has each one taken
// as the answer to a later request: the version wait gets earlier answers,
// then perhaps the start of the version, and it looks like another loader.
// So does a version behind stray bytes. Said when the answer is k bytes and
// then the version as far as it came: k earlier answers in their order
// (late), or k other bytes before at least two of the version (stray).
static void explain_shift(const LoaderReply& reply)
{
    static constexpr std::array<uint8_t, 5> owed = answers_before_version();
    for (int k = 1; k <= reply.got; ++k) {
        bool version = true;
        for (int i = k; i < reply.got; ++i)
            version = version && reply.version[i] == LD_VERSION[i - k];
        bool late = false;
        for (int j = 0; j + k <= static_cast<int>(owed.size()) && !late; ++j) {
            late = true;
            for (int i = 0; i < k; ++i)
                late = late && reply.version[i] == owed[j + i];
        }
        if (version && late) {
            note("those are answers to earlier requests: the loader answers more than a second "
                 "late\n");
        } else if (version && reply.got - k >= 2) {
            note("that is the version behind %d stray byte%s (noise on the line?)\n", k,
                 k == 1 ? "" : "s");
        } else {
            continue;
        }
        set_cause(CAUSE_LATE);
        return;
    }
    set_cause(CAUSE_VERSION);
}

// Says what the loader answered in place of the version we accept.
static void explain_version(const LoaderReply& reply)
{
    const char* expected = reinterpret_cast<const char*>(LD_VERSION.data());
    if (reply.got == 0) {
        if (report_foreign_reads())
            return;
        if (reply.answered == 0) {
            note("no answer from the loader; expected version \"%.8s\"\n", expected);
            set_cause(CAUSE_NO_ANSWER);
            return;
        }
        // Something answered, so the port, the wiring and the speed are
        // right: the 8051 went quiet during the handshake. Requests are
        // counted from 1, the version request being the sixth.
        const int upto = reply.last_answered + 1;
        if (upto == 1)
            note("the loader answered the first request, ");
        else if (reply.answered == upto)
            note("the loader answered the first %d requests, ", upto);
        else
            note("the loader answered %d of the first %d requests, ", reply.answered, upto);
        if (upto == VERSION_EXCHANGE)
            put(STDERR_FILENO, "then nothing from the version request on");
        else
            say(STDERR_FILENO, "then nothing from request %d on", upto + 1);
        say(STDERR_FILENO, "; expected version \"%.8s\"\n", expected);
        set_cause(CAUSE_QUIET);
        return;
    }
    bool printable = true;
    for (int i = 0; i < reply.got; ++i)
        printable = printable && reply.version[i] >= 0x20 && reply.version[i] < 0x7F;
    note("the loader answered ");
    if (printable) {
        say(STDERR_FILENO, "\"%.*s\"", reply.got, reinterpret_cast<const char*>(reply.version.data()));
    } else {
        for (int i = 0; i < reply.got; ++i)
            say(STDERR_FILENO, "%s%02X", i ? " " : "", reply.version[i]);
        put(STDERR_FILENO, " (hex)");
    }
    if (reply.got < static_cast<int>(LD_VERSION.size()))
        say(STDERR_FILENO, ", %d of %d bytes", reply.got, static_cast<int>(LD_VERSION.size()));
    say(STDERR_FILENO, "; expected version \"%.8s\"\n", expected);
    static constexpr std::array<uint8_t, 8> echo = sent_before_version();
    // Compared by hand: the library's memcmp would cost the board most of a
    // kilobyte.
    bool echoed = reply.got == static_cast<int>(echo.size());
    for (size_t i = 0; i < echo.size(); ++i)
        echoed = echoed && reply.version[i] == echo[i];
    if (echoed) {
        note("those are the bytes isp51 just sent: the line echoes them "
             "(a loopback, or the 8051 is not in its loader)\n");
        set_cause(CAUSE_ECHO);
        return;
    }
    explain_shift(reply);
}

static void image_refused(const char* path, int& step)
{
    const int saved = errno;
    say(STDOUT_FILENO, "(%d) Load F/W [%s] \t\t\t[ NG ]\n", step, path);
    ++step;
    errno = saved;
}

// The system's reason labelled with the call that failed; that alone reads
// like the port's failure, so the image is named after it.
static void image_failed(const char* call, const char* path)
{
    say_error(call);
    note("cannot %s the image %s\n", call[0] == 'o' ? "open" : "read", path);
}

// Opens the image, takes its size and makes sure it is firmware the loader
// takes: a flat binary, or Intel HEX or S-records read into memory (then
// *loaded is that image); prints step line 1. Returns the descriptor, or -1
// when the run cannot go on.
static int open_image(const char* path, int& step, int& size, Bytes* loaded)
{
    // O_NONBLOCK: a FIFO given by mistake must not hang the open.
    // O_NOCTTY: nor may a terminal given by mistake become ours.
    const int image = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // The call that failed, for the error text; none for a file that opened
    // but is no regular file.
    const char* failed = image < 0 ? "open" : fstat(image, &st) < 0 ? "fstat" : nullptr;
    // Devices and pipes have no size to announce and may never end.
    if (failed || !S_ISREG(st.st_mode)) {
        image_refused(path, step);
        if (failed)
            image_failed(failed, path);
        else
            note("%s: not a regular file\n", path);
        if (image < 0)
            tell_not_an_option(path);
        return -1;
    }
    // Recognised before the size is judged: a HEX file too large for the
    // loader as it stands may well hold an image that fits. One byte past
    // the largest image read whole stands for any larger size.
    size = st.st_size > ROM_SIZE ? ROM_SIZE + 1 : static_cast<int>(st.st_size);
    ImageShape shape;
    const ImageKind kind = image_kind(image, size, &shape);
    if (kind == ImageKind::Records) {
        *loaded = records_image(shape.records);
        size = shape.records.size;
    } else if (kind != ImageKind::Flat) {
        image_refused(path, step);
        if (kind == ImageKind::Unreadable)
            image_failed("read", path);
        else
            tell_refused(path, kind, shape);
        return -1;
    } else if (size > MAX_IMAGE_SIZE) {
        image_refused(path, step);
        tell_too_large(path, static_cast<long long>(st.st_size), shape);
        return -1;
    }
    say(STDOUT_FILENO, "(%d) Load F/W [%s], size [%05d] Bytes \t[ OK ]\n", step, path, size);
    ++step;
    if (kind == ImageKind::Records)
        tell_read(path, shape.records);
    return image;
}

// What a failed run still has to say after its own reason: what became of
// the port, what else the port's counts show, where the run left the 8051
// (step (2)'s Failed says that for the handshake, and a lost loader's line
// for itself), and what to do next. Returns the exit status.
static int failed()
{
    if (port_failed())
        report_port_failure();
    report_port_trouble();
    if (port_failed() || (run_state.stage >= STAGE_BLOCKS && !run_state.lost))
        report_where();
    report_next_step();
    return 1;
}

// Steps 1 to 4 on the open, configured port. Returns the exit status.
int isp_program(const char* path)
{
    image_name = path;
    run_state.answered = 0;
    run_state.lost = 0;
    run_state.cause = CAUSE_NONE;
    int step = 1;
    int size = 0;
    Bytes loaded;
    const int image = open_image(path, step, size, &loaded);
    if (image < 0)
        return 1;
    fill_size_field(AP_SIZE, size);

    say(STDOUT_FILENO, "(%d) Checking 8051 loader \t\t\t", step);
    ++step;
    run_state.field = FIELD_CHECK;
    watch_start();
    run_state.stage = STAGE_CHECK;
    if (write_all(sfd, cmd) < 0) {
        check_verdict("[Failed]\n");
        return failed();
    }
    // The loader needs a moment after the preamble before it listens.
    pause_ms(20);
    LoaderReply reply;
    if (init_8051_loader(sfd, AP_SIZE, &reply) < 0) {
        check_verdict("[Failed]\n");
        // Answers heard under settings another process changed say nothing
        // about the loader, nor do those of a port that failed.
        if (!port_failed() && !report_settings_change())
            explain_version(reply);
        return failed();
    }
    check_verdict("[ OK ]\n");
    if (program_image(image, loaded.data() ? &loaded : nullptr, size, step) == 0)
        return 0;
    return failed();
}

// The board is flashed from a remote shell more often than not, and a
// dropped session must not leave the 8051 half written: the run outlives its
// console. A hangup and writes into a pipe nobody reads any more are ignored
// (such writes then fail, and console writes are never checked); an
// interrupt or a termination still ends the run, someone asked for that.
// Descriptors 0 to 2 are made to exist first: a script or daemon that starts
// the tool with them closed would otherwise get the port as descriptor 1 or
// 2, and the step lines would go down the serial line to the loader. Only a
// closed one is filled, so a run with all three open never needs /dev/null.
static int keep_console_off_the_line()
{
    set_signal(SIGPIPE, SIG_IGN);
    set_signal(SIGHUP, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as those below are open.
        if (open("/dev/null", O_RDWR | O_NOCTTY) < 0)
            return -1;
    }
    return 0;
}

int isp_main(int argc, char** argv, const char* device)
{
    if (keep_console_off_the_line() < 0) {
        say_error("/dev/null");
        return 1;
    }
    if (argc < 2) {
        isp_help(argc > 0 && argv[0] ? argv[0] : "isp51");
        return 1;
    }
    interrupt_setup();
    port_name = device;
    sfd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (sfd < 0) {
        // The first line is the one scripts match; the second says which
        // file it was, since the image is the other one opened.
        say_error("open");
        note("cannot open the port %s\n", device);
        return 1;
    }
    // Two runs on one port would interleave their bytes into garbage that
    // the loader might still burn: the second one leaves the line alone.
    if (flock(sfd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            note("%s is in use by another process\n", device);
        else
            note("cannot lock %s: %s\n", device, error_text(errno));
        return 1;
    }
    const int status = serial_init(sfd) < 0 ? 1 : isp_program(argv[1]);
    run_state.stage = STAGE_NONE;
    // Answers that came late must not greet the next user of the port. Nor
    // may what a failed run left unsent reach the 8051 later, whenever
    // output moves again; and discarded, it does not hold up the close for
    // the driver's closing wait (30 s on a 2.6 serial port) when it never
    // moves. A programmed run's output is all needed: the close waits for it.
    tcflush(sfd, status == 0 ? TCIFLUSH : TCIOFLUSH);
    close(sfd);
    return status;
}
