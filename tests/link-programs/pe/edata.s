# The export directory of pe/dll.c: mini.dll exporting add and get.
  .section .edata,"dr"
  .p2align 2
dir:
  .long 0, 0
  .short 0, 0
  .rva dllname
  .long 1, 2, 2
  .rva functions, names, ordinals
functions:
  .rva add, get
names:
  .rva n_add, n_get
ordinals:
  .short 0, 1
dllname: .asciz "mini.dll"
n_add: .asciz "add"
n_get: .asciz "get"
