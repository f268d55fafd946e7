// Where a run is, and what a failure there leaves the 8051 in.
//
//   run_state              the one account: kept up to date by the run, read
//                          by every way it can end, the stop handler included
//   where_line(buf, verb)  "isp51: <verb> <where>; <what the 8051 is left in>"
//   report_where()         that line for a failed run, on stderr
//   set_cause(c)           what a failure line blamed, for the advice
//   report_next_step()     the advice for that cause, on stderr
//
// Whoever meets a failed run needs three things: what happened (each failure
// path says that in its own line), where it left the 8051 (still in its
// loader and waiting for the next run, possibly never in it, possibly reset
// in the middle of the reset exchange), and what to do next. The last two
// depend only on where the run was and on what was blamed, so they are said
// here, once, for every path. where_line makes no library call: the stop
// handler uses it too.
#pragma once
#include <csignal>
#include <cstddef>

enum RunStage : int {
    STAGE_NONE,     // nothing to say: no run, or the run is over
    STAGE_START,    // nothing sent to the 8051 yet
    STAGE_CHECK,    // step (2): preamble and handshake
    STAGE_BLOCKS,   // step (3): the image, block `block` of `blocks`
    STAGE_RESET,    // the reset exchange after step (3)'s OK
};

enum OpenField : int {
    FIELD_NONE,
    FIELD_CHECK,     // step (2)'s line on stdout awaits its verdict
    FIELD_PROGRESS,  // step (3)'s progress field on stderr
};

// What a failure was blamed on, in rising order of weight: another process
// on the port or errors on the line explain a silent or strange loader, not
// the other way round.
enum Cause : int {
    CAUSE_NONE,
    CAUSE_IMAGE,         // the image could not be read to its end
    CAUSE_NO_ANSWER,     // nothing answered the handshake
    CAUSE_QUIET,         // the loader answered, then went quiet in the handshake
    CAUSE_VERSION,       // something else answered: another loader
    CAUSE_LATE,          // the loader's answers come late, or behind stray bytes
    CAUSE_LOST,          // the loader stopped answering after its version
    CAUSE_ECHO,          // the line echoes what was sent
    CAUSE_LINE_ERRORS,   // framing, parity, overrun or break on the line
    CAUSE_OTHER_PROCESS, // another process on the port did it
    CAUSE_HUNG_UP,       // the port was hung up under the run
    CAUSE_REMOVED,       // the port went away with its adapter
};

struct RunState {
    volatile sig_atomic_t stage;
    volatile sig_atomic_t field;
    volatile sig_atomic_t block;     // the block being sent, from 1
    volatile sig_atomic_t blocks;
    volatile sig_atomic_t answered;  // any answer byte has come in this run
    volatile sig_atomic_t lost;      // the loader went quiet: its own line says where
    volatile sig_atomic_t cause;
};
extern RunState run_state;

// Fills buf (200 bytes will do) and returns the line's length.
size_t where_line(char* buf, const char* verb);
void report_where();
void set_cause(int cause);
void report_next_step();
