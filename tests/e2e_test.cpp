// The real executable against the loader simulator: bytes on the wire,
// console bytes, exit status. The tool copy under test has the simulator's
// link compiled in; ISP51_E2E_TOOL may name another build of it (words split
// at blanks, so an emulator can go first) and ISP51_E2E_LINK its link.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::RunResult;
using harness::Sim;
using harness::bytes;

std::vector<std::string> tool_command()
{
    const char* env = std::getenv("ISP51_E2E_TOOL");
    std::vector<std::string> words;
    std::istringstream in(env && *env ? env : ISP51_E2E_TOOL_PATH);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string link_path()
{
    const char* env = std::getenv("ISP51_E2E_LINK");
    return env && *env ? env : ISP51_SIM_LINK;
}

std::string full_wire(const std::string& image)
{
    return harness::session_wire(image);
}

// What the tool sends up to and including the version request: preamble,
// exchanges 0 to 5.
std::string wire_to_version()
{
    return full_wire("").substr(0, 13);
}

std::string step1(const std::string& path, int size)
{
    char line[512];
    std::snprintf(line, sizeof line, "(1) Load F/W [%s], size [%05d] Bytes \t[ OK ]\n", path.c_str(), size);
    return line;
}

const std::string step2 = "(2) Checking 8051 loader \t\t\t";

// The progress field and the closing lines of a programmed image.
std::string programmed_stderr(int size)
{
    std::string e = "(3) Programming ...\t\t\t\t[ % ]";
    for (int count = 0; count < size;) {
        count += size - count < 128 ? size - count : 128;
        if (count * 100 / size < 100) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "\b\b\b\b\b[%02d%%]", count * 100 / size);
            e += pct;
        }
    }
    return e + " \b\b\b\b\b\b[ OK ]\n(4) Done.\n";
}

std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

struct Session {
    RunResult tool;
    int sim_status = -1;
    std::string wire, image, sim_err;
};

class E2E : public ::testing::Test {
protected:
    std::string dir = harness::temp_dir();

    std::string image_file(const std::string& content, const std::string& name = "image.bin")
    {
        const std::string path = dir + "/" + name;
        harness::write_file(path, content);
        return path;
    }
    RunResult tool(const std::vector<std::string>& args, double timeout_s = 60)
    {
        std::vector<std::string> argv = tool_command();
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, timeout_s);
    }
    // The tool started by a bash script, which finds its command in "$@".
    RunResult tool_in_shell(const std::string& script, const std::vector<std::string>& args, double timeout_s = 60)
    {
        std::vector<std::string> argv{"/bin/bash", "-c", script, "bash"};
        for (const std::string& w : tool_command())
            argv.push_back(w);
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, timeout_s);
    }
    Session session(const std::vector<std::string>& args, const std::vector<std::string>& sim_options,
                    double grace_s = 2.0)
    {
        Sim sim(link_path(), sim_options);
        Session s;
        s.tool = tool(args);
        s.sim_status = sim.finish(grace_s);
        s.wire = sim.wire();
        s.image = sim.image();
        s.sim_err = sim.err();
        return s;
    }
};

TEST_F(E2E, ProgramsImagesOfEverySize)
{
    for (int size : {0, 1, 128, 200, 256, 4660, 65535}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string content = pattern(size, size);
        const std::string path = image_file(content);
        const Session s = session({path}, {});
        EXPECT_EQ(s.tool.status, 0);
        EXPECT_EQ(s.tool.out, step1(path, size) + step2 + "[ OK ]\n");
        EXPECT_EQ(s.tool.err, programmed_stderr(size));
        EXPECT_TRUE(s.wire == full_wire(content)) << "wire differs";
        EXPECT_TRUE(s.image == content) << "received image differs";
        EXPECT_EQ(s.sim_status, 0) << s.sim_err;
    }
}

TEST_F(E2E, ProgressFieldOfTwoBlocks)
{
    const std::string path = image_file(pattern(200));
    const Session s = session({path}, {});
    EXPECT_EQ(s.tool.err, "(3) Programming ...\t\t\t\t[ % ]\b\b\b\b\b[64%] \b\b\b\b\b\b[ OK ]\n(4) Done.\n");
}

TEST_F(E2E, FurtherArgumentsChangeNothing)
{
    const std::string content = pattern(300);
    const std::string path = image_file(content);
    const Session s = session({path, "-h", "--file", "x"}, {});
    EXPECT_EQ(s.tool.status, 0);
    EXPECT_TRUE(s.wire == full_wire(content));
}

TEST_F(E2E, QueuedJunkIsDiscarded)
{
    const std::string content = pattern(1000);
    const Session s = session({image_file(content)}, {"--junk", "200"});
    EXPECT_EQ(s.tool.status, 0) << s.tool.err;
    EXPECT_TRUE(s.image == content);
    EXPECT_EQ(s.sim_status, 0) << s.sim_err;
}

TEST_F(E2E, SlowMissingOrWrongAnswersStillProgram)
{
    const std::string content = pattern(300);
    for (auto options : std::vector<std::vector<std::string>>{
             {"--ack-delay", "300"}, {"--block-ack-delay", "1300"}, {"--no-block-ack"}, {"--wrong-answers"}}) {
        SCOPED_TRACE(options[0]);
        const Session s = session({image_file(content)}, options);
        EXPECT_EQ(s.tool.status, 0) << s.tool.err;
        EXPECT_TRUE(s.wire == full_wire(content));
        EXPECT_TRUE(s.image == content);
    }
}

TEST_F(E2E, SilentLoaderFailsTheCheckAfterEightSeconds)
{
    const std::string path = image_file(pattern(10));
    const Session s = session({path}, {"--silent"}, 0.2);
    EXPECT_EQ(s.tool.status, 1);
    EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
    EXPECT_EQ(s.tool.err, "isp51: no answer from the loader; expected version \"20030919\"\n");
    EXPECT_TRUE(s.wire == wire_to_version()) << "exchanges past the version were sent";
    // 0.4 s settling, 20 ms after the preamble, then 3 + 4 x 1 + 1 s of waits.
    EXPECT_GT(s.tool.seconds, 8.0);
    EXPECT_LT(s.tool.seconds, 10.5);
}

TEST_F(E2E, WrongVersionStopsBeforeTheSizeIsSent)
{
    struct Case {
        const char* version;
        const char* said;
    };
    for (const Case& c : {Case{"20030918", "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n"},
                          Case{"2003091", "isp51: the loader answered \"2003091\", 7 of 8 bytes; expected version \"20030919\"\n"},
                          Case{"2003\x01\x02\x03\x04", "isp51: the loader answered 32 30 30 33 01 02 03 04 (hex); expected version \"20030919\"\n"}}) {
        SCOPED_TRACE(c.version);
        const std::string path = image_file(pattern(10));
        const Session s = session({path}, {"--version", c.version}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
        EXPECT_EQ(s.tool.err, c.said);
        EXPECT_TRUE(s.wire == wire_to_version());
        EXPECT_LT(s.tool.seconds, 3.0);
    }
}

TEST_F(E2E, LoaderThatKeepsTalkingAfterAWrongVersion)
{
    // The 8051's application, or a loader's banner, still arriving as the
    // run gives up: the answer is what it was, and no other process is
    // blamed for bytes that were only late.
    const std::string path = image_file(pattern(10));
    const Session s = session({path}, {"--version", "20030918", "--chatter-after-version", "3000"}, 0.2);
    EXPECT_EQ(s.tool.status, 1);
    EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
    EXPECT_EQ(s.tool.err, "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n");
    EXPECT_TRUE(s.wire == wire_to_version());
    EXPECT_LT(s.tool.seconds, 3.0);
}

TEST_F(E2E, EchoingPeerShiftsTheAnswersAndFails)
{
    // The preamble and every request come back whole while exchanges 0 to 4
    // take one byte each, so the surplus shifts on: the version exchange
    // reads bytes 5 to 12 of the echo, never what the loader would say.
    const std::string path = image_file(pattern(10));
    const Session s = session({path}, {"--echo"}, 0.2);
    EXPECT_EQ(s.tool.status, 1);
    EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
    EXPECT_EQ(s.tool.err, "isp51: the loader answered 55 55 00 B2 00 03 5E 00 (hex); "
                          "expected version \"20030919\"\n");
    EXPECT_TRUE(s.wire == wire_to_version());
}

TEST_F(E2E, CombinedOutputReadsInTheOrderOfTheRun)
{
    const std::string path = image_file(pattern(10));
    Sim sim(link_path(), {"--version", "20030918"});
    const RunResult r = tool_in_shell("\"$@\" 2>&1", {path});
    sim.finish(0.2);
    EXPECT_EQ(r.out, step1(path, 10) + step2 + "[Failed]\n" +
                         "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n");
}

TEST_F(E2E, CommandLineAndImageErrors)
{
    const std::string missing = dir + "/missing.bin";
    // Sparse: sizes a 32-bit file offset would wrap or turn negative.
    auto sized = [&](uint64_t size) {
        const std::string path = image_file("", std::to_string(size) + ".bin");
        fs::resize_file(path, size);
        return path;
    };
    auto too_large = [](const std::string& path, uint64_t size) {
        return "isp51: " + path + " is " + std::to_string(size) + " bytes; the loader takes at most 65535\n";
    };
    const std::string big = sized(65536), over_2g = sized((1ull << 31) + 100), over_4g = sized((1ull << 32) + 100);
    mkfifo((dir + "/fifo").c_str(), 0600);
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    const Case cases[] = {
        {{missing}, "(1) Load F/W [" + missing + "] \t\t\t[ NG ]\n", "open: No such file or directory\n"},
        {{"-h"}, "(1) Load F/W [-h] \t\t\t[ NG ]\n", "open: No such file or directory\n"},
        {{big}, "", too_large(big, 65536)},
        {{over_2g}, "", too_large(over_2g, (1ull << 31) + 100)},
        {{over_4g}, "", too_large(over_4g, (1ull << 32) + 100)},
        {{dir}, "(1) Load F/W [" + dir + "] \t\t\t[ NG ]\n", "isp51: " + dir + ": not a regular file\n"},
        {{dir + "/fifo"}, "(1) Load F/W [" + dir + "/fifo] \t\t\t[ NG ]\n", "isp51: " + dir + "/fifo: not a regular file\n"},
        {{"/dev/zero"}, "(1) Load F/W [/dev/zero] \t\t\t[ NG ]\n", "isp51: /dev/zero: not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Session s = session(c.args, {}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, c.out);
        EXPECT_EQ(s.tool.err, c.err);
        EXPECT_EQ(s.wire, "");
        EXPECT_LT(s.tool.seconds, 3.0);
    }
}

TEST_F(E2E, UnreadableFileStatusIsNoSize)
{
    // The size comes only from a status that was read; preloading works on
    // the host's own build of the tool, not under an emulator.
    const char* other = std::getenv("ISP51_E2E_TOOL");
    if (other && *other)
        GTEST_SKIP() << "the tool runs under another command";
    const std::string path = image_file(pattern(10));
    Sim sim(link_path(), {});
    std::vector<std::string> argv{"/usr/bin/env", std::string("LD_PRELOAD=") + ISP51_FSTAT_FAILS,
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (const std::string& w : tool_command())
        argv.push_back(w);
    argv.push_back(path);
    const RunResult r = harness::run(argv);
    sim.finish(0.2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "(1) Load F/W [" + path + "] \t\t\t[ NG ]\n");
    EXPECT_EQ(r.err, "fstat: Input/output error\n");
    EXPECT_EQ(sim.wire(), "");
}

TEST_F(E2E, NoArgumentPrintsUsageWithoutTouchingThePort)
{
    fs::remove(link_path());  // no port at all: opening it would be an error
    const RunResult r = tool({});
    EXPECT_EQ(r.status, 1);
    const std::string prog = tool_command().back();
    EXPECT_EQ(r.out, "Usage: " + prog + " [OPTION]... [ARGV]...\n"
                     "\t       -f, --file  The 8051 image.\n"
                     "\t       -h, --help  display this help and exit\n"
                     "\t       \n");
    EXPECT_EQ(r.err, "");
}

TEST_F(E2E, MissingPortIsAnOpenError)
{
    fs::remove(link_path());
    const RunResult r = tool({image_file(pattern(10))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "open: No such file or directory\nisp51: cannot open the port " + link_path() + "\n");
}

TEST_F(E2E, UnopenableDevNullMattersOnlyForAClosedDescriptor)
{
    // /dev/null made unopenable (a socket bound over it in a mount namespace
    // of the run's own): a run with descriptors 0 to 2 open never needs it;
    // one that has a descriptor to fill must stop before the port is used.
    const std::string sock = dir + "/sock";
    const std::string prepare = "python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + sock +
                                " && unshare -m --propagation private true 2>/dev/null";
    if (harness::run({"/bin/bash", "-c", prepare}).status != 0)
        GTEST_SKIP() << "no mount namespace here";
    const std::string content = pattern(300);
    const std::string path = image_file(content);
    struct Case {
        const char* redirect;
        int status;
        std::string out, err, wire;
    };
    const Case cases[] = {
        {"", 0, step1(path, 300) + step2 + "[ OK ]\n", programmed_stderr(300), full_wire(content)},
        {"<&-", 1, "", "/dev/null: No such device or address\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("redirect \"") + c.redirect + "\"");
        Sim sim(link_path(), {});
        const RunResult r = tool_in_shell(
            "exec unshare -m --propagation private bash -c 'mount --bind \"$0\" /dev/null && exec \"$@\" " +
                std::string(c.redirect) + "' " + sock + " \"$@\"",
            {path});
        sim.finish(0.3);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(sim.wire() == c.wire) << "wire has " << sim.wire().size() << " bytes";
    }
}

TEST_F(E2E, SecondRunLeavesABusyPortAlone)
{
    const std::string path = image_file(pattern(10));
    Sim sim(link_path(), {"--silent"});
    RunResult first;
    std::thread holder([&] { first = tool({path}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const RunResult second = tool({path});
    holder.join();
    sim.finish(0.2);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "isp51: " + link_path() + " is in use by another process\n");
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(sim.wire() == wire_to_version()) << "the two runs' bytes mixed on the line";
}

TEST_F(E2E, LoaderLostMidTransfer)
{
    const std::string content = pattern(10 * 128);
    const Session s = session({image_file(content)}, {"--silent-after-block", "3"}, 0.2);
    EXPECT_EQ(s.tool.status, 1);
    // Blocks 4 and 5 go unanswered: the run stops after block 5, sends no
    // reset and prints no Done line.
    const std::string w = full_wire(content);
    EXPECT_TRUE(s.wire == w.substr(0, w.size() - 2 - 5 * 129)) << "wire has " << s.wire.size() << " bytes";
    EXPECT_EQ(s.tool.err, "(3) Programming ...\t\t\t\t[ % ]\b\b\b\b\b[10%]\b\b\b\b\b[20%]\b\b\b\b\b[30%]\b\b\b\b\b[40%]"
                          " \b\b\b\b\b\b[ NG ]\nisp51: the loader stopped answering at block 5 of 10\n");
    EXPECT_LT(s.tool.seconds, 10.0);
}

TEST_F(E2E, PortVanishingMidTransferEndsTheRun)
{
    const std::string content = pattern(10 * 128);
    const Session s = session({image_file(content)}, {"--hangup-after-block", "3"}, 0.2);
    EXPECT_EQ(s.tool.status, 1);
    // Block 4 or its trailer meets the vanished port; nothing is sent after.
    EXPECT_EQ(s.tool.err, "(3) Programming ...\t\t\t\t[ % ]\b\b\b\b\b[10%]\b\b\b\b\b[20%]\b\b\b\b\b[30%]"
                          " \b\b\b\b\b\b[ NG ]\nwrite: Input/output error\n");
    const size_t three_blocks = 25 + 3 * 129;
    EXPECT_GE(s.wire.size(), three_blocks);
    EXPECT_LE(s.wire.size(), three_blocks + 128);
    EXPECT_TRUE(s.wire == full_wire(content).substr(0, s.wire.size()));
    EXPECT_LT(s.tool.seconds, 5.0);
}

TEST_F(E2E, FaultsAtEveryPhaseEndTheRunAsAFailure)
{
    // The wire holds 25 handshake bytes, then 129 per block, then CA 00.
    const int four_blocks = 4 * 128 - 10;
    const size_t at_reset = full_wire(pattern(four_blocks)).size() - 1;  // the CA
    struct Case {
        int size;
        std::vector<std::string> options;
        size_t wire_bytes;  // what the tool may have sent by then, at most
        const char* said;
    };
    const Case cases[] = {
        // The first byte of exchange 1.
        {four_blocks, {"--hangup-after-bytes", "8"}, 9, "[Failed]"},
        {four_blocks, {"--hangup-after-bytes", std::to_string(at_reset)}, at_reset, " \b\b\b\b\b\b[ OK ]\nwrite: "},
        {four_blocks, {"--silent-after-block", "0"}, 25 + 2 * 129, "the loader stopped answering at block 2 of 4"},
        {four_blocks, {"--silent-after-block", "2"}, 25 + 4 * 129, "the loader stopped answering at block 4 of 4"},
        // Only the last block unanswered, and then the final wait: gone too.
        {four_blocks, {"--silent-after-block", "3"}, 25 + 4 * 129, "the loader stopped answering at block 4 of 4"},
        // Silent from right after the version: a one-block image.
        {100, {"--silent-after-bytes", "14"}, 25 + 129, "the loader stopped answering at block 1 of 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const std::string content = pattern(c.size);
        const Session s = session({image_file(content)}, c.options, 0.3);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_NE((s.tool.out + s.tool.err).find(c.said), std::string::npos) << s.tool.out << s.tool.err;
        EXPECT_EQ(s.tool.err.find("Done."), std::string::npos);
        EXPECT_LE(s.wire.size(), c.wire_bytes);
        EXPECT_TRUE(s.wire == full_wire(content).substr(0, s.wire.size())) << "bytes outside the protocol";
        EXPECT_LT(s.tool.seconds, 15.0);
    }
}

TEST_F(E2E, ImageChangingDuringTheTransfer)
{
    // The image is announced by its size at the start; growth is not sent,
    // shrinking is a failure, never a short or padded success.
    const std::string content = pattern(20 * 128 + 5);
    for (bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grows" : "shrinks");
        const std::string path = image_file(content);
        Sim sim(link_path(), {"--ack-delay", "100"});
        std::thread changer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (grow)
                harness::write_file(path, content + std::string(1000, 'g'));
            else
                truncate(path.c_str(), 300);
        });
        const RunResult r = tool({path});
        changer.join();
        const int sim_status = sim.finish(0.3);
        if (grow) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(sim.wire() == full_wire(content));
            EXPECT_EQ(sim_status, 0);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("[ NG ]\nisp51: the image ended after"), std::string::npos) << r.err;
            EXPECT_EQ(sim.wire().find(bytes({0xCA, 0x00})), std::string::npos);
        }
    }
}

// What another process that holds the port open does to its termios, which
// the port shares with every holder.
bool change_settings(const std::string& port, const std::function<void(termios&)>& change)
{
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    const bool done = fd >= 0 && tcgetattr(fd, &t) == 0 && (change(t), tcsetattr(fd, TCSANOW, &t) == 0);
    if (fd >= 0)
        close(fd);
    return done;
}

TEST_F(E2E, SettingsChangedDuringTheRunStopIt)
{
    // A daemon that sets the port up its own way in the middle of a
    // transfer: every byte after that leaves at another speed or with a CR
    // before each LF. The run stops before the next block, sends no reset
    // and names the change, not another writer or the loader.
    struct Case {
        const char* what;
        std::function<void(termios&)> change;
        const char* said;
    };
    const Case cases[] = {
        {"speed", [](termios& t) { cfsetispeed(&t, B38400); cfsetospeed(&t, B38400); }, "speed 38400 baud, not 9600"},
        {"CR before LF", [](termios& t) { t.c_oflag |= OPOST | ONLCR; }, "opost onlcr"},
        {"canonical input", [](termios& t) { t.c_lflag |= ISIG | ICANON; t.c_cc[VMIN] = 0; },
         "isig icanon; min 0 time 0"},
        {"a flag taken away", [](termios& t) { t.c_cflag &= ~CLOCAL; t.c_iflag |= IXON; }, "ixon -clocal"},
    };
    const std::string content = pattern(30 * 128);
    const std::string path = image_file(content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(link_path(), {"--ack-delay", "60"});
        bool changed = false;
        std::thread daemon([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            changed = change_settings(link_path(), c.change);
        });
        const RunResult r = tool({path});
        daemon.join();
        sim.finish(0.3);
        ASSERT_TRUE(changed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, step1(path, content.size()) + step2 + "[ OK ]\n");
        const std::string tail = " \b\b\b\b\b\b[ NG ]\nisp51: another process changed the line settings of " +
                                 link_path() + " during the run: " + c.said + "\n";
        ASSERT_GE(r.err.size(), tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
        const std::string field = r.err.substr(0, r.err.size() - tail.size());
        EXPECT_TRUE(programmed_stderr(content.size()).starts_with(field)) << field;
        // The run stopped at a block's end, before the reset.
        EXPECT_LT(sim.wire().size(), full_wire(content).size() - 2);
        // 24 bytes of preamble and handshake, 129 per block.
        EXPECT_EQ((sim.wire().size() - 24) % 129, 0u) << sim.wire().size();
    }
}

TEST_F(E2E, OutputStoppedByAnotherHolderIsRestarted)
{
    // A process that stopped the port's output (tcflow TCOOFF) and keeps the
    // port open: nothing would leave, and the run would blame the loader.
    const std::string content = pattern(1000);
    Sim sim(link_path(), {});
    const int holder = open(link_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(tcflow(holder, TCOOFF), 0);
    const RunResult r = tool({image_file(content)});
    close(holder);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, programmed_stderr(content.size()));
    EXPECT_EQ(sim.finish(), 0) << sim.err();
    EXPECT_TRUE(sim.wire() == full_wire(content));
}

TEST_F(E2E, LostConsoleDoesNotCutTheRunShort)
{
    // A dropped remote shell, a pipe whose reader left, a script or daemon
    // that starts the tool without a console: the loader must still get
    // the whole image and the reset. Late block answers keep the transfer
    // going long enough for the reader to leave and the signal to land.
    const std::string content = pattern(24 * 128);
    const std::string path = image_file(content);
    const std::string console = step1(path, content.size()) + step2 + "[ OK ]\n" + programmed_stderr(content.size());
    const std::string hup = dir + "/hup";
    struct Case {
        const char* what;
        std::string script;
        std::string console;  // what reached the console: stdout, then the files of the hangup case
    };
    const Case cases[] = {
        {"a pipe whose reader leaves early", "\"$@\" 2>&1 | head -c 100; exit ${PIPESTATUS[0]}", console.substr(0, 100)},
        {"a hangup mid-transfer", "\"$@\" >" + hup + ".out 2>" + hup + ".err & sleep 1.2; kill -HUP $!; wait $!", console},
        {"stdout and stderr closed", "exec \"$@\" >&- 2>&-", ""},
        {"stdin, stdout and stderr closed", "exec \"$@\" <&- >&- 2>&-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(link_path(), {"--block-ack-delay", "40"});
        const RunResult r = tool_in_shell(c.script, {path});
        EXPECT_EQ(sim.finish(), 0) << sim.err();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sim.wire() == full_wire(content)) << "wire has " << sim.wire().size() << " bytes";
        EXPECT_TRUE(sim.image() == content) << "received image differs";
        EXPECT_EQ(r.out + harness::read_file(hup + ".out") + harness::read_file(hup + ".err"), c.console);
        EXPECT_EQ(r.err, "");
        fs::remove(hup + ".out");
        fs::remove(hup + ".err");
    }
}

TEST_F(E2E, PortThatIsNoTerminalIsReported)
{
    // A port path that names no terminal (a build for the wrong device):
    // the line settings cannot be applied, which is said, and the loader
    // check fails at once. A console pipe that nobody reads any more must
    // not replace the reason with its own.
    const std::string path = image_file(pattern(300));
    fs::remove(link_path());
    fs::create_symlink("/dev/null", link_path());
    const std::string said = "tcsetattr: Inappropriate ioctl for device\n"
                             "isp51: no answer from the loader; expected version \"20030919\"\n";
    const RunResult plain = tool({path});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "ERROR: tcsetattr device failed.\n" + step1(path, 300) + step2 + "[Failed]\n");
    EXPECT_EQ(plain.err, said);
    const RunResult piped = tool_in_shell("{ sleep 0.3; \"$@\"; } | exit 0; exit ${PIPESTATUS[0]}", {path});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, said);
    fs::remove(link_path());
}

TEST_F(E2E, TerminationStillEndsTheRunAtOnce)
{
    const std::string content = pattern(24 * 128);
    Sim sim(link_path(), {"--block-ack-delay", "40"});
    const RunResult r = tool_in_shell("\"$@\" & sleep 1.2; kill -TERM $!; wait $!", {image_file(content)});
    sim.finish(0.3);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_LT(r.seconds, 2.5);
    EXPECT_LT(sim.wire().size(), full_wire(content).size() - 2);
    EXPECT_TRUE(sim.wire() == full_wire(content).substr(0, sim.wire().size()));
}

TEST_F(E2E, PortDescriptorAboveFdSetSize)
{
    const std::string content = pattern(500);
    const std::string path = image_file(content);
    Sim sim(link_path(), {});
    // The shell leaves 1100 descriptors open, so the port gets one above 1024.
    const RunResult r = tool_in_shell(
        "ulimit -n 4096 && for i in $(seq 3 1102); do eval \"exec $i</dev/null\"; done; exec \"$@\"", {path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_TRUE(sim.image() == content);
}

}  // namespace
