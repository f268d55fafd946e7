/*
 * A firmware above 32 KiB that is almost all text: a 58 KB screen of lines
 * in code memory, Latin-1 letters and CR LF among them, sent out on P1. Its
 * code and the string's terminating 0 are what tell it from a text file.
 */
#include <8051.h>

#define LINE "The quick brown fox jumps over the lazy dog; 0123456789 \xE4\xF6\xFC\r\n"
#define LINES_16 LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE LINE
#define LINES_64 LINES_16 LINES_16 LINES_16 LINES_16
#define LINES_256 LINES_64 LINES_64 LINES_64 LINES_64

const __code char screen[] = LINES_256 LINES_256 LINES_256 LINES_64 LINES_64 LINES_64 LINES_16;

void main(void)
{
    unsigned int i;
    for (;;)
        for (i = 0; i < sizeof screen; ++i)
            P1 = screen[i];
}
