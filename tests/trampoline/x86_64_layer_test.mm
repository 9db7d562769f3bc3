// The x86-64 layer: which saved register or stack slot each argument is
// read from, and which result register each result is placed in.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string.h>

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include <string>
#include <vector>

#include "trampolines-x86_64.h"
#include "x86_64-frame.h"

namespace {

using x86_64_test::Frame;
using x86_64_test::Reader;

uint64_t gpr(int index)
{
  return 0x1000 + static_cast<uint64_t>(index);
}

uint64_t stack_word(int index)
{
  return 0x2000 + static_cast<uint64_t>(index);
}

TEST(ArgumentIterator, ObjectDoubleIntComeFromRdxXmm0AndRcx)
{
  Frame f;
  Reader r(f);
  EXPECT_EQ(r.u64("@"), gpr(2));
  EXPECT_EQ(r.f64("d"), 100.0);
  EXPECT_EQ(r.u64("i") & 0xffffffff, gpr(3) & 0xffffffff);
}

TEST(ArgumentIterator, StretShiftsTheIntegerRegistersByOne)
{
  Frame f(TrampolineKindStret);
  Reader r(f);
  EXPECT_EQ(r.u64("q"), gpr(3)); // rcx: rdi holds the result address, rsi the receiver, rdx the selector
}

TEST(ArgumentIterator, SevenIntegersUseFourRegistersThenTheStack)
{
  Frame f;
  Reader r(f);
  const uint64_t expected[] = {gpr(2), gpr(3), gpr(4), gpr(5), stack_word(0), stack_word(1), stack_word(2)};
  for (uint64_t e : expected)
    EXPECT_EQ(r.u64("q"), e);
}

TEST(ArgumentIterator, NineDoublesUseEightRegistersThenTheStack)
{
  Frame f;
  double on_stack = 42.5;
  memcpy(&f.stack[0], &on_stack, 8);
  Reader r(f);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(r.f64("d"), 100.0 + i);
  EXPECT_EQ(r.f64("d"), 42.5);
}

TEST(ArgumentIterator, SmallStructuresByRegisterClass)
{
  Frame f;
  float a = 1.5f, b = 2.5f;
  Reader r(f);
  // {CGPoint=dd}: two SSE registers.
  auto point = r.next("{CGPoint=dd}", 16);
  double x, y;
  memcpy(&x, point.data(), 8);
  memcpy(&y, point.data() + 8, 8);
  EXPECT_EQ(x, 100.0);
  EXPECT_EQ(y, 101.0);

  Frame g;
  memcpy(g.state.xmm[0], &a, 4);
  memcpy(g.state.xmm[0] + 4, &b, 4);
  Reader s(g);
  // {?=ff}: one SSE register; the next double starts the next one.
  auto pair = s.next("{?=ff}", 16);
  float fa, fb;
  memcpy(&fa, pair.data(), 4);
  memcpy(&fb, pair.data() + 4, 4);
  EXPECT_EQ(fa, 1.5f);
  EXPECT_EQ(fb, 2.5f);
  EXPECT_EQ(s.f64("d"), 101.0);
}

TEST(ArgumentIterator, RangeWithOnlyR9LeftGoesToTheStackAndR9StaysForTheNextInteger)
{
  Frame f;
  Reader r(f);
  r.u64("q");
  r.u64("q");
  r.u64("q"); // rdx, rcx, r8: only r9 is left
  auto range = r.next("{_NSRange=QQ}", 16);
  uint64_t loc, len;
  memcpy(&loc, range.data(), 8);
  memcpy(&len, range.data() + 8, 8);
  EXPECT_EQ(loc, stack_word(0));
  EXPECT_EQ(len, stack_word(1));
  EXPECT_EQ(r.u64("q"), gpr(5));
}

TEST(ArgumentIterator, LargeStructuresComeFromTheStackOnly)
{
  Frame f;
  Reader r(f);
  auto rect = r.next("{CGRect={CGPoint=dd}{CGSize=dd}}", 32);
  for (int i = 0; i < 4; i++) {
    uint64_t v;
    memcpy(&v, rect.data() + 8 * i, 8);
    EXPECT_EQ(v, stack_word(i));
  }
  EXPECT_EQ(r.u64("q"), gpr(2)) << "no register was used";
  EXPECT_EQ(r.f64("d"), 100.0);
}

TEST(ArgumentIterator, PointersReadOneWordWhateverThePointee)
{
  Frame f;
  Reader r(f);
  EXPECT_EQ(r.u64("^{Foo=iidd}"), gpr(2));
  EXPECT_EQ(r.u64("^d"), gpr(3));
  EXPECT_EQ(r.f64("d"), 100.0) << "a pointer to double uses no SSE register";
}

// Result placement needs boxed values, hence a JIT.
class ReturnMarshaller : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    static MonoDomain *domain = mono_jit_init_version("x86-64-layer-test", "v4.0.30319");
    (void)domain;
  }
  template <typename T> MonoObject *box(MonoClass *klass, T value)
  {
    return mono_value_box(mono_domain_get(), klass, &value);
  }
  GCHandle place(Frame &f, const char *type, size_t size, void *value)
  {
    ParamIterator it = {&f.state, 0, 0, nullptr};
    GCHandle ex = 0;
    marshal_return_value(&it, type, size, value, nullptr, false, nullptr, nullptr, &ex);
    return ex;
  }
  // A boxed value whose first bytes are `bytes`: a Guid has 16 bytes of
  // payload, enough for every structure placed in registers.
  MonoObject *box_bytes(const void *bytes, size_t size)
  {
    uint8_t payload[16] = {};
    memcpy(payload, bytes, size);
    MonoClass *guid = mono_class_from_name(mono_get_corlib(), "System", "Guid");
    return mono_value_box(mono_domain_get(), guid, payload);
  }
};

double low_double(const uint8_t *xmm)
{
  double d;
  memcpy(&d, xmm, 8);
  return d;
}

TEST_F(ReturnMarshaller, ScalarsGoToRaxOrXmm0AndTheRestIsCleared)
{
  Frame f;
  EXPECT_EQ(place(f, "f", 4, box(mono_get_single_class(), 2.5f)), 0u);
  float fv;
  memcpy(&fv, f.state.xmm[0], 4);
  EXPECT_EQ(fv, 2.5f);
  for (int i = 4; i < 8; i++)
    EXPECT_EQ(f.state.xmm[0][i], 0) << "the other low bytes of xmm0";
  EXPECT_EQ(low_double(f.state.xmm[1]), 0.0);

  EXPECT_EQ(place(f, "d", 8, box(mono_get_double_class(), 6.25)), 0u);
  EXPECT_EQ(low_double(f.state.xmm[0]), 6.25);
  EXPECT_EQ(place(f, "i", 4, box(mono_get_int32_class(), -1)), 0u);
  EXPECT_EQ(f.state.rax, 0xffffffffu) << "zero-extended";
  EXPECT_EQ(place(f, "C", 1, box(mono_get_byte_class(), uint8_t(200))), 0u);
  EXPECT_EQ(f.state.rax, 200u);
  EXPECT_EQ(place(f, "q", 8, box(mono_get_int64_class(), int64_t(-5))), 0u);
  EXPECT_EQ(f.state.rax, uint64_t(-5));
  // A constructor hands back the receiver itself.
  EXPECT_EQ(place(f, "|", 8, reinterpret_cast<void *>(0x1234)), 0u);
  EXPECT_EQ(f.state.rax, 0x1234u);
}

TEST_F(ReturnMarshaller, StructuresByTheClassOfTheirMembers)
{
  struct {
    const char *type;
    size_t size;
    std::vector<uint8_t> bytes;
    // Expected: rax, rdx, low 8 bytes of xmm0, xmm1.
    uint64_t rax, rdx, xmm0, xmm1;
  } cases[] = {
      // {CGPoint=dd}: x in xmm0, y in xmm1.
      {"{CGPoint=dd}", 16, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 1, 2},
      // {_NSRange=QQ}: rax and rdx.
      {"{_NSRange=QQ}", 16, {3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 3, 4, 0, 0},
      // A double and a char: xmm0 and rax.
      {"{?=dc}", 16, {5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}, 6, 0, 5, 0},
      // Three ints: the first two in rax, the third in rdx.
      {"{?=iii}", 12, {7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0}, 0x0000000800000007, 9, 0, 0},
      // Eight bytes: two floats in xmm0, two ints in rax.
      {"{?=ff}", 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 0x0807060504030201, 0},
      {"{?=ii}", 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, 0, 0, 0},
      // Smaller than eight bytes: the low bytes of rax.
      {"{?=cs}", 3, {1, 2, 3}, 0x030201, 0, 0, 0},
      // By eightbyte class: an int and a float share rax, the last float
      // goes alone to xmm0; a lone float goes to xmm0; a float and an int
      // share one INTEGER eightbyte.
      {"{IFF=iff}", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0807060504030201, 0, 0x0c0b0a09, 0},
      {"{?=f}", 4, {1, 2, 3, 4}, 0, 0, 0x04030201, 0},
      {"{?=fi}", 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, 0, 0, 0},
      {"{?=ffi}", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0c0b0a09, 0, 0x0807060504030201, 0},
      // Nested named structures and unions are laid out, not read as codes.
      {"{Wrap={PointD=dd}}", 16, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 1, 2},
      {"(U=if)", 4, {1, 2, 3, 4}, 0x04030201, 0, 0, 0},
      {"{?=ccc}", 3, {1, 2, 3}, 0x030201, 0, 0, 0},
  };
  for (auto &c : cases) {
    Frame f;
    f.state.rax = 0;
    f.state.gpr[CallStateRdx] = 0;
    ASSERT_EQ(place(f, c.type, c.size, box_bytes(c.bytes.data(), c.bytes.size())), 0u) << c.type;
    uint64_t x0, x1;
    memcpy(&x0, f.state.xmm[0], 8);
    memcpy(&x1, f.state.xmm[1], 8);
    EXPECT_EQ(f.state.rax, c.rax) << c.type;
    EXPECT_EQ(f.state.gpr[CallStateRdx], c.rdx) << c.type;
    EXPECT_EQ(x0, c.xmm0) << c.type;
    EXPECT_EQ(x1, c.xmm1) << c.type;
  }
}

TEST_F(ReturnMarshaller, StretCopiesToTheHiddenPointerAndTooLargeOtherwiseFails)
{
  Frame f(TrampolineKindStret);
  uint8_t result[16] = {};
  f.state.gpr[CallStateRdi] = reinterpret_cast<uint64_t>(result);
  uint8_t bytes[16];
  for (int i = 0; i < 16; i++)
    bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(place(f, "{?=QQ}", 16, box_bytes(bytes, 16)), 0u);
  EXPECT_EQ(memcmp(result, bytes, 16), 0);

  Frame g;
  GCHandle ex = place(g, "{CGRect={CGPoint=dd}{CGSize=dd}}", 32, box_bytes(bytes, 16));
  ASSERT_NE(ex, 0u);
  mono_gchandle_free(ex);
  ex = place(g, "{?=cdd}", 16, box_bytes(bytes, 16));
  ASSERT_NE(ex, 0u) << "three eightbytes cannot be returned in registers";
  mono_gchandle_free(ex);
}

std::string exception_text(GCHandle handle)
{
  MonoObject *exception = mono_gchandle_get_target(handle);
  char *text = mono_string_to_utf8(mono_object_to_string(exception, nullptr));
  std::string result = text;
  mono_free(text);
  mono_gchandle_free(handle);
  return result;
}

TEST_F(ReturnMarshaller, WhatTheConventionCannotPlaceFailsWithItsMessage)
{
  Frame f;
  ParamIterator it = {&f.state, 0, 0, nullptr};
  GCHandle ex = 0;
  param_iter_next(IteratorStart, &it, nullptr, 0, nullptr, &ex);
  uint64_t value = 0;
  param_iter_next(IteratorIterate, &it, "{?=b3i}", 8, &value, &ex);
  ASSERT_NE(ex, 0u);
  EXPECT_NE(exception_text(ex).find("Brevane.iOS: Cannot marshal parameter type { (size: 8): invalid size.\n"),
            std::string::npos);

  uint8_t bytes[16] = {};
  ex = place(f, "{?=Di}", 32, box_bytes(bytes, 16));
  ASSERT_NE(ex, 0u);
  EXPECT_NE(exception_text(ex).find("Brevane.iOS: Cannot marshal return type {?=Di} (size: 32)\n"), std::string::npos);
}

} // namespace

// A structure with a bit-field, whatever the field's base type, is refused
// with a managed exception as argument and as result (the walkers measure
// it, the classifier refuses it).
TEST_F(ReturnMarshaller, ABitFieldIsRefusedWithAManagedException)
{
  for (const char *type : {"{?=b0i3b3i5}", "{?=b0t70}"}) {
    SCOPED_TRACE(type);
    Frame f;
    ParamIterator it = {&f.state, 0, 0, nullptr};
    GCHandle ex = 0;
    param_iter_next(IteratorStart, &it, nullptr, 0, nullptr, &ex);
    const int size = 16; // the slot size of either
    uint8_t value[16] = {};
    param_iter_next(IteratorIterate, &it, type, size, value, &ex);
    ASSERT_NE(ex, 0u);
    EXPECT_EQ(exception_text(ex), "System.Exception: Brevane.iOS: Cannot marshal parameter type { (size: 16): invalid "
                                  "size.\n");

    uint8_t bytes[16] = {};
    ex = place(f, type, size, box_bytes(bytes, 16));
    ASSERT_NE(ex, 0u);
    EXPECT_EQ(exception_text(ex),
              std::string("System.Exception: Brevane.iOS: Cannot marshal return type ") + type + " (size: 16)\n");
  }
}

// A long double has a size but no register of the record: refused with a
// managed exception, as arguments and as results, never by ending the
// process.
TEST_F(ReturnMarshaller, ALongDoubleIsRefusedWithAManagedException)
{
  Frame f;
  ParamIterator it = {&f.state, 0, 0, nullptr};
  GCHandle ex = 0;
  param_iter_next(IteratorStart, &it, nullptr, 0, nullptr, &ex);
  uint8_t value[16] = {};
  param_iter_next(IteratorIterate, &it, "D", 16, value, &ex);
  ASSERT_NE(ex, 0u);
  EXPECT_NE(exception_text(ex).find("Brevane.iOS: Cannot marshal parameter type D (size: 16): invalid size.\n"),
            std::string::npos);

  uint8_t bytes[16] = {};
  ex = place(f, "D", 16, box_bytes(bytes, 16));
  ASSERT_NE(ex, 0u);
  EXPECT_NE(exception_text(ex).find("Brevane.iOS: Cannot marshal return type D (size: 16)\n"), std::string::npos);
  ex = place(f, "{?=Dd}", 32, box_bytes(bytes, 16));
  ASSERT_NE(ex, 0u);
  EXPECT_NE(exception_text(ex).find("Brevane.iOS: Cannot marshal return type {?=Dd} (size: 32)\n"), std::string::npos);
}
