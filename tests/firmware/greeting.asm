; A short jump over a greeting: 60 bytes of text before the first control
; byte, the string's terminating 0.
        .area   CSEG    (ABS,CODE)
        .org    0x0000
        sjmp    start
msg:    .ascii  "Hello, 8051 world! This is a greeting from the firmware."
        .db     0x0D, 0x0A, 0
start:  mov     scon,#0x50
        mov     tmod,#0x20
        mov     th1,#0xFD
        setb    tr1
        setb    ti
again:  mov     dptr,#msg
next:   clr     a
        movc    a,@a+dptr
        jz      again
        jnb     ti,.
        clr     ti
        mov     sbuf,a
        inc     dptr
        sjmp    next
