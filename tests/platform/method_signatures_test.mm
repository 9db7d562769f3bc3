// Method signatures made once: one per type encoding and one per class and
// selector, shared, never autoreleased per call, looked at again when a
// class gains the method; and class_getMethodImplementation's table read.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/method-signatures.h"

extern "C" size_t brevane_platform_signature_cache_count(void);

@interface SignatureBase : NSObject
- (int)value:(int)x;
@end
@implementation SignatureBase
- (int)value:(int)x
{
  return x;
}
@end

namespace {

long add_long(id self, SEL cmd, long x)
{
  return x + 1;
}

double add_double(id self, SEL cmd, double x, double y)
{
  return x + y;
}

// A new class under `superclass`, registered now, with the given methods.
Class make_class(const std::string &name, Class superclass,
                 const std::vector<std::pair<const char *, const char *>> &methods = {})
{
  Class cls = objc_allocateClassPair(superclass, name.c_str(), 0);
  for (const auto &[selector, types] : methods)
    class_addMethod(cls, sel_registerName(selector), reinterpret_cast<IMP>(add_long), types);
  objc_registerClassPair(cls);
  return cls;
}

std::string unique_name(const char *stem)
{
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(counter++);
}

TEST(MethodSignatures, OneSignaturePerEncoding)
{
  @autoreleasepool {
    char first[] = "v24@0:8q16", second[] = "v24@0:8q16";
    NSMethodSignature *a = [NSMethodSignature signatureWithObjCTypes:first];
    NSMethodSignature *b = [NSMethodSignature signatureWithObjCTypes:second];
    EXPECT_EQ(a, b) << "equal encodings in different strings";
    EXPECT_NE(a, [NSMethodSignature signatureWithObjCTypes:"v24@0:8d16"]);
    EXPECT_EQ([a numberOfArguments], 3u);
    EXPECT_STREQ([a getArgumentTypeAtIndex:2], "q");
    size_t count = brevane_platform_signature_cache_count();
    [NSMethodSignature signatureWithObjCTypes:first];
    EXPECT_EQ(brevane_platform_signature_cache_count(), count) << "no new entry for a known encoding";
  }
}

TEST(MethodSignatures, NothingAutoreleasedPerCall)
{
  SignatureBase *object = [[SignatureBase alloc] init];
  @autoreleasepool {
    NSMethodSignature *signature = [object methodSignatureForSelector:@selector(value:)];
    NSUInteger count = [signature retainCount];
    NSUInteger pooled = [NSAutoreleasePool autoreleaseCountForObject:signature];
    for (int i = 0; i < 1000; i++) {
      EXPECT_EQ([object methodSignatureForSelector:@selector(value:)], signature);
      [NSMethodSignature signatureWithObjCTypes:"i20@0:8i16"];
    }
    EXPECT_EQ([signature retainCount], count) << "each call would add a reference its pool releases";
    EXPECT_EQ([NSAutoreleasePool autoreleaseCountForObject:signature], pooled);
  }
  [object release];
}

// What the caches hand out is known by its address (the engine keeps facts
// of such signatures by it); anything else is not.
TEST(MethodSignatures, SharedSignaturesAreKnownByAddress)
{
  @autoreleasepool {
    NSMethodSignature *by_types = [NSMethodSignature signatureWithObjCTypes:"v40@0:8d16q24^v32"];
    EXPECT_TRUE(platform_method_signature_is_shared(by_types));
    SignatureBase *object = [[SignatureBase alloc] init];
    EXPECT_TRUE(platform_method_signature_is_shared([object methodSignatureForSelector:@selector(value:)]));
    EXPECT_TRUE(platform_method_signature_is_shared([SignatureBase methodSignatureForSelector:@selector(alloc)]));
    EXPECT_FALSE(platform_method_signature_is_shared(object)) << "not a signature";
    [object release];
    EXPECT_FALSE(platform_method_signature_is_shared(nullptr));
    SEL init = sel_registerName("_initWithObjCTypes:");
    if ([NSMethodSignature instancesRespondToSelector:init]) {
      using Init = id (*)(id, SEL, const char *);
      id own = reinterpret_cast<Init>(objc_msgSend)([NSMethodSignature alloc], init, "v40@0:8d16q24^v32");
      EXPECT_FALSE(platform_method_signature_is_shared(own)) << "made past the caches";
      [own release];
    }
  }
}

TEST(MethodSignatures, ClassAndInstanceReceivers)
{
  @autoreleasepool {
    SignatureBase *object = [[SignatureBase alloc] init];
    NSMethodSignature *instance = [object methodSignatureForSelector:@selector(value:)];
    [object release];
    ASSERT_NE(instance, nil);
    EXPECT_EQ([instance numberOfArguments], 3u);
    NSMethodSignature *class_side = [SignatureBase methodSignatureForSelector:@selector(alloc)];
    ASSERT_NE(class_side, nil);
    EXPECT_EQ([class_side numberOfArguments], 2u);
    EXPECT_EQ([SignatureBase methodSignatureForSelector:@selector(noSuchClassMethod)], nil);
  }
}

// The subclass answers with the superclass's method until it gains its own.
TEST(MethodSignatures, ClassThatGainsTheMethodIsAskedAgain)
{
  @autoreleasepool {
    Class sub = make_class(unique_name("SignatureSub"), [SignatureBase class]);
    id object = [[sub alloc] init];
    SEL sel = @selector(value:);
    EXPECT_STREQ([[object methodSignatureForSelector:sel] getArgumentTypeAtIndex:2], "i");
    ASSERT_TRUE(class_addMethod(sub, sel, reinterpret_cast<IMP>(add_double), "d32@0:8d16d24"));
    NSMethodSignature *after = [object methodSignatureForSelector:sel];
    EXPECT_EQ([after numberOfArguments], 4u);
    EXPECT_STREQ([after getArgumentTypeAtIndex:2], "d");
    [object release];
  }
}

// Run-time registered methods share a few implementations: a method added
// with the inherited implementation but another encoding is still seen.
TEST(MethodSignatures, SameImplementationOtherEncodingIsSeen)
{
  @autoreleasepool {
    Class sub = make_class(unique_name("SignatureShared"), [SignatureBase class]);
    id object = [[sub alloc] init];
    SEL sel = @selector(value:);
    IMP inherited = class_getMethodImplementation([SignatureBase class], sel);
    EXPECT_STREQ([[object methodSignatureForSelector:sel] methodReturnType], "i");
    ASSERT_TRUE(class_addMethod(sub, sel, inherited, "q24@0:8q16"));
    EXPECT_STREQ([[object methodSignatureForSelector:sel] methodReturnType], "q");
    [object release];
  }
}

TEST(MethodSignatures, MethodAddedAtRunTimeIsFound)
{
  @autoreleasepool {
    Class cls = make_class(unique_name("SignatureLate"), [NSObject class]);
    id object = [[cls alloc] init];
    SEL sel = sel_registerName("lateMethod:");
    EXPECT_EQ([object methodSignatureForSelector:sel], nil) << "no answer is kept for a missing method";
    ASSERT_TRUE(class_addMethod(cls, sel, reinterpret_cast<IMP>(add_long), "q24@0:8q16"));
    NSMethodSignature *signature = [object methodSignatureForSelector:sel];
    ASSERT_NE(signature, nil);
    EXPECT_STREQ([signature methodReturnType], "q");
    [object release];
  }
}

// Many threads make the first calls on classes nobody asked about yet: they
// all get one fully parsed signature per class, with the right types.
TEST(MethodSignatures, ConcurrentFirstCallsOnNewClasses)
{
  constexpr int kClasses = 64, kThreads = 8;
  const char *encodings[] = {"q24@0:8q16", "d32@0:8d16d24", "v40@0:8q16d24@32", "@24@0:8:16"};
  std::vector<Class> classes;
  for (int i = 0; i < kClasses; i++)
    classes.push_back(make_class(unique_name("SignatureStorm"), [NSObject class], {
      {
        "stormMethod:", encodings[i % 4]
      }
    }));
  std::vector<id> objects;
  for (Class cls : classes)
    objects.push_back([[cls alloc] init]);

  SEL sel = sel_registerName("stormMethod:");
  std::atomic<bool> go{false};
  std::vector<std::vector<NSMethodSignature *>> seen(kThreads, std::vector<NSMethodSignature *>(kClasses));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      @autoreleasepool {
        while (!go.load())
          std::this_thread::yield();
        for (int n = 0; n < kClasses; n++) {
          int i = (n * 7 + t * 13) % kClasses; // a different order on each thread
          NSMethodSignature *s = [objects[i] methodSignatureForSelector:sel];
          seen[t][i] = s;
          NSMethodSignature *expected = [NSMethodSignature signatureWithObjCTypes:encodings[i % 4]];
          if (s != expected || [s numberOfArguments] != [expected numberOfArguments] ||
              strcmp([s getArgumentTypeAtIndex:[s numberOfArguments] - 1],
                     [expected getArgumentTypeAtIndex:[expected numberOfArguments] - 1]) != 0)
            wrong++;
        }
      }
    });
  }
  go = true;
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kClasses; i++)
    for (int t = 1; t < kThreads; t++)
      EXPECT_EQ(seen[t][i], seen[0][i]) << "class " << i;
  for (id object : objects)
    [object release];
}

using Lookup = IMP (*)(Class, SEL);

// The table read answers exactly what the runtime's own function answers,
// for methods in the table, inherited ones, missing ones (forwarding) and
// classes never sent a message.
TEST(MethodImplementation, AgreesWithTheRuntime)
{
  auto runtime = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "class_getMethodImplementation"));
  ASSERT_NE(runtime, nullptr);
  Class fresh = make_class(unique_name("ImplementationFresh"), [SignatureBase class], {
    {
      "own:", "q24@0:8q16"
    }
  });
  struct Row {
    Class cls;
    const char *selector;
  } rows[] = {
      {[SignatureBase class], "value:"},
      {[SignatureBase class], "description"},
      {[SignatureBase class], "noSuch"},
      {fresh, "own:"},
      {fresh, "value:"},
      {fresh, "noSuch"},
      {object_getClass([SignatureBase class]), "alloc"},
  };
  for (const Row &row : rows) {
    SEL sel = sel_registerName(row.selector);
    EXPECT_EQ(class_getMethodImplementation(row.cls, sel), runtime(row.cls, sel))
        << class_getName(row.cls) << " " << row.selector;
  }
  EXPECT_EQ(class_getMethodImplementation(Nil, @selector(value:)), runtime(Nil, @selector(value:)));
}

TEST(MethodImplementation, SeesAMethodAddedAtRunTime)
{
  Class cls = make_class(unique_name("ImplementationLate"), [SignatureBase class]);
  SEL sel = @selector(value:);
  IMP inherited = class_getMethodImplementation(cls, sel);
  EXPECT_EQ(inherited, class_getMethodImplementation([SignatureBase class], sel));
  ASSERT_TRUE(class_addMethod(cls, sel, reinterpret_cast<IMP>(add_long), "q24@0:8q16"));
  EXPECT_EQ(class_getMethodImplementation(cls, sel), reinterpret_cast<IMP>(add_long));
}

} // namespace
