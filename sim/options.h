// Command line of isp51-sim: its options, their checks and the usage text.
#pragma once

#include "loader.h"

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Options {
    std::string link, out, log, capture;
    std::string version = kDefaultVersion;
    bool silent = false, echo = false, no_block_ack = false, boot = false, wrong_answers = false;
    bool no_trailer_ack = false, no_end_ack = false;
    bool lenient = false; // take bytes by count, as a real board does
    bool vhangup = false; // --hangup-*: hang up as another process does, keeping the port
    double ack_delay = 0;   // seconds
    double block_ack_delay = 0; // seconds, on top of ack_delay, for the transfer's answers
    double byte_time = 0;   // seconds per byte on the line, 0 when not paced
    double timeout = 0;     // seconds, 0 for none
    double linger = 0;      // seconds the port stays after a complete session
    unsigned long junk = 0;
    std::optional<unsigned long> silent_after_block, hangup_after_block;
    std::optional<unsigned long> stray_after_block;
    std::vector<uint8_t> stray; // sent after block stray_after_block's trailer answer
    std::optional<unsigned long long> silent_after_bytes, hangup_after_bytes;
    std::vector<std::string> command; // run once the loader is ready; empty for none
    unsigned long chatter_after_version = 0; // bytes of talk that follow the version answer
    unsigned long answers_behind = 0; // each answer held until this many more segments came in
    // One block's answer late, by the clock or by count: the block (from 1),
    // then milliseconds, or segments to come in first.
    std::optional<unsigned long> late_block, behind_block;
    double late_block_delay = 0;
    unsigned long behind_block_segments = 0;
    unsigned unanswered_requests = 0; // bit n: no answer to request n (from 1) of the handshake
};

// Exits with the usage text on stdout for --help, and with a message and the
// usage text on stderr for a bad command line.
Options parse_options(int argc, char** argv);
[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace sim
