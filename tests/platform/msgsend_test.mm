// objc_msgSend and its variants: every argument register and the stack
// arguments reach the method, results come back in their registers, nil
// receivers answer zero, and the fast path agrees with the runtime.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

extern "C" IMP platform_dtable_lookup(Class cls, SEL sel);

struct Pair {
  long a;
  long b;
};
struct Mixed {
  long a;
  double b;
};
struct Big {
  long a, b, c, d;
};
static_assert(sizeof(Big) == 32, "returned through memory");

@interface MsgProbe : NSObject {
@public
  long ints[10];
  double doubles[10];
}
@end

@implementation MsgProbe
// 4 integers in registers after self and _cmd, 6 on the stack; 8 doubles in
// xmm0-7 and 2 on the stack, interleaved with the integers.
- (long)i0:(long)i0
        i1:(long)i1
        i2:(long)i2
        i3:(long)i3
        i4:(long)i4
        i5:(long)i5
        i6:(long)i6
        i7:(long)i7
        i8:(long)i8
        i9:(long)i9
        d0:(double)d0
        d1:(double)d1
        d2:(double)d2
        d3:(double)d3
        d4:(double)d4
        d5:(double)d5
        d6:(double)d6
        d7:(double)d7
        d8:(double)d8
        d9:(double)d9
{
  long in[] = {i0, i1, i2, i3, i4, i5, i6, i7, i8, i9};
  double dn[] = {d0, d1, d2, d3, d4, d5, d6, d7, d8, d9};
  memcpy(ints, in, sizeof in);
  memcpy(doubles, dn, sizeof dn);
  return i0 + i9;
}
- (double)half:(double)x
{
  return x / 2;
}
- (float)third:(float)x
{
  return x / 3;
}
- (Pair)pairWith:(long)a
{
  return Pair{a, a + 1};
}
- (Mixed)mixedWith:(long)a
{
  return Mixed{a, a * 0.5};
}
- (Big)bigWith:(long)a
{
  return Big{a, a + 1, a + 2, a + 3};
}
- (long)whoAmI
{
  return 1;
}
// Variadic: needs al to survive the send.
- (double)sumOf:(int)count, ...
{
  va_list ap;
  va_start(ap, count);
  double total = 0;
  for (int i = 0; i < count; i++)
    total += va_arg(ap, double);
  va_end(ap);
  return total;
}
@end

@interface MsgProbeChild : MsgProbe
@end

@implementation MsgProbeChild
- (long)whoAmI
{
  return 2;
}
- (Big)bigWith:(long)a
{
  return Big{-a, 0, 0, 0};
}
@end

// Never sent a message before its test: the first send takes the slow path
// through +initialize.
@interface MsgProbeCold : NSObject
@end
@implementation MsgProbeCold
- (long)answer:(long)x
{
  return x * 2;
}
@end

namespace {

using ManyArgs = long (*)(id, SEL, long, long, long, long, long, long, long, long, long, long, double, double, double,
                          double, double, double, double, double, double, double);

class MsgSendTest : public ::testing::Test {
protected:
  void SetUp() override { probe = [[MsgProbe alloc] init]; }
  void TearDown() override { [probe release]; }
  MsgProbe *probe;
};

TEST_F(MsgSendTest, IntegerFloatAndStackArgumentsArriveIntact)
{
  // The first send may take the slow path; the second the fast one.
  for (int round = 0; round < 2; round++) {
    long r = reinterpret_cast<ManyArgs>(objc_msgSend)(
        probe, @selector(i0:i1:i2:i3:i4:i5:i6:i7:i8:i9:d0:d1:d2:d3:d4:d5:d6:d7:d8:d9:), 10, 11, 12, 13, 14, 15, 16, 17,
        18, 19, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5);
    EXPECT_EQ(r, 29);
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(probe->ints[i], 10 + i) << "integer argument " << i;
      EXPECT_EQ(probe->doubles[i], i + 0.5) << "floating-point argument " << i;
    }
  }
}

TEST_F(MsgSendTest, ScalarResultsInRaxAndXmm0)
{
  EXPECT_EQ(reinterpret_cast<double (*)(id, SEL, double)>(objc_msgSend)(probe, @selector(half:), 5.0), 2.5);
  EXPECT_EQ(reinterpret_cast<float (*)(id, SEL, float)>(objc_msgSend)(probe, @selector(third:), 9.0f), 3.0f);
  double sum =
      reinterpret_cast<double (*)(id, SEL, int, ...)>(objc_msgSend)(probe, @selector(sumOf:), 3, 1.0, 2.0, 4.0);
  EXPECT_EQ(sum, 7.0);
}

TEST_F(MsgSendTest, StructsInRegistersAndThroughStret)
{
  Pair p = reinterpret_cast<Pair (*)(id, SEL, long)>(objc_msgSend)(probe, @selector(pairWith:), 40);
  EXPECT_EQ(p.a, 40);
  EXPECT_EQ(p.b, 41);
  Mixed m = reinterpret_cast<Mixed (*)(id, SEL, long)>(objc_msgSend)(probe, @selector(mixedWith:), 8);
  EXPECT_EQ(m.a, 8);
  EXPECT_EQ(m.b, 4.0);
  Big b = reinterpret_cast<Big (*)(id, SEL, long)>(objc_msgSend_stret)(probe, @selector(bigWith:), 100);
  EXPECT_EQ(b.a, 100);
  EXPECT_EQ(b.d, 103);
}

TEST_F(MsgSendTest, SuperSendsStartAtTheGivenClassWithTheRealReceiver)
{
  MsgProbeChild *child = [[MsgProbeChild alloc] init];
  EXPECT_EQ(reinterpret_cast<long (*)(id, SEL)>(objc_msgSend)(child, @selector(whoAmI)), 2);
  struct objc_super sup = {child, [MsgProbe class]};
  EXPECT_EQ(reinterpret_cast<long (*)(struct objc_super *, SEL)>(objc_msgSendSuper)(&sup, @selector(whoAmI)), 1);
  Big b =
      reinterpret_cast<Big (*)(struct objc_super *, SEL, long)>(objc_msgSendSuper_stret)(&sup, @selector(bigWith:), 7);
  EXPECT_EQ(b.a, 7);
  EXPECT_EQ(b.d, 10);
  // The superclass's method runs on the child itself.
  reinterpret_cast<ManyArgs>(objc_msgSendSuper)(reinterpret_cast<id>(&sup),
                                                @selector(i0:i1:i2:i3:i4:i5:i6:i7:i8:i9:d0:d1:d2:d3:d4:d5:d6:d7:d8:d9:),
                                                1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.25);
  EXPECT_EQ(child->ints[9], 10);
  EXPECT_EQ(child->doubles[9], 1.25);
  [child release];
}

TEST_F(MsgSendTest, FirstSendToAColdClassGoesThroughTheRuntime)
{
  id cold = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(objc_getClass("MsgProbeCold"), @selector(alloc));
  cold = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(cold, @selector(init));
  EXPECT_EQ(reinterpret_cast<long (*)(id, SEL, long)>(objc_msgSend)(cold, @selector(answer:), 21), 42);
  [cold release];
}

TEST(MsgSendNil, NilReceiversAnswerZero)
{
  id nil_object = nil;
  EXPECT_EQ(reinterpret_cast<long (*)(id, SEL)>(objc_msgSend)(nil_object, @selector(whoAmI)), 0);
  EXPECT_EQ(reinterpret_cast<double (*)(id, SEL, double)>(objc_msgSend)(nil_object, @selector(half:), 3.0), 0.0);
  Pair p = reinterpret_cast<Pair (*)(id, SEL, long)>(objc_msgSend)(nil_object, @selector(pairWith:), 1);
  EXPECT_EQ(p.a, 0);
  EXPECT_EQ(p.b, 0);
  Mixed m = reinterpret_cast<Mixed (*)(id, SEL, long)>(objc_msgSend)(nil_object, @selector(mixedWith:), 1);
  EXPECT_EQ(m.a, 0);
  EXPECT_EQ(m.b, 0.0);
  struct objc_super sup = {nil, [MsgProbe class]};
  EXPECT_EQ(reinterpret_cast<long (*)(struct objc_super *, SEL)>(objc_msgSendSuper)(&sup, @selector(whoAmI)), 0);
  // Struct returns through memory leave the caller's memory alone.
  Big b = {5, 5, 5, 5};
  b = reinterpret_cast<Big (*)(id, SEL, long)>(objc_msgSend_stret)(nil_object, @selector(bigWith:), 1);
  EXPECT_EQ(b.a, 5);
}

// Managed code finds object_getClass by name; the runtime has only an inline.
TEST(ObjectGetClass, IsExportedWithItsUsualAnswers)
{
  auto get_class = reinterpret_cast<Class (*)(id)>(dlsym(RTLD_DEFAULT, "object_getClass"));
  ASSERT_NE(get_class, nullptr);
  MsgProbe *probe = [[MsgProbe alloc] init];
  EXPECT_EQ(get_class(probe), [MsgProbe class]);
  EXPECT_EQ(get_class(reinterpret_cast<id>([MsgProbe class])), object_getClass(reinterpret_cast<id>([MsgProbe class])));
  EXPECT_TRUE(class_isMetaClass(get_class(reinterpret_cast<id>([MsgProbe class]))));
  EXPECT_EQ(get_class(nil), Nil);
  [probe release];
}

// The fast path reads the runtime's dispatch tables directly; wherever it
// finds an implementation it must be the one the runtime itself gives.
TEST(MsgSendFastPath, AgreesWithTheRuntimeOnEveryClassAndSelector)
{
  [[[MsgProbeChild alloc] init] release];
  int count = objc_getClassList(nullptr, 0);
  std::vector<Class> classes(count);
  count = objc_getClassList(classes.data(), count);
  size_t hits = 0, checked = 0;
  for (int i = 0; i < count; i++) {
    for (Class cls : {classes[i], object_getClass(reinterpret_cast<id>(classes[i]))}) {
      unsigned int n = 0;
      Method *methods = class_copyMethodList(cls, &n);
      for (unsigned int j = 0; j < n; j++) {
        SEL sel = method_getName(methods[j]);
        IMP fast = platform_dtable_lookup(cls, sel);
        checked++;
        if (fast != nullptr) {
          hits++;
          EXPECT_EQ(fast, class_getMethodImplementation(cls, sel)) << class_getName(cls) << " " << sel_getName(sel);
        }
      }
      free(methods);
    }
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(hits, 100u) << "the fast path never hits: the runtime's layout has changed";
  EXPECT_NE(platform_dtable_lookup([MsgProbe class], @selector(whoAmI)), nullptr);
}

long registered_index(id, SEL)
{
  return 1;
}

// A class is found by name from the moment the runtime files it, while its
// registration is still running on another thread: the first messages sent
// to it then (its class methods, through the fast path and through
// class_getMethodImplementation) must reach the runtime's own setup, never
// read a dispatch table that is not there yet.
TEST(MsgSendFastPath, ClassesFoundByNameWhileBeingRegisteredTakeMessages)
{
  constexpr int kClasses = 400, kSenders = 6;
  static std::atomic<int> generation{0};
  std::string prefix = "MsgRegistered" + std::to_string(generation++) + "_";
  SEL index_sel = sel_registerName("registeredIndex");
  std::atomic<int> next{-1};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.emplace_back([&, t] {
      @autoreleasepool {
        while (!done.load()) {
          int k = next.load();
          if (k < 0)
            continue;
          Class cls = objc_getClass((prefix + std::to_string(k)).c_str());
          if (cls == Nil)
            continue;
          // Half the senders ask for the implementation first, as the
          // host's send wrappers do, the others send at once.
          if (t % 2 == 0 &&
              class_getMethodImplementation(object_getClass(reinterpret_cast<id>(cls)), index_sel) == nullptr)
            wrong++;
          id answer = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(reinterpret_cast<id>(cls), @selector(self));
          if (answer != reinterpret_cast<id>(cls))
            wrong++;
          sent++;
        }
      }
    });
  for (int k = 0; k < kClasses; k++) {
    std::string name = prefix + std::to_string(k);
    Class cls = objc_allocateClassPair([NSObject class], name.c_str(), 0);
    ASSERT_NE(cls, Nil);
    class_addMethod(object_getClass(reinterpret_cast<id>(cls)), index_sel, reinterpret_cast<IMP>(registered_index),
                    "l@:");
    next = k;
    objc_registerClassPair(cls);
    // Give the senders a moment on each class before the next one.
    for (int spin = 0; spin < 200 && sent.load() == 0; spin++)
      std::this_thread::yield();
  }
  done = true;
  for (std::thread &sender : senders)
    sender.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(sent.load(), 0);
}

} // namespace
