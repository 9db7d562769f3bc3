// Fuzzes the type-encoding walkers under AddressSanitizer: whatever the
// bytes, no walker may read past the terminating NUL, and every position it
// returns or every length it counts stays inside the string; the x86-64
// classifier never accepts what the portable walkers refuse.
#include "type-encoding.h"

#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trampolines-x86_64-classify.h"

namespace {

// Where a rejected encoding returns to; null outside a walker call.
jmp_buf *fatal_exit = nullptr;

// Runs `walk`; false when the walker rejected the input through the fatal
// routine. The walkers are pure (no allocation, no locks), so leaving them
// by longjmp loses nothing.
template <typename Walk> bool survives(Walk walk)
{
  jmp_buf exit;
  jmp_buf *outer = fatal_exit;
  if (setjmp(exit) != 0) {
    fatal_exit = outer;
    return false;
  }
  fatal_exit = &exit;
  walk();
  fatal_exit = outer;
  return true;
}

#define REQUIRE(condition)                                                                                             \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "type_encoding_fuzz: %s failed at line %d\n", #condition, __LINE__);                             \
      __builtin_trap();                                                                                                \
    }                                                                                                                  \
  } while (0)

// The walks the trampolines make from one position.
void walk_from(const char *type, const char *end)
{
  survives([&] { REQUIRE(brevane_objc_type_size(type) >= 0); });

  const char *unqualified = brevane_skip_encoding_flags(type);
  REQUIRE(unqualified >= type && unqualified <= end);

  survives([&] {
    const char *after = objc_skip_type(type);
    REQUIRE(after > type && after <= end);
  });

  survives([&] {
    int length = get_type_description_length(type);
    REQUIRE(length >= 1 && type + length <= end);
  });

  static const char *const groups[] = {"{}", "[]", "()"};
  for (const char *group : groups) {
    int count = count_until(type, group[0], group[1]);
    REQUIRE(count >= 1 && type + count <= end + 1);
  }

  const char *members = skip_type_name(type);
  REQUIRE(members >= type && members <= end);

  REQUIRE(get_primitive_size(*type) <= 8);
}

// The frame walk: description after description, each one sized.
void walk_signature(const char *signature, const char *end)
{
  const char *p = signature;
  while (*p != '\0') {
    int length = 0;
    if (!survives([&] { length = get_type_description_length(p); }))
      return;
    survives([&] { brevane_objc_type_size(brevane_skip_encoding_flags(p)); });
    REQUIRE(length >= 1 && p + length <= end);
    p += length;
  }
}

// The x86-64 classifier and the portable walkers read one table of codes:
// whatever the classifier lays out as an aggregate or array, the portable
// walkers measure (never below its natural size) and step over. Scalars
// are taken by their first code alone (what follows is no part of the
// value), and sizes past the walkers' int range are theirs to refuse.
// Whether the slot sizes of `type` may pass the walkers' int range: a slot
// size is at most 8 bytes per code times the counts of the arrays around
// it, so the product of every count in the string bounds it.
bool may_exceed_int(const char *type)
{
  long long limit = INT_MAX / 8 / (static_cast<long long>(strlen(type)) + 1);
  long long product = 1;
  for (const char *p = type; *p != '\0'; p++) {
    if (*p < '0' || *p > '9')
      continue;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      value = value * 10 + (*p - '0');
      if (value > limit)
        return true;
    }
    if (value != 0 && (product *= value) > limit)
      return true;
    if (*p == '\0')
      break;
  }
  return false;
}

void classify_agrees(const char *type)
{
  const char *bare = brevane_skip_encoding_flags(type);
  if (get_primitive_size(*bare) != 0)
    return;
  SysVClassification c;
  if (!sysv_classify(type, &c) || may_exceed_int(type))
    return;
  bool sized = survives([&] { REQUIRE(size_t(brevane_objc_type_size(type)) >= c.size); });
  bool skipped = survives([&] { objc_skip_type(bare); });
  bool described = survives([&] { get_type_description_length(type); });
  if (!sized || !skipped || !described)
    fprintf(stderr, "type_encoding_fuzz: classified but refused: \"%s\"\n", type);
  REQUIRE(sized && skipped && described);
}

// Type after type, as a walker over an aggregate's members does.
void skip_all(const char *types, const char *end)
{
  survives([&] {
    for (const char *p = types; *p != '\0';) {
      const char *after = objc_skip_type(p);
      REQUIRE(after > p && after <= end);
      p = after;
    }
  });
}

} // namespace

// The fuzz build links the walkers with this fatal routine instead of the
// host's logging one: a rejected encoding is an expected outcome here. The
// message is still formatted, so that the sanitizer sees its argument read.
BREVANE_API void brevane_assertion_message(const char *format, ...)
{
  char text[128];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (fatal_exit == nullptr)
    abort();
  longjmp(*fatal_exit, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exact-size heap copy: the byte after the NUL is a redzone.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  const char *end = text + strlen(text);

  for (const char *p = text; p <= end; p++) {
    walk_from(p, end);
    classify_agrees(p);
  }
  walk_signature(text, end);
  skip_all(text, end);

  free(text);
  return 0;
}
