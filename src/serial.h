// The serial link to the 8051: line settings, timed reception, whole writes.
//
//   serial_init(fd)            9600 8N1 raw on the open port, output running,
//                              settle, drop input; -1 (said) when the port did
//                              not take the settings
//   read_byte(attempts)        one byte from sfd, waiting up to 1 s per attempt
//   get_comm(buf, attempts)    up to buf.size() bytes, each with the full allowance
//   write_all(fd, data)        every byte of data, in order, or an error
//   port_failed()              a write failed, or a read found the port hung up
//   port_hung_up()             whether the port is hung up now (then it failed)
//   report_port_failure()      what happened to the port, on stderr: a removed
//                              adapter told from a hang-up
//
// Every byte that write_all hands to the port and that reception takes from
// it is counted in `traffic`, to be set against what the UART itself counted.
//
// The port is open non-blocking for its whole life: reception waits in select
// (poll for a descriptor past FD_SETSIZE), writes wait out a full output
// queue in poll, and nothing ever blocks for longer than the allowance or the
// write bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

// The open port and its path; assigned once by the driver before anything
// here is used.
extern int sfd;
extern const char* port_name;

// Bytes this run wrote to the port and read from it (modulo 2^32, as the
// UART's own counters run), and how the port failed it, if it did.
enum PortFailure : int { PORT_WORKS, WRITE_FAILED, PORT_HUNG_UP };
struct Traffic {
    uint32_t written = 0;
    uint32_t read = 0;
    int failure = PORT_WORKS;
    int failure_errno = 0;  // of the write or read that failed
};
extern Traffic traffic;

// One reception attempt lasts this long.
inline constexpr int ATTEMPT_MS = 1000;
// A write that makes no progress for this long has failed: the line drains at
// about a byte per millisecond, so a port this stuck is not coming back.
inline constexpr int WRITE_STALL_MS = 5000;

int serial_init(int fd);
int read_byte(int attempts);
int get_comm(std::span<uint8_t> buf, int attempts);
int write_all(int fd, std::span<const uint8_t> data);
bool port_failed();
bool port_hung_up();
void report_port_failure();
