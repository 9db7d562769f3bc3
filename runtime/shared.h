// Threads and autorelease pools.
//
// Locks: thread_hash_lock guards the table of pthread -> autorelease pool of
// the threads Mono starts; a pool is drained outside it, since draining may
// end objects of other threads. Ownership: each pool belongs to its thread
// from brevane_thread_start to brevane_thread_finish.
#ifndef BREVANE_SHARED_H
#define BREVANE_SHARED_H

#include "brevane.h"

#include <stdint.h>

#ifdef __OBJC__
#import <Foundation/Foundation.h>
#else
#include <objc/objc.h>
typedef struct objc_object NSObject;
typedef struct objc_object NSThread;
#endif

typedef struct _MonoProfiler MonoProfiler;

// Detaches a system thread that runs `function` (may be null) inside an
// autorelease pool; returns the autoreleased initializer object.
BREVANE_API NSObject *initialize_cocoa_threads(void (*function)(void));
// Gives every thread Mono starts an autorelease pool for its life.
BREVANE_API void install_nsautoreleasepool_hooks(void);

// The profiler's thread callbacks, run by Mono on the thread that starts or
// ends. A thread Mono started gets an autorelease pool at its start, drained
// once at its end: by the end callback, or, when the thread ends past Mono's
// return path (pthread_exit), by the thread's own destructors before
// Foundation's. Foreign threads get none (the platform's implicit pool takes
// what they autorelease).
BREVANE_API void brevane_thread_start(MonoProfiler *profiler, uintptr_t tid);
BREVANE_API void brevane_thread_finish(MonoProfiler *profiler, uintptr_t tid);

// Initializes `thread`, allocated and not yet initialized, to run `selector`
// with `argument` on `target`. With `is_direct_binding` the target is an
// object that receives the message; otherwise it is the address of a
// super-call record (struct objc_super) that the caller keeps valid until
// the thread has run. Returns the result of the NSThread's initializer.
BREVANE_API NSThread *brevane_init_nsthread(NSThread *thread, bool is_direct_binding, void *target, SEL selector,
                                            NSObject *argument);

#ifdef __OBJC__
// The entry object of an NSThread made by brevane_init_nsthread; the NSThread
// holds it while it lives.
@interface BrevaneNSThreadObject : NSObject {
  void *target;
  SEL selector;
  id argument;
  bool is_direct_binding;
}
- (id)initWithData:(void *)aTarget selector:(SEL)aSelector argument:(id)anArgument is_direct_binding:(bool)direct;
- (void)start:(id)ignored;
@end
#endif

#endif
