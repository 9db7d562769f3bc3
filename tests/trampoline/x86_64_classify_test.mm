// The System V classification of type encodings, checked against what the
// compiler itself lays out and passes (sizeof, alignof and the shapes of the
// convention's own examples), and the iterator reading arguments by it.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "trampolines-x86_64-classify.h"
#include "trampolines-x86_64.h"
#include "x86_64-frame.h"

namespace {

constexpr EightbyteClass N = EightbyteClass::None;
constexpr EightbyteClass I = EightbyteClass::Integer;
constexpr EightbyteClass S = EightbyteClass::Sse;

struct Float3 {
  float x, y, z;
};
struct Uchar3 {
  unsigned char a, b, c;
};
struct FloatInt {
  float f;
  int i;
};
struct SCharInt {
  signed char c;
  int i;
};
struct IntDouble {
  int i;
  double d;
};
struct Int5 {
  int v[5];
};
struct IntFloatFloat {
  int i;
  float a, b;
};
struct PointD {
  double x, y;
};
struct Wrap {
  PointD p;
};
union IntOrFloat {
  int i;
  float f;
};
union FloatOrDouble {
  float f;
  double d;
};
struct CharUnion {
  char c;
  IntOrFloat u;
};
struct Mixed24 {
  long long a;
  int b;
  unsigned c;
  long long d;
};
struct ShortArray {
  short s[3];
  char c;
};

struct Case {
  const char *type;
  size_t size, alignment;
  bool memory;
  EightbyteClass first, second;
};

TEST(SysVClassification, NaturalLayoutAndOneClassPerEightbyte)
{
  const Case cases[] = {
      {"i", 4, 4, false, I, N},
      {"d", 8, 8, false, S, N},
      {"@", 8, 8, false, I, N},
      {"^{Foo=iidd}", 8, 8, false, I, N},
      {"{Float3=fff}", sizeof(Float3), alignof(Float3), false, S, S},
      {"{Uchar3=CCC}", sizeof(Uchar3), alignof(Uchar3), false, I, N},
      {"{?=iii}", 12, 4, false, I, I},
      {"{FloatInt=fi}", sizeof(FloatInt), alignof(FloatInt), false, I, N}, // INTEGER wins
      {"{SCharInt=ci}", sizeof(SCharInt), alignof(SCharInt), false, I, N},
      {"{IntDouble=id}", sizeof(IntDouble), alignof(IntDouble), false, I, S},
      {"{Int5=[5i]}", sizeof(Int5), alignof(Int5), true, N, N},
      {"{IntFloatFloat=iff}", sizeof(IntFloatFloat), alignof(IntFloatFloat), false, I, S},
      {"{?=f}", 4, 4, false, S, N},
      {"{Wrap={PointD=dd}}", sizeof(Wrap), alignof(Wrap), false, S, S},
      {"(IntOrFloat=if)", sizeof(IntOrFloat), alignof(IntOrFloat), false, I, N},
      {"(FloatOrDouble=fd)", sizeof(FloatOrDouble), alignof(FloatOrDouble), false, S, N},
      {"{CharUnion=c(IntOrFloat=if)}", sizeof(CharUnion), alignof(CharUnion), false, I, N},
      {"{Mixed24=qiIq}", sizeof(Mixed24), alignof(Mixed24), true, N, N},
      {"{ShortArray=[3s]c}", sizeof(ShortArray), alignof(ShortArray), false, I, N},
      {"{?=dc}", 16, 8, false, S, I},
      {"{CGRect={CGPoint=dd}{CGSize=dd}}", 32, 8, true, N, N},
      {"r{?=ff}", 8, 4, false, S, N},           // qualifiers are skipped
      {"{?=\"x\"d\"y\"i}", 16, 8, false, S, I}, // member names are skipped
      {"{?=@\"NSString\"d}", 16, 8, false, I, S},
  };
  for (const Case &c : cases) {
    SysVClassification got;
    ASSERT_TRUE(sysv_classify(c.type, &got)) << c.type;
    EXPECT_EQ(got.size, c.size) << c.type;
    EXPECT_EQ(got.alignment, c.alignment) << c.type;
    EXPECT_EQ(got.memory, c.memory) << c.type;
    if (!c.memory) {
      EXPECT_EQ(got.classes[0], c.first) << c.type;
      EXPECT_EQ(got.classes[1], c.second) << c.type;
    }
  }
}

TEST(SysVClassification, RejectsWhatItCannotLayOut)
{
  SysVClassification got;
  for (const char *type : {"v", "b3", "{?=b3i}", "{Opaque}", "{?=ii", "D", "{?=Di}", "[3i"})
    EXPECT_FALSE(sysv_classify(type, &got)) << type;
}

TEST(SysVClassification, DeepNestingAndLongArraysStayCheap)
{
  std::string nested = "i";
  for (int i = 0; i < 200; i++)
    nested = "{N=" + nested + "}";
  SysVClassification got;
  ASSERT_TRUE(sysv_classify(nested.c_str(), &got));
  EXPECT_EQ(got.size, 4u);
  EXPECT_EQ(got.classes[0], I);

  ASSERT_TRUE(sysv_classify("{?=[1000000000d]}", &got));
  EXPECT_TRUE(got.memory);
  EXPECT_EQ(got.size, 8000000000u);
  ASSERT_TRUE(sysv_classify("{?=[1000000000{E=}]i}", &got));
  EXPECT_EQ(got.size, 4u);
  ASSERT_TRUE(sysv_classify("{?=d[0i]}", &got)) << "a zero-length array adds no class";
  EXPECT_EQ(got.size, 8u);
  EXPECT_EQ(got.classes[0], S);
}

using x86_64_test::Reader;
using x86_64_test::xmm_low;

// Every SSE lane distinct, so that a float read from the wrong register or
// lane shows.
struct Frame : x86_64_test::Frame {
  Frame() : x86_64_test::Frame(TrampolineKindNormal, x86_64_test::SseFill::Bytes) {}
};

TEST(ArgumentIteratorByClass, ThreeFloatsTakeTwoSseRegisters)
{
  Frame f;
  Reader r(f);
  auto v = r.next("{Float3=fff}", 24);
  EXPECT_EQ(Reader::eightbyte(v, 0), xmm_low(f, 0));
  EXPECT_EQ(Reader::eightbyte(v, 1) & 0xffffffff, xmm_low(f, 1) & 0xffffffff);
  EXPECT_EQ(Reader::eightbyte(v, 1) >> 32, 0u) << "beyond the structure's 12 bytes";
  EXPECT_EQ(r.u64("d"), xmm_low(f, 2));
}

TEST(ArgumentIteratorByClass, MixedEightbyteIsOneIntegerRegister)
{
  Frame f;
  Reader r(f);
  EXPECT_EQ(r.u64("{FloatInt=fi}"), f.state.gpr[2]);
  EXPECT_EQ(r.u64("f") & 0xffffffff, xmm_low(f, 0) & 0xffffffff) << "no SSE register was taken";
  auto v = r.next("{IntDouble=id}", 16);
  EXPECT_EQ(Reader::eightbyte(v, 0) & 0xffffffff, f.state.gpr[3] & 0xffffffff);
  EXPECT_EQ(Reader::eightbyte(v, 1), xmm_low(f, 1));
}

TEST(ArgumentIteratorByClass, MemoryStructureSkipsItsRealSizeOnTheStack)
{
  Frame f;
  Reader r(f);
  auto v = r.next("{Int5=[5i]}", 40); // 20 bytes: three stack words
  EXPECT_EQ(Reader::eightbyte(v, 0), f.stack[0]);
  EXPECT_EQ(Reader::eightbyte(v, 2) & 0xffffffff, f.stack[2] & 0xffffffff);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(r.u64("q"), f.state.gpr[2 + i]);
  EXPECT_EQ(r.u64("q"), f.stack[3]);
}

TEST(ArgumentIteratorByClass, AggregateThatDoesNotFitGoesWholeToTheStack)
{
  Frame f;
  Reader r(f);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(r.u64("d"), xmm_low(f, i));
  auto v = r.next("{PointD=dd}", 16);
  EXPECT_EQ(Reader::eightbyte(v, 0), f.stack[0]);
  EXPECT_EQ(Reader::eightbyte(v, 1), f.stack[1]);
  EXPECT_EQ(r.u64("d"), xmm_low(f, 7)) << "xmm7 stays for the next double";
  EXPECT_EQ(r.u64("d"), f.stack[2]);
}

TEST(ArgumentIteratorByClass, MixedStructureWithOneIntegerRegisterLeft)
{
  Frame f;
  Reader r(f);
  for (int i = 0; i < 3; i++)
    r.u64("q");                    // rdx, rcx, r8: only r9 is left
  auto v = r.next("{?=iiii}", 32); // two INTEGER eightbytes: the stack
  EXPECT_EQ(Reader::eightbyte(v, 0), f.stack[0]);
  EXPECT_EQ(Reader::eightbyte(v, 1), f.stack[1]);
  auto w = r.next("{IntDouble=id}", 16); // one INTEGER, one SSE: r9 and xmm0
  EXPECT_EQ(Reader::eightbyte(w, 0) & 0xffffffff, f.state.gpr[5] & 0xffffffff);
  EXPECT_EQ(Reader::eightbyte(w, 1), xmm_low(f, 0));
}

TEST(ArgumentIteratorByClass, StructureMembersKeepTheirNaturalOffsets)
{
  Frame f;
  Reader r(f);
  auto v = r.next("{SCharInt=ci}", 16);
  SCharInt got;
  memcpy(&got, v.data(), sizeof got);
  uint64_t expected = f.state.gpr[2];
  SCharInt want;
  memcpy(&want, &expected, sizeof want);
  EXPECT_EQ(got.c, want.c);
  EXPECT_EQ(got.i, want.i);
}

} // namespace
