# An import table written out by hand, found through the ".idata"
# section, with its address table between the globals __IAT_start__ and
# __IAT_end__.  The program exits through it.
  .text
  .globl mainCRTStartup
mainCRTStartup:
  subq $40, %rsp
  movl $7, %ecx
  callq *__imp_ExitProcess(%rip)

  .section .idata$2,"dw"
  .rva lookup
  .long 0, 0
  .rva dll
  .rva __imp_ExitProcess
  .long 0, 0, 0, 0, 0

  .section .idata$4,"dw"
lookup:
  .rva hint
  .long 0
  .quad 0

  .section .idata$5,"dw"
  .globl __IAT_start__
__IAT_start__:
__imp_ExitProcess:
  .rva hint
  .long 0
  .quad 0
  .globl __IAT_end__
__IAT_end__:

  .section .idata$6,"dw"
hint:
  .short 0
  .asciz "ExitProcess"
dll:
  .asciz "kernel32.dll"
