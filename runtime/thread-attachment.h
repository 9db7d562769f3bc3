// The one rule for native code entering managed code: the calling thread is
// attached for the entry, and a thread the runtime did not know before it
// (a queue's worker, any thread the platform starts) is detached again when
// the entry that attached it returns.
//
// An attached thread stays in the runtime's thread table until it detaches
// or ends, and the runtime's shut-down waits for every thread in that table:
// a worker idle in native code (a pool of threads waiting seconds for more
// work) would hold the end of the program that long. Nested entries on the
// same thread (native, managed, native, managed) find it attached and leave
// it so: only the outermost one, which found no domain, detaches.
#ifndef BREVANE_THREAD_ATTACHMENT_H
#define BREVANE_THREAD_ATTACHMENT_H

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/threads.h>

#include "mono-private.h"

class ThreadAttachment {
public:
  enum Now { now };

  // Attaches nothing yet: for a call record whose first step attaches.
  ThreadAttachment() = default;
  explicit ThreadAttachment(Now) { attach(); }
  ~ThreadAttachment()
  {
    if (foreign_)
      detach();
  }
  ThreadAttachment(const ThreadAttachment &) = delete;
  ThreadAttachment &operator=(const ThreadAttachment &) = delete;

  // Idempotent: a second call finds the domain set and changes nothing.
  void attach()
  {
    if (mono_domain_get() == nullptr)
      foreign_ = true;
    mono_jit_thread_attach(nullptr);
  }

private:
  static void detach()
  {
    // Already gone when the entry ran in the thread's own end (the
    // runtime's detach of an exiting thread).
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

  bool foreign_ = false;
};

#endif
