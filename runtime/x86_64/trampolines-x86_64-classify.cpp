// Lays out a type encoding as the C compiler does (natural size and
// alignment of every member, nested structures, arrays and unions) and
// merges the class of every scalar into the class of the eightbyte that
// holds it: INTEGER wins over SSE. A type above 16 bytes, with an
// unaligned member or with a long double goes in memory.
#include "trampolines-x86_64-classify.h"

#include <limits.h>
#include <string.h>

#include "encoding-codes.h"
#include "type-encoding.h"

namespace {

struct Layout {
  EightbyteClass classes[2] = {EightbyteClass::None, EightbyteClass::None};
  bool memory = false;
  bool valid = true;
};

using Kind = EncodingKind;

// Past the atomic prefixes at `t`: an atomic member has the layout of the
// plain one. Method qualifiers are stripped once, before the whole type.
const char *skip_atomic(const char *t)
{
  while (encoding_code(*t).kind == Kind::Atomic)
    t++;
  return t;
}

// Past the method qualifiers and atomic prefixes at `t`: before the whole
// type, and before a pointee ("^r*", a pointer to a const string), where
// they are part of the pointee's type and every walker steps over them.
const char *skip_flags(const char *t)
{
  while (is_encoding_flag(*t))
    t++;
  return t;
}

const char *skip_digits(const char *t)
{
  while (*t >= '0' && *t <= '9')
    t++;
  return t;
}

void add_scalar(Layout &layout, size_t offset, size_t size, size_t alignment, EightbyteClass cls)
{
  if (offset % alignment != 0) {
    layout.memory = true; // an unaligned member: packed structures go in memory
    return;
  }
  size_t index = offset / 8;
  if (index >= 2 || (offset + size - 1) / 8 != index) {
    layout.memory = true; // beyond 16 bytes: the whole type is larger anyway
    return;
  }
  EightbyteClass &merged = layout.classes[index];
  if (merged == EightbyteClass::None || cls == EightbyteClass::Integer)
    merged = cls;
}

const char *lay_out(const char *t, size_t offset, Layout &layout, size_t *size, size_t *alignment);

// The position after the one type at `t`, by the rules of the portable
// skipper (objc_skip_type), or null where that one would refuse the type,
// so that whatever this layer lays out the portable walkers step over in
// the same bytes.
const char *skip_type(const char *t)
{
  t = skip_atomic(t);
  switch (encoding_code(*t).kind) {
  case Kind::Scalar:
  case Kind::Void:
  case Kind::Undescribed:
  case Kind::LongDouble:
    return t + 1;
  case Kind::Object:
    return skip_encoding_name(t + 1);
  case Kind::Pointer: {
    const char *pointee = skip_flags(t + 1);
    const char *opaque = skip_opaque_pointee(pointee);
    return opaque != nullptr ? opaque : skip_type(pointee);
  }
  case Kind::BitField: {
    t = skip_digits(t + 1);
    const char *width = bit_field_width(t);
    return width != nullptr ? skip_digits(width) : t;
  }
  case Kind::Array:
    t = skip_type(skip_digits(t + 1));
    return t == nullptr || *t != ']' ? nullptr : t + 1;
  case Kind::Struct:
  case Kind::Union: {
    char close = *t == '{' ? '}' : ')';
    t++;
    while (*t != '=') {
      if (*t == 0 || *t == close)
        return nullptr;
      t++;
    }
    for (t = skip_encoding_name(t + 1); *t != close; t = skip_encoding_name(t)) {
      t = *t == 0 ? nullptr : skip_type(t);
      if (t == nullptr)
        return nullptr;
    }
    return t + 1;
  }
  default:
    return nullptr;
  }
}

// The natural alignment of the one type at `t`, without classifying it; 1
// for what lay_out rejects (which then fails the classification anyway).
size_t alignment_of(const char *t)
{
  t = skip_atomic(t);
  EncodingCode code = encoding_code(*t);
  switch (code.kind) {
  case Kind::Scalar:
  case Kind::Object:
  case Kind::Pointer:
  case Kind::LongDouble:
    return code.size;
  case Kind::Array:
    return alignment_of(skip_digits(t + 1));
  case Kind::Struct:
  case Kind::Union: {
    char close = *t == '{' ? '}' : ')';
    const char *p = t + 1;
    while (*p != 0 && *p != '=' && *p != close)
      p++;
    if (*p != '=')
      return 1;
    size_t align = 1;
    for (p = skip_encoding_name(p + 1); *p != 0 && *p != close;) {
      size_t member = alignment_of(p);
      if (member > align)
        align = member;
      p = skip_type(p);
      if (p == nullptr)
        break;
      p = skip_encoding_name(p);
    }
    return align;
  }
  default:
    return 1;
  }
}

// The members of a structure (`union_members` false) or union after its
// "=", through the closing byte.
const char *lay_out_members(const char *t, char close, bool union_members, size_t offset, Layout &layout, size_t *size,
                            size_t *alignment)
{
  size_t end = 0, align = 1;
  // A union has at least one member, as the portable walker measures it.
  for (int members = 0; *(t = skip_encoding_name(t)) != close || (union_members && members == 0); members++) {
    if (*t == 0 || *t == close) {
      layout.valid = false;
      return t;
    }
    size_t member_size = 0, member_align = alignment_of(t);
    size_t at = union_members ? 0 : round_up(end, member_align);
    t = lay_out(t, offset + at, layout, &member_size, &member_align);
    if (!layout.valid)
      return t;
    if (at + member_size > end)
      end = at + member_size;
    if (member_align > align)
      align = member_align;
  }
  *alignment = align;
  *size = round_up(end, align);
  return t + 1;
}

const char *lay_out(const char *t, size_t offset, Layout &layout, size_t *size, size_t *alignment)
{
  t = skip_atomic(t);
  char code = *t;
  EightbyteClass kind;
  bool scalar = sysv_scalar_of(code, size, &kind);
  if (scalar) {
    *alignment = *size;
    add_scalar(layout, offset, *size, *alignment, kind);
  }
  // Past a scalar's code: what follows the code of an object or a pointer
  // (a class name, a pointee) is no part of the value.
  switch (encoding_code(code).kind) {
  case Kind::LongDouble:
    // x87 class: in memory as an argument, in st0 as a result, which no
    // record register carries.
    *size = *alignment = 16;
    layout.memory = true;
    layout.valid = false;
    return t + 1;
  case Kind::Object:
    t++;
    if (*t == '?') {
      // A block member: "?" is a member of its own to the portable walkers,
      // which refuse it (a block argument is taken by its first code alone).
      layout.valid = false;
      return t + 1;
    }
    return skip_encoding_name(t);
  case Kind::Pointer: {
    // The pointee is no part of the value, but must be a type.
    const char *end = skip_type(t);
    if (end == nullptr) {
      layout.valid = false;
      return t + 1;
    }
    return end;
  }
  case Kind::Array: {
    t++;
    size_t count = 0;
    while (*t >= '0' && *t <= '9') {
      count = count * 10 + static_cast<size_t>(*t++ - '0');
      if (count > INT_MAX) { // the portable walkers' limit, and no wrap-around
        layout.valid = false;
        return t;
      }
    }
    size_t element_size = 0, element_align = 1;
    const char *element = t;
    // The first element gives the size (a zero-length array adds no
    // class); the others only add classes, and only while the array may
    // still fit in two eightbytes.
    Layout scratch;
    const char *end = lay_out(element, offset, count == 0 ? scratch : layout, &element_size, &element_align);
    if (!layout.valid || !scratch.valid || *end != ']') {
      layout.valid = false;
      return end;
    }
    for (size_t i = 1; i < count && element_size != 0 && !layout.memory; i++)
      lay_out(element, offset + i * element_size, layout, &element_size, &element_align);
    *size = count * element_size;
    *alignment = element_align;
    return end + 1;
  }
  case Kind::Struct:
  case Kind::Union: {
    char close = code == '{' ? '}' : ')';
    const char *p = t + 1;
    while (*p != 0 && *p != '=' && *p != close)
      p++;
    if (*p != '=') {
      layout.valid = false; // an opaque aggregate: no members to lay out
      return *p == 0 ? p : p + 1;
    }
    return lay_out_members(p + 1, close, code == '(', offset, layout, size, alignment);
  }
  default:
    if (scalar)
      return t + 1;
    // v, bit-fields, qualifiers inside an aggregate, unknown codes.
    *size = 0;
    *alignment = 1;
    layout.valid = false;
    return *t == 0 ? t : t + 1;
  }
}

} // namespace

// A type whose first code is a scalar, classified without the general walk
// (almost every argument is one; what follows the code, a class name or a
// pointee, is no part of the value). False for anything else: aggregates,
// arrays, qualifiers, long double, bit-fields.
static bool classify_scalar(const char *type, SysVClassification *c)
{
  size_t size;
  EightbyteClass kind;
  if (!sysv_scalar_of(type[0], &size, &kind))
    return false;
  c->size = size;
  c->alignment = size;
  c->memory = false;
  c->eightbytes = 1;
  c->classes[0] = kind;
  c->classes[1] = EightbyteClass::None;
  c->integer_registers = kind == EightbyteClass::Integer ? 1 : 0;
  c->sse_registers = kind == EightbyteClass::Sse ? 1 : 0;
  return true;
}

bool sysv_classify(const char *type, SysVClassification *out)
{
  if (classify_scalar(type, out))
    return true;
  Layout layout;
  size_t size = 0, alignment = 1;
  lay_out(skip_flags(type), 0, layout, &size, &alignment);
  if (!layout.valid)
    return false;
  *out = {};
  out->size = size;
  out->alignment = alignment;
  out->memory = layout.memory || size > 16;
  if (out->memory)
    return true;
  out->eightbytes = static_cast<int>((size + 7) / 8);
  for (int i = 0; i < out->eightbytes; i++) {
    out->classes[i] = layout.classes[i];
    if (layout.classes[i] == EightbyteClass::Integer)
      out->integer_registers++;
    else if (layout.classes[i] == EightbyteClass::Sse)
      out->sse_registers++;
  }
  return true;
}
