/* The entry points that managed code installs as the implementations of
 * the methods it registers. Each loads its trampoline kind into r11 (a
 * scratch register no argument uses) and joins the common entry point,
 * which saves every argument register into a CallState record, runs the
 * engine through brevane_arch_trampoline, and returns the result registers
 * the engine left in the record. */

#include "trampolines-x86_64.h"

        .text

        .globl  brevane_x86_64_common_trampoline
        .hidden brevane_x86_64_common_trampoline
        .type   brevane_x86_64_common_trampoline, @function
        .p2align 4
brevane_x86_64_common_trampoline:
        .cfi_startproc
        push    %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -16
        mov     %rsp, %rbp                           /* stack arguments start at rbp + 16 */
        .cfi_def_cfa_register %rbp
        sub     $CALLSTATE_SIZE, %rsp                /* keeps rsp 16-byte aligned */
        mov     %r11, CALLSTATE_TYPE(%rsp)
        mov     %rdi, CALLSTATE_RDI(%rsp)
        mov     %rsi, CALLSTATE_RSI(%rsp)
        mov     %rdx, CALLSTATE_RDX(%rsp)
        mov     %rcx, CALLSTATE_RCX(%rsp)
        mov     %r8, CALLSTATE_R8(%rsp)
        mov     %r9, CALLSTATE_R9(%rsp)
        mov     %rbp, CALLSTATE_RBP(%rsp)
        movdqa  %xmm0, CALLSTATE_XMM0 + 0(%rsp)
        movdqa  %xmm1, CALLSTATE_XMM0 + 16(%rsp)
        movdqa  %xmm2, CALLSTATE_XMM0 + 32(%rsp)
        movdqa  %xmm3, CALLSTATE_XMM0 + 48(%rsp)
        movdqa  %xmm4, CALLSTATE_XMM0 + 64(%rsp)
        movdqa  %xmm5, CALLSTATE_XMM0 + 80(%rsp)
        movdqa  %xmm6, CALLSTATE_XMM0 + 96(%rsp)
        movdqa  %xmm7, CALLSTATE_XMM0 + 112(%rsp)
        mov     %rsp, %rdi
        call    brevane_arch_trampoline@PLT
        mov     CALLSTATE_RSI(%rsp), %rax            /* the result registers, as the engine left them */
        mov     CALLSTATE_RDX(%rsp), %rdx
        movdqa  CALLSTATE_XMM0 + 0(%rsp), %xmm0
        movdqa  CALLSTATE_XMM0 + 16(%rsp), %xmm1
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size   brevane_x86_64_common_trampoline, . - brevane_x86_64_common_trampoline

.macro ENTRY_POINT name, kind
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        mov     $\kind, %r11d
        jmp     brevane_x86_64_common_trampoline
        .cfi_endproc
        .size   \name, . - \name
.endm

ENTRY_POINT brevane_trampoline, 0x00
ENTRY_POINT brevane_static_trampoline, 0x01
ENTRY_POINT brevane_ctor_trampoline, 0x02
ENTRY_POINT brevane_fpret_single_trampoline, 0x04
ENTRY_POINT brevane_static_fpret_single_trampoline, 0x05
ENTRY_POINT brevane_fpret_double_trampoline, 0x08
ENTRY_POINT brevane_static_fpret_double_trampoline, 0x09
ENTRY_POINT brevane_stret_trampoline, 0x10
ENTRY_POINT brevane_static_stret_trampoline, 0x11
ENTRY_POINT brevane_longret_trampoline, 0x20
ENTRY_POINT brevane_static_longret_trampoline, 0x21

        .section .note.GNU-stack, "", @progbits
