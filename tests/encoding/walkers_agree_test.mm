// Every walker over type encodings reads the one table of codes
// (encoding-codes.h): the portable ones (slot sizes, skipping, description
// lengths, primitive sizes) and the x86-64 classifier (natural layout) must
// take the same bytes for the same type and agree on what it is. The
// encodings are the compiler's own (@encode), with sizeof and alignof as the
// natural layout.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "encoding-codes.h"
#include "trampolines-x86_64-classify.h"
#include "type-encoding.h"

namespace {

struct FixedBuffer {
  unsigned char b[5];
  short s;
};
struct CharLong {
  char c;
  long l;
};
struct Nested {
  CharLong inner;
  float f[3];
};
union IntOrDouble {
  int i;
  double d;
};
struct WithUnion {
  char c;
  IntOrDouble u;
};
struct BitFields {
  int low : 3;
  int high : 5;
};
struct Pointers {
  const char *name;
  id object;
  SEL selector;
  Class cls;
  void *opaque;
};
struct PointerToStruct {
  Nested *nested;
  int count;
};

struct Row {
  std::string type;
  size_t size, alignment;
};

#define ROW(T)                                                                                                         \
  Row                                                                                                                  \
  {                                                                                                                    \
    @encode(T), sizeof(T), alignof(T)                                                                                  \
  }

// What the compiler encodes, and encodings it writes for what C++ cannot
// declare (atomic members, quoted names, pointee qualifiers). A packed
// structure is encoded as the unpacked one, so no walker can tell its
// layout: the managed side refuses those whose layout differs.
const Row rows[] = {
    ROW(char),
    ROW(unsigned short),
    ROW(int),
    ROW(float),
    ROW(double),
    ROW(long long),
    ROW(id),
    ROW(SEL),
    ROW(const char *),
    ROW(FixedBuffer),
    ROW(CharLong),
    ROW(Nested),
    ROW(IntOrDouble),
    ROW(WithUnion),
    ROW(Pointers),
    ROW(PointerToStruct),
    ROW(NSRange),
    {"{?=Ai}", 4, 4},
    {"{S=*Aii}", 16, 8},
    {"Aq", 8, 8},
    {"{?=\"x\"d\"y\"i}", 16, 8},
    {"{?=@\"NSString\"d}", 16, 8},
    {"(U=i\"tag\")", 4, 4},
    {"{?=^r*i}", 16, 8},
    {"{?=[2{?=Ai}]}", 8, 4},
};

TEST(EncodingWalkers, TakeTheSameBytesForTheSameType)
{
  for (const Row &row : rows) {
    const char *type = row.type.c_str();
    SCOPED_TRACE(type);
    const char *bare = brevane_skip_encoding_flags(type);
    SysVClassification c;
    ASSERT_TRUE(sysv_classify(type, &c));
    EXPECT_EQ(c.size, row.size);
    EXPECT_EQ(c.alignment, row.alignment);
    EXPECT_EQ(objc_skip_type(bare), type + row.type.size()) << "the skipper takes the whole type";
    EXPECT_EQ(get_type_description_length(type), int(row.type.size())) << "so does the description";
    int slot = brevane_objc_type_size(type);
    EXPECT_GE(size_t(slot), row.size) << "a slot size is never below the natural size";
    // Inside a signature, with an offset after it, the walk steps to the next type.
    std::string signature = "v24@0:8" + row.type + "16i40";
    const char *at = signature.c_str() + 7;
    EXPECT_EQ(std::string(at + get_type_description_length(at)), "i40");
  }
}

// The compiler's encoding of a fixed-size array member, the form the
// managed side writes for a fixed buffer: one slot per element.
TEST(EncodingWalkers, AFixedBufferIsAnArrayOfItsElements)
{
  EXPECT_STREQ(@encode(FixedBuffer), "{FixedBuffer=[5C]s}");
  EXPECT_EQ(brevane_objc_type_size(@encode(FixedBuffer)), 5 * 8 + 8);
}

TEST(EncodingWalkers, ReadOneScalarTable)
{
  for (int byte = 1; byte < 256; byte++) {
    char code = char(byte);
    size_t size = 0;
    EightbyteClass kind;
    bool scalar = sysv_scalar_of(code, &size, &kind);
    EXPECT_EQ(get_primitive_size(code), scalar ? size : 0) << "code " << byte;
    if (!scalar)
      continue;
    char type[2] = {code, 0};
    EXPECT_EQ(brevane_objc_type_size(type), int(size)) << type;
    EXPECT_EQ(kind, code == 'f' || code == 'd' ? EightbyteClass::Sse : EightbyteClass::Integer) << type;
  }
}

// The qualifiers and the atomic prefix: skipped before an argument by every
// walker; the atomic prefix also inside an aggregate, where it is part of
// the member's type.
TEST(EncodingWalkers, AgreeOnQualifiersAndTheAtomicPrefix)
{
  for (char flag : std::string("rnNoORVA")) {
    std::string type = std::string(1, flag) + "i";
    SCOPED_TRACE(type);
    EXPECT_EQ(brevane_skip_encoding_flags(type.c_str()), type.c_str() + 1);
    EXPECT_EQ(brevane_objc_type_size(type.c_str()), 4);
    EXPECT_EQ(get_type_description_length((type + "16").c_str()), 4);
    SysVClassification c;
    ASSERT_TRUE(sysv_classify(type.c_str(), &c));
    EXPECT_EQ(c.size, 4u);
    EXPECT_EQ(c.classes[0], EightbyteClass::Integer);
  }
  const char *atomic = "Ai";
  EXPECT_EQ(objc_skip_type(atomic), atomic + 2);
  EXPECT_EQ(brevane_objc_type_size("{?=Aic}"), 16);
  SysVClassification c;
  EXPECT_FALSE(sysv_classify("{?=ri}", &c)) << "the portable skipper refuses a qualified member";
}

// Types with a layout but no register or slot the host reads: every walker
// measures and steps over them (frames around them stay right), and only
// the classifier refuses them, which the x86-64 layer turns into a managed
// exception.
TEST(EncodingWalkers, MeasureWhatTheHostCannotPassWithoutEndingTheProcess)
{
  struct Case {
    const char *type;
    int slot;
  };
  // The compiler of this runtime writes bit-fields with offset and base
  // type ("b0i3"), the other form has the width alone ("b3"); a base type of
  // no code here (a 128-bit integer's "t") is still a bit-field.
  const Case cases[] = {{"D", 16},    {"{?=Di}", 24},           {"b3", 1},    {"{?=b3i}", 16},
                        {"[2D]", 32}, {@encode(BitFields), 16}, {"b8c12", 2}, {"{?=b0C1b1C7cb8s9}", 32},
                        {"b0T70", 9}, {"{?=b0t70i}", 24}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(brevane_objc_type_size(c.type), c.slot);
    EXPECT_EQ(objc_skip_type(c.type), c.type + strlen(c.type));
    EXPECT_EQ(get_type_description_length(c.type), int(strlen(c.type)));
    SysVClassification got;
    EXPECT_FALSE(sysv_classify(c.type, &got));
  }
  EXPECT_EQ(get_primitive_size('D'), 0u) << "nothing is read as a scalar";
}

} // namespace
