// Linked into a copy of the launcher for the bridge-class tests: native code
// that sends real messages, with real argument and result types, to the
// generated classes of the binding, and prints what comes back
// ("native CASE=RESULT"). The managed app calls these functions.
#import <Foundation/Foundation.h>

#include <objc/runtime.h>
#include <pthread.h>
#include <stdio.h>

#include "blocks.h"

struct CoreImage_CISamplePoint {
  double X, Y;
};
struct CoreImage_CIExtent {
  CoreImage_CISamplePoint Origin;
  double Width, Height;
};

@protocol CopyingForProbe <NSObject, NSCopying>
@end

// The exported methods of __BrevaneMarshalProbe and the other generated
// classes that this code messages.
@interface NSObject (BridgeCallerTargets)
- (int64_t)addInt:(int32_t)a toLong:(int64_t)b;
- (int32_t)valueOrThrow:(int32_t)fail;
- (double)scale:(double)value by:(float)factor;
- (BOOL)negate:(BOOL)value;
- (NSString *)shout:(NSString *)text;
- (int32_t)countObjects:(NSArray *)items;
- (NSString *)joinStrings:(NSArray *)items;
- (int32_t)countStringObjects:(NSArray *)items;
- (id)echo:(id)value;
- (id)makeString;
- (id)newString;
- (void)swap:(id *)value;
- (BOOL)produce:(id *)value;
- (void)increment:(int32_t *)value;
- (NSString *)copyingDescription:(id)value;
- (NSString *)nameOfSelector:(SEL)selector;
- (NSString *)nameOfClass:(Class)cls;
- (Class)probeClass;
- (int32_t)apply:(int (^)(int))block to:(int32_t)value;
- (int (^)(int))adder:(int32_t)amount;
- (CoreImage_CISamplePoint)offset:(CoreImage_CISamplePoint)point by:(double)delta;
- (CoreImage_CIExtent)grow:(CoreImage_CIExtent)extent;
- (id)successorOf:(id)value;
- (id)fail:(NSString *)message;
- (int32_t)failing;
- (void)swapThenFail:(id *)value;
+ (int32_t)shared;
+ (void)setShared:(int32_t)value;
+ (void)drain:(id)object;
- (void)brevaneApplySelector;
- (void)observeValueForKeyPath:(NSString *)path
                      ofObject:(id)object
                        change:(NSDictionary *)change
                       context:(void *)context;
- (void)cache:(id)cache willEvictObject:(id)object;
- (double)effectStrength;
- (BOOL)isMonochrome;
- (id)outputImage;
- (void)setName:(NSString *)name;
@end

static void line(const char *name, NSString *value)
{
  printf("native %s=%s\n", name, value == nil ? "(nil)" : [value UTF8String]);
  fflush(stdout);
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_run_probe(id probe)
{
  @autoreleasepool {
    line("add", [NSString stringWithFormat:@"%lld", (long long)[probe addInt:40 toLong:2]]);
    line("scale", [NSString stringWithFormat:@"%g", [probe scale:2.5 by:4.0f]]);
    line("negate", [NSString stringWithFormat:@"%d", (int)[probe negate:NO]]);
    line("shout", [probe shout:@"hey"]);
    line("shout-nil", [probe shout:nil]);
    NSArray *objects = @[ @"a", [NSNull null], @"c" ];
    line("count", [NSString stringWithFormat:@"%d", [probe countObjects:objects]]);
    line("count-nil", [NSString stringWithFormat:@"%d", [probe countObjects:nil]]);
    line("join", [probe joinStrings:@[ @"x", @"y", @"z" ]]);
    line("count-strings", [NSString stringWithFormat:@"%d", [probe countStringObjects:@[ @"x", @"y" ]]]);

    // Results come back retained once and autoreleased: the pool holds the
    // reference the result carries. The echoed object's peer holds one more.
    NSObject *object = [[NSObject alloc] init];
    unsigned inside = 0;
    id echoed = nil;
    @autoreleasepool {
      echoed = [probe echo:object];
      inside = [object retainCount];
    }
    line("echo-same", echoed == object ? @"1" : @"0");
    line("echo-pool-delta", [NSString stringWithFormat:@"%d", (int)(inside - [object retainCount])]);
    [object release];

    unsigned made_count = 0;
    @autoreleasepool {
      id made = [probe makeString];
      line("make-class", made == nil ? nil : NSStringFromClass([made class]));
      made_count = [made retainCount];
    }
    line("make-retain-in-pool", [NSString stringWithFormat:@"%u", made_count]);
    id owned = nil;
    @autoreleasepool {
      owned = [probe newString];
    }
    // [return: Release]: nothing went to the pool; the caller's reference and
    // the peer's remain.
    line("new-retain-after-pool", [NSString stringWithFormat:@"%u", (unsigned)[owned retainCount]]);
    [owned release];

    id value = @"start";
    [probe swap:&value];
    line("swap", value == probe ? @"probe" : @"other");
    [probe swap:&value];
    line("swap-again", value == nil ? @"nil" : @"other");
    [probe swap:nullptr];
    line("swap-null", @"survived");
    id produced = nil;
    BOOL ok = [probe produce:&produced];
    line("produce", [NSString stringWithFormat:@"%d %@", (int)ok, produced == probe ? @"probe" : @"other"]);
    int32_t counter = 41;
    [probe increment:&counter];
    line("increment", [NSString stringWithFormat:@"%d", counter]);

    line("copying", [probe copyingDescription:@"text"]);
    line("copying-nil", [probe copyingDescription:nil]);
    line("selector", [probe nameOfSelector:@selector(addInt:toLong:)]);
    line("class", [probe nameOfClass:[NSMutableArray class]]);
    line("probe-class", NSStringFromClass([probe probeClass]));

    __block int calls = 0;
    int applied = [probe
        apply:^(int v) {
          calls++;
          return v * 3;
        }
           to:7];
    line("apply", [NSString stringWithFormat:@"%d calls=%d", applied, calls]);
    line("apply-nil", [NSString stringWithFormat:@"%d", [probe apply:nil to:7]]);
    int (^adder)(int) = [probe adder:10];
    line("adder", [NSString stringWithFormat:@"%d", adder(5)]);

    CoreImage_CISamplePoint point = [probe offset:{1.5, -2} by:0.5];
    line("offset", [NSString stringWithFormat:@"%g,%g", point.X, point.Y]);
    CoreImage_CIExtent extent = [probe grow:{{1, 2}, 3, 4}];
    line("grow",
         [NSString stringWithFormat:@"%g,%g,%g,%g", extent.Origin.X, extent.Origin.Y, extent.Width, extent.Height]);
    id successor = [probe successorOf:[NSNumber numberWithInt:9]];
    line("successor", [NSString stringWithFormat:@"%@ %@", successor,
                                                 [successor isKindOfClass:[NSNumber class]] ? @"NSNumber" : @"other"]);

    Class cls = [probe class];
    [cls setShared:12];
    line("shared", [NSString stringWithFormat:@"%d", [cls shared]]);
  }
}

// A new object of a generated class, made and initialised from native code;
// the caller owns it.
extern "C" __attribute__((visibility("default"))) id bridge_caller_new(const char *class_name)
{
  return [[objc_getClass(class_name) alloc] init];
}

// Says when the object it is attached to is deallocated.
@interface DeallocWatch : NSObject
@end

@implementation DeallocWatch
- (void)dealloc
{
  line("watched-dealloc", @"1");
  [super dealloc];
}
@end

static char watch_key;

extern "C" __attribute__((visibility("default"))) void bridge_caller_watch(id object)
{
  DeallocWatch *watch = [[DeallocWatch alloc] init];
  objc_setAssociatedObject(object, &watch_key, watch, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  [watch release];
}

extern "C" __attribute__((visibility("default"))) id bridge_caller_alloc(const char *class_name)
{
  return [objc_getClass(class_name) alloc];
}

extern "C" __attribute__((visibility("default"))) id bridge_caller_init(id object)
{
  return [object init];
}

extern "C" __attribute__((visibility("default"))) int bridge_caller_retain_count(id object)
{
  return static_cast<int>([object retainCount]);
}

// A native retain and release pair; the retain count it leaves behind.
extern "C" __attribute__((visibility("default"))) int bridge_caller_retain_release(id object)
{
  [object retain];
  [object release];
  return static_cast<int>([object retainCount]);
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_release(id object)
{
  [object release];
}

extern "C" __attribute__((visibility("default"))) bool bridge_caller_conforms(id object, const char *protocol)
{
  return [object conformsToProtocol:objc_getProtocol(protocol)];
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_drain(id object)
{
  [objc_getClass("__NSObject_Disposer") drain:object];
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_apply(id dispatcher)
{
  [dispatcher brevaneApplySelector];
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_observe(id observer, id object)
{
  @autoreleasepool {
    [observer observeValueForKeyPath:@"frame" ofObject:object change:nil context:nullptr];
  }
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_evict(id delegate, id cache, id object)
{
  [delegate cache:cache willEvictObject:object];
}

// Raises in managed code; under this launcher's mode the managed exception
// runs through these native frames to the managed caller.
extern "C" __attribute__((visibility("default"))) id bridge_caller_fail(id probe)
{
  return [probe fail:@"boom"];
}

// A message from a thread the managed runtime has never seen: the generated
// method attaches it.
extern "C" __attribute__((visibility("default"))) void bridge_caller_from_thread(id probe)
{
  pthread_t thread;
  static int64_t result;
  pthread_create(
      &thread, nullptr,
      [](void *target) -> void * {
        result = [static_cast<id>(target) addInt:1 toLong:2];
        return nullptr;
      },
      probe);
  pthread_join(thread, nullptr);
  line("thread-add", [NSString stringWithFormat:@"%lld", static_cast<long long>(result)]);
}

// Threads new to the managed runtime send a method's first message all at
// once: each attaches, and they race to resolve the method's shim.
extern "C" __attribute__((visibility("default"))) void bridge_caller_first_call_storm(id probe)
{
  constexpr int kThreads = 16;
  static pthread_barrier_t start;
  static int32_t results[kThreads];
  static id target;
  target = probe;
  pthread_barrier_init(&start, nullptr, kThreads);
  pthread_t threads[kThreads];
  for (intptr_t i = 0; i < kThreads; i++) {
    pthread_create(
        &threads[i], nullptr,
        [](void *index) -> void * {
          pthread_barrier_wait(&start);
          results[reinterpret_cast<intptr_t>(index)] = [target valueOrThrow:0];
          return nullptr;
        },
        reinterpret_cast<void *>(i));
  }
  int sevens = 0;
  for (int i = 0; i < kThreads; i++) {
    pthread_join(threads[i], nullptr);
    sevens += results[i] == 7 ? 1 : 0;
  }
  pthread_barrier_destroy(&start);
  line("first-call-storm sevens", [NSString stringWithFormat:@"%d", sevens]);
}

// An element whose peer is not of the array's element type: the call
// raises instead of running the managed method.
extern "C" __attribute__((visibility("default"))) int bridge_caller_mistyped_array(id probe)
{
  @autoreleasepool {
    return [probe countStringObjects:@[ @"x", [NSNull null] ]];
  }
}

// Raises in managed code while the app's handler picks the converting mode:
// the managed exception arrives here as an NSException.
extern "C" __attribute__((visibility("default"))) void bridge_caller_fail_converted(id probe)
{
  @autoreleasepool {
    @try {
      [probe fail:@"converted"];
      line("converted", @"returned");
    } @catch (NSException *e) {
      line("converted", [NSString stringWithFormat:@"%@ %@", [e name], [e reason]]);
    } @
    try {
      int32_t value = [probe failing];
      line("converted-getter", [NSString stringWithFormat:@"returned %d", value]);
    } @catch (NSException *e) {
      line("converted-getter", [e reason]);
    }
    // What the managed method stored before it raised does not reach the
    // caller: a method that raised writes nothing back.
    id kept = [[[NSObject alloc] init] autorelease];
    id value = kept;
    @try {
      [probe swapThenFail:&value];
      line("converted-write-back", @"returned");
    } @catch (NSException *e) {
      line("converted-write-back", value == probe ? @"probe" : value == kept ? @"kept" : @"other");
    }
  }
}

extern "C" __attribute__((visibility("default"))) void bridge_caller_filters(void)
{
  @autoreleasepool {
    id noir = [[objc_getClass("CoreImage_CIPhotoEffectNoir") alloc] init];
    line("noir-strength", [NSString stringWithFormat:@"%g", [noir effectStrength]]);
    line("noir-monochrome", [NSString stringWithFormat:@"%d", (int)[noir isMonochrome]]);
    line("noir-name", [noir name]);
    line("noir-is-filter", [noir isKindOfClass:objc_getClass("CIFilter")] ? @"1" : @"0");
    [noir release];

    id invert = [[objc_getClass("CoreImage_CIColorInvert") alloc] init];
    line("invert-output-is-self", [invert outputImage] == invert ? @"1" : @"0");
    // A name that only the archive carries: the decoded filter has it only if
    // CIFilter's initWithCoder: ran.
    [invert setName:@"archived"];
    NSMutableData *data = [NSMutableData data];
    NSKeyedArchiver *archiver = [[NSKeyedArchiver alloc] initForWritingWithMutableData:data];
    [invert encodeWithCoder:archiver];
    [archiver finishEncoding];
    [archiver release];
    NSKeyedUnarchiver *unarchiver = [[NSKeyedUnarchiver alloc] initForReadingWithData:data];
    id decoded = [[objc_getClass("CoreImage_CIColorInvert") alloc] initWithCoder:unarchiver];
    line("decoded-name", [decoded name]);
    line("decoded-output-is-self", [decoded outputImage] == decoded ? @"1" : @"0");
    [unarchiver release];
    [decoded release];
    [invert release];
  }
}

// An unarchiver over an archived CIFilter named `name`; the caller owns it.
extern "C" __attribute__((visibility("default"))) id bridge_caller_unarchiver(const char *name)
{
  @autoreleasepool {
    id filter = [[objc_getClass("CIFilter") alloc] init];
    [filter setName:[NSString stringWithUTF8String:name]];
    NSMutableData *data = [NSMutableData data];
    NSKeyedArchiver *archiver = [[NSKeyedArchiver alloc] initForWritingWithMutableData:data];
    [filter encodeWithCoder:archiver];
    [archiver finishEncoding];
    [archiver release];
    [filter release];
    return [[NSKeyedUnarchiver alloc] initForReadingWithData:data];
  }
}

// A new object of a generated class initialised from `coder` in native code;
// the caller owns it.
extern "C" __attribute__((visibility("default"))) id bridge_caller_decode(const char *class_name, id coder)
{
  return [[objc_getClass(class_name) alloc] initWithCoder:coder];
}
