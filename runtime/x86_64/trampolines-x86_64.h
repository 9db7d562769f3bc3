// The x86-64 calling-convention layer: the iterator and return marshaller
// over the CallState record that the common entry point builds from the
// argument registers (platform/register-record-x86_64.h).
#ifndef BREVANE_TRAMPOLINES_X86_64_H
#define BREVANE_TRAMPOLINES_X86_64_H

#include <stddef.h>
#include <stdint.h>

#include "platform/register-record-x86_64.h"
#include "trampolines-invoke.h"

struct ParamIterator {
  CallState *state;
  int32_t next_integer; /* next free integer argument register, 0 = rdi */
  int32_t next_sse;     /* next free SSE argument register, 0 = xmm0 */
  uint8_t *stack_next;  /* next unread byte of the caller's stack arguments */
};

/* The common entry point's call: runs the engine, leaves the result in the record. */
BREVANE_API void brevane_arch_trampoline(CallState *state);
/* The engine's iterator and return marshaller; the context is a ParamIterator. */
void param_iter_next(IteratorAction action, void *context, const char *type, size_t size, void *target,
                     GCHandle *exception);
void marshal_return_value(void *context, const char *type, size_t size, void *value, MonoType *return_type,
                          bool retain, MonoMethod *method, MethodDescription *desc, GCHandle *exception);
/* A System.Exception with `message` (which it frees), as a strong GC handle. */
GCHandle create_exception_gchandle(char *message);

#endif
