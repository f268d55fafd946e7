#include "pty.h"

#include "process.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace sim {

void Pty::close()
{
    if (master >= 0)
        ::close(master);
    if (slave >= 0)
        ::close(slave);
    master = slave = -1;
}

Pty open_pty(unsigned long junk_bytes)
{
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0)
        die(kExitSystem, "posix_openpt: %s", std::strerror(errno));
    if (grantpt(pty.master) < 0 || unlockpt(pty.master) < 0)
        die(kExitSystem, "cannot unlock the pseudo-terminal: %s", std::strerror(errno));
    const char* name = ptsname(pty.master);
    if (!name)
        die(kExitSystem, "ptsname: %s", std::strerror(errno));
    pty.slave_name = name;
    fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);

    // Our own slave descriptor stays open for the whole run: with no slave
    // open the master reports a hangup, and a programmer that closes and
    // reopens the port must find the same line, not a dead one.
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0)
        die(kExitSystem, "cannot open %s: %s", name, std::strerror(errno));
    // Raw at once: the default line discipline would echo queued bytes back
    // to us and turn CR into NL.
    termios tio{};
    if (tcgetattr(pty.slave, &tio) < 0)
        die(kExitSystem, "tcgetattr %s: %s", name, std::strerror(errno));
    cfmakeraw(&tio);
    if (tcsetattr(pty.slave, TCSANOW, &tio) < 0)
        die(kExitSystem, "tcsetattr %s: %s", name, std::strerror(errno));

    // Stray bytes wait in the slave's input queue for whoever opens it; a
    // programmer that does not discard its input would take them as answers.
    // E0..EF never occurs as an answer, so such a mistake cannot pass.
    std::vector<uint8_t> junk(junk_bytes);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(0xE0 | (i & 0x0F));
    size_t done = 0;
    const double give_up = mono_now() + 2.0;
    while (done < junk.size()) {
        const ssize_t n = write(pty.master, junk.data() + done, junk.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            die(kExitSystem, "cannot queue junk: %s", std::strerror(errno));
        if (mono_now() > give_up)
            die(kExitSystem, "the port takes only %zu of %zu junk bytes", done, junk.size());
        pollfd p{pty.master, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return pty;
}

void link_pty(const Pty& pty, const std::string& path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        die(kExitUsage, "refusing to replace %s: it is not a symbolic link", path.c_str());
    // Built beside the target and renamed over it, so that a programmer never
    // sees the path missing or pointing at a half-made link.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string tmp = dir + ".isp51-sim-link." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(pty.slave_name.c_str(), tmp.c_str()) < 0)
        die(kExitUsage, "cannot create a link in %s: %s", dir.empty() ? "." : dir.c_str(), std::strerror(errno));
    if (rename(tmp.c_str(), path.c_str()) < 0) {
        const int e = errno;
        unlink(tmp.c_str());
        die(kExitUsage, "cannot put the link at %s: %s", path.c_str(), std::strerror(e));
    }
    remember_link(path, pty.slave_name);
}

} // namespace sim
