# A writable member of .mine from an input without embedded commands:
# linked with directives, .mine stays writable.
  .section .mine,"dw"
other:
  .long 7
