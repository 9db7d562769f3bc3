// The detach of threads the runtime did not know, at the end of their burst.
#import <Foundation/Foundation.h>

#include <mono/metadata/threads.h>

#include "mono-private.h"
#include "platform/autorelease-pools.h"
#include "thread-attachment.h"

thread_local ForeignThreadState foreign_thread_state;

void ThreadAttachment::enter_running()
{
  cookie_ = mono_threads_enter_gc_unsafe_region_unbalanced(&stackdata_);
  running_ = true;
}

// Back to GC-safe when the attach found the thread so (a cookie), unless
// the thread was detached meanwhile (the runtime's detach of a thread that
// is exiting): it has no state left to restore. Then a foreign thread's
// end of its entry, which may detach it.
void ThreadAttachment::end()
{
  if (running_ && cookie_ != nullptr && mono_thread_info_current_unchecked() == cookie_)
    mono_threads_exit_gc_unsafe_region_unbalanced(cookie_, &stackdata_);
  if (!counted_)
    return;
  ForeignThreadState &state = foreign_thread_state;
  if (--state.depth == 0 && (foreign_ || state.drained))
    end_foreign_entry(foreign_);
}

void foreign_thread_detached(void)
{
  ForeignThreadState &state = foreign_thread_state;
  state.attachment++;
  state.kept = false;
  state.drained = false;
}

static void detach_thread(void)
{
  // Already gone when the thread's own end detached it.
  if (mono_thread_info_current_unchecked() == nullptr)
    return;
  // The attach left the thread GC-safe; the runtime's detach takes its
  // locks as a running thread, and leaves it unregistered from the
  // collector too, so the next entry attaches afresh.
  // A kept thread has no domain between entries; the runtime finds the
  // thread's managed object through it.
  mono_jit_thread_attach(nullptr);
  void *stackdata = nullptr;
  mono_threads_enter_gc_unsafe_region_unbalanced(&stackdata);
  mono_thread_detach(mono_thread_current());
  mono_thread_info_detach();
  foreign_thread_detached();
}

// Autoreleased into the pool that bounds a kept thread's burst; its drain
// ends the burst.
@interface BrevaneForeignThreadEnd : NSObject {
@public
  unsigned attachment;
}
@end

@implementation BrevaneForeignThreadEnd
- (void)dealloc
{
  ForeignThreadState &state = foreign_thread_state;
  if (attachment != state.attachment || state.ending) {
    // The thread was detached since (and may be attached again): not ours to end.
  } else if (state.depth > 0 || mono_domain_get() != nullptr) {
    // Drained under an entry: managed frames are still on this stack. (A
    // kept thread has no domain between entries; Mono's own wrappers of
    // blocks and callbacks set one for their call, as the entries do.)
    state.drained = true;
  } else {
    state.kept = false;
    detach_thread();
  }
  [super dealloc];
}
@end

// Keeps the thread until the drain of its current pool, when it has one of
// its own.
static void arm_end_of_burst(ForeignThreadState &state)
{
  state.kept = platform_current_explicit_pool() != nil;
  if (!state.kept)
    return;
  BrevaneForeignThreadEnd *end = [[BrevaneForeignThreadEnd alloc] init];
  end->attachment = state.attachment;
  [end autorelease];
}

void end_foreign_entry(bool outermost)
{
  ForeignThreadState &state = foreign_thread_state;
  bool drained = state.drained;
  state.drained = false;
  if (mono_thread_info_current_unchecked() == nullptr) {
    state.kept = false;
    return;
  }
  if (!state.kept || drained)
    arm_end_of_burst(state);
  // Nested in a frame of the runtime's own wrappers: the thread stays as
  // it is, and the next drain tries again.
  if (!outermost)
    return;
  if (!state.kept) {
    detach_thread();
    return;
  }
  // Between entries a kept thread has no domain, as before its first and as
  // the runtime's own wrappers leave it: the next entry is an outermost one
  // again, and the pool's end can tell.
  void *gc_cookie = nullptr;
  mono_threads_detach_coop(nullptr, &gc_cookie);
}

void foreign_thread_attached(void)
{
  ForeignThreadState &state = foreign_thread_state;
  if (!state.kept)
    arm_end_of_burst(state);
}

void foreign_thread_ending(bool ending)
{
  foreign_thread_state.ending = ending;
}
