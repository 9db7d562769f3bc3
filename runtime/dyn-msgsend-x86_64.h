/* The record the dynamic message-send wrappers fill for one send: the
 * caller's argument registers, where its stack arguments are, what to call,
 * and the result registers. Shared by the assembly and C++. */
/* clang-format off */
#ifndef BREVANE_DYN_MSGSEND_X86_64_H
#define BREVANE_DYN_MSGSEND_X86_64_H

#define DYN_GPR 0            /* rdi rsi rdx rcx r8 r9: 6 x 8 bytes */
#define DYN_RAX 48           /* al: vector-register count of a variadic call */
#define DYN_XMM 64           /* xmm0-xmm7: 8 x 16 bytes */
#define DYN_STACK_ARGS 192   /* the caller's stack-argument area */
#define DYN_STACK_SIZE 200   /* bytes of it to copy, a multiple of 16 */
#define DYN_TARGET 208       /* the native function to call */
#define DYN_RESULT_RAX 216
#define DYN_RESULT_RDX 224
#define DYN_RESULT_XMM0 240
#define DYN_RESULT_XMM1 256
#define DYN_CONTEXT_SIZE 272

/* Which of the four wrappers made the record. */
#define DYN_VARIANT_NORMAL 0
#define DYN_VARIANT_SUPER 1
#define DYN_VARIANT_STRET 2
#define DYN_VARIANT_SUPER_STRET 3

#ifdef __ASSEMBLER__
/* One wrapper: saves the argument registers into a record on its stack,
 * lets brevane_dyn_msgsend_invoke make the send (inside the exception
 * boundary), and returns the result registers the send left. */
.macro DYN_MSGSEND_WRAPPER name, target, variant
        .text
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        push    %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -16
        mov     %rsp, %rbp
        .cfi_def_cfa_register %rbp
        sub     $DYN_CONTEXT_SIZE, %rsp              /* keeps rsp 16-byte aligned */
        mov     %rdi, DYN_GPR + 0(%rsp)
        mov     %rsi, DYN_GPR + 8(%rsp)
        mov     %rdx, DYN_GPR + 16(%rsp)
        mov     %rcx, DYN_GPR + 24(%rsp)
        mov     %r8, DYN_GPR + 32(%rsp)
        mov     %r9, DYN_GPR + 40(%rsp)
        mov     %rax, DYN_RAX(%rsp)
        movdqa  %xmm0, DYN_XMM + 0(%rsp)
        movdqa  %xmm1, DYN_XMM + 16(%rsp)
        movdqa  %xmm2, DYN_XMM + 32(%rsp)
        movdqa  %xmm3, DYN_XMM + 48(%rsp)
        movdqa  %xmm4, DYN_XMM + 64(%rsp)
        movdqa  %xmm5, DYN_XMM + 80(%rsp)
        movdqa  %xmm6, DYN_XMM + 96(%rsp)
        movdqa  %xmm7, DYN_XMM + 112(%rsp)
        lea     16(%rbp), %rax                     /* the caller's stack arguments */
        mov     %rax, DYN_STACK_ARGS(%rsp)
        mov     \target@GOTPCREL(%rip), %rax
        mov     %rax, DYN_TARGET(%rsp)
        mov     %rsp, %rdi
        mov     $\variant, %esi
        call    brevane_dyn_msgsend_invoke@PLT
        mov     DYN_RESULT_RAX(%rsp), %rax
        mov     DYN_RESULT_RDX(%rsp), %rdx
        movdqa  DYN_RESULT_XMM0(%rsp), %xmm0
        movdqa  DYN_RESULT_XMM1(%rsp), %xmm1
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size   \name, . - \name
.endm
#endif

#endif
