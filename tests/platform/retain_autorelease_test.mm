// objc_retain, objc_autorelease and objc_retainAutorelease: what the
// messages do, with a class's own -retain and -autorelease still run, and
// a thread without a pool given its implicit one.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <thread>

static int own_retains, own_autoreleases;

@interface OwnReferenceCounting : NSObject
@end

@implementation OwnReferenceCounting
- (id)retain
{
  own_retains++;
  return [super retain];
}
- (id)autorelease
{
  own_autoreleases++;
  return [super autorelease];
}
@end

namespace {

TEST(RetainAutorelease, NilGivesNil)
{
  EXPECT_EQ(objc_retain(nil), nil);
  EXPECT_EQ(objc_autorelease(nil), nil);
  EXPECT_EQ(objc_retainAutorelease(nil), nil);
}

TEST(RetainAutorelease, TheObjectIsRetainedUntilThePoolDrains)
{
  NSObject *object = [[NSObject alloc] init];
  @autoreleasepool {
    EXPECT_EQ(objc_retainAutorelease(object), object);
    EXPECT_EQ([object retainCount], 2u);
    EXPECT_EQ(objc_retain(object), object);
    EXPECT_EQ(objc_autorelease(object), object);
    EXPECT_EQ([object retainCount], 3u);
  }
  EXPECT_EQ([object retainCount], 1u);
  [object release];
}

TEST(RetainAutorelease, AClassOwnRetainAndAutoreleaseRun)
{
  OwnReferenceCounting *object = [[OwnReferenceCounting alloc] init];
  own_retains = own_autoreleases = 0;
  @autoreleasepool {
    objc_retainAutorelease(object);
    EXPECT_EQ(own_retains, 1);
    EXPECT_EQ(own_autoreleases, 1);
    EXPECT_EQ([object retainCount], 2u);
  }
  EXPECT_EQ([object retainCount], 1u);
  [object release];
}

TEST(RetainAutorelease, AThreadWithoutAPoolGetsItsImplicitOne)
{
  NSObject *object = [[NSObject alloc] init];
  std::thread([object] {
    objc_retainAutorelease(object);
    EXPECT_EQ([object retainCount], 2u);
  }).join();
  // The implicit pool drains when the thread ends.
  EXPECT_EQ([object retainCount], 1u);
  [object release];
}

} // namespace
