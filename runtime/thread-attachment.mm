// The detach of threads the runtime did not know, at the end of their burst.
#import <Foundation/Foundation.h>

#include <mono/metadata/threads.h>

#include "mono-private.h"
#include "platform/autorelease-pools.h"
#include "thread-attachment.h"

thread_local ForeignThreadState foreign_thread_state;

static void detach_thread(void)
{
  // Already gone when the thread's own end detached it.
  if (mono_thread_info_current_unchecked() == nullptr)
    return;
  // The attach left the thread GC-safe; the runtime's detach takes its
  // locks as a running thread, and leaves it unregistered from the
  // collector too, so the next entry attaches afresh.
  void *stackdata = nullptr;
  mono_threads_enter_gc_unsafe_region_unbalanced(&stackdata);
  mono_thread_detach(mono_thread_current());
  mono_thread_info_detach();
}

// Autoreleased into the pool that bounds a kept thread's burst; its drain
// ends the burst.
@interface BrevaneForeignThreadEnd : NSObject
@end

@implementation BrevaneForeignThreadEnd
- (void)dealloc
{
  ForeignThreadState &state = foreign_thread_state;
  if (state.depth > 0) {
    // Drained under an entry: managed frames are still on this stack.
    state.drained = true;
  } else {
    state.kept = false;
    detach_thread();
  }
  [super dealloc];
}
@end

void end_foreign_entry(void)
{
  ForeignThreadState &state = foreign_thread_state;
  bool drained = state.drained;
  state.drained = false;
  if (mono_thread_info_current_unchecked() == nullptr) {
    state.kept = false;
    return;
  }
  if (state.kept && !drained)
    return; // a pool already holds the end
  if (platform_current_explicit_pool() != nil) {
    [[[BrevaneForeignThreadEnd alloc] init] autorelease];
    state.kept = true;
    return;
  }
  state.kept = false;
  detach_thread();
}
