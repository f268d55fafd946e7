/* Constant tables in code memory, as firmware keeps them: a ramp, a CRC
 * table, a font and messages. */
#include <8051.h>

#define R4(a) (a) & 0xFF, (a + 1) & 0xFF, (a + 2) & 0xFF, (a + 3) & 0xFF
#define R16(a) R4(a), R4(a + 4), R4(a + 8), R4(a + 12)
#define R64(a) R16(a), R16(a + 16), R16(a + 32), R16(a + 48)
#define R256(a) R64(a), R64(a + 64), R64(a + 128), R64(a + 192)

const __code unsigned char ramp[256] = {R256(0)};
/* Each entry keeps only the low byte of 0x1021 + i: 0x21 up to 0xFF, then 0x00 to 0x20. */
const __code unsigned int crc_table[256] = {R256(0x1021)};
/* Bytes and rows not listed are zero, so the array still fills 96 * 8 = 768 bytes. */
const __code unsigned char font[96][8] = {
    {0x00, 0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18},
    {0x36, 0x36, 0x14},
    {0x6C, 0x6C, 0xFE, 0x6C, 0xFE, 0x6C, 0x6C},
    {0x7C, 0xC6, 0xC6, 0xD6, 0xC6, 0xC6, 0x7C},
};
const char *const __code messages[] = {
    "Ready.",
    "Error: checksum mismatch in block",
    "Calibrating the sensor, please wait",
    "Temperature out of range",
    "Battery low: replace the cells soon",
    "Configuration saved",
};

static unsigned int table_sum(void)
{
    unsigned int sum = 0, i;
    for (i = 0; i < 256; ++i)
        sum += ramp[i] ^ crc_table[i];
    /* The cast walks the rows as one run of 768 bytes, zero-filled ones included. */
    for (i = 0; i < sizeof font; ++i)
        sum += ((const __code unsigned char *)font)[i];
    return sum;
}

void main(void)
{
    unsigned char i = 0;
    for (;;) {
        P1 = table_sum();
        /* i wraps from 255 to 0, so the cycle of six breaks there: 255 % 6 is 3, and message 0
           follows. */
        P2 = messages[i % 6][0];
        ++i;
    }
}
