// Linked into a copy of the launcher for the thread-end tests: a native
// thread, unknown to Mono, that sends one message (to a managed method) and
// ends by returning or through pthread_exit.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include <pthread.h>

#include "brevane.h"

namespace {
struct Send {
  id object;
  SEL selector;
  bool exit_thread;
};

void *send_and_end(void *context)
{
  auto *send = static_cast<Send *>(context);
  reinterpret_cast<void (*)(id, SEL, id)>(objc_msgSend)(send->object, send->selector, nil);
  if (send->exit_thread)
    pthread_exit(nullptr);
  return nullptr;
}
} // namespace

// Sends `selector` (one object argument, nil) to `object` on a new native
// thread without a pool of its own, and returns once that thread has ended.
BREVANE_API void thread_test_send_on_native_thread(id object, SEL selector, bool exit_thread)
{
  Send send{object, selector, exit_thread};
  pthread_t thread;
  pthread_create(&thread, nullptr, send_and_end, &send);
  pthread_join(thread, nullptr);
}

// The worker thread of an operation queue the process keeps, as an app
// keeps its queues: Foundation starts it, and after the last operation it
// idles in native code for seconds before it ends by itself.
@interface ThreadTestOperation : NSOperation {
@public
  id object;
  SEL selector;
  int action;
}
@end

@implementation ThreadTestOperation
- (void)main
{
  switch (action) {
  case 0:
    reinterpret_cast<void (*)(id, SEL, id)>(objc_msgSend)(object, selector, nil);
    break;
  case 1:
    [object release];
    break;
  case 2:
    [object retain];
    [object release];
    break;
  case 4:
    [object autorelease];
    break;
  case 3: {
    // A pool of the operation's own, current when the first send ends and
    // drained by managed code under the second.
    [[NSAutoreleasePool alloc] init];
    reinterpret_cast<void (*)(id, SEL, id)>(objc_msgSend)(object, sel_registerName("autoreleaseCanary:"), nil);
    reinterpret_cast<void (*)(id, SEL, id)>(objc_msgSend)(object, selector, nil);
    break;
  }
  }
}
@end

NSOperationQueue *kept_queue()
{
  static NSOperationQueue *queue = [] {
    NSOperationQueue *serial = [[NSOperationQueue alloc] init];
    [serial setMaxConcurrentOperationCount:1];
    return serial;
  }();
  return queue;
}

// Waits until the queue's worker is done with what ran before, the drain of
// the operation's pool included (an operation counts as finished before its
// pool drains): the serial queue runs an empty operation only after that.
// The process then ends with the worker idle, not in the middle of the
// pool's drain, which exit() would race.
void wait_until_worker_idle()
{
  [kept_queue() waitUntilAllOperationsAreFinished];
  NSOperation *empty = [[NSOperation alloc] init];
  [kept_queue() addOperation:empty];
  [empty release];
  [kept_queue() waitUntilAllOperationsAreFinished];
}

// On the kept queue's worker, and returns once it is done: action 0 sends
// `selector` (one object argument, nil) to `object`, 1 releases `object`
// (the caller's reference), 4 autoreleases it (the operation's pool ends
// it), 2 retains and releases it, 3 sends
// autoreleaseCanary: and then `selector` inside a pool of its own.
BREVANE_API void thread_test_run_on_queue(id object, SEL selector, int action)
{
  NSOperationQueue *queue = kept_queue();
  ThreadTestOperation *operation = [[ThreadTestOperation alloc] init];
  operation->object = object;
  operation->selector = selector;
  operation->action = action;
  [queue addOperation:operation];
  [operation release];
  wait_until_worker_idle();
}

// Drains the calling thread's current pool (the operation's own, for action 3).
BREVANE_API void thread_test_drain_current_pool(void)
{
  [[NSAutoreleasePool currentPool] drain];
}

@interface ThreadTestBlockOperation : NSOperation {
@public
  int (^block)(int);
  int value;
  int result;
}
@end

@implementation ThreadTestBlockOperation
- (void)main
{
  result = block(value);
}
@end

// Calls `block` (an int in, an int out) with `value` on the kept queue's worker.
BREVANE_API int thread_test_call_block_on_queue(int (^block)(int), int value)
{
  ThreadTestBlockOperation *operation = [[ThreadTestBlockOperation alloc] init];
  operation->block = block;
  operation->value = value;
  [kept_queue() addOperation:operation];
  wait_until_worker_idle();
  int result = operation->result;
  [operation release];
  return result;
}
