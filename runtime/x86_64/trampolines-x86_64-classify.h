// The System V x86-64 classification of one argument or result type, from
// its Objective-C type encoding: the natural size and alignment of the
// type, and whether it travels in memory or in one or two eightbytes, each
// of class INTEGER or SSE. The argument iterator and the return marshaller
// of the x86-64 layer both place values by it.
#ifndef BREVANE_TRAMPOLINES_X86_64_CLASSIFY_H
#define BREVANE_TRAMPOLINES_X86_64_CLASSIFY_H

#include <stddef.h>
#include <stdint.h>

#include "encoding-codes.h"

enum class EightbyteClass : uint8_t {
  None,    // padding only: no register, no bytes
  Integer, // the next free integer register (rax, rdx for a result)
  Sse,     // the low 8 bytes of the next free SSE register (xmm0, xmm1)
};

struct SysVClassification {
  size_t size;      // natural size (sizeof)
  size_t alignment; // natural alignment (alignof)
  bool memory;      // passed on the stack, returned through the hidden pointer
  int eightbytes;   // (size + 7) / 8 when not in memory
  EightbyteClass classes[2];
  int integer_registers; // how many of each register a register-passed value takes
  int sse_registers;
};

// The natural size (also the alignment) and class of a one-code scalar
// type, from the one table of codes (encoding-codes.h); false for every code
// that is not one scalar value (aggregates, arrays, qualifiers, long double,
// bit-fields, v). Inline: the argument iterator asks it for nearly every
// argument.
[[gnu::always_inline]] inline bool sysv_scalar_of(char code, size_t *size, EightbyteClass *kind)
{
  *size = encoding_scalar_size(code);
  *kind = encoding_code(code).floating ? EightbyteClass::Sse : EightbyteClass::Integer;
  return *size != 0;
}

// Classifies the one complete type at `type` (qualifiers first are skipped,
// what follows the type is ignored). False for an encoding the layer cannot
// lay out: a bit-field, a long double, an unknown code, a truncated
// aggregate, `v`, a qualifier inside an aggregate. Wherever it answers true,
// the portable walkers (type-encoding.h) take the same bytes for the type.
bool sysv_classify(const char *type, SysVClassification *out);

#endif
