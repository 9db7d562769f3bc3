// A process with a real JIT and the binding initialized, as the object-bridge
// tests and benchmarks need it, and the Objective-C classes the binding
// registers at run time for app types.
#ifndef BREVANE_BRIDGE_RUNTIME_H
#define BREVANE_BRIDGE_RUNTIME_H

#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <stdlib.h>
#include <string.h>

#include <thread>

#include <mono/jit/jit.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/threads.h>

#include "assembly-location.h"
#include "perf-map.h"
#include "brevane.h"
#include "delegates.h"
#include "exceptions.h"
#include "runtime.h"

namespace bridgesupport {

// Once per process. No collection pump: collections happen only when a test
// or benchmark asks for one. `suspend`: Mono's thread-suspend mode, as the
// launcher takes it (the host's cooperative flag follows "coop").
inline void start_runtime(const char *managed_dir, const char *suspend = "preemptive")
{
  static const bool started = [managed_dir, suspend] {
    setenv("MONO_THREADS_SUSPEND", suspend, 1);
    brevane_is_gc_coop = strcmp(suspend, "coop") == 0;
    brevane_gc_pump = false;
    brevane_set_bundle_path(managed_dir);
    mono_config_parse(nullptr);
    perfmap::install_if_asked();
    mono_jit_init_version("bridge-tests", "v4.0.30319");
    brevane_initialize();
    return true;
  }();
  (void)started;
}

// Opens the assembly at `path` and registers it as the launcher registers
// the app's assemblies (their types become known by class name), then finds
// the class `name_space`.`name` in it; null when any step fails.
inline MonoClass *registered_class(const char *path, const char *name_space, const char *name)
{
  MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), path);
  if (assembly == nullptr)
    return nullptr;
  GCHandle exception = 0;
  brevane_register_assembly(mono_assembly_get_object(mono_domain_get(), assembly), &exception);
  if (exception != 0)
    return nullptr;
  return mono_class_from_name(mono_assembly_get_image(assembly), name_space, name);
}

// A thread attached to the runtime for its whole life that runs `body`
// inside an autorelease pool.
template <typename F> std::thread attached_thread(F body)
{
  return std::thread([body]() mutable {
    MonoThread *thread = mono_thread_attach(mono_get_root_domain());
    @autoreleasepool {
      body();
    }
    mono_thread_detach(thread);
  });
}

// Which of the host's methods a run-time class gets.
enum UserClassMethods : unsigned {
  RefCountTrampolines = 1, // retain and release
  WordTrampolines = 2,     // brevaneGetGCHandle and brevaneSetGCHandle:
  AllTrampolines = RefCountTrampolines | WordTrampolines,
};

// A class registered at run time the way the binding registers the class of
// an app type, with the entries of the host's trampoline table. Made once
// per name.
inline Class user_class(const char *name, Class superclass, unsigned methods = AllTrampolines)
{
  Class cls = objc_getClass(name);
  if (cls != Nil)
    return cls;
  cls = objc_allocateClassPair(superclass, name, 0);
  if ((methods & RefCountTrampolines) != 0) {
    class_addMethod(cls, sel_registerName("retain"), reinterpret_cast<IMP>(trampolines.retain_tramp), "@@:");
    class_addMethod(cls, sel_registerName("release"), reinterpret_cast<IMP>(trampolines.release_tramp), "v@:");
  }
  if ((methods & WordTrampolines) != 0) {
    class_addMethod(cls, sel_registerName("brevaneGetGCHandle"), reinterpret_cast<IMP>(trampolines.get_gchandle_tramp),
                    "i@:");
    class_addMethod(cls, sel_registerName("brevaneSetGCHandle:"), reinterpret_cast<IMP>(trampolines.set_gchandle_tramp),
                    "v@:i");
  }
  objc_registerClassPair(cls);
  return cls;
}

// A managed exception that leaves a native message as an NSException, for
// one test: native code can then catch what the method threw. The mode
// makes the NSException only under the cooperative collector, so a test of
// that kind starts with BRIDGE_SKIP_UNLESS_NATIVE_CATCH.
class NativeCatchMode {
public:
  NativeCatchMode() { brevane_marshal_managed_exception_mode = MarshalManagedExceptionModeThrowObjectiveCException; }
  ~NativeCatchMode() { brevane_marshal_managed_exception_mode = saved_; }
  NativeCatchMode(const NativeCatchMode &) = delete;
  NativeCatchMode &operator=(const NativeCatchMode &) = delete;

private:
  int32_t saved_ = brevane_marshal_managed_exception_mode;
};

#define BRIDGE_SKIP_UNLESS_NATIVE_CATCH()                                                                              \
  if (!brevane_is_gc_coop)                                                                                             \
  GTEST_SKIP() << "an NSException made from a managed one reaches a native catch under the cooperative collector"

} // namespace bridgesupport

#endif
