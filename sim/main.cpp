// isp51-sim: plays the 8051 boot loader at the far end of a pseudo-terminal,
// so that the programmer can be run and tested on a PC with no board.

#include "command.h"
#include "options.h"
#include "session.h"

#include <sys/prctl.h>

int main(int argc, char** argv)
{
    const sim::Options opt = sim::parse_options(argc, argv);
    // A paced line answers on the bit clock: the kernel's default 50 us of
    // timer slack would show up as the programmer's delay in the bench.
    if (opt.byte_time > 0)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return sim::exit_status(sim::run_session(opt));
}
