// Runtime initialization: connecting the started Mono runtime to the
// binding assembly, and the small start-up setters and getters.
//
// Threads: brevane_initialize runs once, on the main thread, before any
// managed code of the app; the class caches below are written there and only
// read afterwards, from any thread, without a lock. Strings returned for
// names are Mono's (mono_free); a failure stores a strong GC handle to the
// managed exception in `exception` and returns null.
#ifndef BREVANE_RUNTIME_H
#define BREVANE_RUNTIME_H

#include <mono/metadata/class.h>
#include <mono/metadata/image.h>
#include <mono/metadata/object.h>

#include "brevane.h"

struct RegistrationMap;

BREVANE_API void brevane_initialize(void);
BREVANE_API void brevane_initialize_embedded(void);
BREVANE_API void brevane_insert_dllmap(void);
BREVANE_API void brevane_install_log_callbacks(void);
BREVANE_API void brevane_set_use_sgen(bool value);
BREVANE_API bool brevane_get_use_sgen(void);
BREVANE_API bool brevane_get_is_unified(void);
BREVANE_API void brevane_set_gc_pump_enabled(bool value);
BREVANE_API void brevane_add_registration_map(RegistrationMap *map);
// Not exported under their plain names.
void brevane_set_is_debug(bool value);
bool brevane_get_is_debug(void);

// Results freed with mono_free.
BREVANE_API char *brevane_class_get_full_name(MonoClass *klass, GCHandle *exception);
BREVANE_API char *brevane_type_get_full_name(MonoType *type, GCHandle *exception);
BREVANE_API MonoMethod *brevane_get_managed_method_for_token(uint32_t token, GCHandle *exception);
// The MonoMethod of a MethodInfo: the pointer right after the object header.
BREVANE_API MonoMethod *brevane_get_reflection_method_method(MonoObject *method);

// Written once by brevane_initialize, read-only afterwards.
extern MonoImage *platform_image;
extern MonoClass *runtime_class;
extern MonoClass *inativeobject_class;
extern MonoClass *nsobject_class;
extern MonoClass *nsnumber_class; // may be null
extern MonoClass *nsvalue_class;  // may be null
extern MonoClass *nsstring_class; // may be null
extern bool initialize_started;

#endif
