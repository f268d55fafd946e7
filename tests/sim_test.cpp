// isp51-sim driven over its pty the way the programmer drives a real loader.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using harness::Port;
using harness::Sim;
using harness::bytes;

namespace {

std::string hex(const std::string& s)
{
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        h += b;
    }
    return h;
}

// Image bytes that cover every value, 00 and FF included, so that neither
// can pass for fill or trailer by accident.
std::string test_image(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 73 + i / 256) & 0xFF);
    return s;
}

bool exists(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

std::string new_link() { return harness::temp_dir() + "/tty"; }

const std::string kVersion = "20030919";
const char kBlockAck = 0x06, kTrailerAck = 0x17, kEndAck = 0x04;

// One piece of a session as the programmer sends it, and what the loader
// answers to it when nothing is amiss.
struct Segment {
    std::string what;  // "preamble", "exchange 5", "block 2", "trailer 2", "reset", "final"
    std::string sent;
    std::string answer;
    size_t end = 0;    // bytes sent up to and including this segment
    unsigned block = 0;
};

std::vector<Segment> session(const std::string& image, const std::string& version = kVersion)
{
    const std::vector<std::pair<std::string, std::string>> handshake = {
        {bytes({0x55, 0x55, 0x55, 0x55}), bytes({0x55})},
        {bytes({0x00, 0xB2}), bytes({0xB2})},
        {bytes({0x00}), bytes({0x03})},
        {bytes({0x03}), bytes({0x00})},
        {bytes({0x5E}), bytes({0x5E})},
        {bytes({0x00}), version},
        {bytes({0x00, 0xC0}), bytes({0xC0})},
        {bytes({0x00, 0x00}), bytes({0x00})},
        {bytes({0x00}), bytes({0x00})},
        {bytes({0xC2}), bytes({0xC2})},
        {harness::size_field(image.size()), bytes({0x00, 0x00, 0x00})},
        {bytes({0x00}), bytes({0x00})},
    };
    std::vector<Segment> s;
    s.push_back({"preamble", bytes({0xF6, 0x01, 0xF7}), "", 0, 0});
    for (size_t i = 0; i < handshake.size(); ++i)
        s.push_back({"exchange " + std::to_string(i), handshake[i].first, handshake[i].second, 0, 0});
    const unsigned blocks = static_cast<unsigned>((image.size() + 127) / 128);
    for (unsigned b = 1; b <= blocks; ++b) {
        std::string data = image.substr((b - 1) * 128, 128);
        data.resize(128, '\xFF');
        s.push_back({"block " + std::to_string(b), data, std::string(1, kBlockAck), 0, b});
        s.push_back({"trailer " + std::to_string(b), bytes({0x00}), std::string(1, kTrailerAck), 0, b});
    }
    // The byte that follows the image comes after the last trailer's answer,
    // or after the handshake when there is no block.
    s.back().answer += kEndAck;
    s.push_back({"reset", bytes({0xCA}), bytes({0xCA}), 0, 0});
    s.push_back({"final", bytes({0x00}), "", 0, 0});
    size_t at = 0;
    for (Segment& seg : s)
        seg.end = (at += seg.sent.size());
    return s;
}

// Sends each segment and takes `want(seg)` bytes of answer (what is due).
// Any answer that should not have come shifts everything after it, and the
// rest of the line is checked to be quiet at the end.
void converse(Port& port, const std::vector<Segment>& segs, const std::function<std::string(const Segment&)>& want)
{
    for (const Segment& seg : segs) {
        ASSERT_TRUE(port.send(seg.sent)) << seg.what;
        const std::string expected = want(seg);
        EXPECT_EQ(hex(port.recv(expected.size(), 3.0)), hex(expected)) << "answer to " << seg.what;
    }
    EXPECT_EQ(hex(port.recv_all(0.15)), "") << "bytes after the session";
}

// ---- complete sessions -------------------------------------------------------

class SimSession : public ::testing::TestWithParam<size_t> {};

TEST_P(SimSession, ServesAWholeSession)
{
    const std::string image = test_image(GetParam());
    const std::string link = new_link();
    Sim sim(link, {});
    Port port(link);
    ASSERT_TRUE(port.ok());
    const std::vector<Segment> segs = session(image);
    converse(port, segs, [](const Segment& s) { return s.answer; });

    EXPECT_EQ(sim.finish(), 0) << sim.err();
    EXPECT_FALSE(exists(link)) << "link left behind";
    EXPECT_TRUE(sim.image() == image) << "image differs, " << sim.image().size() << " bytes";
    EXPECT_TRUE(sim.wire() == harness::session_wire(image));
    const unsigned blocks = static_cast<unsigned>((image.size() + 127) / 128);
    EXPECT_NE(sim.err().find("image " + std::to_string(image.size()) + " bytes, blocks " +
                             std::to_string(blocks) + "/" + std::to_string(blocks) + ", reset seen yes"),
              std::string::npos)
        << sim.err();
    // One log line per exchange and block, each way.
    const std::string log = sim.log();
    EXPECT_NE(log.find("tx exchange 5  32 30 30 33 30 39 31 39\n"), std::string::npos) << log;
    size_t rx_blocks = 0;
    for (size_t at = 0; (at = log.find(" rx block ", at)) != std::string::npos; ++at)
        ++rx_blocks;
    EXPECT_EQ(rx_blocks, blocks);
}

// Sizes on both sides of the size field's quirk (LL = FF for multiples of 256).
INSTANTIATE_TEST_SUITE_P(Sizes, SimSession, ::testing::Values(0, 1, 128, 200, 256, 257, 4660, 65535));

TEST(SimHarness, SizeFieldKeepsTheLoadersQuirk)
{
    EXPECT_EQ(hex(harness::size_field(0)), "00 00 FF 00 ");
    EXPECT_EQ(hex(harness::size_field(1)), "00 00 00 00 ");
    EXPECT_EQ(hex(harness::size_field(256)), "00 00 FF 01 ");
    EXPECT_EQ(hex(harness::size_field(4660)), "00 00 33 12 ");
    EXPECT_EQ(hex(harness::size_field(65535)), "00 00 FE FF ");
}

// ---- answering behaviours ----------------------------------------------------

struct AnswerCase {
    const char* name;
    std::vector<std::string> options;
    std::string version;
    // What comes back for a segment, given the normal answer.
    std::function<std::string(const Segment&)> want;
};

const size_t kHeader = harness::session_wire("").size() - 2; // preamble and handshake

const AnswerCase kAnswerCases[] = {
    {"version", {"--version", "V2.7-rc1"}, "V2.7-rc1", [](const Segment& s) { return s.answer; }},
    {"empty_version", {"--version", ""}, "", [](const Segment& s) { return s.answer; }},
    {"silent", {"--silent"}, kVersion, [](const Segment&) { return std::string(); }},
    {"echo", {"--echo"}, kVersion, [](const Segment& s) { return s.sent; }},
    {"no_block_ack", {"--no-block-ack"}, kVersion,
     [](const Segment& s) { return s.what.starts_with("block ") ? std::string() : s.answer; }},
    {"silent_after_block_1", {"--silent-after-block", "1"}, kVersion,
     [](const Segment& s) { return s.block >= 2 || s.what == "reset" ? std::string() : s.answer; }},
    {"silent_after_block_0", {"--silent-after-block", "0"}, kVersion,
     [](const Segment& s) { return s.block >= 1 || s.what == "reset" ? std::string() : s.answer; }},
    // Echo goes quiet the same way.
    {"echo_silent_after_block_1", {"--echo", "--silent-after-block", "1"}, kVersion,
     [](const Segment& s) { return s.block >= 2 || s.what == "reset" || s.what == "final" ? std::string() : s.sent; }},
    // Silent after the last block: its trailer is answered, the end byte not.
    {"silent_after_block_3", {"--silent-after-block", "3"}, kVersion,
     [](const Segment& s) {
         if (s.what == "trailer 3")
             return std::string(1, kTrailerAck);
         return s.what == "reset" ? std::string() : s.answer;
     }},
    // Stray bytes right behind one trailer's answer, the rest as usual.
    {"stray_after_block_2", {"--stray-after-block", "2:01623F"}, kVersion,
     [](const Segment& s) { return s.what == "trailer 2" ? s.answer + bytes({0x01, 0x62, 0x3F}) : s.answer; }},
    // Talk of the 8051's own right behind the version answer.
    {"chatter_after_version", {"--chatter-after-version", "60"}, kVersion,
     [](const Segment& s) {
         if (s.what != "exchange 5")
             return s.answer;
         std::string talk;
         while (talk.size() < 60)
             talk += "8051 application running\r\n";
         return s.answer + talk.substr(0, 60);
     }},
    // The byte that makes the count is not answered any more.
    {"silent_after_bytes", {"--silent-after-bytes", std::to_string(kHeader)}, kVersion,
     [](const Segment& s) { return s.end >= kHeader ? std::string() : s.answer; }},
    // Requests counted from 1, as the programmer counts them: exchange
    // n - 1 is request n.
    {"no_request_ack", {"--no-request-ack", "2,7-9"}, kVersion,
     [](const Segment& s) {
         for (const char* unanswered : {"exchange 1", "exchange 6", "exchange 7", "exchange 8"})
             if (s.what == unanswered)
                 return std::string();
         return s.answer;
     }},
    // One block's answer held until two more segments came in: it leaves
    // with block 2, ahead of that one's own answer.
    {"block_ack_behind", {"--block-ack-behind", "1:2"}, kVersion,
     [](const Segment& s) {
         if (s.what == "block 1")
             return std::string();
         return s.what == "block 2" ? std::string(1, kBlockAck) + s.answer : s.answer;
     }},
    // Late by the clock, it still comes in its place when it is awaited
    // (SimTiming checks when).
    {"block_ack_late", {"--block-ack-late", "2:200"}, kVersion, [](const Segment& s) { return s.answer; }},
    // Each answer comes with the segment two after its own: the reset's
    // never does.
    {"answers_behind_2", {"--answers-behind", "2"}, kVersion,
     [](const Segment& s) {
         static const std::vector<Segment> segs = session(test_image(300));
         size_t i = 0;
         while (segs[i].end != s.end)
             ++i;
         return i >= 2 ? segs[i - 2].answer : std::string();
     }},
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SimAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SimAnswers, AnswersAsConfigured)
{
    const AnswerCase& c = GetParam();
    const std::string image = test_image(300); // three blocks, the last one filled
    const std::string link = new_link();
    Sim sim(link, c.options);
    Port port(link);
    ASSERT_TRUE(port.ok());
    converse(port, session(image, c.version), c.want);
    // Whatever it answered, the session itself was whole.
    EXPECT_EQ(sim.finish(), 0) << sim.err();
    EXPECT_TRUE(sim.image() == image);
    EXPECT_TRUE(sim.wire() == harness::session_wire(image));
}

INSTANTIATE_TEST_SUITE_P(Options, SimAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- protocol errors ---------------------------------------------------------

struct ErrorCase {
    const char* name;
    size_t image_size;
    std::function<void(std::string& wire)> spoil;
    size_t offset;
    int expected; // -1: no byte was due at all
    int actual;
};

const size_t kBlock1 = kHeader;        // first byte of block 1
const size_t kTrailer1 = kHeader + 128; // trailer of block 1

const ErrorCase kErrorCases[] = {
    {"wrong_preamble", 1, [](std::string& w) { w[1] = 0x02; }, 1, 0x01, 0x02},
    {"wrong_request", 1, [](std::string& w) { w[6] = 0x54; }, 6, 0x55, 0x54},
    {"size_field_high_bytes", 1, [](std::string& w) { w[kHeader - 4] = 0x01; }, kHeader - 4, 0x00, 0x01},
    {"bad_trailer", 200, [](std::string& w) { w[kTrailer1] = 0x01; }, kTrailer1, 0x00, 0x01},
    // 200 bytes: block 2 carries 72 image bytes, then fill.
    {"bad_fill", 200, [](std::string& w) { w[kTrailer1 + 1 + 72] = 0x00; }, kTrailer1 + 1 + 72, 0xFF, 0x00},
    {"bad_last_fill_byte", 1, [](std::string& w) { w[kBlock1 + 127] = 0x7F; }, kBlock1 + 127, 0xFF, 0x7F},
    {"block_too_many", 128,
     [](std::string& w) { w.insert(kTrailer1 + 1, std::string(128, '\x11') + std::string(1, '\0')); },
     kTrailer1 + 1, 0xCA, 0x11},
    {"wrong_reset", 1, [](std::string& w) { w[w.size() - 2] = 0xCB; }, kTrailer1 + 1, 0xCA, 0xCB},
    {"byte_after_final", 1, [](std::string& w) { w += '\x42'; }, kTrailer1 + 3, -1, 0x42},
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SimProtocolError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SimProtocolError, ReportsOffsetExpectedAndActual)
{
    const ErrorCase& c = GetParam();
    std::string wire = harness::session_wire(test_image(c.image_size));
    c.spoil(wire);
    const std::string link = new_link();
    Sim sim(link, {});
    Port port(link);
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.send(wire));

    const double start = harness::now_seconds();
    EXPECT_EQ(sim.finish(5.0), 1) << sim.err();
    EXPECT_LT(harness::now_seconds() - start, 4.0) << "did not stop by itself";
    const std::string err = sim.err();
    char where[64];
    std::snprintf(where, sizeof where, "byte offset %zu ", c.offset);
    EXPECT_NE(err.find(where), std::string::npos) << err;
    char what[64];
    if (c.expected >= 0)
        std::snprintf(what, sizeof what, "expected 0x%02X, actual 0x%02X", c.expected, c.actual);
    else
        std::snprintf(what, sizeof what, "expected no byte, actual 0x%02X", c.actual);
    EXPECT_NE(err.find(what), std::string::npos) << err;
    EXPECT_NE(err.find("protocol error"), std::string::npos);
    // Bytes after the error are still captured.
    EXPECT_TRUE(sim.wire() == wire) << sim.wire().size() << " of " << wire.size() << " bytes captured";
    EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(Malformed, SimProtocolError, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a lenient loader, as on a real board ----------------------------------

// The image a loader that counts and never checks takes from `wire`: 128
// bytes after the header, then one for the trailer, block after block.
std::string taken_image(const std::string& wire, size_t size)
{
    std::string image;
    for (size_t at = kHeader; image.size() < size && at < wire.size(); at += 129)
        image += wire.substr(at, 128);
    image.resize(std::min(image.size(), size));
    return image;
}

struct LenientCase {
    const char* name;
    std::vector<std::string> options; // besides --lenient
    size_t image_size;
    std::function<void(std::string& wire)> spoil;
    std::string late; // sent byte by byte after the rest, each after a pause
    // What comes back for a segment of the intact session, given its answer.
    std::function<std::string(const Segment&)> want;
    int status;
    // What a strict loader would have rejected: how many bytes, the first.
    size_t slips;
    size_t offset;
    const char* label;
    int expected; // -1: no byte was due at all
    int actual;
    const char* summary; // blocks and reset
    const char* verdict;
};

const auto kAnswered = [](const Segment& s) { return s.answer; };

const LenientCase kLenientCases[] = {
    {"well_formed", {}, 300, [](std::string&) {}, "", kAnswered, 0, 0, 0, "", 0, 0,
     "blocks 3/3, reset seen yes", "complete"},
    // Everything after the stray bytes slides by three: two image bytes land
    // on trailers, trailers in the image, its last three bytes in the fill.
    {"stray_in_block", {}, 300, [](std::string& w) { w.insert(kBlock1 + 10, "\x41\x42\x43"); }, "", kAnswered,
     1, 11, kTrailer1, "trailer 1", 0x00, 0xA5,
     "blocks 3/3, reset seen no", "protocol error (lenient: complete as taken)"},
    // Before block 1, with the block answers withheld as asked.
    {"stray_before_blocks", {"--no-block-ack"}, 300, [](std::string& w) { w.insert(kBlock1, 1, '\0'); }, "",
     [](const Segment& s) { return s.what.starts_with("block ") ? std::string() : s.answer; }, 1, 7, kTrailer1,
     "trailer 1", 0x00, 0x37, "blocks 3/3, reset seen no", "protocol error (lenient: complete as taken)"},
    // Nothing slides: the image is whole and the board is reset.
    {"wrong_trailer", {}, 200, [](std::string& w) { w[kTrailer1] = 0x01; }, "", kAnswered, 1, 1, kTrailer1,
     "trailer 1", 0x00, 0x01, "blocks 2/2, reset seen yes", "protocol error (lenient: complete as taken)"},
    // The size field's fixed bytes are not read; a reset byte that is not CA
    // is answered but resets nothing.
    {"wrong_request_and_reset", {}, 300,
     [](std::string& w) {
         w[kHeader - 4] = 0x01;
         w[w.size() - 2] = static_cast<char>(0xCB);
     },
     "", kAnswered, 1, 2, kHeader - 4, "exchange 10", 0x00, 0x01,
     "blocks 3/3, reset seen no", "protocol error (lenient: complete as taken)"},
    // Bytes after the final one, each well within the quiet time after the
    // byte before it, the last well past it after the final byte.
    {"stray_after_final", {}, 1, [](std::string&) {}, "\x42\x43\x44", kAnswered, 1, 3, kTrailer1 + 3, "after end",
     -1, 0x42, "blocks 1/1, reset seen yes", "protocol error (lenient: complete as taken)"},
    // One byte short: the loader still waits for its final byte.
    {"byte_dropped", {"--timeout", "0.5"}, 300, [](std::string& w) { w.erase(kTrailer1 + 1 + 5, 1); }, "",
     kAnswered, 1, 4, kTrailer1 + 129, "trailer 2", 0x00, 0x01,
     "blocks 3/3, reset seen no",
     "protocol error (lenient: incomplete, nothing received for 0.5 s)"},
};

void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }

std::string slip_text(const LenientCase& c)
{
    char text[160];
    if (c.expected >= 0)
        std::snprintf(text, sizeof text, "at byte offset %zu (%s): expected 0x%02X, actual 0x%02X", c.offset,
                      c.label, c.expected, c.actual);
    else
        std::snprintf(text, sizeof text, "at byte offset %zu (after the end of the session): expected no byte, "
                      "actual 0x%02X", c.offset, c.actual);
    return text;
}

class SimLenient : public ::testing::TestWithParam<LenientCase> {};

TEST_P(SimLenient, AnswersByCountAndReportsWhatAStrictLoaderRejects)
{
    const LenientCase& c = GetParam();
    const std::string image = test_image(c.image_size);
    std::string wire = harness::session_wire(image);
    c.spoil(wire);
    const std::string link = new_link();
    std::vector<std::string> options = {"--lenient"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Sim sim(link, options);
    Port port(link);
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.send(wire));
    for (char b : c.late) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(port.send(std::string(1, b)));
    }
    // The loader counts the segments of the intact session, whatever is in them.
    std::string answers;
    for (const Segment& seg : session(image))
        answers += c.want(seg);
    EXPECT_EQ(hex(port.recv(answers.size(), 3.0)), hex(answers));
    EXPECT_EQ(hex(port.recv_all(0.15)), "") << "bytes after the session";

    EXPECT_EQ(sim.finish(5.0), c.status) << sim.err();
    EXPECT_TRUE(sim.wire() == wire + c.late) << sim.wire().size() << " of " << wire.size() << " bytes captured";
    EXPECT_EQ(hex(sim.image()), hex(taken_image(wire, image.size())));
    const std::string err = sim.err();
    const std::string log = sim.log();
    EXPECT_EQ(err.find("protocol error at"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(c.summary) + ", "), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(" s: ") + c.verdict + "\n"), std::string::npos) << err;
    if (c.slips == 0) {
        EXPECT_EQ(err.find("lenient"), std::string::npos) << err;
        EXPECT_EQ(log.find("off the protocol"), std::string::npos) << log;
        return;
    }
    const std::string rejected = "a strict loader would have rejected this session: " + std::to_string(c.slips) +
                                 (c.slips == 1 ? " byte" : " bytes") + " off the protocol, the first " +
                                 slip_text(c) + "\n";
    EXPECT_NE(err.find("isp51-sim: lenient: " + rejected), std::string::npos) << err;
    EXPECT_NE(log.find(" -- " + rejected), std::string::npos) << log;
    // The segment that took the first of them is marked where it came.
    const size_t at = log.find(std::string(" rx ") + c.label + " ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("off the protocol)"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Wire, SimLenient, ::testing::ValuesIn(kLenientCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the port vanishing, timing, stopping ----------------------------------

TEST(SimFaults, HangupAfterBlockClosesThePortAfterItsTrailer)
{
    const std::string image = test_image(300);
    const std::string link = new_link();
    Sim sim(link, {"--hangup-after-block", "1"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    const std::vector<Segment> segs = session(image);
    for (const Segment& seg : segs) {
        ASSERT_TRUE(port.send(seg.sent));
        EXPECT_EQ(hex(port.recv(seg.answer.size())), hex(seg.answer)) << seg.what;
        if (seg.what == "trailer 1")
            break;
    }
    EXPECT_TRUE(port.wait_hangup(3.0)) << "port still there";
    EXPECT_EQ(sim.finish(3.0), 2) << sim.err();
    EXPECT_NE(sim.err().find("hung up after block 1"), std::string::npos) << sim.err();
    EXPECT_TRUE(sim.image() == image.substr(0, 128));
    EXPECT_EQ(sim.wire().size(), kTrailer1 + 1);
    EXPECT_FALSE(exists(link));
}

TEST(SimFaults, HangupAfterBytesClosesBeforeAnswering)
{
    const std::string link = new_link();
    // Byte 7 completes exchange 0, whose answer must not come.
    Sim sim(link, {"--hangup-after-bytes", "7"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    port.send(harness::session_wire("").substr(0, 9));
    EXPECT_TRUE(port.wait_hangup(3.0));
    EXPECT_EQ(hex(port.recv(1, 0.1)), "");
    EXPECT_EQ(sim.finish(3.0), 2) << sim.err();
    EXPECT_EQ(hex(sim.wire()), hex(harness::session_wire("").substr(0, 7)));
}

TEST(SimFaults, JunkWaitsInThePortUntilRead)
{
    const std::string link = new_link();
    Sim sim(link, {"--junk", "100"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    const std::string junk = port.recv(200, 1.0);
    ASSERT_EQ(junk.size(), 100u);
    for (unsigned char c : junk)
        EXPECT_EQ(c & 0xF0, 0xE0); // never mistakable for an answer
    port.send(harness::session_wire("").substr(0, 7));
    EXPECT_EQ(hex(port.recv(1)), "55 ");
    EXPECT_EQ(sim.finish(0.1), 2);
}

TEST(SimFaults, TimeoutEndsAnAbandonedSession)
{
    const std::string link = new_link();
    Sim sim(link, {"--timeout", "0.5"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    port.send(harness::session_wire("").substr(0, 7));
    EXPECT_EQ(hex(port.recv(1)), "55 ");
    const double start = harness::now_seconds();
    EXPECT_EQ(sim.finish(5.0), 2) << sim.err();
    const double took = harness::now_seconds() - start;
    EXPECT_GT(took, 0.3);
    EXPECT_LT(took, 4.0);
    EXPECT_NE(sim.err().find("incomplete (nothing received"), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("image size not announced"), std::string::npos) << sim.err();
    EXPECT_EQ(sim.wire().size(), 7u);
    EXPECT_FALSE(exists(link));
}

TEST(SimFaults, SigtermMidSessionKeepsWhatArrived)
{
    const std::string image = test_image(300);
    const std::string link = new_link();
    Sim sim(link, {});
    Port port(link);
    ASSERT_TRUE(port.ok());
    for (const Segment& seg : session(image)) {
        ASSERT_TRUE(port.send(seg.sent));
        port.recv(seg.answer.size());
        if (seg.what == "block 2")
            break;
    }
    EXPECT_EQ(sim.finish(0.2), 2);
    EXPECT_TRUE(sim.image() == image.substr(0, 256));
    EXPECT_NE(sim.err().find("blocks 1/3, reset seen no"), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("SIGTERM"), std::string::npos) << sim.err();
    EXPECT_NE(sim.log().find(" rx block 2 "), std::string::npos) << sim.log();
    EXPECT_FALSE(exists(link));
}

// Time from the end of a request to the first byte of its answer.
double answer_time(Port& port, const std::string& request, size_t answer_len)
{
    const double start = harness::now_seconds();
    port.send(request);
    EXPECT_EQ(port.recv(answer_len, 5.0).size(), answer_len);
    return harness::now_seconds() - start;
}

TEST(SimTiming, AckDelayHoldsBackEveryAnswer)
{
    const std::string link = new_link();
    Sim sim(link, {"--ack-delay", "200"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    port.send(bytes({0xF6, 0x01, 0xF7}));
    const double t = answer_time(port, bytes({0x55, 0x55, 0x55, 0x55}), 1);
    EXPECT_GT(t, 0.18);
    EXPECT_LT(t, 1.5);
    sim.finish(0.1);
}

TEST(SimTiming, BlockAckLateHoldsBackThatBlocksAnswerOnly)
{
    const std::string link = new_link();
    Sim sim(link, {"--block-ack-late", "2:1000"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    const std::vector<Segment> segs = session(test_image(300));
    for (const Segment& seg : segs) {
        if (seg.what == "reset")
            break;
        const double t = answer_time(port, seg.sent, seg.answer.size());
        const bool late = seg.what == "block 2";
        EXPECT_GT(t, late ? 0.98 : 0.0) << seg.what;
        EXPECT_LT(t, late ? 3.0 : 0.9) << seg.what;
    }
    sim.finish(0.1);
}

TEST(SimTiming, BaudPacesBothDirections)
{
    const std::string image = test_image(128);
    const std::string link = new_link();
    Sim sim(link, {"--baud", "9600"});
    Port port(link);
    ASSERT_TRUE(port.ok());
    const std::vector<Segment> segs = session(image);
    for (const Segment& seg : segs) {
        if (seg.answer.empty()) {
            port.send(seg.sent);
            continue;
        }
        const double t = answer_time(port, seg.sent, seg.answer.size());
        // A byte is 1.04 ms: the request in, then the answer out.
        const double line = (seg.sent.size() + seg.answer.size()) * 10.0 / 9600;
        EXPECT_GT(t, line * 0.8) << seg.what;
        EXPECT_LT(t, line + 1.0) << seg.what;
    }
    EXPECT_EQ(sim.finish(), 0) << sim.err();
    EXPECT_TRUE(sim.image() == image);
}

// ---- a command run once the loader is ready ---------------------------------

// The command is a shell script given the wire bytes to send ($1) and the link
// ($2). It fails with status 9 if the link is not up when it starts, and with
// 8 if it inherited an ignored SIGPIPE (the programmer's own handling of a
// console that goes away depends on the default).
const std::string kCommandPrologue =
    "[ -L \"$2\" ] || exit 9\n"
    "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
    "[ $((0x$ign & 0x1000)) -eq 0 ] || exit 8\n";

struct CommandCase {
    const char* name;
    std::vector<std::string> options; // besides the command
    size_t wire_bytes;                // of the intact 300-byte session, sent first; kWhole for all
    std::string tail;                 // the bytes the script sends after them
    std::string script;               // after the prologue
    double grace;                     // how long the simulator may take to end by itself
    int status;
    std::vector<std::string> err;     // lines in the simulator's stderr, in this order
    std::string out = "";             // the simulator's stdout, exact
    double min_seconds = 0;
};

const size_t kWhole = SIZE_MAX;

const CommandCase kCommandCases[] = {
    // No --timeout anywhere: the session ends because the command did.
    {"whole_session", {}, kWhole, "", "cat \"$1\" > \"$2\"; echo to-stdout; echo to-stderr >&2", 5.0, 0,
     {"isp51-sim: loader ready on ", "to-stderr\n", "isp51-sim: the command exited with status 0\n",
      "blocks 3/3, reset seen yes, ", " s: complete\n"},
     "to-stdout\n"},
    // A failing command's status is what counts, whatever the session was.
    {"command_fails", {}, kWhole, "", "cat \"$1\" > \"$2\"; exit 5", 5.0, 5,
     {"isp51-sim: the command exited with status 5\n", " s: complete\n"}},
    // A command that claims success over half a session does not get 0.
    {"command_stops_halfway", {}, kHeader + 128, "", "cat \"$1\" > \"$2\"", 5.0, 2,
     {"isp51-sim: the command exited with status 0\n", "reset seen no, ",
      " s: incomplete (the command ended)\n"}},
    {"protocol_error", {}, kWhole, "\x42", "cat \"$1\" > \"$2\"; printf '\\102' > \"$2\"", 5.0, 1,
     {"isp51-sim: protocol error at byte offset ", "isp51-sim: the command exited with status 0\n",
      " s: protocol error\n"}},
    {"command_killed", {}, kHeader, "", "cat \"$1\" > \"$2\"; kill -TERM $$; sleep 5", 5.0, 143,
     {"isp51-sim: the command was killed by SIGTERM (status 143)\n", " s: incomplete (the command ended)\n"}},
    // The loader hangs up early; the simulator still waits for the command.
    {"session_ends_first", {"--hangup-after-bytes", "7"}, 7, "", "cat \"$1\" > \"$2\"; sleep 1", 5.0, 2,
     {"isp51-sim: the command exited with status 0\n", " s: incomplete (hung up after byte 7)\n"}, "", 0.9},
    // A stop signal for the simulator reaches the command too.
    {"stop_signal_passed_on", {}, 0, "", "exec sleep 30", 0.3, 143,
     {"isp51-sim: the command was killed by SIGTERM (status 143)\n", " s: incomplete (stopped by SIGTERM)\n"}},
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SimCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SimCommand, RunsTheCommandOnceReadyAndEndsWithIt)
{
    const CommandCase& c = GetParam();
    const std::string image = test_image(300);
    const std::string full = harness::session_wire(image);
    const std::string wire = full.substr(0, std::min(c.wire_bytes, full.size()));
    const std::string wire_file = harness::temp_dir() + "/wire";
    harness::write_file(wire_file, wire);
    const std::string link = new_link();
    std::vector<std::string> options = c.options;
    for (const std::string& a : {std::string("--"), std::string("/bin/sh"), std::string("-c"),
                                 kCommandPrologue + c.script, std::string("sh"), wire_file, link})
        options.push_back(a);

    const double start = harness::now_seconds();
    Sim sim(link, options);
    const int status = sim.finish(c.grace);
    const double took = harness::now_seconds() - start;
    EXPECT_EQ(status, c.status) << sim.err();
    EXPECT_LT(took, c.grace + 3.0) << "did not end by itself";
    EXPECT_GE(took, c.min_seconds) << "did not wait for the command";
    EXPECT_EQ(hex(sim.wire()), hex(wire + c.tail));
    const std::string err = sim.err();
    size_t at = 0;
    for (const std::string& line : c.err) {
        const size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in:\n" << err;
        at = found + line.size();
    }
    EXPECT_EQ(sim.out(), c.out);
    if (c.wire_bytes == kWhole) {
        EXPECT_TRUE(sim.image() == image);
    }
    EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(Commands, SimCommand, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimCommandLine, ACommandThatCannotRunIsASystemError)
{
    const std::string link = new_link();
    const harness::RunResult r =
        harness::run({harness::sim_path(), "--link", link, "--", "/nonexistent/programmer", "x"}, 10);
    EXPECT_EQ(r.status, 71) << r.err;
    EXPECT_NE(r.err.find("isp51-sim: cannot run /nonexistent/programmer: No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(link));
}

// ---- the link and the command line -----------------------------------------

TEST(SimLink, ReplacesAStaleLinkAndRemovesItAtExit)
{
    const std::string link = new_link();
    ASSERT_EQ(symlink("/nonexistent/tty", link.c_str()), 0);
    const harness::RunResult r = harness::run({harness::sim_path(), "--link", link, "--timeout", "0.2"}, 10);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(exists(link));
}

TEST(SimLink, RefusesToReplaceAnythingButALink)
{
    const std::string dir = harness::temp_dir();
    const std::string file = dir + "/file";
    harness::write_file(file, "keep");
    const std::string sub = dir + "/dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const std::string& path : {file, sub, std::string("/dev/null")}) {
        const harness::RunResult r = harness::run({harness::sim_path(), "--link", path, "--timeout", "0.2"}, 10);
        EXPECT_EQ(r.status, 64) << path << ": " << r.err;
        EXPECT_NE(r.err.find("not a symbolic link"), std::string::npos) << r.err;
    }
    EXPECT_EQ(harness::read_file(file), "keep");
    struct stat st{};
    EXPECT_TRUE(stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
}

TEST(SimCommandLine, UsageErrorsAndHelp)
{
    const std::string sim = harness::sim_path();
    const std::string link = new_link();
    const harness::RunResult help = harness::run({sim, "--help"}, 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: isp51-sim --link PATH"), std::string::npos) << help.out;
    const std::vector<std::vector<std::string>> bad = {
        {sim},
        {sim, "--link", link, "--bogus"},
        {sim, "--link", link, "stray"},
        {sim, "--link", link, "--baud", "fast"},
        {sim, "--link", link, "--timeout", "0"},
        {sim, "--link", link, "--junk", "-1"},
        {sim, "--link", link, "--ack-delay"},
        {sim, "--link", link, "--answers-behind", "two"},
        {sim, "--link", link, "--hangup-after-bytes", "0"},
        {sim, "--link", link, "--stray-after-block", "3"},
        {sim, "--link", link, "--stray-after-block", "3:123"},
        {sim, "--link", link, "--no-request-ack", "0"},
        {sim, "--link", link, "--no-request-ack", "13"},
        {sim, "--link", link, "--no-request-ack", "9-7"},
        {sim, "--link", link, "--no-request-ack", "7,"},
        {sim, "--link", link, "--block-ack-late", "0:100"},
        {sim, "--link", link, "--block-ack-late", "2:soon"},
        {sim, "--link", link, "--block-ack-behind", "2"},
        {sim, "--link", link, "--out", "/nonexistent/dir/image"},
        {sim, "--link", link, "--"},
        {sim, "--link", link, "build/isp51-e2e", "image.bin"}, // the "--" forgotten
    };
    for (const auto& argv : bad) {
        const harness::RunResult r = harness::run(argv, 10);
        EXPECT_EQ(r.status, 64) << argv.back() << ": " << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(link));
    }
}

} // namespace
