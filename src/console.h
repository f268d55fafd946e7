// The console's lines, formatted by the tool itself and written straight to
// the descriptors.
//
//   say(fd, format, ...)        printf's conversions that the messages use:
//                               %s %.Ns %.*s %d %u %lld %0Nd %02X %%
//   note(format, ...)           the same on stderr after "isp51: ", the head
//                               of every line of the tool's own
//   put(fd, text)               a text as it stands
//   say_error(label)            perror's form: the label, ": ", the reason
//   write_text(fd, text, len)   the bytes, whole; async-signal-safe, for the
//                               stop handler
//
// A general printf is the largest piece of the C library that a static
// board binary carries (3.5 KB of uClibc), for the handful of conversions
// above; and with the formatting done here, stdio has nothing left to do
// but buffer, which the console does not want: every line must be out
// before the run waits on the loader (2 KB of uClibc more). So each call
// is one write(2) of a whole line, as a flushed printf's would be: the step
// lines and the progress field are counted in the calls per block. A
// console that is gone fails the write, which is not looked at: the run
// goes on without it. errno is left as it was.
#pragma once
#include <cstddef>
#include <unistd.h>

void say(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void put(int fd, const char* text);
void say_error(const char* label);
void write_text(int fd, const char* text, size_t len);
