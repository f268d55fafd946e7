#include "session.h"

#include "boot.h"
#include "command.h"
#include "loader.h"
#include "process.h"
#include "pty.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

// Quiet time after the final byte (or after a protocol error, or a lenient
// loader's latest byte past the final one) in which any further byte from the
// programmer still counts against the session.
constexpr double kGraceSeconds = 0.3;
// Closing the master hangs up the slave and flushes its input queue: the
// answer written just before must have time to reach the reader first.
constexpr double kHangupSettleSeconds = 0.1;
constexpr int kBootIdleMs = 1000;
constexpr int kBootMaxMs = 10000;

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

// Where a byte off the protocol came and what it was, in the words of the
// protocol error message.
std::string describe_slip(uint64_t offset, const std::string& label, int expected, uint8_t actual)
{
    char text[160];
    if (expected >= 0)
        std::snprintf(text, sizeof text, "at byte offset %" PRIu64 " (%s): expected 0x%02X, actual 0x%02X", offset,
                      label.c_str(), expected, actual);
    else
        std::snprintf(text, sizeof text,
                      "at byte offset %" PRIu64 " (after the end of the session): expected no byte, actual 0x%02X",
                      offset, actual);
    return text;
}

std::string count_bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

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
    explicit Session(const Options& o) : opt_(o), loader_(o.version, o.lenient) {}
    int run();

private:
    enum class End { None, Complete, Error, Timeout, Signal, Hangup, PortLost, CommandEnded };

    double now() const { return mono_now() - start_; }
    void process(const RxByte& rx);
    void enqueue(std::string label, std::vector<uint8_t> bytes, double t);
    void answer(std::string label, std::vector<uint8_t> bytes, double at, double delay, uint64_t behind);
    void release_held(double at);
    void pump_tx(double t);
    void read_master(double t);
    void hang_up(const std::string& reason);
    void log_line(double t, const char* dir, const std::string& label, const std::vector<uint8_t>& bytes,
                  const char* note = "");
    void flush_tx_line();
    int finish();

    const Options& opt_;
    Loader loader_;
    double start_ = mono_now();
    Pty port_;
    int out_fd_ = -1, log_fd_ = -1, capture_fd_ = -1;

    std::deque<RxByte> rx_;
    double rx_line_free_ = 0;
    std::deque<TxGroup> tx_;
    double tx_line_free_ = 0;
    double last_write_ = -1; // real time of the last byte written
    bool tx_blocked_ = false; // the port's queue is full: wait for room

    bool muted_ = false;
    bool vhung_ = false; // hung up with the port kept: nothing more is read
    // --answers-behind: answers wait here for their segment count.
    struct Held {
        uint64_t after_segments;
        std::string label;
        std::vector<uint8_t> bytes;
        double delay;
    };
    std::deque<Held> held_;
    uint64_t segments_ = 0;
    uint64_t received_ = 0;
    double first_rx_ = -1, last_rx_ = 0; // real arrival times
    double final_at_ = 0; // the quiet time runs from here
    std::string capture_;
    std::vector<uint8_t> ignored_; // bytes after a protocol error
    std::vector<uint8_t> stray_;   // lenient: bytes after the final byte
    End end_ = End::None;
    std::string end_reason_;
    double command_end_ = -1; // when the command run against us ended

    // The tx log line being gathered: answers leave byte by byte.
    std::string tx_label_;
    double tx_line_at_ = 0;
    std::vector<uint8_t> tx_line_;
    bool tx_line_open_ = false;
};

void Session::log_line(double t, const char* dir, const std::string& label, const std::vector<uint8_t>& bytes,
                       const char* note)
{
    if (log_fd_ < 0)
        return;
    char head[64];
    // Microseconds: the bench measures delays of a few milliseconds (a
    // UART's receive timeout) between these stamps.
    std::snprintf(head, sizeof head, "%12.6f %s %-11s ", t, dir, label.c_str());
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

// An answer due at `at` plus `delay`; held `behind` segments (--answers-behind,
// --block-ack-behind) it waits instead until that many more segments have
// come in, and leaves as the last of them does, ahead of that one's own
// answer: late by count, so that the programmer sees the same shift
// whatever the machine's load.
void Session::answer(std::string label, std::vector<uint8_t> bytes, double at, double delay, uint64_t behind)
{
    if (behind == 0)
        enqueue(std::move(label), std::move(bytes), at + delay);
    else
        held_.push_back({segments_ + behind, std::move(label), std::move(bytes), delay});
}

// The held answers whose count is reached, in the order they were held.
void Session::release_held(double at)
{
    for (auto h = held_.begin(); h != held_.end();) {
        if (h->after_segments > segments_) {
            ++h;
            continue;
        }
        enqueue(std::move(h->label), std::move(h->bytes), at + h->delay);
        h = held_.erase(h);
    }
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
    const Step step = loader_.feed(rx.byte);
    if (opt_.echo && step.kind != Step::Ignored && !past_blocks(before))
        enqueue(label, {rx.byte}, at);

    if (step.kind == Step::Ignored) {
        stray_.push_back(rx.byte);
        // The quiet time starts over: a stray byte a little later is still
        // one a strict loader rejects.
        final_at_ = at;
    }
    if (step.kind == Step::Error) {
        flush_tx_line();
        log_line(at, "rx", step.label, step.received, " (protocol error)");
        msg("protocol error %s", describe_slip(step.offset, step.label, step.expected, step.actual).c_str());
        // Answer nothing more, but keep taking bytes until the line is quiet,
        // so that the capture shows what the programmer went on to send.
        muted_ = true;
        tx_.clear();
        if (hangup_now)
            hang_up("hung up after byte " + std::to_string(received_));
        return;
    }
    if (step.kind == Step::Segment) {
        ++segments_;
        release_held(at);
        flush_tx_line();
        const std::string note = step.slips ? " (" + count_bytes(step.slips) + " off the protocol)" : "";
        log_line(at, "rx", step.label, step.received, note.c_str());
        for (const Answer& a : step.answers) {
            // Loaders that never give one kind of the transfer's answers,
            // or the answers to some requests.
            const bool withheld = (a.block_ack && opt_.no_block_ack) || (a.block > 0 && opt_.no_trailer_ack) ||
                                  (a.end && opt_.no_end_ack) || (opt_.unanswered_requests >> a.request & 1);
            if (!opt_.echo && !withheld && !past_blocks(a.after_blocks)) {
                std::vector<uint8_t> bytes = a.bytes;
                if (opt_.wrong_answers && a.after_blocks < 0 && !a.version)
                    for (uint8_t& b : bytes)
                        b = static_cast<uint8_t>(~b);
                // One block's answer late: the block is the one after those
                // whose trailers came.
                const auto one_block = [&](const std::optional<unsigned long>& n) {
                    return a.block_ack && n && static_cast<unsigned long>(a.after_blocks) + 1 == *n;
                };
                double delay = a.after_blocks >= 0 ? opt_.block_ack_delay : 0;
                uint64_t behind = opt_.answers_behind;
                if (one_block(opt_.late_block))
                    delay += opt_.late_block_delay;
                if (one_block(opt_.behind_block))
                    behind += opt_.behind_block_segments;
                answer(a.label, bytes, at, delay, behind);
            }
            // A loader that keeps talking after its version (a banner, or
            // the 8051's application when the check fails): bytes the
            // programmer never asked for, still arriving as it gives up.
            if (a.version && opt_.chatter_after_version > 0) {
                static const std::string kChatter = "8051 application running\r\n";
                std::vector<uint8_t> talk(opt_.chatter_after_version);
                for (size_t i = 0; i < talk.size(); ++i)
                    talk[i] = static_cast<uint8_t>(kChatter[i % kChatter.size()]);
                enqueue("chatter", std::move(talk), at);
            }
            if (opt_.stray_after_block && a.block == *opt_.stray_after_block)
                enqueue("stray", opt_.stray, at + opt_.block_ack_delay);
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
    end_reason_ = reason;
    // Another process's vhangup leaves the port in place, to be opened
    // again; closing the master takes the port away, as a removed adapter
    // does. The session then idles, holding the port, until the command
    // ends or a stop comes.
    if (opt_.vhangup && ioctl(port_.slave, TIOCVHANGUP) == 0) {
        muted_ = true;
        vhung_ = true;
    } else {
        port_.close();
        end_ = End::Hangup;
    }
    if (log_fd_ >= 0) {
        std::string line;
        char head[64];
        std::snprintf(head, sizeof head, "%12.6f -- hangup%s\n", now(), vhung_ ? " (vhangup)" : "");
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
        const ssize_t n = write(port_.master, &g.bytes[g.next], 1);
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
        const ssize_t n = read(port_.master, buf, sizeof buf);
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

    catch_stop_signals();
    port_ = open_pty(opt_.junk);
    link_pty(port_, opt_.link);
    msg("loader ready on %s, linked at %s", port_.slave_name.c_str(), opt_.link.c_str());
    if (!opt_.command.empty())
        start_command(opt_.command);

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
        if (const int sig = stop_signal()) {
            end_ = End::Signal;
            const char* name = sigabbrev_np(sig);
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
            const double stay = std::max(kGraceSeconds, opt_.linger);
            if (rx_.empty() && tx_.empty() && t >= final_at_ + stay) {
                end_ = End::Complete;
                break;
            }
            wake = std::min(wake, final_at_ + stay);
        }
        if (command_end_ >= 0) {
            // Once the command has gone, nothing more comes after the bytes
            // it wrote last, which reach the master a moment after its end.
            const double quiet = std::max(command_end_, last_rx_) + kHangupSettleSeconds;
            if (rx_.empty() && t >= quiet) {
                end_ = vhung_ ? End::Hangup : End::CommandEnded;
                if (!vhung_)
                    end_reason_ = "the command ended";
                break;
            }
            wake = std::min(wake, quiet);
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

        pollfd fds[3] = {{vhung_ ? -1 : port_.master, static_cast<short>(POLLIN | (tx_blocked_ ? POLLOUT : 0)), 0},
                         {stop_wake_fd(), POLLIN, 0},
                         {command_end_ < 0 ? command_fd() : -1, POLLIN, 0}};
        timespec ts{};
        timespec* tsp = nullptr;
        if (std::isfinite(wake)) {
            const double d = std::max(0.0, wake - now());
            ts.tv_sec = static_cast<time_t>(d);
            ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
            tsp = &ts;
        }
        const int r = ppoll(fds, 3, tsp, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            die(kExitSystem, "poll: %s", std::strerror(errno));
        }
        if (fds[1].revents & POLLIN)
            drain_stop_wake();
        if (fds[0].revents & POLLOUT)
            tx_blocked_ = false;
        if (!vhung_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            read_master(now());
        if ((fds[2].revents & POLLIN) && command_ended())
            command_end_ = now();
    }
    return finish();
}

int Session::finish()
{
    const double t = now();
    port_.close();
    remove_link();
    // The command has its say before the boot output and the summary.
    end_command();

    flush_tx_line();
    if (!loader_.failed() && !loader_.current_bytes().empty()) {
        const unsigned n = loader_.current_slips();
        const std::string note = n ? " (incomplete; " + count_bytes(n) + " off the protocol)" : " (incomplete)";
        log_line(t, "rx", loader_.current_label(), loader_.current_bytes(), note.c_str());
    }
    if (!ignored_.empty())
        log_line(t, "rx", "after error", ignored_, " (ignored)");
    if (!stray_.empty()) {
        const std::string note = " (ignored; " + count_bytes(stray_.size()) + " off the protocol)";
        log_line(t, "rx", "after end", stray_, note.c_str());
    }
    if (loader_.slips() > 0) {
        const Slip& first = loader_.first_slip();
        const std::string report = "a strict loader would have rejected this session: " +
                                   count_bytes(loader_.slips()) + " off the protocol, the first " +
                                   describe_slip(first.offset, first.label, first.expected, first.actual);
        msg("lenient: %s", report.c_str());
        if (log_fd_ >= 0) {
            char head[32];
            std::snprintf(head, sizeof head, "%12.6f -- ", t);
            const std::string line = head + report + "\n";
            write_all(log_fd_, line.data(), line.size(), "the log");
        }
    }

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
    } else if (loader_.slips() > 0) {
        // The session as a board takes it still counts against the programmer.
        status = kExitProtocol;
        verdict = "protocol error (lenient: ";
        verdict += loader_.complete() ? "complete as taken" : "incomplete";
        if (!loader_.complete() && !end_reason_.empty())
            verdict += ", " + end_reason_;
        verdict += ")";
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

int run_session(const Options& opt)
{
    Session session(opt);
    return session.run();
}

} // namespace sim
