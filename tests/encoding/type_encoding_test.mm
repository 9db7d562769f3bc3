// Type-encoding walkers: slot sizes, qualifier and type skipping, description
// lengths over whole method signatures, bracket counting, and the exact
// fatal messages. The compiler's @encode and sizeof are the reference where
// slot and natural sizes agree.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "type-encoding.h"

namespace {

struct CGPointLike {
  double x, y;
};
struct CGRectLike {
  CGPointLike origin, size;
};
struct LongDouble {
  long a;
  double b;
};
union DoubleOrLong {
  double d;
  long l;
};
struct TwoInts {
  int a, b;
};
struct IntChar {
  int i;
  char c;
};
union IntOrChar {
  int i;
  char c;
};

} // namespace

@interface EncodingProbe : NSObject
@end

@implementation EncodingProbe
- (NSRange)range:(CGPointLike)point
          object:(id)object
        selector:(SEL)selector
         handles:(int **)handles
            flag:(BOOL)flag
            name:(const char *)name
           count:(int *)count
{
  return NSMakeRange(0, 0);
}
@end

namespace {

// POSIX extended-regex form of a literal text.
std::string literal_regex(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (strchr("^.[$()|*+?{\\", c) != nullptr)
      out += '\\';
    out += c;
  }
  return out;
}

// What the fatal routine leaves on standard error: NSLog's "prog[pid:tid] "
// header, then the host's prefix and the message, and nothing after it.
std::string fatal_output(const std::string &message)
{
  return "\\] " + literal_regex("Brevane.iOS: " + message) + "\n$";
}

// Steps through a method signature as the frame walk does.
std::vector<int> description_lengths(const char *signature)
{
  std::vector<int> lengths;
  for (const char *p = signature; *p != '\0'; p += lengths.back())
    lengths.push_back(get_type_description_length(p));
  return lengths;
}

TEST(TypeEncoding, SlotSizes)
{
  struct Case {
    const char *type;
    int size;
  } cases[] = {
      {"c", 1},
      {"C", 1},
      {"B", 1},
      {"s", 2},
      {"S", 2},
      {"i", 4},
      {"I", 4},
      {"f", 4},
      {"l", 8},
      {"L", 8},
      {"q", 8},
      {"Q", 8},
      {"d", 8},
      {"v", 0},
      {"*", 8},
      {"@", 8},
      {"@?", 8},
      {"#", 8},
      {":", 8},
      {"^", 8},
      {"^{unterminated", 8}, // the pointee is not looked at
      {"@0:8", 8},           // what follows the type is ignored
      {"{CGPoint=dd}", 16},
      {"{_NSRange=QQ}", 16},
      {"{?=cc}", 16},
      {"{?=ic}", 16},
      {"{Empty=}", 0},
      {"(?=ic)", 8},
      {"(?={CGPoint=dd}i)", 16},
      {"(?=i{CGPoint=dd})", 16},
      {"[4c]", 32},
      {"[3{CGPoint=dd}]", 48},
      {"[0i]", 0},
      {"[2[3c]]", 48},
      {"[4c", 32}, // the closing bracket is not tested
      {"{?={?=c}[2s]}", 24},
      {"{?=^{CGRect={CGPoint=dd}{CGSize=dd}}c}", 16},
      {"b1", 1},
      {"b8", 1},
      {"b9", 2},
      {"b16", 2},
      {"b", 0},
      {"r*", 8},
      {"Vv", 0},
      {"rnoi", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(brevane_objc_type_size(c.type), c.size);
  }
}

// Where every member already fills whole slots, the slot size is the
// compiler's size, and the walkers consume the compiler's whole encoding.
TEST(TypeEncoding, AgreesWithTheCompiler)
{
  struct Case {
    const char *type;
    size_t size;
  } cases[] = {
      {@encode(char), sizeof(char)},
      {@encode(unsigned char), sizeof(unsigned char)},
      {@encode(BOOL), sizeof(BOOL)},
      {@encode(bool), sizeof(bool)},
      {@encode(short), sizeof(short)},
      {@encode(unsigned short), sizeof(unsigned short)},
      {@encode(int), sizeof(int)},
      {@encode(unsigned int), sizeof(unsigned int)},
      {@encode(float), sizeof(float)},
      {@encode(long), sizeof(long)},
      {@encode(unsigned long), sizeof(unsigned long)},
      {@encode(long long), sizeof(long long)},
      {@encode(double), sizeof(double)},
      {@encode(char *), sizeof(char *)},
      {@encode(const char *), sizeof(const char *)},
      {@encode(void *), sizeof(void *)},
      {@encode(int **), sizeof(int **)},
      {@encode(id), sizeof(id)},
      {@encode(Class), sizeof(Class)},
      {@encode(SEL), sizeof(SEL)},
      {@encode(NSRange), sizeof(NSRange)},
      {@encode(CGPointLike), sizeof(CGPointLike)},
      {@encode(CGRectLike), sizeof(CGRectLike)},
      {@encode(LongDouble), sizeof(LongDouble)},
      {@encode(DoubleOrLong), sizeof(DoubleOrLong)},
      {@encode(long[3]), sizeof(long[3])},
      {@encode(CGPointLike[2]), sizeof(CGPointLike[2])},
      {@encode(CGPointLike *), sizeof(CGPointLike *)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const char *type = brevane_skip_encoding_flags(c.type);
    EXPECT_EQ(size_t(brevane_objc_type_size(c.type)), c.size);
    EXPECT_EQ(objc_skip_type(type), c.type + strlen(c.type));
    EXPECT_EQ(size_t(get_type_description_length(c.type)), strlen(c.type));
  }
  // The GNU runtime encodes BOOL as an unsigned char.
  EXPECT_STREQ(@encode(BOOL), "C");
}

// Members and elements narrower than a slot still take a whole one.
TEST(TypeEncoding, SlotsExceedNaturalSizes)
{
  struct Case {
    const char *type;
    size_t natural;
    int slots;
  } cases[] = {
      {@encode(TwoInts), sizeof(TwoInts), 16},       {@encode(IntChar), sizeof(IntChar), 16},
      {@encode(IntOrChar), sizeof(IntOrChar), 8},    {@encode(char[4]), sizeof(char[4]), 32},
      {@encode(TwoInts[3]), sizeof(TwoInts[3]), 48},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_LT(c.natural, size_t(c.slots));
    EXPECT_EQ(brevane_objc_type_size(c.type), c.slots);
    EXPECT_EQ(objc_skip_type(c.type), c.type + strlen(c.type));
  }
}

TEST(TypeEncoding, SkipEncodingFlags)
{
  struct Case {
    const char *type;
    size_t skipped;
  } cases[] = {
      {"rnoi", 3}, {"rnNoORVc", 7}, {"i", 0}, {"^r*", 0}, {"Vv", 1}, {"r", 1}, {"", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(brevane_skip_encoding_flags(c.type), c.type + c.skipped);
  }
}

TEST(TypeEncoding, SkipType)
{
  struct Case {
    const char *type;
    size_t consumed;
  } cases[] = {
      {"c", 1},
      {"v@:", 1},
      {"@?", 1}, // a block is two codes to the skipper
      {"?", 1},
      {"^i", 2},
      {"^^{?=ii}c", 8},
      {"^{CGRect={CGPoint=dd}{CGSize=dd}}@:", 33},
      {"b12i", 3},
      {"b", 1},
      {"[4c]i", 4},
      {"[2{?=ii}]v", 9},
      {"[c]", 3},
      {"[4cc]", 4}, // the byte after the element closes the array
      {"{CGPoint=dd}16", 12},
      {"{?=(?=ic)^v}@", 12},
      {"(?=i{?=dd})", 11},
      {"{Empty=}", 8}, // an empty aggregate is one complete type
      {"(Empty=)i", 8},
      {"{?=b3b5}", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(objc_skip_type(c.type), c.type + c.consumed);
  }
}

TEST(TypeEncoding, DescriptionLengthsOverSignatures)
{
  struct Case {
    const char *signature;
    std::vector<int> lengths;
  } cases[] = {
      {"@24@0:8@16", {3, 2, 2, 3}},
      {"@?16", {4}},
      {"^16", {3}},
      {"^{?=ii}16", {9}},
      {"v32@0:8^v16@?24", {3, 2, 2, 4, 4}},
      {"B@:", {1, 1, 1}},
      {"rn^v8", {5}},
      {"Vv16@0:8", {4, 2, 2}},
      {"b3i", {2, 1}},
      {"[4c]8(?=ic)0", {5, 7}},
      {"{?={?=ii}[2{?=c}]}40", {20}},
      {"@", {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(description_lengths(c.signature), c.lengths);
  }
}

// A signature as the runtime records it: each description is the compiler's
// encoding of that parameter followed by its offset digits only.
TEST(TypeEncoding, DescriptionLengthsOverARuntimeSignature)
{
  SEL selector = @selector(range:object:selector:handles:flag:name:count:);
  Method method = class_getInstanceMethod([EncodingProbe class], selector);
  ASSERT_NE(method, nullptr);
  const char *signature = method_getTypeEncoding(method);
  const char *expected[] = {
    @encode(NSRange),
    @encode(id),
    @encode(SEL),
    @encode(CGPointLike),
    @encode(id),
    @encode(SEL),
    @encode(int **),
    @encode(BOOL),
    @encode(const char *),
    @encode(int *)
  };
  SCOPED_TRACE(signature);
  const char *p = signature;
  for (const char *type : expected) {
    ASSERT_NE(*p, '\0');
    size_t length = get_type_description_length(p);
    ASSERT_LE(length, strlen(p));
    std::string description(p, length);
    ASSERT_EQ(description.compare(0, strlen(type), type), 0) << description << " vs " << type;
    EXPECT_EQ(description.find_first_not_of("0123456789", strlen(type)), std::string::npos) << description;
    p += length;
  }
  EXPECT_EQ(*p, '\0');
}

TEST(TypeEncoding, CountUntil)
{
  struct Case {
    const char *text;
    char start, end;
    int count;
  } cases[] = {
      {"{CGRect={CGPoint=dd}{CGSize=dd}}16", '{', '}', 32},
      {"{a={b=c}d}x", '{', '}', 10},
      {"[2[3c]]8", '[', ']', 7},
      {"(a=(b=c)i)", '(', ')', 10},
      {"{a=[2c]}", '{', '}', 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_until(c.text, c.start, c.end), c.count);
  }
}

// An unterminated group only warns; the count runs one past the last byte,
// and the description length stops at the end of the string.
TEST(TypeEncoding, UnterminatedGroupWarns)
{
  struct Case {
    const char *text;
    char start, end;
  } cases[] = {
      {"{a={b=c}", '{', '}'},
      {"[4c", '[', ']'},
      {"(u=i", '(', ')'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string warning = std::string("Brevane.iOS: Unexpected type encoding, did not find end character '") + c.end +
                          "' in '" + c.text + "'.";
    testing::internal::CaptureStderr();
    EXPECT_EQ(count_until(c.text, c.start, c.end), int(strlen(c.text)) + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_type_description_length(c.text), int(strlen(c.text)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(description_lengths("v16{a=i"), (std::vector<int>{3, 4}));
  testing::internal::GetCapturedStderr();
}

TEST(TypeEncoding, PrimitiveSizes)
{
  struct Case {
    char code;
    size_t size;
  } scalars[] = {
      {'c', 1}, {'C', 1}, {'B', 1}, {'s', 2}, {'S', 2}, {'i', 4}, {'I', 4}, {'f', 4}, {'l', 8},
      {'L', 8}, {'q', 8}, {'Q', 8}, {'d', 8}, {'*', 8}, {'@', 8}, {'#', 8}, {':', 8}, {'^', 8},
  };
  for (int code = 0; code < 256; code++) {
    size_t expected = 0;
    for (const Case &c : scalars) {
      if (c.code == char(code))
        expected = c.size;
    }
    EXPECT_EQ(get_primitive_size(char(code)), expected) << "code " << code;
  }
}

TEST(TypeEncoding, SkipTypeName)
{
  const char *point = "{CGPoint=dd}";
  EXPECT_EQ(skip_type_name(point), point + 9);
  const char *nested = "{?={a=i}}";
  EXPECT_EQ(skip_type_name(nested), nested + 3);
  const char *unnamed = "{CGPoint}";
  EXPECT_EQ(skip_type_name(unnamed), unnamed);
  const char *empty = "";
  EXPECT_EQ(skip_type_name(empty), empty);
}

struct FatalCase {
  const char *type;
  const char *message;
};

// Each input must end the process by abort, with exactly the message.
template <typename Walk, size_t N> void expect_fatal(Walk walk, const FatalCase (&cases)[N])
{
  for (const FatalCase &c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.type + "\"");
    EXPECT_EXIT(walk(c.type), testing::KilledBySignal(SIGABRT), fatal_output(c.message));
  }
}

TEST(TypeEncodingDeathTest, SizeRejects)
{
  const FatalCase cases[] = {
      {"{CGPoint}", "Unsupported struct type: {CGPoint}"},
      {"{CGPoint=dd", "Unsupported struct type: {CGPoint=dd"},
      {"{?=(U=c", "Unsupported union type: (U=c"},
      {"(U=ic", "Unsupported union type: (U=ic"},
      {"(U", "Unsupported union type: (U"},
      {"(U=)", "Unsupported type encoding: )"}, // a union's first member is sized before the test
      {"?", "Unhandled type encoding: ?"},
      {"!", "Unhandled type encoding: !"},
      {"%", "Unhandled type encoding: %"},
      {"r?", "Unhandled type encoding: ?"},
      {"{?=@?}", "Unhandled type encoding: ?}"},
      {"{?=ri}", "Unhandled type encoding: ri}"}, // sized with the qualifier, then skipped without
      {"", "Unsupported type encoding: "},
      {"}", "Unsupported type encoding: }"},
      {"]", "Unsupported type encoding: ]"},
      {"x", "Unsupported type encoding: x"},
      {"[]", "Unsupported type encoding: ]"},
      {"[300000000c]", "Unsupported type encoding: [300000000c]"},
      {"[99999999999c]", "Unsupported type encoding: [99999999999c]"},
      {"b99999999999", "Unsupported type encoding: b99999999999"},
  };
  expect_fatal([](const char *type) { brevane_objc_type_size(type); }, cases);
}

TEST(TypeEncodingDeathTest, SkipRejects)
{
  const FatalCase cases[] = {
      {"!", "Unhandled type encoding: !"},
      {"%", "Unhandled type encoding: %"},
      {")", "Unhandled type encoding: )"},
      {"]", "Unhandled type encoding: ]"},
      {"}", "Unhandled type encoding: }"},
      {"r*", "Unhandled type encoding: r*"},
      {"n@", "Unsupported type encoding: n@"},
      {"No", "Unsupported type encoding: No"},
      {"O", "Unsupported type encoding: O"},
      {"R", "Unsupported type encoding: R"},
      {"Vv", "Unsupported type encoding: Vv"},
      {"x", "Unsupported type encoding: x"},
      {"", "Unsupported type encoding: "},
      {"^", "Unsupported type encoding: "},
      {"[4c", "Unsupported type encoding: [4c"},
      {"{CGPoint}", "Unsupported struct type: {CGPoint}"},
      {"{CGPoint=dd", "Unsupported struct type: {CGPoint=dd"},
      {"^{CGRect={CGPoint=dd}", "Unsupported struct type: {CGRect={CGPoint=dd}"},
      {"(U=ic", "Unsupported union type: (U=ic"},
      {"{?=(U}", "Unsupported union type: (U}"},
      {"{?=(U=i}", "Unhandled type encoding: }"},
  };
  expect_fatal([](const char *type) { objc_skip_type(type); }, cases);
}

TEST(TypeEncodingDeathTest, DescriptionLengthRejects)
{
  const FatalCase cases[] = {
      {"?", "Unhandled type encoding: ?"},   {"!16", "Unhandled type encoding: !16"},
      {"%", "Unhandled type encoding: %"},   {"r?", "Unhandled type encoding: ?"},
      {")", "Unsupported type encoding: )"}, {"]", "Unsupported type encoding: ]"},
      {"}", "Unsupported type encoding: }"}, {"x8", "Unsupported type encoding: x8"},
      {"", "Unsupported type encoding: "},   {"^", "Unsupported type encoding: "},
  };
  expect_fatal([](const char *type) { get_type_description_length(type); }, cases);
}

} // namespace
