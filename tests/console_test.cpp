// The tool's own formatting of its console lines against the C library's
// printf, for every conversion the messages use.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "console.h"
#include "error_text.h"

namespace {

// What the descriptor that stands for the console received.
class Caught {
public:
    Caught() { fd_ = memfd_create("console", 0); }
    ~Caught() { close(fd_); }
    int fd() const { return fd_; }
    std::string text() const
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    int fd_;
};

template <typename... Args>
std::string said(const char* format, Args... args)
{
    Caught console;
    say(console.fd(), format, args...);
    return console.text();
}

template <typename... Args>
std::string printed(const char* format, Args... args)
{
    char buf[2048];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

#define SAME(...) EXPECT_EQ(said(__VA_ARGS__), printed(__VA_ARGS__))

TEST(Console, LikePrintfForTheConversionsInUse)
{
    SAME("plain text, 100%% sure\n");
    SAME("(%d) Load F/W [%s], size [%05d] Bytes \t[ OK ]\n", 1, "fw.bin", 4660);
    SAME("[%05d] [%05d]", 0, 65535);
    SAME("\b\b\b\b\b[%02d%%]", 7);
    SAME("%d %d %d %d", 0, -1, INT_MAX, INT_MIN);
    SAME("%u %u", 0u, UINT_MAX);
    SAME("%lld %lld %lld", 0LL, (1LL << 32) + 100, LLONG_MAX);
    SAME("%lld", LLONG_MIN + 1);
    SAME("%s%02X %02X %02X", "", 0u, 0x5Eu, 0xFFu);
    SAME("\"%.8s\"", "2003091912345");
    SAME("\"%.*s\"", 3, "20030919");
    SAME("\"%.*s\"", 0, "20030919");
}

TEST(Console, LongLinesWhole)
{
    const std::string path(1000, 'p');
    SAME("isp51: cannot open the image %s\n", path.c_str());
}

TEST(Console, ReasonInPerrorForm)
{
    Caught console;
    const int saved = dup(STDERR_FILENO);
    dup2(console.fd(), STDERR_FILENO);
    errno = ENOENT;
    say_error("open");
    const int after = errno;
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(console.text(), "open: No such file or directory\n");
    EXPECT_EQ(after, ENOENT);
}

}  // namespace

// The reasons the tool carries itself read as the C library's own: every
// number it knows in the same words, every other one as "Unknown error N".
TEST(ErrorText, TheCLibrarysWordsForEveryNumber)
{
    int known = 0;
    for (int err = -5; err < 300; ++err) {
        const std::string text = error_text(err);
        if (text.starts_with("Unknown error ")) {
            EXPECT_EQ(text, "Unknown error " + std::to_string(err));
            continue;
        }
        EXPECT_EQ(text, std::strerror(err)) << "errno " << err;
        ++known;
    }
    // Those that opening, reading and setting up a port or a file meet.
    for (int err : {ENOENT, EACCES, EIO, ENXIO, ENODEV, EBUSY, EAGAIN, EINTR, ENOTTY, EINVAL, EBADF, EISDIR, EPERM,
                    EROFS, ELOOP, ENAMETOOLONG, EOVERFLOW, ENOLCK, ESTALE, EPROTO, ESHUTDOWN, ETIMEDOUT})
        EXPECT_EQ(std::string(error_text(err)), std::strerror(err)) << "errno " << err;
    EXPECT_GT(known, 30);
}
