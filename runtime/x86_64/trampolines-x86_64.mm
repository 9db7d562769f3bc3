// The x86-64 System V side of the dynamic trampoline: where each argument of
// a native message sits (integer registers, SSE registers, the caller's
// stack) and where each result goes (rax, rdx, xmm0, xmm1, or the memory of
// the hidden result pointer), both by the convention's classification.
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <string.h>

#include <mono/metadata/object.h>

#include "exceptions.h"
#include "trampolines-invoke.h"
#include "trampolines-return.h"
#include "trampolines-x86_64-classify.h"
#include "trampolines-x86_64.h"
#include "type-encoding.h"

GCHandle create_exception_gchandle(char *message)
{
  GCHandle handle = exception_gchandle_for_message(message);
  brevane_free(message);
  return handle;
}

// The thread's latest classifications by encoding text: a structure's
// classification walks its encoding and lays out its fields, and a thread
// tends to see the same structures again. Keyed by the text, not the
// pointer, which a signature made for one call may reuse for another type.
struct ClassifiedMemo {
  static constexpr size_t kEntries = 4, kLongest = 62;
  struct Entry {
    char type[kLongest + 2] = {};
    SysVClassification classification;
  };
  Entry entries[kEntries];
  size_t next = 0;
};
thread_local ClassifiedMemo classified_memo;

static bool classify(const char *type, SysVClassification *out)
{
  ClassifiedMemo &memo = classified_memo;
  size_t length = strnlen(type, ClassifiedMemo::kLongest + 1);
  bool memoizable = length > 0 && length <= ClassifiedMemo::kLongest;
  for (ClassifiedMemo::Entry &entry : memo.entries) {
    if (memoizable && entry.type[0] == type[0] && memcmp(entry.type, type, length + 1) == 0) {
      *out = entry.classification;
      return true;
    }
  }
  if (!sysv_classify(type, out))
    return false;
  if (memoizable) {
    ClassifiedMemo::Entry &entry = memo.entries[memo.next++ % ClassifiedMemo::kEntries];
    memcpy(entry.type, type, length + 1);
    entry.classification = *out;
  }
  return true;
}

// Reads one argument of `c`: from registers when all the eightbytes it needs
// are free, else whole from the caller's stack (and then no register is
// taken, so a later smaller argument may still use the ones left).
static void read_argument(ParamIterator *it, const SysVClassification &c, uint8_t *out)
{
  bool in_registers = !c.memory && it->next_integer + c.integer_registers <= CALLSTATE_INTEGER_REGISTERS &&
                      it->next_sse + c.sse_registers <= CALLSTATE_SSE_REGISTERS;
  if (in_registers) {
    for (int k = 0; k < c.eightbytes; k++) {
      const void *source;
      if (c.classes[k] == EightbyteClass::Integer)
        source = &it->state->gpr[it->next_integer++];
      else if (c.classes[k] == EightbyteClass::Sse)
        source = it->state->xmm[it->next_sse++];
      else
        continue;
      size_t n = c.size - 8 * static_cast<size_t>(k);
      if (out != nullptr)
        memcpy(out + 8 * k, source, n < 8 ? n : 8);
    }
    return;
  }
  // Stack arguments take whole eightbytes, 16-byte aligned types an aligned slot.
  uintptr_t at = reinterpret_cast<uintptr_t>(it->stack_next);
  if (c.alignment > 8)
    at = round_up<uintptr_t>(at, c.alignment);
  if (out != nullptr)
    memcpy(out, reinterpret_cast<const void *>(at), c.size);
  it->stack_next = reinterpret_cast<uint8_t *>(at + round_up<size_t>(c.size, 8));
}

// Every argument but a one-code scalar in a free register of its class:
// classified in full. Out of line, so that the common path saves no
// registers.
[[gnu::noinline]] static void read_classified(ParamIterator *it, const char *type, size_t size, void *target,
                                              GCHandle *exception)
{
  // The engine's target holds the slot size, at least 8 bytes; the slot
  // size is never below the natural size, which is all the iterator writes.
  size_t capacity = size > 8 ? size : 8;
  SysVClassification c;
  if (!classify(type, &c) || c.size > capacity) {
    *exception = create_exception_gchandle(brevane_strdup_printf(
        "Brevane.iOS: Cannot marshal parameter type %c (size: %i): invalid size.\n", type[0], static_cast<int>(size)));
    return;
  }
  auto *out = static_cast<uint8_t *>(target);
  if (out != nullptr)
    memset(out, 0, capacity);
  read_argument(it, c, out);
}

void param_iter_next(IteratorAction action, void *context, const char *type, size_t size, void *target,
                     GCHandle *exception)
{
  auto *it = static_cast<ParamIterator *>(context);
  if (action == IteratorIterate) {
    size_t natural;
    EightbyteClass kind;
    if (size <= 8 && sysv_scalar_of(type[0], &natural, &kind)) {
      // One register's worth (nearly every argument): read in place.
      bool integer = kind == EightbyteClass::Integer;
      if (integer ? it->next_integer < CALLSTATE_INTEGER_REGISTERS : it->next_sse < CALLSTATE_SSE_REGISTERS) {
        uint64_t value;
        const void *source = integer ? static_cast<const void *>(&it->state->gpr[it->next_integer++])
                                     : static_cast<const void *>(it->state->xmm[it->next_sse++]);
        memcpy(&value, source, 8);
        // Only the type's own bytes: the rest of a register is not the caller's to define.
        if (natural < 8)
          value &= (uint64_t(1) << (8 * natural)) - 1;
        if (target != nullptr)
          memcpy(target, &value, 8);
        return;
      }
    }
    read_classified(it, type, size, target, exception);
    return;
  }
  if (action == IteratorStart) {
    // rdi and rsi hold the receiver and the selector; for Stret rdi holds
    // the result address and the two move up by one.
    it->next_integer = (it->state->kind & TrampolineKindStret) != 0 ? 3 : 2;
    it->next_sse = 0;
    it->stack_next = it->state->stack_args;
  }
}

// Places a structure or union result by its classification: through the
// hidden pointer for Stret, else each eightbyte in the next register of its
// class (rax then rdx, xmm0 then xmm1).
static void place_aggregate(CallState *state, const char *type, size_t size, const uint8_t *bytes, GCHandle *exception)
{
  SysVClassification c;
  if (!classify(type, &c)) {
    *exception = create_exception_gchandle(
        brevane_strdup_printf("Brevane.iOS: Cannot marshal return type %s (size: %i)\n", type, static_cast<int>(size)));
    return;
  }
  if ((state->kind & TrampolineKindStret) != 0) {
    memcpy(reinterpret_cast<void *>(state->gpr[CallStateRdi]), bytes, c.size);
    return;
  }
  if (c.memory) {
    *exception = create_exception_gchandle(brevane_strdup_printf(
        "Brevane.iOS: Cannot marshal struct return type %s (size: %i)\n", type, static_cast<int>(size)));
    return;
  }
  uint64_t *integer[] = {&state->rax, &state->gpr[CallStateRdx]};
  uint8_t *sse[] = {state->xmm[0], state->xmm[1]};
  int next_integer = 0, next_sse = 0;
  for (int k = 0; k < c.eightbytes; k++) {
    size_t n = c.size - 8 * static_cast<size_t>(k);
    uint64_t eightbyte = 0;
    memcpy(&eightbyte, bytes + 8 * k, n < 8 ? n : 8);
    if (c.classes[k] == EightbyteClass::Integer)
      *integer[next_integer++] = eightbyte;
    else if (c.classes[k] == EightbyteClass::Sse)
      memcpy(sse[next_sse++], &eightbyte, 8);
  }
}

void marshal_return_value(void *context, const char *type, size_t size, void *value, MonoType *return_type, bool retain,
                          MonoMethod *method, MethodDescription *desc, GCHandle *exception)
{
  auto *it = static_cast<ParamIterator *>(context);
  CallState *state = it->state;
  memset(state->xmm[0], 0, 16);
  memset(state->xmm[1], 0, 16);
  auto unboxed = [&]() { return static_cast<const uint8_t *>(boxed_value_of(static_cast<MonoObject *>(value))); };

  switch (type[0]) {
  case 'f':
    memcpy(state->xmm[0], unboxed(), 4);
    return;
  case 'd':
    memcpy(state->xmm[0], unboxed(), 8);
    return;
  case 'c':
  case 'C':
  case 'B':
    state->rax = *unboxed();
    return;
  case 's':
  case 'S':
    state->rax = *reinterpret_cast<const uint16_t *>(unboxed());
    return;
  case 'i':
  case 'I':
    state->rax = *reinterpret_cast<const uint32_t *>(unboxed());
    return;
  case 'l':
  case 'L':
  case 'q':
  case 'Q':
    state->rax = *reinterpret_cast<const uint64_t *>(unboxed());
    return;
  case '@':
  case '#':
  case ':':
  case '*':
  case '^':
    state->rax = value == nullptr
                     ? 0
                     : reinterpret_cast<uint64_t>(brevane_marshal_return_value(
                           return_type, type, static_cast<MonoObject *>(value), retain, method, desc, exception));
    return;
  case 'v':
    return;
  case '{':
  case '(':
    place_aggregate(state, type, size, unboxed(), exception);
    return;
  default:
    if (size == 8) {
      state->rax = reinterpret_cast<uint64_t>(value);
    } else {
      *exception = create_exception_gchandle(brevane_strdup_printf(
          "Brevane.iOS: Cannot marshal return type %s (size: %i)\n", type, static_cast<int>(size)));
    }
    return;
  }
}

// The integer argument registers after the receiver and the selector (and
// the hidden result pointer of Stret) hold a kept answer's arguments as
// words when each is a one-code integer scalar, object or pointer and all
// fit in the registers left: the iterator would read each from the next one.
static bool arguments_fit_words(int32_t kind, unsigned long count, const char *const *types)
{
  unsigned long first = (kind & TrampolineKindStret) != 0 ? 3 : 2;
  if (first + count > CALLSTATE_INTEGER_REGISTERS)
    return false;
  for (unsigned long i = 0; i < count; i++) {
    size_t natural;
    EightbyteClass register_class;
    if (!sysv_scalar_of(types[i][0], &natural, &register_class) || register_class != EightbyteClass::Integer)
      return false;
  }
  return true;
}

BREVANE_API void brevane_arch_trampoline(CallState *state)
{
  ParamIterator it = {state, 0, 0, nullptr};
  int32_t kind = static_cast<int32_t>(state->kind);
  bool stret = (kind & TrampolineKindStret) != 0;
  id self = reinterpret_cast<id>(state->gpr[stret ? CallStateRsi : CallStateRdi]);
  SEL sel = reinterpret_cast<SEL>(state->gpr[stret ? CallStateRdx : CallStateRsi]);
  // A result through memory hands its address back in rax, as callers may
  // rely on; every other result leaves rax to the marshaller.
  state->rax = stret ? state->gpr[CallStateRdi] : 0;
  ArgumentWords words = {arguments_fit_words, &state->gpr[stret ? CallStateRcx : CallStateRdx]};
  brevane_invoke_trampoline_call_scoped(kind, self, sel, param_iter_next, marshal_return_value, &it, &words);
}
