// Functions this Mono exports but leaves out of its public headers,
// declared with their real signatures.
#ifndef BREVANE_MONO_PRIVATE_H
#define BREVANE_MONO_PRIVATE_H

#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/object.h>

extern "C" {

typedef struct {
  int version;
  mono_bool (*is_class_finalization_aware)(MonoClass *klass);
  void (*object_queued_for_finalization)(MonoObject *object);
} MonoGCFinalizerCallbacks;
void mono_gc_register_finalizer_callbacks(MonoGCFinalizerCallbacks *callbacks);

typedef void (*MonoFtnPtrEHCallback)(uint32_t gchandle);
void mono_install_ftnptr_eh_callback(MonoFtnPtrEHCallback callback);

typedef unsigned char *(*MonoLoadAotDataFunc)(MonoAssembly *assembly, int size, void *user_data, void **out_handle);
typedef void (*MonoFreeAotDataFunc)(MonoAssembly *assembly, int size, void *user_data, void *handle);
void mono_install_load_aot_data_hook(MonoLoadAotDataFunc load_func, MonoFreeAotDataFunc free_func, void *user_data);

mono_bool mini_parse_debug_option(const char *option);

char *mono_path_resolve_symlinks(const char *path);

// The legacy profiler interface: thread and GC events.
typedef struct _MonoProfiler MonoProfiler;
typedef void (*MonoLegacyProfileFunc)(MonoProfiler *profiler);
typedef void (*MonoLegacyProfileThreadFunc)(MonoProfiler *profiler, uintptr_t tid);
void mono_profiler_install(MonoProfiler *profiler, MonoLegacyProfileFunc shutdown_callback);
void mono_profiler_install_thread(MonoLegacyProfileThreadFunc start, MonoLegacyProfileThreadFunc end);
void mono_profiler_set_events(int events);
}

#endif
