// The System V x86-64 classification of one argument or result type, from
// its Objective-C type encoding: the natural size and alignment of the
// type, and whether it travels in memory or in one or two eightbytes, each
// of class INTEGER or SSE. The argument iterator and the return marshaller
// of the x86-64 layer both place values by it.
#ifndef BREVANE_TRAMPOLINES_X86_64_CLASSIFY_H
#define BREVANE_TRAMPOLINES_X86_64_CLASSIFY_H

#include <stddef.h>
#include <stdint.h>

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
// type; false for every code that is not one scalar value (aggregates,
// arrays, qualifiers, long double, bit-fields, v). Inline: the argument
// iterator asks it for nearly every argument.
[[gnu::always_inline]] inline bool sysv_scalar_of(char code, size_t *size, EightbyteClass *kind)
{
  *kind = EightbyteClass::Integer;
  switch (code) {
  case 'c':
  case 'C':
  case 'B':
    *size = 1;
    return true;
  case 's':
  case 'S':
    *size = 2;
    return true;
  case 'i':
  case 'I':
    *size = 4;
    return true;
  case 'l':
  case 'L':
  case 'q':
  case 'Q':
  case '@':
  case '#':
  case ':':
  case '*':
  case '^':
    *size = 8;
    return true;
  case 'f':
    *size = 4;
    *kind = EightbyteClass::Sse;
    return true;
  case 'd':
    *size = 8;
    *kind = EightbyteClass::Sse;
    return true;
  default:
    return false;
  }
}

// Classifies the one complete type at `type` (qualifiers first are skipped,
// what follows the type is ignored). False for an encoding the layer cannot
// lay out: a bit-field, an unknown code, a truncated aggregate, `v`.
bool sysv_classify(const char *type, SysVClassification *out);

#endif
