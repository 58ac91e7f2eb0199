# Two symbols defined by value alone.
  .globl abs_value, abs_other
  .set abs_value, 0x1234
  .set abs_other, 0x5678
  .section .note.GNU-stack,"",@progbits
