// Walkers over Objective-C type encodings, as the dynamic trampoline and the
// x86-64 layer meet them: one code per type, optionally followed by the
// decimal frame offset of that argument ("@24@0:8@16").
//
// Every function is pure over a NUL-terminated string: no state, no
// allocation, no locks, callable from any thread. None of them reads past the
// string's terminating NUL, whatever the input. Codes the host cannot handle
// are fatal through brevane_assertion_message (the message is logged and the
// process aborts); count_until alone only warns.
//
// Sizes are slot sizes, not natural sizes: every member of a structure or
// union and every element of an array takes a whole number of 8-byte slots,
// so "{?=cc}" measures 16 and "[4c]" 32. The trampoline compares a size with 8
// to tell one-slot values from aggregates and advances its frame cursor by
// size / 8.
#ifndef BREVANE_TYPE_ENCODING_H
#define BREVANE_TYPE_ENCODING_H

#include <stddef.h>

#include "brevane.h"

// Slot size of the one type at `type`; whatever follows that type is ignored
// ("@0:8" measures 8). Qualifiers before the type are skipped. A long double
// ("D") measures its 16 bytes, so that frames around it stay right, though
// no register or slot reader takes one; a bit-field its width in bytes, in
// either form ("b3", or "b0i3" with offset and base type, as this runtime's
// compiler writes it). Fatal for
// codes outside the accepted grammar, for a structure or union without "="
// or without its closing byte, and for a size that does not fit in an int.
BREVANE_API int brevane_objc_type_size(const char *type);

// The first position at or after `type` that is not one of the qualifiers
// r n N o O R V or the atomic prefix A (encoding-codes.h). Never null;
// `type` itself when it starts with none of them.
BREVANE_API const char *brevane_skip_encoding_flags(const char *type);

// The position just after the one complete type at `type`. Does not skip
// qualifiers: callers strip them first (brevane_skip_encoding_flags); the
// atomic prefix is part of the type it prefixes. A block "@?" is two types
// to this walker; a quoted class name after "@", or a member's quoted name,
// belongs to its type. An empty structure or union ("{name=}")
// is one complete type. Fatal for a structure or union that ends with the
// string, and for an array whose closing byte is the end of the string; the
// result never points past the terminating NUL.
const char *objc_skip_type(const char *type);

// Number of bytes of the one type at `desc` inside a method signature, plus
// the run of decimal digits right after it (its frame offset; for the first
// type of a signature, the frame size). At least 1, and never more than
// strlen(desc): a bracketed group that the string ends inside counts up to
// the end of the string (count_until warns about it).
int get_type_description_length(const char *desc);

// Number of bytes from `str` up to and including the `end` byte that closes
// the group `str` opens with `start`. When the string ends first, writes a
// warning to standard error and returns strlen(str) + 1, one more than the
// bytes left: callers that step through the string must clamp it.
int count_until(const char *str, char start, char end);

// 1, 2, 4 or 8 for the scalar, pointer and object codes; 0 for `v` and every
// other code (nothing is read for it).
size_t get_primitive_size(char code);

// The position just after the first "=" at or after `type` (an aggregate's
// member list); `type` itself when the string has no "=".
const char *skip_type_name(const char *type);

// Rounds `value` up to a multiple of `alignment`, a power of two: the
// host's 8-byte slots, 16-byte stack frames and 4-byte SSE units.
template <typename T> constexpr T round_up(T value, T alignment)
{
  return (value + alignment - 1) & ~(alignment - 1);
}

// The bytes one argument takes in a call frame: its slot size rounded up to
// whole 8-byte slots.
inline size_t frame_slot_size(const char *type)
{
  return round_up<size_t>(static_cast<size_t>(brevane_objc_type_size(type)), 8);
}

// The frame rule: a call's frame is the size its signature declares, or the
// sum of its arguments' frame slots when that is larger.
inline size_t call_frame_size(size_t declared, size_t slot_sum)
{
  return declared > slot_sum ? declared : slot_sum;
}

#endif
