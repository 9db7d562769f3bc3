// The codes of the Objective-C type-encoding notation and what each one is:
// the one table every walker reads, the portable ones (type-encoding.cpp:
// slot sizes, skipping, description lengths) and the x86-64 classifier
// (natural layout and register classes). A code missing here is no code to
// any of them.
//
// Header-only and constexpr, so that the architecture layer reads the same
// rows without linking to the portable units.
#ifndef BREVANE_ENCODING_CODES_H
#define BREVANE_ENCODING_CODES_H

#include <stddef.h>
#include <stdint.h>

enum class EncodingKind : uint8_t {
  Invalid,        // no code of the notation, including the end of the string
  Scalar,         // one byte of a fixed size: numbers, strings, classes, selectors
  Object,         // @, also the first byte of a block "@?"; a quoted class name may follow
  Pointer,        // ^ and its pointee
  Void,           // v
  Undescribed,    // ?: a function pointer, or the second byte of a block
  BitField,       // b and its width
  Array,          // [count type]
  Struct,         // {name=types}
  Union,          // (name=types)
  Atomic,         // A: part of the type it prefixes, with that type's layout
  ConstQualifier, // r
  Qualifier,      // n N o O R V: how a method argument travels, never part of a member
  LongDouble,     // D: a size and a layout, but no register or slot the host can read
  Rejected,       // ! %: of the notation, never accepted here
  Closer,         // ) ] }: a closing byte where a type is expected
};

struct EncodingCode {
  EncodingKind kind;
  uint8_t size;  // natural size and alignment; 0 when the code has none of its own
  bool floating; // a floating-point scalar (the SSE class on x86-64)
};

namespace encoding_codes_detail {

struct Row {
  char code;
  EncodingCode value;
};

constexpr Row rows[] = {
    {'c', {EncodingKind::Scalar, 1, false}},         {'C', {EncodingKind::Scalar, 1, false}},
    {'B', {EncodingKind::Scalar, 1, false}},         {'s', {EncodingKind::Scalar, 2, false}},
    {'S', {EncodingKind::Scalar, 2, false}},         {'i', {EncodingKind::Scalar, 4, false}},
    {'I', {EncodingKind::Scalar, 4, false}},         {'f', {EncodingKind::Scalar, 4, true}},
    {'l', {EncodingKind::Scalar, 8, false}}, // 8 everywhere in the host, as on this machine
    {'L', {EncodingKind::Scalar, 8, false}},         {'q', {EncodingKind::Scalar, 8, false}},
    {'Q', {EncodingKind::Scalar, 8, false}},         {'d', {EncodingKind::Scalar, 8, true}},
    {'*', {EncodingKind::Scalar, 8, false}},         {'#', {EncodingKind::Scalar, 8, false}},
    {':', {EncodingKind::Scalar, 8, false}},         {'@', {EncodingKind::Object, 8, false}},
    {'^', {EncodingKind::Pointer, 8, false}},        {'v', {EncodingKind::Void, 0, false}},
    {'?', {EncodingKind::Undescribed, 0, false}},    {'b', {EncodingKind::BitField, 0, false}},
    {'[', {EncodingKind::Array, 0, false}},          {'{', {EncodingKind::Struct, 0, false}},
    {'(', {EncodingKind::Union, 0, false}},          {'A', {EncodingKind::Atomic, 0, false}},
    {'r', {EncodingKind::ConstQualifier, 0, false}}, {'n', {EncodingKind::Qualifier, 0, false}},
    {'N', {EncodingKind::Qualifier, 0, false}},      {'o', {EncodingKind::Qualifier, 0, false}},
    {'O', {EncodingKind::Qualifier, 0, false}},      {'R', {EncodingKind::Qualifier, 0, false}},
    {'V', {EncodingKind::Qualifier, 0, false}},      {'D', {EncodingKind::LongDouble, 16, true}},
    {'!', {EncodingKind::Rejected, 0, false}},       {'%', {EncodingKind::Rejected, 0, false}},
    {')', {EncodingKind::Closer, 0, false}},         {']', {EncodingKind::Closer, 0, false}},
    {'}', {EncodingKind::Closer, 0, false}},
};

struct Table {
  EncodingCode by_byte[256];
};

constexpr Table make_table()
{
  Table table{};
  for (const Row &row : rows)
    table.by_byte[static_cast<unsigned char>(row.code)] = row.value;
  return table;
}

constexpr Table table = make_table();
static_assert(table.by_byte[0].kind == EncodingKind::Invalid, "the end of the string is no type");

} // namespace encoding_codes_detail

[[gnu::always_inline]] constexpr EncodingCode encoding_code(char code)
{
  return encoding_codes_detail::table.by_byte[static_cast<unsigned char>(code)];
}

// What brevane_skip_encoding_flags skips before a method's argument or
// result: the method qualifiers and the atomic prefix (an atomic value
// travels as the plain one).
constexpr bool is_encoding_flag(char code)
{
  EncodingKind kind = encoding_code(code).kind;
  return kind == EncodingKind::Qualifier || kind == EncodingKind::ConstQualifier || kind == EncodingKind::Atomic;
}

// A scalar the host reads as one value (numbers, objects, pointers): its
// natural size, else 0.
constexpr size_t encoding_scalar_size(char code)
{
  EncodingKind kind = encoding_code(code).kind;
  bool scalar = kind == EncodingKind::Scalar || kind == EncodingKind::Object || kind == EncodingKind::Pointer;
  return scalar ? encoding_code(code).size : 0;
}

// Past the quoted name at `p` (a member's name before it, a class's after
// "@"), or `p` itself when no name starts there; never past the NUL.
inline const char *skip_encoding_name(const char *p)
{
  if (*p != '"')
    return p;
  for (p++; *p != '\0'; p++) {
    if (*p == '"')
      return p + 1;
  }
  return p;
}

// At the digits after a bit-field's "b": where its width starts. The NeXT
// form is "b" and the width; the GNU runtime's compiler writes "b", the
// bit offset, the base type's code and the width ("b0i3"), which no
// NeXT-form member list can hold (no member is followed by digits). Any
// letter counts as the base type, also those of no code here ("b0t70" for
// a 128-bit integer): the walkers then step over the bit-field, which the
// classifier refuses like every other, instead of meeting an unknown code.
inline const char *bit_field_width(const char *after_first_digits)
{
  const char *p = after_first_digits;
  bool letter = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
  return letter && p[1] >= '0' && p[1] <= '9' ? p + 1 : nullptr;
}

// Past the named aggregate at `p` that a pointer refers to without its
// members ("{Node}" in "^{Node}", as the compiler writes a pointer inside a
// structure), or null when `p` starts no such reference.
inline const char *skip_opaque_pointee(const char *p)
{
  char close = *p == '{' ? '}' : *p == '(' ? ')' : '\0';
  if (close == '\0')
    return nullptr;
  for (p++; *p != '\0' && *p != '='; p++) {
    if (*p == close)
      return p + 1;
  }
  return nullptr;
}

#endif
