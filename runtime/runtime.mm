// Runtime initialization: message-send redirection, log routing, the
// binding assembly, its classes, internal calls and Runtime.Initialize.
#import <Foundation/Foundation.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/profiler.h>
#include <mono/metadata/threads.h>
#include <mono/utils/mono-logger.h>

#include "assembly-location.h"
#include "delegates.h"
#include "exceptions.h"
#include "object-lifetime.h"
#include "shared.h"
#include "mono-private.h"
#include "gc-safe-lock.h"
#include "gchandle.h"
#include "runtime.h"
#include "tessarine-main.h"

MonoImage *platform_image;
MonoClass *runtime_class;
MonoClass *inativeobject_class;
MonoClass *nsobject_class;
MonoClass *nsnumber_class;
MonoClass *nsvalue_class;
MonoClass *nsstring_class;
bool initialize_started;

BREVANE_API void brevane_insert_dllmap(void)
{
  if (brevane_marshal_objectivec_exception_mode == 4)
    return;
  static const char *const objc = "/usr/lib/libobjc.dylib";
  mono_dllmap_insert(nullptr, objc, "objc_msgSend", "__Internal", "brevane_dyn_objc_msgSend");
  mono_dllmap_insert(nullptr, objc, "objc_msgSendSuper", "__Internal", "brevane_dyn_objc_msgSendSuper");
  mono_dllmap_insert(nullptr, objc, "objc_msgSend_stret", "__Internal", "brevane_dyn_objc_msgSend_stret");
  mono_dllmap_insert(nullptr, objc, "objc_msgSendSuper_stret", "__Internal", "brevane_dyn_objc_msgSendSuper_stret");
  BREVANE_LOG_VERBOSE("Brevane.iOS: Added dllmap for objc_msgSend");
}

static void log_callback(const char *log_domain, const char *log_level, const char *message, mono_bool fatal,
                         void *user_data)
{
  brevane_printf("%s: %s", log_level, message);
  if (fatal)
    abort();
}

static void print_callback(const char *string, mono_bool is_stdout)
{
  brevane_printf("%s", string);
}

BREVANE_API void brevane_install_log_callbacks(void)
{
  mono_trace_set_log_handler(log_callback, nullptr);
  mono_trace_set_print_handler(print_callback);
  mono_trace_set_printerr_handler(print_callback);
}

static MonoClass *find_class(const char *name_space, const char *name, bool required)
{
  MonoClass *klass = mono_class_from_name(platform_image, name_space, name);
  if (klass == nullptr && required)
    brevane_assertion_message("Fatal error: failed to load the class '%s.%s'\n.", name_space, name);
  return klass;
}

// The collection pump. It is known to the collector (registered as a
// thread of the runtime's thread layer, so its collections and the world
// stops of others see it) but never becomes a managed thread: the exit path
// (Environment.Exit suspends every managed thread and waits until each has
// suspended itself, which a thread sleeping in native code never does), the
// end of Main (which waits for background threads to abort) and the
// debugger's suspensions all look only at managed threads, so none of them
// waits for the pump. It stops on the runtime's shut-down, before anything
// is torn down, and leaves the runtime before telling the stopper.
//
// Its sleep waits on a condition variable against an absolute deadline on
// the monotonic clock: signals (Mono's suspend and restart signals reach
// this thread at every collection) do not cut it short, and a stop ends it
// at once.
namespace {

struct Pump {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake;
  bool stop_requested = false;
  // Counted by the starter before the thread exists, so a stop never misses
  // a thread that has not run yet.
  int threads = 0;
  bool shutdown_hook_installed = false;
  Pump()
  {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);
  }
};

Pump &pump(void)
{
  static Pump instance;
  return instance;
}

} // namespace

// Sleeps the whole interval unless a stop is requested; returns whether the
// pump is to go on. GC-safe: under co-operative suspension a collection need
// not wait for the pump to wake.
static bool sleep_pump_interval(void)
{
  Pump &p = pump();
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 1;
  bool run = false;
  brevane_wait_gc_safe([&] {
    pthread_mutex_lock(&p.lock);
    while (!p.stop_requested && pthread_cond_timedwait(&p.wake, &p.lock, &until) != ETIMEDOUT) {
    }
    run = brevane_gc_pump && !p.stop_requested;
    pthread_mutex_unlock(&p.lock);
  });
  return run;
}

// The first collection comes after the first interval: one at launch would
// stop the launching main thread to collect what it has barely allocated.
static void *pump_gc(void *context)
{
  Pump &p = pump();
  mono_thread_info_attach();
  while (sleep_pump_interval())
    mono_gc_collect(mono_gc_max_generation());
  // Off the runtime before anyone is told: its shut-down may follow at once,
  // and the thread's own exit must not reach it later.
  mono_thread_info_detach();
  pthread_mutex_lock(&p.lock);
  p.threads--;
  pthread_cond_broadcast(&p.wake);
  pthread_mutex_unlock(&p.lock);
  return nullptr;
}

static void stop_pump_at_shutdown(MonoProfiler *profiler)
{
  brevane_stop_gc_pump();
}

void brevane_start_gc_pump(void)
{
  Pump &p = pump();
  pthread_mutex_lock(&p.lock);
  bool start = !p.stop_requested;
  if (start)
    p.threads++;
  bool install = start && !p.shutdown_hook_installed;
  p.shutdown_hook_installed = p.shutdown_hook_installed || install;
  pthread_mutex_unlock(&p.lock);
  if (!start)
    return;
  // Every way the runtime ends (Environment.Exit from any thread, the end of
  // Main) shuts it down through this event, before it frees anything.
  if (install)
    mono_profiler_set_runtime_shutdown_begin_callback(mono_profiler_create(nullptr), stop_pump_at_shutdown);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, pump_gc, nullptr) != 0) {
    pthread_mutex_lock(&p.lock);
    p.threads--;
    pthread_cond_broadcast(&p.wake);
    pthread_mutex_unlock(&p.lock);
    return;
  }
  pthread_detach(thread);
}

// Waits GC-safe: the pump may be collecting, and its world stop must not
// wait for this thread.
void brevane_stop_gc_pump(void)
{
  Pump &p = pump();
  brevane_wait_gc_safe([&p] {
    pthread_mutex_lock(&p.lock);
    p.stop_requested = true;
    pthread_cond_broadcast(&p.wake);
    while (p.threads > 0)
      pthread_cond_wait(&p.wake, &p.lock);
    pthread_mutex_unlock(&p.lock);
  });
}

BREVANE_API void brevane_initialize(void)
{
  initialize_started = true;
  probe_gc_transitions();
  brevane_insert_dllmap();
  brevane_install_log_callbacks();

  static MonoGCFinalizerCallbacks finalizer_callbacks = {1, is_class_finalization_aware,
                                                         object_queued_for_finalization};
  mono_gc_register_finalizer_callbacks(&finalizer_callbacks);

  if (!brevane_is_gc_coop)
    NSSetUncaughtExceptionHandler(brevane_uncaught_nsexception_handler);

  static const char *const binding = "Brevane.iOS.dll";
  MonoAssembly *assembly = brevane_open_assembly(binding);
  if (assembly == nullptr)
    brevane_assertion_message("Failed to load %s.", binding);
  platform_image = mono_assembly_get_image(assembly);
  runtime_class = find_class("ObjCRuntime", "Runtime", true);
  inativeobject_class = find_class("ObjCRuntime", "INativeObject", true);
  nsobject_class = find_class("Foundation", "NSObject", true);
  nsnumber_class = find_class("Foundation", "NSNumber", false);
  nsvalue_class = find_class("Foundation", "NSValue", false);
  nsstring_class = find_class("Foundation", "NSString", false);
  launch_step("binding-opened");

  mono_add_internal_call("Foundation.NSObject::brevane_release_managed_ref",
                         reinterpret_cast<const void *>(brevane_release_managed_ref));
  mono_add_internal_call("Foundation.NSObject::brevane_create_managed_ref",
                         reinterpret_cast<const void *>(brevane_create_managed_ref));
  // Raw: it hands back an object reference, which a GC-safe transition
  // around the call would leave unreported to a collection between the
  // handle's read and the return; it neither blocks nor allocates.
  mono_dangerous_add_raw_internal_call("ObjCRuntime.Runtime::brevane_get_gchandle_target",
                                       reinterpret_cast<const void *>(brevane_get_gchandle_target));

  MonoMethod *initialize = mono_class_get_method_from_name(runtime_class, "Initialize", 1);
  if (initialize == nullptr)
    brevane_assertion_message("Fatal error: failed to find the method '%s' in the class '%s.%s'.", "Initialize",
                              "ObjCRuntime", "Runtime");

  options.size = sizeof(InitializationOptions);
  options.flags |= InitializationFlagsIsSimulator;
  options.delegates = &delegates;
  options.trampolines = &trampolines;
  options.marshal_objectivec_exception_mode = brevane_marshal_objectivec_exception_mode;
  options.marshal_managed_exception_mode = brevane_marshal_managed_exception_mode;

  // Initialize takes a pointer, which Mono passes as given.
  void *args[] = {&options};
  MonoObject *thrown = nullptr;
  mono_runtime_invoke(initialize, nullptr, args, &thrown);
  if (thrown != nullptr)
    brevane_process_managed_exception(thrown);
  launch_step("managed-runtime-initialized");

  GCHandle exception = 0;
  if (!register_assembly(assembly, &exception))
    brevane_process_managed_exception_gchandle(exception);

  install_nsautoreleasepool_hooks();

  if (brevane_gc_pump)
    brevane_start_gc_pump();

  gc_enable_new_refcount();
}

BREVANE_API void brevane_initialize_embedded(void)
{
  static bool initialized;
  if (initialized)
    return;
  initialized = true;

  Dl_info info;
  char *name;
  if (dladdr(reinterpret_cast<void *>(brevane_initialize_embedded), &info) != 0 && info.dli_fname != nullptr) {
    const char *slash = strrchr(info.dli_fname, '/');
    name = strdup(slash != nullptr ? slash + 1 : info.dli_fname);
  } else {
    name = strdup("embedded");
  }
  char *argv[] = {name, nullptr};
  brevane_main(1, argv, LaunchModeEmbedded);
  free(name);
}

void brevane_set_is_debug(bool value)
{
  if (initialize_started)
    brevane_assertion_message("Fatal error: brevane_set_is_debug called after brevane_initialize.\n");
  brevane_debug_mode = value;
}

bool brevane_get_is_debug(void)
{
  return brevane_debug_mode;
}

BREVANE_API void brevane_set_use_sgen(bool value) {}

BREVANE_API bool brevane_get_use_sgen(void)
{
  return true;
}

BREVANE_API bool brevane_get_is_unified(void)
{
  return true;
}

BREVANE_API void brevane_set_gc_pump_enabled(bool value)
{
  brevane_gc_pump = value;
}

BREVANE_API void brevane_add_registration_map(RegistrationMap *map)
{
  options.registration_map = map;
}

BREVANE_API char *brevane_class_get_full_name(MonoClass *klass, GCHandle *exception)
{
  return brevane_type_get_full_name(mono_class_get_type(klass), exception);
}

BREVANE_API char *brevane_type_get_full_name(MonoType *type, GCHandle *exception)
{
  return brevane_reflection_type_get_full_name(
      reinterpret_cast<MonoObject *>(mono_type_get_object(mono_domain_get(), type)), exception);
}

MonoMethod *brevane_get_reflection_method_method(MonoObject *method)
{
  return *reinterpret_cast<MonoMethod **>(reinterpret_cast<char *>(method) + sizeof(MonoObject));
}

BREVANE_API MonoMethod *brevane_get_managed_method_for_token(uint32_t token, GCHandle *exception)
{
  MonoObject *method = brevane_get_method_from_token(token, exception);
  if (*exception != 0)
    return nullptr;
  return brevane_get_reflection_method_method(method);
}
