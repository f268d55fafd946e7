#include "interrupt.h"

#include <cerrno>
#include <cstddef>
#include <termios.h>
#include <unistd.h>

#include "serial.h"

RunState run_state{};

namespace {

char* put(char* at, const char* text)
{
    while (*text)
        *at++ = *text++;
    return at;
}

// By hand: printf is not async-signal-safe.
char* put_number(char* at, int n)
{
    char digits[12];
    int count = 0;
    unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

void say(int fd, const char* text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void say(int fd, const char* text)
{
    const char* end = text;
    while (*end)
        ++end;
    say(fd, text, static_cast<size_t>(end - text));
}

void on_stop(int sig)
{
    const int field = run_state.field;
    run_state.field = FIELD_NONE;
    if (field == FIELD_PROGRESS)
        say(STDERR_FILENO, " \b\b\b\b\b\b[ NG ]\n");
    else if (field == FIELD_CHECK)
        say(STDOUT_FILENO, "[Failed]\n");

    char line[200];
    char* at = put(line, sig == SIGINT ? "isp51: interrupted" : "isp51: terminated");
    switch (run_state.stage) {
    case STAGE_START:
        at = put(at, " before anything was sent to the 8051\n");
        break;
    case STAGE_CHECK:
        at = put(at, " in step (2), checking the loader; no reset was sent, so the 8051 stays in its loader "
                     "for the next run\n");
        break;
    case STAGE_BLOCKS:
        at = put(at, " in step (3) at block ");
        at = put_number(at, run_state.block);
        at = put(at, " of ");
        at = put_number(at, run_state.blocks);
        at = put(at, "; no reset was sent, so the 8051 stays in its loader for the next run\n");
        break;
    case STAGE_RESET:
        at = put(at, " during the reset exchange; the 8051 may not have been reset\n");
        break;
    default:
        at = line;
        break;
    }
    say(STDERR_FILENO, line, static_cast<size_t>(at - line));
    if (sfd >= 0)
        tcflush(sfd, TCOFLUSH);

    // The default action, for the signal that is pending once unblocked.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    kill(getpid(), sig);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
}

} // namespace

void interrupt_setup()
{
    run_state.stage = STAGE_START;
    struct sigaction act{};
    act.sa_handler = on_stop;
    // One stop at a time: a second signal waits until the first has killed
    // the run.
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);
    sigaddset(&act.sa_mask, SIGTERM);
    act.sa_flags = SA_RESTART;
    static constexpr int STOPS[] = {SIGINT, SIGTERM};
    for (int sig : STOPS) {
        // Ignored on arrival (SIGINT in a background job of a shell without
        // job control): it stays ignored, as it always was.
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &act, nullptr);
    }
}
