// The reason for a failed system call, in the words of perror.
//
//   error_text(err)   the text for errno value err
//
// The C library's own table of these texts is the largest piece of it in
// the board's binary (3.5 KB with the code that looks them up), for the
// handful of errors that opening, reading, writing, setting up and locking
// a serial port or an image file can meet. So the tool carries those
// texts itself, word for word as the C libraries print them (glibc and
// uClibc-ng agree on every one of them), and any other number as the C
// libraries print one they do not know: "Unknown error N".
#pragma once

const char* error_text(int err);
