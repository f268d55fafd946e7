// One whole programming run per input, against a peer that plays back a fixed
// stream of answers and then hangs up.
//
// Input layout:
//   bytes 0-1   image size, little endian, taken modulo MAX_IMAGE + 1
//   next size   the image (an input that ends early leaves the rest of the
//               image to a fixed pattern and the stream empty)
//   the rest    the peer's answer stream
//
// The stream is queued on a socket whose far end is then shut for writing,
// so every wait of the tool ends at once: each byte it awaits is either the
// next byte of the stream or, once the stream is used up, nothing at all.
// What the tool hears, and therefore everything it must write, print and
// return, follows from the input alone. A small model of the exchange, kept
// apart from the tool's own tables, works that out, and the run is compared
// with it byte for byte. Any difference, sanitizer report or descriptor left
// behind is a finding.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "image_model.h"
#include "isp.h"
#include "serial.h"

namespace {

using Wire = std::vector<uint8_t>;

// Small enough for thousands of runs a second, large enough for a dozen
// blocks, a partial last block and every size field pattern below 0x600.
constexpr size_t MAX_IMAGE = 1500;
// The stream must fit the socket's buffer in one go; nothing longer is ever
// heard anyway (a full run hears well under a hundred bytes).
constexpr size_t MAX_STREAM = 16384;
// Every wait of a run ends at once, so a run that takes this long spent at
// least most of a real one-second attempt, a sleep or a write stall.
constexpr int64_t SLOW_RUN_MS = 900;

// ---------------------------------------------------------------------------
// The model: what the loader's line carries for an image and an answer stream.

const Wire PREAMBLE{0xF6, 0x01, 0xF7};
const Wire VERSION{'2', '0', '0', '3', '0', '9', '1', '9'};
constexpr int VERSION_STEP = 5;
constexpr int SIZE_STEP = 10;

struct DialogueStep {
    Wire request;  // empty: the size field
    int answers;
};

const DialogueStep DIALOGUE[12] = {
    {{0x55, 0x55, 0x55, 0x55}, 1}, {{0x00, 0xB2}, 1}, {{0x00}, 1}, {{0x03}, 1},
    {{0x5E}, 1},                   {{0x00}, 8},       {{0x00, 0xC0}, 1}, {{0x00, 0x00}, 1},
    {{0x00}, 1},                   {{0xC2}, 1},       {{}, 3},           {{0x00}, 1},
};

Wire size_field(size_t size)
{
    return {0x00, 0x00, static_cast<uint8_t>((size - 1) & 0xFF),
            static_cast<uint8_t>((size >> 8) & 0xFF)};
}

void append(Wire& to, const Wire& what)
{
    to.insert(to.end(), what.begin(), what.end());
}

Wire block(const Wire& image, size_t index)
{
    Wire b(128, 0xFF);
    const size_t from = index * 128;
    const size_t n = std::min<size_t>(128, image.size() - from);
    std::copy_n(image.begin() + static_cast<long>(from), n, b.begin());
    return b;
}

size_t block_count(const Wire& image)
{
    return (image.size() + 127) / 128;
}

// Everything a run that programs the image writes, in order.
Wire full_session(const Wire& image)
{
    Wire w = PREAMBLE;
    for (int i = 0; i < 12; ++i)
        append(w, i == SIZE_STEP ? size_field(image.size()) : DIALOGUE[i].request);
    for (size_t b = 0; b < block_count(image); ++b) {
        append(w, block(image, b));
        w.push_back(0x00);
    }
    w.push_back(0xCA);
    w.push_back(0x00);
    return w;
}

// The peer: each awaited byte is the next one of the stream, or nothing.
struct Peer {
    std::span<const uint8_t> stream;
    size_t at = 0;

    int next() { return at < stream.size() ? stream[at++] : -1; }

    Wire take(int n)
    {
        Wire got;
        while (static_cast<int>(got.size()) < n) {
            const int b = next();
            if (b < 0)
                break;
            got.push_back(static_cast<uint8_t>(b));
        }
        return got;
    }
};

// Object, archive and text files and damaged records given for an image
// are refused before anything is sent, with the lines that image_model
// states; a file of records that reads whole is sent as the image that
// image_model makes of it, after one more line on stderr.
using image_model::Kind;
using image_model::Verdict;

enum class End { NotFlat, Refused, Lost, Programmed };

const char* end_name(End e)
{
    switch (e) {
    case End::NotFlat:
        return "an object, archive, text or damaged records file refused at step 1";
    case End::Refused:
        return "refused at the version check";
    case End::Lost:
        return "loader lost in the transfer";
    case End::Programmed:
        return "programmed";
    }
    return "?";
}

struct Expected {
    Wire wire;
    int status = 1;
    End end = End::Refused;
    Wire version;          // the version answer heard
    std::string progress;  // the percentages printed, in order
    std::string lost_line; // of a loader lost, the line that says where
    Verdict recognised;
    Wire sent;             // the image the blocks come from
};

// The exchange for the image that is sent.
Expected exchange(const Wire& image, std::span<const uint8_t> stream)
{
    Expected e;
    Peer peer{stream};
    e.wire = PREAMBLE;
    // The waits from the version on, for the lost loader. An answer shows
    // that the loader answers its kind of wait only when the wait before it
    // had one too (else it may be that wait's late answer). A run of waits
    // without an answer: where it began (its first wait, but for leading
    // ones of a kind the loader left silent before and then answered on
    // after, and never showed it answers), how many of them are waits of
    // step (3), how many seconds those from where it began last (1 after a
    // block, 2 after a trailer, 1 after the last block; a request of step
    // (2) none), and whether one is of a kind it answers. This peer goes
    // quiet only for good, so no kind is ever left silent and then
    // answered; the model keeps the rule whole all the same.
    enum { REQUEST, BLOCK, TRAILER, END };
    const int seconds_of[4] = {0, 1, 2, 1};
    bool answers[4] = {};
    bool leaves[4] = {};
    bool in_quiet[4] = {};
    int quiet = 0;         // waits in the run
    int quiet_blocks = 0;  // those of step (3)
    int quiet_seconds = 0; // of step (3)'s, from where it began
    bool quiet_change = false;
    bool quiet_named = false;
    std::string quiet_from;
    const std::string blocks_total = std::to_string(block_count(image));
    auto wait = [&](int kind, bool answered, const std::string& where) {
        if (answered) {
            for (int k = 0; k < 4; ++k) {
                leaves[k] = leaves[k] || in_quiet[k];
                in_quiet[k] = false;
            }
            answers[kind] = answers[kind] || quiet == 0;
            quiet = quiet_blocks = quiet_seconds = 0;
            quiet_change = quiet_named = false;
            return;
        }
        const bool left = leaves[kind] && !answers[kind];
        if (quiet++ == 0 || (!quiet_named && !left)) {
            quiet_from = where;
            quiet_seconds = 0;
        }
        quiet_named = quiet_named || !left;
        in_quiet[kind] = true;
        quiet_blocks += kind != REQUEST;
        quiet_seconds += seconds_of[kind];
        quiet_change = quiet_change || answers[kind];
    };
    auto lost = [&]() {
        e.end = End::Lost;
        e.lost_line = "isp51: the loader stopped answering at " + quiet_from + "\n";
        return e;
    };
    for (int i = 0; i < 12; ++i) {
        append(e.wire, i == SIZE_STEP ? size_field(image.size()) : DIALOGUE[i].request);
        const Wire answer = peer.take(DIALOGUE[i].answers);
        if (i == VERSION_STEP) {
            e.version = answer;
            if (answer != VERSION)
                return e;
        }
        wait(REQUEST, !answer.empty(), "request " + std::to_string(i + 1) + " of 12 in step (2), after its version");
    }

    // Four waits of step (3) in a row without an answer at the end of a
    // block (two whole blocks' waits, and more): the loader is taken for
    // gone.
    size_t count = 0;
    for (size_t b = 0; b < block_count(image); ++b) {
        const std::string where = "block " + std::to_string(b + 1) + " of " + blocks_total;
        append(e.wire, block(image, b));
        wait(BLOCK, peer.next() >= 0, where);
        e.wire.push_back(0x00);
        wait(TRAILER, peer.next() >= 0, where);
        if (quiet_blocks >= 4)
            return lost();
        count += std::min<size_t>(128, image.size() - b * 128);
        const size_t percent = count * 100 / image.size();
        if (percent < 100) {
            char field[16];
            std::snprintf(field, sizeof field, "\b\b\b\b\b[%02zu%%]", percent);
            e.progress += field;
        }
    }
    // Silence in the final wait too, back to a wait of a kind it answers,
    // or through a whole block: one more wait of a trailer's 2 s, unless
    // the silence from where it began has lasted two whole blocks' waits
    // (6 s) already. Nothing in it either: gone. Here a silent final wait
    // means the stream is used up, so that wait hears nothing; the model
    // keeps the rule whole all the same.
    wait(END, peer.next() >= 0, "block " + blocks_total + " of " + blocks_total);
    if ((quiet_blocks >= 3 || quiet_change) && (quiet_seconds >= 2 * (1 + 2) || peer.next() < 0))
        return lost();
    e.wire.push_back(0xCA);
    peer.next();
    e.wire.push_back(0x00);
    e.status = 0;
    e.end = End::Programmed;
    return e;
}

// The whole run: what the file is, then the exchange for the image it
// gives: the file itself, or the image read from its records.
Expected model(const Wire& file, std::span<const uint8_t> stream)
{
    Verdict v = image_model::recognise(file);
    if (v.kind != Kind::Flat && v.kind != Kind::Records) {
        Expected e;
        e.end = End::NotFlat;
        e.recognised = std::move(v);
        return e;
    }
    Wire sent = v.kind == Kind::Records ? v.image : file;
    Expected e = exchange(sent, stream);
    e.recognised = std::move(v);
    e.sent = std::move(sent);
    return e;
}

// ---------------------------------------------------------------------------
// The run.

int diag = 2;  // the fuzzer's stderr, kept before any stream is redirected
bool trace = false;  // ISP51_FUZZ_TRACE set: one line per run on diag
int image_fd = -1;
char image_path[64];

struct Input {
    Wire image;
    std::span<const uint8_t> stream;
};

Input split(const uint8_t* data, size_t n)
{
    Input in;
    size_t size = 0;
    if (n >= 2)
        size = (data[0] | static_cast<size_t>(data[1]) << 8) % (MAX_IMAGE + 1);
    const size_t head = std::min<size_t>(n, 2);
    const size_t have = std::min(size, n - head);
    in.image.assign(data + head, data + head + have);
    for (size_t i = have; i < size; ++i)
        in.image.push_back(static_cast<uint8_t>(i * 7 + 1));
    in.stream = std::span(data + head + have, n - head - have);
    if (in.stream.size() > MAX_STREAM)
        in.stream = in.stream.first(MAX_STREAM);
    return in;
}

std::string hex(std::span<const uint8_t> b, size_t from, size_t n)
{
    std::string s;
    char x[4];
    for (size_t i = from; i < b.size() && i < from + n; ++i) {
        std::snprintf(x, sizeof x, "%02X ", b[i]);
        s += x;
    }
    return s;
}

std::string printable(const std::string& s)
{
    std::string r;
    char x[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            r += static_cast<char>(c);
        } else {
            std::snprintf(x, sizeof x, "\\x%02X", c);
            r += x;
        }
    }
    return r;
}

struct Observed {
    Wire wire;
    int status;
    int64_t took_ms;
    std::string out, err;
};

[[noreturn]] void finding(const Input& in, const Expected& e, const Observed& o, const char* fmt,
                          ...)
{
    dprintf(diag, "\n==isp51-fuzz== FINDING: ");
    va_list ap;
    va_start(ap, fmt);
    vdprintf(diag, fmt, ap);
    va_end(ap);
    dprintf(diag, "\n  image %zu bytes, stream %zu bytes: %s\n", in.image.size(), in.stream.size(),
            hex(in.stream, 0, 64).c_str());
    dprintf(diag, "  model: %s, status %d, %zu bytes on the wire, version heard [%s]\n",
            end_name(e.end), e.status, e.wire.size(), hex(e.version, 0, 8).c_str());
    dprintf(diag, "  tool:  status %d, %zu bytes on the wire\n", o.status, o.wire.size());
    size_t d = 0;
    while (d < e.wire.size() && d < o.wire.size() && e.wire[d] == o.wire[d])
        ++d;
    if (d < e.wire.size() || d < o.wire.size())
        dprintf(diag, "  wire differs at byte %zu: model [%s] tool [%s]\n", d,
                hex(e.wire, d, 8).c_str(), hex(o.wire, d, 8).c_str());
    dprintf(diag, "  stdout: \"%s\"\n  stderr: \"%s\"\n", printable(o.out).c_str(),
            printable(o.err).c_str());
    __builtin_trap();
}

std::set<int> open_fds()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        __builtin_trap();
    while (const dirent* ent = readdir(d)) {
        if (ent->d_name[0] == '.')
            continue;
        const int fd = std::atoi(ent->d_name);
        if (fd != dirfd(d))
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void write_image(const Wire& image)
{
    if (ftruncate(image_fd, 0) < 0 ||
        pwrite(image_fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
        __builtin_trap();
}

// Queues the stream for the tool; returns how much of it fitted.
size_t queue_stream(int peer, std::span<const uint8_t> stream)
{
    size_t done = 0;
    while (done < stream.size()) {
        const ssize_t n = write(peer, stream.data() + done, stream.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

Wire drain(int peer)
{
    Wire got;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = read(peer, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return got;
}

// Runs the tool with its standard streams caught in memory: descriptors 1
// and 2, which the tool writes to, on files that live only there.
std::string caught(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

int run_tool(std::string& out, std::string& err)
{
    const int out_mem = memfd_create("stdout", 0);
    const int err_mem = memfd_create("stderr", 0);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    if (out_mem < 0 || err_mem < 0 || saved_out < 0 || saved_err < 0)
        __builtin_trap();
    dup2(out_mem, STDOUT_FILENO);
    dup2(err_mem, STDERR_FILENO);
    const int status = isp_program(image_path);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    out = caught(out_mem);
    err = caught(err_mem);
    for (int fd : {out_mem, err_mem, saved_out, saved_err})
        close(fd);
    return status;
}

int64_t real_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

size_t lines(const std::string& s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

void check(const Input& in, Expected& e, const Observed& observed)
{
    // A file of records read whole says so first on stderr; the rest is
    // checked as for a flat binary of the image read.
    const std::string read_line = image_model::read_line(e.recognised, image_path);
    if (!observed.err.starts_with(read_line))
        finding(in, e, observed, "stderr does not start with \"%s\"", printable(read_line).c_str());
    Observed o = observed;
    o.err.erase(0, read_line.size());

    // Properties that hold whatever the model says.
    const Wire session = full_session(e.sent);
    if (o.wire.size() > session.size() ||
        !std::equal(o.wire.begin(), o.wire.end(), session.begin()))
        finding(in, e, o, "the tool wrote bytes that are not a prefix of the session");
    if (o.status != 0 && o.status != 1)
        finding(in, e, o, "exit status %d", o.status);
    if (o.status == 0 && e.version != VERSION)
        finding(in, e, o, "status 0 without the version answer");
    if (o.status == 0 && o.wire != session)
        finding(in, e, o, "status 0 with %zu of the session's %zu bytes written", o.wire.size(),
                session.size());

    if (o.took_ms >= SLOW_RUN_MS)
        finding(in, e, o, "the run took %lld ms of real time", static_cast<long long>(o.took_ms));

    // The exact run.
    if (o.wire != e.wire)
        finding(in, e, o, "the wire differs from the model");
    if (o.status != e.status)
        finding(in, e, o, "status %d where the model gives %d", o.status, e.status);

    char head[128];
    if (e.end == End::NotFlat) {
        std::snprintf(head, sizeof head, "(1) Load F/W [%s] \t\t\t[ NG ]\n", image_path);
        if (o.out != head)
            finding(in, e, o, "stdout differs from \"%s\"", printable(head).c_str());
        const std::string err = image_model::refusal(e.recognised, image_path);
        if (o.err != err)
            finding(in, e, o, "stderr differs from \"%s\"", printable(err).c_str());
        return;
    }
    std::snprintf(head, sizeof head, "(1) Load F/W [%s], size [%05zu] Bytes \t[ OK ]\n", image_path,
                  e.sent.size());
    std::string out = head;
    out += "(2) Checking 8051 loader \t\t\t";
    out += e.end == End::Refused ? "[Failed]\n" : "[ OK ]\n";
    if (o.out != out)
        finding(in, e, o, "stdout differs from \"%s\"", printable(out).c_str());

    if (e.end == End::Refused) {
        // One line saying what came back and what was expected, then the
        // advice; between them the echo line when that was the tool's own
        // last bytes, as a line that echoes hands them back, or a line that
        // finds the version shifted behind late answers or stray bytes.
        const bool echoed = e.version.size() == 8 && std::equal(e.version.begin(), e.version.end(), e.wire.end() - 8);
        const std::string echo_line = "isp51: those are the bytes isp51 just sent: the line echoes them "
                                      "(a loopback, or the 8051 is not in its loader)\n";
        const size_t named = o.err.find("\"20030919\"\n");
        const size_t next = named == o.err.npos ? o.err.npos : named + 11;
        const std::string between = next == o.err.npos ? "" : o.err.substr(next, o.err.find('\n', next) + 1 - next);
        const bool shifted = between.starts_with("isp51: those are answers to earlier requests: ") ||
                             between.starts_with("isp51: that is the version behind ");
        if ((lines(o.err) != 2u && !(lines(o.err) == 3u && (echoed || shifted))) || o.err.back() != '\n' ||
            named == o.err.npos)
            finding(in, e, o, "not one line on stderr naming the expected version%s, then the advice",
                    echoed ? ", the echo line" : "");
        if (echoed && o.err.find(echo_line) == o.err.npos)
            finding(in, e, o, "the version answer echoes the tool's bytes, and stderr does not say so");
        return;
    }
    const std::string field = "(3) Programming ...\t\t\t\t[ % ]" + e.progress;
    if (e.end == End::Programmed) {
        const std::string err = field + " \b\b\b\b\b\b[ OK ]\n(4) Done.\n";
        if (o.err != err)
            finding(in, e, o, "stderr differs from \"%s\"", printable(err).c_str());
        return;
    }
    // The loader lost: where it went quiet, and the advice.
    const std::string closed = field + " \b\b\b\b\b\b[ NG ]\n" + e.lost_line;
    if (o.err.compare(0, closed.size(), closed) != 0 || lines(o.err) != lines(closed) + 1 || o.err.back() != '\n')
        finding(in, e, o, "stderr is not \"%s\" and the advice", printable(closed).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Findings must reach the console even when the fuzzer is told to close
    // the target's stderr.
    const int d = dup(2);
    if (d >= 0)
        diag = d;
    trace = std::getenv("ISP51_FUZZ_TRACE") != nullptr;
    image_fd = memfd_create("isp51-image", 0);
    if (image_fd < 0)
        __builtin_trap();
    std::snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in = split(data, size);
    write_image(in.image);
    const std::set<int> before = open_fds();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        __builtin_trap();
    const int tool = pair[0], peer = pair[1];
    struct stat tool_st;
    if (fstat(tool, &tool_st) < 0 || fcntl(tool, F_SETFL, O_NONBLOCK) < 0 ||
        fcntl(peer, F_SETFL, O_NONBLOCK) < 0)
        __builtin_trap();
    in.stream = in.stream.first(queue_stream(peer, in.stream));
    if (shutdown(peer, SHUT_WR) < 0 || fcntl(peer, F_SETFL, 0) < 0)
        __builtin_trap();

    Expected e = model(in.image, in.stream);
    Observed o;
    // What the tool writes is read as it comes: an image read from records
    // may be up to 64 KiB, a session more than the socket holds.
    std::thread wire([&o, peer] { o.wire = drain(peer); });
    sfd = tool;
    const int64_t start = real_ms();
    o.status = run_tool(o.out, o.err);
    o.took_ms = real_ms() - start;
    sfd = -1;

    // The tool never owned the port: it must still be the same socket.
    struct stat after_st;
    const bool same_port = fstat(tool, &after_st) == 0 && after_st.st_ino == tool_st.st_ino;
    // The end of the wire, even if the tool kept a copy of the descriptor.
    shutdown(tool, SHUT_WR);
    close(tool);
    wire.join();
    close(peer);
    if (!same_port)
        finding(in, e, o, "the port's descriptor was closed or replaced");

    if (trace)
        dprintf(diag,
                "isp51-fuzz: image %zu bytes, stream %zu bytes: %s, status %d, "
                "%zu of %zu bytes written\n",
                in.image.size(), in.stream.size(), end_name(e.end), o.status, o.wire.size(),
                full_session(e.sent).size());
    if (trace && e.end == End::NotFlat)
        dprintf(diag, "  stderr: \"%s\"\n", printable(o.err).c_str());
    check(in, e, o);

    // Descriptors: nothing of ours closed, nothing new left open, except the
    // image on a run refused before the transfer (process exit releases it
    // there; the transfer owns and closes it).
    const std::set<int> after = open_fds();
    for (int fd : before)
        if (!after.count(fd))
            finding(in, e, o, "descriptor %d was closed by the tool", fd);
    for (int fd : after) {
        if (before.count(fd))
            continue;
        if ((e.end != End::Refused && e.end != End::NotFlat) || !same_file(fd, image_fd))
            finding(in, e, o, "descriptor %d left open", fd);
        close(fd);
    }
    return 0;
}
