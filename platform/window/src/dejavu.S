/* The DejaVu Sans font, linked into the program so text renders without any font files. */
    .section .rodata
    .global kavri_dejavu_sans_start
    .global kavri_dejavu_sans_end
    .balign 16
kavri_dejavu_sans_start:
    .incbin KAVRI_DEJAVU_PATH
kavri_dejavu_sans_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
