/* brevane_dyn_call(record): makes the send a dynamic wrapper recorded, with
 * the caller's registers and stack arguments exactly as the caller passed
 * them, and stores the result registers back into the record. It has a
 * frame of its own with unwind information, so an exception the send
 * throws unwinds through it to the catch of its caller. */

#include "platform/register-record-x86_64.inc"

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

        mov     CALLSTATE_STACK_SIZE(%rbx), %rcx     /* a multiple of 16 */
        sub     %rcx, %rsp                           /* room for the stack arguments */
        mov     CALLSTATE_STACK_ARGS(%rbx), %rsi
        test    %rcx, %rcx
        jz      2f                                   /* nothing on the stack */
1:      movdqu  -16(%rsi,%rcx), %xmm0                /* 16 bytes at a time, last first: a string move */
        movdqu  %xmm0, -16(%rsp,%rcx)                /* starts far slower for frames this small */
        sub     $16, %rcx
        jnz     1b
2:

        LOAD_ARGUMENT_REGISTERS %rbx
        call    *CALLSTATE_TARGET(%rbx)
        SAVE_RESULT_REGISTERS %rbx

        mov     -8(%rbp), %rbx
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size   brevane_dyn_call, . - brevane_dyn_call

        .section .note.GNU-stack, "", @progbits
