/* The entry points that managed code installs as the implementations of
 * the methods it registers. Each loads its trampoline kind into r11 (a
 * scratch register no argument uses) and joins the common entry point,
 * which saves every argument register into a CallState record, runs the
 * engine through brevane_arch_trampoline, and returns the result registers
 * the engine left in the record. */

#include "platform/register-record-x86_64.inc"
#include "trampoline-kinds.h"

        .text

        .globl  brevane_x86_64_common_trampoline
        .hidden brevane_x86_64_common_trampoline
        .type   brevane_x86_64_common_trampoline, @function
        .p2align 4
brevane_x86_64_common_trampoline:
        .cfi_startproc
        RECORD_FRAME_ENTER
        SAVE_ARGUMENT_REGISTERS %rsp
        mov     %r11, CALLSTATE_KIND(%rsp)           /* the entry point's kind */
        lea     16(%rbp), %rax                       /* above the saved rbp and the return address */
        mov     %rax, CALLSTATE_STACK_ARGS(%rsp)
        mov     %rsp, %rdi
        call    brevane_arch_trampoline@PLT
        LOAD_RESULT_REGISTERS %rsp                   /* as the engine left them */
        RECORD_FRAME_LEAVE
        ret
        .cfi_endproc
        .size   brevane_x86_64_common_trampoline, . - brevane_x86_64_common_trampoline

.macro ENTRY_POINT name, kind
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        mov     $(\kind), %r11d                      /* r11 carries no argument */
        jmp     brevane_x86_64_common_trampoline
        .cfi_endproc
        .size   \name, . - \name
.endm

ENTRY_POINT brevane_trampoline, TRAMPOLINE_KIND_NORMAL
ENTRY_POINT brevane_static_trampoline, TRAMPOLINE_KIND_STATIC
ENTRY_POINT brevane_ctor_trampoline, TRAMPOLINE_KIND_CTOR
ENTRY_POINT brevane_fpret_single_trampoline, TRAMPOLINE_KIND_FPRET_SINGLE
ENTRY_POINT brevane_static_fpret_single_trampoline, TRAMPOLINE_KIND_STATIC | TRAMPOLINE_KIND_FPRET_SINGLE
ENTRY_POINT brevane_fpret_double_trampoline, TRAMPOLINE_KIND_FPRET_DOUBLE
ENTRY_POINT brevane_static_fpret_double_trampoline, TRAMPOLINE_KIND_STATIC | TRAMPOLINE_KIND_FPRET_DOUBLE
ENTRY_POINT brevane_stret_trampoline, TRAMPOLINE_KIND_STRET
ENTRY_POINT brevane_static_stret_trampoline, TRAMPOLINE_KIND_STATIC | TRAMPOLINE_KIND_STRET
ENTRY_POINT brevane_longret_trampoline, TRAMPOLINE_KIND_LONGRET
ENTRY_POINT brevane_static_longret_trampoline, TRAMPOLINE_KIND_STATIC | TRAMPOLINE_KIND_LONGRET

        .section .note.GNU-stack, "", @progbits
