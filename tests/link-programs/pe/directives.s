# Embedded commands: the stack sizes, and attributes that make the data
# section .mine read-only and the data section .run code.
  .section .drectve,"yn"
  .ascii " -stack 0x200000,0x2000 -attr .mine R -attr .run RX"
  .text
  .globl mainCRTStartup
mainCRTStartup:
  movl mine(%rip), %eax
  retq
  .section .mine,"dw"
mine:
  .long 5
  .section .run,"dw"
  .byte 0xc3
