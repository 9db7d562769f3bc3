// Object lifetime: managed references, toggle references and the
// collector's co-operation.
//
// Ownership: a peer whose HasManagedRef flag is set owns one native reference
// to its object; brevane_create_managed_ref takes it (or keeps the one handed
// over), brevane_release_managed_ref gives it up. A toggle entry added by
// gc_register_toggleref belongs to the collector until it answers DROP for it.
//
// Locks: framework_peer_release_lock (recursive, brevane_framework_peer_lock
// in gchandle.h) is taken by gc_event_callback just before the world stops
// and released just after it restarts, so no other thread holds it while the
// collector asks its questions; host code takes it around the releases it
// makes for managed code. It is taken before refcount_mutex (trampolines.h).
// gc_toggleref_callback runs on the collecting thread with the world
// stopped: it reads the flag byte and the retain count, takes no lock and
// runs no managed code. No lock here is held while managed code runs.
#ifndef BREVANE_OBJECT_LIFETIME_H
#define BREVANE_OBJECT_LIFETIME_H

#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <objc/objc.h>

#include <atomic>
#include <cstdint>

#include "brevane.h"
#include "mono-private.h"

// Internal calls of Foundation.NSObject.
BREVANE_API void brevane_create_managed_ref(id native, MonoObject *managed, bool retain);
BREVANE_API void brevane_release_managed_ref(id native, MonoObject *managed);

// Internal call "Foundation.NSObject::RegisterToggleRef".
void gc_register_toggleref(MonoObject *managed, id native, bool switch_to_weak);
// The collector's questions, answered while the world is stopped.
MonoToggleRefStatus gc_toggleref_callback(MonoObject *managed);
void gc_event_callback(MonoProfiler *profiler, int event, int generation);

// The collector's stops of the world, counted by gc_event_callback before
// each one stops it; 0 until gc_enable_new_refcount installs the count. An
// object's address read while the count was n (non-zero) still names the
// object while the count is n: only a stop of the world moves or frees
// objects, and an address in a register or on the stack when it does pins
// the object. Lets a thread keep peers' addresses without reading a GC
// handle each time.
extern std::atomic<uint64_t> gc_world_stops;

// Finalizer callbacks registered by runtime initialization.
mono_bool is_class_finalization_aware(MonoClass *klass);
void object_queued_for_finalization(MonoObject *object);

// Installs the toggle-reference and GC-event machinery; called once, last,
// by runtime initialization.
void gc_enable_new_refcount(void);
// Whether this thread holds framework_peer_release_lock through
// brevane_framework_peer_lock. No managed code may run while it does: a
// dealloc notification then hands its managed part to
// defer_dealloc_notification, which runs it when the thread lets go.
bool framework_peer_lock_held(void);
void defer_dealloc_notification(id native, MonoObject *peer);

// Starts a collection-pump thread; it stops by itself when the runtime
// shuts down.
void brevane_start_gc_pump(void);
// Ends every pump thread (each leaves the runtime) and returns once they
// have; pumps started later never start.
void brevane_stop_gc_pump(void);

#endif
