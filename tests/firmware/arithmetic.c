/* long and float arithmetic from SDCC's library. */
#include <8051.h>
#include <stdlib.h>

__xdata long totals[16];
__xdata float level;

void main(void)
{
    unsigned char i;
    srand(7);
    for (;;) {
        /* Dividing by i + 1 keeps the divisor between 1 and 16, so the first pass does not divide
           by zero. */
        for (i = 0; i < 16; ++i)
            totals[i] = totals[i] * 3 + rand() / (i + 1) - (long)i * 100000;
        level = level * 1.5f + totals[3] / 7.0f;
        P1 = (unsigned char)totals[5];
        P2 = (unsigned char)(long)level;
    }
}
