// The tool's own formatting of its console lines against the C library's
// printf, for every conversion the messages use.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"

namespace {

template <typename... Args>
std::string said(const char* format, Args... args)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    say(f, format, args...);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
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
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    FILE* const saved = stderr;
    stderr = f;
    errno = ENOENT;
    say_error("open");
    stderr = saved;
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), "open: No such file or directory\n");
    std::free(buf);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
