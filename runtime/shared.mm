// Threads and autorelease pools: the first detached thread of the launch,
// a pool for every thread Mono starts, and NSThreads with managed entries.
#import <Foundation/Foundation.h>

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <objc/message.h>
#include <pthread.h>
#include <stdlib.h>

#include <mono/metadata/threads.h>

#include "mono-private.h"
#include "shared.h"
#include "thread-attachment.h"

// Runs one function on a newly detached thread inside an autorelease pool;
// the detach also tells Foundation early that the process is multithreaded.
@interface CocoaThreadInitializer : NSObject {
  void (*the_func)(void);
}
- (id)initWithFunc:(void (*)(void))func;
@end

@implementation CocoaThreadInitializer
- (id)initWithFunc:(void (*)(void))func
{
  self = [super init];
  if (self != nil) {
    the_func = func;
    [NSThread detachNewThreadSelector:@selector(entryPoint:) toTarget:self withObject:nil];
  }
  return self;
}
- (void)entryPoint:(NSObject *)obj
{
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  if (the_func != nullptr)
    the_func();
  [pool drain];
}
@end

BREVANE_API NSObject *initialize_cocoa_threads(void (*function)(void))
{
  return [[[CocoaThreadInitializer alloc] initWithFunc:function] autorelease];
}

// pthread_self() -> the NSAutoreleasePool of that thread.
static CFMutableDictionaryRef thread_pools;
static pthread_mutex_t thread_hash_lock = PTHREAD_MUTEX_INITIALIZER;

// The host's clean-up of the calling thread: its pool leaves the map and is
// drained, once, whichever report of the end comes first.
static void finish_thread(void)
{
  const void *pool = nullptr;
  pthread_mutex_lock(&thread_hash_lock);
  const void *key = reinterpret_cast<const void *>(pthread_self());
  if (thread_pools != nullptr && CFDictionaryGetValueIfPresent(thread_pools, key, &pool))
    CFDictionaryRemoveValue(thread_pools, key);
  pthread_mutex_unlock(&thread_hash_lock);
  // Drained outside the lock: draining may end other threads' objects.
  if (pool != nullptr) {
    foreign_thread_ending(true);
    [static_cast<NSAutoreleasePool *>(const_cast<void *>(pool)) drain];
    foreign_thread_ending(false);
  }
}

namespace {
// A thread that returns from its start routine hears its end from Mono
// before the thread's destructors run. One that ends through pthread_exit
// (or any route past Mono's own return path) hears it from Mono's
// thread-specific destructor, which runs after Foundation's: Foundation has
// then drained and freed the thread's pools, and a drain of ours would touch
// freed memory. Thread-local destructors run before every thread-specific
// one, so this one ends the thread first on those routes; Mono's report then
// finds nothing left to do.
struct ThreadEnd {
  bool armed = false;
  ~ThreadEnd()
  {
    if (armed)
      finish_thread();
  }
};
thread_local ThreadEnd thread_end;
} // namespace

void brevane_thread_start(MonoProfiler *profiler, uintptr_t tid)
{
  if (mono_thread_is_foreign(mono_thread_current())) {
    foreign_thread_attached();
    return;
  }
  thread_end.armed = true;
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  pthread_mutex_lock(&thread_hash_lock);
  CFDictionarySetValue(thread_pools, reinterpret_cast<const void *>(pthread_self()), pool);
  pthread_mutex_unlock(&thread_hash_lock);
}

void brevane_thread_finish(MonoProfiler *profiler, uintptr_t tid)
{
  foreign_thread_detached();
  finish_thread();
}

BREVANE_API void install_nsautoreleasepool_hooks(void)
{
  thread_pools = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
  // The legacy profiler needs a data block of its own; it lives as long as
  // the process.
  mono_profiler_install(static_cast<MonoProfiler *>(calloc(1, 4)), nullptr);
  mono_profiler_install_thread(brevane_thread_start, brevane_thread_finish);
  mono_profiler_set_events(512); // thread events
}

@implementation BrevaneNSThreadObject
- (id)initWithData:(void *)aTarget selector:(SEL)aSelector argument:(id)anArgument is_direct_binding:(bool)direct
{
  target = aTarget;
  selector = aSelector;
  argument = [anArgument retain];
  is_direct_binding = direct;
  // A super-call record belongs to the caller and is no object to retain.
  if (is_direct_binding)
    [static_cast<id>(target) retain];
  return self;
}

- (void)start:(id)ignored
{
  if (is_direct_binding)
    reinterpret_cast<void (*)(id, SEL, id)>(objc_msgSend)(static_cast<id>(target), selector, argument);
  else
    reinterpret_cast<void (*)(struct objc_super *, SEL, id)>(objc_msgSendSuper)(
        static_cast<struct objc_super *>(target), selector, argument);
}

- (void)dealloc
{
  // The block takes the values, not self, which is gone when it runs, and
  // hands over the references this object holds. They are captured as plain
  // pointers so that no blocks runtime retains or releases them on its own.
  // The releases run on the main thread, never on the ending thread itself.
  void *release_target = is_direct_binding ? target : nullptr;
  void *release_argument = argument;
  dispatch_async(dispatch_get_main_queue(), ^{
    [static_cast<id>(release_target) release];
    [static_cast<id>(release_argument) release];
  });
  [super dealloc];
}
@end

BREVANE_API NSThread *brevane_init_nsthread(NSThread *thread, bool is_direct_binding, void *target, SEL selector,
                                            NSObject *argument)
{
  BrevaneNSThreadObject *entry = [[[BrevaneNSThreadObject alloc] initWithData:target
                                                                     selector:selector
                                                                     argument:argument
                                                            is_direct_binding:is_direct_binding] autorelease];
  return [thread initWithTarget:entry selector:@selector(start:) object:nil];
}
