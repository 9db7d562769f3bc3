/* objc_msgSend and its super and struct-return forms for x86-64 System V,
 * over the GNU runtime.
 *
 * Fast path: the same dispatch-table read that objc_msg_lookup does, using
 * only the scratch registers r10 and r11, then a tail jump, so every
 * argument register (rdi..r9, xmm0..xmm7, al for variadic callees) and the
 * stack arguments reach the method untouched.
 * Slow path (class not yet initialized, method not cached, forwarding):
 * save every argument register, call the runtime's lookup, restore, jump.
 * A nil receiver returns 0 in rax, rdx, xmm0 and xmm1. */

#include "msgsend-x86_64.h"
#include "platform/register-record-x86_64.inc"

        .text

/* Looks up SEL in the dispatch table of the class in r11; leaves the IMP in
 * r10 or goes to \slow when the table has none (the runtime then decides). */
.macro DTABLE_LOOKUP sel, slow
        mov     CLASS_DTABLE(%r11), %r11           /* r11 = class->dtable */
        mov     SEL_ID_BOFFSET(\sel), %r10d        /* r10 = bucket index */
        shl     $BUCKET_SHIFT, %r10d
        add     SEL_ID_EOFFSET(\sel), %r10d        /* r10 = flat index (32-bit, as the runtime computes it) */
        cmp     SARRAY_CAPACITY(%r11), %r10
        jae     \slow                              /* outside the table: runtime's empty bucket, ask the runtime */
        mov     SARRAY_BUCKETS(%r11), %r11
        mov     SEL_ID_BOFFSET(\sel), %r10d
        mov     (%r11,%r10,8), %r11                /* r11 = buckets[boffset] */
        mov     SEL_ID_EOFFSET(\sel), %r10d
        mov     (%r11,%r10,8), %r10                /* r10 = bucket->elems[eoffset] */
        test    %r10, %r10
        jz      \slow                              /* not installed yet: +initialize or forwarding */
.endm

/* The nil receiver's answer: zero in every result register, or, for a
 * struct returned through memory, the caller's memory left alone. */
.macro RETURN_NIL nil_stret
        .if \nil_stret
        mov     %rdi, %rax                         /* struct address back, memory untouched */
        .else
        xor     %eax, %eax
        xor     %edx, %edx
        xorps   %xmm0, %xmm0
        xorps   %xmm1, %xmm1
        .endif
        ret
.endm

/* The slow path: asks the runtime's \lookup(\first, \sel) with every argument
 * register saved, and leaves the IMP in r11 with the arguments restored. */
.macro SLOW_LOOKUP lookup, first, sel
        RECORD_FRAME_ENTER
        SAVE_ARGUMENT_REGISTERS %rsp
        .ifnc \first, %rdi
        mov     \first, %rdi                       /* stret: the receiver moves to the first argument */
        .endif
        .ifnc \sel, %rsi
        mov     \sel, %rsi
        .endif
        call    \lookup@PLT
        mov     %rax, %r11                         /* the IMP, in a register no argument uses */
        LOAD_ARGUMENT_REGISTERS %rsp
        RECORD_FRAME_LEAVE
.endm

/* Normal sends: receiver in \recv, selector in \sel. */
.macro MSGSEND name, recv, sel, nil_stret
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        test    \recv, \recv
        jz      1f                                 /* nil receiver */
        mov     (\recv), %r11                      /* r11 = receiver->isa */
        DTABLE_LOOKUP \sel, 2f
        jmp     *%r10
1:
        RETURN_NIL \nil_stret
2:
        SLOW_LOOKUP objc_msg_lookup, \recv, \sel
        jmp     *%r11
        .cfi_endproc
        .size   \name, . - \name
.endm

/* Super sends: \sup points to { receiver, class to start the lookup at }.
 * The method gets the receiver in place of the record. */
.macro MSGSEND_SUPER name, sup, sel, nil_stret
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
        .cfi_startproc
        cmpq    $0, SUPER_RECEIVER(\sup)
        je      1f                                 /* nil receiver */
        mov     SUPER_CLASS(\sup), %r11            /* r11 = the class to search */
        DTABLE_LOOKUP \sel, 2f
        mov     SUPER_RECEIVER(\sup), \sup         /* the receiver replaces the record */
        jmp     *%r10
1:
        RETURN_NIL \nil_stret
2:
        SLOW_LOOKUP objc_msg_lookup_super, \sup, \sel
        mov     SUPER_RECEIVER(\sup), \sup
        jmp     *%r11
        .cfi_endproc
        .size   \name, . - \name
.endm

/* The fast path alone, for the test that checks the layout assumptions:
 * platform_dtable_lookup(cls, sel) returns the cached IMP or 0. Hidden. */
        .globl  platform_dtable_lookup
        .hidden platform_dtable_lookup
        .type   platform_dtable_lookup, @function
        .p2align 4
platform_dtable_lookup:
        .cfi_startproc
        mov     %rdi, %r11
        DTABLE_LOOKUP %rsi, 1f
        mov     %r10, %rax
        ret
1:
        xor     %eax, %eax
        ret
        .cfi_endproc
        .size   platform_dtable_lookup, . - platform_dtable_lookup

MSGSEND        objc_msgSend,            %rdi, %rsi, 0
MSGSEND        objc_msgSend_stret,      %rsi, %rdx, 1
MSGSEND_SUPER  objc_msgSendSuper,       %rdi, %rsi, 0
MSGSEND_SUPER  objc_msgSendSuper_stret, %rsi, %rdx, 1

        .section .note.GNU-stack, "", @progbits
