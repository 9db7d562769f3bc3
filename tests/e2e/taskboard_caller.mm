// Linked into a copy of the launcher for the task-board app: what a system
// framework does with an app's classes, blocks and errors.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include "blocks.h"

// The task-board app's exported methods that this code messages.
@interface NSObject (TaskBoardTarget)
- (NSString *)describe;
+ (NSString *)widgetKind;
- (NSString *)title;
- (NSString *)visit:(NSString * (^)(NSString *, NSNumber *))visitor;
- (NSString * (^)(NSString *))suffixer:(NSString *)suffix;
@end

// Counts its live instances; a block that captures one holds a copy of its
// own until the block is disposed (this runtime's blocks retain no objects).
struct BlockCanary {
  static int live;
  BlockCanary() { live++; }
  BlockCanary(const BlockCanary &) { live++; }
  ~BlockCanary() { live--; }
};
int BlockCanary::live = 0;

@interface TaskBoardCaller : NSObject
@end

@implementation TaskBoardCaller
+ (NSString *)describe:(NSString *)board with:(NSString * (^)(NSString *, NSNumber *))block
{
  return block(board, @5);
}

+ (NSString * (^)(NSString *, NSString *))joiner
{
  NSString * (^join)(NSString *, NSString *) = ^NSString *(NSString *a, NSString *b)
  {
    return [NSString stringWithFormat:@"%@+%@", a, b];
  };
  return join; // a global block: it lives for the process, and blocks are no objects to this runtime
}

+ (NSString *)visitTask:(id)task
{
  return [task visit:^NSString *(NSString *title, NSNumber *count) {
    return [NSString stringWithFormat:@"%@ x%d", title, [count intValue]];
  }];
}

+ (NSString *)suffixTask:(id)task
{
  NSString * (^suffix)(NSString *) = [task suffixer:@"!"];
  NSString *result = suffix(@"ship it");
  brevane_block_release(reinterpret_cast<void *>(suffix));
  return result;
}

+ (NSString *)classAndCopy:(NSString * (^)(Class, id, SEL))block
{
  return block([NSNumber class], @"copyable", @selector(count));
}

static NSString * (^stored)(NSString *) = nil;

// Keeps a copy of the block, as an API that calls back later does.
+ (void)store:(NSString * (^)(NSString *))block
{
  if (stored != nil)
    brevane_block_release(reinterpret_cast<void *>(stored));
  stored = reinterpret_cast<NSString * (^)(NSString *)>(brevane_block_copy(reinterpret_cast<void *>(block)));
}

+ (NSString *)callStored:(NSString *)argument
{
  return stored(argument);
}

+ (void)dropStored
{
  brevane_block_release(reinterpret_cast<void *>(stored));
  stored = nil;
}

// A heap block, owned by the caller, that carries a canary.
+ (NSString * (^)(NSString *))countedEcho
{
  BlockCanary canary;
  NSString * (^echo)(NSString *) = ^NSString *(NSString *s)
  {
    return [NSString stringWithFormat:@"%@ (%d)", s, canary.live];
  };
  return reinterpret_cast<NSString * (^)(NSString *)>(brevane_block_copy(reinterpret_cast<void *>(echo)));
}

+ (int)liveCanaries
{
  return BlockCanary::live;
}

+ (BOOL)failWithError:(NSError **)error
{
  NSDictionary *info = [NSDictionary dictionaryWithObject:@"no such board" forKey:NSLocalizedDescriptionKey];
  *error = [NSError errorWithDomain:@"TaskBoardCaller" code:7 userInfo:info];
  return NO;
}
@end

// What native code sees of an app class it knows only by name.
extern "C" __attribute__((visibility("default"))) NSString *taskboard_probe_class(const char *name)
{
  Class by_name = objc_getClass(name);
  Class from_string = NSClassFromString([NSString stringWithUTF8String:name]);
  if (by_name == Nil || from_string != by_name)
    return [NSString stringWithFormat:@"objc_getClass %p NSClassFromString %p", by_name, from_string];
  id widget = [[by_name alloc] init];
  NSString *facts =
      [NSString stringWithFormat:@"%s %@ %@", class_getName(by_name), [widget describe], [by_name widgetKind]];
  [widget release];
  return facts;
}

extern "C" __attribute__((visibility("default"))) NSString *taskboard_probe_protocol(const char *name,
                                                                                     const char *protocol_name)
{
  Class cls = objc_getClass(name);
  Protocol *protocol = objc_getProtocol(protocol_name);
  if (cls == Nil || protocol == nil)
    return [NSString stringWithFormat:@"class %p protocol %p", cls, protocol];
  id task = [[cls alloc] init];
  id copy = [task copy];
  NSString *facts =
      [NSString stringWithFormat:@"class %d instance %d copy '%@'", class_conformsToProtocol(cls, protocol) ? 1 : 0,
                                 [task conformsToProtocol:protocol] ? 1 : 0, [copy title]];
  [copy release];
  [task release];
  return facts;
}

// A class of the app's library, which Mono has not needed yet.
extern "C" __attribute__((visibility("default"))) NSString *taskboard_probe_library_class(const char *name)
{
  Class cls = objc_getClass(name);
  if (cls == Nil)
    return @"missing";
  id item = [[cls alloc] init];
  NSString *facts = [NSString
      stringWithFormat:@"%s of %s", class_getName(object_getClass(item)), class_getName(class_getSuperclass(cls))];
  [item release];
  return facts;
}

extern "C" __attribute__((visibility("default"))) Class taskboard_superclass(id obj)
{
  return class_getSuperclass(object_getClass(obj));
}

extern "C" __attribute__((visibility("default"))) unsigned long taskboard_retain_count(id obj)
{
  return [obj retainCount];
}
