// Booting images in s51: what the firmware prints comes out whole, the run
// ends when the UART falls quiet or the time bound passes, and a missing or
// failing s51 is an error, never a silent success.
#include "boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A TMPDIR of the test's own, so that what a boot leaves behind shows.
class PrivateTmp : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/isp51-boot-test-tmp-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override { ::rmdir(dir.c_str()); }
    static inline std::string dir;
};
const auto *private_tmp = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

std::vector<std::string> left_in_tmp()
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(PrivateTmp::dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

struct Result {
    int rc;
    std::string out;
    long long ms;
};

Result boot(const std::vector<uint8_t> &image, int idle_ms, int max_ms)
{
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    const auto t0 = Clock::now();
    const int rc = boot_image(image, idle_ms, max_ms, fileno(f));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::string out;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(f);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    return {rc, out, ms};
}

std::vector<uint8_t> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The example firmware's own check of its code.
unsigned crc16(const std::vector<uint8_t> &data)
{
    unsigned crc = 0xFFFF;
    for (uint8_t b : data) {
        crc ^= unsigned(b) << 8;
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

// Brings up the UART at 9600 baud from an 11.0592 MHz crystal, as a board does.
const std::vector<uint8_t> UART_INIT = {
    0x75, 0x98, 0x50,  // mov SCON,#0x50
    0x75, 0x89, 0x20,  // mov TMOD,#0x20
    0x75, 0x8D, 0xFD,  // mov TH1,#0xFD
    0xD2, 0x8E,        // setb TR1
};

// A largest image whose code sits at its very end: it starts with a long
// jump there, so every address of the image has to arrive where it belongs.
std::vector<uint8_t> z_at_the_top()
{
    std::vector<uint8_t> image(65535, 0xFF);
    const size_t at = 0xFFEF;
    image[0] = 0x02;  // ljmp at
    image[1] = at >> 8;
    image[2] = at & 0xFF;
    std::vector<uint8_t> code = UART_INIT;
    code.insert(code.end(), {0x75, 0x99, 'Z',    // mov SBUF,#'Z'
                             0x80, 0xFE});       // sjmp .
    std::copy(code.begin(), code.end(), image.begin() + at);
    EXPECT_EQ(at + code.size(), image.size());
    return image;
}

// Sends Z after Z and never falls quiet.
std::vector<uint8_t> endless_z()
{
    std::vector<uint8_t> image = UART_INIT;
    image.insert(image.end(), {0xD2, 0x99,         // setb TI
                               0x30, 0x99, 0xFD,   // jnb TI,.
                               0xC2, 0x99,         // clr TI
                               0x75, 0x99, 'Z',    // mov SBUF,#'Z'
                               0x80, 0xF6});       // sjmp back to the jnb
    return image;
}

TEST(Boot, RunsTheExampleFirmwareIntact)
{
    const std::vector<uint8_t> image = read_file(HELLO_BIN);
    ASSERT_FALSE(image.empty());
    char code_line[64];
    std::snprintf(code_line, sizeof code_line, "Code: %zu bytes, CRC-16 %04X\r\n", image.size(),
                  crc16(image));
    const Result r = boot(image, 500, 20000);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string("Hello from the 8051\r\n") + code_line +
                         "Counting: 1 2 3 4 5 6 7 8 9 10\r\nIdle.\r\n");
    EXPECT_GE(r.ms, 500);    // it waited for the quiet after the output
    EXPECT_LT(r.ms, 10000);  // and did not sit out the bound
}

TEST(Boot, LoadsEveryAddressOfTheLargestImage)
{
    const Result r = boot(z_at_the_top(), 300, 20000);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Z");
    EXPECT_LT(r.ms, 10000);
}

TEST(Boot, TimeBoundsFirmwareThatNeverStopsOrNeverTalks)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        bool talks;
    };
    const Case cases[] = {
        {"endless output", endless_z(), true},
        {"empty image", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = boot(c.image, 300, 1500);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(!r.out.empty(), c.talks);
        if (c.talks) {
            EXPECT_EQ(r.out.find_first_not_of('Z'), std::string::npos);
        }
        EXPECT_GE(r.ms, 1500);
        EXPECT_LT(r.ms, 5000);
    }
}

// s51 replaced through PATH: absent, or a stand-in script.
class BootWithout : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *p = std::getenv("PATH");
        saved_path = p ? p : "";
        char templ[] = "/tmp/isp51-boot-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unlink((dir + "/s51").c_str());
        ::rmdir(dir.c_str());
    }
    void fake_s51(const std::string &script)
    {
        const std::string path = dir + "/s51";
        // talk: a byte on the UART output named by -S ...,out=FILE,...
        std::ofstream(path) << "#!/bin/sh\n"
                               "talk() {\n"
                               "  for a in \"$@\"; do case $a in *out=*) o=${a##*out=}; o=${o%%,*};; esac; done\n"
                               "  printf Z >\"$o\"\n"
                               "}\n"
                            << script << "\n";
        ::chmod(path.c_str(), 0755);
        ::setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
    }
    std::string saved_path;
    std::string dir;
};

TEST_F(BootWithout, S51IsAnErrorNamingThePackage)
{
    ::setenv("PATH", dir.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const Result r = boot(endless_z(), 300, 1500);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(err.find("s51"), std::string::npos) << err;
    EXPECT_NE(err.find("sdcc-ucsim"), std::string::npos) << err;
}

TEST_F(BootWithout, AWorkingS51IsAnErrorWithWhatItSaid)
{
    struct Case {
        const char *name;
        const char *script;
        const char *said;
    };
    const Case cases[] = {
        {"fails after talking", "talk \"$@\"; echo 'cannot go on' >&2; exit 3", "cannot go on"},
        {"dies after talking", "talk \"$@\"; echo 'going down'; kill -SEGV $$", "going down"},
        {"quits without running", "echo 'nothing to do'; exit 0", "nothing to do"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_s51(c.script);
        ::testing::internal::CaptureStderr();
        const Result r = boot(endless_z(), 300, 5000);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_LT(r.ms, 3000);
    }
}

}  // namespace
