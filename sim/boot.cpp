#include "boot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// s51 loads only Intel HEX, so the flat image is rewritten as 16-byte data
// records from address 0 and an end record.
std::string to_intel_hex(std::span<const uint8_t> image)
{
    std::string out;
    char line[64];
    for (size_t at = 0; at < image.size(); at += 16) {
        const size_t n = std::min<size_t>(16, image.size() - at);
        unsigned sum = n + (at >> 8) + (at & 0xFF);
        int len = std::snprintf(line, sizeof line, ":%02zX%04zX00", n, at);
        out.append(line, len);
        for (size_t i = 0; i < n; i++) {
            sum += image[at + i];
            len = std::snprintf(line, sizeof line, "%02X", image[at + i]);
            out.append(line, len);
        }
        len = std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out.append(line, len);
    }
    out += ":00000001FF\n";
    return out;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_file(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, text.data(), text.size());
    return ::close(fd) == 0 && ok;
}

// A pipe whose ends sit above the descriptors the child is given (0 to 3),
// so that arranging those in the child never overwrites one of them.
bool high_pipe(int &rd, int &wr)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    rd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10);
    wr = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
    ::close(p[0]);
    ::close(p[1]);
    return rd >= 0 && wr >= 0;
}

// Whatever s51 said on its console, for the reader of an error message.
void show_log(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t n;
    std::string text;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 16384)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (!text.empty()) {
        std::fprintf(stderr, "isp51-sim: s51 said:\n%s", text.c_str());
        if (text.back() != '\n')
            std::fputc('\n', stderr);
    }
}

// Owns the temporary folder, the pipes and the s51 process, so that every
// way out of boot_image leaves none of them behind.
struct Session {
    std::string dir;
    std::string hex_path;
    std::string log_path;
    int uart_rd = -1;  // what the firmware sends on its UART
    int uart_wr = -1;
    // s51's command console, kept open and silent: s51 quits at the end of
    // its console input, so it runs as long as we hold the writing end, and
    // goes by itself should we die without stopping it.
    int cons_rd = -1;
    int cons_wr = -1;
    pid_t pid = -1;
    int status = 0;

    ~Session()
    {
        stop();
        for (int fd : {uart_rd, uart_wr, cons_rd, cons_wr})
            if (fd >= 0)
                ::close(fd);
        if (!hex_path.empty())
            ::unlink(hex_path.c_str());
        if (!log_path.empty())
            ::unlink(log_path.c_str());
        if (!dir.empty())
            ::rmdir(dir.c_str());
    }

    // True once s51 has ended, with its wait status in status.
    bool reap(bool block)
    {
        if (pid < 0)
            return true;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
            if (r == pid) {
                pid = -1;
                return true;
            }
            if (r == 0)
                return false;
            if (errno != EINTR) {
                pid = -1;
                return true;
            }
        }
    }

    // s51 never ends on its own while the firmware idles; give it a moment
    // to go on SIGTERM and then take it down.
    void stop()
    {
        if (pid < 0)
            return;
        ::kill(pid, SIGTERM);
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        while (!reap(false)) {
            if (Clock::now() >= until) {
                ::kill(pid, SIGKILL);
                reap(true);
                return;
            }
            ::usleep(10000);
        }
    }
};

}  // namespace

int boot_image(std::span<const uint8_t> image, int idle_ms, int max_ms, int out_fd)
{
    Session s;

    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/isp51-boot-XXXXXX";
    std::vector<char> dir(templ.begin(), templ.end());
    dir.push_back('\0');
    if (!::mkdtemp(dir.data())) {
        std::fprintf(stderr, "isp51-sim: cannot make a folder for s51 (%s): %s\n", templ.c_str(),
                     std::strerror(errno));
        return -1;
    }
    s.dir = dir.data();
    s.hex_path = s.dir + "/image.ihx";
    s.log_path = s.dir + "/s51.log";
    if (!write_file(s.hex_path, to_intel_hex(image))) {
        std::fprintf(stderr, "isp51-sim: cannot write %s: %s\n", s.hex_path.c_str(), std::strerror(errno));
        return -1;
    }

    if (!high_pipe(s.uart_rd, s.uart_wr) || !high_pipe(s.cons_rd, s.cons_wr)) {
        std::perror("isp51-sim: pipe");
        return -1;
    }

    // In the child: console on 0, its chatter on 1 and 2 into the log, the
    // UART's output on 3; nothing else of ours (the pty master above all,
    // whose last close is what the tool sees as a hangup) may leak into s51.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, s.cons_rd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, s.uart_wr, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);

    const std::string serial = "in=/dev/null,out=/dev/fd/3";
    const char *argv[] = {"s51", "-t", "8052", "-X", "11.0592M", "-g", "-S", serial.c_str(),
                          s.hex_path.c_str(), nullptr};
    // The caller's blocked or ignored signals would outlive the exec, and a
    // SIGTERM that s51 never sees costs the stop its grace time.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&deflt, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    const int rc = ::posix_spawnp(&pid, "s51", &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (rc == ENOENT)
            std::fprintf(stderr, "isp51-sim: cannot boot the image: s51 is not installed "
                                 "(Debian package sdcc-ucsim)\n");
        else
            std::fprintf(stderr, "isp51-sim: cannot start s51: %s\n", std::strerror(rc));
        return -1;
    }
    s.pid = pid;
    ::close(s.uart_wr);
    s.uart_wr = -1;
    ::close(s.cons_rd);
    s.cons_rd = -1;

    const auto start = Clock::now();
    const auto hard_end = start + std::chrono::milliseconds(std::max(max_ms, 0));
    auto quiet_end = hard_end;
    bool seen_output = false;
    bool ended = false;
    char buf[512];
    for (;;) {
        const auto now = Clock::now();
        const auto until = seen_output ? std::min(quiet_end, hard_end) : hard_end;
        if (now >= until)
            break;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd pfd{s.uart_rd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(wait, 1000)));
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            std::perror("isp51-sim: poll");
            return -1;
        }
        if (pr == 0)
            continue;
        const ssize_t n = ::read(s.uart_rd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            std::perror("isp51-sim: reading the UART of s51");
            return -1;
        }
        if (n == 0) {
            ended = true;  // s51 closed its UART: it has quit
            break;
        }
        if (!write_all(out_fd, buf, static_cast<size_t>(n))) {
            std::perror("isp51-sim: writing the firmware's output");
            return -1;
        }
        seen_output = true;
        quiet_end = Clock::now() + std::chrono::milliseconds(std::max(idle_ms, 0));
    }

    if (ended || s.reap(false)) {
        s.reap(true);
        const int st = s.status;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            if (WIFSIGNALED(st))
                std::fprintf(stderr, "isp51-sim: s51 died of signal %d\n", WTERMSIG(st));
            else
                std::fprintf(stderr, "isp51-sim: s51 failed with status %d\n", WEXITSTATUS(st));
            show_log(s.log_path);
            return -1;
        }
        // s51 quit cleanly before it was stopped: without output that means
        // it never ran the image.
        if (!seen_output) {
            std::fprintf(stderr, "isp51-sim: s51 quit without running the image\n");
            show_log(s.log_path);
            return -1;
        }
    }
    return 0;
}
