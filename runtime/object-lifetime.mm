// Object lifetime: the managed reference a peer owns on its native object,
// toggle references that follow the native retain count, and the
// collector's co-operation.
#import <Foundation/Foundation.h>

#include <pthread.h>
#include <stdlib.h>

#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>

#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "runtime.h"

// Recursive from the start, so that a lock taken before the machinery is
// installed behaves as it will afterwards.
static pthread_mutex_t framework_peer_release_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

BREVANE_API void brevane_framework_peer_lock(void)
{
  pthread_mutex_lock(&framework_peer_release_lock);
}

BREVANE_API void brevane_framework_peer_unlock(void)
{
  pthread_mutex_unlock(&framework_peer_release_lock);
}

// Keeps `managed` referenced until the caller's last step.
__attribute__((noinline)) static void keep_alive(MonoObject *managed)
{
  asm volatile("" : : "r"(managed) : "memory");
}

void brevane_create_managed_ref(id native, MonoObject *managed, bool retain)
{
  bool user_type = is_user_type(native);
  *flags_of(managed) |= NativeObjectFlagsHasManagedRef;
  if (user_type && get_gchandle(native) == 0)
    brevane_create_gchandle(native, managed, GCHANDLE_HAS_MANAGED_REF, !retain);
  if (retain)
    [native retain];
  keep_alive(managed);
}

void brevane_release_managed_ref(id native, MonoObject *managed)
{
  bool user_type = is_user_type(native);
  *flags_of(managed) &= static_cast<uint8_t>(~NativeObjectFlagsHasManagedRef);
  GCHandle exception = 0;
  if (user_type) {
    set_raw_gchandle(native, get_raw_gchandle(native) & ~GCHANDLE_HAS_MANAGED_REF);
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
  if (switch_to_weak)
    brevane_switch_gchandle(native, true);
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
}
