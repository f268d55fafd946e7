// Time for the tool: a monotonic millisecond clock and pauses that survive
// signals. Kept apart so that harnesses can link a clock of their own.
#pragma once
#include <cstdint>

// Milliseconds on a clock that never jumps (wall clock changes on a board
// with no RTC are common right after boot).
int64_t monotonic_ms();

// Sleeps ms milliseconds, resuming after a signal with the time left.
void pause_ms(int ms);
