// The x86-64 System V side of the dynamic trampoline: where each argument of
// a native message sits (integer registers, SSE registers, the caller's
// stack) and where each result goes (rax, rdx, xmm0, xmm1, or the memory of
// the hidden result pointer).
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <string.h>

#include <mono/metadata/object.h>

#include "exceptions.h"
#include "trampolines-invoke.h"
#include "trampolines-return.h"
#include "trampolines-x86_64.h"
#include "type-encoding.h"

static_assert(offsetof(CallState, rdi) == CALLSTATE_RDI, "rdi");
static_assert(offsetof(CallState, rsi) == CALLSTATE_RSI, "rsi");
static_assert(offsetof(CallState, rdx) == CALLSTATE_RDX, "rdx");
static_assert(offsetof(CallState, r9) == CALLSTATE_R9, "r9");
static_assert(offsetof(CallState, rbp) == CALLSTATE_RBP, "rbp");
static_assert(offsetof(CallState, xmm) == CALLSTATE_XMM0, "xmm");
static_assert(sizeof(CallState) == CALLSTATE_SIZE, "192 bytes");

enum : int32_t { IntegerRegisterBytes = 48, LastSseDoubleUnit = 28, LastSseFloatUnit = 29 };

GCHandle create_exception_gchandle(char *message)
{
  GCHandle handle = exception_gchandle_for_message(message);
  brevane_free(message);
  return handle;
}

static uint8_t *integer_register(ParamIterator *it, int32_t byte_index)
{
  return reinterpret_cast<uint8_t *>(&it->state->rdi) + byte_index;
}

static uint8_t *sse_unit(ParamIterator *it, int32_t unit)
{
  return &it->state->xmm[0][0] + 4 * unit;
}

static uint8_t *take_stack(ParamIterator *it, size_t n)
{
  uint8_t *at = it->stack_next;
  it->stack_next += n;
  return at;
}

size_t param_read_primitive(ParamIterator *it, const char **cursor, void *target, size_t total_size,
                            GCHandle *exception)
{
  char code = **cursor;
  const uint8_t *source;
  size_t n;
  switch (code) {
  case 'd':
    it->float_count = round_up<int32_t>(it->float_count, 4);
    if (it->float_count > LastSseDoubleUnit) {
      source = take_stack(it, 8);
    } else {
      source = sse_unit(it, it->float_count);
      it->float_count += 4;
    }
    if (target != nullptr)
      memcpy(target, source, 8);
    return 8;
  case 'f':
    if (it->float_count > LastSseFloatUnit) {
      source = take_stack(it, 4);
    } else {
      source = sse_unit(it, it->float_count);
      // Two floats share the low eight bytes of one register; a third
      // starts the next register.
      if (++it->float_count % 2 == 0)
        it->float_count += 2;
    }
    if (target != nullptr)
      memcpy(target, source, 4);
    return 4;
  case '^':
    // Nothing inside the pointee is an argument of its own.
    *cursor = objc_skip_type(*cursor + 1) - 1;
    n = 8;
    break;
  default:
    n = get_primitive_size(code);
    if (n == 0)
      return 0;
    break;
  }

  if (it->byte_count < IntegerRegisterBytes &&
      static_cast<size_t>(IntegerRegisterBytes - it->byte_count) >= total_size) {
    if (it->byte_count / 8 != (it->byte_count + static_cast<int32_t>(n) - 1) / 8)
      it->byte_count = round_up<int32_t>(it->byte_count, 8);
    source = integer_register(it, it->byte_count);
    it->byte_count += static_cast<int32_t>(n);
  } else {
    source = take_stack(it, n);
  }
  switch (n) {
  case 1:
  case 2:
  case 4:
  case 8:
    if (target != nullptr)
      memcpy(target, source, n);
    return n;
  default:
    *exception = create_exception_gchandle(brevane_strdup_printf(
        "Brevane.iOS: Cannot marshal parameter type %c (size: %i): invalid size.\n", code, static_cast<int>(n)));
    return 0;
  }
}

void param_iter_next(IteratorAction action, void *context, const char *type, size_t size, void *target,
                     GCHandle *exception)
{
  auto *it = static_cast<ParamIterator *>(context);
  switch (action) {
  case IteratorStart:
    it->byte_count = (it->state->type & TrampolineKindStret) != 0 ? 24 : 16;
    it->float_count = 0;
    it->stack_next = reinterpret_cast<uint8_t *>(it->state->rbp) + 16;
    return;
  case IteratorEnd:
    return;
  default:
    break;
  }

  auto *out = static_cast<uint8_t *>(target);
  if (out != nullptr)
    memset(out, 0, 8);
  if (size > 16) {
    // Passed in memory on the caller's stack, in no register.
    if (out != nullptr)
      memcpy(out, it->stack_next, size);
    it->stack_next += round_up<size_t>(size, 8);
    return;
  }

  size_t written = 0;
  for (const char *t = type; *t != 0; t++) {
    if (*t == '{') {
      const char *members = strchr(t, '=');
      if (members == nullptr)
        break;
      t = members;
      continue;
    }
    uint8_t value[8];
    size_t n = param_read_primitive(it, &t, out != nullptr ? value : nullptr, size, exception);
    if (*exception != 0)
      return;
    if (out != nullptr && written < size)
      memcpy(out + written, value, n < size - written ? n : size - written);
    written += n;
    if (*t == 0)
      break;
  }
  it->float_count = round_up<int32_t>(it->float_count, 4);
  it->byte_count = round_up<int32_t>(it->byte_count, 8);
  it->stack_next = reinterpret_cast<uint8_t *>(round_up<uintptr_t>(reinterpret_cast<uintptr_t>(it->stack_next), 8));
}

// Places a 9-to-16-byte structure result in two eightbytes, each in the
// register class of the member that completes (or overflows) it.
static bool place_structure(CallState *state, const char *type, const uint8_t *bytes, size_t size)
{
  uint64_t eightbytes[2] = {0, 0};
  memcpy(&eightbytes[0], bytes, 8);
  memcpy(&eightbytes[1], bytes + 8, size - 8);

  uint8_t *sse[] = {state->xmm[0], state->xmm[1]};
  uint64_t *integer[] = {&state->rsi, &state->rdx};
  int next_sse = 0, next_integer = 0, placed = 0;
  bool current_is_sse = true;
  size_t fill = 0;

  auto place = [&]() {
    if (placed == 2)
      return false;
    if (current_is_sse)
      memcpy(sse[next_sse++], &eightbytes[placed], 8);
    else
      memcpy(integer[next_integer++], &eightbytes[placed], 8);
    placed++;
    return true;
  };

  const char *members = strchr(type, '=');
  for (const char *t = members != nullptr ? members + 1 : type + strlen(type); *t != 0; t++) {
    size_t n = get_primitive_size(*t);
    if (n == 0)
      continue;
    bool is_float = *t == 'f' || *t == 'd';
    if (fill + n == 8) {
      current_is_sse = is_float;
      fill = 0;
      if (!place())
        return false;
      current_is_sse = true;
    } else if (fill + n < 8) {
      current_is_sse = is_float;
      fill += n;
    } else {
      fill = n;
      if (!place())
        return false;
      current_is_sse = is_float;
    }
  }
  if (placed == 2)
    return fill == 0;
  return place();
}

void marshal_return_value(void *context, const char *type, size_t size, void *value, MonoType *return_type, bool retain,
                          MonoMethod *method, MethodDescription *desc, GCHandle *exception)
{
  auto *it = static_cast<ParamIterator *>(context);
  CallState *state = it->state;
  memset(state->xmm[0], 0, 16);
  memset(state->xmm[1], 0, 16);
  auto unboxed = [&]() { return static_cast<const uint8_t *>(mono_object_unbox(static_cast<MonoObject *>(value))); };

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
    state->rsi = *unboxed();
    return;
  case 's':
  case 'S':
    state->rsi = *reinterpret_cast<const uint16_t *>(unboxed());
    return;
  case 'i':
  case 'I':
    state->rsi = *reinterpret_cast<const uint32_t *>(unboxed());
    return;
  case 'l':
  case 'L':
  case 'q':
  case 'Q':
    state->rsi = *reinterpret_cast<const uint64_t *>(unboxed());
    return;
  case '@':
  case '#':
  case ':':
  case '*':
  case '^':
    state->rsi = value == nullptr
                     ? 0
                     : reinterpret_cast<uint64_t>(brevane_marshal_return_value(
                           return_type, type, static_cast<MonoObject *>(value), retain, method, desc, exception));
    return;
  case 'v':
    return;
  case '{':
    break;
  default:
    if (size == 8) {
      state->rsi = reinterpret_cast<uint64_t>(value);
    } else {
      *exception = create_exception_gchandle(brevane_strdup_printf(
          "Brevane.iOS: Cannot marshal return type %s (size: %i)\n", type, static_cast<int>(size)));
    }
    return;
  }

  const uint8_t *bytes = unboxed();
  if ((state->type & TrampolineKindStret) != 0) {
    memcpy(reinterpret_cast<void *>(state->rdi), bytes, size);
  } else if (size == 8) {
    const char *members = strchr(type, '=');
    members = members != nullptr ? members + 1 : type + strlen(type);
    bool floats = strncmp(members, "ff}", 3) == 0 || strncmp(members, "d}", 2) == 0;
    memcpy(floats ? static_cast<void *>(state->xmm[0]) : static_cast<void *>(&state->rsi), bytes, 8);
  } else if (size < 8) {
    state->rsi = 0;
    memcpy(&state->rsi, bytes, size);
  } else if (size <= 16) {
    if (!place_structure(state, type, bytes, size))
      *exception = create_exception_gchandle(brevane_strdup_printf(
          "Brevane.iOS: Cannot marshal return type %s (size: %i): more than 2 64-bit values found.\n", type,
          static_cast<int>(size)));
  } else {
    *exception = create_exception_gchandle(brevane_strdup_printf(
        "Brevane.iOS: Cannot marshal struct return type %s (size: %i)\n", type, static_cast<int>(size)));
  }
}

BREVANE_API void brevane_arch_trampoline(CallState *state)
{
  ParamIterator it = {state, 0, 0, nullptr};
  int32_t kind = static_cast<int32_t>(state->type);
  bool stret = (kind & TrampolineKindStret) != 0;
  id self = reinterpret_cast<id>(stret ? state->rsi : state->rdi);
  SEL sel = reinterpret_cast<SEL>(stret ? state->rdx : state->rsi);
  brevane_invoke_trampoline(kind, self, sel, param_iter_next, marshal_return_value, &it);
}
