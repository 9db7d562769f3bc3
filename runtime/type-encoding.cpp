// Sizing, skipping and measuring Objective-C type encodings without the help
// of the runtime: the trampolines walk argument registers and stack slots
// themselves and need the host's slot sizes, not the natural ones.
#include "type-encoding.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// A member or element takes whole 8-byte slots.
int64_t round_up_to_slot(int64_t size)
{
  return (size + 7) & ~int64_t(7);
}

// Sizes are ints for the trampolines; an encoding that claims more is not one
// the host can pass, and wrapping around would mislead the frame walk.
int checked_size(int64_t size, const char *type)
{
  if (size > INT_MAX)
    brevane_assertion_message("Unsupported type encoding: %s", type);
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
      brevane_assertion_message("Unsupported type encoding: %s", type);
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
  for (const char *member = aggregate_members(type); *member != '}'; member = objc_skip_type(member)) {
    if (*member == '\0')
      fail_aggregate(type);
    // Sizing first rejects a malformed member before the skipper meets it.
    total = checked_size(total + round_up_to_slot(brevane_objc_type_size(member)), type);
  }
  return int(total);
}

// Unlike a structure, a union is measured member first: "(name=)" meets ")"
// as a member and is rejected.
int union_size(const char *type)
{
  int64_t largest = 0;
  const char *member = aggregate_members(type);
  do {
    if (*member == '\0')
      fail_aggregate(type);
    int64_t size = round_up_to_slot(brevane_objc_type_size(member));
    if (size > largest)
      largest = checked_size(size, type);
    member = objc_skip_type(member);
  } while (*member != ')');
  return int(largest);
}

// Skips the aggregate at `type` through its closing byte. A member list that
// the string ends inside is fatal, as it is for the size, so the skipper never
// steps past the NUL; an empty list is accepted, as an empty structure
// measures 0.
const char *skip_aggregate(const char *type, char close)
{
  const char *cursor = aggregate_members(type);
  while (*cursor != close) {
    if (*cursor == '\0')
      fail_aggregate(type);
    cursor = objc_skip_type(cursor);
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
  if (size_t primitive = get_primitive_size(*type))
    return static_cast<int>(primitive);
  switch (*type) {
  case 'v':
    return 0;
  case 'b': {
    const char *digits = type + 1;
    int64_t bits = read_count(&digits, type);
    return int(bits / 8 + (bits % 8 != 0 ? 1 : 0));
  }
  case '[': {
    const char *element = type + 1;
    int64_t count = read_count(&element, type);
    return checked_size(count * round_up_to_slot(brevane_objc_type_size(element)), type);
  }
  case '{':
    return structure_size(type);
  case '(':
    return union_size(type);
  case 'r':
  case 'n':
  case 'N':
  case 'o':
  case 'O':
  case 'R':
  case 'V':
    return brevane_objc_type_size(type + 1);
  case '!':
  case '%':
  case '?':
    brevane_assertion_message("Unhandled type encoding: %s", type);
  default:
    brevane_assertion_message("Unsupported type encoding: %s", type);
  }
}

BREVANE_API const char *brevane_skip_encoding_flags(const char *type)
{
  for (;; type++) {
    switch (*type) {
    case 'r':
    case 'n':
    case 'N':
    case 'o':
    case 'O':
    case 'R':
    case 'V':
      continue;
    default:
      return type;
    }
  }
}

const char *objc_skip_type(const char *type)
{
  switch (*type) {
  case '#':
  case '*':
  case ':':
  case '?':
  case '@':
  case 'B':
  case 'C':
  case 'I':
  case 'L':
  case 'Q':
  case 'S':
  case 'c':
  case 'd':
  case 'f':
  case 'i':
  case 'l':
  case 'q':
  case 's':
  case 'v':
    return type + 1;
  case '^':
    return objc_skip_type(type + 1);
  case 'b': {
    const char *cursor = type + 1;
    while (is_digit(*cursor))
      cursor++;
    return cursor;
  }
  case '[': {
    const char *cursor = type + 1;
    while (is_digit(*cursor))
      cursor++;
    cursor = objc_skip_type(cursor);
    // The byte after the element closes the array; it must at least exist.
    if (*cursor == '\0')
      brevane_assertion_message("Unsupported type encoding: %s", type);
    return cursor + 1;
  }
  case '{':
    return skip_aggregate(type, '}');
  case '(':
    return skip_aggregate(type, ')');
  case '!':
  case '%':
  case ')':
  case ']':
  case 'r':
  case '}':
    brevane_assertion_message("Unhandled type encoding: %s", type);
  default:
    brevane_assertion_message("Unsupported type encoding: %s", type);
  }
}

int get_type_description_length(const char *desc)
{
  int length;
  switch (*desc) {
  case '@':
    length = desc[1] == '?' ? 2 : 1;
    break;
  case '#':
  case '*':
  case ':':
  case 'B':
  case 'C':
  case 'I':
  case 'L':
  case 'Q':
  case 'S':
  case 'b':
  case 'c':
  case 'd':
  case 'f':
  case 'i':
  case 'l':
  case 'q':
  case 's':
  case 'v':
    length = 1;
    break;
  case '^':
    // A bare pointer is followed directly by its offset.
    length = is_digit(desc[1]) ? 1 : 1 + get_type_description_length(desc + 1);
    break;
  case '[':
    length = group_length(desc, '[', ']');
    break;
  case '(':
    length = group_length(desc, '(', ')');
    break;
  case '{':
    length = group_length(desc, '{', '}');
    break;
  case 'r':
  case 'n':
  case 'N':
  case 'o':
  case 'O':
  case 'R':
  case 'V':
    length = 1 + get_type_description_length(desc + 1);
    break;
  case '!':
  case '%':
  case '?':
    brevane_assertion_message("Unhandled type encoding: %s", desc);
  default:
    brevane_assertion_message("Unsupported type encoding: %s", desc);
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
  switch (code) {
  case 'c':
  case 'C':
  case 'B':
    return 1;
  case 's':
  case 'S':
    return 2;
  case 'i':
  case 'I':
  case 'f':
    return 4;
  case 'l':
  case 'L':
  case 'q':
  case 'Q':
  case 'd':
  case '*':
  case '@':
  case '#':
  case ':':
  case '^':
    return 8;
  default:
    return 0;
  }
}

const char *skip_type_name(const char *type)
{
  for (const char *p = type; *p != '\0'; p++) {
    if (*p == '=')
      return p + 1;
  }
  return type;
}
