// Lays out a type encoding as the C compiler does (natural size and
// alignment of every member, nested structures, arrays and unions) and
// merges the class of every scalar into the class of the eightbyte that
// holds it: INTEGER wins over SSE. A type above 16 bytes, with an
// unaligned member or with a long double goes in memory.
#include "trampolines-x86_64-classify.h"

#include <string.h>

namespace {

struct Layout {
  EightbyteClass classes[2] = {EightbyteClass::None, EightbyteClass::None};
  bool memory = false;
  bool valid = true;
};

size_t round_up(size_t n, size_t alignment)
{
  return alignment == 0 ? n : (n + alignment - 1) / alignment * alignment;
}

const char *skip_qualifiers(const char *t)
{
  while (*t != 0 && strchr("rnNoORVA", *t) != nullptr)
    t++;
  return t;
}

// A quoted name ("x" before a structure member, "NSString" after an @).
const char *skip_quoted(const char *t)
{
  if (*t != '"')
    return t;
  const char *end = strchr(t + 1, '"');
  return end != nullptr ? end + 1 : t + strlen(t);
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

// The position after the one type at `t`, its qualifiers included; never
// past the terminating NUL.
const char *skip_type(const char *t)
{
  t = skip_qualifiers(t);
  switch (*t) {
  case 0:
    return t;
  case '@':
    t++;
    if (*t == '?')
      return t + 1;
    return skip_quoted(t);
  case '^':
    return skip_type(t + 1);
  case 'b':
    t++;
    while (*t >= '0' && *t <= '9')
      t++;
    return t;
  case '[':
    t++;
    while (*t >= '0' && *t <= '9')
      t++;
    t = skip_type(t);
    return *t == ']' ? t + 1 : t;
  case '{':
  case '(': {
    char close = *t == '{' ? '}' : ')';
    t++;
    while (*t != 0 && *t != '=' && *t != close)
      t++;
    if (*t == '=') {
      t++;
      while (*t != 0 && *t != close) {
        const char *next = skip_type(skip_quoted(t));
        if (next == t)
          return t + strlen(t);
        t = next;
      }
    }
    return *t == close ? t + 1 : t;
  }
  default:
    return t + 1;
  }
}

// The natural alignment of the one type at `t`, without classifying it; 1
// for what lay_out rejects (which then fails the classification anyway).
size_t alignment_of(const char *t)
{
  t = skip_qualifiers(t);
  size_t size;
  EightbyteClass kind;
  if (sysv_scalar_of(*t, &size, &kind))
    return size;
  switch (*t) {
  case 'D':
    return 16;
  case '[':
    t++;
    while (*t >= '0' && *t <= '9')
      t++;
    return alignment_of(t);
  case '{':
  case '(': {
    char close = *t == '{' ? '}' : ')';
    const char *p = t + 1;
    while (*p != 0 && *p != '=' && *p != close)
      p++;
    if (*p != '=')
      return 1;
    size_t align = 1;
    for (p++; *p != 0 && *p != close;) {
      p = skip_quoted(p);
      size_t member = alignment_of(p);
      if (member > align)
        align = member;
      const char *next = skip_type(p);
      if (next == p)
        break;
      p = next;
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
  while (*t != close) {
    if (*t == 0) {
      layout.valid = false;
      return t;
    }
    t = skip_quoted(t);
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
  t = skip_qualifiers(t);
  char code = *t;
  EightbyteClass kind;
  bool scalar = sysv_scalar_of(code, size, &kind);
  if (scalar) {
    *alignment = *size;
    add_scalar(layout, offset, *size, *alignment, kind);
  }
  // Past a scalar's code: what follows the code of an object or a pointer
  // (a class name, a pointee) is no part of the value.
  switch (code) {
  case 'D':
    // x87 class: in memory as an argument, in st0 as a result, which no
    // record register carries.
    *size = *alignment = 16;
    layout.memory = true;
    layout.valid = false;
    return t + 1;
  case '@':
    t++;
    if (*t == '?') // a block
      return t + 1;
    return skip_quoted(t);
  case '^': {
    // The pointee is no part of the value.
    Layout pointee;
    size_t ignored_size, ignored_align;
    const char *end = lay_out(t + 1, 0, pointee, &ignored_size, &ignored_align);
    if (*skip_qualifiers(t + 1) == 'v')
      end = skip_qualifiers(t + 1) + 1;
    return end;
  }
  case '[': {
    t++;
    size_t count = 0;
    while (*t >= '0' && *t <= '9')
      count = count * 10 + static_cast<size_t>(*t++ - '0');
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
  case '{':
  case '(': {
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
    // v, bit-fields, unknown codes.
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
  lay_out(type, 0, layout, &size, &alignment);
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
