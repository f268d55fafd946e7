// isp51-sim: plays the 8051 boot loader at the far end of a pseudo-terminal,
// so that the programmer can be run and tested on a PC with no board.

#include "boot.h"
#include "loader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitProtocol = 1;
constexpr int kExitIncomplete = 2;
constexpr int kExitBoot = 3;
constexpr int kExitUsage = 64;
constexpr int kExitSystem = 71;

// Quiet time after the final byte (or after a protocol error) in which any
// further byte from the programmer still counts against the session.
constexpr double kGraceSeconds = 0.3;
// Closing the master hangs up the slave and flushes its input queue: the
// answer written just before must have time to reach the reader first.
constexpr double kHangupSettleSeconds = 0.1;
constexpr int kBootIdleMs = 1000;
constexpr int kBootMaxMs = 10000;
constexpr unsigned long kJunkMax = 4000;

const char kUsage[] =
    "Usage: isp51-sim --link PATH [options]\n"
    "Plays the 8051 boot loader on a pseudo-terminal whose slave is linked at PATH.\n"
    "\n"
    "  --link PATH              symbolic link to the port (replaces a stale link,\n"
    "                           never a file, directory or device); removed at exit\n"
    "  --out FILE               write the received image, cut to the announced size\n"
    "  --log FILE               wire log: seconds, rx (from the programmer) or tx\n"
    "                           (to it), what, bytes in hex; one line per exchange\n"
    "  --capture FILE           every byte received from the programmer, raw\n"
    "  --version STR            answer this version string (default 20030919)\n"
    "  --silent                 answer nothing\n"
    "  --echo                   echo every received byte instead of answering\n"
    "  --ack-delay MS           send every answer MS milliseconds late\n"
    "  --block-ack-delay MS     send the answers of the transfer MS milliseconds late\n"
    "  --wrong-answers          answer every handshake request but the version with\n"
    "                           the complement of the expected bytes\n"
    "  --no-block-ack           no answer after a block (trailers still answered)\n"
    "  --silent-after-block N   answer blocks 1..N, then nothing more\n"
    "  --hangup-after-block N   close the port after answering block N's trailer\n"
    "  --silent-after-bytes N   answer nothing once N bytes were received\n"
    "  --hangup-after-bytes N   close the port on the N-th received byte\n"
    "  --junk N                 queue N stray bytes (E0..EF) in the port at start\n"
    "  --baud RATE              pace both directions at 10 bit times per byte\n"
    "  --timeout S              give up after S seconds without a received byte\n"
    "  --boot                   after a complete session run the image in s51 and\n"
    "                           copy its UART output to standard output\n"
    "  --help                   this text\n"
    "\n"
    "Answers: 06 after each block, 17 after each trailer, 04 after the last one.\n"
    "Exit status: 0 complete session, 1 protocol error, 2 incomplete session,\n"
    "3 boot failed, 64 usage error, 71 system error.\n";

struct Options {
    std::string link, out, log, capture;
    std::string version = sim::kDefaultVersion;
    bool silent = false, echo = false, no_block_ack = false, boot = false, wrong_answers = false;
    double ack_delay = 0;   // seconds
    double block_ack_delay = 0; // seconds, on top of ack_delay, for the transfer's answers
    double byte_time = 0;   // seconds per byte on the line, 0 when not paced
    double timeout = 0;     // seconds, 0 for none
    unsigned long junk = 0;
    std::optional<unsigned long> silent_after_block, hangup_after_block;
    std::optional<unsigned long long> silent_after_bytes, hangup_after_bytes;
};

// ---- process-wide state that the exit path must reach -----------------------

volatile sig_atomic_t g_signal = 0;
int g_signal_pipe[2] = {-1, -1};
std::string g_link;       // set once our link exists
std::string g_slave_name; // what the link points to

void on_signal(int sig)
{
    const int saved = errno;
    g_signal = sig;
    const char c = 0;
    if (write(g_signal_pipe[1], &c, 1) < 0) {
        // The pipe is full: a wake-up is pending already.
    }
    errno = saved;
}

void remove_link()
{
    if (g_link.empty())
        return;
    char target[PATH_MAX];
    const ssize_t n = readlink(g_link.c_str(), target, sizeof target - 1);
    // Leave a link alone that someone else has put there meanwhile.
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == g_slave_name)
        unlink(g_link.c_str());
    g_link.clear();
}

void vmsg(const char* fmt, va_list ap, const char* tail = "")
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::fprintf(stderr, "isp51-sim: %s\n%s", buf, tail);
}

void msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void msg(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap);
    va_end(ap);
}

[[noreturn]] void die(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void die(int status, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap);
    va_end(ap);
    remove_link();
    std::exit(status);
}

[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap, kUsage);
    va_end(ap);
    std::exit(kExitUsage);
}

double mono_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- options -----------------------------------------------------------------

unsigned long long parse_count(const char* opt, const char* text, unsigned long long max)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-' || v > max)
        usage_error("%s needs a whole number from 0 to %llu, not \"%s\"", opt, max, text);
    return v;
}

double parse_seconds(const char* opt, const char* text)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(v) || v <= 0 || v > 1e6)
        usage_error("%s needs a positive number, not \"%s\"", opt, text);
    return v;
}

Options parse_options(int argc, char** argv)
{
    enum {
        kLink = 1000, kOut, kLog, kCapture, kVersion, kSilent, kEcho, kAckDelay, kNoBlockAck,
        kSilentAfterBlock, kHangupAfterBlock, kSilentAfterBytes, kHangupAfterBytes, kJunk, kBaud,
        kTimeout, kBoot, kHelp, kBlockAckDelay, kWrongAnswers,
    };
    static const option longopts[] = {
        {"link", required_argument, nullptr, kLink},
        {"out", required_argument, nullptr, kOut},
        {"log", required_argument, nullptr, kLog},
        {"capture", required_argument, nullptr, kCapture},
        {"version", required_argument, nullptr, kVersion},
        {"silent", no_argument, nullptr, kSilent},
        {"echo", no_argument, nullptr, kEcho},
        {"ack-delay", required_argument, nullptr, kAckDelay},
        {"no-block-ack", no_argument, nullptr, kNoBlockAck},
        {"block-ack-delay", required_argument, nullptr, kBlockAckDelay},
        {"wrong-answers", no_argument, nullptr, kWrongAnswers},
        {"silent-after-block", required_argument, nullptr, kSilentAfterBlock},
        {"hangup-after-block", required_argument, nullptr, kHangupAfterBlock},
        {"silent-after-bytes", required_argument, nullptr, kSilentAfterBytes},
        {"hangup-after-bytes", required_argument, nullptr, kHangupAfterBytes},
        {"junk", required_argument, nullptr, kJunk},
        {"baud", required_argument, nullptr, kBaud},
        {"timeout", required_argument, nullptr, kTimeout},
        {"boot", no_argument, nullptr, kBoot},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "", longopts, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case kLink: o.link = optarg; break;
        case kOut: o.out = optarg; break;
        case kLog: o.log = optarg; break;
        case kCapture: o.capture = optarg; break;
        case kVersion: o.version = optarg; break;
        case kSilent: o.silent = true; break;
        case kEcho: o.echo = true; break;
        case kAckDelay: o.ack_delay = static_cast<double>(parse_count("--ack-delay", optarg, 600000)) / 1000.0; break;
        case kNoBlockAck: o.no_block_ack = true; break;
        case kBlockAckDelay:
            o.block_ack_delay = static_cast<double>(parse_count("--block-ack-delay", optarg, 600000)) / 1000.0;
            break;
        case kWrongAnswers: o.wrong_answers = true; break;
        case kSilentAfterBlock: o.silent_after_block = parse_count("--silent-after-block", optarg, 65535); break;
        case kHangupAfterBlock:
            o.hangup_after_block = parse_count("--hangup-after-block", optarg, 65535);
            if (*o.hangup_after_block == 0)
                usage_error("--hangup-after-block counts blocks from 1");
            break;
        case kSilentAfterBytes: o.silent_after_bytes = parse_count("--silent-after-bytes", optarg, ULLONG_MAX); break;
        case kHangupAfterBytes:
            o.hangup_after_bytes = parse_count("--hangup-after-bytes", optarg, ULLONG_MAX);
            if (*o.hangup_after_bytes == 0)
                usage_error("--hangup-after-bytes counts bytes from 1");
            break;
        case kJunk: o.junk = parse_count("--junk", optarg, kJunkMax); break;
        case kBaud: {
            const auto baud = parse_count("--baud", optarg, 4000000);
            if (baud < 50)
                usage_error("--baud needs a rate of at least 50");
            o.byte_time = 10.0 / static_cast<double>(baud);
            break;
        }
        case kTimeout: o.timeout = parse_seconds("--timeout", optarg); break;
        case kBoot: o.boot = true; break;
        case kHelp:
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        default:
            if (optopt >= kLink && optopt <= kHelp)
                usage_error("%s needs a value", argv[optind - 1]);
            usage_error("unknown option \"%s\"", argv[optind - 1]);
        }
    }
    if (optind < argc)
        usage_error("unexpected argument \"%s\"", argv[optind]);
    if (o.link.empty())
        usage_error("--link PATH is required");
    return o;
}

// ---- files -------------------------------------------------------------------

int open_output(const std::string& path, const char* what)
{
    if (path.empty())
        return -1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        usage_error("cannot open %s file %s: %s", what, path.c_str(), std::strerror(errno));
    return fd;
}

void write_all(int fd, const void* data, size_t len, const char* what)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            msg("cannot write %s: %s", what, std::strerror(errno));
            return;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
}

std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    // Blocks would make lines of 400 columns; their head and tail suffice.
    constexpr size_t kHead = 8, kTail = 4;
    std::string s;
    char b[4];
    const auto put = [&](size_t i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (!s.empty())
            s += ' ';
        s += b;
    };
    if (bytes.size() <= kHead + kTail + 4) {
        for (size_t i = 0; i < bytes.size(); ++i)
            put(i);
        return s;
    }
    for (size_t i = 0; i < kHead; ++i)
        put(i);
    s += " ..";
    for (size_t i = bytes.size() - kTail; i < bytes.size(); ++i)
        put(i);
    s += " (" + std::to_string(bytes.size()) + " bytes)";
    return s;
}

// ---- the session -------------------------------------------------------------

struct TxGroup {
    std::string label;
    std::vector<uint8_t> bytes;
    double due = 0;
    size_t next = 0;
    bool hangup = false; // not bytes: close the port at this point
};

struct RxByte {
    double at; // when the loader acts on it
    uint8_t byte;
};

class Session {
public:
    explicit Session(const Options& o) : opt_(o), loader_(o.version) {}
    int run();

private:
    enum class End { None, Complete, Error, Timeout, Signal, Hangup, PortLost };

    double now() const { return mono_now() - start_; }
    void setup_port();
    void create_link();
    void process(const RxByte& rx);
    void enqueue(std::string label, std::vector<uint8_t> bytes, double t);
    void pump_tx(double t);
    void read_master(double t);
    void hang_up(const std::string& reason);
    void log_line(double t, const char* dir, const std::string& label, const std::vector<uint8_t>& bytes,
                  const char* note = "");
    void flush_tx_line();
    int finish();

    const Options& opt_;
    sim::Loader loader_;
    double start_ = mono_now();
    int master_ = -1, slave_ = -1;
    int out_fd_ = -1, log_fd_ = -1, capture_fd_ = -1;

    std::deque<RxByte> rx_;
    double rx_line_free_ = 0;
    std::deque<TxGroup> tx_;
    double tx_line_free_ = 0;
    double last_write_ = -1; // real time of the last byte written
    bool tx_blocked_ = false; // the port's queue is full: wait for room

    bool muted_ = false;
    uint64_t received_ = 0;
    double first_rx_ = -1, last_rx_ = 0; // real arrival times
    double final_at_ = 0;
    std::string capture_;
    std::vector<uint8_t> ignored_; // bytes after a protocol error
    End end_ = End::None;
    std::string end_reason_;

    // The tx log line being gathered: answers leave byte by byte.
    std::string tx_label_;
    double tx_line_at_ = 0;
    std::vector<uint8_t> tx_line_;
    bool tx_line_open_ = false;
};

void Session::setup_port()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        die(kExitSystem, "posix_openpt: %s", std::strerror(errno));
    if (grantpt(master_) < 0 || unlockpt(master_) < 0)
        die(kExitSystem, "cannot unlock the pseudo-terminal: %s", std::strerror(errno));
    const char* name = ptsname(master_);
    if (!name)
        die(kExitSystem, "ptsname: %s", std::strerror(errno));
    g_slave_name = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    // Our own slave descriptor stays open for the whole run: with no slave
    // open the master reports a hangup, and a programmer that closes and
    // reopens the port must find the same line, not a dead one.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        die(kExitSystem, "cannot open %s: %s", name, std::strerror(errno));
    // Raw at once: the default line discipline would echo queued bytes back
    // to us and turn CR into NL.
    termios tio{};
    if (tcgetattr(slave_, &tio) < 0)
        die(kExitSystem, "tcgetattr %s: %s", name, std::strerror(errno));
    cfmakeraw(&tio);
    if (tcsetattr(slave_, TCSANOW, &tio) < 0)
        die(kExitSystem, "tcsetattr %s: %s", name, std::strerror(errno));

    // Stray bytes wait in the slave's input queue for whoever opens it; a
    // programmer that does not discard its input would take them as answers.
    // E0..EF never occurs as an answer, so such a mistake cannot pass.
    std::vector<uint8_t> junk(opt_.junk);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(0xE0 | (i & 0x0F));
    size_t done = 0;
    const double give_up = now() + 2.0;
    while (done < junk.size()) {
        const ssize_t n = write(master_, junk.data() + done, junk.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            die(kExitSystem, "cannot queue junk: %s", std::strerror(errno));
        if (now() > give_up)
            die(kExitSystem, "the port takes only %zu of %zu junk bytes", done, junk.size());
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

void Session::create_link()
{
    const std::string& path = opt_.link;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        die(kExitUsage, "refusing to replace %s: it is not a symbolic link", path.c_str());
    // Built beside the target and renamed over it, so that a programmer never
    // sees the path missing or pointing at a half-made link.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string tmp = dir + ".isp51-sim-link." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(g_slave_name.c_str(), tmp.c_str()) < 0)
        die(kExitUsage, "cannot create a link in %s: %s", dir.empty() ? "." : dir.c_str(), std::strerror(errno));
    if (rename(tmp.c_str(), path.c_str()) < 0) {
        const int e = errno;
        unlink(tmp.c_str());
        die(kExitUsage, "cannot put the link at %s: %s", path.c_str(), std::strerror(e));
    }
    g_link = path;
}

void Session::log_line(double t, const char* dir, const std::string& label, const std::vector<uint8_t>& bytes,
                       const char* note)
{
    if (log_fd_ < 0)
        return;
    char head[64];
    std::snprintf(head, sizeof head, "%9.3f %s %-11s ", t, dir, label.c_str());
    std::string line = head + hex_bytes(bytes) + note + "\n";
    write_all(log_fd_, line.data(), line.size(), "the log");
}

void Session::flush_tx_line()
{
    if (!tx_line_open_)
        return;
    log_line(tx_line_at_, "tx", tx_label_, tx_line_);
    tx_line_.clear();
    tx_line_open_ = false;
}

void Session::enqueue(std::string label, std::vector<uint8_t> bytes, double t)
{
    if (muted_ || bytes.empty())
        return;
    tx_.push_back({std::move(label), std::move(bytes), t + opt_.ack_delay, 0, false});
}

void Session::process(const RxByte& rx)
{
    const double at = rx.at; // the loader's time for this byte
    ++received_;
    capture_.push_back(static_cast<char>(rx.byte));
    if (loader_.failed()) {
        ignored_.push_back(rx.byte);
        return;
    }
    const bool hangup_now = opt_.hangup_after_bytes && received_ == *opt_.hangup_after_bytes;
    if (opt_.silent || hangup_now || (opt_.silent_after_bytes && received_ >= *opt_.silent_after_bytes))
        muted_ = true;

    // Blocks 1..N are answered, nothing after them.
    const auto past_blocks = [&](int after_blocks) {
        return opt_.silent_after_block && after_blocks >= 0 &&
               static_cast<unsigned long>(after_blocks) >= *opt_.silent_after_block;
    };
    const std::string label = loader_.current_label();
    const int before = loader_.transfer_blocks();
    const sim::Step step = loader_.feed(rx.byte);
    if (opt_.echo && !past_blocks(before))
        enqueue(label, {rx.byte}, at);

    if (step.kind == sim::Step::Error) {
        flush_tx_line();
        log_line(at, "rx", step.label, step.received, " (protocol error)");
        if (step.expected >= 0)
            msg("protocol error at byte offset %" PRIu64 " (%s): expected 0x%02X, actual 0x%02X", step.offset,
                step.label.c_str(), step.expected, step.actual);
        else
            msg("protocol error at byte offset %" PRIu64 " (after the end of the session): expected no byte, "
                "actual 0x%02X",
                step.offset, step.actual);
        // Answer nothing more, but keep taking bytes until the line is quiet,
        // so that the capture shows what the programmer went on to send.
        muted_ = true;
        tx_.clear();
        if (hangup_now)
            hang_up("hung up after byte " + std::to_string(received_));
        return;
    }
    if (step.kind == sim::Step::Segment) {
        flush_tx_line();
        log_line(at, "rx", step.label, step.received);
        for (const sim::Answer& a : step.answers) {
            if (!opt_.echo && !(a.block_ack && opt_.no_block_ack) && !past_blocks(a.after_blocks)) {
                std::vector<uint8_t> bytes = a.bytes;
                if (opt_.wrong_answers && a.after_blocks < 0 && !a.version)
                    for (uint8_t& b : bytes)
                        b = static_cast<uint8_t>(~b);
                enqueue(a.label, bytes, at + (a.after_blocks >= 0 ? opt_.block_ack_delay : 0));
            }
            if (opt_.hangup_after_block && a.block == *opt_.hangup_after_block) {
                if (!hangup_now)
                    tx_.push_back({"hangup", {}, at + opt_.ack_delay, 0, true});
                muted_ = true;
            }
        }
        if (loader_.complete())
            final_at_ = at;
    }
    if (hangup_now)
        hang_up("hung up after byte " + std::to_string(received_));
}

void Session::hang_up(const std::string& reason)
{
    flush_tx_line();
    tx_.clear();
    rx_.clear();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
    end_ = End::Hangup;
    end_reason_ = reason;
    if (log_fd_ >= 0) {
        std::string line;
        char head[64];
        std::snprintf(head, sizeof head, "%9.3f -- hangup\n", now());
        line = head;
        write_all(log_fd_, line.data(), line.size(), "the log");
    }
}

void Session::pump_tx(double t)
{
    while (!tx_.empty() && end_ == End::None) {
        TxGroup& g = tx_.front();
        if (g.hangup) {
            const double when = std::max({g.due, tx_line_free_, last_write_ + kHangupSettleSeconds});
            if (when > t)
                return;
            hang_up("hung up after block " + std::to_string(*opt_.hangup_after_block));
            return;
        }
        // A paced byte leaves when the line is free and takes a byte time.
        const double when = opt_.byte_time > 0 ? std::max(g.due, tx_line_free_) + opt_.byte_time : g.due;
        if (when > t)
            return;
        const ssize_t n = write(master_, &g.bytes[g.next], 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            tx_blocked_ = errno == EAGAIN;
            return;
        }
        tx_blocked_ = false;
        if (n < 0) {
            end_ = End::PortLost;
            end_reason_ = std::string("write: ") + std::strerror(errno);
            return;
        }
        tx_line_free_ = when;
        last_write_ = t;
        if (!tx_line_open_ || tx_label_ != g.label) {
            flush_tx_line();
            tx_line_open_ = true;
            tx_label_ = g.label;
            tx_line_at_ = t;
        }
        tx_line_.push_back(g.bytes[g.next]);
        if (++g.next == g.bytes.size())
            tx_.pop_front();
    }
}

void Session::read_master(double t)
{
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            // Not expected while our own slave descriptor is open.
            end_ = End::PortLost;
            end_reason_ = n == 0 ? std::string("the port closed") : std::string("read: ") + std::strerror(errno);
            return;
        }
        if (first_rx_ < 0)
            first_rx_ = t;
        last_rx_ = t;
        for (ssize_t i = 0; i < n; ++i) {
            // Each direction is a line of its own: a byte is there one byte
            // time after it, or the byte before it, went onto the line.
            double at = t;
            if (opt_.byte_time > 0) {
                at = std::max(t, rx_line_free_) + opt_.byte_time;
                rx_line_free_ = at;
            }
            rx_.push_back({at, buf[i]});
        }
        if (static_cast<size_t>(n) < sizeof buf)
            return;
    }
}

int Session::run()
{
    out_fd_ = open_output(opt_.out, "image");
    log_fd_ = open_output(opt_.log, "log");
    capture_fd_ = open_output(opt_.capture, "capture");

    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        die(kExitSystem, "pipe: %s", std::strerror(errno));
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    setup_port();
    create_link();
    msg("loader ready on %s, linked at %s", g_slave_name.c_str(), opt_.link.c_str());

    while (end_ == End::None) {
        const double t = now();
        while (!rx_.empty() && rx_.front().at <= t && end_ == End::None) {
            const RxByte b = rx_.front();
            rx_.pop_front();
            process(b);
        }
        if (end_ != End::None)
            break;
        pump_tx(t);
        if (end_ != End::None)
            break;
        if (g_signal) {
            end_ = End::Signal;
            const char* name = sigabbrev_np(g_signal);
            end_reason_ = std::string("stopped by SIG") + (name ? name : "?");
            break;
        }

        // Next moment something is due.
        double wake = INFINITY;
        if (!rx_.empty())
            wake = std::min(wake, rx_.front().at);
        if (!tx_.empty() && !tx_blocked_) {
            const TxGroup& g = tx_.front();
            double when = std::max(g.due, tx_line_free_);
            if (g.hangup)
                when = std::max(when, last_write_ + kHangupSettleSeconds);
            else if (opt_.byte_time > 0)
                when += opt_.byte_time;
            wake = std::min(wake, when);
        }
        if (loader_.failed()) {
            if (rx_.empty() && t >= last_rx_ + kGraceSeconds) {
                end_ = End::Error;
                break;
            }
            wake = std::min(wake, last_rx_ + kGraceSeconds);
        } else if (loader_.complete()) {
            if (rx_.empty() && tx_.empty() && t >= final_at_ + kGraceSeconds) {
                end_ = End::Complete;
                break;
            }
            wake = std::min(wake, final_at_ + kGraceSeconds);
        }
        if (opt_.timeout > 0) {
            const double since = first_rx_ < 0 ? 0 : last_rx_;
            if (t >= since + opt_.timeout) {
                end_ = End::Timeout;
                char why[64];
                std::snprintf(why, sizeof why, "nothing received for %g s", opt_.timeout);
                end_reason_ = why;
                break;
            }
            wake = std::min(wake, since + opt_.timeout);
        }

        pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (tx_blocked_ ? POLLOUT : 0)), 0},
                         {g_signal_pipe[0], POLLIN, 0}};
        timespec ts{};
        timespec* tsp = nullptr;
        if (std::isfinite(wake)) {
            const double d = std::max(0.0, wake - now());
            ts.tv_sec = static_cast<time_t>(d);
            ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
            tsp = &ts;
        }
        const int r = ppoll(fds, 2, tsp, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            die(kExitSystem, "poll: %s", std::strerror(errno));
        }
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (read(g_signal_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLOUT)
            tx_blocked_ = false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            read_master(now());
    }
    return finish();
}

int Session::finish()
{
    const double t = now();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
    remove_link();

    flush_tx_line();
    if (!loader_.failed() && !loader_.current_bytes().empty())
        log_line(t, "rx", loader_.current_label(), loader_.current_bytes(), " (incomplete)");
    if (!ignored_.empty())
        log_line(t, "rx", "after error", ignored_, " (ignored)");

    if (out_fd_ >= 0)
        write_all(out_fd_, loader_.image().data(), loader_.image().size(), "the image");
    if (capture_fd_ >= 0)
        write_all(capture_fd_, capture_.data(), capture_.size(), "the capture");
    for (int fd : {out_fd_, log_fd_, capture_fd_})
        if (fd >= 0)
            close(fd);

    int status;
    std::string verdict;
    if (loader_.failed()) {
        status = kExitProtocol;
        verdict = "protocol error";
    } else if (loader_.complete()) {
        // A stop signal in the quiet time after the last byte takes nothing
        // away from a session that was already whole.
        status = kExitOk;
        verdict = "complete";
    } else {
        status = kExitIncomplete;
        verdict = "incomplete";
        if (!end_reason_.empty())
            verdict += " (" + end_reason_ + ")";
    }
    if (status == kExitOk && opt_.boot) {
        std::fflush(stdout);
        if (boot_image(std::span<const uint8_t>(loader_.image()), kBootIdleMs, kBootMaxMs, STDOUT_FILENO) != 0) {
            status = kExitBoot;
            verdict = "complete, boot failed";
        } else {
            verdict = "complete, booted";
        }
    }

    char size[64];
    if (loader_.size_known())
        std::snprintf(size, sizeof size, "image %u bytes, blocks %u/%u", loader_.size(), loader_.blocks_done(),
                      loader_.blocks_total());
    else
        std::snprintf(size, sizeof size, "image size not announced, blocks 0");
    const double secs = first_rx_ < 0 ? 0.0 : last_rx_ - first_rx_;
    msg("%s, reset seen %s, %.3f s: %s", size, loader_.reset_seen() ? "yes" : "no", secs, verdict.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parse_options(argc, argv);
    // A paced line answers on the bit clock: the kernel's default 50 us of
    // timer slack would show up as the programmer's delay in the bench.
    if (opt.byte_time > 0)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Session session(opt);
    return session.run();
}
