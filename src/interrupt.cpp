#include "interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "run_state.h"
#include "serial.h"

namespace {

void on_stop(int sig)
{
    const int field = run_state.field;
    run_state.field = FIELD_NONE;
    if (field == FIELD_PROGRESS)
        write_text(STDERR_FILENO, " \b\b\b\b\b\b[ NG ]\n", 14);
    else if (field == FIELD_CHECK)
        write_text(STDOUT_FILENO, "[Failed]\n", 9);

    char line[200];
    write_text(STDERR_FILENO, line, where_line(line, sig == SIGINT ? "interrupted" : "terminated"));
    if (sfd >= 0)
        tcflush(sfd, TCOFLUSH);
    // The other stop, if it came meanwhile, is dropped: the line is said.
    // Then the default action, and the signal again: it waits while this
    // handler runs (both are masked) and ends the process as it returns.
    set_signal(sig == SIGINT ? SIGTERM : SIGINT, SIG_IGN);
    set_signal(sig, SIG_DFL);
    kill(getpid(), sig);
}

void stops(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
}

void take(int sig)
{
    struct sigaction was;
    struct sigaction act = {};
    act.sa_handler = on_stop;
    stops(&act.sa_mask);
    // Ignored on arrival (SIGINT in a background job of a shell without job
    // control): it stays ignored, as it always was.
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
        sigaction(sig, &act, nullptr);
}

} // namespace

void interrupt_setup()
{
    run_state.stage = STAGE_START;
    take(SIGINT);
    take(SIGTERM);
}

void set_signal(int sig, void (*handler)(int))
{
    struct sigaction act = {};
    act.sa_handler = handler;
    sigaction(sig, &act, nullptr);
}

void interrupt_hold()
{
    sigset_t set;
    stops(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}
