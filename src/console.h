// The console's lines, formatted by the tool itself.
//
//   say(stream, format, ...)   printf's conversions that the messages use:
//                              %s %.Ns %.*s %d %u %lld %0Nd %02X %%
//   note(format, ...)          the same on stderr after "isp51: ", the head
//                              of every line of the tool's own
//   say_error(label)           perror's form: the label, ": ", the reason
//
// A general printf is the largest piece of the C library that a static
// board binary carries (3.5 KB of uClibc), for the handful of conversions
// above. A line still leaves in one write, as printf's would: the step lines
// and the progress field are counted in the calls per block.
#pragma once
#include <cstdio>

void say(FILE* to, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char* label);
