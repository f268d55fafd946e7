/*
 * Turns the shared record of a run into its closing messages: the stage selects the text saying
 * where it stopped, and the cause indexes a table of advice. The line is built in the caller's
 * buffer by helpers that return the new end, so their calls nest. The advice reflects only causes
 * set before it is requested.
 */
#include "run_state.h"


#include "console.h"
#include "serial.h"

RunState run_state{};

namespace {

// Copies no terminating zero; the caller must provide the room.
char* append(char* at, const char* text)
{
    while (*text)
        *at++ = *text++;
    return at;
}

// By hand: printf is not async-signal-safe.
char* append_number(char* at, int n)
{
    // Digits emerge lowest first and are copied out backwards: 120 is stored as 0, 2, 1.
    char digits[12];
    int count = 0;
    unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
    // Runs at least once, so zero still yields a digit.
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

constexpr char STAYS[] = "; no reset was sent, so the 8051 stays in its loader for the next run\n";

// The advice by cause.
constexpr const char* NEXT_STEP[] = {
    nullptr,
    "run again once the image is whole and readable (not while it is being copied)\n",
    "check that the 8051 is in its boot loader, wired to %s, at 9600 baud; then run again\n",
    "the 8051 may have reset or crashed during the handshake, or its loader does not know the version "
    "request: check which loader it has, put the 8051 back into its loader and run again\n",
    "the 8051 runs another loader, or another version of it: check which loader it has\n",
    "run again; if the answers stay late, check the cable on %s and the 8051's crystal\n",
    "the 8051 may have reset or lost power, or the cable on %s come loose: check them, put the 8051 "
    "back into its loader and run again\n",
    "put the 8051 into its boot loader (or remove the loopback on %s), then run again\n",
    "check the 8051's crystal and that its loader talks 9600 baud 8N1 on %s; then run again\n",
    "stop the other process that has %s open (a getty in /etc/inittab, a daemon), then run again\n",
    "stop the process that hangs up %s (a getty in /etc/inittab, a daemon), or, for a USB adapter, check "
    "that it stays plugged in; then run again\n",
    "plug the adapter back in and check its cable; then run again\n",
};
// Checks the number of entries only; their order must follow Cause by hand.
static_assert(sizeof NEXT_STEP / sizeof NEXT_STEP[0] == CAUSE_REMOVED + 1);

} // namespace

size_t where_line(char* buf, const char* verb)
{
    char* at = append(append(buf, "isp51: "), verb);
    switch (run_state.stage) {
    case STAGE_START:
        at = append(at, " before anything was sent to the 8051\n");
        break;
    case STAGE_CHECK:
        at = append(at, " in step (2), checking the loader");
        // Silence so far says nothing about where the 8051 is: perhaps it
        // never entered its loader.
        at = append(at, run_state.answered ? STAYS : "; nothing has answered yet, so the 8051 may not be in its loader\n");
        break;
    case STAGE_BLOCKS:
        at = append_number(append(at, " in step (3) at block "), run_state.block);
        at = append(append_number(append(at, " of "), run_state.blocks), STAYS);
        break;
    case STAGE_RESET:
        at = append(at, " during the reset exchange; the 8051 may not have been reset\n");
        break;
    default:
        // The prefix is already in buf, but length 0 tells the caller there is no line.
        return 0;
    }
    return static_cast<size_t>(at - buf);
}

void report_where()
{
    char line[200];
    // where_line leaves its text unterminated; for length 0 this makes an empty string.
    line[where_line(line, "stopped")] = '\0';
    put(STDERR_FILENO, line);
}

void set_cause(int cause)
{
    // Keeps the weightiest cause whatever the order of calls: CAUSE_LINE_ERRORS replaces
    // CAUSE_NO_ANSWER, but not the reverse.
    if (cause > run_state.cause)
        run_state.cause = cause;
}

void report_next_step()
{
    const char* text = NEXT_STEP[run_state.cause];
    // CAUSE_NONE has no text, so nothing is printed; entries without %s ignore the port name.
    if (text)
        note(text, port_name);
}
