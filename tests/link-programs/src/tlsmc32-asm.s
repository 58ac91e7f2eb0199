# i386 thread-local accesses the compiler does not emit: a TLS
# descriptor, the positive local-exec offset (R_386_TLS_LE_32) and
# R_386_TLS_GOTIE.  (ld.lld, the reference, has no R_386_TLS_IE_32.)
        .text
        .macro got_base
        call 1f
1:      popl %ebx
        addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        .endm

        .globl desc_get
        .type desc_get,@function
desc_get:
        pushl %ebx
        got_base
        leal mc_desc@tlsdesc(%ebx), %eax
        call *mc_desc@tlscall(%eax)
        movl %gs:(%eax), %eax
        popl %ebx
        ret

        .globl le32_get
        .type le32_get,@function
le32_get:
        movl %gs:0, %eax
        subl $mc_le32@tpoff, %eax
        movl (%eax), %eax
        ret

        .globl gotie_get
        .type gotie_get,@function
gotie_get:
        pushl %ebx
        got_base
        movl mc_gotie@gotntpoff(%ebx), %ecx
        movl %gs:(%ecx), %eax
        popl %ebx
        ret

        .section .note.GNU-stack,"",@progbits
