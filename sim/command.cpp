/*
 * Runs one child process and keeps its fate in file-wide variables, so there is room for a single
 * command. start_command spawns it and opens a pidfd that a poll loop can watch. command_ended and
 * end_command reap it through the same helper, which stores the status that exit_status later
 * weighs against the session's.
 */
#include "command.h"

#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sim {
namespace {

pid_t g_pid = -1;
int g_pidfd = -1;
bool g_ended = false;
int g_status = -1; // as the shell gives it: the exit code, or 128 + signal
int g_term_signal = 0;  // the signal that killed it

// Closing the pidfd here makes command_fd return -1 from then on. A command killed by SIGTERM (15)
// gets status 143.
void record(int wstatus)
{
    g_ended = true;
    g_term_signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    g_status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
    if (g_pidfd >= 0)
        close(g_pidfd);
    g_pidfd = -1;
}

// True only when this call reaped the child. Without block, waitpid gives 0 while the child still
// runs, and that counts as false.
bool reap(bool block)
{
    int wstatus = 0;
    for (;;) {
        const pid_t r = waitpid(g_pid, &wstatus, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == g_pid) {
            record(wstatus);
            return true;
        }
        return false;
    }
}

} // namespace

void start_command(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // This process ignores SIGPIPE, and an ignored signal stays ignored
    // across exec: the command gets the default back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    // A blocked signal would stay blocked across exec as well, so the command starts with an empty
    // mask.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(&g_pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        die(kExitSystem, "cannot run %s: %s", args[0], std::strerror(rc));

    g_pidfd = static_cast<int>(syscall(SYS_pidfd_open, g_pid, 0));
    if (g_pidfd < 0) {
        // Saved first, since kill and waitpid may overwrite errno.
        const int e = errno;
        kill(g_pid, SIGTERM);
        reap(true);
        die(kExitSystem, "pidfd_open: %s", std::strerror(e));
    }
}

int command_fd()
{
    return g_pidfd;
}

bool command_ended()
{
    // Once the child is reaped its pid may be given to another process, so waitpid is not called
    // again.
    if (g_pid < 0 || g_ended)
        return g_ended;
    return reap(false);
}

void end_command()
{
    if (g_pid < 0)
        return;
    if (!g_ended && stop_signal())
        kill(g_pid, stop_signal());
    // Each pass tries to reap before it polls, so g_pidfd is still open whenever poll gets it.
    while (!command_ended()) {
        pollfd fds[2] = {{g_pidfd, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            die(kExitSystem, "poll: %s", std::strerror(errno));
        if (fds[1].revents & POLLIN) {
            drain_stop_wake();
            kill(g_pid, stop_signal());
        }
    }
    if (g_term_signal) {
        const char* name = sigabbrev_np(g_term_signal);
        msg("the command was killed by SIG%s (status %d)", name ? name : "?", g_status);
    } else
        msg("the command exited with status %d", g_status);
}

int exit_status(int session_status)
{
    return g_ended && g_status != 0 ? g_status : session_status;
}

} // namespace sim
