/*
 * Turns a stop signal into a stored number plus a byte in a pipe, so a poll loop can sleep on the
 * read end and then ask which signal came. Fatal exits also remove the remembered link. Until
 * catch_stop_signals has run, the wake descriptor is -1.
 */
#include "process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace sim {
namespace {

volatile sig_atomic_t g_signal = 0;
int g_signal_pipe[2] = {-1, -1};
std::string g_link;   // set once our link exists
std::string g_target; // what the link points to

void on_signal(int sig)
{
    // write may change errno under the code the signal interrupted.
    const int saved = errno;
    // Set before the write, so whoever the byte wakes finds the number.
    g_signal = sig;
    const char c = 0;
    if (write(g_signal_pipe[1], &c, 1) < 0) {
        // The pipe is full: a wake-up is pending already.
    }
    errno = saved;
}

} // namespace

void vmsg(const char* fmt, va_list ap, const char* tail)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::fprintf(stderr, "isp51-sim: %s\n%s", buf, tail);
}

void msg(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap);
    va_end(ap);
}

void die(int status, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap);
    va_end(ap);
    remove_link();
    std::exit(status);
}

double mono_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void catch_stop_signals()
{
    // Non-blocking at both ends: a full pipe cannot stall the handler, and draining stops once
    // empty.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        die(kExitSystem, "pipe: %s", std::strerror(errno));
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int stop_signal()
{
    return g_signal;
}

int stop_wake_fd()
{
    return g_signal_pipe[0];
}

void drain_stop_wake()
{
    // Empties only the pipe; stop_signal keeps its answer.
    char drain[16];
    while (read(g_signal_pipe[0], drain, sizeof drain) > 0) {
    }
}

void remember_link(const std::string& path, const std::string& target)
{
    g_link = path;
    g_target = target;
}

void remove_link()
{
    if (g_link.empty())
        return;
    char target[PATH_MAX];
    // readlink adds no terminating null, so n alone bounds the comparison.
    const ssize_t n = readlink(g_link.c_str(), target, sizeof target - 1);
    // Leave a link alone that someone else has put there meanwhile.
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == g_target)
        unlink(g_link.c_str());
    // Makes a second call do nothing.
    g_link.clear();
}

} // namespace sim
