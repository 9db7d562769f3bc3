// The one rule for native code entering managed code: the calling thread is
// attached for the entry, and a thread the runtime did not know before it
// (a queue's worker, any thread the platform starts) is detached again once
// its burst of work is over.
//
// An attached thread stays in the runtime's thread table until it detaches
// or ends, and the runtime's shut-down waits for every thread in that table:
// a worker idle in native code (a pool of threads waiting seconds for more
// work) would hold the end of the program that long. Attaching costs some
// microseconds, a hundred times a message, so the thread stays attached
// while the autorelease pool that was current when its outermost entry
// ended lives (a queue drains one after each operation), and detaches when
// that pool drains. A thread without such a pool (none, or only the implicit
// one that lasts as long as the thread) detaches when the entry returns.
// Entries nested in another on the same thread (native, managed, native,
// managed) find the thread attached and leave it so; a pool drained under
// an entry defers the detach to the end of the outermost one. Between
// entries a kept thread has no domain, as Mono's own wrappers (blocks,
// managed callbacks) leave a thread they attached: no domain means no
// managed frame on the thread, and the runtime's attach of a foreign thread
// for such a wrapper arms the same end of its burst.
#ifndef BREVANE_THREAD_ATTACHMENT_H
#define BREVANE_THREAD_ATTACHMENT_H

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>

#include "gc-safe-lock.h"

// What the entries of the calling thread know about it.
struct ForeignThreadState {
  bool kept = false;       // attached by an entry, until its pool drains
  bool drained = false;    // that pool drained under an entry: detach at the end
  int depth = 0;           // entries running on the thread while it is kept
  unsigned attachment = 0; // counts the thread's detaches: a pool's end belongs to one attachment
  bool ending = false;     // in the host's end of the thread: the runtime detaches it itself
};
extern thread_local ForeignThreadState foreign_thread_state;

// The end of an entry that found the thread unknown to the runtime
// (`outermost`), and of the last entry on a kept thread whose pool drained
// under it.
void end_foreign_entry(bool outermost);

// The runtime attached a thread it did not know, for an entry of its own
// (a block's or a managed callback's wrapper, which leave it attached) or
// for one of ours: the drain of its current pool, if it has one, ends it.
void foreign_thread_attached(void);
// The runtime detached the thread (any detach, ours or another's).
void foreign_thread_detached(void);
// The host's end of the thread runs (its pool drains, inside the runtime's
// own detach or before it): no entry detaches the thread meanwhile.
void foreign_thread_ending(bool ending);

// An entry also runs with the thread running (GC-unsafe) from its attach to
// its end, and leaves it as it found it: a managed platform invocation
// leaves its thread GC-safe under cooperative and hybrid suspension, where
// the collector neither waits for the thread nor scans the frames pushed
// since, so the managed objects the entry holds in native frames could be
// moved or freed under it, and the runtime's locks refuse a GC-safe
// caller. An exception the entry throws to native frames runs the
// destructor on its way out; one the runtime raises into managed frames
// (they discard the native ones) leaves the thread running, as the managed
// handler it resumes in needs.
class ThreadAttachment {
public:
  enum Now { now };

  // Attaches nothing yet: for a call record whose first step attaches.
  ThreadAttachment() = default;
  explicit ThreadAttachment(Now) { attach(); }
  // Most entries, a runtime thread's under preemptive suspension, end with
  // nothing to do.
  ~ThreadAttachment()
  {
    if (__builtin_expect(running_ || counted_, 0))
      end();
  }
  ThreadAttachment(const ThreadAttachment &) = delete;
  ThreadAttachment &operator=(const ThreadAttachment &) = delete;

  // Idempotent: one entry is counted once.
  void attach()
  {
    if (!counted_) {
      ForeignThreadState &state = foreign_thread_state;
      foreign_ = mono_domain_get() == nullptr && !state.ending;
      if (foreign_ || state.kept) {
        counted_ = true;
        state.depth++;
      }
    }
    mono_jit_thread_attach(nullptr);
    if (__builtin_expect(gc_transitions_enabled, 0) && !running_)
      enter_running();
  }

private:
  // Out of line: under preemptive suspension no entry takes them.
  [[gnu::noinline]] void enter_running();
  [[gnu::noinline]] void end();

  bool foreign_ = false;
  bool counted_ = false;
  bool running_ = false;
  void *cookie_ = nullptr;
  void *stackdata_ = nullptr; // marks the entry's frame for the runtime's transitions
};

#endif
