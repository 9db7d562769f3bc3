/* The four dynamic message-send wrappers: each saves the caller's argument
 * registers into a CallState record on its stack, lets
 * brevane_dyn_msgsend_invoke make the send (inside the exception boundary),
 * and returns the result registers the send left. */
/* clang-format off */
#ifndef BREVANE_DYN_MSGSEND_X86_64_H
#define BREVANE_DYN_MSGSEND_X86_64_H

/* Which of the four wrappers made the record. */
#define DYN_VARIANT_NORMAL 0
#define DYN_VARIANT_SUPER 1
#define DYN_VARIANT_STRET 2
#define DYN_VARIANT_SUPER_STRET 3

#ifdef __ASSEMBLER__
#include "platform/register-record-x86_64.inc"

.macro DYN_MSGSEND_WRAPPER name, target, variant
        .text
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        RECORD_FRAME_ENTER
        SAVE_ARGUMENT_REGISTERS %rsp
        lea     16(%rbp), %rax                       /* the caller's stack arguments */
        mov     %rax, CALLSTATE_STACK_ARGS(%rsp)
        mov     \target@GOTPCREL(%rip), %rax
        mov     %rax, CALLSTATE_TARGET(%rsp)
        mov     %rsp, %rdi
        mov     $\variant, %esi
        call    brevane_dyn_msgsend_invoke@PLT
        LOAD_RESULT_REGISTERS %rsp
        RECORD_FRAME_LEAVE
        ret
        .cfi_endproc
        .size   \name, . - \name
.endm
#endif

#endif
