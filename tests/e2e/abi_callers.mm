// The calling-convention table, native side: callers compiled at -O2 that
// send every shape of the table to a target, and AbiReference, the same
// methods compiled by the compiler itself, as the oracle the managed
// implementations must agree with. Before each send the caller's stack and
// scratch registers are poisoned (abi-poison-x86_64.S).
//
// Argument methods answer 1 when every value arrived as sent (the managed
// side compares with its copy of the table); result methods return the
// table's value, which the caller compares member by member.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

extern "C" void abi_poison(void);

struct F3 {
  float x, y, z;
};
struct UC3 {
  uint8_t a, b, c;
};
struct I3 {
  int a, b, c;
};
struct FI {
  float f;
  int i;
};
struct CI {
  signed char c;
  int i;
};
struct ID {
  int i;
  double d;
};
struct DI {
  double d;
  int i;
};
struct FF {
  float a, b;
};
struct FFI {
  float a, b;
  int i;
};
struct IFF {
  int i;
  float a, b;
};
struct F1 {
  float f;
};
struct PointD {
  double x, y;
};
struct Wrap {
  PointD p;
};
struct LL {
  long a, b;
};
struct I5 {
  int v[5];
};
struct S24 {
  long a;
  int b, c;
  long d;
};
struct S32 {
  double a, b, c, d;
};
union U {
  int i;
  float f;
};
// The managed side declares these with fixed buffers.
struct FX5 {
  uint8_t b[5];
  short s;
};
struct FXF {
  float f[3];
};
// Packed, with every member at its natural offset: the convention classifies
// it by its members (one INTEGER eightbyte).
struct __attribute__((packed)) PII {
  int a, b;
};

// The table's values; managed/tests/AbiApp.cs holds the same.
const F3 kF3 = {1.5f, -2.25f, 3.75f};
const UC3 kUC3 = {0x11, 0xc2, 0x7f};
const I3 kI3 = {-7, 123456, 0x7eadbeef};
const FI kFI = {1.5f, 42};
const CI kCI = {-5, 0x12345678};
const ID kID = {-99, 2.5e10};
const DI kDI = {6.125, -31};
const FF kFF = {0.5f, -8.0f};
const FFI kFFI = {9.5f, -1.25f, 77};
const IFF kIFF = {1000, 2.5f, -3.5f};
const F1 kF1 = {-6.5f};
const F1 kF1b = {12.75f};
const PointD kDD = {1.25, -2.75};
const Wrap kWrap = {{3.5, 4.5}};
const LL kLL = {0x1122334455667788, -0x123456789};
const I5 kI5 = {{11, -22, 33, -44, 55}};
const S24 kS24 = {-0x1000000001, 17, -18, 0x7000000000000001};
const S32 kS32 = {1.5, 2.5, 3.5, 4.5};
const U kU = {0x40490fdb};
const FX5 kFX5 = {{0x11, 0x22, 0x33, 0x44, 0xf5}, -12345};
const FXF kFXF = {{0.25f, -1.5f, 1e10f}};
const PII kPII = {7, -9};
const float kFloat = 7.25f;
const double kDouble = -0.375;
inline long L(int k)
{
  return 1000000000000L * k + k;
}
inline double D(int k)
{
  return k + 0.5;
}

bool eq(const F3 &a, const F3 &b)
{
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
bool eq(const UC3 &a, const UC3 &b)
{
  return a.a == b.a && a.b == b.b && a.c == b.c;
}
bool eq(const I3 &a, const I3 &b)
{
  return a.a == b.a && a.b == b.b && a.c == b.c;
}
bool eq(const FI &a, const FI &b)
{
  return a.f == b.f && a.i == b.i;
}
bool eq(const CI &a, const CI &b)
{
  return a.c == b.c && a.i == b.i;
}
bool eq(const ID &a, const ID &b)
{
  return a.i == b.i && a.d == b.d;
}
bool eq(const DI &a, const DI &b)
{
  return a.d == b.d && a.i == b.i;
}
bool eq(const FF &a, const FF &b)
{
  return a.a == b.a && a.b == b.b;
}
bool eq(const FFI &a, const FFI &b)
{
  return a.a == b.a && a.b == b.b && a.i == b.i;
}
bool eq(const IFF &a, const IFF &b)
{
  return a.i == b.i && a.a == b.a && a.b == b.b;
}
bool eq(const F1 &a, const F1 &b)
{
  return a.f == b.f;
}
bool eq(const PointD &a, const PointD &b)
{
  return a.x == b.x && a.y == b.y;
}
bool eq(const Wrap &a, const Wrap &b)
{
  return eq(a.p, b.p);
}
bool eq(const LL &a, const LL &b)
{
  return a.a == b.a && a.b == b.b;
}
bool eq(const I5 &a, const I5 &b)
{
  return memcmp(a.v, b.v, sizeof a.v) == 0;
}
bool eq(const S24 &a, const S24 &b)
{
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d;
}
bool eq(const S32 &a, const S32 &b)
{
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d;
}
bool eq(const U &a, const U &b)
{
  return a.i == b.i;
}
bool eq(const FX5 &a, const FX5 &b)
{
  return memcmp(a.b, b.b, sizeof a.b) == 0 && a.s == b.s;
}
bool eq(const PII &a, const PII &b)
{
  return a.a == b.a && a.b == b.b;
}
bool eq(const FXF &a, const FXF &b)
{
  return a.f[0] == b.f[0] && a.f[1] == b.f[1] && a.f[2] == b.f[2];
}

// The reference implementation: what clang makes of the same methods. The
// declarations also let callers use the message syntax on any object.
@interface AbiReference : NSObject
- (int)argF3:(F3)v;
- (int)argUC3:(UC3)v;
- (int)argI3:(I3)v;
- (int)argFI:(FI)v float:(float)f;
- (int)argCI:(CI)v;
- (int)argID:(ID)v;
- (int)argFFI:(FFI)v;
- (int)argI5:(I5)v a:(long)a b:(long)b c:(long)c d:(long)d e:(long)e;
- (int)argS24:(S24)v tail:(long)tail;
- (int)arg7D:(double)d1
          d2:(double)d2
          d3:(double)d3
          d4:(double)d4
          d5:(double)d5
          d6:(double)d6
          d7:(double)d7
       point:(PointD)p
        last:(double)last;
- (int)argR9:(long)a b:(long)b c:(long)c range:(LL)v d:(long)d;
- (int)argR9Mixed:(long)a b:(long)b c:(long)c pair:(ID)v d:(long)d;
- (int)argMany:(double)d1
             l:(long)l1
             d:(double)d2
             l:(long)l2
             d:(double)d3
             l:(long)l3
             d:(double)d4
             l:(long)l4
             d:(double)d5
             l:(long)l5
             d:(double)d6
             l:(long)l6
             d:(double)d7
             l:(long)l7
             d:(double)d8
             d:(double)d9
             d:(double)d10;
- (int)argUnion:(U)u float:(float)f;
- (int)argWrap:(Wrap)w;
- (int)argF1:(F1)a second:(F1)b third:(double)d;
- (int)argMix:(UC3)a i3:(I3)b ff:(FF)c di:(DI)d;
- (int)argFX5:(FX5)v tail:(short)tail;
- (int)argFXF:(FXF)v;
- (int)argPII:(PII)v tail:(int)tail;
- (F1)resultF1;
- (UC3)resultUC3;
- (FF)resultFF;
- (FI)resultFI;
- (CI)resultCI;
- (F3)resultF3;
- (I3)resultI3;
- (IFF)resultIFF;
- (FFI)resultFFI;
- (PointD)resultDD;
- (LL)resultLL;
- (ID)resultID;
- (DI)resultDI;
- (Wrap)resultWrap;
- (U)resultUnion;
- (S24)resultS24:(long)seed;
- (S32)resultS32;
- (FX5)resultFX5;
- (FXF)resultFXF;
- (PII)resultPII;
@end

@implementation AbiReference
- (int)argF3:(F3)v
{
  return eq(v, kF3);
}
- (int)argUC3:(UC3)v
{
  return eq(v, kUC3);
}
- (int)argI3:(I3)v
{
  return eq(v, kI3);
}
- (int)argFI:(FI)v float:(float)f
{
  return eq(v, kFI) && f == kFloat;
}
- (int)argCI:(CI)v
{
  return eq(v, kCI);
}
- (int)argID:(ID)v
{
  return eq(v, kID);
}
- (int)argFFI:(FFI)v
{
  return eq(v, kFFI);
}
- (int)argI5:(I5)v a:(long)a b:(long)b c:(long)c d:(long)d e:(long)e
{
  return eq(v, kI5) && a == L(1) && b == L(2) && c == L(3) && d == L(4) && e == L(5);
}
- (int)argS24:(S24)v tail:(long)tail
{
  return eq(v, kS24) && tail == L(6);
}
- (int)arg7D:(double)d1
          d2:(double)d2
          d3:(double)d3
          d4:(double)d4
          d5:(double)d5
          d6:(double)d6
          d7:(double)d7
       point:(PointD)p
        last:(double)last
{
  return d1 == D(1) && d2 == D(2) && d3 == D(3) && d4 == D(4) && d5 == D(5) && d6 == D(6) && d7 == D(7) && eq(p, kDD) &&
         last == kDouble;
}
- (int)argR9:(long)a b:(long)b c:(long)c range:(LL)v d:(long)d
{
  return a == L(1) && b == L(2) && c == L(3) && eq(v, kLL) && d == L(4);
}
- (int)argR9Mixed:(long)a b:(long)b c:(long)c pair:(ID)v d:(long)d
{
  return a == L(1) && b == L(2) && c == L(3) && eq(v, kID) && d == L(4);
}
- (int)argMany:(double)d1
             l:(long)l1
             d:(double)d2
             l:(long)l2
             d:(double)d3
             l:(long)l3
             d:(double)d4
             l:(long)l4
             d:(double)d5
             l:(long)l5
             d:(double)d6
             l:(long)l6
             d:(double)d7
             l:(long)l7
             d:(double)d8
             d:(double)d9
             d:(double)d10
{
  return d1 == D(1) && d2 == D(2) && d3 == D(3) && d4 == D(4) && d5 == D(5) && d6 == D(6) && d7 == D(7) && d8 == D(8) &&
         d9 == D(9) && d10 == D(10) && l1 == L(1) && l2 == L(2) && l3 == L(3) && l4 == L(4) && l5 == L(5) &&
         l6 == L(6) && l7 == L(7);
}
- (int)argUnion:(U)u float:(float)f
{
  return eq(u, kU) && f == kFloat;
}
- (int)argWrap:(Wrap)w
{
  return eq(w, kWrap);
}
- (int)argF1:(F1)a second:(F1)b third:(double)d
{
  return eq(a, kF1) && eq(b, kF1b) && d == kDouble;
}
- (int)argMix:(UC3)a i3:(I3)b ff:(FF)c di:(DI)d
{
  return eq(a, kUC3) && eq(b, kI3) && eq(c, kFF) && eq(d, kDI);
}
- (int)argFX5:(FX5)v tail:(short)tail
{
  return eq(v, kFX5) && tail == 77;
}
- (int)argFXF:(FXF)v
{
  return eq(v, kFXF);
}
- (int)argPII:(PII)v tail:(int)tail
{
  return eq(v, kPII) && tail == 78;
}
- (PII)resultPII
{
  return kPII;
}
- (FX5)resultFX5
{
  return kFX5;
}
- (FXF)resultFXF
{
  return kFXF;
}
- (F1)resultF1
{
  return kF1;
}
- (UC3)resultUC3
{
  return kUC3;
}
- (FF)resultFF
{
  return kFF;
}
- (FI)resultFI
{
  return kFI;
}
- (CI)resultCI
{
  return kCI;
}
- (F3)resultF3
{
  return kF3;
}
- (I3)resultI3
{
  return kI3;
}
- (IFF)resultIFF
{
  return kIFF;
}
- (FFI)resultFFI
{
  return kFFI;
}
- (PointD)resultDD
{
  return kDD;
}
- (LL)resultLL
{
  return kLL;
}
- (ID)resultID
{
  return kID;
}
- (DI)resultDI
{
  return kDI;
}
- (Wrap)resultWrap
{
  return kWrap;
}
- (U)resultUnion
{
  return kU;
}
- (S24)resultS24:(long)seed
{
  return seed == L(5) ? kS24 : S24{};
}
- (S32)resultS32
{
  return kS32;
}
@end

// For super sends: inherits every method of the reference class.
@interface AbiReferenceChild : AbiReference
@end

@implementation AbiReferenceChild
@end

namespace {

// One send through objc_msgSend (or its _stret form) cast to the method's
// type, right after poisoning: the selector and the function pointer are
// computed first, so that nothing but the argument set-up runs between the
// poison and the call.
#define SEND(send, ret, name, types, ...)                                                                              \
  ({                                                                                                                   \
    SEL sel_ = sel_registerName(name);                                                                                 \
    auto fn_ = reinterpret_cast<ret(*) types>(send);                                                                   \
    abi_poison();                                                                                                      \
    fn_(target, sel_, ##__VA_ARGS__);                                                                                  \
  })
#define SEND_ARGS(name, types, ...) (SEND(objc_msgSend, int, name, types, __VA_ARGS__) == 1)
#define SEND_RESULT(type, name) eq(SEND(objc_msgSend, type, name, (id, SEL)), k##type)
#define SEND_RESULT_VALUE(type, name, value) eq(SEND(objc_msgSend, type, name, (id, SEL)), value)
#define SEND_STRET(type, name, types, ...) eq(SEND(objc_msgSend_stret, type, name, types, ##__VA_ARGS__), k##type)

typedef bool (*case_func)(id target);

struct Case {
  const char *name;
  case_func run;
};

#define CASE(name, expression)                                                                                         \
  {                                                                                                                    \
    name, [](id target) __attribute__((noinline))->bool                                                                \
    {                                                                                                                  \
      return expression;                                                                                               \
    }                                                                                                                  \
  }

const Case cases[] = {
    CASE("argF3:", SEND_ARGS("argF3:", (id, SEL, F3), kF3)),
    CASE("argUC3:", SEND_ARGS("argUC3:", (id, SEL, UC3), kUC3)),
    CASE("argI3:", SEND_ARGS("argI3:", (id, SEL, I3), kI3)),
    CASE("argFI:float:", SEND_ARGS("argFI:float:", (id, SEL, FI, float), kFI, kFloat)),
    CASE("argCI:", SEND_ARGS("argCI:", (id, SEL, CI), kCI)),
    CASE("argID:", SEND_ARGS("argID:", (id, SEL, ID), kID)),
    CASE("argFFI:", SEND_ARGS("argFFI:", (id, SEL, FFI), kFFI)),
    CASE("argI5:a:b:c:d:e:",
         SEND_ARGS("argI5:a:b:c:d:e:", (id, SEL, I5, long, long, long, long, long), kI5, L(1), L(2), L(3), L(4), L(5))),
    CASE("argS24:tail:", SEND_ARGS("argS24:tail:", (id, SEL, S24, long), kS24, L(6))),
    CASE("arg7D:d2:d3:d4:d5:d6:d7:point:last:",
         SEND_ARGS("arg7D:d2:d3:d4:d5:d6:d7:point:last:",
                   (id, SEL, double, double, double, double, double, double, double, PointD, double), D(1), D(2), D(3),
                   D(4), D(5), D(6), D(7), kDD, kDouble)),
    CASE("argR9:b:c:range:d:",
         SEND_ARGS("argR9:b:c:range:d:", (id, SEL, long, long, long, LL, long), L(1), L(2), L(3), kLL, L(4))),
    CASE("argR9Mixed:b:c:pair:d:",
         SEND_ARGS("argR9Mixed:b:c:pair:d:", (id, SEL, long, long, long, ID, long), L(1), L(2), L(3), kID, L(4))),
    CASE("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:",
         SEND_ARGS("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:",
                   (id, SEL, double, long, double, long, double, long, double, long, double, long, double, long, double,
                    long, double, double, double),
                   D(1), L(1), D(2), L(2), D(3), L(3), D(4), L(4), D(5), L(5), D(6), L(6), D(7), L(7), D(8), D(9),
                   D(10))),
    CASE("argUnion:float:", SEND_ARGS("argUnion:float:", (id, SEL, U, float), kU, kFloat)),
    CASE("argWrap:", SEND_ARGS("argWrap:", (id, SEL, Wrap), kWrap)),
    CASE("argF1:second:third:", SEND_ARGS("argF1:second:third:", (id, SEL, F1, F1, double), kF1, kF1b, kDouble)),
    CASE("argMix:i3:ff:di:", SEND_ARGS("argMix:i3:ff:di:", (id, SEL, UC3, I3, FF, DI), kUC3, kI3, kFF, kDI)),
    CASE("argFX5:tail:", SEND_ARGS("argFX5:tail:", (id, SEL, FX5, short), kFX5, short(77))),
    CASE("argFXF:", SEND_ARGS("argFXF:", (id, SEL, FXF), kFXF)),
    CASE("argPII:tail:", SEND_ARGS("argPII:tail:", (id, SEL, PII, int), kPII, 78)),
    CASE("resultF1", SEND_RESULT(F1, "resultF1")),
    CASE("resultUC3", SEND_RESULT(UC3, "resultUC3")),
    CASE("resultFF", SEND_RESULT(FF, "resultFF")),
    CASE("resultFI", SEND_RESULT(FI, "resultFI")),
    CASE("resultCI", SEND_RESULT(CI, "resultCI")),
    CASE("resultF3", SEND_RESULT(F3, "resultF3")),
    CASE("resultI3", SEND_RESULT(I3, "resultI3")),
    CASE("resultIFF", SEND_RESULT(IFF, "resultIFF")),
    CASE("resultFFI", SEND_RESULT(FFI, "resultFFI")),
    CASE("resultDD", SEND_RESULT_VALUE(PointD, "resultDD", kDD)),
    CASE("resultLL", SEND_RESULT(LL, "resultLL")),
    CASE("resultID", SEND_RESULT(ID, "resultID")),
    CASE("resultDI", SEND_RESULT(DI, "resultDI")),
    CASE("resultWrap", SEND_RESULT(Wrap, "resultWrap")),
    CASE("resultUnion", SEND_RESULT(U, "resultUnion")),
    CASE("resultS24:", SEND_STRET(S24, "resultS24:", (id, SEL, long), L(5))),
    CASE("resultS32", SEND_STRET(S32, "resultS32", (id, SEL))),
    CASE("resultFX5", SEND_RESULT(FX5, "resultFX5")),
    CASE("resultFXF", SEND_RESULT(FXF, "resultFXF")),
    CASE("resultPII", SEND_RESULT(PII, "resultPII")),
};

// The same sends in the message syntax: the compiler looks the method up
// and calls it itself, as application code does.
#define SYNTAX(expression)                                                                                             \
  ({                                                                                                                   \
    abi_poison();                                                                                                      \
    expression;                                                                                                        \
  })
#define SYNTAX_RESULT(type, send) eq(SYNTAX([target send]), k##type)

const Case syntax_cases[] = {
    CASE("argF3:", SYNTAX([target argF3:kF3]) == 1),
    CASE("argUC3:", SYNTAX([target argUC3:kUC3]) == 1),
    CASE("argI3:", SYNTAX([target argI3:kI3]) == 1),
    CASE("argFI:float:", SYNTAX([target argFI:kFI float:kFloat]) == 1),
    CASE("argCI:", SYNTAX([target argCI:kCI]) == 1),
    CASE("argID:", SYNTAX([target argID:kID]) == 1),
    CASE("argFFI:", SYNTAX([target argFFI:kFFI]) == 1),
    CASE("argI5:a:b:c:d:e:", SYNTAX([target argI5:kI5 a:L(1) b:L(2) c:L(3) d:L(4) e:L(5)]) == 1),
    CASE("argS24:tail:", SYNTAX([target argS24:kS24 tail:L(6)]) == 1),
    CASE("arg7D:d2:d3:d4:d5:d6:d7:point:last:", SYNTAX([target arg7D:D(1)
                                                                  d2:D(2)
                                                                  d3:D(3)
                                                                  d4:D(4)
                                                                  d5:D(5)
                                                                  d6:D(6)
                                                                  d7:D(7)
                                                               point:kDD
                                                                last:kDouble]) == 1),
    CASE("argR9:b:c:range:d:", SYNTAX([target argR9:L(1) b:L(2) c:L(3) range:kLL d:L(4)]) == 1),
    CASE("argR9Mixed:b:c:pair:d:", SYNTAX([target argR9Mixed:L(1) b:L(2) c:L(3) pair:kID d:L(4)]) == 1),
    CASE("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:", SYNTAX([target argMany:D(1)
                                                                          l:L(1)
                                                                          d:D(2)
                                                                          l:L(2)
                                                                          d:D(3)
                                                                          l:L(3)
                                                                          d:D(4)
                                                                          l:L(4)
                                                                          d:D(5)
                                                                          l:L(5)
                                                                          d:D(6)
                                                                          l:L(6)
                                                                          d:D(7)
                                                                          l:L(7)
                                                                          d:D(8)
                                                                          d:D(9)
                                                                          d:D(10)]) == 1),
    CASE("argUnion:float:", SYNTAX([target argUnion:kU float:kFloat]) == 1),
    CASE("argWrap:", SYNTAX([target argWrap:kWrap]) == 1),
    CASE("argF1:second:third:", SYNTAX([target argF1:kF1 second:kF1b third:kDouble]) == 1),
    CASE("argMix:i3:ff:di:", SYNTAX([target argMix:kUC3 i3:kI3 ff:kFF di:kDI]) == 1),
    CASE("argFX5:tail:", SYNTAX([target argFX5:kFX5 tail:77]) == 1),
    CASE("argFXF:", SYNTAX([target argFXF:kFXF]) == 1),
    CASE("argPII:tail:", SYNTAX([target argPII:kPII tail:78]) == 1),
    CASE("resultF1", SYNTAX_RESULT(F1, resultF1)),
    CASE("resultUC3", SYNTAX_RESULT(UC3, resultUC3)),
    CASE("resultFF", SYNTAX_RESULT(FF, resultFF)),
    CASE("resultFI", SYNTAX_RESULT(FI, resultFI)),
    CASE("resultCI", SYNTAX_RESULT(CI, resultCI)),
    CASE("resultF3", SYNTAX_RESULT(F3, resultF3)),
    CASE("resultI3", SYNTAX_RESULT(I3, resultI3)),
    CASE("resultIFF", SYNTAX_RESULT(IFF, resultIFF)),
    CASE("resultFFI", SYNTAX_RESULT(FFI, resultFFI)),
    CASE("resultDD", eq(SYNTAX([target resultDD]), kDD)),
    CASE("resultLL", SYNTAX_RESULT(LL, resultLL)),
    CASE("resultID", SYNTAX_RESULT(ID, resultID)),
    CASE("resultDI", SYNTAX_RESULT(DI, resultDI)),
    CASE("resultWrap", SYNTAX_RESULT(Wrap, resultWrap)),
    CASE("resultUnion", SYNTAX_RESULT(U, resultUnion)),
    CASE("resultS24:", eq(SYNTAX([target resultS24:L(5)]), kS24)),
    CASE("resultS32", SYNTAX_RESULT(S32, resultS32)),
    CASE("resultFX5", SYNTAX_RESULT(FX5, resultFX5)),
    CASE("resultFXF", SYNTAX_RESULT(FXF, resultFXF)),
    CASE("resultPII", SYNTAX_RESULT(PII, resultPII)),
};

template <size_t N> void run_cases(const Case (&table)[N], id target, const std::string &label, std::string &out)
{
  for (const Case &c : table) {
    abi_poison();
    bool ok = c.run(target);
    out += "abi " + label + " " + c.name + "=" + (ok ? "ok" : "wrong") + "\n";
  }
}

// Every case, each from a fresh stack region that the poison covers:
// through objc_msgSend under LABEL, in the message syntax under
// LABEL-syntax.
std::string run_table(id target, const char *label)
{
  std::string out;
  run_cases(cases, target, label, out);
  run_cases(syntax_cases, target, std::string(label) + "-syntax", out);
  return out;
}

void copy_out(const std::string &text, char *buffer, int size)
{
  snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
}

} // namespace

// Runs the table against `target` (a managed object's handle), writing one
// "abi LABEL CASE=ok|wrong" line per case into `buffer`.
extern "C" __attribute__((visibility("default"))) void abi_run_table(id target, const char *label, char *buffer,
                                                                     int size)
{
  copy_out(run_table(target, label), buffer, size);
}

// The same table against the native reference class.
extern "C" __attribute__((visibility("default"))) void abi_run_reference(const char *label, char *buffer, int size)
{
  @autoreleasepool {
    AbiReference *reference = [[AbiReference alloc] init];
    copy_out(run_table(reference, label), buffer, size);
    [reference release];
  }
}
