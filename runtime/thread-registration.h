// Host work that touches GC handles and managed objects but runs no managed
// code (a retain or release switching a peer's handle) on any thread.
//
// The collector must be able to stop the thread and see what it holds, so
// the thread must be known to the runtime's thread layer. Attaching a
// thread as a managed thread costs about 12 us with its detach, and a
// managed thread left attached holds the end of the program. A native
// thread the thread layer does not know, with no pool of its own, is
// instead registered with the thread layer only for the work and
// unregistered after it (about 1 us): it never becomes a managed thread, is
// never registered while idle, and its end touches nothing of the runtime.
// It cannot stay registered between switches: under cooperative and hybrid
// suspension it would have to wait GC-safe, and a later entry into managed
// code (the runtime's attach) refuses a registered thread that is GC-safe.
// Any other thread (a runtime thread, an attached one, one with a pool of
// its own, whose attachment lasts until the pool drains) is attached as
// every entry attaches it.
//
// Once the runtime's shut-down has begun, the work is not done on threads
// of the first kind: the runtime is being freed under them. The shut-down
// waits for the work that began before it. Nor is it done, once the
// runtime is shutting down, on a thread that the attach would have to give
// a domain (a native thread between its entries): the runtime's attach then
// waits for ever, and crashes once the runtime is freed.
#ifndef BREVANE_THREAD_REGISTRATION_H
#define BREVANE_THREAD_REGISTRATION_H

#include "thread-attachment.h"

class ThreadRegistration {
public:
  ThreadRegistration();
  ~ThreadRegistration();
  ThreadRegistration(const ThreadRegistration &) = delete;
  ThreadRegistration &operator=(const ThreadRegistration &) = delete;

  // False when the work must be left undone: once the runtime's shut-down
  // has begun, for a thread it does not know; while it shuts down, for a
  // thread its attach would have to give a domain.
  explicit operator bool() const { return usable_; }

private:
  ThreadAttachment attachment_;
  bool registered_ = false;
  bool usable_ = true;
};

// Whether the runtime is shutting down and the calling thread has no
// domain: an attach would hang or crash, so host work that would need one
// (a dealloc notification) is left undone.
bool thread_too_late_for_runtime(void);

// From the start of the runtime's shut-down on, threads the runtime does not
// know do no more GC-handle work; the call returns once the work in
// progress is done. Installed once, at initialization.
void install_thread_registration_shutdown(void);

#endif
