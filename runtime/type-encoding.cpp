// Sizing, skipping and measuring Objective-C type encodings without the help
// of the runtime: the trampolines walk argument registers and stack slots
// themselves and need the host's slot sizes, not the natural ones.
#include "type-encoding.h"

#include "encoding-codes.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

using Kind = EncodingKind;

EncodingCode classify(char code)
{
  return encoding_code(code);
}

[[noreturn]] void unhandled(const char *type)
{
  brevane_assertion_message("Unhandled type encoding: %s", type);
}

[[noreturn]] void unsupported(const char *type)
{
  brevane_assertion_message("Unsupported type encoding: %s", type);
}

// Sizes are ints for the trampolines; an encoding that claims more is not one
// the host can pass, and wrapping around would mislead the frame walk.
int checked_size(int64_t size, const char *type)
{
  if (size > INT_MAX)
    unsupported(type);
  return int(size);
}

// Reads the decimal count at *cursor (0 when there are no digits) and moves
// the cursor past its digits.
int64_t read_count(const char **cursor, const char *type)
{
  int64_t value = 0;
  const char *p = *cursor;
  for (; is_digit(*p); p++) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX)
      unsupported(type);
  }
  *cursor = p;
  return value;
}

[[noreturn]] void fail_aggregate(const char *type)
{
  if (*type == '(')
    brevane_assertion_message("Unsupported union type: %s", type);
  brevane_assertion_message("Unsupported struct type: %s", type);
}

// The member list of the aggregate at `type`, just after its "=".
const char *aggregate_members(const char *type)
{
  const char *cursor = type + 1;
  while (*cursor != '=') {
    if (*cursor == '\0')
      fail_aggregate(type);
    cursor++;
  }
  return cursor + 1;
}

int structure_size(const char *type)
{
  int64_t total = 0;
  for (const char *member = skip_encoding_name(aggregate_members(type)); *member != '}';
       member = skip_encoding_name(objc_skip_type(member))) {
    if (*member == '\0')
      fail_aggregate(type);
    // Sizing first rejects a malformed member before the skipper meets it.
    total = checked_size(total + round_up<int64_t>(brevane_objc_type_size(member), 8), type);
  }
  return int(total);
}

// Unlike a structure, a union is measured member first: "(name=)" meets ")"
// as a member and is rejected.
int union_size(const char *type)
{
  int64_t largest = 0;
  const char *member = skip_encoding_name(aggregate_members(type));
  do {
    if (*member == '\0')
      fail_aggregate(type);
    int64_t size = round_up<int64_t>(brevane_objc_type_size(member), 8);
    if (size > largest)
      largest = checked_size(size, type);
    member = skip_encoding_name(objc_skip_type(member));
  } while (*member != ')');
  return int(largest);
}

// Skips the aggregate at `type` through its closing byte. A member list that
// the string ends inside is fatal, as it is for the size, so the skipper never
// steps past the NUL; an empty list is accepted, as an empty structure
// measures 0.
const char *skip_aggregate(const char *type, char close)
{
  const char *cursor = skip_encoding_name(aggregate_members(type));
  while (*cursor != close) {
    if (*cursor == '\0')
      fail_aggregate(type);
    cursor = skip_encoding_name(objc_skip_type(cursor));
  }
  return cursor + 1;
}

// count_until over a group, clamped to the bytes left: an unterminated group
// reaches the end of the string and no further.
int group_length(const char *desc, char start, char end)
{
  int length = count_until(desc, start, end);
  size_t left = strlen(desc);
  return size_t(length) > left ? int(left) : length;
}

} // namespace

BREVANE_API int brevane_objc_type_size(const char *type)
{
  EncodingCode code = classify(*type);
  switch (code.kind) {
  case Kind::Scalar:
  case Kind::Object:
  case Kind::Pointer:
    return code.size;
  case Kind::Void:
    return 0;
  case Kind::LongDouble:
    return code.size; // sized so that frames stay right; no walker reads one
  case Kind::BitField: {
    const char *digits = type + 1;
    int64_t bits = read_count(&digits, type);
    if (const char *width = bit_field_width(digits)) {
      digits = width;
      bits = read_count(&digits, type);
    }
    return int(bits / 8 + (bits % 8 != 0 ? 1 : 0));
  }
  case Kind::Array: {
    const char *element = type + 1;
    int64_t count = read_count(&element, type);
    return checked_size(count * round_up<int64_t>(brevane_objc_type_size(element), 8), type);
  }
  case Kind::Struct:
    return structure_size(type);
  case Kind::Union:
    return union_size(type);
  case Kind::Atomic:
  case Kind::ConstQualifier:
  case Kind::Qualifier:
    return brevane_objc_type_size(type + 1);
  case Kind::Undescribed:
  case Kind::Rejected:
    unhandled(type);
  case Kind::Closer:
  case Kind::Invalid:
    unsupported(type);
  }
  unsupported(type);
}

BREVANE_API const char *brevane_skip_encoding_flags(const char *type)
{
  while (is_encoding_flag(*type))
    type++;
  return type;
}

// Qualifiers are the callers' to strip; the const qualifier is of the
// notation (unhandled), the others are not expected here (unsupported).
const char *objc_skip_type(const char *type)
{
  switch (classify(*type).kind) {
  case Kind::Scalar:
  case Kind::Void:
  case Kind::Undescribed:
  case Kind::LongDouble:
    return type + 1;
  case Kind::Object:
    // A block's "?" is a type of its own to this walker; a class name is not.
    return skip_encoding_name(type + 1);
  case Kind::Pointer: {
    // A pointee's qualifiers are part of its type ("^r*"); a structure may
    // be named without its members ("^{Node}").
    const char *pointee = brevane_skip_encoding_flags(type + 1);
    const char *opaque = skip_opaque_pointee(pointee);
    return opaque != nullptr ? opaque : objc_skip_type(pointee);
  }
  case Kind::Atomic:
    return objc_skip_type(type + 1);
  case Kind::BitField: {
    const char *cursor = type + 1;
    while (is_digit(*cursor))
      cursor++;
    if (const char *width = bit_field_width(cursor)) {
      for (cursor = width; is_digit(*cursor); cursor++) {
      }
    }
    return cursor;
  }
  case Kind::Array: {
    const char *cursor = type + 1;
    while (is_digit(*cursor))
      cursor++;
    cursor = objc_skip_type(cursor);
    // The byte after the element closes the array; it must at least exist.
    if (*cursor == '\0')
      unsupported(type);
    return cursor + 1;
  }
  case Kind::Struct:
    return skip_aggregate(type, '}');
  case Kind::Union:
    return skip_aggregate(type, ')');
  case Kind::Rejected:
  case Kind::Closer:
  case Kind::ConstQualifier:
    unhandled(type);
  case Kind::Qualifier:
  case Kind::Invalid:
    unsupported(type);
  }
  unsupported(type);
}

int get_type_description_length(const char *desc)
{
  int length = 0;
  switch (classify(*desc).kind) {
  case Kind::Object:
    length = desc[1] == '?' ? 2 : int(skip_encoding_name(desc + 1) - desc);
    break;
  case Kind::Scalar:
  case Kind::Void:
  case Kind::LongDouble:
    length = 1;
    break;
  case Kind::BitField: {
    // The width follows as trailing digits; in the form with offset and
    // base type, after those.
    const char *digits = desc + 1;
    while (is_digit(*digits))
      digits++;
    const char *width = bit_field_width(digits);
    length = width != nullptr ? int(width - desc) : 1;
    break;
  }
  case Kind::Pointer:
    // A bare pointer is followed directly by its offset.
    length = is_digit(desc[1]) ? 1 : 1 + get_type_description_length(desc + 1);
    break;
  case Kind::Array:
    length = group_length(desc, '[', ']');
    break;
  case Kind::Union:
    length = group_length(desc, '(', ')');
    break;
  case Kind::Struct:
    length = group_length(desc, '{', '}');
    break;
  case Kind::Atomic:
  case Kind::ConstQualifier:
  case Kind::Qualifier:
    length = 1 + get_type_description_length(desc + 1);
    break;
  case Kind::Undescribed:
  case Kind::Rejected:
    unhandled(desc);
  case Kind::Closer:
  case Kind::Invalid:
    unsupported(desc);
  }
  // A bit field's width, a frame offset or the frame size.
  while (is_digit(desc[length]))
    length++;
  return length;
}

int count_until(const char *str, char start, char end)
{
  int count = 1;
  int depth = 0;
  for (const char *p = str; *p != '\0'; p++, count++) {
    if (*p == start) {
      depth++;
    } else if (*p == end) {
      depth--;
      if (depth == 0)
        return count;
    }
  }
  fprintf(stderr, "Brevane.iOS: Unexpected type encoding, did not find end character '%c' in '%s'.", end, str);
  return count;
}

size_t get_primitive_size(char code)
{
  return encoding_scalar_size(code);
}

const char *skip_type_name(const char *type)
{
  for (const char *p = type; *p != '\0'; p++) {
    if (*p == '=')
      return p + 1;
  }
  return type;
}
