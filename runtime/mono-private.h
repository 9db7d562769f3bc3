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

// The debugger agent's pluggable transport: the agent calls these on its own
// threads instead of opening a socket itself.
typedef struct {
  const char *name;
  void (*connect)(const char *address);
  void (*close1)(void);
  void (*close2)(void);
  mono_bool (*send)(void *buffer, int length);
  int (*recv)(void *buffer, int length);
} DebuggerTransport;
void mono_debugger_agent_register_transport(DebuggerTransport *transport);
mono_bool mono_debugger_agent_transport_handshake(void);
void mono_debugger_agent_parse_options(char *options);

char *mono_path_resolve_symlinks(const char *path);

// The legacy profiler interface: thread and GC events.
typedef struct _MonoProfiler MonoProfiler;
typedef void (*MonoLegacyProfileFunc)(MonoProfiler *profiler);
typedef void (*MonoLegacyProfileThreadFunc)(MonoProfiler *profiler, uintptr_t tid);
void mono_profiler_install(MonoProfiler *profiler, MonoLegacyProfileFunc shutdown_callback);
void mono_profiler_install_thread(MonoLegacyProfileThreadFunc start, MonoLegacyProfileThreadFunc end);
void mono_profiler_set_events(int events);
typedef void (*MonoLegacyProfileGCFunc)(MonoProfiler *profiler, int event, int generation);
typedef void (*MonoLegacyProfileGCResizeFunc)(MonoProfiler *profiler, int64_t new_size);
void mono_profiler_install_gc(MonoLegacyProfileGCFunc callback, MonoLegacyProfileGCResizeFunc heap_resize_callback);

// Toggle references: the collector asks, for every registered object, whether
// it is to be kept strongly, weakly, or dropped from tracking.
typedef enum {
  MONO_TOGGLE_REF_DROP = 0,
  MONO_TOGGLE_REF_STRONG = 1,
  MONO_TOGGLE_REF_WEAK = 2,
} MonoToggleRefStatus;
void mono_gc_toggleref_register_callback(MonoToggleRefStatus (*callback)(MonoObject *object));
void mono_gc_toggleref_add(MonoObject *object, mono_bool strong_ref);

// Thread-state transitions for cooperative and hybrid suspension: a thread
// in a GC-safe region counts as stopped for the collector. Null when the
// thread is not attached.
void *mono_thread_info_current_unchecked(void);
// Registers this thread with the thread layer (the collector sees it) without
// making it a managed thread; detach undoes it.
void *mono_thread_info_attach(void);
void mono_thread_info_detach(void);
void *mono_threads_enter_gc_safe_region_unbalanced(void **stackdata);
void mono_threads_exit_gc_safe_region_unbalanced(void *cookie, void **stackdata);
void *mono_threads_enter_gc_unsafe_region_unbalanced(void **stackdata);
void mono_threads_exit_gc_unsafe_region_unbalanced(void *cookie, void **stackdata);
// The end of the runtime's own native-to-managed wrappers: restores the
// domain `orig` (none: unsets it) and leaves the GC state as *gc_cookie says
// (null: as it is). The thread stays attached.
void mono_threads_detach_coop(void *orig, void **gc_cookie);
}

#endif
