/*
 * Interrupt-driven firmware: timer 0 ticks every millisecond in register
 * bank 1, the UART and external interrupt 0 are served, timer 1 in bank 2.
 * SDCC puts a jump in each interrupt vector it uses and RETI in the others.
 */
#include <8051.h>

volatile unsigned int ticks;
volatile unsigned char edges, received, seen;

void timer0_isr(void) __interrupt(1) __using(1)
{
    TH0 = 0xFC;
    TL0 = 0x66;
    ++ticks;
    P1_0 = !P1_0;
}

void external0_isr(void) __interrupt(0)
{
    ++edges;
}

void timer1_isr(void) __interrupt(3) __using(2)
{
    seen = P3;
}

void serial_isr(void) __interrupt(4)
{
    if (RI) {
        RI = 0;
        received = SBUF;
    }
    if (TI)
        TI = 0;
}

static void wait_ms(unsigned int n)
{
    unsigned int start = ticks;
    while ((unsigned int)(ticks - start) < n)
        ;
}

void main(void)
{
    TMOD = 0x21;
    TH0 = 0xFC;
    TL0 = 0x66;
    TH1 = 0xFD;
    SCON = 0x50;
    IT0 = 1;
    ET0 = 1;
    EX0 = 1;
    ES = 1;
    ET1 = 1;
    EA = 1;
    TR0 = 1;
    TR1 = 1;
    for (;;) {
        wait_ms(500);
        P2 = edges ^ received;
    }
}
