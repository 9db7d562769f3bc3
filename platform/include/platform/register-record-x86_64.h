/* The argument and result registers of one x86-64 System V call, as the
 * assembly saves and loads them (platform/include/platform/
 * register-record-x86_64.inc) and C++ reads and writes them. One record
 * serves every piece of code that stands between a caller and its callee:
 * the message-send slow path and the trampoline entry point. */
/* clang-format off */
#ifndef BREVANE_PLATFORM_REGISTER_RECORD_X86_64_H
#define BREVANE_PLATFORM_REGISTER_RECORD_X86_64_H

#define CALLSTATE_XMM 0           /* xmm0-xmm7, 16 bytes each; xmm0 and xmm1 are also the result */
#define CALLSTATE_RDI 128         /* the integer argument registers, in argument order */
#define CALLSTATE_RSI 136
#define CALLSTATE_RDX 144         /* also the second integer result */
#define CALLSTATE_RCX 152
#define CALLSTATE_R8 160
#define CALLSTATE_R9 168
#define CALLSTATE_RAX 176         /* on entry al: vector registers of a variadic call; the first integer result */
#define CALLSTATE_KIND 184        /* r11 on entry to a trampoline: its kind */
#define CALLSTATE_STACK_ARGS 192  /* the caller's first stack argument */
#define CALLSTATE_SIZE 224        /* a multiple of 16, so that the record keeps the stack aligned */

#define CALLSTATE_INTEGER_REGISTERS 6
#define CALLSTATE_SSE_REGISTERS 8

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct alignas(16) CallState {
  uint8_t xmm[CALLSTATE_SSE_REGISTERS][16];
  uint64_t gpr[CALLSTATE_INTEGER_REGISTERS]; /* rdi rsi rdx rcx r8 r9 */
  uint64_t rax;
  uint64_t kind;
  uint8_t *stack_args;
  uint64_t reserved[3];
};

static_assert(offsetof(CallState, xmm) == CALLSTATE_XMM, "xmm");
static_assert(offsetof(CallState, gpr) + 0 == CALLSTATE_RDI, "rdi");
static_assert(offsetof(CallState, gpr) + 8 == CALLSTATE_RSI, "rsi");
static_assert(offsetof(CallState, gpr) + 16 == CALLSTATE_RDX, "rdx");
static_assert(offsetof(CallState, gpr) + 24 == CALLSTATE_RCX, "rcx");
static_assert(offsetof(CallState, gpr) + 32 == CALLSTATE_R8, "r8");
static_assert(offsetof(CallState, gpr) + 40 == CALLSTATE_R9, "r9");
static_assert(offsetof(CallState, rax) == CALLSTATE_RAX, "rax");
static_assert(offsetof(CallState, kind) == CALLSTATE_KIND, "kind");
static_assert(offsetof(CallState, stack_args) == CALLSTATE_STACK_ARGS, "stack_args");
static_assert(sizeof(CallState) == CALLSTATE_SIZE, "size");
static_assert(CALLSTATE_SIZE % 16 == 0, "keeps the stack 16-byte aligned");

/* The integer argument registers by number (0 is rdi), the result rdx. */
enum : int { CallStateRdi = 0, CallStateRsi = 1, CallStateRdx = 2, CallStateRcx = 3 };
#endif

#endif
