// A run stopped by Ctrl-C or a termination says where it stopped.
//
//   interrupt_setup()   takes SIGINT and SIGTERM, unless they come ignored
//   interrupt_hold()    from the reset on: a stop no longer changes the run
//   set_signal(sig, h)  a plain disposition (SIG_IGN, SIG_DFL), through
//                       sigaction: the C library's signal() costs the board
//                       more
//
// Whoever stops a run needs to know what the 8051 is left in (run_state.h
// says it). The handler closes the console field that is open, says so on
// one line, discards the output this run still has queued for the port
// (only what the UART's transmit FIFO already holds, up to 16 bytes, may
// still reach the 8051, and the close at exit must not wait for a stuck
// line to drain it), and dies of the same signal, at
// once: the status stays what a shell expects of a stopped command. It
// masks both signals while it runs, so a second stop adds no second line. It
// reads only the plain words of run_state and makes only async-signal-safe
// calls.
//
// Once the reset has gone out the 8051 is programmed and reset: the rest of
// the run (the Done line, the closing flush and close) is bounded, and a
// stop then would only turn a success into a status of 130 with no word.
#pragma once

void interrupt_setup();
void interrupt_hold();
void set_signal(int sig, void (*handler)(int));
