/*
 * A small firmware to program into an 8051: it brings up the UART the way a
 * board with an 11.0592 MHz crystal does, greets, reports the size and the
 * CRC-16 of its own code as it finds it in code memory, counts a little and
 * then idles. Compare the size and CRC with the flat binary on the host: a
 * block lost, doubled or damaged on the way shows up as a different figure.
 */
#include <8051.h>

/* Timer 1 in mode 2 (8-bit auto-reload) at SMOD=0: 11059200 / 12 / 32 / 3
 * = 9600 baud. The crystal is picked for exactly this division. */
#define BAUD_9600_RELOAD 0xFD

static void uart_init(void)
{
    SCON = 0x50;                   /* mode 1: 8 data bits, receiver on */
    TMOD = (TMOD & 0x0F) | 0x20;   /* timer 1, mode 2; leave timer 0 alone */
    TH1 = BAUD_9600_RELOAD;
    TL1 = BAUD_9600_RELOAD;
    TR1 = 1;
    TI = 1;                        /* the transmitter starts out ready */
}

static void put_char(char c)
{
    while (!TI)
        ;
    TI = 0;
    SBUF = c;
}

static void put_str(const char *s)
{
    while (*s)
        put_char(*s++);
}

static void put_dec(unsigned int v)
{
    char digits[5];
    unsigned char n = 0;
    do {
        digits[n++] = '0' + v % 10;
        v /= 10;
    } while (v);
    while (n)
        put_char(digits[--n]);
}

static void put_hex4(unsigned int v)
{
    static const char hex[] = "0123456789ABCDEF";
    put_char(hex[(v >> 12) & 15]);
    put_char(hex[(v >> 8) & 15]);
    put_char(hex[(v >> 4) & 15]);
    put_char(hex[v & 15]);
}

/* The linker places the initialiser data of xdata (XINIT) last in code
 * memory, so its end is the end of the image that makebin writes. */
static unsigned int code_end(void) __naked
{
    __asm
        .globl  s_XINIT
        .globl  l_XINIT
        mov     a,#<s_XINIT
        add     a,#<l_XINIT
        mov     dpl,a
        mov     a,#>s_XINIT
        addc    a,#>l_XINIT
        mov     dph,a
        ret
    __endasm;
}

/* CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection. */
static unsigned int code_crc(unsigned int len)
{
    const __code unsigned char *p = (const __code unsigned char *)0;
    unsigned int crc = 0xFFFF;
    while (len--) {
        unsigned char bit;
        crc ^= (unsigned int)*p++ << 8;
        for (bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
}

void main(void)
{
    unsigned int len = code_end();
    unsigned char i;

    uart_init();
    put_str("Hello from the 8051\r\n");
    put_str("Code: ");
    put_dec(len);
    put_str(" bytes, CRC-16 ");
    put_hex4(code_crc(len));
    put_str("\r\nCounting:");
    for (i = 1; i <= 10; i++) {
        put_char(' ');
        put_dec(i);
    }
    put_str("\r\nIdle.\r\n");
    for (;;)
        ;
}
