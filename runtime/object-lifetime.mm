// Object lifetime: the managed reference a peer owns on its native object,
// toggle references that follow the native retain count, and the
// collector's co-operation.
#import <Foundation/Foundation.h>

#include <pthread.h>
#include <stdlib.h>

#include <vector>

#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>

#include "delegates.h"
#include "exceptions.h"
#include "gc-safe-lock.h"
#include "gchandle-ledger.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "runtime.h"
#include "thread-registration.h"
#include "trampolines.h"

// Recursive from the start, so that a lock taken before the machinery is
// installed behaves as it will afterwards.
static pthread_mutex_t framework_peer_release_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

std::atomic<uint64_t> gc_world_stops{0};

namespace {

// A dealloc notification that arrived while this thread held the lock: the
// object is gone, its handle freed; `peer` is a strong handle to its peer
// (0 when the peer was collected already).
struct DeferredDealloc {
  id native;
  GCHandle peer;
};

// How often this thread holds framework_peer_release_lock, and the
// notifications waiting for it to let go.
thread_local int peer_lock_depth;
thread_local std::vector<DeferredDealloc> deferred_deallocs;

// Tells the managed side about the objects deallocated under the lock, now
// that it is released. The first managed exception is processed, the others
// are only logged, as the engine does with its dispose failures.
void run_deferred_deallocs()
{
  while (!deferred_deallocs.empty()) {
    std::vector<DeferredDealloc> pending;
    pending.swap(deferred_deallocs);
    GCHandle first = 0;
    for (const DeferredDealloc &entry : pending) {
      MonoObject *peer = entry.peer == 0 ? nullptr : mono_gchandle_get_target(entry.peer);
      GCHandle exception = 0;
      brevane_unregister_nsobject(entry.native, peer, &exception);
      if (entry.peer != 0)
        owned_gchandle_free(entry.peer, "run_deferred_deallocs");
      if (exception == 0)
        continue;
      if (first == 0) {
        first = exception;
        continue;
      }
      @autoreleasepool {
        NSLog(@"Brevane.iOS: An exception occurred while unregistering the object %p:", entry.native);
        NSLog(@"%@", brevane_print_all_exceptions(mono_gchandle_get_target(exception)));
      }
      mono_gchandle_free(exception);
    }
    brevane_process_managed_exception_gchandle(first);
  }
}

} // namespace

bool framework_peer_lock_held(void)
{
  return peer_lock_depth > 0;
}

void defer_dealloc_notification(id native, MonoObject *peer)
{
  deferred_deallocs.push_back({native, peer == nullptr ? 0 : owned_gchandle_new(peer)});
}

BREVANE_API void brevane_framework_peer_lock(void)
{
  brevane_gc_safe_lock(&framework_peer_release_lock);
  peer_lock_depth++;
}

BREVANE_API void brevane_framework_peer_unlock(void)
{
  peer_lock_depth--;
  pthread_mutex_unlock(&framework_peer_release_lock);
  if (peer_lock_depth == 0)
    run_deferred_deallocs();
}

// Keeps `managed` referenced until the caller's last step.
__attribute__((noinline)) static void keep_alive(MonoObject *managed)
{
  asm volatile("" : : "r"(managed) : "memory");
}

void brevane_create_managed_ref(id native, MonoObject *managed, bool retain)
{
  if (!is_user_type(native)) {
    *flags_of(managed) |= NativeObjectFlagsHasManagedRef;
    if (retain)
      [native retain];
    keep_alive(managed);
    return;
  }
  // Under the word's lock, up to and with the retain: two threads making
  // peers for one object, or a retain switching its handle meanwhile, would
  // otherwise both free the stale handle or store one the other has freed;
  // and a thread that finds the new peer through the word and disposes it
  // at once (which takes this lock) would give up its reference before it
  // was taken.
  refcount_lock();
  *flags_of(managed) |= NativeObjectFlagsHasManagedRef;
  // A handle left by a peer that was disposed (or collected) while native
  // code kept the object names no usable peer: the new peer takes over.
  uint32_t stale = get_gchandle(native);
  if (stale != 0) {
    MonoObject *old = mono_gchandle_get_target(stale);
    if (old == nullptr || (old != managed && (*flags_of(old) & NativeObjectFlagsDisposed) != 0))
      brevane_free_gchandle(native, stale);
  }
  if (get_gchandle(native) == 0)
    brevane_create_gchandle(native, managed, GCHANDLE_HAS_MANAGED_REF, !retain);
  if (retain)
    [native retain];
  refcount_unlock();
  keep_alive(managed);
}

void brevane_release_managed_ref(id native, MonoObject *managed)
{
  bool user_type = is_user_type(native);
  *flags_of(managed) &= static_cast<uint8_t>(~NativeObjectFlagsHasManagedRef);
  GCHandle exception = 0;
  if (user_type) {
    // Under the word's lock, or a switch on another thread in between would
    // have the handle it freed stored back. A word that names another live
    // peer (one made for the object meanwhile) is that peer's to give up.
    refcount_lock();
    uint32_t word = get_raw_gchandle(native);
    uint32_t handle = word & ~GCHANDLE_MASK;
    MonoObject *owner = handle == 0 ? nullptr : mono_gchandle_get_target(handle);
    if (owner == nullptr || owner == managed)
      set_raw_gchandle(native, word & ~GCHANDLE_HAS_MANAGED_REF);
    refcount_unlock();
    [native release];
  } else {
    brevane_unregister_nsobject(native, managed, &exception);
    brevane_framework_peer_lock();
    [native release];
    brevane_framework_peer_unlock();
  }
  brevane_process_managed_exception_gchandle(exception);
}

void gc_register_toggleref(MonoObject *managed, id native, bool switch_to_weak)
{
  mono_gc_toggleref_add(managed, true);
  if (switch_to_weak) {
    refcount_lock();
    brevane_switch_gchandle(native, true);
    refcount_unlock();
  }
}

MonoToggleRefStatus gc_toggleref_callback(MonoObject *managed)
{
  uint8_t flags = *flags_of(managed);
  if ((flags & NativeObjectFlagsDisposed) != 0 || (flags & NativeObjectFlagsHasManagedRef) == 0)
    return MONO_TOGGLE_REF_DROP;
  id native = brevane_get_nsobject_handle(managed);
  if (native == nil)
    return MONO_TOGGLE_REF_DROP;
  return [native retainCount] == 1 ? MONO_TOGGLE_REF_WEAK : MONO_TOGGLE_REF_STRONG;
}

void gc_event_callback(MonoProfiler *profiler, int event, int generation)
{
  switch (event) {
  case 6: // before the world stops
    if (gc_world_stops.load(std::memory_order_relaxed) != 0)
      gc_world_stops.fetch_add(1, std::memory_order_seq_cst);
    pthread_mutex_lock(&framework_peer_release_lock);
    break;
  case 9: // after the world restarts
    pthread_mutex_unlock(&framework_peer_release_lock);
    break;
  default:
    break;
  }
}

mono_bool is_class_finalization_aware(MonoClass *klass)
{
  return nsobject_class != nullptr && (klass == nsobject_class || mono_class_is_assignable_from(nsobject_class, klass));
}

void object_queued_for_finalization(MonoObject *object)
{
  *flags_of(object) |= NativeObjectFlagsQueuedForFinalization;
}

void gc_enable_new_refcount(void)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&framework_peer_release_lock, &attr);
  pthread_mutexattr_destroy(&attr);

  // The legacy profiler needs an identity of its own; it lives as long as
  // the process.
  auto *profiler = static_cast<MonoProfiler *>(calloc(1, 4));
  // Entries are ignored until a callback exists, so it comes first.
  mono_gc_toggleref_register_callback(gc_toggleref_callback);
  mono_add_internal_call("Foundation.NSObject::RegisterToggleRef",
                         reinterpret_cast<const void *>(gc_register_toggleref));
  mono_profiler_install(profiler, nullptr);
  mono_profiler_install_gc(gc_event_callback, nullptr);
  install_thread_registration_shutdown();
  // Counted only once the callback sees every stop.
  gc_world_stops.store(1, std::memory_order_seq_cst);
}
