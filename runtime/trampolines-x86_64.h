/* The x86-64 calling-convention layer: the record the common entry point
 * builds from the argument registers, shared by the assembly and C++. */
/* clang-format off */
#ifndef BREVANE_TRAMPOLINES_X86_64_H
#define BREVANE_TRAMPOLINES_X86_64_H

#define CALLSTATE_TYPE 0
#define CALLSTATE_RDI 8     /* integer argument registers, byte index 0 */
#define CALLSTATE_RSI 16    /* also the result for rax */
#define CALLSTATE_RDX 24    /* also the result for rdx */
#define CALLSTATE_RCX 32
#define CALLSTATE_R8 40
#define CALLSTATE_R9 48
#define CALLSTATE_RBP 56    /* the caller's stack arguments start 16 bytes above */
#define CALLSTATE_XMM0 64   /* xmm0-xmm7, 16 bytes each; xmm0/xmm1 also the result */
#define CALLSTATE_SIZE 192

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

#include "trampolines-invoke.h"

struct CallState {
  uint64_t type;
  uint64_t rdi;
  uint64_t rsi;
  uint64_t rdx;
  uint64_t rcx;
  uint64_t r8;
  uint64_t r9;
  uint64_t rbp;
  uint8_t xmm[8][16];
};

struct ParamIterator {
  CallState *state;
  int32_t byte_count;  /* next free byte index of the integer registers, from rdi */
  int32_t float_count; /* next free 4-byte unit of the SSE registers, from xmm0 */
  uint8_t *stack_next; /* next unread byte of the caller's stack arguments */
};

/* The common entry point's call: runs the engine, leaves the result in the record. */
BREVANE_API void brevane_arch_trampoline(CallState *state);
/* The engine's iterator and return marshaller; the context is a ParamIterator. */
void param_iter_next(IteratorAction action, void *context, const char *type, size_t size, void *target,
                     GCHandle *exception);
void marshal_return_value(void *context, const char *type, size_t size, void *value, MonoType *return_type,
                          bool retain, MonoMethod *method, MethodDescription *desc, GCHandle *exception);
/* Reads the one primitive under *cursor; returns the bytes read (0 for none). */
size_t param_read_primitive(ParamIterator *it, const char **cursor, void *target, size_t total_size,
                            GCHandle *exception);
/* A System.Exception with `message` (which it frees), as a strong GC handle. */
GCHandle create_exception_gchandle(char *message);
#endif

#endif
