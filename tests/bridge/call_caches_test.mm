// The per-send caches of the host: frame lengths by class and selector
// (looked at again when the class gains the method), the dynamic
// message-send wrapper's choice to copy stack arguments or not (likewise),
// and the lock-free table of GC-handle words of run-time-registered objects.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/method-generation.h"

#include "gchandle-words.h"
#include "trampolines.h"

// Its own method takes an int; frame_category_module's category replaces it
// with one that takes four doubles.
@interface FrameCategoryHost : NSObject
- (void)take:(int)value;
@end

@implementation FrameCategoryHost
- (void)take:(int)value
{
}
@end

extern "C" void brevane_dyn_objc_msgSend();

namespace {

void nothing(id self, SEL cmd) {}

long first_of_one(id self, SEL cmd, long a)
{
  return a;
}

// Seven arguments: the last three on the stack. Each weighed by its place,
// so that a missing, stale or shifted one shows.
long weigh_seven(id self, SEL cmd, long a, long b, long c, long d, long e, long f, long g)
{
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g;
}

// Declared with one argument, takes six more: a variadic method's caller
// passes what does not fit the registers on the stack.
long weigh_variadic(id self, SEL cmd, long a, ...)
{
  va_list rest;
  va_start(rest, a);
  long sum = a, weight = 1;
  for (int i = 0; i < 6; i++)
    sum += (weight *= 10) * va_arg(rest, long);
  va_end(rest);
  return sum;
}

[[gnu::noinline]] long send_seven_through_wrapper(id object, SEL sel)
{
  auto send = reinterpret_cast<long (*)(id, SEL, long, long, long, long, long, long, long)>(brevane_dyn_objc_msgSend);
  return send(object, sel, 1, 2, 3, 4, 5, 6, 7);
}

std::string unique_name(const char *stem)
{
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(counter++);
}

Class make_class(Class superclass, const char *selector = nullptr, const char *types = nullptr)
{
  Class cls = objc_allocateClassPair(superclass, unique_name("FrameCache").c_str(), 0);
  if (selector != nullptr)
    class_addMethod(cls, sel_registerName(selector), reinterpret_cast<IMP>(nothing), types);
  objc_registerClassPair(cls);
  return cls;
}

TEST(FrameLengthCache, ClassThatGainsTheMethodIsMeasuredAgain)
{
  Class base = make_class([NSObject class], "measured", "v16@0:8");
  Class sub = make_class(base);
  id object = [[sub alloc] init];
  SEL sel = sel_registerName("measured");
  EXPECT_EQ(brevane_get_frame_length(object, sel), 16 + 128);
  EXPECT_EQ(brevane_get_frame_length(object, sel), 16 + 128) << "the kept answer";
  ASSERT_TRUE(class_addMethod(sub, sel, reinterpret_cast<IMP>(nothing), "v48@0:8d16d24d32d40"));
  EXPECT_EQ(brevane_get_frame_length(object, sel), 48 + 128);
  [object release];
}

// The wrapper copies no stack argument for a method whose declared
// arguments all travel in registers, and keeps that answer per exact class;
// a class that gains a method taking stack arguments gets them copied.
TEST(FrameLengthCache, WrapperCopiesStackArgumentsOnceTheClassGainsSuchAMethod)
{
  SEL sel = sel_registerName("weighed:b:c:d:e:f:g:");
  Class base = make_class([NSObject class]);
  ASSERT_TRUE(class_addMethod(base, sel, reinterpret_cast<IMP>(first_of_one), "q24@0:8q16"));
  Class sub = make_class(base);
  id base_object = [[base alloc] init], sub_object = [[sub alloc] init];
  EXPECT_EQ(send_seven_through_wrapper(base_object, sel), 1);
  EXPECT_EQ(send_seven_through_wrapper(sub_object, sel), 1) << "inherited: nothing to copy";
  ASSERT_TRUE(class_addMethod(sub, sel, reinterpret_cast<IMP>(weigh_seven), "q72@0:8q16q24q32q40q48q56q64"));
  EXPECT_EQ(send_seven_through_wrapper(sub_object, sel), 7654321) << "the subclass's own method, asked again";
  EXPECT_EQ(send_seven_through_wrapper(sub_object, sel), 7654321) << "the kept answer";
  EXPECT_EQ(send_seven_through_wrapper(base_object, sel), 1);
  [base_object release];
  [sub_object release];
}

// A variadic method declares only its first arguments, all in registers:
// what its caller passed on the stack beyond them reaches it all the same
// (the frame's headroom), on the first send and from the kept answer.
TEST(FrameLengthCache, WrapperPassesAVariadicMethodsStackArguments)
{
  SEL sel = sel_registerName("weighedVariadic:");
  Class cls = make_class([NSObject class]);
  ASSERT_TRUE(class_addMethod(cls, sel, reinterpret_cast<IMP>(weigh_variadic), "q24@0:8q16"));
  id object = [[cls alloc] init];
  EXPECT_EQ(send_seven_through_wrapper(object, sel), 7654321);
  EXPECT_EQ(send_seven_through_wrapper(object, sel), 7654321) << "the kept answer";
  [object release];
}

TEST(FrameLengthCache, CategoryOfALibraryOpenedLaterIsMeasuredAndSigned)
{
  id object = [[FrameCategoryHost alloc] init];
  SEL sel = sel_registerName("take:");
  EXPECT_EQ(brevane_get_frame_length(object, sel), 24 + 128);
  EXPECT_EQ(brevane_get_frame_length(object, sel), 24 + 128) << "the kept answer";
  EXPECT_STREQ([[object methodSignatureForSelector:sel] getArgumentTypeAtIndex:2], @encode(int));
  void *module = dlopen(FRAME_CATEGORY_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_EQ(brevane_get_frame_length(object, sel), 48 + 128) << "the category's four doubles";
  EXPECT_EQ([[object methodSignatureForSelector:sel] getArgumentTypeAtIndex:2][0], '{') << "the kept signature";
  [object release]; // the module stays: its methods are the class's now
}

TEST(FrameLengthCache, DisposedClassesLeaveNoAnswerBehind)
{
  uint64_t before = platform_method_generation();
  Class cls = objc_allocateClassPair([NSObject class], unique_name("FrameCacheDisposed").c_str(), 0);
  objc_registerClassPair(cls);
  uint64_t registered = platform_method_generation();
  objc_disposeClassPair(cls);
  EXPECT_GT(platform_method_generation(), registered) << "a later class may get the same address";
  EXPECT_GE(registered, before);
}

TEST(FrameLengthCache, MethodAddedAtRunTimeIsFound)
{
  Class cls = make_class([NSObject class]);
  id object = [[cls alloc] init];
  SEL sel = sel_registerName("addedLater:");
  @autoreleasepool {
    EXPECT_EQ(brevane_get_frame_length(object, sel), 128) << "no signature: no arguments known";
  }
  ASSERT_TRUE(class_addMethod(cls, sel, reinterpret_cast<IMP>(nothing), "v24@0:8q16"));
  EXPECT_EQ(brevane_get_frame_length(object, sel), 24 + 128);
  [object release];
}

TEST(FrameLengthCache, ConcurrentFirstCallsOnNewClasses)
{
  constexpr int kClasses = 64, kThreads = 8;
  struct Shape {
    const char *types;
    int frame;
  } shapes[] = {{"v16@0:8", 16}, {"q24@0:8q16", 24}, {"v48@0:8d16d24d32d40", 48}, {"v64@0:8{?=qqqq}16q48q56", 64}};
  SEL sel = sel_registerName("stormed");
  std::vector<id> objects;
  for (int i = 0; i < kClasses; i++)
    objects.push_back([[make_class([NSObject class], "stormed", shapes[i % 4].types) alloc] init]);
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      for (int round = 0; round < 4; round++)
        for (int n = 0; n < kClasses; n++) {
          int i = (n * 5 + t * 11) % kClasses;
          if (brevane_get_frame_length(objects[i], sel) != shapes[i % 4].frame + 128)
            wrong++;
        }
    });
  go = true;
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (id object : objects)
    [object release];
}

// Distinct fake object addresses: the table never dereferences its keys.
const void *key(uintptr_t i)
{
  return reinterpret_cast<const void *>(0x100000 + i * 16);
}

TEST(GCHandleWords, StoresReadsAndRemoves)
{
  const void *object = key(1);
  EXPECT_EQ(gchandle_words_get(object), 0u) << "unknown";
  struct {
    uint32_t word;
  } rows[] = {{0x80000456u}, {0xC0000123u}, {0x1u}, {0xFFFFFFFFu}};
  for (const auto &row : rows) {
    gchandle_words_set(object, row.word);
    EXPECT_EQ(gchandle_words_get(object), row.word);
  }
  size_t count = gchandle_words_count();
  gchandle_words_set(object, 0);
  EXPECT_EQ(gchandle_words_get(object), 0u);
  EXPECT_EQ(gchandle_words_count(), count - 1) << "0 removes";
  gchandle_words_set(object, 0);
  EXPECT_EQ(gchandle_words_count(), count - 1) << "removing twice";
}

// Growth and the reuse of removed slots keep every other object's word.
TEST(GCHandleWords, ManyObjectsComeAndGo)
{
  constexpr uintptr_t kObjects = 20000, kBase = 1000;
  size_t before = gchandle_words_count();
  for (uintptr_t i = 0; i < kObjects; i++)
    gchandle_words_set(key(kBase + i), static_cast<uint32_t>(i + 1));
  EXPECT_EQ(gchandle_words_count(), before + kObjects);
  for (int round = 0; round < 3; round++) {
    for (uintptr_t i = 0; i < kObjects; i += 2)
      gchandle_words_set(key(kBase + i), 0);
    for (uintptr_t i = 0; i < kObjects; i++)
      ASSERT_EQ(gchandle_words_get(key(kBase + i)), i % 2 == 0 ? 0u : static_cast<uint32_t>(i + 1)) << i;
    for (uintptr_t i = 0; i < kObjects; i += 2)
      gchandle_words_set(key(kBase + i), static_cast<uint32_t>(i + 1));
  }
  for (uintptr_t i = 0; i < kObjects; i++)
    ASSERT_EQ(gchandle_words_get(key(kBase + i)), static_cast<uint32_t>(i + 1)) << i;
  for (uintptr_t i = 0; i < kObjects; i++)
    gchandle_words_set(key(kBase + i), 0);
  EXPECT_EQ(gchandle_words_count(), before);
}

// Readers of settled objects always see their words while writers make,
// switch and clear the words of other objects in the same shards.
TEST(GCHandleWords, ReadersSeeSettledWordsWhileOthersChange)
{
  constexpr uintptr_t kSettled = 512, kChurned = 4096, kSettledBase = 100000, kChurnBase = 200000;
  constexpr int kReaders = 4, kWriters = 4;
  for (uintptr_t i = 0; i < kSettled; i++)
    gchandle_words_set(key(kSettledBase + i), 0x80000000u | static_cast<uint32_t>(i + 7));
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; r++)
    threads.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (uintptr_t i = 0; i < kSettled; i++, n++)
          if (gchandle_words_get(key(kSettledBase + i)) != (0x80000000u | static_cast<uint32_t>(i + 7)))
            wrong++;
      }
      reads += n;
    });
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      for (int round = 0; round < 20; round++) {
        for (uintptr_t i = w; i < kChurned; i += kWriters)
          gchandle_words_set(key(kChurnBase + i), static_cast<uint32_t>(round + 1));
        for (uintptr_t i = w; i < kChurned; i += kWriters)
          if (gchandle_words_get(key(kChurnBase + i)) != static_cast<uint32_t>(round + 1))
            wrong++;
        for (uintptr_t i = w; i < kChurned; i += kWriters)
          gchandle_words_set(key(kChurnBase + i), 0);
      }
    });
  for (int w = 0; w < kWriters; w++)
    threads[kReaders + w].join();
  stop = true;
  for (int r = 0; r < kReaders; r++)
    threads[r].join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  for (uintptr_t i = 0; i < kSettled; i++)
    gchandle_words_set(key(kSettledBase + i), 0);
}

} // namespace
