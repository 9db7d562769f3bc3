// Waiting for a host lock without holding up the collector.
//
// Under cooperative or hybrid suspension the collector stops the world only
// once every attached thread is at a safepoint or in a GC-safe region. A
// thread blocked on a host lock is at neither, so if the holder parks at a
// safepoint (any Mono call may poll) the process hangs. These helpers try
// the lock first and, when it is taken, wait for it in a GC-safe region.
// Under preemptive suspension the transitions are no-ops.
#ifndef BREVANE_GC_SAFE_LOCK_H
#define BREVANE_GC_SAFE_LOCK_H

#include <pthread.h>

#include <mutex>

#include "mono-private.h"

// Whether the runtime switches threads between GC-safe and running
// (cooperative and hybrid suspension). Under preemptive suspension every
// transition is a no-op, and the entries' regions skip the runtime's call.
// True until runtime initialization has asked.
inline bool gc_transitions_enabled = true;

// Asks the runtime, from an attached thread in either state (runtime
// initialization's).
inline void probe_gc_transitions()
{
  if (mono_thread_info_current_unchecked() == nullptr)
    return;
  void *stackdata = nullptr;
  void *unsafe = mono_threads_enter_gc_unsafe_region_unbalanced(&stackdata);
  void *safe = mono_threads_enter_gc_safe_region_unbalanced(&stackdata);
  gc_transitions_enabled = safe != nullptr;
  mono_threads_exit_gc_safe_region_unbalanced(safe, &stackdata);
  mono_threads_exit_gc_unsafe_region_unbalanced(unsafe, &stackdata);
}

// Runs `wait` in a GC-safe region when this thread is attached to Mono
// (a thread Mono does not know is never waited for by the collector).
template <typename Wait> inline void brevane_wait_gc_safe(Wait wait)
{
  if (mono_thread_info_current_unchecked() == nullptr) {
    wait();
    return;
  }
  // The thread may already be GC-safe (inside a platform invocation), and
  // GC-safe regions do not nest; entering an unsafe region first brings
  // either state to "running", from which the safe region is always valid.
  void *stackdata = nullptr;
  void *unsafe = mono_threads_enter_gc_unsafe_region_unbalanced(&stackdata);
  void *safe = mono_threads_enter_gc_safe_region_unbalanced(&stackdata);
  wait();
  mono_threads_exit_gc_safe_region_unbalanced(safe, &stackdata);
  mono_threads_exit_gc_unsafe_region_unbalanced(unsafe, &stackdata);
}

inline void brevane_gc_safe_lock(pthread_mutex_t *mutex)
{
  if (pthread_mutex_trylock(mutex) == 0)
    return;
  brevane_wait_gc_safe([mutex] { pthread_mutex_lock(mutex); });
}

inline void brevane_gc_safe_lock(std::mutex &mutex)
{
  if (mutex.try_lock())
    return;
  brevane_wait_gc_safe([&mutex] { mutex.lock(); });
}

// Native code that holds raw pointers to managed objects or calls the
// runtime's own functions must not be GC-safe: a GC-safe thread counts as
// stopped, so the collector runs beside it without scanning its newer
// frames, and the runtime's locks refuse it. Callers inside a platform
// invocation are GC-safe; this region makes any attached thread "running"
// for its scope (a no-op under preemptive suspension).
class GCUnsafeRegion {
public:
  // A thread the runtime does not know has no state (the runtime refuses
  // it a region) and is never waited for.
  GCUnsafeRegion()
      : cookie_(gc_transitions_enabled && mono_thread_info_current_unchecked() != nullptr
                    ? mono_threads_enter_gc_unsafe_region_unbalanced(&stackdata_)
                    : nullptr)
  {
  }
  // No cookie: the thread was running already, or is not attached.
  ~GCUnsafeRegion()
  {
    if (cookie_ != nullptr)
      mono_threads_exit_gc_unsafe_region_unbalanced(cookie_, &stackdata_);
  }
  GCUnsafeRegion(const GCUnsafeRegion &) = delete;
  GCUnsafeRegion &operator=(const GCUnsafeRegion &) = delete;

private:
  void *stackdata_ = nullptr;
  void *cookie_;
};

// std::lock_guard's counterpart for host locks.
class GCSafeLockGuard {
public:
  explicit GCSafeLockGuard(std::mutex &mutex) : mutex_(mutex) { brevane_gc_safe_lock(mutex_); }
  ~GCSafeLockGuard() { mutex_.unlock(); }
  GCSafeLockGuard(const GCSafeLockGuard &) = delete;
  GCSafeLockGuard &operator=(const GCSafeLockGuard &) = delete;

private:
  std::mutex &mutex_;
};

#endif
