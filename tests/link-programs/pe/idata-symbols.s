# An import table written out by hand, its parts marked by the globals
# ".idata$2" (the descriptors), ".idata$4" (the lookup table, which ends
# the descriptors), ".idata$5" (the address table) and ".idata$6" (the
# names, which end the address table).  The program exits through it.
  .text
  .globl mainCRTStartup
mainCRTStartup:
  subq $40, %rsp
  movl $7, %ecx
  callq *__imp_ExitProcess(%rip)

  .section .idata$2,"dw"
  .globl ".idata$2"
".idata$2":
  .rva lookup
  .long 0, 0
  .rva dll
  .rva __imp_ExitProcess
  .long 0, 0, 0, 0, 0

  .section .idata$4,"dw"
  .globl ".idata$4"
".idata$4":
lookup:
  .rva hint
  .long 0
  .quad 0

  .section .idata$5,"dw"
  .globl ".idata$5"
".idata$5":
__imp_ExitProcess:
  .rva hint
  .long 0
  .quad 0

  .section .idata$6,"dw"
  .globl ".idata$6"
".idata$6":
hint:
  .short 0
  .asciz "ExitProcess"
dll:
  .asciz "kernel32.dll"
