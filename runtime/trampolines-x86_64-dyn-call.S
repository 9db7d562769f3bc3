/* brevane_dyn_call(record): makes the send a dynamic wrapper recorded, with
 * the caller's registers and stack arguments exactly as the caller passed
 * them, and stores the result registers back into the record. It has a
 * frame of its own with unwind information, so an exception the send
 * throws unwinds through it to the catch of its caller. */

#include "dyn-msgsend-x86_64.h"

        .text
        .globl  brevane_dyn_call
        .hidden brevane_dyn_call
        .type   brevane_dyn_call, @function
        .p2align 4
brevane_dyn_call:
        .cfi_startproc
        push    %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -16
        mov     %rsp, %rbp
        .cfi_def_cfa_register %rbp
        push    %rbx                                 /* rbx keeps the record across the send */
        .cfi_offset %rbx, -24
        sub     $8, %rsp                             /* rsp 16-byte aligned again */
        mov     %rdi, %rbx

        mov     DYN_STACK_SIZE(%rbx), %rcx
        sub     %rcx, %rsp                           /* room for the stack arguments */
        mov     %rsp, %rdi
        mov     DYN_STACK_ARGS(%rbx), %rsi
        cld
        rep movsb                                    /* copy them where the callee expects them */

        movdqa  DYN_XMM + 0(%rbx), %xmm0
        movdqa  DYN_XMM + 16(%rbx), %xmm1
        movdqa  DYN_XMM + 32(%rbx), %xmm2
        movdqa  DYN_XMM + 48(%rbx), %xmm3
        movdqa  DYN_XMM + 64(%rbx), %xmm4
        movdqa  DYN_XMM + 80(%rbx), %xmm5
        movdqa  DYN_XMM + 96(%rbx), %xmm6
        movdqa  DYN_XMM + 112(%rbx), %xmm7
        mov     DYN_GPR + 0(%rbx), %rdi
        mov     DYN_GPR + 8(%rbx), %rsi
        mov     DYN_GPR + 16(%rbx), %rdx
        mov     DYN_GPR + 24(%rbx), %rcx
        mov     DYN_GPR + 32(%rbx), %r8
        mov     DYN_GPR + 40(%rbx), %r9
        mov     DYN_RAX(%rbx), %rax
        call    *DYN_TARGET(%rbx)

        mov     %rax, DYN_RESULT_RAX(%rbx)
        mov     %rdx, DYN_RESULT_RDX(%rbx)
        movdqa  %xmm0, DYN_RESULT_XMM0(%rbx)
        movdqa  %xmm1, DYN_RESULT_XMM1(%rbx)
        mov     -8(%rbp), %rbx
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size   brevane_dyn_call, . - brevane_dyn_call

        .section .note.GNU-stack, "", @progbits
