// The cache helpers of the platform layer: ReadMostlyMap's defaults and the
// class-and-selector cache (a thread's memo in front of one shared map per
// kind of answer).
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <stdint.h>

#include <thread>
#include <utility>

#include "platform/class-selector-memo.h"
#include "platform/read-mostly-map.h"

namespace {

TEST(ReadMostlyMap, PointerAndPairKeysHashAndCompareByAddressByDefault)
{
  int a = 0, b = 0;
  platform::ReadMostlyMap<const int *, int> by_pointer;
  by_pointer.insert(&a, 1);
  EXPECT_EQ(by_pointer.insert(&a, 2)->value, 1) << "the first answer stays";
  EXPECT_EQ(by_pointer.find(&b), nullptr);
  platform::ReadMostlyMap<std::pair<const int *, const int *>, int> by_pair;
  by_pair.assign({&a, &b}, 3);
  EXPECT_EQ(by_pair.find({&a, &b})->value, 3);
  EXPECT_EQ(by_pair.find({&b, &a}), nullptr);
}

struct FirstKind;
struct SecondKind;
using First = platform::ClassSelectorCache<FirstKind, int>;
using Second = platform::ClassSelectorCache<SecondKind, int>;

TEST(ClassSelectorCache, KindsOfOneValueTypeKeepTheirOwnAnswers)
{
  Class cls = [NSObject class];
  SEL sel = sel_registerName("sharedCachesTestKinds");
  First::keep(cls, sel, 1, 10);
  Second::keep(cls, sel, 1, 20);
  int value = 0;
  ASSERT_TRUE(First::find_in_memo(cls, sel, 1, &value));
  EXPECT_EQ(value, 10);
  ASSERT_TRUE(Second::find(cls, sel, 1, &value));
  EXPECT_EQ(value, 20);
}

TEST(ClassSelectorCache, AnAnswerHoldsForItsGenerationOnly)
{
  Class cls = [NSObject class];
  SEL sel = sel_registerName("sharedCachesTestGeneration");
  First::keep(cls, sel, 5, 1);
  int value = 0;
  EXPECT_FALSE(First::find(cls, sel, 6, &value)) << "a method changed since";
  First::keep(cls, sel, 6, 2);
  ASSERT_TRUE(First::find(cls, sel, 6, &value));
  EXPECT_EQ(value, 2);
}

TEST(ClassSelectorCache, AnotherThreadFindsTheSharedAnswerAndKeepsItInItsMemo)
{
  Class cls = [NSObject class];
  SEL sel = sel_registerName("sharedCachesTestThreads");
  First::keep(cls, sel, 3, 42);
  bool in_memo_before = true, found = false, in_memo_after = false;
  int value = 0;
  std::thread([&] {
    in_memo_before = First::find_in_memo(cls, sel, 3, &value);
    found = First::find(cls, sel, 3, &value);
    in_memo_after = First::find_in_memo(cls, sel, 3, &value);
  }).join();
  EXPECT_FALSE(in_memo_before) << "a new thread's memo is empty";
  EXPECT_TRUE(found);
  EXPECT_TRUE(in_memo_after);
  EXPECT_EQ(value, 42);
}

} // namespace
