/*
 * Wraps POSIX clock_gettime and nanosleep in millisecond units.
 */
#include "clock.h"

#include <cerrno>
#include <ctime>

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the unslept time in left, which the retry then sleeps.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}
