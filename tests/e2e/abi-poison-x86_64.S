/* abi_poison(): fills the 4 KiB below the caller's stack pointer and every
 * scratch register with a pattern, so that a callee reading an argument
 * from the wrong register or stack slot finds the pattern, never a stale
 * copy of the right value. */

        .text
        .globl  abi_poison
        .hidden abi_poison
        .type   abi_poison, @function
        .p2align 4
abi_poison:
        .cfi_startproc
        movabs  $0xa5a5a5a5a5a5a5a5, %rax            /* the pattern */
        lea     -4096(%rsp), %rdi                    /* the callee frames to come, not our return address */
        mov     $512, %ecx                           /* 4096 bytes in quadwords */
        cld
        rep stosq                                    /* fills [rsp - 4096, rsp) */
        mov     %rax, %rcx                           /* every integer scratch register */
        mov     %rax, %rdx
        mov     %rax, %rsi
        mov     %rax, %rdi
        mov     %rax, %r8
        mov     %rax, %r9
        mov     %rax, %r10
        mov     %rax, %r11
        movq    %rax, %xmm0                          /* every SSE register, both halves */
        punpcklqdq %xmm0, %xmm0
        movdqa  %xmm0, %xmm1
        movdqa  %xmm0, %xmm2
        movdqa  %xmm0, %xmm3
        movdqa  %xmm0, %xmm4
        movdqa  %xmm0, %xmm5
        movdqa  %xmm0, %xmm6
        movdqa  %xmm0, %xmm7
        movdqa  %xmm0, %xmm8
        movdqa  %xmm0, %xmm9
        movdqa  %xmm0, %xmm10
        movdqa  %xmm0, %xmm11
        movdqa  %xmm0, %xmm12
        movdqa  %xmm0, %xmm13
        movdqa  %xmm0, %xmm14
        movdqa  %xmm0, %xmm15
        ret
        .cfi_endproc
        .size   abi_poison, . - abi_poison

        .section .note.GNU-stack, "", @progbits
