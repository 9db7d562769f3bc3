/* The four dynamic message-send wrappers. Each keeps the caller's argument
 * registers where they are, asks its plan function (dyn-msgsend-x86_64.mm,
 * which preserves every register but r11) how many bytes of the
 * caller's stack arguments to copy and whether to catch, copies them below
 * its frame, and sends. Results come back in rax, rdx, xmm0, xmm1 (and
 * memory for _stret) untouched, as nothing runs after the send.
 *
 * The catch is the send's call site in the wrapper's own exception table:
 * the Objective-C runtime's personality matches NSException and its
 * subclasses there and lands on a pad that hands the exception to the
 * exception marshalling. The non-throwing path pays nothing for it. When
 * marshalling of Objective-C exceptions is disabled, the send is made from
 * a call site without a landing pad, so the exception unwinds on. */
/* clang-format off */
#ifndef BREVANE_DYN_MSGSEND_X86_64_H
#define BREVANE_DYN_MSGSEND_X86_64_H

#ifdef __ASSEMBLER__

/* Copies r11 bytes (a non-zero multiple of 16) of the caller's stack
 * arguments to the bottom of the stack; touches r10, r11, xmm8-xmm15 (no
 * argument register). The frame's headroom alone, the most common copy,
 * is made in one unrolled run. */
.macro DYN_COPY_STACK_ARGUMENTS
        sub     %r11, %rsp
        cmp     $128, %r11
        jne     7f
        movdqu  16(%rbp), %xmm8
        movdqu  32(%rbp), %xmm9
        movdqu  48(%rbp), %xmm10
        movdqu  64(%rbp), %xmm11
        movdqu  80(%rbp), %xmm12
        movdqu  96(%rbp), %xmm13
        movdqu  112(%rbp), %xmm14
        movdqu  128(%rbp), %xmm15
        movdqa  %xmm8, (%rsp)
        movdqa  %xmm9, 16(%rsp)
        movdqa  %xmm10, 32(%rsp)
        movdqa  %xmm11, 48(%rsp)
        movdqa  %xmm12, 64(%rsp)
        movdqa  %xmm13, 80(%rsp)
        movdqa  %xmm14, 96(%rsp)
        movdqa  %xmm15, 112(%rsp)
        jmp     9f
7:      lea     16(%rbp), %r10
8:      movdqu  -16(%r10,%r11), %xmm8
        movdqu  %xmm8, -16(%rsp,%r11)
        sub     $16, %r11
        jnz     8b
9:
.endm

.macro DYN_MSGSEND_WRAPPER name, target, plan
        .text
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        .cfi_personality 0x9b, DW.ref.__gnu_objc_personality_v0
        .cfi_lsda 0x1b, .Ldyn_lsda_\name
        push    %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -16
        mov     %rsp, %rbp
        .cfi_def_cfa_register %rbp
        call    \plan@PLT                            /* every argument register stays as it is */
        mov     brevane_dyn_send_plan@GOTTPOFF(%rip), %r11
        mov     %fs:(%r11), %r11
        test    $1, %r11b
        jnz     .Ldyn_uncaught_\name
        test    %r11, %r11
        jz      .Ldyn_caught_\name
        DYN_COPY_STACK_ARGUMENTS
.Ldyn_caught_\name:
        call    *\target@GOTPCREL(%rip)
.Ldyn_caught_end_\name:
        .cfi_remember_state
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_restore_state
.Ldyn_uncaught_\name:
        and     $-2, %r11
        jz      2f
        DYN_COPY_STACK_ARGUMENTS
2:      call    *\target@GOTPCREL(%rip)
        .cfi_remember_state
        leave
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_restore_state
.Ldyn_landing_pad_\name:                             /* rax: the NSException; rsp as at the send */
        mov     %rax, %rdi
        call    brevane_process_nsexception@PLT      /* returns only when it made a managed exception pending */
        leave
        .cfi_def_cfa %rsp, 8
        ret
.Ldyn_end_\name:
        .cfi_endproc
        .size   \name, . - \name

        /* The exception table: the send alone has the landing pad, for
         * NSException (type 1); every other call passes exceptions on. */
        .section .gcc_except_table, "a", @progbits
        .p2align 2
.Ldyn_lsda_\name:
        .byte   0xff                                 /* landing pads from the function's start */
        .byte   0x9b                                 /* types: indirect, pc-relative, 4 bytes */
        .uleb128 .Ldyn_types_\name - .Ldyn_types_ref_\name
.Ldyn_types_ref_\name:
        .byte   0x01                                 /* call sites: uleb128 */
        .uleb128 .Ldyn_sites_end_\name - .Ldyn_sites_\name
.Ldyn_sites_\name:
        .uleb128 0                                   /* the plan, the copy: no landing pad */
        .uleb128 .Ldyn_caught_\name - \name
        .uleb128 0
        .byte   0
        .uleb128 .Ldyn_caught_\name - \name          /* the caught send */
        .uleb128 .Ldyn_caught_end_\name - .Ldyn_caught_\name
        .uleb128 .Ldyn_landing_pad_\name - \name
        .byte   1
        .uleb128 .Ldyn_caught_end_\name - \name      /* the uncaught send, the marshalling */
        .uleb128 .Ldyn_end_\name - .Ldyn_caught_end_\name
        .uleb128 0
        .byte   0
.Ldyn_sites_end_\name:
        .byte   1                                    /* action 1: type 1, */
        .byte   0                                    /* nothing further */
        .p2align 2
.Ldyn_type1_\name:
        .long   .Ldyn_nsexception_ref_\name - .Ldyn_type1_\name
.Ldyn_types_\name:

        /* A catch type is the class's name, as the runtime's personality reads it. */
        .section .data.rel.ro, "aw", @progbits
        .p2align 3
.Ldyn_nsexception_ref_\name:
        .quad   .Ldyn_nsexception_name_\name
        .section .rodata.str1.1, "aMS", @progbits, 1
.Ldyn_nsexception_name_\name:
        .asciz  "NSException"

        .hidden DW.ref.__gnu_objc_personality_v0
        .weak   DW.ref.__gnu_objc_personality_v0
        .section .data.DW.ref.__gnu_objc_personality_v0, "aGw", @progbits, DW.ref.__gnu_objc_personality_v0, comdat
        .p2align 3
        .type   DW.ref.__gnu_objc_personality_v0, @object
        .size   DW.ref.__gnu_objc_personality_v0, 8
DW.ref.__gnu_objc_personality_v0:
        .quad   __gnu_objc_personality_v0
        .text
.endm
#endif

#endif
