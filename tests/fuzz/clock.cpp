// The tool's clock under the fuzzer: pauses return at once and count as time
// that passed, so a run costs no real sleep yet every deadline the tool
// computes still moves forward.
#include "clock.h"

#include <ctime>

static int64_t paused_ms = 0;

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + paused_ms;
}

void pause_ms(int ms)
{
    if (ms > 0)
        paused_ms += ms;
}
