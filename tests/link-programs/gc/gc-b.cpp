#include "gc.h"

__attribute__((used, section("gc_set"))) static char set_b[4] = "b";
static int table_b[16] = {1, 2, 3};
int unused_data_b[32] = {9};

int from_b(int x) { return inline_used(x) + table_b[x & 3]; }
int unused_b(int x) { return inline_unused(x) + unused_data_b[x & 31]; }

// A note outside any group stays; code only a hidden symbol names goes.
__asm__(".section .note.gc-kept,\"a\",@note\n.balign 4\n.long 4, 4, 1\n"
        ".asciz \"GCT\"\n.long 0\n.previous\n"
        ".section .text.hidden_unused,\"ax\",@progbits\n"
        ".globl hidden_unused\n.hidden hidden_unused\n"
        "hidden_unused:\nret\n.previous\n");
