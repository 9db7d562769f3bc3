// Associated objects: retain and assign policies, replacement, and release
// of the values when their owner is deallocated, also under contention.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

static std::atomic<int> canaries_alive{0};

@interface Canary : NSObject
@end
@implementation Canary
- (id)init
{
  if ((self = [super init]))
    canaries_alive++;
  return self;
}
- (void)dealloc
{
  canaries_alive--;
  [super dealloc];
}
@end

// An owner with a -dealloc of its own, which must still lose its values.
@interface Owner : NSObject
@end
@implementation Owner
- (void)dealloc
{
  [super dealloc];
}
@end

namespace {

static char key_a, key_b;

TEST(AssociatedObjects, RetainedValueLivesUntilOwnerIsDeallocated)
{
  canaries_alive = 0;
  Owner *owner = [[Owner alloc] init];
  Canary *canary = [[Canary alloc] init];
  objc_setAssociatedObject(owner, &key_a, canary, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  [canary release];
  EXPECT_EQ(canaries_alive, 1);
  EXPECT_EQ(objc_getAssociatedObject(owner, &key_a), canary);
  EXPECT_EQ(objc_getAssociatedObject(owner, &key_b), nil);
  [owner release];
  EXPECT_EQ(canaries_alive, 0);
}

TEST(AssociatedObjects, AssignPolicyDoesNotRetain)
{
  canaries_alive = 0;
  Owner *owner = [[Owner alloc] init];
  Canary *canary = [[Canary alloc] init];
  objc_setAssociatedObject(owner, &key_a, canary, OBJC_ASSOCIATION_ASSIGN);
  EXPECT_EQ([canary retainCount], 1u);
  [owner release];
  EXPECT_EQ(canaries_alive, 1) << "an assigned value is not released with its owner";
  [canary release];
}

TEST(AssociatedObjects, ReplacingOrClearingReleasesTheOldValue)
{
  canaries_alive = 0;
  Owner *owner = [[Owner alloc] init];
  for (int i = 0; i < 3; i++) {
    Canary *canary = [[Canary alloc] init];
    objc_setAssociatedObject(owner, &key_a, canary, OBJC_ASSOCIATION_RETAIN);
    [canary release];
    EXPECT_EQ(canaries_alive, 1);
  }
  objc_setAssociatedObject(owner, &key_a, nil, OBJC_ASSOCIATION_RETAIN);
  EXPECT_EQ(canaries_alive, 0);
  EXPECT_EQ(objc_getAssociatedObject(owner, &key_a), nil);
  [owner release];
}

TEST(AssociatedObjects, ValueOwningValuesIsReleasedWithoutDeadlock)
{
  canaries_alive = 0;
  Owner *outer = [[Owner alloc] init];
  Owner *inner = [[Owner alloc] init];
  Canary *canary = [[Canary alloc] init];
  objc_setAssociatedObject(inner, &key_b, canary, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  objc_setAssociatedObject(outer, &key_a, inner, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  [canary release];
  [inner release];
  [outer release]; // releases inner, whose dealloc releases the canary
  EXPECT_EQ(canaries_alive, 0);
}

// A dealloc looks for associations only where owners are counted by a hash
// of their address: with more owners than buckets, owners that share one,
// some cleared before (which must not uncount the others) and objects
// without associations deallocated among them, every owner still releases
// its values.
TEST(AssociatedObjects, OwnersSharingABucketEachReleaseTheirValues)
{
  canaries_alive = 0;
  constexpr int kOwners = 3 * 4096;
  std::vector<Owner *> owners;
  for (int i = 0; i < kOwners; i++) {
    Owner *owner = [[Owner alloc] init];
    Canary *canary = [[Canary alloc] init];
    objc_setAssociatedObject(owner, &key_a, canary, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    if (i % 2 == 0)
      objc_setAssociatedObject(owner, &key_b, canary, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    [canary release];
    owners.push_back(owner);
    [[[NSObject alloc] init] release]; // no associations, somewhere among them
  }
  EXPECT_EQ(canaries_alive, kOwners);
  for (int i = 0; i < kOwners; i += 3) {
    objc_setAssociatedObject(owners[i], &key_a, nil, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    objc_setAssociatedObject(owners[i], &key_b, nil, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  }
  EXPECT_EQ(canaries_alive, kOwners - (kOwners + 2) / 3);
  for (Owner *owner : owners)
    [owner release];
  EXPECT_EQ(canaries_alive, 0);
}

TEST(AssociatedObjects, ConcurrentOwnersAllReleaseTheirValues)
{
  canaries_alive = 0;
  // Foundation takes its locks only once it knows the process is
  // multithreaded, which detaching an NSThread tells it; threads it did not
  // start register themselves.
  [NSThread detachNewThreadSelector:@selector(class) toTarget:[NSObject class] withObject:nil];
  ASSERT_TRUE([NSThread isMultiThreaded]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([] {
      GSRegisterCurrentThread();
      @autoreleasepool {
        for (int i = 0; i < 2000; i++) {
          Owner *owner = [[Owner alloc] init];
          Canary *canary = [[Canary alloc] init];
          objc_setAssociatedObject(owner, &key_a, canary, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
          objc_setAssociatedObject(owner, &key_b, canary, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
          [canary release];
          ASSERT_EQ(objc_getAssociatedObject(owner, &key_b), canary);
          [owner release];
        }
      }
      GSUnregisterCurrentThread();
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(canaries_alive, 0);
}

} // namespace
