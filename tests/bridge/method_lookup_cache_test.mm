// The binding's method lookup keeps its answers by class and selector: real
// native messages into exported methods of app types, first sent on many
// threads at once, to a class registered after answers were kept, and to a
// method a class gains at run time.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include "bridge-fixture.h"
#include "bridge-runtime.h"
#include "delegates.h"

namespace {

MonoClass *make_class()
{
  static MonoClass *klass = [] {
    bridgesupport::start_runtime(BRIDGE_MANAGED_DIR);
    return bridgesupport::registered_class(METHOD_LOOKUP_TYPES, "MethodLookupTypes", "Make");
  }();
  return klass;
}

MonoObject *call_make(const char *name, int parameters, void **args)
{
  MonoMethod *method = mono_class_get_method_from_name(make_class(), name, parameters);
  MonoObject *thrown = nullptr;
  MonoObject *result = mono_runtime_invoke(method, nullptr, args, &thrown);
  return thrown == nullptr ? result : nullptr;
}

id new_object(const char *name, int index = -1)
{
  void *args[] = {&index};
  MonoObject *handle = call_make(name, index < 0 ? 0 : 1, index < 0 ? nullptr : args);
  return handle == nullptr ? nil : *static_cast<id *>(mono_object_unbox(handle));
}

int lookup_count()
{
  MonoObject *count = call_make("LookupCount", 0, nullptr);
  return count == nullptr ? -1 : *static_cast<int *>(mono_object_unbox(count));
}

using AddSend = int (*)(id, SEL, int, int);
using IntSend = int (*)(id, SEL, int);
using NoArgSend = int (*)(id, SEL);

NSMethodSignature *own_signature(id self, SEL cmd, SEL sel);

class MethodLookupCacheTest : public bridgetest::BridgeTest {
protected:
  void SetUp() override
  {
    BridgeTest::SetUp();
    ASSERT_NE(make_class(), nullptr);
  }
};

// Each thread makes its own objects of 16 classes nobody used yet (the
// first registers the class, while other threads' messages are looked up)
// and sends their first messages, in an order of its own.
TEST_F(MethodLookupCacheTest, ConcurrentFirstCallsOnNewClasses)
{
  constexpr int kClasses = 16, kThreads = 8, kRounds = 20;
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.push_back(bridgesupport::attached_thread([&, t] {
      while (!go.load())
        std::this_thread::yield();
      auto send = reinterpret_cast<AddSend>(objc_msgSend);
      SEL sel = sel_registerName("add:to:");
      for (int n = 0; n < kClasses; n++) {
        int i = (n * 3 + t * 5) % kClasses;
        id object = new_object("Storm", i);
        if (object == nil) {
          missing++;
          continue;
        }
        for (int round = 0; round < kRounds; round++)
          if (send(object, sel, round, t) != round + t + i * 1000)
            wrong++;
      }
    }));
  go = true;
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// The first messages of six signatures (each new to the engine's kept
// facts of native and managed signatures) arrive on eight threads at once,
// each thread in an order of its own.
TEST_F(MethodLookupCacheTest, ConcurrentFirstCallsOfNewSignatures)
{
  constexpr int kThreads = 8, kRounds = 50;
  id shapes = new_object("NewShapes");
  ASSERT_NE(shapes, nil);
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.push_back(bridgesupport::attached_thread([&, t] {
      while (!go.load())
        std::this_thread::yield();
      for (int round = 0; round < kRounds; round++) {
        switch ((round + t) % 6) {
        case 0:
          wrong += reinterpret_cast<long (*)(id, SEL, long, long)>(objc_msgSend)(shapes, sel_registerName("sumOf:and:"),
                                                                                 1L << 40, round) != (1L << 40) + round;
          break;
        case 1:
          wrong += reinterpret_cast<double (*)(id, SEL, double)>(objc_msgSend)(shapes, sel_registerName("half:"),
                                                                               2.0 * round) != round;
          break;
        case 2:
          wrong += reinterpret_cast<float (*)(id, SEL, float, int)>(objc_msgSend)(
                       shapes, sel_registerName("scaled:by:"), 1.5f, round) != 1.5f * round;
          break;
        case 3:
          wrong +=
              reinterpret_cast<int (*)(id, SEL, int, int, BOOL)>(objc_msgSend)(
                  shapes, sel_registerName("pick:or:first:"), t, round, round % 2 == 0) != (round % 2 == 0 ? t : round);
          break;
        case 4:
          wrong += reinterpret_cast<double (*)(id, SEL, int, double)>(objc_msgSend)(
                       shapes, sel_registerName("mix:with:"), round, 0.25) != round + 0.25;
          break;
        default:
          wrong += reinterpret_cast<short (*)(id, SEL, int)>(objc_msgSend)(shapes, sel_registerName("low:"),
                                                                           0x10000 + round) != round;
          break;
        }
      }
    }));
  go = true;
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The registrar gives new classes methods on one thread (each time the kept
// answers go, and an answer found meanwhile is not kept) while other
// threads send messages of three signatures over and over: every message
// runs its own method, and messages after the last registration are
// answered and kept again.
TEST_F(MethodLookupCacheTest, AnswersStayRightWhileTheRegistrarGivesClassesMethods)
{
  constexpr int kSenders = 6, kChurn = 6;
  if (objc_getClass("LookupChurn0") != Nil)
    GTEST_SKIP() << "LookupChurn0 is registered already (a repeated run)";
  id shapes = new_object("NewShapes");
  id late = new_object("NewLate");
  ASSERT_NE(shapes, nil);
  ASSERT_NE(late, nil);
  using LongSend = long (*)(id, SEL, long, long);
  using DoubleSend = double (*)(id, SEL, double);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.push_back(bridgesupport::attached_thread([&, t] {
      for (long n = 0; !stop.load() || n < 100; n++) {
        switch ((n + t) % 3) {
        case 0:
          wrong += reinterpret_cast<LongSend>(objc_msgSend)(shapes, sel_registerName("sumOf:and:"), n, t) != n + t;
          break;
        case 1:
          wrong += reinterpret_cast<IntSend>(objc_msgSend)(late, sel_registerName("twice:"), t) != 2 * t;
          break;
        default:
          wrong += reinterpret_cast<DoubleSend>(objc_msgSend)(shapes, sel_registerName("half:"), 2.0 * n) != n;
          break;
        }
        sent++;
      }
    }));
  std::atomic<int> churn_wrong{0};
  std::thread churner = bridgesupport::attached_thread([&] {
    for (int i = 0; i < kChurn; i++) {
      id object = new_object("Churn", i); // registers LookupChurn<i>
      if (object == nil || reinterpret_cast<NoArgSend>(objc_msgSend)(object, sel_registerName("churn")) != i)
        churn_wrong++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  churner.join();
  stop = true;
  for (std::thread &thread : senders)
    thread.join();
  EXPECT_EQ(churn_wrong.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << sent.load() << " messages";
  EXPECT_EQ(reinterpret_cast<IntSend>(objc_msgSend)(late, sel_registerName("twice:"), 8), 16);
  EXPECT_GT(lookup_count(), 0) << "answered and kept again after the last registration";
}

// A thread that alternates between messages of shared signatures and one
// whose signature its class makes anew for every message gets each
// message's own facts: the engine's per-thread memo holds only shared
// signatures (whose address never names another) and the last method.
TEST_F(MethodLookupCacheTest, AlternatingSignaturesOnOneThreadGetTheirOwnFacts)
{
  id shapes = new_object("NewShapes");
  id late = new_object("NewLate");
  ASSERT_NE(shapes, nil);
  ASSERT_NE(late, nil);
  bool own = [NSMethodSignature instancesRespondToSelector:sel_registerName("_initWithObjCTypes:")];
  id made = nil;
  if (own) {
    static int count = 0;
    std::string name = "LookupAlternating" + std::to_string(count++);
    Class sub = objc_allocateClassPair(object_getClass(late), name.c_str(), 0);
    ASSERT_NE(sub, Nil);
    ASSERT_TRUE(class_addMethod(sub, sel_registerName("methodSignatureForSelector:"),
                                reinterpret_cast<IMP>(own_signature), "@24@0:8:16"));
    objc_registerClassPair(sub);
    made = new_object("NewLate");
    object_setClass(made, sub);
  }
  for (int i = 0; i < 200; i++) {
    @autoreleasepool {
      switch (i % 4) {
      case 0:
        ASSERT_EQ(reinterpret_cast<double (*)(id, SEL, int, double)>(objc_msgSend)(
                      shapes, sel_registerName("mix:with:"), i, 0.5),
                  i + 0.5);
        break;
      case 1:
        ASSERT_EQ(reinterpret_cast<IntSend>(objc_msgSend)(late, sel_registerName("twice:"), i), 2 * i);
        break;
      case 2:
        ASSERT_EQ(
            reinterpret_cast<short (*)(id, SEL, int)>(objc_msgSend)(shapes, sel_registerName("low:"), 0x20000 + i), i);
        break;
      default:
        if (made != nil)
          ASSERT_EQ(reinterpret_cast<IntSend>(objc_msgSend)(made, sel_registerName("twice:"), i), 2 * i);
        break;
      }
    }
  }
}

// Kept answers go when the registrar gives a class methods; the messages
// after it are answered (and kept) again.
TEST_F(MethodLookupCacheTest, RegisteringAClassDropsKeptAnswers)
{
  id late = new_object("NewLate");
  ASSERT_NE(late, nil);
  auto twice = reinterpret_cast<IntSend>(objc_msgSend);
  EXPECT_EQ(twice(late, sel_registerName("twice:"), 21), 42);
  EXPECT_GT(lookup_count(), 0);

  if (objc_getClass("LookupFresh") != Nil)
    GTEST_SKIP() << "LookupFresh is registered already (a repeated run)";
  id fresh = new_object("NewFresh"); // registers LookupFresh
  ASSERT_NE(fresh, nil);
  EXPECT_EQ(lookup_count(), 0);
  EXPECT_EQ(reinterpret_cast<NoArgSend>(objc_msgSend)(fresh, sel_registerName("three")), 3);
  EXPECT_EQ(twice(late, sel_registerName("twice:"), 5), 10);
  EXPECT_EQ(lookup_count(), 2);
}

// A native subclass of an app type's class gains, at run time, the host's
// entry point for an exported selector: its messages find the managed method.
TEST_F(MethodLookupCacheTest, MethodAddedAtRunTimeIsFound)
{
  id late = new_object("NewLate");
  ASSERT_NE(late, nil);
  Class base = object_getClass(late);
  SEL sel = sel_registerName("twice:");
  Method method = class_getInstanceMethod(base, sel);
  ASSERT_NE(method, nullptr);

  static int made = 0;
  std::string name = "LookupLateNativeSub" + std::to_string(made++);
  Class sub = objc_allocateClassPair(base, name.c_str(), 0);
  ASSERT_NE(sub, Nil);
  objc_registerClassPair(sub);
  auto twice = reinterpret_cast<IntSend>(objc_msgSend);
  // Made through the base class, then turned into an instance of the subclass.
  id object = new_object("NewLate");
  object_setClass(object, sub);
  EXPECT_EQ(twice(object, sel, 4), 8) << "inherited";
  ASSERT_TRUE(class_addMethod(sub, sel, method_getImplementation(method), method_getTypeEncoding(method)));
  EXPECT_EQ(twice(object, sel, 6), 12) << "its own, added at run time";
}

// A signature made past the platform's caches (a class's own
// -methodSignatureForSelector:, here a new one per message) is read for its
// call alone: the engine keeps facts only of the shared ones, whose address
// can never name another signature.
NSMethodSignature *own_signature(id self, SEL cmd, SEL sel)
{
  using Init = id (*)(id, SEL, const char *);
  id made = reinterpret_cast<Init>(objc_msgSend)([NSMethodSignature alloc], sel_registerName("_initWithObjCTypes:"),
                                                 "i20@0:8i16");
  return [made autorelease];
}

TEST_F(MethodLookupCacheTest, SignatureOfTheClassesOwnMakingIsReadPerCall)
{
  if (![NSMethodSignature instancesRespondToSelector:sel_registerName("_initWithObjCTypes:")])
    GTEST_SKIP() << "no way to make a signature past the caches";
  id late = new_object("NewLate");
  ASSERT_NE(late, nil);
  static int made = 0;
  std::string name = "LookupOwnSignature" + std::to_string(made++);
  Class sub = objc_allocateClassPair(object_getClass(late), name.c_str(), 0);
  ASSERT_NE(sub, Nil);
  ASSERT_TRUE(class_addMethod(sub, sel_registerName("methodSignatureForSelector:"),
                              reinterpret_cast<IMP>(own_signature), "@24@0:8:16"));
  objc_registerClassPair(sub);
  id object = new_object("NewLate");
  object_setClass(object, sub);
  SEL sel = sel_registerName("twice:");
  @autoreleasepool {
    NSMethodSignature *first = [object methodSignatureForSelector:sel];
    EXPECT_NE(first, [object methodSignatureForSelector:sel]) << "a new signature each time";
  }
  auto twice = reinterpret_cast<IntSend>(objc_msgSend);
  for (int i = 0; i < 50; i++) {
    @autoreleasepool {
      ASSERT_EQ(twice(object, sel, i), 2 * i) << "message " << i;
    }
  }
}

} // namespace
