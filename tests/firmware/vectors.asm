; Assembly as written by hand: the reset vector jumps over the interrupt
; vectors, timer 0's vector jumps to its handler.
        .area   CSEG    (ABS,CODE)
        .org    0x0000
        ljmp    start
        .org    0x000B
        ljmp    timer0
        .org    0x0030
start:  mov     sp,#0x60
        mov     tmod,#0x01
        mov     th0,#0xFC
        mov     tl0,#0x66
        setb    et0
        setb    ea
        setb    tr0
loop:   mov     a,r7
        mov     p1,a
        sjmp    loop
timer0: mov     th0,#0xFC
        mov     tl0,#0x66
        inc     r7
        reti
