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

// What follows "isp51: interrupted" or "isp51: terminated", by stage.
constexpr const char* STAGE_TEXT[] = {
    "",
    " before anything was sent to the 8051\n",
    " in step (2), checking the loader",
    " in step (3) at block ",
    " during the reset exchange; the 8051 may not have been reset\n",
};

void on_stop(int sig)
{
    const int field = run_state.field;
    run_state.field = FIELD_NONE;
    if (field == FIELD_PROGRESS)
        say(STDERR_FILENO, " \b\b\b\b\b\b[ NG ]\n");
    else if (field == FIELD_CHECK)
        say(STDOUT_FILENO, "[Failed]\n");

    const int stage = run_state.stage;
    if (stage != STAGE_NONE) {
        char line[200];
        char* at = put(line, sig == SIGINT ? "isp51: interrupted" : "isp51: terminated");
        at = put(at, STAGE_TEXT[stage]);
        if (stage == STAGE_BLOCKS) {
            at = put_number(at, run_state.block);
            at = put(at, " of ");
            at = put_number(at, run_state.blocks);
        }
        if (stage == STAGE_CHECK || stage == STAGE_BLOCKS)
            at = put(at, "; no reset was sent, so the 8051 stays in its loader for the next run\n");
        say(STDERR_FILENO, line, static_cast<size_t>(at - line));
    }
    if (sfd >= 0)
        tcflush(sfd, TCOFLUSH);
    // The default action, and the signal again: it waits while this handler
    // runs and ends the process as the handler returns.
    std::signal(sig, SIG_DFL);
    kill(getpid(), sig);
}

} // namespace

void interrupt_setup()
{
    run_state.stage = STAGE_START;
    // Ignored on arrival (SIGINT in a background job of a shell without job
    // control): it stays ignored, as it always was.
    if (std::signal(SIGINT, on_stop) == SIG_IGN)
        std::signal(SIGINT, SIG_IGN);
    if (std::signal(SIGTERM, on_stop) == SIG_IGN)
        std::signal(SIGTERM, SIG_IGN);
}
