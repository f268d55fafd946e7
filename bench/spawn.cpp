// isp51-bench-spawn: runs a program and reports what the kernel accounted to
// it alone.
//
//   isp51-bench-spawn REPORT LIMIT_S PROGRAM [ARG...]
//
// REPORT gets one line, "status wall_ns user_us sys_us maxrss_kib": the
// program's exit status (128 + signal if one ended it), the wall time from
// just before the fork to the reaping, and wait4's user time, system time and
// peak resident set. A program still running after LIMIT_S seconds is killed.
// Exit status 0 when the report is written, 1 otherwise.
//
// Why a launcher of its own: the kernel's peak resident set of a process
// includes the memory image it was forked from, up to the exec. Forked from
// an interpreter, the tool would be charged with the interpreter's tens of
// megabytes; forked from this small static program, with next to nothing.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_expired = 0;

void on_alarm(int)
{
    g_expired = 1;
}

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long micros(const timeval& tv)
{
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s REPORT LIMIT_S PROGRAM [ARG...]\n", argv[0]);
        return 1;
    }
    const char* report = argv[1];
    const long limit = std::strtol(argv[2], nullptr, 10);

    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr); // no SA_RESTART: the wait must see it

    const long long start = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        execv(argv[3], argv + 3);
        std::perror(argv[3]);
        _exit(127);
    }
    if (limit > 0)
        alarm(static_cast<unsigned>(limit));

    int status = 0;
    rusage ru{};
    for (;;) {
        if (wait4(pid, &status, 0, &ru) == pid)
            break;
        if (errno != EINTR) {
            std::perror("wait4");
            return 1;
        }
        if (g_expired) {
            std::fprintf(stderr, "isp51-bench-spawn: %s ran past %ld s; killed\n", argv[3], limit);
            kill(pid, SIGKILL);
            g_expired = 0;
        }
    }
    const long long wall = now_ns() - start;
    alarm(0);

    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* f = std::fopen(report, "w");
    if (!f) {
        std::perror(report);
        return 1;
    }
    std::fprintf(f, "%d %lld %lld %lld %ld\n", code, wall, micros(ru.ru_utime), micros(ru.ru_stime),
                 ru.ru_maxrss);
    return std::fclose(f) == 0 ? 0 : 1;
}
