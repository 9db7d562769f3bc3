// The main dispatch queue: work handed to it runs in order on the main thread
// when the main thread's run loop runs. A single drain request at a time is
// posted to the run loop; the drain runs the whole batch queued so far, and
// work queued while it runs waits for the next drain, so order is kept.
//
// Blocks: Foundation exports a blocks runtime of its own beside the system's
// (copy, release, byref assign and dispose, the stack-block class). Its copy
// copies only blocks carrying a flag this compiler never sets, and returns
// every other stack block as it is, so a block queued through it would be
// run from a dead frame. Whichever library the dynamic linker binds those
// names to, queued blocks are copied and released by the system's runtime,
// which goes by the block's flags alone. That runtime does not retain
// captured objects when it copies a block: nothing installs its object hooks.
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <platform/blocks-runtime.h>

#include <deque>
#include <mutex>
#include <utility>

#include "platform-export.h"

struct dispatch_queue_s {
  int unused;
};

namespace {

dispatch_queue_s main_queue;

struct Work {
  dispatch_function_t func;
  void *context;
  void (*release)(const void *block); // set for blocks: releases `context` after the run
};

std::mutex queue_lock;
std::deque<Work> &pending()
{
  static auto *q = new std::deque<Work>(); // lives for the process
  return *q;
}
bool drain_posted; // under queue_lock

void run_block(void *block)
{
  reinterpret_cast<dispatch_block_t>(block)();
}

} // namespace

@interface BrevaneMainQueueDrain : NSObject
+ (void)drain;
@end

@implementation BrevaneMainQueueDrain
// Foundation performs a request for a thread that has no run loop yet at
// once, on the thread that makes it, and a run loop made for the main thread
// from another thread never sees requests. The main thread's run loop is
// therefore made at load time, on the main thread, before anything can queue
// work.
+ (void)load
{
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  [NSRunLoop currentRunLoop];
  [pool drain];
}

+ (void)drain
{
  std::deque<Work> batch;
  {
    std::lock_guard<std::mutex> guard(queue_lock);
    batch.swap(pending());
    drain_posted = false;
  }
  for (const Work &work : batch) {
    @autoreleasepool {
      work.func(work.context);
    }
    if (work.release != nullptr)
      work.release(work.context);
  }
}
@end

namespace {

void enqueue(const Work &work)
{
  bool post;
  {
    std::lock_guard<std::mutex> guard(queue_lock);
    pending().push_back(work);
    post = !drain_posted;
    drain_posted = true;
  }
  if (!post)
    return;
  // Posted without waiting, also from the main thread itself, so that work
  // never runs inside the call that queued it.
  [BrevaneMainQueueDrain performSelectorOnMainThread:@selector(drain) withObject:nil waitUntilDone:NO];
}

} // namespace

PLATFORM_API dispatch_queue_t dispatch_get_main_queue(void)
{
  return &main_queue;
}

PLATFORM_API void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work)
{
  enqueue(Work{work, context, nullptr});
}

PLATFORM_API void dispatch_async(dispatch_queue_t queue, dispatch_block_t block)
{
  enqueue(Work{run_block, platform_block_copy(reinterpret_cast<const void *>(block)), platform_block_release});
}
