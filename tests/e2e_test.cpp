// The real executable against the loader simulator: bytes on the wire,
// console bytes, exit status: the runs, the loader's faults, the port's,
// the console's and the stops.
#include "e2e.h"

namespace {

using namespace e2e;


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
    struct Case {
        std::vector<std::string> options;
        int size = 300;  // three blocks
        // Where it is the point: the seconds of the waits left silent,
        // which the run takes and well under a second and a half more (the
        // start's 0.4 s of settling among them). A wait more would cost 2 s.
        double silent_s = 0;
    };
    const Case cases[] = {
        {{"--ack-delay", "300"}},
        {{"--block-ack-delay", "1300"}},
        // Every answer of the transfer 4.5 s late: heard waits later,
        // well inside the two whole blocks' waits (6 s) a loader has.
        {{"--block-ack-delay", "4500"}},
        {{"--wrong-answers"}},
        // Loaders that never give some of the transfer's answers: what
        // they leave unanswered is no sign of a loader gone, and costs
        // those waits and no wait more (the last trailer's wait hears the
        // end's answer, when it comes).
        {{"--no-block-ack"}},
        {{"--no-trailer-ack"}, 300, 2 * 2 + 1},
        {{"--no-end-ack"}, 300, 1},
        {{"--no-trailer-ack", "--no-end-ack"}, 300, 3 * 2 + 1},
        {{"--no-trailer-ack", "--no-end-ack"}, 100, 2 + 1},
        {{"--no-block-ack", "--no-end-ack"}, 300, 3 + 1},
        {{"--no-request-ack", "7-12"}},
        // Block 1's answer comes in its trailer's wait, from a loader
        // that never answers a trailer nor the wait after the last
        // block: a byte after a silent wait may be that wait's own,
        // so it shows no trailer answered, and the silent trailers
        // and the end that follow are no change. By count, then by
        // the clock (1.5 s: half-way into the trailer's 2 s).
        {{"--no-trailer-ack", "--no-end-ack", "--block-ack-behind", "1:1"}},
        {{"--no-trailer-ack", "--no-end-ack", "--block-ack-late", "1:1500"}},
        // A slow first erase: block 1's answer comes only in block 2's
        // wait, from a loader that never answers a trailer, with and
        // without the answers to the requests after its version. The
        // silent requests are not counted with the waits of the
        // blocks.
        {{"--no-trailer-ack", "--block-ack-behind", "1:2"}},
        {{"--no-request-ack", "7-12", "--no-trailer-ack", "--block-ack-behind", "1:2"}},
        // A slow last page: the last block's answer comes 5 s late, after
        // its own wait, its trailer's and the final one (4 s), but before
        // the waits of two whole blocks are over (6 s), as it may in the
        // middle of the image; so does the only block's. The same with a
        // loader that never answers a trailer (the silence is counted from
        // the last block, not from the trailer before it), and with one
        // that never answers the requests after its version, which are not
        // counted here either. With an empty image, the end's answer 3 s
        // late from a loader silent since its version: due with the last
        // request's, it comes 2 s after that request's wait, in the middle
        // of the 2 s past the final wait.
        {{"--block-ack-late", "3:5000"}},
        {{"--block-ack-delay", "5000"}, 100},
        {{"--no-trailer-ack", "--block-ack-late", "3:5000"}},
        {{"--no-request-ack", "7-12", "--block-ack-late", "1:5000"}, 100},
        {{"--no-request-ack", "7-12", "--block-ack-delay", "3000"}, 0},
    };
    for (const Case& c : cases) {
        std::string named = std::to_string(c.size) + " bytes:";
        for (const std::string& o : c.options)
            named += " " + o;
        SCOPED_TRACE(named);
        const std::string content = pattern(static_cast<size_t>(c.size));
        const std::string path = image_file(content);
        const Session s = session({path}, c.options);
        EXPECT_EQ(s.tool.status, 0) << s.tool.err;
        EXPECT_EQ(s.tool.out, step1(path, c.size) + step2 + "[ OK ]\n");
        EXPECT_EQ(s.tool.err, programmed_stderr(c.size));
        EXPECT_TRUE(s.wire == full_wire(content));
        EXPECT_TRUE(s.image == content);
        if (c.silent_s > 0) {
            EXPECT_GT(s.tool.seconds, c.silent_s);
            EXPECT_LT(s.tool.seconds, c.silent_s + 1.4);
        }
    }
}

TEST_F(E2E, SilentLoaderFailsTheCheckAfterEightSeconds)
{
    const std::string path = image_file(pattern(10));
    const Session s = session({path}, {"--silent"}, 0.2);
    EXPECT_EQ(s.tool.status, 1);
    EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
    EXPECT_EQ(s.tool.err, "isp51: no answer from the loader; expected version \"20030919\"\n" +
                              harness::next_step(harness::Next::NoAnswer, link_path()));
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
        EXPECT_EQ(s.tool.err, c.said + harness::next_step(harness::Next::Version, link_path()));
        EXPECT_TRUE(s.wire == wire_to_version());
        EXPECT_LT(s.tool.seconds, 3.0);
    }
}

TEST_F(E2E, LateAnswersAreNotAnotherLoader)
{
    // Answers that come too late are each taken for a later request's: the
    // version wait gets an earlier answer. That is said, and the advice for
    // another loader is not. The simulator holds every answer until K more
    // requests have come in, so the version wait gets exactly the answer of
    // request 6 - K whatever the machine's load. (A delay by the clock cannot
    // show this reliably: the tool sends each request the moment an answer
    // comes, so a loader d seconds late lands its answers exactly on the
    // whole-second ends of the tool's waits for every d under 5.5 s.)
    struct Case {
        const char* behind;
        const char* heard;
    };
    const std::string path = image_file(pattern(10));
    for (const Case& c : {Case{"1", "\"^\", 1 of 8 bytes"}, Case{"2", "00 (hex), 1 of 8 bytes"},
                          Case{"3", "03 (hex), 1 of 8 bytes"}}) {
        SCOPED_TRACE(std::string("--answers-behind ") + c.behind);
        const Session s = session({path}, {"--answers-behind", c.behind}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
        EXPECT_EQ(s.tool.err, std::string("isp51: the loader answered ") + c.heard +
                                  "; expected version \"20030919\"\n"
                                  "isp51: those are answers to earlier requests: the loader answers more than a "
                                  "second late\n" +
                                  harness::next_step(harness::Next::Late, link_path()));
        EXPECT_TRUE(s.wire == wire_to_version());
    }
}

TEST_F(E2E, LoaderQuietFromAPointOfTheHandshake)
{
    // A loader that answered and then stopped is no missing loader: the
    // port, the wiring and the speed were just shown to work. The bytes
    // the tool sends up to each request: preamble 3, then 4, 2, 1, 1, 1 and
    // the version request's 1 (byte 13).
    struct Case {
        const char* silent_after_bytes;
        const char* said;
    };
    const std::string path = image_file(pattern(10));
    for (const Case& c :
         {Case{"13", "the loader answered the first 5 requests, then nothing from the version request on"},
          Case{"12", "the loader answered the first 4 requests, then nothing from request 5 on"},
          Case{"9", "the loader answered the first request, then nothing from request 2 on"}}) {
        SCOPED_TRACE(std::string("--silent-after-bytes ") + c.silent_after_bytes);
        const Session s = session({path}, {"--silent-after-bytes", c.silent_after_bytes}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, step1(path, 10) + step2 + "[Failed]\n");
        EXPECT_EQ(s.tool.err, std::string("isp51: ") + c.said + "; expected version \"20030919\"\n" +
                                  harness::next_step(harness::Next::Quiet, link_path()));
        EXPECT_TRUE(s.wire == wire_to_version());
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
    EXPECT_EQ(s.tool.err, "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n" +
                              harness::next_step(harness::Next::Version, link_path()));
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
                          "expected version \"20030919\"\n"
                          "isp51: those are the bytes isp51 just sent: the line echoes them "
                          "(a loopback, or the 8051 is not in its loader)\n" +
                              harness::next_step(harness::Next::Echo, link_path()));
    EXPECT_TRUE(s.wire == wire_to_version());
}

TEST_F(E2E, CombinedOutputReadsInTheOrderOfTheRun)
{
    const std::string path = image_file(pattern(10));
    Sim sim(link_path(), {"--version", "20030918"});
    const RunResult r = tool_in_shell("\"$@\" 2>&1", {path});
    sim.finish(0.2);
    EXPECT_EQ(r.out, step1(path, 10) + step2 + "[Failed]\n" +
                         "isp51: the loader answered \"20030918\"; expected version \"20030919\"\n" +
                         harness::next_step(harness::Next::Version, link_path()));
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
    const std::string big = sized(65536), over_2g = sized((1ull << 31) + 100), over_4g = sized((1ull << 32) + 100);
    // Flat binaries past the limit, though they look like text at first.
    std::string lines_and_a_zero;
    while (lines_and_a_zero.size() < 70000)
        lines_and_a_zero += "MOV A,#55h\n";
    lines_and_a_zero[60000] = '\0';
    const std::string big_lines = image_file(lines_and_a_zero, "lines.bin");
    const std::string big_pattern = image_file(std::string(70000, 'U'), "pattern.bin");
    mkfifo((dir + "/fifo").c_str(), 0600);
    // A firmware's binary filled up to the size of a ROM (SDCC's makebin -s
    // 65536 fills with FF); the firmware's own last byte is neither fill.
    auto rom = [&](int firmware, int fill, size_t size, const std::string& name) {
        std::string content = pattern(static_cast<size_t>(firmware), 11);
        content.back() = '\x22';
        content.resize(size, static_cast<char>(fill));
        return image_file(content, name);
    };
    const std::string rom_64k = rom(870, 0xFF, 65536, "rom64k.bin"), rom_zeros = rom(4660, 0x00, 65536, "rom0.bin"),
                      rom_128k = rom(40000, 0xFF, 131072, "rom128k.bin"),
                      rom_one_over = rom(65535, 0xFF, 65536, "one.bin"),
                      firmware_too_large = rom(65536, 0xFF, 70000, "large.bin"),
                      past_128k = rom(870, 0xFF, 131073, "past.bin");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    using harness::step1_refused;
    using harness::too_large_lines;
    auto not_an_option = [](const std::string& path) {
        return "open: No such file or directory\nisp51: cannot open the image " + path +
               "\nisp51: isp51 takes no options; give it the image's path\n";
    };
    const Case cases[] = {
        {{missing}, "(1) Load F/W [" + missing + "] \t\t\t[ NG ]\n",
         "open: No such file or directory\nisp51: cannot open the image " + missing + "\n"},
        // The usage text's options are no options: the path that cannot be
        // opened says so; any other stays a path.
        {{"-h"}, "(1) Load F/W [-h] \t\t\t[ NG ]\n", not_an_option("-h")},
        {{"--help"}, "(1) Load F/W [--help] \t\t\t[ NG ]\n", not_an_option("--help")},
        {{"-f", "fw.bin"}, "(1) Load F/W [-f] \t\t\t[ NG ]\n", not_an_option("-f")},
        {{"--file"}, "(1) Load F/W [--file] \t\t\t[ NG ]\n", not_an_option("--file")},
        {{"-v"}, "(1) Load F/W [-v] \t\t\t[ NG ]\n", "open: No such file or directory\nisp51: cannot open the image -v\n"},
        // Nothing but zeros, too large to be read whole, or no fill at the
        // end: the size alone.
        {{big}, step1_refused(big), too_large_lines(big, 65536)},
        {{over_2g}, step1_refused(over_2g), too_large_lines(over_2g, (1ull << 31) + 100)},
        {{over_4g}, step1_refused(over_4g), too_large_lines(over_4g, (1ull << 32) + 100)},
        {{big_lines}, step1_refused(big_lines), too_large_lines(big_lines, lines_and_a_zero.size())},
        {{big_pattern}, step1_refused(big_pattern), too_large_lines(big_pattern, 70000)},
        // The fill named where what comes before it would fit.
        {{rom_64k}, step1_refused(rom_64k), too_large_lines(rom_64k, 65536, 0xFF, 870)},
        {{rom_zeros}, step1_refused(rom_zeros), too_large_lines(rom_zeros, 65536, 0x00, 4660)},
        {{rom_128k}, step1_refused(rom_128k), too_large_lines(rom_128k, 131072, 0xFF, 40000)},
        {{rom_one_over}, step1_refused(rom_one_over), too_large_lines(rom_one_over, 65536, 0xFF, 65535)},
        {{firmware_too_large}, step1_refused(firmware_too_large), too_large_lines(firmware_too_large, 70000)},
        {{past_128k}, step1_refused(past_128k), too_large_lines(past_128k, 131073)},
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

TEST_F(E2E, ImageThatCannotBeRead)
{
    // A read that fails, when the image is first read at step (1) or later
    // in the transfer: the file is named after the system's reason, and no
    // byte of a failed read is sent. Preloading works on the host's own
    // build of the tool, not under an emulator.
    const char* other = std::getenv("ISP51_E2E_TOOL");
    if (other && *other)
        GTEST_SKIP() << "the tool runs under another command";
    const int size = 1000;
    const std::string content = pattern(size);
    const std::string path = image_file(content);
    const std::string said = "read: Input/output error\nisp51: cannot read the image " + path + "\n";
    struct Case {
        const char* fails_at;
        std::string out, err, wire;
    };
    const Case cases[] = {
        {"0", harness::step1_refused(path), said, ""},
        {"256", step1(path, size) + step2 + "[ OK ]\n",
         harness::progress(size, 2) + " \b\b\b\b\b\b[ NG ]\n" + said +
             harness::where_line("stopped", harness::Stage::Blocks, 3, 8) +
             harness::next_step(harness::Next::Image, link_path()),
         full_wire(content).substr(0, 24 + 2 * 129)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reads fail from offset ") + c.fails_at);
        Sim sim(link_path(), {});
        const RunResult r =
            tool_preloaded(ISP51_READ_FAILS, {std::string("ISP51_READ_FAILS_AT=") + c.fails_at}, path);
        sim.finish(0.2);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(sim.wire() == c.wire) << "wire has " << sim.wire().size() << " bytes";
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
    const RunResult r = tool_preloaded(ISP51_FSTAT_FAILS, {}, path);
    sim.finish(0.2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "(1) Load F/W [" + path + "] \t\t\t[ NG ]\n");
    EXPECT_EQ(r.err, "fstat: Input/output error\nisp51: cannot read the image " + path + "\n");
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
    // Two blocks in a row without an answer, or the last block, the wait
    // after it and 2 s more: the run stops there, sends no reset, prints no
    // Done line, and names the first block that went unanswered.
    struct Case {
        int size, answered;
        std::string line;  // the last line, spelled out
    };
    const Case cases[] = {
        {10 * 128, 3, "isp51: the loader stopped answering at block 4 of 10\n"},
        {37 * 128 - 50, 5, "isp51: the loader stopped answering at block 6 of 37\n"},
        // The last block unanswered, and then the wait after it and 2 s more.
        {4 * 128 - 10, 3, "isp51: the loader stopped answering at block 4 of 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(blocks_of(c.size)) + " blocks, " + std::to_string(c.answered) + " answered");
        const std::string content = pattern(c.size);
        const std::string path = image_file(content);
        const Session s = session({path}, {"--silent-after-block", std::to_string(c.answered)}, 0.2);
        EXPECT_EQ(s.tool.status, 1);
        EXPECT_EQ(s.tool.out, step1(path, c.size) + step2 + "[ OK ]\n");
        EXPECT_EQ(s.tool.err, harness::lost_loader_stderr(c.size, c.answered, link_path()));
        EXPECT_NE(s.tool.err.find(c.line), std::string::npos) << s.tool.err;
        const int sent = std::min(c.answered + 2, blocks_of(c.size));
        EXPECT_TRUE(s.wire == full_wire(content).substr(0, 24 + sent * 129)) << "wire has " << s.wire.size() << " bytes";
        EXPECT_LT(s.tool.seconds, 10.0);
    }
}

// A loader that went quiet after its version: step (2)'s OK stands, the
// progress field shows `shown` blocks and ends in NG, `line` names where the
// silence began, and the wire stops after `wire_bytes` of the session, with
// no reset. Where it is the point, the run takes the `silent_s` seconds of
// its silent waits and well under a second and a half more.
struct LostCase {
    const char* what;
    std::vector<std::string> options;
    int size;
    size_t wire_bytes;
    int shown;
    std::string line;
    double silent_s = 0;
};

void expect_lost(const Session& s, const LostCase& c, const std::string& path, const std::string& image)
{
    EXPECT_EQ(s.tool.status, 1);
    EXPECT_EQ(s.tool.out, step1(path, c.size) + step2 + "[ OK ]\n");
    EXPECT_EQ(s.tool.err, harness::progress(c.size, c.shown) + " \b\b\b\b\b\b[ NG ]\n" + c.line +
                              harness::next_step(harness::Next::Lost, link_path()));
    EXPECT_TRUE(s.wire == full_wire(image).substr(0, c.wire_bytes)) << "wire has " << s.wire.size() << " bytes";
    if (c.silent_s > 0) {
        EXPECT_GT(s.tool.seconds, c.silent_s);
        EXPECT_LT(s.tool.seconds, c.silent_s + 1.4);
    }
}

// The session's bytes up to and including block n's trailer.
size_t through_block(int n)
{
    return 24 + 129 * static_cast<size_t>(n);
}

TEST_F(E2E, LoaderLostAtTheEndOrRightAfterItsVersion)
{
    // A loader that had been answering and then answers nothing up to the
    // reset, from a wait of a kind it answers (a trailer, a request of step
    // (2)) or through the whole last block, is gone, perhaps in the middle
    // of writing the last page: no reset, no Done, and the line names where
    // the silence began. It is heard for 2 s past the final wait, as if the
    // next block's waits were under way, unless its silence has already
    // lasted the waits of two whole blocks (6 s; the silent requests of
    // step (2) not counted, as in the middle of the image). The version is
    // never the last answer of a run that programs. --silent-after-bytes
    // N: nothing once the N-th byte is in; the handshake is 24 bytes, a
    // block with its trailer 129.
    const int size = 870;  // 7 blocks, the last one of 102 bytes
    const std::string content = pattern(size);
    const std::string at_block_7 = "isp51: the loader stopped answering at block 7 of 7\n";
    const std::string at_request_7 = "isp51: the loader stopped answering at request 7 of 12 in step (2), after its version\n";
    // The waits: 1 s after a block, 2 s after its trailer, 1 s after the
    // last block, 2 s past it; 1 s after each request of step (2) from
    // the 7th.
    const LostCase cases[] = {
        {"quiet from the last trailer on", {"--silent-after-bytes", "927"}, size, 927, 7, at_block_7, 2 + 1 + 2},
        {"quiet from the last block on", {"--silent-after-bytes", "926"}, size, 927, 7, at_block_7, 1 + 2 + 1 + 2},
        // A loader that never answers the wait after the last block, or
        // never a trailer, is still caught by the answers it stopped giving.
        {"never an answer after the last block, quiet from the last trailer on",
         {"--no-end-ack", "--silent-after-bytes", "927"}, size, 927, 7, at_block_7, 2 + 1 + 2},
        {"never an answer to a trailer, quiet from the last block on",
         {"--no-trailer-ack", "--silent-after-bytes", "926"}, size, 927, 7, at_block_7, 6 * 2 + 1 + 2 + 1 + 2},
        // Quiet from the first request after the version: step (2) stays
        // OK; the waits of the first two blocks end it (a loader that
        // never answers those requests may still answer the blocks), or
        // those of the only block and the end and 2 s more, or the end
        // and 2 s more.
        {"quiet after its version", {"--silent-after-bytes", "14"}, size, through_block(2), 1, at_request_7,
         6 + 2 * (1 + 2)},
        {"quiet after its version, a one-block image", {"--silent-after-bytes", "14"}, 100, through_block(1), 0,
         at_request_7, 6 + 1 + 2 + 1 + 2},
        {"quiet after its version, an empty image", {"--silent-after-bytes", "14"}, 0, 24, 0, at_request_7,
         6 + 1 + 2},
        // The last block's answer 7 s late, or every answer 7 s late with
        // a one-block image: the two whole blocks' waits are over first,
        // and the answer looks the same as none. A second from either end
        // of the last wait.
        {"the last block's answer 7 s late", {"--block-ack-late", "7:7000"}, size, through_block(7), 6, at_block_7,
         1 + 2 + 1 + 2},
        {"answers 7 s late, a one-block image", {"--block-ack-delay", "7000"}, 100, through_block(1), 0,
         "isp51: the loader stopped answering at block 1 of 1\n", 1 + 2 + 1 + 2},
    };
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = content.substr(0, static_cast<size_t>(c.size));
        const std::string path = image_file(image);
        expect_lost(session({path}, c.options, 0.2), c, path, image);
    }
}

TEST_F(E2E, LoaderLostIsNamedWhereItsSilenceBegan)
{
    // The silence is named from its first wait, but for leading waits of a
    // kind this loader was seen to leave silent and then answer on after
    // (the trailers of one that never answers them): those are no sign
    // yet. A trailer silent for the first time in the run is where it
    // began, even when the loader turns out never to answer trailers: the
    // run cannot tell that yet, and the silence began there or later. The
    // waits of two whole blocks after the first silent one end the run.
    const int size = 870;  // 7 blocks
    const std::string content = pattern(size);
    const LostCase cases[] = {
        {"quiet from block 1's trailer on", {"--silent-after-bytes", "153"}, size, through_block(3), 2,
         "isp51: the loader stopped answering at block 1 of 7\n"},
        {"never an answer to a trailer, quiet from block 3 on", {"--no-trailer-ack", "--silent-after-block", "2"},
         size, through_block(4), 3, "isp51: the loader stopped answering at block 3 of 7\n"},
        {"never an answer to a trailer, quiet from block 2 on: block 1's trailer was the first",
         {"--no-trailer-ack", "--silent-after-block", "1"}, size, through_block(3), 2,
         "isp51: the loader stopped answering at block 1 of 7\n"},
        // Silent requests of step (2) before the blocks: a kind it answered.
        {"never an answer to requests 7 to 12, quiet from block 1 on", {"--no-request-ack", "7-12",
         "--silent-after-block", "0"}, size, through_block(2), 1,
         "isp51: the loader stopped answering at request 7 of 12 in step (2), after its version\n"},
    };
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = image_file(content);
        expect_lost(session({path}, c.options, 0.2), c, path, content);
    }
}

TEST_F(E2E, PortHungUpOrGoneAtEveryStage)
{
    // The port hung up under the run, by another process (a getty's
    // vhangup: the simulator's --vhangup, which needs root) or by its going
    // away (the simulator closes its end and the port's node goes, as a
    // pulled USB adapter's does): whichever call meets it first, a write
    // (which says so first) or a read (which must not pass for a silent
    // loader), the run ends at once, names which of the two it was, says
    // where it left the 8051, and sends nothing more.
    const std::string content = pattern(10 * 128);
    const std::string wire = full_wire(content);
    const std::string port = link_path();
    const std::string write_lines = "write: Input/output error\nisp51: cannot write to the port " + port + "\n";
    const std::string gone = "isp51: " + port + " has gone away (its adapter was removed, or lost its USB connection)\n";
    using harness::Stage;
    struct Case {
        std::string after_bytes;  // the simulator hangs up once it has these
        std::string out_tail;
        std::string field;        // stderr before the lines of the hang-up
        std::string where;
    };
    const std::string checked = step1(image_file(content), static_cast<int>(content.size())) + step2;
    const Case cases[] = {
        {"5", "[Failed]\n", "", harness::where_line("stopped", Stage::CheckSilent)},
        {"16", "[Failed]\n", "", harness::where_line("stopped", Stage::Check)},
        {std::to_string(25 + 3 * 129), "[ OK ]\n",
         "(3) Programming ...\t\t\t\t[ % ]\b\b\b\b\b[10%]\b\b\b\b\b[20%]\b\b\b\b\b[30%] \b\b\b\b\b\b[ NG ]\n",
         harness::where_line("stopped", Stage::Blocks, 4, 10)},
        {std::to_string(wire.size() - 1), "[ OK ]\n", harness::progress(10 * 128, 10) + " \b\b\b\b\b\b[ OK ]\n",
         harness::where_line("stopped", Stage::Reset)},
    };
    for (const bool vhangup : {false, true}) {
        if (vhangup && geteuid() != 0) {
            ADD_FAILURE() << "hanging up a terminal needs root: the vhangup cases did not run";
            continue;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE((vhangup ? "vhangup after byte " : "gone after byte ") + c.after_bytes);
            std::vector<std::string> options{"--hangup-after-bytes", c.after_bytes};
            if (vhangup)
                options.push_back("--vhangup");
            const Session s = session({image_file(content)}, options, 0.2);
            EXPECT_EQ(s.tool.status, 1);
            EXPECT_EQ(s.tool.out, checked + c.out_tail);
            const std::string tail =
                (vhangup ? harness::hung_up_line(port) : gone) + c.where +
                harness::next_step(vhangup ? harness::Next::HungUp : harness::Next::Removed, port);
            EXPECT_TRUE(s.tool.err == c.field + tail || s.tool.err == c.field + write_lines + tail) << s.tool.err;
            EXPECT_LE(s.wire.size(), std::stoul(c.after_bytes) + 128);
            EXPECT_TRUE(s.wire == wire.substr(0, s.wire.size()));
            EXPECT_LT(s.tool.seconds, 5.0);
        }
    }
}

TEST_F(E2E, PortsOfOtherDriversFromAPreload)
{
    // What a pseudo-terminal cannot be, given to it by a preloaded library
    // (which only the host's own build of the tool takes):
    // - the UART's counts judge another writer or a discard only on a
    //   serial-core port (major 4, the board's ttyS); a USB adapter's
    //   driver may answer the same call in another layout (2.6's io_ti: tx
    //   before rx) or write nothing back, and there the run goes on without
    //   the counts and says nothing false;
    // - after the reset a USB adapter's driver is not asked whether its
    //   transmitter is empty (6.1's ftdi_sio with QEMU's FT232 never says so);
    // - a write that fails with ENODEV, as a USB adapter's does on a 2.6
    //   kernel before its hang-up has run, names the adapter;
    // - a hang-up right after the reset's last byte (TIOCVHANGUP, root
    //   only): on a UART it clears the FIFO, so the reset may never have
    //   left, and the run is no success; the same when it comes in the
    //   middle of the looks at the port that follow, where every look then
    //   fails and must not read as nothing left;
    // - on a serial-core port (major 4 or 204) the run waits for the UART's
    //   transmitter to empty, and says so when it never does;
    // - a hung-up port whose path then fails to open is named removed only
    //   for what means a removal (ENXIO, ENODEV, ENOENT), not for EIO.
    const char* other = std::getenv("ISP51_E2E_TOOL");
    if (other && *other)
        GTEST_SKIP() << "the tool runs under another command";
    const int size = 5 * 128;
    const std::string content = pattern(size);
    const std::string path = image_file(content);
    const std::string port = link_path();
    const std::string wire = full_wire(content);
    const size_t two_blocks = 24 + 2 * 129;
    const std::string stopped = harness::progress(size, 2) + " \b\b\b\b\b\b[ NG ]\n";
    const std::string done_ok = harness::progress(size, 5) + " \b\b\b\b\b\b[ OK ]\n";
    const std::string hung_up_at_reset = done_ok + harness::hung_up_line(port) +
                                         harness::where_line("stopped", harness::Stage::Reset) +
                                         harness::next_step(harness::Next::HungUp, port);
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string err;        // empty: programmed
        size_t wire_bytes = 0;  // of a failed run
    };
    const Case cases[] = {
        {"ttyS, counts of the serial core", {"ISP51_PORT_MAJOR=4", "ISP51_COUNTS=serial-core"}, ""},
        {"ttyS, another writer seen in the counts after block 2",
         {"ISP51_PORT_MAJOR=4", "ISP51_COUNTS=serial-core", "ISP51_FOREIGN_AT=" + std::to_string(two_blocks) + ":8"},
         stopped + "isp51: another process writes to " + port + ": 8 bytes went out on it that isp51 did not write\n" +
             harness::where_line("stopped", harness::Stage::Blocks, 3, 5) +
             harness::next_step(harness::Next::OtherProcess, port),
         two_blocks},
        {"ttyS, counts the driver never wrote", {"ISP51_PORT_MAJOR=4", "ISP51_COUNTS=unwritten"}, ""},
        {"ttyUSB, counts in io_ti's layout", {"ISP51_PORT_MAJOR=188", "ISP51_COUNTS=swapped"}, ""},
        {"ttyUSB, another writer in the counts",
         {"ISP51_PORT_MAJOR=188", "ISP51_COUNTS=serial-core", "ISP51_FOREIGN_AT=100:8"}, ""},
        {"ttyUSB, counts the driver never wrote", {"ISP51_PORT_MAJOR=188", "ISP51_COUNTS=unwritten"}, ""},
        {"ttyUSB, a driver that never says its transmitter is empty", {"ISP51_PORT_MAJOR=188", "ISP51_LSR=0"}, ""},
        {"ENODEV at block 3", {"ISP51_ENODEV_AT=" + std::to_string(two_blocks)},
         stopped + "write: No such device\nisp51: cannot write to the port " + port + "\nisp51: " + port +
             " has gone away (its adapter was removed, or lost its USB connection)\n" +
             harness::where_line("stopped", harness::Stage::Blocks, 3, 5) +
             harness::next_step(harness::Next::Removed, port),
         two_blocks},
        {"low-density serial, another writer seen in the counts after block 2",
         {"ISP51_PORT_MAJOR=204", "ISP51_COUNTS=serial-core", "ISP51_FOREIGN_AT=" + std::to_string(two_blocks) + ":8"},
         stopped + "isp51: another process writes to " + port + ": 8 bytes went out on it that isp51 did not write\n" +
             harness::where_line("stopped", harness::Stage::Blocks, 3, 5) +
             harness::next_step(harness::Next::OtherProcess, port),
         two_blocks},
        {"ttyS, the reset's last byte a while in the transmitter", {"ISP51_PORT_MAJOR=4", "ISP51_LSR_BUSY=3"}, ""},
        {"ttyS, a transmitter that never empties", {"ISP51_PORT_MAJOR=4", "ISP51_LSR=0"},
         done_ok + "isp51: output on " + port +
             " does not move: the last bytes wait in the UART (stopped by another process, or a UART that does "
             "not send)\n" +
             harness::where_line("stopped", harness::Stage::Reset) +
             harness::next_step(harness::Next::OtherProcess, port),
         wire.size()},
        {"hung up after the reset", {"ISP51_HANGUP_AFTER_RESET=1"}, hung_up_at_reset, wire.size()},
        // The port's path opened again once hung up: EIO (another holder
        // in its last close) is no removal, ENXIO is.
        {"hung up after the reset, the port's path then answering EIO",
         {"ISP51_HANGUP_AFTER_RESET=1", "ISP51_REOPEN_ERRNO=5"}, hung_up_at_reset, wire.size()},
        {"hung up after the reset, the port's path then answering ENXIO",
         {"ISP51_HANGUP_AFTER_RESET=1", "ISP51_REOPEN_ERRNO=6"},
         done_ok + "isp51: " + port + " has gone away (its adapter was removed, or lost its USB connection)\n" +
             harness::where_line("stopped", harness::Stage::Reset) + harness::next_step(harness::Next::Removed, port),
         wire.size()},
        {"hung up inside the first look at the output queue after the reset", {"ISP51_HANGUP_IN_OUTQ=1"},
         hung_up_at_reset, wire.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env[0].starts_with("ISP51_HANGUP") && geteuid() != 0) {
            ADD_FAILURE() << "hanging up a terminal needs root: the case did not run";
            continue;
        }
        std::vector<std::string> env = c.env;
        env.push_back("ISP51_PORT=" + port);
        // The port stays while the tool waits for it after the reset.
        Sim sim(port, {"--linger", "3"});
        const RunResult r = tool_preloaded(ISP51_PORT_FAULTS, env, path);
        sim.finish(0.3);
        EXPECT_EQ(r.out, step1(path, size) + step2 + "[ OK ]\n");
        const std::string got = sim.wire();
        EXPECT_TRUE(got == wire.substr(0, got.size()));
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, programmed_stderr(size));
            EXPECT_EQ(got.size(), wire.size());
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // A hang-up may take the reset's last byte with it, from the queue,
        // before the simulator has read it.
        EXPECT_TRUE(got.size() == c.wire_bytes || (got.size() + 1 == c.wire_bytes && c.wire_bytes == wire.size()))
            << got.size() << " bytes on the wire";
    }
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
        {four_blocks, {"--hangup-after-bytes", std::to_string(at_reset)}, at_reset, "has gone away"},
        {four_blocks, {"--silent-after-block", "0"}, 25 + 2 * 129, "the loader stopped answering at block 1 of 4"},
        {four_blocks, {"--silent-after-block", "2"}, 25 + 4 * 129, "the loader stopped answering at block 3 of 4"},
        // Only the last block unanswered, then the final wait and 2 s more:
        // gone too.
        {four_blocks, {"--silent-after-block", "3"}, 25 + 4 * 129, "the loader stopped answering at block 4 of 4"},
        // Silent from right after the version: a one-block image.
        {100, {"--silent-after-bytes", "14"}, 25 + 129,
         "the loader stopped answering at request 7 of 12 in step (2), after its version"},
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
            EXPECT_TRUE(r.err.ends_with(harness::next_step(harness::Next::Image, link_path()))) << r.err;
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
        const std::string said = " \b\b\b\b\b\b[ NG ]\nisp51: another process changed the line settings of " +
                                 link_path() + " during the run: " + c.said + "\n";
        const size_t at = r.err.find(said);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string field = r.err.substr(0, at);
        EXPECT_TRUE(programmed_stderr(content.size()).starts_with(field)) << field;
        // Stopped before the block after the last percentage.
        int done = 0;
        for (size_t p = field.find("%]"); p != std::string::npos; p = field.find("%]", p + 1))
            ++done;
        EXPECT_EQ(r.err.substr(at + said.size()),
                  harness::where_line("stopped", harness::Stage::Blocks, done + 1, 30) +
                      harness::next_step(harness::Next::OtherProcess, link_path()));
        // The run stopped at a block's end, before the reset.
        EXPECT_LT(sim.wire().size(), full_wire(content).size() - 2);
        // 24 bytes of preamble and handshake, 129 per block.
        EXPECT_EQ((sim.wire().size() - 24) % 129, 0u) << sim.wire().size();
    }
}

TEST_F(E2E, SettingsThePortDoesNotTake)
{
    // A port whose speed root has locked (a console, a board's init
    // scripts) keeps it under a call that succeeds: sending at 38400 to a
    // loader at 9600 could only fail, 8 s later, blaming the loader.
    if (geteuid() != 0)
        GTEST_SKIP() << "locking a terminal's settings needs root";
    Sim sim(link_path(), {});
    const int holder = open(link_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(holder, &t), 0);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    ASSERT_EQ(tcsetattr(holder, TCSANOW, &t), 0);
    termios lock{};
    lock.c_cflag = CBAUD;
    ASSERT_EQ(ioctl(holder, TIOCSLCKTRMIOS, &lock), 0);
    const RunResult r = tool({image_file(pattern(300))});
    lock.c_cflag = 0;
    ioctl(holder, TIOCSLCKTRMIOS, &lock);
    close(holder);
    sim.finish(0.2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "isp51: " + link_path() +
                         " did not take the line settings: speed 38400 baud, not 9600 (the settings are locked, or "
                         "the driver cannot do them); nothing was sent to the 8051\n"
                         "isp51: unlock them (whatever locked them: the board's init scripts?), or wire the 8051 to a "
                         "port that takes 9600 8N1\n");
    EXPECT_EQ(sim.wire(), "");
    EXPECT_LT(r.seconds, 2.0);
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
    EXPECT_EQ(plain.err, said + harness::next_step(harness::Next::NoAnswer, link_path()));
    const RunResult piped = tool_in_shell("{ sleep 0.3; \"$@\"; } | exit 0; exit ${PIPESTATUS[0]}", {path});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, said + harness::next_step(harness::Next::NoAnswer, link_path()));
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

TEST_F(E2E, StoppedRunSaysWhereItStopped)
{
    // Ctrl-C or a termination at each stage of a run: the open field is
    // closed, one line says where the run stopped and what the 8051 is left
    // in, nothing more of the run reaches the line, and the tool dies of the
    // signal at once. The shell sends the signal once the simulator's log
    // (or, before the preamble, the port held open by the tool) shows the
    // run at that stage; job control, so that SIGINT is not ignored in the
    // background job.
    const std::string content = pattern(24 * 128);
    const int size = static_cast<int>(content.size());
    const std::string path = image_file(content);
    const std::string wire = full_wire(content);
    const std::string checked = step1(path, size) + step2 + "[ OK ]\n";
    using harness::Stage;
    struct Case {
        Stage stage;
        std::vector<std::string> options;
        std::string sign;  // in the simulator's log; empty: the port held open
    };
    const Case cases[] = {
        {Stage::Start, {}, ""},
        {Stage::CheckSilent, {"--silent"}, "rx exchange 0"},
        // Exchange 0 answered, then silence.
        {Stage::Check, {"--silent-after-bytes", "9"}, "rx exchange 1"},
        {Stage::Blocks, {"--block-ack-delay", "40"}, "rx trailer 3"},
        // Silent from the reset request on: the tool waits for its answer.
        {Stage::Reset, {"--silent-after-bytes", std::to_string(wire.size() - 1)}, "rx reset"},
    };
    for (int sig : {SIGINT, SIGTERM}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " at stage " +
                         std::to_string(static_cast<int>(c.stage)));
            Sim sim(link_path(), c.options);
            const std::string d = sim.dir();
            const std::string there =
                c.sign.empty() ? "readlink /proc/$pid/fd/* 2>/dev/null | grep -qxF \"$(readlink -f " + link_path() + ")\""
                               : "grep -qF '" + c.sign + "' " + d + "/log";
            const RunResult r = tool_in_shell(
                "set -m; \"$@\" >" + d + "/out 2>" + d + "/err & pid=$!\n"
                "until " + there + " || ! kill -0 $pid 2>/dev/null; do sleep 0.005; done\n"
                "sent=$EPOCHREALTIME; kill -" + std::to_string(sig) + " $pid; wait $pid; rc=$?\n"
                "echo \"$sent $EPOCHREALTIME\" >" + d + "/times; exit $rc",
                {path});
            sim.finish(0.3);
            EXPECT_EQ(r.status, 128 + sig);
            const std::string out = harness::read_file(d + "/out"), err = harness::read_file(d + "/err");
            const std::string w = sim.wire();
            EXPECT_TRUE(w == wire.substr(0, w.size())) << "bytes outside the protocol";
            switch (c.stage) {
            case Stage::Start:
                EXPECT_EQ(out, "");
                EXPECT_EQ(err, harness::stopped_line(sig, c.stage));
                EXPECT_EQ(w, "");
                break;
            case Stage::Check:
            case Stage::CheckSilent:
                EXPECT_EQ(out, step1(path, size) + step2 + "[Failed]\n");
                EXPECT_EQ(err, harness::stopped_line(sig, c.stage));
                EXPECT_FALSE(w.empty());
                EXPECT_LE(w.size(), wire_to_version().size());
                break;
            case Stage::Blocks: {
                // The block the run was at: the ones before it show their
                // percentages, and nothing past it went out.
                int block = 0;
                const size_t at = err.find(" at block ");
                if (at != std::string::npos)
                    block = std::atoi(err.c_str() + at + 10);
                EXPECT_GE(block, 3);
                EXPECT_EQ(out, checked);
                EXPECT_EQ(err, harness::progress(size, block - 1) + " \b\b\b\b\b\b[ NG ]\n" +
                                   harness::stopped_line(sig, c.stage, block, 24));
                EXPECT_LE(w.size(), static_cast<size_t>(24 + block * 129));
                break;
            }
            case Stage::Reset:
                EXPECT_EQ(out, checked);
                EXPECT_EQ(err, harness::progress(size, 24) + " \b\b\b\b\b\b[ OK ]\n" + harness::stopped_line(sig, c.stage));
                EXPECT_EQ(w.size(), wire.size() - 1) << "the reset request, and nothing after it";
                break;
            }
            double sent = 0, ended = 0;
            std::istringstream(harness::read_file(d + "/times")) >> sent >> ended;
            EXPECT_LT(ended - sent, 1.0) << "the tool did not die at once";
        }
    }
}

TEST_F(E2E, TwoStopsSayOneLine)
{
    // Ctrl-C and a kill at once (a supervisor stopping a job that someone
    // also interrupts): one line, the first signal's status.
    const std::string content = pattern(24 * 128);
    const std::string path = image_file(content);
    Sim sim(link_path(), {"--block-ack-delay", "40"});
    const std::string d = sim.dir();
    const RunResult r = tool_in_shell(
        "set -m; \"$@\" 2>" + d + "/err & pid=$!\n"
        "until grep -qF 'rx trailer 3' " + d + "/log || ! kill -0 $pid 2>/dev/null; do sleep 0.005; done\n"
        "kill -INT $pid; kill -TERM $pid; wait $pid",
        {path});
    sim.finish(0.3);
    EXPECT_EQ(r.status, 128 + SIGINT);
    const std::string err = harness::read_file(d + "/err");
    int block = 0;
    const size_t at = err.find(" at block ");
    if (at != std::string::npos)
        block = std::atoi(err.c_str() + at + 10);
    EXPECT_GE(block, 3);
    EXPECT_EQ(err, harness::progress(24 * 128, block - 1) + " \b\b\b\b\b\b[ NG ]\n" +
                       harness::stopped_line(SIGINT, harness::Stage::Blocks, block, 24));
}

TEST_F(E2E, StopAfterTheResetChangesNothing)
{
    // Once the reset has gone out the 8051 is programmed and reset: a stop
    // while the Done line waits for a console that does not take it (a full
    // pipe) must not turn the run into a failure. The loader keeps the
    // tool waiting a second for the reset's answer, meanwhile the pipe is
    // filled; the signal comes well after that second.
    const std::string content = pattern(4 * 128);
    const std::string path = image_file(content);
    const std::string wire = full_wire(content);
    Sim sim(link_path(), {"--silent-after-bytes", std::to_string(wire.size() - 1)});
    const std::string d = sim.dir();
    const RunResult r = tool_in_shell(
        "mkfifo " + d + "/fifo; \"$@\" 2>" + d + "/fifo & pid=$!\n"
        "exec 3<" + d + "/fifo 4>" + d + "/fifo\n"
        "while IFS= read -r -u 3 line; do case \"$line\" in *'[ OK ]'*) break;; esac; done\n"
        "head -c 1000000 /dev/zero >&4 & filler=$!\n"
        "until grep -qF 'rx reset' " + d + "/log; do sleep 0.01; done; sleep 1.6\n"
        "kill -TERM $pid; sleep 0.2; kill $filler; exec 4>&-\n"
        "tr -d '\\0' <&3 >" + d + "/rest & wait $pid; rc=$?; wait; exit $rc",
        {path}, 30);
    sim.finish(0.3);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::read_file(d + "/rest"), "(4) Done.\n");
    EXPECT_TRUE(sim.wire() == wire);
}

TEST_F(E2E, InterruptIgnoredOnArrivalStaysIgnored)
{
    // A background job of a shell without job control starts with SIGINT
    // ignored; the run goes on to the end, as it always did.
    const std::string content = pattern(24 * 128);
    const std::string path = image_file(content);
    Sim sim(link_path(), {"--block-ack-delay", "40"});
    const RunResult r = tool_in_shell("\"$@\" & pid=$!\n"
                                      "until grep -qF 'rx trailer 3' " + sim.dir() + "/log; do sleep 0.005; done\n"
                                      "kill -INT $pid; wait $pid",
                                      {path});
    EXPECT_EQ(sim.finish(), 0) << sim.err();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, step1(path, content.size()) + step2 + "[ OK ]\n");
    EXPECT_EQ(r.err, programmed_stderr(content.size()));
    EXPECT_TRUE(sim.wire() == full_wire(content));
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
