// A run stopped by Ctrl-C or a termination says where it stopped.
//
//   interrupt_setup()   takes SIGINT and SIGTERM, unless they come ignored
//   run_state           where the run is, kept up to date by the run
//
// Whoever stops a run needs to know what the 8051 is left in: still in its
// loader (nothing sent yet, or no reset sent, so the next run finds it
// there) or possibly reset in the middle of the reset exchange. The handler
// closes the console field that is open, says so on one line, discards the
// output this run still has queued for the port (none of it may reach the
// 8051 after the run, and the close at exit must not wait for a stuck line
// to drain it), and dies of the same signal, at once: the status stays what
// a shell expects of a stopped command. It reads only the plain words of
// run_state and makes only async-signal-safe calls.
#pragma once
#include <csignal>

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

struct RunState {
    volatile sig_atomic_t stage;
    volatile sig_atomic_t field;
    volatile sig_atomic_t block;
    volatile sig_atomic_t blocks;
};
extern RunState run_state;

void interrupt_setup();
