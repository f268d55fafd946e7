/* printf from SDCC's library, structures in external RAM, strings. */
#include <8051.h>
#include <stdio.h>
#include <string.h>

int putchar(int c)
{
    while (!TI)
        ;
    /* Cleared before SBUF starts the next byte, whose completion sets it again. */
    TI = 0;
    SBUF = c;
    return c;
}

struct reading {
    char name[12];
    long value;
    unsigned char flags;
};

__xdata struct reading readings[8];

void main(void)
{
    unsigned char i;
    SCON = 0x50;
    TMOD = 0x20;
    TH1 = 0xFD;
    TR1 = 1;
    /* putchar waits for TI before each byte, so the first call would hang without this. */
    TI = 1;
    for (i = 0; i < 8; ++i) {
        strcpy(readings[i].name, "sensor");
        /* Replaces the terminating 0 of "sensor"; name[7], zero since startup, now ends the
           string. */
        readings[i].name[6] = '0' + i;
        readings[i].value = 1000L * i - 3;
        readings[i].flags = i * 3;
    }
    printf("Firmware %s\n", "1.0");
    for (i = 0; i < 8; ++i)
        printf("%-10s %8ld %02x %u\n", readings[i].name, readings[i].value, readings[i].flags, (unsigned)i);
    for (;;)
        ;
}
