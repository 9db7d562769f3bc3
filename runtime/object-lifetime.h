// Object lifetime: managed references, toggle references and the
// collector's co-operation.
#ifndef BREVANE_OBJECT_LIFETIME_H
#define BREVANE_OBJECT_LIFETIME_H

#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"
#include "mono-private.h"

// Internal calls of Foundation.NSObject.
void brevane_create_managed_ref(id native, MonoObject *managed, bool retain);
void brevane_release_managed_ref(id native, MonoObject *managed);

// Internal call "Foundation.NSObject::RegisterToggleRef".
void gc_register_toggleref(MonoObject *managed, id native, bool switch_to_weak);
// The collector's questions, answered while the world is stopped.
MonoToggleRefStatus gc_toggleref_callback(MonoObject *managed);
void gc_event_callback(MonoProfiler *profiler, int event, int generation);

// Finalizer callbacks registered by runtime initialization.
mono_bool is_class_finalization_aware(MonoClass *klass);
void object_queued_for_finalization(MonoObject *object);

// Installs the toggle-reference and GC-event machinery; called once, last,
// by runtime initialization.
void gc_enable_new_refcount(void);
// Body of the collection-pump thread.
void *pump_gc(void *context);
// Ends every pump thread (each detaches from the runtime) and returns once
// they have; for the runtime's shut-down. Pumps started later end at once.
void brevane_stop_gc_pump(void);

#endif
