// Process-wide concerns: exit statuses, messages, stop signals, the link to remove at exit.
#pragma once

#include <csignal>
#include <cstdarg>
#include <string>

namespace sim {

// Exit statuses, as the usage text lists them.
enum ExitStatus {
    kExitOk = 0,
    kExitProtocol = 1,
    kExitIncomplete = 2,
    kExitBoot = 3,
    kExitUsage = 64,
    kExitSystem = 71,
};

// "isp51-sim: " + the message + a newline, then tail, on stderr.
void vmsg(const char* fmt, va_list ap, const char* tail = "");
void msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Says why, removes our link and exits with status.
[[noreturn]] void die(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

double mono_now(); // seconds on the monotonic clock

// SIGTERM, SIGINT and SIGHUP ask for a stop; SIGPIPE is ignored.
void catch_stop_signals();
int stop_signal();      // the signal that asked for a stop, or 0
int stop_wake_fd();     // readable once a stop signal has come
void drain_stop_wake();

// The link at path points at target from now on and goes at exit.
void remember_link(const std::string& path, const std::string& target);
void remove_link();

} // namespace sim
