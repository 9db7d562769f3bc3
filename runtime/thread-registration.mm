// Threads registered with the runtime's thread layer only, for GC-handle work.
#include <sched.h>
#include <time.h>

#include <atomic>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/profiler.h>

#include "gc-safe-lock.h"
#include "mono-private.h"
#include "platform/autorelease-pools.h"
#include "thread-registration.h"

namespace {

// Work on threads registered for it that has begun, and whether the
// runtime's shut-down has; sequentially consistent, so that a work that
// does not see the shut-down is seen by it.
std::atomic<int> registered_work{0};
std::atomic<bool> runtime_ending{false};

// Long enough for any switch; a thread stopped inside one (a test build's
// ledger lock held by a thread the exit suspended) does not hold the exit.
constexpr double kEndWaitSeconds = 2.0;

double monotonic_seconds()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

void end_registered_work(MonoProfiler *)
{
  runtime_ending.store(true);
  if (registered_work.load() == 0)
    return;
  brevane_wait_gc_safe([] {
    double until = monotonic_seconds() + kEndWaitSeconds;
    while (registered_work.load() != 0 && monotonic_seconds() < until)
      sched_yield();
  });
}

} // namespace

bool thread_too_late_for_runtime(void)
{
  return mono_domain_get() == nullptr && (runtime_ending.load() || mono_runtime_is_shutting_down());
}

ThreadRegistration::ThreadRegistration()
{
  if (mono_thread_info_current_unchecked() != nullptr || platform_current_explicit_pool() != nil) {
    usable_ = !thread_too_late_for_runtime();
    if (usable_)
      attachment_.attach();
    return;
  }
  registered_work.fetch_add(1);
  // Registered GC-unsafe ("running"): the collector waits for the work, as
  // it waits for any running thread, and the unregistration waits GC-safe.
  if (runtime_ending.load() || mono_thread_info_attach() == nullptr) {
    registered_work.fetch_sub(1);
    usable_ = false;
    return;
  }
  registered_ = true;
}

ThreadRegistration::~ThreadRegistration()
{
  if (!registered_)
    return;
  mono_thread_info_detach();
  registered_work.fetch_sub(1);
}

void install_thread_registration_shutdown(void)
{
  mono_profiler_set_runtime_shutdown_begin_callback(mono_profiler_create(nullptr), end_registered_work);
}
